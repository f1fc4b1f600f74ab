"""The cluster's state: store, kinds, lifecycle, controllers and the data kept on disk, plus the
objects every cluster starts with."""
import copy
import hashlib
import json
import os
import shutil
import time

from . import controllers, schema
from .kinds import SNAPSHOT_GROUP, SNAPSHOT_KINDS, Registry
from .objects import Objects, now
from .pacing import Pacer
from .store import Store

DEFAULT_DRIVER = "csi.testcluster.io"


class Config:
    def __init__(self, state_dir, switches=None, snapshot_versions=("v1", "v1beta1"), bare=False):
        self.state_dir = state_dir
        self.switches = {"openshift": False, "ingress_v1beta1": False, "csidriver_v1": True,
                         "csidriver_v1beta1": False, "anonymous": False, "sa_token_secrets": False}
        self.switches.update(switches or {})
        self.snapshot_versions = list(snapshot_versions)
        self.bare = bare


class Cluster:
    def __init__(self, config, ca_pem=""):
        self.config = config
        self.ca_pem = ca_pem
        self.store = Store()
        self.registry = Registry(config.switches)
        self.objects = Objects(self.store, self.registry, config)
        self.pacer = Pacer()
        self.linger = None
        self.exec_runtime = None
        self.manager = None
        self.kubelet = None
        self.issue_token = lambda name, groups: ""   # the server's authenticator hands out tokens
        self.event_names = {}                         # (namespace, digest of the news) -> its Event's name
        for sub in ("volumes", "snapshots", "pods"):
            os.makedirs(os.path.join(config.state_dir, sub), exist_ok=True)

    def start(self):
        """Starts the controllers and makes the cluster's initial objects (inside the loop)."""
        controllers.start(self)
        self.bootstrap()
        self.manager.drain()

    # ---- initial objects ----
    def bootstrap(self):
        k = self.registry.by_key
        for ns in ("default", "kube-system", "kube-public", "kube-node-lease"):
            self.objects.create(k(("", "namespaces")), {"metadata": {"name": ns}})
        self.objects.create(k(("", "nodes")), {
            "metadata": {"name": "testcluster-node", "labels": {
                "kubernetes.io/hostname": "testcluster-node", "kubernetes.io/os": "linux",
                "kubernetes.io/arch": "amd64", "node-role.kubernetes.io/control-plane": ""}},
            "spec": {"podCIDR": "10.244.0.0/24", "podCIDRs": ["10.244.0.0/24"]},
            "status": {"capacity": {"cpu": "8", "memory": "16Gi", "pods": "110"},
                       "allocatable": {"cpu": "8", "memory": "16Gi", "pods": "110"},
                       "conditions": [{"type": "Ready", "status": "True", "reason": "KubeletReady",
                                       "message": "kubelet is posting ready status", "lastHeartbeatTime": now(),
                                       "lastTransitionTime": now()}],
                       "addresses": [{"type": "InternalIP", "address": "10.0.0.10"},
                                     {"type": "Hostname", "address": "testcluster-node"}],
                       "nodeInfo": {"kubeletVersion": "v1.31.0", "osImage": "testcluster", "architecture": "amd64",
                                    "operatingSystem": "linux", "containerRuntimeVersion": "containerd://1.7.0",
                                    "kernelVersion": os.uname().release, "kubeProxyVersion": "v1.31.0",
                                    "machineID": "", "systemUUID": "", "bootID": ""}}}, keep_status=True)
        svc = self.objects.create(k(("", "services")), {
            "metadata": {"name": "kubernetes", "namespace": "default",
                         "labels": {"component": "apiserver", "provider": "kubernetes"}},
            "spec": {"clusterIP": "10.96.0.1", "ports": [{"name": "https", "port": 443, "protocol": "TCP",
                                                          "targetPort": 6443}]}})
        assert svc
        # the apiserver keeps its own service's endpoints: the service has no selector
        api_port = {"name": "https", "port": 6443, "protocol": "TCP"}
        self.objects.create(k(("", "endpoints")), {
            "metadata": {"name": "kubernetes", "namespace": "default",
                         "labels": {"endpointslice.kubernetes.io/skip-mirror": "true"}},
            "subsets": [{"addresses": [{"ip": "10.0.0.10"}], "ports": [api_port]}]})
        self.objects.create(k(("discovery.k8s.io", "endpointslices")), {
            "metadata": {"name": "kubernetes", "namespace": "default",
                         "labels": {"kubernetes.io/service-name": "kubernetes"}},
            "addressType": "IPv4", "endpoints": [{"addresses": ["10.0.0.10"], "conditions": {"ready": True}}],
            "ports": [api_port]})
        controllers.rbac.bootstrap(self)
        self.install_snapshot_crds(self.config.snapshot_versions)
        if not self.config.bare:
            self.objects.create(k(("storage.k8s.io", "csidrivers")), {
                "metadata": {"name": DEFAULT_DRIVER}, "spec": {"attachRequired": False, "podInfoOnMount": False}})
            self.objects.create(k(("storage.k8s.io", "storageclasses")), {
                "metadata": {"name": "standard", "annotations": {
                    "storageclass.kubernetes.io/is-default-class": "true"}},
                "provisioner": DEFAULT_DRIVER, "reclaimPolicy": "Delete", "volumeBindingMode": "Immediate",
                "allowVolumeExpansion": True})
            self.manager.drain()
            self.objects.create(self.registry.by_key((SNAPSHOT_GROUP, "volumesnapshotclasses")), {
                "metadata": {"name": "csi-snapclass", "annotations": {
                    "snapshot.storage.kubernetes.io/is-default-class": "true"}},
                "driver": DEFAULT_DRIVER, "deletionPolicy": "Delete"})

    def snapshot_crd(self, plural, versions):
        kind, namespaced, short = SNAPSHOT_KINDS[plural]
        vs = []
        for i, v in enumerate(versions):
            s = schema.to_openapi(("V1alpha1" if v == "v1alpha1" else "V1") + kind)
            entry = {"name": v, "served": True, "storage": i == 0, "schema": {"openAPIV3Schema": s}}
            if kind != "VolumeSnapshotClass":
                entry["subresources"] = {"status": {}}
            vs.append(entry)
        return {"metadata": {"name": f"{plural}.{SNAPSHOT_GROUP}",
                             "annotations": {"api-approved.kubernetes.io":
                                             "https://github.com/kubernetes-csi/external-snapshotter/pull/863"}},
                "spec": {"group": SNAPSHOT_GROUP, "scope": "Namespaced" if namespaced else "Cluster",
                         "names": {"kind": kind, "listKind": kind + "List", "plural": plural,
                                   "singular": kind.lower(), "shortNames": list(short)},
                         "versions": vs}}

    def install_snapshot_crds(self, versions):
        """(Re)defines the snapshot kinds to serve exactly `versions`, the first preferred."""
        kind = self.registry.by_key(("apiextensions.k8s.io", "customresourcedefinitions"))
        for plural in SNAPSHOT_KINDS:
            crd = self.snapshot_crd(plural, versions)
            cur = self.store.get(kind.key, "", crd["metadata"]["name"])
            if cur is None:
                self.objects.create(kind, crd)
            else:
                new = copy.deepcopy(cur)
                new["spec"]["versions"] = crd["spec"]["versions"]
                self.objects.update(kind, new, check_rv=False)
        self.config.snapshot_versions = list(versions)

    # ---- data on disk ----
    def volume_path(self, pv):
        csi = (pv.get("spec") or {}).get("csi")
        leaf = csi["volumeHandle"] if csi and csi.get("volumeHandle") else "pv-" + pv["metadata"]["name"]
        return os.path.join(self.config.state_dir, "volumes", leaf.replace("/", "_"))

    def ensure_data(self, pv):
        path = self.volume_path(pv)
        if os.path.lexists(path):
            return path
        if (pv.get("spec") or {}).get("volumeMode") == "Block":
            from .rules import parse_quantity
            with open(path, "wb") as f:
                f.truncate(parse_quantity(pv["spec"].get("capacity", {}).get("storage", 0)) or 0)
        else:
            os.makedirs(path, exist_ok=True)
        return path

    def snapshot_path(self, handle):
        return os.path.join(self.config.state_dir, "snapshots", handle.replace("/", "_"))

    def snapshot_info(self, handle):
        try:
            with open(self.snapshot_path(handle) + ".json") as f:
                info = json.load(f)
        except (OSError, ValueError):
            return None
        return info if os.path.lexists(self.snapshot_path(handle)) else None

    def write_snapshot_info(self, handle, info):
        with open(self.snapshot_path(handle) + ".json", "w") as f:
            json.dump(info, f)

    def remove_snapshot(self, handle):
        path = self.snapshot_path(handle)
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.unlink(path)
        if os.path.exists(path + ".json"):
            os.unlink(path + ".json")

    def pod_dir(self, pod):
        return os.path.join(self.config.state_dir, "pods", pod["metadata"]["uid"])

    def pod_gone(self, pod):
        shutil.rmtree(self.pod_dir(pod), ignore_errors=True)

    def service_account_token(self, ns, name):
        return self.issue_token(f"system:serviceaccount:{ns}:{name}",
                                ["system:serviceaccounts", f"system:serviceaccounts:{ns}", "system:authenticated",
                                 "system:masters"])

    # ---- events ----
    def record_event(self, obj, etype, reason, message, component, field_path=None, host=None):
        kind = self.registry.by_key(("", "events"))
        meta = obj["metadata"]
        ns = meta.get("namespace") or "default"
        digest = hashlib.sha1(f"{meta['uid']}{field_path or ''}{reason}{message}".encode()).hexdigest()
        ev = self.store.get(kind.key, ns, self.event_names.get((ns, digest), ""))
        if ev is not None:
            def bump(o):
                o["count"] = o.get("count", 1) + 1
                o["lastTimestamp"] = now()
            # the same news again counts once per second, as the recorder's aggregation does
            if ev.get("count", 1) < 1000 and ev.get("lastTimestamp") != now():
                self.objects.mutate(kind, ev, bump)
            return
        involved = {"kind": obj["kind"], "namespace": meta.get("namespace"), "name": meta["name"],
                    "uid": meta["uid"], "apiVersion": obj["apiVersion"], "resourceVersion": meta.get("resourceVersion")}
        if field_path:
            involved["fieldPath"] = field_path
        # named as the recorder names them, by the time, so that a list is in order of occurrence
        stamp = time.time_ns()
        while self.store.get(kind.key, ns, f"{meta['name']}.{stamp:x}") is not None:
            stamp += 1
        name = f"{meta['name']}.{stamp:x}"
        self.event_names[(ns, digest)] = name
        self.objects.create(kind, {
            "metadata": {"name": name, "namespace": ns},
            "involvedObject": involved, "reason": reason, "message": message,
            "source": {"component": component, **({"host": host} if host else {})},
            "firstTimestamp": now(), "lastTimestamp": now(), "count": 1, "type": etype,
            "eventTime": None, "reportingComponent": component, "reportingInstance": host or ""})
