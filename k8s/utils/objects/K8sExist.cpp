// Existence probes: one list call by name per kind, held in a table keyed by kind.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/RJError.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/kinds/K8sIngress.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"

namespace d = k8s_objects_detail;
namespace model = io::kubernetes::client::model;

namespace {

using ModelPtr = std::shared_ptr<model::ModelBase>;
using d::Presence;

// What one list call found. `first` is set only for kinds that hand their object back.
struct Found {
    Presence presence = Presence::NotProbed;
    ModelPtr first;
};

template <typename ListPtr>
Found FromList(const ListPtr& list, bool handBack) {
    Found found;
    if (!list) {
        found.presence = Presence::Unknown;
        return found;
    }
    auto& items = list->getItems();
    found.presence = items.empty() ? Presence::Absent : Presence::Present;
    if (!items.empty() && handBack) found.first = items.front();
    return found;
}

using ProbeCall = std::function<CYmError(const k8s_meta_t&, Found&)>;

// Probe rows: which list method serves the kind, and whether the object found is handed back.
#define NQ_PROBE_NAMESPACED(member, method, handBack)                                                 \
    ProbeCall([](const k8s_meta_t& m, Found& f) {                                                     \
        f = FromList(d::ListNamespacedByName(K8S_CALL(member, method), m.ns, m.name), handBack);     \
        return CYmError::Success();                                                                   \
    })
#define NQ_PROBE_CLUSTER(member, method, handBack)                                                    \
    ProbeCall([](const k8s_meta_t& m, Found& f) {                                                     \
        f = FromList(d::ListClusterByName(K8S_CALL(member, method), m.name), handBack);              \
        return CYmError::Success();                                                                   \
    })
#define NQ_PROBE_OPENSHIFT(member, method, handBack)                                                  \
    ProbeCall([](const k8s_meta_t& m, Found& f) {                                                     \
        f = FromList(d::ListOpenShiftByName(K8S_CALL(member, method), m.ns, m.name), handBack);      \
        return CYmError::Success();                                                                   \
    })

// The snapshot kinds are served by the API class of the version the cluster uses.
ProbeCall BySnapshotVersion(std::map<std::string, ProbeCall> rows) {
    return [rows](const k8s_meta_t& m, Found& f) {
        std::string version;
        CYmError e = d::SnapshotVersion(version);
        if (e.IsError()) return e.Push(RJ_LOCATION);
        return rows.at(version)(m, f);
    };
}

// Ingress moved to networking.k8s.io/v1; v1beta1 is asked only where v1 is not served.
ProbeCall IngressProbe() {
    ProbeCall v1 = NQ_PROBE_NAMESPACED(networking_v1_api, listNamespacedIngress, true);
    ProbeCall v1beta1 = NQ_PROBE_NAMESPACED(networking_v1beta1_api, listNamespacedIngress, true);
    return [v1, v1beta1](const k8s_meta_t& m, Found& f) { return k8s_ingress::V1Served() ? v1(m, f) : v1beta1(m, f); };
}

const std::map<std::string, ProbeCall>& ProbeTable() {
    static const std::map<std::string, ProbeCall> table = {
        {"PersistentVolumeClaim", NQ_PROBE_NAMESPACED(core_v1_api, listNamespacedPersistentVolumeClaim, true)},
        {"Pod", NQ_PROBE_NAMESPACED(core_v1_api, listNamespacedPod, true)},
        {"Deployment", NQ_PROBE_NAMESPACED(apps_v1_api, listNamespacedDeployment, true)},
        {"StatefulSet", NQ_PROBE_NAMESPACED(apps_v1_api, listNamespacedStatefulSet, true)},
        {"DaemonSet", NQ_PROBE_NAMESPACED(apps_v1_api, listNamespacedDaemonSet, true)},
        {"DeploymentConfig", NQ_PROBE_OPENSHIFT(apps_openshift_io_v1_api, listNamespacedDeploymentConfig, true)},
        {"StorageClass", NQ_PROBE_CLUSTER(storage_v1_api, listStorageClass, true)},
        {"PersistentVolume", NQ_PROBE_CLUSTER(core_v1_api, listPersistentVolume, true)},
        {"VolumeSnapshot",
         BySnapshotVersion({
             {"v1", NQ_PROBE_NAMESPACED(storage_v1_api, listNamespacedVolumeSnapshot, true)},
             {"v1beta1", NQ_PROBE_NAMESPACED(storage_v1beta1_api, listNamespacedVolumeSnapshot, true)},
             {"v1alpha1", NQ_PROBE_NAMESPACED(storage_v1alpha1_api, listNamespacedVolumeSnapshot, true)},
         })},
        {"VolumeSnapshotContent",
         BySnapshotVersion({
             {"v1", NQ_PROBE_CLUSTER(storage_v1_api, listVolumeSnapshotContent, false)},
             {"v1beta1", NQ_PROBE_CLUSTER(storage_v1beta1_api, listVolumeSnapshotContent, false)},
             {"v1alpha1", NQ_PROBE_CLUSTER(storage_v1alpha1_api, listVolumeSnapshotContent, false)},
         })},
        {"Namespace", NQ_PROBE_CLUSTER(core_v1_api, listNamespace, true)},
        {"ConfigMap", NQ_PROBE_NAMESPACED(core_v1_api, listNamespacedConfigMap, true)},
        {"Secret", NQ_PROBE_NAMESPACED(core_v1_api, listNamespacedSecret, true)},
        {"ServiceAccount", NQ_PROBE_NAMESPACED(core_v1_api, listNamespacedServiceAccount, true)},
        {"Role", NQ_PROBE_NAMESPACED(rbac_authorization_v1_api, listNamespacedRole, true)},
        {"RoleBinding", NQ_PROBE_NAMESPACED(rbac_authorization_v1_api, listNamespacedRoleBinding, true)},
        {"ClusterRole", NQ_PROBE_CLUSTER(rbac_authorization_v1_api, listClusterRole, true)},
        {"ClusterRoleBinding", NQ_PROBE_CLUSTER(rbac_authorization_v1_api, listClusterRoleBinding, true)},
        {"CustomResourceDefinition", NQ_PROBE_CLUSTER(apiextensions_v1_api, listCustomResourceDefinition, true)},
        {"NetworkPolicy", NQ_PROBE_NAMESPACED(networking_v1_api, listNamespacedNetworkPolicy, true)},
        {"MutatingWebhookConfiguration",
         NQ_PROBE_CLUSTER(admissionregistration_v1_api, listMutatingWebhookConfiguration, true)},
        {"Service", NQ_PROBE_NAMESPACED(core_v1_api, listNamespacedService, true)},
        {"Ingress", IngressProbe()},
        {"Route", NQ_PROBE_OPENSHIFT(route_openshift_io_v1_api, listNamespacedRoute, true)},
    };
    return table;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A Helm release is known by the Secrets Helm keeps of it, one per revision.
Found ProbeHelmRelease(const k8s_meta_t& m) {
    const std::string labels = "owner=helm,name=" + m.name;
    return FromList(RestCall(K8S_CALL(core_v1_api, listNamespacedSecret), m.ns, boost::none, boost::none,
                             boost::none, boost::none, boost::none, boost::none, labels),
                    true);
}

// The custom-resource probe, where a failed list is an error.
CYmError ProbeCustomResource(const k8s_meta_t& m, Found& f) {
    d::CustomResource cr;
    CYmError e = d::ReadCustomResource(m, cr);
    if (e.IsError()) return e;
    auto list = RestCall(K8S_CALL(apps_v1_api, listNamespacedCRObject), m.ns, cr.plural, cr.group, cr.version,
                         boost::none, boost::none, boost::none, boost::none, boost::none, d::NameSelector(m.name));
    f = FromList(list, false);
    if (!list) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Api failed for cr %s", m.name.c_str());
    return CYmError::Success();
}

}  // namespace

namespace k8s_objects_detail {

CYmError SnapshotVersion(std::string& version) {
    version = k8sclient::snapshotversion;
    if (version == "v1" || version == "v1beta1" || version == "v1alpha1") return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid snapshot version %s", version.c_str());
}

std::string JsonText(const model::ModelBase& m) { return m.toJson().serialize(); }

CYmError ReadCustomResource(const k8s_meta_t& meta, CustomResource& cr) {
    const std::string definition = meta.kind.size() > 4 ? meta.kind.substr(4) : std::string();
    auto crd = RestCall(K8S_CALL(apiextensions_v1_api, readCustomResourceDefinition), definition);
    if (!crd) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd %s not found", definition.c_str());
    auto spec = crd->getSpec();
    auto status = crd->getStatus();
    // The version objects are stored in; a definition that reports none cannot be addressed.
    if (!spec || !status || status->getStoredVersions().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd %s has no stored version", definition.c_str());
    cr.group = spec->getGroup();
    cr.version = status->getStoredVersions().front();
    auto names = spec->getNames();
    cr.plural = names ? names->getPlural() : std::string();
    return CYmError::Success();
}

CYmError Probe(const k8s_meta_t& meta, Presence& presence, ModelPtr* obj) {
    const std::string kind = meta.kind;
    Found found;
    CYmError result;
    const auto& table = ProbeTable();
    auto row = table.find(kind);
    if (row != table.end()) {
        result = row->second(meta, found);
    } else if (StartsWith(kind, "HelmChart")) {
        found = ProbeHelmRelease(meta);
    } else if (StartsWith(kind, "crd-")) {
        result = ProbeCustomResource(meta, found);
        found.first.reset();
    } else {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unsupported type [%s].", kind.c_str());
    }
    if (found.presence != Presence::NotProbed) presence = found.presence;
    if (obj && found.presence == Presence::Present && found.first) *obj = std::move(found.first);
    return result;
}

}  // namespace k8s_objects_detail

CYmError K8sUtils::DoesExist(const k8s_meta_t& meta, bool& exists, ModelPtr* obj) {
    Presence presence = Presence::NotProbed;
    CYmError result = d::Probe(meta, presence, obj);
    if (presence != Presence::NotProbed) exists = presence == Presence::Present;
    return result;
}

CYmError K8sUtils::DoesExistCR(const k8s_meta_t& meta, bool& exists) {
    Found found;
    CYmError result = ProbeCustomResource(meta, found);
    if (found.presence != Presence::NotProbed) exists = found.presence == Presence::Present;
    return result;
}
