// The bound on quiet time that every wait of the client layer shares.
#pragma once

#include <chrono>
#include <string>

namespace io {
namespace kubernetes {
namespace client {

// How long a stream to or from a pod may go without a byte in either direction before it
// is given up. Ten minutes let a slow quiesce or a find over a large tree pass while a pod
// that stopped answering, or a connection whose peer is gone, still ends the wait. The
// library's settings override it (k8s_config_t::idle_timeout) through the setters of the
// stream classes; zero turns the bound off.
inline constexpr std::chrono::milliseconds kDefaultIdleLimit = std::chrono::minutes(10);

// "3 s", "10 min", "250 ms": a limit as the error texts name it.
inline std::string durationText(std::chrono::milliseconds limit) {
    const long long ms = static_cast<long long>(limit.count());
    if (ms % 60000 == 0 && ms >= 60000) return std::to_string(ms / 60000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io
