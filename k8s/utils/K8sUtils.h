// K8sUtils: static helpers shared by every layer above this one. The members live one
// family per folder of k8s/utils/: records/ (names, sizes, settings and kind tables),
// manifests/ (export, cleansing, patches), helm/ (local shell, kubeconfig, Helm releases),
// objects/ (existence, readiness, deletion) and create/ (creation and import). What the
// library knows of each kind is in kinds/K8sKinds.h; the REST call frame in rest/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/Export.h"
#include "k8s/utils/records/K8sRecords.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {
class ModelBase;
// Models the creation members take and give back.
class PodV1;
class PodSpecV1;
class PersistentVolumeClaimV1;
class PersistentVolumeV1;
class VolumeSnapshotV1;
class VolumeSnapshotV1beta1;
class VolumeSnapshotV1alpha1;
class VolumeSnapshotContentV1;
class VolumeSnapshotContentV1beta1;
class VolumeSnapshotContentV1alpha1;
class DeploymentV1;
class DeploymentConfigV1OpenShift;
class StatefulSetV1;
class DaemonSetV1;
class ConfigMapV1;
class SecretV1;
class ServiceAccountV1;
class RoleV1;
class RoleBindingV1;
class ClusterRoleV1;
class ClusterRoleBindingV1;
class ServiceV1;
class IngressV1beta1Networking;
class RouteV1OpenShift;
class NamespaceV1;
class StorageClassV1;
class NetworkPolicyV1;
class MutatingWebhookConfigurationV1;
class CustomResourceDefinitionV1;
}
}  // namespace client
}  // namespace kubernetes
}  // namespace io

// A manifest set: (resource name with an empty fourth part, cleansed YAML) in export order;
// only ever appended to, so equal keys may repeat.
typedef std::vector<std::pair<std::string, std::string>> k8s_manifests_t;
// Names by the resource name of a set's entry.
typedef std::map<std::string, std::string> k8s_names_t;

class NQ_EXPORT K8sUtils {
public:
    // Kinds, in the order the application code re-creates them from saved manifests: the
    // configuration kinds, then the workloads; the second holds the workloads alone.
    static const std::vector<std::string> K8sConfigTypes;
    static const std::vector<std::string> K8sAppTypes;

    // namespace`kind`name[`extra]; "default" for an empty namespace, a kind ending in
    // "List" loses that suffix, an empty name becomes "unknown".
    static std::string FullResourceName(const std::string& ns, const std::string& kind, const std::string& name,
                                        const std::string& extra = "");
    // Writes only the outputs whose field it finds.
    static void SplitResourceName(const std::string& resourceName, std::string& ns, std::string& kind,
                                  std::string& name, std::string& extra);
    static std::string FullName(const std::string& ns, const std::string& name);
    static void SplitName(const std::string& fullName, std::string& ns, std::string& name);
    // The object to create for a saved manifest when restoring into `target`.
    static k8s_meta_t GetRestoreMeta(const std::string& resourceName, const k8s_meta_t& target, bool keepNames);
    // The same for a manifest of a set saved from namespace `savedNs` (SavedNamespace): restored
    // into that namespace, a ClusterRoleBinding keeps its name; a Helm release's object of a
    // kind the registry does not serve cluster-wide, saved in another namespace than `savedNs`,
    // stays in that namespace.
    static k8s_meta_t GetRestoreMeta(const std::string& resourceName, const k8s_meta_t& target, bool keepNames,
                                     const std::string& savedNs);
    // The same, a ClusterRoleBinding bearing the name `bindings` (CopyBindingNames) chose for
    // its entry where it holds one.
    static k8s_meta_t GetRestoreMeta(const std::string& resourceName, const k8s_meta_t& target, bool keepNames,
                                     const std::string& savedNs, const k8s_names_t& bindings);
    // The namespace a set was saved from: the one the set's own Namespace entry names (keyed
    // under itself, as an application's export keys it), else the one a Helm release's records
    // of the set live in; empty when it has neither.
    static std::string SavedNamespace(const k8s_manifests_t& set);
    // The namespace whose binding subjects a restore moves into the target's, for the entry
    // `resourceName` of a set saved from `savedNs`: that one, else the entry's own.
    static std::string SubjectsNamespace(const std::string& resourceName, const std::string& savedNs);
    // The names under which a copy of the set restored into `app.ns`, another namespace than
    // the one it was saved from, makes its ClusterRoleBindings, by entry: the name GetRestoreMeta
    // gives, unless the cluster holds a binding of that name that is not this copy's (one
    // whose subjects are another namespace's); then that name with the target's namespace
    // after it. A binding is this copy's when it names a subject of the target namespace, or
    // binds just the subjects the restore would write. Fails with errno 22 when both names
    // are taken so, and as the cluster's answer when a look still cannot tell once asked again
    // within the call (up to ten seconds of the host's sleep).
    static CYmError CopyBindingNames(const k8s_meta_t& app, const k8s_manifests_t& set, k8s_names_t& bindings);
    // A binding's manifest with each subject of namespace `from` in namespace `to`; the rest
    // as it was. Unchanged when it names none, or does not read.
    static std::string MovedSubjects(const std::string& manifest, const std::string& from, const std::string& to);

    // Any Kubernetes quantity in bytes (rounded up like the API server's own reading);
    // 0 for text that is not a quantity.
    static uint64_t K8sSizeToBytes(const std::string& quantity);
    // A quantity of at least `bytes` bytes, in Gi, Mi or Ki where that is exact.
    static std::string BytesToK8sSize(uint64_t bytes);

    // Whether a listed object counts as running (rest/K8sListHelpers.h).
    template <typename Item>
    static bool IsRunning(Item* item);

    // ---- Export, cleansing and patching (manifests/); local shell and Helm (helm/) ----

    // Reads each referenced object as YAML, cleanses it and appends (resource name, manifest);
    // "HelmChart" references are skipped. A kind outside the registry is read as the cluster
    // serves it (discovery), a custom resource under its "crd-<definition>" kind; one the
    // cluster does not serve fails. Stops at the first failure, keeping what it appended.
    static CYmError Export(const std::vector<k8s_meta_t>& resources, k8s_manifests_t& manifests);
    // One object of the custom resource named by the "crd-<definition>" kind, as YAML.
    static CYmError ExportCR(const k8s_meta_t& meta, rest_str_t& raw);
    // The live object's YAML without the fields the server owns, so it applies elsewhere;
    // ends with "\n\n". The output is untouched on failure.
    static CYmError CleanseConfig(const std::string& config, std::string& cleansed);
    // The first document as JSON text for the client's model readers; every scalar is a string.
    static CYmError YamlToJson(const std::string& yaml, std::string& json);
    // Whether the text holds U+0085, U+2028 or U+2029: line breaks to the server's YAML 1.1,
    // ordinary characters to our YAML 1.2 reader.
    static bool HoldsYaml11Break(const std::string& text);

    enum update_op {
        PV_RECLAIM_RETAIN = 0,    // PersistentVolume spec.persistentVolumeReclaimPolicy
        VSC_DELETION_RETAIN = 1,  // VolumeSnapshotContent spec.deletionPolicy
        PV_RECLAIM_DELETE = 2,    // PersistentVolume spec.persistentVolumeReclaimPolicy, back to Delete
    };
    // Merge-patches the cluster-scoped object `meta.name` to keep its data (or, for a volume
    // whose data is safe again, to give it back its class's Delete), and checks the answer.
    static CYmError Update(const k8s_meta_t& meta, update_op op);
    // One merge patch through RestCall; `call` takes (name, body model, content type, raw body).
    // Defined in manifests/K8sPatch.cpp, its only user.
    template <typename UpdateApi, typename Resp>
    static CYmError Patch(UpdateApi&& call, const k8s_meta_t& meta, const std::string& body, Resp& result);

    // Runs `cmd` through /bin/sh, appending its standard output; a non-zero wait status is the errno.
    // Values put into `cmd` must be quoted with ShellQuote.
    static CYmError Shell(const std::string& cmd, std::string& output);
    // `value` as one POSIX shell word, nothing in it interpreted.
    static std::string ShellQuote(const std::string& value);
    // Writes a private kubeconfig (0600, unpredictable name under k8s_config_t::tmp_dir) that
    // reaches the connected cluster and stores its path. The caller removes the file.
    static CYmError GetKubeConfig(std::string& path);
    // Runs `helm` with `args` (each quoted here) against the connected cluster through a
    // kubeconfig from GetKubeConfig that is removed before returning, on every path.
    // Does not probe for the tool: run "helm version" through Shell first.
    static CYmError RunHelm(const std::vector<std::string>& args, std::string& output);
    // Appends every object of the release's manifest (helm get manifest). errno 95 without helm.
    static CYmError GetHelmConfigs(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects);
    // The same; `held`, when not null, also receives the objects the release's records keep
    // for it while another holds them (left to their holder by a restore).
    static CYmError GetHelmConfigs(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects,
                                   std::vector<k8s_meta_t>* held);
    // Adds the release's labelled workloads not already in `objects`.
    static CYmError GetChartApps(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects);
    // The set of a Helm release as it is restored as application `app` (into namespace `app.ns`):
    // each record of the release (a Secret of type "helm.sh/release.v1") whose release lives in
    // another namespace names `app.ns` instead, as do the objects of its stored manifests and the
    // subjects of their bindings that named that namespace, and the annotation
    // "meta.helm.sh/release-namespace" of the set's namespaced objects of that release; a
    // ClusterRoleBinding of its stored manifests bears the name the restore makes it under
    // (GetRestoreMeta for `app` and the set's SavedNamespace, or the one `bindings` holds for
    // it). The moved records name no other cluster-scoped object: those are the source's (or
    // shared), so that what helm does to the copy never reaches them. A kind counts as
    // cluster-scoped by the cluster's own kinds, and a custom kind by its definition in the set;
    // one the set defines nowhere is taken for cluster-scoped too. A hook of such an object is
    // left out with it. The rest is left as it was. Fails with errno 22, `restored` untouched,
    // on a record it cannot move: one that does not decode, or one kept in a ConfigMap (Helm's
    // other storage).
    static CYmError MoveHelmRelease(const k8s_meta_t& app, const k8s_manifests_t& saved, k8s_manifests_t& restored,
                                    const k8s_names_t& bindings = k8s_names_t());

    // ---- Existence, readiness and deletion (objects/; Helm releases in helm/) ----

    // Lists the object by name (a Helm release by its labels). A failed list reads as an
    // absent object; only an unknown kind or a custom-resource failure is an error. `obj`,
    // when not null, receives the object found.
    static CYmError DoesExist(const k8s_meta_t& meta, bool& exists,
                              std::shared_ptr<io::kubernetes::client::model::ModelBase>* obj);
    // kind "crd-<definition name>": group, version and plural come from the definition.
    static CYmError DoesExistCR(const k8s_meta_t& meta, bool& exists);
    // Polls a Pod, Deployment, StatefulSet, DeploymentConfig, VolumeSnapshot or (until bound)
    // PersistentVolumeClaim until it is ready, failed or missing, within the pod_wait_time /
    // snap_wait_time budgets.
    static CYmError WaitForReady(const k8s_meta_t& meta);
    // Waits for several objects together, each as WaitForReady would, under one pace of
    // pauses (the largest of their budgets): one result per object, in their order.
    static std::vector<CYmError> WaitForReady(const std::vector<k8s_meta_t>& metas);
    // One look at a VolumeSnapshot already read (of the served snapshot version; null: one
    // that says nothing yet), judged as WaitForReady judges it: success when it can give its
    // data now (ready to use; under v1alpha1 with its content named), its reported error, else
    // errno -1 "snap [<name>] not ready to use". A claim made from any other would stay Pending.
    static CYmError SnapshotGivesItsData(const k8s_meta_t& meta,
                                         const io::kubernetes::client::model::ModelBase* snapshot);
    // Deletes the object and waits until it is no longer listed.
    static CYmError Delete(const k8s_meta_t& meta);
    // Deletes a custom resource and waits until it is gone.
    static CYmError DeleteCR(const k8s_meta_t& meta);
    // Removes a Helm release: with the helm tool where it runs, otherwise object by object.
    static CYmError DeleteHelmChart(const k8s_meta_t& meta);
    // Removes a Helm release that a restore replaces: what helm would delete of it in its own
    // namespace (not what it keeps by "helm.sh/resource-policy: keep"), workloads first, each
    // waited for, then its records; nothing outside its namespace (a definition other
    // namespaces' objects may use, a cluster-wide role, an object its chart placed in another
    // namespace), which the restore then leaves as it is. Without helm, as DeleteHelmChart.
    static CYmError RemoveHelmChart(const k8s_meta_t& meta);

    // Delete-and-wait templates; bodies in objects/K8sDeleteTemplates.h, included where they are
    // instantiated. `out` receives the object still listed when the wait times out.
    // Namespaced: 180 s of pauses; OpenShift (a default DeleteOptionsV1 body) and
    // cluster-scoped: 90 s.
    template <typename CreateFunc, typename StatusFunc, typename Status>
    static CYmError DeleteNamespaced(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& list, Status& out);
    template <typename CreateFunc, typename StatusFunc, typename Status>
    static CYmError DeleteNamespacedOS(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& list, Status& out);
    template <typename CreateFunc, typename StatusFunc, typename Status>
    static CYmError Delete(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& list, Status& out);

    // ---- Creation and import (create/) ----

    // Manifest import (bodies in create/K8sCreateTemplates.h). The caller makes the model; the
    // import fills it from the manifest's first YAML document and never replaces it.
    template <typename K8sObj>
    static CYmError Import(const std::string& manifest, K8sObj& obj);
    // Also sets the name, and the namespace only for a PersistentVolumeClaim.
    template <typename K8sObj>
    static CYmError Import(const k8s_meta_t& meta, const std::string& manifest, K8sObj& obj);
    // Also sets name and namespace, whatever the kind.
    template <typename K8sObj>
    static CYmError ImportNamespaced(const k8s_meta_t& meta, const std::string& manifest, K8sObj& obj);
    // Also re-points the first owner reference, if the manifest has one, at a named owner.
    template <typename K8sObj>
    static CYmError ImportNamespaced(const k8s_meta_t& meta, const k8s_meta_t& owner, const std::string& manifest,
                                     K8sObj& obj);

    // Creation templates: one create call through RestCall into `out` (empty on failure).
    template <typename CreateFunc, typename StatusFunc, typename Status, typename Req, typename... Args>
    static CYmError CreateNamespaced(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& status, Status& out,
                                     Req& req, Args&&... args);
    template <typename CreateFunc, typename StatusFunc, typename Status, typename... Args>
    static CYmError CreateNamespacedOS(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& status,
                                       Status& out, Args&&... args);
    template <typename CreateFunc, typename StatusFunc, typename Status, typename... Args>
    static CYmError Create(const k8s_meta_t& meta, CreateFunc&& create, StatusFunc&& status, Status& out,
                           Args&&... args);

    // Typed creation: probe meta's object, delete it first when `replace` (else an existing
    // object is left alone), create `in`, then wait where the kind needs it running (Pods,
    // Deployments, DeploymentConfigs, StatefulSets, v1alpha1 VolumeSnapshots).
    static CYmError CreatePod(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::PodV1> in,
                              std::shared_ptr<io::kubernetes::client::model::PodV1>& out, bool replace);
    static CYmError CreatePVC(const k8s_meta_t& meta,
                              std::shared_ptr<io::kubernetes::client::model::PersistentVolumeClaimV1> in,
                              std::shared_ptr<io::kubernetes::client::model::PersistentVolumeClaimV1>& out,
                              bool replace);
    static CYmError CreatePV(const k8s_meta_t& meta,
                             std::shared_ptr<io::kubernetes::client::model::PersistentVolumeV1> in,
                             std::shared_ptr<io::kubernetes::client::model::PersistentVolumeV1>& out, bool replace);
    static CYmError CreateVolumeSnapshotAlpha(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotV1alpha1> in,
        std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotV1alpha1>& out, bool replace);
    static CYmError CreateVolumeSnapshotBeta(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotV1beta1> in,
        std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotV1beta1>& out, bool replace);
    static CYmError CreateVolumeSnapshot(const k8s_meta_t& meta,
                                         std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotV1> in,
                                         std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotV1>& out,
                                         bool replace);
    static CYmError CreateVolumeSnapshotContentAlpha(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotContentV1alpha1> in,
        std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotContentV1alpha1>& out, bool replace);
    static CYmError CreateVolumeSnapshotContentBeta(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotContentV1beta1> in,
        std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotContentV1beta1>& out, bool replace);
    static CYmError CreateVolumeSnapshotContent(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotContentV1> in,
        std::shared_ptr<io::kubernetes::client::model::VolumeSnapshotContentV1>& out, bool replace);
    static CYmError CreateDeployment(const k8s_meta_t& meta,
                                     std::shared_ptr<io::kubernetes::client::model::DeploymentV1> in,
                                     std::shared_ptr<io::kubernetes::client::model::DeploymentV1>& out, bool replace);
    static CYmError CreateDeploymentConfig(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::DeploymentConfigV1OpenShift> in,
        std::shared_ptr<io::kubernetes::client::model::DeploymentConfigV1OpenShift>& out, bool replace);
    static CYmError CreateStatefulSet(const k8s_meta_t& meta,
                                      std::shared_ptr<io::kubernetes::client::model::StatefulSetV1> in,
                                      std::shared_ptr<io::kubernetes::client::model::StatefulSetV1>& out,
                                      bool replace);
    static CYmError CreateDaemonSet(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::DaemonSetV1> in,
                                    std::shared_ptr<io::kubernetes::client::model::DaemonSetV1>& out, bool replace);
    static CYmError CreateConfigMap(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::ConfigMapV1> in,
                                    std::shared_ptr<io::kubernetes::client::model::ConfigMapV1>& out, bool replace);
    static CYmError CreateSecret(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::SecretV1> in,
                                 std::shared_ptr<io::kubernetes::client::model::SecretV1>& out, bool replace);
    static CYmError CreateSA(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::ServiceAccountV1> in,
                             std::shared_ptr<io::kubernetes::client::model::ServiceAccountV1>& out, bool replace);
    static CYmError CreateRole(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::RoleV1> in,
                               std::shared_ptr<io::kubernetes::client::model::RoleV1>& out, bool replace);
    static CYmError CreateRoleBinding(const k8s_meta_t& meta,
                                      std::shared_ptr<io::kubernetes::client::model::RoleBindingV1> in,
                                      std::shared_ptr<io::kubernetes::client::model::RoleBindingV1>& out,
                                      bool replace);
    static CYmError CreateClusterRole(const k8s_meta_t& meta,
                                      std::shared_ptr<io::kubernetes::client::model::ClusterRoleV1> in,
                                      std::shared_ptr<io::kubernetes::client::model::ClusterRoleV1>& out,
                                      bool replace);
    static CYmError CreateClusterRoleBinding(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::ClusterRoleBindingV1> in,
        std::shared_ptr<io::kubernetes::client::model::ClusterRoleBindingV1>& out, bool replace);
    static CYmError CreateSvc(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::ServiceV1> in,
                              std::shared_ptr<io::kubernetes::client::model::ServiceV1>& out, bool replace);
    // Sent through networking.k8s.io/v1 where the cluster serves it, else v1beta1.
    static CYmError CreateIngress(const k8s_meta_t& meta,
                                  std::shared_ptr<io::kubernetes::client::model::IngressV1beta1Networking> in,
                                  std::shared_ptr<io::kubernetes::client::model::IngressV1beta1Networking>& out,
                                  bool replace);
    static CYmError CreateRoute(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::RouteV1OpenShift> in,
                                std::shared_ptr<io::kubernetes::client::model::RouteV1OpenShift>& out, bool replace);
    static CYmError CreateNamespace(const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::NamespaceV1> in,
                                    std::shared_ptr<io::kubernetes::client::model::NamespaceV1>& out, bool replace);
    static CYmError CreateStorageClass(const k8s_meta_t& meta,
                                       std::shared_ptr<io::kubernetes::client::model::StorageClassV1> in,
                                       std::shared_ptr<io::kubernetes::client::model::StorageClassV1>& out,
                                       bool replace);
    static CYmError CreateNetworkPolicy(const k8s_meta_t& meta,
                                        std::shared_ptr<io::kubernetes::client::model::NetworkPolicyV1> in,
                                        std::shared_ptr<io::kubernetes::client::model::NetworkPolicyV1>& out,
                                        bool replace);
    static CYmError CreateWebHookConfig(
        const k8s_meta_t& meta, std::shared_ptr<io::kubernetes::client::model::MutatingWebhookConfigurationV1> in,
        std::shared_ptr<io::kubernetes::client::model::MutatingWebhookConfigurationV1>& out, bool replace);
    // The definition's YAML is sent as it is, whatever name it holds.
    static CYmError CreateCRD(const k8s_meta_t& meta, rest_str_t& manifest,
                              std::shared_ptr<io::kubernetes::client::model::CustomResourceDefinitionV1>& out,
                              bool replace);

    // One saved manifest of a known kind into the cluster under meta's name and namespace.
    // `deleteFirst` re-creates an existing object; `update` replaces it in place, and only
    // then does the object keep the owner reference re-pointed at `owner`. A binding's
    // subjects of namespace `subjectsFrom` (empty: a RoleBinding's own saved namespace) are
    // bound in meta's namespace; a subject of any other namespace stays where it is.
    static CYmError CreateK8sObj(const k8s_meta_t& meta, const k8s_meta_t& owner, const std::string& manifest,
                                 bool keepNames, bool deleteFirst, bool update,
                                 const std::string& subjectsFrom = std::string());
    // Reads the manifest as CreateK8sObj would before it sends it, and nothing more: no call
    // but what tells the served version.
    static CYmError ReadK8sObj(const k8s_meta_t& meta, const std::string& manifest);
    // One saved object of a kind the registry has no descriptor of (a "crd-" custom resource,
    // or any kind the cluster serves, as its manifest's apiVersion names it) into the cluster
    // under meta's name, and namespace where the kind is namespaced, as the cluster serves it.
    // One that is there is left as it is. errno 22 for a kind the cluster does not serve.
    static CYmError CreateServedObj(const k8s_meta_t& meta, const std::string& manifest);
    // Reads the manifest as CreateServedObj would and tells its kind served, and nothing more:
    // no call but discovery's and the definition's.
    static CYmError ReadServedObj(const k8s_meta_t& meta, const std::string& manifest);
    // A restored workload (or "crd-" custom resource), re-created in place. A non-empty
    // `podSpec` replaces the manifest's and is shared, not copied; unless `keepNames`, a
    // StatefulSet's claim templates (and the mounts using them) get the saved set's name.
    static CYmError DeployApp(const k8s_meta_t& meta, const std::string& manifest,
                              std::shared_ptr<io::kubernetes::client::model::PodSpecV1> podSpec, bool keepNames);
    // A custom resource of the definition named by meta's "crd-<definition>" kind. `created`,
    // when not null, receives the new object's name, kind, namespace and uid.
    static CYmError CreateCR(const k8s_meta_t& meta, const std::string& manifest, bool replace,
                             k8s_meta_t* created = nullptr);
};
