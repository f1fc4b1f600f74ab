// K8sVol: one PersistentVolumeClaim as the application model sees it — the claim's record
// and the way it is reached in a pod — with the cluster's CSI snapshot capabilities
// (the storage-class cache), snapshots and restores of the claim, its manifest, and its
// data streams, hooks and freezes. Members live one family per source:
//   K8sVolume.cpp         storage capabilities, the object, snapshots and restores
//   K8sVolumeStreams.cpp  data streams, hooks, freeze and listings
//   K8sVolumeManifest.cpp manifest export, import and block-volume redeployment
#pragma once

#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/records/K8sRecords.h"

namespace io {
namespace kubernetes {
namespace client {
class K8sExec;
class K8sShell;
namespace model {
class PersistentVolumeClaimV1;
class PersistentVolumeV1;
class VolumeV1;
class PodSpecV1;
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

class k8sclient;

class NQ_EXPORT K8sVol {
public:
    // ---- Storage capabilities (K8sVolume.cpp) ----

    // Learns the storage classes, CSI drivers, snapshot classes and the VolumeSnapshot API
    // version of a newly connected cluster into the cache below. A kind the cluster does not
    // serve is learnt as such; a call that fails fails the scan, and nothing is kept.
    static CYmError Init();
    // The same over `bundle`, a connection being made that is not yet the process's.
    static CYmError Init(const std::shared_ptr<k8sclient>& bundle);
    // One record per storage class any connection has walked; never shrinks.
    static std::map<std::string, k8s_storage_prov_t> m_storage;
    // The first class marked default, set once per process.
    static k8s_storage_prov_t m_storageDefault;
    static bool m_inited;
    // Guards the cache; taken after K8sCluster::m_connectLock, never before it.
    static std::mutex m_storageMapLock;

    // ---- The object (K8sVolume.cpp) ----

    K8sVol();
    ~K8sVol();
    K8sVol(const K8sVol&) = delete;
    K8sVol& operator=(const K8sVol&) = delete;

    // Opens the volume on a claim as read from the cluster (not null), with the pod volume
    // entry and pod spec of the pod that uses it, or without a pod (either null).
    CYmError Open(io::kubernetes::client::model::PersistentVolumeClaimV1* claim,
                  io::kubernetes::client::model::VolumeV1* podVolume,
                  io::kubernetes::client::model::PodSpecV1* podSpec, const rest_str_t& podName);
    CYmError Close();
    // The claim record of the open volume; null when the volume is not open.
    k8s_pvc_t* GetInfo();
    // Where the file system is mounted in the pod; empty for a block device or a closed volume.
    std::string GetMountPath();
    // Deletes the claim and waits until it is gone.
    CYmError Delete();

    // ---- Snapshots and restores (K8sVolume.cpp) ----

    // Creates the VolumeSnapshot `snapshot` of the claim and returns once it is cut.
    CYmError Snapshot(const k8s_meta_t& snapshot);
    // The same, returning right after the create unless `awaitCut`: nothing waits on the cut
    // when nothing was quiesced for it, and readiness comes after the cut anyway. With
    // `replaceChecked` the caller has already made sure that a snapshot of that name, if
    // there, is one a backup made for what this one is. With `madeFor` the snapshot carries
    // the mark of what it is made for (k8s_made_for_t); a snapshot of that name marked for
    // anything else is not replaced.
    CYmError Snapshot(const k8s_meta_t& snapshot, bool awaitCut, bool replaceChecked = false,
                      const k8s_made_for_t* madeFor = nullptr);
    // Creates the claim `target` from the VolumeSnapshot `snapshotName` of its namespace. A
    // restore into the volume's own claim keeps the claim's manifest on the snapshot from before
    // the claim's delete until it is made again.
    CYmError CreateFromSnapshot(const k8s_meta_t& target, const rest_str_t& snapshotName);
    // The same; a claim the library makes for itself (not the volume's own claim made again)
    // carries the mark of `madeFor` when given, and replaces no claim marked for anything
    // else. Made for an application's snapshot, it is made only from a snapshot of that name
    // marked for the same (or unmarked).
    CYmError CreateFromSnapshot(const k8s_meta_t& target, const rest_str_t& snapshotName,
                                const k8s_made_for_t* madeFor);
    // Finishes such a restore cut short: with the claim `target` absent and its manifest kept on
    // this or another of the library's snapshots of its namespace, makes the claim from it with
    // this snapshot's data (`remade`) and removes every kept copy; otherwise does nothing. A
    // claim found at the create (made since the caller looked) is left as it is, not remade.
    static CYmError RemakeFromSnapshot(const k8s_meta_t& target, const rest_str_t& snapshotName, bool& remade);
    // The manifest of `claim` kept by such a restore, the copy on the snapshot `preferred` first;
    // null when no snapshot keeps one.
    static CYmError KeptManifest(const k8s_meta_t& claim, const rest_str_t& preferred,
                                 std::shared_ptr<io::kubernetes::client::model::PersistentVolumeClaimV1>& manifest);
    // Where the claim is there and was made since a manifest of it was kept (under another uid
    // than the one the manifest records), removes every such spent copy from its snapshots;
    // one attempt, a failure logged. For a restore in place that failed with the claim there.
    static void ForgetSpentManifests(const k8s_meta_t& claim);
    // Whether the VolumeSnapshot `snapshot` may be deleted: not while it keeps the only
    // manifest of a claim that such a restore deleted and has not made again (errno 16).
    static CYmError MayDeleteSnapshot(const k8s_meta_t& snapshot);
    // Deletes the snapshot the last restored claim was made from.
    CYmError DeleteSnapshot();

    // ---- Manifest, restore and redeployment (K8sVolumeManifest.cpp) ----

    CYmError Export(k8s_manifests_t& manifests);
    // Restores the claim from its saved manifest. A live claim of its name is replaced only
    // when it is the library's own, or when it carries the import mark (kImportMark) that the
    // manifest given here carries: an earlier attempt of the same import made it.
    CYmError Import(const k8s_meta_t& claim, const std::string& manifest,
                    io::kubernetes::client::model::VolumeV1* podVolume,
                    io::kubernetes::client::model::PodSpecV1* podSpec, const rest_str_t& podName,
                    const rest_str_t& storageClass, bool block);
    // Reads the manifest and resolves the storage class as Import does, and makes nothing:
    // fails as Import would on the manifest or the class.
    static CYmError CheckImport(const k8s_meta_t& claim, const std::string& manifest, const rest_str_t& storageClass);
    // Whether Import may make the claim and its worker `podName` as the import of the mark
    // `importMark` asks: each is not there, or is the library's own, or (the claim) carries that
    // mark. Fails as Import would, with nothing made or deleted.
    static CYmError CheckRoom(const k8s_meta_t& claim, const rest_str_t& podName, const std::string& importMark);
    // The annotation that says which import made a claim.
    static const char kImportMark[];
    // Takes the import mark `mark` off the restored claim once the restore is deployed: from
    // then on the claim is the application's, which no later import replaces without overwrite.
    // A claim that is gone, or carries another mark or none, is left as it is.
    static CYmError DropImportMark(const k8s_meta_t& claim, const std::string& mark);
    // The same on each of `claims`, a refused read or patch tried again within the call.
    static CYmError DropImportMarks(const std::vector<k8s_meta_t>& claims, const std::string& mark);
    CYmError Deploy();

    // ---- Data streams, hooks and freeze (K8sVolumeStreams.cpp) ----

    // Starts streaming the volume out of its pod: a tar stream of the file system (whole,
    // or what changed since `since`, seconds since the epoch) or the device's bytes. What
    // changed is judged against the earlier listing that the last comparison through this
    // volume kept in the pod (none when it failed: the read fails), or, through a volume that
    // made no comparison, against the newest one the pod keeps, which the latest comparison of
    // any handle left; with `earlierListing`, against the one that a comparison of that
    // earlier listing file kept, through any handle. The pod keeping none, the read fails.
    CYmError ReadStream(const std::string& since);
    CYmError ReadStream(const std::string& since, const std::string& earlierListing);
    // Starts a command in the pod that writes what the caller streams into the volume.
    CYmError WriteStream();
    // The result of the current stream, once it has ended.
    CYmError closeStream();
    // The current stream: the writer's output stream while writing, else the reader's
    // input stream (cast to the one the caller opened); null without a stream.
    std::ios* getStream();
    // The current reader or writer, owned by the volume; null without a stream.
    io::kubernetes::client::K8sExec* getWriter();
    // Whether the current stream is still healthy.
    bool CheckStream();
    // Runs a hook script line by line in one shell of the volume's pod; throws the
    // CYmError of a failed line after the first.
    CYmError ExecHook(const k8s_meta_t& app, const std::string& script, io::kubernetes::client::K8sShell*& shell,
                      bool open);
    CYmError Freeze(const k8s_meta_t& meta, const std::string& command);
    CYmError Unfreeze(const k8s_meta_t& meta, const std::string& command);
    CYmError ListDir(const std::string& previousList, const std::string& outputFile);

    // ---- Reached through a worker (K8sVolumeStreams.cpp) ----

    // The pod the record reaches the claim in; empty for a claim no pod of its application
    // mounts (one a StatefulSet keeps, one of a workload at zero, a claim alone), which is
    // reached through a worker of its own for each read, write or listing (UseWorker).
    std::string PodName();
    // Reaches the claim through `worker`, a pod of the library's that mounts it where the worker
    // pods do (/mnt/<claim>, /dev/<claim>, in their container), made for the next read, write
    // or listing alone: it is removed once that stream is closed (closeStream), once the
    // listing has ended, when the stream does not start, and when the volume is closed. A new
    // worker keeps no earlier listing: a read of what changed through it compares again, in
    // it, with the earlier listing file it names, or with the one of this volume's last
    // comparison.
    void UseWorker(const k8s_meta_t& worker);

private:
    // ReadStream, comparing what changed with the listing kept under the name `listing`.
    CYmError ReadSince(const std::string& since, const std::string& listing);
    // closeStream of the stream alone, whatever reaches it.
    CYmError CloseCurrent();
    // In the worker of UseWorker: the comparison with `earlierListing` made again, so that the
    // worker keeps that listing, as this volume's, for the read of what changed that follows.
    CYmError CompareAgain(const std::string& earlierListing);
    // Removes the worker of UseWorker, if any, and reaches the claim through none again.
    CYmError DropWorker();

    std::shared_ptr<k8s_vol_t> m_vol;
    bool m_writing = false;
    // The saved manifest Import restored the claim from, and the class it chose for it:
    // Deploy makes the claim anew from both.
    std::string m_manifest;
    std::string m_class;
    // The volume of a block redeploy under way, as read before anything of it changed (its
    // name, handle, class, size and reclaim policy), taken before the claim is deleted and
    // kept until the claim made anew is bound to it: a retry whose claim, or whose volume
    // object, is already gone resumes from it.
    std::shared_ptr<io::kubernetes::client::model::PersistentVolumeV1> m_redeploy;
    // The worker of UseWorker until it is removed; an empty name for none.
    k8s_meta_t m_worker;
    // The earlier listing file of this volume's last comparison, while it succeeded: what a
    // read of what changed through a new worker compares with again.
    std::string m_earlierListing;
};
