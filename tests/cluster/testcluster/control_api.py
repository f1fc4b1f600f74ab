"""The control API under /control: how tests configure and observe the cluster.
Every body and answer is JSON; README.md lists the calls."""
import asyncio
import json

from aiohttp import web

from . import errors


def _json(obj, code=200):
    return web.Response(status=code, text=json.dumps(obj) + "\n", content_type="application/json")


class Control:
    def __init__(self, server):
        self.s = server
        c = server.cluster
        self.routes = {
            ("GET", "info"): lambda b, q, a: server.info,
            ("GET", "switches"): lambda b, q, a: self.switches(),
            ("PUT", "switches"): self.set_switches,
            ("PATCH", "switches"): self.set_switches,
            ("GET", "pacing"): lambda b, q, a: {"pacing": c.pacer.config, **c.pacer.pending()},
            ("PUT", "pacing"): self.set_pacing,
            ("PATCH", "pacing"): self.set_pacing,
            ("POST", "pacing/advance"): lambda b, q, a: {"advanced": c.pacer.advance(
                (b or {}).get("category"), (b or {}).get("count"))},
            ("GET", "faults"): lambda b, q, a: {"items": [f.describe() for f in server.faults.rules]},
            ("POST", "faults"): lambda b, q, a: server.faults.add(b or {}),
            ("DELETE", "faults"): self.clear_faults,
            ("GET", "requests"): lambda b, q, a: self.requests(q),
            ("DELETE", "requests"): lambda b, q, a: server.reqlog.clear() or {},
            ("GET", "linger"): lambda b, q, a: {"items": c.objects.lingering},
            ("POST", "linger"): self.add_linger,
            ("DELETE", "linger"): self.release_linger,
            ("POST", "users"): self.add_user,
            ("DELETE", "users"): lambda b, q, a: server.users.remove(a[0]) or {},
            ("GET", "volumes"): self.volume,
            ("GET", "snapshots"): self.snapshot,
            ("POST", "settle"): self.settle,
            ("POST", "exec/cuts"): self.exec_cut,
            ("GET", "exec/freezes"): lambda b, q, a: {"items": self.runtime().freeze_log()},
            ("DELETE", "exec/freezes"): lambda b, q, a: self.runtime().clear_freeze_log() or {},
            ("PUT", "exec/freeze-failure"): lambda b, q, a: self.runtime().set_freeze_failure(
                bool((b or {}).get("fail", True)), int((b or {}).get("exitCode", 1))) or {},
            ("GET", "exec/running"): lambda b, q, a: {"running": self.runtime().running()},
            ("POST", "exec/delays"): self.exec_delay,
            ("DELETE", "exec/delays"): lambda b, q, a: self.runtime().release_delays() or {},
        }

    async def handle(self, request):
        segs = [s for s in request.path.split("/") if s][1:]
        body = None
        raw = await request.read()
        if raw.strip():
            try:
                body = json.loads(raw)
            except ValueError as e:
                return _json({"error": f"bad JSON: {e}"}, 400)
        for n in range(len(segs), 0, -1):
            fn = self.routes.get((request.method, "/".join(segs[:n])))
            if fn:
                try:
                    out = fn(body, request.query, segs[n:])
                    if asyncio.iscoroutine(out):
                        out = await out
                except (KeyError, ValueError, TypeError, errors.ApiError) as e:
                    return _json({"error": str(e)}, 400)
                return _json(out if out is not None else {})
        return _json({"error": f"no control call {request.method} {request.path}"}, 404)

    def runtime(self):
        rt = self.s.cluster.exec_runtime
        if rt is None:
            raise ValueError("exec is not available")
        return rt

    def switches(self):
        cfg = self.s.cluster.config
        return {**cfg.switches, "snapshotVersions": cfg.snapshot_versions}

    def set_switches(self, body, q, args):
        c = self.s.cluster
        for k, v in (body or {}).items():
            if k == "snapshotVersions":
                c.install_snapshot_crds(list(v))
            elif k in c.config.switches:
                c.config.switches[k] = bool(v)
            else:
                raise KeyError(f"unknown switch {k}")
        c.manager.drain()
        return self.switches()

    def set_pacing(self, body, q, args):
        p = self.s.cluster.pacer
        for cat, pace in (body or {}).items():
            p.set(cat, pace)
        return {"pacing": p.config}

    def clear_faults(self, body, q, args):
        self.s.faults.clear()
        if self.s.cluster.exec_runtime is not None:
            self.s.cluster.exec_runtime.clear_faults()
            self.s.cluster.exec_runtime.release_delays()
        return {}

    def exec_delay(self, body, q, args):
        b = body or {}
        seconds = b.get("seconds")
        self.runtime().add_delay(b.get("pod", ".*"), None if seconds is None else float(seconds),
                                 int(b.get("times", 1)), b.get("command"))
        return {}

    def requests(self, q):
        since = int(q.get("since", 0))
        items = self.s.reqlog.since(since)
        return {"items": items, "last": self.s.reqlog.base + len(self.s.reqlog.entries)}

    def add_linger(self, body, q, args):
        rule = {k: (body or {}).get(k) for k in ("kind", "namespace", "name", "seconds")}
        self.s.cluster.objects.lingering.append(rule)
        return rule

    def release_linger(self, body, q, args):
        self.s.cluster.objects.lingering.clear()
        n = self.s.cluster.linger.release_all()
        self.s.cluster.manager.drain()
        return {"released": n}

    def add_user(self, body, q, args):
        if not body or not body.get("name"):
            raise ValueError("a user needs a name")
        self.s.users.add(body)
        return {"name": body["name"]}

    def volume(self, body, q, args):
        """GET volumes/<namespace>/<claim>: where the bound volume's data lives."""
        c = self.s.cluster
        ns, claim = args
        pvc = c.store.get(("", "persistentvolumeclaims"), ns, claim)
        if pvc is None or not (pvc.get("spec") or {}).get("volumeName"):
            raise ValueError(f"claim {ns}/{claim} is not bound")
        pv = c.store.get(("", "persistentvolumes"), "", pvc["spec"]["volumeName"])
        if pv is None:
            raise ValueError(f"volume {pvc['spec']['volumeName']} is gone")
        return {"path": c.ensure_data(pv), "volume": pv["metadata"]["name"],
                "handle": ((pv["spec"].get("csi") or {}).get("volumeHandle")),
                "volumeMode": pv["spec"].get("volumeMode", "Filesystem")}

    def snapshot(self, body, q, args):
        """GET snapshots/<handle>: where a snapshot's copy lives."""
        c = self.s.cluster
        handle = "/".join(args)
        info = c.snapshot_info(handle)
        if info is None:
            raise ValueError(f"no snapshot {handle}")
        return {"path": c.snapshot_path(handle), **info}

    async def settle(self, body, q, args):
        """Returns once the controllers have nothing left to do (pacing steps aside)."""
        mgr = self.s.cluster.manager
        for _ in range(1000):
            mgr.drain()
            if not mgr.tasks:
                break
            await asyncio.gather(*list(mgr.tasks), return_exceptions=True)
        mgr.drain()
        return {"resourceVersion": str(self.s.cluster.store.rv)}

    def exec_cut(self, body, q, args):
        b = body or {}
        self.runtime().add_cut(b.get("pod", ".*"), int(b.get("afterBytes", 0)), int(b.get("times", 1)),
                               b.get("command"), b.get("mode", "drop"), b.get("seconds"))
        return {}
