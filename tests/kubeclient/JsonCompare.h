// JSON helpers of the client tests: order-free comparison with the path of the first
// difference, and the quoting of every scalar that a restore's YAML conversion does.
#pragma once

#include <cpprest/json.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nqtest {

// A text of the value with sorted keys and numbers written one way (3.0 as 3).
inline std::string canonical(const web::json::value& v) {
    switch (v.type()) {
        case web::json::value::Object: {
            std::vector<std::string> keys;
            for (const auto& f : v.as_object()) keys.push_back(f.first);
            std::sort(keys.begin(), keys.end());
            std::string out = "{";
            for (const auto& k : keys) {
                if (out.size() > 1) out += ",";
                out += web::json::value::string(k).serialize() + ":" + canonical(v.at(k));
            }
            return out + "}";
        }
        case web::json::value::Array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + canonical(v.at(i));
            return out + "]";
        }
        case web::json::value::Number: {
            double d = v.as_double();
            if (v.is_integer()) return std::to_string(v.as_number().to_int64());
            if (std::trunc(d) == d && std::fabs(d) < 9e15) return std::to_string(static_cast<long long>(d));
            return v.serialize();
        }
        default: return v.serialize();
    }
}

// "" when equal; else where and how the two differ.
inline std::string difference(const web::json::value& want, const web::json::value& got, const std::string& path = "$") {
    if (want.type() != got.type() && !(want.is_number() && got.is_number()))
        return path + ": expected " + want.serialize() + ", got " + got.serialize();
    if (want.is_object()) {
        for (const auto& f : want.as_object()) {
            if (!got.has_field(f.first)) return path + "." + f.first + ": missing";
            std::string d = difference(f.second, got.at(f.first), path + "." + f.first);
            if (!d.empty()) return d;
        }
        for (const auto& f : got.as_object())
            if (!want.has_field(f.first)) return path + "." + f.first + ": unexpected " + f.second.serialize();
        return "";
    }
    if (want.is_array()) {
        if (want.size() != got.size())
            return path + ": " + std::to_string(want.size()) + " elements expected, got " + std::to_string(got.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            std::string d = difference(want.at(i), got.at(i), path + "[" + std::to_string(i) + "]");
            if (!d.empty()) return d;
        }
        return "";
    }
    return canonical(want) == canonical(got) ? "" : path + ": expected " + want.serialize() + ", got " + got.serialize();
}

// Every number and boolean as a string, as the restore hands manifests to fromJson.
inline web::json::value quoteScalars(const web::json::value& v) {
    switch (v.type()) {
        case web::json::value::Object: {
            web::json::value out = web::json::value::object();
            for (const auto& f : v.as_object()) out[f.first] = quoteScalars(f.second);
            return out;
        }
        case web::json::value::Array: {
            web::json::value out = web::json::value::array(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) out[i] = quoteScalars(v.at(i));
            return out;
        }
        case web::json::value::Number:
        case web::json::value::Boolean: return web::json::value::string(v.serialize());
        default: return v;
    }
}

}  // namespace nqtest
