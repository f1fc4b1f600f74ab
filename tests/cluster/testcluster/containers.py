"""The main processes of the containers of pods that run to completion (restartPolicy Never or
OnFailure), as a container runtime runs them: each container's command and args (with the
kubelet's $(VAR) expansion) in the container's sandbox, as its user, with no input; its output
(stdout and stderr as they come) kept per attempt as the container's log; its exit code and times
handed back to the kubelet, which reports them in the pod's status.

Pods that restart always keep their containers as stand-ins that run until the pod goes (their
commands, often servers of an image we do not have, are not run): only a command that is meant
to end tells something. A container that names no command runs its image's default one, which
for the images tests use (busybox, debian) is a shell that ends at once without input."""
import asyncio
import os
import signal
import subprocess

from .mounts import exec_target
from .objects import now
from .sandbox import Sandbox, SandboxError


def expand(text, env):
    """$(NAME) replaced by the variable's value where the container defines it, $$ by $, the rest
    left as it is: how the kubelet expands a container's command and args."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "$" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt == "$":
                out.append("$")
                i += 2
                continue
            if nxt == "(":
                end = text.find(")", i + 2)
                if end != -1:
                    name = text[i + 2:end]
                    out.append(env[name] if name in env else text[i:end + 1])
                    i = end + 1
                    continue
        out.append(text[i])
        i += 1
    return "".join(out)


def command_of(container, env):
    """The argv a container starts with. Without a command the image's entrypoint takes the args;
    the images tests use have none, so the args are the command, and with neither the image's
    default command runs: their shell."""
    argv = list(container.get("command") or []) + list(container.get("args") or [])
    return [expand(str(a), env) for a in argv] or ["sh"]


def log_path(cluster, pod, container, attempt):
    return os.path.join(cluster.pod_dir(pod), "logs", f"{container}-{attempt}.log")


def read_log(cluster, pod, container, previous=False):
    """The log of the container's current attempt (or of the one before), or None when there is
    no such attempt."""
    restarts = next((s.get("restartCount", 0) for s in (pod.get("status") or {}).get("containerStatuses") or []
                     if s.get("name") == container), 0)
    attempt = restarts - 1 if previous else restarts
    if attempt < 0:
        return None
    try:
        with open(log_path(cluster, pod, container, attempt), "rb") as f:
            return f.read()
    except OSError:
        return b""


class Run:
    """One attempt of one container's main process."""

    def __init__(self, attempt):
        self.attempt = attempt
        self.proc = None
        self.started_at = now()
        self.finished_at = None
        self.exit_code = None
        self.reason = None
        self.message = None

    def end(self, code, reason=None, message=None):
        self.exit_code = code
        self.reason = reason or ("Completed" if code == 0 else "Error")
        self.message = message
        self.finished_at = now()


class ContainerRuns:
    """The main processes of one cluster's pods, by pod uid and container name."""

    def __init__(self, cluster, on_exit):
        self.cluster = cluster
        self.on_exit = on_exit        # fn(namespace, pod name) once a process has ended
        self.runs = {}                # (pod uid, container) -> the newest Run

    def available(self):
        return self.cluster.exec_runtime is not None

    def get(self, uid, container):
        return self.runs.get((uid, container))

    def start(self, pod, container, attempt):
        """Starts the container's command; a command that cannot start ends the run at once
        with the runtime's StartError (exit code 128)."""
        uid = pod["metadata"]["uid"]
        run = Run(attempt)
        self.runs[(uid, container["name"])] = run
        target = exec_target(self.cluster, pod, container)
        argv = command_of(container, target.env)
        try:
            sandbox = Sandbox(self.cluster.exec_runtime.host, target)
            env = sandbox.environ(False)
            sandbox.check_executable(argv[0], env)
            path = log_path(self.cluster, pod, container["name"], attempt)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as log:
                run.proc = subprocess.Popen(sandbox.bwrap_argv(sandbox.as_user(argv)), env=env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
        except (SandboxError, OSError) as e:
            reason = str(e) if isinstance(e, SandboxError) else (e.strerror or str(e))
            run.end(128, "StartError", "failed to create containerd task: failed to create shim task: OCI runtime "
                    "create failed: runc create failed: unable to start container process: "
                    f"{reason}: unknown")
            return run
        ns, name = pod["metadata"]["namespace"], pod["metadata"]["name"]
        loop = asyncio.get_running_loop()
        try:
            pidfd = os.pidfd_open(run.proc.pid)
        except OSError:
            pidfd = None
        if pidfd is None:
            # no pidfd: ask now and then
            def poll():
                if run.proc.poll() is None:
                    loop.call_later(0.05, poll)
                else:
                    self._ended(run, ns, name)
            loop.call_later(0.05, poll)
        else:
            def ready():
                loop.remove_reader(pidfd)
                os.close(pidfd)
                run.proc.wait()
                self._ended(run, ns, name)
            loop.add_reader(pidfd, ready)
        return run

    def _ended(self, run, ns, name):
        if run.exit_code is None:
            rc = run.proc.returncode
            run.end(128 - rc if rc < 0 else rc)
        self.on_exit(ns, name)

    def running(self, uid):
        return [r for (u, _), r in self.runs.items() if u == uid and r.proc is not None and r.proc.poll() is None]

    def kill(self, uid):
        """Ends the pod's processes as the runtime does at the end of a grace period (SIGKILL):
        every process of each sandbox goes with its first one."""
        for run in self.running(uid):
            if run.exit_code is None:
                run.end(128 + signal.SIGKILL)
            _kill_sandbox(run.proc)

    def forget(self, uid):
        self.kill(uid)
        for key in [k for k in self.runs if k[0] == uid]:
            del self.runs[key]

    def shutdown(self):
        for uid in {u for u, _ in self.runs}:
            self.kill(uid)


def _kill_sandbox(proc):
    """Killing the sandbox's first process ends its pid namespace, so every process in it dies
    and bwrap exits; bwrap's own group goes too, should it still be there."""
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            inner = [int(x) for x in f.read().split()]
    except (OSError, ValueError):
        inner = []
    for pid in inner:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if not inner:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
