// Snapshot operations on a whole application by its key: snapshot it, restore its volumes
// into worker pods, remove those again. The registry lock is taken only by the registry
// members these call, never across the application's own work.

#include <algorithm>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sOwnership.h"
#include "k8s/utils/K8sUtils.h"

namespace {

// The application's own record and the record that names its snapshots and workers.
struct Records {
    k8s_meta_t app;
    k8s_meta_t snapshot;
};

Records RecordsOf(const std::string& appKey, const std::string& snapName) {
    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(appKey, ns, kind, name, extra);
    return Records{k8s_meta_t(name, kind, ns), k8s_meta_t(snapName, "Pod", ns)};
}

// The key under which the registry holds the worker application of a snapshot.
std::string WorkerKey(const k8s_meta_t& app, const std::string& snapName) {
    return K8sUtils::FullResourceName(app.ns, "Pod", app.name + "-" + snapName);
}

// What the library made under the snapshot name for the application's claims goes by its
// names, whether or not a whole worker is there (a restore that failed part-way, a removal
// retried): the worker pods, the clones when asked, then the snapshots when asked, and last
// the registry entry that names the worker.
CYmError RemoveWorker(K8sCluster& cluster, K8sApp& app, const Records& records, bool deleteSnap, bool deleteClones) {
    CYmError err = app.DeleteWorker(records.snapshot, deleteClones);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (deleteSnap) {
        err = app.DeleteSnapshot(records.snapshot);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    cluster.CloseApp(WorkerKey(records.app, records.snapshot.name), true);
    return CYmError::Success();
}

// A worker left under the same snapshot name (a restore never cleaned up) mounts clones of
// the snapshots about to be cut again. The snapshots stay: the cut replaces them, and a call
// that fails before it must not have taken them.
CYmError RemoveLeftoverWorker(K8sCluster& cluster, K8sApp& app, const std::string& appKey, const Records& records) {
    K8sApp* worker = nullptr;
    CYmError err = cluster.GetWorker(appKey, records.snapshot.name, worker);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!worker) return CYmError::Success();
    return RemoveWorker(cluster, app, records, false, true);
}

// Without the application loaded (gone, or there but not loadable), what the library marked
// as made for this snapshot of it is still known to be its and goes as RemoveWorker takes it.
// What it made before it marked its objects is possibly this application's only when named
// for one of its claims, as its marked objects and its templates tell them: such an object
// cannot be told to be its, and is left as it is with the caller told, rather than having it
// recorded as removed. Any other, and what is marked for anything else, is not this call's.
CYmError WithoutTheApplication(const Records& records, bool deleteSnap, bool deleteClones) {
    std::vector<k8s_ownership::SnapshotObject> ours;
    CYmError err = k8s_ownership::OursOfSnapshot(records.snapshot.ns, records.snapshot.name, records.app, ours);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    std::vector<std::string> claims, others;
    for (const auto& object : ours)
        if (object.madeFor == k8s_ownership::MadeFor::This) claims.push_back(object.claim);
    for (const auto& object : ours)
        if (object.madeFor == k8s_ownership::MadeFor::Unmarked &&
            std::find(claims.begin(), claims.end(), object.claim) == claims.end())
            others.push_back(object.claim);
    if (!others.empty()) {
        std::vector<std::string> named;
        err = K8sApp::ClaimsNamedBy(records.app, others, named);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        claims.insert(claims.end(), named.begin(), named.end());
    }
    const struct {
        const char* kind;
        bool taken;
    } order[] = {{"Pod", true}, {"PersistentVolumeClaim", deleteClones}, {"VolumeSnapshot", deleteSnap}};
    for (const auto& step : order) {
        if (!step.taken) continue;
        for (const auto& object : ours) {
            if (object.madeFor != k8s_ownership::MadeFor::This || object.meta.kind != step.kind) continue;
            if (object.meta.kind == "VolumeSnapshot") err = K8sVol::MayDeleteSnapshot(object.meta);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            err = k8s_ownership::DeleteOurs(object.meta);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    std::string names;
    for (const auto& object : ours)
        if (object.madeFor == k8s_ownership::MadeFor::Unmarked &&
            std::find(claims.begin(), claims.end(), object.claim) != claims.end())
            names += (names.empty() ? "" : ", ") + object.meta.kind + " " + object.meta.name;
    if (names.empty()) return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                   "%s [%s] is not in namespace [%s]: which of the backup's objects of snapshot [%s] "
                                   "were its cannot be told (%s); nothing of those removed",
                                   records.app.kind.c_str(), records.app.name.c_str(), records.app.ns.c_str(),
                                   records.snapshot.name.c_str(), names.c_str());
}

}  // namespace

CYmError K8sCluster::SnapshotApp(const std::string& appKey, const std::string& snapName, const std::string& prescript,
                                 const std::string& postscript, bool freeze, bool strict) {
    k8s_snap_pending_t pending;
    CYmError err = SnapshotApp(appKey, snapName, prescript, postscript, freeze, strict, pending);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = K8sApp::AwaitSnapshots({pending}).front();
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sCluster::SnapshotApp(const std::string& appKey, const std::string& snapName, const std::string& prescript,
                                 const std::string& postscript, bool freeze, bool strict, k8s_snap_pending_t& pending) {
    pending = k8s_snap_pending_t();
    K8sApp* app = GetApp(appKey);
    if (!app) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Source App not found");
    const Records records = RecordsOf(appKey, snapName);
    if (app->GetInfo().volumes.empty()) {
        // Whether having nothing to cut is a success is the application's to say.
        CYmError err = app->SnapShot(records.snapshot, records.app, prescript, postscript, freeze, strict);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    CYmError err = RemoveLeftoverWorker(*this, *app, appKey, records);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = app->SnapShot(records.snapshot, records.app, prescript, postscript, freeze, strict, pending);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sCluster::CreateAppFromSnapshot(const std::string& appKey, const std::string& snapName, bool createVols,
                                           bool /*deleteSnap*/) {
    K8sApp* app = GetApp(appKey);
    if (!app) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Source App not found");
    const Records records = RecordsOf(appKey, snapName);
    if (app->GetInfo().volumes.empty()) {
        // No worker of an application that has claims is no restore.
        CYmError err = app->VolumesLoaded(records.app, "restore");
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    // Whatever an earlier call left under this name (a whole worker, or the part of one a
    // failed call made) goes with its pods and clones, so that a retry starts clean; never
    // with the snapshots, which are what the call restores.
    CYmError err = RemoveWorker(*this, *app, records, false, true);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (createVols) {
        err = app->CreateVolsFromSnapshot(records.snapshot);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    err = app->CreateWorker(records.snapshot, K8S_VOL_MOUNT_AUTO, false, false);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sCluster::DeleteSnapshotApp(const std::string& appKey, const std::string& snapName, bool deleteSnap,
                                       bool deleteClones, bool /*unused*/) {
    // What was made for the snapshot is known by its mark, not by loading the application: one
    // that is gone, or there and not loadable (a custom resource whose workloads an operator
    // deleted, a claim now mounted only by an init container), must not keep it for ever. A
    // look-up that failed is no absence either way: what cannot be told is not removed.
    K8sApp* app = nullptr;
    GetApp(appKey, app);
    const Records records = RecordsOf(appKey, snapName);
    if (!app) return WithoutTheApplication(records, deleteSnap, deleteClones);
    return RemoveWorker(*this, *app, records, deleteSnap, deleteClones);
}
