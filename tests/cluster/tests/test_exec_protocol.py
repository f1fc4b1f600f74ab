"""The exec channel protocols and the pod sandbox, frame by frame.

These talk websocket directly to the exec module behind a minimal server
(exec_fixture.py), so that every byte of every frame can be checked. Real
clients (kubectl, python3-kubernetes) are in test_exec_fidelity.py.
"""

import asyncio
import base64
import hashlib
import json
import os
import re
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import aiohttp  # noqa: E402

from exec_fixture import TOKEN, ExecFixture  # noqa: E402
from testcluster.exec import Mount  # noqa: E402

V4, V5 = "v4.channel.k8s.io", "v5.channel.k8s.io"

FX = None
PLAIN = None     # the same server on plain HTTP, started by the tests that need it


def setUpModule():
    global FX
    # aiohttp's client leaves TLS sockets of closed websockets to the garbage
    # collector; the noise says nothing about the server under test.
    warnings.filterwarnings("ignore", category=ResourceWarning)
    FX = ExecFixture().start()
    FX.add_pod("ns1", "p1")


def tearDownModule():
    FX.stop()
    if PLAIN is not None:
        PLAIN.stop()


class Result:
    def __init__(self):
        self.frames = []          # (channel, payload bytes) in arrival order; text frames decoded
        self.text_frames = []
        self.protocol = None
        self.close_code = None

    def channel(self, ch) -> bytes:
        return b"".join(p for c, p in self.frames if c == ch)

    @property
    def status(self):
        raw = self.channel(3)
        return json.loads(raw) if raw else None


async def _exec(pod, command, proto=V4, stdin=False, stdout=True, stderr=True, tty=False,
                send=(), close_after_send=False, ns="ns1", query=None, on_first=None, fx=None):
    fx = fx or FX
    if query is None:
        q = [("stdin", str(stdin).lower()), ("stdout", str(stdout).lower()),
             ("stderr", str(stderr).lower()), ("tty", str(tty).lower())]
        q += [("command", c) for c in command]
        url = f"{fx.url}/api/v1/namespaces/{ns}/pods/{pod}/exec"
        params = q
    else:
        url = f"{fx.url}/api/v1/namespaces/{ns}/pods/{pod}/exec?{query}"
        params = None
    res = Result()
    protocols = [proto] if isinstance(proto, str) else list(proto)
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(url, params=params, protocols=protocols,
                                headers={"Authorization": f"Bearer {TOKEN}"},
                                ssl=fx.ssl_context(), max_msg_size=0, autoclose=True) as ws:
            res.protocol = ws.protocol
            for item in send:
                if isinstance(item, str):
                    await ws.send_str(item)
                else:
                    await ws.send_bytes(item)
            if close_after_send:
                await ws.close()
                res.close_code = ws.close_code
                return res
            async for m in ws:
                if m.type == aiohttp.WSMsgType.BINARY:
                    res.frames.append((m.data[0], m.data[1:]))
                    if on_first is not None and len(res.frames) == 1:
                        await on_first(ws)
                elif m.type == aiohttp.WSMsgType.TEXT:
                    res.text_frames.append(m.data)
                    res.frames.append((ord(m.data[0]) - 48, base64.b64decode(m.data[1:])))
            res.close_code = ws.close_code
    return res


def run_exec(*args, **kwargs) -> Result:
    return asyncio.run(_exec(*args, **kwargs))


def wait_for(pred, what, limit=20.0):
    """Waits for a state the server reaches on its own (a process reaped)."""
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            raise AssertionError(f"never happened: {what}")
        time.sleep(0.05)


def exit_json(cmd_text, code):
    return ('{"metadata":{},"status":"Failure","message":"command terminated with non-zero exit '
            f'code: {cmd_text}","reason":"NonZeroExitCode","details":{{"causes":[{{"reason":"ExitCode",'
            f'"message":"{code}"}}]}}}}').encode()


class StatusChannel(unittest.TestCase):
    CASES = [
        # name, protocol, command, expected bytes on channel 3 (None: no status frame)
        ("v4 success", V4, ["true"], b'{"metadata":{},"status":"Success"}'),
        ("v5 success", V5, ["true"], b'{"metadata":{},"status":"Success"}'),
        ("v4 exit code", V4, ["sh", "-c", "exit 3"],
         exit_json("error executing command [sh -c exit 3], exit code 3", 3)),
        ("v4 exit code, html characters escaped as Go does", V4, ["sh", "-c", "echo a>&2 && exit 2"],
         exit_json("error executing command [sh -c echo a\\u003e\\u00262 \\u0026\\u0026 exit 2], "
                   "exit code 2", 2)),
        ("v5 exit code through the API server", V5, ["sh", "-c", "exit 3"],
         exit_json("command terminated with exit code 3", 3)),
        ("v4.base64 exit code", "v4.base64.channel.k8s.io", ["sh", "-c", "exit 5"],
         exit_json("error executing command [sh -c exit 5], exit code 5", 5)),
        ("channel.k8s.io success sends nothing", "channel.k8s.io", ["true"], None),
        ("channel.k8s.io failure sends the message", "channel.k8s.io", ["sh", "-c", "exit 4"],
         b"command terminated with non-zero exit code: error executing command [sh -c exit 4], exit code 4"),
        ("base64.channel.k8s.io failure", "base64.channel.k8s.io", ["false"],
         b"command terminated with non-zero exit code: error executing command [false], exit code 1"),
        ("killed by a signal", V4, ["sh", "-c", "kill -9 $$"],
         exit_json("error executing command [sh -c kill -9 $$], exit code 137", 137)),
    ]

    def test_status_frames(self):
        for name, proto, cmd, want in self.CASES:
            with self.subTest(name):
                r = run_exec("p1", cmd, proto=proto)
                self.assertEqual(r.protocol, proto, name)
                got = r.channel(3) if any(c == 3 for c, _ in r.frames) else None
                self.assertEqual(got, want, name)
                if want is not None:
                    self.assertEqual(r.frames[-1][0], 3, name)
                self.assertEqual(r.close_code, 1000, name)
                self.assertEqual(bool(r.text_frames), "base64" in proto, name)

    def test_command_that_cannot_start(self):
        cases = [
            ("not on the search path", ["nosuchcommand"], V4,
             'exec: "nosuchcommand": executable file not found in $PATH'),
            ("missing path", ["/no/such/file"], V4,
             'exec: "/no/such/file": stat /no/such/file: no such file or directory'),
            ("a directory", ["/usr"], V4, 'exec: "/usr": permission denied'),
            ("through the API server", ["nosuchcommand"], V5,
             'exec: "nosuchcommand": executable file not found in $PATH'),
        ]
        for name, cmd, proto, reason in cases:
            with self.subTest(name):
                st = run_exec("p1", cmd, proto=proto).status
                self.assertEqual(st["reason"], "InternalError", name)
                self.assertEqual(st["code"], 500, name)
                self.assertEqual(list(st), ["metadata", "status", "message", "reason", "details", "code"])
                prefix = "Internal error occurred: " * (2 if proto == V5 else 1)
                self.assertRegex(st["message"], "^" + re.escape(prefix) +
                                 r"error executing command in container: failed to exec in container: "
                                 r'failed to start exec "[0-9a-f]{64}": OCI runtime exec failed: '
                                 r"exec failed: unable to start container process: " +
                                 re.escape(reason) + ": unknown$", name)

    def test_first_frame_announces_the_lowest_output_channel(self):
        cases = [("stdout", dict(stdout=True, stderr=True), 1),
                 ("stderr only", dict(stdout=False, stderr=True), 2),
                 ("stdin only", dict(stdout=False, stderr=False, stdin=True), 3)]
        for name, flags, ch in cases:
            with self.subTest(name):
                r = run_exec("p1", ["true"], **flags)
                self.assertEqual(r.frames[0], (ch, b""), name)

    def test_protocol_negotiation(self):
        cases = [("v5 wins when offered", ["v4.channel.k8s.io", V5], V5),
                 ("first known of the client's list", ["v9.channel.k8s.io", "channel.k8s.io", V4],
                  "channel.k8s.io"),
                 ("v4 alone", [V4], V4)]
        for name, offered, want in cases:
            with self.subTest(name):
                self.assertEqual(run_exec("p1", ["true"], proto=offered).protocol, want, name)


class Streams(unittest.TestCase):
    def test_output_then_status(self):
        r = run_exec("p1", ["sh", "-c", "head -c 3000000 /dev/zero; echo done >&2; exit 4"])
        self.assertEqual(len(r.channel(1)), 3000000)
        self.assertEqual(r.channel(2), b"done\n")
        self.assertEqual(r.frames[-1][0], 3)
        self.assertEqual(r.status["details"]["causes"][0]["message"], "4")

    def test_large_output_keeps_its_order(self):
        r = run_exec("p1", ["seq", "1", "2000000"])
        want = "".join(f"{i}\n" for i in range(1, 2000001)).encode()
        self.assertEqual(r.channel(1), want)
        self.assertLessEqual(max(len(p) for c, p in r.frames), 1 << 20)

    def test_sixteen_mib_frames_in(self):
        data = os.urandom(16 << 20)
        digest = hashlib.sha256(data * 2).hexdigest().encode()
        cases = [
            # v4: no end of input but the socket's close; head stops by itself
            ("v4", V4, [b"\x00" + data, b"\x00" + data], ["sh", "-c", f"head -c {32 << 20} | sha256sum"]),
            # v5: the client half-closes stdin
            ("v5", V5, [b"\x00" + data, b"\x00" + data, b"\xff\x00"], ["sh", "-c", "sha256sum"]),
        ]
        for name, proto, frames, cmd in cases:
            with self.subTest(name):
                r = run_exec("p1", cmd, proto=proto, stdin=True, send=frames)
                self.assertEqual(r.channel(1), digest + b"  -\n", name)
                self.assertEqual(r.status["status"], "Success", name)

    def test_text_frames_on_a_binary_protocol(self):
        # python3-kubernetes sends str data as text frames
        r = run_exec("p1", ["head", "-c", "5"], stdin=True, send=["\x00hello"])
        self.assertEqual(r.channel(1), b"hello")

    def test_base64_protocol_input(self):
        frame = "0" + base64.b64encode(b"abc").decode()
        r = run_exec("p1", ["head", "-c", "3"], proto="base64.channel.k8s.io", stdin=True, send=[frame])
        self.assertEqual(r.channel(1), b"abc")
        self.assertTrue(all(t[0] in "123" for t in r.text_frames))

    def test_v4_input_ends_with_the_socket(self):
        data = os.urandom(3 << 20)
        r = run_exec("p1", ["sh", "-c", "cat > /tmp/v4in"], stdin=True,
                     send=[b"\x00" + data[:1 << 20], b"\x00" + data[1 << 20:]], close_after_send=True)
        self.assertEqual(r.close_code, 1000)
        # The next exec in the pod waits for the detached writer to finish.
        r = run_exec("p1", ["cat", "/tmp/v4in"])
        self.assertEqual(r.channel(1), data)

    def test_v5_close_of_stdin(self):
        r = run_exec("p1", ["sh", "-c", "cat; echo end"], proto=V5, stdin=True,
                     send=[b"\x00abc", b"\xff\x00"])
        self.assertEqual(r.channel(1), b"abcend\n")
        self.assertEqual(r.status["status"], "Success")

    def test_library_query_form(self):
        # A query that starts with "&" and percent-encodes every reserved byte.
        q = ("&stdin=false&stdout=true&stderr=true&tty=false&command=sh&command=-c"
             "&command=echo%20%27a%20b%27%20%26%26%20echo%20%22%2Fc%22")
        r = run_exec("p1", None, query=q)
        self.assertEqual(r.channel(1), b"a b\n/c\n")

    def test_tty(self):
        async def resize_then_go(ws):
            await ws.send_bytes(b'\x04{"Width":100,"Height":30}')
            await ws.send_bytes(b"\x00go\n")
        r = run_exec("p1", ["sh", "-c", "read x; test -t 0 && test -t 1 && stty size; echo TERM=$TERM; "
                                        "echo e >&2"],
                     stdin=True, tty=True, on_first=resize_then_go)
        out = r.channel(1).replace(b"\r\n", b"\n")
        self.assertIn(b"30 100\n", out)
        self.assertIn(b"TERM=xterm\n", out)
        self.assertIn(b"e\n", out)            # stderr shares the terminal
        self.assertEqual(r.channel(2), b"")
        self.assertEqual(r.status["status"], "Success")

    def test_tty_shell_lines(self):
        async def lines(ws):
            await ws.send_bytes(b"\x00echo one-$((1+1))\n")
            await ws.send_bytes(b"\x00exit 6\n")
        r = run_exec("p1", ["sh"], stdin=True, tty=True, on_first=lines)
        self.assertIn(b"one-2", r.channel(1))
        self.assertEqual(r.status["details"]["causes"][0]["message"], "6")


class PlainConnection(unittest.TestCase):
    """Over plain HTTP, output goes from the command's pipe to the socket in the kernel."""

    @classmethod
    def setUpClass(cls):
        global PLAIN
        if PLAIN is None:
            PLAIN = ExecFixture(tls=False).start()
            PLAIN.add_pod("ns1", "p1")

    def test_streams(self):
        data = os.urandom(16 << 20)
        seq = "".join(f"{i}\n" for i in range(1, 300001)).encode()
        cases = [
            # name, command, keywords of run_exec, check of the result
            ("output then status", ["sh", "-c", "head -c 3000000 /dev/zero; echo done >&2; exit 4"], {},
             lambda r: (len(r.channel(1)) == 3000000 and r.channel(2) == b"done\n" and r.frames[-1][0] == 3
                        and r.status["details"]["causes"][0]["message"] == "4")),
            ("order and frame size", ["seq", "1", "300000"], {},
             lambda r: r.channel(1) == seq and max(len(p) for c, p in r.frames) <= 1 << 20),
            ("input", ["sha256sum"], dict(proto=V5, stdin=True, send=[b"\x00" + data, b"\xff\x00"]),
             lambda r: r.channel(1) == hashlib.sha256(data).hexdigest().encode() + b"  -\n"),
            ("base64 output", ["head", "-c", "100000", "/dev/zero"], dict(proto="base64.channel.k8s.io"),
             lambda r: r.channel(1) == bytes(100000)),
        ]
        for name, cmd, kw, check in cases:
            with self.subTest(name):
                r = run_exec("p1", cmd, fx=PLAIN, **kw)
                self.assertTrue(check(r), name)

    def test_cut(self):
        PLAIN.add_pod("ns1", "cutme")
        PLAIN.call(PLAIN.runtime.add_cut, "ns1/cutme", 100000)
        try:
            r = run_exec("cutme", ["head", "-c", "3000000", "/dev/zero"], fx=PLAIN)
            self.assertEqual(len(r.channel(1)), 100000)
            self.assertEqual(r.close_code, 1006)
        finally:
            PLAIN.call(PLAIN.runtime.clear_faults)


class Refusals(unittest.TestCase):
    def test_requests_that_never_upgrade(self):
        async def get(query, headers):
            async with aiohttp.ClientSession() as s:
                async with s.get(f"{FX.url}/api/v1/namespaces/ns1/pods/p1/exec?{query}",
                                 headers=dict(headers, Authorization=f"Bearer {TOKEN}"),
                                 ssl=FX.ssl_context()) as r:
                    return r.status, await r.json()
        upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": base64.b64encode(b"0123456789abcdef").decode()}
        cases = [
            ("not a websocket", "command=ls&stdout=true", {}, "Upgrade request required"),
            ("no stream", "command=ls", upgrade, "you must specify at least 1 of stdin, stdout, stderr"),
            ("no command", "stdout=true", upgrade, "you must specify at least one command for the container"),
            ("unknown protocol", "command=ls&stdout=true",
             dict(upgrade, **{"Sec-WebSocket-Protocol": "v9.channel.k8s.io"}),
             "requested protocol(s) are not supported: v9.channel.k8s.io"),
        ]
        for name, query, headers, message in cases:
            with self.subTest(name):
                code, body = asyncio.run(get(query, headers))
                self.assertEqual(code, 400, name)
                self.assertEqual((body["kind"], body["reason"], body["message"]),
                                 ("Status", "BadRequest", message), name)


class Sandbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = FX.data_dir("data")
        with open(os.path.join(cls.data, "hello.txt"), "w") as f:
            f.write("hello from the claim\n")
        cls.ro = FX.data_dir("ro")
        cls.block = os.path.join(FX.data_dir("blocks"), "vol1")
        with open(cls.block, "wb") as f:
            f.write(bytes(range(256)) * 4096)
        FX.add_pod("ns2", "box", container="app",
                   mounts=[Mount("dir", cls.data, "/mnt/data"),
                           Mount("dir", cls.ro, "/mnt/ro", read_only=True),
                           Mount("block", cls.block, "/dev/xvdb")],
                   env={"FOO": "bar baz"}, working_dir="/mnt/data", sys_admin=True)
        FX.add_pod("ns2", "plain", container="app", mounts=[Mount("dir", cls.data, "/mnt/data")])

    def sh(self, script, pod="box", ns="ns2", **kw):
        return run_exec(pod, ["sh", "-c", script], ns=ns, **kw)

    def test_layout(self):
        cases = [
            ("usr is read-only", "touch /usr/x 2>&1; echo $?", lambda o: o.endswith(b"1\n") and
             b"Read-only file system" in o),
            ("bin, sbin and lib lead into usr", "readlink /bin /sbin /lib", b"usr/bin\nusr/sbin\nusr/lib\n"),
            ("claim at its mount path", "cat /mnt/data/hello.txt", b"hello from the claim\n"),
            ("read-only claim", "touch /mnt/ro/x 2>/dev/null || echo refused", b"refused\n"),
            ("block file at its device path", "dd if=/dev/xvdb bs=1M status=none | sha256sum",
             hashlib.sha256(bytes(range(256)) * 4096).hexdigest().encode() + b"  -\n"),
            ("environment", 'echo "$FOO|$HOSTNAME|$HOME|$PATH"',
             b"bar baz|box|/root|/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
            ("working directory", "pwd", b"/mnt/data\n"),
            ("a user database", "id -un; ls -ld /tmp | cut -d' ' -f3", b"root\nroot\n"),
            ("proc of its own", "ls /proc | grep -c '^[0-9]' | awk '$1 < 10 {print \"few\"}'", b"few\n"),
            ("no way to freeze the machine", "grep CapEff /proc/self/status",
             lambda o: int(o.split()[1], 16) & (1 << 21) == 0),   # CAP_SYS_ADMIN
            ("the library's listing", "/bin/bash -c \"(cd /mnt/data && find ! -name '.' | sort)\"",
             b"./hello.txt\n"),
            ("comm over process substitution",
             "/bin/bash -c \"(cd /mnt/data && comm <(echo ./gone) <(find ! -name '.' | sort))\"",
             b"./gone\n\t./hello.txt\n"),
        ]
        for name, script, want in cases:
            with self.subTest(name):
                out = self.sh(script).channel(1)
                if callable(want):
                    self.assertTrue(want(out), f"{name}: {out!r}")
                else:
                    self.assertEqual(out, want, name)

    def test_the_pods_search_path(self):
        FX.add_pod("ns2", "pathy", env={"PATH": "/opt/none:/usr/bin"})
        cases = [("found on it", ["sh", "-c", "echo $PATH"], b"/opt/none:/usr/bin\n"),
                 ("not on it", ["fsfreeze", "-V"], None)]
        for name, cmd, want in cases:
            with self.subTest(name):
                r = run_exec("pathy", cmd, ns="ns2")
                if want is None:
                    self.assertEqual(r.status["reason"], "InternalError", name)
                else:
                    self.assertEqual(r.channel(1), want, name)

    def test_writes_reach_the_host(self):
        # dd as the library runs it: no notrunc, yet a device keeps its size
        r = self.sh("echo written > /mnt/data/new.txt && printf 'XY' | "
                    "dd of=/dev/xvdb bs=1M conv=fsync status=none")
        self.assertEqual(r.status["status"], "Success")
        with open(os.path.join(self.data, "new.txt")) as f:
            self.assertEqual(f.read(), "written\n")
        with open(self.block, "rb") as f:
            self.assertEqual(f.read(3), b"XY\x02")
        self.assertEqual(os.path.getsize(self.block), 256 * 4096)

    def test_a_device_ends_where_its_volume_ends(self):
        r = self.sh("head -c 1048577 /dev/zero | dd of=/dev/xvdb bs=64k seek=0 status=none; echo $?; "
                    "wc -c < /dev/xvdb")
        out = r.channel(1).split()
        self.assertEqual(out, [b"1", str(256 * 4096).encode()], r.channel(2))
        self.assertIn(b"No space left on device", r.channel(2))
        self.assertEqual(os.path.getsize(self.block), 256 * 4096)
        with open(self.block, "wb") as f:
            f.write(bytes(range(256)) * 4096)

    def test_pod_tmp_and_root_outlive_each_exec(self):
        self.sh("echo kept > /tmp/kept; mkdir -p /var/lib/x && echo r > /var/lib/x/f")
        self.assertEqual(self.sh("cat /tmp/kept /var/lib/x/f").channel(1), b"kept\nr\n")
        self.assertTrue(os.path.exists(os.path.join(FX.pods[("ns2", "box")].tmp_dir, "kept")))
        self.assertEqual(run_exec("p1", ["sh", "-c", "cat /tmp/kept 2>/dev/null || echo none"])
                         .channel(1), b"none\n")

    def test_fsfreeze_stand_in(self):
        rt = FX.runtime
        FX.call(rt.clear_freeze_log)
        try:
            steps = [
                ("freeze", "fsfreeze --freeze /mnt/data", 0, ""),
                ("freeze twice", "fsfreeze -f /mnt/data", 1,
                 "fsfreeze: /mnt/data: freeze failed: Device or resource busy\n"),
                ("thaw through /sbin", "/sbin/fsfreeze --unfreeze /mnt/data", 0, ""),
                ("thaw twice", "/usr/sbin/fsfreeze -u /mnt/data", 1,
                 "fsfreeze: /mnt/data: unfreeze failed: Invalid argument\n"),
                ("no such path", "fsfreeze -f /mnt/none", 1,
                 "fsfreeze: cannot open /mnt/none: No such file or directory\n"),
                ("told to fail", "fsfreeze -f /mnt/data", 1,
                 "fsfreeze: /mnt/data: freeze failed: Operation not supported\n"),
                ("told to fail with 95", "fsfreeze -f /mnt/data", 95,
                 "fsfreeze: /mnt/data: freeze failed: Operation not supported\n"),
            ]
            for name, script, code, err in steps:
                with self.subTest(name):
                    if name == "told to fail":
                        FX.call(rt.set_freeze_failure, True)
                    if name == "told to fail with 95":
                        FX.call(rt.set_freeze_failure, True, 95)
                    r = self.sh(script)
                    got = 0 if r.status["status"] == "Success" else int(r.status["details"]["causes"][0]["message"])
                    self.assertEqual((got, r.channel(2).decode()), (code, err), name)
            # Without CAP_SYS_ADMIN the ioctl is refused, whatever the switches say.
            FX.call(rt.set_freeze_failure, False)
            r = self.sh("fsfreeze -f /mnt/data", pod="plain")
            self.assertEqual((r.status["details"]["causes"][0]["message"], r.channel(2).decode()),
                             ("1", "fsfreeze: /mnt/data: freeze failed: Operation not permitted\n"))
            log = FX.call(rt.freeze_log)
            refused = [e for e in log if e["pod"] == "plain"]
            self.assertEqual([(e["op"], e["ok"]) for e in refused], [("freeze", False)])
            log = [e for e in log if e["pod"] != "plain"]
            times = [e["time"] for e in log]
            self.assertEqual(times, sorted(times))
            self.assertTrue(all(isinstance(t, int) and t > 10 ** 18 for t in times), times)
            self.assertEqual([(e["op"], e["path"], e["ok"]) for e in log],
                             [("freeze", "/mnt/data", True), ("freeze", "/mnt/data", False),
                              ("unfreeze", "/mnt/data", True), ("unfreeze", "/mnt/data", False),
                              ("freeze", "/mnt/data", False), ("freeze", "/mnt/data", False)])
            self.assertEqual({(e["namespace"], e["pod"], e["container"]) for e in log},
                             {("ns2", "box", "app")})
        finally:
            FX.call(rt.set_freeze_failure, False)


class Delays(unittest.TestCase):
    def test_frames_held_until_released(self):
        FX.add_pod("ns1", "late")
        FX.call(FX.runtime.add_delay, "ns1/late", None, 1, "echo")
        first_frames = []

        async def hold_then_release(ws):
            loop = asyncio.get_running_loop()
            # The command ends while everything after the opening frame waits.
            await loop.run_in_executor(None, wait_for, lambda: FX.call(FX.runtime.running) == 0, "the end")
            try:
                first_frames.append(await ws.receive(timeout=0.3))
            except asyncio.TimeoutError:
                pass
            await loop.run_in_executor(None, FX.call, FX.runtime.release_delays)

        r = run_exec("late", ["sh", "-c", "echo out; echo err >&2"], on_first=hold_then_release)
        self.assertEqual(first_frames, [])
        self.assertEqual(r.channel(1), b"out\n")
        self.assertEqual(r.channel(2), b"err\n")
        self.assertEqual(r.status["status"], "Success")
        self.assertEqual(r.frames[-1][0], 3)
        # used up: the next one is not held
        r = run_exec("late", ["sh", "-c", "echo again"])
        self.assertEqual(r.channel(1), b"again\n")

    def test_released_before_the_first_frame(self):
        FX.add_pod("ns1", "late3")
        FX.call(FX.runtime.add_delay, "late3", None, 1, "echo")

        async def release_first(ws):
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, FX.call, FX.runtime.release_delays)

        # The command writes only after the release: nothing is held any more.
        r = run_exec("late3", ["sh", "-c", "sleep 0.3; echo late"], on_first=release_first)
        self.assertEqual(r.channel(1), b"late\n")
        self.assertEqual(r.status["status"], "Success")

    def test_held_for_seconds_status_too(self):
        FX.add_pod("ns1", "late2")
        FX.call(FX.runtime.add_delay, "late2", 0.5)
        stamps = []

        async def opened(ws):
            stamps.append(time.monotonic())

        r = run_exec("late2", ["sh", "-c", "exit 4"], on_first=opened)
        self.assertGreaterEqual(time.monotonic() - stamps[0], 0.5)
        self.assertEqual(r.status["details"]["causes"][0]["message"], "4")
        FX.call(FX.runtime.release_delays)


class Faults(unittest.TestCase):
    def test_cut_after_bytes(self):
        cases = [
            ("drop", dict(), 1006, 100000),
            ("close", dict(mode="close"), 1000, 100000),
            ("inside the first frame", dict(), 1006, 10),
            ("at zero", dict(), 1006, 0),
        ]
        for name, kw, close_code, n in cases:
            with self.subTest(name):
                FX.add_pod("ns1", "cutme")
                FX.call(FX.runtime.add_cut, "ns1/cut.*", n, **kw)
                r = run_exec("cutme", ["sh", "-c", "echo small >&2; sleep 0.2; head -c 3000000 /dev/zero"])
                self.assertEqual(len(r.channel(1)), n, name)
                self.assertNotIn(3, [c for c, _ in r.frames], name)
                self.assertEqual(r.close_code, close_code, name)
                # the cut is used up
                r = run_exec("cutme", ["head", "-c", "300000", "/dev/zero"])
                self.assertEqual(len(r.channel(1)), 300000, name)
        FX.call(FX.runtime.clear_faults)

    def test_cut_spares_short_output_and_other_commands(self):
        FX.add_pod("ns1", "cut2")
        FX.call(FX.runtime.add_cut, "cut2", 1000, command_regex="dd if=")
        try:
            self.assertEqual(len(run_exec("cut2", ["head", "-c", "5000", "/dev/zero"]).channel(1)), 5000)
            self.assertEqual(len(run_exec("cut2", ["sh", "-c", "dd if=/dev/zero bs=100 count=1 status=none"])
                                 .channel(1)), 100)
            r = run_exec("cut2", ["sh", "-c", "dd if=/dev/zero bs=1M count=1 status=none"])
            self.assertEqual(len(r.channel(1)), 1000)
        finally:
            FX.call(FX.runtime.clear_faults)


    def test_stall_holds_the_stream_open_and_silent(self):
        """A stall sends nothing more and reads nothing more, yet keeps the connection
        open, until faults are cleared: then the connection drops without a status."""
        cases = [
            ("from the handshake on", 0),
            ("after some output", 100000),
        ]
        rt = FX.runtime
        command = ["sh", "-c", "head -c 300000 /dev/zero; cat > /dev/null"]
        for name, after in cases:
            with self.subTest(name):
                FX.add_pod("ns1", "stallme")
                FX.call(rt.add_cut, "ns1/stall.*", after, mode="stall")

                async def probe():
                    loop = asyncio.get_running_loop()

                    def quiet(loop, context):
                        # Writes pending when the server drops the connection fail as they should.
                        if not isinstance(context.get("exception"), (ConnectionError, aiohttp.ClientOSError)):
                            loop.default_exception_handler(context)
                    loop.set_exception_handler(quiet)
                    res = Result()
                    q = [("stdin", "true"), ("stdout", "true"), ("stderr", "true"), ("tty", "false")]
                    q += [("command", c) for c in command]
                    async with aiohttp.ClientSession() as s:
                        async with s.ws_connect(f"{FX.url}/api/v1/namespaces/ns1/pods/stallme/exec", params=q,
                                                protocols=[V5], headers={"Authorization": f"Bearer {TOKEN}"},
                                                ssl=FX.ssl_context(), max_msg_size=0, autoclose=False) as ws:
                            while True:
                                try:
                                    m = await ws.receive(timeout=1.0)
                                except asyncio.TimeoutError:
                                    break
                                if m.type != aiohttp.WSMsgType.BINARY:
                                    break
                                res.frames.append((m.data[0], m.data[1:]))
                            # The server reads nothing: more input than the sockets hold stays unsent.
                            blocked = False
                            for _ in range(64):
                                try:
                                    await asyncio.wait_for(ws.send_bytes(b"\0" + bytes(1 << 20)), 2.0)
                                except asyncio.TimeoutError:
                                    blocked = True
                                    break
                            still_open = not ws.closed
                            await loop.run_in_executor(None, FX.call, rt.clear_faults)
                            while True:
                                m = await ws.receive(timeout=10.0)
                                if m.type != aiohttp.WSMsgType.BINARY:
                                    break
                                res.frames.append((m.data[0], m.data[1:]))
                            res.close_code = ws.close_code
                    return res, blocked, still_open

                r, blocked, still_open = asyncio.run(probe())
                self.assertEqual(len(r.channel(1)), after, name)
                if after == 0:
                    self.assertEqual(r.frames, [], name)
                self.assertNotIn(3, [c for c, _ in r.frames], name)
                self.assertTrue(blocked, name)
                self.assertTrue(still_open, name)
                self.assertEqual(r.close_code, 1006, name)
                wait_for(lambda: FX.call(rt.running) == 0, name)
                # the stall is used up
                self.assertEqual(len(run_exec("stallme", ["head", "-c", "5000", "/dev/zero"]).channel(1)), 5000)


class Lifetime(unittest.TestCase):
    def test_client_leaving_ends_the_command(self):
        cases = [
            ("without stdin: at once", dict(stdin=False), ["sleep", "1000"]),
            ("with stdin: after the grace", dict(stdin=True), ["sleep", "1000"]),
            ("tty shell", dict(stdin=True, tty=True), ["sh"]),
        ]
        rt = FX.runtime
        old = rt.linger_seconds
        rt.linger_seconds = 0.5
        try:
            for name, flags, cmd in cases:
                with self.subTest(name):
                    FX.add_pod("ns1", "leave")

                    async def leave_early(ws):
                        await ws.close()
                    run_exec("leave", cmd, on_first=leave_early, **flags)
                    wait_for(lambda: FX.call(rt.running) == 0, name)
        finally:
            rt.linger_seconds = old

    def test_shutdown_kills_every_command(self):
        FX.add_pod("ns1", "longrun")

        async def start_and_shutdown():
            task = asyncio.ensure_future(_exec("longrun", ["sleep", "1000"]))
            while FX.call(FX.runtime.running) == 0:
                await asyncio.sleep(0.02)
            await asyncio.get_running_loop().run_in_executor(None, FX.call, FX.runtime.shutdown)
            return await task
        r = asyncio.run(start_and_shutdown())
        self.assertEqual(FX.call(FX.runtime.running), 0)
        self.assertEqual(r.status["details"]["causes"][0]["message"], "137")


if __name__ == "__main__":
    unittest.main()
