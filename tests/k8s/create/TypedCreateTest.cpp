// Every typed creation member: the object it creates, what it does when the name is taken,
// with and without replace.
#include <gtest/gtest.h>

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

// Imports the manifest the way the restore does and hands it to one typed member; `uid`
// receives the uid of the object the member gave back (empty when it gave none).
using Invoke = CYmError (*)(const k8s_meta_t& meta, const std::string& manifest, bool replace, std::string* uid);

// Model and Member are template arguments, so each instantiation is a plain function whose
// signature matches Invoke and can sit in a row. A member whose parameters are not (meta, imported
// object, out object, replace) fails to compile here.
template <typename Model,
          CYmError (*Member)(const k8s_meta_t&, std::shared_ptr<Model>, std::shared_ptr<Model>&, bool)>
CYmError Through(const k8s_meta_t& meta, const std::string& manifest, bool replace, std::string* uid) {
    // Starts as an empty model; ImportNamespaced fills it from the manifest text.
    auto in = std::make_shared<Model>();
    CYmError err = K8sUtils::ImportNamespaced(meta, manifest, in);
    // An import failure returns before the member runs and leaves `*uid` as the caller had it.
    if (err.IsError()) return err;
    // Null until the member sets it, so a member that hands nothing back yields an empty uid
    // below.
    std::shared_ptr<Model> out;
    err = Member(meta, in, out, replace);
    *uid = out && out->getMetadata() ? out->getMetadata()->getUid() : "";
    // `*uid` is already written here, so it reflects the member's output even when `err` is an
    // error.
    return err;
}

// The definition member takes the manifest text itself rather than an imported model, so there is
// no import step. It still matches Invoke, so it can fill the last row.
CYmError ThroughCrd(const k8s_meta_t& meta, const std::string& manifest, bool replace, std::string* uid) {
    rest_str_t raw = manifest;
    std::shared_ptr<model::CustomResourceDefinitionV1> out;
    CYmError err = K8sUtils::CreateCRD(meta, raw, out, replace);
    *uid = out && out->getMetadata() ? out->getMetadata()->getUid() : "";
    return err;
}

// For example, THROUGH(PodV1, CreatePod) gives &Through<model::PodV1, &K8sUtils::CreatePod>.
#define THROUGH(Model, Member) &Through<model::Model, &K8sUtils::Member>

// One row per typed creation member; the test runs once per row of kTyped.
struct TypedCase {
    // Unique per row. It names the test instance and, for namespaced rows, the object ('made-'
    // plus the lowered name). That keeps rows sharing a kind apart, such as the three
    // VolumeSnapshot rows.
    const char* name;
    // Put into k8s_meta_t and compared to pick the VolumeSnapshot and CustomResourceDefinition
    // cases. Rows that cannot be replaced also expect it inside the 'unsupported type [kind].'
    // error.
    const char* kind;
    const char* manifest;
    const char* path;        // the object, with $NS and $NAME
    const char* collection;  // part of the collection's path, to count creates
    // True gives the object a run-unique name, since no namespace separates it from other rows or
    // runs.
    bool clusterScoped;
    Invoke invoke;
    // Chooses what the replace call must do: give a new uid when true, or fail and leave the
    // original object when false.
    bool replaceable;  // the deletion service handles the kind
    // Also assigned to k8sclient::snapshotversion in SetUp, and it fills $VERSION in the path.
    const char* version = "v1";  // snapshot API version the row uses
    // When true, SetUp turns on the cluster's openshift switch for the row.
    bool openshift = false;
    // The manifest the live object is compared with when it differs from the one sent, as in the
    // Ingress row; null compares with the sent manifest.
    const char* expected = nullptr;
};

// Lets gtest print a row by its name instead of its raw bytes in failure messages.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }
// Suffix of each instance's name, e.g.
// EveryMember/TypedCreateTest.CreatesAndLeavesOrReplacesATakenName/Pod.
std::string PrintName(const ::testing::TestParamInfo<TypedCase>& info) { return info.param.name; }

// Shared by the three snapshot rows. $VERSION is filled with the row's version, so each row reads
// the object back through its own API version.
const char* const kSnap = "/apis/snapshot.storage.k8s.io/$VERSION/namespaces/$NS/volumesnapshots/$NAME";
const char* const kContent = "/apis/snapshot.storage.k8s.io/$VERSION/volumesnapshotcontents/$NAME";

// Rows that end early take TypedCase's defaults: version v1, openshift off and no separate
// expected manifest.
const std::vector<TypedCase> kTyped = {
    {"Pod", "Pod", m::kPod, "/api/v1/namespaces/$NS/pods/$NAME", "/pods", false, THROUGH(PodV1, CreatePod), true},
    {"PersistentVolumeClaim", "PersistentVolumeClaim", m::kPvc, "/api/v1/namespaces/$NS/persistentvolumeclaims/$NAME",
     "/persistentvolumeclaims", false, THROUGH(PersistentVolumeClaimV1, CreatePVC), true},
    {"PersistentVolume", "PersistentVolume", m::kPersistentVolume, "/api/v1/persistentvolumes/$NAME",
     "/persistentvolumes", true, THROUGH(PersistentVolumeV1, CreatePV), true},
    {"VolumeSnapshot", "VolumeSnapshot", m::kVolumeSnapshot, kSnap, "/volumesnapshots", false,
     THROUGH(VolumeSnapshotV1, CreateVolumeSnapshot), true},
    {"VolumeSnapshotBeta", "VolumeSnapshot", m::kVolumeSnapshot, kSnap, "/volumesnapshots", false,
     THROUGH(VolumeSnapshotV1beta1, CreateVolumeSnapshotBeta), true, "v1beta1"},
    {"VolumeSnapshotAlpha", "VolumeSnapshot", m::kVolumeSnapshotAlpha, kSnap, "/volumesnapshots", false,
     THROUGH(VolumeSnapshotV1alpha1, CreateVolumeSnapshotAlpha), true, "v1alpha1"},
    {"VolumeSnapshotContent", "VolumeSnapshotContent", m::kVolumeSnapshotContent, kContent,
     "/volumesnapshotcontents", true, THROUGH(VolumeSnapshotContentV1, CreateVolumeSnapshotContent), false},
    {"VolumeSnapshotContentBeta", "VolumeSnapshotContent", m::kVolumeSnapshotContent, kContent,
     "/volumesnapshotcontents", true, THROUGH(VolumeSnapshotContentV1beta1, CreateVolumeSnapshotContentBeta), false,
     "v1beta1"},
    {"VolumeSnapshotContentAlpha", "VolumeSnapshotContent", m::kVolumeSnapshotContentAlpha, kContent,
     "/volumesnapshotcontents", true, THROUGH(VolumeSnapshotContentV1alpha1, CreateVolumeSnapshotContentAlpha),
     false, "v1alpha1"},
    {"Deployment", "Deployment", m::kDeployment, "/apis/apps/v1/namespaces/$NS/deployments/$NAME", "/deployments",
     false, THROUGH(DeploymentV1, CreateDeployment), true},
    {"DeploymentConfig", "DeploymentConfig", m::kDeploymentConfig,
     "/apis/apps.openshift.io/v1/namespaces/$NS/deploymentconfigs/$NAME", "/deploymentconfigs", false,
     THROUGH(DeploymentConfigV1OpenShift, CreateDeploymentConfig), true, "v1", true},
    {"StatefulSet", "StatefulSet", m::kStatefulSet, "/apis/apps/v1/namespaces/$NS/statefulsets/$NAME",
     "/statefulsets", false, THROUGH(StatefulSetV1, CreateStatefulSet), true},
    {"DaemonSet", "DaemonSet", m::kDaemonSet, "/apis/apps/v1/namespaces/$NS/daemonsets/$NAME", "/daemonsets", false,
     THROUGH(DaemonSetV1, CreateDaemonSet), true},
    {"ConfigMap", "ConfigMap", m::kConfigMap, "/api/v1/namespaces/$NS/configmaps/$NAME", "/configmaps", false,
     THROUGH(ConfigMapV1, CreateConfigMap), true},
    {"Secret", "Secret", m::kSecret, "/api/v1/namespaces/$NS/secrets/$NAME", "/secrets", false,
     THROUGH(SecretV1, CreateSecret), true},
    {"ServiceAccount", "ServiceAccount", m::kServiceAccount, "/api/v1/namespaces/$NS/serviceaccounts/$NAME",
     "/serviceaccounts", false, THROUGH(ServiceAccountV1, CreateSA), true},
    {"Role", "Role", m::kRole, "/apis/rbac.authorization.k8s.io/v1/namespaces/$NS/roles/$NAME", "/roles", false,
     THROUGH(RoleV1, CreateRole), false},
    {"RoleBinding", "RoleBinding", m::kRoleBinding,
     "/apis/rbac.authorization.k8s.io/v1/namespaces/$NS/rolebindings/$NAME", "/rolebindings", false,
     THROUGH(RoleBindingV1, CreateRoleBinding), false},
    {"ClusterRole", "ClusterRole", m::kClusterRole, "/apis/rbac.authorization.k8s.io/v1/clusterroles/$NAME",
     "/clusterroles", true, THROUGH(ClusterRoleV1, CreateClusterRole), false},
    {"ClusterRoleBinding", "ClusterRoleBinding", m::kClusterRoleBinding,
     "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/$NAME", "/clusterrolebindings", true,
     THROUGH(ClusterRoleBindingV1, CreateClusterRoleBinding), false},
    {"Service", "Service", m::kService, "/api/v1/namespaces/$NS/services/$NAME", "/services", false,
     THROUGH(ServiceV1, CreateSvc), true},
    {"Ingress", "Ingress", m::kIngressV1beta1, "/apis/networking.k8s.io/v1/namespaces/$NS/ingresses/$NAME",
     "/ingresses", false, THROUGH(IngressV1beta1Networking, CreateIngress), true, "v1", false,
     m::kIngressV1beta1AsV1},
    {"Route", "Route", m::kRoute, "/apis/route.openshift.io/v1/namespaces/$NS/routes/$NAME", "/routes", false,
     THROUGH(RouteV1OpenShift, CreateRoute), true, "v1", true},
    {"Namespace", "Namespace", m::kNamespace, "/api/v1/namespaces/$NAME", "/namespaces", true,
     THROUGH(NamespaceV1, CreateNamespace), true},
    {"StorageClass", "StorageClass", m::kStorageClass, "/apis/storage.k8s.io/v1/storageclasses/$NAME",
     "/storageclasses", true, THROUGH(StorageClassV1, CreateStorageClass), true},
    {"NetworkPolicy", "NetworkPolicy", m::kNetworkPolicy,
     "/apis/networking.k8s.io/v1/namespaces/$NS/networkpolicies/$NAME", "/networkpolicies", false,
     THROUGH(NetworkPolicyV1, CreateNetworkPolicy), true},
    {"MutatingWebhookConfiguration", "MutatingWebhookConfiguration", m::kWebhook,
     "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations/$NAME", "/mutatingwebhookconfigurations",
     true, THROUGH(MutatingWebhookConfigurationV1, CreateWebHookConfig), true},
    {"CustomResourceDefinition", "CustomResourceDefinition", m::kCrd,
     "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/$NAME", "/customresourcedefinitions", true,
     &ThroughCrd, false},
};

class TypedCreateTest : public CreateTest, public ::testing::WithParamInterface<TypedCase> {
protected:
    // Applies the row's cluster switch and snapshot API version before the test body runs.
    void SetUp() override {
        const TypedCase& c = GetParam();
        if (c.openshift) cluster().setSwitch("openshift", true);
        // Only v1alpha1 rows call useSnapshotVersions, and they pass that version alone.
        if (std::string(c.version) == "v1alpha1") useSnapshotVersions({"v1alpha1"});
        // Assigned on every row, v1 ones included, so the global never keeps the previous row's
        // version.
        k8sclient::snapshotversion = c.version;
    }
};

TEST_P(TypedCreateTest, CreatesAndLeavesOrReplacesATakenName) {
    const TypedCase& c = GetParam();
    const std::string target = ns("typed");
    // A run-unique group. It fills $GROUP and, for the definition row, the part of the name after
    // 'backups.'.
    const std::string group = Unique("g") + ".example.com";
    // A definition's name is <plural>.<group>; other cluster-scoped objects get a name of the run.
    const std::string name = std::string(c.kind) == "CustomResourceDefinition" ? "backups." + group
                             : c.clusterScoped                                   ? Unique("typed")
                                                                                 : "made-" + Lower(c.name);
    const std::map<std::string, std::string> values = {
        {"$NAME", name}, {"$NS", target}, {"$VERSION", c.version}, {"$GROUP", group}};
    // The same placeholders are filled in the manifest and in the path, so the path reads back
    // exactly the object the manifest names.
    const std::string manifest = Fill(c.manifest, values);
    const std::string path = Fill(c.path, values);
    // Cluster-scoped rows also carry `target` as namespace; their path has no $NS, so the
    // read-back does not use it.
    const k8s_meta_t meta(name, c.kind, target);
    // The claim 'data' is created in `target` through the generic CreateK8sObj before any snapshot
    // member runs; a failure ends the row.
    if (std::string(c.kind) == "VolumeSnapshot") {  // snapshots are taken of a bound claim
        ASSERT_FALSE(K8sUtils::CreateK8sObj(k8s_meta_t("data", "PersistentVolumeClaim", target), k8s_meta_t(),
                                            m::kPvc, false, false, false)
                         .IsError());
    }

    std::string uid;
    // The first create, without replace, on a free name.
    CYmError err = c.invoke(meta, manifest, false, &uid);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    value live = Get(path);
    ASSERT_FALSE(live.is_null()) << "not created: " << path;
    // Kept to tell later whether the object was replaced (a new uid) or left alone (the same uid).
    const std::string created = live.at("metadata").at("uid").as_string();
    EXPECT_EQ(created, uid) << "the member hands back the object the server created";
    // The metadata is cut to the name alone. Only the name and the manifest's other top-level
    // fields must then appear in the live object; other metadata fields are not compared.
    value expected = Typed(c.expected ? Fill(c.expected, values) : manifest);
    expected["metadata"] = value::object();
    expected["metadata"]["name"] = value::string(name);
    EXPECT_TRUE(Subset(expected, live)) << live.serialize();

    // The name is taken: without replace nothing is sent and nothing handed back.
    long since = cluster().lastRequest();
    err = c.invoke(meta, manifest, false, &uid);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    // `uid` still holds the created uid from the first call, so this checks that Through overwrote
    // it with the empty string.
    EXPECT_EQ("", uid);
    // Neither a create nor a delete reached the collection for the taken name.
    EXPECT_EQ(0u, CountRequests(since, "POST", c.collection));
    EXPECT_EQ(0u, CountRequests(since, "DELETE", c.collection));

    // With replace: deleted and made anew, where the kind can be deleted.
    since = cluster().lastRequest();
    err = c.invoke(meta, manifest, true, &uid);
    live = Get(path);
    // The object must exist whatever the outcome: newly made, or still the one created above.
    ASSERT_FALSE(live.is_null());
    if (c.replaceable) {
        EXPECT_FALSE(err.IsError()) << err.AsString();
        // A new uid shows the object was deleted and created again, and the member handed back the
        // new object.
        EXPECT_NE(created, live.at("metadata").at("uid").as_string());
        EXPECT_EQ(live.at("metadata").at("uid").as_string(), uid);
    } else {
        // Kinds the deletion service does not handle fail with the kind named. They keep the first
        // uid and send no create.
        EXPECT_TRUE(err.IsError());
        EXPECT_TRUE(Contains(err.AsString(), std::string("unsupported type [") + c.kind + "].")) << err.AsString();
        EXPECT_EQ(created, live.at("metadata").at("uid").as_string());
        EXPECT_EQ(0u, CountRequests(since, "POST", c.collection));
    }
}

// ValuesIn runs the test once per row of kTyped, with each instance named by PrintName.
INSTANTIATE_TEST_SUITE_P(EveryMember, TypedCreateTest, ::testing::ValuesIn(kTyped), PrintName);

}  // namespace
}  // namespace createtest
