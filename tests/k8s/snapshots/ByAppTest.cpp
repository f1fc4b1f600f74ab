// Snapshot operations by application key through a cluster handle: the data restored into
// worker pods is the data at the cut, byte for byte; leftover workers go first; nothing of
// the library's is left once its snapshot is deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
namespace fs = std::filesystem;

constexpr size_t MiB = 1 << 20;

std::istream& In(K8sApp& app, const std::string& key) {
    auto* vol = app.GetVol(key);
    auto* in = vol ? dynamic_cast<std::istream*>(vol->getStream()) : nullptr;
    if (!in) throw std::runtime_error("no input stream of " + key);
    return *in;
}

// The whole stream of a volume of a worker.
std::string ReadAll(K8sApp& app, const std::string& key, const std::string& since) {
    CYmError e = app.ReadStream(key, since);
    EXPECT_FALSE(e.IsError()) << key << ": " << Text(e);
    if (e.IsError()) return std::string();
    auto drained = nqtest::drain(In(app, key));
    EXPECT_TRUE(drained.ok) << key << ": " << drained.error;
    e = app.GetVol(key)->closeStream();
    EXPECT_FALSE(e.IsError()) << key << ": " << Text(e);
    return drained.data;
}

void Untar(const std::string& archive, const std::string& into) {
    nqtest::TempDir tmp;
    nqtest::writeFile(tmp / "a.tar", archive);
    fs::create_directories(into);
    voltest::Shell("tar xf " + K8sUtils::ShellQuote(tmp / "a.tar") + " -C " + K8sUtils::ShellQuote(into));
}

// A tree's description without the folders' times, which applying deletions changes.
std::vector<std::string> WithoutFolderTimes(std::vector<std::string> lines) {
    for (auto& line : lines) {
        const auto at = line.find(" | dir | ");
        if (at != std::string::npos) line.resize(at + 6);
    }
    return lines;
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(nqtest::readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The nth request of `method` to `path` answers 503.
void Answer503(const std::string& method, const std::string& path, int nth = 1) {
    nqtest::Fault fault;
    fault.method = method;
    fault.path = path;
    fault.nth = nth;
    fault.status = 503;
    Cluster().addFault(fault);
}

// A restore's second worker pod is refused.
void RefuseSecondWorker(const std::string& ns) { Answer503("POST", "/api/v1/namespaces/" + ns + "/pods", 2); }

// The path of a Deployment or StatefulSet, or of their collection for an empty name.
std::string WorkloadPath(const std::string& ns, const std::string& kind, const std::string& name) {
    const std::string collection =
        "/apis/apps/v1/namespaces/" + ns + (kind == "StatefulSet" ? "/statefulsets" : "/deployments");
    return name.empty() ? collection : collection + "/" + name;
}

class ByApp : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        handle = std::make_unique<K8sCluster>("default");
    }
    std::unique_ptr<K8sCluster> handle;
};

// A file-system and a block claim, changed after the snapshot: the workers read the copies.
// A second snapshot, read as a listing against the first and what changed since, applied to
// the first, gives the second.
TEST_F(ByApp, WorkersServeTheDataAtTheCut) {
    const std::string space = ns("data");
    MakeGroup(space, "g", {{"t"}, {"k", true, "64Mi"}});
    const std::string key = GroupKey(space, "g");
    const std::string tree = Cluster().volumePath(space, "t"), device = Cluster().volumePath(space, "k");
    nqtest::makeTree(tree, 3 * MiB);
    voltest::WriteAt(device, 0, nqtest::randomBytes(8 * MiB, 7));

    CYmError e = handle->SnapshotApp(key, "s1", "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const Copy tree1 = CopyOf(space, "t-s1"), device1 = CopyOf(space, "k-s1");
    ASSERT_FALSE(tree1.path.empty() || device1.path.empty());
    const std::string since = std::to_string(std::time(nullptr));
    nqtest::writeFile(tree + "/a/top.txt", "changed after the cut\n");
    nqtest::writeFile(tree + "/added later", "added\n");
    fs::remove(tree + "/empty");
    voltest::WriteAt(device, 4096, "changed after the cut");

    e = handle->CreateAppFromSnapshot(key, "s1", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* worker = handle->GetWorker(key, "s1");
    ASSERT_NE(worker, nullptr);
    nqtest::TempDir tmp;
    Untar(ReadAll(*worker, "t-s1", ""), tmp / "t1");
    EXPECT_EQ(nqtest::describeTree(tmp / "t1"), nqtest::describeTree(tree1.path));
    EXPECT_NE(nqtest::describeTree(tmp / "t1"), nqtest::describeTree(tree));
    const std::string bytes = ReadAll(*worker, "k-s1", "");
    EXPECT_TRUE(bytes == nqtest::readFile(device1.path)) << "the block copy, " << bytes.size() << " bytes";
    EXPECT_FALSE(bytes == nqtest::readFile(device));
    e = worker->ListDir("t-s1", "", tmp / "list1", tmp / "deleted1");
    ASSERT_FALSE(e.IsError()) << Text(e);

    // The second snapshot, and the first brought up to it.
    e = handle->SnapshotApp(key, "s2", "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const Copy tree2 = CopyOf(space, "t-s2");
    e = handle->CreateAppFromSnapshot(key, "s2", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* second = handle->GetWorker(key, "s2");
    ASSERT_NE(second, nullptr);
    e = second->ListDir("t-s2", tmp / "list1", tmp / "list2", tmp / "deleted2");
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Lines(tmp / "deleted2"), std::vector<std::string>{"./empty"});
    Untar(ReadAll(*second, "t-s2", since), tmp / "changes");
    voltest::CopyData(tree1.path, tmp / "applied");
    voltest::CopyData(tmp / "changes", tmp / "applied");
    for (const auto& gone : Lines(tmp / "deleted2")) fs::remove_all(fs::path(tmp / "applied") / gone);
    EXPECT_EQ(WithoutFolderTimes(nqtest::describeTree(tmp / "applied")),
              WithoutFolderTimes(nqtest::describeTree(tree2.path)));

    // A tree written into a worker lands in its clone exactly.
    fs::create_directories(tmp / "src");
    nqtest::makeTree(tmp / "src", MiB);
    voltest::Shell("tar cf " + K8sUtils::ShellQuote(tmp / "src.tar") + " -C " + K8sUtils::ShellQuote(tmp / "src") + " .");
    const std::string clone = Cluster().volumePath(space, "t-s1");
    nqtest::clearFolder(clone);
    const std::string archive = nqtest::readFile(tmp / "src.tar");
    // One that stops after a whole member, without the archive's end, is a failed write.
    e = worker->WriteStream("t-s1");
    ASSERT_FALSE(e.IsError()) << Text(e);
    auto* cut = dynamic_cast<std::ostream*>(worker->GetVol("t-s1")->getStream());
    ASSERT_NE(cut, nullptr);
    cut->write(archive.data(), 512);
    e = worker->GetVol("t-s1")->closeStream();
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), ECANCELED) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "the archive ended after 512 bytes without its end-of-archive blocks")) << Text(e);
    nqtest::clearFolder(clone);
    e = worker->WriteStream("t-s1");
    ASSERT_FALSE(e.IsError()) << Text(e);
    auto* out = dynamic_cast<std::ostream*>(worker->GetVol("t-s1")->getStream());
    ASSERT_NE(out, nullptr);
    out->write(archive.data(), static_cast<std::streamsize>(archive.size()));
    e = worker->GetVol("t-s1")->closeStream();
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(nqtest::describeTree(clone), nqtest::describeTree(tmp / "src"));

    // Each restore's workers go with their own clones and snapshots, the later restore's
    // staying until its turn.
    e = handle->DeleteSnapshotApp(key, "s1", true, true, false);
    EXPECT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    EXPECT_EQ(Names(space, "persistentvolumeclaims", true), (std::vector<std::string>{"k-s2", "t-s2"}));
    EXPECT_EQ(Names(space, "volumesnapshots", true), (std::vector<std::string>{"k-s2", "t-s2"}));
    e = handle->DeleteSnapshotApp(key, "s2", true, true, false);
    EXPECT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
        EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << plural;
}

TEST_F(ByApp, AnApplicationWithoutVolumes) {
    const std::string space = ns("novols");
    voltest::MakePod(space, voltest::PodJson("lonely", {voltest::Container("main", {})}, {}));
    Cluster().settle();
    const long since = Cluster().lastRequest();
    CYmError e = handle->SnapshotApp(K8sUtils::FullResourceName(space, "Pod", "lonely"), "s1", "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_NE(r.method, "POST") << r.path;
    EXPECT_TRUE(Names(space, "volumesnapshots").empty());
}

// A Deployment or StatefulSet of `replicas` pods whose one container mounts "vol" at
// kMountPath when the pod template mounts `claim` or the set has a claim template "vol" (its
// claims "vol-<set>-<ordinal>"); created in `ns`.
void MakeWorkload(const std::string& ns, const std::string& kind, const std::string& name, int replicas,
                  const std::string& claim, bool claimTemplate) {
    std::map<std::string, std::string> mounts, volumes;
    if (!claim.empty() || claimTemplate) mounts["vol"] = kMountPath;
    if (!claim.empty()) volumes["vol"] = claim;
    value workload =
        voltest::WorkloadJson(kind, name, replicas, voltest::PodJson("", {voltest::Container("main", mounts)}, volumes));
    if (claimTemplate) workload["spec"]["volumeClaimTemplates"] = value::array({voltest::ClaimTemplateJson("vol")});
    voltest::Create(WorkloadPath(ns, kind, ""), workload);
}

// A workload whose pods are gone (scaled to zero) has no volume to cut: when it has claims,
// that is a failure naming it, with nothing made; a workload without claims still succeeds.
TEST_F(ByApp, AWorkloadScaledToZero) {
    const std::string space = ns("zero");
    AppClaim data{"data"};
    data.pod = false;
    MakeGroup(space, "g", {data});
    struct Case {
        const char* what;
        const char* kind;
        const char* name;
        bool volume;         // the pod template mounts the claim "data"
        bool claimTemplate;  // the set has a claim template
        bool fails;
    };
    const Case cases[] = {
        {"a Deployment with a claim", "Deployment", "web", true, false, true},
        {"a StatefulSet with a claim template", "StatefulSet", "db", false, true, true},
        {"a Deployment without claims", "Deployment", "bare", false, false, false},
    };
    for (const auto& c : cases) {
        MakeWorkload(space, c.kind, c.name, 0, c.volume ? "data" : "", c.claimTemplate);
        Cluster().settle();

        const long since = Cluster().lastRequest();
        CYmError e = handle->SnapshotApp(K8sUtils::FullResourceName(space, c.kind, c.name), "s1", "", "", false, false);
        if (c.fails) {
            ASSERT_TRUE(e.IsError()) << c.what;
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what;
            EXPECT_TRUE(Contains(Text(e), std::string(c.kind) + " [" + c.name + "] in namespace [" + space + "]"))
                << c.what << ": " << Text(e);
        } else {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        }
        for (const auto& r : Cluster().requests(since)) EXPECT_NE(r.method, "POST") << c.what << ": " << r.path;
        EXPECT_TRUE(Names(space, "volumesnapshots").empty()) << c.what;
    }
}

// A StatefulSet "web" of three (its claim template "vol", each claim holding its ordinal),
// scaled to `replicas`, beside the Deployment "other" mounting "vol-web-7", a claim of the
// template's shape made by hand without the set's labels, and the claim "cache" made by hand
// with the set's labels under a name of no template's.
void MakeScaledSet(const std::string& space, int replicas) {
    MakeWorkload(space, "StatefulSet", "web", 3, "", true);
    voltest::ClaimSpec labelled;
    labelled.labels = {{"app", "web"}};
    voltest::MakeClaim(space, voltest::ClaimJson("cache", labelled));
    voltest::MakeClaim(space, voltest::ClaimJson("vol-web-7"));
    Cluster().settle();
    MakeWorkload(space, "Deployment", "other", 1, "vol-web-7", false);
    Cluster().settle();
    for (int i = 0; i < 3; ++i)
        nqtest::writeFile(Cluster().volumePath(space, "vol-web-" + std::to_string(i)) + "/ordinal",
                          "ordinal " + std::to_string(i) + "\n");
    if (replicas == 3) return;
    ASSERT_EQ(Cluster().kubectl("scale statefulset web -n " + space + " --replicas=" + std::to_string(replicas)), 0);
    Cluster().settle();
}

// A set scaled down keeps the claims of the ordinals it took away: they are the set's,
// snapshotted, read through the workers of the restore and exported with it; a set at its full
// size is as it was, and one at zero still has no volume to cut. A claim of the template's shape
// without the set's labels, or with them under another name, stays out, and the Deployment
// beside it keeps its own claim.
TEST_F(ByApp, ASetScaledDownKeepsItsClaims) {
    struct Case {
        const char* what;
        int replicas;
        bool hooks;   // pre and post hooks, which run in the pods there are
        bool freeze;  // each file system frozen in a worker of its own
    };
    const Case cases[] = {
        {"scaled to two, frozen", 2, false, true},
        {"scaled to one, with hooks", 1, true, false},
        {"at its full size", 3, false, false},
        {"at zero", 0, false, false},
    };
    const std::vector<std::string> setClaims = {"vol-web-0", "vol-web-1", "vol-web-2"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string space = ns("keeps");
        ASSERT_NO_FATAL_FAILURE(MakeScaledSet(space, c.replicas));
        const std::string key = K8sUtils::FullResourceName(space, "StatefulSet", "web");

        K8sCluster snapshotting("default");
        const std::string hook = c.hooks ? "true" : "";
        CYmError e = snapshotting.SnapshotApp(key, "s1", hook, hook, c.freeze, true);
        std::vector<std::string> snapshots;
        if (c.replicas == 0) {
            ASSERT_TRUE(e.IsError());
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
        } else {
            ASSERT_FALSE(e.IsError()) << Text(e);
            snapshots = {"vol-web-0-s1", "vol-web-1-s1", "vol-web-2-s1"};
        }
        EXPECT_EQ(Names(space, "volumesnapshots"), snapshots);

        // Read through the restore's workers, from a host of its own.
        if (c.replicas != 0) {
            K8sCluster reading("default");
            e = reading.CreateAppFromSnapshot(key, "s1", true, false);
            ASSERT_FALSE(e.IsError()) << Text(e);
            K8sApp* worker = reading.GetWorker(key, "s1");
            ASSERT_NE(worker, nullptr);
            for (int i = 0; i < 3; ++i) {
                const std::string copy = "vol-web-" + std::to_string(i) + "-s1";
                EXPECT_TRUE(Contains(ReadAll(*worker, copy, ""), "ordinal " + std::to_string(i) + "\n")) << copy;
            }
            e = reading.DeleteSnapshotApp(key, "s1", true, true, false);
            ASSERT_FALSE(e.IsError()) << Text(e);
            Cluster().settle();
        }

        // The export holds the set's claims, at zero as before, and nothing of the others'.
        K8sCluster exporting("default");
        k8s_manifests_t set;
        e = exporting.ExportApp(key, set);
        ASSERT_FALSE(e.IsError()) << Text(e);
        std::vector<std::string> exported;
        for (const auto& entry : set) {
            std::string entryNs, kind, name, extra;
            K8sUtils::SplitResourceName(entry.first, entryNs, kind, name, extra);
            if (kind == "PersistentVolumeClaim") exported.push_back(name);
        }
        EXPECT_EQ(exported, setClaims);

        // The Deployment beside it snapshots its own claim alone.
        e = exporting.SnapshotApp(K8sUtils::FullResourceName(space, "Deployment", "other"), "s2", "", "", false, true);
        ASSERT_FALSE(e.IsError()) << Text(e);
        EXPECT_EQ(Names(space, "volumesnapshots"), std::vector<std::string>{"vol-web-7-s2"});
    }
}

// A set of three scaled to two, opened live, each step from a handle of its own: every volume
// it lists, the claim it keeps for the ordinal it took away among them, is read, listed (also
// against an earlier listing, and read since then against that listing) and written as a
// mounted one is. The claim no pod mounts is reached through a worker made for each call and
// gone after it; a scale-up finds the tree written there. A worker refused once fails its
// call naming the claim, leaving none, and the call asked again passes; a read of what changed
// through a handle that made no comparison, naming no listing, fails saying so.
TEST_F(ByApp, ALiveSetScaledDownStreamsEveryVolume) {
    const std::string space = ns("livekept");
    ASSERT_NO_FATAL_FAILURE(MakeScaledSet(space, 2));
    const std::string key = K8sUtils::FullResourceName(space, "StatefulSet", "web");
    const std::vector<std::string> claims = {"vol-web-0", "vol-web-1", "vol-web-2"};
    const auto live = [&](const std::string& claim) { return Cluster().volumePath(space, claim); };
    const auto noWorker = [&](const std::string& step) {
        EXPECT_EQ(Names(space, "pods", true), std::vector<std::string>{}) << step;
    };
    nqtest::TempDir tmp;
    for (const auto& claim : claims) {
        SCOPED_TRACE(claim);
        {
            K8sCluster reading("default");
            K8sApp* app = reading.GetApp(key);
            ASSERT_NE(app, nullptr);
            std::vector<std::string> listed;
            for (const auto& volume : app->GetInfo().volumes) listed.push_back(volume.meta.name);
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, claims);
            Untar(ReadAll(*app, claim, ""), tmp / ("read-" + claim));
            EXPECT_EQ(nqtest::describeTree(tmp / ("read-" + claim)), nqtest::describeTree(live(claim)));
        }
        noWorker("read");

        const std::string list = tmp / (claim + ".list");
        {
            K8sCluster listing("default");
            K8sApp* app = listing.GetApp(key);
            ASSERT_NE(app, nullptr);
            CYmError e = app->ListDir(claim, "", list, tmp / (claim + ".none"));
            ASSERT_FALSE(e.IsError()) << Text(e);
            EXPECT_EQ(Lines(list), std::vector<std::string>{"./ordinal"});
        }
        noWorker("listing");
        const std::string since = std::to_string(std::time(nullptr));
        nqtest::writeFile(live(claim) + "/added.txt", "added to " + claim + "\n");
        {
            K8sCluster changes("default");
            K8sApp* app = changes.GetApp(key);
            ASSERT_NE(app, nullptr);
            const std::string now = tmp / (claim + ".now"), deleted = tmp / (claim + ".deleted");
            CYmError e = app->ListDir(claim, list, now, deleted);
            ASSERT_FALSE(e.IsError()) << Text(e);
            EXPECT_EQ(Lines(now), (std::vector<std::string>{"./added.txt", "./ordinal"}));
            EXPECT_EQ(Lines(deleted), std::vector<std::string>{});
            // Against the listing it names, and against the one of its handle's comparison.
            e = app->ReadStream(claim, since, list);
            ASSERT_FALSE(e.IsError()) << Text(e);
            const auto drained = nqtest::drain(In(*app, claim));
            EXPECT_TRUE(drained.ok) << drained.error;
            e = app->GetVol(claim)->closeStream();
            EXPECT_FALSE(e.IsError()) << Text(e);
            Untar(drained.data, tmp / ("since-" + claim));
            EXPECT_EQ(nqtest::readFile(tmp / ("since-" + claim + "/added.txt")), "added to " + claim + "\n");
            EXPECT_TRUE(Contains(ReadAll(*app, claim, since), "added to " + claim + "\n"));
        }
        noWorker("read since");

        fs::create_directories(tmp / ("src-" + claim));
        nqtest::writeFile(tmp / ("src-" + claim + "/written.txt"), "written to " + claim + "\n");
        voltest::Shell("tar cf " + K8sUtils::ShellQuote(tmp / (claim + ".tar")) + " -C " +
                       K8sUtils::ShellQuote(tmp / ("src-" + claim)) + " .");
        {
            K8sCluster writing("default");
            K8sApp* app = writing.GetApp(key);
            ASSERT_NE(app, nullptr);
            CYmError e = app->WriteStream(claim);
            ASSERT_FALSE(e.IsError()) << Text(e);
            auto* out = dynamic_cast<std::ostream*>(app->GetVol(claim)->getStream());
            ASSERT_NE(out, nullptr);
            const std::string archive = nqtest::readFile(tmp / (claim + ".tar"));
            out->write(archive.data(), static_cast<std::streamsize>(archive.size()));
            e = app->GetVol(claim)->closeStream();
            EXPECT_FALSE(e.IsError()) << Text(e);
        }
        noWorker("write");
        EXPECT_EQ(nqtest::readFile(live(claim) + "/written.txt"), "written to " + claim + "\n");
    }

    // The kept claim's worker refused once: each call fails naming the claim and leaves none.
    {
        K8sCluster refused("default");
        K8sApp* app = refused.GetApp(key);
        ASSERT_NE(app, nullptr);
        const struct {
            const char* what;
            std::function<CYmError()> call;
        } calls[] = {
            {"read", [&] { return app->ReadStream("vol-web-2", ""); }},
            {"listing", [&] { return app->ListDir("vol-web-2", "", tmp / "refused.list", tmp / "refused.none"); }},
            {"write", [&] { return app->WriteStream("vol-web-2"); }},
        };
        for (const auto& c : calls) {
            Answer503("POST", "/api/v1/namespaces/" + space + "/pods");
            CYmError e = c.call();
            Cluster().clearFaults();
            Cluster().settle();
            ASSERT_TRUE(e.IsError()) << c.what;
            EXPECT_TRUE(Contains(Text(e), "claim [vol-web-2] is mounted by no pod of StatefulSet [web]"))
                << c.what << ": " << Text(e);
            noWorker(c.what);
        }
        // A handle that made no comparison names the earlier listing to read what changed.
        CYmError e = app->ReadStream("vol-web-2", std::to_string(std::time(nullptr) - 1));
        ASSERT_TRUE(e.IsError());
        EXPECT_TRUE(Contains(Text(e), "keeps none; name the earlier listing")) << Text(e);
        noWorker("a read since without a listing");
        EXPECT_TRUE(Contains(ReadAll(*app, "vol-web-2", ""), "written to vol-web-2\n")) << "asked again";
    }
    noWorker("asked again");

    ASSERT_EQ(Cluster().kubectl("scale statefulset web -n " + space + " --replicas=3"), 0);
    Cluster().settle();
    EXPECT_EQ(voltest::ExecInPod(space, "web-2", std::string("cat ") + kMountPath + "/written.txt"),
              "written to vol-web-2\n");
}

// A claim the set keeps that is bound to no volume (here made as the controller would, with
// the set's labels, of a class nothing provisions) cannot be snapshotted: a strict snapshot
// fails naming it and leaves nothing; one that is not strict takes the others, and its restore
// starts no worker on it, which would never run.
TEST_F(ByApp, AKeptClaimThatCannotBeTaken) {
    const std::string space = ns("keptunbound");
    ASSERT_NO_FATAL_FAILURE(MakeScaledSet(space, 1));
    voltest::ClaimSpec unbound;
    unbound.labels = {{"app", "web"}};
    unbound.storageClass = nqtest::Unique("noclass");
    voltest::MakeClaim(space, voltest::ClaimJson("vol-web-5", unbound));
    Cluster().settle();
    ASSERT_EQ(voltest::Phase(space, "vol-web-5"), "Pending");
    const std::string key = K8sUtils::FullResourceName(space, "StatefulSet", "web");

    CYmError e = K8sCluster("default").SnapshotApp(key, "s1", "", "", false, true);
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 92) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "claim [vol-web-5] is not bound to a volume")) << Text(e);
    EXPECT_TRUE(Names(space, "volumesnapshots").empty());

    K8sCluster lenient("default");
    e = lenient.SnapshotApp(key, "s1", "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Names(space, "volumesnapshots"),
              (std::vector<std::string>{"vol-web-0-s1", "vol-web-1-s1", "vol-web-2-s1"}));
    e = lenient.CreateAppFromSnapshot(key, "s1", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Names(space, "persistentvolumeclaims", true),
              (std::vector<std::string>{"vol-web-0-s1", "vol-web-1-s1", "vol-web-2-s1"}));
    EXPECT_EQ(Names(space, "pods", true), (std::vector<std::string>{"vol-web-0-s1", "vol-web-1-s1", "vol-web-2-s1"}));
    e = lenient.DeleteSnapshotApp(key, "s1", true, true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
        EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << plural;
}

// A step on a kept claim refused once (its snapshot's create, its worker's create, the last
// of three) fails the call, which leaves nothing of its own; asked again from a new host, the
// snapshot and its restore take every claim the set keeps.
TEST_F(ByApp, AKeptClaimsStepRefusedOnce) {
    struct Case {
        const char* what;
        const char* path;  // under the namespace
        bool atRestore;    // else at the snapshot
    };
    const Case cases[] = {
        {"its snapshot's create", "/apis/snapshot.storage.k8s.io/v1/namespaces/$NS/volumesnapshots", false},
        {"its worker's create", "/api/v1/namespaces/$NS/pods", true},
    };
    const std::vector<std::string> copies = {"vol-web-0-s1", "vol-web-1-s1", "vol-web-2-s1"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string space = ns("keptrefused");
        ASSERT_NO_FATAL_FAILURE(MakeScaledSet(space, 1));
        const std::string key = K8sUtils::FullResourceName(space, "StatefulSet", "web");
        std::string path = c.path;
        path.replace(path.find("$NS"), 3, space);
        {
            K8sCluster first("default");
            if (!c.atRestore) Answer503("POST", path, 3);
            CYmError e = first.SnapshotApp(key, "s1", "", "", false, true);
            if (!c.atRestore) {
                Cluster().clearFaults();
                Cluster().settle();
                ASSERT_TRUE(e.IsError());
                EXPECT_EQ(Names(space, "volumesnapshots", true), std::vector<std::string>{});
            } else {
                ASSERT_FALSE(e.IsError()) << Text(e);
                Answer503("POST", path, 3);
                e = first.CreateAppFromSnapshot(key, "s1", true, false);
                Cluster().clearFaults();
                Cluster().settle();
                ASSERT_TRUE(e.IsError());
            }
        }
        K8sCluster again("default");
        if (!c.atRestore) {
            CYmError e = again.SnapshotApp(key, "s1", "", "", false, true);
            ASSERT_FALSE(e.IsError()) << Text(e);
        }
        CYmError e = again.CreateAppFromSnapshot(key, "s1", true, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        EXPECT_EQ(Names(space, "pods", true), copies);
        K8sApp* worker = again.GetWorker(key, "s1");
        ASSERT_NE(worker, nullptr);
        EXPECT_TRUE(Contains(ReadAll(*worker, "vol-web-2-s1", ""), "ordinal 2\n"));
        e = again.DeleteSnapshotApp(key, "s1", true, true, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        Cluster().settle();
        for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
            EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << plural;
    }
}

// A Helm release of two workloads: "<release>-a" mounts the claim "outside", which the
// release does not make; "<release>-b", read after it, has none.
const char kTwoWorkloads[] = R"(---
apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}-a}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-a}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}-a}}
    spec:
      containers:
      - {name: main, image: busybox, command: [sleep, "3600"], volumeMounts: [{name: d, mountPath: /data}]}
      volumes: [{name: d, persistentVolumeClaim: {claimName: outside}}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}-b}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-b}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}-b}}
    spec:
      containers: [{name: main, image: busybox, command: [sleep, "3600"]}]
)";

// A workload scaled to zero after its snapshot has no pod to find its claims through: where
// it has claims (a Helm release as soon as any of its workloads has), a restore of it fails
// naming it and makes nothing, as a snapshot does. Without claims both succeed.
TEST_F(ByApp, NothingRestoredOfAWorkloadScaledToZero) {
    const std::string space = ns("zerorestore");
    voltest::MakeClaim(space, voltest::ClaimJson("data"));
    voltest::MakeClaim(space, voltest::ClaimJson("outside"));
    Cluster().settle();
    nqtest::HelmChart chart("twoworkloads", kTwoWorkloads);
    auto workload = [&](const char* kind, const char* name, bool claim, bool claimTemplate) {
        return [=] { MakeWorkload(space, kind, name, 1, claim ? "data" : "", claimTemplate); };
    };
    const struct {
        const char* what;
        const char* kind;
        const char* name;
        std::function<void()> make;
        const char* scaled;  // what kubectl scales to zero
        bool fails;
    } cases[] = {
        {"a Deployment with a claim", "Deployment", "web", workload("Deployment", "web", true, false),
         "deployment/web", true},
        {"a StatefulSet with a claim template", "StatefulSet", "db", workload("StatefulSet", "db", false, true),
         "statefulset/db", true},
        {"a Deployment without claims", "Deployment", "bare", workload("Deployment", "bare", false, false),
         "deployment/bare", false},
        {"a Helm release whose first workload has a claim", "HelmChart", "rel",
         [&] {
             std::string out;
             CYmError e = chart.Install(Cluster(), "rel", space, "", &out);
             ASSERT_FALSE(e.IsError()) << out;
         },
         "deployment/rel-a", true},
    };
    for (const auto& c : cases) {
        c.make();
        Cluster().settle();
        const std::string key = K8sUtils::FullResourceName(space, c.kind, c.name);
        CYmError e = handle->SnapshotApp(key, "s1", "", "", false, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        ASSERT_EQ(Cluster().kubectl("scale " + std::string(c.scaled) + " -n " + space + " --replicas=0"), 0) << c.what;
        Cluster().settle();
        const std::vector<std::string> snapshots = Names(space, "volumesnapshots");

        // Another run, which finds the workload as it is now.
        K8sCluster later("default");
        const long since = Cluster().lastRequest();
        const struct {
            const char* operation;
            CYmError result;
        } results[] = {
            {"restore", later.CreateAppFromSnapshot(key, "s1", true, false)},
            {"snapshot", later.SnapshotApp(key, "s2", "", "", false, false)},
        };
        for (const auto& r : results) {
            if (!c.fails) {
                EXPECT_FALSE(r.result.IsError()) << c.what << ", " << r.operation << ": " << Text(r.result);
                continue;
            }
            EXPECT_TRUE(r.result.IsError()) << c.what << ", " << r.operation;
            EXPECT_EQ(RJErrorUtil::GetErrNo(r.result), -1) << c.what << ", " << r.operation;
            EXPECT_TRUE(Contains(Text(r.result), std::string(c.kind) + " [" + c.name + "] in namespace [" + space +
                                                     "] has claims but none of them was found in a running pod: "
                                                     "nothing to " + r.operation))
                << c.what << ": " << Text(r.result);
        }
        for (const auto& r : Cluster().requests(since)) EXPECT_NE(r.method, "POST") << c.what << ": " << r.path;
        EXPECT_EQ(Names(space, "pods", true), std::vector<std::string>{}) << c.what << ": no worker";
        EXPECT_EQ(Names(space, "persistentvolumeclaims", true), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(Names(space, "volumesnapshots"), snapshots) << c.what;
    }
}

// Without a pod of the workload no volume is loaded, but what the library made under the
// snapshot name is there all the same, marked as made for it: it goes whether the workload is
// scaled to zero or gone.
TEST_F(ByApp, DeletingForAWorkloadWithoutPods) {
    struct Case {
        const char* what;
        const char* kind;
        const char* name;
        bool claimTemplate;  // else the pod template mounts the claim "data"
        bool deleted;        // else scaled to zero
    };
    const Case cases[] = {
        {"a Deployment scaled to zero", "Deployment", "web", false, false},
        {"a StatefulSet scaled to zero", "StatefulSet", "db", true, false},
        {"a Deployment deleted", "Deployment", "gone", false, true},
    };
    for (const auto& c : cases) {
        const std::string space = ns("nopods");
        if (!c.claimTemplate) voltest::MakeClaim(space, voltest::ClaimJson("data"));
        Cluster().settle();
        MakeWorkload(space, c.kind, c.name, 1, c.claimTemplate ? "" : "data", c.claimTemplate);
        Cluster().settle();
        const std::string key = K8sUtils::FullResourceName(space, c.kind, c.name);
        CYmError e = handle->SnapshotApp(key, "s1", "", "", false, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        e = handle->CreateAppFromSnapshot(key, "s1", true, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        const std::string made = std::string(c.claimTemplate ? "vol-db-0" : "data") + "-s1";
        for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
            ASSERT_EQ(Names(space, plural, true), std::vector<std::string>{made}) << c.what << ": " << plural;

        const std::string path = WorkloadPath(space, c.kind, c.name);
        int code = 0;
        if (c.deleted) {
            Cluster().api("DELETE", path, value::null(), &code);
        } else {
            value workload = voltest::Get(path);
            workload["spec"]["replicas"] = value::number(0);
            Cluster().api("PUT", path, workload, &code);
        }
        ASSERT_EQ(code, 200) << c.what;
        Cluster().settle();

        // A later call, whose registry holds nothing the earlier ones loaded.
        K8sCluster later("default");
        e = later.DeleteSnapshotApp(key, "s1", true, true, false);
        Cluster().settle();
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
            EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << c.what << ": " << plural;
    }
}

// The marks of the library's objects of a snapshot name taken off, as on objects made
// before the library marked them.
void Unmark(const std::string& space, const std::string& snapName) {
    const std::string suffix = "-" + snapName;
    const struct {
        const char* plural;
        std::function<std::string(const std::string&)> path;
    } kinds[] = {
        {"pods", [&](const std::string& name) { return "/api/v1/namespaces/" + space + "/pods/" + name; }},
        {"persistentvolumeclaims", [&](const std::string& name) { return voltest::ClaimPath(space, name); }},
        {"volumesnapshots", [&](const std::string& name) { return voltest::SnapshotPath("v1", space, name); }},
    };
    for (const auto& kind : kinds) {
        for (const auto& name : Names(space, kind.plural, true)) {
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            value object = voltest::Get(kind.path(name));
            value& meta = object["metadata"];
            const auto drop = [&](const char* map, const char* key) {
                if (meta.has_field(map) && meta.at(map).has_field(key)) meta[map].erase(key);
            };
            drop("labels", "nq-backup-app");
            drop("annotations", "nq-backup-app");
            drop("annotations", "nq-backup-snapshot");
            int code = 0;
            Cluster().api("PUT", kind.path(name), object, &code);
            ASSERT_EQ(code, 200) << name;
        }
    }
}

// A Helm release of two Deployments, "<release>-a" and "<release>-b", mounting the claims
// "ca" and "cb".
const char kTwoWorkloadsWithClaims[] = R"(---
apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}-a}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-a}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}-a}}
    spec:
      containers:
      - {name: main, image: busybox, command: [sleep, "3600"], volumeMounts: [{name: d, mountPath: /data}]}
      volumes: [{name: d, persistentVolumeClaim: {claimName: ca}}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}-b}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-b}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}-b}}
    spec:
      containers:
      - {name: main, image: busybox, command: [sleep, "3600"], volumeMounts: [{name: d, mountPath: /data}]}
      volumes: [{name: d, persistentVolumeClaim: {claimName: cb}}]
)";

// A removal's answer: a failure with errno -1 saying `error`, or a success for "".
void ExpectRemoval(const CYmError& e, const char* what, const char* error) {
    if (*error) {
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), error)) << what << ": " << Text(e);
    } else {
        EXPECT_FALSE(e.IsError()) << what << ": " << Text(e);
    }
}

// What the library makes for an application's snapshot is marked with the application: its
// removal takes what is marked for it, whatever its pods are now, and leaves what is marked
// for another application of the same snapshot name. Objects made before the mark go by
// today's names, where a StatefulSet's claim template counts a claim of its shape only when
// the claim carries the set's selector labels; without the application they cannot be told.
TEST_F(ByApp, RemovalTakesWhatIsMarkedForTheApplication) {
    nqtest::HelmChart chart("twoclaims", kTwoWorkloadsWithClaims);
    const auto scale = [](const std::string& what, int replicas) {
        return [=](const std::string& space) {
            const std::string to = " --replicas=" + std::to_string(replicas);
            ASSERT_EQ(Cluster().kubectl("scale " + what + " -n " + space + to), 0) << what;
        };
    };
    // A StatefulSet web of `replicas` with the claim template "vol", and the Deployment other
    // mounting "vol-web-7", a claim of the template's shape.
    const auto setBesideOther = [](int replicas) {
        return [=](const std::string& space) {
            MakeWorkload(space, "StatefulSet", "web", replicas, "", true);
            voltest::MakeClaim(space, voltest::ClaimJson("vol-web-7"));
            Cluster().settle();
            MakeWorkload(space, "Deployment", "other", 1, "vol-web-7", false);
        };
    };
    const auto twoDeployments = [](const std::string& space) {
        voltest::MakeClaim(space, voltest::ClaimJson("a"));
        voltest::MakeClaim(space, voltest::ClaimJson("b"));
        Cluster().settle();
        MakeWorkload(space, "Deployment", "one", 1, "a", false);
        MakeWorkload(space, "Deployment", "two", 1, "b", false);
    };
    const auto deleteOne = [](const std::string& space) {
        ASSERT_EQ(Cluster().kubectl("delete deployment one -n " + space), 0);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::vector<std::string> apps;  // kind/name, snapshotted and restored in turn; the first is removed
        std::function<void(const std::string&)> change;
        bool unmarked;            // the marks are taken off
        const char* error;        // what the removal fails with, "" for success
        std::vector<std::string> left;  // the library's objects of the name left, sorted
    };
    const Case cases[] = {
        {"a StatefulSet scaled from two to one", setBesideOther(2), {"StatefulSet/web"},
         scale("statefulset/web", 1), false, "", {}},
        {"a StatefulSet scaled to zero beside another's claim of its shape", setBesideOther(1),
         {"StatefulSet/web", "Deployment/other"}, scale("statefulset/web", 0), false, "", {"vol-web-7-s1"}},
        {"the same, made before the mark", setBesideOther(1), {"StatefulSet/web", "Deployment/other"},
         scale("statefulset/web", 0), true, "", {"vol-web-7-s1"}},
        {"two applications under one name, one deleted", twoDeployments, {"Deployment/one", "Deployment/two"},
         deleteOne, false, "", {"b-s1"}},
        // Without the application nor anything marked for it, nothing says which are its claims.
        {"the same, made before the mark", twoDeployments, {"Deployment/one", "Deployment/two"}, deleteOne, true, "",
         {"a-s1", "b-s1"}},
        {"a Helm release of two workloads with claims scaled to zero",
         [&](const std::string& space) {
             voltest::MakeClaim(space, voltest::ClaimJson("ca"));
             voltest::MakeClaim(space, voltest::ClaimJson("cb"));
             Cluster().settle();
             std::string out;
             CYmError e = chart.Install(Cluster(), "rel", space, "", &out);
             ASSERT_FALSE(e.IsError()) << out;
         },
         {"HelmChart/rel"},
         [&](const std::string& space) {
             scale("deployment/rel-a", 0)(space);
             scale("deployment/rel-b", 0)(space);
         },
         false, "", {}},
    };
    for (const auto& c : cases) {
        const std::string space = ns("marked");
        c.make(space);
        Cluster().settle();
        std::vector<std::string> keys;
        for (const auto& app : c.apps) {
            const auto slash = app.find('/');
            keys.push_back(K8sUtils::FullResourceName(space, app.substr(0, slash), app.substr(slash + 1)));
            CYmError e = handle->SnapshotApp(keys.back(), "s1", "", "", false, false);
            ASSERT_FALSE(e.IsError()) << c.what << ", " << app << ": " << Text(e);
            e = handle->CreateAppFromSnapshot(keys.back(), "s1", true, false);
            ASSERT_FALSE(e.IsError()) << c.what << ", " << app << ": " << Text(e);
        }
        Cluster().settle();
        c.change(space);
        Cluster().settle();
        if (c.unmarked) Unmark(space, "s1");

        // A later call, whose registry holds nothing the earlier ones loaded.
        K8sCluster later("default");
        CYmError e = later.DeleteSnapshotApp(keys.front(), "s1", true, true, false);
        Cluster().settle();
        ExpectRemoval(e, c.what, c.error);
        for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
            EXPECT_EQ(Names(space, plural, true), c.left) << c.what << ": " << plural;
    }
}

// Two applications sharing a claim, snapshotted under one name, make the same names: what the
// library made for the first is the first's alone. The second's cut, restore, workers and
// export fail naming the object and what it was made for; the first's restore still serves
// the data of its own cut, and the second's removal leaves it.
TEST_F(ByApp, ASnapshotNameOfTwoApplicationsSharingAClaim) {
    const struct {
        const char* what;
        std::function<CYmError(K8sCluster&, const std::string& key)> call;  // by the second application
        std::string object;                                                    // what it names
        const char* outcome;
    } cases[] = {
        {"the cut", [](K8sCluster& c, const std::string& key) { return c.SnapshotApp(key, "s", "", "", false, false); },
         "VolumeSnapshot [data-s]", "left as it is"},
        {"the restore",
         [](K8sCluster& c, const std::string& key) { return c.CreateAppFromSnapshot(key, "s", true, false); },
         "VolumeSnapshot [data-s]", "not restored from"},
        {"workers on the claims themselves",
         [](K8sCluster& c, const std::string& key) { return c.CreateAppFromSnapshot(key, "s", false, false); },
         "Pod [data-s]", "left as it is"},
        {"the export of the snapshots",
         [](K8sCluster& c, const std::string& key) {
             K8sApp* app = c.GetApp(key);
             if (!app) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "not opened");
             std::string space, kind, name, extra;
             K8sUtils::SplitResourceName(key, space, kind, name, extra);
             return app->ExportSnaps(k8s_meta_t("s", "Pod", space));
         },
         "VolumeSnapshot [data-s]", "not exported"},
    };
    for (const auto& c : cases) {
        const std::string space = ns("shared");
        voltest::MakeClaim(space, voltest::ClaimJson("data"));
        Cluster().settle();
        MakeWorkload(space, "Deployment", "appx", 1, "data", false);
        MakeWorkload(space, "Deployment", "appy", 1, "data", false);
        Cluster().settle();
        const std::string appx = K8sUtils::FullResourceName(space, "Deployment", "appx");
        const std::string appy = K8sUtils::FullResourceName(space, "Deployment", "appy");
        const std::string live = Cluster().volumePath(space, "data") + "/f";
        nqtest::writeFile(live, "at the first's cut\n");
        ASSERT_FALSE(handle->SnapshotApp(appx, "s", "", "", false, false).IsError()) << c.what;
        ASSERT_FALSE(handle->CreateAppFromSnapshot(appx, "s", true, false).IsError()) << c.what;
        Cluster().settle();
        nqtest::writeFile(live, "later\n");
        const std::string podPath = "/api/v1/namespaces/" + space + "/pods/data-s";
        const std::string pod = Uid(voltest::Get(podPath)), clone = Uid(voltest::Get(voltest::ClaimPath(space, "data-s"))),
                          snapshot = Uid(Snapshot(space, "data-s"));
        ASSERT_FALSE(pod.empty() || clone.empty() || snapshot.empty()) << c.what;

        K8sCluster second("default");
        CYmError e = c.call(second, appy);
        Cluster().settle();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), c.object + " in namespace [" + space +
                                          "] was made by a backup for snapshot [s] of Deployment [appx], not for "
                                          "snapshot [s] of Deployment [appy]; " + c.outcome))
            << c.what << ": " << Text(e);
        EXPECT_EQ(Uid(voltest::Get(podPath)), pod) << c.what;
        EXPECT_EQ(Uid(voltest::Get(voltest::ClaimPath(space, "data-s"))), clone) << c.what;
        EXPECT_EQ(Uid(Snapshot(space, "data-s")), snapshot) << c.what;

        // The second's removal takes nothing of the first's.
        K8sCluster removal("default");
        e = removal.DeleteSnapshotApp(appy, "s", true, true, false);
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Cluster().settle();
        EXPECT_EQ(Uid(voltest::Get(podPath)), pod) << c.what;
        EXPECT_EQ(Uid(voltest::Get(voltest::ClaimPath(space, "data-s"))), clone) << c.what;
        EXPECT_EQ(Uid(Snapshot(space, "data-s")), snapshot) << c.what;

        // The first's restore, made again by a later call, is of its own cut.
        K8sCluster later("default");
        e = later.CreateAppFromSnapshot(appx, "s", true, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        K8sApp* worker = later.GetWorker(appx, "s");
        ASSERT_NE(worker, nullptr) << c.what;
        EXPECT_TRUE(Contains(ReadAll(*worker, "data-s", ""), "at the first's cut")) << c.what;
        e = later.DeleteSnapshotApp(appx, "s", true, true, false);
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Cluster().settle();
        for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
            EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << c.what << ": " << plural;
    }
}

// A custom resource Widget `name` of a definition of its own, owning the Deployment "d1"
// whose pod mounts the claim "data"; the definition's name is returned, for its removal.
std::string MakeWidgetWithADeployment(const std::string& ns, const std::string& name) {
    const std::string group = nqtest::Unique("w") + ".owned.io";
    value crd = value::object();
    crd["apiVersion"] = value::string("apiextensions.k8s.io/v1");
    crd["kind"] = value::string("CustomResourceDefinition");
    crd["metadata"]["name"] = value::string("widgets." + group);
    crd["spec"]["group"] = value::string(group);
    crd["spec"]["scope"] = value::string("Namespaced");
    crd["spec"]["names"]["plural"] = value::string("widgets");
    crd["spec"]["names"]["singular"] = value::string("widget");
    crd["spec"]["names"]["kind"] = value::string("Widget");
    crd["spec"]["names"]["listKind"] = value::string("WidgetList");
    value version = value::object();
    version["name"] = value::string("v1");
    version["served"] = value::boolean(true);
    version["storage"] = value::boolean(true);
    version["schema"]["openAPIV3Schema"]["type"] = value::string("object");
    version["schema"]["openAPIV3Schema"]["x-kubernetes-preserve-unknown-fields"] = value::boolean(true);
    crd["spec"]["versions"] = value::array({version});
    voltest::Create("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd);
    Cluster().settle();
    value widget = value::object();
    widget["apiVersion"] = value::string(group + "/v1");
    widget["kind"] = value::string("Widget");
    widget["metadata"]["name"] = value::string(name);
    const value made = voltest::Create("/apis/" + group + "/v1/namespaces/" + ns + "/widgets", widget);
    value deployment =
        voltest::WorkloadJson("Deployment", "d1", 1, voltest::PodJson("", {voltest::Container("main", {{"vol", kMountPath}})},
                                                                      {{"vol", "data"}}));
    value owner = value::object();
    owner["apiVersion"] = value::string(group + "/v1");
    owner["kind"] = value::string("Widget");
    owner["name"] = value::string(name);
    owner["uid"] = value::string(Uid(made));
    deployment["metadata"]["ownerReferences"] = value::array({owner});
    voltest::Create(WorkloadPath(ns, "Deployment", ""), deployment);
    return "widgets." + group;
}

// An application that is there but cannot be loaded (a custom resource whose Deployment an
// operator deleted, a Deployment whose claim only an init container mounts now), or that is
// gone, is no reason to keep what the library marked as made for its snapshot: a removal
// takes it. An object that carries no mark is counted as possibly the application's only when
// it is named for one of its claims, known from its marked objects or its templates: then the
// call fails naming it; any other (an unrelated claim "other-<snapshot>" of the library's
// label) is left alone and fails nothing.
TEST_F(ByApp, RemovalWithoutALoadedApplication) {
    std::vector<std::string> definitions;
    const auto onlyInitMounts = [](const std::string& space) {
        const std::string path = WorkloadPath(space, "Deployment", "web");
        value workload = voltest::Get(path);
        value& spec = workload["spec"]["template"]["spec"];
        spec["initContainers"] = value::array({voltest::Container("init", {{"vol", "/init"}})});
        spec["containers"] = value::array({voltest::Container("main", {})});
        int code = 0;
        Cluster().api("PUT", path, workload, &code);
        ASSERT_EQ(code, 200);
    };
    const auto deleteWeb = [](const std::string& space) {
        ASSERT_EQ(Cluster().kubectl("delete deployment web -n " + space), 0);
    };
    const auto other = [](const std::string& space) {
        voltest::ClaimSpec spec;
        spec.labels = {{"nq-backup-admin", ""}};
        voltest::MakeClaim(space, voltest::ClaimJson("other-s1", spec));
    };
    using Left = std::map<std::string, std::vector<std::string>>;  // plural -> the library's objects left
    struct Case {
        const char* what;
        bool widget;  // else the Deployment web mounting "data"
        std::function<void(const std::string&)> change;
        bool openFails;  // opening the application fails (it is there), rather than finding it gone
        bool unmarked;  // the marks are taken off
        bool beside;    // an unrelated claim "other-s1" of the library's label is there
        const char* error;
        Left left;
        bool refused = false;  // the reads of the Deployments are refused during the removal
    };
    const Left unmarkedLeft = {
        {"pods", {"data-s1"}}, {"persistentvolumeclaims", {"data-s1", "other-s1"}}, {"volumesnapshots", {"data-s1"}}};
    const Case cases[] = {
        {"a custom resource whose Deployment was deleted", true,
         [](const std::string& space) { ASSERT_EQ(Cluster().kubectl("delete deployment d1 -n " + space), 0); }, true,
         false, false, "", {}},
        {"a Deployment whose claim only an init container mounts", false, onlyInitMounts, true, false, false, "", {}},
        {"a Deployment deleted, beside an unrelated claim of the snapshot name", false, deleteWeb, false, false, true, "",
         {{"persistentvolumeclaims", {"other-s1"}}}},
        {"a Deployment whose claim only an init container mounts, made before the mark, beside the same", false,
         onlyInitMounts, true, true, true, "were its cannot be told (Pod data-s1, PersistentVolumeClaim data-s1, "
                                            "VolumeSnapshot data-s1)",
         unmarkedLeft},
        // What its templates say cannot be read: nothing is taken for not its own.
        {"the same, its Deployment's reads refused", false, onlyInitMounts, true, true, true,
         "cannot tell whether Deployment [web] exists", unmarkedLeft, true},
    };
    for (const auto& c : cases) {
        const std::string space = ns("unloaded");
        voltest::MakeClaim(space, voltest::ClaimJson("data"));
        Cluster().settle();
        std::string key;
        if (c.widget) {
            definitions.push_back(MakeWidgetWithADeployment(space, "w1"));
            key = K8sUtils::FullResourceName(space, "crd-" + definitions.back(), "w1");
        } else {
            MakeWorkload(space, "Deployment", "web", 1, "data", false);
            key = K8sUtils::FullResourceName(space, "Deployment", "web");
        }
        Cluster().settle();
        CYmError e = handle->SnapshotApp(key, "s1", "", "", false, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        e = handle->CreateAppFromSnapshot(key, "s1", true, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Cluster().settle();
        c.change(space);
        Cluster().settle();
        if (c.unmarked) Unmark(space, "s1");
        if (c.beside) other(space);
        Cluster().settle();
        {
            K8sCluster probe("default");
            K8sApp* app = nullptr;
            EXPECT_EQ(probe.GetApp(key, app).IsError(), c.openFails) << c.what;
            EXPECT_EQ(app, nullptr) << c.what << ": the application is not loaded";
        }

        // A later call, whose registry holds nothing the earlier ones loaded.
        if (c.refused) {
            nqtest::Fault fault;
            fault.method = "GET";
            fault.path = WorkloadPath(space, "Deployment", "");
            fault.times = -1;
            fault.status = 503;
            Cluster().addFault(fault);
        }
        K8sCluster later("default");
        e = later.DeleteSnapshotApp(key, "s1", true, true, false);
        Cluster().clearFaults();
        Cluster().settle();
        ExpectRemoval(e, c.what, c.error);
        for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"}) {
            auto left = c.left.find(plural);
            EXPECT_EQ(Names(space, plural, true), left == c.left.end() ? std::vector<std::string>{} : left->second)
                << c.what << ": " << plural;
        }
    }
    for (const auto& definition : definitions) {
        int code = 0;
        Cluster().api("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" + definition, value::null(),
                      &code);
        EXPECT_EQ(code, 200) << definition;
    }
    Cluster().settle();
}

// Workers left from a restore under the snapshot's name go, with their claims, snapshots and
// registry entry, before the snapshot is taken again; workers of only some claims are no
// worker, and are left alone.
TEST_F(ByApp, LeftoverWorkersGoFirst) {
    const std::string space = ns("leftover");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    const std::string key = GroupKey(space, "g");
    ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError());
    ASSERT_FALSE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError());
    ASSERT_NE(handle->GetWorker(key, "s1"), nullptr);
    const std::string earlier = Uid(Snapshot(space, "a-s1"));

    CYmError e = handle->SnapshotApp(key, "s1", "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    EXPECT_EQ(Names(space, "pods"), (std::vector<std::string>{"pod-a", "pod-b"}));
    EXPECT_EQ(Names(space, "persistentvolumeclaims"), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(Uid(Snapshot(space, "a-s1")), earlier);
    EXPECT_FALSE(Snapshot(space, "b-s1").is_null());
    EXPECT_EQ(handle->GetWorker(key, "s1"), nullptr) << "the registry forgot the worker";

    // A worker pod of a alone.
    K8sApp* app = handle->GetApp(key);
    ASSERT_NE(app, nullptr);
    ASSERT_FALSE(app->CreateWorker(k8s_meta_t("s3", "Pod", space), K8S_VOL_MOUNT_FS, false, true).IsError());
    int code = 0;
    Cluster().api("DELETE", "/api/v1/namespaces/" + space + "/pods/b-s3", value::null(), &code);
    Cluster().settle();
    const std::string alone = Uid(voltest::Get("/api/v1/namespaces/" + space + "/pods/a-s3"));
    ASSERT_FALSE(alone.empty());
    e = handle->SnapshotApp(key, "s3", "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Uid(voltest::Get("/api/v1/namespaces/" + space + "/pods/a-s3")), alone);
}

// A worker left under the snapshot's name by an earlier run goes with its pods and clones
// before a restore, never with the snapshots that restore is of, even when asked to delete
// snapshots: the clones are made again from the same cut.
TEST_F(ByApp, ALeftoverWorkerNeverTakesTheSnapshotsToRestore) {
    const std::string space = ns("keepsnap");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    const std::string key = GroupKey(space, "g");
    const std::string live = Cluster().volumePath(space, "a");
    nqtest::writeFile(live + "/f", "at the cut\n");
    ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError());
    const std::string snapA = Uid(Snapshot(space, "a-s1")), snapB = Uid(Snapshot(space, "b-s1"));
    ASSERT_FALSE(snapA.empty() || snapB.empty());
    ASSERT_FALSE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError());
    nqtest::writeFile(live + "/f", "after the cut\n");

    for (const bool deleteSnap : {false, true}) {
        const std::string clone = Uid(voltest::Get(voltest::ClaimPath(space, "a-s1")));
        ASSERT_FALSE(clone.empty()) << deleteSnap;
        // Another run: its registry knows nothing of the worker, which it finds by its pods.
        K8sCluster later("default");
        CYmError e = later.CreateAppFromSnapshot(key, "s1", true, deleteSnap);
        ASSERT_FALSE(e.IsError()) << deleteSnap << ": " << Text(e);
        Cluster().settle();
        EXPECT_EQ(Uid(Snapshot(space, "a-s1")), snapA) << deleteSnap;
        EXPECT_EQ(Uid(Snapshot(space, "b-s1")), snapB) << deleteSnap;
        EXPECT_NE(Uid(voltest::Get(voltest::ClaimPath(space, "a-s1"))), clone) << deleteSnap << ": a clone made anew";
        EXPECT_EQ(nqtest::readFile(Cluster().volumePath(space, "a-s1") + "/f"), "at the cut\n") << deleteSnap;
        EXPECT_EQ(Names(space, "pods", true), (std::vector<std::string>{"a-s1", "b-s1"})) << deleteSnap;
    }
}

// A claim whose storage cannot be snapshotted is skipped by the snapshot, and so by the
// restore: the other claim is restored and read from its clone; the one skipped gets its
// worker on the claim itself, as a restore without clones does.
TEST_F(ByApp, AClaimThatCannotBeSnapshottedLeavesTheOthersRestored) {
    const std::string space = ns("mixed");
    const std::string nocsi = nqtest::Unique("nocsi");
    value sc = value::object();
    sc["metadata"]["name"] = value::string(nocsi);
    sc["provisioner"] = value::string("example.com/none");
    voltest::Create("/apis/storage.k8s.io/v1/storageclasses", sc);
    // Bound by hand, as a volume nothing provisions is.
    value pv = value::object();
    pv["metadata"]["name"] = value::string(nqtest::Unique("static"));
    pv["spec"]["capacity"]["storage"] = value::string("1Gi");
    pv["spec"]["accessModes"] = value::array({value::string("ReadWriteOnce")});
    pv["spec"]["storageClassName"] = value::string(nocsi);
    pv["spec"]["volumeMode"] = value::string("Filesystem");
    pv["spec"]["hostPath"]["path"] = value::string("/tmp/" + nocsi);
    pv["spec"]["claimRef"]["namespace"] = value::string(space);
    pv["spec"]["claimRef"]["name"] = value::string("c");
    voltest::Create("/api/v1/persistentvolumes", pv);
    ASSERT_FALSE(K8sVol::Init().IsError());
    AppClaim skipped{"c"};
    skipped.storageClass = nocsi;
    MakeGroup(space, "g", {{"a"}, skipped});
    ASSERT_EQ(voltest::Phase(space, "c"), "Bound");
    nqtest::writeFile(Cluster().volumePath(space, "a") + "/f", "a at the cut\n");
    const std::string key = GroupKey(space, "g");

    CYmError e = handle->SnapshotApp(key, "s1", "", "", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Names(space, "volumesnapshots"), std::vector<std::string>{"a-s1"});
    e = handle->CreateAppFromSnapshot(key, "s1", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Names(space, "persistentvolumeclaims", true), std::vector<std::string>{"a-s1"});
    EXPECT_EQ(Names(space, "pods", true), (std::vector<std::string>{"a-s1", "c-s1"}));
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(space, "a-s1") + "/f"), "a at the cut\n");
    K8sApp* worker = handle->GetWorker(key, "s1");
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(Contains(ReadAll(*worker, "a-s1", ""), "a at the cut")) << "a read from its clone";

    e = handle->DeleteSnapshotApp(key, "s1", true, true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
        EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << plural;
    EXPECT_EQ(Names(space, "persistentvolumeclaims"), (std::vector<std::string>{"a", "c"}));
}

TEST_F(ByApp, RestoreThenDeleteLeavesNothingOfOurs) {
    const std::string space = ns("cycle");
    MakeGroup(space, "g", {{"a"}, {"k", true, "64Mi"}});
    const std::string key = GroupKey(space, "g");
    ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError());
    CYmError e = handle->CreateAppFromSnapshot(key, "s1", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Names(space, "pods", true), (std::vector<std::string>{"a-s1", "k-s1"}));
    e = handle->DeleteSnapshotApp(key, "s1", true, true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
        EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << plural;
    EXPECT_EQ(handle->GetWorker(key, "s1"), nullptr);
}

// What a restore or a removal left of the snapshot name goes by its names, whether or not a
// whole worker is there: nothing of the library's of that name stays, the user's claims and
// pods do. Each removal is a call of its own, whose registry knows nothing of the worker.
TEST_F(ByApp, DeletingTakesWhatIsLeftOfTheName) {
    struct Case {
        const char* what;
        std::function<void(const std::string& space, const std::string& key)> leave;
    };
    const Case cases[] = {
        {"a restore whose second worker's create answered 503",
         [&](const std::string& space, const std::string& key) {
             RefuseSecondWorker(space);
             EXPECT_TRUE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError());
         }},
        {"a restore whose first worker never started",
         [&](const std::string&, const std::string& key) {
             Cluster().paceManually("pods");
             EXPECT_TRUE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError());
         }},
        {"a removal retried after a pod deletion answered 503",
         [&](const std::string& space, const std::string& key) {
             ASSERT_FALSE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError());
             Answer503("DELETE", "/api/v1/namespaces/" + space + "/pods/b-s1");
             K8sCluster removal("default");
             EXPECT_TRUE(removal.DeleteSnapshotApp(key, "s1", true, true, false).IsError());
         }},
    };
    for (const auto& c : cases) {
        const std::string space = ns("left");
        MakeGroup(space, "g", {{"a"}, {"b"}});
        const std::string key = GroupKey(space, "g");
        ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError()) << c.what;
        c.leave(space, key);
        Cluster().clearFaults();
        ASSERT_FALSE(Names(space, "pods", true).empty()) << c.what << ": a worker pod is left";

        K8sCluster removal("default");
        CYmError e = removal.DeleteSnapshotApp(key, "s1", true, true, false);
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Cluster().advance();
        Cluster().paceImmediate("pods");
        Cluster().settle();
        for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
            EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << c.what << ": " << plural;
        EXPECT_EQ(Names(space, "pods"), (std::vector<std::string>{"pod-a", "pod-b"})) << c.what;
        EXPECT_EQ(Names(space, "persistentvolumeclaims"), (std::vector<std::string>{"a", "b"})) << c.what;
    }
}

// A restore that failed part-way leaves a worker pod and clones: a retry removes them by
// their names first and converges, one running worker per claim, on clones made anew.
TEST_F(ByApp, ARestoreRetriedAfterAPartialFailure) {
    const std::string space = ns("retry");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    const std::string key = GroupKey(space, "g");
    nqtest::writeFile(Cluster().volumePath(space, "a") + "/f", "at the cut\n");
    ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError());
    RefuseSecondWorker(space);
    ASSERT_TRUE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError());
    Cluster().clearFaults();
    ASSERT_EQ(Names(space, "pods", true), std::vector<std::string>{"a-s1"});

    CYmError e = handle->CreateAppFromSnapshot(key, "s1", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    EXPECT_EQ(Names(space, "pods", true), (std::vector<std::string>{"a-s1", "b-s1"}));
    EXPECT_EQ(Names(space, "persistentvolumeclaims", true), (std::vector<std::string>{"a-s1", "b-s1"}));
    for (const char* pod : {"a-s1", "b-s1"}) {
        const value running = voltest::Get("/api/v1/namespaces/" + space + "/pods/" + pod);
        EXPECT_EQ(running.at("status").at("phase").as_string(), "Running") << pod;
    }
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(space, "a-s1") + "/f"), "at the cut\n");
}

// A snapshot under a name already taken replaces the earlier snapshots of the name: when the
// new cut then fails they are gone, and the error says so. A leftover worker removed before
// the cut never takes them: a pre hook that fails leaves them as they were.
TEST_F(ByApp, ASnapshotUnderATakenName) {
    struct Case {
        const char* what;
        bool leftoverWorker;
        const char* prescript;
        const char* postscript;
        bool secondCutFails;  // the create of the second snapshot answers 503
        bool earlierStay;
        const char* message;
    };
    const Case cases[] = {
        {"the second cut answers 503", false, "", "", true, false,
         "the earlier snapshots of that name were replaced and are gone: a-s1, b-s1"},
        {"a leftover worker and a failing pre hook", true, "true\nfalse", "true", false, true, "hook [false] failed"},
    };
    for (const auto& c : cases) {
        const std::string space = ns("taken");
        MakeGroup(space, "g", {{"a"}, {"b"}});
        const std::string key = GroupKey(space, "g");
        ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError()) << c.what;
        const std::string earlierA = Uid(Snapshot(space, "a-s1")), earlierB = Uid(Snapshot(space, "b-s1"));
        if (c.leftoverWorker) {
            ASSERT_FALSE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError()) << c.what;
        }
        if (c.secondCutFails)
            Answer503("POST", "/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots", 2);
        CYmError e = handle->SnapshotApp(key, "s1", c.prescript, c.postscript, false, false);
        Cluster().clearFaults();
        Cluster().settle();
        ASSERT_TRUE(e.IsError()) << c.what;
        EXPECT_TRUE(Contains(Text(e), c.message)) << c.what << ": " << Text(e);
        if (c.earlierStay) {
            EXPECT_EQ(Uid(Snapshot(space, "a-s1")), earlierA) << c.what;
            EXPECT_EQ(Uid(Snapshot(space, "b-s1")), earlierB) << c.what;
        } else {
            EXPECT_EQ(Names(space, "volumesnapshots", true), std::vector<std::string>{}) << c.what;
        }
        EXPECT_EQ(Names(space, "pods", true), std::vector<std::string>{}) << c.what << ": the leftover worker went";
    }
}

// Without workers there is nothing to remove but, when asked, the library's own snapshot of
// that name: a user's snapshot of the name, the claims and the pods stay.
TEST_F(ByApp, DeletingWithoutWorkersDeletesOnlyOurSnapshot) {
    const std::string space = ns("noworker");
    MakeGroup(space, "g", {{"a"}, {"b"}});
    const std::string key = GroupKey(space, "g");
    ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError());
    int code = 0;
    Cluster().api("DELETE", voltest::SnapshotPath("v1", space, "b-s1"), value::null(), &code);
    ASSERT_EQ(code, 200);
    Cluster().settle();
    voltest::Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots",
                    SnapshotJson("b-s1", "b", false));
    const std::string users = Uid(Snapshot(space, "b-s1"));

    long since = Cluster().lastRequest();
    CYmError e = handle->DeleteSnapshotApp(key, "s1", false, true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_FALSE(Snapshot(space, "a-s1").is_null());

    since = Cluster().lastRequest();
    e = handle->DeleteSnapshotApp(key, "s1", true, true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    std::vector<std::string> deleted;
    for (const auto& r : Cluster().requests(since))
        if (r.method == "DELETE") deleted.push_back(r.path);
    EXPECT_EQ(deleted, std::vector<std::string>{voltest::SnapshotPath("v1", space, "a-s1")});
    EXPECT_TRUE(Snapshot(space, "a-s1").is_null());
    EXPECT_EQ(Uid(Snapshot(space, "b-s1")), users);
    EXPECT_EQ(Names(space, "pods"), (std::vector<std::string>{"pod-a", "pod-b"}));
    EXPECT_EQ(Names(space, "persistentvolumeclaims"), (std::vector<std::string>{"a", "b"}));
}

// A look-up that fails is no absence. With the pod or claim lists failing, a worker left by
// a restore is neither found missing nor passed over: every operation by application fails
// and leaves the worker, its clone and the snapshot as they are, until the lists answer.
struct LookUpFault {
    const char* name;
    const char* plural;  // whose lists fail
    bool opened;         // the application is registered before
};
class LookUpFails : public ByApp, public ::testing::WithParamInterface<LookUpFault> {};
TEST_P(LookUpFails, NothingIsTakenForAbsent) {
    const LookUpFault& c = GetParam();
    const std::string space = ns("lookup");
    MakeGroup(space, "g", {{"a"}});
    const std::string key = GroupKey(space, "g");
    ASSERT_FALSE(handle->SnapshotApp(key, "s1", "", "", false, false).IsError());
    ASSERT_FALSE(handle->CreateAppFromSnapshot(key, "s1", true, false).IsError());
    Cluster().settle();
    const std::string podPath = "/api/v1/namespaces/" + space + "/pods/a-s1";
    const std::string pod = Uid(voltest::Get(podPath)), clone = Uid(voltest::Get(voltest::ClaimPath(space, "a-s1"))),
                      snapshot = Uid(Snapshot(space, "a-s1"));
    ASSERT_FALSE(pod.empty() || clone.empty() || snapshot.empty());

    // A handle of a later call, where the worker is not registered.
    K8sCluster later("default");
    if (c.opened) {
        ASSERT_NE(later.GetApp(key), nullptr);
    }
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = ".*/namespaces/" + space + "/" + c.plural;
    fault.times = -1;
    fault.status = 503;
    Cluster().addFault(fault);
    K8sApp* worker = nullptr;
    CYmError e = later.GetWorker(key, "s1", worker);
    EXPECT_TRUE(e.IsError()) << c.name;
    EXPECT_EQ(worker, nullptr) << c.name;
    e = later.DeleteSnapshotApp(key, "s1", true, true, false);
    EXPECT_TRUE(e.IsError()) << c.name << ": DeleteSnapshotApp";
    e = later.SnapshotApp(key, "s1", "", "", false, false);
    EXPECT_TRUE(e.IsError()) << c.name << ": SnapshotApp";
    e = later.CreateAppFromSnapshot(key, "s1", true, true);
    EXPECT_TRUE(e.IsError()) << c.name << ": CreateAppFromSnapshot";
    Cluster().clearFaults();
    Cluster().settle();
    EXPECT_EQ(Uid(voltest::Get(podPath)), pod) << c.name;
    EXPECT_EQ(Uid(voltest::Get(voltest::ClaimPath(space, "a-s1"))), clone) << c.name;
    EXPECT_EQ(Uid(Snapshot(space, "a-s1")), snapshot) << c.name;

    e = later.GetWorker(key, "s1", worker);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    EXPECT_NE(worker, nullptr) << c.name;
    e = later.DeleteSnapshotApp(key, "s1", true, true, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    Cluster().settle();
    for (const char* plural : {"pods", "persistentvolumeclaims", "volumesnapshots"})
        EXPECT_EQ(Names(space, plural, true), std::vector<std::string>{}) << c.name << ": " << plural;
}
INSTANTIATE_TEST_SUITE_P(Lists, LookUpFails,
                         ::testing::Values(LookUpFault{"pods", "pods", true},
                                           LookUpFault{"claims", "persistentvolumeclaims", false}),
                         [](const ::testing::TestParamInfo<LookUpFault>& info) { return std::string(info.param.name); });

// No worker pod of a claim is no worker, told apart from a look-up that fails.
TEST_F(ByApp, NoWorkerIsNoError) {
    const std::string space = ns("noworkerpod");
    MakeGroup(space, "g", {{"a"}});
    K8sApp* worker = nullptr;
    CYmError e = handle->GetWorker(GroupKey(space, "g"), "s9", worker);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(worker, nullptr);
    e = handle->GetWorker(K8sUtils::FullResourceName(space, "Deployment", "none"), "s9", worker);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(worker, nullptr);
}

// A read the server refuses says nothing of whether the object is there: the error names the
// server's answer instead of an object not found (an application, a volume).
TEST_F(ByApp, RefusedReadsNameTheServersAnswer) {
    const std::string space = ns("refused");
    MakeGroup(space, "g", {{"a"}});
    const std::string key = GroupKey(space, "g");
    MakeWorkload(space, "Deployment", "web", 1, "a", false);
    Cluster().settle();
    const auto refuse = [&](const std::string& path, int nth = 1) {
        nqtest::Fault fault;
        fault.method = "GET";
        fault.path = path;
        fault.nth = nth;
        fault.times = -1;
        fault.status = 401;
        Cluster().addFault(fault);
    };
    const std::string pods = "/api/v1/namespaces/" + space + "/pods";
    const struct {
        const char* what;
        std::function<CYmError()> call;
        std::string told;  // what the error says besides the server's answer
    } cases[] = {
        {"a snapshot read while the application's snapshot is taken",
         [&] {
             refuse("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots/a-s1");
             return handle->SnapshotApp(key, "s1", "", "", false, false);
         },
         "cannot tell whether VolumeSnapshot [a-s1] exists in namespace [" + space + "]"},
        {"the pods read while a restore waits for its worker",
         [&] {
             // The reads of the pods before the worker is made, counted on a restore that
             // goes through; the same restore then has the reads after them refused.
             CYmError e = handle->SnapshotApp(key, "s2", "", "", false, false);
             if (e.IsError()) return e;
             const long since = Cluster().lastRequest();
             e = handle->CreateAppFromSnapshot(key, "s2", true, false);
             if (e.IsError()) return e;
             int before = 0;
             for (const auto& r : Cluster().requests(since)) {
                 if (r.method == "POST" && r.path == pods) break;
                 before += r.method == "GET" && r.path == pods;
             }
             e = handle->DeleteSnapshotApp(key, "s2", true, true, false);
             if (e.IsError()) return e;
             Cluster().settle();
             e = handle->SnapshotApp(key, "s3", "", "", false, false);
             if (e.IsError()) return e;
             refuse(pods, before + 1);
             return handle->CreateAppFromSnapshot(key, "s3", true, false);
         },
         "cannot tell whether Pod [a-s3] exists in namespace [" + space + "]"},
        {"the pods read while an application's volumes load",
         [&] {
             refuse(pods);
             K8sCluster fresh("default");
             K8sApp* app = nullptr;
             return fresh.GetApp(K8sUtils::FullResourceName(space, "Deployment", "web"), app);
         },
         "cannot list the pods of namespace [" + space + "]"},
    };
    for (const auto& c : cases) {
        CYmError e = c.call();
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError()) << c.what;
        EXPECT_TRUE(Contains(Text(e), c.told)) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "(server: ")) << c.what << ": " << Text(e);
        EXPECT_FALSE(Contains(Text(e), "not found")) << c.what << ": " << Text(e);
    }
}

TEST_F(ByApp, UnknownApplication) {
    const std::string space = ns("unknown");
    const std::string key = GroupKey(space, "none");
    for (int i = 0; i < 2; ++i) {
        CYmError e = i == 0 ? handle->SnapshotApp(K8sUtils::FullResourceName(space, "Deployment", "none"), "s1", "", "",
                                                  false, false)
                            : handle->CreateAppFromSnapshot(K8sUtils::FullResourceName(space, "Deployment", "none"),
                                                            "s1", true, false);
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << i;
        EXPECT_TRUE(Contains(Text(e), "Source App not found")) << i << ": " << Text(e);
    }
    EXPECT_FALSE(handle->DeleteSnapshotApp(key, "s1", true, true, false).IsError());
}

}  // namespace
