// Parsed documents stay text until read: a composite is split into its members or
// elements the first time it is asked for.
#include "kubeclient/model/detail/Node.h"

#include "kubeclient/model/detail/NodeInternal.h"

#include <mutex>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

NodePtr Node::makeRaw(Type type, const std::shared_ptr<const Text>& text, std::size_t begin, std::size_t end) {
    auto n = std::make_shared<Node>(Type::Null);
    n->m_type = type;
    n->m_content = Raw{text, begin, end};
    n->m_state.store(kRaw, std::memory_order_relaxed);
    return n;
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

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
