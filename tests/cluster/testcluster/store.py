"""The object store: objects by kind, namespace and name, a global resourceVersion and an event
history that watches replay from."""
import asyncio
import collections


class Store:
    HISTORY = 10000

    def __init__(self):
        self.objects = collections.defaultdict(dict)   # (group, plural) -> {(ns, name): obj}
        self.by_namespace = collections.defaultdict(set)   # ns -> {(key, name)} of namespaced objects
        self.rv = 1000
        self.history = collections.deque(maxlen=self.HISTORY)   # (rv, key, type, obj)
        self.listeners = []      # callables(type, key, obj, old), called after each commit
        self.watchers = set()    # asyncio queues of open watches

    def get(self, key, ns, name):
        return self.objects[key].get((ns or "", name))

    def items(self, key, ns=None):
        objs = self.objects[key]
        keys = sorted(objs) if ns is None else sorted(k for k in objs if k[0] == ns)
        return [objs[k] for k in keys]

    def in_namespace(self, ns):
        """[(key, obj)] of the objects that live in namespace ns."""
        return [(key, self.objects[key][(ns, name)]) for key, name in sorted(self.by_namespace.get(ns, ()))]

    def commit(self, key, obj, old):
        """Stores obj (ADDED or MODIFIED) with a fresh resourceVersion; returns it."""
        self.rv += 1
        obj["metadata"]["resourceVersion"] = str(self.rv)
        meta = obj["metadata"]
        ns = meta.get("namespace", "")
        self.objects[key][(ns, meta["name"])] = obj
        if ns:
            self.by_namespace[ns].add((key, meta["name"]))
        self._emit("MODIFIED" if old else "ADDED", key, obj, old)
        return obj

    def remove(self, key, obj):
        meta = obj["metadata"]
        ns = meta.get("namespace", "")
        self.objects[key].pop((ns, meta["name"]), None)
        if ns:
            self.by_namespace[ns].discard((key, meta["name"]))
            if not self.by_namespace[ns]:
                del self.by_namespace[ns]
        self.rv += 1
        gone = {**obj, "metadata": {**obj["metadata"], "resourceVersion": str(self.rv)}}
        self._emit("DELETED", key, gone, obj)
        return gone

    def _emit(self, etype, key, obj, old):
        self.history.append((self.rv, key, etype, obj, old))
        for q in list(self.watchers):
            q.put_nowait((self.rv, key, etype, obj, old))
        for fn in self.listeners:
            fn(etype, key, obj, old)

    def since(self, rv):
        """Events after rv, or None when the history no longer reaches back that far."""
        full = len(self.history) == self.history.maxlen
        if full and rv < self.history[0][0] - 1:
            return None
        return [e for e in self.history if e[0] > rv]

    def watch_queue(self):
        q = asyncio.Queue()
        self.watchers.add(q)
        return q

    def unwatch(self, q):
        self.watchers.discard(q)
