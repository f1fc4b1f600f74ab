// An application's backup road through a test cluster, with the host's real sleep: a 1 GiB
// file-system claim and a 1 GiB block claim snapshotted (SnapshotApp), restored into worker
// pods (CreateAppFromSnapshot), read out of both workers into nothing (ReadStream) and
// removed again (DeleteSnapshotApp); then a tree of 100,000 files listed in full and
// against that listing (ListDir). Beside each step, kubectl doing the same: create and wait
// for the snapshots, claims and pods, exec of tar, dd and find. Prints seconds per step,
// MB/s of the reads and peak memory.
//   usage: bench_k8s_app [MiB] [files]
#include "tests/support/TestCluster.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include "bench/client/StreamMeasure.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"

namespace fs = std::filesystem;
using namespace benchmeasure;
using web::json::value;

namespace {

// Turns a library error into an exception carrying its text. That exception ends main, or inside
// step it is printed and the step is marked failed.
void check(const CYmError& e, const std::string& what) {
    if (e.IsError()) throw std::runtime_error(what + ": " + e.AsString());
}

// Any status other than 201 Created throws with the server's answer serialized.
void post(nqtest::TestCluster& cluster, const std::string& path, const value& body) {
    int code = 0;
    value answer = cluster.api("POST", path, body, &code);
    if (code != 201) throw std::runtime_error("POST " + path + ": " + answer.serialize());
}

// The ConsistentVolumeGroup label groups claims: main labels fs and blk "g" and many "m", and the
// library is addressed through the group's full resource name.
value claim(const std::string& name, const std::string& size, bool block, const std::string& group) {
    value c = value::object();
    c["metadata"]["name"] = value::string(name);
    c["metadata"]["labels"]["ConsistentVolumeGroup"] = value::string(group);
    c["spec"]["accessModes"][0] = value::string("ReadWriteOnce");
    c["spec"]["resources"]["requests"]["storage"] = value::string(size);
    c["spec"]["volumeMode"] = value::string(block ? "Block" : "Filesystem");
    return c;
}

// A pod that only sleeps, keeping its claim attached. A block claim appears as /dev/xvdz and a
// file-system claim is mounted at /data, both through a volume named v.
value pod(const std::string& name, const std::string& claimName, bool block) {
    value p = value::object();
    p["metadata"]["name"] = value::string(name);
    value& c = p["spec"]["containers"][0];
    c["name"] = value::string("main");
    c["image"] = value::string("debian:stable-slim");
    c["command"][0] = value::string("sleep");
    c["command"][1] = value::string("infinity");
    if (block) {
        c["volumeDevices"][0]["name"] = value::string("v");
        c["volumeDevices"][0]["devicePath"] = value::string("/dev/xvdz");
    } else {
        c["volumeMounts"][0]["name"] = value::string("v");
        c["volumeMounts"][0]["mountPath"] = value::string("/data");
    }
    p["spec"]["volumes"][0]["name"] = value::string("v");
    p["spec"]["volumes"][0]["persistentVolumeClaim"]["claimName"] = value::string(claimName);
    return p;
}

// A step of ours: seconds and peak memory, with the bytes it moved.
Figure step(const std::string& what, const std::function<size_t()>& body) {
    // ok stays false when body throws. The exception is printed and the step reports 0 bytes, so
    // later steps still run.
    Figure f = measureSelf(what, [&](bool& ok) {
        size_t n = 0;
        try {
            n = body();
            ok = true;
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", what.c_str(), e.what());
        }
        return n;
    });
    print(f);
    return f;
}

Figure child(const std::string& what, const std::string& script, size_t bytes) {
    Figure f = measureChild(what, script, bytes);
    print(f);
    return f;
}

// Opens the volume's stream, drains it to count the bytes, then closes it. The close is checked
// before the drain's result, so a close error is reported first.
size_t readOut(K8sApp& worker, const std::string& key) {
    check(worker.ReadStream(key, ""), "ReadStream " + key);
    bool ok = false;
    const size_t n = drainStream(*dynamic_cast<std::istream*>(worker.GetVol(key)->getStream()), ok);
    check(worker.GetVol(key)->closeStream(), "closeStream " + key);
    if (!ok) throw std::runtime_error("the stream of " + key + " failed");
    return n;
}

}  // namespace

// argv[1] is MiB per claim (default 1024) and argv[2] the number of files to list (default
// 100000). Setup comes first, then the library's steps, then kubectl's.
int main(int argc, char** argv) {
    const size_t total = (argc > 1 ? std::stoul(argv[1]) : 1024) * MiB;
    const size_t files = argc > 2 ? std::stoul(argv[2]) : 100000;
    nqtest::TestCluster cluster;
    const std::string ns = cluster.newNamespace("appbench");
    // The file-system claim gets 64 MiB more than its data for file-system overhead; the block
    // claim is exactly the data size. With 1024 MiB of data these are "1088Mi" and "1024Mi".
    const std::string size = std::to_string(total / MiB + 64) + "Mi";
    post(cluster, "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", claim("fs", size, false, "g"));
    post(cluster, "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", claim("blk", std::to_string(total / MiB) + "Mi", true, "g"));
    post(cluster, "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", claim("many", "1Gi", false, "m"));
    // The claims are settled before the pods that use them are posted.
    cluster.settle();
    post(cluster, "/api/v1/namespaces/" + ns + "/pods", pod("pod-fs", "fs", false));
    post(cluster, "/api/v1/namespaces/" + ns + "/pods", pod("pod-blk", "blk", true));
    post(cluster, "/api/v1/namespaces/" + ns + "/pods", pod("pod-many", "many", false));
    cluster.settle();
    const std::string fsData = cluster.volumePath(ns, "fs");
    // Sixteen files of total/16 bytes each with seeds 0 to 15; the block claim gets seed 99 and
    // the whole size.
    for (size_t i = 0; i < 16; ++i) fill(fsData + "/file" + std::to_string(i), total / 16, i);
    fill(cluster.volumePath(ns, "blk"), total, 99);
    // Measured once here and used as the byte count for kubectl's tar rate.
    const size_t archive = archiveSize(fsData);
    const std::string many = cluster.volumePath(ns, "many");
    // Files go 1000 to a directory: i 0 to 999 in d0, 1000 in d1, and so on. Each directory is
    // made when i starts a new thousand, and each file holds its own number.
    for (size_t i = 0; i < files; ++i) {
        const std::string dir = many + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) fs::create_directories(dir);
        std::ofstream(dir + "/f" + std::to_string(i)) << i;
    }

    K8sCluster handle("default");
    check(handle.Connect("", "Configfile", cluster.kubeconfig(), nullptr), "Connect");
    // Key of group "g", the group holding fs and blk.
    const std::string key = K8sUtils::FullResourceName(ns, "ConsistentVolumeGroup", "g");
    std::printf("%zu MiB per claim, a tar archive of %zu MiB, %zu files to list, through %s; the host's real sleep\n",
                total / MiB, archive / MiB, files, cluster.url().c_str());
#ifndef __OPTIMIZE__
    std::printf("note: built without optimization\n");
#endif

    std::printf("-- the library\n");
    // Snapshot b1 is taken, restored, read and deleted in this order; GetWorker below relies on
    // the restore having run.
    step("SnapshotApp", [&] {
        check(handle.SnapshotApp(key, "b1", "", "", false, false), "SnapshotApp");
        return size_t(0);
    });
    step("CreateAppFromSnapshot", [&] {
        check(handle.CreateAppFromSnapshot(key, "b1", true, false), "CreateAppFromSnapshot");
        return size_t(0);
    });
    // These throws are outside step, so a missing worker ends the bench.
    K8sApp* worker = handle.GetWorker(key, "b1");
    if (!worker) throw std::runtime_error("no worker");
    // The keys name each claim with the snapshot's suffix: fs-b1 and blk-b1.
    step("ReadStream file system (tar)", [&] { return readOut(*worker, "fs-b1"); });
    step("ReadStream block (dd)", [&] { return readOut(*worker, "blk-b1"); });
    step("DeleteSnapshotApp", [&] {
        check(handle.DeleteSnapshotApp(key, "b1", true, true, false), "DeleteSnapshotApp");
        return size_t(0);
    });
    const std::string manyKey = K8sUtils::FullResourceName(ns, "ConsistentVolumeGroup", "m");
    K8sApp* listed = handle.GetApp(manyKey);
    if (!listed) throw std::runtime_error("no application of the listed claim");
    // Named by process id so that concurrent runs keep separate listings.
    const std::string tmp = fs::temp_directory_path() / ("appbench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    step("ListDir full", [&] {
        // The first listing has no previous one (empty path). The size of its output file is
        // reported as the bytes.
        check(listed->ListDir("many", "", tmp + "/full", tmp + "/fulldel"), "ListDir");
        return size_t(fs::file_size(tmp + "/full"));
    });
    // Removes every hundredth file (i = 0, 100, 200, and so on), 1000 of the default 100000, and
    // adds one. The incremental listing therefore has both deletions and an addition.
    for (size_t i = 0; i < files; i += 100) fs::remove(many + "/d" + std::to_string(i / 1000) + "/f" + std::to_string(i));
    std::ofstream(many + "/added") << "added";
    step("ListDir incremental", [&] {
        // Compares against the full listing from the previous step, writing the new listing and
        // the deletions to separate files.
        check(listed->ListDir("many", tmp + "/full", tmp + "/next", tmp + "/nextdel"), "ListDir");
        return size_t(fs::file_size(tmp + "/next"));
    });

    const std::string kubectl = kubectlPath();
    // Without kubectl, the bench ends after the library's figures.
    if (kubectl.empty()) {
        std::printf("kubectl not found: no comparison\n");
        return 0;
    }
    std::printf("-- kubectl\n");
    // The base kubectl command with the cluster's kubeconfig and namespace; each child appends its
    // verb.
    const std::string k = quote(kubectl) + " --kubeconfig " + quote(cluster.kubeconfig()) + " -n " + ns + " ";
    const std::string dir = tmp + "/yaml";
    fs::create_directories(dir);
    // Two VolumeSnapshots of the original claims, named fs-k1 and blk-k1 so they sit beside the
    // library's b1.
    std::ofstream(dir + "/snaps.yaml") << "apiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshot\n"
                                          "metadata: {name: fs-k1}\nspec: {source: {persistentVolumeClaimName: fs}}\n---\n"
                                          "apiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshot\n"
                                          "metadata: {name: blk-k1}\nspec: {source: {persistentVolumeClaimName: blk}}\n";
    // Claims restored from those snapshots at the same sizes as the originals, plus a sleeping pod
    // for each; the block pod exposes its device at /dev/blk-k1.
    std::ofstream(dir + "/restore.yaml")
        << "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: fs-k1}\nspec:\n  accessModes: [ReadWriteOnce]\n"
           "  resources: {requests: {storage: " << size << "}}\n  dataSource: {apiGroup: snapshot.storage.k8s.io, kind: "
           "VolumeSnapshot, name: fs-k1}\n---\n"
           "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: blk-k1}\nspec:\n  accessModes: [ReadWriteOnce]\n"
           "  volumeMode: Block\n  resources: {requests: {storage: " << total / MiB << "Mi}}\n  dataSource: {apiGroup: "
           "snapshot.storage.k8s.io, kind: VolumeSnapshot, name: blk-k1}\n---\n"
           "apiVersion: v1\nkind: Pod\nmetadata: {name: fs-k1}\nspec:\n  containers:\n  - {name: c, image: debian, "
           "command: [sleep, infinity], volumeMounts: [{name: v, mountPath: /mnt/fs-k1}]}\n  volumes: [{name: v, "
           "persistentVolumeClaim: {claimName: fs-k1}}]\n---\n"
           "apiVersion: v1\nkind: Pod\nmetadata: {name: blk-k1}\nspec:\n  containers:\n  - {name: c, image: debian, "
           "command: [sleep, infinity], volumeDevices: [{name: v, devicePath: /dev/blk-k1}]}\n  volumes: [{name: v, "
           "persistentVolumeClaim: {claimName: blk-k1}}]\n";
    // Creation counts only once kubectl's wait sees readyToUse. The byte count is 0 because
    // nothing is moved.
    child("kubectl create snapshots, wait readyToUse",
          k + "create -f " + quote(dir + "/snaps.yaml") + " >/dev/null && " + k +
              "wait --for=jsonpath='{.status.readyToUse}'=true volumesnapshot/fs-k1 volumesnapshot/blk-k1 >/dev/null",
          0);
    // Waiting for the pods to be Ready also covers the claims, since a pod cannot start before its
    // claims are bound.
    child("kubectl create claims and pods, wait Ready",
          k + "create -f " + quote(dir + "/restore.yaml") + " >/dev/null && " + k +
              "wait --for=condition=Ready pod/fs-k1 pod/blk-k1 >/dev/null",
          0);
    // Uses the archive size measured earlier, matching the library's tar read.
    child("kubectl exec -- tar", k + "exec fs-k1 -- tar cf - -C /mnt/fs-k1 . > /dev/null", archive);
    child("kubectl exec -- dd", k + "exec blk-k1 -- dd if=/dev/blk-k1 bs=1M 2>/dev/null > /dev/null", total);
    child("kubectl delete pods, claims, snapshots",
          k + "delete pod/fs-k1 pod/blk-k1 pvc/fs-k1 pvc/blk-k1 volumesnapshot/fs-k1 volumesnapshot/blk-k1 --wait >/dev/null",
          0);
    // The full listing is sorted so that comm can compare it line by line in the next step.
    child("kubectl exec -- find (full)", k + "exec pod-many -- sh -c 'cd /data && find . | sort' > " + quote(tmp + "/kfull"),
          0);
    // exec -i sends the previous listing on stdin into /tmp/prev inside the container. comm then
    // prints the lines found only there, only in the new listing, or in both.
    child("kubectl exec -- find, comm (incremental)",
          k + "exec -i pod-many -- sh -c 'cat > /tmp/prev; cd /data && find . | sort | comm /tmp/prev -' < " +
              quote(tmp + "/kfull") + " > " + quote(tmp + "/knext"),
          0);
    // Removes the listings and YAML files.
    fs::remove_all(tmp);
    return 0;
}
