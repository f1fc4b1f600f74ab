// Export of an application's objects as cleansed YAML manifests, for every kind of the
// registry that is read for export, for custom resources, and for any other kind the
// cluster serves.
#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sClient.h"

namespace kinds = k8s_kinds;

namespace {

const char kYaml[] = "application/yaml";
const char kJson[] = "application/json";

// The object through `read` (given a content type, it fills the raw text and says whether
// the read succeeded). The server writes YAML 1.1, in which U+0085, U+2028 and U+2029 are
// line breaks: a YAML 1.2 reader takes the indentation written after one for part of the
// value, and the server's escape of U+0085 ("\N") for a lone byte. An object holding either
// is read again as JSON, which states its values without them; the others stay YAML.
template <typename Read>
bool ReadForExport(std::string& raw, Read&& read) {
    const bool found = read(kYaml);
    if (!K8sUtils::HoldsYaml11Break(raw) && raw.find("\\N") == std::string::npos) return found;
    raw.clear();
    return read(kJson);
}

// The object of a kind read by group, version and plural, as the server serves it.
bool ReadServed(const k8s_meta_t& meta, const kinds::ServedKind& served, std::string& raw) {
    return ReadForExport(raw, [&](const std::string& contentType) {
        if (served.namespaced)
            return RestCall(K8S_CALL(apps_v1_api, readNamespacedCRObject), meta.name, meta.ns, served.group,
                            served.version, served.plural, contentType, raw) != nullptr;
        return RestCall(K8S_CALL(apps_v1_api, readClusterCRObject), meta.name, served.group, served.version,
                        served.plural, contentType, raw) != nullptr;
    });
}

}  // namespace

CYmError K8sUtils::ExportCR(const k8s_meta_t& meta, rest_str_t& raw) {
    kinds::CustomResource cr;
    CYmError err = kinds::ReadCustomResource(meta, cr);
    if (err.IsError()) return RJErrorUtil::PushErrNo(err, RJ_LOCATION, -1, "api failed");
    kinds::ServedKind served;
    served.group = cr.group;
    served.version = cr.version;
    served.plural = cr.plural;
    served.namespaced = cr.namespaced;
    if (!ReadServed(meta, served, raw))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "cr [%s] not found", meta.name.c_str());
    return CYmError::Success();
}

CYmError K8sUtils::Export(const std::vector<k8s_meta_t>& resources, k8s_manifests_t& manifests) {
    // Asked only for a kind outside the registry (a Helm release's), once per group version.
    kinds::Discovery discovery;
    for (const auto& meta : resources) {
        std::string key = FullResourceName(meta.ns, meta.kind, meta.name, "");
        std::string raw;
        CYmError err;
        // Without a known snapshot version the read goes through the oldest API, whose
        // failure then names the object.
        const bool known = kinds::Find<kinds::Exported>(meta.kind, [&](auto entry) {
            using Entry = typename decltype(entry)::type;
            err = kinds::Variants<Entry>::Apply(
                [&](auto variant) {
                    using K = typename decltype(variant)::type;
                    if (ReadForExport(raw, [&](const std::string& contentType) {
                            return kinds::Read<K>(meta, contentType, raw) != nullptr;
                        }))
                        return CYmError::Success();
                    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, K::exportMissing, key.c_str());
                },
                kinds::Unchosen::Oldest);
        });
        if (known) {
            if (err.IsError()) return err;
        } else if (meta.kind.rfind("crd-", 0) == 0) {
            err = ExportCR(meta, raw);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        } else if (meta.kind == "HelmChart") {
            continue;  // its objects are listed, and exported, one by one
        } else {
            // A kind the library has no descriptor of (a release's PodDisruptionBudget, a
            // monitoring resource) travels as the server serves it; a custom resource as the
            // custom resources do, under its definition's kind. It is read from the group its
            // record names (in the version the server prefers there now); where only the kind
            // is known and several groups serve it, the object is the first of that name
            // found in their order.
            std::string group, version;
            kinds::SplitApiVersion(meta.apiVersion, group, version);
            bool served = false, read = false;
            err = discovery.EachServing(meta.kind, [&](const kinds::ServedKind& serving) {
                if (!meta.apiVersion.empty() && serving.group != group) return false;
                served = true;
                raw.clear();
                if (serving.definition.empty()) {
                    read = ReadServed(meta, serving, raw);
                } else {
                    k8s_meta_t custom = meta;
                    custom.kind = "crd-" + serving.definition;
                    read = !ExportCR(custom, raw).IsError();
                    if (read) key = FullResourceName(custom.ns, custom.kind, custom.name, "");
                }
                return read || LastStatus() != 404;
            });
            if (err.IsError()) return err.Push(RJ_LOCATION);
            if (!served)
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "fail to recognize kind %s", meta.kind.c_str());
            if (!read)
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "App [%s] not found%s", key.c_str(),
                                               RefusalSuffix().c_str());
        }
        if (raw.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "config [%s] is empty", key.c_str());
        std::string manifest;
        err = CleanseConfig(raw, manifest);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        manifests.emplace_back(key, std::move(manifest));
    }
    return CYmError::Success();
}
