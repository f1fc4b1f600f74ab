/*
 * Measures runs and prepares data for the stream benchmarks. measureSelf samples this process's
 * resident size, resets its peak and takes getrusage CPU time around the body. measureChild also
 * resets the peak, then runs a shell script through runChild, whose wait4 reports the child's CPU
 * time and peak. print formats either kind of Figure as one line. The remaining functions create a
 * worker pod with four claims, write seeded pseudo-random files, drain a stream and size a tar
 * archive, wrapping shell paths with quote.
 */
#include "bench/client/StreamMeasure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern "C" char** environ;

namespace benchmeasure {

namespace {

// User plus system time, with microseconds scaled to seconds.
double cpuSeconds(const struct rusage& u) {
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double selfCpuSeconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

// A PersistentVolumeClaim body; block selects volumeMode Block, otherwise Filesystem.
web::json::value claim(const std::string& name, bool block, const std::string& size) {
    auto c = web::json::value::object();
    c["metadata"]["name"] = web::json::value::string(name);
    c["spec"]["accessModes"][0] = web::json::value::string("ReadWriteOnce");
    c["spec"]["resources"]["requests"]["storage"] = web::json::value::string(size);
    c["spec"]["volumeMode"] = web::json::value::string(block ? "Block" : "Filesystem");
    return c;
}

}  // namespace

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Parses the number after the matching prefix; stol skips the leading whitespace and stops at the
// " kB" unit. For example, "VmHWM:\t  20480 kB" gives 20480.
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Writing 5 to clear_refs resets VmHWM to the current resident size, so a later VmHWM read covers
// only what follows.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

ChildRun runChild(const std::string& path, const std::vector<std::string>& argv, bool quiet) {
    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    std::vector<const char*> args;
    // args points into argv's strings, so argv must outlive the spawn; the array ends with
    // nullptr, as exec requires.
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    // posix_spawn: nothing but exec runs in the child of this threaded process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char* const*>(args.data()), environ) == 0) {
        run.started = true;
        int status = 0;
        struct rusage usage {};
        // wait4 fills usage with the child's CPU time and ru_maxrss, which Linux reports in KiB.
        wait4(pid, &status, 0, &usage);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakKb = usage.ru_maxrss;
        run.cpuSeconds = cpuSeconds(usage);
    }
    posix_spawn_file_actions_destroy(&actions);
    // seconds covers the spawn and the wait, even when the spawn failed.
    run.seconds = secondsSince(start);
    return run;
}

void print(const Figure& f) {
    // MB/s uses decimal megabytes, so 1073741824 bytes in 2 s prints 536.9. CPU per GiB scales by
    // 2^30/bytes, so 0.5 s over 512 MiB prints 1.00.
    std::printf("%-48s %8.1f MB/s  %5.2f s CPU/GiB  %7.1f MiB peak", f.what.c_str(),
                f.seconds > 0 ? f.bytes / 1e6 / f.seconds : 0.0,
                f.bytes > 0 ? f.cpuSeconds * double(1ull << 30) / double(f.bytes) : 0.0, f.peakKb / 1024.0);
    // Only measureSelf sets baseKb; a child's line gets blank padding so the columns still line
    // up.
    if (f.baseKb > 0)
        std::printf(" (+%5.1f MiB over the %5.1f MiB before)", (f.peakKb - f.baseKb) / 1024.0, f.baseKb / 1024.0);
    else
        std::printf("%35s", "");
    std::printf("  %6.1f s  %s\n", f.seconds, f.ok ? "ok" : "FAILED");
    std::fflush(stdout);
}

Figure measureSelf(const std::string& what, const std::function<size_t(bool&)>& body) {
    Figure f;
    f.what = what;
    // Resident size before the body, printed as the base that the peak grew from.
    f.baseKb = statusKb("VmRSS:");
    resetPeak();
    const double cpu = selfCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    // The body sets f.ok itself. Only this process's time is counted, so work the body hands to
    // child processes is left out.
    f.bytes = body(f.ok);
    f.seconds = secondsSince(start);
    f.cpuSeconds = selfCpuSeconds() - cpu;
    f.peakKb = statusKb("VmHWM:");
    return f;
}

Figure measureChild(const std::string& what, const std::string& script, size_t bytes) {
    Figure f;
    f.what = what;
    f.bytes = bytes;
    // The spawned shell starts from this process's memory, and the kernel carries that
    // process's peak into the shell's figure: from now on it is no more than its size now.
    resetPeak();
    const ChildRun run = runChild("/bin/sh", {"/bin/sh", "-c", script}, false);
    // If the shell could not start, the figure keeps ok false and zero seconds.
    if (!run.started) return f;
    f.seconds = run.seconds;
    f.peakKb = run.peakKb;
    f.cpuSeconds = run.cpuSeconds;
    f.ok = run.exitCode == 0;
    return f;
}

std::string kubectlPath() {
    // The first executable candidate wins; an empty result tells callers to skip kubectl.
    for (std::string p : {std::string(NQ_TOOLS_BIN) + "/kubectl", std::string("/tmp/npmk/package/lib/layer/kubectl/kubectl")})
        if (access(p.c_str(), X_OK) == 0) return p;
    return "";
}

void makeWorker(nqtest::TestCluster& cluster, const std::string& ns, size_t total,
                const std::vector<std::string>& devicePaths) {
    // Block claims are sized in whole MiB, so 1 GiB gives "1024Mi".
    const std::string blockSize = std::to_string(total / MiB) + "Mi";
    const struct {
        const char* name;
        bool block;
        std::string path;
    } claims[] = {{"src", false, "/mnt/src"}, {"dst", false, "/mnt/dst"}, {"blk", true, devicePaths.at(0)},
                  {"blk2", true, devicePaths.at(1)}};
    auto pod = web::json::value::object();
    pod["metadata"]["name"] = web::json::value::string("worker");
    auto& c = pod["spec"]["containers"][0];
    c["name"] = web::json::value::string("main");
    c["image"] = web::json::value::string("debian:stable-slim");
    int mounts = 0, devices = 0, volumes = 0;
    for (const auto& cl : claims) {
        int code = 0;
        // Each claim must come back 201, or setup throws. File-system claims ask for 100Gi.
        cluster.api("POST", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims",
                    claim(cl.name, cl.block, cl.block ? blockSize : "100Gi"), &code);
        if (code != 201) throw std::runtime_error("claim");
        auto e = web::json::value::object();
        e["name"] = web::json::value::string(cl.name);
        e[cl.block ? "devicePath" : "mountPath"] = web::json::value::string(cl.path);
        // Block claims go under volumeDevices with devicePath and the rest under volumeMounts with
        // mountPath, each indexed in order. Every claim also gets a pod volume of the same name.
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

void fill(const std::string& path, size_t size, uint64_t seed) {
    // Seeded, so a given seed writes the same bytes on every run.
    std::mt19937_64 engine(seed);
    std::vector<uint64_t> piece(MiB / 8);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Each MiB is refilled from the engine and the last piece is cut to size, so 2.5 MiB writes 1,
    // 1 and 0.5 MiB.
    for (size_t done = 0; done < size; done += MiB) {
        for (auto& v : piece) v = engine();
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(std::min(MiB, size - done)));
    }
}

size_t drainStream(std::istream& in, bool& ok) {
    std::vector<char> piece(MiB);
    size_t total = 0;
    // A short last read sets fail, but gcount still holds its bytes, so they are added; the next
    // read returns 0 and ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        total += static_cast<size_t>(in.gcount());
    // End of file sets eof and fail, which are not errors here; only badbit makes ok false.
    ok = !in.bad();
    return total;
}

size_t archiveSize(const std::string& folder) {
    // Pipes the archive into wc -c so that only its byte count comes back. The result is 0 when
    // the command or the parse fails.
    FILE* sizer = popen(("tar cf - -C " + quote(folder) + " . | wc -c").c_str(), "r");
    size_t archive = 0;
    if (sizer) {
        if (std::fscanf(sizer, "%zu", &archive) != 1) archive = 0;
        pclose(sizer);
    }
    return archive;
}

// Wraps s in single quotes for the shell; nothing inside is escaped.
std::string quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace benchmeasure
