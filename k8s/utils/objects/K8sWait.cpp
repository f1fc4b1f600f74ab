// Readiness waits. A budget is counted in pauses of the host's sleep, never measured: each
// poll pauses, lowers the budget by the pause and makes one call, so the time the calls
// take is not counted.

#include <cstdint>
#include <type_traits>
#include <memory>
#include <string>

#include "host/RJError.h"
#include "host/YmSleep.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"

namespace d = k8s_objects_detail;
namespace kinds = k8s_kinds;
namespace model = io::kubernetes::client::model;

namespace {

using kinds::Ready;

constexpr uint32_t kPodPauseMs = 2000;
constexpr int64_t kPodStep = 2;
constexpr uint32_t kSnapPauseMs = 10000;
constexpr int64_t kSnapStep = 10;
constexpr int64_t kPodDefaultBudget = 300;

bool Settle(CYmError& result, CYmError outcome) {
    result = std::move(outcome);
    return true;
}

bool NotFound(const k8s_meta_t& m, CYmError& result) {
    return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not found name:%s namespace:%s",
                                                  m.name.c_str(), m.ns.c_str()));
}

bool TimedOut(const k8s_meta_t& m, const std::string& lastUpdate, CYmError& result) {
    return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Wait timedout for [%s]. Last update [%s]",
                                                  m.name.c_str(), lastUpdate.c_str()));
}

// The last status condition as JSON, empty without one.
template <typename StatusPtr>
std::string LastCondition(const StatusPtr& status) {
    if (!status || status->getConditions().empty() || !status->getConditions().back()) return std::string();
    return d::JsonText(*status->getConditions().back());
}

template <typename ListPtr>
bool JudgePod(const k8s_meta_t& m, const ListPtr& list, bool last, CYmError& result) {
    if (!list || list->getItems().empty() || !list->getItems().front()) return NotFound(m, result);
    auto status = list->getItems().front()->getStatus();
    const std::string phase = status ? status->getPhase() : std::string();
    if (phase == "Running") {
        // A pod that stays Running without becoming ready is accepted once the budget is spent.
        auto& containers = status->getContainerStatuses();
        if (!containers.empty() && containers.front() && containers.front()->getReady() &&
            containers.front()->getStarted())
            return Settle(result, CYmError::Success());
        return false;
    }
    if (phase == "Failed")
        return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Unable to run [%s]. reason [%s] [%s].",
                                                      m.name.c_str(), status->getReason().c_str(),
                                                      status->getMessage().c_str()));
    if (last) return TimedOut(m, LastCondition(status), result);
    return false;
}

// Deployments, StatefulSets and DeploymentConfigs: ready when every wanted replica is; one
// ready replica is enough once the budget is spent.
template <typename ListPtr>
bool JudgeWorkload(const k8s_meta_t& m, const ListPtr& list, bool last, CYmError& result) {
    if (!list || list->getItems().empty() || !list->getItems().front()) return NotFound(m, result);
    auto& item = list->getItems().front();
    auto spec = item->getSpec();
    auto status = item->getStatus();
    const int32_t ready = status ? status->getReadyReplicas() : 0;
    const int32_t wanted = spec ? spec->getReplicas() : 0;
    if (ready != 0 && ready == wanted) return Settle(result, CYmError::Success());
    if (last && ready == 0) return TimedOut(m, LastCondition(status), result);
    return false;
}

// A claim is ready once it is bound; which volume it is bound to is the caller's to judge.
template <typename ListPtr>
bool JudgeClaim(const k8s_meta_t& m, const ListPtr& list, bool last, CYmError& result) {
    if (!list || list->getItems().empty() || !list->getItems().front()) return NotFound(m, result);
    auto status = list->getItems().front()->getStatus();
    const std::string phase = status ? status->getPhase() : std::string();
    if (phase == "Bound") return Settle(result, CYmError::Success());
    if (last) return TimedOut(m, phase, result);
    return false;
}

// One snapshot read, judged: readiness first, then a reported error, then the budget.
template <typename K, typename SnapshotPtr>
bool JudgeSnapshot(const k8s_meta_t& m, const SnapshotPtr& snapshot, bool last, CYmError& result) {
    if (!snapshot) {
        if (std::is_same_v<typename K::Model, model::VolumeSnapshotV1>)
            return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not found"));
        return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Snapshot not found name:%s namespace:%s",
                                                      m.name.c_str(), m.ns.c_str()));
    }
    auto status = snapshot->getStatus();
    bool ready = status && status->getReadyToUse();
    if constexpr (K::bound == kinds::Bound::Spec) {
        // v1alpha1 reports readiness before it names the content.
        auto spec = snapshot->getSpec();
        ready = ready && spec && !spec->getSnapshotContentName().empty();
    }
    if (ready) return Settle(result, CYmError::Success());
    auto error = status ? status->getError() : nullptr;
    if (error && !error->getMessage().empty())
        return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Snapshot has error [%s]. Last update [%s]",
                                                      m.name.c_str(), error->getMessage().c_str()));
    if (last) return TimedOut(m, status ? d::JsonText(*status) : std::string(), result);
    return false;
}

// One poll of descriptor K: true when it settled the wait, with the outcome in `result`.
// `last` says the budget is spent after this poll.
template <typename K>
bool Poll(const k8s_meta_t& m, bool last, CYmError& result) {
    if constexpr (K::ready == Ready::Pod)
        return JudgePod(m, kinds::List<K>(m.ns, ListOptions::ByName(m.name)), last, result);
    else if constexpr (K::ready == Ready::Replicas)
        return JudgeWorkload(m, kinds::List<K>(m.ns, ListOptions::ByName(m.name)), last, result);
    else if constexpr (K::ready == Ready::Bound)
        return JudgeClaim(m, kinds::List<K>(m.ns, ListOptions::ByName(m.name)), last, result);
    else
        return JudgeSnapshot<K>(m, kinds::Read<K>(m), last, result);
}

// Polls the entry's object, each poll through the version served at that moment, until a
// poll settles the wait or the budget is spent.
template <typename Entry>
CYmError Wait(const k8s_meta_t& meta) {
    using First = typename kinds::Variants<Entry>::First;
    constexpr bool snapshot = First::ready == Ready::Snapshot;
    int64_t budget = int64_t(snapshot ? k8s_config_t::snap_wait_time : k8s_config_t::pod_wait_time) * 60;
    // A pod budget of 0 means 300 s; a workload's means "do not wait".
    if (First::ready == Ready::Pod && budget == 0) budget = kPodDefaultBudget;
    // A budget of 0 asks for no wait; a negative one cannot be waited for either.
    if (budget <= 0) return CYmError::Success();
    if (snapshot) {
        std::string version;
        CYmError e = kinds::SnapshotVersion(version);
        if (e.IsError()) return e.Push(RJ_LOCATION);
    }
    const uint32_t pause = snapshot ? kSnapPauseMs : kPodPauseMs;
    const int64_t step = snapshot ? kSnapStep : kPodStep;
    while (budget > 0) {
        YMSLEEP_InTeRnAl(pause, __FILE__, __LINE__);
        budget -= step;
        bool settled = false;
        CYmError result = kinds::Variants<Entry>::Apply([&](auto variant) {
            CYmError outcome;
            settled = Poll<typename decltype(variant)::type>(meta, budget <= 0, outcome);
            return outcome;
        });
        if (settled || result.IsError()) return result;
    }
    return CYmError::Success();
}

}  // namespace

CYmError K8sUtils::WaitForReady(const k8s_meta_t& meta) {
    CYmError result;
    kinds::Find<kinds::Waited>(meta.kind, [&](auto entry) { result = Wait<typename decltype(entry)::type>(meta); });
    return result;
}
