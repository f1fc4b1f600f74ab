"""Decoding of the Kubernetes protobuf wire format for the few request bodies typed Go clients
send that way and the tests meet (helm keeps its releases in Secrets through one). Responses are
always JSON: Go clients decode by the response's content type."""
import base64
import time

from .errors import unsupported_media

MAGIC = b"k8s\x00"

# message -> field number -> (json name, type); types: str, bytes, int, bool, time, map:<value type>,
# list:<type>, or another message name.
MESSAGES = {
    "ObjectMeta": {1: ("name", "str"), 2: ("generateName", "str"), 3: ("namespace", "str"), 4: ("selfLink", "str"),
                   5: ("uid", "str"), 6: ("resourceVersion", "str"), 7: ("generation", "int"),
                   8: ("creationTimestamp", "time"), 9: ("deletionTimestamp", "time"),
                   10: ("deletionGracePeriodSeconds", "int"), 11: ("labels", "map:str"),
                   12: ("annotations", "map:str"), 13: ("ownerReferences", "list:OwnerReference"),
                   14: ("finalizers", "list:str")},
    "OwnerReference": {1: ("kind", "str"), 3: ("name", "str"), 4: ("uid", "str"), 5: ("apiVersion", "str"),
                       6: ("controller", "bool"), 7: ("blockOwnerDeletion", "bool")},
    "Secret": {1: ("metadata", "ObjectMeta"), 2: ("data", "map:bytes"), 3: ("type", "str"),
               4: ("stringData", "map:str"), 5: ("immutable", "bool")},
    "ConfigMap": {1: ("metadata", "ObjectMeta"), 2: ("data", "map:str"), 3: ("binaryData", "map:bytes"),
                  4: ("immutable", "bool")},
    "DeleteOptions": {1: ("gracePeriodSeconds", "int"), 2: ("preconditions", "Preconditions"),
                      3: ("orphanDependents", "bool"), 4: ("propagationPolicy", "str"), 5: ("dryRun", "list:str")},
    "Preconditions": {1: ("uid", "str"), 2: ("resourceVersion", "str")},
    "Time": {1: ("seconds", "int"), 2: ("nanos", "int")},
    "Unknown": {1: ("typeMeta", "TypeMeta"), 2: ("raw", "bytes"), 3: ("contentEncoding", "str"),
                4: ("contentType", "str")},
    "TypeMeta": {1: ("apiVersion", "str"), 2: ("kind", "str")},
}

def _varint(buf, i):
    shift = result = 0
    while True:
        b = buf[i]
        i += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, i
        shift += 7

def _fields(buf):
    i = 0
    while i < len(buf):
        key, i = _varint(buf, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            val, i = _varint(buf, i)
        elif wire == 2:
            n, i = _varint(buf, i)
            val, i = buf[i:i + n], i + n
        elif wire == 1:
            val, i = buf[i:i + 8], i + 8
        elif wire == 5:
            val, i = buf[i:i + 4], i + 4
        else:
            raise ValueError(f"unsupported wire type {wire}")
        yield num, val

def _scalar(t, v):
    if t == "str":
        return bytes(v).decode()
    if t == "bytes":
        return base64.b64encode(bytes(v)).decode()
    if t == "int":
        return v - (1 << 64) if v >= 1 << 63 else v
    if t == "bool":
        return bool(v)
    if t == "time":
        m = decode_message("Time", v)
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(m.get("seconds", 0)))
    return decode_message(t, v)

def decode_message(name, buf):
    spec = MESSAGES[name]
    out = {}
    for num, val in _fields(buf):
        if num not in spec:
            continue
        key, t = spec[num]
        if t.startswith("map:"):
            entry = dict(_fields(val))
            out.setdefault(key, {})[bytes(entry.get(1, b"")).decode()] = _scalar(t[4:], entry.get(2, b""))
        elif t.startswith("list:"):
            out.setdefault(key, []).append(_scalar(t[5:], val))
        else:
            out[key] = _scalar(t, val)
    return out

def decode(raw):
    """A JSON-shaped object from a protobuf request body; 415 for kinds not known here."""
    if not raw.startswith(MAGIC):
        raise unsupported_media(["application/json", "application/yaml"])
    env = decode_message("Unknown", raw[len(MAGIC):])
    tm = env.get("typeMeta") or {}
    kind = tm.get("kind", "")
    if kind not in ("Secret", "ConfigMap", "DeleteOptions"):
        raise unsupported_media(["application/json", "application/yaml"])
    obj = decode_message(kind, base64.b64decode(env.get("raw", "")))
    obj["apiVersion"], obj["kind"] = tm.get("apiVersion", "v1"), kind
    return obj

