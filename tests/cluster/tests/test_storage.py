"""Volumes with real bytes: CSI provisioning and binding, reclaim policies, protection finalizers,
snapshots as point-in-time copies and claims restored from them."""
import json
import os
import re
import subprocess
import tempfile
import unittest

from base import ClusterTest, pod, pvc
from testcluster.control import tool

SNAP = "/apis/snapshot.storage.k8s.io/{v}/namespaces/{ns}/volumesnapshots"
VSC = "/apis/snapshot.storage.k8s.io/{v}/volumesnapshotcontents"
DRIVER = "csi.testcluster.io"


def write(path, rel, data):
    with open(os.path.join(path, rel), "wb") as f:
        f.write(data)


def read(path, rel):
    with open(os.path.join(path, rel), "rb") as f:
        return f.read()


class StorageTest(ClusterTest):
    def claim(self, name, **kw):
        return self.ok("POST", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims", pvc(name, **kw))

    def read_claim(self, name):
        return self.get(f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/{name}")

    def bound(self, name):
        self.settle()
        c = self.read_claim(name)
        self.assertEqual(c["status"]["phase"], "Bound", c)
        return c, self.get(f"/api/v1/persistentvolumes/{c['spec']['volumeName']}")

    def storage_class(self, name, provisioner=DRIVER, reclaim="Delete", mode="Immediate"):
        self.ok("POST", "/apis/storage.k8s.io/v1/storageclasses", {
            "metadata": {"name": name}, "provisioner": provisioner, "reclaimPolicy": reclaim,
            "volumeBindingMode": mode})
        self.addCleanup(self.api, "DELETE", f"/apis/storage.k8s.io/v1/storageclasses/{name}")

    def snapshot(self, name, claim, cls=None, v="v1"):
        spec = {"source": {"persistentVolumeClaimName": claim}}
        if cls:
            spec["volumeSnapshotClassName"] = cls
        return self.ok("POST", SNAP.format(v=v, ns=self.ns), {
            "apiVersion": f"snapshot.storage.k8s.io/{v}", "kind": "VolumeSnapshot", "metadata": {"name": name},
            "spec": spec})

    def events(self, name):
        evs = self.get(f"/api/v1/namespaces/{self.ns}/events?fieldSelector=involvedObject.name%3D{name}")["items"]
        return {(e["reason"], e["message"]) for e in evs}


class Provisioning(StorageTest):
    def test_dynamic_volumes_hold_data_on_disk(self):
        cases = [("fs", "Filesystem", "1Gi"), ("blk", "Block", "16Mi")]
        for name, mode, size in cases:
            with self.subTest(name):
                self.claim(name, mode=mode, size=size)
                c, pv = self.bound(name)
                self.assertEqual(c["spec"]["storageClassName"], "standard", "the default class is filled in")
                self.assertEqual(c["status"]["capacity"]["storage"], size)
                self.assertEqual(c["metadata"]["annotations"]["pv.kubernetes.io/bind-completed"], "yes")
                self.assertEqual(pv["spec"]["csi"]["driver"], DRIVER)
                self.assertEqual(pv["spec"]["claimRef"]["uid"], c["metadata"]["uid"])
                self.assertEqual((pv["status"]["phase"], pv["spec"]["volumeMode"]), ("Bound", mode))
                data = self.cl.control.volume(self.ns, name)
                self.assertEqual(data["handle"], pv["spec"]["csi"]["volumeHandle"])
                if mode == "Block":
                    self.assertEqual(os.path.getsize(data["path"]), 16 << 20)
                else:
                    self.assertTrue(os.path.isdir(data["path"]))

    def test_provisioned_claims_tell_their_story_without_a_failure(self):
        self.claim("c")
        self.bound("c")
        reasons = [r for r, _ in self.events("c")]
        self.assertNotIn("ProvisioningFailed", reasons)
        self.assertEqual(sorted(set(reasons)), ["ExternalProvisioning", "Provisioning", "ProvisioningSucceeded"])
        r = self.cl.kubectl("get", "events", "-n", self.ns, "--field-selector", "type=Warning", "-o", "name")
        self.assertEqual(r.stdout, b"")

    def test_block_volumes_keep_their_size(self):
        self.claim("dev", mode="Block", size="4Mi")
        self.bound("dev")
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods", pod("user", block_claims=["dev"]))
        self.settle()
        path = self.cl.control.volume(self.ns, "dev")["path"]
        cases = [  # what dd writes at the device, how it ends, what the volume holds after
            ("fits exactly", 4 << 20, 0, None),
            ("smaller, no truncation", 1 << 20, 0, None),
            ("larger than the device", 5 << 20, 1, "No space left on device"),
        ]
        for name, size, code, error in cases:
            with self.subTest(name):
                data = os.urandom(size)
                r = self.cl.kubectl("exec", "-i", "-n", self.ns, "user", "--", "dd", "of=/dev/dev", "bs=1M",
                                    "iflag=fullblock", input=data, check=False)
                self.assertEqual(r.returncode, code, r.stderr)
                if error:
                    self.assertIn(f"dd: error writing '/dev/dev': {error}".encode(), r.stderr)
                self.assertEqual(os.path.getsize(path), 4 << 20)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(min(size, 4 << 20)), data[:4 << 20])
        r = self.cl.kubectl("exec", "-n", self.ns, "user", "--", "blockdev", "--getsize64", "/dev/dev")
        self.assertEqual(r.stdout, b"4194304\n")

    def test_requests_in_each_unit(self):
        """Quantities as the API server reads them: binary suffixes capitalised, the decimal kilo not."""
        accepted = [("binary", "1953125Ki", 2000000000), ("decimal", "3M", 3000000), ("exponent", "2e6", 2000000),
                    ("fraction", "0.5Mi", 524288)]
        for name, size, length in accepted:
            with self.subTest(name):
                self.claim(name, mode="Block", size=size)
                self.bound(name)
                self.assertEqual(os.path.getsize(self.cl.control.volume(self.ns, name)["path"]), length)
        for i, size in enumerate(("1ki", "1KB", "1Gb")):
            with self.subTest(size):
                got, out, _ = self.api("POST", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims",
                                       pvc(f"bad{i}", size=size))
                self.assertEqual(got, 422, out)
                self.assertIn("quantities must match the regular expression", out["message"])

    def test_reclaim_policies(self):
        self.storage_class("keep", reclaim="Retain")
        self.claim("kept", storage_class="keep")
        self.claim("dropped")
        _, kept_pv = self.bound("kept")
        _, dropped_pv = self.bound("dropped")
        kept, dropped = self.cl.control.volume(self.ns, "kept")["path"], self.cl.control.volume(self.ns, "dropped")["path"]
        write(kept, "f", b"retained bytes")
        write(dropped, "f", b"gone")
        for name in ("kept", "dropped"):
            self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/{name}")
        self.settle()
        self.assertEqual(self.api("GET", f"/api/v1/persistentvolumes/{dropped_pv['metadata']['name']}")[0], 404)
        self.assertFalse(os.path.exists(dropped))
        released = self.get(f"/api/v1/persistentvolumes/{kept_pv['metadata']['name']}")
        self.assertEqual(released["status"]["phase"], "Released")
        self.ok("DELETE", f"/api/v1/persistentvolumes/{kept_pv['metadata']['name']}")
        self.settle()
        self.assertEqual(read(kept, "f"), b"retained bytes")
        handle = kept_pv["spec"]["csi"]["volumeHandle"]
        self.ok("POST", "/api/v1/persistentvolumes", {"metadata": {"name": f"again-{self.ns}"}, "spec": {
            "capacity": {"storage": "1Gi"}, "accessModes": ["ReadWriteOnce"], "storageClassName": "keep",
            "persistentVolumeReclaimPolicy": "Retain", "csi": {"driver": DRIVER, "volumeHandle": handle},
            "claimRef": {"namespace": self.ns, "name": "again"}}})
        self.claim("again", storage_class="keep")
        c, pv = self.bound("again")
        self.assertEqual(pv["metadata"]["name"], f"again-{self.ns}")
        self.assertEqual(read(self.cl.control.volume(self.ns, "again")["path"], "f"), b"retained bytes")
        self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/again")
        self.settle()
        self.ok("DELETE", f"/api/v1/persistentvolumes/again-{self.ns}")

    def test_classes_without_a_driver_wait_for_a_volume_made_by_hand(self):
        self.storage_class("manual", provisioner="example.com/nfs")
        self.claim("c", storage_class="manual", size="2Gi")
        self.settle()
        c = self.read_claim("c")
        self.assertEqual(c["status"]["phase"], "Pending")
        self.assertEqual(c["metadata"]["annotations"]["volume.kubernetes.io/storage-provisioner"], "example.com/nfs")
        self.assertTrue(any(r == "ExternalProvisioning" for r, _ in self.events("c")))
        name = f"hand-{self.ns}"
        for size, fits in (("1Gi", False), ("5Gi", True)):
            self.ok("POST", "/api/v1/persistentvolumes", {"metadata": {"name": f"{name}-{size.lower()}"}, "spec": {
                "capacity": {"storage": size}, "accessModes": ["ReadWriteOnce"], "storageClassName": "manual",
                "nfs": {"server": "nfs.example.com", "path": "/export"}}})
            self.addCleanup(self.api, "DELETE", f"/api/v1/persistentvolumes/{name}-{size.lower()}")
        c, pv = self.bound("c")
        self.assertEqual(pv["metadata"]["name"], f"{name}-5gi")
        self.assertEqual(c["metadata"]["annotations"]["pv.kubernetes.io/bound-by-controller"], "yes")
        self.assertEqual(pv["spec"]["persistentVolumeReclaimPolicy"], "Retain")

    def test_wait_for_first_consumer(self):
        self.storage_class("late", mode="WaitForFirstConsumer")
        self.claim("c", storage_class="late")
        self.settle()
        self.assertEqual(self.read_claim("c")["status"]["phase"], "Pending")
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods", pod("user", claims=["c"]))
        self.bound("c")
        self.assertEqual(self.get(f"/api/v1/namespaces/{self.ns}/pods/user")["status"]["phase"], "Running")

    def test_claim_protection(self):
        self.claim("c")
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods", pod("user", claims=["c"]))
        self.bound("c")
        self.assertIn("kubernetes.io/pvc-protection", self.read_claim("c")["metadata"]["finalizers"])
        self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/c")
        self.settle()
        c = self.read_claim("c")
        self.assertTrue(c["metadata"].get("deletionTimestamp"))
        self.assertEqual(c["metadata"]["finalizers"], ["kubernetes.io/pvc-protection"])
        self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/pods/user?gracePeriodSeconds=0")
        self.settle()
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/c")[0], 404)

    def test_a_pod_held_by_a_finalizer_frees_its_claim_once_terminated(self):
        pods = f"/api/v1/namespaces/{self.ns}/pods"
        self.claim("c")
        held = pod("held", claims=["c"])
        held["metadata"]["finalizers"] = ["example.com/hold"]
        self.ok("POST", pods, held)
        self.bound("c")
        self.cl.control.pace(terminate={"manual": True})
        self.cl.kubectl("delete", "pod", "held", "-n", self.ns, "--wait=false")
        self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/c")
        self.settle()
        # In its grace period the pod still uses the claim.
        self.assertEqual(self.get(pods + "/held")["metadata"]["deletionGracePeriodSeconds"], 30)
        self.assertEqual(self.read_claim("c")["metadata"]["finalizers"], ["kubernetes.io/pvc-protection"])
        self.cl.control.advance("terminate")
        self.settle()
        meta = self.get(pods + "/held")["metadata"]
        self.assertTrue(meta["deletionTimestamp"])
        self.assertEqual(meta["deletionGracePeriodSeconds"], 0)
        self.assertEqual(meta["finalizers"], ["example.com/hold"])
        self.assertIn(b"Terminating", self.cl.kubectl("get", "pod", "held", "-n", self.ns).stdout)
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/c")[0], 404)
        self.cl.kubectl("patch", "pod", "held", "-n", self.ns, "--type=json",
                        "-p", '[{"op":"remove","path":"/metadata/finalizers"}]')
        self.settle()
        self.assertEqual(self.api("GET", pods + "/held")[0], 404)


class FileSystemImages(StorageTest):
    """A Filesystem volume whose data is a file-system image, as a block restore leaves it once the
    claim is made again in its own mode over the same data."""

    # what a file system holds, as `find` and `sha256sum` see it, lost+found left out
    TREE = ("find . -path ./lost+found -prune -o -type d -printf '%y %m %p\\n' -o -printf '%y %m %s %p %l\\n' | "
            "LC_ALL=C sort; "
            "find . -path ./lost+found -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum")

    def image_volume(self, claim, image=None):
        """Claim `claim` (Filesystem) bound to a volume whose data is `image`'s bytes (else zeros):
        written into a Block claim, whose volume is kept and made again in Filesystem mode."""
        self.storage_class("keep", reclaim="Retain")
        self.claim("raw", mode="Block", size="16Mi", storage_class="keep")
        _, raw = self.bound("raw")
        data = self.cl.control.volume(self.ns, "raw")["path"]
        if image:
            with open(image, "rb") as src, open(data, "r+b") as dst:
                dst.write(src.read())
        self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims/raw")
        self.settle()
        self.ok("DELETE", f"/api/v1/persistentvolumes/{raw['metadata']['name']}")
        self.settle()
        name = f"{claim}-{self.ns}"
        self.ok("POST", "/api/v1/persistentvolumes", {"metadata": {"name": name}, "spec": {
            "capacity": {"storage": "16Mi"}, "accessModes": ["ReadWriteOnce"], "storageClassName": "keep",
            "persistentVolumeReclaimPolicy": "Delete", "volumeMode": "Filesystem",
            "csi": {"driver": DRIVER, "volumeHandle": raw["spec"]["csi"]["volumeHandle"]},
            "claimRef": {"namespace": self.ns, "name": claim}}})
        self.claim(claim, size="16Mi", storage_class="keep")
        self.bound(claim)
        self.addCleanup(self.api, "DELETE", f"/api/v1/persistentvolumes/{name}")
        return data

    def exec(self, pod_name, script, check=True):
        return self.cl.kubectl("exec", "-n", self.ns, pod_name, "--", "sh", "-c", script, check=check)

    def test_mounted_as_the_file_system_it_holds(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            os.makedirs(os.path.join(src, "nested", "deeper"))
            write(src, "nested/deeper/data.bin", os.urandom(300000))
            write(src, ".hidden", b"h")
            write(src, "with space", b"s")
            write(src, "empty", b"")
            os.chmod(os.path.join(src, "empty"), 0o600)
            os.symlink("nested/deeper/data.bin", os.path.join(src, "link"))
            image = os.path.join(tmp, "fs.img")
            subprocess.run(["mkfs.ext4", "-q", "-F", "-d", src, image, "16M"], check=True, capture_output=True)
            expected = subprocess.run(["sh", "-c", self.TREE], cwd=src, check=True, capture_output=True).stdout
            data = self.image_volume("files", image)

        self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods", pod("p", claims=["files"]))
        self.settle()
        self.assertEqual(self.get(f"/api/v1/namespaces/{self.ns}/pods/p")["status"]["phase"], "Running")
        self.assertEqual(self.exec("p", "cd /mnt/files && " + self.TREE).stdout, expected)
        self.assertIn(b"ext", self.exec("p", "grep ' /mnt/files ' /proc/mounts").stdout)

        # Written back once the command ends: the image holds the change and stays consistent.
        self.exec("p", "cd /mnt/files && printf new > added && mkdir made && rm 'with space' && "
                       "head -c 1000000 /dev/urandom > made/big")
        listing = subprocess.run(["debugfs", "-R", "ls -p /", data], check=True, capture_output=True).stdout
        names = {line.split(b"/")[5] for line in listing.splitlines() if line.count(b"/") >= 6}
        self.assertTrue({b"added", b"made", b"nested"} <= names, listing)
        self.assertNotIn(b"with space", names)
        self.assertEqual(subprocess.run(["debugfs", "-R", "cat /added", data], check=True,
                                        capture_output=True).stdout, b"new")
        fsck = subprocess.run(["e2fsck", "-fn", data], capture_output=True)
        self.assertEqual(fsck.returncode, 0, fsck.stdout + fsck.stderr)
        self.assertEqual(self.exec("p", "cat /mnt/files/added; stat -c %s /mnt/files/made/big").stdout,
                         b"new1000000\n")

        # While one command has it read-write, another gets it read-only rather than a second writer.
        holder = subprocess.Popen([tool("kubectl"), "--kubeconfig", self.cl.kubeconfig, "exec", "-n", self.ns,
                                   "p", "--", "sh", "-c", "echo mounted; sleep 3"], stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.assertEqual(holder.stdout.readline(), b"mounted\n")
        r = self.exec("p", "cat /mnt/files/added && touch /mnt/files/second", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"new")
        self.assertIn(b"Read-only file system", r.stderr)

        # A read-only mount refuses writes.
        ro = pod("ro", claims=["files"])
        ro["spec"]["containers"][0]["volumeMounts"][0]["readOnly"] = True
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods", ro)
        self.settle()
        holder.wait()
        r = self.exec("ro", "touch /mnt/files/x", check=False)
        self.assertIn(b"Read-only file system", r.stderr)

    def test_data_without_a_file_system_does_not_mount(self):
        self.image_volume("blank")
        self.claim("raw", mode="Block", size="4Mi")
        self.bound("raw")
        cases = [  # pod, its claim, the event
            ("p", "blank", f'MountVolume.MountDevice failed for volume "blank-{self.ns}" : rpc error: code = '
                           "Internal desc = the volume's data holds no file system to mount"),
            ("q", "raw", "Unable to attach or mount volumes: unmounted volumes=[v0], unattached volumes="
                         "[kube-api-access-* v0]: volume v0 has volumeMode Block, but is specified in volumeMounts"),
        ]
        for name, claim, _ in cases:
            self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods", pod(name, claims=[claim]))
        self.settle()
        for name, _, event in cases:
            with self.subTest(name):
                p = self.get(f"/api/v1/namespaces/{self.ns}/pods/{name}")
                self.assertEqual(p["status"]["phase"], "Pending")
                self.assertEqual(p["status"]["containerStatuses"][0]["state"]["waiting"]["reason"],
                                 "ContainerCreating")
                pattern = re.escape(event).replace(r"\*", r"\w+")
                self.assertTrue(any(reason == "FailedMount" and re.fullmatch(pattern, text)
                                    for reason, text in self.events(name)), (event, self.events(name)))


class Snapshots(StorageTest):
    def test_point_in_time_copy_and_restore(self):
        for mode, size in (("Filesystem", "1Gi"), ("Block", "8Mi")):
            with self.subTest(mode):
                src = f"src-{mode.lower()}"
                self.claim(src, mode=mode, size=size)
                self.bound(src)
                path = self.cl.control.volume(self.ns, src)["path"]
                if mode == "Block":
                    with open(path, "r+b") as f:
                        f.write(b"before")
                else:
                    write(path, "f", b"before")
                self.cl.control.pace(snapshots={"manual": True})
                vs = self.snapshot(f"snap-{mode.lower()}", src)
                self.settle()
                vs = self.get(SNAP.format(v="v1", ns=self.ns) + f"/{vs['metadata']['name']}")
                self.assertEqual(vs["status"]["readyToUse"], False)
                self.assertEqual(vs["spec"]["volumeSnapshotClassName"], "csi-snapclass")
                if mode == "Block":
                    with open(path, "r+b") as f:
                        f.write(b"after!")
                else:
                    write(path, "f", b"after")
                self.assertEqual(self.cl.control.advance("snapshots"), 1)
                vs = self.get(SNAP.format(v="v1", ns=self.ns) + f"/{vs['metadata']['name']}")
                st = vs["status"]
                self.assertEqual((st["readyToUse"], st["restoreSize"]), (True, size))
                self.assertNotIn("error", st)
                refs = [c["spec"]["volumeSnapshotRef"]["uid"] for c in self.get(VSC.format(v="v1"))["items"]]
                self.assertEqual(refs.count(vs["metadata"]["uid"]), 1, "one content per snapshot")
                self.assertTrue(st["creationTime"].endswith("Z"))
                content = self.get(VSC.format(v="v1") + "/" + st["boundVolumeSnapshotContentName"])
                self.assertEqual(content["spec"]["volumeSnapshotRef"]["uid"], vs["metadata"]["uid"])
                self.assertEqual(content["spec"]["driver"], DRIVER)
                self.assertEqual(content["status"]["readyToUse"], True)
                self.assertIsInstance(content["status"]["creationTime"], int)
                self.assertEqual(content["status"]["restoreSize"], {"1Gi": 1 << 30, "8Mi": 8 << 20}[size])
                restored = f"restored-{mode.lower()}"
                self.claim(restored, mode=mode, size=size, source={
                    "apiGroup": "snapshot.storage.k8s.io", "kind": "VolumeSnapshot",
                    "name": vs["metadata"]["name"]})
                self.bound(restored)
                rpath = self.cl.control.volume(self.ns, restored)["path"]
                if mode == "Block":
                    with open(rpath, "rb") as f:
                        self.assertEqual(f.read(6), b"before")
                    self.assertEqual(os.path.getsize(rpath), 8 << 20)
                else:
                    self.assertEqual(read(rpath, "f"), b"before")
                self.cl.control.pace(snapshots={})

    def test_cut_paced_apart_from_ready(self):
        """The cut (copy and creationTime) and readyToUse are separate steps, each paced on its own."""
        self.claim("src")
        path = self.cl.control.volume(self.ns, "src")["path"] if self.bound("src") else ""
        cases = [("cut held", {"manual": True}, {}), ("ready held", {}, {"manual": True})]
        for i, (name, cut, ready) in enumerate(cases):
            with self.subTest(name):
                write(path, "f", b"before")
                self.cl.control.pace(cuts=cut, snapshots=ready)
                self.snapshot(f"s{i}", "src")
                self.settle()
                st = self.get(SNAP.format(v="v1", ns=self.ns) + f"/s{i}").get("status") or {}
                write(path, "f", b"after")
                if cut:
                    self.assertEqual(st, {}, "nothing is cut yet")
                    self.assertEqual(self.cl.control.advance("cuts"), 1)
                    self.settle()
                    st = self.get(SNAP.format(v="v1", ns=self.ns) + f"/s{i}")["status"]
                    self.assertEqual(st["readyToUse"], True)
                else:
                    self.assertTrue(st["creationTime"].endswith("Z"), st)
                    self.assertEqual(st["readyToUse"], False)
                    self.assertEqual(self.cl.control.advance("snapshots"), 1)
                content = self.get(VSC.format(v="v1") + "/" + st["boundVolumeSnapshotContentName"])
                copy = self.cl.control.snapshot_data(content["status"]["snapshotHandle"])["path"]
                self.assertEqual(read(copy, "f"), b"after" if cut else b"before", "the data at the cut")
        self.cl.control.pace(cuts={}, snapshots={})

    def test_restore_smaller_than_snapshot_stays_pending(self):
        self.claim("src", size="2Gi")
        self.bound("src")
        self.snapshot("s", "src")
        self.settle()
        self.claim("small", size="1Gi", source={"apiGroup": "snapshot.storage.k8s.io", "kind": "VolumeSnapshot",
                                                "name": "s"})
        self.settle()
        self.assertEqual(self.read_claim("small")["status"]["phase"], "Pending")
        self.assertIn(("ProvisioningFailed",
                       'failed to provision volume with StorageClass "standard": error getting handle for DataSource '
                       "Type VolumeSnapshot by Name s: requested volume size 1073741824 is less than the size "
                       "2147483648 for the source snapshot s"), self.events("small"))

    def test_a_claims_source_is_named_by_both_fields(self):
        """kube-apiserver fills whichever of dataSource and dataSourceRef a new claim lacks from the
        other, so that a claim made from a snapshot or a claim reads back with both."""
        self.claim("src")
        write(self.cl.control.volume(self.ns, "src")["path"] if self.bound("src") else "", "f", b"source")
        self.snapshot("s", "src")
        self.settle()
        snap = {"apiGroup": "snapshot.storage.k8s.io", "kind": "VolumeSnapshot", "name": "s"}
        clone = {"kind": "PersistentVolumeClaim", "name": "src"}
        cases = [("by-source", "dataSource", snap), ("by-ref", "dataSourceRef", snap),
                 ("clone", "dataSource", clone)]
        for name, field, source in cases:
            with self.subTest(name):
                body = pvc(name)
                body["spec"][field] = source
                self.ok("POST", f"/api/v1/namespaces/{self.ns}/persistentvolumeclaims", body)
                c, _ = self.bound(name)
                self.assertEqual((c["spec"]["dataSource"], c["spec"]["dataSourceRef"]), (source, source), name)
                self.assertEqual(read(self.cl.control.volume(self.ns, name)["path"], "f"), b"source", name)
        self.assertNotIn("dataSourceRef", self.read_claim("src")["spec"], "a claim without a source has none")

    def test_deletion_policies_and_preprovisioned_content(self):
        self.ok("POST", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses", {
            "apiVersion": "snapshot.storage.k8s.io/v1", "kind": "VolumeSnapshotClass",
            "metadata": {"name": f"retain-{self.ns}"}, "driver": DRIVER, "deletionPolicy": "Retain"})
        self.claim("src")
        write(self.cl.control.volume(self.ns, "src")["path"] if self.bound("src") else "", "f", b"kept")
        self.snapshot("deleted", "src")
        self.snapshot("retained", "src", cls=f"retain-{self.ns}")
        self.settle()
        contents = {}
        for name in ("deleted", "retained"):
            st = self.get(SNAP.format(v="v1", ns=self.ns) + f"/{name}")["status"]
            contents[name] = self.get(VSC.format(v="v1") + "/" + st["boundVolumeSnapshotContentName"])
            self.ok("DELETE", SNAP.format(v="v1", ns=self.ns) + f"/{name}")
        self.settle()
        gone, kept = contents["deleted"], contents["retained"]
        self.assertEqual(self.api("GET", VSC.format(v="v1") + "/" + gone["metadata"]["name"])[0], 404)
        with self.assertRaises(Exception):
            self.cl.control.snapshot_data(gone["status"]["snapshotHandle"])
        self.assertEqual(self.get(VSC.format(v="v1") + "/" + kept["metadata"]["name"])["spec"]["deletionPolicy"],
                         "Retain")
        handle = kept["status"]["snapshotHandle"]
        self.assertEqual(read(self.cl.control.snapshot_data(handle)["path"], "f"), b"kept")
        # a content made by hand finds the retained data by its handle
        self.ok("POST", VSC.format(v="v1"), {
            "apiVersion": "snapshot.storage.k8s.io/v1", "kind": "VolumeSnapshotContent",
            "metadata": {"name": f"byhand-{self.ns}"},
            "spec": {"deletionPolicy": "Delete", "driver": DRIVER, "source": {"snapshotHandle": handle},
                     "volumeSnapshotRef": {"name": "imported", "namespace": self.ns}}})
        self.ok("POST", SNAP.format(v="v1", ns=self.ns), {
            "apiVersion": "snapshot.storage.k8s.io/v1", "kind": "VolumeSnapshot", "metadata": {"name": "imported"},
            "spec": {"source": {"volumeSnapshotContentName": f"byhand-{self.ns}"}}})
        self.settle()
        st = self.get(SNAP.format(v="v1", ns=self.ns) + "/imported")["status"]
        self.assertEqual((st["readyToUse"], st["boundVolumeSnapshotContentName"], st["restoreSize"]),
                         (True, f"byhand-{self.ns}", "1Gi"))
        self.claim("fromhand", source={"apiGroup": "snapshot.storage.k8s.io", "kind": "VolumeSnapshot",
                                       "name": "imported"})
        self.bound("fromhand")
        self.assertEqual(read(self.cl.control.volume(self.ns, "fromhand")["path"], "f"), b"kept")
        self.ok("DELETE", VSC.format(v="v1") + "/" + kept["metadata"]["name"])

    def test_snapshot_errors(self):
        self.storage_class("other", provisioner="example.com/none")
        self.claim("unbound", storage_class="other")
        cases = [("missing claim", "nope", None, "nope"),
                 ("unbound claim", "unbound", None, "the PVC unbound is not yet bound to a PV"),
                 ("unknown class", "unbound", "nosuchclass", "nosuchclass")]
        self.claim("ok")
        self.bound("ok")
        cases.append(("unknown class of a bound claim", "ok", "nosuchclass", "nosuchclass"))
        for i, (name, claim, cls, fragment) in enumerate(cases):
            with self.subTest(name):
                self.snapshot(f"e{i}", claim, cls)
                self.settle()
                st = self.get(SNAP.format(v="v1", ns=self.ns) + f"/e{i}")["status"]
                self.assertEqual(st["readyToUse"], False, name)
                self.assertIn(fragment, st["error"]["message"], name)


class AlphaSnapshots(StorageTest):
    ARGS = ("--snapshot-versions", "v1alpha1")

    def test_v1alpha1_shapes(self):
        crd = self.get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/"
                       "volumesnapshotclasses.snapshot.storage.k8s.io")
        self.assertEqual([v["name"] for v in crd["spec"]["versions"]], ["v1alpha1"])
        self.assertEqual(self.api("GET", SNAP.format(v="v1", ns=self.ns))[0], 404)
        cls = self.get("/apis/snapshot.storage.k8s.io/v1alpha1/volumesnapshotclasses/csi-snapclass")
        self.assertEqual(cls["snapshotter"], DRIVER)
        self.claim("src")
        self.bound("src")
        write(self.cl.control.volume(self.ns, "src")["path"], "f", b"alpha")
        self.ok("POST", SNAP.format(v="v1alpha1", ns=self.ns), {
            "apiVersion": "snapshot.storage.k8s.io/v1alpha1", "kind": "VolumeSnapshot", "metadata": {"name": "s"},
            "spec": {"snapshotClassName": "csi-snapclass", "source": {"kind": "PersistentVolumeClaim",
                                                                      "name": "src"}}})
        self.settle()
        vs = self.get(SNAP.format(v="v1alpha1", ns=self.ns) + "/s")
        self.assertEqual(vs["status"]["readyToUse"], True)
        self.assertTrue(vs["spec"]["snapshotContentName"])
        content = self.get(VSC.format(v="v1alpha1") + "/" + vs["spec"]["snapshotContentName"])
        src = content["spec"]["csiVolumeSnapshotSource"]
        self.assertEqual((src["driver"], src["restoreSize"]), (DRIVER, 1 << 30))
        self.assertEqual(content["spec"]["persistentVolumeRef"]["kind"], "PersistentVolume")
        retained = self.ok("PATCH", VSC.format(v="v1alpha1") + "/" + vs["spec"]["snapshotContentName"],
                           json.dumps({"spec": {"deletionPolicy": "Retain"}}),
                           content_type="application/merge-patch+json")
        self.assertEqual(retained["spec"]["deletionPolicy"], "Retain")
        self.assertEqual(retained["spec"]["csiVolumeSnapshotSource"], src)
        self.claim("back", source={"apiGroup": "snapshot.storage.k8s.io", "kind": "VolumeSnapshot", "name": "s"})
        self.bound("back")
        self.assertEqual(read(self.cl.control.volume(self.ns, "back")["path"], "f"), b"alpha")
        self.cl.control.switches(snapshotVersions=["v1", "v1beta1"])
        try:
            v1 = self.get(SNAP.format(v="v1", ns=self.ns) + "/s")
            self.assertEqual(v1["spec"]["source"], {"persistentVolumeClaimName": "src"})
            self.assertEqual(v1["status"]["boundVolumeSnapshotContentName"], vs["spec"]["snapshotContentName"])
        finally:
            self.cl.control.switches(snapshotVersions=["v1alpha1"])


class FutureSnapshotVersion(StorageTest):
    ARGS = ("--snapshot-versions", "v2,v1")

    def test_a_version_clients_may_not_know(self):
        """A definition may name any version first; objects keep their shape and are served in each."""
        got = self.cl.control.switches()["snapshotVersions"]
        self.assertEqual(got, ["v2", "v1"])
        crd = self.get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/"
                       "volumesnapshotclasses.snapshot.storage.k8s.io")
        self.assertEqual([v["name"] for v in crd["spec"]["versions"]], ["v2", "v1"])
        self.assertEqual(self.get("/apis/snapshot.storage.k8s.io")["preferredVersion"]["version"], "v2")
        self.assertEqual(self.get("/apis/snapshot.storage.k8s.io/v2/volumesnapshotclasses/csi-snapclass")["driver"],
                         DRIVER)
        self.claim("src")
        self.bound("src")
        self.snapshot("s", "src", v="v2")
        self.settle()
        for v in ("v2", "v1"):
            vs = self.get(SNAP.format(v=v, ns=self.ns) + "/s")
            self.assertEqual((vs["apiVersion"], vs["status"]["readyToUse"]), (f"snapshot.storage.k8s.io/{v}", True))
        self.assertEqual(self.api("GET", SNAP.format(v="v1beta1", ns=self.ns))[0], 404)
        # kubectl takes the preferred version as it comes
        out = self.cl.kubectl("get", "volumesnapshots", "-n", self.ns, "-o", "jsonpath={.items[*].apiVersion}")
        self.assertEqual(out.stdout.decode(), "snapshot.storage.k8s.io/v2")


class Deletion(StorageTest):
    def test_namespace_terminating(self):
        ns = self.ns
        self.ok("POST", f"/api/v1/namespaces/{ns}/configmaps", {"metadata": {"name": "held",
                                                                             "finalizers": ["example.com/hold"]}})
        self.ok("POST", f"/api/v1/namespaces/{ns}/configmaps", {"metadata": {"name": "free"}})
        self.cl.control.pace(deletion={"manual": True})
        self.ok("DELETE", f"/api/v1/namespaces/{ns}")
        self.assertEqual(self.get(f"/api/v1/namespaces/{ns}")["status"]["phase"], "Terminating")
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{ns}/configmaps/free")[0], 200)
        code, out, _ = self.api("POST", f"/api/v1/namespaces/{ns}/configmaps", {"metadata": {"name": "new"}})
        self.assertEqual((code, out["reason"]), (403, "Forbidden"))
        self.assertIn(f"unable to create new content in namespace {ns} because it is being terminated",
                      out["message"])
        self.cl.control.advance("deletion")
        self.settle()
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{ns}/configmaps/free")[0], 404)
        nso = self.get(f"/api/v1/namespaces/{ns}")
        conds = {c["type"]: c for c in nso["status"]["conditions"]}
        self.assertEqual(conds["NamespaceFinalizersRemaining"]["status"], "True")
        self.ok("PATCH", f"/api/v1/namespaces/{ns}/configmaps/held", json.dumps({"metadata": {"finalizers": None}}),
                content_type="application/merge-patch+json")
        self.settle()
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{ns}")[0], 404)

    def test_garbage_collection(self):
        deploy = {"metadata": {"name": "d"}, "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "d"}},
                                                      "template": {"metadata": {"labels": {"app": "d"}}, "spec": {
                                                          "containers": [{"name": "c", "image": "busybox"}]}}}}
        cases = [("Background", 0, 0), ("Orphan", 1, 2), ("Foreground", 0, 0)]
        for policy, sets_left, pods_left in cases:
            with self.subTest(policy):
                self.ok("POST", f"/apis/apps/v1/namespaces/{self.ns}/deployments", deploy)
                self.settle()
                self.assertEqual(len(self.get(f"/api/v1/namespaces/{self.ns}/pods?labelSelector=app%3Dd")["items"]),
                                 2)
                self.ok("DELETE", f"/apis/apps/v1/namespaces/{self.ns}/deployments/d",
                        {"propagationPolicy": policy})
                self.settle()
                self.assertEqual(self.api("GET", f"/apis/apps/v1/namespaces/{self.ns}/deployments/d")[0], 404)
                sets = self.get(f"/apis/apps/v1/namespaces/{self.ns}/replicasets")["items"]
                pods = self.get(f"/api/v1/namespaces/{self.ns}/pods?labelSelector=app%3Dd")["items"]
                self.assertEqual((len(sets), len(pods)), (sets_left, pods_left), policy)
                for rs in sets:
                    self.assertNotIn("ownerReferences", rs["metadata"])
                    self.ok("DELETE", f"/apis/apps/v1/namespaces/{self.ns}/replicasets/{rs['metadata']['name']}")
                self.settle()
        owner = self.ok("POST", f"/api/v1/namespaces/{self.ns}/configmaps", {"metadata": {"name": "owner"}})
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/secrets", {"metadata": {"name": "dep", "ownerReferences": [{
            "apiVersion": "v1", "kind": "ConfigMap", "name": "owner", "uid": owner["metadata"]["uid"]}]}})
        self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/configmaps/owner")
        self.settle()
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{self.ns}/secrets/dep")[0], 404)

    def test_linger(self):
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/configmaps", {"metadata": {"name": "slow"}})
        self.cl.control.linger(kind="configmaps", namespace=self.ns, name="slow")
        out = self.ok("DELETE", f"/api/v1/namespaces/{self.ns}/configmaps/slow")
        for _ in range(3):
            cur = self.get(f"/api/v1/namespaces/{self.ns}/configmaps/slow")
            self.assertTrue(cur["metadata"]["deletionTimestamp"])
        self.assertEqual(out["metadata"]["finalizers"], ["testcluster.io/linger"])
        self.assertEqual(self.cl.control.release(), 1)
        self.assertEqual(self.api("GET", f"/api/v1/namespaces/{self.ns}/configmaps/slow")[0], 404)


if __name__ == "__main__":
    unittest.main()
