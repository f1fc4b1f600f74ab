// What the benchmarks of bench/k8s measure with: this process's peak resident size over a
// step (the peak reset through /proc/self/clear_refs first), kubectl spawned with its own
// peak read by wait4, and test objects made from several threads at once.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestCluster.h"

namespace k8sbench {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Resets the peak resident size so the next reading covers only what follows.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One step of this process: its time and how far the peak resident size rose over it.
struct Step {
    double seconds = 0;
    long peakKb = 0;  // above the resident size at the start
};
inline Step MeasureStep(const std::function<void()>& body) {
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    body();
    Step step;
    step.seconds = SecondsSince(start);
    step.peakKb = StatusKb("VmHWM:") - before;
    return step;
}

// The build's kubectl with the cluster's kubeconfig and `args`, its output thrown away.
struct ChildRun {
    int exitCode = -1;
    double seconds = 0;
    long peakKb = 0;
};
inline ChildRun RunKubectl(const nqtest::TestCluster& cluster, const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const std::string kubectl = std::string(NQ_TOOLS_BIN) + "/kubectl", config = cluster.kubeconfig();
    std::vector<const char*> argv = {"kubectl", "--kubeconfig", config.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // posix_spawn: nothing but exec runs in the child of this threaded process, and the
    // child's peak is its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ChildRun run;
    if (posix_spawn(&pid, kubectl.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakKb = usage.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.seconds = SecondsSince(start);
    return run;
}

// Runs make(i) for every i of [from, to) on `threads` threads, each with its own kept-alive
// connection of the library's client.
inline void ParallelFill(int from, int to, const std::function<void(int)>& make, int threads = 8) {
    std::atomic<int> next{from};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i; (i = next++) < to;) make(i);
        });
    for (auto& w : workers) w.join();
}

}  // namespace k8sbench
