// Serialising: to cpprest values, and to compact JSON text.
#include "kubeclient/model/detail/Node.h"

#include "kubeclient/model/detail/NodeInternal.h"

#include <charconv>
#include <cmath>
#include <mutex>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

// Scalars map one to one, and arrays and objects are built by recursing through at/size and
// forEachMember. Non-finite doubles become null, since JSON has no token for infinity or NaN.
web::json::value Node::toJson() const {
    switch (m_type) {
        case Type::Null: return web::json::value::null();
        case Type::Bool: return web::json::value::boolean(boolValue());
        case Type::Int: return web::json::value::number(intValue());
        case Type::Double: {
            double d = doubleValue();
            return std::isfinite(d) ? web::json::value::number(d) : web::json::value::null();
        }
        case Type::String: return web::json::value::string(stringValue());
        case Type::Array: {
            std::size_t n = size();
            std::vector<web::json::value> es;
            es.reserve(n);
            for (std::size_t i = 0; i < n; ++i) es.push_back(at(i)->toJson());
            return web::json::value::array(std::move(es));
        }
        case Type::Object: {
            std::vector<std::pair<utility::string_t, web::json::value>> fields;
            forEachMember([&](const std::string& key, const NodePtr& value) { fields.emplace_back(key, value->toJson()); });
            // Passing true keeps the members in the order forEachMember visits them instead of
            // sorting them.
            return web::json::value::object(std::move(fields), true);
        }
    }
    return web::json::value::null();
}

// Appends compact JSON, with no whitespace, to `out` without clearing it, so callers may build
// larger text around it.
void Node::write(std::string& out) const {
    // Untouched raw text is already compact enough to send as it came.
    if (m_state.load(std::memory_order_acquire) & kRaw) {
        // The flag was read before locking, and a concurrent split may have replaced the Raw
        // content meanwhile. get_if re-checks it under the stripe lock, and when the content is no
        // longer Raw, control falls through to the switch.
        std::lock_guard<std::mutex> lock(stripeFor(this));
        if (const Raw* raw = std::get_if<Raw>(&m_content)) {
            out.append(raw->text->data.get() + raw->begin, raw->end - raw->begin);
            return;
        }
    }
    switch (m_type) {
        case Type::Null: out += "null"; return;
        case Type::Bool: out += boolValue() ? "true" : "false"; return;
        case Type::Int: {
            // The longest int64 text, "-9223372036854775808", is 20 characters, so 24 bytes always
            // suffices.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, intValue());
            out.append(buf, r.ptr);
            return;
        }
        case Type::Double: {
            double d = doubleValue();
            if (!std::isfinite(d)) {
                out += "null";
                return;
            }
            // to_chars without a format writes the shortest text that reads back to the same
            // double, which fits well within 32 bytes.
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            out.append(buf, r.ptr);
            return;
        }
        case Type::String: writeString(out, stringValue()); return;
        case Type::Array: {
            out += '[';
            std::size_t n = size();
            for (std::size_t i = 0; i < n; ++i) {
                // A comma goes before every element except the first, so an empty array writes
                // "[]".
                if (i) out += ',';
                at(i)->write(out);
            }
            out += ']';
            return;
        }
        case Type::Object: {
            out += '{';
            bool first = true;
            forEachMember([&](const std::string& key, const NodePtr& value) {
                if (!first) out += ',';
                first = false;
                writeString(out, key);
                out += ':';
                value->write(out);
            });
            out += '}';
            return;
        }
    }
}

// Gives the same compact text as write, in a fresh string.
std::string Node::serialize() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
