"""What a pod container sees when a command runs in it: its volumes (claims by the bound
volume's data, emptyDir, configMap, secret, downward API and projected files, the service account
token among them), /tmp and environment."""
import base64
import os
import posixpath

from .exec import ExecTarget, Mount
from .sandbox import ensure_path


def _volume_dir(cluster, pod, name):
    path = os.path.join(cluster.pod_dir(pod), "volumes", name)
    os.makedirs(path, exist_ok=True)
    return path


def _write_keys(path, data, items, binary):
    wanted = {i["key"]: i.get("path", i["key"]) for i in items} if items else {k: k for k in data}
    for key, rel in wanted.items():
        if key not in data:
            continue
        target = os.path.join(path, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(base64.b64decode(data[key]) if binary else data[key].encode())


def _source(cluster, pod, vol):
    """Host path of a pod volume, or None when the sandbox cannot offer it."""
    ns = pod["metadata"]["namespace"]
    if vol.get("persistentVolumeClaim"):
        pvc = cluster.store.get(("", "persistentvolumeclaims"), ns, vol["persistentVolumeClaim"].get("claimName", ""))
        if pvc is None or (pvc.get("status") or {}).get("phase") != "Bound":
            return None
        pv = cluster.store.get(("", "persistentvolumes"), "", pvc["spec"].get("volumeName", ""))
        return cluster.ensure_data(pv) if pv else None
    if "emptyDir" in vol:
        return _volume_dir(cluster, pod, vol["name"])
    for key, kind, field, binary in (("configMap", "configmaps", "name", False),
                                     ("secret", "secrets", "secretName", True)):
        src = vol.get(key)
        if src is not None:
            path = _volume_dir(cluster, pod, vol["name"])
            _write_object(cluster, ns, path, key, src, src.get(field, ""))
            return path
    if vol.get("downwardAPI") is not None or vol.get("projected") is not None:
        path = _volume_dir(cluster, pod, vol["name"])
        sources = [{"downwardAPI": vol["downwardAPI"]}] if vol.get("downwardAPI") is not None else \
            (vol["projected"].get("sources") or [])
        for src in sources:
            if src.get("serviceAccountToken") is not None:
                sa = pod["spec"].get("serviceAccountName") or "default"
                _write_file(path, src["serviceAccountToken"].get("path", "token"),
                            cluster.service_account_token(ns, sa).encode())
            for key in ("configMap", "secret"):
                if src.get(key) is not None:
                    _write_object(cluster, ns, path, key, src[key], src[key].get("name", ""))
            for item in (src.get("downwardAPI") or {}).get("items") or []:
                value = _field(pod, (item.get("fieldRef") or {}).get("fieldPath", ""))
                if value is not None:
                    _write_file(path, item.get("path", ""), value.encode())
        return path
    return None


def _write_object(cluster, ns, path, key, src, name):
    obj = cluster.store.get(("", "configmaps" if key == "configMap" else "secrets"), ns, name) or {}
    _write_keys(path, obj.get("data") or {}, src.get("items"), key == "secret")
    if key == "configMap":
        _write_keys(path, obj.get("binaryData") or {}, src.get("items"), True)


def _write_file(path, rel, data):
    target = os.path.join(path, rel)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(data)


def _field(pod, path):
    """A pod field as the downward API writes it, or None."""
    meta = pod["metadata"]
    for prefix in ("labels", "annotations"):
        if path == f"metadata.{prefix}":
            return "\n".join(f'{k}="{v}"' for k, v in sorted((meta.get(prefix) or {}).items()))
        if path.startswith(f"metadata.{prefix}['") and path.endswith("']"):
            return (meta.get(prefix) or {}).get(path[len(prefix) + 11:-2])
    return {"metadata.name": meta["name"], "metadata.namespace": meta.get("namespace", ""),
            "metadata.uid": meta.get("uid", ""), "spec.nodeName": pod["spec"].get("nodeName", ""),
            "spec.serviceAccountName": pod["spec"].get("serviceAccountName", ""),
            "status.podIP": (pod.get("status") or {}).get("podIP", ""),
            "status.hostIP": (pod.get("status") or {}).get("hostIP", "")}.get(path)


def _env(cluster, pod, container):
    ns = pod["metadata"]["namespace"]
    env = {}

    def lookup(kind, name, key, binary):
        data = (cluster.store.get(("", kind), ns, name) or {}).get("data") or {}
        if key not in data:
            return None
        return base64.b64decode(data[key]).decode(errors="replace") if binary else data[key]
    for src in container.get("envFrom") or []:
        for key, kind, binary in (("configMapRef", "configmaps", False), ("secretRef", "secrets", True)):
            if src.get(key):
                data = (cluster.store.get(("", kind), ns, src[key].get("name", "")) or {}).get("data") or {}
                for k, v in data.items():
                    env[src.get("prefix", "") + k] = base64.b64decode(v).decode(errors="replace") if binary else v
    for e in container.get("env") or []:
        vf = e.get("valueFrom") or {}
        if "value" in e or not vf:
            env[e["name"]] = e.get("value") or ""
        elif vf.get("configMapKeyRef"):
            v = lookup("configmaps", vf["configMapKeyRef"].get("name", ""), vf["configMapKeyRef"].get("key"), False)
            if v is not None:
                env[e["name"]] = v
        elif vf.get("secretKeyRef"):
            v = lookup("secrets", vf["secretKeyRef"].get("name", ""), vf["secretKeyRef"].get("key"), True)
            if v is not None:
                env[e["name"]] = v
        elif vf.get("fieldRef"):
            env[e["name"]] = _field(pod, vf["fieldRef"].get("fieldPath", "")) or ""
    return env


def grants_sys_admin(container) -> bool:
    """Whether the container runs with CAP_SYS_ADMIN: privileged, or the capability added
    (container runtimes take it with or without the CAP_ prefix)."""
    ctx = container.get("securityContext") or {}
    if ctx.get("privileged") is True:
        return True
    added = (ctx.get("capabilities") or {}).get("add") or []
    return any(isinstance(c, str) and c.upper() in ("SYS_ADMIN", "CAP_SYS_ADMIN", "ALL") for c in added)


def run_as(pod, container, field):
    """A field of the container's securityContext, else of the pod's, as the kubelet hands the
    runtime the user and group to run as; None where neither sets it."""
    for ctx in (container.get("securityContext") or {}, (pod.get("spec") or {}).get("securityContext") or {}):
        if ctx.get(field) is not None:
            return int(ctx[field])
    return None


def exec_target(cluster, pod, container):
    vols = {v["name"]: v for v in (pod.get("spec") or {}).get("volumes") or []}
    mounts = []
    for m in container.get("volumeMounts") or []:
        vol = vols.get(m.get("name"))
        src = _source(cluster, pod, vol) if vol else None
        if src and os.path.isdir(src):
            kind = "dir"
            if m.get("subPath"):
                sub = posixpath.normpath(m["subPath"])
                if sub.startswith("/") or sub == ".." or sub.startswith("../"):
                    continue    # the API refuses such a path; it never leaves the volume
                root, src = os.path.realpath(src), os.path.join(src, sub)
                if os.path.realpath(src) != root and not os.path.realpath(src).startswith(root + os.sep):
                    continue    # nor through a link inside it, as the kubelet checks
                if os.path.isfile(src):
                    kind = "file"   # a key of a ConfigMap or Secret, bound as the file it is
                else:
                    # what the path does not name yet the kubelet makes, as a folder
                    os.makedirs(src, exist_ok=True)
            ro = bool(m.get("readOnly")) or bool((vol.get("persistentVolumeClaim") or {}).get("readOnly")) or \
                any(k in vol for k in ("configMap", "secret", "downwardAPI", "projected"))
            mounts.append(Mount(kind, src, m["mountPath"], ro))
        elif src and os.path.isfile(src) and vol.get("persistentVolumeClaim") and not m.get("subPath"):
            # a Filesystem volume whose data a block restore wrote: the file system it holds
            ro = bool(m.get("readOnly")) or bool(vol["persistentVolumeClaim"].get("readOnly"))
            mounts.append(Mount("image", src, m["mountPath"], ro))
    for d in container.get("volumeDevices") or []:
        vol = vols.get(d.get("name"))
        src = _source(cluster, pod, vol) if vol else None
        if src and os.path.isfile(src):
            mounts.append(Mount("block", src, d["devicePath"],
                                bool((vol.get("persistentVolumeClaim") or {}).get("readOnly"))))
    mounts.sort(key=lambda m: len(m.target.rstrip("/").split("/")))
    tmp = os.path.join(cluster.pod_dir(pod), "tmp")
    os.makedirs(tmp, exist_ok=True)
    return ExecTarget(namespace=pod["metadata"]["namespace"], pod=pod["metadata"]["name"], container=container["name"],
                      mounts=mounts, tmp_dir=tmp, env=_env(cluster, pod, container),
                      working_dir=container.get("workingDir"), sys_admin=grants_sys_admin(container),
                      run_as_user=run_as(pod, container, "runAsUser"),
                      run_as_group=run_as(pod, container, "runAsGroup"))


def make_mount_points(cluster, pod):
    """Makes each container's mount points that lie inside another of its volumes, in that
    volume, as the container runtime does when it makes the container: a ConfigMap at
    /data/conf over a claim at /data leaves the folder conf in the claim's data, a key bound by
    subPath an empty file (folders 0755, as runc makes them), whether or not a command ever
    runs in the pod. A read-only volume is left as it is."""
    spec = pod.get("spec") or {}
    for container in (spec.get("initContainers") or []) + (spec.get("containers") or []):
        mounts = exec_target(cluster, pod, container).mounts
        for inner in mounts:
            target = posixpath.normpath(inner.target)
            outer = max((m for m in mounts if m is not inner and m.kind == "dir" and not m.read_only and
                         target.startswith(posixpath.normpath(m.target).rstrip("/") + "/")),
                        key=lambda m: len(posixpath.normpath(m.target)), default=None)
            if outer is None:
                continue
            rel = posixpath.relpath(target, posixpath.normpath(outer.target)).split("/")
            try:
                for i in range(len(rel)):
                    path = os.path.join(outer.source, *rel[:i + 1])
                    if not os.path.lexists(path):
                        last = i == len(rel) - 1
                        ensure_path(path, "file" if last and inner.kind in ("file", "block") else "dir")
            except OSError:
                pass    # the command's own mount then fails as it would have
