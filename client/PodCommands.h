// Every command line the client layer runs inside a pod, in one place. Paths, names and
// times reach the scripts only as positional parameters ("$1", "$2"), never as script
// text, so whatever a pod spec holds cannot change what runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/Export.h"

namespace io {
namespace kubernetes {
namespace client {
namespace commands {

// The folder in the pod's /tmp where the listings of the tree under directory keep the
// earlier listing that an incremental read of that tree compares with: named after the
// directory, so that each volume of a pod has its own, and made by the library alone
// (private, never through a link).
NQ_EXPORT std::string listingFolder(const std::string& directory);

// POSIX shell quoting: the text as one single-quoted word.
NQ_EXPORT std::string shellQuote(const std::string& text);
// True for a non-empty string of decimal digits (seconds since the epoch) whose value fits
// in 64 bits.
NQ_EXPORT bool isEpochSeconds(const std::string& text);

// How many seconds an after date (epoch seconds) lies ahead of the caller's clock
// (callerNow); 0 when it does not, or when it is no time that isEpochSeconds takes.
NQ_EXPORT uint64_t secondsAhead(const std::string& afterDate, uint64_t callerNow);

NQ_EXPORT std::vector<std::string> readFile(const std::string& path);
NQ_EXPORT std::vector<std::string> readDevice(const std::string& device);
// The pod's clock: seconds since the epoch and a line end.
NQ_EXPORT std::vector<std::string> readClock();
// The name readTree takes for the newest listing a comparison of the directory kept: the one
// the latest comparison left, whichever chain made it. No kept listing's name can be it.
constexpr char kNewestListing[] = "newest";
// One tar archive of every entry under the directory except the directory itself, in
// sorted order. With an after date (epoch seconds): one archive of the entries that are
// new against the earlier listing that the comparison kept under the name `listing`
// (compareTree; kNewestListing: the newest kept), those changed since that time, and those
// the comparison named as having replaced a folder, whatever their times, each with all it
// holds now. The read marks the listing it took as used. The time is the
// caller's (callerNow, seconds since the epoch; 0: this host's clock now): an after date
// later than that throws std::invalid_argument, as does one that isEpochSeconds refuses, and
// an incremental read without a listing. The threshold goes back by as much as the pod's
// clock is behind the caller's, never forward: by callerNow less podNow, the pod's clock as
// it answered before the caller read callerNow (readClock), so that a late start can only make
// the archive larger; podNow 0: the pod's clock when the command runs.
NQ_EXPORT std::vector<std::string> readTree(const std::string& directory, const std::string& afterDate = "",
                                            uint64_t callerNow = 0, uint64_t podNow = 0,
                                            const std::string& listing = "");
// The sorted names under the directory, each ended by a NUL byte, so that every name comes
// whole, line ends included; the client writes them as listing lines (listingLine).
NQ_EXPORT std::vector<std::string> listTree(const std::string& directory);
// Takes an earlier listing of the tree under directory (NUL-ended names) on its standard
// input into the folder `call` of the directory's listing folder, made for this call alone.
NQ_EXPORT std::vector<std::string> uploadListing(const std::string& directory, const std::string& call);
// comm of the earlier listing that uploadListing took for `call` against the current one,
// NUL-ended records: no tab before a name only in the earlier listing, one before a name only
// in the current one, two before a name in both; then an empty record and the entries that
// held others in the earlier listing and are there now but no folder (a file or a link in a
// folder's place). It keeps that listing with those entries under the name `kept` (lower-case
// hex digits), for the incremental read of the same chain, beside those of other chains (the
// newest kKeptListings that no read has used since they were kept), and removes the call's
// folder.
NQ_EXPORT std::vector<std::string> compareTree(const std::string& directory, const std::string& call,
                                               const std::string& kept);
// Removes the folder of the listing call `call`, as its comparison does when it ends: for a
// comparison that never ran or was cut off.
NQ_EXPORT std::vector<std::string> removeListingCall(const std::string& directory, const std::string& call);
// How many kept listings of different chains a volume's listing folder holds at most.
constexpr int kKeptListings = 8;

// A listing holds one entry per line as find names it ("./a/b"). A name that holds a line
// end cannot be such a line: it is written in a form no ordinary line takes, between double
// quotes, with a backslash as "\\", a double quote as "\"" and each line end as "\n".
NQ_EXPORT std::string listingLine(const std::string& name);
// The entry a listing line names, ordinary or quoted. False for a line that names nothing
// below the folder: anything but "./" followed by names that are neither empty, "." nor "..",
// and a quoted line that is not whole.
NQ_EXPORT bool listedName(const std::string& line, std::string& name);
NQ_EXPORT std::vector<std::string> writeDevice(const std::string& device);
// As writeDevice, for a target that must be a block device: anything else (a missing path,
// a regular file) fails with status 1 before a byte is written.
NQ_EXPORT std::vector<std::string> writeBlockDevice(const std::string& device);
NQ_EXPORT std::vector<std::string> writeTree(const std::string& directory);

// Under the v4 channel protocol the standard input of a command cannot be closed without
// closing the socket (and losing the exit status). The writer then sends its data as
// length-prefixed pieces ("<n>\n" then n bytes, "0\n" at the end); this wraps a write
// command so that a decoder in the pod turns them back into a stream that ends. The
// command must be a script form ("sh", "-c", script, ...); std::invalid_argument otherwise.
NQ_EXPORT std::vector<std::string> withFramedInput(const std::vector<std::string>& command);

// Freezing and thawing the file system mounted at the path (util-linux fsfreeze).
NQ_EXPORT std::vector<std::string> freeze(const std::string& mountPath);
NQ_EXPORT std::vector<std::string> unfreeze(const std::string& mountPath);

// The hook shell is an interactive "sh" on a terminal. What it tells K8sShell comes as
// escape sequences "ESC ] 7770 ; <tag> ; <report> BEL" (terminals ignore them), the tag
// unique to that shell:
//   E;<n>          once: 0 when the terminal no longer echoes what is typed
//   P;<status>;<pid>  the prompt: the shell <pid> waits for a line, the last one ended
//                  with <status> ("$?"); exported, so shells started from it report too
//   C              the continuation prompt: the shell waits for the rest of a line
//   H;ok, H;none   the watcher is running, or /proc cannot show it the terminal
//   W;<key>;<pid>  the terminal's foreground job waits for input: <pid> is blocked reading
//                  the terminal; <key> changes whenever the job ran since the last report.
//                  The shell's own job counts too: the shell at its prompt or in its
//                  builtin read
//   U;<key>;<pid>  it sleeps where /proc cannot tell what on (no syscall view)
//   B              another job is busy; S: the shell's own job has the terminal and does
//                  not wait on it
// The watcher reads /proc of the shell's container; it ends with the shell.
extern NQ_EXPORT const char* const kShellReport;
// The line that sets the shell up (without its line end): no echo, the prompts above, and
// the watcher, started in the background out of the shell's job table.
NQ_EXPORT std::string shellSetup(const std::string& tag);

}  // namespace commands
}  // namespace client
}  // namespace kubernetes
}  // namespace io
