// OpenShift's Route (route.openshift.io/v1).
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Each route operation comes from one NQK8S_ macro entry that names the method, the model it
// exchanges and a Resource entry below. Delete entries name no model type.
class RouteOpenshiftIoV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // This entry has empty resource and kind strings, so it names only the group and version. It
    // is handed to NQK8S_API_RESOURCES and to no route operation.
    static constexpr detail::Resource group{"route.openshift.io", "v1", "", ""};
    static constexpr detail::Resource routes{"route.openshift.io", "v1", "routes", "Route"};

    // The operations: declared here, defined in RouteOpenshiftIoV1Api.cpp.
#define NQK8S_METHODS_RouteOpenshiftIoV1Api                                                                     \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_OS_CREATE_NS(createNamespacedRoute, RouteV1OpenShift, routes)                                         \
    NQK8S_READ_NS(readNamespacedRoute, RouteV1OpenShift, routes)                                                \
    NQK8S_OS_REPLACE_NS(replaceNamespacedRoute, RouteV1OpenShift, routes)                                       \
    NQK8S_OS_DELETE_NS(deleteNamespacedRoute, routes)                                                           \
    NQK8S_OS_LIST_NS(listNamespacedRoute, RouteListV1OpenShift, routes)                                         \
    NQK8S_OS_LIST(listRouteForAllNamespaces, RouteListV1OpenShift, routes)
    // Create, replace, delete and both lists use the NQK8S_OS_ variants, while read uses plain
    // NQK8S_READ_NS. The list expands here into declarations and is expanded again in the .cpp, so
    // one edit to an entry changes both.
    NQK8S_METHODS_RouteOpenshiftIoV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
