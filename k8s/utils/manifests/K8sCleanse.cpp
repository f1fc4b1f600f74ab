// Cleansing of live objects into portable manifests, and manifests to the JSON the
// client's model readers take.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/manifests/K8sYamlEmit.h"

namespace k8s_manifests_detail {

// The default emitter writes a quoted scalar plain, so "8080" or "true" would come back
// as a number or a boolean, which the API server refuses where it wants a string (labels,
// annotations, ConfigMap data). Scalars quoted in the input (tag "!") stay quoted.
void Emit(YAML::Emitter& out, const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (!tag.empty() && tag != "?" && tag != "!") out << YAML::VerbatimTag(tag);
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            out << YAML::Null;
            break;
        case YAML::NodeType::Scalar:
            // Escaped, a value with a YAML 1.1 line break reads the same to the server as to us.
            if (K8sUtils::HoldsYaml11Break(node.Scalar()))
                out << YAML::DoubleQuoted << YAML::EscapeNonAscii;
            else if (tag == "!")
                out << YAML::DoubleQuoted;
            out << node.Scalar();
            break;
        case YAML::NodeType::Sequence:
            if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
            if (node.Style() == YAML::EmitterStyle::Block) out << YAML::Block;
            out << YAML::BeginSeq;
            for (const auto& entry : node) Emit(out, entry);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Map:
            if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
            if (node.Style() == YAML::EmitterStyle::Block) out << YAML::Block;
            out << YAML::BeginMap;
            for (const auto& pair : node) {
                out << YAML::Key;
                Emit(out, pair.first);
                out << YAML::Value;
                Emit(out, pair.second);
            }
            out << YAML::EndMap;
            break;
    }
}

std::string Emitted(const YAML::Node& node) {
    YAML::Emitter out;
    Emit(out, node);
    if (!out.good()) throw std::runtime_error(out.GetLastError());
    return std::string(out.c_str(), out.size());
}

}  // namespace k8s_manifests_detail

namespace {

// Lookups never add anything to the tree: an absent key, or a parent that is absent, null
// or a sequence, gives an undefined node. Only a scalar on the path is an error, because
// then the object is not shaped the way its kind says.
YAML::Node At(const YAML::Node& node, const std::string& key) {
    if (!node.IsDefined() || node.IsNull() || node.IsSequence()) return YAML::Node(YAML::NodeType::Undefined);
    if (node.IsScalar()) throw std::runtime_error("key [" + key + "] looked up in a scalar");
    const YAML::Node found = node[key];  // const lookup: an absent key yields a detached node
    if (!found.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
    return found;
}

YAML::Node At(const YAML::Node& node, std::initializer_list<const char*> path) {
    YAML::Node cur = node;
    for (const char* key : path) cur.reset(At(cur, key));  // reset rebinds; = would overwrite
    return cur;
}

void Remove(YAML::Node node, const std::string& key) {
    if (node.IsDefined() && node.IsMap()) node.remove(key);
}

std::string Str(const YAML::Node& node, const std::string& what) {
    if (!node.IsDefined() || !node.IsScalar()) throw std::runtime_error(what + " is not a string");
    return node.Scalar();
}

// Sets the last key of `path`, making absent or null parent maps on the way; a key that
// exists keeps its place, a new one goes last.
void Set(YAML::Node root, std::initializer_list<const char*> path, const std::string& value) {
    YAML::Node cur = root;
    auto last = path.end() - 1;
    for (auto it = path.begin(); it != last; ++it) {
        YAML::Node next = At(cur, *it);
        if (!next.IsDefined() || next.IsNull()) {
            cur[*it] = YAML::Node(YAML::NodeType::Map);
            next.reset(At(cur, *it));
        } else if (!next.IsMap()) {
            throw std::runtime_error(std::string("key [") + *it + "] is not a map");
        }
        cur.reset(next);
    }
    cur[*last] = value;
}

// The entries of a sequence that `keep` accepts, replacing it, or removing its key when
// none is left.
void Filter(YAML::Node parent, const std::string& key, const std::function<bool(const YAML::Node&)>& keep) {
    YAML::Node list = At(parent, key);
    YAML::Node kept(YAML::NodeType::Sequence);
    if (list.IsDefined() && list.IsSequence()) {
        kept.SetStyle(list.Style());
        for (const auto& entry : list)
            if (keep(entry)) kept.push_back(entry);
    }
    if (kept.size() == 0)
        Remove(parent, key);
    else
        parent[key] = kept;
}

void ForEach(const YAML::Node& list, const std::function<void(YAML::Node)>& visit) {
    if (!list.IsDefined() || !list.IsSequence()) return;
    for (auto entry : list) visit(entry);
}

// The service-account token volume is the cluster's own; a restore gets a new one.
void CleansePod(YAML::Node root) {
    YAML::Node spec = At(root, "spec");
    Remove(spec, "nodeName");
    std::string token;
    Filter(spec, "volumes", [&](const YAML::Node& volume) {
        const std::string name = Str(At(volume, "name"), "volume name");
        if (name.find("default-token") == std::string::npos) return true;
        token = name;
        return false;
    });
    ForEach(At(spec, "containers"), [&](YAML::Node container) {
        Filter(container, "volumeMounts",
               [&](const YAML::Node& mount) { return Str(At(mount, "name"), "volume mount name") != token; });
    });
}

// Token secrets are made anew for the account; only the pull secrets it names are kept.
void CleanseServiceAccount(YAML::Node root) {
    const YAML::Node pulls = At(root, "imagePullSecrets");
    const YAML::Node secrets = At(root, "secrets");
    YAML::Node kept(YAML::NodeType::Sequence);
    ForEach(pulls, [&](YAML::Node pull) {
        const YAML::Node pullName = At(pull, "name");
        if (!pullName.IsDefined() || !pullName.IsScalar()) return;
        if (!secrets.IsDefined() || !secrets.IsSequence()) return;
        for (const auto& secret : secrets) {
            const YAML::Node name = At(secret, "name");
            if (name.IsDefined() && name.IsScalar() && name.Scalar() == pullName.Scalar()) {
                kept.push_back(secret);
                break;
            }
        }
    });
    if (kept.size() == 0)
        Remove(root, "secrets");
    else
        root["secrets"] = kept;
}

// Addresses and ports the cluster allocated would collide with the original's. A Service
// that has no address (ExternalName) has none to drop.
void CleanseService(YAML::Node root) {
    YAML::Node spec = At(root, "spec");
    const YAML::Node clusterIP = At(spec, "clusterIP");
    if (clusterIP.IsDefined() && Str(clusterIP, "spec.clusterIP") != "None") {
        Remove(spec, "clusterIP");
        Remove(spec, "clusterIPs");
    }
    Remove(spec, "healthCheckNodePort");
    ForEach(At(spec, "ports"), [](YAML::Node port) { Remove(port, "nodePort"); });
}

void CleanseStatefulSet(YAML::Node root) {
    ForEach(At(root, {"spec", "volumeClaimTemplates"}), [](YAML::Node claim) {
        Remove(At(claim, "metadata"), "creationTimestamp");
        Remove(claim, "status");
    });
}

// Unless a Job chose its selector itself, its selector and its pods' uid and name labels are
// the server's, made from the Job's uid: sent again they name the old Job, and the server
// refuses them. A CronJob's template has none: its Jobs get theirs when they are made.
void CleanseJob(YAML::Node root) {
    if (Str(At(root, "apiVersion"), "apiVersion") != "batch/v1") return;
    YAML::Node spec = At(root, "spec");
    const YAML::Node manual = At(spec, "manualSelector");
    if (manual.IsDefined() && manual.IsScalar() && manual.Scalar() == "true") return;
    Remove(spec, "selector");
    const YAML::Node labels = At(spec, {"template", "metadata", "labels"});
    for (const char* label :
         {"controller-uid", "batch.kubernetes.io/controller-uid", "job-name", "batch.kubernetes.io/job-name"})
        Remove(labels, label);
}

const char kSnapshotV1alpha1[] = "snapshot.storage.k8s.io/v1alpha1";

// A restored snapshot is pre-provisioned: it names its content instead of a claim.
void CleanseVolumeSnapshot(YAML::Node root) {
    if (Str(At(root, "apiVersion"), "apiVersion") == kSnapshotV1alpha1) {
        Remove(At(root, "spec"), "source");
        return;
    }
    Remove(At(root, {"spec", "source"}), "persistentVolumeClaimName");
    Set(root, {"spec", "source", "volumeSnapshotContentName"},
        Str(At(root, {"status", "boundVolumeSnapshotContentName"}), "status.boundVolumeSnapshotContentName"));
}

// A restored content points at the storage snapshot, not at the volume it came from.
void CleanseVolumeSnapshotContent(YAML::Node root) {
    YAML::Node spec = At(root, "spec");
    if (Str(At(root, "apiVersion"), "apiVersion") == kSnapshotV1alpha1) {
        Remove(spec, "persistentVolumeRef");
        Remove(At(spec, "volumeSnapshotRef"), "uid");
        Remove(At(spec, "volumeSnapshotRef"), "resourceVersion");
        Remove(At(spec, "csiVolumeSnapshotSource"), "creationTime");
        Remove(At(spec, "csiVolumeSnapshotSource"), "restoreSize");
        return;
    }
    Remove(At(spec, "source"), "volumeHandle");
    Set(root, {"spec", "source", "snapshotHandle"}, Str(At(root, {"status", "snapshotHandle"}), "status.snapshotHandle"));
    Remove(At(spec, "volumeSnapshotRef"), "uid");
    Remove(At(spec, "volumeSnapshotRef"), "resourceVersion");
}

std::string Cleanse(const std::string& config, std::string& kind) {
    YAML::Node root = YAML::Load(config);
    if (!root.IsMap()) throw std::runtime_error("the object is not a map");
    kind = Str(At(root, "kind"), "kind");

    YAML::Node metadata = At(root, "metadata");
    // Finalizers name controllers of this cluster, which a restore elsewhere may not run.
    for (const char* key : {"creationTimestamp", "resourceVersion", "selfLink", "uid", "managedFields", "finalizers"})
        Remove(metadata, key);
    if (kind == "PersistentVolumeClaim" || kind == "Namespace")
        Remove(metadata, "annotations");
    else
        Remove(At(metadata, "annotations"), "kubectl.kubernetes.io/last-applied-configuration");
    if (kind == "Deployment" || kind == "StatefulSet") Remove(At(root, {"spec", "template", "metadata"}), "creationTimestamp");

    if (kind == "Pod")
        CleansePod(root);
    else if (kind == "ServiceAccount")
        CleanseServiceAccount(root);
    else if (kind == "Service")
        CleanseService(root);
    else if (kind == "StatefulSet")
        CleanseStatefulSet(root);
    else if (kind == "Job")
        CleanseJob(root);
    else if (kind == "VolumeSnapshot")
        CleanseVolumeSnapshot(root);
    else if (kind == "VolumeSnapshotContent")
        CleanseVolumeSnapshotContent(root);
    Remove(root, "status");

    return k8s_manifests_detail::Emitted(root) + "\n\n";
}

}  // namespace

CYmError K8sUtils::CleanseConfig(const std::string& config, std::string& cleansed) {
    std::string kind;
    std::string reason;
    try {
        cleansed = Cleanse(config, kind);
        return CYmError::Success();
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown exception";
    }
    // A Secret's values must not reach a log; nor those of an object whose kind is unknown.
    const bool secret = kind.empty() || kind == "Secret";
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Config cleansing failed with unhandled exception: %s. config: %s",
                                   reason.c_str(), secret ? "" : config.c_str());
}

bool K8sUtils::HoldsYaml11Break(const std::string& text) {
    for (const char* mark : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

CYmError K8sUtils::YamlToJson(const std::string& yaml, std::string& json) {
    std::string reason;
    try {
        const YAML::Node root = YAML::Load(yaml);
        YAML::Emitter out;
        out.SetSeqFormat(YAML::Flow);
        out.SetMapFormat(YAML::Flow);
        // JSON has no "~": a null is written as JSON's null; control characters as \u00XX.
        out.SetNullFormat(YAML::LowerNull);
        out.SetOutputCharset(YAML::EscapeAsJson);
        out << YAML::DoubleQuoted << root;
        if (!out.good()) throw std::runtime_error(out.GetLastError());
        json.assign(out.c_str(), out.size());
        return CYmError::Success();
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown exception";
    }
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "conversion failed with unhandled exception: %s", reason.c_str());
}
