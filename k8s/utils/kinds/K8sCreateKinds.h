// The kinds the library creates, one descriptor each: the model, where the object lives
// (which creation template sends it), the generated-client calls that create and replace
// it, and what a typed creation does once the object is created. The typed creation
// members and the creation from a manifest are written once over these descriptors.
#pragma once

#include <type_traits>
#include <utility>

#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/records/K8sRecords.h"
#include "kubeclient/model/Models.h"

namespace k8s_kinds {

namespace model = io::kubernetes::client::model;

// Which creation template sends the object: namespaced kinds skip an owned request,
// OpenShift kinds take the OpenShift API's shorter argument lists, cluster-scoped kinds
// take no namespace.
enum class Scope { Namespaced, OpenShift, Cluster };

// What a typed creation does once the create call succeeded.
enum class After {
    Nothing,
    PodReady,       // always wait until the pod runs
    ReadyReplicas,  // wait while the returned status reads 0 ready replicas
    NumberReady,    // wait while the returned status reads 0 ready daemon pods
    AlphaSnapshot,  // v1alpha1 snapshots: report an error at once, else wait unless ready
};

// One generated-client method on the bundle current when it runs, arguments passed on.
#define K8S_KIND_CALL(member, method) \
    [](auto&&... a) { return k8sclient::Current()->member->method(std::forward<decltype(a)>(a)...); }

template <typename M, Scope S, After A = After::Nothing>
struct Kind {
    using Model = M;
    static constexpr Scope scope = S;
    static constexpr After after = A;
    // Whether a refused create carries the typed member's own location too.
    static constexpr bool locateCreateFailure = false;
};

struct Pod : Kind<model::PodV1, Scope::Namespaced, After::PodReady> {
    static constexpr bool locateCreateFailure = true;
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createNamespacedPod);
    static constexpr auto replace = K8S_KIND_CALL(core_v1_api, replaceNamespacedPod);
};
struct PersistentVolumeClaim : Kind<model::PersistentVolumeClaimV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createNamespacedPersistentVolumeClaim);
};
struct PersistentVolume : Kind<model::PersistentVolumeV1, Scope::Cluster> {
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createPersistentVolume);
};
struct VolumeSnapshotAlpha : Kind<model::VolumeSnapshotV1alpha1, Scope::Namespaced, After::AlphaSnapshot> {
    static constexpr bool locateCreateFailure = true;
    static constexpr auto create = K8S_KIND_CALL(storage_v1alpha1_api, createNamespacedVolumeSnapshot);
};
struct VolumeSnapshotBeta : Kind<model::VolumeSnapshotV1beta1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(storage_v1beta1_api, createNamespacedVolumeSnapshot);
};
struct VolumeSnapshot : Kind<model::VolumeSnapshotV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(storage_v1_api, createNamespacedVolumeSnapshot);
};
struct VolumeSnapshotContentAlpha : Kind<model::VolumeSnapshotContentV1alpha1, Scope::Cluster> {
    static constexpr bool locateCreateFailure = true;
    static constexpr auto create = K8S_KIND_CALL(storage_v1alpha1_api, createVolumeSnapshotContent);
};
struct VolumeSnapshotContentBeta : Kind<model::VolumeSnapshotContentV1beta1, Scope::Cluster> {
    static constexpr bool locateCreateFailure = true;
    static constexpr auto create = K8S_KIND_CALL(storage_v1beta1_api, createVolumeSnapshotContent);
};
struct VolumeSnapshotContent : Kind<model::VolumeSnapshotContentV1, Scope::Cluster> {
    static constexpr auto create = K8S_KIND_CALL(storage_v1_api, createVolumeSnapshotContent);
};
struct Deployment : Kind<model::DeploymentV1, Scope::Namespaced, After::ReadyReplicas> {
    static constexpr bool locateCreateFailure = true;
    static constexpr auto create = K8S_KIND_CALL(apps_v1_api, createNamespacedDeployment);
    static constexpr auto replace = K8S_KIND_CALL(apps_v1_api, replaceNamespacedDeployment);
};
struct DeploymentConfig : Kind<model::DeploymentConfigV1OpenShift, Scope::OpenShift, After::ReadyReplicas> {
    static constexpr bool locateCreateFailure = true;
    static constexpr auto create = K8S_KIND_CALL(apps_openshift_io_v1_api, createNamespacedDeploymentConfig);
    static constexpr auto replace = K8S_KIND_CALL(apps_openshift_io_v1_api, replaceNamespacedDeploymentConfig);
};
struct StatefulSet : Kind<model::StatefulSetV1, Scope::Namespaced, After::ReadyReplicas> {
    static constexpr auto create = K8S_KIND_CALL(apps_v1_api, createNamespacedStatefulSet);
    static constexpr auto replace = K8S_KIND_CALL(apps_v1_api, replaceNamespacedStatefulSet);
};
struct DaemonSet : Kind<model::DaemonSetV1, Scope::Namespaced, After::NumberReady> {
    static constexpr auto create = K8S_KIND_CALL(apps_v1_api, createNamespacedDaemonSet);
    static constexpr auto replace = K8S_KIND_CALL(apps_v1_api, replaceNamespacedDaemonSet);
};
struct ConfigMap : Kind<model::ConfigMapV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createNamespacedConfigMap);
    static constexpr auto replace = K8S_KIND_CALL(core_v1_api, replaceNamespacedConfigMap);
};
struct Secret : Kind<model::SecretV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createNamespacedSecret);
    static constexpr auto replace = K8S_KIND_CALL(core_v1_api, replaceNamespacedSecret);
};
struct ServiceAccount : Kind<model::ServiceAccountV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createNamespacedServiceAccount);
    static constexpr auto replace = K8S_KIND_CALL(core_v1_api, replaceNamespacedServiceAccount);
};
struct Role : Kind<model::RoleV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(rbac_authorization_v1_api, createNamespacedRole);
    static constexpr auto replace = K8S_KIND_CALL(rbac_authorization_v1_api, replaceNamespacedRole);
};
struct RoleBinding : Kind<model::RoleBindingV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(rbac_authorization_v1_api, createNamespacedRoleBinding);
    static constexpr auto replace = K8S_KIND_CALL(rbac_authorization_v1_api, replaceNamespacedRoleBinding);
};
struct ClusterRole : Kind<model::ClusterRoleV1, Scope::Cluster> {
    static constexpr auto create = K8S_KIND_CALL(rbac_authorization_v1_api, createClusterRole);
    static constexpr auto replace = K8S_KIND_CALL(rbac_authorization_v1_api, replaceClusterRole);
};
struct ClusterRoleBinding : Kind<model::ClusterRoleBindingV1, Scope::Cluster> {
    static constexpr auto create = K8S_KIND_CALL(rbac_authorization_v1_api, createClusterRoleBinding);
    static constexpr auto replace = K8S_KIND_CALL(rbac_authorization_v1_api, replaceClusterRoleBinding);
};
struct Service : Kind<model::ServiceV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createNamespacedService);
    static constexpr auto replace = K8S_KIND_CALL(core_v1_api, replaceNamespacedService);
};
struct IngressBeta : Kind<model::IngressV1beta1Networking, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(networking_v1beta1_api, createNamespacedIngress);
    static constexpr auto replace = K8S_KIND_CALL(networking_v1beta1_api, replaceNamespacedIngress);
};
struct Ingress : Kind<model::IngressV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(networking_v1_api, createNamespacedIngress);
    static constexpr auto replace = K8S_KIND_CALL(networking_v1_api, replaceNamespacedIngress);
};
struct Route : Kind<model::RouteV1OpenShift, Scope::OpenShift> {
    static constexpr auto create = K8S_KIND_CALL(route_openshift_io_v1_api, createNamespacedRoute);
    static constexpr auto replace = K8S_KIND_CALL(route_openshift_io_v1_api, replaceNamespacedRoute);
};
struct Namespace : Kind<model::NamespaceV1, Scope::Cluster> {
    static constexpr auto create = K8S_KIND_CALL(core_v1_api, createNamespace);
    static constexpr auto replace = K8S_KIND_CALL(core_v1_api, replaceNamespace);
};
struct StorageClass : Kind<model::StorageClassV1, Scope::Cluster> {
    static constexpr auto create = K8S_KIND_CALL(storage_v1_api, createStorageClass);
    static constexpr auto replace = K8S_KIND_CALL(storage_v1_api, replaceStorageClass);
};
struct NetworkPolicy : Kind<model::NetworkPolicyV1, Scope::Namespaced> {
    static constexpr auto create = K8S_KIND_CALL(networking_v1_api, createNamespacedNetworkPolicy);
    static constexpr auto replace = K8S_KIND_CALL(networking_v1_api, replaceNamespacedNetworkPolicy);
};
struct MutatingWebhookConfiguration : Kind<model::MutatingWebhookConfigurationV1, Scope::Cluster> {
    static constexpr auto create = K8S_KIND_CALL(admissionregistration_v1_api, createMutatingWebhookConfiguration);
    static constexpr auto replace = K8S_KIND_CALL(admissionregistration_v1_api, replaceMutatingWebhookConfiguration);
};
// Created from its YAML as it is: no request model. Its create call turns the null body
// the member passes into an empty model and sends the manifest raw.
struct CustomResourceDefinition : Kind<model::CustomResourceDefinitionV1, Scope::Cluster> {
    static constexpr auto create = [](std::nullptr_t, const std::string& contentType, rest_str_t& manifest) {
        return k8sclient::Current()->apiextensions_v1_api->createCustomResourceDefinition(
            std::shared_ptr<model::CustomResourceDefinitionV1>(), boost::optional<std::string>(contentType),
            boost::optional<std::string&>(manifest));
    };
};

#undef K8S_KIND_CALL

// Kinds a manifest may replace in place; the others are created only.
template <typename K, typename = void>
struct Replaceable : std::false_type {};
template <typename K>
struct Replaceable<K, std::void_t<decltype(K::replace)>> : std::true_type {};

}  // namespace k8s_kinds
