"""How fast controllers make progress, per category, so tests can see intermediate states.

A category's pace is one of
  {}                    immediate (the default)
  {"requests": N}       the step happens when the N-th API request after it became due arrives
  {"seconds": S}        after S seconds
  {"manual": true}      only when the control API says advance
Categories: pods (Pending -> Running), terminate (graceful pod deletion), volumes (provision and
bind), cuts (a snapshot's point-in-time copy and creationTime), snapshots (readyToUse), deletion
(namespace termination), workloads (owners making pods), probes (a container's readiness after its
probes' initialDelaySeconds: unpaced, that many seconds), backoff (a failed container's restart
under OnFailure and a Job's next pod after failed ones: unpaced, the back-off's own seconds).
"""
import asyncio

CATEGORIES = ("pods", "terminate", "volumes", "cuts", "snapshots", "deletion", "workloads", "probes", "backoff")


class Pacer:
    def __init__(self):
        self.config = {c: {} for c in CATEGORIES}
        self.requests = 0
        self.steps = {}        # (category, key) -> "waiting" | "done"
        self.by_requests = []  # (due, category, key, requeue)
        self.manual = []       # (category, key, requeue)

    def set(self, category, pace):
        if category not in self.config:
            raise KeyError(category)
        self.config[category] = dict(pace or {})

    def ready(self, category, key, requeue, delay=None):
        """True when the step of `key` may happen now (and from then on); otherwise arranges for
        requeue() to be called once it may, and returns False. A step with a delay of its own (a
        probe's initialDelaySeconds) takes that many seconds unless its category is paced."""
        state = self.steps.get((category, key))
        if state == "done":
            return True
        if state == "waiting":
            return False
        pace = self.config.get(category) or ({"seconds": delay} if delay else {})
        if not pace:
            return True
        self.steps[(category, key)] = "waiting"
        if pace.get("manual"):
            self.manual.append((category, key, requeue))
        elif "requests" in pace:
            self.by_requests.append((self.requests + int(pace["requests"]), category, key, requeue))
        else:
            asyncio.get_running_loop().call_later(float(pace.get("seconds", 0)), self._fire, category, key, requeue)
        return False

    def _fire(self, category, key, requeue):
        if self.steps.get((category, key)) == "waiting":
            self.steps[(category, key)] = "done"
            requeue()

    def forget(self, key):
        for c in CATEGORIES:
            self.steps.pop((c, key), None)

    def tick(self):
        """Counts one API request; runs the steps that were waiting for it."""
        self.requests += 1
        due = [s for s in self.by_requests if s[0] <= self.requests]
        if due:
            self.by_requests = [s for s in self.by_requests if s[0] > self.requests]
            for _, category, key, requeue in due:
                self._fire(category, key, requeue)

    def advance(self, category=None, count=None):
        """Releases manual steps (of one category, or all); returns how many."""
        chosen = [s for s in self.manual if category in (None, s[0])]
        if count is not None:
            chosen = chosen[:count]
        self.manual = [s for s in self.manual if s not in chosen]
        for c, key, requeue in chosen:
            self._fire(c, key, requeue)
        return len(chosen)

    def pending(self):
        return {"manual": [[c, str(k)] for c, k, _ in self.manual],
                "requests": [[due, c, str(k)] for due, c, k, _ in self.by_requests],
                "requestCount": self.requests}
