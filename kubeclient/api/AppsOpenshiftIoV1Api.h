// OpenShift's DeploymentConfig (apps.openshift.io/v1).
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Adds no constructors of its own: ApiBase's are inherited.
class AppsOpenshiftIoV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // Group and version alone, for the NQK8S_API_RESOURCES entry; the last two strings stay empty.
    static constexpr detail::Resource group{"apps.openshift.io", "v1", "", ""};
    // Names the group, version, "deploymentconfigs" and "DeploymentConfig"; all six operation
    // entries below take it.
    static constexpr detail::Resource deploymentConfigs{"apps.openshift.io", "v1", "deploymentconfigs", "DeploymentConfig"};

    // The operations: declared here, defined in AppsOpenshiftIoV1Api.cpp.
#define NQK8S_METHODS_AppsOpenshiftIoV1Api                                                                      \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_OS_CREATE_NS(createNamespacedDeploymentConfig, DeploymentConfigV1OpenShift, deploymentConfigs)        \
    NQK8S_READ_NS(readNamespacedDeploymentConfig, DeploymentConfigV1OpenShift, deploymentConfigs)               \
    NQK8S_OS_REPLACE_NS(replaceNamespacedDeploymentConfig, DeploymentConfigV1OpenShift, deploymentConfigs)      \
    NQK8S_OS_DELETE_NS(deleteNamespacedDeploymentConfig, deploymentConfigs)                                     \
    NQK8S_OS_LIST_NS(listNamespacedDeploymentConfig, DeploymentConfigListV1OpenShift, deploymentConfigs)        \
    NQK8S_OS_LIST(listDeploymentConfigForAllNamespaces, DeploymentConfigListV1OpenShift, deploymentConfigs)
    // This expansion declares the operations. The .cpp expands the same macro with NQK8S_IN set to
    // this class after including ApiDefinitions.h, which turns each entry into a definition.
    // Declarations and definitions thus come from one list and cannot drift apart.
    NQK8S_METHODS_AppsOpenshiftIoV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
