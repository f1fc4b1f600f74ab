// The pod command runner against real commands in the test cluster's pods: results and
// their errnos, which requests name a container, the paced start of a read, the hook shell's
// first line and listings.
#include "tests/k8s/streams/StreamsTestSupport.h"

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

class Runner : public StreamsTest {};

TEST_F(Runner, OneShotCommands) {
    const struct {
        const char* what;
        std::string pod;
        std::vector<std::string> command;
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
        std::string output = "before";
        CYmError e = K8sWS::ExecCmd(Ctx(c.pod), command, output);
        if (c.errNo == 0) {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
            EXPECT_EQ(output, c.output) << c.what;
            continue;
        }
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), c.message)) << c.what << ": " << Text(e);
        if (!c.output.empty()) {
            EXPECT_EQ(output, c.output) << c.what;
        }
    }
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

TEST_F(Runner, WithoutAConnection) {
    const auto connected = k8sclient::Current();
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
    EXPECT_EQ(shell, nullptr);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(writer, nullptr);
    EXPECT_FALSE(fs::exists(tmp / "list"));
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

TEST_F(Runner, AutoKindRefusedAfterOnePauseWithoutExec) {
    for (bool read : {true, false}) {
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
        EXPECT_EQ(m_sleeps.pauses().size(), 1u) << read;
        EXPECT_TRUE(PacedBy("K8sWS.cpp"));
        EXPECT_TRUE(ExecQueries(since).empty()) << read;
    }
}

TEST_F(Runner, ReadsAndListingsNameNoContainer) {
    nqtest::writeFile(pods.raw, nqtest::randomBytes(MiB, 1));
    const struct {
        const char* what;
        std::function<CYmError(const k8s_exec_ctx_t&)> call;
        bool named;
    } cases[] = {
        {"one-shot command",
         [](const k8s_exec_ctx_t& ctx) {
             std::vector<std::string> command{"true"};
             std::string out;
             return K8sWS::ExecCmd(ctx, command, out);
         },
         true},
        {"freeze by command", [](const k8s_exec_ctx_t& ctx) { return K8sWS::FSFreezer(ctx, "", "true"); }, true},
        {"shell",
         [](const k8s_exec_ctx_t& ctx) {
             std::string out;
             K8sShell* shell = nullptr;
             CYmError e = K8sWS::Shell(ctx, "true", out, shell);
             delete shell;
             return e;
         },
         true},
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
         true},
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
         false},
        {"listing",
         [](const k8s_exec_ctx_t& ctx) {
             nqtest::TempDir tmp;
             return K8sWS::ListDir(ctx, "/var/lib/data", "", tmp / "list");
         },
         false},
    };
    for (const auto& c : cases) {
        const long since = Cluster().lastRequest();
        CYmError e = c.call(Ctx("app", "main"));
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        const auto queries = ExecQueries(since);
        ASSERT_FALSE(queries.empty()) << c.what;
        for (const auto& q : queries) EXPECT_EQ(Contains(q, "container=main"), c.named) << c.what << ": " << q;
    }
}

TEST_F(Runner, ReadThatNeverStarts) {
    RunInPod("app", "rm -f /tmp/diff.txt");
    nqtest::writeFile(pods.raw, nqtest::randomBytes(MiB, 2));
    const struct {
        const char* what;
        std::string path;
        k8s_vol_mount_t kind;
        std::string since;
        std::function<void()> fault;
        std::vector<std::string> messages;
    } cases[] = {
        // tar says so on its error output before it fails: no start.
        {"a missing folder", "/var/lib/data/no such folder", K8S_VOL_MOUNT_FS, "", nullptr,
         {"Exec error: ", "the command failed with exit status 1", "No such file or directory"}},
        {"incremental without an earlier listing", "/var/lib/data", K8S_VOL_MOUNT_FS, "1600000000", nullptr,
         {"Exec error: ", "the command failed with exit status 2", "no earlier listing"}},
        {"closed before any frame", "/var/lib/data", K8S_VOL_MOUNT_FS, "",
         [] {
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
        CYmError e = K8sWS::VolReader(Ctx("app"), c.path, c.kind, c.since, reader);
        EXPECT_EQ(reader, nullptr) << c.what;
        delete reader;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what << ": " << Text(e);
        for (const auto& m : c.messages) EXPECT_TRUE(Contains(Text(e), m)) << c.what << ": " << Text(e);
        EXPECT_GE(m_sleeps.pauses().size(), 1u) << c.what;
        EXPECT_TRUE(PacedBy("K8sWS.cpp")) << c.what;
        Cluster().clearFaults();
    }
}

TEST_F(Runner, LateFirstFrameIsWaitedFor) {
    const std::string data = nqtest::randomBytes(3 * MiB, 3);
    nqtest::writeFile(pods.raw, data);
    Cluster().delayExec(pods.ns + "/appraw", -1, 1, "dd if=");
    // The command's output is held until the third pause: the read checks at once, after
    // the second and after the third pause, and starts at the first check after it.
    size_t releasedAt = 0;
    OnPause([&](size_t n) {
        if (n == 3 && !releasedAt) {
            releasedAt = n;
            Cluster().releaseExecDelays();
        }
    });
    K8sReader* reader = nullptr;
    CYmError e = K8sWS::VolReader(Ctx("appraw"), "/dev/xvdc", K8S_VOL_MOUNT_BLOCK, "", reader);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_NE(reader, nullptr);
    std::unique_ptr<K8sReader> owned(reader);
    EXPECT_EQ(releasedAt, 3u);
    EXPECT_GE(PauseCount(), 3u);
    EXPECT_TRUE(PacedBy("K8sWS.cpp"));
    auto drained = nqtest::drain(*reader->stream()->getStream());
    EXPECT_TRUE(drained.ok) << drained.error;
    EXPECT_TRUE(drained.data.substr(0, data.size()) == data);
}

TEST_F(Runner, ReadOfNothingStartsAtItsEnd) {
    RunInPod("app", ": > /tmp/empty");
    K8sReader* reader = nullptr;
    CYmError e = K8sWS::VolReader(Ctx("app"), "/tmp/empty", K8S_VOL_MOUNT_BLOCK, "", reader);
    ASSERT_FALSE(e.IsError()) << Text(e);
    std::unique_ptr<K8sReader> owned(reader);
    auto drained = nqtest::drain(*reader->stream()->getStream());
    EXPECT_TRUE(drained.ok);
    EXPECT_EQ(drained.data, "");
}

TEST_F(Runner, SinceTimeMustBeDigits) {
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
        Cluster().clearFaults();
        if (c.ok) {
            ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
            ASSERT_NE(shell, nullptr) << c.what;
            std::unique_ptr<K8sShell> owned(shell);
            EXPECT_EQ(output, c.output) << c.what;
            std::string out;
            EXPECT_EQ(shell->run("echo next", out), 0) << c.what;
            EXPECT_EQ(out, "next\n") << c.what;
            continue;
        }
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), " Shell error: " + c.output)) << c.what << ": " << Text(e);
        EXPECT_EQ(shell, untouched) << c.what;
    }
}

TEST_F(Runner, Listings) {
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
    k8s_config_t::idle_timeout = 2;
    nqtest::TempDir tmp;
    const struct {
        const char* what;
        const char* command;  // what the stalled stream's command line holds
        std::function<CYmError()> call;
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
        Cluster().stallExec(SharedPods().ns + "/app", 0, 1, c.command);
        CYmError e = c.call();
        Cluster().clearFaults();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what << ": " << Text(e);
        if (c.saysWhy) {
            EXPECT_TRUE(Contains(Text(e), "nothing sent or received for 2 s")) << c.what << ": " << Text(e);
        }
    }
    k8s_config_t::idle_timeout = saved;
}

}  // namespace
