// Every command line the client layer runs inside a pod, in one place. Paths, names and
// times reach the scripts only as positional parameters ("$1", "$2"), never as script
// text, so whatever a pod spec holds cannot change what runs.
#pragma once

#include <string>
#include <vector>

#include "client/Export.h"

namespace io {
namespace kubernetes {
namespace client {
namespace commands {

// Where listDirectoryFromPod leaves the earlier listing that an incremental read compares with.
extern NQ_EXPORT const char* const kEarlierListing;

// POSIX shell quoting: the text as one single-quoted word.
NQ_EXPORT std::string shellQuote(const std::string& text);
// True for a non-empty string of decimal digits (seconds since the epoch) whose value fits
// in 64 bits.
NQ_EXPORT bool isEpochSeconds(const std::string& text);

NQ_EXPORT std::vector<std::string> readFile(const std::string& path);
NQ_EXPORT std::vector<std::string> readDevice(const std::string& device);
// One tar archive of every entry under the directory except the directory itself, in
// sorted order. With an after date (epoch seconds): one archive of the entries that are
// new against the earlier listing plus those changed since that time. Throws
// std::invalid_argument for an after date that isEpochSeconds refuses.
NQ_EXPORT std::vector<std::string> readTree(const std::string& directory, const std::string& afterDate = "");
NQ_EXPORT std::vector<std::string> listTree(const std::string& directory);
// comm of the earlier listing against the current one.
NQ_EXPORT std::vector<std::string> compareTree(const std::string& directory);
NQ_EXPORT std::vector<std::string> writeDevice(const std::string& device);
NQ_EXPORT std::vector<std::string> writeTree(const std::string& directory);

// Under the v4 channel protocol the standard input of a command cannot be closed without
// closing the socket (and losing the exit status). The writer then sends its data as
// length-prefixed pieces ("<n>\n" then n bytes, "0\n" at the end); this wraps a write
// command so that a decoder in the pod turns them back into a stream that ends. The
// command must be a script form ("sh", "-c", script, ...); std::invalid_argument otherwise.
NQ_EXPORT std::vector<std::string> withFramedInput(const std::vector<std::string>& command);

// The text K8sShell sends to run one line: the line (quoted, so any text is one word for
// eval) with no standard input of its own and its errors on standard output, then a
// marker carrying its exit status.
NQ_EXPORT std::string shellLine(const std::string& line, const std::string& marker);

}  // namespace commands
}  // namespace client
}  // namespace kubernetes
}  // namespace io
