// The host adapter and the entry points against the test cluster: the engine details text,
// hooks, statuses, each phase's road, bad batches, exceptions from the host's records, and
// the failures of the cluster that must not pass for an absent object.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/standin/HostTestControl.h"
#include "k8s/K8sCluster.h"
#include "plugin/NQSOK8s.h"
#include "tests/k8s/volume/VolumeTestSupport.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TempDir.h"

namespace {

using namespace voltest;
using hoststub::HostRecord;
typedef NQSO::ResultCode (*BatchFn)(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*);

// ---- The engine details text and its escapes ----

struct DeformatCase {
    const char* text;
    const char* expected;
};
class Deformat : public ::testing::TestWithParam<DeformatCase> {};
TEST_P(Deformat, UndoesEscapes) {
    EXPECT_EQ(K8sSnapUtils::DeformatString(GetParam().text), GetParam().expected) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(Texts, Deformat,
                         ::testing::Values(DeformatCase{"plain", "plain"}, DeformatCase{"a\\nb", "a\nb"},
                                           DeformatCase{"\\b\\f\\r\\t", "\b\f\r\t"}, DeformatCase{"x\\", "x"},
                                           DeformatCase{"x\\\\", "x\\"}, DeformatCase{"a\\,b\\\"c", "a,b\"c"},
                                           DeformatCase{"", ""}));

struct DetailsCase {
    const char* name;
    std::string text;
    bool ok;
    std::string url, user, password;
};
class Details : public ::testing::TestWithParam<DetailsCase> {};
TEST_P(Details, ReadsUrlUserPassword) {
    const DetailsCase& c = GetParam();
    HostRecord record(c.text, "");
    std::string url, user, password;
    CYmError e = K8sSnapUtils::GetClusterDetails(&record, nullptr, url, user, password);
    EXPECT_EQ(!e.IsError(), c.ok) << c.name << ": " << e.AsString();
    if (!c.ok) {
        EXPECT_NE(e.AsString().find(c.text.size() >= 10240 ? "failed to get cluster details" : "cluster details incomplete"),
                  std::string::npos) << c.name << ": " << e.AsString();
        return;
    }
    EXPECT_EQ(url, c.url) << c.name;
    EXPECT_EQ(user, c.user) << c.name;
    EXPECT_EQ(password, c.password) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Texts, Details,
    ::testing::Values(
        DetailsCase{"fields", "{a:1,hostName:https://h:6443,hostUserName:Configfile,hostPassword:/k,engineName:e}", true,
                    "https://h:6443", "Configfile", "/k"},
        DetailsCase{"url unescaped", "{,hostName:http\\://h\\n,hostUserName:u,hostPassword:p}", true, "http://h\n", "u", "p"},
        DetailsCase{"url last keeps backslashes", "{,hostUserName:u,hostPassword:p,engineName:e,hostName:h\\t}", true,
                    "h\\t", "u", "p"},
        DetailsCase{"escaped comma stays in the user", "{,hostName:h,hostUserName:a\\,b,hostPassword:p}", true, "h",
                    "a,b", "p"},
        DetailsCase{"password keeps commas and backslashes", "{,hostName:h,hostUserName:u,hostPassword:p,w\\,d,engineName:e}",
                    true, "h", "u", "p,w\\,d"},
        DetailsCase{"no password", "{,hostName:h,hostUserName:u,engineName:e}", false, "", "", ""},
        DetailsCase{"url without end", ",hostName:h", false, "", "", ""},
        DetailsCase{"unterminated text", std::string(10240, 'x'), false, "", "", ""}),
    [](const ::testing::TestParamInfo<DetailsCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Only what this call finished keeps its status: a record that came in with the done status
// of an earlier call is no longer what that status says once this call failed it.
TEST(Statuses, OnlyRecordsThisCallFinishedAreLeftAlone) {
    HostRecord a, b, c, d;
    b.status = NQSO::SNAP_STATUS_SNAPPED;
    c.status = NQSO::SNAP_STATUS_SNAPPED;
    NQSO::SnapInfo* batch[] = {&a, &b, &c, &d};
    K8sSnapUtils::SetSnapsStatus(batch, 4, NQSO::SNAP_STATUS_SNAP_FAILED, {false, true, false});
    EXPECT_EQ(a.status, NQSO::SNAP_STATUS_SNAP_FAILED);
    EXPECT_EQ(b.status, NQSO::SNAP_STATUS_SNAPPED);
    EXPECT_TRUE(b.calls().empty());
    EXPECT_EQ(c.status, NQSO::SNAP_STATUS_SNAP_FAILED) << "came in snapped, not finished by this call";
    EXPECT_EQ(d.status, NQSO::SNAP_STATUS_SNAP_FAILED) << "never reached";
}

// ---- Hook scripts ----

struct HooksCase {
    const char* name;
    std::vector<std::string> files;  // file names under kscripts
    bool readOnly;
    std::string pre, post;           // expected; "-" untouched
    bool loneLine;
};
class Hooks : public ::testing::TestWithParam<HooksCase> {};
TEST_P(Hooks, PairsOnly) {
    const HooksCase& c = GetParam();
    nqtest::TempDir home;
    hoststub::SetHomeDirectory(home.path());
    mkdir((home.path() + "/kscripts").c_str(), 0755);
    for (const auto& f : c.files) {
        const std::string path = home.path() + "/kscripts/" + f;
        std::ofstream(path) << "echo " << f << "\n";
        if (c.readOnly) chmod(path.c_str(), 0444);
    }
    hoststub::CaptureDebug debug;
    std::string pre = "-", post = "-";
    CYmError e = K8sSnapUtils::GetHooks("ns1`PersistentVolumeClaim`data", pre, post);
    hoststub::SetHomeDirectory("");
    EXPECT_FALSE(e.IsError()) << c.name << ": " << e.AsString();
    EXPECT_EQ(pre, c.pre) << c.name;
    EXPECT_EQ(post, c.post) << c.name;
    EXPECT_EQ(debug.lines().size(), c.loneLine ? 1u : 0u) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Folders, Hooks,
    ::testing::Values(
        HooksCase{"namespace", {"ns1.data.prescript", "ns1.data.postscript"}, false, "echo ns1.data.prescript\n",
                  "echo ns1.data.postscript\n", false},
        HooksCase{"any namespace", {"$.data.prescript", "$.data.postscript"}, false, "echo $.data.prescript\n",
                  "echo $.data.postscript\n", false},
        HooksCase{"namespace first", {"ns1.data.prescript", "$.data.prescript", "$.data.postscript"}, false,
                  "echo ns1.data.prescript\n", "echo $.data.postscript\n", false},
        HooksCase{"read-only", {"ns1.data.prescript", "ns1.data.postscript"}, true, "echo ns1.data.prescript\n",
                  "echo ns1.data.postscript\n", false},
        HooksCase{"lone pre", {"ns1.data.prescript"}, false, "-", "-", true},
        HooksCase{"none", {}, false, "-", "-", false}));

// ---- Phases against the cluster ----

class PluginTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        m_ns = ns("plug");
    }
    std::string Volume(const std::string& claim) { return m_ns + "`PersistentVolumeClaim`" + claim; }
    std::unique_ptr<HostRecord> Record(const std::string& claim) {
        auto r = std::make_unique<HostRecord>(hoststub::EngineDetails(Cluster().url(), "Configfile", Cluster().kubeconfig()),
                                              Volume(claim));
        return r;
    }
    // A claim with a pod that mounts it, and a file in it.
    void MakeData(const std::string& claim, const std::string& content) {
        MakeClaim(m_ns, ClaimJson(claim));
        MakePod(m_ns, PodJson("pod-" + claim, {Container("main", {{"vol", "/data"}})}, {{"vol", claim}}));
        Cluster().settle();
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << content;
    }
    std::string FileOf(const std::string& claim) {
        std::ifstream in(Cluster().volumePath(m_ns, claim) + "/file.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    NQSO::ResultCode Run(BatchFn fn, HostRecord& r) {
        NQSO::SnapInfo* batch[] = {&r};
        return fn(batch, 1, nullptr);
    }
    std::string Lines(const hoststub::CaptureDebug& d) {
        std::string all;
        for (const auto& l : d.lines()) all += l.tag + " " + std::to_string(l.level) + " " + l.text + "\n";
        return all;
    }
    // The record through phases that must each succeed, as a test's set-up.
    void RunEach(std::initializer_list<BatchFn> phases, HostRecord& r, const hoststub::CaptureDebug& debug,
                 const std::string& context = "") {
        for (BatchFn phase : phases) ASSERT_EQ(Run(phase, r), 0) << context << Lines(debug);
    }
    std::string m_ns;
};

TEST_F(PluginTest, ASnapshotsWholeLife) {
    MakeData("data", "first");
    auto r = Record("data");
    hoststub::CaptureDebug debug;

    ASSERT_EQ(Run(nqso_prepareDevices, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_PREPARED);
    EXPECT_EQ(r->uuidSeparator, "-");
    EXPECT_TRUE(r->uuidFlags.test(0) && r->uuidFlags.test(2) && !r->uuidFlags.test(1));
    const std::string id = r->values[NQSO::SNAPINFO_KEY_SNAP_UUID];
    ASSERT_FALSE(id.empty());
    const std::string s = "data-" + id;

    ASSERT_EQ(Run(nqso_snapDevices, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_SNAPPED);
    std::ofstream(Cluster().volumePath(m_ns, "data") + "/file.txt") << "changed";
    ASSERT_EQ(Run(nqso_reconcileSnaps, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_SNAPPED);

    ASSERT_EQ(Run(nqso_mapSnaps, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_MAPPED);
    EXPECT_EQ(r->mappedName, s);
    Cluster().settle();
    EXPECT_EQ(FileOf(s), "first");

    ASSERT_EQ(Run(nqso_unmapSnaps, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_UNMAPPED);
    EXPECT_EQ(r->mappedName, "");
    EXPECT_TRUE(Get(ClaimPath(m_ns, s)).is_null());
    // Nothing left to remove is no failure.
    ASSERT_EQ(Run(nqso_unmapSnaps, *r), 0) << Lines(debug);

    ASSERT_EQ(Run(nqso_deleteSnaps, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_DELETED);
    EXPECT_TRUE(debug.lines().empty()) << Lines(debug);

    ASSERT_EQ(Run(nqso_reconcileSnaps, *r), 2);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_MISSING);
    ASSERT_EQ(Run(nqso_deleteSnaps, *r), 2);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_NOT_FOUND);
    auto lines = debug.lines();
    ASSERT_EQ(lines.size(), 2u) << Lines(debug);
    EXPECT_EQ(lines[0].tag, "K8sSnap::reconcile");
    EXPECT_EQ(lines[1].tag, "K8sSnap::delete");
    EXPECT_EQ(lines[1].text, "failed to find snapshot " + s);
}

// The host's snap with a hook pair, on a claim whose pod has a sidecar before the container
// that mounts it: the hooks run in that container, around the cut.
TEST_F(PluginTest, HooksBesideASidecar) {
    MakeClaim(m_ns, ClaimJson("data"));
    const value pod = PodJson("", {Container("sidecar", {}), Container("main", {{"vol", "/data"}})}, {{"vol", "data"}});
    Create("/apis/apps/v1/namespaces/" + m_ns + "/deployments", WorkloadJson("Deployment", "web", 1, pod));
    Cluster().settle();
    nqtest::TempDir home;
    hoststub::SetHomeDirectory(home.path());
    struct Home {
        ~Home() { hoststub::SetHomeDirectory(""); }
    } restore;
    mkdir((home.path() + "/kscripts").c_str(), 0755);
    std::ofstream(home.path() + "/kscripts/" + m_ns + ".data.prescript") << "echo pre >> /data/marker\n";
    std::ofstream(home.path() + "/kscripts/" + m_ns + ".data.postscript") << "echo post >> /data/marker\n";
    auto r = Record("data");
    hoststub::CaptureDebug debug;

    ASSERT_EQ(Run(nqso_prepareDevices, *r), 0) << Lines(debug);
    const long since = Cluster().lastRequest();
    ASSERT_EQ(Run(nqso_snapDevices, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_SNAPPED);
    const auto queries = Cluster().execQueries(since);
    EXPECT_EQ(queries.size(), 1u) << "one shell for both hooks";
    for (const auto& q : queries) EXPECT_TRUE(Contains(q, "container=main")) << q;
    std::ifstream live(Cluster().volumePath(m_ns, "data") + "/marker");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(live), {}), "pre\npost\n");

    ASSERT_EQ(Run(nqso_mapSnaps, *r), 0) << Lines(debug);
    Cluster().settle();
    std::ifstream copy(Cluster().volumePath(m_ns, r->mappedName) + "/marker");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "pre\n");
    EXPECT_TRUE(debug.lines().empty()) << Lines(debug);
}

// Map and revert restore into a claim only when no pod holds it: a pod that is being deleted,
// in its grace period or kept by a finalizer after it, still does; only one that is gone
// does not.
enum class Holder { Running, GracePeriod, Finalizer, Gone };
struct InUseCase {
    const char* name;
    Holder holder;
    bool refused;
};
class TargetInUse : public PluginTest, public ::testing::WithParamInterface<InUseCase> {};
TEST_P(TargetInUse, RefusesUntilThePodIsGone) {
    const InUseCase& c = GetParam();
    MakeData("data", "first");
    auto r = Record("data");
    hoststub::CaptureDebug debug;
    ASSERT_NO_FATAL_FAILURE(RunEach({nqso_prepareDevices, nqso_snapDevices}, *r, debug));

    const std::string pod = "pod pod-data -n " + m_ns;
    // Dropped even when an assertion ends the test early, or the namespace would never go.
    struct Release {
        const std::string& pod;
        bool held = false, paced = false;
        int release() {
            held = false;
            return Cluster().kubectl("patch " + pod +
                                     " --type=json -p '[{\"op\":\"remove\",\"path\":\"/metadata/finalizers\"}]'");
        }
        void endGrace() {
            paced = false;
            Cluster().advance("terminate");
            Cluster().paceImmediate("terminate");
        }
        ~Release() {
            if (held) release();
            if (paced) endGrace();
        }
    } release{pod};
    if (c.holder == Holder::Finalizer) {
        ASSERT_EQ(Cluster().kubectl("patch " + pod +
                                    " --type=merge -p '{\"metadata\":{\"finalizers\":[\"nqk8s.test/hold\"]}}'"),
                  0);
        release.held = true;
    }
    if (c.holder == Holder::GracePeriod) {
        Cluster().paceManually("terminate");
        release.paced = true;
    }
    if (c.holder != Holder::Running) {
        // The pod asks for no grace period of its own.
        const std::string grace = c.holder == Holder::GracePeriod ? " --grace-period=30" : "";
        ASSERT_EQ(Cluster().kubectl("delete " + pod + grace + " --wait=false"), 0);
        Cluster().settle();
    }
    auto lingering = ReadPod(m_ns, "pod-data");
    ASSERT_EQ(lingering == nullptr, c.holder == Holder::Gone) << c.name;
    std::string deletion;
    if (lingering) {
        deletion = lingering->getMetadata()->getDeletionTimestamp();
        EXPECT_EQ(deletion.empty(), c.holder == Holder::Running) << c.name;
        EXPECT_EQ(lingering->getMetadata()->getDeletionGracePeriodSeconds(), c.holder == Holder::GracePeriod ? 30 : 0)
            << c.name;
    }
    const std::string refusal = "claim [data] in use by pod [pod-data]" +
                                (c.holder == Holder::Running ? std::string()
                                                             : ", which is terminating (deletion time " + deletion + ")");

    r->revertVolumeName = "data";
    r->values[NQSO::SNAPINFO_KEY_MAP_TARGET_JSN] = "{\"volname\":\"" + Volume("data") + "\"}";
    const struct {
        BatchFn fn;
        NQSO::SnapStatus done, failed;
    } ops[] = {{nqso_revertSnaps, NQSO::SNAP_STATUS_REVERTED, NQSO::SNAP_STATUS_REVERT_FAILED},
               {nqso_mapSnaps, NQSO::SNAP_STATUS_MAPPED, NQSO::SNAP_STATUS_MAP_FAILED}};
    const std::string uid = Get(ClaimPath(m_ns, "data")).at("metadata").at("uid").as_string();
    for (const auto& op : ops) {
        std::ofstream(Cluster().volumePath(m_ns, "data") + "/file.txt") << "changed";
        debug.clear();
        EXPECT_EQ(Run(op.fn, *r), c.refused ? 1 : 0) << c.name << Lines(debug);
        EXPECT_EQ(r->status, c.refused ? op.failed : op.done) << c.name;
        EXPECT_EQ(Lines(debug).find("[errno 16] " + refusal) != std::string::npos, c.refused) << c.name << Lines(debug);
        Cluster().settle();
        EXPECT_EQ(FileOf("data"), c.refused ? "changed" : "first") << c.name;
        // A refused claim is left as it was, not deleted.
        const value claim = Get(ClaimPath(m_ns, "data"));
        ASSERT_FALSE(claim.is_null()) << c.name;
        if (c.refused) {
            EXPECT_EQ(claim.at("metadata").at("uid").as_string(), uid) << c.name;
            EXPECT_FALSE(claim.at("metadata").has_field("deletionTimestamp")) << c.name;
        }
    }

    // Once the pod is gone the claim is the host's to restore.
    if (release.paced) release.endGrace();
    if (release.held) {
        ASSERT_EQ(release.release(), 0);
    }
    if (c.holder != Holder::Running) {
        Cluster().settle();
        EXPECT_EQ(ReadPod(m_ns, "pod-data"), nullptr);
        std::ofstream(Cluster().volumePath(m_ns, "data") + "/file.txt") << "changed";
        EXPECT_EQ(Run(nqso_revertSnaps, *r), 0) << c.name << Lines(debug);
        Cluster().settle();
        EXPECT_EQ(FileOf("data"), "first") << c.name;
    }
}
INSTANTIATE_TEST_SUITE_P(Pods, TargetInUse,
                         ::testing::Values(InUseCase{"running", Holder::Running, true},
                                           InUseCase{"in_its_grace_period", Holder::GracePeriod, true},
                                           InUseCase{"kept_by_a_finalizer", Holder::Finalizer, true},
                                           InUseCase{"gone", Holder::Gone, false}),
                         [](const ::testing::TestParamInfo<InUseCase>& info) { return std::string(info.param.name); });

// Revert, and map into a named claim, make the user's claim again as it was: its labels (its
// consistency group, Helm's ownership), its annotations but those of its old binding, every
// access mode; never the library's label, which would make the user's claim ours.
TEST_F(PluginTest, ARestoreInPlaceKeepsTheClaimAsItWas) {
    ClaimSpec spec;
    spec.labels = {{"app", "web"}, {"ConsistentVolumeGroup", "g1"}, {"app.kubernetes.io/managed-by", "Helm"}};
    spec.annotations = {{"meta.helm.sh/release-name", "web"},
                        {"note", "keep me"},
                        {"volume.kubernetes.io/selected-node", "elsewhere"},
                        {"pv.kubernetes.io/migrated-to", "other.csi.example.com"}};
    value claim = ClaimJson("data", spec);
    claim["spec"]["accessModes"] = value::array({value::string("ReadWriteOnce"), value::string("ReadOnlyMany")});
    MakeClaim(m_ns, claim);
    Cluster().settle();
    std::ofstream(Cluster().volumePath(m_ns, "data") + "/file.txt") << "first";
    auto r = Record("data");
    hoststub::CaptureDebug debug;
    ASSERT_NO_FATAL_FAILURE(RunEach({nqso_prepareDevices, nqso_snapDevices}, *r, debug));
    r->revertVolumeName = "data";
    r->values[NQSO::SNAPINFO_KEY_MAP_TARGET_JSN] = "{\"volname\":\"" + Volume("data") + "\"}";

    const struct {
        const char* name;
        BatchFn fn;
    } ops[] = {{"revert", nqso_revertSnaps}, {"map into the claim", nqso_mapSnaps}};
    for (const auto& op : ops) {
        const std::string before = Uid(Get(ClaimPath(m_ns, "data")));
        std::ofstream(Cluster().volumePath(m_ns, "data") + "/file.txt") << "changed";
        ASSERT_EQ(Run(op.fn, *r), 0) << op.name << Lines(debug);
        Cluster().settle();
        const value now = Get(ClaimPath(m_ns, "data"));
        ASSERT_FALSE(now.is_null()) << op.name;
        EXPECT_NE(Uid(now), before) << op.name << ": made again";
        EXPECT_EQ(FileOf("data"), "first") << op.name;
        const value& meta = now.at("metadata");
        value labels = value::object();
        for (const auto& l : spec.labels) labels[l.first] = value::string(l.second);
        EXPECT_EQ(meta.at("labels"), labels) << op.name << ": " << meta.serialize();
        const value& annotations = meta.at("annotations");
        EXPECT_EQ(annotations.at("note").as_string(), "keep me") << op.name;
        EXPECT_EQ(annotations.at("meta.helm.sh/release-name").as_string(), "web") << op.name;
        EXPECT_FALSE(annotations.has_field("volume.kubernetes.io/selected-node")) << op.name << ": " << meta.serialize();
        EXPECT_FALSE(annotations.has_field("pv.kubernetes.io/migrated-to")) << op.name << ": " << meta.serialize();
        EXPECT_EQ(now.at("spec").at("accessModes"), claim.at("spec").at("accessModes")) << op.name;
        EXPECT_EQ(now.at("status").at("phase").as_string(), "Bound") << op.name;
    }
}

// A consistency group reverts whole or not at all: with one member's claim held by a pod,
// whichever comes first in the batch, neither member is reverted and both fail, the line
// naming the group, its claims and why the held one cannot be.
struct GroupCase {
    const char* name;
    std::vector<std::string> order;  // the batch's claims
    const char* held;                // the claim a pod holds, "" for none
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }
class GroupRevert : public PluginTest, public ::testing::WithParamInterface<GroupCase> {};
TEST_P(GroupRevert, WholeOrNotAtAll) {
    const GroupCase& c = GetParam();
    ClaimSpec spec;
    spec.labels = {{"ConsistentVolumeGroup", "g"}};
    std::map<std::string, std::unique_ptr<HostRecord>> records;
    hoststub::CaptureDebug debug;
    for (const char* claim : {"a", "b"}) {
        MakeClaim(m_ns, ClaimJson(claim, spec));
        Cluster().settle();
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << "first";
        auto r = Record(claim);
        ASSERT_NO_FATAL_FAILURE(RunEach({nqso_prepareDevices, nqso_snapDevices}, *r, debug, c.name));
        r->revertVolumeName = claim;
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << "changed";
        records[claim] = std::move(r);
    }
    if (*c.held) {
        MakePod(m_ns, PodJson("holder", {Container("main", {{"vol", "/data"}})}, {{"vol", c.held}}));
        Cluster().settle();
    }
    std::vector<NQSO::SnapInfo*> batch;
    for (const auto& claim : c.order) batch.push_back(records[claim].get());
    const bool refused = *c.held != '\0';
    EXPECT_EQ(nqso_revertSnaps(batch.data(), static_cast<int16_t>(batch.size()), nullptr), refused ? 1 : 0)
        << c.name << Lines(debug);
    Cluster().settle();
    for (const char* claim : {"a", "b"}) {
        EXPECT_EQ(records[claim]->status, refused ? NQSO::SNAP_STATUS_REVERT_FAILED : NQSO::SNAP_STATUS_REVERTED)
            << c.name << ", " << claim;
        EXPECT_EQ(FileOf(claim), refused ? "changed" : "first") << c.name << ", " << claim;
    }
    if (refused) {
        const std::string line = Lines(debug);
        const std::string claims = c.order.front() == "a" ? "[a], [b]" : "[b], [a]";
        EXPECT_TRUE(Contains(line, "consistency group [g] in namespace [" + m_ns + "] not reverted, none of its claims " +
                                       claims + ": claim [" + c.held + "] cannot be"))
            << c.name << line;
        EXPECT_TRUE(Contains(line, "claim [" + std::string(c.held) + "] in use by pod [holder]")) << c.name << line;
    }
}
INSTANTIATE_TEST_SUITE_P(Batches, GroupRevert,
                         ::testing::Values(GroupCase{"held_claim_second", {"a", "b"}, "b"},
                                           GroupCase{"held_claim_first", {"b", "a"}, "b"},
                                           GroupCase{"none_held", {"a", "b"}, ""}),
                         [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

// A revert or a map into the claim deletes the claim and makes it again from the snapshot. One
// refused between the two says so, and its retry, which finds the claim gone, makes it with the
// data of the cut and answers as the phase does.
TEST_F(PluginTest, ARestoreCutBetweenDeleteAndCreateIsFinishedByItsRetry) {
    const struct {
        const char* name;
        BatchFn fn;
        bool map;
        int status;  // the claim's create answered this once
    } cases[] = {
        {"revert, 503", nqso_revertSnaps, false, 503},
        {"revert, 401", nqso_revertSnaps, false, 401},
        {"map into the claim, 503", nqso_mapSnaps, true, 503},
        {"map into the claim, 401", nqso_mapSnaps, true, 401},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string claim = "data" + std::to_string(n++);
        MakeClaim(m_ns, ClaimJson(claim));
        Cluster().settle();
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << "first";
        auto r = Record(claim);
        hoststub::CaptureDebug debug;
        ASSERT_NO_FATAL_FAILURE(RunEach({nqso_prepareDevices, nqso_snapDevices}, *r, debug, c.name));
        const std::string snapshot = claim + "-" + r->values[NQSO::SNAPINFO_KEY_SNAP_UUID];
        r->revertVolumeName = claim;
        if (c.map) r->values[NQSO::SNAPINFO_KEY_MAP_TARGET_JSN] = "{\"volname\":\"" + Volume(claim) + "\"}";
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << "changed";

        nqtest::Fault fault;
        fault.method = "POST";
        fault.path = "/api/v1/namespaces/" + m_ns + "/persistentvolumeclaims";
        fault.status = c.status;
        Cluster().addFault(fault);
        debug.clear();
        EXPECT_EQ(Run(c.fn, *r), 1) << c.name << Lines(debug);
        Cluster().clearFaults();
        Cluster().settle();
        EXPECT_EQ(r->status, c.map ? NQSO::SNAP_STATUS_MAP_FAILED : NQSO::SNAP_STATUS_REVERT_FAILED) << c.name;
        const std::string told = "claim [" + claim + "] in namespace [" + m_ns +
                                 "] was deleted and not made again; a retry of the restore makes it from snapshot [" +
                                 snapshot + "]";
        EXPECT_NE(Lines(debug).find(told), std::string::npos) << c.name << Lines(debug);
        EXPECT_TRUE(Get(ClaimPath(m_ns, claim)).is_null()) << c.name;

        debug.clear();
        ASSERT_EQ(Run(c.fn, *r), 0) << c.name << Lines(debug);
        EXPECT_EQ(r->status, c.map ? NQSO::SNAP_STATUS_MAPPED : NQSO::SNAP_STATUS_REVERTED) << c.name;
        if (c.map) {
            EXPECT_EQ(r->mappedName, snapshot) << c.name;
        }
        Cluster().settle();
        const value now = Get(ClaimPath(m_ns, claim));
        ASSERT_FALSE(now.is_null()) << c.name;
        EXPECT_EQ(now.at("status").at("phase").as_string(), "Bound") << c.name;
        EXPECT_EQ(FileOf(claim), "first") << c.name;
        // What the claim was kept for is done.
        const value kept = Get(SnapshotPath("v1", m_ns, snapshot));
        ASSERT_FALSE(kept.is_null()) << c.name;
        EXPECT_FALSE(kept.at("metadata").has_field("annotations") &&
                     kept.at("metadata").at("annotations").has_field("nq-backup-admin/claim"))
            << c.name << ": " << kept.serialize();
        // A later restore finds the claim there and goes as always.
        ASSERT_EQ(Run(c.fn, *r), 0) << c.name << Lines(debug);
    }
}

// ---- A claim's kept manifest, from its restore's cut until the claim is made ----

// Whether the snapshot keeps a claim's manifest for a restore cut short.
bool KeepsAManifest(const std::string& ns, const std::string& snapshot) {
    const value s = Get(SnapshotPath("v1", ns, snapshot));
    return !s.is_null() && s.at("metadata").has_field("annotations") &&
           s.at("metadata").at("annotations").has_field("nq-backup-admin/claim");
}

// Revert and map into a named claim take the same road; a row says which.
struct RestoreOp {
    const char* name;
    BatchFn fn;
    bool map;
    NQSO::SnapStatus done, failed;
};
const RestoreOp kRevertOp{"revert", nqso_revertSnaps, false, NQSO::SNAP_STATUS_REVERTED,
                          NQSO::SNAP_STATUS_REVERT_FAILED};
const RestoreOp kMapIntoOp{"map into the claim", nqso_mapSnaps, true, NQSO::SNAP_STATUS_MAPPED,
                           NQSO::SNAP_STATUS_MAP_FAILED};

class KeptManifest : public PluginTest {
protected:
    // A claim with "first" in it, snapped by a new record that restores into the claim
    // itself, then "changed"; `data` is what the snapshot keeps.
    std::unique_ptr<HostRecord> Snapped(const std::string& claim, const RestoreOp& op, const std::string& data,
                                        const hoststub::CaptureDebug& debug, bool make = true) {
        if (make) {
            ClaimSpec spec;
            spec.labels = {{"app", "web"}};
            MakeClaim(m_ns, ClaimJson(claim, spec));
            Cluster().settle();
        }
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << data;
        auto r = Record(claim);
        RunEach({nqso_prepareDevices, nqso_snapDevices}, *r, debug);
        r->revertVolumeName = claim;
        if (op.map) r->values[NQSO::SNAPINFO_KEY_MAP_TARGET_JSN] = "{\"volname\":\"" + Volume(claim) + "\"}";
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << "changed";
        return r;
    }
    std::string Claims() const { return "/api/v1/namespaces/" + m_ns + "/persistentvolumeclaims"; }
    // Refuses (503) the nth request whose method and path match (`path` under the namespace,
    // `$`; a regex), or with `always` every one from the nth on; nothing for nth 0. Returns the
    // request log's position before it.
    long Refuse(const char* method, const std::string& path, int nth, bool always = false) {
        const long since = Cluster().lastRequest();
        if (nth == 0) return since;
        nqtest::Fault fault;
        fault.method = method;
        fault.path = path;
        fault.path.replace(fault.path.find('$'), 1, m_ns);
        fault.nth = nth;
        fault.times = always ? -1 : 1;
        fault.status = 503;
        Cluster().addFault(fault);
        return since;
    }
    // Whether a request after `since` was refused.
    bool RefusedSince(long since) const {
        for (const auto& q : Cluster().requests(since))
            if (q.code == 503) return true;
        return false;
    }
    std::string SnapshotOf(HostRecord& r, const std::string& claim) {
        return claim + "-" + r.values[NQSO::SNAPINFO_KEY_SNAP_UUID];
    }
    // The restore refused at the claim's create, after the claim's delete: the claim is gone
    // and its manifest kept.
    void CutAtTheCreate(const RestoreOp& op, HostRecord& r, const hoststub::CaptureDebug& debug) {
        nqtest::Fault fault;
        fault.method = "POST";
        fault.path = Claims();
        fault.status = 503;
        Cluster().addFault(fault);
        EXPECT_EQ(Run(op.fn, r), 1) << op.name << Lines(debug);
        Cluster().clearFaults();
        Cluster().settle();
    }
    // The claim is there, bound, made again from a snapshot holding `data`, as the user had it.
    void ExpectMade(const std::string& claim, const std::string& data, const std::string& context) {
        const value now = Get(ClaimPath(m_ns, claim));
        ASSERT_FALSE(now.is_null()) << context;
        EXPECT_EQ(now.at("status").at("phase").as_string(), "Bound") << context;
        EXPECT_EQ(now.at("metadata").at("labels").at("app").as_string(), "web") << context;
        EXPECT_FALSE(now.at("metadata").at("labels").has_field("nq-backup-admin")) << context;
        EXPECT_EQ(FileOf(claim), data) << context;
    }
};

// A claim whose delete lingers past the restore's wait (its budget spent, or one of its lists
// refused) is being deleted, not there: its manifest stays, the error says so, and a retry
// once it is gone makes it from the snapshot.
struct LingeringCase {
    const char* name;
    RestoreOp op;
    bool refusedList;  // else the wait spends its budget
};
void PrintTo(const LingeringCase& c, std::ostream* os) { *os << c.name; }
class LingeringDelete : public KeptManifest, public ::testing::WithParamInterface<LingeringCase> {};
TEST_P(LingeringDelete, TheRetryMakesTheClaimOnceItIsGone) {
    const LingeringCase& c = GetParam();
    hoststub::CaptureDebug debug;
    auto r = Snapped("data", c.op, "first", debug);
    const std::string snapshot = SnapshotOf(*r, "data");
    Cluster().linger("PersistentVolumeClaim", m_ns, "data", -1);
    struct Release {
        ~Release() { Cluster().releaseLingering(); }
    } release;
    hoststub::RecordSleeps sleeps;
    bool refused = false;
    if (c.refusedList) {
        // Refused while the wait for the delete looks again.
        sleeps.onPause([&] {
            if (refused) return;
            refused = true;
            nqtest::Fault fault;
            fault.method = "GET";
            fault.path = Claims();
            fault.status = 503;
            Cluster().addFault(fault);
        });
    }
    EXPECT_EQ(Run(c.op.fn, *r), 1) << c.name << Lines(debug);
    Cluster().clearFaults();
    EXPECT_EQ(r->status, c.op.failed) << c.name;
    EXPECT_EQ(refused, c.refusedList) << c.name;
    const value going = Get(ClaimPath(m_ns, "data"));
    ASSERT_FALSE(going.is_null()) << c.name;
    EXPECT_TRUE(going.at("metadata").has_field("deletionTimestamp")) << c.name;
    EXPECT_TRUE(Contains(Lines(debug), "claim [data] in namespace [" + m_ns +
                                           "] is being deleted and was not made again; a retry of the restore "
                                           "makes it from snapshot [" +
                                           snapshot + "]"))
        << c.name << Lines(debug);
    EXPECT_TRUE(KeepsAManifest(m_ns, snapshot)) << c.name;

    Cluster().releaseLingering();
    Cluster().settle();
    ASSERT_TRUE(Get(ClaimPath(m_ns, "data")).is_null()) << c.name;
    // A second process: nothing of the first call is held but what the cluster keeps.
    debug.clear();
    EXPECT_EQ(Run(c.op.fn, *r), 0) << c.name << Lines(debug);
    EXPECT_EQ(r->status, c.op.done) << c.name;
    Cluster().settle();
    ExpectMade("data", "first", c.name);
    EXPECT_FALSE(KeepsAManifest(m_ns, snapshot)) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Restores, LingeringDelete,
                         ::testing::Values(LingeringCase{"revert_wait_spent", kRevertOp, false},
                                           LingeringCase{"revert_wait_refused", kRevertOp, true},
                                           LingeringCase{"map_into_the_claim_wait_refused", kMapIntoOp, true}),
                         [](const ::testing::TestParamInfo<LingeringCase>& info) { return std::string(info.param.name); });

// A claim made by someone else after the retry looked and before its create is a claim that is
// there: the retry restores it as such (the snapshot's data in it) and never answers done with
// that claim's own data.
struct MadeSinceCase {
    const char* name;
    RestoreOp op;
    int looks;  // the claim list calls of the retry before its create's own probe
};
void PrintTo(const MadeSinceCase& c, std::ostream* os) { *os << c.name; }
class ClaimMadeSinceTheLook : public KeptManifest, public ::testing::WithParamInterface<MadeSinceCase> {};
TEST_P(ClaimMadeSinceTheLook, IsRestoredAsAClaimThatIsThere) {
    const MadeSinceCase& c = GetParam();
    hoststub::CaptureDebug debug;
    auto r = Snapped("data", c.op, "first", debug);
    const std::string snapshot = SnapshotOf(*r, "data");
    CutAtTheCreate(c.op, *r, debug);
    ASSERT_TRUE(Get(ClaimPath(m_ns, "data")).is_null()) << c.name;
    ASSERT_TRUE(KeepsAManifest(m_ns, snapshot)) << c.name;

    ClaimSpec spec;
    spec.labels = {{"app", "web"}};
    MakeClaim(m_ns, ClaimJson("data", spec));
    Cluster().settle();
    std::ofstream(Cluster().volumePath(m_ns, "data") + "/file.txt") << "the user's";
    const std::string users = Uid(Get(ClaimPath(m_ns, "data")));
    // The retry's looks see no claim, as before the user made it.
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = Claims();
    fault.times = c.looks;
    fault.status = 200;
    fault.body = "{\"kind\":\"PersistentVolumeClaimList\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":\"1\"},"
                 "\"items\":[]}";
    fault.contentType = "application/json";
    Cluster().addFault(fault);
    debug.clear();
    const NQSO::ResultCode result = Run(c.op.fn, *r);
    Cluster().clearFaults();
    Cluster().settle();
    if (result == 0) {
        EXPECT_EQ(r->status, c.op.done) << c.name;
        EXPECT_NE(Uid(Get(ClaimPath(m_ns, "data"))), users) << c.name << ": made again";
        ExpectMade("data", "first", c.name);
        EXPECT_FALSE(KeepsAManifest(m_ns, snapshot)) << c.name;
    } else {
        EXPECT_EQ(r->status, c.op.failed) << c.name;
        EXPECT_TRUE(Contains(Lines(debug), "[data]")) << c.name << Lines(debug);
    }
    EXPECT_EQ(result, 0) << c.name << Lines(debug);
}
INSTANTIATE_TEST_SUITE_P(Restores, ClaimMadeSinceTheLook,
                         ::testing::Values(MadeSinceCase{"revert", kRevertOp, 2},
                                           MadeSinceCase{"map_into_the_claim", kMapIntoOp, 1}),
                         [](const ::testing::TestParamInfo<MadeSinceCase>& info) { return std::string(info.param.name); });

// The manifest belongs to the claim: a restore of the claim cut short with one snapshot is
// finished by a restore from another, and no delete takes the only manifest of a claim not
// made again.
class AnyOfItsSnapshots : public KeptManifest, public ::testing::WithParamInterface<RestoreOp> {};
TEST_P(AnyOfItsSnapshots, FinishAClaimCutShort) {
    const RestoreOp& op = GetParam();
    hoststub::CaptureDebug debug;
    auto r1 = Snapped("c1", op, "one", debug);
    auto r2 = Snapped("c1", op, "two", debug, false);
    const std::string s1 = SnapshotOf(*r1, "c1"), s2 = SnapshotOf(*r2, "c1");
    CutAtTheCreate(op, *r1, debug);
    ASSERT_TRUE(Get(ClaimPath(m_ns, "c1")).is_null()) << op.name;
    ASSERT_TRUE(KeepsAManifest(m_ns, s1)) << op.name;

    // Neither the host's delete nor the application's takes the only manifest.
    const std::string told = "keeps the only manifest of claim [c1], which a restore deleted and did not make "
                             "again; a revert or map of the claim from one of its snapshots makes it first";
    debug.clear();
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 1) << op.name << Lines(debug);
    EXPECT_EQ(r1->status, NQSO::SNAP_STATUS_DELETE_FAILED) << op.name;
    EXPECT_TRUE(Contains(Lines(debug), "snapshot [" + s1 + "] in namespace [" + m_ns + "] " + told))
        << op.name << Lines(debug);
    {
        K8sCluster handle("default");
        CYmError e = handle.DeleteSnapshotApp(Volume("c1"), r1->values[NQSO::SNAPINFO_KEY_SNAP_UUID], true, true,
                                              false);
        EXPECT_TRUE(e.IsError()) << op.name;
        EXPECT_TRUE(Contains(Text(e), told)) << op.name << ": " << Text(e);
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 16) << op.name;
    }
    ASSERT_TRUE(KeepsAManifest(m_ns, s1)) << op.name;

    // The other snapshot makes the claim, with its own data.
    debug.clear();
    EXPECT_EQ(Run(op.fn, *r2), 0) << op.name << Lines(debug);
    EXPECT_EQ(r2->status, op.done) << op.name;
    Cluster().settle();
    ExpectMade("c1", "two", op.name);
    EXPECT_FALSE(KeepsAManifest(m_ns, s1)) << op.name;
    EXPECT_FALSE(KeepsAManifest(m_ns, s2)) << op.name;
    // Made: the snapshots are the host's to delete again.
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 0) << op.name << Lines(debug);
    EXPECT_EQ(r1->status, NQSO::SNAP_STATUS_DELETED) << op.name;
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s1)).is_null()) << op.name;
}
INSTANTIATE_TEST_SUITE_P(Restores, AnyOfItsSnapshots, ::testing::Values(kRevertOp, kMapIntoOp),
                         [](const ::testing::TestParamInfo<RestoreOp>& info) {
                             return std::string(info.param.map ? "map_into_the_claim" : "revert");
                         });

// A snapshot restored into another claim while it keeps the only manifest of a claim cut short
// keeps that one: the other restore fails naming the claim, and goes once the claim is made.
TEST_F(KeptManifest, AnotherClaimsRestoreLeavesIt) {
    hoststub::CaptureDebug debug;
    auto r = Snapped("data", kRevertOp, "one", debug);
    const std::string s = SnapshotOf(*r, "data");
    std::map<std::string, std::string> uids;
    for (const char* claim : {"t1", "t2"}) {
        ClaimSpec spec;
        spec.labels = {{"app", "web"}};
        MakeClaim(m_ns, ClaimJson(claim, spec));
        Cluster().settle();
        std::ofstream(Cluster().volumePath(m_ns, claim) + "/file.txt") << claim;
        uids[claim] = Uid(Get(ClaimPath(m_ns, claim)));
    }
    auto into = [&](const std::string& claim) {
        r->values[NQSO::SNAPINFO_KEY_MAP_TARGET_JSN] = "{\"volname\":\"" + Volume(claim) + "\"}";
    };
    into("t1");
    CutAtTheCreate(kMapIntoOp, *r, debug);
    ASSERT_TRUE(Get(ClaimPath(m_ns, "t1")).is_null());
    ASSERT_TRUE(KeepsAManifest(m_ns, s));

    into("t2");
    debug.clear();
    EXPECT_EQ(Run(nqso_mapSnaps, *r), 1) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_MAP_FAILED);
    EXPECT_TRUE(Contains(Lines(debug), "[errno 16] snapshot [" + s + "] in namespace [" + m_ns +
                                           "] keeps the only manifest of claim [t1]"))
        << Lines(debug);
    Cluster().settle();
    EXPECT_EQ(Uid(Get(ClaimPath(m_ns, "t2"))), uids["t2"]);
    EXPECT_EQ(FileOf("t2"), "t2");
    // Nor does the removal of the snapshot by its application, the claim it was taken of.
    {
        K8sCluster handle("default");
        CYmError e = handle.DeleteSnapshotApp(Volume("data"), r->values[NQSO::SNAPINFO_KEY_SNAP_UUID], true, true,
                                              false);
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 16) << Text(e);
        EXPECT_TRUE(Contains(Text(e), "snapshot [" + s + "] in namespace [" + m_ns +
                                          "] keeps the only manifest of claim [t1]"))
            << Text(e);
    }
    ASSERT_TRUE(KeepsAManifest(m_ns, s));

    for (const char* claim : {"t1", "t2"}) {
        into(claim);
        debug.clear();
        EXPECT_EQ(Run(nqso_mapSnaps, *r), 0) << claim << Lines(debug);
        Cluster().settle();
        ExpectMade(claim, "one", claim);
    }
    EXPECT_FALSE(KeepsAManifest(m_ns, s));
}

// The remake from another snapshot refused once at each of its steps: before the claim's
// create the record fails with the manifest kept and its retry makes the claim; after it, the
// record is done (a refused removal of a copy is tried again) and takes nothing from anyone.
struct RemakeRefusedCase {
    const char* name;
    const char* method;
    const char* path;  // under the namespace ($); a regex
    int nth;
    bool doneAtOnce;   // the first attempt already makes the claim
};
void PrintTo(const RemakeRefusedCase& c, std::ostream* os) { *os << c.name; }
class RemakeRefused : public KeptManifest, public ::testing::WithParamInterface<RemakeRefusedCase> {};
TEST_P(RemakeRefused, AtEachStep) {
    const RemakeRefusedCase& c = GetParam();
    hoststub::CaptureDebug debug;
    auto r1 = Snapped("c1", kRevertOp, "one", debug);
    auto r2 = Snapped("c1", kRevertOp, "two", debug, false);
    const std::string s1 = SnapshotOf(*r1, "c1");
    CutAtTheCreate(kRevertOp, *r1, debug);
    ASSERT_TRUE(KeepsAManifest(m_ns, s1)) << c.name;

    const long since = Refuse(c.method, c.path, c.nth);
    debug.clear();
    EXPECT_EQ(Run(nqso_revertSnaps, *r2), c.doneAtOnce ? 0 : 1) << c.name << Lines(debug);
    Cluster().clearFaults();
    Cluster().settle();
    EXPECT_TRUE(RefusedSince(since)) << c.name << ": the refusal was not met";
    if (!c.doneAtOnce) {
        EXPECT_TRUE(Get(ClaimPath(m_ns, "c1")).is_null()) << c.name;
        EXPECT_TRUE(KeepsAManifest(m_ns, s1)) << c.name;
        debug.clear();
        EXPECT_EQ(Run(nqso_revertSnaps, *r2), 0) << c.name << Lines(debug);
        Cluster().settle();
    }
    EXPECT_EQ(r2->status, NQSO::SNAP_STATUS_REVERTED) << c.name;
    ExpectMade("c1", "two", c.name);
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 0) << c.name << Lines(debug);
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s1)).is_null()) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Restores, RemakeRefused,
    ::testing::Values(
        RemakeRefusedCase{"group_check_list", "GET", "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots", 1,
                          false},
        RemakeRefusedCase{"snapshot_look", "GET", "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots", 2,
                          false},
        RemakeRefusedCase{"manifest_list", "GET", "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots", 3,
                          false},
        RemakeRefusedCase{"claim_create", "POST", "/api/v1/namespaces/$/persistentvolumeclaims", 1, false},
        RemakeRefusedCase{"copies_list", "GET", "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots", 4,
                          true},
        RemakeRefusedCase{"copy_removal", "PUT", "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots/c1-.*",
                          1, true}),
    [](const ::testing::TestParamInfo<RemakeRefusedCase>& info) { return std::string(info.param.name); });


// The manifest a restore keeps goes once the claim is made, whatever refuses its removal once
// (the removal is tried again within the call): a restore answered done leaves no copy behind,
// so that once the user deletes the claim on purpose, every snapshot of it is the host's to
// delete. Refused for good, the restore is not answered done, and its retry removes the copy.
struct RemovalCase {
    const char* name;
    RestoreOp op;
    bool cut;        // the restore is first cut at the claim's create, then retried
    bool fromOther;  // the (retried) restore is from a second snapshot; the first keeps the manifest
    const char* method;
    const char* path;  // under the namespace ($); a regex
    int nth;           // 0: nothing refused
    bool always;       // refused from the nth on, for the whole call
};
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
class RemovalRefused : public KeptManifest, public ::testing::WithParamInterface<RemovalCase> {};
TEST_P(RemovalRefused, LeavesNoManifestToBlockTheDelete) {
    const RemovalCase& c = GetParam();
    hoststub::CaptureDebug debug;
    auto r1 = Snapped("c1", c.op, "one", debug);
    auto r2 = Snapped("c1", c.op, "two", debug, false);
    const std::string s1 = SnapshotOf(*r1, "c1"), s2 = SnapshotOf(*r2, "c1");
    if (c.cut) {
        CutAtTheCreate(c.op, *r1, debug);
        ASSERT_TRUE(Get(ClaimPath(m_ns, "c1")).is_null()) << c.name;
        ASSERT_TRUE(KeepsAManifest(m_ns, s1)) << c.name;
    }
    HostRecord& restoring = c.fromOther ? *r2 : *r1;

    const long since = Refuse(c.method, c.path, c.nth, c.always);
    debug.clear();
    hoststub::RecordSleeps sleeps;
    const NQSO::ResultCode result = Run(c.op.fn, restoring);
    Cluster().clearFaults();
    Cluster().settle();
    EXPECT_EQ(RefusedSince(since), c.nth > 0) << c.name << ": the refusal was not met";
    // The removal is tried again after the host's pause, for ten seconds of them at most.
    uint64_t paused = 0;
    for (const auto& pause : sleeps.pauses())
        if (Contains(pause.file, "K8sVolume.cpp")) paused += pause.milliseconds;
    EXPECT_EQ(paused, c.always ? 10000u : c.nth > 0 ? 250u : 0u) << c.name;
    ExpectMade("c1", c.fromOther ? "two" : "one", c.name);
    if (c.always) {
        // Made, but not done: the copy is still there, and the answer says so.
        EXPECT_EQ(result, 1) << c.name << Lines(debug);
        EXPECT_EQ(restoring.status, c.op.failed) << c.name;
        EXPECT_TRUE(Contains(Lines(debug), "claim [c1] in namespace [" + m_ns + "] was made again from snapshot [" +
                                               (c.fromOther ? s2 : s1) + "], but its manifest stays kept"))
            << c.name << Lines(debug);
        EXPECT_TRUE(KeepsAManifest(m_ns, s1)) << c.name;
        debug.clear();
        EXPECT_EQ(Run(c.op.fn, restoring), 0) << c.name << Lines(debug);
        Cluster().settle();
        ExpectMade("c1", c.fromOther ? "two" : "one", c.name);
    } else {
        EXPECT_EQ(result, 0) << c.name << Lines(debug);
    }
    EXPECT_EQ(restoring.status, c.op.done) << c.name;
    EXPECT_FALSE(KeepsAManifest(m_ns, s1)) << c.name;
    EXPECT_FALSE(KeepsAManifest(m_ns, s2)) << c.name;

    // The user deletes the claim on purpose; the host's retention then deletes its snapshots.
    ASSERT_EQ(Cluster().kubectl("delete persistentvolumeclaim c1 -n " + m_ns), 0) << c.name;
    Cluster().settle();
    ASSERT_TRUE(Get(ClaimPath(m_ns, "c1")).is_null()) << c.name;
    debug.clear();
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 0) << c.name << Lines(debug);
    EXPECT_EQ(r1->status, NQSO::SNAP_STATUS_DELETED) << c.name;
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s1)).is_null()) << c.name;
    EXPECT_EQ(Run(nqso_deleteSnaps, *r2), 0) << c.name << Lines(debug);
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s2)).is_null()) << c.name;
}
const char kSnapshotList[] = "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots";
const char kSnapshotOfC1[] = "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots/c1-.*";
const char kClaimList[] = "/api/v1/namespaces/$/persistentvolumeclaims";
INSTANTIATE_TEST_SUITE_P(
    Restores, RemovalRefused,
    ::testing::Values(
        // A restore in place of the claim that is there: the snapshot read and written once
        // before the claim's delete, then after its create.
        RemovalCase{"revert", kRevertOp, false, false, "GET", kSnapshotList, 0, false},
        RemovalCase{"revert_removal_read", kRevertOp, false, false, "GET", kSnapshotOfC1, 2, false},
        RemovalCase{"revert_removal_write", kRevertOp, false, false, "PUT", kSnapshotOfC1, 2, false},
        RemovalCase{"revert_copies_list", kRevertOp, false, false, "GET", kSnapshotList, 2, false},
        RemovalCase{"map_into_the_claim_removal_write", kMapIntoOp, false, false, "PUT", kSnapshotOfC1, 2, false},
        RemovalCase{"revert_removal_write_always", kRevertOp, false, false, "PUT", kSnapshotOfC1, 2, true},
        // The cut restore retried: the claim made from the manifest, then the removal.
        RemovalCase{"cut_revert_removal_read", kRevertOp, true, false, "GET", kSnapshotOfC1, 1, false},
        RemovalCase{"cut_revert_removal_write", kRevertOp, true, false, "PUT", kSnapshotOfC1, 1, false},
        RemovalCase{"cut_map_into_the_claim_removal_write", kMapIntoOp, true, false, "PUT", kSnapshotOfC1, 1, false},
        RemovalCase{"cut_revert_removal_write_always", kRevertOp, true, false, "PUT", kSnapshotOfC1, 1, true},
        // Retried from the second snapshot: the copy on the first found by the list.
        RemovalCase{"cut_revert_from_another_copies_list", kRevertOp, true, true, "GET", kSnapshotList, 4, false},
        RemovalCase{"cut_revert_from_another_copy_removal", kRevertOp, true, true, "PUT", kSnapshotOfC1, 1, false},
        RemovalCase{"cut_revert_from_another_copies_list_always", kRevertOp, true, true, "GET", kSnapshotList, 4,
                    true}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

// A manifest whose claim was made since it was kept is spent wherever the library meets it: a
// map of its snapshot removes it, whatever refuses one of that removal's steps once.
struct SpentCase {
    const char* name;
    const char* method;
    const char* path;  // under the namespace ($); a regex
    int nth;           // 0: nothing refused
};
void PrintTo(const SpentCase& c, std::ostream* os) { *os << c.name; }
class SpentManifest : public KeptManifest, public ::testing::WithParamInterface<SpentCase> {
protected:
    // A revert whose removal of the manifest is refused for the whole call: the claim is made
    // and the manifest, spent, stays.
    void LeaveItBehind(HostRecord& r, const std::string& snapshot) {
        Refuse("PUT", "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots/" + snapshot, 2, true);
        EXPECT_EQ(Run(nqso_revertSnaps, r), 1);
        Cluster().clearFaults();
        Cluster().settle();
        ExpectMade("c1", "one", "left behind");
        ASSERT_TRUE(KeepsAManifest(m_ns, snapshot));
    }
};
TEST_P(SpentManifest, IsRemovedWhereMet) {
    const SpentCase& c = GetParam();
    hoststub::CaptureDebug debug;
    auto r1 = Snapped("c1", kRevertOp, "one", debug);
    const std::string s1 = SnapshotOf(*r1, "c1");
    ASSERT_NO_FATAL_FAILURE(LeaveItBehind(*r1, s1));

    // A map of the snapshot into a claim of its own meets it.
    r1->values.erase(NQSO::SNAPINFO_KEY_MAP_TARGET_JSN);
    const long since = Refuse(c.method, c.path, c.nth);
    debug.clear();
    EXPECT_EQ(Run(nqso_mapSnaps, *r1), 0) << c.name << Lines(debug);
    Cluster().clearFaults();
    EXPECT_EQ(RefusedSince(since), c.nth > 0) << c.name << ": the refusal was not met";
    EXPECT_FALSE(KeepsAManifest(m_ns, s1)) << c.name;
    EXPECT_EQ(Run(nqso_unmapSnaps, *r1), 0) << c.name << Lines(debug);

    ASSERT_EQ(Cluster().kubectl("delete persistentvolumeclaim c1 -n " + m_ns), 0) << c.name;
    Cluster().settle();
    debug.clear();
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 0) << c.name << Lines(debug);
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s1)).is_null()) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Restores, SpentManifest,
                         ::testing::Values(SpentCase{"map_of_its_snapshot", "GET", kSnapshotList, 0},
                                           SpentCase{"claim_look", "GET", kClaimList, 5},
                                           SpentCase{"copies_list", "GET", kSnapshotList, 2},
                                           SpentCase{"removal_read", "GET", kSnapshotOfC1, 1},
                                           SpentCase{"removal_write", "PUT", kSnapshotOfC1, 1}),
                         [](const ::testing::TestParamInfo<SpentCase>& info) { return std::string(info.param.name); });

// A spent manifest left behind whose claim is then deleted on purpose: nothing tells that the
// claim was made since, so the delete is refused, saying how to release the snapshot; once
// released it goes.
TEST_F(SpentManifest, ADeleteRefusedForItSaysHowToReleaseIt) {
    hoststub::CaptureDebug debug;
    auto r1 = Snapped("c1", kRevertOp, "one", debug);
    const std::string s1 = SnapshotOf(*r1, "c1");
    ASSERT_NO_FATAL_FAILURE(LeaveItBehind(*r1, s1));
    ASSERT_EQ(Cluster().kubectl("delete persistentvolumeclaim c1 -n " + m_ns), 0);
    Cluster().settle();
    debug.clear();
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 1) << Lines(debug);
    EXPECT_TRUE(Contains(Lines(debug), "[errno 16] snapshot [" + s1 + "] in namespace [" + m_ns +
                                           "] keeps the only manifest of claim [c1]"))
        << Lines(debug);
    EXPECT_TRUE(Contains(Lines(debug), "removing its annotation [nq-backup-admin/claim] releases it")) << Lines(debug);
    ASSERT_EQ(Cluster().kubectl("annotate volumesnapshot.v1.snapshot.storage.k8s.io/" + s1 + " -n " + m_ns +
                                " nq-backup-admin/claim-"),
              0);
    debug.clear();
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 0) << Lines(debug);
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s1)).is_null());
}

// The retry of a restore that made the claim and left its manifest, refused because a pod now
// mounts the claim, still removes the spent manifest: the claim's delete on purpose later
// leaves its snapshot deletable.
TEST_F(SpentManifest, ARetryRefusedForAPodStillRemovesIt) {
    hoststub::CaptureDebug debug;
    auto r1 = Snapped("c1", kRevertOp, "one", debug);
    const std::string s1 = SnapshotOf(*r1, "c1");
    ASSERT_NO_FATAL_FAILURE(LeaveItBehind(*r1, s1));
    MakePod(m_ns, PodJson("pod-c1", {Container("main", {{"vol", "/data"}})}, {{"vol", "c1"}}));
    Cluster().settle();
    debug.clear();
    EXPECT_EQ(Run(nqso_revertSnaps, *r1), 1) << Lines(debug);
    EXPECT_TRUE(Contains(Lines(debug), "claim [c1] in use by pod [pod-c1]")) << Lines(debug);
    EXPECT_FALSE(KeepsAManifest(m_ns, s1));

    ASSERT_EQ(Cluster().kubectl("delete pod pod-c1 -n " + m_ns), 0);
    ASSERT_EQ(Cluster().kubectl("delete persistentvolumeclaim c1 -n " + m_ns), 0);
    Cluster().settle();
    debug.clear();
    EXPECT_EQ(Run(nqso_deleteSnaps, *r1), 0) << Lines(debug);
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s1)).is_null());
}

// A manifest recording the uid of the claim that is there was kept by a restore that has not
// replaced the claim yet (one under way in another process): it is not spent, and stays.
TEST_F(SpentManifest, OneUnderTheLiveClaimsUidStays) {
    hoststub::CaptureDebug debug;
    auto r1 = Snapped("c1", kRevertOp, "one", debug);
    const std::string s1 = SnapshotOf(*r1, "c1");
    const std::string manifest = "{\"apiVersion\":\"v1\",\"kind\":\"PersistentVolumeClaim\",\"metadata\":{\"name\":\"c1\","
                                 "\"namespace\":\"" + m_ns + "\",\"uid\":\"" + Uid(Get(ClaimPath(m_ns, "c1"))) +
                                 "\"},\"spec\":{\"accessModes\":[\"ReadWriteOnce\"]}}";
    ASSERT_EQ(Cluster().kubectl("annotate volumesnapshot.v1.snapshot.storage.k8s.io/" + s1 + " -n " + m_ns +
                                " nq-backup-admin/claim='" + manifest + "'"),
              0);
    ASSERT_TRUE(KeepsAManifest(m_ns, s1));
    r1->values.erase(NQSO::SNAPINFO_KEY_MAP_TARGET_JSN);
    EXPECT_EQ(Run(nqso_mapSnaps, *r1), 0) << Lines(debug);
    EXPECT_TRUE(KeepsAManifest(m_ns, s1));
    EXPECT_EQ(Run(nqso_unmapSnaps, *r1), 0) << Lines(debug);
}

// The everyday cycle, twice, each step from a new call: revert, the user's delete of the claim,
// the delete of the snapshot.
TEST_F(KeptManifest, RevertDeleteTheClaimDeleteTheSnapshotTwice) {
    hoststub::CaptureDebug debug;
    for (const char* round : {"first", "second"}) {
        auto r = Snapped("c1", kRevertOp, round, debug);
        const std::string s = SnapshotOf(*r, "c1");
        EXPECT_EQ(Run(nqso_revertSnaps, *r), 0) << round << Lines(debug);
        Cluster().settle();
        ExpectMade("c1", round, round);
        ASSERT_EQ(Cluster().kubectl("delete persistentvolumeclaim c1 -n " + m_ns), 0) << round;
        Cluster().settle();
        EXPECT_EQ(Run(nqso_deleteSnaps, *r), 0) << round << Lines(debug);
        EXPECT_EQ(r->status, NQSO::SNAP_STATUS_DELETED) << round;
        EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, s)).is_null()) << round;
    }
}

// A consistency group with a member whose claim a cut restore left absent: its membership is
// read from its kept manifest, and a member whose group cannot be told at all keeps the
// others of its namespace from being reverted.
enum class Absent { KeptSnapshotGone, NothingKept, Kept };
struct AbsentMemberCase {
    const char* name;
    Absent member;
    bool bFirst;  // b's record first in the batch
};
void PrintTo(const AbsentMemberCase& c, std::ostream* os) { *os << c.name; }
class GroupWithAnAbsentMember : public KeptManifest, public ::testing::WithParamInterface<AbsentMemberCase> {};
TEST_P(GroupWithAnAbsentMember, NoMemberRevertedUnlessAllAre) {
    const AbsentMemberCase& c = GetParam();
    hoststub::CaptureDebug debug;
    ClaimSpec spec;
    spec.labels = {{"ConsistentVolumeGroup", "g"}, {"app", "web"}};
    for (const char* claim : {"a", "b"}) {
        MakeClaim(m_ns, ClaimJson(claim, spec));
        Cluster().settle();
    }
    auto ra = Snapped("a", kRevertOp, "first", debug, false);
    // b: the manifest kept by a revert from its first snapshot, cut; the batch reverts b from
    // its second, unless nothing else is left.
    auto rb1 = Snapped("b", kRevertOp, "first", debug, false);
    auto rb2 = Snapped("b", kRevertOp, "first", debug, false);
    std::ofstream(Cluster().volumePath(m_ns, "a") + "/file.txt") << "changed";
    CutAtTheCreate(kRevertOp, *rb1, debug);
    ASSERT_TRUE(Get(ClaimPath(m_ns, "b")).is_null()) << c.name;
    HostRecord* rb = c.member == Absent::Kept ? rb1.get() : rb2.get();
    auto byHand = [&](const std::string& snapshot) {
        ASSERT_EQ(Cluster().kubectl("delete volumesnapshot.v1.snapshot.storage.k8s.io/" + snapshot + " -n " + m_ns), 0);
    };
    if (c.member == Absent::KeptSnapshotGone) byHand(SnapshotOf(*rb2, "b"));
    if (c.member == Absent::NothingKept) byHand(SnapshotOf(*rb1, "b"));
    Cluster().settle();

    std::vector<NQSO::SnapInfo*> batch = {ra.get(), rb};
    if (c.bFirst) std::swap(batch[0], batch[1]);
    debug.clear();
    const bool whole = c.member == Absent::Kept;
    EXPECT_EQ(nqso_revertSnaps(batch.data(), 2, nullptr), whole ? 0 : 1) << c.name << Lines(debug);
    Cluster().settle();
    EXPECT_EQ(ra->status, whole ? NQSO::SNAP_STATUS_REVERTED : NQSO::SNAP_STATUS_REVERT_FAILED) << c.name;
    EXPECT_EQ(FileOf("a"), whole ? "first" : "changed") << c.name;
    if (whole) ExpectMade("b", "first", c.name);
    if (c.member == Absent::NothingKept && !c.bFirst) {
        EXPECT_TRUE(Contains(Lines(debug), "consistency group [g] in namespace [" + m_ns +
                                               "] not reverted: claim [b] of the batch is not there"))
            << c.name << Lines(debug);
    }
    if (c.member == Absent::KeptSnapshotGone) {
        EXPECT_TRUE(Contains(Lines(debug), "consistency group [g] in namespace [" + m_ns + "] not reverted"))
            << c.name << Lines(debug);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Batches, GroupWithAnAbsentMember,
    ::testing::Values(AbsentMemberCase{"its_snapshot_gone_a_first", Absent::KeptSnapshotGone, false},
                      AbsentMemberCase{"its_snapshot_gone_b_first", Absent::KeptSnapshotGone, true},
                      AbsentMemberCase{"nothing_kept_a_first", Absent::NothingKept, false},
                      AbsentMemberCase{"nothing_kept_b_first", Absent::NothingKept, true},
                      AbsentMemberCase{"kept_a_first", Absent::Kept, false},
                      AbsentMemberCase{"kept_b_first", Absent::Kept, true}),
    [](const ::testing::TestParamInfo<AbsentMemberCase>& info) { return std::string(info.param.name); });

TEST_F(PluginTest, CleanUpWorksWithoutTheSourceClaim) {
    MakeData("data", "first");
    auto r = Record("data");
    hoststub::CaptureDebug debug;
    ASSERT_NO_FATAL_FAILURE(RunEach({nqso_prepareDevices, nqso_snapDevices, nqso_mapSnaps}, *r, debug));
    ASSERT_EQ(Cluster().kubectl("delete pod pod-data -n " + m_ns), 0);
    ASSERT_EQ(Cluster().kubectl("delete pvc data -n " + m_ns), 0);
    Cluster().settle();
    EXPECT_EQ(Run(nqso_unmapSnaps, *r), 0) << Lines(debug);
    EXPECT_EQ(Run(nqso_deleteSnaps, *r), 0) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_DELETED);
    EXPECT_TRUE(Get(ClaimPath(m_ns, "data-" + r->values[6])).is_null());
}

// The claim the host's map makes is no application's clone, though it is named as one of
// the snapshot id: a restore of an application snapshot of that name, of the claim's own
// application or of the pod that mounts it, fails naming it rather than replacing it, and
// removing that snapshot's workers and clones leaves it to the host's unmap.
TEST_F(PluginTest, AHostMapIsNoApplicationsClone) {
    MakeData("data", "first");
    auto r = Record("data");
    hoststub::CaptureDebug debug;
    ASSERT_NO_FATAL_FAILURE(RunEach({nqso_prepareDevices, nqso_snapDevices, nqso_mapSnaps}, *r, debug));
    const std::string id = r->values[NQSO::SNAPINFO_KEY_SNAP_UUID];
    const std::string mapped = r->mappedName;
    ASSERT_EQ(mapped, "data-" + id);
    Cluster().settle();
    const std::string claim = Uid(Get(ClaimPath(m_ns, mapped)));
    ASSERT_FALSE(claim.empty());

    const struct {
        std::string app;
        std::string told;  // what the restore fails on
    } apps[] = {
        {Volume("data"), "PersistentVolumeClaim [" + mapped + "] in namespace [" + m_ns +
                             "] was made by a backup for the host's map, no application's snapshot"},
        // The pod's restore does not get as far: the snapshot is its claim's.
        {m_ns + "`Pod`pod-data", "VolumeSnapshot [" + mapped + "] in namespace [" + m_ns +
                                     "] was made by a backup for snapshot [" + id +
                                     "] of PersistentVolumeClaim [data], not for snapshot [" + id + "] of Pod [pod-data]"},
    };
    for (const auto& row : apps) {
        const std::string& app = row.app;
        K8sCluster restore("default");
        CYmError e = restore.CreateAppFromSnapshot(app, id, true, false);
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << app << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), row.told)) << app << ": " << Text(e);
        Cluster().settle();
        EXPECT_EQ(Uid(Get(ClaimPath(m_ns, mapped))), claim) << app;
        K8sCluster handle("default");
        e = handle.DeleteSnapshotApp(app, id, false, true, false);
        EXPECT_FALSE(e.IsError()) << app << ": " << Text(e);
        Cluster().settle();
        EXPECT_EQ(Uid(Get(ClaimPath(m_ns, mapped))), claim) << app;
    }
    EXPECT_EQ(FileOf(mapped), "first");
    ASSERT_EQ(Run(nqso_unmapSnaps, *r), 0) << Lines(debug);
    EXPECT_TRUE(Get(ClaimPath(m_ns, mapped)).is_null());
}

// Nor does the host's map replace an application's clone of the snapshot id kept after its
// workers went: the map fails naming it, and the clone and its data stay.
TEST_F(PluginTest, AMapNeverReplacesAnApplicationsClone) {
    MakeData("data", "first");
    auto r = Record("data");
    hoststub::CaptureDebug debug;
    ASSERT_NO_FATAL_FAILURE(RunEach({nqso_prepareDevices, nqso_snapDevices}, *r, debug));
    const std::string id = r->values[NQSO::SNAPINFO_KEY_SNAP_UUID];
    const std::string s = "data-" + id;
    {
        K8sCluster handle("default");
        CYmError e = handle.CreateAppFromSnapshot(Volume("data"), id, true, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        e = handle.DeleteSnapshotApp(Volume("data"), id, false, false, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    Cluster().settle();
    const std::string clone = Uid(Get(ClaimPath(m_ns, s)));
    ASSERT_FALSE(clone.empty());
    ASSERT_TRUE(Get("/api/v1/namespaces/" + m_ns + "/pods/" + s).is_null()) << "its worker went";

    debug.clear();
    EXPECT_EQ(Run(nqso_mapSnaps, *r), 1) << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_MAP_FAILED);
    EXPECT_NE(Lines(debug).find("PersistentVolumeClaim [" + s + "] in namespace [" + m_ns +
                                "] was made by a backup for snapshot [" + id +
                                "] of PersistentVolumeClaim [data], not for the host's map, no application's snapshot"),
              std::string::npos)
        << Lines(debug);
    Cluster().settle();
    EXPECT_EQ(Uid(Get(ClaimPath(m_ns, s))), clone);
    EXPECT_EQ(FileOf(s), "first");
}

// A class whose CSI driver has no snapshot class: claims of it cannot be snapshotted.
std::string NoSnapClass() {
    static const std::string name = [] {
        const std::string u = nqtest::Unique("plug");
        value driver = value::object();
        driver["metadata"]["name"] = value::string(u + ".nosnap.example.com");
        driver["spec"] = value::object();
        Create("/apis/storage.k8s.io/v1/csidrivers", driver);
        value sc = value::object();
        sc["metadata"]["name"] = value::string(u + "-nosnap");
        sc["provisioner"] = value::string(u + ".nosnap.example.com");
        Create("/apis/storage.k8s.io/v1/storageclasses", sc);
        return u + "-nosnap";
    }();
    // A connect to the cluster already connected scans nothing: the scan is asked for here.
    EXPECT_FALSE(K8sVol::Init().IsError());
    return name;
}

// A batch stops at its first failing record: those before keep their done status, the
// failing one and those after get the failure status, and the line names the cause.
TEST_F(PluginTest, APrepareStopsAtItsFirstFailure) {
    const std::string nosnap = NoSnapClass();
    MakeData("a", "1");
    ClaimSpec spec;
    spec.storageClass = nosnap;
    MakeClaim(m_ns, ClaimJson("c", spec));
    Cluster().settle();
    const struct {
        const char* what;
        std::string second;
        std::string line;
    } cases[] = {
        {"no snapshot class", "c", "snap not supported for volume " + Volume("c")},
        {"no such claim", "gone", "volume " + Volume("gone") + " not exist"},
    };
    for (const auto& c : cases) {
        auto first = Record("a"), second = Record(c.second), third = Record("a");
        NQSO::SnapInfo* batch[] = {first.get(), second.get(), third.get()};
        hoststub::CaptureDebug debug;
        EXPECT_EQ(nqso_prepareDevices(batch, 3, nullptr), 1) << c.what;
        EXPECT_EQ(first->status, NQSO::SNAP_STATUS_PREPARED) << c.what;
        EXPECT_EQ(second->status, NQSO::SNAP_STATUS_PREPARE_FAILED) << c.what;
        EXPECT_EQ(third->status, NQSO::SNAP_STATUS_PREPARE_FAILED) << c.what;
        EXPECT_EQ(third->callsBesidesStatus(), std::vector<std::string>{"GetVolumeName"}) << c.what;
        auto lines = debug.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what << Lines(debug);
        EXPECT_EQ(lines[0].tag, "K8sSnap::prepare");
        EXPECT_NE(lines[0].text.find(c.line), std::string::npos) << c.what << ": " << lines[0].text;
    }
}

// A snap batch cuts record after record and then awaits all its snapshots at once: one wait
// for the batch. A record whose snapshot fails or is not ready in time fails alone, and its
// snapshot goes; the others are snapped.
TEST_F(PluginTest, ASnapBatchWaitsOnce) {
    MakeData("a", "1");
    MakeData("b", "2");
    MakeData("c", "3");
    const struct {
        const char* what;
        const char* b;  // what b's snapshot does: "ready", "error" or "never"
        const char* line;
    } cases[] = {
        {"all ready after a while", "ready", ""},
        {"b's snapshot fails", "error", "Snapshot has error [b-"},
        {"b's snapshot is not ready in time", "never", "Wait timedout for [b-"},
    };
    for (const auto& c : cases) {
        auto ra = Record("a"), rb = Record("b"), rc = Record("c");
        NQSO::SnapInfo* batch[] = {ra.get(), rb.get(), rc.get()};
        hoststub::CaptureDebug debug;
        ASSERT_EQ(nqso_prepareDevices(batch, 3, nullptr), 0) << c.what << Lines(debug);
        auto name = [](HostRecord& r, const char* claim) {
            return std::string(claim) + "-" + r.values[NQSO::SNAPINFO_KEY_SNAP_UUID];
        };
        auto patch = [&](const std::string& snapshot, const std::string& status) {
            ASSERT_EQ(Cluster().kubectl("patch volumesnapshot.v1.snapshot.storage.k8s.io/" + snapshot + " -n " + m_ns +
                                        " --subresource=status --type=merge -p '{\"status\":" + status + "}'"),
                      0);
        };
        // Cut at once, ready only when the test says: at the second pause of the readiness wait.
        Cluster().paceManually("snapshots");
        size_t readinessPauses = 0;
        m_atPause = [&](size_t) {
            if (!Contains(m_sleeps.pauses().back().file, "K8sWait") || ++readinessPauses != 2) return;
            patch(name(*ra, "a"), R"({"readyToUse":true})");
            patch(name(*rc, "c"), R"({"readyToUse":true})");
            if (std::string(c.b) == "ready") patch(name(*rb, "b"), R"({"readyToUse":true})");
            if (std::string(c.b) == "error") patch(name(*rb, "b"), R"({"error":{"message":"the storage broke"}})");
        };
        k8s_config_t::snap_wait_time = 1;
        m_sleeps.clear();
        const NQSO::ResultCode result = nqso_snapDevices(batch, 3, nullptr);
        m_atPause = nullptr;
        k8s_config_t::snap_wait_time = m_snapWait;
        Cluster().paceImmediate("snapshots");
        Cluster().advance("snapshots");
        Cluster().settle();

        const bool ok = std::string(c.b) == "ready";
        EXPECT_EQ(result, ok ? 0 : 1) << c.what << Lines(debug);
        EXPECT_EQ(ra->status, NQSO::SNAP_STATUS_SNAPPED) << c.what;
        EXPECT_EQ(rb->status, ok ? NQSO::SNAP_STATUS_SNAPPED : NQSO::SNAP_STATUS_SNAP_FAILED) << c.what;
        EXPECT_EQ(rc->status, NQSO::SNAP_STATUS_SNAPPED) << c.what;
        EXPECT_FALSE(Get(SnapshotPath("v1", m_ns, name(*ra, "a"))).is_null()) << c.what;
        EXPECT_FALSE(Get(SnapshotPath("v1", m_ns, name(*rc, "c"))).is_null()) << c.what;
        EXPECT_EQ(Get(SnapshotPath("v1", m_ns, name(*rb, "b"))).is_null(), !ok) << c.what << ": a failed one goes";
        auto lines = debug.lines();
        ASSERT_EQ(lines.size(), ok ? 0u : 1u) << c.what << Lines(debug);
        if (!ok) {
            EXPECT_EQ(lines[0].tag, "K8sSnap::snap");
            EXPECT_NE(lines[0].text.find(c.line), std::string::npos) << c.what << ": " << lines[0].text;
        }
        // One readiness wait for the three records, its pauses growing from a quarter second;
        // without hooks no record waits on its own cut.
        std::vector<uint32_t> readiness;
        size_t cutPauses = 0;
        for (const auto& pause : m_sleeps.pauses()) {
            if (Contains(pause.file, "K8sWait")) readiness.push_back(pause.milliseconds);
            cutPauses += Contains(pause.file, "K8sVolume");
        }
        EXPECT_EQ(cutPauses, 0u) << c.what;
        EXPECT_EQ(readiness, std::string(c.b) == "never" ? hoststub::GrowingPauses(10000, 60000)
                                                          : hoststub::FirstPauses(10000, 2))
            << c.what;
    }
}

// A map or revert of a claim whose storage cannot be snapshotted makes nothing.
TEST_F(PluginTest, MapAndRevertWithoutASnapshotClass) {
    ClaimSpec spec;
    spec.storageClass = NoSnapClass();
    MakeClaim(m_ns, ClaimJson("c", spec));
    Cluster().settle();
    const struct {
        BatchFn fn;
        NQSO::SnapStatus failed;
        const char* tag;
    } cases[] = {{nqso_mapSnaps, NQSO::SNAP_STATUS_MAP_FAILED, "K8sSnap::mount"},
                 {nqso_revertSnaps, NQSO::SNAP_STATUS_REVERT_FAILED, "K8sSnap::unmount"}};
    for (const auto& c : cases) {
        auto r = Record("c");
        r->values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
        r->revertVolumeName = "c";
        hoststub::CaptureDebug debug;
        EXPECT_EQ(Run(c.fn, *r), 1) << c.tag;
        EXPECT_EQ(r->status, c.failed) << c.tag;
        auto lines = debug.lines();
        ASSERT_EQ(lines.size(), 1u) << Lines(debug);
        EXPECT_EQ(lines[0].tag, c.tag);
        EXPECT_NE(lines[0].text.find("Snapshot supported only for CSI"), std::string::npos) << lines[0].text;
    }
    EXPECT_TRUE(Get(ClaimPath(m_ns, "c-abc")).is_null());
}

// Map and revert restore only from a snapshot that can give its data. From one in error or
// not yet ready, the claim made from it would stay Pending: the record fails with the
// snapshot's own state, and the claim it would have replaced is left as it was.
enum class Unusable { InError, NotReady, AlphaNotReady };
struct UnusableCase {
    const char* name;
    Unusable snapshot;
    const char* line;
};
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }
class UnusableSnapshot : public PluginTest, public ::testing::WithParamInterface<UnusableCase> {};
TEST_P(UnusableSnapshot, LeavesTheClaimAsItWas) {
    const UnusableCase& c = GetParam();
    if (c.snapshot == Unusable::AlphaNotReady) UseSnapshotVersion("v1alpha1");
    // No pod holds it: a restore may replace it.
    MakeClaim(m_ns, ClaimJson("data"));
    Cluster().settle();
    std::ofstream(Cluster().volumePath(m_ns, "data") + "/file.txt") << "live";
    auto r = Record("data");
    r->values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
    const std::string snapshot = "data-abc";

    value body = SnapshotJson(snapshot, "data", true);
    if (c.snapshot == Unusable::InError) body["spec"]["volumeSnapshotClassName"] = value::string("nosuchclass");
    if (c.snapshot == Unusable::AlphaNotReady) {
        body["apiVersion"] = value::string("snapshot.storage.k8s.io/v1alpha1");
        body["spec"] = value::object();
        body["spec"]["source"]["kind"] = value::string("PersistentVolumeClaim");
        body["spec"]["source"]["name"] = value::string("data");
    }
    if (c.snapshot != Unusable::InError) Cluster().paceManually("snapshots");
    const std::string version = c.snapshot == Unusable::AlphaNotReady ? "v1alpha1" : "v1";
    Create("/apis/snapshot.storage.k8s.io/" + version + "/namespaces/" + m_ns + "/volumesnapshots", body);
    Cluster().settle();
    const value made = Get(SnapshotPath(version, m_ns, snapshot));
    ASSERT_FALSE(made.is_null()) << c.name;
    ASSERT_FALSE(made.has_field("status") && made.at("status").has_field("readyToUse") &&
                 made.at("status").at("readyToUse").as_bool())
        << c.name << ": " << made.serialize();

    const std::string uid = Uid(Get(ClaimPath(m_ns, "data")));
    const struct {
        const char* what;
        BatchFn fn;
        std::string into;  // the map target's resource name, "" for a claim of its own
        NQSO::SnapStatus failed;
    } ops[] = {{"revert", nqso_revertSnaps, "", NQSO::SNAP_STATUS_REVERT_FAILED},
               {"map into the claim", nqso_mapSnaps, Volume("data"), NQSO::SNAP_STATUS_MAP_FAILED},
               {"map", nqso_mapSnaps, "", NQSO::SNAP_STATUS_MAP_FAILED}};
    for (const auto& op : ops) {
        r->status = NQSO::SNAP_STATUS_SNAPPED;
        r->revertVolumeName = "data";
        r->values[NQSO::SNAPINFO_KEY_MAP_TARGET_JSN] = op.into.empty() ? "" : "{\"volname\":\"" + op.into + "\"}";
        hoststub::CaptureDebug debug;
        EXPECT_EQ(Run(op.fn, *r), 1) << c.name << ", " << op.what << Lines(debug);
        EXPECT_EQ(r->status, op.failed) << c.name << ", " << op.what;
        EXPECT_EQ(r->mappedName, "") << c.name << ", " << op.what;
        EXPECT_TRUE(Contains(Lines(debug), c.line)) << c.name << ", " << op.what << Lines(debug);
        Cluster().settle();
        const value claim = Get(ClaimPath(m_ns, "data"));
        EXPECT_EQ(Uid(claim), uid) << c.name << ", " << op.what << ": the claim was made again";
        EXPECT_FALSE(!claim.is_null() && claim.at("metadata").has_field("deletionTimestamp")) << c.name;
        EXPECT_EQ(FileOf("data"), "live") << c.name << ", " << op.what;
        EXPECT_TRUE(Get(ClaimPath(m_ns, snapshot)).is_null()) << c.name << ", " << op.what;
    }
}
INSTANTIATE_TEST_SUITE_P(
    Snapshots, UnusableSnapshot,
    ::testing::Values(
        UnusableCase{"in_error", Unusable::InError, "Snapshot has error [data-abc]. Last update ["},
        UnusableCase{"not_yet_ready", Unusable::NotReady, "snap [data-abc] not ready to use"},
        UnusableCase{"v1alpha1_not_yet_ready", Unusable::AlphaNotReady, "snap [data-abc] not ready to use"}),
    [](const ::testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

// A record this call failed is reported failed, whatever status it came in with: snapping or
// mapping again replaces what the earlier call made (the old snapshot or claim is deleted
// before the create), so when the create fails nothing of what that status says is left. A
// record this call did finish keeps its answer, a snapshot not found to delete among them.
// An unmap refused once it has deleted the claim leaves no mapped name either.
struct FailedAgainCase {
    const char* name;
    std::vector<std::string> claims;  // one record each
    std::vector<BatchFn> before;      // run on each record alone, each answered 0
    bool firstSnapshotGone;           // the first record's snapshot deleted by hand
    BatchFn fn;                       // the batch that fails
    const char* method;
    const char* path;                 // of the request answered 503, under the namespace: $ stands for it
    std::vector<NQSO::SnapStatus> statuses;
    bool snapshotsLeft;               // the records' snapshots are there afterwards
    int status = 503;                 // the answer of the refused request
    int nth = 1;                      // the refused request among those that match
};
void PrintTo(const FailedAgainCase& c, std::ostream* os) { *os << c.name; }
class FailedAgain : public PluginTest, public ::testing::WithParamInterface<FailedAgainCase> {};
TEST_P(FailedAgain, IsNotReportedDone) {
    const FailedAgainCase& c = GetParam();
    std::vector<std::unique_ptr<HostRecord>> records;
    std::vector<NQSO::SnapInfo*> batch;
    hoststub::CaptureDebug debug;
    for (const auto& claim : c.claims) {
        MakeData(claim, claim);
        records.push_back(Record(claim));
        batch.push_back(records.back().get());
        for (BatchFn fn : c.before) ASSERT_EQ(Run(fn, *records.back()), 0) << c.name << Lines(debug);
    }
    auto snapshotOf = [&](size_t i) { return c.claims[i] + "-" + records[i]->values[NQSO::SNAPINFO_KEY_SNAP_UUID]; };
    if (c.firstSnapshotGone) {
        const std::string gone = "volumesnapshot.v1.snapshot.storage.k8s.io/" + snapshotOf(0);
        ASSERT_EQ(Cluster().kubectl("delete " + gone + " -n " + m_ns), 0);
    }
    const std::vector<std::string> mappedBefore = [&] {
        std::vector<std::string> names;
        for (const auto& r : records) names.push_back(r->mappedName);
        return names;
    }();

    std::string path = c.path;
    path.replace(path.find('$'), 1, m_ns);
    nqtest::Fault fault;
    fault.method = c.method;
    fault.path = path;
    fault.status = c.status;
    fault.nth = c.nth;
    Cluster().addFault(fault);
    debug.clear();
    EXPECT_EQ(c.fn(batch.data(), static_cast<int16_t>(batch.size()), nullptr), 1) << c.name << Lines(debug);
    Cluster().clearFaults();
    Cluster().settle();
    // The failure's line, after the line of a snapshot not found to delete.
    EXPECT_EQ(debug.lines().size(), c.firstSnapshotGone ? 2u : 1u) << c.name << Lines(debug);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]->status, c.statuses[i]) << c.name << ": record " << i;
        const bool present = !Get(SnapshotPath("v1", m_ns, snapshotOf(i))).is_null();
        EXPECT_EQ(present, c.snapshotsLeft && !(i == 0 && c.firstSnapshotGone)) << c.name << ": record " << i;
        // A mapped name stays only while its claim is there.
        if (mappedBefore[i].empty()) continue;
        const bool claimThere = !Get(ClaimPath(m_ns, mappedBefore[i])).is_null();
        EXPECT_EQ(records[i]->mappedName, claimThere ? mappedBefore[i] : "") << c.name << ": record " << i;
        EXPECT_FALSE(claimThere) << c.name << ": the map replaced its claim";
    }
}
INSTANTIATE_TEST_SUITE_P(
    Batches, FailedAgain,
    ::testing::Values(
        FailedAgainCase{"snap_again_with_the_create_refused",
                        {"data"},
                        {nqso_prepareDevices, nqso_snapDevices},
                        false,
                        nqso_snapDevices,
                        "POST",
                        "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots",
                        {NQSO::SNAP_STATUS_SNAP_FAILED},
                        false},
        FailedAgainCase{"map_again_with_the_create_refused",
                        {"data"},
                        {nqso_prepareDevices, nqso_snapDevices, nqso_mapSnaps},
                        false,
                        nqso_mapSnaps,
                        "POST",
                        "/api/v1/namespaces/$/persistentvolumeclaims",
                        {NQSO::SNAP_STATUS_MAP_FAILED},
                        true},
        FailedAgainCase{"unmap_refused_after_its_delete",
                        {"data"},
                        {nqso_prepareDevices, nqso_snapDevices, nqso_mapSnaps},
                        false,
                        nqso_unmapSnaps,
                        "GET",
                        "/api/v1/namespaces/$/persistentvolumeclaims",
                        {NQSO::SNAP_STATUS_UNMAP_FAILED},
                        true,
                        401,
                        2},
        FailedAgainCase{"delete_after_a_snapshot_not_found",
                        {"a", "b"},
                        {nqso_prepareDevices, nqso_snapDevices},
                        true,
                        nqso_deleteSnaps,
                        "DELETE",
                        "/apis/snapshot.storage.k8s.io/v1/namespaces/$/volumesnapshots/b-.*",
                        {NQSO::SNAP_STATUS_NOT_FOUND, NQSO::SNAP_STATUS_DELETE_FAILED},
                        true}),
    [](const ::testing::TestParamInfo<FailedAgainCase>& info) { return std::string(info.param.name); });

// A list that fails is no absent object: the clean-up phases fail instead of reporting
// snapshots gone or restores removed.
struct ProbeFailureCase {
    const char* name;
    BatchFn fn;
    const char* path;
    int result;
    NQSO::SnapStatus status;
};
class ProbeFailure : public PluginTest, public ::testing::WithParamInterface<ProbeFailureCase> {};
TEST_P(ProbeFailure, FailsTheBatch) {
    const ProbeFailureCase& c = GetParam();
    auto r = Record("gone");
    r->values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
    r->status = NQSO::SNAP_STATUS_SNAPPED;
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = std::string(".*/namespaces/") + m_ns + "/" + c.path;
    fault.times = -1;
    fault.status = 503;
    Cluster().addFault(fault);
    hoststub::CaptureDebug debug;
    EXPECT_EQ(Run(c.fn, *r), c.result) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(debug.lines().size(), 1u) << c.name << Lines(debug);
}
INSTANTIATE_TEST_SUITE_P(
    Phases, ProbeFailure,
    ::testing::Values(ProbeFailureCase{"unmap", nqso_unmapSnaps, "pods", 1, NQSO::SNAP_STATUS_UNMAP_FAILED},
                      ProbeFailureCase{"delete", nqso_deleteSnaps, "volumesnapshots", 1, NQSO::SNAP_STATUS_DELETE_FAILED},
                      ProbeFailureCase{"reconcile", nqso_reconcileSnaps, "volumesnapshots", 1, NQSO::SNAP_STATUS_SNAPPED}),
    [](const ::testing::TestParamInfo<ProbeFailureCase>& info) { return std::string(info.param.name); });

// ---- Batches refused before anything is asked ----

struct Entry {
    const char* name;
    BatchFn fn;
    const char* tag;
    NQSO::SnapStatus failed;  // NOT_FOUND: statuses untouched (reconcile)
    bool readsId;
};
const Entry kEntries[] = {
    {"prepare", nqso_prepareDevices, "K8sSnap::prepare", NQSO::SNAP_STATUS_PREPARE_FAILED, false},
    {"snap", nqso_snapDevices, "K8sSnap::snap", NQSO::SNAP_STATUS_SNAP_FAILED, true},
    {"map", nqso_mapSnaps, "K8sSnap::mount", NQSO::SNAP_STATUS_MAP_FAILED, true},
    {"unmap", nqso_unmapSnaps, "K8sSnap::unmount", NQSO::SNAP_STATUS_UNMAP_FAILED, true},
    {"delete", nqso_deleteSnaps, "K8sSnap::deletesnap", NQSO::SNAP_STATUS_DELETE_FAILED, true},
    {"revert", nqso_revertSnaps, "K8sSnap::unmount", NQSO::SNAP_STATUS_REVERT_FAILED, true},
    {"reconcile", nqso_reconcileSnaps, "K8sSnap::reconcile", NQSO::SNAP_STATUS_NOT_FOUND, true},
};

enum class Bad { NullArray, NegativeCount, NullRecord, EmptyId, LongDetails, LongVolume, HostCallFails };
const char* BadName(Bad b) {
    switch (b) {
        case Bad::NullArray: return "NullArray";
        case Bad::NegativeCount: return "NegativeCount";
        case Bad::NullRecord: return "NullRecord";
        case Bad::EmptyId: return "EmptyId";
        case Bad::LongDetails: return "LongDetails";
        case Bad::LongVolume: return "LongVolume";
        case Bad::HostCallFails: return "HostCallFails";
    }
    return "";
}

class BadBatch : public PluginTest, public ::testing::WithParamInterface<std::tuple<Entry, Bad>> {};
TEST_P(BadBatch, FailsWithoutAnyRequest) {
    const Entry& e = std::get<0>(GetParam());
    const Bad bad = std::get<1>(GetParam());
    if (bad == Bad::EmptyId && !e.readsId) GTEST_SKIP() << "prepare makes its id";
    auto r = Record("data");
    if (bad != Bad::EmptyId) r->values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
    if (bad == Bad::LongDetails) r->engineDetails = std::string(10240, 'd');
    if (bad == Bad::LongVolume) r->volumeName = std::string(1024, 'v');
    if (bad == Bad::HostCallFails) r->act("GetEngineDetails", HostRecord::Act::Fail);
    NQSO::SnapInfo* batch[] = {r.get(), nullptr};
    int16_t count = bad == Bad::NullRecord ? 2 : bad == Bad::NegativeCount ? -1 : 1;
    hoststub::CaptureDebug debug;
    const long before = Cluster().lastRequest();
    EXPECT_EQ(e.fn(bad == Bad::NullArray ? nullptr : batch, count, nullptr), 1);
    EXPECT_EQ(Cluster().lastRequest(), before);
    const bool statusSet = e.failed != NQSO::SNAP_STATUS_NOT_FOUND && bad != Bad::NullArray && bad != Bad::NegativeCount;
    EXPECT_EQ(r->status, statusSet ? e.failed : NQSO::SNAP_STATUS_NOT_FOUND);
    for (const auto& call : r->callsBesidesStatus())
        EXPECT_TRUE(call == "GetValue" || call == "GetVolumeName" || call == "GetEngineDetails") << call;
    auto lines = debug.lines();
    ASSERT_EQ(lines.size(), 1u) << Lines(debug);
    EXPECT_EQ(lines[0].tag, e.tag);
    EXPECT_EQ(lines[0].level, -1);
    const bool invalid = bad == Bad::NullArray || bad == Bad::NegativeCount || bad == Bad::NullRecord || bad == Bad::EmptyId;
    if (invalid) {
        EXPECT_NE(lines[0].text.find("invalid parameters"), std::string::npos) << lines[0].text;
    }
}
INSTANTIATE_TEST_SUITE_P(
    Entries, BadBatch,
    ::testing::Combine(::testing::ValuesIn(kEntries),
                       ::testing::Values(Bad::NullArray, Bad::NegativeCount, Bad::NullRecord, Bad::EmptyId,
                                         Bad::LongDetails, Bad::LongVolume, Bad::HostCallFails)),
    [](const ::testing::TestParamInfo<std::tuple<Entry, Bad>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + BadName(std::get<1>(info.param));
    });

// ---- Exceptions stop at the entry point ----

struct ThrowCase {
    const char* name;
    BatchFn fn;
    const char* operation;
    HostRecord::Act act;
    const char* text;
};
class Throws : public PluginTest, public ::testing::WithParamInterface<ThrowCase> {};
TEST_P(Throws, AreAFailedBatch) {
    const ThrowCase& c = GetParam();
    MakeData("data", "x");
    auto r = Record("data");
    r->values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
    r->act(c.operation, c.act);
    hoststub::CaptureDebug debug;
    EXPECT_EQ(Run(c.fn, *r), 1) << c.name;
    auto lines = debug.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << Lines(debug);
    EXPECT_NE(lines[0].text.find(c.text), std::string::npos) << c.name << ": " << lines[0].text;
}
INSTANTIATE_TEST_SUITE_P(
    Operations, Throws,
    ::testing::Values(
        ThrowCase{"details_std", nqso_snapDevices, "GetEngineDetails", HostRecord::Act::ThrowStd,
                  "unhandled exception: host record failed in GetEngineDetails"},
        ThrowCase{"volume_int", nqso_deleteSnaps, "GetVolumeName", HostRecord::Act::ThrowInt, "unhandled exception"},
        ThrowCase{"value_std", nqso_unmapSnaps, "GetValue", HostRecord::Act::ThrowStd, "unhandled exception: host"},
        ThrowCase{"uuid_int", nqso_prepareDevices, "GenerateSnapUUID", HostRecord::Act::ThrowInt, "unhandled exception"},
        ThrowCase{"setvalue_std", nqso_prepareDevices, "SetValue", HostRecord::Act::ThrowStd, "in SetValue"},
        ThrowCase{"revert_int", nqso_revertSnaps, "GetRevertVolumeName", HostRecord::Act::ThrowInt, "unhandled exception"},
        ThrowCase{"mapped_std", nqso_mapSnaps, "GetValue", HostRecord::Act::ThrowStd, "in GetValue"},
        ThrowCase{"status_int", nqso_reconcileSnaps, "GetValue", HostRecord::Act::ThrowInt, "unhandled exception"}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

TEST_F(PluginTest, AnUnreadableKubeconfigFailsTheBatch) {
    nqtest::TempDir dir;
    const std::string bad = dir.path() + "/kubeconfig";
    std::ofstream(bad) << "{ not: [ yaml";
    HostRecord r(hoststub::EngineDetails("https://127.0.0.1:1", "Configfile", bad), Volume("data"));
    r.values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
    hoststub::CaptureDebug debug;
    EXPECT_EQ(Run(nqso_reconcileSnaps, r), 1);
    EXPECT_EQ(debug.lines().size(), 1u) << Lines(debug);
    // The next batch with good details connects again.
    auto good = Record("data");
    good->values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
    EXPECT_EQ(Run(nqso_reconcileSnaps, *good), 2) << Lines(debug);
}

TEST_F(PluginTest, PrepareRefusesAnEmptyNewId) {
    MakeData("data", "x");
    auto r = Record("data");
    r->fixedUuid = true;
    hoststub::CaptureDebug debug;
    EXPECT_EQ(Run(nqso_prepareDevices, *r), 1);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_PREPARE_FAILED);
    EXPECT_EQ(r->values.count(NQSO::SNAPINFO_KEY_SNAP_UUID), 0u);
    EXPECT_NE(Lines(debug).find("invalid parameters"), std::string::npos) << Lines(debug);
}

TEST_F(PluginTest, TwoBatchesAtOnce) {
    MakeData("a", "1");
    MakeData("b", "2");
    auto ra = Record("a"), rb = Record("b");
    hoststub::CaptureDebug debug;
    NQSO::ResultCode resultA = NQSO::RESULT_FAILED, resultB = NQSO::RESULT_FAILED;
    std::thread other([&] { resultB = Run(nqso_prepareDevices, *rb); });
    resultA = Run(nqso_prepareDevices, *ra);
    other.join();
    EXPECT_EQ(resultA, 0) << Lines(debug);
    EXPECT_EQ(resultB, 0) << Lines(debug);
    EXPECT_NE(ra->values[6], rb->values[6]);
}


// ---- A failed storage scan ----

// The process connected to nothing, so that the next batch connects anew.
void Forget() {
    hoststub::CaptureLog quiet;
    EXPECT_TRUE(K8sCluster("default").Connect("", "", "forget", nullptr).IsError());
}

// A list of the storage scan that fails (503) while a batch connects anew fails the batch:
// taken for "not served", it would pass the claim over as one that cannot be snapshotted and
// report it snapped without a snapshot. The next batch connects anew and snaps it.
struct ScanListCase {
    const char* name;
    const char* path;
    const char* named;  // how the failure names the list
};
class ScanFailure : public PluginTest, public ::testing::WithParamInterface<ScanListCase> {};
TEST_P(ScanFailure, FailsTheSnapInsteadOfPassingTheClaimOver) {
    const ScanListCase& c = GetParam();
    MakeData("data", "x");
    auto r = Record("data");
    hoststub::CaptureDebug debug;
    ASSERT_EQ(Run(nqso_prepareDevices, *r), 0) << Lines(debug);
    const std::string snapshot = "data-" + r->values[NQSO::SNAPINFO_KEY_SNAP_UUID];

    Forget();
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = c.path;
    fault.times = -1;
    fault.status = 503;
    Cluster().addFault(fault);
    debug.clear();
    EXPECT_EQ(Run(nqso_snapDevices, *r), 1) << c.name << Lines(debug);
    Cluster().clearFaults();
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_SNAP_FAILED) << c.name;
    EXPECT_TRUE(Get(SnapshotPath("v1", m_ns, snapshot)).is_null()) << c.name;
    EXPECT_NE(Lines(debug).find(std::string("Api failed: ") + c.named), std::string::npos) << c.name << Lines(debug);

    // Nothing of the failed scan was kept: the next batch scans again, and snaps.
    debug.clear();
    EXPECT_EQ(Run(nqso_snapDevices, *r), 0) << c.name << Lines(debug);
    EXPECT_EQ(r->status, NQSO::SNAP_STATUS_SNAPPED) << c.name;
    EXPECT_FALSE(Get(SnapshotPath("v1", m_ns, snapshot)).is_null()) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Lists, ScanFailure,
    ::testing::Values(
        ScanListCase{"csidrivers", "/apis/storage.k8s.io/v1/csidrivers", "the CSIDriver list"},
        ScanListCase{"definitions", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                     "the CustomResourceDefinition list"},
        ScanListCase{"snapshotclasses", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses",
                     "the VolumeSnapshotClass list"}),
    [](const ::testing::TestParamInfo<ScanListCase>& info) { return std::string(info.param.name); });

// ---- Batches on other clusters ----

using nqtest::ScopedValue;

// A second cluster for the binary, started on first use.
nqtest::TestCluster& OtherCluster() {
    static nqtest::TestCluster other;
    return other;
}

// The namespace, a claim and the pod using it on a cluster the fixture does not make them on.
void MakeDataIn(const nqtest::TestCluster& c, const std::string& ns, const std::string& claim) {
    int code = 0;
    value space = value::object();
    space["metadata"] = value::object();
    space["metadata"]["name"] = value::string(ns);
    c.api("POST", "/api/v1/namespaces", space, &code);
    ASSERT_EQ(code, 201);
    c.api("POST", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", ClaimJson(claim), &code);
    ASSERT_EQ(code, 201);
    c.api("POST", "/api/v1/namespaces/" + ns + "/pods",
          PodJson("pod-" + claim, {Container("main", {{"vol", "/data"}})}, {{"vol", claim}}), &code);
    ASSERT_EQ(code, 201);
    c.settle();
}

value SnapshotIn(const nqtest::TestCluster& c, const std::string& ns, const std::string& name) {
    int code = 0;
    value got = c.api("GET", SnapshotPath("v1", ns, name), value::null(), &code);
    return code == 200 ? got : value::null();
}

// Tests that connect the process elsewhere put it back on the shared cluster, which the
// fixture's own calls go to.
struct BackToTheSharedCluster {
    ~BackToTheSharedCluster() {
        hoststub::CaptureLog quiet;
        K8sCluster("default").Connect("", "Configfile", Cluster().kubeconfig(), nullptr);
    }
};

// A batch of another identity than the running one (another cluster, or the same with a
// wrong token) waits until the running batch has ended, at most the idle limit, and only
// then connects: every call of the running batch stays on its own cluster, and so does
// every call of the other once it runs.
enum class Beside { OtherCluster, WrongToken };
struct BesideCase {
    const char* name;
    Beside other;
    int idleLimit;
    bool outlasts;        // ours holds its cut until the other has given up waiting
    bool otherSnaps;      // the other batch ends snapped
    const char* failure;  // else, what its line says
};
class BatchBeside : public PluginTest, public ::testing::WithParamInterface<BesideCase> {};
TEST_P(BatchBeside, KeepsEachToItsCluster) {
    const BesideCase& c = GetParam();
    BackToTheSharedCluster back;
    nqtest::TestCluster& other = OtherCluster();
    nqtest::TempDir dir;
    // The same namespace and claim on both sides: a call that crossed over would find it.
    MakeData("data", "here");
    MakeDataIn(other, m_ns, "data");
    std::string wrongToken = nqtest::readFile(Cluster().kubeconfig());
    for (auto at = wrongToken.find(Cluster().token()); at != std::string::npos; at = wrongToken.find(Cluster().token()))
        wrongToken.replace(at, Cluster().token().size(), "not-the-token");
    nqtest::writeFile(dir / "kubeconfig", wrongToken);

    auto ours = Record("data");
    auto theirs = c.other == Beside::OtherCluster
                      ? std::make_unique<HostRecord>(hoststub::EngineDetails(other.url(), "Configfile", other.kubeconfig()),
                                                     Volume("data"))
                      : std::make_unique<HostRecord>(
                            hoststub::EngineDetails(Cluster().url(), "Configfile", dir / "kubeconfig"), Volume("data"));
    hoststub::CaptureDebug debug;
    ASSERT_EQ(Run(nqso_prepareDevices, *ours), 0) << Lines(debug);
    if (c.other == Beside::OtherCluster) {
        ASSERT_EQ(Run(nqso_prepareDevices, *theirs), 0) << Lines(debug);
    } else {
        theirs->values[NQSO::SNAPINFO_KEY_SNAP_UUID] = "abc";
        theirs->status = NQSO::SNAP_STATUS_PREPARED;
    }
    debug.clear();

    // Our snapshot's cut is held back; at its first pause the other batch starts, and the cut
    // is let go once that batch waits (or, when it is to give up waiting, has given up).
    ScopedValue<int> limit(k8s_config_t::idle_timeout, c.idleLimit);
    Cluster().paceManually("cuts");
    auto waits = [&] {
        for (const auto& line : debug.lines())
            if (line.tag == "K8sSnap::connect" && Contains(line.text, "waits")) return true;
        return false;
    };
    std::atomic<bool> started{false}, ended{false};
    NQSO::ResultCode theirResult = NQSO::RESULT_FAILED;
    std::thread beside;
    m_atPause = [&](size_t) {
        if (started.exchange(true)) return;
        beside = std::thread([&] {
            theirResult = Run(nqso_snapDevices, *theirs);
            ended = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ended && (c.outlasts || !waits()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Cluster().advance("cuts");
    };
    const NQSO::ResultCode ourResult = Run(nqso_snapDevices, *ours);
    if (beside.joinable()) beside.join();
    m_atPause = nullptr;
    ASSERT_TRUE(started) << c.name << ": our batch never paused";

    const std::string ourSnap = "data-" + ours->values[NQSO::SNAPINFO_KEY_SNAP_UUID];
    const std::string theirSnap = "data-" + theirs->values[NQSO::SNAPINFO_KEY_SNAP_UUID];
    EXPECT_EQ(ourResult, 0) << c.name << Lines(debug);
    EXPECT_EQ(ours->status, NQSO::SNAP_STATUS_SNAPPED) << c.name;
    EXPECT_FALSE(SnapshotIn(Cluster(), m_ns, ourSnap).is_null()) << c.name;
    EXPECT_TRUE(SnapshotIn(other, m_ns, ourSnap).is_null()) << c.name;
    EXPECT_TRUE(waits()) << c.name << ": the other batch did not wait" << Lines(debug);
    if (c.otherSnaps) {
        EXPECT_EQ(theirResult, 0) << c.name << Lines(debug);
        EXPECT_EQ(theirs->status, NQSO::SNAP_STATUS_SNAPPED) << c.name;
        EXPECT_FALSE(SnapshotIn(other, m_ns, theirSnap).is_null()) << c.name;
        EXPECT_TRUE(SnapshotIn(Cluster(), m_ns, theirSnap).is_null()) << c.name;
    } else {
        EXPECT_EQ(theirResult, 1) << c.name << Lines(debug);
        EXPECT_EQ(theirs->status, NQSO::SNAP_STATUS_SNAP_FAILED) << c.name;
        EXPECT_TRUE(SnapshotIn(other, m_ns, theirSnap).is_null()) << c.name;
        EXPECT_TRUE(SnapshotIn(Cluster(), m_ns, theirSnap).is_null()) << c.name;
        std::string line;
        for (const auto& l : debug.lines())
            if (l.tag == "K8sSnap::snap") line += l.text + "\n";
        EXPECT_TRUE(Contains(line, c.failure)) << c.name << ": " << line;
        if (c.other == Beside::OtherCluster) {
            EXPECT_TRUE(Contains(line, Cluster().url()) && Contains(line, other.url())) << c.name << ": " << line;
        }
    }
}
INSTANTIATE_TEST_SUITE_P(
    Batches, BatchBeside,
    ::testing::Values(BesideCase{"another_cluster", Beside::OtherCluster, 600, false, true, ""},
                      BesideCase{"another_cluster_past_the_idle_limit", Beside::OtherCluster, 1, true, false,
                                 "[errno 16]"},
                      BesideCase{"a_wrong_token", Beside::WrongToken, 600, false, false, "connection failed. "}),
    [](const ::testing::TestParamInfo<BesideCase>& info) { return std::string(info.param.name); });

}  // namespace
