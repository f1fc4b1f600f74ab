// One host batch of N claims through the entry points (prepare, snap, delete) on a test
// cluster with the host's real sleep, beside kubectl making, awaiting and deleting N
// VolumeSnapshots of the same claims. Prints seconds, requests and the host's pauses per
// record.
//   usage: bench_batch [N]   (default 10; try 100)
#include "tests/support/TestCluster.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/standin/HostTestControl.h"
#include "plugin/NQSOK8s.h"

namespace {

// The shape shared by the three entry points, so that one table can hold them: an array of
// records, its count as int16_t, and a util pointer (null here).
typedef NQSO::ResultCode (*BatchFn)(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*);

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A non-zero exit throws with the command and its output; main turns that into exit status 1.
void Kubectl(nqtest::TestCluster& cluster, const std::string& args) {
    std::string out;
    if (cluster.kubectl(args, &out) != 0) throw std::runtime_error("kubectl " + args + ": " + out);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10;
    // atoi gives 0 for text that is not a number, so such input gets the usage line and status 2.
    // The upper bound keeps n well within the int16_t that the batch call takes.
    if (n <= 0 || n > 1000) {
        std::fprintf(stderr, "usage: bench_batch [N]\n");
        return 2;
    }
    try {
        nqtest::TestCluster cluster;
        const std::string ns = cluster.newNamespace("bench");
        std::string manifest;
        for (int i = 0; i < n; ++i)
            manifest += "---\napiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: c" + std::to_string(i) +
                        "}\nspec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Gi}}}\n";
        std::ofstream(cluster.stateDir() + "/claims.yaml") << manifest;
        // The claims are applied, then the cluster is settled, so that every claim exists before
        // the first entry point sees it.
        Kubectl(cluster, "apply -n " + ns + " -f " + cluster.stateDir() + "/claims.yaml");
        cluster.settle();

        // records owns each HostRecord, and batch holds raw pointers into them. unique_ptr keeps
        // those addresses fixed as the vector grows, and records must outlive every batch call.
        std::vector<std::unique_ptr<hoststub::HostRecord>> records;
        std::vector<NQSO::SnapInfo*> batch;
        for (int i = 0; i < n; ++i) {
            records.push_back(std::make_unique<hoststub::HostRecord>(
                hoststub::EngineDetails(cluster.url(), "Configfile", cluster.kubeconfig()),
                ns + "`PersistentVolumeClaim`c" + std::to_string(i)));
            batch.push_back(records.back().get());
        }
        // Holds the host's debug lines, which are printed only when a phase answers unexpectedly.
        hoststub::CaptureDebug debug;
        std::atomic<uint64_t> pauses{0}, pausedMs{0};
        // Counts each host sleep and its milliseconds without sleeping less; both counters are
        // reset before every phase.
        hoststub::SetSleepHook([&](uint32_t ms) {
            ++pauses;
            pausedMs += ms;
        });
        std::printf("N = %d\n%-28s %10s %14s %14s %12s %10s\n", n, "step", "seconds", "s/record", "requests/rec",
                    "pauses/rec", "paused s");
        const struct {
            const char* name;
            BatchFn fn;
            int expect;
        } phases[] = {{"nqso_prepareDevices", nqso_prepareDevices, 0},
                      {"nqso_snapDevices", nqso_snapDevices, 0},
                      {"nqso_deleteSnaps", nqso_deleteSnaps, 0}};
        for (const auto& p : phases) {
            // Requests per record are the growth of the cluster's request counter divided by n:
            // with n 10 and 250 requests, the column shows 25.0.
            const long before = cluster.lastRequest();
            pauses = 0;
            pausedMs = 0;
            const auto start = std::chrono::steady_clock::now();
            const int result = p.fn(batch.data(), static_cast<int16_t>(n), nullptr);
            const double s = Since(start);
            // The captured debug lines go to stderr, then the throw ends the run, so later phases
            // do not run.
            if (result != p.expect) {
                for (const auto& l : debug.lines()) std::fprintf(stderr, "%s: %s\n", l.tag.c_str(), l.text.c_str());
                throw std::runtime_error(std::string(p.name) + " answered " + std::to_string(result));
            }
            // The last column is the total paused time of the phase in seconds, not a per-record
            // figure.
            std::printf("%-28s %10.2f %14.3f %14.1f %12.1f %10.2f\n", p.name, s, s / n,
                        double(cluster.lastRequest() - before) / n, double(pauses.load()) / n, pausedMs.load() / 1000.0);
        }
        // Removed before the kubectl part, whose processes do not go through the hook.
        hoststub::SetSleepHook(nullptr);

        // kubectl: the same snapshots made, awaited and deleted.
        manifest.clear();
        // Snapshot k<i> takes claim c<i>, the same claims the entry points worked on.
        for (int i = 0; i < n; ++i)
            manifest += "---\napiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshot\nmetadata: {name: k" +
                        std::to_string(i) + "}\nspec: {volumeSnapshotClassName: csi-snapclass, source: "
                        "{persistentVolumeClaimName: c" + std::to_string(i) + "}}\n";
        std::ofstream(cluster.stateDir() + "/snaps.yaml") << manifest;
        const long before = cluster.lastRequest();
        auto start = std::chrono::steady_clock::now();
        Kubectl(cluster, "apply -n " + ns + " -f " + cluster.stateDir() + "/snaps.yaml");
        // Blocks until every snapshot in the namespace reports readyToUse. After 300 s kubectl
        // fails, and Kubectl throws.
        Kubectl(cluster, "wait -n " + ns + " --for=jsonpath='{.status.readyToUse}'=true volumesnapshot --all --timeout=300s");
        // This time covers the apply and the wait together.
        double s = Since(start);
        std::printf("%-28s %10.2f %14.3f %14.1f\n", "kubectl apply+wait", s, s / n,
                    double(cluster.lastRequest() - before) / n);
        // A fresh starting point, so that the delete line counts only its own requests.
        const long beforeDelete = cluster.lastRequest();
        start = std::chrono::steady_clock::now();
        Kubectl(cluster, "delete -n " + ns + " volumesnapshot --all --wait=true");
        s = Since(start);
        std::printf("%-28s %10.2f %14.3f %14.1f\n", "kubectl delete --wait", s, s / n,
                    double(cluster.lastRequest() - beforeDelete) / n);
    } catch (const std::exception& e) {
        // Catches failures of cluster setup as well as of the phases, and ends with status 1.
        std::fprintf(stderr, "bench_batch: %s\n", e.what());
        return 1;
    }
    return 0;
}
