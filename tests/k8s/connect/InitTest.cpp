// The storage scan of a new connection: which classes are CSI, which snapshot class each
// takes, which snapshot version is served, and what a failed scan leaves in the cache.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/k8s/connect/ConnectTestSupport.h"

namespace {

using namespace connecttest;
using web::json::value;

// Like the other create helpers, a failed ASSERT_EQ here returns only from this helper, and the
// test goes on.
void Post(const nqtest::TestCluster& cluster, const std::string& path, const value& body) {
    int code = 0;
    auto out = cluster.api("POST", path, body, &code);
    ASSERT_EQ(code, 201) << path << ": " << out.serialize();
}

value Named(const std::string& name) {
    value body = value::object();
    body["metadata"] = value::object();
    body["metadata"]["name"] = value::string(name);
    return body;
}

// The driver's name is what the storage classes below use as provisioner and the snapshot classes
// as driver. The expected records show that the scan links a class to its CSI driver and snapshot
// class through that shared name.
void MakeDriver(const nqtest::TestCluster& cluster, const std::string& name) {
    value body = Named(name);
    body["spec"] = value::object();
    Post(cluster, "/apis/storage.k8s.io/v1/csidrivers", body);
}

void MakeStorageClass(const nqtest::TestCluster& cluster, const std::string& name, const std::string& provisioner) {
    value body = Named(name);
    body["provisioner"] = value::string(provisioner);
    Post(cluster, "/apis/storage.k8s.io/v1/storageclasses", body);
}

// The snapshot class is always posted through v1 of the snapshot group, whichever snapshot
// versions Serve later makes visible.
void MakeSnapshotClass(const nqtest::TestCluster& cluster, const std::string& name, const std::string& driver) {
    value body = Named(name);
    body["apiVersion"] = value::string("snapshot.storage.k8s.io/v1");
    body["kind"] = value::string("VolumeSnapshotClass");
    body["driver"] = value::string(driver);
    body["deletionPolicy"] = value::string("Delete");
    Post(cluster, "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses", body);
}

class InitTest : public ::testing::Test {
protected:
    void SetUp() override { nqtest::ConnectLibrary("v1"); }
    // The cluster is shared by later tests, so each test ends by dropping its faults and restoring
    // the default world: CSIDriver served only in v1, and both snapshot versions listed.
    void TearDown() override {
        cluster.clearFaults();
        Serve(true, false, {"v1", "v1beta1"});
    }
    // The switches stay set on the shared cluster until the next call, so each condition must set
    // all three.
    void Serve(bool driversV1, bool driversV1beta1, const std::vector<std::string>& versions) {
        cluster.setSwitch("csidriver_v1", driversV1);
        cluster.setSwitch("csidriver_v1beta1", driversV1beta1);
        cluster.setSnapshotVersions(versions);
    }

    nqtest::TestCluster& cluster = nqtest::SharedCluster();
    hoststub::CaptureLog m_log;
};

// Normal is the map built below, NoCsi is the same map with csi off and no snapshot class, and
// Kept is the cache exactly as it was before the scan under test.
enum class Records { Normal, NoCsi, Kept };

struct Condition {
    const char* what;
    bool driversV1, driversV1beta1;
    std::vector<std::string> versions;
    const char* failingList;  // a GET that fails (503), or null
    const char* error;        // null: success
    std::string version;      // k8sclient::snapshotversion afterwards (it is "v1" before)
    Records records;
    bool asksV1beta1;  // the v1beta1 drivers were listed
};

// One world of classes scanned under each condition. The drivers: A with one snapshot
// class, B with none, C with two, and N, which has a snapshot class but no CSIDriver.
TEST_F(InitTest, ClassesUnderEachCondition) {
    // The unique prefix keeps these objects apart from other tests' objects on the shared cluster.
    // The checks look only at the four classes made here.
    const std::string u = nqtest::Unique("init");
    const std::string dA = u + "-a.example.com", dB = u + "-b.example.com", dC = u + "-c.example.com",
                      dN = u + "-n.example.com";
    for (const auto& d : {dA, dB, dC}) MakeDriver(cluster, d);
    MakeSnapshotClass(cluster, u + "-a1", dA);
    MakeSnapshotClass(cluster, u + "-c2", dC);  // made first, listed second
    MakeSnapshotClass(cluster, u + "-c1", dC);
    MakeSnapshotClass(cluster, u + "-n1", dN);
    const std::string sA = u + "-sa", sB = u + "-sb", sC = u + "-sc", sN = u + "-sn";
    MakeStorageClass(cluster, sA, dA);
    MakeStorageClass(cluster, sB, dB);
    MakeStorageClass(cluster, sC, dC);
    MakeStorageClass(cluster, sN, dN);
    // Initializers read {name, provisioner, snapshot class, csi}. A takes its only snapshot class
    // and B is CSI with none. C takes "-c1", the first in list order, although "-c2" was made
    // first. N has no CSIDriver, so it is not CSI and its snapshot class goes unused.
    const std::map<std::string, k8s_storage_prov_t> normal = {
        {sA, {sA, dA, u + "-a1", true}},
        {sB, {sB, dB, "", true}},
        {sC, {sC, dC, u + "-c1", true}},
        {sN, {sN, dN, "", false}},
    };
    std::map<std::string, k8s_storage_prov_t> noCsi = normal;
    // When no CSIDriver version is served, every class loses both flags, even A and C, which have
    // drivers and snapshot classes.
    for (auto& r : noCsi) r.second.csi = false, r.second.snapshot_class.clear();

    const char* v1Drivers = "/apis/storage.k8s.io/v1/csidrivers";
    const char* definitions = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
    // Fields in order: label, v1 drivers, v1beta1 drivers, snapshot versions, failing GET,
    // expected error, version afterwards, records, v1beta1 asked. The rows show that v1beta1
    // drivers are listed only when v1 is not served; a failed v1 list never falls back to v1beta1.
    const Condition conditions[] = {
        {"v1 drivers, v1 snapshots", true, false, {"v1", "v1beta1"}, nullptr, nullptr, "v1", Records::Normal, false},
        {"CSIDriver only in v1beta1", false, true, {"v1"}, nullptr, nullptr, "v1", Records::Normal, true},
        {"CSIDriver not served", false, false, {"v1"}, nullptr, nullptr, "v1", Records::NoCsi, true},
        {"snapshots in v1beta1", true, false, {"v1beta1"}, nullptr, nullptr, "v1beta1", Records::Normal, false},
        {"snapshots in v1alpha1", true, false, {"v1alpha1"}, nullptr, nullptr, "v1alpha1", Records::Normal, false},
        // Each failure comes with a world that a scan going on would learn otherwise (drivers
        // or snapshots no longer served, another version): nothing of it is kept, neither
        // classes nor the version in use. A failed list is never taken for "not served".
        {"a version the library does not know", false, false, {"v2", "v1"}, nullptr, "invalid snapshot version v2", "v1",
         Records::Kept, true},
        {"the class list fails", false, false, {"v1beta1"}, "/apis/storage.k8s.io/v1/storageclasses", "Api failed", "v1",
         Records::Kept, false},
        {"the snapshot class list fails", false, false, {"v1beta1"},
         "/apis/snapshot.storage.k8s.io/v1beta1/volumesnapshotclasses",
         "Api failed: the VolumeSnapshotClass list of snapshot.storage.k8s.io/v1beta1", "v1", Records::Kept, true},
        {"the v1 driver list fails, v1beta1 served", true, true, {"v1"}, v1Drivers,
         "Api failed: the CSIDriver list of storage.k8s.io/v1", "v1", Records::Kept, false},
        {"the v1 driver list fails, no v1beta1", true, false, {"v1beta1"}, v1Drivers,
         "Api failed: the CSIDriver list of storage.k8s.io/v1", "v1", Records::Kept, false},
        {"the v1 discovery fails", true, true, {"v1beta1"}, "/apis/storage.k8s.io/v1/?",
         "Api failed: the discovery of storage.k8s.io/v1", "v1", Records::Kept, false},
        {"the v1beta1 discovery fails", false, true, {"v1beta1"}, "/apis/storage.k8s.io/v1beta1/?",
         "Api failed: the discovery of storage.k8s.io/v1beta1", "v1", Records::Kept, true},
        {"the definition list fails", false, false, {"v1beta1"}, definitions,
         "Api failed: the CustomResourceDefinition list", "v1", Records::Kept, true},
    };
    for (const auto& c : conditions) {
        // Each row starts with a clean scan of the default world, so the cache holds the Normal
        // records before the condition is applied.
        Serve(true, false, {"v1", "v1beta1"});
        ASSERT_FALSE(K8sVol::Init().IsError()) << c.what;
        // The version is reset by hand because a previous row, such as the v1beta1 one, leaves its
        // own version behind.
        k8sclient::snapshotversion = std::string("v1");
        // This copy is the expected map for Kept rows, so a failed scan is compared against
        // exactly this.
        const auto before = StorageCache();

        Serve(c.driversV1, c.driversV1beta1, c.versions);
        if (c.failingList) {
            nqtest::Fault fault;
            fault.method = "GET";
            fault.path = c.failingList;
            fault.status = 503;
            cluster.addFault(fault);
        }
        // Only requests after this mark count toward the v1beta1 check below.
        const long since = cluster.lastRequest();
        CYmError e = K8sVol::Init();
        // The fault is cleared before any check, so the next row's priming scan runs without it.
        cluster.clearFaults();
        if (c.error) {
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.what << ": " << Text(e);
            EXPECT_TRUE(Contains(Text(e), c.error)) << c.what << ": " << Text(e);
        } else {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        }
        EXPECT_EQ(k8sclient::snapshotversion.get(), c.version) << c.what;
        // Exactly one GET of the v1beta1 group must appear when the row expects it, and none
        // otherwise.
        EXPECT_EQ(RequestsTo(cluster, since, "GET", "/apis/storage.k8s.io/v1beta1/").size() == 1, c.asksV1beta1)
            << c.what << "\n" << RequestsText(cluster, since);

        const auto after = StorageCache();
        const auto& expected = c.records == Records::Normal ? normal : c.records == Records::NoCsi ? noCsi : before;
        for (const auto& name : {sA, sB, sC, sN}) {
            ASSERT_EQ(after.count(name), 1u) << c.what << ": " << name;
            const auto& got = after.at(name);
            const auto& want = expected.at(name);
            EXPECT_TRUE(SameRecord(got, want))
                << c.what << ": " << name << " is {" << got.provisioner << ", csi " << got.csi << ", "
                << got.snapshot_class << "}, not {" << want.provisioner << ", csi " << want.csi << ", "
                << want.snapshot_class << "}";
        }
        // A failed scan must also add no class that the previous scan lacked.
        if (c.records == Records::Kept) {
            EXPECT_EQ(after.size(), before.size()) << c.what;
        }
    }
}

// Classes are added and replaced, never removed: a class deleted on the cluster stays.
TEST_F(InitTest, DeletedClassStays) {
    const std::string name = nqtest::Unique("gone");
    // The provisioner is a driver of the shared cluster. The checks below show that it is CSI and
    // takes "csi-snapclass".
    MakeStorageClass(cluster, name, "csi.testcluster.io");
    ASSERT_FALSE(K8sVol::Init().IsError());
    ASSERT_EQ(StorageCache().count(name), 1u);
    int code = 0;
    cluster.api("DELETE", "/apis/storage.k8s.io/v1/storageclasses/" + name, value::null(), &code);
    ASSERT_EQ(code, 200);
    // The second scan no longer sees the class but still succeeds, and the cached record is left
    // as the first scan made it.
    ASSERT_FALSE(K8sVol::Init().IsError());
    const auto cache = StorageCache();
    ASSERT_EQ(cache.count(name), 1u);
    EXPECT_TRUE(cache.at(name).csi);
    EXPECT_EQ(cache.at(name).snapshot_class, "csi-snapclass");
}

// Without the definition of snapshot classes the cluster takes no snapshots: the scan
// succeeds, no class gets a snapshot class, and the version in use stays.
TEST_F(InitTest, WithoutTheSnapshotClassDefinition) {
    // The definition is deleted on a private cluster so that the shared one keeps its snapshot
    // classes for other tests.
    nqtest::TestCluster own;
    int code = 0;
    own.api("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/volumesnapshotclasses.snapshot.storage.k8s.io",
            value::null(), &code);
    ASSERT_EQ(code, 200);
    own.settle();
    k8sclient::Install(std::make_shared<k8sclient>(nqtest::MakeApiClient(own)));
    // The version is set to something other than "v1" first, so the check below shows that the
    // scan leaves it alone rather than resetting it.
    k8sclient::snapshotversion = std::string("v1beta1");
    const long since = own.lastRequest();
    CYmError e = K8sVol::Init();
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(k8sclient::snapshotversion.get(), "v1beta1");
    const auto cache = StorageCache();
    ASSERT_EQ(cache.count("standard"), 1u);
    EXPECT_TRUE(cache.at("standard").csi);
    EXPECT_EQ(cache.at("standard").snapshot_class, "");
    // No request path may mention volumesnapshotclasses: with the definition gone, the scan does
    // not even try to list them.
    for (const auto& r : own.requests(since))
        EXPECT_EQ(r.path.find("volumesnapshotclasses"), std::string::npos) << r.path;
}

}  // namespace
