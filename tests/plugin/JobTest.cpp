// The job's host refusing a storage class it cannot work with before it makes anything:
// one it would wait for in vain, one whose driver cannot take snapshots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestCluster.h"

namespace {

struct HostRun {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

HostRun Host(const std::string& args) {
    HostRun run;
    FILE* pipe = popen((std::string(NQ_HOST_FILE) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Case {
    const char* name;
    const char* storageClass;
    std::vector<std::string> said;  // parts of the output, in any order
};

TEST(Job, RefusesAStorageClassBeforeMakingAnything) {
    nqtest::TestCluster cluster;
    nqtest::TempDir dir;
    std::string out;
    // A class whose provisioner is no CSI driver: its claims bind nowhere, and nothing snaps them.
    ASSERT_EQ(cluster.kubectl("create -f " + dir.write("plain.yaml", "apiVersion: storage.k8s.io/v1\n"
                                                                       "kind: StorageClass\nmetadata: {name: plain}\n"
                                                                       "provisioner: example.com/plain\n"),
                              &out),
              0)
        << out;
    const std::string classes =
        "the cluster's storage classes: plain (driver example.com/plain, no snapshot class), standard (default, "
        "driver csi.testcluster.io, snapshot class csi-snapclass)";
    const std::vector<Case> cases = {
        {"a class the cluster does not have", "nope", {"storage class nope does not exist; " + classes}},
        {"a class without snapshots", "plain",
         {"storage class plain cannot be snapshotted: its driver example.com/plain is no CSI driver; " + classes}},
    };
    for (const auto& c : cases) {
        const long since = cluster.lastRequest();
        const HostRun run = Host("--kubeconfig " + cluster.kubeconfig() + " --storage-class " + c.storageClass);
        EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << run.output;
        for (const auto& part : c.said) EXPECT_TRUE(Contains(run.output, part)) << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "FAILED at 2. sample application")) << c.name << "\n" << run.output;
        // Before anything was made, with nothing to wait for.
        const auto step = run.output.find("<== 2. sample application: failed after");
        ASSERT_NE(step, std::string::npos) << c.name << "\n" << run.output;
        const std::string none = " s (no pauses)\n";
        EXPECT_EQ(run.output.substr(run.output.find(" s (", step), none.size()), none) << c.name;
        EXPECT_FALSE(Contains(run.output, "waiting")) << c.name << "\n" << run.output;
        for (const auto& r : cluster.requests(since))
            EXPECT_EQ(r.method, "GET") << c.name << ": " << r.method << " " << r.path;
    }
}

}  // namespace
