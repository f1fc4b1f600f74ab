/*
 * Builds a table of Kubernetes field types on first use, then converts values in place to match
 * it. The table comes from text rows compiled into the program. Each row names a type followed by
 * `json:code` items, and codes that name another type are linked after every row has been read.
 * The JSON path (convertObject, convertValue) walks objects, lists and maps by the schema, builds
 * a dotted path such as "spec.ports[0].port", and throws through refuse on any value that cannot
 * be converted. The YAML path does the same under typed fields, and wherever the schema says
 * nothing it lets YAML rules type only the scalars recorded as plain.
 */
#include "kubeclient/model/detail/Schema.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace io {
namespace kubernetes {
namespace client {
namespace model {
namespace detail {

namespace {

// The rows of both includes are read in this order; a later item for a type's field of the same
// json name replaces the earlier code, since its row is applied after it.
const char* const kTables[] = {
#include "kubeclient/model/schema/SchemaTable.inc"
    ,
#include "kubeclient/model/schema/SchemaExtra.inc"
};

struct Table {
    std::unordered_map<std::string, std::unique_ptr<SchemaType>> types;
    std::vector<std::string> unresolved;

    // Owner lines for the same name merge into one entry; the map owns every SchemaType, so the
    // raw pointers handed out stay valid for the table's life.
    SchemaType& type(const std::string& name) {
        auto& slot = types[name];
        if (!slot) {
            slot = std::make_unique<SchemaType>();
            slot->name = name;
        }
        return *slot;
    }

    // Each leading '[' or '{' adds one nesting level: "[[i" is a list of lists of integers and
    // "{s" a map of strings. Any other text, including an empty code, a single 'o' or a
    // multi-letter code, becomes 'o', an object whose type name is that text.
    static FieldType parseCode(std::string_view code) {
        FieldType field;
        char c = code.empty() ? 'o' : code.front();
        if (c == '[' || c == '{') {
            field.code = c;
            field.element = std::make_unique<FieldType>(parseCode(code.substr(1)));
        } else if (code.size() == 1 && (c == 'i' || c == 'b' || c == 'f' || c == 'x' || c == 's')) {
            field.code = c;
        } else {
            field.code = 'o';
        }
        return field;
    }

    Table() {
        struct Pending {
            SchemaType* owner;
            std::size_t index;
            std::string code;
        };
        std::vector<Pending> rows;
        for (const char* text : kTables) {
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream words(line);
                std::string name, item;
                // Blank lines are skipped, and items without a colon are ignored below.
                if (!(words >> name)) continue;
                SchemaType& owner = type(name);
                while (words >> item) {
                    auto colon = item.find(':');
                    if (colon == std::string::npos) continue;
                    std::string json = item.substr(0, colon);
                    std::size_t index = owner.fields.size();
                    for (std::size_t i = 0; i < owner.fields.size(); ++i)
                        if (owner.fields[i].first == json) index = i;
                    if (index == owner.fields.size()) owner.fields.emplace_back(json, FieldType{});
                    rows.push_back({&owner, index, item.substr(colon + 1)});
                }
            }
        }
        // Types are resolved once every line is read, so rows may refer forward.
        for (const auto& row : rows) {
            // The loop strips one character per nesting level to reach the type name, so "[{Foo"
            // leaves "Foo".
            FieldType field = parseCode(row.code);
            FieldType* leaf = &field;
            std::string_view code = row.code;
            while (leaf->element) {
                leaf = leaf->element.get();
                code.remove_prefix(1);
            }
            if (leaf->code == 'o') {
                // A name absent from the table leaves `object` null and is listed in unresolved;
                // convertValue leaves such fields untouched.
                auto it = types.find(std::string(code));
                if (it != types.end()) leaf->object = it->second.get();
                else unresolved.emplace_back(code);
            }
            row.owner->fields[row.index].second = std::move(field);
        }
    }
};

const Table& table() {
    // A function-local static is initialised once even when first called from several threads.
    static const Table instance;
    return instance;
}

// Strings are shown quoted and anything else as compact JSON, so the message tells "\"8080\""
// apart from 8080.
[[noreturn]] void refuse(const std::string& path, const Node& node, const char* what) {
    std::string shown = node.isString() ? "\"" + node.stringValue() + "\"" : node.serialize();
    throw std::invalid_argument("cannot convert " + path + ": " + shown + " is not " + what);
}

// Returns false when there is nothing at or after `from`, so "", "-" and "+" are not integers.
bool allDigits(const std::string& s, std::size_t from) {
    if (s.size() <= from) return false;
    for (std::size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Examples: "+5" gives 5 (from_chars rejects a leading '+', so it is skipped), "12a" fails, and
// "99999999999999999999" fails on overflow.
bool parseInteger(const std::string& text, std::int64_t& out) {
    std::size_t from = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (!allDigits(text, from)) return false;
    // text[0] is safe here because allDigits already returned true, which needs at least one
    // character.
    const char* b = text.data() + (text[0] == '+' ? 1 : 0);
    auto r = std::from_chars(b, text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Null always passes. Double 3.0 becomes Int 3, while 3.5 is refused. The 9.2e18 bound lies below
// the largest int64 (about 9.22e18), so the cast is defined. NaN fails the trunc test and
// infinities fail the bound, so both are refused.
void convertInt(Node& node, const std::string& path) {
    switch (node.type()) {
        case Node::Type::Int:
        case Node::Type::Null: return;
        case Node::Type::Double: {
            double d = node.doubleValue();
            if (std::trunc(d) != d || std::fabs(d) > 9.2e18) refuse(path, node, "an integer");
            // assign replaces the node's own content, so the pointer its parent holds stays valid.
            node.assign(std::move(*Node::makeInt(static_cast<std::int64_t>(d))));
            return;
        }
        case Node::Type::String: {
            std::int64_t v = 0;
            if (!parseInteger(node.stringValue(), v)) refuse(path, node, "an integer");
            node.assign(std::move(*Node::makeInt(v)));
            return;
        }
        default: refuse(path, node, "an integer");
    }
}

// Only the same six spellings plainScalar accepts are taken; numbers and other text are refused.
void convertBool(Node& node, const std::string& path) {
    switch (node.type()) {
        case Node::Type::Bool:
        case Node::Type::Null: return;
        case Node::Type::String: {
            const std::string& s = node.stringValue();
            if (s == "true" || s == "True" || s == "TRUE") node.assign(std::move(*Node::makeBool(true)));
            else if (s == "false" || s == "False" || s == "FALSE") node.assign(std::move(*Node::makeBool(false)));
            else refuse(path, node, "a boolean");
            return;
        }
        default: refuse(path, node, "a boolean");
    }
}

// Integer text becomes an Int, not a Double: "3" gives Int 3 and "2.5" gives Double 2.5. Text out
// of double range, such as "1e400", makes from_chars report an error and is refused.
void convertFloat(Node& node, const std::string& path) {
    switch (node.type()) {
        case Node::Type::Int:
        case Node::Type::Double:
        case Node::Type::Null: return;
        case Node::Type::String: {
            const std::string& s = node.stringValue();
            std::int64_t i = 0;
            if (parseInteger(s, i)) {
                node.assign(std::move(*Node::makeInt(i)));
                return;
            }
            double d = 0;
            const char* b = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
            auto r = std::from_chars(b, s.data() + s.size(), d);
            if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) refuse(path, node, "a number");
            node.assign(std::move(*Node::makeDouble(d)));
            return;
        }
        default: refuse(path, node, "a number");
    }
}

// An int-or-string is an integer when its text is all digits ("8080"), else a
// name or a percentage ("http", "25%").
void convertIntOrString(Node& node, const std::string& path) {
    // A Double goes through convertInt, so 2.0 becomes 2 and 2.5 is refused. The string "-1" stays
    // a string, because allDigits from position 0 rejects the sign. A 20-digit string fails
    // parseInteger on overflow and also stays a string.
    switch (node.type()) {
        case Node::Type::Int:
        case Node::Type::Null: return;
        case Node::Type::Double: convertInt(node, path); return;
        case Node::Type::String: {
            std::int64_t v = 0;
            if (allDigits(node.stringValue(), 0) && parseInteger(node.stringValue(), v))
                node.assign(std::move(*Node::makeInt(v)));
            return;
        }
        default: refuse(path, node, "an integer or a string");
    }
}

// A value that is not an object is left as it is, and keys the type does not list are left
// unconverted. Top-level keys get a bare path.
void convertObjectAt(Node& node, const SchemaType& type, const std::string& path) {
    if (!node.isObject()) return;
    node.forEachMember([&](const std::string& key, const NodePtr& value) {
        if (const FieldType* field = type.field(key)) convertValue(*value, *field, path.empty() ? key : path + "." + key);
    });
}

using Plain = std::unordered_set<const Node*>;

// Below a field the schema does not type, YAML decides.
void typeByYaml(Node& node, const Plain& plain) {
    if (node.isString()) {
        if (plain.count(&node)) node.assign(std::move(*Node::plainScalar(node.stringValue())));
    } else if (node.isArray()) {
        for (std::size_t i = 0; i < node.size(); ++i) typeByYaml(*node.at(i), plain);
    } else if (node.isObject()) {
        node.forEachMember([&](const std::string&, const NodePtr& value) { typeByYaml(*value, plain); });
    }
}

void convertYamlObjectAt(Node& node, const SchemaType* type, const std::string& path, const Plain& plain);

// Scalar codes defer to convertValue, so a plain 8080 under 'x' becomes Int and even a quoted
// "true" under 'b' becomes a boolean. Under 's' the text stays as written, so a plain 1.10 stays
// "1.10" instead of becoming 1.1.
void convertYamlValue(Node& node, const FieldType& field, const std::string& path, const Plain& plain) {
    switch (field.code) {
        case 'i':
        case 'b':
        case 'f':
        case 'x': convertValue(node, field, path); return;
        case 's': return;
        case '[':
            if (node.isArray())
                for (std::size_t i = 0; i < node.size(); ++i)
                    convertYamlValue(*node.at(i), *field.element, path + "[" + std::to_string(i) + "]", plain);
            return;
        case '{':
            if (node.isObject())
                node.forEachMember([&](const std::string& key, const NodePtr& value) {
                    convertYamlValue(*value, *field.element, path + "." + key, plain);
                });
            return;
        default:
            // A value of another shape than the schema's stays as written, for the server to refuse.
            if (!field.object || node.isObject()) convertYamlObjectAt(node, field.object, path, plain);
            return;
    }
}

// A type the table does not know, or a non-object value, is typed by YAML alone. Members the type
// does not list are typed the same way, one by one.
void convertYamlObjectAt(Node& node, const SchemaType* type, const std::string& path, const Plain& plain) {
    if (!type || !node.isObject()) {
        typeByYaml(node, plain);
        return;
    }
    node.forEachMember([&](const std::string& key, const NodePtr& value) {
        if (const FieldType* field = type->field(key))
            convertYamlValue(*value, *field, path.empty() ? key : path + "." + key, plain);
        else
            typeByYaml(*value, plain);
    });
}

}  // namespace

// Linear search over the type's fields, returning the first whose json name matches; null when
// none does.
const FieldType* SchemaType::field(std::string_view json) const {
    for (const auto& f : fields)
        if (f.first == json) return &f.second;
    return nullptr;
}

const SchemaType* findSchemaType(std::string_view name) {
    const auto& types = table().types;
    auto it = types.find(std::string(name));
    return it == types.end() ? nullptr : it->second.get();
}

// Returns a copy of the table's list.
std::vector<std::string> unresolvedSchemaTypes() { return table().unresolved; }

void convertObject(Node& node, const SchemaType& type) { convertObjectAt(node, type, std::string()); }

void convertYamlObject(Node& node, const SchemaType* type, const Plain& plain) {
    convertYamlObjectAt(node, type, std::string(), plain);
}

// List elements extend the path as "containers[0]" and map entries as "labels.app". An object
// field whose type is unresolved is not walked, so nothing below it is converted.
void convertValue(Node& node, const FieldType& field, const std::string& path) {
    switch (field.code) {
        case 'i': convertInt(node, path); return;
        case 'b': convertBool(node, path); return;
        case 'f': convertFloat(node, path); return;
        case 'x': convertIntOrString(node, path); return;
        case '[':
            if (node.isArray())
                for (std::size_t i = 0; i < node.size(); ++i)
                    convertValue(*node.at(i), *field.element, path + "[" + std::to_string(i) + "]");
            return;
        case '{':
            if (node.isObject())
                node.forEachMember([&](const std::string& key, const NodePtr& value) {
                    convertValue(*value, *field.element, path + "." + key);
                });
            return;
        default:
            if (field.object) convertObjectAt(node, *field.object, path);
            return;
    }
}

}  // namespace detail
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
