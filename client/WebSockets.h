// One websocket connection to the API server, authenticated and secured like the REST
// client it is made from, and the sink of its messages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "client/Export.h"
#include "client/TimeLimits.h"
#include "kubeclient/api/ApiClient.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

// The server answered the handshake with an HTTP status instead of switching protocols.
class NQ_EXPORT HandshakeRefused : public std::runtime_error {
public:
    HandshakeRefused(const std::string& what, int status) : std::runtime_error(what), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

// Receives what arrives on a websocket. Every call comes from the connection's own I/O
// thread, in order; close comes once, after the last message. A message handler that
// throws fails the connection: the exception is logged, the connection is given up, and
// close reports its text as the reason (std::errc::operation_canceled).
class NQ_EXPORT SocketListener {
public:
    virtual ~SocketListener() = default;
    // The connection is open; protocol is the sub-protocol the server chose.
    virtual void open(const std::string& protocol) = 0;
    // One whole binary or text message.
    virtual void handleMessage(const char* data, size_t size) = 0;
    // Offered each message first, as the buffer it was read into: a listener that keeps it
    // swaps it out (for a buffer of its own, to be read into next) and returns true;
    // otherwise handleMessage sees it.
    virtual bool takeMessage(std::string& /*message*/) { return false; }
    virtual void bytesMessage(const char* data, size_t size) = 0;
    virtual void textMessage(const char* data, size_t size) = 0;
    // status is the close code the server sent (1006 when the connection broke without
    // one), error what broke it (0 for a clean close).
    virtual void close(int status, const std::string& reason, const std::error_code& error) = 0;
    // The owner is closing the connection and nobody will consume more data: a listener
    // that holds back the connection while its consumer is slow must let go now.
    virtual void stop() {}
};

class NQ_EXPORT WSClient {
public:
    // The channel sub-protocols of the exec sub-resource, newest first.
    static const std::vector<std::string>& channelProtocols();

    // Copies the base URL, the "authorization" API key, the proxy and the TLS settings of
    // the client's configuration.
    WSClient(std::shared_ptr<api::ApiClient> client, std::shared_ptr<SocketListener> listener);
    ~WSClient();
    WSClient(const WSClient&) = delete;
    WSClient& operator=(const WSClient&) = delete;

    // Sub-protocols offered in the handshake, in order of preference (default: channelProtocols()).
    void setProtocols(std::vector<std::string> protocols);
    const std::vector<std::string>& protocols() const { return m_protocols; }

    // How long the connection may go without a whole message read or written, while it is
    // watched, before it is given up: its socket is closed, every wait on it ends, and the
    // listener's close reports std::errc::timed_out. Zero: no limit. Set before connect.
    void setIdleLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds idleLimit() const { return m_idleLimit; }
    // What the connection serves (the pod and the command), for log lines.
    void setDescription(const std::string& description);
    // Whether quiet time counts against the idle limit; it does from the connection on. An
    // owner that keeps the connection open between exchanges, with nothing to wait for,
    // turns it off there. A send in progress, a close and waitForClose are watched always.
    void watchIdle(bool on);

    // Opens the connection to path (with its query) on the client's server: "ws" for an
    // "http" server, "wss" for "https". Throws std::runtime_error when the connection or
    // the handshake fails (HandshakeRefused, with the server's answer, when it refused the
    // upgrade); a failed connect may be tried again. The method is not used: the
    // handshake is always a GET.
    void connect(std::shared_ptr<api::ApiClient> client, const std::string& path, const std::string& method = "GET");

    // Sends one binary message and waits until it has been written to the socket, so
    // that a sender is held back by the network. false when not connected or the write
    // failed (also when the idle limit passed while it waited).
    bool send(const void* data, size_t size);
    // Starts a normal close (1000) and returns without waiting.
    void close();
    // Blocks until the close has been processed (the listener's close has returned); a
    // peer that does not answer is given up at the idle limit.
    void waitForClose();
    bool connected() const { return m_connected.load(); }
    // The sub-protocol the server chose; empty before the connection.
    std::string protocol() const;

    // The websocket URL of path on the server at baseUrl: its scheme becomes "ws" or "wss"
    // and path is appended to the base URL's own path.
    static std::string socketUrl(const std::string& baseUrl, const std::string& path);

    class Session;

private:
    void onClosed(int status, const std::string& reason, const std::error_code& error);

    std::shared_ptr<SocketListener> m_listener;
    std::string m_authorization;
    std::string m_userAgent;
    std::unique_ptr<web::http::client::http_client_config> m_httpConfig;
    std::vector<std::string> m_protocols;
    std::chrono::milliseconds m_idleLimit = kDefaultIdleLimit;
    std::string m_description;
    bool m_watchIdle = true;
    std::atomic<bool> m_connected{false};
    std::mutex m_sendLock;
    mutable std::mutex m_stateLock;
    std::condition_variable m_closedSignal;
    bool m_closed = false;
    std::string m_protocol;
    std::shared_ptr<Session> m_session;
};

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
