// Workloads (apps/v1), and the objects of any custom resource, addressed by group, version and plural.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// AppsV1Api inherits its constructors from ApiBase and adds no state; its static Resource
// constants name what the generated operations address, while the custom-resource methods build
// their Resource at call time from strings.
class AppsV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // group carries only the group and version, with empty plural and kind; it is the Resource
    // handed to NQK8S_API_RESOURCES rather than to any object operation.
    static constexpr detail::Resource group{"apps", "v1", "", ""};
    // Each Resource lists group, version, lowercase plural and kind, in that order; the entries of
    // the method list below refer to these constants by name, so renaming one means editing every
    // entry that uses it.
    static constexpr detail::Resource deployments{"apps", "v1", "deployments", "Deployment"};
    // Stateful sets get the same six entries as deployments: create, read, replace, delete, a
    // namespaced list and a list across all namespaces.
    static constexpr detail::Resource statefulSets{"apps", "v1", "statefulsets", "StatefulSet"};
    // Daemon sets follow the same pattern; none of the three apps/v1 resources has a patch entry,
    // unlike claims, volumes and secrets in CoreV1Api.
    static constexpr detail::Resource daemonSets{"apps", "v1", "daemonsets", "DaemonSet"};

    // The operations: declared here, defined in AppsV1Api.cpp.
#define NQK8S_METHODS_AppsV1Api                                                                                 \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedDeployment, DeploymentV1, deployments)                                      \
    NQK8S_READ_NS(readNamespacedDeployment, DeploymentV1, deployments)                                          \
    NQK8S_REPLACE_NS(replaceNamespacedDeployment, DeploymentV1, deployments)                                    \
    NQK8S_DELETE_NS(deleteNamespacedDeployment, deployments)                                                    \
    NQK8S_LIST_NS(listNamespacedDeployment, DeploymentListV1, deployments)                                      \
    NQK8S_LIST(listDeploymentForAllNamespaces, DeploymentListV1, deployments)                                   \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedStatefulSet, StatefulSetV1, statefulSets)                                   \
    NQK8S_READ_NS(readNamespacedStatefulSet, StatefulSetV1, statefulSets)                                       \
    NQK8S_REPLACE_NS(replaceNamespacedStatefulSet, StatefulSetV1, statefulSets)                                 \
    NQK8S_DELETE_NS(deleteNamespacedStatefulSet, statefulSets)                                                  \
    NQK8S_LIST_NS(listNamespacedStatefulSet, StatefulSetListV1, statefulSets)                                   \
    NQK8S_LIST(listStatefulSetForAllNamespaces, StatefulSetListV1, statefulSets)                                \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedDaemonSet, DaemonSetV1, daemonSets)                                         \
    NQK8S_READ_NS(readNamespacedDaemonSet, DaemonSetV1, daemonSets)                                             \
    NQK8S_REPLACE_NS(replaceNamespacedDaemonSet, DaemonSetV1, daemonSets)                                       \
    NQK8S_DELETE_NS(deleteNamespacedDaemonSet, daemonSets)                                                      \
    NQK8S_LIST_NS(listNamespacedDaemonSet, DaemonSetListV1, daemonSets)                                         \
    NQK8S_LIST(listDaemonSetForAllNamespaces, DaemonSetListV1, daemonSets)
    // The #define above only records the list; this line is what places its entries in the class.
    // AppsV1Api.cpp expands the same name a second time, so every entry must build valid code in
    // both settings.
    NQK8S_METHODS_AppsV1Api

    // Custom resources. The argument orders are those the callers use: create and
    // list take (namespace, plural, group, version), delete (name, namespace, plural,
    // group, version), read (name, namespace, group, version, plural).
    NQK8S_TASK(CRObjectV1) createNamespacedCRObject(utility::string_t namespace_, utility::string_t plural,
                                                    utility::string_t group, utility::string_t version,
                                                    std::shared_ptr<NQK8S_MODEL_T(CRObjectV1)> body,
                                                    NQK8S_RAW_PARAMS, NQK8S_WRITE_PARAMS);
    // pretty defaults to boost::none, so it can be left out.
    NQK8S_TASK(CRObjectV1) readNamespacedCRObject(utility::string_t name, utility::string_t namespace_,
                                                  utility::string_t group, utility::string_t version,
                                                  utility::string_t plural, NQK8S_RAW_PARAMS,
                                                  boost::optional<utility::string_t> pretty = boost::none);
    // Returns a StatusV1, not the deleted object; the delete options come in through
    // NQK8S_DELETE_TAIL.
    NQK8S_TASK(StatusV1) deleteNamespacedCRObject(utility::string_t name, utility::string_t namespace_,
                                                  utility::string_t plural, utility::string_t group,
                                                  utility::string_t version, NQK8S_RAW_PARAMS, NQK8S_DELETE_TAIL);
    // Lists the objects of one namespace; the filters of NQK8S_LIST_PARAMS are sent as the query
    // by the definition.
    NQK8S_TASK(CRObjectListV1) listNamespacedCRObject(utility::string_t namespace_, utility::string_t plural,
                                                      utility::string_t group, utility::string_t version,
                                                      NQK8S_RAW_PARAMS, NQK8S_LIST_PARAMS);
    // No namespace argument: the definition passes a null namespace pointer to call where the
    // namespaced list passes one.
    NQK8S_TASK(CRObjectListV1) listCRObjectForAllNamespaces(utility::string_t plural, utility::string_t group,
                                                            utility::string_t version, NQK8S_RAW_PARAMS,
                                                            NQK8S_LIST_PARAMS);
    // The same of a cluster-scoped resource; the argument orders follow the namespaced ones.
    NQK8S_TASK(CRObjectV1) createClusterCRObject(utility::string_t plural, utility::string_t group,
                                                 utility::string_t version,
                                                 std::shared_ptr<NQK8S_MODEL_T(CRObjectV1)> body, NQK8S_RAW_PARAMS,
                                                 NQK8S_WRITE_PARAMS);
    // No cluster-scoped delete or list is declared among these methods; for cluster-scoped custom
    // resources only create and read exist.
    NQK8S_TASK(CRObjectV1) readClusterCRObject(utility::string_t name, utility::string_t group,
                                               utility::string_t version, utility::string_t plural,
                                               NQK8S_RAW_PARAMS,
                                               boost::optional<utility::string_t> pretty = boost::none);
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
