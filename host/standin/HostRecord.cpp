/*
 * Implements the recording snapshot record. Every operation first goes through enter. enter logs
 * the operation's name under the lock, looks up the Act that act() set for it, and then throws,
 * raises the caller's fail flag, or goes on. After that, the operation reads or writes its public
 * field under the same mutex. GetEngineDetails and GetVolumeName copy text into the caller's
 * buffer through CopyText. A test reads the order of calls back with calls, callsBesidesStatus and
 * clearCalls.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "host/standin/HostTestControl.h"

namespace hoststub {

namespace {

// Returns 1 without writing when buffer or length is null or the length is not positive. Given
// "abc" and a length of 3, it copies 3 bytes with no NUL and leaves the length at 3. Given a
// length of 10, it copies 4 bytes, NUL included, and sets the length to 3.
int CopyText(const std::string& text, char* buffer, int16_t* length) {
    if (!buffer || !length || *length <= 0) return 1;
    const size_t room = static_cast<size_t>(*length);
    const size_t n = std::min(text.size() + 1, room);  // the NUL only when it fits
    std::memcpy(buffer, text.c_str(), n);
    *length = static_cast<int16_t>(std::min(text.size(), room));
    return 0;
}

// Draws 32 random hex digits in 8-4-4-4-12 groups. Each thread seeds its own generator once.
// Taking a 64-bit draw modulo 16 favours no digit.
std::string RandomUuid(bool lower) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string id;
    for (int group : {8, 4, 4, 4, 12}) {
        if (!id.empty()) id += '-';
        for (int i = 0; i < group; ++i) id += digits[random() % 16];
    }
    return id;
}

}  // namespace

// The call is recorded and the lock released before any throw, so a throwing operation still shows
// in calls(). Fail takes effect only where the caller passes a flag, which is GetEngineDetails and
// GetVolumeName.
void HostRecord::enter(const std::string& operation, bool* fail) {
    Act what = Act::Normal;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(operation);
        auto found = m_acts.find(operation);
        if (found != m_acts.end()) what = found->second;
    }
    switch (what) {
        case Act::ThrowStd: throw std::runtime_error("host record failed in " + operation);
        case Act::ThrowInt: throw 7;
        case Act::Fail:
            if (fail) *fail = true;
            break;
        case Act::Normal: break;
    }
}

int HostRecord::GetEngineDetails(char* buffer, int16_t* length) {
    bool fail = false;
    enter("GetEngineDetails", &fail);
    return fail ? 1 : CopyText(engineDetails, buffer, length);
}

NQSO::SnapStatus HostRecord::GetStatus() {
    enter("GetStatus", nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    return status;
}

void HostRecord::SetStatus(NQSO::SnapStatus s) {
    enter("SetStatus", nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    status = s;
}

int HostRecord::GetVolumeName(char* buffer, int16_t* length) {
    bool fail = false;
    enter("GetVolumeName", &fail);
    return fail ? 1 : CopyText(volumeName, buffer, length);
}

// A null name is stored as an empty string.
void HostRecord::SetMappedName(const char* name) {
    enter("SetMappedName", nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    mappedName = name ? name : "";
}

void HostRecord::SetValue(int key, const char* value) {
    enter("SetValue", nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    values[key] = value ? value : "";
}

void HostRecord::GetRevertVolumeName(std::string& name) {
    enter("GetRevertVolumeName", nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    name = revertVolumeName;
}

// A key never set answers an empty string, not an error.
void HostRecord::GetValue(int key, std::string& value) {
    enter("GetValue", nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    auto found = values.find(key);
    value = found == values.end() ? std::string() : found->second;
}

void HostRecord::GenerateSnapUUID(const std::string& separator, const std::bitset<SNAPUUID_BITSET_SIZE>& flags,
                                  std::string& uuid) {
    enter("GenerateSnapUUID", nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    // The separator and flags are kept even when a fixed id is handed out.
    uuidSeparator = separator;
    uuidFlags = flags;
    if (fixedUuid) {
        uuid = nextUuid;
        return;
    }
    uuid = RandomUuid(flags.test(SNAPUUID_BITSET_FLAG_LOWER_CASE));
    // Each search resumes just past the inserted separator, so a separator that itself contains
    // '-' is not replaced again. With "--", the id comes out as 8 digits, "--", then 4 digits, and
    // so on.
    if (separator != "-")
        for (size_t at = uuid.find('-'); at != std::string::npos; at = uuid.find('-', at + separator.size()))
            uuid.replace(at, 1, separator);
}

std::vector<std::string> HostRecord::calls() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

// Filters a copy taken under the lock, so the filtering itself holds no lock.
std::vector<std::string> HostRecord::callsBesidesStatus() const {
    std::vector<std::string> others;
    for (const auto& c : calls())
        if (c != "GetStatus" && c != "SetStatus") others.push_back(c);
    return others;
}

void HostRecord::clearCalls() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
}

// The values are placed into the text verbatim, in this order, between fixed keys.
std::string EngineDetails(const std::string& url, const std::string& user, const std::string& password,
                          const std::string& engine) {
    return "{engineType:k8s,hostName:" + url + ",hostUserName:" + user + ",hostPassword:" + password +
           ",engineName:" + engine + "}";
}

}  // namespace hoststub
