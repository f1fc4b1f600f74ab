// Reads and writes a volume's data (1 GiB by default) through K8sReader and K8sWriter
// against the test cluster, beside `kubectl exec -- tar` (and `-- dd` for the device) and the
// same tar or dd piped on the host, and four device reads at once; each round also reads the
// device's data over a bare TLS connection on loopback. Prints MB/s, client CPU per GiB and
// peak memory of each and the library's rate against the others, for as many rounds as
// asked, over TLS or (with "http") the cluster's plain HTTP port.
//   usage: bench_client_streams [MiB] [rounds] [http]
#include "tests/support/TestCluster.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/client/RawCopy.h"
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

// One kind of stream, moved each round by the library, by kubectl and by the host alone.
struct Row {
    std::string what;
    size_t bytes;  // of one stream
    int streams;   // run at once: the figures are their sum
    std::function<size_t(bool&)> library;
    std::string kubectl;  // the shell pipeline; empty: no kubectl run
    std::function<size_t(bool&)> local;
    std::function<void()> prepare;                 // before each run (may be empty)
    std::function<bool()> check;                   // after each run: the data arrived whole
};

// `streams` copies of body at once, on threads of their own.
std::function<size_t(bool&)> atOnce(int streams, const std::function<size_t(bool&)>& body) {
    if (streams == 1) return body;
    return [streams, body](bool& ok) {
        std::vector<std::thread> threads;
        std::vector<size_t> bytes(streams);
        std::vector<char> oks(streams);
        for (int i = 0; i < streams; ++i)
            threads.emplace_back([&, i] {
                bool good = false;
                bytes[i] = body(good);
                oks[i] = good;
            });
        for (auto& t : threads) t.join();
        ok = std::all_of(oks.begin(), oks.end(), [](char c) { return c != 0; });
        return std::accumulate(bytes.begin(), bytes.end(), size_t(0));
    };
}

std::string atOnce(int streams, const std::string& script) {
    if (streams == 1) return script;
    std::string s;
    for (int i = 0; i < streams; ++i) s += "(" + script + ") & p" + std::to_string(i) + "=$!; ";
    s += "f=0; ";
    for (int i = 0; i < streams; ++i) s += "wait $p" + std::to_string(i) + " || f=1; ";
    return s + "exit $f";
}

double rate(const Figure& f) { return f.seconds > 0 ? f.bytes / 1e6 / f.seconds : 0.0; }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "tls-server") return tlsServe(argv[2], argv[3], argv[4]);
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
    const std::string kubectl = kubectlPath();
    if (kubectl.empty()) std::printf("kubectl not found: no comparison\n");
    const std::string k = quote(kubectl) + " --kubeconfig " + quote(cluster.kubeconfig()) + " --server " +
                          quote(server) + " -n " + ns + " exec ";
    // The archive's size, for the rate of the kubectl runs.
    const size_t archive = archiveSize(src);
    // The writers' tar feed runs outside the library's process but inside kubectl's
    // pipeline: its own CPU (with a cat's, as tar skips its work into /dev/null), to set
    // against the kubectl figure.
    print(measureChild("local tar cf | cat (the tar writers' feed)", "tar cf - -C " + quote(src) + " . | cat > /dev/null",
                       archive));

    const std::string tarOut = "tar cf - -C " + quote(src) + " .";
    auto clearDst = [&] {
        fs::remove_all(dst);
        fs::create_directories(dst);
    };
    // The device writes must copy every byte.
    auto sameDevice = [&] { return std::system(("cmp -s " + quote(blk) + " " + quote(blk2)).c_str()) == 0; };
    auto readTar = [&](bool& ok) {
        K8sReader reader(client);
        size_t n = drainStream(*reader.copyDirectoryFromPod(ns, "worker", "", "/mnt/src", ""), ok);
        ok = ok && reader.stream()->succeeded();
        return n;
    };
    auto readDevice = [&](bool& ok) {
        K8sReader reader(client);
        size_t n = drainStream(*reader.copyDeviceFromPod(ns, "worker", "", "/dev/xvda"), ok);
        ok = ok && reader.stream()->succeeded();
        return n;
    };
    const std::string kubectlDdRead = k + "worker -- dd if=/dev/xvda bs=1M 2>/dev/null > /dev/null";
    const std::string localDdRead = "dd if=" + quote(blk) + " bs=1M 2>/dev/null";
    std::vector<Row> rows = {
        {"tar read", archive, 1, readTar, k + "worker -- tar cf - -C /mnt/src . > /dev/null",
         [&](bool& ok) { return localPipeline(tarOut, false, "", ok); }, {}, {}},
        {"tar write", archive, 1,
         [&](bool& ok) {
             K8sWriter writer(client);
             writer.copyDirectoryToPod(ns, "worker", "", "/mnt/dst");
             return feed(writer, tarOut, ok);
         },
         tarOut + " | " + k + "-i worker -- tar xf - -C /mnt/dst",
         [&](bool& ok) { return localPipeline(tarOut, false, "tar xf - -C " + quote(dst), ok); }, clearDst, {}},
        {"dd read", total, 1, readDevice, kubectlDdRead, [&](bool& ok) { return localPipeline(localDdRead, false, "", ok); },
         {}, {}},
        {"dd write", total, 1,
         [&](bool& ok) {
             K8sWriter writer(client);
             writer.copyDeviceToPod(ns, "worker", "", "/dev/xvdb");
             return feed(writer, blk, ok, true);
         },
         k + "-i worker -- dd of=/dev/xvdb bs=1M conv=fsync 2>/dev/null < " + quote(blk),
         [&](bool& ok) { return localPipeline(blk, true, "dd of=" + quote(blk2) + " bs=1M conv=fsync 2>/dev/null", ok); },
         [&] {
             fs::resize_file(blk2, 0);
             fs::resize_file(blk2, total);
         }, sameDevice},
        {"dd read, 4 at once", total, 4, readDevice, kubectlDdRead,
         [&](bool& ok) { return localPipeline(localDdRead, false, "", ok); }, {}, {}},
    };

    // Per row and column (library, kubectl, local pipeline) the figures of every round; the
    // raw TLS copy's apart.
    enum { Library, Kubectl, Local, Columns };
    const char* columnNames[Columns] = {"library", "kubectl", "local pipeline"};
    std::vector<std::array<std::vector<Figure>, Columns>> results(rows.size());
    std::vector<Figure> rawTls;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
        rawTls.push_back(measureSelf("raw loopback TLS copy (dd data, client side)", [&](bool& ok) {
            return tlsCopy(self, cluster.stateDir() + "/pki/server.crt", cluster.stateDir() + "/pki/server.key",
                           cluster.caFile(), blk, ok);
        }));
        print(rawTls.back());
        for (size_t r = 0; r < rows.size(); ++r) {
            Row& row = rows[r];
            const size_t bytes = row.bytes * row.streams;
            for (int c = 0; c < Columns; ++c) {
                if (c == Kubectl && (kubectl.empty() || row.kubectl.empty())) continue;
                if (row.prepare) row.prepare();
                // What the previous run left to write back to the disk is not this run's.
                sync();
                const std::string what = row.what + ": " + columnNames[c];
                Figure f = c == Kubectl ? measureChild(what, atOnce(row.streams, row.kubectl), bytes)
                                        : measureSelf(what, atOnce(row.streams, c == Library ? row.library : row.local));
                if (row.check && !row.check()) {
                    f.ok = false;
                    std::printf("%s: the copy differs from its source\n", what.c_str());
                }
                print(f);
                results[r][c].push_back(f);
            }
            const auto& res = results[r];
            const double lib = rate(res[Library].back());
            std::printf("%-48s library/kubectl %.2f  library/local %.2f  library/raw TLS %.2f\n", row.what.c_str(),
                        res[Kubectl].empty() ? 0.0 : ratio(lib, rate(res[Kubectl].back())),
                        ratio(lib, rate(res[Local].back())), ratio(lib, rate(rawTls.back())));
        }
    }

    // Medians over the rounds: MB/s, client CPU seconds per GiB and peak MiB of each column,
    // then the ratios of the library's rate.
    auto med = [&](const std::vector<Figure>& fs, auto value) {
        std::vector<double> v;
        for (const auto& f : fs) v.push_back(value(f));
        return median(v);
    };
    auto perGiB = [](const Figure& f) { return f.bytes > 0 ? f.cpuSeconds * double(1ull << 30) / double(f.bytes) : 0.0; };
    auto peak = [](const Figure& f) { return f.peakKb / 1024.0; };
    std::printf("\nmedians of %d round(s), %s; each column MB/s, CPU s/GiB, peak MiB\n", rounds,
                options.http ? "plain HTTP" : "TLS");
    std::printf("%-20s %-22s %-22s %-22s %9s %9s %9s\n", "", "library", "kubectl", "local pipeline", "lib/kctl",
                "lib/local", "lib/rawTLS");
    auto cell = [&](const std::vector<Figure>& fs) {
        char b[64];
        std::snprintf(b, sizeof b, "%6.0f %5.2f %6.1f", med(fs, rate), med(fs, perGiB), med(fs, peak));
        return std::string(fs.empty() ? "" : b);
    };
    std::printf("%-20s %-22s\n", "raw TLS copy", cell(rawTls).c_str());
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& res = results[r];
        const double lib = med(res[Library], rate);
        std::printf("%-20s %-22s %-22s %-22s %9.2f %9.2f %9.2f\n", rows[r].what.c_str(), cell(res[Library]).c_str(),
                    cell(res[Kubectl]).c_str(), cell(res[Local]).c_str(), ratio(lib, med(res[Kubectl], rate)),
                    ratio(lib, med(res[Local], rate)), ratio(lib, med(rawTls, rate)));
    }
    return 0;
}
