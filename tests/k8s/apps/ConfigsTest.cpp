// The configuration objects gathered with an application: its account and roles, the
// ConfigMaps and Secrets its pods name, a network policy, and the Services with the
// Ingresses and Routes leading to them; the failures; and an export that applies elsewhere.
#include "tests/k8s/apps/AppsTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "tests/support/TempDir.h"

namespace {

using namespace appstest;
using objtest::Scoped;

// $NS is the application's namespace, $U a tag unique to the run for cluster-scoped names.
const char kFixture[] = R"(
apiVersion: v1
kind: ServiceAccount
metadata: {name: builder}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: reader}
rules: [{apiGroups: [""], resources: [pods], verbs: [get]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: rb-1}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: reader}
subjects: [{kind: ServiceAccount, name: builder}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: rb-2}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: reader}
subjects: [{kind: ServiceAccount, name: builder, namespace: $NS}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: rb-3}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: nq-view-$U}
subjects: [{kind: ServiceAccount, name: builder}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: rb-0-elsewhere}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: reader}
subjects: [{kind: ServiceAccount, name: builder, namespace: ci-$U}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: nq-view-$U}
rules: [{apiGroups: [""], resources: [configmaps], verbs: [get]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: nq-crb-$U}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: nq-view-$U}
subjects: [{kind: User, name: builder}, {kind: ServiceAccount, name: builder, namespace: $NS}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: nq-ci-$U}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: cluster-admin}
subjects: [{kind: ServiceAccount, name: builder, namespace: ci-$U}]
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cm-vol}
data: {a: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cm-both}
data: {a: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cm-from}
data: {a: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cm-key}
data: {a: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cm-unused}
data: {a: "1"}
---
apiVersion: v1
kind: Secret
metadata: {name: sec-vol}
type: Opaque
stringData: {a: "1"}
---
apiVersion: v1
kind: Secret
metadata: {name: tls-vol}
type: kubernetes.io/tls
stringData: {tls.crt: "x", tls.key: "y"}
---
apiVersion: v1
kind: Secret
metadata: {name: tls-env}
type: kubernetes.io/tls
stringData: {tls.crt: "x", tls.key: "y"}
---
apiVersion: v1
kind: Secret
metadata: {name: sec-from}
stringData: {a: "1"}
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: np-a}
spec: {podSelector: {matchLabels: {app: other}}}
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: np-b}
spec: {podSelector: {matchLabels: {app: web}}}
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: np-c}
spec: {podSelector: {matchLabels: {tier: front}}}
---
apiVersion: v1
kind: Service
metadata: {name: svc-db}
spec: {selector: {app: web, tier: db}, ports: [{port: 80}]}
---
apiVersion: v1
kind: Service
metadata: {name: svc-none}
spec: {ports: [{port: 80}]}
---
apiVersion: v1
kind: Service
metadata: {name: svc-web}
spec: {selector: {app: web}, ports: [{port: 80}]}
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: ing-other}
spec:
  rules: [{host: other.example, http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: svc-db, port: {number: 80}}}}]}}]
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: ing-web}
spec:
  rules:
  - {host: a.example, http: {paths: [{path: /x, pathType: Prefix, backend: {service: {name: svc-db, port: {number: 80}}}}, {path: /, pathType: Prefix, backend: {service: {name: svc-web, port: {number: 80}}}}]}}
  - {host: b.example, http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: svc-web, port: {number: 80}}}}]}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web, tier: front}}
    spec:
      serviceAccountName: builder
      imagePullSecrets: [{name: pull}]
      containers:
      - name: app
        image: registry.example:5000/team/app:1
        command: [sleep, '3600']
        envFrom: [{configMapRef: {name: cm-from}}, {secretRef: {name: sec-from}}]
        env:
        - {name: K, valueFrom: {configMapKeyRef: {name: cm-key, key: a}}}
        - {name: B, valueFrom: {configMapKeyRef: {name: cm-both, key: a}}}
        - {name: T, valueFrom: {secretKeyRef: {name: tls-env, key: tls.crt}}}
        - {name: O, valueFrom: {configMapKeyRef: {name: cm-missing, key: a, optional: true}}}
      volumes:
      - {name: v1, configMap: {name: cm-vol}}
      - {name: v2, configMap: {name: cm-both}}
      - {name: v3, secret: {secretName: sec-vol}}
      - {name: v4, secret: {secretName: tls-vol}}
)";

// Three Routes, two pointing at svc-web and one at svc-db. They are applied only in
// GathersInOrder, after the fixture, into the same namespace.
const char kRoutes[] = R"(
apiVersion: route.openshift.io/v1
kind: Route
metadata: {name: route-a}
spec: {to: {kind: Service, name: svc-web}}
---
apiVersion: route.openshift.io/v1
kind: Route
metadata: {name: route-b}
spec: {to: {kind: Service, name: svc-web}}
---
apiVersion: route.openshift.io/v1
kind: Route
metadata: {name: route-c}
spec: {to: {kind: Service, name: svc-db}}
)";

// Replaces every "$U" with the tag, resuming each search where the last replacement began; for
// example, "nq-view-$U" with tag "t7" gives "nq-view-t7".
std::string Tagged(std::string text, const std::string& tag) {
    for (size_t at = text.find("$U"); at != std::string::npos; at = text.find("$U", at)) text.replace(at, 2, tag);
    return text;
}

// The order here is the order in which Open is expected to record resources: the Deployment, then
// its Namespace (which carries ns as both name and namespace), then the account, RBAC, ConfigMaps,
// Secrets, policy, Service and Ingress. Cluster-scoped kinds end in an empty namespace part, as in
// "ClusterRole/nq-view-<tag>/". Fixture objects left out, such as cm-unused, np-a, svc-db,
// svc-none, ing-other, rb-0-elsewhere and nq-ci-<tag>, are the ones the test expects not to be
// gathered.
std::vector<std::string> Expected(const std::string& ns, const std::string& tag, bool routes) {
    std::vector<std::string> out = {
        "Deployment/web/" + ns,
        "Namespace/" + ns + "/" + ns,
        "ServiceAccount/builder/" + ns,
        "Role/reader/" + ns,
        "RoleBinding/rb-1/" + ns,
        "RoleBinding/rb-2/" + ns,
        "ClusterRole/nq-view-" + tag + "/",
        "RoleBinding/rb-3/" + ns,
        "ClusterRoleBinding/nq-crb-" + tag + "/",
        "ConfigMap/cm-vol/" + ns,
        "ConfigMap/cm-both/" + ns,
        "ConfigMap/cm-from/" + ns,
        "ConfigMap/cm-key/" + ns,
        "Secret/sec-vol/" + ns,
        "Secret/tls-vol/" + ns,
        "Secret/tls-env/" + ns,
        "Secret/sec-from/" + ns,
        "NetworkPolicy/np-b/" + ns,
        "Service/svc-web/" + ns,
        "Ingress/ing-web/" + ns,
    };
    // The Route is added last and only when asked for. IngressThroughV1beta1 passes false because
    // it applies no Routes.
    if (routes) out.push_back("Route/route-a/" + ns);
    return out;
}

// Gives each test a fresh tag for the fixture's cluster-scoped names and deletes those objects in
// TearDown, since namespace cleanup would not reach them.
class Configs : public AppsTest {
protected:
    // gtest builds a new fixture object for each test, so each test gets its own tag.
    std::string m_tag = nqtest::Unique("t");

    // The tagged YAML is returned as well as applied, so $NS is still unfilled in the returned
    // text.
    std::string Fixture(const std::string& ns) {
        std::string yaml = Tagged(kFixture, m_tag);
        Apply(ns, yaml);
        return yaml;
    }
    void TearDown() override {
        std::string out;
        // --ignore-not-found lets this succeed for tests that never created the role. The kubectl
        // result is not checked.
        cluster().kubectl("delete clusterrole nq-view-" + m_tag + " --ignore-not-found", &out);
        // nq-crb2-<tag> is made only by the MissingClusterRole case of EveryFailure. It is listed
        // here too so that a case stopped early still leaves nothing behind.
        cluster().kubectl("delete clusterrolebinding nq-crb-" + m_tag + " nq-crb2-" + m_tag + " nq-ci-" + m_tag + " --ignore-not-found", &out);
        // The base TearDown runs last, putting back the cluster's faults and switches.
        AppsTest::TearDown();
    }
};

TEST_F(Configs, GathersInOrder) {
    // With the openshift switch on, the gathering is also expected to ask for /apis/ and list
    // Routes, as the last two expected requests show.
    cluster().setSwitch("openshift", true);
    const std::string ns = this->ns("configs");
    Fixture(ns);
    Apply(ns, kRoutes);
    Scoped<bool> registry(k8s_config_t::use_app_registry, true);
    // A connection of its own: an earlier one may have learnt already whether v1 is served.
    nqtest::ConnectLibrary();

    // Only requests recorded after this mark are returned by Requests(since), so the applies above
    // are not counted.
    const long since = cluster().lastRequest();
    K8sApp app;
    // Open starts from the Deployment and gathers everything it references into
    // GetInfo().resources.
    CYmError err = app.Open(k8s_meta_t("web", "Deployment", ns));
    ASSERT_FALSE(err.IsError()) << Text(err);
    const k8s_app_t info = app.GetInfo();
    EXPECT_EQ(Names(info.resources), Expected(ns, m_tag, true));
    // The registry is the host-and-port part of the container image
    // "registry.example:5000/team/app:1", and image_secret comes from the pod's imagePullSecrets.
    EXPECT_EQ(info.image_registry, "registry.example:5000");
    EXPECT_EQ(info.image_secret, "pull");

    // The whole lists, once each, in the order the gathering needs them.
    std::vector<std::string> lists;
    // Drops the Deployment, claim, storage class and pod requests, leaving only the lists made for
    // configuration objects.
    for (const auto& r : Requests(since))
        if (r.find("/deployments") == std::string::npos && r.find("persistentvolumeclaims") == std::string::npos &&
            r.find("storageclasses") == std::string::npos && r.find("/pods") == std::string::npos)
            lists.push_back(r);
    const std::string at = "/namespaces/" + ns;
    // Each list appears once and in this order. The account is read by name, not listed, and an
    // apis discovery request comes before the Ingress list and another before the Route list.
    EXPECT_EQ(lists, (std::vector<std::string>{
                         "GET /api/v1" + at + "/configmaps", "GET /api/v1" + at + "/secrets",
                         "GET /api/v1" + at + "/serviceaccounts/builder",
                         "GET /apis/rbac.authorization.k8s.io/v1" + at + "/rolebindings",
                         "GET /apis/rbac.authorization.k8s.io/v1" + at + "/roles",
                         "GET /apis/rbac.authorization.k8s.io/v1/clusterrolebindings",
                         "GET /apis/rbac.authorization.k8s.io/v1/clusterroles",
                         "GET /apis/networking.k8s.io/v1" + at + "/networkpolicies", "GET /api/v1" + at + "/services",
                         "GET /apis/networking.k8s.io/v1/", "GET /apis/networking.k8s.io/v1" + at + "/ingresses",
                         "GET /apis/", "GET /apis/route.openshift.io/v1" + at + "/routes"}));
}

// Clusters before 1.22 served Ingress only through v1beta1, where the backend names the
// service directly; the same Ingress, read that way, is gathered alike.
TEST_F(Configs, IngressThroughV1beta1) {
    // This switch makes the test cluster serve Ingresses the v1beta1 way.
    cluster().setSwitch("ingress_v1beta1", true);
    const std::string ns = this->ns("configs-beta");
    Fixture(ns);
    // A connection of its own, which has not yet learnt whether v1 is served, to a server
    // that does not answer for v1.
    nqtest::ConnectLibrary();
    // A fault with times -1 answers every matching discovery request with 404, so the fresh
    // connection is expected to fall back to v1beta1.
    cluster().addFault(Failing("GET", "/apis/networking.k8s.io/v1/?", 404));
    const long since = cluster().lastRequest();
    K8sApp app;
    CYmError err = app.Open(k8s_meta_t("web", "Deployment", ns));
    ASSERT_FALSE(err.IsError()) << Text(err);
    EXPECT_EQ(Names(app.GetInfo().resources), Expected(ns, m_tag, false));
    size_t beta = 0;
    // Counts exact matches of the namespaced v1beta1 Ingress list; a bool adds as 0 or 1.
    for (const auto& r : Requests(since)) beta += r == "GET /apis/networking.k8s.io/v1beta1/namespaces/" + ns + "/ingresses";
    EXPECT_EQ(beta, 1u);
    // The fault is cleared and the library reconnected, so later tests do not keep a connection
    // that learnt v1 is missing.
    cluster().clearFaults();
    nqtest::ConnectLibrary();
}

// The account "default" is in every namespace and brings no roles.
TEST_F(Configs, DefaultAccountAsksForNoRoles) {
    const std::string ns = this->ns("configs-default");
    // A lone Pod on the "default" account, with no roles bound to it.
    Apply(ns, R"(
apiVersion: v1
kind: Pod
metadata: {name: plain, labels: {app: plain}}
spec:
  serviceAccountName: default
  containers: [{name: app, image: busybox, command: [sleep, '3600']}]
)");
    const long since = cluster().lastRequest();
    K8sApp app;
    // Opening a Pod directly, not through a controller, records only the Pod and its Namespace.
    ASSERT_FALSE(app.Open(k8s_meta_t("plain", "Pod", ns)).IsError());
    EXPECT_EQ(Names(app.GetInfo().resources),
              (std::vector<std::string>{"Pod/plain/" + ns, "Namespace/" + ns + "/" + ns}));
    // The account itself is read for its pull secrets only, by name.
    for (const auto& r : Requests(since)) {
        // No RBAC request at all may be made for the default account.
        EXPECT_EQ(r.find("rbac"), std::string::npos) << r;
        if (r.find("serviceaccounts") != std::string::npos) {
            // The only account request allowed is the by-name read of "default"; the account list
            // is never fetched.
            EXPECT_EQ(r, "GET /api/v1/namespaces/" + ns + "/serviceaccounts/default");
        }
        // The openshift switch is not set in this test, so no Route request is expected.
        EXPECT_EQ(r.find("route.openshift.io"), std::string::npos) << r;
    }
}

// The Secrets the pods' account names as pull secrets, after the pod's own; one that is
// not there is passed over. The namespace's default account brings its pull secrets
// without an entry of its own. What the cluster made for the account, the pull secrets
// OpenShift makes for every account (the one its admission also writes into the pods),
// stays out.
const char kPulling[] = R"(
apiVersion: v1
kind: Secret
metadata: {name: pod-pull}
type: kubernetes.io/dockerconfigjson
stringData: {.dockerconfigjson: '{"auths":{}}'}
---
apiVersion: v1
kind: Secret
metadata: {name: sa-pull}
type: kubernetes.io/dockercfg
stringData: {.dockercfg: '{}'}
---
apiVersion: v1
kind: Secret
metadata:
  name: $SA-dockercfg-abcde
  annotations:
    kubernetes.io/service-account.name: $SA
    kubernetes.io/service-account.uid: 3f0c1c2e-4b1a-4c55-9d3e-5a6b7c8d9e0f
    openshift.io/token-secret.name: $SA-token-abcde
    openshift.io/token-secret.value: eyJhbGciOiJSUzI1NiJ9.e30.c2ln
type: kubernetes.io/dockercfg
stringData: {.dockercfg: '{"image-registry.openshift-image-registry.svc:5000":{"auth":"dTpw"}}'}
---
apiVersion: v1
kind: Secret
metadata:
  name: $SA-registry-token
  annotations: {openshift.io/internal-registry-auth-token.service-account: $SA}
type: kubernetes.io/dockercfg
stringData: {.dockercfg: '{}'}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: $SA}
imagePullSecrets: [{name: sa-gone}, {name: pod-pull}, {name: sa-pull}, {name: $SA-dockercfg-abcde}, {name: $SA-registry-token}]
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
      $ACCOUNT
      imagePullSecrets: [{name: pod-pull}, {name: $SA-dockercfg-abcde}]
      containers: [{name: app, image: busybox, command: [sleep, '3600']}]
)";

// One case of TheAccountsPullSecrets: how the pod names its account, which request fails, and what
// the gathering should hold.
struct Pulling {
    const char* name;
    const char* account;  // the pod spec's serviceAccountName line, "" for none
    const char* sa;       // the account that names the pull secrets
    const char* refused;  // a request made to fail, "" for none
    int status;           // what it is answered with
    bool fails;           // the load fails
    // Only a named account other than "default" shows up as a ServiceAccount entry.
    bool entry;           // the account has an entry of its own
    // When false, sa-pull is expected to be missing from the result, because the account's own
    // list of pull secrets was not read.
    bool accountRead;     // the account's own pull secret is gathered
};

// The default account is read by name, as a named one is: a backup role that may read an
// account and not list them loads alike, and an account that is not there names nothing.
const Pulling kPullings[] = {
    {"OwnAccount", "serviceAccountName: puller", "puller", "", 0, false, true, true},
    {"DefaultAccountUnnamed", "", "default", "", 0, false, false, true},
    {"DefaultAccountNamed", "serviceAccountName: default", "default", "", 0, false, false, true},
    {"DefaultAccountListForbidden", "", "default", "/api/v1/namespaces/%s/serviceaccounts", 403, false, false, true},
    {"DefaultAccountNotThere", "", "default", "/api/v1/namespaces/%s/serviceaccounts/default", 404, false, false,
     false},
    {"DefaultAccountRefused", "", "default", "/api/v1/namespaces/%s/serviceaccounts/default", 500, true, false, false},
    {"DefaultAccountForbidden", "", "default", "/api/v1/namespaces/%s/serviceaccounts/default", 403, true, false,
     false},
};

// Each case gets its own namespace, so objects applied by one case never reach the next.
TEST_F(Configs, TheAccountsPullSecrets) {
    for (const Pulling& p : kPullings) {
        SCOPED_TRACE(p.name);
        const std::string ns = this->ns("configs-pull");
        std::string yaml = kPulling;
        // Each "$SA" is replaced with the case's account; for example, "$SA-registry-token"
        // becomes "puller-registry-token".
        for (size_t at = yaml.find("$SA"); at != std::string::npos; at = yaml.find("$SA", at)) yaml.replace(at, 3, p.sa);
        // "$ACCOUNT" is 8 characters long. An empty account line leaves the pod spec without
        // serviceAccountName, so Kubernetes runs the pods as "default".
        yaml.replace(yaml.find("$ACCOUNT"), 8, p.account);
        Apply(ns, yaml);
        // An empty refused string means the case has no fault.
        if (*p.refused) {
            char path[512];
            // The namespace fills the path's %s; a path longer than 511 characters would be cut
            // short.
            std::snprintf(path, sizeof path, p.refused, ns.c_str());
            cluster().addFault(Failing("GET", path, p.status));
        }
        K8sApp app;
        CYmError err = app.Open(k8s_meta_t("web", "Deployment", ns));
        // Faults are cleared right after Open, so the next case's kubectl apply and settle run
        // against a clean server.
        cluster().clearFaults();
        // Refused or forbidden reads of the named default account must fail the whole load with
        // errno -1 and an "Api failed" message.
        if (p.fails) {
            EXPECT_TRUE(err.IsError());
            EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
            EXPECT_TRUE(Contains(Text(err), "Api failed")) << Text(err);
            continue;
        }
        EXPECT_FALSE(err.IsError()) << Text(err);
        // Stops this case here so that a failed load does not also produce a misleading resource
        // list.
        if (err.IsError()) continue;
        // For example, DefaultAccountNotThere answers 404 for the account, so it expects only the
        // Deployment, its Namespace and Secret/pod-pull. The pod names pod-pull before the account
        // does, and it is still recorded once. sa-gone, <sa>-dockercfg-abcde and
        // <sa>-registry-token are never expected in any case.
        std::vector<std::string> expected = {"Deployment/web/" + ns, "Namespace/" + ns + "/" + ns};
        if (p.entry) expected.push_back("ServiceAccount/puller/" + ns);
        expected.push_back("Secret/pod-pull/" + ns);
        if (p.accountRead) expected.push_back("Secret/sa-pull/" + ns);
        EXPECT_EQ(Names(app.GetInfo().resources), expected);
    }
}

// One failing load in EveryFailure: an extra object, a request to fail, and a text the error
// message must contain.
struct Failure {
    const char* name;
    const char* yaml;     // applied over the fixture
    const char* path;     // a request made to fail; "" for none
    const char* message;  // %s: the namespace, $U: the tag
};

// The first four cases break a reference, either through a binding to a role that does not exist
// or by deleting a ConfigMap. The rest answer one of the gathering's list or read requests with
// 500.
const Failure kFailures[] = {
    {"MissingRole", "apiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata: {name: rb-9}\nroleRef: "
                    "{apiGroup: rbac.authorization.k8s.io, kind: Role, name: gone}\nsubjects: [{kind: ServiceAccount, "
                    "name: builder}]\n",
     "", "role gone not be found"},
    {"MissingClusterRoleOfRoleBinding",
     "apiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata: {name: rb-9}\nroleRef: {apiGroup: "
     "rbac.authorization.k8s.io, kind: ClusterRole, name: gone-$U}\nsubjects: [{kind: ServiceAccount, name: builder}]\n",
     "", "cluster role gone-$U not be found"},
    {"MissingClusterRole",
     "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\nmetadata: {name: nq-crb2-$U}\nroleRef: {apiGroup: "
     "rbac.authorization.k8s.io, kind: ClusterRole, name: gone-$U}\nsubjects: [{kind: ServiceAccount, name: builder, "
     "namespace: $NS}]\n",
     "", "role gone-$U not be found"},
    {"MissingConfigMap", "", "", "configmap cm-key not be found"},
    {"ConfigMaps", "", "/api/v1/namespaces/%s/configmaps", "Api failed"},
    {"Secrets", "", "/api/v1/namespaces/%s/secrets", "Api failed"},
    {"Account", "", "/api/v1/namespaces/%s/serviceaccounts/builder", "Api failed"},
    {"RoleBindings", "", "/apis/rbac.authorization.k8s.io/v1/namespaces/%s/rolebindings", "Api failed"},
    {"Roles", "", "/apis/rbac.authorization.k8s.io/v1/namespaces/%s/roles", "Api failed"},
    {"ClusterRoleBindings", "", "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings", "Api failed"},
    {"ClusterRoles", "", "/apis/rbac.authorization.k8s.io/v1/clusterroles", "Api failed"},
    {"NetworkPolicies", "", "/apis/networking.k8s.io/v1/namespaces/%s/networkpolicies", "Api failed"},
    {"Services", "", "/api/v1/namespaces/%s/services", "Api failed"},
    {"Ingresses", "", "/apis/networking.k8s.io/v1/namespaces/%s/ingresses", "Api failed"},
    {"Routes", "", "/apis/route.openshift.io/v1/namespaces/%s/routes", "Api failed"},
};

// Each case applies the fixture into its own namespace, breaks one thing, and expects Open to
// fail.
TEST_F(Configs, EveryFailure) {
    // The Routes case needs the Route list to be requested, and that happens only with the
    // openshift switch on.
    cluster().setSwitch("openshift", true);
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.name);
        const std::string ns = this->ns("configs-fail");
        Fixture(ns);
        // Messages naming cluster-scoped objects carry the tag, as in "role gone-<tag> not be
        // found".
        std::string message = Tagged(f.message, m_tag);
        if (*f.yaml) {
            // Apply fills $NS, which the MissingClusterRole binding's subject uses to name the
            // application's namespace.
            Apply(ns, Tagged(f.yaml, m_tag));
        }
        // Container env K takes key a from cm-key without optional, so deleting cm-key must end in
        // "configmap cm-key not be found".
        if (std::string(f.name) == "MissingConfigMap") {
            std::string out;
            ASSERT_EQ(cluster().kubectl("delete configmap cm-key -n " + ns, &out), 0) << out;
        }
        if (*f.path) {
            char path[512];
            std::snprintf(path, sizeof path, f.path, ns.c_str());
            // Failing sets times to -1, so every matching GET is answered with 500 until the
            // faults are cleared.
            cluster().addFault(Failing("GET", path, 500));
        }
        K8sApp app;
        CYmError err = app.Open(k8s_meta_t("web", "Deployment", ns));
        cluster().clearFaults();
        // Every case must end in an error, and an unexpected success stops the whole test.
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
        EXPECT_TRUE(Contains(Text(err), message)) << Text(err);
        std::string out;
        // The cluster-scoped binding from MissingClusterRole is removed at the end of each case,
        // so it does not outlive the case that made it.
        cluster().kubectl("delete clusterrolebinding nq-crb2-" + m_tag + " --ignore-not-found", &out);
    }
}

// Every place of a pod spec that names a ConfigMap or Secret, and an Ingress's certificate.
const char kReferences[] = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: proj-cm}
data: {a: "1"}
---
apiVersion: v1
kind: Secret
metadata: {name: proj-sec}
stringData: {a: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: init-cm}
data: {a: "1"}
---
apiVersion: v1
kind: Secret
metadata: {name: init-sec}
stringData: {a: "1"}
---
apiVersion: v1
kind: Secret
metadata: {name: regcred}
type: kubernetes.io/dockerconfigjson
stringData: {.dockerconfigjson: '{"auths":{}}'}
---
apiVersion: v1
kind: Secret
metadata: {name: tls-vol}
type: kubernetes.io/tls
stringData: {tls.crt: "x", tls.key: "y"}
---
apiVersion: v1
kind: Secret
metadata: {name: web-tls}
type: kubernetes.io/tls
stringData: {tls.crt: "x", tls.key: "y"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: tok-cm}
data: {a: "1"}
---
apiVersion: v1
kind: Secret
metadata: {name: tok-sec}
stringData: {a: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: openshift-service-ca.crt
  annotations: {service.beta.openshift.io/inject-cabundle: "true"}
data: {service-ca.crt: "the service CA"}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: minter}
---
apiVersion: v1
kind: Secret
metadata: {name: minted, annotations: {kubernetes.io/service-account.name: minter}}
type: kubernetes.io/service-account-token
---
apiVersion: v1
kind: Service
metadata: {name: web}
spec: {selector: {app: web}, ports: [{port: 80}]}
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: web}
spec:
  tls: [{hosts: [a.example], secretName: web-tls}, {hosts: [b.example]}]
  rules: [{host: a.example, http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: web, port: {number: 80}}}}]}}]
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
      imagePullSecrets: [{name: regcred}, {name: pull-gone}]
      initContainers:
      - name: init
        image: busybox
        command: ['true']
        env: [{name: A, valueFrom: {configMapKeyRef: {name: init-cm, key: a}}}]
        envFrom: [{secretRef: {name: init-sec}}, {configMapRef: {name: init-gone, optional: true}}]
      containers:
      - {name: app, image: busybox, command: [sleep, '3600']}
      volumes:
      - name: p
        projected:
          sources:
          - {configMap: {name: proj-cm}}
          - {secret: {name: proj-sec}}
          - {configMap: {name: proj-gone, optional: true}}
      - name: api
        projected:
          sources: [{serviceAccountToken: {path: token}}, {configMap: {name: kube-root-ca.crt}}, {secret: {name: minted}},
                    {configMap: {name: openshift-service-ca.crt, items: [{key: service-ca.crt, path: service-ca.crt}]}}]
      - name: own
        projected:
          sources:
          - {serviceAccountToken: {audience: vault, expirationSeconds: 7200, path: vault-token}}
          - {configMap: {name: tok-cm}}
          - {secret: {name: tok-sec}}
          - {downwardAPI: {items: [{path: labels, fieldRef: {fieldPath: metadata.labels}}]}}
      - {name: ca, configMap: {name: kube-root-ca.crt}}
      - {name: sca, configMap: {name: openshift-service-ca.crt}}
      - {name: t, secret: {secretName: tls-vol}}
      - {name: m, secret: {secretName: minted}}
)";

// One case of EveryReferenceOfThePodSpec: an object deleted before Open, and the error that must
// follow, if any.
struct Reach {
    const char* name;
    const char* removed;  // deleted before the load, "" for none
    const char* error;    // "" for success
};

// Required ConfigMaps and Secrets from projected volumes, token-projected volumes and init
// containers fail the load when missing. The pull secret and the Ingress certificate do not.
// Optional references (proj-gone, init-gone) are never expected in the result.
const Reach kReaches[] = {
    {"AllThere", "", ""},
    {"ProjectedConfigMapMissing", "configmap proj-cm", "configmap proj-cm not be found"},
    {"ProjectedSecretMissing", "secret proj-sec", "secret proj-sec not be found"},
    {"TokenProjectedConfigMapMissing", "configmap tok-cm", "configmap tok-cm not be found"},
    {"TokenProjectedSecretMissing", "secret tok-sec", "secret tok-sec not be found"},
    {"InitConfigMapMissing", "configmap init-cm", "configmap init-cm not be found"},
    {"InitSecretMissing", "secret init-sec", "secret init-sec not be found"},
    // The kubelet pulls without a pull secret that is not there, and an ingress controller
    // serves its default certificate without its own: neither stops the application.
    {"PullSecretMissing", "secret regcred", ""},
    {"IngressCertificateMissing", "secret web-tls", ""},
};

// Projected sources, init containers, pull secrets, Secret volumes of every type but the
// account tokens, and the certificates of the Ingresses gathered. A projected volume is
// judged source by source: its ConfigMaps and Secrets are gathered beside a token of its
// own; the token and the cluster's CA bundle ConfigMaps, OpenShift's service CA bundle
// among them (the admission-made volume holds nothing else that is the application's), are
// the cluster's, wherever they are named.
TEST_F(Configs, EveryReferenceOfThePodSpec) {
    // Each case applies the full kReferences manifest into a fresh namespace.
    for (const Reach& r : kReaches) {
        SCOPED_TRACE(r.name);
        const std::string ns = this->ns("configs-refs");
        Apply(ns, kReferences);
        if (*r.removed) {
            std::string out;
            // removed holds the kubectl kind and name, for example "delete configmap proj-cm -n
            // <ns>".
            ASSERT_EQ(cluster().kubectl(std::string("delete ") + r.removed + " -n " + ns, &out), 0) << out;
        }
        K8sApp app;
        CYmError err = app.Open(k8s_meta_t("web", "Deployment", ns));
        // Error cases check only errno -1 and the message, then go on to the next case.
        if (*r.error) {
            ASSERT_TRUE(err.IsError());
            EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
            EXPECT_TRUE(Contains(Text(err), r.error)) << Text(err);
            continue;
        }
        ASSERT_FALSE(err.IsError()) << Text(err);
        // The expected list has no kube-root-ca.crt, openshift-service-ca.crt or minted, which are
        // the cluster's objects, no minter account, and no pull-gone. The second TLS entry names
        // no Secret, so it adds nothing beside web-tls.
        std::vector<std::string> expected = {
            "Deployment/web/" + ns, "Namespace/" + ns + "/" + ns, "ConfigMap/proj-cm/" + ns,
            "ConfigMap/tok-cm/" + ns, "ConfigMap/init-cm/" + ns,    "Secret/proj-sec/" + ns,
            "Secret/tok-sec/" + ns,   "Secret/tls-vol/" + ns,       "Secret/init-sec/" + ns,
            "Secret/regcred/" + ns,   "Service/web/" + ns,          "Ingress/web/" + ns,
            "Secret/web-tls/" + ns,
        };
        // Takes the name after the first space: "secret regcred" gives "regcred". For AllThere,
        // find returns npos, npos + 1 wraps to 0, and gone is the whole empty string, so
        // "Secret//<ns>" matches nothing.
        const std::string gone = std::string(r.removed).substr(std::string(r.removed).find(' ') + 1);
        // Only Secret entries are removed, because every ConfigMap deletion in kReaches is an
        // error case that ends before this line.
        expected.erase(std::remove(expected.begin(), expected.end(), "Secret/" + gone + "/" + ns), expected.end());
        EXPECT_EQ(Names(app.GetInfo().resources), expected);
    }
}

// The manifest without its own namespace, so that "-n" places it. Edited as text: a YAML
// round trip would drop the quotes that keep "1" a string.
std::string WithoutNamespace(const std::string& manifest) {
    // inMeta holds across lines: it is true from a top-level "metadata:" line until the next
    // top-level key.
    std::string out, line;
    bool inMeta = false;
    for (size_t at = 0; at < manifest.size();) {
        // When the last line has no newline, find returns npos and min caps end at the size. at
        // then passes the size and the loop ends.
        const size_t end = std::min(manifest.find('\n', at), manifest.size());
        line = manifest.substr(at, end - at);
        at = end + 1;
        // A non-empty line starting in column 0 is a top-level key. Only one that is exactly
        // "metadata:" opens the block, and empty lines leave inMeta as it was.
        if (!line.empty() && line[0] != ' ') inMeta = line == "metadata:";
        // Only a two-space-indented namespace key directly under metadata is dropped. Deeper
        // namespace keys, such as a RoleBinding subject's, are kept.
        if (inMeta && line.compare(0, 12, "  namespace:") == 0) continue;
        // Every kept line is written back with a newline, so the output always ends in one.
        out += line + "\n";
    }
    return out;
}

// What an export carries applies as it is into another namespace.
TEST_F(Configs, ExportReappliesElsewhere) {
    const std::string ns = this->ns("configs-export");
    Fixture(ns);
    K8sApp app;
    ASSERT_FALSE(app.Open(k8s_meta_t("web", "Deployment", ns)).IsError());
    // The Namespace is left out because the target namespace is made by this->ns and the manifests
    // are placed into it with -n.
    std::vector<k8s_meta_t> objects;
    for (const auto& r : app.GetInfo().resources)
        if (r.kind != "Namespace") objects.push_back(r);
    k8s_manifests_t manifests;
    // Each manifest pairs a name (first) with YAML text (second), as the apply loop below uses
    // them.
    CYmError err = K8sUtils::Export(objects, manifests);
    ASSERT_FALSE(err.IsError()) << Text(err);
    // Exactly one manifest per object handed in.
    ASSERT_EQ(manifests.size(), objects.size());

    const std::string fresh = this->ns("configs-copy");
    nqtest::TempDir dir;
    for (const auto& m : manifests) {
        std::string out;
        // Applying each manifest on its own lets a failure be reported with its name and text, and
        // the loop goes on with the rest.
        const int rc = cluster().kubectl("apply -n " + fresh + " -f " + dir.write("m.yaml", WithoutNamespace(m.second)), &out);
        EXPECT_EQ(rc, 0) << m.first << ": " << out << "\n" << m.second;
    }
    std::string out;
    // kubectl get exits non-zero if any listed object is missing from the fresh namespace, so one
    // call checks that all of them arrived.
    ASSERT_EQ(cluster().kubectl("get deployment/web serviceaccount/builder rolebinding/rb-1 configmap/cm-vol "
                                "secret/tls-env service/svc-web ingress/ing-web networkpolicy/np-b -n " + fresh,
                                &out),
              0)
        << out;
}

}  // namespace
