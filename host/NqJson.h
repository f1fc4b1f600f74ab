// The host's JSON helper, as the library compiles against it.
#pragma once

#include <string>

#include <cpprest/json.h>

class NqJson {
public:
    // Parses `text` into `value`; false when it is not JSON (then `value` is null).
    static bool Unserialize(const std::string& text, web::json::value& value);
    // The string member `key` of an object; false (and `out` empty) when absent or not a string.
    static bool GetStringValue(const web::json::value& object, const std::string& key, std::string& out);
};
