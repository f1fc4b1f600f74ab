/*
 * Defines the two discovery calls by hand. Each builds a GET Call with an empty Resource or one
 * holding only group and version, two null arguments and an empty query, then runs it into its
 * model type. getAPIVersions overrides the path with the fixed /apis/; getAPIResources sets the
 * discovery flag instead.
 */
#include "kubeclient/api/ApisApi.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

NQK8S_TASK(APIGroupListV1) ApisApi::getAPIVersions(NQK8S_RAW_PARAMS) {
    detail::Call c = call("getAPIVersions", NQK8S_VERB(Get), detail::Resource{}, nullptr, nullptr, contentType,
                          rawBody, detail::Query());
    c.fixedPath = "/apis/";
    return run<NQK8S_MODEL_T(APIGroupListV1)>(std::move(c));
}

NQK8S_TASK(APIResourceListV1) ApisApi::getAPIResources(utility::string_t group, utility::string_t version,
                                                       NQK8S_RAW_PARAMS) {
    detail::Call c = call("getAPIResources", NQK8S_VERB(Get), detail::Resource{group, version, "", ""}, nullptr,
                          nullptr, contentType, rawBody, detail::Query());
    c.discovery = true;
    return run<NQK8S_MODEL_T(APIResourceListV1)>(std::move(c));
}

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
