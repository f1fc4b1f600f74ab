// Deletion of a Helm release: by the helm tool where it runs, otherwise object by object;
// and its removal for a restore that replaces it, which leaves what lies outside its namespace.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/helm/K8sReleaseOutside.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/objects/K8sDeleteTemplates.h"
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

template <typename K>
struct AnyKind : std::true_type {};

std::string Scalar(const YAML::Node& node) { return node.IsDefined() && node.IsScalar() ? node.Scalar() : ""; }

// Deletes an object of a kind the registry does not delete, as the server serves it (a
// custom resource through its definition), and waits until it is gone; one not there is.
CYmError DeleteServed(const k8s_meta_t& object, k8s_kinds::Discovery& discovery) {
    k8s_kinds::ServedKind served;
    bool isServed = false;
    CYmError err = discovery.Find(object.apiVersion, object.kind, served, isServed);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!isServed) return CYmError::Success();  // nothing of it can be there
    if (!served.definition.empty()) {
        err = K8sUtils::DeleteCR(k8s_meta_t(object.name, "crd-" + served.definition, object.ns));
        if (err.IsError() && LastStatus() != 404) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    // Background, as helm deletes: what the object owns (a Job's pods) goes with it.
    const bool deleted = RestCall(K8S_CALL(apps_v1_api, deleteNamespacedCRObject), object.name, object.ns, served.plural,
                                  served.group, served.version, boost::none, boost::none, boost::none, boost::none,
                                  boost::none, boost::none, boost::none, std::string("Background")) != nullptr;
    if (!deleted && LastStatus() != 404)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Delete Api failed for %s [%s]%s", object.kind.c_str(),
                                       object.name.c_str(), RefusalSuffix().c_str());
    std::shared_ptr<io::kubernetes::client::model::CRObjectV1> stillListed;
    return k8s_delete_detail::WaitGone(
        object, k8s_delete_detail::kNamespacedBudget,
        [&] {
            return ListCall(K8S_CALL(apps_v1_api, listNamespacedCRObject), ListOptions::ByName(object.name), object.ns,
                            served.plural, served.group, served.version);
        },
        stillListed);
}

}  // namespace

CYmError K8sUtils::RemoveHelmChart(const k8s_meta_t& release) {
    if (release.name.empty() || release.ns.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "cannot delete release [%s] in namespace [%s].",
                                       release.name.c_str(), release.ns.c_str());
    std::string output;
    if (Shell("helm version", output).IsError()) return DeleteHelmChart(release);
    std::string manifest;
    CYmError err = RunHelm({"get", "manifest", release.name, "-n", release.ns}, manifest);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // What helm would delete of it in its namespace: the workloads first, so that their pods
    // let go of the claims, then the rest.
    std::vector<k8s_meta_t> workloads, others;
    k8s_release::Scopes scopes{k8s_manifests_t()};
    try {
        for (const std::string& text : k8s_release::ManifestDocuments(manifest)) {
            const YAML::Node doc = YAML::Load(text);
            if (!doc.IsDefined() || !doc.IsMap()) continue;
            const YAML::Node metadata = doc["metadata"];
            if (!metadata.IsDefined() || !metadata.IsMap()) continue;
            k8s_meta_t object(Scalar(metadata["name"]), Scalar(doc["kind"]), release.ns);
            object.apiVersion = Scalar(doc["apiVersion"]);
            if (object.kind.empty() || object.name.empty()) continue;
            const YAML::Node annotations = metadata["annotations"];
            if (annotations.IsDefined() && annotations.IsMap() &&
                Scalar(annotations["helm.sh/resource-policy"]) == "keep")
                continue;
            const std::string written = Scalar(metadata["namespace"]);
            if (!written.empty() && written != release.ns) continue;
            bool cluster = false;
            err = scopes.ClusterWide(object.apiVersion, object.kind, cluster);
            if (err.IsError() && RJErrorUtil::GetErrNo(err) != 22) return err.Push(RJ_LOCATION);
            if (err.IsError() || cluster) continue;
            const auto& appKinds = K8sAppTypes;
            (std::find(appKinds.begin(), appKinds.end(), object.kind) != appKinds.end() ? workloads : others)
                .push_back(object);
        }
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "manifest of release [%s] is not YAML: %s",
                                       release.name.c_str(), e.what());
    }
    k8s_kinds::Discovery discovery;
    for (const auto* group : {&workloads, &others}) {
        for (const auto& object : *group) {
            if (k8s_kinds::Find<k8s_kinds::Deleted>(object.kind, [](auto) {}))
                err = DeleteUnlessGone(object);
            else
                err = DeleteServed(object, discovery);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    // The records last: a removal cut short leaves a release Helm still knows.
    auto records = ListCall(K8S_CALL(core_v1_api, listNamespacedSecret),
                            ListOptions::ByLabels("owner=helm,name=" + release.name), release.ns);
    if (!records)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the records of release [%s] in namespace [%s]%s",
                                       release.name.c_str(), release.ns.c_str(), RefusalSuffix().c_str());
    for (const auto& record : records->getItems()) {
        auto metadata = record ? record->getMetadata() : nullptr;
        err = DeleteUnlessGone(k8s_meta_t(metadata ? metadata->getName() : std::string(), "Secret", release.ns));
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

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
