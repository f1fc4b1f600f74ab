// The request engine every API method runs on, and the macros that bind a method to
// it in one line: a verb, a resource and a result model.
//
// Calling form of every method: the required arguments (name, namespace, body...),
// then `contentType` and `rawBody`, then one boost::optional per optional parameter of
// the Kubernetes operation, in the operation's order. The task yields the result
// model; an error status fails it with ApiException, a transport failure with the
// transport's std::exception, and a successful answer that is not the document asked for
// (no body, a page that is no JSON or YAML, a list that is none, an object of another
// kind) with UnexpectedAnswer.
//
// contentType and rawBody: a read or list given a raw body asks for `contentType`
// (application/json when unset), stores the answer's text unchanged in the raw body
// and still yields the model. A create, replace or patch given a raw body sends it
// byte for byte with `contentType` instead of the body model. A body model sent by
// create or replace carries the apiVersion and kind of the endpoint it goes to.
#pragma once

#include "kubeclient/api/ApiClient.h"
#include "kubeclient/model/Models.h"

#include <boost/optional.hpp>
#include <pplx/pplxtasks.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

namespace detail {

// execute maps these to GET, POST, PUT, PATCH and DELETE in that order. The verb also decides how
// the answer is checked: a Get with no name must answer with a list, and a Delete may answer with
// any object. On a Get, contentType becomes the Accept header and no body is sent.
enum class Verb { Get, Post, Put, Patch, Delete };

// Where a kind is served. The group is empty for the core group ("/api/v1").
struct Resource {
    // An empty group selects "/api/", any other "/apis/{group}/", percent-encoded. apiVersionOf
    // joins group and version with a slash. Example: "apps" and "v1" give the path "/apis/apps/v1"
    // and apiVersion "apps/v1"; an empty group with "v1" gives "/api/v1" and apiVersion "v1". The
    // views are not owned; the shown resource is built from string literals.
    std::string_view group;
    std::string_view version;
    // Percent-encoded as the path segment after the group version (and after "/namespaces/{ns}"
    // when set). Discovery and fixed-path calls do not read it.
    std::string_view plural;
    // Also the kind the answer must carry for a read by name, a create, a replace or a patch.
    // mismatch compares the answer's "kind" string exactly, and an empty kind here turns that
    // check off.
    std::string_view kind;  // stamped into create and replace bodies; empty: left as it is
};

// Query parameters in the operation's order; unset ones are left out.
class Query {
public:
    // Nothing is added when the value is unset. Names are written raw, while values are
    // percent-encoded later by target. Example: labelSelector "app=web" becomes
    // "labelSelector=app%3Dweb".
    void add(const char* name, const boost::optional<utility::string_t>& value);
    // Written as the words "true" or "false".
    void add(const char* name, const boost::optional<bool>& value);
    // Written in decimal by std::to_string. A minus sign is unreserved, so -1 goes out as "-1".
    void add(const char* name, const boost::optional<std::int32_t>& value);
    void add(const char* name, const boost::optional<std::int64_t>& value);
    // The order of add calls is the order in the URL. Adding the same name twice keeps both pairs;
    // nothing is merged.
    const std::vector<std::pair<const char*, std::string>>& items() const { return m_items; }

private:
    // Names are kept as pointers, not copied, so they must outlive the query. Every shown add call
    // passes a string literal.
    std::vector<std::pair<const char*, std::string>> m_items;
};

// One request, filled by ApiBase::call, sometimes adjusted afterwards (discovery), then moved into
// execute. target picks the path in this order: fixedPath, then discovery, then the resource's own
// path.
struct Call {
    // The continuation in execute captures this pointer, so it must outlive the task. The bindings
    // pass the #method literal.
    const char* operation = "";  // the method's name, for error texts
    Verb verb = Verb::Get;
    Resource resource;
    // The bindings point this at their by-value namespace_ parameter. That works because execute
    // reads ns and name only while building the path and the Expected, before it hands the request
    // to the client.
    const utility::string_t* ns = nullptr;    // set: the namespaced path
    // Besides selecting one object's path, a set name makes a Get count as a single read rather
    // than a list in expectedOf.
    const utility::string_t* name = nullptr;  // set: one object's path
    // The path becomes the group version path plus "/", and ns, name and plural are ignored.
    // Example: "/apis/admissionregistration.k8s.io/v1beta1/". It is still a Get with no name, so
    // the answer is checked as a list.
    bool discovery = false;                   // the group version's discovery document
    // Used verbatim, without percent-encoding; the query is still appended after it.
    std::string_view fixedPath;               // set: this path instead of the resource's
    // Serialized through bodyText only for a non-Get call with no rawBody. On a read it is
    // ignored, and when null no body or content type is sent.
    std::shared_ptr<model::ModelBase> body;
    // When true and the body's document is an object, bodyText writes apiVersion first, then kind
    // if the resource names one, then the body's other members. The body's own apiVersion (and
    // kind, when stamped) are dropped, so they are not duplicated. A non-object body is serialized
    // unchanged.
    bool stampKind = false;
    // Unset defaults: no Accept header on a read; "application/json" for a raw body;
    // "application/merge-patch+json" for a patch model; "application/json" for any other model.
    boost::optional<utility::string_t> contentType;
    // Refers to the caller's string, which must outlive the task. On a Get, the answer's bytes are
    // copied in before decoding, so the string is filled even when UnexpectedAnswer is thrown
    // afterwards, but not on an error status. On other verbs it is sent as the body, and the
    // answer is not copied back.
    boost::optional<utility::string_t&> rawBody;
    // Appended after the path: '?' before the first item and '&' before the rest.
    Query query;
};

// Percent-encodes all but RFC 3986's unreserved characters.
std::string percentEncode(std::string_view text);

// Builds the HTTP request from the call and sends it through the client. A non-2xx status throws
// ApiException with a text such as "error calling readX: 404 Not Found", plus the body and
// headers. blank and head are computed before decode because decode may move the body's bytes out
// of the response. Any mismatch throws UnexpectedAnswer; otherwise the task yields the decoded
// document.
pplx::task<model::detail::NodePtr> execute(const std::shared_ptr<ApiClient>& client, Call&& call);

// The parameter is continue_ because continue is a keyword; it goes out as "continue". Parameters
// are added in the order listed, and each unset one is dropped.
Query listQuery(const boost::optional<utility::string_t>& pretty, const boost::optional<bool>& allowWatchBookmarks,
                const boost::optional<utility::string_t>& continue_,
                const boost::optional<utility::string_t>& fieldSelector,
                const boost::optional<utility::string_t>& labelSelector, const boost::optional<std::int32_t>& limit,
                const boost::optional<utility::string_t>& resourceVersion,
                const boost::optional<utility::string_t>& resourceVersionMatch,
                const boost::optional<bool>& sendInitialEvents, const boost::optional<std::int32_t>& timeoutSeconds,
                const boost::optional<bool>& watch);
// Adds pretty, dryRun and fieldManager in that order, skipping unset ones.
Query writeQuery(const boost::optional<utility::string_t>& pretty, const boost::optional<utility::string_t>& dryRun,
                 const boost::optional<utility::string_t>& fieldManager);
// Adds pretty, dryRun, gracePeriodSeconds, orphanDependents and propagationPolicy in that order,
// skipping unset ones.
Query deleteQuery(const boost::optional<utility::string_t>& pretty, const boost::optional<utility::string_t>& dryRun,
                  const boost::optional<std::int32_t>& gracePeriodSeconds,
                  const boost::optional<bool>& orphanDependents,
                  const boost::optional<utility::string_t>& propagationPolicy);

}  // namespace detail

// Subclasses expand the bindings below into methods. Each method builds a Call with call(), then
// turns it into a typed task with run<M>(), which uses the client held here.
class ApiBase {
public:
    // A null client is replaced by a default-constructed ApiClient, so m_apiClient is never null.
    explicit ApiBase(std::shared_ptr<ApiClient> apiClient);
    virtual ~ApiBase();

    // Returns a shared copy; API objects built from the same client share one connection setup.
    std::shared_ptr<ApiClient> getApiClient() const { return m_apiClient; }

protected:
    // M must be constructible from a NodePtr. If execute's task fails, its exception passes
    // through this then and reaches the caller's task; the model is never built.
    template <class M>
    pplx::task<std::shared_ptr<M>> run(detail::Call&& call) const {
        return detail::execute(m_apiClient, std::move(call)).then([](model::detail::NodePtr node) {
            return std::make_shared<M>(std::move(node));
        });
    }

    // One call of a standard verb on `resource`; the bindings below fill in the rest.
    static detail::Call call(const char* operation, detail::Verb verb, const detail::Resource& resource,
                             const utility::string_t* ns, const utility::string_t* name,
                             boost::optional<utility::string_t> contentType,
                             boost::optional<utility::string_t&> rawBody, detail::Query query,
                             std::shared_ptr<model::ModelBase> body = nullptr, bool stampKind = false);

private:
    std::shared_ptr<ApiClient> m_apiClient;
};

// Every binding below is written once and expanded twice: in its API's class body as a
// declaration with its defaults, and in the API's source file as the definition, after
// kubeclient/api/ApiDefinitions.h has switched these three. The request engine's
// templates are thus instantiated in the client library alone, not in every caller.
#define NQK8S_IN
// In the class body, every optional parameter gets this default of unset. C++ forbids repeating a
// default in the definition, so the source-file expansion must see this macro switched off.
#define NQK8S_NONE = boost::none
// Variadic because the method bodies contain commas. In the class body, the whole body collapses
// to ";", leaving only the declaration.
#define NQK8S_BODY(...) ;

// Fully qualified, so the expansions compile in any namespace.
#define NQK8S_MODEL_T(Model) ::io::kubernetes::client::model::Model
#define NQK8S_TASK(Model) pplx::task<std::shared_ptr<NQK8S_MODEL_T(Model)>>
#define NQK8S_VERB(v) ::io::kubernetes::client::api::detail::Verb::v
// Names the detail namespace, not a type; it is used as a prefix such as NQK8S_Q::Query.
#define NQK8S_Q ::io::kubernetes::client::api::detail

// Comes right after the required arguments in every binding, ahead of the operation's own optional
// parameters.
#define NQK8S_RAW_PARAMS                                                                                        \
    boost::optional<utility::string_t> contentType NQK8S_NONE,                                                  \
    boost::optional<utility::string_t&> rawBody NQK8S_NONE

// Optional parameters of a Kubernetes list operation, in its order.
#define NQK8S_LIST_PARAMS                                                                                       \
    boost::optional<utility::string_t> pretty NQK8S_NONE,                                                       \
    boost::optional<bool> allowWatchBookmarks NQK8S_NONE,                                                       \
    boost::optional<utility::string_t> _continue NQK8S_NONE,                                                    \
    boost::optional<utility::string_t> fieldSelector NQK8S_NONE,                                                \
    boost::optional<utility::string_t> labelSelector NQK8S_NONE,                                                \
    boost::optional<std::int32_t> limit NQK8S_NONE,                                                             \
    boost::optional<utility::string_t> resourceVersion NQK8S_NONE,                                              \
    boost::optional<utility::string_t> resourceVersionMatch NQK8S_NONE,                                         \
    boost::optional<bool> sendInitialEvents NQK8S_NONE,                                                         \
    boost::optional<std::int32_t> timeoutSeconds NQK8S_NONE,                                                    \
    boost::optional<bool> watch NQK8S_NONE
// Refers by name to the parameters of NQK8S_LIST_PARAMS, so it is only usable inside a method that
// declares them. _continue is sent as "continue".
#define NQK8S_LIST_QUERY                                                                                        \
    NQK8S_Q::listQuery(pretty, allowWatchBookmarks, _continue, fieldSelector, labelSelector, limit,             \
                       resourceVersion, resourceVersionMatch, sendInitialEvents, timeoutSeconds, watch)

// OpenShift's list operations: no pretty first and no sendInitialEvents.
#define NQK8S_OS_LIST_PARAMS                                                                                    \
    boost::optional<bool> allowWatchBookmarks NQK8S_NONE,                                                       \
    boost::optional<utility::string_t> _continue NQK8S_NONE,                                                    \
    boost::optional<utility::string_t> fieldSelector NQK8S_NONE,                                                \
    boost::optional<utility::string_t> labelSelector NQK8S_NONE,                                                \
    boost::optional<std::int32_t> limit NQK8S_NONE,                                                             \
    boost::optional<utility::string_t> resourceVersion NQK8S_NONE,                                              \
    boost::optional<utility::string_t> resourceVersionMatch NQK8S_NONE,                                         \
    boost::optional<std::int32_t> timeoutSeconds NQK8S_NONE,                                                    \
    boost::optional<bool> watch NQK8S_NONE,                                                                     \
    boost::optional<utility::string_t> pretty NQK8S_NONE
// Passes boost::none for sendInitialEvents, so these lists never send it, whatever order their
// parameters take.
#define NQK8S_OS_LIST_QUERY                                                                                     \
    NQK8S_Q::listQuery(pretty, allowWatchBookmarks, _continue, fieldSelector, labelSelector, limit,             \
                       resourceVersion, resourceVersionMatch, boost::none, timeoutSeconds, watch)

// Shared by create, replace and patch. Patch appends force after these three.
#define NQK8S_WRITE_PARAMS                                                                                      \
    boost::optional<utility::string_t> pretty NQK8S_NONE,                                                       \
    boost::optional<utility::string_t> dryRun NQK8S_NONE,                                                       \
    boost::optional<utility::string_t> fieldManager NQK8S_NONE
// Needs pretty, dryRun and fieldManager in scope.
#define NQK8S_WRITE_QUERY NQK8S_Q::writeQuery(pretty, dryRun, fieldManager)

// Has no pretty: NQK8S_DELETE_TAIL places pretty before the body, and OpenShift's delete places it
// last.
#define NQK8S_DELETE_OPTIONS_PARAMS                                                                             \
    boost::optional<utility::string_t> dryRun NQK8S_NONE,                                                       \
    boost::optional<std::int32_t> gracePeriodSeconds NQK8S_NONE,                                                \
    boost::optional<bool> orphanDependents NQK8S_NONE,                                                          \
    boost::optional<utility::string_t> propagationPolicy NQK8S_NONE
// Needs pretty and the four delete options in scope.
#define NQK8S_DELETE_QUERY                                                                                      \
    NQK8S_Q::deleteQuery(pretty, dryRun, gracePeriodSeconds, orphanDependents, propagationPolicy)

// Upcasts a set DeleteOptionsV1 pointer to ModelBase. An unset one yields null, and the delete
// then goes out with no body.
#define NQK8S_DELETE_BODY(body) (body ? std::shared_ptr<::io::kubernetes::client::model::ModelBase>(*body) : nullptr)

// ---- bindings of the standard operations ----

#define NQK8S_READ(method, Model, res)                                                                          \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t name, NQK8S_RAW_PARAMS,                                 \
                             boost::optional<utility::string_t> pretty NQK8S_NONE) NQK8S_BODY({                 \
        NQK8S_Q::Query q;                                                                                       \
        q.add("pretty", pretty);                                                                                \
        return run<NQK8S_MODEL_T(Model)>(                                                                       \
            call(#method, NQK8S_VERB(Get), res, nullptr, &name, contentType, rawBody, std::move(q)));           \
    })

// Both name and namespace_ are taken by value; their addresses stay valid while execute builds the
// path synchronously within this call.
#define NQK8S_READ_NS(method, Model, res)                                                                       \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t name, utility::string_t namespace_, NQK8S_RAW_PARAMS,   \
                             boost::optional<utility::string_t> pretty NQK8S_NONE) NQK8S_BODY({                 \
        NQK8S_Q::Query q;                                                                                       \
        q.add("pretty", pretty);                                                                                \
        return run<NQK8S_MODEL_T(Model)>(                                                                       \
            call(#method, NQK8S_VERB(Get), res, &namespace_, &name, contentType, rawBody, std::move(q)));       \
    })

// A Get with no name, so the answer must pass the list check: a kind ending in "List", or items
// that are an array or null.
#define NQK8S_LIST(method, List, res)                                                                           \
    NQK8S_TASK(List) NQK8S_IN method(NQK8S_RAW_PARAMS, NQK8S_LIST_PARAMS) NQK8S_BODY({                          \
        return run<NQK8S_MODEL_T(List)>(                                                                        \
            call(#method, NQK8S_VERB(Get), res, nullptr, nullptr, contentType, rawBody, NQK8S_LIST_QUERY));     \
    })

// The same list check, on the "/namespaces/{ns}/{plural}" path.
#define NQK8S_LIST_NS(method, List, res)                                                                        \
    NQK8S_TASK(List) NQK8S_IN method(utility::string_t namespace_, NQK8S_RAW_PARAMS, NQK8S_LIST_PARAMS) NQK8S_BODY({ \
        return run<NQK8S_MODEL_T(List)>(call(#method, NQK8S_VERB(Get), res, &namespace_, nullptr,               \
                                             contentType, rawBody, NQK8S_LIST_QUERY));                          \
    })

// Posts with stampKind true, so the body goes out with the endpoint's apiVersion and kind. The
// answer must be an object of the resource's kind.
#define NQK8S_CREATE(method, Model, res)                                                                        \
    NQK8S_TASK(Model) NQK8S_IN method(std::shared_ptr<NQK8S_MODEL_T(Model)> body, NQK8S_RAW_PARAMS,             \
                             NQK8S_WRITE_PARAMS) NQK8S_BODY({                                                   \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Post), res, nullptr, nullptr,                 \
                                              contentType, rawBody, NQK8S_WRITE_QUERY, body, true));            \
    })

// Namespaced create. Namespace comes before the body, unlike replace, where name comes first.
#define NQK8S_CREATE_NS(method, Model, res)                                                                     \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t namespace_, std::shared_ptr<NQK8S_MODEL_T(Model)> body, \
                             NQK8S_RAW_PARAMS, NQK8S_WRITE_PARAMS) NQK8S_BODY({                                 \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Post), res, &namespace_, nullptr,             \
                                              contentType, rawBody, NQK8S_WRITE_QUERY, body, true));            \
    })

// A Put to the object's path, stamped like a create. The answer must carry the resource's kind.
#define NQK8S_REPLACE(method, Model, res)                                                                       \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t name, std::shared_ptr<NQK8S_MODEL_T(Model)> body,       \
                             NQK8S_RAW_PARAMS, NQK8S_WRITE_PARAMS) NQK8S_BODY({                                 \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Put), res, nullptr, &name, contentType,       \
                                              rawBody, NQK8S_WRITE_QUERY, body, true));                         \
    })

// Namespaced replace: name, then namespace, then body.
#define NQK8S_REPLACE_NS(method, Model, res)                                                                    \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t name, utility::string_t namespace_,                     \
                             std::shared_ptr<NQK8S_MODEL_T(Model)> body, NQK8S_RAW_PARAMS,                      \
                             NQK8S_WRITE_PARAMS) NQK8S_BODY({                                                   \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Put), res, &namespace_, &name,                \
                                              contentType, rawBody, NQK8S_WRITE_QUERY, body, true));            \
    })

// An unset body sends nothing. The delete options still travel in the query whether or not a body
// is given.
#define NQK8S_DELETE_TAIL                                                                                       \
    boost::optional<utility::string_t> pretty NQK8S_NONE,                                                       \
    boost::optional<std::shared_ptr<NQK8S_MODEL_T(DeleteOptionsV1)>> body NQK8S_NONE,                           \
    NQK8S_DELETE_OPTIONS_PARAMS

// The result is typed StatusV1, but expectedOf sets no kind for a delete. A deleted object's
// document is therefore accepted too and wrapped as StatusV1.
#define NQK8S_DELETE(method, res)                                                                               \
    NQK8S_TASK(StatusV1) NQK8S_IN method(utility::string_t name, NQK8S_RAW_PARAMS, NQK8S_DELETE_TAIL) NQK8S_BODY({ \
        return run<NQK8S_MODEL_T(StatusV1)>(call(#method, NQK8S_VERB(Delete), res, nullptr, &name,              \
                                                 contentType, rawBody, NQK8S_DELETE_QUERY,                      \
                                                 NQK8S_DELETE_BODY(body)));                                     \
    })

// Namespaced delete. Name and namespace pointers are read synchronously, as in the other bindings.
#define NQK8S_DELETE_NS(method, res)                                                                            \
    NQK8S_TASK(StatusV1) NQK8S_IN method(utility::string_t name, utility::string_t namespace_, NQK8S_RAW_PARAMS, \
                                NQK8S_DELETE_TAIL) NQK8S_BODY({                                                 \
        return run<NQK8S_MODEL_T(StatusV1)>(call(#method, NQK8S_VERB(Delete), res, &namespace_, &name,          \
                                                 contentType, rawBody, NQK8S_DELETE_QUERY,                      \
                                                 NQK8S_DELETE_BODY(body)));                                     \
    })

// force comes after the write parameters and is appended last to the query.
#define NQK8S_PATCH_TAIL                                                                                        \
    NQK8S_WRITE_PARAMS, boost::optional<bool> force NQK8S_NONE
// Declares a local Query under the given name, so it must be used as a statement. Example:
// fieldManager "me" and force true give "?fieldManager=me&force=true".
#define NQK8S_PATCH_QUERY(q)                                                                                    \
    NQK8S_Q::Query q = NQK8S_WRITE_QUERY;                                                                       \
    q.add("force", force)

// The body is a generic Object model and is not stamped. It goes out as
// "application/merge-patch+json" unless contentType names another patch type, such as
// "application/json-patch+json".
#define NQK8S_PATCH(method, Model, res)                                                                         \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t name, std::shared_ptr<NQK8S_MODEL_T(Object)> body,      \
                             NQK8S_RAW_PARAMS, NQK8S_PATCH_TAIL) NQK8S_BODY({                                   \
        NQK8S_PATCH_QUERY(q);                                                                                   \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Patch), res, nullptr, &name,                  \
                                              contentType, rawBody, std::move(q), body));                       \
    })

// Namespaced patch: name, namespace, then body, with the same defaults.
#define NQK8S_PATCH_NS(method, Model, res)                                                                      \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t name, utility::string_t namespace_,                     \
                             std::shared_ptr<NQK8S_MODEL_T(Object)> body, NQK8S_RAW_PARAMS,                     \
                             NQK8S_PATCH_TAIL) NQK8S_BODY({                                                     \
        NQK8S_PATCH_QUERY(q);                                                                                   \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Patch), res, &namespace_, &name,              \
                                              contentType, rawBody, std::move(q), body));                       \
    })

// ---- bindings of OpenShift's operations (shorter option lists) ----

#define NQK8S_OS_LIST(method, List, res)                                                                        \
    NQK8S_TASK(List) NQK8S_IN method(NQK8S_RAW_PARAMS, NQK8S_OS_LIST_PARAMS) NQK8S_BODY({                       \
        return run<NQK8S_MODEL_T(List)>(call(#method, NQK8S_VERB(Get), res, nullptr, nullptr,                   \
                                             contentType, rawBody, NQK8S_OS_LIST_QUERY));                       \
    })

// Namespaced OpenShift list, checked as a list like the standard one.
#define NQK8S_OS_LIST_NS(method, List, res)                                                                     \
    NQK8S_TASK(List) NQK8S_IN method(utility::string_t namespace_, NQK8S_RAW_PARAMS, NQK8S_OS_LIST_PARAMS) NQK8S_BODY({ \
        return run<NQK8S_MODEL_T(List)>(call(#method, NQK8S_VERB(Get), res, &namespace_, nullptr,               \
                                             contentType, rawBody, NQK8S_OS_LIST_QUERY));                       \
    })

// Only pretty goes in the query, but the body is still stamped with the endpoint's apiVersion and
// kind.
#define NQK8S_OS_CREATE_NS(method, Model, res)                                                                  \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t namespace_, std::shared_ptr<NQK8S_MODEL_T(Model)> body, \
                             NQK8S_RAW_PARAMS, boost::optional<utility::string_t> pretty NQK8S_NONE) NQK8S_BODY({ \
        NQK8S_Q::Query q;                                                                                       \
        q.add("pretty", pretty);                                                                                \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Post), res, &namespace_, nullptr,             \
                                              contentType, rawBody, std::move(q), body, true));                 \
    })

// Only pretty goes in the query. The body is stamped, and the answer must carry the resource's
// kind.
#define NQK8S_OS_REPLACE_NS(method, Model, res)                                                                 \
    NQK8S_TASK(Model) NQK8S_IN method(utility::string_t name, utility::string_t namespace_,                     \
                             std::shared_ptr<NQK8S_MODEL_T(Model)> body, NQK8S_RAW_PARAMS,                      \
                             boost::optional<utility::string_t> pretty NQK8S_NONE) NQK8S_BODY({                 \
        NQK8S_Q::Query q;                                                                                       \
        q.add("pretty", pretty);                                                                                \
        return run<NQK8S_MODEL_T(Model)>(call(#method, NQK8S_VERB(Put), res, &namespace_, &name,                \
                                              contentType, rawBody, std::move(q), body, true));                 \
    })

// OpenShift's deletes take the delete options as a required body.
#define NQK8S_OS_DELETE_NS(method, res)                                                                         \
    NQK8S_TASK(StatusV1) NQK8S_IN method(utility::string_t name, utility::string_t namespace_,                  \
                                std::shared_ptr<NQK8S_MODEL_T(DeleteOptionsV1)> body, NQK8S_RAW_PARAMS,         \
                                NQK8S_DELETE_OPTIONS_PARAMS,                                                    \
                                boost::optional<utility::string_t> pretty NQK8S_NONE) NQK8S_BODY({              \
        return run<NQK8S_MODEL_T(StatusV1)>(call(#method, NQK8S_VERB(Delete), res, &namespace_, &name,          \
                                                 contentType, rawBody, NQK8S_DELETE_QUERY, body));              \
    })

// ---- discovery ----

// The resources one group version serves (GET /apis/{group}/{version}/).
#define NQK8S_API_RESOURCES(res)                                                                                \
    NQK8S_TASK(APIResourceListV1) NQK8S_IN getAPIResources(NQK8S_RAW_PARAMS) NQK8S_BODY({                       \
        NQK8S_Q::Call c = call("getAPIResources", NQK8S_VERB(Get), res, nullptr, nullptr, contentType,          \
                               rawBody, NQK8S_Q::Query());                                                      \
        c.discovery = true;                                                                                     \
        return run<NQK8S_MODEL_T(APIResourceListV1)>(std::move(c));                                             \
    })

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
