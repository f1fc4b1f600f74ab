// Deletion with wait, for every kind of the registry deleted by kind, and the deletion of
// custom resources.

#include <memory>
#include <string>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/objects/K8sDeleteTemplates.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/rest/K8sListOptions.h"

namespace d = k8s_objects_detail;
namespace kinds = k8s_kinds;

namespace {

using kinds::DeleteState;
using kinds::Scope;

// What an object still listed at a time-out says of itself, for the caller's error.
template <typename K>
std::string StateOf(typename K::Model& obj) {
    if constexpr (K::deleteState == DeleteState::LastCondition) {
        auto status = obj.getStatus();
        if (!status || status->getConditions().empty() || !status->getConditions().back()) return std::string();
        return d::JsonText(*status->getConditions().back());
    } else if constexpr (K::deleteState == DeleteState::Phase || K::deleteState == DeleteState::NamespacePhase) {
        auto status = obj.getStatus();
        const std::string phase = status ? status->getPhase() : std::string();
        // An Active namespace says nothing about why it is still there.
        if (K::deleteState == DeleteState::NamespacePhase && phase == "Active") return std::string();
        return phase;
    } else if constexpr (K::deleteState == DeleteState::ErrorMessage) {
        auto status = obj.getStatus();
        auto error = status ? status->getError() : nullptr;
        return error ? error->getMessage() : std::string();
    } else {
        return std::string();
    }
}

// The delete-and-wait template of the kind's scope and budget. `out` receives the object
// still listed when the wait times out.
template <typename K>
CYmError DeleteAndWait(const k8s_meta_t& m, std::shared_ptr<typename K::Model>& out) {
    static_assert(K::deleteBudget == k8s_delete_detail::kNamespacedBudget ||
                      (K::deleteBudget == k8s_delete_detail::kClusterBudget && K::scope != Scope::Namespaced),
                  "a deletion waits 180 s, or 90 s for a kind that is not namespaced");
    const auto list = Listing<kinds::OrderOf<K>>(K::list);
    if constexpr (K::scope == Scope::OpenShift) {
        return K8sUtils::DeleteNamespacedOS(m, K::remove, list, out);
    } else if constexpr (K::scope == Scope::Namespaced) {
        return K8sUtils::DeleteNamespaced(m, K::remove, list, out);
    } else if constexpr (K::deleteBudget == k8s_delete_detail::kNamespacedBudget) {
        // A cluster-scoped kind waited for as long as a namespaced one: its calls drop the
        // namespace the namespaced template hands them.
        auto remove = [](const std::string& name, const std::string&) { return K::remove(name); };
        auto listAll = [list](const ListOptions& options, const std::string&) { return list(options); };
        return K8sUtils::DeleteNamespaced(m, remove, listAll, out);
    } else {
        return K8sUtils::Delete(m, K::remove, list, out);
    }
}

template <typename K, typename = void>
struct HasBoundContent : std::false_type {};
template <typename K>
struct HasBoundContent<K, std::void_t<typename K::BoundContent>> : std::true_type {};

// The content a snapshot is bound to, when its deletion policy is Retain: deleting the
// snapshot alone would leave the storage snapshot behind for good. A failed read means
// only that no content is looked at.
template <typename K>
std::string RetainedContent(const k8s_meta_t& m) {
    using Content = typename K::BoundContent;
    auto snapshot = kinds::Read<K>(m);
    std::string bound;
    if constexpr (K::bound == kinds::Bound::Status) {
        if (auto status = snapshot ? snapshot->getStatus() : nullptr) bound = status->getBoundVolumeSnapshotContentName();
    } else {
        if (auto spec = snapshot ? snapshot->getSpec() : nullptr) bound = spec->getSnapshotContentName();
    }
    if (bound.empty()) return bound;
    auto content = kinds::Read<Content>(k8s_meta_t(bound, Content::name, ""));
    auto spec = content ? content->getSpec() : nullptr;
    return spec && spec->getDeletionPolicy() == "Retain" ? bound : std::string();
}

// Deletes one object of descriptor K and waits until it is gone; `state` receives what a
// time-out found. A snapshot takes its retained content with it.
template <typename K>
CYmError DeleteKind(const k8s_meta_t& m, std::string& state) {
    std::string retained;
    // Looked at before the snapshot goes: afterwards nothing names the content any more.
    if constexpr (HasBoundContent<K>::value) retained = RetainedContent<K>(m);
    std::shared_ptr<typename K::Model> out;
    CYmError result = DeleteAndWait<K>(m, out);
    if (result.IsError()) {
        if (out) state = StateOf<K>(*out);
        return result;
    }
    if constexpr (HasBoundContent<K>::value) {
        using Content = typename K::BoundContent;
        if (!retained.empty()) return DeleteKind<Content>(k8s_meta_t(retained, Content::name, m.ns), state);
    }
    return result;
}

// A delete without a name, or without the namespace of a namespaced kind, would address
// the whole collection.
bool Unaddressed(const k8s_meta_t& meta, bool namespaced, CYmError& result) {
    if (!meta.name.empty() && (!namespaced || !meta.ns.empty())) return false;
    result = RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "cannot delete [%s] of kind [%s] in namespace [%s].",
                                     meta.name.c_str(), meta.kind.c_str(), meta.ns.c_str());
    return true;
}

}  // namespace

CYmError K8sUtils::Delete(const k8s_meta_t& meta) {
    CYmError result;
    std::string state;
    const std::string kind = meta.kind;
    const bool known = kinds::Find<kinds::Deleted>(kind, [&](auto entry) {
        using Entry = typename decltype(entry)::type;
        if (Unaddressed(meta, kinds::Variants<Entry>::First::scope != Scope::Cluster, result)) return;
        result = kinds::Variants<Entry>::Apply([&](auto variant) {
            return DeleteKind<typename decltype(variant)::type>(meta, state);
        });
    });
    if (!known) {
        if (kind == "HelmChart" || kind.rfind("crd-", 0) == 0) {
            result = kind == "HelmChart" ? DeleteHelmChart(meta) : DeleteCR(meta);
            if (result.IsError()) return result.Push(RJ_LOCATION);
        } else {
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unsupported type [%s].", kind.c_str());
        }
    }
    if (!state.empty()) RJErrorUtil::PushErrNo(result, RJ_LOCATION, -1, "current state [%s].", state.c_str());
    return result;
}

// Waited for like a namespaced kind, so that a create that follows does not meet the
// resource still being finalised.
CYmError K8sUtils::DeleteCR(const k8s_meta_t& meta) {
    CYmError result;
    if (Unaddressed(meta, true, result)) return result;
    kinds::CustomResource cr;
    result = kinds::ReadCustomResource(meta, cr);
    if (result.IsError()) return result;
    if (!RestCall(K8S_CALL(apps_v1_api, deleteNamespacedCRObject), meta.name, meta.ns, cr.plural, cr.group,
                  cr.version))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Delete Api failed for cr %s%s", meta.name.c_str(),
                                       RefusalSuffix().c_str());
    std::shared_ptr<io::kubernetes::client::model::CRObjectV1> stillListed;
    return k8s_delete_detail::WaitGone(
        meta, k8s_delete_detail::kNamespacedBudget,
        [&] {
            return ListCall(K8S_CALL(apps_v1_api, listNamespacedCRObject), ListOptions::ByName(meta.name), meta.ns,
                            cr.plural, cr.group, cr.version);
        },
        stillListed);
}
