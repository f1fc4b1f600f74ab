// Restore of an application from a manifest set: its configuration objects, then the
// application itself with its saved snapshots and claims, and worker pods through which
// the data is written back.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "client/Hex.h"
#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCustomKind.h"
#include "k8s/K8sOwnership.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateEngine.h"
#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/helm/K8sReleaseOutside.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/objects/K8sDeleteTemplates.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;

namespace {

const char kClaimKind[] = "PersistentVolumeClaim";

// ---- Configuration objects ----

template <typename Model>
using TypedCreate = CYmError (*)(const k8s_meta_t&, std::shared_ptr<Model>, std::shared_ptr<Model>&, bool);

// A side effect the API no longer accepts is declared as none.
void KnownSideEffects(model::MutatingWebhookConfigurationV1& config, const k8s_meta_t&) {
    for (const auto& hook : config.getWebhooks())
        if (hook && hook->getSideEffects() == "Unknown") hook->setSideEffects("None");
}

// A restored object keeps its saved owners only where one of them is there, whose object
// it then stays; where none is (another namespace, an owner since gone) it is made owning
// nothing: naming an owner that is gone, the garbage collector would remove it at once.
template <typename Model>
CYmError OwnedWhereTheOwnerIs(Model& object, const k8s_meta_t& meta) {
    auto metadata = object.getMetadata();
    if (!metadata || metadata->getOwnerReferences().empty()) return CYmError::Success();
    bool present = false;
    CYmError err = k8s_ownership::AnyOwnerPresent(meta.ns, *metadata, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) metadata->unsetOwnerReferences();
    return CYmError::Success();
}

// Whether the live object of meta's name is there, and its metadata when it is.
CYmError LookLive(const k8s_meta_t& meta, bool& present, model::ObjectMetaV1& live) {
    std::shared_ptr<model::ModelBase> found;
    CYmError err = k8s_ownership::Look(meta, present, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    const web::json::value metadata = found ? found->getField("metadata") : web::json::value();
    if (present && metadata.is_object()) live.fromJson(metadata);
    return CYmError::Success();
}

// Whether `live`, the metadata of an object there, is the garbage collector's: it names
// owners and none of them is there (the application an overwrite has just deleted, say).
// Left in place, it would be gone once the import has answered.
CYmError OwnersGone(const std::string& ns, model::ObjectMetaV1& live, bool& gone) {
    gone = false;
    if (live.getOwnerReferences().empty()) return CYmError::Success();
    bool owned = false;
    CYmError err = k8s_ownership::AnyOwnerPresent(ns, live, owned);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    gone = !owned;
    return CYmError::Success();
}

// An object being deleted (its finalizers at work) is waited for until it has gone, so that
// what the restore makes takes its place rather than going with it; still there after a
// namespaced deletion's budget of the host's sleep, the call fails naming it.
CYmError AwaitGone(const k8s_meta_t& meta) {
    k8s_wait::Pacer pacer(uint64_t(k8s_delete_detail::kNamespacedBudget) * 1000, k8s_delete_detail::kPauseMs,
                          __FILE__, __LINE__);
    CYmError err;
    bool present = true;
    k8s_wait::LookUntilSettled(pacer, [&](bool) {
        err = k8s_ownership::Look(meta, present);
        return err.IsError() || !present;
    });
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (present)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                       "%s [%s] in namespace [%s] is being deleted and is still there after %d s: it "
                                       "cannot be made again",
                                       meta.kind.c_str(), meta.name.c_str(), meta.ns.c_str(),
                                       k8s_delete_detail::kNamespacedBudget);
    return CYmError::Success();
}

// The same of the live object of meta's name, false when it is not there; one being deleted is
// awaited (AwaitGone), and then not there.
CYmError Collected(const k8s_meta_t& meta, bool& collected) {
    collected = false;
    bool present = false;
    model::ObjectMetaV1 live;
    CYmError err = LookLive(meta, present, live);
    if (err.IsError() || !present) return err;
    if (!live.getDeletionTimestamp().empty()) return AwaitGone(meta);
    return OwnersGone(meta.ns, live, collected);
}

template <typename Model>
CYmError ReadTyped(const k8s_meta_t& meta, const std::string& manifest, std::shared_ptr<Model>& body) {
    body = std::make_shared<Model>();
    return std::is_same<Model, model::NamespaceV1>::value ? K8sUtils::Import(meta, manifest, body)
                                                            : K8sUtils::ImportNamespaced(meta, manifest, body);
}

template <typename Model>
CYmError CheckTyped(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<Model> body;
    return ReadTyped(meta, manifest, body);
}

template <typename Model, TypedCreate<Model> create, bool replace, void (*edit)(Model&, const k8s_meta_t&) = nullptr>
CYmError RestoreTyped(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<Model> body;
    CYmError err = ReadTyped(meta, manifest, body);
    if (err.IsError()) return err;
    if constexpr (edit != nullptr) edit(*body, meta);
    err = OwnedWhereTheOwnerIs(*body, meta);
    if (err.IsError()) return err;
    // An object left where it exists is made again when its owners have gone, and once it has
    // gone when it is being deleted.
    bool collected = false;
    if (!replace) {
        err = Collected(meta, collected);
        if (err.IsError()) return err;
    }
    std::shared_ptr<Model> created;
    return create(meta, body, created, replace || collected);
}

// ---- ConfigMaps and Secrets ----

std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// A live object being deleted that its finalizers hold cannot take the saved values: it would
// be waited for, for good where their controller does not run.
CYmError HeldDeletion(const k8s_meta_t& meta, const std::vector<std::string>& finalizers) {
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22,
                                   "%s [%s] in namespace [%s] is being deleted and waits on its finalizers [%s]; it is "
                                   "left as it is",
                                   meta.kind.c_str(), meta.name.c_str(), meta.ns.c_str(), Joined(finalizers).c_str());
}

// Before an overwrite deletes anything: the ConfigMap or Secret of the set that its restore
// would find held so is found now.
CYmError NotHeld(const k8s_meta_t& meta) {
    bool present = false;
    model::ObjectMetaV1 live;
    CYmError err = LookLive(meta, present, live);
    if (err.IsError()) return err;
    if (present && !live.getDeletionTimestamp().empty() && !live.getFinalizers().empty())
        return HeldDeletion(meta, live.getFinalizers());
    return CYmError::Success();
}

// A ConfigMap or Secret the application reads takes its saved values. One that exists is
// replaced in place, keeping the finalizers this cluster's controllers put on it: deleted
// and made again it would wait on them, for good where their controller does not run. One
// that cannot be replaced in place (its type changed, it is immutable) is deleted and made
// again, and one already being deleted is waited for, unless a finalizer holds it: then
// the call fails at once, naming the object and its finalizers, with nothing deleted.
template <typename K, TypedCreate<typename K::Model> create, void (*edit)(typename K::Model&, const k8s_meta_t&),
          bool (*select)(const typename K::Model&)>
CYmError RestoreReplaced(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<typename K::Model> body;
    CYmError err = ReadTyped(meta, manifest, body);
    if (err.IsError()) return err;
    if (!select(*body)) return CYmError::Success();
    edit(*body, meta);
    err = OwnedWhereTheOwnerIs(*body, meta);
    if (err.IsError()) return err;
    bool present = false;
    model::ObjectMetaV1 live;
    err = LookLive(meta, present, live);
    if (err.IsError()) return err;
    const std::vector<std::string> finalizers = live.getFinalizers();
    std::shared_ptr<typename K::Model> created;
    if (!present) {
        err = k8s_create_detail::Send<K>(meta, created, k8s_create_detail::Owned::Kept, body);
        return err.IsError() ? err.Push(RJ_LOCATION) : err;
    }
    // One an owner that is there made stays that owner's, as it is.
    if (!body->getMetadata()->getOwnerReferences().empty()) return create(meta, body, created, true);
    if (!live.getDeletionTimestamp().empty()) {
        if (!finalizers.empty()) return HeldDeletion(meta, finalizers);
        return create(meta, body, created, true);
    }
    body->getMetadata()->setResourceVersion(live.getResourceVersion());
    if (!finalizers.empty()) body->getMetadata()->setFinalizers(finalizers);
    err = k8s_create_detail::Replace<K>(meta, body);
    if (!err.IsError()) return err;
    if (!finalizers.empty())
        return RJErrorUtil::PushErrNo(err, RJ_LOCATION, 22,
                                      "%s [%s] in namespace [%s] cannot be replaced in place, and its deletion would "
                                      "wait on its finalizers [%s]; it is left as it is",
                                      meta.kind.c_str(), meta.name.c_str(), meta.ns.c_str(),
                                      Joined(finalizers).c_str());
    body->getMetadata()->unsetResourceVersion();
    return create(meta, body, created, true);
}

template <typename Model>
void Unedited(Model&, const k8s_meta_t&) {}

template <typename Model>
bool Every(const Model&) {
    return true;
}

const char kAccountTokenType[] = "kubernetes.io/service-account-token";

bool IsAccountToken(const model::SecretV1& secret) { return secret.getType() == kAccountTokenType; }
bool NotAccountToken(const model::SecretV1& secret) { return !IsAccountToken(secret); }

// An account's token is the cluster's to make for the restored account: the saved one acts
// as the source's account, in its namespace and with its grants, and the saved uid names an
// account this cluster does not have (its token controller removes such a Secret).
void WithoutAccountToken(model::SecretV1& secret, const k8s_meta_t&) {
    std::map<std::string, std::string> data = secret.getData();
    for (const char* filled : {"token", "ca.crt", "namespace"}) data.erase(filled);
    secret.setData(data);
    auto metadata = secret.getMetadata();
    std::map<std::string, std::string> annotations = metadata->getAnnotations();
    annotations.erase("kubernetes.io/service-account.uid");
    metadata->setAnnotations(annotations);
}

// A pull secret the set holds only because the pods' account names it is the namespace's:
// every pod that runs as that account pulls with it, other applications' too, and its user
// rotates it there. It is made where the namespace has none, or only one that is going (being
// deleted, which is waited for unless a finalizer holds it, or taken by its owners' garbage
// collection), and otherwise left as it is, whether the restore overwrites or not.
CYmError RestoreShared(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<model::SecretV1> body;
    CYmError err = ReadTyped(meta, manifest, body);
    if (err.IsError()) return err;
    err = OwnedWhereTheOwnerIs(*body, meta);
    if (err.IsError()) return err;
    bool present = false;
    model::ObjectMetaV1 live;
    err = LookLive(meta, present, live);
    if (err.IsError()) return err;
    bool going = present && !live.getDeletionTimestamp().empty();
    if (going && !live.getFinalizers().empty()) return HeldDeletion(meta, live.getFinalizers());
    if (present && !going) {
        err = OwnersGone(meta.ns, live, going);
        if (err.IsError()) return err;
    }
    if (present && !going) {
        k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__,
                              "pull secret [%s] in namespace [%s], which the set holds because the pods' account "
                              "names it, is the namespace's own there: left as it is",
                              meta.name.c_str(), meta.ns.c_str());
        return CYmError::Success();
    }
    std::shared_ptr<model::SecretV1> created;
    return K8sUtils::CreateSecret(meta, body, created, going);
}

// A definition goes out as the YAML it was saved as: it must be one.
CYmError CheckDefinition(const k8s_meta_t&, const std::string& manifest) {
    std::string json;
    return K8sUtils::YamlToJson(manifest, json);
}

CYmError RestoreDefinition(const k8s_meta_t& meta, const std::string& manifest) {
    // One that is there is left as it is; one being deleted is made again once it has gone.
    bool collected = false;
    CYmError err = Collected(meta, collected);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    rest_str_t text = manifest;
    std::shared_ptr<model::CustomResourceDefinitionV1> created;
    return K8sUtils::CreateCRD(meta, text, created, false);
}

// The order configuration objects are restored in: what others refer to first. ConfigMaps
// and Secrets are replaced, so that the restored application reads the saved values.
// Objects left where they exist are made again where their owners have gone.
struct ConfigPass {
    const char* kind;
    CYmError (*restore)(const k8s_meta_t&, const std::string&);
    // Reads the manifest as the restore does, and makes nothing.
    CYmError (*check)(const k8s_meta_t&, const std::string&);
    // What of the live object would fail the restore, told before an overwrite deletes.
    CYmError (*live)(const k8s_meta_t&) = nullptr;
    // The restore of a Secret the set holds only because an account names it (shared); null:
    // restored as the others.
    CYmError (*shared)(const k8s_meta_t&, const std::string&) = nullptr;
};
const ConfigPass kConfigPasses[] = {
    {"Namespace", &RestoreTyped<model::NamespaceV1, &K8sUtils::CreateNamespace, false>,
     &CheckTyped<model::NamespaceV1>},
    {"ConfigMap",
     &RestoreReplaced<k8s_kinds::ConfigMap, &K8sUtils::CreateConfigMap, &Unedited<model::ConfigMapV1>,
                      &Every<model::ConfigMapV1>>,
     &CheckTyped<model::ConfigMapV1>, &NotHeld},
    {"Secret",
     &RestoreReplaced<k8s_kinds::Secret, &K8sUtils::CreateSecret, &Unedited<model::SecretV1>, &NotAccountToken>,
     &CheckTyped<model::SecretV1>, &NotHeld, &RestoreShared},
    {"ServiceAccount", &RestoreTyped<model::ServiceAccountV1, &K8sUtils::CreateSA, false>,
     &CheckTyped<model::ServiceAccountV1>},
    // An account's token once its account is there, for the cluster to fill for that account.
    {"Secret", &RestoreReplaced<k8s_kinds::Secret, &K8sUtils::CreateSecret, &WithoutAccountToken, &IsAccountToken>,
     &CheckTyped<model::SecretV1>, &NotHeld},
    {"Role", &RestoreTyped<model::RoleV1, &K8sUtils::CreateRole, false>, &CheckTyped<model::RoleV1>},
    {"RoleBinding", &RestoreTyped<model::RoleBindingV1, &K8sUtils::CreateRoleBinding, false>,
     &CheckTyped<model::RoleBindingV1>},
    {"ClusterRole", &RestoreTyped<model::ClusterRoleV1, &K8sUtils::CreateClusterRole, false>,
     &CheckTyped<model::ClusterRoleV1>},
    {"ClusterRoleBinding", &RestoreTyped<model::ClusterRoleBindingV1, &K8sUtils::CreateClusterRoleBinding, false>,
     &CheckTyped<model::ClusterRoleBindingV1>},
    {"NetworkPolicy", &RestoreTyped<model::NetworkPolicyV1, &K8sUtils::CreateNetworkPolicy, false>,
     &CheckTyped<model::NetworkPolicyV1>},
    {"MutatingWebhookConfiguration", &RestoreTyped<model::MutatingWebhookConfigurationV1,
                                                   &K8sUtils::CreateWebHookConfig, false, &KnownSideEffects>,
     &CheckTyped<model::MutatingWebhookConfigurationV1>},
    {"Service", &RestoreTyped<model::ServiceV1, &K8sUtils::CreateSvc, false>, &CheckTyped<model::ServiceV1>},
    {"Ingress", &RestoreTyped<model::IngressV1beta1Networking, &K8sUtils::CreateIngress, false>,
     &CheckTyped<model::IngressV1beta1Networking>},
    {"Route", &RestoreTyped<model::RouteV1OpenShift, &K8sUtils::CreateRoute, false>,
     &CheckTyped<model::RouteV1OpenShift>},
    {"CustomResourceDefinition", &RestoreDefinition, &CheckDefinition},
};

constexpr int kReplaceAttempts = 5;

// ---- Snapshots ----

std::string ContentName(const std::string& ns, const std::string& saved) { return ns + "-" + saved; }

CYmError Missing(const RJCodeLocation& location, const char* kind, const std::string& name, const char* field) {
    return RJErrorUtil::ErrorErrNo(location, 22, "%s [%s] has no %s", kind, name.c_str(), field);
}

// One saved content under its restored name, referring to its snapshot in the target namespace.
template <typename Content>
CYmError ReadContent(const k8s_meta_t& meta, const std::string& manifest, std::shared_ptr<Content>& body) {
    body = std::make_shared<Content>();
    CYmError err = K8sUtils::Import(meta, manifest, body);
    if (err.IsError()) return err;
    auto spec = body->getSpec();
    auto ref = spec ? spec->getVolumeSnapshotRef() : nullptr;
    if (!ref) return Missing(RJ_LOCATION, "VolumeSnapshotContent", meta.name, "spec.volumeSnapshotRef");
    ref->setNamespace(meta.ns);
    return CYmError::Success();
}

template <typename Content>
CYmError CheckContent(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<Content> body;
    return ReadContent(meta, manifest, body);
}

template <typename Content, TypedCreate<Content> create>
CYmError RestoreContent(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<Content> body;
    CYmError err = ReadContent(meta, manifest, body);
    if (err.IsError()) return err;
    k8s_meta_t named = meta;
    named.ns.clear();
    err = OwnedWhereTheOwnerIs(*body, named);
    if (err.IsError()) return err;
    std::shared_ptr<Content> created;
    return create(named, body, created, false);
}

// One saved snapshot in the target namespace, referring to its content's restored name.
template <typename Snapshot>
CYmError ReadSnapshot(const k8s_meta_t& meta, const std::string& manifest, std::shared_ptr<Snapshot>& body) {
    body = std::make_shared<Snapshot>();
    CYmError err = K8sUtils::ImportNamespaced(meta, manifest, body);
    if (err.IsError()) return err;
    auto spec = body->getSpec();
    if constexpr (std::is_same<Snapshot, model::VolumeSnapshotV1alpha1>::value) {
        if (!spec || spec->getSnapshotContentName().empty())
            return Missing(RJ_LOCATION, "VolumeSnapshot", meta.name, "spec.snapshotContentName");
        spec->setSnapshotContentName(ContentName(meta.ns, spec->getSnapshotContentName()));
    } else {
        auto source = spec ? spec->getSource() : nullptr;
        if (!source || source->getVolumeSnapshotContentName().empty())
            return Missing(RJ_LOCATION, "VolumeSnapshot", meta.name, "spec.source.volumeSnapshotContentName");
        source->setVolumeSnapshotContentName(ContentName(meta.ns, source->getVolumeSnapshotContentName()));
    }
    return CYmError::Success();
}

template <typename Snapshot>
CYmError CheckSnapshot(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<Snapshot> body;
    return ReadSnapshot(meta, manifest, body);
}

template <typename Snapshot, TypedCreate<Snapshot> create>
CYmError RestoreSnapshot(const k8s_meta_t& meta, const std::string& manifest) {
    std::shared_ptr<Snapshot> body;
    CYmError err = ReadSnapshot(meta, manifest, body);
    if (err.IsError()) return err;
    err = OwnedWhereTheOwnerIs(*body, meta);
    if (err.IsError()) return err;
    std::shared_ptr<Snapshot> created;
    return create(meta, body, created, false);
}

struct SnapshotRestore {
    const char* version;
    CYmError (*content)(const k8s_meta_t&, const std::string&);
    CYmError (*snapshot)(const k8s_meta_t&, const std::string&);
    CYmError (*checkContent)(const k8s_meta_t&, const std::string&);
    CYmError (*checkSnapshot)(const k8s_meta_t&, const std::string&);
};
const SnapshotRestore kSnapshotRestores[] = {
    {"v1", &RestoreContent<model::VolumeSnapshotContentV1, &K8sUtils::CreateVolumeSnapshotContent>,
     &RestoreSnapshot<model::VolumeSnapshotV1, &K8sUtils::CreateVolumeSnapshot>,
     &CheckContent<model::VolumeSnapshotContentV1>, &CheckSnapshot<model::VolumeSnapshotV1>},
    {"v1beta1", &RestoreContent<model::VolumeSnapshotContentV1beta1, &K8sUtils::CreateVolumeSnapshotContentBeta>,
     &RestoreSnapshot<model::VolumeSnapshotV1beta1, &K8sUtils::CreateVolumeSnapshotBeta>,
     &CheckContent<model::VolumeSnapshotContentV1beta1>, &CheckSnapshot<model::VolumeSnapshotV1beta1>},
    {"v1alpha1", &RestoreContent<model::VolumeSnapshotContentV1alpha1, &K8sUtils::CreateVolumeSnapshotContentAlpha>,
     &RestoreSnapshot<model::VolumeSnapshotV1alpha1, &K8sUtils::CreateVolumeSnapshotAlpha>,
     &CheckContent<model::VolumeSnapshotContentV1alpha1>, &CheckSnapshot<model::VolumeSnapshotV1alpha1>},
};

// The snapshot restore of the cluster's snapshot API, for a set that holds snapshots or
// their contents; null for one that holds none.
CYmError SnapshotRestoreOf(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                           const SnapshotRestore*& restore) {
    restore = nullptr;
    bool anySnapshot = false;
    for (const auto& entry : manifests) {
        const std::string kind = K8sUtils::GetRestoreMeta(entry.first, app, keepNames).kind;
        anySnapshot = anySnapshot || kind == "VolumeSnapshotContent" || kind == "VolumeSnapshot";
    }
    if (!anySnapshot) return CYmError::Success();
    // Skipping them would report snapshots restored that never were.
    std::string version;
    CYmError err = k8s_kinds::SnapshotVersion(version);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    for (const auto& row : kSnapshotRestores)
        if (version == row.version) restore = &row;
    return CYmError::Success();
}

// ---- The application ----

// The pod spec of a controller or pod manifest; `found` false when the manifest has none.
template <typename Workload>
CYmError PodTemplateOf(const k8s_meta_t& app, const std::string& manifest,
                       std::shared_ptr<model::PodSpecV1>& podTemplate) {
    auto workload = std::make_shared<Workload>();
    CYmError err = K8sUtils::ImportNamespaced(app, manifest, workload);
    if (err.IsError()) return err;
    auto spec = workload->getSpec();
    if constexpr (std::is_same<Workload, model::PodV1>::value) {
        podTemplate = spec;
    } else {
        auto tmpl = spec ? spec->getTemplate() : nullptr;
        podTemplate = tmpl ? tmpl->getSpec() : nullptr;
    }
    if (!podTemplate)
        return Missing(RJ_LOCATION, app.kind.c_str(), app.name,
                       std::is_same<Workload, model::PodV1>::value ? "spec" : "spec.template.spec");
    return CYmError::Success();
}

struct TemplateRow {
    const char* kind;
    CYmError (*read)(const k8s_meta_t&, const std::string&, std::shared_ptr<model::PodSpecV1>&);
};
const TemplateRow kTemplates[] = {
    {"Pod", &PodTemplateOf<model::PodV1>},
    {"Deployment", &PodTemplateOf<model::DeploymentV1>},
    {"StatefulSet", &PodTemplateOf<model::StatefulSetV1>},
    {"DaemonSet", &PodTemplateOf<model::DaemonSetV1>},
    {"DeploymentConfig", &PodTemplateOf<model::DeploymentConfigV1OpenShift>},
};

bool KeepsClaimNames(const std::string& kind) {
    // A release's or custom resource's workloads come back from their saved manifests,
    // whose claim references are never renamed: the claims must keep the saved names.
    return kind == "HelmChart" || k8s_custom::IsCustomKind(kind);
}

// The name a saved claim is restored under for the target application.
std::string RestoredClaimName(const std::string& saved, const k8s_meta_t& app, bool keepNames) {
    if (keepNames || KeepsClaimNames(app.kind)) return saved;
    if (app.kind == "StatefulSet") {
        // <template>-<saved set>-<ordinal> as the renamed set's pods claim it.
        const auto dash = saved.rfind('-');
        if (dash == std::string::npos) return saved + "-" + app.name + "-" + saved;
        return saved.substr(0, dash) + "-" + app.name + saved.substr(dash);
    }
    if (app.kind == kClaimKind) return app.name;
    return app.name + "-" + saved;
}

// The application's own manifest in the set (null for a Helm release whose set has none)
// and its pod template (null for kinds without one).
CYmError OwnManifest(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                     const std::string*& own, std::shared_ptr<model::PodSpecV1>& podTemplate) {
    own = nullptr;
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        if (meta.kind == app.kind && meta.name == app.name && meta.ns == app.ns) {
            own = &entry.second;
            break;
        }
    }
    if (!own && app.kind != "HelmChart") return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "manifest not found");
    for (const auto& row : kTemplates) {
        if (app.kind != row.kind) continue;
        CYmError err = row.read(app, *own, podTemplate);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError NoClaimManifest(const RJCodeLocation& location, const std::string& saved) {
    return RJErrorUtil::ErrorErrNo(location, -1, "No manifests to import as app for [%s]", saved.c_str());
}

bool NamesARestoredSnapshot(const model::TypedLocalObjectReferenceV1* source, const std::set<std::string>& restored) {
    return source && source->getKind() == "VolumeSnapshot" && !source->hasField("namespace") &&
           restored.count(source->getName()) != 0;
}

// The saved claim `claim` as the import makes it. The snapshot or claim it was first filled
// from belongs where it was saved: elsewhere the claim would wait for it for ever, and in
// place it would be filled with older data under what the backup writes back. Its data comes
// from the backup stream, or from a snapshot this import restored from the set (`restored`),
// the one source it keeps. It carries the import's mark (`mark`, none when empty).
CYmError ClaimAsRestored(const k8s_meta_t& claim, const std::string& manifest, const std::set<std::string>& restored,
                         const std::string& mark, std::string& out) {
    auto body = std::make_shared<model::PersistentVolumeClaimV1>();
    CYmError err = K8sUtils::Import(claim, manifest, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    out = manifest;
    auto metadata = body->getMetadata();
    if (!mark.empty() && metadata) {
        auto annotations = metadata->getAnnotations();
        annotations[K8sVol::kImportMark] = mark;
        metadata->setAnnotations(annotations);
        out = body->serialize();
    }
    auto spec = body->getSpec();
    if (!spec || (!spec->dataSourceIsSet() && !spec->dataSourceRefIsSet())) return CYmError::Success();
    if ((!spec->dataSourceIsSet() || NamesARestoredSnapshot(spec->getDataSource().get(), restored)) &&
        (!spec->dataSourceRefIsSet() || NamesARestoredSnapshot(spec->getDataSourceRef().get(), restored)))
        return CYmError::Success();
    spec->unsetDataSource();
    spec->unsetDataSourceRef();
    out = body->serialize();
    return CYmError::Success();
}

// One claim of the set that the import makes: its entry, and its name in the set and once restored.
struct MadeClaim {
    const std::pair<std::string, std::string>* entry;
    std::string saved;
    std::string restored;
};

// The pod template whose volumes choose the claims an import makes; none, for every claim of
// the set, for a StatefulSet (its claim templates make its claims) and a consistency group.
model::PodSpecV1* ChoosingTemplate(const k8s_meta_t& app, model::PodSpecV1* podTemplate) {
    return app.kind == "StatefulSet" || app.kind == "ConsistentVolumeGroup" ? nullptr : podTemplate;
}

// The claims the import makes, as ImportVols chooses them: every claim of the set without a
// choosing template, else those the template's volumes name.
std::vector<MadeClaim> ClaimsMade(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                  model::PodSpecV1* podTemplate) {
    const bool everyClaim = !ChoosingTemplate(app, podTemplate);
    std::set<std::string> named;
    for (const auto& volume : everyClaim ? std::vector<std::shared_ptr<model::VolumeV1>>() : podTemplate->getVolumes()) {
        auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
        if (source) named.insert(source->getClaimName());
    }
    std::vector<MadeClaim> made;
    for (const auto& entry : manifests) {
        std::string ns, kind, saved, extra;
        K8sUtils::SplitResourceName(entry.first, ns, kind, saved, extra);
        if (kind != kClaimKind || (!everyClaim && !named.count(saved))) continue;
        made.push_back(MadeClaim{&entry, saved, RestoredClaimName(saved, app, keepNames)});
    }
    return made;
}

// The name of the worker pod the import starts for a claim.
std::string WorkerName(const std::string& saved, const k8s_meta_t& app) { return saved + "-" + app.name; }

// What kube-apiserver says of the name of a new object of `kind`; empty when it takes it.
// Namespaces are RFC 1123 labels, Services DNS-1035 labels, RBAC objects path segments, and
// every other kind the import makes an RFC 1123 subdomain.
std::string NameRefusal(const std::string& kind, const std::string& name) {
    const auto label = [](const std::string& part, size_t limit, bool letterFirst) {
        const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
        if (part.empty() || part.size() > limit || !alnum(part.front()) || !alnum(part.back())) return false;
        if (letterFirst && !(part.front() >= 'a' && part.front() <= 'z')) return false;
        return std::all_of(part.begin(), part.end(), [&](char c) { return alnum(c) || c == '-'; });
    };
    if (kind == "Role" || kind == "RoleBinding" || kind == "ClusterRole" || kind == "ClusterRoleBinding") {
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/%") != std::string::npos)
            return "may not be empty, '.' or '..' nor contain '/' or '%'";
        return std::string();
    }
    if (kind == "Namespace")
        return label(name, 63, false) ? std::string() : "must be a lowercase RFC 1123 label of at most 63 characters";
    if (kind == "Service")
        return label(name, 63, true) ? std::string() : "must be a DNS-1035 label of at most 63 characters";
    if (name.size() > 253) return "must be no more than 253 characters";
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        if (!label(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 253, false))
            return "must be a lowercase RFC 1123 subdomain";
        if (dot == std::string::npos) return std::string();
        start = dot + 1;
    }
}

CYmError CheckName(const RJCodeLocation& location, const std::string& kind, const std::string& name,
                   const std::string& ns) {
    const std::string refusal = NameRefusal(kind, name);
    if (refusal.empty()) return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(location, 22, "%s [%s] in namespace [%s] cannot be made: its name %s",
                                   kind.c_str(), name.c_str(), ns.c_str(), refusal.c_str());
}

// Of every attempt of the same import (the application and its set), the same mark.
std::string ImportMark(const k8s_meta_t& app, const k8s_manifests_t& manifests) {
    std::string text = app.ns + "\n" + app.kind + "\n" + app.name + "\n";
    for (const auto& entry : manifests) text += std::to_string(entry.first.size()) + ":" + entry.first +
                                                std::to_string(entry.second.size()) + ":" + entry.second;
    return io::kubernetes::client::sha256Hex(text);
}

// The workloads whose pods are the application's own: itself, and a release's or custom
// resource's workloads as its set names them.
std::vector<k8s_meta_t> OwnWorkloads(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames) {
    std::vector<k8s_meta_t> workloads = {app};
    if (app.kind != "HelmChart" && !k8s_custom::IsCustomKind(app.kind)) return workloads;
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        const auto& appKinds = K8sUtils::K8sAppTypes;
        if (std::find(appKinds.begin(), appKinds.end(), meta.kind) != appKinds.end()) workloads.push_back(meta);
    }
    return workloads;
}

const char kRecordType[] = "helm.sh/release.v1";

// Each record of a Helm release in `set` (a Secret of Helm's record type) carries `mark`:
// what the cluster then holds of the release tells a restore of this import from what its
// user installed. A record that does not read is left for the restore's reader to tell.
void MarkRecords(k8s_manifests_t& set, const std::string& mark) {
    for (auto& entry : set) {
        std::string ns, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ns, kind, name, extra);
        if (kind != kinds::Secret::name) continue;
        std::string json;
        if (K8sUtils::YamlToJson(entry.second, json).IsError()) continue;
        web::json::value record;
        try {
            record = web::json::value::parse(json);
        } catch (const std::exception&) {
            continue;
        }
        if (!record.is_object() || !record.has_string_field("type") || record.at("type").as_string() != kRecordType)
            continue;
        if (!record.has_object_field("metadata")) continue;
        web::json::value& metadata = record["metadata"];
        if (!metadata.has_object_field("annotations")) metadata["annotations"] = web::json::value::object();
        metadata["annotations"][K8sVol::kImportMark] = web::json::value::string(mark);
        entry.second = record.serialize();
    }
}

// The set as the application is restored from it: a Helm release restored into another
// namespace lives there, its records and the marks of its objects moved to it, and its records,
// wherever it is restored, carry the import's mark. Fails, before anything is made, on a record
// that cannot be moved.
CYmError AsRestored(const k8s_meta_t& app, const k8s_manifests_t& manifests, k8s_manifests_t& moved,
                    const k8s_manifests_t*& restored) {
    restored = &manifests;
    if (app.kind != "HelmChart") return CYmError::Success();
    // The records name the copy's bindings under the names the restore makes them.
    k8s_names_t bindings;
    CYmError err = K8sUtils::CopyBindingNames(app, manifests, bindings);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = K8sUtils::MoveHelmRelease(app, manifests, moved, bindings);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    MarkRecords(moved, ImportMark(app, manifests));
    restored = &moved;
    return CYmError::Success();
}

// The set as the application is restored from it (AsRestored), its own manifest (null for a
// release) and that manifest's pod template.
CYmError AsRestoredWithOwn(const k8s_meta_t& app, const k8s_manifests_t& saved, bool keepNames,
                           k8s_manifests_t& moved, const k8s_manifests_t*& restored, const std::string*& own,
                           std::shared_ptr<model::PodSpecV1>& podTemplate) {
    CYmError err = AsRestored(app, saved, moved, restored);
    if (!err.IsError()) err = OwnManifest(app, *restored, keepNames, own, podTemplate);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

// The set as the application is restored from it (AsRestored), with the pod template of its
// own manifest; `reads` false where it does not read, which the import itself then tells. A
// look the move makes that still cannot tell once asked again (AsRestored asks the cluster what
// is there and who holds it) is no answer: the call fails with the server's.
CYmError ReadAsRestored(const k8s_meta_t& app, const k8s_manifests_t& saved, bool keepNames, k8s_manifests_t& moved,
                        const k8s_manifests_t*& restored, std::shared_ptr<model::PodSpecV1>& podTemplate,
                        bool& reads) {
    reads = false;
    CYmError err = AsRestored(app, saved, moved, restored);
    if (err.IsError()) {
        if (RJErrorUtil::GetErrNo(err) == 22) return CYmError::Success();
        return err.Push(RJ_LOCATION);
    }
    const std::string* own = nullptr;
    reads = !OwnManifest(app, *restored, keepNames, own, podTemplate).IsError();
    return CYmError::Success();
}

// The value of the import's mark on an object found by a probe, empty without one.
std::string MarkOn(const model::ModelBase& found) {
    const auto annotations = k8s_ownership::AnnotationsOf(found);
    const auto mark = annotations.find(K8sVol::kImportMark);
    return mark == annotations.end() ? std::string() : mark->second;
}

// The records Helm keeps the release `app` in, as the cluster lists them.
CYmError ReleaseRecords(const k8s_meta_t& app, std::vector<std::shared_ptr<model::SecretV1>>& records) {
    records.clear();
    auto secrets = kinds::List<kinds::Secret>(app.ns, ListOptions::ByLabels("owner=helm,name=" + app.name));
    if (!secrets)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the records of release [%s] in namespace [%s]%s",
                                       app.name.c_str(), app.ns.c_str(), RefusalSuffix().c_str());
    for (const auto& secret : secrets->getItems())
        if (secret && secret->getMetadata()) records.push_back(secret);
    return CYmError::Success();
}

// Takes `mark` off one record of a release, whatever else changed on it since.
CYmError DropRecordMark(const k8s_meta_t& record, const std::string& mark) {
    auto live = kinds::Read<kinds::Secret>(record);
    if (!live && LastStatus() == 404) return CYmError::Success();
    if (!live || !live->getMetadata())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot read record [%s] in namespace [%s]%s",
                                       record.name.c_str(), record.ns.c_str(), RefusalSuffix().c_str());
    if (MarkOn(*live) != mark) return CYmError::Success();
    web::json::value body = web::json::value::object();
    body["metadata"]["annotations"][K8sVol::kImportMark] = web::json::value::null();
    std::string raw = body.serialize();  // the client takes the raw body by non-constant reference
    auto patched = RestCall(K8S_CALL(core_v1_api, patchNamespacedSecret), record.name, record.ns,
                            std::shared_ptr<model::Object>(), std::string("application/merge-patch+json"), raw);
    if (!patched || !patched->getMetadata() || !MarkOn(*patched).empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Update failed for record [%s] in namespace [%s].%s",
                                       record.name.c_str(), record.ns.c_str(), RefusalSuffix().c_str());
    return CYmError::Success();
}

bool IsBinding(const std::string& kind) { return kind == "RoleBinding" || kind == "ClusterRoleBinding"; }

// The configuration objects of a set that are not the application's to write over: the
// cluster's own, and the Secrets K8sApp::AccountsSecrets tells apart.
struct NotTheApplications {
    std::set<std::string> made;
    std::set<std::string> shared;

    // Never restored.
    bool PassedOver(const k8s_meta_t& meta) const {
        return K8sApp::IsClustersOwn(meta.kind, meta.name) ||
               (meta.kind == kinds::Secret::name && made.count(meta.name) != 0);
    }
    // Made where the target has none, else left as it is.
    bool Shared(const k8s_meta_t& meta) const {
        return meta.kind == kinds::Secret::name && shared.count(meta.name) != 0;
    }
};

const char* const kPullSecretTypes[] = {"kubernetes.io/dockercfg", "kubernetes.io/dockerconfigjson"};

// Whether the pod, not ended, mounts one of `claims`: a pod that has ended holds no claim.
bool MountsAny(model::PodV1& pod, const std::set<std::string>& claims) {
    auto spec = pod.getSpec();
    auto status = pod.getStatus();
    const std::string phase = status ? status->getPhase() : std::string();
    if (!spec || phase == "Succeeded" || phase == "Failed") return false;
    for (const auto& volume : spec->getVolumes()) {
        auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
        if (source && claims.count(source->getClaimName())) return true;
    }
    return false;
}

// A custom resource's deploy cut after it made the resource: the resource is there, and an
// object of the set that the saved resource owned is there owning nothing (the deploy makes
// the resource's objects before it, and points them at it last). A look refused is asked
// again within the call.
CYmError CutCustomDeploy(const k8s_meta_t& app, const k8s_manifests_t& restored, bool keepNames, bool& unfinished,
                         bool& deployBegun) {
    bool present = false;
    CYmError err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() { return k8s_ownership::Look(app, present); });
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!present) return CYmError::Success();
    for (const auto& entry : restored) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        const auto& made = K8sUtils::K8sConfigTypes;
        if (std::find(made.begin(), made.end(), meta.kind) == made.end()) continue;
        YAML::Node saved;
        try {
            saved = YAML::Load(entry.second);
        } catch (const std::exception&) {
            continue;
        }
        const YAML::Node owners = saved["metadata"].IsMap() ? saved["metadata"]["ownerReferences"] : YAML::Node();
        if (!owners.IsDefined() || !owners.IsSequence() || owners.size() == 0) continue;
        bool there = false;
        web::json::value live;
        err = k8s_release::MetadataAt(k8s_release::Place{std::string(), meta.kind, meta.name, meta.ns}, there, live);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        const bool owned = live.is_object() && live.has_array_field("ownerReferences") &&
                           live.at("ownerReferences").size() > 0;
        if (there && !owned) {
            unfinished = deployBegun = true;
            return CYmError::Success();
        }
    }
    return CYmError::Success();
}

}  // namespace

// ---- Configuration objects ----

void K8sApp::AccountsSecrets(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                             std::set<std::string>& made, std::set<std::string>& shared) {
    made.clear();
    shared.clear();
    std::set<std::string> podsOwn, accountsPull;
    std::vector<std::pair<std::string, std::shared_ptr<model::SecretV1>>> secrets;
    // A pod spec that does not read may name any of them: then none is taken for shared.
    bool unread = false;
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        if (meta.kind == kinds::Secret::name) {
            std::shared_ptr<model::SecretV1> secret;
            if (!ReadTyped(meta, entry.second, secret).IsError()) secrets.emplace_back(meta.name, secret);
        } else if (meta.kind == kinds::ServiceAccount::name) {
            std::shared_ptr<model::ServiceAccountV1> account;
            if (ReadTyped(meta, entry.second, account).IsError()) continue;
            for (const auto& pull : account->getImagePullSecrets())
                if (pull) accountsPull.insert(pull->getName());
        } else {
            for (const auto& row : kTemplates) {
                if (meta.kind != row.kind) continue;
                std::shared_ptr<model::PodSpecV1> spec;
                if (row.read(meta, entry.second, spec).IsError()) {
                    unread = true;
                    continue;
                }
                const std::set<std::string> named = SecretsNamedBy(*spec);
                podsOwn.insert(named.begin(), named.end());
            }
        }
    }
    for (const auto& secret : secrets) {
        if (IsMadeForAnAccount(*secret.second)) {
            made.insert(secret.first);
            continue;
        }
        // The namespace's default account, which names the rest, is never in the set: what
        // it names is told by its type.
        const std::string type = secret.second->getType();
        const bool pullType = std::any_of(std::begin(kPullSecretTypes), std::end(kPullSecretTypes),
                                          [&type](const char* pull) { return type == pull; });
        if (!unread && !podsOwn.count(secret.first) && !IsAccountToken(*secret.second) &&
            (pullType || accountsPull.count(secret.first)))
            shared.insert(secret.first);
    }
}

CYmError K8sApp::ImportConfig(const k8s_meta_t& app, k8s_manifests_t& manifests, bool keepNames) {
    k8s_manifests_t moved;
    const k8s_manifests_t* restored = nullptr;
    CYmError err = AsRestored(app, manifests, moved, restored);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    const std::string savedNs = K8sUtils::SavedNamespace(manifests);
    k8s_names_t bindings;
    err = K8sUtils::CopyBindingNames(app, *restored, bindings);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    NotTheApplications others;
    AccountsSecrets(app, *restored, keepNames, others.made, others.shared);
    for (const auto& pass : kConfigPasses) {
        for (const auto& entry : *restored) {
            const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames, savedNs, bindings);
            if (meta.kind != pass.kind || others.PassedOver(meta)) continue;
            // Bound accounts of the namespace the set was saved from are the target's now; one
            // of a third namespace is that namespace's, and stays bound there.
            const std::string from = K8sUtils::SubjectsNamespace(entry.first, savedNs);
            const std::string manifest =
                IsBinding(meta.kind) ? K8sUtils::MovedSubjects(entry.second, from, app.ns) : entry.second;
            err = pass.shared && others.Shared(meta) ? pass.shared(meta, manifest) : pass.restore(meta, manifest);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    return CYmError::Success();
}

CYmError K8sApp::ReplaceConfigs(const k8s_meta_t& target, const k8s_meta_t& owner, k8s_manifests_t& manifests,
                                bool keepNames) {
    // A shared pull secret was made by ImportConfig where the target had none; it is not
    // replaced here either.
    const std::string savedNs = K8sUtils::SavedNamespace(manifests);
    k8s_names_t bindings;
    // Its looks are asked again within the call (CopyBindingNames), as its replaces are: cut
    // here, the resource's objects would be left owning nothing.
    CYmError err = K8sUtils::CopyBindingNames(target, manifests, bindings);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    NotTheApplications others;
    AccountsSecrets(target, manifests, keepNames, others.made, others.shared);
    for (const auto& kind : K8sUtils::K8sConfigTypes) {
        for (const auto& entry : manifests) {
            const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, target, keepNames, savedNs, bindings);
            if (meta.kind != kind || others.PassedOver(meta) || others.Shared(meta)) continue;
            // A cluster-wide binding that is there may grant other namespaces' accounts too, and
            // owns nothing a namespaced owner could be re-pointed at: it is left as it is, as
            // ImportConfig leaves it.
            const bool replaced = kind != "ClusterRoleBinding";
            for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
                err = K8sUtils::CreateK8sObj(meta, owner, entry.second, keepNames, false, replaced,
                                             K8sUtils::SubjectsNamespace(entry.first, savedNs));
                if (!err.IsError()) break;
            }
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    return CYmError::Success();
}

// ---- The application ----

CYmError K8sApp::Import(const k8s_meta_t& app, k8s_manifests_t& saved, const std::string& storageClass,
                        bool keepNames, bool asBlock, bool startWorker, bool withSnaps) {
    k8s_manifests_t moved;
    const k8s_manifests_t* restored = nullptr;
    CYmError err = AsRestored(app, saved, moved, restored);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    k8s_manifests_t& manifests = restored == &moved ? moved : saved;
    m_info = std::make_shared<k8s_app_t>();
    m_info->block_mode = asBlock;
    m_info->meta = app;
    m_restoredSnapshots.clear();
    m_importMark = ImportMark(app, saved);

    const std::string* own = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    err = OwnManifest(app, manifests, keepNames, own, podTemplate);
    if (err.IsError()) return err.Push(RJ_LOCATION);

    if (withSnaps) {
        err = ImportSnaps(app, manifests, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }

    err = ImportVols(app, ChoosingTemplate(app, podTemplate.get()), manifests, storageClass, keepNames);
    if (err.IsError()) return err.Push(RJ_LOCATION);

    if (startWorker && !m_volumes.empty()) {
        err = CreateWorker(k8s_meta_t(app.name, "Pod", app.ns), K8S_VOL_MOUNT_AUTO, false, keepNames, m_importMark);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }

    m_opened = true;
    m_manifest = own ? *own : std::string();
    m_manifests = manifests;
    m_podTemplate = podTemplate;
    return CYmError::Success();
}

CYmError K8sApp::DeployedOnCluster(const k8s_meta_t& app, const k8s_manifests_t& restored, bool keepNames,
                                   bool& deployed) {
    deployed = false;
    if (IsClaimsOnly(app.kind)) return CYmError::Success();
    // A release's records are there before its deploy: only its workloads tell. A custom
    // resource's deploy makes the resource's objects before the resource: only the resource does.
    std::vector<k8s_meta_t> looked = {app};
    if (app.kind == "HelmChart") {
        looked = OwnWorkloads(app, restored, keepNames);
        looked.erase(looked.begin());
    }
    // A look that cannot tell is asked again: taken for "not made", it would leave the mark on
    // claims that are the application's.
    return k8s_wait::UntilDone(__FILE__, __LINE__, [&]() {
        deployed = false;
        for (const auto& workload : looked) {
            CYmError err = k8s_ownership::Look(workload, deployed);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            if (deployed) break;
        }
        return CYmError::Success();
    });
}

CYmError K8sApp::DropRecordMarks(const k8s_meta_t& app, const std::string& mark) {
    if (app.kind != "HelmChart" || mark.empty()) return CYmError::Success();
    std::vector<std::shared_ptr<model::SecretV1>> records;
    CYmError err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() { return ReleaseRecords(app, records); });
    if (err.IsError()) return err.Push(RJ_LOCATION);
    for (const auto& record : records) {
        if (MarkOn(*record) != mark) continue;
        const k8s_meta_t meta(record->getMetadata()->getName(), kinds::Secret::name, app.ns);
        err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() { return DropRecordMark(meta, mark); });
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::UnfinishedImport(const k8s_meta_t& app, const k8s_manifests_t& saved, bool keepNames,
                                  bool& unfinished, bool& deployBegun) {
    unfinished = false;
    deployBegun = false;
    const bool release = app.kind == "HelmChart";
    if (!release && !k8s_custom::IsCustomKind(app.kind)) return CYmError::Success();
    k8s_manifests_t moved;
    const k8s_manifests_t* restored = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    bool reads = false;
    CYmError err = ReadAsRestored(app, saved, keepNames, moved, restored, podTemplate, reads);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!reads) return CYmError::Success();
    if (!release) return CutCustomDeploy(app, *restored, keepNames, unfinished, deployBegun);
    const std::string mark = ImportMark(app, saved);
    // Every record this import's: one its user wrote (an install, an upgrade since) is not.
    std::vector<std::shared_ptr<model::SecretV1>> records;
    err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() { return ReleaseRecords(app, records); });
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (records.empty()) return CYmError::Success();
    for (const auto& record : records)
        if (MarkOn(*record) != mark) return CYmError::Success();
    bool deployed = false;
    err = DeployedOnCluster(app, *restored, keepNames, deployed);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // The records keep the mark until the deploy has made everything: its workloads there, it
    // was cut on its way, and its claims are the release's since.
    if (deployed) {
        unfinished = deployBegun = true;
        return CYmError::Success();
    }
    for (const auto& claim : ClaimsMade(app, *restored, keepNames, podTemplate.get())) {
        bool present = false;
        std::shared_ptr<model::ModelBase> found;
        err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() {
            return k8s_ownership::Look(k8s_meta_t(claim.restored, kClaimKind, app.ns), present, found);
        });
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (present && (!found || MarkOn(*found) != mark)) return CYmError::Success();
    }
    unfinished = true;
    return CYmError::Success();
}

std::vector<k8s_meta_t> K8sApp::FinishedClaims(bool keepNames) {
    std::vector<k8s_meta_t> claims;
    if (!m_info) return claims;
    for (const auto& claim : ClaimsMade(m_info->meta, m_manifests, keepNames, m_podTemplate.get()))
        claims.emplace_back(claim.restored, kClaimKind, m_info->meta.ns);
    return claims;
}

CYmError K8sApp::ImportToFinish(const k8s_meta_t& app, k8s_manifests_t& saved, bool keepNames) {
    k8s_manifests_t moved;
    const k8s_manifests_t* restored = nullptr;
    const std::string* own = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    CYmError err = AsRestoredWithOwn(app, saved, keepNames, moved, restored, own, podTemplate);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    m_info = std::make_shared<k8s_app_t>();
    m_info->meta = app;
    m_restoredSnapshots.clear();
    m_importMark = ImportMark(app, saved);
    m_finishing = true;
    m_opened = true;
    m_manifest = own ? *own : std::string();
    m_manifests = *restored;
    m_podTemplate = podTemplate;
    return CYmError::Success();
}

CYmError K8sApp::LeftByCutDeploy(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                 std::vector<k8s_meta_t>& workloads) {
    workloads.clear();
    if (!k8s_custom::IsCustomKind(app.kind)) return CYmError::Success();
    const std::string* own = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    CYmError err = OwnManifest(app, manifests, keepNames, own, podTemplate);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    std::set<std::string> claims;
    for (const auto& claim : ClaimsMade(app, manifests, keepNames, podTemplate.get())) {
        bool present = false;
        err = k8s_ownership::Look(k8s_meta_t(claim.restored, kClaimKind, app.ns), present);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (present) claims.insert(claim.restored);
    }
    if (claims.empty()) return CYmError::Success();
    auto pods = kinds::List<kinds::Pod>(app.ns, ListOptions());
    if (!pods)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the pods of namespace [%s]%s", app.ns.c_str(),
                                       RefusalSuffix().c_str());
    std::vector<k8s_meta_t> candidates = OwnWorkloads(app, manifests, keepNames);
    candidates.erase(candidates.begin());
    for (const auto& pod : pods->getItems()) {
        if (!pod || !MountsAny(*pod, claims)) continue;
        for (const auto& workload : candidates) {
            const bool listed = std::any_of(workloads.begin(), workloads.end(), [&](const k8s_meta_t& w) {
                return w.kind == workload.kind && w.name == workload.name;
            });
            if (!listed && IsPodOf(*pod, workload)) workloads.push_back(workload);
        }
    }
    return CYmError::Success();
}

CYmError K8sApp::DeployedImport(const k8s_meta_t& app, const k8s_manifests_t& saved, bool keepNames) {
    // An import this handle holds, not yet deployed, is no sign: only its workload, there on
    // the cluster, is.
    k8s_manifests_t moved;
    const k8s_manifests_t* restored = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    bool reads = false;
    CYmError looked = ReadAsRestored(app, saved, keepNames, moved, restored, podTemplate, reads);
    if (looked.IsError()) return looked.Push(RJ_LOCATION);
    if (!reads) return CYmError::Success();
    bool deployed = false;
    if (DeployedOnCluster(app, *restored, keepNames, deployed).IsError() || !deployed) return CYmError::Success();
    std::vector<k8s_meta_t> claims;
    for (const auto& claim : ClaimsMade(app, *restored, keepNames, podTemplate.get()))
        claims.emplace_back(claim.restored, kClaimKind, app.ns);
    const std::string mark = ImportMark(app, saved);
    CYmError err = K8sVol::DropImportMarks(claims, mark);
    if (!err.IsError()) err = DropRecordMarks(app, mark);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sApp::CheckImport(const k8s_meta_t& app, const k8s_manifests_t& saved, bool keepNames,
                             bool withSnaps, const std::string& storageClass, bool startWorker) {
    k8s_manifests_t moved;
    const k8s_manifests_t* restored = nullptr;
    const std::string* own = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    CYmError err = AsRestoredWithOwn(app, saved, keepNames, moved, restored, own, podTemplate);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    const k8s_manifests_t& manifests = *restored;
    // Each entry as the import will read it, by the reader that will read it.
    const auto read = [&](const k8s_meta_t& meta, CYmError checked) {
        if (!checked.IsError()) return checked;
        return RJErrorUtil::PushErrNo(checked, RJ_LOCATION, -1, "%s [%s] of the set does not read", meta.kind.c_str(),
                                      meta.name.c_str());
    };
    const std::string savedNs = K8sUtils::SavedNamespace(manifests);
    k8s_names_t bindings;
    err = K8sUtils::CopyBindingNames(app, manifests, bindings);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    NotTheApplications others;
    AccountsSecrets(app, manifests, keepNames, others.made, others.shared);
    for (const auto& pass : kConfigPasses) {
        for (const auto& entry : manifests) {
            const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames, savedNs, bindings);
            if (meta.kind != pass.kind || others.PassedOver(meta)) continue;
            err = read(meta, pass.check(meta, entry.second));
            if (!err.IsError() && pass.live) err = pass.live(meta);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    if (withSnaps) {
        const SnapshotRestore* restore = nullptr;
        err = SnapshotRestoreOf(app, manifests, keepNames, restore);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        for (const auto& entry : manifests) {
            k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
            if (meta.kind == "VolumeSnapshotContent") {
                meta.name = ContentName(meta.ns, meta.name);
                err = read(meta, restore->checkContent(meta, entry.second));
                if (!err.IsError()) err = CheckName(RJ_LOCATION, meta.kind, meta.name, std::string());
            } else if (meta.kind == "VolumeSnapshot") {
                err = read(meta, restore->checkSnapshot(meta, entry.second));
                if (!err.IsError()) err = CheckName(RJ_LOCATION, meta.kind, meta.name, meta.ns);
            }
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    for (const auto& entry : manifests) {
        std::string ns, kind, saved, extra;
        K8sUtils::SplitResourceName(entry.first, ns, kind, saved, extra);
        if (kind != kClaimKind) continue;
        if (entry.second.empty()) return NoClaimManifest(RJ_LOCATION, saved);
        std::string claim;
        err = ClaimAsRestored(k8s_meta_t(RestoredClaimName(saved, app, keepNames), kClaimKind, app.ns), entry.second,
                              {}, std::string(), claim);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    // What the import makes must be made: under a name the API server takes, and each claim
    // with a storage class this cluster has.
    if (!IsClaimsOnly(app.kind) && app.kind != "HelmChart" && !k8s_custom::IsCustomKind(app.kind)) {
        err = CheckName(RJ_LOCATION, app.kind, app.name, app.ns);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    const std::vector<MadeClaim> made = ClaimsMade(app, manifests, keepNames, podTemplate.get());
    for (const auto& claim : made) {
        err = CheckName(RJ_LOCATION, kClaimKind, claim.restored, app.ns);
        if (!err.IsError() && startWorker) err = CheckName(RJ_LOCATION, "Pod", WorkerName(claim.saved, app), app.ns);
        if (!err.IsError())
            err = K8sVol::CheckImport(k8s_meta_t(claim.restored, kClaimKind, app.ns), claim.entry->second,
                                      storageClass);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    // A release's workloads, and what a custom resource owns, come back from their own
    // manifests when the application is deployed.
    const std::vector<std::string>* deployed = app.kind == "HelmChart"              ? &K8sUtils::K8sAppTypes
                                               : k8s_custom::IsCustomKind(app.kind) ? &K8sUtils::K8sConfigTypes
                                                                                    : nullptr;
    if (!deployed) return CYmError::Success();
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        if (std::find(deployed->begin(), deployed->end(), meta.kind) == deployed->end()) continue;
        err = read(meta, K8sUtils::ReadK8sObj(meta, entry.second));
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    // A release's objects of kinds the library has no descriptor of are made as the target
    // serves them: one it does not serve fails the restore before anything is made.
    // A resource of a definition the set holds itself is served once the restore has made the
    // definition, which comes first.
    if (app.kind != "HelmChart") return CYmError::Success();
    std::set<std::string> defined;
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        if (meta.kind == kinds::CustomResourceDefinition::name) defined.insert("crd-" + meta.name);
    }
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames, savedNs);
        if (meta.kind == "HelmChart" || kinds::Described(meta.kind)) continue;
        err = K8sUtils::ReadServedObj(meta, entry.second);
        if (err.IsError() && defined.count(meta.kind) && LastStatus() == 404) {
            std::string json;
            err = read(meta, K8sUtils::YamlToJson(entry.second, json));
        }
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::CheckRoom(const k8s_meta_t& app, const k8s_manifests_t& saved, bool keepNames) {
    k8s_manifests_t moved;
    const k8s_manifests_t* restored = nullptr;
    const std::string* own = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    CYmError err = AsRestoredWithOwn(app, saved, keepNames, moved, restored, own, podTemplate);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    const std::string mark = ImportMark(app, saved);
    for (const auto& claim : ClaimsMade(app, *restored, keepNames, podTemplate.get())) {
        err = K8sVol::CheckRoom(k8s_meta_t(claim.restored, kClaimKind, app.ns), WorkerName(claim.saved, app), mark);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::ReplacedByImport(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames,
                                  std::vector<k8s_meta_t>& replaced) {
    replaced.clear();
    const std::string* own = nullptr;
    std::shared_ptr<model::PodSpecV1> podTemplate;
    CYmError err = OwnManifest(app, manifests, keepNames, own, podTemplate);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    bool present = false;
    if (!IsClaimsOnly(app.kind)) {
        err = k8s_ownership::Look(app, present);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (present) replaced.push_back(app);
    }
    const std::vector<MadeClaim> made = ClaimsMade(app, manifests, keepNames, podTemplate.get());
    const size_t firstClaim = replaced.size();
    std::set<std::string> claims;
    for (const auto& claim : made) {
        const k8s_meta_t meta(claim.restored, kClaimKind, app.ns);
        err = k8s_ownership::Look(meta, present);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (!present || !claims.insert(claim.restored).second) continue;
        replaced.push_back(meta);
    }
    if (claims.empty()) return CYmError::Success();

    // A claim is replaced only from under the application's own pods, which go with it, and
    // the workers an earlier attempt of this import left on it (the library's pods carrying
    // this import's mark), which go before it: a claim deleted under a pod that stays would
    // wait for it for ever. A pod that has ended holds no claim.
    auto pods = kinds::List<kinds::Pod>(app.ns, ListOptions());
    if (!pods)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the pods of namespace [%s]%s", app.ns.c_str(),
                                       RefusalSuffix().c_str());
    const std::string mark = ImportMark(app, manifests);
    const std::vector<k8s_meta_t> workloads = OwnWorkloads(app, manifests, keepNames);
    std::vector<k8s_meta_t> workers;
    for (const auto& pod : pods->getItems()) {
        auto meta = pod ? pod->getMetadata() : nullptr;
        auto spec = pod ? pod->getSpec() : nullptr;
        if (!meta || !spec) continue;
        auto status = pod->getStatus();
        const std::string phase = status ? status->getPhase() : std::string();
        if (phase == "Succeeded" || phase == "Failed") continue;
        const auto& volumes = spec->getVolumes();
        const auto mounted = std::find_if(volumes.begin(), volumes.end(), [&](const auto& volume) {
            auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
            return source && claims.count(source->getClaimName()) != 0;
        });
        if (mounted == volumes.end()) continue;
        const std::string& name = meta->getName();
        if (app.kind == "Pod" && name == app.name) continue;
        const auto of =
            std::find_if(workloads.begin(), workloads.end(), [&](const k8s_meta_t& w) { return IsPodOf(*pod, w); });
        // The application's own go with it (LeftByCutDeploy tells those that do not).
        if (of != workloads.end()) continue;
        const auto annotations = meta->getAnnotations();
        const auto marked = annotations.find(K8sVol::kImportMark);
        if (IsOurs(meta->getLabels()) && marked != annotations.end() && marked->second == mark) {
            workers.emplace_back(name, "Pod", app.ns);
            continue;
        }
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22,
                                       "claim [%s] in namespace [%s] is mounted by pod [%s] of another workload; "
                                       "it is not replaced, and nothing was deleted",
                                       (*mounted)->getPersistentVolumeClaim()->getClaimName().c_str(), app.ns.c_str(),
                                       name.c_str());
    }
    replaced.insert(replaced.begin() + static_cast<std::ptrdiff_t>(firstClaim), workers.begin(), workers.end());
    return CYmError::Success();
}

CYmError K8sApp::ImportSnaps(const k8s_meta_t& app, k8s_manifests_t& manifests, bool keepNames) {
    const SnapshotRestore* restore = nullptr;
    CYmError err = SnapshotRestoreOf(app, manifests, keepNames, restore);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!restore) return CYmError::Success();

    // Every content first, so that each snapshot finds its own under the restored name.
    for (const auto& entry : manifests) {
        k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        if (meta.kind != "VolumeSnapshotContent") continue;
        meta.name = ContentName(meta.ns, meta.name);
        err = restore->content(meta, entry.second);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, app, keepNames);
        if (meta.kind != "VolumeSnapshot") continue;
        err = restore->snapshot(meta, entry.second);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        m_restoredSnapshots.insert(meta.name);
    }
    return CYmError::Success();
}

CYmError K8sApp::ImportVols(const k8s_meta_t& app, model::PodSpecV1* podTemplate, k8s_manifests_t& manifests,
                            const std::string& storageClass, bool keepNames) {
    if (!podTemplate) {
        CYmError err = ImportVol(app, nullptr, nullptr, manifests, storageClass, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    for (const auto& volume : podTemplate->getVolumes()) {
        if (!volume || !volume->getPersistentVolumeClaim()) continue;
        CYmError err = ImportVol(app, podTemplate, volume.get(), manifests, storageClass, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::ImportVol(const k8s_meta_t& app, model::PodSpecV1* podTemplate, model::VolumeV1* volume,
                           k8s_manifests_t& manifests, const std::string& storageClass, bool keepNames) {
    auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
    const std::string sought = source ? source->getClaimName() : std::string();
    for (const auto& entry : manifests) {
        std::string ns, kind, saved, extra;
        K8sUtils::SplitResourceName(entry.first, ns, kind, saved, extra);
        if (kind != kClaimKind || (volume && saved != sought)) continue;
        if (entry.second.empty()) return NoClaimManifest(RJ_LOCATION, saved);

        const std::string restored = RestoredClaimName(saved, app, keepNames);
        const k8s_meta_t claim(restored, kClaimKind, app.ns);
        std::string manifest;
        CYmError err = ClaimAsRestored(claim, entry.second, m_restoredSnapshots, m_importMark, manifest);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (source) source->setClaimName(restored);
        auto vol = std::make_shared<K8sVol>();
        err = vol->Import(claim, manifest, volume, podTemplate, WorkerName(saved, app), storageClass,
                          m_info->block_mode);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        k8s_pvc_t record = *vol->GetInfo();
        record.source_claim = saved;
        m_info->volumes.push_back(record);
        m_volumes[saved] = vol;
    }
    return CYmError::Success();
}
