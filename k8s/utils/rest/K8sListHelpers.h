// Templates that turn list results of the REST client into object references (items
// without metadata are passed over: there is nothing to name them by), collect
// references without duplicates, look items up by name and probe API discovery.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/records/K8sRecords.h"
#include "k8s/utils/K8sUtils.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {
class PodV1;
class DeploymentV1;
class StatefulSetV1;
class DeploymentConfigV1OpenShift;
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

namespace k8s_list_detail {

// "DeploymentList" -> "Deployment"; a kind shorter than the suffix stays whole.
inline std::string ItemKind(const std::string& listKind) {
    return listKind.size() < 4 ? listKind : listKind.substr(0, listKind.size() - 4);
}

inline bool SameObject(const k8s_meta_t& m, const std::string& kind, const std::string& name, const std::string& ns) {
    return m.kind == kind && m.name == name && m.ns == ns;
}

inline bool Contains(const std::vector<k8s_meta_t>& v, const std::string& kind, const std::string& name,
                     const std::string& ns) {
    for (const auto& m : v)
        if (SameObject(m, kind, name, ns)) return true;
    return false;
}

template <typename P>
auto Raw(const P& p) -> decltype(&*p) {
    return p ? &*p : nullptr;
}

template <typename Labels>
const std::string* Label(const Labels& labels, const std::string& key) {
    auto it = labels.find(key);
    return it == labels.end() ? nullptr : &it->second;
}

}  // namespace k8s_list_detail

// Workloads run when some replica is ready, pods when their phase is Running; other kinds never.
template <typename Item>
bool K8sUtils::IsRunning(Item* item) {
    namespace model = io::kubernetes::client::model;
    if (!item) return false;
    if constexpr (std::is_same_v<Item, model::DeploymentV1> || std::is_same_v<Item, model::StatefulSetV1> ||
                  std::is_same_v<Item, model::DeploymentConfigV1OpenShift>) {
        auto status = item->getStatus();
        return status && status->getReadyReplicas() != 0;
    } else if constexpr (std::is_same_v<Item, model::PodV1>) {
        auto status = item->getStatus();
        return status && status->getPhase() == "Running";
    } else {
        return false;
    }
}

// The list's objects as references; the library's own objects (IsOurs) are left
// out, objects of a Helm release are reported as that release when helm_chart_backup is set.
template <typename ListPtr>
void GetK8sItemsMeta(ListPtr list, std::vector<k8s_meta_t>& out, bool skipOwned) {
    if (!list) return;
    const std::string kind = k8s_list_detail::ItemKind(list->getKind());
    for (const auto& item : list->getItems()) {
        auto meta = item ? item->getMetadata() : nullptr;
        if (!meta) continue;  // nothing to name it by
        if (skipOwned && !meta->getOwnerReferences().empty()) continue;
        const auto labels = meta->getLabels();
        if (IsOurs(labels)) continue;
        const std::string* managedBy = k8s_list_detail::Label(labels, "app.kubernetes.io/managed-by");
        const std::string* instance = k8s_list_detail::Label(labels, "app.kubernetes.io/instance");
        k8s_meta_t ref;
        if (managedBy && *managedBy == "Helm" && instance && k8s_config_t::helm_chart_backup) {
            ref.kind = "HelmChart";
            ref.name = *instance;
        } else {
            ref.kind = kind;
            ref.name = meta->getName();
        }
        ref.ns = meta->getNamespace();
        ref.uid = meta->getUid();
        ref.running = K8sUtils::IsRunning(k8s_list_detail::Raw(item)) ? 1 : 0;
        out.push_back(std::move(ref));
    }
}

// The distinct labels ("key=value") of the list's objects, each in the namespace of the
// first object that carries it.
template <typename ListPtr>
void GetK8sItemsLabels(ListPtr list, std::vector<k8s_meta_t>& out) {
    if (!list) return;
    for (const auto& item : list->getItems()) {
        auto meta = item ? item->getMetadata() : nullptr;
        if (!meta) continue;
        for (const auto& label : meta->getLabels()) {
            const std::string name = label.first + "=" + label.second;
            bool seen = false;
            for (const auto& m : out) seen = seen || m.name == name;
            if (!seen) out.push_back(k8s_meta_t(name, "Label", meta->getNamespace()));
        }
    }
}

// The objects whose first owner reference names the given owner.
template <typename ListPtr>
void GetK8sChildrenMeta(const std::string& ownerName, const std::string& ownerKind, ListPtr list,
                        std::vector<k8s_meta_t>& out) {
    if (!list) return;
    const std::string kind = k8s_list_detail::ItemKind(list->getKind());
    for (const auto& item : list->getItems()) {
        auto meta = item ? item->getMetadata() : nullptr;
        if (!meta) continue;
        const auto owners = meta->getOwnerReferences();
        if (owners.empty() || !owners.front() || owners.front()->getName() != ownerName ||
            owners.front()->getKind() != ownerKind)
            continue;
        k8s_meta_t ref(meta->getName(), kind, meta->getNamespace());
        ref.running = K8sUtils::IsRunning(k8s_list_detail::Raw(item)) ? 1 : 0;
        out.push_back(std::move(ref));
    }
}

// Record form: appends unless an entry of the same kind, name and namespace is there.
void AddK8sItem(const k8s_meta_t& item, std::vector<k8s_meta_t>& out);

// Model form: the caller names the kind; the model's own kind field is not read.
template <typename ModelPtr>
void AddK8sItem(ModelPtr model, const std::string& kind, std::vector<k8s_meta_t>& out) {
    auto meta = model ? model->getMetadata() : nullptr;
    if (!meta) return;
    const std::string name = meta->getName(), ns = meta->getNamespace();
    if (!k8s_list_detail::Contains(out, kind, name, ns)) out.push_back(k8s_meta_t(name, kind, ns));
}

// List form: each item is searched in `searched` as it is at that moment, so passing one
// vector as both adds every object once.
template <typename ListPtr>
void AddK8sItem(ListPtr list, const std::vector<k8s_meta_t>& searched, const std::string& kind,
                std::vector<k8s_meta_t>& out) {
    if (!list) return;
    for (const auto& item : list->getItems()) {
        auto meta = item ? item->getMetadata() : nullptr;
        if (!meta) continue;
        const std::string name = meta->getName(), ns = meta->getNamespace();
        if (!k8s_list_detail::Contains(searched, kind, name, ns)) out.push_back(k8s_meta_t(name, kind, ns));
    }
}

// The first item of that name, whatever its namespace; null when none.
template <typename ListPtr>
auto FindK8sItem(ListPtr list, const std::string& name) -> decltype(&*list->getItems().front()) {
    if (!list) return nullptr;
    for (const auto& item : list->getItems())
        if (item && item->getMetadata() && item->getMetadata()->getName() == name) return &*item;
    return nullptr;
}

// Whether the server serves an API group of exactly that name; false when discovery fails.
template <typename TypeFunc>
bool IsK8sGroupExist(const std::string& group, TypeFunc&& discover) {
    auto groups = RestCall([&]() { return discover(); });
    if (!groups) return false;
    for (const auto& g : groups->getGroups())
        if (g && g->getName() == group) return true;
    return false;
}

// Whether a group version serves a resource of exactly that kind; false when discovery fails.
template <typename TypeFunc>
bool IsK8sTypeExist(const std::string& kind, TypeFunc&& discover) {
    auto resources = RestCall([&]() { return discover(); });
    if (!resources) return false;
    for (const auto& r : resources->getResources())
        if (r && r->getKind() == kind) return true;
    return false;
}
