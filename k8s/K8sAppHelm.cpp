// Helm releases as applications, and the worker pods of an application opened as one.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sOperationLists.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/helm/K8sReleaseOutside.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace kinds = k8s_kinds;

CYmError K8sApp::LoadHelmChart() {
    const k8s_meta_t release = m_info->meta;
    std::vector<k8s_meta_t> objects, held;
    CYmError err = K8sUtils::GetHelmConfigs(release, objects, &held);
    // Without the tool the release is still known by the labels Helm puts on its workloads.
    if (err.IsError() && RJErrorUtil::GetErrNo(err) != 95) return err.Push(RJ_LOCATION);
    err = K8sUtils::GetChartApps(release, objects);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // What the release needs that another holds travels with it while it is there: a restore
    // where it is gone then makes it for the release.
    for (const auto& object : held) {
        k8s_release::Holding holding = k8s_release::Holding::Absent;
        std::string holder;
        err = k8s_release::HolderOf(k8s_release::Place{object.apiVersion, object.kind, object.name, object.ns},
                                    release.name, release.ns, holding, holder);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (holding != k8s_release::Holding::Absent) {
            objects.push_back(object);
            continue;
        }
        k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__,
                              "release [%s] in namespace [%s] needs %s [%s], which its holder has removed: it "
                              "travels without it",
                              release.name.c_str(), release.ns.c_str(), object.kind.c_str(), object.name.c_str());
    }
    m_loadingRelease = true;
    err = OpenSubApps(release, objects);
    m_loadingRelease = false;
    if (err.IsError()) return err.Push(RJ_LOCATION);

    // Helm keeps the release in a Secret per revision: all of them travel, so that the release
    // comes back at its latest revision with its history, in the order of their revisions.
    auto secrets = kinds::List<kinds::Secret>(release.ns, ListOptions::ByLabels("owner=helm,name=" + release.name));
    std::vector<std::pair<long, std::string>> records;
    if (secrets)
        for (const auto& secret : secrets->getItems()) {
            auto metadata = secret ? secret->getMetadata() : nullptr;
            if (!metadata) continue;
            const auto labels = metadata->getLabels();
            const auto version = labels.find("version");
            const long revision = version == labels.end() ? 0 : std::strtol(version->second.c_str(), nullptr, 10);
            records.emplace_back(revision, metadata->getName());
        }
    if (records.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "chart [%s] not found", release.name.c_str());
    std::sort(records.begin(), records.end());
    for (const auto& record : records) AddK8sItem(k8s_meta_t(record.second, "Secret", release.ns), m_info->resources);
    return CYmError::Success();
}

CYmError K8sApp::OpenWorker(const k8s_meta_t& worker, K8sApp* source) {
    m_info = std::make_shared<k8s_app_t>();
    m_info->meta = worker;
    const std::vector<k8s_pvc_t> claims = source ? source->GetInfo().volumes : std::vector<k8s_pvc_t>();
    // The worker pods' claims are all of the one namespace.
    K8sOperationScope scope(m_lists);
    for (const auto& claim : claims) {
        const k8s_meta_t pod(claim.meta.name + "-" + worker.name, "Pod", worker.ns);
        auto pods = kinds::List<kinds::Pod>(worker.ns, ListOptions::ByName(pod.name));
        if (!pods) return k8s_objects_detail::CannotTell(RJ_LOCATION, pod.kind, pod);
        if (pods->getItems().empty() || !pods->getItems().front())
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not found");
        CYmError err = LoadVolConfigs(pods->getItems().front());
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    m_opened = true;
    return CYmError::Success();
}
