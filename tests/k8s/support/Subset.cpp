/*
 * Checks that a JSON value holds every field of an expected one, walking both recursively. It
 * stops at the first difference, whose dotted path and shortened values become the gtest failure
 * message.
 */
#include "tests/k8s/support/Subset.h"

#include <string>

namespace nqtest {

using web::json::value;

namespace {

std::string Show(const value& v) {
    std::string text = v.serialize();
    // Each shown value is capped at 300 characters plus "...", so a large object does not flood
    // the failure message.
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

bool Compare(const value& expected, const value& actual, const std::string& path, std::string& why) {
    if (expected.is_object()) {
        if (!actual.is_object()) {
            why = path + ": expected an object, got " + Show(actual);
            return false;
        }
        for (const auto& field : expected.as_object()) {
            // Paths start empty, so a top-level "spec" reads ".spec" and a nested field reads
            // ".spec.source.name".
            const std::string at = path + "." + field.first;
            if (!actual.has_field(field.first)) {
                if (field.second.is_null()) continue;  // the server leaves nulls out
                why = at + ": missing, expected " + Show(field.second);
                return false;
            }
            if (!Compare(field.second, actual.at(field.first), at, why)) return false;
        }
        return true;
    }
    if (expected.is_array()) {
        // Arrays must match in length and order; extra elements in actual fail, unlike extra
        // object fields.
        if (!actual.is_array() || actual.size() != expected.size()) {
            why = path + ": expected " + Show(expected) + ", got " + Show(actual);
            return false;
        }
        for (size_t i = 0; i < expected.size(); ++i)
            if (!Compare(expected.at(i), actual.at(i), path + "[" + std::to_string(i) + "]", why)) return false;
        return true;
    }
    // Numbers compare as doubles, so 1 and 1.0 match however each was parsed; everything else uses
    // JSON equality.
    const bool same = (expected.is_number() && actual.is_number())
                          ? expected.as_double() == actual.as_double()
                          : expected == actual;
    if (!same) why = path + ": expected " + Show(expected) + ", got " + Show(actual);
    return same;
}

}  // namespace

::testing::AssertionResult Subset(const value& expected, const value& actual) {
    std::string why;
    if (Compare(expected, actual, "", why)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

}  // namespace nqtest
