/*
 * Decides which Helm release holds an object outside the release's namespace, and keeps a manifest
 * document as comment lines. ReadMetadata reads an object from the server: kinds in the exported
 * registry go through typed reads, and other kinds go through discovery and a custom-object read.
 * MetadataAt repeats that read through UntilDone. HolderOf classifies the object by its deletion
 * timestamp and Helm's two annotations. Scopes decides whether a kind is cluster-wide by checking,
 * in order, the set's own definitions, the kind registry and then discovery. HeldDocument and
 * HeldBody wrap a document and recover it.
 */
#include "k8s/utils/helm/K8sReleaseOutside.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"

namespace kinds = k8s_kinds;
namespace model = io::kubernetes::client::model;

namespace k8s_release {

const char kReleaseNameMark[] = "meta.helm.sh/release-name";
const char kReleaseNamespaceMark[] = "meta.helm.sh/release-namespace";

namespace {

// The first line of a held document, and the start of each line of the document it keeps.
const char kHeldLine[] = "# nq-backup-admin/held:";
const char kKept[] = "#| ";

// Returns Undefined for a missing key or a non-map node, so a chain like At(At(spec, "names"),
// "kind") never fails on a missing level.
YAML::Node At(const YAML::Node& node, const char* key) {
    if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node found = node[key];
    return found.IsDefined() ? found : YAML::Node(YAML::NodeType::Undefined);
}

// Empty for an undefined or non-scalar node; callers treat empty as "not given".
std::string Scalar(const YAML::Node& node) { return node.IsDefined() && node.IsScalar() ? node.Scalar() : ""; }

// Holds for every type, so Find with it searches every registered kind rather than only the
// exported ones.
template <typename K>
struct AnyKind : std::true_type {};

std::string Text(const web::json::value& object, const char* field) {
    return object.is_object() && object.has_string_field(field) ? object.at(field).as_string() : std::string();
}

// The metadata of the object at `place` as the server holds it; `present` false on a 404.
CYmError ReadMetadata(const Place& place, kinds::Discovery& discovery, bool& present, web::json::value& metadata) {
    // Reset first, so every error return leaves `present` false.
    present = false;
    const k8s_meta_t meta(place.name, place.kind, place.ns);
    std::shared_ptr<model::ModelBase> found;
    bool refused = false;
    // False when the kind is not in the exported registry; the callback runs only for the matching
    // entry.
    const bool known = kinds::Find<kinds::Exported>(place.kind, [&](auto entry) {
        using Entry = typename decltype(entry)::type;
        CYmError ignored = kinds::Variants<Entry>::Apply(
            [&](auto variant) {
                using K = typename decltype(variant)::type;
                found = kinds::Read<K>(meta);
                // A 404 means absence; any other failed read is a refusal, so a failure is never
                // mistaken for absence.
                refused = !found && LastStatus() != 404;
                return CYmError::Success();
            },
            kinds::Unchosen::Oldest);
        refused = refused || ignored.IsError();
    });
    // A kind outside the registry is looked up through discovery, which gives its scope, group,
    // version and plural for a custom-object read.
    if (!known) {
        kinds::ServedKind served;
        bool isServed = false;
        CYmError err = discovery.Find(place.apiVersion, place.kind, served, isServed);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        // Not served (its definition is the set's, not made yet): nothing of it can be there.
        if (!isServed) return CYmError::Success();
        // An exception is turned into an error return instead of escaping into UntilDone.
        try {
            found = served.namespaced ? RestCall(K8S_CALL(apps_v1_api, readNamespacedCRObject), place.name, place.ns,
                                                 served.group, served.version, served.plural)
                                      : RestCall(K8S_CALL(apps_v1_api, readClusterCRObject), place.name, served.group,
                                                 served.version, served.plural);
        } catch (const std::exception& e) {
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "%s [%s] not looked for: %s", place.kind.c_str(),
                                           place.name.c_str(), e.what());
        }
        refused = !found && LastStatus() != 404;
    }
    // A refusal is an error rather than present == false, so HolderOf never reports Absent for an
    // object it could not see.
    if (refused)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell whether %s [%s] in namespace [%s] exists%s",
                                       place.kind.c_str(), place.name.c_str(), place.ns.c_str(),
                                       RefusalSuffix().c_str());
    present = found != nullptr;
    if (found) metadata = found->getField("metadata");
    return CYmError::Success();
}

}  // namespace

// Only the group part of apiVersion is compared. For example, "apps/v1" and "apps/v1beta1" both
// give "apps" and order as one place, while "v1" gives an empty group.
bool Place::operator<(const Place& other) const {
    // The group tells apart kinds of one name; the version does not make another object.
    const auto group = [](const std::string& apiVersion) {
        const auto slash = apiVersion.find('/');
        return slash == std::string::npos ? std::string() : apiVersion.substr(0, slash);
    };
    return std::make_tuple(group(apiVersion), kind, ns, name) <
           std::make_tuple(group(other.apiVersion), other.kind, other.ns, other.name);
}

Scopes::Scopes(const k8s_manifests_t& set) {
    for (const auto& entry : set) {
        std::string ns, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ns, kind, name, extra);
        // Only the set's CustomResourceDefinitions are read; each adds "<group>/<kind>" mapped to
        // whether its scope is "Cluster".
        if (kind != "CustomResourceDefinition") continue;
        try {
            const YAML::Node spec = At(YAML::Load(entry.second), "spec");
            const std::string defined = Scalar(At(At(spec, "names"), "kind"));
            if (defined.empty()) continue;
            // For example, group example.com, kind Widget and scope Cluster give
            // m_known["example.com/Widget"] = true.
            m_known[Scalar(At(spec, "group")) + "/" + defined] = Scalar(At(spec, "scope")) == "Cluster";
        } catch (const std::exception&) {
            continue;  // the restore's own reader tells what is wrong with it
        }
    }
}

CYmError Scopes::ClusterWide(const std::string& apiVersion, const std::string& kind, bool& cluster) {
    std::string group, version;
    kinds::SplitApiVersion(apiVersion, group, version);
    const auto known = m_known.find(group + "/" + kind);
    if (known != m_known.end()) {
        cluster = known->second;
        return CYmError::Success();
    }
    // For a registry kind, the first variant's scope decides.
    if (kinds::Find<AnyKind>(kind, [&](auto entry) {
            using K = typename kinds::Variants<typename decltype(entry)::type>::First;
            cluster = K::scope == kinds::Scope::Cluster;
        }))
        return CYmError::Success();
    kinds::ServedKind found;
    bool served = false;
    // Discovery is retried through UntilDone; only its final error is returned.
    CYmError err = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() { return m_discovery.Find(apiVersion, kind, found, served); });
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (!served)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "the release's %s cannot be placed: this cluster does not serve %s in %s",
                                       kind.c_str(), kind.c_str(), apiVersion.c_str());
    // The discovery answer is cached, so a later call for the same group and kind needs no server
    // round trip.
    cluster = m_known[group + "/" + kind] = !found.namespaced;
    return CYmError::Success();
}

CYmError MetadataAt(const Place& place, bool& present, web::json::value& metadata) {
    // One Discovery is shared by every retry of this call.
    kinds::Discovery discovery;
    return k8s_wait::UntilDone(__FILE__, __LINE__, [&]() { return ReadMetadata(place, discovery, present, metadata); });
}

CYmError HolderOf(const Place& place, const std::string& release, const std::string& ns, Holding& holding,
                  std::string& holder) {
    // Outputs are reset so that an early return leaves Absent and an empty holder.
    holding = Holding::Absent;
    holder.clear();
    bool present = false;
    web::json::value metadata;
    CYmError err = MetadataAt(place, present, metadata);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // One being deleted is going: what the restore makes in its place is the restored release's.
    if (!present || !Text(metadata, "deletionTimestamp").empty()) return CYmError::Success();
    const web::json::value annotations =
        metadata.is_object() && metadata.has_object_field("annotations") ? metadata.at("annotations") : web::json::value();
    const std::string markedName = Text(annotations, kReleaseNameMark);
    const std::string markedNs = Text(annotations, kReleaseNamespaceMark);
    // Both marks must match; an object naming this release under another namespace counts as
    // Other.
    if (markedName == release && markedNs == ns) {
        holding = Holding::This;
        return CYmError::Success();
    }
    holding = Holding::Other;
    holder = markedName.empty() ? std::string("no Helm release")
                                : "release " + markedName + " of namespace " + markedNs;
    return CYmError::Success();
}

std::string HeldDocument(const std::string& body, const std::string& holder) {
    // For example, body "a: 1\nb: 2" gives the header line, then "#| a: 1\n#| b: 2" with no
    // trailing break; an empty body gives just the header line and "\n".
    std::string held = std::string(kHeldLine) + " held by " + holder + " when this release was restored; left to it\n";
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = body.size();
        held += kKept + body.substr(start, end - start) + "\n";
        // Drops the added break so the result ends as the body did.
        if (last) return held.substr(0, held.size() - 1);  // the body ended without a line break
        start = end + 1;
    }
    return held;
}

bool HeldBody(const std::string& document, std::string& body) {
    size_t start = 0;
    // Helm's own comment lines may come first ("# Source: ...").
    while (start < document.size() && document.compare(start, sizeof(kHeldLine) - 1, kHeldLine) != 0) {
        if (document[start] != '#') return false;
        const size_t end = document.find('\n', start);
        if (end == std::string::npos) return false;
        start = end + 1;
    }
    if (start >= document.size()) return false;
    size_t end = document.find('\n', start);
    // A held line with nothing after it keeps no body.
    if (end == std::string::npos) return false;
    body.clear();
    for (start = end + 1; start < document.size();) {
        end = document.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = document.size();
        const std::string line = document.substr(start, end - start);
        // Strips the prefix from each kept line; any other non-empty line means the document is
        // not a held one.
        if (line.compare(0, sizeof(kKept) - 1, kKept) == 0)
            body += line.substr(sizeof(kKept) - 1);
        else if (line == "#|" || line.empty())  // helm's own line break after the last document
            body += "";
        else
            return false;
        // Breaks are restored between lines but not after the last. This makes
        // HeldBody(HeldDocument("a\n")) give back "a\n" exactly.
        if (!last) body += "\n";
        start = end + 1;
    }
    return true;
}

}  // namespace k8s_release
