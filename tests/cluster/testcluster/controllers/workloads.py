"""The scheduler, and the owners that make pods: ReplicaSets, ReplicationControllers,
Deployments, DaemonSets and OpenShift DeploymentConfigs (StatefulSets have a module of their own)."""
import collections
import copy
import json

from .. import rules
from .util import (NODE_NAME, PODS, PVCS, SCS, controller_ref, deleting, drop_zero, owned, owner_ref,
                   pod_from_template, pod_ready, set_condition, short_hash)

RS, RC = ("apps", "replicasets"), ("", "replicationcontrollers")
DEPLOY, STS, DS = ("apps", "deployments"), ("apps", "statefulsets"), ("apps", "daemonsets")
DC = ("apps.openshift.io", "deploymentconfigs")
OWNER_KINDS = {("apps/v1", "ReplicaSet"): RS, ("v1", "ReplicationController"): RC, ("apps/v1", "StatefulSet"): STS,
               ("apps/v1", "DaemonSet"): DS}


class Scheduler:
    """Puts pods on the node once every claim they mount is bound (the kubelet takes over from
    there), and tells the owners of pods about them."""

    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.waiting = collections.defaultdict(set)   # (namespace, claim) -> pods that wait for it
        mgr.watch(PODS, self.on_pod)
        mgr.watch(PVCS, self.on_claim)

    def kind(self):
        return self.ctx.registry.by_key(PODS)

    def on_claim(self, etype, pvc, old):
        ns, name = pvc["metadata"].get("namespace", ""), pvc["metadata"]["name"]
        for pod in self.waiting.pop((ns, name), ()):
            self.mgr.resync(PODS, ns, pod)

    def on_pod(self, etype, pod, old):
        ref = controller_ref(pod)
        if ref:
            key = OWNER_KINDS.get((ref.get("apiVersion"), ref.get("kind")))
            if key:
                self.mgr.resync(key, pod["metadata"].get("namespace", ""), ref["name"])
        if etype == "DELETED" or deleting(pod) or pod["spec"].get("nodeName"):
            return
        if (pod.get("status") or {}).get("phase") != "Pending":
            return
        problem = self.unschedulable(pod)
        if problem:
            for claim in claims_of(pod):
                self.waiting[(pod["metadata"]["namespace"], claim)].add(pod["metadata"]["name"])
            message = (f"0/1 nodes are available: {problem}. preemption: 0/1 nodes are available: "
                       "1 Preemption is not helpful for scheduling.")

            def unsched(p):
                conds = p.setdefault("status", {}).setdefault("conditions", [])
                set_condition(conds, "PodScheduled", "False", "Unschedulable", message, probe=True)
            self.ctx.objects.mutate(self.kind(), pod, unsched)
            # as kube-scheduler tells why, each time it tries
            self.ctx.record_event(pod, "Warning", "FailedScheduling", message, "default-scheduler")
            return
        self.ctx.objects.mutate(self.kind(), pod, self.schedule)
        self.ctx.record_event(pod, "Normal", "Scheduled", f"Successfully assigned {pod['metadata']['namespace']}/"
                              f"{pod['metadata']['name']} to {NODE_NAME}", "default-scheduler")

    def unschedulable(self, pod):
        ns = pod["metadata"]["namespace"]
        for claim in claims_of(pod):
            pvc = self.ctx.store.get(PVCS, ns, claim)
            if pvc is None:
                return f'persistentvolumeclaim "{claim}" not found'
            if deleting(pvc):
                return f'persistentvolumeclaim "{claim}" is being deleted'
            if (pvc.get("status") or {}).get("phase") != "Bound":
                sc = self.ctx.store.get(SCS, "", (pvc.get("spec") or {}).get("storageClassName") or "")
                if sc and sc.get("volumeBindingMode") == "WaitForFirstConsumer":
                    ann = pvc["metadata"].get("annotations") or {}
                    if ann.get("volume.kubernetes.io/selected-node") != NODE_NAME:
                        self.ctx.objects.mutate(self.ctx.registry.by_key(PVCS), pvc, lambda c: c["metadata"].setdefault(
                            "annotations", {}).__setitem__("volume.kubernetes.io/selected-node", NODE_NAME))
                    return "waiting for the volume of a first consumer to be provisioned"
                return "pod has unbound immediate PersistentVolumeClaims"
        return None

    def schedule(self, pod):
        pod["spec"]["nodeName"] = NODE_NAME
        set_condition(pod.setdefault("status", {}).setdefault("conditions", []), "PodScheduled", "True", probe=True)


def claims_of(pod):
    return [v["persistentVolumeClaim"]["claimName"] for v in (pod.get("spec") or {}).get("volumes") or []
            if isinstance(v.get("persistentVolumeClaim"), dict) and v["persistentVolumeClaim"].get("claimName")]


class _Owner:
    """Common steps of the controllers that own pods or replica sets."""

    def __init__(self, ctx, mgr, key):
        self.ctx, self.mgr, self.key = ctx, mgr, key
        mgr.watch(key, self.on_event)

    def kind(self, key=None):
        return self.ctx.registry.by_key(key or self.key)

    def on_event(self, etype, obj, old):
        if etype == "DELETED" or deleting(obj):
            return
        if self.kind() is None:
            return
        self.reconcile(obj)

    def pods(self, obj):
        return [p for p in owned(self.ctx.store.items(PODS, obj["metadata"]["namespace"]), obj) if not deleting(p)]

    def create_pods(self, obj, count, template, generate, labels=None):
        step = f"{obj['metadata']['uid']}/{obj['metadata'].get('generation', 1)}/{count}"
        if count <= 0 or not self.ctx.pacer.ready("workloads", step, self.mgr.requeue_fn(self.key, obj)):
            return
        for _ in range(count):
            self.ctx.objects.create(self.kind(PODS), pod_from_template(template, obj["metadata"]["namespace"], obj,
                                                                       generate=generate, labels=labels))

    def trim_pods(self, pods, desired):
        extra = sorted(pods, key=lambda p: (pod_ready(p), p["metadata"]["creationTimestamp"]))[:len(pods) - desired]
        for p in extra:
            self.ctx.objects.delete(self.kind(PODS), p["metadata"]["namespace"], p["metadata"]["name"])

    def set_status(self, obj, fn):
        self.ctx.objects.mutate(self.kind(), obj, fn, subresource="status")


class ReplicaSets(_Owner):
    """ReplicaSets and ReplicationControllers keep spec.replicas pods from their template."""

    def reconcile(self, rs):
        spec = rs.get("spec") or {}
        desired = spec.get("replicas", 1)
        pods = self.pods(rs)
        if len(pods) < desired:
            self.create_pods(rs, desired - len(pods), spec.get("template") or {}, rs["metadata"]["name"] + "-")
        elif len(pods) > desired:
            self.trim_pods(pods, desired)
        pods = self.pods(rs)
        ready = sum(1 for p in pods if pod_ready(p))

        def status(o):
            st = {"replicas": len(pods), "fullyLabeledReplicas": len(pods), "readyReplicas": ready,
                  "availableReplicas": ready, "observedGeneration": o["metadata"].get("generation", 1)}
            o["status"] = drop_zero(st, "fullyLabeledReplicas", "readyReplicas", "availableReplicas")
        self.set_status(rs, status)


class Deployments(_Owner):
    def reconcile(self, d):
        spec = d["spec"]
        ns = d["metadata"]["namespace"]
        template = spec.get("template") or {}
        h = rules.template_hash(template)
        name = f"{d['metadata']['name']}-{h}"
        sets = owned(self.ctx.store.items(RS, ns), d)
        rskind = self.kind(RS)
        new = next((s for s in sets if s["metadata"]["name"] == name), None)
        # the new set's revision follows every other one: a template seen before (rollout undo)
        # gets the next number, and its old one goes into its revision history
        revision = 1 + max([_revision(s) for s in sets if s is not new] or [0])
        replicas = spec.get("replicas", 1)
        ann = {"deployment.kubernetes.io/desired-replicas": str(replicas),
               "deployment.kubernetes.io/max-replicas": str(replicas + 1)}
        if new is None:
            labels = {**((template.get("metadata") or {}).get("labels") or {}), "pod-template-hash": h}
            t = copy.deepcopy(template)
            t.setdefault("metadata", {})["labels"] = labels
            sel = copy.deepcopy(spec.get("selector") or {})
            sel.setdefault("matchLabels", {})["pod-template-hash"] = h
            new = self.ctx.objects.create(rskind, {
                "metadata": {"name": name, "namespace": ns, "labels": labels, "ownerReferences": [owner_ref(d)],
                             "annotations": {**ann, "deployment.kubernetes.io/revision": str(revision)}},
                "spec": {"replicas": replicas, "minReadySeconds": spec.get("minReadySeconds", 0),
                         "selector": sel, "template": t}})
        elif new["spec"].get("replicas") != replicas or _revision(new) < revision:
            def scale(o):
                o["spec"]["replicas"] = replicas
                a = o["metadata"].setdefault("annotations", {})
                a.update(ann)
                if _revision(o) < revision:
                    if _revision(o):
                        history = [h for h in a.get("deployment.kubernetes.io/revision-history", "").split(",") if h]
                        a["deployment.kubernetes.io/revision-history"] = ",".join(history + [str(_revision(o))])
                    a["deployment.kubernetes.io/revision"] = str(revision)
            new = self.ctx.objects.mutate(rskind, new, scale)
        for s in sets:
            if s["metadata"]["name"] != name and s["spec"].get("replicas", 0) != 0:
                self.ctx.objects.mutate(rskind, s, lambda o: o["spec"].__setitem__("replicas", 0))
        old = sorted((s for s in sets if s["metadata"]["name"] != name and not s["spec"].get("replicas")),
                     key=lambda s: s["metadata"]["creationTimestamp"])
        for s in old[:max(0, len(old) - spec.get("revisionHistoryLimit", 10))]:
            self.ctx.objects.delete(rskind, ns, s["metadata"]["name"])
        sets = owned(self.ctx.store.items(RS, ns), d)
        total = sum((s.get("status") or {}).get("replicas", 0) for s in sets)
        ready = sum((s.get("status") or {}).get("readyReplicas", 0) for s in sets)
        updated = (new.get("status") or {}).get("replicas", 0)
        rev = (new["metadata"].get("annotations") or {}).get("deployment.kubernetes.io/revision", "1")
        if (d["metadata"].get("annotations") or {}).get("deployment.kubernetes.io/revision") != rev:
            self.ctx.objects.mutate(self.kind(), d, lambda o: o["metadata"].setdefault("annotations", {}).__setitem__(
                "deployment.kubernetes.io/revision", rev))

        def status(o):
            st = o.get("status") or {}
            conds = list(st.get("conditions") or [])
            avail = ready >= replicas
            set_condition(conds, "Available", "True" if avail else "False",
                          "MinimumReplicasAvailable" if avail else "MinimumReplicasUnavailable",
                          "Deployment has minimum availability." if avail else
                          "Deployment does not have minimum availability.", update_time=True)
            done = updated == replicas and ready == replicas and total == replicas
            set_condition(conds, "Progressing", "True", "NewReplicaSetAvailable" if done else "ReplicaSetUpdated",
                          f'ReplicaSet "{name}" has successfully progressed.' if done else
                          f'ReplicaSet "{name}" is progressing.', update_time=True)
            conds.sort(key=lambda c: c["type"] != "Available")
            o["status"] = drop_zero({"observedGeneration": o["metadata"].get("generation", 1), "replicas": total,
                                     "updatedReplicas": updated, "readyReplicas": ready, "availableReplicas": ready,
                                     "unavailableReplicas": max(0, replicas - ready), "conditions": conds},
                                    "replicas", "updatedReplicas", "readyReplicas", "availableReplicas",
                                    "unavailableReplicas")
        self.set_status(d, status)


class DaemonSets(_Owner):
    def reconcile(self, d):
        pods = self.pods(d)
        spec = d["spec"]
        gen = d["metadata"].get("generation", 1)
        if not pods and self.ctx.pacer.ready("workloads", f"{d['metadata']['uid']}/{gen}",
                                             self.mgr.requeue_fn(self.key, d)):
            self.ctx.objects.create(self.kind(PODS), pod_from_template(
                spec.get("template") or {}, d["metadata"]["namespace"], d, generate=d["metadata"]["name"] + "-",
                labels={"controller-revision-hash": short_hash(json.dumps(spec.get("template"), sort_keys=True)),
                        "pod-template-generation": str(gen)}, node=NODE_NAME))
        elif len(pods) > 1:
            self.trim_pods(pods, 1)
        pods = self.pods(d)
        ready = sum(1 for p in pods if pod_ready(p))

        def status(o):
            o["status"] = drop_zero({"currentNumberScheduled": len(pods), "numberMisscheduled": 0,
                                     "desiredNumberScheduled": 1, "numberReady": ready, "observedGeneration": gen,
                                     "updatedNumberScheduled": len(pods), "numberAvailable": ready,
                                     "numberUnavailable": 1 - ready}, "updatedNumberScheduled", "numberAvailable",
                                    "numberUnavailable")
        self.set_status(d, status)


class DeploymentConfigs(_Owner):
    """OpenShift: each config change makes a ReplicationController <name>-<latestVersion>."""

    def reconcile(self, dc):
        spec, ns, name = dc["spec"], dc["metadata"]["namespace"], dc["metadata"]["name"]
        st = dc.get("status") or {}
        digest = short_hash(json.dumps(spec.get("template"), sort_keys=True))
        version = st.get("latestVersion", 0)
        rcs = owned(self.ctx.store.items(RC, ns), dc)
        current = next((r for r in rcs if r["metadata"]["name"] == f"{name}-{version}"), None)
        triggers = [t.get("type") for t in spec.get("triggers") or []]
        if version == 0 or (current is not None and "ConfigChange" in triggers and
                            (current["metadata"].get("annotations") or {}).get("testcluster.io/template") != digest):
            version += 1
            self.set_status(dc, lambda o: o.setdefault("status", {}).__setitem__("latestVersion", version))
            current = None
        rcname = f"{name}-{version}"
        replicas = spec.get("replicas", 1)
        rckind = self.kind(RC)
        if current is None and self.ctx.store.get(RC, ns, rcname) is None:
            labels = {"deployment": rcname, "deploymentconfig": name}
            t = copy.deepcopy(spec.get("template") or {})
            t.setdefault("metadata", {})["labels"] = {**(t["metadata"].get("labels") or {}), **labels}
            t["metadata"].setdefault("annotations", {}).update({
                "openshift.io/deployment-config.latest-version": str(version),
                "openshift.io/deployment-config.name": name, "openshift.io/deployment.name": rcname})
            current = self.ctx.objects.create(rckind, {
                "metadata": {"name": rcname, "namespace": ns, "ownerReferences": [owner_ref(dc)],
                             "labels": {"openshift.io/deployment-config.name": name},
                             "annotations": {"openshift.io/deployment-config.latest-version": str(version),
                                             "openshift.io/deployment-config.name": name,
                                             "openshift.io/deployment.phase": "Complete",
                                             "openshift.io/deployment.replicas": str(replicas),
                                             "testcluster.io/template": digest}},
                "spec": {"replicas": replicas, "selector": {**(spec.get("selector") or {}), **labels}, "template": t}})
        elif current is not None and current["spec"].get("replicas") != replicas:
            current = self.ctx.objects.mutate(rckind, current, lambda o: o["spec"].__setitem__("replicas", replicas))
        current = current or self.ctx.store.get(RC, ns, rcname)
        for r in rcs:
            if r["metadata"]["name"] != rcname and r["spec"].get("replicas", 0):
                self.ctx.objects.mutate(rckind, r, lambda o: o["spec"].__setitem__("replicas", 0))
        rcs = owned(self.ctx.store.items(RC, ns), dc)
        total = sum((r.get("status") or {}).get("replicas", 0) for r in rcs)
        ready = sum((r.get("status") or {}).get("readyReplicas", 0) for r in rcs)
        updated = ((current or {}).get("status") or {}).get("replicas", 0)

        def status(o):
            s = o.get("status") or {}
            conds = list(s.get("conditions") or [])
            avail = ready >= replicas
            set_condition(conds, "Available", "True" if avail else "False",
                          None, "Deployment config has minimum availability." if avail else
                          "Deployment config does not have minimum availability.", update_time=True)
            set_condition(conds, "Progressing", "True", "NewReplicationControllerAvailable" if avail else
                          "ReplicationControllerUpdated", f'replication controller "{rcname}" successfully rolled out'
                          if avail else f'replication controller "{rcname}" is progressing', update_time=True)
            o["status"] = {"latestVersion": s.get("latestVersion", version),
                           "observedGeneration": o["metadata"].get("generation", 1), "replicas": total,
                           "updatedReplicas": updated, "availableReplicas": ready,
                           "unavailableReplicas": max(0, replicas - ready), "readyReplicas": ready,
                           "conditions": conds, "details": {"message": "config change",
                                                            "causes": [{"type": "ConfigChange"}]}}
            drop_zero(o["status"], "readyReplicas")
        self.set_status(dc, status)


def register(ctx, mgr):
    Scheduler(ctx, mgr)
    ReplicaSets(ctx, mgr, RS)
    ReplicaSets(ctx, mgr, RC)
    Deployments(ctx, mgr, DEPLOY)
    from .statefulsets import StatefulSets
    StatefulSets(ctx, mgr, STS)
    DaemonSets(ctx, mgr, DS)
    dcs = DeploymentConfigs(ctx, mgr, DC)
    # an RC's status change is news for the config that owns it
    mgr.watch(RC, lambda etype, rc, old: _to_owner(mgr, rc, "DeploymentConfig", DC))
    mgr.watch(RS, lambda etype, rs, old: _to_owner(mgr, rs, "Deployment", DEPLOY))
    return dcs


def _revision(rs):
    try:
        return int((rs["metadata"].get("annotations") or {}).get("deployment.kubernetes.io/revision", 0))
    except ValueError:
        return 0


def _to_owner(mgr, obj, kind, key):
    ref = controller_ref(obj)
    if ref and ref.get("kind") == kind:
        mgr.resync(key, obj["metadata"].get("namespace", ""), ref["name"])
