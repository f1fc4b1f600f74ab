// Field types of the Kubernetes kinds, from the table kubeclient/tools/gen_schema.py
// writes (and the hand-written additions), used to convert JSON values whose
// scalars arrive quoted into the types an API server accepts.
#pragma once

#include "kubeclient/model/detail/Node.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

struct SchemaType;

struct FieldType {
    // 'i' integer, 'b' boolean, 'f' floating point, 'x' int-or-string,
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

// Every type name the table mentions but does not define (for the table's own check).
std::vector<std::string> unresolvedSchemaTypes();

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
