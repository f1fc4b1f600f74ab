// Discovery over a crowded test cluster: namespaces sharing a label, holding bare pods,
// Deployments with replicas, a StatefulSet, Helm-labelled workloads, claims, and custom
// resources owning Deployments in some namespaces. Prints time, peak memory and requests of
// each discovery, beside kubectl listing the same kinds, and how the server-wide listing's
// peak compares with the size of the JSON it reads.
//   usage: bench_k8s_discovery [namespaces] [pods] (default 50 and 10000; as many claims)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/k8s/K8sBenchMeasure.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/support/TempDir.h"

namespace {

using namespace k8sbench;

// Fixed group, so the CustomResourceDefinition made in main has a single name per cluster; the
// Widget paths in Workloads and the kubectl resource widgets.<group> are all built from it.
const char kWidgetGroup[] = "bench.disc.io";

// Any nonzero exit code prints the command's output and ends the process with status 1, so a
// failed setup step stops the run instead of measuring a half-made namespace.
void Check(int rc, const std::string& what, const std::string& out) {
    if (rc == 0) return;
    std::fprintf(stderr, "%s failed: %s\n", what.c_str(), out.c_str());
    std::exit(1);
}

// The YAML goes to a file in a temporary directory that lives only for this call; kubectl create
// reads it from there into namespace ns.
void Create(nqtest::TestCluster& cluster, const std::string& ns, const std::string& yaml) {
    nqtest::TempDir dir;
    std::string out;
    Check(cluster.kubectl("create -n " + ns + " -f " + dir.write("objects.yaml", yaml), &out), "kubectl create", out);
}

// Each document starts with "---", so several can be joined into one file; meta is pasted inside
// the metadata braces, so it must begin with a comma, as kHelmLabels and the ownerReferences text
// do.
std::string Workload(const std::string& kind, const std::string& name, int replicas, const std::string& meta) {
    return "---\napiVersion: apps/v1\nkind: " + kind + "\nmetadata: {name: " + name + meta + "}\nspec:\n  replicas: " +
           std::to_string(replicas) + "\n  selector: {matchLabels: {app: " + name +
           "}}\n  template:\n    metadata: {labels: {app: " + name +
           "}}\n    spec: {containers: [{name: c, image: busybox, command: [sleep, '3600']}]}\n";
}

// Marks rel-a and rel-b as installed by a Helm release named rel.
const char kHelmLabels[] = ", labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: rel}";

// Per namespace: web (replicas), db (a StatefulSet), two Helm-labelled Deployments, and in
// every fifth namespace a Widget owning a Deployment. Returns the pods their controllers make.
int Workloads(nqtest::TestCluster& cluster, const std::string& ns, int index, int replicas) {
    // All four workloads go through one kubectl create.
    Create(cluster, ns,
           Workload("Deployment", "web", replicas, ", labels: {app: web}") +
               Workload("StatefulSet", "db", 2, ", labels: {app: db}") + Workload("Deployment", "rel-a", 1, kHelmLabels) +
               Workload("Deployment", "rel-b", 1, kHelmLabels));
    // Pods the controllers make: web's replicas, db's 2, and one each for rel-a and rel-b; with 20
    // replicas that is 24.
    int pods = replicas + 4;
    // Namespaces 0, 5, 10 and so on, so 10 of the default 50.
    if (index % 5 == 0) {
        Create(cluster, ns, "apiVersion: " + std::string(kWidgetGroup) + "/v1\nkind: Widget\nmetadata: {name: w}\n");
        // The server assigns the Widget's uid at creation, and the ownerReference needs it, so the
        // Widget is read back before the owned Deployment is created.
        const auto widget = cluster.api("GET", "/apis/" + std::string(kWidgetGroup) + "/v1/namespaces/" + ns + "/widgets/w");
        Create(cluster, ns,
               Workload("Deployment", "owned", 1,
                        ", ownerReferences: [{apiVersion: " + std::string(kWidgetGroup) +
                            "/v1, kind: Widget, name: w, uid: " + widget.at("metadata").at("uid").as_string() + "}]"));
        // The owned Deployment's single replica; with 20 replicas such a namespace counts 25.
        pods += 1;
    }
    return pods;
}

// Bare pods and claims of one namespace through the library's own client.
void Fill(const std::string& ns, int pods, int claims) {
    namespace model = io::kubernetes::client::model;
    // One pass over max(pods, claims) indices, with a guard per kind; with 176 pods and 200
    // claims, indices 176 to 199 create only claims.
    ParallelFill(0, std::max(pods, claims), [&](int i) {
        const std::string n = std::to_string(i);
        if (i < pods) {
            auto pod = std::make_shared<model::PodV1>();
            pod->fromJson(web::json::value::parse(R"({"metadata":{"name":"p)" + n + R"(","labels":{"app":"bare","index":")" +
                                                  n + R"("}},"spec":{"containers":[{"name":"c","image":"busybox"}]}})"));
            RestCall(K8S_CALL(core_v1_api, createNamespacedPod), ns, pod, boost::none, boost::none);
        }
        if (i < claims) {
            auto claim = std::make_shared<model::PersistentVolumeClaimV1>();
            claim->fromJson(web::json::value::parse(
                R"({"metadata":{"name":"c)" + n +
                R"("},"spec":{"storageClassName":"none","accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Gi"}}}})"));
            RestCall(K8S_CALL(core_v1_api, createNamespacedPersistentVolumeClaim), ns, claim, boost::none, boost::none);
        }
    });
}

// The bytes of a list's JSON as the library receives it.
template <typename Call, typename... Leading>
size_t BodyBytes(Call call, Leading... leading) {
    std::string body;
    // Passing body as the last argument has RestCall fill it with the response's JSON; leading
    // carries any arguments the call needs first, such as the custom resource's plural, group and
    // version.
    RestCall(call, leading..., boost::none, boost::optional<std::string&>(body));
    return body.size();
}

// The peak is printed as a rise, because MeasureStep subtracts the resident size at the start of
// the step.
void Line(const char* what, size_t records, const Step& step, size_t requests) {
    std::printf("library  %-44s %6zu records %8.3f s  %5zu requests  peak +%7.1f MiB\n", what, records, step.seconds,
                requests, step.peakKb / 1024.0);
}

template <typename Body>
Step Measure(nqtest::TestCluster& cluster, const char* what, Body body) {
    std::vector<k8s_meta_t> out;
    CYmError err;
    // Taken before the step, so cluster.requests(since) counts only the requests made while body
    // ran.
    const long since = cluster.lastRequest();
    const Step step = MeasureStep([&] { err = body(out); });
    if (err.IsError()) std::printf("%s: FAILED %s\n", what, err.AsString().c_str());
    // The record count is out.size() even when body failed, so a failed line may still show
    // partial records.
    Line(what, out.size(), step, cluster.requests(since).size());
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    const int namespaces = argc > 1 ? std::atoi(argv[1]) : 50;
    const int totalPods = argc > 2 ? std::atoi(argv[2]) : 10000;
    nqtest::ClusterOptions options;
    options.extraArgs = {"--bare"};
    nqtest::TestCluster cluster(options);
    // Installs the library's client for this cluster; Fill and BodyBytes send their RestCall
    // requests through it.
    k8sclient::Install(std::make_shared<k8sclient>(nqtest::MakeApiClient(cluster)));

    auto start = std::chrono::steady_clock::now();
    Create(cluster, "default",
           "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: widgets." +
               std::string(kWidgetGroup) + "}\nspec:\n  group: " + kWidgetGroup +
               "\n  scope: Namespaced\n  names: {plural: widgets, singular: widget, kind: Widget, listKind: WidgetList}\n"
               "  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object, "
               "x-kubernetes-preserve-unknown-fields: true}}}]\n");
    // Settles after the CustomResourceDefinition, before Workloads creates any Widget of it.
    cluster.settle();
    // With the defaults, 10000 / 50 = 200 pods per namespace and 200 / 10 = 20 web replicas; max
    // keeps at least one replica when a namespace gets fewer than 10 pods.
    const int perNamespace = totalPods / namespaces;
    const int replicas = std::max(1, perNamespace / 10);
    std::vector<std::string> names;
    for (int i = 0; i < namespaces; ++i) {
        const std::string ns = cluster.newNamespace("disc");
        std::string out;
        // The label the selector "Namespaces:bench=disc" matches in the DiscoverApps step below.
        Check(cluster.kubectl("label namespace " + ns + " bench=disc", &out), "kubectl label", out);
        const int made = Workloads(cluster, ns, i, replicas);
        // Bare pods make up the rest of perNamespace after the controllers' pods: 200 - 24 = 176,
        // or 175 where a Widget's Deployment exists; max(0, …) stops the count going negative when
        // controllers already make more.
        Fill(ns, std::max(0, perNamespace - made), perNamespace);
        names.push_back(ns);
    }
    cluster.settle();
    std::printf("%d namespaces, %d pods and %d claims in each, made in %.1f s\n", namespaces, perNamespace, perNamespace,
                SecondsSince(start));

    K8sCluster k8s("default");
    CYmError err = k8s.Connect(cluster.url(), "Configfile", cluster.kubeconfig(), nullptr);
    if (err.IsError()) {
        std::fprintf(stderr, "connect failed: %s\n", err.AsString().c_str());
        return 1;
    }
    // What the server-wide listing reads, as JSON.
    const size_t listedBytes =
        BodyBytes(K8S_CALL(apps_v1_api, listDeploymentForAllNamespaces)) +
        BodyBytes(K8S_CALL(apps_v1_api, listStatefulSetForAllNamespaces)) +
        BodyBytes(K8S_CALL(core_v1_api, listPodForAllNamespaces)) +
        BodyBytes(K8S_CALL(apiextensions_v1_api, listCustomResourceDefinition)) +
        BodyBytes(K8S_CALL(apps_v1_api, listCRObjectForAllNamespaces), std::string("widgets"), std::string(kWidgetGroup),
                  std::string("v1"));
    const size_t claimBytes = BodyBytes(K8S_CALL(core_v1_api, listPersistentVolumeClaimForAllNamespaces));

    for (int round = 0; round < 2; ++round) {
        std::printf("-- round %d\n", round + 1);
        const Step apps = Measure(cluster, "ListAppsonServer", [&](auto& out) { return k8s.ListAppsonServer(out); });
        // The ratio converts the peak's KiB to bytes: a 40 MiB rise over 20 MiB of JSON prints
        // 2.00x.
        std::printf("         JSON read %.1f MiB: peak %.2fx the JSON\n", listedBytes / 1048576.0,
                    apps.peakKb * 1024.0 / listedBytes);
        const Step vols = Measure(cluster, "ListVolsOnServer", [&](auto& out) { return k8s.ListVolsOnServer(out); });
        std::printf("         JSON read %.1f MiB: peak %.2fx the JSON\n", claimBytes / 1048576.0,
                    vols.peakKb * 1024.0 / claimBytes);
        Measure(cluster, "DiscoverApps Namespaces:bench=disc",
                [&](auto& out) { return k8s.DiscoverApps("Namespaces:bench=disc", out); });
        Measure(cluster, "DiscoverApps Application: --all-namespaces",
                [&](auto& out) { return k8s.DiscoverApps("Application: --all-namespaces", out); });
        Measure(cluster, "DiscoverNamespaces, DiscoverLabels of each", [&](auto& out) {
            CYmError e = k8s.DiscoverNamespaces(out);
            // found is a copy, so the loop walks a fixed list of namespaces while out is passed on
            // to DiscoverLabels; after the first error no further namespace is tried.
            const std::vector<k8s_meta_t> found = out;
            for (const auto& m : found)
                if (!e.IsError()) e = k8s.DiscoverLabels(m.name, out);
            return e;
        });
        // Read before kubectl starts, so its requests, discovery included, are counted apart from
        // the library's.
        const long since = cluster.lastRequest();
        const ChildRun lists = RunKubectl(cluster, {"get", "pods,pvc,deployments,statefulsets,daemonsets", "-A", "-o", "json"});
        std::printf("kubectl  %-44s exit %d   %8.3f s  %5zu requests  peak  %7.1f MiB\n",
                    "get pods,pvc,deployments,statefulsets,daemonsets", lists.exitCode, lists.seconds,
                    cluster.requests(since).size(), lists.peakKb / 1024.0);
        // A second mark, so the Widget listing's requests are counted apart from the first kubectl
        // run's.
        const long since2 = cluster.lastRequest();
        const ChildRun widgets = RunKubectl(cluster, {"get", std::string("widgets.") + kWidgetGroup, "-A", "-o", "json"});
        std::printf("kubectl  %-44s exit %d   %8.3f s  %5zu requests  peak  %7.1f MiB\n", "get widgets", widgets.exitCode,
                    widgets.seconds, cluster.requests(since2).size(), widgets.peakKb / 1024.0);
    }
    return 0;
}
