/*
 * Helpers for the application tests. They reach the shared test cluster, apply YAML through
 * kubectl, and flatten K8sApp results and recorded API requests into strings that tests compare
 * with EXPECT_EQ. The fixture's SetUpTestSuite runs once per suite: it creates a storage class and
 * connects the "default" K8sCluster. TearDown resets the faults and the two switches that single
 * tests may set.
 */
#include "tests/k8s/apps/AppsTestSupport.h"

#include <cpprest/base_uri.h>

#include "k8s/K8sVolume.h"
#include "tests/support/TempDir.h"

namespace appstest {

nqtest::TestCluster& Cluster() { return nqtest::SharedCluster(); }

const std::string& PlainClass() {
    // A function-local static, so the unique name is made on the first call and every later call
    // returns that same string.
    static const std::string name = nqtest::Unique("nq-plain");
    return name;
}

void Apply(const std::string& ns, const std::string& yaml) {
    nqtest::TempDir dir;
    const std::string file = dir.write("objects.yaml", objtest::Fill(yaml, "", ns));
    std::string out;
    const int rc = Cluster().kubectl("apply -n " + ns + " -f " + file, &out);
    // An ASSERT inside a void helper returns only from Apply, not from the calling test, so on
    // failure settle is skipped and the test goes on.
    ASSERT_EQ(rc, 0) << out << "\n" << yaml;
    Cluster().settle();
}

std::vector<std::string> Names(const std::vector<k8s_meta_t>& metas) {
    std::vector<std::string> names;
    for (const auto& m : metas) names.push_back(m.kind + "/" + m.name + "/" + m.ns);
    return names;
}

std::vector<std::string> Volumes(K8sApp& app) {
    std::vector<std::string> out;
    for (const auto& claim : app.GetInfo().volumes) {
        K8sVol* vol = app.GetVol(claim.meta.name);
        // Claims with no opened K8sVol, or whose volume has no claim info yet, are skipped, so the
        // result can be shorter than info.volumes.
        if (!vol || !vol->GetInfo()) continue;
        const k8s_pvc_t& pvc = *vol->GetInfo();
        out.push_back(claim.meta.name + "|" + vol->GetMountPath() + "|" + pvc.node_name + "|" + pvc.service_account +
                      "|" + pvc.volume_mode);
    }
    return out;
}

std::vector<std::string> Claims(const k8s_app_t& info) {
    std::vector<std::string> out;
    for (const auto& claim : info.volumes)
        out.push_back(claim.meta.name + "|" + claim.node_name + "|" + claim.service_account);
    return out;
}

std::string PodNamed(const std::string& ns, const std::string& prefix) {
    const auto pods = Cluster().api("GET", "/api/v1/namespaces/" + ns + "/pods");
    for (const auto& pod : pods.at("items").as_array()) {
        const std::string name = pod.at("metadata").at("name").as_string();
        // rfind(prefix, 0) == 0 is a prefix test. An empty prefix matches the first pod listed,
        // and an empty string comes back when nothing matches.
        if (name.rfind(prefix, 0) == 0) return name;
    }
    return std::string();
}

std::vector<std::string> Requests(long since) {
    std::vector<std::string> out;
    for (const auto& r : Cluster().requests(since))
        out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + web::uri::decode(r.query)));
    return out;
}

void AppsTest::SetUpTestSuite() {
    std::string out;
    const std::string yaml = "apiVersion: storage.k8s.io/v1\nkind: StorageClass\nmetadata: {name: " + PlainClass() +
                             "}\nprovisioner: example.com/no-snapshots\n";
    nqtest::TempDir dir;
    ASSERT_EQ(Cluster().kubectl("apply -f " + dir.write("class.yaml", yaml), &out), 0) << out;
    // Connects the cluster named "default" through the kubeconfig file, with no extra options.
    CYmError err = K8sCluster("default").Connect(Cluster().url(), "Configfile", Cluster().kubeconfig(), nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
}

void AppsTest::TearDown() {
    Cluster().clearFaults();
    // Both switches go back to false, whatever the test set them to.
    Cluster().setSwitch("openshift", false);
    Cluster().setSwitch("ingress_v1beta1", false);
}

}  // namespace appstest
