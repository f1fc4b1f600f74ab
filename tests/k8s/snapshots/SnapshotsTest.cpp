// Application snapshots frozen in worker pods, on storage that cannot be snapshotted, ending
// in errors, and exported with their contents.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "k8s/utils/rest/K8sClient.h"
#include "tests/k8s/snapshots/AppTestSupport.h"

namespace {

using namespace apptest;
namespace fs = std::filesystem;

class Snapshots : public AppTest {};

// The freeze records of one namespace, in time order.
std::vector<value> Freezes(const std::string& ns) {
    std::vector<value> records;
    // Held by name: the range must not refer into a temporary that dies before the loop.
    const value log = Cluster().freezeLog();
    for (const auto& r : log.as_array())
        if (r.at("namespace").as_string() == ns) records.push_back(r);
    return records;
}

// The application's pods have no CAP_SYS_ADMIN: the file-system claim is frozen in a worker
// of its own that has it, the block claim not at all, and the thaw comes after every cut.
TEST_F(Snapshots, FreezeInWorkersAroundEveryCut) {
    const std::string space = ns("freeze");
    MakeGroup(space, "g", {{"f"}, {"k", true}});
    auto app = OpenGroup(space, "g");
    Cluster().paceByRequests("cuts", 3);
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);

    const auto records = Freezes(space);
    ASSERT_EQ(records.size(), 2u) << Cluster().freezeLog().serialize();
    const char* ops[] = {"freeze", "unfreeze"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].at("pod").as_string(), "f-s1") << i;
        EXPECT_EQ(records[i].at("container").as_string(), "nqcontainer") << i;
        EXPECT_EQ(records[i].at("path").as_string(), "/mnt/f") << i;
        EXPECT_EQ(records[i].at("op").as_string(), ops[i]) << i;
        EXPECT_TRUE(records[i].at("ok").as_bool()) << i;
    }
    const long long frozen = records[0].at("time").as_number().to_int64();
    const long long thawed = records[1].at("time").as_number().to_int64();
    for (const char* name : {"f-s1", "k-s1"}) {
        const Copy copy = CopyOf(space, name);
        ASSERT_FALSE(copy.path.empty()) << name;
        EXPECT_LT(frozen, copy.creationTime) << name << ": cut before the freeze";
        EXPECT_LT(copy.creationTime, thawed) << name << ": cut after the thaw";
    }
    EXPECT_EQ(Names(space, "pods"), (std::vector<std::string>{"pod-f", "pod-k"})) << "no worker left";
}

// The stand-in fails from the held cut on: every frozen file system still gets its thaw
// attempted, the failure is the result, and neither workers nor snapshots are left.
TEST_F(Snapshots, FailingThawsAreEachAttempted) {
    const std::string space = ns("thaw");
    MakeGroup(space, "g", {{"f"}, {"g"}, {"k", true}});
    auto app = OpenGroup(space, "g");
    Cluster().paceManually("cuts");
    m_atPause = [&](size_t) {
        // A snapshot's wait for its cut: from now on fsfreeze fails, and the held cut is let go.
        if (!Contains(m_sleeps.pauses().back().file, "K8sVolume")) return;
        Cluster().setFreezeFailure(true, 1);
        Cluster().advance("cuts");
    };
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", true, false);
    m_atPause = nullptr;
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 1) << Text(e);
    std::vector<std::string> seen;
    for (const auto& r : Freezes(space))
        seen.push_back(r.at("pod").as_string() + " " + r.at("op").as_string() + (r.at("ok").as_bool() ? " ok" : " failed"));
    EXPECT_EQ(seen, (std::vector<std::string>{"f-s1 freeze ok", "g-s1 freeze ok", "f-s1 unfreeze failed",
                                              "g-s1 unfreeze failed"}));
    EXPECT_EQ(Names(space, "pods"), (std::vector<std::string>{"pod-f", "pod-g", "pod-k"}));
    EXPECT_TRUE(Names(space, "volumesnapshots").empty());
}

// The file systems the freeze record shows frozen now ("<pod> <path>"): those whose last
// freeze or thaw that took was a freeze.
std::vector<std::string> LeftFrozen(const std::string& ns) {
    std::map<std::string, std::string> last;
    for (const auto& r : Freezes(ns))
        if (r.at("ok").as_bool())
            last[r.at("pod").as_string() + " " + r.at("path").as_string()] = r.at("op").as_string();
    std::vector<std::string> frozen;
    for (const auto& entry : last)
        if (entry.second == "freeze") frozen.push_back(entry.first);
    return frozen;
}

// A freeze or thaw disturbed on one of two file-system claims a and b: every file system that
// was frozen is thawed in the end, or the error names the claim, its path and the pod it was
// frozen through.
struct ThawCase {
    const char* name;
    // Disturbs the call in namespace `ns`; the freezes have run when `atCut` is called.
    std::function<void(const std::string& ns)> before;
    std::function<void(const std::string& ns)> atCut;
    int errNo;                          // 0: the call succeeds
    std::vector<std::string> leftFrozen;  // "<pod> <path>", named in the error too
    bool retried;                        // a thaw was tried again after a pause
    std::string foundThawed = "";        // the pod whose thaw found its file system not frozen
    std::string says = "";               // what the error says besides
};
void PrintTo(const ThawCase& c, std::ostream* os) { *os << c.name; }
class Thaws : public AppTest, public ::testing::WithParamInterface<ThawCase> {};

std::string ExecPath(const std::string& ns, const std::string& pod) {
    return "/api/v1/namespaces/" + ns + "/pods/" + pod + "/exec";
}

TEST_P(Thaws, EveryFrozenFileSystemIsThawedOrNamed) {
    const ThawCase& c = GetParam();
    const std::string space = ns("thaws");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    auto app = OpenGroup(space, "g");
    // A short idle limit ends a held answer soon; a thaw is tried for a minute of pauses.
    struct Limits {
        int idle = k8s_config_t::idle_timeout, pods = k8s_config_t::pod_wait_time;
        Limits() {
            k8s_config_t::idle_timeout = 2;
            k8s_config_t::pod_wait_time = 1;
        }
        ~Limits() {
            k8s_config_t::idle_timeout = idle;
            k8s_config_t::pod_wait_time = pods;
        }
    } limits;
    c.before(space);
    Cluster().paceManually("cuts");
    m_atPause = [&](size_t) {
        if (!Contains(m_sleeps.pauses().back().file, "K8sVolume")) return;
        if (c.atCut) c.atCut(space);
        Cluster().advance("cuts");
    };
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", true, false);
    m_atPause = nullptr;
    Cluster().releaseExecDelays();
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.name << ": " << Text(e);
    EXPECT_EQ(LeftFrozen(space), c.leftFrozen) << c.name << ": " << Cluster().freezeLog().serialize();
    for (const auto& left : c.leftFrozen) {
        const std::string pod = left.substr(0, left.find(' ')), path = left.substr(left.find(' ') + 1);
        const std::string claim = pod.substr(0, pod.find('-'));
        EXPECT_TRUE(Contains(Text(e), "claim [" + claim + "] at [" + path + "] through pod [" + pod + "]"))
            << c.name << ": " << Text(e);
    }
    if (c.leftFrozen.empty()) {
        EXPECT_FALSE(Contains(Text(e), "left frozen")) << c.name << ": " << Text(e);
    }
    EXPECT_TRUE(Contains(Text(e), c.says)) << c.name << ": " << Text(e);
    if (!c.foundThawed.empty()) {
        size_t refused = 0;
        for (const auto& r : Freezes(space))
            refused += r.at("pod").as_string() == c.foundThawed && r.at("op").as_string() == "unfreeze" &&
                       !r.at("ok").as_bool();
        EXPECT_EQ(refused, 1u) << c.name << ": the thaw was sent once, and found nothing frozen";
    }
    size_t thawPauses = 0;
    for (const auto& pause : m_sleeps.pauses()) thawPauses += Contains(pause.file, "K8sAppSnapshots");
    EXPECT_EQ(thawPauses > 0, c.retried) << c.name;
    EXPECT_EQ(Names(space, "pods"), (std::vector<std::string>{"pod-a", "pod-b"})) << c.name << ": no worker left";
    if (c.errNo != 0) {
        EXPECT_TRUE(Names(space, "volumesnapshots").empty()) << c.name;
    }
}
INSTANTIATE_TEST_SUITE_P(
    Faults, Thaws,
    ::testing::Values(
        // b's freeze runs, but its answer comes after the idle limit: it is thawed all the same.
        ThawCase{"freeze_answered_after_the_idle_limit",
                 [](const std::string& ns) { Cluster().delayExec(ns + "/b-s1", -1, 1, "--freeze"); }, nullptr, -1,
                 {}, false},
        // b's freeze never starts (its stream stalls from the handshake on): the thaw sent
        // all the same finds nothing frozen, which is no error of its own.
        ThawCase{"freeze_stalled",
                 [](const std::string& ns) { Cluster().stallExec(ns + "/b-s1", 0, 1, "--freeze"); }, nullptr, -1,
                 {}, false, "b-s1"},
        ThawCase{"thaw_refused_once",
                 [](const std::string& ns) {
                     nqtest::Fault f;
                     f.path = ExecPath(ns, "a-s1");
                     f.nth = 2;
                     f.status = 503;
                     Cluster().addFault(f);
                 },
                 nullptr, 0, {}, true},
        // a's thaw runs, but its answer comes after the idle limit: the thaw sent again finds
        // it not frozen, which the first thaw did.
        ThawCase{"thaw_answered_after_the_idle_limit",
                 [](const std::string& ns) { Cluster().delayExec(ns + "/a-s1", -1, 1, "--unfreeze"); }, nullptr, 0,
                 {}, true, "a-s1"},
        ThawCase{"thaw_stalled",
                 [](const std::string& ns) { Cluster().stallExec(ns + "/a-s1", 0, 1, "--unfreeze"); }, nullptr, 0,
                 {}, true},
        ThawCase{"thaw_refused_every_time",
                 [](const std::string& ns) {
                     nqtest::Fault f;
                     f.path = ExecPath(ns, "a-s1");
                     f.nth = 2;
                     f.times = -1;
                     f.status = 503;
                     Cluster().addFault(f);
                 },
                 nullptr, -1, {"a-s1 /mnt/a"}, true},
        // fsfreeze's status 95 is no "not supported" for a thaw of what this call froze.
        ThawCase{"thaws_exiting_95", [](const std::string&) {},
                 [](const std::string&) { Cluster().setFreezeFailure(true, 95); }, 95,
                 {"a-s1 /mnt/a", "b-s1 /mnt/b"}, false},
        // Someone else thaws a while it is cut: the freeze answered, so the thaw that finds it
        // not frozen tells of a snapshot that is not the consistent one asked for.
        ThawCase{"thawed_by_another_party", [](const std::string&) {},
                 [thawed = std::make_shared<bool>(false)](const std::string& ns) {
                     if (*thawed) return;
                     *thawed = true;
                     std::string out;
                     EXPECT_EQ(Cluster().kubectl("exec -n " + ns + " a-s1 -c nqcontainer -- fsfreeze --unfreeze /mnt/a",
                                                 &out),
                               0)
                         << out;
                 },
                 1, {}, false, "a-s1", "claim [a] at [/mnt/a] was thawed by someone else"}),
    [](const ::testing::TestParamInfo<ThawCase>& info) { return std::string(info.param.name); });

// Through a cluster handle, as the host calls: a file system thawed by someone else during
// the cut fails the call and leaves no snapshot, and the call made again by a new handle,
// with nothing disturbing it, succeeds.
TEST_F(Snapshots, AThawBySomeoneElseFailsTheCallAndItsRetrySucceeds) {
    const std::string space = ns("thawother");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    const std::string key = GroupKey(space, "g");
    bool thawed = false;
    Cluster().paceManually("cuts");
    m_atPause = [&](size_t) {
        if (!Contains(m_sleeps.pauses().back().file, "K8sVolume")) return;
        if (!thawed) {
            thawed = true;
            std::string out;
            EXPECT_EQ(Cluster().kubectl("exec -n " + space + " b-s1 -c nqcontainer -- fsfreeze -u /mnt/b", &out), 0)
                << out;
        }
        Cluster().advance("cuts");
    };
    CYmError e = K8sCluster("default").SnapshotApp(key, "s1", "", "", true, false);
    ASSERT_TRUE(thawed);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "claim [b] at [/mnt/b] was thawed by someone else")) << Text(e);
    EXPECT_FALSE(Contains(Text(e), "claim [a]")) << Text(e);
    EXPECT_TRUE(Names(space, "volumesnapshots").empty());
    EXPECT_TRUE(LeftFrozen(space).empty()) << Cluster().freezeLog().serialize();

    e = K8sCluster("default").SnapshotApp(key, "s1", "", "", true, false);
    m_atPause = nullptr;
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Names(space, "volumesnapshots"), (std::vector<std::string>{"a-s1", "b-s1"}));
    EXPECT_TRUE(LeftFrozen(space).empty()) << Cluster().freezeLog().serialize();
    EXPECT_EQ(Names(space, "pods"), (std::vector<std::string>{"pod-a", "pod-b"})) << "no worker left";
}

// A claim whose class has no CSI driver is skipped, or, with the strict flag, fails the call,
// which removes its own snapshots but never an older snapshot under the same name.
TEST_F(Snapshots, StorageThatCannotBeSnapshotted) {
    const std::string space = ns("strict");
    const std::string nocsi = nqtest::Unique("nocsi");
    value sc = value::object();
    sc["metadata"]["name"] = value::string(nocsi);
    sc["provisioner"] = value::string("example.com/none");
    voltest::Create("/apis/storage.k8s.io/v1/storageclasses", sc);
    ASSERT_FALSE(K8sVol::Init().IsError());
    AppClaim skipped{"c"};
    skipped.storageClass = nocsi;
    skipped.pod = false;
    MakeGroup(space, "g", {{"a"}, skipped});
    voltest::Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots",
                    SnapshotJson("c-s1", "a", true));
    Cluster().settle();
    const std::string older = Uid(Snapshot(space, "c-s1"));
    auto app = OpenGroup(space, "g");

    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string first = Uid(Snapshot(space, "a-s1"));
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(Uid(Snapshot(space, "c-s1")), older);

    e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", false, true);
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 92) << Text(e);
    EXPECT_TRUE(Snapshot(space, "a-s1").is_null()) << "this call's snapshot of a is removed";
    EXPECT_EQ(Uid(Snapshot(space, "c-s1")), older) << "the older snapshot of c's name stays";
}

// A snapshot that the driver fails fails the call, and the call leaves nothing behind.
TEST_F(Snapshots, ASnapshotEndingInAnError) {
    const std::string space = ns("snaperr");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    auto app = OpenGroup(space, "g");
    // b asks for a class the cluster does not have; the snapshotter reports that on it.
    app->GetVol("b")->GetInfo()->storage.snapshot_class = "no-such-class";
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", false, false);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(Contains(Text(e), "Snapshot has error [b-s1]")) << Text(e);
    EXPECT_TRUE(Names(space, "volumesnapshots").empty());
}

// A snapshot of the name that no backup made is the user's: the call fails before any cut
// and leaves it as it is.
TEST_F(Snapshots, TheUsersSnapshotOfTheNameStays) {
    const std::string space = ns("snapusers");
    MakeGroup(space, "g", {{"a"}});
    auto app = OpenGroup(space, "g");
    const std::string path = "/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots";
    voltest::Create(path, SnapshotJson("a-s1", "a", false));
    const std::string uid = Uid(voltest::Get(path + "/a-s1"));
    CYmError e = app->SnapShot(k8s_meta_t("s1", "Pod", space), GroupMeta(space, "g"), "", "", false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "VolumeSnapshot [a-s1] in namespace [" + space + "] exists and was not made by a backup"))
        << Text(e);
    EXPECT_EQ(Uid(voltest::Get(path + "/a-s1")), uid);
}

class Export : public AppTest, public ::testing::WithParamInterface<std::string> {};

// Each snapshot and its content are listed once however often they are exported, and the
// content is kept, with its data, when its snapshot is deleted.
TEST_P(Export, SnapshotsWithRetainedContents) {
    const std::string version = GetParam();
    UseSnapshotVersion(version);
    const std::string space = ns("export");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    auto app = OpenGroup(space, "g");
    const k8s_meta_t snapshot("s1", "Pod", space);
    ASSERT_FALSE(app->SnapShot(snapshot, GroupMeta(space, "g"), "", "", false, false).IsError());
    for (int i = 0; i < 2; ++i) {
        CYmError e = app->ExportSnaps(snapshot);
        ASSERT_FALSE(e.IsError()) << i << ": " << Text(e);
    }
    const k8s_app_t info = app->GetInfo();
    for (const char* claim : {"a", "b"}) {
        const std::string name = std::string(claim) + "-s1";
        const value vs = Snapshot(space, name, version);
        ASSERT_FALSE(vs.is_null()) << name;
        const std::string content = version == "v1alpha1"
                                        ? vs.at("spec").at("snapshotContentName").as_string()
                                        : vs.at("status").at("boundVolumeSnapshotContentName").as_string();
        size_t snapshots = 0, contents = 0;
        for (const auto& r : info.resources) {
            snapshots += r.kind == "VolumeSnapshot" && r.name == name && r.ns == space;
            contents += r.kind == "VolumeSnapshotContent" && r.name == content;
        }
        EXPECT_EQ(snapshots, 1u) << name;
        EXPECT_EQ(contents, 1u) << name;
        const std::string contentPath = "/apis/snapshot.storage.k8s.io/" + version + "/volumesnapshotcontents/" + content;
        EXPECT_EQ(voltest::Get(contentPath).at("spec").at("deletionPolicy").as_string(), "Retain") << name;
        const Copy copy = version == "v1" ? CopyOf(space, name) : Copy{};
        int code = 0;
        Cluster().api("DELETE", voltest::SnapshotPath(version, space, name), value::null(), &code);
        EXPECT_EQ(code, 200) << name;
        Cluster().settle();
        EXPECT_TRUE(Snapshot(space, name, version).is_null()) << name;
        EXPECT_FALSE(voltest::Get(contentPath).is_null()) << name << ": the content outlives its snapshot";
        if (version == "v1") {
            EXPECT_TRUE(fs::exists(copy.path)) << name << ": with its data";
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Versions, Export, ::testing::Values("v1", "v1beta1", "v1alpha1"));

TEST_F(Snapshots, ExportFailures) {
    const std::string space = ns("exportbad");
    MakeGroup(space, "g", {{"a"}});
    auto app = OpenGroup(space, "g");
    CYmError e = app->ExportSnaps(k8s_meta_t("none", "Pod", space));
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "App not found")) << Text(e);

    // A snapshot not bound to a content yet cannot have its content retained.
    Cluster().paceManually("cuts");
    voltest::Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots",
                    SnapshotJson("a-s2", "a", true));
    e = app->ExportSnaps(k8s_meta_t("s2", "Pod", space));
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "a-s2")) << Text(e);

    k8sclient::snapshotversion = std::string("v9");
    e = app->ExportSnaps(k8s_meta_t("s2", "Pod", space));
    k8sclient::snapshotversion = std::string("v1");
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "invalid snapshot version v9")) << Text(e);
}

}  // namespace
