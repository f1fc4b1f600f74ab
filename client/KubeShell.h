// A shell kept open in a container for hook scripts: an interactive "sh" on a terminal,
// each line typed into it as on a keyboard.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/Export.h"
#include "client/KubeExec.h"

namespace io {
namespace kubernetes {
namespace client {

class ShellListener;

// Lines go to whatever reads the terminal: the shell, or a program a line started (a
// database client), which then reads the lines after it, so that one session can take a
// lock in a pre hook and release it in a post hook. The shell tells where it stands
// through its prompt, which carries the last status, and through a watcher that looks in
// /proc at what the terminal's foreground job, the shell itself included, is blocked on
// (commands::shellSetup).
//
// A line that goes quiet (no output, no answer) for the idle limit ends the shell: run
// returns -1 and the listener's failureText names the pod and says why. Between lines the
// shell may stay open and quiet for as long as its owner likes.
class NQ_EXPORT K8sShell : public K8sExec {
public:
    // How long a foreground job whose wait /proc cannot tell must stay silent before run
    // takes it as waiting for input.
    static constexpr std::chrono::milliseconds kQuietTime{2000};
    // How much of a line's output run keeps: its last bytes, behind a note of how many were
    // left out. A hook may print without bound; the host's memory is not.
    static constexpr size_t kOutputKept = 64 * 1024;

    // Opens the shell and sets it up. A non-empty command is then typed as the first line:
    // its output becomes the response text (resp) and its result the error code (err_code),
    // as for any line. A shell that cannot be set up leaves the code of a line that ended
    // it and the reason as the response. A refused connection throws, as asyncexec does.
    K8sShell(std::shared_ptr<api::ApiClient> client, const std::string& ns, const std::string& pod,
             const std::string& container, const std::string& command,
             std::chrono::milliseconds idleLimit = kDefaultIdleLimit);
    ~K8sShell() override;

    // Types one line and returns
    //  - its exit status, once the shell prompts again;
    //  - 0 once the shell waits for the rest of the line, or the program reading the
    //    terminal (one the line started, the one it was typed into, or the shell itself in
    //    its builtin read) waits for input again: it has done with the line;
    //  - the shell's exit status when the line ended it, or -1 when it ended with 0 or
    //    without a status, or when the shell was already gone (out then stays empty): a
    //    hook's shell that is gone is an error.
    // out receives what the terminal showed meanwhile, "\r\n" as "\n", without the echo of
    // the line: its last kOutputKept bytes, after a note of how many came before them.
    int run(const std::string& line, std::string& out);
    // Sends raw bytes to the terminal: 0, or -1 when they could not be sent.
    int write(const char* data, size_t length);
    void close();

private:
    ShellListener& shell();
    void setUp();

    std::string m_tag;
};

}  // namespace client
}  // namespace kubernetes
}  // namespace io
