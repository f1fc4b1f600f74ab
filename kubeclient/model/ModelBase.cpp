/*
 * Backs every model with one shared document node: each typed accessor reads or writes one member
 * of m_node, reading scalars leniently (numbers from digit strings, text from numbers). fromJson
 * and fromYaml parse into a fresh node, convert it by the kind's schema when the table has one,
 * and only then assign it into m_node, so a conversion that throws leaves the old content. String
 * lists and maps are handed out as references into a binding the field's node holds, built from
 * the node's elements by a factory. Absent container fields are created as implicit nodes on first
 * access, and setters mark them explicit.
 */
#include "kubeclient/model/ModelBase.h"

#include "kubeclient/model/detail/Node.h"
#include "kubeclient/model/detail/Schema.h"

#include <charconv>
#include <unordered_set>

namespace io {
namespace kubernetes {
namespace client {
namespace model {

using detail::Node;
using detail::NodePtr;

namespace {

// Text of a scalar read where a string is expected (a quoted restore of a kind the
// schema does not know leaves numbers as they came).
std::string scalarText(const Node& node) {
    // Int, Double and Bool give their serialized JSON text, so 8080 reads as "8080"; arrays,
    // objects and null give an empty string.
    switch (node.type()) {
        case Node::Type::String: return node.stringValue();
        case Node::Type::Int:
        case Node::Type::Double:
        case Node::Type::Bool: return node.serialize();
        default: return std::string();
    }
}

// elementAt makes a fresh string node from the current item, so the document sees whatever the
// vector holds now.
class StringListBinding : public detail::Binding {
public:
    std::size_t size() const override { return items.size(); }
    NodePtr elementAt(std::size_t index) const override { return Node::makeString(items[index]); }
    std::vector<utility::string_t> items;
};

class StringMapBinding : public detail::Binding {
public:
    bool isMap() const override { return true; }
    std::size_t size() const override { return items.size(); }
    // Members are visited in std::map key order, each value wrapped in a new string node.
    void forEachMember(const std::function<void(const std::string&, const NodePtr&)>& visit) const override {
        for (const auto& item : items) visit(item.first, Node::makeString(item.second));
    }
    NodePtr findMember(std::string_view key) const override {
        auto it = items.find(std::string(key));
        return it == items.end() ? nullptr : Node::makeString(it->second);
    }
    std::map<utility::string_t, utility::string_t> items;
};

// Returns null when the model is free-form (null type) or the table lacks the type or key; the
// caller then stores the value unconverted.
const detail::FieldType* fieldSchema(const char* type, std::string_view key) {
    if (!type) return nullptr;
    const detail::SchemaType* schema = detail::findSchemaType(type);
    return schema ? schema->field(key) : nullptr;
}

}  // namespace

ModelBase::ModelBase() : m_node(Node::makeObject()) {}

// A null node is replaced by an empty object, so m_node is never null; every other member
// dereferences it unchecked.
ModelBase::ModelBase(NodePtr node) : m_node(node ? std::move(node) : Node::makeObject()) {}

ModelBase::~ModelBase() = default;

// deepCopy gives the copy its own document, so changes through the copy never reach the original
// or views into it.
ModelBase::ModelBase(const ModelBase& other) : m_node(other.m_node->deepCopy()) {}

ModelBase& ModelBase::operator=(const ModelBase& other) {
    // Content is assigned into the existing node rather than the pointer being swapped, so any
    // parent that holds this node as a sub-model sees the new content. The check skips
    // self-assignment and two models already sharing one node.
    if (this != &other && m_node != other.m_node) m_node->assign(*other.m_node);
    return *this;
}

web::json::value ModelBase::toJson() const { return m_node->toJson(); }

bool ModelBase::fromJson(const web::json::value& json) {
    // Parsing and conversion work on a separate node; the assign after them runs only when they
    // did not throw.
    NodePtr node = Node::fromJson(json);
    if (const char* type = schemaType())
        if (const detail::SchemaType* schema = detail::findSchemaType(type)) detail::convertObject(*node, *schema);
    m_node->assign(std::move(*node));
    return true;
}

bool ModelBase::fromYaml(const std::string& yaml) {
    std::unordered_set<const Node*> plain;
    // parseYamlText fills plain for convertYamlObject, which types scalars with it and with the
    // schema; the schema is null when the kind has none.
    NodePtr node = Node::parseYamlText(yaml, plain);
    if (!node->isObject()) throw std::invalid_argument("the YAML document is not a mapping");
    const char* type = schemaType();
    detail::convertYamlObject(*node, type ? detail::findSchemaType(type) : nullptr, plain);
    m_node->assign(std::move(*node));
    return true;
}

bool ModelBase::hasField(const utility::string_t& name) const { return docHas(name); }

web::json::value ModelBase::getField(const utility::string_t& name) const { return docJson(name); }

void ModelBase::setField(const utility::string_t& name, const web::json::value& value) { docSetJson(name, value); }

void ModelBase::unsetField(const utility::string_t& name) { docRemove(name); }

utility::string_t ModelBase::serialize() const { return m_node->serialize(); }

// A present JSON null or an omitted node counts as unset, the same as a missing key.
bool ModelBase::docHas(std::string_view key) const {
    NodePtr node = m_node->find(key);
    return node && !node->isNull() && !node->omitted();
}

void ModelBase::docRemove(std::string_view key) { m_node->erase(key); }

utility::string_t ModelBase::docString(std::string_view key) const {
    NodePtr node = m_node->find(key);
    return node ? scalarText(*node) : utility::string_t();
}

void ModelBase::docSetString(std::string_view key, const utility::string_t& value) {
    m_node->set(key, Node::makeString(value));
}

// A string must parse whole as an int64: "42" gives 42, while "42x", "" or a value out of range
// gives 0.
std::int64_t ModelBase::docInt(std::string_view key) const {
    NodePtr node = m_node->find(key);
    if (!node) return 0;
    if (node->isString()) {
        const std::string& s = node->stringValue();
        std::int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
    }
    return node->intValue();
}

void ModelBase::docSetInt(std::string_view key, std::int64_t value) { m_node->set(key, Node::makeInt(value)); }

bool ModelBase::docBool(std::string_view key) const {
    NodePtr node = m_node->find(key);
    if (!node) return false;
    // Only the exact text "true" is true, so "True" or "1" reads false.
    if (node->isString()) return node->stringValue() == "true";
    return node->boolValue();
}

void ModelBase::docSetBool(std::string_view key, bool value) { m_node->set(key, Node::makeBool(value)); }

double ModelBase::docNumber(std::string_view key) const {
    NodePtr node = m_node->find(key);
    return node ? node->doubleValue() : 0.0;
}

void ModelBase::docSetNumber(std::string_view key, double value) { m_node->set(key, Node::makeDouble(value)); }

web::json::value ModelBase::docJson(std::string_view key) const {
    NodePtr node = m_node->find(key);
    return node && !node->omitted() ? node->toJson() : web::json::value::null();
}

// The value is converted by the field's schema entry, as fromJson converts it, before it replaces
// the member.
void ModelBase::docSetJson(std::string_view key, const web::json::value& value) {
    NodePtr node = Node::fromJson(value);
    if (const detail::FieldType* field = fieldSchema(schemaType(), key))
        detail::convertValue(*node, *field, std::string(key));
    m_node->set(key, std::move(node));
}

namespace {

// The node of a container field, made (implicit, so left out while empty) when the
// document has none.
NodePtr containerNode(const NodePtr& parent, std::string_view key, bool list) {
    NodePtr node = parent->find(key);
    if (!node || node->isNull()) {
        node = list ? Node::makeArray() : Node::makeObject();
        node->setImplicit(true);
        parent->set(key, node);
    }
    return node;
}

}  // namespace

std::vector<utility::string_t>& ModelBase::docStringList(std::string_view key) {
    NodePtr node = containerNode(m_node, key, true);
    // The factory turns each element into text with scalarText, so numeric elements appear in the
    // list as their JSON text.
    auto* binding = node->bind(typeid(StringListBinding), [](const Node& n) {
        auto made = std::make_unique<StringListBinding>();
        for (std::size_t i = 0; i < n.size(); ++i) made->items.push_back(scalarText(*n.at(i)));
        return std::unique_ptr<detail::Binding>(std::move(made));
    });
    return static_cast<StringListBinding*>(binding)->items;
}

void ModelBase::docSetStringList(std::string_view key, const std::vector<utility::string_t>& value) {
    auto& items = docStringList(key);
    // The address check skips copying when the caller passes back the reference the getter
    // returned. Marking the field explicit afterwards keeps it from being implicit even when the
    // list is empty.
    if (&items != &value) items = value;
    docMarkExplicit(key);
}

std::map<utility::string_t, utility::string_t>& ModelBase::docStringMap(std::string_view key) {
    NodePtr node = containerNode(m_node, key, false);
    auto* binding = node->bind(typeid(StringMapBinding), [](const Node& n) {
        auto made = std::make_unique<StringMapBinding>();
        n.forEachMember([&](const std::string& k, const NodePtr& v) { made->items[k] = scalarText(*v); });
        return std::unique_ptr<detail::Binding>(std::move(made));
    });
    return static_cast<StringMapBinding*>(binding)->items;
}

void ModelBase::docSetStringMap(std::string_view key, const std::map<utility::string_t, utility::string_t>& value) {
    auto& items = docStringMap(key);
    if (&items != &value) items = value;
    docMarkExplicit(key);
}

NodePtr ModelBase::docChild(std::string_view key) const {
    NodePtr node = m_node->find(key);
    if (!node || node->isNull() || node->omitted()) return nullptr;
    return node;
}

// The caller's node is shared, not copied, and its implicit flag is cleared on that shared node
// itself.
void ModelBase::docSetChild(std::string_view key, NodePtr node) {
    if (!node) {
        m_node->erase(key);
        return;
    }
    node->setImplicit(false);
    m_node->set(key, std::move(node));
}

detail::Binding* ModelBase::docBindList(std::string_view key, const std::type_info& type,
                                     std::unique_ptr<detail::Binding> (*make)(std::vector<NodePtr>&&)) {
    NodePtr node = containerNode(m_node, key, true);
    // The element pointers are shared with the array node, not copied, and handed to make to build
    // the typed list binding.
    return node->bind(type, [make](const Node& n) {
        std::vector<NodePtr> elements;
        std::size_t count = n.size();
        elements.reserve(count);
        for (std::size_t i = 0; i < count; ++i) elements.push_back(n.at(i));
        return make(std::move(elements));
    });
}

void ModelBase::docMarkExplicit(std::string_view key) {
    // Does nothing when the field is absent.
    if (NodePtr node = m_node->find(key)) node->setImplicit(false);
}

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
