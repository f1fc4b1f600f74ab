// Export against the test cluster: objects it made (with server-set fields, managedFields,
// last-applied annotations and status) come out cleansed, and every manifest applies back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/manifests/ExportTestSupport.h"

namespace {

using exporttest::Apply;
using exporttest::Find;
using exporttest::Load;
using exporttest::Unique;

// The library is connected once for the whole suite. Every test resets the process-wide
// snapshotversion to v1, which other tests, such as ServedTest, change.
class Export : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nqtest::ConnectLibrary(); }
    void SetUp() override { k8sclient::snapshotversion = "v1"; }
    nqtest::TestCluster& cluster() { return nqtest::SharedCluster(); }
};

// Replaces every occurrence of from. The search resumes after the inserted text, so a replacement
// that contains from is not replaced again. Example: Replace("NS-NS", "NS", "NSX") finds 0 and
// gives "NSX-NS", searches from 3 and finds 4, giving "NSX-NSX", then searches from 7 and finds
// nothing.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Namespaced objects; NS is replaced by the test's namespace. Every one goes through
// kubectl apply, so each carries the last-applied annotation and managedFields.
const char kNamespacedObjects[] = R"(
apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
  labels: {enabled: "true"}
  annotations: {note: kept}
data: {port: "8080", answer: "yes", empty: "", text: plain}
---
apiVersion: v1
kind: Secret
metadata: {name: pull}
type: kubernetes.io/dockerconfigjson
data: {.dockerconfigjson: eyJhdXRocyI6e319}
---
apiVersion: v1
kind: Secret
metadata: {name: plain}
stringData: {password: "0123"}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: builder}
secrets: [{name: builder-token-abcde}, {name: pull}]
imagePullSecrets: [{name: pull}]
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: plainsa}
secrets: [{name: plainsa-token-abcde}]
---
apiVersion: v1
kind: Service
metadata: {name: web}
spec:
  type: NodePort
  selector: {app: web}
  ports: [{name: http, port: 80, targetPort: 8080}, {name: alt, port: 81, targetPort: 8081}]
---
apiVersion: v1
kind: Service
metadata: {name: headless}
spec:
  clusterIP: None
  selector: {app: db}
  ports: [{port: 5432}]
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
      containers: [{name: web, image: busybox, command: [sleep, "3600"]}]
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db}
spec:
  serviceName: headless
  replicas: 1
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec:
      containers:
      - name: db
        image: busybox
        command: [sleep, "3600"]
        volumeMounts: [{name: data, mountPath: /data}]
  volumeClaimTemplates:
  - metadata: {name: data}
    spec:
      accessModes: [ReadWriteOnce]
      resources: {requests: {storage: 1Gi}}
---
apiVersion: apps/v1
kind: DaemonSet
metadata: {name: agent}
spec:
  selector: {matchLabels: {app: agent}}
  template:
    metadata: {labels: {app: agent}}
    spec:
      containers: [{name: agent, image: busybox, command: [sleep, "3600"]}]
---
apiVersion: v1
kind: Pod
metadata: {name: tool, labels: {app: tool}}
spec:
  volumes:
  - name: data
    emptyDir: {}
  - name: default-token-abcde
    secret: {secretName: default-token-abcde, optional: true}
  containers:
  - name: main
    image: busybox
    command: [sleep, "3600"]
    volumeMounts:
    - {name: data, mountPath: /data}
    - {name: default-token-abcde, mountPath: /var/run/secrets/kubernetes.io/serviceaccount}
  - name: side
    image: busybox
    command: [sleep, "3600"]
    volumeMounts:
    - {name: default-token-abcde, mountPath: /var/run/secrets/kubernetes.io/serviceaccount}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: reader}
rules: [{apiGroups: [""], resources: [pods], verbs: [get, list]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: reader}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: reader}
subjects: [{kind: ServiceAccount, name: builder, namespace: NS}]
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: deny}
spec:
  podSelector: {}
  policyTypes: [Ingress]
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: web}
spec:
  rules:
  - host: web.example.com
    http:
      paths:
      - path: /
        pathType: Prefix
        backend: {service: {name: web, port: {number: 80}}}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: claim}
spec:
  accessModes: [ReadWriteOnce]
  resources: {requests: {storage: 1Gi}}
)";

// Cluster-scoped objects; CR, CRB, SC, PV and MWC are replaced by unique names.
const char kClusterObjects[] = R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: CR}
rules: [{apiGroups: [""], resources: [nodes], verbs: [get]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: CRB}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: CR}
subjects: [{kind: ServiceAccount, name: builder, namespace: NS}]
---
apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata: {name: SC}
provisioner: example.com/none
reclaimPolicy: Delete
---
apiVersion: v1
kind: PersistentVolume
metadata: {name: PV}
spec:
  capacity: {storage: 1Gi}
  accessModes: [ReadWriteOnce]
  persistentVolumeReclaimPolicy: Delete
  storageClassName: SC
  hostPath: {path: /tmp/PV}
---
apiVersion: admissionregistration.k8s.io/v1
kind: MutatingWebhookConfiguration
metadata: {name: MWC}
webhooks:
- name: mutate.example.com
  admissionReviewVersions: [v1]
  sideEffects: None
  failurePolicy: Ignore
  clientConfig: {url: "https://mutate.example.com/hook"}
  rules: [{apiGroups: [""], apiVersions: [v1], operations: [CREATE], resources: [configmaps], scope: Namespaced}]
)";

// Template of a namespaced Widget definition whose group is the GROUP placeholder. spec keeps
// unknown fields, so whatever a Widget's spec holds is stored as given.
const char kDefinition[] = R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.GROUP}
spec:
  group: GROUP
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget}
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

// A Widget whose label and spec.size are quoted "10", so tests can check that quoted values stay
// strings after export.
const char kWidget[] = R"(
apiVersion: GROUP/v1
kind: Widget
metadata: {name: w1, labels: {size: "10"}}
spec: {size: "10", colour: blue}
)";

// True when each key in path exists in turn inside a map; any step that is not a map, or lacks the
// key, gives false, and an empty path gives true. cur.reset rebinds cur to the child, because
// yaml-cpp's Node assignment would overwrite the node cur refers to.
bool Has(const YAML::Node& node, std::initializer_list<const char*> path) {
    YAML::Node cur = node;
    for (const char* key : path) {
        if (!cur.IsMap() || !cur[key].IsDefined()) return false;
        cur.reset(cur[key]);
    }
    return true;
}

// An extra check run on one exported manifest, found by kind and name.
struct KindCheck {
    const char* kind;
    // Only the Namespace check uses an empty name, and the lookup replaces it with the test's
    // namespace.
    const char* name;  // "" for the cluster-scoped name of that kind
    std::function<void(const YAML::Node&, const std::string& what)> check;
};

// The object the test made under each cluster-scoped placeholder.
struct ClusterNames {
    std::string cr, crb, sc, pv, mwc;
    // CRB is replaced first, because the CR patterns would otherwise match its first two letters.
    // CR is replaced only as "CR}" (the role's flow-style name and the binding's roleRef) or as a
    // "name: CR" line. PV is replaced only in its hostPath and flow-style name. NS is replaced
    // last.
    std::string apply(std::string text, const std::string& ns) const {
        text = Replace(text, "CRB", crb);
        text = Replace(text, "CR}", cr + "}");
        text = Replace(text, "name: CR\n", "name: " + cr + "\n");
        text = Replace(text, "SC", sc);
        text = Replace(text, "/tmp/PV", "/tmp/" + pv);
        text = Replace(text, "name: PV}", "name: " + pv + "}");
        text = Replace(text, "MWC", mwc);
        return Replace(text, "namespace: NS", "namespace: " + ns);
    }
};

// Every object is made with kubectl apply, so the cluster adds last-applied annotations,
// managedFields, server-set metadata and status. The test then checks that Export strips them and
// that the output applies again.
TEST_F(Export, RealObjectsAreCleansedAndApplyBack) {
    const std::string ns = cluster().newNamespace("export");
    // Cluster-scoped objects are not isolated by the new namespace, so each gets a name unique to
    // this run.
    ClusterNames names{Unique("cr"), Unique("crb"), Unique("sc"), Unique("pv"), Unique("mwc")};
    // The namespace is applied over with an annotation, so the Namespace rule that drops
    // annotations whole has something to drop.
    Apply(cluster(), "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + ns + "\n  annotations: {a: b}\n",
          "namespace annotation");
    const std::string group = Unique("g") + ".example.com";
    const std::string crd = "widgets." + group;
    {
        std::string out;
        exporttest::TempDir dir;
        const std::string file = dir.write("ns.yaml", Replace(kNamespacedObjects, "namespace: NS", "namespace: " + ns));
        ASSERT_EQ(cluster().kubectl("apply -n " + ns + " -f " + file, &out), 0) << out;
        const std::string clusterFile = dir.write("cluster.yaml", names.apply(kClusterObjects, ns));
        ASSERT_EQ(cluster().kubectl("apply -f " + clusterFile, &out), 0) << out;
        const std::string crdFile = dir.write("crd.yaml", Replace(kDefinition, "GROUP", group));
        ASSERT_EQ(cluster().kubectl("apply -f " + crdFile, &out), 0) << out;
        // The Widget kind is accepted only once its definition is established, so the widget is
        // applied after this wait.
        ASSERT_EQ(cluster().kubectl("wait --for condition=established --timeout=60s crd/" + crd, &out), 0) << out;
        const std::string crFile = dir.write("cr.yaml", Replace(kWidget, "GROUP", group));
        ASSERT_EQ(cluster().kubectl("apply -n " + ns + " -f " + crFile, &out), 0) << out;
    }

    // One reference per kind the table handles. A HelmChart entry is there to be skipped, and the
    // widget is named by its "crd-" plus definition-name kind.
    const std::vector<k8s_meta_t> refs = {
        {"settings", "ConfigMap", ns},       {"pull", "Secret", ns},
        {"plain", "Secret", ns},             {"builder", "ServiceAccount", ns},
        {"plainsa", "ServiceAccount", ns},   {"web", "Service", ns},
        {"headless", "Service", ns},         {"web", "Deployment", ns},
        {"db", "StatefulSet", ns},           {"agent", "DaemonSet", ns},
        {"tool", "Pod", ns},                 {"reader", "Role", ns},
        {"reader", "RoleBinding", ns},       {"deny", "NetworkPolicy", ns},
        {"web", "Ingress", ns},              {"claim", "PersistentVolumeClaim", ns},
        {ns, "Namespace", ""},               {names.cr, "ClusterRole", ""},
        {names.crb, "ClusterRoleBinding", ""}, {names.sc, "StorageClass", ""},
        {names.pv, "PersistentVolume", ""},  {names.mwc, "MutatingWebhookConfiguration", ""},
        {"rel", "HelmChart", ns},            {"w1", "crd-" + crd, ns},
        {crd, "CustomResourceDefinition", ""},
    };
    // The pair already present shows that Export appends and keeps what the vector held.
    k8s_manifests_t manifests = {{"kept`Pod`before", "kept: yes\n\n"}};
    CYmError err = K8sUtils::Export(refs, manifests);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // 25 references, with the HelmChart skipped, give 24 pairs; with the one held before, the size
    // equals refs.size().
    ASSERT_EQ(manifests.size(), refs.size()) << "one pair per object but the Helm release, after the pair held before";
    EXPECT_EQ(manifests[0].first, "kept`Pod`before");
    std::vector<std::string> expectedKeys = {"kept`Pod`before"};
    // Keys follow the order of the references, each built as FullResourceName(namespace, kind,
    // name, "").
    for (const auto& ref : refs)
        if (ref.kind != "HelmChart") expectedKeys.push_back(K8sUtils::FullResourceName(ref.ns, ref.kind, ref.name, ""));
    for (size_t i = 0; i < manifests.size(); ++i) EXPECT_EQ(manifests[i].first, expectedKeys[i]) << i;

    // Every manifest: one document, server-owned fields and status gone, two closing line feeds.
    for (size_t i = 1; i < manifests.size(); ++i) {
        const std::string& text = manifests[i].second;
        const std::string& what = manifests[i].first;
        // A text of at least three characters lets the last two be checked as line feeds and the
        // third from last as something else.
        ASSERT_GE(text.size(), 3u) << what;
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << what;
        EXPECT_NE(text[text.size() - 3], '\n') << what << ": exactly two line feeds end it";
        // No separator means a single document; no value in these objects contains three dashes.
        EXPECT_EQ(text.find("---"), std::string::npos) << what;
        const YAML::Node doc = Load(text);
        for (const char* field : {"creationTimestamp", "resourceVersion", "selfLink", "uid", "managedFields"})
            EXPECT_FALSE(Has(doc, {"metadata", field})) << what << " keeps metadata." << field;
        EXPECT_FALSE(Has(doc, {"metadata", "annotations", "kubectl.kubernetes.io/last-applied-configuration"})) << what;
        EXPECT_FALSE(Has(doc, {"status"})) << what;
    }

    // Per-kind results on real objects that mirror the CleanseCase rules.
    const std::vector<KindCheck> checks = {
        {"ConfigMap", "settings",
         [](const YAML::Node& d, const std::string& w) {
             EXPECT_EQ(d["metadata"]["annotations"]["note"].as<std::string>(), "kept") << w;
             // yaml-cpp tags a quoted scalar "!" and a plain one "?", so "!" proves the value is
             // still quoted.
             EXPECT_EQ(d["data"]["port"].Tag(), "!") << w << ": a quoted number stays quoted";
             EXPECT_EQ(d["metadata"]["labels"]["enabled"].Tag(), "!") << w;
         }},
        {"ServiceAccount", "builder",
         [](const YAML::Node& d, const std::string& w) {
             // builder listed its token secret and pull; only pull, which imagePullSecrets names,
             // remains.
             ASSERT_TRUE(d["secrets"].IsSequence()) << w;
             ASSERT_EQ(d["secrets"].size(), 1u) << w;
             EXPECT_EQ(d["secrets"][0]["name"].as<std::string>(), "pull") << w;
             EXPECT_EQ(d["imagePullSecrets"].size(), 1u) << w;
         }},
        {"ServiceAccount", "plainsa", [](const YAML::Node& d, const std::string& w) { EXPECT_FALSE(Has(d, {"secrets"})) << w; }},
        {"Service", "web",
         [](const YAML::Node& d, const std::string& w) {
             // The server gave this NodePort Service an address and node ports; all of them go,
             // while type and both ports remain.
             EXPECT_FALSE(Has(d, {"spec", "clusterIP"})) << w;
             EXPECT_FALSE(Has(d, {"spec", "clusterIPs"})) << w;
             ASSERT_EQ(d["spec"]["ports"].size(), 2u) << w;
             for (const auto& port : d["spec"]["ports"]) EXPECT_FALSE(Has(port, {"nodePort"})) << w;
             EXPECT_EQ(d["spec"]["type"].as<std::string>(), "NodePort") << w;
         }},
        {"Service", "headless",
         [](const YAML::Node& d, const std::string& w) { EXPECT_EQ(d["spec"]["clusterIP"].as<std::string>(), "None") << w; }},
        {"Deployment", "web",
         [](const YAML::Node& d, const std::string& w) {
             EXPECT_FALSE(Has(d, {"spec", "template", "metadata", "creationTimestamp"})) << w;
         }},
        {"StatefulSet", "db",
         [](const YAML::Node& d, const std::string& w) {
             EXPECT_FALSE(Has(d, {"spec", "template", "metadata", "creationTimestamp"})) << w;
             for (const auto& claim : d["spec"]["volumeClaimTemplates"]) {
                 EXPECT_FALSE(Has(claim, {"metadata", "creationTimestamp"})) << w;
                 EXPECT_FALSE(Has(claim, {"status"})) << w;
             }
         }},
        {"Pod", "tool",
         [](const YAML::Node& d, const std::string& w) {
             // The side container mounted only the token, so once that mount goes its volumeMounts
             // key goes too.
             EXPECT_FALSE(Has(d, {"spec", "nodeName"})) << w;
             for (const auto& volume : d["spec"]["volumes"])
                 EXPECT_NE(volume["name"].as<std::string>(), "default-token-abcde") << w;
             const YAML::Node containers = d["spec"]["containers"];
             ASSERT_EQ(containers.size(), 2u) << w;
             for (const auto& mount : containers[0]["volumeMounts"])
                 EXPECT_NE(mount["name"].as<std::string>(), "default-token-abcde") << w;
             EXPECT_FALSE(Has(containers[1], {"volumeMounts"})) << w << ": the side container mounted the token only";
         }},
        {"PersistentVolumeClaim", "claim",
         [](const YAML::Node& d, const std::string& w) { EXPECT_FALSE(Has(d, {"metadata", "annotations"})) << w; }},
        {"Namespace", "",
         [](const YAML::Node& d, const std::string& w) { EXPECT_FALSE(Has(d, {"metadata", "annotations"})) << w; }},
        {"Ingress", "web",
         [](const YAML::Node& d, const std::string& w) {
             // The default connection serves Ingress at v1, so it is exported at v1; the v1beta1
             // case is IngressFromV1beta1WhereV1IsNotServed.
             EXPECT_EQ(d["apiVersion"].as<std::string>(), "networking.k8s.io/v1") << w << ": v1 where it is served";
         }},
    };
    for (const auto& c : checks) {
        // The empty name stands for the Namespace object, whose name is ns.
        const std::string name = *c.name ? c.name : ns;
        const std::string text = Find(manifests, c.kind, name);
        ASSERT_FALSE(text.empty()) << c.kind << " " << name;
        c.check(Load(text), std::string(c.kind) + " " + name);
    }
    // The custom resource's key uses its crd- kind, while the manifest keeps kind Widget and the
    // quoted spec.size.
    const std::string widget = Find(manifests, "crd-" + crd, "w1");
    ASSERT_FALSE(widget.empty()) << "a custom resource is keyed by its crd- kind";
    EXPECT_EQ(Load(widget)["kind"].as<std::string>(), "Widget");
    EXPECT_EQ(Load(widget)["spec"]["size"].Tag(), "!");

    // The proof: every manifest applies to a fresh namespace (cluster-scoped ones under new names).
    const std::string target = cluster().newNamespace("exportback");
    for (size_t i = 1; i < manifests.size(); ++i) {
        const YAML::Node doc = Load(manifests[i].second);
        std::string text = manifests[i].second;
        if (doc["kind"].as<std::string>() == "CustomResourceDefinition") {
            // Its name is fixed by its group and plural: it applies over itself.
        } else if (Has(doc, {"metadata", "namespace"})) {
            // A namespaced manifest moves to the target namespace by rewriting its block-style
            // namespace line.
            text = Replace(text, "namespace: " + ns + "\n", "namespace: " + target + "\n");
        } else {
            const std::string name = doc["metadata"]["name"].as<std::string>();
            // A cluster-scoped manifest gets a new unique name made from the first 20 characters
            // of the old one, so it does not apply over the original. Every "name: <old>" line is
            // rewritten.
            text = Replace(text, "name: " + name + "\n", "name: " + Unique(name.substr(0, 20) + "-back") + "\n");
        }
        Apply(cluster(), text, manifests[i].first);
    }
}

// a and c exist and b does not, so a failure in the middle must stop before c is read.
TEST_F(Export, ErrorsStopAtTheFirstFailingReference) {
    const std::string ns = cluster().newNamespace("exporterr");
    Apply(cluster(), "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: " + ns + "}\ndata: {k: v}\n", "a");
    Apply(cluster(), "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: " + ns + "}\ndata: {k: v}\n", "c");
    const std::string cr = Unique("cr");
    Apply(cluster(), "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: " + cr + "}\nrules: []\n",
          "cluster role");
    const std::string group = Unique("g") + ".example.com";
    {
        std::string out;
        ASSERT_EQ(exporttest::KubectlWithFile(cluster(), "apply", Replace(kDefinition, "GROUP", group), &out), 0) << out;
        ASSERT_EQ(cluster().kubectl("wait --for condition=established --timeout=60s crd/widgets." + group, &out), 0) << out;
    }

    struct Case {
        const char* what;
        std::vector<k8s_meta_t> refs;
        int32_t errNo;          // 0: success
        std::string message;    // part of the error text
        std::vector<std::string> keys;  // keys appended
    };
    // Arguments are taken as name, kind and namespace, and passed to FullResourceName as
    // namespace, kind, name.
    const auto K = [](const std::string& n, const std::string& k, const std::string& s) {
        return K8sUtils::FullResourceName(s, k, n, "");
    };
    // Kind matching is exact, so lower case or a leading blank is unrecognized (errno 22).
    // Duplicates give two pairs, and each missing kind has its own not-found wording. A custom
    // resource of an unknown definition fails with -1. An empty namespace is keyed "default".
    const std::vector<Case> cases = {
        {"empty list", {}, 0, "", {}},
        {"a missing object in the middle", {{"a", "ConfigMap", ns}, {"b", "ConfigMap", ns}, {"c", "ConfigMap", ns}}, 22,
         "App [" + K("b", "ConfigMap", ns) + "] not found", {K("a", "ConfigMap", ns)}},
        {"a kind in lower case", {{"a", "ConfigMap", ns}, {"a", "configmap", ns}}, 22, "fail to recognize kind configmap",
         {K("a", "ConfigMap", ns)}},
        {"a kind with blanks", {{"a", " ConfigMap", ns}}, 22, "fail to recognize kind  ConfigMap", {}},
        {"the same object twice", {{"a", "ConfigMap", ns}, {"a", "ConfigMap", ns}}, 0, "",
         {K("a", "ConfigMap", ns), K("a", "ConfigMap", ns)}},
        {"a Helm release is skipped", {{"rel", "HelmChart", ns}, {"a", "ConfigMap", ns}}, 0, "", {K("a", "ConfigMap", ns)}},
        {"a missing claim", {{"nope", "PersistentVolumeClaim", ns}}, 22,
         "pvc [" + K("nope", "PersistentVolumeClaim", ns) + "] not found", {}},
        {"a missing webhook configuration", {{"nope", "MutatingWebhookConfiguration", ""}}, 22,
         "MutatingWebhookConfiguration [" + K("nope", "MutatingWebhookConfiguration", "") + "] not found", {}},
        {"a missing definition object", {{"nope.example.com", "CustomResourceDefinition", ""}}, 22,
         "crd [" + K("nope.example.com", "CustomResourceDefinition", "") + "] not found", {}},
        {"a custom resource of a missing definition", {{"x", "crd-nope.example.com", ns}}, -1, "api failed", {}},
        {"a custom resource that does not exist", {{"nope", "crd-widgets." + group, ns}}, 22, "cr [nope] not found", {}},
        {"an empty namespace is keyed default", {{cr, "ClusterRole", ""}}, 0, "", {"default`ClusterRole`" + cr}},
    };
    hoststub::CaptureLog log;
    for (const auto& c : cases) {
        // A fresh vector per case, so the compared keys are only those that case appended.
        k8s_manifests_t manifests;
        const long before = cluster().lastRequest();
        CYmError err = K8sUtils::Export(c.refs, manifests);
        // No request after the mark may reach configmaps/c; this proves the export stopped at b.
        for (const auto& r : cluster().requests(before))
            EXPECT_EQ(r.path.find("/configmaps/c"), std::string::npos) << c.what << ": read after the failure";
        if (c.errNo == 0) {
            EXPECT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
        } else {
            ASSERT_TRUE(err.IsError()) << c.what;
            EXPECT_EQ(RJErrorUtil::GetErrNo(err), c.errNo) << c.what;
            EXPECT_NE(err.AsString().find(c.message), std::string::npos) << c.what << ": " << err.AsString();
        }
        std::vector<std::string> keys;
        for (const auto& pair : manifests) keys.push_back(pair.first);
        // The keys must match exactly, including on error: the pairs read before the failure stay
        // in the vector.
        EXPECT_EQ(keys, c.keys) << c.what;
    }
}

// A kind outside the table (a Helm release's manifest names it by its plain kind) is read as
// the server serves it, found through discovery, and cleansed as the others: a custom
// resource as the custom resources are, under its definition's kind; a kind the server does
// not serve fails naming it, as before.
TEST_F(Export, KindsOutsideTheTableAsTheServerServesThem) {
    // Kinds outside the table are found through discovery, not through a call per kind.
    const std::string ns = cluster().newNamespace("exportserved");
    // Two groups serve Widget; w1 is of the one listed last, and each group has a w2.
    const std::string first = "a" + Unique("g") + ".example.com";
    const std::string group = "z" + Unique("g") + ".example.com";
    // Both groups get the definition and a w2 in ns; only group also gets w1, below.
    for (const std::string& g : {first, group}) {
        std::string out;
        ASSERT_EQ(exporttest::KubectlWithFile(cluster(), "apply", Replace(kDefinition, "GROUP", g), &out), 0) << out;
        ASSERT_EQ(cluster().kubectl("wait --for condition=established --timeout=60s crd/widgets." + g, &out), 0) << out;
        const std::string widget = Replace(kWidget, "GROUP", g);
        Apply(cluster(), Replace(Replace(widget, "name: w1", "name: w2"), "metadata: {", "metadata: {namespace: " + ns + ", "),
              "widget-" + g);
    }
    Apply(cluster(), Replace(Replace(kWidget, "GROUP", group), "metadata: {", "metadata: {namespace: " + ns + ", "),
          "widget");
    // A reference whose record names the group and version it was made in.
    const auto Made = [](k8s_meta_t ref, const std::string& apiVersion) {
        ref.apiVersion = apiVersion;
        return ref;
    };
    // Endpoints is a core kind outside the table.
    Apply(cluster(),
          "apiVersion: v1\nkind: Endpoints\nmetadata: {name: db, namespace: " + ns +
              "}\nsubsets: [{addresses: [{ip: 10.1.2.3}], ports: [{port: 5432}]}]\n",
          "endpoints");
    // A cluster-scoped kind outside the table; its case passes a namespace that the read must not
    // use.
    const std::string hook = Unique("vwc");
    Apply(cluster(),
          "apiVersion: admissionregistration.k8s.io/v1\nkind: ValidatingWebhookConfiguration\nmetadata: {name: " + hook +
              "}\nwebhooks: [{name: check.example.com, admissionReviewVersions: [v1], sideEffects: None, clientConfig: "
              "{url: 'https://check.example.com/'}}]\n",
          "webhook");
    const auto K = [](const std::string& n, const std::string& k, const std::string& s) {
        return K8sUtils::FullResourceName(s, k, n, "");
    };
    struct Case {
        const char* what;
        k8s_meta_t ref;
        int32_t errNo;        // 0: success
        std::string message;  // part of the error text
        std::string key;      // the key appended
        std::string field;    // a field of the object that the manifest holds
        std::string path;     // the object's read
    };
    // A record naming a group picks that group, even when the recorded version is no longer
    // served, in which case the served v1 is read. A plain kind takes the group where w1 exists. A
    // kind recorded in a group that does not serve it fails rather than falling back to the core
    // group.
    const std::vector<Case> cases = {
        {"a custom resource by its plain kind, of one of two groups", {"w1", "Widget", ns}, 0, "", K("w1", "crd-widgets." + group, ns), "spec",
         "/apis/" + group + "/v1/namespaces/" + ns + "/widgets/w1"},
        {"of the group its record names, where another group has one of that name", Made({"w2", "Widget", ns}, group + "/v1"),
         0, "", K("w2", "crd-widgets." + group, ns), "spec", "/apis/" + group + "/v1/namespaces/" + ns + "/widgets/w2"},
        {"of that group when the version its record names is served no more", Made({"w2", "Widget", ns}, group + "/v1beta1"),
         0, "", K("w2", "crd-widgets." + group, ns), "spec", "/apis/" + group + "/v1/namespaces/" + ns + "/widgets/w2"},
        {"of the group listed first, where that is the one its record names", Made({"w2", "Widget", ns}, first + "/v1"), 0,
         "", K("w2", "crd-widgets." + first, ns), "spec", "/apis/" + first + "/v1/namespaces/" + ns + "/widgets/w2"},
        {"a kind its record names in a group that does not serve it", Made({"db", "Endpoints", ns}, group + "/v1"), 22,
         "fail to recognize kind Endpoints", "", "", ""},
        {"a kind of the core group", {"db", "Endpoints", ns}, 0, "", K("db", "Endpoints", ns), "subsets",
         "/api/v1/namespaces/" + ns + "/endpoints/db"},
        {"a cluster-scoped kind, recorded in the release's namespace", {hook, "ValidatingWebhookConfiguration", ns}, 0,
         "", K(hook, "ValidatingWebhookConfiguration", ns), "webhooks",
         "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/" + hook},
        {"a missing object of a served kind", {"nope", "Endpoints", ns}, 22, "App [" + K("nope", "Endpoints", ns) + "] not found",
         "", "", ""},
        {"a kind the server does not serve", {"x", "Gadget", ns}, 22, "fail to recognize kind Gadget", "", "", ""},
    };
    hoststub::CaptureLog log;
    for (const auto& c : cases) {
        k8s_manifests_t manifests;
        const long before = cluster().lastRequest();
        CYmError err = K8sUtils::Export({c.ref}, manifests);
        // A failure appends nothing.
        if (c.errNo != 0) {
            ASSERT_TRUE(err.IsError()) << c.what;
            EXPECT_EQ(RJErrorUtil::GetErrNo(err), c.errNo) << c.what;
            EXPECT_NE(err.AsString().find(c.message), std::string::npos) << c.what << ": " << err.AsString();
            EXPECT_TRUE(manifests.empty()) << c.what;
            continue;
        }
        ASSERT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
        ASSERT_EQ(manifests.size(), 1u) << c.what;
        EXPECT_EQ(manifests[0].first, c.key) << c.what;
        const YAML::Node doc = Load(manifests[0].second);
        // The manifest keeps the plain kind, although its key uses the definition's crd- kind.
        EXPECT_EQ(doc["kind"].as<std::string>(), c.ref.kind) << c.what;
        EXPECT_TRUE(Has(doc, {c.field.c_str()})) << c.what << ": " << manifests[0].second;
        for (const char* gone : {"uid", "resourceVersion", "creationTimestamp", "managedFields"})
            EXPECT_FALSE(Has(doc, {"metadata", gone})) << c.what << ": " << gone;
        bool read = false;
        for (const auto& r : cluster().requests(before))
            read = read || (r.method == "GET" && r.path.rfind(c.path, 0) == 0);
        EXPECT_TRUE(read) << c.what;
    }
}

// Discovery that cannot tell fails the export with the server's answer, not as a kind it does
// not know; asked again, the export reads the object.
TEST_F(Export, DiscoveryThatCannotTellIsNoUnknownKind) {
    const std::string ns = cluster().newNamespace("exportuntold");
    Apply(cluster(),
          "apiVersion: v1\nkind: Endpoints\nmetadata: {name: db, namespace: " + ns +
              "}\nsubsets: [{addresses: [{ip: 10.1.2.3}], ports: [{port: 5432}]}]\n",
          "endpoints");
    hoststub::CaptureLog log;
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/api/v1/?";
    fault.status = 503;
    cluster().addFault(fault);
    k8s_manifests_t manifests;
    CYmError err = K8sUtils::Export({{"db", "Endpoints", ns}}, manifests);
    // Faults are cleared before the assertions, so a failing assertion cannot leave the fault in
    // place for the second export.
    cluster().clearFaults();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1) << err.AsString();
    EXPECT_NE(err.AsString().find("cannot tell what v1 serves"), std::string::npos) << err.AsString();
    EXPECT_TRUE(manifests.empty());
    err = K8sUtils::Export({{"db", "Endpoints", ns}}, manifests);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests[0].first, K8sUtils::FullResourceName(ns, "Endpoints", "db", ""));
}

// The table's kinds are read as before: through their own calls, without asking discovery.
TEST_F(Export, TableKindsAskNoDiscovery) {
    const std::string ns = cluster().newNamespace("exporttable");
    Apply(cluster(), "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: " + ns + "}\ndata: {k: v}\n", "a");
    Apply(cluster(),
          "apiVersion: v1\nkind: Service\nmetadata: {name: s, namespace: " + ns + "}\nspec: {ports: [{port: 80}]}\n",
          "service");
    const long before = cluster().lastRequest();
    k8s_manifests_t manifests;
    CYmError err = K8sUtils::Export({{"rel", "HelmChart", ns}, {"a", "ConfigMap", ns}, {"s", "Service", ns}}, manifests);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const auto requests = cluster().requests(before);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/v1/namespaces/" + ns + "/configmaps/a");
    EXPECT_EQ(requests[1].path, "/api/v1/namespaces/" + ns + "/services/s");
}

// Faults, the switch and the connection are restored before any assertion, so an early return
// cannot leave the older cluster in place for later tests.
TEST_F(Export, IngressFromV1beta1WhereV1IsNotServed) {
    const std::string ns = cluster().newNamespace("exporting");
    Apply(cluster(),
          "apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata: {name: web, namespace: " + ns +
              "}\nspec:\n  rules:\n  - http:\n      paths:\n      - path: /\n        pathType: Prefix\n"
              "        backend: {service: {name: web, port: {number: 80}}}\n",
          "ingress");
    hoststub::CaptureLog log;
    cluster().setSwitch("ingress_v1beta1", true);
    // A cluster older than 1.19: its networking.k8s.io/v1 knows no Ingress.
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/apis/networking.k8s.io/v1/?";
    // The 404 is given on every discovery request until clearFaults.
    fault.times = -1;
    fault.status = 404;
    cluster().addFault(fault);
    // A connection learns what is served once: connect anew to meet the older cluster.
    nqtest::ConnectLibrary();
    const long before = cluster().lastRequest();
    k8s_manifests_t manifests;
    CYmError err = K8sUtils::Export({{"web", "Ingress", ns}}, manifests);
    cluster().clearFaults();
    cluster().setSwitch("ingress_v1beta1", false);
    nqtest::ConnectLibrary();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(Load(manifests[0].second)["apiVersion"].as<std::string>(), "networking.k8s.io/v1beta1");
    const auto requests = cluster().requests(before);
    // Two requests: discovery, then the read, which must go to the v1beta1 path.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/apis/networking.k8s.io/v1beta1/namespaces/" + ns + "/ingresses/web");
}

}  // namespace
