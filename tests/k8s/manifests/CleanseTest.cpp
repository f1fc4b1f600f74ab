// Cleansing and YAML-to-JSON on hand-written objects: exact output for each kind's rule.
// The same rules on objects the test cluster made are in ExportTest.cpp.
#include <gtest/gtest.h>

#include <string>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"

namespace {

// Shows how metadata is cleansed. uid, resourceVersion, creationTimestamp, selfLink, managedFields
// and finalizers are dropped, while generation, labels and the key order stay. Only the
// last-applied annotation goes, and a map it empties is written as {}. A PersistentVolumeClaim or
// Namespace loses annotations whole, and status is dropped.
struct CleanseCase {
    const char* what;
    std::string input;
    std::string expected;  // without the closing "\n\n"
};

// Value-parameterized over kCleanseCases. The Job and snapshot cases depend on apiVersion as well
// as kind. A batch/v1 Job without manualSelector loses its selector and the controller-uid and
// job-name labels, both plain and batch.kubernetes.io-prefixed, while a Job of another group is
// left alone. A v1beta1 VolumeSnapshot's source becomes volumeSnapshotContentName from
// status.boundVolumeSnapshotContentName, and a v1alpha1 one loses its source. A
// VolumeSnapshotContent keeps only the name and namespace of volumeSnapshotRef, plus the handles
// it needs.
class Cleanse : public ::testing::TestWithParam<CleanseCase> {};

TEST_P(Cleanse, Output) {
    const CleanseCase& c = GetParam();
    // The output starts non-empty, which shows that CleanseConfig replaces it instead of
    // appending.
    std::string out = "untouched";
    CYmError err = K8sUtils::CleanseConfig(c.input, out);
    ASSERT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
    // Every successful result ends in exactly two line feeds, which the table leaves out of
    // expected.
    EXPECT_EQ(out, c.expected + "\n\n") << c.what;
}

// Expected texts follow the emitter. Block sequences are re-indented under their key, flow
// sequences such as [ReadWriteOnce] stay in flow, null becomes ~, and a single-quoted '~' becomes
// "~". A scalar quoted in the input stays quoted, so "true" and "8080" remain strings. Non-ASCII
// text in a double-quoted scalar is written escaped (é as \xe9), but it stays raw in a plain
// scalar. Only the first of several documents is read.
const CleanseCase kCleanseCases[] = {
    {"metadata fields the server owns go, the rest keeps its order",
     "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n  namespace: n\n  uid: 1-2\n  resourceVersion: \"7\"\n"
     "  creationTimestamp: \"2024-01-01T00:00:00Z\"\n  selfLink: /api/v1/x\n  generation: 3\n"
     "  managedFields:\n  - manager: kubectl\n  labels:\n    a: b\ndata:\n  k: v\n",
     "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n  namespace: n\n  generation: 3\n  labels:\n    a: b\n"
     "data:\n  k: v"},
    {"quoted scalars stay strings",
     "kind: ConfigMap\nmetadata:\n  name: c\n  labels:\n    on: \"true\"\ndata:\n  port: \"8080\"\n  n: '~'\n  plain: x\n"
     "  empty: \"\"\n  nul: null\n",
     "kind: ConfigMap\nmetadata:\n  name: c\n  labels:\n    on: \"true\"\ndata:\n  port: \"8080\"\n  n: \"~\"\n  plain: x\n"
     "  empty: \"\"\n  nul: ~"},
    {"only the last-applied annotation goes; an emptied map stays",
     "kind: Deployment\nmetadata:\n  name: d\n  annotations:\n    kubectl.kubernetes.io/last-applied-configuration: "
     "\"{}\"\n",
     "kind: Deployment\nmetadata:\n  name: d\n  annotations:\n    {}"},
    {"other annotations stay",
     "kind: Secret\nmetadata:\n  name: s\n  annotations:\n    a: b\n    kubectl.kubernetes.io/last-applied-configuration: x\n"
     "data:\n  k: dg==\ntype: Opaque\n",
     "kind: Secret\nmetadata:\n  name: s\n  annotations:\n    a: b\ndata:\n  k: dg==\ntype: Opaque"},
    {"no annotations: none are added",
     "kind: Role\nmetadata:\n  name: r\nrules: []\n",
     "kind: Role\nmetadata:\n  name: r\nrules: []"},
    {"a claim loses its annotations whole, and its status",
     "kind: PersistentVolumeClaim\nmetadata:\n  name: p\n  annotations:\n    pv.kubernetes.io/bind-completed: \"yes\"\n"
     "spec:\n  volumeName: pv1\nstatus:\n  phase: Bound\n",
     "kind: PersistentVolumeClaim\nmetadata:\n  name: p\nspec:\n  volumeName: pv1"},
    {"a namespace loses its annotations whole",
     "kind: Namespace\nmetadata:\n  name: x\n  annotations:\n    a: b\n",
     "kind: Namespace\nmetadata:\n  name: x"},
    {"Deployment pod template timestamp",
     "kind: Deployment\nmetadata:\n  name: d\nspec:\n  template:\n    metadata:\n      creationTimestamp: null\n"
     "      labels:\n        app: d\nstatus:\n  replicas: 1\n",
     "kind: Deployment\nmetadata:\n  name: d\nspec:\n  template:\n    metadata:\n      labels:\n        app: d"},
    {"DaemonSet pod template is not touched",
     "kind: DaemonSet\nmetadata:\n  name: d\nspec:\n  template:\n    metadata:\n      creationTimestamp: null\n",
     "kind: DaemonSet\nmetadata:\n  name: d\nspec:\n  template:\n    metadata:\n      creationTimestamp: ~"},
    {"StatefulSet claim templates",
     "kind: StatefulSet\nmetadata:\n  name: s\nspec:\n  template:\n    metadata:\n      creationTimestamp: null\n"
     "  volumeClaimTemplates:\n  - metadata:\n      name: data\n      creationTimestamp: null\n    spec:\n"
     "      accessModes: [ReadWriteOnce]\n    status:\n      phase: Pending\n",
     "kind: StatefulSet\nmetadata:\n  name: s\nspec:\n  template:\n    metadata:\n      {}\n  volumeClaimTemplates:\n"
     "    - metadata:\n        name: data\n      spec:\n        accessModes: [ReadWriteOnce]"},
    {"Pod: token volume and its mounts go; the second container loses volumeMounts",
     "kind: Pod\nmetadata:\n  name: p\nspec:\n  nodeName: n1\n  volumes:\n  - name: data\n    emptyDir: {}\n"
     "  - name: default-token-abc\n    secret:\n      secretName: default-token-abc\n  containers:\n  - name: a\n"
     "    volumeMounts:\n    - name: data\n      mountPath: /d\n    - name: default-token-abc\n      mountPath: /t\n"
     "  - name: b\n    volumeMounts:\n    - name: default-token-abc\n      mountPath: /t\n  initContainers:\n"
     "  - name: i\n    volumeMounts:\n    - name: default-token-abc\n      mountPath: /t\n",
     "kind: Pod\nmetadata:\n  name: p\nspec:\n  volumes:\n    - name: data\n      emptyDir: {}\n  containers:\n"
     "    - name: a\n      volumeMounts:\n        - name: data\n          mountPath: /d\n    - name: b\n"
     "  initContainers:\n    - name: i\n      volumeMounts:\n        - name: default-token-abc\n          mountPath: /t"},
    {"Pod without a token volume keeps volumes and mounts",
     "kind: Pod\nmetadata:\n  name: p\nspec:\n  volumes:\n  - name: data\n    emptyDir: {}\n  containers:\n"
     "  - name: a\n    volumeMounts:\n    - name: data\n      mountPath: /d\n",
     "kind: Pod\nmetadata:\n  name: p\nspec:\n  volumes:\n    - name: data\n      emptyDir: {}\n  containers:\n"
     "    - name: a\n      volumeMounts:\n        - name: data\n          mountPath: /d"},
    {"Pod whose only volume is the token loses spec.volumes",
     "kind: Pod\nmetadata:\n  name: p\nspec:\n  volumes:\n  - name: default-token-x\n    secret: {}\n  containers:\n"
     "  - name: a\n    image: busybox\n",
     "kind: Pod\nmetadata:\n  name: p\nspec:\n  containers:\n    - name: a\n      image: busybox"},
    {"ServiceAccount keeps only the pull secrets it names",
     "kind: ServiceAccount\nmetadata:\n  name: sa\nsecrets:\n- name: sa-token-x\n- name: pull\nimagePullSecrets:\n"
     "- name: pull\n- name: gone\n- {}\n",
     "kind: ServiceAccount\nmetadata:\n  name: sa\nsecrets:\n  - name: pull\nimagePullSecrets:\n  - name: pull\n"
     "  - name: gone\n  - {}"},
    {"ServiceAccount without pull secrets loses secrets",
     "kind: ServiceAccount\nmetadata:\n  name: sa\nsecrets:\n- name: sa-token-x\n",
     "kind: ServiceAccount\nmetadata:\n  name: sa"},
    {"Service with an address loses it and its node ports",
     "kind: Service\nmetadata:\n  name: s\nspec:\n  clusterIP: 10.0.0.7\n  clusterIPs:\n  - 10.0.0.7\n"
     "  type: NodePort\n  ports:\n  - port: 80\n    nodePort: 30080\n  - port: 81\n    nodePort: 30081\nstatus:\n"
     "  loadBalancer: {}\n",
     "kind: Service\nmetadata:\n  name: s\nspec:\n  type: NodePort\n  ports:\n    - port: 80\n    - port: 81"},
    {"headless Service keeps clusterIP None",
     "kind: Service\nmetadata:\n  name: s\nspec:\n  clusterIP: None\n  clusterIPs:\n  - None\n  ports:\n  - port: 80\n",
     "kind: Service\nmetadata:\n  name: s\nspec:\n  clusterIP: None\n  clusterIPs:\n    - None\n  ports:\n    - port: 80"},
    {"VolumeSnapshot v1beta1 names its bound content",
     "apiVersion: snapshot.storage.k8s.io/v1beta1\nkind: VolumeSnapshot\nmetadata:\n  name: s\nspec:\n  source:\n"
     "    persistentVolumeClaimName: c\n  volumeSnapshotClassName: k\nstatus:\n"
     "  boundVolumeSnapshotContentName: snapcontent-1\n  readyToUse: true\n",
     "apiVersion: snapshot.storage.k8s.io/v1beta1\nkind: VolumeSnapshot\nmetadata:\n  name: s\nspec:\n  source:\n"
     "    volumeSnapshotContentName: snapcontent-1\n  volumeSnapshotClassName: k"},
    {"VolumeSnapshot v1alpha1 loses its source",
     "apiVersion: snapshot.storage.k8s.io/v1alpha1\nkind: VolumeSnapshot\nmetadata:\n  name: s\nspec:\n  source:\n"
     "    name: c\n    kind: PersistentVolumeClaim\n  snapshotContentName: x\n",
     "apiVersion: snapshot.storage.k8s.io/v1alpha1\nkind: VolumeSnapshot\nmetadata:\n  name: s\nspec:\n"
     "  snapshotContentName: x"},
    {"VolumeSnapshotContent v1 points at the storage snapshot",
     "apiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshotContent\nmetadata:\n  name: c\nspec:\n"
     "  deletionPolicy: Delete\n  driver: d\n  source:\n    volumeHandle: vol-1\n  volumeSnapshotRef:\n"
     "    name: s\n    namespace: n\n    uid: u\n    resourceVersion: \"9\"\nstatus:\n  snapshotHandle: snap-1\n",
     "apiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshotContent\nmetadata:\n  name: c\nspec:\n"
     "  deletionPolicy: Delete\n  driver: d\n  source:\n    snapshotHandle: snap-1\n  volumeSnapshotRef:\n"
     "    name: s\n    namespace: n"},
    {"VolumeSnapshotContent v1alpha1",
     "apiVersion: snapshot.storage.k8s.io/v1alpha1\nkind: VolumeSnapshotContent\nmetadata:\n  name: c\nspec:\n"
     "  persistentVolumeRef:\n    name: pv\n  volumeSnapshotRef:\n    name: s\n    uid: u\n    resourceVersion: \"9\"\n"
     "  csiVolumeSnapshotSource:\n    driver: d\n    snapshotHandle: h\n    creationTime: 1\n    restoreSize: 2\n",
     "apiVersion: snapshot.storage.k8s.io/v1alpha1\nkind: VolumeSnapshotContent\nmetadata:\n  name: c\nspec:\n"
     "  volumeSnapshotRef:\n    name: s\n  csiVolumeSnapshotSource:\n    driver: d\n    snapshotHandle: h"},
    {"a Service without a cluster IP (ExternalName) stays as it is",
     "kind: Service\nmetadata:\n  name: s\nspec:\n  type: ExternalName\n  externalName: db.example.com\n"
     "  ports:\n  - port: 80\n",
     "kind: Service\nmetadata:\n  name: s\nspec:\n  type: ExternalName\n  externalName: db.example.com\n"
     "  ports:\n    - port: 80"},
    {"finalizers name controllers of the source cluster: they are not carried",
     "kind: ConfigMap\nmetadata:\n  name: c\n  finalizers:\n  - example.com/keep\n  labels:\n    a: b\ndata:\n"
     "  k: v\n",
     "kind: ConfigMap\nmetadata:\n  name: c\n  labels:\n    a: b\ndata:\n  k: v"},
    // U+2028, U+2029 and U+0085 are line breaks to a YAML 1.1 reader (the API server's) and
    // not to a YAML 1.2 one: escaped, the text reads the same to both.
    {"YAML 1.1 line breaks are written escaped, in keys and values",
     "kind: ConfigMap\nmetadata:\n  name: c\n  annotations:\n    \"k\\Lk\": \"a\\L  b\"\ndata:\n"
     "  v: \"x \\P y\xc2\x85z caf\xc3\xa9\"\n  w: caf\xc3\xa9\n",
     "kind: ConfigMap\nmetadata:\n  name: c\n  annotations:\n    \"k\\u2028k\": \"a\\u2028  b\"\ndata:\n"
     "  v: \"x \\u2029 y\\x85z caf\\xe9\"\n  w: caf\xc3\xa9"},
    {"a Job loses the selector and pod labels the server made from its uid",
     "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: j\nspec:\n  selector:\n    matchLabels:\n"
     "      batch.kubernetes.io/controller-uid: u1\n  template:\n    metadata:\n      labels:\n        app: j\n"
     "        controller-uid: u1\n        batch.kubernetes.io/controller-uid: u1\n        job-name: j\n"
     "        batch.kubernetes.io/job-name: j\n    spec:\n      restartPolicy: Never\nstatus:\n  succeeded: 1\n",
     "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: j\nspec:\n  template:\n    metadata:\n      labels:\n"
     "        app: j\n    spec:\n      restartPolicy: Never"},
    {"a Job that chose its selector keeps it",
     "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: j\nspec:\n  manualSelector: true\n  selector:\n"
     "    matchLabels:\n      job-name: j\n  template:\n    metadata:\n      labels:\n        job-name: j\n",
     "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: j\nspec:\n  manualSelector: true\n  selector:\n"
     "    matchLabels:\n      job-name: j\n  template:\n    metadata:\n      labels:\n        job-name: j"},
    {"a custom resource of kind Job is another group's: kept as it is",
     "apiVersion: example.com/v1\nkind: Job\nmetadata:\n  name: j\nspec:\n  selector:\n    job-name: j\n",
     "apiVersion: example.com/v1\nkind: Job\nmetadata:\n  name: j\nspec:\n  selector:\n    job-name: j"},
    {"only the first document is read",
     "kind: ConfigMap\nmetadata:\n  name: a\n---\nkind: ConfigMap\nmetadata:\n  name: b\n",
     "kind: ConfigMap\nmetadata:\n  name: a"},
};

// Workload rules checked by the cases. Deployment and StatefulSet templates lose
// creationTimestamp, as do claim templates (which also lose status), but a DaemonSet's is kept. A
// Pod loses nodeName and the default-token volume with its mounts in containers, not in
// initContainers; an emptied volumes or volumeMounts list is removed. A ServiceAccount keeps only
// the secrets that imagePullSecrets names. A Service with an assigned clusterIP loses it,
// clusterIPs and every nodePort. A clusterIP of None, or no clusterIP at all, stays.
INSTANTIATE_TEST_SUITE_P(Kinds, Cleanse, ::testing::ValuesIn(kCleanseCases));

// One input that CleanseConfig must reject.
struct CleanseFailure {
    const char* what;
    std::string input;
    // When true, the input follows ". config: " in the message. When false, the message ends right
    // after it, as for unparsable input and for the Secret case, whose text stays out even though
    // its reason matches the Pod case's.
    bool inputInMessage;
    std::string reason;  // part of the exception's text
};

// Every failure has errno -1 and leaves out unchanged, and its message starts with the
// unhandled-exception prefix and holds the expected reason.
TEST(CleanseFailures, ErrorAndOutputUntouched) {
    const CleanseFailure cases[] = {
        {"malformed YAML", "kind: [\n", false, ""},
        {"top level no map", "- a\n", false, "not a map"},
        {"kind missing", "metadata:\n  name: a\n", false, "kind"},
        {"Service whose clusterIP is no string", "kind: Service\nmetadata:\n  name: s\nspec:\n  clusterIP: [a]\n", true,
         "spec.clusterIP"},
        {"path through a scalar", "kind: Pod\nmetadata: x\n", true, "scalar"},
        {"pod volume without a name", "kind: Pod\nspec:\n  volumes:\n  - emptyDir: {}\n", true, "volume name"},
        {"unbound v1 snapshot", "apiVersion: snapshot.storage.k8s.io/v1\nkind: VolumeSnapshot\nspec:\n  source:\n"
         "    persistentVolumeClaimName: c\n", true, "boundVolumeSnapshotContentName"},
        {"content without a handle", "apiVersion: snapshot.storage.k8s.io/v1beta1\nkind: VolumeSnapshotContent\n", true,
         "snapshotHandle"},
        {"Secret text stays out of the message", "kind: Secret\nmetadata: secretvalue\n", false, "scalar"},
    };
    // ASSERT inside the loop stops at the first case that unexpectedly succeeds.
    for (const auto& c : cases) {
        std::string out = "untouched";
        CYmError err = K8sUtils::CleanseConfig(c.input, out);
        ASSERT_TRUE(err.IsError()) << c.what;
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1) << c.what;
        EXPECT_EQ(out, "untouched") << c.what;
        const std::string text = err.AsString();
        EXPECT_NE(text.find("Config cleansing failed with unhandled exception: "), std::string::npos) << c.what;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
        // ". config: " is 10 characters, so the last 10 characters of a message that holds back
        // the input are exactly that marker.
        if (c.inputInMessage)
            EXPECT_NE(text.find(". config: " + c.input), std::string::npos) << c.what << ": " << text;
        else
            EXPECT_EQ(text.substr(text.size() - 10), ". config: ") << c.what << ": " << text;
    }
}

// One YAML input with the exact JSON text expected from YamlToJson.
struct JsonCase {
    const char* what;
    std::string yaml;
    std::string json;
};

TEST(YamlToJson, Conversion) {
    const JsonCase cases[] = {
        {"plain and quoted scalars, numbers and booleans become strings",
         "a: 1\nb: \"2\"\nc: true\nd: 'x y'\ne: 1.5e3\n", R"({"a": "1", "b": "2", "c": "true", "d": "x y", "e": "1.5e3"})"},
        {"nested lists and maps keep their order",
         "z:\n  - 1\n  - k: v\n    j: [a, {m: n}]\na: {}\nb: []\n",
         R"({"z": ["1", {"k": "v", "j": ["a", {"m": "n"}]}], "a": {}, "b": []})"},
        {"escapes", "s: \"quote \\\" back \\\\ nl \\n tab \\t bell \\a\"\n",
         R"({"s": "quote \" back \\ nl \n tab \t bell \u0007"})"},
        {"null is JSON's null", "a: ~\nb: null\nc:\n", R"({"a": null, "b": null, "c": null})"},
        {"unicode passes through", "name: caf\xc3\xa9\n", "{\"name\": \"caf\xc3\xa9\"}"},
        {"first document only", "a: 1\n---\nb: 2\n", R"({"a": "1"})"},
        {"a cleansed manifest", "kind: Service\nspec:\n  ports:\n    - port: 80\n\n",
         R"({"kind": "Service", "spec": {"ports": [{"port": "80"}]}})"},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        CYmError err = K8sUtils::YamlToJson(c.yaml, out);
        ASSERT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
        EXPECT_EQ(out, c.json) << c.what;
    }
}

// An unclosed flow sequence fails with errno -1 and the conversion prefix, and the output string
// stays as it was.
TEST(YamlToJson, MalformedInput) {
    std::string out = "untouched";
    CYmError err = K8sUtils::YamlToJson("a: [\n", out);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
    EXPECT_NE(err.AsString().find("conversion failed with unhandled exception: "), std::string::npos) << err.AsString();
    EXPECT_EQ(out, "untouched");
}

}  // namespace
