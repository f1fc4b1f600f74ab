"""The endpoints and EndpointSlice controllers: a Service with a selector gets an Endpoints object of
its name and an EndpointSlice <name>-<suffix> listing the pods it selects (ready ones as
addresses, the others as not ready), with the service's ports resolved against each pod's
container ports."""
import collections

from ..objects import now
from .util import NODE_NAME, PODS, deleting, owned, owner_ref

SERVICES, ENDPOINTS = ("", "services"), ("", "endpoints")
SLICES = ("discovery.k8s.io", "endpointslices")
MANAGED_BY = "endpointslice-controller.k8s.io"
TRIGGER = "endpoints.kubernetes.io/last-change-trigger-time"


def _selects(selector, labels):
    return all(labels.get(k) == v for k, v in selector.items())


def _ready(pod):
    st = pod.get("status") or {}
    return any(c.get("type") == "Ready" and c.get("status") == "True" for c in st.get("conditions") or [])


def _target_port(svc_port, pod):
    """The container port a service port leads to on pod, or None when the pod has no such port."""
    target = svc_port.get("targetPort", svc_port.get("port"))
    if isinstance(target, int):
        return target
    if isinstance(target, str) and target.isdigit():
        return int(target)
    for c in (pod.get("spec") or {}).get("containers") or []:
        for p in c.get("ports") or []:
            if p.get("name") == target and p.get("protocol", "TCP") == svc_port.get("protocol", "TCP"):
                return p.get("containerPort")
    return None


def _ref(pod):
    return {"kind": "Pod", "namespace": pod["metadata"]["namespace"], "name": pod["metadata"]["name"],
            "uid": pod["metadata"]["uid"]}


def _hostname(pod, svc):
    spec = pod.get("spec") or {}
    return spec.get("hostname") if spec.get("hostname") and spec.get("subdomain") == svc["metadata"]["name"] else None


class Endpoints:
    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        mgr.watch(SERVICES, self.on_service)
        mgr.watch(PODS, self.on_pod)

    def kind(self, key):
        return self.ctx.registry.by_key(key)

    def on_pod(self, etype, pod, old):
        ns = pod["metadata"].get("namespace", "")
        labels = [(pod["metadata"].get("labels") or {})] + ([(old["metadata"].get("labels") or {})] if old else [])
        for svc in self.ctx.store.items(SERVICES, ns):
            sel = (svc.get("spec") or {}).get("selector")
            if sel and any(_selects(sel, lb) for lb in labels):
                self.mgr.resync(SERVICES, ns, svc["metadata"]["name"])

    def on_service(self, etype, svc, old):
        ns, name = svc["metadata"]["namespace"], svc["metadata"]["name"]
        if etype == "DELETED":
            if self.ctx.store.get(ENDPOINTS, ns, name) is not None:
                self.ctx.objects.delete(self.kind(ENDPOINTS), ns, name)
            return
        if deleting(svc) or not (svc.get("spec") or {}).get("selector"):
            return   # the endpoints of a service without a selector are someone else's
        pods = [p for p in self.ctx.store.items(PODS, ns)
                if _selects(svc["spec"]["selector"], p["metadata"].get("labels") or {})
                and (p.get("status") or {}).get("phase") not in ("Succeeded", "Failed")
                and (p.get("status") or {}).get("podIP")]
        self.endpoints(svc, [p for p in pods if not deleting(p)])
        self.slice(svc, pods)

    def labels(self, svc):
        labels = dict(svc["metadata"].get("labels") or {})
        if (svc.get("spec") or {}).get("clusterIP") == "None":
            labels["service.kubernetes.io/headless"] = ""
        return labels

    def endpoints(self, svc, pods):
        ns, name = svc["metadata"]["namespace"], svc["metadata"]["name"]
        publish = bool(svc["spec"].get("publishNotReadyAddresses"))
        subsets = collections.OrderedDict()   # the pod's resolved ports -> (ready, not ready)
        for pod in sorted(pods, key=lambda p: p["status"]["podIP"]):
            ports = []
            for sp in svc["spec"].get("ports") or []:
                port = _target_port(sp, pod)
                if port is not None:
                    ports.append({**({"name": sp["name"]} if sp.get("name") else {}), "port": port,
                                  "protocol": sp.get("protocol", "TCP"),
                                  **({"appProtocol": sp["appProtocol"]} if sp.get("appProtocol") else {})})
            if svc["spec"].get("ports") and not ports:
                continue
            addr = {"ip": pod["status"]["podIP"], **({"hostname": _hostname(pod, svc)} if _hostname(pod, svc) else {}),
                    "nodeName": pod["spec"].get("nodeName") or NODE_NAME, "targetRef": _ref(pod)}
            group = subsets.setdefault(repr(ports), (ports, [], []))
            group[1 if publish or _ready(pod) else 2].append(addr)
        body = {"metadata": {"name": name, "namespace": ns, "labels": self.labels(svc)}}
        subs = []
        for ports, ready, unready in subsets.values():
            sub = {}
            if ready:
                sub["addresses"] = ready
            if unready:
                sub["notReadyAddresses"] = unready
            if ports:
                sub["ports"] = ports
            subs.append(sub)
        if subs:
            body["subsets"] = subs
        cur = self.ctx.store.get(ENDPOINTS, ns, name)
        kind = self.kind(ENDPOINTS)
        if cur is None:
            body["metadata"]["annotations"] = {TRIGGER: now()}
            self.ctx.objects.create(kind, body)
        elif cur.get("subsets") != body.get("subsets") or (cur["metadata"].get("labels") or {}) != body["metadata"]["labels"]:
            def update(o):
                o["metadata"]["labels"] = body["metadata"]["labels"]
                o["metadata"].setdefault("annotations", {})[TRIGGER] = now()
                if subs:
                    o["subsets"] = subs
                else:
                    o.pop("subsets", None)
            self.ctx.objects.mutate(kind, cur, update)

    def slice(self, svc, pods):
        ns, name = svc["metadata"]["namespace"], svc["metadata"]["name"]
        ports, endpoints = None, None
        for pod in sorted(pods, key=lambda p: p["status"]["podIP"]):
            resolved = []
            for sp in svc["spec"].get("ports") or []:
                port = _target_port(sp, pod)
                if port is not None:
                    resolved.append({"name": sp.get("name", ""), "port": port, "protocol": sp.get("protocol", "TCP"),
                                     **({"appProtocol": sp["appProtocol"]} if sp.get("appProtocol") else {})})
            if svc["spec"].get("ports") and not resolved:
                continue
            ports = ports or resolved
            terminating = deleting(pod)
            ready = _ready(pod) and not terminating
            endpoints = (endpoints or []) + [{
                "addresses": [pod["status"]["podIP"]],
                "conditions": {"ready": ready, "serving": _ready(pod), "terminating": terminating},
                **({"hostname": _hostname(pod, svc)} if _hostname(pod, svc) else {}),
                "targetRef": _ref(pod), "nodeName": pod["spec"].get("nodeName") or NODE_NAME}]
        labels = {**self.labels(svc), "endpointslice.kubernetes.io/managed-by": MANAGED_BY,
                  "kubernetes.io/service-name": name}
        kind = self.kind(SLICES)
        mine = [s for s in owned(self.ctx.store.items(SLICES, ns), svc)
                if (s["metadata"].get("labels") or {}).get("endpointslice.kubernetes.io/managed-by") == MANAGED_BY]
        if not mine:
            self.ctx.objects.create(kind, {
                "metadata": {"generateName": name + "-", "namespace": ns, "labels": labels,
                             "annotations": {TRIGGER: now()}, "ownerReferences": [owner_ref(svc)]},
                "addressType": "IPv4", "endpoints": endpoints, "ports": ports})
            return
        cur = mine[0]
        if cur.get("endpoints") != endpoints or cur.get("ports") != ports or cur["metadata"].get("labels") != labels:
            def update(o):
                o["metadata"]["labels"] = labels
                o["metadata"].setdefault("annotations", {})[TRIGGER] = now()
                o["endpoints"], o["ports"] = endpoints, ports
            self.ctx.objects.mutate(kind, cur, update)


def register(ctx, mgr):
    return Endpoints(ctx, mgr)
