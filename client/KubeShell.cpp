#include "client/KubeShell.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>

#include "client/PodCommands.h"

namespace io {
namespace kubernetes {
namespace client {

namespace {

// Collects all output of the current line and waits for its end marker.
class ShellListener : public K8sWSListener {
public:
    void bytesMessage(const char* data, size_t size) override { append(data, size); }
    void textMessage(const char* data, size_t size) override { append(data, size); }

    void close(int status, const std::string& reason, const std::error_code& error) override {
        K8sWSListener::close(status, reason, error);
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

    void beginLine() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_output.clear();
    }

    // True with the line's output and exit status once its marker arrived; false with the
    // output so far when the shell ended first.
    bool waitForMarker(const std::string& marker, std::string& out, int& code) {
        const std::string start = "\n" + marker + " ";
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            size_t at = m_output.find(start);
            if (at != std::string::npos) {
                size_t digits = at + start.size();
                size_t end = m_output.find('\n', digits);
                if (end != std::string::npos) {
                    out = m_output.substr(0, at);
                    code = std::atoi(m_output.substr(digits, end - digits).c_str());
                    return true;
                }
            }
            if (m_ended) {
                out = m_output;
                return false;
            }
            m_changed.wait(lock);
        }
    }

    void complete(const std::string& out, int code) {
        setResponse(out);
        set_err_code(code);
    }

private:
    void append(const char* data, size_t size) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_output.append(data, size);
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_ended = false;
};

std::string makeMarker() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::string marker = "nq-end-";
    char hex[3];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", byte(random));
        marker += hex;
    }
    return marker;
}

}  // namespace

K8sShell::K8sShell(std::shared_ptr<api::ApiClient> client, const std::string& ns, const std::string& pod,
                   const std::string& container, const std::string& command, std::chrono::milliseconds idleLimit)
    : K8sExec(std::move(client), std::make_shared<ShellListener>()), m_marker(makeMarker()) {
    setIdleLimit(idleLimit);
    // Only a running line is watched (run turns the watch on).
    ws.watchIdle(false);
    asyncexec(ns, pod, {"sh"}, container, true, false);
    std::string out;
    run(command, out);
}

K8sShell::~K8sShell() = default;

int K8sShell::run(const std::string& line, std::string& out) {
    auto* shell = static_cast<ShellListener*>(listener.get());
    out.clear();
    if (!connected()) return -1;
    shell->reset();
    shell->beginLine();
    int code = -1;
    std::string text = commands::shellLine(line, m_marker);
    // The line is watched until its marker: a pod that stops answering ends the wait at
    // the idle limit, by closing the connection.
    ws.watchIdle(true);
    if (write(text.data(), text.size()) == 0 && shell->waitForMarker(m_marker, out, code)) {
        ws.watchIdle(false);
        shell->complete(out, code);
        return code;
    }
    // The shell ended before the marker: the line ended it (exit 3), or the connection broke.
    waitforclose();
    shell->waitForMarker(m_marker, out, code);
    code = shell->exitStatus();
    shell->complete(out, code);
    return code;
}

int K8sShell::write(const char* data, size_t length) {
    std::string frame(1, static_cast<char>(K8sWSListener::StdIn));
    frame.append(data, length);
    return send(frame.data(), frame.size()) ? 0 : -1;
}

void K8sShell::close() {
    K8sExec::close();
    waitforclose();
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io
