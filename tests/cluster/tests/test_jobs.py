"""Jobs as kube-controller-manager's job and TTL-after-finished controllers run them, read through
kubectl, helm and python3-kubernetes: pods from the template that run their command, the status
the controller tracks them in, success and failure conditions, and the deletion of a finished
Job once its ttlSecondsAfterFinished has passed."""
import os
import shutil
import tempfile
import unittest

from base import ClusterTest

TRACKING = "batch.kubernetes.io/job-tracking"


def job(name, command, policy="Never", **spec):
    return {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
            "spec": {**spec, "template": {"spec": {"restartPolicy": policy, "containers": [
                {"name": "c", "image": "busybox:1.36", "command": ["sh", "-c", command]}]}}}}


class Jobs(ClusterTest):
    def jobs(self, name=""):
        return f"/apis/batch/v1/namespaces/{self.ns}/jobs" + (f"/{name}" if name else "")

    def pods_of(self, name):
        return self.get(f"/api/v1/namespaces/{self.ns}/pods?labelSelector=job-name%3D{name}")["items"]

    def make(self, body):
        return self.ok("POST", self.jobs(), body, code=201)

    def row(self, name):
        """STATUS and COMPLETIONS of `kubectl get jobs`, and whether DURATION is given."""
        out = self.cl.kubectl("get", "job", name, "-n", self.ns, "--no-headers").stdout.decode().split()
        return out[1], out[2], bool(out[3])

    def until(self, name, condition):
        r = self.cl.kubectl("wait", f"--for=condition={condition}", f"job/{name}", "-n", self.ns, "--timeout=30s",
                            check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().strip(), f"job.batch/{name} condition met")

    def gone(self, path):
        self.eventually(lambda: self.api("GET", path)[0] == 404, f"{path} to go")

    def test_a_job_runs_its_pod_to_complete(self):
        """The pod is made from the template, runs its command and succeeds; the controller
        tracks it through uncountedTerminatedPods and its finalizer, then writes SuccessCriteriaMet
        and Complete; kubectl wait returns and kubectl get and logs read it."""
        from kubernetes import watch
        client, api = self.python_client()
        batch, core = client.BatchV1Api(api), client.CoreV1Api(api)
        rv = batch.list_namespaced_job(self.ns).metadata.resource_version
        uid = self.make(job("hello", "echo hello from $HOSTNAME"))["metadata"]["uid"]
        self.until("hello", "complete")

        got = batch.read_namespaced_job("hello", self.ns).status
        self.assertEqual((got.succeeded, got.failed, got.active), (1, None, None))
        self.assertEqual((got.uncounted_terminated_pods.succeeded, got.uncounted_terminated_pods.failed), (None, None))
        # fields this client does not know yet
        raw = self.get(self.jobs("hello"))["status"]
        self.assertEqual((raw["ready"], raw["terminating"], raw["uncountedTerminatedPods"]), (0, 0, {}))
        self.assertEqual([(c.type, c.status, c.reason, c.message) for c in got.conditions], [
            (t, "True", "CompletionsReached", "Reached expected number of succeeded pods")
            for t in ("SuccessCriteriaMet", "Complete")])
        for c in got.conditions:
            self.assertEqual((c.last_probe_time, c.last_transition_time), (got.completion_time,) * 2)
        self.assertLessEqual(got.start_time, got.completion_time)

        pods = core.list_namespaced_pod(self.ns, label_selector="batch.kubernetes.io/job-name=hello").items
        self.assertEqual(len(pods), 1)
        pod = pods[0]
        self.assertRegex(pod.metadata.name, r"^hello-[a-z0-9]{5}$")
        self.assertEqual(pod.metadata.generate_name, "hello-")
        self.assertEqual(pod.metadata.labels, {"batch.kubernetes.io/controller-uid": uid, "controller-uid": uid,
                                               "batch.kubernetes.io/job-name": "hello", "job-name": "hello"})
        ref = pod.metadata.owner_references[0]
        self.assertEqual((ref.api_version, ref.kind, ref.name, ref.uid, ref.controller, ref.block_owner_deletion),
                         ("batch/v1", "Job", "hello", uid, True, True))
        self.assertIsNone(pod.metadata.finalizers, "counted, the pod loses the tracking finalizer")
        self.assertEqual((pod.status.phase, pod.status.container_statuses[0].state.terminated.reason),
                         ("Succeeded", "Completed"))

        self.assertEqual(self.row("hello"), ("Complete", "1/1", True))
        self.assertEqual(self.cl.kubectl("get", "pods", "-n", self.ns, "--no-headers").stdout.decode().split()[1:3],
                         ["0/1", "Completed"])
        self.assertEqual(self.cl.kubectl("logs", "job/hello", "-n", self.ns).stdout.decode(),
                         f"hello from {pod.metadata.name}\n")
        events = {(e.reason, e.message) for e in core.list_namespaced_event(
            self.ns, field_selector="involvedObject.kind=Job").items}
        self.assertEqual(events, {("SuccessfulCreate", f"Created pod: {pod.metadata.name}"),
                                  ("Completed", "Job completed")})

        # as the controller wrote it: the pod made with the finalizer, then listed as uncounted
        # while its finalizer goes, then counted
        seen = []
        for ev in watch.Watch().stream(batch.list_namespaced_job, self.ns, resource_version=rv, timeout_seconds=5):
            st = ev["object"].status
            uncounted = st.uncounted_terminated_pods
            seen.append((st.active, st.succeeded, uncounted and uncounted.succeeded,
                         [c.type for c in st.conditions or []]))
            if "Complete" in seen[-1][3]:
                break
        self.assertEqual(seen[0], (None, None, None, []))
        self.assertIn((1, None, None, []), seen)
        self.assertEqual(seen[-2:], [(None, None, [pod.metadata.uid], ["SuccessCriteriaMet"]),
                                     (None, 1, None, ["SuccessCriteriaMet", "Complete"])])
        first = next(ev["object"] for ev in watch.Watch().stream(
            core.list_namespaced_pod, self.ns, resource_version=rv, timeout_seconds=5))
        self.assertEqual(first.metadata.finalizers, [TRACKING])

    def test_completions_run_parallelism_pods_at_a_time(self):
        from kubernetes import watch
        client, api = self.python_client()
        core = client.CoreV1Api(api)
        rv = core.list_namespaced_pod(self.ns).metadata.resource_version
        self.make(job("three", "true", completions=3, parallelism=2))
        self.until("three", "complete")
        st = self.get(self.jobs("three"))["status"]
        self.assertEqual((st["succeeded"], st.get("active"), st.get("failed")), (3, None, None))
        self.assertEqual([p["status"]["phase"] for p in self.pods_of("three")], ["Succeeded"] * 3)
        self.assertEqual(self.row("three")[:2], ("Complete", "3/3"))
        # never more than two at a time: the third came once one of the first two had succeeded
        running, most, made = set(), 0, set()
        for ev in watch.Watch().stream(core.list_namespaced_pod, self.ns, resource_version=rv, timeout_seconds=5):
            p = ev["object"]
            made.add(p.metadata.name)
            if p.status.phase in ("Succeeded", "Failed") or ev["type"] == "DELETED":
                running.discard(p.metadata.name)
            else:
                running.add(p.metadata.name)
            most = max(most, len(running))
            if len(made) == 3 and not running:
                break
        self.assertEqual((len(made), most), (3, 2))

    def test_a_failing_job_fails_past_its_backoff_limit(self):
        """A failed pod is replaced after the controller's back-off (under OnFailure the kubelet
        restarts it), until failures pass backoffLimit: FailureTarget, then Failed."""
        cases = [  # job, pods left, failed count, the pods' phase, the container's exit code
            (job("twice", "exit 3", backoffLimit=1), 2, 2, "Failed", 3),
            (job("at-once", "exit 3", backoffLimit=0), 1, 1, "Failed", 3),
            # a restart of the container counts: the pod, still running, is deleted and counted failed
            (job("restarts", "exit 3", "OnFailure", backoffLimit=1), 0, 1, None, None),
        ]
        self.cl.control.pace(backoff={"manual": True})
        for body, *_ in cases:
            self.make(body)
        # the second pod of "twice" waits for the back-off; the kubelet's restart comes at once
        self.eventually(lambda: self.get(self.jobs("twice"))["status"].get("failed") == 1,
                        "the first failure to be counted")
        self.settle()
        self.assertEqual(len(self.pods_of("twice")), 1)
        self.assertEqual(self.row("twice")[:2], ("Running", "0/1"))
        self.assertGreaterEqual(self.cl.control.advance("backoff"), 1)
        for body, left, failed, phase, code in cases:
            name = body["metadata"]["name"]
            with self.subTest(name):
                self.until(name, "failed")
                st = self.get(self.jobs(name))["status"]
                self.assertEqual((st["failed"], st.get("succeeded"), st.get("active"), st["uncountedTerminatedPods"]),
                                 (failed, None, None, {}))
                self.assertEqual([(c["type"], c["status"], c["reason"], c["message"]) for c in st["conditions"]], [
                    (t, "True", "BackoffLimitExceeded", "Job has reached the specified backoff limit")
                    for t in ("FailureTarget", "Failed")])
                self.assertNotIn("completionTime", st)
                pods = self.pods_of(name)
                self.assertEqual(len(pods), left)
                for p in pods:
                    self.assertNotIn(TRACKING, p["metadata"].get("finalizers") or [])
                    if phase:
                        self.assertEqual((p["status"]["phase"], p["status"]["containerStatuses"][0]["state"]
                                          ["terminated"]["exitCode"]), (phase, code))
                self.assertEqual(self.row(name)[:2], ("Failed", "0/1"))
                warnings = self.get(f"/api/v1/namespaces/{self.ns}/events?fieldSelector=involvedObject.name%3D{name}"
                                    f",type%3DWarning")["items"]
                self.assertEqual([(e["reason"], e["source"]["component"]) for e in warnings],
                                 [("BackoffLimitExceeded", "job-controller")])

    def test_a_suspended_job_makes_no_pods_until_resumed(self):
        self.make(job("later", "true", suspend=True))
        self.settle()
        st = self.get(self.jobs("later"))["status"]
        self.assertEqual([(c["type"], c["status"], c["reason"]) for c in st["conditions"]],
                         [("Suspended", "True", "JobSuspended")])
        self.assertNotIn("startTime", st)
        self.assertEqual((self.pods_of("later"), self.row("later")[:2]), ([], ("Suspended", "0/1")))
        self.cl.kubectl("patch", "job", "later", "-n", self.ns, "--type=merge", "-p", '{"spec":{"suspend":false}}')
        self.until("later", "complete")
        st = self.get(self.jobs("later"))["status"]
        self.assertEqual([(c["type"], c["status"], c["reason"]) for c in st["conditions"]],
                         [("Suspended", "False", "JobResumed"), ("SuccessCriteriaMet", "True", "CompletionsReached"),
                          ("Complete", "True", "CompletionsReached")])

    def test_a_finished_job_goes_after_its_ttl(self):
        """The TTL-after-finished controller deletes a Complete or Failed Job that many seconds
        after it finished, and its pods go with it; a Job without a TTL stays."""
        cases = [  # job, condition, whether it goes
            (job("now", "true", ttlSecondsAfterFinished=0), "complete", True),
            (job("soon", "true", ttlSecondsAfterFinished=1), "complete", True),
            (job("failed", "exit 1", backoffLimit=0, ttlSecondsAfterFinished=0), "failed", True),
            (job("kept", "true"), "complete", False),
        ]
        for body, *_ in cases:
            self.make(body)
        for body, condition, goes in cases:
            name = body["metadata"]["name"]
            with self.subTest(name):
                if goes:
                    self.gone(self.jobs(name))
                    self.eventually(lambda: not self.pods_of(name), f"the pods of {name} to go")
                else:
                    self.until(name, condition)
        self.assertEqual(len(self.pods_of("kept")), 1)

    def test_deleting_a_running_job_takes_its_pods(self):
        self.make(job("long", "sleep 3600"))
        self.eventually(lambda: self.get(self.jobs("long"))["status"].get("ready") == 1, "the pod to run")
        self.assertEqual(self.row("long")[:2], ("Running", "0/1"))
        self.cl.kubectl("delete", "job", "long", "-n", self.ns, "--wait=true")
        self.eventually(lambda: not self.pods_of("long"), "the pods to go")

    def test_helm_waits_for_a_charts_job_which_goes_after_its_ttl(self):
        """A chart's plain Job (not a hook) runs at install and helm waits for it to complete; once
        an upgrade gives it a TTL that has passed, it goes with its pods."""
        chart = tempfile.mkdtemp(prefix="chart-")
        self.addCleanup(shutil.rmtree, chart, True)
        files = {
            "Chart.yaml": "apiVersion: v2\nname: migrating\nversion: 0.1.0\n",
            "values.yaml": "migration:\n  ttlSecondsAfterFinished: 60\n",
            "templates/job.yaml": """apiVersion: batch/v1
kind: Job
metadata: {name: {{ .Release.Name }}-migrate}
spec:
  ttlSecondsAfterFinished: {{ .Values.migration.ttlSecondsAfterFinished }}
  template:
    spec:
      restartPolicy: Never
      containers: [{name: m, image: debian:stable-slim, command: [sh, -c, "echo migrated"]}]
""",
        }
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(chart, rel)), exist_ok=True)
            with open(os.path.join(chart, rel), "w") as f:
                f.write(text)
        out = self.cl.helm("install", "rel", chart, "-n", self.ns, "--wait", "--wait-for-jobs",
                           "--timeout", "60s").stdout.decode()
        self.assertIn("STATUS: deployed", out)
        self.assertEqual(self.row("rel-migrate")[:2], ("Complete", "1/1"))
        self.assertEqual(self.cl.kubectl("logs", "job/rel-migrate", "-n", self.ns).stdout, b"migrated\n")
        self.cl.helm("upgrade", "rel", chart, "-n", self.ns, "--set", "migration.ttlSecondsAfterFinished=1",
                     "--wait", "--timeout", "60s")
        self.gone(self.jobs("rel-migrate"))
        self.eventually(lambda: not self.pods_of("rel-migrate"), "the Job's pods to go")
        self.cl.helm("uninstall", "rel", "-n", self.ns, "--wait")

if __name__ == "__main__":
    unittest.main()
