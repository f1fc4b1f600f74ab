/*
 * YMSLEEP_InTeRnAl takes a copy of the hook under the lock. While any RecordSleeps is alive, it
 * also records the pause and takes the onPause action and the sleep choice under that lock. It
 * then calls the hook and action unlocked, and sleeps unless recording said not to. All recorders
 * share one count and one list. Each constructor clears the pauses and sets the sleep choice for
 * all of them, so the last one made wins. When the last recorder goes, real sleeping returns and
 * the action is dropped.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "host/YmSleep.h"
#include "host/standin/HostTestControl.h"

namespace {

struct SleepState {
    std::mutex lock;
    int recorders = 0;
    bool reallySleep = true;
    std::vector<hoststub::Pause> pauses;
    std::function<void()> onPause;
    std::function<void(uint32_t)> hook;
};

SleepState& State() {
    static SleepState state;
    return state;
}

}  // namespace

void YMSLEEP_InTeRnAl(uint32_t milliseconds, const char* file, int line) {
    SleepState& s = State();
    bool sleep = true;
    std::function<void()> action;
    std::function<void(uint32_t)> hook;
    {
        // Copies are taken so the callbacks run after the lock is released. A callback may then
        // call back into this module without blocking on the non-recursive mutex.
        std::lock_guard<std::mutex> guard(s.lock);
        hook = s.hook;
        if (s.recorders > 0) {
            s.pauses.push_back(hoststub::Pause{milliseconds, file ? file : "", line});
            sleep = s.reallySleep;
            action = s.onPause;
        }
    }
    if (hook) hook(milliseconds);
    if (action) action();
    // With no recorder alive, the sleep always happens.
    if (sleep) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace hoststub {

void SetSleepHook(std::function<void(uint32_t milliseconds)> hook) {
    SleepState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.hook = std::move(hook);
}

RecordSleeps::RecordSleeps(bool really_sleep) {
    SleepState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.recorders;
    // Overwrites the choice of any recorder already alive.
    s.reallySleep = really_sleep;
    s.pauses.clear();
}

RecordSleeps::~RecordSleeps() {
    SleepState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Recorded pauses are kept, and the hook set by SetSleepHook is left in place.
    if (--s.recorders == 0) {
        s.reallySleep = true;
        s.onPause = nullptr;
    }
}

std::vector<Pause> RecordSleeps::pauses() const {
    SleepState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.pauses;
}

uint64_t RecordSleeps::totalMilliseconds() const {
    uint64_t total = 0;
    // Summed in 64 bits, so many long pauses cannot overflow the 32-bit lengths.
    for (const auto& p : pauses()) total += p.milliseconds;
    return total;
}

void RecordSleeps::onPause(std::function<void()> action) {
    SleepState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.onPause = std::move(action);
}

void RecordSleeps::clear() {
    SleepState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.pauses.clear();
}

}  // namespace hoststub
