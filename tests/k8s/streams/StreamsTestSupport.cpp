/*
 * Builds the namespace and pods that every streams test shares, and the helpers those tests call.
 * Cluster() hands out the connected test cluster. SharedPods() creates the pods on its first call
 * and keeps them for the rest of the process. The Open* helpers read a claim, and usually a pod,
 * through the REST API, then pass different pod volume entries and specs to K8sVol::Open.
 * StreamsTest::SetUp makes sure the cluster and pods exist before a test body runs. TearDown
 * removes the faults that a test injected, so they do not carry over to the next test.
 */
#include "tests/k8s/streams/StreamsTestSupport.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "client/KubeExec.h"
#include "tests/client/ClientTestSupport.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"

using namespace io::kubernetes::client;

namespace streamstest {

// Mount path of the "odd" pod's claim. It is passed to MakePod as it stands, so the runner gets a
// mount path that contains shell syntax.
const char* const OddPath = "/mnt/odd; touch /tmp/pwned $(touch /tmp/pwned2) `touch /tmp/pwned3`";

nqtest::TestCluster& Cluster() { return nqtest::ConnectLibrary(); }

namespace {

// Each volume tuple starts with the claim name, whether it is attached as a raw device, and its
// path in the container. The longer tuples for "duo" also name the container that holds the claim.
Pods makePods() {
    auto& cluster = Cluster();
    Pods p;
    p.ns = cluster.newNamespace("streams");
    // The freeze tests freeze in "app" and "odd", which fsfreeze's ioctl lets only with
    // CAP_SYS_ADMIN.
    nqtest::MakePod(cluster, p.ns, "app", {{"data", false, "/var/lib/data"}, {"scratch", false, "/srv/scratch"}},
                    true);
    nqtest::MakePod(cluster, p.ns, "appraw", {{"raw", true, "/dev/xvdc", "64Mi"}});
    nqtest::MakePod(cluster, p.ns, "worker", {{"copy", false, "/mnt/copy"}});
    nqtest::MakePod(cluster, p.ns, "workerraw", {{"copyraw", true, "/dev/copyraw", "64Mi"}});
    nqtest::MakePod(cluster, p.ns, "odd", {{"odd", false, OddPath}}, true);
    nqtest::MakePod(cluster, p.ns, "mixed",
                    {{"mixdata", false, "/var/lib/mixed"}, {"mixraw", true, "/dev/xvdb", "64Mi"}});
    nqtest::MakePod(cluster, p.ns, "duo",
                    {{"duoside", false, "/srv/side", "1Gi", true, "side"},
                     {"duodata", false, "/var/lib/duo", "1Gi", true, "app"},
                     {"duoraw", true, "/dev/xvdd", "64Mi", true, "app"}});
    nqtest::MakePod(cluster, p.ns, "guarded", {{"guarded", false, "/srv/guarded"}}, false, 1000);
    nqtest::MakePod(cluster, p.ns, "imaged", {{"imaged", false, "/var/lib/imaged"}});
    // Host paths are looked up only after every pod exists. Tests reach a claim's data on the host
    // through these paths, without exec.
    p.data = cluster.volumePath(p.ns, "data");
    p.raw = cluster.volumePath(p.ns, "raw");
    p.scratch = cluster.volumePath(p.ns, "scratch");
    p.copy = cluster.volumePath(p.ns, "copy");
    p.copyraw = cluster.volumePath(p.ns, "copyraw");
    p.odd = cluster.volumePath(p.ns, "odd");
    p.mixdata = cluster.volumePath(p.ns, "mixdata");
    p.mixraw = cluster.volumePath(p.ns, "mixraw");
    p.duoside = cluster.volumePath(p.ns, "duoside");
    p.duodata = cluster.volumePath(p.ns, "duodata");
    p.duoraw = cluster.volumePath(p.ns, "duoraw");
    p.guarded = cluster.volumePath(p.ns, "guarded");
    p.imaged = cluster.volumePath(p.ns, "imaged");
    return p;
}

}  // namespace

const Pods& SharedPods() {
    // A function-local static, so the pods are built once, on the first call, and every later test
    // reuses the same namespace.
    static const Pods pods = makePods();
    return pods;
}

CYmError OpenVolume(K8sVol& vol, const std::string& claim, const std::string& pod) {
    const std::string& ns = SharedPods().ns;
    auto pvc = RestCall(K8S_CALL(core_v1_api, readNamespacedPersistentVolumeClaim), claim, ns, boost::none,
                        boost::none);
    // Fixture failures are thrown rather than returned as a CYmError, so they cannot be mistaken
    // for the answer of K8sVol::Open under test.
    if (!pvc) throw std::runtime_error("cannot read claim " + claim);
    // With no pod, Open gets no volume entry, no spec and an empty pod name.
    if (pod.empty()) return vol.Open(pvc.get(), nullptr, nullptr, "");
    auto model = RestCall(K8S_CALL(core_v1_api, readNamespacedPod), pod, ns, boost::none, boost::none);
    if (!model) throw std::runtime_error("cannot read pod " + pod);
    auto spec = model->getSpec();
    for (auto& volume : spec->getVolumes()) {
        auto source = volume->getPersistentVolumeClaim();
        // The first volume of the pod that sources this claim is used. If no volume matches, the
        // loop falls through to the throw.
        if (source && source->getClaimName() == claim) return vol.Open(pvc.get(), volume.get(), spec.get(), pod);
    }
    throw std::runtime_error("pod " + pod + " has no volume of claim " + claim);
}

CYmError OpenWithoutContainer(K8sVol& vol, const std::string& claim, const std::string& pod) {
    auto pvc = RestCall(K8S_CALL(core_v1_api, readNamespacedPersistentVolumeClaim), claim, SharedPods().ns,
                        boost::none, boost::none);
    if (!pvc) throw std::runtime_error("cannot read claim " + claim);
    return vol.Open(pvc.get(), nullptr, nullptr, pod);
}

CYmError OpenThroughOtherPod(K8sVol& vol, const std::string& claim, const std::string& pod) {
    const std::string& ns = SharedPods().ns;
    auto pvc = RestCall(K8S_CALL(core_v1_api, readNamespacedPersistentVolumeClaim), claim, ns, boost::none,
                        boost::none);
    auto model = RestCall(K8S_CALL(core_v1_api, readNamespacedPod), pod, ns, boost::none, boost::none);
    if (!pvc || !model) throw std::runtime_error("cannot read claim " + claim + " or pod " + pod);
    // The entry has only a name and no claim source, and it comes with the spec of a pod whose
    // containers do not refer to it.
    io::kubernetes::client::model::VolumeV1 entry;
    entry.setName(claim);
    return vol.Open(pvc.get(), &entry, model->getSpec().get(), pod);
}

CYmError OpenAsDeviceAt(K8sVol& vol, const std::string& claim, const std::string& pod, const std::string& devicePath) {
    const std::string& ns = SharedPods().ns;
    auto pvc = RestCall(K8S_CALL(core_v1_api, readNamespacedPersistentVolumeClaim), claim, ns, boost::none,
                        boost::none);
    auto model = RestCall(K8S_CALL(core_v1_api, readNamespacedPod), pod, ns, boost::none, boost::none);
    if (!pvc || !model) throw std::runtime_error("cannot read claim " + claim + " or pod " + pod);
    namespace m = io::kubernetes::client::model;
    auto spec = model->getSpec();
    // The extra device and entry are added only to the model read here, and nothing is sent back
    // to the cluster, so the pod itself is unchanged.
    auto device = std::make_shared<m::VolumeDeviceV1>();
    device->setName("as-device");
    device->setDevicePath(devicePath);
    // front() requires the pod to have at least one container; the device goes on that first one
    // only.
    auto container = spec->getContainers().front();
    auto devices = container->getVolumeDevices();
    devices.push_back(device);
    container->setVolumeDevices(devices);
    m::VolumeV1 entry;
    entry.setName("as-device");
    auto source = std::make_shared<m::PersistentVolumeClaimVolumeSourceV1>();
    source->setClaimName(claim);
    entry.setPersistentVolumeClaim(source);
    return vol.Open(pvc.get(), &entry, spec.get(), pod);
}

std::string RunInPod(const std::string& pod, const std::string& script, int* code) {
    // Runs the script through "sh -c" in the shared namespace. The exit code goes to *code only
    // when a pointer is given, and stdout is returned.
    auto run = clienttest::runInPod(k8sclient::Current()->api_client, SharedPods().ns, pod, {"sh", "-c", script});
    if (code) *code = run.code;
    return run.out;
}

k8s_exec_ctx_t Ctx(const std::string& pod, const std::string& container) {
    k8s_exec_ctx_t ctx;
    ctx.ns = SharedPods().ns;
    ctx.pod = pod;
    ctx.container = container;
    return ctx;
}

std::string Text(const CYmError& e) { return e.AsString(); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void StreamsTest::SetUp() {
    // Touching both here moves the connection and the first-time pod creation into the first
    // test's setup, out of its timed body.
    Cluster();
    SharedPods();
    // Restores the plain pause hook, so an action that an earlier test installed never runs in
    // this one.
    OnPause(nullptr);
}

void StreamsTest::TearDown() {
    Cluster().clearFaults();
    Cluster().setFreezeFailure(false);
}

void StreamsTest::OnPause(std::function<void(size_t)> action) {
    // Captures `action` by value, so the hook stays valid after the caller's std::function is
    // gone. The 5 ms real sleep lets frames arrive between the checks of a wait.
    m_sleeps.onPause([this, action] {
        if (action) action(m_sleeps.pauses().size());
        // Time for frames to arrive between the checks of a wait, without a wait's length.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

}  // namespace streamstest
