// Reads and writes a volume's data (1 GiB by default) through K8sReader and K8sWriter
// against the test cluster, then moves the same data with `kubectl exec -- tar` (and
// `-- dd` for the device), and prints MB/s and peak memory of each.
//   usage: bench_client_streams [MiB]
#include "tests/support/TestCluster.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/KubeCopy.h"
#include "client/util/AccessTokenAuthentication.h"
#include "client/util/ClientBuilder.h"

namespace fs = std::filesystem;
using namespace io::kubernetes::client;

namespace {

constexpr size_t MiB = 1024 * 1024;
extern "C" char** environ;

long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figure {
    std::string what;
    size_t bytes = 0;
    double seconds = 0;
    long peakKb = 0;
    long baseKb = 0;  // resident size before the run (our own process only)
    bool ok = false;
};

void print(const Figure& f) {
    std::printf("%-44s %8.1f MB/s  %7.1f MiB peak", f.what.c_str(), f.seconds > 0 ? f.bytes / 1e6 / f.seconds : 0.0,
                f.peakKb / 1024.0);
    if (f.baseKb > 0)
        std::printf(" (+%5.1f MiB over the %5.1f MiB before)", (f.peakKb - f.baseKb) / 1024.0, f.baseKb / 1024.0);
    else
        std::printf("%35s", "");
    std::printf("  %6.1f s  %s\n", f.seconds, f.ok ? "ok" : "FAILED");
    std::fflush(stdout);
}

// Our own process: peak resident size over the run of body.
Figure measureSelf(const std::string& what, const std::function<size_t(bool&)>& body) {
    Figure f;
    f.what = what;
    f.baseKb = statusKb("VmRSS:");
    resetPeak();
    auto start = std::chrono::steady_clock::now();
    f.bytes = body(f.ok);
    f.seconds = seconds(start);
    f.peakKb = statusKb("VmHWM:");
    return f;
}

// A child shell pipeline: its peak is the largest resident size among its processes.
Figure measureChild(const std::string& what, const std::string& script, size_t bytes) {
    Figure f;
    f.what = what;
    f.bytes = bytes;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return f;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    f.seconds = seconds(start);
    // The shell's figure covers the processes it waited for: the largest of them.
    f.peakKb = usage.ru_maxrss;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

std::string kubectlPath() {
    for (std::string p : {std::string(NQ_TOOLS_BIN) + "/kubectl", std::string("/tmp/npmk/package/lib/layer/kubectl/kubectl")})
        if (access(p.c_str(), X_OK) == 0) return p;
    return "";
}

web::json::value claim(const std::string& name, bool block, const std::string& size) {
    auto c = web::json::value::object();
    c["metadata"]["name"] = web::json::value::string(name);
    c["spec"]["accessModes"][0] = web::json::value::string("ReadWriteOnce");
    c["spec"]["resources"]["requests"]["storage"] = web::json::value::string(size);
    c["spec"]["volumeMode"] = web::json::value::string(block ? "Block" : "Filesystem");
    return c;
}

// A pod with file systems at /mnt/src and /mnt/dst and devices at /dev/xvda and /dev/xvdb.
void makeWorker(nqtest::TestCluster& cluster, const std::string& ns, size_t total) {
    const std::string blockSize = std::to_string(total / MiB) + "Mi";
    const struct {
        const char* name;
        bool block;
        const char* path;
    } claims[] = {{"src", false, "/mnt/src"}, {"dst", false, "/mnt/dst"}, {"blk", true, "/dev/xvda"}, {"blk2", true, "/dev/xvdb"}};
    auto pod = web::json::value::object();
    pod["metadata"]["name"] = web::json::value::string("worker");
    auto& c = pod["spec"]["containers"][0];
    c["name"] = web::json::value::string("main");
    c["image"] = web::json::value::string("debian:stable-slim");
    int mounts = 0, devices = 0, volumes = 0;
    for (const auto& cl : claims) {
        int code = 0;
        cluster.api("POST", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims",
                    claim(cl.name, cl.block, cl.block ? blockSize : "100Gi"), &code);
        if (code != 201) throw std::runtime_error("claim");
        auto e = web::json::value::object();
        e["name"] = web::json::value::string(cl.name);
        e[cl.block ? "devicePath" : "mountPath"] = web::json::value::string(cl.path);
        if (cl.block)
            c["volumeDevices"][devices++] = e;
        else
            c["volumeMounts"][mounts++] = e;
        auto v = web::json::value::object();
        v["name"] = web::json::value::string(cl.name);
        v["persistentVolumeClaim"]["claimName"] = web::json::value::string(cl.name);
        pod["spec"]["volumes"][volumes++] = v;
    }
    int code = 0;
    cluster.api("POST", "/api/v1/namespaces/" + ns + "/pods", pod, &code);
    if (code != 201) throw std::runtime_error("pod");
    cluster.settle();
}

// Pseudo-random content, written in pieces so the bench itself stays small.
void fill(const std::string& path, size_t size, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<uint64_t> piece(MiB / 8);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t done = 0; done < size; done += MiB) {
        for (auto& v : piece) v = engine();
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(std::min(MiB, size - done)));
    }
}

size_t drainStream(std::istream& in, bool& ok) {
    std::vector<char> piece(MiB);
    size_t total = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        total += static_cast<size_t>(in.gcount());
    ok = !in.bad();
    return total;
}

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

std::string quote(const std::string& s) { return "'" + s + "'"; }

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
    FILE* sizer = popen(("tar cf - -C " + quote(src) + " . | wc -c").c_str(), "r");
    size_t archive = 0;
    if (sizer) {
        if (std::fscanf(sizer, "%zu", &archive) != 1) archive = 0;
        pclose(sizer);
    }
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
