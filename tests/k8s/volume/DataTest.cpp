// Snapshots with real data: what a restored claim holds is, byte for byte, what the claim
// held at the cut, in each snapshot version, for file systems and block devices, for a
// restore into a new claim or back into the claim itself, and for devices of gigabytes.
#include <gtest/gtest.h>

#include <string>

#include "tests/k8s/volume/VolumeTestSupport.h"

namespace {

using namespace voltest;

class DataTest : public VolumeTest {
protected:
    // The claim's data as it is now, kept in `copy` (a tree, or a sparse copy of the device).
    std::string Keep(const std::string& ns, const std::string& claim, const std::string& copy) {
        CopyData(Cluster().volumePath(ns, claim), copy);
        return copy;
    }
    nqtest::TempDir m_tmp;
};

const char* Field(const value& object, std::initializer_list<const char*> path) {
    const value* at = &object;
    for (const char* key : path) {
        if (!at->is_object() || !at->has_field(key)) return nullptr;
        at = &at->at(key);
    }
    return at->is_string() ? at->as_string().c_str() : nullptr;
}

std::string Str(const value& object, std::initializer_list<const char*> path) {
    const char* s = Field(object, path);
    return s ? s : "<absent>";
}

// The snapshot as the library sent it, read back in the version it was sent in.
void CheckSnapshotBody(const std::string& version, const value& vs, const std::string& what) {
    EXPECT_EQ(Str(vs, {"metadata", "labels", "nq-backup-admin"}), "") << what;
    EXPECT_EQ(Str(vs, {"apiVersion"}), "snapshot.storage.k8s.io/" + version) << what;
    if (version == "v1alpha1") {
        EXPECT_EQ(Str(vs, {"spec", "snapshotClassName"}), "csi-snapclass") << what;
        EXPECT_EQ(Str(vs, {"spec", "source", "kind"}), "PersistentVolumeClaim") << what;
        EXPECT_EQ(Str(vs, {"spec", "source", "name"}), "data") << what;
        EXPECT_FALSE(vs.at("spec").has_field("volumeSnapshotClassName")) << what;
    } else {
        EXPECT_EQ(Str(vs, {"spec", "volumeSnapshotClassName"}), "csi-snapclass") << what;
        EXPECT_EQ(Str(vs, {"spec", "source", "persistentVolumeClaimName"}), "data") << what;
        EXPECT_FALSE(vs.at("spec").has_field("snapshotClassName")) << what;
    }
    EXPECT_NE(Str(vs, {"status", "creationTime"}), "<absent>") << what << ": returned once cut";
}

// A claim restored into the claim itself stays the user's: it is not given the library's label.
void CheckRestoredClaim(const value& claim, const std::string& snapshot, const std::string& mode,
                        const std::string& size, const std::string& what, bool ours = true) {
    EXPECT_EQ(Str(claim, {"metadata", "labels", "nq-backup-admin"}), ours ? "" : "<absent>") << what;
    EXPECT_EQ(Str(claim, {"spec", "storageClassName"}), "standard") << what;
    EXPECT_EQ(Str(claim, {"spec", "dataSource", "kind"}), "VolumeSnapshot") << what;
    EXPECT_EQ(Str(claim, {"spec", "dataSource", "name"}), snapshot) << what;
    EXPECT_EQ(Str(claim, {"spec", "dataSource", "apiGroup"}), "snapshot.storage.k8s.io") << what;
    EXPECT_EQ(Str(claim, {"spec", "volumeMode"}), mode) << what;
    EXPECT_EQ(claim.at("spec").at("accessModes").serialize(), "[\"ReadWriteOnce\"]") << what;
    EXPECT_EQ(Str(claim, {"spec", "resources", "requests", "storage"}), size) << what;
}

struct DataCase {
    const char* mode;
    const char* size;
};

// A file tree and a 64 MiB device, in each version: cut while the cut is paced behind a few
// requests (so the call must wait for it), changed afterwards, restored into a claim that a
// pod mounts, and compared with the data at the cut, on the host and inside the pod.
TEST_F(DataTest, CutChangedRestoredCompared) {
    const DataCase kinds[] = {{"Filesystem", "1Gi"}, {"Block", "64Mi"}};
    uint64_t seed = 1;
    for (const char* version : {"v1", "v1beta1", "v1alpha1"}) {
        UseSnapshotVersion(version);
        for (const auto& k : kinds) {
            const std::string what = std::string(version) + " " + k.mode;
            const bool block = std::string(k.mode) == "Block";
            const std::string space = ns(std::string("data-") + version);
            ClaimSpec spec;
            spec.mode = k.mode;
            spec.size = k.size;
            MakeClaim(space, ClaimJson("data", spec));
            ASSERT_EQ(Phase(space, "data"), "Bound") << what;
            const std::string live = Cluster().volumePath(space, "data");
            if (block)
                nqtest::writeFile(live, nqtest::randomBytes(64 << 20, ++seed));
            else
                WriteTree(live, ++seed);
            const std::string atCut = Keep(space, "data", m_tmp / (what + " at the cut"));

            K8sVol vol;
            ASSERT_FALSE(OpenClaim(vol, space, "data").IsError()) << what;
            Cluster().paceByRequests("cuts", 3);
            m_sleeps.clear();
            const long since = Cluster().lastRequest();
            CYmError e = vol.Snapshot(k8s_meta_t("data-s", "VolumeSnapshot", space));
            ASSERT_FALSE(e.IsError()) << what << ": " << Text(e);
            const auto pauses = hoststub::Growth(m_sleeps, 10000);
            EXPECT_GE(pauses.count, 1u) << what;
            EXPECT_TRUE(pauses.grows) << what;
            EXPECT_EQ(pauses.waits, 1u) << what;
            size_t posts = 0;
            for (const auto& r : Cluster().requests(since))
                posts += r.method == "POST" &&
                         r.path == "/apis/snapshot.storage.k8s.io/" + std::string(version) + "/namespaces/" + space +
                                       "/volumesnapshots";
            EXPECT_EQ(posts, 1u) << what;
            CheckSnapshotBody(version, Get(SnapshotPath(version, space, "data-s")), what);

            // What changes after the call returned is not in the snapshot.
            if (block)
                WriteAt(live, 4096, nqtest::randomBytes(1 << 20, ++seed));
            else
                ChangeTree(live, ++seed);

            e = vol.CreateFromSnapshot(k8s_meta_t("restored", "PersistentVolumeClaim", space), "data-s");
            ASSERT_FALSE(e.IsError()) << what << ": " << Text(e);
            EXPECT_EQ(vol.GetInfo()->clone_name, "restored") << what;
            CheckRestoredClaim(Get(ClaimPath(space, "restored")), "data-s", k.mode, k.size, what);
            if (block)
                MakePod(space, PodJson("reader", {Container("c", {}, {{"v", "/dev/xvdr"}})}, {{"v", "restored"}}));
            else
                MakePod(space, PodJson("reader", {Container("c", {{"v", "/restored"}})}, {{"v", "restored"}}));
            ASSERT_EQ(Phase(space, "restored"), "Bound") << what;
            const std::string back = Cluster().volumePath(space, "restored");
            if (block) {
                EXPECT_TRUE(SameBytes(back, atCut)) << what;
                EXPECT_FALSE(SameBytes(live, atCut)) << what << ": the claim itself did change";
                EXPECT_EQ(ExecInPod(space, "reader", "sha256sum < /dev/xvdr"), FileSha256(atCut) + "  -\n") << what;
            } else {
                EXPECT_EQ(nqtest::describeTree(back, false), nqtest::describeTree(atCut, false)) << what;
                EXPECT_NE(nqtest::describeTree(live, false), nqtest::describeTree(atCut, false))
                    << what << ": the claim itself did change";
                EXPECT_EQ(ExecInPod(space, "reader", TreeDigestCommand("/restored")), Shell(TreeDigestCommand(atCut)))
                    << what;
            }
        }
    }
}

// A revert: the claim itself is replaced by one restored from its snapshot.
TEST_F(DataTest, RevertIntoTheClaimItself) {
    const std::string space = ns("revert");
    MakeClaim(space, ClaimJson("data"));
    ASSERT_EQ(Phase(space, "data"), "Bound");
    WriteTree(Cluster().volumePath(space, "data"), 77);
    const std::string atCut = Keep(space, "data", m_tmp / "at the cut");
    const std::string uid = Get(ClaimPath(space, "data")).at("metadata").at("uid").as_string();
    K8sVol vol;
    ASSERT_FALSE(OpenClaim(vol, space, "data").IsError());
    ASSERT_FALSE(vol.Snapshot(k8s_meta_t("data-s", "VolumeSnapshot", space)).IsError());
    ChangeTree(Cluster().volumePath(space, "data"), 78);
    CYmError e = vol.CreateFromSnapshot(k8s_meta_t("data", "PersistentVolumeClaim", space), "data-s");
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_EQ(Phase(space, "data"), "Bound");
    const value claim = Get(ClaimPath(space, "data"));
    EXPECT_NE(claim.at("metadata").at("uid").as_string(), uid);
    CheckRestoredClaim(claim, "data-s", "Filesystem", "1Gi", "revert", false);
    EXPECT_EQ(nqtest::describeTree(Cluster().volumePath(space, "data"), false), nqtest::describeTree(atCut, false));
}

struct BigCase {
    const char* what;
    const char* size;     // the claim's request
    uint64_t bytes;
    const char* request;  // what the restored claim asks for
};

// Devices of gigabytes stay cheap: sparse files with a few written regions, copied by their
// data, compared by their data.
TEST_F(DataTest, GigabyteDevices) {
    const BigCase cases[] = {
        {"one and a half GiB", "1536Mi", 3ull << 29, "1.5Gi"},
        {"ten GiB", "10Gi", 10ull << 30, "10Gi"},
    };
    uint64_t seed = 500;
    for (const auto& c : cases) {
        const std::string space = ns("big");
        ClaimSpec spec;
        spec.mode = "Block";
        spec.size = c.size;
        MakeClaim(space, ClaimJson("data", spec));
        ASSERT_EQ(Phase(space, "data"), "Bound") << c.what;
        const std::string live = Cluster().volumePath(space, "data");
        const uint64_t marks[] = {0, c.bytes / 2 + 12345, c.bytes - 4096};
        for (uint64_t at : marks) WriteAt(live, at, nqtest::randomBytes(4096, ++seed));
        const std::string atCut = Keep(space, "data", m_tmp / (std::string(c.what) + " at the cut"));

        K8sVol vol;
        ASSERT_FALSE(OpenClaim(vol, space, "data").IsError()) << c.what;
        EXPECT_EQ(vol.GetInfo()->size, c.bytes) << c.what;
        ASSERT_FALSE(vol.Snapshot(k8s_meta_t("data-s", "VolumeSnapshot", space)).IsError()) << c.what;
        for (uint64_t at : marks) WriteAt(live, at, nqtest::randomBytes(4096, ++seed));
        CYmError e = vol.CreateFromSnapshot(k8s_meta_t("restored", "PersistentVolumeClaim", space), "data-s");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        CheckRestoredClaim(Get(ClaimPath(space, "restored")), "data-s", "Block", c.request, c.what);
        ASSERT_EQ(Phase(space, "restored"), "Bound") << c.what;
        const std::string back = Cluster().volumePath(space, "restored");
        EXPECT_TRUE(SameBytes(back, atCut)) << c.what;
        EXPECT_FALSE(SameBytes(live, atCut)) << c.what;
        EXPECT_LT(DiskUsage(back), 16ull << 20) << c.what << ": the restore stays sparse";
        // The claims are deleted with the namespace, their data with them.
        int code = 0;
        Cluster().api("DELETE", "/api/v1/namespaces/" + space, value::null(), &code);
    }
}

}  // namespace
