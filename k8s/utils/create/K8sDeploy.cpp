// Deployment of a restored workload from its saved manifest, and creation of custom
// resources from theirs.
#include <yaml-cpp/yaml.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;

namespace {

// The content type CreateCR sends with each custom resource body, since RenameCustomResource
// builds that body as YAML text rather than JSON.
const char* const kYaml = "application/yaml";

// ---- Workloads ----

// Renames claim template `from` to `to` wherever the pod spec's containers refer to it.
void RenameClaimUses(const std::shared_ptr<model::PodSpecV1>& pod, const std::string& from, const std::string& to) {
    // Applied to both container lists. A null container or mount is skipped, and every mount and
    // device named `from` is renamed, so several uses of one template all follow it.
    auto renameIn = [&](const auto& containers) {
        for (const auto& container : containers) {
            if (!container) continue;
            for (const auto& mount : container->getVolumeMounts())
                if (mount && mount->getName() == from) mount->setName(to);
            for (const auto& device : container->getVolumeDevices())
                if (device && device->getName() == from) device->setName(to);
        }
    };
    renameIn(pod->getContainers());
    renameIn(pod->getInitContainers());
}

// Gives each claim template of the set (and its uses) the saved set's name as a suffix,
// so the claims its pods get are the claims the volume restore made for them:
// <template>-<saved set>-<target set>-<ordinal>.
CYmError SuffixClaimTemplates(const std::shared_ptr<model::StatefulSetV1>& set, const std::string& savedName) {
    const auto spec = set->getSpec();
    if (!spec) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "StatefulSet %s has no spec", savedName.c_str());
    // Taken by reference, so renaming claim metadata below changes the set itself. A set without
    // claim templates succeeds untouched and needs no pod template.
    auto& templates = spec->getVolumeClaimTemplates();
    if (templates.empty()) return CYmError::Success();
    const auto tmpl = spec->getTemplate();
    const auto pod = tmpl ? tmpl->getSpec() : nullptr;
    // The uses to rename live in the pod spec, so one with at least one container must exist; only
    // the first container is checked here, and RenameClaimUses skips any later null ones.
    if (!pod || pod->getContainers().empty() || !pod->getContainers().front())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "StatefulSet %s has no pod template with a container",
                                       savedName.c_str());
    for (const auto& claim : templates) {
        const auto claimMeta = claim ? claim->getMetadata() : nullptr;
        if (!claimMeta)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "StatefulSet %s has a claim template without a name",
                                           savedName.c_str());
        // Example: template "data" of saved set "db" becomes "data-db", so pods of target set
        // "web" get claims "data-db-web-0", "data-db-web-1", and so on.
        const std::string renamed = claimMeta->getName() + "-" + savedName;
        // Uses are renamed before the template itself, because RenameClaimUses matches on the old
        // name, which getName() returns only until setName below.
        RenameClaimUses(pod, claimMeta->getName(), renamed);
        claimMeta->setName(renamed);
    }
    return CYmError::Success();
}

// Puts the caller's pod spec (shared, not copied) into a controller's pod template.
template <typename Workload>
CYmError PlacePodSpec(const std::shared_ptr<Workload>& workload, const std::shared_ptr<model::PodSpecV1>& podSpec,
                      const k8s_meta_t& meta) {
    // A null pod spec keeps the manifest's own spec and counts as success.
    if (!podSpec) return CYmError::Success();
    // A Pod holds its pod spec directly. Every other kind here holds it in spec.template, which
    // the manifest must already contain.
    if constexpr (std::is_same<Workload, model::PodV1>::value) {
        workload->setSpec(podSpec);
    } else {
        const auto spec = workload->getSpec();
        const auto tmpl = spec ? spec->getTemplate() : nullptr;
        if (!tmpl)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "%s %s has no pod template", meta.kind.c_str(),
                                           meta.name.c_str());
        tmpl->setSpec(podSpec);
    }
    return CYmError::Success();
}

// Imports the manifest as kind K, places the caller's pod spec, suffixes a StatefulSet's claim
// templates unless keepNames, then hands the object to the given K8sUtils create member. The
// result is that member's result; the created copy it fills is not passed back.
template <typename K, typename CreateMember>
CYmError DeployWorkload(const k8s_meta_t& meta, const std::string& manifest,
                        const std::shared_ptr<model::PodSpecV1>& podSpec, bool keepNames, CreateMember create) {
    using Model = typename K::Model;
    auto workload = std::make_shared<Model>();
    CYmError err;
    // A StatefulSet is imported without meta's name, so the saved name is still in its metadata
    // for SuffixClaimTemplates. Other kinds take meta's name and namespace at import.
    if constexpr (std::is_same<K, k8s_kinds::StatefulSet>::value)
        err = K8sUtils::Import(manifest, workload);  // named below, once the saved name is used
    else
        err = K8sUtils::ImportNamespaced(meta, manifest, workload);
    if (err.IsError()) return err;
    err = PlacePodSpec(workload, podSpec, meta);
    if (err.IsError()) return err;
    if constexpr (std::is_same<K, k8s_kinds::StatefulSet>::value) {
        const auto metadata = workload->getMetadata();
        if (!metadata) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "StatefulSet %s has no metadata", meta.name.c_str());
        // With keepNames the claim templates keep their saved names, and so do the claims the pods
        // get.
        if (!keepNames) {
            err = SuffixClaimTemplates(workload, metadata->getName());
            if (err.IsError()) return err;
        }
        // Set only after the saved name has been read for the suffix above.
        metadata->setName(meta.name);
        metadata->setNamespace(meta.ns);
    }
    auto created = std::make_shared<Model>();
    return create(meta, workload, created, true);
}

// ---- Custom resources ----

bool IsStringTag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str"; }

// Writes the node again so that it reads back as the same values: a scalar the source
// quoted (a string that looks like a number or a boolean) stays quoted, which yaml-cpp's
// own emitter does not do.
void EmitSame(YAML::Emitter& out, const YAML::Node& node) {
    // Null and Undefined nodes are both written as an explicit null.
    switch (node.Type()) {
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (const auto& pair : node) {
                out << YAML::Key;
                EmitSame(out, pair.first);
                out << YAML::Value;
                EmitSame(out, pair.second);
            }
            out << YAML::EndMap;
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto& item : node) EmitSame(out, item);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Scalar: {
            // Tag "!" or the standard str tag marks a string, which is written double-quoted. An
            // untagged or "?" scalar is written plain, so it resolves to the same type on reading.
            // Any other tag is kept verbatim.
            const std::string& tag = node.Tag();
            // Escaped, a YAML 1.1 line break in a value reaches the server as the character.
            if (K8sUtils::HoldsYaml11Break(node.Scalar()))
                out << YAML::DoubleQuoted << YAML::EscapeNonAscii << node.Scalar();
            else if (IsStringTag(tag))
                out << YAML::DoubleQuoted << node.Scalar();
            else if (tag.empty() || tag == "?")
                out << node.Scalar();
            else
                out << YAML::VerbatimTag(tag) << node.Scalar();
            break;
        }
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            out << YAML::Null;
            break;
    }
}

// Tagged "!" so that EmitSame double-quotes it: a name such as "123" or "true" then reads back as
// a string, not as a number or boolean.
YAML::Node StringScalar(const std::string& value) {
    YAML::Node node(value);
    node.SetTag("!");
    return node;
}

// The resource's first document with meta's name and namespace, and the apiVersion it is
// sent to (a server refuses a body that names another; a kind only where it has none), as
// YAML text.
CYmError RenameCustomResource(const k8s_meta_t& meta, const std::string& apiVersion, const std::string& kind,
                              const std::string& manifest, std::string& body) {
    // Both YAML::Load and node access throw on bad input, and the handler below reports that as
    // invalid YAML with errno 22.
    try {
        YAML::Node doc = YAML::Load(manifest);
        // Only a mapping can carry metadata, so a scalar or sequence document is refused.
        if (!doc.IsMap())
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "custom resource %s is not a YAML mapping", meta.name.c_str());
        YAML::Node metadata = doc["metadata"];
        // A missing or null metadata is accepted and gets its fields from the assignments below;
        // any other non-mapping value is refused.
        if (metadata.IsDefined() && !metadata.IsMap() && !metadata.IsNull())
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "custom resource %s has a malformed metadata",
                                           meta.name.c_str());
        metadata["name"] = StringScalar(meta.name);
        metadata["namespace"] = StringScalar(meta.ns);
        // Saved finalizers name controllers of the cluster it came from, which may not run here.
        if (metadata.IsMap()) metadata.remove("finalizers");
        // Written back so that a metadata the manifest lacked becomes part of the emitted
        // document.
        doc["metadata"] = metadata;
        // apiVersion is always replaced with the served one, while kind is filled in only when it
        // is absent or null.
        doc["apiVersion"] = StringScalar(apiVersion);
        if (!doc["kind"].IsDefined() || doc["kind"].IsNull()) doc["kind"] = StringScalar(kind);
        YAML::Emitter out;
        EmitSame(out, doc);
        // Emitter failures are reported like parse failures, with errno 22 and the emitter's own
        // message.
        if (!out.good())
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "custom resource %s: %s", meta.name.c_str(),
                                           out.GetLastError().c_str());
        body = out.c_str();
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "custom resource %s is not valid YAML: %s", meta.name.c_str(),
                                       e.what());
    }
    return CYmError::Success();
}

}  // namespace

CYmError K8sUtils::DeployApp(const k8s_meta_t& meta, const std::string& manifest,
                             std::shared_ptr<model::PodSpecV1> podSpec, bool keepNames) {
    namespace kinds = k8s_kinds;
    CYmError err;
    // Each workload kind is created with its own create member. A "crd-" kind goes to CreateCR
    // with replace set, and its error returns without a push here. Any other kind runs no create
    // and returns err as default-constructed.
    if (meta.kind == "Pod")
        err = DeployWorkload<kinds::Pod>(meta, manifest, podSpec, keepNames, &K8sUtils::CreatePod);
    else if (meta.kind == "Deployment")
        err = DeployWorkload<kinds::Deployment>(meta, manifest, podSpec, keepNames, &K8sUtils::CreateDeployment);
    else if (meta.kind == "StatefulSet")
        err = DeployWorkload<kinds::StatefulSet>(meta, manifest, podSpec, keepNames, &K8sUtils::CreateStatefulSet);
    else if (meta.kind == "DaemonSet")
        err = DeployWorkload<kinds::DaemonSet>(meta, manifest, podSpec, keepNames, &K8sUtils::CreateDaemonSet);
    else if (meta.kind == "DeploymentConfig")
        err = DeployWorkload<kinds::DeploymentConfig>(meta, manifest, podSpec, keepNames,
                                                      &K8sUtils::CreateDeploymentConfig);
    else if (meta.kind.compare(0, 4, "crd-") == 0)
        return CreateCR(meta, manifest, true);
    if (err.IsError()) err.Push(RJ_LOCATION);
    return err;
}

CYmError K8sUtils::CreateCR(const k8s_meta_t& meta, const std::string& manifest, bool replace,
                            k8s_meta_t* createdMeta) {
    // An existing resource is kept when replace is false. Otherwise it is deleted first, so the
    // create below always runs with the name free.
    bool exists = false;
    CYmError err = DoesExistCR(meta, exists);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (exists && !replace) return CYmError::Success();
    if (exists) {
        err = DeleteCR(meta);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    k8s_kinds::CustomResource cr;
    // The definition gives the group, version, plural and kind under which the server serves the
    // resource. The body's apiVersion becomes group + "/" + version, for example "example.com/v1".
    err = k8s_kinds::ReadCustomResource(meta, cr);
    if (err.IsError()) return err.Push(RJ_LOCATION);

    std::string body;
    err = RenameCustomResource(meta, cr.group + "/" + cr.version, cr.kind, manifest, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    std::shared_ptr<model::CRObjectV1> created;
    try {
        // The model argument is left empty. The resource travels as the YAML body, with kYaml as
        // its content type.
        created = RestCall(K8S_CALL(apps_v1_api, createNamespacedCRObject), meta.ns, cr.plural, cr.group, cr.version,
                           std::shared_ptr<model::CRObjectV1>(), std::string(kYaml), body);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed for cr %s: %s", meta.name.c_str(), e.what());
    }
    // A null result without an exception means the server refused; RefusalSuffix appends its
    // reason.
    if (!created)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed for cr %s%s", meta.name.c_str(),
                                       RefusalSuffix().c_str());
    // When given, createdMeta takes the server's name, kind, namespace and uid. Without response
    // metadata it falls back to meta's name and namespace, with an empty uid.
    if (createdMeta) {
        auto metadata = created->getMetadata();
        *createdMeta = k8s_meta_t(metadata ? metadata->getName() : meta.name, created->getKind(),
                                  metadata ? metadata->getNamespace() : meta.ns);
        createdMeta->uid = metadata ? metadata->getUid() : std::string();
    }
    return CYmError::Success();
}
