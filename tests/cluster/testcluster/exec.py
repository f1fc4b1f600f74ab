"""Pod exec over websocket, as the kubelet and the API server speak it.

One request runs one command in the pod container's bubblewrap sandbox (see
sandbox.py) and multiplexes its streams over one websocket:

  channel 0  stdin    client -> pod
  channel 1  stdout   pod -> client
  channel 2  stderr   pod -> client
  channel 3  status   pod -> client, a JSON Status (v4, v5) or plain text (older)
  channel 4  resize   client -> pod, {"Width": w, "Height": h}
  channel 255 close   client -> pod under v5: [255, n] half-closes stream n

v5.channel.k8s.io is what a current API server answers itself (it translates
to SPDY towards the kubelet); v4 and the older protocols are what the kubelet's
own websocket server answers. The texts of the status follow each of them.

Once upgraded, a stream's bytes move in threads of its own (see wire.py): one
reads the client's frames and feeds the command's input, one per output copies
it into frames. The event loop starts and ends the command, sends the status
and closes; it never carries the data, so streams run side by side.
"""

from __future__ import annotations

import asyncio
import base64
import errno
import fcntl
import json
import os
import re
import select
import signal
import struct
import subprocess
import termios
import threading
from dataclasses import dataclass
from typing import Dict, List, Optional

from aiohttp import web

from .sandbox import (ExecTarget, Mount, Sandbox, SandboxError, SandboxHost,
                      runtime_error_text)
from .wire import OP_BINARY, OP_TEXT, Wire, in_thread, take_over
from .wire import Gone as _Gone

__all__ = ["ExecRuntime", "ExecTarget", "Mount"]

STDIN, STDOUT, STDERR, ERROR, RESIZE, CLOSE = 0, 1, 2, 3, 4, 255

# Largest frame accepted from a client; the library sends up to 10 MiB.
MAX_MESSAGE = 64 << 20
# Largest stdout/stderr payload per frame (the kubelet's own buffer is 32 KiB; a larger one
# keeps the cluster's side of a bulk stream light), and the pipe size that feeds it.
OUT_CHUNK = 1 << 20
PIPE_SIZE = 1 << 20
# How long a finished exec waits for the client to answer its close.
CLOSE_WAIT = 60.0


@dataclass(frozen=True)
class Protocol:
    name: str
    binary: bool            # frames carry a channel byte; else text: digit + base64
    json_status: bool       # channel 3 carries a Status object; else its message on failure
    stream_close: bool      # channel 255 half-closes a stream
    translated: bool        # served by the API server itself (wraps the kubelet's texts)


PROTOCOLS = {p.name: p for p in (
    Protocol("v5.channel.k8s.io", True, True, True, True),
    Protocol("v4.channel.k8s.io", True, True, False, False),
    Protocol("v4.base64.channel.k8s.io", False, True, False, False),
    Protocol("channel.k8s.io", True, False, False, False),
    Protocol("base64.channel.k8s.io", False, False, False, False),
    Protocol("", True, False, False, False),
)}


def negotiate(header: Optional[str]) -> Optional[Protocol]:
    offered = [p.strip() for p in (header or "").split(",") if p.strip()]
    if not offered:
        return PROTOCOLS[""]
    # The API server answers v5 itself whenever it is offered; everything
    # else goes to the kubelet, which takes the client's first known one.
    if "v5.channel.k8s.io" in offered:
        return PROTOCOLS["v5.channel.k8s.io"]
    for p in offered:
        if p in PROTOCOLS and p:
            return PROTOCOLS[p]
    return None


def go_json(obj) -> bytes:
    """JSON as Go's encoding/json writes it (compact, HTML characters escaped)."""
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode("utf-8")


def success_status() -> dict:
    return {"metadata": {}, "status": "Success"}


def exit_status(proto: Protocol, command: List[str], code: int) -> dict:
    if proto.translated:
        inner = f"command terminated with exit code {code}"
    else:
        inner = f"error executing command [{' '.join(command)}], exit code {code}"
    return {"metadata": {}, "status": "Failure",
            "message": "command terminated with non-zero exit code: " + inner,
            "reason": "NonZeroExitCode",
            "details": {"causes": [{"reason": "ExitCode", "message": str(code)}]}}


def internal_status(proto: Protocol, text: str) -> dict:
    message = "Internal error occurred: " + text
    if proto.translated:
        text, message = message, "Internal error occurred: " + message
    return {"metadata": {}, "status": "Failure", "message": message,
            "reason": "InternalError", "details": {"causes": [{"message": text}]},
            "code": 500}


def status_body(code: int, reason: str, message: str) -> dict:
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": message, "reason": reason, "code": code}


def _status_response(code: int, reason: str, message: str) -> web.Response:
    return web.Response(status=code, body=go_json(status_body(code, reason, message)),
                        content_type="application/json")


def _flag(query, name: str) -> bool:
    values = query.getall(name, [])
    if not values:
        return False
    v = values[0]
    return not (v == "" or v == "0" or v.lower() == "false")


@dataclass
class _Cut:
    pod_re: "re.Pattern"
    command_re: Optional["re.Pattern"]
    after_bytes: int
    times: int
    mode: str                       # drop, close or stall
    seconds: Optional[float] = None  # how long a stall holds; None: until faults are cleared

    def matches(self, target: ExecTarget, command: List[str]) -> bool:
        names = (target.pod, f"{target.namespace}/{target.pod}")
        if not any(self.pod_re.fullmatch(n) for n in names):
            return False
        return self.command_re is None or bool(self.command_re.search(" ".join(command)))


@dataclass
class _Delay:
    """Holds the frames of the next `times` matching execs after the opening one."""
    pod_re: "re.Pattern"
    command_re: Optional["re.Pattern"]
    seconds: Optional[float]    # None: until the delays are released
    times: int
    released: bool = False      # a stream whose first frame comes after the release goes on

    matches = _Cut.matches


async def _wait_fd(fd: int, writable: bool = False, timeout: Optional[float] = None) -> None:
    loop = asyncio.get_running_loop()
    fut = loop.create_future()

    def ready():
        if not fut.done():
            fut.set_result(None)

    if writable:
        loop.add_writer(fd, ready)
    else:
        loop.add_reader(fd, ready)
    try:
        if timeout is None:
            await fut
        else:
            await asyncio.wait_for(fut, timeout)
    finally:
        if writable:
            loop.remove_writer(fd)
        else:
            loop.remove_reader(fd)


def _retrieve(task: asyncio.Future) -> None:
    # Failures of a pump show in the session's outcome; do not report them twice.
    if not task.cancelled():
        task.exception()


def _child_pids(pid: int) -> List[int]:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except (OSError, ValueError):
        return []


class _Session:
    """One exec: a sandboxed process wired to one websocket."""

    def __init__(self, rt: "ExecRuntime", request: web.Request, wire: Wire,
                 proto: Protocol, target: ExecTarget, command: List[str],
                 stdin: bool, stdout: bool, stderr: bool, tty: bool):
        self.rt, self.request, self.wire, self.proto = rt, request, wire, proto
        self.loop = asyncio.get_running_loop()
        self.target, self.command = target, command
        self.want_stdin, self.want_stdout, self.want_stderr, self.tty = stdin, stdout, stderr, tty
        self.proc: Optional[subprocess.Popen] = None
        self.in_fd: Optional[int] = None      # our end of the child's stdin (the pty master with tty)
        self.out_fds: Dict[int, int] = {}     # channel -> our end of the child's output
        self.gone = False
        self.closing = False        # our close is out: what the client still sends is dropped
        self.cut_fired = None       # the mode of the cut that ended the stream
        self.stdout_sent = 0
        self.cuts = [c for c in rt._cuts if c.matches(target, command)]
        self.delay = rt._take_delay(target, command)
        self._delay_task: Optional[asyncio.Future] = None
        self.exited: Optional[asyncio.Future] = None
        self.lingering = False
        self._killer = None
        self._inp: Optional[asyncio.Task] = None
        self.key = (target.namespace, target.pod, target.container, os.path.abspath(target.tmp_dir))

    # -- frames ---------------------------------------------------------------

    def _send(self, frame) -> None:
        """(any thread) frame: channel byte followed by payload (bytes-like)."""
        if self.gone:
            raise _Gone()
        try:
            if self.proto.binary:
                self.wire.send_frame(OP_BINARY, frame)
            else:
                text = chr(0x30 + frame[0]) + base64.b64encode(memoryview(frame)[1:]).decode("ascii")
                self.wire.send_frame(OP_TEXT, text.encode("ascii"))
        except _Gone:
            self.gone = True
            raise

    async def _send_from_loop(self, frame) -> None:
        # A client that does not read would block the sender: never the loop.
        await in_thread(self.loop, self._send, frame)

    async def _send_status(self, status: dict) -> None:
        if self.proto.json_status:
            payload = go_json(status)
        elif status.get("status") == "Success":
            return
        else:
            payload = status.get("message", "").encode("utf-8")
        await self._send_from_loop(bytes([ERROR]) + payload)

    # -- the process -------------------------------------------------------------

    def _spawn(self, sandbox: Sandbox, env: Dict[str, str]) -> None:
        command = sandbox.as_user(self.command)
        if self.tty:
            # The terminal's session must live inside the sandbox's pid
            # namespace, or a job-control shell cannot hand the terminal back.
            command = ["/usr/bin/setsid", "--ctty", "--wait", "--"] + command
        argv = sandbox.bwrap_argv(command)
        close_after = []
        try:
            if self.tty:
                master, slave = os.openpty()
                close_after.append(slave)
                os.set_blocking(master, False)
                self.in_fd = master
                self.out_fds[STDOUT] = master
                self.proc = subprocess.Popen(
                    argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                    start_new_session=True)
                return
            std = {}
            if self.want_stdin:
                r, w = os.pipe2(os.O_CLOEXEC)
                close_after.append(r)
                self.in_fd = w
                std["stdin"] = r
            else:
                std["stdin"] = subprocess.DEVNULL
            for ch, name, wanted in ((STDOUT, "stdout", self.want_stdout),
                                     (STDERR, "stderr", self.want_stderr)):
                if wanted:
                    r, w = os.pipe2(os.O_CLOEXEC)
                    close_after.append(w)
                    self.out_fds[ch] = r
                    std[name] = w
                else:
                    std[name] = subprocess.DEVNULL
            for fd in [self.in_fd] + list(self.out_fds.values()):
                if fd is None:
                    continue
                os.set_blocking(fd, False)
                try:
                    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
                except OSError:
                    pass
            self.proc = subprocess.Popen(argv, env=env, start_new_session=True, **std)
        finally:
            for fd in close_after:
                os.close(fd)

    def kill(self) -> None:
        """Kill the command and everything it started.

        Killing the sandbox's first process ends its pid namespace, so every
        process in it dies; bwrap, still alive, reaps it and exits. Killing
        bwrap itself instead would leave that process to the machine's init."""
        p = self.proc
        if p is None or p.poll() is not None:
            return
        inner = _child_pids(p.pid)
        for pid in inner:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not inner:
            self._kill_group()
        elif self._killer is None:
            # bwrap exits as soon as it has reaped; if not, end it too.
            self._killer = asyncio.get_running_loop().call_later(2.0, self._kill_group)

    def _kill_group(self) -> None:
        p = self.proc
        if p is None or p.poll() is not None:
            return
        for fn in (lambda: os.killpg(p.pid, signal.SIGKILL), p.kill):
            try:
                fn()
            except (ProcessLookupError, PermissionError):
                pass

    async def _wait_exit(self) -> int:
        p = self.proc
        try:
            pidfd = os.pidfd_open(p.pid)
        except OSError:
            pidfd = None
        try:
            while p.poll() is None:
                if pidfd is not None:
                    await _wait_fd(pidfd)
                else:
                    await asyncio.sleep(0.05)
        finally:
            if pidfd is not None:
                os.close(pidfd)
        rc = p.returncode
        return 128 - rc if rc < 0 else rc

    def _close_fd(self, fd: Optional[int]) -> None:
        if fd is None:
            return
        try:
            os.close(fd)
        except OSError:
            pass

    def _close_stdin(self) -> None:
        if self.in_fd is None:
            return
        if self.tty:
            try:
                os.write(self.in_fd, b"\x04")
            except OSError:
                pass
            return  # the master also carries the output
        self._close_fd(self.in_fd)
        self.in_fd = None

    def _close_all_fds(self) -> None:
        fds = set(self.out_fds.values())
        if self.in_fd is not None:
            fds.add(self.in_fd)
        self.out_fds.clear()
        self.in_fd = None
        for fd in fds:
            self._close_fd(fd)

    # -- pumps (each in a thread of its own) --------------------------------------------

    def _pump_out(self, ch: int, fd: int) -> None:
        """Copy one output of the child into frames until its end."""
        if self.wire.sslobj is None and self.proto.binary and not self.tty and not self.cuts:
            self._splice_out(ch, fd)
            return
        buf = bytearray(OUT_CHUNK + 1)
        buf[0] = ch
        mv = memoryview(buf)
        while True:
            try:
                n = os.readv(fd, [mv[1:]])
            except BlockingIOError:
                self.wire.wait(fd, select.POLLIN)
                continue
            except OSError as e:
                if e.errno == errno.EIO:      # pty: every holder of the slave is gone
                    return
                raise
            if n == 0:
                return
            if not self.want_stdout and ch == STDOUT:
                continue    # a terminal nobody asked to see: keep it drained
            frame = mv[:n + 1]
            if self.delay is not None:
                self._on_loop(self._hold_first_frame)
            if ch == STDOUT and self.cuts:
                if self._maybe_cut(frame):
                    return
                self.stdout_sent += n
            self._send(frame)

    def _splice_out(self, ch: int, fd: int) -> None:
        """_pump_out over plain HTTP: the bytes go from the pipe to the socket in the
        kernel, a frame of what the pipe holds at a time."""
        head = bytes([ch])
        poll = select.poll()
        poll.register(fd, select.POLLIN)
        while True:
            n = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
            if n == 0:
                if any(ev & select.POLLHUP and not ev & select.POLLIN for _, ev in poll.poll(0)):
                    return      # every writer is gone and the pipe is empty
                self.wire.wait(fd, select.POLLIN)
                continue
            if self.gone:
                raise _Gone()
            if self.delay is not None:
                self._on_loop(self._hold_first_frame)
            try:
                self.wire.send_from_pipe(OP_BINARY, head, fd, min(n, OUT_CHUNK))
            except _Gone:
                self.gone = True
                raise

    def _maybe_cut(self, frame) -> bool:
        n = len(frame) - 1
        live = [c for c in self.cuts if c.times > 0 and self.stdout_sent + n > c.after_bytes]
        if not live:
            return False
        cut = min(live, key=lambda c: c.after_bytes)
        cut.times -= 1
        keep = max(0, cut.after_bytes - self.stdout_sent)
        if keep:
            self._send(frame[:keep + 1])
        self.cut_fired = cut.mode
        if cut.mode == "stall":
            self.wire.hold()
            try:
                self._on_loop(lambda: self._stall(cut))
            except _Gone:
                pass
            return True
        self.loop.call_soon_threadsafe(self.kill)
        if cut.mode == "drop":
            # The connection ends (TCP and TLS) once the bytes above are out, with no
            # websocket close: the session closes it as soon as the pumps have stopped.
            self.gone = True
        return True

    def _stall_at_open(self) -> Optional[_Cut]:
        """A stall cut at zero bytes holds the stream before its first frame."""
        for cut in self.cuts:
            if cut.mode == "stall" and cut.after_bytes == 0 and cut.times > 0:
                cut.times -= 1
                return cut
        return None

    async def _stall(self, cut: _Cut) -> None:
        """Hold the connection open with no frame either way, as a pod (or a node) that
        stopped answering does: nothing is sent, nothing more is read from the socket.
        When the stall ends (faults cleared, its seconds passed, the cluster stopping)
        the connection is dropped without a close and the command killed."""
        self.cut_fired = "stall"
        self.wire.hold()
        try:
            await asyncio.wait_for(self.rt._stalls_released.wait(), cut.seconds)
        except asyncio.TimeoutError:
            pass
        finally:
            # The stream's threads end with Gone; run() drops the connection.
            self.gone = True
            self.wire.stop()
            self.kill()

    def _on_loop(self, make) -> None:
        """(a stream's thread) Runs the coroutine make() on the event loop and waits for
        its end. When the stream is stopped first, the coroutine is cancelled and this
        raises Gone: a thread must never outlive its stream waiting on the loop."""
        done = threading.Event()
        box = {}

        def start():
            task = box["task"] = self.loop.create_task(make())
            task.add_done_callback(lambda _: done.set())

        self.loop.call_soon_threadsafe(start)
        if not self.wire.wait_event(done):
            self.loop.call_soon_threadsafe(lambda: box["task"].cancel())
            raise _Gone()
        box["task"].result()

    async def _hold_first_frame(self) -> None:
        """The first frame after the opening one waits out the delay, and with it every
        channel's (a status included): none overtakes another."""
        if self.delay is None:
            return
        if self._delay_task is None:
            self._delay_task = asyncio.ensure_future(self.rt._delay_over(self.delay))
        await asyncio.shield(self._delay_task)
        self.delay = None

    def _write_stdin(self, data) -> None:
        mv = memoryview(data)
        while mv and self.in_fd is not None:
            try:
                n = os.write(self.in_fd, mv)
            except BlockingIOError:
                # The command does not read: the client may leave, or we close, meanwhile.
                if self.closing:
                    return
                self.wire.wait(self.in_fd, select.POLLOUT, hangup=True, timeout=1.0)
                continue
            except (BrokenPipeError, OSError):
                # The command no longer reads its input: drop the rest.
                if not self.tty:
                    self._close_fd(self.in_fd)
                    self.in_fd = None
                return
            mv = mv[n:]

    def _resize(self, text: str) -> None:
        self._resize_buf = getattr(self, "_resize_buf", "") + text
        dec = json.JSONDecoder()
        while True:
            s = self._resize_buf.lstrip()
            if not s:
                self._resize_buf = ""
                return
            try:
                size, end = dec.raw_decode(s)
            except ValueError:
                self._resize_buf = s
                return
            self._resize_buf = s[end:]
            if self.tty and self.in_fd is not None and isinstance(size, dict):
                w, h = int(size.get("Width") or 0), int(size.get("Height") or 0)
                try:
                    fcntl.ioctl(self.in_fd, termios.TIOCSWINSZ, struct.pack("HHHH", h, w, 0, 0))
                except OSError:
                    pass

    def _pump_in(self) -> None:
        """Read client frames until the client closes; feed stdin and resizes."""
        while True:
            try:
                kind, data = self.wire.receive()
            except _Gone:
                return   # closed, ended or broken: the client is done
            if self.closing or not data or self.wire.held:
                continue    # (held: a stall began meanwhile; the next receive ends)
            if kind == OP_TEXT and not self.proto.binary:
                ch = data[0] - 0x30
                try:
                    payload = base64.b64decode(bytes(data[1:]))
                except ValueError:
                    continue
            else:
                # (A text frame on a binary protocol carries its bytes as they are.)
                ch, payload = data[0], memoryview(data)[1:]
            if ch == STDIN:
                if self.want_stdin and len(payload):
                    self._write_stdin(payload)
            elif ch == RESIZE:
                self._resize(bytes(payload).decode("utf-8", "replace"))
            elif ch == CLOSE and self.proto.stream_close:
                if len(payload) and payload[0] == STDIN:
                    self._close_stdin()

    # -- the whole exec ------------------------------------------------------------

    async def run(self, release) -> None:
        """The exec; at its end the connection goes back to asyncio (release) to be closed."""
        self._threads = []
        try:
            stall = self._stall_at_open()
            if stall is not None:
                await self._stall(stall)
            else:
                await self._run()
        finally:
            await self._halt(self._threads)
            t = self.request.transport
            if self.cut_fired == "stall" and t is not None:
                t.abort()       # dropped: neither a websocket close nor a TLS one
            release()
            if self.cut_fired == "drop" and t is not None:
                t.close()

    async def _halt(self, futs) -> None:
        """Stops the stream's threads and waits until they have let go of every fd."""
        pending = [f for f in futs if not f.done()]
        if pending:
            self.wire.stop()
            await asyncio.wait(pending)

    async def _run(self) -> None:
        first = STDOUT if self.want_stdout else STDERR if self.want_stderr else ERROR
        try:
            await self._send_from_loop(bytes([first]))
        except _Gone:
            return
        await self.rt._wait_lingering(self.key)

        try:
            sandbox = Sandbox(self.rt.host, self.target)
            env = sandbox.environ(self.tty)
            sandbox.check_executable(self.command[0], env)
            self._spawn(sandbox, env)
        except (SandboxError, OSError) as e:
            self._close_all_fds()
            reason = str(e) if isinstance(e, SandboxError) else (e.strerror or str(e))
            await self._finish(internal_status(self.proto, runtime_error_text(reason)))
            return

        self.rt._sessions.add(self)
        loop = self.loop
        self.exited = loop.create_task(self._wait_exit())
        outs = [in_thread(loop, self._pump_out, ch, fd) for ch, fd in self.out_fds.items()]
        inp = self._inp = in_thread(loop, self._pump_in)
        self._threads = outs + [inp]
        for task in outs + [inp, self.exited]:
            task.add_done_callback(_retrieve)
        try:
            code = await self._serve(outs, inp)
            if code is not None:
                await self._finish(success_status() if code == 0 else
                                   exit_status(self.proto, self.command, code))
            else:
                if self.cut_fired == "close" and not self.gone:
                    await self._close_ws()
                self.gone = True
                await self._detach(outs, inp)
        finally:
            # The pumps must have let go of their fds before those are closed and
            # their numbers handed out again.
            await self._halt(outs + [inp])
            if not self.lingering:
                self.kill()
                self._close_all_fds()
                self.rt._sessions.discard(self)

    async def _serve(self, outs, inp) -> Optional[int]:
        """The command's exit code once its output has all been sent, or None
        when the client left or the stream was cut first."""
        if outs:
            outputs = asyncio.gather(*outs)
            outputs.add_done_callback(lambda f: f.cancelled() or f.exception())
            done, _ = await asyncio.wait({inp, outputs}, return_when=asyncio.FIRST_COMPLETED)
            if outputs not in done:
                return None
            exc = outputs.exception()
            if isinstance(exc, _Gone):
                return None
            if exc is not None:
                raise exc
        if self.gone or self.cut_fired:
            return None
        # The output has ended; the command may still be running.
        done, _ = await asyncio.wait({inp, self.exited}, return_when=asyncio.FIRST_COMPLETED)
        if self.exited not in done or self.gone:
            return None
        return self.exited.result()

    async def _finish(self, status: dict) -> None:
        if self.delay is not None:
            await self._hold_first_frame()
        try:
            await self._send_status(status)
        except _Gone:
            return
        await self._close_ws()

    async def _close_ws(self) -> None:
        """Send the websocket close, then read until the client's close.

        Closing the connection while the client still sends (stdin it has not
        noticed is no longer wanted) would make the kernel reset it and throw
        away output still on its way: the input thread reads on, dropping what
        comes, until the client's close."""
        self.closing = True
        try:
            await in_thread(self.loop, self.wire.send_close, 1000)
        except _Gone:
            return
        if self._inp is None:       # the command never started: nobody reads yet
            self._inp = in_thread(self.loop, self._pump_in)
            self._threads.append(self._inp)
        if not self._inp.done():
            await asyncio.wait([self._inp], timeout=CLOSE_WAIT)

    async def _detach(self, outs, inp) -> None:
        """The client is gone: end the command as a kubelet would."""
        await self._halt(outs + [inp])
        # Closing our ends gives the command EOF on its input and EPIPE on output.
        self._close_all_fds()
        if self.exited.done() or self.cut_fired or not self.want_stdin or self.tty:
            # (A terminal's hang-up ends its shell anyway.)
            self.kill()
            await asyncio.shield(self.exited)
            return
        # A command fed through a stdin pipe (dd, tar) may still hold data to
        # write out: give it time, and make later execs in the pod wait for it.
        self.lingering = True
        self.rt._linger(self)


class ExecRuntime:
    """Runs the exec requests of one test cluster."""

    def __init__(self, state_dir: str, linger_seconds: float = 30.0):
        self.host = SandboxHost(os.path.join(state_dir, "exec"))
        self.linger_seconds = linger_seconds
        self._cuts: List[_Cut] = []
        self._sessions = set()
        self._delays: List[_Delay] = []
        self._delays_released = asyncio.Event()
        self._lingering: Dict[tuple, set] = {}
        self._background = set()
        self._stalls_released = asyncio.Event()

    async def handle(self, request: web.Request, target: ExecTarget) -> web.StreamResponse:
        q = request.query
        command = q.getall("command", [])
        stdin, stdout, stderr, tty = (_flag(q, n) for n in ("stdin", "stdout", "stderr", "tty"))
        if tty and stderr:
            stderr = False    # a terminal has one output; the kubelet drops stderr
        if request.headers.get("Upgrade", "").lower() != "websocket":
            return _status_response(400, "BadRequest", "Upgrade request required")
        if not (stdin or stdout or stderr):
            return _status_response(400, "BadRequest",
                                    "you must specify at least 1 of stdin, stdout, stderr")
        if not command or not command[0]:
            return _status_response(400, "BadRequest",
                                    "you must specify at least one command for the container")
        proto = negotiate(request.headers.get("Sec-WebSocket-Protocol"))
        if proto is None:
            return _status_response(400, "BadRequest",
                                    "requested protocol(s) are not supported: "
                                    f"{request.headers.get('Sec-WebSocket-Protocol')}")
        ws = web.WebSocketResponse(protocols=(proto.name,) if proto.name else (),
                                   compress=False, max_msg_size=MAX_MESSAGE, autoping=True)
        # Nothing the client sends after the upgrade may reach aiohttp: the stream's
        # threads read it (wire.py).
        wire_of = take_over(request, MAX_MESSAGE)
        if wire_of is None:
            return _status_response(500, "InternalError", "exec needs a socket transport")
        await ws.prepare(request)
        # aiohttp sends nothing more on this connection, not even its close.
        ws._closed = True
        try:
            wire, release = await wire_of()
        except _Gone:
            return ws
        session = _Session(self, request, wire, proto, target, command, stdin, stdout, stderr, tty)
        # The session outlives a cancelled handler: it notices a lost client
        # itself, and a command fed through stdin may still have to finish.
        task = asyncio.get_running_loop().create_task(session.run(release))
        self._background.add(task)
        task.add_done_callback(self._background.discard)
        await asyncio.shield(task)
        return ws

    # -- detached commands ---------------------------------------------------------

    def _linger(self, session: _Session) -> None:
        futs = self._lingering.setdefault(session.key, set())
        fut = session.exited
        futs.add(fut)

        async def watch():
            try:
                await asyncio.wait_for(asyncio.shield(fut), self.linger_seconds)
            except asyncio.TimeoutError:
                session.kill()
                await fut
            finally:
                futs.discard(fut)
                self._sessions.discard(session)

        task = asyncio.get_running_loop().create_task(watch())
        self._background.add(task)
        task.add_done_callback(self._background.discard)

    async def _wait_lingering(self, key: tuple) -> None:
        futs = list(self._lingering.get(key, ()))
        if futs:
            await asyncio.wait(futs, timeout=self.linger_seconds + 5)

    # -- faults and observation --------------------------------------------------

    def add_cut(self, pod_regex: str, after_bytes: int, times: int = 1,
                command_regex: Optional[str] = None, mode: str = "drop",
                seconds: Optional[float] = None) -> None:
        """Cut the stdout of the next `times` matching execs after `after_bytes` bytes.

        pod_regex must match the pod name or "namespace/pod" whole; command_regex,
        when given, must match somewhere in the command joined by blanks. The
        stream ends without a status: "drop" ends the connection without a
        websocket close, "close" with a normal close. "stall" keeps the connection
        open but sends nothing more and reads nothing more (with after_bytes 0:
        from the handshake on, before any frame and without starting the command)
        until faults are cleared or `seconds` have passed; then it drops the
        connection and kills the command."""
        if mode not in ("drop", "close", "stall"):
            raise ValueError("mode must be drop, close or stall")
        self._cuts.append(_Cut(re.compile(pod_regex),
                               re.compile(command_regex) if command_regex else None,
                               int(after_bytes), int(times), mode,
                               None if seconds is None else float(seconds)))

    def clear_faults(self) -> None:
        self._cuts.clear()
        self._release_stalls()
        self.host.set_freeze_failure(False)

    def _release_stalls(self) -> None:
        # Stalls waiting now end; later ones wait for the next release.
        self._stalls_released.set()
        self._stalls_released = asyncio.Event()

    def freeze_log(self) -> list:
        return self.host.freeze_log()

    def clear_freeze_log(self) -> None:
        self.host.clear_freeze_log()

    def set_freeze_failure(self, fail: bool, exit_code: int = 1) -> None:
        self.host.set_freeze_failure(fail, exit_code)

    def running(self) -> int:
        """Commands still running (attached or lingering)."""
        return sum(1 for s in self._sessions if s.proc is not None and s.proc.poll() is None)

    def add_delay(self, pod_regex: str, seconds: Optional[float] = None, times: int = 1,
                  command_regex: Optional[str] = None) -> None:
        """Hold the output of the next `times` matching execs (pod and command matched as
        for cuts) before its first frame, for `seconds` or, with None, until the delays
        are released; the command runs meanwhile, as a slow node's would."""
        self._delays.append(_Delay(re.compile(pod_regex),
                                   re.compile(command_regex) if command_regex else None,
                                   None if seconds is None else float(seconds), int(times)))

    def release_delays(self) -> None:
        """Forget the delay rules and let every held stream go on, and those whose first
        frame is still to come."""
        for d in self._delays:
            d.released = True
        self._delays.clear()
        self._delays_released.set()
        self._delays_released = asyncio.Event()

    def _take_delay(self, target: ExecTarget, command: List[str]) -> Optional[_Delay]:
        for d in self._delays:
            if d.times > 0 and d.matches(target, command):
                d.times -= 1
                return d
        return None

    async def _delay_over(self, delay: _Delay) -> None:
        if delay.released:
            return
        try:
            await asyncio.wait_for(self._delays_released.wait(), delay.seconds)
        except asyncio.TimeoutError:
            pass

    async def shutdown(self) -> None:
        """Kill every command; their clients get the status of a killed command."""
        self._release_stalls()
        for s in list(self._sessions):
            s.kill()
        if self._background:
            await asyncio.wait(list(self._background), timeout=5)
        for task in list(self._background):
            task.cancel()
        if self._background:
            await asyncio.wait(list(self._background), timeout=5)
