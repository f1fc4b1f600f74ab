// Readiness waits. A budget is counted in pauses of the host's sleep, never measured; each
// wait looks first and pauses, growing, only while nothing settles it (K8sPacer.h). Several
// objects awaited together share one pace: each round looks at every one not yet settled.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"

namespace d = k8s_objects_detail;
namespace kinds = k8s_kinds;
namespace model = io::kubernetes::client::model;

namespace {

using kinds::Ready;

constexpr uint32_t kPodPauseMs = 2000;
constexpr uint32_t kSnapPauseMs = 10000;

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

// A time-out of a claim that stays Pending or a pod that does not start, with the reason the
// cluster gave for it: a missing storage class, an unbound claim, a volume that cannot be
// mounted, an image that cannot be pulled.
bool TimedOutSayingWhy(const char* kind, const k8s_meta_t& m, const std::string& lastUpdate, CYmError& result) {
    return Settle(result, d::TimedOutSayingWhy(kind, m, lastUpdate));
}

// The last status condition as JSON, empty without one.
template <typename StatusPtr>
std::string LastCondition(const StatusPtr& status) {
    if (!status || status->getConditions().empty() || !status->getConditions().back()) return std::string();
    return d::JsonText(*status->getConditions().back());
}

template <typename ListPtr>
bool JudgePod(const k8s_meta_t& m, const ListPtr& list, bool last, CYmError& result) {
    if (list->getItems().empty() || !list->getItems().front()) return NotFound(m, result);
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
    if (last) return TimedOutSayingWhy("Pod", m, LastCondition(status), result);
    return false;
}

// Whether the object's controller has seen its latest spec: status.observedGeneration
// reaches metadata.generation. Read from the document, whatever the workload's model.
bool SpecObserved(const model::ModelBase& item) {
    const web::json::value status = item.getField("status");
    const web::json::value meta = item.getField("metadata");
    if (!status.is_object() || !status.has_field("observedGeneration") || !status.at("observedGeneration").is_number())
        return false;
    int64_t generation = 0;
    if (meta.is_object() && meta.has_field("generation") && meta.at("generation").is_number())
        generation = meta.at("generation").as_number().to_int64();
    return status.at("observedGeneration").as_number().to_int64() >= generation;
}

// Deployments, StatefulSets and DeploymentConfigs: ready when every wanted replica is; one
// ready replica is enough once the budget is spent. One that wants none (restored as it was
// saved, scaled to zero) is ready as soon as its controller has seen the spec that says so.
template <typename ListPtr>
bool JudgeWorkload(const k8s_meta_t& m, const ListPtr& list, bool last, CYmError& result) {
    if (list->getItems().empty() || !list->getItems().front()) return NotFound(m, result);
    auto& item = list->getItems().front();
    auto spec = item->getSpec();
    auto status = item->getStatus();
    const int32_t ready = status ? status->getReadyReplicas() : 0;
    const int32_t wanted = spec ? spec->getReplicas() : 0;
    if (ready != 0 && ready == wanted) return Settle(result, CYmError::Success());
    if (spec && spec->replicasIsSet() && wanted == 0 && SpecObserved(*item)) return Settle(result, CYmError::Success());
    if (last && ready == 0) return TimedOut(m, LastCondition(status), result);
    return false;
}

// A claim is ready once it is bound; which volume it is bound to is the caller's to judge.
template <typename ListPtr>
bool JudgeClaim(const k8s_meta_t& m, const ListPtr& list, bool last, CYmError& result) {
    if (list->getItems().empty() || !list->getItems().front()) return NotFound(m, result);
    auto status = list->getItems().front()->getStatus();
    const std::string phase = status ? status->getPhase() : std::string();
    if (phase == "Bound") return Settle(result, CYmError::Success());
    if (last) return TimedOutSayingWhy("PersistentVolumeClaim", m, phase, result);
    return false;
}

// What one read of a snapshot says: it gives its data (ready to use), it failed (the error
// its driver reports, in `error`), or neither yet.
enum class SnapshotState { Ready, Failed, Pending };

template <typename K, typename SnapshotPtr>
SnapshotState StateOf(const SnapshotPtr& snapshot, std::string& error) {
    auto status = snapshot->getStatus();
    bool ready = status && status->getReadyToUse();
    if constexpr (K::bound == kinds::Bound::Spec) {
        // v1alpha1 reports readiness before it names the content.
        auto spec = snapshot->getSpec();
        ready = ready && spec && !spec->getSnapshotContentName().empty();
    }
    if (ready) return SnapshotState::Ready;
    auto reported = status ? status->getError() : nullptr;
    if (!reported || reported->getMessage().empty()) return SnapshotState::Pending;
    error = reported->getMessage();
    return SnapshotState::Failed;
}

CYmError SnapshotError(const k8s_meta_t& m, const std::string& error) {
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Snapshot has error [%s]. Last update [%s]", m.name.c_str(),
                                   error.c_str());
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
    std::string error;
    switch (StateOf<K>(snapshot, error)) {
        case SnapshotState::Ready: return Settle(result, CYmError::Success());
        case SnapshotState::Failed: return Settle(result, SnapshotError(m, error));
        case SnapshotState::Pending: break;
    }
    auto status = snapshot->getStatus();
    if (last) return TimedOut(m, status ? d::JsonText(*status) : std::string(), result);
    return false;
}

// One poll of descriptor K: true when it settled the wait, with the outcome in `result`.
// `last` says the budget is spent after this poll.
// A look that failed says nothing of whether the object is there: the wait ends with the
// server's answer, as the strict presence look-up does.
template <typename K>
bool Poll(const k8s_meta_t& m, bool last, CYmError& result) {
    if constexpr (K::ready == Ready::Snapshot) {
        auto snapshot = kinds::Read<K>(m);
        if (!snapshot && LastStatus() != 404) return Settle(result, d::CannotTell(RJ_LOCATION, K::name, m));
        return JudgeSnapshot<K>(m, snapshot, last, result);
    } else {
        auto list = kinds::List<K>(m.ns, ListOptions::ByName(m.name));
        if (!list) return Settle(result, d::CannotTell(RJ_LOCATION, K::name, m));
        if constexpr (K::ready == Ready::Pod)
            return JudgePod(m, list, last, result);
        else if constexpr (K::ready == Ready::Replicas)
            return JudgeWorkload(m, list, last, result);
        else
            return JudgeClaim(m, list, last, result);
    }
}

// One object of a wait: how long it may be waited for, and one look at it.
struct Watch {
    uint64_t budgetMs = 0;
    uint32_t longestMs = 0;
    // Looks once; true when that settled the object, its outcome in `result`. `last` says
    // the object's budget is spent after this look.
    std::function<bool(bool last, CYmError& result)> look;
    bool settled = false;
    CYmError result;
};

// Sets up the wait for an object of the entry's kind: its budget and its look, each look
// through the version served at that moment; settled at once when there is nothing to wait for.
template <typename Entry>
void Prepare(const k8s_meta_t& meta, Watch& watch) {
    using First = typename kinds::Variants<Entry>::First;
    constexpr bool snapshot = First::ready == Ready::Snapshot;
    int64_t budget = int64_t(snapshot ? k8s_config_t::snap_wait_time : k8s_config_t::pod_wait_time) * 60;
    // A pod budget of 0 means 300 s; a workload's means "do not wait".
    if (First::ready == Ready::Pod && budget == 0) budget = d::kPodDefaultWaitSeconds;
    // A budget of 0 asks for no wait; a negative one cannot be waited for either.
    if (budget <= 0) {
        watch.settled = true;
        return;
    }
    if (snapshot) {
        std::string version;
        CYmError e = kinds::SnapshotVersion(version);
        if (e.IsError()) {
            watch.settled = true;
            watch.result = e.Push(RJ_LOCATION);
            return;
        }
    }
    watch.budgetMs = uint64_t(budget) * 1000;
    watch.longestMs = snapshot ? kSnapPauseMs : kPodPauseMs;
    const k8s_meta_t m = meta;
    watch.look = [m](bool last, CYmError& result) {
        bool settled = false;
        CYmError outcome = kinds::Variants<Entry>::Apply([&](auto variant) {
            CYmError judged;
            settled = Poll<typename decltype(variant)::type>(m, last, judged);
            return judged;
        });
        result = outcome;
        return settled || outcome.IsError();
    };
}

// Waits for every watch together: one pace for all, the shortest of their longest pauses
// and the largest of their budgets; a watch whose own budget is spent gets its last look.
// A watch that runs out without a verdict is settled as a success (a pod or workload at
// least partly up).
void AwaitTogether(std::vector<Watch>& watches) {
    uint64_t budget = 0;
    uint32_t longest = 0;
    for (const Watch& w : watches) {
        if (w.settled) continue;
        budget = std::max(budget, w.budgetMs);
        longest = longest == 0 ? w.longestMs : std::min(longest, w.longestMs);
    }
    if (budget == 0) return;
    k8s_wait::Pacer pacer(budget, longest, __FILE__, __LINE__);
    k8s_wait::LookUntilSettled(pacer, [&](bool) {
        bool all = true;
        for (Watch& w : watches) {
            if (w.settled) continue;
            const bool last = pacer.SpentMs() >= w.budgetMs;
            w.settled = w.look(last, w.result) || last;
            all = all && w.settled;
        }
        return all;
    });
}

Watch Watching(const k8s_meta_t& meta) {
    Watch watch;
    // Kinds without a readiness rule are ready at once.
    watch.settled = true;
    kinds::Find<kinds::Waited>(meta.kind, [&](auto entry) {
        watch.settled = false;
        Prepare<typename decltype(entry)::type>(meta, watch);
    });
    return watch;
}

}  // namespace

CYmError K8sUtils::WaitForReady(const k8s_meta_t& meta) {
    std::vector<Watch> watches{Watching(meta)};
    AwaitTogether(watches);
    return watches.front().result;
}

std::vector<CYmError> K8sUtils::WaitForReady(const std::vector<k8s_meta_t>& metas) {
    std::vector<Watch> watches;
    watches.reserve(metas.size());
    for (const k8s_meta_t& meta : metas) watches.push_back(Watching(meta));
    AwaitTogether(watches);
    std::vector<CYmError> results;
    results.reserve(watches.size());
    for (const Watch& w : watches) results.push_back(w.result);
    return results;
}

CYmError K8sUtils::SnapshotGivesItsData(const k8s_meta_t& meta, const model::ModelBase* snapshot) {
    return kinds::Variants<kinds::VolumeSnapshots>::Apply([&](auto variant) {
        using K = typename decltype(variant)::type;
        auto typed = std::make_shared<typename K::Model>();
        if (snapshot) typed->fromJson(snapshot->toJson());
        std::string error;
        switch (StateOf<K>(typed, error)) {
            case SnapshotState::Ready: return CYmError::Success();
            case SnapshotState::Failed: return SnapshotError(meta, error);
            case SnapshotState::Pending: break;
        }
        auto status = typed->getStatus();
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "snap [%s] not ready to use. Last update [%s]",
                                       meta.name.c_str(), status ? d::JsonText(*status).c_str() : "");
    });
}

namespace k8s_objects_detail {

std::string LastWarning(const std::string& kind, const k8s_meta_t& meta) {
    ListOptions options;
    options.fieldSelector = "involvedObject.kind=" + kind + ",involvedObject.name=" + meta.name + ",type=Warning";
    auto events = ListCall(K8S_CALL(core_v1_api, listNamespacedEvent), options, meta.ns);
    if (!events) return std::string();
    std::shared_ptr<model::EventV1> newest;
    std::string newestTime;
    for (const auto& event : events->getItems()) {
        if (!event) continue;
        std::string time = event->getLastTimestamp();
        if (time.empty()) time = event->getEventTime();
        if (time.empty() && event->getMetadata()) time = event->getMetadata()->getCreationTimestamp();
        // Listed oldest first: of equal times the later one is the newer.
        if (!newest || time >= newestTime) {
            newest = event;
            newestTime = time;
        }
    }
    if (!newest) return std::string();
    return newest->getReason() + ": " + newest->getMessage();
}

CYmError TimedOutSayingWhy(const std::string& kind, const k8s_meta_t& meta, const std::string& lastUpdate) {
    CYmError error;
    TimedOut(meta, lastUpdate, error);
    const std::string warning = LastWarning(kind, meta);
    if (!warning.empty()) RJErrorUtil::PushErrNo(error, RJ_LOCATION, -1, "last warning [%s].", warning.c_str());
    return error;
}

}  // namespace k8s_objects_detail
