// The pod command runner against real commands in the test cluster's pods: results and
// their errnos, which requests name a container, the start of a stream once its pod runs and
// of a read once its first byte comes, the hook shell's first line and listings.
#include "tests/k8s/streams/StreamsTestSupport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "client/KubeCopy.h"
#include "client/KubeShell.h"

namespace fs = std::filesystem;
using namespace streamstest;
using io::kubernetes::client::K8sReader;
using io::kubernetes::client::K8sShell;
using io::kubernetes::client::K8sWriter;

namespace {

// Adds nothing to StreamsTest. Its tests share the pods, the recorded pauses and the fault reset
// in TearDown.
class Runner : public StreamsTest {};

// A stream in `ctx` run to its end: /etc read out of the pod, or an empty archive (its two
// blocks of zeros) written into /tmp.
CYmError StreamToItsEnd(const k8s_exec_ctx_t& ctx, bool read) {
    // The reader or writer is owned by a unique_ptr right away, so it is freed on every path. The
    // start error `e` is returned whether or not an object came back.
    if (read) {
        K8sReader* reader = nullptr;
        CYmError e = K8sWS::VolReader(ctx, "/etc", K8S_VOL_MOUNT_FS, "", reader);
        std::unique_ptr<K8sReader> owned(reader);
        if (reader) {
            // Reads the stream to its end, so the whole run is exercised, not just its start.
            EXPECT_TRUE(nqtest::drain(*reader->stream()->getStream()).ok);
        }
        return e;
    }
    K8sWriter* writer = nullptr;
    CYmError e = K8sWS::VolWriter(ctx, "/tmp", K8S_VOL_MOUNT_FS, writer);
    std::unique_ptr<K8sWriter> owned(writer);
    if (writer) {
        // 1024 bytes are the two 512-byte blocks. close() returns the remote result, and failure()
        // gives its text when close is non-zero.
        const std::string empty(1024, '\0');
        EXPECT_EQ(writer->write(empty.data(), empty.size()), 0);
        EXPECT_EQ(writer->close(), 0) << writer->failure();
    }
    return e;
}

// Each case runs ExecCmd once. It then checks either the output of a success, or the errno and
// message of a failure.
TEST_F(Runner, OneShotCommands) {
    const struct {
        const char* what;
        std::string pod;
        std::vector<std::string> command;
        // For a command that ran, this is its exit status: 3 for "boom", 1 when the command cannot
        // start. It is -1 when no pod could be reached.
        int errNo;  // 0: success
        std::string output;
        const char* message;
    } cases[] = {
        {"writes nothing and succeeds", "app", {"true"}, 0, "", ""},
        {"output", "app", {"echo", "hi"}, 0, "hi\n", ""},
        {"boom, exit 3", "app", {"sh", "-c", "echo boom >&2; exit 3"}, 3, "boom\n", "Exec failed on server: boom"},
        {"cannot start", "app", {"no-such-command"}, 1, "", "Exec failed on server: "},
        {"no such pod", "no-such-pod", {"true"}, -1, "", "Exec failed with unhandled exception: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command = c.command;
        // Starts non-empty, so a success must replace the string rather than append to it: "true"
        // has to leave it "".
        std::string output = "before";
        CYmError e = K8sWS::ExecCmd(Ctx(c.pod), command, output);
        if (c.errNo == 0) {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
            EXPECT_EQ(output, c.output) << c.what;
            continue;
        }
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), c.message)) << c.what << ": " << Text(e);
        // Output is compared on failure only where a case names some. "boom" writes only to stderr
        // yet expects "boom\n", so a failing command's error output reaches `output`.
        if (!c.output.empty()) {
            EXPECT_EQ(output, c.output) << c.what;
        }
    }
    // A one-shot command never waits and retries, whether it succeeds or fails.
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

TEST_F(Runner, WithoutAConnection) {
    const auto connected = k8sclient::Current();
    // Every call runs inside the array's initializer while disconnected. The connection is put
    // back before any check, so the checks never run with the client removed.
    k8sclient::Install(nullptr);
    std::vector<std::string> command{"true"};
    std::string output;
    K8sShell* shell = nullptr;
    K8sReader* reader = nullptr;
    K8sWriter* writer = nullptr;
    nqtest::TempDir tmp;
    const CYmError results[] = {
        K8sWS::ExecCmd(Ctx("app"), command, output),
        K8sWS::Shell(Ctx("app"), "", output, shell),
        K8sWS::VolReader(Ctx("app"), "/var/lib/data", K8S_VOL_MOUNT_FS, "", reader),
        K8sWS::VolWriter(Ctx("worker"), "/mnt/copy", K8S_VOL_MOUNT_FS, writer),
        K8sWS::FSFreezer(Ctx("app"), "/var/lib/data", ""),
        K8sWS::FSUnFreezer(Ctx("app"), "/var/lib/data", ""),
        K8sWS::ListDir(Ctx("app"), "/var/lib/data", "", tmp / "list"),
    };
    k8sclient::Install(connected);
    for (const CYmError& e : results) {
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
        EXPECT_TRUE(Contains(Text(e), "not connected to a cluster")) << Text(e);
    }
    // The out-parameters start as nullptr and stay so: nothing is handed back when there is no
    // connection.
    EXPECT_EQ(shell, nullptr);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(writer, nullptr);
    // A listing that cannot run leaves no file at the target path.
    EXPECT_FALSE(fs::exists(tmp / "list"));
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

TEST_F(Runner, AutoKindRefusedWithoutPauseOrRequest) {
    for (bool read : {true, false}) {
        // Each kind starts with no recorded pauses, and `since` marks the last request. Only
        // requests made by this call are counted.
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e;
        if (read) {
            K8sReader* reader = nullptr;
            e = K8sWS::VolReader(Ctx("app"), "/var/lib/data", K8S_VOL_MOUNT_AUTO, "", reader);
            EXPECT_EQ(reader, nullptr);
        } else {
            K8sWriter* writer = nullptr;
            e = K8sWS::VolWriter(Ctx("worker"), "/mnt/copy", K8S_VOL_MOUNT_AUTO, writer);
            EXPECT_EQ(writer, nullptr);
        }
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << read;
        EXPECT_TRUE(Contains(Text(e), " Exec failed with unhandled exception: unsupported volume kind 0")) << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << read;
        // AUTO is refused before any request and without waiting.
        EXPECT_TRUE(Cluster().requests(since).empty()) << read;
    }
}

// Every command goes to the context's container, when it names one: in a pod of several
// containers the API server refuses an exec that names none. A context without one names none.
TEST_F(Runner, EveryCommandNamesTheContextsContainer) {
    nqtest::TempDir tmp;
    // A one-entry earlier listing for the last case. Uploading it into the pod is the second of
    // that case's two exec requests.
    nqtest::writeFile(tmp / "earlier", "./gone\n");
    const struct {
        const char* what;
        std::function<CYmError(const k8s_exec_ctx_t&)> call;
        // The number of exec requests one call makes. A different count means a request was added
        // or dropped.
        size_t execs;  // the requests it makes
    } cases[] = {
        {"one-shot command",
         [](const k8s_exec_ctx_t& ctx) {
             std::vector<std::string> command{"true"};
             std::string out;
             return K8sWS::ExecCmd(ctx, command, out);
         },
         1},
        {"freeze by command", [](const k8s_exec_ctx_t& ctx) { return K8sWS::FSFreezer(ctx, "", "true"); }, 1},
        {"shell",
         [](const k8s_exec_ctx_t& ctx) {
             std::string out;
             K8sShell* shell = nullptr;
             CYmError e = K8sWS::Shell(ctx, "true", out, shell);
             delete shell;
             return e;
         },
         1},
        {"write",
         [](const k8s_exec_ctx_t& ctx) {
             K8sWriter* writer = nullptr;
             CYmError e = K8sWS::VolWriter(ctx, "/tmp", K8S_VOL_MOUNT_FS, writer);
             if (writer) {
                 // An empty archive: its end blocks alone.
                 EXPECT_EQ(writer->write(std::string(10240, '\0').data(), 10240), 0);
                 EXPECT_EQ(writer->close(), 0);
             }
             delete writer;
             return e;
         },
         1},
        {"read",
         [](const k8s_exec_ctx_t& ctx) {
             K8sReader* reader = nullptr;
             CYmError e = K8sWS::VolReader(ctx, "/var/lib/data", K8S_VOL_MOUNT_FS, "", reader);
             if (reader) {
                 EXPECT_TRUE(nqtest::drain(*reader->stream()->getStream()).ok);
             }
             delete reader;
             return e;
         },
         1},
        {"listing", [&](const k8s_exec_ctx_t& ctx) { return K8sWS::ListDir(ctx, "/var/lib/data", "", tmp / "list"); },
         1},
        {"listing against an earlier one, uploaded first",
         [&](const k8s_exec_ctx_t& ctx) {
             return K8sWS::ListDir(ctx, "/var/lib/data", tmp / "earlier", tmp / "compared");
         },
         2},
    };
    // Every case runs first with container "main" and then with none. An empty name must leave
    // "container=" out of each query.
    for (const std::string container : {"main", ""}) {
        for (const auto& c : cases) {
            const long since = Cluster().lastRequest();
            CYmError e = c.call(Ctx("app", container));
            EXPECT_FALSE(e.IsError()) << c.what << " [" << container << "]: " << Text(e);
            const auto queries = Cluster().execQueries(since);
            EXPECT_EQ(queries.size(), c.execs) << c.what << " [" << container << "]";
            for (const auto& q : queries)
                EXPECT_EQ(Contains(q, "container="), !container.empty()) << c.what << " [" << container << "]: " << q;
            if (!container.empty()) {
                for (const auto& q : queries)
                    EXPECT_TRUE(Contains(q, "container=" + container)) << c.what << ": " << q;
            }
        }
    }
}

TEST_F(Runner, ReadThatNeverStarts) {
    // Removes files left in the pod by other tests, so the incremental cases find no earlier
    // listing.
    RunInPod("app", "rm -rf /tmp/diff.txt /tmp/nqk8s-list.*");
    nqtest::writeFile(pods.raw, nqtest::randomBytes(MiB, 2));
    const struct {
        const char* what;
        std::string path;
        k8s_vol_mount_t kind;
        std::string since;
        std::function<void()> fault;
        std::vector<std::string> messages;
        // The name of a kept listing. The third case sets it to "", so that no listing is named
        // and it fails with its own message.
        std::string listing = "0123456789abcdef";  // the kept listing a read of what changed names
    } cases[] = {
        // tar says so on its error output before it fails: no start.
        {"a missing folder", "/var/lib/data/no such folder", K8S_VOL_MOUNT_FS, "", nullptr,
         {"Exec error: ", "the command failed with exit status 1", "No such file or directory"}},
        {"incremental without an earlier listing", "/var/lib/data", K8S_VOL_MOUNT_FS, "1600000000", nullptr,
         {"Exec error: ", "the command failed with exit status 2", "no earlier listing"}},
        {"incremental naming no earlier listing", "/var/lib/data", K8S_VOL_MOUNT_FS, "1600000000", nullptr,
         {"no earlier listing named"}, ""},
        {"closed before any frame", "/var/lib/data", K8S_VOL_MOUNT_FS, "",
         [] {
             // The fault closes the connection after 0 bytes on the exec in app whose command
             // matches "tar", before any frame arrives.
             auto cut = web::json::value::object();
             cut["pod"] = web::json::value::string(SharedPods().ns + "/app");
             cut["afterBytes"] = web::json::value::number(0);
             cut["mode"] = web::json::value::string("close");
             cut["command"] = web::json::value::string("tar");
             Cluster().control("POST", "exec/cuts", cut);
         },
         {"Exec error: ", "the connection ended before the command's status arrived"}},
    };
    for (const auto& c : cases) {
        if (c.fault) c.fault();
        m_sleeps.clear();
        K8sReader* reader = nullptr;
        CYmError e = K8sWS::VolReader(Ctx("app"), c.path, c.kind, c.since, reader, c.listing);
        // A read that fails before its first byte hands back no reader.
        EXPECT_EQ(reader, nullptr) << c.what;
        delete reader;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what << ": " << Text(e);
        for (const auto& m : c.messages) EXPECT_TRUE(Contains(Text(e), m)) << c.what << ": " << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << c.what << ": the stream tells its end";
        // Faults are cleared after every case, so the cut set by the last case reaches no other
        // case.
        Cluster().clearFaults();
    }
}

// A read whose pod answers only after a delay starts with its first byte: the stream tells
// when, without a pause.
TEST_F(Runner, LateFirstFrameIsWaitedFor) {
    const std::string data = nqtest::randomBytes(3 * MiB, 3);
    nqtest::writeFile(pods.raw, data);
    // Holds back the dd exec in appraw. VolReader must not return until the first frame comes.
    Cluster().delayExec(pods.ns + "/appraw", 0.5, 1, "dd if=");
    const auto start = std::chrono::steady_clock::now();
    K8sReader* reader = nullptr;
    CYmError e = K8sWS::VolReader(Ctx("appraw"), "/dev/xvdc", K8S_VOL_MOUNT_BLOCK, "", reader);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_NE(reader, nullptr);
    std::unique_ptr<K8sReader> owned(reader);
    // Data has already arrived when VolReader returns, so the start waited for the first frame and
    // not just for the connection.
    EXPECT_GT(reader->stream()->bytesReceived.load(), 0u) << "started with its first byte";
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    // The delay is waited out on the stream, not in a sleep loop.
    EXPECT_EQ(PauseCount(), 0u);
    auto drained = nqtest::drain(*reader->stream()->getStream());
    EXPECT_TRUE(drained.ok) << drained.error;
    // Only a prefix is compared: the device is 64 MiB, and only its start holds the written bytes.
    EXPECT_TRUE(drained.data.substr(0, data.size()) == data);
}

// A stream into or out of a pod whose container does not run yet starts once it runs: the
// pod is looked at first, then after pauses that grow from a quarter of a second. The
// container is the one the stream runs in, not the pod's first: a sidecar that runs says
// nothing of the container that has the claim.
TEST_F(Runner, StreamsStartOnceThePodRuns) {
    const struct {
        const char* what;
        const char* containers;  // the pod's, as JSON; "$POD" the pod's name
        const char* container;   // the one the stream names
        // `hold` runs before the pod is created and may be null. `release` runs at the second
        // pause and lets the stream's container start.
        std::function<void(const std::string& pod)> hold, release;
    } cases[] = {
        {"the pod starts late", R"([{"name":"main","image":"debian:stable-slim","command":["sleep","infinity"]}])", "",
         [](const std::string&) { Cluster().paceManually("pods"); },
         [](const std::string&) {
             Cluster().paceImmediate("pods");
             Cluster().advance("pods");
         }},
        {"a sidecar runs, the stream's container waits for its ConfigMap",
         R"([{"name":"sidecar","image":"debian:stable-slim","command":["sleep","infinity"]},
             {"name":"main","image":"debian:stable-slim","command":["sleep","infinity"],
              "env":[{"name":"PORT","valueFrom":{"configMapKeyRef":{"name":"$POD","key":"port"}}}]}])",
         "main", nullptr,
         [&](const std::string& pod) {
             // The ConfigMap carries the pod's own name, which "main" reads its PORT from, so
             // "main" waits for it while "sidecar" already runs.
             auto map = web::json::value::parse(R"({"metadata":{"name":")" + pod + R"("},"data":{"port":"80"}})");
             int made = 0;
             Cluster().api("POST", "/api/v1/namespaces/" + pods.ns + "/configmaps", map, &made);
             EXPECT_EQ(made, 201);
         }},
    };
    for (const auto& c : cases) {
        for (bool read : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (read ? ", a read" : ", a write"));
            // Each kind gets a fresh pod name, so the read and the write never meet a pod left
            // from the other.
            const std::string pod = nqtest::Unique("late");
            if (c.hold) c.hold(pod);
            std::string containers = c.containers;
            // Replaces every "$POD" (4 characters) with the pod's name, so the ConfigMap reference
            // matches the ConfigMap made on release.
            for (size_t at; (at = containers.find("$POD")) != std::string::npos;) containers.replace(at, 4, pod);
            auto body = web::json::value::parse(R"({"metadata":{"name":")" + pod + R"("},"spec":{"containers":)" +
                                                containers + "}}");
            int code = 0;
            Cluster().api("POST", "/api/v1/namespaces/" + pods.ns + "/pods", body, &code);
            ASSERT_EQ(code, 201);
            Cluster().settle();
            // The container starts during the second pause.
            OnPause([&](size_t n) {
                if (n != 2) return;
                c.release(pod);
                Cluster().settle();
            });
            m_sleeps.clear();
            const long since = Cluster().lastRequest();
            const CYmError e = StreamToItsEnd(Ctx(pod, c.container), read);
            // The hook is removed right after the stream, so later pauses in this test cannot
            // release anything.
            OnPause(nullptr);
            EXPECT_FALSE(e.IsError()) << Text(e);
            EXPECT_EQ(hoststub::PauseLengths(m_sleeps), hoststub::FirstPauses(2000, 2));
            ASSERT_FALSE(m_sleeps.pauses().empty());
            // The first pause was taken in K8sWS.cpp. The waiting is done by the runner, not by
            // the layers under it.
            EXPECT_TRUE(Contains(m_sleeps.pauses().front().file, "K8sWS.cpp"));
            const auto queries = Cluster().execQueries(since);
            // A single exec request: the runner waited on the pod's state and did not retry exec.
            ASSERT_EQ(queries.size(), 1u) << "started once, when it could run";
            // Empty for the first case. For the sidecar case, the one request must name "main",
            // not the sidecar that ran first.
            if (c.container[0]) {
                EXPECT_TRUE(Contains(queries[0], std::string("container=") + c.container)) << queries[0];
            }
            Cluster().api("DELETE", "/api/v1/namespaces/" + pods.ns + "/pods/" + pod, web::json::value::null(), &code);
        }
    }
}

// A pod that never runs: the stream gives up after the pods' budget and says why.
TEST_F(Runner, StreamToAPodThatNeverRunsTimesOut) {
    const std::string pod = nqtest::Unique("never");
    // The pod mounts a claim that does not exist, so it is never scheduled and never runs.
    auto body = web::json::value::parse(R"({"metadata":{"name":")" + pod + R"("},"spec":{"containers":[
        {"name":"main","image":"debian:stable-slim","command":["sleep","infinity"],
         "volumeMounts":[{"name":"v","mountPath":"/data"}]}],
        "volumes":[{"name":"v","persistentVolumeClaim":{"claimName":"nq-no-such-claim"}}]}})");
    int code = 0;
    Cluster().api("POST", "/api/v1/namespaces/" + pods.ns + "/pods", body, &code);
    ASSERT_EQ(code, 201);
    Cluster().settle();
    const int minutes = k8s_config_t::pod_wait_time;
    // Shortened for this call only and restored before any check, so no failing check leaves it
    // changed. The pauses are recorded, so the whole budget passes in real milliseconds.
    k8s_config_t::pod_wait_time = 1;
    m_sleeps.clear();
    K8sReader* reader = nullptr;
    CYmError e = K8sWS::VolReader(Ctx(pod), "/data", K8S_VOL_MOUNT_FS, "", reader);
    k8s_config_t::pod_wait_time = minutes;
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    // The error names the pod and carries the scheduler's last warning event, which says why the
    // pod never runs.
    EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + pod + "]")) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "last warning [FailedScheduling: 0/1 nodes are available: persistentvolumeclaim "
                                  "\"nq-no-such-claim\" not found."))
        << Text(e);
    EXPECT_EQ(hoststub::PauseLengths(m_sleeps), hoststub::GrowingPauses(2000, 60000));
    Cluster().api("DELETE", "/api/v1/namespaces/" + pods.ns + "/pods/" + pod, web::json::value::null(), &code);
}

TEST_F(Runner, ReadOfNothingStartsAtItsEnd) {
    // Makes /tmp/empty a zero-length file, so the block read has no byte to send.
    RunInPod("app", ": > /tmp/empty");
    K8sReader* reader = nullptr;
    // Starts without error even though no first byte ever comes: reaching the end of the stream
    // counts as its start.
    CYmError e = K8sWS::VolReader(Ctx("app"), "/tmp/empty", K8S_VOL_MOUNT_BLOCK, "", reader);
    ASSERT_FALSE(e.IsError()) << Text(e);
    std::unique_ptr<K8sReader> owned(reader);
    auto drained = nqtest::drain(*reader->stream()->getStream());
    EXPECT_TRUE(drained.ok);
    EXPECT_EQ(drained.data, "");
}

TEST_F(Runner, SinceTimeMustBeDigits) {
    // Each value holds a non-digit: ';', '$', '-', a space, 'e'. Each must be refused with errno
    // 22 before any request or pause.
    for (const char* since : {"1; reboot", "$(reboot)", "-1", "12 3", "1e9"}) {
        m_sleeps.clear();
        const long before = Cluster().lastRequest();
        K8sReader* reader = nullptr;
        CYmError e = K8sWS::VolReader(Ctx("app"), "/var/lib/data", K8S_VOL_MOUNT_FS, since, reader);
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << since << ": " << Text(e);
        EXPECT_EQ(reader, nullptr);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << since;
        EXPECT_TRUE(Cluster().requests(before).empty()) << since;
    }
}

TEST_F(Runner, ShellFirstLine) {
    // A sentinel that is never dereferenced. The failing cases pass it in and check that Shell
    // leaves the out-parameter as it was.
    K8sShell* const untouched = reinterpret_cast<K8sShell*>(0x1);
    const struct {
        const char* what;
        std::string line;
        std::function<void()> fault;
        bool ok;
        std::string output;
    } cases[] = {
        {"empty: a plain shell", "", nullptr, true, ""},
        {"a line with output", "echo hi; echo there", nullptr, true, "hi\nthere\n"},
        {"a failing line", "echo no; false", nullptr, false, "no\n"},
        {"a line that ends the shell", "exit 0", nullptr, false, ""},
        {"a lost connection", "echo hi",
         [] {
             auto cut = web::json::value::object();
             cut["pod"] = web::json::value::string(SharedPods().ns + "/app");
             cut["afterBytes"] = web::json::value::number(0);
             // Cuts the connection on the hook shell's exec, whose command is exactly "sh", after
             // 0 bytes.
             cut["command"] = web::json::value::string("^sh$");
             Cluster().control("POST", "exec/cuts", cut);
         },
         false, ""},
    };
    for (const auto& c : cases) {
        if (c.fault) c.fault();
        std::string output;
        K8sShell* shell = c.ok ? nullptr : untouched;
        CYmError e = K8sWS::Shell(Ctx("app"), c.line, output, shell);
        // Faults are cleared right after the call, before an ASSERT can end the test with the cut
        // still set.
        Cluster().clearFaults();
        if (c.ok) {
            ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
            ASSERT_NE(shell, nullptr) << c.what;
            std::unique_ptr<K8sShell> owned(shell);
            EXPECT_EQ(output, c.output) << c.what;
            std::string out;
            // The shell stays usable after its first line: a second command runs in the same
            // session.
            EXPECT_EQ(shell->run("echo next", out), 0) << c.what;
            EXPECT_EQ(out, "next\n") << c.what;
            continue;
        }
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what << ": " << Text(e);
        // The message carries the first line's output after " Shell error: ", for example "no\n"
        // for "echo no; false". "exit 0" fails because it ends the shell.
        EXPECT_TRUE(Contains(Text(e), " Shell error: " + c.output)) << c.what << ": " << Text(e);
        EXPECT_EQ(shell, untouched) << c.what;
    }
}

TEST_F(Runner, Listings) {
    // The scratch claim is emptied and filled through its host path, so the listing sees just a
    // file "a" and a folder "d".
    nqtest::clearFolder(pods.scratch);
    nqtest::writeFile(pods.scratch + "/a", "a\n");
    fs::create_directories(pods.scratch + "/d");
    nqtest::TempDir tmp;
    CYmError e = K8sWS::ListDir(Ctx("app"), "/srv/scratch", "", tmp / "full");
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(nqtest::readFile(tmp / "full"), "./a\n./d\n");
    nqtest::writeFile(pods.scratch + "/b", "b\n");
    fs::remove(pods.scratch + "/a");
    e = K8sWS::ListDir(Ctx("app"), "/srv/scratch", tmp / "full", tmp / "diff");
    ASSERT_FALSE(e.IsError()) << Text(e);
    // The comparison uses columns: "a", only in the earlier listing, has no tab; "b", only in the
    // new one, has one; "d", in both, has two.
    EXPECT_EQ(nqtest::readFile(tmp / "diff"), "./a\n\t./b\n\t\t./d\n");
    // A listing that fails is no empty listing: it fails with its status and leaves no file.
    for (std::string previous : {std::string(), tmp / "full"}) {
        e = K8sWS::ListDir(Ctx("app"), "/srv/no such folder", previous, tmp / "missing");
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 1) << previous << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "Listing of [/srv/no such folder] failed with status 1")) << Text(e);
        EXPECT_FALSE(fs::exists(tmp / "missing")) << previous;
    }
}

TEST_F(Runner, PodThatStopsAnsweringIsGivenUpAtTheIdleTimeout) {
    // The library's setting, not the client layer's default of minutes, bounds every kind
    // of command the runner starts.
    const int saved = k8s_config_t::idle_timeout;
    // Set to 2 so a stalled stream is given up quickly; the message must then say "2 s". It is
    // restored after the loop, and no ASSERT can skip that.
    k8s_config_t::idle_timeout = 2;
    nqtest::TempDir tmp;
    const struct {
        const char* what;
        const char* command;  // what the stalled stream's command line holds
        std::function<CYmError()> call;
        // Only the listing leaves out the "nothing sent or received" text; its error gives just
        // the status.
        bool saysWhy = true;  // a listing reports its status alone
    } cases[] = {
        {"a command", "stalled-command",
         [] {
             std::vector<std::string> command{"echo", "stalled-command"};
             std::string output;
             return K8sWS::ExecCmd(Ctx("app"), command, output);
         }},
        {"the hook shell", "^sh$",
         [] {
             std::string output;
             K8sShell* shell = nullptr;
             CYmError e = K8sWS::Shell(Ctx("app"), "echo hi", output, shell);
             delete shell;
             return e;
         }},
        {"a read", "/var/lib/data",
         [] {
             K8sReader* reader = nullptr;
             CYmError e = K8sWS::VolReader(Ctx("app"), "/var/lib/data", K8S_VOL_MOUNT_FS, "", reader);
             delete reader;
             return e;
         }},
        {"a listing", "/srv/scratch", [&tmp] { return K8sWS::ListDir(Ctx("app"), "/srv/scratch", "", tmp / "list"); },
         false},
    };
    for (const auto& c : cases) {
        // Stalls the exec in app whose command line matches the case's `command`.
        Cluster().stallExec(SharedPods().ns + "/app", 0, 1, c.command);
        CYmError e = c.call();
        // Cleared before the checks, so the stall set for one case never reaches the next.
        Cluster().clearFaults();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what << ": " << Text(e);
        if (c.saysWhy) {
            EXPECT_TRUE(Contains(Text(e), "nothing sent or received for 2 s")) << c.what << ": " << Text(e);
        }
    }
    k8s_config_t::idle_timeout = saved;
}

}  // namespace
