// Bodies of the delete-and-wait member templates of K8sUtils: delete one object, then poll a
// list by its name until the server no longer returns it. Included by the sources that
// instantiate them. The list callable takes the list options and, for namespaced kinds,
// the namespace (see Listing in K8sListOptions.h).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/RJError.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "k8s/utils/K8sUtils.h"

namespace k8s_delete_detail {

// The wait is counted in pauses, not measured: the time of the calls is not part of it.
constexpr uint32_t kPauseMs = 2000;
constexpr int kNamespacedBudget = 180;
constexpr int kClusterBudget = 90;

// Without a name the delete would address the whole collection.
inline bool NameMissing(const k8s_meta_t& meta, CYmError& result) {
    if (!meta.name.empty()) return false;
    result = RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "no name given to delete a [%s].", meta.kind.c_str());
    return true;
}

// Looks until the object is gone, a list fails or `budget` seconds of pauses are spent; the
// first look comes right after the delete, as an object often goes at once. `listOnce`
// makes one list call through RestCall and returns its result. On a time-out the first
// object still listed goes to `out`.
template <typename ListOnce, typename Status>
CYmError WaitGone(const k8s_meta_t& meta, int budget, ListOnce&& listOnce, Status& out) {
    CYmError result;
    k8s_wait::Pacer pacer(uint64_t(budget > 0 ? budget : 0) * 1000, kPauseMs, __FILE__, __LINE__);
    k8s_wait::LookUntilSettled(pacer, [&](bool last) {
        auto list = listOnce();
        if (!list) {
            result = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Delete Api failed for [%s].%s", meta.name.c_str(),
                                             RefusalSuffix().c_str());
            return true;
        }
        const auto& items = list->getItems();
        if (items.empty()) return true;
        if (!last) return false;
        out = items.front();
        result = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Wait for deletion timedout for resource [%s].",
                                         meta.name.c_str());
        return true;
    });
    return result;
}

// RestCall takes its callable by value; the templates hand it a wrapper that only forwards
// to the caller's callable, which is taken by reference.
template <typename Func>
auto Forwarder(Func& func) {
    return [&func](auto&&... args) { return func(std::forward<decltype(args)>(args)...); };
}

}  // namespace k8s_delete_detail

template <typename CreateFunc, typename StatusFunc, typename Status>
CYmError K8sUtils::DeleteNamespaced(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& list, Status& out) {
    namespace d = k8s_delete_detail;
    CYmError result;
    if (d::NameMissing(meta, result)) return result;
    if (!RestCall(d::Forwarder(create), meta.name, meta.ns))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Delete Api failed for [%s].%s", meta.name.c_str(),
                                       RefusalSuffix().c_str());
    const ListOptions byName = ListOptions::ByName(meta.name);
    return d::WaitGone(meta, d::kNamespacedBudget, [&] { return RestCall(d::Forwarder(list), byName, meta.ns); }, out);
}

template <typename CreateFunc, typename StatusFunc, typename Status>
CYmError K8sUtils::DeleteNamespacedOS(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& list, Status& out) {
    namespace d = k8s_delete_detail;
    CYmError result;
    if (d::NameMissing(meta, result)) return result;
    // The OpenShift delete methods require a body; an empty one asks for the defaults.
    auto options = std::make_shared<io::kubernetes::client::model::DeleteOptionsV1>();
    if (!RestCall(d::Forwarder(create), meta.name, meta.ns, options))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Delete Api failed for [%s].%s", meta.name.c_str(),
                                       RefusalSuffix().c_str());
    const ListOptions byName = ListOptions::ByName(meta.name);
    return d::WaitGone(meta, d::kClusterBudget, [&] { return RestCall(d::Forwarder(list), byName, meta.ns); }, out);
}

template <typename CreateFunc, typename StatusFunc, typename Status>
CYmError K8sUtils::Delete(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& list, Status& out) {
    namespace d = k8s_delete_detail;
    CYmError result;
    if (d::NameMissing(meta, result)) return result;
    if (!RestCall(d::Forwarder(create), meta.name))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Delete Api failed for [%s].%s", meta.name.c_str(),
                                       RefusalSuffix().c_str());
    const ListOptions byName = ListOptions::ByName(meta.name);
    return d::WaitGone(meta, d::kClusterBudget, [&] { return RestCall(d::Forwarder(list), byName); }, out);
}
