// The claims of an application, one volume object each.

#include <map>
#include <memory>
#include <string>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sOperationLists.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;

namespace {

const char kGroupLabel[] = "ConsistentVolumeGroup";

// The controllers between a workload and its pods, and what the workload's controller records
// on each pod it makes through one: a Deployment's ReplicaSet is named after it and the pods'
// template hash, which its pods carry as a label; a DeploymentConfig's pods name it in a label.
// A ReplicaSet or ReplicationController of its own, whatever its name, makes no pod of them.
struct IntermediateOwner {
    const char* kind;
    bool (*madeFor)(const std::string& owner, const std::map<std::string, std::string>& labels,
                    const std::string& workload);
};
std::string LabelOf(const std::map<std::string, std::string>& labels, const char* key) {
    const auto found = labels.find(key);
    return found == labels.end() ? std::string() : found->second;
}
const IntermediateOwner kIntermediateOwners[] = {
    {"ReplicaSet",
     [](const std::string& owner, const std::map<std::string, std::string>& labels, const std::string& workload) {
         const std::string hash = LabelOf(labels, "pod-template-hash");
         return !hash.empty() && owner == workload + "-" + hash;
     }},
    {"ReplicationController",
     [](const std::string&, const std::map<std::string, std::string>& labels, const std::string& workload) {
         return LabelOf(labels, "deploymentconfig") == workload;
     }},
};

// Whether an owner reference makes the pod one of the application's.
bool OwnedBy(const model::OwnerReferenceV1& owner, const std::map<std::string, std::string>& labels,
             const k8s_meta_t& app) {
    if (owner.getKind() == app.kind && owner.getName() == app.name) return true;
    for (const auto& intermediate : kIntermediateOwners)
        if (owner.getKind() == intermediate.kind && intermediate.madeFor(owner.getName(), labels, app.name))
            return true;
    return false;
}

bool BelongsTo(model::PodV1& pod, const k8s_meta_t& app) {
    auto meta = pod.getMetadata();
    if (!meta) return false;
    const std::map<std::string, std::string> labels = meta->getLabels();
    for (const auto& owner : meta->getOwnerReferences())
        if (owner && OwnedBy(*owner, labels, app)) return true;
    return false;
}

// The pod volume that mounts the claim, or null.
model::VolumeV1* MountOf(model::PodV1& pod, const std::string& claim) {
    auto spec = pod.getSpec();
    if (!spec) return nullptr;
    for (const auto& volume : spec->getVolumes()) {
        auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
        if (source && source->getClaimName() == claim) return volume.get();
    }
    return nullptr;
}

}  // namespace

bool K8sApp::IsPodOf(model::PodV1& pod, const k8s_meta_t& workload) { return BelongsTo(pod, workload); }

CYmError K8sApp::LoadVolConfigs(std::shared_ptr<model::PodV1> pod) { return LoadVolConfigs(pod, nullptr); }

CYmError K8sApp::LoadVolConfigs(std::shared_ptr<model::PodV1> pod, model::StatefulSetV1* set) {
    const k8s_meta_t meta = m_info->meta;
    K8sOperationScope scope(m_lists);
    K8sOperationLists& lists = scope.Lists();
    auto claims = lists.List<kinds::PersistentVolumeClaim>(meta.ns);
    if (!claims) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Api failed%s", RefusalSuffix().c_str());
    // Not consulted here (the volume object has the classes cached), but an account that
    // cannot read them cannot protect the claims either.
    auto classes = lists.List<kinds::StorageClass>("");
    if (!classes) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Api failed%s", RefusalSuffix().c_str());

    if (meta.kind == "Pod") return OpenVolumes(pod.get(), claims.get(), classes.get(), nullptr);

    auto pods = lists.List<kinds::Pod>(meta.ns);
    if (!pods)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the pods of namespace [%s]%s", meta.ns.c_str(),
                                       RefusalSuffix().c_str());

    if (meta.kind == "PersistentVolumeClaim") {
        // The last pod in list order that mounts the claim says where it is reached.
        model::PodV1* mounting = nullptr;
        for (const auto& candidate : pods->getItems())
            if (candidate && MountOf(*candidate, meta.name)) mounting = candidate.get();
        k8s_meta_t claim = meta;
        CYmError err = OpenVolumes(mounting, claims.get(), classes.get(), &claim);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }

    if (meta.kind == kGroupLabel) {
        for (const auto& item : claims->getItems()) {
            auto claimMeta = item ? item->getMetadata() : nullptr;
            if (!claimMeta) continue;
            const auto labels = claimMeta->getLabels();
            const auto group = labels.find(kGroupLabel);
            if (group == labels.end() || group->second != meta.name) continue;
            k8s_meta_t claim(claimMeta->getName(), "PersistentVolumeClaim", claimMeta->getNamespace());
            // The first pod in list order that mounts it; none: reached as a worker would.
            model::PodV1* mounting = nullptr;
            model::VolumeV1* volume = nullptr;
            for (const auto& candidate : pods->getItems()) {
                if (!candidate) continue;
                volume = MountOf(*candidate, claim.name);
                if (volume) {
                    mounting = candidate.get();
                    break;
                }
            }
            CYmError err = OpenVolume(mounting, volume, claims.get(), classes.get(), &claim);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
        return CYmError::Success();
    }

    bool running = false;
    for (const auto& candidate : pods->getItems()) {
        if (!candidate || !BelongsTo(*candidate, meta)) continue;
        running = true;
        CYmError err = OpenVolumes(candidate.get(), claims.get(), classes.get(), nullptr);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    // A set scaled down keeps the claims of the ordinals it no longer runs, and a scale-up
    // mounts them again: their data is the set's as much as its running pods'. So does a set of
    // a release or custom resource at zero (a primary stopped for maintenance beside a running
    // replica): its claims are the application's, which answers for them with the rest. A set
    // alone without a pod (scaled to zero) loads no volume: its export alone tells its claims.
    if (!set || (!running && !m_inParts)) return CYmError::Success();
    for (const std::string& name : KeptClaims(*set, *claims)) {
        if (m_volumes.count(name)) continue;
        model::PersistentVolumeClaimV1* found = FindK8sItem(claims.get(), name);
        auto spec = found ? found->getSpec() : nullptr;
        if (!spec || spec->getVolumeName().empty()) {
            m_keptUnbound.push_back(name);
            continue;
        }
        k8s_meta_t claim(name, kinds::PersistentVolumeClaim::name, meta.ns);
        CYmError err = OpenVolume(nullptr, nullptr, claims.get(), classes.get(), &claim);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::OpenVolumes(model::PodV1* pod, model::PersistentVolumeClaimListV1* claims,
                             model::StorageClassListV1* classes, k8s_meta_t* claim) {
    if (pod) {
        auto spec = pod->getSpec();
        if (!spec) return CYmError::Success();
        for (const auto& volume : spec->getVolumes()) {
            auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
            if (!source) continue;
            if (claim && source->getClaimName() != claim->name) continue;
            CYmError err = OpenVolume(pod, volume.get(), claims, classes, nullptr);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
        return CYmError::Success();
    }
    if (claim) {
        CYmError err = OpenVolume(nullptr, nullptr, claims, classes, claim);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::OpenVolume(model::PodV1* pod, model::VolumeV1* volume, model::PersistentVolumeClaimListV1* claims,
                            model::StorageClassListV1* /*classes*/, k8s_meta_t* claim) {
    auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
    std::string name = source ? source->getClaimName() : claim ? claim->name : std::string();
    if (m_volumes.count(name)) return CYmError::Success();

    model::PersistentVolumeClaimV1* found = FindK8sItem(claims, name);
    if (!found) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "pvc not found");
    AddK8sItem(found, "PersistentVolumeClaim", m_info->resources);

    auto vol = std::make_shared<K8sVol>();
    CYmError err;
    if (pod) {
        auto podMeta = pod->getMetadata();
        err = vol->Open(found, volume, pod->getSpec().get(), podMeta ? podMeta->getName() : std::string());
    } else {
        err = vol->Open(found, volume, nullptr, std::string());
    }
    if (err.IsError()) return err.Push(RJ_LOCATION);

    if (const k8s_pvc_t* pvc = vol->GetInfo()) m_info->volumes.push_back(*pvc);
    m_volumes[found->getMetadata()->getName()] = vol;
    return CYmError::Success();
}

CYmError K8sApp::CloseVolumes() {
    for (auto& volume : m_volumes)
        if (volume.second) volume.second->Close();
    m_volumes.clear();
    m_keptUnbound.clear();
    return CYmError::Success();
}
