// Application snapshots quiesced by hooks: the pre hook runs before every cut, the post
// hook after them all, and a failure anywhere leaves neither a quiesced application nor
// anything of the call behind.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;

class Hooks : public AppTest {
protected:
    // Claims a and b, each used by its own pod.
    void SetUp() override {
        AppTest::SetUp();
        space = ns("hooks");
        MakeGroup(space, "g", {{"a"}, {"b"}});
        for (const char* claim : {"a", "b"}) data[claim] = Cluster().volumePath(space, claim);
        app = OpenGroup(space, "g");
        ASSERT_TRUE(app);
    }

    // A file in the claim's live data; "" while there is none.
    std::string Live(const std::string& claim, const std::string& file) {
        const std::string path = data[claim] + "/" + file;
        return std::filesystem::exists(path) ? nqtest::readFile(path) : std::string();
    }
    std::string InCopy(const std::string& snapshot, const std::string& file) {
        const Copy copy = CopyOf(space, snapshot);
        EXPECT_FALSE(copy.path.empty()) << snapshot;
        return copy.path.empty() ? std::string() : nqtest::readFile(copy.path + "/" + file);
    }

    std::string space;
    std::map<std::string, std::string> data;
    std::unique_ptr<K8sApp> app;
};

const char kPre[] = "echo pre >> /data/marker";
const char kPost[] = "echo post >> /data/marker";

// The cuts are held back until the library has polled a few times: a post hook run before
// the cut (right after the create) would be in the copy.
TEST_F(Hooks, CopiesHoldTheDataOfTheQuiescedApplication) {
    Cluster().paceByRequests("cuts", 4);
    Cluster().paceByRequests("snapshots", 6);
    const k8s_meta_t snapshot("s1", "Pod", space);
    CYmError e = app->SnapShot(snapshot, GroupMeta(space, "g"), kPre, kPost, false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const char* claim : {"a", "b"}) {
        const std::string name = std::string(claim) + "-s1";
        EXPECT_EQ(InCopy(name, "marker"), "pre\n") << claim;
        EXPECT_EQ(Live(claim, "marker"), "pre\npost\n") << claim << ": one post hook per shell";
        const value vs = Snapshot(space, name);
        ASSERT_FALSE(vs.is_null()) << name;
        EXPECT_TRUE(vs.at("status").at("readyToUse").as_bool()) << name << ": returned before it was ready";
    }
    size_t readinessPauses = 0;
    for (const auto& pause : m_sleeps.pauses()) readinessPauses += Contains(pause.file, "K8sWait");
    EXPECT_GT(readinessPauses, 0u) << "the readiness of the held snapshots was waited for";
    EXPECT_TRUE(hoststub::Growth(m_sleeps, 10000).grows);
    EXPECT_EQ(RunningExecs(), 0);
}

// A database session holding a read lock: one program takes "lock" in the pre hook and is
// given "unlock" by the post hook in the same shell.
TEST_F(Hooks, OneSessionHoldsTheLockAcrossTheCut) {
    Cluster().paceByRequests("cuts", 3);
    const std::string client =
        "sh -c 'while read l; do echo \"$l\" >> /data/session; [ \"$l\" = unlock ] && exit 0; done'";
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), client + "\nlock", "unlock",
                               false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const char* claim : {"a", "b"}) {
        EXPECT_EQ(InCopy(std::string(claim) + "-s1", "session"), "lock\n") << claim;
        EXPECT_EQ(Live(claim, "session"), "lock\nunlock\n") << claim;
    }
    EXPECT_EQ(RunningExecs(), 0) << "the session ended with its shell";
}

// The shell's own read: the pre hook's first line waits in it, its second line is what it
// reads, and the post hook, typed into the same shell, finds the variable set.
TEST_F(Hooks, ThePreHooksReadTakesItsNextLine) {
    // A read not seen waiting would hold its line to the idle limit: a short one fails soon.
    struct Limit {
        int saved = k8s_config_t::idle_timeout;
        Limit() { k8s_config_t::idle_timeout = 30; }
        ~Limit() { k8s_config_t::idle_timeout = saved; }
    } limit;
    const k8s_meta_t snapshot("s1", "Pod", space);
    CYmError e = app->SnapShot(snapshot, GroupMeta(space, "g"), "read X\nfrozen", "echo \"$X\" >> /data/marker",
                               false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const char* claim : {"a", "b"}) {
        EXPECT_EQ(Live(claim, "marker"), "frozen\n") << claim;
        EXPECT_FALSE(Snapshot(space, std::string(claim) + "-s1").is_null()) << claim;
    }
    EXPECT_EQ(RunningExecs(), 0);
}

// The pre hook fails on its second line for b: both shells get the post hook, and an
// earlier call's snapshots under the same name stay as they were.
TEST_F(Hooks, PreHookFailingLeavesNothingOfTheCall) {
    ASSERT_FALSE(app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", false, false).IsError());
    const std::string uidA = Uid(Snapshot(space, "a-s1")), uidB = Uid(Snapshot(space, "b-s1"));
    ASSERT_FALSE(uidA.empty() || uidB.empty());
    nqtest::writeFile(data["b"] + "/fail", "");
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"),
                               "echo pre >> /data/marker\ntest ! -e /data/fail", kPost, false, false);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(Contains(Text(e), "hook [test ! -e /data/fail] failed with errocode:1")) << Text(e);
    EXPECT_EQ(Live("a", "marker"), "pre\npost\n");
    EXPECT_EQ(Live("b", "marker"), "pre\npost\n");
    EXPECT_EQ(Uid(Snapshot(space, "a-s1")), uidA);
    EXPECT_EQ(Uid(Snapshot(space, "b-s1")), uidB);
    EXPECT_EQ(Names(space, "volumesnapshots").size(), 2u);
    EXPECT_EQ(RunningExecs(), 0);
}

// What the first line of a pre hook did outlives its shell (here a lock file; a freeze or a
// paused service alike): when a later line fails, the post hook that undoes it still runs
// in that shell, and the pre hook's failure is the call's.
TEST_F(Hooks, PreHookFailingPartWayStillGetsItsPostHook) {
    nqtest::writeFile(data["b"] + "/fail", "");
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"),
                               "touch /data/lock\ntest ! -e /data/fail", "rm /data/lock", false, false);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(Contains(Text(e), "hook [test ! -e /data/fail] failed with errocode:1")) << Text(e);
    for (const char* claim : {"a", "b"})
        EXPECT_FALSE(std::filesystem::exists(data[claim] + "/lock")) << claim << ": the lock stayed";
    EXPECT_TRUE(Names(space, "volumesnapshots").empty());
    EXPECT_EQ(RunningExecs(), 0);
}

// A pre hook that ends its own shell, by an exit of its own or a line past the idle limit,
// still gets its post hook, in a new shell in the same container; when none can be opened the
// error says that the post hook did not run. Its first line is no different: once typed, it
// may have done what the post hook undoes, whether it failed, ended the shell or went quiet.
struct GoneCase {
    const char* name;
    const char* pre;
    bool refuseNewShell;  // the exec after the pre hook's own into a's pod answered 503
    const char* failedLine;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
class ShellGone : public Hooks, public ::testing::WithParamInterface<GoneCase> {};
TEST_P(ShellGone, PostHookRunsInANewShell) {
    const GoneCase& c = GetParam();
    struct Limit {
        int saved = k8s_config_t::idle_timeout;
        Limit() { k8s_config_t::idle_timeout = 2; }
        ~Limit() { k8s_config_t::idle_timeout = saved; }
    } limit;
    if (c.refuseNewShell) {
        nqtest::Fault f;
        f.path = "/api/v1/namespaces/" + space + "/pods/" + PodOf("a") + "/exec";
        f.nth = 2;
        f.status = 503;
        Cluster().addFault(f);
    }
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), c.pre, "rm /data/lock", false,
                               false);
    ASSERT_TRUE(e.IsError()) << c.name;
    EXPECT_TRUE(Contains(Text(e), std::string("hook [") + c.failedLine + "] failed")) << c.name << ": " << Text(e);
    EXPECT_EQ(std::filesystem::exists(data["a"] + "/lock"), c.refuseNewShell) << c.name << ": " << Text(e);
    EXPECT_FALSE(std::filesystem::exists(data["b"] + "/lock")) << c.name << ": b's pre hook never ran";
    EXPECT_EQ(Contains(Text(e), "posthook [rm /data/lock] did not run"), c.refuseNewShell) << c.name << ": " << Text(e);
    EXPECT_TRUE(Names(space, "volumesnapshots").empty()) << c.name;
    EXPECT_EQ(RunningExecs(), 0) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    PreHooks, ShellGone,
    ::testing::Values(GoneCase{"ending_with_exit_0", "touch /data/lock\nexit 0", false, "exit 0"},
                      GoneCase{"past_the_idle_limit", "touch /data/lock\nsleep 30", false, "sleep 30"},
                      GoneCase{"no_new_shell_to_be_had", "touch /data/lock\nexit 0", true, "exit 0"},
                      GoneCase{"one_line_failing", "touch /data/lock; false", false, "touch /data/lock; false"},
                      GoneCase{"one_line_ending_with_exit_0", "touch /data/lock; exit 0", false,
                               "touch /data/lock; exit 0"},
                      GoneCase{"one_line_past_the_idle_limit", "touch /data/lock; sleep 20", false,
                               "touch /data/lock; sleep 20"},
                      GoneCase{"one_line_and_no_new_shell_to_be_had", "touch /data/lock; exit 0", true,
                               "touch /data/lock; exit 0"}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// A pre hook line printing 150 MB and failing: the error carries the output's end and how
// much was left out, and the host's memory grows by a fraction of what was printed.
TEST_F(Hooks, HookOutputIsBounded) {
    const long printed = 150L * 1000 * 1000;
    const std::string line = "head -c " + std::to_string(printed) + " /dev/zero | tr '\\000' x; echo END; false";
    const long base = StatusKb("VmRSS:");
    // From here the peak is what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "touch /data/lock\n" + line,
                               "rm /data/lock", false, false);
    const long grown = StatusKb("VmHWM:") - base;
    ASSERT_TRUE(e.IsError());
    const std::string text = Text(e);
    EXPECT_TRUE(Contains(text, "failed with errocode:1")) << text.substr(0, 300);
    EXPECT_TRUE(Contains(text, "bytes of output left out]")) << text.substr(0, 300);
    EXPECT_TRUE(Contains(text, "xxxxEND")) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_LT(text.size(), 80u * 1024) << "the output's last 64 KiB and the error's own text";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer keeps freed memory in quarantine or shadow of its own: the figure would be its.)
    EXPECT_LT(grown, 40L * 1024) << "KiB grown while " << printed / 1024 << " KiB were printed";
#else
    (void)grown;
#endif
    EXPECT_FALSE(std::filesystem::exists(data["a"] + "/lock"));
    EXPECT_EQ(RunningExecs(), 0);
}

// The post hook fails on its first line in a's shell: b's still runs, and the failed call
// removes its snapshots.
TEST_F(Hooks, PostHookFailingInOneShellStillRunsInTheOthers) {
    nqtest::writeFile(data["a"] + "/postfail", "");
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), kPre,
                               "test ! -e /data/postfail\necho post >> /data/marker", false, false);
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
    EXPECT_TRUE(Contains(Text(e), "failed with errocode:1")) << Text(e);
    EXPECT_EQ(Live("a", "marker"), "pre\n");
    EXPECT_EQ(Live("b", "marker"), "pre\npost\n");
    EXPECT_TRUE(Names(space, "volumesnapshots").empty());
    EXPECT_EQ(RunningExecs(), 0);
}

// Hooks need both scripts; with only one, nothing runs and nothing is frozen either.
TEST_F(Hooks, OneScriptAloneRunsNoHook) {
    const struct {
        const char* what;
        std::string pre, post;
        bool freeze;
    } cases[] = {
        {"a pre hook alone", kPre, "", false},
        {"a post hook alone", "", kPost, false},
        {"both scripts win over the freeze", kPre, kPost, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        Cluster().control("DELETE", "exec/freezes");
        const std::string name = "n" + std::to_string(++n);
        const std::string before = Live("a", "marker");
        CYmError e = app->SnapShot(k8s_meta_t(name, "Pod", space), GroupMeta(space, "g"), c.pre, c.post, c.freeze, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        EXPECT_EQ(Live("a", "marker"), before + (c.pre.empty() || c.post.empty() ? "" : "pre\npost\n")) << c.what;
        EXPECT_EQ(Cluster().freezeLog().size(), 0u) << c.what;
        EXPECT_FALSE(Snapshot(space, std::string("a-") + name).is_null()) << c.what;
        EXPECT_EQ(Names(space, "pods").size(), 2u) << c.what << ": no worker";
    }
}

}  // namespace
