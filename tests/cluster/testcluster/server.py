"""Starts the test cluster: certificates, HTTPS (and optionally HTTP) listeners on ephemeral
ports, client files, then `READY <https-url> [<http-url>]` on stdout until SIGTERM."""
import argparse
import asyncio
import base64
import logging
import os
import shutil
import signal
import ssl
import sys

from aiohttp import web

from . import errors, pki
from .api import Api
from .cluster import Cluster, Config
from .control_api import Control
from .faults import RequestLog, Faults

log = logging.getLogger("testcluster")


class Server:
    def __init__(self, args):
        self.args = args
        self.state_dir = os.path.abspath(args.state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        self.certs = pki.make_certs(os.path.join(self.state_dir, "pki"))
        self.users = pki.Users()
        self.faults = Faults()
        self.reqlog = RequestLog()
        switches = {"openshift": args.openshift, "ingress_v1beta1": args.ingress_v1beta1,
                    "anonymous": args.anonymous, "sa_token_secrets": args.sa_token_secrets,
                    "csidriver_v1": "v1" in args.csidriver_versions.split(","),
                    "csidriver_v1beta1": "v1beta1" in args.csidriver_versions.split(",")}
        with open(self.certs["ca"]) as f:
            ca_pem = f.read()
        self.cluster = Cluster(Config(self.state_dir, switches, args.snapshot_versions.split(","), args.bare), ca_pem)
        self.cluster.issue_token = self.users.issue
        self.api = Api(self.cluster)
        self.control = Control(self)
        self.info = {}
        self.streams = set()

    # ---- request pipeline ----
    def authenticate(self, request):
        auth = request.headers.get("Authorization", "")
        if auth.startswith("Bearer "):
            user = self.users.tokens.get(auth[7:].strip())
            if user is None:
                raise errors.unauthorized()
            return user
        if auth.startswith("Basic "):
            try:
                name, _, password = base64.b64decode(auth[6:].strip()).decode().partition(":")
            except (ValueError, UnicodeDecodeError):
                raise errors.unauthorized()
            entry = self.users.passwords.get(name)
            if entry is None or entry[0] != password:
                raise errors.unauthorized()
            return entry[1]
        if auth:
            raise errors.unauthorized()
        cert = request.transport.get_extra_info("peercert") if request.transport else None
        if cert:
            subject = dict(x[0] for x in cert.get("subject", ()))
            orgs = [x[0][1] for x in cert.get("subject", ()) if x[0][0] == "organizationName"]
            return self.users.by_cert(subject.get("commonName", ""), orgs)
        if not request.secure or self.cluster.config.switches.get("anonymous"):
            return pki.User("system:anonymous", ["system:unauthenticated"])
        raise errors.unauthorized()

    async def handle(self, request):
        if request.path == "/control" or request.path.startswith("/control/"):
            return await self.control.handle(request)
        entry = self.reqlog.add(request.method, request.path, request.query_string, request.content_type
                                if request.body_exists else "", None)
        task = asyncio.current_task()
        self.streams.add(task)
        try:
            user = self.authenticate(request)
            entry["user"] = user.name
            for f in self.faults.match(request.method, request.path):
                if f.delay:
                    await asyncio.sleep(f.delay)
                if f.drop:
                    entry["code"] = "dropped"
                    request.transport.abort()
                    raise asyncio.CancelledError()
                if f.status is not None:
                    if f.body is not None:
                        resp = web.Response(status=int(f.status), body=f.body.encode(),
                                            headers={"Content-Type": f.content_type})
                    else:
                        resp = web.json_response(f.status_body(), status=int(f.status))
                    entry["code"] = resp.status
                    return resp
            self.cluster.pacer.tick()
            self.cluster.manager.drain()
            resp = await self.api.handle(request, user)
        except errors.ApiError as e:
            resp = self.api.error(request, e)
        except (ConnectionError, asyncio.CancelledError):
            raise
        except Exception as e:   # a bug of ours: answer as the apiserver answers its own failures
            log.exception("%s %s failed", request.method, request.path)
            resp = self.api.error(request, errors.ApiError(500, "InternalError", f"Internal error occurred: {e}"))
        finally:
            self.streams.discard(task)
        entry["code"] = resp.status
        return resp

    def ssl_context(self):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.certs["server"], self.certs["server_key"])
        ctx.load_verify_locations(self.certs["ca"])
        ctx.verify_mode = ssl.CERT_OPTIONAL
        return ctx

    async def run(self):
        loop = asyncio.get_running_loop()
        self.cluster.start()
        try:
            from .exec import ExecRuntime
            self.cluster.exec_runtime = ExecRuntime(self.state_dir)
            self.api.exec_runtime = self.cluster.exec_runtime
        except ImportError as e:   # exec is optional: the rest of the cluster works without it
            log.warning("pod exec is not available: %s", e)
        app = web.Application(client_max_size=256 << 20)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        https = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=self.ssl_context(), shutdown_timeout=1.0,
                            backlog=512)
        await https.start()
        port = https._server.sockets[0].getsockname()[1]
        url = f"https://127.0.0.1:{port}"
        self.api.server_address = f"127.0.0.1:{port}"
        http_url = ""
        if self.args.http:
            plain = web.TCPSite(runner, "127.0.0.1", 0, shutdown_timeout=1.0, backlog=512)
            await plain.start()
            http_url = f"http://127.0.0.1:{plain._server.sockets[0].getsockname()[1]}"
        pki.write_client_files(self.state_dir, url, http_url, self.certs, self.users)
        self.info = pki.write_cluster_json(self.state_dir, url, http_url, self.certs, self.users, os.getpid())
        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            loop.add_signal_handler(sig, stop.set)
        parent = os.getppid()

        async def orphan_watch():
            # a launcher that died without a word must not leave us behind
            while os.getppid() == parent:
                await asyncio.sleep(1)
            stop.set()
        watcher = loop.create_task(orphan_watch())
        print(f"READY {url}" + (f" {http_url}" if http_url else ""), flush=True)
        await stop.wait()
        watcher.cancel()
        if self.cluster.kubelet is not None and self.cluster.kubelet.runs is not None:
            self.cluster.kubelet.runs.shutdown()
        if self.cluster.exec_runtime is not None:
            await self.cluster.exec_runtime.shutdown()
        for task in list(self.streams):
            task.cancel()
        for task in list(self.cluster.manager.tasks):
            task.cancel()
        await runner.cleanup()


def main(argv=None):
    p = argparse.ArgumentParser(prog="testcluster", description="A local Kubernetes API server for tests.")
    p.add_argument("--state-dir", required=True, help="folder for certificates, kubeconfig and volume data")
    p.add_argument("--http", action="store_true", help="also serve plain HTTP (anonymous allowed there)")
    p.add_argument("--openshift", action="store_true", help="serve DeploymentConfigs and Routes")
    p.add_argument("--ingress-v1beta1", action="store_true", help="also serve networking.k8s.io/v1beta1 Ingress")
    p.add_argument("--anonymous", action="store_true", help="accept unauthenticated requests over HTTPS too")
    p.add_argument("--snapshot-versions", default="v1,v1beta1",
                   help="snapshot.storage.k8s.io versions to serve, preferred first (e.g. v1alpha1)")
    p.add_argument("--csidriver-versions", default="v1", help="storage.k8s.io versions serving CSIDriver")
    p.add_argument("--sa-token-secrets", action="store_true",
                   help="service accounts get token secrets by themselves, as before Kubernetes 1.24")
    p.add_argument("--cleanup", action="store_true", help="remove the state folder on exit")
    p.add_argument("--bare", action="store_true", help="no default CSI driver, storage class and snapshot class")
    p.add_argument("--log-level", default="WARNING")
    args = p.parse_args(argv)
    logging.basicConfig(level=args.log_level, stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    logging.getLogger("aiohttp.server").setLevel(logging.CRITICAL)
    try:
        asyncio.run(Server(args).run())
    finally:
        if args.cleanup:
            shutil.rmtree(args.state_dir, ignore_errors=True)
