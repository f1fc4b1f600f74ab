// Deletion of a Helm release: by the helm tool where it runs, otherwise object by object.

#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"

namespace d = k8s_objects_detail;

namespace {

// Deletes `object` unless it is already gone: a Deployment's pods, for one, go with it.
// Only a probe that sees the object absent excuses a failed deletion; a failed probe
// does not.
CYmError DeleteUnlessGone(const k8s_meta_t& object) {
    d::Presence presence = d::Presence::NotProbed;
    CYmError err = d::Probe(object, presence, nullptr);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (presence == d::Presence::Absent) return CYmError::Success();
    err = K8sUtils::Delete(object);
    if (!err.IsError()) return err;
    presence = d::Presence::NotProbed;
    if (!d::Probe(object, presence, nullptr).IsError() && presence == d::Presence::Absent)
        return CYmError::Success();
    return err;
}

}  // namespace

CYmError K8sUtils::DeleteHelmChart(const k8s_meta_t& release) {
    if (release.name.empty() || release.ns.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "cannot delete release [%s] in namespace [%s].",
                                       release.name.c_str(), release.ns.c_str());
    std::string output;
    if (!Shell("helm version", output).IsError()) {
        CYmError err = RunHelm({"delete", release.name, "-n", release.ns}, output);
        if (err.IsError()) err.Push(RJ_LOCATION);
        return err;
    }

    // Without the tool: the workloads first and the release's records last, so that a failure
    // leaves a release that Helm still knows and can delete itself.
    std::vector<k8s_meta_t> workloads;
    CYmError err = GetChartApps(release, workloads);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto records = ListCall(K8S_CALL(core_v1_api, listNamespacedSecret),
                            ListOptions::ByLabels("owner=helm,name=" + release.name), release.ns);
    if (!records || records->getItems().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "chart [%s] not found", release.name.c_str());
    for (const auto& workload : workloads) {
        err = DeleteUnlessGone(workload);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    // One Secret per revision; any left behind would keep the release listed by Helm.
    for (const auto& record : records->getItems()) {
        auto metadata = record ? record->getMetadata() : nullptr;
        err = DeleteUnlessGone(k8s_meta_t(metadata ? metadata->getName() : std::string(), "Secret", release.ns));
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}
