// Commands in pods through the exec sub-resource: the channel protocol on the listener
// side and the request that starts a command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "client/Export.h"
#include "client/WebSockets.h"
#include "kubeclient/api/ApiClient.h"

namespace io {
namespace kubernetes {
namespace client {

// Splits the messages of the channel protocol by channel and keeps the result of the
// command. The exit code (err_code) is -1 while nothing is known, 0 once output flows,
// and the command's exit status once its status arrived. A command is known to have
// succeeded only by a status of "Success": a connection that ends without a status
// leaves the result unknown (-1), whatever output came before.
class NQ_EXPORT K8sWSListener : public util::SocketListener {
public:
    enum Channel : unsigned char { StdIn = 0, StdOut = 1, StdErr = 2, Status = 3, Resize = 4, Close = 255 };

    K8sWSListener();
    ~K8sWSListener() override;

    void open(const std::string& protocol) override;
    void handleMessage(const char* data, size_t size) override;
    // The first output message of either channel becomes the response text.
    void bytesMessage(const char* data, size_t size) override;
    void textMessage(const char* data, size_t size) override;
    void close(int status, const std::string& reason, const std::error_code& error) override;

    // The exit code a status message stands for: 0 for "Success" (and for an empty
    // message), the "ExitCode" cause of a "NonZeroExitCode" failure, 1 for any other
    // failure and for a text that is not a status.
    static int parseExitCode(const std::string& payload);

    // The first output (or the close reason when there was none); waits until it is there
    // or the connection has closed.
    std::string resp();
    int err_code() const { return errorCode.load(); }
    void set_err_code(int code) { errorCode = code; }
    // Forgets the result and the response for a new exchange on the same connection.
    void reset();

    bool statusReceived() const;
    // The exit status the command's status carries (0 for "Success"); -1 without a status.
    int exitStatus() const;
    // True only when the command's status arrived and was "Success".
    bool succeeded() const;
    bool isClosed() const;
    std::string protocol() const;
    // Why the command is not known to have succeeded, for error reports: the failure
    // status with the start of the error output, or how the connection ended; led by the
    // context when one was set.
    std::string failureText() const;
    // The start of what the command wrote to its error output (as failureText quotes it).
    std::string errorOutput() const;
    // What the stream serves ("pod ns/name, command ..."), set by K8sExec when it starts
    // the command.
    void setContext(const std::string& context);
    std::string context() const;

protected:
    // Replaces the response text with a complete one.
    void setResponse(const std::string& text);

    std::atomic<int> errorCode{-1};
    std::string response;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_responseReady;
    std::string m_responseBuffer;
    bool m_responseOpen = true;
    bool m_closed = false;
    bool m_statusReceived = false;
    bool m_statusSuccess = false;
    int m_statusCode = -1;
    std::string m_statusMessage;
    std::string m_errorOutput;
    std::string m_closeReason;
    std::error_code m_closeError;
    std::string m_protocol;
    std::string m_context;
};

// Runs one command in a container of a pod. exec waits for the command's end; asyncexec
// returns once the connection is open and leaves the output to the listener.
//
// Every wait on the stream ends: once nothing has been sent or received for the idle
// limit, the connection is given up, the listener's close reports it (exit code -1,
// failureText naming the pod and the command) and a log line says so.
class NQ_EXPORT K8sExec {
public:
    K8sExec(std::shared_ptr<api::ApiClient> client, std::shared_ptr<K8sWSListener> listener);
    virtual ~K8sExec();
    K8sExec(const K8sExec&) = delete;
    K8sExec& operator=(const K8sExec&) = delete;

    virtual void exec(const std::string& ns, const std::string& pod, const std::vector<std::string>& command,
                      const std::string& container, bool stdin, bool tty);
    virtual void asyncexec(const std::string& ns, const std::string& pod, const std::vector<std::string>& command,
                           const std::string& container, bool stdin, bool tty);

    // The quiet time after which the stream is given up (kDefaultIdleLimit unless set;
    // zero: never). Set before the command starts.
    void setIdleLimit(std::chrono::milliseconds limit) { ws.setIdleLimit(limit); }
    std::chrono::milliseconds idleLimit() const { return ws.idleLimit(); }

    // "pod ns/name, command sh -c '...' sh /path": what error texts and log lines name.
    static std::string describe(const std::string& ns, const std::string& pod, const std::string& container,
                                const std::vector<std::string>& command);

    // Path and query of the exec request; every name and argument is percent-encoded.
    static std::string makePath(const std::string& ns, const std::string& pod, const std::vector<std::string>& command,
                                const std::string& container, bool stdin, bool tty);
    // Percent-encoding of everything outside the unreserved characters of RFC 3986.
    static std::string encode(const std::string& text);

    bool connected() { return ws.connected(); }
    K8sWSListener* getListener() { return listener.get(); }
    void close() { ws.close(); }
    void waitforclose() { ws.waitForClose(); }
    // One message as it is (the caller puts the channel byte first); waits until written.
    bool send(const void* data, size_t size) { return ws.send(data, size); }
    std::string protocol() const { return ws.protocol(); }
    // The sub-protocols to offer, newest first.
    void setProtocols(std::vector<std::string> protocols) { ws.setProtocols(std::move(protocols)); }
    const std::vector<std::string>& offeredProtocols() const { return ws.protocols(); }

protected:
    util::WSClient ws;
    std::shared_ptr<api::ApiClient> apiClient;
    std::shared_ptr<K8sWSListener> listener;
};

}  // namespace client
}  // namespace kubernetes
}  // namespace io
