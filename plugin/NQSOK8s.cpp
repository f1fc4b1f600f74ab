// The host snapshot engine's entry points. Each working entry point runs one phase of a
// snapshot's life over a batch of host records: one frame reads and checks the batch,
// connects, walks the records through the phase's work, and on any failure sets the
// phase's failure status, logs one line and answers 1. Nothing thrown below may reach the
// host: the frame turns every exception into that failure.

#include "plugin/NQSOK8s.h"

#include <sys/stat.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/NQPIPlatform.h"
#include "host/NqJson.h"
#include "host/TqDebug.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sOwnership.h"
#include "k8s/K8sVolume.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
using k8s_ownership::Look;

namespace {

const size_t kDetailsSize = 10240;
const size_t kVolumeNameSize = 1024;
const char kClaimKind[] = "PersistentVolumeClaim";

// Reads a host text into a zeroed buffer of `size` bytes. A text that fills the buffer
// without its NUL was cut by the host: reading on would run past the buffer.
bool ReadHostText(const std::function<int(char*, int16_t*)>& call, size_t size, std::string& text) {
    std::vector<char> buffer(size, '\0');
    int16_t length = static_cast<int16_t>(size);
    if (call(buffer.data(), &length) != 0) return false;
    const void* end = std::memchr(buffer.data(), '\0', size);
    if (!end) return false;
    text.assign(buffer.data(), static_cast<const char*>(end) - buffer.data());
    return true;
}

bool ReadVolumeName(NQSO::SnapInfo* snap, std::string& name) {
    return ReadHostText([snap](char* b, int16_t* l) { return snap->GetVolumeName(b, l); }, kVolumeNameSize, name);
}

// The value after `key` up to the first `end` after the key, else up to "}"; false when
// neither follows. A value ending at `end` is unescaped when `unescape` says so.
bool FieldOf(const std::string& text, const std::string& key, const std::string& end, bool unescape,
             std::string& value) {
    const auto at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + key.size();
    if (end == ",") {
        // A comma after an odd run of backslashes is part of the value, escaped.
        for (size_t pos = start; pos < text.size(); ++pos) {
            if (text[pos] == '\\') {
                ++pos;
                continue;
            }
            if (text[pos] == ',') {
                const std::string raw = text.substr(start, pos - start);
                value = unescape ? K8sSnapUtils::DeformatString(raw) : raw;
                return true;
            }
        }
    } else {
        const auto stop = text.find(end, at + 1);
        if (stop != std::string::npos) {
            value = text.substr(start, stop - start);
            return true;
        }
    }
    const auto brace = text.find('}', at + 1);
    if (brace == std::string::npos) return false;
    value = text.substr(start, brace - start);
    return true;
}

// The volume the host named must be there before a phase works on it.
CYmError VolumeExists(const std::string& volume, const std::string& ns, const std::string& kind,
                      const std::string& name) {
    bool present = false;
    CYmError err = Look(k8s_meta_t(name, kind, ns), present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "volume %s not exist", volume.c_str());
    return CYmError::Success();
}

CYmError DeleteIfPresent(const k8s_meta_t& meta) {
    bool present = false;
    CYmError err = Look(meta, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) return CYmError::Success();
    err = K8sUtils::Delete(meta);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

// Replacing a claim that a pod mounts would leave the delete pending on the claim's
// protection finalizer: claim and data would go later and nothing be restored. A pod that
// is being deleted still holds the claim until it is gone, in its grace period or kept by
// a finalizer after it.
CYmError NotInUse(const k8s_meta_t& claim) {
    auto pods = k8s_kinds::List<k8s_kinds::Pod>(claim.ns, ListOptions());
    if (!pods) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Api failed");
    for (const auto& pod : pods->getItems()) {
        auto meta = pod ? pod->getMetadata() : nullptr;
        auto spec = pod ? pod->getSpec() : nullptr;
        if (!meta || !spec) continue;
        for (const auto& volume : spec->getVolumes()) {
            auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
            if (!source || source->getClaimName() != claim.name) continue;
            if (meta->getDeletionTimestamp().empty())
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 16, "claim [%s] in use by pod [%s]", claim.name.c_str(),
                                               meta->getName().c_str());
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 16,
                                           "claim [%s] in use by pod [%s], which is terminating (deletion time %s)",
                                           claim.name.c_str(), meta->getName().c_str(),
                                           meta->getDeletionTimestamp().c_str());
        }
    }
    return CYmError::Success();
}

// Restores `target` from the snapshot `snapName`, the snapshot found through the volume
// of `source` (a claim in the target's namespace) opened through the cluster's registry.
CYmError RestoreClaim(K8sCluster& cluster, const k8s_meta_t& source, const k8s_meta_t& target,
                      const std::string& snapName) {
    const std::string key = K8sUtils::FullResourceName(source.ns, kClaimKind, source.name);
    CYmError err = cluster.OpenApp(key);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    K8sApp* app = cluster.GetApp(key);
    K8sVol* vol = app ? app->GetVol(source.name) : nullptr;
    if (!vol) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 19, "Vol [%s] not exist", source.name.c_str());
    bool present = false;
    err = Look(target, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (present) {
        err = NotInUse(target);
        if (err.IsError()) return err;
    }
    // A claim made for the host's map is no application's: an application's removal of its
    // clones under the same name leaves it.
    const k8s_made_for_t host{};
    err = vol->CreateFromSnapshot(target, snapName, &host);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

// ---- The phases ----

// One record as the frame hands it to a phase.
struct Record {
    NQSO::SnapInfo* snap;
    size_t index;        // its place in the batch
    std::string volume;  // resource name as the host gave it
    std::string ns, kind, claim, extra;
    std::string id;      // the snapshot id, for phases that read it
    std::string snapName() const { return claim + "-" + id; }
};

struct Batch {
    K8sCluster& cluster;
    TqDebug& log;
    // The records this call finished, by their place in the batch: only these keep the
    // status they were given when the batch fails. One that came in with the done status
    // of an earlier call and was failed by this one is no longer what that status says.
    std::vector<bool>& finished;
    bool missing = false;  // a snapshot to delete or reconcile was not found
    // Snapshots cut and not yet ready, with the record each belongs to.
    std::vector<std::pair<Record*, k8s_snap_pending_t>> pending{};
    std::vector<Record>* records = nullptr;  // the whole batch, in order
    std::set<std::string> groupsChecked{};   // "<namespace>/<group>" of the consistency groups seen whole
};

// The record's answer for this call.
void Finish(Batch& b, Record& r, NQSO::SnapStatus status) {
    r.snap->SetStatus(status);
    b.finished[r.index] = true;
}

struct Phase;
typedef CYmError (*PhaseWork)(Batch&, Record&);
// What a phase finishes for the whole batch once its records are walked, also when one of
// them failed: the records before it are then done as the phase does them.
typedef CYmError (*PhaseFinish)(Batch&, const Phase&);

struct Phase {
    const char* tag;
    const char* format;
    NQSO::SnapStatus failed;
    bool setsFailure;   // reconcile reports through no status but "missing"
    bool readsId;       // the snapshot id under key 6
    bool needsVolume;   // the volume must exist; the clean-up phases work by name alone
    PhaseWork work;
    PhaseFinish finish = nullptr;
};

CYmError Prepare(Batch& b, Record& r) {
    // Opened first so that the reason a volume cannot be opened reaches the log.
    CYmError err = b.cluster.OpenApp(r.volume);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    K8sApp* app = b.cluster.GetApp(r.volume);
    if (!app) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 19, "Vol [%s] not exist", r.volume.c_str());
    if (!app->IsSnapSupported())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "snap not supported for volume %s", r.volume.c_str());
    std::bitset<SNAPUUID_BITSET_SIZE> flags;
    flags.set(SNAPUUID_BITSET_FLAG_LOWER_CASE);
    flags.set(SNAPUUID_BITSET_FLAG_SKIP_SNAP_ID);
    std::string id;
    r.snap->GenerateSnapUUID("-", flags, id);
    // An empty id would name every later object after the claim alone.
    if (id.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid parameters");
    r.snap->SetValue(NQSO::SNAPINFO_KEY_SNAP_UUID, id.c_str());
    Finish(b, r, NQSO::SNAP_STATUS_PREPARED);
    return CYmError::Success();
}

CYmError Snap(Batch& b, Record& r) {
    std::string prescript, postscript;
    CYmError err = K8sSnapUtils::GetHooks(r.volume, prescript, postscript);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = b.cluster.OpenApp(r.volume);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // Each record's hooks and cut in turn, so that each application is quiesced only for
    // its own cut; the snapshots' readiness is awaited for the whole batch at once.
    k8s_snap_pending_t pending;
    err = b.cluster.SnapshotApp(r.volume, r.id, prescript, postscript, false, false, pending);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    b.pending.emplace_back(&r, std::move(pending));
    return CYmError::Success();
}

// A record is snapped once its snapshots are ready; one whose snapshot fails or is not ready
// in time fails alone. The first failure is the batch's; each further one gets its own line.
CYmError AwaitSnaps(Batch& b, const Phase& phase) {
    if (b.pending.empty()) return CYmError::Success();
    std::vector<k8s_snap_pending_t> sets;
    for (const auto& p : b.pending) sets.push_back(p.second);
    const std::vector<CYmError> results = K8sApp::AwaitSnapshots(sets);
    CYmError first;
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].IsError()) {
            Finish(b, *b.pending[i].first, NQSO::SNAP_STATUS_SNAPPED);
            continue;
        }
        CYmError err = results[i];
        err.Push(RJ_LOCATION);
        if (!first.IsError())
            first = err;
        else
            b.log.DebugLvl(phase.tag, -1, phase.format, err.AsString().c_str());
    }
    b.pending.clear();
    return first;
}

// A revert, or a map into a named claim, cut short between the claim's delete and its create
// kept the claim's manifest on the snapshot: with the claim gone, a retry makes it from there
// (`remade`). Otherwise the record's volume must be there, as for every phase that works on one.
CYmError ResumeRestore(const Record& r, const k8s_meta_t& target, const std::string& snapName, bool& remade) {
    remade = false;
    bool present = false;
    CYmError err = Look(target, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) {
        err = K8sVol::RemakeFromSnapshot(target, snapName, remade);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (remade) return CYmError::Success();
    }
    return VolumeExists(r.volume, r.ns, r.kind, r.claim);
}

// A claim gone after a failed call is no longer there to be presented under the name an
// earlier map gave it; one that cannot be looked up keeps it.
void ForgetMappedIfGone(Record& r, const k8s_meta_t& claim) {
    bool present = true;
    if (!Look(claim, present).IsError() && !present) r.snap->SetMappedName("");
}

CYmError Map(Batch& b, Record& r) {
    const std::string snapName = r.snapName();
    std::string text, volname;
    r.snap->GetValue(NQSO::SNAPINFO_KEY_MAP_TARGET_JSN, text);
    web::json::value target;
    NqJson::Unserialize(text, target);
    NqJson::GetStringValue(target, "volname", volname);
    k8s_meta_t source(r.claim, kClaimKind, r.ns), into(snapName, kClaimKind, r.ns);
    bool remade = false;
    CYmError err;
    if (!volname.empty()) {
        std::string ns, kind, name, extra;
        K8sUtils::SplitResourceName(volname, ns, kind, name, extra);
        source = k8s_meta_t(name, kClaimKind, ns);
        into = source;
        err = ResumeRestore(r, into, snapName, remade);
    } else {
        err = VolumeExists(r.volume, r.ns, r.kind, r.claim);
    }
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!remade) err = RestoreClaim(b.cluster, source, into, snapName);
    if (err.IsError()) {
        // Replaced and not made again (its create failed).
        ForgetMappedIfGone(r, into);
        if (!volname.empty()) K8sVol::ForgetSpentManifests(into);
        return err.Push(RJ_LOCATION);
    }
    r.snap->SetMappedName(snapName.c_str());
    Finish(b, r, NQSO::SNAP_STATUS_MAPPED);
    return CYmError::Success();
}

CYmError Unmap(Batch& b, Record& r) {
    const std::string snapName = r.snapName();
    CYmError err = DeleteIfPresent(k8s_meta_t(snapName, "Pod", r.ns));
    if (err.IsError()) return err.Push(RJ_LOCATION);
    const k8s_meta_t claim(snapName, kClaimKind, r.ns);
    err = DeleteIfPresent(claim);
    if (err.IsError()) {
        // Deleted before the failure (a refused wait for it to go).
        ForgetMappedIfGone(r, claim);
        return err.Push(RJ_LOCATION);
    }
    r.snap->SetMappedName("");
    Finish(b, r, NQSO::SNAP_STATUS_UNMAPPED);
    return CYmError::Success();
}

// Whether the record's snapshot is there. A missing one is no failure: the record takes
// `missingStatus`, the line goes under `tag`, and the batch answers "missing".
CYmError FindSnapshot(Batch& b, Record& r, const k8s_meta_t& snapshot, NQSO::SnapStatus missingStatus,
                      const char* tag, bool& present) {
    CYmError err = Look(snapshot, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) {
        Finish(b, r, missingStatus);
        b.log.DebugLvl(tag, -1, "failed to find snapshot %s", snapshot.name.c_str());
        b.missing = true;
    }
    return CYmError::Success();
}

CYmError Delete(Batch& b, Record& r) {
    const k8s_meta_t snapshot(r.snapName(), "VolumeSnapshot", r.ns);
    bool present = false;
    CYmError err = FindSnapshot(b, r, snapshot, NQSO::SNAP_STATUS_NOT_FOUND, "K8sSnap::delete", present);
    if (err.IsError() || !present) return err;
    err = K8sVol::MayDeleteSnapshot(snapshot);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = K8sUtils::Delete(snapshot);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    r.snap->SetMappedName("");
    Finish(b, r, NQSO::SNAP_STATUS_DELETED);
    return CYmError::Success();
}

const char kGroupLabel[] = "ConsistentVolumeGroup";

k8s_meta_t RevertTarget(const Record& r) {
    std::string revert;
    r.snap->GetRevertVolumeName(revert);
    return k8s_meta_t(revert, kClaimKind, r.ns);
}

// The consistency group a claim belongs to, by the label that makes it one of a group; empty
// for none. A claim that is not there is of the group its kept manifest says, the copy on
// `snapName` first (its restore makes it so again); `told` is false when none is kept.
CYmError GroupOf(const k8s_meta_t& claim, const std::string& snapName, std::string& group, bool& told) {
    group.clear();
    told = true;
    bool present = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = Look(claim, present, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto pvc = std::dynamic_pointer_cast<model::PersistentVolumeClaimV1>(found);
    if (!present) {
        err = K8sVol::KeptManifest(claim, snapName, pvc);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        told = pvc != nullptr;
    }
    auto meta = pvc ? pvc->getMetadata() : nullptr;
    if (!meta) return CYmError::Success();
    const auto labels = meta->getLabels();
    const auto label = labels.find(kGroupLabel);
    if (label != labels.end()) group = label->second;
    return CYmError::Success();
}

// Whether a revert of `claim` from the snapshot `snapName` can be done now, changing nothing:
// the snapshot gives its data and no pod holds the claim.
CYmError Revertible(const k8s_meta_t& claim, const std::string& snapName) {
    const k8s_meta_t snapshot(snapName, "VolumeSnapshot", claim.ns);
    bool present = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = Look(snapshot, present, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "snap [%s] not found", snapName.c_str());
    err = K8sUtils::SnapshotGivesItsData(snapshot, found.get());
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = Look(claim, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (present) return NotInUse(claim);
    return CYmError::Success();
}

// A consistency group's claims hold data of one moment: a group half reverted holds two. So
// before the first claim of a group in the batch is replaced, every member in the batch is
// checked, and when one of them cannot be reverted, none is. A record of the namespace whose
// claim's group cannot be told may be a member: then none is reverted either.
CYmError GroupRevertible(Batch& b, const k8s_meta_t& claim, const std::string& snapName) {
    std::string group;
    bool told = true;
    CYmError err = GroupOf(claim, snapName, group, told);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (group.empty() || !b.records || !b.groupsChecked.insert(claim.ns + "/" + group).second)
        return CYmError::Success();
    std::vector<std::pair<k8s_meta_t, std::string>> members;
    std::string names;
    for (const Record& other : *b.records) {
        if (other.ns != claim.ns) continue;
        const k8s_meta_t target = RevertTarget(other);
        std::string its;
        err = GroupOf(target, other.snapName(), its, told);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (!told)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                           "consistency group [%s] in namespace [%s] not reverted: claim [%s] of the "
                                           "batch is not there and keeps no manifest, so whether it is of the group "
                                           "cannot be told",
                                           group.c_str(), claim.ns.c_str(), target.name.c_str());
        if (its != group) continue;
        members.emplace_back(target, other.snapName());
        names += (names.empty() ? "[" : ", [") + target.name + "]";
    }
    for (const auto& member : members) {
        err = Revertible(member.first, member.second);
        if (!err.IsError()) continue;
        return RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err),
                                      "consistency group [%s] in namespace [%s] not reverted, none of its claims %s: "
                                      "claim [%s] cannot be",
                                      group.c_str(), claim.ns.c_str(), names.c_str(), member.first.name.c_str());
    }
    return CYmError::Success();
}

CYmError Revert(Batch& b, Record& r) {
    const k8s_meta_t claim = RevertTarget(r);
    CYmError err = GroupRevertible(b, claim, r.snapName());
    if (err.IsError()) return err.Push(RJ_LOCATION);
    bool remade = false;
    err = ResumeRestore(r, claim, r.snapName(), remade);
    if (!err.IsError() && !remade) {
        err = RestoreClaim(b.cluster, claim, claim, r.snapName());
        // A claim that an earlier attempt made, and that is now held (a pod mounts it), keeps no
        // spent manifest of that attempt.
        if (err.IsError()) K8sVol::ForgetSpentManifests(claim);
    }
    if (err.IsError()) return err.Push(RJ_LOCATION);
    Finish(b, r, NQSO::SNAP_STATUS_REVERTED);
    return CYmError::Success();
}

CYmError Reconcile(Batch& b, Record& r) {
    bool present = false;
    return FindSnapshot(b, r, k8s_meta_t(r.snapName(), "VolumeSnapshot", r.ns), NQSO::SNAP_STATUS_MISSING,
                        "K8sSnap::reconcile", present);
}

const char kPhaseFailed[] = "phase failed with error %s";
const char kError[] = "Error : %s";

const Phase kPrepare{"K8sSnap::prepare", kPhaseFailed, NQSO::SNAP_STATUS_PREPARE_FAILED, true, false, true, Prepare};
const Phase kSnap{"K8sSnap::snap", kPhaseFailed, NQSO::SNAP_STATUS_SNAP_FAILED, true, true, true, Snap, AwaitSnaps};
// Map and revert check the volume themselves: a retry of one cut short finds the claim gone.
const Phase kMap{"K8sSnap::mount", kPhaseFailed, NQSO::SNAP_STATUS_MAP_FAILED, true, true, false, Map};
const Phase kUnmap{"K8sSnap::unmount", kError, NQSO::SNAP_STATUS_UNMAP_FAILED, true, true, false, Unmap};
const Phase kDelete{"K8sSnap::deletesnap", kError, NQSO::SNAP_STATUS_DELETE_FAILED, true, true, false, Delete};
const Phase kRevert{"K8sSnap::unmount", kError, NQSO::SNAP_STATUS_REVERT_FAILED, true, true, false, Revert};
const Phase kReconcile{"K8sSnap::reconcile", kPhaseFailed, NQSO::SNAP_STATUS_MISSING, false, true, false, Reconcile};

CYmError InvalidBatch(const RJCodeLocation& location) {
    return RJErrorUtil::ErrorErrNo(location, 22, "invalid parameters");
}

// The error of a step, whatever it throws.
template <typename Step>
CYmError Unthrown(Step&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unhandled exception: %s", e.what());
    } catch (...) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unhandled exception");
    }
}

// ---- The connection a batch holds ----

// The process has one connection (K8sCluster::Connect), and a batch's calls go through
// whichever is in place. A batch therefore holds it from its connect to its end: batches of
// one identity share it, and a batch of another waits until they have all ended, at most
// k8s_config_t::idle_timeout seconds. Replacing it under a running batch would send that
// batch's remaining calls to the other cluster.
struct Holders {
    std::mutex lock;
    std::condition_variable changed;
    std::string url, identity;  // of the batches that hold the connection
    int holding = 0;
    // (url, identity) of each batch not yet holding it, in the order they came: a batch goes
    // only after those before it of another identity, so that batches of the identity in
    // place cannot keep the connection from a waiting one for ever.
    std::list<std::pair<std::string, std::string>> queue;
};

Holders& TheHolders() {
    static Holders holders;
    return holders;
}

class ConnectionHold {
public:
    ConnectionHold() = default;
    ~ConnectionHold() {
        if (!m_held) return;
        Holders& h = TheHolders();
        std::lock_guard<std::mutex> guard(h.lock);
        if (--h.holding == 0) h.changed.notify_all();
    }
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;

    CYmError Take(const std::string& url, const std::string& identity) {
        Holders& h = TheHolders();
        std::unique_lock<std::mutex> guard(h.lock);
        const auto mine = h.queue.emplace(h.queue.end(), url, identity);
        const auto free = [&] {
            if (h.holding > 0 && (h.url != url || h.identity != identity)) return false;
            for (auto before = h.queue.begin(); before != mine; ++before)
                if (*before != *mine) return false;
            return true;
        };
        bool taken = free();
        const int limit = std::max(k8s_config_t::idle_timeout, 0);
        if (!taken) {
            const std::string holders = h.url;
            guard.unlock();
            TqDebug log(nullptr);
            log.DebugLvl("K8sSnap::connect", 0, "batch on %s waits for the batches on %s to end", url.c_str(),
                         holders.c_str());
            guard.lock();
            taken = h.changed.wait_for(guard, std::chrono::seconds(limit), free);
        }
        h.queue.erase(mine);
        // Those behind this batch may go now: its own identity beside it, or any, when it gave up.
        h.changed.notify_all();
        if (!taken)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 16, "cluster %s not connected: batches on %s still running after %d s",
                                           url.c_str(), h.url.c_str(), limit);
        h.url = url;
        h.identity = identity;
        ++h.holding;
        m_held = true;
        return CYmError::Success();
    }

private:
    bool m_held = false;
};

// The cluster object a batch works through, with its hold on the connection: the hold goes
// when the batch lets go of the object, after the object itself.
struct HeldCluster {
    ConnectionHold hold;
    K8sCluster cluster{"default"};
};

// Everything the host gave is read and checked before the cluster is asked anything, so a
// malformed batch costs no request and changes nothing.
CYmError RunBatch(const Phase& phase, NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util, TqDebug& log,
                  std::vector<bool>& finished, bool& missing) {
    if (!snaps || count < 0) return InvalidBatch(RJ_LOCATION);
    for (int16_t i = 0; i < count; ++i)
        if (!snaps[i]) return InvalidBatch(RJ_LOCATION);
    if (count == 0) return CYmError::Success();

    std::vector<Record> records;
    for (int16_t i = 0; i < count; ++i) {
        Record r;
        r.snap = snaps[i];
        r.index = static_cast<size_t>(i);
        if (!ReadVolumeName(r.snap, r.volume))
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "failed to get volume name");
        K8sUtils::SplitResourceName(r.volume, r.ns, r.kind, r.claim, r.extra);
        if (phase.readsId) {
            r.snap->GetValue(NQSO::SNAPINFO_KEY_SNAP_UUID, r.id);
            if (r.id.empty()) return InvalidBatch(RJ_LOCATION);
        }
        records.push_back(std::move(r));
    }

    std::shared_ptr<K8sCluster> cluster;
    CYmError err = K8sSnapUtils::Connect(snaps, count, util, cluster);
    if (err.IsError()) return err.Push(RJ_LOCATION);

    finished.assign(records.size(), false);
    Batch batch{*cluster, log, finished};
    batch.records = &records;
    for (Record& r : records) {
        err = Unthrown([&] {
            if (phase.needsVolume) {
                CYmError e = VolumeExists(r.volume, r.ns, r.kind, r.claim);
                if (e.IsError()) return e;
            }
            return phase.work(batch, r);
        });
        if (err.IsError()) {
            err.Push(RJ_LOCATION);
            break;
        }
    }
    if (phase.finish) {
        CYmError finished = Unthrown([&] { return phase.finish(batch, phase); });
        if (finished.IsError() && !err.IsError())
            err = finished.Push(RJ_LOCATION);
        else if (finished.IsError())
            log.DebugLvl(phase.tag, -1, phase.format, finished.AsString().c_str());
    }
    if (err.IsError()) return err;
    missing = batch.missing;
    return CYmError::Success();
}

// The failure handler: statuses, one line, never a throw towards the host.
void FailBatch(const Phase& phase, NQSO::SnapInfo** snaps, int16_t count, const std::vector<bool>& finished,
               const CYmError& err, TqDebug& log) {
    // A record that throws while its status is set keeps what it holds.
    if (phase.setsFailure) K8sSnapUtils::SetSnapsStatus(snaps, count, phase.failed, finished);
    try {
        log.DebugLvl(phase.tag, -1, phase.format, err.AsString().c_str());
    } catch (...) {
    }
}

NQSO::ResultCode RunPhase(const Phase& phase, NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    TqDebug log(nullptr);
    bool missing = false;
    std::vector<bool> finished;
    CYmError err;
    try {
        err = RunBatch(phase, snaps, count, util, log, finished, missing);
    } catch (const std::exception& e) {
        err = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unhandled exception: %s", e.what());
    } catch (...) {
        err = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unhandled exception");
    }
    if (!err.IsError()) return missing ? NQSO::RESULT_SNAPS_MISSING : NQSO::RESULT_OK;
    FailBatch(phase, snaps, count, finished, err, log);
    return NQSO::RESULT_FAILED;
}

}  // namespace

// ---- The adapter ----

namespace K8sSnapUtils {

CYmError Connect(NQSO::SnapInfo** snaps, int16_t /*count*/, NQSO::NQOSUtil* util, std::shared_ptr<K8sCluster>& cluster) {
    if (!snaps || !snaps[0]) return InvalidBatch(RJ_LOCATION);
    std::string url, user, password;
    CYmError err = GetClusterDetails(snaps[0], util, url, user, password);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto held = std::make_shared<HeldCluster>();
    err = held->hold.Take(url, K8sCluster::Identity(user, password, nullptr));
    if (err.IsError()) return err.Push(RJ_LOCATION);
    cluster = std::shared_ptr<K8sCluster>(held, &held->cluster);
    return cluster->Connect(url, user, password, nullptr);
}

CYmError GetClusterDetails(NQSO::SnapInfo* snap, NQSO::NQOSUtil* /*util*/, std::string& url, std::string& user,
                           std::string& password) {
    std::string text;
    if (!ReadHostText([snap](char* b, int16_t* l) { return snap->GetEngineDetails(b, l); }, kDetailsSize, text))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "failed to get cluster details");
    FieldOf(text, ",hostName:", ",", true, url);
    FieldOf(text, ",hostUserName:", ",", true, user);
    FieldOf(text, ",hostPassword:", ",engineName:", false, password);
    if (url.empty() || user.empty() || password.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cluster details incomplete");
    return CYmError::Success();
}

std::string DeformatString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) break;
        switch (text[i]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += text[i]; break;
        }
    }
    return out;
}

CYmError GetVolume(NQSO::SnapInfo* snap, std::string& volume) {
    std::string text;
    if (!ReadVolumeName(snap, text)) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "failed to get volume name");
    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(text, ns, kind, name, extra);
    CYmError err = VolumeExists(text, ns, kind, name);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    volume = text;
    return CYmError::Success();
}

void SetSnapsStatus(NQSO::SnapInfo** snaps, int16_t count, NQSO::SnapStatus status, const std::vector<bool>& finished) {
    if (!snaps) return;
    for (int16_t i = 0; i < count; ++i) {
        NQSO::SnapInfo* snap = snaps[i];
        if (!snap || (static_cast<size_t>(i) < finished.size() && finished[i])) continue;
        try {
            snap->SetStatus(status);
        } catch (...) {
            // One record failing to take its status must not keep it from the others.
        }
    }
}

CYmError GetHooks(const std::string& volume, std::string& prescript, std::string& postscript) {
    NQPI_PlatformBase platform;
    const char* home = platform.getBaseHomeDirectory();
    const std::string folder = std::string(home ? home : "") + "/" + "kscripts";
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) return CYmError::Success();

    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(volume, ns, kind, name, extra);
    auto pick = [&](const char* suffix) {
        for (const std::string& scope : {ns, std::string("$")}) {
            const std::string path = folder + "/" + scope + "." + name + "." + suffix;
            if (stat(path.c_str(), &info) == 0) return path;
        }
        return std::string();
    };
    const std::string pre = pick("prescript"), post = pick("postscript");
    if (pre.empty() || post.empty()) {
        if (!pre.empty() || !post.empty()) {
            TqDebug log(nullptr);
            log.DebugLvl("K8sSnap::hooks", 0, "hook script %s has no pair; no hooks run",
                         (pre.empty() ? post : pre).c_str());
        }
        return CYmError::Success();
    }
    // Read-only: the operator's scripts may be owned by root or on a read-only mount.
    std::ifstream preFile(pre, std::ios::in | std::ios::binary), postFile(post, std::ios::in | std::ios::binary);
    if (!preFile || !postFile) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "pre post script read failed");
    std::ostringstream preText, postText;
    preText << preFile.rdbuf();
    postText << postFile.rdbuf();
    if (preFile.bad() || postFile.bad()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "pre post script read failed");
    prescript = preText.str();
    postscript = postText.str();
    return CYmError::Success();
}

}  // namespace K8sSnapUtils

// ---- The entry points ----

extern "C" {

void nqso_version(int16_t* major, int16_t* minor, int16_t* patch) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
}

int nqso_isSupported(void*, int32_t, void*, void*, int16_t) { return 1; }

NQSO::ResultCode nqso_prepareDevices(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    return RunPhase(kPrepare, snaps, count, util);
}

NQSO::ResultCode nqso_unprepareDevices(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*) { return NQSO::RESULT_OK; }

NQSO::ResultCode nqso_snapDevices(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    return RunPhase(kSnap, snaps, count, util);
}

NQSO::ResultCode nqso_mapSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    return RunPhase(kMap, snaps, count, util);
}

NQSO::ResultCode nqso_unmapSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    return RunPhase(kUnmap, snaps, count, util);
}

NQSO::ResultCode nqso_isMapped(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*) { return NQSO::RESULT_FAILED; }

NQSO::ResultCode nqso_deleteSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    return RunPhase(kDelete, snaps, count, util);
}

NQSO::ResultCode nqso_revertSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    return RunPhase(kRevert, snaps, count, util);
}

NQSO::ResultCode nqso_reconcileSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util) {
    return RunPhase(kReconcile, snaps, count, util);
}

NQSO::ResultCode nqso_prepareRemoteSnaps(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*) { return NQSO::RESULT_FAILED; }
NQSO::ResultCode nqso_createRemoteSnaps(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*) { return NQSO::RESULT_FAILED; }
NQSO::ResultCode nqso_deleteRemoteSnaps(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*) { return NQSO::RESULT_FAILED; }

}  // extern "C"
