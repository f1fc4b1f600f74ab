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
        const std::string key = K8sUtils::FullResourceName(target, "Deployment", name);
        CYmError e = handle.ImportApp(key, set, "", inPlace, inPlace, false, true);
        if (e.IsError()) return e;
        K8sApp* restored = handle.GetApp(key);
        if (!restored) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "not registered");
        e = restored->DeployApp(inPlace, false);
        Cluster().settle();
        return e;
    }

    // The pod of the restored workload runs.
    void ExpectRunning(const std::string& ns, const std::string& app) {
        const std::string pod = WorkloadPod(ns, app);
        ASSERT_FALSE(pod.empty()) << "no pod of " << app;
        EXPECT_EQ(Get("/api/v1/namespaces/" + ns + "/pods/" + pod).at("status").at("phase").as_string(), "Running")
            << pod;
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
    const std::vector<std::string> keys = Keys(set);
    for (const auto& object : objects) {
        const std::string kind = object.substr(0, object.find('/'));
        const std::string key = K8sUtils::FullResourceName(source, kind, object.substr(kind.size() + 1), "");
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << object << " left out of the export";
    }
    ASSERT_FALSE(e.IsError()) << Text(e);
    ExpectRunning(target, "web");
    for (const auto& original : originals) {
        const value restored = KubectlJson(target, original.first);
        ASSERT_FALSE(restored.is_null()) << original.first;
        const std::string name = original.first.substr(original.first.find('/') + 1);
        EXPECT_TRUE(nqtest::Subset(Expected(original.second, source, target, name, {}), restored))
            << original.first << " restored as " << restored.serialize();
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
