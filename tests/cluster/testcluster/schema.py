"""Type checking and pruning of request bodies.

Built-in kinds are decoded as kube-apiserver's Go structs decode them: a value of the wrong JSON
type is a 400 naming the Go struct field, unknown fields are dropped (or refused under
fieldValidation=Strict). The field types come from the table kubeclient/tools/gen_schema.py
writes from the models of @kubernetes/client-node (schematable.py, whose header names the
notation), plus hand-written types (handtypes.py) for kinds that package lacks. Custom resources
are checked against their definition's openAPIV3Schema the way the apiextensions server does
(422 Invalid).
"""
import base64
import binascii
import decimal
import re

from . import handtypes, schematable
from .errors import bad_request, invalid

# Fields holding resource.Quantity values: the Go type accepts a JSON number as well as a string.
QUANTITY_MAPS = {"limits", "requests", "capacity", "allocatable", "hard", "used"}
_LIST, _MAP = "[]", "map[string]"
_INTS = {"int32": 1 << 31, "int64": 1 << 63}


class DecodeError(Exception):
    pass


def _load_types():
    clash = set(schematable.TYPES) & set(handtypes.TYPES)
    if clash:
        raise RuntimeError(f"handtypes.py writes types the generated table has: {sorted(clash)}")
    return {**schematable.TYPES, **handtypes.TYPES}


TYPES = _load_types()


def element(t):
    """The element type of a list or map type, else None."""
    if t and t.startswith(_LIST):
        return t[len(_LIST):]
    if t and t.startswith(_MAP):
        return t[len(_MAP):]
    return None


def go_struct(name):
    """The Go name of a model: its group and version prefix dropped (CoreV1Event: Event)."""
    return re.sub(r"^([A-Z][a-z]+)*V\d+((alpha|beta)\d+)?", "", name) or name


class Number(float):
    """A JSON number that is no integer, with its text: Go decodes the text, so 1.0 or 1e3 is no
    integer to it even though the value is whole."""

    def __new__(cls, text):
        n = super().__new__(cls, text)
        n.text = text
        return n

    def __reduce__(self):
        return Number, (self.text,)


def number_text(v):
    """The JSON text Go sees for a number: as written in a JSON body, or as encoding/json writes
    a float64 that came from YAML (sigs.k8s.io/yaml converts YAML to JSON that way)."""
    if isinstance(v, Number):
        return v.text
    if isinstance(v, int):
        return str(v)
    if v == 0:
        return "-0" if str(v).startswith("-") else "0"
    if abs(v) < 1e-6 or abs(v) >= 1e21:
        return re.sub(r"e([-+])0(\d)$", r"e\1\2", repr(v))
    text = format(decimal.Decimal(repr(v)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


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


def go_type(t):
    """The Go type a decoding error names (reflect's String of the field's type)."""
    if t.startswith(_LIST):
        return "[]" + go_type(t[len(_LIST):])
    if t.startswith(_MAP):
        return "map[string]" + go_type(t[len(_MAP):])
    return {"string": "string", "bytes": "[]uint8", "time": "v1.Time", "microtime": "v1.MicroTime",
            "int32": "int32", "int64": "int64", "float64": "float64", "bool": "bool",
            "intstr": "intstr.IntOrString"}.get(t) or "v1." + go_struct(t)


def _base64_error(s):
    """Where Go's base64.StdEncoding stops on `s` (CorruptInputError), or None when it decodes.
    Line breaks are skipped, as Go does."""
    alphabet = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    src, si = s.encode(), 0
    skip = (ord("\n"), ord("\r"))
    while True:
        j = 0
        while j < 4:
            if si == len(src):
                if j == 0:
                    return None
                return si - j
            c = src[si]
            si += 1
            if c in alphabet:
                j += 1
                continue
            if c in skip:
                continue
            if c != ord("="):
                return si - 1
            if j in (0, 1):
                return si - 1
            if j == 2:
                while si < len(src) and src[si] in skip:
                    si += 1
                if si == len(src):
                    return len(src)
                if src[si] != ord("="):
                    return si - 1
                si += 1
            while si < len(src) and src[si] in skip:
                si += 1
            return si if si < len(src) else None


def decode(type_name, obj, strict=False):
    """Checks obj against the typed schema, returns (pruned copy, unknown field paths)."""
    unknown = []
    out = _walk(type_name, obj, [], go_struct(type_name), unknown, "", strict)
    return out, unknown


def _walk(t, v, path, struct, unknown, field, strict):
    if v is None:
        return None
    if t == "any":
        return v
    if t == "string":
        if not isinstance(v, str):
            _fail(v, path, struct, "string")
        return v
    if t in ("time", "microtime"):
        # metav1.Time decodes itself from a string; its error takes the field it was in.
        if not isinstance(v, str):
            _fail(v, path, struct, "string")
        return v
    if t == "bytes":
        if not isinstance(v, str):
            _fail(v, path, struct, "[]uint8")
        at = _base64_error(v)
        if at is not None:
            raise DecodeError(f"illegal base64 data at input byte {at}")
        return v
    if t == "bool":
        if not isinstance(v, bool):
            _fail(v, path, struct, "bool")
        return v
    if t in _INTS:
        return _integer(v, t, f"Go struct field {struct}.{'.'.join(path)}")
    if t == "float64":
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            _fail(v, path, struct, "float64")
        return v
    if t == "intstr":
        # IntOrString decodes itself: a string, else an int32; its error takes the field it was in.
        if isinstance(v, str):
            return v
        return _integer(v, "int32", f"Go struct field {struct}.{'.'.join(path)}")
    inner = element(t)
    if inner and t.startswith(_LIST):
        if not isinstance(v, list):
            _fail(v, path, struct, go_type(t))
        return [_walk(inner, x, path, struct, unknown, field, strict) for x in v]
    if inner:
        if not isinstance(v, dict):
            _fail(v, path, struct, go_type(t))
        out = {}
        for k, x in v.items():
            if field in QUANTITY_MAPS and inner == "string" and isinstance(x, (int, float)) and not isinstance(x, bool):
                out[k] = number_text(x)
            elif x is None and inner == "string":
                out[k] = ""
            else:
                out[k] = _walk(inner, x, path, struct, unknown, field, strict)
        return out
    fields = TYPES.get(t)
    if fields is None:
        return v
    if not isinstance(v, dict):
        _fail(v, path, struct, go_type(t))
    out = {}
    for k, x in v.items():
        ft = fields.get(k)
        if ft is None:
            unknown.append(".".join(path + [k]))
            continue
        out[k] = _walk(ft, x, path + [k], go_struct(t), unknown, k, strict)
    return out


def _integer(v, t, where):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise DecodeError(f"json: cannot unmarshal {_json_kind(v)} into {where} of type {t}")
    text = number_text(v)
    n = int(text) if re.fullmatch(r"-?[0-9]+", text) else None
    if n is None or not -_INTS[t] <= n < _INTS[t]:
        raise DecodeError(f"json: cannot unmarshal number {text} into {where} of type {t}")
    return n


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


def openapi_leaf(t):
    """The OpenAPI schema of a scalar type of the table, None for other types."""
    return {"string": {"type": "string"}, "bytes": {"type": "string", "format": "byte"},
            "time": {"type": "string", "format": "date-time"}, "microtime": {"type": "string", "format": "date-time"},
            "int32": {"type": "integer", "format": "int32"}, "int64": {"type": "integer", "format": "int64"},
            "float64": {"type": "number", "format": "double"}, "bool": {"type": "boolean"},
            "intstr": {"anyOf": [{"type": "integer"}, {"type": "string"}], "x-kubernetes-int-or-string": True},
            "any": {"type": "object", "x-kubernetes-preserve-unknown-fields": True}}.get(t)


def to_openapi(type_name):
    """Renders a hand-written type as an openAPIV3Schema (for the definitions the cluster installs)."""
    leaf = openapi_leaf(type_name)
    if leaf:
        return leaf
    if type_name.startswith(_LIST):
        return {"type": "array", "items": to_openapi(element(type_name))}
    if type_name.startswith(_MAP):
        return {"type": "object", "additionalProperties": to_openapi(element(type_name))}
    if type_name == "V1ObjectMeta":
        return {"type": "object"}
    fields = TYPES[type_name]
    return {"type": "object", "properties": {k: to_openapi(t) for k, t in fields.items()}}
