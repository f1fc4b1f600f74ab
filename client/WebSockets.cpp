// Boost first: the REST library's headers define a macro U that breaks Boost's.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/WebSockets.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/http_client.h>
#include <cpprest/uri.h>
#include <openssl/ssl.h>

#include "client/ClientLog.h"
#include "kubeclient/api/TcpKeepAlive.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kSetupTimeout = std::chrono::seconds(30);
// Incoming messages of the channel protocol are small (a kubelet sends 32 KiB pieces);
// this only keeps a broken peer from making us allocate without limit.
constexpr size_t kMaxIncomingMessage = 64 * 1024 * 1024;
constexpr int kAbnormalClose = 1006;

struct Endpoint {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string resource;  // path and query
};

std::string stripBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool isAddress(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

Endpoint parseEndpoint(const std::string& url) {
    web::uri u(utility::conversions::to_string_t(url));
    Endpoint e;
    e.tls = u.scheme() == "wss";
    e.host = stripBrackets(u.host());
    int port = u.port();
    e.port = std::to_string(port > 0 ? port : (e.tls ? 443 : 80));
    e.resource = u.resource().to_string();
    if (e.resource.empty()) e.resource = "/";
    return e;
}

std::string describe(const beast::error_code& ec) { return ec.message() + " (" + std::to_string(ec.value()) + ")"; }

[[noreturn]] void fail(const std::string& what, const beast::error_code& ec) {
    throw std::runtime_error(what + ": " + describe(ec));
}

void logGivenUp(const std::string& description, const std::string& reason) {
    NQ_CLIENT_LOG_ERROR((description.empty() ? std::string("websocket") : description) + ": " + reason +
                        "; the connection is given up");
}

}  // namespace

// The connection proper. It owns its I/O context and, once open, one thread that runs it:
// that thread reads messages and hands them to the listener, and performs the writes
// other threads ask for, so every operation on the stream happens on one thread.
//
// The same thread keeps the idle watch: a timer that gives the connection up once no
// message has been read or written for the idle limit while anybody waits on it (the
// owner by default, a send, a close). Only quiet time while watched counts: when the
// watch starts again, the clock starts from then.
class WSClient::Session : public std::enable_shared_from_this<WSClient::Session> {
public:
    using ClosedHandler = std::function<void(int, const std::string&, const std::error_code&)>;

    struct Watch {
        std::chrono::milliseconds limit{0};
        std::string description;
        bool owner = true;  // the owner watches from the start
    };

    virtual ~Session() = default;
    // Opens the connection on the calling thread; returns the chosen sub-protocol.
    virtual std::string open(const Endpoint& endpoint, const web::http::client::http_client_config& config,
                             const std::string& authorization, const std::string& userAgent,
                             const std::vector<std::string>& protocols) = 0;
    virtual void startReading(std::shared_ptr<SocketListener> listener, ClosedHandler onClosed, Watch watch) = 0;
    virtual bool send(const void* data, size_t size) = 0;
    virtual void close() = 0;
    // The owner's part of the idle watch.
    virtual void watchIdle(bool on) = 0;
    // Somebody waits for the close: quiet time counts from now on, whatever the owner said.
    virtual void expectClose() = 0;
    virtual void shutdown() = 0;
};

namespace {

// A dynamic buffer over a string, for reading a message straight into a buffer that can
// change hands. It grows the string only where it was never as long before: a string
// used again is written over, not cleared first.
class StringBuffer {
public:
    using const_buffers_type = net::const_buffer;
    using mutable_buffers_type = net::mutable_buffer;

    StringBuffer(std::string& text, size_t max) : m_text(text), m_max(max) {}

    size_t size() const { return m_size; }
    size_t max_size() const { return m_max; }
    size_t capacity() const { return std::max(m_text.capacity(), m_text.size()); }
    const_buffers_type data() const { return {m_text.data(), m_size}; }
    mutable_buffers_type prepare(size_t n) {
        if (n > m_max - m_size) throw std::length_error("websocket message too long");
        if (m_text.size() < m_size + n) m_text.resize(m_size + n);
        return {&m_text[m_size], n};
    }
    void commit(size_t n) { m_size += std::min(n, m_text.size() - m_size); }
    void consume(size_t n) {
        n = std::min(n, m_size);
        m_text.erase(0, n);
        m_size -= n;
    }
    // The message read: the string cut to it.
    void finish() { m_text.resize(m_size); }

private:
    std::string& m_text;
    size_t m_max;
    size_t m_size = 0;
};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Socket>
class SessionImpl final : public WSClient::Session {
    static constexpr bool kTls = std::is_same<Socket, TlsSocket>::value;

public:
    SessionImpl() = default;

    ~SessionImpl() override { shutdown(); }

    std::string open(const Endpoint& endpoint, const web::http::client::http_client_config& config,
                     const std::string& authorization, const std::string& userAgent,
                     const std::vector<std::string>& protocols) override {
        makeSocket(config);
        auto& tcpStream = beast::get_lowest_layer(*m_socket);
        const web::web_proxy& proxy = config.proxy();
        const bool viaProxy = proxy.is_specified();
        std::string connectHost = endpoint.host;
        std::string connectPort = endpoint.port;
        if (viaProxy) {
            const web::uri& address = proxy.address();
            connectHost = stripBrackets(address.host());
            connectPort = std::to_string(address.port() > 0 ? address.port() : 80);
        }

        beast::error_code ec;
        tcp::resolver resolver(m_ioc);
        tcp::resolver::results_type addresses;
        bool done = false;
        resolver.async_resolve(connectHost, connectPort, [&](beast::error_code e, tcp::resolver::results_type r) {
            ec = e;
            addresses = std::move(r);
            done = true;
        });
        runUntil(done);
        if (ec) fail("cannot resolve " + connectHost, ec);

        tcpStream.expires_after(kSetupTimeout);
        done = false;
        tcpStream.async_connect(addresses, [&](beast::error_code e, const tcp::endpoint&) { ec = e, done = true; });
        runUntil(done);
        if (ec) fail("cannot connect to " + connectHost + ":" + connectPort, ec);
        tcpStream.socket().set_option(tcp::no_delay(true), ec);
        // A peer that vanished (a node or network failure) is noticed by the system too,
        // also while nobody waits on the connection.
        api::enableTcpKeepAlive(tcpStream.socket().native_handle());

        if (viaProxy) tunnel(endpoint, proxy);

        if constexpr (kTls) {
            auto& tlsStream = m_socket->next_layer();
            if (!isAddress(endpoint.host)) SSL_set_tlsext_host_name(tlsStream.native_handle(), endpoint.host.c_str());
            tlsStream.set_verify_mode(config.validate_certificates() ? net::ssl::verify_peer : net::ssl::verify_none);
            tlsStream.set_verify_callback(net::ssl::host_name_verification(endpoint.host));
            tcpStream.expires_after(kSetupTimeout);
            done = false;
            tlsStream.async_handshake(net::ssl::stream_base::client, [&](beast::error_code e) { ec = e, done = true; });
            runUntil(done);
            if (ec) fail("TLS handshake with " + endpoint.host + ":" + endpoint.port + " failed", ec);
        }

        tcpStream.expires_never();
        m_socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        std::string offered;
        for (const auto& p : protocols) offered += (offered.empty() ? "" : ", ") + p;
        m_socket->set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
            if (!userAgent.empty()) req.set(http::field::user_agent, userAgent);
            if (!authorization.empty()) req.set(http::field::authorization, authorization);
            if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
        }));
        m_socket->read_message_max(kMaxIncomingMessage);
        // One message stays one frame, as the channel protocol describes it; masking is
        // done through a small buffer, so a large frame is not copied whole.
        m_socket->auto_fragment(false);
        m_socket->write_buffer_bytes(64 * 1024);
        m_socket->binary(true);

        websocket::response_type response;
        done = false;
        const std::string hostHeader = (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]"
                                                                                    : endpoint.host) +
                                       ":" + endpoint.port;
        m_socket->async_handshake(response, hostHeader, endpoint.resource,
                                  [&](beast::error_code e) { ec = e, done = true; });
        runUntil(done);
        if (ec) {
            std::string what = "websocket handshake with " + endpoint.host + ":" + endpoint.port + " failed";
            if (response.result_int() != 0) {
                what += ": HTTP " + std::to_string(response.result_int()) + " " + std::string(response.reason());
                std::string body = response.body();
                if (!body.empty()) what += ": " + body.substr(0, 1024);
                throw HandshakeRefused(what, static_cast<int>(response.result_int()));
            }
            fail(what, ec);
        }
        // From here on the idle watch bounds every wait, the close handshake's included:
        // a timer of the stream's own would outlive a connection given up and hold its
        // thread until it expired.
        m_socket->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                             websocket::stream_base::none(), false});
        return std::string(response[http::field::sec_websocket_protocol]);
    }

    void startReading(std::shared_ptr<SocketListener> listener, ClosedHandler onClosed, Watch watch) override {
        m_listener = std::move(listener);
        m_onClosed = std::move(onClosed);
        m_idleLimit = watch.limit;
        m_description = std::move(watch.description);
        m_ownerWatch = watch.owner;
        m_work.emplace(net::make_work_guard(m_ioc));
        m_idleTimer.emplace(m_ioc);
        m_lastActivity = std::chrono::steady_clock::now();
        readNext();
        if (watched()) armIdleTimer();
        m_ioc.restart();
        m_thread = std::thread([this] { m_ioc.run(); });
    }

    bool send(const void* data, size_t size) override {
        if (!m_thread.joinable()) return false;
        // Shared with the handlers: should they be dropped unrun, the promise breaks
        // instead of leaving the sender waiting.
        auto written = std::make_shared<std::promise<beast::error_code>>();
        auto result = written->get_future();
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        net::post(m_ioc, [this, self, data, size, written] {
            if (m_finished) {
                written->set_value(net::error::not_connected);
                return;
            }
            const bool was = watched();
            ++m_writesPending;
            watchChanged(was);
            m_socket->async_write(net::buffer(data, size), [this, self, written](beast::error_code ec, size_t) {
                --m_writesPending;
                if (!ec) m_lastActivity = std::chrono::steady_clock::now();
                written->set_value(ec);
            });
        });
        try {
            return !result.get();
        } catch (const std::future_error&) {
            return false;
        }
    }

    void close() override {
        if (!m_thread.joinable()) return;
        auto self = shared_from_this();
        net::post(m_ioc, [this, self] {
            if (m_finished || m_closing) return;
            m_closing = true;
            const bool was = watched();
            m_closeAwaited = true;
            watchChanged(was);
            m_socket->async_close(websocket::close_code::normal, [self](beast::error_code) {});
        });
    }

    void watchIdle(bool on) override {
        if (!m_thread.joinable()) return;
        auto self = shared_from_this();
        net::post(m_ioc, [this, self, on] {
            const bool was = watched();
            m_ownerWatch = on;
            watchChanged(was);
        });
    }

    void expectClose() override {
        if (!m_thread.joinable()) return;
        auto self = shared_from_this();
        net::post(m_ioc, [this, self] {
            const bool was = watched();
            m_closeAwaited = true;
            watchChanged(was);
        });
    }

    // Ends the I/O thread: whatever is still pending is cancelled by closing the socket,
    // so that no handler (each holds the session) outlives the thread.
    void shutdown() override {
        if (!m_thread.joinable()) return;
        m_work.reset();
        net::post(m_ioc, [this] {
            if (m_idleTimer) m_idleTimer->cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(*m_socket).socket().close(ignored);
        });
        m_thread.join();
    }

private:
    void makeSocket(const web::http::client::http_client_config& config) {
        if constexpr (kTls) {
            m_tls.emplace(net::ssl::context::tls_client);
            m_tls->set_default_verify_paths();
            // The client's TLS set-up (trusted authorities, client certificate) is the
            // same callback the REST client runs on its own context.
            if (config.get_ssl_context_callback()) config.get_ssl_context_callback()(*m_tls);
            m_socket.emplace(m_ioc, *m_tls);
        } else {
            m_socket.emplace(m_ioc);
        }
    }

    // HTTP CONNECT through the proxy of the REST client's settings.
    void tunnel(const Endpoint& endpoint, const web::web_proxy& proxy) {
        auto& tcpStream = beast::get_lowest_layer(*m_socket);
        const std::string authority = endpoint.host.find(':') != std::string::npos
                                          ? "[" + endpoint.host + "]:" + endpoint.port
                                          : endpoint.host + ":" + endpoint.port;
        http::request<http::empty_body> request{http::verb::connect, authority, 11};
        request.set(http::field::host, authority);
        const web::credentials& credentials = proxy.credentials();
        if (credentials.is_set()) {
            std::string pair = credentials.username() + ":" + *credentials._internal_decrypt();
            std::vector<unsigned char> bytes(pair.begin(), pair.end());
            request.set(http::field::proxy_authorization, "Basic " + utility::conversions::to_base64(bytes));
        }
        beast::error_code ec;
        bool done = false;
        tcpStream.expires_after(kSetupTimeout);
        http::async_write(tcpStream, request, [&](beast::error_code e, size_t) { ec = e, done = true; });
        runUntil(done);
        if (ec) fail("proxy request failed", ec);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        done = false;
        http::async_read_header(tcpStream, buffer, parser, [&](beast::error_code e, size_t) { ec = e, done = true; });
        runUntil(done);
        if (ec) fail("proxy answer unreadable", ec);
        if (parser.get().result() != http::status::ok)
            throw std::runtime_error("proxy refused the tunnel: HTTP " + std::to_string(parser.get().result_int()));
    }

    // Runs the context on this thread until the operation just started has completed;
    // timers the stream left behind (beast keeps one per stream) do not hold it up.
    void runUntil(const bool& done) {
        m_ioc.restart();
        while (!done && m_ioc.run_one() > 0) {
        }
        if (!done) throw std::logic_error("websocket set-up stalled");
    }

    void readNext() {
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        m_reading.emplace(m_message, kMaxIncomingMessage);
        m_socket->async_read(*m_reading, [self](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(const beast::error_code& ec) {
        if (ec) {
            finish(ec);
            return;
        }
        m_reading->finish();
        // A listener's failure must neither end the connection's thread nor pass unseen:
        // the stream it was fed is given up, so that its reader sees an error.
        std::string failure;
        try {
            if (!m_listener->takeMessage(m_message)) m_listener->handleMessage(m_message.data(), m_message.size());
        } catch (const std::exception& e) {
            failure = std::string("the stream's listener failed: ") + e.what();
        } catch (...) {
            failure = "the stream's listener failed";
        }
        if (!failure.empty()) {
            giveUp(failure, std::errc::operation_canceled);
            return;
        }
        // Time the listener spent (a slow consumer holding the stream back) is not quiet
        // time of the peer.
        m_lastActivity = std::chrono::steady_clock::now();
        readNext();
    }

    void finish(const beast::error_code& ec) {
        if (ec == websocket::error::closed) {
            const auto& why = m_socket->reason();
            finish(why.code, std::string(why.reason.data(), why.reason.size()), std::error_code());
        } else {
            finish(kAbnormalClose, ec.message(), static_cast<std::error_code>(ec));
        }
    }

    void finish(int status, const std::string& reason, const std::error_code& error) {
        if (m_finished) return;
        m_finished = true;
        if (m_idleTimer) m_idleTimer->cancel();
        if (m_onClosed) m_onClosed(status, reason, error);
    }

    // Ends the connection from this side without a close handshake (the peer may be gone
    // or stuck): every pending operation ends with an error, and the listener hears why.
    void giveUp(const std::string& reason, std::errc code) {
        if (m_finished) return;
        logGivenUp(m_description, reason);
        beast::error_code ignored;
        beast::get_lowest_layer(*m_socket).socket().close(ignored);
        finish(kAbnormalClose, reason, std::make_error_code(code));
    }

    // The idle watch, on the I/O thread only.
    bool watched() const {
        return m_idleLimit.count() > 0 && !m_finished && (m_ownerWatch || m_writesPending > 0 || m_closeAwaited);
    }

    // Called after a condition of the watch may have turned on; was: watched() before.
    void watchChanged(bool was) {
        if (!watched()) return;  // a running timer notices when it fires
        if (!was) m_lastActivity = std::chrono::steady_clock::now();
        if (!m_idleTimerRunning) armIdleTimer();
    }

    void armIdleTimer() {
        m_idleTimerRunning = true;
        m_idleTimer->expires_at(m_lastActivity + m_idleLimit);
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        m_idleTimer->async_wait([self](const beast::error_code& ec) { self->onIdleTimer(ec); });
    }

    void onIdleTimer(const beast::error_code& ec) {
        m_idleTimerRunning = false;
        if (ec == net::error::operation_aborted || !watched()) return;
        if (std::chrono::steady_clock::now() - m_lastActivity >= m_idleLimit) {
            giveUp("nothing sent or received for " + durationText(m_idleLimit), std::errc::timed_out);
            return;
        }
        armIdleTimer();
    }

    net::io_context m_ioc;
    std::optional<net::ssl::context> m_tls;
    std::optional<Socket> m_socket;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work;
    // The message being read, in a string a listener may take over whole.
    std::string m_message;
    std::optional<StringBuffer> m_reading;
    std::shared_ptr<SocketListener> m_listener;
    ClosedHandler m_onClosed;
    std::thread m_thread;
    std::optional<net::steady_timer> m_idleTimer;
    std::chrono::milliseconds m_idleLimit{0};
    std::string m_description;
    // Touched on the I/O thread only (and before it starts).
    bool m_finished = false;
    bool m_closing = false;
    bool m_ownerWatch = true;
    bool m_closeAwaited = false;
    int m_writesPending = 0;
    bool m_idleTimerRunning = false;
    std::chrono::steady_clock::time_point m_lastActivity;
};

}  // namespace

const std::vector<std::string>& WSClient::channelProtocols() {
    static const std::vector<std::string> protocols{"v5.channel.k8s.io", "v4.channel.k8s.io"};
    return protocols;
}

WSClient::WSClient(std::shared_ptr<api::ApiClient> client, std::shared_ptr<SocketListener> listener)
    : m_listener(std::move(listener)),
      m_httpConfig(std::make_unique<web::http::client::http_client_config>()),
      m_protocols(channelProtocols()) {
    if (client && client->getConfiguration()) {
        auto configuration = client->getConfiguration();
        m_authorization = utility::conversions::to_utf8string(configuration->getApiKey("authorization"));
        m_userAgent = utility::conversions::to_utf8string(configuration->getUserAgent());
        *m_httpConfig = configuration->getHttpConfig();
    }
}

WSClient::~WSClient() {
    if (connected()) {
        close();
        waitForClose();
    }
    if (m_session) m_session->shutdown();
}

void WSClient::setProtocols(std::vector<std::string> protocols) { m_protocols = std::move(protocols); }

void WSClient::setIdleLimit(std::chrono::milliseconds limit) {
    m_idleLimit = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
}

void WSClient::setDescription(const std::string& description) { m_description = description; }

void WSClient::watchIdle(bool on) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_watchIdle = on;
        session = m_session;
    }
    if (session) session->watchIdle(on);
}

std::string WSClient::socketUrl(const std::string& baseUrl, const std::string& path) {
    web::uri base(utility::conversions::to_string_t(baseUrl));
    std::string scheme = base.scheme();
    if (scheme == "https" || scheme == "wss")
        scheme = "wss";
    else if (scheme == "http" || scheme == "ws")
        scheme = "ws";
    else
        throw std::invalid_argument("unsupported server URL '" + baseUrl + "'");
    std::string prefix = base.path();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::string url = scheme + "://" + base.host();
    if (base.port() > 0) url += ":" + std::to_string(base.port());
    return url + prefix + path;
}

void WSClient::connect(std::shared_ptr<api::ApiClient> client, const std::string& path, const std::string&) {
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (m_session) throw std::logic_error("a websocket connects once");
    }
    std::string baseUrl;
    if (client && client->getConfiguration())
        baseUrl = utility::conversions::to_utf8string(client->getConfiguration()->getBaseUrl());
    Endpoint endpoint = parseEndpoint(socketUrl(baseUrl, path));
    std::shared_ptr<Session> session;
    if (endpoint.tls)
        session = std::make_shared<SessionImpl<TlsSocket>>();
    else
        session = std::make_shared<SessionImpl<PlainSocket>>();
    std::string protocol = session->open(endpoint, *m_httpConfig, m_authorization, m_userAgent, m_protocols);
    // Before the session is ours: should the listener refuse the connection, the session
    // ends with this call and a later connect may try again.
    m_listener->open(protocol);
    Session::Watch watch;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_protocol = protocol;
        m_session = session;
        watch.owner = m_watchIdle;
    }
    watch.limit = m_idleLimit;
    watch.description = m_description;
    m_connected = true;
    session->startReading(
        m_listener,
        [this](int status, const std::string& reason, const std::error_code& error) { onClosed(status, reason, error); },
        std::move(watch));
}

void WSClient::onClosed(int status, const std::string& reason, const std::error_code& error) {
    // Not connected any more before the listener learns of the end: whoever it wakes sees a
    // closed connection.
    m_connected = false;
    try {
        m_listener->close(status, reason, error);
    } catch (const std::exception& e) {
        NQ_CLIENT_LOG_ERROR((m_description.empty() ? std::string("websocket") : m_description) +
                            ": the stream's listener failed at the close: " + e.what());
    } catch (...) {
        NQ_CLIENT_LOG_ERROR((m_description.empty() ? std::string("websocket") : m_description) +
                            ": the stream's listener failed at the close");
    }
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_closed = true;
    m_closedSignal.notify_all();
}

bool WSClient::send(const void* data, size_t size) {
    if (!connected() || size == 0) return false;
    std::lock_guard<std::mutex> lock(m_sendLock);
    return m_session->send(data, size);
}

void WSClient::close() {
    m_listener->stop();
    if (!connected()) return;
    m_session->close();
}

void WSClient::waitForClose() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (!m_session || m_closed) return;
        session = m_session;
    }
    session->expectClose();
    std::unique_lock<std::mutex> lock(m_stateLock);
    m_closedSignal.wait(lock, [this] { return m_closed; });
}

std::string WSClient::protocol() const {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_protocol;
}

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
