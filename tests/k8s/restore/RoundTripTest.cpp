// Applications made by kubectl, exported by key, restored (elsewhere under new names, or in
// place over themselves), written back through worker pods and deployed: the objects come
// back as they were, the data byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/restore/RoundTripSupport.h"
#include "tests/k8s/support/Subset.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
using voltest::ClaimPath;
using voltest::Get;
using triptest::BackUp;
using triptest::Expected;
using triptest::KubectlJson;
using triptest::WorkloadPod;
using triptest::WriteToRestored;

// 1 << 20 = 1048576. It is used as the device write offset and as the unit for tree sizes, such as
// the 64 MiB tree.
constexpr size_t MiB = 1 << 20;

// "$NS" in the RoleBinding subject is replaced by Apply with the namespace the manifests go into.
// The Deployment mounts claim "db" at /data and reads the ConfigMap and Secret as its environment.
const char kFileSystemApp[] = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, labels: {tier: web}, annotations: {owner: shop}}
data: {mode: '3', greeting: hello}
---
apiVersion: v1
kind: Secret
metadata: {name: creds}
type: Opaque
stringData: {password: s3cret}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: runner}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: reader}
rules: [{apiGroups: [''], resources: [configmaps, secrets], verbs: [get, list]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: runner-reads}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: reader}
subjects: [{kind: ServiceAccount, name: runner, namespace: $NS}]
---
apiVersion: v1
kind: Service
metadata: {name: web}
spec: {selector: {app: web}, ports: [{name: http, port: 80, targetPort: 8080}]}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: db}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 64Mi}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, labels: {tier: web}}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      serviceAccountName: runner
      containers:
      - {name: c, image: busybox, command: [sleep, '3600'],
         envFrom: [{configMapRef: {name: settings}}, {secretRef: {name: creds}}],
         volumeMounts: [{name: data, mountPath: /data}]}
      volumes: [{name: data, persistentVolumeClaim: {claimName: db}}]
)";
// Each listed "Kind/name" is fetched before the export and compared after the restore, so the list
// must name every object of kFileSystemApp.
const std::vector<std::string> kFileSystemObjects = {"ConfigMap/settings", "Secret/creds", "ServiceAccount/runner",
                                                     "Role/reader", "RoleBinding/runner-reads", "Service/web",
                                                     "PersistentVolumeClaim/db", "Deployment/web"};

// The claim is in Block mode and reaches the container as a raw device, not a mount.
const char kBlockApp[] = R"(
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: raw}
spec: {accessModes: [ReadWriteOnce], volumeMode: Block, resources: {requests: {storage: 16Mi}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: dev}
spec:
  replicas: 1
  selector: {matchLabels: {app: dev}}
  template:
    metadata: {labels: {app: dev}}
    spec:
      containers:
      - {name: c, image: busybox, command: [sleep, '3600'], volumeDevices: [{name: data, devicePath: /dev/xvdz}]}
      volumes: [{name: data, persistentVolumeClaim: {claimName: raw}}]
)";
const std::vector<std::string> kBlockObjects = {"PersistentVolumeClaim/raw", "Deployment/dev"};

struct TripCase {
    const char* what;
    const char* yaml;  // $NS: the namespace it is applied in
    // The objects compared field for field after the restore.
    const std::vector<std::string>* objects;  // Kind/name of each object kubectl made
    std::string app;    // the Deployment
    std::string claim;  // its claim's saved name
    // The claim is a raw device, so its data is checked by a single sha256 instead of a file tree.
    bool block;
    // Elsewhere means into ns("dst"), with the Deployment renamed app+"2" and the claim renamed
    // "<new app>-<claim>".
    bool elsewhere;  // else into its own namespace, keeping names
    bool remade;     // that namespace deleted and made anew by the restore, else overwritten
};

// gtest uses this to print the parameter in failure messages.
void PrintTo(const TripCase& c, std::ostream* os) { *os << c.what; }

class RoundTrip : public AppTest, public ::testing::WithParamInterface<TripCase> {};

// kubectl apply of an application's manifests into `ns`.
void Apply(const std::string& ns, const std::string& yaml, const nqtest::TempDir& tmp) {
    std::string text = yaml;
    // Each "$NS" is replaced. The next search starts past the text just inserted, so the namespace
    // itself is never scanned again.
    for (size_t at = text.find("$NS"); at != std::string::npos; at = text.find("$NS", at + ns.size()))
        text.replace(at, 3, ns);
    // The manifests go through a temporary file because kubectl reads them with -f. An ASSERT here
    // only returns from Apply, so callers check HasFatalFailure afterwards.
    ASSERT_EQ(Cluster().kubectl("apply -n " + ns + " -f " + K8sUtils::ShellQuote(tmp.write("app.yaml", text))), 0);
    Cluster().settle();
}

TEST_P(RoundTrip, ObjectsAndData) {
    const TripCase& c = GetParam();
    const std::string source = ns("src");
    nqtest::TempDir tmp;
    Apply(source, c.yaml, tmp);
    if (HasFatalFailure()) return;
    // The host path of the claim's storage: a directory for a file system, a device image for
    // Block.
    const std::string data = Cluster().volumePath(source, c.claim);
    if (c.block) {
        // 4096 'x' bytes plus a marker at offset 1 MiB, so the digest covers data well past the
        // device's start.
        voltest::WriteAt(data, MiB, std::string(4096, 'x') + "device bytes");
    } else {
        // A deep tree, a 64 MiB bulk, a hidden file and an empty file: the cases a tar stream must
        // carry unchanged.
        std::filesystem::create_directories(data + "/nested/deeper");
        nqtest::makeTree(data + "/nested", 64 * MiB);
        nqtest::writeFile(data + "/.hidden", "h");
        nqtest::writeFile(data + "/empty", "");
    }
    const auto tree = c.block ? std::vector<std::string>() : nqtest::describeTree(data, false);
    // The block digest is shaped like sha256sum's stdin output ("<hex>  -\n") so it compares equal
    // to the in-pod check below.
    const std::string digest = c.block ? voltest::Sha256(nqtest::readFile(data)) + "  -\n"
                                       : voltest::Shell(voltest::TreeDigestCommand(data));
    std::map<std::string, value> originals;
    // The originals are captured before the export, since Expected derives the target from the
    // live source objects.
    for (const auto& object : *c.objects) {
        originals[object] = KubectlJson(source, object);
        ASSERT_FALSE(originals[object].is_null()) << object;
    }

    K8sCluster handle("default");
    const std::string sourceKey = K8sUtils::FullResourceName(source, "Deployment", c.app);
    // One claim is asked for, so .at(0) is its data. An empty result means the read already
    // failed.
    const std::string saved = triptest::ReadThroughSnapshot(handle, sourceKey, {c.claim}).at(0);
    ASSERT_FALSE(saved.empty());

    k8s_manifests_t set;
    CYmError e = handle.ExportApp(sourceKey, set);
    ASSERT_FALSE(e.IsError()) << Text(e);

    // Only for the "made anew" case: the handle is closed, then the namespace is deleted and
    // waited on, and a null Get confirms it is gone before the import.
    if (c.remade) {
        // The export opened it; a host closes what it no longer backs up.
        ASSERT_FALSE(handle.CloseApp(sourceKey, false).IsError());
        ASSERT_EQ(Cluster().kubectl("delete namespace " + source + " --wait=true"), 0);
        Cluster().settle();
        ASSERT_TRUE(Get("/api/v1/namespaces/" + source).is_null());
    }
    const std::string target = c.elsewhere ? ns("dst") : source;
    const std::string name = c.elsewhere ? c.app + "2" : c.app;
    const std::string key = K8sUtils::FullResourceName(target, "Deployment", name);
    // The fourth and fifth arguments are the keepNames and overwrite pair that Restore below
    // passes in the same places. Elsewhere gives (false, false), in place gives (true, true), and
    // a namespace made anew gives (true, false), since there is nothing left to overwrite.
    e = handle.ImportApp(key, set, "", !c.elsewhere, !c.elsewhere && !c.remade, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    // The saved data is written under the claim's saved name before the deploy, so the workload
    // starts on it.
    ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, c.claim, saved));
    // The first argument mirrors keepNames, as it does in Restore.
    e = app->DeployApp(!c.elsewhere, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();

    // Field for field, the Deployment and its claim under their new names when restored elsewhere.
    const std::string claim = c.elsewhere ? name + "-" + c.claim : c.claim;
    const std::map<std::string, std::string> claims = {{c.claim, claim}};
    for (const auto& original : originals) {
        // "Kind/name" is split at the first '/'. Only the Deployment and the claim change name;
        // everything else keeps its own.
        const std::string kind = original.first.substr(0, original.first.find('/'));
        std::string restoredName = original.first.substr(kind.size() + 1);
        if (kind == "Deployment") restoredName = name;
        if (kind == "PersistentVolumeClaim") restoredName = claim;
        const value restored = KubectlJson(target, kind + "/" + restoredName);
        ASSERT_FALSE(restored.is_null()) << kind << "/" << restoredName;
        // Subset means every field Expected keeps must appear with the same value in the restored
        // object, while server-set extras are allowed.
        EXPECT_TRUE(nqtest::Subset(Expected(original.second, source, target, restoredName, claims), restored))
            << original.first << " restored as " << restored.serialize();
        // The Deployment and the claim must be new objects with new uids, even when they are
        // restored in place.
        if (kind == "Deployment" || kind == "PersistentVolumeClaim") {
            EXPECT_NE(restored.at("metadata").at("uid"), original.second.at("metadata").at("uid"))
                << original.first << " made anew";
        }
    }
    // A bound claim shows the restore gave it storage instead of leaving it Pending.
    EXPECT_EQ(KubectlJson(target, "PersistentVolumeClaim/" + claim).at("status").at("phase").as_string(), "Bound");
    if (!c.block) {
        EXPECT_EQ(nqtest::describeTree(Cluster().volumePath(target, claim), false), tree);
    }

    // And as the restored workload sees it.
    const std::string pod = WorkloadPod(target, c.app);
    ASSERT_FALSE(pod.empty());
    // The same digest as on the source host, now computed inside the restored workload through its
    // mount or device.
    EXPECT_EQ(voltest::ExecInPod(target, pod,
                                 c.block ? std::string("sha256sum < ") + kDevicePath
                                         : voltest::TreeDigestCommand(kMountPath)),
              digest);
    // No worker is left behind.
    EXPECT_TRUE(Names(target, "pods", true).empty());
}

class EverydayCycle : public AppTest {};

// The everyday cycle, twice, each step from a host process of its own: the application backed
// up (its data read through a snapshot, its set exported), changed, and restored in place with
// overwrite, its data written back and deployed. Each round brings back what its backup held,
// leaves no worker, and its claims carry no import mark once deployed.
TEST_F(EverydayCycle, TwiceInPlaceEachStepFromANewHandle) {
    // One namespace serves both rounds; each round backs up and restores the same key in place.
    const std::string space = ns("everyday");
    nqtest::TempDir tmp;
    Apply(space, kFileSystemApp, tmp);
    if (HasFatalFailure()) return;
    const std::string key = K8sUtils::FullResourceName(space, "Deployment", "web");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string backedUp = "as backed up in round " + std::to_string(round);
        // A round-specific marker written before the backup; overwriting it after the backup makes
        // a stale restore visible.
        nqtest::writeFile(Cluster().volumePath(space, "db") + "/file.txt", backedUp);
        std::string saved;
        k8s_manifests_t set;
        ASSERT_NO_FATAL_FAILURE(BackUp(key, "db", saved, set));
        nqtest::writeFile(Cluster().volumePath(space, "db") + "/file.txt", "changed since");
        {
            K8sCluster restore("default");
            // keepNames and overwrite are both true: in place, over the live objects.
            CYmError e = restore.ImportApp(key, set, "", true, true, false, true);
            ASSERT_FALSE(e.IsError()) << Text(e);
            K8sApp* app = restore.GetApp(key);
            ASSERT_NE(app, nullptr);
            ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, "db", saved));
            e = app->DeployApp(true, false);
            ASSERT_FALSE(e.IsError()) << Text(e);
        }
        Cluster().settle();
        const value claim = KubectlJson(space, "PersistentVolumeClaim/db");
        ASSERT_FALSE(claim.is_null());
        EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound");
        // After the deploy the claim must carry no import mark.
        EXPECT_EQ(ImportMarkOn(claim), "");
        EXPECT_EQ(nqtest::readFile(Cluster().volumePath(space, "db") + "/file.txt"), backedUp);
        EXPECT_FALSE(WorkloadPod(space, "web").empty());
        EXPECT_TRUE(Names(space, "pods", true).empty());
    }
}

class CustomRoundTrip : public AppTest {};

// A custom resource made by kubectl, owning a Deployment and the ConfigMap it reads, restored
// into another namespace under a new name: the objects it owned name the new resource.
TEST_F(CustomRoundTrip, ElsewhereUnderANewName) {
    const std::string source = ns("crsrc");
    // A unique API group per run keeps this CRD from colliding with one left over from another
    // run.
    const std::string group = nqtest::Unique("trip") + ".demo.io";
    const std::string definition = "widgets." + group;
    nqtest::TempDir tmp;
    // The schema preserves unknown fields, so the Widget's free-form spec, including a string
    // count, is stored as given.
    const std::string crd = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: " +
                            definition + "}\nspec:\n  group: " + group +
                            "\n  scope: Namespaced\n  names: {plural: widgets, singular: widget, kind: Widget, "
                            "listKind: WidgetList}\n  versions: [{name: v1, served: true, storage: true, schema: "
                            "{openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}]\n";
    ASSERT_EQ(Cluster().kubectl("apply -f " + K8sUtils::ShellQuote(tmp.write("crd.yaml", crd))), 0);
    Cluster().settle();
    ASSERT_EQ(Cluster().kubectl("apply -n " + source + " -f " +
                                K8sUtils::ShellQuote(tmp.write("cr.yaml", "apiVersion: " + group +
                                                                              "/v1\nkind: Widget\nmetadata: {name: w}\n"
                                                                              "spec: {count: '3'}\n"))),
              0);
    const value cr = Get("/apis/" + group + "/v1/namespaces/" + source + "/widgets/w");
    ASSERT_FALSE(cr.is_null());
    // The owned objects point at the live Widget by its uid. The restore must rewrite that uid to
    // the new resource's.
    const std::string owner = "ownerReferences: [{apiVersion: " + group + "/v1, kind: Widget, name: w, uid: " +
                              cr.at("metadata").at("uid").as_string() + "}]";
    const std::string owned =
        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cfg, " + owner + "}\ndata: {k: v}\n---\n"
        "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: runner, " + owner + "}\nspec:\n  replicas: 1\n"
        "  selector: {matchLabels: {app: runner}}\n  template:\n    metadata: {labels: {app: runner}}\n    spec:\n"
        "      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: cfg}}]}]\n";
    ASSERT_EQ(Cluster().kubectl("apply -n " + source + " -f " + K8sUtils::ShellQuote(tmp.write("owned.yaml", owned))), 0);
    Cluster().settle();
    const std::string widget = "widgets." + group;
    std::map<std::string, value> originals;
    for (const std::string& object : {widget + "/w", std::string("Deployment/runner"), std::string("ConfigMap/cfg")}) {
        originals[object] = KubectlJson(source, object);
        ASSERT_FALSE(originals[object].is_null()) << object;
    }

    K8sCluster handle("default");
    k8s_manifests_t set;
    // A custom resource's key uses the kind "crd-" + the definition's name.
    CYmError e = handle.ExportApp(K8sUtils::FullResourceName(source, "crd-" + definition, "w"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string target = ns("crdst");
    const std::string key = K8sUtils::FullResourceName(target, "crd-" + definition, "w2");
    // keepNames and overwrite are false: a new namespace and a new name, "w2".
    e = handle.ImportApp(key, set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();

    const value restored = Get("/apis/" + group + "/v1/namespaces/" + target + "/widgets/w2");
    ASSERT_FALSE(restored.is_null());
    // The count was written as the string '3', and it must not come back as a number.
    EXPECT_TRUE(restored.at("spec").at("count").is_string()) << restored.serialize();
    const std::string uid = restored.at("metadata").at("uid").as_string();
    for (const std::string& path : {"/apis/apps/v1/namespaces/" + target + "/deployments/runner",
                                   "/api/v1/namespaces/" + target + "/configmaps/cfg"}) {
        const value object = Get(path);
        ASSERT_FALSE(object.is_null()) << path;
        // Both owned objects must name the restored Widget by its new uid, not the source's.
        EXPECT_EQ(object.at("metadata").at("ownerReferences").at(0).at("uid").as_string(), uid) << path;
    }
    // Field for field, the owned objects naming their new owner.
    for (const auto& original : originals) {
        // Only the Widget's key starts with the "widgets.<group>" prefix; the rest keep their
        // names.
        const bool own = original.first.rfind(widget, 0) == 0;
        const std::string name = own ? "w2" : original.first.substr(original.first.find('/') + 1);
        const value object = KubectlJson(target, own ? widget + "/w2" : original.first);
        ASSERT_FALSE(object.is_null()) << original.first;
        // Expected does no owner rewriting, so the first owner reference is patched to the new
        // name and uid before the subset check.
        value expected = Expected(original.second, source, target, name, {});
        if (!own) {
            expected["metadata"]["ownerReferences"][0]["uid"] = value::string(uid);
            expected["metadata"]["ownerReferences"][0]["name"] = value::string("w2");
        }
        EXPECT_TRUE(nqtest::Subset(expected, object)) << original.first << " restored as " << object.serialize();
    }
}

// A custom resource `Db main` owning a Deployment on a claim, backed up and restored into
// another namespace under its own name, whose deploy made the Deployment and was cut at the
// resource's create by one 503: the claim keeps the import's mark, the resource not being
// there. The import asked again from a new handle, without overwrite and with, finishes it:
// the resource made, its Deployment running and owned by it, the claim bound with the saved
// data and unmarked, nothing left Terminating. The everyday cycle then runs on it twice, each
// step from a handle of its own.
struct CustomCut {
    const char* name;
    // When true, the import is asked again with overwrite.
    bool overwrite;  // the import asked again with overwrite
    // 0: the resource's create refused once; else the deploy's looks at the binding that grants
    // the Deployment's account, from the resource's create on, refused once (1) or throughout (-1)
    int bindingLooksRefused = 0;
};
// gtest uses this to print the parameter in failure messages.
void PrintTo(const CustomCut& c, std::ostream* os) { *os << c.name; }
class CustomCutShort : public AppTest, public ::testing::WithParamInterface<CustomCut> {};

TEST_P(CustomCutShort, IsFinishedByItsRetry) {
    const CustomCut& c = GetParam();
    const std::string source = ns("dbsrc");
    const std::string group = nqtest::Unique("cut") + ".demo.io";
    nqtest::TempDir tmp;
    const std::string crd = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: "
                            "{name: dbs." + group + "}\nspec:\n  group: " + group +
                            "\n  scope: Namespaced\n  names: {plural: dbs, singular: db, kind: Db, listKind: DbList}\n"
                            "  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: "
                            "object, x-kubernetes-preserve-unknown-fields: true}}}]\n";
    ASSERT_EQ(Cluster().kubectl("apply -f " + K8sUtils::ShellQuote(tmp.write("crd.yaml", crd))), 0);
    Cluster().settle();
    ASSERT_EQ(Cluster().kubectl("apply -n " + source + " -f " +
                                K8sUtils::ShellQuote(tmp.write("cr.yaml", "apiVersion: " + group +
                                                                              "/v1\nkind: Db\nmetadata: {name: main}\n"
                                                                              "spec: {size: small}\n"))),
              0);
    const std::string resources = "/apis/" + group + "/v1/namespaces/";
    const value cr = Get(resources + source + "/dbs/main");
    ASSERT_FALSE(cr.is_null());
    // ClusterRoleBindings are cluster-wide, so the name carries the per-run group to stay unique.
    const std::string binding = group + "-runner";
    const std::string owned =
        "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: cdata}\nspec: {accessModes: [ReadWriteOnce], "
        "resources: {requests: {storage: 16Mi}}}\n---\napiVersion: v1\nkind: ServiceAccount\nmetadata: {name: runner}\n"
        "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\nmetadata: {name: " + binding +
        "}\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}\nsubjects: [{kind: "
        "ServiceAccount, name: runner, namespace: " + source + "}]\n---\napiVersion: apps/v1\nkind: Deployment\n"
        "metadata: {name: runner, ownerReferences: [{apiVersion: " + group + "/v1, kind: Db, name: main, uid: " +
        cr.at("metadata").at("uid").as_string() +
        "}]}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: runner}}\n  template:\n    metadata: "
        "{labels: {app: runner}}\n    spec:\n      serviceAccountName: runner\n      containers: [{name: c, image: "
        "busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}]\n      volumes: [{name: "
        "data, persistentVolumeClaim: {claimName: cdata}}]\n";
    ASSERT_EQ(Cluster().kubectl("apply -n " + source + " -f " +
                                K8sUtils::ShellQuote(tmp.write("owned.yaml", owned))),
              0);
    Cluster().settle();
    nqtest::writeFile(Cluster().volumePath(source, "cdata") + "/file.txt", "saved");
    // The key kind of a Db resource, following the same "crd-" + definition pattern.
    const std::string kind = "crd-dbs." + group;
    std::string saved;
    k8s_manifests_t set;
    // BackUp reads "cdata" through a snapshot and exports the set from a handle of its own.
    ASSERT_NO_FATAL_FAILURE(BackUp(K8sUtils::FullResourceName(source, kind, "main"), "cdata", saved, set)) << c.name;

    const std::string target = ns("dbto");
    const std::string key = K8sUtils::FullResourceName(target, kind, "main");
    {
        // The first import and deploy run in their own scope, so this handle is gone before the
        // retry uses a new one.
        K8sCluster first("default");
        CYmError e = first.ImportApp(key, set, "", false, false, false, true);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        // The saved data is written before the cut deploy; the claim then holds it whatever the
        // deploy does.
        ASSERT_NO_FATAL_FAILURE(WriteToRestored(*first.GetApp(key), "cdata", saved)) << c.name;
        // Every fault answers 503. Case 0 refuses the resource's create once. Otherwise, GETs of
        // any ClusterRoleBinding are refused `times` times (1, or -1 for throughout) once the
        // first POST of the resource has gone through.
        nqtest::Fault refused;
        refused.status = 503;
        if (c.bindingLooksRefused == 0) {
            refused.method = "POST";
            refused.path = resources + target + "/dbs";
        } else {
            refused.method = "GET";
            refused.path = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/.+";
            refused.times = c.bindingLooksRefused;
            refused.after = nqtest::Fault::After{"POST", resources + target + "/dbs", 1};
        }
        Cluster().addFault(refused);
        e = first.GetApp(key)->DeployApp(false, false);
        // Faults are cleared right after the deploy so they affect only that deploy.
        Cluster().clearFaults();
        // One refused look is asked again within the deploy, which then passes.
        ASSERT_EQ(e.IsError(), c.bindingLooksRefused != 1) << c.name << ": " << Text(e);
    }
    Cluster().settle();
    // Cut at the resource's create, it is not there; cut after it, the Deployment owns nothing.
    ASSERT_EQ(Get(resources + target + "/dbs/main").is_null(), c.bindingLooksRefused == 0) << c.name;
    ASSERT_FALSE(Get("/apis/apps/v1/namespaces/" + target + "/deployments/runner").is_null()) << c.name;
    // The claim keeps its import mark only when the resource was never made.
    if (c.bindingLooksRefused == 0)
        EXPECT_FALSE(ImportMarkOn(Get(ClaimPath(target, "cdata"))).empty()) << c.name << ": the resource is not there";

    // Case 1 already finished, so it needs no retry.
    if (c.bindingLooksRefused != 1) {
        K8sCluster retry("default");
        CYmError e = retry.ImportApp(key, set, "", false, c.overwrite, false, true);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        K8sApp* app = retry.GetApp(key);
        ASSERT_NE(app, nullptr) << c.name;
        // Finishing a deploy that made the resource, it writes no claim: the resource's
        // workload may have used it since.
        EXPECT_EQ(app->GetVol("cdata") == nullptr, c.bindingLooksRefused != 0) << c.name;
        if (app->GetVol("cdata")) ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, "cdata", saved)) << c.name;
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    }
    Cluster().settle();
    // Whatever the cut, the end state is the same: the resource is present and the Deployment is
    // owned by its uid.
    const value made = Get(resources + target + "/dbs/main");
    ASSERT_FALSE(made.is_null()) << c.name;
    const value runner = Get("/apis/apps/v1/namespaces/" + target + "/deployments/runner");
    ASSERT_FALSE(runner.is_null()) << c.name;
    EXPECT_EQ(runner.at("metadata").at("ownerReferences").at(0).at("uid").as_string(),
              made.at("metadata").at("uid").as_string())
        << c.name;
    EXPECT_FALSE(WorkloadPod(target, "runner").empty()) << c.name;
    const value claim = Get(ClaimPath(target, "cdata"));
    ASSERT_FALSE(claim.is_null()) << c.name;
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound") << c.name;
    // A deletionTimestamp would mean the claim is stuck Terminating.
    EXPECT_FALSE(claim.at("metadata").has_field("deletionTimestamp")) << c.name;
    EXPECT_EQ(ImportMarkOn(claim), "") << c.name;
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, "cdata") + "/file.txt"), "saved") << c.name;
    EXPECT_TRUE(Names(target, "pods", true).empty()) << c.name;

    // The everyday cycle, twice: backed up, changed, restored in place with overwrite.
    for (int round = 1; round <= 2; ++round) {
        const std::string what = std::string(c.name) + ", round " + std::to_string(round);
        const std::string backedUp = "as backed up in round " + std::to_string(round);
        nqtest::writeFile(Cluster().volumePath(target, "cdata") + "/file.txt", backedUp);
        std::string data;
        k8s_manifests_t again;
        ASSERT_NO_FATAL_FAILURE(BackUp(key, "cdata", data, again)) << what;
        nqtest::writeFile(Cluster().volumePath(target, "cdata") + "/file.txt", "changed since");
        {
            K8sCluster restore("default");
            // keepNames false and overwrite true, the same combination the first import used for
            // keepNames.
            CYmError e = restore.ImportApp(key, again, "", false, true, false, true);
            ASSERT_FALSE(e.IsError()) << what << ": " << Text(e);
            K8sApp* app = restore.GetApp(key);
            ASSERT_NE(app, nullptr) << what;
            ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, "cdata", data)) << what;
            e = app->DeployApp(false, false);
            ASSERT_FALSE(e.IsError()) << what << ": " << Text(e);
        }
        Cluster().settle();
        const value now = Get(ClaimPath(target, "cdata"));
        ASSERT_FALSE(now.is_null()) << what;
        EXPECT_EQ(now.at("status").at("phase").as_string(), "Bound") << what;
        EXPECT_EQ(ImportMarkOn(now), "") << what;
        EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, "cdata") + "/file.txt"), backedUp) << what;
        EXPECT_FALSE(Get(resources + target + "/dbs/main").is_null()) << what;
        EXPECT_FALSE(WorkloadPod(target, "runner").empty()) << what;
        EXPECT_TRUE(Names(target, "pods", true).empty()) << what;
    }
    // Cleanup: exit codes are ignored and output is captured only to keep it off the log. The
    // binding is removed under both names if either exists.
    std::string out;
    Cluster().kubectl("delete crd dbs." + group + " --wait=false", &out);
    Cluster().kubectl("delete clusterrolebinding --ignore-not-found " + binding + " main-" + binding, &out);
}
// The parameter names become the test names, so they are plain identifiers.
INSTANTIATE_TEST_SUITE_P(Cuts, CustomCutShort,
                         ::testing::Values(CustomCut{"asked_again_without_overwrite", false},
                                           CustomCut{"asked_again_with_overwrite", true},
                                           CustomCut{"its_binding_look_refused_once_after_the_resource", false, 1},
                                           CustomCut{"its_binding_looks_refused_after_the_resource_asked_again",
                                                     false, -1}),
                         [](const ::testing::TestParamInfo<CustomCut>& info) { return std::string(info.param.name); });

// Two replicas with the claim template "data" give claims "data-web-0" and "data-web-1". MakeSet
// rewrites "replicas: 2" to three.
const char kStatefulSet[] = R"(
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: web}
spec:
  replicas: 2
  serviceName: web
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}]
  volumeClaimTemplates: [{metadata: {name: data}, spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}}]
)";

class SetRoundTrip : public AppTest {};

// A StatefulSet of two restored under a new name: each pod claims the claim restored for it,
// holding its own data.
TEST_F(SetRoundTrip, EachPodItsOwnClaim) {
    const std::string source = ns("setsrc");
    nqtest::TempDir tmp;
    ASSERT_EQ(Cluster().kubectl("apply -n " + source + " -f " + K8sUtils::ShellQuote(tmp.write("s.yaml", kStatefulSet))), 0);
    Cluster().settle();
    std::vector<std::string> digests;
    for (int i = 0; i < 2; ++i) {
        // StatefulSet claims follow <template>-<set>-<ordinal>, so ordinal 1's claim is
        // "data-web-1".
        const std::string data = Cluster().volumePath(source, "data-web-" + std::to_string(i));
        nqtest::writeFile(data + "/ordinal", std::to_string(i));
        nqtest::writeFile(data + "/.hidden", "h" + std::to_string(i));
        // The digest of each ordinal's tree is taken after its distinct files are written, so the
        // two digests differ.
        digests.push_back(voltest::Shell(voltest::TreeDigestCommand(data)));
    }
    std::map<std::string, value> originals;
    for (const std::string object :
         {"StatefulSet/web", "PersistentVolumeClaim/data-web-0", "PersistentVolumeClaim/data-web-1"}) {
        originals[object] = KubectlJson(source, object);
        ASSERT_FALSE(originals[object].is_null()) << object;
    }
    K8sCluster handle("default");
    const std::string sourceKey = K8sUtils::FullResourceName(source, "StatefulSet", "web");
    // The archives are indexed like the claims list, so archives[i] is ordinal i's data.
    const std::vector<std::string> archives =
        triptest::ReadThroughSnapshot(handle, sourceKey, {"data-web-0", "data-web-1"});
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(sourceKey, set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string target = ns("setdst");
    const std::string key = K8sUtils::FullResourceName(target, "StatefulSet", "db");
    e = handle.ImportApp(key, set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    for (int i = 0; i < 2; ++i) {
        // Data is written by the claims' saved names, not the restored ones.
        ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, "data-web-" + std::to_string(i), archives[i]));
    }
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (int i = 0; i < 2; ++i) {
        // Restored under "db", the claim reads "data-web-db-<i>". The template's name is rewritten
        // to "data-web", which the set-ordinal suffix then extends.
        const std::string claim = "data-web-db-" + std::to_string(i);
        const value pod = Get("/api/v1/namespaces/" + target + "/pods/db-" + std::to_string(i));
        ASSERT_FALSE(pod.is_null()) << i;
        bool uses = false;
        // The pod must reference its own ordinal's restored claim among its volumes.
        for (const auto& v : pod.at("spec").at("volumes").as_array())
            uses = uses || (v.has_field("persistentVolumeClaim") &&
                            v.at("persistentVolumeClaim").at("claimName").as_string() == claim);
        EXPECT_TRUE(uses) << pod.at("spec").at("volumes").serialize();
        EXPECT_EQ(voltest::ExecInPod(target, "db-" + std::to_string(i), voltest::TreeDigestCommand(kMountPath)),
                  digests[i]);
    }
    // Field for field, the set and its claims under the restored set's name.
    for (const auto& original : originals) {
        const std::string kind = original.first.substr(0, original.first.find('/'));
        std::string name = original.first.substr(kind.size() + 1);
        // The ordinal suffix is kept from the saved name. For example, "data-web-1": rfind('-')
        // gives "-1", which yields "data-web-db-1".
        name = kind == "StatefulSet" ? "db" : "data-web-db" + name.substr(name.rfind('-'));
        const value restored = KubectlJson(target, kind + "/" + name);
        ASSERT_FALSE(restored.is_null()) << kind << "/" << name;
        value expected = Expected(original.second, source, target, name, {});
        if (kind == "StatefulSet") {
            // The claim template is named for the set it came from, so that the claims it makes
            // under the new set's name are the restored ones.
            expected["spec"]["volumeClaimTemplates"][0]["metadata"]["name"] = value::string("data-web");
            expected["spec"]["template"]["spec"]["containers"][0]["volumeMounts"][0]["name"] =
                value::string("data-web");
        }
        EXPECT_TRUE(nqtest::Subset(expected, restored)) << original.first << " restored as " << restored.serialize();
    }
}

// An everyday cache: a StatefulSet "redis" of three, started in parallel, its claim template
// labelled, beside its configuration and services.
const char kCacheSet[] = R"(
apiVersion: v1
kind: ConfigMap
metadata:
  name: redis-config
  labels: {app.kubernetes.io/name: redis, app.kubernetes.io/part-of: shop}
data:
  redis.conf: |
    appendonly yes
    appendfsync everysec
    save 900 1
    dir /data
    maxmemory-policy allkeys-lru
---
apiVersion: v1
kind: Service
metadata:
  name: redis-headless
  labels: {app.kubernetes.io/name: redis}
spec:
  clusterIP: None
  ports: [{name: tcp-redis, port: 6379}]
  selector: {app.kubernetes.io/name: redis}
---
apiVersion: v1
kind: Service
metadata:
  name: redis
  labels: {app.kubernetes.io/name: redis}
spec:
  ports: [{name: tcp-redis, port: 6379, targetPort: 6379}]
  selector: {app.kubernetes.io/name: redis}
---
apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: redis
  labels: {app.kubernetes.io/name: redis, app.kubernetes.io/part-of: shop}
spec:
  serviceName: redis-headless
  replicas: 3
  podManagementPolicy: Parallel
  selector:
    matchLabels: {app.kubernetes.io/name: redis}
  template:
    metadata:
      labels: {app.kubernetes.io/name: redis, app.kubernetes.io/part-of: shop}
    spec:
      terminationGracePeriodSeconds: 30
      securityContext: {fsGroup: 999, runAsUser: 999}
      containers:
      - name: redis
        image: redis:7.2-alpine
        command: [sleep, infinity]
        args: []
        ports: [{containerPort: 6379, name: tcp-redis}]
        readinessProbe: {tcpSocket: {port: 6379}, initialDelaySeconds: 0}
        volumeMounts:
        - {name: data, mountPath: /data}
        - {name: config, mountPath: /usr/local/etc/redis}
      volumes:
      - name: config
        configMap: {name: redis-config}
  volumeClaimTemplates:
  - metadata:
      name: data
      labels: {app.kubernetes.io/name: redis}
    spec:
      accessModes: [ReadWriteOnce]
      resources: {requests: {storage: 16Mi}}
)";

// A set of three and what names its claims.
struct SetShape {
    const char* yaml;      // made with three replicas
    const char* set;       // the StatefulSet
    const char* claimTemplate;
    // Its files are read in its pods, else through the claim's storage: the test cluster runs
    // no command in a pod that mounts a volume under the image's /usr (the cache's settings).
    bool readInPod;
};
// A null yaml means kStatefulSet is used, with its replica count raised to three by MakeSet.
const SetShape kWebSet = {nullptr, "web", "data", true};
// The cache's files are checked on the host side, since readInPod is false.
const SetShape kCache = {kCacheSet, "redis", "data", false};

// A StatefulSet of three, each claim holding files of its own: scaled down, the set keeps the
// claims of the ordinals it took away, and a scale-up mounts them again.
class ScaledDownSet : public AppTest {
protected:
    // The full size every shape is made at and scaled back to.
    static constexpr int kReplicas = 3;
    // The claim of `ordinal` of the set `set` of `shape`'s template.
    static std::string Claim(const SetShape& shape, const std::string& set, int ordinal) {
        // For example, ("data", "web", 2) gives "data-web-2".
        return std::string(shape.claimTemplate) + "-" + set + "-" + std::to_string(ordinal);
    }
    static std::vector<std::string> Claims(const SetShape& shape) {
        std::vector<std::string> claims;
        for (int i = 0; i < kReplicas; ++i) claims.push_back(Claim(shape, shape.set, i));
        return claims;
    }
    // The set made in `ns` at full size.
    static void MakeSet(const SetShape& shape, const std::string& ns, const nqtest::TempDir& tmp) {
        std::string yaml = shape.yaml ? shape.yaml : kStatefulSet;
        // Replaces the 11 characters of "replicas: 2" with "replicas: 3". The cache manifest
        // already says three and is applied unchanged.
        if (!shape.yaml) yaml.replace(yaml.find("replicas: 2"), 11, "replicas: " + std::to_string(kReplicas));
        ASSERT_EQ(Cluster().kubectl("apply -n " + ns + " -f " + K8sUtils::ShellQuote(tmp.write("s.yaml", yaml))), 0);
        Cluster().settle();
    }
    static void Scale(const std::string& ns, const std::string& set, int replicas) {
        ASSERT_EQ(Cluster().kubectl("scale statefulset " + set + " -n " + ns + " --replicas=" +
                                    std::to_string(replicas)),
                  0);
        Cluster().settle();
    }
    // Files of its own in each claim, `mark` among them; the digest of each claim's tree.
    static std::vector<std::string> Fill(const SetShape& shape, const std::string& ns, const std::string& mark) {
        std::vector<std::string> digests;
        for (int i = 0; i < kReplicas; ++i) {
            const std::string data = Cluster().volumePath(ns, Claim(shape, shape.set, i));
            std::filesystem::create_directories(data + "/nested");
            // Ordinal i gets 4+i files, so the trees differ in shape as well as in content.
            for (int f = 0; f < 4 + i; ++f)
                nqtest::writeFile(data + "/nested/f" + std::to_string(f), mark + " of ordinal " + std::to_string(i));
            nqtest::writeFile(data + "/ordinal", std::to_string(i) + " " + mark);
            nqtest::writeFile(data + "/.hidden", "h" + std::to_string(i));
            digests.push_back(voltest::Shell(voltest::TreeDigestCommand(data)));
        }
        return digests;
    }
    // A backup from a host of its own: each claim read through a snapshot, and the set exported.
    static void BackUpSet(const SetShape& shape, const std::string& key, std::vector<std::string>& archives,
                          k8s_manifests_t& set) {
        K8sCluster backup("default");
        // All three claims are read, including those of ordinals the scale-down took away.
        archives = triptest::ReadThroughSnapshot(backup, key, Claims(shape));
        // An empty archive means that claim's read failed.
        for (size_t i = 0; i < archives.size(); ++i) ASSERT_FALSE(archives[i].empty()) << Claims(shape)[i];
        CYmError e = backup.ExportApp(key, set);
        ASSERT_FALSE(e.IsError()) << Text(e);
        std::string ns, kind, name, extra;
        // The namespace is taken back out of the key, so the export's claim entries can be looked
        // up by full name.
        K8sUtils::SplitResourceName(key, ns, kind, name, extra);
        for (const auto& claim : Claims(shape)) {
            const std::string entry = K8sUtils::FullResourceName(ns, "PersistentVolumeClaim", claim);
            // Each claim must be in the export exactly once: not missing after the scale-down, and
            // not duplicated.
            EXPECT_EQ(std::count_if(set.begin(), set.end(), [&](const auto& e) { return e.first == entry; }), 1)
                << claim << " in the export";
        }
    }
    // The restore from a host of its own: imported, each claim's data written back, deployed.
    static void Restore(const SetShape& shape, const std::string& key, k8s_manifests_t& set, bool keepNames,
                        bool overwrite, const std::vector<std::string>& archives) {
        K8sCluster restore("default");
        CYmError e = restore.ImportApp(key, set, "", keepNames, overwrite, false, true);
        ASSERT_FALSE(e.IsError()) << Text(e);
        K8sApp* app = restore.GetApp(key);
        ASSERT_NE(app, nullptr);
        // Every claim, including scaled-away ones, gets its data back before the deploy.
        for (int i = 0; i < kReplicas; ++i)
            ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, Claims(shape)[i], archives[i]));
        e = app->DeployApp(keepNames, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        Cluster().settle();
    }
    // Each pod of the set `set` in `ns`, scaled back to full size, on the claim restored for
    // its ordinal, holding that ordinal's files byte for byte; no worker left.
    static void ExpectEveryOrdinal(const SetShape& shape, const std::string& ns, const std::string& set,
                                   const std::vector<std::string>& digests) {
        for (int i = 0; i < kReplicas; ++i) {
            SCOPED_TRACE("ordinal " + std::to_string(i));
            const std::string pod = set + "-" + std::to_string(i);
            const value running = Get("/api/v1/namespaces/" + ns + "/pods/" + pod);
            ASSERT_FALSE(running.is_null());
            std::string claim;
            for (const auto& v : running.at("spec").at("volumes").as_array())
                if (v.has_field("persistentVolumeClaim"))
                    claim = v.at("persistentVolumeClaim").at("claimName").as_string();
            // Restored elsewhere, under the name the renamed set's claim template gives it.
            const std::string restored =
                set == shape.set ? Claim(shape, set, i) : Claim(shape, std::string(shape.set) + "-" + set, i);
            EXPECT_EQ(claim, restored);
            EXPECT_EQ(ImportMarkOn(KubectlJson(ns, "PersistentVolumeClaim/" + claim)), "");
            // The cache is read through the claim's host path, since its pods cannot run commands
            // (see readInPod).
            EXPECT_EQ(shape.readInPod
                          ? voltest::ExecInPod(ns, pod, voltest::TreeDigestCommand(kMountPath))
                          : voltest::Shell(voltest::TreeDigestCommand(Cluster().volumePath(ns, claim))),
                      digests[i]);
        }
        EXPECT_TRUE(Names(ns, "pods", true).empty()) << "no worker left";
    }
};

struct ScaledCase {
    const char* what;
    const SetShape* shape;
    int replicas;    // what the set is scaled down to before its backup
    bool elsewhere;  // else in place, into its namespace deleted and made anew
};

void PrintTo(const ScaledCase& c, std::ostream* os) { *os << c.what; }

class ScaledDownRoundTrip : public ScaledDownSet, public ::testing::WithParamInterface<ScaledCase> {};

// Backed up scaled down, the set's every claim is snapshotted, read and exported; with its
// namespace gone, restored in place or elsewhere under a new name and scaled back up, every
// ordinal finds its own files.
TEST_P(ScaledDownRoundTrip, ScaledBackUpEveryOrdinalFindsItsData) {
    const ScaledCase& c = GetParam();
    const SetShape& shape = *c.shape;
    const std::string source = ns("scaled");
    nqtest::TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(MakeSet(shape, source, tmp));
    const std::vector<std::string> digests = Fill(shape, source, "backed up");
    ASSERT_NO_FATAL_FAILURE(Scale(source, shape.set, c.replicas));
    // The first ordinal the scale-down removed, e.g. "web-2" when scaled to two; its pod must be
    // gone before the backup.
    const std::string scaledAway = std::string(shape.set) + "-" + std::to_string(c.replicas);
    ASSERT_TRUE(Get("/api/v1/namespaces/" + source + "/pods/" + scaledAway).is_null());
    const std::string sourceKey = K8sUtils::FullResourceName(source, "StatefulSet", shape.set);
    std::vector<std::string> archives;
    k8s_manifests_t set;
    ASSERT_NO_FATAL_FAILURE(BackUpSet(shape, sourceKey, archives, set));

    // Both cases start from a deleted namespace, so in place means restored into a namespace made
    // anew.
    ASSERT_EQ(Cluster().kubectl("delete namespace " + source + " --wait=true"), 0);
    Cluster().settle();
    ASSERT_TRUE(Get("/api/v1/namespaces/" + source).is_null());
    const std::string target = c.elsewhere ? ns("scaleddst") : source;
    const std::string name = c.elsewhere ? "db" : shape.set;
    ASSERT_NO_FATAL_FAILURE(
        Restore(shape, K8sUtils::FullResourceName(target, "StatefulSet", name), set, !c.elsewhere, false, archives));
    // The restored set keeps the replica count it was backed up at.
    EXPECT_EQ(KubectlJson(target, "StatefulSet/" + name).at("spec").at("replicas").as_integer(), c.replicas);
    // Scaling back to three makes the set mount the claims of the ordinals it had taken away.
    ASSERT_NO_FATAL_FAILURE(Scale(target, name, kReplicas));
    ExpectEveryOrdinal(shape, target, name, digests);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ScaledDownRoundTrip,
    ::testing::Values(ScaledCase{"scaled to two in place", &kWebSet, 2, false},
                      ScaledCase{"scaled to two elsewhere", &kWebSet, 2, true},
                      ScaledCase{"scaled to one in place", &kWebSet, 1, false},
                      ScaledCase{"scaled to one elsewhere", &kWebSet, 1, true},
                      ScaledCase{"a cache scaled to two in place", &kCache, 2, false},
                      ScaledCase{"a cache scaled to one elsewhere", &kCache, 1, true}),
    [](const ::testing::TestParamInfo<ScaledCase>& info) {
        // Every non-alphanumeric character becomes '_', e.g. "scaled to two in place" becomes
        // "scaled_to_two_in_place", as gtest names must be.
        std::string n = info.param.what;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The everyday cycle of a cache, twice, each step from a host of its own: scaled down and
// backed up, its data changed and the set scaled up, restored in place over itself and
// scaled up again: every ordinal holds what its backup held.
TEST_F(ScaledDownSet, EverydayCycleTwice) {
    const std::string space = ns("scaledcycle");
    nqtest::TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(MakeSet(kCache, space, tmp));
    const std::string key = K8sUtils::FullResourceName(space, "StatefulSet", kCache.set);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::string> digests = Fill(kCache, space, "backed up in round " + std::to_string(round));
        // Round 1 scales to 2 and round 2 to 1, so each round backs up with a different number of
        // claims unmounted.
        ASSERT_NO_FATAL_FAILURE(Scale(space, kCache.set, 3 - round));
        std::vector<std::string> archives;
        k8s_manifests_t set;
        ASSERT_NO_FATAL_FAILURE(BackUpSet(kCache, key, archives, set));
        ASSERT_NO_FATAL_FAILURE(Scale(space, kCache.set, kReplicas));
        // After the backup every claim's data is changed, and the digests returned are not kept.
        Fill(kCache, space, "changed since");
        // In place with overwrite over the live set.
        ASSERT_NO_FATAL_FAILURE(Restore(kCache, key, set, true, true, archives));
        // Scaled to three again after the restore's deploy, so every ordinal is running for the
        // check.
        ASSERT_NO_FATAL_FAILURE(Scale(space, kCache.set, kReplicas));
        ExpectEveryOrdinal(kCache, space, kCache.set, digests);
    }
}

class BlockRoundTrip : public AppTest {};

// A file-system claim restored as a block device (the host writes a file-system image): the
// claim is made again in its saved mode, Filesystem, over the storage holding the image, and
// the restored workload runs and reads the saved files from it.
TEST_F(BlockRoundTrip, FileSystemRestoredAsBlock) {
    const std::string source = ns("asblk");
    nqtest::TempDir tmp;
    Apply(source, kFileSystemApp, tmp);
    if (HasFatalFailure()) return;
    const std::string data = Cluster().volumePath(source, "db");
    std::filesystem::create_directories(data + "/nested");
    nqtest::makeTree(data + "/nested", MiB);
    nqtest::writeFile(data + "/.hidden", "h");
    const std::string image = tmp.path() + "/fs.img";
    // mkfs.ext4 -d fills a 16M image with the claim's tree; those image bytes are what is written
    // to the Block claim.
    voltest::Shell("mkfs.ext4 -q -F -d " + K8sUtils::ShellQuote(data) + " " + K8sUtils::ShellQuote(image) + " 16M");
    const std::string bytes = nqtest::readFile(image);
    // What the files are, as the workload and this side list them (a file system's own
    // lost+found and its folders' sizes left out).
    const std::string files =
        "LC_ALL=C find . -path ./lost+found -prune -o -type d -printf '%y %m %p\\n' -o -printf '%y %m %s %p %l\\n' |"
        " LC_ALL=C sort && LC_ALL=C find . -path ./lost+found -prune -o -type f -print0 | LC_ALL=C sort -z |"
        " xargs -0 -r sha256sum";
    const std::string saved = voltest::Shell("cd " + K8sUtils::ShellQuote(data) + " && " + files);
    // The hidden file appears in the listing, so dot files are really covered.
    ASSERT_TRUE(voltest::Contains(saved, "./.hidden")) << saved;

    K8sCluster handle("default");
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(K8sUtils::FullResourceName(source, "Deployment", "web"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string target = ns("asblkdst");
    const std::string key = K8sUtils::FullResourceName(target, "Deployment", "web2");
    // With the sixth argument true, the imported claim is made in Block mode, as the next check
    // shows.
    e = handle.ImportApp(key, set, "", false, false, true, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(Get(ClaimPath(target, "web2-db")).at("spec").at("volumeMode").as_string(), "Block");
    // The raw image bytes go to the claim under its saved name "db".
    ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, "db", bytes));
    // The uid before the deploy; a different uid afterwards shows the claim was made again.
    const std::string before = Get(ClaimPath(target, "web2-db")).at("metadata").at("uid").as_string();
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();

    const value claim = Get(ClaimPath(target, "web2-db"));
    ASSERT_FALSE(claim.is_null());
    EXPECT_NE(claim.at("metadata").at("uid").as_string(), before) << "rebound";
    // The deploy brings the claim back in its saved Filesystem mode, over storage that now holds
    // the image.
    EXPECT_EQ(claim.at("spec").at("volumeMode").as_string(), "Filesystem");
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound");
    const value pv = Get("/api/v1/persistentvolumes/" + claim.at("spec").at("volumeName").as_string());
    ASSERT_FALSE(pv.is_null());
    EXPECT_EQ(pv.at("spec").at("volumeMode").as_string(), "Filesystem");
    const std::string dump = tmp.path() + "/dump";
    std::filesystem::create_directories(dump);
    // debugfs rdump copies the image's files out without mounting it; stderr is discarded.
    voltest::Shell("debugfs -R " + K8sUtils::ShellQuote("rdump / " + dump) + " " +
                   K8sUtils::ShellQuote(Cluster().volumePath(target, "web2-db")) + " 2>/dev/null");
    EXPECT_EQ(nqtest::readFile(dump + "/.hidden"), "h");
    EXPECT_EQ(nqtest::describeTree(dump + "/nested", false), nqtest::describeTree(data + "/nested", false));

    // The restored workload starts and reads the saved files where it mounts its claim.
    const std::string pod = WorkloadPod(target, "web");
    ASSERT_FALSE(pod.empty());
    const value running = Get("/api/v1/namespaces/" + target + "/pods/" + pod);
    EXPECT_EQ(running.at("status").at("phase").as_string(), "Running") << running.serialize();
    // The same listing run inside the restored pod must equal the host's listing of the source
    // files.
    EXPECT_EQ(voltest::ExecInPod(target, pod, std::string("cd ") + kMountPath + " && " + files), saved);
    EXPECT_TRUE(Names(target, "pods", true).empty()) << "no worker left";
}

// A block restore whose redeploy is cut short by one refused request: DeployApp again
// resumes whatever of the claim and the volume object the first run removed, the claim is
// bound to the restored data, the workload reads it, and the volume ends with its class's
// reclaim policy. A failure from the claim's delete on names the volume and its handle.
struct RedeployCut {
    const char* name;
    const char* method;
    const char* path;  // $NS the namespace, $PV the claim's volume
};
void PrintTo(const RedeployCut& c, std::ostream* os) { *os << c.name; }
class RedeployResumes : public AppTest, public ::testing::WithParamInterface<RedeployCut> {};

TEST_P(RedeployResumes, AfterOneRefusedRequest) {
    const RedeployCut& c = GetParam();
    const std::string space = ns("redeploy");
    // + 1 skips the newline that opens the raw string.
    const std::string yaml = kBlockApp + 1;
    // The claim's manifest precedes "---\n" and the Deployment's follows it; the 4 skips that
    // separator.
    const size_t split = yaml.find("---\n");
    // The set is built by hand. The "o" namespace in its keys differs from the target namespace
    // the import writes to.
    k8s_manifests_t set = {
        {K8sUtils::FullResourceName("o", "PersistentVolumeClaim", "raw"), yaml.substr(0, split)},
        {K8sUtils::FullResourceName("o", "Deployment", "dev"), yaml.substr(split + 4)}};
    K8sCluster handle("default");
    const std::string key = K8sUtils::FullResourceName(space, "Deployment", "dev");
    // keepNames true, overwrite false, Block mode, and the last argument false, unlike the other
    // imports.
    CYmError e = handle.ImportApp(key, set, "", true, false, true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    Cluster().settle();
    // The bound volume's name and its storage handle are recorded to confirm the redeploy reuses
    // them.
    const std::string volume = Get(ClaimPath(space, "raw")).at("spec").at("volumeName").as_string();
    const std::string volumeHandle = Cluster().control("GET", "volumes/" + space + "/raw").at("handle").as_string();
    const std::string data = Cluster().volumePath(space, "raw");
    voltest::WriteAt(data, MiB, "device bytes that must survive");
    // Shaped like sha256sum's stdin output so it compares with the in-pod check.
    const std::string digest = voltest::Sha256(nqtest::readFile(data)) + "  -\n";

    nqtest::Fault fault;
    fault.method = c.method;
    fault.path = c.path;
    // Each placeholder is searched from the start again after every replacement. For example,
    // "/api/v1/persistentvolumes/$PV" becomes that path with the volume's name.
    for (const auto& part : {std::make_pair(std::string("$NS"), space), std::make_pair(std::string("$PV"), volume)})
        for (size_t at = fault.path.find(part.first); at != std::string::npos; at = fault.path.find(part.first))
            fault.path.replace(at, part.first.size(), part.second);
    fault.status = 503;
    Cluster().addFault(fault);
    e = app->DeployApp(true, false);
    Cluster().clearFaults();
    // With one request refused, the first redeploy must fail.
    ASSERT_TRUE(e.IsError()) << c.name;
    // In every case the error must name both the volume and its storage handle.
    EXPECT_TRUE(Contains(Text(e), volume) && Contains(Text(e), volumeHandle)) << c.name << ": " << Text(e);

    // The second DeployApp on the same app resumes from wherever the first one stopped.
    e = app->DeployApp(true, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    Cluster().settle();
    const value claim = Get(ClaimPath(space, "raw"));
    ASSERT_FALSE(claim.is_null()) << c.name;
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound") << c.name;
    EXPECT_EQ(claim.at("spec").at("volumeName").as_string(), volume) << c.name;
    const value pv = Get("/api/v1/persistentvolumes/" + volume);
    ASSERT_FALSE(pv.is_null()) << c.name;
    EXPECT_EQ(pv.at("spec").at("persistentVolumeReclaimPolicy").as_string(), "Delete") << c.name << ": the class's";
    // The same storage handle means the restored volume still points at the bytes written before
    // the cut.
    EXPECT_EQ(pv.at("spec").at("csi").at("volumeHandle").as_string(), volumeHandle) << c.name;
    const std::string pod = WorkloadPod(space, "dev");
    ASSERT_FALSE(pod.empty()) << c.name;
    EXPECT_EQ(voltest::ExecInPod(space, pod, std::string("sha256sum < ") + kDevicePath), digest) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Cuts, RedeployResumes,
    ::testing::Values(RedeployCut{"the_claims_delete", "DELETE", "/api/v1/namespaces/$NS/persistentvolumeclaims/raw"},
                      RedeployCut{"the_volumes_delete", "DELETE", "/api/v1/persistentvolumes/$PV"},
                      RedeployCut{"the_volumes_create", "POST", "/api/v1/persistentvolumes"},
                      RedeployCut{"the_claims_create", "POST", "/api/v1/namespaces/$NS/persistentvolumeclaims"}),
    [](const ::testing::TestParamInfo<RedeployCut>& info) { return std::string(info.param.name); });

const char kSeed[] = R"(
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: seed}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 64Mi}}}
)";

// A claim made from a snapshot of the seed, mounted by the Deployment.
const char kFromASnapshot[] = R"(
apiVersion: snapshot.storage.k8s.io/v1
kind: VolumeSnapshot
metadata: {name: seed-snap}
spec: {source: {persistentVolumeClaimName: seed}}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: db}
spec:
  accessModes: [ReadWriteOnce]
  resources: {requests: {storage: 64Mi}}
  dataSource: {apiGroup: snapshot.storage.k8s.io, kind: VolumeSnapshot, name: seed-snap}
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
      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}]
      volumes: [{name: data, persistentVolumeClaim: {claimName: db}}]
)";

class SourcedRoundTrip : public AppTest {};

// An application whose claim was made from a snapshot, restored into another namespace: the
// restored claim does not wait there for the source's snapshot. Its worker takes the saved
// data, and the restored workload runs and reads it.
TEST_F(SourcedRoundTrip, AClaimMadeFromASnapshotComesBackWithoutIt) {
    const std::string source = ns("srcd");
    nqtest::TempDir tmp;
    Apply(source, kSeed, tmp);
    if (HasFatalFailure()) return;
    nqtest::writeFile(Cluster().volumePath(source, "seed") + "/seeded", "from the snapshot");
    Apply(source, kFromASnapshot, tmp);
    if (HasFatalFailure()) return;
    const value sourced = Get(ClaimPath(source, "db"));
    // The source claim, made from the snapshot, must be bound before anything else is checked.
    ASSERT_EQ(sourced.at("status").at("phase").as_string(), "Bound") << sourced.serialize();
    // The source claim carries both data source fields; the restored one must carry neither.
    ASSERT_TRUE(sourced.at("spec").has_field("dataSource") && sourced.at("spec").has_field("dataSourceRef"))
        << sourced.serialize();
    const std::string data = Cluster().volumePath(source, "db");
    ASSERT_EQ(nqtest::readFile(data + "/seeded"), "from the snapshot");
    // A file written after the claim was made, so the restore must bring back current data, not
    // the snapshot's.
    nqtest::writeFile(data + "/later", "written since");
    const std::string digest = voltest::Shell(voltest::TreeDigestCommand(data));

    K8sCluster handle("default");
    const std::string sourceKey = K8sUtils::FullResourceName(source, "Deployment", "web");
    const std::string saved = triptest::ReadThroughSnapshot(handle, sourceKey, {"db"}).at(0);
    ASSERT_FALSE(saved.empty());
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(sourceKey, set);
    ASSERT_FALSE(e.IsError()) << Text(e);

    const std::string target = ns("srcddst");
    const std::string key = K8sUtils::FullResourceName(target, "Deployment", "web2");
    e = handle.ImportApp(key, set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    // The claim is checked right after the import, before the deploy.
    const value restored = Get(ClaimPath(target, "web2-db"));
    ASSERT_FALSE(restored.is_null());
    EXPECT_FALSE(restored.at("spec").has_field("dataSource")) << restored.serialize();
    EXPECT_FALSE(restored.at("spec").has_field("dataSourceRef")) << restored.serialize();
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    // The worker writes the saved data into a claim that has no data source to wait on.
    ASSERT_NO_FATAL_FAILURE(WriteToRestored(*app, "db", saved));
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();

    const std::string pod = WorkloadPod(target, "web");
    ASSERT_FALSE(pod.empty());
    const value running = Get("/api/v1/namespaces/" + target + "/pods/" + pod);
    EXPECT_EQ(running.at("status").at("phase").as_string(), "Running") << running.serialize();
    EXPECT_EQ(voltest::ExecInPod(target, pod, voltest::TreeDigestCommand(kMountPath)), digest);
    EXPECT_TRUE(Names(target, "pods", true).empty()) << "no worker left";
}

// Four cases: file system elsewhere, in place, into a namespace made anew, and block elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Apps, RoundTrip,
    ::testing::Values(
        TripCase{"file system elsewhere", kFileSystemApp, &kFileSystemObjects, "web", "db", false, true, false},
        TripCase{"file system in place", kFileSystemApp, &kFileSystemObjects, "web", "db", false, false, false},
        TripCase{"file system into its namespace made anew", kFileSystemApp, &kFileSystemObjects, "web", "db", false,
                 false, true},
        TripCase{"block elsewhere", kBlockApp, &kBlockObjects, "dev", "raw", true, true, false}),
    [](const ::testing::TestParamInfo<TripCase>& info) {
        // Same sanitising as for the scaled cases: every non-alphanumeric character becomes '_'.
        std::string n = info.param.what;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// A custom resource whose workload runs as an account that a ClusterRoleBinding grants
// together with another namespace's account, restored in place with overwrite, each step
// from a handle of its own: the binding there is left as it was, uid and subjects; deleted by
// its user before a restore, it is made again with the subjects it was saved with, the other
// namespace's account still of that namespace.
TEST_F(CustomRoundTrip, InPlaceLeavesASharedBindingAsItWas) {
    const std::string source = ns("crshare");
    const std::string other = ns("crsharez");
    const std::string group = nqtest::Unique("share") + ".demo.io";
    const std::string definition = "dbs." + group;
    nqtest::TempDir tmp;
    // The lambda's ASSERT only returns from the lambda, so each call is wrapped in
    // ASSERT_NO_FATAL_FAILURE.
    const auto apply = [&](const std::string& space, const std::string& yaml) {
        std::string out;
        ASSERT_EQ(Cluster().kubectl("apply -n " + space + " -f " + K8sUtils::ShellQuote(tmp.write("o.yaml", yaml)),
                                    &out),
                  0)
            << out;
        Cluster().settle();
    };
    // The CRD is cluster-scoped; applying it with -n default only satisfies the lambda's
    // signature.
    ASSERT_NO_FATAL_FAILURE(apply(
        "default", "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: " +
                       definition + "}\nspec:\n  group: " + group +
                       "\n  scope: Namespaced\n  names: {plural: dbs, singular: db, kind: Db, listKind: DbList}\n"
                       "  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: "
                       "object, x-kubernetes-preserve-unknown-fields: true}}}]\n"));
    ASSERT_NO_FATAL_FAILURE(apply(source, "apiVersion: " + group + "/v1\nkind: Db\nmetadata: {name: main}\n"));
    const value cr = Get("/apis/" + group + "/v1/namespaces/" + source + "/dbs/main");
    ASSERT_FALSE(cr.is_null());
    // The binding's subjects join this namespace's "dbsa" with the other namespace's "agent".
    const std::string binding = source + "-readers";
    ASSERT_NO_FATAL_FAILURE(apply(other, "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: agent}\n"));
    ASSERT_NO_FATAL_FAILURE(apply(
        source,
        "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: dbsa}\n---\n"
        "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\nmetadata: {name: " + binding + "}\n"
        "roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}\n"
        "subjects: [{kind: ServiceAccount, name: dbsa, namespace: " + source + "}, {kind: ServiceAccount, name: agent, "
        "namespace: " + other + "}]\n---\n"
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: main-db\n  ownerReferences: [{apiVersion: " +
        group + "/v1, kind: Db, name: main, uid: " + cr.at("metadata").at("uid").as_string() + "}]\n"
        "spec:\n  replicas: 1\n  selector: {matchLabels: {app: main-db}}\n  template:\n"
        "    metadata: {labels: {app: main-db}}\n    spec:\n      serviceAccountName: dbsa\n"
        "      containers: [{name: c, image: busybox, command: [sleep, '3600']}]\n"));
    const std::string path = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/" + binding;
    const value original = Get(path);
    ASSERT_FALSE(original.is_null());
    const std::string key = K8sUtils::FullResourceName(source, "crd-" + definition, "main");
    k8s_manifests_t set;
    // A temporary handle is used for the export alone.
    CYmError e = K8sCluster("default").ExportApp(key, set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    // The set's keys are split to find a ClusterRoleBinding entry with the binding's name.
    const bool saved = std::any_of(set.begin(), set.end(), [&](const std::pair<std::string, std::string>& entry) {
        std::string ens, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
        return kind == "ClusterRoleBinding" && name == binding;
    });
    ASSERT_TRUE(saved) << "the set holds the binding";

    const struct {
        const char* what;
        bool deletedFirst;  // the user deletes the binding before the restore
    } rounds[] = {{"overwritten in place", false}, {"overwritten again", false}, {"its binding deleted first", true}};
    for (const auto& round : rounds) {
        if (round.deletedFirst) {
            ASSERT_EQ(Cluster().kubectl("delete clusterrolebinding " + binding), 0) << round.what;
            Cluster().settle();
        }
        {
            K8sCluster handle("default");
            // Each round imports its own copy, so every round starts from the set as exported.
            k8s_manifests_t copy = set;
            e = handle.ImportApp(key, copy, "", false, true, false, true);
            ASSERT_FALSE(e.IsError()) << round.what << ": " << Text(e);
            K8sApp* app = handle.GetApp(key);
            ASSERT_NE(app, nullptr) << round.what;
            e = app->DeployApp(false, false);
            ASSERT_FALSE(e.IsError()) << round.what << ": " << Text(e);
        }
        Cluster().settle();
        EXPECT_FALSE(WorkloadPod(source, "main-db").empty()) << round.what;
        const value now = Get(path);
        ASSERT_FALSE(now.is_null()) << round.what;
        // Compared serialized, so the subjects must match in content and in order, including
        // agent's namespace.
        EXPECT_EQ(now.at("subjects").serialize(), original.at("subjects").serialize()) << round.what;
        // The uid is kept only while the binding was never deleted; a deleted binding comes back
        // as a new object.
        if (!round.deletedFirst) {
            EXPECT_EQ(voltest::Uid(now), voltest::Uid(original)) << round.what;
        }
    }
    std::string out;
    // Cleanup: the CRD is deleted without waiting, and the result is ignored.
    Cluster().kubectl("delete crd " + definition + " --wait=false", &out);
}

}  // namespace
