// What the files making up Node share and nothing else needs: the text a parsed
// document keeps, the readers of text the parse has checked, and the locks guarding
// a node's first split or binding.
#pragma once

#include "kubeclient/model/detail/Node.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

// Where the large composites of a checked text end: (begin, end) offsets.
using CompositeEnds = std::vector<std::pair<std::size_t, std::size_t>>;

// Shared between files, yet no part of the library's interface: kept out of its
// exported symbols.
#pragma GCC visibility push(hidden)

// The lock guarding the first split, or a binding, of the node at this address.
std::mutex& stripeFor(const void* node);

// Readers of text the parse has checked: they trust it to be well formed and NUL-terminated.

inline const char* skipWs(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return p;
}

// One past the closing bracket of the composite value at p.
const char* skipComposite(const char* p);
// Reads the string literal at p into out, unescaped; answers one past its closing quote.
const char* readString(const char* p, std::string& out);
// Reads one scalar value at p (checked text), advancing p.
NodePtr readScalar(const char*& p);

// Appends s as a JSON string literal.
void writeString(std::string& out, const std::string& s);

#pragma GCC visibility pop

struct Node::Text {
    std::shared_ptr<const char> data;  // NUL-terminated, owned by the buffer it came in
    CompositeEnds ends;                // sorted by begin

    // Where the composite value at p ends (one past its closing bracket).
    const char* endOf(const char* p) const {
        std::size_t offset = static_cast<std::size_t>(p - data.get());
        auto it = std::lower_bound(ends.begin(), ends.end(), std::make_pair(offset, std::size_t(0)));
        if (it != ends.end() && it->first == offset) return data.get() + it->second;
        return skipComposite(p);
    }
};

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
