// Export of an application's objects as cleansed YAML manifests.
#include <functional>
#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"  // before the list helpers, which use it
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"

namespace {

// Reads one object as YAML into `raw`; false when the read failed (RestCall has logged why).
using ReadYaml = std::function<bool(const k8s_meta_t&, const std::string& contentType, std::string& raw)>;

struct KindRead {
    const char* kind;
    const char* missing;  // message when the read fails; %s is the resource name
    ReadYaml read;
};

#define READ_NAMESPACED(member, method)                                                    \
    [](const k8s_meta_t& m, const std::string& type, std::string& raw) {                  \
        return RestCall(K8S_CALL(member, method), m.name, m.ns, type, raw) != nullptr;     \
    }
#define READ_CLUSTER(member, method)                                                       \
    [](const k8s_meta_t& m, const std::string& type, std::string& raw) {                  \
        return RestCall(K8S_CALL(member, method), m.name, type, raw) != nullptr;           \
    }
// The snapshot API of the version the storage scan found, taken at the moment of the read.
#define READ_SNAPSHOT(method, ...)                                                                         \
    [](const k8s_meta_t& m, const std::string& type, std::string& raw) {                                  \
        const std::string version = k8sclient::snapshotversion;                                           \
        if (version == "v1") return RestCall(K8S_CALL(storage_v1_api, method), __VA_ARGS__, type, raw) != nullptr; \
        if (version == "v1beta1")                                                                         \
            return RestCall(K8S_CALL(storage_v1beta1_api, method), __VA_ARGS__, type, raw) != nullptr;   \
        return RestCall(K8S_CALL(storage_v1alpha1_api, method), __VA_ARGS__, type, raw) != nullptr;      \
    }

// networking.k8s.io/v1beta1 is gone from clusters since 1.22; v1 where it is served.
bool ReadIngress(const k8s_meta_t& m, const std::string& type, std::string& raw) {
    if (IsK8sTypeExist("Ingress", [] { return k8sclient::Current()->networking_v1_api->getAPIResources(); }))
        return RestCall(K8S_CALL(networking_v1_api, readNamespacedIngress), m.name, m.ns, type, raw) != nullptr;
    return RestCall(K8S_CALL(networking_v1beta1_api, readNamespacedIngress), m.name, m.ns, type, raw) != nullptr;
}

const char kAppMissing[] = "App [%s] not found";
const char kVolumeMissing[] = "pvc [%s] not found";

const std::vector<KindRead>& KindReads() {
    static const std::vector<KindRead> reads = {
        {"Pod", kAppMissing, READ_NAMESPACED(core_v1_api, readNamespacedPod)},
        {"Deployment", kAppMissing, READ_NAMESPACED(apps_v1_api, readNamespacedDeployment)},
        {"StatefulSet", kAppMissing, READ_NAMESPACED(apps_v1_api, readNamespacedStatefulSet)},
        {"DaemonSet", kAppMissing, READ_NAMESPACED(apps_v1_api, readNamespacedDaemonSet)},
        {"DeploymentConfig", kAppMissing, READ_NAMESPACED(apps_openshift_io_v1_api, readNamespacedDeploymentConfig)},
        {"Namespace", kAppMissing, READ_CLUSTER(core_v1_api, readNamespace)},
        {"ConfigMap", kAppMissing, READ_NAMESPACED(core_v1_api, readNamespacedConfigMap)},
        {"Secret", kAppMissing, READ_NAMESPACED(core_v1_api, readNamespacedSecret)},
        {"ServiceAccount", kAppMissing, READ_NAMESPACED(core_v1_api, readNamespacedServiceAccount)},
        {"Role", kAppMissing, READ_NAMESPACED(rbac_authorization_v1_api, readNamespacedRole)},
        {"RoleBinding", kAppMissing, READ_NAMESPACED(rbac_authorization_v1_api, readNamespacedRoleBinding)},
        {"ClusterRole", kAppMissing, READ_CLUSTER(rbac_authorization_v1_api, readClusterRole)},
        {"ClusterRoleBinding", kAppMissing, READ_CLUSTER(rbac_authorization_v1_api, readClusterRoleBinding)},
        {"NetworkPolicy", kAppMissing, READ_NAMESPACED(networking_v1_api, readNamespacedNetworkPolicy)},
        {"MutatingWebhookConfiguration", "MutatingWebhookConfiguration [%s] not found",
         READ_CLUSTER(admissionregistration_v1_api, readMutatingWebhookConfiguration)},
        {"Service", kAppMissing, READ_NAMESPACED(core_v1_api, readNamespacedService)},
        {"Ingress", kAppMissing, ReadIngress},
        {"Route", kAppMissing, READ_NAMESPACED(route_openshift_io_v1_api, readNamespacedRoute)},
        {"StorageClass", kVolumeMissing, READ_CLUSTER(storage_v1_api, readStorageClass)},
        {"PersistentVolumeClaim", kVolumeMissing, READ_NAMESPACED(core_v1_api, readNamespacedPersistentVolumeClaim)},
        {"PersistentVolume", kVolumeMissing, READ_CLUSTER(core_v1_api, readPersistentVolume)},
        {"VolumeSnapshotClass", kVolumeMissing, READ_SNAPSHOT(readVolumeSnapshotClass, m.name)},
        {"VolumeSnapshot", kVolumeMissing, READ_SNAPSHOT(readNamespacedVolumeSnapshot, m.name, m.ns)},
        {"VolumeSnapshotContent", kVolumeMissing, READ_SNAPSHOT(readVolumeSnapshotContent, m.name)},
        {"CustomResourceDefinition", "crd [%s] not found",
         READ_CLUSTER(apiextensions_v1_api, readCustomResourceDefinition)},
    };
    return reads;
}

const KindRead* FindKind(const std::string& kind) {
    for (const auto& row : KindReads())
        if (kind == row.kind) return &row;
    return nullptr;
}

}  // namespace

CYmError K8sUtils::ExportCR(const k8s_meta_t& meta, rest_str_t& raw) {
    const std::string definition = meta.kind.substr(4);
    auto crd = RestCall(K8S_CALL(apiextensions_v1_api, readCustomResourceDefinition), definition);
    if (!crd) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "api failed");
    auto spec = crd->getSpec();
    auto status = crd->getStatus();
    auto names = spec ? spec->getNames() : nullptr;
    if (!spec || !names || !status || status->getStoredVersions().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd [%s] names no group, plural or stored version",
                                       definition.c_str());
    const std::string group = spec->getGroup();
    const std::string version = status->getStoredVersions().front();
    const std::string plural = names->getPlural();
    const std::string contentType = "application/yaml";
    auto object = RestCall(K8S_CALL(apps_v1_api, readNamespacedCRObject), meta.name, meta.ns, group, version, plural,
                           contentType, raw);
    if (!object) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "cr [%s] not found", meta.name.c_str());
    return CYmError::Success();
}

CYmError K8sUtils::Export(const std::vector<k8s_meta_t>& resources, k8s_manifests_t& manifests) {
    const std::string contentType = "application/yaml";
    for (const auto& meta : resources) {
        const std::string key = FullResourceName(meta.ns, meta.kind, meta.name, "");
        std::string raw;
        if (const KindRead* row = FindKind(meta.kind)) {
            if (!row->read(meta, contentType, raw))
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, row->missing, key.c_str());
        } else if (meta.kind.rfind("crd-", 0) == 0) {
            CYmError err = ExportCR(meta, raw);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        } else if (meta.kind == "HelmChart") {
            continue;  // its objects are listed, and exported, one by one
        } else {
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "fail to recognize kind %s", meta.kind.c_str());
        }
        if (raw.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "config [%s] is empty", key.c_str());
        std::string manifest;
        CYmError err = CleanseConfig(raw, manifest);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        manifests.emplace_back(key, std::move(manifest));
    }
    return CYmError::Success();
}
