"""Template changes roll out as on a real cluster: StatefulSets through ControllerRevisions (highest
ordinal first, partitions, OnDelete), kubectl rollout status, history and undo, and the revision
numbers of Deployments."""
import json
import os
import tempfile
import unittest

from base import ClusterTest


def statefulset(name, replicas=3, image="busybox:1.36", strategy=None):
    spec = {"replicas": replicas, "serviceName": name, "selector": {"matchLabels": {"app": name}},
            "template": {"metadata": {"labels": {"app": name}},
                         "spec": {"containers": [{"name": "c", "image": image}]}}}
    if strategy:
        spec["updateStrategy"] = strategy
    return {"apiVersion": "apps/v1", "kind": "StatefulSet", "metadata": {"name": name}, "spec": spec}


class RolloutTest(ClusterTest):
    def kubectl(self, *args, check=True):
        return self.cl.kubectl(*args, "-n", self.ns, check=check)

    def sts(self, name):
        return self.get(f"/apis/apps/v1/namespaces/{self.ns}/statefulsets/{name}")

    def revisions_of_pods(self, name, replicas=3):
        """[(image, controller-revision-hash)] of the pods by ordinal."""
        out = []
        for i in range(replicas):
            p = self.get(f"/api/v1/namespaces/{self.ns}/pods/{name}-{i}")
            out.append((p["spec"]["containers"][0]["image"], p["metadata"]["labels"]["controller-revision-hash"]))
        return out

    def controller_revisions(self):
        client, api = self.python_client()
        items = client.AppsV1Api(api).list_namespaced_controller_revision(self.ns).items
        return sorted((r.revision, r.metadata.name, r.data["spec"]["template"]["spec"]["containers"][0]["image"])
                      for r in items)


class StatefulSets(RolloutTest):
    def test_rolling_update_goes_down_from_the_highest_ordinal(self):
        self.ok("POST", f"/apis/apps/v1/namespaces/{self.ns}/statefulsets", statefulset("web"))
        self.settle()
        (first, _, _), = [(r[1], r[0], r[2]) for r in self.controller_revisions()]
        self.assertEqual(self.revisions_of_pods("web"), [("busybox:1.36", first)] * 3)
        self.cl.control.pace(pods={"manual": True})
        self.kubectl("set", "image", "sts/web", "c=busybox:1.37")
        self.settle()
        revs = self.controller_revisions()
        self.assertEqual([(r[0], r[2]) for r in revs], [(1, "busybox:1.36"), (2, "busybox:1.37")])
        second = revs[1][1]
        old, new = ("busybox:1.36", first), ("busybox:1.37", second)
        steps = [[old, old, new], [old, new, new], [new, new, new]]
        for i, want in enumerate(steps):
            with self.subTest(step=i):
                self.assertEqual(self.revisions_of_pods("web"), want)
                st = self.sts("web")["status"]
                self.assertEqual((st["currentRevision"], st["updateRevision"]), (first, second))
                self.assertEqual(st["updatedReplicas"], i + 1)
                r = self.kubectl("rollout", "status", "sts/web", "--timeout=1s", check=False)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"Waiting for 1 pods to be ready...", r.stdout)
                self.assertEqual(self.cl.control.advance("pods"), 1)
                self.settle()
        st = self.sts("web")["status"]
        self.assertEqual((st["currentRevision"], st["updateRevision"], st["currentReplicas"], st["updatedReplicas"],
                          st["readyReplicas"]), (second, second, 3, 3, 3))
        r = self.kubectl("rollout", "status", "sts/web", "--timeout=5s")
        self.assertIn(b"partitioned roll out complete: 3 new pods have been updated", r.stdout)

    def test_partition_and_on_delete(self):
        ns = self.ns
        cases = [  # strategy, pods to delete by hand, images by ordinal after the change
            ("partition", {"type": "RollingUpdate", "rollingUpdate": {"partition": 2}}, [],
             ["busybox:1.36", "busybox:1.36", "busybox:1.37"]),
            ("ondelete", {"type": "OnDelete"}, ["ondelete-0"], ["busybox:1.37", "busybox:1.36", "busybox:1.36"]),
        ]
        for name, strategy, deleted, images in cases:
            with self.subTest(name):
                self.ok("POST", f"/apis/apps/v1/namespaces/{ns}/statefulsets", statefulset(name, strategy=strategy))
                self.settle()
                self.kubectl("set", "image", f"sts/{name}", "c=busybox:1.37")
                self.settle()
                for pod in deleted:
                    self.kubectl("delete", "pod", pod)
                self.settle()
                self.assertEqual([i for i, _ in self.revisions_of_pods(name)], images)
                st = self.sts(name)["status"]
                self.assertNotEqual(st["currentRevision"], st["updateRevision"])
                self.assertEqual(st["updatedReplicas"], 1)
        r = self.kubectl("rollout", "status", "sts/partition", "--timeout=5s")
        self.assertIn(b"partitioned roll out complete: 1 new pods have been updated", r.stdout)
        r = self.kubectl("rollout", "status", "sts/ondelete", check=False)
        self.assertIn(b"rollout status is only available for RollingUpdate strategy type", r.stderr)

    def test_history_and_undo(self):
        self.ok("POST", f"/apis/apps/v1/namespaces/{self.ns}/statefulsets", statefulset("db", replicas=2))
        self.settle()
        self.kubectl("annotate", "sts/db", "kubernetes.io/change-cause=upgrade")
        self.kubectl("set", "image", "sts/db", "c=busybox:1.37")
        self.settle()
        r = self.kubectl("rollout", "history", "sts/db")
        rows = [line.split(None, 1) for line in r.stdout.decode().splitlines()[2:] if line.strip()]
        self.assertEqual(rows, [["1", "<none>"], ["2", "upgrade"]])
        r = self.kubectl("rollout", "history", "sts/db", "--revision=1")
        self.assertIn(b"Image:\tbusybox:1.36", r.stdout)
        r = self.kubectl("rollout", "undo", "sts/db")
        self.assertIn(b"statefulset.apps/db rolled back", r.stdout)
        self.settle()
        self.assertEqual([i for i, _ in self.revisions_of_pods("db", 2)], ["busybox:1.36"] * 2)
        self.assertEqual([(r[0], r[2]) for r in self.controller_revisions()], [(2, "busybox:1.37"),
                                                                               (3, "busybox:1.36")])
        r = self.kubectl("rollout", "undo", "sts/db", "--to-revision=3")
        self.assertIn(b"skipped rollback (current template already matches revision 3)", r.stdout)
        st = self.sts("db")["status"]
        self.assertEqual(st["currentRevision"], st["updateRevision"])
        r = self.kubectl("get", "controllerrevisions", "--no-headers")
        self.assertEqual(sorted(line.split()[1:3] for line in r.stdout.decode().splitlines()),
                         [["statefulset.apps/db", "2"], ["statefulset.apps/db", "3"]])


CHART = {
    "Chart.yaml": "apiVersion: v2\nname: db\nversion: 0.1.0\n",
    "values.yaml": "image: busybox:1.36\n",
    "templates/statefulset.yaml": """apiVersion: apps/v1
kind: StatefulSet
metadata: {name: {{ .Release.Name }}-db}
spec:
  replicas: 2
  serviceName: {{ .Release.Name }}-db
  selector: {matchLabels: {app: {{ .Release.Name }}}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}}}
    spec:
      containers:
      - name: db
        image: {{ .Values.image }}
        envFrom: [{secretRef: {name: {{ .Release.Name }}-credentials}}]
""",
}


class Helm(RolloutTest):
    def test_wait_follows_the_rollout(self):
        chart = tempfile.mkdtemp(prefix="chart-")
        for rel, text in CHART.items():
            os.makedirs(os.path.dirname(os.path.join(chart, rel)), exist_ok=True)
            with open(os.path.join(chart, rel), "w") as f:
                f.write(text)
        r = self.cl.helm("install", "rel", chart, "-n", self.ns, "--wait", "--timeout", "2s", check=False)
        self.assertNotEqual(r.returncode, 0, "the pods wait for their secret")
        self.assertIn(b"context deadline exceeded", r.stderr)
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/secrets", {"metadata": {"name": "rel-credentials"},
                                                                   "stringData": {"password": "x"}})
        self.settle()
        self.cl.helm("upgrade", "rel", chart, "-n", self.ns, "--set", "image=busybox:1.37", "--wait", "--timeout", "60s")
        self.assertEqual([i for i, _ in self.revisions_of_pods("rel-db", 2)], ["busybox:1.37"] * 2)
        st = self.sts("rel-db")["status"]
        self.assertEqual((st["currentRevision"], st["updatedReplicas"]), (st["updateRevision"], 2))


class Deployments(RolloutTest):
    def test_undo_counts_the_revision_up(self):
        self.kubectl("create", "deployment", "web", "--image=busybox:1.36")
        self.settle()
        self.kubectl("set", "image", "deploy/web", "busybox=busybox:1.37")
        self.settle()
        self.kubectl("rollout", "undo", "deploy/web")
        self.settle()
        d = json.loads(self.kubectl("get", "deploy/web", "-o", "json").stdout)
        self.assertEqual(d["metadata"]["annotations"]["deployment.kubernetes.io/revision"], "3")
        self.assertEqual(d["spec"]["template"]["spec"]["containers"][0]["image"], "busybox:1.36")
        sets = json.loads(self.kubectl("get", "rs", "-o", "json").stdout)["items"]
        revs = sorted((s["metadata"]["annotations"]["deployment.kubernetes.io/revision"],
                       s["metadata"]["annotations"].get("deployment.kubernetes.io/revision-history"),
                       s["spec"]["replicas"]) for s in sets)
        self.assertEqual(revs, [("2", None, 0), ("3", "1", 1)])
        r = self.kubectl("rollout", "history", "deploy/web")
        self.assertEqual([line.split()[0] for line in r.stdout.decode().splitlines()[2:] if line.strip()], ["2", "3"])
        r = self.kubectl("rollout", "status", "deploy/web", "--timeout=5s")
        self.assertIn(b'deployment "web" successfully rolled out', r.stdout)


if __name__ == "__main__":
    unittest.main()
