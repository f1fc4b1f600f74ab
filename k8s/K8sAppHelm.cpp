// Helm releases as applications, and the worker pods of an application opened as one.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCustomKind.h"
#include "k8s/K8sOperationLists.h"
#include "k8s/K8sOwnership.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/helm/K8sReleaseOutside.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace kinds = k8s_kinds;
namespace model = io::kubernetes::client::model;

namespace {

// What an operator makes for a custom resource of the release (a monitor's StatefulSet on
// claims) is owned by the resource, not named by the release: the release's data all the
// same. Appends to `objects` the workloads each of the release's custom resources in its
// namespace owns, as a custom-resource application is made of them. A release without such
// resources asks nothing more.
CYmError AddOwnedByResources(const k8s_meta_t& release, K8sOperationLists& lists, std::vector<k8s_meta_t>& objects) {
    std::vector<k8s_meta_t> owned;
    kinds::Discovery discovery;
    for (const auto& object : objects) {
        if (object.ns != release.ns || kinds::Described(object.kind) || object.apiVersion.empty()) continue;
        // A custom resource is what a definition serves, as discovery tells: a Job (batch), a
        // budget (policy) own nothing that is a workload of the release.
        kinds::ServedKind served;
        bool isServed = false;
        CYmError err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() {
            return discovery.Find(object.apiVersion, object.kind, served, isServed);
        });
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (!isServed || served.definition.empty()) continue;
        err = k8s_custom::OwnedWorkloads(lists, object.ns, object.name, object.kind, owned);
        if (err.IsError())
            return RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err),
                                          "the workloads %s [%s] of release [%s] owns cannot be told",
                                          object.kind.c_str(), object.name.c_str(), release.name.c_str());
    }
    for (const auto& workload : owned) AddK8sItem(workload, objects);
    return CYmError::Success();
}

// The kind and name of the first owner a saved manifest names; empty where it names none.
void FirstOwner(const std::string& manifest, std::string& kind, std::string& name) {
    kind.clear();
    name.clear();
    try {
        const YAML::Node doc = YAML::Load(manifest);
        const YAML::Node metadata = doc.IsMap() ? doc["metadata"] : YAML::Node();
        const YAML::Node owners = metadata.IsMap() ? metadata["ownerReferences"] : YAML::Node();
        if (!owners.IsSequence() || owners.size() == 0 || !owners[0].IsMap()) return;
        const YAML::Node ownerKind = owners[0]["kind"], ownerName = owners[0]["name"];
        if (ownerKind.IsScalar() && ownerName.IsScalar()) {
            kind = ownerKind.Scalar();
            name = ownerName.Scalar();
        }
    } catch (const std::exception&) {
        // A manifest that does not read is the create's to tell.
    }
}

// The namespaced kinds a release's deploy makes from its set that a custom resource of it may
// own; a Pod is its owner's to make again.
const char* const kOwnedKinds[] = {"ConfigMap", "Secret",      "ServiceAccount", "Role",
                                   "RoleBinding", "NetworkPolicy", "Service",     "Ingress",
                                   "Route",     "StatefulSet", "Deployment",     "DeploymentConfig",
                                   "DaemonSet"};

// A create or replace refused for a version that changed meanwhile (a controller's status
// update) is sent again.
constexpr int kRepointAttempts = 3;

}  // namespace

CYmError K8sApp::LoadHelmChart() {
    const k8s_meta_t release = m_info->meta;
    // The workloads' lists read to find what the release's custom resources own are those the
    // workloads are loaded from.
    K8sOperationScope scope(m_lists);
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
    // A Job of the release that ran and was removed (by its ttlSecondsAfterFinished, or by its
    // user once it finished) holds nothing of the application's state: the release backs up
    // without it, and helm makes it again at the release's next upgrade.
    for (auto it = objects.begin(); it != objects.end();) {
        std::string group, version;
        k8s_kinds::SplitApiVersion(it->apiVersion, group, version);
        if (it->kind != "Job" || group != "batch") {
            ++it;
            continue;
        }
        bool present = false;
        web::json::value metadata;
        err = k8s_release::MetadataAt(k8s_release::Place{it->apiVersion, it->kind, it->name, it->ns}, present,
                                      metadata);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (present && !(metadata.is_object() && metadata.has_field("deletionTimestamp"))) {
            ++it;
            continue;
        }
        k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__,
                              "release [%s] in namespace [%s] names Job [%s], which is gone: it travels without it",
                              release.name.c_str(), release.ns.c_str(), it->name.c_str());
        it = objects.erase(it);
    }
    err = AddOwnedByResources(release, scope.Lists(), objects);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = OpenSubApps(release, objects);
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

CYmError K8sApp::OwnedByTheReleasesResources(bool keepNames) {
    if (!m_info) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not opened");
    const k8s_meta_t release = m_info->meta;
    const std::string savedNs = K8sUtils::SavedNamespace(m_manifests);
    std::vector<k8s_meta_t> resources;
    for (const auto& entry : m_manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, release, keepNames, savedNs);
        if (k8s_custom::IsCustomKind(meta.kind)) resources.push_back(meta);
    }
    if (resources.empty()) return CYmError::Success();
    // Each resource made again, by "<kind>/<name>" as its owned objects name it, read once.
    std::map<std::string, k8s_meta_t> remade;
    const auto ownerOf = [&](const std::string& kind, const std::string& name, k8s_meta_t& owner) -> CYmError {
        owner = k8s_meta_t();
        const std::string key = kind + "/" + name;
        auto known = remade.find(key);
        if (known != remade.end()) {
            owner = known->second;
            return CYmError::Success();
        }
        for (const auto& resource : resources) {
            if (resource.name != name) continue;
            kinds::CustomResource cr;
            CYmError err = kinds::ReadCustomResource(resource, cr);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            if (cr.kind != kind) continue;
            err = k8s_custom::LiveResource(resource, owner);
            if (err.IsError())
                return RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err),
                                              "%s [%s] in namespace [%s] cannot be read to make what it owns its own "
                                              "again",
                                              kind.c_str(), name.c_str(), resource.ns.c_str());
            remade[key] = owner;
            return CYmError::Success();
        }
        return CYmError::Success();
    };
    for (const char* kind : kOwnedKinds) {
        for (const auto& entry : m_manifests) {
            const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, release, keepNames, savedNs);
            if (meta.kind != kind) continue;
            std::string ownerKind, ownerName;
            FirstOwner(entry.second, ownerKind, ownerName);
            if (ownerKind.empty() || kinds::Described(ownerKind)) continue;
            k8s_meta_t owner;
            CYmError err = ownerOf(ownerKind, ownerName, owner);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            // Owned by anything else than one of the release's resources, it stays as it was made.
            if (owner.name.empty()) continue;
            for (int attempt = 0; attempt < kRepointAttempts; ++attempt) {
                err = K8sUtils::CreateK8sObj(meta, owner, entry.second, keepNames, false, true,
                                             K8sUtils::SubjectsNamespace(entry.first, savedNs));
                if (!err.IsError()) break;
            }
            if (err.IsError())
                return RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err),
                                              "%s [%s] could not be made %s [%s]'s again", meta.kind.c_str(),
                                              meta.name.c_str(), ownerKind.c_str(), ownerName.c_str());
        }
    }
    return CYmError::Success();
}
