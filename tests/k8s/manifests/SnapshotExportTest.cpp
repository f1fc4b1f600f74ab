// Snapshot kinds exported through the API of each snapshot version, and the retain patches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/manifests/ExportTestSupport.h"

namespace {

using exporttest::Apply;
using exporttest::Find;
using exporttest::Load;
using exporttest::Unique;

// All tests share one cluster, so any state set on it, such as the served snapshot versions, must
// be put back before a test ends.
nqtest::TestCluster& Cluster() { return nqtest::SharedCluster(); }

// Serves the snapshot kinds in `versions` for the scope, the library set to the first.
class SnapshotVersions {
public:
    // The list must not be empty, because its front entry becomes the library's snapshot version.
    explicit SnapshotVersions(const std::vector<std::string>& versions) {
        Cluster().setSnapshotVersions(versions);
        k8sclient::snapshotversion = versions.front();
    }
    // Both sides go back to v1 even when an ASSERT leaves the test early, so later tests start
    // from the default.
    ~SnapshotVersions() {
        Cluster().setSnapshotVersions({"v1"});
        k8sclient::snapshotversion = "v1";
    }
};

// A bound claim of the default CSI class, a ready snapshot of it and its content.
struct Snapshot {
    // The claim and snapshot names are fixed and must match the YAML that MakeSnapshot applies.
    // The content name is only known once the cluster binds the snapshot.
    std::string ns, claim = "data", snapshot = "snap", content;
};

// The snapshot is created while only v1 is served, before any SnapshotVersions scope starts. If
// the snapshot is not bound, the content name is empty, and callers check for that.
Snapshot MakeSnapshot() {
    Snapshot s;
    s.ns = Cluster().newNamespace("snapexp");
    Apply(Cluster(),
          "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: data, namespace: " + s.ns +
              "}\nspec:\n  storageClassName: standard\n  accessModes: [ReadWriteOnce]\n  resources: {requests: {storage: 1Mi}}\n"
              "---\napiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshot\nmetadata: {name: snap, namespace: " +
              s.ns + "}\nspec:\n  volumeSnapshotClassName: csi-snapclass\n  source: {persistentVolumeClaimName: data}\n",
          "claim and snapshot");
    // The cluster must settle before the read, because the bound content name only shows up in
    // status after the snapshot controller has acted.
    Cluster().settle();
    std::string out;
    EXPECT_EQ(Cluster().kubectl("get volumesnapshot snap -n " + s.ns +
                                    " -o jsonpath='{.status.boundVolumeSnapshotContentName}'",
                                &out),
              0)
        << out;
    // When the field is absent, jsonpath prints nothing, so content stays empty.
    s.content = out;
    return s;
}

class SnapshotExport : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { nqtest::ConnectLibrary(); }
};

TEST_P(SnapshotExport, CleansedPerVersionAndApplyBack) {
    const std::string version = GetParam();
    const Snapshot s = MakeSnapshot();
    ASSERT_FALSE(s.content.empty()) << "the snapshot was not bound";
    // The served version changes only after the objects exist, so Export reads objects created
    // through v1 by way of the version under test.
    SnapshotVersions served({version});

    // The mark makes requests(before) return only the calls Export makes, and each of those must
    // use the version under test.
    const long before = Cluster().lastRequest();
    k8s_manifests_t manifests;
    CYmError err = K8sUtils::Export({{s.snapshot, "VolumeSnapshot", s.ns},
                                     {s.content, "VolumeSnapshotContent", ""},
                                     {"csi-snapclass", "VolumeSnapshotClass", ""}},
                                    manifests);
    ASSERT_FALSE(err.IsError()) << version << ": " << err.AsString();
    // The checks below treat manifests[0] as the snapshot and manifests[1] as the content, which
    // is the order of the request list.
    ASSERT_EQ(manifests.size(), 3u);
    for (const auto& r : Cluster().requests(before))
        EXPECT_NE(r.path.find("/apis/snapshot.storage.k8s.io/" + version + "/"), std::string::npos)
            << version << ": " << r.path;

    const YAML::Node snap = Load(manifests[0].second);
    const YAML::Node content = Load(manifests[1].second);
    EXPECT_EQ(snap["apiVersion"].as<std::string>(), "snapshot.storage.k8s.io/" + version);
    EXPECT_FALSE(snap["status"].IsDefined());
    EXPECT_FALSE(content["status"].IsDefined());
    EXPECT_FALSE(content["spec"]["volumeSnapshotRef"]["uid"].IsDefined());
    EXPECT_FALSE(content["spec"]["volumeSnapshotRef"]["resourceVersion"].IsDefined());
    // Under v1alpha1 the snapshot's whole source is dropped. Under the other versions the claim
    // name gives way to the content name, and the content keeps its snapshotHandle but loses its
    // volumeHandle.
    if (version == "v1alpha1") {
        EXPECT_FALSE(snap["spec"]["source"].IsDefined());
        EXPECT_FALSE(content["spec"]["persistentVolumeRef"].IsDefined());
    } else {
        EXPECT_FALSE(snap["spec"]["source"]["persistentVolumeClaimName"].IsDefined());
        EXPECT_EQ(snap["spec"]["source"]["volumeSnapshotContentName"].as<std::string>(), s.content);
        EXPECT_FALSE(content["spec"]["source"]["volumeHandle"].IsDefined());
        EXPECT_FALSE(content["spec"]["source"]["snapshotHandle"].as<std::string>().empty());
    }

    // Back into a fresh namespace; the cluster-scoped ones under new names.
    const std::string target = Cluster().newNamespace("snapback");
    // Namespaced objects move to the new namespace. Cluster-scoped ones get a new name so they do
    // not clash with the originals, which still exist.
    for (const auto& pair : manifests) {
        const YAML::Node doc = Load(pair.second);
        std::string text = pair.second;
        if (doc["metadata"]["namespace"].IsDefined()) {
            // 11 is the length of "namespace: ". For example, with ns "snapexp-1" the first 20
            // characters matched are replaced, and only the first occurrence changes.
            text.replace(text.find("namespace: " + s.ns), 11 + s.ns.size(), "namespace: " + target);
        } else {
            const std::string name = doc["metadata"]["name"].as<std::string>();
            // 6 is the length of "name: ". The search includes "\n" so that it matches the whole
            // name line, but the newline itself stays. For "csi-snapclass", 19 characters are
            // replaced.
            text.replace(text.find("name: " + name + "\n"), 6 + name.size(), "name: " + Unique("back"));
        }
        Apply(Cluster(), text, version + " " + pair.first);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, SnapshotExport, ::testing::Values("v1", "v1beta1", "v1alpha1"));

// With an empty version, Export still sends a single read, through v1alpha1. The shared cluster
// serves only v1 here, so the read fails with errno 22 and the message shown.
TEST(SnapshotExportApi, UnknownVersionReadsThroughV1alpha1) {
    nqtest::ConnectLibrary();
    hoststub::CaptureLog log;
    k8sclient::snapshotversion = "";
    const long before = Cluster().lastRequest();
    k8s_manifests_t manifests;
    CYmError err = K8sUtils::Export({{"csi-snapclass", "VolumeSnapshotClass", ""}}, manifests);
    // The version is reset before the asserts, so a failed assert cannot leave an empty version
    // behind for later tests.
    k8sclient::snapshotversion = "v1";
    ASSERT_TRUE(err.IsError()) << "v1alpha1 is not served";
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), 22);
    EXPECT_NE(err.AsString().find("pvc [default`VolumeSnapshotClass`csi-snapclass] not found"), std::string::npos)
        << err.AsString();
    const auto requests = Cluster().requests(before);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/apis/snapshot.storage.k8s.io/v1alpha1/volumesnapshotclasses/csi-snapclass");
    EXPECT_FALSE(log.lines().empty()) << "RestCall logs the failed read";
}

// ---- retain patches ----

class Retain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nqtest::ConnectLibrary(); }
    // Test cases set the library version directly rather than through SnapshotVersions, so it is
    // put back here.
    void TearDown() override { k8sclient::snapshotversion = "v1"; }
};

std::string Jsonpath(const std::string& object, const std::string& path) {
    std::string out;
    EXPECT_EQ(Cluster().kubectl("get " + object + " -o jsonpath='" + path + "'", &out), 0) << out;
    return out;
}

TEST_F(Retain, PersistentVolume) {
    const std::string pv = Unique("pv-retain");
    Apply(Cluster(),
          "apiVersion: v1\nkind: PersistentVolume\nmetadata: {name: " + pv +
              "}\nspec:\n  capacity: {storage: 1Mi}\n  accessModes: [ReadWriteOnce]\n  persistentVolumeReclaimPolicy: Delete\n"
              "  hostPath: {path: /tmp/" + pv + "}\n",
          "volume");
    const long before = Cluster().lastRequest();
    // The namespace argument does not appear in the request, because the expected path for a
    // PersistentVolume has no namespace segment.
    CYmError err = K8sUtils::Update(k8s_meta_t(pv, "PersistentVolume", "ignored"), K8sUtils::PV_RECLAIM_RETAIN);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const auto requests = Cluster().requests(before);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].path, "/api/v1/persistentvolumes/" + pv);
    EXPECT_EQ(requests[0].contentType, "application/merge-patch+json");
    EXPECT_EQ(Jsonpath("pv " + pv, "{.spec.persistentVolumeReclaimPolicy}"), "Retain");
}

TEST_F(Retain, VolumeSnapshotContentPerVersion) {
    // Each content is created through v1 before the served version changes. The inner block ends
    // the SnapshotVersions scope before the read-back.
    for (const std::string version : {"v1", "v1beta1", "v1alpha1"}) {
        const std::string name = Unique("vsc-retain");
        Apply(Cluster(),
              "apiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshotContent\nmetadata: {name: " + name +
                  "}\nspec:\n  deletionPolicy: Delete\n  driver: csi.testcluster.io\n  source: {snapshotHandle: " + name +
                  "}\n  volumeSnapshotRef: {name: s, namespace: default}\n",
              "content");
        {
            SnapshotVersions served({version});
            const long before = Cluster().lastRequest();
            CYmError err = K8sUtils::Update(k8s_meta_t(name, "VolumeSnapshotContent", ""), K8sUtils::VSC_DELETION_RETAIN);
            ASSERT_FALSE(err.IsError()) << version << ": " << err.AsString();
            const auto requests = Cluster().requests(before);
            ASSERT_EQ(requests.size(), 1u) << version;
            EXPECT_EQ(requests[0].path, "/apis/snapshot.storage.k8s.io/" + version + "/volumesnapshotcontents/" + name);
            EXPECT_EQ(requests[0].contentType, "application/merge-patch+json");
        }
        // Read back once v1 is served again: kubectl keeps its discovery of the versions.
        EXPECT_EQ(Jsonpath("volumesnapshotcontent " + name, "{.spec.deletionPolicy}"), "Retain") << version;
    }
}

// Both cases must fail with errno 22 and send nothing to the cluster, which the empty request list
// checks.
TEST_F(Retain, NoRequestWithoutAKnownVersion) {
    struct Case {
        const char* what;
        std::string version;
        K8sUtils::update_op op;
        bool error;
    } cases[] = {
        {"no snapshot version", "", K8sUtils::VSC_DELETION_RETAIN, true},
        {"an unknown snapshot version", "v2", K8sUtils::VSC_DELETION_RETAIN, true},
    };
    for (const auto& c : cases) {
        k8sclient::snapshotversion = c.version;
        const long before = Cluster().lastRequest();
        CYmError err = K8sUtils::Update(k8s_meta_t("whatever", "VolumeSnapshotContent", ""), c.op);
        EXPECT_EQ(err.IsError(), c.error) << c.what << ": " << err.AsString();
        if (c.error) {
            EXPECT_EQ(RJErrorUtil::GetErrNo(err), 22) << c.what;
            EXPECT_NE(err.AsString().find("invalid snapshot version " + c.version), std::string::npos) << c.what;
        }
        EXPECT_TRUE(Cluster().requests(before).empty()) << c.what;
    }
}

// The kind is left empty, and both operations must still reach the server and come back with errno
// -1 and the server's not-found text.
TEST_F(Retain, MissingObject) {
    hoststub::CaptureLog log;
    for (const auto op : {K8sUtils::PV_RECLAIM_RETAIN, K8sUtils::VSC_DELETION_RETAIN}) {
        // The log is cleared for each operation, so the count of 1 applies to that operation's
        // failure alone.
        log.clear();
        CYmError err = K8sUtils::Update(k8s_meta_t("nq-no-such-object", "", ""), op);
        ASSERT_TRUE(err.IsError()) << op;
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
        EXPECT_NE(err.AsString().find("Update failed for nq-no-such-object. (server: "), std::string::npos)
            << err.AsString();
        EXPECT_NE(err.AsString().find("\"nq-no-such-object\" not found)"), std::string::npos) << err.AsString();
        EXPECT_EQ(log.lines().size(), 1u) << "RestCall logs the failure once";
    }
}

}  // namespace
