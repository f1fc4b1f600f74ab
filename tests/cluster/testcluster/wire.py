"""The websocket of one exec stream, moved off the event loop once upgraded.

The server's one Python thread would otherwise carry every byte of every exec
stream, TLS included, and be the bound of each client's rate and of several
streams at once. After aiohttp has answered the upgrade, the connection's socket
(and, over TLS, the very TLS state asyncio set up for it) is driven from threads
of the exec session: blocking system calls, TLS and the mask pass run without
the interpreter lock, so streams go on side by side. When the session is over,
the connection is handed back to asyncio, which closes it (TLS close_notify
included) as it closes any other.

The websocket is spoken here as RFC 6455 says a server speaks it: unmasked
frames out, masked frames in, pings answered, a close answered by a close,
messages reassembled from fragments.
"""

from __future__ import annotations

import asyncio
import os
import select
import socket
import ssl
import struct
import threading
from typing import Optional, Tuple

from aiohttp.http_websocket import _websocket_mask

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10

# Reads from the socket for frame headers go through a buffer of this size;
# payloads are read straight into their own buffer.
STAGE = 256 << 10

# Frames go out over TLS in pieces of this size.
TLS_PIECE = 64 << 10

# What the kernel reports for a peer that is gone or has stopped sending.
_HANGUP = select.POLLHUP | select.POLLERR | select.POLLNVAL | getattr(select, "POLLRDHUP", 0x2000)


class Gone(Exception):
    """The client went away, or the stream was stopped."""


class TooBig(Exception):
    """A message beyond the size the server accepts."""


def frame_header(opcode: int, size: int) -> bytes:
    if size < 126:
        return bytes((0x80 | opcode, size))
    if size < 1 << 16:
        return struct.pack("!BBH", 0x80 | opcode, 126, size)
    return struct.pack("!BBQ", 0x80 | opcode, 127, size)


def in_thread(loop: asyncio.AbstractEventLoop, fn, *args) -> asyncio.Future:
    """Runs fn(*args) in a thread of its own; the future settles on the loop."""
    fut = loop.create_future()

    def settle(result, exc):
        if fut.done():
            return
        if exc is not None:
            fut.set_exception(exc)
        else:
            fut.set_result(result)

    def run():
        try:
            result, exc = fn(*args), None
        except BaseException as e:      # noqa: B902 - handed to the loop as the outcome
            result, exc = None, e
        try:
            loop.call_soon_threadsafe(settle, result, exc)
        except RuntimeError:
            pass                        # the loop is closed: nobody waits any more

    threading.Thread(target=run, daemon=True, name=getattr(fn, "__name__", "exec")).start()
    return fut


class Wire:
    """The upgraded connection, driven from threads until released.

    Frames go out whole and in order from any thread (send_frame). One thread
    reads (receive). stop() wakes every thread waiting on the wire with Gone."""

    def __init__(self, fd: int, sslobj: Optional[ssl.SSLObject] = None,
                 incoming: Optional[ssl.MemoryBIO] = None, outgoing: Optional[ssl.MemoryBIO] = None,
                 max_message: int = 0):
        self.sock = socket.socket(fileno=fd)
        self.fd = self.sock.fileno()
        self.sslobj, self.incoming, self.outgoing = sslobj, incoming, outgoing
        self.max_message = max_message
        self.send_lock = threading.Lock()   # a frame is sent whole
        self.tls_lock = threading.Lock()    # one TLS state serves both directions
        self.stop_r, self.stop_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        self.stopped = False
        self.held = False                   # a stall: nothing more goes out or comes in
        self._waits = set()                 # events of threads waiting on the loop (wait_event)
        self._waits_lock = threading.Lock()
        self.broken = False                 # a send failed: nothing more goes out
        self.close_sent = False
        self.close_received: Optional[int] = None
        self._rbuf = bytearray()
        self._stage = bytearray(STAGE)
        self._net = bytearray(STAGE) if sslobj is not None else None

    # -- waiting -------------------------------------------------------------------

    def wait(self, fd: int, events: int, hangup: bool = False, timeout: Optional[float] = None) -> bool:
        """Blocks until fd is ready for `events` (True) or the timeout has passed (False).
        Raises Gone once stopped, and with hangup=True when the client has closed its
        side meanwhile."""
        p = select.poll()
        p.register(fd, events)
        p.register(self.stop_r, select.POLLIN)
        if hangup and fd != self.fd:
            p.register(self.fd, _HANGUP)
        ready = p.poll(None if timeout is None else int(timeout * 1000))
        for f, _ in ready:
            if f == self.stop_r or (f == self.fd and fd != self.fd):
                raise Gone()
        return bool(ready)

    def stop(self) -> None:
        if not self.stopped:
            with self._waits_lock:
                self.stopped = True
                waits = list(self._waits)
            for ev in waits:
                ev.set()
            try:
                os.write(self.stop_w, b"x")
            except OSError:
                pass

    def wait_event(self, ev: threading.Event) -> bool:
        """Blocks until ev is set (True) or the wire is stopped (False)."""
        with self._waits_lock:
            if self.stopped:
                return False
            self._waits.add(ev)
        try:
            ev.wait()
        finally:
            with self._waits_lock:
                self._waits.discard(ev)
        return not self.stopped

    def hold(self) -> None:
        """From now on every thread that would send or read waits until stop(), then
        gets Gone: the connection stays open, and silent both ways."""
        self.held = True

    def _wait_held(self) -> None:
        p = select.poll()
        p.register(self.stop_r, select.POLLIN)
        while not self.stopped:
            p.poll()
        raise Gone()

    def close(self) -> None:
        """Lets go of our handle of the socket (the connection stays) and the wake pipe."""
        self.stop()
        try:
            self.sock.close()
        except OSError:
            pass
        for fd in (self.stop_r, self.stop_w):
            try:
                os.close(fd)
            except OSError:
                pass

    # -- out -------------------------------------------------------------------------

    def _send_raw(self, parts, more: bool = False) -> None:
        views = [memoryview(p).cast("B") for p in parts if len(p)]
        while views:
            if self.stopped:
                raise Gone()
            try:
                n = self.sock.sendmsg(views, (), socket.MSG_MORE if more else 0)
            except (BlockingIOError, InterruptedError):
                self.wait(self.fd, select.POLLOUT)
                continue
            except OSError:
                self.broken = True
                raise Gone() from None
            while n:
                if n >= len(views[0]):
                    n -= len(views[0])
                    views.pop(0)
                else:
                    views[0] = views[0][n:]
                    n = 0

    def send_frame(self, opcode: int, *payload) -> None:
        """One frame of the payload's parts; raises Gone when it cannot go out."""
        size = sum(len(p) for p in payload)
        with self.send_lock:
            if self.held:
                self._wait_held()
            if self.broken or self.close_sent:
                raise Gone()
            if opcode == OP_CLOSE:
                self.close_sent = True
            parts = (frame_header(opcode, size),) + payload
            if self.sslobj is None:
                self._send_raw(parts)
                return
            # Encrypted a piece at a time, so that what is read, encrypted and sent
            # stays in the processor's cache.
            for p in parts:
                mv = memoryview(p).cast("B")
                for at in range(0, len(mv), TLS_PIECE):
                    with self.tls_lock:
                        try:
                            self.sslobj.write(mv[at:at + TLS_PIECE])
                            data = self.outgoing.read()
                        except ssl.SSLError:
                            self.broken = True
                            raise Gone() from None
                    self._send_raw((data,), more=at + TLS_PIECE < len(mv) or p is not parts[-1])

    def send_from_pipe(self, opcode: int, head: bytes, fd: int, size: int) -> None:
        """One frame of `head` and the next `size` bytes of the pipe fd, which holds
        them already; the kernel moves those to the socket. Plain connections only."""
        with self.send_lock:
            if self.held:
                self._wait_held()
            if self.broken or self.close_sent:
                raise Gone()
            self._send_raw((frame_header(opcode, len(head) + size), head), more=True)
            while size:
                if self.stopped:
                    raise Gone()
                try:
                    n = os.splice(fd, self.fd, size, flags=os.SPLICE_F_MOVE | os.SPLICE_F_MORE)
                except (BlockingIOError, InterruptedError):
                    self.wait(self.fd, select.POLLOUT)
                    continue
                except OSError:
                    n = 0
                if n <= 0:
                    self.broken = True
                    raise Gone()
                size -= n

    def send_close(self, code: int = 1000) -> None:
        self.send_frame(OP_CLOSE, struct.pack("!H", code))

    # -- in --------------------------------------------------------------------------

    def _recv_into(self, mv: memoryview) -> int:
        """Some bytes of the stream into mv (at least one); Gone at its end."""
        while True:
            if self.stopped:
                raise Gone()
            if self.held:
                self._wait_held()
            if self.sslobj is not None:
                with self.tls_lock:
                    try:
                        n = self.sslobj.read(len(mv), mv)
                    except ssl.SSLWantReadError:
                        n = -1
                    except (ssl.SSLError, ValueError):
                        raise Gone() from None
                if n > 0:
                    return n
                if n == 0:
                    raise Gone()
                target = memoryview(self._net)
            else:
                target = mv
            try:
                n = self.sock.recv_into(target)
            except (BlockingIOError, InterruptedError):
                self.wait(self.fd, select.POLLIN)
                continue
            except OSError:
                raise Gone() from None
            if n == 0:
                raise Gone()
            if self.sslobj is None:
                return n
            with self.tls_lock:
                self.incoming.write(target[:n])

    def _take(self, n: int) -> bytes:
        while len(self._rbuf) < n:
            mv = memoryview(self._stage)
            k = self._recv_into(mv)
            self._rbuf += mv[:k]
        out = bytes(self._rbuf[:n])
        del self._rbuf[:n]
        return out

    def _payload(self, size: int) -> bytearray:
        data = bytearray(size)
        mv = memoryview(data)
        got = min(len(self._rbuf), size)
        if got:
            mv[:got] = self._rbuf[:got]
            del self._rbuf[:got]
        while got < size:
            got += self._recv_into(mv[got:])
        return data

    def _frame(self) -> Tuple[bool, int, bytearray]:
        b0, b1 = self._take(2)
        fin, opcode, masked, size = bool(b0 & 0x80), b0 & 0x0F, bool(b1 & 0x80), b1 & 0x7F
        if size == 126:
            size = struct.unpack("!H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self._take(8))[0]
        mask = self._take(4) if masked else None
        if self.max_message and size > self.max_message:
            raise TooBig()
        data = self._payload(size)
        if mask is not None and size:
            _websocket_mask(mask, data)
        return fin, opcode, data

    def receive(self) -> Tuple[int, bytearray]:
        """The next data message (OP_TEXT or OP_BINARY, payload). Pings are answered;
        a close is answered (unless ours went first) and ends the stream with Gone,
        as does the connection's end. close_received holds the client's code."""
        message: Optional[bytearray] = None
        kind = OP_BINARY
        while True:
            if self.held:
                self._wait_held()     # not even what is already buffered comes through
            try:
                fin, opcode, data = self._frame()
            except TooBig:
                self._answer_close(1009)
                raise Gone() from None
            if opcode == OP_PING:
                self._try(lambda: self.send_frame(OP_PONG, data))
                continue
            if opcode == OP_PONG:
                continue
            if opcode == OP_CLOSE:
                self.close_received = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 1005
                self._answer_close(1000)
                raise Gone()
            if opcode in (OP_TEXT, OP_BINARY):
                message, kind = data, opcode
            elif opcode == OP_CONT and message is not None:
                message += data
                if self.max_message and len(message) > self.max_message:
                    self._answer_close(1009)
                    raise Gone()
            else:
                self._answer_close(1002)
                raise Gone()
            if fin:
                return kind, message

    def _answer_close(self, code: int) -> None:
        if not self.close_sent:
            self._try(lambda: self.send_close(code))

    @staticmethod
    def _try(fn) -> None:
        try:
            fn()
        except Gone:
            pass


def take_over(request, max_message: int):
    """Stops asyncio reading the request's connection, before the upgrade is answered.

    Answers a function that, once the answer has gone out, makes the Wire and a
    release function handing the connection back to asyncio (which then closes
    it), or None when the transport is of a kind this does not know."""
    app = request.transport
    tls = getattr(app, "_ssl_protocol", None)
    raw = tls._transport if tls is not None else app
    if raw is None or not hasattr(raw, "pause_reading") or raw.get_extra_info("socket") is None:
        return None
    raw.pause_reading()
    if tls is not None:
        app.pause_reading()

    async def wire():
        loop = asyncio.get_running_loop()
        end = loop.time() + 30
        # The answer to the upgrade must be out before a thread writes to the socket.
        while raw.get_write_buffer_size() or (tls is not None and tls._get_write_buffer_size()):
            if raw.is_closing() or loop.time() > end:
                raise Gone()
            await asyncio.sleep(0.001)
        if raw.is_closing():
            raise Gone()
        fd = os.dup(raw.get_extra_info("socket").fileno())
        if tls is not None:
            w = Wire(fd, tls._sslobj, tls._incoming, tls._outgoing, max_message)
        else:
            w = Wire(fd, max_message=max_message)

        def release():
            w.close()
            if not raw.is_closing():
                raw.resume_reading()
                if tls is not None:
                    app.resume_reading()
        return w, release

    return wire
