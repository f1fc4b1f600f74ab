/*
 * Supplies the AppsV1Api definitions: the apps/v1 workload operations come from expanding the
 * shared method list, and the custom-resource operations are written out by hand. Each
 * hand-written method turns the caller's group, version and plural into a detail::Resource through
 * custom. It then hands call an operation name, a verb, that resource, pointers to the namespace
 * and name (or null), the raw-body parameters, a query and, for create and delete, a body. run,
 * given the model type, yields the returned task. Namespaced forms pass the namespace, the
 * all-namespace and cluster forms pass null, and create and list pass no name.
 */
#include "kubeclient/api/AppsV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// NQK8S_IN is set to the class qualifier just before the list expands, after ApiDefinitions.h, so
// each entry of the same list the header expands inside the class is expanded here against
// AppsV1Api; an entry added to the list shows up in both places at once.
#define NQK8S_IN AppsV1Api::
NQK8S_METHODS_AppsV1Api

namespace {
// The kind of a custom resource is not known here: bodies keep their own.
detail::Resource custom(const utility::string_t& group, const utility::string_t& version,
                        const utility::string_t& plural) {
    // Group, version and plural go in unchanged with the fourth member value-initialised, unlike
    // the header's built-in constants such as deployments, whose fourth member is "Deployment".
    return detail::Resource{group, version, plural, {}};
}
}  // namespace

// Create passes the namespace but a null name pointer; the write query, the body and the trailing
// true follow the raw parameters.
NQK8S_TASK(CRObjectV1) AppsV1Api::createNamespacedCRObject(utility::string_t namespace_, utility::string_t plural,
                                                           utility::string_t group, utility::string_t version,
                                                           std::shared_ptr<NQK8S_MODEL_T(CRObjectV1)> body,
                                                           NQK8S_RAW_PARAMS, NQK8S_WRITE_PARAMS) {
    return run<NQK8S_MODEL_T(CRObjectV1)>(call("createNamespacedCRObject", NQK8S_VERB(Post),
                                               custom(group, version, plural), &namespace_, nullptr, contentType,
                                               rawBody, NQK8S_WRITE_QUERY, body, true));
}

// Whatever order the parameters come in, custom always receives group, version, plural in that
// order; all five are string_t, so a call site that swaps two of them still compiles but addresses
// another resource. Only pretty goes into the query, so it is built here rather than taken from a
// shared query macro.
NQK8S_TASK(CRObjectV1) AppsV1Api::readNamespacedCRObject(utility::string_t name, utility::string_t namespace_,
                                                         utility::string_t group, utility::string_t version,
                                                         utility::string_t plural, NQK8S_RAW_PARAMS,
                                                         boost::optional<utility::string_t> pretty) {
    detail::Query q;
    q.add("pretty", pretty);
    return run<NQK8S_MODEL_T(CRObjectV1)>(call("readNamespacedCRObject", NQK8S_VERB(Get),
                                               custom(group, version, plural), &namespace_, &name, contentType,
                                               rawBody, std::move(q)));
}

// Delete answers with a StatusV1 rather than the object; the delete query and the body from
// NQK8S_DELETE_BODY follow the raw parameters.
NQK8S_TASK(StatusV1) AppsV1Api::deleteNamespacedCRObject(utility::string_t name, utility::string_t namespace_,
                                                         utility::string_t plural, utility::string_t group,
                                                         utility::string_t version, NQK8S_RAW_PARAMS,
                                                         NQK8S_DELETE_TAIL) {
    return run<NQK8S_MODEL_T(StatusV1)>(call("deleteNamespacedCRObject", NQK8S_VERB(Delete),
                                             custom(group, version, plural), &namespace_, &name, contentType,
                                             rawBody, NQK8S_DELETE_QUERY, NQK8S_DELETE_BODY(body)));
}

// Namespace set and name null; the list filters arrive through NQK8S_LIST_PARAMS and are forwarded
// as NQK8S_LIST_QUERY.
NQK8S_TASK(CRObjectListV1) AppsV1Api::listNamespacedCRObject(utility::string_t namespace_, utility::string_t plural,
                                                             utility::string_t group, utility::string_t version,
                                                             NQK8S_RAW_PARAMS, NQK8S_LIST_PARAMS) {
    return run<NQK8S_MODEL_T(CRObjectListV1)>(call("listNamespacedCRObject", NQK8S_VERB(Get),
                                                   custom(group, version, plural), &namespace_, nullptr,
                                                   contentType, rawBody, NQK8S_LIST_QUERY));
}

// Null for both namespace and name is the only difference from listNamespacedCRObject, which sends
// the same resource and query.
NQK8S_TASK(CRObjectListV1) AppsV1Api::listCRObjectForAllNamespaces(utility::string_t plural, utility::string_t group,
                                                                   utility::string_t version, NQK8S_RAW_PARAMS,
                                                                   NQK8S_LIST_PARAMS) {
    return run<NQK8S_MODEL_T(CRObjectListV1)>(call("listCRObjectForAllNamespaces", NQK8S_VERB(Get),
                                                   custom(group, version, plural), nullptr, nullptr, contentType,
                                                   rawBody, NQK8S_LIST_QUERY));
}

// The same call as createNamespacedCRObject but with a null namespace pointer, for a resource that
// is not namespaced.
NQK8S_TASK(CRObjectV1) AppsV1Api::createClusterCRObject(utility::string_t plural, utility::string_t group,
                                                        utility::string_t version,
                                                        std::shared_ptr<NQK8S_MODEL_T(CRObjectV1)> body,
                                                        NQK8S_RAW_PARAMS, NQK8S_WRITE_PARAMS) {
    return run<NQK8S_MODEL_T(CRObjectV1)>(call("createClusterCRObject", NQK8S_VERB(Post),
                                               custom(group, version, plural), nullptr, nullptr, contentType,
                                               rawBody, NQK8S_WRITE_QUERY, body, true));
}

// Like readNamespacedCRObject with the namespace pointer null; the name is still passed, and
// pretty is the only query field.
NQK8S_TASK(CRObjectV1) AppsV1Api::readClusterCRObject(utility::string_t name, utility::string_t group,
                                                      utility::string_t version, utility::string_t plural,
                                                      NQK8S_RAW_PARAMS, boost::optional<utility::string_t> pretty) {
    detail::Query q;
    q.add("pretty", pretty);
    return run<NQK8S_MODEL_T(CRObjectV1)>(call("readClusterCRObject", NQK8S_VERB(Get),
                                               custom(group, version, plural), nullptr, &name, contentType,
                                               rawBody, std::move(q)));
}

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
