// What the volume tests share: a fixture connected to the test cluster whose host pauses
// let the cluster's controllers settle, claims and pods made from JSON, the library's models
// of them, and the data behind claims compared byte for byte (sparse files by their data).
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sVolume.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace voltest {

namespace model = io::kubernetes::client::model;
using web::json::value;

nqtest::TestCluster& Cluster();

inline std::string Text(const CYmError& e) { return e.AsString(); }
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Objects ----

struct ClaimSpec {
    std::string size = "1Gi";
    std::string mode = "Filesystem";  // "": no volumeMode
    std::string storageClass;         // "": the default class
    std::string volumeName;           // bind to this volume
    std::map<std::string, std::string> labels, annotations;
    value dataSource = value::null();
};
value ClaimJson(const std::string& name, const ClaimSpec& spec = {});
// A StatefulSet's claim template: the claim without its apiVersion and kind.
value ClaimTemplateJson(const std::string& name, const ClaimSpec& spec = {});
// A pod that sleeps; `containers` are JSON containers (name, mounts, devices); `volumes` maps a
// pod volume name to the claim it refers to.
value PodJson(const std::string& name, const std::vector<value>& containers,
              const std::map<std::string, std::string>& volumes);
value Container(const std::string& name, const std::map<std::string, std::string>& mounts,
                const std::map<std::string, std::string>& devices = {});
// A Deployment or StatefulSet (apps/v1) `name` of `replicas` pods labelled app=<name>, whose
// pod spec is that of `pod` (a PodJson); a StatefulSet names a service of its own name.
value WorkloadJson(const std::string& kind, const std::string& name, int replicas, const value& pod);
value SnapshotSource(const std::string& snapshot);
// A VolumeSnapshot (v1) made by hand from a claim; labelled as a backup's when `ours`.
value SnapshotJson(const std::string& name, const std::string& claim, bool ours);
// An object's metadata.uid; empty for null (an object that is not there).
std::string Uid(const value& object);

// POSTs to the collection; fails the test unless it is created. Returns the object.
value Create(const std::string& path, const value& body);
value MakeClaim(const std::string& ns, const value& claim);
value MakePod(const std::string& ns, const value& pod);
// GET of an object's path: the object, or null when the answer is not 200.
value Get(const std::string& path);
std::string ClaimPath(const std::string& ns, const std::string& name);
std::string SnapshotPath(const std::string& version, const std::string& ns, const std::string& name);

std::shared_ptr<model::PersistentVolumeClaimV1> ReadClaim(const std::string& ns, const std::string& name);
std::shared_ptr<model::PodV1> ReadPod(const std::string& ns, const std::string& name);

// The claim's phase after the controllers settled.
std::string Phase(const std::string& ns, const std::string& claim);

// ---- Data ----

// Writes `bytes` at `offset` of an existing file, keeping the rest.
void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes);
// A tree of files: nested folders, an empty file, a private file, a megabyte, a symlink.
void WriteTree(const std::string& root, uint64_t seed);
// Changes the tree: one file rewritten, one removed, one added.
void ChangeTree(const std::string& root, uint64_t seed);
// Copies a tree (cp -a) or a device file (sparse) as it is now.
void CopyData(const std::string& from, const std::string& to);
// Whether two files hold the same bytes, reading only their data regions (holes read as
// zeros), so that gigabytes of sparse device cost what their data costs.
::testing::AssertionResult SameBytes(const std::string& a, const std::string& b);
// SHA-256 of what the command prints, or of a file's bytes, as hex.
std::string Sha256(const std::string& bytes);
std::string FileSha256(const std::string& path);
// Bytes a file takes on disk.
uint64_t DiskUsage(const std::string& path);

// The output of a shell command run in the pod's first container (kubectl exec).
std::string ExecInPod(const std::string& ns, const std::string& pod, const std::string& command);
// The output of a shell command run here.
std::string Shell(const std::string& command);
// The command that lists a mounted tree's files with their digests, for both sides.
std::string TreeDigestCommand(const std::string& root);

// What the library logged, one line each, for failure messages.
std::string LogText(const hoststub::CaptureLog& log);

// ---- The fixture ----

// Connects the library once per binary (the storage scan included); every host pause lets
// the controllers settle first. After each test the cluster's faults, paces and snapshot
// versions and the snapshot budget are put back.
class VolumeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    // A namespace of this test's own.
    std::string ns(const std::string& prefix = "vol");
    // Serves only `version` of the snapshot kinds and scans the storage again.
    void UseSnapshotVersion(const std::string& version);
    // Opens `vol` on the claim as the cluster has it, without a pod.
    CYmError OpenClaim(K8sVol& vol, const std::string& ns, const std::string& claim);

    nqtest::TestCluster& cluster() { return Cluster(); }

    hoststub::CaptureLog m_log;  // the failures provoked here are logged
    hoststub::RecordSleeps m_sleeps;
    std::function<void(size_t pause)> m_atPause;  // also run at each pause, after settling
    std::atomic<size_t> m_pauseCount{0};  // a batch beside the test's own may pause too
    int m_snapWait = k8s_config_t::snap_wait_time;
};

using hoststub::PauseSummary;
using hoststub::Pauses;

}  // namespace voltest
