// A claim between the cluster and manifest text: its export, its restore from a saved
// manifest, and the rebinding of a restored block volume to the storage that holds the
// data written into it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sOwnership.h"
#include "k8s/K8sVolume.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;
using k8s_ownership::Holder;

namespace {

const char kClaimKind[] = "PersistentVolumeClaim";
const char kClassAnnotation[] = "volume.beta.kubernetes.io/storage-class";

// Without the old class annotation, which the API server refuses beside another class in
// the spec.
void DropClassAnnotation(model::ObjectMetaV1& metadata) {
    if (!metadata.annotationsIsSet()) return;
    auto annotations = metadata.getAnnotations();
    if (annotations.erase(kClassAnnotation)) metadata.setAnnotations(annotations);
}

// The class a restored claim asks for: the caller's, else the manifest's own, else the one
// the old annotation names.
std::string WantedClass(const model::PersistentVolumeClaimV1& claim, const std::string& requested) {
    if (!requested.empty()) return requested;
    auto spec = claim.getSpec();
    if (spec && !spec->getStorageClassName().empty()) return spec->getStorageClassName();
    auto meta = claim.getMetadata();
    if (meta && meta->annotationsIsSet()) {
        auto found = meta->getAnnotations().find(kClassAnnotation);
        if (found != meta->getAnnotations().end()) return found->second;
    }
    return std::string();
}

// The class of this cluster that provisions it: itself when the cluster has it, else the
// default class. Empty when neither exists.
std::string ProvisionedClass(const std::string& wanted) {
    std::lock_guard<std::mutex> hold(K8sVol::m_storageMapLock);
    if (K8sVol::m_storage.count(wanted)) return wanted;
    return K8sVol::m_storageDefault.name;
}

// The CSI handle of a volume, which names the data whatever becomes of the volume object.
std::string HandleOf(const model::PersistentVolumeV1& volume) {
    auto spec = volume.getSpec();
    auto csi = spec ? spec->getCsi() : nullptr;
    return csi ? csi->getVolumeHandle() : std::string();
}

// Makes room for a restored object of this name: the library's own (a worker, a claim left
// by an earlier restore) may go, and so may one carrying `importMark` (made by an earlier
// attempt of the same import); anything else stops the restore.
CYmError ClearOurs(const k8s_meta_t& meta, bool& present, const std::string& importMark = std::string()) {
    bool there = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = k8s_ownership::Look(meta, there, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    present = false;
    if (!there) return CYmError::Success();
    if (found && IsOurs(k8s_ownership::LabelsOf(*found))) {
        present = true;
        return CYmError::Success();
    }
    const web::json::value metadata = found ? found->getField("metadata") : web::json::value();
    const bool marked = !importMark.empty() && metadata.has_field("annotations") &&
                        metadata.at("annotations").has_string_field(K8sVol::kImportMark) &&
                        metadata.at("annotations").at(K8sVol::kImportMark).as_string() == importMark;
    if (!marked) return k8s_ownership::NotReplaceable(RJ_LOCATION, meta);
    present = true;
    return CYmError::Success();
}

// The value of an annotation, empty without it.
std::string AnnotationOf(model::ObjectMetaV1* metadata, const char* key) {
    if (!metadata || !metadata->annotationsIsSet()) return std::string();
    auto found = metadata->getAnnotations().find(key);
    return found == metadata->getAnnotations().end() ? std::string() : found->second;
}

// The class a restored claim gets (`chosen`): the one it asks for where this cluster has it,
// else the default class; the manifest's own for "manual" or none asked. Fails when neither
// the class asked for nor a default class is there: the claim would never be provisioned.
CYmError ChooseClass(const model::PersistentVolumeClaimV1& body, const std::string& storageClass,
                     std::string& chosen) {
    auto spec = body.getSpec();
    chosen = spec ? spec->getStorageClassName() : std::string();
    const std::string wanted = WantedClass(body, storageClass);
    if (wanted.empty() || wanted == "manual") return CYmError::Success();
    chosen = ProvisionedClass(wanted);
    if (chosen.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "volume cannot be provisioned. Storage class [%s] not present.",
                                       wanted.c_str());
    return CYmError::Success();
}

// Where a volume held on Retain through a redeploy keeps the reclaim policy it had before,
// which it is given back once its new claim is bound: on the volume itself, so that a redeploy
// asked again (the volume already on Retain) ends with the policy it had, not with Retain.
const char kKeptPolicyAnnotation[] = "nq-backup-reclaim-policy";

// The policy the volume had before the first redeploy began: the one it keeps in the
// annotation, else its own.
std::string KeptPolicy(model::PersistentVolumeV1& volume) {
    const std::string kept = AnnotationOf(volume.getMetadata().get(), kKeptPolicyAnnotation);
    if (!kept.empty()) return kept;
    auto spec = volume.getSpec();
    const std::string own = spec ? spec->getPersistentVolumeReclaimPolicy() : std::string();
    return own.empty() ? std::string("Delete") : own;
}

// Merge-patches the volume's reclaim policy, with `kept` the policy it keeps in the annotation
// (empty: the annotation goes), and checks that the answer holds the policy.
CYmError PatchPolicy(const k8s_meta_t& pv, const std::string& policy, const std::string& kept) {
    web::json::value body = web::json::value::object();
    body["metadata"]["annotations"][kKeptPolicyAnnotation] =
        kept.empty() ? web::json::value::null() : web::json::value::string(kept);
    body["spec"]["persistentVolumeReclaimPolicy"] = web::json::value::string(policy);
    std::string raw = body.serialize();  // the client takes the raw body by non-constant reference
    auto patched = RestCall(K8S_CALL(core_v1_api, patchPersistentVolume), pv.name, std::shared_ptr<model::Object>(),
                            std::string("application/merge-patch+json"), raw);
    auto spec = patched ? patched->getSpec() : nullptr;
    if (!spec || spec->getPersistentVolumeReclaimPolicy() != policy)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Update failed for [%s].%s", pv.name.c_str(),
                                       RefusalSuffix().c_str());
    return CYmError::Success();
}

CYmError NoField(const RJCodeLocation& location, const std::string& claim, bool spec) {
    return RJErrorUtil::ErrorErrNo(location, 22, "manifest of claim [%s] has no %s", claim.c_str(),
                                   spec ? "metadata" : "spec");
}

}  // namespace

CYmError K8sVol::Export(k8s_manifests_t& manifests) {
    if (!m_vol) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1);
    CYmError err = K8sUtils::Export({k8s_meta_t(m_vol->pvc.meta.name, kClaimKind, m_vol->pvc.meta.ns)}, manifests);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sVol::Import(const k8s_meta_t& claim, const std::string& manifest, model::VolumeV1* podVolume,
                        model::PodSpecV1* podSpec, const rest_str_t& podName, const rest_str_t& storageClass,
                        bool block) {
    auto body = std::make_shared<model::PersistentVolumeClaimV1>();
    CYmError err = K8sUtils::Import(claim, manifest, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto spec = body->getSpec();
    auto metadata = body->getMetadata();
    if (!spec || !metadata) return NoField(RJ_LOCATION, claim.name, spec != nullptr);

    std::string chosen;
    err = ChooseClass(*body, storageClass, chosen);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (chosen != spec->getStorageClassName()) spec->setStorageClassName(chosen);
    DropClassAnnotation(*metadata);
    // Tied to nothing of the saved cluster: a new volume is provisioned for it.
    metadata->unsetOwnerReferences();
    spec->unsetVolumeName();
    if (block) spec->setVolumeMode("Block");

    // A worker of an earlier restore would hold the claim; someone else's pod of that name
    // is not ours to remove.
    const k8s_meta_t pod(podName, "Pod", claim.ns);
    bool present = false;
    err = ClearOurs(pod, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (present) {
        err = K8sUtils::Delete(pod);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    // Replacing a live claim would take its data with it under a Delete reclaim policy.
    err = ClearOurs(k8s_meta_t(claim.name, kClaimKind, claim.ns), present, AnnotationOf(metadata.get(), K8sVol::kImportMark));
    if (err.IsError()) return err.Push(RJ_LOCATION);

    std::shared_ptr<model::PersistentVolumeClaimV1> created;
    err = K8sUtils::CreatePVC(claim, body, created, true);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = Open(created.get(), podVolume, podSpec, podName);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // The pod named is the worker that restores into the claim: it has the claim in its only
    // container at /dev/<claim> or /mnt/<claim> (as the claim's mode says), not where the
    // application's pod template will.
    m_vol->container = K8S_WORKER_CONTAINER;
    if (m_vol->pvc.volume_mode == "Block") {
        m_vol->device_path = "/dev/" + claim.name;
        m_vol->mount_path.clear();
        m_vol->mount_type = K8S_VOL_MOUNT_BLOCK;
    } else {
        m_vol->mount_path = "/mnt/" + claim.name;
        m_vol->device_path.clear();
        m_vol->mount_type = K8S_VOL_MOUNT_FS;
    }
    m_vol->write_container = m_vol->container;
    m_vol->write_path = m_vol->mount_path;
    m_vol->sub_path_only = false;
    m_manifest = manifest;
    m_class = chosen;
    return CYmError::Success();
}

const char K8sVol::kImportMark[] = "nq-backup-import";

CYmError K8sVol::DropImportMarks(const std::vector<k8s_meta_t>& claims, const std::string& mark) {
    for (const auto& claim : claims) {
        CYmError err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() { return DropImportMark(claim, mark); });
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sVol::DropImportMark(const k8s_meta_t& claim, const std::string& mark) {
    if (mark.empty()) return CYmError::Success();
    auto live = kinds::Read<kinds::PersistentVolumeClaim>(claim);
    if (!live && LastStatus() == 404) return CYmError::Success();
    auto metadata = live ? live->getMetadata() : nullptr;
    if (!metadata)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot read claim [%s] in namespace [%s]%s",
                                       claim.name.c_str(), claim.ns.c_str(), RefusalSuffix().c_str());
    if (AnnotationOf(metadata.get(), kImportMark) != mark) return CYmError::Success();
    // Whatever else changed on it since (the binder's annotations once the workload's pod is
    // scheduled): only this import makes a claim with its mark, and the patch touches nothing else.
    web::json::value body = web::json::value::object();
    body["metadata"]["annotations"][kImportMark] = web::json::value::null();
    std::string raw = body.serialize();  // the client takes the raw body by non-constant reference
    auto patched = RestCall(K8S_CALL(core_v1_api, patchNamespacedPersistentVolumeClaim), claim.name, claim.ns,
                            std::shared_ptr<model::Object>(), std::string("application/merge-patch+json"), raw);
    auto patchedMeta = patched ? patched->getMetadata() : nullptr;
    if (!patchedMeta || !AnnotationOf(patchedMeta.get(), kImportMark).empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Update failed for claim [%s] in namespace [%s].%s",
                                       claim.name.c_str(), claim.ns.c_str(), RefusalSuffix().c_str());
    return CYmError::Success();
}

CYmError K8sVol::CheckRoom(const k8s_meta_t& claim, const rest_str_t& podName, const std::string& importMark) {
    bool present = false;
    CYmError err = ClearOurs(k8s_meta_t(podName, "Pod", claim.ns), present);
    if (!err.IsError()) err = ClearOurs(claim, present, importMark);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sVol::CheckImport(const k8s_meta_t& claim, const std::string& manifest, const rest_str_t& storageClass) {
    auto body = std::make_shared<model::PersistentVolumeClaimV1>();
    CYmError err = K8sUtils::Import(claim, manifest, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!body->getSpec() || !body->getMetadata()) return NoField(RJ_LOCATION, claim.name, body->getSpec() != nullptr);
    std::string chosen;
    err = ChooseClass(*body, storageClass, chosen);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sVol::Deploy() {
    if (!m_vol) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1);
    k8s_pvc_t& pvc = m_vol->pvc;
    // Whatever the pod template says of the mount, a claim restored as a block device holds
    // raw bytes that only a claim re-made over the same storage gives back to the workload.
    if (pvc.volume_mode != "Block") return CYmError::Success();
    const k8s_meta_t claim(pvc.meta.name, kClaimKind, pvc.meta.ns);

    // The claim is made again from the kept manifest: without one that reads (a volume opened
    // from the cluster was never restored here) the claim and its volume object must not go.
    if (m_manifest.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22,
                                       "claim [%s] in namespace [%s] was not restored from a manifest; nothing to "
                                       "deploy it from, left as it is",
                                       pvc.meta.name.c_str(), pvc.meta.ns.c_str());
    auto body = std::make_shared<model::PersistentVolumeClaimV1>();
    CYmError err = K8sUtils::Import(pvc.meta, m_manifest, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto spec = body->getSpec();
    auto metadata = body->getMetadata();
    if (!spec || !metadata) return NoField(RJ_LOCATION, pvc.meta.name, spec != nullptr);
    // The claim as it was saved: a file system restored as a block device (its image written
    // into it) is a file system again for the workload that mounts it.
    const std::string mode = spec->getVolumeMode().empty() ? std::string("Filesystem") : spec->getVolumeMode();

    // A retry resumes from the volume as the first run read it: by then the claim, or the
    // volume object, may be gone, and the volume's own policy is the Retain set below.
    if (!m_redeploy) {
        if (!m_vol->bound) {
            auto live = kinds::Read<kinds::PersistentVolumeClaim>(claim);
            if (!live) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "PVC not found %s", pvc.meta.name.c_str());
            auto liveSpec = live->getSpec();
            pvc.volume_name = liveSpec ? liveSpec->getVolumeName() : std::string();
        }
        // Nothing is patched or deleted for a claim that holds no volume yet.
        if (pvc.volume_name.empty())
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "claim [%s] in namespace [%s] is not bound to a volume",
                                           pvc.meta.name.c_str(), pvc.meta.ns.c_str());
        auto read = kinds::Read<kinds::PersistentVolume>(k8s_meta_t(pvc.volume_name, "PersistentVolume", ""));
        if (!read) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "PV not found %s", pvc.volume_name.c_str());
        // Held on Retain below, the volume keeps what it had, for whichever run ends the redeploy.
        if (auto meta = read->getMetadata()) {
            auto annotations = meta->getAnnotations();
            annotations[kKeptPolicyAnnotation] = KeptPolicy(*read);
            meta->setAnnotations(annotations);
        }
        m_redeploy = read;
    }
    const k8s_meta_t pvMeta(pvc.volume_name, "PersistentVolume", "");
    const std::string handle = HandleOf(*m_redeploy);
    // Named whole, so that the retained data can be found and bound by hand.
    auto notRebound = [&](const RJCodeLocation& location, const std::string& why) {
        return RJErrorUtil::ErrorErrNo(location, -1,
                                       "claim [%s] in namespace [%s] is not bound to volume [%s] (handle [%s]): %s",
                                       pvc.meta.name.c_str(), pvc.meta.ns.c_str(), pvc.volume_name.c_str(),
                                       handle.c_str(), why.c_str());
    };

    // While the claim is there it still points at the data; once it is gone only the
    // failure can say where the data is.
    bool claimThere = false;
    err = k8s_ownership::Look(claim, claimThere);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto failed = [&](CYmError& why, const RJCodeLocation& location) {
        return claimThere ? why.Push(location) : notRebound(location, why.AsString());
    };
    // The data is kept whatever of the claim and the volume object goes, and the re-made
    // volume keeps it too until its claim is bound: a volume waiting for a claim that never
    // comes would otherwise take the data with it once released.
    bool volumeThere = false;
    err = k8s_ownership::Look(pvMeta, volumeThere);
    if (err.IsError()) return failed(err, RJ_LOCATION);
    const std::string kept = KeptPolicy(*m_redeploy);
    if (volumeThere) {
        err = PatchPolicy(pvMeta, "Retain", kept);
        if (err.IsError()) return failed(err, RJ_LOCATION);
    }
    if (claimThere) {
        // A delete that fails may have been taken all the same.
        err = K8sUtils::Delete(claim);
        if (err.IsError()) return notRebound(RJ_LOCATION, err.AsString());
    }
    if (volumeThere) {
        err = K8sUtils::Delete(pvMeta);
        if (err.IsError()) return notRebound(RJ_LOCATION, err.AsString());
    }

    // One with owners would not be created at all, and one of another class would never
    // bind the volume.
    metadata->unsetOwnerReferences();
    DropClassAnnotation(*metadata);
    if (!m_class.empty()) spec->setStorageClassName(m_class);
    spec->setVolumeMode(mode);

    auto volume = std::make_shared<model::PersistentVolumeV1>();
    volume->fromJson(m_redeploy->toJson());
    if (auto meta = volume->getMetadata()) {
        meta->unsetCreationTimestamp();
        meta->unsetFinalizers();
        meta->unsetResourceVersion();
        meta->unsetUid();
        meta->unsetSelfLink();
    }
    if (auto volumeSpec = volume->getSpec()) {
        if (auto ref = volumeSpec->getClaimRef()) {
            ref->setName(pvc.meta.name);
            ref->unsetResourceVersion();
            ref->unsetUid();
        }
        // The volume takes the claim's mode, or the claim would never bind it.
        volumeSpec->setVolumeMode(mode);
        if (!m_class.empty()) volumeSpec->setStorageClassName(m_class);
        volumeSpec->setPersistentVolumeReclaimPolicy("Retain");
    }
    volume->unsetStatus();

    std::shared_ptr<model::PersistentVolumeV1> createdVolume;
    err = K8sUtils::CreatePV(pvMeta, volume, createdVolume, true);
    if (err.IsError()) return notRebound(RJ_LOCATION, err.AsString());
    spec->setVolumeName(pvc.volume_name);
    std::shared_ptr<model::PersistentVolumeClaimV1> createdClaim;
    err = K8sUtils::CreatePVC(pvc.meta, body, createdClaim, true);
    if (err.IsError()) return notRebound(RJ_LOCATION, err.AsString());
    if (!createdClaim) return notRebound(RJ_LOCATION, "the claim was not created");

    err = K8sUtils::WaitForReady(claim);
    if (err.IsError()) return notRebound(RJ_LOCATION, err.AsString());
    auto live = kinds::Read<kinds::PersistentVolumeClaim>(claim);
    auto liveSpec = live ? live->getSpec() : nullptr;
    auto liveStatus = live ? live->getStatus() : nullptr;
    if (!liveSpec || !liveStatus || liveStatus->getPhase() != "Bound" || liveSpec->getVolumeName() != pvc.volume_name)
        return notRebound(RJ_LOCATION, "bound elsewhere or not at all");

    // Bound, the volume ends with the policy it had before the redeploy.
    err = PatchPolicy(pvMeta, kept, std::string());
    if (err.IsError())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                       "claim [%s] in namespace [%s] is bound to volume [%s] (handle [%s]), which "
                                       "keeps the reclaim policy Retain: %s",
                                       pvc.meta.name.c_str(), pvc.meta.ns.c_str(), pvc.volume_name.c_str(),
                                       handle.c_str(), err.AsString().c_str());
    m_redeploy.reset();
    return CYmError::Success();
}
