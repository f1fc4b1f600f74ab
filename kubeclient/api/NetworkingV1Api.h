// Network policies and Ingress of networking.k8s.io/v1.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// NetworkingV1Api adds no state to ApiBase; its operations come from the macro list, with the
// group constant used for NQK8S_API_RESOURCES.
class NetworkingV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // Group and version only, with empty plural and kind, for NQK8S_API_RESOURCES.
    static constexpr detail::Resource group{"networking.k8s.io", "v1", "", ""};
    // Both resource constants repeat the group and version of group; only plural and kind differ.
    static constexpr detail::Resource networkPolicies{"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy"};
    // These ingresses are v1 and read into IngressV1; NetworkingV1beta1Api declares the same
    // method names against v1beta1 and another model type.
    static constexpr detail::Resource ingresses{"networking.k8s.io", "v1", "ingresses", "Ingress"};

    // The operations: declared here, defined in NetworkingV1Api.cpp.
#define NQK8S_METHODS_NetworkingV1Api                                                                           \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedNetworkPolicy, NetworkPolicyV1, networkPolicies)                            \
    NQK8S_READ_NS(readNamespacedNetworkPolicy, NetworkPolicyV1, networkPolicies)                                \
    NQK8S_REPLACE_NS(replaceNamespacedNetworkPolicy, NetworkPolicyV1, networkPolicies)                          \
    NQK8S_DELETE_NS(deleteNamespacedNetworkPolicy, networkPolicies)                                             \
    NQK8S_LIST_NS(listNamespacedNetworkPolicy, NetworkPolicyListV1, networkPolicies)                            \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedIngress, IngressV1, ingresses)                                              \
    NQK8S_READ_NS(readNamespacedIngress, IngressV1, ingresses)                                                  \
    NQK8S_REPLACE_NS(replaceNamespacedIngress, IngressV1, ingresses)                                            \
    NQK8S_DELETE_NS(deleteNamespacedIngress, ingresses)                                                         \
    NQK8S_LIST_NS(listNamespacedIngress, IngressListV1, ingresses)
    // Unlike CoreV1Api and AppsV1Api, this list has no all-namespace list entries and no patch
    // entries, only namespaced operations.
    NQK8S_METHODS_NetworkingV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
