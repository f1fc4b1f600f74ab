/*
 * Runs the build's helm binary against a test cluster's kubeconfig, and installs a throwaway chart
 * made from a release name and template text, reporting failure through helm's combined output.
 */
#include "tests/k8s/support/HelmChart.h"

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/support/TempDir.h"

namespace k8stest {

std::string Helm(const nqtest::TestCluster& cluster, const std::string& args, int& rc) {
    std::string out;
    const std::string cmd = std::string(NQ_TOOLS_BIN) + "/helm --kubeconfig " +
                            K8sUtils::ShellQuote(cluster.kubeconfig()) + " " + args + " 2>&1";
    CYmError e = K8sUtils::Shell(cmd, out);
    // If the error carries no number, the -1 below keeps rc nonzero, so a failed run never reads
    // as success.
    rc = e.IsError() ? RJErrorUtil::GetErrNo(e) : 0;
    if (rc == 0 && e.IsError()) rc = -1;
    return out;
}

std::string InstallChart(const nqtest::TestCluster& cluster, const std::string& ns, const std::string& release,
                         const std::string& templates) {
    nqtest::TempDir chart;
    chart.write("Chart.yaml", "apiVersion: v2\nname: " + release + "\nversion: 0.1.0\n");
    chart.write("templates/all.yaml", templates);
    int rc = 0;
    const std::string out =
        Helm(cluster, "install " + release + " " + K8sUtils::ShellQuote(chart.path()) + " -n " + ns, rc);
    // An empty string means success; otherwise helm's output, with stderr merged by the 2>&1,
    // explains the failure.
    return rc == 0 ? std::string() : out;
}

}  // namespace k8stest
