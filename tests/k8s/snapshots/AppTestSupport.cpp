/*
 * Helpers for the application snapshot tests. They create claims labelled into one consistent
 * group, then pods that mount them, and let the cluster settle after each batch. They follow a
 * snapshot through its bound content to the copy the test cluster cut, and list the names of
 * objects in a namespace. They also poll the cluster until exec commands end. The fixture's
 * TearDown resets the freeze failure and the registry settings before the base teardown runs.
 */
#include "tests/k8s/snapshots/AppTestSupport.h"

#include <chrono>
#include <thread>

#include "k8s/utils/K8sUtils.h"

namespace apptest {

std::string PodOf(const std::string& claim) { return "pod-" + claim; }

// Every claim is created and settled before any pod is made, so each pod names a claim that
// already exists. Block claims are attached as a device at kDevicePath; file-system claims are
// mounted at kMountPath.
void MakeGroup(const std::string& ns, const std::string& group, const std::vector<AppClaim>& claims) {
    for (const auto& c : claims) {
        voltest::ClaimSpec spec;
        spec.mode = c.block ? "Block" : "Filesystem";
        spec.storageClass = c.storageClass;
        spec.size = c.size;
        spec.labels = {{"ConsistentVolumeGroup", group}};
        voltest::MakeClaim(ns, voltest::ClaimJson(c.name, spec));
    }
    Cluster().settle();
    for (const auto& c : claims) {
        if (!c.pod) continue;
        value container = c.block ? voltest::Container("main", {}, {{"vol", kDevicePath}})
                                  : voltest::Container("main", {{"vol", kMountPath}});
        value pod = voltest::PodJson(PodOf(c.name), {container}, {{"vol", c.name}});
        if (!c.nodeName.empty()) pod["spec"]["nodeName"] = value::string(c.nodeName);
        if (!c.serviceAccount.empty()) pod["spec"]["serviceAccountName"] = value::string(c.serviceAccount);
        voltest::MakePod(ns, pod);
    }
    Cluster().settle();
}

std::string GroupKey(const std::string& ns, const std::string& group) {
    return K8sUtils::FullResourceName(ns, "ConsistentVolumeGroup", group);
}

k8s_meta_t GroupMeta(const std::string& ns, const std::string& group) {
    return k8s_meta_t(group, "ConsistentVolumeGroup", ns);
}


value Snapshot(const std::string& ns, const std::string& name, const std::string& version) {
    return voltest::Get(voltest::SnapshotPath(version, ns, name));
}

Copy CopyOf(const std::string& ns, const std::string& snapshot) {
    Copy copy;
    const value vs = Snapshot(ns, snapshot);
    // A missing snapshot, or one not yet bound to content, gives an empty Copy: empty path and
    // creationTime 0.
    if (vs.is_null() || !vs.has_field("status") || !vs.at("status").has_field("boundVolumeSnapshotContentName"))
        return copy;
    const value content = voltest::Get("/apis/snapshot.storage.k8s.io/v1/volumesnapshotcontents/" +
                                       vs.at("status").at("boundVolumeSnapshotContentName").as_string());
    if (content.is_null() || !content.at("status").has_field("snapshotHandle")) return copy;
    // The snapshot handle is resolved through the test cluster's control endpoint, which answers
    // with the copy's path and creationTime.
    const value info = Cluster().control("GET", "snapshots/" + content.at("status").at("snapshotHandle").as_string());
    copy.path = info.at("path").as_string();
    copy.creationTime = info.at("creationTime").as_number().to_int64();
    return copy;
}

std::vector<std::string> Names(const std::string& ns, const std::string& plural, bool oursOnly) {
    // Volume snapshots live under the snapshot API group; every other plural is read from the core
    // v1 path.
    const std::string path = plural == "volumesnapshots"
                                 ? "/apis/snapshot.storage.k8s.io/v1/namespaces/" + ns + "/volumesnapshots"
                                 : "/api/v1/namespaces/" + ns + "/" + plural;
    std::vector<std::string> names;
    const value list = voltest::Get(path);
    if (list.is_null()) return names;
    for (const auto& item : list.at("items").as_array()) {
        const value& meta = item.at("metadata");
        // Only the presence of the "nq-backup-admin" label key counts; its value is never checked.
        if (oursOnly && !(meta.has_field("labels") && meta.at("labels").has_field("nq-backup-admin"))) continue;
        // An object on its way out is gone for what a test asks.
        if (meta.has_field("deletionTimestamp")) continue;
        names.push_back(meta.at("name").as_string());
    }
    return names;
}

std::string ImportMarkOn(const value& claim) {
    const value& meta = claim.at("metadata");
    // Without annotations, or without the mark among them, the result is an empty string.
    if (!meta.has_field("annotations") || !meta.at("annotations").has_field(K8sVol::kImportMark)) return std::string();
    return meta.at("annotations").at(K8sVol::kImportMark).as_string();
}

int RunningExecs() {
    // A closed session's command is ended by the cluster a moment after its connection.
    int running = 0;
    // Polls up to 100 times, 50 ms apart (about 5 s), and returns the last count, which is nonzero
    // if commands are still running then.
    for (int i = 0; i < 100; ++i) {
        running = Cluster().control("GET", "exec/running").at("running").as_integer();
        if (running == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return running;
}

void AppTest::TearDown() {
    Cluster().setFreezeFailure(false);
    k8s_config_t::use_app_registry = false;
    k8s_config_t::use_input_registry = false;
    k8s_config_t::image_registry.clear();
    k8s_config_t::image_secret.clear();
    voltest::VolumeTest::TearDown();
}

std::unique_ptr<K8sApp> AppTest::OpenGroup(const std::string& ns, const std::string& group) {
    auto app = std::make_unique<K8sApp>();
    CYmError e = app->Open(GroupMeta(ns, group));
    // EXPECT rather than ASSERT: the app is returned even when Open failed, so callers may get an
    // unopened app.
    EXPECT_FALSE(e.IsError()) << Text(e);
    return app;
}

}  // namespace apptest
