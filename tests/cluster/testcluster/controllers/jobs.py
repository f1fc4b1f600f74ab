"""The Job controller and the TTL-after-finished controller of kube-controller-manager.

A Job that is not suspended gets pods `<name>-<5 random>` from its template (owned by it, with
the `batch.kubernetes.io/job-tracking` finalizer), up to `parallelism` at a time, until
`completions` have succeeded; the kubelet runs their commands. Each finished pod is first listed
in `status.uncountedTerminatedPods`, then loses its finalizer and is counted in `succeeded` or
`failed`, as the controller tracks them. Success writes `SuccessCriteriaMet` and then, with
`completionTime`, `Complete` (reason CompletionsReached); more failures than `backoffLimit` (or
under OnFailure as many container restarts), or a passed `activeDeadlineSeconds`, write
`FailureTarget` and then `Failed` once the pods it deletes are gone. A failed pod is replaced
after the controller's back-off (10 s, doubling up to 10 min since the last failure; the `backoff`
pace). A suspended Job deletes its pods and says so in its `Suspended` condition. Indexed Jobs
and pod failure policies are not run here: an Indexed Job makes no pods.

A finished Job with `ttlSecondsAfterFinished` is deleted (in the foreground, its pods first) once
that many seconds have passed since the time of its Complete or Failed condition."""
import asyncio
import copy
import time

from .. import errors
from ..objects import now, seconds
from .util import PODS, controller_ref, deleting, owned, pod_from_template

JOBS = ("batch", "jobs")
TRACKING = "batch.kubernetes.io/job-tracking"
COMPONENT = "job-controller"
# The controller's back-off before it makes a pod again after failed ones.
POD_BACKOFF, POD_BACKOFF_MAX = 10, 600
TERMINAL = ("Succeeded", "Failed")


def clock():
    return time.time()


def _phase(pod):
    return (pod.get("status") or {}).get("phase")


def _condition(job, ctype):
    return next((c for c in (job.get("status") or {}).get("conditions") or []
                 if c.get("type") == ctype and c.get("status") == "True"), None)


def finished(job):
    return _condition(job, "Complete") is not None or _condition(job, "Failed") is not None


def _new_condition(ctype, reason, message, status="True"):
    stamp = now()
    cond = {"type": ctype, "status": status, "lastProbeTime": stamp, "lastTransitionTime": stamp}
    if reason:
        cond["reason"] = reason
    if message:
        cond["message"] = message
    return cond


def _ensure_condition(conds, ctype, status, reason, message):
    """Sets a condition as the controller does: a new one of status False is not added."""
    for i, c in enumerate(conds):
        if c.get("type") == ctype:
            if (c.get("status"), c.get("reason"), c.get("message")) != (status, reason, message):
                conds[i] = _new_condition(ctype, reason, message, status)
                return True
            return False
    if status != "False":
        conds.append(_new_condition(ctype, reason, message, status))
        return True
    return False


def _ready(pod):
    return any(c.get("type") == "Ready" and c.get("status") == "True"
               for c in (pod.get("status") or {}).get("conditions") or [])


def _has_finalizer(pod):
    return TRACKING in (pod["metadata"].get("finalizers") or [])


def _finish_time(pod):
    """When the pod's last container ended: where the controller's back-off counts from."""
    statuses = (pod.get("status") or {}).get("containerStatuses") or []
    times = [s["state"]["terminated"].get("finishedAt") for s in statuses if (s.get("state") or {}).get("terminated")]
    times = [t for t in times if t]
    return seconds(max(times)) if times else None


class Jobs:
    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.backoff = {}      # job uid -> (failures since the last success, time of the last failure)
        self.deadlines = {}    # job uid -> timer of its activeDeadlineSeconds
        mgr.watch(JOBS, self.on_job)
        mgr.watch(PODS, self.on_pod)

    def kind(self, key=JOBS):
        return self.ctx.registry.by_key(key)

    def requeue(self, job):
        return self.mgr.requeue_fn(JOBS, job)

    # ---- events ----
    def on_pod(self, etype, pod, old):
        ns = pod["metadata"].get("namespace", "")
        ref = controller_ref(pod)
        job = None
        if ref and ref.get("apiVersion") == "batch/v1" and ref.get("kind") == "Job":
            job = self.ctx.store.get(JOBS, ns, ref.get("name", ""))
            if job is not None and job["metadata"]["uid"] == ref.get("uid"):
                self.mgr.resync(JOBS, ns, job["metadata"]["name"])
            else:
                job = None
        elif ref:
            return      # another controller's pod: its finalizers are not ours to touch
        if etype != "DELETED" and _has_finalizer(pod) and (job is None or finished(job)):
            # an orphan, or a pod of a Job that has finished: nothing will count it any more
            self.ctx.objects.remove_finalizer(self.kind(PODS), pod, TRACKING)

    def on_job(self, etype, job, old):
        uid = job["metadata"]["uid"]
        if etype == "DELETED":
            self.backoff.pop(uid, None)
            timer = self.deadlines.pop(uid, None)
            if timer is not None:
                timer.cancel()
            # the pods it leaves lose their finalizer
            for pod in owned(self.ctx.store.items(PODS, job["metadata"]["namespace"]), job):
                if _has_finalizer(pod):
                    self.ctx.objects.remove_finalizer(self.kind(PODS), pod, TRACKING)
            return
        if self.kind() is None or finished(job):
            self.backoff.pop(uid, None)
            return
        if (job.get("spec") or {}).get("completionMode", "NonIndexed") != "NonIndexed":
            return
        self.sync(job)

    # ---- one sync of a Job ----
    def sync(self, job):
        spec, meta = job["spec"], job["metadata"]
        ns, uid = meta["namespace"], meta["uid"]
        st = copy.deepcopy(job.get("status") or {})
        uncounted = st.get("uncountedTerminatedPods") or {}
        unc_s, unc_f = list(uncounted.get("succeeded") or []), list(uncounted.get("failed") or [])
        pods = owned(self.ctx.store.items(PODS, ns), job)
        suspended = bool(spec.get("suspend"))
        only_failed = spec.get("podReplacementPolicy") == "Failed" or spec.get("podFailurePolicy") is not None

        def failed_pod(p):
            if _phase(p) == "Failed":
                return True
            # a deleted pod that never reached a phase counts as failed, unless only failed pods are replaced
            return not only_failed and deleting(p) and _phase(p) != "Succeeded"

        active_pods = [p for p in pods if _phase(p) not in TERMINAL and not deleting(p)]
        ctx = {"active": len(active_pods), "ready": sum(1 for p in active_pods if _ready(p)),
               "terminating": sum(1 for p in pods if deleting(p) and _phase(p) not in TERMINAL)}
        fresh = [p for p in pods if _has_finalizer(p) and p["metadata"]["uid"] not in unc_s + unc_f]
        new_s = [p for p in fresh if _phase(p) == "Succeeded"]
        new_f = [p for p in fresh if failed_pod(p)]
        succeeded = st.get("succeeded", 0) + len(new_s) + len(unc_s)
        failed = st.get("failed", 0) + len(new_f) + len(unc_f)
        if not st.get("startTime") and not suspended:
            st["startTime"] = now()
        self.note_backoff(uid, new_s, new_f)

        conds = st.setdefault("conditions", [])
        done = None      # the condition the Job is finishing with: (type, reason, message)
        met = _condition({"status": st}, "SuccessCriteriaMet")
        target = _condition({"status": st}, "FailureTarget")
        if met is not None:
            done = ("SuccessCriteriaMet", met.get("reason"), met.get("message"))
        elif target is not None:
            done = ("Failed", target.get("reason"), target.get("message"))
        elif failed > spec.get("backoffLimit", 6) or self.past_backoff_on_failure(job, pods):
            done = ("FailureTarget", "BackoffLimitExceeded", "Job has reached the specified backoff limit")
        elif self.past_deadline(job, st):
            done = ("FailureTarget", "DeadlineExceeded", "Job was active longer than specified deadline")
        elif spec.get("activeDeadlineSeconds") is not None and not suspended:
            self.wake_at_deadline(job, st)

        if done is not None:
            deleted = [p for p in active_pods if self.delete_pod(p, keep_finalizer=True)]
            ctx["active"] -= len(deleted)
            ctx["terminating"] += len(deleted)
            ctx["ready"] -= sum(1 for p in deleted if _ready(p))
        else:
            managed = not deleting(job)
            if managed:
                self.manage(job, st, active_pods, succeeded, ctx, only_failed)
            completions = spec.get("completions")
            if (succeeded > 0 if completions is None else succeeded >= completions) and ctx["active"] == 0:
                done = ("SuccessCriteriaMet", "CompletionsReached", "Reached expected number of succeeded pods")
            elif managed:
                if suspended:
                    if _ensure_condition(conds, "Suspended", "True", "JobSuspended", "Job suspended"):
                        self.ctx.record_event(job, "Normal", "Suspended", "Job suspended", COMPONENT)
                elif _ensure_condition(conds, "Suspended", "False", "JobResumed", "Job resumed"):
                    self.ctx.record_event(job, "Normal", "Resumed", "Job resumed", COMPONENT)
                    # a resumed Job's deadline counts from now, as from a start
                    st["startTime"] = now()

        # pods that have finished are listed as uncounted, then lose their finalizer
        release = []
        for p in pods:
            if not _has_finalizer(p):
                continue
            considered_failed = failed_pod(p)
            if not (deleting(job) or done is not None or _phase(p) == "Succeeded" or considered_failed):
                continue
            release.append(p)
            puid = p["metadata"]["uid"]
            if _phase(p) == "Succeeded" and puid not in unc_f:
                if puid not in unc_s:
                    unc_s.append(puid)
            elif considered_failed or (done is not None and done[0] != "SuccessCriteriaMet"):
                # once the Job fails, every pod that has not ended counts as failed
                if puid not in unc_f:
                    unc_f.append(puid)
        if done is not None and done[0] == "FailureTarget":
            conds.append(_new_condition(*done))
            done = ("Failed",) + done[1:]
        if done is not None and done[0] == "SuccessCriteriaMet":
            if _condition({"status": st}, "SuccessCriteriaMet") is None:
                conds.append(_new_condition(*done))
            done = ("Complete",) + done[1:]
        self.write(job, st, ctx, unc_s, unc_f)
        for p in release:
            self.ctx.objects.remove_finalizer(self.kind(PODS), p, TRACKING)
        # the pods released are counted
        held = {p["metadata"]["uid"] for p in owned(self.ctx.store.items(PODS, ns), job) if _has_finalizer(p)}
        st["succeeded"] = st.get("succeeded", 0) + sum(1 for u in unc_s if u not in held)
        st["failed"] = st.get("failed", 0) + sum(1 for u in unc_f if u not in held)
        unc_s, unc_f = [u for u in unc_s if u in held], [u for u in unc_f if u in held]
        if done is not None and not unc_s and not unc_f and ctx["terminating"] == 0:
            _ensure_condition(conds, done[0], "True", done[1], done[2])
            if done[0] == "Complete":
                st["completionTime"] = next(c for c in conds if c["type"] == "Complete")["lastTransitionTime"]
                if spec.get("completions") is not None and st["succeeded"] > spec["completions"]:
                    self.ctx.record_event(job, "Warning", "TooManySucceededPods",
                                          "Too many succeeded pods running after completion count reached", COMPONENT)
                self.ctx.record_event(job, "Normal", "Completed", "Job completed", COMPONENT)
            else:
                self.ctx.record_event(job, "Warning", done[1], done[2], COMPONENT)
            timer = self.deadlines.pop(uid, None)
            if timer is not None:
                timer.cancel()
        self.write(job, st, ctx, unc_s, unc_f)

    def write(self, job, st, ctx, unc_s, unc_f):
        """The status as the controller writes it, fields in the order the API has them."""
        out = {}
        for key in ("conditions", "startTime", "completionTime"):
            if st.get(key):
                out[key] = st[key]
        for key, value in (("active", ctx["active"]), ("succeeded", st.get("succeeded", 0)),
                           ("failed", st.get("failed", 0))):
            if value:
                out[key] = value
        out["terminating"] = ctx["terminating"]
        for key in ("completedIndexes", "failedIndexes"):
            if key in st:
                out[key] = st[key]
        out["uncountedTerminatedPods"] = {k: v for k, v in (("succeeded", unc_s), ("failed", unc_f)) if v}
        out["ready"] = ctx["ready"]
        self.ctx.objects.mutate(self.kind(), job, lambda o: o.__setitem__("status", copy.deepcopy(out)),
                                subresource="status")

    # ---- pods ----
    def manage(self, job, st, active_pods, succeeded, ctx, only_failed):
        spec = job["spec"]
        if spec.get("suspend"):
            gone = [p for p in active_pods if self.delete_pod(p, keep_finalizer=False)]
            ctx["active"] -= len(gone)
            ctx["terminating"] += len(gone)
            ctx["ready"] -= sum(1 for p in gone if _ready(p))
            return
        parallelism, completions = spec.get("parallelism", 1), spec.get("completions")
        active = ctx["active"]
        if completions is None:
            want = active if succeeded > 0 else parallelism
        else:
            want = max(0, min(completions - succeeded, parallelism))
        if active > want:
            # the ones furthest from running go first
            extra = sorted(active_pods, key=lambda p: (_ready(p), bool(p["spec"].get("nodeName")),
                                                       _phase(p) == "Running"))[:active - want]
            gone = [p for p in extra if self.delete_pod(p, keep_finalizer=False)]
            ctx["active"] -= len(gone)
            ctx["terminating"] += len(gone)
            ctx["ready"] -= sum(1 for p in gone if _ready(p))
            return
        diff = want - (ctx["terminating"] if only_failed else 0) - active
        if diff <= 0:
            return
        uid = job["metadata"]["uid"]
        failures, last = self.backoff.get(uid, (0, None))
        if failures and last is not None:
            delay = min(POD_BACKOFF_MAX, POD_BACKOFF * 2 ** (failures - 1)) - (clock() - last)
            if delay > 0 and not self.ctx.pacer.ready("backoff", f"{uid}/pods/{failures}", self.requeue(job),
                                                      delay=delay):
                return
        made = st.get("succeeded", 0) + st.get("failed", 0) + len(active_pods)
        if not self.ctx.pacer.ready("workloads", f"{uid}/{made}", self.requeue(job)):
            return
        template = copy.deepcopy(spec.get("template") or {})
        for _ in range(diff):
            pod = pod_from_template(template, job["metadata"]["namespace"], job, generate=job["metadata"]["name"] + "-")
            fins = pod["metadata"].setdefault("finalizers", [])
            if TRACKING not in fins:
                fins.append(TRACKING)
            try:
                made_pod = self.ctx.objects.create(self.kind(PODS), pod)
            except errors.ApiError as e:
                self.ctx.record_event(job, "Warning", "FailedCreate", f"Error creating: {e.message}", COMPONENT)
                break
            ctx["active"] += 1
            self.ctx.record_event(job, "Normal", "SuccessfulCreate", f"Created pod: {made_pod['metadata']['name']}",
                                  COMPONENT)

    def delete_pod(self, pod, keep_finalizer):
        """Deletes an active pod; one the Job stops wanting loses its finalizer first (it is not to
        be counted), one of a Job that fails keeps it until it is counted as failed."""
        kind = self.kind(PODS)
        if not keep_finalizer and _has_finalizer(pod):
            self.ctx.objects.remove_finalizer(kind, pod, TRACKING)
        try:
            self.ctx.objects.delete(kind, pod["metadata"]["namespace"], pod["metadata"]["name"])
        except errors.ApiError as e:
            return e.code == 404
        owner = controller_ref(pod)
        if owner is not None and not keep_finalizer:
            job = self.ctx.store.get(JOBS, pod["metadata"]["namespace"], owner.get("name", ""))
            if job is not None:
                self.ctx.record_event(job, "Normal", "SuccessfulDelete", f"Deleted pod: {pod['metadata']['name']}",
                                      COMPONENT)
        return True

    # ---- failures and time ----
    def note_backoff(self, uid, new_s, new_f):
        """Failures since the last success and when the last of them ended: the controller's
        back-off before it makes a pod again."""
        failures, last = self.backoff.get(uid, (0, None))
        if not new_f:
            if new_s:
                failures, last = 0, None
        else:
            ended = sorted(_finish_time(p) or clock() for p in new_f)
            if not new_s:
                failures, last = failures + len(ended), ended[-1]
            else:
                success = max(_finish_time(p) or clock() for p in new_s)
                failures = sum(1 for t in ended if t > success)
                last = ended[-1] if failures else None
        self.backoff[uid] = (failures, last)

    @staticmethod
    def past_backoff_on_failure(job, pods):
        """Under OnFailure, the container restarts of its pods count against backoffLimit."""
        tspec = ((job["spec"].get("template") or {}).get("spec") or {})
        if tspec.get("restartPolicy") != "OnFailure":
            return False
        restarts = sum(s.get("restartCount", 0) for p in pods if _phase(p) in ("Running", "Pending")
                       for s in ((p.get("status") or {}).get("initContainerStatuses") or []) +
                       ((p.get("status") or {}).get("containerStatuses") or []))
        limit = job["spec"].get("backoffLimit", 6)
        return restarts > 0 if limit == 0 else restarts >= limit

    def past_deadline(self, job, st):
        limit = job["spec"].get("activeDeadlineSeconds")
        if limit is None or not st.get("startTime") or job["spec"].get("suspend"):
            return False
        return clock() - seconds(st["startTime"]) >= limit

    def wake_at_deadline(self, job, st):
        uid = job["metadata"]["uid"]
        if uid in self.deadlines or not st.get("startTime"):
            return
        left = seconds(st["startTime"]) + job["spec"]["activeDeadlineSeconds"] - clock()
        requeue = self.requeue(job)

        def wake():
            self.deadlines.pop(uid, None)
            requeue()
        self.deadlines[uid] = asyncio.get_running_loop().call_later(max(0.0, left), wake)


class TTLAfterFinished:
    """Deletes finished Jobs whose ttlSecondsAfterFinished has passed since they finished."""

    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.timers = {}       # job uid -> timer
        mgr.watch(JOBS, self.on_job)

    def on_job(self, etype, job, old):
        uid = job["metadata"]["uid"]
        if etype == "DELETED" or deleting(job):
            timer = self.timers.pop(uid, None)
            if timer is not None:
                timer.cancel()
            return
        ttl = (job.get("spec") or {}).get("ttlSecondsAfterFinished")
        if ttl is None or not finished(job):
            return
        cond = _condition(job, "Complete") or _condition(job, "Failed")
        if not cond.get("lastTransitionTime"):
            return
        left = seconds(cond["lastTransitionTime"]) + ttl - clock()
        if left > 0:
            if uid not in self.timers:
                requeue = self.mgr.requeue_fn(JOBS, job)

                def wake():
                    self.timers.pop(uid, None)
                    requeue()
                self.timers[uid] = asyncio.get_running_loop().call_later(left, wake)
            return
        self.timers.pop(uid, None)
        # as the controller deletes it: its pods first, and only the Job it looked at
        try:
            self.ctx.objects.delete(self.ctx.registry.by_key(JOBS), job["metadata"]["namespace"],
                                    job["metadata"]["name"],
                                    {"propagationPolicy": "Foreground", "preconditions": {"uid": uid}})
        except errors.ApiError:
            pass


def register(ctx, mgr):
    Jobs(ctx, mgr)
    TTLAfterFinished(ctx, mgr)
