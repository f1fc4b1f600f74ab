// Boost first: the REST library's headers define a macro U that breaks Boost's.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "kubeclient/api/TcpKeepAlive.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

bool enableTcpKeepAlive(int fd) {
    const int on = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    const int idle = static_cast<int>(TcpKeepAliveTimes::kIdle.count());
    const int interval = static_cast<int>(TcpKeepAliveTimes::kInterval.count());
    const int probes = TcpKeepAliveTimes::kProbes;
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
    return ok;
}

namespace {

using tcp = boost::asio::ip::tcp;

// The family of the first address the host resolves to, asked the way the REST client's
// resolver asks (any family, configured families only); AF_UNSPEC when it does not resolve.
int firstFamily(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return AF_UNSPEC;
    const int family = found->ai_family;
    ::freeaddrinfo(found);
    return family;
}

void keepAlive(tcp::socket& socket, const std::string& host) {
    boost::system::error_code ec;
    if (!socket.is_open()) {
        const int family = firstFamily(host);
        if (family == AF_INET)
            socket.open(tcp::v4(), ec);
        else if (family == AF_INET6)
            socket.open(tcp::v6(), ec);
        else
            return;  // the client's own resolution reports what is wrong
        if (ec) return;
    }
    enableTcpKeepAlive(socket.native_handle());
}

}  // namespace

web::http::client::http_client_config withTcpKeepAlive(const web::http::client::http_client_config& config,
                                                       const utility::string_t& baseUrl) {
    web::http::client::http_client_config result = config;
    bool tls = false;
    std::string host;
    try {
        web::uri base(baseUrl);
        tls = base.scheme() == "https";
        host = config.proxy().is_specified() ? config.proxy().address().host() : base.host();
    } catch (...) {
        return result;  // the client made from this URL fails on its own
    }
    if (tls && config.proxy().is_specified()) return result;
    result.set_nativehandle_options([config, tls, host](web::http::client::native_handle handle) {
        if (handle) {
            // The types the client's asio back end hands over (see set_nativehandle_options).
            tcp::socket& socket = tls ? static_cast<boost::asio::ssl::stream<tcp::socket&>*>(handle)->next_layer()
                                      : *static_cast<tcp::socket*>(handle);
            keepAlive(socket, host);
        }
        config.invoke_nativehandle_options(handle);
    });
    return result;
}

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
