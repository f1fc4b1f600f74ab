#include "k8s/utils/kinds/K8sServed.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/rest/K8sClient.h"

namespace k8s_kinds {

namespace {
const char* const kSnapshotVersions[] = {"v1", "v1beta1", "v1alpha1"};
}  // namespace

CYmError SnapshotVersion(std::string& version) {
    version = k8sclient::snapshotversion;
    for (const char* served : kSnapshotVersions)
        if (version == served) return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid snapshot version %s", version.c_str());
}

CYmError BySnapshotVersion::Pick(std::size_t& index) {
    std::string version;
    CYmError err = SnapshotVersion(version);
    if (err.IsError()) return err;
    for (index = 0; version != kSnapshotVersions[index]; ++index) {
    }
    return CYmError::Success();
}

CYmError GroupServed(const std::string& group, bool& served) {
    served = false;
    auto groups = RestCall(K8S_CALL(apis_api, getAPIVersions));
    if (!groups) {
        if (LastStatus() == 404) return CYmError::Success();
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell whether the API group %s is served%s",
                                       group.c_str(), RefusalSuffix().c_str());
    }
    for (const auto& g : groups->getGroups())
        if (g && g->getName() == group) served = true;
    return CYmError::Success();
}

bool IngressV1Served() {
    const auto bundle = k8sclient::Current();
    if (!bundle) return false;
    return bundle->Remembered("networking.k8s.io/v1 Ingress", [&bundle](bool& served) {
        std::shared_ptr<io::kubernetes::client::model::APIResourceListV1> resources;
        try {
            resources = RestCallOn(bundle, K8S_CALL(networking_v1_api, getAPIResources));
        } catch (const std::exception&) {
            return false;  // a request that cannot even be issued finds nothing served
        }
        if (!resources) return false;
        served = false;
        for (const auto& r : resources->getResources())
            if (r && r->getKind() == "Ingress") served = true;
        return true;
    });
}

CYmError ByIngressVersion::Pick(std::size_t& index) {
    index = IngressV1Served() ? 0 : 1;
    return CYmError::Success();
}

bool ListedVersion(io::kubernetes::client::model::CustomResourceDefinitionV1& definition, std::string& version) {
    auto spec = definition.getSpec();
    if (!spec) return false;
    std::vector<std::string> served;
    for (const auto& v : spec->getVersions())
        if (v && v->getServed()) served.push_back(v->getName());
    if (served.empty()) return false;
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
    if (!crd) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd %s not found", definition.c_str());
    auto spec = crd->getSpec();
    auto status = crd->getStatus();
    auto names = spec ? spec->getNames() : nullptr;
    // The version objects are stored in; a definition that reports none cannot be addressed.
    if (!names || !status || status->getStoredVersions().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "crd %s has no stored version", definition.c_str());
    cr.definition = definition;
    cr.group = spec->getGroup();
    cr.version = status->getStoredVersions().front();
    cr.plural = names->getPlural();
    cr.kind = names->getKind();
    return CYmError::Success();
}

}  // namespace k8s_kinds
