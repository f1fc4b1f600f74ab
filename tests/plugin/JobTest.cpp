// The job's host as a newcomer meets it: refusing a storage class it cannot work with and an
// option it cannot take before it makes anything, saying why a kubeconfig cannot be read,
// removing what it made when a signal ends it, and naming what did not start when a wait runs
// out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestCluster.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct HostRun {
    int exitCode = -1;  // -1 unless it exited
    int signal = 0;     // the signal that ended it, if one did
    std::string output;  // stdout and stderr
};

// Runs the job with `args`, its work folder (and an embedded cluster's state) under `tmp`
// when given. `onLine` sees each line of its output as it comes, with the job's process id.
HostRun Host(const std::vector<std::string>& args, const std::string& tmp = "",
             const std::function<void(pid_t, const std::string&)>& onLine = {}) {
    HostRun run;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    if (!tmp.empty()) env.push_back("TMPDIR=" + tmp);
    std::vector<char*> argv{const_cast<char*>(NQ_HOST_FILE)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        execve(NQ_HOST_FILE, argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    size_t seen = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = run.output.find('\n', seen)) != std::string::npos; seen = end + 1)
            if (onLine) onLine(pid, run.output.substr(seen, end - seen));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What is left in a folder, for a message; empty when nothing is.
std::string Left(const std::string& dir) {
    std::string names;
    for (const auto& entry : fs::directory_iterator(dir)) names += " " + entry.path().filename().string();
    return names;
}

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
        const HostRun run = Host({"--kubeconfig", cluster.kubeconfig(), "--storage-class", c.storageClass});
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

// A bad option ends the job with the usage line before it makes a work folder or starts a
// cluster. A job that starts a step anyway is ended there, before it fills the disk.
TEST(Job, RefusesABadOptionBeforeMakingAnything) {
    struct Bad {
        const char* name;
        std::vector<std::string> args;
        std::string said;
    };
    const std::string notASize = "--size needs a whole number of bytes above zero, with Ki, Mi or Gi if wanted, such as 32Mi, not ";
    const std::vector<Bad> cases = {
        {"a negative size", {"--size", "-1"}, notASize + "-1"},
        {"a size that is not a number", {"--size", "abc"}, notASize + "abc"},
        {"a size of nothing", {"--size", "0"}, notASize + "0"},
        {"a size whose unit overflows 64 bits", {"--size", "17179869184Gi"}, notASize + "17179869184Gi"},
        {"a size larger than the free space", {"--size", "1048576Gi"},
         "--size 1048576.0 GiB needs about twice that free in "},
        {"a wait limit that is not a number", {"--wait-limit", "soon"}, "--wait-limit needs a number of seconds"},
    };
    for (const auto& c : cases) {
        nqtest::TempDir tmp;
        const HostRun run = Host(c.args, tmp.path(), [](pid_t pid, const std::string& line) {
            if (line.rfind("==> ", 0) == 0) kill(pid, SIGKILL);
        });
        EXPECT_EQ(run.exitCode, 2) << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "nqk8s-host: " + c.said)) << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "usage: nqk8s-host")) << c.name << "\n" << run.output;
        EXPECT_FALSE(Contains(run.output, "==>")) << c.name << "\n" << run.output;
        EXPECT_EQ(Left(tmp.path()), "") << c.name;
    }
}

TEST(Job, TellsWhyAKubeconfigCannotBeRead) {
    nqtest::TempDir tmp;
    const std::string folder = tmp.path() + "/a-folder";
    fs::create_directories(folder);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tmp.path() + "/missing", "No such file or directory"},
        {folder, "Is a directory"},
    };
    for (const auto& c : cases) {
        const HostRun run = Host({"--kubeconfig", c.first}, tmp.path());
        EXPECT_EQ(run.exitCode, 1) << c.first << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "FAILED at 1. cluster: cannot read " + c.first + ": " + c.second))
            << c.first << "\n" << run.output;
    }
}

// SIGINT or SIGTERM once the namespace is made: the job removes its namespace, its work folder
// and the embedded cluster with its state folder, and exits 128 + the signal. On the test's
// cluster its pod stays Pending, so the signal comes while the library waits for it.
TEST(Job, AnInterruptedRunRemovesWhatItMade) {
    nqtest::TestCluster cluster;
    struct Interrupt {
        const char* name;
        int signal;
        bool embedded;
    };
    const std::vector<Interrupt> cases = {
        {"SIGINT on the embedded cluster", SIGINT, true},
        {"SIGTERM on the embedded cluster", SIGTERM, true},
        {"SIGINT on a given cluster", SIGINT, false},
        {"SIGTERM on a given cluster", SIGTERM, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        nqtest::TempDir tmp;
        const std::string ns = "job-interrupted-" + std::to_string(++n);
        std::vector<std::string> args = {"--namespace", ns};
        if (!c.embedded) {
            args.insert(args.end(), {"--kubeconfig", cluster.kubeconfig()});
            cluster.paceManually("pods");
        }
        bool sent = false;
        const HostRun run = Host(args, tmp.path(), [&](pid_t pid, const std::string& line) {
            if (!sent && line == "    namespace " + ns) sent = kill(pid, c.signal) == 0;
        });
        cluster.paceImmediate("pods");
        ASSERT_TRUE(sent) << c.name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, 128 + c.signal) << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, std::string("INTERRUPTED: interrupted by ") +
                                             (c.signal == SIGINT ? "SIGINT" : "SIGTERM")))
            << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "<== 10. clean up: done in")) << c.name << "\n" << run.output;
        EXPECT_EQ(Left(tmp.path()), "") << c.name << "\n" << run.output;
        if (!c.embedded) {
            int code = 0;
            cluster.api("GET", "/api/v1/namespaces/" + ns, web::json::value::null(), &code);
            EXPECT_EQ(code, 404) << c.name << "\n" << run.output;
        }
    }
}

// A claim that never binds (the test cluster's volumes paced by hand): the wait for the sample
// application runs out and the job names the pod that did not start and the claim it waits
// for. The job's --wait-limit of 2 s cuts the library's 300 s budget short: after 2 s of
// pauses the rest of its pauses return at once, so the wait runs out in its looks.
TEST(Job, AWaitThatRunsOutNamesThePodAndItsClaim) {
    nqtest::TestCluster cluster;
    nqtest::TempDir tmp;
    cluster.paceManually("volumes");
    const HostRun run = Host({"--kubeconfig", cluster.kubeconfig(), "--namespace", "job-unbound", "--wait-limit", "2"},
                             tmp.path());
    cluster.paceImmediate("volumes");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    for (const std::string& part :
         {std::string("    ... waited 2.00 s for Deployment sample to be ready, the wait limit: the wait runs out now; "
                      "not started: pod sample-"),
          std::string("FAILED at 2. sample application: deployment ready failed: "),
          std::string("  not started in namespace job-unbound: pod sample-"),
          std::string(" Pending (claim data Pending, unbound; last warning FailedScheduling: "),
          std::string("pod has unbound immediate PersistentVolumeClaims"), std::string("more cut short)")})
        EXPECT_TRUE(Contains(run.output, part)) << part << "\n" << run.output;
    int code = 0;
    cluster.api("GET", "/api/v1/namespaces/job-unbound", web::json::value::null(), &code);
    EXPECT_EQ(code, 404) << run.output;
    EXPECT_EQ(Left(tmp.path()), "") << run.output;
}

}  // namespace
