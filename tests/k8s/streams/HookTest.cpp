// Hooks typed into one shell of the volume's pod, a lock held from a pre hook to a post
// hook by one program, and freezes through the fsfreeze stand-in.
#include "tests/k8s/streams/StreamsTestSupport.h"

#include <filesystem>
#include <functional>
#include <memory>

#include "client/KubeShell.h"

namespace fs = std::filesystem;
using namespace streamstest;
using io::kubernetes::client::K8sShell;

namespace {

// Fixture for the hook tests: SetUp empties the shared claim folder and then opens the "data"
// claim of pod "app" into vol, so every test starts from an empty claim and an open volume.
class Hooks : public StreamsTest {
protected:
    void SetUp() override {
        StreamsTest::SetUp();
        nqtest::clearFolder(pods.data);
        ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError());
    }

    K8sVol vol;
};

// Separates the two ways ExecHook reports a failure, an error value it returns or a CYmError it
// throws; each case checks which one happened.
struct Outcome {
    bool returned = false;  // an error came back
    bool thrown = false;    // a CYmError was thrown
    std::string text;
};

// Runs a script as a hook in pod "app" of the shared namespace. The shell pointer goes by
// reference because ExecHook may set it, keep it or leave it null, and the caller owns whatever it
// holds afterwards.
Outcome RunHook(K8sVol& vol, const std::string& script, K8sShell*& shell, bool open) {
    Outcome o;
    try {
        CYmError e = vol.ExecHook(k8s_meta_t("app", "Pod", SharedPods().ns), script, shell, open);
        o.returned = e.IsError();
        o.text = Text(e);
    } catch (const CYmError& e) {
        o.thrown = true;
        o.text = Text(e);
    }
    return o;
}

TEST_F(Hooks, ScriptsLineByLine) {
    const struct {
        const char* what;
        std::string script;
        bool giveShell;  // a shell opened before, the open flag off
        bool returned, thrown;
        const char* message;
        // what the shell holds afterwards, or null when none may be open
        std::function<void(K8sShell*)> after;
    } cases[] = {
        {"three lines, the first a shell", "sh\nX=kept; echo b\n", false, false, false, "",
         [](K8sShell* shell) {
             // The lines ran in the shell the first one started, which is still there.
             std::string out;
             // X was set by the second line, so reading it back shows that later lines ran in the
             // process the first line started.
             EXPECT_EQ(shell->run("echo $X", out), 0);
             EXPECT_EQ(out, "kept\n");
             // Exiting the inner shell leaves the outer one answering, where X was never set,
             // hence "[]".
             EXPECT_EQ(shell->run("exit", out), 0);
             EXPECT_EQ(shell->run("echo \"[$X]\"", out), 0);
             EXPECT_EQ(out, "[]\n");
         }},
        {"an empty script: a plain shell", "", false, false, false, "",
         [](K8sShell* shell) { EXPECT_TRUE(shell->connected()); }},
        {"a second line exiting 2", "true\necho out; (exit 2)\ntouch /var/lib/data/later\n", false, false, true,
         "hook [echo out; (exit 2)] failed with errocode:2 description:out\n", nullptr},
        {"a failing first line", "echo no; false\ntouch /var/lib/data/later", false, true, false, "Shell error: no\n",
         nullptr},
        {"a line outlasting a frame and seconds", "echo start; sleep 3; echo end > /var/lib/data/later", false, false,
         false, "",
         [](K8sShell*) { EXPECT_EQ(nqtest::readFile(SharedPods().data + "/later"), "end\n"); }},
        {"a given shell, the open flag off", "cd /tmp\npwd", true, false, false, "",
         [](K8sShell* shell) { EXPECT_EQ(shell->getListener()->resp(), "/tmp\n"); }},
    };
    for (const auto& c : cases) {
        // Removed each time so that checking for "later" only sees what this case's script wrote.
        fs::remove(pods.data + "/later");
        K8sShell* shell = nullptr;
        if (c.giveShell) {
            std::string out;
            // An empty command only opens a shell; these cases then pass the open flag as false.
            ASSERT_FALSE(K8sWS::Shell(Ctx("app"), "", out, shell).IsError()) << c.what;
        }
        K8sShell* given = shell;
        Outcome o = RunHook(vol, c.script, shell, !c.giveShell);
        // Takes ownership of whatever shell the hook left, so each case frees it even when a check
        // fails.
        std::unique_ptr<K8sShell> owned(shell);
        EXPECT_EQ(o.returned, c.returned) << c.what << ": " << o.text;
        EXPECT_EQ(o.thrown, c.thrown) << c.what << ": " << o.text;
        if (c.returned || c.thrown) {
            // The messages in the table come after a space in the error text, so the space is
            // prepended.
            EXPECT_TRUE(Contains(o.text, std::string(" ") + c.message)) << c.what << ": " << o.text;
            // A failing line must stop the rest of the script: the final touch never runs.
            EXPECT_FALSE(fs::exists(pods.data + "/later")) << c.what;
        }
        if (c.giveShell) {
            // A shell handed in is used as it is and not replaced.
            EXPECT_EQ(shell, given) << c.what;
        }
        if (c.returned) {
            // An error that is returned leaves no open shell behind.
            EXPECT_EQ(shell, nullptr) << c.what;
        }
        if (c.after) {
            ASSERT_NE(shell, nullptr) << c.what;
            c.after(shell);
        }
    }
    // Without a shell, lines have nowhere to run.
    K8sShell* none = nullptr;
    // The open flag is off and no shell is given, so the hook must fail by return and leave the
    // pointer null.
    Outcome o = RunHook(vol, "true", none, false);
    EXPECT_TRUE(o.returned) << o.text;
    EXPECT_EQ(none, nullptr);
}

TEST_F(Hooks, LockHeldFromPreHookToPostHook) {
    // A client that takes a while over each line, as a database taking a lock does, and
    // writes what it read with its process id into the claim; "unlock" ends it.
    const std::string client =
        "sh -c 'while read l; do sleep 1; echo \"$l $$\" >> /var/lib/data/session; "
        "[ \"$l\" = unlock ] && exit 0; done'";
    K8sShell* shell = nullptr;
    // The first line starts the client in the shell and "lock" is fed to it as input; the open
    // flag is on so a new shell is made.
    Outcome pre = RunHook(vol, client + "\nlock", shell, true);
    std::unique_ptr<K8sShell> owned(shell);
    ASSERT_FALSE(pre.returned || pre.thrown) << pre.text;
    ASSERT_NE(shell, nullptr);
    // The lock is taken when the pre hook returns: the snapshot may be cut now.
    const std::string taken = nqtest::readFile(pods.data + "/session");
    // The file must start with "lock ". For "lock 42\n" the pid is "42\n", newline included, which
    // the comparison below relies on.
    ASSERT_EQ(taken.rfind("lock ", 0), 0u) << taken;
    const std::string pid = taken.substr(5);

    Outcome post = RunHook(vol, "unlock", shell, false);
    EXPECT_FALSE(post.returned || post.thrown) << post.text;
    // The same pid on both lines shows that the post hook's "unlock" reached the client the pre
    // hook started, not a new process.
    EXPECT_EQ(nqtest::readFile(pods.data + "/session"), "lock " + pid + "unlock " + pid);

    // Once "unlock" ends the client, lines run in the shell again; exit 3 comes back as a thrown
    // error carrying errocode 3.
    Outcome after = RunHook(vol, "sh -c 'exit 3'", shell, false);
    EXPECT_TRUE(after.thrown) << after.text;
    EXPECT_TRUE(Contains(after.text, "hook [sh -c 'exit 3'] failed with errocode:3 description:")) << after.text;
}

// Each step opens its own volume and freezes or thaws it, and the cluster's freeze log is checked
// afterwards, entry by entry, against the expected order.
TEST_F(Hooks, FreezeAndThaw) {
    auto& cluster = Cluster();
    const std::string ns = pods.ns;
    const k8s_meta_t record("app-snap", "VolumeSnapshot", ns);
    struct Step {
        const char* what;
        std::string claim, pod;
        bool freeze;
        std::string command;
        std::function<void()> before;
        int errNo;  // 0: success
    };
    const Step steps[] = {
        {"freeze", "data", "app", true, "", nullptr, 0},
        {"thaw", "data", "app", false, "", nullptr, 0},
        {"a hostile path is one argument", "odd", "odd", true, "", nullptr, 0},
        {"and thawed", "odd", "odd", false, "", nullptr, 0},
        {"exit 95 of a command: not supported, no error", "data", "app", true, "echo no >&2; exit 95", nullptr, 0},
        {"exit 1 of a command", "data", "app", true, "exit 1", nullptr, 1},
        {"exit 95 of a thaw", "data", "app", false, "exit 95", nullptr, 0},
        {"a good freeze", "data", "app", true, "", nullptr, 0},
        {"then a failing thaw", "data", "app", false, "", [&] { cluster.setFreezeFailure(true, 1); }, 1},
        {"a container without CAP_SYS_ADMIN is refused", "copy", "worker", true, "",
         [&] { cluster.setFreezeFailure(false); }, 1},
    };
    // Clears the freeze log so its indices line up with the expected entries.
    cluster.control("DELETE", "exec/freezes");
    for (const auto& s : steps) {
        // The failing-thaw step turns failure on with code 1; the last step turns it off again.
        if (s.before) s.before();
        K8sVol v;
        ASSERT_FALSE(OpenVolume(v, s.claim, s.pod).IsError()) << s.what;
        // A non-empty command runs in place of the freeze call: exit 95 counts as success and exit
        // 1 gives errNo 1.
        CYmError e = s.freeze ? v.Freeze(record, s.command) : v.Unfreeze(record, s.command);
        if (s.errNo == 0)
            EXPECT_FALSE(e.IsError()) << s.what << ": " << Text(e);
        else
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), s.errNo) << s.what << ": " << Text(e);
    }
    // Resets failure so that later tests are not affected.
    cluster.setFreezeFailure(false);
    const web::json::value records = cluster.freezeLog();
    const auto& log = records.as_array();
    const struct {
        const char* pod;
        const char* op;
        std::string path;
        bool ok;
    } expected[] = {
        {"app", "freeze", "/var/lib/data", true},   {"app", "unfreeze", "/var/lib/data", true},
        {"odd", "freeze", OddPath, true},           {"odd", "unfreeze", OddPath, true},
        {"app", "freeze", "/var/lib/data", true},   {"app", "unfreeze", "/var/lib/data", false},
        {"worker", "freeze", "/mnt/copy", false},
    };
    // Ten steps but seven entries, because the three steps that run a command leave no log entry.
    ASSERT_EQ(log.size(), sizeof expected / sizeof expected[0]) << records.serialize();
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log.at(i).at("namespace").as_string(), ns) << i;
        EXPECT_EQ(log.at(i).at("pod").as_string(), expected[i].pod) << i;
        EXPECT_EQ(log.at(i).at("op").as_string(), expected[i].op) << i;
        EXPECT_EQ(log.at(i).at("path").as_string(), expected[i].path) << i;
        EXPECT_EQ(log.at(i).at("ok").as_bool(), expected[i].ok) << i;
    }
    // Nothing of the hostile path ran.
    int code = 0;
    // ls exits non-zero when none of the listed files exist.
    RunInPod("odd", "ls /tmp/pwned /tmp/pwned2 /tmp/pwned3", &code);
    EXPECT_NE(code, 0);
    // The frozen file system is thawed for the tests after this one.
    K8sVol v;
    ASSERT_FALSE(OpenVolume(v, "data", "app").IsError());
    // The failing thaw logged unfreeze with ok false, so the claim is thawed here.
    EXPECT_FALSE(v.Unfreeze(record, "").IsError());
}

TEST_F(Hooks, FreezeInTheRecordsNamespace) {
    // Only requests made after this mark are examined.
    const long since = Cluster().lastRequest();
    // The record names a different namespace than the pod's, and the exec request is expected to
    // go to that namespace.
    CYmError e = vol.Freeze(k8s_meta_t("snap", "VolumeSnapshot", "elsewhere"), "true");
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    const auto requests = Cluster().requests(since);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/api/v1/namespaces/elsewhere/pods/app/exec");
}

}  // namespace
