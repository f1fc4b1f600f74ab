// Everyday applications without claims, exported and restored the way a host does it: what
// their pods need travels with them, every object the import answers for is made, and
// each comes back as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "tests/k8s/restore/RoundTripSupport.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/support/Subset.h"
#include "tests/support/TempDir.h"

namespace {

using namespace apptest;
using triptest::Expected;
using triptest::KubectlJson;
using triptest::WorkloadPod;
using voltest::Get;
using voltest::LogText;

// `set` imported through `handle` as `kind`/`name` into `target`, then deployed; the first
// failure is returned.
CYmError ImportAs(K8sCluster& handle, k8s_manifests_t& set, const std::string& target, const std::string& kind,
                  const std::string& name, bool keepNames, bool overwrite) {
    const std::string key = K8sUtils::FullResourceName(target, kind, name);
    CYmError e = handle.ImportApp(key, set, "", keepNames, overwrite, false, true);
    if (e.IsError()) return e;
    K8sApp* restored = handle.GetApp(key);
    if (!restored) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "not registered");
    e = restored->DeployApp(keepNames, false);
    Cluster().settle();
    return e;
}

class ConfigTrip : public AppTest {
protected:
    // kubectl apply of `yaml` ("$NS" the namespace) into `ns`; the controllers settle.
    void Apply(const std::string& ns, std::string yaml) {
        for (size_t at = yaml.find("$NS"); at != std::string::npos; at = yaml.find("$NS", at + ns.size()))
            yaml.replace(at, 3, ns);
        std::string out;
        ASSERT_EQ(Cluster().kubectl("apply -n " + ns + " -f " + K8sUtils::ShellQuote(m_tmp.write("app.yaml", yaml)),
                                    &out),
                  0)
            << out;
        Cluster().settle();
    }

    // Export of the Deployment `app` of `source`, restored into `target` as `name` and
    // deployed; the first failure is returned.
    CYmError Restore(K8sCluster& handle, const std::string& source, const std::string& app, const std::string& target,
                     const std::string& name, bool inPlace, k8s_manifests_t* exported = nullptr) {
        k8s_manifests_t set;
        CYmError e = handle.ExportApp(K8sUtils::FullResourceName(source, "Deployment", app), set);
        if (e.IsError()) return e;
        if (exported) *exported = set;
        return Import(handle, set, target, name, inPlace);
    }

    CYmError Import(K8sCluster& handle, k8s_manifests_t& set, const std::string& target, const std::string& name,
                    bool inPlace) {
        return ImportAs(handle, set, target, "Deployment", name, inPlace, inPlace);
    }

    // The pod of the restored workload runs.
    void ExpectRunning(const std::string& ns, const std::string& app) {
        const std::string pod = WorkloadPod(ns, app);
        ASSERT_FALSE(pod.empty()) << "no pod of " << app;
        EXPECT_EQ(Get("/api/v1/namespaces/" + ns + "/pods/" + pod).at("status").at("phase").as_string(), "Running")
            << pod;
    }

    // The application of `spec` in `source`, whose pods read the cluster's CA bundle, with the
    // bundle of `source` changed to another cluster's; the target's own copy as it stands.
    value CaBundleApp(const std::string& source, const char* spec, const std::string& target) {
        Apply(source, std::string("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: app-cm}\ndata: {k: v}\n---\n"
                                  "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: ca}\nspec:\n  replicas: 1\n"
                                  "  selector: {matchLabels: {app: ca}}\n  template:\n    metadata: {labels: {app: ca}}\n"
                                  "    spec:\n") +
                          spec);
        std::string out;
        EXPECT_EQ(Cluster().kubectl("patch configmap kube-root-ca.crt -n " + source + " --type=merge -p " +
                                        K8sUtils::ShellQuote("{\"data\": {\"ca.crt\": \"another cluster's bundle\"}}"),
                                    &out),
                  0)
            << out;
        Cluster().settle();
        return Get("/api/v1/namespaces/" + target + "/configmaps/kube-root-ca.crt");
    }

    // Each of `originals` ("Kind/name", and the object as kubectl showed it in `source`) is
    // in the exported `set` and came back in `target` field for field, the restore `e`
    // succeeded and the pod of the restored `app` runs.
    void ExpectTravelled(const std::map<std::string, value>& originals, const k8s_manifests_t& set, const CYmError& e,
                         const std::string& source, const std::string& target, const std::string& app) {
        const std::vector<std::string> keys = Keys(set);
        for (const auto& original : originals) {
            const std::string kind = original.first.substr(0, original.first.find('/'));
            const std::string key =
                K8sUtils::FullResourceName(source, kind, original.first.substr(kind.size() + 1), "");
            EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end())
                << original.first << " left out of the export";
        }
        ASSERT_FALSE(e.IsError()) << Text(e);
        ExpectRunning(target, app);
        for (const auto& original : originals) {
            const value restored = KubectlJson(target, original.first);
            ASSERT_FALSE(restored.is_null()) << original.first;
            const std::string name = original.first.substr(original.first.find('/') + 1);
            EXPECT_TRUE(nqtest::Subset(Expected(original.second, source, target, name, {}), restored))
                << original.first << " restored as " << restored.serialize();
        }
    }

    static std::vector<std::string> Keys(const k8s_manifests_t& set) {
        std::vector<std::string> keys;
        for (const auto& entry : set) keys.push_back(entry.first);
        return keys;
    }

    nqtest::TempDir m_tmp;
};

// ---- Everything the pod spec refers to ----

const char kReferences[] = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: proj-cm}
data: {a: '1'}
---
apiVersion: v1
kind: Secret
metadata: {name: proj-sec}
stringData: {b: '2'}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: init-cm}
data: {mode: fast}
---
apiVersion: v1
kind: Secret
metadata: {name: init-sec}
stringData: {k: v}
---
apiVersion: v1
kind: Secret
metadata: {name: regcred}
type: kubernetes.io/dockerconfigjson
stringData: {.dockerconfigjson: '{"auths":{"registry.example":{"auth":"dTpw"}}}'}
---
apiVersion: v1
kind: Secret
metadata: {name: tls-vol}
type: kubernetes.io/tls
stringData: {tls.crt: crt, tls.key: key}
---
apiVersion: v1
kind: Secret
metadata: {name: web-tls}
type: kubernetes.io/tls
stringData: {tls.crt: crt2, tls.key: key2}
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
  tls: [{hosts: [web.example], secretName: web-tls}]
  rules: [{host: web.example, http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: web, port: {number: 80}}}}]}}]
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
      imagePullSecrets: [{name: regcred}]
      initContainers:
      - name: init
        image: busybox
        command: ['true']
        env: [{name: MODE, valueFrom: {configMapKeyRef: {name: init-cm, key: mode}}}]
        envFrom: [{secretRef: {name: init-sec}}]
      containers:
      - {name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: p, mountPath: /p}, {name: t, mountPath: /t}]}
      volumes:
      - {name: p, projected: {sources: [{configMap: {name: proj-cm}}, {secret: {name: proj-sec}}]}}
      - {name: t, secret: {secretName: tls-vol}}
)";

// Projected sources, init containers, pull secrets, a TLS volume and an Ingress's certificate:
// all in the set, and the restored pod runs on them.
TEST_F(ConfigTrip, EveryReferenceTravels) {
    const std::string source = ns("refsrc");
    Apply(source, kReferences);
    if (HasFatalFailure()) return;
    const std::vector<std::string> objects = {"ConfigMap/proj-cm", "Secret/proj-sec", "ConfigMap/init-cm",
                                              "Secret/init-sec",   "Secret/regcred",  "Secret/tls-vol",
                                              "Secret/web-tls"};
    std::map<std::string, value> originals;
    for (const auto& object : objects) originals[object] = KubectlJson(source, object);

    K8sCluster handle("default");
    const std::string target = ns("refdst");
    k8s_manifests_t set;
    CYmError e = Restore(handle, source, "web", target, "web2", false, &set);
    ExpectTravelled(originals, set, e, source, target, "web");
}

// ---- Projected volumes, the account's pull secrets and what the cluster publishes ----

// A projected volume as pods that talk to a secret store write it: a ConfigMap, a Secret,
// the downward API and a token of their own for the store's audience.
const char kProjected[] = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: cm-proj}
data: {role: reader}
---
apiVersion: v1
kind: Secret
metadata: {name: sec-proj}
stringData: {key: s3cr3t}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: store}
spec:
  replicas: 1
  selector: {matchLabels: {app: store}}
  template:
    metadata: {labels: {app: store}}
    spec:
      containers:
      - {name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: store, mountPath: /store}]}
      volumes:
      - name: store
        projected:
          sources:
          - {configMap: {name: cm-proj}}
          - {secret: {name: sec-proj}}
          - {downwardAPI: {items: [{path: labels, fieldRef: {fieldPath: metadata.labels}}]}}
          - {serviceAccountToken: {audience: vault, expirationSeconds: 7200, path: vault-token}}
)";

// Its ConfigMap and Secret travel beside the token the cluster makes anew, and the pod
// restored elsewhere runs on them.
TEST_F(ConfigTrip, AProjectedVolumeWithATokenOfItsOwnTravels) {
    const std::string source = ns("projsrc");
    Apply(source, kProjected);
    if (HasFatalFailure()) return;
    std::map<std::string, value> originals;
    for (const char* object : {"ConfigMap/cm-proj", "Secret/sec-proj"}) originals[object] = KubectlJson(source, object);

    K8sCluster handle("default");
    const std::string target = ns("projdst");
    k8s_manifests_t set;
    CYmError e = Restore(handle, source, "store", target, "store2", false, &set);
    ExpectTravelled(originals, set, e, source, target, "store");
}

// The account the pods run as, naming a pull secret that is there and one that is not.
std::string PullingApp(const std::string& account) {
    return R"(
apiVersion: v1
kind: Secret
metadata: {name: sa-pull}
type: kubernetes.io/dockerconfigjson
stringData: {.dockerconfigjson: '{"auths":{"registry.example":{"auth":"dTpw"}}}'}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: )" +
           account + R"(}
imagePullSecrets: [{name: sa-pull}, {name: sa-gone}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: pull}
spec:
  replicas: 1
  selector: {matchLabels: {app: pull}}
  template:
    metadata: {labels: {app: pull}}
    spec:
)" + (account == "default" ? std::string() : "      serviceAccountName: " + account + "\n") +
           "      containers: [{name: c, image: busybox, command: [sleep, '3600']}]\n";
}

struct PullingAccount {
    const char* name;
    const char* account;  // "default": the namespace's own, which the pod spec does not name
};

const PullingAccount kPullingAccounts[] = {
    {"an account of the application's own", "web-sa"},
    {"the namespace's default account", "default"},
};

// The Secrets the account names as pull secrets travel with it and come back with their
// type and data; a restored account of the application's own names them. The target's
// own default account is the namespace's, shared by every pod there: it is left as it is.
// A refusal at the export's read of the account or the restore's create of the Secret
// fails the call, and a new handle finishes it.
TEST_F(ConfigTrip, TheAccountsPullSecretsTravel) {
    for (const PullingAccount& row : kPullingAccounts) {
        SCOPED_TRACE(row.name);
        const std::string account = row.account;
        const std::string source = ns("pullsrc");
        Apply(source, PullingApp(account));
        if (HasFatalFailure()) return;
        const value secret = KubectlJson(source, "Secret/sa-pull");
        const value sourceAccount = KubectlJson(source, "ServiceAccount/" + account);
        const std::string target = ns("pulldst");
        Cluster().settle();
        const value targetDefault = Get("/api/v1/namespaces/" + target + "/serviceaccounts/default");
        ASSERT_FALSE(targetDefault.is_null());

        // The export with the account's read refused once fails, and the import with the pull
        // secret's create refused once; each asked again from a new handle succeeds.
        const std::string app = K8sUtils::FullResourceName(source, "Deployment", "pull");
        nqtest::Fault refused;
        refused.method = "GET";
        refused.path = "/api/v1/namespaces/" + source + "/serviceaccounts.*";
        refused.status = 503;
        Cluster().addFault(refused);
        k8s_manifests_t set;
        CYmError e = K8sCluster("default").ExportApp(app, set);
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError()) << "the export answered without the account";
        set.clear();
        K8sCluster handle("default");
        e = handle.ExportApp(app, set);
        ASSERT_FALSE(e.IsError()) << Text(e);
        const std::vector<std::string> keys = Keys(set);
        EXPECT_NE(std::find(keys.begin(), keys.end(), K8sUtils::FullResourceName(source, "Secret", "sa-pull", "")),
                  keys.end())
            << "the account's pull secret left out of the export";
        refused.method = "POST";
        refused.path = "/api/v1/namespaces/" + target + "/secrets";
        Cluster().addFault(refused);
        e = handle.ImportApp(K8sUtils::FullResourceName(target, "Deployment", "pull2"), set, "", false, false, false,
                             true);
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError()) << "the refusal was not met";
        K8sCluster retry("default");
        e = Import(retry, set, target, "pull2", false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        ExpectRunning(target, "pull");
        const value restored = KubectlJson(target, "Secret/sa-pull");
        ASSERT_FALSE(restored.is_null()) << "the pull secret is not there";
        EXPECT_EQ(restored.at("type").as_string(), "kubernetes.io/dockerconfigjson");
        EXPECT_TRUE(nqtest::Subset(Expected(secret, source, target, "sa-pull", {}), restored)) << restored.serialize();
        EXPECT_TRUE(Get("/api/v1/namespaces/" + target + "/secrets/sa-gone").is_null());
        const value restoredAccount = Get("/api/v1/namespaces/" + target + "/serviceaccounts/" + account);
        ASSERT_FALSE(restoredAccount.is_null());
        if (account == "default") {
            EXPECT_EQ(Uid(restoredAccount), Uid(targetDefault));
            EXPECT_EQ(restoredAccount.at("metadata").at("resourceVersion").serialize(),
                      targetDefault.at("metadata").at("resourceVersion").serialize())
                << "the target's own default account was changed";
        } else {
            EXPECT_TRUE(nqtest::Subset(Expected(sourceAccount, source, target, account, {}), restoredAccount))
                << restoredAccount.serialize();
        }
    }
}

struct CaBundleUse {
    const char* name;
    const char* spec;  // the pod spec's lines that read the cluster's CA bundle
};

const CaBundleUse kCaBundleUses[] = {
    {"a projected volume without a token",
     "      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: ca, mountPath: /ca}]}]\n"
     "      volumes:\n"
     "      - name: ca\n"
     "        projected:\n"
     "          sources:\n"
     "          - {configMap: {name: kube-root-ca.crt, items: [{key: ca.crt, path: ca.crt}]}}\n"
     "          - {configMap: {name: app-cm}}\n"},
    {"a ConfigMap volume",
     "      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: ca, mountPath: /ca}],"
     " envFrom: [{configMapRef: {name: app-cm}}]}]\n"
     "      volumes: [{name: ca, configMap: {name: kube-root-ca.crt}}]\n"},
    {"the environment",
     "      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: app-cm}}],"
     " env: [{name: CA, valueFrom: {configMapKeyRef: {name: kube-root-ca.crt, key: ca.crt}}}]}]\n"},
};

// The object at `path` is `before`, as it was: the same object, unchanged.
void ExpectAsItWas(const std::string& path, const value& before, const std::string& what) {
    const value after = Get(path);
    ASSERT_FALSE(after.is_null()) << what;
    EXPECT_EQ(Uid(after), Uid(before)) << what;
    EXPECT_EQ(after.at("metadata").at("resourceVersion").serialize(),
              before.at("metadata").at("resourceVersion").serialize())
        << what;
    EXPECT_EQ(after.at("data").serialize(), before.at("data").serialize()) << what << " was written over";
}

// The target's CA bundle is `before`, as it was.
void ExpectCaBundleAsItWas(const std::string& target, const value& before) {
    ExpectAsItWas("/api/v1/namespaces/" + target + "/configmaps/kube-root-ca.crt", before, "the target's CA bundle");
}

// The CA bundle the cluster publishes in every namespace is the cluster's own: an export
// whose pods read it does not carry it, and the restore leaves the target's copy as it was,
// even where the source's differs (another cluster's).
TEST_F(ConfigTrip, TheClustersCaBundleIsLeftToTheTarget) {
    for (const CaBundleUse& row : kCaBundleUses) {
        SCOPED_TRACE(row.name);
        const std::string source = ns("casrc");
        const std::string target = ns("cadst");
        const value before = CaBundleApp(source, row.spec, target);
        if (HasFailure()) return;
        ASSERT_FALSE(before.is_null());

        K8sCluster handle("default");
        k8s_manifests_t set;
        CYmError e = Restore(handle, source, "ca", target, "ca2", false, &set);
        const std::vector<std::string> keys = Keys(set);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), K8sUtils::FullResourceName(source, "ConfigMap", "kube-root-ca.crt", "")),
                  0)
            << "the cluster's CA bundle was exported";
        EXPECT_EQ(std::count(keys.begin(), keys.end(), K8sUtils::FullResourceName(source, "ConfigMap", "app-cm", "")), 1);
        ASSERT_FALSE(e.IsError()) << Text(e);
        ExpectRunning(target, "ca");
        ExpectCaBundleAsItWas(target, before);
    }
}

// A set written while the bundle was still gathered holds it: its restore leaves the
// target's own copy as it was all the same, and the pods run on that one.
TEST_F(ConfigTrip, ASetHoldingTheCaBundleLeavesTheTargetsOwn) {
    const std::string source = ns("oldsrc");
    const std::string target = ns("olddst");
    const value before = CaBundleApp(source, kCaBundleUses[0].spec, target);
    if (HasFailure()) return;
    ASSERT_FALSE(before.is_null());

    K8sCluster handle("default");
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(K8sUtils::FullResourceName(source, "Deployment", "ca"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    k8s_manifests_t bundle;
    e = K8sUtils::Export({k8s_meta_t("kube-root-ca.crt", "ConfigMap", source)}, bundle);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_EQ(bundle.size(), 1u);
    set.insert(set.begin() + 1, bundle.front());
    e = Import(handle, set, target, "ca2", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ExpectRunning(target, "ca");
    ExpectCaBundleAsItWas(target, before);
}

// ---- What OpenShift makes in every namespace ----

// A Deployment `name` of one sleeping pod labelled app=<name>; `spec` adds lines to its pod
// spec, `container` fields to its container.
std::string Sleeper(const std::string& name, const std::string& spec = "", const std::string& container = "") {
    return "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: " + name +
           "}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: " + name +
           "}}\n  template:\n    metadata: {labels: {app: " + name + "}}\n    spec:\n" + spec +
           "      containers: [{name: c, image: busybox, command: [sleep, '3600']" + container + "}]\n---\n";
}

// OpenShift's switch on for a test, off again after it.
class OpenShiftShapes {
public:
    OpenShiftShapes() { Cluster().setSwitch("openshift", true); }
    ~OpenShiftShapes() { Cluster().setSwitch("openshift", false); }
    OpenShiftShapes(const OpenShiftShapes&) = delete;
    OpenShiftShapes& operator=(const OpenShiftShapes&) = delete;
};

// The objects OpenShift's controllers make in `ns`, made here as they make them: the pull
// secret "default-dockercfg-<suffix>" of the default account (its type, its annotations,
// named by the account both as a pull secret and as one of its secrets), and the service
// CA bundle "openshift-service-ca.crt" holding `ca`.
std::string OpenShiftsOwn(const std::string& ns, const std::string& suffix, const std::string& ca) {
    Cluster().settle();
    const std::string secret = "default-dockercfg-" + suffix;
    const std::string account = Uid(Get("/api/v1/namespaces/" + ns + "/serviceaccounts/default"));
    return "apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + secret +
           "\n  annotations:\n    kubernetes.io/service-account.name: default\n"
           "    kubernetes.io/service-account.uid: " + account +
           "\n    openshift.io/token-secret.name: default-token-" + suffix +
           "\n    openshift.io/token-secret.value: eyJhbGciOiJSUzI1NiJ9.e30.c2ln\n"
           "type: kubernetes.io/dockercfg\n"
           "stringData: {.dockercfg: '{\"image-registry.openshift-image-registry.svc:5000\":{\"auth\":\"" + suffix +
           "\"}}'}\n---\n"
           "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: default}\n"
           "imagePullSecrets: [{name: " + secret + "}]\nsecrets: [{name: " + secret + "}]\n---\n"
           "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: openshift-service-ca.crt\n"
           "  annotations: {service.beta.openshift.io/inject-cabundle: \"true\"}\n"
           "data: {service-ca.crt: \"" + ca + "\"}\n";
}

// A bare Pod as OpenShift admits it: the account's generated pull secret among its own, and
// the projected volume its admission adds to every pod (a token, both CA bundles, the
// namespace).
const char kOpenShiftPod[] = R"(
apiVersion: v1
kind: Pod
metadata: {name: api, labels: {app: api}}
spec:
  imagePullSecrets: [{name: default-dockercfg-abcde}]
  containers:
  - name: c
    image: busybox
    command: [sleep, '3600']
    volumeMounts: [{name: kube-api-access-x7k2p, mountPath: /var/run/secrets/kubernetes.io/serviceaccount, readOnly: true}]
  volumes:
  - name: kube-api-access-x7k2p
    projected:
      sources:
      - {serviceAccountToken: {expirationSeconds: 3607, path: token}}
      - {configMap: {name: kube-root-ca.crt, items: [{key: ca.crt, path: ca.crt}]}}
      - {downwardAPI: {items: [{path: namespace, fieldRef: {apiVersion: v1, fieldPath: metadata.namespace}}]}}
      - {configMap: {name: openshift-service-ca.crt, items: [{key: service-ca.crt, path: service-ca.crt}]}}
)";

// The export of `app` (kind/name) of `source` into `set`, through a handle of its own.
CYmError ExportOf(const std::string& source, const std::string& kind, const std::string& app, k8s_manifests_t& set) {
    return K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, kind, app), set);
}

// The restore of `set` as `kind`/`name` into `target` through a handle of its own, deployed.
CYmError RestoreAs(k8s_manifests_t& set, const std::string& target, const std::string& kind, const std::string& name,
                   bool keepNames, bool overwrite) {
    K8sCluster handle("default");
    return ImportAs(handle, set, target, kind, name, keepNames, overwrite);
}

// What OpenShift made for the namespace stays out of the export, and the target's own stays
// as it is: the account's generated pull secret, left as it stands by an overwrite in place
// after it changed, and never copied elsewhere; the service CA bundle of the target, left
// with its own data and uid. A set written while they were still gathered holds both: its
// restore leaves them all the same.
TEST_F(ConfigTrip, WhatOpenShiftMakesStaysTheTargets) {
    OpenShiftShapes openshift;
    const std::string source = ns("ocsrc");
    const std::string target = ns("ocdst");
    Apply(source, OpenShiftsOwn(source, "abcde", "the service CA of " + source));
    Apply(target, OpenShiftsOwn(target, "fghij", "the service CA of " + target));
    Apply(source, Sleeper("web") + kOpenShiftPod);
    if (HasFatalFailure()) return;
    const std::string generated = "/api/v1/namespaces/" + source + "/secrets/default-dockercfg-abcde";
    const std::string copy = "/api/v1/namespaces/" + target + "/secrets/default-dockercfg-abcde";
    const std::string bundle = "/api/v1/namespaces/" + target + "/configmaps/openshift-service-ca.crt";
    const value targetBundle = Get(bundle);
    ASSERT_FALSE(targetBundle.is_null());

    // Neither is exported, with the Deployment or with the Pod.
    k8s_manifests_t web, api;
    CYmError e = ExportOf(source, "Deployment", "web", web);
    ASSERT_FALSE(e.IsError()) << Text(e);
    e = ExportOf(source, "Pod", "api", api);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const auto* set : {&web, &api})
        for (const auto& key : Keys(*set)) {
            EXPECT_EQ(key.find("default-dockercfg"), std::string::npos) << "exported: " << key;
            EXPECT_EQ(key.find("openshift-service-ca.crt"), std::string::npos) << "exported: " << key;
        }

    // The live pull secret changed since (the cluster made it anew): an overwrite in place
    // leaves it as it stands.
    std::string out;
    ASSERT_EQ(Cluster().kubectl("patch secret default-dockercfg-abcde -n " + source + " --type=merge -p " +
                                    K8sUtils::ShellQuote(R"({"data": {".dockercfg": "e30="}})"),
                                &out),
              0)
        << out;
    const value live = Get(generated);
    e = RestoreAs(web, source, "Deployment", "web", true, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ExpectAsItWas(generated, live, "the generated pull secret");
    ExpectRunning(source, "web");

    // Restored elsewhere: no copy of it, and the target's CA bundle as it was.
    e = RestoreAs(api, target, "Pod", "api", true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(Get(copy).is_null()) << "the source's generated pull secret was copied";
    ExpectAsItWas(bundle, targetBundle, "the target's service CA bundle");
    EXPECT_EQ(Get("/api/v1/namespaces/" + target + "/pods/api").at("status").at("phase").as_string(), "Running");

    // A set that holds both, as they were gathered before.
    k8s_manifests_t held;
    e = K8sUtils::Export({k8s_meta_t("default-dockercfg-abcde", "Secret", source),
                          k8s_meta_t("openshift-service-ca.crt", "ConfigMap", source)},
                         held);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_EQ(held.size(), 2u);
    for (auto* set : {&web, &api}) set->insert(set->begin() + 1, held.begin(), held.end());
    e = RestoreAs(web, source, "Deployment", "web", true, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ExpectAsItWas(generated, live, "the generated pull secret, from a set that holds it");
    e = RestoreAs(api, target, "Pod", "api2", false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(Get(copy).is_null()) << "the source's generated pull secret was copied from a set that holds it";
    ExpectAsItWas(bundle, targetBundle, "the target's service CA bundle, from a set that holds the source's");
}

// ---- The namespace's pull secrets ----

// The pull secret `name` for the registry's user and password `auth` (base64), named by the
// account `account` as its only pull secret.
std::string NamedPullSecret(const std::string& name, const std::string& auth, const std::string& account) {
    return "apiVersion: v1\nkind: Secret\nmetadata: {name: " + name +
           "}\ntype: kubernetes.io/dockerconfigjson\nstringData: {.dockerconfigjson: "
           "'{\"auths\":{\"registry.example\":{\"auth\":\"" + auth + "\"}}}'}\n---\n"
           "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: " + account + "}\nimagePullSecrets: [{name: " +
           name + "}]\n---\n";
}

// Pull secrets of the namespace's default account and of an account of the application's
// own, and applications whose pods run as either; `d` names the default account's pull
// secret in its own pod spec too.
const std::string kSharedPull = NamedPullSecret("regcred", "YmFja2VkOnVw", "default") +
                                NamedPullSecret("own-pull", "b3duOnB1bGw=", "builder") + Sleeper("b") +
                                Sleeper("c", "      serviceAccountName: builder\n") +
                                Sleeper("d", "      imagePullSecrets: [{name: regcred}]\n");

// A pull secret of that name the target namespace has of its own, named by its default account.
const std::string kTargetsOwnPull = NamedPullSecret("regcred", "dGFyZ2V0OmtlcHQ=", "default");

// What the target holds of the pull secret's name: the source's, rotated since the backup (in
// place); one of its own (elsewhere); one of its own being deleted, held by a finalizer (as a
// Secret being deleted is); none.
enum class Holds { Rotated, Own, Held, None };

struct SharedPull {
    const char* name;
    const char* app;
    const char* secret;   // the pull secret looked at
    bool inPlace;         // else into another namespace, under another name
    bool overwrite;
    Holds holds;          // what the target holds of that name
    const char* refused;  // the secret's look ("GET") or create ("POST") refused once: the
                          // import fails; "import": the host gone after the import, before its
                          // deploy; either way it is asked again from a new handle; "" for none
    bool left;            // the target's is left as it is; else it has the saved one (Held:
                          // the restore fails naming the finalizer, nothing written)
};

const SharedPull kSharedPulls[] = {
    {"the default account's, in place with overwrite, rotated since: left rotated", "b", "regcred", true, true,
     Holds::Rotated, "", true},
    {"elsewhere without overwrite, the target's own: left", "b", "regcred", false, false, Holds::Own, "", true},
    {"elsewhere with overwrite, the target's own: left", "b", "regcred", false, true, Holds::Own, "", true},
    {"in place with overwrite, deleted since: made", "b", "regcred", true, true, Holds::None, "", false},
    {"elsewhere, the target has none: made", "b", "regcred", false, false, Holds::None, "", false},
    {"elsewhere, the target's own held in its deletion by a finalizer: refused, nothing written", "b", "regcred",
     false, false, Holds::Held, "", true},
    {"elsewhere with overwrite, the target's own held in its deletion by a finalizer: refused, nothing written", "b",
     "regcred", false, true, Holds::Held, "", true},
    {"an account of the application's own, in place with overwrite, rotated since: left rotated", "c", "own-pull",
     true, true, Holds::Rotated, "", true},
    {"elsewhere, the look refused once, the target's own: left", "b", "regcred", false, false, Holds::Own, "GET",
     true},
    {"in place, the create refused once, deleted since: made", "b", "regcred", true, true, Holds::None, "POST", false},
    {"in place with overwrite, the host gone before the deploy, rotated since: left rotated", "b", "regcred", true,
     true, Holds::Rotated, "import", true},
    // The pod spec names it itself: the application's own, restored with its saved values.
    {"named by the pod spec itself, in place with overwrite, rotated since: the saved one", "d", "regcred", true,
     true, Holds::Rotated, "", false},
};

// A pull secret that travels only because the pods' account names it is the namespace's,
// shared by every pod that runs as that account: made where the target has none, left as
// it is where it has one, in place and elsewhere, with or without overwrite, and the log
// names what was left.
TEST_F(ConfigTrip, TheAccountsPullSecretIsMadeWhereMissingAndNeverWrittenOver) {
    for (const SharedPull& c : kSharedPulls) {
        SCOPED_TRACE(c.name);
        const std::string source = ns("shsrc");
        Apply(source, kSharedPull);
        if (HasFatalFailure()) return;
        const std::string secret = std::string("Secret/") + c.secret;
        const value saved = Get("/api/v1/namespaces/" + source + "/secrets/" + c.secret);
        k8s_manifests_t set;
        CYmError e = ExportOf(source, "Deployment", c.app, set);
        ASSERT_FALSE(e.IsError()) << Text(e);

        const std::string target = c.inPlace ? source : ns("shdst");
        const std::string name = c.inPlace ? c.app : std::string(c.app) + "2";
        const std::string path = "/api/v1/namespaces/" + target + "/secrets/" + c.secret;
        std::string out;
        if (c.holds == Holds::Rotated)
            ASSERT_EQ(Cluster().kubectl("patch secret " + std::string(c.secret) + " -n " + target +
                                            " --type=merge -p " +
                                            K8sUtils::ShellQuote(R"({"data": {".dockerconfigjson": "eyJhdXRocyI6e319"}})"),
                                        &out),
                      0)
                << out;
        if (c.holds != Holds::Rotated && c.holds != Holds::None) Apply(target, kTargetsOwnPull);
        if (c.holds == Holds::Held)
            ASSERT_EQ(Cluster().kubectl("patch secret " + std::string(c.secret) + " -n " + target +
                                            " --type=merge -p " +
                                            K8sUtils::ShellQuote(R"({"metadata": {"finalizers": ["example.com/hold"]}})"),
                                        &out),
                      0)
                << out;
        if (c.holds == Holds::Held)
            ASSERT_EQ(Cluster().kubectl("delete secret " + std::string(c.secret) + " --wait=false -n " + target, &out),
                      0)
                << out;
        if (c.holds == Holds::None && c.inPlace)
            ASSERT_EQ(Cluster().kubectl("delete secret " + std::string(c.secret) + " -n " + target, &out), 0) << out;
        if (HasFatalFailure()) return;
        const value before = Get(path);

        if (std::string(c.refused) == "import") {
            const std::string key = K8sUtils::FullResourceName(target, "Deployment", name);
            e = K8sCluster("default").ImportApp(key, set, "", c.inPlace, c.overwrite, false, true);
            EXPECT_FALSE(e.IsError()) << Text(e);
            if (!before.is_null()) ExpectAsItWas(path, before, "after the import");
        } else if (*c.refused) {
            nqtest::Fault refused;
            refused.method = c.refused;
            refused.path = "/api/v1/namespaces/" + target + "/secrets";
            refused.status = 503;
            Cluster().addFault(refused);
            e = RestoreAs(set, target, "Deployment", name, c.inPlace, c.overwrite);
            Cluster().clearFaults();
            EXPECT_TRUE(e.IsError()) << "the refusal was not met";
            if (!before.is_null()) ExpectAsItWas(path, before, "after the refused attempt");
        }
        m_log.clear();
        const long since = Cluster().lastRequest();
        e = RestoreAs(set, target, "Deployment", name, c.inPlace, c.overwrite);
        if (c.holds == Holds::Held) {
            EXPECT_TRUE(Contains(Text(e), "waits on its finalizers [example.com/hold]")) << Text(e);
            for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
            ExpectAsItWas(path, before, secret);
            ASSERT_EQ(Cluster().kubectl("patch secret " + std::string(c.secret) + " -n " + target +
                                            " --type=merge -p " +
                                            K8sUtils::ShellQuote(R"({"metadata": {"finalizers": null}})"),
                                        &out),
                      0)
                << out;
            continue;
        }
        EXPECT_FALSE(e.IsError()) << Text(e);
        if (e.IsError()) continue;
        ExpectRunning(target, c.app);
        bool named = false;
        for (const auto& line : m_log.lines())
            named = named || Contains(line.text, "pull secret [" + std::string(c.secret) + "] in namespace [" + target +
                                                     "], which the set holds because the pods' account names it");
        if (c.left) {
            ExpectAsItWas(path, before, secret);
            EXPECT_TRUE(named) << "the log does not name what was left: " << LogText(m_log);
            continue;
        }
        EXPECT_FALSE(named) << LogText(m_log);
        const value restored = Get(path);
        EXPECT_FALSE(restored.is_null()) << secret << " is not there";
        if (restored.is_null()) continue;
        EXPECT_EQ(restored.at("type").as_string(), "kubernetes.io/dockerconfigjson");
        EXPECT_EQ(restored.at("data").serialize(), saved.at("data").serialize()) << secret << " has not the saved data";
    }
}

// Listing the namespace's accounts refused, reading one by name allowed (a backup role that
// may read accounts): an application whose pods run as the default account opens,
// snapshots and exports, its account's pull secret in the set.
TEST_F(ConfigTrip, AnApplicationOpensWhereAccountsMayNotBeListed) {
    const std::string source = ns("nolist");
    Apply(source, kSharedPull);
    if (HasFatalFailure()) return;
    nqtest::Fault refused;
    refused.method = "GET";
    refused.path = "/api/v1/namespaces/" + source + "/serviceaccounts";
    refused.status = 403;
    refused.times = -1;
    Cluster().addFault(refused);
    const std::string key = K8sUtils::FullResourceName(source, "Deployment", "b");
    CYmError e = K8sCluster("default").OpenApp(key);
    EXPECT_FALSE(e.IsError()) << "open: " << Text(e);
    e = K8sCluster("default").SnapshotApp(key, "s1", "", "", false, false);
    EXPECT_FALSE(e.IsError()) << "snapshot: " << Text(e);
    k8s_manifests_t set;
    e = K8sCluster("default").ExportApp(key, set);
    Cluster().clearFaults();
    ASSERT_FALSE(e.IsError()) << "export: " << Text(e);
    const std::vector<std::string> keys = Keys(set);
    EXPECT_NE(std::find(keys.begin(), keys.end(), K8sUtils::FullResourceName(source, "Secret", "regcred", "")),
              keys.end())
        << "the account's pull secret left out of the export";
}

// The everyday cycle, twice, each step from a new handle: the application backed up; the user
// rotates the namespace's pull secret and OpenShift makes its own objects anew; restored in
// place with overwrite; the workload deleted by its user; restored again. Each restore runs
// the pods, and leaves what is the namespace's and the cluster's as they stand.
TEST_F(ConfigTrip, TheEverydayCycleLeavesTheNamespacesAndTheClustersOwn) {
    OpenShiftShapes openshift;
    const std::string space = ns("shcycle");
    Apply(space, OpenShiftsOwn(space, "klmno", "the service CA"));
    Apply(space, kSharedPull);
    Apply(space, Sleeper("b", "      volumes: [{name: ca, configMap: {name: openshift-service-ca.crt}}]\n",
                         ", volumeMounts: [{name: ca, mountPath: /ca}]"));
    if (HasFatalFailure()) return;
    const std::string at = "/api/v1/namespaces/" + space;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        k8s_manifests_t set;
        CYmError e = ExportOf(space, "Deployment", "b", set);
        ASSERT_FALSE(e.IsError()) << Text(e);
        // {"auths":{"r<round>":{}}} and {"r<round>":{}}, base64.
        const bool first = round == 1;
        const std::string auths = first ? "eyJhdXRocyI6eyJyMSI6e319fQ==" : "eyJhdXRocyI6eyJyMiI6e319fQ==";
        const std::string cfg = first ? "eyJyMSI6e319" : "eyJyMiI6e319";
        for (const std::string& change :
             {"secret regcred --type=merge -p " +
                  K8sUtils::ShellQuote("{\"data\": {\".dockerconfigjson\": \"" + auths + "\"}}"),
              "secret default-dockercfg-klmno --type=merge -p " +
                  K8sUtils::ShellQuote("{\"data\": {\".dockercfg\": \"" + cfg + "\"}}"),
              "configmap openshift-service-ca.crt --type=merge -p " +
                  K8sUtils::ShellQuote("{\"data\": {\"service-ca.crt\": \"renewed " + std::to_string(round) +
                                       "\"}}")}) {
            std::string out;
            ASSERT_EQ(Cluster().kubectl("patch " + change + " -n " + space, &out), 0) << out;
        }
        const std::vector<std::string> paths = {at + "/secrets/regcred", at + "/secrets/default-dockercfg-klmno",
                                                at + "/configmaps/openshift-service-ca.crt"};
        std::vector<value> live;
        for (const auto& path : paths) live.push_back(Get(path));

        e = RestoreAs(set, space, "Deployment", "b", true, true);
        ASSERT_FALSE(e.IsError()) << "in place: " << Text(e);
        ExpectRunning(space, "b");
        for (size_t i = 0; i < paths.size(); ++i) ExpectAsItWas(paths[i], live[i], paths[i] + " after the overwrite");

        std::string out;
        ASSERT_EQ(Cluster().kubectl("delete deployment b --wait=true -n " + space, &out), 0) << out;
        Cluster().settle();
        e = RestoreAs(set, space, "Deployment", "b", true, false);
        ASSERT_FALSE(e.IsError()) << "again: " << Text(e);
        ExpectRunning(space, "b");
        for (size_t i = 0; i < paths.size(); ++i) ExpectAsItWas(paths[i], live[i], paths[i] + " after the restore");
    }
}

// ---- Owned objects ----

const char kOwner[] = R"(
apiVersion: v1
kind: ServiceAccount
metadata: {name: own-sa}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: leader}
data: {k: v}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: own}
spec:
  replicas: 1
  selector: {matchLabels: {app: own}}
  template:
    metadata: {labels: {app: own}}
    spec:
      serviceAccountName: own-sa
      containers: [{name: c, image: busybox, command: [sleep, '3600']}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: led}
spec:
  replicas: 1
  selector: {matchLabels: {app: led}}
  template:
    metadata: {labels: {app: led}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: leader}}]}]
)";

// The owner reference of `uid`, an object of `kind` named `name`, as YAML's flow (and JSON) writes it.
std::string OwnedBy(const std::string& apiVersion, const std::string& kind, const std::string& name,
                    const std::string& uid) {
    return "\"ownerReferences\": [{\"apiVersion\": \"" + apiVersion + "\", \"kind\": \"" + kind + "\", \"name\": \"" +
           name + "\", \"uid\": \"" + uid + "\"}]";
}

// A Service and a ServiceAccount its Deployment owns, restored elsewhere and in place; a
// Deployment a ConfigMap owns, restored elsewhere: every one of them is there afterwards.
TEST_F(ConfigTrip, OwnedObjectsAreMade) {
    const std::string source = ns("ownsrc");
    Apply(source, kOwner);
    if (HasFatalFailure()) return;
    const std::string deployment = Uid(Get("/apis/apps/v1/namespaces/" + source + "/deployments/own"));
    const std::string leader = Uid(Get("/api/v1/namespaces/" + source + "/configmaps/leader"));
    Apply(source, "apiVersion: v1\nkind: Service\nmetadata: {name: own, " +
                      OwnedBy("apps/v1", "Deployment", "own", deployment) +
                      "}\nspec: {selector: {app: own}, ports: [{port: 80}]}\n");
    if (HasFatalFailure()) return;
    for (const auto& owned : {std::make_pair(std::string("serviceaccount/own-sa"),
                                             OwnedBy("apps/v1", "Deployment", "own", deployment)),
                              std::make_pair(std::string("deployment/led"), OwnedBy("v1", "ConfigMap", "leader", leader))}) {
        std::string out;
        ASSERT_EQ(Cluster().kubectl("patch " + owned.first + " -n " + source + " --type=merge -p " +
                                        K8sUtils::ShellQuote("{\"metadata\": {" + owned.second + "}}"),
                                    &out),
                  0)
            << out;
    }

    K8sCluster handle("default");
    const std::string target = ns("owndst");
    CYmError e = Restore(handle, source, "own", target, "own2", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const std::string& path : {"/api/v1/namespaces/" + target + "/services/own",
                                    "/api/v1/namespaces/" + target + "/serviceaccounts/own-sa",
                                    "/apis/apps/v1/namespaces/" + target + "/deployments/own2"})
        EXPECT_FALSE(Get(path).is_null()) << path << " restored elsewhere is not there";

    e = Restore(handle, source, "led", target, "led2", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(Get("/apis/apps/v1/namespaces/" + target + "/deployments/led2").is_null())
        << "a Deployment owned by a ConfigMap restored elsewhere is not there";
    ExpectRunning(target, "led");

    // In place, from a second process, over the application as it stands.
    K8sCluster again("default");
    e = Restore(again, source, "own", source, "own", true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const std::string& path : {"/api/v1/namespaces/" + source + "/services/own",
                                    "/api/v1/namespaces/" + source + "/serviceaccounts/own-sa",
                                    "/apis/apps/v1/namespaces/" + source + "/deployments/own"})
        EXPECT_FALSE(Get(path).is_null()) << path << " restored in place is not there";
    ExpectRunning(source, "own");
}

const char kShared[] = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: shared}
data: {k: saved}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: idle}
spec:
  replicas: 0
  selector: {matchLabels: {app: idle}}
  template:
    metadata: {labels: {app: idle}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: shared}}]}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: busy}
spec:
  replicas: 1
  selector: {matchLabels: {app: busy}}
  template:
    metadata: {labels: {app: busy}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: shared}}]}]
)";

// An application at zero replicas restored in place beside another that reads the same
// ConfigMap: the ConfigMap is replaced where it stands, the Service its Deployment owns is
// there afterwards, and the other application's pod runs on, untouched.
TEST_F(ConfigTrip, InPlaceBesideASharer) {
    const std::string source = ns("sharesrc");
    Apply(source, kShared);
    if (HasFatalFailure()) return;
    const std::string idle = Uid(Get("/apis/apps/v1/namespaces/" + source + "/deployments/idle"));
    Apply(source, "apiVersion: v1\nkind: Service\nmetadata: {name: idle, " + OwnedBy("apps/v1", "Deployment", "idle", idle) +
                      "}\nspec: {selector: {app: idle}, ports: [{port: 80}]}\n");
    if (HasFatalFailure()) return;
    const std::string cm = "/api/v1/namespaces/" + source + "/configmaps/shared";
    const std::string uid = Uid(Get(cm));
    const std::string busy = WorkloadPod(source, "busy");
    ASSERT_FALSE(busy.empty());
    const std::string busyUid = Uid(Get("/api/v1/namespaces/" + source + "/pods/" + busy));

    K8sCluster handle("default");
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(K8sUtils::FullResourceName(source, "Deployment", "idle"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_EQ(Cluster().kubectl("patch configmap shared -n " + source + " --type=merge -p '{\"data\":{\"k\":\"live\"}}'"), 0);
    K8sCluster again("default");
    e = Import(again, set, source, "idle", true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value shared = Get(cm);
    ASSERT_FALSE(shared.is_null());
    EXPECT_EQ(Uid(shared), uid) << "replaced where it stands";
    EXPECT_EQ(shared.at("data").at("k").as_string(), "saved");
    EXPECT_FALSE(Get("/api/v1/namespaces/" + source + "/services/idle").is_null());
    EXPECT_EQ(WorkloadPod(source, "busy"), busy);
    EXPECT_EQ(Uid(Get("/api/v1/namespaces/" + source + "/pods/" + busy)), busyUid);
}

// ---- A binding of the account cluster-wide ----

const char kBound[] = R"(
apiVersion: v1
kind: ServiceAccount
metadata: {name: runner}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: $NS-view}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}
subjects: [{kind: ServiceAccount, name: runner, namespace: $NS}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: bound}
spec:
  replicas: 1
  selector: {matchLabels: {app: bound}}
  template:
    metadata: {labels: {app: bound}}
    spec:
      serviceAccountName: runner
      containers: [{name: c, image: busybox, command: [sleep, '3600']}]
)";

// The ClusterRoleBindings that grant to the account `runner` of `ns`, by name, with their uids.
std::map<std::string, std::string> BindingsOfRunner(const std::string& ns) {
    std::map<std::string, std::string> bindings;
    const value list = Get("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings");
    if (!list.has_field("items")) return bindings;
    for (const auto& item : list.at("items").as_array()) {
        if (!item.has_field("subjects")) continue;
        for (const auto& subject : item.at("subjects").as_array())
            if (subject.at("name").as_string() == "runner" && subject.has_field("namespace") &&
                subject.at("namespace").as_string() == ns)
                bindings[item.at("metadata").at("name").as_string()] = Uid(item);
    }
    return bindings;
}

// Restored in place, again and again, an application binds its account through the one
// binding it was saved with, neither a copy of it nor a longer name each time; restored
// elsewhere, its copy is made beside the source's, which stays as it was.
TEST_F(ConfigTrip, InPlaceItKeepsItsClusterBinding) {
    const std::string source = ns("crbsrc");
    Apply(source, kBound);
    if (HasFatalFailure()) return;
    const std::string binding = source + "-view";
    const std::map<std::string, std::string> original = BindingsOfRunner(source);
    ASSERT_EQ(original.size(), 1u);
    ASSERT_EQ(original.begin()->first, binding);

    const struct {
        const char* what;
        bool deleteFirst;  // the user deletes the workload, and it is restored without overwrite
    } rounds[] = {{"overwritten in place", false},
                  {"its workload deleted, restored without overwrite", true},
                  {"overwritten in place again", false}};
    k8s_manifests_t set;
    for (const auto& round : rounds) {
        if (round.deleteFirst) {
            // The host restores the set it saved last.
            ASSERT_EQ(Cluster().kubectl("delete deployment bound --wait -n " + source), 0) << round.what;
            Cluster().settle();
        } else {
            set.clear();
            CYmError e =
                K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "Deployment", "bound"), set);
            ASSERT_FALSE(e.IsError()) << round.what << ": " << Text(e);
        }
        std::vector<std::string> saved;
        for (const auto& entry : set) {
            std::string ens, kind, name, extra;
            K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
            if (kind == "ClusterRoleBinding") saved.push_back(name);
        }
        EXPECT_EQ(saved, std::vector<std::string>{binding}) << round.what;
        K8sCluster restoring("default");
        const CYmError e = Import(restoring, set, source, "bound", !round.deleteFirst);
        ASSERT_FALSE(e.IsError()) << round.what << ": " << Text(e);
        ExpectRunning(source, "bound");
        EXPECT_EQ(BindingsOfRunner(source), original) << round.what;
    }

    const std::string target = ns("crbdst");
    K8sCluster elsewhere("default");
    CYmError e = Restore(elsewhere, source, "bound", target, "bound", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::map<std::string, std::string> copies = BindingsOfRunner(target);
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.count("bound-" + binding), 1u) << "the copy's binding is named for it";
    EXPECT_EQ(BindingsOfRunner(source), original) << "the source's binding as it was";
}

// One backup restored into two other namespaces, each step from a handle of its own, the
// second copy's first try cut by a refused request, then asked again, then restored once more
// with overwrite: each copy's account is granted the source's role by a binding
// of its own; the second copy removed by its user with its grant, the first copy's binding and
// the source's stay as they were.
TEST_F(ConfigTrip, TwoCopiesElsewhereHaveTheirOwnBindings) {
    const std::string source = ns("crbtwo");
    Apply(source, kBound);
    if (HasFatalFailure()) return;
    const std::map<std::string, std::string> original = BindingsOfRunner(source);
    ASSERT_EQ(original.size(), 1u);
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "Deployment", "bound"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string first = ns("crbtwob"), second = ns("crbtwoc");
    const struct {
        std::string target;
        bool overwrite;
        bool cut;  // one 503 on its workload's create, once its binding is made: asked again
    } restores[] = {{first, false, false}, {second, false, true}, {second, true, false}};
    std::map<std::string, std::map<std::string, std::string>> copies;
    for (const auto& r : restores) {
        if (r.cut) {
            nqtest::Fault refused;
            refused.method = "POST";
            refused.path = "/apis/apps/v1/namespaces/" + r.target + "/deployments";
            refused.status = 503;
            Cluster().addFault(refused);
            K8sCluster handle("default");
            k8s_manifests_t copy = set;
            e = ImportAs(handle, copy, r.target, "Deployment", "bound", false, r.overwrite);
            Cluster().clearFaults();
            EXPECT_TRUE(e.IsError()) << r.target;
        }
        K8sCluster handle("default");
        k8s_manifests_t copy = set;
        e = ImportAs(handle, copy, r.target, "Deployment", "bound", false, r.overwrite);
        ASSERT_FALSE(e.IsError()) << r.target << ": " << Text(e);
        ExpectRunning(r.target, "bound");
        const std::map<std::string, std::string> bindings = BindingsOfRunner(r.target);
        EXPECT_EQ(bindings.size(), 1u) << r.target << ": the copy's account is granted";
        if (r.overwrite) {
            EXPECT_EQ(bindings, copies[r.target]) << "restored again, the copy keeps its binding";
        }
        copies[r.target] = bindings;
        EXPECT_EQ(BindingsOfRunner(source), original) << r.target;
    }
    EXPECT_NE(copies[first], copies[second]);

    std::string out;
    for (const auto& binding : copies[second])
        EXPECT_EQ(Cluster().kubectl("delete clusterrolebinding " + binding.first, &out), 0) << out;
    EXPECT_EQ(Cluster().kubectl("delete deployment bound --wait -n " + second, &out), 0) << out;
    Cluster().settle();
    EXPECT_EQ(BindingsOfRunner(first), copies[first]);
    EXPECT_EQ(BindingsOfRunner(source), original);
    ExpectRunning(first, "bound");
}

// Restored into a namespace whose copy's binding names are both taken by bindings of other
// namespaces' accounts, a copy would run without its grant: the restore fails, naming them,
// before anything is made.
TEST_F(ConfigTrip, ACopyWhoseBindingNamesAreTakenFailsFirst) {
    const std::string source = ns("crbtaken");
    Apply(source, kBound);
    if (HasFatalFailure()) return;
    k8s_manifests_t set;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "Deployment", "bound"), set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string target = ns("crbtakento"), other = ns("crbtakenz");
    const std::string first = "bound-" + source + "-view";
    for (const std::string& name : {first, first + "-" + target})
        Apply(other, "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\nmetadata: {name: " + name +
                         "}\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}\n"
                         "subjects: [{kind: ServiceAccount, name: runner, namespace: $NS}]\n");
    if (HasFatalFailure()) return;
    const long since = Cluster().lastRequest();
    K8sCluster handle("default");
    e = ImportAs(handle, set, target, "Deployment", "bound", false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "cannot be made for namespace [" + target + "]")) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
    EXPECT_TRUE(BindingsOfRunner(target).empty());
}

// ---- Finalizers ----

const char kHeld[] = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: held, finalizers: [example.com/keep]}
data: {k: saved}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: later}
data: {k: v}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: fin}
spec:
  replicas: 1
  selector: {matchLabels: {app: fin}}
  template:
    metadata: {labels: {app: fin}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: later}}],
                    volumeMounts: [{name: h, mountPath: /h}]}]
      volumes: [{name: h, configMap: {name: held}}]
)";

class Finalizers : public ConfigTrip {
protected:
    void TearDown() override {
        // Nothing here runs the controller of that finalizer.
        for (const auto& ns : m_held)
            Cluster().kubectl("patch configmap held -n " + ns + " --type=merge -p '{\"metadata\":{\"finalizers\":null}}'");
        ConfigTrip::TearDown();
    }
    // The application of kHeld made in `source` and exported into `set`.
    void ExportHeld(const std::string& source, k8s_manifests_t& set) {
        m_held.push_back(source);
        Apply(source, kHeld);
        if (HasFatalFailure()) return;
        K8sCluster handle("default");
        CYmError e = handle.ExportApp(K8sUtils::FullResourceName(source, "Deployment", "fin"), set);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    std::vector<std::string> m_held;
};

// A ConfigMap carrying the finalizer of a controller the target does not run: an import cut
// once and asked again succeeds, and so does an overwrite in place.
TEST_F(Finalizers, NeverWaitedOn) {
    const std::string source = ns("finsrc");
    k8s_manifests_t set;
    ExportHeld(source, set);
    if (HasFatalFailure()) return;
    K8sCluster handle("default");

    // Elsewhere: the second ConfigMap's create is refused once, after the first was made.
    const std::string target = ns("findst");
    m_held.push_back(target);
    nqtest::Fault refused;
    refused.method = "POST";
    refused.path = "/api/v1/namespaces/" + target + "/configmaps";
    refused.nth = 2;
    refused.status = 503;
    Cluster().addFault(refused);
    CYmError e =
        handle.ImportApp(K8sUtils::FullResourceName(target, "Deployment", "fin"), set, "", false, false, false, true);
    ASSERT_TRUE(e.IsError()) << "the refusal was not met";
    Cluster().clearFaults();
    ASSERT_FALSE(Get("/api/v1/namespaces/" + target + "/configmaps/held").is_null());
    K8sCluster retry("default");
    e = Import(retry, set, target, "fin", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value made = Get("/api/v1/namespaces/" + target + "/configmaps/held");
    ASSERT_FALSE(made.is_null());
    EXPECT_FALSE(made.at("metadata").has_field("finalizers")) << made.serialize();
    EXPECT_FALSE(made.at("metadata").has_field("deletionTimestamp")) << made.serialize();
    ExpectRunning(target, "fin");

    // In place, over a live ConfigMap that has changed since and still carries its finalizer.
    ASSERT_EQ(Cluster().kubectl("patch configmap held -n " + source + " --type=merge -p '{\"data\":{\"k\":\"live\"}}'"), 0);
    K8sCluster inPlace("default");
    e = Import(inPlace, set, source, "fin", true);
    const value live = Get("/api/v1/namespaces/" + source + "/configmaps/held");
    ASSERT_FALSE(live.is_null());
    EXPECT_FALSE(live.at("metadata").has_field("deletionTimestamp")) << live.serialize();
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(live.at("data").at("k").as_string(), "saved");
    ExpectRunning(source, "fin");
}

// An overwrite in place over a ConfigMap of the set that is being deleted and held by a
// finalizer fails before anything is deleted: the live application stays as it was.
TEST_F(Finalizers, AnOverwriteOverAHeldDeletionDeletesNothing) {
    const std::string source = ns("finheld");
    k8s_manifests_t set;
    ExportHeld(source, set);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Cluster().kubectl("delete configmap held --wait=false -n " + source), 0);
    const std::string deployment = "/apis/apps/v1/namespaces/" + source + "/deployments/fin";
    const std::string uid = Uid(Get(deployment));
    const long since = Cluster().lastRequest();

    K8sCluster inPlace("default");
    CYmError e =
        inPlace.ImportApp(K8sUtils::FullResourceName(source, "Deployment", "fin"), set, "", true, true, false, true);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(Contains(Text(e), "ConfigMap [held] in namespace [" + source +
                                      "] is being deleted and waits on its finalizers [example.com/keep]"))
        << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_EQ(Uid(Get(deployment)), uid);
    EXPECT_FALSE(WorkloadPod(source, "fin").empty());
}

// The configuration pass alone, over a ConfigMap "held" of `ns` that carries a finalizer.
struct HeldCase {
    const char* what;
    bool deleting;        // the live ConfigMap is being deleted already
    bool finalizer;       // it carries the finalizer
    const char* refused;  // a request refused once (503), "" for none: "PUT" the replace in place
    const char* error;    // "" for success
};

const HeldCase kHeldCases[] = {
    {"replaced in place", false, true, "", ""},
    {"being deleted and held: fails at once", true, true, "",
     "ConfigMap [held] in namespace [$NS] is being deleted and waits on its finalizers [example.com/keep]"},
    {"replace refused, held: fails at once", false, true, "PUT",
     "ConfigMap [held] in namespace [$NS] cannot be replaced in place, and its deletion would wait on its finalizers "
     "[example.com/keep]"},
    {"replace refused, not held: made again", false, false, "PUT", ""},
    {"look refused: fails, nothing deleted", false, true, "GET", "cannot tell whether ConfigMap [held] exists"},
};

TEST_F(Finalizers, ExistingConfigMap) {
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.what);
        const std::string space = ns("held");
        m_held.push_back(space);
        Apply(space, std::string("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: held") +
                         (c.finalizer ? ", finalizers: [example.com/keep]" : "") + "}\ndata: {k: live}\n");
        if (HasFatalFailure()) return;
        const std::string path = "/api/v1/namespaces/" + space + "/configmaps/held";
        const std::string uid = Uid(Get(path));
        if (c.deleting) {
            ASSERT_EQ(Cluster().kubectl("delete configmap held --wait=false -n " + space), 0);
        }
        k8s_manifests_t set = {{K8sUtils::FullResourceName(space, "ConfigMap", "held", ""),
                                "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: held\n  finalizers:\n"
                                "  - example.com/saved\ndata:\n  k: saved\n"}};
        if (*c.refused) {
            nqtest::Fault refused;
            refused.method = c.refused;
            // A look lists the namespace's ConfigMaps by name.
            refused.path = std::string(c.refused) == "GET" ? "/api/v1/namespaces/" + space + "/configmaps" : path;
            refused.status = 503;
            Cluster().addFault(refused);
        }
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        K8sApp app;
        CYmError e = app.ImportConfig(k8s_meta_t("web", "Deployment", space), set, true);
        Cluster().clearFaults();
        EXPECT_TRUE(m_sleeps.pauses().empty()) << "waited";
        const value live = Get(path);
        ASSERT_FALSE(live.is_null());
        if (*c.error) {
            std::string message = c.error;
            if (message.find("$NS") != std::string::npos) message.replace(message.find("$NS"), 3, space);
            ASSERT_TRUE(e.IsError());
            // A refused call's own errno, under what it means here.
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), *c.refused ? -1 : 22);
            EXPECT_TRUE(Contains(Text(e), message)) << Text(e);
            for (const auto& r : Cluster().requests(since)) EXPECT_NE(r.method, "DELETE") << r.path;
            EXPECT_EQ(Uid(live), uid);
            continue;
        }
        ASSERT_FALSE(e.IsError()) << Text(e);
        EXPECT_EQ(live.at("data").at("k").as_string(), "saved");
        // The live finalizers are this cluster's; the saved ones are not carried.
        const std::string finalizers =
            live.at("metadata").has_field("finalizers") ? live.at("metadata").at("finalizers").serialize() : "";
        EXPECT_EQ(finalizers, c.finalizer ? R"(["example.com/keep"])" : "");
        EXPECT_EQ(Uid(live) == uid, !*c.refused) << "replaced in place, or made again";
    }
}

// ---- Values ----

// Characters a YAML 1.1 reader takes for line breaks, and a YAML 1.2 reader does not.
const std::string kLs = "\xe2\x80\xa8";
const std::string kPs = "\xe2\x80\xa9";
const std::string kNel = "\xc2\x85";

// Values with U+2028, U+2029 and U+0085 in a ConfigMap, an annotation and an env value come
// back byte for byte.
TEST_F(ConfigTrip, ValuesByteForByte) {
    const std::string source = ns("valsrc");
    const std::map<std::string, std::string> values = {
        {"ls", "a" + kLs + "b"},
        {"ps", "one" + kPs + "two" + kPs},
        {"nel", kNel + "lead"},
        {"spaced", "x " + kLs + "  y " + kNel + " z"},
        {"lines", "first\nsecond" + kLs + "third\n" + kPs + "\n"},
        {"plain", "nothing special"},
    };
    value cm = value::object();
    cm["apiVersion"] = value::string("v1");
    cm["kind"] = value::string("ConfigMap");
    cm["metadata"]["name"] = value::string("lines");
    cm["metadata"]["annotations"]["note"] = value::string("see" + kLs + "  this");
    for (const auto& v : values) cm["data"][v.first] = value::string(v.second);
    voltest::Create("/api/v1/namespaces/" + source + "/configmaps", cm);
    Apply(source, R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: vals}
spec:
  replicas: 1
  selector: {matchLabels: {app: vals}}
  template:
    metadata: {labels: {app: vals}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: lines}}],
                    env: [{name: E, value: placeholder}]}]
)");
    if (HasFatalFailure()) return;
    value env = value::array({value::object()});
    env[0]["name"] = value::string("E");
    env[0]["value"] = value::string("v" + kNel + "  w" + kLs + " x" + kPs + "y");
    value patch = value::object();
    patch["spec"]["template"]["spec"]["containers"] = value::array({value::object()});
    patch["spec"]["template"]["spec"]["containers"][0]["name"] = value::string("c");
    patch["spec"]["template"]["spec"]["containers"][0]["env"] = env;
    ASSERT_EQ(Cluster().kubectl("patch deployment vals -n " + source + " -p " + K8sUtils::ShellQuote(patch.serialize())),
              0);
    Cluster().settle();
    const value sourceEnv =
        Get("/apis/apps/v1/namespaces/" + source + "/deployments/vals").at("spec").at("template").at("spec").at(
            "containers").at(0).at("env");

    K8sCluster handle("default");
    const std::string target = ns("valdst");
    CYmError e = Restore(handle, source, "vals", target, "vals2", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value restored = Get("/api/v1/namespaces/" + target + "/configmaps/lines");
    ASSERT_FALSE(restored.is_null());
    for (const auto& v : values)
        EXPECT_EQ(restored.at("data").at(v.first).as_string(), v.second) << v.first;
    EXPECT_EQ(restored.at("metadata").at("annotations").at("note").as_string(), "see" + kLs + "  this");
    const value deployed = Get("/apis/apps/v1/namespaces/" + target + "/deployments/vals2");
    ASSERT_FALSE(deployed.is_null());
    EXPECT_EQ(deployed.at("spec").at("template").at("spec").at("containers").at(0).at("env").serialize(),
              sourceEnv.serialize());
    ExpectRunning(target, "vals");
}

// ---- Service-account tokens ----

// A token Secret the pod reads through env comes back without the source's token: the
// cluster fills it anew for the restored account.
TEST_F(ConfigTrip, TokenSecretIsFilledForTheRestoredAccount) {
    const std::string source = ns("toksrc");
    Apply(source, R"(
apiVersion: v1
kind: ServiceAccount
metadata: {name: runner}
---
apiVersion: v1
kind: Secret
metadata: {name: runner-token, annotations: {kubernetes.io/service-account.name: runner}}
type: kubernetes.io/service-account-token
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: tok}
spec:
  replicas: 1
  selector: {matchLabels: {app: tok}}
  template:
    metadata: {labels: {app: tok}}
    spec:
      serviceAccountName: runner
      containers:
      - {name: c, image: busybox, command: [sleep, '3600'], env: [{name: T, valueFrom: {secretKeyRef: {name: runner-token, key: token}}}]}
)");
    if (HasFatalFailure()) return;
    const value original = Get("/api/v1/namespaces/" + source + "/secrets/runner-token");
    ASSERT_TRUE(original.at("data").has_field("token"));

    K8sCluster handle("default");
    const std::string target = ns("tokdst");
    CYmError e = Restore(handle, source, "tok", target, "tok2", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value restored = Get("/api/v1/namespaces/" + target + "/secrets/runner-token");
    ASSERT_FALSE(restored.is_null());
    const std::string account = Uid(Get("/api/v1/namespaces/" + target + "/serviceaccounts/runner"));
    EXPECT_EQ(restored.at("type").as_string(), "kubernetes.io/service-account-token");
    EXPECT_NE(restored.at("data").at("token").as_string(), original.at("data").at("token").as_string())
        << "the source account's token was copied";
    EXPECT_EQ(restored.at("metadata").at("annotations").at("kubernetes.io/service-account.uid").as_string(), account);
    ExpectRunning(target, "tok");
}

// ---- Services without a cluster IP ----

TEST_F(ConfigTrip, ExternalNameServiceExports) {
    const std::string source = ns("extsrc");
    Apply(source, R"(
apiVersion: v1
kind: Service
metadata: {name: db}
spec: {type: ExternalName, externalName: db.example.com, selector: {app: ext}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: ext}
spec:
  replicas: 1
  selector: {matchLabels: {app: ext}}
  template:
    metadata: {labels: {app: ext}}
    spec:
      containers: [{name: c, image: busybox, command: [sleep, '3600']}]
)");
    if (HasFatalFailure()) return;
    const value original = KubectlJson(source, "Service/db");

    K8sCluster handle("default");
    const std::string target = ns("extdst");
    CYmError e = Restore(handle, source, "ext", target, "ext2", false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value restored = KubectlJson(target, "Service/db");
    ASSERT_FALSE(restored.is_null());
    EXPECT_TRUE(nqtest::Subset(Expected(original, source, target, "db", {}), restored)) << restored.serialize();
    EXPECT_FALSE(restored.at("spec").has_field("clusterIP")) << restored.serialize();
}

}  // namespace
