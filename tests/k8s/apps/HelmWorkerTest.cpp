// A real Helm release opened as an application, with and without the helm tool; worker
// pods opened as an application of their own.
#include "tests/k8s/apps/AppsTestSupport.h"

#include <map>
#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/support/TempDir.h"

namespace {

using namespace appstest;
using objtest::Scoped;
using objtest::ScopedEnv;

// Every object name is prefixed with the release name. Only the Deployment carries the Helm
// managed-by and instance labels. It reaches the ConfigMap through an env reference and the claim
// through a volume, which is how the other objects are found when helm is not run.
const char kTemplates[] = R"(---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-settings
data: {port: "{{ .Values.port }}"}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: {{ .Release.Name }}-data
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}
---
apiVersion: v1
kind: Service
metadata:
  name: {{ .Release.Name }}-web
spec: {selector: {app: {{ .Release.Name }}-web}, ports: [{port: 80}]}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}-web
  labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ .Release.Name }}}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-web}}
  template:
    metadata:
      labels: {app: {{ .Release.Name }}-web}
    spec:
      containers:
      - name: web
        image: busybox
        command: [sleep, "3600"]
        env: [{name: PORT, valueFrom: {configMapKeyRef: {name: {{ .Release.Name }}-settings, key: port}}}]
        volumeMounts: [{name: data, mountPath: /srv}]
      volumes: [{name: data, persistentVolumeClaim: {claimName: {{ .Release.Name }}-data}}]
)";

// Fixture for Helm releases. Each test gets its own temporary directory as k8s_config_t::tmp_dir.
class HelmApps : public AppsTest {
protected:
    // Points k8s_config_t::tmp_dir at this test's temporary directory, with a trailing slash.
    // m_tmpDir holds that setting for the life of the test.
    void SetUp() override {
        m_tmpDir = std::make_unique<Scoped<std::string>>(k8s_config_t::tmp_dir, m_tmp.path() + "/");
    }
    // A release installed and upgraded once, so that it has two release Secrets, both recorded
    // in the order of their revisions.
    std::string Release(const std::string& release) {
        const std::string ns = this->ns("helmapp");
        std::string out;
        // Installs with the default values, then upgrades with port 9090. This gives revisions 1
        // and 2, whose release Secrets the tests expect as sh.helm.release.v1.<release>.v1 and
        // .v2.
        CYmError err = m_chart.Install(cluster(), release, ns, "", &out);
        // These are EXPECT rather than ASSERT, so the namespace is still returned after a failed
        // helm call and the test fails at its own checks.
        EXPECT_FALSE(err.IsError()) << out;
        err = m_chart.Upgrade(cluster(), release, ns, "--set port=9090", &out);
        EXPECT_FALSE(err.IsError()) << out;
        return ns;
    }

    nqtest::TempDir m_tmp;
    // Chart nqshop, built from the templates above, with default values of port 8080.
    nqtest::HelmChart m_chart{"nqshop", kTemplates, "port: 8080\n"};
    std::unique_ptr<Scoped<std::string>> m_tmpDir;
};

TEST_F(HelmApps, RealRelease) {
    const std::string ns = Release("shop");
    K8sApp app;
    // A release is opened as kind HelmChart under its release name.
    CYmError err = app.Open(k8s_meta_t("shop", "HelmChart", ns));
    ASSERT_FALSE(err.IsError()) << Text(err);
    // The test only checks that a pod of the Deployment exists. No pod is in the resource list
    // expected below.
    const std::string pod = PodNamed(ns, "shop-web-");
    ASSERT_FALSE(pod.empty());
    const k8s_app_t info = app.GetInfo();
    // helm get manifest gives the objects in Helm's install order; the labelled pods follow.
    EXPECT_EQ(Names(info.resources),
              (std::vector<std::string>{"HelmChart/shop/" + ns, "Namespace/" + ns + "/" + ns,
                                        "ConfigMap/shop-settings/" + ns, "PersistentVolumeClaim/shop-data/" + ns,
                                        "Service/shop-web/" + ns, "Deployment/shop-web/" + ns,
                                        "Secret/sh.helm.release.v1.shop.v1/" + ns,
                                        "Secret/sh.helm.release.v1.shop.v2/" + ns}));
    EXPECT_EQ(info.meta.kind, "HelmChart");
    // The fields are claim|mount|node|account|mode. shop-data is mounted at /srv by the
    // Deployment's template.
    EXPECT_EQ(Volumes(app), (std::vector<std::string>{"shop-data|/srv|testcluster-node|default|Filesystem"}));
}

TEST_F(HelmApps, WithoutHelm) {
    const std::string ns = Release("shop");
    // PATH is narrowed to /usr/bin:/bin for this scope, so the opening runs without finding helm
    // elsewhere.
    ScopedEnv path("PATH", "/usr/bin:/bin");
    K8sApp app;
    CYmError err = app.Open(k8s_meta_t("shop", "HelmChart", ns));
    ASSERT_FALSE(err.IsError()) << Text(err);
    // Only the labelled workload, with what it brings along.
    EXPECT_EQ(Names(app.GetInfo().resources),
              (std::vector<std::string>{"HelmChart/shop/" + ns, "Namespace/" + ns + "/" + ns,
                                        "Deployment/shop-web/" + ns, "ConfigMap/shop-settings/" + ns,
                                        "Service/shop-web/" + ns, "PersistentVolumeClaim/shop-data/" + ns,
                                        "Secret/sh.helm.release.v1.shop.v1/" + ns,
                                        "Secret/sh.helm.release.v1.shop.v2/" + ns}));

    K8sApp missing;
    // Without helm, a release that has no labelled workload fails with errno 22, and the message
    // names the chart.
    err = missing.Open(k8s_meta_t("gone", "HelmChart", ns));
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), 22);
    EXPECT_TRUE(Contains(Text(err), "chart [gone] not found")) << Text(err);
}

TEST_F(HelmApps, MissingReleaseWithHelm) {
    const std::string ns = this->ns("helmgone");
    K8sApp app;
    // With helm on PATH, the error comes from helm. Errno 95 is what an unrecognized kind gives,
    // so this check shows that HelmChart is accepted as a kind.
    CYmError err = app.Open(k8s_meta_t("gone", "HelmChart", ns));
    ASSERT_TRUE(err.IsError()) << "helm itself says the release is not there";
    EXPECT_NE(RJErrorUtil::GetErrNo(err), 95);
}

// A release of as many workloads as its values say, each with its claim and Service, all
// using one ConfigMap of the release.
const char kManyTemplates[] = R"(---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-settings
data: {port: "8080"}
{{- range $i := until (int .Values.workloads) }}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: {{ $.Release.Name }}-data{{ $i }}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}
---
apiVersion: v1
kind: Service
metadata:
  name: {{ $.Release.Name }}-w{{ $i }}
spec: {selector: {app: {{ $.Release.Name }}-w{{ $i }}}, ports: [{port: 80}]}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ $.Release.Name }}-w{{ $i }}
  labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ $.Release.Name }}}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ $.Release.Name }}-w{{ $i }}}}
  template:
    metadata:
      labels: {app: {{ $.Release.Name }}-w{{ $i }}}
    spec:
      containers:
      - name: web
        image: busybox
        command: [sleep, "3600"]
        envFrom: [{configMapRef: {name: {{ $.Release.Name }}-settings}}]
        volumeMounts: [{name: data, mountPath: /srv}]
      volumes: [{name: data, persistentVolumeClaim: {claimName: {{ $.Release.Name }}-data{{ $i }}}}]
{{- end }}
)";

// Opening a release reads each of the namespace's lists once, however many workloads it
// loads: twenty cost what one costs.
TEST_F(HelmApps, OpeningReadsEachListOnce) {
    // The default values ask for one workload. Each pass below overrides the count with --set.
    nqtest::HelmChart chart{"nqmany", kManyTemplates, "workloads: 1\n"};
    size_t single = 0;
    // The pass with one workload records its request count. The pass with twenty workloads must
    // match that count exactly.
    for (int workloads : {1, 20}) {
        const std::string label = std::to_string(workloads) + " workload(s)";
        const std::string ns = this->ns("helmmany");
        std::string out;
        ASSERT_FALSE(chart.Install(cluster(), "rel", ns, "--set workloads=" + std::to_string(workloads), &out)
                         .IsError())
            << out;
        // A connection of its own, which asks afresh whether Ingress v1 is served.
        nqtest::ConnectLibrary();
        // The mark is taken after connecting, so the connection's own requests are not counted.
        const long since = cluster().lastRequest();
        K8sApp app;
        CYmError err = app.Open(k8s_meta_t("rel", "HelmChart", ns));
        ASSERT_FALSE(err.IsError()) << label << ": " << Text(err);
        const std::vector<std::string> asked = Requests(since);

        const k8s_app_t info = app.GetInfo();
        // Each workload brings exactly one claim and one Deployment.
        EXPECT_EQ(info.volumes.size(), size_t(workloads)) << label;
        size_t deployments = 0;
        for (const auto& entry : info.resources) deployments += entry.kind == "Deployment";
        EXPECT_EQ(deployments, size_t(workloads)) << label;

        // Each list once. Not so the discovery look-ups (paths ending in "/"): the lookup of
        // the release's workloads by their labels asks which API groups are served, and so
        // does the gathering of their related objects.
        std::map<std::string, int> times;
        std::string all;
        for (const auto& r : asked) {
            all += "\n  " + r;
            // The query string is cut off, and discovery paths (those ending in "/") are left out
            // of the count. For example, "GET /apis/?x" becomes "GET /apis/" and is skipped.
            if (r.substr(0, r.find('?')).back() != '/') ++times[r];
        }
        // all holds every request, so a failure shows the whole sequence that was asked.
        for (const auto& r : times) EXPECT_EQ(r.second, 1) << label << ": " << r.first << all;
        // An upper bound on all requests, discovery included, for each pass.
        EXPECT_LE(asked.size(), 30u) << label << all;
        if (workloads == 1)
            single = asked.size();
        else
            EXPECT_EQ(asked.size(), single) << label;
    }
}

// The source application: pod app, mounting the claims data and logs.
const char kWorkerSource[] = R"(
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: logs}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}
---
apiVersion: v1
kind: Pod
metadata: {name: app}
spec:
  containers: [{name: app, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: d, mountPath: /d}, {name: l, mountPath: /l}]}]
  volumes: [{name: d, persistentVolumeClaim: {claimName: data}}, {name: l, persistentVolumeClaim: {claimName: logs}}]
)";

// Builds a worker pod named claim-worker that mounts the claim at /mnt/<claim>. Example:
// Worker("data", "w1") gives pod data-w1, which mounts data at /mnt/data.
std::string Worker(const std::string& claim, const std::string& worker) {
    return "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + claim + "-" + worker +
           "}\nspec:\n  containers: [{name: nqcontainer, image: busybox, command: [sleep, '3600'], volumeMounts: "
           "[{name: v, mountPath: /mnt/" + claim + "}]}]\n  volumes: [{name: v, persistentVolumeClaim: {claimName: " +
           claim + "}}]\n";
}

TEST_F(AppsTest, OpenWorker) {
    const std::string ns = this->ns("worker");
    // w1 has a pod for each of the source's claims. w2 has a pod only for data.
    Apply(ns, std::string(kWorkerSource) + Worker("data", "w1") + Worker("logs", "w1") + Worker("data", "w2"));
    K8sApp source;
    // The source is opened first. OpenWorker takes from it the claims to look for.
    ASSERT_FALSE(source.Open(k8s_meta_t("app", "Pod", ns)).IsError());

    K8sApp worker;
    // For each claim of the source, the worker's pod is named claim-w1. The mounts therefore come
    // from those pods (/mnt/data and /mnt/logs), not from the source's /d and /l.
    CYmError err = worker.OpenWorker(k8s_meta_t("w1", "Pod", ns), &source);
    ASSERT_FALSE(err.IsError()) << Text(err);
    EXPECT_EQ(Volumes(worker), (std::vector<std::string>{"data|/mnt/data|testcluster-node|default|Filesystem",
                                                         "logs|/mnt/logs|testcluster-node|default|Filesystem"}));
    // Only the claims are listed, with no pod and no namespace entry.
    EXPECT_EQ(Names(worker.GetInfo().resources),
              (std::vector<std::string>{"PersistentVolumeClaim/data/" + ns, "PersistentVolumeClaim/logs/" + ns}));
    // Closing releases the volumes, so GetVol no longer finds them.
    EXPECT_FALSE(worker.Close().IsError());
    EXPECT_EQ(worker.GetVol("data"), nullptr);

    // logs-w2 is missing: what data-w2 opened stays, and the worker is not open.
    K8sApp partial;
    err = partial.OpenWorker(k8s_meta_t("w2", "Pod", ns), &source);
    ASSERT_TRUE(err.IsError());
    // The missing logs-w2 gives errno -1 with "App not found".
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
    EXPECT_TRUE(Contains(Text(err), "App not found")) << Text(err);
    EXPECT_NE(partial.GetVol("data"), nullptr);
    EXPECT_FALSE(partial.Close().IsError());
    EXPECT_NE(partial.GetVol("data"), nullptr) << "never opened, so Close leaves it";

    // A source without claims needs no worker pod at all.
    K8sApp empty, none;
    // No claim is labelled with this group name, so the group opens with no claims.
    ASSERT_FALSE(empty.Open(k8s_meta_t("nothing", "ConsistentVolumeGroup", ns)).IsError());
    const long since = cluster().lastRequest();
    ASSERT_FALSE(none.OpenWorker(k8s_meta_t("w9", "Pod", ns), &empty).IsError());
    // OpenWorker makes no request at all when the source has no claims.
    EXPECT_TRUE(Requests(since).empty());
}

}  // namespace
