// Restoring an application into a new namespace of a test cluster: ImportApp (configuration
// objects, claims, one worker pod) and DeployApp (workers removed, the Deployment created)
// of a Deployment with its claims and many ConfigMaps and Secrets. Prints seconds, requests
// (the cluster's request log), host pauses and peak memory per phase, beside kubectl apply -f
// of the same manifests into another namespace.
//   usage: bench_k8s_restore [claims] [configs]   (10 500 default)
#include "tests/support/TestCluster.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/client/StreamMeasure.h"
#include "host/standin/HostTestControl.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/support/TempDir.h"

using namespace benchmeasure;

namespace {

// The namespace part of every manifest's key in the set; ImportApp is told the new namespace
// through its own key, not through these keys.
const char kSaved[] = "saved";

// One claim of 1Mi, ReadWriteOnce; the same name goes into the set's key and into the manifest's
// metadata.
std::string Claim(const std::string& name) {
    return "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: " + name +
           "}\nspec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}\n";
}

// Builds one mount and one volume per claim, so that the Deployment uses exactly the claims that
// main adds. For claims 2: mounts "{name: v0, mountPath: /d0}, {name: v1, mountPath: /d1}", and
// volumes name the claims c0 and c1. For claims 0, both lists are empty.
std::string Deployment(int claims) {
    std::string mounts, volumes;
    for (int i = 0; i < claims; ++i) {
        const std::string n = std::to_string(i);
        // A separator goes before every entry but the first.
        mounts += std::string(i ? ", " : "") + "{name: v" + n + ", mountPath: /d" + n + "}";
        volumes += std::string(i ? ", " : "") + "{name: v" + n + ", persistentVolumeClaim: {claimName: c" + n + "}}";
    }
    return "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web}\nspec:\n  replicas: 1\n"
           "  selector: {matchLabels: {app: web}}\n  template:\n    metadata: {labels: {app: web}}\n    spec:\n"
           "      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [" +
           mounts + "]}]\n      volumes: [" + volumes + "]\n";
}

// Prints the peak memory in MiB and, in brackets, its growth over the baseline; a Figure whose ok
// is false gets FAILED added to its line.
void Line(const char* what, const Figure& f, size_t requests, size_t pauses) {
    std::printf("%-34s %8.3f s  %5zu requests  %4zu pauses  peak %7.1f MiB (+%.1f)%s\n", what, f.seconds, requests,
                pauses, f.peakKb / 1024.0, (f.peakKb - f.baseKb) / 1024.0, f.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument means no claims or no
    // configuration objects.
    const int claims = argc > 1 ? std::atoi(argv[1]) : 10;
    const int configs = argc > 2 ? std::atoi(argv[2]) : 500;

    nqtest::TestCluster cluster;
    nqtest::TempDir tmp;
    // Set before any K8sCluster work; the trailing slash is kept because paths are built by
    // joining onto it.
    k8s_config_t::tmp_dir = tmp.path() + "/";

    k8s_manifests_t set;
    std::string all;
    // Each manifest goes both into the keyed set for ImportApp and into one multi-document text
    // for kubectl, so that both sides restore the same objects.
    auto add = [&](const std::string& kind, const std::string& name, const std::string& yaml) {
        set.emplace_back(K8sUtils::FullResourceName(kSaved, kind, name), yaml);
        all += "---\n" + yaml;
    };
    add("Deployment", "web", Deployment(claims));
    for (int i = 0; i < claims; ++i) add("PersistentVolumeClaim", "c" + std::to_string(i), Claim("c" + std::to_string(i)));
    // Each pass adds one ConfigMap and one Secret: the default 500 gives 1000 objects, beside the
    // claims and the Deployment.
    for (int i = 0; i < configs; ++i) {
        const std::string n = std::to_string(i);
        add("ConfigMap", "cm" + n, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm" + n + "}\ndata: {k: v}\n");
        add("Secret", "s" + n, "apiVersion: v1\nkind: Secret\nmetadata: {name: s" + n + "}\nstringData: {k: v}\n");
    }
    std::printf("a Deployment with %d claims, %d ConfigMaps and %d Secrets\n", claims, configs, configs);

    K8sCluster k8s("default");
    CYmError err = k8s.Connect(cluster.url(), "Configfile", cluster.kubeconfig(), nullptr);
    // A failed connection ends the run with status 1 before any phase is measured.
    if (err.IsError()) {
        std::fprintf(stderr, "connect failed: %s\n", err.AsString().c_str());
        return 1;
    }
    // Pauses are counted, and each lets the cluster's controllers catch up, as time would.
    hoststub::RecordSleeps sleeps;
    sleeps.onPause([&cluster] { cluster.settle(); });

    const std::string ns = cluster.newNamespace("bench-restore");
    // ImportApp and GetApp take the same key, which is how DeployApp finds the application that
    // the first phase imported.
    const std::string key = K8sUtils::FullResourceName(ns, "Deployment", "web");
    // Notes the last request and clears the recorded pauses before the body, so that each line
    // counts only that phase's requests and pauses. The measured callable reports 0 bytes because
    // a phase moves no stream data, and a body's error is printed and marks the Figure failed.
    auto phase = [&](const char* what, auto body) {
        const long since = cluster.lastRequest();
        sleeps.clear();
        const Figure f = measureSelf(what, [&](bool& ok) {
            CYmError e = body();
            if (e.IsError()) std::printf("%s: %s\n", what, e.AsString().c_str());
            ok = !e.IsError();
            return size_t(0);
        });
        Line(what, f, cluster.requests(since).size(), sleeps.pauses().size());
    };
    // Must run before DeployApp, which needs the imported application.
    phase("ImportApp (with workers)", [&] { return k8s.ImportApp(key, set, "", false, false, false, true); });
    phase("DeployApp", [&] {
        K8sApp* app = k8s.GetApp(key);
        // When nothing was imported, an error takes the place of the result, so the phase prints
        // it and reports FAILED.
        return app ? app->DeployApp(false, false) : RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "not imported");
    });

    // A namespace of its own, so that kubectl apply creates every object afresh instead of meeting
    // the ones ImportApp made.
    const std::string other = cluster.newNamespace("bench-apply");
    const std::string file = tmp.write("all.yaml", all);
    const long since = cluster.lastRequest();
    const Figure f = measureChild("kubectl apply", quote(kubectlPath()) + " --kubeconfig " + quote(cluster.kubeconfig()) +
                                                       " apply -n " + other + " -f " + quote(file) + " >/dev/null",
                                  0);
    // Pauses are given as 0 because kubectl runs as a child process, outside the recorded sleeps.
    Line("kubectl apply -f (same manifests)", f, cluster.requests(since).size(), 0);
    // The exit status is 0 whatever the phases reported; a failure shows only in its printed line.
    return 0;
}
