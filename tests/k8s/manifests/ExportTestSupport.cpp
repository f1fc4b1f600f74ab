/*
 * Gives the snapshot export tests three helpers: one runs kubectl on YAML text, one parses an
 * exported manifest with yaml-cpp, and one looks up an exported manifest by kind and name.
 * KubectlWithFile writes the YAML into a temporary folder and passes that file to kubectl with -f.
 * Apply builds on KubectlWithFile and stops the test when kubectl fails.
 */
#include "tests/k8s/manifests/ExportTestSupport.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace exporttest {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int KubectlWithFile(nqtest::TestCluster& cluster, const std::string& args, const std::string& yaml, std::string* out) {
    TempDir dir;
    // The file is quoted for the shell, and dir stays alive until kubectl returns, so the file
    // exists for the whole call.
    const std::string file = dir.write("object.yaml", yaml);
    return cluster.kubectl(args + " -f " + K8sUtils::ShellQuote(file), out);
}

void Apply(nqtest::TestCluster& cluster, const std::string& yaml, const std::string& what) {
    std::string out;
    const int rc = KubectlWithFile(cluster, "apply", yaml, &out);
    ASSERT_EQ(rc, 0) << what << ": kubectl apply failed: " << out << "\n" << yaml;
}

YAML::Node Load(const std::string& manifest) { return YAML::Load(manifest); }

// Each key is split into namespace, kind, name and an extra part, and the namespace is ignored. A
// kind and name pair that appears in two namespaces therefore returns whichever comes first in map
// order.
std::string Find(const k8s_manifests_t& manifests, const std::string& kind, const std::string& name) {
    for (const auto& pair : manifests) {
        std::string ns, k, n, extra;
        K8sUtils::SplitResourceName(pair.first, ns, k, n, extra);
        if (k == kind && n == name) return pair.second;
    }
    return std::string();
}

}  // namespace exporttest
