// The pace of every wait of the library (readiness, cut, deletion, a stream's pod): look
// first and pause only when that look did not settle the wait, then pause a quarter of a
// second, twice that, and so on up to the wait's longest pause. What is ready at once costs
// no pause and what is ready in a moment is seen in a moment, while a long wait asks the
// server no more often than once per longest pause.
//
// A budget is a sum of pauses of the host's sleep, never a measured time: the time the looks
// take is not part of it, and the host's sleep counts it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "host/YmSleep.h"

namespace k8s_wait {

constexpr uint32_t kFirstPauseMs = 250;

class Pacer {
public:
    // `budgetMs` of pauses, none longer than `longestMs`; the pauses name the waiting code's
    // `file` and `line` to the host.
    Pacer(uint64_t budgetMs, uint32_t longestMs, const char* file, int line)
        : m_left(budgetMs),
          m_longest(std::max<uint32_t>(longestMs, 1)),
          m_next(std::min(kFirstPauseMs, m_longest)),
          m_spent(0),
          m_file(file),
          m_line(line) {}

    // The budget is spent: the look after the last pause is the wait's last.
    bool Spent() const { return m_left == 0; }
    uint64_t SpentMs() const { return m_spent; }

    // Pauses before the next look; false, without a pause, once the budget is spent. The
    // last pause is cut to what is left, so a wait that runs out has spent its budget exactly.
    bool Pause() {
        if (m_left == 0) return false;
        const uint32_t pause = static_cast<uint32_t>(std::min<uint64_t>(m_next, m_left));
        YMSLEEP_InTeRnAl(pause, m_file, m_line);
        m_left -= pause;
        m_spent += pause;
        m_next = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(m_next) * 2, m_longest));
        return true;
    }

private:
    uint64_t m_left;
    uint32_t m_longest;
    uint32_t m_next;
    uint64_t m_spent;
    const char* m_file;
    int m_line;
};

// Looks until `look(last)` returns true (the wait is settled), pausing between the looks;
// `last` tells the look that the budget is spent and no pause follows it. False when the
// budget ran out without a look settling the wait.
template <typename Look>
bool LookUntilSettled(Pacer& pacer, Look&& look) {
    for (;;) {
        if (look(pacer.Spent())) return true;
        if (!pacer.Pause()) return false;
    }
}

// A step the server refused (one 503 of a busy API server, a connection cut) is tried again
// within the call for at most this much of the host's sleep, in pauses of up to the longest.
constexpr uint64_t kRetryBudgetMs = 10000;
constexpr uint32_t kRetryPauseMs = 4000;

// Runs `attempt` (returning an error value) until it succeeds or the retry budget is spent;
// the last failure when it never did. `file` and `line` name the caller's pauses to the host.
template <typename Attempt>
auto UntilDone(const char* file, int line, Attempt&& attempt) -> decltype(attempt()) {
    Pacer pacer(kRetryBudgetMs, kRetryPauseMs, file, line);
    decltype(attempt()) result = attempt();
    while (result.IsError() && pacer.Pause()) result = attempt();
    return result;
}

}  // namespace k8s_wait
