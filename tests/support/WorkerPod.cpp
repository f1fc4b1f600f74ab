#include "tests/support/WorkerPod.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace nqtest {

namespace {

// Builds the claim body. Block claims ask for volumeMode Block, so they can be attached as
// devices.
web::json::value claim(const PodVolume& v) {
    auto c = web::json::value::object();
    c["metadata"]["name"] = web::json::value::string(v.claim);
    c["spec"]["accessModes"][0] = web::json::value::string("ReadWriteOnce");
    c["spec"]["resources"]["requests"]["storage"] = web::json::value::string(v.size);
    c["spec"]["volumeMode"] = web::json::value::string(v.block ? "Block" : "Filesystem");
    c["spec"]["storageClassName"] = web::json::value::string("standard");
    return c;
}

web::json::value entry(const std::string& name, const std::string& key, const std::string& path) {
    auto e = web::json::value::object();
    e["name"] = web::json::value::string(name);
    e[key] = web::json::value::string(path);
    return e;
}

}  // namespace

void MakePod(TestCluster& cluster, const std::string& ns, const std::string& name, const std::vector<PodVolume>& volumes,
             bool sysAdmin, int64_t runAsUser) {
    auto pod = web::json::value::object();
    pod["metadata"]["name"] = web::json::value::string(name);
    // A negative runAsUser leaves the pod's user unset.
    if (runAsUser >= 0) pod["spec"]["securityContext"]["runAsUser"] = web::json::value::number(runAsUser);
    std::vector<std::string> names;
    // Collects the distinct container names in first-use order. For example, volumes on "main",
    // "side" and "main" give ["main", "side"].
    for (const auto& v : volumes)
        if (std::find(names.begin(), names.end(), v.container) == names.end()) names.push_back(v.container);
    if (names.empty()) names.push_back("main");
    for (size_t i = 0; i < names.size(); ++i) {
        auto& container = pod["spec"]["containers"][i];
        container["name"] = web::json::value::string(names[i]);
        container["image"] = web::json::value::string("debian:stable-slim");
        container["command"][0] = web::json::value::string("sleep");
        container["command"][1] = web::json::value::string("infinity");
        if (sysAdmin) container["securityContext"]["capabilities"]["add"][0] = web::json::value::string("SYS_ADMIN");
    }
    // These are per-container counters, so each container's volumeMounts and volumeDevices arrays
    // fill from index 0 on their own. For example, main with two mounts and one device gets mounts
    // 0 and 1 and device 0.
    std::map<std::string, size_t> mounts, devices;
    size_t entries = 0;
    for (const auto& v : volumes) {
        // The lookup always succeeds, because names was built from these same volumes.
        const size_t at = std::find(names.begin(), names.end(), v.container) - names.begin();
        auto& container = pod["spec"]["containers"][at];
        if (v.createClaim) {
            int code = 0;
            cluster.api("POST", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", claim(v), &code);
            // Only 201 Created counts as success, so a claim that already exists fails here.
            // createClaim false exists for that case.
            if (code != 201) throw std::runtime_error("cannot create claim " + v.claim);
        }
        if (v.block)
            container["volumeDevices"][devices[v.container]++] = entry(v.claim, "devicePath", v.path);
        else
            container["volumeMounts"][mounts[v.container]++] = entry(v.claim, "mountPath", v.path);
        auto volume = web::json::value::object();
        volume["name"] = web::json::value::string(v.claim);
        volume["persistentVolumeClaim"]["claimName"] = web::json::value::string(v.claim);
        // The pod volume takes the claim's name, which is also what the mount or device entry
        // above refers to.
        pod["spec"]["volumes"][entries++] = volume;
    }
    int code = 0;
    cluster.api("POST", "/api/v1/namespaces/" + ns + "/pods", pod, &code);
    if (code != 201) throw std::runtime_error("cannot create the pod " + name);
    // The phase is checked once after settle. A pod that is not yet Running throws, and there is
    // no retry.
    cluster.settle();
    auto status = cluster.api("GET", "/api/v1/namespaces/" + ns + "/pods/" + name);
    if (status.at("status").at("phase").as_string() != "Running")
        throw std::runtime_error("the pod " + name + " is not running");
}

namespace {

// src and dst get the default 1Gi size. The host paths are looked up only after MakePod has
// confirmed the pod runs.
Worker makeWorker() {
    auto& cluster = SharedCluster();
    Worker w;
    w.ns = cluster.newNamespace("client");
    w.pod = "worker";
    MakePod(cluster, w.ns, w.pod,
            {{"src", false, "/mnt/src"},
             {"dst", false, "/mnt/dst"},
             {"blk", true, "/dev/xvda", "64Mi"},
             {"blk2", true, "/dev/xvdb", "64Mi"}});
    w.src = cluster.volumePath(w.ns, "src");
    w.dst = cluster.volumePath(w.ns, "dst");
    w.blk = cluster.volumePath(w.ns, "blk");
    w.blk2 = cluster.volumePath(w.ns, "blk2");
    return w;
}

}  // namespace

const Worker& SharedWorker() {
    // A function-local static is built once per process. If makeWorker throws, the static is not
    // initialised and the next call tries again.
    static const Worker worker = makeWorker();
    return worker;
}

}  // namespace nqtest
