// Creation from a saved manifest: create, re-create or replace in place, one kind table.
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/kinds/K8sCreateKinds.h"
#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/kinds/K8sIngress.h"
#include "k8s/utils/K8sUtils.h"

namespace model = io::kubernetes::client::model;

namespace {

using k8s_kinds::Scope;

// One call's inputs and what the probe found.
struct ObjRequest {
    const k8s_meta_t& meta;
    const k8s_meta_t& owner;
    const std::string& manifest;
    bool exists;
    bool deleteFirst;
    bool update;
    std::shared_ptr<model::ModelBase> live;
};

// A field of the live object as the server listed it; empty when it has none.
std::string LiveText(const std::shared_ptr<model::ModelBase>& live, const char* part, const char* field) {
    if (!live) return std::string();
    const web::json::value doc = live->toJson();
    if (!doc.is_object() || !doc.has_field(part)) return std::string();
    const web::json::value& section = doc.at(part);
    if (!section.is_object() || !section.has_field(field) || !section.at(field).is_string()) return std::string();
    return section.at(field).as_string();
}

CYmError SendFailed(const ObjRequest& r) {
    // A Secret's manifest holds its values: they stay out of the message.
    const std::string config = r.meta.kind == "Secret" ? std::string() : r.manifest;
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "create api failed for name: %s namespace: %s config : %s",
                                   r.meta.name.c_str(), r.meta.ns.c_str(), config.c_str());
}

template <typename K>
bool SendCreate(const ObjRequest& r, std::shared_ptr<typename K::Model>& body) {
    // Created objects own nothing yet: the owner of a restored custom resource is pointed
    // at by the replace pass that follows it.
    body->getMetadata()->unsetOwnerReferences();
    if constexpr (K::scope == Scope::Cluster)
        return RestCall(K::create, body) != nullptr;
    else
        return RestCall(K::create, r.meta.ns, body) != nullptr;
}

template <typename K>
bool SendReplace(const ObjRequest& r, std::shared_ptr<typename K::Model>& body) {
    body->getMetadata()->setResourceVersion(LiveText(r.live, "metadata", "resourceVersion"));
    if constexpr (std::is_same<K, k8s_kinds::Service>::value) {
        // The cluster IP is the live service's; the saved one belongs to another cluster.
        const std::string clusterIP = LiveText(r.live, "spec", "clusterIP");
        if (body->getSpec() && !clusterIP.empty()) body->getSpec()->setClusterIP(clusterIP);
    }
    if constexpr (K::scope == Scope::Cluster)
        return RestCall(K::replace, r.meta.name, body) != nullptr;
    else
        return RestCall(K::replace, r.meta.name, r.meta.ns, body) != nullptr;
}

template <typename K>
CYmError FromManifest(ObjRequest& r) {
    using Model = typename K::Model;
    auto body = std::make_shared<Model>();
    CYmError err = K8sUtils::ImportNamespaced(r.meta, r.owner, r.manifest, body);
    if (err.IsError()) return err;
    if constexpr (std::is_same<K, k8s_kinds::Ingress>::value || std::is_same<K, k8s_kinds::IngressBeta>::value) {
        body = k8s_ingress::Reshape<Model>(body, std::is_same<K, k8s_kinds::Ingress>::value);
        if (!body)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "Ingress %s does not convert to the served version",
                                           r.meta.name.c_str());
    }
    if constexpr (std::is_same<Model, model::RoleBindingV1>::value ||
                  std::is_same<Model, model::ClusterRoleBindingV1>::value) {
        // Bound service accounts live in the target namespace now.
        for (const auto& subject : body->getSubjects())
            if (subject) subject->setNamespace(r.meta.ns);
    }
    if (r.exists && r.deleteFirst) {
        err = K8sUtils::Delete(r.meta);
        if (err.IsError()) return err;
        r.update = false;
    }
    bool sent = true;
    try {
        if (!r.update)
            sent = SendCreate<K>(r, body);
        else if constexpr (k8s_kinds::Replaceable<K>::value)
            sent = SendReplace<K>(r, body);
        // Claims and snapshots are never replaced: an existing one stays as it is.
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "create api failed for name: %s namespace: %s: %s",
                                       r.meta.name.c_str(), r.meta.ns.c_str(), e.what());
    }
    return sent ? CYmError::Success() : SendFailed(r);
}

CYmError SnapshotFromManifest(ObjRequest& r) {
    const std::string& version = k8sclient::snapshotversion;
    if (version == "v1") return FromManifest<k8s_kinds::VolumeSnapshot>(r);
    if (version == "v1beta1") return FromManifest<k8s_kinds::VolumeSnapshotBeta>(r);
    if (version == "v1alpha1") return FromManifest<k8s_kinds::VolumeSnapshotAlpha>(r);
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid snapshot version %s", version.c_str());
}

CYmError IngressFromManifest(ObjRequest& r) {
    return k8s_ingress::V1Served() ? FromManifest<k8s_kinds::Ingress>(r) : FromManifest<k8s_kinds::IngressBeta>(r);
}

// The definition goes out as the YAML it was saved as; its own name stays.
CYmError CrdFromManifest(ObjRequest& r) {
    if (r.exists && r.deleteFirst) {
        CYmError err = K8sUtils::Delete(r.meta);
        if (err.IsError()) return err;
        r.update = false;
    }
    if (r.update) return CYmError::Success();
    rest_str_t raw = r.manifest;
    std::shared_ptr<model::CustomResourceDefinitionV1> created;
    return K8sUtils::CreateCRD(r.meta, raw, created, true);
}

struct ObjCase {
    const char* kind;
    CYmError (*make)(ObjRequest&);
};

// In the order kinds are compared.
const ObjCase kObjCases[] = {
    {"Pod", &FromManifest<k8s_kinds::Pod>},
    {"Deployment", &FromManifest<k8s_kinds::Deployment>},
    {"StatefulSet", &FromManifest<k8s_kinds::StatefulSet>},
    {"DaemonSet", &FromManifest<k8s_kinds::DaemonSet>},
    {"DeploymentConfig", &FromManifest<k8s_kinds::DeploymentConfig>},
    {"StorageClass", &FromManifest<k8s_kinds::StorageClass>},
    {"PersistentVolumeClaim", &FromManifest<k8s_kinds::PersistentVolumeClaim>},
    {"VolumeSnapshot", &SnapshotFromManifest},
    {"Namespace", &FromManifest<k8s_kinds::Namespace>},
    {"ConfigMap", &FromManifest<k8s_kinds::ConfigMap>},
    {"Secret", &FromManifest<k8s_kinds::Secret>},
    {"ServiceAccount", &FromManifest<k8s_kinds::ServiceAccount>},
    {"Role", &FromManifest<k8s_kinds::Role>},
    {"RoleBinding", &FromManifest<k8s_kinds::RoleBinding>},
    {"ClusterRole", &FromManifest<k8s_kinds::ClusterRole>},
    {"ClusterRoleBinding", &FromManifest<k8s_kinds::ClusterRoleBinding>},
    {"CustomResourceDefinition", &CrdFromManifest},
    {"NetworkPolicy", &FromManifest<k8s_kinds::NetworkPolicy>},
    {"MutatingWebhookConfiguration", &FromManifest<k8s_kinds::MutatingWebhookConfiguration>},
    {"Service", &FromManifest<k8s_kinds::Service>},
    {"Ingress", &IngressFromManifest},
    {"Route", &FromManifest<k8s_kinds::Route>},
};

}  // namespace

CYmError K8sUtils::CreateK8sObj(const k8s_meta_t& meta, const k8s_meta_t& owner, const std::string& manifest,
                                bool /*keepNames*/, bool deleteFirst, bool update) {
    ObjRequest r{meta, owner, manifest, false, deleteFirst, update, nullptr};
    CYmError err = DoesExist(meta, r.exists, &r.live);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (r.exists && !deleteFirst && !update) return CYmError::Success();
    if (!r.exists) r.update = false;
    for (const auto& c : kObjCases) {
        if (meta.kind != c.kind) continue;
        err = c.make(r);
        if (err.IsError()) err.Push(RJ_LOCATION);
        return err;
    }
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid kind %s to create", meta.kind.c_str());
}
