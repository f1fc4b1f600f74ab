// Deletion with wait: the dispatcher, its table of delete-and-wait instances keyed by kind,
// and the deletion of custom resources.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/RJError.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/objects/K8sDeleteTemplates.h"
#include "k8s/utils/kinds/K8sIngress.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"

namespace d = k8s_objects_detail;
namespace model = io::kubernetes::client::model;

namespace {

// One deletion and its wait. `state` receives what the object still listed at a time-out
// reports of itself (condition, phase or error), for the caller's error.
using DeleteRun = std::function<CYmError(const k8s_meta_t& meta, std::string& state)>;

struct DeleteRow {
    bool namespaced;  // whether the object needs a namespace
    DeleteRun run;
};

// What an object still listed at a time-out says of itself.
struct LastConditionState {
    template <typename M>
    std::string operator()(M& obj) const {
        auto status = obj.getStatus();
        if (!status || status->getConditions().empty()) return std::string();
        return d::JsonText(*status->getConditions().back());
    }
};
struct PhaseState {
    template <typename M>
    std::string operator()(M& obj) const {
        auto status = obj.getStatus();
        return status ? status->getPhase() : std::string();
    }
};
// An Active namespace says nothing about why it is still there.
struct NamespacePhaseState {
    std::string operator()(model::NamespaceV1& ns) const {
        const std::string phase = PhaseState()(ns);
        return phase == "Active" ? std::string() : phase;
    }
};
struct ErrorMessageState {
    template <typename M>
    std::string operator()(M& obj) const {
        auto status = obj.getStatus();
        auto error = status ? status->getError() : nullptr;
        return error ? error->getMessage() : std::string();
    }
};
struct NoState {
    template <typename M>
    std::string operator()(M&) const {
        return std::string();
    }
};

// One row: `Template` is the delete-and-wait template to run; Model is the kind's object
// model, handed back on a time-out.
template <typename Model, typename State, typename Template, typename Delete, typename List>
DeleteRun Row(Template deleteAndWait, Delete del, List list) {
    return [deleteAndWait, del, list](const k8s_meta_t& m, std::string& state) {
        std::shared_ptr<Model> out;
        CYmError e = deleteAndWait(m, del, list, out);
        if (e.IsError() && out) state = State()(*out);
        return e;
    };
}

// The three delete-and-wait templates, as values a row can hold.
const auto kNamespaced = [](auto&&... a) { return K8sUtils::DeleteNamespaced(std::forward<decltype(a)>(a)...); };
const auto kOpenShift = [](auto&&... a) { return K8sUtils::DeleteNamespacedOS(std::forward<decltype(a)>(a)...); };
const auto kCluster = [](auto&&... a) { return K8sUtils::Delete(std::forward<decltype(a)>(a)...); };

#define NQ_DELETE_ROW(Template, Model, State, member, del, list) \
    Row<model::Model, State>(Template, K8S_CALL(member, del), K8S_CALL(member, list))
#define NQ_NAMESPACED(...) NQ_DELETE_ROW(kNamespaced, __VA_ARGS__)
#define NQ_OPENSHIFT(...) NQ_DELETE_ROW(kOpenShift, __VA_ARGS__)
#define NQ_CLUSTER(...) NQ_DELETE_ROW(kCluster, __VA_ARGS__)

// A VolumeSnapshot takes with it the content it is bound to when that content is retained:
// deleting the snapshot alone would leave the storage snapshot behind for good.
struct SnapshotOps {
    std::function<std::string(const k8s_meta_t&)> boundContent;  // "" when none or unreadable
    std::function<bool(const std::string&)> retained;            // the content's policy is Retain
    DeleteRun deleteSnapshot;
    DeleteRun deleteContent;
};

struct BoundFromStatus {
    template <typename M>
    std::string operator()(M& snapshot) const {
        auto status = snapshot.getStatus();
        return status ? status->getBoundVolumeSnapshotContentName() : std::string();
    }
};
struct BoundFromSpec {
    template <typename M>
    std::string operator()(M& snapshot) const {
        auto spec = snapshot.getSpec();
        return spec ? spec->getSnapshotContentName() : std::string();
    }
};

#define NQ_SNAPSHOT_OPS(member, V, Bound, ContentState)                                                     \
    SnapshotOps{                                                                                          \
        [](const k8s_meta_t& m) {                                                                         \
            auto snapshot = RestCall(K8S_CALL(member, readNamespacedVolumeSnapshot), m.name, m.ns);       \
            return snapshot ? Bound()(*snapshot) : std::string();                                        \
        },                                                                                                \
        [](const std::string& name) {                                                                     \
            auto content = RestCall(K8S_CALL(member, readVolumeSnapshotContent), name);                  \
            auto spec = content ? content->getSpec() : nullptr;                                          \
            return spec && spec->getDeletionPolicy() == "Retain";                                        \
        },                                                                                                \
        NQ_NAMESPACED(VolumeSnapshot##V, ErrorMessageState, member, deleteNamespacedVolumeSnapshot,       \
                      listNamespacedVolumeSnapshot),                                                      \
        NQ_CLUSTER(VolumeSnapshotContent##V, ContentState, member, deleteVolumeSnapshotContent,           \
                   listVolumeSnapshotContent)}

CYmError DeleteSnapshot(const k8s_meta_t& m, std::string& state) {
    static const std::map<std::string, SnapshotOps> byVersion = {
        {"v1", NQ_SNAPSHOT_OPS(storage_v1_api, V1, BoundFromStatus, ErrorMessageState)},
        {"v1beta1", NQ_SNAPSHOT_OPS(storage_v1beta1_api, V1beta1, BoundFromStatus, ErrorMessageState)},
        {"v1alpha1", NQ_SNAPSHOT_OPS(storage_v1alpha1_api, V1alpha1, BoundFromSpec, NoState)},
    };
    std::string version;
    CYmError e = d::SnapshotVersion(version);
    if (e.IsError()) return e.Push(RJ_LOCATION);
    const SnapshotOps& ops = byVersion.at(version);
    // Looked at before the snapshot goes: afterwards nothing names the content any more.
    std::string retained = ops.boundContent(m);
    if (!retained.empty() && !ops.retained(retained)) retained.clear();
    CYmError result = ops.deleteSnapshot(m, state);
    if (result.IsError() || retained.empty()) return result;
    return ops.deleteContent(k8s_meta_t(retained, "VolumeSnapshotContent", m.ns), state);
}

// The webhook configuration is cluster-scoped but waited for as long as namespaced kinds;
// its calls drop the namespace the namespaced template hands them.
DeleteRun DeleteWebhookConfiguration() {
    auto del = [](const std::string& name, const std::string&) {
        return k8sclient::Current()->admissionregistration_v1_api->deleteMutatingWebhookConfiguration(name);
    };
    auto list = [](const std::string&, auto&&... rest) {
        return k8sclient::Current()->admissionregistration_v1_api->listMutatingWebhookConfiguration(
            std::forward<decltype(rest)>(rest)...);
    };
    return Row<model::MutatingWebhookConfigurationV1, NoState>(kNamespaced, del, list);
}

// Ingress moved to networking.k8s.io/v1; v1beta1 only where v1 is not served.
DeleteRun DeleteIngress() {
    DeleteRun v1 = NQ_NAMESPACED(IngressV1, NoState, networking_v1_api, deleteNamespacedIngress,
                                 listNamespacedIngress);
    DeleteRun v1beta1 = NQ_NAMESPACED(IngressV1beta1Networking, NoState, networking_v1beta1_api,
                                      deleteNamespacedIngress, listNamespacedIngress);
    return [v1, v1beta1](const k8s_meta_t& m, std::string& state) {
        return k8s_ingress::V1Served() ? v1(m, state) : v1beta1(m, state);
    };
}

const std::map<std::string, DeleteRow>& DeleteTable() {
    static const std::map<std::string, DeleteRow> table = {
        {"PersistentVolumeClaim",
         {true, NQ_NAMESPACED(PersistentVolumeClaimV1, LastConditionState, core_v1_api,
                              deleteNamespacedPersistentVolumeClaim, listNamespacedPersistentVolumeClaim)}},
        {"Pod", {true, NQ_NAMESPACED(PodV1, LastConditionState, core_v1_api, deleteNamespacedPod, listNamespacedPod)}},
        {"Deployment",
         {true, NQ_NAMESPACED(DeploymentV1, LastConditionState, apps_v1_api, deleteNamespacedDeployment,
                              listNamespacedDeployment)}},
        {"StatefulSet",
         {true, NQ_NAMESPACED(StatefulSetV1, LastConditionState, apps_v1_api, deleteNamespacedStatefulSet,
                              listNamespacedStatefulSet)}},
        {"DaemonSet",
         {true, NQ_NAMESPACED(DaemonSetV1, LastConditionState, apps_v1_api, deleteNamespacedDaemonSet,
                              listNamespacedDaemonSet)}},
        {"DeploymentConfig",
         {true, NQ_OPENSHIFT(DeploymentConfigV1OpenShift, LastConditionState, apps_openshift_io_v1_api,
                             deleteNamespacedDeploymentConfig, listNamespacedDeploymentConfig)}},
        {"PersistentVolume",
         {false, NQ_CLUSTER(PersistentVolumeV1, PhaseState, core_v1_api, deletePersistentVolume, listPersistentVolume)}},
        {"StorageClass",
         {false, NQ_CLUSTER(StorageClassV1, NoState, storage_v1_api, deleteStorageClass, listStorageClass)}},
        {"VolumeSnapshot", {true, DeleteSnapshot}},
        {"Namespace",
         {false, NQ_CLUSTER(NamespaceV1, NamespacePhaseState, core_v1_api, deleteNamespace, listNamespace)}},
        {"ConfigMap",
         {true, NQ_NAMESPACED(ConfigMapV1, NoState, core_v1_api, deleteNamespacedConfigMap, listNamespacedConfigMap)}},
        {"Secret", {true, NQ_NAMESPACED(SecretV1, NoState, core_v1_api, deleteNamespacedSecret, listNamespacedSecret)}},
        {"ServiceAccount",
         {true, NQ_NAMESPACED(ServiceAccountV1, NoState, core_v1_api, deleteNamespacedServiceAccount,
                              listNamespacedServiceAccount)}},
        {"NetworkPolicy",
         {true, NQ_NAMESPACED(NetworkPolicyV1, NoState, networking_v1_api, deleteNamespacedNetworkPolicy,
                              listNamespacedNetworkPolicy)}},
        {"MutatingWebhookConfiguration", {false, DeleteWebhookConfiguration()}},
        {"Service",
         {true, NQ_NAMESPACED(ServiceV1, NoState, core_v1_api, deleteNamespacedService, listNamespacedService)}},
        {"Ingress", {true, DeleteIngress()}},
        {"Route",
         {true, NQ_OPENSHIFT(RouteV1OpenShift, NoState, route_openshift_io_v1_api, deleteNamespacedRoute,
                             listNamespacedRoute)}},
    };
    return table;
}

// A delete without a name, or without the namespace of a namespaced kind, would address
// the whole collection.
bool Unaddressed(const k8s_meta_t& meta, bool namespaced, CYmError& result) {
    if (!meta.name.empty() && (!namespaced || !meta.ns.empty())) return false;
    result = RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "cannot delete [%s] of kind [%s] in namespace [%s].",
                                     meta.name.c_str(), meta.kind.c_str(), meta.ns.c_str());
    return true;
}

}  // namespace

CYmError K8sUtils::Delete(const k8s_meta_t& meta) {
    CYmError result;
    std::string state;
    const std::string kind = meta.kind;
    const auto& table = DeleteTable();
    auto row = table.find(kind);
    if (row != table.end()) {
        if (Unaddressed(meta, row->second.namespaced, result)) return result;
        result = row->second.run(meta, state);
    } else if (kind == "HelmChart" || kind.rfind("crd-", 0) == 0) {
        result = kind == "HelmChart" ? DeleteHelmChart(meta) : DeleteCR(meta);
        if (result.IsError()) return result.Push(RJ_LOCATION);
    } else {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unsupported type [%s].", kind.c_str());
    }
    if (!state.empty()) RJErrorUtil::PushErrNo(result, RJ_LOCATION, -1, "current state [%s].", state.c_str());
    return result;
}

// Waited for like a namespaced kind, so that a create that follows does not meet the
// resource still being finalised.
CYmError K8sUtils::DeleteCR(const k8s_meta_t& meta) {
    CYmError result;
    if (Unaddressed(meta, true, result)) return result;
    d::CustomResource cr;
    result = d::ReadCustomResource(meta, cr);
    if (result.IsError()) return result;
    if (!RestCall(K8S_CALL(apps_v1_api, deleteNamespacedCRObject), meta.name, meta.ns, cr.plural, cr.group,
                  cr.version))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Delete Api failed for cr %s", meta.name.c_str());
    std::shared_ptr<model::CRObjectV1> stillListed;
    return k8s_delete_detail::WaitGone(
        meta, k8s_delete_detail::kNamespacedBudget,
        [&] {
            return RestCall(K8S_CALL(apps_v1_api, listNamespacedCRObject), meta.ns, cr.plural, cr.group, cr.version,
                            boost::none, boost::none, boost::none, boost::none, boost::none,
                            d::NameSelector(meta.name));
        },
        stillListed);
}
