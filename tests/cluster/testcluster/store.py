"""The object store: objects by kind, namespace and name, a global resourceVersion and an event
history that watches replay from."""
import asyncio
import collections
import copy


class Store:
    HISTORY = 10000

    def __init__(self):
        self.objects = collections.defaultdict(dict)   # (group, plural) -> {(ns, name): obj}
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

    def namespaces_in_use(self, ns):
        return [(key, obj) for key, objs in self.objects.items() for (n, _), obj in objs.items() if n == ns]

    def commit(self, key, obj, old):
        """Stores obj (ADDED or MODIFIED) with a fresh resourceVersion; returns it."""
        self.rv += 1
        obj["metadata"]["resourceVersion"] = str(self.rv)
        meta = obj["metadata"]
        self.objects[key][(meta.get("namespace", ""), meta["name"])] = obj
        self._emit("MODIFIED" if old else "ADDED", key, obj, old)
        return obj

    def remove(self, key, obj):
        meta = obj["metadata"]
        self.objects[key].pop((meta.get("namespace", ""), meta["name"]), None)
        self.rv += 1
        gone = copy.deepcopy(obj)
        gone["metadata"]["resourceVersion"] = str(self.rv)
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
