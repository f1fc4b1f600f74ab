/*
 * Runs a CONNECT proxy on loopback. One acceptor thread blocks in accept and starts a worker
 * thread for each client. The worker reads the request head, checks the method and the
 * Proxy-Authorization header, connects upstream and relays bytes both ways. State is shared
 * through a shared_ptr captured by each thread, and its mutex guards sockets, workers and
 * stopping. The destructor sets stopping, shuts down every registered socket, wakes the accept,
 * and then joins all threads.
 */
#include "tests/support/TunnelProxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <istream>
#include <mutex>

namespace nqtest {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TunnelProxy::State {
    net::io_context io;
    // Port 0 lets the system pick a free port, and url reads it back.
    tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
    std::string expected;
    std::mutex lock;
    std::vector<std::thread> workers;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    bool stopping = false;
};

namespace {

// Copies bytes until end of stream or an error. It then half-closes the send side of `to`, so that
// peer sees the end while the other direction keeps running.
void pump(const std::shared_ptr<tcp::socket>& from, const std::shared_ptr<tcp::socket>& to) {
    std::vector<char> buffer(64 * 1024);
    boost::system::error_code ec;
    for (;;) {
        size_t n = from->read_some(net::buffer(buffer), ec);
        if (ec || n == 0) break;
        net::write(*to, net::buffer(buffer.data(), n), ec);
        if (ec) break;
    }
    to->shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

TunnelProxy::TunnelProxy(const std::string& expectedAuthorization) : m_state(std::make_shared<State>()) {
    m_state->expected = expectedAuthorization;
    auto state = m_state;
    // Workers capture this only to bump the counters. The destructor joins every worker before
    // those members go away.
    m_acceptor = std::thread([this, state] {
        for (;;) {
            auto client = std::make_shared<tcp::socket>(state->io);
            boost::system::error_code ec;
            state->acceptor.accept(*client, ec);
            // The lock is taken after accept returns, and stopping is checked before anything is
            // registered. This keeps a connection accepted during shutdown from being registered
            // after the destructor has swept the sockets.
            std::lock_guard<std::mutex> lock(state->lock);
            if (ec || state->stopping) return;
            state->sockets.push_back(client);
            state->workers.emplace_back([this, state, client] {
                boost::system::error_code ec;
                net::streambuf head;
                // read_until can read past the blank line. Those extra bytes stay in head, and
                // they are forwarded upstream once the tunnel is up.
                net::read_until(*client, head, "\r\n\r\n", ec);
                if (ec) return;
                std::istream in(&head);
                std::string method, target, version, line, authorization;
                in >> method >> target >> version;
                // Discards the rest of the request line.
                std::getline(in, line);
                // getline splits on \n, so header lines keep their \r and the blank line reads as
                // "\r". The substr drops that trailing \r. The header name must match exactly,
                // including case.
                while (std::getline(in, line) && line != "\r") {
                    const std::string key = "Proxy-Authorization: ";
                    if (line.rfind(key, 0) == 0) authorization = line.substr(key.size(), line.size() - key.size() - 1);
                }
                // An empty expected value accepts any header. A method other than CONNECT is
                // refused and counted either way.
                if (method != "CONNECT" || (!state->expected.empty() && authorization != state->expected)) {
                    ++m_refused;
                    net::write(*client, net::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                                "Content-Length: 0\r\n\r\n")), ec);
                    return;
                }
                size_t colon = target.rfind(':');
                auto upstream = std::make_shared<tcp::socket>(state->io);
                tcp::resolver resolver(state->io);
                net::connect(*upstream, resolver.resolve(target.substr(0, colon), target.substr(colon + 1), ec), ec);
                if (ec) {
                    net::write(*client, net::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(state->lock);
                    // The upstream socket is registered so the destructor can shut it down and
                    // unblock both pumps.
                    state->sockets.push_back(upstream);
                }
                ++m_tunnels;
                net::write(*client, net::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
                // Whatever the client sent after its request is already in head.
                if (head.size() > 0) net::write(*upstream, head.data(), ec);
                // One thread relays upstream to client while this thread relays client to
                // upstream. The join waits for both halves to finish.
                std::thread back([client, upstream] { pump(upstream, client); });
                pump(client, upstream);
                back.join();
            });
        }
    });
}

TunnelProxy::~TunnelProxy() {
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->stopping = true;
        boost::system::error_code ec;
        for (auto& s : m_state->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    // Shutting the listening socket down wakes the blocked accept.
    ::shutdown(m_state->acceptor.native_handle(), SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    boost::system::error_code ec;
    m_state->acceptor.close(ec);
    // Once the acceptor thread has ended, nothing more is appended to workers. Workers still
    // inside pump were unblocked by the socket shutdowns above.
    for (auto& w : m_state->workers)
        if (w.joinable()) w.join();
}

std::string TunnelProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(m_state->acceptor.local_endpoint().port());
}

}  // namespace nqtest
