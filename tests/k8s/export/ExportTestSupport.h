// Shared bits of the export binary's cluster tests: objects made with kubectl, manifests
// read back as YAML, and a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace exporttest {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string write(const std::string& name, const std::string& text) const;  // returns the file's path

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);

// kubectl apply of YAML text; fails the test with kubectl's output when it does not succeed.
void Apply(nqtest::TestCluster& cluster, const std::string& yaml, const std::string& what);
// kubectl's exit code and output for `args`, with `yaml` as the file given by -f.
int KubectlWithFile(nqtest::TestCluster& cluster, const std::string& args, const std::string& yaml, std::string* out);

using nqtest::Unique;

YAML::Node Load(const std::string& manifest);

// The manifest stored under `kind` and `name` (first match), or "" when there is none.
std::string Find(const k8s_manifests_t& manifests, const std::string& kind, const std::string& name);

}  // namespace exporttest
