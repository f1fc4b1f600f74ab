// A Helm chart written to a folder of its own, and the build's helm run against a test
// cluster, for tests and benchmarks that need real releases.
#pragma once

#include <string>

#include "host/RJError.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCluster.h"

namespace nqtest {

class HelmChart {
public:
    // Chart.yaml of chart `name` at version 0.1.0, `templates` as templates/all.yaml and,
    // when given, `values` as values.yaml.
    HelmChart(const std::string& name, const std::string& templates, const std::string& values = "");

    const std::string& path() const { return m_dir.path(); }
    // A further file of the chart, by its path inside the chart.
    void write(const std::string& file, const std::string& text) const { m_dir.write(file, text); }

    // helm install of the chart as `release` into `ns`; `more` is added to the command line
    // as it stands (e.g. "--set port=9090"). Waits until the cluster's controllers settle.
    CYmError Install(const TestCluster& cluster, const std::string& release, const std::string& ns,
                     const std::string& more = "", std::string* output = nullptr) const;
    // helm upgrade likewise: one more revision, one more release record.
    CYmError Upgrade(const TestCluster& cluster, const std::string& release, const std::string& ns,
                     const std::string& more = "", std::string* output = nullptr) const;

private:
    TempDir m_dir;
};

// A file or folder of the project's own applications (tests/apps), by its path there
// ("charts/agent", "man/cache.yaml").
#ifdef NQ_SOURCE_DIR
inline std::string AppPath(const std::string& path) { return std::string(NQ_SOURCE_DIR) + "/tests/apps/" + path; }
#endif

// The build's helm with `cluster`'s kubeconfig and `args` (a shell command line), its error
// stream joined to its output.
CYmError RunHelm(const TestCluster& cluster, const std::string& args, std::string* output = nullptr);

}  // namespace nqtest
