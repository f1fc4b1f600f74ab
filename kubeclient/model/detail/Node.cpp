#include "kubeclient/model/detail/Node.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

namespace {

// Splitting a node (or binding it) is rare and short: a small table of locks chosen
// by the node's address serves every document.
std::mutex& stripeFor(const void* node) {
    static std::array<std::mutex, 64> stripes;
    auto bits = reinterpret_cast<std::uintptr_t>(node);
    return stripes[(bits >> 4) % stripes.size()];
}

const std::string& emptyString() {
    static const std::string empty;
    return empty;
}

// ---- JSON text: a full check once, then fast skipping over checked text. ----

// Composites at least this long have their end recorded by the check, so that reading
// a document never scans them again to find where they end.
constexpr std::size_t kIndexedSize = 512;

class Checker {
public:
    using Ends = std::vector<std::pair<std::size_t, std::size_t>>;  // (begin, end) offsets

    Checker(const char* begin, const char* end, Ends* ends = nullptr)
        : m_begin(begin), m_p(begin), m_end(end), m_ends(ends) {}

    void document() {
        ws();
        value(0);
        ws();
        if (m_p != m_end) fail("unexpected text after the value");
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::invalid_argument(std::string("invalid JSON at offset ") + std::to_string(m_p - m_begin) + ": " +
                                    what);
    }
    void ws() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
    }
    void expect(char c, const char* what) {
        if (m_p == m_end || *m_p != c) fail(what);
        ++m_p;
    }
    void literal(const char* word) {
        std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0) fail("unknown literal");
        m_p += n;
    }
    void string() {
        ++m_p;  // opening quote
        for (;;) {
            // Most of a document is plain string bytes: pass them in a tight loop.
            while (m_p != m_end && static_cast<unsigned char>(*m_p) >= 0x20 && *m_p != '"' && *m_p != '\\') ++m_p;
            if (m_p == m_end) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                ++m_p;
                return;
            }
            if (c < 0x20) fail("control character in string");
            if (c == '\\') {
                ++m_p;
                if (m_p == m_end) fail("unterminated escape");
                char e = *m_p;
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        ++m_p;
                        if (m_p == m_end || !std::isxdigit(static_cast<unsigned char>(*m_p))) fail("bad \\u escape");
                    }
                } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
                    fail("bad escape");
                }
            }
            ++m_p;
        }
    }
    void digits() {
        if (m_p == m_end || !std::isdigit(static_cast<unsigned char>(*m_p))) fail("digit expected");
        while (m_p != m_end && std::isdigit(static_cast<unsigned char>(*m_p))) ++m_p;
    }
    void number() {
        if (*m_p == '-') ++m_p;
        if (m_p != m_end && *m_p == '0') {
            ++m_p;
        } else {
            digits();
        }
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            digits();
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            digits();
        }
    }
    void value(int depth) {
        if (depth > 512) fail("nested too deeply");
        if (m_p == m_end) fail("value expected");
        if (*m_p == '{' || *m_p == '[') {
            const char* start = m_p;
            composite(depth);
            if (m_ends && static_cast<std::size_t>(m_p - start) >= kIndexedSize)
                m_ends->emplace_back(static_cast<std::size_t>(start - m_begin), static_cast<std::size_t>(m_p - m_begin));
            return;
        }
        scalar();
    }

    void composite(int depth) {
        switch (*m_p) {
            case '{':
                ++m_p;
                ws();
                if (m_p != m_end && *m_p == '}') {
                    ++m_p;
                    return;
                }
                for (;;) {
                    if (m_p == m_end || *m_p != '"') fail("member name expected");
                    string();
                    ws();
                    expect(':', "':' expected");
                    ws();
                    value(depth + 1);
                    ws();
                    if (m_p != m_end && *m_p == ',') {
                        ++m_p;
                        ws();
                        continue;
                    }
                    expect('}', "',' or '}' expected");
                    return;
                }
            case '[':
                ++m_p;
                ws();
                if (m_p != m_end && *m_p == ']') {
                    ++m_p;
                    return;
                }
                for (;;) {
                    value(depth + 1);
                    ws();
                    if (m_p != m_end && *m_p == ',') {
                        ++m_p;
                        ws();
                        continue;
                    }
                    expect(']', "',' or ']' expected");
                    return;
                }
        }
    }

    void scalar() {
        switch (*m_p) {
            case '"':
                string();
                return;
            case 't':
                literal("true");
                return;
            case 'f':
                literal("false");
                return;
            case 'n':
                literal("null");
                return;
            default:
                if (*m_p == '-' || std::isdigit(static_cast<unsigned char>(*m_p))) {
                    number();
                    return;
                }
                fail("value expected");
        }
    }

    const char* m_begin;
    const char* m_p;
    const char* m_end;
    Ends* m_ends;
};

// The functions below read text the Checker has accepted.

inline const char* skipWs(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return p;
}

inline const char* skipString(const char* p) {
    ++p;
    for (;;) {
        char c = *p;
        if (c == '"') return p + 1;
        p += (c == '\\') ? 2 : 1;
    }
}

const char* skipComposite(const char* p) {
    int depth = 0;
    for (;;) {
        char c = *p;
        if (c == '"') {
            p = skipString(p);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return p + 1;
        }
        ++p;
    }
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::uint32_t hex4(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else v |= c - 'A' + 10;
    }
    return v;
}

const char* readString(const char* p, std::string& out) {
    ++p;
    const char* run = p;
    // Most strings have no escapes: copy them in one piece.
    while (*p != '"' && *p != '\\') ++p;
    out.assign(run, p);
    while (*p != '"') {
        // *p == '\\'
        char e = p[1];
        p += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4(p);
                p += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && p[0] == '\\' && p[1] == 'u') {
                    std::uint32_t low = hex4(p + 2);
                    if (low >= 0xDC00 && low < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        p += 6;
                    }
                }
                appendUtf8(out, cp);
                break;
            }
            default: out += e; break;
        }
        run = p;
        while (*p != '"' && *p != '\\') ++p;
        out.append(run, p);
    }
    return p + 1;
}

NodePtr numberNode(std::string_view text) {
    bool integral = text.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Node::makeInt(v);
    }
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return Node::makeDouble(d);
}

// Reads one scalar value at p (checked text), advancing p.
NodePtr readScalar(const char*& p) {
    switch (*p) {
        case '"': {
            std::string s;
            p = readString(p, s);
            return Node::makeString(std::move(s));
        }
        case 't': p += 4; return Node::makeBool(true);
        case 'f': p += 5; return Node::makeBool(false);
        case 'n': p += 4; return Node::makeNull();
        default: {
            const char* start = p;
            while (*p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9')) ++p;
            return numberNode(std::string_view(start, static_cast<std::size_t>(p - start)));
        }
    }
}

void writeString(std::string& out, const std::string& s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
        run = i + 1;
    }
    out.append(s, run, std::string::npos);
    out += '"';
}

// ---- YAML: the scalars a plain (unquoted) YAML 1.2 value resolves to. ----

NodePtr plainScalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node::makeNull();
    if (s == "true" || s == "True" || s == "TRUE") return Node::makeBool(true);
    if (s == "false" || s == "False" || s == "FALSE") return Node::makeBool(false);
    const char* b = s.data();
    const char* e = b + s.size();
    const char* d = (*b == '-' || *b == '+') ? b + 1 : b;
    if (d != e && std::all_of(d, e, [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t v = 0;
        auto r = std::from_chars(*b == '+' ? b + 1 : b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Node::makeInt(v);
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        std::int64_t v = 0;
        auto r = std::from_chars(b + 2, e, v, s[1] == 'x' ? 16 : 8);
        if (r.ec == std::errc() && r.ptr == e) return Node::makeInt(v);
    }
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
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return Node::makeDouble(HUGE_VAL);
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Node::makeDouble(-HUGE_VAL);
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Node::makeDouble(NAN);
    return Node::makeString(s);
}

NodePtr fromYamlNode(const YAML::Node& y) {
    switch (y.Type()) {
        case YAML::NodeType::Scalar:
            return y.Tag() == "?" ? plainScalar(y.Scalar()) : Node::makeString(y.Scalar());
        case YAML::NodeType::Sequence: {
            auto node = Node::makeArray();
            for (const auto& element : y) node->push(fromYamlNode(element));
            return node;
        }
        case YAML::NodeType::Map: {
            auto node = Node::makeObject();
            for (const auto& member : y) node->set(member.first.as<std::string>(), fromYamlNode(member.second));
            return node;
        }
        default:
            return Node::makeNull();
    }
}

}  // namespace

NodePtr makeNullNode() { return Node::makeNull(); }

struct Node::Text {
    std::shared_ptr<const char> data;  // NUL-terminated, owned by the buffer it came in
    Checker::Ends ends;                // sorted by begin

    // Where the composite value at p ends (one past its closing bracket).
    const char* endOf(const char* p) const {
        std::size_t offset = static_cast<std::size_t>(p - data.get());
        auto it = std::lower_bound(ends.begin(), ends.end(), std::make_pair(offset, std::size_t(0)));
        if (it != ends.end() && it->first == offset) return data.get() + it->second;
        return skipComposite(p);
    }
};

Binding::~Binding() = default;
NodePtr Binding::elementAt(std::size_t) const { return makeNullNode(); }
void Binding::forEachMember(const std::function<void(const std::string&, const NodePtr&)>&) const {}
NodePtr Binding::findMember(std::string_view) const { return nullptr; }

Node::Node(Type type) : m_type(type) {
    if (type == Type::Array) m_content = Elements{};
    else if (type == Type::Object) m_content = Members{};
}

Node::~Node() = default;

NodePtr Node::makeBool(bool value) {
    auto n = std::make_shared<Node>(Type::Bool);
    n->m_content = value;
    return n;
}
NodePtr Node::makeInt(std::int64_t value) {
    auto n = std::make_shared<Node>(Type::Int);
    n->m_content = value;
    return n;
}
NodePtr Node::makeDouble(double value) {
    auto n = std::make_shared<Node>(Type::Double);
    n->m_content = value;
    return n;
}
NodePtr Node::makeString(std::string value) {
    auto n = std::make_shared<Node>(Type::String);
    n->m_content = std::move(value);
    return n;
}

NodePtr Node::makeRaw(Type type, const std::shared_ptr<const Text>& text, std::size_t begin, std::size_t end) {
    auto n = std::make_shared<Node>(Type::Null);
    n->m_type = type;
    n->m_content = Raw{text, begin, end};
    n->m_state.store(kRaw, std::memory_order_relaxed);
    return n;
}

NodePtr Node::parse(std::string text) {
    auto owner = std::make_shared<std::string>(std::move(text));
    std::size_t size = owner->size();
    const char* data = owner->c_str();
    return parseText(std::shared_ptr<const char>(owner, data), size);
}

NodePtr Node::parse(std::vector<unsigned char> text) {
    std::size_t size = text.size();
    text.push_back(0);  // the readers below stop at a NUL as well as at the value's end
    auto owner = std::make_shared<std::vector<unsigned char>>(std::move(text));
    const char* data = reinterpret_cast<const char*>(owner->data());
    return parseText(std::shared_ptr<const char>(owner, data), size);
}

NodePtr Node::parseText(std::shared_ptr<const char> data, std::size_t size) {
    auto text = std::make_shared<Text>();
    const char* base = data.get();
    Checker(base, base + size, &text->ends).document();
    std::sort(text->ends.begin(), text->ends.end());
    text->data = std::move(data);
    const char* p = skipWs(base);
    if (*p == '{' || *p == '[') {
        const char* end = text->endOf(p);
        return makeRaw(*p == '{' ? Type::Object : Type::Array, text, static_cast<std::size_t>(p - base),
                       static_cast<std::size_t>(end - base));
    }
    return readScalar(p);
}

NodePtr Node::parseYaml(const std::string& text) {
    try {
        return fromYamlNode(YAML::Load(text));
    } catch (const YAML::Exception& e) {
        throw std::invalid_argument(std::string("invalid YAML: ") + e.what());
    }
}

NodePtr Node::fromJson(const web::json::value& value) {
    switch (value.type()) {
        case web::json::value::Boolean: return makeBool(value.as_bool());
        case web::json::value::Number: {
            const auto& number = value.as_number();
            if (number.is_int64()) return makeInt(number.to_int64());
            return makeDouble(number.to_double());
        }
        case web::json::value::String: return makeString(value.as_string());
        case web::json::value::Array: {
            auto node = makeArray();
            auto& elements = std::get<Elements>(node->m_content);
            elements.reserve(value.size());
            for (const auto& element : value.as_array()) elements.push_back(fromJson(element));
            return node;
        }
        case web::json::value::Object: {
            auto node = makeObject();
            auto& members = std::get<Members>(node->m_content);
            members.reserve(value.size());
            for (const auto& member : value.as_object()) members.emplace_back(member.first, fromJson(member.second));
            return node;
        }
        default: return makeNull();
    }
}

void Node::ensure() const {
    if (m_state.load(std::memory_order_acquire) & kRaw) {
        std::lock_guard<std::mutex> lock(stripeFor(this));
        if (m_state.load(std::memory_order_relaxed) & kRaw) const_cast<Node*>(this)->split();
    }
}

// Turns raw text into members or elements; composite children stay raw.
void Node::split() {
    Raw raw = std::get<Raw>(m_content);
    const char* base = raw.text->data.get();
    const char* p = skipWs(base + raw.begin + 1);
    auto child = [&](const char*& q) -> NodePtr {
        if (*q == '{' || *q == '[') {
            const char* end = raw.text->endOf(q);
            NodePtr n = makeRaw(*q == '{' ? Type::Object : Type::Array, raw.text, static_cast<std::size_t>(q - base),
                                static_cast<std::size_t>(end - base));
            q = end;
            return n;
        }
        return readScalar(q);
    };
    if (m_type == Type::Object) {
        Members members;
        while (*p != '}') {
            std::string key;
            p = skipWs(readString(p, key));
            p = skipWs(p + 1);  // ':'
            members.emplace_back(std::move(key), child(p));
            p = skipWs(p);
            if (*p == ',') p = skipWs(p + 1);
        }
        m_content = std::move(members);
    } else {
        Elements elements;
        while (*p != ']') {
            elements.push_back(child(p));
            p = skipWs(p);
            if (*p == ',') p = skipWs(p + 1);
        }
        m_content = std::move(elements);
    }
    m_state.store(m_state.load(std::memory_order_relaxed) & ~kRaw, std::memory_order_release);
}

Binding* Node::binding() const {
    return (m_state.load(std::memory_order_acquire) & kBound) ? m_binding.get() : nullptr;
}

const Node::Members* Node::membersIfAny() const {
    if (m_type != Type::Object) return nullptr;
    ensure();
    return std::get_if<Members>(&m_content);
}

const Node::Elements* Node::elementsIfAny() const {
    if (m_type != Type::Array) return nullptr;
    ensure();
    return std::get_if<Elements>(&m_content);
}

Node::Members& Node::members() {
    ensure();
    unbind();
    if (m_type != Type::Object) {
        m_type = Type::Object;
        m_content = Members{};
    }
    return std::get<Members>(m_content);
}

Node::Elements& Node::elements() {
    ensure();
    unbind();
    if (m_type != Type::Array) {
        m_type = Type::Array;
        m_content = Elements{};
    }
    return std::get<Elements>(m_content);
}

// A generic write to a bound node: the binding's content becomes the node's own
// again, and the binding is kept (retired) for the references handed out from it.
void Node::unbind() {
    Binding* b = binding();
    if (!b) return;
    if (b->isMap()) {
        Members members;
        b->forEachMember([&](const std::string& key, const NodePtr& value) { members.emplace_back(key, value); });
        m_content = std::move(members);
    } else {
        Elements elements;
        for (std::size_t i = 0; i < b->size(); ++i) elements.push_back(b->elementAt(i));
        m_content = std::move(elements);
    }
    m_state.store(m_state.load(std::memory_order_relaxed) & ~kBound, std::memory_order_release);
}

Binding* Node::bind(const std::type_info& type, const std::function<std::unique_ptr<Binding>(const Node&)>& make) {
    ensure();
    if (Binding* b = binding(); b && typeid(*b) == type) return b;
    std::unique_ptr<Binding> made = make(*this);
    std::lock_guard<std::mutex> lock(stripeFor(this));
    if (Binding* b = binding(); b && typeid(*b) == type) return b;  // another reader was first
    made->retired = std::move(m_binding);
    m_binding = std::move(made);
    // The content stays as it was: a reader that looked before the binding was
    // published may still be walking it.
    Type bound = m_binding->isMap() ? Type::Object : Type::Array;
    if (m_type != bound) {
        m_type = bound;
        m_content = bound == Type::Object ? Content(Members{}) : Content(Elements{});
    }
    m_state.store(m_state.load(std::memory_order_relaxed) | kBound, std::memory_order_release);
    return m_binding.get();
}

bool Node::boolValue() const {
    const bool* v = std::get_if<bool>(&m_content);
    return v ? *v : false;
}

std::int64_t Node::intValue() const {
    if (const auto* v = std::get_if<std::int64_t>(&m_content)) return *v;
    if (const auto* d = std::get_if<double>(&m_content)) return static_cast<std::int64_t>(*d);
    return 0;
}

double Node::doubleValue() const {
    if (const auto* d = std::get_if<double>(&m_content)) return *d;
    if (const auto* v = std::get_if<std::int64_t>(&m_content)) return static_cast<double>(*v);
    return 0;
}

const std::string& Node::stringValue() const {
    const std::string* s = std::get_if<std::string>(&m_content);
    return s ? *s : emptyString();
}

NodePtr Node::find(std::string_view key) const {
    if (m_type != Type::Object) return nullptr;
    if (Binding* b = binding()) return b->findMember(key);
    const Members* ms = membersIfAny();
    if (!ms) return nullptr;
    for (const auto& m : *ms)
        if (m.first == key) return m.second;
    return nullptr;
}

void Node::set(std::string_view key, NodePtr value) {
    Members& ms = members();
    for (auto& m : ms) {
        if (m.first == key) {
            m.second = std::move(value);
            return;
        }
    }
    ms.emplace_back(std::string(key), std::move(value));
}

bool Node::erase(std::string_view key) {
    if (m_type != Type::Object) return false;
    Members& ms = members();
    for (auto it = ms.begin(); it != ms.end(); ++it) {
        if (it->first == key) {
            ms.erase(it);
            return true;
        }
    }
    return false;
}

void Node::forEachMember(const std::function<void(const std::string&, const NodePtr&)>& visit) const {
    if (m_type != Type::Object) return;
    if (Binding* b = binding()) {
        b->forEachMember(visit);
        return;
    }
    if (const Members* ms = membersIfAny())
        for (const auto& m : *ms)
            if (!m.second->omitted()) visit(m.first, m.second);
}

std::size_t Node::size() const {
    if (Binding* b = binding()) return b->size();
    if (const Elements* es = elementsIfAny()) return es->size();
    if (const Members* ms = membersIfAny()) return ms->size();
    return 0;
}

NodePtr Node::at(std::size_t index) const {
    if (Binding* b = binding()) return b->elementAt(index);
    const Elements* es = elementsIfAny();
    return es && index < es->size() ? (*es)[index] : nullptr;
}

void Node::push(NodePtr value) { elements().push_back(std::move(value)); }

void Node::assign(Node&& other) {
    other.ensure();
    other.unbind();
    ensure();
    if (binding()) m_state.store(m_state.load(std::memory_order_relaxed) & ~kBound, std::memory_order_release);
    m_type = other.m_type;
    m_content = std::move(other.m_content);
    m_implicit = false;
}

void Node::assign(const Node& other) { assign(std::move(*other.deepCopy())); }

NodePtr Node::deepCopy() const {
    if (m_state.load(std::memory_order_acquire) & kRaw) {
        // Raw text is never changed: the copy can share it.
        std::lock_guard<std::mutex> lock(stripeFor(this));
        if (const Raw* raw = std::get_if<Raw>(&m_content)) return makeRaw(m_type, raw->text, raw->begin, raw->end);
    }
    switch (m_type) {
        case Type::Null: return makeNull();
        case Type::Bool: return makeBool(boolValue());
        case Type::Int: return makeInt(intValue());
        case Type::Double: return makeDouble(doubleValue());
        case Type::String: return makeString(stringValue());
        case Type::Array: {
            auto copy = makeArray();
            auto& es = std::get<Elements>(copy->m_content);
            std::size_t n = size();
            es.reserve(n);
            for (std::size_t i = 0; i < n; ++i) es.push_back(at(i)->deepCopy());
            copy->m_implicit = m_implicit;
            return copy;
        }
        case Type::Object: {
            auto copy = makeObject();
            auto& ms = std::get<Members>(copy->m_content);
            forEachMember([&](const std::string& key, const NodePtr& value) { ms.emplace_back(key, value->deepCopy()); });
            copy->m_implicit = m_implicit;
            return copy;
        }
    }
    return makeNull();
}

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
            return web::json::value::object(std::move(fields), true);
        }
    }
    return web::json::value::null();
}

void Node::write(std::string& out) const {
    // Untouched raw text is already compact enough to send as it came.
    if (m_state.load(std::memory_order_acquire) & kRaw) {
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
