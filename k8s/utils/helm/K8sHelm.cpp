// The objects of a Helm release: from its manifest (the helm tool) and from the labels
// Helm puts on its workloads (the API server).
#include <yaml-cpp/yaml.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "k8s/utils/K8sUtils.h"  // before the list helpers, which use it
#include "k8s/utils/helm/K8sReleaseOutside.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"

namespace {

// Settings of the environment that would point helm away from the kubeconfig we give it.
const char kHelmEnvironmentReset[] =
    "unset HELM_KUBECONTEXT HELM_KUBEAPISERVER HELM_KUBETOKEN HELM_KUBEASUSER HELM_KUBEASGROUPS HELM_KUBECAFILE "
    "HELM_KUBEINSECURE_SKIP_TLS_VERIFY HELM_KUBETLS_SERVER_NAME; ";

// Unlinks the file at the path it refers to when it goes out of scope. An empty path, as left when
// GetKubeConfig made no file, removes nothing. Copying is deleted, so each guard unlinks its file
// once.
class RemoveFile {
public:
    explicit RemoveFile(const std::string& path) : m_path(path) {}
    ~RemoveFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    RemoveFile(const RemoveFile&) = delete;
    RemoveFile& operator=(const RemoveFile&) = delete;

private:
    // Holds a reference, so the string must outlive the guard. In RunHelm the string is declared
    // before the guard and is therefore destroyed after it.
    const std::string& m_path;
};

// Gives an empty string for a missing key and for a map or sequence, so callers only need to test
// for emptiness.
std::string Scalar(const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() ? node.Scalar() : std::string();
}

// One document of `helm get manifest`. Helm prints empty and comment-only documents for
// templates that render to nothing; those, and documents that are no map, name no object.
bool ManifestObject(const std::string& text, const std::string& releaseNs, k8s_meta_t& object, std::string& problem) {
    // Throws on text that is not YAML, and GetHelmConfigs turns that into a whole-manifest error.
    // Comment-only text loads as a null node and returns false with `problem` left empty.
    const YAML::Node doc = YAML::Load(text);
    if (!doc.IsDefined() || !doc.IsMap()) return false;
    const YAML::Node metadata = doc["metadata"];
    const YAML::Node empty;
    const YAML::Node name = metadata.IsDefined() && metadata.IsMap() ? metadata["name"] : empty;
    const YAML::Node ns = metadata.IsDefined() && metadata.IsMap() ? metadata["namespace"] : empty;
    object = k8s_meta_t(Scalar(name), Scalar(doc["kind"]), releaseNs);
    object.apiVersion = Scalar(doc["apiVersion"]);
    // Unlike a non-map document, a map that lacks kind or name is reported, and the caller fails
    // on it.
    if (object.kind.empty() || object.name.empty()) {
        problem = "an object without kind or name";
        return false;
    }
    if (ns.IsDefined() && ns.IsScalar() && !ns.Scalar().empty()) object.ns = ns.Scalar();
    return true;
}

// Adds the release's objects of descriptor K that carry `options`' labels.
template <typename K>
bool AddListed(const k8s_meta_t& release, const ListOptions& options, std::vector<k8s_meta_t>& objects) {
    // Lists only in the release's namespace, so labelled workloads elsewhere are not found.
    auto result = k8s_kinds::List<K>(release.ns, options);
    // A failed list returns before anything is appended.
    if (!result) return false;
    AddK8sItem(result, objects, K::name, objects);
    return true;
}

}  // namespace

std::vector<std::string> k8s_release::ManifestDocuments(const std::string& manifest) {
    // Starts with one document for the text before the first separator. For example, "a:
    // 1\n---\nb: 2\n" gives {"a: 1\n", "b: 2\n"}, and a manifest opening with "---\n" gives a
    // leading empty string, which GetHelmConfigs skips.
    std::vector<std::string> documents(1);
    for (size_t start = 0; start < manifest.size();) {
        size_t end = manifest.find('\n', start);
        // Each line keeps its newline, and a last line without one runs to the end of the text.
        end = end == std::string::npos ? manifest.size() : end + 1;
        const std::string line = manifest.substr(start, end - start);
        // Only a line that is exactly "---" splits documents; "--- x" or "--- " stays inside the
        // current one.
        if (line == "---\n" || line == "---")
            documents.emplace_back();
        else
            documents.back() += line;
        start = end;
    }
    return documents;
}

CYmError K8sUtils::RunHelm(const std::vector<std::string>& args, std::string& output) {
    std::string kubeconfig;
    CYmError err = GetKubeConfig(kubeconfig);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // From here the kubeconfig is removed on every return, including when helm fails.
    RemoveFile remove(kubeconfig);
    // The unset prefix clears HELM_ overrides so KUBECONFIG decides the cluster. Each argument is
    // quoted so that a name with spaces or shell characters reaches helm as one word.
    std::string cmd = std::string(kHelmEnvironmentReset) + "KUBECONFIG=" + ShellQuote(kubeconfig) + " helm";
    for (const auto& arg : args) cmd += " " + ShellQuote(arg);
    // `output` is left as Shell wrote it even on error, so the caller can show helm's message.
    err = Shell(cmd, output);
    if (err.IsError()) err.Push(RJ_LOCATION);
    return err;
}

CYmError K8sUtils::GetHelmConfigs(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects) {
    // Passes no held list, so documents the restore left to a holder are skipped altogether.
    return GetHelmConfigs(release, objects, nullptr);
}

CYmError K8sUtils::GetHelmConfigs(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects,
                                  std::vector<k8s_meta_t>* held) {
    std::string version;
    // Checks that helm runs before asking it for the manifest. errno 95 lets the caller tell a
    // missing tool from a failed release.
    if (Shell("helm version", version).IsError()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 95, "helm is missing");

    std::string manifest;
    CYmError err = RunHelm({"get", "manifest", release.name, "-n", release.ns}, manifest);
    if (err.IsError()) return err.Push(RJ_LOCATION);

    // Results are gathered here and appended only after every document parsed, so on any error
    // `objects` and `held` stay unchanged.
    std::vector<k8s_meta_t> found, others;
    try {
        for (const std::string& text : k8s_release::ManifestDocuments(manifest)) {
            if (text.empty()) continue;
            k8s_meta_t object;
            std::string problem;
            std::string kept;
            // A held document's kept body is read as an object only when the caller asked for held
            // objects; otherwise it is dropped.
            if (k8s_release::HeldBody(text, kept)) {
                // An object the restore left to its holder: the release needs it, helm no more reaches it.
                if (held && ManifestObject(kept, release.ns, object, problem)) others.push_back(std::move(object));
                continue;
            }
            // A document that is no map is skipped silently. One naming no kind or name fails the
            // whole call and quotes that document's text.
            if (ManifestObject(text, release.ns, object, problem))
                found.push_back(std::move(object));
            else if (!problem.empty())
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "manifest of release [%s] holds %s: %s",
                                               release.name.c_str(), problem.c_str(), text.c_str());
        }
    } catch (const std::exception& e) {
        // A parse error in any single document fails the whole call.
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "manifest of release [%s] is not YAML: %s",
                                       release.name.c_str(), e.what());
    }
    objects.insert(objects.end(), found.begin(), found.end());
    if (held) held->insert(held->end(), others.begin(), others.end());
    return CYmError::Success();
}

CYmError K8sUtils::GetChartApps(const k8s_meta_t& release, std::vector<k8s_meta_t>& objects) {
    namespace kinds = k8s_kinds;
    const ListOptions labels =
        ListOptions::ByLabels("app.kubernetes.io/managed-by=Helm,app.kubernetes.io/instance=" + release.name);
    // The && stops at the first failed list. The later kinds are then not listed, while `objects`
    // keeps what the earlier ones appended.
    const bool listed = AddListed<kinds::Deployment>(release, labels, objects) &&
                        AddListed<kinds::StatefulSet>(release, labels, objects) &&
                        AddListed<kinds::DaemonSet>(release, labels, objects) &&
                        AddListed<kinds::Pod>(release, labels, objects);
    if (!listed) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "api failed");
    // DeploymentConfigs are listed only when the server offers the apps.openshift.io group, so
    // other clusters are not asked for a kind they lack.
    if (IsK8sGroupExist("apps.openshift.io", K8S_CALL(apis_api, getAPIVersions)) &&
        !AddListed<kinds::DeploymentConfig>(release, labels, objects))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "api failed");
    return CYmError::Success();
}
