// Lines of the client layer for the host's log. The library is loaded into the host's
// process: what it has to say goes to the host's log writer, never to the process's
// standard streams.
#pragma once

#include <string>

namespace io {
namespace kubernetes {
namespace client {
namespace detail {

// One error line (level -1) through the host's log writer; nothing when the host has none.
// The text is passed as a value, never as a format.
void logError(const char* function, int line, const std::string& text);

}  // namespace detail
}  // namespace client
}  // namespace kubernetes
}  // namespace io

#define NQ_CLIENT_LOG_ERROR(text) ::io::kubernetes::client::detail::logError(__PRETTY_FUNCTION__, __LINE__, (text))
