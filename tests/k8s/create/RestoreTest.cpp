// Restores of real-world manifests through K8sUtils::CreateK8sObj: what the cluster holds
// afterwards is the saved object, field for field, under the target name and namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/create/CreateTestSupport.h"
#include "tests/k8s/create/Manifests.h"

namespace createtest {
namespace {

namespace m = manifests;
using web::json::value;

// One restore: the manifest sent, the kind handed to CreateK8sObj, and the URL the result is read
// back from. When expected is set, the live object is compared with that document rather than with
// the manifest; only IngressSavedAsV1beta1 sets it, because a v1beta1 Ingress is read back in its
// v1 shape.
struct RestoreCase {
    const char* name;
    const char* kind;
    const char* manifest;
    const char* path;  // where the restored object is read, with $NS and $NAME
    // Cluster-scoped cases get a name from Unique and lose metadata.namespace in the expected
    // object.
    bool clusterScoped = false;
    const char* expected = nullptr;  // what the object holds when not the manifest itself
    bool subjectsFollow = false;     // binding subjects of the saved namespace move to the target namespace
};

// Gives each instantiated test its case's name, so a failure reads as
// RealWorld/RestoreTest.CreatesTheSavedObjectFieldForField/Deployment.
std::string PrintName(const ::testing::TestParamInfo<RestoreCase>& info) { return info.param.name; }
// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

// Five cases are cluster-scoped: ClusterRole, ClusterRoleBinding, MutatingWebhookConfiguration,
// Namespace and StorageClass. The two bindings are the only cases with subjectsFollow.
const std::vector<RestoreCase> kRestores = {
    {"Deployment", "Deployment", m::kDeployment, "/apis/apps/v1/namespaces/$NS/deployments/$NAME"},
    {"StatefulSet", "StatefulSet", m::kStatefulSet, "/apis/apps/v1/namespaces/$NS/statefulsets/$NAME"},
    {"DaemonSet", "DaemonSet", m::kDaemonSet, "/apis/apps/v1/namespaces/$NS/daemonsets/$NAME"},
    {"Pod", "Pod", m::kPod, "/api/v1/namespaces/$NS/pods/$NAME"},
    {"Service", "Service", m::kService, "/api/v1/namespaces/$NS/services/$NAME"},
    {"ConfigMap", "ConfigMap", m::kConfigMap, "/api/v1/namespaces/$NS/configmaps/$NAME"},
    {"Secret", "Secret", m::kSecret, "/api/v1/namespaces/$NS/secrets/$NAME"},
    {"TlsSecret", "Secret", m::kTlsSecret, "/api/v1/namespaces/$NS/secrets/$NAME"},
    {"ServiceAccount", "ServiceAccount", m::kServiceAccount, "/api/v1/namespaces/$NS/serviceaccounts/$NAME"},
    {"Role", "Role", m::kRole, "/apis/rbac.authorization.k8s.io/v1/namespaces/$NS/roles/$NAME"},
    {"RoleBinding", "RoleBinding", m::kRoleBinding,
     "/apis/rbac.authorization.k8s.io/v1/namespaces/$NS/rolebindings/$NAME", false, nullptr, true},
    {"ClusterRole", "ClusterRole", m::kClusterRole, "/apis/rbac.authorization.k8s.io/v1/clusterroles/$NAME", true},
    {"ClusterRoleBinding", "ClusterRoleBinding", m::kClusterRoleBinding,
     "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/$NAME", true, nullptr, true},
    {"MutatingWebhookConfiguration", "MutatingWebhookConfiguration", m::kWebhook,
     "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations/$NAME", true},
    {"NetworkPolicy", "NetworkPolicy", m::kNetworkPolicy,
     "/apis/networking.k8s.io/v1/namespaces/$NS/networkpolicies/$NAME"},
    {"Ingress", "Ingress", m::kIngressV1, "/apis/networking.k8s.io/v1/namespaces/$NS/ingresses/$NAME"},
    {"IngressSavedAsV1beta1", "Ingress", m::kIngressV1beta1,
     "/apis/networking.k8s.io/v1/namespaces/$NS/ingresses/$NAME", false, m::kIngressV1beta1AsV1},
    {"PersistentVolumeClaim", "PersistentVolumeClaim", m::kPvc,
     "/api/v1/namespaces/$NS/persistentvolumeclaims/$NAME"},
    {"Namespace", "Namespace", m::kNamespace, "/api/v1/namespaces/$NAME", true},
    {"StorageClass", "StorageClass", m::kStorageClass, "/apis/storage.k8s.io/v1/storageclasses/$NAME", true},
};

class RestoreTest : public CreateTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, CreatesTheSavedObjectFieldForField) {
    const RestoreCase& c = GetParam();
    const std::string target = ns("restore");
    // A cluster-scoped object shares one space with every other test, so its name comes from
    // Unique. A namespaced one gets a fixed name under the target namespace, such as
    // restored-deployment.
    const std::string name = c.clusterScoped ? Unique("restored") : "restored-" + Lower(c.name);
    // $NAME and $NS are filled in the manifest, the read-back path and any expected document
    // alike, so all three agree.
    const std::map<std::string, std::string> values = {{"$NAME", name}, {"$NS", target}};
    const std::string manifest = Fill(c.manifest, values);

    const k8s_meta_t meta(name, c.kind, target);
    // Saved from namespace shop, as the manifests' own bindings were.
    const CYmError err = K8sUtils::CreateK8sObj(meta, k8s_meta_t(), manifest, false, false, false, "shop");
    ASSERT_FALSE(err.IsError()) << err.AsString();

    const value live = Get(Fill(c.path, values));
    // A null value here means the object is missing under the target name and namespace.
    ASSERT_FALSE(live.is_null()) << "not created: " << c.path;

    // The expected object starts from the filled document and is then given the target identity.
    // Fields that come only from the server are ignored later by Subset.
    value expected = Typed(c.expected ? Fill(c.expected, values) : manifest);
    if (!expected.has_field("metadata")) expected["metadata"] = value::object();
    expected["metadata"]["name"] = value::string(name);
    if (c.clusterScoped) {
        // A cluster-scoped manifest may still carry a namespace. It is dropped because the live
        // object has none.
        if (expected["metadata"].has_field("namespace")) expected["metadata"].erase("namespace");
    } else
        expected["metadata"]["namespace"] = value::string(target);
    // Only subjects saved in namespace shop move to the target; subjects of other namespaces stay
    // as saved. Each case with subjectsFollow needs a subjects array, because as_array on a
    // missing field throws.
    if (c.subjectsFollow)
        for (auto& subject : expected["subjects"].as_array())
            if (subject.has_field("namespace") && subject.at("namespace").as_string() == "shop")
                subject["namespace"] = value::string(target);
    // Subset ignores fields only the live object has, but it needs every expected field with the
    // same type and value, and lists of the same length.
    EXPECT_TRUE(Subset(expected, live)) << "live object: " << live.serialize();
    // Restored objects own nothing until their owner is restored.
    EXPECT_FALSE(live.at("metadata").has_field("ownerReferences"));
}

INSTANTIATE_TEST_SUITE_P(RealWorld, RestoreTest, ::testing::ValuesIn(kRestores), PrintName);

}  // namespace
}  // namespace createtest
