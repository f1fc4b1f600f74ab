// JSON string literals: unescaped as they are read from checked text, escaped as they
// are written.
#include "kubeclient/model/detail/NodeInternal.h"

#include <cstdint>
#include <cstdio>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

namespace {

// Encodes one code point as UTF-8 in one to four bytes, chosen by its range. For example, 0xE9 is
// below 0x800, so it becomes 0xC3 then 0xA9.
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

// Folds four hex digits, most significant first, into a value below 0x10000. Only 0-9 and a-f are
// tested, and any other character is taken as A-F, so the text must already be checked.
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

}  // namespace

// p points at the opening quote. The decoded text replaces out, and the return value points just
// past the closing quote.
const char* readString(const char* p, std::string& out) {
    ++p;
    const char* run = p;
    // Most strings have no escapes: copy them in one piece.
    while (*p != '"' && *p != '\\') ++p;
    out.assign(run, p);
    // Each pass handles one escape at p, then copies the plain run up to the next quote or
    // backslash.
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

void writeString(std::string& out, const std::string& s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up pass through, so UTF-8 is written unchanged. Only the quote, the
        // backslash and control bytes are escaped.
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

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
