"""Storage: the PV binder, the CSI provisioner (volume data on disk by volumeHandle), the claim
and volume protection finalizers, and the CSI snapshotter (point-in-time copies by
snapshotHandle)."""
import asyncio
import collections
import os
import shutil
import time
import uuid

from .. import errors
from ..objects import now
from ..rules import format_quantity, parse_quantity
from ..selectors import parse_labels
from .util import CSIDRIVERS, PODS, PVCS, PVS, SCS, deleting

SNAP = "snapshot.storage.k8s.io"
VS, VSC, VSCLASS = (SNAP, "volumesnapshots"), (SNAP, "volumesnapshotcontents"), (SNAP, "volumesnapshotclasses")
PVC_PROTECTION, PV_PROTECTION = "kubernetes.io/pvc-protection", "kubernetes.io/pv-protection"
VS_FINALIZERS = ("snapshot.storage.kubernetes.io/volumesnapshot-as-source-protection",
                 "snapshot.storage.kubernetes.io/volumesnapshot-bound-protection")
VSC_FINALIZER = "snapshot.storage.kubernetes.io/volumesnapshotcontent-bound-protection"
PROVISIONER_ANN = ("volume.beta.kubernetes.io/storage-provisioner", "volume.kubernetes.io/storage-provisioner")


def shut_down(pod):
    """A deleted pod the kubelet is done with (or one force-deleted): a grace of 0 left. Claim
    protection no longer counts it, so a pod finalizer waiting on the claim cannot hold both."""
    meta = pod["metadata"]
    return bool(meta.get("deletionTimestamp")) and meta.get("deletionGracePeriodSeconds") == 0


def request_bytes(pvc):
    return parse_quantity(((pvc.get("spec") or {}).get("resources") or {}).get("requests", {}).get("storage", 0)) or 0


def capacity_bytes(pv):
    return parse_quantity(((pv.get("spec") or {}).get("capacity") or {}).get("storage", 0)) or 0


def claim_class(pvc):
    ann = pvc["metadata"].get("annotations") or {}
    return (pvc.get("spec") or {}).get("storageClassName") or ann.get("volume.beta.kubernetes.io/storage-class") or ""


async def copy_data(src, dst, block, size):
    """Copies a volume's data (a tree, or a device file grown to size) without blocking the loop."""
    if block:
        cmd = ["cp", "--sparse=always", "--reflink=auto", src, dst]
    else:
        os.makedirs(dst, exist_ok=True)
        cmd = ["cp", "-a", "--reflink=auto", src + "/.", dst]
    proc = await asyncio.create_subprocess_exec(*cmd, stdout=asyncio.subprocess.DEVNULL,
                                                stderr=asyncio.subprocess.PIPE)
    _, err = await proc.communicate()
    if proc.returncode:
        raise RuntimeError(err.decode(errors="replace").strip())
    if block and size and os.path.getsize(dst) < size:
        os.truncate(dst, size)


def remove_data(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.unlink(path)


class Volumes:
    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.busy = set()
        self.claimed = collections.defaultdict(set)   # (namespace, claim) -> volumes whose claimRef names it
        self.free = set()                             # volumes without a claimRef
        self.indexed = {}                             # volume -> its key in claimed, or None when free
        self.users = collections.defaultdict(set)     # (namespace, claim) -> pods that use it
        mgr.watch(PVCS, self.on_claim)
        mgr.watch(PVS, self.on_volume)
        for key in (SCS, CSIDRIVERS, VS, VSC):
            mgr.watch(key, lambda etype, obj, old: self.pending_claims())
        mgr.watch(PODS, self.on_pod)

    def kind(self, key):
        return self.ctx.registry.by_key(key)

    # Each event reconciles what it can affect, so that thousands of claims stay cheap.
    def on_claim(self, etype, pvc, old):
        if etype != "DELETED":
            self.claim(pvc)
        name = ((pvc if etype != "DELETED" else old).get("spec") or {}).get("volumeName")
        pv = self.ctx.store.get(PVS, "", name) if name else None
        if pv is not None:
            self.volume(pv)

    def index(self, etype, pv):
        name = pv["metadata"]["name"]
        if name in self.indexed:
            key = self.indexed.pop(name)
            (self.free if key is None else self.claimed[key]).discard(name)
        if etype != "DELETED":
            ref = (pv.get("spec") or {}).get("claimRef")
            key = (ref.get("namespace", ""), ref.get("name", "")) if ref else None
            self.indexed[name] = key
            (self.free if key is None else self.claimed[key]).add(name)

    def on_volume(self, etype, pv, old):
        self.index(etype, pv)
        ref = (pv.get("spec") or {}).get("claimRef") or {}
        if etype == "DELETED":
            if (pv.get("spec") or {}).get("persistentVolumeReclaimPolicy") == "Delete":
                remove_data(self.ctx.volume_path(pv))
        else:
            self.volume(pv)
        pvc = self.ctx.store.get(PVCS, ref.get("namespace", ""), ref.get("name", "")) if ref else None
        if pvc is not None:
            self.claim(pvc)
        if etype != "DELETED" and not ref.get("uid"):
            self.pending_claims()   # a free volume may be what a waiting claim needs

    def pending_claims(self):
        for pvc in self.ctx.store.items(PVCS):
            if (pvc.get("status") or {}).get("phase") in (None, "Pending") or deleting(pvc):
                self.claim(pvc)

    def on_pod(self, etype, pod, old):
        from .workloads import claims_of
        ns, name = pod["metadata"].get("namespace", ""), pod["metadata"]["name"]
        done = etype == "DELETED" or (pod.get("status") or {}).get("phase") in ("Succeeded", "Failed") or \
            shut_down(pod)
        for claim in claims_of(pod):
            users = self.users[(ns, claim)]
            if done:
                users.discard(name)
                if not users:
                    del self.users[(ns, claim)]
            else:
                users.add(name)
            pvc = self.ctx.store.get(PVCS, ns, claim)
            if pvc is not None and deleting(pvc):
                self.claim(pvc)

    # ---- claims ----
    def in_use(self, pvc):
        """Whether a pod that has not ended mounts the claim (pods in their grace period still do;
        those the kubelet is done with but finalizers hold do not)."""
        return bool(self.users.get((pvc["metadata"]["namespace"], pvc["metadata"]["name"])))

    def claim(self, pvc):
        pvc = self.ctx.store.get(PVCS, pvc["metadata"]["namespace"], pvc["metadata"]["name"])
        if pvc is None:
            return
        kind = self.kind(PVCS)
        if deleting(pvc):
            if PVC_PROTECTION in (pvc["metadata"].get("finalizers") or []) and not self.in_use(pvc):
                self.ctx.objects.remove_finalizer(kind, pvc, PVC_PROTECTION)
            return
        phase = (pvc.get("status") or {}).get("phase")
        if phase == "Bound":
            pv = self.ctx.store.get(PVS, "", pvc["spec"].get("volumeName", ""))
            if pv is None or ((pv["spec"].get("claimRef") or {}).get("uid") not in (None, pvc["metadata"]["uid"])):
                self.ctx.objects.mutate(kind, pvc, lambda o: o["status"].__setitem__("phase", "Lost"))
            return
        if phase == "Lost":
            return
        requeue = self.mgr.requeue_fn(PVCS, pvc)
        uid = pvc["metadata"]["uid"]
        pv = self.find_volume(pvc)
        if pv is not None:
            if self.ctx.pacer.ready("volumes", uid, requeue):
                self.bind(pvc, pv)
            return
        if pvc["spec"].get("volumeName"):
            return
        cls = claim_class(pvc)
        if not cls:
            return
        sc = self.ctx.store.get(SCS, "", cls)
        if sc is None:
            self.ctx.record_event(pvc, "Warning", "ProvisioningFailed",
                                  f'storageclass.storage.k8s.io "{cls}" not found', "persistentvolume-controller")
            return
        driver = sc.get("provisioner", "")
        ann = pvc["metadata"].get("annotations") or {}
        if any(ann.get(a) != driver for a in PROVISIONER_ANN):
            pvc = self.ctx.objects.mutate(kind, pvc, lambda o: o["metadata"].setdefault("annotations", {}).update(
                {a: driver for a in PROVISIONER_ANN}))
        if sc.get("volumeBindingMode") == "WaitForFirstConsumer" and \
                "volume.kubernetes.io/selected-node" not in (pvc["metadata"].get("annotations") or {}):
            self.ctx.record_event(pvc, "Normal", "WaitForFirstConsumer",
                                  "waiting for first consumer to be created before binding",
                                  "persistentvolume-controller")
            return
        # the volume controller leaves the claim to the external provisioner, and says so
        self.ctx.record_event(pvc, "Normal", "ExternalProvisioning",
                              f"Waiting for a volume to be created either by the external provisioner '{driver}' "
                              "or manually by the system administrator. If volume creation is delayed, please "
                              "verify that the provisioner is running and correctly registered.",
                              "persistentvolume-controller")
        if self.ctx.store.get(CSIDRIVERS, "", driver) is None:
            return
        if uid in self.busy or self.ctx.store.get(PVS, "", f"pvc-{uid}") is not None:
            return   # provisioned already: the binder has yet to see the volume
        source = self.data_source(pvc, sc)
        if source is False:
            return
        if not self.ctx.pacer.ready("volumes", uid, requeue):
            return
        self.busy.add(uid)
        self.ctx.record_event(pvc, "Normal", "Provisioning", "External provisioner is provisioning volume for claim "
                              f'"{pvc["metadata"]["namespace"]}/{pvc["metadata"]["name"]}"', driver)
        if source:
            self.mgr.spawn(self.provision_from(pvc, sc, source))
        else:
            self.provision(pvc, sc)

    def data_source(self, pvc, sc):
        """The host path to fill a new volume from, None for an empty one, False to wait."""
        src = pvc["spec"].get("dataSourceRef") or pvc["spec"].get("dataSource")
        if not src:
            return None
        ns, name = pvc["metadata"]["namespace"], src.get("name", "")
        need = request_bytes(pvc)
        if src.get("kind") == "VolumeSnapshot":
            vs = self.ctx.store.get(VS, ns, name)
            st = (vs or {}).get("status") or {}
            if not st.get("readyToUse"):
                return False
            vsc = self.ctx.store.get(VSC, "", st.get("boundVolumeSnapshotContentName", ""))
            handle = ((vsc or {}).get("status") or {}).get("snapshotHandle")
            info = self.ctx.snapshot_info(handle) if handle else None
            if info is None:
                return False
            size = info.get("size", 0)
            if need < size:
                self.ctx.record_event(pvc, "Warning", "ProvisioningFailed",
                                      f'failed to provision volume with StorageClass "{sc["metadata"]["name"]}": '
                                      f"error getting handle for DataSource Type VolumeSnapshot by Name {name}: "
                                      f"requested volume size {need} is less than the size {size} for the source "
                                      f"snapshot {name}", sc.get("provisioner"))
                return False
            return self.ctx.snapshot_path(handle)
        if src.get("kind") == "PersistentVolumeClaim":
            other = self.ctx.store.get(PVCS, ns, name)
            if other is None or (other.get("status") or {}).get("phase") != "Bound":
                return False
            if need < request_bytes(other):
                self.ctx.record_event(pvc, "Warning", "ProvisioningFailed",
                                      f"requested volume size {need} is less than the size {request_bytes(other)} "
                                      f"for the source volume {name}", sc.get("provisioner"))
                return False
            return self.ctx.volume_path(self.ctx.store.get(PVS, "", other["spec"]["volumeName"]))
        return None

    def volume_for(self, pvc, sc):
        """The PersistentVolume the CSI provisioner makes for a claim, with a new volumeHandle."""
        uid, driver = pvc["metadata"]["uid"], sc["provisioner"]
        block = pvc["spec"].get("volumeMode") == "Block"
        pv = {"metadata": {"name": f"pvc-{uid}", "annotations": {"pv.kubernetes.io/provisioned-by": driver}},
              "spec": {"accessModes": pvc["spec"].get("accessModes"),
                       "capacity": {"storage": pvc["spec"]["resources"]["requests"]["storage"]},
                       "claimRef": {"apiVersion": "v1", "kind": "PersistentVolumeClaim",
                                    "namespace": pvc["metadata"]["namespace"], "name": pvc["metadata"]["name"],
                                    "uid": uid, "resourceVersion": pvc["metadata"]["resourceVersion"]},
                       "csi": {"driver": driver, "volumeHandle": str(uuid.uuid4()),
                               "volumeAttributes": {"storage.kubernetes.io/csiProvisionerIdentity":
                                                    f"{int(time.time() * 1000)}-1-{driver}"}},
                       "persistentVolumeReclaimPolicy": sc.get("reclaimPolicy", "Delete"),
                       "storageClassName": sc["metadata"]["name"], "volumeMode": "Block" if block else "Filesystem"}}
        if not block:
            pv["spec"]["csi"]["fsType"] = (sc.get("parameters") or {}).get("csi.storage.k8s.io/fstype", "ext4")
        if sc.get("mountOptions"):
            pv["spec"]["mountOptions"] = sc["mountOptions"]
        return pv

    def provision(self, pvc, sc):
        """An empty volume is made at once, so that a paced step shows its result right away."""
        try:
            pv = self.volume_for(pvc, sc)
            self.ctx.ensure_data(pv)
            self.publish(pvc, sc, pv)
        except (errors.ApiError, OSError) as e:
            self.ctx.record_event(pvc, "Warning", "ProvisioningFailed", f"failed to provision volume: {e}",
                                  sc.get("provisioner", ""))
        finally:
            self.busy.discard(pvc["metadata"]["uid"])

    async def provision_from(self, pvc, sc, source):
        """A volume filled from a snapshot or another claim: the copy runs off the loop."""
        pv = self.volume_for(pvc, sc)
        path = self.ctx.volume_path(pv)
        try:
            await copy_data(source, path, pv["spec"]["volumeMode"] == "Block", request_bytes(pvc))
            self.publish(pvc, sc, pv)
        except (errors.ApiError, OSError, RuntimeError) as e:
            remove_data(path)
            self.ctx.record_event(pvc, "Warning", "ProvisioningFailed", f"failed to provision volume: {e}",
                                  sc.get("provisioner", ""))
        finally:
            self.busy.discard(pvc["metadata"]["uid"])

    def publish(self, pvc, sc, pv):
        if self.ctx.store.get(PVCS, pvc["metadata"]["namespace"], pvc["metadata"]["name"]) is None:
            remove_data(self.ctx.volume_path(pv))
            return
        self.index("ADDED", self.ctx.objects.create(self.kind(PVS), pv))
        self.ctx.record_event(pvc, "Normal", "ProvisioningSucceeded",
                              f'Successfully provisioned volume {pv["metadata"]["name"]}', sc["provisioner"])

    def find_volume(self, pvc):
        ns, name, uid = pvc["metadata"]["namespace"], pvc["metadata"]["name"], pvc["metadata"]["uid"]
        spec = pvc["spec"]

        def fits_claim(ref):
            return ref.get("namespace") == ns and ref.get("name") == name and ref.get("uid") in (None, "", uid)
        if spec.get("volumeName"):
            pv = self.ctx.store.get(PVS, "", spec["volumeName"])
            if pv is not None and not deleting(pv) and (not pv["spec"].get("claimRef") or
                                                        fits_claim(pv["spec"]["claimRef"])):
                return pv
            return None
        need, cls = request_bytes(pvc), claim_class(pvc)
        modes = set(spec.get("accessModes") or [])
        sel = spec.get("selector")
        for pv in (self.ctx.store.get(PVS, "", n) for n in sorted(self.claimed.get((ns, name), ()))):
            if pv is not None and fits_claim(pv["spec"].get("claimRef") or {}) and not deleting(pv):
                return pv
        candidates = []
        for pv in (self.ctx.store.get(PVS, "", n) for n in sorted(self.free)):
            if pv is None or pv["spec"].get("claimRef"):
                continue
            if deleting(pv) or (pv.get("status") or {}).get("phase") not in ("Available", "Pending"):
                continue
            if (pv["spec"].get("storageClassName") or "") != cls:
                continue
            if pv["spec"].get("volumeMode", "Filesystem") != spec.get("volumeMode", "Filesystem"):
                continue
            if not modes <= set(pv["spec"].get("accessModes") or []) or capacity_bytes(pv) < need:
                continue
            if sel and not _selector(sel)(pv["metadata"].get("labels") or {}):
                continue
            candidates.append(pv)
        return min(candidates, key=capacity_bytes) if candidates else None

    def bind(self, pvc, pv):
        chose_pv = not pvc["spec"].get("volumeName")
        chose_claim = not (pv["spec"].get("claimRef") or {}).get("uid")

        def bind_pv(o):
            o["spec"]["claimRef"] = {"apiVersion": "v1", "kind": "PersistentVolumeClaim",
                                     "namespace": pvc["metadata"]["namespace"], "name": pvc["metadata"]["name"],
                                     "uid": pvc["metadata"]["uid"],
                                     "resourceVersion": pvc["metadata"]["resourceVersion"]}
            if chose_claim and not (o["metadata"].get("annotations") or {}).get("pv.kubernetes.io/provisioned-by"):
                o["metadata"].setdefault("annotations", {})["pv.kubernetes.io/bound-by-controller"] = "yes"
            o.setdefault("status", {})["phase"] = "Bound"
            o["status"].pop("message", None)
            o["status"].pop("reason", None)
        pv = self.ctx.objects.mutate(self.kind(PVS), pv, bind_pv)
        self.ctx.ensure_data(pv)

        def bind_pvc(o):
            o["spec"]["volumeName"] = pv["metadata"]["name"]
            ann = o["metadata"].setdefault("annotations", {})
            ann["pv.kubernetes.io/bind-completed"] = "yes"
            if chose_pv:
                ann["pv.kubernetes.io/bound-by-controller"] = "yes"
            o["status"] = {"phase": "Bound", "accessModes": pv["spec"].get("accessModes"),
                           "capacity": dict(pv["spec"].get("capacity") or {})}
        self.ctx.objects.mutate(self.kind(PVCS), pvc, bind_pvc)

    # ---- volumes ----
    def volume(self, pv):
        pv = self.ctx.store.get(PVS, "", pv["metadata"]["name"])
        if pv is None:
            return
        kind = self.kind(PVS)
        ref = pv["spec"].get("claimRef")
        phase = (pv.get("status") or {}).get("phase")
        claim = self.ctx.store.get(PVCS, ref.get("namespace", ""), ref.get("name", "")) if ref else None
        gone = ref and ref.get("uid") and (claim is None or claim["metadata"]["uid"] != ref["uid"])
        if deleting(pv):
            if PV_PROTECTION in (pv["metadata"].get("finalizers") or []) and (phase != "Bound" or gone):
                self.ctx.objects.remove_finalizer(kind, pv, PV_PROTECTION)
            return
        if not ref:
            if phase != "Available":
                self.ctx.objects.mutate(kind, pv, lambda o: o.setdefault("status", {}).__setitem__("phase", "Available"))
            return
        if gone and phase in ("Bound", "Pending", "Available"):
            self.ctx.objects.mutate(kind, pv, lambda o: o.setdefault("status", {}).__setitem__("phase", "Released"))
            pv = self.ctx.store.get(PVS, "", pv["metadata"]["name"])
            phase = "Released"
        if phase == "Released" and pv["spec"].get("persistentVolumeReclaimPolicy") == "Delete":
            try:
                self.ctx.objects.delete(kind, "", pv["metadata"]["name"])
            except errors.ApiError:
                pass


def _selector(sel):
    parts = [f"{k}={v}" for k, v in (sel.get("matchLabels") or {}).items()]
    for e in sel.get("matchExpressions") or []:
        op = {"In": "in", "NotIn": "notin"}.get(e.get("operator"))
        if op:
            parts.append(f"{e['key']} {op} ({','.join(e.get('values') or [])})")
        elif e.get("operator") == "Exists":
            parts.append(e["key"])
        elif e.get("operator") == "DoesNotExist":
            parts.append("!" + e["key"])
    return parse_labels(",".join(parts))


class Snapshots:
    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.busy = set()
        mgr.watch(VS, self.on_snapshot)
        mgr.watch(VSC, self.on_content)
        for key in (PVCS, VSCLASS, PVS):
            mgr.watch(key, self.on_other)

    def kind(self, key):
        return self.ctx.registry.by_key(key)

    def on_other(self, etype, obj, old):
        for vs in self.ctx.store.items(VS):
            if not (vs.get("status") or {}).get("boundVolumeSnapshotContentName"):
                self.mgr.resync(VS, vs["metadata"]["namespace"], vs["metadata"]["name"])

    def fail(self, vs, message):
        def status(o):
            st = o.setdefault("status", {})
            if (st.get("error") or {}).get("message") != message:
                st["error"] = {"message": message, "time": now()}
            st.setdefault("readyToUse", False)
        self.ctx.objects.mutate(self.kind(VS), vs, status, subresource="status")

    def on_snapshot(self, etype, vs, old):
        if etype == "DELETED" or self.kind(VS) is None:
            return
        if deleting(vs):
            return self.delete_snapshot(vs)
        st = vs.get("status") or {}
        uid = vs["metadata"]["uid"]
        bound = st.get("boundVolumeSnapshotContentName")
        if bound:
            vsc = self.ctx.store.get(VSC, "", bound)
            if vsc is None or st.get("readyToUse"):
                return
            if (vsc.get("status") or {}).get("readyToUse") or \
                    self.ctx.pacer.ready("snapshots", uid, self.mgr.requeue_fn(VS, vs)):
                self.ctx.objects.mutate(self.kind(VSC), vsc, lambda o: o.setdefault("status", {}).__setitem__(
                    "readyToUse", True), subresource="status")
                self.ctx.objects.mutate(self.kind(VS), vs, lambda o: o["status"].__setitem__("readyToUse", True),
                                        subresource="status")
            return
        src = vs["spec"].get("source") or {}
        if src.get("volumeSnapshotContentName"):
            return self.bind_existing(vs, src["volumeSnapshotContentName"])
        if uid in self.busy:
            return
        ns = vs["metadata"]["namespace"]
        named = vs["spec"].get("volumeSnapshotClassName")
        if named and self.ctx.store.get(VSCLASS, "", named) is None:
            return self.fail(vs, f'failed to get input parameters to create snapshot {vs["metadata"]["name"]}: '
                             f'"volumesnapshotclass.snapshot.storage.k8s.io \\"{named}\\" not found"')
        claim = src.get("persistentVolumeClaimName", "")
        pvc = self.ctx.store.get(PVCS, ns, claim)
        if pvc is None:
            return self.fail(vs, f"failed to get input parameters to create snapshot {vs['metadata']['name']}: "
                             f'"failed to retrieve PVC {claim} from the lister: "persistentvolumeclaim '
                             f'\\"{claim}\\" not found""')
        if (pvc.get("status") or {}).get("phase") != "Bound":
            return self.fail(vs, f"the PVC {claim} is not yet bound to a PV, will not attempt to take a snapshot")
        pv = self.ctx.store.get(PVS, "", pvc["spec"].get("volumeName", ""))
        csi = ((pv or {}).get("spec") or {}).get("csi")
        if not csi:
            return self.fail(vs, f"the PV {pvc['spec'].get('volumeName')} is not provisioned by a CSI driver")
        cls = self.snapshot_class(vs, csi["driver"])
        if isinstance(cls, str):
            return self.fail(vs, cls)
        # The cut (copy and creationTime) is paced apart from readyToUse, so that a snapshot can
        # be held uncut, as a driver that is slow to take it would.
        if not self.ctx.pacer.ready("cuts", uid, self.mgr.requeue_fn(VS, vs)):
            return
        self.busy.add(uid)
        self.mgr.spawn(self.take(vs, pv, cls))

    def snapshot_class(self, vs, driver):
        name = vs["spec"].get("volumeSnapshotClassName")
        if name:
            cls = self.ctx.store.get(VSCLASS, "", name)
            if cls is None:
                return f'failed to get input parameters to create snapshot {vs["metadata"]["name"]}: ' \
                       f'"volumesnapshotclass.snapshot.storage.k8s.io \\"{name}\\" not found"'
            if cls.get("driver") != driver:
                return f"the snapshot class {name} is for driver {cls.get('driver')}, not {driver}"
            return cls
        defaults = [c for c in self.ctx.store.items(VSCLASS) if c.get("driver") == driver and (
            c["metadata"].get("annotations") or {}).get("snapshot.storage.kubernetes.io/is-default-class") == "true"]
        if len(defaults) != 1:
            return "cannot find default snapshot class" if not defaults else \
                f"{len(defaults)} default snapshot classes were found"
        def with_class(o):
            o["spec"]["volumeSnapshotClassName"] = defaults[0]["metadata"]["name"]
        self.ctx.objects.mutate(self.kind(VS), vs, with_class)
        return defaults[0]

    async def take(self, vs, pv, cls):
        uid = vs["metadata"]["uid"]
        try:
            handle = f"snapshot-{uuid.uuid4()}"
            block = pv["spec"].get("volumeMode") == "Block"
            size = capacity_bytes(pv)
            path = self.ctx.snapshot_path(handle)
            self.ctx.ensure_data(pv)
            await copy_data(self.ctx.volume_path(pv), path, block, 0)
            created = time.time_ns()
            self.ctx.write_snapshot_info(handle, {"size": size, "block": block, "driver": pv["spec"]["csi"]["driver"],
                                                  "creationTime": created})
            vs = self.ctx.store.get(VS, vs["metadata"]["namespace"], vs["metadata"]["name"])
            if vs is None or deleting(vs):
                remove_data(path)
                return
            name = f"snapcontent-{uid}"
            vsc = self.ctx.objects.create(self.kind(VSC), {
                "metadata": {"name": name, "finalizers": [VSC_FINALIZER]},
                "spec": {"deletionPolicy": cls.get("deletionPolicy", "Delete"), "driver": cls["driver"],
                         "source": {"volumeHandle": pv["spec"]["csi"]["volumeHandle"]},
                         "sourceVolumeMode": pv["spec"].get("volumeMode", "Filesystem"),
                         "volumeSnapshotClassName": cls["metadata"]["name"],
                         "volumeSnapshotRef": {"apiVersion": f"{SNAP}/v1", "kind": "VolumeSnapshot",
                                               "name": vs["metadata"]["name"],
                                               "namespace": vs["metadata"]["namespace"], "uid": uid,
                                               "resourceVersion": vs["metadata"]["resourceVersion"]}}})
            self.ctx.objects.mutate(self.kind(VSC), vsc, lambda o: o.__setitem__("status", {
                "creationTime": created, "readyToUse": False, "restoreSize": size, "snapshotHandle": handle}),
                subresource="status")
            self.bind(vs, name, created, size)
        except (errors.ApiError, OSError, RuntimeError) as e:
            vs = self.ctx.store.get(VS, vs["metadata"]["namespace"], vs["metadata"]["name"])
            if vs is not None:
                self.fail(vs, f"failed to take snapshot of the volume {pv['metadata']['name']}: {e}")
        finally:
            self.busy.discard(uid)

    def bind(self, vs, content, created_ns, size, ready=False):
        kind = self.kind(VS)

        def fins(o):
            lst = o["metadata"].setdefault("finalizers", [])
            lst.extend(f for f in VS_FINALIZERS if f not in lst)
        vs = self.ctx.objects.mutate(kind, vs, fins)

        def status(o):
            o["status"] = {"boundVolumeSnapshotContentName": content,
                           "creationTime": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(created_ns / 1e9)),
                           "readyToUse": ready, "restoreSize": format_quantity(size)}
        self.ctx.objects.mutate(kind, vs, status, subresource="status")

    def bind_existing(self, vs, name):
        vsc = self.ctx.store.get(VSC, "", name)
        if vsc is None:
            return self.fail(vs, f"volumesnapshotcontent {name} not found")
        ref = vsc["spec"].get("volumeSnapshotRef") or {}
        meta = vs["metadata"]
        if ref.get("name") != meta["name"] or ref.get("namespace") != meta["namespace"] or \
                ref.get("uid") not in (None, "", meta["uid"]):
            return self.fail(vs, f"VolumeSnapshotContent {name} is bound to a different snapshot")
        st = vsc.get("status") or {}
        if not st:
            return
        if not ref.get("uid"):
            self.ctx.objects.mutate(self.kind(VSC), vsc, lambda o: o["spec"]["volumeSnapshotRef"].update(
                uid=meta["uid"], resourceVersion=meta["resourceVersion"]))
        if st.get("error"):
            return self.fail(vs, st["error"].get("message", ""))
        self.bind(vs, name, st.get("creationTime", time.time_ns()), st.get("restoreSize", 0),
                  ready=bool(st.get("readyToUse")))

    def delete_snapshot(self, vs):
        bound = (vs.get("status") or {}).get("boundVolumeSnapshotContentName")
        vsc = self.ctx.store.get(VSC, "", bound) if bound else None
        if vsc is not None and not deleting(vsc) and vsc["spec"].get("deletionPolicy") == "Delete":
            try:
                self.ctx.objects.delete(self.kind(VSC), "", bound)
            except errors.ApiError:
                pass

        def drop(o):
            o["metadata"]["finalizers"] = [f for f in o["metadata"].get("finalizers") or [] if f not in VS_FINALIZERS]
            if not o["metadata"]["finalizers"]:
                del o["metadata"]["finalizers"]
        self.ctx.objects.mutate(self.kind(VS), vs, drop)

    def on_content(self, etype, vsc, old):
        spec = vsc.get("spec") or {}
        handle = (vsc.get("status") or {}).get("snapshotHandle") or (spec.get("source") or {}).get("snapshotHandle")
        if etype == "DELETED":
            if spec.get("deletionPolicy") == "Delete" and handle:
                self.ctx.remove_snapshot(handle)
            return
        ref = spec.get("volumeSnapshotRef") or {}
        vs = self.ctx.store.get(VS, ref.get("namespace", ""), ref.get("name", ""))
        if vs is not None and ref.get("uid") and vs["metadata"]["uid"] != ref["uid"]:
            vs = None
        if deleting(vsc):
            if VSC_FINALIZER in (vsc["metadata"].get("finalizers") or []) and (vs is None or deleting(vs)):
                self.ctx.objects.remove_finalizer(self.kind(VSC), vsc, VSC_FINALIZER)
            return
        src = spec.get("source") or {}
        if src.get("snapshotHandle") and not vsc.get("status"):
            info = self.ctx.snapshot_info(src["snapshotHandle"])
            if info is None:
                st = {"readyToUse": False, "error": {"message": f"snapshot {src['snapshotHandle']} not found",
                                                     "time": now()}}
            else:
                st = {"creationTime": info.get("creationTime", time.time_ns()), "readyToUse": True,
                      "restoreSize": info.get("size", 0), "snapshotHandle": src["snapshotHandle"]}
            self.ctx.objects.mutate(self.kind(VSC), vsc, lambda o: o.__setitem__("status", st), subresource="status")
        if vs is not None:
            self.mgr.resync(VS, vs["metadata"]["namespace"], vs["metadata"]["name"])


def register(ctx, mgr):
    Volumes(ctx, mgr)
    Snapshots(ctx, mgr)
