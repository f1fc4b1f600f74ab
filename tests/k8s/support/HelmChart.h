// A Helm chart written from templates and installed with the build's helm into a namespace
// of the test cluster.
#pragma once

#include <string>

#include "tests/support/TestCluster.h"

namespace k8stest {

// Writes a chart of these templates and installs it as `release`; "" on success, else
// helm's output.
std::string InstallChart(const nqtest::TestCluster& cluster, const std::string& ns, const std::string& release,
                         const std::string& templates);

// `helm <args>` against the test cluster; its output, with the exit status in `rc`.
std::string Helm(const nqtest::TestCluster& cluster, const std::string& args, int& rc);

}  // namespace k8stest
