// JSON text: a full check once, then fast skipping over checked text.
#include "kubeclient/model/detail/Node.h"

#include "kubeclient/model/detail/NodeInternal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

namespace {

// Composites at least this long have their end recorded by the check, so that reading
// a document never scans them again to find where they end.
constexpr std::size_t kIndexedSize = 512;

// Recursive-descent check of the JSON text in [begin, end). It builds nothing and throws
// std::invalid_argument at the first error. When given a list, it records the offsets of every
// composite at least kIndexedSize bytes long.
class Checker {
public:
    using Ends = CompositeEnds;

    Checker(const char* begin, const char* end, Ends* ends = nullptr)
        : m_begin(begin), m_p(begin), m_end(end), m_ends(ends) {}

    // Exactly one value, with optional whitespace around it, is accepted. For "1 2" the check
    // stops at offset 2 with "unexpected text after the value".
    void document() {
        ws();
        value(0);
        ws();
        if (m_p != m_end) fail("unexpected text after the value");
    }

private:
    [[noreturn]] void fail(const char* what) const {
        // The offset counts from the start of the text, giving messages such as "invalid JSON at
        // offset 5: ':' expected".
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
        // The length check comes before memcmp, so "tru" at the end of the text fails rather than
        // reading past it.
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
            // Raw bytes below 0x20 must be escaped in JSON, so the check rejects them here.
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
            // Steps past the closing character of an escape, or past the character of any other
            // kind the fast loop stopped at.
            ++m_p;
        }
    }
    void digits() {
        if (m_p == m_end || !std::isdigit(static_cast<unsigned char>(*m_p))) fail("digit expected");
        while (m_p != m_end && std::isdigit(static_cast<unsigned char>(*m_p))) ++m_p;
    }
    void number() {
        // scalar only sends '-' or a digit here, so a leading '+' never reaches this. A lone 0
        // ends the integer part, so "01" fails later as unexpected text. "-", "1." and "1e" fail
        // in digits().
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
        // Capping nesting at 512 levels bounds the recursion on hostile text.
        if (depth > 512) fail("nested too deeply");
        if (m_p == m_end) fail("value expected");
        if (*m_p == '{' || *m_p == '[') {
            const char* start = m_p;
            composite(depth);
            // A composite is recorded after its children, so inner ones come first: an array from
            // offset 100 to 700 (600 bytes) adds (100, 700) after its own large members. This is
            // why parseText sorts the list.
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
                // Empty {} and [] return at once. After a comma a value is required, so "[1,]"
                // fails with "value expected".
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
        // The first character picks the kind of scalar; anything else fails with "value expected".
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

inline const char* skipString(const char* p) {
    // Checked text is trusted: a backslash skips two characters, so an escaped quote never ends
    // the string.
    ++p;
    for (;;) {
        char c = *p;
        if (c == '"') return p + 1;
        p += (c == '\\') ? 2 : 1;
    }
}

NodePtr numberNode(std::string_view text) {
    // Text with no '.', 'e' or 'E' is tried as int64 first. 9223372036854775808 overflows, so
    // from_chars fails and the text is read as a double instead.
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

}  // namespace

const char* skipComposite(const char* p) {
    // Depth starts at 0 and the opening bracket raises it to 1. Strings are skipped whole, so
    // brackets inside them are not counted. The scan returns one past the bracket that brings the
    // depth back to 0.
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

NodePtr readScalar(const char*& p) {
    switch (*p) {
        case '"': {
            std::string s;
            p = readString(p, s);
            return Node::makeString(std::move(s));
        }
        // Checked text lets the literals be skipped by length: 4 for true and null, 5 for false.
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

NodePtr Node::parse(std::string text) {
    // The aliasing shared_ptr owns the string but points at c_str(), whose terminating NUL the
    // readers of checked text rely on.
    auto owner = std::make_shared<std::string>(std::move(text));
    std::size_t size = owner->size();
    const char* data = owner->c_str();
    return parseText(std::shared_ptr<const char>(owner, data), size);
}

NodePtr Node::parse(std::vector<unsigned char> text) {
    std::size_t size = text.size();
    // The readers of checked text stop at a NUL as well as at the value's end. A body
    // read with a byte to spare (the API client's) takes it in place; a full vector
    // would move whole to a larger block, briefly holding the text twice.
    text.push_back(0);
    // The vector, now ending in a NUL, moves into shared ownership; size still excludes that byte,
    // so the checker never sees it.
    auto owner = std::make_shared<std::vector<unsigned char>>(std::move(text));
    const char* data = reinterpret_cast<const char*>(owner->data());
    return parseText(std::shared_ptr<const char>(owner, data), size);
}

NodePtr Node::parseText(std::shared_ptr<const char> data, std::size_t size) {
    auto text = std::make_shared<Text>();
    const char* base = data.get();
    // A malformed text throws here, before any node exists.
    Checker(base, base + size, &text->ends).document();
    // endOf looks offsets up with lower_bound, so the list must be sorted by begin.
    std::sort(text->ends.begin(), text->ends.end());
    text->data = std::move(data);
    const char* p = skipWs(base);
    if (*p == '{' || *p == '[') {
        // A top-level composite becomes one raw node. Its end comes from the index when it is at
        // least 512 bytes long, otherwise from a scan, and trailing whitespace is left out.
        const char* end = text->endOf(p);
        return makeRaw(*p == '{' ? Type::Object : Type::Array, text, static_cast<std::size_t>(p - base),
                       static_cast<std::size_t>(end - base));
    }
    // A top-level scalar is read at once, since it has no members to leave as text.
    return readScalar(p);
}

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
