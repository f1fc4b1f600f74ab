"""Real clients against the test cluster: kubectl, helm and python3-kubernetes. Where they
disagree with the cluster, the cluster is wrong."""
import json
import os
import tempfile
import unittest

import yaml

from base import ClusterTest

APP = """apiVersion: v1
kind: ConfigMap
metadata: {name: web-config}
data: {greeting: hello}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, labels: {app: web}}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: nginx
        image: nginx:1.25
        ports: [{containerPort: 80}]
        env: [{name: A, value: "1"}]
---
apiVersion: v1
kind: Service
metadata: {name: web}
spec:
  selector: {app: web}
  ports: [{port: 80, targetPort: 80}]
"""

CHART = {
    "Chart.yaml": "apiVersion: v2\nname: demo\nversion: 0.1.0\nappVersion: \"1.0\"\n",
    "values.yaml": "replicas: 1\ngreeting: hello\n",
    "templates/configmap.yaml": "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-config\n"
                                "data:\n  greeting: {{ .Values.greeting | quote }}\n",
    "templates/deployment.yaml": """apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}-web
  labels: {app.kubernetes.io/instance: {{ .Release.Name }}}
spec:
  replicas: {{ .Values.replicas }}
  selector:
    matchLabels: {app: {{ .Release.Name }}}
  template:
    metadata:
      labels: {app: {{ .Release.Name }}}
    spec:
      containers:
      - name: web
        image: nginx:1.25
        ports: [{containerPort: 80}]
""",
    "templates/service.yaml": """apiVersion: v1
kind: Service
metadata:
  name: {{ .Release.Name }}-svc
spec:
  selector: {app: {{ .Release.Name }}}
  ports: [{port: 80, targetPort: 80}]
""",
}


class Kubectl(ClusterTest):
    def kubectl(self, *args, **kw):
        return self.cl.kubectl("-n", self.ns, *args, **kw)

    def test_apply_get_delete(self):
        out = self.kubectl("apply", "-f", "-", input=APP.encode()).stdout.decode()
        self.assertEqual(out.splitlines(), ["configmap/web-config created", "deployment.apps/web created",
                                            "service/web created"])
        self.kubectl("rollout", "status", "deployment/web", "--timeout=30s")
        table = self.kubectl("get", "deploy", "web").stdout.decode().splitlines()
        self.assertEqual(table[0].split(), ["NAME", "READY", "UP-TO-DATE", "AVAILABLE", "AGE"])
        self.assertEqual(table[1].split()[:4], ["web", "2/2", "2", "2"])
        pods = self.kubectl("get", "pods", "-l", "app=web", "-o", "json").stdout
        items = json.loads(pods)["items"]
        self.assertEqual(len(items), 2)
        self.assertTrue(all(p["status"]["phase"] == "Running" for p in items))
        again = self.kubectl("apply", "-f", "-", input=APP.encode()).stdout.decode()
        self.assertEqual(again.splitlines(), ["configmap/web-config unchanged", "deployment.apps/web unchanged",
                                              "service/web unchanged"])
        changed = APP.replace("replicas: 2", "replicas: 3").replace("nginx:1.25", "nginx:1.26") \
                     .replace('value: "1"', 'value: "2"')
        out = self.kubectl("apply", "-f", "-", input=changed.encode()).stdout.decode()
        self.assertIn("deployment.apps/web configured", out)
        deploy = json.loads(self.kubectl("get", "deploy", "web", "-o", "json").stdout)
        c = deploy["spec"]["template"]["spec"]["containers"][0]
        self.assertEqual((deploy["spec"]["replicas"], c["image"], c["env"]), (3, "nginx:1.26", [{"name": "A",
                                                                                               "value": "2"}]))
        self.assertIn("kubectl.kubernetes.io/last-applied-configuration", deploy["metadata"]["annotations"])
        self.kubectl("rollout", "status", "deployment/web", "--timeout=30s")
        as_yaml = yaml.safe_load(self.kubectl("get", "cm", "web-config", "-o", "yaml").stdout)
        self.assertEqual(as_yaml["data"], {"greeting": "hello"})
        out = self.kubectl("delete", "-f", "-", input=APP.encode()).stdout.decode()
        self.assertEqual(out.splitlines(), ['configmap "web-config" deleted', 'deployment.apps "web" deleted',
                                            'service "web" deleted'])
        self.settle()
        left = self.kubectl("get", "all", "-o", "name").stdout.decode().split()
        self.assertEqual(left, [])

    def test_errors_as_kubectl_prints_them(self):
        r = self.kubectl("get", "cm", "nope", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode().strip(), 'Error from server (NotFound): configmaps "nope" not found')
        bad = APP.split("---")[1].replace("replicas: 2", 'replicas: "2"')
        r = self.kubectl("apply", "-f", "-", input=bad.encode(), check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot unmarshal string into Go struct field DeploymentSpec.spec.replicas of type int32",
                      r.stderr.decode())

    def test_label_and_field_selectors(self):
        for name, tier in (("a", "fe"), ("b", "be")):
            self.kubectl("create", "configmap", name, "--from-literal=k=v")
            self.kubectl("label", "configmap", name, f"tier={tier}")
        cases = [("-l", "tier=fe", "a"), ("-l", "tier!=fe", "b,kube-root-ca.crt"), ("-l", "tier in (fe,be)", "a,b"),
                 ("--field-selector", "metadata.name=b", "b")]
        for flag, sel, want in cases:
            with self.subTest(sel):
                out = self.kubectl("get", "cm", flag, sel, "-o", "jsonpath={.items[*].metadata.name}").stdout
                self.assertEqual(",".join(sorted(out.decode().split())), want)


class Helm(ClusterTest):
    def test_install_list_manifest_uninstall(self):
        chart = tempfile.mkdtemp(prefix="chart-")
        for rel, text in CHART.items():
            path = os.path.join(chart, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        out = self.cl.helm("install", "rel", chart, "-n", self.ns, "--wait", "--timeout", "60s").stdout.decode()
        self.assertIn("STATUS: deployed", out)
        listed = json.loads(self.cl.helm("list", "-n", self.ns, "-o", "json").stdout)
        self.assertEqual([(r["name"], r["status"], r["revision"]) for r in listed], [("rel", "deployed", "1")])
        manifest = list(yaml.safe_load_all(self.cl.helm("get", "manifest", "rel", "-n", self.ns).stdout))
        self.assertEqual(sorted(m["kind"] for m in manifest if m), ["ConfigMap", "Deployment", "Service"])
        secrets = self.get(f"/api/v1/namespaces/{self.ns}/secrets?labelSelector=owner%3Dhelm,name%3Drel")["items"]
        self.assertEqual([s["type"] for s in secrets], ["helm.sh/release.v1"])
        self.cl.helm("upgrade", "rel", chart, "-n", self.ns, "--set", "replicas=2", "--set", "greeting=hi",
                     "--wait", "--timeout", "60s")
        deploy = self.get(f"/apis/apps/v1/namespaces/{self.ns}/deployments/rel-web")
        self.assertEqual((deploy["spec"]["replicas"], deploy["status"]["readyReplicas"]), (2, 2))
        self.assertEqual(self.get(f"/api/v1/namespaces/{self.ns}/configmaps/rel-config")["data"], {"greeting": "hi"})
        self.assertIn("2", [r["revision"] for r in json.loads(self.cl.helm("list", "-n", self.ns, "-o", "json")
                                                               .stdout)])
        self.cl.helm("uninstall", "rel", "-n", self.ns, "--wait")
        self.assertEqual(json.loads(self.cl.helm("list", "-n", self.ns, "-o", "json").stdout), [])
        self.settle()
        for path in ("apps/v1/namespaces/{ns}/deployments/rel-web", "v1/namespaces/{ns}/services/rel-svc",
                     "v1/namespaces/{ns}/configmaps/rel-config"):
            full = ("/apis/" if path.startswith("apps") else "/api/") + path.format(ns=self.ns)
            self.assertEqual(self.api("GET", full)[0], 404, full)


class PythonClient(ClusterTest):
    def test_crud(self):
        client, api_client = self.python_client()
        core, apps = client.CoreV1Api(api_client), client.AppsV1Api(api_client)
        ns = self.ns
        cm = core.create_namespaced_config_map(ns, client.V1ConfigMap(metadata=client.V1ObjectMeta(name="c"),
                                                                      data={"a": "1"}))
        self.assertEqual(cm.metadata.namespace, ns)
        cm.data["b"] = "2"
        self.assertEqual(core.replace_namespaced_config_map("c", ns, cm).data, {"a": "1", "b": "2"})
        core.patch_namespaced_config_map("c", ns, {"metadata": {"labels": {"x": "y"}}})
        self.assertEqual(core.read_namespaced_config_map("c", ns).metadata.labels, {"x": "y"})
        self.assertEqual([c.metadata.name for c in core.list_namespaced_config_map(
            ns, label_selector="x=y").items], ["c"])
        core.create_namespaced_secret(ns, client.V1Secret(metadata=client.V1ObjectMeta(name="s"),
                                                          string_data={"p": "w"}))
        self.assertEqual(core.read_namespaced_secret("s", ns).data, {"p": "dw=="})
        dep = apps.create_namespaced_deployment(ns, client.V1Deployment(
            metadata=client.V1ObjectMeta(name="d"),
            spec=client.V1DeploymentSpec(
                replicas=1, selector=client.V1LabelSelector(match_labels={"app": "d"}),
                template=client.V1PodTemplateSpec(
                    metadata=client.V1ObjectMeta(labels={"app": "d"}),
                    spec=client.V1PodSpec(containers=[client.V1Container(name="c", image="busybox")])))))
        self.assertEqual(dep.metadata.generation, 1)
        apps.patch_namespaced_deployment_scale("d", ns, {"spec": {"replicas": 2}})
        self.settle()
        self.assertEqual(apps.read_namespaced_deployment_status("d", ns).status.ready_replicas, 2)
        self.assertEqual(len(core.list_namespaced_pod(ns, label_selector="app=d").items), 2)
        svc = core.create_namespaced_service(ns, client.V1Service(
            metadata=client.V1ObjectMeta(name="svc"),
            spec=client.V1ServiceSpec(ports=[client.V1ServicePort(port=80)], selector={"app": "d"})))
        self.assertTrue(svc.spec.cluster_ip)
        status = core.delete_namespaced_config_map("c", ns)
        self.assertEqual((status.status, status.details.name), ("Success", "c"))
        apps.delete_namespaced_deployment("d", ns)
        self.settle()
        self.assertEqual(core.list_namespaced_pod(ns, label_selector="app=d").items, [])
        with self.assertRaises(client.ApiException) as e:
            core.read_namespaced_config_map("c", ns)
        self.assertEqual(e.exception.status, 404)
        self.assertEqual(json.loads(e.exception.body)["reason"], "NotFound")

    def test_custom_objects_and_watch(self):
        from kubernetes import watch
        client, api_client = self.python_client()
        custom = client.CustomObjectsApi(api_client)
        core = client.CoreV1Api(api_client)
        snap = custom.create_namespaced_custom_object("snapshot.storage.k8s.io", "v1", self.ns, "volumesnapshots", {
            "apiVersion": "snapshot.storage.k8s.io/v1", "kind": "VolumeSnapshot", "metadata": {"name": "vs"},
            "spec": {"source": {"persistentVolumeClaimName": "none"}}})
        self.assertEqual(snap["kind"], "VolumeSnapshot")
        listed = custom.list_namespaced_custom_object("snapshot.storage.k8s.io", "v1beta1", self.ns, "volumesnapshots")
        self.assertEqual([i["apiVersion"] for i in listed["items"]], ["snapshot.storage.k8s.io/v1beta1"])
        core.create_namespaced_config_map(self.ns, {"metadata": {"name": "w"}})
        names = [e["object"].metadata.name for e in watch.Watch().stream(
            core.list_namespaced_config_map, self.ns, timeout_seconds=1)]
        self.assertIn("w", names)


if __name__ == "__main__":
    unittest.main()
