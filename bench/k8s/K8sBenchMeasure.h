// What the listing benchmarks of bench/k8s measure with, on the stream benchmarks' helpers:
// this process's peak resident size over a step, kubectl run with its own peak, and test
// objects made from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/client/StreamMeasure.h"
#include "tests/support/TestCluster.h"

namespace k8sbench {

// Named as the benchmarks here call it.
inline double SecondsSince(std::chrono::steady_clock::time_point start) { return benchmeasure::secondsSince(start); }

// One step of this process: its time and how far the peak resident size rose over it.
struct Step {
    double seconds = 0;
    long peakKb = 0;  // above the resident size at the start
};
inline Step MeasureStep(const std::function<void()>& body) {
    benchmeasure::resetPeak();
    const long before = benchmeasure::statusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    body();
    Step step;
    step.seconds = SecondsSince(start);
    step.peakKb = benchmeasure::statusKb("VmHWM:") - before;
    return step;
}

// The build's kubectl with the cluster's kubeconfig and `args`, its output thrown away.
using benchmeasure::ChildRun;
inline ChildRun RunKubectl(const nqtest::TestCluster& cluster, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"kubectl", "--kubeconfig", cluster.kubeconfig()};
    argv.insert(argv.end(), args.begin(), args.end());
    return benchmeasure::runChild(std::string(NQ_TOOLS_BIN) + "/kubectl", argv, true);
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
