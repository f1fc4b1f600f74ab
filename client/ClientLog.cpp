#include "client/ClientLog.h"

#include "host/LogWriter.h"

namespace io {
namespace kubernetes {
namespace client {
namespace detail {

void logError(const char* function, int line, const std::string& text) {
    // A copy: the host may replace its writer while this thread logs.
    try {
        if (auto writer = g_ptrLogWriter) writer->LogMessage(-1, function, line, 0, 0, "%s", text.c_str());
    } catch (...) {
        // A log line that cannot be written must not fail what it reports on.
    }
}

}  // namespace detail
}  // namespace client
}  // namespace kubernetes
}  // namespace io
