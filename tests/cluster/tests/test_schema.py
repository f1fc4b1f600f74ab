"""Field types and YAML of the test cluster, checked against kubectl (whose YAML reader and writer
are kube-apiserver's: sigs.k8s.io/yaml over go-yaml v2) and python3-kubernetes: fields newer than
python3-kubernetes' release are typed and refused like older ones, `kubectl explain` knows them,
YAML answers quote what a YAML 1.1 reader would take for another type, and YAML bodies are read as
kube-apiserver reads them."""
import json
import unittest

from base import ClusterTest

CM = "/api/v1/namespaces/{ns}/configmaps"
DEPLOY = "/apis/apps/v1/namespaces/{ns}/deployments"

# Texts a YAML 1.1 reader (go-yaml v2) takes for something else than a string when unquoted, and
# some it leaves alone; keys chosen to show go-yaml's order of keys.
TRICKY = ["1e3", "2e-3", "y", "n", "on", "Off", "yes", "0o17", "0x1F", "017", "1_000", "+1", ".5", ".inf",
          "-.Inf", ".nan", "~", "null", "", "true", "2024-01-01", "2024-01-01T10:00:00Z", "1:20", "<<", "=",
          "12e", "0b101", "1.5", "abc", "a: b", "- x", " lead", "trail ", "#c", "it's", "multi\nline\n",
          "no newline\nat end", "x" * 100, "many words " * 12]


def manifest(value):
    return ("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: probe\n  annotations:\n"
            f"    a: {value}\ndata:\n  k: v\n")


class Yaml(ClusterTest):
    def test_answers_are_written_as_kubectl_writes_them(self):
        data = {f"k{i}": text for i, text in enumerate(TRICKY)}
        annotations = {"a10": "1", "a2": "2", "a_b": "3", "aB": "4", "a-b": "5", "a.b": "6", "A": "7"}
        self.ok("POST", CM.format(ns=self.ns), {"apiVersion": "v1", "kind": "ConfigMap",
                                                "metadata": {"name": "tricky", "annotations": annotations},
                                                "data": data}, code=201)
        code, served, _ = self.api("GET", CM.format(ns=self.ns) + "/tricky", accept="application/yaml")
        self.assertEqual(code, 200, served)
        printed = self.cl.kubectl("-n", self.ns, "get", "cm", "tricky", "-o", "yaml",
                                  "--show-managed-fields").stdout.decode()
        self.assertEqual(served, printed)
        for text in ("1e3", "y", "on", "0o17", "0x1F", ".inf", "~", "2024-01-01"):
            with self.subTest(text):
                self.assertIn(f': "{text}"\n', served)

    def test_bodies_are_read_as_kubectl_reads_them(self):
        # kubectl reads a manifest with kube-apiserver's own YAML reader and Go types: what it
        # makes of one, or why it refuses it, is what a YAML body must come to on the server.
        plain = [t for t in TRICKY if "\n" not in t and ": " not in t and not t.startswith((" ", "#", "- "))]
        for i, text in enumerate(plain):
            with self.subTest(text):
                body = manifest(text).replace("name: probe", f"name: probe{i}")
                r = self.cl.kubectl("-n", self.ns, "create", "--dry-run=server", "-o", "json", "-f", "-",
                                    input=body.encode(), check=False)
                code, out, _ = self.api("POST", CM.format(ns=self.ns) + "?dryRun=All", body,
                                        content_type="application/yaml")
                if r.returncode == 0:
                    self.assertEqual(code, 201, out)
                    self.assertEqual(out["metadata"]["annotations"], json.loads(r.stdout)["metadata"]["annotations"])
                    continue
                self.assertEqual(code, 400, out)
                stderr = r.stderr.decode().strip()
                typed = 'error: unable to decode "STDIN": '
                if stderr.startswith(typed):
                    self.assertEqual(out["message"], 'ConfigMap in version "v1" cannot be handled as a ConfigMap: '
                                     + stderr[len(typed):])
                else:
                    converting = stderr.split("error converting YAML to JSON: ", 1)[1]
                    self.assertTrue(out["message"].startswith(
                        f"the object provided is unrecognized (must be of type ConfigMap): {converting} ("),
                        out["message"])

    def test_string_fields_refuse_what_yaml_types(self):
        cases = [("y", "bool"), ("on", "bool"), ("1e3", "number"), ("2e-3", "number"), ("0o17", "number"),
                 ("0x1F", "number")]
        for text, json_kind in cases:
            with self.subTest(text):
                code, out, _ = self.api("POST", CM.format(ns=self.ns), manifest(text),
                                        content_type="application/yaml")
                self.assertEqual((code, out["reason"]), (400, "BadRequest"), out)
                self.assertEqual(out["message"], 'ConfigMap in version "v1" cannot be handled as a ConfigMap: '
                                                 f"json: cannot unmarshal {json_kind} into Go struct field "
                                                 "ObjectMeta.metadata.annotations of type string")
        code, out, _ = self.api("POST", CM.format(ns=self.ns), manifest('"y"'), content_type="application/yaml")
        self.assertEqual((code, out["metadata"]["annotations"]), (201, {"a": "y"}))
        # A float that is whole is an integer to Go once YAML made JSON of it, as 1e3 is here.
        body = ("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec:\n  replicas: 1e0\n"
                "  selector: {matchLabels: {app: d}}\n  template:\n    metadata: {labels: {app: d}}\n"
                "    spec: {containers: [{name: c, image: busybox}]}\n")
        code, out, _ = self.api("POST", DEPLOY.format(ns=self.ns), body, content_type="application/yaml")
        self.assertEqual((code, out["spec"]["replicas"]), (201, 1), out)


def deployment(name, pod):
    return {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": name},
            "spec": {"replicas": 1, "selector": {"matchLabels": {"app": name}},
                     "template": {"metadata": {"labels": {"app": name}}, "spec": pod}}}


def pod_with(**container):
    return {"containers": [dict({"name": "c", "image": "busybox"}, **container)]}


# Fields Kubernetes added after python3-kubernetes' release (1.22), of each typed kind.
NEWER = [
    ("minDomains int32", dict(pod_with(), topologySpreadConstraints=[
        {"maxSkew": 1, "topologyKey": "zone", "whenUnsatisfiable": "DoNotSchedule", "minDomains": 1,
         "labelSelector": {"matchLabels": {"app": "x"}}}]),
     ("spec", "template", "spec", "topologySpreadConstraints", 0, "minDomains"),
     "TopologySpreadConstraint.spec.template.spec.topologySpreadConstraints.minDomains", "int32"),
    ("sleep seconds int64", pod_with(lifecycle={"preStop": {"sleep": {"seconds": 5}}}),
     ("spec", "template", "spec", "containers", 0, "lifecycle", "preStop", "sleep", "seconds"),
     "SleepAction.spec.template.spec.containers.lifecycle.preStop.sleep.seconds", "int64"),
    ("hostUsers bool", dict(pod_with(), hostUsers=False), ("spec", "template", "spec", "hostUsers"),
     "PodSpec.spec.template.spec.hostUsers", "bool"),
    ("grpc port int32", pod_with(livenessProbe={"grpc": {"port": 8080}}),
     ("spec", "template", "spec", "containers", 0, "livenessProbe", "grpc", "port"),
     "GRPCAction.spec.template.spec.containers.livenessProbe.grpc.port", "int32"),
]


class Types(ClusterTest):
    def test_newer_fields_are_typed(self):
        for i, (name, pod, path, field, go) in enumerate(NEWER):
            with self.subTest(name):
                good = deployment(f"good{i}", pod)
                r = self.cl.kubectl("-n", self.ns, "create", "-f", "-", input=json.dumps(good).encode(), check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(b"unknown field", r.stderr)
                read = json.loads(self.cl.kubectl("-n", self.ns, "get", "deploy", f"good{i}", "-o", "json").stdout)
                want = good
                for key in path:
                    read, want = read[key], want[key]
                self.assertEqual(read, want)
                bad = json.loads(json.dumps(deployment(f"bad{i}", pod)))
                leaf = bad
                for key in path[:-1]:
                    leaf = leaf[key]
                leaf[path[-1]] = "1" if go != "bool" else "false"
                r = self.cl.kubectl("-n", self.ns, "create", "-f", "-", input=json.dumps(bad).encode(), check=False)
                self.assertEqual(r.returncode, 1)
                message = ('Deployment in version "v1" cannot be handled as a Deployment: json: cannot unmarshal '
                           f"string into Go struct field {field} of type {go}")
                self.assertIn(message, r.stderr.decode())
                client, api_client = self.python_client()
                with self.assertRaises(client.ApiException) as e:
                    client.AppsV1Api(api_client).create_namespaced_deployment(self.ns, bad)
                self.assertEqual((e.exception.status, json.loads(e.exception.body)["message"]), (400, message))

    def test_values_go_cannot_decode(self):
        cases = [
            ("whole number written as a fraction", dict(deployment("f", pod_with()), spec=dict(
                deployment("f", pod_with())["spec"], replicas=1.0)),
             "json: cannot unmarshal number 1.0 into Go struct field DeploymentSpec.spec.replicas of type int32"),
            ("int32 overflow", dict(deployment("o", pod_with()), spec=dict(
                deployment("o", pod_with())["spec"], replicas=1 << 31)),
             "json: cannot unmarshal number 2147483648 into Go struct field DeploymentSpec.spec.replicas of type int32"),
            ("boolean int-or-string", dict(deployment("b", pod_with()), spec=dict(
                deployment("b", pod_with())["spec"], strategy={"type": "RollingUpdate",
                                                               "rollingUpdate": {"maxSurge": True}})),
             "json: cannot unmarshal bool into Go struct field RollingUpdateDeployment.spec.strategy.rollingUpdate.maxSurge "
             "of type int32"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                text = json.dumps(body)
                code, out, _ = self.api("POST", DEPLOY.format(ns=self.ns), text)
                self.assertEqual((code, out["message"]),
                                 (400, 'Deployment in version "v1" cannot be handled as a Deployment: ' + message))
                if name != "whole number written as a fraction":   # kubectl's own reader makes 1.0 a 1
                    r = self.cl.kubectl("-n", self.ns, "create", "-f", "-", input=text.encode(), check=False)
                    self.assertIn(out["message"], r.stderr.decode())
        secret = {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s"}, "data": {"k": "c2Vj!cmV0"}}
        code, out, _ = self.api("POST", f"/api/v1/namespaces/{self.ns}/secrets", secret)
        self.assertEqual((code, out["message"]),
                         (400, 'Secret in version "v1" cannot be handled as a Secret: illegal base64 data at input '
                               "byte 4"))

    def test_metadata_decoded_as_kubectl_decodes_it(self):
        # kubectl decodes a manifest's metadata with the Go types itself: its message is the reference.
        cases = [("creationTimestamp: 5", "number into a time"), ("labels: [a]", "list into a map"),
                 ("generation: x", "string into an integer"), ("annotations: {a: 1}", "number into a string"),
                 ("ownerReferences: [{controller: yes}]", "YAML 1.1 boolean into a boolean")]
        for field, name in cases:
            with self.subTest(name):
                body = f"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: m\n  {field}\n"
                r = self.cl.kubectl("-n", self.ns, "create", "--dry-run=server", "-f", "-", input=body.encode(),
                                    check=False)
                code, out, _ = self.api("POST", CM.format(ns=self.ns) + "?dryRun=All", body,
                                        content_type="application/yaml")
                stderr = r.stderr.decode().strip()
                if r.returncode == 0:
                    self.assertLess(code, 300, out)
                    continue
                self.assertTrue(stderr.startswith('error: unable to decode "STDIN": '), stderr)
                self.assertEqual((code, out["message"]), (400, 'ConfigMap in version "v1" cannot be handled as a '
                                                               'ConfigMap: ' + stderr.split('"STDIN": ', 1)[1]))

    def test_explain_knows_newer_fields(self):
        cases = [("deployment.spec.template.spec.topologySpreadConstraints.minDomains", "minDomains <integer>"),
                 ("pods.spec.containers.lifecycle.preStop.sleep.seconds", "seconds <integer>"),
                 ("pods.spec.hostUsers", "hostUsers <boolean>"),
                 ("deployment.spec.strategy.rollingUpdate.maxSurge", "maxSurge <IntOrString>"),
                 ("statefulset.spec.ordinals", "ordinals <StatefulSetOrdinals>"),
                 ("volumesnapshot.spec.source", "source <Object>")]
        for path, field in cases:
            with self.subTest(path):
                out = self.cl.kubectl("explain", path).stdout.decode()
                self.assertIn(f"FIELD: {field}\n", out)
        self.assertIn("maxSkew\t<integer>", self.cl.kubectl("explain", "pods.spec.topologySpreadConstraints").stdout
                      .decode())
        docs = self.get("/openapi/v3")["paths"]
        self.assertIn("apis/apps/v1", docs)
        self.assertTrue(docs["apis/apps/v1"]["serverRelativeURL"].startswith("/openapi/v3/apis/apps/v1?hash="))


if __name__ == "__main__":
    unittest.main()
