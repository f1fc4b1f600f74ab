// Lists 10,000 pods and 10,000 claims from a test cluster and turns them into records,
// then lists the same pods with `kubectl get pods -A -o json`; prints wall time and peak
// memory of both.   usage: bench_list [count]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "k8s/utils/rest/K8sListHelpers.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace {

long ReadStatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Resets the peak resident size so the next reading covers only what follows.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Creates the objects through the library's own client (one kept-alive connection per thread).
void Fill(const std::string& ns, int count) {
    namespace model = io::kubernetes::client::model;
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            for (int i; (i = next++) < count;) {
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
            }
        });
    for (auto& w : workers) w.join();
}

template <typename ListCall>
void Measure(const char* what, ListCall list) {
    ResetPeak();
    const long before = ReadStatusKb("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    std::vector<k8s_meta_t> records;
    {
        auto result = list();
        if (!result) {
            std::printf("%s: list failed\n", what);
            return;
        }
        GetK8sItemsMeta(result, records, false);
    }
    const double secs = Seconds(start);
    std::printf("library  %-7s %6zu records  %7.3f s  peak +%6.1f MiB\n", what, records.size(), secs,
                (ReadStatusKb("VmHWM:") - before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    nqtest::ClusterOptions options;
    options.extraArgs = {"--bare"};
    nqtest::TestCluster cluster(options);
    const std::string ns = cluster.newNamespace("bench");
    k8sclient::Install(std::make_shared<k8sclient>(nqtest::MakeApiClient(cluster)));
    auto start = std::chrono::steady_clock::now();
    Fill(ns, count);
    cluster.settle();
    std::printf("created %d pods and %d claims in %.1f s\n", count, count, Seconds(start));

    RestCall(K8S_CALL(core_v1_api, listNamespace), boost::none, boost::none);  // warm the connection

    int code = 0;
    const size_t jsonBytes = cluster.api("GET", "/api/v1/pods", web::json::value::null(), &code).serialize().size();
    std::printf("pod list JSON: %.1f MiB\n", jsonBytes / 1048576.0);

    for (int round = 0; round < 2; ++round) {
        Measure("pods", [] { return RestCall(K8S_CALL(core_v1_api, listPodForAllNamespaces), boost::none, boost::none); });
        Measure("claims", [] {
            return RestCall(K8S_CALL(core_v1_api, listPersistentVolumeClaimForAllNamespaces), boost::none, boost::none);
        });
    }

    // kubectl on the same cluster: its own process, peak resident size from the kernel.
    for (int round = 0; round < 2; ++round) {
        start = std::chrono::steady_clock::now();
        // posix_spawn: nothing but exec runs in the child of this threaded process.
        const std::string kubectl = std::string(NQ_TOOLS_BIN) + "/kubectl", config = cluster.kubeconfig();
        std::vector<const char*> args = {"kubectl", "--kubeconfig", config.c_str(), "get", "pods", "-A", "-o", "json",
                                         nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        posix_spawn(&pid, kubectl.c_str(), &actions, nullptr, const_cast<char* const*>(args.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        std::printf("kubectl  pods    exit %d          %7.3f s  peak  %6.1f MiB\n", WEXITSTATUS(status), Seconds(start),
                    usage.ru_maxrss / 1024.0);
    }
    return 0;
}
