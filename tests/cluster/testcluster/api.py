"""The REST API as kube-apiserver serves it: discovery, CRUD, patch, watch, subresources and
content negotiation, over the generic lifecycle in objects.py."""
import asyncio
import base64
import binascii
import copy
import hashlib
import json
import time

import yaml
from aiohttp import web

from . import errors, goyaml, openapi, patch, protobuf, schema, tables
from .kinds import VERBS
from .selectors import parse_fields, parse_labels

VERSION = {"major": "1", "minor": "31", "gitVersion": "v1.31.0", "gitCommit": "0" * 40, "gitTreeState": "clean",
           "buildDate": "2024-08-13T07:28:49Z", "goVersion": "go1.22.5", "compiler": "gc", "platform": "linux/amd64"}
PATCH_TYPES = ["application/json-patch+json", "application/merge-patch+json", "application/strategic-merge-patch+json",
               "application/apply-patch+yaml"]


def _bool(v):
    return str(v).lower() in ("1", "t", "true")


# The subresources served through the generic verbs, and the kinds that have them.
SUBRESOURCES = {"status": lambda k: k.status, "scale": lambda k: "scale" in k.subresources,
                "log": lambda k: "log" in k.subresources, "finalize": lambda k: k.key == ("", "namespaces")}


class Route:
    """A parsed resource path."""

    def __init__(self, group, version, rest, watch):
        self.group, self.version, self.watch = group, version, watch
        self.namespace = None
        if rest[0] == "namespaces" and len(rest) >= 3 and not (len(rest) == 3 and rest[2] in ("status", "finalize")):
            self.namespace, rest = rest[1], rest[2:]
        if len(rest) > 3:
            raise errors.no_route()
        self.plural = rest[0]
        self.name = rest[1] if len(rest) > 1 else None
        self.sub = rest[2] if len(rest) > 2 else None


class Api:
    def __init__(self, cluster, exec_runtime=None):
        self.c = cluster
        self.exec_runtime = exec_runtime
        self.server_address = ""

    # ---- dispatch ----
    async def handle(self, request, user):
        segs = [s for s in request.path.split("/") if s]
        if not segs:
            return self.respond(request, {"paths": ["/api", "/api/v1", "/apis", "/openapi/v3", "/version",
                                                    "/healthz", "/livez", "/readyz"]})
        if segs[0] in ("healthz", "livez", "readyz"):
            return web.Response(text="ok")
        if segs == ["version"]:
            return self.respond(request, VERSION)
        if segs[0] == "openapi":
            return self.openapi(request, segs[1:])
        if segs[0] == "api":
            if len(segs) == 1:
                return self.respond(request, {"kind": "APIVersions", "versions": ["v1"],
                                              "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                                                              "serverAddress": self.server_address}]})
            group, version, rest = "", segs[1], segs[2:]
        elif segs[0] == "apis":
            if len(segs) == 1:
                return self.respond(request, {"kind": "APIGroupList", "apiVersion": "v1",
                                              "groups": [self.group_doc(g, vs) for g, vs in self.c.registry.groups()
                                                         if g]})
            if len(segs) == 2:
                for g, vs in self.c.registry.groups():
                    if g == segs[1]:
                        return self.respond(request, {"kind": "APIGroup", "apiVersion": "v1", **self.group_doc(g, vs)})
                raise errors.no_route()
            group, version, rest = segs[1], segs[2], segs[3:]
        else:
            return web.Response(status=404, text="404 page not found\n")
        if not rest:
            return self.respond(request, self.resource_list(group, version))
        watch = False
        if rest[0] == "watch":
            watch, rest = True, rest[1:]
            if not rest:
                raise errors.no_route()
        route = Route(group, version, rest, watch)
        kind = self.c.registry.lookup(group, version, route.plural)
        if kind is None:
            raise errors.no_route()
        if route.namespace is not None and not kind.namespaced:
            raise errors.no_route()
        return await self.resource(request, user, kind, route)

    def group_doc(self, group, versions):
        vs = [{"groupVersion": f"{group}/{v}", "version": v} for v in versions]
        return {"name": group, "versions": vs, "preferredVersion": vs[0]}

    def resource_list(self, group, version):
        kinds = self.c.registry.resources(group, version)
        if not kinds:
            raise errors.no_route()
        out = []
        for k in kinds:
            entry = {"name": k.plural, "singularName": k.singular, "namespaced": k.namespaced, "kind": k.kind,
                     "verbs": list(_verbs(k))}
            if k.short:
                entry["shortNames"] = list(k.short)
            if k.categories:
                entry["categories"] = list(k.categories)
            entry["storageVersionHash"] = base64.b64encode(
                hashlib.sha256(f"{k.group}/{k.storage}/{k.kind}".encode()).digest()[:8]).decode()
            out.append(entry)
            sub = {"singularName": "", "namespaced": k.namespaced}
            if k.status:
                out.append({"name": f"{k.plural}/status", **sub, "kind": k.kind, "verbs": ["get", "patch", "update"]})
            if "scale" in k.subresources:
                out.append({"name": f"{k.plural}/scale", **sub, "group": "autoscaling", "version": "v1",
                            "kind": "Scale", "verbs": ["get", "patch", "update"]})
            if "exec" in k.subresources:
                out.append({"name": f"{k.plural}/exec", **sub, "kind": "PodExecOptions", "verbs": ["create", "get"]})
            if "token" in k.subresources:
                out.append({"name": f"{k.plural}/token", **sub, "group": "authentication.k8s.io", "version": "v1",
                            "kind": "TokenRequest", "verbs": ["create"]})
            if "log" in k.subresources:
                out.append({"name": f"{k.plural}/log", **sub, "kind": k.kind, "verbs": ["get"]})
            if k.key == ("", "namespaces"):
                out.append({"name": "namespaces/finalize", **sub, "kind": "Namespace", "verbs": ["update"]})
        gv = f"{group}/{version}" if group else version
        return {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv, "resources": out}

    def openapi(self, request, segs):
        """/openapi/v3: the served group-versions, then each one's document (openapi.py)."""
        if not segs or segs[0] != "v3":
            raise errors.no_route()
        gvs = [(g, v) for g, vs in self.c.registry.groups() for v in vs]
        version = VERSION["gitVersion"]
        if len(segs) == 1:
            paths = {}
            for g, v in gvs:
                _, digest = openapi.document(self.c.registry, g, v, version)
                paths[openapi.path_of(g, v)] = {"serverRelativeURL": f"/openapi/v3/{openapi.path_of(g, v)}"
                                                                     f"?hash={digest}"}
            return self.respond(request, {"paths": paths})
        rest = segs[1:]
        if rest[0] == "api" and len(rest) == 2:
            g, v = "", rest[1]
        elif rest[0] == "apis" and len(rest) == 3:
            g, v = rest[1], rest[2]
        else:
            raise errors.no_route()
        if (g, v) not in gvs:
            raise errors.no_route()
        return self.respond(request, openapi.document(self.c.registry, g, v, version)[0])

    # ---- resources ----
    async def resource(self, request, user, kind, route):
        method = request.method
        q = request.query
        ns = route.namespace or ""
        if route.sub in ("exec", "attach", "portforward"):
            if route.sub != "exec" or "exec" not in kind.subresources:
                raise errors.no_route()
            self.authorize(user, "create", kind, ns, route.sub)
            return await self.exec(request, ns, route.name)
        if route.sub == "token" and "token" in kind.subresources and method == "POST":
            self.authorize(user, "create", kind, ns, route.sub)
            return await self.token_request(request, ns, route.name)
        if route.sub and not SUBRESOURCES.get(route.sub, lambda k: False)(kind):
            raise errors.no_route()
        if kind.namespaced and route.namespace is None and (route.name or method != "GET"):
            raise errors.method_not_allowed() if not route.name else errors.no_route()
        if route.name is None:
            if method == "GET":
                verb = "watch" if route.watch or _bool(q.get("watch", "")) else "list"
                self.authorize(user, verb, kind, ns)
                if verb == "watch":
                    return await self.watch(request, kind, route)
                return self.list(request, kind, route)
            if method == "POST":
                self.authorize(user, "create", kind, ns)
                return await self.create(request, kind, route, user)
            if method == "DELETE":
                self.authorize(user, "deletecollection", kind, ns)
                return await self.delete_collection(request, kind, route)
            raise errors.method_not_allowed()
        if route.watch:
            raise errors.no_route()
        if method == "GET":
            self.authorize(user, "get", kind, ns, route.sub)
            obj = self.c.objects.get(kind, ns, route.name)
            if route.sub == "log":
                return self.log(request, obj)
            if route.sub == "scale":
                return self.respond(request, self.scale_of(kind, obj))
            return self.respond(request, self.external(kind, route.version, obj), kind=kind)
        if method == "PUT":
            self.authorize(user, "update", kind, ns, route.sub)
            return await self.replace(request, kind, route, user)
        if method == "PATCH":
            self.authorize(user, "patch", kind, ns, route.sub)
            return await self.patch(request, kind, route, user)
        if method == "DELETE":
            self.authorize(user, "delete", kind, ns, route.sub)
            return await self.delete(request, kind, route)
        raise errors.method_not_allowed()

    def authorize(self, user, verb, kind, ns, sub=None):
        if user.allows(verb, ns):
            return
        res = kind.plural + (f"/{sub}" if sub else "")
        where = f' in the namespace "{ns}"' if ns else " at the cluster scope"
        raise errors.forbidden(f'{res} is forbidden: User "{user.name}" cannot {verb} resource "{res}" in API group '
                               f'"{kind.group}"{where}', kind.plural, kind.group)

    # ---- conversions between the wire and the store ----
    def external(self, kind, version, obj, in_list=False, private=False):
        """The object as a client of `version` sees it. Stored objects are never changed in place, so
        a shallow copy serves answers; `private` gives a deep copy for a caller that edits it."""
        if kind.converter or private:
            out = copy.deepcopy(obj)
        else:
            out = dict(obj)
        if kind.converter:
            out = kind.converter.from_storage(version, out, self.c.store)
        out["apiVersion"] = kind.api_version(version)
        if in_list and not kind.crd:
            out.pop("apiVersion", None)
            out.pop("kind", None)
        return out

    def check(self, kind, version, body):
        """(pruned object, unknown field paths) of an object in `version`."""
        type_name = kind.type_for(version)
        if kind.crd:
            return schema.check_openapi(kind, kind.schema_for(version), body)
        if type_name:
            return schema.check_typed(kind, version, type_name, body)
        return body, []

    def decode(self, kind, version, body, q, known=()):
        """Type-checks a request object in `version` and returns it in storage shape, with warnings.
        Unknown fields listed in `known` were there before (a patch did not bring them)."""
        obj, unknown = self.check(kind, version, body)
        warnings = schema.unknown_fields([u for u in unknown if u not in known], q.get("fieldValidation", "Warn"))
        if kind.converter:
            obj = kind.converter.to_storage(version, copy.deepcopy(obj), self.c.store)
        obj["apiVersion"] = kind.api_version(kind.storage)
        obj["kind"] = kind.kind
        return obj, warnings

    async def body(self, request, kind=None):
        """The request object; `kind`, the kind a create or replace decodes it as."""
        ctype = (request.content_type or "application/json").lower()
        raw = await request.read()
        if ctype == "application/vnd.kubernetes.protobuf":
            return protobuf.decode(raw)
        if ctype == "application/cbor":
            raise errors.unsupported_media(["application/json", "application/yaml"])
        if "yaml" in ctype:
            try:
                return goyaml.load(raw.decode("utf-8"))
            except (ValueError, yaml.YAMLError) as e:
                reason = _yaml_reason(e)
                if kind is None:
                    raise errors.bad_request(f"error decoding yaml: {reason}")
                # The YAML serializer fails before it knows the kind in the data.
                raise errors.bad_request(f"the object provided is unrecognized (must be of type {kind.kind}): "
                                         f"{reason} ({_summary(raw)})")
        try:
            # A number keeps its text: Go decodes 1.0 into no integer field.
            return json.loads(raw.decode("utf-8"), parse_float=schema.Number) if raw.strip() else None
        except ValueError as e:
            raise errors.bad_request(f"error decoding json: {e}")

    def check_type(self, kind, route, body):
        if not isinstance(body, dict):
            raise errors.bad_request(f"the object provided is unrecognized (must be of type {kind.kind})")
        gv = kind.api_version(route.version)
        body.setdefault("apiVersion", gv)
        body.setdefault("kind", kind.kind)
        if body["kind"] != kind.kind:
            raise errors.bad_request(f'{body["kind"]} in version "{route.version}" cannot be handled as a '
                                     f'{kind.kind}: the kind in the data ({body["kind"]}) does not match the expected '
                                     f'kind ({kind.kind})')
        if body["apiVersion"] != gv:
            raise errors.bad_request(f"the API version in the data ({body['apiVersion']}) does not match the expected "
                                     f"API version ({gv})")
        meta = body.get("metadata")
        if meta is None:
            body["metadata"] = meta = {}
        if not isinstance(meta, dict):
            raise errors.bad_request(f'{kind.kind} in version "{route.version}" cannot be handled as a {kind.kind}: '
                                     "json: cannot unmarshal into Go struct field .metadata of type v1.ObjectMeta")
        if kind.namespaced:
            if meta.get("namespace") and meta["namespace"] != route.namespace:
                raise errors.bad_request("the namespace of the provided object does not match the namespace sent on "
                                         "the request")
            meta["namespace"] = route.namespace
        else:
            meta.pop("namespace", None)
        return body

    # ---- verbs ----
    def list(self, request, kind, route):
        q = request.query
        lsel, fsel = parse_labels(q.get("labelSelector")), parse_fields(q.get("fieldSelector"), kind)
        items = [o for o in self.c.store.items(kind.key, route.namespace if kind.namespaced else None)
                 if lsel(o["metadata"].get("labels")) and fsel(o)]
        list_meta = {"resourceVersion": str(self.c.store.rv)}
        start = q.get("continue")
        if start:
            try:
                after = json.loads(base64.b64decode(start))["start"]
            except (ValueError, KeyError, TypeError, binascii.Error):
                raise errors.bad_request("continue key is not valid: incorrect encoded start resourceVersion "
                                         "(version meta.k8s.io/v1)")
            items = [o for o in items if [o["metadata"].get("namespace", ""), o["metadata"]["name"]] > after]
        limit = int(q.get("limit") or 0)
        if 0 < limit < len(items):
            last = items[limit - 1]["metadata"]
            list_meta["continue"] = base64.b64encode(json.dumps(
                {"v": "meta.k8s.io/v1", "rv": self.c.store.rv,
                 "start": [last.get("namespace", ""), last["name"]]}).encode()).decode()
            list_meta["remainingItemCount"] = len(items) - limit
            items = items[:limit]
        if self.wants_table(request):
            objs = [self.external(kind, route.version, o) for o in items]
            return self.respond(request, tables.table(kind, objs, q.get("includeObject", "Metadata"), list_meta))
        return self.respond(request, {"kind": kind.list_kind, "apiVersion": kind.api_version(route.version),
                                      "metadata": list_meta,
                                      "items": [self.external(kind, route.version, o, True) for o in items]})

    async def create(self, request, kind, route, user):
        body = self.check_type(kind, route, await self.body(request, kind))
        obj, warnings = self.decode(kind, route.version, body, request.query)
        dry = request.query.get("dryRun") == "All"
        made = self.c.objects.create(kind, obj, manager=self.manager(request, user), dry_run=dry)
        return self.respond(request, self.external(kind, route.version, made), 201, warnings)

    async def replace(self, request, kind, route, user):
        body = self.check_type(kind, route, await self.body(request, kind))
        if body["metadata"].get("name") != route.name:
            raise errors.bad_request(f"the name of the object ({body['metadata'].get('name', '')}) does not match the "
                                     f"name on the URL ({route.name})")
        if route.sub == "scale":
            return self.update_scale(request, kind, route, body)
        obj, warnings = self.decode(kind, route.version, body, request.query)
        if route.sub == "finalize":
            cur = self.c.objects.get(kind, "", route.name)
            new = copy.deepcopy(cur)
            new.setdefault("spec", {})["finalizers"] = (obj.get("spec") or {}).get("finalizers") or []
            obj, sub = new, None
        else:
            sub = route.sub
        done = self.c.objects.update(kind, obj, manager=self.manager(request, user), subresource=sub,
                                     dry_run=request.query.get("dryRun") == "All")
        return self.respond(request, self.external(kind, route.version, done), 200, warnings)

    async def patch(self, request, kind, route, user):
        ctype = (request.content_type or "").lower()
        if ctype not in PATCH_TYPES:
            raise errors.unsupported_media(PATCH_TYPES if not kind.crd else
                                           [t for t in PATCH_TYPES if "strategic" not in t])
        if "strategic" in ctype and kind.crd:
            raise errors.unsupported_media([t for t in PATCH_TYPES if "strategic" not in t])
        raw = await request.read()
        if "yaml" in ctype:
            try:
                p = goyaml.load(raw.decode())
            except (ValueError, yaml.YAMLError) as e:
                raise errors.bad_request(f"error decoding YAML: error converting YAML to JSON: {_yaml_reason(e)}")
        else:
            try:
                p = json.loads(raw.decode() or "null")
            except ValueError as e:
                raise errors.bad_request(f"error decoding patch: {e}")
        apply = "apply-patch" in ctype
        manager = request.query.get("fieldManager")
        if apply and not manager:
            raise errors.bad_request("PATCH requests for server-side apply must have fieldManager set")
        ns = route.namespace or ""
        cur = self.c.store.get(kind.key, ns if kind.namespaced else "", route.name)
        if cur is None:
            if not apply:
                raise errors.not_found(kind.plural, kind.group, route.name)
            body = self.check_type(kind, route, p)
            obj, warnings = self.decode(kind, route.version, body, request.query)
            made = self.c.objects.create(kind, obj, manager=manager, dry_run=request.query.get("dryRun") == "All",
                                         operation="Apply")
            return self.respond(request, self.external(kind, route.version, made), 201, warnings)
        if route.sub == "scale":
            scale = self.scale_of(kind, cur)
            return self.update_scale(request, kind, route, self.apply_patch(ctype, scale, p, "V1Scale"))
        current = self.external(kind, route.version, cur, private=True)
        try:
            new = self.apply_patch(ctype, current, p, kind.type_for(route.version))
        except patch.PatchError as e:
            raise errors.ApiError(422 if "json-patch" in ctype else 400, "Invalid" if "json-patch" in ctype else
                                  "BadRequest", str(e))
        if not isinstance(new, dict):
            raise errors.bad_request("patch did not produce an object")
        new.setdefault("metadata", {})
        if new["metadata"].get("name") != route.name or (kind.namespaced and new["metadata"].get("namespace") != ns):
            raise errors.bad_request("metadata.name and metadata.namespace cannot be changed by a patch")
        body = self.check_type(kind, route, new)
        rv_in_patch = isinstance(p, dict) and isinstance(p.get("metadata"), dict) and \
            p["metadata"].get("resourceVersion")
        if not rv_in_patch:
            body["metadata"]["resourceVersion"] = cur["metadata"]["resourceVersion"]
        _, known = self.check(kind, route.version, copy.deepcopy(current))
        obj, warnings = self.decode(kind, route.version, body, request.query, set(known))
        done = self.c.objects.update(kind, obj, manager=manager or self.manager(request, user),
                                     subresource=route.sub, dry_run=request.query.get("dryRun") == "All",
                                     operation="Apply" if apply else "Update")
        return self.respond(request, self.external(kind, route.version, done), 200, warnings)

    def apply_patch(self, ctype, current, p, type_name):
        if "json-patch" in ctype:
            return patch.json_patch(current, p)
        if "merge-patch" in ctype and "strategic" not in ctype:
            return patch.merge_patch(current, p)
        if type_name:
            return patch.strategic(current, p, type_name)
        return patch.merge_patch(current, p)

    def options(self, request, body):
        q = request.query
        opts = dict(body) if isinstance(body, dict) else {}
        for k in ("propagationPolicy",):
            if q.get(k):
                opts[k] = q[k]
        if q.get("gracePeriodSeconds"):
            opts["gracePeriodSeconds"] = int(q["gracePeriodSeconds"])
        if q.get("orphanDependents"):
            opts["orphanDependents"] = _bool(q["orphanDependents"])
        if q.get("dryRun") == "All" or "All" in (opts.get("dryRun") or []):
            opts["dryRun"] = True
        return opts

    async def delete(self, request, kind, route):
        body = await self.body(request) if request.body_exists else None
        opts = self.options(request, body)
        warnings = _default_propagation(kind, opts)
        obj, removed = self.c.objects.delete(kind, route.namespace or "", route.name, opts,
                                             dry_run=bool(opts.get("dryRun")))
        if removed and not kind.delete_returns_object:
            return self.respond(request, errors.status_success(route.name, kind.plural, kind.group,
                                                               obj["metadata"]["uid"]), warnings=warnings)
        code = 202 if not removed and opts.get("propagationPolicy") == "Foreground" else 200
        return self.respond(request, self.external(kind, route.version, obj), code, warnings)

    async def delete_collection(self, request, kind, route):
        opts = self.options(request, await self.body(request) if request.body_exists else None)
        warnings = _default_propagation(kind, opts)
        q = request.query
        lsel, fsel = parse_labels(q.get("labelSelector")), parse_fields(q.get("fieldSelector"), kind)
        gone = []
        for o in list(self.c.store.items(kind.key, route.namespace if kind.namespaced else None)):
            if lsel(o["metadata"].get("labels")) and fsel(o):
                obj, _ = self.c.objects.delete(kind, o["metadata"].get("namespace", ""), o["metadata"]["name"], opts,
                                               dry_run=bool(opts.get("dryRun")))
                gone.append(self.external(kind, route.version, obj, True))
        return self.respond(request, {"kind": kind.list_kind, "apiVersion": kind.api_version(route.version),
                                      "metadata": {"resourceVersion": str(self.c.store.rv)}, "items": gone},
                            warnings=warnings)

    # ---- subresources ----
    def scale_of(self, kind, obj):
        spec, st = obj.get("spec") or {}, obj.get("status") or {}
        sel = spec.get("selector") or {}
        if "matchLabels" in sel or "matchExpressions" in sel:
            sel = sel.get("matchLabels") or {}
        m = obj["metadata"]
        return {"kind": "Scale", "apiVersion": "autoscaling/v1",
                "metadata": {k: m[k] for k in ("name", "namespace", "uid", "resourceVersion", "creationTimestamp")
                             if k in m},
                "spec": {"replicas": spec.get("replicas", 0)},
                "status": {"replicas": st.get("replicas", 0), "selector": ",".join(f"{k}={v}" for k, v in sel.items())}}

    def update_scale(self, request, kind, route, scale):
        if not isinstance(scale, dict):
            raise errors.bad_request("the object provided is unrecognized (must be of type Scale)")
        try:
            scale, _ = schema.decode("V1Scale", scale)
        except schema.DecodeError as e:
            raise errors.bad_request(f'Scale in version "v1" cannot be handled as a Scale: {e}')
        cur = self.c.objects.get(kind, route.namespace or "", route.name)
        rv = (scale.get("metadata") or {}).get("resourceVersion")
        if rv and rv != cur["metadata"]["resourceVersion"]:
            raise errors.conflict(kind.plural, kind.group, route.name)
        new = copy.deepcopy(cur)
        new["spec"]["replicas"] = (scale.get("spec") or {}).get("replicas", 0)
        done = self.c.objects.update(kind, new, manager="kubectl", check_rv=False)
        return self.respond(request, self.scale_of(kind, done))

    async def token_request(self, request, ns, name):
        """serviceaccounts/<name>/token: a bearer token of the account (kubectl create token)."""
        self.c.objects.get(self.c.registry.by_key(("", "serviceaccounts")), ns, name)
        body = await self.body(request) if request.body_exists else None
        spec = (body or {}).get("spec") or {}
        seconds = int(spec.get("expirationSeconds") or 3600)
        expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))
        return self.respond(request, {
            "kind": "TokenRequest", "apiVersion": "authentication.k8s.io/v1",
            "metadata": {"name": name, "namespace": ns, "creationTimestamp": None},
            "spec": {"audiences": spec.get("audiences") or ["https://kubernetes.default.svc"],
                     "expirationSeconds": seconds, "boundObjectRef": spec.get("boundObjectRef")},
            "status": {"token": self.c.service_account_token(ns, name), "expirationTimestamp": expires}}, 201)

    def log(self, request, pod):
        names = [c["name"] for c in (pod.get("spec") or {}).get("containers") or []]
        cname = request.query.get("container")
        if cname and cname not in names:
            raise errors.bad_request(f"container {cname} is not valid for pod {pod['metadata']['name']}")
        if not cname and len(names) > 1:
            raise errors.bad_request(f"a container name must be specified for pod {pod['metadata']['name']}, "
                                     f"choose one of: [{' '.join(names)}]")
        from .containers import read_log
        cname = cname or (names[0] if names else "")
        previous = request.query.get("previous") in ("true", "1")
        text = read_log(self.c, pod, cname, previous)
        if text is None:
            raise errors.bad_request(f'previous terminated container "{cname}" in pod "{pod["metadata"]["name"]}" '
                                     "not found")
        return web.Response(body=text, content_type="text/plain")

    # ---- watch ----
    async def watch(self, request, kind, route):
        q = request.query
        lsel, fsel = parse_labels(q.get("labelSelector")), parse_fields(q.get("fieldSelector"), kind)
        ns = route.namespace if kind.namespaced else None
        if route.name:
            name_sel = fsel
            fsel = lambda o: o["metadata"]["name"] == route.name and name_sel(o)
        match = lambda o: o is not None and lsel(o["metadata"].get("labels")) and fsel(o) and \
            (ns is None or o["metadata"].get("namespace") == ns)
        store = self.c.store
        queue = store.watch_queue()
        resp = web.StreamResponse(headers={"Content-Type": "application/json", "Cache-Control": "no-cache"})
        resp.enable_chunked_encoding()
        try:
            await resp.prepare(request)
            rv = q.get("resourceVersion", "")
            start = store.rv
            if rv in ("", "0"):
                backlog = [(start, kind.key, "ADDED", o, None) for o in store.items(kind.key, ns) if match(o)]
            else:
                try:
                    since = int(rv)
                except ValueError:
                    since = -1
                backlog = store.since(since) if since >= 0 else None
                if backlog is None:
                    await self.send_event(resp, {"type": "ERROR", "object": errors.gone(
                        f"too old resource version: {rv} ({start})").status()})
                    return resp
            timeout = float(q.get("timeoutSeconds") or 1800)
            deadline = asyncio.get_running_loop().time() + timeout
            table = [self.wants_table(request), request.query.get("includeObject", "Metadata")]
            for ev in backlog:
                await self.emit(resp, kind, route, ev, match, table)
            while True:
                left = deadline - asyncio.get_running_loop().time()
                if left <= 0:
                    break
                try:
                    ev = await asyncio.wait_for(queue.get(), left)
                except asyncio.TimeoutError:
                    break
                if ev[0] > start:
                    await self.emit(resp, kind, route, ev, match, table)
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        finally:
            store.unwatch(queue)
        return resp

    async def emit(self, resp, kind, route, ev, match, table):
        _, key, etype, obj, old = ev
        if key != kind.key:
            return
        now_in, was_in = match(obj), match(old) if etype == "MODIFIED" else False
        if etype == "MODIFIED":
            etype = "MODIFIED" if now_in and was_in else "ADDED" if now_in else "DELETED" if was_in else None
        elif etype == "DELETED":
            etype = "DELETED" if match(old) else None
        elif not now_in:
            etype = None
        if etype:
            out = self.external(kind, route.version, obj)
            if table[0]:
                # as kube-apiserver: a one-row Table per event, column definitions only in the first
                out = tables.table(kind, [out], table[1], {"resourceVersion": out["metadata"]["resourceVersion"]})
                if table[0] == "sent":
                    out["columnDefinitions"] = []
                table[0] = "sent"
            await self.send_event(resp, {"type": etype, "object": out})

    async def send_event(self, resp, event):
        await resp.write((json.dumps(event, separators=(",", ":")) + "\n").encode())

    # ---- exec ----
    async def exec(self, request, ns, name):
        pod = self.c.objects.get(self.c.registry.by_key(("", "pods")), ns, name)
        spec = pod.get("spec") or {}
        containers = spec.get("containers") or []
        names = [c["name"] for c in containers]
        cname = request.query.get("container")
        if not cname:
            if len(names) != 1:
                raise errors.bad_request(f"a container name must be specified for pod {name}, choose one of: "
                                         f"[{' '.join(names)}]")
            cname = names[0]
        if cname not in names:
            raise errors.bad_request(f"container {cname} is not valid for pod {name}")
        if (pod.get("status") or {}).get("phase") != "Running" or pod["metadata"].get("deletionTimestamp"):
            if not spec.get("nodeName"):
                raise errors.bad_request(f"pod {name} does not have a host assigned")
            raise errors.bad_request(f'unable to upgrade connection: container not found ("{cname}")')
        if self.exec_runtime is None:
            raise errors.ApiError(500, "InternalError", "Internal error occurred: exec is not available")
        from .mounts import exec_target
        target = exec_target(self.c, pod, next(c for c in containers if c["name"] == cname))
        return await self.exec_runtime.handle(request, target)

    # ---- responses ----
    def manager(self, request, user):
        m = request.query.get("fieldManager")
        if m:
            return m
        ua = request.headers.get("User-Agent", "")
        return ua.split("/")[0] if ua else "unknown"

    def wants_table(self, request):
        return request.method == "GET" and "as=Table" in request.headers.get("Accept", "")

    def accepts_yaml(self, request):
        for part in request.headers.get("Accept", "").split(","):
            media = part.split(";")[0].strip().lower()
            if media in ("application/json", "*/*", "application/*"):
                return False
            if media == "application/yaml":
                return True
        return False

    def respond(self, request, obj, code=200, warnings=(), kind=None):
        if kind is not None and self.wants_table(request):
            obj = tables.table(kind, [obj], request.query.get("includeObject", "Metadata"),
                               {"resourceVersion": obj["metadata"].get("resourceVersion", "")})
        headers = {}
        if warnings:
            headers["Warning"] = ", ".join('299 - "%s"' % w.replace('"', '\\"') for w in warnings)
        if self.accepts_yaml(request):
            return _raw(code, to_yaml(obj), "application/yaml", headers)
        indent = 4 if _bool(request.query.get("pretty", "")) else None
        text = json.dumps(obj, separators=None if indent else (",", ":"), indent=indent, ensure_ascii=False)
        return _raw(code, text + "\n", "application/json", headers)

    def error(self, request, e):
        body = e.status()
        if self.accepts_yaml(request):
            return _raw(e.code, to_yaml(body), "application/yaml", e.headers)
        return _raw(e.code, json.dumps(body, separators=(",", ":"), ensure_ascii=False) + "\n", "application/json",
                    e.headers)


def to_yaml(obj):
    return goyaml.dump(obj)


def _yaml_reason(e):
    """A YAML failure in go-yaml's words where it has them ("yaml: line 3: ...")."""
    mark = getattr(e, "problem_mark", None)
    if isinstance(e, yaml.YAMLError):
        problem = getattr(e, "problem", None) or str(e)
        return f"yaml: line {mark.line + 1}: {problem}" if mark else f"yaml: {problem}"
    return str(e)


def _summary(data, limit=30):
    """The start of a body that did not decode, as kube-apiserver quotes it (summarizeData)."""
    if not data:
        return "<empty>"
    if data[:1] == b"{":
        return data[:limit].decode("utf-8", "replace") + (" ..." if len(data) > limit else "")
    return data[:limit].hex() + (" ..." if len(data) > limit else "")


def _raw(code, text, ctype, headers):
    # bytes, so that no charset parameter is added: the apiserver sends the bare media type
    return web.Response(status=code, body=text.encode(), headers={**headers, "Content-Type": ctype})


# Kinds whose dependents a delete that names no propagation leaves behind (batch/v1 Jobs keep
# their pods), with the warning kube-apiserver adds.
ORPHAN_BY_DEFAULT = {("batch", "jobs"): "child pods are preserved by default when jobs are deleted; set "
                                        "propagationPolicy=Background to remove them or set "
                                        "propagationPolicy=Orphan to suppress this warning"}


def _default_propagation(kind, opts):
    warning = ORPHAN_BY_DEFAULT.get(kind.key)
    if not warning or opts.get("propagationPolicy") or opts.get("orphanDependents") is not None:
        return ()
    opts["propagationPolicy"] = "Orphan"
    return (warning,)


def _verbs(kind):
    # namespaces cannot be deleted as a collection
    return [v for v in VERBS if not (kind.key == ("", "namespaces") and v == "deletecollection")]
