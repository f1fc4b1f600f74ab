// The core group (v1): pods, claims, volumes, namespaces, config maps, secrets, service accounts, services.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// CoreV1Api inherits ApiBase's constructors and holds no state of its own; all its operations come
// from the macro list, each entry naming a method, a model type where one is returned, and one of
// the Resource constants below, mixing namespaced (_NS) and cluster-scoped forms.
class CoreV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // The core group's name is the empty string, as in Kubernetes itself; this constant, with
    // empty plural and kind as well, is used only for NQK8S_API_RESOURCES.
    static constexpr detail::Resource group{"", "v1", "", ""};
    // Each constant is (group, version, lowercase plural, kind); pods gets the usual six entries:
    // namespaced create, read, replace and delete, a namespaced list, and a list over all
    // namespaces.
    static constexpr detail::Resource pods{"", "v1", "pods", "Pod"};
    // The constant is named claims but its plural is persistentvolumeclaims; the method names use
    // the long form, e.g. readNamespacedPersistentVolumeClaim.
    static constexpr detail::Resource claims{"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim"};
    // Persistent volumes are cluster-scoped in Kubernetes, so the list pairs them with
    // NQK8S_CREATE, NQK8S_READ and the other forms without _NS, and gives them a single plain
    // list.
    static constexpr detail::Resource volumes{"", "v1", "persistentvolumes", "PersistentVolume"};
    // Namespaces are likewise cluster-scoped and use the forms without _NS; unlike volumes they
    // have no patch entry.
    static constexpr detail::Resource namespaces{"", "v1", "namespaces", "Namespace"};
    // Config maps get create, read, replace, delete and both lists, but no patch.
    static constexpr detail::Resource configMaps{"", "v1", "configmaps", "ConfigMap"};
    // Secrets, claims and volumes are the only core resources given a patch entry.
    static constexpr detail::Resource secrets{"", "v1", "secrets", "Secret"};
    // Service accounts follow the same six-entry pattern as pods.
    static constexpr detail::Resource serviceAccounts{"", "v1", "serviceaccounts", "ServiceAccount"};
    // Services likewise, with no patch entry.
    static constexpr detail::Resource services{"", "v1", "services", "Service"};
    // Events are only listed, one namespace at a time: the list has no create, read, replace,
    // delete or all-namespace entry for them.
    static constexpr detail::Resource events{"", "v1", "events", "Event"};

    // The operations: declared here, defined in CoreV1Api.cpp.
#define NQK8S_METHODS_CoreV1Api                                                                                 \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedPod, PodV1, pods)                                                           \
    NQK8S_READ_NS(readNamespacedPod, PodV1, pods)                                                               \
    NQK8S_REPLACE_NS(replaceNamespacedPod, PodV1, pods)                                                         \
    NQK8S_DELETE_NS(deleteNamespacedPod, pods)                                                                  \
    NQK8S_LIST_NS(listNamespacedPod, PodListV1, pods)                                                           \
    NQK8S_LIST(listPodForAllNamespaces, PodListV1, pods)                                                        \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedPersistentVolumeClaim, PersistentVolumeClaimV1, claims)                     \
    NQK8S_READ_NS(readNamespacedPersistentVolumeClaim, PersistentVolumeClaimV1, claims)                         \
    NQK8S_REPLACE_NS(replaceNamespacedPersistentVolumeClaim, PersistentVolumeClaimV1, claims)                   \
    NQK8S_PATCH_NS(patchNamespacedPersistentVolumeClaim, PersistentVolumeClaimV1, claims)                       \
    NQK8S_DELETE_NS(deleteNamespacedPersistentVolumeClaim, claims)                                              \
    NQK8S_LIST_NS(listNamespacedPersistentVolumeClaim, PersistentVolumeClaimListV1, claims)                     \
    NQK8S_LIST(listPersistentVolumeClaimForAllNamespaces, PersistentVolumeClaimListV1, claims)                  \
                                                                                                                \
    NQK8S_CREATE(createPersistentVolume, PersistentVolumeV1, volumes)                                           \
    NQK8S_READ(readPersistentVolume, PersistentVolumeV1, volumes)                                               \
    NQK8S_REPLACE(replacePersistentVolume, PersistentVolumeV1, volumes)                                         \
    NQK8S_PATCH(patchPersistentVolume, PersistentVolumeV1, volumes)                                             \
    NQK8S_DELETE(deletePersistentVolume, volumes)                                                               \
    NQK8S_LIST(listPersistentVolume, PersistentVolumeListV1, volumes)                                           \
                                                                                                                \
    NQK8S_CREATE(createNamespace, NamespaceV1, namespaces)                                                      \
    NQK8S_READ(readNamespace, NamespaceV1, namespaces)                                                          \
    NQK8S_REPLACE(replaceNamespace, NamespaceV1, namespaces)                                                    \
    NQK8S_DELETE(deleteNamespace, namespaces)                                                                   \
    NQK8S_LIST(listNamespace, NamespaceListV1, namespaces)                                                      \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedConfigMap, ConfigMapV1, configMaps)                                         \
    NQK8S_READ_NS(readNamespacedConfigMap, ConfigMapV1, configMaps)                                             \
    NQK8S_REPLACE_NS(replaceNamespacedConfigMap, ConfigMapV1, configMaps)                                       \
    NQK8S_DELETE_NS(deleteNamespacedConfigMap, configMaps)                                                      \
    NQK8S_LIST_NS(listNamespacedConfigMap, ConfigMapListV1, configMaps)                                         \
    NQK8S_LIST(listConfigMapForAllNamespaces, ConfigMapListV1, configMaps)                                      \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedSecret, SecretV1, secrets)                                                  \
    NQK8S_READ_NS(readNamespacedSecret, SecretV1, secrets)                                                      \
    NQK8S_REPLACE_NS(replaceNamespacedSecret, SecretV1, secrets)                                                \
    NQK8S_PATCH_NS(patchNamespacedSecret, SecretV1, secrets)                                                    \
    NQK8S_DELETE_NS(deleteNamespacedSecret, secrets)                                                            \
    NQK8S_LIST_NS(listNamespacedSecret, SecretListV1, secrets)                                                  \
    NQK8S_LIST(listSecretForAllNamespaces, SecretListV1, secrets)                                               \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedServiceAccount, ServiceAccountV1, serviceAccounts)                          \
    NQK8S_READ_NS(readNamespacedServiceAccount, ServiceAccountV1, serviceAccounts)                              \
    NQK8S_REPLACE_NS(replaceNamespacedServiceAccount, ServiceAccountV1, serviceAccounts)                        \
    NQK8S_DELETE_NS(deleteNamespacedServiceAccount, serviceAccounts)                                            \
    NQK8S_LIST_NS(listNamespacedServiceAccount, ServiceAccountListV1, serviceAccounts)                          \
    NQK8S_LIST(listServiceAccountForAllNamespaces, ServiceAccountListV1, serviceAccounts)                       \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedService, ServiceV1, services)                                               \
    NQK8S_READ_NS(readNamespacedService, ServiceV1, services)                                                   \
    NQK8S_REPLACE_NS(replaceNamespacedService, ServiceV1, services)                                             \
    NQK8S_DELETE_NS(deleteNamespacedService, services)                                                          \
    NQK8S_LIST_NS(listNamespacedService, ServiceListV1, services)                                               \
    NQK8S_LIST(listServiceForAllNamespaces, ServiceListV1, services)                                            \
                                                                                                                \
    NQK8S_LIST_NS(listNamespacedEvent, EventListV1, events)
    // This expansion places the recorded entries in the class body; CoreV1Api.cpp expands the same
    // name again with NQK8S_IN set to CoreV1Api::, so adding a resource means adding its constant
    // here and its entries to the list, with nothing to change in the .cpp.
    NQK8S_METHODS_CoreV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
