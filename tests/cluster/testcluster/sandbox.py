"""Bubblewrap sandboxes in which the test cluster runs pod commands.

Each pod container gets a root of its own (a host directory that lives as long
as the pod's state), the machine's /usr read-only, a fresh /proc and /dev, the
pod's own /tmp and its claims at their mount or device paths. A stand-in
replaces fsfreeze: a real freeze of a directory-backed volume would freeze the
machine's own file system.
"""

from __future__ import annotations

import hashlib
import json
import os
import posixpath
import secrets
import shutil
from dataclasses import dataclass, field
from typing import Dict, List, Optional

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The capability set a container runtime grants by default. CAP_SYS_ADMIN is
# not in it, so not even a stray FIFREEZE ioctl can reach the machine.
CONTAINER_CAPS = (
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FSETID", "CAP_FOWNER", "CAP_MKNOD",
    "CAP_NET_RAW", "CAP_SETGID", "CAP_SETUID", "CAP_SETFCAP", "CAP_SETPCAP",
    "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE",
)

# Host files a container image would carry itself; bound read-only when present.
HOST_ETC = ("alternatives", "ld.so.cache", "localtime")

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_SOURCE = os.path.join(HERE, "fsfreeze-standin")
# Presents block volumes as devices of fixed size (a FUSE mount over each data
# file), then becomes the command; see the script itself.
BLOCK_DEVICES_SOURCE = os.path.join(HERE, "block-devices")
SANDBOX_BIN_DIR = "/run/testcluster/bin"
# Where the data files of file-system images are bound for block-devices to mount them.
SANDBOX_IMAGE_DIR = "/run/testcluster/images"
FUSE_DEVICE = "/dev/fuse"

# Where the fsfreeze stand-in finds its switches and writes its records.
SANDBOX_CTL_DIR = "/run/testcluster/ctl"
SANDBOX_POD_DIR = "/run/testcluster/pod"

FREEZE_LOG = "fsfreeze.log"
FREEZE_FAIL = "fsfreeze-fail"
# Present in a container's run folder when its securityContext grants CAP_SYS_ADMIN
# (privileged, or the capability added): fsfreeze's ioctl needs it. The sandbox itself
# never gets the capability; the stand-in refuses as fsfreeze does without it.
FREEZE_CAPABLE = "cap-sys-admin"


@dataclass
class Mount:
    kind: str          # "dir" (bind a directory at target), "file" (bind a file at target: a volume's key by subPath),
    #                    "block" (a data file presented as a device at target, like /dev/xvda)
    #                    or "image" (a data file holding a file system, mounted at target)
    source: str        # host path holding the data
    target: str        # path inside the sandbox (mountPath / devicePath)
    read_only: bool = False


@dataclass
class ExecTarget:
    namespace: str
    pod: str
    container: str     # resolved container name (the core checked that it exists and the pod is Running)
    mounts: list       # list[Mount]
    tmp_dir: str       # host dir that is the pod's own /tmp, outliving each exec
    env: dict          # container env (plain values)
    working_dir: Optional[str] = None
    sys_admin: bool = False  # the container's securityContext grants CAP_SYS_ADMIN
    run_as_user: Optional[int] = None   # securityContext runAsUser; None: the image's user, root
    run_as_group: Optional[int] = None  # securityContext runAsGroup; None: 0, as for a uid the image does not name


class SandboxError(Exception):
    """The command cannot be started; the text is what a container runtime reports."""


class SandboxHost:
    """Host-side files shared by every sandbox of one cluster."""

    def __init__(self, base_dir: str):
        self.base_dir = os.path.abspath(base_dir)
        self.etc_dir = os.path.join(self.base_dir, "etc")
        self.ctl_dir = os.path.join(self.base_dir, "ctl")
        self.pods_dir = os.path.join(self.base_dir, "pods")
        for d in (self.etc_dir, self.ctl_dir, self.pods_dir):
            os.makedirs(d, exist_ok=True)
        files = {
            "passwd": "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
            "group": "root:x:0:\nnogroup:x:65534:\n",
            "nsswitch.conf": "passwd: files\ngroup: files\nhosts: files dns\n",
        }
        for name, text in files.items():
            with open(os.path.join(self.etc_dir, name), "w") as f:
                f.write(text)
        self.standin = STANDIN_SOURCE
        # Absolute: the command's environment (and its PATH) is the pod's.
        self.bwrap = shutil.which("bwrap") or "/usr/bin/bwrap"
        self.unprivileged = os.geteuid() != 0

    # -- the stand-in's switches and records ---------------------------------

    def set_freeze_failure(self, fail: bool, exit_code: int = 1) -> None:
        path = os.path.join(self.ctl_dir, FREEZE_FAIL)
        if fail:
            with open(path + ".new", "w") as f:
                f.write(f"{int(exit_code)}\n")
            os.replace(path + ".new", path)
        else:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def freeze_log(self) -> List[dict]:
        records = []
        for entry in sorted(os.listdir(self.pods_dir)):
            pod_dir = os.path.join(self.pods_dir, entry)
            try:
                with open(os.path.join(pod_dir, "pod.json")) as f:
                    ident = json.load(f)
                with open(os.path.join(pod_dir, "run", FREEZE_LOG)) as f:
                    lines = f.read().splitlines()
            except (FileNotFoundError, ValueError):
                continue
            for line in lines:
                parts = line.split(" ", 3)
                if len(parts) != 4:
                    continue
                stamp, op, result, path = parts
                records.append({
                    "time": int(stamp) if stamp.isdigit() else 0,
                    "namespace": ident["namespace"],
                    "pod": ident["pod"],
                    "container": ident["container"],
                    "op": op,
                    "path": path,
                    "ok": result == "ok",
                })
        # "time": nanoseconds since the epoch, the clock of a snapshot copy's creationTime.
        records.sort(key=lambda r: r["time"])
        return records

    def clear_freeze_log(self) -> None:
        for entry in os.listdir(self.pods_dir):
            for name in (FREEZE_LOG, "fsfreeze.frozen"):
                try:
                    os.unlink(os.path.join(self.pods_dir, entry, "run", name))
                except FileNotFoundError:
                    pass

    # -- per pod container ----------------------------------------------------

    def pod_dir(self, target: ExecTarget) -> str:
        """State kept per pod container: its root and the stand-in's records.

        Keyed by the pod's /tmp folder, which the core makes per pod
        incarnation, so a pod made again under the same name starts clean."""
        key = hashlib.sha256(
            f"{os.path.abspath(target.tmp_dir)}\0{target.container}".encode()).hexdigest()[:20]
        d = os.path.join(self.pods_dir, key)
        if not os.path.isdir(d):
            os.makedirs(os.path.join(d, "root"), exist_ok=True)
            os.makedirs(os.path.join(d, "run"), exist_ok=True)
            with open(os.path.join(d, "pod.json"), "w") as f:
                json.dump({"namespace": target.namespace, "pod": target.pod,
                           "container": target.container, "tmp": target.tmp_dir}, f)
        return d


@dataclass
class _Layer:
    target: str        # absolute path inside the sandbox
    source: str        # host path; for a symlink the link text
    kind: str          # "dir", "file", "symlink", "proc", "dev" or "devbind"
    read_only: bool = False


@dataclass
class Sandbox:
    """The view of one pod container, as bwrap arguments and as a path resolver."""

    host: SandboxHost
    target: ExecTarget
    layers: List[_Layer] = field(default_factory=list)

    def __post_init__(self):
        t = self.target
        self.state_dir = self.host.pod_dir(t)
        self.root_dir = os.path.join(self.state_dir, "root")
        self.run_dir = os.path.join(self.state_dir, "run")
        os.makedirs(t.tmp_dir, exist_ok=True)
        # An image's /tmp is open to every user, as a container running as any uid expects.
        os.chmod(t.tmp_dir, 0o1777)
        capable = os.path.join(self.run_dir, FREEZE_CAPABLE)
        if t.sys_admin:
            open(capable, "a").close()
        elif os.path.exists(capable):
            os.unlink(capable)
        # In mount order: a later layer covers an earlier one.
        L = self.layers
        L.append(_Layer("/", self.root_dir, "dir"))
        L.append(_Layer("/usr", "/usr", "dir", True))
        for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            if os.path.isdir("/usr/" + name):
                L.append(_Layer("/" + name, "usr/" + name, "symlink"))
                self._ensure_link(name, "usr/" + name)
        L.append(_Layer("/proc", "", "proc"))
        L.append(_Layer("/dev", "", "dev"))
        L.append(_Layer("/tmp", t.tmp_dir, "dir"))
        for name in ("passwd", "group", "nsswitch.conf"):
            L.append(_Layer("/etc/" + name, os.path.join(self.host.etc_dir, name), "file", True))
        for name in HOST_ETC:
            p = "/etc/" + name
            if os.path.exists(p):
                L.append(_Layer(p, p, "dir" if os.path.isdir(p) else "file", True))
        self._shadow_machine_folders(t.mounts)
        # Covers /sbin/fsfreeze too, /sbin being a link into /usr.
        standin_at = "/usr/sbin/fsfreeze" if os.path.exists("/usr/sbin/fsfreeze") \
            else "/usr/local/sbin/fsfreeze"
        L.append(_Layer(standin_at, self.host.standin, "file", True))
        L.append(_Layer(SANDBOX_CTL_DIR, self.host.ctl_dir, "dir", True))
        L.append(_Layer(SANDBOX_POD_DIR, self.run_dir, "dir"))
        for m in t.mounts:
            if m.kind == "image":
                # a mount point; the file system is mounted over it once the sandbox stands
                L.append(_Layer(posixpath.normpath(m.target), "", "mountpoint"))
                continue
            L.append(_Layer(posixpath.normpath(m.target), m.source,
                            "file" if m.kind in ("block", "file") else "dir", bool(m.read_only)))
        for m in t.mounts:
            self._make_parents(posixpath.normpath(m.target))
        self.devices = [m for m in t.mounts if m.kind == "block"]
        self.images = [m for m in t.mounts if m.kind == "image"]
        for i, m in enumerate(self.images):
            L.append(_Layer(f"{SANDBOX_IMAGE_DIR}/{i}", m.source, "file", bool(m.read_only)))
        if self.devices or self.images:
            if not os.path.exists(FUSE_DEVICE):
                raise SandboxError("block volumes and file-system images need " + FUSE_DEVICE + " on the machine")
            L.append(_Layer(FUSE_DEVICE, FUSE_DEVICE, "devbind"))
            L.append(_Layer(SANDBOX_BIN_DIR + "/block-devices", BLOCK_DEVICES_SOURCE, "file", True))

    def _shadow_machine_folders(self, mounts) -> None:
        """Makes room for mount points inside the machine's read-only folders (a volume at
        /usr/local/etc/app), where an image's writable root would have the runtime make them.

        The deepest folder above such a mount point that the machine has is covered, read-only,
        by a folder of the pod's own holding the same entries, each bound from the machine
        again, and the missing folders down to the mount point; bwrap then needs to make
        nothing inside a read-only mount."""
        machine = [l for l in self.layers if l.kind == "dir" and l.read_only and l.source == l.target]
        shadows = {}
        for m in mounts:
            target = posixpath.normpath(m.target)
            base = max((l for l in machine if target.startswith(l.target + "/")), default=None,
                       key=lambda l: len(l.target))
            if base is None or os.path.lexists(target):
                continue
            parent = posixpath.dirname(target)
            while not os.path.isdir(parent) or os.path.islink(parent):
                if os.path.islink(parent):
                    # a link inside the machine's folder: where it leads is no place of the pod's
                    parent = None
                    break
                parent = posixpath.dirname(parent)
            if parent is None or not (parent == base.target or parent.startswith(base.target + "/")):
                continue
            shadows.setdefault(parent, []).append((target, m.kind in ("file", "block")))
        for parent in sorted(shadows, key=lambda p: p.count("/")):
            shadow = os.path.join(self.state_dir, "shadow", parent.lstrip("/"))
            ensure_path(shadow, "dir")
            children = []
            for name in sorted(os.listdir(parent)):
                host = os.path.join(parent, name)
                if os.path.islink(host):
                    ensure_path(os.path.join(shadow, name), "link", os.readlink(host))
                    continue
                kind = "dir" if os.path.isdir(host) else "file"
                ensure_path(os.path.join(shadow, name), kind)
                children.append(_Layer(host, host, kind, True))
            for target, is_file in shadows[parent]:
                rel = [c for c in target[len(parent):].split("/") if c]
                for i in range(len(rel)):
                    last = i == len(rel) - 1
                    ensure_path(os.path.join(shadow, *rel[:i + 1]), "file" if last and is_file else "dir")
            self.layers.append(_Layer(parent, shadow, "dir", True))
            self.layers.extend(children)

    def _make_parents(self, target: str) -> None:
        """Makes the folders above a mount point in the pod's root as a container runtime
        does, open to every user (bwrap would make them for the owner alone); the first one
        that is not a plain folder there is left to bwrap."""
        path = self.root_dir
        for name in [c for c in posixpath.dirname(target).split("/") if c]:
            path = os.path.join(path, name)
            if os.path.islink(path) or (os.path.lexists(path) and not os.path.isdir(path)):
                return
            if not os.path.lexists(path):
                os.mkdir(path)
                os.chmod(path, 0o755)

    def _ensure_link(self, name: str, text: str) -> None:
        # The links live in the pod's persistent root (bwrap refuses to make
        # one that exists); a command may have removed one since.
        ensure_path(os.path.join(self.root_dir, name), "link", text)

    # -- command line ---------------------------------------------------------

    def bwrap_argv(self, command: List[str]) -> List[str]:
        t = self.target
        a = [self.host.bwrap, "--die-with-parent", "--unshare-pid", "--unshare-ipc",
             "--unshare-uts", "--hostname", t.pod[:63] or "pod"]
        if self.host.unprivileged:
            # The user namespace maps one uid: the container's own, or root.
            uid, gid = self.run_as()
            a += ["--unshare-user", "--uid", str(uid), "--gid", str(gid)]
        for layer in self.layers:
            if layer.kind == "symlink":
                continue
            elif layer.kind == "proc":
                a += ["--proc", layer.target]
            elif layer.kind == "dev":
                a += ["--dev", layer.target]
            elif layer.kind == "devbind":
                a += ["--dev-bind", layer.source, layer.target]
            elif layer.kind == "mountpoint":
                a += ["--dir", layer.target]
            else:
                a += ["--ro-bind" if layer.read_only else "--bind", layer.source, layer.target]
        a += ["--chdir", self.working_dir()]
        a += ["--cap-drop", "ALL"]
        # bwrap would make the runtime's capabilities ambient for a uid other than root, which
        # a container's user does not get.
        if not (self.host.unprivileged and self.run_as()[0] != 0):
            for cap in CONTAINER_CAPS:
                a += ["--cap-add", cap]
        if self.devices or self.images:
            # for the FUSE mounts only: block-devices drops it before the command runs
            a += ["--cap-add", "CAP_SYS_ADMIN", "--", "/usr/bin/python3", "-I", "-S",
                  SANDBOX_BIN_DIR + "/block-devices"]
            for m in self.devices:
                a += (["--ro"] if m.read_only else []) + [posixpath.normpath(m.target)]
            for i, m in enumerate(self.images):
                a += (["--ro"] if m.read_only else []) + ["--fs", f"{SANDBOX_IMAGE_DIR}/{i}",
                                                          posixpath.normpath(m.target)]
        a += ["--"] + list(command)
        return a

    def runs_as_user(self) -> bool:
        return self.target.run_as_user is not None or self.target.run_as_group is not None

    def run_as(self):
        """(uid, gid) of the container's processes; (0, 0) unless its securityContext says."""
        t = self.target
        return (t.run_as_user or 0, t.run_as_group or 0)

    def as_user(self, command: List[str]) -> List[str]:
        """The command as the container's user runs it, as the runtime starts it: with that uid
        and gid and no other group; a uid other than root keeps none of the runtime's
        capabilities. Under an unprivileged host the user namespace maps that uid itself."""
        if not self.runs_as_user() or self.host.unprivileged:
            return list(command)
        uid, gid = self.run_as()
        return ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"] + list(command)

    def working_dir(self) -> str:
        wd = self.target.working_dir or "/"
        return posixpath.normpath(wd) if wd.startswith("/") else "/" + wd

    def environ(self, tty: bool) -> Dict[str, str]:
        env = {"PATH": DEFAULT_PATH, "HOSTNAME": self.target.pod, "HOME": "/root"}
        for k, v in (self.target.env or {}).items():
            env[str(k)] = "" if v is None else str(v)
            # A Secret may have changed under a running pod; the runtime refuses such a variable
            # as it would at the container's start.
            if "\0" in env[str(k)]:
                raise SandboxError(f'invalid environment variable "{k}": value contains nul byte (\\x00)')
        if tty:
            env["TERM"] = "xterm"
        return env

    # -- executable lookup as the container runtime does it -------------------

    def _host_path(self, spath: str) -> Optional[str]:
        best = None
        for layer in self.layers:
            if layer.kind in ("symlink", "proc", "dev", "devbind", "mountpoint"):
                continue
            t = layer.target
            if spath == t or t == "/" or spath.startswith(t + "/"):
                if best is None or len(t) >= len(best.target):
                    best = layer
        if best is None:
            return None
        rest = spath[len(best.target):] if best.target != "/" else spath
        return best.source + rest if rest else best.source

    def _resolve(self, spath: str) -> Optional[str]:
        """Host path of a sandbox path after every symbolic link, or None."""
        links = {l.target: l.source for l in self.layers if l.kind == "symlink"}
        mount_points = {l.target for l in self.layers if l.kind in ("dir", "file")}
        pending = [c for c in spath.split("/") if c]
        cur = ""
        hops = 0
        while pending:
            comp = pending.pop(0)
            if comp == ".":
                continue
            if comp == "..":
                cur = posixpath.dirname(cur) if cur else ""
                if cur == "/":
                    cur = ""
                continue
            nxt = cur + "/" + comp
            link = links.get(nxt)
            if link is None and nxt not in mount_points:
                h = self._host_path(nxt)
                if h is None or not os.path.lexists(h):
                    return None
                if os.path.islink(h):
                    link = os.readlink(h)
            if link is None:
                cur = nxt
                continue
            hops += 1
            if hops > 40:
                return None
            if link.startswith("/"):
                cur = ""
            pending = [c for c in link.split("/") if c] + pending
        return self._host_path(cur or "/")

    def check_executable(self, argv0: str, env: Dict[str, str]) -> None:
        """Raise SandboxError with the runtime's words when argv0 cannot run."""
        if "/" in argv0:
            spath = argv0 if argv0.startswith("/") else posixpath.join(self.working_dir(), argv0)
            h = self._resolve(posixpath.normpath(spath))
            if h is None or not os.path.exists(h):
                raise SandboxError(f'exec: "{argv0}": stat {argv0}: no such file or directory')
            if not os.path.isfile(h) or not os.access(h, os.X_OK):
                raise SandboxError(f'exec: "{argv0}": permission denied')
            return
        for d in (env.get("PATH") or DEFAULT_PATH).split(":"):
            if not d:
                d = self.working_dir()
            if not d.startswith("/"):
                d = posixpath.join(self.working_dir(), d)
            h = self._resolve(posixpath.normpath(posixpath.join(d, argv0)))
            if h is not None and os.path.isfile(h) and os.access(h, os.X_OK):
                return
        raise SandboxError(f'exec: "{argv0}": executable file not found in $PATH')


def ensure_path(path: str, kind: str, link: str = "") -> None:
    """Makes a folder (0755, as a runtime makes one), an empty file or a symbolic link at a
    path of the pod's own, replacing what is there in its place if of another kind."""
    if kind == "link":
        try:
            if os.readlink(path) == link:
                return
        except OSError:
            pass
    elif os.path.lexists(path) and not os.path.islink(path) and os.path.isdir(path) == (kind == "dir"):
        return
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    if kind == "dir":
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o755)
    elif kind == "link":
        os.symlink(link, path)
    else:
        open(path, "a").close()


def runtime_error_text(reason: str) -> str:
    """The error a container runtime gives for an exec that could not start."""
    exec_id = secrets.token_hex(32)
    return ("error executing command in container: failed to exec in container: "
            f'failed to start exec "{exec_id}": OCI runtime exec failed: exec failed: '
            f"unable to start container process: {reason}: unknown")
