// The job's host as a newcomer meets it: refusing a storage class it cannot work with and an
// option it cannot take before it makes anything, saying why a kubeconfig cannot be read,
// removing what it made (the snapshot it took included) when a step fails or a signal ends it
// (a closed terminal's hang-ups too, and none that `nohup` ignores), naming what classes that
// retain keep of it, an exit status that says whether all of it went, and naming what did not
// start when a wait runs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// How the job is started besides its arguments: the stop signals its caller set to be ignored
// (as `nohup` sets SIGHUP), and a folder put first on its PATH.
struct Start {
    std::vector<int> ignored;
    std::string pathFirst;
};

// Runs the job with `args`, its work folder (and an embedded cluster's state) under `tmp`
// when given. `onLine` sees each line of its output as it comes, with the job's process id.
// The job is a process group of its own, as a shell starts a job: a signal to the group
// reaches the job and the commands it runs, as the terminal's signals do. It starts with
// the stop signals at their defaults (whatever this process was started with), but for
// those `start` ignores.
HostRun Host(const std::vector<std::string>& args, const std::string& tmp = "",
             const std::function<void(pid_t, const std::string&)>& onLine = {}, const Start& start = {}) {
    HostRun run;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
        if (!start.pathFirst.empty() && std::strncmp(*e, "PATH=", 5) == 0)
            env.push_back("PATH=" + start.pathFirst + ":" + (*e + 5));
        else
            env.emplace_back(*e);
    }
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
        setpgid(0, 0);
        for (int stop : {SIGINT, SIGTERM, SIGHUP}) signal(stop, SIG_DFL);
        for (int ignored : start.ignored) signal(ignored, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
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

std::string SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "?";
}

// The status of a GET of the namespace: 404 once it is gone.
int NamespaceCode(const nqtest::TestCluster& cluster, const std::string& ns) {
    int code = 0;
    cluster.api("GET", "/api/v1/namespaces/" + ns, web::json::value::null(), &code);
    return code;
}

// The VolumeSnapshotContents that were made for a snapshot in `ns`, by name.
std::string ContentsFor(const nqtest::TestCluster& cluster, const std::string& ns) {
    std::string names;
    const auto list = cluster.api("GET", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotcontents");
    for (const auto& item : list.at("items").as_array()) {
        const auto& spec = item.at("spec");
        if (spec.has_field("volumeSnapshotRef") && spec.at("volumeSnapshotRef").has_field("namespace") &&
            spec.at("volumeSnapshotRef").at("namespace").as_string() == ns)
            names += " " + item.at("metadata").at("name").as_string();
    }
    return names;
}

// The PersistentVolumes bound to a claim in `ns`, by name.
std::string VolumesFor(const nqtest::TestCluster& cluster, const std::string& ns) {
    std::string names;
    const auto list = cluster.api("GET", "/api/v1/persistentvolumes");
    for (const auto& item : list.at("items").as_array()) {
        const auto& spec = item.at("spec");
        if (spec.has_field("claimRef") && spec.at("claimRef").has_field("namespace") &&
            spec.at("claimRef").at("namespace").as_string() == ns)
            names += " " + item.at("metadata").at("name").as_string();
    }
    return names;
}

// The names in a folder of the cluster's storage, such as its volumes' data or its snapshots.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) names.insert(entry.path().filename().string());
    return names;
}

// What is in the folder that was not in `before`, for a message; empty when nothing is.
std::string Added(const std::string& dir, const std::set<std::string>& before) {
    std::string names;
    for (const auto& name : Entries(dir))
        if (!before.count(name)) names += " " + name;
    return names;
}

// Waits, a few seconds at most, until no process names `path` in its command line: an
// embedded cluster whose job ended at once stops when it finds its parent gone, and its
// folder is not to be removed under it.
void AwaitProcessesUnder(const std::string& path) {
    for (int look = 0; look < 500; ++look) {
        bool running = false;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            const std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            running = running || Contains(command, path);
        }
        if (!running) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The `nth` request of `method` on `path` refused once with a 503.
void RefuseOnce(const nqtest::TestCluster& cluster, const std::string& method, const std::string& path, int nth = 1) {
    nqtest::Fault fault;
    fault.method = method;
    fault.path = path;
    fault.nth = nth;
    fault.status = 503;
    cluster.addFault(fault);
}

// A small run of the job on `cluster` in `ns`, with `extra` options. With a `signal`, it is
// sent once the job prints the line `at`, and `release` lets go what holds the step there
// once the job has seen it. `onLine` sees each line as it comes.
HostRun RunOn(const nqtest::TestCluster& cluster, const std::string& ns, const std::string& tmp, int signal = 0,
              const std::string& at = "", const std::function<void()>& release = {}, bool* sent = nullptr,
              const std::vector<std::string>& extra = {}, const Start& start = {},
              const std::function<void(const std::string&)>& onLine = {}) {
    bool signalled = false;
    std::vector<std::string> args = {"--kubeconfig", cluster.kubeconfig(), "--namespace", ns, "--size", "1Mi"};
    args.insert(args.end(), extra.begin(), extra.end());
    const HostRun run = Host(args, tmp,
                             [&](pid_t pid, const std::string& line) {
                                 if (signal && !signalled && line == at) signalled = kill(pid, signal) == 0;
                                 if (release && Contains(line, "removing what the job made")) release();
                                 if (onLine) onLine(line);
                             },
                             start);
    if (sent) *sent = signalled;
    return run;
}

// The command the job names after "remove it with: " on the line after `what`.
std::string RemoveCommand(const std::string& output, const std::string& what) {
    const std::string mark = "    remove it with: ";
    const auto at = output.find(what);
    if (at == std::string::npos) return std::string();
    const auto start = output.find(mark, at);
    if (start == std::string::npos) return std::string();
    const auto end = output.find('\n', start);
    return output.substr(start + mark.size(), end - start - mark.size());
}

// Every command the job names on a line of its own after "remove it with: ", in order.
std::vector<std::string> RemoveCommands(const std::string& output) {
    const std::string mark = "\n    remove it with: ";
    std::vector<std::string> commands;
    for (auto at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
        const auto start = at + mark.size();
        commands.push_back(output.substr(start, output.find('\n', start) - start));
    }
    return commands;
}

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
    // On the embedded cluster a run keeps about five times its size in $TMPDIR: the data and
    // the copy read back, and the cluster's claim, snapshot and mapped clone. A third of the
    // free space passes a check for half of it and not one for five times it.
    struct statvfs tmp {};
    ASSERT_EQ(statvfs(fs::temp_directory_path().c_str(), &tmp), 0);
    const uint64_t thirdKi = uint64_t(tmp.f_bavail) * tmp.f_frsize / 3 / 1024;
    char thirdText[32];
    std::snprintf(thirdText, sizeof thirdText, thirdKi >= (1u << 20) ? "%.1f GiB" : "%.1f MiB",
                  thirdKi / double(thirdKi >= (1u << 20) ? 1u << 20 : 1u << 10));
    const std::string third = std::to_string(thirdKi) + "Ki";
    const std::vector<Bad> cases = {
        {"a negative size", {"--size", "-1"}, notASize + "-1"},
        {"a size that is not a number", {"--size", "abc"}, notASize + "abc"},
        {"a size of nothing", {"--size", "0"}, notASize + "0"},
        {"a size whose unit overflows 64 bits", {"--size", "17179869184Gi"}, notASize + "17179869184Gi"},
        {"a size larger than the free space", {"--size", "1048576Gi"},
         "--size 1048576.0 GiB needs about five times that free in "},
        {"a size that fits half the free space, not five times it", {"--size", third},
         "--size " + std::string(thirdText) + " needs about five times that free in "},
        {"a size larger than the free space of a run on a given cluster",
         {"--kubeconfig", "/nonexistent/kubeconfig", "--size", "1048576Gi"},
         "--size 1048576.0 GiB needs about twice that free in "},
        {"a wait limit that is not a number", {"--wait-limit", "soon"}, "--wait-limit needs a number of seconds"},
        // As `--kubeconfig "$KUBECONFIG"` with the variable unset: no choice of the embedded cluster.
        {"an empty kubeconfig", {"--kubeconfig", ""}, "--kubeconfig needs a file"},
        {"an empty storage class", {"--storage-class", ""}, "--storage-class needs a name"},
        {"an empty image", {"--image", ""}, "--image needs an image"},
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

// SIGINT, SIGTERM or SIGHUP (a closed terminal) once the namespace is made: the job removes its
// namespace, its work folder and the embedded cluster with its state folder, and exits 128 +
// the signal. On the test's cluster its pod stays Pending, so the signal comes while the
// library waits for it.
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
        {"SIGHUP on the embedded cluster", SIGHUP, true},
        {"SIGINT on a given cluster", SIGINT, false},
        {"SIGTERM on a given cluster", SIGTERM, false},
        {"SIGHUP on a given cluster", SIGHUP, false},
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
        EXPECT_TRUE(Contains(run.output, "INTERRUPTED: interrupted by " + SignalName(c.signal)))
            << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "<== 10. clean up: done in")) << c.name << "\n" << run.output;
        EXPECT_EQ(Left(tmp.path()), "") << c.name << "\n" << run.output;
        if (!c.embedded) {
            EXPECT_EQ(NamespaceCode(cluster, ns), 404) << c.name << "\n" << run.output;
        }
    }
}

// A closed terminal hangs the job up twice (the shell passes its hang-up on, and the kernel
// sends one when the session's leader exits): however many hang-ups come, the job removes what
// it made as at its end and exits 129, and a SIGTERM after one still ends it at once, naming
// what it leaves. A hang-up its caller set to be ignored (as `nohup` does) stays ignored, and
// the run passes. The data write is held until the job has seen the first signal.
TEST(Job, HangUpsEndTheRunAsItsEndDoes) {
    nqtest::TestCluster cluster;
    struct Send {
        std::string at;  // a line of the job's, or a part of one
        int signal;
    };
    struct HangUp {
        const char* name;
        const char* ns;
        std::vector<Send> signals;
        std::vector<int> ignored;
        int exitCode;
        bool atOnce;  // ended by a second signal
    };
    const std::string data = "==> 3. data", seen = "removing what the job made", cleanup = "==> 10. clean up";
    const std::vector<HangUp> cases = {
        {"two hang-ups during the data write, a third during the clean-up", "job-hangups",
         {{data, SIGHUP}, {seen, SIGHUP}, {cleanup, SIGHUP}}, {}, 129, false},
        {"a hang-up, then SIGTERM", "job-hangup-then-term", {{data, SIGHUP}, {seen, SIGTERM}}, {}, 129, true},
        {"a hang-up its caller ignores", "job-hangup-ignored", {{data, SIGHUP}}, {SIGHUP}, 0, false},
        // Ignoring the hang-up leaves the other stop signals to work.
        {"a hang-up its caller ignores, then SIGTERM", "job-hangup-ignored-term", {{data, SIGHUP}, {data, SIGTERM}},
         {SIGHUP}, 143, false},
    };
    for (const auto& c : cases) {
        nqtest::TempDir tmp;
        const std::string ns = c.ns;
        cluster.delayExec(ns + "/.*", -1, 1, "tar xf");
        // Each signal once its line comes: the job's line that it removes what it made and its
        // clean-up's first line come in either order.
        std::vector<bool> done(c.signals.size());
        size_t sent = 0;
        const HostRun run = Host(
            {"--kubeconfig", cluster.kubeconfig(), "--namespace", ns, "--size", "1Mi"}, tmp.path(),
            [&](pid_t pid, const std::string& line) {
                for (size_t i = 0; i < c.signals.size(); ++i)
                    if (!done[i] && Contains(line, c.signals[i].at)) {
                        done[i] = true;
                        sent += kill(pid, c.signals[i].signal) == 0;
                    }
                if (sent == c.signals.size() || Contains(line, seen)) cluster.releaseExecDelays();
            },
            Start{c.ignored, ""});
        cluster.releaseExecDelays();
        EXPECT_EQ(sent, c.signals.size()) << c.name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.output;
        if (c.atOnce) {
            EXPECT_TRUE(Contains(run.output, "a second signal: ending at once; left behind:\n"))
                << c.name << "\n" << run.output;
            EXPECT_TRUE(Contains(run.output, "  namespace " + ns + " on ")) << c.name << "\n" << run.output;
            cluster.api("DELETE", "/api/v1/namespaces/" + ns);
            continue;
        }
        EXPECT_FALSE(Contains(run.output, "ending at once")) << c.name << "\n" << run.output;
        if (c.exitCode == 0) {
            EXPECT_TRUE(Contains(run.output, "job passed")) << c.name << "\n" << run.output;
        } else {
            const std::string by = c.exitCode == 128 + SIGTERM ? "SIGTERM" : "SIGHUP";
            EXPECT_TRUE(Contains(run.output, "INTERRUPTED: interrupted by " + by + " at 3. data"))
                << c.name << "\n" << run.output;
            EXPECT_TRUE(Contains(run.output, "<== 10. clean up: done in")) << c.name << "\n" << run.output;
        }
        EXPECT_EQ(Left(tmp.path()), "") << c.name << "\n" << run.output;
        EXPECT_EQ(NamespaceCode(cluster, ns), 404) << c.name << "\n" << run.output;
        EXPECT_EQ(ContentsFor(cluster, ns), "") << c.name << "\n" << run.output;
    }
}

// A second signal while the embedded cluster starts ends the job at once, naming the work
// folder, which holds the cluster's state folder from the moment the cluster makes it.
TEST(Job, ASecondSignalWhileTheClusterStartsNamesItsStateFolder) {
    nqtest::TempDir tmp;
    int sent = 0;
    // The second once the first is seen: one that comes while the first is pending merges with it.
    const HostRun run = Host({}, tmp.path(), [&](pid_t pid, const std::string& line) {
        if ((sent == 0 && line == "==> 1. cluster") || (sent == 1 && Contains(line, "removing what the job made")))
            sent += kill(pid, SIGINT) == 0;
    });
    AwaitProcessesUnder(tmp.path());
    ASSERT_EQ(sent, 2) << run.output;
    EXPECT_EQ(run.exitCode, 130) << run.output;
    const std::string work = tmp.path() + "/nqk8s-host-";
    EXPECT_TRUE(Contains(run.output, "a second signal: ending at once; left behind:\n  work folder " + work))
        << run.output;
    EXPECT_TRUE(Contains(run.output, " (with the embedded cluster's state folder); remove it with: rm -rf "))
        << run.output;
    // Nothing but the work folder: the cluster's state is in it.
    for (const auto& entry : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("nqk8s-host-", 0), 0u) << entry.path() << "\n" << run.output;
}

// On a cluster whose snapshot class retains its snapshots (as production classes often do),
// the snapshot a stopped or failed run took goes through the host's delete, as a passing
// run's does, and takes its content with it; one the delete cannot remove is named with the
// commands that remove it with its content, and its namespace stays until it has gone. A
// content whose delete is refused is named by its own name once its snapshot is gone. The
// storage's own snapshot, which the class keeps when its content goes, is named with the
// command that removes it, a passing run's too. The volumes of a storage class that retains
// them go once their claims have gone, or are named. A signal while the mapped snapshot is
// compared with the data written (the terminal's reaches the compare too) stops the read, no
// difference found. Whatever a run names, the commands, run in the order named, leave nothing
// of it, on the storage either.
TEST(Job, TheSnapshotOfAStoppedOrFailedRunGoes) {
    nqtest::TestCluster cluster;
    nqtest::TempDir files;
    std::string out;
    ASSERT_EQ(cluster.kubectl("patch volumesnapshotclass csi-snapclass --type merge -p '{\"deletionPolicy\":\"Retain\"}'",
                              &out),
              0)
        << out;
    const std::string retained = files.write("retained.yaml",
                                             "apiVersion: storage.k8s.io/v1\nkind: StorageClass\n"
                                             "metadata: {name: retained}\nprovisioner: csi.testcluster.io\n"
                                             "reclaimPolicy: Retain\n");
    ASSERT_EQ(cluster.kubectl("create -f " + retained, &out), 0) << out;
    // Ctrl-C typed while the compare runs: the terminal signals the job's whole process group,
    // the compare with it.
    const std::string interrupter = files.write("bin/diff", "#!/bin/sh\nkill -INT 0\nexit 2\n");
    fs::permissions(interrupter, fs::perms::owner_all);
    const std::vector<std::string> retainedVolumes = {"--storage-class", "retained"};
    const std::string storageKeeps = "    the storage keeps snapshot ";
    const std::string contentLeft = "    snapshot content snapcontent-";
    struct Stop {
        const char* name;
        const char* ns;
        std::function<void(const std::string& ns)> arrange;
        int signalAtRead;  // 0: none
        int exitCode;
        std::vector<std::string> said;
        std::vector<std::string> named;  // each with the commands that remove it
        bool deletedAtCleanUp;           // the clean-up's delete of the snapshot passed
        std::vector<std::string> extra = {};
        Start start = {};
        std::function<void(const std::string& ns, const std::string& line)> onLine = {};
        std::function<void(const std::string& ns)> after = {};  // removes what the test made
    };
    // The first claim made is the sample's.
    const auto refuseMap = [&cluster](const std::string& ns) {
        RefuseOnce(cluster, "POST", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", 2);
    };
    const auto refuseContentDelete = [&cluster](const std::string&) {
        RefuseOnce(cluster, "DELETE", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotcontents/.*");
    };
    const auto holdRead = [&cluster](const std::string& ns) { cluster.delayExec(ns + "/.*", -1, 1, "tar cf"); };
    const auto nothing = [](const std::string&) {};
    // Another content made for the run's storage snapshot, as one that imports it elsewhere
    // would be, while the run's snapshot is held Terminating at the delete step.
    const std::string snapshotApi = "/apis/snapshot.storage.k8s.io/v1";
    const auto shareAtDelete = [&cluster, snapshotApi](const std::string& ns, const std::string& line) {
        if (line != "==> 9. delete, reconcile") return;
        const auto snapshots = cluster.api("GET", snapshotApi + "/namespaces/" + ns + "/volumesnapshots");
        const std::string bound =
            snapshots.at("items").as_array().at(0).at("status").at("boundVolumeSnapshotContentName").as_string();
        const auto content = cluster.api("GET", snapshotApi + "/volumesnapshotcontents/" + bound);
        auto shared = web::json::value::parse(
            R"({"apiVersion": "snapshot.storage.k8s.io/v1", "kind": "VolumeSnapshotContent",
                "metadata": {"name": "shared-copy"},
                "spec": {"deletionPolicy": "Retain", "source": {},
                         "volumeSnapshotRef": {"name": "copy", "namespace": "elsewhere"}}})");
        shared["spec"]["driver"] = content.at("spec").at("driver");
        shared["spec"]["source"]["snapshotHandle"] = content.at("status").at("snapshotHandle");
        cluster.api("POST", snapshotApi + "/volumesnapshotcontents", shared);
        cluster.releaseLingering();
    };
    // The same content made once the job has named the storage's snapshot, before its
    // command is run.
    const auto shareOnceNamed = [&cluster, snapshotApi, storageKeeps](const std::string&, const std::string& line) {
        if (line.rfind(storageKeeps, 0) != 0) return;
        std::istringstream words(line.substr(storageKeeps.size()));
        std::string handle, of, driver;
        words >> handle >> of >> of >> driver;  // "<handle> of driver <driver>: ..."
        auto shared = web::json::value::parse(
            R"({"apiVersion": "snapshot.storage.k8s.io/v1", "kind": "VolumeSnapshotContent",
                "metadata": {"name": "shared-copy"},
                "spec": {"deletionPolicy": "Retain", "source": {},
                         "volumeSnapshotRef": {"name": "copy", "namespace": "elsewhere"}}})");
        shared["spec"]["driver"] = web::json::value::string(driver.substr(0, driver.find(':')));
        shared["spec"]["source"]["snapshotHandle"] = web::json::value::string(handle);
        cluster.api("POST", snapshotApi + "/volumesnapshotcontents", shared);
    };
    const auto removeShared = [&cluster](const std::string&) {
        const std::string toDelete = R"('{"spec":{"deletionPolicy":"Delete"}}')";
        cluster.kubectl("patch volumesnapshotcontent shared-copy --type merge -p " + toDelete);
        cluster.kubectl("delete volumesnapshotcontent shared-copy");
    };
    const std::vector<Stop> cases = {
        {"SIGINT at the read step", "job-retained-read", holdRead, SIGINT, 130,
         {"INTERRUPTED: interrupted by SIGINT at 7. read the mapped snapshot"}, {storageKeeps}, true},
        {"one refused create at the map step", "job-retained-map", refuseMap, 0, 1,
         {"FAILED at 6. map: nqso_mapSnaps answered 1"}, {storageKeeps}, true},
        {"the snapshot's delete refused at the clean-up", "job-retained-snapshot",
         [&cluster, refuseMap](const std::string& ns) {
             refuseMap(ns);
             RefuseOnce(cluster, "DELETE", "/apis/snapshot.storage.k8s.io/v1/namespaces/" + ns + "/volumesnapshots/.*");
         },
         0, 1, {"FAILED at 6. map: nqso_mapSnaps answered 1", "FAILED at 10. clean up: not removed: snapshot data-"},
         {"    snapshot data-", "    namespace job-retained-snapshot not removed: it holds snapshot"}, false},
        {"the content's delete refused at the delete step", "job-retained-content", refuseContentDelete, 0, 1,
         {"FAILED at 9. delete, reconcile: nqso_deleteSnaps answered 1",
          "FAILED at 10. clean up: not removed: snapshot content snapcontent-"},
         {contentLeft}, false},
        {"a refused create at the map step, the content's delete refused", "job-retained-map-content",
         [refuseMap, refuseContentDelete](const std::string& ns) {
             refuseMap(ns);
             refuseContentDelete(ns);
         },
         0, 1,
         {"FAILED at 6. map: nqso_mapSnaps answered 1",
          "FAILED at 10. clean up: not removed: snapshot content snapcontent-"},
         {contentLeft}, false},
        {"SIGINT at the compare", "job-retained-compare", nothing, 0, 130,
         {"INTERRUPTED: interrupted by SIGINT at 7. read the mapped snapshot"}, {storageKeeps}, true, {},
         Start{{}, fs::path(interrupter).parent_path().string()}},
        {"a passing run on a storage class that retains its volumes", "job-retained-volumes", nothing, 0, 0,
         {"job passed"}, {storageKeeps}, false, retainedVolumes},
        {"--keep on a storage class that retains its volumes", "job-retained-keep", nothing, 0, 0,
         {"job passed", "    kept namespace job-retained-keep"}, {storageKeeps}, false,
         {"--storage-class", "retained", "--keep"}, {}, {},
         [&cluster](const std::string& ns) {
             // The user deletes the kept namespace: the volumes go with its claims.
             std::string out;
             EXPECT_EQ(cluster.kubectl("delete namespace " + ns + " --wait=true", &out), 0) << out;
         }},
        {"a storage snapshot another content stands for too", "job-retained-shared",
         [&cluster](const std::string& ns) { cluster.linger("VolumeSnapshot", ns, "", -1); }, 0, 0,
         {"job passed", ": snapshot class csi-snapclass retains it, and content shared-copy stands for it too"}, {},
         false, {}, {}, shareAtDelete, removeShared},
        {"a storage snapshot another content comes to stand for once named", "job-retained-shared-later", nothing, 0, 0,
         {"job passed"}, {storageKeeps}, false, {}, {}, shareOnceNamed,
         [&cluster, snapshotApi, removeShared](const std::string& ns) {
             // The command named, run, left the storage's snapshot to the content that shares it.
             const auto shared = cluster.api("GET", snapshotApi + "/volumesnapshotcontents/shared-copy");
             const std::string handle = shared.at("spec").at("source").at("snapshotHandle").as_string();
             EXPECT_TRUE(fs::exists(cluster.stateDir() + "/snapshots/" + handle)) << handle;
             removeShared(ns);
         }},
        {"a retained volume's patch refused", "job-retained-volume-patch",
         [&cluster](const std::string&) { RefuseOnce(cluster, "PATCH", "/api/v1/persistentvolumes/.*"); }, 0, 1,
         {"FAILED at 10. clean up: not removed: volume pvc-"}, {"    volume pvc-", storageKeeps}, false,
         retainedVolumes},
    };
    const std::string volumes = cluster.stateDir() + "/volumes", snapshots = cluster.stateDir() + "/snapshots";
    for (const auto& c : cases) {
        nqtest::TempDir tmp;
        const std::string ns = c.ns;
        const auto volumesBefore = Entries(volumes), snapshotsBefore = Entries(snapshots);
        c.arrange(ns);
        bool sent = false;
        const HostRun run = RunOn(
            cluster, ns, tmp.path(), c.signalAtRead, "==> 7. read the mapped snapshot",
            [&cluster] { cluster.releaseExecDelays(); }, &sent, c.extra, c.start, [&](const std::string& line) {
                if (c.onLine) c.onLine(ns, line);
            });
        cluster.clearFaults();
        cluster.releaseLingering();
        EXPECT_EQ(sent, c.signalAtRead != 0) << c.name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.output;
        for (const auto& part : c.said)
            EXPECT_TRUE(Contains(run.output, part)) << c.name << ": " << part << "\n" << run.output;
        EXPECT_FALSE(Contains(run.output, "differs")) << c.name << "\n" << run.output;
        const auto cleanup = run.output.find("==> 10. clean up");
        ASSERT_NE(cleanup, std::string::npos) << c.name << "\n" << run.output;
        EXPECT_EQ(Contains(run.output, "job passed"), c.exitCode == 0) << c.name << "\n" << run.output;
        EXPECT_EQ(Left(tmp.path()), "") << c.name << "\n" << run.output;
        if (c.deletedAtCleanUp) {
            EXPECT_TRUE(Contains(run.output.substr(cleanup), "nqso_deleteSnaps: result 0, status 20 (deleted)"))
                << c.name << "\n" << run.output;
        }
        if (Contains(run.output, "it holds snapshot")) {
            EXPECT_EQ(NamespaceCode(cluster, ns), 200) << c.name << "\n" << run.output;
            EXPECT_NE(ContentsFor(cluster, ns), "") << c.name << "\n" << run.output;
        }
        // Each thing named with its commands, and nothing else; run in the order named, the
        // commands leave nothing.
        for (const auto& what : c.named)
            EXPECT_NE(RemoveCommand(run.output, what), "") << c.name << ": " << what << "\n" << run.output;
        const auto commands = RemoveCommands(run.output);
        EXPECT_EQ(commands.size(), c.named.size()) << c.name << "\n" << run.output;
        for (const auto& command : commands) EXPECT_EQ(std::system(command.c_str()), 0) << c.name << ": " << command;
        if (c.after) c.after(ns);
        cluster.settle();
        EXPECT_EQ(NamespaceCode(cluster, ns), 404) << c.name << "\n" << run.output;
        EXPECT_EQ(ContentsFor(cluster, ns), "") << c.name << "\n" << run.output;
        EXPECT_EQ(VolumesFor(cluster, ns), "") << c.name << "\n" << run.output;
        EXPECT_EQ(Added(volumes, volumesBefore), "") << c.name << "\n" << run.output;
        EXPECT_EQ(Added(snapshots, snapshotsBefore), "") << c.name << "\n" << run.output;
    }
}

// The PersistentVolumes whose claimRef names a claim in `ns`, each with that claim's name.
std::vector<std::pair<std::string, std::string>> VolumesAndClaims(const nqtest::TestCluster& cluster,
                                                                  const std::string& ns) {
    std::vector<std::pair<std::string, std::string>> found;
    const auto list = cluster.api("GET", "/api/v1/persistentvolumes");
    for (const auto& item : list.at("items").as_array()) {
        const auto& spec = item.at("spec");
        if (spec.has_field("claimRef") && spec.at("claimRef").has_field("namespace") &&
            spec.at("claimRef").at("namespace").as_string() == ns)
            found.emplace_back(item.at("metadata").at("name").as_string(),
                               spec.at("claimRef").at("name").as_string());
    }
    return found;
}

// On a storage class that retains its volumes, with a provisioner that binds the map's clone a
// moment after the map has returned (volumes paced by hand from the data step on; the clone is
// bound as the read of the mapped snapshot starts), the job finds the volume of each of its
// claims by the claims themselves, whatever a refused look hid from it. One 503 on the listing
// of the claims at each step the job lists them (the one before the unmap is the only one that
// sees the clone bound), every look at that one refused, the volumes' list then refused once
// and at every look: each run passes leaving no volume of it, or exits non-zero naming each
// volume it left, and the commands it names remove them. A second SIGINT while the clean-up's
// delete of the snapshot waits names the clone's volume among what is left.
TEST(Job, FindsEveryVolumeOfItsClaimsWhateverALookRefused) {
    nqtest::TestCluster cluster;
    nqtest::TempDir files;
    std::string out;
    ASSERT_EQ(cluster.kubectl("create -f " + files.write("retained.yaml",
                                                         "apiVersion: storage.k8s.io/v1\nkind: StorageClass\n"
                                                         "metadata: {name: retained}\nprovisioner: csi.testcluster.io\n"
                                                         "reclaimPolicy: Retain\n"),
                              &out),
              0)
        << out;
    const std::vector<std::string> retained = {"--storage-class", "retained", "--no-hooks"};
    // The GETs of `path` refused `times` times (-1: every one), counted from the request after
    // the nth of `afterMethod` on `afterPath`; "{ns}" in a path stands for the row's namespace.
    struct Refusal {
        std::string path, afterMethod, afterPath;
        int afterNth = 1;
        int times = 1;
    };
    const std::string claims = "/api/v1/namespaces/{ns}/persistentvolumeclaims";
    const std::string volumes = "/api/v1/persistentvolumes", workerGone = "/api/v1/namespaces/{ns}/pods/.*-read";
    const Refusal atSample{claims, "POST", "/apis/apps/v1/namespaces/{ns}/deployments"};  // the sample made
    const Refusal atMap{claims, "POST", claims, 2};                                       // the clone made
    const Refusal atUnmap{claims, "DELETE", workerGone};  // the read's worker pod gone
    const Refusal atCleanUp{claims, "DELETE", "/apis/snapshot.storage.k8s.io/v1/namespaces/{ns}/volumesnapshots/.*"};
    const Refusal everyLookAtUnmap{claims, "DELETE", workerGone, 1, 4};  // each of the job's looks
    const Refusal volumesOnce{volumes, "DELETE", workerGone}, volumesEveryLook{volumes, "DELETE", workerGone, 1, -1};
    struct Row {
        const char* name;
        const char* ns;
        std::vector<Refusal> refusals;
        int exitCode;
        std::vector<std::string> said;
    };
    const std::vector<Row> rows = {
        {"the claims' list refused once at the sample step", "job-volumes-sample", {atSample}, 0, {"job passed"}},
        {"the claims' list refused once after the map", "job-volumes-map", {atMap}, 0, {"job passed"}},
        {"the claims' list refused once before the unmap", "job-volumes-unmap", {atUnmap}, 0, {"job passed"}},
        {"the claims' list refused once at the clean-up", "job-volumes-cleanup", {atCleanUp}, 0, {"job passed"}},
        {"the claims' list refused at every look before the unmap, the volumes' list once", "job-volumes-unlisted",
         {everyLookAtUnmap, volumesOnce}, 0, {"job passed"}},
        {"the claims' and the volumes' lists refused at every look", "job-volumes-unseen",
         {everyLookAtUnmap, volumesEveryLook}, 1,
         {" not looked for: cannot list the cluster's volumes: ",
          "FAILED at 10. clean up: not removed: the volume, if any, of claim job-volumes-unseen/data-"}},
    };
    const std::string volumeData = cluster.stateDir() + "/volumes";
    // The volumes paced by hand once the sample's claim is bound (the data write held until
    // then); the clone bound once the read starts.
    const auto paced = [&cluster](const std::string& line) {
        if (line == "==> 3. data") {
            cluster.paceManually("volumes");
            cluster.releaseExecDelays();
        }
        if (line == "==> 7. read the mapped snapshot") {
            cluster.settle();
            EXPECT_EQ(cluster.advance("volumes"), 1);
            cluster.paceImmediate("volumes");
            cluster.settle();
        }
    };
    for (const auto& row : rows) {
        nqtest::TempDir tmp;
        const std::string ns = row.ns;
        const auto before = Entries(volumeData);
        cluster.delayExec(ns + "/.*", -1, 1, "tar xf");
        const auto in = [&ns](std::string path) {
            const auto at = path.find("{ns}");
            return at == std::string::npos ? path : path.replace(at, 4, ns);
        };
        for (const auto& refusal : row.refusals) {
            nqtest::Fault fault;
            fault.method = "GET";
            fault.path = in(refusal.path);
            fault.times = refusal.times;
            fault.status = 503;
            fault.after = nqtest::Fault::After{refusal.afterMethod, in(refusal.afterPath), refusal.afterNth};
            cluster.addFault(fault);
        }
        const HostRun run = RunOn(cluster, ns, tmp.path(), 0, "", {}, nullptr, retained, {}, paced);
        const auto faults = cluster.control("GET", "faults").at("items").as_array();
        cluster.clearFaults();
        cluster.paceImmediate("volumes");
        for (size_t i = 0; i < faults.size(); ++i) {
            const int fired = faults.at(i).at("fired").as_integer(), times = row.refusals[i].times;
            EXPECT_TRUE(times < 0 ? fired > 0 : fired == times)
                << row.name << ": refusal " << i << " fired " << fired << "\n" << run.output;
        }
        EXPECT_EQ(run.exitCode, row.exitCode) << row.name << "\n" << run.output;
        for (const auto& part : row.said)
            EXPECT_TRUE(Contains(run.output, part)) << row.name << ": " << part << "\n" << run.output;
        EXPECT_FALSE(Contains(run.output, "differs")) << row.name << "\n" << run.output;
        EXPECT_EQ(Left(tmp.path()), "") << row.name << "\n" << run.output;
        // Each volume left is named, by its own name or by its claim's; the commands named,
        // run in order, leave nothing.
        cluster.settle();
        const auto left = VolumesAndClaims(cluster, ns);
        if (run.exitCode == 0) {
            EXPECT_TRUE(left.empty()) << row.name << ": " << VolumesFor(cluster, ns) << "\n" << run.output;
        }
        for (const auto& volume : left)
            EXPECT_TRUE(Contains(run.output, "volume " + volume.first + " of claim " + ns + "/" + volume.second) ||
                        Contains(run.output, "the volume, if any, of claim " + ns + "/" + volume.second))
                << row.name << ": " << volume.first << "\n" << run.output;
        for (const auto& command : RemoveCommands(run.output))
            EXPECT_EQ(std::system(command.c_str()), 0) << row.name << ": " << command;
        cluster.settle();
        EXPECT_EQ(NamespaceCode(cluster, ns), 404) << row.name << "\n" << run.output;
        EXPECT_EQ(VolumesFor(cluster, ns), "") << row.name << "\n" << run.output;
        EXPECT_EQ(Added(volumeData, before), "") << row.name << "\n" << run.output;
    }

    // A second SIGINT while the clean-up's delete of the snapshot waits (the snapshot held
    // Terminating): the job ends at once, and what it lists names the clone's volume, which it
    // never saw bound before the first signal.
    nqtest::TempDir tmp;
    const std::string ns = "job-volumes-second-signal";
    const auto before = Entries(volumeData);
    cluster.delayExec(ns + "/.*", -1, 1, "tar xf");
    cluster.linger("VolumeSnapshot", ns, "", -1);
    const long mark = cluster.lastRequest();
    int sent = 0;
    const HostRun run = Host(
        {"--kubeconfig", cluster.kubeconfig(), "--namespace", ns, "--size", "1Mi", "--storage-class", "retained",
         "--no-hooks"},
        tmp.path(), [&](pid_t pid, const std::string& line) {
            paced(line);
            if (sent == 0 && line == "==> 7. read the mapped snapshot") sent += kill(pid, SIGINT) == 0;
            if (sent != 1 || line != "==> 10. clean up") return;
            // Once the clean-up's delete of the snapshot has come.
            for (int look = 0; look < 1500; ++look) {
                bool deleting = false;
                for (const auto& r : cluster.requests(mark))
                    deleting = deleting || (r.method == "DELETE" && Contains(r.path, "/volumesnapshots/"));
                if (deleting) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sent += kill(pid, SIGINT) == 0;
        });
    cluster.paceImmediate("volumes");
    cluster.releaseLingering();
    cluster.settle();
    ASSERT_EQ(sent, 2) << run.output;
    EXPECT_EQ(run.exitCode, 130) << run.output;
    const auto listed = run.output.find("a second signal: ending at once; left behind:\n");
    ASSERT_NE(listed, std::string::npos) << run.output;
    const std::string list = run.output.substr(listed);
    const auto left = VolumesAndClaims(cluster, ns);
    EXPECT_EQ(left.size(), 2u) << VolumesFor(cluster, ns) << "\n" << run.output;
    bool clone = false;
    for (const auto& volume : left) {
        clone = clone || volume.second != "data";
        EXPECT_TRUE(Contains(list, "  volume " + volume.first + " of claim " + ns + "/" + volume.second + " on "))
            << volume.first << "\n" << run.output;
    }
    EXPECT_TRUE(clone) << VolumesFor(cluster, ns) << "\n" << run.output;
    // The commands listed, run in order, leave nothing (the snapshot's delete came before the
    // job ended and has ended since, its content with it: the snapshot's own command finds
    // nothing to do).
    const std::string how = "; remove it with: ";
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(how);
        if (at == std::string::npos) continue;
        const std::string command = line.substr(at + how.size());
        const int status = std::system(command.c_str());
        if (line.rfind("  volume ", 0) == 0) {
            EXPECT_EQ(status, 0) << command;
        }
    }
    cluster.settle();
    EXPECT_EQ(NamespaceCode(cluster, ns), 404) << run.output;
    EXPECT_EQ(VolumesFor(cluster, ns), "") << run.output;
    EXPECT_EQ(Added(volumeData, before), "") << run.output;
    EXPECT_EQ(Left(tmp.path()), "") << run.output;
}

// A clean-up that leaves something, or that a signal comes during, does not end as a passed
// job: one refused delete of the namespace leaves it named with the command that removes it
// and exits 1; a signal while the namespace goes (held Terminating until the job has seen the
// signal) lets the clean-up end and exits 128 + the signal.
TEST(Job, ACleanUpThatLeavesSomethingOrIsStoppedEndsNonZero) {
    nqtest::TestCluster cluster;
    struct Case {
        const char* name;
        int signal;  // 0: the namespace's delete refused once instead
    };
    const std::vector<Case> cases = {
        {"a refused namespace delete", 0},
        {"SIGINT during the clean-up", SIGINT},
        {"SIGTERM during the clean-up", SIGTERM},
        {"SIGHUP during the clean-up", SIGHUP},
    };
    int n = 0;
    for (const auto& c : cases) {
        nqtest::TempDir tmp;
        const std::string ns = "job-cleanup-" + std::to_string(++n);
        if (c.signal)
            cluster.linger("Namespace", "", ns, -1);
        else
            RefuseOnce(cluster, "DELETE", "/api/v1/namespaces/" + ns);
        bool sent = false;
        const HostRun run =
            RunOn(cluster, ns, tmp.path(), c.signal, "==> 10. clean up", [&cluster] { cluster.releaseLingering(); }, &sent);
        cluster.clearFaults();
        cluster.releaseLingering();
        EXPECT_FALSE(Contains(run.output, "job passed")) << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "<== 9. delete, reconcile: done in")) << c.name << "\n" << run.output;
        EXPECT_EQ(Left(tmp.path()), "") << c.name << "\n" << run.output;
        if (c.signal) {
            ASSERT_TRUE(sent) << c.name << "\n" << run.output;
            EXPECT_EQ(run.exitCode, 128 + c.signal) << c.name << "\n" << run.output;
            EXPECT_TRUE(Contains(run.output, "INTERRUPTED: interrupted by " + SignalName(c.signal) + " at 10. clean up"))
                << c.name << "\n" << run.output;
            EXPECT_TRUE(Contains(run.output, "<== 10. clean up: done in")) << c.name << "\n" << run.output;
            EXPECT_EQ(NamespaceCode(cluster, ns), 404) << c.name << "\n" << run.output;
        } else {
            EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << run.output;
            EXPECT_TRUE(Contains(run.output, "    namespace " + ns + " not removed: ")) << c.name << "\n" << run.output;
            EXPECT_TRUE(Contains(run.output, "FAILED at 10. clean up: not removed: namespace " + ns + " on "))
                << c.name << "\n" << run.output;
            const std::string command = RemoveCommand(run.output, "    namespace " + ns + " not removed: ");
            EXPECT_TRUE(Contains(command, " delete namespace ")) << c.name << "\n" << run.output;
            EXPECT_EQ(std::system(command.c_str()), 0) << c.name << ": " << command;
            EXPECT_EQ(NamespaceCode(cluster, ns), 404) << c.name << "\n" << run.output;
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
