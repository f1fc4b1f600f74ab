// Saved snapshots restored with an application: each content under the target namespace's
// name for it, referring to its snapshot there, and each snapshot referring to its restored
// content, in every served version; a claim made from one holds the bytes of the cut.
#include <gtest/gtest.h>

#include <string>

#include "k8s/K8sApp.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
using voltest::ClaimPath;
using voltest::Get;

std::string Key(const std::string& ns, const std::string& kind, const std::string& name) {
    return K8sUtils::FullResourceName(ns, kind, name);
}

class ImportSnapshots : public AppTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ImportSnapshots, ContentsThenSnapshots) {
    const std::string version = GetParam();
    UseSnapshotVersion(version);
    const std::string source = ns("snapsrc");
    const std::string group = "snapshot.storage.k8s.io/" + version;
    const bool alpha = version == "v1alpha1";

    // A real cut of a claim, whose handle the saved content names.
    voltest::ClaimSpec spec;
    spec.size = "16Mi";
    voltest::MakeClaim(source, voltest::ClaimJson("orig", spec));
    Cluster().settle();
    const std::string data = Cluster().volumePath(source, "orig");
    nqtest::writeFile(data + "/f", "saved bytes");
    const std::string digest = voltest::FileSha256(data + "/f");
    value cut = SnapshotJson("cut", "orig", false);
    cut["apiVersion"] = value::string(group);
    if (alpha) {
        cut["spec"] = value::object();
        cut["spec"]["source"]["kind"] = value::string("PersistentVolumeClaim");
        cut["spec"]["source"]["name"] = value::string("orig");
    }
    voltest::Create("/apis/" + group + "/namespaces/" + source + "/volumesnapshots", cut);
    Cluster().settle();
    const value taken = Snapshot(source, "cut", version);
    ASSERT_FALSE(taken.is_null());
    const std::string contentName = alpha ? taken.at("spec").at("snapshotContentName").as_string()
                                          : taken.at("status").at("boundVolumeSnapshotContentName").as_string();
    value content = Get("/apis/" + group + "/volumesnapshotcontents/" + contentName);
    ASSERT_FALSE(content.is_null());
    // The claim's own data moves on; a restore gives back the cut's.
    nqtest::writeFile(data + "/f", "changed after the cut");

    // The saved pair as an export writes it: the content bound to snapshot s1 by name.
    value saved = value::object();
    saved["apiVersion"] = value::string(group);
    saved["kind"] = value::string("VolumeSnapshotContent");
    saved["metadata"]["name"] = value::string("snapcontent-1");
    saved["spec"] = content.at("spec");
    // Pre-provisioned: sourced from the cut's handle, not from the volume it was cut from.
    if (alpha) {
        saved["spec"].erase("persistentVolumeRef");
    } else {
        saved["spec"]["source"] = value::object();
        saved["spec"]["source"]["snapshotHandle"] = content.at("status").at("snapshotHandle");
    }
    saved["spec"]["volumeSnapshotRef"] = value::object();
    saved["spec"]["volumeSnapshotRef"]["name"] = value::string("s1");
    saved["spec"]["volumeSnapshotRef"]["namespace"] = value::string(source);
    value snap = value::object();
    snap["apiVersion"] = value::string(group);
    snap["kind"] = value::string("VolumeSnapshot");
    snap["metadata"]["name"] = value::string("s1");
    if (alpha)
        snap["spec"]["snapshotContentName"] = value::string("snapcontent-1");
    else
        snap["spec"]["source"]["volumeSnapshotContentName"] = value::string("snapcontent-1");
    value claim = voltest::ClaimJson("c", spec);
    claim["spec"]["dataSource"] = voltest::SnapshotSource("s1");

    const std::string target = ns("snapdst");
    k8s_manifests_t set = {{Key(source, "VolumeSnapshot", "s1"), snap.serialize()},
                           {Key("", "VolumeSnapshotContent", "snapcontent-1"), saved.serialize()},
                           {Key(source, "PersistentVolumeClaim", "c"), claim.serialize()}};
    K8sApp app;
    CYmError e = app.Import(k8s_meta_t("c", "PersistentVolumeClaim", target), set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();

    const value restoredContent = Get("/apis/" + group + "/volumesnapshotcontents/" + target + "-snapcontent-1");
    ASSERT_FALSE(restoredContent.is_null());
    EXPECT_EQ(restoredContent.at("spec").at("volumeSnapshotRef").at("namespace").as_string(), target);
    const value restoredSnap = Snapshot(target, "s1", version);
    ASSERT_FALSE(restoredSnap.is_null());
    EXPECT_EQ(alpha ? restoredSnap.at("spec").at("snapshotContentName").as_string()
                    : restoredSnap.at("spec").at("source").at("volumeSnapshotContentName").as_string(),
              target + "-snapcontent-1");
    ASSERT_EQ(voltest::Phase(target, "c"), "Bound");
    EXPECT_EQ(voltest::FileSha256(Cluster().volumePath(target, "c") + "/f"), digest);
}

INSTANTIATE_TEST_SUITE_P(Versions, ImportSnapshots, ::testing::Values("v1", "v1beta1", "v1alpha1"));

}  // namespace
