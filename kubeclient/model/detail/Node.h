// The JSON document a model is a view of.
//
// A node is one JSON value. Object and array nodes hold their children as shared
// nodes, so a sub-model handed out by a getter, or stored by a setter, is the very
// node its parent holds: a change through either shows in the other.
//
// Documents parsed from a server answer stay text below the levels that have been
// read: an object or array is split into members only when first asked for, and its
// composite members stay text in turn. A list of ten thousand pods of which only the
// metadata is read never builds the specs. Splitting is done under a lock, so
// concurrent readers of one document are safe; writers are not (as with any object).
//
// A container node can be bound to a typed container (a std::vector of models, a
// std::map of strings...) that a getter handed out by reference; the binding is then
// the node's content, so changes made through that reference show in the document.
#pragma once

#include "kubeclient/model/ModelBase.h"

#include <cpprest/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

class Node {
public:
    enum class Type : std::uint8_t { Null, Bool, Int, Double, String, Array, Object };
    using Members = std::vector<std::pair<std::string, NodePtr>>;
    using Elements = std::vector<NodePtr>;

    explicit Node(Type type = Type::Null);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static NodePtr makeNull() { return std::make_shared<Node>(Type::Null); }
    static NodePtr makeBool(bool value);
    static NodePtr makeInt(std::int64_t value);
    static NodePtr makeDouble(double value);
    static NodePtr makeString(std::string value);
    static NodePtr makeArray() { return std::make_shared<Node>(Type::Array); }
    static NodePtr makeObject() { return std::make_shared<Node>(Type::Object); }

    // Parses JSON text; the whole text is checked here, so reading the document later
    // cannot fail. Throws std::invalid_argument on malformed text.
    static NodePtr parse(std::string text);
    static NodePtr parse(std::vector<unsigned char> text);
    // Builds a document from YAML text (the first document). Plain scalars are typed
    // as YAML 1.2 reads them; quoted ones stay strings. Throws YamlSyntaxError on text
    // that is not YAML.
    static NodePtr parseYaml(const std::string& text);
    // The same with every scalar kept as its text; `plain` receives the plain ones, which
    // a schema may type (see convertYamlObject) or plainScalar then does.
    static NodePtr parseYamlText(const std::string& text, std::unordered_set<const Node*>& plain);
    // The value YAML 1.2 gives a plain scalar of this text: null, boolean, integer
    // (decimal, 0x, 0o), floating point (.inf, .nan too) or else the string.
    static NodePtr plainScalar(const std::string& text);
    static NodePtr fromJson(const web::json::value& value);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Type::Null; }
    bool isObject() const { return m_type == Type::Object; }
    bool isArray() const { return m_type == Type::Array; }
    bool isString() const { return m_type == Type::String; }

    // Scalar content; a node of another type answers false, 0 or "".
    bool boolValue() const;
    std::int64_t intValue() const;
    double doubleValue() const;
    const std::string& stringValue() const;

    // Object members. `find` answers null when the key is absent or the node is no
    // object. `set` turns a node of another type into an empty object first.
    NodePtr find(std::string_view key) const;
    void set(std::string_view key, NodePtr value);
    bool erase(std::string_view key);
    // Visits the members that are part of the document (see `omitted`), in order.
    void forEachMember(const std::function<void(const std::string&, const NodePtr&)>& visit) const;

    // Array elements (and the members' count of an object).
    std::size_t size() const;
    NodePtr at(std::size_t index) const;
    void push(NodePtr value);

    // Replaces this node's whole value with another's content, keeping its identity so
    // that parents and views holding it see the new value.
    void assign(Node&& other);
    void assign(const Node& other);
    NodePtr deepCopy() const;

    // A container a getter created for an absent field, so that it could hand out a
    // reference: it is no part of the document while it stays empty.
    bool implicit() const { return m_implicit; }
    void setImplicit(bool value) { m_implicit = value; }
    bool omitted() const { return m_implicit && size() == 0; }

    // The binding of this container of the given type, made by `make` from the
    // current content when there is none (an earlier binding of another type is
    // retired, and stays alive for the references handed out from it).
    Binding* bind(const std::type_info& type, const std::function<std::unique_ptr<Binding>(const Node&)>& make);
    Binding* binding() const;

    web::json::value toJson() const;
    void write(std::string& out) const;
    std::string serialize() const;

private:
    struct Text;  // a checked text and where its large composites end
    // The bounds of this node's value in a checked text.
    struct Raw {
        std::shared_ptr<const Text> text;
        std::size_t begin;
        std::size_t end;
    };
    using Content = std::variant<std::monostate, bool, std::int64_t, double, std::string, Elements, Members, Raw>;

    static NodePtr makeRaw(Type type, const std::shared_ptr<const Text>& text, std::size_t begin, std::size_t end);
    static NodePtr parseText(std::shared_ptr<const char> data, std::size_t size);
    void ensure() const;
    void split();
    void unbind();
    Members& members();
    Elements& elements();
    const Members* membersIfAny() const;
    const Elements* elementsIfAny() const;

    static constexpr std::uint8_t kRaw = 1;
    static constexpr std::uint8_t kBound = 2;

    mutable std::atomic<std::uint8_t> m_state{0};
    Type m_type;
    bool m_implicit = false;
    Content m_content;
    std::unique_ptr<Binding> m_binding;
};

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
