/*
 * Builds, once per binary, the cluster contents every discovery test reads: three namespaces
 * sharing a run-unique team label, workloads and claims in the shop namespace, a Helm release,
 * four custom resource definitions with their objects, and workloads owned by those objects. Small
 * helpers assemble the YAML as text and Apply sends it. Owner references need the owner's live
 * uid, so each owner is applied first, its uid is read back with a GET, and only then are the
 * objects it owns written. TheWorld builds on its first call and caches the result in a
 * function-local static. DiscoveryTest::SetUpTestSuite calls it after AppsTest's setup, so the
 * cluster is ready before the suite's first test.
 */
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <algorithm>

#include "tests/k8s/support/HelmChart.h"

namespace disctest {

namespace {

// GETs the object at `path` and returns its metadata.uid, for building owner references to it.
std::string Uid(const std::string& path) { return Cluster().api("GET", path).at("metadata").at("uid").as_string(); }

// An ownerReferences entry in flow style, e.g. Owner("v1", "ConfigMap", "holder", "U") gives
// "{apiVersion: v1, kind: ConfigMap, name: holder, uid: U}".
std::string Owner(const std::string& apiVersion, const std::string& kind, const std::string& name,
                  const std::string& uid) {
    return "{apiVersion: " + apiVersion + ", kind: " + kind + ", name: " + name + ", uid: " + uid + "}";
}

// The selector and the pod template carry the same app label, which is what lets the workload
// adopt its pods.
std::string Template(const std::string& app) {
    return "  selector: {matchLabels: {app: " + app + "}}\n  template:\n    metadata: {labels: {app: " + app +
           "}}\n    spec: {containers: [{name: app, image: busybox, command: [sleep, '3600']}]}\n";
}

// A workload of `kind` with `labels` (flow mapping body) and owner references.
std::string Workload(const std::string& kind, const std::string& name, const std::string& labels,
                     const std::string& owners = "") {
    // The ownerReferences key is added only when `owners` is non-empty. DaemonSets get no replicas
    // line, since they have no such field.
    return "---\napiVersion: apps/v1\nkind: " + kind + "\nmetadata: {name: " + name + ", labels: {" + labels + "}" +
           (owners.empty() ? "" : ", ownerReferences: [" + owners + "]") + "}\nspec:\n" +
           (kind == "DaemonSet" ? "" : "  replicas: 1\n") + Template(name);
}

// A Pod with no owner, so discovery sees it as a workload of its own.
std::string BarePod(const std::string& name, const std::string& labels) {
    return "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + name + ", labels: {" + labels +
           "}}\nspec: {containers: [{name: app, image: busybox, command: [sleep, '3600']}]}\n";
}

std::string Claim(const std::string& name, const std::string& labels, const std::string& owners = "") {
    return "---\napiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: " + name + ", labels: {" + labels +
           "}" + (owners.empty() ? "" : ", ownerReferences: [" + owners + "]") +
           "}\nspec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}\n";
}

// The schema keeps unknown fields, so the custom objects below can be applied with metadata only.
// Version("v0", false, false) is neither served nor stored.
std::string Version(const std::string& name, bool served, bool storage) {
    return "{name: " + name + ", served: " + (served ? "true" : "false") + ", storage: " + (storage ? "true" : "false") +
           ", schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}";
}

// Named <plural>.<group>, so the name matches the plural and group in its spec.
std::string Definition(const std::string& plural, const std::string& kind, const std::string& group,
                       const std::string& scope, const std::string& versions) {
    return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: " + plural + "." +
           group + "}\nspec:\n  group: " + group + "\n  scope: " + scope + "\n  names: {plural: " + plural +
           ", singular: " + kind + "x, kind: " + kind + ", listKind: " + kind + "List}\n  versions: " + versions + "\n";
}

std::string Namespace(const std::string& name, const std::string& labels) {
    return "---\napiVersion: v1\nkind: Namespace\nmetadata: {name: " + name + ", labels: {" + labels + "}}\n";
}

// The release: three Deployments and a claim, labelled as Helm labels what it installs.
const char kRelease[] = R"(
{{- range $d := list "a" "b" "c" }}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ $.Release.Name }}-{{ $d }}
  labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ $.Release.Name }}, part: rel}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ $.Release.Name }}-{{ $d }}}}
  template:
    metadata: {labels: {app: {{ $.Release.Name }}-{{ $d }}}}
    spec: {containers: [{name: app, image: busybox, command: [sleep, '3600']}]}
{{- end }}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: {{ .Release.Name }}-data
  labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ .Release.Name }}, part: rel}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}
)";

World Build() {
    World w;
    // Run-unique, so a team= selector matches only the namespaces of this run.
    w.team = nqtest::Unique("team");
    w.shop = Cluster().newNamespace("shop");
    w.other = Cluster().newNamespace("other");
    w.third = Cluster().newNamespace("third");
    std::string out;
    for (const auto& ns : {w.shop, w.other, w.third}) {
        // Only other gets the extra tier=other label.
        const std::string extra = ns == w.other ? " tier=other" : "";
        // EXPECT rather than ASSERT, because gtest allows ASSERT only in functions returning void
        // and Build returns a World.
        EXPECT_EQ(Cluster().kubectl("label namespace " + ns + " team=" + w.team + extra, &out), 0) << out;
    }
    // Cluster-scoped Namespace objects applied through the default namespace. The last has a
    // run-unique name and the worker label.
    Apply("default", Namespace("openshift-monitoring", "watch: me") + Namespace("kube", "plain: name") +
                         Namespace("kubernetes-dashboard", "dash: board") +
                         Namespace(nqtest::Unique("nq-ours"), "nq-backup-admin: worker"));

    // The ConfigMap holder comes first in this batch; its uid is read right after for c6, w4 and
    // d2.
    Apply(w.shop, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: holder}\n" +
                      Workload("Deployment", "web", "app: web, tier: front") +
                      Workload("Deployment", "nginx", "app: my-nginx") + Workload("StatefulSet", "db", "app: db") +
                      Workload("DaemonSet", "agent", "app: agent") + BarePod("solo", "app: solo") +
                      BarePod("worker", "app: web, nq-backup-admin: worker") +
                      Claim("c1", "ConsistentVolumeGroup: g1, tier: db") +
                      Claim("c2", "ConsistentVolumeGroup: g1, tier: db") + Claim("c3", "ConsistentVolumeGroup: g2") +
                      Claim("c4", "plain: claim") + Claim("c5", "nq-backup-admin: worker, ConsistentVolumeGroup: g3"));
    const std::string holder =
        Owner("v1", "ConfigMap", "holder", Uid("/api/v1/namespaces/" + w.shop + "/configmaps/holder"));
    // Applied separately because it needs holder's uid, which exists only after the batch above.
    Apply(w.shop, Claim("c6", "tier: owned", holder));
    Apply(w.other, Workload("Deployment", "api", "app: web"));
    Apply(w.third, BarePod("lone", "app: lone"));

    // Installing the chart as release rel in shop creates rel-a, rel-b, rel-c and the claim
    // rel-data from kRelease.
    nqtest::HelmChart chart("nqdisc", kRelease);
    CYmError err = chart.Install(Cluster(), "rel", w.shop, "", &out);
    EXPECT_FALSE(err.IsError()) << out;

    // Custom resources: w1 owns d1 by its first owner reference, w2 owns d2 by its second,
    // w3 owns only a DaemonSet, w4 is owned itself.
    w.group = nqtest::Unique("g") + ".disc.io";
    // Group/version of the three run-unique definitions, used both in apiVersion fields and in
    // request paths.
    const std::string api = w.group + "/v1";
    // Definition names as Definition builds them: the plural, a dot, then the group.
    w.widgets = "widgets." + w.group;
    w.gadgets = "gadgets." + w.group;
    w.olds = "olds." + w.group;
    // Only the name is stored; the things definition is made in the fixed group disc.k8s.io.
    w.k8sio = "things.disc.k8s.io";
    const std::string v1 = Version("v1", true, true);
    Apply("default", Definition("widgets", "Widget", w.group, "Namespaced", "[" + v1 + "]"));
    Apply("default", Definition("gadgets", "Gadget", w.group, "Cluster", "[" + v1 + "]"));
    // The unserved, non-storage v0 is listed before v1.
    Apply("default", Definition("olds", "Old", w.group, "Namespaced", "[" + Version("v0", false, false) + ", " + v1 + "]"));
    Apply("default", Definition("things", "Thing", "disc.k8s.io", "Namespaced", "[" + v1 + "]"));
    std::string objects;
    // w1 to w3 have no owner; w4 is owned by holder.
    for (const char* name : {"w1", "w2", "w3"})
        objects += "---\napiVersion: " + api + "\nkind: Widget\nmetadata: {name: " + std::string(name) + "}\n";
    objects += "---\napiVersion: " + api + "\nkind: Widget\nmetadata: {name: w4, ownerReferences: [" + holder + "]}\n";
    objects += "---\napiVersion: " + api + "\nkind: Old\nmetadata: {name: o1}\n";
    objects += "---\napiVersion: disc.k8s.io/v1\nkind: Thing\nmetadata: {name: t1}\n";
    Apply(w.shop, objects);
    // Gadget is cluster-scoped, so it goes through the default namespace.
    Apply("default", "apiVersion: " + api + "\nkind: Gadget\nmetadata: {name: gadget1}\n");
    const std::string base = "/apis/" + api + "/namespaces/" + w.shop + "/widgets/";
    // Reads each widget's live uid, which exists only after the Apply of `objects` above.
    auto widget = [&](const char* name) { return Owner(api, "Widget", name, Uid(base + name)); };
    // d2's owner list has holder first and widget w2 second; d3 is the only DaemonSet, owned by
    // w3.
    Apply(w.shop, Workload("Deployment", "d1", "app: d1", widget("w1")) +
                      Workload("Deployment", "d2", "app: d2", holder + ", " + widget("w2")) +
                      Workload("DaemonSet", "d3", "app: d3", widget("w3")) +
                      Workload("Deployment", "d4", "app: d4", widget("w4")));
    return w;
}

}  // namespace

// The static is initialised once, on the first call. Build's EXPECT failures are therefore
// reported in whichever test or suite setup calls it first.
const World& TheWorld() {
    static const World world = Build();
    return world;
}

// `skip` is clamped to the size, so skipping 5 of 3 names erases all of them and returns an empty
// vector.
std::vector<std::string> NamesAfter(const std::vector<k8s_meta_t>& metas, size_t skip) {
    std::vector<std::string> names = Names(metas);
    names.erase(names.begin(), names.begin() + std::min(skip, names.size()));
    return names;
}

// AppsTest's setup runs first because Build talks to the cluster through Cluster().
void DiscoveryTest::SetUpTestSuite() {
    AppsTest::SetUpTestSuite();
    TheWorld();
}

}  // namespace disctest
