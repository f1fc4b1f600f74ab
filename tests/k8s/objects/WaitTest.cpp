// The readiness wait against the test cluster's controllers, its budgets checked by counting
// the pauses of the host's sleep (which return at once here).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/k8s/objects/Kinds.h"
#include "tests/k8s/objects/ObjectsTestSupport.h"

namespace {

using namespace objtest;

class Wait : public ObjectsTest {
protected:
    hoststub::RecordSleeps m_sleeps;
};

struct AtOnceCase {
    const char* what;
    const char* kind;
    int podMinutes;
    int snapMinutes;
};

// Kinds without a readiness rule, and budgets that ask for no wait: success at once,
// without a pause or a call.
TEST_F(Wait, AtOnceWithoutCall) {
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
        Scoped<int> pod(k8s_config_t::pod_wait_time, c.podMinutes);
        Scoped<int> snap(k8s_config_t::snap_wait_time, c.snapMinutes);
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t("nothing-here", c.kind, "default"));
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << c.what;
        EXPECT_EQ(Cluster().requests(since).size(), 0u) << c.what << "\n" << RequestsText(since);
    }
}

struct MissingCase {
    const char* kind;
    const char* version;  // snapshot version, for VolumeSnapshot
    uint32_t pauseMs;
    const char* message;  // "$NAME" and "$NS" filled in
};

// A missing object (or a failed call) ends the wait after the first pause with the not-found error.
TEST_F(Wait, MissingObjectAfterOnePause) {
    const std::string space = ns("waitmissing");
    const MissingCase cases[] = {
        {"Pod", "v1", 2000, "App not found name:$NAME namespace:$NS"},
        {"Deployment", "v1", 2000, "App not found name:$NAME namespace:$NS"},
        {"StatefulSet", "v1", 2000, "App not found name:$NAME namespace:$NS"},
        {"DeploymentConfig", "v1", 2000, "App not found name:$NAME namespace:$NS"},
        {"VolumeSnapshot", "v1", 10000, "App not found"},
        {"VolumeSnapshot", "v1beta1", 10000, "Snapshot not found name:$NAME namespace:$NS"},
        {"VolumeSnapshot", "v1alpha1", 10000, "Snapshot not found name:$NAME namespace:$NS"},
    };
    for (const auto& c : cases) {
        k8sclient::snapshotversion = c.version;
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t("gone", c.kind, space));
        const std::string what = std::string(c.kind) + " " + c.version;
        EXPECT_TRUE(e.IsError()) << what;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << what;
        const std::string message = Fill(c.message, "gone", space);
        EXPECT_TRUE(Contains(Text(e), " " + message)) << what << ": " << Text(e);
        if (std::string(c.message) == "App not found") {
            EXPECT_FALSE(Contains(Text(e), "name:")) << Text(e);
        }
        const auto pauses = Pauses(m_sleeps, c.pauseMs);
        EXPECT_EQ(pauses.count, 1u) << what;
        EXPECT_TRUE(pauses.allOf) << what;
        EXPECT_EQ(Cluster().requests(since).size(), 1u) << what << "\n" << RequestsText(since);
    }
}

TEST_F(Wait, FailedCallReadsAsNotFound) {
    const std::string space = ns("waitfault");
    const std::string pod = Make(KindNamed("Pod"), space);
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/api/v1/namespaces/" + space + "/pods";
    fault.status = 503;
    Cluster().addFault(fault);
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
    EXPECT_TRUE(Contains(Text(e), "App not found name:" + pod + " namespace:" + space)) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 1u);
}

TEST_F(Wait, SnapshotWithoutVersionFailsAtOnce) {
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
    cluster().paceByRequests("pods", 4);
    const std::string pod = Make(KindNamed("Pod"), space);
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    const auto pauses = Pauses(m_sleeps, 2000);
    EXPECT_GE(pauses.count, 2u) << "the pod was seen Pending first";
    EXPECT_LE(pauses.count, 6u);
    EXPECT_TRUE(pauses.allOf);
}

struct PodBudgetCase {
    int minutes;
    size_t pauses;
};

// A pod that stays Pending: the time-out after the whole budget, with its last condition.
TEST_F(Wait, PodPendingForTheWholeBudget) {
    const std::string space = ns("waitpending");
    cluster().paceManually("pods");
    const std::string pod = Make(KindNamed("Pod"), space);
    cluster().settle();
    const PodBudgetCase cases[] = {{1, 30}, {5, 150}, {0, 150}, {2, 60}};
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
        const auto pauses = Pauses(m_sleeps, 2000);
        EXPECT_EQ(pauses.count, c.pauses) << "pod_wait_time " << c.minutes;
        EXPECT_TRUE(pauses.allOf);
        EXPECT_EQ(RequestsTo(since, "GET", "/api/v1/namespaces/" + space + "/pods").size(), c.pauses);
    }
}

struct PodStatusCase {
    const char* what;
    const char* status;  // merge patch of the pod's status
    bool error;
    size_t pauses;       // with a budget of one minute
    const char* message;
};

// Pods whose status the test sets: failed, succeeded, running but not ready.
TEST_F(Wait, PodByStatus) {
    const PodStatusCase cases[] = {
        {"failed", R"({"status":{"phase":"Failed","reason":"Evicted","message":"The node was low on resource: memory."}})",
         true, 1, "Unable to run [$NAME]. reason [Evicted] [The node was low on resource: memory.]."},
        {"succeeded", R"({"status":{"phase":"Succeeded"}})", true, 30, "Wait timedout for [$NAME]. Last update [{"},
        {"running, container not ready",
         R"({"status":{"phase":"Running","containerStatuses":[{"name":"c","image":"busybox","imageID":"",
             "ready":false,"started":true,"restartCount":0}]}})",
         false, 30, ""},
        {"running, container not started",
         R"({"status":{"phase":"Running","containerStatuses":[{"name":"c","image":"busybox","imageID":"",
             "ready":true,"started":false,"restartCount":0}]}})",
         false, 30, ""},
        {"running without container statuses", R"({"status":{"phase":"Running","containerStatuses":null}})", false,
         30, ""},
    };
    Scoped<int> budget(k8s_config_t::pod_wait_time, 1);
    for (const auto& c : cases) {
        const std::string space = ns("waitstatus");
        cluster().paceManually("pods");
        const std::string pod = Make(KindNamed("Pod"), space);
        cluster().settle();
        PatchStatus("pod/" + pod, space, c.status);
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(pod, "Pod", space));
        EXPECT_EQ(e.IsError(), c.error) << c.what << ": " << Text(e);
        if (c.error) {
            EXPECT_TRUE(Contains(Text(e), Fill(c.message, pod, space))) << c.what << ": " << Text(e);
        }
        const auto pauses = Pauses(m_sleeps, 2000);
        EXPECT_EQ(pauses.count, c.pauses) << c.what;
        EXPECT_TRUE(pauses.allOf) << c.what;
    }
}

// ---- workloads ----

struct WorkloadCase {
    const char* kind;
    const char* scale;  // "$NAME" filled in: the kubectl resource to scale
};

class WaitWorkload : public Wait, public ::testing::WithParamInterface<WorkloadCase> {
protected:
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
        for (int i = 0; i < 50 && RunningPods(space) < count; ++i) {
            cluster().advance("pods", 1);
            cluster().settle();
        }
        ASSERT_EQ(RunningPods(space), count);
    }
};

TEST_P(WaitWorkload, ReadyPartlyReadyAndNotReady) {
    const WorkloadCase& c = GetParam();
    const KindCase& k = KindNamed(c.kind);
    Scoped<int> budget(k8s_config_t::pod_wait_time, 1);

    // Ready at the first poll.
    {
        const std::string space = ns("waitwl");
        const std::string name = Make(k, space);
        cluster().settle();
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": " << Text(e);
        EXPECT_EQ(Pauses(m_sleeps, 2000).count, 1u) << c.kind;
    }
    // Pods that start late: seen not ready first, then ready.
    {
        const std::string space = ns("waitwl");
        cluster().paceByRequests("pods", 4);
        const std::string name = Make(k, space);
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": " << Text(e);
        EXPECT_GE(Pauses(m_sleeps, 2000).count, 2u) << c.kind;
        EXPECT_LT(Pauses(m_sleeps, 2000).count, 30u) << c.kind;
        cluster().paceImmediate("pods");
    }
    // Three replicas wanted, pods held back: none ready is a time-out, two ready a success,
    // both only once the whole budget is spent.
    {
        const std::string space = ns("waitwl");
        cluster().paceManually("pods");
        const std::string name = Make(k, space);
        Kubectl("scale " + Fill(c.scale, name, space) + " -n " + space + " --replicas=3");
        cluster().settle();
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_TRUE(e.IsError()) << c.kind;
        EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + name + "]. Last update [")) << Text(e);
        EXPECT_EQ(Pauses(m_sleeps, 2000).count, 30u) << c.kind;

        RunPods(space, 2);
        m_sleeps.clear();
        e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": 2 of 3 ready: " << Text(e);
        EXPECT_EQ(Pauses(m_sleeps, 2000).count, 30u) << c.kind;

        // Scaled to nothing: never ready.
        Kubectl("scale " + Fill(c.scale, name, space) + " -n " + space + " --replicas=0");
        cluster().settle();
        m_sleeps.clear();
        e = K8sUtils::WaitForReady(k8s_meta_t(name, c.kind, space));
        EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + name + "]")) << c.kind << ": " << Text(e);
        EXPECT_EQ(Pauses(m_sleeps, 2000).count, 30u) << c.kind;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitWorkload,
                         ::testing::Values(WorkloadCase{"Deployment", "deployment/$NAME"},
                                           WorkloadCase{"StatefulSet", "statefulset/$NAME"},
                                           WorkloadCase{"DeploymentConfig", "deploymentconfig/$NAME"}),
                         [](const ::testing::TestParamInfo<WorkloadCase>& info) { return info.param.kind; });

// ---- snapshots ----

class WaitSnapshot : public Wait, public ::testing::WithParamInterface<std::string> {};

std::string SnapshotBody(const std::string& name, const std::string& claim) {
    return R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":")" + name +
           R"("},"spec":{"source":{"persistentVolumeClaimName":")" + claim + R"("}}})";
}

std::string MakeSnapshot(const std::string& space, const std::string& claim) {
    const std::string name = Unique("vs");
    Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots", SnapshotBody(name, claim));
    return name;
}

std::string MakeBoundClaim(const std::string& space) {
    const std::string claim = Make(KindNamed("PersistentVolumeClaim"), space);
    Cluster().settle();
    return claim;
}

TEST_P(WaitSnapshot, ReadyAfterSomePolls) {
    k8sclient::snapshotversion = GetParam();
    const std::string space = ns("waitsnap");
    const std::string claim = MakeBoundClaim(space);
    cluster().paceByRequests("snapshots", 3);
    const std::string snap = MakeSnapshot(space, claim);
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(snap, "VolumeSnapshot", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    const auto pauses = Pauses(m_sleeps, 10000);
    EXPECT_GE(pauses.count, 2u);
    EXPECT_LE(pauses.count, 5u);
    EXPECT_TRUE(pauses.allOf);
    EXPECT_EQ(RequestsTo(since, "GET", "/apis/snapshot.storage.k8s.io/" + GetParam() + "/namespaces/" + space +
                                           "/volumesnapshots/" + snap)
                  .size(),
              pauses.count)
        << RequestsText(since);
}

TEST_P(WaitSnapshot, ErrorReported) {
    k8sclient::snapshotversion = GetParam();
    const std::string space = ns("waitsnap");
    const std::string snap = MakeSnapshot(space, "no-such-claim");
    cluster().settle();
    CYmError e = K8sUtils::WaitForReady(k8s_meta_t(snap, "VolumeSnapshot", space));
    EXPECT_TRUE(Contains(Text(e), "Snapshot has error [" + snap + "]. Last update [failed to get input parameters"))
        << Text(e);
    EXPECT_TRUE(Contains(Text(e), "no-such-claim")) << Text(e);
    EXPECT_EQ(Pauses(m_sleeps, 10000).count, 1u);
}

struct SnapBudgetCase {
    int minutes;
    size_t pauses;
};

TEST_P(WaitSnapshot, NotReadyForTheWholeBudget) {
    k8sclient::snapshotversion = GetParam();
    const std::string space = ns("waitsnap");
    const std::string claim = MakeBoundClaim(space);
    cluster().paceManually("snapshots");
    const std::string snap = MakeSnapshot(space, claim);
    cluster().settle();
    for (const auto& c : {SnapBudgetCase{1, 6}, SnapBudgetCase{5, 30}}) {
        Scoped<int> budget(k8s_config_t::snap_wait_time, c.minutes);
        Scoped<int> podBudget(k8s_config_t::pod_wait_time, 0);  // not read for snapshots
        m_sleeps.clear();
        CYmError e = K8sUtils::WaitForReady(k8s_meta_t(snap, "VolumeSnapshot", space));
        EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + snap + "]. Last update [{")) << Text(e);
        EXPECT_TRUE(Contains(Text(e), "\"readyToUse\":false")) << Text(e);
        const auto pauses = Pauses(m_sleeps, 10000);
        EXPECT_EQ(pauses.count, c.pauses) << "snap_wait_time " << c.minutes;
        EXPECT_TRUE(pauses.allOf);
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
    EXPECT_EQ(Pauses(m_sleeps, 10000).count, 1u);
}

}  // namespace
