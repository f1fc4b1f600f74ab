// Discovery: what a caller can pick to protect (namespaces, labels, storage classes, claims,
// consistency groups, the applications of a namespace or of a label selector), the
// workloads and claims of the whole cluster, and the texts that ask for one of these.
// Everything here only appends to the caller's vector, takes no lock and reads the
// process-wide connection at each call.

#include <algorithm>
#include <iterator>
#include <locale>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sOperationLists.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace kinds = k8s_kinds;

namespace {

const char kOpenShiftGroup[] = "apps.openshift.io";
const char kGroupLabel[] = "ConsistentVolumeGroup";

// ---- Workload lists ----

// Where a listing looks: one namespace, or all of them.
struct Where {
    bool everywhere;
    std::string ns;
};

// The call of each listed kind across all namespaces; in one namespace the kind
// registry's own list call serves.
auto Everywhere(kinds::Deployment) { return K8S_CALL(apps_v1_api, listDeploymentForAllNamespaces); }
auto Everywhere(kinds::StatefulSet) { return K8S_CALL(apps_v1_api, listStatefulSetForAllNamespaces); }
auto Everywhere(kinds::DaemonSet) { return K8S_CALL(apps_v1_api, listDaemonSetForAllNamespaces); }
auto Everywhere(kinds::Pod) { return K8S_CALL(core_v1_api, listPodForAllNamespaces); }
auto Everywhere(kinds::DeploymentConfig) {
    return K8S_CALL(apps_openshift_io_v1_api, listDeploymentConfigForAllNamespaces);
}
auto Everywhere(kinds::PersistentVolumeClaim) {
    return K8S_CALL(core_v1_api, listPersistentVolumeClaimForAllNamespaces);
}

template <typename K>
auto ListOf(const Where& where, const ListOptions& options) {
    if (where.everywhere) return ListCall<kinds::OrderOf<K>>(Everywhere(K{}), options);
    return kinds::List<K>(where.ns, options);
}

template <typename K>
std::string ListNameOf(const Where& where) {
    return ListName(K::name, where.everywhere ? std::string() : where.ns);
}

// The server-wide listing's record: the list's own kind, name and namespace, nothing else.
template <typename ListPtr>
void AddUnowned(const ListPtr& list, std::vector<k8s_meta_t>& out) {
    const std::string kind = list->getKind();
    for (const auto& item : list->getItems()) {
        auto meta = item ? item->getMetadata() : nullptr;
        if (!meta || !meta->getOwnerReferences().empty()) continue;
        out.push_back(k8s_meta_t(meta->getName(), kind, meta->getNamespace()));
    }
}

// What a workload listing hands on: applications (top-level objects through
// GetK8sItemsMeta), the labels in use, or the server-wide listing's records.
enum class Take { Apps, Labels, Listed };

template <typename K>
CYmError AddWorkloads(const Where& where, const ListOptions& options, Take take, std::vector<k8s_meta_t>& out) {
    auto list = ListOf<K>(where, options);
    if (!list) return ListFailed(RJ_LOCATION, ListNameOf<K>(where));
    switch (take) {
        case Take::Apps: GetK8sItemsMeta(list, out, true); break;
        case Take::Labels: GetK8sItemsLabels(list, out); break;
        case Take::Listed: AddUnowned(list, out); break;
    }
    return CYmError::Success();
}

// The workload kinds in the order they are asked for. DaemonSets count as applications
// only; DeploymentConfigs are asked for only where the server serves OpenShift's group.
struct WorkloadRow {
    CYmError (*add)(const Where&, const ListOptions&, Take, std::vector<k8s_meta_t>&);
    bool appsOnly;
    bool openShiftOnly;
};
const WorkloadRow kWorkloads[] = {
    {&AddWorkloads<kinds::Deployment>, false, false},
    {&AddWorkloads<kinds::StatefulSet>, false, false},
    {&AddWorkloads<kinds::DaemonSet>, true, false},
    {&AddWorkloads<kinds::Pod>, false, false},
    {&AddWorkloads<kinds::DeploymentConfig>, false, true},
};

// Fails at the first list that failed, or when it cannot be told whether the server serves
// OpenShift's group; what came before stays in `out`.
CYmError AddAllWorkloads(const Where& where, const ListOptions& options, Take take, std::vector<k8s_meta_t>& out) {
    for (const auto& row : kWorkloads) {
        if (row.appsOnly && take != Take::Apps) continue;
        if (row.openShiftOnly) {
            bool served = false;
            CYmError err = k8s_kinds::GroupServed(kOpenShiftGroup, served);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            if (!served) continue;
        }
        CYmError err = row.add(where, options, take, out);
        if (err.IsError()) return err;
    }
    return CYmError::Success();
}

// The version a definition's objects are listed under server-wide: the first it serves.
// A definition may still list a retired version first; asking for that one would fail the
// whole listing on every call.
template <typename Spec>
bool FirstServedVersion(Spec& spec, std::string& version) {
    for (const auto& v : spec.getVersions()) {
        if (v && v->getServed()) {
            version = v->getName();
            return true;
        }
    }
    return false;
}

// Keeps the first entry of each kind, name and namespace where it stands. A set of the
// keys seen keeps this linear, which matters when a namespace selector runs it once per
// namespace over an ever longer vector.
void KeepFirstOccurrences(std::vector<k8s_meta_t>& out) {
    std::unordered_set<std::string> seen;
    seen.reserve(out.size());
    auto kept = std::remove_if(out.begin(), out.end(), [&seen](const k8s_meta_t& m) {
        std::string key;
        key.reserve(m.kind.size() + m.name.size() + m.ns.size() + 2);
        key.append(m.kind).push_back('\0');
        key.append(m.name).push_back('\0');
        key.append(m.ns);
        return !seen.insert(std::move(key)).second;
    });
    out.erase(kept, out.end());
}

// ---- Discovery texts ----

bool Blank(char c) { return std::isspace(c, std::locale()); }

std::string Trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && Blank(text[begin])) ++begin;
    while (end > begin && Blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The first place after the prefix's colon where `option` stands as a word of its own:
// right after the colon or a blank, and before a blank or the end. An option's letters
// inside a selector (app=my-nginx) are not the option.
size_t FindOption(const std::string& text, size_t colon, const std::string& option) {
    for (size_t at = text.find(option, colon + 1); at != std::string::npos; at = text.find(option, at + 1)) {
        const size_t after = at + option.size();
        const bool starts = at == colon + 1 || Blank(text[at - 1]);
        const bool ends = after == text.size() || Blank(text[after]);
        if (starts && ends) return at;
    }
    return std::string::npos;
}

// The characters between the colon and an option, less the one just before the option;
// all that follows the colon when the option comes right after it.
std::string BeforeOption(const std::string& text, size_t colon, size_t option) {
    if (option < colon + 2) return text.substr(colon + 1);
    return text.substr(colon + 1, option - colon - 2);
}

using DiscoverCall = CYmError (*)(K8sCluster&, const std::string& ns, const std::string& name,
                                  std::vector<k8s_meta_t>& out);

// The selector form: a prefix, then a label selector; what is discovered for it in the
// namespace the options give.
struct SelectorPrefix {
    const char* prefix;
    DiscoverCall call;
};
const SelectorPrefix kSelectorPrefixes[] = {
    {"Application:",
     [](K8sCluster& c, const std::string& ns, const std::string& selector, std::vector<k8s_meta_t>& out) {
         return c.DiscoverAppsBySelector(ns, selector, out);
     }},
    {"Volumes:",
     [](K8sCluster& c, const std::string& ns, const std::string& selector, std::vector<k8s_meta_t>& out) {
         return c.DiscoverVolsBySelector(ns, selector, out);
     }},
    {"Namespaces:",
     [](K8sCluster& c, const std::string&, const std::string& selector, std::vector<k8s_meta_t>& out) {
         return c.DiscoverAppsByNamespaceSelector(selector, out);
     }},
};

// The resource-name form: its kind part, and what is discovered for its namespace and
// name parts; null: nothing.
struct ResourceKind {
    const char* kind;
    DiscoverCall call;
};
const ResourceKind kResourceKinds[] = {
    {"Namespace",
     [](K8sCluster& c, const std::string&, const std::string& name, std::vector<k8s_meta_t>& out) {
         return c.DiscoverAppsByNamespace(name, out);
     }},
    {"Label",
     [](K8sCluster& c, const std::string& ns, const std::string& name, std::vector<k8s_meta_t>& out) {
         return c.DiscoverAppsBySelector(ns, name, out);
     }},
    {"Volumes",
     [](K8sCluster& c, const std::string&, const std::string& name, std::vector<k8s_meta_t>& out) {
         return c.DiscoverVolumes(name, out);
     }},
    {"Selector", nullptr},
};

}  // namespace

CYmError K8sCluster::DiscoverApps(const std::string& spec, std::vector<k8s_meta_t>& out) {
    for (const auto& form : kSelectorPrefixes) {
        if (spec.compare(0, std::char_traits<char>::length(form.prefix), form.prefix) != 0) continue;
        const size_t colon = spec.find(':');
        const size_t all = FindOption(spec, colon, "--all-namespaces");
        const size_t n = all == std::string::npos ? FindOption(spec, colon, "-n") : std::string::npos;
        std::string ns, selector;
        if (all != std::string::npos) {
            // Handed on as written: only the blank before the option goes.
            selector = BeforeOption(spec, colon, all);
        } else if (n != std::string::npos) {
            ns = Trimmed(spec.substr(n + 2));
            selector = Trimmed(BeforeOption(spec, colon, n));
        } else {
            ns = "default";
            selector = Trimmed(spec.substr(colon + 1));
        }
        return form.call(*this, ns, selector, out);
    }

    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(spec, ns, kind, name, extra);
    for (const auto& row : kResourceKinds) {
        if (kind != row.kind) continue;
        if (!row.call) return CYmError::Success();
        return row.call(*this, ns, name, out);
    }
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid kind to discover");
}

CYmError K8sCluster::ListAppsonServer(std::vector<k8s_meta_t>& out) {
    // Every workload list is fetched before any record is added: a failed one adds none.
    std::vector<k8s_meta_t> workloads;
    CYmError err = AddAllWorkloads(Where{true, ""}, ListOptions(), Take::Listed, workloads);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    out.insert(out.end(), std::make_move_iterator(workloads.begin()), std::make_move_iterator(workloads.end()));

    auto definitions = kinds::List<kinds::CustomResourceDefinition>("", ListOptions());
    if (!definitions) return ListFailed(RJ_LOCATION, "the CustomResourceDefinition list");
    for (const auto& definition : definitions->getItems()) {
        auto meta = definition ? definition->getMetadata() : nullptr;
        auto spec = definition ? definition->getSpec() : nullptr;
        auto names = spec ? spec->getNames() : nullptr;
        if (!meta || !names) continue;
        // The platform's own definitions hold nothing a caller protects as an application.
        if (meta->getName().find("k8s.io") != std::string::npos) continue;
        std::string version;
        if (!FirstServedVersion(*spec, version)) continue;
        auto objects = ListCall(K8S_CALL(apps_v1_api, listCRObjectForAllNamespaces), ListOptions(),
                                names->getPlural(), spec->getGroup(), version);
        if (!objects)
            return ListFailed(RJ_LOCATION, ListName(names->getPlural() + "." + spec->getGroup() + "/" + version, ""));
        AddUnowned(objects, out);
    }
    return CYmError::Success();
}

CYmError K8sCluster::ListVolsOnServer(std::vector<k8s_meta_t>& out) {
    const Where everywhere{true, ""};
    auto claims = ListOf<kinds::PersistentVolumeClaim>(everywhere, ListOptions());
    if (!claims) return ListFailed(RJ_LOCATION, ListNameOf<kinds::PersistentVolumeClaim>(everywhere));
    for (const auto& claim : claims->getItems()) {
        auto meta = claim ? claim->getMetadata() : nullptr;
        if (meta) out.push_back(k8s_meta_t(meta->getName(), kinds::PersistentVolumeClaim::name, meta->getNamespace()));
    }
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverNamespaces(std::vector<k8s_meta_t>& out) {
    auto list = kinds::List<kinds::Namespace>("", ListOptions());
    if (!list) return ListFailed(RJ_LOCATION, "the Namespace list");
    std::vector<k8s_meta_t> found;
    GetK8sItemsMeta(list, found, true);
    // The platform's own namespaces hold nothing to protect.
    for (auto& m : found) {
        if (m.name.compare(0, 5, "kube-") == 0 || m.name.compare(0, 10, "openshift-") == 0) continue;
        out.push_back(std::move(m));
    }
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverLabels(const std::string& ns, std::vector<k8s_meta_t>& out) {
    CYmError err = AddAllWorkloads(Where{false, ns}, ListOptions(), Take::Labels, out);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverStorageClass(std::vector<k8s_meta_t>& out) {
    auto list = kinds::List<kinds::StorageClass>("", ListOptions());
    if (!list) return ListFailed(RJ_LOCATION, "the StorageClass list");
    GetK8sItemsMeta(list, out, false);
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverVolumes(const std::string& ns, std::vector<k8s_meta_t>& out) {
    auto list = kinds::List<kinds::PersistentVolumeClaim>(ns, ListOptions());
    if (!list) return ListFailed(RJ_LOCATION, ListNameOf<kinds::PersistentVolumeClaim>(Where{false, ns}));
    GetK8sItemsMeta(list, out, false);
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverConsistencyGroups(const std::string& ns, std::vector<k8s_meta_t>& out) {
    auto list = kinds::List<kinds::PersistentVolumeClaim>(ns, ListOptions());
    if (!list) return ListFailed(RJ_LOCATION, ListNameOf<kinds::PersistentVolumeClaim>(Where{false, ns}));
    for (const auto& claim : list->getItems()) {
        auto meta = claim ? claim->getMetadata() : nullptr;
        if (!meta) continue;
        const auto labels = meta->getLabels();
        const std::string* group = k8s_list_detail::Label(labels, kGroupLabel);
        if (!group) continue;
        const bool named = std::any_of(out.begin(), out.end(), [&](const k8s_meta_t& m) { return m.name == *group; });
        if (!named) out.push_back(k8s_meta_t(*group, kGroupLabel, meta->getNamespace()));
    }
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverAppsByNamespace(const std::string& ns, std::vector<k8s_meta_t>& out) {
    // An empty namespace would leave an empty path segment in every request.
    if (ns.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "no namespace to discover");
    CYmError err = AddAllWorkloads(Where{false, ns}, ListOptions(), Take::Apps, out);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = DiscoverCustomApps(ns, out);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // A Helm release's many objects collapse into one entry here.
    KeepFirstOccurrences(out);
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverAppsByNamespaceSelector(const std::string& selector, std::vector<k8s_meta_t>& out) {
    auto namespaces = kinds::List<kinds::Namespace>("", ListOptions::ByLabels(selector));
    if (!namespaces) return ListFailed(RJ_LOCATION, "the Namespace list");
    for (const auto& item : namespaces->getItems()) {
        auto meta = item ? item->getMetadata() : nullptr;
        if (!meta) continue;
        CYmError err = DiscoverAppsByNamespace(meta->getName(), out);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverAppsBySelector(const std::string& ns, const std::string& selector,
                                            std::vector<k8s_meta_t>& out) {
    CYmError err = AddAllWorkloads(Where{ns.empty(), ns}, ListOptions::ByLabels(selector), Take::Apps, out);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sCluster::DiscoverVolsBySelector(const std::string& ns, const std::string& selector,
                                            std::vector<k8s_meta_t>& out) {
    const Where where{ns.empty(), ns};
    auto list = ListOf<kinds::PersistentVolumeClaim>(where, ListOptions::ByLabels(selector));
    if (!list) return ListFailed(RJ_LOCATION, ListNameOf<kinds::PersistentVolumeClaim>(where));
    GetK8sItemsMeta(list, out, false);
    return CYmError::Success();
}
