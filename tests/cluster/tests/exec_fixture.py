"""A minimal API server around ExecRuntime, for the protocol tests of exec.

It serves only what a client needs to reach pods/exec (a pod read and the exec
sub-resource) for pods registered by the test, on 127.0.0.1 with an ephemeral
port, over TLS with a certificate of its own. The fidelity tests run against
the whole test cluster instead.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from aiohttp import web  # noqa: E402

from testcluster.exec import ExecRuntime, ExecTarget, Mount  # noqa: E402

TOKEN = "exec-fixture-token"


def make_cert(directory: str):
    key, crt = os.path.join(directory, "server.key"), os.path.join(directory, "server.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    return crt, key


class ExecFixture:
    def __init__(self, tls: bool = True):
        self.dir = tempfile.mkdtemp(prefix="exec-fixture-")
        self.tls = tls
        self.pods = {}
        self.auto_pods = False     # every pod asked for exists (a Running pod with container "main")
        self.runtime = None
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.url = None

    # -- life ---------------------------------------------------------------------

    def start(self) -> "ExecFixture":
        self.thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(30)
        self._write_kubeconfig()
        return self

    async def _start(self):
        self.runtime = ExecRuntime(os.path.join(self.dir, "state"))
        app = web.Application()
        app.router.add_get("/api", self._discovery)
        app.router.add_get("/apis", self._discovery)
        app.router.add_get("/api/v1", self._discovery)
        app.router.add_get("/api/v1/namespaces/{ns}/pods/{pod}", self._get_pod)
        app.router.add_route("*", "/api/v1/namespaces/{ns}/pods/{pod}/exec", self._exec)
        self.runner = web.AppRunner(app, access_log=None)
        await self.runner.setup()
        ctx = None
        if self.tls:
            crt, key = make_cert(self.dir)
            self.ca = crt
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(crt, key)
        site = web.TCPSite(self.runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        self.url = f"{'https' if self.tls else 'http'}://127.0.0.1:{port}"

    def stop(self) -> None:
        async def _stop():
            await self.runtime.shutdown()
            await self.runner.cleanup()
        try:
            asyncio.run_coroutine_threadsafe(_stop(), self.loop).result(30)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
            shutil.rmtree(self.dir, ignore_errors=True)

    def call(self, fn, *args, **kwargs):
        """Run a runtime method on the server's loop."""
        async def run():
            r = fn(*args, **kwargs)
            return await r if asyncio.iscoroutine(r) else r
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(60)

    # -- pods ---------------------------------------------------------------------

    def add_pod(self, ns: str, name: str, container: str = "main", mounts=(), env=None,
                working_dir=None, sys_admin=False) -> ExecTarget:
        tmp = os.path.join(self.dir, "pods", ns, name, "tmp")
        os.makedirs(tmp, exist_ok=True)
        t = ExecTarget(ns, name, container, list(mounts), tmp, dict(env or {}), working_dir, sys_admin)
        self.pods[(ns, name)] = t
        return t

    def data_dir(self, name: str) -> str:
        d = os.path.join(self.dir, "volumes", name)
        os.makedirs(d, exist_ok=True)
        return d

    def _pod_json(self, t: ExecTarget) -> dict:
        return {
            "kind": "Pod", "apiVersion": "v1",
            "metadata": {"name": t.pod, "namespace": t.namespace, "uid": "0" * 8},
            "spec": {"containers": [{"name": t.container, "image": "debian"}]},
            "status": {"phase": "Running",
                       "containerStatuses": [{"name": t.container, "ready": True,
                                              "state": {"running": {}}}]},
        }

    def _status(self, code, reason, message):
        return web.json_response({"kind": "Status", "apiVersion": "v1", "metadata": {},
                                  "status": "Failure", "message": message, "reason": reason,
                                  "code": code}, status=code)

    async def _discovery(self, request):
        if request.path == "/api":
            return web.json_response({"kind": "APIVersions", "versions": ["v1"],
                                      "serverAddressByClientCIDRs": [
                                          {"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]})
        if request.path == "/apis":
            return web.json_response({"kind": "APIGroupList", "apiVersion": "v1", "groups": []})
        verbs = ["get", "list"]
        return web.json_response({"kind": "APIResourceList", "groupVersion": "v1", "resources": [
            {"name": "pods", "singularName": "pod", "namespaced": True, "kind": "Pod", "verbs": verbs,
             "shortNames": ["po"]},
            {"name": "pods/exec", "singularName": "", "namespaced": True, "kind": "PodExecOptions",
             "verbs": ["create", "get"]}]})

    def _lookup(self, request):
        key = (request.match_info["ns"], request.match_info["pod"])
        if key not in self.pods and self.auto_pods:
            scratch = self.data_dir(f"{key[0]}-{key[1]}-scratch")
            self.add_pod(key[0], key[1], mounts=[Mount("dir", scratch, "/mnt/scratch")])
        return self.pods.get(key)

    async def _get_pod(self, request):
        t = self._lookup(request)
        if t is None:
            return self._status(404, "NotFound", f'pods "{request.match_info["pod"]}" not found')
        return web.json_response(self._pod_json(t))

    async def _exec(self, request):
        if request.headers.get("Authorization") != f"Bearer {TOKEN}":
            return self._status(401, "Unauthorized", "Unauthorized")
        t = self._lookup(request)
        if t is None:
            return self._status(404, "NotFound", f'pods "{request.match_info["pod"]}" not found')
        c = request.query.get("container")
        if c and c != t.container:
            return self._status(400, "BadRequest", f"container {c} is not valid for pod {t.pod}")
        return await self.runtime.handle(request, t)

    # -- clients ------------------------------------------------------------------

    def _write_kubeconfig(self) -> None:
        cluster = {"server": self.url}
        if self.tls:
            cluster["certificate-authority"] = self.ca
        cfg = {"apiVersion": "v1", "kind": "Config",
               "clusters": [{"name": "fixture", "cluster": cluster}],
               "users": [{"name": "admin", "user": {"token": TOKEN}}],
               "contexts": [{"name": "fixture", "context": {"cluster": "fixture", "user": "admin",
                                                           "namespace": "default"}}],
               "current-context": "fixture"}
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")
        with open(self.kubeconfig, "w") as f:
            json.dump(cfg, f)

    def ssl_context(self):
        if not self.tls:
            return None
        return ssl.create_default_context(cafile=self.ca)


def main():
    """Serve until SIGTERM: python3 exec_fixture.py --state-dir DIR; prints READY <url>."""
    import argparse
    import signal
    ap = argparse.ArgumentParser()
    ap.add_argument("--state-dir", required=True)
    args = ap.parse_args()
    fx = ExecFixture()
    fx.auto_pods = True
    fx.start()
    shutil.copy(fx.kubeconfig, os.path.join(args.state_dir, "kubeconfig"))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    print(f"READY {fx.url}", flush=True)
    stop.wait()
    fx.stop()


if __name__ == "__main__":
    main()
