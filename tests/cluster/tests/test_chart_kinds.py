"""The kinds everyday charts hold beside their workloads: PodDisruptionBudgets, HorizontalPodAutoscalers
(autoscaling v2 and v1), Jobs and CronJobs, as kube-apiserver serves them to kubectl, helm and
python3-kubernetes: defaults, the status a new object starts with, validation, tables, watches."""
import json
import os
import tempfile
import unittest

import yaml

from base import ClusterTest

# a Job's pod runs its command: this one keeps it running, so the Job's status stays as it is
CONTAINER = {"name": "c", "image": "busybox:1.36", "command": ["sleep", "3600"]}
JOB_SPEC = {"template": {"spec": {"restartPolicy": "Never", "containers": [CONTAINER]}}}

PDB = {"apiVersion": "policy/v1", "kind": "PodDisruptionBudget", "metadata": {"name": "db"},
       "spec": {"minAvailable": 1, "selector": {"matchLabels": {"app": "db"}}}}
HPA = {"apiVersion": "autoscaling/v2", "kind": "HorizontalPodAutoscaler", "metadata": {"name": "web"},
       "spec": {"scaleTargetRef": {"apiVersion": "apps/v1", "kind": "Deployment", "name": "web"}, "maxReplicas": 5}}
JOB = {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "migrate"}, "spec": JOB_SPEC}
CRONJOB = {"apiVersion": "batch/v1", "kind": "CronJob", "metadata": {"name": "backup"},
           "spec": {"schedule": "0 3 * * *", "jobTemplate": {"spec": JOB_SPEC}}}

PATHS = {"PodDisruptionBudget": "/apis/policy/v1/namespaces/{ns}/poddisruptionbudgets",
         "HorizontalPodAutoscaler": "/apis/autoscaling/v2/namespaces/{ns}/horizontalpodautoscalers",
         "Job": "/apis/batch/v1/namespaces/{ns}/jobs", "CronJob": "/apis/batch/v1/namespaces/{ns}/cronjobs"}

CHART = {
    "Chart.yaml": "apiVersion: v2\nname: kinds\nversion: 0.1.0\n",
    "values.yaml": "minAvailable: 1\nmaxReplicas: 4\nschedule: \"0 3 * * *\"\n",
    "templates/all.yaml": """apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}-web}
spec:
  selector: {matchLabels: {app: {{ .Release.Name }}}}
  template:
    metadata: {labels: {app: {{ .Release.Name }}}}
    spec: {containers: [{name: web, image: nginx:1.25}]}
---
apiVersion: policy/v1
kind: PodDisruptionBudget
metadata: {name: {{ .Release.Name }}-pdb}
spec:
  minAvailable: {{ .Values.minAvailable }}
  selector: {matchLabels: {app: {{ .Release.Name }}}}
---
apiVersion: autoscaling/v2
kind: HorizontalPodAutoscaler
metadata: {name: {{ .Release.Name }}-hpa}
spec:
  scaleTargetRef: {apiVersion: apps/v1, kind: Deployment, name: {{ .Release.Name }}-web}
  minReplicas: 1
  maxReplicas: {{ .Values.maxReplicas }}
  metrics:
  - type: Resource
    resource: {name: cpu, target: {type: Utilization, averageUtilization: 75}}
---
apiVersion: batch/v1
kind: CronJob
metadata: {name: {{ .Release.Name }}-backup}
spec:
  schedule: {{ .Values.schedule | quote }}
  jobTemplate:
    spec:
      template:
        spec:
          restartPolicy: OnFailure
          containers: [{name: backup, image: busybox:1.36, command: [date]}]
---
apiVersion: batch/v1
kind: Job
metadata: {name: {{ .Release.Name }}-migrate}
spec:
  template:
    spec:
      restartPolicy: Never
      containers: [{name: migrate, image: busybox:1.36, command: [date]}]
""",
}


class ChartKinds(ClusterTest):
    def path(self, kind, name=""):
        return PATHS[kind].format(ns=self.ns) + (f"/{name}" if name else "")

    def make(self, body, code=201):
        return self.ok("POST", self.path(body["kind"]), body, code=code)

    def test_defaults_and_initial_status_as_the_official_client_reads_them(self):
        from kubernetes import dynamic
        client, api = self.python_client()
        batch, policy, auto1 = client.BatchV1Api(api), client.PolicyV1Api(api), client.AutoscalingV1Api(api)
        # this client has no typed autoscaling/v2: its dynamic client finds the kind by discovery
        auto2 = dynamic.DynamicClient(api).resources.get(api_version="autoscaling/v2", kind="HorizontalPodAutoscaler")
        pdb = policy.create_namespaced_pod_disruption_budget(self.ns, PDB)
        self.assertEqual((pdb.metadata.generation, pdb.spec.min_available, pdb.spec.max_unavailable), (1, 1, None))
        self.assertEqual((pdb.status.current_healthy, pdb.status.desired_healthy, pdb.status.disruptions_allowed,
                          pdb.status.expected_pods), (0, 0, 0, 0))
        hpa = auto2.create(body=HPA, namespace=self.ns)
        self.assertEqual(hpa.spec.minReplicas, 1)
        self.assertEqual([(m.type, m.resource.name, m.resource.target.type, m.resource.target.averageUtilization)
                          for m in hpa.spec.metrics], [("Resource", "cpu", "Utilization", 80)])
        self.assertEqual((hpa.metadata.generation, hpa.spec.behavior, hpa.to_dict()["status"]), (None, None,
                                                                                           {"desiredReplicas": 0}))
        job = batch.create_namespaced_job(self.ns, JOB)
        uid = job.metadata.uid
        self.assertEqual((job.spec.completions, job.spec.parallelism, job.spec.backoff_limit, job.spec.completion_mode,
                          job.spec.suspend, job.metadata.generation), (1, 1, 6, "NonIndexed", False, 1))
        self.assertEqual(self.get(self.path("Job", "migrate"))["spec"]["podReplacementPolicy"], "TerminatingOrFailed")
        self.assertEqual(job.spec.selector.match_labels, {"batch.kubernetes.io/controller-uid": uid})
        self.assertEqual(job.spec.template.metadata.labels, {
            "batch.kubernetes.io/controller-uid": uid, "batch.kubernetes.io/job-name": "migrate",
            "controller-uid": uid, "job-name": "migrate"})
        self.assertEqual(job.spec.template.spec.termination_grace_period_seconds, 30)
        self.assertIsNone(job.status.active)
        cron = batch.create_namespaced_cron_job(self.ns, CRONJOB)
        self.assertEqual((cron.spec.concurrency_policy, cron.spec.suspend, cron.spec.successful_jobs_history_limit,
                          cron.spec.failed_jobs_history_limit, cron.spec.job_template.spec.template.spec.dns_policy),
                         ("Allow", False, 3, 1, "ClusterFirst"))
        self.assertIsNone(cron.spec.job_template.spec.selector, "a template's selector is made with each job")
        # a status written through the subresource is kept; one sent with the object is not (read
        # again first: the controller has written the status since the create)
        job = batch.read_namespaced_job("migrate", self.ns)
        job.status = client.V1JobStatus(succeeded=1, start_time="2026-01-01T00:00:00Z")
        done = batch.replace_namespaced_job_status("migrate", self.ns, job)
        self.assertEqual(done.status.succeeded, 1)
        self.assertEqual([j.metadata.name for j in batch.list_namespaced_job(
            self.ns, field_selector="status.successful=1").items], ["migrate"])
        self.assertEqual(batch.list_namespaced_job(self.ns, field_selector="status.successful=0").items, [])
        self.assertEqual(auto1.list_namespaced_horizontal_pod_autoscaler(self.ns).items[0].spec
                         .target_cpu_utilization_percentage, 80)

    def test_autoscaling_v1_and_v2_are_one_object(self):
        v1 = {"apiVersion": "autoscaling/v1", "kind": "HorizontalPodAutoscaler", "metadata": {"name": "old"},
              "spec": {"scaleTargetRef": {"apiVersion": "apps/v1", "kind": "Deployment", "name": "web"},
                       "maxReplicas": 3, "targetCPUUtilizationPercentage": 50}}
        v1_path = f"/apis/autoscaling/v1/namespaces/{self.ns}/horizontalpodautoscalers"
        made = self.ok("POST", v1_path, v1, code=201)
        self.assertEqual((made["spec"]["targetCPUUtilizationPercentage"], made["spec"]["minReplicas"]), (50, 1))
        self.assertEqual(made["status"], {"currentReplicas": 0, "desiredReplicas": 0})
        as_v2 = self.get(self.path("HorizontalPodAutoscaler", "old"))
        self.assertEqual(as_v2["spec"]["metrics"], [{"type": "Resource", "resource": {
            "name": "cpu", "target": {"type": "Utilization", "averageUtilization": 50}}}])
        memory = {"type": "Resource", "resource": {"name": "memory", "target": {"type": "AverageValue",
                                                                                "averageValue": "500Mi"}}}
        new = {**HPA, "metadata": {"name": "new", "annotations": {"team": "a"}},
               "spec": {**HPA["spec"], "metrics": [memory],
                        "behavior": {"scaleDown": {"stabilizationWindowSeconds": 60}}}}
        made = self.make(new)
        self.assertEqual(made["spec"]["behavior"], {
            "scaleDown": {"stabilizationWindowSeconds": 60, "selectPolicy": "Max",
                          "policies": [{"type": "Percent", "value": 100, "periodSeconds": 15}]},
            "scaleUp": {"stabilizationWindowSeconds": 0, "selectPolicy": "Max",
                        "policies": [{"type": "Pods", "value": 4, "periodSeconds": 15},
                                     {"type": "Percent", "value": 100, "periodSeconds": 15}]}})
        seen = self.get(f"{v1_path}/new")
        self.assertNotIn("targetCPUUtilizationPercentage", seen["spec"])
        ann = seen["metadata"]["annotations"]
        self.assertEqual(json.loads(ann["autoscaling.alpha.kubernetes.io/metrics"]),
                         [{"type": "Resource", "resource": {"name": "memory", "targetAverageValue": "500Mi"}}])
        self.assertEqual(json.loads(ann["autoscaling.alpha.kubernetes.io/behavior"])["ScaleDown"]
                         ["StabilizationWindowSeconds"], 60)
        # what v1 carries in its annotations comes back to v2 whole, and stays out of the v2 object
        seen["spec"]["maxReplicas"] = 7
        self.ok("PUT", f"{v1_path}/new", seen)
        back = self.get(self.path("HorizontalPodAutoscaler", "new"))
        self.assertEqual((back["spec"]["maxReplicas"], back["spec"]["metrics"], back["metadata"]["annotations"]),
                         (7, [memory], {"team": "a"}))
        self.assertEqual(back["spec"]["behavior"], made["spec"]["behavior"])

    def test_a_new_jobs_labels_default_from_its_template_after_the_generated_ones(self):
        """A Job without labels of its own takes its pod template's, the generated ones among them,
        already in the create's answer; a Job with labels of its own, or a manual selector, keeps to those."""
        def generated(job):
            uid, name = job["metadata"]["uid"], job["metadata"]["name"]
            return {"batch.kubernetes.io/controller-uid": uid, "batch.kubernetes.io/job-name": name,
                    "controller-uid": uid, "job-name": name}
        pod_spec = JOB_SPEC["template"]["spec"]
        cases = [  # name, the Job's labels, its template's labels, manual selector, labels besides the generated
            ("template labels", None, {"app": "db"}, False, {"app": "db"}),
            ("no labels", None, None, False, {}),
            ("empty labels", {}, {}, False, {}),
            ("labels of its own", {"team": "a"}, {"app": "db"}, False, None),
            ("manual selector", None, {"app": "db"}, True, None),
        ]
        for i, (name, own, template, manual, want) in enumerate(cases):
            with self.subTest(name):
                meta = {"name": f"job{i}", **({"labels": own} if own is not None else {})}
                tmeta = {"labels": template} if template is not None else {}
                spec = {"template": {"metadata": tmeta, "spec": pod_spec}}
                if manual:
                    spec.update(manualSelector=True, selector={"matchLabels": template})
                made = self.make({**JOB, "metadata": meta, "spec": spec})
                expected = {**want, **generated(made)} if want is not None else (own or template)
                self.assertEqual(made["metadata"].get("labels"), expected)
                self.assertEqual(self.get(self.path("Job", f"job{i}"))["metadata"].get("labels"), expected)

    def test_autoscaling_v1_keeps_its_other_metrics_ahead_of_cpu(self):
        """An autoscaler written through autoscaling/v1 reads in v2 with the metrics v1 keeps in its
        annotation first and the CPU utilization of targetCPUUtilizationPercentage last."""
        def resource(name, **target):
            return {"type": "Resource", "resource": {"name": name, "target": target}}
        cpu = resource("cpu", type="Utilization", averageUtilization=60)
        memory = resource("memory", type="AverageValue", averageValue="500Mi")
        pods = {"type": "Pods", "pods": {"metric": {"name": "rps"},
                                         "target": {"type": "AverageValue", "averageValue": "10"}}}
        v1_path = f"/apis/autoscaling/v1/namespaces/{self.ns}/horizontalpodautoscalers"
        cases = [  # name, metrics written in v2, metrics read in v2 after a write through v1
            ("cpu first", [cpu, memory], [memory, cpu]),
            ("cpu between", [memory, cpu, pods], [memory, pods, cpu]),
            ("cpu last", [memory, pods, cpu], [memory, pods, cpu]),
            ("cpu alone", [cpu], [cpu]),
            ("no cpu", [pods, memory], [pods, memory]),
        ]
        for i, (name, metrics, want) in enumerate(cases):
            with self.subTest(name):
                self.make({**HPA, "metadata": {"name": f"hpa{i}"}, "spec": {**HPA["spec"], "metrics": metrics}})
                self.ok("PUT", f"{v1_path}/hpa{i}", self.get(f"{v1_path}/hpa{i}"))
                self.assertEqual(self.get(self.path("HorizontalPodAutoscaler", f"hpa{i}"))["spec"]["metrics"], want)

    def test_job_fields_that_may_change(self):
        """Of a Job's spec the selector, template, completions and the like are fixed; whether its
        selector is manual is not."""
        cases = [  # name, spec fields set, code, field the answer names
            ("manual selector off", {"manualSelector": False}, 200, None),
            ("manual selector on", {"manualSelector": True}, 200, None),
            ("completions", {"completions": 2}, 422, "spec.completions"),
            ("completion mode", {"completionMode": "Indexed"}, 422, "spec.completionMode"),
            ("selector", {"selector": {"matchLabels": {"app": "x"}}}, 422, "spec.selector"),
        ]
        self.make(JOB)
        for name, fields, code, field in cases:
            with self.subTest(name):
                job = self.get(self.path("Job", "migrate"))
                job["spec"].update(fields)
                got, out, _ = self.api("PUT", self.path("Job", "migrate"), job)
                self.assertEqual(got, code, out)
                if field:
                    self.assertEqual(out["details"]["causes"][0]["field"], field)
                else:
                    self.assertEqual({k: out["spec"][k] for k in fields}, fields)

    def test_validation(self):
        def with_spec(body, **spec):
            return {**body, "spec": {**body["spec"], **spec}}
        old_uid = "0f6e2a4c-0000-4000-8000-000000000000"
        restored = with_spec(JOB, selector={"matchLabels": {"batch.kubernetes.io/controller-uid": old_uid}},
                             template={"metadata": {"labels": {"batch.kubernetes.io/controller-uid": old_uid,
                                                               "controller-uid": old_uid}},
                                       "spec": JOB_SPEC["template"]["spec"]})
        cases = [  # name, object, code, fields the answer names
            ("job restarting always", with_spec(JOB, template={"spec": {"containers": [CONTAINER]}}), 422,
             ["spec.template.spec.restartPolicy"]),
            ("job with another job's selector", restored, 422,
             ["spec.template.metadata.labels[controller-uid]",
              "spec.template.metadata.labels[batch.kubernetes.io/controller-uid]", "spec.selector"]),
            ("job with a manual selector", {**with_spec(restored, manualSelector=True),
                                            "metadata": {"name": "manual"}}, 201, []),
            ("negative backoff", with_spec(JOB, backoffLimit=-1), 422, ["spec.backoffLimit"]),
            ("cron schedule of four fields", with_spec(CRONJOB, schedule="0 3 * *"), 422, ["spec.schedule"]),
            ("cron minute out of range", with_spec(CRONJOB, schedule="61 * * * *"), 422, ["spec.schedule"]),
            ("cron zone in the schedule", with_spec(CRONJOB, schedule="TZ=UTC 0 3 * * *"), 422, ["spec.schedule"]),
            ("cron descriptor", {**with_spec(CRONJOB, schedule="@hourly"), "metadata": {"name": "hourly"}}, 201, []),
            ("cron unknown zone", with_spec(CRONJOB, timeZone="Mars/Olympus"), 422, ["spec.timeZone"]),
            ("cron job template selector", with_spec(CRONJOB, jobTemplate={"spec": {
                **JOB_SPEC, "selector": {"matchLabels": {"a": "b"}}}}), 422, ["spec.jobTemplate.spec.selector"]),
            ("budget with both bounds", with_spec(PDB, maxUnavailable="50%"), 422, ["spec"]),
            ("budget over a hundred percent", with_spec(PDB, minAvailable="150%"), 422, ["spec.minAvailable"]),
            ("budget in percent", {**with_spec(PDB, minAvailable="50%"), "metadata": {"name": "half"}}, 201, []),
            ("autoscaler below its minimum", with_spec(HPA, minReplicas=3, maxReplicas=2), 422, ["spec.maxReplicas"]),
            ("autoscaler without target", with_spec(HPA, scaleTargetRef={"kind": "Deployment"}), 422,
             ["spec.scaleTargetRef.name"]),
        ]
        for name, body, code, fields in cases:
            with self.subTest(name):
                got, out, _ = self.api("POST", self.path(body["kind"]), body)
                self.assertEqual(got, code, out)
                if code == 422:
                    self.assertEqual(out["reason"], "Invalid")
                    self.assertEqual([c["field"] for c in out["details"]["causes"]], fields, out["message"])
        # a field of the wrong type is refused as Go decodes it
        got, out, _ = self.api("POST", self.path("PodDisruptionBudget"), with_spec(PDB, minAvailable=True))
        self.assertEqual(got, 400, out)
        # a Job's template cannot change
        self.make(JOB)
        job = self.get(self.path("Job", "migrate"))
        job["spec"]["template"]["spec"]["containers"][0]["image"] = "busybox:1.37"
        got, out, _ = self.api("PUT", self.path("Job", "migrate"), job)
        self.assertEqual((got, [c["field"] for c in out["details"]["causes"]]), (422, ["spec.template"]))

    def test_kubectl_tables_and_delete(self):
        for body in (PDB, HPA, JOB, CRONJOB):
            self.make(body)
        cases = [  # resource, header, the row's cells but the age
            ("pdb", "NAME MIN AVAILABLE MAX UNAVAILABLE ALLOWED DISRUPTIONS AGE", ["db", "1", "N/A", "0"]),
            ("hpa", "NAME REFERENCE TARGETS MINPODS MAXPODS REPLICAS AGE",
             ["web", "Deployment/web", "cpu:", "<unknown>/80%", "1", "5", "0"]),
            ("jobs", "NAME STATUS COMPLETIONS DURATION AGE", ["migrate", "Running", "0/1"]),
            ("cj", "NAME SCHEDULE TIMEZONE SUSPEND ACTIVE LAST SCHEDULE AGE",
             ["backup", "0", "3", "*", "*", "*", "<none>", "False", "0", "<none>"]),
        ]
        for resource, header, cells in cases:
            with self.subTest(resource):
                lines = self.cl.kubectl("get", resource, "-n", self.ns).stdout.decode().splitlines()
                self.assertEqual(" ".join(lines[0].split()), header)
                self.assertEqual(lines[1].split()[:len(cells)], cells)
        listed = self.cl.kubectl("get", "all", "-n", self.ns, "-o", "name").stdout.decode().split()
        pods = [n for n in listed if n.startswith("pod/")]
        self.assertEqual(sorted(set(listed) - set(pods)), ["cronjob.batch/backup",
                                                           "horizontalpodautoscaler.autoscaling/web",
                                                           "job.batch/migrate"])
        self.assertEqual(len(pods), 1, listed)
        self.assertRegex(pods[0], r"^pod/migrate-[a-z0-9]{5}$")
        # a Job deleted without a propagation policy leaves its pods, with kube-apiserver's warning: the
        # pod runs on, owned by nothing and without the finalizer the Job's tracking gave it
        got, _, headers = self.api("DELETE", self.path("Job", "migrate"))
        self.assertEqual(got, 200)
        self.assertIn("child pods are preserved by default when jobs are deleted", headers.get("Warning", ""))
        self.settle()
        self.assertEqual(self.api("GET", self.path("Job", "migrate"))[0], 404)
        left = self.get(f"/api/v1/namespaces/{self.ns}/pods/{pods[0].split('/')[1]}")
        self.assertEqual((left["status"]["phase"], left["metadata"].get("ownerReferences"),
                          left["metadata"].get("finalizers")), ("Running", None, None))
        r = self.cl.kubectl("delete", "cj", "backup", "-n", self.ns)
        self.assertEqual(r.stderr, b"")

    def test_watch(self):
        from kubernetes import watch
        client, api = self.python_client()
        batch = client.BatchV1Api(api)
        rv = batch.list_namespaced_cron_job(self.ns).metadata.resource_version
        self.make(CRONJOB)
        self.ok("PATCH", self.path("CronJob", "backup"), {"spec": {"suspend": True}},
                content_type="application/merge-patch+json")
        seen = []
        for ev in watch.Watch().stream(batch.list_namespaced_cron_job, self.ns, resource_version=rv,
                                       timeout_seconds=5):
            seen.append((ev["type"], ev["object"].spec.suspend))
            if len(seen) == 2:
                break
        self.assertEqual(seen, [("ADDED", False), ("MODIFIED", True)])

    def test_a_chart_of_them_installs_upgrades_and_uninstalls(self):
        chart = tempfile.mkdtemp(prefix="chart-")
        self.addCleanup(__import__("shutil").rmtree, chart, True)
        for rel, text in CHART.items():
            path = os.path.join(chart, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        out = self.cl.helm("install", "rel", chart, "-n", self.ns, "--wait", "--timeout", "60s").stdout.decode()
        self.assertIn("STATUS: deployed", out)
        manifest = [m for m in yaml.safe_load_all(self.cl.helm("get", "manifest", "rel", "-n", self.ns).stdout) if m]
        self.assertEqual(sorted(m["kind"] for m in manifest),
                         ["CronJob", "Deployment", "HorizontalPodAutoscaler", "Job", "PodDisruptionBudget"])
        self.cl.helm("upgrade", "rel", chart, "-n", self.ns, "--set", "minAvailable=2", "--set", "maxReplicas=6",
                     "--set", "schedule=*/5 * * * *", "--wait", "--timeout", "60s")
        self.assertEqual(self.get(self.path("PodDisruptionBudget", "rel-pdb"))["spec"]["minAvailable"], 2)
        self.assertEqual(self.get(self.path("HorizontalPodAutoscaler", "rel-hpa"))["spec"]["maxReplicas"], 6)
        self.assertEqual(self.get(self.path("CronJob", "rel-backup"))["spec"]["schedule"], "*/5 * * * *")
        status = json.loads(self.cl.helm("status", "rel", "-n", self.ns, "-o", "json").stdout)
        self.assertEqual((status["info"]["status"], status["version"]), ("deployed", 2))
        self.cl.helm("uninstall", "rel", "-n", self.ns, "--wait")
        self.settle()
        for kind, name in (("PodDisruptionBudget", "rel-pdb"), ("HorizontalPodAutoscaler", "rel-hpa"),
                           ("CronJob", "rel-backup"), ("Job", "rel-migrate")):
            self.assertEqual(self.api("GET", self.path(kind, name))[0], 404, kind)


if __name__ == "__main__":
    unittest.main()
