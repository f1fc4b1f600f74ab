// The node itself: its values, edits, bindings and copies. Parsing, splitting and
// writing live in the Node*.cpp files beside this one.
#include "kubeclient/model/detail/Node.h"

#include "kubeclient/model/detail/NodeInternal.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

namespace {

// A static empty string gives stringValue a reference to return for nodes holding no string, one
// that stays valid for the whole program.
const std::string& emptyString() {
    static const std::string empty;
    return empty;
}

}  // namespace

// Splitting a node (or binding it) is rare and short: a small table of locks chosen
// by the node's address serves every document.
std::mutex& stripeFor(const void* node) {
    // Dropping the low four address bits before taking the remainder spreads nearby nodes over the
    // 64 locks: address 0x1230 gives 0x123 % 64 = 35. Two nodes may share a lock, which only makes
    // one wait for the other.
    static std::array<std::mutex, 64> stripes;
    auto bits = reinterpret_cast<std::uintptr_t>(node);
    return stripes[(bits >> 4) % stripes.size()];
}

// Lets a binding answer a null element without seeing Node's makers, as ModelListBinding does for
// an empty slot.
NodePtr makeNullNode() { return Node::makeNull(); }

Binding::~Binding() = default;
// Defaults for a binding that does not override them: element reads answer a null node, member
// walks visit nothing and member lookups answer null, as if the key were absent.
NodePtr Binding::elementAt(std::size_t) const { return makeNullNode(); }
void Binding::forEachMember(const std::function<void(const std::string&, const NodePtr&)>&) const {}
NodePtr Binding::findMember(std::string_view) const { return nullptr; }

// Containers start with an empty vector so that std::get in fromJson and deepCopy finds it;
// scalars keep std::monostate until their maker stores the value.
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

// Builds the whole tree at once, with no raw text. A number that fits in int64 becomes Int and any
// other becomes Double: 3 gives Int, 3.5 and 1e30 give Double. JSON null and any other kind fall
// to the default branch and give Null.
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

Binding* Node::binding() const {
    // The acquire pairs with the release stores in bind and unbind, so a reader that sees kBound
    // also sees the finished binding. After unbind the flag is clear and this answers null, though
    // m_binding still holds the retired binding.
    return (m_state.load(std::memory_order_acquire) & kBound) ? m_binding.get() : nullptr;
}

const Node::Members* Node::membersIfAny() const {
    if (m_type != Type::Object) return nullptr;
    // ensure runs before the variant is read, so a node still held as raw text is split into
    // members first.
    ensure();
    return std::get_if<Members>(&m_content);
}

const Node::Elements* Node::elementsIfAny() const {
    if (m_type != Type::Array) return nullptr;
    ensure();
    return std::get_if<Elements>(&m_content);
}

Node::Members& Node::members() {
    // Calling ensure and then unbind puts the node's content back into Members before it is
    // edited. A node of any other type loses its value and becomes an empty object.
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
    // A map binding is copied back pair by pair. Any other binding is treated as a list and copied
    // element by element.
    if (b->isMap()) {
        Members members;
        b->forEachMember([&](const std::string& key, const NodePtr& value) { members.emplace_back(key, value); });
        m_content = std::move(members);
    } else {
        Elements elements;
        for (std::size_t i = 0; i < b->size(); ++i) elements.push_back(b->elementAt(i));
        m_content = std::move(elements);
    }
    // Only the flag is cleared. m_binding still owns the binding, so references already handed out
    // from it stay valid, though edits made through them no longer reach the document.
    m_state.store(m_state.load(std::memory_order_relaxed) & ~kBound, std::memory_order_release);
}

Binding* Node::bind(const std::type_info& type, const std::function<std::unique_ptr<Binding>(const Node&)>& make) {
    ensure();
    // The fast path takes no lock when a binding of exactly this dynamic type already exists.
    if (Binding* b = binding(); b && typeid(*b) == type) return b;
    // make runs outside the lock, so two readers may both build a binding. The recheck under the
    // lock keeps the first one published and drops the other.
    std::unique_ptr<Binding> made = make(*this);
    std::lock_guard<std::mutex> lock(stripeFor(this));
    if (Binding* b = binding(); b && typeid(*b) == type) return b;  // another reader was first
    // Chaining the previous binding into the new one's retired field keeps every earlier binding
    // alive for as long as the node is.
    made->retired = std::move(m_binding);
    m_binding = std::move(made);
    // The content stays as it was: a reader that looked before the binding was
    // published may still be walking it.
    Type bound = m_binding->isMap() ? Type::Object : Type::Array;
    // Only a node of another type (null, a scalar or the other container kind) is reset to an
    // empty container of the binding's kind; an existing container keeps its content.
    if (m_type != bound) {
        m_type = bound;
        m_content = bound == Type::Object ? Content(Members{}) : Content(Elements{});
    }
    // The release store comes after m_binding is set, so a reader whose acquire load sees kBound
    // never gets a half-built binding.
    m_state.store(m_state.load(std::memory_order_relaxed) | kBound, std::memory_order_release);
    return m_binding.get();
}

bool Node::boolValue() const {
    const bool* v = std::get_if<bool>(&m_content);
    return v ? *v : false;
}

std::int64_t Node::intValue() const {
    if (const auto* v = std::get_if<std::int64_t>(&m_content)) return *v;
    // A double is truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (const auto* d = std::get_if<double>(&m_content)) return static_cast<std::int64_t>(*d);
    return 0;
}

double Node::doubleValue() const {
    if (const auto* d = std::get_if<double>(&m_content)) return *d;
    // An integer above 2^53 may round to the nearest double.
    if (const auto* v = std::get_if<std::int64_t>(&m_content)) return static_cast<double>(*v);
    return 0;
}

const std::string& Node::stringValue() const {
    const std::string* s = std::get_if<std::string>(&m_content);
    return s ? *s : emptyString();
}

NodePtr Node::find(std::string_view key) const {
    if (m_type != Type::Object) return nullptr;
    // A bound object answers from its binding. Unbound members are scanned in order and the first
    // match wins, even for an omitted member.
    if (Binding* b = binding()) return b->findMember(key);
    const Members* ms = membersIfAny();
    if (!ms) return nullptr;
    for (const auto& m : *ms)
        if (m.first == key) return m.second;
    return nullptr;
}

void Node::set(std::string_view key, NodePtr value) {
    // members() turns a non-object into an empty object. An existing key is replaced where it
    // stands, keeping member order; a new key is appended.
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
    // Unlike set, a non-object is left as it is. Only the first member with the key is removed.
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
    // The count of an object includes omitted members, which forEachMember skips.
    if (const Members* ms = membersIfAny()) return ms->size();
    return 0;
}

NodePtr Node::at(std::size_t index) const {
    if (Binding* b = binding()) return b->elementAt(index);
    const Elements* es = elementsIfAny();
    // An index past the end, or a node that is not an array, gives null when no binding answers.
    return es && index < es->size() ? (*es)[index] : nullptr;
}

// elements() turns a non-array into an empty array before the push.
void Node::push(NodePtr value) { elements().push_back(std::move(value)); }

void Node::assign(Node&& other) {
    // The other node is split and unbound first, so only plain Elements or Members move across.
    other.ensure();
    other.unbind();
    ensure();
    // This node's binding flag is cleared while m_binding is kept, so references handed out from
    // it stay alive.
    if (binding()) m_state.store(m_state.load(std::memory_order_relaxed) & ~kBound, std::memory_order_release);
    m_type = other.m_type;
    m_content = std::move(other.m_content);
    // The node now holds a value that was set on purpose, so it is no longer omitted even when
    // empty.
    m_implicit = false;
}

// Copying through deepCopy leaves the source untouched and shares none of its nodes with this one.
void Node::assign(const Node& other) { assign(std::move(*other.deepCopy())); }

NodePtr Node::deepCopy() const {
    // The flag is checked again under the lock through get_if: a concurrent split may already have
    // replaced the Raw content, and then the structural copy below runs.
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
            // Going through size and at means a bound array copies the binding's elements. The
            // implicit flag is kept so that an empty implicit container stays omitted in the copy.
            for (std::size_t i = 0; i < n; ++i) es.push_back(at(i)->deepCopy());
            copy->m_implicit = m_implicit;
            return copy;
        }
        case Type::Object: {
            auto copy = makeObject();
            auto& ms = std::get<Members>(copy->m_content);
            // forEachMember skips omitted members, so the copy has none of them.
            forEachMember([&](const std::string& key, const NodePtr& value) { ms.emplace_back(key, value->deepCopy()); });
            copy->m_implicit = m_implicit;
            return copy;
        }
    }
    // Reached only for a type value outside the enumerators.
    return makeNull();
}

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
