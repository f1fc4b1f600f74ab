/*
 * Builds the table of kinds the existence probe is tested against and creates objects of them on
 * the test cluster. Each KindCase carries a collection path template, a small JSON body and a name
 * generator. ProbeKinds keeps one static table, while SnapshotKinds builds a fresh pair for each
 * API version. Make draws a name, fills the body and path through Fill, substitutes $GROUP,
 * rewrites snapshot paths to v1 and posts the object through Create. CollectionPath and ObjectPath
 * derive URLs from the same template.
 */
#include "tests/k8s/objects/Kinds.h"

#include <stdexcept>

#include "tests/k8s/objects/ObjectsTestSupport.h"

namespace objtest {

namespace {

// Each call of the returned function yields a new name from Unique with the prefix; the prefix is
// captured by value, so the lambda stays valid after the argument is gone.
std::function<std::string()> Named(const std::string& prefix) {
    return [prefix] { return Unique(prefix); };
}

// Shared by Pod itself and by the pod template of every workload kind.
const char kPodSpec[] = R"({"containers":[{"name":"c","image":"busybox"}]})";

// Workloads pass "$NAME", so the template's app label reads "$NAME" until Fill replaces it
// together with the selector. For the name deploy-x, both matchLabels and the template label
// become app=deploy-x, which is what lets the API server accept the workload.
std::string Template(const std::string& app) {
    return std::string(R"({"metadata":{"labels":{"app":")") + app + R"("}},"spec":)" + kPodSpec + "}";
}

}  // namespace

// A kind whose namespaced flag is false has no $NS in its collection, so the namespace given to
// CollectionPath or Make has no effect on it.
const std::vector<KindCase>& ProbeKinds() {
    // Built on the first call and shared by every later caller, including KindNamed and the
    // parameterized suite's value list. The CustomResourceDefinition name follows the plural.group
    // rule the API server enforces, and Make recovers the group from it.
    static const std::vector<KindCase> kinds = {
        {"PersistentVolumeClaim", true, "/api/v1/namespaces/$NS/persistentvolumeclaims",
         R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"$NAME"},
             "spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Mi"}}}})",
         true, Named("pvc")},
        {"Pod", true, "/api/v1/namespaces/$NS/pods",
         std::string(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"$NAME"},"spec":)") + kPodSpec + "}", true,
         Named("pod")},
        {"Deployment", true, "/apis/apps/v1/namespaces/$NS/deployments",
         R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"$NAME"},
             "spec":{"replicas":1,"selector":{"matchLabels":{"app":"$NAME"}},"template":)" +
             Template("$NAME") + "}}",
         true, Named("deploy")},
        {"StatefulSet", true, "/apis/apps/v1/namespaces/$NS/statefulsets",
         R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"$NAME"},
             "spec":{"replicas":1,"serviceName":"$NAME","selector":{"matchLabels":{"app":"$NAME"}},"template":)" +
             Template("$NAME") + "}}",
         true, Named("sts")},
        {"DaemonSet", true, "/apis/apps/v1/namespaces/$NS/daemonsets",
         R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"$NAME"},
             "spec":{"selector":{"matchLabels":{"app":"$NAME"}},"template":)" +
             Template("$NAME") + "}}",
         true, Named("ds")},
        {"DeploymentConfig", true, "/apis/apps.openshift.io/v1/namespaces/$NS/deploymentconfigs",
         R"({"apiVersion":"apps.openshift.io/v1","kind":"DeploymentConfig","metadata":{"name":"$NAME"},
             "spec":{"replicas":1,"selector":{"app":"$NAME"},"template":)" +
             Template("$NAME") + "}}",
         true, Named("dc")},
        {"StorageClass", false, "/apis/storage.k8s.io/v1/storageclasses",
         R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"$NAME"},
             "provisioner":"example.com/none"})",
         true, Named("nq-sc")},
        {"PersistentVolume", false, "/api/v1/persistentvolumes",
         R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"name":"$NAME"},
             "spec":{"capacity":{"storage":"1Mi"},"accessModes":["ReadWriteOnce"],
                     "persistentVolumeReclaimPolicy":"Retain","storageClassName":"manual",
                     "csi":{"driver":"csi.testcluster.io","volumeHandle":"$NAME"}}})",
         true, Named("nq-pv")},
        {"Namespace", false, "/api/v1/namespaces",
         R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"$NAME"}})", true, Named("nq-ns")},
        {"ConfigMap", true, "/api/v1/namespaces/$NS/configmaps",
         R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"$NAME"},"data":{"a":"b"}})", true, Named("cm")},
        {"Secret", true, "/api/v1/namespaces/$NS/secrets",
         R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"$NAME"},"stringData":{"a":"b"}})", true,
         Named("secret")},
        {"ServiceAccount", true, "/api/v1/namespaces/$NS/serviceaccounts",
         R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"$NAME"}})", true, Named("sa")},
        {"Role", true, "/apis/rbac.authorization.k8s.io/v1/namespaces/$NS/roles",
         R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"Role","metadata":{"name":"$NAME"},"rules":[]})",
         true, Named("role")},
        {"RoleBinding", true, "/apis/rbac.authorization.k8s.io/v1/namespaces/$NS/rolebindings",
         R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":"$NAME"},
             "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"r"},"subjects":[]})",
         true, Named("rb")},
        {"ClusterRole", false, "/apis/rbac.authorization.k8s.io/v1/clusterroles",
         R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","metadata":{"name":"$NAME"},"rules":[]})",
         true, Named("nq-cr")},
        {"ClusterRoleBinding", false, "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings",
         R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding","metadata":{"name":"$NAME"},
             "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"r"},"subjects":[]})",
         true, Named("nq-crb")},
        {"CustomResourceDefinition", false, "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
         R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"$NAME"},
             "spec":{"group":"$GROUP","scope":"Namespaced",
                     "names":{"plural":"things","singular":"thing","kind":"Thing","listKind":"ThingList"},
                     "versions":[{"name":"v1","served":true,"storage":true,
                                  "schema":{"openAPIV3Schema":{"type":"object",
                                            "x-kubernetes-preserve-unknown-fields":true}}}]}})",
         true, [] { return "things." + Unique("nq") + ".example.com"; }},
        {"NetworkPolicy", true, "/apis/networking.k8s.io/v1/namespaces/$NS/networkpolicies",
         R"({"apiVersion":"networking.k8s.io/v1","kind":"NetworkPolicy","metadata":{"name":"$NAME"},
             "spec":{"podSelector":{}}})",
         true, Named("np")},
        {"MutatingWebhookConfiguration", false,
         "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations",
         R"({"apiVersion":"admissionregistration.k8s.io/v1","kind":"MutatingWebhookConfiguration",
             "metadata":{"name":"$NAME"},"webhooks":[]})",
         true, Named("nq-mwc")},
        {"Service", true, "/api/v1/namespaces/$NS/services",
         R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"$NAME"},"spec":{"ports":[{"port":80}]}})", true,
         Named("svc")},
        {"Ingress", true, "/apis/networking.k8s.io/v1/namespaces/$NS/ingresses",
         R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"$NAME"},
             "spec":{"defaultBackend":{"service":{"name":"s","port":{"number":80}}}}})",
         true, Named("ing")},
        {"Route", true, "/apis/route.openshift.io/v1/namespaces/$NS/routes",
         R"({"apiVersion":"route.openshift.io/v1","kind":"Route","metadata":{"name":"$NAME"},
             "spec":{"to":{"kind":"Service","name":"s"}}})",
         true, Named("route")},
    };
    // Returned by reference, so callers must not expect a copy they can alter.
    return kinds;
}

// Returned by value because the paths depend on the version. For example, "v1beta1" gives
// "/apis/snapshot.storage.k8s.io/v1beta1/namespaces/$NS/volumesnapshots". The bodies stay in v1,
// and VolumeSnapshotContent is the one case with handsBack false.
std::vector<KindCase> SnapshotKinds(const std::string& version) {
    const std::string base = "/apis/snapshot.storage.k8s.io/" + version;
    // Both are made through v1, in which the cluster keeps them; only the probe uses `version`.
    return {
        {"VolumeSnapshot", true, base + "/namespaces/$NS/volumesnapshots",
         R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"$NAME"},
             "spec":{"source":{"persistentVolumeClaimName":"no-such-claim"}}})",
         true, Named("vs")},
        {"VolumeSnapshotContent", false, base + "/volumesnapshotcontents",
         R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotContent","metadata":{"name":"$NAME"},
             "spec":{"deletionPolicy":"Retain","driver":"csi.testcluster.io",
                     "source":{"snapshotHandle":"handle-$NAME"},
                     "volumeSnapshotRef":{"name":"nobody","namespace":"default"}}})",
         false, Named("nq-vsc")},
    };
}

// Searches only ProbeKinds, so the snapshot kinds are not found here. An unknown name throws
// std::invalid_argument, which fails the calling test rather than returning a default.
const KindCase& KindNamed(const std::string& kind) {
    for (const auto& k : ProbeKinds())
        if (k.kind == kind) return k;
    throw std::invalid_argument("no kind " + kind);
}

// The templates hold no $NAME, so only $NS changes; the empty name is never used.
std::string CollectionPath(const KindCase& k, const std::string& ns) { return Fill(k.collection, "", ns); }

std::string ObjectPath(const KindCase& k, const std::string& name, const std::string& ns) {
    return CollectionPath(k, ns) + "/" + name;
}

// The name is drawn once and used for the body and for the return value, so the caller can look up
// exactly the object that was posted.
std::string Make(const KindCase& k, const std::string& ns) {
    const std::string name = k.makeName();
    std::string body = Fill(k.body, name, ns);
    // For "things.nq-abc.example.com", this gives "nq-abc.example.com". A name without a dot makes
    // find return npos, and npos + 1 wraps to 0, so the whole name is kept. Only the CRD body
    // holds $GROUP, so the value matters for that kind alone.
    const std::string group = name.substr(name.find('.') + 1);
    // The search restarts from the front after each replacement, and 6 is the length of "$GROUP".
    // This ends only because the group text never contains "$GROUP".
    for (size_t at = body.find("$GROUP"); at != std::string::npos; at = body.find("$GROUP"))
        body.replace(at, 6, group);
    std::string collection = CollectionPath(k, ns);
    // The snapshot kinds are made through v1, whatever version is probed.
    const std::string snap = "/apis/snapshot.storage.k8s.io/";
    // rfind(snap, 0) == 0 is a prefix test, and find('/', snap.size()) finds the slash after the
    // version. For example, ".../snapshot.storage.k8s.io/v1alpha1/namespaces/ns1/volumesnapshots"
    // becomes ".../v1/namespaces/ns1/volumesnapshots".
    if (collection.rfind(snap, 0) == 0) collection = snap + "v1" + collection.substr(collection.find('/', snap.size()));
    // A status other than 201 is recorded as a test failure by Create, not thrown, so the name is
    // still returned.
    Create(collection, body);
    return name;
}

}  // namespace objtest
