// Deployment of a restored application's controller: the caller's pod spec, the stateful
// set's claim templates, re-creation in place, and manifests that lack what a step needs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/create/CreateTestSupport.h"
#include "tests/k8s/create/Manifests.h"

namespace createtest {
namespace {

namespace m = manifests;
namespace model = io::kubernetes::client::model;
using web::json::value;

// The pod template's spec, as the application layer takes it from the saved manifest.
template <typename Workload>
std::shared_ptr<model::PodSpecV1> PodSpecOf(const std::string& manifest) {
    // Imports the whole workload manifest, then returns the template's pod spec as a shared
    // pointer. DeployApp receives that same object, so its renames show up in the caller's copy
    // afterwards.
    auto workload = std::make_shared<Workload>();
    EXPECT_FALSE(K8sUtils::Import(manifest, workload).IsError());
    return workload->getSpec()->getTemplate()->getSpec();
}

// Collects `field` from each item. Anything that is not an array gives an empty vector.
std::vector<std::string> Names(const value& list, const char* field = "name") {
    std::vector<std::string> names;
    if (list.is_array())
        for (const auto& item : list.as_array()) names.push_back(item.at(field).as_string());
    return names;
}

// ---- StatefulSet claim templates ----

// A set whose claim templates are used by more than the first container.
const char* const kSharedClaims = R"(apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: web
spec:
  serviceName: web
  replicas: 1
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      initContainers:
      - name: init
        image: busybox:1.36
        volumeMounts:
        - {name: data, mountPath: /data}
      containers:
      - name: web
        image: nginx:1.25
        volumeMounts:
        - {name: data, mountPath: /usr/share/nginx/html}
        - {name: cache, mountPath: /cache}
      - name: raw
        image: busybox:1.36
        volumeDevices:
        - {name: disk, devicePath: /dev/xvdb}
      volumes:
      - name: cache
        emptyDir: {}
  volumeClaimTemplates:
  - metadata: {name: data}
    spec:
      accessModes: [ReadWriteOnce]
      resources: {requests: {storage: 1Gi}}
  - metadata: {name: disk}
    spec:
      accessModes: [ReadWriteOnce]
      volumeMode: Block
      resources: {requests: {storage: 1Gi}}
)";

// When keepNames is false, each claim template is renamed to "<template>-<saved set name>".
// Kubernetes names a set's claims "<template>-<set>-<ordinal>", so template "data" of saved set
// "db", restored as "db2", gives template "data-db" and first claim "data-db-db2-0".
struct ClaimCase {
    const char* name;
    const char* manifest;
    const char* target;  // the set restored under this name
    bool keepNames;
    std::vector<std::string> templates;
    std::vector<std::string> mounts;  // of the first container, as the caller's pod spec shows them
    const char* firstClaim;           // made by the set for its first pod
};
// Makes gtest print a case by its name instead of its raw bytes.
void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

// In EveryUseOfATemplateFollows, "data" becomes "data-web" in both the init and the main
// container, and "disk" becomes "disk-web" in raw's volumeDevices. "cache" is a pod volume, not a
// claim template, so it keeps its name.
const std::vector<ClaimCase> kClaims = {
    {"SuffixIsTheSavedName", m::kStatefulSet, "db2", false, {"data-db", "wal-db"}, {"data-db", "wal-db"},
     "data-db-db2-0"},
    {"SameNameSuffixedToo", m::kStatefulSet, "db", false, {"data-db", "wal-db"}, {"data-db", "wal-db"},
     "data-db-db-0"},
    {"KeptNames", m::kStatefulSet, "db2", true, {"data", "wal"}, {"data", "wal"}, "data-db2-0"},
    {"EveryUseOfATemplateFollows", kSharedClaims, "web2", false, {"data-web", "disk-web"}, {"data-web", "cache"},
     "data-web-web2-0"},
};

class ClaimTemplateTest : public CreateTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimTemplateTest, ClaimsMeetTheVolumesRestoredForThem) {
    const ClaimCase& c = GetParam();
    // Each run gets a fresh namespace, so the claim looked up below can only come from this
    // deployment.
    const std::string target = ns("sts");
    auto podSpec = PodSpecOf<model::StatefulSetV1>(c.manifest);
    const CYmError err = K8sUtils::DeployApp(k8s_meta_t(c.target, "StatefulSet", target), c.manifest, podSpec,
                                             c.keepNames);
    ASSERT_FALSE(err.IsError()) << err.AsString();

    const value live = Get("/apis/apps/v1/namespaces/" + target + "/statefulsets/" + c.target);
    ASSERT_FALSE(live.is_null());
    std::vector<std::string> templates;
    for (const auto& t : live.at("spec").at("volumeClaimTemplates").as_array())
        templates.push_back(t.at("metadata").at("name").as_string());
    EXPECT_EQ(c.templates, templates);
    const value& pod = live.at("spec").at("template").at("spec");
    EXPECT_EQ(c.mounts, Names(pod.at("containers").at(0).at("volumeMounts")));
    // The caller's pod spec is the one the set was made with.
    std::vector<std::string> callers;
    // podSpec is the object handed to DeployApp, so these are the mount names after DeployApp's
    // renames.
    for (const auto& mount : podSpec->getContainers().front()->getVolumeMounts()) callers.push_back(mount->getName());
    EXPECT_EQ(c.mounts, callers);
    // Only kSharedClaims has an init container; its single mount must follow the first template's
    // new name.
    if (pod.has_field("initContainers")) {
        EXPECT_EQ(std::vector<std::string>{c.templates[0]}, Names(pod.at("initContainers").at(0).at("volumeMounts")));
    }
    // A second container exists only in kSharedClaims; its device must follow the second
    // template's new name.
    if (pod.at("containers").size() > 1) {
        EXPECT_EQ(std::vector<std::string>{c.templates[1]}, Names(pod.at("containers").at(1).at("volumeDevices")));
    }
    cluster().settle();
    // The first pod's claim is looked up only after cluster().settle(). With KeptNames, template
    // "data" and set "db2" give "data-db2-0".
    EXPECT_FALSE(Get("/api/v1/namespaces/" + target + "/persistentvolumeclaims/" + c.firstClaim).is_null())
        << c.firstClaim;
}

// Each instance is named after its case, for example
// DeployApp/ClaimTemplateTest.ClaimsMeetTheVolumesRestoredForThem/KeptNames.
INSTANTIATE_TEST_SUITE_P(DeployApp, ClaimTemplateTest, ::testing::ValuesIn(kClaims),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The caller's pod spec ----

struct PodSpecCase {
    const char* kind;
    const char* manifest;
    const char* path;
    // podOf checks only whether this is empty: an empty value reads "spec", and any other value
    // reads "spec.template.spec".
    const char* specPath;  // where the pod spec sits: "spec" or "spec.template.spec"
    // Only the DeploymentConfig case sets this; TearDown turns the switch off again.
    bool openshift = false;
};

TEST_F(CreateTest, CallersPodSpecReplacesTheManifestsAndIsReCreatedInPlace) {
    const std::vector<PodSpecCase> cases = {
        {"Deployment", m::kDeployment, "/apis/apps/v1/namespaces/$NS/deployments/app", "template"},
        {"DaemonSet", m::kDaemonSet, "/apis/apps/v1/namespaces/$NS/daemonsets/app", "template"},
        {"Pod", m::kPod, "/api/v1/namespaces/$NS/pods/app", ""},
        {"DeploymentConfig", m::kDeploymentConfig, "/apis/apps.openshift.io/v1/namespaces/$NS/deploymentconfigs/app",
         "template", true},
    };
    for (const auto& c : cases) {
        // The switch is set for every case, so a case that follows DeploymentConfig runs with
        // openshift off again.
        cluster().setSwitch("openshift", c.openshift);
        const std::string target = ns("podspec");
        const std::string path = Fill(c.path, {{"$NS", target}});
        const k8s_meta_t meta("app", c.kind, target);
        // First without a pod spec of the caller: the manifest's own.
        ASSERT_FALSE(K8sUtils::DeployApp(meta, c.manifest, nullptr, false).IsError()) << c.kind;
        const value first = Get(path);
        // A pod spec with a single container, so a merge with the manifest's containers would show
        // as a second entry.
        auto spec = std::make_shared<model::PodSpecV1>();
        ASSERT_FALSE(K8sUtils::Import("containers:\n- name: restored\n  image: registry.example.com/app:2\n", spec)
                         .IsError());
        ASSERT_FALSE(K8sUtils::DeployApp(meta, c.manifest, spec, false).IsError()) << c.kind;
        const value second = Get(path);
        auto podOf = [&](const value& obj) {
            return *c.specPath ? obj.at("spec").at("template").at("spec") : obj.at("spec");
        };
        // The expected first image is read from the manifest itself: under spec.containers for a
        // Pod, and under spec.template.spec.containers for every other kind.
        const std::string manifestImage = Typed(c.manifest).at("kind").as_string() == "Pod"
                                              ? Typed(c.manifest).at("spec").at("containers").at(0).at("image").as_string()
                                              : Typed(c.manifest).at("spec").at("template").at("spec").at("containers")
                                                    .at(0).at("image").as_string();
        EXPECT_EQ(manifestImage, podOf(first).at("containers").at(0).at("image").as_string()) << c.kind;
        EXPECT_EQ("registry.example.com/app:2", podOf(second).at("containers").at(0).at("image").as_string()) << c.kind;
        // Exactly one container: the caller's spec replaces the manifest's pod spec entirely
        // rather than merging into it.
        EXPECT_EQ(1u, podOf(second).at("containers").size()) << c.kind;
        // A new uid shows the object was deleted and created again, not updated.
        EXPECT_NE(first.at("metadata").at("uid"), second.at("metadata").at("uid")) << c.kind << " re-created";
    }
}

TEST_F(CreateTest, KindsWithoutDeploymentSucceedWithoutARequest) {
    const std::string target = ns("nodeploy");
    // Kinds are compared exactly, so the lower-case "deployment" is also treated as a kind that
    // needs no deployment step.
    for (const char* kind : {"Service", "PersistentVolumeClaim", "HelmChart", "deployment", "ReplicaSet"}) {
        // The request log is marked before each call; an empty log since the mark means DeployApp
        // sent nothing.
        const long since = cluster().lastRequest();
        const CYmError err = K8sUtils::DeployApp(k8s_meta_t("x", kind, target), m::kDeployment, nullptr, false);
        EXPECT_FALSE(err.IsError()) << kind << ": " << err.AsString();
        EXPECT_TRUE(cluster().requests(since).empty()) << kind;
    }
}

// ---- Manifests that lack what a step needs ----

struct MissingCase {
    const char* name;
    const char* kind;
    const char* manifest;
    // Only the Deployment, DaemonSet and DeploymentConfig cases pass a pod spec, so the pod-spec
    // step runs and meets the missing part.
    bool withPodSpec;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

// Each manifest lacks exactly the part its case name says, one step at a time: metadata, spec,
// template, container, then a claim template's name.
const std::vector<MissingCase> kMissing = {
    {"PodWithoutMetadata", "Pod", "apiVersion: v1\nkind: Pod\nspec:\n  containers: []\n", false},
    {"DeploymentWithoutSpec", "Deployment", "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: x\n", true},
    {"DeploymentWithoutTemplate", "Deployment",
     "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: x\nspec:\n  replicas: 1\n", true},
    {"DaemonSetWithoutTemplate", "DaemonSet", "apiVersion: apps/v1\nkind: DaemonSet\nmetadata:\n  name: x\nspec: {}\n",
     true},
    {"DeploymentConfigWithoutSpec", "DeploymentConfig",
     "apiVersion: apps.openshift.io/v1\nkind: DeploymentConfig\nmetadata:\n  name: x\n", true},
    {"StatefulSetWithoutMetadata", "StatefulSet", "apiVersion: apps/v1\nkind: StatefulSet\nspec: {}\n", false},
    {"StatefulSetWithoutSpec", "StatefulSet", "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: x\n", false},
    {"StatefulSetClaimsWithoutTemplate", "StatefulSet",
     "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: x\nspec:\n  volumeClaimTemplates:\n"
     "  - metadata: {name: data}\n",
     false},
    {"StatefulSetClaimsWithoutContainer", "StatefulSet",
     "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: x\nspec:\n  template:\n    spec:\n"
     "      containers: []\n  volumeClaimTemplates:\n  - metadata: {name: data}\n",
     false},
    {"StatefulSetNamelessClaimTemplate", "StatefulSet",
     "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: x\nspec:\n  template:\n    spec:\n"
     "      containers: [{name: c, image: i}]\n  volumeClaimTemplates:\n  - spec: {}\n",
     false},
};

class MissingPartTest : public CreateTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingPartTest, IsAnInvalidManifestAndNothingIsSent) {
    const MissingCase& c = GetParam();
    // Switched on for every case, as the DeploymentConfig case in the pod-spec test above also
    // needs.
    cluster().setSwitch("openshift", true);
    const std::string target = ns("missing");
    std::shared_ptr<model::PodSpecV1> spec;
    // The pod spec comes from the complete kDeployment manifest, so only the case's manifest is
    // lacking.
    if (c.withPodSpec) spec = PodSpecOf<model::DeploymentV1>(m::kDeployment);
    const long since = cluster().lastRequest();
    const CYmError err = K8sUtils::DeployApp(k8s_meta_t("x", c.kind, target), c.manifest, spec, false);
    // Every case must fail with error number 22, and the error text must name DeployApp as its
    // location.
    EXPECT_EQ(22, RJErrorUtil::GetErrNo(err)) << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), "K8sUtils::DeployApp")) << err.AsString();
    // The empty path part matches every path, so the sum counts every POST and DELETE sent since
    // the mark.
    EXPECT_EQ(0u, CountRequests(since, "POST", "") + CountRequests(since, "DELETE", ""));
}

INSTANTIATE_TEST_SUITE_P(DeployApp, MissingPartTest, ::testing::ValuesIn(kMissing),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace createtest
