// Snapshot operations on a whole application by its key: snapshot it, restore its volumes
// into worker pods, remove those again. The registry lock is taken only by the registry
// members these call, never across the application's own work.

#include <string>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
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

// The worker pods (and with them the clones, the snapshots when asked) go before the
// registry entry that names them.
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

// A worker left under the same snapshot name (a restore never cleaned up) would keep
// claims and snapshots of that name alive.
CYmError RemoveLeftoverWorker(K8sCluster& cluster, K8sApp& app, const std::string& appKey,
                              const Records& records, bool deleteSnap) {
    K8sApp* worker = nullptr;
    CYmError err = cluster.GetWorker(appKey, records.snapshot.name, worker);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!worker) return CYmError::Success();
    return RemoveWorker(cluster, app, records, deleteSnap, true);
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
    CYmError err = RemoveLeftoverWorker(*this, *app, appKey, records, true);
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
    // The snapshots of this name are what the call restores: a leftover worker goes with its
    // pods and clones, never with them.
    CYmError err = RemoveLeftoverWorker(*this, *app, appKey, records, false);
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
    // A look-up that fails is no absence: reporting success would leave the workers, their
    // clones and the snapshots in place.
    K8sApp* worker = nullptr;
    CYmError err = GetWorker(appKey, snapName, worker);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    K8sApp* app = nullptr;
    err = GetApp(appKey, app);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!app) return CYmError::Success();
    const Records records = RecordsOf(appKey, snapName);
    if (!worker) {
        // No restore left workers, but the snapshot of that name may still be ours to delete.
        if (!deleteSnap) return CYmError::Success();
        err = app->DeleteSnapshot(records.snapshot);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    return RemoveWorker(*this, *app, records, deleteSnap, deleteClones);
}
