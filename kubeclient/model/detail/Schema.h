// Field types of the Kubernetes kinds, from the table kubeclient/tools/gen_schema.py
// writes (and the hand-written additions), used to convert JSON values whose
// scalars arrive quoted into the types an API server accepts.
#pragma once

#include "kubeclient/model/detail/Node.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

struct SchemaType;

struct FieldType {
    // 'i' integer, 'b' boolean, 'f' floating point, 'x' int-or-string, 's' string,
    // 'o' object of `object`, '[' list of `element`, '{' map of `element`.
    char code = 'o';
    const SchemaType* object = nullptr;  // null: a type the table does not know
    std::unique_ptr<FieldType> element;
};

struct SchemaType {
    std::string name;
    std::vector<std::pair<std::string, FieldType>> fields;
    const FieldType* field(std::string_view json) const;
};

// Null when the table has no such type.
const SchemaType* findSchemaType(std::string_view name);

// Converts the value of an object of `type` in place, recursively. Throws
// std::invalid_argument naming the field when a value cannot be converted.
void convertObject(Node& node, const SchemaType& type);
// Converts one field's value in place.
void convertValue(Node& node, const FieldType& field, const std::string& path);
// Converts a document read by Node::parseYamlText, of `type` (null: a type the table does
// not know): a value of a field the schema types is converted from its text as
// convertObject converts it, a string field keeping the text as written; elsewhere a plain
// scalar takes the type YAML gives it and a quoted one stays a string, as kubectl reads it.
void convertYamlObject(Node& node, const SchemaType* type, const std::unordered_set<const Node*>& plain);

// Every type name the table mentions but does not define (for the table's own check).
std::vector<std::string> unresolvedSchemaTypes();

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
