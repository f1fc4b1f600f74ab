#!/usr/bin/python3
"""How the test cluster's API and controllers scale with the number of objects: creates N claims
and N pods that mount them (each claim provisioned and bound, each pod scheduled and run), lists
the pods, then deletes the namespace and waits until it is gone. Prints rates; checks nothing
but the answers' codes.

    /usr/bin/python3 tests/cluster/bench/objects.py [--count N]
"""
import argparse
import http.client
import json
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from testcluster.control import ClusterProcess  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000)
    n = ap.parse_args().count
    with ClusterProcess() as cl:
        host, port = cl.url[len("https://"):].split(":")
        conn = http.client.HTTPSConnection(host, int(port), timeout=600,
                                           context=ssl.create_default_context(cafile=cl.ca_file))
        headers = {"Authorization": "Bearer " + cl.token, "Content-Type": "application/json"}

        def call(method, path, body=None, code=200):
            conn.request(method, path, json.dumps(body) if body is not None else None, headers)
            r = conn.getresponse()
            data = r.read()
            if r.status != code:
                raise SystemExit(f"{method} {path}: {r.status} {data[:300]!r}")
            return data

        call("POST", "/api/v1/namespaces", {"metadata": {"name": "bench"}}, 201)
        start = time.monotonic()
        for i in range(n):
            call("POST", "/api/v1/namespaces/bench/persistentvolumeclaims", {
                "metadata": {"name": f"c{i}"}, "spec": {"accessModes": ["ReadWriteOnce"],
                                                         "resources": {"requests": {"storage": "1Mi"}}}}, 201)
            call("POST", "/api/v1/namespaces/bench/pods", {
                "metadata": {"name": f"p{i}"},
                "spec": {"containers": [{"name": "c", "image": "busybox", "volumeMounts": [
                    {"name": "v", "mountPath": "/data"}]}],
                    "volumes": [{"name": "v", "persistentVolumeClaim": {"claimName": f"c{i}"}}]}}, 201)
        cl.control.settle()
        made = time.monotonic() - start
        start = time.monotonic()
        listed = len(json.loads(call("GET", "/api/v1/namespaces/bench/pods"))["items"])
        listing = time.monotonic() - start
        start = time.monotonic()
        call("DELETE", "/api/v1/namespaces/bench")
        cl.control.settle()
        call("GET", "/api/v1/namespaces/bench", code=404)
        gone = time.monotonic() - start
        print(f"{n} claims and pods created, bound and running: {made:.2f} s ({2 * n / made:.0f} creates/s)")
        print(f"list of {listed} pods: {listing * 1000:.0f} ms")
        print(f"namespace with {2 * n} objects and {n} volumes deleted: {gone:.2f} s")


if __name__ == "__main__":
    main()
