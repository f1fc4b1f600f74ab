// Typed creation: one implementation over the kind descriptors of K8sCreateKinds.h.
#include <memory>
#include <string>

#include "k8s/utils/kinds/K8sCreateKinds.h"
#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/kinds/K8sIngress.h"
#include "k8s/utils/K8sUtils.h"

namespace model = io::kubernetes::client::model;

namespace {

using k8s_kinds::After;
using k8s_kinds::Scope;

// The second callable the templates take and never call.
constexpr auto kNoStatus = [] {};

template <typename K, typename... Args>
CYmError Send(const k8s_meta_t& meta, std::shared_ptr<typename K::Model>& out, Args&&... request) {
    if constexpr (K::scope == Scope::Namespaced)
        return K8sUtils::CreateNamespaced(meta, K::create, kNoStatus, out, std::forward<Args>(request)...);
    else if constexpr (K::scope == Scope::OpenShift)
        return K8sUtils::CreateNamespacedOS(meta, K::create, kNoStatus, out, std::forward<Args>(request)...);
    else
        return K8sUtils::Create(meta, K::create, kNoStatus, out, std::forward<Args>(request)...);
}

// What the kind needs after a successful create. Only what the create call returned is
// looked at: there is no second read.
template <typename K>
CYmError AfterCreate(const k8s_meta_t& meta, const std::shared_ptr<typename K::Model>& out,
                     const RJCodeLocation& member) {
    if constexpr (K::after == After::PodReady) {
        // Also when nothing was sent because the pod has an owner: its owner makes it.
        return K8sUtils::WaitForReady(meta);
    } else if constexpr (K::after == After::ReadyReplicas) {
        if (out && out->getStatus() && out->getStatus()->getReadyReplicas() == 0) return K8sUtils::WaitForReady(meta);
    } else if constexpr (K::after == After::NumberReady) {
        if (out && out->getStatus() && out->getStatus()->getNumberReady() == 0) return K8sUtils::WaitForReady(meta);
    } else if constexpr (K::after == After::AlphaSnapshot) {
        auto status = out ? out->getStatus() : nullptr;
        if (status && status->getReadyToUse() && out->getSpec() && !out->getSpec()->getSnapshotContentName().empty())
            return CYmError::Success();
        if (status && status->getError() && !status->getError()->getMessage().empty()) {
            CYmError failed = CYmError::Success();
            return RJErrorUtil::PushErrNo(failed, member, -1, "current state [%s].",
                                          status->getError()->toJson().serialize().c_str());
        }
        return K8sUtils::WaitForReady(meta);
    }
    return CYmError::Success();
}

// Probe, delete when asked to replace, create, then what the kind needs afterwards.
template <typename K, typename... Request>
CYmError CreateRequest(const k8s_meta_t& meta, std::shared_ptr<typename K::Model>& out, bool replace,
                     const RJCodeLocation& member, Request&&... request) {
    bool exists = false;
    CYmError err = K8sUtils::DoesExist(meta, exists, nullptr);
    if (err.IsError()) return err.Push(member);
    if (exists && !replace) return CYmError::Success();
    if (exists) {
        err = K8sUtils::Delete(meta);
        if (err.IsError()) return err.Push(member);
    }
    err = Send<K>(meta, out, std::forward<Request>(request)...);
    if (err.IsError()) {
        if (K::locateCreateFailure) err.Push(member);
        return err;
    }
    return AfterCreate<K>(meta, out, member);
}

template <typename K>
CYmError CreateTyped(const k8s_meta_t& meta, std::shared_ptr<typename K::Model> in,
                     std::shared_ptr<typename K::Model>& out, bool replace, const RJCodeLocation& member) {
    if (!in) return RJErrorUtil::ErrorErrNo(member, 22, "nothing to create for %s", meta.name.c_str());
    return CreateRequest<K>(meta, out, replace, member, in);
}

}  // namespace

#define K8S_TYPED_CREATE(Member, KindT)                                                                         \
    CYmError K8sUtils::Member(const k8s_meta_t& meta, std::shared_ptr<k8s_kinds::KindT::Model> in,            \
                              std::shared_ptr<k8s_kinds::KindT::Model>& out, bool replace) {                    \
        return CreateTyped<k8s_kinds::KindT>(meta, std::move(in), out, replace, RJ_LOCATION);                    \
    }

K8S_TYPED_CREATE(CreatePod, Pod)
K8S_TYPED_CREATE(CreatePVC, PersistentVolumeClaim)
K8S_TYPED_CREATE(CreatePV, PersistentVolume)
K8S_TYPED_CREATE(CreateVolumeSnapshotAlpha, VolumeSnapshotAlpha)
K8S_TYPED_CREATE(CreateVolumeSnapshotBeta, VolumeSnapshotBeta)
K8S_TYPED_CREATE(CreateVolumeSnapshot, VolumeSnapshot)
K8S_TYPED_CREATE(CreateVolumeSnapshotContentAlpha, VolumeSnapshotContentAlpha)
K8S_TYPED_CREATE(CreateVolumeSnapshotContentBeta, VolumeSnapshotContentBeta)
K8S_TYPED_CREATE(CreateVolumeSnapshotContent, VolumeSnapshotContent)
K8S_TYPED_CREATE(CreateDeployment, Deployment)
K8S_TYPED_CREATE(CreateDeploymentConfig, DeploymentConfig)
K8S_TYPED_CREATE(CreateStatefulSet, StatefulSet)
K8S_TYPED_CREATE(CreateDaemonSet, DaemonSet)
K8S_TYPED_CREATE(CreateConfigMap, ConfigMap)
K8S_TYPED_CREATE(CreateSecret, Secret)
K8S_TYPED_CREATE(CreateSA, ServiceAccount)
K8S_TYPED_CREATE(CreateRole, Role)
K8S_TYPED_CREATE(CreateRoleBinding, RoleBinding)
K8S_TYPED_CREATE(CreateClusterRole, ClusterRole)
K8S_TYPED_CREATE(CreateClusterRoleBinding, ClusterRoleBinding)
K8S_TYPED_CREATE(CreateSvc, Service)
K8S_TYPED_CREATE(CreateRoute, Route)
K8S_TYPED_CREATE(CreateNamespace, Namespace)
K8S_TYPED_CREATE(CreateStorageClass, StorageClass)
K8S_TYPED_CREATE(CreateNetworkPolicy, NetworkPolicy)
K8S_TYPED_CREATE(CreateWebHookConfig, MutatingWebhookConfiguration)

#undef K8S_TYPED_CREATE

// Callers hold the v1beta1 model; where the cluster serves v1 the object goes out (and
// comes back) in the v1 shape, so a current cluster gets a manifest it accepts.
CYmError K8sUtils::CreateIngress(const k8s_meta_t& meta, std::shared_ptr<model::IngressV1beta1Networking> in,
                                 std::shared_ptr<model::IngressV1beta1Networking>& out, bool replace) {
    if (!k8s_ingress::V1Served())
        return CreateTyped<k8s_kinds::IngressBeta>(meta, std::move(in), out, replace, RJ_LOCATION);
    if (!in) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "nothing to create for %s", meta.name.c_str());
    auto request = k8s_ingress::Reshape<model::IngressV1>(in, true);
    if (!request)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "Ingress %s does not convert to networking.k8s.io/v1",
                                       meta.name.c_str());
    std::shared_ptr<model::IngressV1> created = k8s_ingress::Reshape<model::IngressV1>(out, true);
    const auto before = created;
    CYmError err = CreateTyped<k8s_kinds::Ingress>(meta, request, created, replace, RJ_LOCATION);
    if (created != before) out = k8s_ingress::Reshape<model::IngressV1beta1Networking>(created, false);
    return err;
}

CYmError K8sUtils::CreateCRD(const k8s_meta_t& meta, rest_str_t& manifest,
                             std::shared_ptr<model::CustomResourceDefinitionV1>& out, bool replace) {
    const std::string contentType = "application/yaml";
    return CreateRequest<k8s_kinds::CustomResourceDefinition>(meta, out, replace, RJ_LOCATION, nullptr, contentType,
                                                              manifest);
}
