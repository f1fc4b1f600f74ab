"""The default ClusterRoles every cluster has (cluster-admin, admin, edit, view and the
system:aggregate-to-* roles they gather from), the cluster-admin binding of system:masters, and
the aggregation controller: a ClusterRole with an aggregationRule holds the rules of every
ClusterRole its selectors match, so that definitions can extend admin, edit and view."""
from .util import deleting

CLUSTER_ROLES = ("rbac.authorization.k8s.io", "clusterroles")
BINDINGS = ("rbac.authorization.k8s.io", "clusterrolebindings")
AGGREGATE = "rbac.authorization.k8s.io/aggregate-to-"
READ = ["get", "list", "watch"]
WRITE = ["create", "delete", "deletecollection", "patch", "update"]


def _rule(groups, resources, verbs):
    return {"apiGroups": groups, "resources": resources, "verbs": verbs}


# The bootstrap policy of kube-apiserver 1.31, group by group.
VIEW_RULES = [
    _rule([""], ["configmaps", "endpoints", "persistentvolumeclaims", "persistentvolumeclaims/status", "pods",
                 "replicationcontrollers", "replicationcontrollers/scale", "serviceaccounts", "services",
                 "services/status"], READ),
    _rule([""], ["bindings", "events", "limitranges", "namespaces/status", "pods/log", "pods/status",
                 "replicationcontrollers/status", "resourcequotas", "resourcequotas/status"], READ),
    _rule([""], ["namespaces"], READ),
    _rule(["discovery.k8s.io"], ["endpointslices"], READ),
    _rule(["apps"], ["controllerrevisions", "daemonsets", "daemonsets/status", "deployments", "deployments/scale",
                     "deployments/status", "replicasets", "replicasets/scale", "replicasets/status", "statefulsets",
                     "statefulsets/scale", "statefulsets/status"], READ),
    _rule(["autoscaling"], ["horizontalpodautoscalers", "horizontalpodautoscalers/status"], READ),
    _rule(["batch"], ["cronjobs", "cronjobs/status", "jobs", "jobs/status"], READ),
    _rule(["extensions"], ["daemonsets", "daemonsets/status", "deployments", "deployments/scale",
                           "deployments/status", "ingresses", "ingresses/status", "networkpolicies", "replicasets",
                           "replicasets/scale", "replicasets/status", "replicationcontrollers/scale"], READ),
    _rule(["policy"], ["poddisruptionbudgets", "poddisruptionbudgets/status"], READ),
    _rule(["networking.k8s.io"], ["ingresses", "ingresses/status", "networkpolicies"], READ),
]
EDIT_RULES = [
    _rule([""], ["pods/attach", "pods/exec", "pods/portforward", "pods/proxy", "secrets", "services/proxy"], READ),
    _rule([""], ["serviceaccounts"], ["impersonate"]),
    _rule([""], ["pods", "pods/attach", "pods/exec", "pods/portforward", "pods/proxy"], WRITE),
    _rule([""], ["pods/eviction"], ["create"]),
    _rule([""], ["configmaps", "events", "persistentvolumeclaims", "replicationcontrollers",
                 "replicationcontrollers/scale", "secrets", "serviceaccounts", "services", "services/proxy"], WRITE),
    _rule([""], ["serviceaccounts/token"], ["create"]),
    _rule(["apps"], ["daemonsets", "deployments", "deployments/rollback", "deployments/scale", "replicasets",
                     "replicasets/scale", "statefulsets", "statefulsets/scale"], WRITE),
    _rule(["autoscaling"], ["horizontalpodautoscalers"], WRITE),
    _rule(["batch"], ["cronjobs", "jobs"], WRITE),
    _rule(["extensions"], ["daemonsets", "deployments", "deployments/rollback", "deployments/scale", "ingresses",
                           "networkpolicies", "replicasets", "replicasets/scale", "replicationcontrollers/scale"], WRITE),
    _rule(["policy"], ["poddisruptionbudgets"], WRITE),
    _rule(["networking.k8s.io"], ["ingresses", "networkpolicies"], WRITE),
    _rule(["coordination.k8s.io"], ["leases"], WRITE[:3] + ["get", "list"] + WRITE[3:] + ["watch"]),
]
ADMIN_RULES = [
    _rule(["authorization.k8s.io"], ["localsubjectaccessreviews"], ["create"]),
    _rule(["rbac.authorization.k8s.io"], ["rolebindings", "roles"], WRITE[:3] + ["get", "list"] + WRITE[3:] + ["watch"]),
]


def _role(name, labels=None, rules=None, aggregate_from=None):
    meta = {"name": name, "labels": {"kubernetes.io/bootstrapping": "rbac-defaults", **(labels or {})},
            "annotations": {"rbac.authorization.kubernetes.io/autoupdate": "true"}}
    role = {"metadata": meta, "rules": rules or []}
    if aggregate_from:
        role["aggregationRule"] = {"clusterRoleSelectors": [{"matchLabels": {AGGREGATE + aggregate_from: "true"}}]}
    return role


DEFAULT_ROLES = [
    _role("cluster-admin", rules=[_rule(["*"], ["*"], ["*"]), {"nonResourceURLs": ["*"], "verbs": ["*"]}]),
    _role("admin", aggregate_from="admin"),
    _role("edit", labels={AGGREGATE + "admin": "true"}, aggregate_from="edit"),
    _role("view", labels={AGGREGATE + "edit": "true"}, aggregate_from="view"),
    _role("system:aggregate-to-admin", labels={AGGREGATE + "admin": "true"}, rules=ADMIN_RULES),
    _role("system:aggregate-to-edit", labels={AGGREGATE + "edit": "true"}, rules=EDIT_RULES),
    _role("system:aggregate-to-view", labels={AGGREGATE + "view": "true"}, rules=VIEW_RULES),
]
DEFAULT_BINDINGS = [
    {"metadata": {"name": "cluster-admin", "labels": {"kubernetes.io/bootstrapping": "rbac-defaults"},
                  "annotations": {"rbac.authorization.kubernetes.io/autoupdate": "true"}},
     "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "ClusterRole", "name": "cluster-admin"},
     "subjects": [{"apiGroup": "rbac.authorization.k8s.io", "kind": "Group", "name": "system:masters"}]},
]


def bootstrap(ctx):
    for key, objs in ((CLUSTER_ROLES, DEFAULT_ROLES), (BINDINGS, DEFAULT_BINDINGS)):
        for obj in objs:
            ctx.objects.create(ctx.registry.by_key(key), obj)


def _matches(selector, labels):
    for k, v in (selector.get("matchLabels") or {}).items():
        if labels.get(k) != v:
            return False
    for e in selector.get("matchExpressions") or []:
        op, value = e.get("operator"), labels.get(e.get("key"))
        if (op == "In" and value not in (e.get("values") or [])) or (op == "NotIn" and value in (e.get("values") or [])) \
                or (op == "Exists" and e.get("key") not in labels) or (op == "DoesNotExist" and e.get("key") in labels):
            return False
    return True


class Aggregation:
    def __init__(self, ctx, mgr):
        self.ctx, self.mgr = ctx, mgr
        mgr.watch(CLUSTER_ROLES, self.on_role)

    def on_role(self, etype, role, old):
        roles = self.ctx.store.items(CLUSTER_ROLES)
        for target in roles:
            rule = target.get("aggregationRule")
            if not rule or deleting(target):
                continue
            rules = []
            for r in roles:
                if r is target or not any(_matches(sel, r["metadata"].get("labels") or {})
                                          for sel in rule.get("clusterRoleSelectors") or []):
                    continue
                rules += [x for x in r.get("rules") or [] if x not in rules]
            if rules != (target.get("rules") or []):
                self.ctx.objects.mutate(self.ctx.registry.by_key(CLUSTER_ROLES), target,
                                        lambda o: o.__setitem__("rules", rules))


def register(ctx, mgr):
    return Aggregation(ctx, mgr)
