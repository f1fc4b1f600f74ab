"""Pods and their owners behave as on a real cluster: scheduling waits for claims, owners make
and count pods, graceful deletion, and commands run in pods see the pods' volumes."""
import calendar
import os
import time
import unittest

from base import ClusterTest, pod, pvc


def template(app, **spec):
    return {"metadata": {"labels": {"app": app}},
            "spec": {"containers": [{"name": "c", "image": "busybox:1.36", **spec}]}}


class Workloads(ClusterTest):
    ARGS = ("--openshift",)

    def test_pod_waits_for_its_claim(self):
        pods = f"/api/v1/namespaces/{self.ns}/pods"
        self.ok("POST", pods, pod("p", claims=["later"]))
        self.settle()
        p = self.get(pods + "/p")
        self.assertEqual(p["status"]["phase"], "Pending")
        cond = p["status"]["conditions"][-1]
        self.assertEqual((cond["type"], cond["status"], cond["reason"]), ("PodScheduled", "False", "Unschedulable"))
        self.assertIn('persistentvolumeclaim "later" not found', cond["message"])
        warnings = self.get(f"/api/v1/namespaces/{self.ns}/events?fieldSelector=involvedObject.name%3Dp,"
                            "type%3DWarning")["items"]
        self.assertEqual([(e["reason"], e["message"], e["source"]["component"]) for e in warnings],
                         [("FailedScheduling", cond["message"], "default-scheduler")])
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims", pvc("later"))
        self.settle()
        p = self.get(pods + "/p")
        self.assertEqual(p["status"]["phase"], "Running")
        first = p["status"]["containerStatuses"][0]
        self.assertEqual((first["ready"], first["started"], first["restartCount"]), (True, True, 0))
        self.assertIn("running", first["state"])
        self.assertEqual(p["spec"]["nodeName"], "testcluster-node")
        self.assertEqual({c["type"] for c in p["status"]["conditions"] if c["status"] == "True"},
                         {"PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled"})

    def test_owners(self):
        ns = self.ns
        self.ok("POST", f"/apis/apps/v1/namespaces/{ns}/statefulsets", {"metadata": {"name": "db"}, "spec": {
            "replicas": 2, "serviceName": "db", "selector": {"matchLabels": {"app": "db"}},
            "template": template("db", volumeMounts=[{"name": "data", "mountPath": "/data"}]),
            "volumeClaimTemplates": [{"metadata": {"name": "data"}, "spec": {
                "accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}}]}})
        self.ok("POST", f"/apis/apps/v1/namespaces/{ns}/daemonsets", {"metadata": {"name": "agent"}, "spec": {
            "selector": {"matchLabels": {"app": "agent"}}, "template": template("agent")}})
        self.ok("POST", f"/api/v1/namespaces/{ns}/replicationcontrollers", {"metadata": {"name": "rc"}, "spec": {
            "replicas": 2, "selector": {"app": "rc"}, "template": template("rc")}})
        self.ok("POST", f"/apis/apps.openshift.io/v1/namespaces/{ns}/deploymentconfigs", {
            "apiVersion": "apps.openshift.io/v1", "kind": "DeploymentConfig", "metadata": {"name": "dc"},
            "spec": {"replicas": 2, "selector": {"app": "dc"}, "template": template("dc")}})
        self.settle()
        sts = self.get(f"/apis/apps/v1/namespaces/{ns}/statefulsets/db")
        self.assertEqual((sts["status"]["readyReplicas"], sts["status"]["replicas"]), (2, 2))
        db0 = self.get(f"/api/v1/namespaces/{ns}/pods/db-0")
        self.assertEqual(db0["metadata"]["ownerReferences"][0]["kind"], "StatefulSet")
        self.assertIn({"name": "data", "persistentVolumeClaim": {"claimName": "data-db-0"}}, db0["spec"]["volumes"])
        claims = self.get(f"/api/v1/namespaces/{ns}/persistentvolumeclaims")["items"]
        self.assertEqual(sorted((c["metadata"]["name"], c["status"]["phase"]) for c in claims),
                         [("data-db-0", "Bound"), ("data-db-1", "Bound")])
        ds = self.get(f"/apis/apps/v1/namespaces/{ns}/daemonsets/agent")["status"]
        self.assertEqual((ds["desiredNumberScheduled"], ds["numberReady"]), (1, 1))
        rc = self.get(f"/api/v1/namespaces/{ns}/replicationcontrollers/rc")["status"]
        self.assertEqual(rc["readyReplicas"], 2)
        dc = self.get(f"/apis/apps.openshift.io/v1/namespaces/{ns}/deploymentconfigs/dc")
        self.assertEqual((dc["status"]["latestVersion"], dc["status"]["readyReplicas"]), (1, 2))
        self.assertEqual(self.get(f"/api/v1/namespaces/{ns}/replicationcontrollers/dc-1")["status"]["readyReplicas"],
                         2)
        dc["spec"]["template"]["spec"]["containers"][0]["image"] = "busybox:1.37"
        self.ok("PUT", f"/apis/apps.openshift.io/v1/namespaces/{ns}/deploymentconfigs/dc", dc)
        self.settle()
        dc = self.get(f"/apis/apps.openshift.io/v1/namespaces/{ns}/deploymentconfigs/dc")
        self.assertEqual((dc["status"]["latestVersion"], dc["status"]["readyReplicas"]), (2, 2))
        self.assertEqual(self.get(f"/api/v1/namespaces/{ns}/replicationcontrollers/dc-1")["spec"]["replicas"], 0)
        sts["spec"]["replicas"] = 1
        self.ok("PUT", f"/apis/apps/v1/namespaces/{ns}/statefulsets/db",
                self.get(f"/apis/apps/v1/namespaces/{ns}/statefulsets/db") | {"spec": sts["spec"]})
        self.settle()
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{ns}/pods/db-1")[0], 404)
        self.assertEqual(self.get(f"/apis/apps/v1/namespaces/{ns}/statefulsets/db")["status"]["readyReplicas"], 1)

    def test_claims_go_with_pods_scaled_away_under_when_scaled_delete(self):
        ns = self.ns
        sets = f"/apis/apps/v1/namespaces/{ns}/statefulsets"
        for name, when in (("kept", "Retain"), ("gone", "Delete")):
            self.ok("POST", sets, {"metadata": {"name": name}, "spec": {
                "replicas": 1, "serviceName": name, "selector": {"matchLabels": {"app": name}},
                "template": template(name, volumeMounts=[{"name": "data", "mountPath": "/data"}]),
                "persistentVolumeClaimRetentionPolicy": {"whenScaled": when, "whenDeleted": "Retain"},
                "volumeClaimTemplates": [{"metadata": {"name": "data"}, "spec": {
                    "accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}}]}})
        self.settle()
        for name in ("kept", "gone"):
            s = self.get(f"{sets}/{name}")
            s["spec"]["replicas"] = 0
            self.ok("PUT", f"{sets}/{name}", s)
        self.settle()
        claims = self.get(f"/api/v1/namespaces/{ns}/persistentvolumeclaims")["items"]
        self.assertEqual([c["metadata"]["name"] for c in claims], ["data-kept-0"])

    def test_claims_kept_on_scale_down_are_mounted_again_on_scale_up(self):
        ns = self.ns
        sets = f"/apis/apps/v1/namespaces/{ns}/statefulsets"
        claims = f"/api/v1/namespaces/{ns}/persistentvolumeclaims"
        self.ok("POST", sets, {"metadata": {"name": "db"}, "spec": {
            "replicas": 3, "serviceName": "db", "selector": {"matchLabels": {"app": "db"}},
            "template": template("db", volumeMounts=[{"name": "data", "mountPath": "/data"}]),
            "volumeClaimTemplates": [{"metadata": {"name": "data"}, "spec": {
                "accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}}]}})
        self.settle()
        made = {c["metadata"]["name"]: c["metadata"]["uid"] for c in self.get(claims)["items"]}
        self.assertEqual(sorted(made), ["data-db-0", "data-db-1", "data-db-2"])
        for c in self.get(claims)["items"]:
            self.assertEqual(c["metadata"]["labels"], {"app": "db"})
        self.assertEqual(self.cl.kubectl("scale", "statefulset", "db", "-n", ns, "--replicas=1").returncode, 0)
        self.settle()
        for gone in ("db-1", "db-2"):
            self.assertEqual(self.api("GET", f"/api/v1/namespaces/{ns}/pods/{gone}")[0], 404)
        # The claims of the ordinals scaled away stay, bound, for a later scale-up.
        kept = {c["metadata"]["name"]: (c["metadata"]["uid"], c["status"]["phase"])
                for c in self.get(claims)["items"]}
        self.assertEqual(kept, {name: (uid, "Bound") for name, uid in made.items()})
        self.assertEqual(self.cl.kubectl("scale", "statefulset", "db", "-n", ns, "--replicas=3").returncode, 0)
        self.settle()
        for i in range(3):
            p = self.get(f"/api/v1/namespaces/{ns}/pods/db-{i}")
            self.assertEqual(p["status"]["phase"], "Running")
            self.assertIn({"name": "data", "persistentVolumeClaim": {"claimName": f"data-db-{i}"}},
                          p["spec"]["volumes"])
        self.assertEqual({c["metadata"]["name"]: c["metadata"]["uid"] for c in self.get(claims)["items"]}, made)

    def test_routes(self):
        path = f"/apis/route.openshift.io/v1/namespaces/{self.ns}/routes"
        made = self.ok("POST", path, {"apiVersion": "route.openshift.io/v1", "kind": "Route", "metadata": {"name": "r"},
                                      "spec": {"host": "a.example.com", "to": {"kind": "Service", "name": "s"},
                                               "port": {"targetPort": "http"}}}, code=201)
        self.assertEqual(made["spec"]["port"], {"targetPort": "http"})
        got, out, _ = self.api("POST", path, {"apiVersion": "route.openshift.io/v1", "kind": "Route",
                                              "metadata": {"name": "bad"}, "spec": {"to": {"weight": "1"}}})
        self.assertEqual((got, out["reason"]), (400, "BadRequest"))
        self.assertEqual(self.ok("DELETE", path + "/r", {"kind": "DeleteOptions", "apiVersion": "v1"})["status"],
                         "Success")
        r = self.cl.kubectl("get", "routes,dc", "-n", self.ns, "-o", "name")
        self.assertEqual(r.stdout, b"")

    def test_pacing_shows_intermediate_states(self):
        ns = self.ns
        self.cl.control.pace(volumes={"requests": 2}, workloads={"manual": True})
        self.ok("POST", f"/api/v1/namespaces/{ns}/persistentvolumeclaims", pvc("c"))
        self.assertEqual(self.get(f"/api/v1/namespaces/{ns}/persistentvolumeclaims/c")["status"]["phase"], "Pending")
        self.assertEqual(self.get(f"/api/v1/namespaces/{ns}/persistentvolumeclaims/c")["status"]["phase"], "Bound")
        self.ok("POST", f"/apis/apps/v1/namespaces/{ns}/deployments", {"metadata": {"name": "d"}, "spec": {
            "replicas": 1, "selector": {"matchLabels": {"app": "d"}}, "template": template("d")}})
        self.settle()
        self.assertNotIn("readyReplicas", self.get(f"/apis/apps/v1/namespaces/{ns}/deployments/d")["status"])
        self.assertEqual(self.cl.control.advance("workloads"), 1)
        self.settle()
        self.assertEqual(self.get(f"/apis/apps/v1/namespaces/{ns}/deployments/d")["status"]["readyReplicas"], 1)

    def test_graceful_pod_deletion(self):
        pods = f"/api/v1/namespaces/{self.ns}/pods"
        self.ok("POST", pods, pod("p"))
        self.settle()
        self.cl.control.pace(terminate={"manual": True})
        out = self.ok("DELETE", pods + "/p")
        self.assertEqual(out["kind"], "Pod")
        self.assertEqual(out["metadata"]["deletionGracePeriodSeconds"], 30)
        self.assertTrue(self.get(pods + "/p")["metadata"]["deletionTimestamp"])
        r = self.cl.kubectl("get", "pod", "p", "-n", self.ns)
        self.assertIn(b"Terminating", r.stdout)
        self.cl.control.advance("terminate")
        self.assertEqual(self.api("GET", pods + "/p")[0], 404)

    def test_deletion_time_is_the_end_of_the_grace_period(self):
        pods = f"/api/v1/namespaces/{self.ns}/pods"
        slow = pod("slow")
        slow["spec"]["terminationGracePeriodSeconds"] = 45
        for p in (pod("p"), slow):
            self.ok("POST", pods, p)
        self.settle()
        self.cl.control.pace(terminate={"manual": True})

        def due(name):
            meta = self.get(f"{pods}/{name}")["metadata"]
            return calendar.timegm(time.strptime(meta["deletionTimestamp"], "%Y-%m-%dT%H:%M:%SZ")), meta

        before = int(time.time())
        self.ok("DELETE", pods + "/p?gracePeriodSeconds=120")
        self.cl.kubectl("delete", "pod", "slow", "-n", self.ns, "--wait=false")
        after = int(time.time()) + 1
        at, meta = due("p")
        self.assertEqual(meta["deletionGracePeriodSeconds"], 120)
        self.assertTrue(before + 120 <= at <= after + 120, (before, at, after))
        slow_at, slow_meta = due("slow")
        self.assertEqual(slow_meta["deletionGracePeriodSeconds"], 45)
        self.assertTrue(before + 45 <= slow_at <= after + 45, (before, slow_at, after))
        client, api_client = self.python_client()
        read = client.CoreV1Api(api_client).read_namespaced_pod("p", self.ns)
        self.assertEqual(int(read.metadata.deletion_timestamp.timestamp()), at)

        # A longer grace period changes nothing; a shorter one moves the time back by the difference.
        self.ok("DELETE", pods + "/p?gracePeriodSeconds=300")
        self.assertEqual(due("p")[1]["resourceVersion"], meta["resourceVersion"])
        self.ok("DELETE", pods + "/p?gracePeriodSeconds=60")
        shorter, meta = due("p")
        self.assertEqual((shorter, meta["deletionGracePeriodSeconds"]), (at - 60, 60))
        self.ok("DELETE", pods + "/p?gracePeriodSeconds=0")
        self.assertEqual(self.api("GET", pods + "/p")[0], 404)

    def test_exec_sees_the_pod_volumes(self):
        ns = self.ns
        for name, mode in (("files", "Filesystem"), ("dev", "Block")):
            self.ok("POST", f"/api/v1/namespaces/{ns}/persistentvolumeclaims", pvc(name, size="4Mi", mode=mode))
        self.ok("POST", f"/api/v1/namespaces/{ns}/configmaps", {"metadata": {"name": "cfg"}, "data": {"k": "v"}})
        spec = pod("p", claims=["files"], block_claims=["dev"])
        spec["spec"]["containers"][0]["volumeMounts"].append({"name": "cfg", "mountPath": "/etc/cfg"})
        spec["spec"]["containers"][0]["env"] = [{"name": "FROM_CM", "valueFrom": {"configMapKeyRef": {
            "name": "cfg", "key": "k"}}}]
        spec["spec"]["volumes"].append({"name": "cfg", "configMap": {"name": "cfg"}})
        self.cl.control.pace(pods={"manual": True})
        self.ok("POST", f"/api/v1/namespaces/{ns}/pods", spec)
        self.settle()
        r = self.cl.kubectl("exec", "-n", ns, "p", "--", "true", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"BadRequest", r.stderr)
        self.cl.control.advance("pods")
        files = self.cl.control.volume(ns, "files")["path"]
        with open(os.path.join(files, "hello"), "w") as f:
            f.write("from the host")
        script = "cat /mnt/files/hello; echo; echo -n written > /mnt/files/back; head -c 5 /dev/dev | od -An -c; " \
                 "cat /etc/cfg/k; echo; echo $FROM_CM; echo tmp > /tmp/t"
        out = self.cl.kubectl("exec", "-n", ns, "p", "--", "sh", "-c", script).stdout.decode().split("\n")
        self.assertEqual(out[0], "from the host")
        self.assertEqual(out[1].split(), ["\\0"] * 5)
        self.assertEqual(out[2:4], ["v", "v"])
        with open(os.path.join(files, "back")) as f:
            self.assertEqual(f.read(), "written")
        self.assertEqual(self.cl.kubectl("exec", "-n", ns, "p", "--", "cat", "/tmp/t").stdout, b"tmp\n")


if __name__ == "__main__":
    unittest.main()
