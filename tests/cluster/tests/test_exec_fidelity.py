"""Pod exec of the test cluster, as real clients see it: kubectl exec,
kubectl cp of a file tree there and back, and the python3-kubernetes stream."""

import filecmp
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from exec_clients import Cluster, use_fixture  # noqa: E402

NS = "exec-fidelity"
POD = "shell"
CL = None


def setUpModule():
    global CL
    CL = Cluster()
    try:
        CL.make_pod(NS, POD)
    except Exception:
        CL.stop()
        raise


def tearDownModule():
    try:
        # Commands whose client has gone end by themselves (or are ended) soon after.
        end = time.monotonic() + 60
        while CL.running_commands() and time.monotonic() < end:
            time.sleep(0.1)
        left = CL.running_commands()
    finally:
        CL.stop()
    if left:
        raise AssertionError(f"{left} commands still running in pods")


class KubectlExec(unittest.TestCase):
    def test_commands(self):
        blob = os.urandom(10 << 20)
        cases = [
            # name, kubectl args after "exec", stdin, exit code, stdout, text expected in stderr
            ("plain output", [POD, "--", "echo", "hello"], None, 0, b"hello\n", b""),
            ("named container", [POD, "-c", "main", "--", "sh", "-c", "echo $HOSTNAME"], None, 0,
             POD.encode() + b"\n", b""),
            ("exit code and stderr", [POD, "--", "sh", "-c", "echo err >&2; exit 7"], None, 7, b"",
             b"err\ncommand terminated with exit code 7\n"),
            ("stdin to the end", ["-i", POD, "--", "sh", "-c", "wc -c"], b"x" * 5000000, 0,
             b"5000000\n", b""),
            ("binary round trip", ["-i", POD, "--", "cat"], blob, 0, blob, b""),
            ("unknown command", [POD, "--", "nosuchcommand"], None, 1, b"",
             b'exec: "nosuchcommand": executable file not found in $PATH'),
            ("unknown container", [POD, "-c", "nope", "--", "true"], None, 1, b"", b"nope"),
            ("claim-like mount", [POD, "--", "sh", "-c", "echo v > /mnt/scratch/f && cat /mnt/scratch/f"],
             None, 0, b"v\n", b""),
        ]
        for name, args, stdin, code, out, err in cases:
            with self.subTest(name):
                r = CL.run_kubectl(["exec", "-n", NS] + args, input=stdin)
                self.assertEqual(r.returncode, code, f"{name}: {r.stderr[-500:]!r}")
                self.assertEqual(r.stdout, out, name)
                self.assertIn(err, r.stderr, name)

    @unittest.skipIf(use_fixture(), "the exec fixture keeps no request log")
    def test_websocket_without_fallback(self):
        """kubectl 1.31 tries a websocket first and falls back to SPDY (a POST)
        only when that fails: every exec it makes here must be a GET."""
        since = CL.cp.control.requests()[-1]["seq"] if CL.cp.control.requests() else 0
        r = CL.run_kubectl(["exec", "-n", NS, POD, "--", "true"])
        self.assertEqual(r.returncode, 0, r.stderr)
        execs = [(e["method"], e["path"]) for e in CL.cp.control.requests(since)
                 if e["path"].endswith("/exec")]
        self.assertEqual(execs, [("GET", f"/api/v1/namespaces/{NS}/pods/{POD}/exec")])

    def test_terminal(self):
        master, slave = pty.openpty()
        proc = subprocess.Popen([CL.kubectl, "--kubeconfig", CL.kubeconfig, "exec", "-it", "-n", NS, POD,
                                 "--", "sh"], stdin=slave, stdout=slave, stderr=slave, close_fds=True,
                                start_new_session=True)
        os.close(slave)
        os.write(master, b"stty size; echo hi-$((1+2)); exit 3\r")
        out = b""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            r, _, _ = select.select([master], [], [], 1)
            if r:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
        os.close(master)
        self.assertEqual(proc.wait(30), 3, out)
        self.assertIn(b"hi-3", out)
        self.assertIn(b"command terminated with exit code 3", out)


class KubectlCp(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="exec-cp-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def make_tree(self, root):
        files = {
            "top.txt": b"top\n",
            "empty": b"",
            "with space.txt": b"spaced\n",
            ".hidden": b"hidden\n",
            "a/b/c/deep.bin": os.urandom(3 << 20),
            "a/b/sibling.txt": b"sibling\n" * 1000,
            "a/run.sh": b"#!/bin/sh\necho run\n",
        }
        for rel, data in files.items():
            p = os.path.join(root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        os.chmod(os.path.join(root, "a/run.sh"), 0o755)
        os.makedirs(os.path.join(root, "emptydir"))
        return files

    def assert_same_tree(self, a, b):
        cmp = filecmp.dircmp(a, b)

        def walk(c, path):
            self.assertEqual((c.left_only, c.right_only, c.diff_files, c.funny_files), ([], [], [], []),
                             f"trees differ under {path or '.'}")
            _, mismatch, errors = filecmp.cmpfiles(c.left, c.right, c.common_files, shallow=False)
            self.assertEqual((mismatch, errors), ([], []), path)
            # (kubectl writes files it copies out with default modes, so only
            # the pod side checks the executable bit, by running the script.)
            for name, sub in c.subdirs.items():
                walk(sub, os.path.join(path, name))
        walk(cmp, "")

    def test_tree_there_and_back(self):
        for name, remote in (("pod tmp", "/tmp/tree"), ("volume", "/mnt/scratch/tree")):
            with self.subTest(name):
                src = os.path.join(self.work, "src-" + name.replace(" ", "-"))
                os.makedirs(src)
                self.make_tree(src)
                r = CL.run_kubectl(["cp", "-n", NS, src, f"{POD}:{remote}"])
                self.assertEqual(r.returncode, 0, r.stderr)
                r = CL.run_kubectl(["exec", "-n", NS, POD, "--", "sh", "-c",
                                    f"cd {remote} && find . -type f | sort && ./a/run.sh"], text=True)
                self.assertEqual(r.stdout.split("\n"),
                                 ["./.hidden", "./a/b/c/deep.bin", "./a/b/sibling.txt", "./a/run.sh",
                                  "./empty", "./top.txt", "./with space.txt", "run", ""], r.stderr)
                back = os.path.join(self.work, "back-" + name.replace(" ", "-"))
                r = CL.run_kubectl(["cp", "-n", NS, f"{POD}:{remote}", back])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_same_tree(src, back)

    def test_single_file(self):
        src = os.path.join(self.work, "one.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(1 << 20))
        self.assertEqual(CL.run_kubectl(["cp", "-n", NS, src, f"{POD}:/tmp/one.bin"]).returncode, 0)
        back = os.path.join(self.work, "one.back")
        r = CL.run_kubectl(["cp", "-n", NS, f"{POD}:/tmp/one.bin", back])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(filecmp.cmp(src, back, shallow=False))


@unittest.skipIf(use_fixture(), "the exec fixture has no claims")
class Claims(unittest.TestCase):
    """A pod's claims reach its commands: a filesystem claim at its mount path,
    a block claim at its device path, both keeping their bytes for the next pod."""

    MANIFEST = """
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: fsdata, namespace: exec-claims}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 64Mi}}}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: blockdata, namespace: exec-claims}
spec: {accessModes: [ReadWriteOnce], volumeMode: Block, resources: {requests: {storage: 4Mi}}}
---
apiVersion: v1
kind: Pod
metadata: {name: POD, namespace: exec-claims}
spec:
  containers:
  - name: main
    image: debian:bookworm
    volumeMounts: [{name: fs, mountPath: /mnt/fsdata}]
    volumeDevices: [{name: blk, devicePath: /dev/xvdb}]
  volumes:
  - {name: fs, persistentVolumeClaim: {claimName: fsdata}}
  - {name: blk, persistentVolumeClaim: {claimName: blockdata}}
"""

    def apply_pod(self, name):
        r = CL.run_kubectl(["apply", "-f", "-"], input=self.MANIFEST.replace("POD", name).encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        CL.wait_running("exec-claims", name)

    def sh(self, pod, script, stdin=None):
        return CL.run_kubectl(["exec", "-i" if stdin is not None else "-q", "-n", "exec-claims", pod, "--",
                               "sh", "-c", script], input=stdin)

    def test_claims_in_two_pods_one_after_the_other(self):
        CL.run_kubectl(["create", "namespace", "exec-claims"])
        self.apply_pod("first")
        blob = os.urandom(1 << 20)
        r = self.sh("first", "cat > /mnt/fsdata/blob && dd of=/dev/xvdb bs=1M conv=fsync status=none "
                             "< /mnt/fsdata/blob && blockdev --getsize64 /dev/xvdb 2>/dev/null; "
                             "wc -c < /dev/xvdb", stdin=blob)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split()[-1], str(4 << 20).encode(), "the block file has the claim's size")
        r = CL.run_kubectl(["delete", "pod", "first", "-n", "exec-claims", "--wait=true"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.apply_pod("second")
        r = self.sh("second", "cat /mnt/fsdata/blob")
        self.assertEqual(r.stdout, blob, "filesystem claim")
        r = self.sh("second", "dd if=/dev/xvdb bs=1M count=1 status=none")
        self.assertEqual(r.stdout, blob, "block claim")


class PythonClientStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from kubernetes import client, config
        cls.api = client.CoreV1Api(config.new_client_from_config(config_file=CL.kubeconfig))

    def test_preloaded_output(self):
        from kubernetes.stream import stream
        cases = [
            ("stdout", ["echo", "hello"], "hello\n"),
            ("stdout and stderr", ["sh", "-c", "echo out; sleep 0.1; echo err >&2"], "out\nerr\n"),
            ("arguments kept whole", ["sh", "-c", "printf '%s|' \"$@\"", "x", "a b", "&c", "'d'"], "a b|&c|'d'|"),
        ]
        for name, cmd, want in cases:
            with self.subTest(name):
                out = stream(self.api.connect_get_namespaced_pod_exec, POD, NS, command=cmd,
                             stderr=True, stdin=False, stdout=True, tty=False)
                self.assertEqual(out, want, name)

    def test_interactive_exit_code(self):
        from kubernetes.stream import stream
        resp = stream(self.api.connect_get_namespaced_pod_exec, POD, NS,
                      command=["sh", "-c", "read x; echo got-$x; echo oops >&2; exit 4"],
                      stderr=True, stdin=True, stdout=True, tty=False, _preload_content=False)
        resp.write_stdin("ping\n")
        resp.run_forever(timeout=60)
        self.assertEqual(resp.read_stdout(), "got-ping\n")
        self.assertEqual(resp.read_stderr(), "oops\n")
        self.assertEqual(resp.returncode, 4)
        resp.close()

    def test_success_code(self):
        from kubernetes.stream import stream
        resp = stream(self.api.connect_get_namespaced_pod_exec, POD, NS, command=["true"],
                      stderr=True, stdin=False, stdout=True, tty=False, _preload_content=False)
        resp.run_forever(timeout=60)
        self.assertEqual(resp.returncode, 0)
        resp.close()


if __name__ == "__main__":
    unittest.main()
