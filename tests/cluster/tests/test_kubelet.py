"""Pods as the kubelet runs them: containers wait for the Secrets and ConfigMaps they name,
readiness waits for probe delays, container statuses name their images by digest, the server
defaults probes and field references, and pods get their service account token volume."""
import base64
import os
import re
import unittest

from base import ClusterTest

TOKEN_DIR = "/var/run/secrets/kubernetes.io/serviceaccount"


def pod(name, volume=None, **container):
    c = {"name": "c", "image": "busybox:1.36", "command": ["sleep", "infinity"], **container}
    spec = {"containers": [c]}
    if volume:
        c["volumeMounts"] = [{"name": "v", "mountPath": "/etc/v"}]
        spec["volumes"] = [{"name": "v", **volume}]
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name}, "spec": spec}


class KubeletTest(ClusterTest):
    def pods(self):
        return f"/api/v1/namespaces/{self.ns}/pods"

    def read(self, name):
        return self.get(f"{self.pods()}/{name}")

    def events(self, name):
        evs = self.get(f"/api/v1/namespaces/{self.ns}/events?fieldSelector=involvedObject.name%3D{name}")["items"]
        return {(e["type"], e["reason"], e["message"]) for e in evs}

    def kubectl_status(self, name):
        out = self.cl.kubectl("get", "pod", name, "-n", self.ns, "--no-headers").stdout.decode().split()
        return out[1], out[2]   # READY, STATUS


class MissingConfig(KubeletTest):
    def test_containers_wait_for_what_they_name(self):
        ns = self.ns
        self.ok("POST", f"/api/v1/namespaces/{ns}/configmaps", {"metadata": {"name": "partial"}, "data": {"a": "1"}})
        cases = [  # pod, its container or volume, kubectl STATUS, waiting message, event
            ("env-secret", pod("env-secret", env=[{"name": "X", "valueFrom": {"secretKeyRef": {
                "name": "s", "key": "k"}}}]),
             "CreateContainerConfigError", 'secret "s" not found', ("Warning", "Failed", 'Error: secret "s" not found')),
            ("env-key", pod("env-key", env=[{"name": "X", "valueFrom": {"configMapKeyRef": {
                "name": "partial", "key": "b"}}}]),
             "CreateContainerConfigError", f"couldn't find key b in ConfigMap {ns}/partial",
             ("Warning", "Failed", f"Error: couldn't find key b in ConfigMap {ns}/partial")),
            ("env-from", pod("env-from", envFrom=[{"configMapRef": {"name": "cm"}}]),
             "CreateContainerConfigError", 'configmap "cm" not found',
             ("Warning", "Failed", 'Error: configmap "cm" not found')),
            ("volume-secret", pod("volume-secret", volume={"secret": {"secretName": "s"}}),
             "ContainerCreating", None,
             ("Warning", "FailedMount", 'MountVolume.SetUp failed for volume "v" : secret "s" not found')),
            ("volume-cm", pod("volume-cm", volume={"configMap": {"name": "cm"}}),
             "ContainerCreating", None,
             ("Warning", "FailedMount", 'MountVolume.SetUp failed for volume "v" : configmap "cm" not found')),
            ("optional", pod("optional", envFrom=[{"secretRef": {"name": "s", "optional": True}}],
                             volume={"configMap": {"name": "cm", "optional": True}}), "Running", None, None),
        ]
        for name, body, _, _, _ in cases:
            self.ok("POST", self.pods(), body)
        self.settle()
        for name, _, status, message, event in cases:
            with self.subTest(name):
                p = self.read(name)
                self.assertEqual(self.kubectl_status(name), ("1/1" if status == "Running" else "0/1", status))
                self.assertEqual(p["status"]["phase"], "Running" if status == "Running" else "Pending")
                state = p["status"]["containerStatuses"][0]["state"]
                if message:
                    self.assertEqual(state["waiting"], {"reason": status, "message": message})
                    self.assertEqual(p["status"]["containerStatuses"][0]["imageID"], "")
                if event:
                    self.assertIn(event, self.events(name))
                conds = {c["type"]: c["status"] for c in p["status"]["conditions"]}
                self.assertEqual(conds["PodReadyToStartContainers"], "False" if status == "ContainerCreating" else "True")
                self.assertEqual(conds["Ready"], "True" if status == "Running" else "False")
        # the kubelet tries again: once the objects are there, every container runs
        self.ok("POST", f"/api/v1/namespaces/{ns}/secrets", {"metadata": {"name": "s"}, "stringData": {"k": "v"}})
        self.ok("POST", f"/api/v1/namespaces/{ns}/configmaps", {"metadata": {"name": "cm"}, "data": {"k": "v"}})
        self.ok("PUT", f"/api/v1/namespaces/{ns}/configmaps/partial",
                {"metadata": {"name": "partial"}, "data": {"a": "1", "b": "2"}})
        self.settle()
        for name, *_ in cases:
            with self.subTest(f"{name} after"):
                self.assertEqual(self.kubectl_status(name), ("1/1", "Running"))
        out = self.cl.kubectl("exec", "-n", ns, "env-key", "--", "sh", "-c", "echo $X").stdout
        self.assertEqual(out, b"2\n")

    def test_an_environment_holding_nul_never_starts(self):
        ns = self.ns
        binary = base64.b64encode(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR").decode()
        self.ok("POST", f"/api/v1/namespaces/{ns}/secrets", {"metadata": {"name": "bin"},
                                                           "data": {"blob": binary, "ok": "eWVz"}})
        self.ok("POST", f"/api/v1/namespaces/{ns}/secrets", {"metadata": {"name": "fine"}, "data": {"ok": "eWVz"}})
        cases = [  # pod, the variable named
            (pod("from", envFrom=[{"secretRef": {"name": "bin"}, "prefix": "S_"}]), "S_blob"),
            (pod("key", env=[{"name": "B", "valueFrom": {"secretKeyRef": {"name": "bin", "key": "blob"}}}]), "B"),
        ]
        for body, _ in cases:
            self.ok("POST", self.pods(), body)
        self.ok("POST", self.pods(), pod("later", envFrom=[{"secretRef": {"name": "fine"}}]))
        self.settle()
        for body, variable in cases:
            name = body["metadata"]["name"]
            with self.subTest(name):
                message = f'invalid environment variable "{variable}": value contains nul byte (\\x00)'
                p = self.read(name)
                self.assertEqual(p["status"]["phase"], "Pending")
                self.assertEqual(p["status"]["containerStatuses"][0]["state"]["waiting"],
                                 {"reason": "CreateContainerConfigError", "message": message})
                self.assertEqual(self.kubectl_status(name), ("0/1", "CreateContainerConfigError"))
                self.assertIn(("Warning", "Failed", "Error: " + message), self.events(name))
                r = self.cl.kubectl("exec", "-n", ns, name, "--", "true", check=False)
                self.assertNotEqual(r.returncode, 0)
        # A container already running whose Secret gains such a value: an exec is refused with the
        # runtime's words, on a well-formed stream.
        self.assertEqual(self.kubectl_status("later"), ("1/1", "Running"))
        self.ok("PUT", f"/api/v1/namespaces/{ns}/secrets/fine", {"metadata": {"name": "fine"}, "data": {"ok": binary}})
        r = self.cl.kubectl("exec", "-n", ns, "later", "--", "true", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b'invalid environment variable \"ok\": value contains nul byte', r.stderr)
        self.assertEqual(self.cl.kubectl("get", "pod", "later", "-n", ns, "-o", "name").stdout, b"pod/later\n")
        # A Secret without it lets the waiting containers start.
        self.ok("PUT", f"/api/v1/namespaces/{ns}/secrets/bin", {"metadata": {"name": "bin"},
                                                              "data": {"blob": "YmxvYg==", "ok": "eWVz"}})
        self.settle()
        for body, _ in cases:
            with self.subTest(body["metadata"]["name"] + " after"):
                self.assertEqual(self.kubectl_status(body["metadata"]["name"]), ("1/1", "Running"))
        out = self.cl.kubectl("exec", "-n", ns, "from", "--", "sh", "-c", "echo $S_blob $S_ok").stdout
        self.assertEqual(out, b"blob yes\n")

    def test_rollout_status_waits_for_a_missing_secret(self):
        ns = self.ns
        self.ok("POST", f"/apis/apps/v1/namespaces/{ns}/deployments", {"metadata": {"name": "d"}, "spec": {
            "selector": {"matchLabels": {"app": "d"}}, "template": {"metadata": {"labels": {"app": "d"}}, "spec": {
                "containers": [{"name": "c", "image": "busybox:1.36", "envFrom": [{"secretRef": {"name": "s"}}]}]}}}})
        self.settle()
        r = self.cl.kubectl("rollout", "status", "deploy/d", "-n", ns, "--timeout=1s", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"timed out waiting for the condition", r.stderr)
        client, api = self.python_client()
        pods = client.CoreV1Api(api).list_namespaced_pod(ns, label_selector="app=d").items
        self.assertEqual(pods[0].status.container_statuses[0].state.waiting.reason, "CreateContainerConfigError")
        self.ok("POST", f"/api/v1/namespaces/{ns}/secrets", {"metadata": {"name": "s"}, "stringData": {"k": "v"}})
        self.settle()
        r = self.cl.kubectl("rollout", "status", "deploy/d", "-n", ns, "--timeout=10s")
        self.assertIn(b'deployment "d" successfully rolled out', r.stdout)


class Readiness(KubeletTest):
    def test_probe_delays_hold_readiness(self):
        ns = self.ns
        probe = {"exec": {"command": ["true"]}, "initialDelaySeconds": 30}
        self.ok("POST", self.pods(), pod("unpaced", readinessProbe=probe))
        self.cl.control.pace(probes={"manual": True})
        for name, c in (("readiness", {"readinessProbe": probe}), ("startup", {"startupProbe": probe}),
                        ("none", {"livenessProbe": probe})):
            self.ok("POST", self.pods(), pod(name, **c))
        self.settle()
        cases = [("unpaced", "0/1", True), ("readiness", "0/1", True), ("startup", "0/1", False), ("none", "1/1", True)]
        for name, ready, started in cases:
            with self.subTest(name):
                self.assertEqual(self.kubectl_status(name), (ready, "Running"))
                s = self.read(name)["status"]["containerStatuses"][0]
                self.assertEqual((s["ready"], s["started"]), (ready == "1/1", started))
        self.assertEqual(self.cl.control.advance("probes"), 2)
        self.settle()
        for name in ("readiness", "startup"):
            with self.subTest(f"{name} after"):
                self.assertEqual(self.kubectl_status(name), ("1/1", "Running"))
                self.assertTrue(self.cl.kubectl("wait", f"pod/{name}", "-n", ns, "--for=condition=Ready",
                                                "--timeout=5s").returncode == 0)
        self.assertEqual(self.kubectl_status("unpaced"), ("0/1", "Running"))


class ContainersThatEnd(KubeletTest):
    """A pod that runs to completion (restartPolicy Never or OnFailure) runs its containers'
    commands; when they end it is Succeeded or Failed, with each container terminated as the
    runtime reports it, and under OnFailure a container that fails is restarted."""

    def ended(self, name, limit=20.0):
        return self.eventually(lambda: (lambda p: p if p["status"].get("phase") in ("Succeeded", "Failed") else None)(
            self.read(name)), f"pod {name} to end", limit)

    def test_a_command_that_ends_ends_its_pod(self):
        def ending(name, policy="Never", **container):
            body = pod(name, **container)
            body["spec"]["restartPolicy"] = policy
            if "command" not in container:
                del body["spec"]["containers"][0]["command"]
            return body
        cases = [  # pod, phase, exit code, reason, kubectl STATUS, log
            (ending("says", command=["sh", "-c", "echo out; echo err >&2"]), "Succeeded", 0, "Completed",
             "Completed", "out\nerr\n"),
            (ending("fails", command=["sh", "-c", "echo failing; exit 3"]), "Failed", 3, "Error", "Error",
             "failing\n"),
            (ending("fine-on-failure", "OnFailure", command=["true"]), "Succeeded", 0, "Completed", "Completed", ""),
            # the kubelet expands $(VAR) from the container's environment; $$ is a $ for the shell
            (ending("args-only", args=["sh", "-c", "echo $(GREETING) $$HOME '$(UNSET)'"],
                    env=[{"name": "GREETING", "value": "hi"}]), "Succeeded", 0, "Completed", "Completed",
             "hi /root $(UNSET)\n"),
            # the image's own command: the images' shell, which ends at once without input
            (ending("image-command"), "Succeeded", 0, "Completed", "Completed", ""),
            (ending("not-found", command=["no-such-tool"]), "Failed", 128, "StartError", "StartError", ""),
        ]
        for body, *_ in cases:
            self.ok("POST", self.pods(), body)
        client, api = self.python_client()
        core = client.CoreV1Api(api)
        for body, phase, code, reason, status, log in cases:
            name = body["metadata"]["name"]
            with self.subTest(name):
                got = self.ended(name)["status"]
                self.assertEqual(got["phase"], phase)
                ended = core.read_namespaced_pod(name, self.ns).status.container_statuses[0]
                term = ended.state.terminated
                self.assertEqual((term.exit_code, term.reason, ended.ready, ended.started, ended.restart_count),
                                 (code, reason, False, False, 0))
                self.assertIsNotNone(term.started_at)
                self.assertLessEqual(term.started_at, term.finished_at)
                if reason == "StartError":
                    self.assertIn('exec: "no-such-tool": executable file not found in $PATH', term.message)
                conds = {c["type"]: (c["status"], c.get("reason")) for c in got["conditions"]}
                done = "PodCompleted" if phase == "Succeeded" else "PodFailed"
                self.assertEqual(conds, {"PodReadyToStartContainers": ("False", None), "PodScheduled": ("True", None),
                                         "Initialized": ("True", "PodCompleted" if phase == "Succeeded" else None),
                                         "Ready": ("False", done), "ContainersReady": ("False", done)})
                self.assertEqual(self.kubectl_status(name), ("0/1", status))
                self.assertEqual(self.cl.kubectl("logs", name, "-n", self.ns).stdout.decode(), log)

    def test_on_failure_restarts_after_the_kubelets_back_off(self):
        """Under OnFailure a failed container starts again at once the first time; after that it
        waits in CrashLoopBackOff for the kubelet's back-off (10 s before its second restart, then
        20 s: the `backoff` pace)."""
        self.cl.control.pace(backoff={"manual": True})
        body = pod("crashes", command=["sh", "-c", "echo attempt; exit 2"])
        body["spec"]["restartPolicy"] = "OnFailure"
        uid = self.ok("POST", self.pods(), body)["metadata"]["uid"]

        def backing_off(restarts):
            def ask():
                s = self.read("crashes")["status"]["containerStatuses"][0]
                return s if s["restartCount"] == restarts and "waiting" in s["state"] else None
            return self.eventually(ask, f"restart {restarts} to back off")
        for restarts, wait in ((2, "10s"), (3, "20s")):
            with self.subTest(restarts=restarts):
                s = backing_off(restarts)
                self.assertEqual(s["state"]["waiting"], {"reason": "CrashLoopBackOff", "message": (
                    f"back-off {wait} restarting failed container=c pod=crashes_{self.ns}({uid})")})
                self.assertEqual((s["lastState"]["terminated"]["exitCode"], s["lastState"]["terminated"]["reason"],
                                  s["ready"]), (2, "Error", False))
                self.assertEqual(self.read("crashes")["status"]["phase"], "Running")
                out = self.cl.kubectl("get", "pod", "crashes", "-n", self.ns, "--no-headers").stdout.decode().split()
                self.assertEqual((out[2], out[3]), ("CrashLoopBackOff", str(restarts)))
                self.assertIn(("Warning", "BackOff", f"Back-off restarting failed container c in pod "
                                                     f"crashes_{self.ns}({uid})"), self.events("crashes"))
                self.assertEqual(self.cl.kubectl("logs", "crashes", "-n", self.ns, "--previous").stdout, b"attempt\n")
                self.assertEqual(self.cl.control.advance("backoff"), 1)

    def test_a_deleted_pods_command_is_killed(self):
        """At the end of its grace period the command of a deleted pod is killed, and the pod ends
        Failed with the container's exit code 137 before it goes."""
        from kubernetes import watch
        client, api = self.python_client()
        core = client.CoreV1Api(api)
        self.cl.control.pace(terminate={"manual": True})
        body = pod("sleeper", command=["sleep", "3601"])
        body["spec"]["restartPolicy"] = "Never"
        self.ok("POST", self.pods(), body)
        self.settle()

        def sleeping():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if f.read() == b"sleep\x003601\x00":
                            found.append(pid)
                except OSError:
                    pass
            return found
        self.eventually(sleeping, "the command to run")
        rv = self.read("sleeper")["metadata"]["resourceVersion"]
        self.ok("DELETE", f"{self.pods()}/sleeper")
        self.settle()
        self.assertEqual(self.kubectl_status("sleeper"), ("1/1", "Terminating"))
        self.assertTrue(sleeping(), "the command runs through the grace period")
        self.cl.control.advance("terminate")
        self.eventually(lambda: not sleeping(), "the command to be killed")
        seen = []
        for ev in watch.Watch().stream(core.list_namespaced_pod, self.ns, resource_version=rv, timeout_seconds=5):
            term = ev["object"].status.container_statuses[0].state.terminated
            seen.append((ev["type"], ev["object"].status.phase, term and term.exit_code))
            if ev["type"] == "DELETED":
                break
        self.assertEqual(seen[-2:], [("MODIFIED", "Failed", 137), ("DELETED", "Failed", 137)])


class RunAs(KubeletTest):
    def test_a_container_runs_as_its_security_contexts_user(self):
        """The kubelet runs a container's processes as its securityContext's runAsUser and
        runAsGroup, or the pod's where the container sets none, else as the image's user
        (root); with no group of the image's or the pod's. A user other than root has none of
        the runtime's capabilities: a file of mode 000 is closed to it as it is not to root."""
        cases = [  # pod, pod's context, container's context, id -u, id -g, id -G, reads mode 000
            ("image-user", None, None, "0", "0", "0", True),
            ("pod-user", {"runAsUser": 1000}, None, "1000", "0", "0", False),
            ("own-user", {"runAsUser": 1000, "runAsGroup": 3000, "fsGroup": 2000}, {"runAsUser": 2000},
             "2000", "3000", "3000", False),
            ("own-root", {"runAsUser": 1000}, {"runAsUser": 0}, "0", "0", "0", True),
        ]
        for name, pod_ctx, ctx, *_ in cases:
            body = pod(name, volume={"emptyDir": {}}, **({"securityContext": ctx} if ctx else {}))
            body["spec"]["containers"][0]["volumeMounts"][0]["mountPath"] = "/srv/nested/v"
            if pod_ctx:
                body["spec"]["securityContext"] = pod_ctx
            self.ok("POST", self.pods(), body)
        self.settle()
        # Every image's /tmp is open to whoever runs in it, and so are the folders the runtime
        # makes above a mount point.
        script = ("id -u; id -g; id -G; ls -d /srv/nested/v; cd /tmp && echo secret > closed && chmod 000 closed && "
                  "if cat closed >/dev/null 2>&1; then echo read; else echo refused; fi")
        for name, _, _, uid, gid, groups, reads in cases:
            with self.subTest(name):
                r = self.cl.kubectl("exec", "-n", self.ns, name, "--", "sh", "-c", script)
                self.assertEqual(r.stdout.decode().split(),
                                 [uid, gid, groups, "/srv/nested/v", "read" if reads else "refused"])


class Mounts(KubeletTest):
    def test_volumes_where_an_image_would_hold_them(self):
        """The kubelet mounts a volume wherever a container asks, inside the image's /usr too (its
        folders and the image's files around the mount point stay as they are), and a ConfigMap's
        key by subPath as the one file it is, read-only."""
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/configmaps", {
            "metadata": {"name": "config"}, "data": {"app.conf": "port=8080\n", "other": "x"}})
        volumes = [{"name": "cfg", "configMap": {"name": "config"}}, {"name": "cache", "emptyDir": {}},
                   {"name": "html", "emptyDir": {}}, {"name": "data", "emptyDir": {}}]
        mounts = {
            "usr": [{"name": "cache", "mountPath": "/usr/local/etc/app"},
                    {"name": "html", "mountPath": "/usr/share/nginx/html"}],
            "keys": [{"name": "cfg", "mountPath": "/etc/app/app.conf", "subPath": "app.conf"},
                     {"name": "data", "mountPath": "/data", "subPath": "sub/dir"}],
            "keys-under-usr": [{"name": "cfg", "mountPath": "/usr/local/etc/php/conf.d/app.ini",
                                "subPath": "app.conf"}],
        }
        for name, where in mounts.items():
            body = pod(name)
            body["spec"]["volumes"] = volumes
            body["spec"]["containers"][0]["volumeMounts"] = where
            self.ok("POST", self.pods(), body)
        self.settle()
        cases = [  # pod, what is tried, script, output
            ("usr", "a volume under /usr", "echo hi > /usr/local/etc/app/f && cat /usr/local/etc/app/f", "hi"),
            ("usr", "the image's files beside it", "test -x /usr/bin/env && ls -d /usr/local/lib /usr/share/doc",
             "/usr/local/lib /usr/share/doc"),
            ("usr", "a folder made for it", "touch /usr/share/nginx/html/index.html && ls /usr/share/nginx", "html"),
            ("keys", "a key by subPath", "cat /etc/app/app.conf && ls /etc/app", "port=8080 app.conf"),
            ("keys", "the key read-only", "echo x 2>/dev/null > /etc/app/app.conf || echo refused", "refused"),
            ("keys", "a folder by subPath", "echo y > /data/f && cat /data/f", "y"),
            ("keys-under-usr", "a key by subPath under /usr",
             "cat /usr/local/etc/php/conf.d/app.ini; ls /usr/local/etc/php/conf.d", "port=8080 app.ini"),
        ]
        for name, what, script, want in cases:
            with self.subTest(what):
                r = self.cl.kubectl("exec", "-n", self.ns, name, "--", "sh", "-c", script, check=False)
                self.assertEqual((r.returncode, " ".join(r.stdout.decode().split())), (0, want), r.stderr)


    def test_mount_points_inside_a_volume_are_made_as_the_container_starts(self):
        """A volume mounted inside another (a ConfigMap folder and a key by subPath inside a
        claim) has its mount point made in the outer volume when the container starts, as the
        runtime makes it, before any command runs there: another pod of the claim sees it."""
        _outer_and_other(self, "/bitnami/db", "/bitnami/db/conf", "/bitnami/db/etc/app.conf")
        r = self.cl.kubectl("exec", "-n", self.ns, "other", "--", "sh", "-c",
                            "cd /mnt && ls -p conf etc && test -f etc/app.conf && test ! -s etc/app.conf && echo file",
                            check=False)
        self.assertEqual((r.returncode, " ".join(r.stdout.decode().split())), (0, "conf: etc: app.conf file"),
                         r.stderr)



def _outer_and_other(t, claim_at, folder_at, key_at):
    """Pod "outer" running with claim "data" at `claim_at`, ConfigMap "config" at `folder_at`
    and its key app.conf by subPath at `key_at`, both inside the claim; pod "other" with the
    same claim at /mnt."""
    t.ok("POST", f"/api/v1/namespaces/{t.ns}/configmaps", {
        "metadata": {"name": "config"}, "data": {"app.conf": "port=8080\n"}})
    t.ok("POST", f"/api/v1/namespaces/{t.ns}/persistentvolumeclaims", {
        "metadata": {"name": "data"}, "spec": {"accessModes": ["ReadWriteOnce"],
                                               "resources": {"requests": {"storage": "16Mi"}}}})
    outer = pod("outer")
    outer["spec"]["volumes"] = [{"name": "data", "persistentVolumeClaim": {"claimName": "data"}},
                                {"name": "cfg", "configMap": {"name": "config"}}]
    outer["spec"]["containers"][0]["volumeMounts"] = [
        {"name": "data", "mountPath": claim_at}, {"name": "cfg", "mountPath": folder_at},
        {"name": "cfg", "mountPath": key_at, "subPath": "app.conf"}]
    t.ok("POST", t.pods(), outer)
    t.settle()
    t.assertEqual(t.read("outer")["status"]["phase"], "Running")
    other = pod("other")
    other["spec"]["volumes"] = [{"name": "data", "persistentVolumeClaim": {"claimName": "data"}}]
    other["spec"]["containers"][0]["volumeMounts"] = [{"name": "data", "mountPath": "/mnt"}]
    t.ok("POST", t.pods(), other)
    t.settle()

class MountPointModes(KubeletTest):
    """A kubelet started under a narrow umask: the mount points it makes inside a volume are
    0755 all the same, as runc makes them."""
    ARGS = ("--http", "--log-level", "WARNING")

    @classmethod
    def setUpClass(cls):
        old = os.umask(0o077)
        try:
            super().setUpClass()
        finally:
            os.umask(old)

    def test_mount_points_inside_a_volume_are_0755(self):
        _outer_and_other(self, "/srv", "/srv/etc/app/conf", "/srv/keys/app.conf")
        cases = [  # mount point or a folder above one, type, mode
            ("etc", "directory", "755"),
            ("etc/app", "directory", "755"),
            ("etc/app/conf", "directory", "755"),
            ("keys", "directory", "755"),
            ("keys/app.conf", "regular empty file", None),
        ]
        for path, kind, mode in cases:
            with self.subTest(path):
                r = self.cl.kubectl("exec", "-n", self.ns, "other", "--", "stat", "-c", "%F %a", f"/mnt/{path}",
                                    check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                got_kind, got_mode = r.stdout.decode().strip().rsplit(" ", 1)
                self.assertEqual(got_kind, kind)
                if mode:
                    self.assertEqual(got_mode, mode)


class Status(KubeletTest):
    def test_image_ids(self):
        digest = "sha256:" + "ab" * 32
        cases = [  # image, status image, imageID repository
            ("busybox:1.36", "docker.io/library/busybox:1.36", "docker.io/library/busybox"),
            ("nginx", "docker.io/library/nginx:latest", "docker.io/library/nginx"),
            ("bitnami/redis:7.2", "docker.io/bitnami/redis:7.2", "docker.io/bitnami/redis"),
            ("quay.io/prometheus/node-exporter:v1.8.0", "quay.io/prometheus/node-exporter:v1.8.0",
             "quay.io/prometheus/node-exporter"),
            ("registry.local:5000/team/app:2", "registry.local:5000/team/app:2", "registry.local:5000/team/app"),
            (f"busybox@{digest}", f"docker.io/library/busybox@{digest}", "docker.io/library/busybox"),
        ]
        for i, (image, _, _) in enumerate(cases):
            self.ok("POST", self.pods(), pod(f"p{i}", image=image))
        self.ok("POST", self.pods(), pod("again", image="busybox:1.36"))
        self.settle()
        for i, (image, shown, repo) in enumerate(cases):
            with self.subTest(image):
                s = self.read(f"p{i}")["status"]["containerStatuses"][0]
                self.assertEqual(s["image"], shown)
                self.assertRegex(s["imageID"], "^" + re.escape(repo) + "@sha256:[0-9a-f]{64}$")
                if "@" in image:
                    self.assertEqual(s["imageID"], f"{repo}@{digest}")
        ids = [self.read(n)["status"]["containerStatuses"][0]["imageID"] for n in ("p0", "again", "p1")]
        self.assertEqual(ids[0], ids[1], "one image, one digest")
        self.assertNotEqual(ids[0], ids[2])

    def test_server_defaults(self):
        ns = self.ns
        body = pod("p", livenessProbe={"httpGet": {"port": 8080}, "initialDelaySeconds": 5},
                   readinessProbe={"exec": {"command": ["true"]}, "periodSeconds": 3},
                   lifecycle={"preStop": {"httpGet": {"port": 8080}}},
                   env=[{"name": "N", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}}],
                   resources={"limits": {"cpu": "1", "memory": "64Mi"}})
        body["spec"]["volumes"] = [{"name": "info", "downwardAPI": {"items": [
            {"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}}]}}]
        client, api = self.python_client()
        made = client.CoreV1Api(api).create_namespaced_pod(ns, body)
        c = made.spec.containers[0]
        probe = lambda p: (p.timeout_seconds, p.period_seconds, p.success_threshold, p.failure_threshold)  # noqa
        self.assertEqual(probe(c.liveness_probe), (1, 10, 1, 3))
        self.assertEqual(probe(c.readiness_probe), (1, 3, 1, 3))
        self.assertEqual((c.liveness_probe.http_get.path, c.liveness_probe.http_get.scheme), ("/", "HTTP"))
        self.assertEqual((c.lifecycle.pre_stop.http_get.path, c.lifecycle.pre_stop.http_get.scheme), ("/", "HTTP"))
        self.assertEqual(c.env[0].value_from.field_ref.api_version, "v1")
        self.assertEqual(c.resources.requests, {"cpu": "1", "memory": "64Mi"})
        self.assertEqual(made.status.qos_class, "Guaranteed")
        info = next(v for v in made.spec.volumes if v.name == "info").downward_api
        self.assertEqual((info.default_mode, info.items[0].field_ref.api_version), (420, "v1"))
        # a template is defaulted alike, as kubectl shows it
        r = self.cl.kubectl("create", "deployment", "d", "--image=busybox:1.36", "-n", ns, "--dry-run=server",
                            "-o", "json")
        self.assertIn(b'"terminationMessagePolicy": "File"', r.stdout)

    def test_service_account_token_volume(self):
        ns = self.ns
        self.ok("POST", f"/api/v1/namespaces/{ns}/serviceaccounts", {
            "metadata": {"name": "quiet"}, "automountServiceAccountToken": False})
        own = pod("own")
        own["spec"]["containers"][0]["volumeMounts"] = [{"name": "t", "mountPath": TOKEN_DIR}]
        own["spec"]["volumes"] = [{"name": "t", "emptyDir": {}}]
        cases = [  # pod, whether it gets the volume
            ("mounts", pod("mounts"), True),
            ("pod-says-no", {**pod("pod-says-no"), "spec": {**pod("x")["spec"], "automountServiceAccountToken": False}},
             False),
            ("account-says-no", {**pod("account-says-no"), "spec": {**pod("x")["spec"], "serviceAccountName": "quiet"}},
             False),
            ("own", own, False),
        ]
        for name, body, _ in cases:
            self.ok("POST", self.pods(), body)
        self.settle()
        for name, _, gets in cases:
            with self.subTest(name):
                spec = self.read(name)["spec"]
                vols = [v for v in spec.get("volumes") or [] if v["name"].startswith("kube-api-access-")]
                self.assertEqual(len(vols), 1 if gets else 0)
                if gets:
                    self.assertRegex(vols[0]["name"], r"^kube-api-access-[a-z0-9]{5}$")
                    self.assertEqual([s for s in vols[0]["projected"]["sources"]], [
                        {"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}},
                        {"configMap": {"name": "kube-root-ca.crt", "items": [{"key": "ca.crt", "path": "ca.crt"}]}},
                        {"downwardAPI": {"items": [{"path": "namespace", "fieldRef": {
                            "apiVersion": "v1", "fieldPath": "metadata.namespace"}}]}}])
                    self.assertIn({"name": vols[0]["name"], "readOnly": True, "mountPath": TOKEN_DIR},
                                  spec["containers"][0]["volumeMounts"])
        out = self.cl.kubectl("exec", "-n", ns, "mounts", "--", "sh", "-c",
                              f"cat {TOKEN_DIR}/namespace; echo; cat {TOKEN_DIR}/token").stdout.decode().split("\n")
        self.assertEqual(out[0], ns)
        code, _, _ = self.cl.request("GET", f"/api/v1/namespaces/{ns}/pods", token=out[1])
        self.assertEqual(code, 200, "the token in the pod is a working token")


if __name__ == "__main__":
    unittest.main()
