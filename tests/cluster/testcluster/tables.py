"""meta.k8s.io Table responses, which kubectl get asks for (server-side printing), with the
columns kube-apiserver's table convertors give each kind. The server fills every column, wide
ones included; kubectl shows those of priority 1 only with -o wide."""
import time

from .objects import seconds


def human_duration(secs):
    """apimachinery's duration.HumanDuration of a number of seconds."""
    if secs < -1:
        return "<invalid>"
    if secs < 0:
        return "0s"
    if secs < 120:
        return f"{secs}s"
    minutes, hours = secs // 60, secs // 3600
    if minutes < 10:
        return f"{minutes}m{secs % 60}s" if secs % 60 else f"{minutes}m"
    if minutes < 180:
        return f"{minutes}m"
    if hours < 8:
        return f"{hours}h{minutes % 60}m" if minutes % 60 else f"{hours}h"
    if hours < 48:
        return f"{hours}h"
    if hours < 24 * 8:
        return f"{hours // 24}d{hours % 24}h" if hours % 24 else f"{hours // 24}d"
    if hours < 24 * 365 * 2:
        return f"{hours // 24}d"
    if hours < 24 * 365 * 8:
        days = hours // 24 % 365
        return f"{hours // 24 // 365}y{days}d" if days else f"{hours // 24 // 365}y"
    return f"{hours // 24 // 365}y"


def _since(ts):
    if not ts:
        return "<unknown>"
    return human_duration(int(time.time() - seconds(ts)))


def _age(obj):
    return _since(obj["metadata"].get("creationTimestamp"))


def _created_at(obj):
    return obj["metadata"].get("creationTimestamp") or ""


def _g(obj, *path, default=""):
    cur = obj
    for p in path:
        cur = cur.get(p) if isinstance(cur, dict) else None
    return default if cur is None else cur


def _pod_status(p):
    """The STATUS of `kubectl get pods`: the phase, unless an init container or (the first one
    wins) a container waits or has ended with a reason; Terminating while a deleted pod has not ended."""
    reason = _g(p, "status", "reason") or _g(p, "status", "phase", default="Pending")
    initializing = False
    for i, c in enumerate(_g(p, "status", "initContainerStatuses", default=[])):
        ended, waiting = _g(c, "state", "terminated", default=None), _g(c, "state", "waiting", "reason")
        if ended and ended.get("exitCode") == 0:
            continue
        if ended:
            reason = "Init:" + (ended.get("reason") or f"ExitCode:{ended.get('exitCode')}")
        elif waiting and waiting != "PodInitializing":
            reason = "Init:" + waiting
        else:
            reason = f"Init:{i}/{len(_g(p, 'spec', 'initContainers', default=[]))}"
        initializing = True
        break
    if not initializing:
        running = False
        for c in reversed(_g(p, "status", "containerStatuses", default=[])):
            ended, waiting = _g(c, "state", "terminated", default=None), _g(c, "state", "waiting", "reason")
            if waiting:
                reason = waiting
            elif ended:
                reason = ended.get("reason") or (f"Signal:{ended['signal']}" if ended.get("signal")
                                                 else f"ExitCode:{ended.get('exitCode')}")
            elif c.get("ready") and _g(c, "state", "running", default=None) is not None:
                running = True
        if reason == "Completed" and running:
            ready = any(x.get("type") == "Ready" and x.get("status") == "True"
                        for x in _g(p, "status", "conditions", default=[]))
            reason = "Running" if ready else "NotReady"
    if p["metadata"].get("deletionTimestamp") and _g(p, "status", "phase") not in ("Succeeded", "Failed"):
        return "Terminating"
    return reason


def _ready_pods(p):
    cs = _g(p, "status", "containerStatuses", default=[])
    return f"{sum(1 for c in cs if c.get('ready') and _g(c, 'state', 'running'))}/" \
           f"{len(_g(p, 'spec', 'containers', default=[]))}"


def _ports(s):
    out = []
    for p in _g(s, "spec", "ports", default=[]):
        text = str(p.get("port"))
        if p.get("nodePort"):
            text += f":{p['nodePort']}"
        out.append(f"{text}/{p.get('protocol', 'TCP')}")
    return ",".join(out) or "<none>"


def _node_status(n):
    ready = [c for c in _g(n, "status", "conditions", default=[]) if c.get("type") == "Ready"]
    status = ["Ready" if ready[0].get("status") == "True" else "NotReady"] if ready else ["Unknown"]
    if _g(n, "spec", "unschedulable", default=False):
        status.append("SchedulingDisabled")
    return ",".join(status)


def _node_roles(n):
    roles = set()
    for k, v in (n["metadata"].get("labels") or {}).items():
        if k.startswith("node-role.kubernetes.io/") and k[len("node-role.kubernetes.io/"):]:
            roles.add(k[len("node-role.kubernetes.io/"):])
        elif k == "kubernetes.io/role" and v:
            roles.add(v)
    return ",".join(sorted(roles)) or "<none>"


def _node_address(n, kind):
    return next((a.get("address") for a in _g(n, "status", "addresses", default=[]) if a.get("type") == kind),
                "<none>")


def _event_time(e, field):
    return _since(e.get(field)) if e.get(field) else _since(e.get("eventTime"))


def _event_last_seen(e):
    if e.get("series"):
        return _since(e["series"].get("lastObservedTime"))
    if e.get("lastTimestamp"):
        return _since(e["lastTimestamp"])
    return _event_time(e, "firstTimestamp")


def _event_object(e):
    inv = e.get("involvedObject") or {}
    return f"{inv.get('kind', '').lower()}/{inv['name']}" if inv.get("name") else inv.get("kind", "").lower()


def _event_source(e):
    component = _g(e, "source", "component") or e.get("reportingComponent") or ""
    instance = _g(e, "source", "host") or e.get("reportingInstance") or ""
    return f"{component}, {instance}" if instance else component


def _event_count(e):
    if e.get("series"):
        return e["series"].get("count", 0)
    return e.get("count") or 1


def _csi_tokens(d):
    requests = _g(d, "spec", "tokenRequests", default=None)
    return "<unset>" if requests is None else ",".join(t.get("audience", "") for t in requests)


def _endpoints(ep):
    out, count = [], 0
    for ss in ep.get("subsets") or []:
        for port in ss.get("ports") or []:
            count += len(ss.get("addresses") or [])
            for a in ss.get("addresses") or []:
                if len(out) == 3:
                    break
                out.append(f"{a.get('ip')}:{port.get('port')}")
    if not ep.get("subsets"):
        return "<none>"
    return ",".join(out) + (f" + {count - 3} more..." if count > 3 else "")


def _more(items):
    shown = ",".join(items[:3])
    if len(items) > 3:
        return f"{shown} + {len(items) - 3} more..."
    return shown or "<unset>"


def _slice_ports(s):
    return _more([str(p["port"]) if p.get("port") is not None else p.get("name") or "*" for p in s.get("ports") or []])


def _slice_endpoints(s):
    return _more([a for e in s.get("endpoints") or [] for a in e.get("addresses") or []])


def _controller(o):
    for ref in o["metadata"].get("ownerReferences") or []:
        if ref.get("controller"):
            group = ref.get("apiVersion", "").rpartition("/")[0]
            return f"{ref.get('kind', '').lower()}{'.' + group if group else ''}/{ref.get('name')}"
    return "<none>"


def _subjects(o, kind):
    names = []
    for s in o.get("subjects") or []:
        if s.get("kind") == kind:
            names.append(f"{s.get('namespace')}/{s.get('name')}" if kind == "ServiceAccount" else s.get("name"))
    return ", ".join(names)


def _containers(t):
    cs = _g(t, "spec", "template", "spec", "containers", default=[])
    return ",".join(c.get("name", "") for c in cs), ",".join(c.get("image", "") for c in cs)


def _selector(o):
    sel = _g(o, "spec", "selector", default={})
    parts = [f"{k}={v}" for k, v in sorted((sel.get("matchLabels") or {}).items())]
    for e in sel.get("matchExpressions") or []:
        op = e.get("operator")
        if op in ("In", "NotIn"):
            parts.append(f"{e['key']} {op.lower()} ({','.join(e.get('values') or [])})")
        elif op == "Exists":
            parts.append(e["key"])
        elif op == "DoesNotExist":
            parts.append("!" + e["key"])
    return ",".join(parts) or "<none>"


def _job_status(j):
    conds = {c.get("type"): c.get("status") for c in _g(j, "status", "conditions", default=[])}
    if conds.get("Complete") == "True":
        return "Complete"
    if conds.get("Failed") == "True":
        return "Failed"
    if j["metadata"].get("deletionTimestamp"):
        return "Terminating"
    for kind in ("Suspended", "FailureTarget", "SuccessCriteriaMet"):
        if conds.get(kind) == "True":
            return kind
    return "Running"


def _job_completions(j):
    done = _g(j, "status", "succeeded", default=0)
    if _g(j, "spec", "completions", default=None) is not None:
        return f"{done}/{j['spec']['completions']}"
    parallelism = _g(j, "spec", "parallelism", default=0)
    return f"{done}/1 of {parallelism}" if parallelism > 1 else f"{done}/1"


def _job_duration(j):
    start, end = _g(j, "status", "startTime"), _g(j, "status", "completionTime")
    if not start:
        return ""
    return human_duration(int((seconds(end) if end else time.time()) - seconds(start)))


def _quantity(v):
    return "<unknown>" if v is None else str(v)


def _hpa_metric(spec, status):
    kind = spec.get("type")
    if kind in ("External", "Object", "Pods"):
        key = kind.lower()
        target, current = (spec.get(key) or {}).get("target") or {}, ((status or {}).get(key) or {}).get("current")
        if kind != "Pods" and target.get("averageValue") is not None:
            return f"{_quantity((current or {}).get('averageValue'))}/{target['averageValue']} (avg)"
        field = "averageValue" if kind == "Pods" else "value"
        return f"{_quantity((current or {}).get(field) if current is not None else None)}/{target.get(field, '0')}"
    if kind in ("Resource", "ContainerResource"):
        key = "resource" if kind == "Resource" else "containerResource"
        src, cur = spec.get(key) or {}, ((status or {}).get(key) or {}).get("current") or {}
        target = src.get("target") or {}
        if target.get("averageValue") is not None:
            return f"{src.get('name')}: {_quantity(cur.get('averageValue'))}/{target['averageValue']}"
        now_ = f"{cur['averageUtilization']}%" if cur.get("averageUtilization") is not None else "<unknown>"
        goal = f"{target['averageUtilization']}%" if target.get("averageUtilization") is not None else "<auto>"
        return f"{src.get('name')}: {now_}/{goal}"
    return "<unknown type>"


def _hpa_targets(h):
    specs, statuses = _g(h, "spec", "metrics", default=[]), _g(h, "status", "currentMetrics", default=[])
    if not specs:
        return "<none>"
    shown = [_hpa_metric(m, statuses[i] if i < len(statuses) else None) for i, m in enumerate(specs)]
    if len(shown) > 2:
        return f"{', '.join(shown[:2])} + {len(shown) - 2} more..."
    return ", ".join(shown)


def _int_or_percent(v):
    return "N/A" if v is None else str(v)


C = lambda name, fn, t="string", priority=0, fmt="": (name, t, fn, priority, fmt)   # noqa: E731
NAME = C("Name", lambda o: o["metadata"]["name"], fmt="name")
AGE = C("Age", _age)
CREATED_AT = C("Created At", _created_at, "date")

# Columns between Name and Age, for kinds whose table has that shape.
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
    ("", "endpoints"): [C("Endpoints", _endpoints)],
    ("", "configmaps"): [C("Data", lambda o: len(o.get("data") or {}) + len(o.get("binaryData") or {}), "integer")],
    ("", "secrets"): [C("Type", lambda o: o.get("type", "")), C("Data", lambda o: len(o.get("data") or {}), "integer")],
    ("", "serviceaccounts"): [C("Secrets", lambda o: len(o.get("secrets") or []), "integer")],
    ("", "replicationcontrollers"): [C("Desired", lambda o: _g(o, "spec", "replicas", default=0), "integer"),
                                     C("Current", lambda o: _g(o, "status", "replicas", default=0), "integer"),
                                     C("Ready", lambda o: _g(o, "status", "readyReplicas", default=0), "integer")],
    ("apps", "deployments"): [
        C("Ready", lambda o: f"{_g(o, 'status', 'readyReplicas', default=0)}/{_g(o, 'spec', 'replicas', default=0)}"),
        C("Up-to-date", lambda o: _g(o, "status", "updatedReplicas", default=0), "integer"),
        C("Available", lambda o: _g(o, "status", "availableReplicas", default=0), "integer")],
    ("apps", "statefulsets"): [
        C("Ready", lambda o: f"{_g(o, 'status', 'readyReplicas', default=0)}/{_g(o, 'spec', 'replicas', default=0)}")],
    ("apps", "replicasets"): [C("Desired", lambda o: _g(o, "spec", "replicas", default=0), "integer"),
                              C("Current", lambda o: _g(o, "status", "replicas", default=0), "integer"),
                              C("Ready", lambda o: _g(o, "status", "readyReplicas", default=0), "integer")],
    ("apps", "daemonsets"): [
        C("Desired", lambda o: _g(o, "status", "desiredNumberScheduled", default=0), "integer"),
        C("Current", lambda o: _g(o, "status", "currentNumberScheduled", default=0), "integer"),
        C("Ready", lambda o: _g(o, "status", "numberReady", default=0), "integer"),
        C("Up-to-date", lambda o: _g(o, "status", "updatedNumberScheduled", default=0), "integer"),
        C("Available", lambda o: _g(o, "status", "numberAvailable", default=0), "integer"),
        C("Node Selector", lambda o: ",".join(f"{k}={v}" for k, v in sorted(
            (_g(o, "spec", "template", "spec", "nodeSelector", default={}) or {}).items())) or "<none>")],
    ("batch", "jobs"): [C("Status", _job_status), C("Completions", _job_completions),
                        C("Duration", _job_duration)],
    ("batch", "cronjobs"): [
        C("Schedule", lambda o: _g(o, "spec", "schedule")),
        C("Timezone", lambda o: _g(o, "spec", "timeZone", default="<none>")),
        C("Suspend", lambda o: {True: "True", False: "False"}.get(_g(o, "spec", "suspend", default=None), "<unset>"),
          "boolean"),
        C("Active", lambda o: len(_g(o, "status", "active", default=[])), "integer"),
        C("Last Schedule", lambda o: _since(_g(o, "status", "lastScheduleTime")) if _g(o, "status", "lastScheduleTime")
          else "<none>")],
    ("autoscaling", "horizontalpodautoscalers"): [
        C("Reference", lambda o: f"{_g(o, 'spec', 'scaleTargetRef', 'kind')}/"
                                 f"{_g(o, 'spec', 'scaleTargetRef', 'name')}"),
        C("Targets", _hpa_targets),
        C("MinPods", lambda o: str(_g(o, "spec", "minReplicas", default="<unset>"))),
        C("MaxPods", lambda o: _g(o, "spec", "maxReplicas", default=0)),
        C("Replicas", lambda o: _g(o, "status", "currentReplicas", default=0))],
    ("policy", "poddisruptionbudgets"): [
        C("Min Available", lambda o: _int_or_percent(_g(o, "spec", "minAvailable", default=None))),
        C("Max Unavailable", lambda o: _int_or_percent(_g(o, "spec", "maxUnavailable", default=None))),
        C("Allowed Disruptions", lambda o: _g(o, "status", "disruptionsAllowed", default=0), "integer")],
    ("apps", "controllerrevisions"): [C("Controller", _controller), C("Revision", lambda o: o.get("revision", 0),
                                                                      "integer")],
    ("discovery.k8s.io", "endpointslices"): [C("AddressType", lambda o: o.get("addressType", "")),
                                             C("Ports", _slice_ports), C("Endpoints", _slice_endpoints)],
    ("storage.k8s.io", "storageclasses"): [C("Provisioner", lambda o: o.get("provisioner", "")),
                                           C("ReclaimPolicy", lambda o: o.get("reclaimPolicy", "")),
                                           C("VolumeBindingMode", lambda o: o.get("volumeBindingMode", ""))],
    ("storage.k8s.io", "csidrivers"): [
        C("AttachRequired", lambda o: _g(o, "spec", "attachRequired", default=True), "boolean"),
        C("PodInfoOnMount", lambda o: _g(o, "spec", "podInfoOnMount", default=False), "boolean"),
        C("StorageCapacity", lambda o: _g(o, "spec", "storageCapacity", default=False), "boolean"),
        C("TokenRequests", _csi_tokens),
        C("RequiresRepublish", lambda o: _g(o, "spec", "requiresRepublish", default=False), "boolean"),
        C("Modes", lambda o: ",".join(_g(o, "spec", "volumeLifecycleModes", default=[])) or "<none>")],
}

_BINDING = [NAME, C("Role", lambda o: f"{_g(o, 'roleRef', 'kind')}/{_g(o, 'roleRef', 'name')}"), AGE,
            C("Users", lambda o: _subjects(o, "User"), priority=1),
            C("Groups", lambda o: _subjects(o, "Group"), priority=1),
            C("ServiceAccounts", lambda o: _subjects(o, "ServiceAccount"), priority=1)]

# Whole tables, for kinds whose columns are not Name ... Age.
TABLES = {
    ("", "nodes"): [
        NAME, C("Status", _node_status), C("Roles", _node_roles), AGE,
        C("Version", lambda o: _g(o, "status", "nodeInfo", "kubeletVersion")),
        C("Internal-IP", lambda o: _node_address(o, "InternalIP"), priority=1),
        C("External-IP", lambda o: _node_address(o, "ExternalIP"), priority=1),
        C("OS-Image", lambda o: _g(o, "status", "nodeInfo", "osImage") or "<unknown>", priority=1),
        C("Kernel-Version", lambda o: _g(o, "status", "nodeInfo", "kernelVersion") or "<unknown>", priority=1),
        C("Container-Runtime", lambda o: _g(o, "status", "nodeInfo", "containerRuntimeVersion") or "<unknown>",
          priority=1)],
    ("", "events"): [
        C("Last Seen", _event_last_seen), C("Type", lambda o: o.get("type", "")),
        C("Reason", lambda o: o.get("reason", "")), C("Object", _event_object),
        C("Subobject", lambda o: _g(o, "involvedObject", "fieldPath"), priority=1),
        C("Source", _event_source, priority=1), C("Message", lambda o: (o.get("message") or "").strip()),
        C("First Seen", lambda o: _event_time(o, "firstTimestamp"), priority=1),
        C("Count", _event_count, priority=1), C("Name", lambda o: o["metadata"]["name"], priority=1, fmt="name")],
    ("rbac.authorization.k8s.io", "roles"): [NAME, C("Created At", _created_at)],
    ("rbac.authorization.k8s.io", "clusterroles"): [NAME, C("Created At", _created_at)],
    ("rbac.authorization.k8s.io", "rolebindings"): _BINDING,
    ("rbac.authorization.k8s.io", "clusterrolebindings"): _BINDING,
    # served by apiextensions-apiserver, whose table is its default one
    ("apiextensions.k8s.io", "customresourcedefinitions"): [NAME, CREATED_AT],
}

# Columns after Age (shown with -o wide).
WIDE = {
    ("apps", "deployments"): [C("Containers", lambda o: _containers(o)[0], priority=1),
                              C("Images", lambda o: _containers(o)[1], priority=1),
                              C("Selector", _selector, priority=1)],
    ("batch", "jobs"): [C("Containers", lambda o: _containers(o)[0], priority=1),
                        C("Images", lambda o: _containers(o)[1], priority=1),
                        C("Selector", _selector, priority=1)],
    ("batch", "cronjobs"): [C("Containers", lambda o: _containers(_g(o, "spec", "jobTemplate"))[0], priority=1),
                            C("Images", lambda o: _containers(_g(o, "spec", "jobTemplate"))[1], priority=1),
                            C("Selector", lambda o: _selector(_g(o, "spec", "jobTemplate")), priority=1)],
    ("apps", "statefulsets"): [C("Containers", lambda o: _containers(o)[0], priority=1),
                               C("Images", lambda o: _containers(o)[1], priority=1)],
}


def _short_modes(modes):
    return [{"ReadWriteOnce": "RWO", "ReadOnlyMany": "ROX", "ReadWriteMany": "RWX",
             "ReadWriteOncePod": "RWOP"}.get(m, m) for m in modes]


def _name(kind):
    if kind.key == ("storage.k8s.io", "storageclasses"):
        return C("Name", lambda o: o["metadata"]["name"] + (" (default)" if (o["metadata"].get("annotations") or {}).get(
            "storageclass.kubernetes.io/is-default-class") == "true" else ""), fmt="name")
    return NAME


def columns(kind):
    whole = TABLES.get(kind.key)
    if whole:
        return whole
    return [_name(kind)] + COLUMNS.get(kind.key, []) + [AGE] + WIDE.get(kind.key, [])


def table(kind, objs, include, list_meta):
    cols = columns(kind)
    defs = [{"name": n, "type": t, "format": fmt, "description": n, "priority": prio} for n, t, _, prio, fmt in cols]
    rows = []
    for o in objs:
        row = {"cells": [fn(o) for _, _, fn, _, _ in cols]}
        if include == "Object":
            row["object"] = o
        elif include != "None":
            row["object"] = {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1", "metadata": o["metadata"]}
        rows.append(row)
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": list_meta, "columnDefinitions": defs,
            "rows": rows}
