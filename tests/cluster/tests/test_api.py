"""REST semantics of the test cluster, checked against what kube-apiserver answers: status
errors, strict types, server-set fields, selectors, patches, YAML, watch, discovery."""
import json
import ssl
import threading
import unittest
import urllib.request

import yaml

from base import ClusterTest
from testcluster.control import ControlError

CM = "/api/v1/namespaces/{ns}/configmaps"
DEPLOY = "/apis/apps/v1/namespaces/{ns}/deployments"


def cm(name, labels=None, data=None):
    return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name, "labels": labels or {}},
            "data": data or {"k": "v"}}


def deployment(name, replicas=1):
    return {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": name},
            "spec": {"replicas": replicas, "selector": {"matchLabels": {"app": name}},
                     "template": {"metadata": {"labels": {"app": name}},
                                  "spec": {"containers": [{"name": "c", "image": "busybox:1.36"}]}}}}


class Auth(ClusterTest):
    UNAUTHORIZED = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                    "message": "Unauthorized", "reason": "Unauthorized", "code": 401}

    def raw(self, url, headers=None, cert=False):
        ctx = ssl.create_default_context(cafile=self.cl.ca_file) if url.startswith("https") else None
        if cert:
            ctx.load_cert_chain(self.cl.info["clientCert"], self.cl.info["clientKey"])
        req = urllib.request.Request(url + "/api/v1/namespaces/default", headers=headers or {})
        try:
            with urllib.request.urlopen(req, context=ctx) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_modes(self):
        import base64
        basic = base64.b64encode(f"{self.cl.info['basicUser']}:{self.cl.info['basicPassword']}".encode()).decode()
        wrong = base64.b64encode(f"{self.cl.info['basicUser']}:nope".encode()).decode()
        cases = [
            ("bearer token", self.cl.url, {"Authorization": f"Bearer {self.cl.token}"}, False, 200),
            ("service account token", self.cl.url,
             {"Authorization": f"Bearer {self.cl.info['serviceAccountToken']}"}, False, 200),
            ("basic", self.cl.url, {"Authorization": f"Basic {basic}"}, False, 200),
            ("client certificate", self.cl.url, {}, True, 200),
            ("plain http is anonymous", self.cl.http_url, {}, False, 200),
            ("bad token", self.cl.url, {"Authorization": "Bearer nope"}, False, 401),
            ("bad password", self.cl.url, {"Authorization": f"Basic {wrong}"}, False, 401),
            ("no credentials over https", self.cl.url, {}, False, 401),
        ]
        for name, url, headers, cert, code in cases:
            with self.subTest(name):
                got, body = self.raw(url, headers, cert)
                self.assertEqual(got, code, f"{name}: {body}")
                if code == 401:
                    self.assertEqual(body, self.UNAUTHORIZED, name)
                else:
                    self.assertEqual(body["metadata"]["name"], "default", name)

    def test_kubectl_contexts(self):
        for ctx in ("token", "basic", "cert", "http"):
            with self.subTest(ctx):
                r = self.cl.kubectl("get", "ns", "default", "-o", "name", context=ctx)
                self.assertEqual(r.stdout.strip(), b"namespace/default")

    def test_restricted_user_and_anonymous_switch(self):
        self.cl.control.add_user("reader", token="reader-token", verbs=["get", "list"])
        code, body, _ = self.api("GET", CM.format(ns=self.ns), token="reader-token")
        self.assertEqual(code, 200, body)
        code, body, _ = self.api("POST", CM.format(ns=self.ns), cm("x"), token="reader-token")
        self.assertEqual((code, body["reason"]), (403, "Forbidden"))
        self.assertEqual(body["message"], 'configmaps is forbidden: User "reader" cannot create resource '
                                          f'"configmaps" in API group "" in the namespace "{self.ns}"')
        self.cl.control.switches(anonymous=True)
        try:
            self.assertEqual(self.api("GET", "/api/v1/namespaces", auth=False)[0], 200)
        finally:
            self.cl.control.switches(anonymous=False)
        self.assertEqual(self.api("GET", "/api/v1/namespaces", auth=False)[0], 401)


    def test_service_account_tokens(self):
        import base64
        sa = f"/api/v1/namespaces/{self.ns}/serviceaccounts"
        self.ok("POST", sa, {"metadata": {"name": "robot"}})
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/secrets", {
            "metadata": {"name": "robot-token", "annotations": {"kubernetes.io/service-account.name": "robot"}},
            "type": "kubernetes.io/service-account-token"})
        self.settle()
        data = self.get(f"/api/v1/namespaces/{self.ns}/secrets/robot-token")["data"]
        self.assertEqual(base64.b64decode(data["namespace"]).decode(), self.ns)
        self.assertEqual(base64.b64decode(data["ca.crt"]).decode(), open(self.cl.ca_file).read())
        tokens = [base64.b64decode(data["token"]).decode()]
        tokens.append(self.ok("POST", sa + "/robot/token", {"spec": {}}, code=201)["status"]["token"])
        tokens.append(self.cl.kubectl("create", "token", "robot", "-n", self.ns).stdout.decode().strip())
        for token in tokens:
            self.assertEqual(self.api("GET", "/api/v1/namespaces/default", token=token)[0], 200)
        self.cl.control.switches(sa_token_secrets=True)
        try:
            self.ok("POST", sa, {"metadata": {"name": "auto"}})
            self.settle()
        finally:
            self.cl.control.switches(sa_token_secrets=False)
        secret = self.get(sa + "/auto")["secrets"][0]["name"]
        token = base64.b64decode(self.get(f"/api/v1/namespaces/{self.ns}/secrets/{secret}")["data"]["token"]).decode()
        self.assertEqual(self.api("GET", "/api/v1/namespaces/default", token=token)[0], 200)


class Errors(ClusterTest):
    def test_status_bodies(self):
        ns = self.ns
        self.ok("POST", CM.format(ns=ns), cm("taken"))
        cur = self.get(CM.format(ns=ns) + "/taken")
        stale = dict(cur, metadata=dict(cur["metadata"], resourceVersion="1"))
        pod_body = {"metadata": {"name": "p"}, "spec": {"containers": [{"name": "c", "image": "busybox"}]}}
        self.ok("POST", f"/api/v1/namespaces/{ns}/pods", pod_body)
        changed_pod = self.get(f"/api/v1/namespaces/{ns}/pods/p")
        changed_pod["spec"]["containers"][0]["name"] = "other"
        svc = self.ok("POST", f"/api/v1/namespaces/{ns}/services",
                      {"metadata": {"name": "s"}, "spec": {"ports": [{"port": 80}]}})
        svc["spec"]["clusterIP"] = "10.96.200.200"
        svc["spec"]["clusterIPs"] = ["10.96.200.200"]
        cases = [
            # name, method, path, body, content type, code, reason, message, details
            ("missing object", "GET", CM.format(ns=ns) + "/nope", None, None, 404, "NotFound",
             'configmaps "nope" not found', {"name": "nope", "kind": "configmaps"}),
            ("missing object of a group", "GET", DEPLOY.format(ns=ns) + "/nope", None, None, 404, "NotFound",
             'deployments.apps "nope" not found', {"name": "nope", "group": "apps", "kind": "deployments"}),
            ("unserved kind", "GET", f"/apis/apps.openshift.io/v1/namespaces/{ns}/deploymentconfigs", None, None,
             404, "NotFound", "the server could not find the requested resource", {}),
            ("name taken", "POST", CM.format(ns=ns), cm("taken"), None, 409, "AlreadyExists",
             'configmaps "taken" already exists', {"name": "taken", "kind": "configmaps"}),
            ("stale resourceVersion", "PUT", CM.format(ns=ns) + "/taken", stale, None, 409, "Conflict",
             'Operation cannot be fulfilled on configmaps "taken": the object has been modified; please apply '
             "your changes to the latest version and try again", {"name": "taken", "kind": "configmaps"}),
            ("namespace mismatch", "POST", CM.format(ns=ns), dict(cm("a"), metadata={"name": "a", "namespace": "x"}),
             None, 400, "BadRequest", "the namespace of the provided object does not match the namespace sent on "
             "the request", None),
            ("name mismatch", "PUT", CM.format(ns=ns) + "/taken", cm("other"), None, 400, "BadRequest",
             "the name of the object (other) does not match the name on the URL (taken)", None),
            ("apiVersion mismatch", "POST", CM.format(ns=ns), dict(cm("a"), apiVersion="v2"), None, 400,
             "BadRequest", "the API version in the data (v2) does not match the expected API version (v1)", None),
            ("missing namespace", "POST", CM.format(ns="nowhere"), cm("a"), None, 404, "NotFound",
             'namespaces "nowhere" not found', {"name": "nowhere", "kind": "namespaces"}),
            ("immutable pod spec", "PUT", f"/api/v1/namespaces/{ns}/pods/p", changed_pod, None, 422, "Invalid",
             None, None),
            ("immutable clusterIP", "PUT", f"/api/v1/namespaces/{ns}/services/s", svc, None, 422, "Invalid",
             'Service "s" is invalid: spec.clusterIPs[0]: Invalid value: []string{"10.96.200.200"}: may not '
             "change once set", None),
            ("bad name", "POST", CM.format(ns=ns), cm("Bad_Name"), None, 422, "Invalid", None, None),
            ("negative replicas", "POST", DEPLOY.format(ns=ns), deployment("neg", replicas=-1), None, 422, "Invalid",
             'Deployment.apps "neg" is invalid: spec.replicas: Invalid value: -1: must be greater than or equal to 0',
             None),
            ("create across namespaces", "POST", "/api/v1/configmaps", cm("a"), None, 405, "MethodNotAllowed",
             "the server does not allow this method on the requested resource", {}),
            ("unknown patch type", "PATCH", CM.format(ns=ns) + "/taken", "{}", "text/plain", 415,
             "UnsupportedMediaType", None, None),
        ]
        for name, method, path, body, ctype, code, reason, message, details in cases:
            with self.subTest(name):
                got, out, _ = self.api(method, path, body, content_type=ctype or "application/json")
                self.assertEqual(got, code, f"{name}: {out}")
                self.assertEqual({k: out[k] for k in ("kind", "apiVersion", "metadata", "status", "reason", "code")},
                                 {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                                  "reason": reason, "code": code}, name)
                if message:
                    self.assertEqual(out["message"], message, name)
                if details is not None:
                    self.assertEqual(out.get("details"), details, name)

    def test_strict_types(self):
        ns = self.ns
        bad_ports = {"metadata": {"name": "p"}, "spec": {"containers": [
            {"name": "c", "image": "busybox", "ports": [{"containerPort": "80"}]}]}}
        cases = [
            ("string replicas", DEPLOY.format(ns=ns), dict(deployment("d"), spec=dict(deployment("d")["spec"],
                                                                                       replicas="3")),
             "json: cannot unmarshal string into Go struct field DeploymentSpec.spec.replicas of type int32"),
            ("digit string port", f"/api/v1/namespaces/{ns}/pods", bad_ports,
             "json: cannot unmarshal string into Go struct field ContainerPort.spec.containers.ports.containerPort "
             "of type int32"),
            ("number in a string map", CM.format(ns=ns), cm("n", data={"k": 1}),
             "json: cannot unmarshal number into Go struct field ConfigMap.data of type string"),
            ("string boolean", f"/api/v1/namespaces/{ns}/pods",
             {"metadata": {"name": "p"}, "spec": {"hostNetwork": "true", "containers": [{"name": "c", "image": "b"}]}},
             "json: cannot unmarshal string into Go struct field PodSpec.spec.hostNetwork of type bool"),
        ]
        for name, path, body, fragment in cases:
            with self.subTest(name):
                got, out, _ = self.api("POST", path, body)
                self.assertEqual((got, out["reason"]), (400, "BadRequest"), f"{name}: {out}")
                self.assertIn(fragment, out["message"], name)
        got, out, hdrs = self.api("POST", CM.format(ns=ns), dict(cm("extra"), bogus=1, metadata={"name": "extra",
                                                                                                 "bogus": 2}))
        self.assertEqual(got, 201, out)
        self.assertNotIn("bogus", out)
        self.assertNotIn("bogus", out["metadata"])
        self.assertIn('unknown field \\"bogus\\"', hdrs.get("Warning", ""))
        got, out, _ = self.api("POST", CM.format(ns=ns) + "?fieldValidation=Strict", dict(cm("strict"), bogus=1))
        self.assertEqual((got, out["message"]), (400, 'strict decoding error: unknown field "bogus"'))
        got, out, _ = self.api("POST", f"/apis/snapshot.storage.k8s.io/v1/namespaces/{ns}/volumesnapshots",
                               {"metadata": {"name": "vs"}, "spec": {"source": {"persistentVolumeClaimName": 5}}})
        self.assertEqual((got, out["reason"]), (422, "Invalid"), out)
        self.assertIn("spec.source.persistentVolumeClaimName in body must be of type string", out["message"])


class Objects(ClusterTest):
    def test_server_fields(self):
        made = self.ok("POST", DEPLOY.format(ns=self.ns), deployment("d"), code=201)
        meta = made["metadata"]
        for key in ("uid", "resourceVersion", "creationTimestamp", "managedFields"):
            self.assertTrue(meta.get(key), key)
        self.assertEqual(meta["generation"], 1)
        self.assertEqual(made["status"], {})
        self.assertEqual(meta["managedFields"][0]["operation"], "Update")
        self.assertEqual(meta["managedFields"][0]["fieldsType"], "FieldsV1")
        self.settle()
        made = self.get(DEPLOY.format(ns=self.ns) + "/d")
        made["spec"]["replicas"] = 2
        made["status"] = {"replicas": 99}
        updated = self.ok("PUT", DEPLOY.format(ns=self.ns) + "/d", made)
        self.assertEqual(updated["metadata"]["generation"], 2)
        self.assertGreater(int(updated["metadata"]["resourceVersion"]), int(meta["resourceVersion"]))
        self.assertNotEqual(updated["status"].get("replicas"), 99)
        self.settle()
        current = self.get(DEPLOY.format(ns=self.ns) + "/d")
        same = self.ok("PUT", DEPLOY.format(ns=self.ns) + "/d", current)
        self.assertEqual(same["metadata"]["resourceVersion"], current["metadata"]["resourceVersion"],
                         "an update that changes nothing keeps the resourceVersion")
        pod = self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods",
                      {"metadata": {"name": "p"}, "spec": {"containers": [{"name": "c", "image": "busybox"}]}})
        self.assertEqual(pod["status"]["phase"], "Pending")
        self.assertEqual(pod["spec"]["restartPolicy"], "Always")
        self.assertNotIn("generation", self.get(CM.format(ns=self.ns).replace("configmaps", "pods") + "/p")
                         ["metadata"])

    def test_selectors_and_lists(self):
        labels = {"a": {"app": "web", "tier": "fe"}, "b": {"app": "db"}, "c": {"app": "web", "tier": "be"},
                  "d": {}}
        for name, lab in labels.items():
            self.ok("POST", CM.format(ns=self.ns), cm(name, lab))
        cases = [("labelSelector=app%3Dweb", "ac"), ("labelSelector=app%3D%3Dweb", "ac"),
                 ("labelSelector=app!%3Dweb", "bd"), ("labelSelector=app+in+(web,db)", "abc"),
                 ("labelSelector=app+notin+(web)", "bd"), ("labelSelector=tier", "ac"),
                 ("labelSelector=!tier", "bd"), ("labelSelector=app%3Dweb,tier+in+(be)", "c"),
                 ("fieldSelector=metadata.name%3Db", "b"), ("fieldSelector=metadata.name!%3Db", "acd"),
                 (f"fieldSelector=metadata.namespace%3D{self.ns}", "abcd")]
        for query, want in cases:
            with self.subTest(query):
                out = self.get(CM.format(ns=self.ns) + "?" + query)
                self.assertEqual(out["kind"], "ConfigMapList")
                self.assertEqual("".join(sorted(i["metadata"]["name"] for i in out["items"]
                                                if i["metadata"]["name"] in labels)), want, query)
        self.assertEqual(self.api("GET", CM.format(ns=self.ns) + "?fieldSelector=spec.x%3D1")[0], 400)
        self.assertEqual(self.api("GET", CM.format(ns=self.ns) + "?labelSelector=a+in+b")[0], 400)
        every = self.get("/api/v1/configmaps")
        self.assertTrue({(i["metadata"]["namespace"], i["metadata"]["name"]) for i in every["items"]} >=
                        {(self.ns, n) for n in labels})
        names, token = [], ""
        while True:
            page = self.get(CM.format(ns=self.ns) + "?limit=2" + (f"&continue={token}" if token else ""))
            names += [i["metadata"]["name"] for i in page["items"]]
            token = page["metadata"].get("continue")
            if not token:
                break
        self.assertEqual(names, sorted(names))
        self.assertTrue(set("abcd") <= set(names))

    def test_patches(self):
        base = self.ok("POST", DEPLOY.format(ns=self.ns), {**deployment("d"), "spec": {
            **deployment("d")["spec"], "template": {"metadata": {"labels": {"app": "d"}}, "spec": {"containers": [
                {"name": "a", "image": "busybox:1", "env": [{"name": "X", "value": "1"}]},
                {"name": "b", "image": "busybox:1"}]}}}})
        path = DEPLOY.format(ns=self.ns) + "/d"
        cases = [
            ("merge patch", "application/merge-patch+json", {"metadata": {"labels": {"m": "1"}}},
             lambda o: o["metadata"]["labels"] == {"m": "1"}),
            ("json patch", "application/json-patch+json", [{"op": "replace", "path": "/spec/replicas", "value": 3}],
             lambda o: o["spec"]["replicas"] == 3),
            ("strategic merge by name", "application/strategic-merge-patch+json",
             {"spec": {"template": {"spec": {"containers": [{"name": "b", "image": "busybox:2",
                                                             "env": [{"name": "Y", "value": "2"}]}]}}}},
             lambda o: [c["image"] for c in o["spec"]["template"]["spec"]["containers"]] == ["busybox:1", "busybox:2"]),
            ("strategic delete directive", "application/strategic-merge-patch+json",
             {"spec": {"template": {"spec": {"containers": [{"name": "a", "$patch": "delete"}]}}}},
             lambda o: [c["name"] for c in o["spec"]["template"]["spec"]["containers"]] == ["b"]),
        ]
        for name, ctype, body, check in cases:
            with self.subTest(name):
                out = self.ok("PATCH", path, json.dumps(body), content_type=ctype)
                self.assertTrue(check(out), f"{name}: {out['spec']}")
        got, out, _ = self.api("PATCH", path, json.dumps({"metadata": {"resourceVersion": base["metadata"]
                                                                       ["resourceVersion"]}, "spec": {"replicas": 1}}),
                               content_type="application/merge-patch+json")
        self.assertEqual((got, out["reason"]), (409, "Conflict"))
        got, out, _ = self.api("PATCH", path, json.dumps({"spec": {"replicas": "1"}}),
                               content_type="application/merge-patch+json")
        self.assertEqual(got, 400, out)
        strict = path + "?fieldValidation=Strict"
        got, out, _ = self.api("PATCH", strict, json.dumps({"spec": {"bogus": 1}}),
                               content_type="application/merge-patch+json")
        self.assertEqual((got, out["message"]), (400, 'strict decoding error: unknown field "spec.bogus"'))
        self.ok("PATCH", strict, json.dumps({"spec": {"replicas": 2}}), content_type="application/merge-patch+json")

    def test_yaml_in_and_out(self):
        text = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: yml\n  annotations:\n    when: 2020-01-01T00:00:00Z\n" \
               "data:\n  multi: |\n    line1\n    line2\n"
        made = self.ok("POST", CM.format(ns=self.ns), text, content_type="application/yaml",
                       accept="application/yaml")
        self.assertIsInstance(made, str)
        obj = yaml.safe_load(made)
        self.assertEqual(obj["data"]["multi"], "line1\nline2\n")
        self.assertEqual(obj["metadata"]["annotations"]["when"], "2020-01-01T00:00:00Z")
        code, out, hdrs = self.api("GET", CM.format(ns=self.ns) + "/yml", accept="application/yaml")
        self.assertEqual(hdrs["Content-Type"], "application/yaml")
        self.assertEqual(yaml.safe_load(out)["kind"], "ConfigMap")
        code, out, _ = self.api("GET", CM.format(ns=self.ns) + "/nope", accept="application/yaml")
        self.assertEqual((code, yaml.safe_load(out)["reason"]), (404, "NotFound"))

    def test_watch(self):
        events = []
        rv = self.get(CM.format(ns=self.ns))["metadata"]["resourceVersion"]

        def watch():
            code, out, _ = self.api("GET", CM.format(ns=self.ns) + f"?watch=true&resourceVersion={rv}"
                                    "&timeoutSeconds=3&labelSelector=w%3D1")
            events.extend(json.loads(line) for line in out.splitlines() if line.strip())
        t = threading.Thread(target=watch)
        t.start()
        self.ok("POST", CM.format(ns=self.ns), cm("w", {"w": "1"}))
        self.ok("POST", CM.format(ns=self.ns), cm("other"))
        self.ok("PATCH", CM.format(ns=self.ns) + "/w", json.dumps({"data": {"k": "2"}}),
                content_type="application/merge-patch+json")
        self.ok("DELETE", CM.format(ns=self.ns) + "/w")
        t.join(10)
        self.assertEqual([(e["type"], e["object"]["metadata"]["name"]) for e in events],
                         [("ADDED", "w"), ("MODIFIED", "w"), ("DELETED", "w")])


class Discovery(ClusterTest):
    def test_documents(self):
        self.assertEqual(self.get("/version")["gitVersion"], "v1.31.0")
        self.assertEqual(self.get("/api")["versions"], ["v1"])
        groups = {g["name"]: [v["version"] for v in g["versions"]] for g in self.get("/apis")["groups"]}
        for group, versions in (("apps", ["v1"]), ("storage.k8s.io", ["v1"]), ("snapshot.storage.k8s.io",
                                                                               ["v1", "v1beta1"]),
                                ("networking.k8s.io", ["v1"]), ("rbac.authorization.k8s.io", ["v1"]),
                                ("admissionregistration.k8s.io", ["v1"]), ("apiextensions.k8s.io", ["v1"]),
                                ("autoscaling", ["v2", "v1"]), ("batch", ["v1"]), ("policy", ["v1"])):
            self.assertEqual(groups.get(group), versions, group)
        preferred = {g["name"]: g["preferredVersion"]["version"] for g in self.get("/apis")["groups"]}
        self.assertEqual(preferred["autoscaling"], "v2")
        kinds = [  # group-version, resource, kind, short names, categories
            ("autoscaling/v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", ["hpa"], ["all"]),
            ("autoscaling/v1", "horizontalpodautoscalers", "HorizontalPodAutoscaler", ["hpa"], ["all"]),
            ("batch/v1", "jobs", "Job", None, ["all"]),
            ("batch/v1", "cronjobs", "CronJob", ["cj"], ["all"]),
            ("policy/v1", "poddisruptionbudgets", "PodDisruptionBudget", ["pdb"], None)]
        for gv, plural, kind, short, categories in kinds:
            with self.subTest(gv + " " + plural):
                found = {r["name"]: r for r in self.get("/apis/" + gv)["resources"]}
                r = found[plural]
                self.assertEqual((r["kind"], r["namespaced"], r.get("shortNames"), r.get("categories")),
                                 (kind, True, short, categories))
                self.assertEqual(found[plural + "/status"]["verbs"], ["get", "patch", "update"])
                self.assertIn("watch", r["verbs"])
        self.assertNotIn("apps.openshift.io", groups)
        core = {r["name"]: r for r in self.get("/api/v1")["resources"]}
        for name in ("pods", "pods/exec", "pods/status", "persistentvolumeclaims", "persistentvolumes",
                     "namespaces", "configmaps", "secrets", "serviceaccounts", "services", "replicationcontrollers"):
            self.assertIn(name, core)
        self.assertEqual(core["persistentvolumes"]["namespaced"], False)
        self.assertEqual(core["pods"]["shortNames"], ["po"])

    def test_switches(self):
        cases = [("openshift", {"openshift": True}, "/apis/apps.openshift.io/v1", "deploymentconfigs"),
                 ("openshift routes", {"openshift": True}, "/apis/route.openshift.io/v1", "routes"),
                 ("ingress v1beta1", {"ingress_v1beta1": True}, "/apis/networking.k8s.io/v1beta1", "ingresses"),
                 ("csidriver v1beta1", {"csidriver_v1beta1": True}, "/apis/storage.k8s.io/v1beta1", "csidrivers")]
        for name, switch, path, resource in cases:
            with self.subTest(name):
                self.assertEqual(self.api("GET", path)[0], 404, name)
                self.cl.control.switches(**switch)
                try:
                    self.assertIn(resource, [r["name"] for r in self.get(path)["resources"]], name)
                finally:
                    self.cl.control.switches(**{k: False for k in switch})
                self.assertEqual(self.api("GET", path)[0], 404, name)

    def test_ingress_versions(self):
        self.cl.control.switches(ingress_v1beta1=True)
        try:
            beta = {"apiVersion": "networking.k8s.io/v1beta1", "kind": "Ingress", "metadata": {"name": "i"},
                    "spec": {"backend": {"serviceName": "s", "servicePort": 80},
                             "rules": [{"host": "x", "http": {"paths": [{"path": "/", "backend": {
                                 "serviceName": "t", "servicePort": "http"}}]}}]}}
            self.ok("POST", f"/apis/networking.k8s.io/v1beta1/namespaces/{self.ns}/ingresses", beta)
            v1 = self.get(f"/apis/networking.k8s.io/v1/namespaces/{self.ns}/ingresses/i")
            self.assertEqual(v1["spec"]["defaultBackend"], {"service": {"name": "s", "port": {"number": 80}}})
            self.assertEqual(v1["spec"]["rules"][0]["http"]["paths"][0]["backend"],
                             {"service": {"name": "t", "port": {"name": "http"}}})
            back = self.get(f"/apis/networking.k8s.io/v1beta1/namespaces/{self.ns}/ingresses/i")
            self.assertEqual(back["spec"]["backend"], beta["spec"]["backend"])
        finally:
            self.cl.control.switches(ingress_v1beta1=False)

    def test_custom_resources(self):
        crd = """apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wg]}
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              size: {type: integer}
              name: {type: string}
"""
        self.ok("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd,
                content_type="application/yaml", code=201)
        self.settle()
        got = self.get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com")
        self.assertIn({"type": "Established", "status": "True"},
                      [{k: c[k] for k in ("type", "status")} for c in got["status"]["conditions"]])
        path = f"/apis/example.com/v1/namespaces/{self.ns}/widgets"
        made = self.ok("POST", path, "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w}\n"
                                     "spec: {size: 3, extra: 1}\n", content_type="application/yaml")
        self.assertEqual(made["spec"], {"size": 3})
        self.assertEqual(made["metadata"]["generation"], 1)
        got, out, _ = self.api("POST", path, {"apiVersion": "example.com/v1", "kind": "Widget",
                                              "metadata": {"name": "bad"}, "spec": {"size": "3"}})
        self.assertEqual((got, out["reason"]), (422, "Invalid"))
        lst = self.get(path)
        self.assertEqual((lst["kind"], lst["items"][0]["kind"]), ("WidgetList", "Widget"))
        self.assertEqual(self.api("PATCH", path + "/w", "{}", content_type="application/strategic-merge-patch+json")
                         [0], 415)
        self.cl.kubectl("get", "wg", "-n", self.ns)
        self.ok("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com")
        self.settle()
        self.assertEqual(self.api("GET", path)[0], 404)

    def test_list_kind(self):
        """A definition's lists are of its listKind, whatever name it gives, as kube-apiserver answers."""
        crd = """apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: gadgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: gadgets, singular: gadget, kind: Gadget, listKind: GadgetCollection}
  versions:
  - {name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object,
     x-kubernetes-preserve-unknown-fields: true}}}
"""
        self.ok("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd,
                content_type="application/yaml", code=201)
        self.settle()
        path = f"/apis/example.com/v1/namespaces/{self.ns}/gadgets"
        self.ok("POST", path, "apiVersion: example.com/v1\nkind: Gadget\nmetadata: {name: g}\n",
                content_type="application/yaml")
        lst = self.get(path)
        self.assertEqual((lst["kind"], [i["metadata"]["name"] for i in lst["items"]]), ("GadgetCollection", ["g"]))
        every = self.get("/apis/example.com/v1/gadgets")
        self.assertEqual(every["kind"], "GadgetCollection")
        out = self.cl.kubectl("get", "gadgets", "-n", self.ns, "-o", "name").stdout.decode()
        self.assertIn("gadget.example.com/g", out)
        self.ok("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.example.com")
        self.settle()


class Faults(ClusterTest):
    def test_faults_and_log(self):
        path = CM.format(ns=self.ns)
        mark = self.cl.control.last_request()
        self.cl.control.fault(method="GET", path=path, nth=2, status=503)
        self.cl.control.fault(method="POST", path=path, status=500, message="boom")
        codes = [self.api("GET", path)[0] for _ in range(3)]
        self.assertEqual(codes, [200, 503, 200])
        code, out, _ = self.api("POST", path + "?fieldManager=x", cm("f"))
        self.assertEqual((code, out["message"], out["reason"]), (500, "boom", "InternalError"))
        self.cl.control.fault(method="GET", path=path, drop=True)
        with self.assertRaises(Exception):
            self.api("GET", path)
        log = self.cl.control.requests(mark)
        self.assertEqual([(e["method"], e["code"]) for e in log],
                         [("GET", 200), ("GET", 503), ("GET", 200), ("POST", 500), ("GET", "dropped")])
        self.assertEqual(log[3]["query"], "fieldManager=x")
        self.assertEqual(log[3]["contentType"], "application/json")
        self.assertNotIn(self.cl.token, json.dumps(log))

    def test_a_fault_after_a_chosen_request(self):
        """With `after`, a fault counts its matches only once the nth request matching `after`
        has come: here the first list after the second create, however many lists came before."""
        path = CM.format(ns=self.ns)
        self.cl.control.fault(method="GET", path=path, status=503,
                              after={"method": "POST", "path": path, "nth": 2})
        codes = [self.api("GET", path)[0]]
        codes.append(self.api("POST", path, cm("a"))[0])
        codes += [self.api("GET", path)[0] for _ in range(2)]
        codes.append(self.api("POST", path, cm("b"))[0])
        codes += [self.api("GET", path)[0] for _ in range(2)]
        self.assertEqual(codes, [200, 201, 200, 200, 201, 503, 200])
        (fault,) = self.cl.control.call("GET", "faults")["items"]
        self.assertEqual((fault["armed"], fault["seen"], fault["fired"]), (True, 2, 1))
        self.cl.control.clear_faults()

    def test_a_page_in_the_servers_place(self):
        """What an authentication proxy or a default backend answers in the API server's place:
        200 and its own page (or nothing), answered and logged as given; kubectl takes it for no
        answer of the API."""
        path = CM.format(ns=self.ns)
        page = "<!DOCTYPE html>\n<html><body><a href=\"/oauth2/start\">Sign in</a></body></html>\n"
        mark = self.cl.control.last_request()
        self.cl.control.fault(method="GET", path=path, times=-1, status=200, body=page)
        for _ in range(2):
            code, body, headers = self.api("GET", path)
            self.assertEqual((code, body, headers["Content-Type"]), (200, page, "text/html; charset=utf-8"))
        r = self.cl.kubectl("get", "configmaps", "-n", self.ns, check=False)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.api("GET", path + "/missing")[0], 404, "only the matching path")
        self.cl.control.clear_faults()
        self.cl.control.fault(method="GET", path=path, status=200, body="", contentType="application/json")
        code, body, headers = self.api("GET", path)
        self.assertEqual((code, body, headers["Content-Type"]), (200, "", "application/json"))
        self.assertEqual(self.api("GET", path)[1]["kind"], "ConfigMapList", "once, as told")
        self.assertEqual([e["code"] for e in self.cl.control.requests(mark) if e["path"] == path][:2], [200, 200])
        with self.assertRaises(ControlError):
            self.cl.control.fault(method="GET", path=path, body=page)

    def test_pacing(self):
        pods = f"/api/v1/namespaces/{self.ns}/pods"
        body = {"metadata": {"name": "p"}, "spec": {"containers": [{"name": "c", "image": "busybox"}]}}
        self.cl.control.pace(pods={"requests": 2})
        self.ok("POST", pods, body)
        self.assertEqual(self.get(pods + "/p")["status"]["phase"], "Pending")
        self.assertEqual(self.get(pods + "/p")["status"]["phase"], "Running")
        self.cl.control.pace(pods={"manual": True})
        self.ok("POST", pods, dict(body, metadata={"name": "q"}))
        for _ in range(3):
            self.assertEqual(self.get(pods + "/q")["status"]["phase"], "Pending")
        self.assertEqual(self.cl.control.advance("pods"), 1)
        self.assertEqual(self.get(pods + "/q")["status"]["phase"], "Running")


if __name__ == "__main__":
    unittest.main()
