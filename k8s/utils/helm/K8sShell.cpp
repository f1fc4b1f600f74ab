// Local commands run through the system shell (the helm tool).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/PodCommands.h"
#include "k8s/utils/K8sUtils.h"

std::string K8sUtils::ShellQuote(const std::string& value) { return io::kubernetes::client::commands::shellQuote(value); }

CYmError K8sUtils::Shell(const std::string& cmd, std::string& output) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        const int err = errno;
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] could not be started: %s", cmd.c_str(),
                                       std::strerror(err));
    }
    // Raw reads rather than line reads, so that a NUL byte in the output cannot cut it short.
    char buffer[128];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        output.append(buffer, n);
        if (n == sizeof buffer) continue;
        if (std::feof(pipe)) break;
        if (std::ferror(pipe) && errno == EINTR) {  // a signal of the host, not the end of the output
            std::clearerr(pipe);
            continue;
        }
        if (std::ferror(pipe)) break;
    }
    const int status = pclose(pipe);
    if (status == 0) return CYmError::Success();
    if (status == -1) {
        const int err = errno;
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] returned error [%s] (status unknown: %s)",
                                       cmd.c_str(), output.c_str(), std::strerror(err));
    }
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, status, "cmd [%s] returned error [%s]", cmd.c_str(), output.c_str());
}
