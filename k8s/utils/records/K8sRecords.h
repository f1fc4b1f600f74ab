// The plain records every layer passes around, the settings the host may set, and the
// delimiters of the name forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "k8s/utils/Export.h"

namespace io {
namespace kubernetes {
namespace client {
class K8sExec;
}
}  // namespace kubernetes
}  // namespace io

// Separator of resource names: namespace`kind`name[`extra].
static const char K8S_DELIM = '`';
// Separator of the short namespace:name form.
static const char K8S_APP_DELIM = ':';

// Text handed to or taken from the REST client unparsed (raw YAML, snapshot names).
typedef std::string rest_str_t;

// The label (any value) on the objects the library makes for itself: worker pods,
// VolumeSnapshots and restored claims. Discovery passes over them, and the library replaces
// or removes an object only when it carries it.
static const char K8S_ADMIN_LABEL[] = "nq-backup-admin";
inline bool IsOurs(const std::map<std::string, std::string>& labels) {
    return labels.find(K8S_ADMIN_LABEL) != labels.end();
}
// The one container of the worker pods the library starts for a claim.
static const char K8S_WORKER_CONTAINER[] = "nqcontainer";

// A reference to one object, or to one of the pseudo-kinds "HelmChart", "Label",
// "ConsistentVolumeGroup" and "crd-<definition name>".
struct k8s_meta_t {
    std::string kind;
    std::string name;
    std::string uid;
    std::string ns;
    int32_t running = 0;
    std::map<std::string, std::string> labels;
    // The group and version the object was made in, where a record names it (a Helm
    // release's manifest); empty where only the kind is known.
    std::string apiVersion;

    k8s_meta_t() = default;
    // Note the order: name, kind, namespace.
    k8s_meta_t(std::string name_, std::string kind_, std::string ns_)
        : kind(std::move(kind_)), name(std::move(name_)), ns(std::move(ns_)) {}
};

// What the library makes an object for, written on it as its mark (k8s_ownership::Mark):
// the snapshot `snapshot` of the application `app` (its kind and name, in the object's
// namespace). An empty `app` marks an object made for no application's snapshot (the host's
// map of a claim), which no application's removal takes.
struct k8s_made_for_t {
    k8s_meta_t app;
    std::string snapshot;
};

struct k8s_storage_prov_t {
    std::string name;
    std::string provisioner;
    std::string snapshot_class;  // empty: volumes of this class cannot be snapshotted
    bool csi = false;
};

struct k8s_pvc_t {
    k8s_meta_t meta{"", "PersistentVolumeClaim", ""};
    uint64_t size = 0;
    std::string volume_mode = "Filesystem";
    std::string access_mode;
    std::string volume_name;
    std::string snapshot_source;
    std::string clone_name;
    std::string source_claim;
    k8s_storage_prov_t storage;
    std::string node_name;
    std::string service_account;
};

struct k8s_app_t {
    k8s_meta_t meta;
    k8s_meta_t owner;
    std::vector<k8s_pvc_t> volumes;
    std::vector<k8s_meta_t> resources;
    bool block_mode = false;
    std::string image_registry;
    std::string image_secret;
};

enum k8s_vol_mount_t {
    K8S_VOL_MOUNT_AUTO = 0,
    K8S_VOL_MOUNT_FS = 1,
    K8S_VOL_MOUNT_BLOCK = 2,
};

struct k8s_vol_t {
    std::string name;
    k8s_pvc_t pvc;
    bool bound = false;
    std::string pod;
    std::string container;
    std::string mount_path;
    std::string device_path;
    k8s_vol_mount_t mount_type = K8S_VOL_MOUNT_AUTO;
    std::shared_ptr<io::kubernetes::client::K8sExec> exec;
    // File systems: where the pod mounts the whole claim writable, which writes take (an
    // empty path: no container does); and whether it mounts the claim only through
    // sub-paths, `container` and `mount_path` then seeing a part of it.
    std::string write_container;
    std::string write_path;
    bool sub_path_only = false;
    // The name under which the last comparison of a listing through this record kept its
    // earlier listing in the pod: what a read of what changed through it compares with.
    std::string listing;
    // Whether a comparison was made through this record; `listing` is then empty only when
    // the last one failed.
    bool compared = false;
};

struct k8s_exec_ctx_t {
    std::string ns;
    std::string pod;
    std::string container;  // empty: the pod's default container
};

// Settings the host sets before calling the library; no instances.
struct NQ_EXPORT k8s_config_t {
    static int snap_wait_time;  // minutes
    static int pod_wait_time;   // minutes
    static bool helm_chart_backup;
    static std::string image_registry;
    static std::string image_secret;
    static bool use_app_registry;
    static bool use_input_registry;
    static std::string tmp_dir;
    static std::string auth_user;
    // Seconds a pod exec stream may go without a byte in either direction while the library
    // waits on it, and the longest a helm command may run, before either is given up (an
    // error naming the pod and command, or helm killed). Long enough for a slow quiesce or a
    // find over a large tree; 0 or less: no limit.
    static int idle_timeout;
};
