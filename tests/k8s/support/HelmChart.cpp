#include "tests/k8s/support/HelmChart.h"

#include "k8s/utils/K8sUtils.h"

namespace nqtest {

HelmChart::HelmChart(const std::string& name, const std::string& templates, const std::string& values) {
    m_dir.write("Chart.yaml", "apiVersion: v2\nname: " + name + "\nversion: 0.1.0\n");
    m_dir.write("templates/all.yaml", templates);
    if (!values.empty()) m_dir.write("values.yaml", values);
}

CYmError HelmChart::Install(const TestCluster& cluster, const std::string& release, const std::string& ns,
                            const std::string& more, std::string* output) const {
    CYmError err = RunHelm(cluster,
                           "install " + release + " " + K8sUtils::ShellQuote(path()) + " -n " + ns +
                               (more.empty() ? "" : " " + more),
                           output);
    if (!err.IsError()) cluster.settle();
    return err;
}

CYmError HelmChart::Upgrade(const TestCluster& cluster, const std::string& release, const std::string& ns,
                            const std::string& more, std::string* output) const {
    CYmError err = RunHelm(cluster,
                           "upgrade " + release + " " + K8sUtils::ShellQuote(path()) + " -n " + ns +
                               (more.empty() ? "" : " " + more),
                           output);
    if (!err.IsError()) cluster.settle();
    return err;
}

CYmError RunHelm(const TestCluster& cluster, const std::string& args, std::string* output) {
    std::string out;
    CYmError err = K8sUtils::Shell(std::string(NQ_TOOLS_BIN) + "/helm --kubeconfig " +
                                       K8sUtils::ShellQuote(cluster.kubeconfig()) + " " + args + " 2>&1",
                                   out);
    if (output) *output = out;
    return err;
}

}  // namespace nqtest
