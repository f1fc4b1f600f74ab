"""The generic object lifecycle over the store: create, update, delete with the server-set fields,
preconditions, finalizers and graceful deletion of kube-apiserver. REST handlers and controllers
both go through here; objects are in their kind's storage shape."""
import calendar
import copy
import random
import time
import uuid

from . import errors, rules

LINGER_FINALIZER = "testcluster.io/linger"
CONTROLLER = "kube-controller-manager"


def now(later=0):
    """The time as the API writes it, `later` seconds from now."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + later))


def seconds(stamp):
    """The seconds since the epoch of a time as the API writes it."""
    return calendar.timegm(time.strptime(stamp[:19] + "Z", "%Y-%m-%dT%H:%M:%SZ"))


def random_suffix(n=5):
    return "".join(random.choice(rules.ALPHABET) for _ in range(n))


def fieldset(v, top=True):
    """A FieldsV1 set covering every field of v (lists keyed by name where items have one)."""
    if isinstance(v, dict):
        out = {} if top else {".": {}}
        out.update({f"f:{k}": fieldset(x, False) for k, x in v.items()})
        return out if v else {}
    if isinstance(v, list) and v and all(isinstance(i, dict) and "name" in i for i in v):
        return {'k:{"name":"%s"}' % i["name"]: fieldset(i, False) for i in v}
    return {}


class Objects:
    def __init__(self, store, registry, config):
        self.store, self.registry, self.config = store, registry, config
        self._ips = 1
        self._node_ports = 30000
        self.lingering = []     # linger rules: dicts kind/namespace/name/seconds

    # ---- context used by the kind rules ----
    def allocate_ip(self):
        self._ips += 1
        return f"10.96.{self._ips // 250}.{self._ips % 250 + 1}"

    def allocate_node_port(self):
        self._node_ports += 1
        return self._node_ports

    def default_storage_class(self):
        for sc in self.store.items(("storage.k8s.io", "storageclasses")):
            ann = sc["metadata"].get("annotations") or {}
            if ann.get("storageclass.kubernetes.io/is-default-class") == "true":
                return sc["metadata"]["name"]
        return None

    def namespace_annotations(self, meta):
        if self.config.switches.get("openshift"):
            ann = meta.setdefault("annotations", {})
            n = 1000000000 + 10000 * (len(self.store.items(("", "namespaces"))) + 1)
            ann.setdefault("openshift.io/sa.scc.supplemental-groups", f"{n}/10000")
            ann.setdefault("openshift.io/sa.scc.uid-range", f"{n}/10000")
            ann.setdefault("openshift.io/sa.scc.mcs", "s0:c26,c5")

    # ---- reads ----
    def get(self, kind, ns, name):
        obj = self.store.get(kind.key, ns if kind.namespaced else "", name)
        if obj is None:
            raise errors.not_found(kind.plural, kind.group, name)
        return obj

    def find(self, kind_key, ns, name):
        return self.store.get(kind_key, ns or "", name)

    # ---- writes ----
    def create(self, kind, obj, manager=CONTROLLER, dry_run=False, keep_status=False, operation="Update"):
        obj = copy.deepcopy(obj)
        meta = obj.setdefault("metadata", {})
        obj["apiVersion"], obj["kind"] = kind.api_version(kind.storage), kind.kind
        if not meta.get("name") and meta.get("generateName"):
            for _ in range(20):
                meta["name"] = meta["generateName"] + random_suffix()
                if not self.store.get(kind.key, meta.get("namespace", ""), meta["name"]):
                    break
        name = meta.get("name") or ""
        if not name:
            raise errors.invalid(kind.kind, kind.group, "", [("metadata.name", "Required value: name or "
                                                              "generateName is required")])
        bad = rules.check_name(kind, name)
        if bad:
            raise errors.invalid(kind.kind, kind.group, name, [("metadata.name", bad)])
        ns = meta.get("namespace", "")
        if kind.namespaced:
            nso = self.store.get(("", "namespaces"), "", ns)
            if nso is None:
                raise errors.not_found("namespaces", "", ns)
            if nso["metadata"].get("deletionTimestamp"):
                raise errors.forbidden(f"{kind.plural} \"{name}\" is forbidden: "
                                       f"unable to create new content in namespace {ns} because it is being "
                                       f"terminated", kind.plural, kind.group, name)
        else:
            meta.pop("namespace", None)
        if self.store.get(kind.key, ns, name) is not None:
            raise errors.already_exists(kind.plural, kind.group, name)
        # kube-apiserver gives the object its uid before validation, which may use it
        meta["uid"] = str(uuid.uuid4())
        r = rules.rules(kind)
        if r.prepare:
            r.prepare(obj, self)
        if r.defaults:
            r.defaults(obj, self)
        if r.validate:
            causes = r.validate(obj)
            if causes:
                raise errors.invalid(kind.kind, kind.group, name, causes)
        if r.admit:
            r.admit(obj, self)
        if kind.status and not keep_status:
            obj.pop("status", None)
            if r.status:
                obj["status"] = r.status(obj)
        for k in ("deletionTimestamp", "deletionGracePeriodSeconds", "selfLink"):
            meta.pop(k, None)
        meta["creationTimestamp"] = now()
        if kind.generation:
            meta["generation"] = 1
        else:
            meta.pop("generation", None)
        self._admit_finalizers(kind, obj)
        self._manage(obj, manager, operation, kind, None)
        if dry_run:
            meta["resourceVersion"] = ""
            return obj
        return self.store.commit(kind.key, obj, None)

    def _admit_finalizers(self, kind, obj):
        fin = {("", "persistentvolumeclaims"): "kubernetes.io/pvc-protection",
               ("", "persistentvolumes"): "kubernetes.io/pv-protection"}.get(kind.key)
        if fin:
            lst = obj["metadata"].setdefault("finalizers", [])
            if fin not in lst:
                lst.append(fin)

    def _manage(self, obj, manager, operation, kind, subresource):
        if not manager:
            return
        meta = obj["metadata"]
        body = {k: v for k, v in obj.items() if k not in ("apiVersion", "kind", "metadata")}
        if subresource == "status":
            body = {"status": obj.get("status")} if obj.get("status") else {}
        elif kind.status:
            body.pop("status", None)
        fmeta = {k: meta[k] for k in ("labels", "annotations", "finalizers", "ownerReferences") if meta.get(k)}
        fields = fieldset({**({"metadata": fmeta} if fmeta else {}), **body})
        entries = [e for e in meta.get("managedFields") or []
                   if not (e.get("manager") == manager and e.get("operation") == operation
                           and e.get("subresource") == subresource)]
        if fields:
            entry = {"manager": manager, "operation": operation, "apiVersion": obj["apiVersion"],
                     "time": now(), "fieldsType": "FieldsV1", "fieldsV1": fields}
            if subresource:
                entry["subresource"] = subresource
            entries.append(entry)
        meta["managedFields"] = entries

    def update(self, kind, obj, manager=CONTROLLER, subresource=None, dry_run=False, check_rv=True,
               operation="Update"):
        meta = obj.get("metadata") or {}
        ns = meta.get("namespace", "") if kind.namespaced else ""
        cur = self.store.get(kind.key, ns, meta.get("name", ""))
        if cur is None:
            raise errors.not_found(kind.plural, kind.group, meta.get("name", ""))
        rv = meta.get("resourceVersion")
        if check_rv and rv and rv != cur["metadata"]["resourceVersion"]:
            raise errors.conflict(kind.plural, kind.group, meta["name"])
        if meta.get("uid") and meta["uid"] != cur["metadata"]["uid"]:
            raise errors.conflict(kind.plural, kind.group, meta["name"],
                                  f"Precondition failed: UID in precondition: {meta['uid']}, UID in object meta: "
                                  f"{cur['metadata']['uid']}")
        if subresource == "status":
            new = copy.deepcopy(cur)
            if "status" in obj:
                new["status"] = copy.deepcopy(obj["status"])
        else:
            new = copy.deepcopy(obj)
            new["apiVersion"], new["kind"] = cur["apiVersion"], cur["kind"]
            nm = new.setdefault("metadata", {})
            for k in ("uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
                      "generation", "managedFields", "namespace", "name"):
                if k in cur["metadata"]:
                    nm[k] = cur["metadata"][k]
                else:
                    nm.pop(k, None)
            if kind.status:
                if "status" in cur:
                    new["status"] = copy.deepcopy(cur["status"])
                else:
                    new.pop("status", None)
            if cur["metadata"].get("deletionTimestamp"):
                added = set(nm.get("finalizers") or []) - set(cur["metadata"].get("finalizers") or [])
                if added:
                    raise errors.invalid(kind.kind, kind.group, nm["name"], [
                        ("metadata.finalizers", "Forbidden: no new finalizers can be added if the object is being "
                         "deleted, found new finalizers " + str(sorted(added)).replace("'", '"'))])
            r = rules.rules(kind)
            if r.defaults:
                r.defaults(new, self)
            if r.immutable:
                causes = r.immutable(cur, new)
                if causes:
                    raise errors.invalid(kind.kind, kind.group, nm["name"], causes)
            if r.validate:
                causes = r.validate(new)
                if causes:
                    raise errors.invalid(kind.kind, kind.group, nm["name"], causes)
        new["metadata"]["resourceVersion"] = cur["metadata"]["resourceVersion"]
        if _same(cur, new):
            return cur
        if kind.generation and _spec_of(cur) != _spec_of(new):
            new["metadata"]["generation"] = cur["metadata"].get("generation", 1) + 1
        self._manage(new, manager, operation, kind, subresource)
        if dry_run:
            return new
        self.store.commit(kind.key, new, cur)
        return self._maybe_remove(kind, new)

    def _maybe_remove(self, kind, obj):
        meta = obj["metadata"]
        if meta.get("deletionTimestamp") and not meta.get("finalizers"):
            if kind.key == ("", "namespaces") and (obj.get("spec") or {}).get("finalizers"):
                return obj
            if kind.key == ("", "pods") and meta.get("deletionGracePeriodSeconds"):
                return obj
            self.store.remove(kind.key, obj)
        return obj

    def delete(self, kind, ns, name, options=None, dry_run=False):
        """Returns (object, removed)."""
        options = options or {}
        cur = self.get(kind, ns, name)
        pre = options.get("preconditions") or {}
        if pre.get("uid") and pre["uid"] != cur["metadata"]["uid"]:
            raise errors.conflict(kind.plural, kind.group, name,
                                  f"Precondition failed: UID in precondition: {pre['uid']}, UID in object meta: "
                                  f"{cur['metadata']['uid']}")
        if pre.get("resourceVersion") and pre["resourceVersion"] != cur["metadata"]["resourceVersion"]:
            raise errors.conflict(kind.plural, kind.group, name,
                                  f"Precondition failed: ResourceVersion in precondition: {pre['resourceVersion']}, "
                                  f"ResourceVersion in object meta: {cur['metadata']['resourceVersion']}")
        new = _with_own_meta(cur)
        meta = new["metadata"]
        fins = meta.setdefault("finalizers", [])
        policy = options.get("propagationPolicy")
        if options.get("orphanDependents") is not None and not policy:
            policy = "Orphan" if options["orphanDependents"] else "Background"
        already = bool(meta.get("deletionTimestamp"))
        if policy == "Orphan" and "orphan" not in fins:
            fins.append("orphan")
        elif policy == "Foreground" and "foregroundDeletion" not in fins:
            fins.append("foregroundDeletion")
        if not already and self.linger_rule(kind, new) is not None:
            fins.append(LINGER_FINALIZER)
        graceful = False
        grace = options.get("gracePeriodSeconds")
        if grace is not None and grace < 0:
            grace = 1
        if kind.key == ("", "pods") and not already:
            if grace is None:
                grace = (new.get("spec") or {}).get("terminationGracePeriodSeconds", 30)
            if grace and (new.get("spec") or {}).get("nodeName") and \
                    (new.get("status") or {}).get("phase") not in ("Succeeded", "Failed"):
                # The pod is to be gone by the end of its grace period.
                meta["deletionGracePeriodSeconds"] = grace
                meta["deletionTimestamp"] = now(grace)
                graceful = True
        elif kind.key == ("", "pods") and meta.get("deletionGracePeriodSeconds"):
            # A pod already in its grace period: a delete may only shorten it, moving the deletion
            # time back by the difference, never into the past.
            current = meta["deletionGracePeriodSeconds"]
            if grace is None or grace >= current:
                return cur, False
            due = seconds(meta["deletionTimestamp"]) - current + grace
            if due < time.time():
                due = time.time()
                if grace:
                    grace = 1
            meta["deletionTimestamp"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(due))
            meta["deletionGracePeriodSeconds"] = grace
            graceful = grace > 0
        if kind.key == ("", "namespaces"):
            graceful = bool((new.get("spec") or {}).get("finalizers"))
            if not already:
                new["status"] = {**(new.get("status") or {}), "phase": "Terminating"}
        if not fins:
            meta.pop("finalizers", None)
        if fins or graceful:
            if already and new == cur:
                return cur, False
            if not already:
                meta.setdefault("deletionTimestamp", now())
                meta.setdefault("deletionGracePeriodSeconds", 0)
            if dry_run:
                return new, False
            self.store.commit(kind.key, new, cur)
            return new, False
        if dry_run:
            return cur, True
        return self.store.remove(kind.key, cur), True

    def finish_termination(self, kind, obj):
        """Ends a graceful deletion (a pod whose grace period is over)."""
        cur = self.store.get(kind.key, obj["metadata"].get("namespace", ""), obj["metadata"]["name"])
        if cur is None or not cur["metadata"].get("deletionTimestamp"):
            return
        new = _with_own_meta(cur)
        # The kubelet's last delete asks a grace of 0; a pod held by finalizers keeps that 0,
        # which is how the rest of the cluster tells a pod the kubelet is done with.
        new["metadata"]["deletionGracePeriodSeconds"] = 0
        if new["metadata"].get("finalizers"):
            self.store.commit(kind.key, new, cur)
        else:
            self.store.remove(kind.key, cur)

    # ---- helpers for controllers ----
    def mutate(self, kind, obj, fn, subresource=None, meta_only=False):
        """Applies fn to a copy of the current object and writes it back as the controller.
        With meta_only, fn changes nothing but metadata, and only that is copied."""
        cur = self.store.get(kind.key, obj["metadata"].get("namespace", ""), obj["metadata"]["name"])
        if cur is None:
            return None
        new = _with_own_meta(cur) if meta_only else copy.deepcopy(cur)
        if fn(new) is False or new == cur:
            return cur
        if subresource == "status" or new.get("spec") == cur.get("spec"):
            self._manage(new, CONTROLLER, "Update", kind, "status" if kind.status and
                         new.get("status") != cur.get("status") else None)
        if kind.generation and _spec_of(cur) != _spec_of(new):
            new["metadata"]["generation"] = cur["metadata"].get("generation", 1) + 1
        self.store.commit(kind.key, new, cur)
        return self._maybe_remove(kind, new)

    def remove_finalizer(self, kind, obj, finalizer):
        def drop(o):
            fins = o["metadata"].get("finalizers") or []
            if finalizer not in fins:
                return False
            fins.remove(finalizer)
            if not fins:
                o["metadata"].pop("finalizers")
        return self.mutate(kind, obj, drop, meta_only=True)

    def linger_rule(self, kind, obj):
        meta = obj["metadata"]
        for rule in self.lingering:
            if rule.get("kind") not in (kind.plural, kind.kind, None):
                continue
            if rule.get("namespace") not in (None, meta.get("namespace", "")):
                continue
            if rule.get("name") not in (None, meta["name"]):
                continue
            return rule
        return None


def _with_own_meta(obj):
    """A copy that shares everything but metadata with obj (stored objects are never edited in place)."""
    return {**obj, "metadata": copy.deepcopy(obj["metadata"])}


def _spec_of(obj):
    return {k: v for k, v in obj.items() if k not in ("metadata", "status", "apiVersion", "kind")}


def _same(a, b):
    strip = ("managedFields", "resourceVersion")
    ma = {k: v for k, v in a["metadata"].items() if k not in strip}
    mb = {k: v for k, v in b["metadata"].items() if k not in strip}
    return ma == mb and _spec_of(a) == _spec_of(b) and a.get("status") == b.get("status")
