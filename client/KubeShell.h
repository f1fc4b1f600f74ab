// A shell kept open in a container, running one line at a time for hook scripts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/Export.h"
#include "client/KubeExec.h"

namespace io {
namespace kubernetes {
namespace client {

// Runs "sh" (without a terminal) in the container and types lines into it. Each line runs
// to its end in that one shell, so state such as the working directory carries over from
// line to line; it gets no standard input, and its error output is merged into its output.
// run returns the line's own exit status once it has finished: a marker printed after
// the line carries "$?". A line that ends the shell (exit 3) gives the shell's exit status.
//
// A line that goes quiet (no output, no end) for the idle limit ends the shell: run
// returns -1 and the listener's failureText names the pod and says why. Between lines the
// shell may stay open and quiet for as long as its owner likes.
class NQ_EXPORT K8sShell : public K8sExec {
public:
    // A non-empty command is the shell's first line: its output becomes the response text
    // (resp) and its exit status the error code (err_code), as for any line.
    K8sShell(std::shared_ptr<api::ApiClient> client, const std::string& ns, const std::string& pod,
             const std::string& container, const std::string& command,
             std::chrono::milliseconds idleLimit = kDefaultIdleLimit);
    ~K8sShell() override;

    // Runs one line; out receives its output. Returns its exit status, or -1 when the shell
    // is gone (out then stays empty) or ended without a status (given up at the idle limit
    // included).
    int run(const std::string& line, std::string& out);
    // Sends raw bytes to the shell's standard input: 0, or -1 when they could not be sent.
    int write(const char* data, size_t length);
    void close();

private:
    std::string m_marker;
};

}  // namespace client
}  // namespace kubernetes
}  // namespace io
