// Ingress of networking.k8s.io/v1beta1 (served up to Kubernetes 1.21).
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Being a separate class from NetworkingV1Api lets its createNamespacedIngress and the rest share
// names with the v1 methods without clashing.
class NetworkingV1beta1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // Same group name as NetworkingV1Api with version v1beta1; plural and kind are empty for
    // NQK8S_API_RESOURCES.
    static constexpr detail::Resource group{"networking.k8s.io", "v1beta1", "", ""};
    // Bodies and results use IngressV1beta1Networking and IngressListV1beta1Networking, not the v1
    // models.
    static constexpr detail::Resource ingresses{"networking.k8s.io", "v1beta1", "ingresses", "Ingress"};

    // The operations: declared here, defined in NetworkingV1beta1Api.cpp.
#define NQK8S_METHODS_NetworkingV1beta1Api                                                                      \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedIngress, IngressV1beta1Networking, ingresses)                               \
    NQK8S_READ_NS(readNamespacedIngress, IngressV1beta1Networking, ingresses)                                   \
    NQK8S_REPLACE_NS(replaceNamespacedIngress, IngressV1beta1Networking, ingresses)                             \
    NQK8S_DELETE_NS(deleteNamespacedIngress, ingresses)                                                         \
    NQK8S_LIST_NS(listNamespacedIngress, IngressListV1beta1Networking, ingresses)
    // Five resource entries only: no all-namespace list and no patch.
    NQK8S_METHODS_NetworkingV1beta1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
