"""Conversions between served versions and the shape objects are kept in.

Each converter has to_storage(version, obj, store) and from_storage(version, obj, store), working
on copies; the version without a conversion of its own only changes apiVersion."""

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
