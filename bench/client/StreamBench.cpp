// Reads and writes a volume's data (1 GiB by default) through K8sReader and K8sWriter
// against the test cluster, then moves the same data with `kubectl exec -- tar` (and
// `-- dd` for the device), and prints MB/s, client CPU per GiB and peak memory of each,
// for as many rounds as asked, over TLS or (with "http") the cluster's plain HTTP port.
//   usage: bench_client_streams [MiB] [rounds] [http]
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

// Feeds the writer from a local command's output (the machine's tar) or, as kubectl's
// device write gets it, straight from a file.
size_t feed(K8sWriter& writer, const std::string& command, bool& ok, bool file = false) {
    FILE* source = file ? std::fopen(command.c_str(), "rb") : popen(command.c_str(), "r");
    if (!source) return 0;
    std::vector<char> piece(MiB);
    size_t total = 0, n;
    bool good = true;
    while ((n = fread(piece.data(), 1, piece.size(), source)) > 0) {
        good = good && writer.write(piece.data(), n) == 0;
        total += n;
    }
    ok = (file ? std::fclose(source) : pclose(source)) == 0 && writer.close() == 0 && good;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t total = (argc > 1 ? std::stoul(argv[1]) : 1024) * MiB;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 1;
    nqtest::ClusterOptions options;
    options.http = argc > 3 && std::string(argv[3]) == "http";
    nqtest::TestCluster cluster(options);
    const std::string server = options.http ? cluster.httpUrl() : cluster.url();
    const std::string ns = cluster.newNamespace("bench");
    makeWorker(cluster, ns, total);
    const std::string src = cluster.volumePath(ns, "src"), dst = cluster.volumePath(ns, "dst");
    const std::string blk = cluster.volumePath(ns, "blk"), blk2 = cluster.volumePath(ns, "blk2");
    const size_t files = 16;
    for (size_t i = 0; i < files; ++i) fill(src + "/file" + std::to_string(i), total / files, i);
    fill(blk, total, 99);

    util::ClientBuilder builder;
    builder.setBasePath(server)
        ->setCertificateAuthority(cluster.caPem())
        ->setAuthentication(std::make_unique<util::credentials::AccessTokenAuthentication>(cluster.token()));
    auto client = builder.build();

    std::printf("%zu MiB through the test cluster (%s)\n", total / MiB, server.c_str());
#ifndef __OPTIMIZE__
    std::printf("note: built without optimization; the websocket's own work dominates the figures\n");
#endif
    std::vector<Figure> figures;
    auto run = [&](Figure f) {
        print(f);
        figures.push_back(f);
    };
    const std::string kubectl = kubectlPath();
    if (kubectl.empty()) std::printf("kubectl not found: no comparison\n");
    const std::string k = quote(kubectl) + " --kubeconfig " + quote(cluster.kubeconfig()) + " --server " +
                          quote(server) + " -n " + ns + " exec ";
    // The archive's size, for the rate of the kubectl runs.
    const size_t archive = archiveSize(src);
    // The writers' tar feed runs outside the library's process but inside kubectl's
    // pipeline: its own CPU (with a cat's, as tar skips its work into /dev/null), to set
    // against the kubectl figure.
    run(measureChild("local tar cf | cat (the tar writers' feed)", "tar cf - -C " + quote(src) + " . | cat > /dev/null",
                     archive));

    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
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
            return feed(writer, blk, ok, true);
        }));

        // The device write above must have copied every byte.
        if (std::system(("cmp -s " + quote(blk) + " " + quote(blk2)).c_str()) != 0) {
            figures.back().ok = false;
            std::printf("the device copy differs from its source\n");
        }

        if (kubectl.empty()) continue;
        run(measureChild("kubectl exec -- tar read", k + "worker -- tar cf - -C /mnt/src . > /dev/null", archive));
        fs::remove_all(dst);
        fs::create_directories(dst);
        run(measureChild("kubectl exec -i -- tar write",
                         "tar cf - -C " + quote(src) + " . | " + k + "-i worker -- tar xf - -C /mnt/dst", archive));
        run(measureChild("kubectl exec -- dd read", k + "worker -- dd if=/dev/xvda bs=1M 2>/dev/null > /dev/null", total));
        run(measureChild("kubectl exec -i -- dd write",
                         k + "-i worker -- dd of=/dev/xvdb bs=1M conv=fsync 2>/dev/null < " + quote(blk), total));
    }
    return 0;
}
