"""What a pod container sees when a command runs in it: its volumes (claims by the bound
volume's data, emptyDir, configMap and secret files), /tmp and environment."""
import base64
import os

from .exec import ExecTarget, Mount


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
            obj = cluster.store.get(("", kind), ns, src.get(field, "")) or {}
            path = _volume_dir(cluster, pod, vol["name"])
            _write_keys(path, obj.get("data") or {}, src.get("items"), binary)
            if key == "configMap":
                _write_keys(path, obj.get("binaryData") or {}, src.get("items"), True)
            return path
    return None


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
    fields = {"metadata.name": pod["metadata"]["name"], "metadata.namespace": ns,
              "metadata.uid": pod["metadata"]["uid"], "spec.nodeName": pod["spec"].get("nodeName", ""),
              "spec.serviceAccountName": pod["spec"].get("serviceAccountName", ""),
              "status.podIP": (pod.get("status") or {}).get("podIP", ""),
              "status.hostIP": (pod.get("status") or {}).get("hostIP", "")}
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
            env[e["name"]] = fields.get(vf["fieldRef"].get("fieldPath"), "")
    return env


def exec_target(cluster, pod, container):
    vols = {v["name"]: v for v in (pod.get("spec") or {}).get("volumes") or []}
    mounts = []
    for m in container.get("volumeMounts") or []:
        vol = vols.get(m.get("name"))
        src = _source(cluster, pod, vol) if vol else None
        if src and os.path.isdir(src):
            if m.get("subPath"):
                src = os.path.join(src, m["subPath"])
                os.makedirs(src, exist_ok=True)
            ro = bool(m.get("readOnly")) or bool((vol.get("persistentVolumeClaim") or {}).get("readOnly")) or \
                "configMap" in vol or "secret" in vol
            mounts.append(Mount("dir", src, m["mountPath"], ro))
    for d in container.get("volumeDevices") or []:
        vol = vols.get(d.get("name"))
        src = _source(cluster, pod, vol) if vol else None
        if src and os.path.isfile(src):
            mounts.append(Mount("block", src, d["devicePath"]))
    mounts.sort(key=lambda m: len(m.target.rstrip("/").split("/")))
    tmp = os.path.join(cluster.pod_dir(pod), "tmp")
    os.makedirs(tmp, exist_ok=True)
    return ExecTarget(namespace=pod["metadata"]["namespace"], pod=pod["metadata"]["name"], container=container["name"],
                      mounts=mounts, tmp_dir=tmp, env=_env(cluster, pod, container),
                      working_dir=container.get("workingDir"))
