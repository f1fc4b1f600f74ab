// Claims between the cluster and their manifests: the export of one claim, its restore
// (the class it gets, what ties it to the old volume dropped, the library's own objects of
// its name and no one else's made room for), and the rebinding of a block volume to the
// storage that holds its data.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sVolume.h"
#include "tests/k8s/volume/VolumeTestSupport.h"

namespace {

using namespace voltest;

// Adds nothing to VolumeTest; each test below reaches the cluster through Cluster() and makes its
// objects in namespaces from ns(), so tests do not share claims.
class VolumeRestore : public VolumeTest {};

// Import takes the saved claim as serialized text, so each manifest built here as JSON is turned
// into that text first.
std::string Manifest(const value& claim) { return claim.serialize(); }

// Builds a claim whose metadata carries one owner reference to a StatefulSet. ImportTable uses it
// to check that a restore drops owners, and the block deploy test uses it to show owners in the
// manifest don't stop a rebind.
value OwnedClaim(const std::string& name, const ClaimSpec& spec) {
    value claim = ClaimJson(name, spec);
    value owner = value::object();
    owner["apiVersion"] = value::string("apps/v1");
    owner["kind"] = value::string("StatefulSet");
    owner["name"] = value::string("web");
    owner["uid"] = value::string("0000-1111");
    claim["metadata"]["ownerReferences"] = value::array({owner});
    return claim;
}

// Counts the requests recorded since the mark whose method matches exactly and whose path contains
// part. With part "/" every PATCH counts. "persistentvolume" also matches
// ".../persistentvolumeclaims/...", so it counts deletes of claims and volumes alike.
size_t RequestsMatching(long since, const std::string& method, const std::string& part) {
    size_t n = 0;
    for (const auto& r : Cluster().requests(since))
        if (r.method == method && Contains(r.path, part)) ++n;
    return n;
}

// Export appends exactly one pair after what the set already holds, keyed by the claim's full
// resource name. Once the claim is gone, Export fails with error number 22 and appends nothing.
TEST_F(VolumeRestore, ExportOnePairOrNothing) {
    const std::string space = ns("vexp");
    MakeClaim(space, ClaimJson("data"));
    Cluster().settle();
    K8sVol vol;
    ASSERT_FALSE(OpenClaim(vol, space, "data").IsError());
    // The pre-seeded entry shows that Export appends to the set rather than replacing it: "kept"
    // must still be first afterwards.
    k8s_manifests_t set = {{"kept", "kept: 1\n"}};
    CYmError e = vol.Export(set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].first, "kept");
    EXPECT_EQ(set[1].first, K8sUtils::FullResourceName(space, "PersistentVolumeClaim", "data"));
    EXPECT_TRUE(Contains(set[1].second, "name: data")) << set[1].second;
    // The server-assigned resourceVersion must not reach the manifest; it would be stale against
    // the cluster the manifest is restored into.
    EXPECT_FALSE(Contains(set[1].second, "resourceVersion")) << set[1].second;

    // --wait=true makes the second Export run only after the claim is really gone, not while it is
    // still terminating.
    ASSERT_EQ(Cluster().kubectl("delete pvc data --wait=true -n " + space), 0);
    e = vol.Export(set);
    // The set still has two entries, so a failed Export leaves the caller's set as it was.
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_EQ(set.size(), 2u);
}

// One row of the ImportTable test. manifest builds the saved claim under a given name; errNo 0
// means the import must succeed, and any other value is the expected error number with no claim
// created.
struct ImportCase {
    const char* what;
    std::function<value(const std::string& name)> manifest;
    std::string storageClass;  // the caller's
    bool block;
    int errNo;
    // Empty only for the failing row, where no claim exists to compare.
    std::string wantClass;  // the restored claim's spec.storageClassName
};

// The class a restored claim gets, what of the old cluster it loses, and block claims.
TEST_F(VolumeRestore, ImportTable) {
    const std::string space = ns("vimp");
    // Turns a ClaimSpec into a manifest maker. The spec is captured by value, so each row keeps
    // its own copy after the locals change.
    auto plain = [](ClaimSpec spec) { return [spec](const std::string& n) { return ClaimJson(n, spec); }; };
    ClaimSpec own;
    own.storageClass = "standard";
    ClaimSpec annotated;
    annotated.annotations = {{"volume.beta.kubernetes.io/storage-class", "standard"}};
    ClaimSpec foreign;
    foreign.storageClass = "gold-elsewhere";
    // Copies "own" and adds a volumeName from another cluster. The restore must not carry that
    // binding over, or the claim would wait for a volume that does not exist here.
    ClaimSpec tied = own;
    tied.volumeName = "pvc-of-another-cluster";
    // The block row uses a small 16Mi claim.
    ClaimSpec small = own;
    small.size = "16Mi";
    // Traced examples: the caller's "standard" overrides the manifest's gold-elsewhere, while
    // "manual" keeps gold-elsewhere as written. The caller's "nosuch" names no class in this
    // cluster, so the claim still ends with "standard".
    const ImportCase cases[] = {
        {"its own class", plain(own), "", false, 0, "standard"},
        {"the class the old annotation names", plain(annotated), "", false, 0, "standard"},
        {"a class this cluster lacks: the default", plain(foreign), "", false, 0, "standard"},
        {"the caller's class over the manifest's", plain(foreign), "standard", false, 0, "standard"},
        {"manual keeps the manifest's class", plain(foreign), "manual", false, 0, "gold-elsewhere"},
        {"a class the cluster lacks asked by the caller: the default", plain(own), "nosuch", false, 0, "standard"},
        {"owners and the old volume dropped", [tied](const std::string& n) { return OwnedClaim(n, tied); }, "",
         false, 0, "standard"},
        {"as a block device", plain(small), "", true, 0, "standard"},
        {"no spec", [](const std::string& n) {
             value c = ClaimJson(n);
             c.erase("spec");
             return c;
         }, "", false, 22, ""},
    };
    // Each row restores into its own claim name (c0, c1, ...) in the same namespace, so no row
    // finds an earlier row's claim in its way.
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "c" + std::to_string(i++);
        K8sVol vol;
        // Every manifest is saved under "saved", yet the claim must appear under meta's name, so
        // the restored name comes from the meta argument. The fifth argument names the worker,
        // made distinct per row.
        CYmError e = vol.Import(k8s_meta_t(name, "PersistentVolumeClaim", space), Manifest(c.manifest("saved")),
                                nullptr, nullptr, "worker-" + name, c.storageClass, c.block);
        if (c.errNo) {
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
            EXPECT_TRUE(Get(ClaimPath(space, name)).is_null()) << c.what;
            continue;
        }
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        value claim = Get(ClaimPath(space, name));
        ASSERT_FALSE(claim.is_null()) << c.what;
        const value& spec = claim.at("spec");
        EXPECT_EQ(spec.at("storageClassName").as_string(), c.wantClass) << c.what;
        const value& meta = claim.at("metadata");
        // Owner references must be absent or empty; a restored claim pointing at the old
        // StatefulSet uid could be collected with it.
        EXPECT_FALSE(meta.has_field("ownerReferences") && meta.at("ownerReferences").size() > 0) << c.what;
        // The beta storage-class annotation is dropped even in the row where it chose the class;
        // only spec.storageClassName carries the class afterwards.
        EXPECT_FALSE(meta.has_field("annotations") &&
                     meta.at("annotations").has_field("volume.beta.kubernetes.io/storage-class"))
            << c.what;
        // volumeName may be set by binding here, but never to the old cluster's volume.
        EXPECT_NE(spec.has_field("volumeName") ? spec.at("volumeName").as_string() : "", "pvc-of-another-cluster")
            << c.what;
        // The volume's info reflects the restored name, not the manifest's "saved".
        ASSERT_NE(vol.GetInfo(), nullptr) << c.what;
        EXPECT_EQ(vol.GetInfo()->meta.name, name) << c.what;
        // For block rows, the claim's spec and the volume's info must both say Block.
        if (c.block) {
            EXPECT_EQ(spec.at("volumeMode").as_string(), "Block") << c.what;
            EXPECT_EQ(vol.GetInfo()->volume_mode, "Block") << c.what;
        }
    }
}

// Only the library's own objects make room for a restored claim: someone else's pod of the
// worker's name or claim of the restored name stops it, untouched.
TEST_F(VolumeRestore, OnlyOursIsReplaced) {
    const std::string space = ns("vown");
    ClaimSpec ours;
    // A label of nq-backup-admin with an empty value marks an object as the library's own. "ours"
    // and "our-pod" carry it; "theirs" and "their-pod" do not.
    ours.labels = {{"nq-backup-admin", ""}};
    MakeClaim(space, ClaimJson("theirs"));
    MakeClaim(space, ClaimJson("ours", ours));
    MakeClaim(space, ClaimJson("free"));
    MakePod(space, PodJson("their-pod", {Container("c", {{"v", "/d"}})}, {{"v", "free"}}));
    value ourPod = PodJson("our-pod", {Container("c", {{"v", "/d"}})}, {{"v", "free"}});
    ourPod["metadata"]["labels"] = value::object();
    ourPod["metadata"]["labels"]["nq-backup-admin"] = value::string("");
    MakePod(space, ourPod);
    Cluster().settle();
    // The uids prove the outcome below: "theirs" keeps its uid untouched, while "ours" must come
    // back with a new one, meaning it was deleted and re-made.
    const std::string theirUid = Get(ClaimPath(space, "theirs")).at("metadata").at("uid").as_string();
    const std::string ourUid = Get(ClaimPath(space, "ours")).at("metadata").at("uid").as_string();
    const std::string manifest = Manifest(ClaimJson("saved"));

    // claim is the restored claim's name and pod the worker name passed to Import. In the second
    // row "fresh" does not exist, so only the unlabelled pod can stop it.
    struct Case {
        const char* what;
        std::string claim, pod;
        int errNo;
    } cases[] = {
        {"someone else's claim", "theirs", "nobody", 22},
        {"someone else's pod", "fresh", "their-pod", 22},
        {"our claim and our pod", "ours", "our-pod", 0},
    };
    for (const auto& c : cases) {
        K8sVol vol;
        CYmError e = vol.Import(k8s_meta_t(c.claim, "PersistentVolumeClaim", space), manifest, nullptr, nullptr,
                                c.pod, "", false);
        if (c.errNo) {
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
            // The error must name what blocked it: the claim "theirs" in the first row, otherwise
            // the pod.
            EXPECT_TRUE(Contains(Text(e), c.claim == "theirs" ? "theirs" : c.pod)) << Text(e);
        } else {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        }
    }
    // After all rows, someone else's objects are untouched and "fresh" was never made. Our pod was
    // removed and our claim re-made with a new uid.
    EXPECT_EQ(Get(ClaimPath(space, "theirs")).at("metadata").at("uid").as_string(), theirUid);
    EXPECT_FALSE(Get("/api/v1/namespaces/" + space + "/pods/their-pod").is_null());
    EXPECT_TRUE(Get(ClaimPath(space, "fresh")).is_null());
    EXPECT_TRUE(Get("/api/v1/namespaces/" + space + "/pods/our-pod").is_null());
    EXPECT_NE(Get(ClaimPath(space, "ours")).at("metadata").at("uid").as_string(), ourUid);
}

// A file-system volume needs no rebinding: no request at all.
TEST_F(VolumeRestore, DeployOfAFileSystemSendsNothing) {
    // The claim is imported with block false, so it is a file-system volume.
    const std::string space = ns("vfs");
    K8sVol vol;
    ASSERT_FALSE(vol.Import(k8s_meta_t("fs", "PersistentVolumeClaim", space), Manifest(ClaimJson("saved")), nullptr,
                            nullptr, "w", "", false)
                     .IsError());
    // The mark is taken after Import, so only requests sent by Deploy are counted.
    const long since = Cluster().lastRequest();
    CYmError e = vol.Deploy();
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(Cluster().requests(since).empty());
}

// A claim restored as a block device (from a manifest with owners): it is re-made over the
// same storage, bound, in the saved manifest's own volume mode, which the volume takes too,
// with the bytes written into it.
TEST_F(VolumeRestore, DeployRebindsABlockVolumeToItsData) {
    // Every row is imported as a block device. Deploy must return the claim and its volume to the
    // saved mode, where an unnamed mode ends as Filesystem.
    const struct {
        const char* what;
        std::string savedMode;  // "": the manifest names none
        std::string mode;       // of the claim and the volume made again
    } cases[] = {
        {"a file system", "Filesystem", "Filesystem"},
        {"a manifest without a mode", "", "Filesystem"},
        {"a block device", "Block", "Block"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A separate namespace per row lets every row use the claim name "blk".
        const std::string space = ns("vblk" + std::to_string(++n));
        ClaimSpec spec;
        spec.size = "16Mi";
        spec.mode = c.savedMode;
        K8sVol vol;
        CYmError e = vol.Import(k8s_meta_t("blk", "PersistentVolumeClaim", space), Manifest(OwnedClaim("saved", spec)),
                                nullptr, nullptr, "w", "", true);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Cluster().settle();
        const value before = Get(ClaimPath(space, "blk"));
        // Importing with block true makes the claim Block even when the saved manifest says
        // Filesystem.
        EXPECT_EQ(before.at("spec").at("volumeMode").as_string(), "Block") << c.what;
        const std::string volume = before.at("spec").at("volumeName").as_string();
        const std::string data = Cluster().volumePath(space, "blk");
        // The bytes are written at offset 4096 straight into the volume's storage. The digest
        // covers the whole storage, so any loss or rewrite shows up after Deploy.
        WriteAt(data, 4096, "device bytes that must survive");
        const std::string digest = FileSha256(data);

        e = vol.Deploy();
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        const value after = Get(ClaimPath(space, "blk"));
        // A new uid proves the claim was deleted and re-made rather than patched. The same
        // volumeName on the next line proves it was rebound to the very volume holding the data.
        EXPECT_NE(after.at("metadata").at("uid").as_string(), before.at("metadata").at("uid").as_string()) << c.what;
        EXPECT_EQ(after.at("spec").at("volumeName").as_string(), volume) << c.what;
        EXPECT_EQ(after.at("spec").at("volumeMode").as_string(), c.mode) << c.what;
        EXPECT_EQ(after.at("status").at("phase").as_string(), "Bound") << c.what;
        EXPECT_EQ(FileSha256(Cluster().volumePath(space, "blk")), digest) << c.what;
        const value pv = Get("/api/v1/persistentvolumes/" + volume);
        ASSERT_FALSE(pv.is_null()) << c.what;
        // The volume's own mode is changed too, not just the claim's.
        EXPECT_EQ(pv.at("spec").at("volumeMode").as_string(), c.mode) << c.what;
    }
}

// A block redeploy gives the re-made volume the reclaim policy the volume had before it
// began: a pre-provisioned Retain volume, in a class without a provisioner whose policy reads
// Delete, keeps Retain; one its class provisioned with Delete gets Delete back. Cut after
// the volume was held on Retain, the redeploy asked again ends the same way.
TEST_F(VolumeRestore, DeployKeepsTheVolumesReclaimPolicy) {
    // nth counts matching requests. On the volume, PATCH with nth 1 refuses the hold on Retain,
    // while nth 2 lets that through and refuses the patch giving the policy back.
    const struct {
        const char* what;
        bool preProvisioned;  // else provisioned by the default class
        const char* cut;      // the refused request's method, nullptr for none
        bool onVolume;        // on the volume, else on the claim
        int nth;              // the first refused one
        const char* policy;   // the volume's at the end
    } cases[] = {
        {"a pre-provisioned Retain volume", true, nullptr, false, 1, "Retain"},
        {"a pre-provisioned Retain volume, its claim's delete refused once", true, "DELETE", false, 1, "Retain"},
        {"a pre-provisioned Retain volume, its hold on Retain refused once", true, "PATCH", true, 1, "Retain"},
        {"a pre-provisioned Retain volume, its policy given back refused once", true, "PATCH", true, 2, "Retain"},
        {"a volume its class provisioned", false, nullptr, false, 1, "Delete"},
        {"a volume its class provisioned, its claim's delete refused once", false, "DELETE", false, 1, "Delete"},
        {"a volume its class provisioned, its policy given back refused once", false, "PATCH", true, 2, "Delete"},
    };
    // Created once for all rows. With no reclaimPolicy set, a StorageClass's policy is Delete,
    // which the pre-provisioned volume's Retain must win over.
    value sc = value::object();
    sc["apiVersion"] = value::string("storage.k8s.io/v1");
    sc["kind"] = value::string("StorageClass");
    sc["metadata"] = value::object();
    sc["metadata"]["name"] = value::string("static-blocks");
    sc["provisioner"] = value::string("kubernetes.io/no-provisioner");
    Create("/apis/storage.k8s.io/v1/storageclasses", sc);
    int n = 0;
    for (const auto& c : cases) {
        const std::string space = ns("vkeep" + std::to_string(++n));
        ClaimSpec spec;
        spec.size = "16Mi";
        std::string requested;
        // A Retain Block volume made by hand in static-blocks. Passing "manual" keeps the
        // manifest's class, as ImportTable shows, so the claim binds to this volume.
        if (c.preProvisioned) {
            value pv = value::object();
            pv["apiVersion"] = value::string("v1");
            pv["kind"] = value::string("PersistentVolume");
            pv["metadata"] = value::object();
            pv["metadata"]["name"] = value::string("static-" + space);
            pv["spec"] = value::object();
            pv["spec"]["capacity"] = value::object();
            pv["spec"]["capacity"]["storage"] = value::string("16Mi");
            pv["spec"]["accessModes"] = value::array({value::string("ReadWriteOnce")});
            pv["spec"]["volumeMode"] = value::string("Block");
            pv["spec"]["persistentVolumeReclaimPolicy"] = value::string("Retain");
            pv["spec"]["storageClassName"] = value::string("static-blocks");
            pv["spec"]["csi"] = value::object();
            pv["spec"]["csi"]["driver"] = value::string("static.example.com");
            pv["spec"]["csi"]["volumeHandle"] = value::string("static-" + space);
            Create("/api/v1/persistentvolumes", pv);
            spec.storageClass = "static-blocks";
            requested = "manual";
        }
        K8sVol vol;
        CYmError e = vol.Import(k8s_meta_t("blk", "PersistentVolumeClaim", space), Manifest(ClaimJson("saved", spec)),
                                nullptr, nullptr, "w", requested, true);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Cluster().settle();
        const value before = Get(ClaimPath(space, "blk"));
        const std::string volume = before.at("spec").at("volumeName").as_string();
        if (c.preProvisioned) {
            EXPECT_EQ(volume, "static-" + space) << c.what;
        }
        const std::string data = Cluster().volumePath(space, "blk");
        WriteAt(data, 0, "bytes kept by the volume's own policy");
        const std::string digest = FileSha256(data);

        if (c.cut) {
            nqtest::Fault fault;
            fault.method = c.cut;
            fault.path = c.onVolume ? "/api/v1/persistentvolumes/" + volume
                                    : "/api/v1/namespaces/" + space + "/persistentvolumeclaims/blk";
            fault.nth = c.nth;
            fault.status = 503;
            Cluster().addFault(fault);
            e = vol.Deploy();
            Cluster().clearFaults();
            EXPECT_TRUE(e.IsError()) << c.what;
            Cluster().settle();
        }
        e = vol.Deploy();
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Cluster().settle();
        const value after = Get(ClaimPath(space, "blk"));
        EXPECT_EQ(after.at("spec").at("volumeName").as_string(), volume) << c.what;
        EXPECT_EQ(FileSha256(Cluster().volumePath(space, "blk")), digest) << c.what;
        const value pv = Get("/api/v1/persistentvolumes/" + volume);
        ASSERT_FALSE(pv.is_null()) << c.what;
        EXPECT_EQ(pv.at("spec").at("persistentVolumeReclaimPolicy").as_string(), c.policy) << c.what;
        // No nq-backup-reclaim-policy annotation may be left on the volume at the end, including
        // after a refused and retried deploy.
        const value& meta = pv.at("metadata");
        EXPECT_FALSE(meta.has_field("annotations") && meta.at("annotations").has_field("nq-backup-reclaim-policy"))
            << c.what;
    }
}

// A block volume that was not restored here (opened from the cluster, so no saved manifest to
// make its claim from) is not redeployed: the failure comes before anything is patched or
// deleted, whether the volume alone or its application is deployed.
TEST_F(VolumeRestore, DeployWithoutASavedManifestChangesNothing) {
    const std::string space = ns("vopen");
    ClaimSpec spec;
    spec.size = "16Mi";
    spec.mode = "Block";
    // The claim is made directly in the cluster, not through Import, so the library holds no saved
    // manifest for it.
    MakeClaim(space, ClaimJson("raw", spec));
    Cluster().settle();
    const value before = Get(ClaimPath(space, "raw"));
    const std::string volume = before.at("spec").at("volumeName").as_string();
    // The volume's uid shows at the end that it was neither deleted nor replaced.
    const std::string pvUid = Uid(Get("/api/v1/persistentvolumes/" + volume));

    // The app is opened from the cluster by the claim's full resource name, and its volume "raw"
    // is taken from that app.
    K8sCluster handle("default");
    const std::string key = K8sUtils::FullResourceName(space, "PersistentVolumeClaim", "raw");
    ASSERT_FALSE(handle.OpenApp(key).IsError());
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    K8sVol* opened = app->GetVol("raw");
    ASSERT_NE(opened, nullptr);
    const struct {
        const char* what;
        std::function<CYmError()> deploy;
    } cases[] = {
        {"the volume", [&] { return opened->Deploy(); }},
        {"its application", [&] { return app->DeployApp(true, false); }},
    };
    for (const auto& c : cases) {
        // A fresh mark per case means each case counts only its own requests.
        const long since = Cluster().lastRequest();
        CYmError e = c.deploy();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "claim [raw] in namespace [" + space + "] was not restored from a manifest"))
            << c.what << ": " << Text(e);
        // "persistentvolume" also matches claim paths, so this checks that neither claims nor
        // volumes were deleted; "/" counts any PATCH at all.
        EXPECT_EQ(RequestsMatching(since, "DELETE", "persistentvolume"), 0u) << c.what;
        EXPECT_EQ(RequestsMatching(since, "PATCH", "/"), 0u) << c.what;
        EXPECT_EQ(Uid(Get(ClaimPath(space, "raw"))), Uid(before)) << c.what;
        EXPECT_EQ(Uid(Get("/api/v1/persistentvolumes/" + volume)), pvUid) << c.what;
    }
}

// Nothing is patched or deleted for a claim that never bound.
TEST_F(VolumeRestore, DeployOfAnUnboundClaimFailsFirst) {
    const std::string space = ns("vunb");
    ClaimSpec spec;
    // A class with no provisioner, kept by "manual" on the next call, so the claim never binds.
    spec.storageClass = "no-provisioner-here";
    K8sVol vol;
    ASSERT_FALSE(vol.Import(k8s_meta_t("wait", "PersistentVolumeClaim", space), Manifest(ClaimJson("saved", spec)),
                            nullptr, nullptr, "w", "manual", true)
                     .IsError());
    const long since = Cluster().lastRequest();
    CYmError e = vol.Deploy();
    // Error number -1, with the message naming the claim. Then no DELETE or PATCH was sent and the
    // claim still exists.
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "wait")) << Text(e);
    EXPECT_EQ(RequestsMatching(since, "DELETE", "/"), 0u);
    EXPECT_EQ(RequestsMatching(since, "PATCH", "/"), 0u);
    EXPECT_FALSE(Get(ClaimPath(space, "wait")).is_null());
}

// A re-made claim kept from binding: the counted pauses, then a failure naming claim,
// volume and handle, and the data still on its storage.
TEST_F(VolumeRestore, DeployThatCannotRebindSaysWhere) {
    const std::string space = ns("vstk");
    ClaimSpec spec;
    spec.size = "16Mi";
    K8sVol vol;
    ASSERT_FALSE(vol.Import(k8s_meta_t("stuck", "PersistentVolumeClaim", space), Manifest(ClaimJson("saved", spec)),
                            nullptr, nullptr, "w", "", true)
                     .IsError());
    Cluster().settle();
    // The volume name is read after settle, once the imported claim has bound.
    const std::string volume = Get(ClaimPath(space, "stuck")).at("spec").at("volumeName").as_string();
    const std::string data = Cluster().volumePath(space, "stuck");
    WriteAt(data, 0, "kept");
    const std::string digest = FileSha256(data);

    // The wait setting is saved, set to 1, and put back before any check. No assertion sits
    // between those two lines, so a failure can't leave the shortened wait behind for other tests.
    const int minutes = k8s_config_t::pod_wait_time;
    k8s_config_t::pod_wait_time = 1;
    // Manual pacing of "volumes" keeps the re-made claim from binding during Deploy; immediate
    // pacing is restored right after.
    Cluster().paceManually("volumes");
    // Cleared so only the pauses of this Deploy are recorded.
    m_sleeps.clear();
    CYmError e = vol.Deploy();
    Cluster().paceImmediate("volumes");
    k8s_config_t::pod_wait_time = minutes;
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "stuck") && Contains(Text(e), volume) && Contains(Text(e), "handle")) << Text(e);
    // The deletions before it pause too; the bind wait's own pauses are a minute's worth.
    EXPECT_TRUE(hoststub::Growth(m_sleeps, 2000).grows);
    // Only pauses recorded from a file whose name contains "K8sWait" are kept. They must equal the
    // growing sequence from 2000 ms that GrowingPauses gives for 60000, while the pauses of the
    // deletions before them show up only in the whole record checked above.
    std::vector<uint32_t> waits;
    for (const auto& pause : m_sleeps.pauses())
        if (Contains(pause.file, "K8sWait")) waits.push_back(pause.milliseconds);
    EXPECT_EQ(waits, hoststub::GrowingPauses(2000, 60000));
    // The failed rebind left the bytes on the volume's storage unchanged.
    EXPECT_EQ(FileSha256(data), digest);
}

}  // namespace
