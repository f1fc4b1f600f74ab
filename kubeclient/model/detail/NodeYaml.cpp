// YAML: the scalars a plain (unquoted) YAML 1.2 value resolves to.
#include "kubeclient/model/detail/Node.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

// Resolution order matters: null spellings, booleans, decimal integers, 0x/0o integers, floats,
// infinities and NaN, then string. For example, "+42" becomes Int 42, "0x1F" becomes Int 31, "1e3"
// becomes Double 1000, and "yes" stays a string. A decimal too large for int64 fails from_chars,
// drops to the float test, and becomes a Double.
NodePtr Node::plainScalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node::makeNull();
    if (s == "true" || s == "True" || s == "TRUE") return Node::makeBool(true);
    if (s == "false" || s == "False" || s == "FALSE") return Node::makeBool(false);
    const char* b = s.data();
    const char* e = b + s.size();
    // `d` points past one sign, so "-7" passes the digit test, while a lone "-" leaves d == e and
    // is not an integer.
    const char* d = (*b == '-' || *b == '+') ? b + 1 : b;
    if (d != e && std::all_of(d, e, [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t v = 0;
        // from_chars rejects a leading '+', so it is skipped; '-' is left in place for from_chars
        // to read.
        auto r = std::from_chars(*b == '+' ? b + 1 : b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Node::makeInt(v);
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        std::int64_t v = 0;
        auto r = std::from_chars(b + 2, e, v, s[1] == 'x' ? 16 : 8);
        if (r.ec == std::errc() && r.ptr == e) return Node::makeInt(v);
    }
    // A loose pre-check allowing at least one digit and only ".eE+-" besides. from_chars then
    // decides, so "1.2.3" fails and stays a string.
    bool digit = false, other = false;
    for (const char* p = d; p != e; ++p) {
        if (*p >= '0' && *p <= '9') digit = true;
        else if (*p != '.' && *p != 'e' && *p != 'E' && *p != '-' && *p != '+') other = true;
    }
    if (digit && !other) {
        double v = 0;
        auto r = std::from_chars(*b == '+' ? b + 1 : b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Node::makeDouble(v);
    }
    // These forms contain no digit, so the float test above never takes them.
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return Node::makeDouble(HUGE_VAL);
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Node::makeDouble(-HUGE_VAL);
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Node::makeDouble(NAN);
    return Node::makeString(s);
}

namespace {

// `plain` null: plain scalars typed at once; else kept as text and listed there.
NodePtr fromYamlNode(const YAML::Node& y, std::unordered_set<const Node*>* plain) {
    switch (y.Type()) {
        case YAML::NodeType::Scalar: {
            if (y.Tag() != "?") return Node::makeString(y.Scalar());
            if (!plain) return Node::plainScalar(y.Scalar());
            NodePtr node = Node::makeString(y.Scalar());
            plain->insert(node.get());
            return node;
        }
        case YAML::NodeType::Sequence: {
            auto node = Node::makeArray();
            for (const auto& element : y) node->push(fromYamlNode(element, plain));
            return node;
        }
        case YAML::NodeType::Map: {
            auto node = Node::makeObject();
            for (const auto& member : y)
                node->set(member.first.as<std::string>(), fromYamlNode(member.second, plain));
            return node;
        }
        // Null and undefined YAML nodes, such as an empty document, become Null.
        default:
            return Node::makeNull();
    }
}

NodePtr load(const std::string& text, std::unordered_set<const Node*>* plain) {
    try {
        return fromYamlNode(YAML::Load(text), plain);
    } catch (const YAML::Exception& e) {
        // yaml-cpp errors are rethrown as YamlSyntaxError, with yaml-cpp's message after the
        // prefix.
        throw YamlSyntaxError(std::string("invalid YAML: ") + e.what());
    }
}

}  // namespace

// Every plain scalar is typed at once by plainScalar.
NodePtr Node::parseYaml(const std::string& text) { return load(text, nullptr); }

// Plain scalars stay strings and are recorded in `plain`, so convertYamlObject can decide their
// types by the schema.
NodePtr Node::parseYamlText(const std::string& text, std::unordered_set<const Node*>& plain) {
    return load(text, &plain);
}

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
