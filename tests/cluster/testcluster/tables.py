"""meta.k8s.io Table responses, which kubectl get asks for (server-side printing)."""
import calendar
import time


def _age(obj):
    ts = obj["metadata"].get("creationTimestamp")
    if not ts:
        return "<unknown>"
    secs = max(0, int(time.time() - calendar.timegm(time.strptime(ts, "%Y-%m-%dT%H:%M:%SZ"))))
    if secs < 120:
        return f"{secs}s"
    if secs < 7200:
        return f"{secs // 60}m"
    return f"{secs // 3600}h" if secs < 172800 else f"{secs // 86400}d"


def _g(obj, *path, default=""):
    cur = obj
    for p in path:
        cur = cur.get(p) if isinstance(cur, dict) else None
    return default if cur is None else cur


def _pod_status(p):
    if p["metadata"].get("deletionTimestamp"):
        return "Terminating"
    for c in _g(p, "status", "containerStatuses", default=[]):
        waiting = _g(c, "state", "waiting", "reason")
        if waiting:
            return waiting
    return _g(p, "status", "phase", default="Pending")


def _ready_pods(p):
    cs = _g(p, "status", "containerStatuses", default=[])
    return f"{sum(1 for c in cs if c.get('ready'))}/{len(_g(p, 'spec', 'containers', default=[]))}"


def _ports(s):
    out = []
    for p in _g(s, "spec", "ports", default=[]):
        text = str(p.get("port"))
        if p.get("nodePort"):
            text += f":{p['nodePort']}"
        out.append(f"{text}/{p.get('protocol', 'TCP')}")
    return ",".join(out) or "<none>"


C = lambda name, fn, t="string": (name, t, fn)
COLUMNS = {
    ("", "pods"): [C("Ready", _ready_pods), C("Status", _pod_status),
                   C("Restarts", lambda p: sum(c.get("restartCount", 0) for c in
                                               _g(p, "status", "containerStatuses", default=[])), "integer")],
    ("", "namespaces"): [C("Status", lambda o: _g(o, "status", "phase"))],
    ("", "persistentvolumeclaims"): [
        C("Status", lambda o: "Terminating" if o["metadata"].get("deletionTimestamp") else _g(o, "status", "phase")),
        C("Volume", lambda o: _g(o, "spec", "volumeName")),
        C("Capacity", lambda o: _g(o, "status", "capacity", "storage")),
        C("Access Modes", lambda o: ",".join(_short_modes(_g(o, "status", "accessModes", default=[])))),
        C("StorageClass", lambda o: _g(o, "spec", "storageClassName"))],
    ("", "persistentvolumes"): [
        C("Capacity", lambda o: _g(o, "spec", "capacity", "storage")),
        C("Access Modes", lambda o: ",".join(_short_modes(_g(o, "spec", "accessModes", default=[])))),
        C("Reclaim Policy", lambda o: _g(o, "spec", "persistentVolumeReclaimPolicy")),
        C("Status", lambda o: _g(o, "status", "phase")),
        C("Claim", lambda o: f"{_g(o, 'spec', 'claimRef', 'namespace')}/{_g(o, 'spec', 'claimRef', 'name')}"
          if _g(o, "spec", "claimRef") else ""),
        C("StorageClass", lambda o: _g(o, "spec", "storageClassName"))],
    ("", "services"): [C("Type", lambda o: _g(o, "spec", "type")), C("Cluster-IP", lambda o: _g(o, "spec", "clusterIP")),
                       C("External-IP", lambda o: "<none>"), C("Port(s)", _ports)],
    ("", "configmaps"): [C("Data", lambda o: len(o.get("data") or {}) + len(o.get("binaryData") or {}), "integer")],
    ("", "secrets"): [C("Type", lambda o: o.get("type", "")), C("Data", lambda o: len(o.get("data") or {}), "integer")],
    ("apps", "deployments"): [
        C("Ready", lambda o: f"{_g(o, 'status', 'readyReplicas', default=0)}/{_g(o, 'spec', 'replicas', default=0)}"),
        C("Up-to-date", lambda o: _g(o, "status", "updatedReplicas", default=0), "integer"),
        C("Available", lambda o: _g(o, "status", "availableReplicas", default=0), "integer")],
    ("apps", "statefulsets"): [
        C("Ready", lambda o: f"{_g(o, 'status', 'readyReplicas', default=0)}/{_g(o, 'spec', 'replicas', default=0)}")],
    ("apps", "replicasets"): [C("Desired", lambda o: _g(o, "spec", "replicas", default=0), "integer"),
                              C("Current", lambda o: _g(o, "status", "replicas", default=0), "integer"),
                              C("Ready", lambda o: _g(o, "status", "readyReplicas", default=0), "integer")],
    ("storage.k8s.io", "storageclasses"): [C("Provisioner", lambda o: o.get("provisioner", "")),
                                           C("ReclaimPolicy", lambda o: o.get("reclaimPolicy", "")),
                                           C("VolumeBindingMode", lambda o: o.get("volumeBindingMode", ""))],
}


def _short_modes(modes):
    return [{"ReadWriteOnce": "RWO", "ReadOnlyMany": "ROX", "ReadWriteMany": "RWX",
             "ReadWriteOncePod": "RWOP"}.get(m, m) for m in modes]


def _name(kind):
    if kind.key == ("storage.k8s.io", "storageclasses"):
        return lambda o: o["metadata"]["name"] + (" (default)" if (o["metadata"].get("annotations") or {}).get(
            "storageclass.kubernetes.io/is-default-class") == "true" else "")
    return lambda o: o["metadata"]["name"]


def table(kind, objs, include, list_meta):
    cols = [("Name", "string", _name(kind))] + COLUMNS.get(kind.key, []) + [("Age", "string", _age)]
    defs = [{"name": n, "type": t, "format": "name" if n == "Name" else "", "description": n, "priority": 0}
            for n, t, _ in cols]
    rows = []
    for o in objs:
        row = {"cells": [fn(o) for _, _, fn in cols]}
        if include == "Object":
            row["object"] = o
        elif include != "None":
            row["object"] = {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1", "metadata": o["metadata"]}
        rows.append(row)
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": list_meta, "columnDefinitions": defs,
            "rows": rows}
