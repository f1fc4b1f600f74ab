#include "kubeclient/api/ApiBase.h"

#include "kubeclient/api/ApiException.h"

#include "kubeclient/model/detail/Node.h"

#include <algorithm>
#include <cctype>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

using model::detail::Node;
using model::detail::NodePtr;

namespace detail {

std::string percentEncode(std::string_view text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void Query::add(const char* name, const boost::optional<utility::string_t>& value) {
    if (value) m_items.emplace_back(name, *value);
}
void Query::add(const char* name, const boost::optional<bool>& value) {
    if (value) m_items.emplace_back(name, *value ? "true" : "false");
}
void Query::add(const char* name, const boost::optional<std::int32_t>& value) {
    if (value) m_items.emplace_back(name, std::to_string(*value));
}
void Query::add(const char* name, const boost::optional<std::int64_t>& value) {
    if (value) m_items.emplace_back(name, std::to_string(*value));
}

Query listQuery(const boost::optional<utility::string_t>& pretty, const boost::optional<bool>& allowWatchBookmarks,
                const boost::optional<utility::string_t>& continue_,
                const boost::optional<utility::string_t>& fieldSelector,
                const boost::optional<utility::string_t>& labelSelector, const boost::optional<std::int32_t>& limit,
                const boost::optional<utility::string_t>& resourceVersion,
                const boost::optional<utility::string_t>& resourceVersionMatch,
                const boost::optional<bool>& sendInitialEvents, const boost::optional<std::int32_t>& timeoutSeconds,
                const boost::optional<bool>& watch) {
    Query q;
    q.add("pretty", pretty);
    q.add("allowWatchBookmarks", allowWatchBookmarks);
    q.add("continue", continue_);
    q.add("fieldSelector", fieldSelector);
    q.add("labelSelector", labelSelector);
    q.add("limit", limit);
    q.add("resourceVersion", resourceVersion);
    q.add("resourceVersionMatch", resourceVersionMatch);
    q.add("sendInitialEvents", sendInitialEvents);
    q.add("timeoutSeconds", timeoutSeconds);
    q.add("watch", watch);
    return q;
}

Query writeQuery(const boost::optional<utility::string_t>& pretty, const boost::optional<utility::string_t>& dryRun,
                 const boost::optional<utility::string_t>& fieldManager) {
    Query q;
    q.add("pretty", pretty);
    q.add("dryRun", dryRun);
    q.add("fieldManager", fieldManager);
    return q;
}

Query deleteQuery(const boost::optional<utility::string_t>& pretty, const boost::optional<utility::string_t>& dryRun,
                  const boost::optional<std::int32_t>& gracePeriodSeconds,
                  const boost::optional<bool>& orphanDependents,
                  const boost::optional<utility::string_t>& propagationPolicy) {
    Query q;
    q.add("pretty", pretty);
    q.add("dryRun", dryRun);
    q.add("gracePeriodSeconds", gracePeriodSeconds);
    q.add("orphanDependents", orphanDependents);
    q.add("propagationPolicy", propagationPolicy);
    return q;
}

namespace {

// "/api/v1" for the core group, "/apis/{group}/{version}" for the others.
std::string groupVersionPath(const Resource& r) {
    std::string path = r.group.empty() ? "/api/" : "/apis/" + percentEncode(r.group) + "/";
    path += percentEncode(r.version);
    return path;
}

std::string target(const Call& call) {
    std::string path;
    if (!call.fixedPath.empty()) {
        path = call.fixedPath;
    } else if (call.discovery) {
        path = groupVersionPath(call.resource) + "/";
    } else {
        path = groupVersionPath(call.resource);
        if (call.ns) path += "/namespaces/" + percentEncode(*call.ns);
        path += "/" + percentEncode(call.resource.plural);
        if (call.name) path += "/" + percentEncode(*call.name);
    }
    char separator = '?';
    for (const auto& item : call.query.items()) {
        path += separator;
        separator = '&';
        path += item.first;
        path += '=';
        path += percentEncode(item.second);
    }
    return path;
}

std::string apiVersionOf(const Resource& r) {
    return r.group.empty() ? std::string(r.version) : std::string(r.group) + "/" + std::string(r.version);
}

// The body model as JSON text, with the endpoint's apiVersion and kind in front when
// asked: a manifest saved from an older version must go out as the served one.
std::string bodyText(const model::ModelBase& body, bool stamp, const Resource& r) {
    const Node& node = *body.documentNode();
    if (!stamp || !node.isObject()) return node.serialize();
    std::string out = "{\"apiVersion\":";
    Node::makeString(apiVersionOf(r))->write(out);
    bool stampKind = !r.kind.empty();
    if (stampKind) {
        out += ",\"kind\":";
        Node::makeString(std::string(r.kind))->write(out);
    }
    node.forEachMember([&](const std::string& key, const NodePtr& value) {
        if (key == "apiVersion" || (stampKind && key == "kind")) return;
        out += ',';
        Node::makeString(key)->write(out);
        out += ':';
        value->write(out);
    });
    out += '}';
    return out;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix.data(), prefix.size()) == 0;
}

bool isYaml(const std::string& contentType) {
    return startsWith(contentType, "application/yaml") || startsWith(contentType, "application/x-yaml") ||
           startsWith(contentType, "text/yaml");
}

// Takes the body's bytes out of the shared answer: the parsed document keeps them as its
// text, and no copy of them is left behind in the tasks that carried the answer. Null when
// the body holds no document: blank, or neither JSON nor YAML.
NodePtr decode(std::vector<unsigned char>& shared, const std::string& contentType) {
    auto start = std::find_if(shared.begin(), shared.end(), [](unsigned char c) { return !std::isspace(c); });
    if (start == shared.end()) return nullptr;
    if (isYaml(contentType)) return Node::parseYaml(std::string(shared.begin(), shared.end()));
    if (startsWith(contentType, "application/json") || *start == '{' || *start == '[') {
        std::vector<unsigned char> body = std::move(shared);
        return Node::parse(std::move(body));
    }
    return nullptr;
}

// What a successful answer must hold: a read of a collection a list ("<Kind>List", its
// items an array, or left out or null as a server may send an empty one; or an object of any
// other kind whose items are an array or null, as a custom resource definition's listKind may
// name its lists anything), any other call an object, of the resource's kind where the call
// knows it and the answer is the object.
struct Expected {
    bool list = false;
    std::string kind;  // empty: any object
};

Expected expectedOf(const Call& call) {
    Expected expected;
    expected.list = call.verb == Verb::Get && !call.name;
    // A delete answers with the object or with a Status.
    if (!expected.list && call.verb != Verb::Delete) expected.kind = std::string(call.resource.kind);
    return expected;
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The first bytes of a body, quoted, readable whatever they hold.
std::string firstBytes(const std::vector<unsigned char>& body) {
    static const std::size_t kShown = 64;
    static const char* const hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < body.size() && i < kShown; ++i) {
        const unsigned char c = body[i];
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') (out += '\\') += static_cast<char>(c);
        else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else (out += "\\x") += std::string{hex[c >> 4], hex[c & 15]};
    }
    out += body.size() > kShown ? "\"..." : "\"";
    return out;
}

// "a ConfigMap", "an object without a kind".
std::string aKind(const std::string& kind) {
    if (kind.empty()) return "an object without a kind";
    return (std::string("AEIOU").find(kind[0]) == std::string::npos ? "a " : "an ") + kind;
}

// What is wrong with the answer's document `doc` (null: the body held none); empty when it
// is what the call asked for. `head` is the body's start, shown only where it is no
// document: a document is named by its kind alone, so no field of it is repeated.
std::string mismatch(const NodePtr& doc, const Expected& expected, bool blank, const std::string& head) {
    if (blank) return "an empty body";
    if (!doc) return "no JSON or YAML document: " + head;
    if (!doc->isObject()) return "no object: " + head;
    const NodePtr kindNode = doc->find("kind");
    const std::string kind = kindNode && kindNode->isString() ? kindNode->stringValue() : std::string();
    if (expected.list) {
        const NodePtr items = doc->find("items");
        // An empty list's items may come as null, whatever the list's kind.
        const bool itemsOfAList = items && (items->isArray() || items->isNull());
        if (!endsWith(kind, "List")) {
            // Judged by its items: an object without them (a proxy's {"error": ...}) is no list.
            if (kind.empty() || !itemsOfAList) return aKind(kind) + ", not a list";
            return std::string();
        }
        if (items && !itemsOfAList) return aKind(kind) + " whose items are no array";
        return std::string();
    }
    if (!expected.kind.empty() && kind != expected.kind) return aKind(kind) + ", not " + aKind(expected.kind);
    return std::string();
}

}  // namespace

pplx::task<NodePtr> execute(const std::shared_ptr<ApiClient>& client, Call&& call) {
    HttpRequest request;
    switch (call.verb) {
        case Verb::Get: request.method = web::http::methods::GET; break;
        case Verb::Post: request.method = web::http::methods::POST; break;
        case Verb::Put: request.method = web::http::methods::PUT; break;
        case Verb::Patch: request.method = web::http::methods::PATCH; break;
        case Verb::Delete: request.method = web::http::methods::DEL; break;
    }
    request.target = target(call);
    bool read = call.verb == Verb::Get;
    if (read) {
        if (call.contentType) request.accept = *call.contentType;
    } else if (call.rawBody) {
        request.body = *call.rawBody;
        request.contentType = call.contentType ? *call.contentType : "application/json";
    } else if (call.body) {
        request.body = bodyText(*call.body, call.stampKind, call.resource);
        if (call.contentType) request.contentType = *call.contentType;
        else request.contentType = call.verb == Verb::Patch ? "application/merge-patch+json" : "application/json";
    }

    const char* operation = call.operation;
    boost::optional<utility::string_t&> rawBody = read ? call.rawBody : boost::none;
    Expected expected = expectedOf(call);
    return client->send(std::move(request)).then([operation, rawBody, expected](HttpResponse response) {
        if (response.status < 200 || response.status >= 300) {
            std::string message = std::string("error calling ") + operation + ": " +
                                  std::to_string(response.status) + " " + response.reason;
            throw ApiException(response.status, message, std::string(response.body->begin(), response.body->end()),
                               std::move(response.headers));
        }
        if (rawBody) rawBody->assign(response.body->begin(), response.body->end());
        const std::vector<unsigned char>& body = *response.body;
        const bool blank = std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
        const std::string head = firstBytes(body);
        NodePtr doc = decode(*response.body, response.contentType);
        const std::string wrong = mismatch(doc, expected, blank, head);
        if (!wrong.empty()) {
            const std::string type = response.contentType.empty() ? "no content type" : response.contentType;
            throw UnexpectedAnswer(operation, response.status,
                                   "answered " + std::to_string(response.status) + " with " + type + ", " + wrong);
        }
        return doc;
    });
}

}  // namespace detail

ApiBase::ApiBase(std::shared_ptr<ApiClient> apiClient)
    : m_apiClient(apiClient ? std::move(apiClient) : std::make_shared<ApiClient>()) {}

ApiBase::~ApiBase() = default;

detail::Call ApiBase::call(const char* operation, detail::Verb verb, const detail::Resource& resource,
                           const utility::string_t* ns, const utility::string_t* name,
                           boost::optional<utility::string_t> contentType, boost::optional<utility::string_t&> rawBody,
                           detail::Query query, std::shared_ptr<model::ModelBase> body, bool stampKind) {
    detail::Call c;
    c.operation = operation;
    c.verb = verb;
    c.resource = resource;
    c.ns = ns;
    c.name = name;
    c.contentType = std::move(contentType);
    c.rawBody = rawBody;
    c.query = std::move(query);
    c.body = std::move(body);
    c.stampKind = stampKind;
    return c;
}

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
