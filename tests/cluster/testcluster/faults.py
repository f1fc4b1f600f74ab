"""Injected faults and the request log: the one place where tests disturb and observe traffic."""
import re
import time

REASONS = {400: "BadRequest", 401: "Unauthorized", 403: "Forbidden", 404: "NotFound", 405: "MethodNotAllowed",
           409: "Conflict", 410: "Expired", 422: "Invalid", 429: "TooManyRequests", 500: "InternalError",
           503: "ServiceUnavailable", 504: "Timeout"}


class Fault:
    """The nth..nth+times-1 requests matching method and path (regexes, full match) fail with
    `status`, or lose their connection (`drop`), after an optional `delay` in seconds. With a
    `body` they are answered with `status` and that text as it stands (`contentType`, HTML by
    default) instead of a Status: what an authentication proxy or an ingress's default backend
    answers in the API server's place, often with 200. With `after` ({"method", "path", "nth"})
    the counting starts only once the nth request matching that has come, so that a fault falls
    on a request of a chosen point of a client's run (the list it makes after a given create)."""

    def __init__(self, spec):
        self.id = spec.get("id")
        self.method = re.compile(spec.get("method") or ".*", re.I)
        self.path = re.compile(spec.get("path") or ".*")
        self.nth = int(spec.get("nth", 1))
        self.times = int(spec.get("times", 1))
        self.status = spec.get("status")
        self.reason = spec.get("reason")
        self.message = spec.get("message")
        self.drop = bool(spec.get("drop"))
        self.delay = float(spec.get("delay", 0))
        self.body = spec.get("body")
        self.content_type = spec.get("contentType") or "text/html; charset=utf-8"
        after = spec.get("after")
        self.after = None if after is None else (re.compile(after.get("method") or ".*", re.I),
                                                 re.compile(after.get("path") or ".*"), int(after.get("nth", 1)))
        self.after_seen = 0
        self.seen = 0
        self.fired = 0
        self.spec = spec

    def armed(self):
        return self.after is None or self.after_seen >= self.after[2]

    def match(self, method, path):
        if not self.armed():
            if self.after[0].fullmatch(method) and self.after[1].fullmatch(path):
                self.after_seen += 1
            return False
        if not (self.method.fullmatch(method) and self.path.fullmatch(path)):
            return False
        self.seen += 1
        if self.times >= 0 and not (self.nth <= self.seen < self.nth + self.times):
            return False
        if self.times < 0 and self.seen < self.nth:
            return False
        self.fired += 1
        return True

    def status_body(self):
        code = int(self.status)
        reason = self.reason or REASONS.get(code, "InternalError")
        return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                "message": self.message or f"injected fault ({code})", "reason": reason, "code": code}

    def describe(self):
        return {**self.spec, "id": self.id, "armed": self.armed(), "seen": self.seen, "fired": self.fired}


class Faults:
    def __init__(self):
        self.rules = []
        self.next_id = 1

    def add(self, spec):
        spec = dict(spec)
        spec["id"] = self.next_id
        self.next_id += 1
        if spec.get("status") is None and not spec.get("drop") and not spec.get("delay"):
            raise ValueError("a fault needs status, drop or delay")
        if spec.get("body") is not None and spec.get("status") is None:
            raise ValueError("a fault's body needs its status")
        f = Fault(spec)
        self.rules.append(f)
        return f.describe()

    def clear(self):
        self.rules = []

    def match(self, method, path):
        """The faults that apply to this request (each rule counts the request once)."""
        return [f for f in self.rules if f.match(method, path)]


class RequestLog:
    def __init__(self, limit=100000):
        self.entries = []
        self.base = 0
        self.limit = limit

    def add(self, method, path, query, content_type, user):
        entry = {"seq": self.base + len(self.entries) + 1, "time": time.time(), "method": method, "path": path,
                 "query": query, "contentType": content_type, "user": user, "code": None}
        self.entries.append(entry)
        if len(self.entries) > self.limit:
            drop = len(self.entries) - self.limit
            self.entries = self.entries[drop:]
            self.base += drop
        return entry

    def since(self, seq):
        return [e for e in self.entries if e["seq"] > seq]

    def clear(self):
        self.base += len(self.entries)
        self.entries = []
