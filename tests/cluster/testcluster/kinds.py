"""The table of kinds the cluster serves. Every REST path, discovery document, schema check and
list kind is derived from these rows; custom resource definitions add rows at run time."""
from dataclasses import dataclass, field

from . import convert

VERBS = ["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"]


@dataclass
class Kind:
    group: str
    plural: str
    kind: str
    versions: tuple = ("v1",)          # served versions; objects are kept in `storage`
    namespaced: bool = True
    status: bool = False               # has a status subresource
    short: tuple = ()
    types: dict = None                 # version -> typed schema root; None: no typed check
    categories: tuple = ()
    generation: bool = False           # metadata.generation follows spec changes
    delete_returns_object: bool = False
    subresources: tuple = ()           # besides status: exec, log, scale
    switch: str = None                 # served only while this switch is on
    version_switch: dict = field(default_factory=dict)  # version -> switch
    crd: dict = None                   # the definition, for custom resources
    storage: str = None
    converter: object = None

    def __post_init__(self):
        self.storage = self.storage or self.versions[0]

    @property
    def key(self):
        return (self.group, self.plural)

    @property
    def singular(self):
        return self.kind.lower()

    @property
    def list_kind(self):
        """The kind of its lists: a definition's listKind (any name, as kube-apiserver answers with it)."""
        if self.crd:
            return self.crd["spec"]["names"].get("listKind") or self.kind + "List"
        return self.kind + "List"

    def api_version(self, version):
        return f"{self.group}/{version}" if self.group else version

    def served(self, version, switches):
        if self.switch and not switches.get(self.switch):
            return False
        if version not in self.versions:
            return False
        sw = self.version_switch.get(version)
        return not sw or bool(switches.get(sw))

    def served_versions(self, switches):
        return [v for v in self.versions if self.served(v, switches)]

    def type_for(self, version):
        return (self.types or {}).get(version)

    def schema_for(self, version):
        """openAPIV3Schema of a custom resource version (None for built-in kinds)."""
        if not self.crd:
            return None
        for v in self.crd["spec"].get("versions", []):
            if v["name"] == version:
                return (v.get("schema") or {}).get("openAPIV3Schema")
        return None


def _k(group, plural, kind, **kw):
    versions = kw.pop("versions", ("v1",))
    types = kw.pop("types", None)
    if types is None:
        types = {v: ("V1" if v == "v1" else v[0].upper() + v[1:]) + kind for v in versions}
    return Kind(group, plural, kind, versions=versions, types=types, **kw)


ALL = ("all",)
BUILTIN = [
    _k("", "namespaces", "Namespace", namespaced=False, status=True, short=("ns",)),
    _k("", "nodes", "Node", namespaced=False, status=True, short=("no",)),
    _k("", "pods", "Pod", status=True, short=("po",), categories=ALL, delete_returns_object=True,
       subresources=("exec", "log")),
    _k("", "persistentvolumeclaims", "PersistentVolumeClaim", status=True, short=("pvc",),
       delete_returns_object=True),
    _k("", "persistentvolumes", "PersistentVolume", namespaced=False, status=True, short=("pv",),
       delete_returns_object=True),
    _k("", "configmaps", "ConfigMap", short=("cm",)),
    _k("", "secrets", "Secret"),
    _k("", "serviceaccounts", "ServiceAccount", short=("sa",), delete_returns_object=True, subresources=("token",)),
    _k("", "services", "Service", status=True, short=("svc",), categories=ALL),
    _k("", "endpoints", "Endpoints", short=("ep",)),
    _k("discovery.k8s.io", "endpointslices", "EndpointSlice"),
    _k("", "events", "Event", short=("ev",), types={"v1": "CoreV1Event"}),
    _k("", "replicationcontrollers", "ReplicationController", status=True, short=("rc",), categories=ALL,
       generation=True, subresources=("scale",)),
    _k("apps", "deployments", "Deployment", status=True, short=("deploy",), categories=ALL, generation=True,
       subresources=("scale",)),
    _k("apps", "replicasets", "ReplicaSet", status=True, short=("rs",), categories=ALL, generation=True,
       subresources=("scale",)),
    _k("apps", "statefulsets", "StatefulSet", status=True, short=("sts",), categories=ALL, generation=True,
       subresources=("scale",)),
    _k("apps", "daemonsets", "DaemonSet", status=True, short=("ds",), categories=ALL, generation=True),
    _k("apps", "controllerrevisions", "ControllerRevision"),
    _k("autoscaling", "horizontalpodautoscalers", "HorizontalPodAutoscaler", versions=("v2", "v1"), status=True,
       short=("hpa",), categories=ALL, converter=convert.HPA),
    _k("batch", "jobs", "Job", status=True, categories=ALL, generation=True),
    _k("batch", "cronjobs", "CronJob", status=True, short=("cj",), categories=ALL, generation=True),
    _k("policy", "poddisruptionbudgets", "PodDisruptionBudget", status=True, short=("pdb",), generation=True),
    _k("storage.k8s.io", "storageclasses", "StorageClass", namespaced=False, short=("sc",),
       delete_returns_object=True),
    _k("storage.k8s.io", "csidrivers", "CSIDriver", namespaced=False, versions=("v1", "v1beta1"),
       types={"v1": "V1CSIDriver", "v1beta1": "V1CSIDriver"}, delete_returns_object=True,
       version_switch={"v1": "csidriver_v1", "v1beta1": "csidriver_v1beta1"}),
    _k("networking.k8s.io", "networkpolicies", "NetworkPolicy", short=("netpol",), generation=True),
    _k("networking.k8s.io", "ingresses", "Ingress", status=True, short=("ing",), generation=True,
       versions=("v1", "v1beta1"), version_switch={"v1beta1": "ingress_v1beta1"},
       converter=convert.INGRESS),
    _k("rbac.authorization.k8s.io", "roles", "Role"),
    _k("rbac.authorization.k8s.io", "rolebindings", "RoleBinding"),
    _k("rbac.authorization.k8s.io", "clusterroles", "ClusterRole", namespaced=False),
    _k("rbac.authorization.k8s.io", "clusterrolebindings", "ClusterRoleBinding", namespaced=False),
    _k("admissionregistration.k8s.io", "mutatingwebhookconfigurations", "MutatingWebhookConfiguration",
       namespaced=False, generation=True),
    _k("admissionregistration.k8s.io", "validatingwebhookconfigurations", "ValidatingWebhookConfiguration",
       namespaced=False, generation=True),
    _k("apiextensions.k8s.io", "customresourcedefinitions", "CustomResourceDefinition", namespaced=False,
       status=True, short=("crd", "crds"), generation=True),
    _k("apps.openshift.io", "deploymentconfigs", "DeploymentConfig", status=True, short=("dc",),
       categories=ALL, generation=True, switch="openshift", subresources=("scale",)),
    _k("route.openshift.io", "routes", "Route", status=True, categories=ALL, switch="openshift"),
]

SNAPSHOT_GROUP = "snapshot.storage.k8s.io"
# Hand-written schemas and conversions for the snapshot definitions the cluster installs:
# objects are kept in the v1 shape whichever versions the definitions serve.
SNAPSHOT_KINDS = {
    "volumesnapshots": ("VolumeSnapshot", True, ("vs",)),
    "volumesnapshotcontents": ("VolumeSnapshotContent", False, ("vsc", "vscs")),
    "volumesnapshotclasses": ("VolumeSnapshotClass", False, ("vsclass", "vsclasses")),
}


class Registry:
    """Looks kinds up by path or by apiVersion/kind, honouring the switches and the definitions
    in the store."""

    def __init__(self, switches):
        self.switches = switches
        self.builtin = {k.key: k for k in BUILTIN}
        self.custom = {}

    def set_crd(self, crd):
        spec = crd["spec"]
        names = spec["names"]
        versions = [v for v in spec.get("versions", []) if v.get("served", True)]
        storage = next((v["name"] for v in spec.get("versions", []) if v.get("storage")), None)
        ordered = tuple(v["name"] for v in versions)
        if not ordered:
            self.custom.pop((spec["group"], names["plural"]), None)
            return
        kw = dict(namespaced=spec.get("scope", "Namespaced") == "Namespaced",
                  status=any("status" in (v.get("subresources") or {}) for v in versions),
                  short=tuple(names.get("shortNames") or ()), categories=tuple(names.get("categories") or ()),
                  generation=True, delete_returns_object=True, crd=crd, storage=storage or ordered[0])
        if spec["group"] == SNAPSHOT_GROUP and names["plural"] in SNAPSHOT_KINDS:
            kw.update(storage="v1", converter=convert.SNAPSHOT[names["plural"]])
        self.custom[(spec["group"], names["plural"])] = Kind(spec["group"], names["plural"], names["kind"],
                                                             versions=ordered, **kw)

    def drop_crd(self, crd):
        self.custom.pop((crd["spec"]["group"], crd["spec"]["names"]["plural"]), None)

    def all(self):
        return list(self.builtin.values()) + list(self.custom.values())

    def by_key(self, key):
        return self.builtin.get(key) or self.custom.get(key)

    def lookup(self, group, version, plural):
        k = self.by_key((group, plural))
        if k and k.served(version, self.switches):
            return k
        return None

    def by_kind(self, group, kind):
        for k in self.all():
            if k.group == group and k.kind == kind:
                return k
        return None

    def by_api_version(self, api_version, kind):
        group, _, version = api_version.rpartition("/")
        k = self.by_kind(group, kind)
        return (k, version) if k and k.served(version, self.switches) else (None, version)

    def groups(self):
        """[(group, [versions in preference order])] as discovery lists them."""
        order, seen = [], {}
        for k in self.all():
            for v in k.served_versions(self.switches):
                if k.group not in seen:
                    seen[k.group] = []
                    order.append(k.group)
                if v not in seen[k.group]:
                    seen[k.group].append(v)
        for g in order:
            seen[g].sort(key=_version_rank)
        return [(g, seen[g]) for g in order]

    def resources(self, group, version):
        return [k for k in self.all() if k.group == group and k.served(version, self.switches)]


def _version_rank(v):
    import re
    m = re.match(r"v(\d+)(alpha|beta)?(\d*)", v)
    if not m:
        return (3, 0, 0, v)
    stage = {None: 0, "beta": 1, "alpha": 2}[m.group(2)]
    return (stage, -int(m.group(1)), -int(m.group(3) or 0), v)
