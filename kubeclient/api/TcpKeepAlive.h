// TCP keep-alive of the connections to an API server. A peer that vanished without a word
// (a node or network failure, a connection dropped by a firewall) leaves a connection
// half-open: with keep-alive the system probes it after a minute of silence and breaks it
// after about two minutes of unanswered probes, instead of the system's default of hours.
#pragma once

#include <chrono>

#include <cpprest/http_client.h>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

struct TcpKeepAliveTimes {
    static constexpr std::chrono::seconds kIdle{60};      // silence before the first probe
    static constexpr std::chrono::seconds kInterval{10};  // between unanswered probes
    static constexpr int kProbes = 6;                     // unanswered probes that break the connection
};

// Turns keep-alive on for a connected (or at least open) TCP socket, with the times above.
// Returns false when an option could not be set; never throws.
bool enableTcpKeepAlive(int fd);

// A copy of the REST client settings whose connections get keep-alive; a hook the settings
// had (set_nativehandle_options) still runs after ours. The client hands its sockets over
// before they connect: an unopened one is opened here with the address family its host
// (or proxy) resolves to first, as the client itself then connects. Settings for an https
// server through a proxy come back unchanged: the client then hands over a plain socket or
// a TLS stream depending on the state of the connection, which the hook cannot tell.
web::http::client::http_client_config withTcpKeepAlive(const web::http::client::http_client_config& config,
                                                       const utility::string_t& baseUrl);

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
