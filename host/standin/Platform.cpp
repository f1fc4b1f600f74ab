/*
 * Supplies the platform base, whose home directory is a mutex-guarded static string set by
 * SetHomeDirectory. Also supplies two JSON helpers over web::json. One parses text and leaves a
 * null value on failure. The other reads a string member.
 */
#include <mutex>
#include <string>

#include "host/NQPIPlatform.h"
#include "host/NqJson.h"
#include "host/standin/HostTestControl.h"

namespace {

std::mutex g_homeLock;
// Built on first use, so it exists for any caller during static initialization.
std::string& Home() {
    static std::string home;
    return home;
}

}  // namespace

NQPI_PlatformBase::NQPI_PlatformBase() = default;
NQPI_PlatformBase::~NQPI_PlatformBase() = default;

const char* NQPI_PlatformBase::getBaseHomeDirectory() {
    // The host's home is set once at start; the text stays valid for the process.
    std::lock_guard<std::mutex> guard(g_homeLock);
    return Home().c_str();
}

bool NqJson::Unserialize(const std::string& text, web::json::value& value) {
    std::error_code error;
    value = web::json::value::parse(text, error);
    if (error) {
        value = web::json::value::null();
        return false;
    }
    return true;
}

// out is cleared first, so every false return leaves it empty. It returns false for a non-object,
// a missing key, or a member that is not a string.
bool NqJson::GetStringValue(const web::json::value& object, const std::string& key, std::string& out) {
    out.clear();
    if (!object.is_object() || !object.has_field(key)) return false;
    const web::json::value& member = object.at(key);
    if (!member.is_string()) return false;
    out = member.as_string();
    return true;
}

namespace hoststub {

void SetHomeDirectory(const std::string& home) {
    std::lock_guard<std::mutex> guard(g_homeLock);
    Home() = home;
}

}  // namespace hoststub
