// Deleting a real Helm release, installed with the real helm: by the tool where it is on
// PATH, object by object where it is not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/k8s/objects/ObjectsTestSupport.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/support/TempDir.h"

namespace {

using namespace objtest;

const char kTemplates[] = R"(---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-settings
data: {revision: "{{ .Release.Revision }}"}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}-web
  labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ .Release.Name }}}
spec:
  replicas: 2
  selector: {matchLabels: {app: {{ .Release.Name }}-web}}
  template:
    metadata:
      labels: {app: {{ .Release.Name }}-web, app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ .Release.Name }}}
    spec:
      containers: [{name: web, image: busybox}]
)";

using nqtest::TempDir;

class HelmDelete : public ObjectsTest {
protected:
    void SetUp() override {
        m_tmpDir = std::make_unique<Scoped<std::string>>(k8s_config_t::tmp_dir, m_tmp.path() + "/");
        m_space = ns("helmdel");
    }
    void TearDown() override {
        EXPECT_TRUE(m_tmp.empty()) << "a kubeconfig written for helm was left behind";
        m_tmpDir.reset();
        ObjectsTest::TearDown();
    }

    // helm install, then as many upgrades as asked: one release Secret per revision.
    void Install(const std::string& release, int revisions = 1) {
        for (int i = 0; i < revisions; ++i) {
            std::string out;
            CYmError e = i ? m_chart.Upgrade(cluster(), release, m_space, "", &out)
                           : m_chart.Install(cluster(), release, m_space, "", &out);
            ASSERT_FALSE(e.IsError()) << out;
        }
        ASSERT_EQ(ReleaseSecrets(release), static_cast<size_t>(revisions));
    }

    size_t ReleaseSecrets(const std::string& release) {
        const auto list = Cluster().api("GET", "/api/v1/namespaces/" + m_space +
                                                   "/secrets?labelSelector=owner%3Dhelm%2Cname%3D" + release);
        return list.at("items").size();
    }
    size_t Count(const std::string& collection) {
        return Cluster().api("GET", "/api" + collection).at("items").size();
    }
    std::string Deployment(const std::string& release) {
        return "/apis/apps/v1/namespaces/" + m_space + "/deployments/" + release + "-web";
    }
    std::string ConfigMap(const std::string& release) {
        return "/api/v1/namespaces/" + m_space + "/configmaps/" + release + "-settings";
    }
    size_t Pods() { return Count("/v1/namespaces/" + m_space + "/pods"); }

    nqtest::HelmChart m_chart{"nqobjects", kTemplates};
    TempDir m_tmp;
    std::unique_ptr<Scoped<std::string>> m_tmpDir;
    std::string m_space;
    hoststub::RecordSleeps m_sleeps;
};

// The PATH of this process with the folder of the real helm first, or without any helm.
std::string PathWithHelm() { return std::string(NQ_TOOLS_BIN) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""); }
const char kPathWithoutHelm[] = "/usr/bin:/bin";

TEST_F(HelmDelete, WithTheTool) {
    ScopedEnv path("PATH", PathWithHelm());
    Install("nqtool", 2);
    CYmError e = K8sUtils::Delete(k8s_meta_t("nqtool", "HelmChart", m_space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    // helm removed everything of the release; nothing was waited for.
    EXPECT_EQ(ReleaseSecrets("nqtool"), 0u);
    EXPECT_FALSE(Exists(Deployment("nqtool")));
    EXPECT_FALSE(Exists(ConfigMap("nqtool")));
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

TEST_F(HelmDelete, ToolFails) {
    ScopedEnv path("PATH", PathWithHelm());
    CYmError e = K8sUtils::Delete(k8s_meta_t("nq-no-release", "HelmChart", m_space));
    const std::string text = Text(e);
    EXPECT_TRUE(e.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 256) << "helm's exit status 1, as the wait status: " << text;
    // The command and the output quoted: the probe's ("helm version") comes first; helm tells
    // its failure on the error stream, which is not captured.
    EXPECT_TRUE(Contains(text, "helm 'delete' 'nq-no-release' '-n' '" + m_space + "'")) << text;
    EXPECT_TRUE(Contains(text, "returned error [version.BuildInfo{Version:")) << text;
    EXPECT_TRUE(Contains(text, "K8sUtils::DeleteHelmChart(")) << text;
}

// Without the tool: the workloads, then every record of the release, each waited for.
TEST_F(HelmDelete, WithoutTheTool) {
    ScopedEnv path("PATH", kPathWithoutHelm);
    {
        ScopedEnv helmPath("PATH", PathWithHelm());
        Install("nqbare", 2);
    }
    ASSERT_EQ(Pods(), 2u);
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::Delete(k8s_meta_t("nqbare", "HelmChart", m_space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(Exists(Deployment("nqbare")));
    EXPECT_EQ(ReleaseSecrets("nqbare"), 0u) << "every revision's record";
    EXPECT_TRUE(Exists(ConfigMap("nqbare"))) << "only workloads and records are deleted";
    cluster().settle();
    EXPECT_EQ(Pods(), 0u);

    // Order: the Deployment first, the records last.
    std::vector<std::string> deletes;
    for (const auto& r : Cluster().requests(since))
        if (r.method == "DELETE") deletes.push_back(r.path);
    ASSERT_GE(deletes.size(), 3u) << RequestsText(since);
    EXPECT_EQ(deletes.front(), Deployment("nqbare")) << RequestsText(since);
    EXPECT_TRUE(Contains(deletes[deletes.size() - 1], "/secrets/sh.helm.release.v1.nqbare.v")) << RequestsText(since);
    EXPECT_TRUE(Contains(deletes[deletes.size() - 2], "/secrets/sh.helm.release.v1.nqbare.v")) << RequestsText(since);
    EXPECT_TRUE(hoststub::Growth(m_sleeps, 2000).grows);
}

TEST_F(HelmDelete, WithoutTheToolNorRecords) {
    ScopedEnv path("PATH", kPathWithoutHelm);
    {
        ScopedEnv helmPath("PATH", PathWithHelm());
        Install("nqgone");
    }
    Kubectl("delete secret -n " + m_space + " -l owner=helm,name=nqgone");
    CYmError e = K8sUtils::Delete(k8s_meta_t("nqgone", "HelmChart", m_space));
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "chart [nqgone] not found")) << Text(e);
    EXPECT_TRUE(Exists(Deployment("nqgone"))) << "nothing is deleted";
}

// A workload that does not go keeps the release's records, so Helm still knows the release.
TEST_F(HelmDelete, WithoutTheToolFailureKeepsRecords) {
    ScopedEnv path("PATH", kPathWithoutHelm);
    {
        ScopedEnv helmPath("PATH", PathWithHelm());
        Install("nqstuck");
    }
    cluster().linger("Deployment", m_space, "nqstuck-web", -1);
    CYmError e = K8sUtils::Delete(k8s_meta_t("nqstuck", "HelmChart", m_space));
    EXPECT_TRUE(Contains(Text(e), "Wait for deletion timedout for resource [nqstuck-web].")) << Text(e);
    EXPECT_EQ(ReleaseSecrets("nqstuck"), 1u);
    EXPECT_EQ(hoststub::PauseLengths(m_sleeps), hoststub::GrowingPauses(2000, 180000));
}

}  // namespace
