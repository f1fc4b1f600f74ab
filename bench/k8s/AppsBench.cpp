// Opening applications in a crowded namespace of a test cluster: a Deployment, a Helm
// release of many workloads (which share one reading of the namespace's lists) and the
// discovery of custom-resource applications (the workload lists read once for every
// resource). Prints seconds, the requests made (the cluster's request log) and peak memory,
// beside one kubectl fetching the same lists once. The peak counts what the allocator keeps:
// run with MALLOC_ARENA_MAX=1 to see what the library itself holds.
//   usage: bench_k8s_apps [objects] [workloads] [custom resources]   (1000 200 20 100 default)
#include "tests/support/TestCluster.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/client/StreamMeasure.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/support/TempDir.h"

using namespace benchmeasure;

namespace {

struct Sizes {
    int objects = 1000;  // pods and claims
    int configs = 200;   // ConfigMaps, Secrets and Services each
    int workloads = 20;  // Deployments of the Helm release
    int resources = 100; // custom resources, one in ten owning a Deployment
};

std::string Pod(int i) {
    const std::string n = std::to_string(i);
    return "---\napiVersion: v1\nkind: Pod\nmetadata: {name: p" + n + ", labels: {app: filler, index: '" + n +
           "'}}\nspec: {containers: [{name: c, image: busybox, command: [sleep, '3600']}]}\n"
           "---\napiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: c" + n +
           "}\nspec: {storageClassName: none, accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Gi}}}\n";
}

std::string Configs(int i) {
    const std::string n = std::to_string(i);
    return "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm" + n + "}\ndata: {k: v}\n"
           "---\napiVersion: v1\nkind: Secret\nmetadata: {name: s" + n + "}\nstringData: {k: v}\n"
           "---\napiVersion: v1\nkind: Service\nmetadata: {name: svc" + n + "}\nspec: {selector: {index: '" + n +
           "'}, ports: [{port: 80}]}\n";
}

// A Deployment mounting its own claim, using a ConfigMap and selected by a Service.
std::string Workload(const std::string& name, const std::string& extraMeta) {
    return "---\napiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: " + name +
           "-data}\nspec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}\n"
           "---\napiVersion: v1\nkind: Service\nmetadata: {name: " + name + "}\nspec: {selector: {app: " + name +
           "}, ports: [{port: 80}]}\n"
           "---\napiVersion: apps/v1\nkind: Deployment\nmetadata: {name: " + name + extraMeta +
           "}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: " + name +
           "}}\n  template:\n    metadata: {labels: {app: " + name +
           "}}\n    spec:\n      containers: [{name: c, image: busybox, command: [sleep, '3600'], "
           "envFrom: [{configMapRef: {name: cm0}}], volumeMounts: [{name: d, mountPath: /data}]}]\n"
           "      volumes: [{name: d, persistentVolumeClaim: {claimName: " + name + "-data}}]\n";
}

void Kubectl(nqtest::TestCluster& cluster, const std::string& args) {
    std::string out;
    if (cluster.kubectl(args, &out) != 0) {
        std::fprintf(stderr, "kubectl %s failed: %s\n", args.c_str(), out.c_str());
        std::exit(1);
    }
}

void Create(nqtest::TestCluster& cluster, const std::string& ns, const std::string& yaml) {
    nqtest::TempDir dir;
    Kubectl(cluster, "create -n " + ns + " -f " + dir.write("objects.yaml", yaml));
}

void Line(const char* what, double seconds, size_t requests, long peakKb, long baseKb) {
    std::printf("%-44s %8.3f s  %5zu requests  peak %7.1f MiB (+%.1f)\n", what, seconds, requests, peakKb / 1024.0,
                (peakKb - baseKb) / 1024.0);
}

// One measured run of the library in this process.
template <typename Body>
void Measure(nqtest::TestCluster& cluster, const char* what, Body body) {
    const long since = cluster.lastRequest();
    const Figure f = measureSelf(what, [&](bool& ok) {
        ok = body();
        return size_t(0);
    });
    const size_t requests = cluster.requests(since).size();
    if (!f.ok) std::printf("%s: FAILED\n", what);
    Line(what, f.seconds, requests, f.peakKb, f.baseKb);
}

}  // namespace

int main(int argc, char** argv) {
    Sizes sizes;
    if (argc > 1) sizes.objects = std::atoi(argv[1]);
    if (argc > 2) sizes.configs = std::atoi(argv[2]);
    if (argc > 3) sizes.workloads = std::atoi(argv[3]);
    if (argc > 4) sizes.resources = std::atoi(argv[4]);

    nqtest::TestCluster cluster;
    const std::string ns = cluster.newNamespace("bench-apps");
    nqtest::TempDir tmp;
    k8s_config_t::tmp_dir = tmp.path() + "/";
    // helm of the build's tools, as the host would have it on its PATH.
    setenv("PATH", (std::string(NQ_TOOLS_BIN) + ":" + std::getenv("PATH")).c_str(), 1);

    auto start = std::chrono::steady_clock::now();
    std::string filler;
    for (int i = 0; i < sizes.objects; ++i) filler += Pod(i);
    for (int i = 0; i < sizes.configs; ++i) filler += Configs(i);
    Create(cluster, ns, filler);
    Create(cluster, ns, Workload("web", ""));

    // The Helm release: its workloads are labelled as Helm labels what it installs.
    std::string templates;
    for (int i = 0; i < sizes.workloads; ++i)
        templates += Workload("rel-w" + std::to_string(i),
                              ", labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: rel}");
    std::string out;
    CYmError err = nqtest::HelmChart("nqbench", templates).Install(cluster, "rel", ns, "", &out);
    if (err.IsError()) {
        std::fprintf(stderr, "helm install failed: %s\n", out.c_str());
        return 1;
    }

    // Custom resources; one in ten owns a Deployment.
    const std::string group = nqtest::Unique("bench") + ".demo.io";
    Create(cluster, "default",
           "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: widgets." + group +
               "}\nspec:\n  group: " + group +
               "\n  scope: Namespaced\n  names: {plural: widgets, singular: widget, kind: Widget, listKind: WidgetList}\n"
               "  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object, "
               "x-kubernetes-preserve-unknown-fields: true}}}]\n");
    cluster.settle();
    std::string resources;
    for (int i = 0; i < sizes.resources; ++i)
        resources += "---\napiVersion: " + group + "/v1\nkind: Widget\nmetadata: {name: cr" + std::to_string(i) + "}\n";
    Create(cluster, ns, resources);
    const auto widgets = cluster.api("GET", "/apis/" + group + "/v1/namespaces/" + ns + "/widgets");
    std::string owned;
    for (const auto& item : widgets.at("items").as_array()) {
        const std::string name = item.at("metadata").at("name").as_string();
        if (std::atoi(name.c_str() + 2) % 10) continue;
        owned += Workload("owned-" + name, ", ownerReferences: [{apiVersion: " + group + "/v1, kind: Widget, name: " +
                                               name + ", uid: " + item.at("metadata").at("uid").as_string() + "}]");
    }
    Create(cluster, ns, owned);
    cluster.settle();
    std::printf("namespace of %d pods and claims, %d ConfigMaps, Secrets and Services, a release of %d workloads "
                "and %d custom resources, made in %.1f s\n",
                sizes.objects, sizes.configs, sizes.workloads, sizes.resources, secondsSince(start));

    K8sCluster k8s("default");
    err = k8s.Connect(cluster.url(), "Configfile", cluster.kubeconfig(), nullptr);
    if (err.IsError()) {
        std::fprintf(stderr, "connect failed: %s\n", err.AsString().c_str());
        return 1;
    }

    for (int round = 0; round < 2; ++round) {
        std::printf("-- round %d\n", round + 1);
        Measure(cluster, "Open Deployment web", [&] {
            K8sApp app;
            return !app.Open(k8s_meta_t("web", "Deployment", ns)).IsError();
        });
        Measure(cluster, "Open HelmChart rel", [&] {
            K8sApp app;
            CYmError e = app.Open(k8s_meta_t("rel", "HelmChart", ns));
            if (e.IsError()) std::printf("%s\n", e.AsString().c_str());
            return !e.IsError();
        });
        Measure(cluster, "DiscoverCustomApps", [&] {
            std::vector<k8s_meta_t> found;
            CYmError e = k8s.DiscoverCustomApps(ns, found);
            return !e.IsError() && found.size() == size_t((sizes.resources + 9) / 10);
        });
        // The lists a Deployment's load reads, fetched once by kubectl in one process (its
        // discovery requests counted with them). Its peak comes from time(1): a child spawned
        // straight from this process would report this process's peak as its own.
        const long since = cluster.lastRequest();
        const std::string peakFile = tmp.path() + "/kubectl-peak";
        const Figure f = measureChild(
            "kubectl", "/usr/bin/time -f %M -o " + K8sUtils::ShellQuote(peakFile) + " " +
                           K8sUtils::ShellQuote(std::string(NQ_TOOLS_BIN) + "/kubectl") + " --kubeconfig " +
                           K8sUtils::ShellQuote(cluster.kubeconfig()) + " -n " + ns +
                           " get pods,pvc,cm,secret,svc,networkpolicies,ingresses,deployments -o json >/dev/null",
            0);
        long kubectlKb = 0;
        std::ifstream(peakFile) >> kubectlKb;
        if (!f.ok) std::printf("kubectl: FAILED\n");
        Line("kubectl get pods,pvc,cm,secret,svc,... once", f.seconds, cluster.requests(since).size(), kubectlKb, 0);
    }
    return 0;
}
