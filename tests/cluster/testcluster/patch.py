"""JSON merge patch (RFC 7386), JSON patch (RFC 6902) and strategic merge patch.

Strategic merge follows the Go types' patch tags: lists named below merge by a key, `finalizers`
merges as a set, every other list is replaced. The directives kubectl and helm send
($patch, $setElementOrder, $deleteFromPrimitiveList, $retainKeys) are honoured."""
import copy
import re

from . import schema

# (parent type, field) -> merge key; "" merges a list of scalars as a set.
MERGE_KEYS = {
    ("V1ObjectMeta", "finalizers"): "", ("V1ObjectMeta", "ownerReferences"): "uid",
    ("V1PodSpec", "containers"): "name", ("V1PodSpec", "initContainers"): "name",
    ("V1PodSpec", "ephemeralContainers"): "name", ("V1PodSpec", "volumes"): "name",
    ("V1PodSpec", "imagePullSecrets"): "name", ("V1PodSpec", "hostAliases"): "ip",
    ("V1PodSpec", "topologySpreadConstraints"): "topologyKey",
    ("V1Container", "ports"): "containerPort", ("V1Container", "env"): "name",
    ("V1Container", "volumeMounts"): "mountPath", ("V1Container", "volumeDevices"): "devicePath",
    ("V1EphemeralContainer", "ports"): "containerPort", ("V1EphemeralContainer", "env"): "name",
    ("V1EphemeralContainer", "volumeMounts"): "mountPath",
    ("V1ServiceSpec", "ports"): "port",
    ("V1ServiceAccount", "secrets"): "name", ("V1ServiceAccount", "imagePullSecrets"): "name",
    ("V1PodStatus", "conditions"): "type", ("V1NodeStatus", "conditions"): "type",
    ("V1NodeStatus", "addresses"): "type", ("V1DeploymentStatus", "conditions"): "type",
    ("V1ReplicaSetStatus", "conditions"): "type", ("V1StatefulSetStatus", "conditions"): "type",
    ("V1DaemonSetStatus", "conditions"): "type", ("V1NamespaceStatus", "conditions"): "type",
    ("V1PersistentVolumeClaimStatus", "conditions"): "type",
    ("V1ReplicationControllerStatus", "conditions"): "type",
}


class PatchError(Exception):
    pass


def merge_patch(orig, patch):
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    out = dict(orig) if isinstance(orig, dict) else {}
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge_patch(out.get(k), v)
    return out


# ---- JSON patch ----

def _pointer(path):
    if path == "":
        return []
    if not path.startswith("/"):
        raise PatchError(f"invalid JSON pointer: {path}")
    return [p.replace("~1", "/").replace("~0", "~") for p in path[1:].split("/")]


def _parent(doc, parts):
    cur = doc
    for p in parts[:-1]:
        if isinstance(cur, list):
            cur = cur[_index(cur, p, False)]
        elif isinstance(cur, dict) and p in cur:
            cur = cur[p]
        else:
            raise PatchError(f"doc is missing path: /{'/'.join(parts)}")
    return cur


def _index(lst, p, insert):
    if p == "-" and insert:
        return len(lst)
    if not re.fullmatch(r"\d+", p):
        raise PatchError(f"invalid array index: {p}")
    i = int(p)
    if i > len(lst) or (i == len(lst) and not insert):
        raise PatchError(f"index out of range: {i}")
    return i


def _get(doc, parts):
    if not parts:
        return doc
    par = _parent(doc, parts)
    last = parts[-1]
    if isinstance(par, list):
        return par[_index(par, last, False)]
    if not isinstance(par, dict) or last not in par:
        raise PatchError(f"doc is missing path: /{'/'.join(parts)}")
    return par[last]


def _remove(doc, parts):
    par = _parent(doc, parts)
    last = parts[-1]
    if isinstance(par, list):
        return par.pop(_index(par, last, False))
    if not isinstance(par, dict) or last not in par:
        raise PatchError(f"doc is missing path: /{'/'.join(parts)}")
    return par.pop(last)


def _add(doc, parts, value, replace=False):
    if not parts:
        return value
    par = _parent(doc, parts)
    last = parts[-1]
    if isinstance(par, list):
        i = _index(par, last, not replace)
        if replace:
            par[i] = value
        else:
            par.insert(i, value)
    elif isinstance(par, dict):
        if replace and last not in par:
            raise PatchError(f"doc is missing key: /{'/'.join(parts)}")
        par[last] = value
    else:
        raise PatchError(f"doc is missing path: /{'/'.join(parts)}")
    return doc


def json_patch(orig, ops):
    if not isinstance(ops, list):
        raise PatchError("json patch must be a list of operations")
    doc = copy.deepcopy(orig)
    for op in ops:
        if not isinstance(op, dict) or "op" not in op:
            raise PatchError("invalid operation")
        kind, parts = op["op"], _pointer(op.get("path", ""))
        if kind == "add":
            doc = _add(doc, parts, copy.deepcopy(op.get("value")))
        elif kind == "remove":
            _remove(doc, parts)
        elif kind == "replace":
            doc = _add(doc, parts, copy.deepcopy(op.get("value")), replace=True)
        elif kind in ("move", "copy"):
            src = _pointer(op.get("from", ""))
            val = _remove(doc, src) if kind == "move" else copy.deepcopy(_get(doc, src))
            doc = _add(doc, parts, val)
        elif kind == "test":
            if _get(doc, parts) != op.get("value"):
                raise PatchError(f"testing value /{'/'.join(parts)} failed")
        else:
            raise PatchError(f"Unexpected kind: {kind}")
    return doc


# ---- strategic merge patch ----

def _field_type(t, k):
    return (schema.TYPES.get(t) or {}).get(k) if t else None


def _elem(ft):
    return schema.element(ft) or ft


def strategic(orig, patch, type_name):
    r = _smp_map(copy.deepcopy(orig), patch, type_name)
    return {} if r is None else r


def _clean(v, t):
    """A new value from a patch: directives applied against nothing."""
    if isinstance(v, dict):
        return _smp_map({}, v, t)
    return copy.deepcopy(v)


def _smp_map(o, p, t):
    if not isinstance(p, dict):
        return copy.deepcopy(p)
    if not isinstance(o, dict):
        o = {}
    directive = p.get("$patch")
    if directive == "delete":
        return None
    if directive == "replace":
        return {k: _clean(v, _elem(_field_type(t, k))) for k, v in p.items() if k != "$patch"}
    out = dict(o)
    is_map_of = t and t.startswith("map[")
    for k, v in p.items():
        if k.startswith("$"):
            continue
        if v is None:
            out.pop(k, None)
            continue
        ft = _elem(t) if is_map_of else _field_type(t, k)
        if isinstance(v, dict):
            r = _smp_map(out.get(k), v, ft)
            if r is None:
                out.pop(k, None)
            else:
                out[k] = r
        elif isinstance(v, list):
            key = MERGE_KEYS.get((t, k))
            out[k] = _smp_list(out.get(k), v, key, _elem(ft))
        else:
            out[k] = v
    for k, v in p.items():
        if k.startswith("$deleteFromPrimitiveList/"):
            f = k.split("/", 1)[1]
            if isinstance(out.get(f), list):
                out[f] = [x for x in out[f] if x not in v]
    for k, v in p.items():
        if k.startswith("$setElementOrder/"):
            f = k.split("/", 1)[1]
            if isinstance(out.get(f), list):
                out[f] = _reorder(out[f], v, MERGE_KEYS.get((t, f)))
    if "$retainKeys" in p:
        keep = set(p["$retainKeys"] or [])
        out = {k: v for k, v in out.items() if k in keep}
    return out


def _smp_list(o, p, key, item_type):
    if key is None:
        return [_clean(x, item_type) for x in p if not (isinstance(x, dict) and x.get("$patch"))]
    o = list(o) if isinstance(o, list) else []
    if any(isinstance(x, dict) and x.get("$patch") == "replace" for x in p):
        return [_clean(x, item_type) for x in p if not (isinstance(x, dict) and "$patch" in x)]
    if key == "":
        return o + [x for x in p if x not in o]
    for item in p:
        if not isinstance(item, dict):
            raise PatchError(f"merging list items requires maps with the key {key}")
        pos = next((i for i, x in enumerate(o) if isinstance(x, dict) and x.get(key) == item.get(key)), None)
        if item.get("$patch") == "delete":
            o = [x for x in o if not (isinstance(x, dict) and x.get(key) == item.get(key))]
        elif pos is None:
            o.append(_clean(item, item_type))
        else:
            r = _smp_map(o[pos], item, item_type)
            if r is None:
                o.pop(pos)
            else:
                o[pos] = r
    return o


def _reorder(items, order, key):
    def ident(x):
        return x.get(key) if key and isinstance(x, dict) else x
    want = [ident(x) for x in order]
    rank = {w: i for i, w in enumerate(want)}
    return sorted(items, key=lambda x: rank.get(ident(x), len(want)))
