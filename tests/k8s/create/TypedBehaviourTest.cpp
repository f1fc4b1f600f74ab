// What the typed creation members do around the create call: requests that name an owner,
// the readiness steps that follow a create, refused creates and their messages, and the
// Ingress API version.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "k8s/utils/rest/K8sClient.h"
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

// The manifest with one owner reference in its metadata.
std::string Owned(const std::string& manifest, const std::string& apiVersion, const std::string& kind,
                  const std::string& name, const std::string& uid) {
    // The metadata key is kept and the ownerReferences list is put first under it. The manifest's
    // own metadata entries then follow as further keys of metadata, so they need the same
    // two-space indent as the block.
    const std::string block = "metadata:\n  ownerReferences:\n  - apiVersion: " + apiVersion + "\n    kind: " + kind +
                              "\n    name: " + name + "\n    uid: " + uid + "\n    controller: true\n";
    std::string out = manifest;
    // 10 is the length of "metadata:\n", and only its first occurrence is replaced. The manifest
    // must contain it; otherwise find returns npos and std::string::replace throws
    // std::out_of_range.
    out.replace(out.find("metadata:\n"), 10, block);
    return out;
}

// One typed member run on an imported manifest; `sent` tells whether the member's out
// changed (it stays as passed when nothing was sent).
struct MemberRun {
    CYmError err;
    // True only when the member set out, because Through always passes it in as null.
    bool handedBack = false;
};
using Member = std::function<MemberRun(const k8s_meta_t&, const std::string&, bool)>;

// Adapts one typed K8sUtils create member to Member. The manifest is imported into a fresh Model
// with ImportNamespaced, and an import error is returned without calling the member. The member
// receives a null out, so handedBack records whether it filled it.
template <typename Model,
          CYmError (*Create)(const k8s_meta_t&, std::shared_ptr<Model>, std::shared_ptr<Model>&, bool)>
MemberRun Through(const k8s_meta_t& meta, const std::string& manifest, bool replace) {
    auto in = std::make_shared<Model>();
    MemberRun run;
    run.err = K8sUtils::ImportNamespaced(meta, manifest, in);
    if (run.err.IsError()) return run;
    std::shared_ptr<Model> out;
    run.err = Create(meta, in, out, replace);
    run.handedBack = out != nullptr;
    return run;
}
// TYPED(PodV1, CreatePod) becomes the address of Through<model::PodV1, &K8sUtils::CreatePod>,
// which converts to Member.
#define TYPED(Model, Create) &Through<model::Model, &K8sUtils::Create>

// ---- Requests that name an owner ----

struct OwnedCase {
    const char* name;
    const char* kind;
    const char* manifest;
    Member member;
    const char* path;
    bool sent;              // the request goes out with its owner reference
    const char* error;      // what the member then reports, "" for success
    // -1u is 4294967295 as a size_t and turns the pause check off. The two Deployment kinds use
    // it.
    size_t pauses;          // pauses of a readiness wait
    bool openshift = false;
    bool clusterScoped = false;
};
void PrintTo(const OwnedCase& c, std::ostream* os) { *os << c.name; }

// Every case except PodAwaitedNotCreated expects the request to go out and succeed. That one
// expects no POST and a not-found error.
const std::vector<OwnedCase> kOwned = {
    // Not there, and made naming its owner: no owner makes a ConfigMap, a claim or a
    // Deployment it is left to.
    {"ConfigMapSentWithOwner", "ConfigMap", m::kConfigMap, TYPED(ConfigMapV1, CreateConfigMap),
     "/api/v1/namespaces/$NS/configmaps/$NAME", true, "", 0},
    {"ClaimSentWithOwner", "PersistentVolumeClaim", m::kPvc, TYPED(PersistentVolumeClaimV1, CreatePVC),
     "/api/v1/namespaces/$NS/persistentvolumeclaims/$NAME", true, "", 0},
    {"DeploymentSentWithOwner", "Deployment", m::kDeployment, TYPED(DeploymentV1, CreateDeployment),
     "/apis/apps/v1/namespaces/$NS/deployments/$NAME", true, "", -1u},
    // The pod its owner is to make is awaited; no owner makes it here: missing at the first look.
    {"PodAwaitedNotCreated", "Pod", m::kPod, TYPED(PodV1, CreatePod), "/api/v1/namespaces/$NS/pods/$NAME", false,
     "App not found name:", 0},
    {"ClusterRoleSentWithOwner", "ClusterRole", m::kClusterRole, TYPED(ClusterRoleV1, CreateClusterRole),
     "/apis/rbac.authorization.k8s.io/v1/clusterroles/$NAME", true, "", 0, false, true},
    {"RouteSentWithOwner", "Route", m::kRoute, TYPED(RouteV1OpenShift, CreateRoute),
     "/apis/route.openshift.io/v1/namespaces/$NS/routes/$NAME", true, "", 0, true},
    {"DeploymentConfigSentWithOwner", "DeploymentConfig", m::kDeploymentConfig,
     TYPED(DeploymentConfigV1OpenShift, CreateDeploymentConfig),
     "/apis/apps.openshift.io/v1/namespaces/$NS/deploymentconfigs/$NAME", true, "", -1u, true},
};

class OwnedTest : public CreateTest, public ::testing::WithParamInterface<OwnedCase> {};

TEST_P(OwnedTest, RequestsNamingAnOwnerThatIsThere) {
    const OwnedCase& c = GetParam();
    // The Route and DeploymentConfig cases need the cluster to answer as OpenShift.
    if (c.openshift) cluster().setSwitch("openshift", true);
    const std::string target = ns("owned");
    // Cluster-scoped objects share one space across tests, so they get a Unique name. Namespaced
    // ones get a name like owned-configmap in the fresh namespace.
    const std::string name = c.clusterScoped ? Unique("owned") : "owned-" + Lower(c.kind);
    const std::map<std::string, std::string> values = {{"$NAME", name}, {"$NS", target}};
    // A real owner, so the cluster's garbage collector keeps what is sent: the namespace for
    // a cluster-scoped object, a ConfigMap of the namespace otherwise.
    value owner = c.clusterScoped ? Get("/api/v1/namespaces/" + target)
                                  : Post("/api/v1/namespaces/" + target + "/configmaps",
                                         R"({"metadata": {"name": "owner"}})");
    // The reference's kind must name the object fetched or posted above, because the live
    // reference is checked against it.
    const std::string ownerKind = c.clusterScoped ? "Namespace" : "ConfigMap";
    const std::string ownerName = owner.at("metadata").at("name").as_string();
    const std::string ownerUid = owner.at("metadata").at("uid").as_string();
    const std::string manifest = Owned(Fill(c.manifest, values), "v1", ownerKind, ownerName, ownerUid);

    // Requests are counted from here, so the owner's own POST above is left out.
    const long since = cluster().lastRequest();
    const MemberRun run = c.member(k8s_meta_t(name, c.kind, target), manifest, false);
    // *c.error is false only for the empty string, which marks a case that must succeed.
    if (*c.error) {
        EXPECT_TRUE(Contains(run.err.AsString(), c.error)) << run.err.AsString();
    } else {
        EXPECT_FALSE(run.err.IsError()) << run.err.AsString();
    }
    // A member hands back out exactly when its request went out.
    EXPECT_EQ(c.sent, run.handedBack);
    const value live = Get(Fill(c.path, values));
    // One POST for a sent case, none for the awaited pod.
    EXPECT_EQ(c.sent ? 1u : 0u, CountRequests(since, "POST", ""));
    if (c.sent) {
        ASSERT_FALSE(live.is_null());
        // at(0) throws when the live object has no owner reference, which fails the test.
        const value& ref = live.at("metadata").at("ownerReferences").at(0);
        EXPECT_EQ(ownerUid, ref.at("uid").as_string());
        EXPECT_EQ(ownerKind, ref.at("kind").as_string());
    } else {
        EXPECT_TRUE(live.is_null()) << live.serialize();
    }
    if (c.pauses != -1u) {
        // The pauses must be the first c.pauses pauses of a wait that grows to 2000 ms. With 0,
        // the member must not pause at all.
        EXPECT_EQ(hoststub::PauseLengths(sleeps), hoststub::FirstPauses(2000, c.pauses));
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnedTest, ::testing::ValuesIn(kOwned),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Replacing an object whose request names an owner ----

struct OwnedLiveCase {
    const char* kind;
    const char* manifest;
    const char* name;  // the manifest's own, under which the live object is made
    Member member;
    const char* path;
};
void PrintTo(const OwnedLiveCase& c, std::ostream* os) { *os << c.kind; }

// Each name is the one written in that manifest, because this test does not fill $NAME into the
// manifest.
const std::vector<OwnedLiveCase> kOwnedLive = {
    {"ConfigMap", m::kConfigMap, "web-config", TYPED(ConfigMapV1, CreateConfigMap),
     "/api/v1/namespaces/$NS/configmaps/$NAME"},
    {"Secret", m::kSecret, "creds", TYPED(SecretV1, CreateSecret), "/api/v1/namespaces/$NS/secrets/$NAME"},
    {"Deployment", m::kDeployment, "web", TYPED(DeploymentV1, CreateDeployment),
     "/apis/apps/v1/namespaces/$NS/deployments/$NAME"},
};

class OwnedLiveTest : public CreateTest, public ::testing::WithParamInterface<OwnedLiveCase> {};

// A replace of a request left to its owner sends nothing, so it deletes nothing either: the
// live object stays as its owner has it.
TEST_P(OwnedLiveTest, ReplaceLeavesTheLiveObjectAsItIs) {
    const OwnedLiveCase& c = GetParam();
    const std::string target = ns("ownedlive");
    // Only the path is filled; the manifest keeps its own name, the one given in the case.
    const std::map<std::string, std::string> values = {{"$NAME", c.name}, {"$NS", target}};
    const value owner = Post("/api/v1/namespaces/" + target + "/configmaps", R"({"metadata": {"name": "owner"}})");
    // The owner is a real ConfigMap, so the garbage collector leaves the live object in place
    // during the test.
    const std::string manifest =
        Owned(c.manifest, "v1", "ConfigMap", "owner", owner.at("metadata").at("uid").as_string());
    // KubectlCreate makes the live object, owner reference included, before the member runs. Its
    // uid is read so the end of the test can show the same object remains.
    KubectlCreate(manifest, target);
    const std::string uid = Get(Fill(c.path, values)).at("metadata").at("uid").as_string();

    // Counting starts after the setup, so the owner's POST and the kubectl create are not counted.
    const long since = cluster().lastRequest();
    // replace is true here, unlike in OwnedTest.
    const MemberRun run = c.member(k8s_meta_t(c.name, c.kind, target), manifest, true);
    EXPECT_FALSE(run.err.IsError()) << run.err.AsString();
    // Nothing was sent, so out stays null.
    EXPECT_FALSE(run.handedBack);
    EXPECT_EQ(0u, CountRequests(since, "DELETE", ""));
    EXPECT_EQ(0u, CountRequests(since, "POST", ""));
    const value live = Get(Fill(c.path, values));
    ASSERT_FALSE(live.is_null()) << "the live object was deleted";
    // An unchanged uid shows the object was neither deleted and made again nor replaced.
    EXPECT_EQ(uid, live.at("metadata").at("uid").as_string());
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnedLiveTest, ::testing::ValuesIn(kOwnedLive),
                         [](const auto& info) { return std::string(info.param.kind); });

// ---- Readiness after a create ----

struct WaitCase {
    const char* name;
    const char* kind;
    const char* manifest;
    Member member;
    const char* pace;     // category held back by the cluster for the whole test, "" for none
    int podMinutes;       // k8s_config_t::pod_wait_time
    int snapMinutes;      // k8s_config_t::snap_wait_time
    uint32_t longestMs;   // the longest pause of the wait, which grows from 250 ms to it
    size_t pauses;        // how many (at least, when maxPauses is set); kWhole: the whole budget
    const char* error;    // "" for success
    // version fills $VERSION in the manifest and is also stored in k8sclient::snapshotversion.
    // v1alpha1 also limits the served snapshot versions to that one.
    const char* version = "v1";
    bool openshift = false;
    size_t maxPauses = 0;  // the cluster's own pace decides within these bounds
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// kWhole asks for the full GrowingPauses series over the whole budget, meaning the wait ran until
// it timed out.
constexpr size_t kWhole = SIZE_MAX;

// Each timeout expects the error for the name made, which every WaitTest uses. With a budget of 0,
// a Deployment is not awaited at all, while a Pod still waits five minutes.
const std::vector<WaitCase> kWaits = {
    // Running at the first look, or after the first pause at the latest.
    {"PodRunningAfterOnePoll", "Pod", m::kPod, TYPED(PodV1, CreatePod), "", 5, 5, 2000, 0, "", "v1", false, 1},
    {"PodPendingTimesOut", "Pod", m::kPod, TYPED(PodV1, CreatePod), "pods", 1, 5, 2000, kWhole,
     "Wait timedout for [made]"},
    // A budget of 0 minutes still gives a pod five.
    {"PodWithoutBudgetGetsFiveMinutes", "Pod", m::kPod, TYPED(PodV1, CreatePod), "pods", 0, 5, 2000, kWhole,
     "Wait timedout for [made]"},
    {"DeploymentReady", "Deployment", m::kDeployment, TYPED(DeploymentV1, CreateDeployment), "", 5, 5, 2000, 0, "",
     "v1", false, 1},
    {"DeploymentNeverReady", "Deployment", m::kDeployment, TYPED(DeploymentV1, CreateDeployment), "workloads", 1, 5,
     2000, kWhole, "Wait timedout for [made]"},
    {"DeploymentWithoutBudget", "Deployment", m::kDeployment, TYPED(DeploymentV1, CreateDeployment), "workloads", 0,
     5, 2000, 0, ""},
    {"StatefulSetNeverReady", "StatefulSet", m::kStatefulSet, TYPED(StatefulSetV1, CreateStatefulSet), "workloads",
     1, 5, 2000, kWhole, "Wait timedout for [made]"},
    {"DeploymentConfigNeverReady", "DeploymentConfig", m::kDeploymentConfig,
     TYPED(DeploymentConfigV1OpenShift, CreateDeploymentConfig), "workloads", 1, 5, 2000, kWhole,
     "Wait timedout for [made]", "v1", true},
    // Nothing says when a DaemonSet is ready: it is not awaited.
    {"DaemonSetNotAwaited", "DaemonSet", m::kDaemonSet, TYPED(DaemonSetV1, CreateDaemonSet), "workloads", 5, 5,
     2000, 0, ""},
    {"AlphaSnapshotReady", "VolumeSnapshot", m::kVolumeSnapshotAlpha,
     TYPED(VolumeSnapshotV1alpha1, CreateVolumeSnapshotAlpha), "", 5, 5, 10000, 0, "", "v1alpha1", false, 5},
    {"AlphaSnapshotNeverReady", "VolumeSnapshot", m::kVolumeSnapshotAlpha,
     TYPED(VolumeSnapshotV1alpha1, CreateVolumeSnapshotAlpha), "snapshots", 5, 1, 10000, kWhole,
     "Wait timedout for [made]", "v1alpha1"},
    // The later snapshot APIs are not awaited.
    {"BetaSnapshotNotAwaited", "VolumeSnapshot", m::kVolumeSnapshot,
     TYPED(VolumeSnapshotV1beta1, CreateVolumeSnapshotBeta), "snapshots", 5, 5, 10000, 0, "", "v1beta1"},
    {"SnapshotNotAwaited", "VolumeSnapshot", m::kVolumeSnapshot, TYPED(VolumeSnapshotV1, CreateVolumeSnapshot),
     "snapshots", 5, 5, 10000, 0, ""},
};

class WaitTest : public CreateTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitTest, PausesAsTheKindNeeds) {
    const WaitCase& c = GetParam();
    if (c.openshift) cluster().setSwitch("openshift", true);
    // Only the alpha snapshot cases narrow the served versions.
    if (std::string(c.version) == "v1alpha1") useSnapshotVersions({"v1alpha1"});
    k8sclient::snapshotversion = c.version;
    const std::string target = ns("wait");
    // Snapshot cases first create the claim from kPvc under the name data.
    if (std::string(c.kind) == "VolumeSnapshot") {
        ASSERT_FALSE(K8sUtils::CreateK8sObj(k8s_meta_t("data", "PersistentVolumeClaim", target), k8s_meta_t(),
                                            m::kPvc, false, false, false)
                         .IsError());
    }
    // A paced category is held back for the whole test, which drives the timeout cases.
    if (*c.pace) cluster().paceManually(c.pace);
    // What the controllers do within a pause is not left to the machine's load: each pause
    // lets them finish what is not held back.
    else sleeps.onPause([this] { cluster().settle(); });
    // Both budgets are static members of k8s_config_t, so each case sets both rather than
    // inheriting the previous case's values.
    k8s_config_t::pod_wait_time = c.podMinutes;
    k8s_config_t::snap_wait_time = c.snapMinutes;
    // Clearing here drops any pauses from the claim's creation, so only the member's wait is
    // measured.
    sleeps.clear();

    // The manifest gets only $VERSION and $NS; the name made comes from the meta passed to the
    // member.
    const std::string manifest = Fill(c.manifest, {{"$VERSION", c.version}, {"$NS", target}});
    const MemberRun run = c.member(k8s_meta_t("made", c.kind, target), manifest, false);
    if (*c.error) {
        EXPECT_TRUE(Contains(run.err.AsString(), c.error)) << run.err.AsString();
    } else {
        EXPECT_FALSE(run.err.IsError()) << run.err.AsString();
    }
    // Even a timed-out wait hands back out, since the create itself went out before the wait.
    EXPECT_TRUE(run.handedBack);
    const std::vector<uint32_t> pauses = hoststub::PauseLengths(sleeps);
    if (c.pauses == kWhole) {
        // A snapshot waits snap_wait_time. Any other kind waits pod_wait_time, or 5 minutes when
        // that is 0. For PodWithoutBudgetGetsFiveMinutes, 0 gives 5 minutes, or 300000 ms of
        // pauses growing to 2000 ms.
        const int minutes = std::string(c.kind) == "VolumeSnapshot" ? c.snapMinutes : c.podMinutes ? c.podMinutes : 5;
        EXPECT_EQ(pauses, hoststub::GrowingPauses(c.longestMs, minutes * 60000ull));
    } else if (c.maxPauses) {
        EXPECT_LE(c.pauses, pauses.size());
        EXPECT_GE(c.maxPauses, pauses.size());
        EXPECT_EQ(pauses, hoststub::FirstPauses(c.longestMs, pauses.size()));
    } else {
        // An exact count, which is 0 for every case here that is not awaited or is ready at once.
        EXPECT_EQ(pauses, hoststub::FirstPauses(c.longestMs, c.pauses));
    }
}

INSTANTIATE_TEST_SUITE_P(AfterCreate, WaitTest, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refused creates ----

struct RefusedCase {
    const char* name;
    const char* kind;
    const char* manifest;
    Member member;
    const char* collection;   // path of the refused POST
    bool namespacedMessage;   // "Create Api failed for namespace %s config %s"
    const char* location;     // the member, when it adds its own location
    bool clusterScoped = false;
    bool openshift = false;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// namespacedMessage holds for the first five cases. Only Pod, Deployment and DeploymentConfig add
// their own location.
const std::vector<RefusedCase> kRefused = {
    {"ConfigMap", "ConfigMap", m::kConfigMap, TYPED(ConfigMapV1, CreateConfigMap), "/api/v1/namespaces/$NS/configmaps",
     true, nullptr},
    {"Secret", "Secret", m::kSecret, TYPED(SecretV1, CreateSecret), "/api/v1/namespaces/$NS/secrets", true, nullptr},
    {"Pod", "Pod", m::kPod, TYPED(PodV1, CreatePod), "/api/v1/namespaces/$NS/pods", true, "K8sUtils::CreatePod"},
    {"Deployment", "Deployment", m::kDeployment, TYPED(DeploymentV1, CreateDeployment),
     "/apis/apps/v1/namespaces/$NS/deployments", true, "K8sUtils::CreateDeployment"},
    {"StatefulSet", "StatefulSet", m::kStatefulSet, TYPED(StatefulSetV1, CreateStatefulSet),
     "/apis/apps/v1/namespaces/$NS/statefulsets", true, nullptr},
    {"PersistentVolume", "PersistentVolume", m::kPersistentVolume, TYPED(PersistentVolumeV1, CreatePV),
     "/api/v1/persistentvolumes", false, nullptr, true},
    {"Namespace", "Namespace", m::kNamespace, TYPED(NamespaceV1, CreateNamespace), "/api/v1/namespaces", false,
     nullptr, true},
    {"Route", "Route", m::kRoute, TYPED(RouteV1OpenShift, CreateRoute),
     "/apis/route.openshift.io/v1/namespaces/$NS/routes", false, nullptr, false, true},
    {"DeploymentConfig", "DeploymentConfig", m::kDeploymentConfig,
     TYPED(DeploymentConfigV1OpenShift, CreateDeploymentConfig),
     "/apis/apps.openshift.io/v1/namespaces/$NS/deploymentconfigs", false, "K8sUtils::CreateDeploymentConfig", false,
     true},
};

class RefusedTest : public CreateTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, ReportsTheRequestWithoutSecretValues) {
    const RefusedCase& c = GetParam();
    if (c.openshift) cluster().setSwitch("openshift", true);
    const std::string target = ns("refused");
    // Cluster-scoped cases get a Unique name; the others are all named refused in a fresh
    // namespace.
    const std::string name = c.clusterScoped ? Unique("refused") : "refused";
    const std::map<std::string, std::string> values = {{"$NAME", name}, {"$NS", target}};
    // A 409 answers the POST to the case's collection, so the member's create is refused.
    nqtest::Fault fault;
    fault.method = "POST";
    fault.path = Fill(c.collection, values);
    fault.status = 409;
    cluster().addFault(fault);

    const MemberRun run = c.member(k8s_meta_t(name, c.kind, target), Fill(c.manifest, values), false);
    const std::string text = run.err.AsString();
    ASSERT_TRUE(run.err.IsError());
    // The refused POST is reported with error number -1, not with the HTTP status 409.
    EXPECT_EQ(-1, RJErrorUtil::GetErrNo(run.err));
    EXPECT_FALSE(run.handedBack);
    if (c.namespacedMessage) {
        // The namespaced message embeds the request as JSON after "config ", so the object's name
        // appears in it.
        EXPECT_TRUE(Contains(text, "Create Api failed for namespace " + target + " config {")) << text;
        EXPECT_TRUE(Contains(text, "\"name\":\"" + name + "\"")) << text;
    } else {
        EXPECT_TRUE(Contains(text, "Create Api failed")) << text;
        // The other message names no request at all.
        EXPECT_FALSE(Contains(text, "config")) << text;
    }
    if (c.location) {
        EXPECT_TRUE(Contains(text, c.location)) << text;
    }
    else {
        // This check is built from the case name, so it looks for
        // K8sUtils::CreatePersistentVolume( for the PersistentVolume case.
        EXPECT_FALSE(Contains(text, std::string("K8sUtils::Create") + c.name + "(")) << text;
    }
    // Neither the values of a Secret nor the members that hold them reach a message.
    for (const char* secret : {"YWRtaW4=", "czPovpF6APOctKUy", "\"data\"", "stringData"}) {
        if (std::string(c.kind) == "Secret") {
            EXPECT_FALSE(Contains(text, secret)) << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Create, RefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// out is handed in already holding a model. After a POST fault with status 500, the member must
// leave it null rather than as it was.
TEST_F(CreateTest, RefusedCreateEmptiesWhatOutHeld) {
    const std::string target = ns("refused");
    auto in = std::make_shared<model::ConfigMapV1>();
    const k8s_meta_t meta("web-config", "ConfigMap", target);
    ASSERT_FALSE(K8sUtils::ImportNamespaced(meta, m::kConfigMap, in).IsError());
    nqtest::Fault fault;
    fault.method = "POST";
    fault.status = 500;
    cluster().addFault(fault);
    auto out = std::make_shared<model::ConfigMapV1>();
    EXPECT_TRUE(K8sUtils::CreateConfigMap(meta, in, out, false).IsError());
    EXPECT_EQ(nullptr, out);
}

// A ConfigMap model paired with the kind Widget fails the kind check. Even with replace set, no
// POST or DELETE may follow.
TEST_F(CreateTest, KindTheProbeDoesNotKnowStopsBeforeAnyChange) {
    const std::string target = ns("unknown");
    auto in = std::make_shared<model::ConfigMapV1>();
    const k8s_meta_t meta("web-config", "Widget", target);
    ASSERT_FALSE(K8sUtils::ImportNamespaced(meta, m::kConfigMap, in).IsError());
    const long since = cluster().lastRequest();
    std::shared_ptr<model::ConfigMapV1> out;
    const CYmError err = K8sUtils::CreateConfigMap(meta, in, out, true);
    EXPECT_TRUE(Contains(err.AsString(), "unsupported type [Widget].")) << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), "K8sUtils::CreateConfigMap")) << err.AsString();
    EXPECT_EQ(0u, CountRequests(since, "POST", "") + CountRequests(since, "DELETE", ""));
}

// Both a null in and a model without metadata are refused with error number 22 instead of being
// dereferenced.
TEST_F(CreateTest, NothingToCreateIsAnErrorNotACrash) {
    std::shared_ptr<model::PodV1> out;
    const CYmError err = K8sUtils::CreatePod(k8s_meta_t("x", "Pod", "default"), nullptr, out, true);
    EXPECT_EQ(22, RJErrorUtil::GetErrNo(err)) << err.AsString();
    auto bare = std::make_shared<model::ConfigMapV1>();  // no metadata at all
    std::shared_ptr<model::ConfigMapV1> made;
    const CYmError noMeta = K8sUtils::CreateConfigMap(k8s_meta_t("x", "ConfigMap", ns("bare")), bare, made, false);
    EXPECT_EQ(22, RJErrorUtil::GetErrNo(noMeta)) << noMeta.AsString();
}

TEST_F(CreateTest, DefinitionGoesOutAsItsYaml) {
    // The group is unique, so each run's definition name backups.<group> does not meet one left by
    // an earlier run.
    const std::string group = Unique("g") + ".example.com";
    rest_str_t manifest = Fill(m::kCrd, {{"$GROUP", group}});
    const rest_str_t sent = manifest;
    const long since = cluster().lastRequest();
    std::shared_ptr<model::CustomResourceDefinitionV1> out;
    // The manifest goes in as an rest_str_t variable, and the test checks afterwards that it is
    // unchanged.
    const CYmError err = K8sUtils::CreateCRD(k8s_meta_t("backups." + group, "CustomResourceDefinition", ""), manifest,
                                             out, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("backups." + group, out->getMetadata()->getName());
    EXPECT_EQ(group, out->getSpec()->getGroup());
    // The caller's manifest text comes back exactly as it was sent.
    EXPECT_EQ(sent, manifest);
    size_t posts = 0;
    for (const auto& r : cluster().requests(since))
        if (r.method == "POST" && Contains(r.path, "customresourcedefinitions")) {
            ++posts;
            EXPECT_TRUE(Contains(r.contentType, "application/yaml")) << r.contentType;
        }
    EXPECT_EQ(1u, posts);
}

// ---- Ingress versions ----

TEST_F(CreateTest, IngressGoesOutAsV1AndComesBackInTheCallersShape) {
    const std::string target = ns("ing");
    const k8s_meta_t meta("legacy", "Ingress", target);
    auto in = std::make_shared<model::IngressV1beta1Networking>();
    ASSERT_FALSE(K8sUtils::ImportNamespaced(meta, m::kIngressV1beta1, in).IsError());
    std::shared_ptr<model::IngressV1beta1Networking> out;
    const long since = cluster().lastRequest();
    const CYmError err = K8sUtils::CreateIngress(meta, in, out, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(1u, CountRequests(since, "POST", "/apis/networking.k8s.io/v1/namespaces/" + target + "/ingresses"));
    ASSERT_TRUE(out && out->getSpec() && out->getSpec()->getBackend());
    EXPECT_EQ("web", out->getSpec()->getBackend()->getServiceName());
    EXPECT_EQ(80, out->getSpec()->getBackend()->getServicePort().as_integer());
    EXPECT_FALSE(out->getMetadata()->getUid().empty());
}

// An older cluster: discovery of networking.k8s.io/v1 answers 404, v1beta1 is served.
class OldIngressTest : public CreateTest {
protected:
    // The ingress_v1beta1 switch makes the cluster serve the old API, while the fault makes every
    // discovery of networking.k8s.io/v1 answer 404. The path is written as a pattern, with escaped
    // dots and an optional trailing slash, and times is -1 rather than a count.
    void SetUp() override {
        cluster().setSwitch("ingress_v1beta1", true);
        nqtest::Fault fault;
        fault.method = "GET";
        fault.path = "/apis/networking\\.k8s\\.io/v1/?";
        fault.times = -1;
        fault.status = 404;
        cluster().addFault(fault);
        // A connection learns what is served once: connect anew to meet the older cluster.
        nqtest::ConnectLibrary("v1");
    }
};

TEST_F(OldIngressTest, TypedIngressUsesV1beta1) {
    const std::string target = ns("oldingress");
    const k8s_meta_t meta("legacy", "Ingress", target);
    auto in = std::make_shared<model::IngressV1beta1Networking>();
    ASSERT_FALSE(K8sUtils::ImportNamespaced(meta, m::kIngressV1beta1, in).IsError());
    std::shared_ptr<model::IngressV1beta1Networking> out;
    const long since = cluster().lastRequest();
    const CYmError err = K8sUtils::CreateIngress(meta, in, out, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The POST must go to the v1beta1 collection, and nothing may be posted under v1.
    EXPECT_EQ(1u, CountRequests(since, "POST", "/apis/networking.k8s.io/v1beta1/namespaces/" + target));
    EXPECT_EQ(0u, CountRequests(since, "POST", "/apis/networking.k8s.io/v1/"));
    value expected = Typed(m::kIngressV1beta1);
    expected["metadata"] = Typed("name: legacy");
    // Only spec is compared, against the Ingress read back through v1beta1.
    EXPECT_TRUE(Subset(expected.at("spec"),
                       Get("/apis/networking.k8s.io/v1beta1/namespaces/" + target + "/ingresses/legacy").at("spec")));
}

// A v1 manifest given to CreateK8sObj is turned back into the v1beta1 shape before the POST.
TEST_F(OldIngressTest, IngressFromV1ManifestIsSentAsV1beta1) {
    const std::string target = ns("oldingress");
    const k8s_meta_t meta("web", "Ingress", target);
    const long since = cluster().lastRequest();
    const CYmError err = K8sUtils::CreateK8sObj(meta, k8s_meta_t(), m::kIngressV1, false, false, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(1u, CountRequests(since, "POST", "/apis/networking.k8s.io/v1beta1/namespaces/" + target));
    const value live = Get("/apis/networking.k8s.io/v1beta1/namespaces/" + target + "/ingresses/web");
    // defaultBackend becomes backend. Numbered ports become numeric servicePort values, the named
    // port becomes servicePort http, and each path keeps its pathType.
    EXPECT_TRUE(Subset(Typed(R"(
backend: {serviceName: web, servicePort: 80}
rules:
- host: shop.example.com
  http:
    paths:
    - path: /
      pathType: Prefix
      backend: {serviceName: web, servicePort: http}
    - path: /metrics
      pathType: Exact
      backend: {serviceName: web, servicePort: 9090}
)"),
                       live.at("spec")))
        << live.serialize();
}

}  // namespace
}  // namespace createtest
