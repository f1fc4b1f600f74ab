// Pods of the test cluster whose volumes are claims, and the worker pod a test binary shares:
// the volumes' data is on the host, so tests check what commands in the pod did to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestCluster.h"

namespace nqtest {

// One volume of a pod: a claim mounted at `path` (a file system) or attached there (Block).
struct PodVolume {
    std::string claim;
    bool block = false;
    std::string path;
    std::string size = "1Gi";
    bool createClaim = true;  // false: the claim exists already
    std::string container = "main";  // the container that mounts or attaches it
};

// Creates the claims (storage class "standard") and a pod `pod` whose containers (one per
// name the volumes give, in order of first use, "main" unless told) mount or attach each, in
// that order; returns once the pod runs. `sysAdmin` adds CAP_SYS_ADMIN to the containers,
// which fsfreeze needs; a `runAsUser` of 0 or more makes it the pod's user. Throws
// std::runtime_error when the cluster refuses any of it.
void MakePod(TestCluster& cluster, const std::string& ns, const std::string& pod, const std::vector<PodVolume>& volumes,
             bool sysAdmin = false, int64_t runAsUser = -1);

// A pod whose volumes are claims of the cluster: "src" and "dst" (file systems at /mnt/src
// and /mnt/dst) and "blk" and "blk2" (64 MiB block devices at /dev/xvda and /dev/xvdb).
// One per test binary, in the shared cluster.
struct Worker {
    std::string ns, pod;
    std::string src, dst, blk, blk2;  // host paths of the claims' data
};
const Worker& SharedWorker();

}  // namespace nqtest
