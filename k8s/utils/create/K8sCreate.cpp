// Typed creation: one member per kind descriptor of the registry, all over the one
// creation path.
#include <memory>
#include <string>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateEngine.h"
#include "k8s/utils/kinds/K8sIngress.h"
#include "k8s/utils/kinds/K8sServed.h"

namespace model = io::kubernetes::client::model;

// Fills obj in place from the manifest text. Only a YamlSyntaxError becomes an error here, with
// errno -1 and its message; any other exception that fromYaml throws goes on to the caller.
CYmError k8s_create_detail::ReadYaml(const std::string& manifest, model::ModelBase& obj) {
    try {
        obj.fromYaml(manifest);
    } catch (const model::YamlSyntaxError& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "conversion failed with unhandled exception: %s", e.what());
    }
    return CYmError::Success();
}

using k8s_create_detail::CreateRequest;
using k8s_create_detail::CreateTyped;

// Each use defines one K8sUtils member over the model of descriptor KindT. The request is moved
// into CreateTyped, which refuses a null one with errno 22 before asking the cluster anything.
#define K8S_TYPED_CREATE(Member, KindT)                                                                         \
    CYmError K8sUtils::Member(const k8s_meta_t& meta, std::shared_ptr<k8s_kinds::KindT::Model> in,            \
                              std::shared_ptr<k8s_kinds::KindT::Model>& out, bool replace) {                    \
        return CreateTyped<k8s_kinds::KindT>(meta, std::move(in), out, replace, RJ_LOCATION);                    \
    }

// The descriptor on the right, not the member name, decides the scope and so the create call,
// whether a failure is located at the member, and what is awaited after creation.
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
    // Without v1 the beta descriptor takes the caller's model as it is and fills out directly.
    if (!k8s_kinds::IngressV1Served())
        return CreateTyped<k8s_kinds::IngressBeta>(meta, std::move(in), out, replace, RJ_LOCATION);
    // Checked before the conversion, so a null request gets the same errno 22 as the typed
    // members.
    if (!in) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "nothing to create for %s", meta.name.c_str());
    auto request = k8s_ingress::Reshape<model::IngressV1>(in, true);
    if (!request)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "Ingress %s does not convert to networking.k8s.io/v1",
                                       meta.name.c_str());
    // out is carried over in the v1 shape, and before keeps that pointer, so a create path that
    // never set created can be told apart from one that did.
    std::shared_ptr<model::IngressV1> created = k8s_ingress::Reshape<model::IngressV1>(out, true);
    const auto before = created;
    CYmError err = CreateTyped<k8s_kinds::Ingress>(meta, request, created, replace, RJ_LOCATION);
    // Converted back (false: v1 to beta) only when the create path replaced created. For example,
    // with the object there and replace false, CreateRequest returns at once and out keeps what
    // the caller had.
    if (created != before) out = k8s_ingress::Reshape<model::IngressV1beta1Networking>(created, false);
    return err;
}

// The definition goes as the raw text in manifest, not as a model. A std::nullptr_t body makes
// Send skip its finalizer and owner stripping, and makes NamesOwner false, so with replace an
// existing definition is deleted and sent again.
CYmError K8sUtils::CreateCRD(const k8s_meta_t& meta, rest_str_t& manifest,
                             std::shared_ptr<model::CustomResourceDefinitionV1>& out, bool replace) {
    const std::string contentType = "application/yaml";
    // A named lvalue, because CreateRequest takes the body by non-const reference, to which a bare
    // nullptr cannot bind.
    std::nullptr_t noModel = nullptr;
    return CreateRequest<k8s_kinds::CustomResourceDefinition>(meta, out, replace, RJ_LOCATION, noModel, contentType,
                                                              manifest);
}
