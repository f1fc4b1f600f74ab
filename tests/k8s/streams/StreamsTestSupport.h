// Shared bits of the streams binary: the pods its volumes live in (their data on the host),
// volumes opened through K8sVol::Open from the claim and pod as the cluster has them, the
// recorded pauses (which return after a few real milliseconds, so that a wait polling a
// stream does not spin) and views of the exec requests.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <functional>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/K8sVolume.h"
#include "k8s/K8sWS.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"
#include "tests/support/WorkerPod.h"

namespace streamstest {

constexpr size_t MiB = 1024 * 1024;

nqtest::TestCluster& Cluster();

// The pods of this binary, in one namespace, made on first use:
//   "app"       claims "data" (a file system at /var/lib/data) and "scratch" (at /srv/scratch)
//   "appraw"    claim "raw" (64 MiB, attached at /dev/xvdc)
//   "worker"    the worker layout: "copy" at /mnt/copy
//   "workerraw" the worker layout: "copyraw" (64 MiB) at /dev/copyraw
//   "odd"    claim "odd" mounted at a path full of shell syntax (OddPath)
//   "mixed"     one container: "mixdata" at /var/lib/mixed beside "mixraw" (64 MiB) at /dev/xvdb
//   "duo"       containers "side" ("duoside" at /srv/side) and "app" ("duodata" at
//               /var/lib/duo, "duoraw" (64 MiB) at /dev/xvdd)
//   "guarded"   runs as user 1000: "guarded" at /srv/guarded
//   "imaged"    "imaged" at /var/lib/imaged, whose data a test may make a file-system image
struct Pods {
    std::string ns;
    std::string data, raw, scratch, copy, copyraw, odd;  // host paths of the claims' data
    std::string mixdata, mixraw, duoside, duodata, duoraw, guarded, imaged;
};
const Pods& SharedPods();
extern const char* const OddPath;

// Opens `vol` on `claim` as the cluster has it, with the pod volume entry and spec of `pod`
// that refers to the claim; without a pod when `pod` is empty.
CYmError OpenVolume(K8sVol& vol, const std::string& claim, const std::string& pod);
// Opens `vol` on `claim` as a caller that knows the pod but not its spec: the record has the
// worker layout's path and no container.
CYmError OpenWithoutContainer(K8sVol& vol, const std::string& claim, const std::string& pod);
// Opens `vol` on `claim` with a volume entry for it and the spec of `pod`, whose containers
// neither mount nor attach it.
CYmError OpenThroughOtherPod(K8sVol& vol, const std::string& claim, const std::string& pod);
// Opens `vol` on `claim` as if the first container of `pod` attached it at `devicePath`,
// whatever the pod holds there.
CYmError OpenAsDeviceAt(K8sVol& vol, const std::string& claim, const std::string& pod, const std::string& devicePath);

// Runs a command in a pod of the binary's namespace through the client layer; its stdout.
std::string RunInPod(const std::string& pod, const std::string& script, int* code = nullptr);

k8s_exec_ctx_t Ctx(const std::string& pod, const std::string& container = "");

std::string Text(const CYmError& e);
bool Contains(const std::string& text, const std::string& part);


// Recorded pauses, each one a few real milliseconds long unless a test asks for more.
class StreamsTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs `action` at each pause, with the number of pauses so far.
    void OnPause(std::function<void(size_t)> action);
    size_t PauseCount() const { return m_sleeps.pauses().size(); }

    hoststub::RecordSleeps m_sleeps;
    const Pods& pods = SharedPods();
};

}  // namespace streamstest
