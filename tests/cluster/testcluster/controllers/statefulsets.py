"""The StatefulSet controller: pods <name>-<ordinal> and their claims, a ControllerRevision per
template, and rolling updates.

Each template the set has had is a ControllerRevision (<name>-<hash>, its data the template as a
strategic merge patch that replaces it, as `kubectl rollout undo` applies it); a pod carries the
name of its revision in its controller-revision-hash label. After a template change, RollingUpdate
deletes the pods of another revision one at a time, highest ordinal first and down to the
partition, each once the ones above it are running and ready again; the set makes them anew from
the update revision. OnDelete leaves pods alone until they are deleted. status.currentRevision
becomes the update revision once every pod runs it and is ready."""
import copy
import json

from ..rules import sorted_json
from .util import PODS, PVCS, deleting, owned, owner_ref, pod_from_template, pod_ready, short_hash
from .workloads import _Owner

CRS = ("apps", "controllerrevisions")
REVISION_LABEL = "controller-revision-hash"


def ordinal(pod):
    try:
        return int(pod["metadata"]["name"].rsplit("-", 1)[1])
    except (IndexError, ValueError):
        return -1


def _sorted(v):
    """v with its keys in order, as Go marshals a map: the revision's data compares byte for byte
    with what kubectl makes of a set's template."""
    if isinstance(v, dict):
        return {k: _sorted(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [_sorted(x) for x in v]
    return v


class StatefulSets(_Owner):
    def revisions(self, s):
        return sorted(owned(self.ctx.store.items(CRS, s["metadata"]["namespace"]), s),
                      key=lambda r: r.get("revision", 0))

    def update_revision(self, s, history):
        """The revision of the set's template: an equal one from the history (renumbered as the
        newest when it was not), else a new one."""
        template = copy.deepcopy(s["spec"].get("template") or {})
        data = _sorted({"spec": {"template": {**template, "$patch": "replace"}}})
        newest = history[-1].get("revision", 0) if history else 0
        equal = [r for r in history if sorted_json(r.get("data")) == sorted_json(data)]
        kind = self.kind(CRS)
        if equal:
            rev = equal[-1]
            if rev is not history[-1]:
                rev = self.ctx.objects.mutate(kind, rev, lambda o: o.__setitem__("revision", newest + 1))
            return rev
        collisions = (s.get("status") or {}).get("collisionCount", 0)
        digest = short_hash(json.dumps(data, sort_keys=True) + str(collisions))
        ns, name = s["metadata"]["namespace"], f"{s['metadata']['name']}-{digest}"
        taken = self.ctx.store.get(CRS, ns, name)
        if taken is not None:
            # a revision of that name that is not ours: the next collision count names it anew
            self.set_status(s, lambda o: o.setdefault("status", {}).__setitem__("collisionCount", collisions + 1))
            return None
        labels = dict((template.get("metadata") or {}).get("labels") or {})
        labels["controller.kubernetes.io/hash"] = digest
        meta = {"name": name, "namespace": ns, "labels": labels, "ownerReferences": [owner_ref(s)]}
        if s["metadata"].get("annotations"):
            meta["annotations"] = dict(s["metadata"]["annotations"])
        return self.ctx.objects.create(kind, {"metadata": meta, "data": data, "revision": newest + 1})

    def reconcile(self, s):
        spec, ns, name = s["spec"], s["metadata"]["namespace"], s["metadata"]["name"]
        history = self.revisions(s)
        update = self.update_revision(s, history)
        if update is None:
            return
        history = self.revisions(s)
        current = next((r for r in history if r["metadata"]["name"] == (s.get("status") or {}).get(
            "currentRevision")), update)
        replicas = spec.get("replicas", 1)
        strategy = spec.get("updateStrategy") or {}
        rolling = strategy.get("type", "RollingUpdate") == "RollingUpdate"
        partition = ((strategy.get("rollingUpdate") or {}).get("partition") or 0) if rolling else 0
        ordered = spec.get("podManagementPolicy", "OrderedReady") == "OrderedReady"
        pods = {ordinal(p): p for p in self.pods(s)}
        busy = False
        for i in range(replicas):
            pod = pods.get(i)
            if pod is None:
                if self.ctx.store.get(PODS, ns, f"{name}-{i}") is not None:
                    busy = True   # the previous incarnation is still terminating
                    if ordered:
                        break
                    continue
                rev = current if rolling and i < partition else update
                if not self.create_pod(s, i, rev):
                    busy = True
                    break
                busy = True
                if ordered:
                    break
            elif not pod_ready(pod):
                busy = True
                if ordered:
                    break
        condemned = sorted((p for i, p in pods.items() if i >= replicas), key=ordinal, reverse=True)
        if not busy or not ordered:
            for p in condemned[:1] if ordered else condemned:
                self.release_claims(s, p)
                self.ctx.objects.delete(self.kind(PODS), ns, p["metadata"]["name"])
                busy = True
        if rolling and not busy:
            for i in range(replicas - 1, partition - 1, -1):
                pod = pods.get(i)
                if pod is None:
                    break
                if pod["metadata"].get("labels", {}).get(REVISION_LABEL) != update["metadata"]["name"]:
                    self.ctx.objects.delete(self.kind(PODS), ns, pod["metadata"]["name"])
                    break
                if not pod_ready(pod):
                    break
        self.trim_history(s, current, update)
        self.report(s, current, update, replicas, rolling)

    def release_claims(self, s, pod):
        """A pod scaled away under persistentVolumeClaimRetentionPolicy.whenScaled Delete first
        becomes an owner of its template claims, so that the garbage collector removes them with
        it."""
        spec, ns = s["spec"], s["metadata"]["namespace"]
        if (spec.get("persistentVolumeClaimRetentionPolicy") or {}).get("whenScaled") != "Delete":
            return
        ref = owner_ref({"apiVersion": "v1", "kind": "Pod", **pod}, controller=False)
        for t in spec.get("volumeClaimTemplates") or []:
            claim = self.ctx.store.get(PVCS, ns, f"{t['metadata']['name']}-{pod['metadata']['name']}")
            refs = (claim or {}).get("metadata", {}).get("ownerReferences") or []
            if claim is None or any(r.get("uid") == ref["uid"] for r in refs):
                continue
            self.ctx.objects.mutate(self.kind(PVCS), claim, lambda o: o["metadata"].__setitem__(
                "ownerReferences", (o["metadata"].get("ownerReferences") or []) + [ref]))

    def create_pod(self, s, i, revision):
        spec, ns, name = s["spec"], s["metadata"]["namespace"], s["metadata"]["name"]
        pname = f"{name}-{i}"
        if not self.ctx.pacer.ready("workloads", f"{s['metadata']['uid']}/{pname}/{revision['metadata']['name']}",
                                    self.mgr.requeue_fn(self.key, s)):
            return False
        template = copy.deepcopy(revision["data"]["spec"]["template"])
        template.pop("$patch", None)
        vols = template.setdefault("spec", {}).setdefault("volumes", [])
        for t in spec.get("volumeClaimTemplates") or []:
            claim = f"{t['metadata']['name']}-{pname}"
            if self.ctx.store.get(PVCS, ns, claim) is None:
                tm = copy.deepcopy(t.get("metadata") or {})
                tm.pop("creationTimestamp", None)
                tm.update(name=claim, namespace=ns)
                tm["labels"] = {**(tm.get("labels") or {}), **((spec.get("selector") or {}).get("matchLabels") or {})}
                if (spec.get("persistentVolumeClaimRetentionPolicy") or {}).get("whenDeleted") == "Delete":
                    tm["ownerReferences"] = [owner_ref(s)]
                self.ctx.objects.create(self.kind(PVCS), {"metadata": tm, "spec": copy.deepcopy(t.get("spec") or {})})
            if not any(v.get("name") == t["metadata"]["name"] for v in vols):
                vols.append({"name": t["metadata"]["name"], "persistentVolumeClaim": {"claimName": claim}})
        pod = pod_from_template(template, ns, s, name=pname, labels={
            REVISION_LABEL: revision["metadata"]["name"], "statefulset.kubernetes.io/pod-name": pname,
            "apps.kubernetes.io/pod-index": str(i)})
        pod["spec"]["hostname"] = pname
        if spec.get("serviceName"):
            pod["spec"]["subdomain"] = spec["serviceName"]
        self.ctx.objects.create(self.kind(PODS), pod)
        return True

    def trim_history(self, s, current, update):
        live = {current["metadata"]["name"], update["metadata"]["name"]}
        live |= {(p["metadata"].get("labels") or {}).get(REVISION_LABEL) for p in self.pods(s)}
        old = [r for r in self.revisions(s) if r["metadata"]["name"] not in live]
        for r in old[:max(0, len(old) - s["spec"].get("revisionHistoryLimit", 10))]:
            self.ctx.objects.delete(self.kind(CRS), r["metadata"]["namespace"], r["metadata"]["name"])

    def report(self, s, current, update, replicas, rolling):
        ns = s["metadata"]["namespace"]
        pods = owned(self.ctx.store.items(PODS, ns), s)
        live = [p for p in pods if not deleting(p)]
        revision = lambda p: (p["metadata"].get("labels") or {}).get(REVISION_LABEL)   # noqa: E731
        ready = sum(1 for p in pods if pod_ready(p))
        counts = {"replicas": len(pods), "readyReplicas": ready, "availableReplicas": ready,
                  "currentReplicas": sum(1 for p in live if revision(p) == current["metadata"]["name"]),
                  "updatedReplicas": sum(1 for p in live if revision(p) == update["metadata"]["name"])}
        current_name = current["metadata"]["name"]
        if rolling and counts["updatedReplicas"] == counts["replicas"] and ready == counts["replicas"]:
            counts["currentReplicas"], current_name = counts["updatedReplicas"], update["metadata"]["name"]

        def status(o):
            st = o.get("status") or {}
            new = {"observedGeneration": o["metadata"].get("generation", 1), **counts,
                   "currentRevision": current_name, "updateRevision": update["metadata"]["name"],
                   "collisionCount": st.get("collisionCount", 0)}
            for k in ("readyReplicas", "currentReplicas", "updatedReplicas"):
                if not new[k]:
                    del new[k]
            o["status"] = new
        self.set_status(s, status)
