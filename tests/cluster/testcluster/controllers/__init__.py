"""Controllers: small reconcilers that react to store events, as kube-controller-manager,
the scheduler, the kubelet, the CSI sidecars and the snapshot controller would."""
import asyncio
import collections
import logging

log = logging.getLogger("testcluster.controllers")


class Manager:
    """Queues store events and hands them to the controllers that watch their kind, one at a
    time and after the request that caused them has been answered (or at once with drain())."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.handlers = collections.defaultdict(list)   # kind key -> [fn(etype, obj, old)]
        self.any_handlers = []
        self.queue = collections.deque()
        self.scheduled = False
        self.draining = False
        self.tasks = set()
        ctx.store.listeners.append(self._on_event)

    def watch(self, key, fn):
        self.handlers[key].append(fn)

    def watch_all(self, fn):
        self.any_handlers.append(fn)

    def _on_event(self, etype, key, obj, old):
        self.queue.append((etype, key, obj, old))
        self._schedule()

    def _schedule(self):
        if not self.scheduled and not self.draining:
            self.scheduled = True
            asyncio.get_running_loop().call_soon(self.drain)

    def resync(self, key, ns, name):
        """Asks the kind's controllers to look at an object again."""
        self.queue.append(("SYNC", key, (ns or "", name), None))
        self._schedule()

    def requeue_fn(self, key, obj):
        ns, name = obj["metadata"].get("namespace", ""), obj["metadata"]["name"]
        return lambda: self.resync(key, ns, name)

    def drain(self):
        self.scheduled = False
        if self.draining:
            return
        self.draining = True
        try:
            steps = 0
            while self.queue:
                etype, key, obj, old = self.queue.popleft()
                if etype != "DELETED":
                    # reconcile what is stored now, not the state the event once carried
                    where = obj if etype == "SYNC" else (obj["metadata"].get("namespace", ""), obj["metadata"]["name"])
                    obj = self.ctx.store.get(key, *where)
                    if obj is None:
                        continue
                steps += 1
                if steps > 100000:
                    log.error("controllers do not settle; dropping %d events", len(self.queue))
                    self.queue.clear()
                    break
                for fn in self.handlers.get(key, []) + self.any_handlers:
                    try:
                        fn(etype, key, obj, old) if fn in self.any_handlers else fn(etype, obj, old)
                    except Exception:
                        log.exception("controller %s failed on %s %s", getattr(fn, "__qualname__", fn), etype, key)
        finally:
            self.draining = False

    def spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task


def start(ctx):
    from . import jobs, kubelet, lifecycle, rbac, services, storage, workloads
    mgr = Manager(ctx)
    ctx.manager = mgr
    lifecycle.register(ctx, mgr)
    workloads.register(ctx, mgr)
    kubelet.register(ctx, mgr)
    jobs.register(ctx, mgr)
    services.register(ctx, mgr)
    rbac.register(ctx, mgr)
    storage.register(ctx, mgr)
    return mgr
