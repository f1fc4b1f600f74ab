// Measuring helpers of the stream benchmarks: rates and peak memory of a run in this
// process or of a shell pipeline, a worker pod of the test cluster and data to move.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "tests/support/TestCluster.h"

namespace benchmeasure {

constexpr size_t MiB = 1024 * 1024;

struct Figure {
    std::string what;
    size_t bytes = 0;
    double seconds = 0;
    long peakKb = 0;
    long baseKb = 0;  // resident size before the run (our own process only)
    double cpuSeconds = 0;  // user and system time of the client side (not the cluster's)
    bool ok = false;
};

// One line: MB/s, CPU seconds per GiB, peak resident size (and what it grew by), seconds, ok.
void print(const Figure& f);

double secondsSince(std::chrono::steady_clock::time_point start);
// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
long statusKb(const char* field);
// Resets this process's peak resident size so the next reading covers only what follows.
void resetPeak();

// A child process run to its end. Its peak and CPU time are what wait4 reports: those of
// the processes it waited for, the largest peak among them.
struct ChildRun {
    bool started = false;
    int exitCode = -1;  // -1 also when it did not exit normally
    double seconds = 0;
    long peakKb = 0;
    double cpuSeconds = 0;
};
// Runs the program at path with argv (argv[0] first), its output thrown away when quiet.
ChildRun runChild(const std::string& path, const std::vector<std::string>& argv, bool quiet);

// Our own process: peak resident size and CPU time over the run of body, which returns the
// bytes moved (what body runs in child processes is not counted).
Figure measureSelf(const std::string& what, const std::function<size_t(bool&)>& body);
// A child shell pipeline: its peak is the largest resident size among its processes (at
// least this process's size when it starts), its
// CPU time that of all of them.
Figure measureChild(const std::string& what, const std::string& script, size_t bytes);

// kubectl of the build's tools; empty when there is none.
std::string kubectlPath();

// A pod "worker" with file systems "src" at /mnt/src and "dst" at /mnt/dst (100Gi each) and
// block devices "blk" and "blk2" of `total` bytes at the two device paths.
void makeWorker(nqtest::TestCluster& cluster, const std::string& ns, size_t total,
                const std::vector<std::string>& devicePaths = {"/dev/xvda", "/dev/xvdb"});

// Pseudo-random content, written in pieces so the bench itself stays small.
void fill(const std::string& path, size_t size, uint64_t seed);
// Reads a stream to its end: the bytes read; ok false when it reported an error.
size_t drainStream(std::istream& in, bool& ok);
// The size of the tar archive of a folder, as the machine's tar writes it.
size_t archiveSize(const std::string& folder);

std::string quote(const std::string& s);

}  // namespace benchmeasure
