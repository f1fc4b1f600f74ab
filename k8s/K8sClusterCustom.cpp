// Custom resources that own workloads, as applications of their own.

#include <memory>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sCustomKind.h"
#include "k8s/K8sOperationLists.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/helm/K8sReleaseOutside.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace kinds = k8s_kinds;

namespace {

const char kNonNamespaced[] = "non-namespaced";

// Appends the objects of kind K in `ns` whose first owner reference is the custom resource.
template <typename K>
CYmError AddChildren(K8sOperationLists& lists, const std::string& ns, const std::string& owner,
                     const std::string& ownerKind, std::vector<k8s_meta_t>& out) {
    auto list = lists.List<K>(ns);
    // A failed list stops the caller; entries already appended to `out` by earlier kinds stay
    // there.
    if (!list) return ListFailed(RJ_LOCATION, ListName(K::name, ns));
    GetK8sChildrenMeta(owner, ownerKind, list, out);
    return CYmError::Success();
}

// The workload kinds a custom resource may own as an application, in the order asked;
// DeploymentConfigs only where the cluster is OpenShift.
struct ChildRow {
    CYmError (*add)(K8sOperationLists&, const std::string&, const std::string&, const std::string&,
                    std::vector<k8s_meta_t>&);
    bool openShiftOnly;
};
// Rows are tried top to bottom, so `out` holds Deployments first and DeploymentConfigs last.
const ChildRow kChildren[] = {
    {&AddChildren<kinds::Deployment>, false},
    {&AddChildren<kinds::StatefulSet>, false},
    {&AddChildren<kinds::Pod>, false},
    {&AddChildren<kinds::DeploymentConfig>, true},
};

// The workloads of `ns` that the custom resource `name` of kind `ownerKind` owns directly.
CYmError AddOwned(K8sOperationLists& lists, const std::string& ns, const std::string& name,
                  const std::string& ownerKind, std::vector<k8s_meta_t>& out) {
    for (const auto& row : kChildren) {
        if (row.openShiftOnly) {
            bool served = false;
            // The group is asked about on every call, once per OpenShift-only row; a failed check
            // fails the whole search.
            CYmError err = lists.GroupServed("apps.openshift.io", served);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            if (!served) continue;
        }
        CYmError err = row.add(lists, ns, name, ownerKind, out);
        // Returned as is: AddChildren's error already carries its location, and children found by
        // earlier rows stay in `out`.
        if (err.IsError()) return err;
    }
    return CYmError::Success();
}

}  // namespace

// Reads the resource's group, version and kind, then asks for its live metadata at "group/version"
// (for example group "example.com" and version "v1" give "example.com/v1"), kind, name and
// namespace; on success `live` gets the name and namespace of `meta`, the resource's kind and its
// uid.
CYmError k8s_custom::LiveResource(const k8s_meta_t& meta, k8s_meta_t& live) {
    kinds::CustomResource cr;
    CYmError err = kinds::ReadCustomResource(meta, cr);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    bool present = false;
    web::json::value metadata;
    err = k8s_release::MetadataAt(k8s_release::Place{cr.group + "/" + cr.version, cr.kind, meta.name, meta.ns},
                                  present, metadata);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // A missing object, metadata that is not an object and a uid that is absent or not a string
    // all give the same error, with errno -1.
    if (!present || !metadata.is_object() || !metadata.has_string_field("uid"))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "%s [%s] in namespace [%s] is not there", cr.kind.c_str(),
                                       meta.name.c_str(), meta.ns.c_str());
    // The kind comes from the custom resource read above, not from `meta`.
    live = k8s_meta_t(meta.name, cr.kind, meta.ns);
    live.uid = metadata.at("uid").as_string();
    return CYmError::Success();
}

// Adds this function's location to AddOwned's error; on failure `out` may still hold the workloads
// appended before it.
CYmError k8s_custom::OwnedWorkloads(K8sOperationLists& lists, const std::string& ns, const std::string& name,
                                    const std::string& ownerKind, std::vector<k8s_meta_t>& out) {
    CYmError err = AddOwned(lists, ns, name, ownerKind, out);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

// Two modes. For the "non-namespaced" value, every object of every definition is listed across all
// namespaces with no ownership test. Otherwise cluster-scoped definitions are skipped, HelmChart
// entries are kept as listed, and any other resource is kept only if it owns at least one
// workload, with its kind rewritten from the definition's name.
CYmError K8sCluster::DiscoverCustomApps(const std::string& ns, std::vector<k8s_meta_t>& out) {
    auto definitions = kinds::List<kinds::CustomResourceDefinition>("", ListOptions());
    if (!definitions) return ListFailed(RJ_LOCATION, "the CustomResourceDefinition list");
    // The namespace's workload lists, read at the first resource tested and kept for the rest.
    K8sOperationLists workloads;
    for (const auto& definition : definitions->getItems()) {
        auto spec = definition ? definition->getSpec() : nullptr;
        auto names = spec ? spec->getNames() : nullptr;
        auto meta = definition ? definition->getMetadata() : nullptr;
        if (!names || !meta) continue;
        // A definition that serves no version has no objects anyone can reach.
        std::string version;
        if (!kinds::ListedVersion(*definition, version)) continue;
        const std::string group = spec->getGroup(), plural = names->getPlural();

        // No scope test in this mode, so cluster-scoped and namespaced definitions are listed
        // alike.
        if (ns == kNonNamespaced) {
            auto objects = ListCall(K8S_CALL(apps_v1_api, listCRObjectForAllNamespaces), ListOptions(), plural, group,
                                    version);
            // One definition whose objects cannot be listed fails the whole discovery, and `out`
            // keeps what earlier definitions added.
            if (!objects) return ListFailed(RJ_LOCATION, ListName(plural + "." + group + "/" + version, ""));
            GetK8sItemsMeta(objects, out, true);
            continue;
        }
        if (spec->getScope() == "Cluster") continue;

        auto objects =
            ListCall(K8S_CALL(apps_v1_api, listNamespacedCRObject), ListOptions(), ns, plural, group, version);
        if (!objects)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "api failed to list %s:%s:%s%s", plural.c_str(),
                                           group.c_str(), version.c_str(), RefusalSuffix().c_str());
        // With no objects there is nothing to test, so the workload lists are not asked for.
        if (objects->getItems().empty()) continue;
        // The definition as listed names the kind its resources own workloads as.
        const std::string ownerKind = names->getKind();
        std::vector<k8s_meta_t> found;
        GetK8sItemsMeta(objects, found, true);
        for (auto& entry : found) {
            // HelmChart entries are appended unchanged, with no test of what they own.
            if (entry.kind == "HelmChart") {
                out.push_back(entry);
                continue;
            }
            std::vector<k8s_meta_t> children;
            // The same `workloads` lists serve every resource of every definition in this
            // namespace.
            CYmError err = AddOwned(workloads, ns, entry.name, ownerKind, children);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            if (children.empty()) continue;
            // Rewritten only once the resource is shown to own something; resources owning nothing
            // are dropped.
            entry.kind = k8s_custom::CustomKind(meta->getName());
            out.push_back(entry);
        }
    }
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverAppsByCustomApp(const std::string& ns, const std::string& name,
                                             const std::string& definition, std::vector<k8s_meta_t>& out) {
    // Looked up by the definition's name with no namespace.
    auto crd = kinds::Read<kinds::CustomResourceDefinition>(k8s_meta_t(definition, kinds::CustomResourceDefinition::name, ""));
    auto spec = crd ? crd->getSpec() : nullptr;
    auto names = spec ? spec->getNames() : nullptr;
    if (!crd)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "api failed: the CustomResourceDefinition [%s]%s",
                                       definition.c_str(), RefusalSuffix().c_str());
    // A definition without names still gets searched, with an empty owner kind.
    const std::string ownerKind = names ? names->getKind() : std::string();
    // Fresh lists on each call: nothing read here is kept between calls.
    K8sOperationLists workloads;
    CYmError err = AddOwned(workloads, ns, name, ownerKind, out);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}
