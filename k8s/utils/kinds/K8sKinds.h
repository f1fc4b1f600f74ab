// What the library knows about each kind it handles, written once: the generated-client
// calls that serve it, its scope and model, how it is created and replaced, how it is read
// for export, when it counts as ready and how long its deletion is waited for. The probe,
// deletion, readiness, export and creation paths take their rows from the registry at the
// end of this file: adding a kind is adding one entry there.
//
// An entry is a descriptor type, or a set of descriptors of one kind in several API
// versions of which one is chosen per call (Served<Choice, ...>). A descriptor names only
// the calls its kind has: a kind without `remove` is not deleted by kind, one without
// `read` is not exported, one without `list` is not probed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/RJError.h"
#include "k8s/utils/records/K8sRecords.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"

namespace k8s_kinds {

namespace model = io::kubernetes::client::model;

// Where the object lives, which fixes the arguments of its calls: namespaced kinds take a
// namespace, OpenShift kinds take the OpenShift API's argument lists (and a delete body),
// cluster-scoped kinds take no namespace.
enum class Scope { Namespaced, OpenShift, Cluster };

// What a typed creation does once the create call succeeded.
enum class After {
    Nothing,
    PodReady,       // always wait until the pod runs
    ReadyReplicas,  // wait while the returned status reads 0 ready replicas
    NumberReady,    // wait while the returned status reads 0 ready daemon pods
    AlphaSnapshot,  // v1alpha1 snapshots: report an error at once, else wait unless ready
};

// When WaitForReady counts the object ready; Never: it is not waited for.
enum class Ready { Never, Pod, Replicas, Snapshot, Bound };

// What an object still listed when its deletion times out says of itself.
enum class DeleteState { None, LastCondition, Phase, NamespacePhase, ErrorMessage };

// Where a snapshot names the content it is bound to.
enum class Bound { Status, Spec };

// Messages of a failed export read; %s is the resource name.
constexpr char kAppMissing[] = "App [%s] not found";
constexpr char kVolumeMissing[] = "pvc [%s] not found";

// The defaults of a descriptor; each kind overrides what differs.
template <typename M, typename L, Scope S>
struct Kind {
    using Model = M;
    using ListModel = L;
    static constexpr Scope scope = S;
    static constexpr After after = After::Nothing;
    static constexpr Ready ready = Ready::Never;
    static constexpr DeleteState deleteState = DeleteState::None;
    // Seconds of pauses a deletion waits for the object to go.
    static constexpr int deleteBudget = S == Scope::Namespaced ? 180 : 90;
    // False: deleted only as part of another object's deletion, never by its own kind.
    static constexpr bool deletedByKind = true;
    static constexpr const char* exportMissing = kAppMissing;
    // Whether the existence probe hands the object it found back.
    static constexpr bool probeHandsBack = true;
    // Whether a saved manifest of the kind is created by CreateK8sObj.
    static constexpr bool fromManifest = true;
    // Sent as the saved YAML text itself, not through a model.
    static constexpr bool rawManifest = false;
    // Whether a refused typed create also carries the typed member's location.
    static constexpr bool locateCreateFailure = false;
};

// ---- Choosing the served version ----

// The snapshot kinds, by the version the connection found: v1, v1beta1, v1alpha1.
struct BySnapshotVersion {
    static CYmError Pick(std::size_t& index);
};
// Ingress: networking.k8s.io/v1 where the cluster serves it, else v1beta1.
struct ByIngressVersion {
    static CYmError Pick(std::size_t& index);
};

template <typename Choice, typename... Variants>
struct Served {
    using First = std::tuple_element_t<0, std::tuple<Variants...>>;
    static constexpr const char* name = First::name;
};

template <typename K>
struct Tag {
    using type = K;
};

// What Apply does when no version can be chosen: fail, or go with the oldest variant.
enum class Unchosen { Fail, Oldest };

// Runs `f` with the Tag of the descriptor in use: the entry itself, or the variant its
// choice picks for this call. `f` returns a CYmError; a failed choice is returned instead,
// unless the caller takes the oldest variant then.
template <typename Entry>
struct Variants {
    using First = Entry;
    template <typename F>
    static CYmError Apply(F&& f, Unchosen = Unchosen::Fail) {
        return f(Tag<Entry>{});
    }
};
template <typename Choice, typename... V>
struct Variants<Served<Choice, V...>> {
    using First = typename Served<Choice, V...>::First;
    template <typename F>
    static CYmError Apply(F&& f, Unchosen unchosen = Unchosen::Fail) {
        std::size_t index = 0;
        CYmError result = Choice::Pick(index);
        if (result.IsError() && unchosen == Unchosen::Fail) return result.Push(RJ_LOCATION);
        if (result.IsError()) index = sizeof...(V) - 1;
        std::size_t at = 0;
        ((at++ == index ? (void)(result = f(Tag<V>{})) : (void)0), ...);
        return result;
    }
};

// ---- What an entry offers ----

#define NQ_KIND_HAS(member)                                                                     \
    template <typename K, typename = void>                                                      \
    struct Has_##member : std::false_type {};                                                   \
    template <typename K>                                                                       \
    struct Has_##member<K, std::void_t<decltype(K::member)>> : std::true_type {};
NQ_KIND_HAS(create)
NQ_KIND_HAS(replace)
NQ_KIND_HAS(read)
NQ_KIND_HAS(list)
NQ_KIND_HAS(remove)
#undef NQ_KIND_HAS

// What each path handles, asked of an entry's first descriptor.
template <typename K>
struct Probed : std::bool_constant<Has_list<K>::value> {};
template <typename K>
struct Deleted : std::bool_constant<Has_remove<K>::value && Has_list<K>::value && K::deletedByKind> {};
template <typename K>
struct Waited : std::bool_constant<K::ready != Ready::Never> {};
template <typename K>
struct Exported : std::bool_constant<Has_read<K>::value> {};
template <typename K>
struct Restored : std::bool_constant<Has_create<K>::value && K::fromManifest> {};

// ---- The descriptors ----

// One generated-client method on the bundle of the call, arguments passed on.
#define NQ_KIND_CALLS(member, create_, replace_, read_, list_, remove_)     \
    static constexpr auto create = K8S_CALL(member, create_);                \
    static constexpr auto replace = K8S_CALL(member, replace_);              \
    static constexpr auto read = K8S_CALL(member, read_);                    \
    static constexpr auto list = K8S_CALL(member, list_);                    \
    static constexpr auto remove = K8S_CALL(member, remove_);

struct Pod : Kind<model::PodV1, model::PodListV1, Scope::Namespaced> {
    static constexpr const char* name = "Pod";
    NQ_KIND_CALLS(core_v1_api, createNamespacedPod, replaceNamespacedPod, readNamespacedPod, listNamespacedPod,
                  deleteNamespacedPod)
    static constexpr After after = After::PodReady;
    static constexpr Ready ready = Ready::Pod;
    static constexpr DeleteState deleteState = DeleteState::LastCondition;
    static constexpr bool locateCreateFailure = true;
};
// Claims are never replaced in place: an existing one stays as it is.
struct PersistentVolumeClaim : Kind<model::PersistentVolumeClaimV1, model::PersistentVolumeClaimListV1, Scope::Namespaced> {
    static constexpr const char* name = "PersistentVolumeClaim";
    static constexpr auto create = K8S_CALL(core_v1_api, createNamespacedPersistentVolumeClaim);
    static constexpr auto read = K8S_CALL(core_v1_api, readNamespacedPersistentVolumeClaim);
    static constexpr auto list = K8S_CALL(core_v1_api, listNamespacedPersistentVolumeClaim);
    static constexpr auto remove = K8S_CALL(core_v1_api, deleteNamespacedPersistentVolumeClaim);
    static constexpr DeleteState deleteState = DeleteState::LastCondition;
    static constexpr const char* exportMissing = kVolumeMissing;
    static constexpr Ready ready = Ready::Bound;
};
struct PersistentVolume : Kind<model::PersistentVolumeV1, model::PersistentVolumeListV1, Scope::Cluster> {
    static constexpr const char* name = "PersistentVolume";
    static constexpr auto create = K8S_CALL(core_v1_api, createPersistentVolume);
    static constexpr auto read = K8S_CALL(core_v1_api, readPersistentVolume);
    static constexpr auto list = K8S_CALL(core_v1_api, listPersistentVolume);
    static constexpr auto remove = K8S_CALL(core_v1_api, deletePersistentVolume);
    static constexpr DeleteState deleteState = DeleteState::Phase;
    static constexpr const char* exportMissing = kVolumeMissing;
    static constexpr bool fromManifest = false;
};

// The snapshot kinds, one descriptor per version.
#define NQ_SNAPSHOT_CONTENT(Name, member, Suffix)                                                      \
    struct Name : Kind<model::VolumeSnapshotContent##Suffix, model::VolumeSnapshotContentList##Suffix, \
                       Scope::Cluster> {                                                              \
        static constexpr const char* name = "VolumeSnapshotContent";                                  \
        static constexpr auto create = K8S_CALL(member, createVolumeSnapshotContent);                 \
        static constexpr auto read = K8S_CALL(member, readVolumeSnapshotContent);                     \
        static constexpr auto list = K8S_CALL(member, listVolumeSnapshotContent);                     \
        static constexpr auto remove = K8S_CALL(member, deleteVolumeSnapshotContent);                 \
        static constexpr auto patch = K8S_CALL(member, patchVolumeSnapshotContent);                   \
        static constexpr const char* exportMissing = kVolumeMissing;                                  \
        static constexpr bool probeHandsBack = false;                                                 \
        static constexpr bool deletedByKind = false;                                                  \
        static constexpr bool fromManifest = false;
#define NQ_SNAPSHOT(Name, member, Suffix)                                                                       \
    struct Name : Kind<model::VolumeSnapshot##Suffix, model::VolumeSnapshotList##Suffix, Scope::Namespaced> {    \
        static constexpr const char* name = "VolumeSnapshot";                                                   \
        static constexpr auto create = K8S_CALL(member, createNamespacedVolumeSnapshot);                        \
        static constexpr auto read = K8S_CALL(member, readNamespacedVolumeSnapshot);                            \
        static constexpr auto list = K8S_CALL(member, listNamespacedVolumeSnapshot);                            \
        static constexpr auto remove = K8S_CALL(member, deleteNamespacedVolumeSnapshot);                        \
        /* Not `replace`: a snapshot is never replaced in place by a create, only its marks written. */         \
        static constexpr auto update = K8S_CALL(member, replaceNamespacedVolumeSnapshot);                       \
        static constexpr Ready ready = Ready::Snapshot;                                                         \
        static constexpr DeleteState deleteState = DeleteState::ErrorMessage;                                   \
        static constexpr const char* exportMissing = kVolumeMissing;
#define NQ_SNAPSHOT_CLASS(Name, member, Suffix)                                                                 \
    struct Name : Kind<model::VolumeSnapshotClass##Suffix, model::VolumeSnapshotClassList##Suffix, Scope::Cluster> { \
        static constexpr const char* name = "VolumeSnapshotClass";                                              \
        static constexpr auto read = K8S_CALL(member, readVolumeSnapshotClass);                                 \
        static constexpr const char* exportMissing = kVolumeMissing;                                            \
    };

NQ_SNAPSHOT_CONTENT(VolumeSnapshotContent, storage_v1_api, V1)
    static constexpr DeleteState deleteState = DeleteState::ErrorMessage;
};
NQ_SNAPSHOT_CONTENT(VolumeSnapshotContentBeta, storage_v1beta1_api, V1beta1)
    static constexpr DeleteState deleteState = DeleteState::ErrorMessage;
    static constexpr bool locateCreateFailure = true;
};
NQ_SNAPSHOT_CONTENT(VolumeSnapshotContentAlpha, storage_v1alpha1_api, V1alpha1)
    static constexpr bool locateCreateFailure = true;
};
NQ_SNAPSHOT(VolumeSnapshot, storage_v1_api, V1)
    using BoundContent = VolumeSnapshotContent;
    static constexpr Bound bound = Bound::Status;
};
NQ_SNAPSHOT(VolumeSnapshotBeta, storage_v1beta1_api, V1beta1)
    using BoundContent = VolumeSnapshotContentBeta;
    static constexpr Bound bound = Bound::Status;
};
// v1alpha1 names its content in the spec and reports readiness before it does.
NQ_SNAPSHOT(VolumeSnapshotAlpha, storage_v1alpha1_api, V1alpha1)
    using BoundContent = VolumeSnapshotContentAlpha;
    static constexpr Bound bound = Bound::Spec;
    static constexpr After after = After::AlphaSnapshot;
    static constexpr bool locateCreateFailure = true;
};
NQ_SNAPSHOT_CLASS(VolumeSnapshotClass, storage_v1_api, V1)
NQ_SNAPSHOT_CLASS(VolumeSnapshotClassBeta, storage_v1beta1_api, V1beta1)
NQ_SNAPSHOT_CLASS(VolumeSnapshotClassAlpha, storage_v1alpha1_api, V1alpha1)
#undef NQ_SNAPSHOT_CONTENT
#undef NQ_SNAPSHOT
#undef NQ_SNAPSHOT_CLASS

struct Deployment : Kind<model::DeploymentV1, model::DeploymentListV1, Scope::Namespaced> {
    static constexpr const char* name = "Deployment";
    NQ_KIND_CALLS(apps_v1_api, createNamespacedDeployment, replaceNamespacedDeployment, readNamespacedDeployment,
                  listNamespacedDeployment, deleteNamespacedDeployment)
    static constexpr After after = After::ReadyReplicas;
    static constexpr Ready ready = Ready::Replicas;
    static constexpr DeleteState deleteState = DeleteState::LastCondition;
    static constexpr bool locateCreateFailure = true;
};
struct DeploymentConfig : Kind<model::DeploymentConfigV1OpenShift, model::DeploymentConfigListV1OpenShift, Scope::OpenShift> {
    static constexpr const char* name = "DeploymentConfig";
    NQ_KIND_CALLS(apps_openshift_io_v1_api, createNamespacedDeploymentConfig, replaceNamespacedDeploymentConfig,
                  readNamespacedDeploymentConfig, listNamespacedDeploymentConfig, deleteNamespacedDeploymentConfig)
    static constexpr After after = After::ReadyReplicas;
    static constexpr Ready ready = Ready::Replicas;
    static constexpr DeleteState deleteState = DeleteState::LastCondition;
    static constexpr bool locateCreateFailure = true;
};
struct StatefulSet : Kind<model::StatefulSetV1, model::StatefulSetListV1, Scope::Namespaced> {
    static constexpr const char* name = "StatefulSet";
    NQ_KIND_CALLS(apps_v1_api, createNamespacedStatefulSet, replaceNamespacedStatefulSet, readNamespacedStatefulSet,
                  listNamespacedStatefulSet, deleteNamespacedStatefulSet)
    static constexpr After after = After::ReadyReplicas;
    static constexpr Ready ready = Ready::Replicas;
    static constexpr DeleteState deleteState = DeleteState::LastCondition;
};
struct DaemonSet : Kind<model::DaemonSetV1, model::DaemonSetListV1, Scope::Namespaced> {
    static constexpr const char* name = "DaemonSet";
    NQ_KIND_CALLS(apps_v1_api, createNamespacedDaemonSet, replaceNamespacedDaemonSet, readNamespacedDaemonSet,
                  listNamespacedDaemonSet, deleteNamespacedDaemonSet)
    static constexpr After after = After::NumberReady;
    static constexpr DeleteState deleteState = DeleteState::LastCondition;
};
struct ConfigMap : Kind<model::ConfigMapV1, model::ConfigMapListV1, Scope::Namespaced> {
    static constexpr const char* name = "ConfigMap";
    NQ_KIND_CALLS(core_v1_api, createNamespacedConfigMap, replaceNamespacedConfigMap, readNamespacedConfigMap,
                  listNamespacedConfigMap, deleteNamespacedConfigMap)
};
struct Secret : Kind<model::SecretV1, model::SecretListV1, Scope::Namespaced> {
    static constexpr const char* name = "Secret";
    NQ_KIND_CALLS(core_v1_api, createNamespacedSecret, replaceNamespacedSecret, readNamespacedSecret,
                  listNamespacedSecret, deleteNamespacedSecret)
};
struct ServiceAccount : Kind<model::ServiceAccountV1, model::ServiceAccountListV1, Scope::Namespaced> {
    static constexpr const char* name = "ServiceAccount";
    NQ_KIND_CALLS(core_v1_api, createNamespacedServiceAccount, replaceNamespacedServiceAccount,
                  readNamespacedServiceAccount, listNamespacedServiceAccount, deleteNamespacedServiceAccount)
};

// Roles and their bindings, and definitions, are not deleted by kind.
#define NQ_KIND_KEPT_CALLS(member, create_, replace_, read_, list_) \
    static constexpr auto create = K8S_CALL(member, create_);        \
    static constexpr auto replace = K8S_CALL(member, replace_);      \
    static constexpr auto read = K8S_CALL(member, read_);            \
    static constexpr auto list = K8S_CALL(member, list_);
struct Role : Kind<model::RoleV1, model::RoleListV1, Scope::Namespaced> {
    static constexpr const char* name = "Role";
    NQ_KIND_KEPT_CALLS(rbac_authorization_v1_api, createNamespacedRole, replaceNamespacedRole, readNamespacedRole,
                       listNamespacedRole)
};
struct RoleBinding : Kind<model::RoleBindingV1, model::RoleBindingListV1, Scope::Namespaced> {
    static constexpr const char* name = "RoleBinding";
    NQ_KIND_KEPT_CALLS(rbac_authorization_v1_api, createNamespacedRoleBinding, replaceNamespacedRoleBinding,
                       readNamespacedRoleBinding, listNamespacedRoleBinding)
};
struct ClusterRole : Kind<model::ClusterRoleV1, model::ClusterRoleListV1, Scope::Cluster> {
    static constexpr const char* name = "ClusterRole";
    NQ_KIND_KEPT_CALLS(rbac_authorization_v1_api, createClusterRole, replaceClusterRole, readClusterRole,
                       listClusterRole)
};
struct ClusterRoleBinding : Kind<model::ClusterRoleBindingV1, model::ClusterRoleBindingListV1, Scope::Cluster> {
    static constexpr const char* name = "ClusterRoleBinding";
    NQ_KIND_KEPT_CALLS(rbac_authorization_v1_api, createClusterRoleBinding, replaceClusterRoleBinding,
                       readClusterRoleBinding, listClusterRoleBinding)
};
#undef NQ_KIND_KEPT_CALLS

struct Service : Kind<model::ServiceV1, model::ServiceListV1, Scope::Namespaced> {
    static constexpr const char* name = "Service";
    NQ_KIND_CALLS(core_v1_api, createNamespacedService, replaceNamespacedService, readNamespacedService,
                  listNamespacedService, deleteNamespacedService)
};
struct Ingress : Kind<model::IngressV1, model::IngressListV1, Scope::Namespaced> {
    static constexpr const char* name = "Ingress";
    NQ_KIND_CALLS(networking_v1_api, createNamespacedIngress, replaceNamespacedIngress, readNamespacedIngress,
                  listNamespacedIngress, deleteNamespacedIngress)
};
struct IngressBeta : Kind<model::IngressV1beta1Networking, model::IngressListV1beta1Networking, Scope::Namespaced> {
    static constexpr const char* name = "Ingress";
    NQ_KIND_CALLS(networking_v1beta1_api, createNamespacedIngress, replaceNamespacedIngress, readNamespacedIngress,
                  listNamespacedIngress, deleteNamespacedIngress)
};
struct Route : Kind<model::RouteV1OpenShift, model::RouteListV1OpenShift, Scope::OpenShift> {
    static constexpr const char* name = "Route";
    NQ_KIND_CALLS(route_openshift_io_v1_api, createNamespacedRoute, replaceNamespacedRoute, readNamespacedRoute,
                  listNamespacedRoute, deleteNamespacedRoute)
};
struct Namespace : Kind<model::NamespaceV1, model::NamespaceListV1, Scope::Cluster> {
    static constexpr const char* name = "Namespace";
    NQ_KIND_CALLS(core_v1_api, createNamespace, replaceNamespace, readNamespace, listNamespace, deleteNamespace)
    static constexpr DeleteState deleteState = DeleteState::NamespacePhase;
};
struct StorageClass : Kind<model::StorageClassV1, model::StorageClassListV1, Scope::Cluster> {
    static constexpr const char* name = "StorageClass";
    NQ_KIND_CALLS(storage_v1_api, createStorageClass, replaceStorageClass, readStorageClass, listStorageClass,
                  deleteStorageClass)
    static constexpr const char* exportMissing = kVolumeMissing;
};
struct NetworkPolicy : Kind<model::NetworkPolicyV1, model::NetworkPolicyListV1, Scope::Namespaced> {
    static constexpr const char* name = "NetworkPolicy";
    NQ_KIND_CALLS(networking_v1_api, createNamespacedNetworkPolicy, replaceNamespacedNetworkPolicy,
                  readNamespacedNetworkPolicy, listNamespacedNetworkPolicy, deleteNamespacedNetworkPolicy)
};
// Cluster-scoped, but its deletion is waited for as long as a namespaced kind's.
struct MutatingWebhookConfiguration
    : Kind<model::MutatingWebhookConfigurationV1, model::MutatingWebhookConfigurationListV1, Scope::Cluster> {
    static constexpr const char* name = "MutatingWebhookConfiguration";
    NQ_KIND_CALLS(admissionregistration_v1_api, createMutatingWebhookConfiguration,
                  replaceMutatingWebhookConfiguration, readMutatingWebhookConfiguration,
                  listMutatingWebhookConfiguration, deleteMutatingWebhookConfiguration)
    static constexpr int deleteBudget = 180;
    static constexpr const char* exportMissing = "MutatingWebhookConfiguration [%s] not found";
};
// Created from its saved YAML as it is: the create call turns the null body it is given
// into an empty model and sends the manifest raw.
struct CustomResourceDefinition
    : Kind<model::CustomResourceDefinitionV1, model::CustomResourceDefinitionListV1, Scope::Cluster> {
    static constexpr const char* name = "CustomResourceDefinition";
    static constexpr auto create = [](std::nullptr_t, const std::string& contentType, rest_str_t& manifest) {
        return k8sclient::Calling()->apiextensions_v1_api->createCustomResourceDefinition(
            std::shared_ptr<model::CustomResourceDefinitionV1>(), boost::optional<std::string>(contentType),
            boost::optional<std::string&>(manifest));
    };
    static constexpr auto read = K8S_CALL(apiextensions_v1_api, readCustomResourceDefinition);
    static constexpr auto list = K8S_CALL(apiextensions_v1_api, listCustomResourceDefinition);
    static constexpr const char* exportMissing = "crd [%s] not found";
    static constexpr bool rawManifest = true;
};
#undef NQ_KIND_CALLS

}  // namespace k8s_kinds

// A build may add kinds of its own (the tests' registry check does).
#ifdef NQ_EXTRA_KINDS_HEADER
#include NQ_EXTRA_KINDS_HEADER
#endif

namespace k8s_kinds {

// ---- The registry ----

template <typename... Entries>
struct KindList {};

// The kinds served in several versions.
using VolumeSnapshots = Served<BySnapshotVersion, VolumeSnapshot, VolumeSnapshotBeta, VolumeSnapshotAlpha>;
using VolumeSnapshotContents =
    Served<BySnapshotVersion, VolumeSnapshotContent, VolumeSnapshotContentBeta, VolumeSnapshotContentAlpha>;
using VolumeSnapshotClasses = Served<BySnapshotVersion, VolumeSnapshotClass, VolumeSnapshotClassBeta, VolumeSnapshotClassAlpha>;
using Ingresses = Served<ByIngressVersion, Ingress, IngressBeta>;

using Registry = KindList<
    Pod, PersistentVolumeClaim, PersistentVolume, VolumeSnapshots, VolumeSnapshotContents, VolumeSnapshotClasses,
    Deployment, DeploymentConfig, StatefulSet, DaemonSet, ConfigMap, Secret, ServiceAccount, Role, RoleBinding,
    ClusterRole, ClusterRoleBinding, Service, Ingresses, Route, Namespace, StorageClass, NetworkPolicy,
    MutatingWebhookConfiguration, CustomResourceDefinition
#ifdef NQ_EXTRA_KINDS
    , NQ_EXTRA_KINDS
#endif
    >;

namespace detail {
template <template <typename> class Handles, typename F, typename... Entries>
bool FindIn(KindList<Entries...>, const std::string& kind, F& f) {
    bool found = false;
    auto visit = [&](auto tag) {
        using Entry = typename decltype(tag)::type;
        if constexpr (Handles<typename Variants<Entry>::First>::value) {
            if (!found && kind == Entry::name) {
                found = true;
                f(tag);
            }
        }
    };
    (visit(Tag<Entries>{}), ...);
    return found;
}
}  // namespace detail

// Calls `f` with the Tag of the registry entry of that kind name (compared exactly) among
// the entries that `Handles` accepts; false when there is none. Hand the tag's type to
// Variants<>::Apply to reach the descriptor of the version in use.
template <template <typename> class Handles, typename F>
bool Find(const std::string& kind, F&& f) {
    return detail::FindIn<Handles>(Registry{}, kind, f);
}

// Whether the registry has a descriptor of the kind (compared exactly). A kind it has none of
// (a custom resource, a release's PodDisruptionBudget) is read and made as the cluster serves
// it, found through discovery (K8sServed.h).
inline bool Described(const std::string& kind) {
    return Find<Exported>(kind, [](auto) {});
}

}  // namespace k8s_kinds
