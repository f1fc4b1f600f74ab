// Test controls of the host stand-in: capture log lines, record (or skip) pauses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/LogWriter.h"
#include "host/NQSO.h"

namespace NQSO {
// The engine's utility object: nothing the library looks into.
class NQOSUtil {};
}  // namespace NQSO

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

// The pauses of one wait that runs out: it looks first, then pauses 250 ms, twice that and so
// on up to `longestMs`, until the pauses add up to `budgetMs`, the last one cut to what is left.
inline std::vector<uint32_t> GrowingPauses(uint32_t longestMs, uint64_t budgetMs) {
    std::vector<uint32_t> pauses;
    uint64_t next = std::min<uint64_t>(250, longestMs);
    for (uint64_t left = budgetMs; left > 0;) {
        const uint64_t pause = std::min(next, left);
        pauses.push_back(static_cast<uint32_t>(pause));
        left -= pause;
        next = std::min<uint64_t>(next * 2, longestMs);
    }
    return pauses;
}

// The first `count` pauses of such a wait: what a wait settled at its count+1-th look made.
inline std::vector<uint32_t> FirstPauses(uint32_t longestMs, size_t count) {
    std::vector<uint32_t> pauses;
    uint64_t next = std::min<uint64_t>(250, longestMs);
    for (size_t i = 0; i < count; ++i) {
        pauses.push_back(static_cast<uint32_t>(next));
        next = std::min<uint64_t>(next * 2, longestMs);
    }
    return pauses;
}

// The recorded pauses, in milliseconds.
inline std::vector<uint32_t> PauseLengths(const RecordSleeps& sleeps) {
    std::vector<uint32_t> lengths;
    for (const auto& pause : sleeps.pauses()) lengths.push_back(pause.milliseconds);
    return lengths;
}

// How recorded pauses grow: `waits` runs that each start at 250 ms and double up to
// `longestMs`, a run's last pause possibly cut short. `grows` is false at any other pause.
struct GrowthSummary {
    size_t count = 0;
    size_t waits = 0;
    uint64_t total = 0;
    bool grows = true;
};
inline GrowthSummary Growth(const RecordSleeps& sleeps, uint32_t longestMs) {
    GrowthSummary summary;
    uint64_t expected = 0;  // the next pause of the run under way; 0: none under way
    for (const auto& pause : sleeps.pauses()) {
        const uint32_t ms = pause.milliseconds;
        ++summary.count;
        summary.total += ms;
        const uint64_t first = std::min<uint64_t>(250, longestMs);
        if (ms == first && expected != first) {
            ++summary.waits;
            expected = std::min<uint64_t>(uint64_t(ms) * 2, longestMs);
        } else if (expected != 0 && ms == expected) {
            expected = std::min<uint64_t>(uint64_t(ms) * 2, longestMs);
        } else if (expected != 0 && ms < expected) {
            expected = 0;  // cut short: the run's budget is spent
        } else {
            summary.grows = false;
        }
    }
    return summary;
}

// ---- Snapshot records ----

// A host snapshot record that keeps its fields, logs every call by its operation's name,
// and fails or throws from an operation on demand.
class HostRecord : public NQSO::SnapInfo {
public:
    // What an operation does besides its work: "fail" makes GetEngineDetails and
    // GetVolumeName answer non-zero; the throws raise std::runtime_error or an int.
    enum class Act { Normal, Fail, ThrowStd, ThrowInt };

    HostRecord() = default;
    HostRecord(std::string details, std::string volume) : engineDetails(std::move(details)), volumeName(std::move(volume)) {}
    ~HostRecord() override = default;

    int GetEngineDetails(char* buffer, int16_t* length) override;
    NQSO::SnapStatus GetStatus() override;
    void SetStatus(NQSO::SnapStatus status) override;
    int GetVolumeName(char* buffer, int16_t* length) override;
    void SetMappedName(const char* name) override;
    void SetValue(int key, const char* value) override;
    void GetRevertVolumeName(std::string& name) override;
    void GetValue(int key, std::string& value) override;
    void GenerateSnapUUID(const std::string& separator, const std::bitset<SNAPUUID_BITSET_SIZE>& flags,
                          std::string& uuid) override;

    // Fields; texts are copied into the caller's buffer as far as it holds them (a text of
    // the buffer's size or longer arrives without its NUL).
    std::string engineDetails;
    std::string volumeName;
    NQSO::SnapStatus status = NQSO::SNAP_STATUS_NOT_FOUND;
    std::string mappedName;
    std::map<int, std::string> values;
    std::string revertVolumeName;
    // The next id GenerateSnapUUID hands out when set; else a new random one.
    bool fixedUuid = false;
    std::string nextUuid;
    // The separator and flags of the last GenerateSnapUUID.
    std::string uuidSeparator;
    std::bitset<SNAPUUID_BITSET_SIZE> uuidFlags;

    void act(const std::string& operation, Act what) { std::lock_guard<std::mutex> g(m_lock); m_acts[operation] = what; }
    // Every call so far, by operation name, in order.
    std::vector<std::string> calls() const;
    // Calls other than GetStatus and SetStatus.
    std::vector<std::string> callsBesidesStatus() const;
    void clearCalls();

private:
    void enter(const std::string& operation, bool* fail);

    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::map<std::string, Act> m_acts;
};

// Credentials in the engine details text: "{...,hostName:<url>,hostUserName:Configfile,
// hostPassword:<kubeconfig>,engineName:<engine>}".
std::string EngineDetails(const std::string& url, const std::string& user, const std::string& password,
                          const std::string& engine = "nqk8s-host");

// ---- The tagged debug log ----

struct DebugLine {
    std::string tag;
    int level;
    std::string text;
};

// While alive, every TqDebug line is kept here instead of being written out.
class CaptureDebug {
public:
    CaptureDebug();
    ~CaptureDebug();
    CaptureDebug(const CaptureDebug&) = delete;
    CaptureDebug& operator=(const CaptureDebug&) = delete;
    std::vector<DebugLine> lines() const;
    void clear();
};

// ---- Platform ----

// The base home directory NQPI_PlatformBase reports (empty until set).
void SetHomeDirectory(const std::string& home);

// Called at every host sleep (recorded or not) before it pauses; null removes it.
void SetSleepHook(std::function<void(uint32_t milliseconds)> hook);

}  // namespace hoststub
