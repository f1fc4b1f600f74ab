"""The kubelet of the one node: starts the containers of scheduled pods once what they need is
there, marks them ready as their probes allow, and ends graceful deletions.

A container starts only when the Secrets and ConfigMaps it names exist (unless marked optional):
a volume that cannot be set up keeps the pod ContainerCreating with a FailedMount event; an
environment that cannot be made keeps the container waiting in CreateContainerConfigError. The
kubelet tries again when such an object appears, as its retries would. A Filesystem claim whose
data is a file (a block restore wrote it) is mounted as the file system it holds (the exec
sandbox mounts it); one that holds none fails to mount, as does a Block volume named in
volumeMounts. Probes are taken to
succeed: a readiness (or startup) probe holds the container back for its initialDelaySeconds, a
step of the `probes` pace.

The containers of a pod that runs to completion (restartPolicy Never or OnFailure) run their
command for real (containers.py); when it ends the container is terminated with its exit code
(Completed, Error, or StartError for a command that cannot start), and once every container has
ended the pod is Succeeded (all exited 0) or Failed. Under OnFailure a container that fails is
restarted instead, at once the first time and then after the kubelet's back-off (10 s, doubling
up to 5 min; the `backoff` pace), waiting in CrashLoopBackOff meanwhile. At the end of such a
pod's grace period its processes are killed and it ends Failed (exit code 137) unless all had
exited 0. Other pods' containers are stand-ins that run until the pod goes."""
import base64
import collections
import hashlib
import os

from ..objects import now
from .util import PODS, deleting, set_condition

SECRETS, CONFIGMAPS = ("", "secrets"), ("", "configmaps")
# The magic number of an ext2/3/4 super block, and where it lies in the volume.
EXT_MAGIC, EXT_MAGIC_AT = b"\x53\xef", 1024 + 56
CONDITIONS = ("PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled")
# The kubelet's back-off before restarting a failed container: none before the first restart,
# then 10 s doubling up to 5 min.
RESTART_BACKOFF, RESTART_BACKOFF_MAX = 10, 300


def runs_to_completion(pod):
    return (pod.get("spec") or {}).get("restartPolicy") in ("Never", "OnFailure")


def restart_delay(restarts):
    """Seconds the kubelet waits before the restart that makes restartCount `restarts`."""
    return 0 if restarts <= 1 else min(RESTART_BACKOFF_MAX, RESTART_BACKOFF * 2 ** (restarts - 2))


def go_duration(secs):
    """Whole seconds as Go prints a time.Duration: 10s, 1m20s, 5m0s."""
    minutes, rest = divmod(int(secs), 60)
    return f"{minutes}m{rest}s" if minutes else f"{rest}s"


def image_reference(image):
    """(repository, tag, digest) of an image name as the container runtime resolves it:
    docker.io/library/busybox for busybox, the tag latest when neither tag nor digest is given."""
    name, _, digest = image.partition("@")
    tag = ""
    last = name.rsplit("/", 1)[-1]
    if ":" in last:
        name, tag = name[:len(name) - len(last)] + last.split(":")[0], last.split(":", 1)[1]
    first = name.split("/", 1)[0]
    if "/" not in name or not ("." in first or ":" in first or first == "localhost"):
        name = "docker.io/" + (name if "/" in name else "library/" + name)
    return name, tag or ("" if digest else "latest"), digest


def image_id(image):
    """The image's repo digest; one image always has the same."""
    name, tag, digest = image_reference(image)
    return f"{name}@{digest or 'sha256:' + hashlib.sha256(f'{name}:{tag}'.encode()).hexdigest()}"


def running_image(image):
    name, tag, digest = image_reference(image)
    return f"{name}@{digest}" if digest else f"{name}:{tag}"


def _optional(ref):
    return bool((ref or {}).get("optional"))


class Kubelet:
    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        self.ips = 0
        self.waiting = collections.defaultdict(set)   # (kind key, namespace, name) -> pods waiting for it
        try:
            from ..containers import ContainerRuns
            self.runs = ContainerRuns(ctx, lambda ns, name: mgr.resync(PODS, ns, name))
        except ImportError:     # no sandbox here: every container is a stand-in
            self.runs = None
        ctx.kubelet = self
        mgr.watch(PODS, self.on_pod)
        for key in (SECRETS, CONFIGMAPS):
            mgr.watch(key, lambda etype, obj, old, key=key: self.on_config(etype, key, obj))

    def kind(self):
        return self.ctx.registry.by_key(PODS)

    def on_config(self, etype, key, obj):
        if etype == "DELETED":
            return
        ns = obj["metadata"].get("namespace", "")
        for pod in self.waiting.pop((key, ns, obj["metadata"]["name"]), ()):
            self.mgr.resync(PODS, ns, pod)

    def on_pod(self, etype, pod, old):
        uid = pod["metadata"]["uid"]
        if etype == "DELETED":
            if self.runs is not None:
                self.runs.forget(uid)
            self.ctx.pod_gone(pod)
            self.ctx.pacer.forget(uid)
            for c in (pod.get("spec") or {}).get("containers") or []:
                self.ctx.pacer.forget(f"{uid}/{c['name']}")
            return
        requeue = self.mgr.requeue_fn(PODS, pod)
        if deleting(pod):
            if pod["metadata"].get("deletionGracePeriodSeconds") and self.ctx.pacer.ready("terminate", uid, requeue):
                if self.runs_here(pod) and (pod.get("status") or {}).get("phase") == "Running":
                    self.runs.kill(uid)
                    self.ctx.objects.mutate(self.kind(), pod, self.killed)
                self.ctx.objects.finish_termination(self.kind(), pod)
            return
        if not pod["spec"].get("nodeName"):
            return
        phase = (pod.get("status") or {}).get("phase")
        if phase in ("Succeeded", "Failed"):
            if self.runs is not None:
                self.runs.kill(uid)     # ended (its status says so): nothing of it runs any more
            return
        if phase == "Running" and self.runs_here(pod):
            self.launch(pod)
        if phase == "Pending":
            if self.ctx.pacer.ready("pods", uid, requeue):
                self.start(pod)
            elif not (pod.get("status") or {}).get("containerStatuses"):
                # the pod is on the node: its containers are being made
                self.ctx.objects.mutate(self.kind(), pod, lambda p: self.set_status(p, {}, sandbox=False))
        elif phase == "Running":
            self.ctx.objects.mutate(self.kind(), pod, lambda p: self.update(p, requeue))

    def runs_here(self, pod):
        """Whether the pod's containers run their commands (it runs to completion)."""
        return self.runs is not None and self.runs.available() and runs_to_completion(pod)

    # ---- what a pod needs before its containers can run ----
    def wait_for(self, pod, key, name):
        self.waiting[(key, pod["metadata"]["namespace"], name)].add(pod["metadata"]["name"])

    def lookup(self, pod, key, name):
        return self.ctx.store.get(key, pod["metadata"]["namespace"], name)

    def mount_problem(self, pod):
        """(volume, message) for the first volume that cannot be set up, or None."""
        mounted = {m.get("name") for c in (pod.get("spec") or {}).get("initContainers") or []
                   for m in c.get("volumeMounts") or []} | \
                  {m.get("name") for c in (pod.get("spec") or {}).get("containers") or []
                   for m in c.get("volumeMounts") or []}
        for vol in (pod.get("spec") or {}).get("volumes") or []:
            if vol.get("name") in mounted and isinstance(vol.get("persistentVolumeClaim"), dict):
                problem = self.file_system_problem(pod, vol)
                if problem:
                    return problem
            sources = [vol] + [s for s in (vol.get("projected") or {}).get("sources") or []]
            for src in sources:
                for field, key, name_field, what in (("secret", SECRETS, "secretName", "secret"),
                                                     ("configMap", CONFIGMAPS, "name", "configmap")):
                    ref = src.get(field)
                    if not isinstance(ref, dict) or _optional(ref):
                        continue
                    name = ref.get(name_field) or ref.get("name", "")
                    obj = self.lookup(pod, key, name)
                    if obj is None:
                        self.wait_for(pod, key, name)
                        return vol["name"], f'{what} "{name}" not found'
                    data = {**(obj.get("data") or {}), **(obj.get("binaryData") or {})}
                    for item in ref.get("items") or []:
                        if item.get("key") not in data:
                            self.wait_for(pod, key, name)
                            return vol["name"], (f"configmap references non-existent config key: {item.get('key')}"
                                                 if field == "configMap" else
                                                 f"references non-existent secret key: {item.get('key')}")
        return None

    def file_system_problem(self, pod, vol):
        """A Filesystem volume whose data is a file (a block restore wrote it) is mounted as the
        file system it holds; one holding none cannot be mounted. (volume, message) or None."""
        claim = self.lookup(pod, ("", "persistentvolumeclaims"), vol["persistentVolumeClaim"].get("claimName", ""))
        name = ((claim or {}).get("spec") or {}).get("volumeName")
        pv = self.ctx.store.get(("", "persistentvolumes"), "", name) if name else None
        if pv is None:
            return None
        if (pv.get("spec") or {}).get("volumeMode") == "Block":
            # a raw device is never given a file system to be mounted
            volumes = " ".join(sorted(v.get("name", "") for v in pod["spec"].get("volumes") or []))
            return vol["name"], (f"Unable to attach or mount volumes: unmounted volumes=[{vol['name']}], "
                                 f"unattached volumes=[{volumes}]: volume {vol['name']} has volumeMode Block, "
                                 "but is specified in volumeMounts")
        path = self.ctx.volume_path(pv)
        if not os.path.isfile(path):
            return None
        try:
            with open(path, "rb") as f:
                f.seek(EXT_MAGIC_AT)
                magic = f.read(2)
        except OSError:
            magic = b""
        if magic == EXT_MAGIC:
            return None
        return vol["name"], (f'MountVolume.MountDevice failed for volume "{name}" : rpc error: code = Internal '
                             f"desc = the volume's data holds no file system to mount")

    def config_problem(self, pod, c):
        """Why the environment of container c cannot be made, or None."""
        ns = pod["metadata"]["namespace"]
        for src in c.get("envFrom") or []:
            for field, key, what in (("configMapRef", CONFIGMAPS, "configmap"), ("secretRef", SECRETS, "secret")):
                ref = src.get(field)
                if isinstance(ref, dict) and not _optional(ref) and self.lookup(pod, key, ref.get("name", "")) is None:
                    self.wait_for(pod, key, ref.get("name", ""))
                    return f'{what} "{ref.get("name", "")}" not found'
        for e in c.get("env") or []:
            vf = e.get("valueFrom") or {}
            for field, key, what, kind in (("configMapKeyRef", CONFIGMAPS, "configmap", "ConfigMap"),
                                           ("secretKeyRef", SECRETS, "secret", "Secret")):
                ref = vf.get(field)
                if not isinstance(ref, dict) or _optional(ref):
                    continue
                name = ref.get("name", "")
                obj = self.lookup(pod, key, name)
                if obj is None:
                    self.wait_for(pod, key, name)
                    return f'{what} "{name}" not found'
                if ref.get("key") not in {**(obj.get("data") or {}), **(obj.get("binaryData") or {})}:
                    self.wait_for(pod, key, name)
                    return f"couldn't find key {ref.get('key')} in {kind} {ns}/{name}"
        name = self.nul_variable(pod, c)
        if name is not None:
            # No process can be given such a variable; the container is never made. The kubelet
            # looks again when the Secret or ConfigMap changes.
            for src in c.get("envFrom") or []:
                for field, key in (("configMapRef", CONFIGMAPS), ("secretRef", SECRETS)):
                    if isinstance(src.get(field), dict):
                        self.wait_for(pod, key, src[field].get("name", ""))
            for e in c.get("env") or []:
                for field, key in (("configMapKeyRef", CONFIGMAPS), ("secretKeyRef", SECRETS)):
                    ref = (e.get("valueFrom") or {}).get(field)
                    if isinstance(ref, dict):
                        self.wait_for(pod, key, ref.get("name", ""))
            return f'invalid environment variable "{name}": value contains nul byte (\\x00)'
        return None

    def nul_variable(self, pod, c):
        """The first variable of container c's environment whose value holds a NUL byte, or None:
        a Secret's binary value through envFrom or secretKeyRef, or a literal or ConfigMap value."""
        def decoded(text):
            try:
                return base64.b64decode(text)
            except (ValueError, TypeError):
                return b""
        for src in c.get("envFrom") or []:
            for field, key, binary in (("configMapRef", CONFIGMAPS, False), ("secretRef", SECRETS, True)):
                ref = src.get(field)
                if not isinstance(ref, dict):
                    continue
                data = (self.lookup(pod, key, ref.get("name", "")) or {}).get("data") or {}
                for k, v in data.items():
                    if (b"\0" in decoded(v)) if binary else ("\0" in str(v)):
                        return src.get("prefix", "") + k
        for e in c.get("env") or []:
            vf = e.get("valueFrom") or {}
            if "\0" in str(e.get("value") or ""):
                return e["name"]
            for field, key, binary in (("configMapKeyRef", CONFIGMAPS, False), ("secretKeyRef", SECRETS, True)):
                ref = vf.get(field)
                if not isinstance(ref, dict):
                    continue
                obj = self.lookup(pod, key, ref.get("name", "")) or {}
                k = ref.get("key")
                if k in (obj.get("data") or {}):
                    value = obj["data"][k]
                    if (b"\0" in decoded(value)) if binary else ("\0" in str(value)):
                        return e["name"]
                elif k in (obj.get("binaryData") or {}) and b"\0" in decoded(obj["binaryData"][k]):
                    return e["name"]
        return None

    # ---- starting ----
    def event(self, pod, etype, reason, message, container=None):
        path = None
        if container is not None:
            inits = {c["name"] for c in pod["spec"].get("initContainers") or []}
            path = f"spec.{'initContainers' if container in inits else 'containers'}{{{container}}}"
        self.ctx.record_event(pod, etype, reason, message, "kubelet", field_path=path, host=pod["spec"]["nodeName"])

    def start(self, pod):
        spec = pod["spec"]
        problem = self.mount_problem(pod)
        if problem:
            vol, message = problem
            if not message.startswith(("MountVolume.", "Unable to attach or mount volumes")):
                message = f'MountVolume.SetUp failed for volume "{vol}" : {message}'
            self.event(pod, "Warning", "FailedMount", message)
            self.ctx.objects.mutate(self.kind(), pod, lambda p: self.set_status(p, {}, sandbox=False))
            return
        states = {}   # container name -> ("running", None) or ("config", message)
        inits = spec.get("initContainers") or []
        for c in inits + (spec.get("containers") or []):
            message = self.config_problem(pod, c)
            states[c["name"]] = ("config", message) if message else ("running", None)
            if message:
                self.event(pod, "Warning", "Failed", f"Error: {message}", c["name"])
                if c in inits:
                    break          # the next ones wait for this one
        if all(s == "running" for s, _ in states.values()):
            from ..mounts import make_mount_points
            make_mount_points(self.ctx, pod)
            for c in inits + (spec.get("containers") or []):
                self.event(pod, "Normal", "Pulled", f'Container image "{c.get("image", "")}" already present on '
                           "machine", c["name"])
                self.event(pod, "Normal", "Created", f"Created container {c['name']}", c["name"])
                self.event(pod, "Normal", "Started", f"Started container {c['name']}", c["name"])
        self.ctx.objects.mutate(self.kind(), pod, lambda p: self.set_status(p, states, sandbox=True))

    def set_status(self, pod, states, sandbox):
        """The pod's status for these container states; containers not named are still being created."""
        st = pod.setdefault("status", {})
        started_at = now()
        spec = pod["spec"]
        if sandbox and not st.get("podIP"):
            self.ips += 1
            st["podIP"] = f"10.244.{self.ips // 250}.{self.ips % 250 + 2}"
            st["podIPs"] = [{"ip": st["podIP"]}]
        st.setdefault("hostIP", "10.0.0.10")
        st.setdefault("hostIPs", [{"ip": "10.0.0.10"}])
        st.setdefault("startTime", started_at)
        old = {s["name"]: s for s in (st.get("containerStatuses") or []) + (st.get("initContainerStatuses") or [])}

        # what the runtime reports of containers it has not made yet
        creating = "PodInitializing" if spec.get("initContainers") else "ContainerCreating"

        def status_of(c, init):
            state, message = states.get(c["name"], ("creating", None))
            cid = hashlib.sha256((pod["metadata"]["uid"] + c["name"]).encode()).hexdigest()
            prev = old.get(c["name"]) or {}
            s = {"name": c["name"], "image": c.get("image", ""), "imageID": "", "ready": False, "restartCount": 0,
                 "started": False, "lastState": {}}
            if state == "creating":
                s["state"] = {"waiting": {"reason": creating}}
            elif state == "config":
                s["state"] = {"waiting": {"reason": "CreateContainerConfigError", "message": message}}
            else:
                s.update(image=running_image(c.get("image", "")), imageID=image_id(c.get("image", "")),
                         containerID="containerd://" + cid)
                since = ((prev.get("state") or {}).get("running") or {}).get("startedAt") or started_at
                if init:
                    s.update(ready=True, state={"terminated": {
                        "exitCode": 0, "reason": "Completed", "startedAt": since, "finishedAt": since,
                        "containerID": "containerd://" + cid}})
                else:
                    s.update(started=True, ready=prev.get("ready", False), state={"running": {"startedAt": since}})
            return s
        if spec.get("initContainers"):
            st["initContainerStatuses"] = [status_of(c, True) for c in spec["initContainers"]]
        st["containerStatuses"] = [status_of(c, False) for c in spec.get("containers") or []]
        running = all(s.get("state", {}).get("running") for s in st["containerStatuses"])
        if running:
            st["phase"] = "Running"
        conds = st.setdefault("conditions", [])
        set_condition(conds, "PodReadyToStartContainers", "True" if sandbox else "False", probe=True)
        unready = [c["name"] for c in spec.get("initContainers") or []
                   if not any(s["name"] == c["name"] and s["ready"] for s in st.get("initContainerStatuses") or [])]
        set_condition(conds, "Initialized", "False" if unready else "True",
                      "ContainersNotInitialized" if unready else None,
                      f"containers with incomplete status: [{' '.join(unready)}]" if unready else None, probe=True)
        set_condition(conds, "PodScheduled", "True", probe=True)
        self.probe(pod, self.mgr.requeue_fn(PODS, pod))

    # ---- containers that end ----
    def launch(self, pod):
        """Starts the command of each container the status shows running and no process of that
        attempt has been started for."""
        uid = pod["metadata"]["uid"]
        spec = {c["name"]: c for c in pod["spec"].get("containers") or []}
        for s in (pod.get("status") or {}).get("containerStatuses") or []:
            if not (s.get("state") or {}).get("running") or s["name"] not in spec:
                continue
            run = self.runs.get(uid, s["name"])
            if run is None or run.attempt < s.get("restartCount", 0):
                self.runs.start(pod, spec[s["name"]], s.get("restartCount", 0))

    def update(self, pod, requeue):
        if self.runs_here(pod):
            self.record_exits(pod, requeue)
        if pod["status"].get("phase") == "Running":
            self.probe(pod, requeue)

    def record_exits(self, pod, requeue):
        """Containers whose process has ended are terminated (or, under OnFailure after a failure,
        restarted); once all have ended the pod is Succeeded or Failed."""
        st = pod["status"]
        uid, name, ns = pod["metadata"]["uid"], pod["metadata"]["name"], pod["metadata"]["namespace"]
        on_failure = pod["spec"].get("restartPolicy") == "OnFailure"
        for s in st.get("containerStatuses") or []:
            state = s.get("state") or {}
            restarts = s.get("restartCount", 0)
            cid = "containerd://" + hashlib.sha256(f"{uid}{s['name']}{restarts}".encode()).hexdigest()
            if (state.get("waiting") or {}).get("reason") == "CrashLoopBackOff":
                if self.ctx.pacer.ready("backoff", f"{uid}/{s['name']}/{restarts}", requeue,
                                        delay=restart_delay(restarts)):
                    s.update(state={"running": {"startedAt": now()}}, containerID=cid, started=True)
                continue
            run = self.runs.get(uid, s["name"])
            if not state.get("running") or run is None or run.exit_code is None or run.attempt != restarts:
                continue
            ended = {"containerID": s.get("containerID", cid), "exitCode": run.exit_code,
                     "finishedAt": run.finished_at, "reason": run.reason,
                     "startedAt": state["running"].get("startedAt") or run.started_at}
            if run.message:
                ended["message"] = run.message
            if run.reason == "StartError":
                self.event(pod, "Warning", "Failed", f"Error: {run.message}", s["name"])
            s.update(ready=False, started=False)
            if not (on_failure and run.exit_code != 0):
                s["state"] = {"terminated": ended}
                continue
            restarts += 1
            cid = "containerd://" + hashlib.sha256(f"{uid}{s['name']}{restarts}".encode()).hexdigest()
            s.update(restartCount=restarts, lastState={"terminated": ended})
            delay = restart_delay(restarts)
            if not delay:
                s.update(state={"running": {"startedAt": now()}}, containerID=cid, started=True)
                continue
            s["state"] = {"waiting": {"reason": "CrashLoopBackOff", "message": (
                f"back-off {go_duration(delay)} restarting failed container={s['name']} pod={name}_{ns}({uid})")}}
            self.event(pod, "Warning", "BackOff", f"Back-off restarting failed container {s['name']} in pod "
                       f"{name}_{ns}({uid})", s["name"])
            self.ctx.pacer.ready("backoff", f"{uid}/{s['name']}/{restarts}", requeue, delay=delay)
        statuses = st.get("containerStatuses") or []
        if statuses and all((s.get("state") or {}).get("terminated") for s in statuses):
            self.end(pod)

    def killed(self, pod):
        """The end of a grace period: what still ran was killed (SIGKILL, exit code 137)."""
        for s in (pod.get("status") or {}).get("containerStatuses") or []:
            running = (s.get("state") or {}).get("running")
            if running is None:
                # one waiting to restart stays as its last run ended
                if (s.get("state") or {}).get("waiting") and (s.get("lastState") or {}).get("terminated"):
                    s["state"] = {"terminated": s["lastState"]["terminated"]}
                continue
            run = self.runs.get(pod["metadata"]["uid"], s["name"])
            code = run.exit_code if run is not None and run.exit_code is not None else 137
            s.update(ready=False, started=False, state={"terminated": {
                "containerID": s.get("containerID", ""), "exitCode": code, "finishedAt": now(),
                "reason": "Completed" if code == 0 else "Error", "startedAt": running.get("startedAt") or now()}})
        if all((s.get("state") or {}).get("terminated") for s in pod["status"].get("containerStatuses") or [{}]):
            self.end(pod)

    def end(self, pod):
        """The pod's terminal phase and conditions, as the kubelet reports a pod whose containers
        have all ended: its sandbox is gone, and it is no longer ready."""
        st = pod["status"]
        ok = all(s["state"]["terminated"].get("exitCode") == 0 for s in st.get("containerStatuses") or [])
        st["phase"] = "Succeeded" if ok else "Failed"
        reason = "PodCompleted" if ok else "PodFailed"
        conds = st.setdefault("conditions", [])
        set_condition(conds, "PodReadyToStartContainers", "False", probe=True)
        set_condition(conds, "Initialized", "True", "PodCompleted" if ok else None, probe=True)
        for t in ("Ready", "ContainersReady"):
            set_condition(conds, t, "False", reason, probe=True)
        conds.sort(key=lambda c: CONDITIONS.index(c["type"]) if c["type"] in CONDITIONS else len(CONDITIONS))

    # ---- readiness ----
    def probe(self, pod, requeue):
        """Containers that run are ready once their readiness and startup probes had their delay."""
        st = pod.get("status") or {}
        spec = {c["name"]: c for c in pod["spec"].get("containers") or []}
        uid = pod["metadata"]["uid"]
        for s in st.get("containerStatuses") or []:
            c = spec.get(s["name"])
            if c is None or not (s.get("state") or {}).get("running"):
                continue
            startup = (c.get("startupProbe") or {}).get("initialDelaySeconds", 0) if c.get("startupProbe") else 0
            readiness = (c.get("readinessProbe") or {}).get("initialDelaySeconds", 0) \
                if c.get("readinessProbe") else 0
            due = not (startup or readiness) or self.ctx.pacer.ready("probes", f"{uid}/{c['name']}", requeue,
                                                                     delay=startup + readiness)
            s["ready"] = bool(due)
            s["started"] = bool(due) or not c.get("startupProbe")
        conds = st.setdefault("conditions", [])
        unready = [s["name"] for s in st.get("containerStatuses") or [] if not s.get("ready")]
        for t in ("Ready", "ContainersReady"):
            set_condition(conds, t, "False" if unready else "True", "ContainersNotReady" if unready else None,
                          f"containers with unready status: [{' '.join(unready)}]" if unready else None, probe=True)
        conds.sort(key=lambda c: CONDITIONS.index(c["type"]) if c["type"] in CONDITIONS else len(CONDITIONS))


def register(ctx, mgr):
    return Kubelet(ctx, mgr)
