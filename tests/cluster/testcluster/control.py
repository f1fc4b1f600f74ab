"""Python side of the test cluster for tests: start and stop a server, and call its control API.

    with ClusterProcess("--http") as cl:
        cl.control.fault(method="GET", path="/api/v1/namespaces/x/pods", status=503)
        subprocess.run([KUBECTL, "--kubeconfig", cl.kubeconfig, "get", "pods"])
"""
import ctypes
import json
import os
import select
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY = os.path.join(os.path.dirname(HERE), "testcluster.py")
PYTHON = "/usr/bin/python3"


def tool(name):
    """kubectl or helm: $NQ_TOOLS_BIN, then the build folder, then PATH."""
    for d in (os.environ.get("NQ_TOOLS_BIN"), os.path.join(HERE, "..", "..", "..", "build", "tools", "bin")):
        if d and os.access(os.path.join(d, name), os.X_OK):
            return os.path.abspath(os.path.join(d, name))
    return shutil.which(name) or name


def _die_with_parent():
    os.setpgid(0, 0)
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG


class ControlError(Exception):
    pass


class Control:
    """The /control API of one cluster."""

    def __init__(self, url, ca_file):
        self.base = url.rstrip("/") + "/control/"
        self.ctx = ssl.create_default_context(cafile=ca_file) if url.startswith("https") else None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=120) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise ControlError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    # faults and observation
    def fault(self, **spec):
        """method, path (regexes), nth, times, status, reason, message, drop, delay."""
        return self.call("POST", "faults", spec)

    def clear_faults(self):
        self.call("DELETE", "faults")

    def requests(self, since=0):
        return self.call("GET", f"requests?since={since}")["items"]

    def last_request(self):
        return self.call("GET", "requests?since=999999999999")["last"]

    def exec_cut(self, pod, after_bytes, times=1, command=None, mode="drop", seconds=None):
        """mode "drop" or "close" ends the stream; "stall" holds it open and silent."""
        self.call("POST", "exec/cuts", {"pod": pod, "afterBytes": after_bytes, "times": times,
                                        "command": command, "mode": mode, "seconds": seconds})

    def freezes(self):
        return self.call("GET", "exec/freezes")["items"]

    def freeze_failure(self, fail=True, exit_code=1):
        self.call("PUT", "exec/freeze-failure", {"fail": fail, "exitCode": exit_code})

    def exec_delay(self, pod, seconds=None, times=1, command=None):
        """Holds the output of the next matching execs; seconds None: until released."""
        self.call("POST", "exec/delays", {"pod": pod, "seconds": seconds, "times": times, "command": command})

    def release_exec_delays(self):
        self.call("DELETE", "exec/delays")

    # switches, pacing, lingering, users
    def switches(self, **values):
        return self.call("PATCH", "switches", values) if values else self.call("GET", "switches")

    def pace(self, **categories):
        """pace(pods={"requests": 2}, snapshots={"manual": True}, volumes={})"""
        return self.call("PATCH", "pacing", categories)

    def advance(self, category=None, count=None):
        return self.call("POST", "pacing/advance", {"category": category, "count": count})["advanced"]

    def settle(self):
        return self.call("POST", "settle")

    def linger(self, kind=None, namespace=None, name=None, seconds=None):
        return self.call("POST", "linger", {"kind": kind, "namespace": namespace, "name": name, "seconds": seconds})

    def release(self):
        return self.call("DELETE", "linger")["released"]

    def add_user(self, name, token=None, password=None, verbs=None, namespaces=None):
        return self.call("POST", "users", {"name": name, "token": token, "password": password, "verbs": verbs,
                                           "namespaces": namespaces})

    # data behind volumes and snapshots
    def volume(self, namespace, claim):
        return self.call("GET", f"volumes/{namespace}/{claim}")

    def snapshot_data(self, handle):
        return self.call("GET", f"snapshots/{handle}")


class ClusterProcess:
    """A test cluster server in a child process with its own state folder."""

    def __init__(self, *args, start=True):
        self.args = list(args)
        self.state_dir = tempfile.mkdtemp(prefix="testcluster-")
        self.proc = None
        if start:
            self.start()

    def start(self, timeout=60):
        self.log = open(os.path.join(self.state_dir, "server.log"), "wb")
        self.proc = subprocess.Popen([PYTHON, ENTRY, "--state-dir", self.state_dir, "--cleanup", *self.args],
                                     stdout=subprocess.PIPE, stderr=self.log, preexec_fn=_die_with_parent)
        line = b""
        end = time.monotonic() + timeout
        while not line.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                line += chunk
        words = line.decode().split()
        if not words or words[0] != "READY":
            self.stop()
            raise RuntimeError(f"test cluster did not start: {line!r}\n{self.read_log()}")
        self.url = words[1]
        self.http_url = words[2] if len(words) > 2 else ""
        with open(os.path.join(self.state_dir, "cluster.json")) as f:
            self.info = json.load(f)
        self.kubeconfig = self.info["kubeconfig"]
        self.ca_file = self.info["caFile"]
        self.token = self.info["token"]
        self.control = Control(self.url, self.ca_file)
        return self

    def read_log(self):
        try:
            with open(os.path.join(self.state_dir, "server.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)   # whatever of its group outlived it
            except ProcessLookupError:
                pass
            self.proc.stdout.close()
        self.log.close()
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # conveniences for tests
    def kubectl(self, *args, input=None, check=True, context=None):
        cmd = [tool("kubectl"), "--kubeconfig", self.kubeconfig, "--cache-dir", os.path.join(self.state_dir, "kubecache")]
        cmd += ["--context", context] if context else []
        r = subprocess.run(cmd + list(args), input=input, capture_output=True, timeout=120)
        if check and r.returncode:
            raise AssertionError(f"kubectl {' '.join(args)} failed: {r.stderr.decode(errors='replace')}")
        return r

    def helm(self, *args, check=True):
        r = subprocess.run([tool("helm"), "--kubeconfig", self.kubeconfig] + list(args), capture_output=True,
                           timeout=120, env={**os.environ, "HELM_CACHE_HOME": os.path.join(self.state_dir, "helm"),
                                             "HELM_CONFIG_HOME": os.path.join(self.state_dir, "helm"),
                                             "HELM_DATA_HOME": os.path.join(self.state_dir, "helm")})
        if check and r.returncode:
            raise AssertionError(f"helm {' '.join(args)} failed: {r.stderr.decode(errors='replace')}")
        return r

    def request(self, method, path, body=None, content_type="application/json", accept="application/json",
                token=None, auth=True, url=None):
        """A raw API call; returns (status, decoded body or text, headers)."""
        data = body if isinstance(body, (bytes, type(None))) else (
            body.encode() if isinstance(body, str) else json.dumps(body).encode())
        headers = {"Accept": accept}
        if data is not None:
            headers["Content-Type"] = content_type
        if auth:
            headers["Authorization"] = f"Bearer {token or self.token}"
        base = url or self.url
        req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
        ctx = ssl.create_default_context(cafile=self.ca_file) if base.startswith("https") else None
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
                code, raw, hdrs = r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            code, raw, hdrs = e.code, e.read(), e.headers
        text = raw.decode(errors="replace")
        try:
            return code, json.loads(text) if "json" in (hdrs.get("Content-Type") or "") else text, hdrs
        except ValueError:
            return code, text, hdrs
