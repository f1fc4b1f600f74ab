// Reads and writes a volume's data (1 GiB by default) through K8sReader and K8sWriter
// against the test cluster, then moves the same data with `kubectl exec -- tar` (and
// `-- dd` for the device), and prints MB/s and peak memory of each.
//   usage: bench_client_streams [MiB]
#include "tests/support/TestCluster.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/client/StreamMeasure.h"
#include "client/KubeCopy.h"
#include "client/util/AccessTokenAuthentication.h"
#include "client/util/ClientBuilder.h"

namespace fs = std::filesystem;
using namespace io::kubernetes::client;
using namespace benchmeasure;

namespace {

// Feeds the writer from a local command's output (the machine's tar, or cat of a file).
size_t feed(K8sWriter& writer, const std::string& command, bool& ok) {
    FILE* source = popen(command.c_str(), "r");
    if (!source) return 0;
    std::vector<char> piece(MiB);
    size_t total = 0, n;
    bool good = true;
    while ((n = fread(piece.data(), 1, piece.size(), source)) > 0) {
        good = good && writer.write(piece.data(), n) == 0;
        total += n;
    }
    ok = pclose(source) == 0 && writer.close() == 0 && good;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t total = (argc > 1 ? std::stoul(argv[1]) : 1024) * MiB;
    nqtest::TestCluster cluster;
    const std::string ns = cluster.newNamespace("bench");
    makeWorker(cluster, ns, total);
    const std::string src = cluster.volumePath(ns, "src"), dst = cluster.volumePath(ns, "dst");
    const std::string blk = cluster.volumePath(ns, "blk"), blk2 = cluster.volumePath(ns, "blk2");
    const size_t files = 16;
    for (size_t i = 0; i < files; ++i) fill(src + "/file" + std::to_string(i), total / files, i);
    fill(blk, total, 99);

    util::ClientBuilder builder;
    builder.setBasePath(cluster.url())
        ->setCertificateAuthority(cluster.caPem())
        ->setAuthentication(std::make_unique<util::credentials::AccessTokenAuthentication>(cluster.token()));
    auto client = builder.build();

    std::printf("%zu MiB through the test cluster (%s)\n", total / MiB, cluster.url().c_str());
#ifndef __OPTIMIZE__
    std::printf("note: built without optimization; the websocket's own work dominates the figures\n");
#endif
    std::vector<Figure> figures;
    auto run = [&](Figure f) {
        print(f);
        figures.push_back(f);
    };

    run(measureSelf("K8sReader tar read (copyDirectoryFromPod)", [&](bool& ok) {
        K8sReader reader(client);
        size_t n = drainStream(*reader.copyDirectoryFromPod(ns, "worker", "", "/mnt/src", ""), ok);
        ok = ok && reader.stream()->succeeded();
        return n;
    }));
    run(measureSelf("K8sWriter tar write (copyDirectoryToPod)", [&](bool& ok) {
        fs::remove_all(dst);
        fs::create_directories(dst);
        K8sWriter writer(client);
        writer.copyDirectoryToPod(ns, "worker", "", "/mnt/dst");
        return feed(writer, "tar cf - -C " + quote(src) + " .", ok);
    }));
    run(measureSelf("K8sReader dd read (copyDeviceFromPod)", [&](bool& ok) {
        K8sReader reader(client);
        size_t n = drainStream(*reader.copyDeviceFromPod(ns, "worker", "", "/dev/xvda"), ok);
        ok = ok && reader.stream()->succeeded();
        return n;
    }));
    run(measureSelf("K8sWriter dd write (copyDeviceToPod)", [&](bool& ok) {
        K8sWriter writer(client);
        writer.copyDeviceToPod(ns, "worker", "", "/dev/xvdb");
        return feed(writer, "cat " + quote(blk), ok);
    }));

    // The device write above must have copied every byte.
    if (std::system(("cmp -s " + quote(blk) + " " + quote(blk2)).c_str()) != 0) {
        figures.back().ok = false;
        std::printf("the device copy differs from its source\n");
    }

    const std::string kubectl = kubectlPath();
    if (kubectl.empty()) {
        std::printf("kubectl not found: no comparison\n");
        return 0;
    }
    const std::string k = quote(kubectl) + " --kubeconfig " + quote(cluster.kubeconfig()) + " -n " + ns + " exec ";
    // The archive's size, for the rate of the kubectl runs.
    const size_t archive = archiveSize(src);
    run(measureChild("kubectl exec -- tar read", k + "worker -- tar cf - -C /mnt/src . > /dev/null", archive));
    fs::remove_all(dst);
    fs::create_directories(dst);
    run(measureChild("kubectl exec -i -- tar write",
                     "tar cf - -C " + quote(src) + " . | " + k + "-i worker -- tar xf - -C /mnt/dst", archive));
    run(measureChild("kubectl exec -- dd read", k + "worker -- dd if=/dev/xvda bs=1M 2>/dev/null > /dev/null", total));
    run(measureChild("kubectl exec -i -- dd write",
                     "cat " + quote(blk) + " | " + k + "-i worker -- dd of=/dev/xvdb bs=1M conv=fsync 2>/dev/null", total));
    return 0;
}
