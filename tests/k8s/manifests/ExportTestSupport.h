// Shared bits of the export binary's cluster tests: objects made with kubectl, manifests
// read back as YAML, and a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/support/TempDir.h"

namespace exporttest {

using nqtest::TempDir;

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
