"""Type checking and pruning of request bodies.

Built-in kinds are decoded as kube-apiserver's Go structs decode them: a value of the wrong JSON
type is a 400 naming the Go struct field, unknown fields are dropped (or refused under
fieldValidation=Strict). The structs come from python3-kubernetes' `openapi_types`, plus a few
hand-written types (handtypes.py) for kinds that package lacks. Custom resources are checked
against their definition's openAPIV3Schema the way the apiextensions server does (422 Invalid).
"""
import re

from . import handtypes
from .errors import bad_request, invalid

# Fields holding resource.Quantity values: the Go type accepts a JSON number as well as a string.
QUANTITY_MAPS = {"limits", "requests", "capacity", "allocatable", "hard", "used"}


class DecodeError(Exception):
    pass


def _load_types():
    from kubernetes.client import models
    types = {}
    for name, cls in vars(models).items():
        if isinstance(cls, type) and hasattr(cls, "openapi_types"):
            types[name] = {cls.attribute_map[a]: t for a, t in cls.openapi_types.items()}
    types.update(handtypes.TYPES)
    for name, fields in handtypes.NEWER.items():
        types[name] = {**fields, **types.get(name, {})}
    return types


TYPES = _load_types()
_LIST = re.compile(r"^list\[(.*)\]$")
_DICT = re.compile(r"^dict\(str, (.*)\)$")
_GO_INT = {"int": "int32", "float": "float64", "bool": "bool", "str": "string", "datetime": "string"}


def go_struct(name):
    return re.sub(r"^(V\d+(alpha\d+|beta\d+)?|Apiextensions|Admissionregistration|Core|Events|Storage|Discovery)+",
                  "", name) or name


def _json_kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    return "object"


def _fail(v, path, struct, go_type):
    raise DecodeError(f"json: cannot unmarshal {_json_kind(v)} into Go struct field "
                      f"{struct}.{'.'.join(path)} of type {go_type}")


def _go_type_name(t):
    if t in _GO_INT:
        return _GO_INT[t]
    m = _LIST.match(t)
    if m:
        return "[]" + _go_type_name(m.group(1))
    m = _DICT.match(t)
    if m:
        return "map[string]" + _go_type_name(m.group(1))
    if t == "intstr":
        return "intstr.IntOrString"
    return "v1." + go_struct(t)


def decode(type_name, obj, strict=False):
    """Checks obj against the typed schema, returns (pruned copy, unknown field paths)."""
    unknown = []
    out = _walk(type_name, obj, [], go_struct(type_name), unknown, "", strict)
    return out, unknown


def _walk(t, v, path, struct, unknown, field, strict):
    if v is None:
        return None
    if t == "object":
        return v
    if t == "str":
        if not isinstance(v, str):
            _fail(v, path, struct, "string")
        return v
    if t == "datetime":
        if not isinstance(v, str):
            _fail(v, path, struct, "string")
        return v
    if t == "bool":
        if not isinstance(v, bool):
            _fail(v, path, struct, "bool")
        return v
    if t == "int":
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            _fail(v, path, struct, "int32")
        if isinstance(v, float):
            if not v.is_integer():
                raise DecodeError(f"json: cannot unmarshal number {v} into Go struct field "
                                  f"{struct}.{'.'.join(path)} of type int32")
            v = int(v)
        return v
    if t == "float":
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            _fail(v, path, struct, "float64")
        return v
    if t == "intstr":
        if isinstance(v, bool) or not isinstance(v, (int, str)):
            raise DecodeError(f"json: cannot unmarshal {_json_kind(v)} into Go struct field "
                              f"{struct}.{'.'.join(path)} of type intstr.IntOrString")
        return v
    m = _LIST.match(t)
    if m:
        if not isinstance(v, list):
            _fail(v, path, struct, _go_type_name(t))
        return [_walk(m.group(1), x, path, struct, unknown, field, strict) for x in v]
    m = _DICT.match(t)
    if m:
        if not isinstance(v, dict):
            _fail(v, path, struct, _go_type_name(t))
        inner = m.group(1)
        out = {}
        for k, x in v.items():
            if field in QUANTITY_MAPS and inner == "str" and isinstance(x, (int, float)) and not isinstance(x, bool):
                out[k] = str(x)
            else:
                out[k] = _walk(inner, x, path, struct, unknown, field, strict)
        return out
    fields = TYPES.get(t)
    if fields is None:
        return v
    if not isinstance(v, dict):
        _fail(v, path, struct, _go_type_name(t))
    out = {}
    for k, x in v.items():
        ft = fields.get(k)
        if ft is None:
            unknown.append(".".join(path + [k]))
            continue
        out[k] = _walk(ft, x, path + [k], go_struct(t), unknown, k, strict)
    return out


def check_typed(kind, version, type_name, obj):
    """Decodes a request body of a built-in kind; raises ApiError as the apiserver would.
    Returns the pruned object and the paths of the unknown fields."""
    try:
        return decode(type_name, obj)
    except DecodeError as e:
        raise bad_request(f'{kind.kind} in version "{version}" cannot be handled as a {kind.kind}: {e}')


def unknown_fields(unknown, validation):
    """Warnings for unknown fields, or the 400 of fieldValidation=Strict."""
    if unknown and validation == "Strict":
        raise bad_request("strict decoding error: " + ", ".join(f'unknown field "{u}"' for u in unknown))
    return [f'unknown field "{u}"' for u in unknown] if validation != "Ignore" else []


# ---- custom resources: the structural schema of the definition ----

def check_openapi(kind, schema, obj):
    """Validates and prunes a custom resource against openAPIV3Schema; 422 on a type error.
    Returns the pruned object and the paths of the unknown fields."""
    causes, unknown = [], []
    out = dict(obj)
    meta = obj.get("metadata")
    props = (schema or {}).get("properties", {})
    for k, v in obj.items():
        if k in ("apiVersion", "kind", "metadata"):
            continue
        if k in props:
            out[k] = _ovalidate(props[k], v, k, causes, unknown)
            if out[k] is _DROP:
                del out[k]
        elif schema and not schema.get("x-kubernetes-preserve-unknown-fields"):
            unknown.append(k)
            del out[k]
    if meta is not None:
        try:
            out["metadata"], _ = decode("V1ObjectMeta", meta)
        except DecodeError as e:
            raise bad_request(str(e))
    if causes:
        raise invalid(kind.kind, kind.group, (meta or {}).get("name", ""), causes)
    return out, unknown


_DROP = object()
_OTYPES = {"string": (str,), "integer": (int,), "number": (int, float), "boolean": (bool,),
           "array": (list,), "object": (dict,)}


def _otype_of(v):
    return {str: "string", bool: "boolean", int: "integer", float: "number", list: "array", dict: "object"}.get(type(v), "null")


def _ovalidate(s, v, path, causes, unknown):
    if v is None:
        return v if s.get("nullable") else _DROP
    if s.get("x-kubernetes-int-or-string"):
        if isinstance(v, bool) or not isinstance(v, (int, str)):
            causes.append((path, f'Invalid value: "{_otype_of(v)}": {path} in body must be of type int-or-string: "{_otype_of(v)}"'))
        return v
    t = s.get("type")
    if t:
        ok = isinstance(v, _OTYPES.get(t, (object,))) and not (t in ("integer", "number") and isinstance(v, bool))
        if t == "integer" and isinstance(v, float) and v.is_integer():
            v, ok = int(v), True
        if not ok:
            causes.append((path, f'Invalid value: "{_otype_of(v)}": {path} in body must be of type {t}: "{_otype_of(v)}"'))
            return v
    if "enum" in s and v not in s["enum"]:
        causes.append((path, f'Unsupported value: {_quote(v)}: supported values: ' + ", ".join(_quote(e) for e in s["enum"])))
    if isinstance(v, list) and isinstance(s.get("items"), dict):
        return [x for x in (_ovalidate(s["items"], x, path + f"[{i}]", causes, unknown) for i, x in enumerate(v)) if x is not _DROP]
    if isinstance(v, dict):
        if s.get("x-kubernetes-preserve-unknown-fields") and "properties" not in s:
            return v
        props, addl = s.get("properties"), s.get("additionalProperties")
        out = {}
        for k, x in v.items():
            sub = f"{path}.{k}"
            if props and k in props:
                r = _ovalidate(props[k], x, sub, causes, unknown)
            elif isinstance(addl, dict):
                r = _ovalidate(addl, x, sub, causes, unknown)
            elif props is None and addl is None and t != "object":
                r = x
            elif s.get("x-kubernetes-preserve-unknown-fields") or addl is True or (props is None and addl is None and not s.get("type")):
                r = x
            else:
                unknown.append(sub)
                continue
            if r is not _DROP:
                out[k] = r
        return out
    return v


def _quote(v):
    return f'"{v}"' if isinstance(v, str) else str(v)


def to_openapi(type_name):
    """Renders a hand-written type as an openAPIV3Schema (for the definitions the cluster installs)."""
    if type_name in ("str",):
        return {"type": "string"}
    if type_name == "datetime":
        return {"type": "string", "format": "date-time"}
    if type_name == "int":
        return {"type": "integer", "format": "int64"}
    if type_name == "float":
        return {"type": "number"}
    if type_name == "bool":
        return {"type": "boolean"}
    if type_name == "intstr":
        return {"anyOf": [{"type": "integer"}, {"type": "string"}], "x-kubernetes-int-or-string": True}
    if type_name == "object":
        return {"type": "object", "x-kubernetes-preserve-unknown-fields": True}
    m = _LIST.match(type_name)
    if m:
        return {"type": "array", "items": to_openapi(m.group(1))}
    m = _DICT.match(type_name)
    if m:
        return {"type": "object", "additionalProperties": to_openapi(m.group(1))}
    if type_name == "V1ObjectMeta":
        return {"type": "object"}
    fields = TYPES[type_name]
    return {"type": "object", "properties": {k: to_openapi(t) for k, t in fields.items()}}
