// A small HTTP CONNECT proxy on 127.0.0.1 for the tests of proxied connections: it
// tunnels each connection to the host and port asked for and counts what it served.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nqtest {

class TunnelProxy {
public:
    // With a non-empty expected header value, a CONNECT without that Proxy-Authorization is
    // answered 407.
    explicit TunnelProxy(const std::string& expectedAuthorization = "");
    ~TunnelProxy();
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    std::string url() const;  // http://127.0.0.1:PORT
    int tunnels() const { return m_tunnels.load(); }
    int refused() const { return m_refused.load(); }

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_acceptor;
    std::atomic<int> m_tunnels{0};
    std::atomic<int> m_refused{0};
};

}  // namespace nqtest
