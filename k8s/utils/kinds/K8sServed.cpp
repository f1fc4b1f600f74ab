/*
 * Answers which API versions and resources the connected cluster serves: snapshot kinds from the
 * connection's recorded version, Ingress v1 by a discovery look-up kept on the connection bundle,
 * custom resources from their definitions, and any other kind through Discovery. A Discovery
 * object caches each group version's resource list in m_resources and the preferred group versions
 * in m_preferred, so repeated Find and EachServing calls on one object ask the server once per
 * group version. Serving is the walk both share: it fetches each candidate's resources, skips
 * sub-resources, fills a ServedKind, attaches its definition and offers it to the caller's
 * callback.
 */
#include "k8s/utils/kinds/K8sServed.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/rest/K8sClient.h"

namespace k8s_kinds {

namespace {
// Pick's index counts into this array, so reordering it changes what every returned index means: 0
// is v1, 1 v1beta1, 2 v1alpha1.
const char* const kSnapshotVersions[] = {"v1", "v1beta1", "v1alpha1"};
}  // namespace

CYmError SnapshotVersion(std::string& version) {
    version = k8sclient::snapshotversion;
    // Any value outside the three listed, an empty one included, falls through to errno 22.
    for (const char* served : kSnapshotVersions)
        if (version == served) return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid snapshot version %s", version.c_str());
}

CYmError BySnapshotVersion::Pick(std::size_t& index) {
    std::string version;
    CYmError err = SnapshotVersion(version);
    if (err.IsError()) return err;
    // Unbounded, yet it always stops: SnapshotVersion succeeded only if the version is in
    // kSnapshotVersions. For "v1beta1" the loop stops at index 1.
    for (index = 0; version != kSnapshotVersions[index]; ++index) {
    }
    return CYmError::Success();
}

CYmError GroupServed(const std::string& group, bool& served) {
    served = false;
    auto groups = RestCall(K8S_CALL(apis_api, getAPIVersions));
    if (!groups) {
        // A 404 from group discovery means no groups are served; `served` stays false with no
        // error.
        if (LastStatus() == 404) return CYmError::Success();
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell whether the API group %s is served%s",
                                       group.c_str(), RefusalSuffix().c_str());
    }
    // Null entries are skipped; a name listed twice sets the same true.
    for (const auto& g : groups->getGroups())
        if (g && g->getName() == group) served = true;
    return CYmError::Success();
}

bool IngressV1Served() {
    const auto bundle = k8sclient::Current();
    if (!bundle) return false;
    // The callback returns true once the server answered, with `served` set, and false when no
    // answer came, whether the request threw or returned null.
    return bundle->Remembered("networking.k8s.io/v1 Ingress", [&bundle](bool& served) {
        std::shared_ptr<io::kubernetes::client::model::APIResourceListV1> resources;
        try {
            resources = RestCallOn(bundle, K8S_CALL(networking_v1_api, getAPIResources));
        } catch (const std::exception&) {
            return false;  // a request that cannot even be issued finds nothing served
        }
        if (!resources) return false;
        // Reset only after an answer, so a failed look-up leaves `served` untouched.
        served = false;
        for (const auto& r : resources->getResources())
            if (r && r->getKind() == "Ingress") served = true;
        return true;
    });
}

CYmError ByIngressVersion::Pick(std::size_t& index) {
    // Index 0 when v1 serves Ingress, 1 otherwise, a failed look-up included.
    index = IngressV1Served() ? 0 : 1;
    return CYmError::Success();
}

bool ListedVersion(io::kubernetes::client::model::CustomResourceDefinitionV1& definition, std::string& version) {
    auto spec = definition.getSpec();
    if (!spec) return false;
    std::vector<std::string> served;
    // Served names keep the spec's order, so served.front() is the first served version listed.
    for (const auto& v : spec->getVersions())
        if (v && v->getServed()) served.push_back(v->getName());
    if (served.empty()) return false;
    // Stored versions are tried in status order. With stored [v1alpha1, v1] and served [v1beta1,
    // v1], v1alpha1 is passed over and v1 is picked; with stored [v1alpha1] only, the fallback
    // gives v1beta1.
    if (auto status = definition.getStatus()) {
        for (const auto& stored : status->getStoredVersions()) {
            if (std::find(served.begin(), served.end(), stored) != served.end()) {
                version = stored;
                return true;
            }
        }
    }
    version = served.front();
    return true;
}

CYmError ReadCustomResource(const k8s_meta_t& meta, CustomResource& cr) {
    // Needs "crd-" plus at least one character: "crd-widgets.example.com" yields definition
    // "widgets.example.com", while "crd-" alone is refused.
    if (meta.kind.size() <= 4 || meta.kind.compare(0, 4, "crd-") != 0)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "kind %s names no custom resource definition",
                                       meta.kind.c_str());
    const std::string definition = meta.kind.substr(4);
    std::shared_ptr<io::kubernetes::client::model::CustomResourceDefinitionV1> crd;
    try {
        crd = RestCall(K8S_CALL(apiextensions_v1_api, readCustomResourceDefinition), definition);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd %s not read: %s", definition.c_str(), e.what());
    }
    if (!crd)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd %s not found%s", definition.c_str(), RefusalSuffix().c_str());
    auto spec = crd->getSpec();
    auto status = crd->getStatus();
    auto names = spec ? spec->getNames() : nullptr;
    // The version objects are stored in; a definition that reports none cannot be addressed.
    if (!names || !status || status->getStoredVersions().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd %s has no stored version", definition.c_str());
    cr.definition = definition;
    cr.group = spec->getGroup();
    // Takes the first stored version as listed, without the served check ListedVersion makes.
    cr.version = status->getStoredVersions().front();
    cr.plural = names->getPlural();
    cr.kind = names->getKind();
    // Any scope other than exactly "Cluster", an empty one included, counts as namespaced.
    cr.namespaced = spec->getScope() != "Cluster";
    return CYmError::Success();
}

void SplitApiVersion(const std::string& apiVersion, std::string& group, std::string& version) {
    const auto slash = apiVersion.find('/');
    // "apps/v1" gives group "apps" and version "v1"; "v1", having no slash, gives the core group
    // "" and version "v1".
    group = slash == std::string::npos ? std::string() : apiVersion.substr(0, slash);
    version = slash == std::string::npos ? apiVersion : apiVersion.substr(slash + 1);
}

CYmError Discovery::Resources(const std::string& group, const std::string& version,
                              std::shared_ptr<io::kubernetes::client::model::APIResourceListV1>& resources) {
    const auto key = std::make_pair(group, version);
    const auto known = m_resources.find(key);
    if (known != m_resources.end()) {
        resources = known->second;
        return CYmError::Success();
    }
    // Only successes and 404s reach the cache below; other failures return before it, so they are
    // asked again on the next call.
    resources = RestCall(K8S_CALL(apis_api, getAPIResources), group, version);
    // A group version the server does not serve answers 404; any other failure cannot tell.
    if (!resources && LastStatus() != 404)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell what %s%s%s serves%s", group.c_str(),
                                       group.empty() ? "" : "/", version.c_str(), RefusalSuffix().c_str());
    // A null list from a 404 is cached too, so an unserved group version is not asked twice.
    m_resources[key] = resources;
    return CYmError::Success();
}

CYmError Discovery::DefinitionOf(ServedKind& found) {
    found.definition.clear();
    // The server's own groups have no definitions; a definition is named <plural>.<group>.
    if (found.group.empty()) return CYmError::Success();
    const std::string name = found.plural + "." + found.group;
    auto crd = RestCall(K8S_CALL(apiextensions_v1_api, readCustomResourceDefinition), name);
    if (!crd) {
        if (LastStatus() == 404) return CYmError::Success();
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell whether %s is a custom resource%s", name.c_str(),
                                       RefusalSuffix().c_str());
    }
    auto spec = crd->getSpec();
    auto names = spec ? spec->getNames() : nullptr;
    // The name is kept only when the definition's group and kind match what discovery reported;
    // otherwise `found` stays marked as the server's own kind.
    if (names && spec->getGroup() == found.group && names->getKind() == found.kind) found.definition = name;
    return CYmError::Success();
}

CYmError Discovery::Serving(const std::vector<std::pair<std::string, std::string>>& groupVersions,
                            const std::string& kind, const std::function<bool(const ServedKind&)>& take) {
    // A group version that cannot tell is passed over while another serves the kind: one API
    // down (an aggregated one, say) does not hide the kinds of all the others.
    CYmError untold;
    bool any = false;
    for (const auto& candidate : groupVersions) {
        std::shared_ptr<io::kubernetes::client::model::APIResourceListV1> resources;
        CYmError err = Resources(candidate.first, candidate.second, resources);
        if (err.IsError()) {
            // Only the first failure is kept for reporting; later ones are dropped.
            if (!untold.IsError()) untold = err;
            continue;
        }
        if (!resources) continue;
        for (const auto& r : resources->getResources()) {
            // Sub-resources ("deployments/scale") name their parent's kind or another one.
            if (!r || r->getKind() != kind || r->getName().find('/') != std::string::npos) continue;
            ServedKind served;
            served.group = candidate.first;
            served.version = candidate.second;
            served.plural = r->getName();
            served.kind = kind;
            served.namespaced = r->getNamespaced();
            CYmError defined = DefinitionOf(served);
            // A definition look-up that cannot tell ends the whole walk, unlike a group version
            // that cannot tell.
            if (defined.IsError()) return defined.Push(RJ_LOCATION);
            any = true;
            if (take(served)) return CYmError::Success();
            // At most one resource per group version is offered; a declined one moves on to the
            // next group version.
            break;
        }
    }
    // The remembered failure is reported only when no group version offered anything; offers that
    // `take` all declined still end in success.
    if (!any && untold.IsError()) return untold.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError Discovery::Find(const std::string& apiVersion, const std::string& kind, ServedKind& found, bool& served) {
    std::string group, version;
    SplitApiVersion(apiVersion, group, version);
    served = false;
    // Accepts the first offer, so `found` holds the first non-sub-resource serving `kind` in that
    // one group version.
    CYmError err = Serving({{group, version}}, kind, [&](const ServedKind& serving) {
        found = serving;
        served = true;
        return true;
    });
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError Discovery::EachServing(const std::string& kind, const std::function<bool(const ServedKind&)>& take) {
    if (!m_listed) {
        auto groups = RestCall(K8S_CALL(apis_api, getAPIVersions));
        if (!groups)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell which API groups are served%s",
                                           RefusalSuffix().c_str());
        // The core group comes first as ("", "v1"); groups without a preferred version are left
        // out.
        m_preferred = {{"", "v1"}};
        for (const auto& g : groups->getGroups()) {
            auto preferred = g ? g->getPreferredVersion() : nullptr;
            if (preferred && !preferred->getVersion().empty())
                m_preferred.emplace_back(g->getName(), preferred->getVersion());
        }
        // Set only after a successful listing, so a failed one is retried on the next call.
        m_listed = true;
    }
    CYmError err = Serving(m_preferred, kind, take);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

}  // namespace k8s_kinds
