// Test controls of the host stand-in: capture log lines, record (or skip) pauses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/LogWriter.h"

namespace hoststub {

struct LogLine {
    int level;
    std::string function;
    int line;
    std::string text;  // the formatted message
};

// A log writer that keeps every line; install with CaptureLog.
class CapturingLogWriter : public CLogWriterInterface {
public:
    void LogMessage(int level, const char* function, int line, int arg1, int arg2,
                    const char* format, ...) override __attribute__((format(printf, 7, 8)));
    std::vector<LogLine> lines() const;
    void clear();

private:
    mutable std::mutex m_lock;
    std::vector<LogLine> m_lines;
};

// Installs a capturing writer as g_ptrLogWriter for the scope, restoring the old one after.
class CaptureLog {
public:
    CaptureLog();
    ~CaptureLog();
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;
    std::vector<LogLine> lines() const { return m_writer->lines(); }
    void clear() { m_writer->clear(); }

private:
    std::shared_ptr<CapturingLogWriter> m_writer;
    std::shared_ptr<CLogWriterInterface> m_previous;
};

struct Pause {
    uint32_t milliseconds;
    std::string file;
    int line;
};

// While alive, every host sleep is recorded and returns at once (unless `really_sleep`),
// so a wait budget of minutes is checked in milliseconds by counting the pauses.
class RecordSleeps {
public:
    explicit RecordSleeps(bool really_sleep = false);
    ~RecordSleeps();
    RecordSleeps(const RecordSleeps&) = delete;
    RecordSleeps& operator=(const RecordSleeps&) = delete;
    std::vector<Pause> pauses() const;
    uint64_t totalMilliseconds() const;
    void clear();
    // Runs `action` at each recorded pause, outside any lock, so that what the waiting code
    // waits for can happen during the pause: a test cluster's controllers settle, a pod goes
    // away. Cleared when the last recorder goes.
    void onPause(std::function<void()> action);
};

// How many pauses a recorder holds, and whether every one lasted exactly `ms` milliseconds.
struct PauseSummary {
    size_t count = 0;
    bool allOf = true;
};
inline PauseSummary Pauses(const RecordSleeps& sleeps, uint32_t ms) {
    PauseSummary summary;
    for (const auto& pause : sleeps.pauses()) {
        ++summary.count;
        summary.allOf = summary.allOf && pause.milliseconds == ms;
    }
    return summary;
}

}  // namespace hoststub
