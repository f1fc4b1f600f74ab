// A Helm release installed by helm, exported by key, restored into another namespace with
// its claims' saved names, written back through workers and deployed.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "tests/k8s/restore/RoundTripSupport.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/k8s/support/Subset.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
using voltest::ClaimPath;
using voltest::Get;

const char kLabels[] = "{app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: rel, app: ";

std::string Templates() {
    auto labels = [](const std::string& app) { return std::string(kLabels) + app + "}"; };
    const std::string pod = "{containers: [{name: c, image: busybox, command: [sleep, '3600']";
    return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf, labels: " + labels("conf") +
           "}\ndata: {k: '3'}\n---\napiVersion: v1\nkind: Service\nmetadata: {name: svc, labels: " + labels("svc") +
           "}\nspec: {selector: {app: web}, ports: [{port: 80}]}\n"
           "---\napiVersion: apps/v1\nkind: StatefulSet\nmetadata: {name: db, labels: " + labels("db") +
           "}\nspec:\n  serviceName: svc\n  replicas: 1\n  selector: {matchLabels: {app: db}}\n"
           "  template:\n    metadata: {labels: " + labels("db") + "}\n    spec: " + pod +
           ", volumeMounts: [{name: data, mountPath: /data}]}]}\n"
           "  volumeClaimTemplates: [{metadata: {name: data}, spec: {accessModes: [ReadWriteOnce], resources: "
           "{requests: {storage: 16Mi}}}}]\n"
           "---\napiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, labels: " + labels("web") +
           "}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: web}}\n  template:\n    metadata: {labels: " +
           labels("web") + "}\n    spec: " + pod + "}]}\n"
           "---\napiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: agent, labels: " + labels("agent") +
           "}\nspec:\n  selector: {matchLabels: {app: agent}}\n  template:\n    metadata: {labels: " +
           labels("agent") + "}\n    spec: " + pod + "}]}\n";
}

class ChartRoundTrip : public AppTest {};

TEST_F(ChartRoundTrip, ElsewhereWithItsClaimNames) {
    nqtest::TempDir tmp;
    const std::string toolsPath = std::string(NQ_TOOLS_BIN) + ":" + std::getenv("PATH");
    setenv("PATH", toolsPath.c_str(), 1);
    const std::string tmpDir = k8s_config_t::tmp_dir;
    k8s_config_t::tmp_dir = tmp.path() + "/";
    const std::string source = ns("rel");
    std::string installed;
    const CYmError install = nqtest::HelmChart("rel", Templates()).Install(Cluster(), "rel", source, "", &installed);
    ASSERT_FALSE(install.IsError()) << installed;
    Cluster().settle();
    const std::string data = Cluster().volumePath(source, "data-db-0");
    std::filesystem::create_directories(data + "/nested");
    nqtest::makeTree(data + "/nested", 1 << 20);
    nqtest::writeFile(data + "/.hidden", "h");
    const auto tree = nqtest::describeTree(data, false);
    const std::string digest = voltest::Shell(voltest::TreeDigestCommand(data));
    const std::vector<std::string> objects = {"ConfigMap/conf", "Service/svc", "StatefulSet/db", "Deployment/web",
                                              "DaemonSet/agent", "PersistentVolumeClaim/data-db-0"};
    std::map<std::string, value> originals;
    for (const auto& object : objects) {
        originals[object] = triptest::KubectlJson(source, object);
        ASSERT_FALSE(originals[object].is_null()) << object;
    }

    K8sCluster handle("default");
    const std::string sourceKey = K8sUtils::FullResourceName(source, "HelmChart", "rel");
    const std::string saved = triptest::ReadThroughSnapshot(handle, sourceKey, {"data-db-0"}).at(0);
    ASSERT_FALSE(saved.empty());
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(sourceKey, set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string target = ns("rel2");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    e = handle.ImportApp(key, set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*app, "data-db-0", saved));
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    k8s_config_t::tmp_dir = tmpDir;

    // Every object field for field, under its own name, the release now in the target namespace.
    for (const auto& original : originals) {
        const value restored = triptest::KubectlJson(target, original.first);
        ASSERT_FALSE(restored.is_null()) << original.first;
        const std::string name = original.second.at("metadata").at("name").as_string();
        value expected = triptest::Expected(original.second, source, target, name, {});
        // The objects come back from their saved manifests: the release's own mark of the
        // namespace it was installed in stays as saved.
        if (expected.at("metadata").has_field("annotations"))
            expected["metadata"]["annotations"]["meta.helm.sh/release-namespace"] = value::string(source);
        EXPECT_TRUE(nqtest::Subset(expected, restored)) << original.first << " restored as " << restored.serialize();
    }
    const value claim = Get(ClaimPath(target, "data-db-0"));
    ASSERT_FALSE(claim.is_null());
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound");
    EXPECT_EQ(nqtest::describeTree(Cluster().volumePath(target, "data-db-0"), false), tree);
    EXPECT_EQ(voltest::ExecInPod(target, "db-0", voltest::TreeDigestCommand(kMountPath)), digest);
    EXPECT_TRUE(Names(target, "pods", true).empty());
    std::string releases;
    EXPECT_FALSE(nqtest::RunHelm(Cluster(), "list -q -n " + target, &releases).IsError()) << releases;
    EXPECT_TRUE(Contains(releases, "rel")) << releases;
}

}  // namespace
