"""What individual kinds add to the generic object lifecycle: defaults, validation, immutable
fields and the status a new object starts with, as kube-apiserver's registry strategies do.
Keyed by (group, plural); a kind without a row gets none of it."""
import base64
import copy
import hashlib
import os
import re

_SUBDOMAIN = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$")
_LABEL = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
_DNS1035 = re.compile(r"^[a-z]([-a-z0-9]*[a-z0-9])?$")

NAME_MESSAGES = {
    "subdomain": (_SUBDOMAIN, 253, "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                  "characters, '-' or '.', and must start and end with an alphanumeric character (e.g. "
                  "'example.com', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]"
                  "([-a-z0-9]*[a-z0-9])?)*')"),
    "label": (_LABEL, 63, "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
              "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', "
              "regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')"),
    "dns1035": (_DNS1035, 63, "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start "
                "with an alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
                "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"),
}
NAME_RULE = {("", "namespaces"): "label", ("", "services"): "dns1035"}


def check_name(kind, name):
    """Returns the validation message for a bad name, or None."""
    if kind.group == "rbac.authorization.k8s.io" or kind.key == ("", "events"):
        if name in (".", "..") or "/" in name or "%" in name:
            return f'Invalid value: "{name}": may not contain \'/\' or \'%\''
        return None
    rx, limit, text = NAME_MESSAGES[NAME_RULE.get(kind.key, "subdomain")]
    if len(name) > limit:
        return f'Invalid value: "{name}": must be no more than {limit} characters'
    if not rx.match(name):
        return f'Invalid value: "{name}": {text}'
    return None


# ---- defaults ----

def _default_container(c):
    image = c.get("image", "")
    tag = image.rsplit("/", 1)[-1]
    c.setdefault("imagePullPolicy", "Always" if (":" not in tag or tag.endswith(":latest")) and "@" not in tag
                 else "IfNotPresent")
    c.setdefault("terminationMessagePath", "/dev/termination-log")
    c.setdefault("terminationMessagePolicy", "File")
    c.setdefault("resources", {})
    for p in c.get("ports") or []:
        p.setdefault("protocol", "TCP")
    for probe in ("livenessProbe", "readinessProbe", "startupProbe"):
        if isinstance(c.get(probe), dict):
            _default_probe(c[probe])
    for hook in ((c.get("lifecycle") or {}).get(h) for h in ("postStart", "preStop")):
        if isinstance(hook, dict) and isinstance(hook.get("httpGet"), dict):
            _default_http_get(hook["httpGet"])
    for e in c.get("env") or []:
        _default_field_ref((e.get("valueFrom") or {}).get("fieldRef"))


def _default_probe(probe):
    for k, v in (("timeoutSeconds", 1), ("periodSeconds", 10), ("successThreshold", 1), ("failureThreshold", 3)):
        if not probe.get(k):
            probe[k] = v
    if isinstance(probe.get("httpGet"), dict):
        _default_http_get(probe["httpGet"])


def _default_http_get(action):
    if not action.get("path"):
        action["path"] = "/"
    if not action.get("scheme"):
        action["scheme"] = "HTTP"


def _default_field_ref(ref):
    if isinstance(ref, dict) and not ref.get("apiVersion"):
        ref["apiVersion"] = "v1"


def _default_volume(v):
    if not any(k != "name" for k in v):
        v["emptyDir"] = {}
    for src in ("secret", "configMap", "downwardAPI", "projected"):
        if isinstance(v.get(src), dict) and v[src].get("defaultMode") is None:
            v[src]["defaultMode"] = 420
    items = list((v.get("downwardAPI") or {}).get("items") or []) if isinstance(v.get("downwardAPI"), dict) else []
    for source in (v.get("projected") or {}).get("sources") or [] if isinstance(v.get("projected"), dict) else []:
        items += (source.get("downwardAPI") or {}).get("items") or []
        token = source.get("serviceAccountToken")
        if isinstance(token, dict) and token.get("expirationSeconds") is None:
            token["expirationSeconds"] = 3600
    for item in items:
        _default_field_ref(item.get("fieldRef"))
    if isinstance(v.get("hostPath"), dict):
        v["hostPath"].setdefault("type", "")


def default_pod_spec(spec, is_pod):
    spec.setdefault("restartPolicy", "Always")
    spec.setdefault("terminationGracePeriodSeconds", 30)
    spec.setdefault("dnsPolicy", "ClusterFirst")
    spec.setdefault("securityContext", {})
    spec.setdefault("schedulerName", "default-scheduler")
    for c in (spec.get("containers") or []) + (spec.get("initContainers") or []):
        _default_container(c)
    for v in spec.get("volumes") or []:
        _default_volume(v)
    if is_pod:
        # requests that are not given follow the limits (a Pod's own defaulting, not its templates')
        for c in (spec.get("containers") or []) + (spec.get("initContainers") or []):
            res = c.get("resources") or {}
            if res.get("limits"):
                c["resources"]["requests"] = {**res["limits"], **(res.get("requests") or {})}
        sa = spec.get("serviceAccountName") or spec.get("serviceAccount") or "default"
        spec["serviceAccountName"] = spec["serviceAccount"] = sa
        spec.setdefault("enableServiceLinks", True)
        spec.setdefault("preemptionPolicy", "PreemptLowerPriority")
        spec.setdefault("priority", 0)
        spec.setdefault("tolerations", [
            {"key": "node.kubernetes.io/not-ready", "operator": "Exists", "effect": "NoExecute",
             "tolerationSeconds": 300},
            {"key": "node.kubernetes.io/unreachable", "operator": "Exists", "effect": "NoExecute",
             "tolerationSeconds": 300}])


def _template(obj):
    t = obj.setdefault("spec", {}).setdefault("template", {})
    t.setdefault("metadata", {}).setdefault("creationTimestamp", None)
    default_pod_spec(t.setdefault("spec", {}), False)
    return t


def _d_pod(obj, ctx):
    default_pod_spec(obj.setdefault("spec", {}), True)


def _d_deployment(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("replicas", 1)
    s.setdefault("revisionHistoryLimit", 10)
    s.setdefault("progressDeadlineSeconds", 600)
    st = s.setdefault("strategy", {"type": "RollingUpdate"})
    if st.get("type", "RollingUpdate") == "RollingUpdate":
        st["type"] = "RollingUpdate"
        ru = st.setdefault("rollingUpdate", {})
        ru.setdefault("maxSurge", "25%")
        ru.setdefault("maxUnavailable", "25%")
    _template(obj)


def _d_replicaset(obj, ctx):
    obj.setdefault("spec", {}).setdefault("replicas", 1)
    _template(obj)


def _d_rc(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("replicas", 1)
    t = _template(obj)
    if not s.get("selector"):
        s["selector"] = dict((t.get("metadata") or {}).get("labels") or {})


def _d_statefulset(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("replicas", 1)
    s.setdefault("podManagementPolicy", "OrderedReady")
    s.setdefault("revisionHistoryLimit", 10)
    s.setdefault("updateStrategy", {"type": "RollingUpdate", "rollingUpdate": {"partition": 0}})
    s.setdefault("persistentVolumeClaimRetentionPolicy", {"whenDeleted": "Retain", "whenScaled": "Retain"})
    for t in s.get("volumeClaimTemplates") or []:
        t.setdefault("apiVersion", "v1")
        t.setdefault("kind", "PersistentVolumeClaim")
        t.setdefault("metadata", {}).setdefault("creationTimestamp", None)
        t.setdefault("spec", {}).setdefault("volumeMode", "Filesystem")
        t.setdefault("status", {"phase": "Pending"})
    _template(obj)


def _d_daemonset(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("revisionHistoryLimit", 10)
    s.setdefault("updateStrategy", {"type": "RollingUpdate",
                                    "rollingUpdate": {"maxUnavailable": 1, "maxSurge": 0}})
    _template(obj)


def _d_deploymentconfig(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("replicas", 1)
    s.setdefault("revisionHistoryLimit", 10)
    s.setdefault("strategy", {"type": "Rolling"})
    s.setdefault("triggers", [{"type": "ConfigChange"}])
    t = _template(obj)
    if not s.get("selector"):
        s["selector"] = dict((t.get("metadata") or {}).get("labels") or {})


def _d_service(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("type", "ClusterIP")
    s.setdefault("sessionAffinity", "None")
    for p in s.get("ports") or []:
        p.setdefault("protocol", "TCP")
        p.setdefault("targetPort", p.get("port"))
        if s["type"] in ("NodePort", "LoadBalancer") and not p.get("nodePort"):
            p["nodePort"] = ctx.allocate_node_port()
    if s["type"] != "ExternalName":
        if not s.get("clusterIP"):
            s["clusterIP"] = ctx.allocate_ip()
        s.setdefault("clusterIPs", [s["clusterIP"]])
        if s["clusterIP"] != "None":
            s.setdefault("ipFamilies", ["IPv4"])
            s.setdefault("ipFamilyPolicy", "SingleStack")
        s.setdefault("internalTrafficPolicy", "Cluster")


def _d_pvc(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("volumeMode", "Filesystem")
    if "storageClassName" not in s:
        ann = (obj.get("metadata") or {}).get("annotations") or {}
        if "volume.beta.kubernetes.io/storage-class" not in ann:
            default = ctx.default_storage_class()
            if default:
                s["storageClassName"] = default


def _a_pvc(obj, ctx):
    """On create kube-apiserver fills whichever of dataSource and dataSourceRef is missing from the other
    (a dataSourceRef into another namespace excepted), so that both name the source."""
    s = obj.get("spec") or {}
    src, ref = s.get("dataSource"), s.get("dataSourceRef")
    if src and not ref:
        s["dataSourceRef"] = {k: src[k] for k in ("apiGroup", "kind", "name") if k in src}
    elif ref and not src and not ref.get("namespace"):
        s["dataSource"] = {k: ref[k] for k in ("apiGroup", "kind", "name") if k in ref}


def _d_pv(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("persistentVolumeReclaimPolicy", "Retain")
    s.setdefault("volumeMode", "Filesystem")


def _d_storageclass(obj, ctx):
    obj.setdefault("reclaimPolicy", "Delete")
    obj.setdefault("volumeBindingMode", "Immediate")


def _d_csidriver(obj, ctx):
    s = obj.setdefault("spec", {})
    for k, v in (("attachRequired", True), ("podInfoOnMount", False), ("requiresRepublish", False),
                 ("storageCapacity", False), ("fsGroupPolicy", "ReadWriteOnceWithFSType"),
                 ("volumeLifecycleModes", ["Persistent"]), ("seLinuxMount", False)):
        s.setdefault(k, v)


def _d_secret(obj, ctx):
    obj.setdefault("type", "Opaque")
    # stringData is write-only: it lands in data, base64-encoded
    for k, v in (obj.pop("stringData", None) or {}).items():
        obj.setdefault("data", {})[k] = base64.b64encode(str(v).encode()).decode()


def _d_namespace(obj, ctx):
    obj.setdefault("spec", {}).setdefault("finalizers", ["kubernetes"])
    meta = obj["metadata"]
    meta.setdefault("labels", {})["kubernetes.io/metadata.name"] = meta["name"]
    ctx.namespace_annotations(meta)


def _d_crd(obj, ctx):
    s = obj.setdefault("spec", {})
    s.setdefault("conversion", {"strategy": "None"})
    names = s.setdefault("names", {})
    if names.get("kind"):
        names.setdefault("singular", names["kind"].lower())
        names.setdefault("listKind", names["kind"] + "List")


# ---- validation: lists of (field, message) ----

def _need(cond, field, msg="Required value"):
    return [] if cond else [(field, msg)]


def _v_pod_spec(spec, path):
    causes = _need(spec.get("containers"), f"{path}.containers")
    for i, c in enumerate(spec.get("containers") or []):
        causes += _need(c.get("name"), f"{path}.containers[{i}].name")
        causes += _need(c.get("image"), f"{path}.containers[{i}].image")
    names = [c.get("name") for c in spec.get("containers") or []]
    for i, n in enumerate(names):
        if n and names.index(n) != i:
            causes.append((f"{path}.containers[{i}].name", f'Duplicate value: "{n}"'))
    return causes


def _v_pod(obj):
    return _v_pod_spec(obj.get("spec") or {}, "spec")


def _selector_matches(sel, labels):
    for k, v in (sel.get("matchLabels") or {}).items():
        if labels.get(k) != v:
            return False
    for e in sel.get("matchExpressions") or []:
        op, key, vals = e.get("operator"), e.get("key"), e.get("values") or []
        if op == "In" and labels.get(key) not in vals:
            return False
        if op == "NotIn" and labels.get(key) in vals:
            return False
        if op == "Exists" and key not in labels:
            return False
        if op == "DoesNotExist" and key in labels:
            return False
    return True


def _v_replicas(spec):
    return _non_negative(spec, "spec", "replicas")


def _v_selector(spec):
    """A selector a workload must have, which must select its own pod template."""
    sel = spec.get("selector")
    causes = _need(sel, "spec.selector")
    labels = ((spec.get("template") or {}).get("metadata") or {}).get("labels") or {}
    if sel and not _selector_matches(sel, labels):
        causes.append(("spec.template.metadata.labels", "Invalid value: " + _go_map(labels) +
                       ": `selector` does not match template `labels`"))
    return causes


def _v_workload(obj):
    spec = obj.get("spec") or {}
    sel = spec.get("selector")
    causes = _v_replicas(spec) + _v_selector(spec)
    if sel is not None and not (sel.get("matchLabels") or sel.get("matchExpressions")):
        causes.append(("spec.selector", "Invalid value: \"{}\": empty selector is invalid for deployment"))
    return causes + _v_pod_spec((spec.get("template") or {}).get("spec") or {}, "spec.template.spec")


def _v_map_workload(obj):
    spec = obj.get("spec") or {}
    labels = ((spec.get("template") or {}).get("metadata") or {}).get("labels") or {}
    causes = _v_replicas(spec)
    if any(labels.get(k) != v for k, v in (spec.get("selector") or {}).items()):
        causes.append(("spec.template.metadata.labels", "Invalid value: " + _go_map(labels) +
                       ": `selector` does not match template `labels`"))
    return causes + _v_pod_spec((spec.get("template") or {}).get("spec") or {}, "spec.template.spec")


def _go_map(m):
    return "map[string]string{" + ", ".join(f'"{k}":"{v}"' for k, v in sorted(m.items())) + "}"


def _v_pvc(obj):
    spec = obj.get("spec") or {}
    causes = _need(spec.get("accessModes"), "spec.accessModes", "Required value: at least 1 access mode is required")
    req = ((spec.get("resources") or {}).get("requests") or {}).get("storage")
    causes += _need(req, "spec.resources[storage]")
    if req and parse_quantity(req) is None:
        causes.append(("spec.resources[storage]", f'Invalid value: "{req}": quantities must match the regular '
                       "expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"))
    return causes


_SOURCES = ("csi", "hostPath", "local", "nfs", "iscsi", "fc", "awsElasticBlockStore", "gcePersistentDisk",
            "azureDisk", "azureFile", "cephfs", "rbd", "cinder", "flexVolume", "glusterfs", "portworxVolume",
            "vsphereVolume", "quobyte", "scaleIO", "storageos", "photonPersistentDisk", "flocker")


def _v_pv(obj):
    spec = obj.get("spec") or {}
    causes = _need((spec.get("capacity") or {}).get("storage"), "spec.capacity", "Required value")
    causes += _need(spec.get("accessModes"), "spec.accessModes", "Required value")
    causes += _need(any(spec.get(s) for s in _SOURCES), "spec", "Required value: must specify a volume type")
    return causes


def _v_service(obj):
    spec = obj.get("spec") or {}
    if spec.get("clusterIP") == "None" or spec.get("type") == "ExternalName":
        return []
    return _need(spec.get("ports"), "spec.ports")


def _v_storageclass(obj):
    return _need(obj.get("provisioner"), "provisioner")


def _v_volumesnapshot(obj):
    src = (obj.get("spec") or {}).get("source") or {}
    if bool(src.get("persistentVolumeClaimName")) == bool(src.get("volumeSnapshotContentName")):
        return [("spec.source", "Invalid value: \"object\": Exactly one of volumeSnapshotContentName and "
                 "persistentVolumeClaimName should be specified")]
    return []


def _v_volumesnapshotcontent(obj):
    spec = obj.get("spec") or {}
    src = spec.get("source") or {}
    causes = _need(spec.get("driver"), "spec.driver")
    causes += _need(spec.get("deletionPolicy") in ("Delete", "Retain"), "spec.deletionPolicy",
                    'Unsupported value: "%s": supported values: "Delete", "Retain"' % spec.get("deletionPolicy"))
    if bool(src.get("snapshotHandle")) == bool(src.get("volumeHandle")):
        causes.append(("spec.source", "Invalid value: \"object\": exactly one of volumeHandle and snapshotHandle "
                       "must be set"))
    ref = spec.get("volumeSnapshotRef") or {}
    causes += _need(ref.get("name") and ref.get("namespace"), "spec.volumeSnapshotRef",
                    "Invalid value: \"object\": both spec.volumeSnapshotRef.name and "
                    "spec.volumeSnapshotRef.namespace must be set")
    return causes


def _v_crd(obj):
    spec = obj.get("spec") or {}
    names = spec.get("names") or {}
    causes = _need(spec.get("group"), "spec.group")
    causes += _need(names.get("plural"), "spec.names.plural")
    causes += _need(names.get("kind"), "spec.names.kind")
    name = obj["metadata"]["name"]
    if names.get("plural") and spec.get("group") and name != f"{names['plural']}.{spec['group']}":
        causes.append(("metadata.name", f'Invalid value: "{name}": must be spec.names.plural+"."+spec.group'))
    versions = spec.get("versions") or []
    causes += _need(versions, "spec.versions", "Invalid value: null: must have exactly one version marked as "
                    "storage version")
    if versions and sum(1 for v in versions if v.get("storage")) != 1:
        causes.append(("spec.versions", "Invalid value: []apiextensions.CustomResourceDefinitionVersion{...}: "
                       "must have exactly one version marked as storage version"))
    return causes


# ---- immutability on update ----

def _i_pod(old, new):
    def strip(spec):
        s = copy.deepcopy(spec or {})
        for key in ("containers", "initContainers"):
            for c in s.get(key) or []:
                c.pop("image", None)
        for k in ("activeDeadlineSeconds", "tolerations", "terminationGracePeriodSeconds"):
            s.pop(k, None)
        return s
    if strip(old.get("spec")) != strip(new.get("spec")):
        return [("spec", "Forbidden: pod updates may not change fields other than `spec.containers[*].image`,"
                 "`spec.initContainers[*].image`,`spec.activeDeadlineSeconds`,`spec.tolerations` (only additions "
                 "to existing tolerations),`spec.terminationGracePeriodSeconds` (allow it to be set to 1 if it was "
                 "previously negative)")]
    return []


def _i_service(old, new):
    o, n = old.get("spec") or {}, new.setdefault("spec", {})
    if not n.get("clusterIP") and o.get("clusterIP"):
        n["clusterIP"] = o["clusterIP"]
        n.setdefault("clusterIPs", o.get("clusterIPs"))
    if n.get("clusterIP") != o.get("clusterIP") and o.get("clusterIP"):
        return [("spec.clusterIPs[0]", f'Invalid value: []string{{"{n.get("clusterIP")}"}}: may not change once set')]
    return []


def _i_pvc(old, new):
    def strip(s, binding):
        s = copy.deepcopy(s or {})
        s.get("resources", {}).pop("requests", None)
        if binding:
            s.pop("volumeName", None)
        return s
    o, n = old.get("spec") or {}, new.get("spec") or {}
    if strip(o, not o.get("volumeName")) != strip(n, not o.get("volumeName")):
        return [("spec", "Forbidden: spec is immutable after creation except resources.requests and "
                 "volumeAttributesClassName for bound claims")]
    return []


def _i_pv(old, new):
    o, n = old.get("spec") or {}, new.get("spec") or {}
    for s in _SOURCES:
        if o.get(s) != n.get(s):
            return [("spec.persistentvolumesource", "Forbidden: spec.persistentvolumesource is immutable after "
                     "creation")]
    return []


def _i_fields(*fields, msg="field is immutable", spec=True):
    def check(old, new):
        o = (old.get("spec") or {}) if spec else old
        n = (new.get("spec") or {}) if spec else new
        for f in fields:
            if o.get(f) != n.get(f):
                path = ("spec." if spec else "") + f
                return [(path, msg.format(f=f, v=n.get(f)))]
        return []
    return check


def _i_statefulset(old, new):
    mutable = ("replicas", "template", "updateStrategy", "persistentVolumeClaimRetentionPolicy",
               "minReadySeconds", "ordinals")
    o = {k: v for k, v in (old.get("spec") or {}).items() if k not in mutable}
    n = {k: v for k, v in (new.get("spec") or {}).items() if k not in mutable}
    if o != n:
        return [("spec", "Forbidden: updates to statefulset spec for fields other than 'replicas', 'ordinals', "
                 "'template', 'updateStrategy', 'persistentVolumeClaimRetentionPolicy' and 'minReadySeconds' are "
                 "forbidden")]
    return []


def _i_data(old, new):
    causes = []
    if old.get("immutable"):
        for f in ("data", "binaryData", "stringData"):
            if old.get(f) != new.get(f):
                causes.append((f, "Forbidden: field is immutable when `immutable` is set"))
        if not new.get("immutable"):
            causes.append(("immutable", "Forbidden: field is immutable when `immutable` is set"))
    if "type" in old and old.get("type") != new.get("type"):
        causes.append(("type", f'Invalid value: "{new.get("type")}": field is immutable'))
    return causes


def _i_snapshot_source(old, new):
    if (old.get("spec") or {}).get("source") != (new.get("spec") or {}).get("source"):
        return [("spec.source", 'Invalid value: "object": source is immutable')]
    return []


_SC_FIELDS = _i_fields("provisioner", "parameters", "reclaimPolicy", "volumeBindingMode",
                       msg="Forbidden: updates to {f} are forbidden.", spec=False)


# ---- admission on create ----

TOKEN_PATH = "/var/run/secrets/kubernetes.io/serviceaccount"


def _a_pod(obj, ctx):
    """The ServiceAccount admission plugin: a pod that mounts its account's token gets the projected
    kube-api-access volume (token, the cluster's CA, its namespace) in every container."""
    spec = obj.setdefault("spec", {})
    automount = spec.get("automountServiceAccountToken")
    if automount is None:
        sa = ctx.store.get(("", "serviceaccounts"), obj["metadata"].get("namespace", ""),
                           spec.get("serviceAccountName") or "default") or {}
        automount = sa.get("automountServiceAccountToken")
    containers = (spec.get("initContainers") or []) + (spec.get("containers") or [])
    if automount is False or any(m.get("mountPath") == TOKEN_PATH for c in containers
                                 for m in c.get("volumeMounts") or []):
        return
    from .objects import random_suffix
    name = "kube-api-access-" + random_suffix()
    spec.setdefault("volumes", []).append({"name": name, "projected": {"defaultMode": 420, "sources": [
        {"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}},
        {"configMap": {"name": "kube-root-ca.crt", "items": [{"key": "ca.crt", "path": "ca.crt"}]}},
        {"downwardAPI": {"items": [{"path": "namespace", "fieldRef": {"apiVersion": "v1",
                                                                        "fieldPath": "metadata.namespace"}}]}}]}})
    for c in containers:
        c.setdefault("volumeMounts", []).append({"name": name, "readOnly": True, "mountPath": TOKEN_PATH})


# ---- batch, autoscaling, policy ----

def _unset(d, key, value):
    """Sets a field the way Go defaulting does: where it is absent or null."""
    if d.get(key) is None:
        d[key] = value


def _d_job_spec(s):
    if s.get("completions") is None and s.get("parallelism") is None:
        s["completions"] = 1
    _unset(s, "parallelism", 1)
    _unset(s, "backoffLimit", 2147483647 if s.get("backoffLimitPerIndex") is not None else 6)
    _unset(s, "completionMode", "NonIndexed")
    _unset(s, "suspend", False)
    _unset(s, "podReplacementPolicy", "Failed" if s.get("podFailurePolicy") is not None else "TerminatingOrFailed")
    for rule in (s.get("podFailurePolicy") or {}).get("rules") or []:
        for pattern in rule.get("onPodConditions") or []:
            _unset(pattern, "status", "True")


def _d_job(obj, ctx):
    s = obj.setdefault("spec", {})
    _d_job_spec(s)
    # on create this comes after _p_job, so a Job without labels of its own takes the generated ones too
    labels = _template(obj)["metadata"].get("labels")
    if labels is not None and not obj["metadata"].get("labels"):
        obj["metadata"]["labels"] = dict(labels)


JOB_NAME_LABELS = ("job-name", "batch.kubernetes.io/job-name")
JOB_UID_LABELS = ("controller-uid", "batch.kubernetes.io/controller-uid")


def _p_job(obj, ctx):
    """A new Job's selector and pod labels: unless its selector is manual, its pods carry its
    name and uid, and it selects them by its uid."""
    s = obj.setdefault("spec", {})
    if s.get("manualSelector") is True:
        return
    meta = obj["metadata"]
    tmeta = s.setdefault("template", {}).setdefault("metadata", {})
    labels = tmeta["labels"] = tmeta.get("labels") or {}
    for key in JOB_NAME_LABELS:
        labels.setdefault(key, meta["name"])
    for key in JOB_UID_LABELS:
        labels.setdefault(key, meta["uid"])
    sel = s["selector"] = s.get("selector") or {}
    sel["matchLabels"] = sel.get("matchLabels") or {}
    sel["matchLabels"].setdefault(JOB_UID_LABELS[1], meta["uid"])


def _d_cronjob(obj, ctx):
    s = obj.setdefault("spec", {})
    _unset(s, "concurrencyPolicy", "Allow")
    _unset(s, "suspend", False)
    _unset(s, "successfulJobsHistoryLimit", 3)
    _unset(s, "failedJobsHistoryLimit", 1)
    jt = s.setdefault("jobTemplate", {})
    jt.setdefault("metadata", {}).setdefault("creationTimestamp", None)
    _template({"spec": jt.setdefault("spec", {})})


_SCALE_UP = {"stabilizationWindowSeconds": 0, "selectPolicy": "Max", "policies": [
    {"type": "Pods", "value": 4, "periodSeconds": 15}, {"type": "Percent", "value": 100, "periodSeconds": 15}]}
_SCALE_DOWN = {"selectPolicy": "Max", "policies": [{"type": "Percent", "value": 100, "periodSeconds": 15}]}


def _d_hpa(obj, ctx):
    s = obj.setdefault("spec", {})
    _unset(s, "minReplicas", 1)
    if not s.get("metrics"):
        s["metrics"] = [{"type": "Resource", "resource": {"name": "cpu", "target": {
            "type": "Utilization", "averageUtilization": 80}}}]
    if s.get("behavior") is not None:
        for key, rules_ in (("scaleUp", _SCALE_UP), ("scaleDown", _SCALE_DOWN)):
            given = s["behavior"].get(key) or {}
            s["behavior"][key] = {**copy.deepcopy(rules_), **{k: v for k, v in given.items() if v is not None}}


def _non_negative(spec, path, *fields):
    out = []
    for f in fields:
        n = spec.get(f)
        if isinstance(n, int) and not isinstance(n, bool) and n < 0:
            out.append((f"{path}.{f}", f"Invalid value: {n}: must be greater than or equal to 0"))
    return out


def _v_job_spec(spec, path):
    causes = _non_negative(spec, path, "parallelism", "completions", "backoffLimit", "activeDeadlineSeconds",
                           "ttlSecondsAfterFinished")
    tspec = (spec.get("template") or {}).get("spec") or {}
    policy = tspec.get("restartPolicy")
    if policy not in ("OnFailure", "Never"):
        causes.append((f"{path}.template.spec.restartPolicy",
                       f'Unsupported value: "{policy or ""}": supported values: "OnFailure", "Never"'))
    return causes + _v_pod_spec(tspec, f"{path}.template.spec")


def _v_job(obj):
    spec = obj.get("spec") or {}
    sel = spec.get("selector")
    causes = _v_selector(spec)
    labels = ((spec.get("template") or {}).get("metadata") or {}).get("labels") or {}
    if sel and spec.get("manualSelector") is not True:
        meta = obj["metadata"]
        expected = {JOB_UID_LABELS[0]: meta.get("uid", ""), JOB_NAME_LABELS[0]: meta["name"],
                    JOB_UID_LABELS[1]: meta.get("uid", ""), JOB_NAME_LABELS[1]: meta["name"]}
        for key, want in expected.items():
            if key not in labels:
                causes.append((f"spec.template.metadata.labels[{key}]", f"Required value: {want}"))
            elif labels[key] != want:
                causes.append((f"spec.template.metadata.labels[{key}]",
                               f'Invalid value: "{labels[key]}": must be \'{want}\''))
        if not _selector_matches(sel, expected):
            causes.append(("spec.selector", "Invalid value: v1.LabelSelector{...}: `selector` not auto-generated"))
    return causes + _v_job_spec(spec, "spec")


_CRON_FIELDS = [(0, 59, None), (0, 23, None), (1, 31, None),
                (1, 12, "jan feb mar apr may jun jul aug sep oct nov dec"), (0, 6, "sun mon tue wed thu fri sat")]
_CRON_DESCRIPTORS = ("@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly")


def cron_error(schedule):
    """What the cron parser kube-apiserver uses (robfig/cron, standard fields) says of a schedule,
    or None when it parses."""
    text = schedule.strip()
    if text.startswith(("TZ=", "CRON_TZ=")):
        # the parser takes a zone first; kube-apiserver refuses it on its own
        text = text.split(None, 1)[1] if " " in text else ""
    if not text:
        return "empty spec string"
    if text.startswith("@"):
        if text in _CRON_DESCRIPTORS:
            return None
        if text.startswith("@every ") and re.fullmatch(r"@every ([0-9.]+(ns|us|µs|ms|s|m|h))+", text):
            return None
        return f"unrecognized descriptor: {text}"
    fields = text.split()
    if len(fields) != 5:
        return f"expected exactly 5 fields, found {len(fields)}: [{' '.join(fields)}]"
    for part_text, (low, high, names) in zip(fields, _CRON_FIELDS):
        words = (names or "").split()
        for expr in part_text.split(","):
            step = expr.split("/")
            rng = step[0].split("-")
            if len(rng) > 2:
                return f"too many hyphens: {expr}"
            if len(step) > 2:
                return f"too many slashes: {expr}"
            if rng[0] in ("*", "?"):
                start, end = low, high
            else:
                nums = []
                for v in rng:
                    if v.lower() in words:
                        nums.append(words.index(v.lower()) + low)
                    elif re.fullmatch(r"-?[0-9]+", v):
                        if int(v) < 0:
                            return f"negative number ({int(v)}) not allowed: {v}"
                        nums.append(int(v))
                    else:
                        return f"failed to parse int from {v}: strconv.Atoi: parsing \"{v}\": invalid syntax"
                start, end = nums[0], nums[-1]
            if len(step) == 2:
                if not re.fullmatch(r"[0-9]+", step[1]) or int(step[1]) <= 0:
                    return f"step of range should be a positive number: {expr}"
                if len(rng) == 1 and rng[0] not in ("*", "?"):
                    end = high
            if start < low:
                return f"beginning of range ({start}) below minimum ({low}): {expr}"
            if end > high:
                return f"end of range ({end}) above maximum ({high}): {expr}"
            if start > end:
                return f"beginning of range ({start}) beyond end of range ({end}): {expr}"
    return None


def _v_cronjob(obj):
    spec = obj.get("spec") or {}
    name = obj["metadata"]["name"]
    causes = []
    if len(name) > 52:
        causes.append(("metadata.name", f'Invalid value: "{name}": must be no more than 52 characters'))
    schedule = spec.get("schedule")
    if not schedule:
        causes.append(("spec.schedule", "Required value"))
    else:
        err = cron_error(schedule)
        if err:
            causes.append(("spec.schedule", f'Invalid value: "{schedule}": {err}'))
        if "TZ" in schedule:
            causes.append(("spec.schedule", f'Invalid value: "{schedule}": cannot use TZ or CRON_TZ in schedule, '
                           "use timeZone field instead"))
    tz = spec.get("timeZone")
    if tz is not None and (tz in ("", "Local") or ".." in tz or tz.startswith("/") or
                           (tz != "UTC" and not os.path.isfile(os.path.join("/usr/share/zoneinfo", tz)))):
        causes.append(("spec.timeZone", f'Invalid value: "{tz}": unknown time zone {tz}'))
    policy = spec.get("concurrencyPolicy")
    if policy not in ("Allow", "Forbid", "Replace"):
        causes.append(("spec.concurrencyPolicy",
                       f'Unsupported value: "{policy or ""}": supported values: "Allow", "Forbid", "Replace"'))
    causes += _non_negative(spec, "spec", "startingDeadlineSeconds", "successfulJobsHistoryLimit",
                            "failedJobsHistoryLimit")
    jspec = (spec.get("jobTemplate") or {}).get("spec") or {}
    if jspec.get("selector") is not None:
        causes.append(("spec.jobTemplate.spec.selector",
                       "Invalid value: v1.LabelSelector{...}: `selector` will be auto-generated"))
    if jspec.get("manualSelector") is True:
        causes.append(("spec.jobTemplate.spec.manualSelector",
                       'Unsupported value: true: supported values: "nil", "false"'))
    return causes + _v_job_spec(jspec, "spec.jobTemplate.spec")


def _v_hpa(obj):
    spec = obj.get("spec") or {}
    causes = []
    low, high = spec.get("minReplicas"), spec.get("maxReplicas") or 0
    if isinstance(low, int) and low < 1:
        causes.append(("spec.minReplicas", f"Invalid value: {low}: must be greater than or equal to 1"))
    if high < 1:
        causes.append(("spec.maxReplicas", f"Invalid value: {high}: must be greater than 0"))
    if isinstance(low, int) and high < low:
        causes.append(("spec.maxReplicas", f"Invalid value: {high}: must be greater than or equal to `minReplicas`"))
    ref = spec.get("scaleTargetRef") or {}
    causes += _need(ref.get("kind"), "spec.scaleTargetRef.kind")
    causes += _need(ref.get("name"), "spec.scaleTargetRef.name")
    for i, m in enumerate(spec.get("metrics") or []):
        key = {"Resource": "resource", "ContainerResource": "containerResource", "Pods": "pods",
               "Object": "object", "External": "external"}.get(m.get("type"))
        if not m.get("type"):
            causes.append((f"spec.metrics[{i}].type", "Required value: must specify a metric source type"))
        elif key is None:
            causes.append((f"spec.metrics[{i}].type", f'Unsupported value: "{m["type"]}": supported values: '
                           '"ContainerResource", "External", "Object", "Pods", "Resource"'))
        elif not m.get(key):
            causes.append((f"spec.metrics[{i}].{key}",
                           f"Required value: must populate information for the given metric source"))
        elif not (m[key].get("target") or {}).get("type"):
            causes.append((f"spec.metrics[{i}].{key}.target.type", "Required value: must specify a metric target "
                           "type"))
    return causes


_PERCENT = re.compile(r"^[0-9]+%$")


def _v_int_or_percent(v, path):
    if isinstance(v, str):
        if not _PERCENT.match(v):
            return [(path, f'Invalid value: "{v}": a valid percent string must be a numeric string followed by an '
                     "ending '%' (e.g. '1%',  or '93%', regex used for validation is '[0-9]+%')")]
        if int(v[:-1]) > 100:
            return [(path, f'Invalid value: "{v}": must not be greater than 100%')]
    elif isinstance(v, int) and v < 0:
        return [(path, f"Invalid value: {v}: must be greater than or equal to 0")]
    return []


def _v_pdb(obj):
    spec = obj.get("spec") or {}
    causes = []
    if spec.get("minAvailable") is not None and spec.get("maxUnavailable") is not None:
        causes.append(("spec", "Invalid value: policy.PodDisruptionBudgetSpec{...}: minAvailable and "
                       "maxUnavailable cannot be both set"))
    for f in ("minAvailable", "maxUnavailable"):
        if spec.get(f) is not None:
            causes += _v_int_or_percent(spec[f], f"spec.{f}")
    policy = spec.get("unhealthyPodEvictionPolicy")
    if policy is not None and policy not in ("IfHealthyBudget", "AlwaysAllow"):
        causes.append(("spec.unhealthyPodEvictionPolicy",
                       f'Unsupported value: "{policy}": supported values: "AlwaysAllow", "IfHealthyBudget"'))
    return causes


_i_job = _i_fields("selector", "template", "completionMode", "podFailurePolicy", "completions",
                   "backoffLimitPerIndex", msg="Invalid value: {{...}}: field is immutable")


class Rules:
    def __init__(self, defaults=None, validate=None, immutable=None, status=None, admit=None, prepare=None):
        self.defaults, self.validate, self.immutable, self.status = defaults, validate, immutable, status
        self.admit = admit
        self.prepare = prepare     # on create only, before the defaults and validation


RULES = {
    ("", "pods"): Rules(_d_pod, _v_pod, _i_pod, lambda o: {"phase": "Pending", "qosClass": qos_class(o)},
                        admit=_a_pod),
    ("", "services"): Rules(_d_service, _v_service, _i_service, lambda o: {"loadBalancer": {}}),
    ("", "persistentvolumeclaims"): Rules(_d_pvc, _v_pvc, _i_pvc, lambda o: {"phase": "Pending"}, admit=_a_pvc),
    ("", "persistentvolumes"): Rules(_d_pv, _v_pv, _i_pv, lambda o: {"phase": "Pending"}),
    ("", "namespaces"): Rules(_d_namespace, None, None, lambda o: {"phase": "Active"}),
    ("", "secrets"): Rules(_d_secret, None, _i_data),
    ("", "configmaps"): Rules(None, None, _i_data),
    ("", "replicationcontrollers"): Rules(_d_rc, _v_map_workload, None, lambda o: {"replicas": 0}),
    ("apps", "deployments"): Rules(_d_deployment, _v_workload, _i_fields("selector"), lambda o: {}),
    ("apps", "replicasets"): Rules(_d_replicaset, _v_workload, _i_fields("selector"), lambda o: {"replicas": 0}),
    ("apps", "statefulsets"): Rules(_d_statefulset, _v_workload, _i_statefulset,
                                    lambda o: {"replicas": 0, "availableReplicas": 0}),
    ("apps", "daemonsets"): Rules(_d_daemonset, _v_workload, _i_fields("selector"),
                                  lambda o: {"currentNumberScheduled": 0, "numberMisscheduled": 0,
                                             "desiredNumberScheduled": 0, "numberReady": 0}),
    ("apps.openshift.io", "deploymentconfigs"): Rules(_d_deploymentconfig, _v_map_workload, None,
                                                      lambda o: {"latestVersion": 0, "observedGeneration": 0,
                                                                 "replicas": 0, "updatedReplicas": 0,
                                                                 "availableReplicas": 0,
                                                                 "unavailableReplicas": 0}),
    ("batch", "jobs"): Rules(_d_job, _v_job, _i_job, lambda o: {}, prepare=_p_job),
    ("batch", "cronjobs"): Rules(_d_cronjob, _v_cronjob, None, lambda o: {}),
    ("autoscaling", "horizontalpodautoscalers"): Rules(_d_hpa, _v_hpa, None, lambda o: {"desiredReplicas": 0}),
    ("policy", "poddisruptionbudgets"): Rules(None, _v_pdb, None, lambda o: {
        "disruptionsAllowed": 0, "currentHealthy": 0, "desiredHealthy": 0, "expectedPods": 0}),
    ("storage.k8s.io", "storageclasses"): Rules(_d_storageclass, _v_storageclass, _SC_FIELDS),
    ("storage.k8s.io", "csidrivers"): Rules(_d_csidriver, None, _i_fields("attachRequired", "podInfoOnMount",
                                                                          "volumeLifecycleModes")),
    ("networking.k8s.io", "ingresses"): Rules(None, None, None, lambda o: {"loadBalancer": {}}),
    ("apiextensions.k8s.io", "customresourcedefinitions"): Rules(_d_crd, _v_crd, None, lambda o: {}),
    ("snapshot.storage.k8s.io", "volumesnapshots"): Rules(None, _v_volumesnapshot, _i_snapshot_source),
    ("snapshot.storage.k8s.io", "volumesnapshotcontents"): Rules(None, _v_volumesnapshotcontent,
                                                                 _i_snapshot_source),
}
NONE = Rules()


def rules(kind):
    return RULES.get(kind.key, NONE)


def qos_class(pod):
    cs = (pod.get("spec") or {}).get("containers") or []
    res = [c.get("resources") or {} for c in cs]
    if not any(r.get("limits") or r.get("requests") for r in res):
        return "BestEffort"
    for r in res:
        lim, req = r.get("limits") or {}, r.get("requests") or {}
        if not lim.get("cpu") or not lim.get("memory") or any(req.get(k, lim[k]) != lim[k] for k in ("cpu", "memory")):
            return "Burstable"
    return "Guaranteed"


# ---- quantities ----

_SUFFIX = {"": 1, "k": 10**3, "M": 10**6, "G": 10**9, "T": 10**12, "P": 10**15, "E": 10**18,
           "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40, "Pi": 2**50, "Ei": 2**60, "m": 0.001,
           "u": 10**-6, "n": 10**-9}


def parse_quantity(q):
    """Bytes (or units) of a quantity such as "1Gi", "500M", 1e3; None when malformed."""
    if isinstance(q, (int, float)) and not isinstance(q, bool):
        return int(q)
    # Binary suffixes are capitalised (Ki, Mi ...); the decimal kilo alone is a lower-case k.
    m = re.fullmatch(r"\s*([+-]?[0-9.]+(?:[eE][+-]?[0-9]+)?)([KMGTPE]i|[kMGTPE]|[mun])?\s*", str(q))
    if not m:
        return None
    try:
        return int(float(m.group(1)) * _SUFFIX[m.group(2) or ""])
    except (ValueError, KeyError):
        return None


def format_quantity(n):
    for suffix in ("Ei", "Pi", "Ti", "Gi", "Mi", "Ki"):
        if n and n % _SUFFIX[suffix] == 0:
            return f"{n // _SUFFIX[suffix]}{suffix}"
    return str(n)


def template_hash(template):
    """A pod-template-hash like the deployment controller's: 10 characters of a safe alphabet."""
    digest = int(hashlib.sha256(repr(sorted_json(template)).encode()).hexdigest(), 16)
    return safe_encode(digest, 10)


ALPHABET = "bcdfghjklmnpqrstvwxz2456789"


def safe_encode(n, length):
    out = []
    for _ in range(length):
        n, r = divmod(n, len(ALPHABET))
        out.append(ALPHABET[r])
    return "".join(out)


def sorted_json(v):
    if isinstance(v, dict):
        return tuple((k, sorted_json(v[k])) for k in sorted(v))
    if isinstance(v, list):
        return tuple(sorted_json(x) for x in v)
    return v
