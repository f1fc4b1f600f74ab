#!/usr/bin/python3
"""Throughput of pod exec through the test cluster, measured with kubectl.

Streams SIZE MiB (default 1024) out of a pod (dd in the pod, kubectl exec
writing to this script) and into a pod (this script feeding kubectl exec -i,
wc -c in the pod), over the cluster's HTTPS port on loopback, and prints per
direction the rate in MB/s and the CPU time the cluster's server process spent
per GiB (with, for comparison, that of the command in the pod).

    /usr/bin/python3 tests/cluster/bench/exec_throughput.py [--size-mib N] [--streams N] [--http]

With --streams N, N commands stream at once per direction, each SIZE MiB, and
the rate is their sum; --http goes through the cluster's plain HTTP port.
Not a test: it asserts only that every byte arrived. NQ_TOOLS_BIN names the
folder of kubectl; NQ_EXEC_FIXTURE=1 measures the exec module behind its
minimal test server instead of the whole cluster.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from exec_clients import Cluster  # noqa: E402

NS, POD = "exec-bench", "bench"
CHUNK = 1 << 20
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, reaped children) CPU seconds of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


def pod_cpu(times_output: bytes) -> float:
    """CPU seconds of the pod command, from the second line of sh's `times`."""
    total = 0.0
    try:
        for part in times_output.decode().strip().splitlines()[-1].split():
            m, s = part.rstrip("s").split("m")
            total += int(m) * 60 + float(s)
    except (ValueError, IndexError):
        return float("nan")
    return total


def kubectl_args(cl):
    args = [cl.kubectl, "--kubeconfig", cl.kubeconfig]
    if getattr(cl, "context", None):
        args += ["--context", cl.context]
    return args


def stream_out(cl, size):
    """Pod -> client: the pod writes zeros, kubectl hands them to us."""
    p = subprocess.Popen(kubectl_args(cl) + ["exec", "-n", NS, POD, "--",
                          "sh", "-c", f"dd if=/dev/zero bs={CHUNK} count={size // CHUNK} status=none; times >&2"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    buf = bytearray(CHUNK)
    got = 0
    while True:
        n = p.stdout.readinto(buf)
        if not n:
            break
        got += n
    err = p.stderr.read()
    rc = p.wait()
    if rc != 0 or got != size:
        raise SystemExit(f"out: kubectl exit {rc}, {got} of {size} bytes: {err.decode()[-500:]}")
    return pod_cpu(err)


def stream_in(cl, size):
    """Client -> pod: we feed kubectl zeros, the pod counts them."""
    p = subprocess.Popen(kubectl_args(cl) + ["exec", "-i", "-n", NS, POD, "--",
                          "sh", "-c", "wc -c; times >&2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0)
    block = bytes(CHUNK)

    def feed():
        sent = 0
        try:
            while sent < size:
                p.stdin.write(block[:min(CHUNK, size - sent)])
                sent += CHUNK
        finally:
            p.stdin.close()
    t = threading.Thread(target=feed)
    t.start()
    out = p.stdout.read()
    err = p.stderr.read()
    p.wait()
    t.join()
    if p.returncode != 0 or out.strip() != str(size).encode():
        raise SystemExit(f"in: kubectl exit {p.returncode}, pod counted {out!r}: {err.decode()[-500:]}")
    return pod_cpu(err)


def at_once(fn, cl, size, streams):
    """Runs fn in `streams` threads at once; the pod CPU seconds summed."""
    if streams == 1:
        return fn(cl, size)
    results, errors = [], []

    def one():
        try:
            results.append(fn(cl, size))
        except BaseException as e:      # SystemExit included: report it from the main thread
            errors.append(e)
    threads = [threading.Thread(target=one) for _ in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return sum(results)


def measure(cl, name, fn, size, repeat, streams=1):
    best = None
    for _ in range(repeat):
        c0 = cpu_seconds(cl.server_pid)
        t0 = time.monotonic()
        pod = at_once(fn, cl, size, streams)
        dt = time.monotonic() - t0
        c1 = cpu_seconds(cl.server_pid)
        row = (dt, c1[0] - c0[0], pod)
        if best is None or row[0] < best[0]:
            best = row
    dt, server, pod = best
    size *= streams
    gib = size / (1 << 30)
    # The server's busy share of one core: near 100% with the data on one thread is its bound.
    print(f"{name:<14} {size / dt / 1e6:8.0f} MB/s   {dt:6.2f} s   cluster CPU per GiB: "
          f"server {server / gib:5.2f} s (pod command {pod / gib:4.2f} s)   server busy {server / dt:4.0%}",
          flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=1, help="runs per direction; the fastest is shown")
    ap.add_argument("--streams", type=int, default=1, help="commands streaming at once per direction")
    ap.add_argument("--http", action="store_true", help="the cluster's plain HTTP port instead of TLS")
    args = ap.parse_args()
    size = args.size_mib << 20
    cl = Cluster(http=args.http)
    try:
        cl.make_pod(NS, POD)
        print(f"kubectl exec through the test cluster, {args.size_mib} MiB per direction and stream, "
              f"{args.streams} stream(s) at once, {'plain HTTP' if args.http else 'TLS'} on loopback")
        measure(cl, "pod -> client", stream_out, size, args.repeat, args.streams)
        measure(cl, "client -> pod", stream_in, size, args.repeat, args.streams)
    finally:
        cl.stop()


if __name__ == "__main__":
    main()
