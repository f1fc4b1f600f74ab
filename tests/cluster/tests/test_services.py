"""What a cluster keeps beside the objects users make: Endpoints and EndpointSlices of services, the
default ClusterRoles, and the tables kubectl get prints for them and for events, nodes, CSI
drivers and definitions."""
import unittest

from base import ClusterTest

APP = """apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: c
        image: nginx:1.25
        ports: [{name: http, containerPort: 8080}]
        readinessProbe: {httpGet: {port: http}, initialDelaySeconds: 5}
---
apiVersion: v1
kind: Service
metadata: {name: web, labels: {tier: front}}
spec:
  selector: {app: web}
  ports: [{name: web, port: 80, targetPort: http}]
"""


class Endpoints(ClusterTest):
    def kubectl(self, *args, check=True):
        return self.cl.kubectl(*args, "-n", self.ns, check=check)

    def test_endpoints_follow_the_selected_pods(self):
        self.cl.control.pace(probes={"manual": True})
        self.cl.kubectl("apply", "-n", self.ns, "-f", "-", input=APP.encode())
        self.settle()
        client, api = self.python_client()
        core, discovery = client.CoreV1Api(api), client.DiscoveryV1Api(api)
        pods = {p.status.pod_ip: p.metadata.name for p in core.list_namespaced_pod(self.ns).items}
        ep = core.read_namespaced_endpoints("web", self.ns)
        self.assertEqual(ep.metadata.labels, {"tier": "front"})
        self.assertIsNone(ep.subsets[0].addresses, "pods that are not ready are not addresses")
        self.assertEqual({a.ip: a.target_ref.name for a in ep.subsets[0].not_ready_addresses}, pods)
        self.assertEqual([(p.name, p.port, p.protocol) for p in ep.subsets[0].ports], [("web", 8080, "TCP")])
        self.assertEqual(self.cl.control.advance("probes"), 2)
        self.settle()
        ep = core.read_namespaced_endpoints("web", self.ns)
        self.assertEqual(sorted(a.ip for a in ep.subsets[0].addresses), sorted(pods))
        slices = discovery.list_namespaced_endpoint_slice(self.ns, label_selector="kubernetes.io/service-name=web")
        self.assertEqual(len(slices.items), 1)
        s = slices.items[0]
        self.assertEqual((s.address_type, s.metadata.owner_references[0].kind, s.metadata.generate_name),
                         ("IPv4", "Service", "web-"))
        self.assertEqual(s.metadata.labels["endpointslice.kubernetes.io/managed-by"], "endpointslice-controller.k8s.io")
        self.assertEqual(sorted((e.addresses[0], e.conditions.ready, e.target_ref.name) for e in s.endpoints),
                         sorted((ip, True, name) for ip, name in pods.items()))
        self.assertEqual([(p.name, p.port) for p in s.ports], [("web", 8080)])
        table = self.kubectl("get", "endpoints", "web", "--no-headers").stdout.decode().split()
        self.assertEqual(sorted(table[1].split(",")), sorted(f"{ip}:8080" for ip in pods))
        r = self.kubectl("get", "endpointslices", "--no-headers").stdout.decode().split()
        self.assertEqual(r[1:3], ["IPv4", "8080"])
        self.kubectl("scale", "deploy/web", "--replicas=0")
        self.settle()
        self.assertIsNone(core.read_namespaced_endpoints("web", self.ns).subsets)
        self.assertEqual(self.kubectl("get", "endpoints", "web", "--no-headers").stdout.split()[1], b"<none>")
        self.kubectl("delete", "service", "web")
        self.settle()
        r = self.kubectl("get", "endpoints,endpointslices", "-o", "name")
        self.assertEqual(r.stdout, b"")

    def test_the_apiservers_own(self):
        r = self.cl.kubectl("get", "endpoints", "kubernetes", "-n", "default", "--no-headers")
        self.assertEqual(r.stdout.split()[1], b"10.0.0.10:6443")


class Roles(ClusterTest):
    def test_default_cluster_roles_and_aggregation(self):
        r = self.cl.kubectl("get", "clusterroles", "cluster-admin", "admin", "edit", "view", "-o", "name")
        self.assertEqual(r.stdout.decode().split(), ["clusterrole.rbac.authorization.k8s.io/" + n
                                                     for n in ("cluster-admin", "admin", "edit", "view")])
        client, api = self.python_client()
        rbac = client.RbacAuthorizationV1Api(api)
        admin = rbac.read_cluster_role("cluster-admin")
        self.assertEqual([(x.api_groups, x.resources, x.verbs) for x in admin.rules][0], (["*"], ["*"], ["*"]))
        binding = rbac.read_cluster_role_binding("cluster-admin")
        self.assertEqual((binding.role_ref.name, binding.subjects[0].kind, binding.subjects[0].name),
                         ("cluster-admin", "Group", "system:masters"))

        def grants(role, group, resource, verb):
            return any(group in (x.api_groups or []) and resource in (x.resources or []) and verb in x.verbs
                       for x in rbac.read_cluster_role(role).rules or [])
        cases = [  # role, group, resource, verb, granted
            ("view", "apps", "deployments", "list", True), ("view", "", "secrets", "get", False),
            ("edit", "", "secrets", "get", True), ("edit", "apps", "deployments", "list", True),
            ("edit", "rbac.authorization.k8s.io", "roles", "create", False),
            ("admin", "rbac.authorization.k8s.io", "roles", "create", True), ("admin", "", "pods", "list", True),
        ]
        for role, group, resource, verb, granted in cases:
            with self.subTest(f"{role} {verb} {resource}"):
                self.assertEqual(grants(role, group, resource, verb), granted)
        # a definition's role that aggregates to view reaches view, edit and admin
        self.ok("POST", "/apis/rbac.authorization.k8s.io/v1/clusterroles", {
            "metadata": {"name": f"widgets-{self.ns}"},
            "rules": [{"apiGroups": ["example.com"], "resources": ["widgets"], "verbs": ["get", "list"]}]})
        self.addCleanup(self.cl.kubectl, "delete", "clusterrole", f"widgets-{self.ns}", check=False)
        self.cl.kubectl("label", "clusterrole", f"widgets-{self.ns}", "rbac.authorization.k8s.io/aggregate-to-view=true")
        self.settle()
        for role in ("view", "edit", "admin"):
            with self.subTest(f"aggregated into {role}"):
                self.assertTrue(grants(role, "example.com", "widgets", "list"))


class Tables(ClusterTest):
    def header(self, *args):
        return self.cl.kubectl("get", *args).stdout.decode().splitlines()[0].split()

    def test_columns_as_kubernetes_prints_them(self):
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/configmaps", {"metadata": {"name": "c"}})
        self.ok("POST", f"/api/v1/namespaces/{self.ns}/pods", {"metadata": {"name": "p"}, "spec": {
            "containers": [{"name": "c", "image": "busybox:1.36"}]}})
        self.settle()
        cases = [  # kubectl get arguments, header words
            (["events", "-n", self.ns], ["LAST", "SEEN", "TYPE", "REASON", "OBJECT", "MESSAGE"]),
            (["events", "-n", self.ns, "-o", "wide"], ["LAST", "SEEN", "TYPE", "REASON", "OBJECT", "SUBOBJECT",
                                                       "SOURCE", "MESSAGE", "FIRST", "SEEN", "COUNT", "NAME"]),
            (["nodes"], ["NAME", "STATUS", "ROLES", "AGE", "VERSION"]),
            (["nodes", "-o", "wide"], ["NAME", "STATUS", "ROLES", "AGE", "VERSION", "INTERNAL-IP", "EXTERNAL-IP",
                                       "OS-IMAGE", "KERNEL-VERSION", "CONTAINER-RUNTIME"]),
            (["csidrivers"], ["NAME", "ATTACHREQUIRED", "PODINFOONMOUNT", "STORAGECAPACITY", "TOKENREQUESTS",
                              "REQUIRESREPUBLISH", "MODES", "AGE"]),
            (["crd"], ["NAME", "CREATED", "AT"]),
            (["clusterroles"], ["NAME", "CREATED", "AT"]),
            (["clusterrolebindings"], ["NAME", "ROLE", "AGE"]),
            (["sa", "-n", self.ns], ["NAME", "SECRETS", "AGE"]),
        ]
        for args, words in cases:
            with self.subTest(" ".join(args)):
                self.assertEqual(self.header(*args), words)
        rows = {" ".join(a): self.cl.kubectl("get", *a, "--no-headers").stdout.decode().split() for a in (
            ["nodes"], ["csidrivers"], ["crd", "volumesnapshots.snapshot.storage.k8s.io"])}
        self.assertEqual([rows["nodes"][i] for i in (0, 1, 2, 4)], ["testcluster-node", "Ready", "control-plane",
                                                                   "v1.31.0"])
        self.assertEqual(rows["csidrivers"][:7], ["csi.testcluster.io", "false", "false", "false", "<unset>", "false",
                                                  "Persistent"])
        self.assertRegex(rows["crd volumesnapshots.snapshot.storage.k8s.io"][1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        events = [line.split(None, 4) for line in
                  self.cl.kubectl("get", "events", "-n", self.ns, "--no-headers").stdout.decode().splitlines()]
        self.assertIn(["Normal", "Scheduled", "pod/p", f"Successfully assigned {self.ns}/p to testcluster-node"],
                      [e[1:] for e in events])


if __name__ == "__main__":
    unittest.main()
