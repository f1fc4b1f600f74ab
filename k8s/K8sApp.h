// K8sApp: one protected application — a workload controller, a bare pod, a claim, a
// consistent volume group, a Helm release or a custom resource — with its volumes and the
// related objects an export carries; its snapshots, worker pods, restore and deployment.
// Members live one family per source:
//   K8sApp.cpp          the object and its loading by kind
//   K8sAppVolumes.cpp   the application's volumes
//   K8sAppHelm.cpp      Helm releases and worker applications
//   K8sAppConfigs.cpp   related configuration objects
//   K8sAppSnapshots.cpp snapshots with hooks or freeze
//   K8sAppWorkers.cpp   worker pods and volume access
//   K8sAppRestore.cpp   restore of configuration objects and import
//   K8sAppDeploy.cpp    deployment and deletion
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sVolume.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/records/K8sRecords.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {
class ObjectMetaV1;
class PodV1;
class PodSpecV1;
class SecretV1;
class StatefulSetV1;
class VolumeV1;
class PersistentVolumeClaimListV1;
class StorageClassListV1;
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

class K8sOperationLists;

// Snapshots of an application that are cut but not yet known to be ready (K8sApp::SnapShot
// given a pending set): the VolumeSnapshots to await, and what each snapshot name held
// before the call (the uid of an older snapshot, empty for none), so that a failure removes
// only what the call made.
struct k8s_snap_pending_t {
    std::vector<k8s_meta_t> cut;
    std::vector<std::pair<k8s_meta_t, std::string>> before;
};

class NQ_EXPORT K8sApp {
public:
    K8sApp();
    ~K8sApp();
    K8sApp(const K8sApp&) = delete;
    K8sApp& operator=(const K8sApp&) = delete;

    // ---- The object and its loading (K8sApp.cpp) ----

    CYmError Open(const k8s_meta_t& app);
    CYmError Load();
    CYmError OpenSubApps(const k8s_meta_t& app, const std::vector<k8s_meta_t>& subs);
    CYmError Close();
    K8sVol* GetVol(const std::string& claim);
    k8s_app_t GetInfo();
    bool IsSnapSupported();

    // ---- Volumes (K8sAppVolumes.cpp) ----

    CYmError LoadVolConfigs(std::shared_ptr<io::kubernetes::client::model::PodV1> pod);
    CYmError OpenVolumes(io::kubernetes::client::model::PodV1* pod,
                         io::kubernetes::client::model::PersistentVolumeClaimListV1* claims,
                         io::kubernetes::client::model::StorageClassListV1* classes, k8s_meta_t* claim);
    CYmError OpenVolume(io::kubernetes::client::model::PodV1* pod, io::kubernetes::client::model::VolumeV1* volume,
                        io::kubernetes::client::model::PersistentVolumeClaimListV1* claims,
                        io::kubernetes::client::model::StorageClassListV1* classes, k8s_meta_t* claim);
    CYmError CloseVolumes();
    // Whether the cluster records `pod` as made for the workload `workload`: its owner, or the
    // controller between them (a ReplicaSet, a ReplicationController), names it.
    static bool IsPodOf(io::kubernetes::client::model::PodV1& pod, const k8s_meta_t& workload);

    // ---- Helm releases and worker applications (K8sAppHelm.cpp) ----

    CYmError LoadHelmChart();
    CYmError OpenWorker(const k8s_meta_t& worker, K8sApp* source);
    // Once a restored release's custom resources are made (DeployChart): each object of its set
    // that one of them owned (a monitor's StatefulSet an operator made) is made to name the
    // resource made again as its owner, as a custom resource's restore re-points what it owns.
    // A set without custom resources asks nothing.
    CYmError OwnedByTheReleasesResources(bool keepNames);

    // ---- Related configuration objects (K8sAppConfigs.cpp) ----

    CYmError LoadConfigs();
    // An object the cluster itself publishes in every namespace (its CA bundle ConfigMaps):
    // never the application's, neither gathered nor restored over the target's own.
    static bool IsClustersOwn(const std::string& kind, const std::string& name);
    // A Secret the cluster made for an account, other than its token: one annotated with the
    // account it was made for, as the cluster's controllers annotate what they make (the pull
    // secret OpenShift makes for every account). The target's cluster makes its own: it is
    // neither gathered with the pods' or the account's pull secrets nor restored.
    static bool IsMadeForAnAccount(const io::kubernetes::client::model::SecretV1& secret);

    // ---- Snapshots (K8sAppSnapshots.cpp) ----

    CYmError SnapShot(const k8s_meta_t& snapshot, const k8s_meta_t& app, const std::string& prescript,
                      const std::string& postscript, bool freeze, bool strict);
    // The same up to the cut and the post hooks; the readiness of the snapshots is left to
    // the caller, who awaits them with AwaitSnapshots, together with other applications'.
    CYmError SnapShot(const k8s_meta_t& snapshot, const k8s_meta_t& app, const std::string& prescript,
                      const std::string& postscript, bool freeze, bool strict, k8s_snap_pending_t& pending);
    // Awaits the snapshots of every pending set together: one result per set, in their order.
    // A set whose snapshot fails or is not ready within the budget fails alone, its snapshots
    // removed as SnapShot removes them.
    static std::vector<CYmError> AwaitSnapshots(const std::vector<k8s_snap_pending_t>& pending);
    CYmError ExportSnaps(const k8s_meta_t& snapshot);
    CYmError CreateVolsFromSnapshot(const k8s_meta_t& snapshot);
    CYmError DeleteSnapshot(const k8s_meta_t& snapshot);
    // Fails with errno -1 naming the application (`app` when it was never opened) when it is
    // made to have claims (a claim, or a workload whose pods mount one or get one from claim
    // templates) but no volume of it was loaded: a workload scaled to zero has no pod to find
    // them through, and there is nothing to `operation` ("snapshot", "restore").
    CYmError VolumesLoaded(const k8s_meta_t& app, const char* operation);
    // The objects an export of the application holds: those loaded and, for a workload of
    // which no volume was loaded (scaled to zero), the claims its pod template names and its
    // claim templates made that are there, found as the snapshot road finds them; fails as
    // VolumesLoaded does when its pod template names claims and none of them is there (a
    // StatefulSet whose claim templates made none that is there is exported alone).
    CYmError ExportedResources(std::vector<k8s_meta_t>& resources);
    // Of `named` (the claim parts of the names of a snapshot name's unmarked workers, clones
    // and snapshots), those that the application `app`, read without loading it, says are its
    // claims: a claim itself, a group's labelled claims, and a workload's or pod's as
    // SnapshotClaims finds them through its templates. An application that is not there says
    // none; one that cannot be read is an error.
    static CYmError ClaimsNamedBy(const k8s_meta_t& app, const std::vector<std::string>& named,
                                  std::vector<std::string>& claims);

    // ---- Worker pods and volume access (K8sAppWorkers.cpp) ----

    CYmError CreateWorker(const k8s_meta_t& worker, k8s_vol_mount_t mount, bool sysAdmin, bool claimItself);
    CYmError DeleteWorker(const k8s_meta_t& worker, bool deleteClones);
    // A read of what changed (a non-empty `since`) compares with the earlier listing that the
    // last comparison of ListDir through this application kept, or, when it made none, with
    // the newest one the pod keeps (the latest comparison's, from any handle or process); with
    // `earlierListing`, with the one a comparison against that earlier listing file kept (a
    // chain's own, also from another handle or process). Either fails when the pod no longer
    // keeps it.
    CYmError ReadStream(const std::string& volume, const std::string& since);
    CYmError ReadStream(const std::string& volume, const std::string& since, const std::string& earlierListing);
    CYmError WriteStream(const std::string& volume);
    CYmError ListDir(const std::string& volume, const std::string& previousList, const std::string& outputFile,
                     const std::string& deletedFile);

    // ---- Restore (K8sAppRestore.cpp) ----

    // A Helm release restored into another namespace is restored there from its set as
    // K8sUtils::MoveHelmRelease moves it (its records and its objects' marks naming the new
    // namespace), by ImportConfig, Import and CheckImport alike; a record that cannot be moved
    // fails each of them before anything is made. A copy's ClusterRoleBindings take the names
    // K8sUtils::CopyBindingNames gives them, in its records and on the cluster alike.
    CYmError ImportConfig(const k8s_meta_t& app, k8s_manifests_t& manifests, bool keepNames);
    CYmError ReplaceConfigs(const k8s_meta_t& target, const k8s_meta_t& owner, k8s_manifests_t& manifests,
                            bool keepNames);
    CYmError Import(const k8s_meta_t& app, k8s_manifests_t& manifests, const std::string& storageClass,
                    bool keepNames, bool asBlock, bool startWorker, bool withSnaps);
    // Every entry the import will read, read by the reader that will read it and nothing made:
    // the application's own manifest and its pod template, the configuration objects, with
    // `withSnaps` the snapshots and their contents, every claim, and what a release's or
    // custom resource's deployment makes from its own manifest; the storage class each claim
    // the import makes gets from `storageClass` (as K8sVol::Import resolves it), and the names
    // of the claims, snapshots, contents and (with `startWorker`) worker pods it makes and of
    // the workload, as the API server checks them. The cluster is asked only which versions it
    // serves. A set that fails here would fail the import, so it is told before anything is
    // deleted to make room for it.
    static CYmError CheckImport(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                bool withSnaps, const std::string& storageClass, bool startWorker);
    // Whether the claims the import makes, and their workers, may be made where they are to be
    // (K8sVol::CheckRoom): told before an import without overwrite writes anything, so that one
    // refused on a claim of its user's changes nothing. A retry of a cut import passes, its
    // claims carrying its own mark.
    static CYmError CheckRoom(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames);
    // What an overwrite replaces, found from the set and the cluster, in the order it is
    // deleted: the application's own object, then the workers earlier attempts of the same
    // import left on those claims (the library's pods carrying its mark, K8sVol::kImportMark),
    // then every claim the import will make, under the name it will give it, that is there.
    // Fails with errno 22 naming the claim and the pod when a pod of another workload mounts
    // one of those claims: deleting it would take the data from under that workload. A pod
    // that has ended (Succeeded, Failed) mounts nothing.
    static CYmError ReplacedByImport(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                     std::vector<k8s_meta_t>& replaced);
    // An import found deployed (its workload, release or custom resource there on the cluster
    // when it is asked again without overwrite): takes its mark off the claims it makes that
    // carry it, and off a release's records, as the deploy does, so that a deploy cut at that
    // step leaves no claim that a later run of the import replaces. A set that does not read
    // leaves everything as it is.
    static CYmError DeployedImport(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames);
    // Whether `app` there is a restore of this import (the application and its set) cut before
    // its deploy made anything, which the import asked again without overwrite finishes as a
    // first restore: a Helm release whose records are there, every one carrying the import's
    // mark (the import writes them), none of whose workloads is there, and each of whose claims
    // the import makes is either absent or carries the mark. A release its user installed or
    // upgraded, or one this import deployed (its workloads made, the marks taken off), is not.
    // Always false for other kinds, whose workload is made by the deploy alone. A set that does
    // not read is no such restore.
    //
    // `deployBegun` tells a restore of this import whose deploy was cut after it made something
    // (a Helm release whose records all carry the mark and some of whose workloads are there; a
    // custom resource that is there while an object of the set it owned is there owning
    // nothing): the import asked again, with or without overwrite, finishes its deploy
    // (ImportToFinish) and writes no claim, as its workloads may have used them since. A look
    // that cannot tell, asked again within the call, fails it with the server's answer.
    static CYmError UnfinishedImport(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                     bool& unfinished, bool& deployBegun);
    // Stands for the restore of `app` from `manifests` whose deploy was cut after it made
    // something (UnfinishedImport): nothing is made or written, no volume is given to write, and
    // DeployApp then makes what the cut deploy did not, leaves what it made, and takes the
    // import's marks off.
    CYmError ImportToFinish(const k8s_meta_t& app, k8s_manifests_t& manifests, bool keepNames);
    // The workloads a custom resource's deploy cut before its resource was made left running
    // on the claims the import makes (the set's workloads whose pods, not ended, mount one of
    // those claims that is there): removed before those claims are replaced, so that no claim
    // delete waits on their pods. None for other kinds.
    static CYmError LeftByCutDeploy(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                    std::vector<k8s_meta_t>& workloads);
    CYmError ImportSnaps(const k8s_meta_t& app, k8s_manifests_t& manifests, bool keepNames);
    CYmError ImportVols(const k8s_meta_t& app, io::kubernetes::client::model::PodSpecV1* podTemplate,
                        k8s_manifests_t& manifests, const std::string& storageClass, bool keepNames);
    CYmError ImportVol(const k8s_meta_t& app, io::kubernetes::client::model::PodSpecV1* podTemplate,
                       io::kubernetes::client::model::VolumeV1* volume, k8s_manifests_t& manifests,
                       const std::string& storageClass, bool keepNames);

    // ---- Deployment and deletion (K8sAppDeploy.cpp) ----

    CYmError DeployApp(bool keepNames, bool skipVols);
    CYmError DeployVolumes();
    CYmError DeployChart(bool keepNames);
    CYmError DeployCustomApp(bool keepNames);
    CYmError Delete();
    // The claims of the set the import stood for (ImportToFinish), as their restored names.
    std::vector<k8s_meta_t> FinishedClaims(bool keepNames);

private:
    // An application of claims alone (a claim, a consistency group): no workload of its own.
    static bool IsClaimsOnly(const std::string& kind);
    // Load, telling in `absent` whether it failed because the workload the record names is not
    // there (its list answered without it), rather than because it could not be read.
    CYmError Load(bool& absent);
    // LoadVolConfigs of a workload; for a StatefulSet with a pod there (`set`), or one of a
    // release's or custom resource's at zero (m_inParts), also the claims it keeps for the
    // ordinals its pods no longer run (KeptClaims), reached through a worker; of those, the ones
    // bound to no volume only in m_keptUnbound.
    CYmError LoadVolConfigs(std::shared_ptr<io::kubernetes::client::model::PodV1> pod,
                            io::kubernetes::client::model::StatefulSetV1* set);
    // Of `claims` (those of the set's namespace), those the StatefulSet `set` made of its
    // claim templates, as ClaimsOfTemplates tells them (of their shape, with the set's selector
    // labels), that are not being deleted: a scale-down keeps them for the ordinals it took
    // away, and a scale-up finds them again.
    static std::vector<std::string> KeptClaims(io::kubernetes::client::model::StatefulSetV1& set,
                                               io::kubernetes::client::model::PersistentVolumeClaimListV1& claims);
    // The workers of CreateWorker, each carrying `importMark` (none when empty) when made for
    // the import of that mark.
    CYmError CreateWorker(const k8s_meta_t& worker, k8s_vol_mount_t mount, bool sysAdmin, bool claimItself,
                          const std::string& importMark);
    // For the volume `key` whose claim no pod of the application mounts (K8sVol::PodName empty:
    // a claim a StatefulSet keeps, one of a workload at zero, a claim alone): a worker pod that
    // mounts it, "<key>-nqstream", marked as made for the application, handed to the volume for
    // its next read, write or listing (K8sVol::UseWorker), which removes it once that has ended.
    // A worker refused or never ready fails the call naming the claim, and is not left.
    CYmError ReachThroughWorker(const std::string& key, K8sVol& vol);
    // Whether the restore of `app` from `restored` (the set as restored) was deployed: its
    // workload is there on the cluster; for a Helm release any of the workloads its set names
    // (its records are made by the import, before any deploy), for a custom resource the
    // resource itself (its deploy makes the resource's objects before it). Never for an
    // application of claims alone. A look refused is tried again within the call.
    static CYmError DeployedOnCluster(const k8s_meta_t& app, const k8s_manifests_t& restored, bool keepNames,
                                      bool& deployed);
    // Takes the import's mark (`mark`) off the records of the Helm release `app` that carry
    // it; a refused read or patch tried again within the call.
    static CYmError DropRecordMarks(const k8s_meta_t& app, const std::string& mark);
    // The Secrets the pod spec names (volumes, projected sources, environment of every
    // container, pull secrets), as the gathering reads them.
    static std::set<std::string> SecretsNamedBy(io::kubernetes::client::model::PodSpecV1& spec);
    // Of the Secrets of a set, by name: `made`, those the cluster made for an account
    // (IsMadeForAnAccount), which a restore passes over; `shared`, the pull secrets the set
    // holds only because an account names them (none of its pod specs does): the namespace's,
    // used by every pod that runs as that account, which a restore makes where the target has
    // none and otherwise leaves as they are.
    static void AccountsSecrets(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                std::set<std::string>& made, std::set<std::string>& shared);
    // What the library makes for the snapshot `snapshot` of this application is made for.
    k8s_made_for_t MadeFor(const k8s_meta_t& snapshot) const;
    // The library's worker pods, clones and snapshots of a snapshot name that are this
    // application's: those marked as made for that snapshot of it, whatever its pods are now,
    // and of those made before the library marked them, the ones named for its claims
    // (SnapshotClaims). Anything marked for another application or for no application's
    // snapshot (the host's map) is left out.
    CYmError SnapshotObjects(const k8s_meta_t& snapshot, std::vector<k8s_meta_t>& objects);
    // The claims under whose names unmarked workers, clones and snapshots of a snapshot name
    // are taken for this application's: those of the loaded volumes; with none loaded (a
    // workload scaled to zero), those its pod template names and, for a StatefulSet, those of
    // `named` (the claim parts of such objects' names) that are of its claim templates: of
    // their shape and carrying the set's selector labels.
    CYmError SnapshotClaims(const k8s_meta_t& snapshot, const std::vector<std::string>& named,
                            std::vector<std::string>& claims);
    // Adds to `claims` those the pod template of `app` names and those of `named` that are its
    // StatefulSet's claim templates' (of their shape, with the set's selector labels, as the
    // claims of `ns` carry them).
    static CYmError ClaimsOfTemplates(const k8s_meta_t& app, io::kubernetes::client::model::PodSpecV1* podTemplate,
                                      const std::string& ns, const std::vector<std::string>& named,
                                      std::vector<std::string>& claims);
    // The pod template of the workload or pod `app` names, read without loading it; `present`
    // false when it is not there. Kinds loaded otherwise have none and are not there.
    static CYmError PodTemplateOf(const k8s_meta_t& app,
                                  std::shared_ptr<io::kubernetes::client::model::PodSpecV1>& podTemplate,
                                  bool& present);

    bool m_opened = false;
    std::shared_ptr<k8s_app_t> m_info;
    std::map<std::string, std::shared_ptr<K8sVol>> m_volumes;
    std::string m_manifest;
    k8s_manifests_t m_manifests;
    std::shared_ptr<io::kubernetes::client::model::ObjectMetaV1> m_controllerMeta;
    std::shared_ptr<io::kubernetes::client::model::PodSpecV1> m_podTemplate;
    // The lists of the opening under way, shared by every load within it; none between them.
    std::shared_ptr<K8sOperationLists> m_lists;
    // A workload loaded into the application is made to have claims (VolumesLoaded).
    bool m_namesClaims = false;
    // The claims a StatefulSet keeps (KeptClaims) that are bound to no volume: not loaded, as
    // they hold nothing to read, yet named by a strict snapshot, which they fail.
    std::vector<std::string> m_keptUnbound;
    // While OpenSubApps loads the workloads of a release or custom resource: a StatefulSet of
    // theirs at zero replicas comes with the claims it keeps, as one with a pod running does.
    bool m_inParts = false;
    // Stands for a restore whose deploy was cut after it made something (ImportToFinish).
    bool m_finishing = false;
    // While OpenSubApps loads a Helm release's workloads: a grant whose role is gone (the source of a
    // restored copy uninstalled, taking the role with it) is named in the log, not fatal.
    bool m_loadingRelease = false;
    // The VolumeSnapshots the import under way restored from its set, by name in its namespace.
    std::set<std::string> m_restoredSnapshots;
    // The mark of the import under way (K8sVol::kImportMark) on the claims it makes: the same
    // for every attempt of the same import (the same application and set), so that a retry
    // takes what an earlier attempt made as its own.
    std::string m_importMark;
};
