// Discovery beside kubectl and helm on the same namespace.
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <cpprest/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/k8s/support/HelmChart.h"

namespace {

using namespace disctest;

class Tools : public DiscoveryTest {};

// Rebuilds the namespace's applications from kubectl and helm output and compares them with
// DiscoverAppsByNamespace.
TEST_F(Tools, KubectlAndHelmAgree) {
    const std::string ns = world().shop;
    std::string out;
    ASSERT_EQ(cluster().kubectl("get deploy,sts,ds,pods -n " + ns + " -o json", &out), 0) << out;
    // Top-level workloads that are neither ours nor a release's.
    std::vector<std::string> workloads;
    const web::json::value objects = web::json::value::parse(out);
    for (const auto& item : objects.at("items").as_array()) {
        const auto& meta = item.at("metadata");
        // Items with a non-empty ownerReferences are skipped as owned.
        if (meta.has_field("ownerReferences") && meta.at("ownerReferences").size() > 0) continue;
        // Items carrying the nq-backup-admin label or a managed-by label are skipped.
        if (meta.has_field("labels") && (meta.at("labels").has_field("nq-backup-admin") ||
                                         meta.at("labels").has_field("app.kubernetes.io/managed-by")))
            continue;
        workloads.push_back(item.at("kind").as_string() + "/" + meta.at("name").as_string() + "/" + ns);
    }
    ASSERT_FALSE(nqtest::RunHelm(cluster(), "list -n " + ns + " -o json", &out).IsError()) << out;
    std::vector<std::string> releases;
    const web::json::value listed = web::json::value::parse(out);
    // Each helm release becomes HelmChart/name/namespace, in helm's order.
    for (const auto& release : listed.as_array())
        releases.push_back("HelmChart/" + release.at("name").as_string() + "/" + ns);

    std::vector<k8s_meta_t> found;
    CYmError err = K8sCluster("default").DiscoverAppsByNamespace(ns, found);
    ASSERT_FALSE(err.IsError()) << Text(err);
    std::vector<std::string> ourWorkloads, ourReleases;
    for (const auto& name : Names(found)) {
        // The kind is the text before the first '/'; other kinds, such as crd- entries, are not
        // compared.
        const std::string kind = name.substr(0, name.find('/'));
        if (kind == "HelmChart") ourReleases.push_back(name);
        else if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" || kind == "Pod")
            ourWorkloads.push_back(name);
    }
    // Workloads are sorted on both sides because kubectl and discovery may list them in different
    // orders; releases are compared unsorted, so their order must match.
    std::sort(workloads.begin(), workloads.end());
    std::sort(ourWorkloads.begin(), ourWorkloads.end());
    EXPECT_EQ(ourWorkloads, workloads);
    EXPECT_EQ(ourReleases, releases);
}

}  // namespace
