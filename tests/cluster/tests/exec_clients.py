"""What the exec fidelity tests and the exec benchmark share: finding kubectl,
and a test cluster to run it against.

The cluster is the project's test cluster (testcluster.control.ClusterProcess). With
NQ_EXEC_FIXTURE=1 the exec-only fixture (exec_fixture.py) stands in for it;
it knows no objects, and its pods exist as soon as they are named.
"""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(os.path.dirname(CLUSTER_DIR))
PYTHON = os.environ.get("NQ_PYTHON", "/usr/bin/python3")


def kubectl_path() -> str:
    candidates = []
    if os.environ.get("NQ_TOOLS_BIN"):
        candidates.append(os.path.join(os.environ["NQ_TOOLS_BIN"], "kubectl"))
    candidates += [os.path.join(SOURCE_DIR, "build", "tools", "bin", "kubectl"),
                   "/tmp/npmk/package/lib/layer/kubectl/kubectl"]
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    found = shutil.which("kubectl")
    if found:
        return found
    raise RuntimeError("kubectl not found (set NQ_TOOLS_BIN)")


def use_fixture() -> bool:
    return os.environ.get("NQ_EXEC_FIXTURE") == "1"


POD_TEMPLATE = {
    "apiVersion": "v1", "kind": "Pod",
    "metadata": {"name": None, "namespace": None, "labels": {"app": "exec-test"}},
    "spec": {"containers": [{"name": "main", "image": "debian:bookworm",
                             "command": ["sleep", "infinity"],
                             "volumeMounts": [{"name": "scratch", "mountPath": "/mnt/scratch"}]}],
             "volumes": [{"name": "scratch", "emptyDir": {}}]},
}


class Cluster:
    """A test cluster started for one test module; stopped by stop()."""

    def __init__(self, http: bool = False):
        """http: kubectl goes through the plain HTTP port (the kubeconfig's context "http")."""
        self.kubectl = kubectl_path()
        self.cp = None
        self.context = "http" if http else None
        if not use_fixture():
            sys.path.insert(0, CLUSTER_DIR)
            from testcluster.control import ClusterProcess
            self.cp = ClusterProcess(*(["--http"] if http else []))
            self.proc, self.kubeconfig, self.dir = self.cp.proc, self.cp.kubeconfig, None
            return
        self.dir = tempfile.mkdtemp(prefix="exec-cluster-")
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "exec_fixture.py"), "--state-dir", self.dir],
                                     stdout=subprocess.PIPE, stderr=None, text=True)
        line = self._read_line(60)
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"exec fixture did not start: {line!r}")
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")

    def running_commands(self) -> int:
        """Commands the cluster still runs in pods (0 with the fixture, which cannot say)."""
        return self.cp.control.call("GET", "exec/running")["running"] if self.cp else 0

    def _read_line(self, limit: float) -> str:
        end = time.monotonic() + limit
        while time.monotonic() < end:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if r:
                return self.proc.stdout.readline().strip()
            if self.proc.poll() is not None:
                return f"(exited with {self.proc.returncode})"
        return "(no READY line)"

    @property
    def server_pid(self) -> int:
        return self.proc.pid

    def run_kubectl(self, args, input=None, timeout=300, text=False):
        context = ["--context", self.context] if self.context else []
        return subprocess.run([self.kubectl, "--kubeconfig", self.kubeconfig] + context + list(args),
                              input=input, capture_output=True, timeout=timeout, text=text)

    def make_pod(self, ns: str, name: str) -> None:
        """A Running pod with one container "main" and an emptyDir at /mnt/scratch."""
        if use_fixture():
            return     # the fixture makes a pod when it is first asked for
        r = self.run_kubectl(["create", "namespace", ns])
        if r.returncode != 0 and b"AlreadyExists" not in r.stderr:
            raise RuntimeError(f"namespace {ns}: {r.stderr.decode()}")
        pod = json.loads(json.dumps(POD_TEMPLATE))
        pod["metadata"].update(name=name, namespace=ns)
        r = self.run_kubectl(["apply", "-f", "-"], input=json.dumps(pod).encode())
        if r.returncode != 0:
            raise RuntimeError(f"pod {ns}/{name}: {r.stderr.decode()}")
        self.wait_running(ns, name)

    def wait_running(self, ns: str, name: str) -> None:
        """Polls until the pod's phase is Running (the cluster paces its controllers)."""
        end = time.monotonic() + 120
        while True:
            r = self.run_kubectl(["get", "pod", name, "-n", ns, "-o", "jsonpath={.status.phase}"], text=True)
            if r.stdout.strip() == "Running":
                return
            if time.monotonic() > end:
                raise RuntimeError(f"pod {ns}/{name} never Running: {r.stdout} {r.stderr}")
            time.sleep(0.1)

    def stop(self) -> None:
        if self.cp is not None:
            self.cp.stop()
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
