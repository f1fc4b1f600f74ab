"""Conversions between served versions and the shape objects are kept in.

Each converter has to_storage(version, obj, store) and from_storage(version, obj, store), working
on copies; the version without a conversion of its own only changes apiVersion."""
import json

SNAP_API = "snapshot.storage.k8s.io/"


def _pick(src, *keys):
    return {k: src[k] for k in keys if k in src}


class _Snapshot:
    def to_storage(self, version, o, store):
        o["apiVersion"] = SNAP_API + "v1"
        if version != "v1alpha1":
            return o
        spec = o.pop("spec", None) or {}
        new = {}
        if "snapshotClassName" in spec:
            new["volumeSnapshotClassName"] = spec["snapshotClassName"]
        src = spec.get("source") or {}
        if src.get("name"):
            new["source"] = {"persistentVolumeClaimName": src["name"]}
        elif spec.get("snapshotContentName"):
            new["source"] = {"volumeSnapshotContentName": spec["snapshotContentName"]}
        o["spec"] = new
        if "status" in o:
            st = _pick(o["status"] or {}, "creationTime", "readyToUse", "restoreSize", "error")
            if spec.get("snapshotContentName"):
                st["boundVolumeSnapshotContentName"] = spec["snapshotContentName"]
            o["status"] = st
        return o

    def from_storage(self, version, o, store):
        o["apiVersion"] = SNAP_API + version
        if version != "v1alpha1":
            return o
        spec, status = o.get("spec") or {}, o.get("status")
        new = {}
        if "volumeSnapshotClassName" in spec:
            new["snapshotClassName"] = spec["volumeSnapshotClassName"]
        src = spec.get("source") or {}
        if src.get("persistentVolumeClaimName"):
            new["source"] = {"kind": "PersistentVolumeClaim", "name": src["persistentVolumeClaimName"]}
        content = (status or {}).get("boundVolumeSnapshotContentName") or src.get("volumeSnapshotContentName")
        if content:
            new["snapshotContentName"] = content
        o["spec"] = new
        if status is not None:
            o["status"] = _pick(status, "creationTime", "readyToUse", "restoreSize", "error")
        return o


class _SnapshotContent:
    def to_storage(self, version, o, store):
        o["apiVersion"] = SNAP_API + "v1"
        if version != "v1alpha1":
            return o
        spec = o.pop("spec", None) or {}
        csi = spec.get("csiVolumeSnapshotSource") or {}
        new = _pick(spec, "deletionPolicy", "volumeSnapshotRef")
        if "snapshotClassName" in spec:
            new["volumeSnapshotClassName"] = spec["snapshotClassName"]
        if csi.get("driver"):
            new["driver"] = csi["driver"]
        pv_ref = spec.get("persistentVolumeRef") or {}
        pv = store.get(("", "persistentvolumes"), "", pv_ref.get("name", "")) if pv_ref else None
        # A content cut from a volume names its volume and, once cut, its snapshot's handle too;
        # its source stays the volume, as from_storage shows it, or no update could pass the
        # immutable source. Only a content without a volume is sourced from its handle.
        if pv:
            new["source"] = {"volumeHandle": ((pv.get("spec") or {}).get("csi") or {}).get("volumeHandle", "")}
        elif csi.get("snapshotHandle"):
            new["source"] = {"snapshotHandle": csi["snapshotHandle"]}
        o["spec"] = new
        return o

    def from_storage(self, version, o, store):
        o["apiVersion"] = SNAP_API + version
        if version != "v1alpha1":
            return o
        spec, status = o.get("spec") or {}, o.pop("status", None) or {}
        new = _pick(spec, "deletionPolicy", "volumeSnapshotRef")
        if "volumeSnapshotClassName" in spec:
            new["snapshotClassName"] = spec["volumeSnapshotClassName"]
        src = spec.get("source") or {}
        csi = {"driver": spec.get("driver", "")}
        handle = status.get("snapshotHandle") or src.get("snapshotHandle")
        if handle:
            csi["snapshotHandle"] = handle
        csi.update(_pick(status, "creationTime", "restoreSize"))
        new["csiVolumeSnapshotSource"] = csi
        if src.get("volumeHandle"):
            for pv in store.items(("", "persistentvolumes")):
                if ((pv.get("spec") or {}).get("csi") or {}).get("volumeHandle") == src["volumeHandle"]:
                    new["persistentVolumeRef"] = {"kind": "PersistentVolume", "name": pv["metadata"]["name"],
                                                  "uid": pv["metadata"]["uid"], "apiVersion": "v1"}
        o["spec"] = new
        return o


class _SnapshotClass:
    def to_storage(self, version, o, store):
        o["apiVersion"] = SNAP_API + "v1"
        if version == "v1alpha1" and "snapshotter" in o:
            o["driver"] = o.pop("snapshotter")
        return o

    def from_storage(self, version, o, store):
        o["apiVersion"] = SNAP_API + version
        if version == "v1alpha1" and "driver" in o:
            o["snapshotter"] = o.pop("driver")
        return o


SNAPSHOT = {"volumesnapshots": _Snapshot(), "volumesnapshotcontents": _SnapshotContent(),
            "volumesnapshotclasses": _SnapshotClass()}


class _Ingress:
    """networking.k8s.io v1beta1 <-> v1 (backend service name/port and the default backend)."""

    @staticmethod
    def _b2v1(b):
        if not b:
            return b
        out = _pick(b, "resource")
        if "serviceName" in b:
            port = b.get("servicePort")
            out["service"] = {"name": b["serviceName"],
                              "port": {"number": port} if isinstance(port, int) else {"name": port}}
        return out

    @staticmethod
    def _v12b(b):
        if not b:
            return b
        out = _pick(b, "resource")
        svc = b.get("service")
        if svc:
            port = svc.get("port") or {}
            out["serviceName"] = svc.get("name", "")
            out["servicePort"] = port.get("number", port.get("name"))
        return out

    def _walk(self, o, fn, old_key, new_key):
        spec = o.get("spec")
        if not spec:
            return o
        if old_key in spec:
            spec[new_key] = fn(spec.pop(old_key))
        for rule in spec.get("rules") or []:
            for p in ((rule.get("http") or {}).get("paths") or []):
                if "backend" in p:
                    p["backend"] = fn(p["backend"])
        return o

    def to_storage(self, version, o, store):
        o["apiVersion"] = "networking.k8s.io/v1"
        return self._walk(o, self._b2v1, "backend", "defaultBackend") if version == "v1beta1" else o

    def from_storage(self, version, o, store):
        o["apiVersion"] = "networking.k8s.io/" + version
        return self._walk(o, self._v12b, "defaultBackend", "backend") if version == "v1beta1" else o


INGRESS = _Ingress()


# autoscaling v1 <-> v2 HorizontalPodAutoscaler. v1 holds one CPU utilization target; what v2
# says beyond it travels in annotations, in v1's own metric shapes (and the behavior in the
# field names of kube-apiserver's internal type, which carries no JSON names).
HPA_API = "autoscaling/"
HPA_METRICS = "autoscaling.alpha.kubernetes.io/metrics"
HPA_CURRENT_METRICS = "autoscaling.alpha.kubernetes.io/current-metrics"
HPA_BEHAVIOR = "autoscaling.alpha.kubernetes.io/behavior"
HPA_CONDITIONS = "autoscaling.alpha.kubernetes.io/conditions"
_HPA_ANNOTATIONS = (HPA_METRICS, HPA_CURRENT_METRICS, HPA_BEHAVIOR, HPA_CONDITIONS)

# metric type -> (source key, [(v1 field, v2 path)]), for specs ("target") and statuses ("current")
_METRIC_SPEC = {
    "Resource": ("resource", [("name", ("name",)), ("targetAverageUtilization", ("target", "averageUtilization")),
                              ("targetAverageValue", ("target", "averageValue"))]),
    "ContainerResource": ("containerResource", [("name", ("name",)), ("container", ("container",)),
                                                ("targetAverageUtilization", ("target", "averageUtilization")),
                                                ("targetAverageValue", ("target", "averageValue"))]),
    "Pods": ("pods", [("metricName", ("metric", "name")), ("selector", ("metric", "selector")),
                      ("targetAverageValue", ("target", "averageValue"))]),
    "Object": ("object", [("target", ("describedObject",)), ("metricName", ("metric", "name")),
                          ("selector", ("metric", "selector")), ("targetValue", ("target", "value")),
                          ("averageValue", ("target", "averageValue"))]),
    "External": ("external", [("metricName", ("metric", "name")), ("metricSelector", ("metric", "selector")),
                              ("targetValue", ("target", "value")),
                              ("targetAverageValue", ("target", "averageValue"))]),
}
_METRIC_STATUS = {
    t: (key, [(f.replace("target", "current", 1) if f.startswith("target") and f != "target" else f,
               tuple("current" if p == "target" else p for p in path)) for f, path in fields])
    for t, (key, fields) in _METRIC_SPEC.items()
}


def _dig(o, path):
    for p in path:
        if not isinstance(o, dict) or p not in o:
            return None
        o = o[p]
    return o


def _metric_to_v1(m, table):
    t = m.get("type")
    if t not in table:
        return {"type": t}
    key, fields = table[t]
    src = m.get(key) or {}
    return {"type": t, key: {f: _dig(src, path) for f, path in fields if _dig(src, path) is not None}}


def _metric_to_v2(m, table, goal):
    t = m.get("type")
    if t not in table:
        return {"type": t}
    key, fields = table[t]
    src, out = m.get(key) or {}, {}
    for f, path in fields:
        if f in src:
            cur = out
            for p in path[:-1]:
                cur = cur.setdefault(p, {})
            cur[path[-1]] = src[f]
    if goal == "target":
        target = out.setdefault("target", {})
        target["type"] = "Utilization" if "averageUtilization" in target else \
            "Value" if "value" in target else "AverageValue"
    return {"type": t, key: out}


def _renamed(v, first):
    """The same JSON with each field name's first letter passed through first."""
    if isinstance(v, dict):
        return {first(k[:1]) + k[1:]: _renamed(x, first) for k, x in v.items()}
    if isinstance(v, list):
        return [_renamed(x, first) for x in v]
    return v


def _go_names(v):
    """JSON of a Go struct without json tags: the field names as Go spells them."""
    return _renamed(v, str.upper)


def _json_names(v):
    return _renamed(v, str.lower)


def _is_cpu_utilization(m):
    r = m.get("resource") or {}
    return m.get("type") == "Resource" and r.get("name") == "cpu" and \
        (r.get("target") or {}).get("averageUtilization") is not None


class _HorizontalPodAutoscaler:
    def to_storage(self, version, o, store):
        o["apiVersion"] = HPA_API + "v2"
        if version != "v1":
            return o
        meta = o.setdefault("metadata", {})
        ann = dict(meta.get("annotations") or {})
        saved = {k: ann.pop(k) for k in _HPA_ANNOTATIONS if k in ann}
        if ann:
            meta["annotations"] = ann
        else:
            meta.pop("annotations", None)
        spec = o.get("spec") or {}
        new = _pick(spec, "scaleTargetRef", "minReplicas", "maxReplicas")
        metrics = []
        try:
            metrics += [_metric_to_v2(m, _METRIC_SPEC, "target") for m in json.loads(saved.get(HPA_METRICS, "[]"))]
            if HPA_BEHAVIOR in saved:
                new["behavior"] = _json_names(json.loads(saved[HPA_BEHAVIOR]))
        except (ValueError, AttributeError):
            pass
        # the annotation's metrics come first, then the one v1 has a field for
        if spec.get("targetCPUUtilizationPercentage") is not None:
            metrics.append({"type": "Resource", "resource": {"name": "cpu", "target": {
                "type": "Utilization", "averageUtilization": spec["targetCPUUtilizationPercentage"]}}})
        if metrics:
            new["metrics"] = metrics
        o["spec"] = new
        if "status" in o:
            st = o.get("status") or {}
            out = _pick(st, "observedGeneration", "lastScaleTime", "currentReplicas", "desiredReplicas")
            current = []
            if st.get("currentCPUUtilizationPercentage") is not None:
                current.append({"type": "Resource", "resource": {"name": "cpu", "current": {
                    "averageUtilization": st["currentCPUUtilizationPercentage"]}}})
            try:
                if HPA_CURRENT_METRICS in saved:
                    current = [_metric_to_v2(m, _METRIC_STATUS, "current")
                               for m in json.loads(saved[HPA_CURRENT_METRICS])]
                if HPA_CONDITIONS in saved:
                    out["conditions"] = json.loads(saved[HPA_CONDITIONS])
            except (ValueError, AttributeError):
                pass
            if current:
                out["currentMetrics"] = current
            o["status"] = out
        return o

    def from_storage(self, version, o, store):
        o["apiVersion"] = HPA_API + version
        if version != "v1":
            return o
        spec, status = o.get("spec") or {}, o.get("status")
        new = _pick(spec, "scaleTargetRef", "minReplicas", "maxReplicas")
        for m in spec.get("metrics") or []:
            if m.get("type") == "Resource" and (m.get("resource") or {}).get("name") == "cpu":
                utilization = ((m["resource"].get("target") or {}).get("averageUtilization"))
                if utilization is not None:
                    new["targetCPUUtilizationPercentage"] = utilization
                break
        ann = {k: v for k, v in (o["metadata"].get("annotations") or {}).items() if k not in _HPA_ANNOTATIONS}
        others = [_metric_to_v1(m, _METRIC_SPEC) for m in spec.get("metrics") or [] if not _is_cpu_utilization(m)]
        if others:
            ann[HPA_METRICS] = json.dumps(others, separators=(",", ":"))
        st = status or {}
        if st.get("currentMetrics"):
            ann[HPA_CURRENT_METRICS] = json.dumps([_metric_to_v1(m, _METRIC_STATUS) for m in st["currentMetrics"]],
                                                  separators=(",", ":"))
        if spec.get("behavior") is not None:
            ann[HPA_BEHAVIOR] = json.dumps(_go_names(spec["behavior"]), separators=(",", ":"))
        if st.get("conditions"):
            ann[HPA_CONDITIONS] = json.dumps(st["conditions"], separators=(",", ":"))
        o["metadata"] = dict(o["metadata"])
        if ann:
            o["metadata"]["annotations"] = ann
        else:
            o["metadata"].pop("annotations", None)
        o["spec"] = new
        if status is not None:
            out = _pick(st, "observedGeneration", "lastScaleTime")
            out["currentReplicas"] = st.get("currentReplicas", 0)
            out["desiredReplicas"] = st.get("desiredReplicas", 0)
            for m in st.get("currentMetrics") or []:
                if m.get("type") == "Resource" and (m.get("resource") or {}).get("name") == "cpu":
                    utilization = (m["resource"].get("current") or {}).get("averageUtilization")
                    if utilization is not None:
                        out["currentCPUUtilizationPercentage"] = utilization
            o["status"] = out
        return o


HPA = _HorizontalPodAutoscaler()
