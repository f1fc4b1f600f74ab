"""Deletion and bookkeeping: garbage collection by owner references, namespace termination,
custom resource definitions, the linger switch, and what every new namespace gets."""
import base64
import collections

from .. import errors
from ..objects import LINGER_FINALIZER
from .util import NAMESPACES, deleting, set_condition

CRDS = ("apiextensions.k8s.io", "customresourcedefinitions")
CRD_FINALIZER = "customresourcecleanup.apiextensions.k8s.io"


class GarbageCollector:
    """Background deletion of dependents whose owners are gone, and the foregroundDeletion and
    orphan finalizers."""

    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.dependents_of = collections.defaultdict(set)   # owner uid -> {(key, ns, name)}
        self.owners_of = {}                                  # (key, ns, name) -> owner uids
        mgr.watch_all(self.on_event)

    def track(self, etype, key, obj):
        ident = (key, obj["metadata"].get("namespace", ""), obj["metadata"]["name"])
        for uid in self.owners_of.pop(ident, ()):
            self.dependents_of[uid].discard(ident)
            if not self.dependents_of[uid]:
                del self.dependents_of[uid]
        uids = {r.get("uid") for r in obj["metadata"].get("ownerReferences") or []} if etype != "DELETED" else ()
        if uids:
            self.owners_of[ident] = uids
            for uid in uids:
                self.dependents_of[uid].add(ident)

    def dependents(self, uid, ns):
        out = []
        for key, dns, name in sorted(self.dependents_of.get(uid, ())):
            obj = self.ctx.store.get(key, dns, name)
            if obj is not None:
                out.append((key, obj))
        return out

    def owner_alive(self, ref, ns):
        kind, _ = self.ctx.registry.by_api_version(ref.get("apiVersion", ""), ref.get("kind", ""))
        if kind is None:
            return True   # an owner of a kind we cannot look up: leave the dependent alone
        owner = self.ctx.store.get(kind.key, ns if kind.namespaced else "", ref.get("name", ""))
        return owner is not None and owner["metadata"]["uid"] == ref.get("uid")

    def on_event(self, etype, key, obj, old):
        self.track(etype, key, obj)
        meta = obj["metadata"]
        ns = meta.get("namespace", "")
        if etype == "DELETED":
            for dkey, dep in self.dependents(meta["uid"], ns):
                self.collect(dkey, dep)
            return
        if meta.get("ownerReferences") and etype == "ADDED":
            self.collect(key, obj)
        fins = meta.get("finalizers") or []
        if deleting(obj) and ("foregroundDeletion" in fins or "orphan" in fins):
            kind = self.ctx.registry.by_key(key)
            deps = self.dependents(meta["uid"], ns)
            if "orphan" in fins:
                for dkey, dep in deps:
                    dkind = self.ctx.registry.by_key(dkey)
                    self.ctx.objects.mutate(dkind, dep, lambda o: o["metadata"].__setitem__("ownerReferences", [
                        r for r in o["metadata"].get("ownerReferences") or [] if r.get("uid") != meta["uid"]]) or (
                        o["metadata"].pop("ownerReferences") if not o["metadata"]["ownerReferences"] else None))
                self.ctx.objects.remove_finalizer(kind, obj, "orphan")
            elif deps:
                for dkey, dep in deps:
                    if not deleting(dep):
                        self._delete(dkey, dep, {"propagationPolicy": "Foreground"})
            else:
                self.ctx.objects.remove_finalizer(kind, obj, "foregroundDeletion")

    def collect(self, key, obj):
        refs = obj["metadata"].get("ownerReferences") or []
        ns = obj["metadata"].get("namespace", "")
        if refs and not any(self.owner_alive(r, ns) for r in refs) and not deleting(obj):
            self._delete(key, obj, {})
        # a dependent of an owner that is going away in the foreground keeps that owner waiting
        for r in refs:
            kind, _ = self.ctx.registry.by_api_version(r.get("apiVersion", ""), r.get("kind", ""))
            if kind:
                self.mgr.resync(kind.key, ns if kind.namespaced else "", r.get("name", ""))

    def _delete(self, key, obj, options):
        kind = self.ctx.registry.by_key(key)
        if kind is None:
            return
        try:
            self.ctx.objects.delete(kind, obj["metadata"].get("namespace", ""), obj["metadata"]["name"], options)
        except errors.ApiError:
            pass


class Namespaces:
    """New namespaces get their default service account and root CA config map; a deleted
    namespace is emptied, then goes."""

    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        mgr.watch(NAMESPACES, self.on_namespace)
        mgr.watch_all(self.on_any)

    def kind(self, key):
        return self.ctx.registry.by_key(key)

    def on_any(self, etype, key, obj, old):
        ns = obj["metadata"].get("namespace")
        # a terminating namespace looks again once its last object is gone
        if etype == "DELETED" and ns and not self.ctx.store.by_namespace.get(ns):
            nso = self.ctx.store.get(NAMESPACES, "", ns)
            if nso is not None and deleting(nso):
                self.mgr.resync(NAMESPACES, "", ns)

    def on_namespace(self, etype, ns, old):
        name = ns["metadata"]["name"]
        if etype == "ADDED":
            self.populate(name)
        if etype == "DELETED" or not deleting(ns):
            return
        if not self.ctx.pacer.ready("deletion", ns["metadata"]["uid"], self.mgr.requeue_fn(NAMESPACES, ns)):
            return
        left = self.ctx.store.in_namespace(name)
        for key, obj in left:
            if not deleting(obj):
                kind = self.kind(key)
                if kind:
                    try:
                        self.ctx.objects.delete(kind, name, obj["metadata"]["name"])
                    except errors.ApiError:
                        pass
        left = self.ctx.store.in_namespace(name)

        def status(o):
            conds = o.setdefault("status", {}).setdefault("conditions", [])
            o["status"]["phase"] = "Terminating"
            remaining = sorted({k[1] for k, _ in left})
            fins = sorted({f for _, obj in left for f in obj["metadata"].get("finalizers") or []})
            set_condition(conds, "NamespaceContentRemaining", "True" if left else "False",
                          "SomeResourcesRemain" if left else "ContentRemoved",
                          "Some resources are remaining: " + ", ".join(
                              f"{r} has {sum(1 for k, _ in left if k[1] == r)} resource instances" for r in remaining)
                          if left else "All content successfully removed")
            set_condition(conds, "NamespaceFinalizersRemaining", "True" if fins else "False",
                          "SomeFinalizersRemain" if fins else "ContentHasNoFinalizers",
                          "Some content in the namespace has finalizers remaining: " + ", ".join(
                              f"{f} in {sum(1 for _, obj in left if f in (obj['metadata'].get('finalizers') or []))} "
                              "resource instances" for f in fins) if fins else "All content-preserving finalizers "
                          "finished")
            if not left:
                o.setdefault("spec", {})["finalizers"] = []
        ns = self.ctx.objects.mutate(self.kind(NAMESPACES), ns, status)
        if ns is not None and not left and not ns["metadata"].get("finalizers"):
            cur = self.ctx.store.get(NAMESPACES, "", name)
            if cur is not None:
                self.ctx.store.remove(NAMESPACES, cur)

    def populate(self, ns):
        for key, obj in ((("", "serviceaccounts"), {"metadata": {"name": "default", "namespace": ns}}),
                         (("", "configmaps"), {"metadata": {"name": "kube-root-ca.crt", "namespace": ns, "annotations": {
                             "kubernetes.io/description": "Contains a CA bundle that can be used to verify the "
                             "kube-apiserver when using internal endpoints such as the internal service IP or "
                             "kubernetes.default.svc. No other usage is guaranteed across distributions of "
                             "Kubernetes clusters."}}, "data": {"ca.crt": self.ctx.ca_pem}})):
            if self.ctx.store.get(key, ns, obj["metadata"]["name"]) is None:
                try:
                    self.ctx.objects.create(self.kind(key), obj)
                except errors.ApiError:
                    pass


class Definitions:
    """Custom resource definitions: served as soon as they are stored, accepted and established,
    and their resources removed before they go."""

    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        mgr.watch(CRDS, self.on_crd)
        ctx.store.listeners.insert(0, self.serve)   # before any client can hear of the definition

    def serve(self, etype, key, obj, old):
        if key != CRDS:
            return
        if etype == "DELETED":
            self.ctx.registry.drop_crd(obj)
        else:
            self.ctx.registry.set_crd(obj)

    def on_crd(self, etype, crd, old):
        if etype == "DELETED":
            return
        kind = self.ctx.registry.by_key(CRDS)
        if etype == "ADDED" and CRD_FINALIZER not in (crd["metadata"].get("finalizers") or []) and not deleting(crd):
            crd = self.ctx.objects.mutate(kind, crd, lambda o: o["metadata"].setdefault("finalizers", []).append(
                CRD_FINALIZER))
        if deleting(crd):
            spec = crd["spec"]
            ckind = self.ctx.registry.by_key((spec["group"], spec["names"]["plural"]))
            if ckind is not None:
                for obj in list(self.ctx.store.items(ckind.key)):
                    if not deleting(obj):
                        try:
                            self.ctx.objects.delete(ckind, obj["metadata"].get("namespace", ""), obj["metadata"]["name"])
                        except errors.ApiError:
                            pass
                if self.ctx.store.items(ckind.key):
                    return
            self.ctx.objects.remove_finalizer(kind, crd, CRD_FINALIZER)
            return

        def status(o):
            st = o.setdefault("status", {})
            conds = st.setdefault("conditions", [])
            set_condition(conds, "NamesAccepted", "True", "NoConflicts", "no conflicts found")
            set_condition(conds, "Established", "True", "InitialNamesAccepted", "the initial names have been accepted")
            st["acceptedNames"] = {k: v for k, v in o["spec"]["names"].items()}
            storage = [v["name"] for v in o["spec"].get("versions") or [] if v.get("storage")]
            st["storedVersions"] = sorted(set(st.get("storedVersions") or []) | set(storage))
        self.ctx.objects.mutate(kind, crd, status, subresource="status")


class Linger:
    """Objects a test asked to linger keep a finalizer for a while, or until released."""

    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.timers = {}
        mgr.watch_all(self.on_event)

    def on_event(self, etype, key, obj, old):
        meta = obj["metadata"]
        if etype == "DELETED" or LINGER_FINALIZER not in (meta.get("finalizers") or []):
            self.timers.pop(meta["uid"], None)
            return
        if meta["uid"] in self.timers:
            return
        kind = self.ctx.registry.by_key(key)
        rule = self.ctx.objects.linger_rule(kind, obj) or {}
        seconds = rule.get("seconds")
        if seconds is None:
            self.timers[meta["uid"]] = None
            return
        import asyncio
        ns, name = meta.get("namespace", ""), meta["name"]
        self.timers[meta["uid"]] = asyncio.get_running_loop().call_later(float(seconds), self.release_one, key, ns, name)

    def release_one(self, key, ns, name):
        obj = self.ctx.store.get(key, ns, name)
        kind = self.ctx.registry.by_key(key)
        if obj is not None and kind is not None:
            self.ctx.objects.remove_finalizer(kind, obj, LINGER_FINALIZER)

    def release_all(self):
        n = 0
        for key, objs in list(self.ctx.store.objects.items()):
            for (ns, name), obj in list(objs.items()):
                if LINGER_FINALIZER in (obj["metadata"].get("finalizers") or []):
                    self.release_one(key, ns, name)
                    n += 1
        for t in self.timers.values():
            if t is not None:
                t.cancel()
        self.timers.clear()
        return n


class ServiceAccountTokens:
    """Fills secrets of type kubernetes.io/service-account-token with a working token, and with the
    sa_token_secrets switch gives every service account one, as clusters before 1.24 did."""
    TYPE = "kubernetes.io/service-account-token"

    def __init__(self, ctx, mgr):
        self.ctx = ctx
        mgr.watch(("", "secrets"), self.on_secret)
        mgr.watch(("", "serviceaccounts"), self.on_account)

    def on_secret(self, etype, secret, old):
        ann = secret["metadata"].get("annotations") or {}
        name = ann.get("kubernetes.io/service-account.name")
        if etype == "DELETED" or secret.get("type") != self.TYPE or not name or (secret.get("data") or {}).get("token"):
            return
        ns = secret["metadata"]["namespace"]
        sa = self.ctx.store.get(("", "serviceaccounts"), ns, name)
        if sa is None:
            return
        token = self.ctx.service_account_token(ns, name)

        def fill(o):
            o.setdefault("data", {}).update({k: base64.b64encode(v.encode()).decode() for k, v in (
                ("token", token), ("ca.crt", self.ctx.ca_pem), ("namespace", ns))})
            o["metadata"].setdefault("annotations", {})["kubernetes.io/service-account.uid"] = sa["metadata"]["uid"]
        self.ctx.objects.mutate(self.ctx.registry.by_key(("", "secrets")), secret, fill)

    def on_account(self, etype, sa, old):
        if etype == "DELETED" or not self.ctx.config.switches.get("sa_token_secrets") or sa.get("secrets") or \
                deleting(sa):
            return
        ns, name = sa["metadata"]["namespace"], sa["metadata"]["name"]
        secret = self.ctx.objects.create(self.ctx.registry.by_key(("", "secrets")), {
            "metadata": {"generateName": f"{name}-token-", "namespace": ns,
                         "annotations": {"kubernetes.io/service-account.name": name}}, "type": self.TYPE})
        self.ctx.objects.mutate(self.ctx.registry.by_key(("", "serviceaccounts")), sa,
                                lambda o: o.__setitem__("secrets", [{"name": secret["metadata"]["name"]}]))


def register(ctx, mgr):
    ctx.linger = Linger(ctx, mgr)
    Definitions(ctx, mgr)
    GarbageCollector(ctx, mgr)
    Namespaces(ctx, mgr)
    ServiceAccountTokens(ctx, mgr)
