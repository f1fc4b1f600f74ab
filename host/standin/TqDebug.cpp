/*
 * DebugLvl formats the message first, then takes one process-wide lock. While any CaptureDebug is
 * alive, it appends the line to the shared captured list. Otherwise it prints "[level] tag: text"
 * to the instance's file or to stderr. CaptureDebug objects share a count. Only the first of any
 * nested set clears earlier lines, and the lines stay readable after the last one ends.
 */
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "host/TqDebug.h"
#include "host/standin/HostTestControl.h"

namespace {

struct DebugState {
    std::mutex lock;
    int captures = 0;
    std::vector<hoststub::DebugLine> lines;
};

DebugState& State() {
    static DebugState state;
    return state;
}

}  // namespace

TqDebug::TqDebug(void* fileInstance) : m_file(fileInstance) {}
TqDebug::~TqDebug() = default;

void TqDebug::DebugLvl(const char* tag, int level, const char* format, ...) {
    va_list args, copy;
    va_start(args, format);
    va_copy(copy, args);
    // Measured on a copy, because the va_list can be walked only once. A format error keeps an
    // empty text.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);

    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.captures > 0) {
        s.lines.push_back(hoststub::DebugLine{tag ? tag : "", level, std::move(text)});
        return;
    }
    // The handle given to the constructor is used as a FILE pointer.
    std::fprintf(m_file ? static_cast<FILE*>(m_file) : stderr, "[%d] %s: %s\n", level, tag ? tag : "", text.c_str());
}

namespace hoststub {

CaptureDebug::CaptureDebug() {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Nested captures share one list. Only the first one starting clears it.
    if (s.captures++ == 0) s.lines.clear();
}

CaptureDebug::~CaptureDebug() {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Lines are not dropped here. They stay until clear() or the next first capture.
    --s.captures;
}

std::vector<DebugLine> CaptureDebug::lines() const {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lines;
}

void CaptureDebug::clear() {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.clear();
}

}  // namespace hoststub
