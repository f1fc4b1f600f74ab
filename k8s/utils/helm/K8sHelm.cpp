// The objects of a Helm release: from its manifest (the helm tool) and from the labels
// Helm puts on its workloads (the API server).
#include <yaml-cpp/yaml.h>

#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "k8s/utils/K8sUtils.h"  // before the list helpers, which use it
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"

namespace {

// Settings of the environment that would point helm away from the kubeconfig we give it.
const char kHelmEnvironmentReset[] =
    "unset HELM_KUBECONTEXT HELM_KUBEAPISERVER HELM_KUBETOKEN HELM_KUBEASUSER HELM_KUBEASGROUPS HELM_KUBECAFILE "
    "HELM_KUBEINSECURE_SKIP_TLS_VERIFY HELM_KUBETLS_SERVER_NAME; ";

class RemoveFile {
public:
    explicit RemoveFile(const std::string& path) : m_path(path) {}
    ~RemoveFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    RemoveFile(const RemoveFile&) = delete;
    RemoveFile& operator=(const RemoveFile&) = delete;

private:
    const std::string& m_path;
};

std::string Scalar(const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() ? node.Scalar() : std::string();
}

// One document of `helm get manifest`. Helm prints empty and comment-only documents for
// templates that render to nothing; those, and documents that are no map, name no object.
bool ManifestObject(const std::string& text, const std::string& releaseNs, k8s_meta_t& object, std::string& problem) {
    const YAML::Node doc = YAML::Load(text);
    if (!doc.IsDefined() || !doc.IsMap()) return false;
    const YAML::Node metadata = doc["metadata"];
    const YAML::Node empty;
    const YAML::Node name = metadata.IsDefined() && metadata.IsMap() ? metadata["name"] : empty;
    const YAML::Node ns = metadata.IsDefined() && metadata.IsMap() ? metadata["namespace"] : empty;
    object = k8s_meta_t(Scalar(name), Scalar(doc["kind"]), releaseNs);
    if (object.kind.empty() || object.name.empty()) {
        problem = "an object without kind or name";
        return false;
    }
    if (ns.IsDefined() && ns.IsScalar() && !ns.Scalar().empty()) object.ns = ns.Scalar();
    return true;
}

template <typename ListCall>
bool AddListed(ListCall list, const std::string& kind, std::vector<k8s_meta_t>& objects) {
    auto result = RestCall(list);
    if (!result) return false;
    AddK8sItem(result, objects, kind, objects);
    return true;
}

}  // namespace

CYmError K8sUtils::RunHelm(const std::vector<std::string>& args, std::string& output) {
    std::string kubeconfig;
    CYmError err = GetKubeConfig(kubeconfig);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    RemoveFile remove(kubeconfig);
    std::string cmd = std::string(kHelmEnvironmentReset) + "KUBECONFIG=" + ShellQuote(kubeconfig) + " helm";
    for (const auto& arg : args) cmd += " " + ShellQuote(arg);
    err = Shell(cmd, output);
    if (err.IsError()) err.Push(RJ_LOCATION);
    return err;
}

CYmError K8sUtils::GetHelmConfigs(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects) {
    std::string version;
    if (Shell("helm version", version).IsError()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 95, "helm is missing");

    std::string manifest;
    CYmError err = RunHelm({"get", "manifest", release.name, "-n", release.ns}, manifest);
    if (err.IsError()) return err.Push(RJ_LOCATION);

    std::vector<k8s_meta_t> found;
    try {
        static const std::regex separator("---\n", std::regex::ECMAScript);
        for (std::sregex_token_iterator it(manifest.begin(), manifest.end(), separator, -1), end; it != end; ++it) {
            const std::string text = *it;
            if (text.empty()) continue;
            k8s_meta_t object;
            std::string problem;
            if (ManifestObject(text, release.ns, object, problem))
                found.push_back(std::move(object));
            else if (!problem.empty())
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "manifest of release [%s] holds %s: %s",
                                               release.name.c_str(), problem.c_str(), text.c_str());
        }
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "manifest of release [%s] is not YAML: %s",
                                       release.name.c_str(), e.what());
    }
    objects.insert(objects.end(), found.begin(), found.end());
    return CYmError::Success();
}

CYmError K8sUtils::GetChartApps(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects) {
    const std::string selector = "app.kubernetes.io/managed-by=Helm,app.kubernetes.io/instance=" + release.name;
    const auto none = boost::none;
    // Namespace, then content type, raw body, pretty, allowWatchBookmarks, continue,
    // fieldSelector and labelSelector.
    const bool listed =
        AddListed([&] { return k8sclient::Current()->apps_v1_api->listNamespacedDeployment(release.ns, none, none, none, none, none, none, selector); },
                  "Deployment", objects) &&
        AddListed([&] { return k8sclient::Current()->apps_v1_api->listNamespacedStatefulSet(release.ns, none, none, none, none, none, none, selector); },
                  "StatefulSet", objects) &&
        AddListed([&] { return k8sclient::Current()->apps_v1_api->listNamespacedDaemonSet(release.ns, none, none, none, none, none, none, selector); },
                  "DaemonSet", objects) &&
        AddListed([&] { return k8sclient::Current()->core_v1_api->listNamespacedPod(release.ns, none, none, none, none, none, none, selector); },
                  "Pod", objects);
    if (!listed) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "api failed");

    // OpenShift's list has no pretty before allowWatchBookmarks.
    if (IsK8sGroupExist("apps.openshift.io", [] { return k8sclient::Current()->apis_api->getAPIVersions(); })) {
        if (!AddListed([&] { return k8sclient::Current()->apps_openshift_io_v1_api->listNamespacedDeploymentConfig(release.ns, none, none, none, none, none, selector); },
                       "DeploymentConfig", objects))
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "api failed");
    }
    return CYmError::Success();
}
