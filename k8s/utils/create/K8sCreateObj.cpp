// Creation from a saved manifest: create, re-create or replace in place, for every kind of
// the registry restored from manifests.
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateEngine.h"
#include "k8s/utils/kinds/K8sIngress.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/rest/K8sClient.h"

namespace model = io::kubernetes::client::model;

namespace {

// One call's inputs and what the probe found.
struct ObjRequest {
    const k8s_meta_t& meta;
    const k8s_meta_t& owner;
    const std::string& manifest;
    bool exists;
    bool deleteFirst;
    bool update;
    std::shared_ptr<model::ModelBase> live;
    const std::string& subjectsFrom;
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

// Made right after the refused call, so that the server's reason is that call's.
template <typename Model>
CYmError SendFailed(const ObjRequest& r, const std::shared_ptr<Model>& body) {
    // A Secret's manifest holds its values: they stay out of the message.
    const std::string config = r.meta.kind == "Secret" ? std::string() : r.manifest;
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "create api failed for name: %s namespace: %s config : %s%s",
                                   r.meta.name.c_str(), r.meta.ns.c_str(), config.c_str(),
                                   RefusalSuffix(k8s_create_detail::Hidden(body)).c_str());
}

// The saved object sent in place of the live one: it takes the live object's version, and
// a Service keeps its cluster IP (the saved one belongs to another cluster).
template <typename K>
CYmError SendReplace(const ObjRequest& r, std::shared_ptr<typename K::Model>& body) {
    body->getMetadata()->setResourceVersion(LiveText(r.live, "metadata", "resourceVersion"));
    if constexpr (std::is_same<K, k8s_kinds::Service>::value) {
        const std::string clusterIP = LiveText(r.live, "spec", "clusterIP");
        if (body->getSpec() && !clusterIP.empty()) body->getSpec()->setClusterIP(clusterIP);
    }
    return k8s_create_detail::Replace<K>(r.meta, body);
}

// The saved object as it is sent: read by its kind's model, in the shape the server serves.
template <typename K>
CYmError ReadManifest(const k8s_meta_t& meta, const k8s_meta_t& owner, const std::string& manifest,
                      std::shared_ptr<typename K::Model>& body, const std::string& subjectsFrom) {
    using Model = typename K::Model;
    body = std::make_shared<Model>();
    constexpr bool binding = std::is_same<Model, model::RoleBindingV1>::value ||
                             std::is_same<Model, model::ClusterRoleBindingV1>::value;
    // Bound accounts of the namespace the binding was saved from live in the target namespace
    // now; one of a third namespace is that namespace's, and stays bound there.
    CYmError err = K8sUtils::ImportNamespaced(
        meta, owner, binding ? K8sUtils::MovedSubjects(manifest, subjectsFrom, meta.ns) : manifest, body);
    if (err.IsError()) return err;
    if constexpr (std::is_same<typename K::Model, model::IngressV1>::value ||
                  std::is_same<typename K::Model, model::IngressV1beta1Networking>::value) {
        body = k8s_ingress::Reshape<Model>(body, std::is_same<typename K::Model, model::IngressV1>::value);
        if (!body)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "Ingress %s does not convert to the served version",
                                           meta.name.c_str());
    }
    return CYmError::Success();
}

template <typename K>
CYmError FromManifest(ObjRequest& r) {
    using Model = typename K::Model;
    std::shared_ptr<Model> body;
    CYmError err = ReadManifest<K>(r.meta, r.owner, r.manifest, body, r.subjectsFrom);
    if (err.IsError()) return err;
    if (r.exists && r.deleteFirst) {
        err = K8sUtils::Delete(r.meta);
        if (err.IsError()) return err;
        r.update = false;
    }
    // Claims and snapshots are never replaced: an existing one stays as it is.
    if (r.update) {
        if constexpr (k8s_kinds::Has_replace<K>::value) {
            if (SendReplace<K>(r, body).IsError()) return SendFailed(r, body);
        }
        return CYmError::Success();
    }
    std::shared_ptr<Model> created;
    if (k8s_create_detail::Send<K>(r.meta, created, k8s_create_detail::Owned::Dropped, body).IsError())
        return SendFailed(r, body);
    return CYmError::Success();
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

}  // namespace

CYmError K8sUtils::CreateK8sObj(const k8s_meta_t& meta, const k8s_meta_t& owner, const std::string& manifest,
                                bool /*keepNames*/, bool deleteFirst, bool update,
                                const std::string& subjectsFrom) {
    ObjRequest r{meta, owner, manifest, false, deleteFirst, update, nullptr, subjectsFrom};
    CYmError err = DoesExist(meta, r.exists, &r.live);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (r.exists && !deleteFirst && !update) return CYmError::Success();
    if (!r.exists) r.update = false;
    const bool known = k8s_kinds::Find<k8s_kinds::Restored>(meta.kind, [&](auto entry) {
        using Entry = typename decltype(entry)::type;
        err = k8s_kinds::Variants<Entry>::Apply([&](auto variant) {
            using K = typename decltype(variant)::type;
            if constexpr (K::rawManifest)
                return CrdFromManifest(r);
            else
                return FromManifest<K>(r);
        });
    });
    if (!known) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid kind %s to create", meta.kind.c_str());
    if (err.IsError()) err.Push(RJ_LOCATION);
    return err;
}

CYmError K8sUtils::ReadK8sObj(const k8s_meta_t& meta, const std::string& manifest) {
    CYmError err;
    const bool known = k8s_kinds::Find<k8s_kinds::Restored>(meta.kind, [&](auto entry) {
        using Entry = typename decltype(entry)::type;
        err = k8s_kinds::Variants<Entry>::Apply([&](auto variant) {
            using K = typename decltype(variant)::type;
            if constexpr (K::rawManifest) {
                // Sent as the YAML it was saved as: it must be one.
                std::string json;
                return YamlToJson(manifest, json);
            } else {
                std::shared_ptr<typename K::Model> body;
                return ReadManifest<K>(meta, k8s_meta_t(), manifest, body, std::string());
            }
        });
    });
    if (!known) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid kind %s to create", meta.kind.c_str());
    if (err.IsError()) err.Push(RJ_LOCATION);
    return err;
}
