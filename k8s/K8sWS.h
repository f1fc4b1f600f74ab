// K8sWS: the pod command runner. Each function runs one command in a pod over the exec
// websocket of the client layer and turns what the client layer reports (exit codes,
// stream states) into a CYmError: one-shot commands, the hook shell, the start of a volume
// read or write (whose exec object is handed to the caller), freezes and listings.
// Every command names the context's container when it has one: in a pod of several
// containers the API server refuses an exec that names none.
#pragma once

#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/Export.h"
#include "k8s/utils/records/K8sRecords.h"

namespace io {
namespace kubernetes {
namespace client {
class K8sShell;
class K8sReader;
class K8sWriter;
}  // namespace client
}  // namespace kubernetes
}  // namespace io

namespace K8sWS {

// Runs the command to its end; output receives its first output. Fails with the exit
// status as errno ("Exec failed on server: %s"), -1 when the status is unknown.
NQ_EXPORT CYmError ExecCmd(const k8s_exec_ctx_t& ctx, std::vector<std::string>& command, std::string& output);

// Opens a hook shell and types the first line into it (none when empty); output receives
// that line's output. Succeeds only when the line ended with 0 (or left a program waiting
// for input); the open shell is then the caller's.
NQ_EXPORT CYmError Shell(const k8s_exec_ctx_t& ctx, const std::string& firstLine, std::string& output,
                         io::kubernetes::client::K8sShell*& shell);

// Starts streaming `path` out of the pod: a tar stream of the tree (whole, or with `since`,
// seconds since the epoch and not ahead of this host's clock, what changed against the
// earlier listing that the chain's comparison kept under the name `listing`) or a device's
// bytes. Returns once the command has written its first byte, or ended with success having
// written nothing; the running reader is then the caller's.
NQ_EXPORT CYmError VolReader(const k8s_exec_ctx_t& ctx, const std::string& path, k8s_vol_mount_t kind,
                             const std::string& since, io::kubernetes::client::K8sReader*& reader,
                             const std::string& listing = "");

// Starts the command that writes what the caller streams to `path` (a block device, the
// command failing on anything else, or a tree extracted from a tar stream); the running
// writer is then the caller's.
NQ_EXPORT CYmError VolWriter(const k8s_exec_ctx_t& ctx, const std::string& path, k8s_vol_mount_t kind,
                             io::kubernetes::client::K8sWriter*& writer);

// fsfreeze of the file system mounted at `mountPath`, or the caller's own command (run with
// "sh -c") in its place; the command's exit status is the errno.
NQ_EXPORT CYmError FSFreezer(const k8s_exec_ctx_t& ctx, const std::string& mountPath, const std::string& command);
NQ_EXPORT CYmError FSUnFreezer(const k8s_exec_ctx_t& ctx, const std::string& mountPath, const std::string& command);

// Writes the sorted listing of `directory` into the local `outputFile`, or, with a
// previous listing file, the comparison of that listing with the current one, the name under
// which the pod keeps that listing for the chain's read going into *kept. A listing that
// fails leaves no output file and fails with its exit status (-1 when unknown).
NQ_EXPORT CYmError ListDir(const k8s_exec_ctx_t& ctx, const std::string& directory, const std::string& previousList,
                           const std::string& outputFile, std::string* kept = nullptr);

}  // namespace K8sWS
