// The readiness wait against the test cluster's controllers, its budgets checked by counting
// the pauses of the host's sleep (which return at once here): a wait looks first, then pauses
// 250 ms, doubling up to 2 s (pods, workloads) or 10 s (snapshots), within the same sum of
// pauses as a fixed pause would spend.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "k8s/utils/objects/K8sPacer.h"
#include "tests/k8s/objects/Kinds.h"
#include "tests/k8s/objects/ObjectsTestSupport.h"

namespace {

using namespace objtest;

// Adds the recorded pauses to the shared fixture. Tests clear them right before a wait, so earlier
// waits and object creation in the same test are not counted.
class Wait : public ObjectsTest {
protected:
    // The pauses the host's sleep was asked for while the fixture lives; they return at once, so
    // whole budgets run in no real time.
    hoststub::RecordSleeps m_sleeps;
};

using hoststub::FirstPauses;
using hoststub::Growth;
using hoststub::GrowingPauses;
using hoststub::PauseLengths;

// The pauses of a wait that runs out its budget of `minutes`.
std::vector<uint32_t> WholeBudget(uint32_t longestMs, int minutes) { return GrowingPauses(longestMs, minutes * 60000ull); }

// One row of the pace table: the budget in ms, the cap for doubling, the look that settles, and
// the expected pauses and outcome.
struct PaceCase {
    const char* what;
    uint64_t budgetMs;
    uint32_t longestMs;
    // Looks are counted from 1 before the comparison, so 0 never matches and the wait cannot
    // settle.
    int settlesAtLook;  // 0: never
    std::vector<uint32_t> pauses;
    bool settled;
};

// The pace itself: the first look comes before any pause, the pauses grow from 250 ms by
// doubling to the longest, and a wait that runs out has paused exactly its budget.
TEST(Pace, LooksFirstThenPausesGrowing) {
    // Worked sums: 250 + 500 + 1000 + 2000 = 3750, so a 5000 ms budget ends with a pause of 1250.
    // With a 10 s cap, 250 … 8000 add up to 15750, leaving 4250 of 20000. A 100 ms budget allows
    // only one pause, cut to 100. A budget of 0 allows only the first look.
    const PaceCase cases[] = {
        {"settled at once", 300000, 2000, 1, {}, true},
        {"settled at the fourth look", 300000, 2000, 4, {250, 500, 1000}, true},
        {"never, 5 s of 2 s pauses", 5000, 2000, 0, {250, 500, 1000, 2000, 1250}, false},
        {"never, 20 s of 10 s pauses", 20000, 10000, 0, {250, 500, 1000, 2000, 4000, 8000, 4250}, false},
        {"never, a budget shorter than the first pause", 100, 2000, 0, {100}, false},
        {"never, no budget", 0, 2000, 0, {}, false},
    };
    for (const auto& c : cases) {
        // A fresh recorder per case, so one case's pauses never spill into the next.
        hoststub::RecordSleeps sleeps;
        // The file and line are passed to the Pacer, and the loop at the end checks that every
        // pause carries that file.
        k8s_wait::Pacer pacer(c.budgetMs, c.longestMs, "here.cpp", 7);
        int looks = 0;
        bool lastSeen = false;
        // The callback counts looks and keeps the flag of the latest one. It returns true only at
        // the look chosen to settle.
        const bool settled = k8s_wait::LookUntilSettled(pacer, [&](bool last) {
            ++looks;
            lastSeen = last;
            return looks == c.settlesAtLook;
        });
        EXPECT_EQ(settled, c.settled) << c.what;
        EXPECT_EQ(hoststub::PauseLengths(sleeps), c.pauses) << c.what;
        // One look comes before the first pause and one after each pause, hence pauses + 1.
        EXPECT_EQ(size_t(looks), c.pauses.size() + 1) << c.what;
        if (!c.settled) {
            EXPECT_TRUE(lastSeen) << c.what << ": the last look is told it is the last";
            // A wait that runs out has its last pause cut to what remains, so the pauses add up to
            // exactly the budget.
            EXPECT_EQ(sleeps.totalMilliseconds(), c.budgetMs) << c.what;
            // The test helper must agree with the real pacer, because the tests below use it for
            // their expected pauses.
            EXPECT_EQ(hoststub::GrowingPauses(c.longestMs, c.budgetMs), c.pauses) << c.what;
        }
        for (const auto& p : sleeps.pauses()) EXPECT_EQ(p.file, "here.cpp") << c.what;
    }
}

// A kind and the pod and snapshot budget settings, in minutes, used during one wait.
struct AtOnceCase {
    const char* what;
    const char* kind;
    int podMinutes;
    int snapMinutes;
};

// Kinds without a readiness rule, and budgets that ask for no wait: success at once,
// without a pause or a call.
TEST_F(Wait, AtOnceWithoutCall) {
    // Kinds without a readiness rule pass at once, and "pod" in lower case counts as one of them.
    // Readiness kinds pass at once with a budget of 0 or below, including INT32_MIN. A Pod with a
    // budget of 0 is different: it waits 5 minutes, as shown in the pending-pod test.
    const AtOnceCase cases[] = {
        {"DaemonSet", "DaemonSet", 5, 5},
        {"custom resource", "crd-things.example.com", 5, 5},
        {"pod in small letters", "pod", 5, 5},
        {"empty kind", "", 5, 5},
        {"Deployment, pod budget 0", "Deployment", 0, 5},
        {"StatefulSet, pod budget 0", "StatefulSet", 0, 5},
        {"DeploymentConfig, pod budget 0", "DeploymentConfig", 0, 5},
        {"VolumeSnapshot, snapshot budget 0", "VolumeSnapshot", 5, 0},
        {"Pod, negative budget", "Pod", -1, 5},
        {"Deployment, negative budget", "Deployment", -3, 5},
        {"VolumeSnapshot, negative budget", "VolumeSnapshot", 5, -1},
        {"Pod, most negative budget", "Pod", INT32_MIN, 5},
    };
    for (const auto& c : cases) {
        // Both settings go back to their earlier values at the end of each iteration.
        Scoped<int> pod(k8s_config_t::pod_wait_time, c.podMinutes);
        Scoped<int> snap(k8s_config_t::snap_wait_time, c.snapMinutes);
        m_sleeps.clear();
        // The cluster's request mark before the wait; requests(since) then holds only this wait's
        // calls.
        const long since = Cluster().lastRequest();
        // The object does not exist, so success without a request proves that no lookup was made.
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t("nothing-here", c.kind, "default"));
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << c.what;
        EXPECT_EQ(Cluster().requests(since).size(), 0u) << c.what << "\n" << RequestsText(since);
    }
}

struct MissingCase {
    const char* kind;
    const char* version;  // snapshot version, for VolumeSnapshot
    const char* message;  // "$NAME" and "$NS" filled in
};

// A missing object (or a failed call) ends the wait at its first look, before any pause, with
// the not-found error.
TEST_F(Wait, MissingObjectAtTheFirstLook) {
    const std::string space = ns("waitmissing");
    // Only a v1 VolumeSnapshot gives a bare "App not found" with no name or namespace (checked
    // below). The older snapshot versions say "Snapshot not found" and name the object.
    const MissingCase cases[] = {
        {"Pod", "v1", "App not found name:$NAME namespace:$NS"},
        {"Deployment", "v1", "App not found name:$NAME namespace:$NS"},
        {"StatefulSet", "v1", "App not found name:$NAME namespace:$NS"},
        {"DeploymentConfig", "v1", "App not found name:$NAME namespace:$NS"},
        {"VolumeSnapshot", "v1", "App not found"},
        {"VolumeSnapshot", "v1beta1", "Snapshot not found name:$NAME namespace:$NS"},
        {"VolumeSnapshot", "v1alpha1", "Snapshot not found name:$NAME namespace:$NS"},
    };
    for (const auto& c : cases) {
        // The global snapshot version picks the API version used to look the snapshot up.
        k8sclient::snapshotversion = c.version;
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t("gone", c.kind, space));
        const std::string what = std::string(c.kind) + " " + c.version;
        EXPECT_TRUE(e.IsError()) << what;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << what;
        const std::string message = Fill(c.message, "gone", space);
        // The leading space makes the message match only as a whole part of the text, after the
        // error's prefix.
        EXPECT_TRUE(Contains(Text(e), " " + message)) << what << ": " << Text(e);
        if (std::string(c.message) == "App not found") {
            EXPECT_FALSE(Contains(Text(e), "name:")) << Text(e);
        }
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << what;
        // Exactly one request: the first look fails and nothing is retried.
        EXPECT_EQ(Cluster().requests(since).size(), 1u) << what << "\n" << RequestsText(since);
    }
}

// A look the server refuses says nothing of whether the object is there: the wait ends at
// once with the server's answer.
TEST_F(Wait, AFailedCallNamesTheServersAnswer) {
    const std::string space = ns("waitfault");
    // The pod is made before the fault is added, so only the wait's look meets the 503.
    const std::string pod = Make(KindNamed("Pod"), space);
    nqtest::Fault fault;
    fault.method = "GET";
    // The wait reads pods through this collection path, as the request counts in the pod tests
    // show.
    fault.path = "/api/v1/namespaces/" + space + "/pods";
    fault.status = 503;
    Cluster().addFault(fault);
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "cannot tell whether Pod [" + pod + "] exists in namespace [" + space +
                                      "] (server: "))
        << Text(e);
    // A refused call must not be reported as a missing object.
    EXPECT_FALSE(Contains(Text(e), "not found")) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

TEST_F(Wait, SnapshotWithoutVersionFailsAtOnce) {
    // Neither an empty version nor "v2" has a snapshot API to call. The wait fails with errno 22
    // before any request or pause.
    for (const char* version : {"", "v2"}) {
        k8sclient::snapshotversion = version;
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t("s", "VolumeSnapshot", "default"));
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << version << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), std::string("invalid snapshot version ") + version)) << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u);
        EXPECT_EQ(Cluster().requests(since).size(), 0u);
    }
}

// ---- pods ----

TEST_F(Wait, PodPendingThenRunning) {
    const std::string space = ns("waitpod");
    // Pod progress is paced by requests, so the first looks see the pod Pending and a later look
    // sees it Running.
    cluster().paceByRequests("pods", 4);
    const std::string pod = Make(KindNamed("Pod"), space);
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    const auto growth = Growth(m_sleeps, 2000);
    EXPECT_GE(growth.count, 1u) << "the pod was seen Pending first";
    EXPECT_LE(growth.count, 6u);
    EXPECT_TRUE(growth.grows);
    EXPECT_EQ(growth.waits, 1u);
    // The pauses must be one run starting at 250 ms and doubling up to 2 s, cut off where the pod
    // was seen running.
    EXPECT_EQ(PauseLengths(m_sleeps), FirstPauses(2000, growth.count));
    EXPECT_EQ(RequestsTo(since, "GET", "/api/v1/namespaces/" + space + "/pods").size(), growth.count + 1);
}

// A pod running at once: one look, no pause.
TEST_F(Wait, PodRunningAtTheFirstLook) {
    const std::string space = ns("waitpod");
    const std::string pod = Make(KindNamed("Pod"), space);
    // Lets the controllers finish, so the pod is already Running at the first look.
    cluster().settle();
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
    EXPECT_EQ(Cluster().requests(since).size(), 1u) << RequestsText(since);
}

// The setting and the budget it stands for; 0 stands for 5 minutes.
struct PodBudgetCase {
    int minutes;
    int budgetMinutes;  // what the setting means
};

// A pod that stays Pending: the time-out after the whole budget, with its last condition.
TEST_F(Wait, PodPendingForTheWholeBudget) {
    const std::string space = ns("waitpending");
    // Pods stay as they are until advanced by hand, so this pod never leaves Pending.
    cluster().paceManually("pods");
    const std::string pod = Make(KindNamed("Pod"), space);
    cluster().settle();
    const PodBudgetCase cases[] = {{1, 1}, {5, 5}, {0, 5}, {2, 2}};
    for (const auto& c : cases) {
        Scoped<int> budget(k8s_config_t::pod_wait_time, c.minutes);
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
        const std::string text = Text(e);
        EXPECT_TRUE(e.IsError()) << c.minutes;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
        EXPECT_TRUE(Contains(text, "Wait timedout for [" + pod + "]. Last update [{")) << text;
        EXPECT_TRUE(Contains(text, "\"type\":\"PodScheduled\"")) << text;
        // The same budget as pauses of 2 s spent: the pauses add up to it.
        const auto pauses = WholeBudget(2000, c.budgetMinutes);
        EXPECT_EQ(PauseLengths(m_sleeps), pauses) << "pod_wait_time " << c.minutes;
        EXPECT_EQ(m_sleeps.totalMilliseconds(), c.budgetMinutes * 60000u);
        // The Part's one look per 2 s, plus a few in the first seconds.
        EXPECT_LE(pauses.size(), c.budgetMinutes * 30u + 4);
        // One GET of the pod collection per look, so pauses + 1.
        EXPECT_EQ(RequestsTo(since, "GET", "/api/v1/namespaces/" + space + "/pods").size(), pauses.size() + 1);
    }
}

struct PodStatusCase {
    const char* what;
    const char* status;  // merge patch of the pod's status
    bool error;
    bool wholeBudget;    // of one minute; else settled at the first look
    const char* message;
};

// Pods whose status the test sets: failed, succeeded, running but not ready.
TEST_F(Wait, PodByStatus) {
    // A Failed pod ends at the first look with its reason and message. A Succeeded pod is not
    // counted ready and times out after the whole minute. A Running pod with a container not ready
    // or not started, or with no container statuses, also spends the whole minute, but then ends
    // without an error.
    const PodStatusCase cases[] = {
        {"failed", R"({"status":{"phase":"Failed","reason":"Evicted","message":"The node was low on resource: memory."}})",
         true, false, "Unable to run [$NAME]. reason [Evicted] [The node was low on resource: memory.]."},
        {"succeeded", R"({"status":{"phase":"Succeeded"}})", true, true, "Wait timedout for [$NAME]. Last update [{"},
        {"running, container not ready",
         R"({"status":{"phase":"Running","containerStatuses":[{"name":"c","image":"busybox","imageID":"",
             "ready":false,"started":true,"restartCount":0}]}})",
         false, true, ""},
        {"running, container not started",
         R"({"status":{"phase":"Running","containerStatuses":[{"name":"c","image":"busybox","imageID":"",
             "ready":true,"started":false,"restartCount":0}]}})",
         false, true, ""},
        {"running without container statuses", R"({"status":{"phase":"Running","containerStatuses":null}})", false,
         true, ""},
    };
    // One minute for every case, set once for the loop.
    Scoped<int> budget(k8s_config_t::pod_wait_time, 1);
    for (const auto& c : cases) {
        // A namespace per case, so earlier cases' pods are not in the way.
        const std::string space = ns("waitstatus");
        cluster().paceManually("pods");
        const std::string pod = Make(KindNamed("Pod"), space);
        cluster().settle();
        // The status is set after the cluster settles and while pods are held by hand, so the wait
        // sees this status.
        PatchStatus("pod/" + pod, space, c.status);
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
        EXPECT_EQ(e.IsError(), c.error) << c.what << ": " << Text(e);
        if (c.error) {
            EXPECT_TRUE(Contains(Text(e), Fill(c.message, pod, space))) << c.what << ": " << Text(e);
        }
        // A failed pod ends without any pause; the other cases pause through the whole minute.
        EXPECT_EQ(PauseLengths(m_sleeps), c.wholeBudget ? WholeBudget(2000, 1) : std::vector<uint32_t>()) << c.what;
    }
}

// A pod that cannot start, or a claim that stays Pending, says why when its time runs out:
// the warning the cluster gave about it.
TEST_F(Wait, TimeOutSaysWhy) {
    const std::string space = ns("waitwhy");
    const std::string claim = Unique("pvc");
    // The storage class does not exist, so the claim stays Pending and the pod that mounts it
    // cannot be scheduled.
    Create("/api/v1/namespaces/" + space + "/persistentvolumeclaims",
           R"({"metadata":{"name":")" + claim + R"("},"spec":{"storageClassName":"nq-no-such-class",
               "accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Mi"}}}})");
    const std::string pod = Unique("pod");
    Create("/api/v1/namespaces/" + space + "/pods",
           R"({"metadata":{"name":")" + pod + R"("},"spec":{"containers":[{"name":"c","image":"busybox",
               "command":["sleep","infinity"],"volumeMounts":[{"name":"v","mountPath":"/data"}]}],
               "volumes":[{"name":"v","persistentVolumeClaim":{"claimName":")" + claim + R"("}}]}})");
    // Settling lets the cluster record its warning events before the waits read them.
    cluster().settle();
    Scoped<int> budget(k8s_config_t::pod_wait_time, 1);
    // The claim's warning is matched up to its closing bracket, the pod's only through its first
    // sentence.
    const struct {
        const char* kind;
        std::string name;
        const char* why;
    } cases[] = {
        {"PersistentVolumeClaim", claim,
         "last warning [ProvisioningFailed: storageclass.storage.k8s.io \"nq-no-such-class\" not found]."},
        {"Pod", pod,
         "last warning [FailedScheduling: 0/1 nodes are available: pod has unbound immediate PersistentVolumeClaims."},
    };
    for (const auto& c : cases) {
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(c.name, c.kind, space));
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.kind << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + c.name + "]. Last update [")) << c.kind << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), c.why)) << c.kind << ": " << Text(e);
        // A claim is paced like a pod: capped at 2 s and using the pod budget.
        EXPECT_EQ(PauseLengths(m_sleeps), WholeBudget(2000, 1)) << c.kind;
    }
}

// ---- workloads ----

struct WorkloadCase {
    const char* kind;
    const char* scale;  // "$NAME" filled in: the kubectl resource to scale
};

// Runs the same workload test for each kind given at instantiation.
class WaitWorkload : public Wait, public ::testing::WithParamInterface<WorkloadCase> {
protected:
    // Pods with no status or no phase count as not running; each match adds the bool, as 1.
    size_t RunningPods(const std::string& space) {
        size_t running = 0;
        const auto pods = cluster().api("GET", "/api/v1/namespaces/" + space + "/pods");
        for (const auto& pod : pods.at("items").as_array())
            running += pod.has_field("status") && pod.at("status").has_field("phase") &&
                       pod.at("status").at("phase").as_string() == "Running";
        return running;
    }
    // Releases held-back pod starts one by one until `count` pods of the namespace run (steps
    // of other namespaces' pods may be queued before them).
    void RunPods(const std::string& space, size_t count) {
        // At most 50 releases; if the count is never reached the loop stops and the assertion
        // below fails.
        for (int i = 0; i < 50 && RunningPods(space) < count; ++i) {
            // Releases one held-back pod step, then lets the controllers act on it.
            cluster().advance("pods", 1);
            cluster().settle();
        }
        ASSERT_EQ(RunningPods(space), count);
    }
};

TEST_P(WaitWorkload, ReadyPartlyReadyAndNotReady) {
    const WorkloadCase& c = GetParam();
    const KindCase& k = KindNamed(c.kind);
    // One minute for all three blocks below.
    Scoped<int> budget(k8s_config_t::pod_wait_time, 1);

    // Ready at the first poll.
    {
        const std::string space = ns("waitwl");
        const std::string name = Make(k, space);
        cluster().settle();
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": " << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << c.kind;
    }
    // Pods that start late: seen not ready first, then ready.
    {
        const std::string space = ns("waitwl");
        cluster().paceByRequests("pods", 4);
        const std::string name = Make(k, space);
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": " << Text(e);
        const auto growth = Growth(m_sleeps, 2000);
        EXPECT_GE(growth.count, 1u) << c.kind;
        // Fewer pauses than a whole minute takes (33), so the workload turned ready before its
        // budget ran out.
        EXPECT_LT(growth.count, WholeBudget(2000, 1).size()) << c.kind;
        EXPECT_EQ(PauseLengths(m_sleeps), FirstPauses(2000, growth.count)) << c.kind;
        // Pods progress at once again once this block is done.
        cluster().paceImmediate("pods");
    }
    // Three replicas wanted, pods held back: none ready is a time-out, two ready a success,
    // both only once the whole budget is spent.
    {
        const std::string space = ns("waitwl");
        cluster().paceManually("pods");
        const std::string name = Make(k, space);
        // Three replicas with pods held back, so none of them runs.
        Kubectl("scale " + Fill(c.scale, name, space) + " -n " + space + " --replicas=3");
        cluster().settle();
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_TRUE(e.IsError()) << c.kind;
        EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + name + "]. Last update [")) << Text(e);
        EXPECT_EQ(PauseLengths(m_sleeps), WholeBudget(2000, 1)) << c.kind;

        // Two of the three replicas run: the wait still spends the whole minute, and it ends as a
        // success only then.
        RunPods(space, 2);
        m_sleeps.clear();
        e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": 2 of 3 ready: " << Text(e);
        EXPECT_EQ(PauseLengths(m_sleeps), WholeBudget(2000, 1)) << c.kind;

        // Scaled to nothing, and seen so by its controller: nothing is wanted, ready at once.
        Kubectl("scale " + Fill(c.scale, name, space) + " -n " + space + " --replicas=0");
        cluster().settle();
        m_sleeps.clear();
        e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": " << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << c.kind;
    }
}

// Each test instance is named after its kind.
INSTANTIATE_TEST_SUITE_P(Kinds, WaitWorkload,
                         ::testing::Values(WorkloadCase{"Deployment", "deployment/$NAME"},
                                           WorkloadCase{"StatefulSet", "statefulset/$NAME"},
                                           WorkloadCase{"DeploymentConfig", "deploymentconfig/$NAME"}),
                         [](const ::testing::TestParamInfo<WorkloadCase>& info) { return info.param.kind; });

// ---- snapshots ----

class WaitSnapshot : public Wait, public ::testing::WithParamInterface<std::string> {};

std::string SnapshotBody(const std::string& name, const std::string& claim) {
    // The body is always in v1, and creation goes through the v1 path; the wait reads it through
    // the version under test.
    return R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":")" + name +
           R"("},"spec":{"source":{"persistentVolumeClaimName":")" + claim + R"("}}})";
}

std::string MakeSnapshot(const std::string& space, const std::string& claim) {
    const std::string name = Unique("vs");
    Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots", SnapshotBody(name, claim));
    return name;
}

// Settles so the claim is bound before a snapshot names it as its source.
std::string MakeBoundClaim(const std::string& space) {
    const std::string claim = Make(KindNamed("PersistentVolumeClaim"), space);
    Cluster().settle();
    return claim;
}

TEST_P(WaitSnapshot, ReadyAfterSomePolls) {
    k8sclient::snapshotversion = GetParam();
    const std::string space = ns("waitsnap");
    const std::string claim = MakeBoundClaim(space);
    // Snapshot readiness is paced by requests, so the snapshot turns ready after some looks.
    cluster().paceByRequests("snapshots", 3);
    const std::string snap = MakeSnapshot(space, claim);
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(snap, "VolumeSnapshot", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    // Snapshots double up to a 10 s cap.
    const auto growth = Growth(m_sleeps, 10000);
    EXPECT_GE(growth.count, 1u);
    EXPECT_LE(growth.count, 5u);
    EXPECT_EQ(PauseLengths(m_sleeps), FirstPauses(10000, growth.count));
    EXPECT_EQ(RequestsTo(since, "GET", "/apis/snapshot.storage.k8s.io/" + GetParam() + "/namespaces/" + space +
                                           "/volumesnapshots/" + snap)
                  .size(),
              growth.count + 1)
        << RequestsText(since);
}

TEST_P(WaitSnapshot, ErrorReported) {
    k8sclient::snapshotversion = GetParam();
    const std::string space = ns("waitsnap");
    // The source claim does not exist, so the controller records an error once the cluster
    // settles. The wait reports it at the first look, without a pause.
    const std::string snap = MakeSnapshot(space, "no-such-claim");
    cluster().settle();
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(snap, "VolumeSnapshot", space));
    EXPECT_TRUE(Contains(Text(e), "Snapshot has error [" + snap + "]. Last update [failed to get input parameters"))
        << Text(e);
    EXPECT_TRUE(Contains(Text(e), "no-such-claim")) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

struct SnapBudgetCase {
    int minutes;
};

TEST_P(WaitSnapshot, NotReadyForTheWholeBudget) {
    k8sclient::snapshotversion = GetParam();
    const std::string space = ns("waitsnap");
    const std::string claim = MakeBoundClaim(space);
    cluster().paceManually("snapshots");
    const std::string snap = MakeSnapshot(space, claim);
    cluster().settle();
    // For one minute: 250 … 8000 add up to 15750, then 4 pauses of 10 s and one of 4250 make 11
    // pauses against a limit of 12. For five minutes it is 6 + 28 + 1 = 35 against 36.
    for (const auto& c : {SnapBudgetCase{1}, SnapBudgetCase{5}}) {
        Scoped<int> budget(k8s_config_t::snap_wait_time, c.minutes);
        // A pod budget of 0 here shows that the snapshot budget comes only from its own setting.
        Scoped<int> podBudget(k8s_config_t::pod_wait_time, 0);  // not read for snapshots
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(snap, "VolumeSnapshot", space));
        EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + snap + "]. Last update [{")) << Text(e);
        EXPECT_TRUE(Contains(Text(e), "\"readyToUse\":false")) << Text(e);
        EXPECT_EQ(PauseLengths(m_sleeps), WholeBudget(10000, c.minutes)) << "snap_wait_time " << c.minutes;
        EXPECT_EQ(m_sleeps.totalMilliseconds(), c.minutes * 60000u);
        // The Part's one look per 10 s, plus a few in the first seconds.
        EXPECT_LE(m_sleeps.pauses().size(), c.minutes * 6u + 6);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, WaitSnapshot, ::testing::Values("v1", "v1beta1", "v1alpha1"));

// Readiness is judged before errors: a snapshot ready to use that also reports one is ready.
TEST_F(Wait, SnapshotReadyDespiteError) {
    const std::string space = ns("waitsnap");
    cluster().paceManually("snapshots");
    const std::string snap = MakeSnapshot(space, MakeBoundClaim(space));
    cluster().settle();
    PatchStatus("volumesnapshot.v1.snapshot.storage.k8s.io/" + snap, space,
                R"({"status":{"readyToUse":true,"error":{"message":"transient trouble"}}})");
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(snap, "VolumeSnapshot", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

// Several snapshots awaited together: one pace for all, each round looking at those not yet
// settled, each with its own outcome.
TEST_F(Wait, SnapshotsAwaitedTogether) {
    const std::string space = ns("waitmany");
    const std::string claim = MakeBoundClaim(space);
    // This one is made and settled before snapshots are held back, so its error is already
    // recorded.
    const std::string failing = MakeSnapshot(space, "no-such-claim");
    cluster().settle();
    cluster().paceManually("snapshots");
    const std::string ready = MakeSnapshot(space, claim), late = MakeSnapshot(space, claim),
                      never = MakeSnapshot(space, claim);
    cluster().settle();
    // Only this one is marked ready before the wait; the other two stay not ready while held back.
    PatchStatus("volumesnapshot.v1.snapshot.storage.k8s.io/" + ready, space, R"({"status":{"readyToUse":true}})");
    Scoped<int> budget(k8s_config_t::snap_wait_time, 1);
    // The late one is ready after the third pause.
    m_sleeps.onPause([&] {
        if (m_sleeps.pauses().size() == 3)
            PatchStatus("volumesnapshot.v1.snapshot.storage.k8s.io/" + late, space, R"({"status":{"readyToUse":true}})");
    });
    const long since = Cluster().lastRequest();
    // One result per object, in the order given; the ConfigMap has no readiness rule.
    const std::vector<CYmError> results = K8sUtils::WaitForReady(std::vector<k8s_meta_t>{
        k8s_meta_t(ready, "VolumeSnapshot", space), k8s_meta_t(late, "VolumeSnapshot", space),
        k8s_meta_t(failing, "VolumeSnapshot", space), k8s_meta_t(never, "VolumeSnapshot", space),
        k8s_meta_t("anything", "ConfigMap", space)});
    ASSERT_EQ(results.size(), 5u);
    EXPECT_FALSE(results[0].IsError()) << Text(results[0]);
    EXPECT_FALSE(results[1].IsError()) << Text(results[1]);
    EXPECT_TRUE(Contains(Text(results[2]), "Snapshot has error [" + failing + "]")) << Text(results[2]);
    EXPECT_TRUE(Contains(Text(results[3]), "Wait timedout for [" + never + "]")) << Text(results[3]);
    EXPECT_FALSE(results[4].IsError()) << "a kind without readiness is ready at once";
    // Four snapshots pause only as long as one snapshot's whole budget: the rounds share one pace.
    EXPECT_EQ(PauseLengths(m_sleeps), WholeBudget(10000, 1)) << "one pace for all";
    const std::string path = "/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots/";
    // Ready and failing snapshots settle at their first look and are not looked at again.
    EXPECT_EQ(RequestsTo(since, "GET", path + ready).size(), 1u);
    EXPECT_EQ(RequestsTo(since, "GET", path + failing).size(), 1u);
    // The late one is looked at once at first and once after each of the first three pauses: four
    // GETs.
    EXPECT_EQ(RequestsTo(since, "GET", path + late).size(), 4u);
    // The one that never settles is looked at in every round, so pauses + 1, which is 12 for one
    // minute.
    EXPECT_EQ(RequestsTo(since, "GET", path + never).size(), m_sleeps.pauses().size() + 1);
}

}  // namespace
