"""YAML as kube-apiserver reads and writes it: sigs.k8s.io/yaml over go-yaml v2, a YAML 1.1 reader.

Reading converts YAML to JSON: an unquoted scalar takes the type go-yaml v2 resolves it to (y, no,
on and off are booleans, 1e3 and .5 floats, 0o17, 0x1F and 0b1 integers, ~ null; timestamps stay
strings), a quoted one is a string, and a value JSON cannot hold (.inf, .nan) fails the way
encoding/json fails on it. Writing quotes every string that such a reader would take for another
type, and orders map keys as go-yaml sorts them.
"""
import datetime
import functools
import math
import re

import yaml

_BOOLS = {**{w: True for w in ("y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON")},
          **{w: False for w in ("n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF")}}
_SPECIAL = {**{w: None for w in ("", "~", "null", "Null", "NULL")},
            **{w: math.nan for w in (".nan", ".NaN", ".NAN")},
            **{w: math.inf for w in (".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF")},
            **{w: -math.inf for w in ("-.inf", "-.Inf", "-.INF")}}
_FLOAT = re.compile(r"^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$")
_BASE60 = re.compile(r"^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$")
_MERGE = "tag:yaml.org,2002:merge"
_STR = "tag:yaml.org,2002:str"
_PLAIN = "tag:nqk8s,2025:go-yaml-plain"


class Unresolved(str):
    """The result of resolve() for text that stays a string."""


def _hint(s):
    c = s[0]
    if c in "+-":
        return "S"
    if c.isdigit() and c.isascii():
        return "D"
    if c in "yYnNtTfFoO~":
        return "M"
    return "." if c == "." else None


def _go_int(s, signed=True):
    """strconv.ParseInt(s, 0, 64) (ParseUint when not signed), or None."""
    sign, body = 1, s
    if body[:1] in ("+", "-"):
        if not signed:
            return None
        sign, body = (-1 if body[0] == "-" else 1), body[1:]
    base, digits = 10, body
    if body[:2] in ("0x", "0X"):
        base, digits = 16, body[2:]
    elif body[:2] in ("0b", "0B"):
        base, digits = 2, body[2:]
    elif body[:2] in ("0o", "0O"):
        base, digits = 8, body[2:]
    elif body[:1] == "0" and len(body) > 1:
        base, digits = 8, body[1:]
    if not digits or not all(c in "0123456789abcdefABCDEF"[:base + (6 if base == 16 else 0)] for c in digits):
        return None
    n = sign * int(digits, base)
    if signed and not -(1 << 63) <= n < (1 << 63):
        return None
    if not signed and n >= 1 << 64:
        return None
    return n


def _timestamp(s):
    """Whether go-yaml v2 reads s as a timestamp (its allowedTimestampFormats through time.Parse)."""
    if not re.match(r"^[0-9]{4}-", s):
        return False
    m = re.fullmatch(r"([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})"
                     r"(?:(?:([Tt])|( ))([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})([.,][0-9]+)?"
                     r"(Z|[+-][0-9]{2}:[0-9]{2})?)?", s)
    if not m:
        return False
    year, month, day = int(m.group(1)), int(m.group(2)), int(m.group(3))
    try:
        datetime.date(year, month, day)
    except ValueError:
        return False
    if m.group(6) is None:
        return True
    if m.group(4) and not m.group(10):
        return False          # the T form needs a zone
    if m.group(5) and m.group(10):
        return False          # the space form has none
    hour, minute, second = int(m.group(6)), int(m.group(7)), int(m.group(8))
    return hour < 24 and minute < 60 and second < 60


def resolve(s):
    """What go-yaml v2 makes of the unquoted scalar s: None, a bool, an int, a float, or
    Unresolved(s) for a string (timestamps too: into an interface they stay strings)."""
    hint = _hint(s) if s else "N"
    if hint is None:
        return Unresolved(s)
    if s in _BOOLS:
        return _BOOLS[s]
    if s in _SPECIAL:
        return _SPECIAL[s]
    if hint == "." and _FLOAT.match(s):
        return float(s)
    if hint in ("D", "S"):
        if _timestamp(s):
            return Unresolved(s)
        plain = s.replace("_", "")
        n = _go_int(plain)
        if n is None:
            n = _go_int(plain, signed=False)
        if n is not None:
            return n
        if _FLOAT.match(plain):
            f = float(plain)
            if not math.isinf(f):
                return f
    return Unresolved(s)


def needs_quotes(s):
    """Whether go-yaml v2 writes the string s quoted: its plain form would read as another type,
    a timestamp included (or as a base 60 float of YAML 1.1)."""
    return not isinstance(resolve(s), Unresolved) or bool(_BASE60.match(s)) or _timestamp(s)


# ---- reading ----

class _Loader(yaml.SafeLoader):
    def resolve(self, kind, value, implicit):
        if kind is yaml.ScalarNode and implicit[0]:
            return _MERGE if value == "<<" else _PLAIN
        return super().resolve(kind, value, implicit)

    def construct_mapping(self, node, deep=False):
        # Keys become JSON's strings as they are read, so 1 and true stay two keys.
        self.flatten_mapping(node)
        return {_key(self.construct_object(k, deep=deep)): self.construct_object(v, deep=deep) for k, v in node.value}


_Loader.add_constructor(_PLAIN, lambda loader, node: _plain_value(loader.construct_scalar(node)))
# "<<" as a value rather than a key is the text itself.
_Loader.add_constructor(_MERGE, lambda loader, node: loader.construct_scalar(node))


def _plain_value(text):
    v = resolve(text)
    return str(v) if isinstance(v, Unresolved) else v


class YamlError(ValueError):
    """YAML that does not convert to JSON."""


def _jsonable(v):
    """The value as sigs.k8s.io/yaml hands it to encoding/json: keys made strings; a float JSON
    cannot hold fails as encoding/json fails."""
    if isinstance(v, dict):
        return {_key(k): _jsonable(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_jsonable(x) for x in v]
    if isinstance(v, float) and (math.isinf(v) or math.isnan(v)):
        raise YamlError("json: unsupported value: " + ("NaN" if math.isnan(v) else "+Inf" if v > 0 else "-Inf"))
    if isinstance(v, bytes):      # !!binary: go-yaml decodes it into the string of its bytes
        return v.decode("utf-8", "replace")
    if isinstance(v, datetime.date):
        return str(v)
    return v


def _key(k):
    if isinstance(k, bool):
        return "true" if k else "false"
    if isinstance(k, int):
        return str(k)
    if isinstance(k, float):
        return ".nan" if math.isnan(k) else ".inf" if k == math.inf else "-.inf" if k == -math.inf else \
            format_float(k)
    if k is None:
        raise YamlError("unsupported map key of type: %!s(<nil>)")
    return str(k)


def load(text):
    """The first document of text, as the JSON a YAML body becomes; None for an empty one.
    Raises yaml.YAMLError for text that is not YAML, YamlError for YAML that is no JSON."""
    return _jsonable(yaml.load(text, Loader=_Loader))


# ---- writing ----

def format_float(f):
    """strconv.FormatFloat(f, 'g', -1, 64), as go-yaml writes a float: the shortest digits,
    with an exponent when it is below -4 or from 6 up."""
    if math.isnan(f):
        return ".nan"
    if math.isinf(f):
        return ".inf" if f > 0 else "-.inf"
    if f == 0:
        return "-0" if math.copysign(1, f) < 0 else "0"
    sign = "-" if f < 0 else ""
    mantissa, _, exp = repr(abs(f)).partition("e")
    whole, _, frac = mantissa.partition(".")
    frac = frac.rstrip("0")
    digits = (whole + frac).lstrip("0")
    point = len(whole) + (int(exp) if exp else 0) - (len(whole + frac) - len(digits))
    digits = digits.rstrip("0")
    e = point - 1
    if e < -4 or e >= 6:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{body}e{'-' if e < 0 else '+'}{abs(e):02d}"
    if point <= 0:
        return f"{sign}0.{'0' * -point}{digits}"
    if len(digits) <= point:
        return f"{sign}{digits}{'0' * (point - len(digits))}"
    return f"{sign}{digits[:point]}.{digits[point:]}"


def _go_less(a, b):
    """go-yaml v2's order of map keys (its keyList.Less): letters after other runes, runs of
    digits by their value."""
    ar, br = list(a), list(b)
    for i in range(min(len(ar), len(br))):
        if ar[i] == br[i]:
            continue
        al, bl = ar[i].isalpha(), br[i].isalpha()
        if al and bl:
            return ar[i] < br[i]
        if al or bl:
            return bl
        an = bn = 0
        if ar[i] == "0" or br[i] == "0":
            j = i - 1
            while j >= 0 and ar[j].isdigit():
                if ar[j] != "0":
                    an = bn = 1
                    break
                j -= 1
        ai = i
        while ai < len(ar) and ar[ai].isdigit():
            an = an * 10 + int(ar[ai])
            ai += 1
        bi = i
        while bi < len(br) and br[bi].isdigit():
            bn = bn * 10 + int(br[bi])
            bi += 1
        if an != bn:
            return an < bn
        if ai != bi:
            return ai < bi
        return ar[i] < br[i]
    return len(ar) < len(br)


_KEY_ORDER = functools.cmp_to_key(lambda a, b: -1 if _go_less(a, b) else 1 if _go_less(b, a) else 0)


def _tag(text):
    """The tag go-yaml v2 gives plain text, for the emitter's choice of quoting."""
    if needs_quotes(text):
        v = resolve(text)
        kind = "bool" if isinstance(v, bool) else "int" if isinstance(v, int) else \
            "float" if isinstance(v, float) else "null" if v is None else "other"
        return "tag:yaml.org,2002:" + kind
    return _STR


class _Dumper(yaml.SafeDumper):
    def resolve(self, kind, value, implicit):
        # Plain text is allowed exactly where go-yaml v2 would read it back with the same tag.
        if kind is yaml.ScalarNode and implicit[0]:
            return _tag(value)
        return super().resolve(kind, value, implicit)


def _str(dumper, data):
    style = "|" if "\n" in data else '"' if needs_quotes(data) else None
    return dumper.represent_scalar(_STR, data, style=style)


def _float(dumper, data):
    text = format_float(data)
    return dumper.represent_scalar(_tag(text), text)


def _dict(dumper, data):
    return dumper.represent_mapping("tag:yaml.org,2002:map",
                                    sorted(data.items(), key=lambda kv: _KEY_ORDER(str(kv[0]))))


_Dumper.add_representer(str, _str)
_Dumper.add_representer(float, _float)
_Dumper.add_representer(dict, _dict)


def dump(obj):
    """The YAML text sigs.k8s.io/yaml writes for a JSON value."""
    return yaml.dump(obj, Dumper=_Dumper, default_flow_style=False, allow_unicode=True, width=80)
