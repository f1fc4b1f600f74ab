// Base of every model: a typed view of one JSON document (see detail/Node.h).
//
// A model keeps the whole object it was read or filled with, every field, known to
// the model class or not; `toJson` gives it back, leaving out what was never set.
// Sub-model getters return views of the parent's document (empty exactly when the
// document has no such field) and sub-model setters store the caller's object
// itself, so that a later change through the caller's pointer shows in the parent.
// Container getters (lists and maps) return references to containers bound to the
// document: what is changed through them is what the document holds.
//
// `fromJson` converts values by the Kubernetes schema of the model's kind: a quoted
// integer or boolean becomes a number or boolean, an int-or-string field all of
// digits an integer. A value that cannot be converted throws std::invalid_argument.
// `fromYaml` does the same for the fields the schema types and leaves the others as YAML
// types them.
#pragma once

#include <cpprest/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// Text handed to a YAML reader that is not YAML.
class YamlSyntaxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

namespace detail {

class Node;
using NodePtr = std::shared_ptr<Node>;
NodePtr makeNullNode();

// A typed container standing for the content of an array or object node.
class Binding {
public:
    virtual ~Binding();
    virtual bool isMap() const { return false; }
    virtual std::size_t size() const = 0;
    // Lists: the node of one element. Maps: unused.
    virtual NodePtr elementAt(std::size_t index) const;
    // Maps: the members, as nodes. Lists: unused.
    virtual void forEachMember(const std::function<void(const std::string&, const NodePtr&)>& visit) const;
    virtual NodePtr findMember(std::string_view key) const;

    // A binding replaced by one of another type lives on here, for the references
    // handed out from it.
    std::unique_ptr<Binding> retired;
};

}  // namespace detail

class ModelBase {
public:
    ModelBase();
    virtual ~ModelBase();
    // Copies are deep: the copy is a document of its own.
    ModelBase(const ModelBase& other);
    ModelBase& operator=(const ModelBase& other);

    virtual web::json::value toJson() const;
    // Replaces the whole content with `json`, converted by the schema of the kind.
    // Throws std::invalid_argument when a value cannot be converted; the model is then
    // left as it was.
    virtual bool fromJson(const web::json::value& json);
    // Replaces the whole content with the first document of `yaml`, a mapping. Where the
    // schema of the kind types a field, its value is converted from the text as fromJson
    // converts it, and a string field keeps the text as written (unquoted or not); a field
    // the schema does not type keeps what YAML 1.2 makes of an unquoted scalar (integer,
    // floating point, boolean, null), and a quoted one stays a string, as kubectl reads
    // it. Throws YamlSyntaxError for text that is not YAML and std::invalid_argument for
    // a document that is no mapping or a value that cannot be converted; the model is
    // then left as it was.
    bool fromYaml(const std::string& yaml);

    // The name of the model's type in the schema table, null for free-form models.
    virtual const char* schemaType() const { return nullptr; }

    // Generic access to a top-level field, for fields without a typed accessor.
    bool hasField(const utility::string_t& name) const;
    web::json::value getField(const utility::string_t& name) const;  // null when absent
    // Stores `value` converted by the schema of the field.
    void setField(const utility::string_t& name, const web::json::value& value);
    void unsetField(const utility::string_t& name);

    // Compact JSON text of the document.
    utility::string_t serialize() const;

    // The document itself (for the request engine and the model views).
    const detail::NodePtr& documentNode() const { return m_node; }

protected:
    explicit ModelBase(detail::NodePtr node);

    bool docHas(std::string_view key) const;
    void docRemove(std::string_view key);

    utility::string_t docString(std::string_view key) const;
    void docSetString(std::string_view key, const utility::string_t& value);
    std::int64_t docInt(std::string_view key) const;
    void docSetInt(std::string_view key, std::int64_t value);
    bool docBool(std::string_view key) const;
    void docSetBool(std::string_view key, bool value);
    double docNumber(std::string_view key) const;
    void docSetNumber(std::string_view key, double value);
    web::json::value docJson(std::string_view key) const;
    void docSetJson(std::string_view key, const web::json::value& value);

    std::vector<utility::string_t>& docStringList(std::string_view key);
    void docSetStringList(std::string_view key, const std::vector<utility::string_t>& value);
    std::map<utility::string_t, utility::string_t>& docStringMap(std::string_view key);
    void docSetStringMap(std::string_view key, const std::map<utility::string_t, utility::string_t>& value);

    // The node of an object field: null when absent or null in the document.
    detail::NodePtr docChild(std::string_view key) const;
    // Stores `node` as the field (removes the field when `node` is null).
    void docSetChild(std::string_view key, detail::NodePtr node);
    // The binding of a list field of the given binding type, made by `make` from the
    // field's elements (an absent field becomes an implicit empty list).
    detail::Binding* docBindList(std::string_view key, const std::type_info& type,
                              std::unique_ptr<detail::Binding> (*make)(std::vector<detail::NodePtr>&&));
    void docMarkExplicit(std::string_view key);

    // The templates of object and list fields: declared here, defined in
    // detail/ModelFields.h and instantiated once per model there (NQK8S_MODEL_FIELDS, in
    // Models.cpp for the library's models), not in every unit that reads a model.
    template <class M>
    std::shared_ptr<M> docModel(std::string_view key) const;
    template <class M>
    void docSetModel(std::string_view key, const std::shared_ptr<M>& value) {
        docSetChild(key, value ? value->documentNode() : nullptr);
    }
    template <class M>
    class ModelListBinding;
    template <class M>
    std::vector<std::shared_ptr<M>>& docModelList(std::string_view key);
    template <class M>
    void docSetModelList(std::string_view key, const std::vector<std::shared_ptr<M>>& value);

private:
    detail::NodePtr m_node;
};

// Declares the constructors and schema name of a model class.
#define NQK8S_MODEL(Class, Schema)                                                          \
public:                                                                                     \
    Class() = default;                                                                      \
    explicit Class(::io::kubernetes::client::model::detail::NodePtr node)                  \
        : ::io::kubernetes::client::model::ModelBase(std::move(node)) {}                   \
    const char* schemaType() const override { return Schema; }

// Field accessors: get<Name>, set<Name>, <key>IsSet and unset<Name> of the JSON field <key>.
#define NQK8S_FIELD_PRESENCE(Name, key)                               \
    bool key##IsSet() const { return docHas(#key); }              \
    void unset##Name() { docRemove(#key); }

#define NQK8S_STRING(Name, key)                                                                   \
    utility::string_t get##Name() const { return docString(#key); }                            \
    void set##Name(const utility::string_t& value) { docSetString(#key, value); }              \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_INT(Name, key)                                                                      \
    std::int32_t get##Name() const { return static_cast<std::int32_t>(docInt(#key)); }         \
    void set##Name(std::int32_t value) { docSetInt(#key, value); }                             \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_INT64(Name, key)                                                                    \
    std::int64_t get##Name() const { return docInt(#key); }                                    \
    void set##Name(std::int64_t value) { docSetInt(#key, value); }                             \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_BOOL(Name, key)                                                                     \
    bool get##Name() const { return docBool(#key); }                                           \
    void set##Name(bool value) { docSetBool(#key, value); }                                    \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_NUMBER(Name, key)                                                                   \
    double get##Name() const { return docNumber(#key); }                                       \
    void set##Name(double value) { docSetNumber(#key, value); }                                \
    NQK8S_FIELD_PRESENCE(Name, key)

// A field of free form (int-or-string, raw JSON): read and written as JSON values.
#define NQK8S_JSON(Name, key)                                                                     \
    web::json::value get##Name() const { return docJson(#key); }                               \
    void set##Name(const web::json::value& value) { docSetJson(#key, value); }                 \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_OBJECT(Type, Name, key)                                                             \
    std::shared_ptr<Type> get##Name() const { return docModel<Type>(#key); }                   \
    void set##Name(const std::shared_ptr<Type>& value) { docSetModel(#key, value); }           \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_OBJECT_LIST(Type, Name, key)                                                        \
    std::vector<std::shared_ptr<Type>>& get##Name() { return docModelList<Type>(#key); }      \
    void set##Name(const std::vector<std::shared_ptr<Type>>& value) { docSetModelList<Type>(#key, value); } \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_STRING_LIST(Name, key)                                                              \
    std::vector<utility::string_t>& get##Name() { return docStringList(#key); }               \
    void set##Name(const std::vector<utility::string_t>& value) { docSetStringList(#key, value); } \
    NQK8S_FIELD_PRESENCE(Name, key)

#define NQK8S_STRING_MAP(Name, key)                                                               \
    std::map<utility::string_t, utility::string_t>& get##Name() { return docStringMap(#key); } \
    void set##Name(const std::map<utility::string_t, utility::string_t>& value) { docSetStringMap(#key, value); } \
    NQK8S_FIELD_PRESENCE(Name, key)

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
