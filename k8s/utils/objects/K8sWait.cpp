// Readiness waits. A budget is counted in pauses of the host's sleep, never measured: each
// poll pauses, lowers the budget by the pause and makes one call, so the time the calls
// take is not counted.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/RJError.h"
#include "host/YmSleep.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"

namespace d = k8s_objects_detail;
namespace model = io::kubernetes::client::model;

namespace {

// One poll: true when it settled the wait, with the outcome in `result`. `last` says the
// budget is spent after this poll.
using Poll = std::function<bool(const k8s_meta_t& meta, bool last, CYmError& result)>;

struct WaitRule {
    bool snapshot;  // snap_wait_time and 10 s pauses, else pod_wait_time and 2 s pauses
    bool isPod;     // a pod budget of 0 means 300 s; a workload's means "do not wait"
    Poll poll;
};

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
    if (!status || status->getConditions().empty()) return std::string();
    return d::JsonText(*status->getConditions().back());
}

bool PollPod(const k8s_meta_t& m, bool last, CYmError& result) {
    auto list = d::ListNamespacedByName(K8S_CALL(core_v1_api, listNamespacedPod), m.ns, m.name);
    if (!list || list->getItems().empty()) return NotFound(m, result);
    auto status = list->getItems().front()->getStatus();
    const std::string phase = status ? status->getPhase() : std::string();
    if (phase == "Running") {
        // A pod that stays Running without becoming ready is accepted once the budget is spent.
        auto& containers = status->getContainerStatuses();
        if (!containers.empty() && containers.front()->getReady() && containers.front()->getStarted())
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
    if (!list || list->getItems().empty()) return NotFound(m, result);
    auto& item = list->getItems().front();
    auto spec = item->getSpec();
    auto status = item->getStatus();
    const int32_t ready = status ? status->getReadyReplicas() : 0;
    const int32_t wanted = spec ? spec->getReplicas() : 0;
    if (ready != 0 && ready == wanted) return Settle(result, CYmError::Success());
    if (last && ready == 0) return TimedOut(m, LastCondition(status), result);
    return false;
}

#define NQ_WORKLOAD_POLL(listCall, member, method)                                                 \
    Poll([](const k8s_meta_t& m, bool last, CYmError& result) {                                     \
        return JudgeWorkload(m, d::listCall(K8S_CALL(member, method), m.ns, m.name), last, result); \
    })

// One snapshot read, judged: readiness first, then a reported error, then the budget.
template <typename SnapshotPtr>
bool JudgeSnapshot(const k8s_meta_t& m, const SnapshotPtr& snapshot, const std::string& version, bool last,
                   CYmError& result) {
    if (!snapshot) {
        if (version == "v1") return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not found"));
        return Settle(result, RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Snapshot not found name:%s namespace:%s",
                                                      m.name.c_str(), m.ns.c_str()));
    }
    auto status = snapshot->getStatus();
    bool ready = status && status->getReadyToUse();
    if constexpr (std::is_same_v<SnapshotPtr, std::shared_ptr<model::VolumeSnapshotV1alpha1>>) {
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

bool PollSnapshot(const k8s_meta_t& m, bool last, CYmError& result) {
    std::string version;
    CYmError e = d::SnapshotVersion(version);
    if (e.IsError()) return Settle(result, e.Push(RJ_LOCATION));
    if (version == "v1")
        return JudgeSnapshot(m, RestCall(K8S_CALL(storage_v1_api, readNamespacedVolumeSnapshot), m.name, m.ns),
                             version, last, result);
    if (version == "v1beta1")
        return JudgeSnapshot(m, RestCall(K8S_CALL(storage_v1beta1_api, readNamespacedVolumeSnapshot), m.name, m.ns),
                             version, last, result);
    return JudgeSnapshot(m, RestCall(K8S_CALL(storage_v1alpha1_api, readNamespacedVolumeSnapshot), m.name, m.ns),
                         version, last, result);
}

const std::map<std::string, WaitRule>& WaitTable() {
    static const std::map<std::string, WaitRule> table = {
        {"Pod", {false, true, PollPod}},
        {"Deployment", {false, false, NQ_WORKLOAD_POLL(ListNamespacedByName, apps_v1_api, listNamespacedDeployment)}},
        {"StatefulSet", {false, false, NQ_WORKLOAD_POLL(ListNamespacedByName, apps_v1_api, listNamespacedStatefulSet)}},
        {"DeploymentConfig",
         {false, false,
          NQ_WORKLOAD_POLL(ListOpenShiftByName, apps_openshift_io_v1_api, listNamespacedDeploymentConfig)}},
        {"VolumeSnapshot", {true, false, PollSnapshot}},
    };
    return table;
}

}  // namespace

CYmError K8sUtils::WaitForReady(const k8s_meta_t& meta) {
    int64_t budget = int64_t(k8s_config_t::pod_wait_time) * 60;
    const auto& table = WaitTable();
    auto row = table.find(meta.kind);
    if (row == table.end()) return CYmError::Success();
    const WaitRule& rule = row->second;
    if (rule.snapshot) budget = int64_t(k8s_config_t::snap_wait_time) * 60;
    if (rule.isPod && budget == 0) budget = kPodDefaultBudget;
    // A budget of 0 asks for no wait; a negative one cannot be waited for either.
    if (budget <= 0) return CYmError::Success();
    if (rule.snapshot) {
        std::string version;
        CYmError e = d::SnapshotVersion(version);
        if (e.IsError()) return e.Push(RJ_LOCATION);
    }
    const uint32_t pause = rule.snapshot ? kSnapPauseMs : kPodPauseMs;
    const int64_t step = rule.snapshot ? kSnapStep : kPodStep;
    while (budget > 0) {
        YMSLEEP_InTeRnAl(pause, __FILE__, __LINE__);
        budget -= step;
        CYmError result;
        if (rule.poll(meta, budget <= 0, result)) return result;
    }
    return CYmError::Success();
}
