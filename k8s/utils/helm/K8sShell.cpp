// Local commands run through the system shell (the helm tool).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "client/PodCommands.h"
#include "k8s/utils/K8sUtils.h"

extern char** environ;

std::string K8sUtils::ShellQuote(const std::string& value) { return io::kubernetes::client::commands::shellQuote(value); }

namespace {

// Enough of the error output to explain a failure; helm's messages are a few lines.
constexpr size_t kErrorOutputKept = 64 * 1024;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Starts /bin/sh -c cmd in a process group of its own (so that a time-out ends everything
// it started), its standard input /dev/null, its output and error output into the pipes.
// Returns 0 or an errno value.
int Start(const std::string& cmd, int out, int err, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    // The host may ignore or block signals; the command gets the defaults a shell expects.
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    int result = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (result == 0) result = posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (result == 0) result = posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);
    if (result == 0) result = posix_spawnattr_setpgroup(&attributes, 0);
    if (result == 0) result = posix_spawnattr_setsigmask(&attributes, &none);
    if (result == 0) result = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (result == 0) {
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(cmd.c_str()),
                              nullptr};
        result = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// A descriptor that becomes readable when the child ends; -1 where the system has none
// (the child's end is then polled for).
int ExitDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// Reads what is there; false at the end of the pipe.
bool Drain(int fd, std::string& into, size_t keep) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (into.size() < keep) into.append(buffer, std::min(static_cast<size_t>(n), keep - into.size()));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

// The command runs in its own process group, for at most k8s_config_t::idle_timeout
// seconds: past that the whole group is killed and the result is errno -1 with the
// command's error output. Standard output is appended to `output`; the error output is
// kept apart (it must not mix into parsed output) and goes into the error texts.
CYmError K8sUtils::Shell(const std::string& cmd, std::string& output) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] could not be started: %s", cmd.c_str(),
                                       std::strerror(err));
    }
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] could not be started: %s", cmd.c_str(),
                                       std::strerror(err));
    }
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    pid_t pid = -1;
    const int started = Start(cmd, outWrite.get(), errWrite.get(), pid);
    outWrite.reset();
    errWrite.reset();
    if (started != 0)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] could not be started: %s", cmd.c_str(),
                                       std::strerror(started));
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
    Fd exitFd(ExitDescriptor(pid));

    const int limitSeconds = k8s_config_t::idle_timeout;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds > 0 ? limitSeconds : 0);
    std::string errorOutput;
    bool outOpen = true, errOpen = true, exited = false, killed = false;
    int status = 0;
    while (outOpen || errOpen || !exited) {
        if (!exited) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                exitFd.reset();
            } else if (done < 0 && errno != EINTR) {
                status = -1;
                exited = true;
                exitFd.reset();
            }
        }
        if (!outOpen && !errOpen && exited) break;

        int waitMs = -1;
        if (limitSeconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Everything the command started goes with it; the pipes may still be held
                // by a process that left the group, so they are not read to their end.
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000));
        }
        // Without a descriptor for the child's end, its end is looked for now and then.
        if (!exited && exitFd.get() < 0 && (waitMs < 0 || waitMs > 50)) waitMs = 50;

        pollfd fds[3];
        nfds_t count = 0;
        if (outOpen) fds[count++] = {outRead.get(), POLLIN, 0};
        if (errOpen) fds[count++] = {errRead.get(), POLLIN, 0};
        if (!exited && exitFd.get() >= 0) fds[count++] = {exitFd.get(), POLLIN, 0};
        if (::poll(fds, count, waitMs) < 0 && errno != EINTR) {
            const int err = errno;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] could not be followed: %s", cmd.c_str(),
                                           std::strerror(err));
        }
        // Raw reads rather than line reads, so that a NUL byte in the output cannot cut it short.
        if (outOpen) outOpen = Drain(outRead.get(), output, std::string::npos);
        if (errOpen) errOpen = Drain(errRead.get(), errorOutput, kErrorOutputKept);
    }
    if (killed) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] did not end within %d s and was killed: [%s]",
                                       cmd.c_str(), limitSeconds, Trimmed(errorOutput).c_str());
    }
    const std::string errorPart = errorOutput.empty() ? std::string() : ": [" + Trimmed(errorOutput) + "]";
    if (status == 0) return CYmError::Success();
    if (status == -1)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cmd [%s] returned error [%s] (status unknown)%s",
                                       cmd.c_str(), output.c_str(), errorPart.c_str());
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, status, "cmd [%s] returned error [%s]%s", cmd.c_str(),
                                   output.c_str(), errorPart.c_str());
}
