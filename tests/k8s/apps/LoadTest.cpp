// Loading applications of every kind from workloads made with kubectl: the volumes opened,
// the resource list, the labels and the failures.
#include "tests/k8s/apps/AppsTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace appstest;

// The node name expected in the volume strings of claims mounted by a running pod.
const char kNode[] = "testcluster-node";

// A claim of the default class, and one of a class without snapshots (never bound).
std::string Claim(const std::string& name, const std::string& extra = "") {
    // extra is pasted inside the metadata braces right after the name, so it must start with ", ".
    // For example, Claim("g1", ", labels: {ConsistentVolumeGroup: grp}") gives metadata {name: g1,
    // labels: {ConsistentVolumeGroup: grp}}. No storageClassName is set, so the claim gets the
    // cluster's default class.
    return "---\napiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: " + name + extra +
           "}\nspec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}\n";
}

const char kContainer[] = "{name: app, image: busybox, command: [sleep, '3600'], ";

// One row of the table below: the objects to apply, the application to open, and everything the
// opening must produce, whether it succeeds or fails.
struct LoadCase {
    const char* name;
    const char* yaml;
    // Set for kinds that exist only when the cluster's openshift switch is on.
    bool openShift;
    k8s_meta_t app;  // namespace filled per case
    int errNo;       // 0: success
    // A substring the error text must contain when errNo is not 0.
    const char* message;
    std::vector<std::string> resources;  // "$NS" stands for the namespace
    std::vector<std::string> volumes;    // key|mount|node|account|mode
    // The labels expected in the opened application's meta. For the Deployment they come from its
    // pod template (app and tier), not from its own label own: deployment.
    std::map<std::string, std::string> labels;
};

// Expands "$NS" in an expected resource string to the case's namespace.
std::string Filled(std::string text, const std::string& ns) { return objtest::Fill(text, "", ns); }

// data and logs are mounted by the Deployment. other is mounted only by the unrelated ReplicaSet,
// so it must stay out of the Deployment's volumes.
const std::string kTwoClaims = Claim("data") + Claim("logs") + Claim("other");

// The emptyDir volume cfg is not a claim and yields no volume. The ReplicaSet's name starts with
// web-, but it selects app: frontend and has no owner, so opening web must not take its claim.
const std::string kDeployment = kTwoClaims + R"(---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, labels: {own: deployment}}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web, tier: front}}
    spec:
      containers:
      - {name: app, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: d, mountPath: /data}, {name: l, mountPath: /logs}]}
      volumes:
      - {name: cfg, emptyDir: {}}
      - {name: d, persistentVolumeClaim: {claimName: data}}
      - {name: l, persistentVolumeClaim: {claimName: logs}}
---
apiVersion: apps/v1
kind: ReplicaSet
metadata: {name: web-frontend-5f6}
spec:
  replicas: 1
  selector: {matchLabels: {app: frontend}}
  template:
    metadata: {labels: {app: frontend}}
    spec:
      containers: [{name: app, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: o, mountPath: /other}]}]
      volumes: [{name: o, persistentVolumeClaim: {claimName: other}}]
)";

// Two replicas with the claim template data give the claims data-db-0 and data-db-1, both mounted
// at /var/lib/db. The account column expects default, which the template names.
const char kStatefulSet[] = R"(
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db}
spec:
  replicas: 2
  serviceName: db
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec:
      serviceAccountName: default
      containers: [{name: db, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /var/lib/db}]}]
  volumeClaimTemplates:
  - metadata: {name: data}
    spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}
)";

// A DaemonSet mounting one plain claim at /agent.
const std::string kDaemonSet = Claim("dsdata") + R"(---
apiVersion: apps/v1
kind: DaemonSet
metadata: {name: agent}
spec:
  selector: {matchLabels: {app: agent}}
  template:
    metadata: {labels: {app: agent}}
    spec:
      containers: [{name: agent, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: d, mountPath: /agent}]}]
      volumes: [{name: d, persistentVolumeClaim: {claimName: dsdata}}]
)";

// blk is a Block claim attached through volumeDevices, so its volume string has an empty mount and
// mode Block. Claim("raw", "") is the same as Claim("raw").
const std::string kBarePod = Claim("raw", "") + R"(---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: blk}
spec: {accessModes: [ReadWriteOnce], volumeMode: Block, resources: {requests: {storage: 1Mi}}}
---
apiVersion: v1
kind: Pod
metadata: {name: solo, labels: {role: solo}}
spec:
  containers:
  - {name: app, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: r, mountPath: /raw}]}
  - {name: dev, image: busybox, command: [sleep, '3600'], volumeDevices: [{name: b, devicePath: /dev/xvdb}]}
  volumes:
  - {name: r, persistentVolumeClaim: {claimName: raw}}
  - {name: b, persistentVolumeClaim: {claimName: blk}}
)";

// One container attaches a device and mounts a file system, another mounts a third claim.
const std::string kDeviceBesideMount = Claim("fs") + Claim("side") + R"(---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: dev}
spec: {accessModes: [ReadWriteOnce], volumeMode: Block, resources: {requests: {storage: 1Mi}}}
---
apiVersion: v1
kind: Pod
metadata: {name: mixed}
spec:
  containers:
  - {name: app, image: busybox, command: [sleep, '3600'], volumeDevices: [{name: d, devicePath: /dev/xvdb}],
     volumeMounts: [{name: f, mountPath: /data}]}
  - {name: side, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: s, mountPath: /side}]}
  volumes:
  - {name: f, persistentVolumeClaim: {claimName: fs}}
  - {name: d, persistentVolumeClaim: {claimName: dev}}
  - {name: s, persistentVolumeClaim: {claimName: side}}
)";

// A DeploymentConfig gives its selector as a plain map, not as matchLabels. The case that uses it
// turns the openshift switch on.
const std::string kDeploymentConfig = Claim("dcdata") + R"(---
apiVersion: apps.openshift.io/v1
kind: DeploymentConfig
metadata: {name: legacy}
spec:
  replicas: 1
  selector: {app: legacy}
  template:
    metadata: {labels: {app: legacy}}
    spec:
      containers: [{name: app, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: d, mountPath: /legacy}]}]
      volumes: [{name: d, persistentVolumeClaim: {claimName: dcdata}}]
)";

// Builds a pod with one container mounting one claim at path. Several results can be joined into
// one apply.
std::string PodMounting(const std::string& pod, const std::string& claim, const std::string& path) {
    return "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + pod +
           "}\nspec:\n  containers: [{name: app, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: v, "
           "mountPath: " +
           path + "}]}]\n  volumes: [{name: v, persistentVolumeClaim: {claimName: " + claim + "}}]\n";
}

// shared is mounted by pa at /first and by pb at /second. lonely is mounted by no pod.
const std::string kSharedClaim =
    Claim("shared") + Claim("lonely") + PodMounting("pa", "shared", "/first") + PodMounting("pb", "shared", "/second");

// g1 to g3 carry the group label grp, and g4 carries GRP, which the expectations treat as a
// different group. pc mounts g1 a second time at /late, and g3 is mounted by no pod.
const std::string kGroup = Claim("g1", ", labels: {ConsistentVolumeGroup: grp}") +
                           Claim("g2", ", labels: {ConsistentVolumeGroup: grp}") +
                           Claim("g3", ", labels: {ConsistentVolumeGroup: grp}") +
                           Claim("g4", ", labels: {ConsistentVolumeGroup: GRP}") + PodMounting("pa", "g1", "/one") +
                           PodMounting("pb", "g2", "/two") + PodMounting("pc", "g1", "/late");

// A pod naming a claim that does not exist.
const std::string kMissingClaim = PodMounting("lost", "nowhere", "/lost");

// For a claim mounted by two pods, the expected mount is the second pod's (/second). In the group,
// g1 keeps /one although pc mounts it at /late. A claim that no pod mounts gets /mnt/<claim> with
// an empty node and account.
std::vector<LoadCase> Cases() {
    const std::string node = kNode;
    // Failing cases still list the application and its namespace. NotFound applies nothing and
    // fails with -1. UnknownKind fails with 95 for a ReplicaSet. MissingClaim fails with -1
    // because the pod's claim is absent. EmptyGroup succeeds with no volumes.
    return {
        {"Deployment", kDeployment.c_str(), false, k8s_meta_t("web", "Deployment", ""), 0, "",
         {"Deployment/web/$NS", "Namespace/$NS/$NS", "PersistentVolumeClaim/data/$NS", "PersistentVolumeClaim/logs/$NS"},
         {"data|/data|" + node + "|default|Filesystem", "logs|/logs|" + node + "|default|Filesystem"},
         {{"app", "web"}, {"tier", "front"}}},
        {"StatefulSet", kStatefulSet, false, k8s_meta_t("db", "StatefulSet", ""), 0, "",
         {"StatefulSet/db/$NS", "Namespace/$NS/$NS", "PersistentVolumeClaim/data-db-0/$NS",
          "PersistentVolumeClaim/data-db-1/$NS"},
         {"data-db-0|/var/lib/db|" + node + "|default|Filesystem", "data-db-1|/var/lib/db|" + node + "|default|Filesystem"},
         {{"app", "db"}}},
        {"DaemonSet", kDaemonSet.c_str(), false, k8s_meta_t("agent", "DaemonSet", ""), 0, "",
         {"DaemonSet/agent/$NS", "Namespace/$NS/$NS", "PersistentVolumeClaim/dsdata/$NS"},
         {"dsdata|/agent|" + node + "|default|Filesystem"},
         {{"app", "agent"}}},
        {"BarePod", kBarePod.c_str(), false, k8s_meta_t("solo", "Pod", ""), 0, "",
         {"Pod/solo/$NS", "Namespace/$NS/$NS", "PersistentVolumeClaim/raw/$NS", "PersistentVolumeClaim/blk/$NS"},
         {"raw|/raw|" + node + "|default|Filesystem", "blk||" + node + "|default|Block"},
         {{"role", "solo"}}},
        {"DeviceBesideMount", kDeviceBesideMount.c_str(), false, k8s_meta_t("mixed", "Pod", ""), 0, "",
         {"Pod/mixed/$NS", "Namespace/$NS/$NS", "PersistentVolumeClaim/fs/$NS", "PersistentVolumeClaim/dev/$NS",
          "PersistentVolumeClaim/side/$NS"},
         {"fs|/data|" + node + "|default|Filesystem", "dev||" + node + "|default|Block",
          "side|/side|" + node + "|default|Filesystem"},
         {}},
        {"DeploymentConfig", kDeploymentConfig.c_str(), true, k8s_meta_t("legacy", "DeploymentConfig", ""), 0, "",
         {"DeploymentConfig/legacy/$NS", "Namespace/$NS/$NS", "PersistentVolumeClaim/dcdata/$NS"},
         {"dcdata|/legacy|" + node + "|default|Filesystem"},
         {{"app", "legacy"}}},
        {"ClaimOfTwoPods", kSharedClaim.c_str(), false, k8s_meta_t("shared", "PersistentVolumeClaim", ""), 0, "",
         {"PersistentVolumeClaim/shared/$NS", "Namespace/$NS/$NS"},
         {"shared|/second|" + node + "|default|Filesystem"},
         {}},
        {"ClaimOfNoPod", kSharedClaim.c_str(), false, k8s_meta_t("lonely", "PersistentVolumeClaim", ""), 0, "",
         {"PersistentVolumeClaim/lonely/$NS", "Namespace/$NS/$NS"},
         {"lonely|/mnt/lonely|||Filesystem"},
         {}},
        {"ConsistencyGroup", kGroup.c_str(), false, k8s_meta_t("grp", "ConsistentVolumeGroup", ""), 0, "",
         {"ConsistentVolumeGroup/grp/$NS", "Namespace/$NS/$NS", "PersistentVolumeClaim/g1/$NS",
          "PersistentVolumeClaim/g2/$NS", "PersistentVolumeClaim/g3/$NS"},
         {"g1|/one|" + node + "|default|Filesystem", "g2|/two|" + node + "|default|Filesystem",
          "g3|/mnt/g3|||Filesystem"},
         {}},
        {"EmptyGroup", kGroup.c_str(), false, k8s_meta_t("none", "ConsistentVolumeGroup", ""), 0, "",
         {"ConsistentVolumeGroup/none/$NS", "Namespace/$NS/$NS"},
         {},
         {}},
        {"NotFound", "", false, k8s_meta_t("web", "Deployment", ""), -1, "App not found",
         {"Deployment/web/$NS", "Namespace/$NS/$NS"},
         {},
         {}},
        {"UnknownKind", "", false, k8s_meta_t("web-5f6", "ReplicaSet", ""), 95, "unrecongnized kind ReplicaSet",
         {"ReplicaSet/web-5f6/$NS", "Namespace/$NS/$NS"},
         {},
         {}},
        {"CustomResource", "", false, k8s_meta_t("f1", "crd-foos.stable.demo", ""), 0, "",
         {"crd-foos.stable.demo/f1/$NS", "Namespace/$NS/$NS", "CustomResourceDefinition/foos.stable.demo/"},
         {},
         {}},
        {"MissingClaim", kMissingClaim.c_str(), false, k8s_meta_t("lost", "Pod", ""), -1, "pvc not found",
         {"Pod/lost/$NS", "Namespace/$NS/$NS"},
         {},
         {}},
    };
}

class Load : public AppsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Load, OpensVolumesAndListsResources) {
    const LoadCase& c = GetParam();
    // The switch is turned on before applying, so the DeploymentConfig kind can be applied and
    // opened.
    if (c.openShift) cluster().setSwitch("openshift", true);
    const std::string ns = this->ns("load");
    // An empty yaml applies nothing, as in NotFound.
    if (*c.yaml) Apply(ns, c.yaml);
    k8s_meta_t meta = c.app;
    // The table leaves the namespace empty, and each case gets its own namespace here.
    meta.ns = ns;

    K8sApp app;
    CYmError err = app.Open(meta);
    // A non-zero errNo expects that errno and message. Resources, volumes and labels are compared
    // in both branches, so the state left by a failed opening is checked too.
    if (c.errNo) {
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), c.errNo) << Text(err);
        EXPECT_TRUE(Contains(Text(err), c.message)) << Text(err);
    } else {
        ASSERT_FALSE(err.IsError()) << Text(err);
    }
    std::vector<std::string> resources;
    for (const auto& r : c.resources) resources.push_back(Filled(r, ns));
    const k8s_app_t info = app.GetInfo();
    EXPECT_EQ(Names(info.resources), resources);
    EXPECT_EQ(Volumes(app), c.volumes);
    EXPECT_EQ(info.meta.labels, c.labels);
    // info.volumes, the claim records, must have as many entries as there are opened volumes.
    EXPECT_EQ(info.volumes.size(), c.volumes.size());
}

// Each instance is named after its case, for example
// Apps/Load.OpensVolumesAndListsResources/BarePod.
INSTANTIATE_TEST_SUITE_P(Apps, Load, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(AppsTest, StorageClassesNotListable) {
    const std::string ns = this->ns("noclass");
    Apply(ns, Claim("c"));
    // A 403 on listing storage classes makes opening a claim fail with -1 and "Api failed", with
    // no volume left open.
    cluster().addFault(Failing("GET", "/apis/storage.k8s.io/v1/storageclasses", 403));
    K8sApp app;
    CYmError err = app.Open(k8s_meta_t("c", "PersistentVolumeClaim", ns));
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
    EXPECT_TRUE(Contains(Text(err), "Api failed")) << Text(err);
    EXPECT_EQ(Volumes(app).size(), 0u);
}

TEST_F(AppsTest, CloseGetVolInfoAndSnapshotSupport) {
    const std::string ns = this->ns("close");
    // plain uses the class given by PlainClass(). That class has no VolumeSnapshotClass, which is
    // what makes the snapshot check fail below.
    Apply(ns, Claim("fast") + "---\napiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: plain}\nspec: "
                              "{storageClassName: " + PlainClass() +
                              ", accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}\n");
    // Never opened: closing changes nothing.
    K8sApp idle;
    EXPECT_FALSE(idle.Close().IsError());
    EXPECT_EQ(idle.GetVol("fast"), nullptr);
    // With no volumes there is nothing to check, so snapshots count as supported.
    EXPECT_TRUE(idle.IsSnapSupported()) << "no volumes: nothing stands in the way";

    K8sApp fast;
    ASSERT_FALSE(fast.Open(k8s_meta_t("fast", "PersistentVolumeClaim", ns)).IsError());
    ASSERT_NE(fast.GetVol("fast"), nullptr);
    // Only the claim that was opened is available. plain belongs to another application.
    EXPECT_EQ(fast.GetVol("plain"), nullptr);
    EXPECT_TRUE(fast.IsSnapSupported());

    K8sApp plain;
    ASSERT_FALSE(plain.Open(k8s_meta_t("plain", "PersistentVolumeClaim", ns)).IsError());
    EXPECT_FALSE(plain.IsSnapSupported()) << "its class has no VolumeSnapshotClass";

    // Closing releases the volume but keeps its record in GetInfo.
    EXPECT_FALSE(fast.Close().IsError());
    EXPECT_EQ(fast.GetVol("fast"), nullptr);
    EXPECT_EQ(Claims(fast.GetInfo()), (std::vector<std::string>{"fast||"})) << "the record stays";
    EXPECT_EQ(Names(fast.GetInfo().resources),
              (std::vector<std::string>{"PersistentVolumeClaim/fast/" + ns, "Namespace/" + ns + "/" + ns}))
        << "the claim is the application itself, listed once";
}

TEST_F(AppsTest, OpenSubApps) {
    const std::string ns = this->ns("subapps");
    // The StatefulSet db and a Service that selects its pods.
    Apply(ns, std::string(kStatefulSet) + "---\napiVersion: v1\nkind: Service\nmetadata: {name: db}\nspec: {selector: {app: db}, ports: [{port: 80}]}\n");
    K8sApp app;
    // A custom resource's opening: the object itself first, then what it owns.
    ASSERT_FALSE(app.Open(k8s_meta_t("f1", "crd-foos.stable.demo", ns)).IsError());
    const k8s_meta_t parent("f1", "crd-foos.stable.demo", ns);
    // The sub-list holds the Service twice and a StatefulSet named loose that has no namespace.
    const std::vector<k8s_meta_t> subs = {k8s_meta_t("db", "Service", ns), k8s_meta_t("db", "StatefulSet", ns),
                                          k8s_meta_t("loose", "StatefulSet", ""), k8s_meta_t("db", "Service", ns)};
    CYmError err = app.OpenSubApps(parent, subs);
    ASSERT_FALSE(err.IsError()) << Text(err);
    const k8s_app_t info = app.GetInfo();
    // Sub-applications are listed as given, including the duplicate Service and the namespace-less
    // loose, after the parent's own three entries. The claims of db follow at the end.
    EXPECT_EQ(Names(info.resources),
              (std::vector<std::string>{"crd-foos.stable.demo/f1/" + ns, "Namespace/" + ns + "/" + ns,
                                        "CustomResourceDefinition/foos.stable.demo/", "Service/db/" + ns,
                                        "StatefulSet/db/" + ns, "StatefulSet/loose/", "Service/db/" + ns,
                                        "PersistentVolumeClaim/data-db-0/" + ns, "PersistentVolumeClaim/data-db-1/" + ns}));
    // The application's meta stays that of the parent.
    EXPECT_EQ(info.meta.name, "f1");
    EXPECT_EQ(info.meta.kind, "crd-foos.stable.demo");
    ASSERT_NE(app.GetVol("data-db-0"), nullptr);
    ASSERT_NE(app.GetVol("data-db-1"), nullptr);

    // A workload that is not there fails the whole opening.
    err = app.OpenSubApps(parent, {k8s_meta_t("gone", "Deployment", ns)});
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(Contains(Text(err), "App not found")) << Text(err);
}

}  // namespace
