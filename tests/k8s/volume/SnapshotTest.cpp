// Snapshots and restores of a claim: what cannot be snapshotted, objects of the same name
// that are ours or someone else's, a cut that does not come, a snapshot that is missing, the
// size a restore asks for, and deleting the snapshot of a restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/k8s/volume/VolumeTestSupport.h"

namespace {

using namespace voltest;

class SnapshotTest : public VolumeTest {};

const char kNotSnapshottable[] = "Snapshot supported only for CSI dynamic provisioned volumes.";

value ClassJson(const std::string& name, const std::string& provisioner, const char* binding = nullptr) {
    value sc = value::object();
    sc["metadata"] = value::object();
    sc["metadata"]["name"] = value::string(name);
    sc["provisioner"] = value::string(provisioner);
    if (binding) sc["volumeBindingMode"] = value::string(binding);
    return sc;
}

size_t Deletes(long since) {
    size_t n = 0;
    for (const auto& r : Cluster().requests(since)) n += r.method == "DELETE";
    return n;
}

// Claims whose storage cannot be snapshotted: neither a snapshot nor a restore is made, and
// the cluster is not asked.
TEST_F(SnapshotTest, StorageThatCannotBeSnapshotted) {
    const std::string space = ns("nosnap");
    const std::string u = nqtest::Unique("cls");
    Create("/apis/storage.k8s.io/v1/storageclasses", ClassJson(u + "-nocsi", "example.com/none"));
    value driver = value::object();
    driver["metadata"] = value::object();
    driver["metadata"]["name"] = value::string(u + ".nosnap.example.com");
    driver["spec"] = value::object();
    Create("/apis/storage.k8s.io/v1/csidrivers", driver);
    Create("/apis/storage.k8s.io/v1/storageclasses", ClassJson(u + "-nosnap", u + ".nosnap.example.com"));
    ASSERT_FALSE(K8sVol::Init().IsError());
    const struct {
        const char* what;
        std::string storageClass;
    } cases[] = {
        {"a class the scan did not see", u + "-unknown"},
        {"a class without a CSI driver", u + "-nocsi"},
        {"a CSI class without a snapshot class", u + "-nosnap"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string claim = "c" + std::to_string(++n);
        ClaimSpec spec;
        spec.storageClass = c.storageClass;
        MakeClaim(space, ClaimJson(claim, spec));
        K8sVol vol;
        ASSERT_FALSE(OpenClaim(vol, space, claim).IsError()) << c.what;
        const long since = Cluster().lastRequest();
        CYmError e = vol.Snapshot(k8s_meta_t(claim + "-s", "VolumeSnapshot", space));
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 92) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), kNotSnapshottable)) << c.what << ": " << Text(e);
        e = vol.CreateFromSnapshot(k8s_meta_t(claim + "-r", "PersistentVolumeClaim", space), claim + "-s");
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 92) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), kNotSnapshottable)) << c.what << ": " << Text(e);
        EXPECT_EQ(vol.GetInfo()->clone_name, "") << c.what;
        EXPECT_TRUE(Cluster().requests(since).empty()) << c.what;
        EXPECT_TRUE(Get(ClaimPath(space, claim + "-r")).is_null()) << c.what;
    }
}

struct SameName {
    const char* what;
    bool snapshot;  // a VolumeSnapshot of the name, else a claim of the name
    enum { None, Ours, Theirs } existing;
    bool replaced;
};

// A create of a name that is taken replaces only what the library made.
TEST_F(SnapshotTest, OursAndTheirsOfTheSameName) {
    const std::string space = ns("names");
    MakeClaim(space, ClaimJson("data"));
    MakeClaim(space, ClaimJson("other"));
    Cluster().settle();
    K8sVol vol;
    ASSERT_FALSE(OpenClaim(vol, space, "data").IsError());
    ASSERT_FALSE(vol.Snapshot(k8s_meta_t("base", "VolumeSnapshot", space)).IsError());
    const SameName cases[] = {
        {"a new snapshot", true, SameName::None, true},
        {"our snapshot of the name", true, SameName::Ours, true},
        {"another snapshot of the name", true, SameName::Theirs, false},
        {"a new claim", false, SameName::None, true},
        {"our claim of the name", false, SameName::Ours, true},
        {"another application's claim of the name", false, SameName::Theirs, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "n" + std::to_string(++n);
        const std::string path = c.snapshot ? SnapshotPath("v1", space, name) : ClaimPath(space, name);
        if (c.existing != SameName::None) {
            const bool ours = c.existing == SameName::Ours;
            if (c.snapshot) {
                Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots",
                       SnapshotJson(name, "other", ours));
            } else {
                ClaimSpec spec;
                if (ours) spec.labels = {{"nq-backup-admin", ""}};
                MakeClaim(space, ClaimJson(name, spec));
            }
            Cluster().settle();
        }
        const std::string before = Uid(Get(path));
        const std::string cloneBefore = vol.GetInfo()->clone_name;
        const long since = Cluster().lastRequest();
        CYmError e = c.snapshot ? vol.Snapshot(k8s_meta_t(name, "VolumeSnapshot", space))
                                : vol.CreateFromSnapshot(k8s_meta_t(name, "PersistentVolumeClaim", space), "base");
        const value now = Get(path);
        ASSERT_FALSE(now.is_null()) << c.what;
        if (c.replaced) {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
            EXPECT_NE(Uid(now), before) << c.what;
            EXPECT_TRUE(now.at("metadata").at("labels").has_field("nq-backup-admin")) << c.what;
            EXPECT_EQ(Deletes(since), c.existing == SameName::Ours ? 1u : 0u) << c.what;
            if (!c.snapshot) {
                EXPECT_EQ(vol.GetInfo()->clone_name, name) << c.what;
            }
        } else {
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.what << ": " << Text(e);
            EXPECT_TRUE(Contains(Text(e), "[" + name + "]")) << c.what << ": " << Text(e);
            EXPECT_EQ(Uid(now), before) << c.what;
            EXPECT_EQ(Deletes(since), 0u) << c.what;
            EXPECT_EQ(vol.GetInfo()->clone_name, cloneBefore) << c.what;
        }
    }
}

struct Held {
    const char* category;  // the step the cluster holds back: the cut, or readyToUse after it
    int minutes;           // the snapshot budget
    std::vector<uint32_t> pauses;
    bool timesOut;
    bool atMost = false;  // the pauses may stop short of `pauses`
};

// A snapshot whose cut does not come is looked at with pauses growing to 10 s for the
// snapshot budget, then the time-out; with no budget, no wait. One that is cut returns once
// the cut shows, however long its upload (readyToUse) takes. In every served version.
TEST_F(SnapshotTest, WaitsForTheCutNotForReadiness) {
    const std::string space = ns("held");
    MakeClaim(space, ClaimJson("data"));
    Cluster().settle();
    const Held rows[] = {
        {"cuts", 5, hoststub::GrowingPauses(10000, 300000), true},
        {"cuts", 1, hoststub::GrowingPauses(10000, 60000), true},
        {"cuts", 0, {}, false},
        // Cut at the first read after the create, or after a short pause.
        {"snapshots", 5, {250}, false, true},
    };
    int n = 0;
    for (const char* version : {"v1", "v1beta1", "v1alpha1"}) {
        UseSnapshotVersion(version);
        K8sVol vol;
        ASSERT_FALSE(OpenClaim(vol, space, "data").IsError());
        for (const auto& row : rows) {
            const bool cutHeld = std::string(row.category) == "cuts";
            const std::string what =
                std::string(version) + ", " + row.category + " held, " + std::to_string(row.minutes) + " minutes";
            const std::string name = "held-" + std::to_string(++n);
            Cluster().paceManually(row.category);
            k8s_config_t::snap_wait_time = row.minutes;
            m_sleeps.clear();
            CYmError e = vol.Snapshot(k8s_meta_t(name, "VolumeSnapshot", space));
            const std::vector<uint32_t> pauses = hoststub::PauseLengths(m_sleeps);
            const size_t expected = row.atMost ? std::min(pauses.size(), row.pauses.size()) : row.pauses.size();
            EXPECT_EQ(pauses, std::vector<uint32_t>(row.pauses.begin(), row.pauses.begin() + expected)) << what;
            EXPECT_EQ(e.IsError(), row.timesOut) << what << ": " << Text(e);
            if (row.timesOut) {
                EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << what;
                EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + name + "]")) << what << ": " << Text(e);
            }
            const value held = Get(SnapshotPath(version, space, name));
            ASSERT_FALSE(held.is_null()) << what;
            const bool cut = held.has_field("status") && held.at("status").has_field("creationTime");
            EXPECT_EQ(cut, !cutHeld) << what;
            if (!cutHeld) {
                EXPECT_FALSE(held.at("status").at("readyToUse").as_bool()) << what << ": still uploading";
            }
            Cluster().paceImmediate(row.category);
            EXPECT_EQ(Cluster().advance(row.category), 1) << what;
            Cluster().settle();
        }
    }
}

// A claim not yet bound cannot be cut: the driver's error ends the call, in every version.
TEST_F(SnapshotTest, UnboundClaim) {
    const std::string space = ns("unbound");
    const std::string waiting = nqtest::Unique("wffc");
    Create("/apis/storage.k8s.io/v1/storageclasses", ClassJson(waiting, "csi.testcluster.io", "WaitForFirstConsumer"));
    ClaimSpec spec;
    spec.storageClass = waiting;
    MakeClaim(space, ClaimJson("later", spec));
    int n = 0;
    for (const char* version : {"v1", "v1beta1", "v1alpha1"}) {
        UseSnapshotVersion(version);
        ASSERT_EQ(Phase(space, "later"), "Pending");
        K8sVol vol;
        ASSERT_FALSE(OpenClaim(vol, space, "later").IsError());
        ASSERT_EQ(vol.GetInfo()->storage.snapshot_class, "csi-snapclass") << version;
        m_sleeps.clear();
        CYmError e = vol.Snapshot(k8s_meta_t("s" + std::to_string(++n), "VolumeSnapshot", space));
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << version << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "the PVC later is not yet bound to a PV")) << version << ": " << Text(e);
        EXPECT_LE(m_sleeps.pauses().size(), 2u) << version << ": the error ends the wait";
    }
}

struct Sized {
    const char* what;
    std::string capacity;     // of the volume made by hand
    std::string restoreSize;  // what the snapshot reports
    std::string request;      // what the restored claim asks for
};

// A restore asks for the larger of the claim's request and the snapshot's size: here volumes
// made by hand, larger than the claims bound to them, in binary and in decimal units.
TEST_F(SnapshotTest, RestoreSizeAboveTheRequest) {
    const std::string space = ns("restoresize");
    const Sized rows[] = {
        {"binary units", "2Gi", "2Gi", "2Gi"},
        {"decimal units", "2G", "1953125Ki", "1953125Ki"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string claimName = "small" + std::to_string(++n);
        const std::string pv = nqtest::Unique("byhand");
        value volume = value::object();
        volume["metadata"] = value::object();
        volume["metadata"]["name"] = value::string(pv);
        value spec = value::object();
        spec["capacity"] = value::object();
        spec["capacity"]["storage"] = value::string(row.capacity);
        spec["accessModes"] = value::array({value::string("ReadWriteOnce")});
        spec["storageClassName"] = value::string("standard");
        spec["persistentVolumeReclaimPolicy"] = value::string("Delete");
        spec["volumeMode"] = value::string("Filesystem");
        spec["csi"] = value::object();
        spec["csi"]["driver"] = value::string("csi.testcluster.io");
        spec["csi"]["volumeHandle"] = value::string(pv);
        spec["claimRef"] = value::object();
        spec["claimRef"]["namespace"] = value::string(space);
        spec["claimRef"]["name"] = value::string(claimName);
        volume["spec"] = spec;
        Create("/api/v1/persistentvolumes", volume);
        ClaimSpec claim;
        claim.storageClass = "standard";
        claim.volumeName = pv;
        MakeClaim(space, ClaimJson(claimName, claim));
        ASSERT_EQ(Phase(space, claimName), "Bound") << row.what;
        nqtest::writeFile(Cluster().volumePath(space, claimName) + "/f", "by hand");

        K8sVol vol;
        ASSERT_FALSE(OpenClaim(vol, space, claimName).IsError()) << row.what;
        EXPECT_EQ(vol.GetInfo()->size, 1ull << 30) << row.what;
        const std::string snapshot = claimName + "-s", restored = claimName + "-r";
        ASSERT_FALSE(vol.Snapshot(k8s_meta_t(snapshot, "VolumeSnapshot", space)).IsError()) << row.what;
        Cluster().settle();
        EXPECT_EQ(Get(SnapshotPath("v1", space, snapshot)).at("status").at("restoreSize").as_string(), row.restoreSize)
            << row.what;
        CYmError e = vol.CreateFromSnapshot(k8s_meta_t(restored, "PersistentVolumeClaim", space), snapshot);
        ASSERT_FALSE(e.IsError()) << row.what << ": " << Text(e) << "\n" << LogText(m_log);
        const value back = Get(ClaimPath(space, restored));
        EXPECT_EQ(back.at("spec").at("resources").at("requests").at("storage").as_string(), row.request) << row.what;
        ASSERT_EQ(Phase(space, restored), "Bound") << row.what;
        EXPECT_TRUE(SameBytes(Cluster().volumePath(space, restored) + "/f", Cluster().volumePath(space, claimName) + "/f"))
            << row.what;
    }
}

// A snapshot that is not there: nothing is made and the last restore's name stays.
TEST_F(SnapshotTest, MissingSnapshot) {
    const std::string space = ns("missing");
    MakeClaim(space, ClaimJson("data"));
    Cluster().settle();
    K8sVol vol;
    ASSERT_FALSE(OpenClaim(vol, space, "data").IsError());
    ASSERT_FALSE(vol.Snapshot(k8s_meta_t("s1", "VolumeSnapshot", space)).IsError());
    ASSERT_FALSE(vol.CreateFromSnapshot(k8s_meta_t("r1", "PersistentVolumeClaim", space), "s1").IsError());
    const long since = Cluster().lastRequest();
    CYmError e = vol.CreateFromSnapshot(k8s_meta_t("r2", "PersistentVolumeClaim", space), "nope");
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "snap [nope] not found")) << Text(e);
    EXPECT_EQ(vol.GetInfo()->clone_name, "r1");
    EXPECT_TRUE(Get(ClaimPath(space, "r2")).is_null());
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.path;

    // A snapshot that cannot be looked up is not taken for a missing one.
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots";
    fault.status = 503;
    Cluster().addFault(fault);
    e = vol.CreateFromSnapshot(k8s_meta_t("r3", "PersistentVolumeClaim", space), "s1");
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "cannot tell whether VolumeSnapshot [s1] exists")) << Text(e);
    EXPECT_EQ(vol.GetInfo()->clone_name, "r1");
}

// The snapshot of the last restore is deleted by the restored claim's name, which the
// callers make the snapshot's; before any restore there is nothing to delete.
TEST_F(SnapshotTest, DeleteSnapshotBeforeAndAfterARestore) {
    const std::string space = ns("delsnap");
    MakeClaim(space, ClaimJson("data"));
    Cluster().settle();
    K8sVol vol;
    ASSERT_FALSE(OpenClaim(vol, space, "data").IsError());
    long since = Cluster().lastRequest();
    EXPECT_FALSE(vol.DeleteSnapshot().IsError());
    EXPECT_TRUE(Cluster().requests(since).empty());

    ASSERT_FALSE(vol.Snapshot(k8s_meta_t("data-s", "VolumeSnapshot", space)).IsError());
    ASSERT_FALSE(vol.CreateFromSnapshot(k8s_meta_t("data-s", "PersistentVolumeClaim", space), "data-s").IsError());
    ASSERT_EQ(Phase(space, "data-s"), "Bound");
    CYmError e = vol.DeleteSnapshot();
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(Get(SnapshotPath("v1", space, "data-s")).is_null());
    EXPECT_EQ(Phase(space, "data-s"), "Bound") << "the restored claim stays";
    EXPECT_EQ(Phase(space, "data"), "Bound");
}

}  // namespace
