// Bodies of the manifest import and creation templates of K8sUtils. Include this header
// where one of them is instantiated; it pulls in the REST client.
#pragma once

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"

namespace k8s_create_detail {

// The request as failure messages quote it. A Secret's values never reach a message.
template <typename Model>
std::string RequestText(const std::shared_ptr<Model>& request) {
    if (!request) return std::string();
    web::json::value json = request->toJson();
    if (std::is_same<Model, io::kubernetes::client::model::SecretV1>::value && json.is_object()) {
        for (const char* values : {"data", "stringData"})
            if (json.has_field(values)) json.erase(values);
    }
    return json.serialize();
}

// A Secret's values, which a server's reason quoted in a failure message must not show
// either: as sent, and decoded where they are long enough to be told apart from the text
// around them. None for other kinds.
template <typename Model>
std::vector<std::string> Hidden(const std::shared_ptr<Model>& request) {
    std::vector<std::string> values;
    if constexpr (std::is_same<Model, io::kubernetes::client::model::SecretV1>::value) {
        if (!request) return values;
        const web::json::value json = request->toJson();
        for (const char* field : {"data", "stringData"}) {
            if (!json.is_object() || !json.has_field(field) || !json.at(field).is_object()) continue;
            for (const auto& member : json.at(field).as_object()) {
                if (!member.second.is_string()) continue;
                values.push_back(member.second.as_string());
                if (std::string(field) != "data") continue;
                try {
                    const std::vector<unsigned char> raw = utility::conversions::from_base64(member.second.as_string());
                    if (raw.size() >= 4) values.emplace_back(raw.begin(), raw.end());
                } catch (const std::exception&) {
                    // Not base64: the value as sent is all there is to hide.
                }
            }
        }
    }
    return values;
}

// The manifest's first document into `obj`, converted by its kind's schema
// (ModelBase::fromYaml). Text that is not YAML fails here, as the conversion; a value its
// field cannot take is thrown (std::invalid_argument), for the import to report.
CYmError ReadYaml(const std::string& manifest, io::kubernetes::client::model::ModelBase& obj);

}  // namespace k8s_create_detail

// ---- Manifest import ----

template <typename K8sObj>
CYmError K8sUtils::Import(const std::string& manifest, K8sObj& obj) {
    if (!obj) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "Import needs a model to fill");
    try {
        CYmError converted = k8s_create_detail::ReadYaml(manifest, *obj);
        if (converted.IsError()) return converted.Push(RJ_LOCATION);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Import failed with unhandled exception: %s", e.what());
    }
    return CYmError::Success();
}

template <typename K8sObj>
CYmError K8sUtils::Import(const k8s_meta_t& meta, const std::string& manifest, K8sObj& obj) {
    CYmError err = Import(manifest, obj);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto metadata = obj->getMetadata();
    if (!metadata) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "manifest of %s has no metadata", meta.name.c_str());
    metadata->setName(meta.name);
    // Claims follow their workload into the target namespace; the other kinds imported
    // this way are cluster-scoped.
    if (meta.kind == "PersistentVolumeClaim") metadata->setNamespace(meta.ns);
    return CYmError::Success();
}

template <typename K8sObj>
CYmError K8sUtils::ImportNamespaced(const k8s_meta_t& meta, const std::string& manifest, K8sObj& obj) {
    CYmError err = Import(manifest, obj);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto metadata = obj->getMetadata();
    if (!metadata) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "manifest of %s has no metadata", meta.name.c_str());
    metadata->setName(meta.name);
    metadata->setNamespace(meta.ns);
    return CYmError::Success();
}

template <typename K8sObj>
CYmError K8sUtils::ImportNamespaced(const k8s_meta_t& meta, const k8s_meta_t& owner, const std::string& manifest,
                                    K8sObj& obj) {
    CYmError err = ImportNamespaced(meta, manifest, obj);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // Only a reference the manifest carried is re-pointed: whether the object is owned at
    // all stays the saved object's decision.
    auto& owners = obj->getMetadata()->getOwnerReferences();
    if (!owners.empty() && owners.front() && !owner.name.empty()) {
        owners.front()->setName(owner.name);
        owners.front()->setKind(owner.kind);
        owners.front()->setUid(owner.uid);
    }
    return CYmError::Success();
}

// ---- Creation templates ----

template <typename CreateFunc, typename StatusFunc, typename Status, typename Req, typename... Args>
CYmError K8sUtils::CreateNamespaced(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& /*status*/,
                                    Status& out, Req& req, Args&&... args) {
    if (!req || !req->getMetadata())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "Create request for namespace %s has no metadata",
                                       meta.ns.c_str());
    auto call = [&create](auto&&... a) { return create(std::forward<decltype(a)>(a)...); };
    try {
        out = RestCall(call, meta.ns, req, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed for namespace %s: %s", meta.ns.c_str(),
                                       e.what());
    }
    if (!out)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed for namespace %s config %s%s",
                                       meta.ns.c_str(), k8s_create_detail::RequestText(req).c_str(),
                                       RefusalSuffix(k8s_create_detail::Hidden(req)).c_str());
    return CYmError::Success();
}

template <typename CreateFunc, typename StatusFunc, typename Status, typename... Args>
CYmError K8sUtils::CreateNamespacedOS(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& /*status*/,
                                      Status& out, Args&&... args) {
    static_assert(sizeof...(Args) == 1, "an OpenShift create takes the request alone");
    auto call = [&create](auto&&... a) { return create(std::forward<decltype(a)>(a)...); };
    try {
        out = RestCall(call, meta.ns, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed: %s", e.what());
    }
    if (!out) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed%s", RefusalSuffix().c_str());
    return CYmError::Success();
}

template <typename CreateFunc, typename StatusFunc, typename Status, typename... Args>
CYmError K8sUtils::Create(const k8s_meta_t& /*meta*/, CreateFunc&& create, StatusFunc&& /*status*/, Status& out,
                          Args&&... args) {
    auto call = [&create](auto&&... a) { return create(std::forward<decltype(a)>(a)...); };
    try {
        out = RestCall(call, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed: %s", e.what());
    }
    if (!out) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed%s", RefusalSuffix().c_str());
    return CYmError::Success();
}
