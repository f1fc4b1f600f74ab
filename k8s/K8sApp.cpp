// The application object and its loading by kind.

#include "k8s/K8sApp.h"
#include "k8s/K8sCustomKind.h"
#include "k8s/K8sOperationLists.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;

namespace {

// What loading takes from the controller or pod an application is named after.
struct Workload {
    std::shared_ptr<model::ObjectMetaV1> meta;
    std::shared_ptr<model::PodSpecV1> podSpec;
    std::map<std::string, std::string> labels;
    std::shared_ptr<model::PodV1> pod;  // only for a bare pod
    std::shared_ptr<model::StatefulSetV1> set;  // only for a StatefulSet: its claim templates
    // Its pods are made to have claims: the pod spec mounts one, or a StatefulSet's claim
    // templates give them one.
    bool namesClaims = false;
};

// What a look for the application's own object found.
enum class Lookup { Found, Absent, Failed };

// The object of kind K named like the application: from the namespace's whole list where
// the operation loads several of the kind, else asked for by name: Absent when the list
// answered without it, Failed when the list failed.
template <typename K>
Lookup Named(K8sOperationLists& lists, const k8s_meta_t& app, std::shared_ptr<typename K::Model>& named) {
    if (lists.SharesWorkloads(K::name, app.ns)) {
        auto list = lists.List<K>(app.ns);
        if (!list) return Lookup::Failed;
        for (const auto& item : list->getItems()) {
            if (item && item->getMetadata() && item->getMetadata()->getName() == app.name) {
                named = item;
                return Lookup::Found;
            }
        }
        return Lookup::Absent;
    }
    auto list = kinds::List<K>(app.ns, ListOptions::ByName(app.name));
    if (!list) return Lookup::Failed;
    if (list->getItems().empty() || !list->getItems().front()) return Lookup::Absent;
    named = list->getItems().front();
    return Lookup::Found;
}

// The first object of kind K named like the application.
template <typename K>
Lookup FindWorkload(K8sOperationLists& lists, const k8s_meta_t& app, Workload& found) {
    std::shared_ptr<typename K::Model> item;
    const Lookup lookup = Named<K>(lists, app, item);
    if (lookup != Lookup::Found) return lookup;
    found.meta = item->getMetadata();
    if constexpr (std::is_same_v<K, kinds::Pod>) {
        found.podSpec = item->getSpec();
        found.pod = item;
        if (found.meta) found.labels = found.meta->getLabels();
    } else {
        // The pods' labels, not the controller's own: those are what selectors match.
        auto spec = item->getSpec();
        auto podTemplate = spec ? spec->getTemplate() : nullptr;
        if (podTemplate) {
            found.podSpec = podTemplate->getSpec();
            if (auto templateMeta = podTemplate->getMetadata()) found.labels = templateMeta->getLabels();
        }
        if constexpr (std::is_same_v<K, kinds::StatefulSet>) {
            found.namesClaims = spec && !spec->getVolumeClaimTemplates().empty();
            found.set = item;
        }
    }
    if (found.podSpec)
        for (const auto& volume : found.podSpec->getVolumes())
            if (volume && volume->getPersistentVolumeClaim()) found.namesClaims = true;
    return Lookup::Found;
}

// The kinds an application is loaded from through its pod spec, in the order they are tried.
struct WorkloadRow {
    const char* kind;
    Lookup (*find)(K8sOperationLists&, const k8s_meta_t&, Workload&);
};
const WorkloadRow kWorkloads[] = {
    {kinds::Deployment::name, &FindWorkload<kinds::Deployment>},
    {kinds::DeploymentConfig::name, &FindWorkload<kinds::DeploymentConfig>},
    {kinds::DaemonSet::name, &FindWorkload<kinds::DaemonSet>},
    {kinds::StatefulSet::name, &FindWorkload<kinds::StatefulSet>},
    {kinds::Pod::name, &FindWorkload<kinds::Pod>},
};

const WorkloadRow* WorkloadOf(const std::string& kind) {
    for (const auto& row : kWorkloads)
        if (kind == row.kind) return &row;
    return nullptr;
}


}  // namespace

K8sApp::K8sApp() {}

K8sApp::~K8sApp() {}

bool K8sApp::IsClaimsOnly(const std::string& kind) {
    return kind == "PersistentVolumeClaim" || kind == "ConsistentVolumeGroup";
}

CYmError K8sApp::Open(const k8s_meta_t& app) {
    m_info = std::make_shared<k8s_app_t>();
    m_info->meta = app;
    m_namesClaims = false;
    m_keptUnbound.clear();
    CYmError err = Load();
    if (err.IsError()) return err.Push(RJ_LOCATION);
    m_opened = true;
    return CYmError::Success();
}

CYmError K8sApp::Load() {
    bool absent = false;
    return Load(absent);
}

CYmError K8sApp::Load(bool& absent) {
    absent = false;
    if (!m_info) m_info = std::make_shared<k8s_app_t>();
    K8sOperationScope scope(m_lists);
    k8s_meta_t& meta = m_info->meta;
    AddK8sItem(meta, m_info->resources);
    AddK8sItem(k8s_meta_t(meta.ns, "Namespace", meta.ns), m_info->resources);

    if (const WorkloadRow* row = WorkloadOf(meta.kind)) {
        Workload found;
        const Lookup lookup = row->find(scope.Lists(), meta, found);
        absent = lookup == Lookup::Absent;
        if (lookup == Lookup::Failed) return k8s_objects_detail::CannotTell(RJ_LOCATION, meta.kind, meta);
        if (lookup != Lookup::Found) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not found");
        m_controllerMeta = found.meta;
        meta.labels = found.labels;
        m_podTemplate = found.podSpec;
        // Of every workload loaded into this application (a release's, a custom resource's),
        // not only the last.
        if (found.namesClaims) m_namesClaims = true;
        CYmError err = LoadConfigs();
        if (err.IsError()) return err.Push(RJ_LOCATION);
        err = LoadVolConfigs(found.pod, found.set.get());
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    if (IsClaimsOnly(meta.kind)) return LoadVolConfigs(nullptr);
    if (k8s_custom::IsCustomKind(meta.kind)) {
        // Its workloads are loaded by whoever opens it, once it knows which they are.
        AddK8sItem(k8s_meta_t(k8s_custom::DefinitionOf(meta.kind), "CustomResourceDefinition", ""),
                   m_info->resources);
        return CYmError::Success();
    }
    if (meta.kind == "HelmChart") return LoadHelmChart();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 95, "unrecongnized kind %s", meta.kind.c_str());
}

CYmError K8sApp::PodTemplateOf(const k8s_meta_t& app, std::shared_ptr<model::PodSpecV1>& podTemplate, bool& present) {
    podTemplate.reset();
    present = false;
    const WorkloadRow* row = WorkloadOf(app.kind);
    if (!row) return CYmError::Success();
    K8sOperationLists lists;
    Workload found;
    const Lookup lookup = row->find(lists, app, found);
    if (lookup == Lookup::Failed) return k8s_objects_detail::CannotTell(RJ_LOCATION, app.kind, app);
    present = lookup == Lookup::Found;
    podTemplate = found.podSpec;
    return CYmError::Success();
}

CYmError K8sApp::OpenSubApps(const k8s_meta_t& app, const std::vector<k8s_meta_t>& subs) {
    if (!m_info) m_info = std::make_shared<k8s_app_t>();
    const k8s_meta_t own = app;
    m_info->resources.insert(m_info->resources.end(), subs.begin(), subs.end());
    K8sOperationScope scope(m_lists);
    // Several workloads of one kind (a release's Deployments) come out of one list of it.
    std::map<std::pair<std::string, std::string>, int> workloads;
    for (const auto& sub : subs)
        if (!sub.ns.empty() && WorkloadOf(sub.kind) && ++workloads[{sub.kind, sub.ns}] == 2)
            scope.Lists().ShareWorkloads(sub.kind, sub.ns);
    // A release whose install or restore failed part-way names workloads that were never
    // made. Opened as what is there, it can be exported, or removed and restored whole.
    const bool release = own.kind == "HelmChart";
    struct InParts {
        bool& inParts;
        bool& ofRelease;
        const bool was, wasRelease;
        InParts(bool& parts, bool& rel, bool release) : inParts(parts), ofRelease(rel), was(parts), wasRelease(rel) {
            inParts = true;
            ofRelease = release;
        }
        ~InParts() {
            inParts = was;
            ofRelease = wasRelease;
        }
    } inParts(m_inParts, m_loadingRelease, release);
    for (const auto& sub : subs) {
        if (sub.ns.empty()) continue;
        m_info->meta = sub;
        bool absent = false;
        CYmError err;
        // A release's claim that is not there (a restore cut before it made its claims) is
        // passed over like its workloads; the list is the one its claims are opened from.
        if (release && sub.kind == kinds::PersistentVolumeClaim::name) {
            auto claims = scope.Lists().List<kinds::PersistentVolumeClaim>(sub.ns);
            absent = claims && !FindK8sItem(claims.get(), sub.name);
        }
        if (!absent) err = Load(absent);
        if (absent && release) {
            k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__,
                                  "release [%s] in namespace [%s] names %s [%s], which is not there: opened without it",
                                  own.name.c_str(), own.ns.c_str(), sub.kind.c_str(), sub.name.c_str());
            auto& resources = m_info->resources;
            resources.erase(std::remove_if(resources.begin(), resources.end(),
                                           [&sub](const k8s_meta_t& m) {
                                               return k8s_list_detail::SameObject(m, sub.kind, sub.name, sub.ns);
                                           }),
                            resources.end());
            continue;
        }
        // A kind that holds no pods (a Service or ConfigMap of a release) has nothing to load.
        if (err.IsError() && RJErrorUtil::GetErrNo(err) != 95) return err;
    }
    m_info->meta = own;
    return CYmError::Success();
}

CYmError K8sApp::Close() {
    if (!m_opened) return CYmError::Success();
    CloseVolumes();
    m_opened = false;
    return CYmError::Success();
}

K8sVol* K8sApp::GetVol(const std::string& claim) {
    auto found = m_volumes.find(claim);
    return found == m_volumes.end() ? nullptr : found->second.get();
}

k8s_app_t K8sApp::GetInfo() { return m_info ? *m_info : k8s_app_t(); }

bool K8sApp::IsSnapSupported() {
    for (const auto& volume : m_volumes) {
        const k8s_pvc_t* pvc = volume.second ? volume.second->GetInfo() : nullptr;
        if (!pvc || pvc->storage.snapshot_class.empty()) return false;
    }
    return true;
}
