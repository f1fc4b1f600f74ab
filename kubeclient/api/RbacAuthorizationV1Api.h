// Roles and bindings (rbac.authorization.k8s.io/v1).
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// RbacAuthorizationV1Api adds no state to ApiBase; it pairs two namespaced resources, roles and
// role bindings, with their cluster-wide counterparts.
class RbacAuthorizationV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // group has empty plural and kind and serves only NQK8S_API_RESOURCES.
    static constexpr detail::Resource group{"rbac.authorization.k8s.io", "v1", "", ""};
    // Roles and role bindings are namespaced: their entries use the _NS macros and include a
    // namespaced list but no list over all namespaces.
    static constexpr detail::Resource roles{"rbac.authorization.k8s.io", "v1", "roles", "Role"};
    static constexpr detail::Resource roleBindings{"rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding"};
    // Cluster roles are cluster-scoped, so their entries use the forms without _NS, and their
    // plain list is the only list they get.
    static constexpr detail::Resource clusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole"};
    // Cluster role bindings likewise use the forms without _NS, read into ClusterRoleBindingV1 and
    // ClusterRoleBindingListV1.
    static constexpr detail::Resource clusterRoleBindings{"rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding"};

    // The operations: declared here, defined in RbacAuthorizationV1Api.cpp.
#define NQK8S_METHODS_RbacAuthorizationV1Api                                                                    \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedRole, RoleV1, roles)                                                        \
    NQK8S_READ_NS(readNamespacedRole, RoleV1, roles)                                                            \
    NQK8S_REPLACE_NS(replaceNamespacedRole, RoleV1, roles)                                                      \
    NQK8S_DELETE_NS(deleteNamespacedRole, roles)                                                                \
    NQK8S_LIST_NS(listNamespacedRole, RoleListV1, roles)                                                        \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedRoleBinding, RoleBindingV1, roleBindings)                                   \
    NQK8S_READ_NS(readNamespacedRoleBinding, RoleBindingV1, roleBindings)                                       \
    NQK8S_REPLACE_NS(replaceNamespacedRoleBinding, RoleBindingV1, roleBindings)                                 \
    NQK8S_DELETE_NS(deleteNamespacedRoleBinding, roleBindings)                                                  \
    NQK8S_LIST_NS(listNamespacedRoleBinding, RoleBindingListV1, roleBindings)                                   \
                                                                                                                \
    NQK8S_CREATE(createClusterRole, ClusterRoleV1, clusterRoles)                                                \
    NQK8S_READ(readClusterRole, ClusterRoleV1, clusterRoles)                                                    \
    NQK8S_REPLACE(replaceClusterRole, ClusterRoleV1, clusterRoles)                                              \
    NQK8S_DELETE(deleteClusterRole, clusterRoles)                                                               \
    NQK8S_LIST(listClusterRole, ClusterRoleListV1, clusterRoles)                                                \
                                                                                                                \
    NQK8S_CREATE(createClusterRoleBinding, ClusterRoleBindingV1, clusterRoleBindings)                           \
    NQK8S_READ(readClusterRoleBinding, ClusterRoleBindingV1, clusterRoleBindings)                               \
    NQK8S_REPLACE(replaceClusterRoleBinding, ClusterRoleBindingV1, clusterRoleBindings)                         \
    NQK8S_DELETE(deleteClusterRoleBinding, clusterRoleBindings)                                                 \
    NQK8S_LIST(listClusterRoleBinding, ClusterRoleBindingListV1, clusterRoleBindings)
    // Expanded here for the members and again in RbacAuthorizationV1Api.cpp with NQK8S_IN set;
    // none of the twenty resource entries is a patch.
    NQK8S_METHODS_RbacAuthorizationV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
