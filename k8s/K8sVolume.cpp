// The storage capabilities of the connected cluster (the storage-class cache), the volume
// object, and snapshots of its claim and claims restored from them.

#include "k8s/K8sVolume.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "host/TqDebug.h"
#include "k8s/K8sOwnership.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateEngine.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;
using k8s_ownership::Look;
using k8s_ownership::MayReplace;

std::map<std::string, k8s_storage_prov_t> K8sVol::m_storage;
k8s_storage_prov_t K8sVol::m_storageDefault;
bool K8sVol::m_inited = false;
std::mutex K8sVol::m_storageMapLock;

namespace {

const char kSnapshotClassDefinition[] = "volumesnapshotclasses.snapshot.storage.k8s.io";
const char kDefaultClassAnnotation[] = "storageclass.kubernetes.io/is-default-class";
const char kClassAnnotation[] = "volume.beta.kubernetes.io/storage-class";
const char kSnapshotGroup[] = "snapshot.storage.k8s.io";
const char kNotSnapshottable[] = "Snapshot supported only for CSI dynamic provisioned volumes.";

// The snapshot wait of the readiness waits: pauses of up to 10 s within snap_wait_time minutes.
constexpr uint32_t kSnapPauseMs = 10000;

// ---- Storage capabilities ----

// A call of the scan that failed. It fails the scan: taken for "not served", it would mark
// every class as one that cannot be snapshotted, and claims would be passed over as such.
CYmError ScanFailed(const RJCodeLocation& location, const std::string& what) {
    return RJErrorUtil::ErrorErrNo(location, -1, "Api failed: %s%s", what.c_str(), RefusalSuffix().c_str());
}

// Whether a call that failed did so because the server does not serve what it asked for:
// only the server's own answer says so.
bool NotServed() { return LastStatus() == 404; }

// The CSI drivers of one storage.k8s.io version. `held` stays false when that version, as
// discovery answers, does not serve the kind (or is not served at all).
template <typename Discover, typename ListDrivers>
CYmError ListedDrivers(const std::shared_ptr<k8sclient>& bundle, const std::string& version, Discover discover,
                       ListDrivers list, bool& held, std::set<std::string>& names) {
    held = false;
    auto resources = RestCallOn(bundle, discover);
    if (!resources) {
        if (NotServed()) return CYmError::Success();
        return ScanFailed(RJ_LOCATION, "the discovery of storage.k8s.io/" + version);
    }
    bool served = false;
    for (const auto& r : resources->getResources())
        if (r && r->getKind() == "CSIDriver") served = true;
    if (!served) return CYmError::Success();
    auto drivers = RestCallOn(bundle, list);
    if (!drivers) return ScanFailed(RJ_LOCATION, "the CSIDriver list of storage.k8s.io/" + version);
    for (const auto& driver : drivers->getItems())
        if (driver && driver->getMetadata()) names.insert(driver->getMetadata()->getName());
    held = true;
    return CYmError::Success();
}

// (driver, name) of each VolumeSnapshotClass in list order; false when the list call failed.
using SnapshotClasses = std::vector<std::pair<std::string, std::string>>;
template <typename ListPtr, typename Driver>
bool ReadSnapshotClasses(const ListPtr& list, Driver driver, SnapshotClasses& out) {
    if (!list) return false;
    for (const auto& cls : list->getItems())
        if (cls && cls->getMetadata()) out.emplace_back(driver(*cls), cls->getMetadata()->getName());
    return true;
}

// The first version the VolumeSnapshotClass definition names; `defined` false when the
// cluster has no such definition.
CYmError SnapshotDefinitionVersion(const std::shared_ptr<k8sclient>& bundle, bool& defined, std::string& version) {
    defined = false;
    auto definitions = RestCallOn(bundle, Listing(K8S_CALL(apiextensions_v1_api, listCustomResourceDefinition)),
                                  ListOptions::ByName(kSnapshotClassDefinition));
    if (!definitions) {
        if (NotServed()) return CYmError::Success();
        return ScanFailed(RJ_LOCATION, "the CustomResourceDefinition list");
    }
    if (definitions->getItems().empty() || !definitions->getItems().front()) return CYmError::Success();
    auto spec = definitions->getItems().front()->getSpec();
    if (!spec || !spec->versionsIsSet() || spec->getVersions().empty() || !spec->getVersions().front())
        return CYmError::Success();
    version = spec->getVersions().front()->getName();
    defined = true;
    return CYmError::Success();
}

CYmError ListSnapshotClasses(const std::shared_ptr<k8sclient>& bundle, const std::string& version,
                             SnapshotClasses& classes) {
    bool listed = false;
    if (version == "v1") {
        listed = ReadSnapshotClasses(RestCallOn(bundle, K8S_CALL(storage_v1_api, listVolumeSnapshotClass)),
                                     [](model::VolumeSnapshotClassV1& c) { return c.getDriver(); }, classes);
    } else if (version == "v1beta1") {
        listed = ReadSnapshotClasses(RestCallOn(bundle, K8S_CALL(storage_v1beta1_api, listVolumeSnapshotClass)),
                                     [](model::VolumeSnapshotClassV1beta1& c) { return c.getDriver(); }, classes);
    } else if (version == "v1alpha1") {
        listed = ReadSnapshotClasses(RestCallOn(bundle, K8S_CALL(storage_v1alpha1_api, listVolumeSnapshotClass)),
                                     [](model::VolumeSnapshotClassV1alpha1& c) { return c.getSnapshotter(); }, classes);
    } else {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "invalid snapshot version %s", version.c_str());
    }
    if (!listed) return ScanFailed(RJ_LOCATION, "the VolumeSnapshotClass list of snapshot.storage.k8s.io/" + version);
    return CYmError::Success();
}

// ---- Volumes ----

bool Snapshottable(const k8s_storage_prov_t& storage) {
    return !storage.name.empty() && storage.csi && !storage.snapshot_class.empty();
}

// A member that needs an open volume, called on a closed one.
CYmError NotOpen(const RJCodeLocation& location) { return RJErrorUtil::ErrorErrNo(location, -1); }

// A snapshot's status.restoreSize in bytes (0 when it reports none), whatever its version.
uint64_t RestoreSizeOf(const model::ModelBase& snapshot) {
    const web::json::value status = snapshot.getField("status");
    if (!status.is_object() || !status.has_field("restoreSize")) return 0;
    const web::json::value& size = status.at("restoreSize");
    if (size.is_string()) return K8sUtils::K8sSizeToBytes(size.as_string());
    if (size.is_number()) return K8sUtils::K8sSizeToBytes(size.serialize());
    return 0;
}

// The metadata of an object the library makes for itself, marked with what it is made for
// when the caller says.
std::shared_ptr<model::ObjectMetaV1> OurMetadata(const std::string& name, const k8s_made_for_t* madeFor) {
    auto metadata = std::make_shared<model::ObjectMetaV1>();
    metadata->setName(name);
    metadata->setLabels({{K8S_ADMIN_LABEL, ""}});
    if (madeFor) k8s_ownership::Mark(*metadata, *madeFor);
    return metadata;
}

// What the binding and provisioning controllers write on a claim about the volume it had; a
// claim made anew gets a volume of its own, which these would misdescribe.
const char* const kBindingAnnotations[] = {
    "pv.kubernetes.io/bind-completed",           "pv.kubernetes.io/bound-by-controller",
    "pv.kubernetes.io/migrated-to",              "volume.beta.kubernetes.io/storage-provisioner",
    "volume.kubernetes.io/storage-provisioner",  "volume.kubernetes.io/selected-node",
    "volume.kubernetes.io/storage-resizer",
};

// The metadata of a user's claim made again in place: its labels (group membership, Helm's
// ownership) and annotations as they are, and not the library's label, which would make the
// user's claim ours to replace or remove later.
std::shared_ptr<model::ObjectMetaV1> KeptMetadata(const std::string& name, model::PersistentVolumeClaimV1* live) {
    auto metadata = std::make_shared<model::ObjectMetaV1>();
    metadata->setName(name);
    auto meta = live ? live->getMetadata() : nullptr;
    if (!meta) return metadata;
    if (meta->labelsIsSet() && !meta->getLabels().empty()) metadata->setLabels(meta->getLabels());
    if (meta->annotationsIsSet()) {
        auto annotations = meta->getAnnotations();
        for (const char* binding : kBindingAnnotations) annotations.erase(binding);
        if (!annotations.empty()) metadata->setAnnotations(annotations);
    }
    return metadata;
}

// The VolumeSnapshot of the v1 shape (v1 and v1beta1).
template <typename Snapshot, typename Spec, typename Source>
std::shared_ptr<Snapshot> SnapshotBody(const k8s_meta_t& snapshot, const std::string& version, const k8s_pvc_t& pvc,
                                       const k8s_made_for_t* madeFor) {
    auto body = std::make_shared<Snapshot>();
    body->setApiVersion(std::string(kSnapshotGroup) + "/" + version);
    body->setKind(snapshot.kind);
    body->setMetadata(OurMetadata(snapshot.name, madeFor));
    auto spec = std::make_shared<Spec>();
    spec->setVolumeSnapshotClassName(pvc.storage.snapshot_class);
    auto source = std::make_shared<Source>();
    source->setPersistentVolumeClaimName(pvc.meta.name);
    spec->setSource(source);
    body->setSpec(spec);
    return body;
}

std::shared_ptr<model::VolumeSnapshotV1alpha1> AlphaSnapshotBody(const k8s_meta_t& snapshot, const k8s_pvc_t& pvc,
                                                                 const k8s_made_for_t* madeFor) {
    auto body = std::make_shared<model::VolumeSnapshotV1alpha1>();
    body->setApiVersion(std::string(kSnapshotGroup) + "/v1alpha1");
    body->setKind(snapshot.kind);
    body->setMetadata(OurMetadata(snapshot.name, madeFor));
    auto spec = std::make_shared<model::VolumeSnapshotSpecV1alpha1>();
    spec->setSnapshotClassName(pvc.storage.snapshot_class);
    auto source = std::make_shared<model::TypedLocalObjectReferenceV1>();
    source->setName(pvc.meta.name);
    source->setKind("PersistentVolumeClaim");
    spec->setSource(source);
    body->setSpec(spec);
    return body;
}

// The v1alpha1 snapshot as the registry knows it, but with nothing done after its create.
struct AlphaSnapshotUncut : kinds::VolumeSnapshotAlpha {
    static constexpr kinds::After after = kinds::After::Nothing;
};

// Whether a snapshot settles the wait for its cut: it is cut once it has a creationTime (or
// is ready); an error the driver reports ends the wait too.
template <typename SnapshotPtr>
bool JudgeCut(const k8s_meta_t& meta, const SnapshotPtr& snapshot, bool last, CYmError& result) {
    auto status = snapshot ? snapshot->getStatus() : nullptr;
    if (status && (!status->getCreationTime().empty() || status->getReadyToUse())) {
        result = CYmError::Success();
        return true;
    }
    auto error = status ? status->getError() : nullptr;
    if (error && !error->getMessage().empty()) {
        result = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Snapshot has error [%s]. Last update [%s]", meta.name.c_str(),
                                         error->getMessage().c_str());
        return true;
    }
    if (!last) return false;
    const std::string state = status ? k8s_objects_detail::JsonText(*status) : std::string();
    result = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Wait timedout for [%s]. Last update [%s]", meta.name.c_str(),
                                     state.c_str());
    return true;
}

// Waits until the snapshot is cut: the point in time is then fixed and the application may
// go on, while the upload behind readyToUse is left to the caller to await. The budget and
// the pace are those of the readiness wait of snapshots.
template <typename K>
CYmError WaitForCut(const k8s_meta_t& meta, const std::shared_ptr<typename K::Model>& created) {
    CYmError result;
    if (created && JudgeCut(meta, created, false, result)) return result;
    const int64_t budget = int64_t(k8s_config_t::snap_wait_time) * 60;
    // A budget of none asks for no wait.
    if (budget <= 0) return CYmError::Success();
    // The driver cuts as it sees the create: by the first read it often has.
    k8s_wait::Pacer pacer(uint64_t(budget) * 1000, kSnapPauseMs, __FILE__, __LINE__);
    k8s_wait::LookUntilSettled(pacer, [&](bool last) {
        auto snapshot = kinds::Read<K>(meta);
        if (!snapshot) {
            // Only the server's "not found" says it is gone.
            result = LastStatus() == 404
                         ? RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Snapshot not found name:%s namespace:%s",
                                                   meta.name.c_str(), meta.ns.c_str())
                         : k8s_objects_detail::CannotTell(RJ_LOCATION, K::name, meta);
            return true;
        }
        return JudgeCut(meta, snapshot, last, result);
    });
    return result;
}

// Where a restore into the user's own claim keeps the claim's manifest, as it will be made
// again, on the snapshot it is restored from: from before the claim's delete until it is made,
// so that a retry that finds the claim gone can still make it.
const char kRemakeAnnotation[] = "nq-backup-admin/claim";

// The claim's manifest a snapshot keeps; null when it keeps none, or text that is not a
// claim's manifest.
std::shared_ptr<model::PersistentVolumeClaimV1> KeptIn(const model::ModelBase& snapshot) {
    const web::json::value meta = snapshot.getField("metadata");
    if (!meta.is_object() || !meta.has_field("annotations") || !meta.at("annotations").is_object()) return nullptr;
    const web::json::value& annotations = meta.at("annotations");
    if (!annotations.has_field(kRemakeAnnotation) || !annotations.at(kRemakeAnnotation).is_string()) return nullptr;
    auto body = std::make_shared<model::PersistentVolumeClaimV1>();
    try {
        if (!body->fromJson(web::json::value::parse(annotations.at(kRemakeAnnotation).as_string()))) return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
    return body->getMetadata() ? body : nullptr;
}

// Whether a kept manifest is one of the claim `claim`.
bool Names(const model::PersistentVolumeClaimV1& manifest, const k8s_meta_t& claim) {
    auto meta = manifest.getMetadata();
    return meta && meta->getName() == claim.name && meta->getNamespace() == claim.ns;
}

// Which kept manifest a removal takes: text that is no manifest goes whatever it says.
typedef std::function<bool(const model::PersistentVolumeClaimV1&)> Takes;

// Writes the manifest into the snapshot's annotation, or removes it (an empty manifest; with
// `takes`, only a manifest it takes), over the snapshot as read just before: one changed in
// between fails the write. A snapshot gone keeps nothing to remove.
CYmError KeepOnSnapshot(const k8s_meta_t& snapshot, const std::string& manifest, const Takes& takes = Takes()) {
    return kinds::Variants<kinds::VolumeSnapshots>::Apply([&](auto variant) {
        using K = typename decltype(variant)::type;
        auto current = kinds::Read<K>(snapshot);
        auto metadata = current ? current->getMetadata() : nullptr;
        if (!current && manifest.empty() && LastStatus() == 404) return CYmError::Success();
        if (!metadata)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot read snapshot [%s] in namespace [%s]%s",
                                           snapshot.name.c_str(), snapshot.ns.c_str(), RefusalSuffix().c_str());
        auto annotations = metadata->getAnnotations();
        if (manifest.empty() && takes) {
            auto kept = KeptIn(*current);
            if (kept && !takes(*kept)) return CYmError::Success();
        }
        if (manifest.empty() && annotations.erase(kRemakeAnnotation) == 0) return CYmError::Success();
        if (!manifest.empty()) annotations[kRemakeAnnotation] = manifest;
        metadata->setAnnotations(annotations);
        if (!RestCall(K::update, snapshot.name, snapshot.ns, current))
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot write snapshot [%s] in namespace [%s]%s",
                                           snapshot.name.c_str(), snapshot.ns.c_str(), RefusalSuffix().c_str());
        return CYmError::Success();
    });
}

// Removes from the snapshot the claim's kept manifest (another claim's kept there stays).
CYmError ForgetKept(const k8s_meta_t& snapshot, const k8s_meta_t& claim) {
    return KeepOnSnapshot(snapshot, std::string(),
                          [&claim](const model::PersistentVolumeClaimV1& kept) { return Names(kept, claim); });
}

// One of the library's snapshots keeping a claim's manifest.
struct Kept {
    k8s_meta_t snapshot;
    std::shared_ptr<model::PersistentVolumeClaimV1> manifest;
    bool going;  // the snapshot is being deleted
};

// Every snapshot of the library in the claim's namespace that keeps the claim's manifest: a
// restore of the claim from any of its snapshots may have kept it. None where the cluster
// serves no snapshots.
CYmError KeptFor(const k8s_meta_t& claim, std::vector<Kept>& kept) {
    kept.clear();
    std::string version;
    if (kinds::SnapshotVersion(version).IsError()) return CYmError::Success();
    return kinds::Variants<kinds::VolumeSnapshots>::Apply([&](auto variant) {
        using K = typename decltype(variant)::type;
        auto list = kinds::List<K>(claim.ns, ListOptions::ByLabels(K8S_ADMIN_LABEL));
        if (!list)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the snapshots of namespace [%s]%s",
                                           claim.ns.c_str(), RefusalSuffix().c_str());
        for (const auto& item : list->getItems()) {
            auto meta = item ? item->getMetadata() : nullptr;
            auto manifest = meta ? KeptIn(*item) : nullptr;
            if (!manifest || !Names(*manifest, claim)) continue;
            kept.push_back(Kept{k8s_meta_t(meta->getName(), "VolumeSnapshot", claim.ns), manifest,
                                !meta->getDeletionTimestamp().empty()});
        }
        return CYmError::Success();
    });
}

// A removal of kept manifests that was refused is tried again within the call.
CYmError UntilRemoved(const std::function<CYmError()>& removal) {
    return k8s_wait::UntilDone(__FILE__, __LINE__, removal);
}

// The claim is made: every manifest of it kept on a snapshot goes, the one on `used` even
// when the others cannot be listed. A copy left behind would later, once the claim is deleted
// on purpose, hold its snapshot as the only manifest of a claim not made again: so a refused
// removal is tried again, and one that still fails is the caller's error.
CYmError ForgetEveryKept(const k8s_meta_t& claim, const k8s_meta_t& used) {
    bool usedDone = false;
    return UntilRemoved([&]() {
        CYmError first;
        if (!usedDone) {
            first = ForgetKept(used, claim);
            usedDone = !first.IsError();
        }
        std::vector<Kept> kept;
        CYmError err = KeptFor(claim, kept);
        if (err.IsError()) return first.IsError() ? first : err;
        for (const Kept& k : kept) {
            if (k.snapshot.name == used.name) continue;
            err = ForgetKept(k.snapshot, claim);
            if (err.IsError() && !first.IsError()) first = err;
        }
        return first;
    });
}

// The error of a restore that made the claim but left a copy of its manifest: not a clean
// success, so that the host retries, and the retry, finding the claim made, removes the copy.
CYmError StaysKept(CYmError err, const RJCodeLocation& location, const k8s_meta_t& claim,
                   const std::string& snapshotName) {
    return RJErrorUtil::PushErrNo(err, location, -1,
                                  "claim [%s] in namespace [%s] was made again from snapshot [%s], but its manifest "
                                  "stays kept on a snapshot (annotation [%s]); a retry of the restore removes it",
                                  claim.name.c_str(), claim.ns.c_str(), snapshotName.c_str(), kRemakeAnnotation);
}

// A claim being deleted is going, not there: it is made again only once it is gone.
bool Going(const model::ModelBase* object) {
    const web::json::value meta = object ? object->getField("metadata") : web::json::value();
    return meta.is_object() && meta.has_field("deletionTimestamp") && meta.at("deletionTimestamp").is_string() &&
           !meta.at("deletionTimestamp").as_string().empty();
}

// Whether a kept manifest is spent: its claim, `live`, is there and not being deleted, and is
// not the claim the restore that kept it was replacing (whose uid the manifest records): it was
// made since, by that restore or by someone after it. A manifest that records no uid was kept
// before they were recorded: a claim there now has been made since.
bool Spent(const model::PersistentVolumeClaimV1& manifest, const model::ModelBase* live) {
    if (!live || Going(live)) return false;
    auto meta = manifest.getMetadata();
    const std::string replaced = meta ? meta->getUid() : std::string();
    return replaced.empty() || k8s_ownership::UidOf(*live) != replaced;
}

// A manifest of `claim` met on a snapshot: when the claim is there and was made since, every
// spent copy of it goes from the claim's snapshots; never trusted, it would otherwise hold a
// snapshot as the only manifest of the claim once the claim is deleted on purpose. `live` is
// the claim as just looked up, when it was; a refused step is tried again, and a removal that
// still fails is logged: the next restore or delete that meets the copy removes it. Without
// `again`, a single attempt.
void ForgetSpent(const k8s_meta_t& claim, std::shared_ptr<model::ModelBase> live = nullptr, bool again = true) {
    bool looked = live != nullptr;
    const std::function<CYmError()> attempt = [&]() {
        if (!looked) {
            bool there = false;
            CYmError err = Look(claim, there, live);
            if (err.IsError()) return err;
            if (!there) live.reset();
        }
        looked = false;
        if (!live || Going(live.get())) return CYmError::Success();
        std::vector<Kept> kept;
        CYmError err = KeptFor(claim, kept);
        if (err.IsError()) return err;
        CYmError first;
        for (const Kept& k : kept) {
            if (!Spent(*k.manifest, live.get())) continue;
            err = KeepOnSnapshot(k.snapshot, std::string(), [&](const model::PersistentVolumeClaimV1& now) {
                return Names(now, claim) && Spent(now, live.get());
            });
            if (err.IsError() && !first.IsError()) first = err;
        }
        return first;
    };
    CYmError err = again ? UntilRemoved(attempt) : attempt();
    if (!err.IsError()) return;
    TqDebug log(nullptr);
    log.DebugLvl("K8sVol::restore", 0, "a spent manifest of claim [%s] stays on its snapshots: %s",
                 claim.name.c_str(), err.AsString().c_str());
}

// The manifest the snapshot `found` keeps, met by a restore from it: one whose claim was made
// since is spent and goes.
void MeetKept(const k8s_meta_t& snapshot, const model::ModelBase& found) {
    auto manifest = KeptIn(found);
    if (!manifest || manifest->getMetadata()->getNamespace() != snapshot.ns) return;
    ForgetSpent(k8s_meta_t(manifest->getMetadata()->getName(), "PersistentVolumeClaim", snapshot.ns));
}

// Whether the snapshot `found` (read as `snapshot`) may lose what it keeps: not the only kept
// manifest of a claim, other than `except`, that a restore deleted and has not made again;
// taken, by the snapshot's delete or by another claim's manifest kept in its place, nothing
// could make that claim again.
CYmError KeepsNoOnlyManifest(const k8s_meta_t& snapshot, const model::ModelBase& found, const k8s_meta_t* except) {
    auto manifest = KeptIn(found);
    if (!manifest || (except && Names(*manifest, *except))) return CYmError::Success();
    const k8s_meta_t claim(manifest->getMetadata()->getName(), "PersistentVolumeClaim",
                           manifest->getMetadata()->getNamespace());
    // A manifest of another namespace's claim was never kept by a restore.
    if (claim.ns != snapshot.ns) return CYmError::Success();
    bool there = false;
    std::shared_ptr<model::ModelBase> live;
    CYmError err = Look(claim, there, live);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // Made again (or made by someone else since): the manifest is spent, and goes. A claim
    // there under the uid it recorded was not replaced yet: its manifest still blocks nothing.
    if (there && !Going(live.get())) {
        ForgetSpent(claim, live);
        return CYmError::Success();
    }
    std::vector<Kept> kept;
    err = KeptFor(claim, kept);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    for (const Kept& k : kept)
        if (k.snapshot.name != snapshot.name && !k.going) return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 16,
                                   "snapshot [%s] in namespace [%s] keeps the only manifest of claim [%s], which a "
                                   "restore deleted and did not make again; a revert or map of the claim from one of "
                                   "its snapshots makes it first; where the claim was made again and then deleted on "
                                   "purpose, removing its annotation [%s] releases it",
                                   snapshot.name.c_str(), snapshot.ns.c_str(), claim.name.c_str(), kRemakeAnnotation);
}

}  // namespace

// ---- Storage capabilities ----

CYmError K8sVol::Init() { return Init(k8sclient::Current()); }

CYmError K8sVol::Init(const std::shared_ptr<k8sclient>& bundle) {
    std::lock_guard<std::mutex> hold(m_storageMapLock);

    auto classes = RestCallOn(bundle, K8S_CALL(storage_v1_api, listStorageClass));
    if (!classes) return ScanFailed(RJ_LOCATION, "the StorageClass list");

    // CSIDriver is served by storage.k8s.io/v1 since Kubernetes 1.18, by v1beta1 before.
    std::set<std::string> drivers;
    bool driversHeld = false;
    CYmError err = ListedDrivers(bundle, "v1", K8S_CALL(storage_v1_api, getAPIResources),
                                 K8S_CALL(storage_v1_api, listCSIDriver), driversHeld, drivers);
    if (err.IsError()) return err;
    if (!driversHeld) {
        err = ListedDrivers(bundle, "v1beta1", K8S_CALL(storage_v1beta1_api, getAPIResources),
                            K8S_CALL(storage_v1beta1_api, listCSIDriver), driversHeld, drivers);
        if (err.IsError()) return err;
    }

    // Without the definition of snapshot classes the cluster takes no snapshots; the
    // version of an earlier connection is left as it was.
    std::string version;
    bool snapshots = false;
    err = SnapshotDefinitionVersion(bundle, snapshots, version);
    if (err.IsError()) return err;
    SnapshotClasses snapshotClasses;
    if (snapshots) {
        err = ListSnapshotClasses(bundle, version, snapshotClasses);
        if (err.IsError()) return err;
    }

    // Worked out whole before anything is kept, so that a failure above leaves the cache
    // and the version in use as they were: the connection in place goes on with them.
    if (snapshots) k8sclient::snapshotversion = version;
    for (const auto& sc : classes->getItems()) {
        auto meta = sc ? sc->getMetadata() : nullptr;
        if (!meta) continue;
        k8s_storage_prov_t record;
        record.name = meta->getName();
        record.provisioner = sc->getProvisioner();
        record.csi = driversHeld && drivers.count(record.provisioner) > 0;
        if (record.csi && snapshots) {
            for (const auto& cls : snapshotClasses) {
                if (cls.first == record.provisioner) {
                    record.snapshot_class = cls.second;
                    break;
                }
            }
        }
        m_storage[record.name] = record;
        if (m_storageDefault.name.empty() && meta->annotationsIsSet()) {
            const auto& annotations = meta->getAnnotations();
            auto mark = annotations.find(kDefaultClassAnnotation);
            if (mark != annotations.end() && mark->second == "true") m_storageDefault = record;
        }
    }
    m_inited = true;
    return CYmError::Success();
}

// ---- The object ----

K8sVol::K8sVol() {}

K8sVol::~K8sVol() {}

CYmError K8sVol::Open(model::PersistentVolumeClaimV1* claim, model::VolumeV1* podVolume, model::PodSpecV1* podSpec,
                      const rest_str_t& podName) {
    if (!claim) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "no claim to open");
    m_vol = std::make_shared<k8s_vol_t>();
    k8s_vol_t& vol = *m_vol;
    k8s_pvc_t& pvc = vol.pvc;

    std::string className;
    if (auto meta = claim->getMetadata()) {
        pvc.meta.name = meta->getName();
        pvc.meta.ns = meta->getNamespace();
        pvc.meta.uid = meta->getUid();
        if (meta->annotationsIsSet()) {
            auto annotation = meta->getAnnotations().find(kClassAnnotation);
            if (annotation != meta->getAnnotations().end()) className = annotation->second;
        }
    }
    vol.pod = podName;

    if (auto spec = claim->getSpec()) {
        if (!spec->getVolumeMode().empty()) pvc.volume_mode = spec->getVolumeMode();
        if (spec->accessModesIsSet() && !spec->getAccessModes().empty()) pvc.access_mode = spec->getAccessModes().front();
        auto source = spec->getDataSource();
        if (source && source->getKind() == "VolumeSnapshot") pvc.snapshot_source = source->getName();
        auto resources = spec->getResources();
        if (resources && resources->requestsIsSet()) {
            auto request = resources->getRequests().find("storage");
            if (request != resources->getRequests().end()) pvc.size = K8sUtils::K8sSizeToBytes(request->second);
        }
        if (!spec->getStorageClassName().empty()) className = spec->getStorageClassName();
        pvc.volume_name = spec->getVolumeName();
    }
    vol.bound = !pvc.volume_name.empty();

    // A copy under the lock: a connection on another thread may be rewriting the cache.
    if (!className.empty()) {
        std::lock_guard<std::mutex> hold(m_storageMapLock);
        auto known = m_storage.find(className);
        if (known != m_storage.end()) pvc.storage = known->second;
    }

    if (!podVolume || !podSpec) {
        // Where a worker pod mounts or attaches the claim.
        vol.name = pvc.meta.name;
        if (pvc.volume_mode == "Block") {
            vol.device_path = "/dev/" + pvc.meta.name;
            vol.mount_type = K8S_VOL_MOUNT_BLOCK;
        } else {
            vol.mount_path = "/mnt/" + pvc.meta.name;
            vol.write_path = vol.mount_path;
            vol.mount_type = K8S_VOL_MOUNT_FS;
        }
        return CYmError::Success();
    }

    vol.name = podVolume->getName();
    pvc.node_name = podSpec->getNodeName();
    pvc.service_account = podSpec->getServiceAccountName();
    auto source = podVolume->getPersistentVolumeClaim();
    const bool readOnlyVolume = source && source->getReadOnly();
    // A mount of a sub-path sees only that folder of the claim: commands go where the whole
    // claim is mounted, writes where it is also writable. The first of each, in spec order.
    struct Mount {
        bool found = false;
        std::string container, path;
        void Take(const std::string& c, const std::string& p) {
            if (found) return;
            found = true;
            container = c;
            path = p;
        }
    };
    Mount whole, writable, part;
    if (podSpec->containersIsSet()) {
        for (const auto& container : podSpec->getContainers()) {
            if (!container) continue;
            // A container may attach some claims and mount others: both lists are looked at.
            if (container->volumeDevicesIsSet()) {
                for (const auto& device : container->getVolumeDevices()) {
                    if (device && device->getName() == vol.name) {
                        vol.device_path = device->getDevicePath();
                        vol.container = container->getName();
                        vol.mount_type = K8S_VOL_MOUNT_BLOCK;
                        return CYmError::Success();
                    }
                }
            }
            if (!container->volumeMountsIsSet()) continue;
            for (const auto& mount : container->getVolumeMounts()) {
                if (!mount || mount->getName() != vol.name) continue;
                const web::json::value expr = mount->getField("subPathExpr");
                const bool sub = !mount->getSubPath().empty() || (expr.is_string() && !expr.as_string().empty());
                if (sub) {
                    part.Take(container->getName(), mount->getMountPath());
                    continue;
                }
                whole.Take(container->getName(), mount->getMountPath());
                if (!mount->getReadOnly() && !readOnlyVolume)
                    writable.Take(container->getName(), mount->getMountPath());
            }
        }
    }
    if (whole.found || part.found) {
        const Mount& seen = whole.found ? whole : part;
        vol.container = seen.container;
        vol.mount_path = seen.path;
        vol.mount_type = K8S_VOL_MOUNT_FS;
        vol.sub_path_only = !whole.found;
        vol.write_container = writable.container;
        vol.write_path = writable.path;
        return CYmError::Success();
    }
    // An init container has run to its end before the pod's containers start: no command
    // reaches the claim through it.
    if (podSpec->initContainersIsSet()) {
        for (const auto& container : podSpec->getInitContainers()) {
            if (!container) continue;
            bool has = false;
            for (const auto& mount : container->getVolumeMounts()) has = has || (mount && mount->getName() == vol.name);
            for (const auto& device : container->getVolumeDevices())
                has = has || (device && device->getName() == vol.name);
            if (has)
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                               "pvc not found in pod [%s]: claim [%s] is mounted in pod [%s] only by "
                                               "its init container [%s]",
                                               podName.c_str(), pvc.meta.name.c_str(), podName.c_str(),
                                               container->getName().c_str());
        }
    }
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "pvc not found in pod [%s]: no container mounts claim [%s]",
                                   podName.c_str(), pvc.meta.name.c_str());
}

CYmError K8sVol::Close() {
    // A worker made for a stream its caller never closed goes with the volume.
    CYmError dropped = DropWorker();
    m_vol.reset();
    m_writing = false;
    m_earlierListing.clear();
    if (dropped.IsError()) return dropped.Push(RJ_LOCATION);
    return CYmError::Success();
}

k8s_pvc_t* K8sVol::GetInfo() { return m_vol ? &m_vol->pvc : nullptr; }

std::string K8sVol::GetMountPath() { return m_vol ? m_vol->mount_path : std::string(); }

CYmError K8sVol::Delete() {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    return K8sUtils::Delete(k8s_meta_t(m_vol->pvc.meta.name, "PersistentVolumeClaim", m_vol->pvc.meta.ns));
}

// ---- Snapshots and restores ----

CYmError K8sVol::Snapshot(const k8s_meta_t& snapshot) { return Snapshot(snapshot, true); }

CYmError K8sVol::Snapshot(const k8s_meta_t& snapshot, bool awaitCut, bool replaceChecked,
                          const k8s_made_for_t* madeFor) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    const k8s_pvc_t& pvc = m_vol->pvc;
    if (!Snapshottable(pvc.storage)) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 92, kNotSnapshottable);
    std::string version;
    CYmError err = kinds::SnapshotVersion(version);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!replaceChecked) {
        err = MayReplace(k8s_meta_t(snapshot.name, "VolumeSnapshot", snapshot.ns), false, madeFor);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }

    if (version == "v1") {
        std::shared_ptr<model::VolumeSnapshotV1> created;
        err = K8sUtils::CreateVolumeSnapshot(
            snapshot, SnapshotBody<model::VolumeSnapshotV1, model::VolumeSnapshotSpecV1, model::VolumeSnapshotSourceV1>(
                          snapshot, version, pvc, madeFor),
            created, true);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return awaitCut ? WaitForCut<kinds::VolumeSnapshot>(snapshot, created) : err;
    }
    if (version == "v1beta1") {
        std::shared_ptr<model::VolumeSnapshotV1beta1> created;
        err = K8sUtils::CreateVolumeSnapshotBeta(
            snapshot,
            SnapshotBody<model::VolumeSnapshotV1beta1, model::VolumeSnapshotSpecV1beta1, model::VolumeSnapshotSourceV1beta1>(
                snapshot, version, pvc, madeFor),
            created, true);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return awaitCut ? WaitForCut<kinds::VolumeSnapshotBeta>(snapshot, created) : err;
    }
    // The typed v1alpha1 create would wait on to readyToUse, keeping the application
    // quiesced through the upload; the same create without that wait, then the wait for the cut.
    std::shared_ptr<model::VolumeSnapshotV1alpha1> created;
    err = k8s_create_detail::CreateTyped<AlphaSnapshotUncut>(snapshot, AlphaSnapshotBody(snapshot, pvc, madeFor),
                                                             created, true, RJ_LOCATION);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return awaitCut ? WaitForCut<kinds::VolumeSnapshotAlpha>(snapshot, created) : err;
}

CYmError K8sVol::CreateFromSnapshot(const k8s_meta_t& target, const rest_str_t& snapshotName) {
    return CreateFromSnapshot(target, snapshotName, nullptr);
}

CYmError K8sVol::CreateFromSnapshot(const k8s_meta_t& target, const rest_str_t& snapshotName,
                                    const k8s_made_for_t* madeFor) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    k8s_pvc_t& source = m_vol->pvc;
    // A restore that cannot happen must not pass for one: the caller would go on to use a
    // claim that was never made.
    if (!Snapshottable(source.storage)) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 92, kNotSnapshottable);

    bool present = false;
    std::shared_ptr<model::ModelBase> snapshot;
    CYmError err = Look(k8s_meta_t(snapshotName, "VolumeSnapshot", target.ns), present, snapshot);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "snap [%s] not found", snapshotName.c_str());
    // Nothing is deleted or made for a snapshot that cannot give its data: the claim replaced
    // for it would be gone for a claim that never binds.
    // A clone made for an application's snapshot holds the data of that snapshot's own cut,
    // never of another application's snapshot that happens to have its name.
    if (madeFor && !madeFor->app.kind.empty() && snapshot) {
        err = k8s_ownership::MadeForThis(k8s_meta_t(snapshotName, "VolumeSnapshot", target.ns),
                                         k8s_ownership::LabelsOf(*snapshot), k8s_ownership::AnnotationsOf(*snapshot),
                                         *madeFor, "not restored from");
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    err = K8sUtils::SnapshotGivesItsData(k8s_meta_t(snapshotName, "VolumeSnapshot", target.ns), snapshot.get());
    if (err.IsError()) return err.Push(RJ_LOCATION);

    // A restore into the volume's own claim (a revert, a map into a named claim) makes the
    // user's claim again as it is now; any other target must be the library's own.
    const bool own = target.name == source.meta.name && target.ns == source.meta.ns;
    const k8s_meta_t targetMeta(target.name, "PersistentVolumeClaim", target.ns);
    std::shared_ptr<model::PersistentVolumeClaimV1> live;
    if (own) {
        bool there = false;
        std::shared_ptr<model::ModelBase> found;
        err = Look(targetMeta, there, found);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        live = std::dynamic_pointer_cast<model::PersistentVolumeClaimV1>(found);
    } else {
        err = MayReplace(targetMeta, false, madeFor);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (snapshot) MeetKept(k8s_meta_t(snapshotName, "VolumeSnapshot", target.ns), *snapshot);
    }

    source.clone_name = target.name;

    auto body = std::make_shared<model::PersistentVolumeClaimV1>();
    body->setApiVersion("v1");
    body->setKind(source.meta.kind);
    auto metadata = own ? KeptMetadata(target.name, live.get()) : OurMetadata(target.name, madeFor);
    metadata->setNamespace(target.ns);
    body->setMetadata(metadata);
    auto spec = std::make_shared<model::PersistentVolumeClaimSpecV1>();
    spec->setStorageClassName(source.storage.name);
    auto dataSource = std::make_shared<model::TypedLocalObjectReferenceV1>();
    dataSource->setName(snapshotName);
    dataSource->setKind("VolumeSnapshot");
    dataSource->setApiGroup(kSnapshotGroup);
    spec->setDataSource(dataSource);
    spec->setVolumeMode(source.volume_mode);
    auto liveSpec = live ? live->getSpec() : nullptr;
    if (liveSpec && liveSpec->accessModesIsSet() && !liveSpec->getAccessModes().empty())
        spec->setAccessModes(liveSpec->getAccessModes());
    else
        spec->setAccessModes({source.access_mode});
    // Drivers that round a volume up report the larger size; a claim asking for less than
    // that would never be provisioned.
    auto resources = std::make_shared<model::ResourceRequirementsV1>();
    const uint64_t size = std::max(source.size, snapshot ? RestoreSizeOf(*snapshot) : uint64_t(0));
    resources->setRequests({{"storage", K8sUtils::BytesToK8sSize(size)}});
    spec->setResources(resources);
    body->setSpec(spec);

    // The create below deletes the user's claim first: until it is made again, what it is made
    // from stays where a retry finds it.
    const bool replacing = own && live;
    const k8s_meta_t snapshotMeta(snapshotName, "VolumeSnapshot", target.ns);
    if (replacing) {
        if (snapshot) err = KeepsNoOnlyManifest(snapshotMeta, *snapshot, &targetMeta);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        // With the uid of the claim it replaces: a claim there under another uid was made since.
        metadata->setUid(k8s_ownership::UidOf(*live));
        const std::string manifest = body->toJson().serialize();
        metadata->unsetUid();
        err = KeepOnSnapshot(snapshotMeta, manifest);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    std::shared_ptr<model::PersistentVolumeClaimV1> created;
    err = K8sUtils::CreatePVC(target, body, created, true);
    if (!replacing) return err;
    if (err.IsError()) {
        bool there = true;
        std::shared_ptr<model::ModelBase> found;
        if (Look(targetMeta, there, found).IsError()) return err;
        if (!there)
            return RJErrorUtil::PushErrNo(err, RJ_LOCATION, -1,
                                          "claim [%s] in namespace [%s] was deleted and not made again; a retry of "
                                          "the restore makes it from snapshot [%s]",
                                          target.name.c_str(), target.ns.c_str(), snapshotName.c_str());
        if (Going(found.get()))
            return RJErrorUtil::PushErrNo(err, RJ_LOCATION, -1,
                                          "claim [%s] in namespace [%s] is being deleted and was not made again; a "
                                          "retry of the restore makes it from snapshot [%s]",
                                          target.name.c_str(), target.ns.c_str(), snapshotName.c_str());
    }
    CYmError forgot = ForgetEveryKept(target, snapshotMeta);
    if (err.IsError()) return err;
    if (forgot.IsError()) return StaysKept(forgot, RJ_LOCATION, target, snapshotName);
    return err;
}

CYmError K8sVol::RemakeFromSnapshot(const k8s_meta_t& target, const rest_str_t& snapshotName, bool& remade) {
    remade = false;
    const k8s_meta_t snapshotMeta(snapshotName, "VolumeSnapshot", target.ns);
    bool present = false;
    std::shared_ptr<model::ModelBase> snapshot;
    CYmError err = Look(snapshotMeta, present, snapshot);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present || !snapshot) return CYmError::Success();
    // Kept for this claim only, on whichever of its snapshots the cut restore was from: this
    // snapshot's own copy first.
    std::shared_ptr<model::PersistentVolumeClaimV1> body;
    err = KeptManifest(target, snapshotName, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!body) return CYmError::Success();
    err = K8sUtils::SnapshotGivesItsData(snapshotMeta, snapshot.get());
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // The claim as it was, with this snapshot's data.
    auto spec = body->getSpec() ? body->getSpec() : std::make_shared<model::PersistentVolumeClaimSpecV1>();
    auto dataSource = std::make_shared<model::TypedLocalObjectReferenceV1>();
    dataSource->setName(snapshotName);
    dataSource->setKind("VolumeSnapshot");
    dataSource->setApiGroup(kSnapshotGroup);
    spec->setDataSource(dataSource);
    spec->unsetDataSourceRef();
    auto resources = spec->getResources() ? spec->getResources() : std::make_shared<model::ResourceRequirementsV1>();
    auto requests = resources->requestsIsSet() ? resources->getRequests() : std::map<std::string, std::string>();
    const auto asked = requests.find("storage");
    const uint64_t size =
        std::max(asked == requests.end() ? uint64_t(0) : K8sUtils::K8sSizeToBytes(asked->second), RestoreSizeOf(*snapshot));
    requests["storage"] = K8sUtils::BytesToK8sSize(size);
    resources->setRequests(requests);
    spec->setResources(resources);
    body->setSpec(spec);
    // The uid recorded is the replaced claim's; the new one gets its own.
    if (auto meta = body->getMetadata()) meta->unsetUid();
    std::shared_ptr<model::PersistentVolumeClaimV1> created;
    err = K8sUtils::CreatePVC(target, body, created, false);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // A claim found at the create came after the look and holds whatever its maker put there:
    // it is the caller's to restore as a claim that is there, and the manifest stays until then.
    if (!created) return CYmError::Success();
    remade = true;
    err = ForgetEveryKept(target, snapshotMeta);
    if (err.IsError()) return StaysKept(err, RJ_LOCATION, target, snapshotName);
    return CYmError::Success();
}

CYmError K8sVol::KeptManifest(const k8s_meta_t& claim, const rest_str_t& preferred,
                              std::shared_ptr<model::PersistentVolumeClaimV1>& manifest) {
    manifest.reset();
    std::vector<Kept> kept;
    CYmError err = KeptFor(claim, kept);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // A copy on a snapshot being deleted is still the claim's manifest, taken last.
    const Kept* pick = nullptr;
    for (const Kept& k : kept) {
        if (k.snapshot.name == preferred) {
            pick = &k;
            break;
        }
        if (!pick || (pick->going && !k.going)) pick = &k;
    }
    if (pick) manifest = pick->manifest;
    return CYmError::Success();
}

void K8sVol::ForgetSpentManifests(const k8s_meta_t& claim) {
    ForgetSpent(k8s_meta_t(claim.name, "PersistentVolumeClaim", claim.ns), nullptr, false);
}

CYmError K8sVol::MayDeleteSnapshot(const k8s_meta_t& snapshot) {
    const k8s_meta_t snapshotMeta(snapshot.name, "VolumeSnapshot", snapshot.ns);
    bool present = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = Look(snapshotMeta, present, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present || !found) return CYmError::Success();
    err = KeepsNoOnlyManifest(snapshotMeta, *found, nullptr);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sVol::DeleteSnapshot() {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    const k8s_pvc_t& pvc = m_vol->pvc;
    if (pvc.clone_name.empty()) return CYmError::Success();
    // Only a snapshot a backup made is deleted; one already gone counts as deleted.
    return k8s_ownership::DeleteOurs(k8s_meta_t(pvc.clone_name, "VolumeSnapshot", pvc.meta.ns));
}
