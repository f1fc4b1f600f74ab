"""The OpenAPI v3 documents of /openapi/v3, as kube-apiserver serves them: a list of
group-versions, and per group-version its operations (with the fieldValidation parameter, so
kubectl and helm validate on the server) and the schemas of its kinds, from which `kubectl
explain` answers. Built-in kinds take their schemas from the field type table (schema.TYPES),
custom resources from their definition.

Unlike kube-apiserver's: no descriptions, no required lists, no patch strategies (so kubectl
apply computes its patches from its own compiled types, as before), and schema names built
from the table's model names rather than Go package paths (kubectl shows only their last part).
"""
import copy
import hashlib
import json
import re

from . import schema

INT_OR_STRING = "io.k8s.apimachinery.pkg.util.intstr.IntOrString"


def component(model):
    """The name of a model's schema: io.k8s.api.<group prefix>.<version>.<Go name>."""
    m = re.fullmatch(r"((?:[A-Z][a-z]+)*)(V\d+(?:(?:alpha|beta)\d+)?)(\w+)", model)
    if not m:
        return "io.k8s.api." + model
    prefix, version, name = m.groups()
    return "io.k8s.api." + (prefix.lower() + "." if prefix else "") + version.lower() + "." + name


def _ref(name):
    return {"allOf": [{"$ref": "#/components/schemas/" + name}]}


class _Schemas:
    """Component schemas of one document, each model once."""

    def __init__(self):
        self.out = {}

    def field(self, t):
        if t == "intstr":
            # No "type", as kube-apiserver's version 3 documents have it: kubectl names it then.
            self.out[INT_OR_STRING] = {"oneOf": [{"type": "integer"}, {"type": "string"}], "format": "int-or-string"}
            return _ref(INT_OR_STRING)
        if t == "any":
            return {"type": "object"}
        leaf = schema.openapi_leaf(t)
        if leaf:
            return dict(leaf)
        inner = schema.element(t)
        if inner is not None:
            key = "items" if t.startswith("[]") else "additionalProperties"
            return {"type": "array" if key == "items" else "object", key: self.field(inner)}
        return _ref(self.model(t))

    def model(self, name):
        comp = component(name)
        if comp not in self.out:
            self.out[comp] = {}   # taken before its fields, for models that refer to themselves
            self.out[comp] = {"type": "object",
                              "properties": {k: self.field(t) for k, t in schema.TYPES[name].items()}}
        return comp

    def kind(self, kind, group, version):
        gvk = [{"group": group, "kind": kind.kind, "version": version}]
        if kind.crd:
            doc = copy.deepcopy(kind.schema_for(version) or {"type": "object"})
            props = doc.setdefault("properties", {})
            props.setdefault("apiVersion", {"type": "string"})
            props.setdefault("kind", {"type": "string"})
            props["metadata"] = _ref(self.model("V1ObjectMeta"))
            name = ".".join(reversed(group.split("."))) + f".{version}.{kind.kind}"
            self.out[name] = dict(doc, **{"x-kubernetes-group-version-kind": gvk})
            return
        type_name = kind.type_for(version)
        if type_name in schema.TYPES:
            comp = self.model(type_name)
            self.out[comp]["x-kubernetes-group-version-kind"] = gvk


_CACHE = {}


def document(registry, group, version, cluster_version):
    """(document, hash) of one served group-version, made once per set of kinds it describes."""
    kinds = registry.resources(group, version)
    key = (group, version, cluster_version, tuple(
        (k.key, k.kind, k.namespaced, ((k.crd or {}).get("metadata") or {}).get("resourceVersion")) for k in kinds))
    if key not in _CACHE:
        if len(_CACHE) > 256:
            _CACHE.clear()
        doc = _document(kinds, group, version, cluster_version)
        _CACHE[key] = (doc, digest(doc))
    return _CACHE[key]


def _document(kinds, group, version, cluster_version):
    paths, schemas = {}, _Schemas()
    param = [{"name": "fieldValidation", "in": "query", "schema": {"type": "string", "uniqueItems": True}}]
    for k in kinds:
        base = (f"/apis/{group}/{version}" if group else f"/api/{version}") + \
            ("/namespaces/{namespace}" if k.namespaced else "")
        gvk = {"group": group, "version": version, "kind": k.kind}
        op = {"x-kubernetes-group-version-kind": gvk, "parameters": param, "responses": {}}
        paths[f"{base}/{k.plural}"] = {"post": dict(op)}
        paths[f"{base}/{k.plural}/{{name}}"] = {"put": dict(op), "patch": dict(op)}
        schemas.kind(k, group, version)
    return {"openapi": "3.0.0", "info": {"title": "Kubernetes", "version": cluster_version},
            "paths": paths, "components": {"schemas": dict(sorted(schemas.out.items()))}}


def path_of(group, version):
    return f"apis/{group}/{version}" if group else f"api/{version}"


def digest(doc):
    """The hash kube-apiserver puts in a document's URL, which clients cache it by."""
    return hashlib.sha512(json.dumps(doc, sort_keys=True).encode()).hexdigest().upper()
