"""Small helpers shared by the controllers."""
import copy
import hashlib

from ..objects import now

PODS, PVCS, PVS = ("", "pods"), ("", "persistentvolumeclaims"), ("", "persistentvolumes")
NAMESPACES, NODES = ("", "namespaces"), ("", "nodes")
SCS, CSIDRIVERS = ("storage.k8s.io", "storageclasses"), ("storage.k8s.io", "csidrivers")
NODE_NAME = "testcluster-node"


def meta(obj):
    return obj["metadata"]


def deleting(obj):
    return bool(obj["metadata"].get("deletionTimestamp"))


def owner_ref(owner, controller=True):
    ref = {"apiVersion": owner["apiVersion"], "kind": owner["kind"], "name": owner["metadata"]["name"],
           "uid": owner["metadata"]["uid"]}
    if controller:
        ref.update(controller=True, blockOwnerDeletion=True)
    return ref


def controller_ref(obj):
    for ref in obj["metadata"].get("ownerReferences") or []:
        if ref.get("controller"):
            return ref
    return None


def owned(objs, owner):
    uid = owner["metadata"]["uid"]
    return [o for o in objs if (controller_ref(o) or {}).get("uid") == uid]


def pod_ready(pod):
    st = pod.get("status") or {}
    return (not deleting(pod) and st.get("phase") == "Running" and
            all(c.get("ready") for c in st.get("containerStatuses") or [{}]))


def set_condition(conds, ctype, status, reason=None, message=None, probe=False, update_time=False):
    """Sets one condition in a list, keeping its timestamps when nothing about it changed."""
    for c in conds:
        if c.get("type") == ctype:
            if c.get("status") == status and c.get("reason") == reason and c.get("message") == message:
                return conds
            new = dict(c)
            if c.get("status") != status:
                new["lastTransitionTime"] = now()
            if update_time:
                new["lastUpdateTime"] = now()
            break
    else:
        new = {"type": ctype, "lastTransitionTime": now()}
        if update_time:
            new["lastUpdateTime"] = now()
        c = None
    new["status"] = status
    if probe:
        new["lastProbeTime"] = None
    for k, v in (("reason", reason), ("message", message)):
        if v is None:
            new.pop(k, None)
        else:
            new[k] = v
    if c is None:
        conds.append(new)
    else:
        conds[conds.index(c)] = new
    return conds


def drop_zero(d, *keys):
    for k in keys:
        if not d.get(k):
            d.pop(k, None)
    return d


def pod_from_template(template, namespace, owner, name=None, generate=None, labels=None, node=None):
    tmeta = copy.deepcopy(template.get("metadata") or {})
    tmeta.pop("creationTimestamp", None)
    tmeta["labels"] = {**(tmeta.get("labels") or {}), **(labels or {})}
    tmeta["namespace"] = namespace
    tmeta["ownerReferences"] = [owner_ref(owner)]
    if name:
        tmeta["name"] = name
    else:
        tmeta["generateName"] = generate
    spec = copy.deepcopy(template.get("spec") or {})
    if node:
        spec["nodeName"] = node
    return {"apiVersion": "v1", "kind": "Pod", "metadata": tmeta, "spec": spec}


def short_hash(text, n=10):
    from ..rules import safe_encode
    return safe_encode(int(hashlib.sha256(text.encode()).hexdigest(), 16), n)
