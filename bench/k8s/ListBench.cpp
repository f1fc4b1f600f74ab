// Lists pods and claims from a test cluster and turns them into records, then lists the
// same pods with `kubectl get pods -A -o json`; prints wall time and peak memory of both,
// and how the library's peak increase compares with the size of the list's JSON, at
// 1,000, 10,000 and 30,000 objects of each kind (or the counts given, ascending).
//   usage: bench_list [count...]
#include <chrono>
#include <cstdio>

#include "bench/k8s/K8sBenchMeasure.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace {

using namespace k8sbench;

// Creates objects from..count-1 through the library's own client (one kept-alive
// connection per thread).
void Fill(const std::string& ns, int from, int count) {
    namespace model = io::kubernetes::client::model;
    ParallelFill(from, count, [&](int i) {
        const std::string n = std::to_string(i);
        auto pod = std::make_shared<model::PodV1>();
        pod->fromJson(web::json::value::parse(
            R"({"metadata":{"name":"p)" + n + R"(","labels":{"app":"bench","index":")" + n +
            R"("}},"spec":{"containers":[{"name":"c","image":"busybox","command":["sleep","3600"]}]}})"));
        RestCall(K8S_CALL(core_v1_api, createNamespacedPod), ns, pod, boost::none, boost::none);
        auto claim = std::make_shared<model::PersistentVolumeClaimV1>();
        claim->fromJson(web::json::value::parse(
            R"({"metadata":{"name":"c)" + n + R"("},"spec":{"storageClassName":"none","accessModes":["ReadWriteOnce"],
            "resources":{"requests":{"storage":"1Gi"}}}})"));
        RestCall(K8S_CALL(core_v1_api, createNamespacedPersistentVolumeClaim), ns, claim, boost::none,
                 boost::none);
    });
}

// The list's JSON exactly as the library receives it.
template <typename RawCall>
size_t BodyBytes(RawCall raw) {
    std::string body;
    raw(body);
    return body.size();
}

template <typename ListCall>
void Measure(const char* what, size_t bodyBytes, ListCall list) {
    std::vector<k8s_meta_t> records;
    bool failed = false;
    const Step step = MeasureStep([&] {
        auto result = list();
        failed = !result;
        GetK8sItemsMeta(result, records, false);
    });
    if (failed) {
        std::printf("%s: list failed\n", what);
        return;
    }
    const double secs = step.seconds;
    const double peak = step.peakKb * 1024.0;
    std::printf("library  %-7s %6zu records  %7.3f s  JSON %7.1f MiB  peak +%7.1f MiB  %4.2fx the JSON\n", what,
                records.size(), secs, bodyBytes / 1048576.0, peak / 1048576.0, peak / bodyBytes);
}

void Kubectl(const nqtest::TestCluster& cluster) {
    const ChildRun run = RunKubectl(cluster, {"get", "pods", "-A", "-o", "json"});
    std::printf("kubectl  pods    exit %d          %7.3f s  peak  %6.1f MiB\n", run.exitCode, run.seconds,
                run.peakKb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1000, 10000, 30000};
    nqtest::ClusterOptions options;
    options.extraArgs = {"--bare"};
    nqtest::TestCluster cluster(options);
    const std::string ns = cluster.newNamespace("bench");
    k8sclient::Install(std::make_shared<k8sclient>(nqtest::MakeApiClient(cluster)));

    int made = 0;
    for (int count : counts) {
        auto start = std::chrono::steady_clock::now();
        Fill(ns, made, count);
        cluster.settle();
        std::printf("\n%d pods and %d claims (%d of each created in %.1f s)\n", count, count, count - made,
                    SecondsSince(start));
        made = count;

        RestCall(K8S_CALL(core_v1_api, listNamespace), boost::none, boost::none);  // warm the connection
        const size_t podBytes = BodyBytes([](std::string& body) {
            RestCall(K8S_CALL(core_v1_api, listPodForAllNamespaces), boost::none, boost::optional<std::string&>(body));
        });
        const size_t claimBytes = BodyBytes([](std::string& body) {
            RestCall(K8S_CALL(core_v1_api, listPersistentVolumeClaimForAllNamespaces), boost::none,
                     boost::optional<std::string&>(body));
        });
        for (int round = 0; round < 2; ++round) {
            Measure("pods", podBytes,
                    [] { return RestCall(K8S_CALL(core_v1_api, listPodForAllNamespaces), boost::none, boost::none); });
            Measure("claims", claimBytes, [] {
                return RestCall(K8S_CALL(core_v1_api, listPersistentVolumeClaimForAllNamespaces), boost::none,
                                boost::none);
            });
        }
        // kubectl on the same cluster: its own process, peak resident size from the kernel.
        Kubectl(cluster);
    }
    return 0;
}
