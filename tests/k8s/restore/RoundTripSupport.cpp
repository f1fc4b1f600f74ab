/*
 * Helpers the round-trip tests share: reading objects as kubectl prints them, working out what a
 * restored copy must hold, and running a backup's read and a restore's write against the test
 * cluster. Expected strips what the server set, then walks the object with the recursive Rename to
 * swap the namespace and claim names. ReadThroughSnapshot snapshots the application as "s1",
 * restores a worker from it, drains each claim's stream and deletes the snapshot again; BackUp
 * adds an export from a handle of its own. Each read or write takes the cluster's request marker
 * first, so ExpectWorkerContainer checks only the exec commands that stream issued.
 */
#include "tests/k8s/restore/RoundTripSupport.h"

#include <istream>
#include <ostream>

#include "k8s/K8sApp.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/volume/VolumeTestSupport.h"
#include "tests/support/Trees.h"

namespace triptest {

using voltest::Cluster;

namespace {

// Annotations the server, its controllers or kubectl put on an object, not its maker.
bool SetByTheSystem(const std::string& annotation) {
    // The prefixes are tested with rfind(prefix, 0), which can only match at position 0. For
    // example, "deployment.kubernetes.io/revision" is dropped, while "owner" and an annotation
    // that merely contains "kubectl.kubernetes.io/" further in are kept.
    for (const char* prefix : {"kubectl.kubernetes.io/", "deployment.kubernetes.io/", "pv.kubernetes.io/",
                               "volume.kubernetes.io/", "volume.beta.kubernetes.io/"})
        if (annotation.rfind(prefix, 0) == 0) return true;
    return false;
}

// Every string equal to `from` (the source namespace, a saved claim's name under "claimName")
// as it reads once restored.
void Rename(value& v, const std::string& field, const std::map<std::string, std::string>& claims,
            const std::string& from, const std::string& to) {
    // The key of each object member is passed down as `field`, and array items inherit the field
    // of their array, so a string knows which key it sits under.
    if (v.is_object()) {
        for (auto& f : v.as_object()) Rename(f.second, f.first, claims, from, to);
    } else if (v.is_array()) {
        for (auto& item : v.as_array()) Rename(item, field, claims, from, to);
    } else if (v.is_string()) {
        // The namespace swap runs first. The claim lookup then sees the value as it now reads. For
        // example, with claims {"db": "web2-db"}, a "claimName" of "db" becomes "web2-db", while
        // "db" under any other key is left alone.
        if (v.as_string() == from) v = value::string(to);
        const auto claim = claims.find(v.as_string());
        if (field == "claimName" && claim != claims.end()) v = value::string(claim->second);
    }
}

// Erasing only when the field is present makes a missing field a no-op.
void Drop(value& object, const char* field) {
    if (object.has_field(field)) object.erase(field);
}

// A worker's commands since `since` all went to its own container.
void ExpectWorkerContainer(long since, const std::string& what) {
    // The check requires at least one exec command since `since`. Each command issued in that
    // window must carry the worker container's selector, so a read or write that issued nothing
    // fails too.
    const auto queries = Cluster().execQueries(since);
    EXPECT_FALSE(queries.empty()) << what;
    for (const auto& q : queries)
        EXPECT_TRUE(q.find("container=nqcontainer") != std::string::npos) << what << ": " << q;
}

}  // namespace

// The object is shell-quoted because it is pasted into a command line. Any nonzero kubectl exit,
// such as an object that does not exist, gives null rather than a parse attempt.
value KubectlJson(const std::string& ns, const std::string& object) {
    std::string out;
    if (Cluster().kubectl("get -n " + ns + " " + K8sUtils::ShellQuote(object) + " -o json", &out) != 0)
        return value::null();
    return value::parse(out);
}

// `original` is taken by value, so the caller's copy stays as it was fetched and only this copy is
// trimmed and renamed.
value Expected(value original, const std::string& source, const std::string& target, const std::string& name,
               const std::map<std::string, std::string>& claims) {
    value& meta = original["metadata"];
    for (const char* field : {"uid", "resourceVersion", "creationTimestamp", "managedFields", "generation", "selfLink"})
        Drop(meta, field);
    // Server-set annotations are filtered out. If nothing survives, the whole annotations map is
    // dropped so the subset check does not demand an empty map. For example, {owner: shop,
    // kubectl.kubernetes.io/last-applied-configuration: ...} becomes {owner: shop}.
    if (meta.has_field("annotations")) {
        value kept = value::object();
        for (const auto& a : meta.at("annotations").as_object())
            if (!SetByTheSystem(a.first)) kept[a.first] = a.second;
        if (kept.size() == 0)
            Drop(meta, "annotations");
        else
            meta["annotations"] = kept;
    }
    meta["name"] = value::string(name);
    Drop(original, "status");
    if (original.has_field("spec"))
        for (const char* field : {"clusterIP", "clusterIPs", "volumeName"}) Drop(original["spec"], field);
    // The walk starts with an empty field name, so no top-level string counts as a claimName.
    Rename(original, "", claims, source, target);
    return original;
}

std::vector<std::string> ReadThroughSnapshot(K8sCluster& handle, const std::string& appKey,
                                             const std::vector<std::string>& claims, const std::string& prescript,
                                             const std::string& postscript) {
    // One slot per claim, filled by index, so data[i] always belongs to claims[i]. A claim that
    // cannot be read keeps "".
    std::vector<std::string> data(claims.size());
    // The snapshot name "s1" must be the same in the create, the worker lookup and the delete that
    // follow.
    CYmError e = handle.SnapshotApp(appKey, "s1", prescript, postscript, false, false);
    if (e.IsError()) {
        ADD_FAILURE() << "snapshot of " << appKey << ": " << e.AsString();
        return data;
    }
    e = handle.CreateAppFromSnapshot(appKey, "s1", true, false);
    // The worker is looked up only when its creation succeeded. Otherwise `e` still holds the
    // error that the failure message prints.
    K8sApp* worker = e.IsError() ? nullptr : handle.GetWorker(appKey, "s1");
    if (worker == nullptr) {
        ADD_FAILURE() << "no worker of " << appKey << ": " << e.AsString();
    } else {
        for (size_t i = 0; i < claims.size(); ++i) {
            // The worker's copy of each claim carries the snapshot name as a suffix, e.g. "db" is
            // read as "db-s1".
            const std::string copy = claims[i] + "-s1";
            // The marker is taken before ReadStream, so only this read's exec commands are checked
            // afterwards.
            const long since = Cluster().lastRequest();
            e = worker->ReadStream(copy, "");
            // A failed ReadStream or a stream that is not an istream both give nullptr, and that
            // claim is skipped with its slot left "".
            auto* in = e.IsError() ? nullptr : dynamic_cast<std::istream*>(worker->GetVol(copy)->getStream());
            if (in == nullptr) {
                ADD_FAILURE() << "no stream of " << copy << ": " << e.AsString();
                continue;
            }
            const auto drained = nqtest::drain(*in);
            EXPECT_TRUE(drained.ok) << copy << ": " << drained.error;
            data[i] = drained.data;
            e = worker->GetVol(copy)->closeStream();
            EXPECT_FALSE(e.IsError()) << copy << ": " << e.AsString();
            ExpectWorkerContainer(since, "the read of " + copy);
        }
    }
    // The delete runs whether or not the reads succeeded, so no snapshot or worker outlives the
    // call. The settle then waits for the cluster to quiet down.
    e = handle.DeleteSnapshotApp(appKey, "s1", true, true, false);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    Cluster().settle();
    return data;
}

// A new "default" handle makes the backup independent of the caller's handle. The ASSERTs abort
// only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void BackUp(const std::string& appKey, const std::string& claim, std::string& data, k8s_manifests_t& set) {
    K8sCluster backup("default");
    data = ReadThroughSnapshot(backup, appKey, {claim}).at(0);
    ASSERT_FALSE(data.empty()) << appKey;
    CYmError e = backup.ExportApp(appKey, set);
    ASSERT_FALSE(e.IsError()) << appKey << ": " << e.AsString();
}

void WriteToRestored(K8sApp& app, const std::string& claim, const std::string& data) {
    ASSERT_NE(app.GetVol(claim), nullptr) << claim;
    // The marker is taken before WriteStream, so the container check covers exactly this write.
    const long since = Cluster().lastRequest();
    CYmError e = app.WriteStream(claim);
    ASSERT_FALSE(e.IsError()) << claim << ": " << e.AsString();
    auto* out = dynamic_cast<std::ostream*>(app.GetVol(claim)->getStream());
    ASSERT_NE(out, nullptr) << claim;
    // The whole saved payload is written in one call, its size cast to the stream's signed size
    // type.
    out->write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing the stream completes the write; its error is checked before the container check
    // runs.
    e = app.GetVol(claim)->closeStream();
    ASSERT_FALSE(e.IsError()) << claim << ": " << e.AsString();
    ExpectWorkerContainer(since, "the write of " + claim);
}

std::string WorkloadPod(const std::string& ns, const std::string& app) {
    // "%3D" is the URL-encoded "=", so the selector reads app=<app>.
    const value pods = voltest::Get("/api/v1/namespaces/" + ns + "/pods?labelSelector=app%3D" + app);
    if (pods.is_null()) return std::string();
    std::string pod;
    // Pods labelled nq-backup-admin are skipped. If several pods qualify, the last one listed is
    // returned; if none do, "" is returned.
    for (const auto& p : pods.at("items").as_array())
        if (!p.at("metadata").has_field("labels") || !p.at("metadata").at("labels").has_field("nq-backup-admin"))
            pod = p.at("metadata").at("name").as_string();
    return pod;
}

}  // namespace triptest
