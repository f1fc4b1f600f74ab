// Moves a volume's data (1 GiB by default) out of and into a worker pod of a test cluster
// through K8sVol::ReadStream and WriteStream, as a tar stream and as a device, beside the
// client layer's K8sReader and K8sWriter, `kubectl exec -- tar` and `-- dd` on the same
// data, and the machine's own tar and dd on the same files (the limit). Prints MB/s with
// and without the start-up (the fixed pause before a stream and, for a read, the wait for
// its first byte) and the peak memory of each.
//   usage: bench_k8s_streams [MiB]
#include "tests/support/TestCluster.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "bench/client/StreamMeasure.h"
#include "client/KubeCopy.h"
#include "k8s/K8sVolume.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace fs = std::filesystem;
using namespace benchmeasure;
using io::kubernetes::client::K8sReader;
using io::kubernetes::client::K8sWriter;

namespace {

using Clock = std::chrono::steady_clock;

// As worker volumes are opened: without the pod's spec, at /mnt/<claim> or /dev/<claim>
// (the worker's one container both mounts and attaches claims, and a container with
// devices is searched only among them).
void open(K8sVol& vol, const std::string& ns, const std::string& claim) {
    auto pvc = RestCall(K8S_CALL(core_v1_api, readNamespacedPersistentVolumeClaim), claim, ns, boost::none,
                        boost::none);
    if (!pvc) throw std::runtime_error("cannot read the claim " + claim);
    CYmError e = vol.Open(pvc.get(), nullptr, nullptr, "worker");
    if (e.IsError()) throw std::runtime_error(e.AsString());
}

// A stream of a volume: the whole run, and the same run without its start-up.
struct Run {
    Figure whole;
    double startup = 0;
};

void report(std::vector<Figure>& figures, const Run& r) {
    print(r.whole);
    figures.push_back(r.whole);
    Figure without = r.whole;
    without.what = "  without the start-up (" + std::to_string(r.startup).substr(0, 4) + " s)";
    without.seconds -= r.startup;
    without.baseKb = 0;
    print(without);
}

Run readVolume(const std::string& what, K8sVol& vol) {
    Run r;
    r.whole = measureSelf(what, [&](bool& ok) -> size_t {
        const auto start = Clock::now();
        CYmError e = vol.ReadStream("");
        r.startup = secondsSince(start);
        if (e.IsError()) {
            std::printf("%s\n", e.AsString().c_str());
            return 0;
        }
        size_t n = drainStream(*dynamic_cast<std::istream*>(vol.getStream()), ok);
        ok = ok && !vol.closeStream().IsError();
        return n;
    });
    return r;
}

// Feeds the volume's write stream from a local command's output (tar, or cat of a file).
Run writeVolume(const std::string& what, K8sVol& vol, const std::string& command) {
    Run r;
    r.whole = measureSelf(what, [&](bool& ok) -> size_t {
        const auto start = Clock::now();
        CYmError e = vol.WriteStream();
        r.startup = secondsSince(start);
        if (e.IsError()) {
            std::printf("%s\n", e.AsString().c_str());
            return 0;
        }
        auto& out = *dynamic_cast<std::ostream*>(vol.getStream());
        FILE* source = popen(command.c_str(), "r");
        if (!source) return 0;
        std::vector<char> piece(MiB);
        size_t total = 0, n;
        while ((n = fread(piece.data(), 1, piece.size(), source)) > 0) {
            out.write(piece.data(), static_cast<std::streamsize>(n));
            total += n;
        }
        const bool good = out.good();
        ok = pclose(source) == 0 && !vol.closeStream().IsError() && good;
        return total;
    });
    return r;
}

void emptyFolder(const std::string& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t total = (argc > 1 ? std::stoul(argv[1]) : 1024) * MiB;
    nqtest::TestCluster cluster;
    const std::string ns = cluster.newNamespace("bench");
    // The worker layout: devices at /dev/<claim>, file systems at /mnt/<claim>.
    makeWorker(cluster, ns, total, {"/dev/blk", "/dev/blk2"});
    const std::string src = cluster.volumePath(ns, "src"), dst = cluster.volumePath(ns, "dst");
    const std::string blk = cluster.volumePath(ns, "blk"), blk2 = cluster.volumePath(ns, "blk2");
    const size_t files = 16;
    for (size_t i = 0; i < files; ++i) fill(src + "/file" + std::to_string(i), total / files, i);
    fill(blk, total, 99);
    const size_t archive = archiveSize(src);

    k8sclient::Install(std::make_shared<k8sclient>(nqtest::MakeApiClient(cluster)));
    auto client = k8sclient::Current()->api_client;
    K8sVol srcVol, dstVol, blkVol, blk2Vol;
    open(srcVol, ns, "src");
    open(dstVol, ns, "dst");
    open(blkVol, ns, "blk");
    open(blk2Vol, ns, "blk2");

    std::printf("%zu MiB through the test cluster (%s), a tar archive of %zu MiB\n", total / MiB,
                cluster.url().c_str(), archive / MiB);
#ifndef __OPTIMIZE__
    std::printf("note: built without optimization; the websocket's own work dominates the figures\n");
#endif
    std::vector<Figure> figures;
    auto run = [&](Figure f) {
        print(f);
        figures.push_back(f);
    };

    std::printf("-- K8sVol (each stream: a pause of 2 s before it; a read also waits for its first byte)\n");
    report(figures, readVolume("K8sVol::ReadStream tar", srcVol));
    emptyFolder(dst);
    report(figures, writeVolume("K8sVol::WriteStream tar", dstVol, "tar cf - -C " + quote(src) + " ."));
    report(figures, readVolume("K8sVol::ReadStream device", blkVol));
    report(figures, writeVolume("K8sVol::WriteStream device", blk2Vol, "cat " + quote(blk)));
    if (std::system(("cmp -s " + quote(blk) + " " + quote(blk2)).c_str()) != 0)
        std::printf("the device copy differs from its source\n");
    if (std::system(("diff -r -q " + quote(src) + " " + quote(dst) + " >/dev/null").c_str()) != 0)
        std::printf("the tree copy differs from its source\n");

    std::printf("-- the client layer\n");
    run(measureSelf("K8sReader tar read", [&](bool& ok) {
        K8sReader reader(client);
        size_t n = drainStream(*reader.copyDirectoryFromPod(ns, "worker", "", "/mnt/src", ""), ok);
        ok = ok && reader.stream()->succeeded();
        return n;
    }));
    run(measureSelf("K8sReader dd read", [&](bool& ok) {
        K8sReader reader(client);
        size_t n = drainStream(*reader.copyDeviceFromPod(ns, "worker", "", "/dev/blk"), ok);
        ok = ok && reader.stream()->succeeded();
        return n;
    }));
    run(measureSelf("K8sWriter dd write", [&](bool& ok) {
        K8sWriter writer(client);
        writer.copyDeviceToPod(ns, "worker", "", "/dev/blk2");
        FILE* source = popen(("cat " + quote(blk)).c_str(), "r");
        std::vector<char> piece(MiB);
        size_t total = 0, n;
        bool good = true;
        while ((n = fread(piece.data(), 1, piece.size(), source)) > 0) {
            good = good && writer.write(piece.data(), n) == 0;
            total += n;
        }
        ok = pclose(source) == 0 && writer.close() == 0 && good;
        return total;
    }));

    const std::string kubectl = kubectlPath();
    if (!kubectl.empty()) {
        std::printf("-- kubectl exec\n");
        const std::string k = quote(kubectl) + " --kubeconfig " + quote(cluster.kubeconfig()) + " -n " + ns + " exec ";
        run(measureChild("kubectl exec -- tar read", k + "worker -- tar cf - -C /mnt/src . > /dev/null", archive));
        emptyFolder(dst);
        run(measureChild("kubectl exec -i -- tar write",
                         "tar cf - -C " + quote(src) + " . | " + k + "-i worker -- tar xf - -C /mnt/dst", archive));
        run(measureChild("kubectl exec -- dd read", k + "worker -- dd if=/dev/blk bs=1M 2>/dev/null > /dev/null", total));
        run(measureChild("kubectl exec -i -- dd write", "cat " + quote(blk) + " | " + k +
                                                            "-i worker -- dd of=/dev/blk2 bs=1M conv=fsync 2>/dev/null",
                         total));
    } else {
        std::printf("kubectl not found: no comparison\n");
    }

    std::printf("-- the machine's own tar and dd on the same files\n");
    const std::string scratch = dst + "-local";
    emptyFolder(scratch);
    run(measureChild("local tar read", "tar cf - -C " + quote(src) + " . > /dev/null", archive));
    run(measureChild("local tar write", "tar cf - -C " + quote(src) + " . | tar xf - -C " + quote(scratch), archive));
    run(measureChild("local dd read", "dd if=" + quote(blk) + " bs=1M 2>/dev/null > /dev/null", total));
    run(measureChild("local dd write",
                     "dd if=" + quote(blk) + " of=" + quote(scratch + "/blk") + " bs=1M conv=fsync 2>/dev/null", total));
    fs::remove_all(scratch);
    return 0;
}
