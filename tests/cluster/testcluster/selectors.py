"""Label and field selectors with the grammar and errors of kube-apiserver."""
import re

from .errors import bad_request

_TOKEN = re.compile(r"\s*(!=|==|=|\(|\)|,|!|[^\s!=(),]+)")


def parse_labels(text):
    """Returns a predicate over a label dict; raises 400 on a malformed selector."""
    if not text or not text.strip():
        return lambda labels: True
    tokens = _TOKEN.findall(text)
    reqs, i = [], 0

    def err(msg):
        return bad_request(f"unable to parse requirement: {msg}")

    while i < len(tokens):
        t = tokens[i]
        if t == "!":
            if i + 1 >= len(tokens):
                raise err("found '', expected: identifier")
            key = tokens[i + 1]
            reqs.append((key, "!", None))
            i += 2
        else:
            key = t
            i += 1
            op = tokens[i] if i < len(tokens) else ","
            if op == ",":
                reqs.append((key, "exists", None))
            elif op in ("=", "==", "!="):
                val = tokens[i + 1] if i + 1 < len(tokens) and tokens[i + 1] != "," else ""
                i += 2 if val else 1
                reqs.append((key, "!=" if op == "!=" else "=", val))
            elif op in ("in", "notin"):
                if i + 1 >= len(tokens) or tokens[i + 1] != "(":
                    raise err(f"found '{tokens[i + 1] if i + 1 < len(tokens) else ''}', expected: '('")
                i += 2
                vals = set()
                while i < len(tokens) and tokens[i] != ")":
                    if tokens[i] != ",":
                        vals.add(tokens[i])
                    i += 1
                if i >= len(tokens):
                    raise err("found '', expected: ')'")
                i += 1
                reqs.append((key, op, vals))
            else:
                raise err(f"found '{op}', expected: in, notin, =, ==, !=, gt, lt")
        _check_key(key, err)
        if i < len(tokens):
            if tokens[i] != ",":
                raise err(f"found '{tokens[i]}', expected: ',' or 'end of string'")
            i += 1

    def match(labels):
        labels = labels or {}
        for key, op, val in reqs:
            has = key in labels
            if op == "exists" and not has:
                return False
            if op == "!" and has:
                return False
            if op == "=" and labels.get(key) != val:
                return False
            if op == "!=" and has and labels[key] == val:
                return False
            if op == "in" and (not has or labels[key] not in val):
                return False
            if op == "notin" and has and labels[key] in val:
                return False
        return True
    return match


_KEY = re.compile(r"^([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*/)?[A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?$")


def _check_key(key, err):
    if not _KEY.match(key):
        raise err(f'key: Invalid value: "{key}": name part must consist of alphanumeric characters, '
                  "'-', '_' or '.', and must start and end with an alphanumeric character")


# Field selectors each kind supports besides metadata.name and metadata.namespace.
FIELDS = {
    ("", "pods"): {"spec.nodeName": ("spec", "nodeName"), "spec.restartPolicy": ("spec", "restartPolicy"),
                   "spec.schedulerName": ("spec", "schedulerName"),
                   "spec.serviceAccountName": ("spec", "serviceAccountName"),
                   "status.phase": ("status", "phase"), "status.podIP": ("status", "podIP"),
                   "status.nominatedNodeName": ("status", "nominatedNodeName")},
    ("", "secrets"): {"type": ("type",)},
    ("", "namespaces"): {"status.phase": ("status", "phase")},
    ("", "persistentvolumeclaims"): {},
    ("", "events"): {f"involvedObject.{f}": ("involvedObject", f) for f in
                     ("kind", "namespace", "name", "uid", "apiVersion", "resourceVersion", "fieldPath")}
    | {"reason": ("reason",), "source": ("source", "component"), "type": ("type",)},
    ("", "replicationcontrollers"): {"status.replicas": ("status", "replicas")},
    ("apps", "replicasets"): {"status.replicas": ("status", "replicas")},
    # a count kube-apiserver writes even where the status leaves it out
    ("batch", "jobs"): {"status.successful": lambda job: str((job.get("status") or {}).get("succeeded", 0))},
}


def parse_fields(text, kind):
    if not text or not text.strip():
        return lambda obj: True
    extra = FIELDS.get(kind.key, {})
    reqs = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        m = re.match(r"^([^!=]+)(!=|==|=)(.*)$", part)
        if not m:
            raise bad_request(f"invalid selector: '{text}'; can't understand '{part}'")
        field, op, val = m.group(1).strip(), m.group(2), m.group(3).strip()
        if field in ("metadata.name", "metadata.namespace"):
            path = ("metadata", field.split(".")[1])
        elif field in extra:
            path = extra[field]
        else:
            raise bad_request(f'field label not supported: {field}')
        reqs.append((path, op == "!=", val))

    def match(obj):
        for path, negate, val in reqs:
            if callable(path):
                cur = path(obj)
            else:
                cur = obj
                for p in path:
                    cur = cur.get(p) if isinstance(cur, dict) else None
            cur = "" if cur is None else str(cur)
            if (cur == val) == negate:
                return False
        return True
    return match
