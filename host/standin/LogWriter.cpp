/*
 * Defines the process-wide g_ptrLogWriter, which starts out as a writer printing one line per
 * message to stderr. Also defines the capturing writer, which formats each message and keeps it.
 * CaptureLog points the global at its own writer for its lifetime and puts the saved one back when
 * it ends. Nested captures therefore have to end in reverse order. Both writers ignore the two
 * unnamed int arguments.
 */
#include <cstdarg>
#include <cstdio>

#include "host/LogWriter.h"
#include "host/standin/HostTestControl.h"

namespace {

// The stand-in's default writer: one line per message on the standard error stream.
class StderrLogWriter : public CLogWriterInterface {
public:
    void LogMessage(int level, const char* function, int line, int, int, const char* format, ...) override
        __attribute__((format(printf, 7, 8))) {
        std::fprintf(stderr, "[%d] %s:%d ", level, function ? function : "", line);
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
};

}  // namespace

// Set during static initialization, so messages go to stderr until a capture replaces it.
std::shared_ptr<CLogWriterInterface> g_ptrLogWriter = std::make_shared<StderrLogWriter>();

namespace hoststub {

void CapturingLogWriter::LogMessage(int level, const char* function, int line, int, int, const char* format,
                                    ...) {
    va_list args, copy;
    va_start(args, format);
    va_copy(copy, args);
    // The length is measured on a copy because a va_list can be walked only once. The second pass
    // uses the original. For "%d" with 42, n is 2, the buffer holds 3, and the text is trimmed to
    // 2. A format error (n < 0) keeps an empty text.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(LogLine{level, function ? function : "", line, std::move(text)});
}

std::vector<LogLine> CapturingLogWriter::lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

void CapturingLogWriter::clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
}

CaptureLog::CaptureLog() : m_writer(std::make_shared<CapturingLogWriter>()), m_previous(g_ptrLogWriter) {
    g_ptrLogWriter = m_writer;
}

// Restores the writer saved at construction, whatever was installed in between.
CaptureLog::~CaptureLog() { g_ptrLogWriter = m_previous; }

}  // namespace hoststub
