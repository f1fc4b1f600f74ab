"""Shared set-up of the fidelity tests: one cluster per test module, a namespace per test."""
import atexit
import itertools
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from testcluster.control import ClusterProcess  # noqa: E402

_counter = itertools.count(1)


_clusters = {}


@atexit.register
def _stop_clusters():
    for cl in _clusters.values():
        cl.stop()


class ClusterTest(unittest.TestCase):
    """Tests of one process share a cluster per set of switches (`ARGS`); each test gets a
    namespace of its own."""
    ARGS = ("--http",)
    cl = None

    @classmethod
    def setUpClass(cls):
        if cls.ARGS not in _clusters:
            _clusters[cls.ARGS] = ClusterProcess(*cls.ARGS)
        cls.cl = _clusters[cls.ARGS]

    def setUp(self):
        self.ns = f"t{next(_counter)}-{self._testMethodName.replace('_', '-')[:40].strip('-').lower()}"
        code, body, _ = self.cl.request("POST", "/api/v1/namespaces", {"metadata": {"name": self.ns}})
        self.assertEqual(code, 201, body)

    def tearDown(self):
        self.cl.control.clear_faults()
        self.cl.control.pace(**{c: {} for c in ("pods", "terminate", "volumes", "cuts", "snapshots", "deletion",
                                                "workloads", "probes", "backoff")})
        self.cl.control.release()

    # helpers
    def api(self, method, path, body=None, **kw):
        return self.cl.request(method, path, body, **kw)

    def ok(self, method, path, body=None, code=None, **kw):
        got, out, _ = self.cl.request(method, path, body, **kw)
        if code is None:
            self.assertLess(got, 300, f"{method} {path}: {out}")
        else:
            self.assertEqual(got, code, f"{method} {path}: {out}")
        return out

    def get(self, path):
        return self.ok("GET", path)

    def settle(self):
        self.cl.control.settle()

    def eventually(self, fn, what, limit=20.0):
        """fn()'s first true answer, asked every 50 ms: for what runs on its own time (a pod's
        command, a TTL); fails the test after `limit` seconds."""
        end = time.monotonic() + limit
        while True:
            got = fn()
            if got:
                return got
            if time.monotonic() > end:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.05)

    def python_client(self):
        from kubernetes import client, config
        api_client = config.new_client_from_config(config_file=self.cl.kubeconfig)
        self.addCleanup(api_client.close)
        return client, api_client


def pvc(name, size="1Gi", mode="Filesystem", storage_class=None, source=None):
    spec = {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": size}}, "volumeMode": mode}
    if storage_class is not None:
        spec["storageClassName"] = storage_class
    if source:
        spec["dataSource"] = source
    return {"apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": name}, "spec": spec}


def pod(name, claims=(), block_claims=(), image="debian:stretch-slim"):
    c = {"name": "main", "image": image, "command": ["sleep", "infinity"]}
    vols = []
    for i, claim in enumerate(claims):
        c.setdefault("volumeMounts", []).append({"name": f"v{i}", "mountPath": f"/mnt/{claim}"})
        vols.append({"name": f"v{i}", "persistentVolumeClaim": {"claimName": claim}})
    for i, claim in enumerate(block_claims):
        c.setdefault("volumeDevices", []).append({"name": f"b{i}", "devicePath": f"/dev/{claim}"})
        vols.append({"name": f"b{i}", "persistentVolumeClaim": {"claimName": claim}})
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
            "spec": {"containers": [c], "volumes": vols}}
