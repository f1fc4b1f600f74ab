// A Helm release installed by helm, exported by key, restored into another namespace with
// its claims' saved names, written back through workers and deployed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <istream>
#include <ostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "tests/k8s/restore/ReleaseTestSupport.h"
#include "tests/k8s/restore/RoundTripSupport.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/k8s/support/Subset.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
using voltest::ClaimPath;
using voltest::Get;
using releasetest::ReaderTemplates;

const char kLabels[] = "{app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: rel, app: ";

std::string Templates() {
    auto labels = [](const std::string& app) { return std::string(kLabels) + app + "}"; };
    const std::string pod = "{containers: [{name: c, image: busybox, command: [sleep, '3600']";
    return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf, labels: " + labels("conf") +
           "}\ndata: {k: '3'}\n---\napiVersion: v1\nkind: Service\nmetadata: {name: svc, labels: " + labels("svc") +
           "}\nspec: {selector: {app: web}, ports: [{port: 80}]}\n"
           "---\napiVersion: apps/v1\nkind: StatefulSet\nmetadata: {name: db, labels: " + labels("db") +
           "}\nspec:\n  serviceName: svc\n  replicas: 1\n  selector: {matchLabels: {app: db}}\n"
           "  template:\n    metadata: {labels: " + labels("db") + "}\n    spec: " + pod +
           ", volumeMounts: [{name: data, mountPath: /data}]}]}\n"
           "  volumeClaimTemplates: [{metadata: {name: data}, spec: {accessModes: [ReadWriteOnce], resources: "
           "{requests: {storage: 16Mi}}}}]\n"
           "---\napiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, labels: " + labels("web") +
           "}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: web}}\n  template:\n    metadata: {labels: " +
           labels("web") + "}\n    spec: " + pod + "}]}\n"
           "---\napiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: agent, labels: " + labels("agent") +
           "}\nspec:\n  selector: {matchLabels: {app: agent}}\n  template:\n    metadata: {labels: " +
           labels("agent") + "}\n    spec: " + pod + "}]}\n";
}

class ChartRoundTrip : public releasetest::ReleaseTest {};

TEST_F(ChartRoundTrip, ElsewhereWithItsClaimNames) {
    const std::string source = ns("rel");
    std::string installed;
    const CYmError install = nqtest::HelmChart("rel", Templates()).Install(Cluster(), "rel", source, "", &installed);
    ASSERT_FALSE(install.IsError()) << installed;
    Cluster().settle();
    const std::string data = Cluster().volumePath(source, "data-db-0");
    std::filesystem::create_directories(data + "/nested");
    nqtest::makeTree(data + "/nested", 1 << 20);
    nqtest::writeFile(data + "/.hidden", "h");
    const auto tree = nqtest::describeTree(data, false);
    const std::string digest = voltest::Shell(voltest::TreeDigestCommand(data));
    const std::vector<std::string> objects = {"ConfigMap/conf", "Service/svc", "StatefulSet/db", "Deployment/web",
                                              "DaemonSet/agent", "PersistentVolumeClaim/data-db-0"};
    std::map<std::string, value> originals;
    for (const auto& object : objects) {
        originals[object] = triptest::KubectlJson(source, object);
        ASSERT_FALSE(originals[object].is_null()) << object;
    }

    K8sCluster handle("default");
    const std::string sourceKey = K8sUtils::FullResourceName(source, "HelmChart", "rel");
    const std::string saved = triptest::ReadThroughSnapshot(handle, sourceKey, {"data-db-0"}).at(0);
    ASSERT_FALSE(saved.empty());
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(sourceKey, set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string target = ns("rel2");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    e = handle.ImportApp(key, set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*app, "data-db-0", saved));
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();

    // Every object field for field, under its own name, the release now in the target namespace.
    for (const auto& original : originals) {
        const value restored = triptest::KubectlJson(target, original.first);
        ASSERT_FALSE(restored.is_null()) << original.first;
        const std::string name = original.second.at("metadata").at("name").as_string();
        // The release's own mark of its namespace names the target too.
        const value expected = triptest::Expected(original.second, source, target, name, {});
        EXPECT_TRUE(nqtest::Subset(expected, restored)) << original.first << " restored as " << restored.serialize();
    }
    const value claim = Get(ClaimPath(target, "data-db-0"));
    ASSERT_FALSE(claim.is_null());
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound");
    EXPECT_EQ(nqtest::describeTree(Cluster().volumePath(target, "data-db-0"), false), tree);
    EXPECT_EQ(voltest::ExecInPod(target, "db-0", voltest::TreeDigestCommand(kMountPath)), digest);
    EXPECT_TRUE(Names(target, "pods", true).empty());
    std::string releases;
    EXPECT_FALSE(nqtest::RunHelm(Cluster(), "list -q -n " + target, &releases).IsError()) << releases;
    EXPECT_TRUE(Contains(releases, "rel")) << releases;
}

// A release whose StatefulSet its user scaled up to three and back down to one: the claims the
// set keeps are the release's, backed up and restored elsewhere with their names, and the set
// scaled up again there finds each ordinal's files.
TEST_F(ChartRoundTrip, ASetScaledDownKeepsItsClaimsElsewhere) {
    const std::string source = ns("relscaled");
    std::string installed;
    const CYmError install = nqtest::HelmChart("rel", Templates()).Install(Cluster(), "rel", source, "", &installed);
    ASSERT_FALSE(install.IsError()) << installed;
    Cluster().settle();
    ASSERT_EQ(Cluster().kubectl("scale statefulset db -n " + source + " --replicas=3"), 0);
    Cluster().settle();
    std::vector<std::string> claims, digests;
    for (int i = 0; i < 3; ++i) {
        claims.push_back("data-db-" + std::to_string(i));
        const std::string data = Cluster().volumePath(source, claims.back());
        nqtest::writeFile(data + "/ordinal", std::to_string(i));
        nqtest::writeFile(data + "/.hidden", "h" + std::to_string(i));
        digests.push_back(voltest::Shell(voltest::TreeDigestCommand(data)));
    }
    ASSERT_EQ(Cluster().kubectl("scale statefulset db -n " + source + " --replicas=1"), 0);
    Cluster().settle();

    const std::string sourceKey = K8sUtils::FullResourceName(source, "HelmChart", "rel");
    std::vector<std::string> saved;
    k8s_manifests_t set;
    {
        K8sCluster backup("default");
        saved = triptest::ReadThroughSnapshot(backup, sourceKey, claims);
        CYmError e = backup.ExportApp(sourceKey, set);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    for (size_t i = 0; i < saved.size(); ++i) ASSERT_FALSE(saved[i].empty()) << claims[i];
    const std::string target = ns("relscaled2");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    {
        K8sCluster restore("default");
        CYmError e = restore.ImportApp(key, set, "", false, false, false, true);
        ASSERT_FALSE(e.IsError()) << Text(e);
        K8sApp* app = restore.GetApp(key);
        ASSERT_NE(app, nullptr);
        for (size_t i = 0; i < claims.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*app, claims[i], saved[i]));
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    Cluster().settle();
    ASSERT_EQ(Cluster().kubectl("scale statefulset db -n " + target + " --replicas=3"), 0);
    Cluster().settle();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(voltest::ExecInPod(target, "db-" + std::to_string(i), voltest::TreeDigestCommand(kMountPath)),
                  digests[i])
            << i;
    EXPECT_TRUE(Names(target, "pods", true).empty());
}

// ---- A release's claims that no running pod of it mounts ----

// A database of a primary and a replica StatefulSet, each on a claim of its template.
const char kPrimaryAndReplica[] = R"({{- range $role := list "primary" "replica" }}
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: {{ $.Release.Name }}-{{ $role }}}
spec:
  serviceName: {{ $.Release.Name }}-{{ $role }}
  replicas: 1
  selector: {matchLabels: {app: {{ $.Release.Name }}-{{ $role }}}}
  template:
    metadata: {labels: {app: {{ $.Release.Name }}-{{ $role }}}}
    spec:
      containers:
      - {name: db, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}
  volumeClaimTemplates:
  - {metadata: {name: data}, spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}}
{{- end }}
)";

// A monitoring stack's shape: an operator Deployment, an account and its cluster role, a
// Service, and a Monitor (its definition installed apart) for which the operator makes the
// StatefulSet kMonitorSet.
const char kMonitorStack[] = R"(apiVersion: v1
kind: ServiceAccount
metadata:
  name: {{ .Release.Name }}-monitor
  labels: {app: monitor-stack-monitor, release: {{ .Release.Name }}}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: {{ .Release.Name }}-{{ .Release.Namespace }}-monitor
  labels: {app: monitor-stack-monitor, release: {{ .Release.Name }}}
rules:
- apiGroups: [""]
  resources: [nodes, services, endpoints, pods]
  verbs: [get, list, watch]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata:
  name: {{ .Release.Name }}-{{ .Release.Namespace }}-monitor
  labels: {app: monitor-stack-monitor, release: {{ .Release.Name }}}
roleRef:
  apiGroup: rbac.authorization.k8s.io
  kind: ClusterRole
  name: {{ .Release.Name }}-{{ .Release.Namespace }}-monitor
subjects:
- {kind: ServiceAccount, name: {{ .Release.Name }}-monitor, namespace: {{ .Release.Namespace }}}
---
apiVersion: v1
kind: Service
metadata:
  name: {{ .Release.Name }}-monitor
  labels: {app: monitor-stack-monitor, release: {{ .Release.Name }}}
spec:
  ports: [{name: http-web, port: 9090, targetPort: 9090}]
  selector: {app.kubernetes.io/name: monitor, monitor: {{ .Release.Name }}-monitor}
---
apiVersion: ops.nqtest.io/v1
kind: Monitor
metadata:
  name: {{ .Release.Name }}-monitor
  labels: {app: monitor-stack-monitor, release: {{ .Release.Name }}}
spec:
  replicas: 2
  retention: 10d
  serviceAccountName: {{ .Release.Name }}-monitor
  storage: {volumeClaimTemplate: {spec: {resources: {requests: {storage: 16Mi}}}}}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}-operator
  labels: {app: monitor-stack-operator, release: {{ .Release.Name }}}
spec:
  replicas: 1
  selector: {matchLabels: {app: monitor-stack-operator, release: {{ .Release.Name }}}}
  template:
    metadata: {labels: {app: monitor-stack-operator, release: {{ .Release.Name }}}}
    spec:
      serviceAccountName: {{ .Release.Name }}-monitor
      containers: [{name: operator, image: busybox, command: [sleep, '3600']}]
)";
const char kMonitorStackDefinition[] = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: monitors.ops.nqtest.io}
spec:
  group: ops.nqtest.io
  scope: Namespaced
  names: {plural: monitors, singular: monitor, kind: Monitor, listKind: MonitorList}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)";
// What the operator makes for the Monitor rel-monitor ($UID: its uid), as its reconcile leaves it.
const char kMonitorSet[] = R"(apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: monitor-rel-monitor
  labels: {app.kubernetes.io/name: monitor, monitor: rel-monitor}
  ownerReferences:
  - {apiVersion: ops.nqtest.io/v1, kind: Monitor, name: rel-monitor, uid: $UID, controller: true,
     blockOwnerDeletion: true}
spec:
  serviceName: rel-monitor
  replicas: 2
  selector: {matchLabels: {app.kubernetes.io/name: monitor, monitor: rel-monitor}}
  template:
    metadata: {labels: {app.kubernetes.io/name: monitor, monitor: rel-monitor}}
    spec:
      serviceAccountName: rel-monitor
      containers:
      - {name: monitor, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}
  volumeClaimTemplates:
  - {metadata: {name: data}, spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}}
)";

// A worker Deployment on the release's claim beside a database StatefulSet on its own.
const char kWorkerBesideDatabase[] = R"(apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: {{ .Release.Name }}-store}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}-worker}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-worker}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}-worker}}
    spec:
      containers: [{name: w, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: s, mountPath: /store}]}]
      volumes: [{name: s, persistentVolumeClaim: {claimName: {{ .Release.Name }}-store}}]
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: {{ .Release.Name }}-db}
spec:
  serviceName: {{ .Release.Name }}-db
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-db}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}-db}}
    spec:
      containers:
      - {name: db, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}
  volumeClaimTemplates:
  - {metadata: {name: data}, spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}}
)";

// A release some of whose claims no running pod of it mounts when it is backed up.
struct Unmounted {
    const char* name;
    const char* templates;
    bool monitor;                      // the Monitor's definition and the operator's StatefulSet are made
    std::vector<std::string> claims;   // every claim of the release, sorted
    std::vector<std::string> stopped;  // "<kind>/<name>=<replicas>" scaled down before the backup
    std::vector<std::string> resumed;  // the same, scaled back up after the restore
    std::vector<std::string> hooked;   // the pods the snapshot's hooks run in
};
void PrintTo(const Unmounted& c, std::ostream* os) { *os << c.name; }

const Unmounted kUnmounted[] = {
    {"a_primary_stopped_beside_its_replica", kPrimaryAndReplica, false,
     {"data-rel-primary-0", "data-rel-replica-0"}, {"statefulset/rel-primary=0"}, {"statefulset/rel-primary=1"},
     {"rel-replica-0"}},
    {"a_monitor_resources_set_scaled_down", kMonitorStack, true,
     {"data-monitor-rel-monitor-0", "data-monitor-rel-monitor-1"}, {"statefulset/monitor-rel-monitor=1"},
     {"statefulset/monitor-rel-monitor=2"}, {"monitor-rel-monitor-0"}},
    {"a_worker_stopped_beside_its_database", kWorkerBesideDatabase, false, {"data-rel-db-0", "rel-store"},
     {"deployment/rel-worker=0"}, {"deployment/rel-worker=1"}, {"rel-db-0"}},
};

class UnmountedClaims : public ChartRoundTrip, public ::testing::WithParamInterface<Unmounted> {
protected:
    static void Scale(const std::string& ns, const std::vector<std::string>& steps) {
        for (const auto& step : steps) {
            const auto equals = step.find('=');
            ASSERT_EQ(Cluster().kubectl("scale " + step.substr(0, equals) + " -n " + ns +
                                        " --replicas=" + step.substr(equals + 1)),
                      0)
                << step;
        }
        Cluster().settle();
    }
    // The release installed in `ns`, with what its operator makes for its Monitor.
    void Make(const std::string& ns) {
        const Unmounted& c = GetParam();
        std::string out;
        if (c.monitor) {
            ASSERT_EQ(Cluster().kubectl("apply -f " + m_tmp.write("monitors.yaml", kMonitorStackDefinition), &out), 0)
                << out;
            ASSERT_EQ(Cluster().kubectl("wait --for condition=established --timeout=60s crd/monitors.ops.nqtest.io",
                                        &out), 0) << out;
        }
        ASSERT_FALSE(nqtest::HelmChart("rel", c.templates).Install(Cluster(), "rel", ns, "", &out).IsError()) << out;
        Cluster().settle();
        if (c.monitor) {
            const value monitor = triptest::KubectlJson(ns, "monitors.ops.nqtest.io/rel-monitor");
            ASSERT_FALSE(monitor.is_null());
            std::string set = kMonitorSet;
            set.replace(set.find("$UID"), 4, monitor.at("metadata").at("uid").as_string());
            ASSERT_EQ(Cluster().kubectl("apply -n " + ns + " -f " + m_tmp.write("set.yaml", set), &out), 0) << out;
            Cluster().settle();
        }
    }
};

// Backed up while parts of it are stopped (a primary set at zero, an operator's set scaled
// down, a worker at zero), each step from a handle of its own: the strict snapshot with hooks
// takes every claim of the release and of the sets its custom resource owns, its hooks run in
// the pods that run, the export holds those claims and sets, and each is read. With its
// namespace gone, restored in place and scaled back up, every claim holds its files byte for
// byte, and the operator's set is its Monitor's again.
TEST_P(UnmountedClaims, TravelWithTheRelease) {
    const Unmounted& c = GetParam();
    const std::string space = ns("unmounted");
    ASSERT_NO_FATAL_FAILURE(Make(space));
    std::vector<std::string> digests;
    for (const auto& claim : c.claims) {
        const std::string data = Cluster().volumePath(space, claim);
        std::filesystem::create_directories(data + "/nested");
        nqtest::writeFile(data + "/nested/of", claim);
        nqtest::writeFile(data + "/.hidden", "h " + claim);
        digests.push_back(voltest::Shell(voltest::TreeDigestCommand(data)));
    }
    ASSERT_NO_FATAL_FAILURE(Scale(space, c.stopped));
    const std::string key = K8sUtils::FullResourceName(space, "HelmChart", "rel");

    const long since = Cluster().lastRequest();
    CYmError e = K8sCluster("default").SnapshotApp(key, "s1", "sync", "sync", false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    std::vector<std::string> copies, hooked;
    for (const auto& claim : c.claims) copies.push_back(claim + "-s1");
    EXPECT_EQ(Names(space, "volumesnapshots"), copies);
    for (const auto& r : Cluster().requests(since)) {
        const auto exec = r.path.find("/exec");
        if (exec == std::string::npos) continue;
        const std::string pod = r.path.substr(r.path.rfind('/', exec - 1) + 1, exec - r.path.rfind('/', exec - 1) - 1);
        if (std::find(hooked.begin(), hooked.end(), pod) == hooked.end()) hooked.push_back(pod);
    }
    EXPECT_EQ(hooked, c.hooked);

    k8s_manifests_t set;
    e = K8sCluster("default").ExportApp(key, set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const auto& claim : c.claims)
        EXPECT_EQ(std::count_if(set.begin(), set.end(),
                                [&](const auto& entry) {
                                    return entry.first == K8sUtils::FullResourceName(space, "PersistentVolumeClaim",
                                                                                     claim);
                                }),
                  1)
            << claim << " in the export";
    if (c.monitor)
        EXPECT_EQ(std::count_if(set.begin(), set.end(),
                                [&](const auto& entry) {
                                    return entry.first ==
                                           K8sUtils::FullResourceName(space, "StatefulSet", "monitor-rel-monitor");
                                }),
                  1)
            << "the operator's StatefulSet in the export";

    std::vector<std::string> saved(c.claims.size());
    {
        K8sCluster reading("default");
        e = reading.CreateAppFromSnapshot(key, "s1", true, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        K8sApp* worker = reading.GetWorker(key, "s1");
        ASSERT_NE(worker, nullptr);
        for (size_t i = 0; i < c.claims.size(); ++i) {
            const std::string copy = copies[i];
            e = worker->ReadStream(copy, "");
            ASSERT_FALSE(e.IsError()) << copy << ": " << Text(e);
            auto* in = dynamic_cast<std::istream*>(worker->GetVol(copy)->getStream());
            ASSERT_NE(in, nullptr) << copy;
            const auto drained = nqtest::drain(*in);
            EXPECT_TRUE(drained.ok) << copy << ": " << drained.error;
            saved[i] = drained.data;
            e = worker->GetVol(copy)->closeStream();
            EXPECT_FALSE(e.IsError()) << copy << ": " << Text(e);
        }
        e = reading.DeleteSnapshotApp(key, "s1", true, true, false);
        EXPECT_FALSE(e.IsError()) << Text(e);
    }
    Cluster().settle();

    ASSERT_EQ(Cluster().kubectl("delete namespace " + space + " --wait=true"), 0);
    Cluster().settle();
    ASSERT_TRUE(Get("/api/v1/namespaces/" + space).is_null());
    {
        K8sCluster restoring("default");
        e = restoring.ImportApp(key, set, "", false, false, false, true);
        ASSERT_FALSE(e.IsError()) << Text(e);
        K8sApp* app = restoring.GetApp(key);
        ASSERT_NE(app, nullptr);
        for (size_t i = 0; i < c.claims.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*app, c.claims[i], saved[i]));
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    Cluster().settle();
    ASSERT_NO_FATAL_FAILURE(Scale(space, c.resumed));
    for (size_t i = 0; i < c.claims.size(); ++i)
        EXPECT_EQ(voltest::Shell(voltest::TreeDigestCommand(Cluster().volumePath(space, c.claims[i]))), digests[i])
            << c.claims[i];
    if (c.monitor) {
        const value monitor = triptest::KubectlJson(space, "monitors.ops.nqtest.io/rel-monitor");
        const value owned = triptest::KubectlJson(space, "StatefulSet/monitor-rel-monitor");
        ASSERT_FALSE(monitor.is_null());
        ASSERT_FALSE(owned.is_null());
        ASSERT_TRUE(owned.at("metadata").has_field("ownerReferences")) << owned.serialize();
        const value owner = owned.at("metadata").at("ownerReferences").at(0);
        EXPECT_EQ(owner.at("kind").as_string(), "Monitor");
        EXPECT_EQ(owner.at("uid").as_string(), monitor.at("metadata").at("uid").as_string());
        EXPECT_FALSE(Get("/api/v1/namespaces/" + space + "/pods/monitor-rel-monitor-1").is_null());
    }
    EXPECT_TRUE(Names(space, "pods", true).empty()) << "no worker left";
}
INSTANTIATE_TEST_SUITE_P(Releases, UnmountedClaims, ::testing::ValuesIn(kUnmounted),
                         [](const ::testing::TestParamInfo<Unmounted>& info) { return std::string(info.param.name); });

// Once its workloads are made, a restored release's claims are its own, also when its deploy
// failed after it made the first of them: its user uninstalls it (its StatefulSet's claim
// stays) and the same import asked again without overwrite from a new handle is refused on the
// claim, which keeps its uid and what the release wrote.
struct ChartDeploy {
    const char* name;
    const char* refused;  // the workloads whose create is refused in the deploy, or null
};
void PrintTo(const ChartDeploy& c, std::ostream* os) { *os << c.name; }
class DeployedChart : public ChartRoundTrip, public ::testing::WithParamInterface<ChartDeploy> {};
TEST_P(DeployedChart, IsNotReplacedByItsRerun) {
    const ChartDeploy& c = GetParam();
    const std::string source = ns("relrerun");
    std::string installed;
    const CYmError install = nqtest::HelmChart("rel", Templates()).Install(Cluster(), "rel", source, "", &installed);
    ASSERT_FALSE(install.IsError()) << installed;
    Cluster().settle();
    k8s_manifests_t set;
    {
        K8sCluster exporter("default");
        CYmError e = exporter.ExportApp(K8sUtils::FullResourceName(source, "HelmChart", "rel"), set);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    const std::string target = ns("relrerun2");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    {
        K8sCluster first("default");
        CYmError e = first.ImportApp(key, set, "", false, false, false, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        K8sApp* app = first.GetApp(key);
        ASSERT_NE(app, nullptr);
        if (c.refused) {
            nqtest::Fault fault;
            fault.method = "POST";
            fault.path = "/apis/apps/v1/namespaces/" + target + "/" + c.refused;
            fault.status = 503;
            Cluster().addFault(fault);
        }
        e = app->DeployApp(false, false);
        Cluster().clearFaults();
        EXPECT_EQ(e.IsError(), c.refused != nullptr) << Text(e);
    }
    Cluster().settle();
    EXPECT_EQ(ImportMarkOn(Get(ClaimPath(target, "data-db-0"))), "");
    const std::string claimUid = voltest::Uid(Get(ClaimPath(target, "data-db-0")));
    ASSERT_FALSE(claimUid.empty());
    nqtest::writeFile(Cluster().volumePath(target, "data-db-0") + "/file.txt", "written since");
    std::string uninstalled;
    ASSERT_FALSE(nqtest::RunHelm(Cluster(), "uninstall rel --wait -n " + target, &uninstalled).IsError())
        << uninstalled;
    Cluster().settle();
    ASSERT_TRUE(Get("/apis/apps/v1/namespaces/" + target + "/statefulsets/db").is_null());

    // Refused, it writes none of the release's records or objects back: the release stays
    // uninstalled, as its user left it.
    const long since = Cluster().lastRequest();
    K8sCluster second("default");
    CYmError e = second.ImportApp(key, set, "", false, false, false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "was not made by a backup")) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
    Cluster().settle();
    const value claim = Get(ClaimPath(target, "data-db-0"));
    ASSERT_FALSE(claim.is_null());
    EXPECT_EQ(voltest::Uid(claim), claimUid);
    EXPECT_FALSE(claim.at("metadata").has_field("deletionTimestamp"));
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, "data-db-0") + "/file.txt"), "written since");
    std::string releases;
    EXPECT_FALSE(nqtest::RunHelm(Cluster(), "list -a -q -n " + target, &releases).IsError()) << releases;
    EXPECT_FALSE(Contains(releases, "rel")) << releases;
    EXPECT_TRUE(Get("/api/v1/namespaces/" + target + "/configmaps/conf").is_null());
}
INSTANTIATE_TEST_SUITE_P(
    Reruns, DeployedChart,
    ::testing::Values(ChartDeploy{"deployed", nullptr},
                      ChartDeploy{"its_deploy_refused_after_its_first_workload", "daemonsets"}),
    [](const ::testing::TestParamInfo<ChartDeploy>& info) { return std::string(info.param.name); });

// A release of workloads without claims: one the restore makes before its Deployment, one
// after it.
std::string SmallRelease() {
    auto labels = [](const std::string& app) { return std::string(kLabels) + app + "}"; };
    auto workload = [&](const std::string& kind, const std::string& name, const std::string& extra) {
        return "---\napiVersion: apps/v1\nkind: " + kind + "\nmetadata: {name: " + name + ", labels: " + labels(name) +
               "}\nspec:\n" + extra + "  selector: {matchLabels: {app: " + name + "}}\n  template:\n    metadata: {labels: " +
               labels(name) + "}\n    spec: {containers: [{name: c, image: busybox, command: [sleep, '3600']}]}\n";
    };
    return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf, labels: " + labels("conf") + "}\ndata: {k: '3'}\n" +
           workload("StatefulSet", "db", "  serviceName: db\n  replicas: 1\n") +
           workload("Deployment", "web", "  replicas: 1\n") + workload("DaemonSet", "agent", "");
}

// How a release came to be half there: the record is in the namespace, its Deployment is not.
struct HalfWay {
    const char* name;
    bool byHelm;  // helm's own install failed part-way; else a restore's deployment
};

void PrintTo(const HalfWay& h, std::ostream* os) { *os << h.name; }

class HalfInstalled : public ChartRoundTrip, public ::testing::WithParamInterface<HalfWay> {};

// A release whose Deployment was never made opens as what is there: it is exported, refused
// as existing without overwrite where helm's install failed (finished by the same import asked
// again where a restore's deploy did), and with overwrite removed and restored whole, without
// anyone removing it by hand first.
TEST_P(HalfInstalled, IsRestoredAgain) {
    const HalfWay& c = GetParam();
    const nqtest::HelmChart chart("small", SmallRelease());
    const std::string source = ns("whole");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", "rel"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);

    const std::string target = ns("half");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    nqtest::Fault refused;
    refused.method = "POST";
    refused.path = "/apis/apps/v1/namespaces/" + target + "/deployments";
    refused.times = -1;
    refused.status = 403;
    Cluster().addFault(refused);
    if (c.byHelm) {
        EXPECT_TRUE(chart.Install(Cluster(), "rel", target, "", &out).IsError()) << c.name << ": " << out;
    } else {
        K8sCluster restoring("default");
        e = restoring.ImportApp(key, set, "", false, false, false, true);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        K8sApp* app = restoring.GetApp(key);
        ASSERT_NE(app, nullptr) << c.name;
        EXPECT_TRUE(app->DeployApp(false, false).IsError()) << c.name;
    }
    Cluster().clearFaults();
    Cluster().settle();
    ASSERT_TRUE(triptest::KubectlJson(target, "Deployment/web").is_null()) << c.name;
    ASSERT_FALSE(triptest::KubectlJson(target, "StatefulSet/db").is_null()) << c.name;
    ASSERT_FALSE(nqtest::RunHelm(Cluster(), "status rel -n " + target, &out).IsError()) << c.name << ": " << out;

    // A host's next calls, each on a handle of its own.
    m_log.clear();
    k8s_manifests_t exported;
    e = K8sCluster("default").ExportApp(key, exported);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    std::vector<std::string> kinds;
    for (const auto& entry : exported) {
        std::string ens, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
        kinds.push_back(kind + "/" + name);
    }
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "ConfigMap/conf"), kinds.end()) << c.name;
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "StatefulSet/db"), kinds.end()) << c.name;
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "Deployment/web"), kinds.end()) << c.name;
    bool named = false;
    for (const auto& line : m_log.lines())
        named = named || Contains(line.text, "names Deployment [web], which is not there");
    EXPECT_TRUE(named) << c.name << ": the log names the missing workload";

    // Helm's own install is its user's, refused as there; the restore's deploy cut at its
    // Deployment is finished by the same import asked again.
    {
        K8sCluster again("default");
        e = again.ImportApp(key, set, "", false, false, false, true);
        if (c.byHelm) {
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.name << ": " << Text(e);
            EXPECT_TRUE(Contains(Text(e), "already exists")) << c.name << ": " << Text(e);
        } else {
            ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
            e = again.GetApp(key)->DeployApp(false, false);
            EXPECT_FALSE(e.IsError()) << c.name << ": " << Text(e);
            Cluster().settle();
            EXPECT_FALSE(triptest::KubectlJson(target, "Deployment/web").is_null()) << c.name;
        }
    }

    K8sCluster fresh("default");
    e = fresh.ImportApp(key, set, "", false, true, false, true);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    K8sApp* app = fresh.GetApp(key);
    ASSERT_NE(app, nullptr) << c.name;
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    Cluster().settle();
    for (const char* workload : {"StatefulSet/db", "Deployment/web", "DaemonSet/agent"}) {
        const value restored = triptest::KubectlJson(target, workload);
        ASSERT_FALSE(restored.is_null()) << c.name << ": " << workload;
        const value& status = restored.at("status");
        const bool ready = status.has_field("readyReplicas") ? status.at("readyReplicas").as_integer() == 1
                                                              : status.at("numberReady").as_integer() == 1;
        EXPECT_TRUE(ready) << c.name << ": " << workload << " " << status.serialize();
    }
    ASSERT_FALSE(nqtest::RunHelm(Cluster(), "list -q -n " + target, &out).IsError()) << out;
    EXPECT_TRUE(Contains(out, "rel")) << c.name << ": " << out;
}
INSTANTIATE_TEST_SUITE_P(Releases, HalfInstalled,
                         ::testing::Values(HalfWay{"restore", false}, HalfWay{"install", true}),
                         [](const ::testing::TestParamInfo<HalfWay>& info) { return std::string(info.param.name); });

// Overwriting a release reads every workload of the set, as its deployment will, before the
// release goes: a set with one that does not read fails with the release as it was.
TEST_F(ChartRoundTrip, AnOverwriteReadsEveryWorkloadFirst) {
    const std::string space = ns("relover");
    std::string installed;
    const CYmError install = nqtest::HelmChart("rel", Templates()).Install(Cluster(), "rel", space, "", &installed);
    ASSERT_FALSE(install.IsError()) << installed;
    Cluster().settle();
    const std::string key = K8sUtils::FullResourceName(space, "HelmChart", "rel");
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(key, set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    bool spoiled = false;
    for (auto& entry : set) {
        std::string ens, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
        if (kind != "Deployment") continue;
        entry.second = "spec: [unclosed";
        spoiled = true;
    }
    ASSERT_TRUE(spoiled);
    const std::vector<std::string> objects = {"StatefulSet/db", "Deployment/web", "DaemonSet/agent",
                                              "PersistentVolumeClaim/data-db-0"};
    std::map<std::string, std::string> uids;
    for (const auto& object : objects)
        uids[object] = triptest::KubectlJson(space, object).at("metadata").at("uid").as_string();

    const long since = Cluster().lastRequest();
    e = K8sCluster("default").ImportApp(key, set, "", false, true, false, true);
    EXPECT_TRUE(Contains(Text(e), "Deployment [web] of the set does not read")) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
    Cluster().settle();
    for (const auto& object : objects) {
        const value now = triptest::KubectlJson(space, object);
        ASSERT_FALSE(now.is_null()) << object;
        EXPECT_EQ(now.at("metadata").at("uid").as_string(), uids[object]) << object;
    }
}

// ---- The release as Helm knows it after a restore ----

// A chart as many public ones are written: a claim, a ConfigMap that names the release's
// namespace itself, a Secret, a Service and a Deployment on the claim, with values.
const char kValuedTemplates[] = R"(apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: conf
  namespace: {{ .Release.Namespace }}
data:
  message: {{ .Values.message | quote }}
---
apiVersion: v1
kind: Secret
metadata: {name: cred}
stringData: {password: {{ .Values.password | quote }}}
---
apiVersion: v1
kind: Service
metadata: {name: svc}
spec: {selector: {app: web}, ports: [{port: 80}]}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: {{ .Values.replicas }}
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: c
        image: busybox
        command: [sleep, '3600']
        envFrom: [{configMapRef: {name: conf}}, {secretRef: {name: cred}}]
        volumeMounts: [{name: data, mountPath: /data}]
      volumes: [{name: data, persistentVolumeClaim: {claimName: data}}]
)";
const char kValues[] = "message: first\nreplicas: 1\npassword: secret\n";

class ReleaseRestore : public ChartRoundTrip {
protected:
    const nqtest::HelmChart m_chart{"valued", kValuedTemplates, kValues};
};

// Restored elsewhere, the release is the source's at its latest revision, with its values,
// in the target namespace; upgraded, rolled back and uninstalled there, as a user would, it
// never reaches the source's release or objects.
TEST_F(ReleaseRestore, ElsewhereAtItsLatestRevision) {
    const std::string source = ns("hsrc");
    std::string out;
    ASSERT_FALSE(m_chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    ASSERT_FALSE(m_chart.Upgrade(Cluster(), "rel", source, "--set message=second", &out).IsError()) << out;
    const std::string sourceConf = UidOf(source, "ConfigMap/conf");
    const std::string target = ns("hdst");
    ASSERT_NO_FATAL_FAILURE(Restore(source, target, false));

    EXPECT_EQ(Status(target), "deployed 2 " + target);
    EXPECT_EQ(Field(HelmJson("get values rel -n " + target), {"message"}), "second");
    EXPECT_EQ(Message(target), "second");
    EXPECT_EQ(Field(triptest::KubectlJson(target, "Deployment/web"),
                    {"metadata", "annotations", "meta.helm.sh/release-namespace"}),
              target);
    const value listed = HelmJson("list -A");
    std::vector<std::string> releases;
    if (listed.is_array())
        for (const auto& release : listed.as_array())
            if (Field(release, {"namespace"}) == source || Field(release, {"namespace"}) == target)
                releases.push_back(Field(release, {"namespace"}) + "/" + Field(release, {"name"}) + " " +
                               Field(release, {"revision"}));
    std::sort(releases.begin(), releases.end());
    std::vector<std::string> expected = {source + "/rel 2", target + "/rel 2"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(releases, expected) << listed.serialize();

    // A later backup of the restored release holds its own objects only, and its overwrite in
    // place replaces them alone.
    k8s_manifests_t again;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(target, "HelmChart", "rel"), again);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const auto& entry : again) {
        std::string ens, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
        EXPECT_EQ(ens, target) << entry.first;
    }
    ASSERT_NO_FATAL_FAILURE(Restore(target, target, true));
    EXPECT_EQ(Status(target), "deployed 2 " + target);
    EXPECT_EQ(UidOf(source, "ConfigMap/conf"), sourceConf);
    EXPECT_EQ(Status(source), "deployed 2 " + source);

    // The everyday cycle in the target: each step leaves the source as it was.
    const struct {
        const char* step;
        std::string args;
        std::string message;  // the target's ConfigMap after it
    } steps[] = {
        {"upgrade", "upgrade rel " + K8sUtils::ShellQuote(m_chart.path()) + " -n " + target +
                        " --reuse-values --set message=third", "third"},
        {"rollback", "rollback rel 2 -n " + target, "second"},
        {"uninstall", "uninstall rel -n " + target, "<absent>"},
    };
    for (const auto& s : steps) {
        Helm(s.args);
        Cluster().settle();
        EXPECT_EQ(Message(target), s.message) << s.step;
        EXPECT_EQ(Message(source), "second") << s.step;
        EXPECT_EQ(UidOf(source, "ConfigMap/conf"), sourceConf) << s.step;
        EXPECT_EQ(Status(source), "deployed 2 " + source) << s.step;
    }
}

// Overwritten in place, a release at revision 3 comes back deployed at revision 3 with its
// values and its history, so that an upgrade reusing its values keeps its replicas.
TEST_F(ReleaseRestore, InPlaceAtItsLatestRevision) {
    const std::string space = ns("hin");
    std::string out;
    ASSERT_FALSE(m_chart.Install(Cluster(), "rel", space, "", &out).IsError()) << out;
    ASSERT_FALSE(m_chart.Upgrade(Cluster(), "rel", space, "--set message=second --set replicas=2", &out).IsError())
        << out;
    ASSERT_FALSE(m_chart.Upgrade(Cluster(), "rel", space, "--reuse-values --set message=third", &out).IsError())
        << out;
    ASSERT_NO_FATAL_FAILURE(Restore(space, space, true));

    EXPECT_EQ(Status(space), "deployed 3 " + space);
    const value values = HelmJson("get values rel -n " + space);
    EXPECT_EQ(Field(values, {"message"}), "third") << values.serialize();
    EXPECT_EQ(Field(values, {"replicas"}), "2") << values.serialize();
    const value history = HelmJson("history rel -n " + space);
    EXPECT_EQ(history.is_array() ? history.size() : 0u, 3u) << history.serialize();

    Helm("upgrade rel " + K8sUtils::ShellQuote(m_chart.path()) + " -n " + space +
         " --reuse-values --set message=fourth");
    Cluster().settle();
    EXPECT_EQ(Status(space), "deployed 4 " + space);
    EXPECT_EQ(Message(space), "fourth");
    EXPECT_EQ(Field(triptest::KubectlJson(space, "Deployment/web"), {"spec", "replicas"}), "2");
}

// A restore elsewhere cut by a refused record is finished by its retry from a new handle, the
// release deployed there at the source's revision and the source as it was.
struct RefusedRecord {
    const char* name;
    int nth;  // the Secret create refused: the release's Secret, then its records by revision
};

void PrintTo(const RefusedRecord& r, std::ostream* os) { *os << r.name; }

class RecordRefused : public ReleaseRestore, public ::testing::WithParamInterface<RefusedRecord> {};

TEST_P(RecordRefused, IsFinishedByTheRetry) {
    const RefusedRecord& c = GetParam();
    const std::string source = ns("hcut");
    std::string out;
    ASSERT_FALSE(m_chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    ASSERT_FALSE(m_chart.Upgrade(Cluster(), "rel", source, "--set message=second", &out).IsError()) << out;
    const std::string sourceConf = UidOf(source, "ConfigMap/conf");
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", "rel"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string target = ns("hcutto");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    nqtest::Fault refused;
    refused.method = "POST";
    refused.path = "/api/v1/namespaces/" + target + "/secrets";
    refused.nth = c.nth;
    refused.status = 403;
    Cluster().addFault(refused);
    e = K8sCluster("default").ImportApp(key, set, "", false, false, false, false);
    EXPECT_TRUE(e.IsError()) << c.name;
    Cluster().clearFaults();

    // The host asks again, overwriting what the cut import left.
    ASSERT_NO_FATAL_FAILURE(Restore(source, target, true)) << c.name;
    EXPECT_EQ(Status(target), "deployed 2 " + target) << c.name;
    EXPECT_EQ(Message(target), "second") << c.name;
    EXPECT_EQ(UidOf(source, "ConfigMap/conf"), sourceConf) << c.name;
    EXPECT_EQ(Status(source), "deployed 2 " + source) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Cuts, RecordRefused,
                         ::testing::Values(RefusedRecord{"first_record", 2}, RefusedRecord{"latest_record", 3}),
                         [](const ::testing::TestParamInfo<RefusedRecord>& info) {
                             return std::string(info.param.name);
                         });

// A record that cannot be moved to the target namespace fails the restore there before
// anything is made, saying why.
struct Unmovable {
    const char* name;
    const char* why;  // in the error
};

void PrintTo(const Unmovable& u, std::ostream* os) { *os << u.name; }

class UnmovableRecord : public ReleaseRestore, public ::testing::WithParamInterface<Unmovable> {};

TEST_P(UnmovableRecord, FailsBeforeAnythingIsMade) {
    const Unmovable& c = GetParam();
    const std::string source = ns("hbad");
    std::string out;
    ASSERT_FALSE(m_chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", "rel"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    if (std::string(c.name) == "undecodable") {
        bool spoiled = false;
        for (auto& entry : set) {
            if (entry.first.find("sh.helm.release.v1.rel.v1") == std::string::npos) continue;
            // Base64 the server takes, of a text that is no release.
            const auto at = entry.second.find("release: ");
            ASSERT_NE(at, std::string::npos) << entry.second;
            const auto end = entry.second.find('\n', at);
            entry.second.replace(at, end - at, "release: bm90IGEgcmVsZWFzZQ==");
            spoiled = true;
        }
        ASSERT_TRUE(spoiled);
    } else {
        // The same release as Helm's ConfigMap storage keeps it.
        const std::string other = ns("hcm");
        std::string installed;
        const CYmError byConfigMap = K8sUtils::Shell(
            "HELM_DRIVER=configmap " + std::string(NQ_TOOLS_BIN) + "/helm --kubeconfig " +
                K8sUtils::ShellQuote(Cluster().kubeconfig()) + " install cmrel " +
                K8sUtils::ShellQuote(m_chart.path()) + " -n " + other + " 2>&1",
            installed);
        ASSERT_FALSE(byConfigMap.IsError()) << installed;
        const value record = triptest::KubectlJson(other, "ConfigMap/sh.helm.release.v1.cmrel.v1");
        ASSERT_FALSE(record.is_null());
        std::string manifest;
        ASSERT_FALSE(K8sUtils::CleanseConfig(record.serialize(), manifest).IsError());
        set.emplace_back(K8sUtils::FullResourceName(source, "ConfigMap", "sh.helm.release.v1.cmrel.v1"), manifest);
    }
    const std::string target = ns("hbadto");
    const long since = Cluster().lastRequest();
    e = K8sCluster("default").ImportApp(K8sUtils::FullResourceName(target, "HelmChart", "rel"), set, "", false, false,
                                        false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.name << ": " << Text(e);
    EXPECT_TRUE(Contains(Text(e), c.why)) << c.name << ": " << Text(e);
    EXPECT_TRUE(Contains(Text(e), "cannot be restored into namespace [" + target + "]")) << c.name << ": " << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << c.name << ": " << r.path;
}
INSTANTIATE_TEST_SUITE_P(Records, UnmovableRecord,
                         ::testing::Values(Unmovable{"undecodable", "does not read"},
                                           Unmovable{"configmap", "is kept in a ConfigMap"}),
                         [](const ::testing::TestParamInfo<Unmovable>& info) { return std::string(info.param.name); });


// A release that binds its account cluster-wide, restored elsewhere: the restore makes the
// binding under a name of its own, and the restored release names that binding, so that what
// helm does to the release in the target leaves the source's binding as it was.
TEST_F(ReleaseRestore, ElsewhereWithAClusterBinding) {
    const nqtest::HelmChart chart("bound", R"(apiVersion: v1
kind: ServiceAccount
metadata: {name: sa}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: {{ .Release.Name }}-view}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}
subjects: [{kind: ServiceAccount, name: sa, namespace: {{ .Release.Namespace }}}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {serviceAccountName: sa, containers: [{name: c, image: busybox, command: [sleep, '3600']}]}
)");
    const std::string source = ns("hcrb");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    const std::string bindings = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/";
    const value original = Get(bindings + "rel-view");
    ASSERT_FALSE(original.is_null());
    const std::string target = ns("hcrbto");
    ASSERT_NO_FATAL_FAILURE(Restore(source, target, false));
    EXPECT_EQ(Status(target), "deployed 1 " + target);
    const std::string made = K8sUtils::GetRestoreMeta(K8sUtils::FullResourceName(source, "ClusterRoleBinding",
                                                                                  "rel-view"),
                                                      k8s_meta_t("rel", "HelmChart", target), false)
                                 .name;
    ASSERT_FALSE(Get(bindings + made).is_null()) << made;
    EXPECT_TRUE(Contains(Helm("get manifest rel -n " + target), "name: " + made));

    // The chart names its binding after the release alone: helm refuses the upgrade in the
    // target, as it refuses to install the chart under that release name twice, the binding
    // being the source's; the uninstall removes the target's binding.
    const struct {
        std::string args;
        bool done;
    } steps[] = {{"upgrade rel " + K8sUtils::ShellQuote(chart.path()) + " -n " + target, false},
                 {"uninstall rel -n " + target, true}};
    for (const auto& step : steps) {
        EXPECT_EQ(nqtest::RunHelm(Cluster(), step.args, &out).IsError(), !step.done) << step.args << ": " << out;
        Cluster().settle();
        const value now = Get(bindings + "rel-view");
        ASSERT_FALSE(now.is_null()) << step.args;
        EXPECT_EQ(voltest::Uid(now), voltest::Uid(original)) << step.args;
        EXPECT_EQ(now.at("subjects").serialize(), original.at("subjects").serialize()) << step.args;
    }
    EXPECT_TRUE(Get(bindings + made).is_null()) << "the target's binding goes with its release";
}

// A chart that binds its account cluster-wide, its Deployment on a claim.
const char kBoundTemplates[] = R"(apiVersion: v1
kind: ServiceAccount
metadata: {name: sa}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: {{ .Release.Name }}-view}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}
subjects: [{kind: ServiceAccount, name: sa, namespace: {{ .Release.Namespace }}}]
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: conf}
data:
  message: {{ .Values.message | quote }}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      serviceAccountName: sa
      containers:
      - name: c
        image: busybox
        command: [sleep, '3600']
        envFrom: [{configMapRef: {name: conf}}]
        volumeMounts: [{name: data, mountPath: /data}]
      volumes: [{name: data, persistentVolumeClaim: {claimName: data}}]
)";

// How an overwrite in place reaches its end, and of which release.
struct InPlaceRun {
    const char* name;
    bool refusedOnce;  // its first try cut by one 503 on a create of the overwrite (the
                              // binding, outside the namespace, stays as it is), asked again
    bool copyElsewhere;       // the release overwritten is a copy restored from another namespace
};

void PrintTo(const InPlaceRun& r, std::ostream* os) { *os << r.name; }

class InPlaceBinding : public ReleaseRestore, public ::testing::WithParamInterface<InPlaceRun> {
protected:
    // The cluster's ClusterRoleBindings whose names hold `release` (a name no other test uses).
    std::vector<std::string> BindingsOf(const std::string& release) {
        std::vector<std::string> names;
        const value list = Get("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings");
        if (list.has_field("items"))
            for (const auto& item : list.at("items").as_array()) {
                const std::string name = item.at("metadata").at("name").as_string();
                if (Contains(name, release)) names.push_back(name);
            }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Overwritten in place, twice, each step from a handle of its own: the release and its
// records name the one binding the cluster holds, under the name it had, so that the next
// backup succeeds, helm upgrades, rolls back and uninstalls it, and no binding of the release
// is left behind.
TEST_P(InPlaceBinding, IsTheOneItsRecordsName) {
    const InPlaceRun& c = GetParam();
    const nqtest::HelmChart chart("bound", kBoundTemplates, "message: first\n");
    const std::string source = ns("hinb");
    // Cluster-wide objects outlive the test's namespace: the release's name is as unique.
    const std::string release = source;
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    std::string space = source;
    std::string binding = release + "-view";
    std::vector<std::string> others;  // bindings of the release's source
    if (c.copyElsewhere) {
        space = ns("hinbto");
        ASSERT_NO_FATAL_FAILURE(Restore(source, space, false, release));
        others = {binding};
        binding = release + "-" + binding;
    }
    std::vector<std::string> all = others;
    all.push_back(binding);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(BindingsOf(release), all);
    const std::string key = K8sUtils::FullResourceName(space, "HelmChart", release);

    for (int round = 1; round <= 2; ++round) {
        const std::string what = std::string(c.name) + ", round " + std::to_string(round);
        k8s_manifests_t set;
        CYmError e = K8sCluster("default").ExportApp(key, set);
        ASSERT_FALSE(e.IsError()) << what << ": " << Text(e);
        if (c.refusedOnce) {
            nqtest::Fault refused;
            refused.method = "POST";
            refused.path = "/api/v1/namespaces/" + space + "/configmaps";
            refused.status = 503;
            Cluster().addFault(refused);
            e = K8sCluster("default").ImportApp(key, set, "", false, true, false, false);
            Cluster().clearFaults();
            EXPECT_TRUE(e.IsError()) << what;
            Cluster().settle();
        }
        ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(key, set, true)) << what;

        EXPECT_EQ(Status(space, release), "deployed 1 " + space) << what;
        EXPECT_EQ(BindingsOf(release), all) << what;
        EXPECT_TRUE(Contains(Helm("get manifest " + release + " -n " + space), "name: " + binding)) << what;
        const value made = Get("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/" + binding);
        EXPECT_FALSE(made.is_null()) << what << ": the binding the release's records name";
        if (!made.is_null()) {
            for (const auto& subject : made.at("subjects").as_array())
                EXPECT_EQ(subject.at("namespace").as_string(), space) << what;
        }
    }

    // The next backup, and the release in its user's hands.
    k8s_manifests_t next;
    CYmError e = K8sCluster("default").ExportApp(key, next);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    // (The release's manifest and its account's grants each name the binding.)
    std::set<std::string> saved;
    for (const auto& entry : next) {
        std::string ens, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
        if (kind == "ClusterRoleBinding") saved.insert(name);
    }
    EXPECT_EQ(saved, std::set<std::string>{binding}) << c.name;
    struct Step {
        std::string args;
        std::string message;  // the ConfigMap's after it
        std::vector<std::string> bindings;
    };
    std::vector<Step> steps;
    // A copy's upgrade is refused by helm, the chart naming its binding after the release
    // alone (that binding being the source's).
    if (!c.copyElsewhere)
        steps = {{"upgrade " + release + " " + K8sUtils::ShellQuote(chart.path()) + " -n " + space +
                      " --set message=second",
                  "second", all},
                 {"rollback " + release + " 1 -n " + space, "first", all}};
    steps.push_back({"uninstall " + release + " -n " + space, "<absent>", others});
    for (const auto& step : steps) {
        Helm(step.args);
        Cluster().settle();
        EXPECT_EQ(Message(space), step.message) << c.name << ": " << step.args;
        EXPECT_EQ(BindingsOf(release), step.bindings) << c.name << ": " << step.args;
    }

    // Uninstalled, the release comes back in place from its last backup, under the same binding.
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(key, next, false)) << c.name;
    EXPECT_EQ(Status(space, release), "deployed 1 " + space) << c.name;
    EXPECT_EQ(BindingsOf(release), all) << c.name << ": back from its last backup";
    Helm("uninstall " + release + " -n " + space);
    Cluster().settle();
    EXPECT_EQ(BindingsOf(release), others) << c.name << ": uninstalled again";
}
INSTANTIATE_TEST_SUITE_P(Releases, InPlaceBinding,
                         ::testing::Values(InPlaceRun{"overwritten", false, false},
                                           InPlaceRun{"a_create_refused_once_then_asked_again", true, false},
                                           InPlaceRun{"a_copy_restored_elsewhere_overwritten_there", false, true}),
                         [](const ::testing::TestParamInfo<InPlaceRun>& info) { return std::string(info.param.name); });

// ---- A copy restored elsewhere and what the source holds cluster-wide ----

class CopyRestore : public ReleaseRestore {
protected:
    // The ClusterRoleBindings that grant the account sa of `ns`, by name, with their uids.
    std::map<std::string, std::string> GrantsOf(const std::string& ns) {
        std::map<std::string, std::string> grants;
        const value list = Get("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings");
        if (!list.has_field("items")) return grants;
        for (const auto& item : list.at("items").as_array()) {
            if (!item.has_field("subjects")) continue;
            for (const auto& subject : item.at("subjects").as_array())
                if (Field(subject, {"name"}) == "sa" && Field(subject, {"namespace"}) == ns)
                    grants[item.at("metadata").at("name").as_string()] = Field(item, {"roleRef", "name"}) + " " +
                                                                          voltest::Uid(item);
        }
        return grants;
    }
};

// What the source holds cluster-wide, and what the chart has among its templates.
struct Owned {
    const char* name;
    bool definition;  // a CustomResourceDefinition, with resources of it in the source and elsewhere
};

void PrintTo(const Owned& o, std::ostream* os) { *os << o.name; }

class CopyOfARelease : public CopyRestore, public ::testing::WithParamInterface<Owned> {};

// A copy restored elsewhere, upgraded, rolled back and uninstalled there by its user, each
// step from a handle of its own: the source's ClusterRole, binding and definition, and the
// resources of the definition in every namespace, stay as they were, Helm's mark and all,
// and the source backs up again. The copy's account was granted the source's role.
TEST_P(CopyOfARelease, NeverReachesTheSourcesClusterObjects) {
    const Owned& c = GetParam();
    const std::string source = ns("hown");
    const std::string release = source;  // cluster-wide objects outlive the namespace
    const std::string group = c.definition ? release + ".demo.io" : std::string();
    const nqtest::HelmChart chart("reader", ReaderTemplates(group), "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    const std::string rbac = "/apis/rbac.authorization.k8s.io/v1/";
    std::vector<std::string> paths = {rbac + "clusterroles/" + release + "-reader",
                                      rbac + "clusterrolebindings/" + release + "-reader"};
    const std::string other = ns("hownz");
    if (c.definition) {
        paths.push_back("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/dbs." + group);
        for (const std::string& space : {source, other}) {
            ASSERT_NO_FATAL_FAILURE(
                Kubectl(space, "apiVersion: " + group + "/v1\nkind: Db\nmetadata: {name: main}\nspec: {size: '1'}\n"));
            paths.push_back("/apis/" + group + "/v1/namespaces/" + space + "/dbs/main");
        }
    }
    std::map<std::string, std::string> held;
    for (const auto& path : paths) {
        held[path] = Held(path);
        ASSERT_NE(held[path], "<absent>") << path;
    }
    const std::map<std::string, std::string> sourceGrants = GrantsOf(source);
    ASSERT_EQ(sourceGrants.size(), 1u);

    const std::string target = ns("hownto");
    ASSERT_NO_FATAL_FAILURE(Restore(source, target, false, release));
    EXPECT_EQ(Status(target, release), "deployed 1 " + target) << c.name;
    const std::map<std::string, std::string> copyGrants = GrantsOf(target);
    ASSERT_EQ(copyGrants.size(), 1u) << c.name;
    EXPECT_EQ(copyGrants.begin()->second.substr(0, copyGrants.begin()->second.find(' ')), release + "-reader");
    EXPECT_TRUE(Contains(Helm("get manifest " + release + " -n " + target), "name: " + copyGrants.begin()->first))
        << c.name << ": the copy's own binding is its release's";

    // The chart names its cluster-wide objects after the release alone: helm refuses the
    // copy's upgrade, those objects being the source's, and writes no revision for it.
    const struct {
        const char* step;
        std::string args;
        bool done;
        std::string copy;  // the copy's release after it
    } steps[] = {
        {"upgrade",
         "upgrade " + release + " " + K8sUtils::ShellQuote(chart.path()) + " -n " + target + " --set message=second",
         false, "deployed 1 " + target},
        {"rollback", "rollback " + release + " 1 -n " + target, true, "deployed 2 " + target},
        {"uninstall", "uninstall " + release + " -n " + target, true, "<absent> <absent> <absent>"},
    };
    for (const auto& s : steps) {
        const std::string what = std::string(c.name) + ", the copy's " + s.step;
        EXPECT_EQ(nqtest::RunHelm(Cluster(), s.args, &out).IsError(), !s.done) << what << ": " << out;
        Cluster().settle();
        EXPECT_EQ(Status(target, release), s.copy) << what;
        for (const auto& path : paths) EXPECT_EQ(Held(path), held[path]) << what << ": " << path;
        EXPECT_EQ(GrantsOf(source), sourceGrants) << what;
        EXPECT_EQ(Status(source, release), "deployed 1 " + source) << what;
        k8s_manifests_t again;
        const CYmError e =
            K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", release), again);
        EXPECT_FALSE(e.IsError()) << what << ": " << Text(e);
    }
    EXPECT_TRUE(GrantsOf(target).empty()) << c.name << ": the copy's binding goes with it";
    if (c.definition) {
        std::string cleaned;
        Cluster().kubectl("delete crd dbs." + group + " --wait=false", &cleaned);
    }
}
INSTANTIATE_TEST_SUITE_P(Releases, CopyOfARelease,
                         ::testing::Values(Owned{"its_cluster_role", false}, Owned{"a_definition_too", true}),
                         [](const ::testing::TestParamInfo<Owned>& info) { return std::string(info.param.name); });

// One backup restored into two namespaces, each step from a handle of its own, the second
// copy's first try cut by a refused look, then restored, then overwritten: each copy's
// account is granted the source's role by a binding of its own, and the second copy
// uninstalled leaves the first copy's grant and the source's, the first copy backing up again.
TEST_F(CopyRestore, TwoCopiesHaveTheirOwnGrants) {
    const std::string source = ns("htwo");
    const std::string release = source;
    const nqtest::HelmChart chart("reader", ReaderTemplates(""), "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", release), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::map<std::string, std::string> sourceGrants = GrantsOf(source);
    ASSERT_EQ(sourceGrants.size(), 1u);
    const std::string first = ns("htwob"), second = ns("htwoc");
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(first, "HelmChart", release), set, false));
    const std::map<std::string, std::string> firstGrants = GrantsOf(first);
    ASSERT_EQ(firstGrants.size(), 1u);
    // The second copy's first try, cut by its looks at the first copy's binding refused (asked
    // again within the call, refused each time), makes nothing; asked again from a new handle,
    // it is restored.
    nqtest::Fault refused;
    refused.method = "GET";
    refused.path = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/" + firstGrants.begin()->first;
    refused.status = 503;
    refused.times = -1;
    Cluster().addFault(refused);
    e = K8sCluster("default").ImportApp(K8sUtils::FullResourceName(second, "HelmChart", release), set, "", false,
                                        false, false, false);
    Cluster().clearFaults();
    EXPECT_TRUE(e.IsError());
    Cluster().settle();
    EXPECT_EQ(Status(second, release), "<absent> <absent> <absent>");
    EXPECT_TRUE(GrantsOf(second).empty());
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(second, "HelmChart", release), set, false));
    const std::map<std::string, std::string> secondGrants = GrantsOf(second);
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(second, "HelmChart", release), set, true));
    for (const auto* grants : {&firstGrants, &secondGrants}) {
        ASSERT_EQ(grants->size(), 1u);
        EXPECT_EQ(grants->begin()->second.substr(0, grants->begin()->second.find(' ')), release + "-reader");
        EXPECT_EQ(sourceGrants.count(grants->begin()->first), 0u) << grants->begin()->first;
    }
    EXPECT_NE(firstGrants.begin()->first, secondGrants.begin()->first);
    // Overwritten, the copy is made again under the binding's name it had.
    const std::map<std::string, std::string> again = GrantsOf(second);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.begin()->first, secondGrants.begin()->first) << "restored again, the copy takes its own name";
    EXPECT_EQ(GrantsOf(first), firstGrants);
    EXPECT_EQ(GrantsOf(source), sourceGrants);

    Helm("uninstall " + release + " -n " + second);
    Cluster().settle();
    EXPECT_TRUE(GrantsOf(second).empty());
    EXPECT_EQ(GrantsOf(first), firstGrants);
    EXPECT_EQ(GrantsOf(source), sourceGrants);
    EXPECT_NE(Held("/apis/rbac.authorization.k8s.io/v1/clusterroles/" + release + "-reader"), "<absent>");
    k8s_manifests_t next;
    e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(first, "HelmChart", release), next);
    EXPECT_FALSE(e.IsError()) << Text(e);
    Helm("uninstall " + release + " -n " + first);
    Cluster().settle();
    EXPECT_TRUE(GrantsOf(first).empty());
    EXPECT_EQ(GrantsOf(source), sourceGrants);
}

// A copy restored elsewhere whose source its user then uninstalls keeps running there, its
// release deployed.
TEST_F(CopyRestore, OutlivesItsSourceUninstalled) {
    const std::string source = ns("hgone");
    const std::string release = source;
    const nqtest::HelmChart chart("reader", ReaderTemplates(""), "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    const std::string target = ns("hgoneto");
    ASSERT_NO_FATAL_FAILURE(Restore(source, target, false, release));
    Helm("uninstall " + release + " -n " + source);
    Cluster().settle();
    EXPECT_EQ(Status(target, release), "deployed 1 " + target);
    EXPECT_FALSE(triptest::WorkloadPod(target, "web").empty());
    EXPECT_EQ(Message(target), "first");
}

// A ConfigMap holding a configuration file of several YAML documents, as Spring profiles are
// written: the release exports whole, and restored elsewhere the file is there byte for byte.
TEST_F(ReleaseRestore, ElsewhereWithAFileOfSeveralDocuments) {
    const nqtest::HelmChart chart("profiles", R"(apiVersion: v1
kind: ConfigMap
metadata: {name: profiles}
data:
  application.yml: |
    spring:
      profiles: default
    server: {port: 8080}
    ---
    spring:
      profiles: prod
    server: {port: 80}
  ends.yml: |
    a: 1
    ---
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: p, mountPath: /config}]}]
      volumes: [{name: p, configMap: {name: profiles}}]
)");
    const std::string source = ns("hdocs");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    const value original = triptest::KubectlJson(source, "ConfigMap/profiles");
    ASSERT_FALSE(original.is_null());
    ASSERT_TRUE(Contains(original.at("data").at("application.yml").as_string(), "\n---\n"));
    const std::string target = ns("hdocsto");
    ASSERT_NO_FATAL_FAILURE(Restore(source, target, false));

    EXPECT_EQ(Status(target), "deployed 1 " + target);
    const value restored = triptest::KubectlJson(target, "ConfigMap/profiles");
    ASSERT_FALSE(restored.is_null());
    for (const char* file : {"application.yml", "ends.yml"})
        EXPECT_EQ(restored.at("data").at(file).as_string(), original.at("data").at(file).as_string()) << file;
    k8s_manifests_t again;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(target, "HelmChart", "rel"), again);
    EXPECT_FALSE(e.IsError()) << "the restored release's next backup: " << Text(e);
}

// ---- A restore cut before its deploy, and releases that are not one ----

class CutReleaseTest : public releasetest::CutTest {};

// How a release's restore into another namespace was cut before its deploy.
struct ReleaseCut {
    const char* name;
    bool bindingRefused;  // one 503 on the first binding's create, failing the import after
                          // it wrote the release's records; else the host gone after the import
    bool deployRefused;   // the import done and its data written, one 503 on the deploy's first
                          // workload create (its StatefulSet's), before any workload was made
};
void PrintTo(const ReleaseCut& c, std::ostream* os) { *os << c.name; }
class CutRelease : public CutReleaseTest, public ::testing::WithParamInterface<ReleaseCut> {};

// The records the cut import wrote make the release look there, none of its workloads is: the
// same import asked again without overwrite from a new handle finishes it as a first restore
// (workers, data, deploy), each step from a handle of its own. The release is then its user's:
// deployed, every workload ready, the claims bound with the saved data and unmarked, its
// records unmarked; upgraded, rolled back, backed up again and uninstalled by helm.
TEST_P(CutRelease, IsFinishedByItsRerun) {
    const ReleaseCut& c = GetParam();
    std::string source, release;
    std::vector<std::string> saved;
    k8s_manifests_t set;
    ASSERT_NO_FATAL_FAILURE(BackedUp(source, release, saved, set)) << c.name;
    const std::string target = ns("hrelto");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", release);
    {
        K8sCluster first("default");
        if (c.bindingRefused) {
            nqtest::Fault refused;
            refused.method = "POST";
            refused.path = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings";
            refused.status = 503;
            Cluster().addFault(refused);
        }
        CYmError e = first.ImportApp(key, set, "", false, false, false, true);
        Cluster().clearFaults();
        ASSERT_EQ(e.IsError(), c.bindingRefused) << c.name << ": " << Text(e);
        if (!c.bindingRefused) {
            for (size_t i = 0; i < m_claims.size(); ++i)
                ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*first.GetApp(key), m_claims[i], saved[i]))
                    << c.name;
        }
        if (c.deployRefused) {
            nqtest::Fault refused;
            refused.method = "POST";
            refused.path = "/apis/apps/v1/namespaces/" + target + "/statefulsets";
            refused.status = 503;
            Cluster().addFault(refused);
            e = first.GetApp(key)->DeployApp(false, false);
            Cluster().clearFaults();
            ASSERT_TRUE(e.IsError()) << c.name;
        }
    }
    Cluster().settle();
    ASSERT_EQ(HelmJson("status " + release + " -n " + target).is_null(), false) << c.name << ": its records are there";
    ASSERT_TRUE(Workloads(target).empty()) << c.name;

    {
        K8sCluster rerun("default");
        CYmError e = rerun.ImportApp(key, set, "", false, false, false, true);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        K8sApp* app = rerun.GetApp(key);
        ASSERT_NE(app, nullptr) << c.name;
        for (size_t i = 0; i < m_claims.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*app, m_claims[i], saved[i])) << c.name;
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    }
    Cluster().settle();
    EXPECT_EQ(Status(target, release), "deployed 1 " + target) << c.name;
    EXPECT_EQ(Workloads(target), (std::vector<std::string>{"StatefulSet/db", "Deployment/web"})) << c.name;
    for (const char* workload : {"StatefulSet/db", "Deployment/web"}) {
        const value status = triptest::KubectlJson(target, workload).at("status");
        EXPECT_EQ(status.has_field("readyReplicas") ? status.at("readyReplicas").as_integer() : 0, 1)
            << c.name << ": " << workload;
    }
    for (size_t i = 0; i < m_claims.size(); ++i) {
        const value claim = Get(ClaimPath(target, m_claims[i]));
        ASSERT_FALSE(claim.is_null()) << c.name << ": " << m_claims[i];
        EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound") << c.name << ": " << m_claims[i];
        EXPECT_EQ(ImportMarkOn(claim), "") << c.name << ": " << m_claims[i];
        EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, m_claims[i]) + "/file.txt"), "saved in " + m_claims[i])
            << c.name;
    }
    for (const auto& mark : RecordMarks(target, release)) EXPECT_EQ(mark, "") << c.name << ": a record";
    EXPECT_TRUE(Names(target, "pods", true).empty()) << c.name;
    const std::string setClaim = voltest::Uid(Get(ClaimPath(target, "data-db-0")));

    ASSERT_NO_FATAL_FAILURE(UsedByItsUser(target, release, c.name));
    // The StatefulSet's claim stays, with its data, as helm leaves a claim template's.
    EXPECT_EQ(voltest::Uid(Get(ClaimPath(target, "data-db-0"))), setClaim) << c.name;
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, "data-db-0") + "/file.txt"), "saved in data-db-0")
        << c.name;
    EXPECT_EQ(Status(source, release), "deployed 1 " + source) << c.name << ": the source as it was";
}
INSTANTIATE_TEST_SUITE_P(Cuts, CutRelease,
                         ::testing::Values(ReleaseCut{"the_host_gone_before_the_deploy", false, false},
                                           ReleaseCut{"its_binding_refused_once_in_the_import", true, false},
                                           ReleaseCut{"its_first_workload_refused_once_in_the_deploy", false, true}),
                         [](const ::testing::TestParamInfo<ReleaseCut>& info) { return std::string(info.param.name); });

// A release that is not a cut restore of this set is refused without overwrite, with nothing
// sent but reads: one its user installed (also once its workloads and claims are deleted,
// only its records left), and one this import deployed (also once its user deleted its
// workloads and claims).
struct NotCut {
    const char* name;
    bool byItsUser;      // installed by helm, else restored and deployed by this import
    bool emptiedByUser;  // its workloads and claims deleted by its user since
};
void PrintTo(const NotCut& c, std::ostream* os) { *os << c.name; }
class NotACutRelease : public CutReleaseTest, public ::testing::WithParamInterface<NotCut> {};

TEST_P(NotACutRelease, IsRefusedWithoutOverwrite) {
    const NotCut& c = GetParam();
    std::string source, release;
    std::vector<std::string> saved;
    k8s_manifests_t set;
    ASSERT_NO_FATAL_FAILURE(BackedUp(source, release, saved, set)) << c.name;
    const std::string target = ns("hnotcut");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", release);
    std::string out;
    if (c.byItsUser) {
        ASSERT_FALSE(m_cut.Install(Cluster(), release, target, "", &out).IsError()) << c.name << ": " << out;
    } else {
        ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(key, set, false)) << c.name;
    }
    if (c.emptiedByUser) {
        ASSERT_EQ(Cluster().kubectl("delete statefulset db --wait=true -n " + target), 0) << c.name;
        ASSERT_EQ(Cluster().kubectl("delete deployment web --wait=true -n " + target), 0) << c.name;
        Cluster().settle();
        for (const auto& claim : m_claims)
            ASSERT_EQ(Cluster().kubectl("delete pvc " + claim + " --wait=true -n " + target), 0) << c.name;
    }
    Cluster().settle();
    const std::vector<std::string> workloads = Workloads(target);
    const std::vector<std::string> marks = RecordMarks(target, release);
    ASSERT_FALSE(marks.empty()) << c.name;

    const long since = Cluster().lastRequest();
    CYmError e = K8sCluster("default").ImportApp(key, set, "", false, false, false, true);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.name << ": " << Text(e);
    EXPECT_TRUE(Contains(Text(e), "already exists")) << c.name << ": " << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << c.name << ": " << r.path;
    Cluster().settle();
    EXPECT_EQ(Workloads(target), workloads) << c.name;
    EXPECT_EQ(RecordMarks(target, release), marks) << c.name;
    EXPECT_EQ(Status(target, release), "deployed 1 " + target) << c.name;
    for (const auto& claim : m_claims) EXPECT_EQ(Get(ClaimPath(target, claim)).is_null(), c.emptiedByUser) << c.name;
    Helm("uninstall " + release + " --wait -n " + target);
}
INSTANTIATE_TEST_SUITE_P(
    Releases, NotACutRelease,
    ::testing::Values(NotCut{"installed_by_its_user", true, false},
                      NotCut{"installed_by_its_user_its_workloads_and_claims_deleted", true, true},
                      NotCut{"deployed_by_this_import", false, false},
                      NotCut{"deployed_by_this_import_its_workloads_and_claims_deleted", false, true}),
    [](const ::testing::TestParamInfo<NotCut>& info) { return std::string(info.param.name); });

// ---- Releases holding kinds outside the export's table ----

// A ConfigMap and a Deployment on a claim, as every release of the table below holds them.
const char kEverydayTemplates[] = R"(apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: conf}
data:
  message: {{ .Values.message | quote }}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: c
        image: busybox
        command: [sleep, '3600']
        envFrom: [{configMapRef: {name: conf}}]
        volumeMounts: [{name: data, mountPath: /data}]
      volumes: [{name: data, persistentVolumeClaim: {claimName: data}}]
---
)";

// A monitoring resource's definition, made on the cluster before its release is installed.
const char kMonitorDefinition[] = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: monitors.monitoring.nqtest.io}
spec:
  group: monitoring.nqtest.io
  scope: Namespaced
  names: {plural: monitors, singular: monitor, kind: Monitor}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// What a release holds besides its ConfigMap and Deployment: its templates, the objects of
// them as kubectl names them, and the kind the export keys the first one under.
struct ReleaseKind {
    const char* name;
    const char* templates;
    std::vector<std::string> objects;
    std::string keyedAs;
};

void PrintTo(const ReleaseKind& k, std::ostream* os) { *os << k.name; }

const ReleaseKind kReleaseKinds[] = {
    {"custom_resource",
     "apiVersion: monitoring.nqtest.io/v1\nkind: Monitor\nmetadata: {name: mon}\n"
     "spec: {selector: {matchLabels: {app: web}}, endpoints: [{port: metrics, interval: 30s}]}\n",
     {"monitors.monitoring.nqtest.io/mon"},
     "crd-monitors.monitoring.nqtest.io"},
    {"service_without_selector",
     "apiVersion: v1\nkind: Endpoints\nmetadata: {name: db}\n"
     "subsets: [{addresses: [{ip: 10.1.2.3}], ports: [{name: pg, port: 5432}]}]\n---\n"
     "apiVersion: v1\nkind: Service\nmetadata: {name: db}\nspec: {ports: [{name: pg, port: 5432}]}\n",
     {"endpoints/db", "service/db"},
     "Endpoints"},
    {"pod_disruption_budget",
     "apiVersion: policy/v1\nkind: PodDisruptionBudget\nmetadata: {name: web}\n"
     "spec: {minAvailable: 1, selector: {matchLabels: {app: web}}}\n",
     {"poddisruptionbudgets.policy/web"},
     "PodDisruptionBudget"},
    {"horizontal_pod_autoscaler",
     "apiVersion: autoscaling/v2\nkind: HorizontalPodAutoscaler\nmetadata: {name: web}\n"
     "spec:\n  scaleTargetRef: {apiVersion: apps/v1, kind: Deployment, name: web}\n  minReplicas: 1\n"
     "  maxReplicas: 3\n  metrics: [{type: Resource, resource: {name: cpu, target: {type: Utilization, "
     "averageUtilization: 80}}}]\n",
     {"horizontalpodautoscalers.autoscaling/web"},
     "HorizontalPodAutoscaler"},
    {"cron_job",
     "apiVersion: batch/v1\nkind: CronJob\nmetadata: {name: backup}\n"
     "spec:\n  schedule: '0 3 * * *'\n  jobTemplate:\n    spec:\n      template:\n        spec:\n"
     "          restartPolicy: OnFailure\n"
     "          containers: [{name: c, image: busybox, command: [sh, -c, 'echo done']}]\n",
     {"cronjobs.batch/backup"},
     "CronJob"},
    {"job",
     "apiVersion: batch/v1\nkind: Job\nmetadata: {name: migrate}\n"
     "spec:\n  backoffLimit: 2\n  template:\n    metadata: {labels: {app: migrate}}\n    spec:\n"
     "      restartPolicy: Never\n"
     "      containers: [{name: c, image: busybox, command: [sh, -c, 'echo done']}]\n",
     {"jobs.batch/migrate"},
     "Job"},
};

// `v` without the fields whose value is `uid`: what the server made of the object's uid (a
// Job's selector and its pods' labels), which the copy holds of its own.
void DropUid(value& v, const std::string& uid) {
    if (v.is_array()) {
        for (auto& item : v.as_array()) DropUid(item, uid);
        return;
    }
    if (!v.is_object()) return;
    std::vector<std::string> gone;
    for (auto& field : v.as_object()) {
        if (field.second.is_string() && field.second.as_string() == uid)
            gone.push_back(field.first);
        else
            DropUid(field.second, uid);
    }
    for (const auto& name : gone) v.erase(name);
}

class ReleaseKeys : public ReleaseRestore {
protected:
    // The keys of the set, each "<kind>/<name>".
    static std::vector<std::string> Keys(const k8s_manifests_t& set) {
        std::vector<std::string> keys;
        for (const auto& entry : set) {
            std::string ens, kind, name, extra;
            K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
            keys.push_back(kind + "/" + name);
        }
        return keys;
    }
};

class ReleaseWithKind : public ReleaseKeys, public ::testing::WithParamInterface<ReleaseKind> {};

// Exported, restored into another namespace and there in place with overwrite, deployed each
// time from a handle of its own, the release's every object is there with its fields; helm
// knows the release deployed, it backs up again, and helm upgrades and uninstalls it.
TEST_P(ReleaseWithKind, TravelsWhole) {
    const ReleaseKind& c = GetParam();
    {
        std::string out;
        const std::string file = m_tmp.write("definition.yaml", kMonitorDefinition);
        ASSERT_EQ(Cluster().kubectl("apply -f " + file, &out), 0) << out;
        ASSERT_EQ(Cluster().kubectl("wait --for condition=established --timeout=60s "
                                    "crd/monitors.monitoring.nqtest.io", &out), 0) << out;
    }
    const nqtest::HelmChart chart("everyday", std::string(kEverydayTemplates) + c.templates, "message: first\n");
    const std::string source = ns("hkind");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    Cluster().settle();
    std::map<std::string, value> originals;
    for (const auto& object : c.objects) {
        originals[object] = triptest::KubectlJson(source, object);
        ASSERT_FALSE(originals[object].is_null()) << object;
    }
    const std::string first = c.objects.front().substr(c.objects.front().find('/') + 1);

    const k8s_manifests_t set = Exported(source);
    const std::vector<std::string> keys = Keys(set);
    EXPECT_NE(std::find(keys.begin(), keys.end(), c.keyedAs + "/" + first), keys.end()) << ::testing::PrintToString(keys);

    const std::string target = ns("hkindto");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    const auto expectThere = [&](const std::string& step) {
        for (const auto& original : originals) {
            const value restored = triptest::KubectlJson(target, original.first);
            ASSERT_FALSE(restored.is_null()) << step << ": " << original.first;
            const std::string name = original.second.at("metadata").at("name").as_string();
            value expected = triptest::Expected(original.second, source, target, name, {});
            DropUid(expected, original.second.at("metadata").at("uid").as_string());
            EXPECT_TRUE(nqtest::Subset(expected, restored)) << step << ": " << original.first << " restored as "
                                                            << restored.serialize();
        }
        EXPECT_EQ(Status(target), "deployed 1 " + target) << step;
        EXPECT_EQ(Message(target), "first") << step;
    };
    k8s_manifests_t copy = set;
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(key, copy, false));
    ASSERT_NO_FATAL_FAILURE(expectThere("elsewhere"));

    // Backed up again there, and restored there in place over itself.
    k8s_manifests_t again = Exported(target);
    const std::vector<std::string> againKeys = Keys(again);
    EXPECT_NE(std::find(againKeys.begin(), againKeys.end(), c.keyedAs + "/" + first), againKeys.end())
        << ::testing::PrintToString(againKeys);
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(key, again, true));
    ASSERT_NO_FATAL_FAILURE(expectThere("in place"));
    k8s_manifests_t third = Exported(target);
    EXPECT_EQ(Keys(third), againKeys);

    // The user's release from now on.
    ASSERT_FALSE(chart.Upgrade(Cluster(), "rel", target, "--set message=second", &out).IsError()) << out;
    Cluster().settle();
    EXPECT_EQ(Status(target), "deployed 2 " + target);
    EXPECT_EQ(Message(target), "second");
    for (const auto& object : c.objects) EXPECT_FALSE(triptest::KubectlJson(target, object).is_null()) << object;
    Helm("uninstall rel --wait -n " + target);
    Cluster().settle();
    for (const auto& object : c.objects) EXPECT_TRUE(triptest::KubectlJson(target, object).is_null()) << object;
    for (const auto& original : originals)
        EXPECT_FALSE(triptest::KubectlJson(source, original.first).is_null()) << original.first;
}
INSTANTIATE_TEST_SUITE_P(Kinds, ReleaseWithKind, ::testing::ValuesIn(kReleaseKinds),
                         [](const ::testing::TestParamInfo<ReleaseKind>& info) { return std::string(info.param.name); });

// A restore whose deploy is cut at the object outside the table (its create or the look for
// it refused once) fails naming it; asked again from a new handle with overwrite it comes
// back whole, and the everyday cycle runs there twice, each step from a handle of its own.
struct KindCut {
    const char* name;
    const char* method;  // the request to the monitor refused once with 503
};
void PrintTo(const KindCut& c, std::ostream* os) { *os << c.name; }
class CutAtTheKind : public ReleaseKeys, public ::testing::WithParamInterface<KindCut> {};
TEST_P(CutAtTheKind, IsFinishedByTheOverwrite) {
    const KindCut& c = GetParam();
    std::string out;
    {
        const std::string file = m_tmp.write("definition.yaml", kMonitorDefinition);
        ASSERT_EQ(Cluster().kubectl("apply -f " + file, &out), 0) << out;
        ASSERT_EQ(Cluster().kubectl("wait --for condition=established --timeout=60s "
                                    "crd/monitors.monitoring.nqtest.io", &out), 0) << out;
    }
    const nqtest::HelmChart chart("everyday", std::string(kEverydayTemplates) + kReleaseKinds[0].templates,
                                  "message: first\n");
    const std::string source = ns("hcut");
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    Cluster().settle();
    const k8s_manifests_t set = Exported(source);
    const std::string target = ns("hcutto");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    {
        K8sCluster cut("default");
        k8s_manifests_t copy = set;
        CYmError e = cut.ImportApp(key, copy, "", false, false, false, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        K8sApp* app = cut.GetApp(key);
        ASSERT_NE(app, nullptr);
        nqtest::Fault fault;
        fault.method = c.method;
        fault.path = "/apis/monitoring.nqtest.io/v1/namespaces/" + target + "/monitors(/mon)?";
        fault.status = 503;
        // A look refused once is asked again within the call: refused throughout, it cuts.
        if (std::string(c.method) == "GET") fault.times = -1;
        Cluster().addFault(fault);
        e = app->DeployApp(false, false);
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError());
        EXPECT_TRUE(Contains(Text(e), "Monitor [mon]")) << Text(e);
    }
    Cluster().settle();
    EXPECT_TRUE(triptest::KubectlJson(target, "monitors.monitoring.nqtest.io/mon").is_null());
    k8s_manifests_t copy = set;
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(key, copy, true));
    EXPECT_FALSE(triptest::KubectlJson(target, "monitors.monitoring.nqtest.io/mon").is_null());
    EXPECT_EQ(Status(target), "deployed 1 " + target);
    for (int round = 1; round <= 2; ++round) {
        const k8s_manifests_t again = Exported(target);
        const std::vector<std::string> keys = Keys(again);
        EXPECT_NE(std::find(keys.begin(), keys.end(), "crd-monitors.monitoring.nqtest.io/mon"), keys.end()) << round;
        ASSERT_FALSE(
            chart.Upgrade(Cluster(), "rel", target, "--set message=m" + std::to_string(round), &out).IsError())
            << out;
        Cluster().settle();
        EXPECT_EQ(Status(target), "deployed " + std::to_string(round + 1) + " " + target) << round;
        EXPECT_FALSE(triptest::KubectlJson(target, "monitors.monitoring.nqtest.io/mon").is_null()) << round;
    }
}
INSTANTIATE_TEST_SUITE_P(Cuts, CutAtTheKind,
                         ::testing::Values(KindCut{"its_create_refused", "POST"}, KindCut{"its_look_refused", "GET"}),
                         [](const ::testing::TestParamInfo<KindCut>& info) { return std::string(info.param.name); });

// A copy's records keep the release's custom resource whose definition the cluster holds
// apart from the chart, as the target serves it namespaced; where discovery cannot tell its
// scope the restore fails before it makes anything, and asked again from a new handle it
// makes the copy whose records name the resource.
TEST_F(ReleaseKeys, ACopysRecordsKeepAResourceTheTargetServesNamespaced) {
    std::string out;
    {
        const std::string file = m_tmp.write("definition.yaml", kMonitorDefinition);
        ASSERT_EQ(Cluster().kubectl("apply -f " + file, &out), 0) << out;
        ASSERT_EQ(Cluster().kubectl("wait --for condition=established --timeout=60s "
                                    "crd/monitors.monitoring.nqtest.io", &out), 0) << out;
    }
    const nqtest::HelmChart chart("everyday", std::string(kEverydayTemplates) + kReleaseKinds[0].templates,
                                  "message: first\n");
    const std::string source = ns("hscope");
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    Cluster().settle();
    const k8s_manifests_t set = Exported(source);
    const std::string target = ns("hscopeto");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", "rel");
    {
        nqtest::Fault fault;
        fault.method = "GET";
        fault.path = "/apis/monitoring.nqtest.io/v1/?";
        fault.status = 503;
        fault.times = -1;
        Cluster().addFault(fault);
        const long since = Cluster().lastRequest();
        k8s_manifests_t copy = set;
        CYmError e = K8sCluster("default").ImportApp(key, copy, "", false, false, false, false);
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError());
        for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.path;
    }
    k8s_manifests_t copy = set;
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(key, copy, false));
    EXPECT_TRUE(Contains(Helm("get manifest rel -n " + target), "kind: Monitor")) << "the copy's records";
    EXPECT_TRUE(Contains(Helm("get manifest rel -n " + source), "kind: Monitor")) << "the source's records";
    Helm("uninstall rel --wait -n " + target);
    Cluster().settle();
    EXPECT_TRUE(triptest::KubectlJson(target, "monitors.monitoring.nqtest.io/mon").is_null());
    EXPECT_FALSE(triptest::KubectlJson(source, "monitors.monitoring.nqtest.io/mon").is_null());
    EXPECT_EQ(Status(source), "deployed 1 " + source);
}

// A release of the table's kinds travels as before: its set keys each object under its own
// kind, and neither its export nor its restore asks discovery what serves a kind.
TEST_F(ReleaseKeys, OfTheTablesKindsAsksNoDiscovery) {
    const std::string source = ns("htable");
    std::string out;
    ASSERT_FALSE(m_chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    Cluster().settle();
    const long since = Cluster().lastRequest();
    k8s_manifests_t set = Exported(source);
    std::vector<std::string> keys = Keys(set);
    std::vector<std::string> objects;
    for (const auto& k : keys)
        if (k.rfind("Secret/sh.helm.release.", 0) != 0 && k.rfind("Namespace/", 0) != 0) objects.push_back(k);
    std::sort(objects.begin(), objects.end());
    const std::vector<std::string> expected = {"ConfigMap/conf", "Deployment/web", "PersistentVolumeClaim/data",
                                               "Secret/cred", "Service/svc"};
    EXPECT_EQ(objects, expected) << ::testing::PrintToString(keys);
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(ns("htableto"), "HelmChart", "rel"), set, false));
    // A kind looked for through discovery is looked for in the core group first.
    for (const auto& r : Cluster().requests(since))
        EXPECT_FALSE(r.path == "/api/v1/" || r.path == "/api/v1") << r.method << " " << r.path;
}

// A release's cluster-scoped object of a kind outside the table, uninstalled with it, comes
// back with it where the release was saved, under its name; helm upgrades the release there.
TEST_F(ReleaseKeys, AClusterScopedKindComesBackInPlace) {
    const std::string space = ns("hscope");
    const std::string hook = "vwc-" + space;
    const nqtest::HelmChart chart(
        "everyday",
        std::string(kEverydayTemplates) +
            "apiVersion: admissionregistration.k8s.io/v1\nkind: ValidatingWebhookConfiguration\n"
            "metadata: {name: vwc-{{ .Release.Namespace }}}\n"
            "webhooks: [{name: check.nqtest.io, admissionReviewVersions: [v1], sideEffects: None, failurePolicy: Ignore, "
            "clientConfig: {url: 'https://check.nqtest.io/'}, objectSelector: {matchLabels: {checked: 'yes'}}}]\n",
        "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), "rel", space, "", &out).IsError()) << out;
    Cluster().settle();
    const value original = Get("/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/" + hook);
    ASSERT_FALSE(original.is_null());
    k8s_manifests_t set = Exported(space);
    const std::vector<std::string> keys = Keys(set);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "ValidatingWebhookConfiguration/" + hook), keys.end())
        << ::testing::PrintToString(keys);
    Helm("uninstall rel --wait -n " + space);
    Cluster().settle();
    ASSERT_TRUE(Get("/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/" + hook).is_null());

    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(space, "HelmChart", "rel"), set, false));
    const value restored = Get("/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/" + hook);
    ASSERT_FALSE(restored.is_null());
    EXPECT_FALSE(restored.at("metadata").has_field("namespace")) << restored.serialize();
    value expected = triptest::Expected(original, space, space, hook, {});
    EXPECT_TRUE(nqtest::Subset(expected, restored)) << restored.serialize();
    EXPECT_EQ(Status(space), "deployed 1 " + space);
    const std::vector<std::string> again = Keys(Exported(space));
    EXPECT_EQ(again, keys);
    ASSERT_FALSE(chart.Upgrade(Cluster(), "rel", space, "--set message=second", &out).IsError()) << out;
    Cluster().settle();
    EXPECT_EQ(Status(space), "deployed 2 " + space);
    Helm("uninstall rel --wait -n " + space);
    Cluster().settle();
    EXPECT_TRUE(Get("/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/" + hook).is_null());
}

// A release whose set holds a kind the target does not serve fails its restore there before
// anything is made, naming the kind.
TEST_F(ReleaseRestore, OfAKindTheTargetDoesNotServeFailsBeforeAnythingIsMade) {
    const std::string source = ns("hunserved");
    std::string out;
    const nqtest::HelmChart chart("everyday", std::string(kEverydayTemplates) + kReleaseKinds[1].templates,
                                  "message: first\n");
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", "rel"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    bool changed = false;
    for (auto& entry : set) {
        if (entry.first.find("`Endpoints`") == std::string::npos) continue;
        entry.second.replace(entry.second.find("apiVersion: v1"), 14, "apiVersion: nowhere.nqtest.io/v1");
        changed = true;
    }
    ASSERT_TRUE(changed);
    const std::string target = ns("hunservedto");
    const long since = Cluster().lastRequest();
    e = K8sCluster("default").ImportApp(K8sUtils::FullResourceName(target, "HelmChart", "rel"), set, "", false, false,
                                        false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "does not serve Endpoints in nowhere.nqtest.io/v1")) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
}

}  // namespace
