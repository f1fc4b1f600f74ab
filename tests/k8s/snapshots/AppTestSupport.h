// What the application snapshot tests share: applications made of claims, each used by a
// pod of its own and grouped by the consistent-group label, the objects a backup leaves
// in a namespace, and the copies the test cluster cut for snapshots.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "tests/k8s/volume/VolumeTestSupport.h"

namespace apptest {

using voltest::Cluster;
using voltest::Contains;
using voltest::SnapshotJson;
using voltest::Text;
using voltest::Uid;
using web::json::value;

// One claim of an application and the pod that uses it.
struct AppClaim {
    AppClaim(const char* name_, bool block_ = false, const std::string& size_ = "1Gi")
        : name(name_), block(block_), size(size_) {}
    std::string name;
    bool block;
    std::string size;
    std::string storageClass;  // "": the default class
    bool pod = true;           // false: no pod uses it
    std::string nodeName;      // the pod's node, "" for none
    std::string serviceAccount;
};

// Where a pod of an application has its claim.
constexpr char kMountPath[] = "/data";
constexpr char kDevicePath[] = "/dev/xvdz";

std::string PodOf(const std::string& claim);

// Claims labelled ConsistentVolumeGroup=group, each (unless told) used by the pod "pod-<claim>"
// at kMountPath or kDevicePath, without any added capability; returns once they run.
void MakeGroup(const std::string& ns, const std::string& group, const std::vector<AppClaim>& claims);
std::string GroupKey(const std::string& ns, const std::string& group);
k8s_meta_t GroupMeta(const std::string& ns, const std::string& group);

value Snapshot(const std::string& ns, const std::string& name, const std::string& version = "v1");

// The copy of a snapshot's data the cluster cut, with its creationTime (nanoseconds), read
// through its content; empty path when there is none.
struct Copy {
    std::string path;
    long long creationTime = 0;
};
Copy CopyOf(const std::string& ns, const std::string& snapshot);

// Names of the objects of a kind in the namespace ("pods", "persistentvolumeclaims",
// "volumesnapshots"), the ones labelled as a backup's only when `oursOnly`.
std::vector<std::string> Names(const std::string& ns, const std::string& plural, bool oursOnly = false);

// Commands still running in the cluster's pods, once those just ended have gone.
int RunningExecs();

// The import mark (K8sVol::kImportMark) on a claim as the cluster has it, empty without it.
std::string ImportMarkOn(const value& claim);

// The fixture: a connected library whose pauses let the cluster settle, and, after each
// test, the freeze stand-in and the settings put back.
class AppTest : public voltest::VolumeTest {
protected:
    void TearDown() override;
    std::unique_ptr<K8sApp> OpenGroup(const std::string& ns, const std::string& group);
};

}  // namespace apptest
