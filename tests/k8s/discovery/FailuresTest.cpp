// A failed request per row: the error, its message and locations, and what stays appended.
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace disctest;

class Failures : public DiscoveryTest {};

// Each row fails every GET of `path` with 500 and runs one call on a vector seeded with an
// unrelated entry. The seed must stay first, followed by exactly what the call appended before the
// failing request.
TEST_F(Failures, Table) {
    const World& w = world();
    const std::string ns = w.shop;
    using V = std::vector<k8s_meta_t>;
    struct Row {
        const char* label;
        std::string path;  // the failing requests
        bool openShift;
        std::function<CYmError(K8sCluster&, V&)> call;
        int errNo;
        std::vector<std::string> inText;  // message and code locations
        std::vector<std::string> kept;    // "Kind/name/ns" that stay appended (exactly these)
    };
    // The kept lists show the order in which lists are read. With the DaemonSet list failing, the
    // Deployments, the release and the StatefulSet are already appended, but not the DaemonSet
    // agent, the Pod solo or w1.
    const std::vector<Row> rows = {
        {"namespaces", "/api/v1/namespaces", false, [](K8sCluster& c, V& out) { return c.DiscoverNamespaces(out); },
         -1, {"api failed"}, {}},
        {"labels: the pod list", "/api/v1/namespaces/" + ns + "/pods", false,
         [&](K8sCluster& c, V& out) { return c.DiscoverLabels(ns, out); }, -1, {"api failed"},
         {"Label/app=d1/" + ns, "Label/app=d2/" + ns, "Label/app=d4/" + ns, "Label/app=my-nginx/" + ns, "Label/app.kubernetes.io/instance=rel/" + ns,
          "Label/app.kubernetes.io/managed-by=Helm/" + ns, "Label/part=rel/" + ns, "Label/app=web/" + ns,
          "Label/tier=front/" + ns, "Label/app=db/" + ns}},
        {"labels: the group check", "/apis/", true,
         [&](K8sCluster& c, V& out) { return c.DiscoverLabels(w.third, out); }, -1,
         {"cannot tell whether the API group apps.openshift.io is served (server: injected fault (500))",
          "K8sCluster::DiscoverLabels("},
         {"Label/app=lone/" + w.third}},
        {"storage classes", "/apis/storage.k8s.io/v1/storageclasses", false,
         [](K8sCluster& c, V& out) { return c.DiscoverStorageClass(out); }, -1, {"api failed"}, {}},
        {"claims", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", false,
         [&](K8sCluster& c, V& out) { return c.DiscoverVolumes(ns, out); }, -1, {"api failed"}, {}},
        {"groups", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", false,
         [&](K8sCluster& c, V& out) { return c.DiscoverConsistencyGroups(ns, out); }, -1, {"api failed"}, {}},
        {"namespace: the DaemonSet list", "/apis/apps/v1/namespaces/" + ns + "/daemonsets", false,
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(ns, out); }, -1, {"api failed"},
         {"Deployment/nginx/" + ns, "HelmChart/rel/" + ns, "HelmChart/rel/" + ns, "HelmChart/rel/" + ns,
          "Deployment/web/" + ns, "StatefulSet/db/" + ns}},
        {"namespace: DeploymentConfigs served, their list failing",
         "/apis/apps.openshift.io/v1/namespaces/" + w.third + "/deploymentconfigs", true,
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(w.third, out); }, -1, {"api failed"},
         {"Pod/lone/" + w.third}},
        {"namespace: the definitions", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", false,
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(w.third, out); }, -1,
         {"api failed", "K8sCluster::DiscoverCustomApps(", "K8sCluster::DiscoverAppsByNamespace("},
         {"Pod/lone/" + w.third}},
        {"namespace selector: the third namespace", "/apis/apps/v1/namespaces/" + w.third + "/deployments", false,
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespaceSelector("team=" + w.team, out); }, -1,
         {"api failed", "K8sCluster::DiscoverAppsByNamespace(", "K8sCluster::DiscoverAppsByNamespaceSelector("},
         {"Deployment/api/" + w.other, "Deployment/nginx/" + ns, "HelmChart/rel/" + ns, "Deployment/web/" + ns,
          "StatefulSet/db/" + ns, "DaemonSet/agent/" + ns, "Pod/solo/" + ns, "crd-" + w.widgets + "/w1/" + ns}},
        {"selector: the pods of all namespaces", "/api/v1/pods", false,
         [](K8sCluster& c, V& out) { return c.DiscoverAppsBySelector("", "app=web", out); }, -1, {"api failed"},
         {"Deployment/api/" + w.other, "Deployment/web/" + ns}},
        {"claims by selector", "/api/v1/persistentvolumeclaims", false,
         [](K8sCluster& c, V& out) { return c.DiscoverVolsBySelector("", "tier=db", out); }, -1, {"api failed"}, {}},
        {"cluster claims", "/api/v1/persistentvolumeclaims", false,
         [](K8sCluster& c, V& out) { return c.ListVolsOnServer(out); }, -1, {"K8sCluster::ListVolsOnServer("}, {}},
        {"cluster workloads: the pods, nothing added", "/api/v1/pods", false,
         [](K8sCluster& c, V& out) { return c.ListAppsonServer(out); }, -1, {"K8sCluster::ListAppsonServer("}, {}},
    };
    for (const Row& row : rows) {
        // Set on every row, so a row's openshift setting never carries into the next one.
        cluster().setSwitch("openshift", row.openShift);
        cluster().addFault(Failing("GET", row.path, 500));
        K8sCluster k8s("default");
        // An entry in namespace elsewhere is never a discovery result, so finding it first
        // afterwards shows the failing call kept the earlier contents.
        std::vector<k8s_meta_t> out = {k8s_meta_t("kept", "Deployment", "elsewhere")};
        CYmError err = row.call(k8s, out);
        // Cleared right after the call, so the fault does not reach the next row.
        cluster().clearFaults();
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), row.errNo) << row.label << ": " << Text(err);
        for (const auto& part : row.inText) EXPECT_TRUE(Contains(Text(err), part)) << row.label << ": " << Text(err);
        std::vector<std::string> expected = {"Deployment/kept/elsewhere"};
        expected.insert(expected.end(), row.kept.begin(), row.kept.end());
        // For the namespace selector row, other's and shop's apps stay, appended before the third
        // namespace failed.
        EXPECT_EQ(Names(out), expected) << row.label;
    }
}

// A page answered with 200 in place of one list (as an authentication proxy or a default
// backend answers): the discovery fails naming that list and what came, instead of reporting
// what the other lists hold as all there is.
TEST_F(Failures, APageInPlaceOfAList) {
    const World& w = world();
    const std::string ns = w.shop;
    using V = std::vector<k8s_meta_t>;
    // The start of the received part for an HTML answer; the Status and empty-body rows give their
    // own.
    const std::string page = "(server: answered 200 with text/html; charset=utf-8, no JSON or YAML document: "
                             "\"<!DOCTYPE html>\\n<html>";
    struct Row {
        const char* label;
        std::string path;  // answered with the sign-in page, or with `body`
        std::function<CYmError(K8sCluster&, V&)> call;
        std::string named;     // how the failure names the list
        std::string received;  // and what came
        // Rows that leave `body` unset answer with the sign-in page.
        std::string body = nqtest::kSignInPage;
        std::string contentType = "";
    };
    auto inNamespace = [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(ns, out); };
    auto serverWide = [](K8sCluster& c, V& out) { return c.ListAppsonServer(out); };
    const std::string apps = "/apis/apps/v1/namespaces/" + ns + "/";
    // The test looks for `named` and `received` joined by one space, e.g. "api failed: the
    // Namespace list (server: answered 200 with text/html; ...".
    const std::vector<Row> rows = {
        {"namespace: Deployments", apps + "deployments", inNamespace,
         "api failed: the Deployment list of namespace [" + ns + "]", page},
        {"namespace: StatefulSets", apps + "statefulsets", inNamespace,
         "api failed: the StatefulSet list of namespace [" + ns + "]", page},
        {"namespace: DaemonSets", apps + "daemonsets", inNamespace,
         "api failed: the DaemonSet list of namespace [" + ns + "]", page},
        {"namespace: Pods", "/api/v1/namespaces/" + ns + "/pods", inNamespace,
         "api failed: the Pod list of namespace [" + ns + "]", page},
        {"namespace: the definitions", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", inNamespace,
         "api failed: the CustomResourceDefinition list", page},
        {"namespace: the custom resources", "/apis/" + w.group + "/v1/namespaces/" + ns + "/widgets", inNamespace,
         "api failed to list widgets:" + w.group + ":v1", page},
        {"cluster workloads: Pods", "/api/v1/pods", serverWide, "api failed: the Pod list of all namespaces", page},
        {"cluster workloads: the custom resources", "/apis/" + w.group + "/v1/widgets", serverWide,
         "api failed: the widgets." + w.group + "/v1 list of all namespaces", page},
        {"cluster claims", "/api/v1/persistentvolumeclaims", [](K8sCluster& c, V& out) { return c.ListVolsOnServer(out); },
         "api failed: the PersistentVolumeClaim list of all namespaces", page},
        {"cluster claims: a Status", "/api/v1/persistentvolumeclaims",
         [](K8sCluster& c, V& out) { return c.ListVolsOnServer(out); },
         "api failed: the PersistentVolumeClaim list of all namespaces",
         "(server: answered 200 with application/json, a Status, not a list)",
         R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})", "application/json"},
        {"claims", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims",
         [&](K8sCluster& c, V& out) { return c.DiscoverVolumes(ns, out); },
         "api failed: the PersistentVolumeClaim list of namespace [" + ns + "]", page},
        {"claims: an empty body", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims",
         [&](K8sCluster& c, V& out) { return c.DiscoverVolumes(ns, out); },
         "api failed: the PersistentVolumeClaim list of namespace [" + ns + "]",
         "(server: answered 200 with application/json, an empty body)", "", "application/json"},
        {"consistency groups", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims",
         [&](K8sCluster& c, V& out) { return c.DiscoverConsistencyGroups(ns, out); },
         "api failed: the PersistentVolumeClaim list of namespace [" + ns + "]", page},
        {"namespaces", "/api/v1/namespaces", [](K8sCluster& c, V& out) { return c.DiscoverNamespaces(out); },
         "api failed: the Namespace list", page},
    };
    for (const Row& row : rows) {
        // The sign-in fault for the path, with its body and content type replaced by the row's.
        nqtest::Fault fault = nqtest::SignInPageFor(row.path);
        fault.body = row.body;
        fault.contentType = row.contentType;
        cluster().addFault(fault);
        K8sCluster k8s("default");
        // Starts empty; only the error is checked here.
        std::vector<k8s_meta_t> out;
        CYmError err = row.call(k8s, out);
        cluster().clearFaults();
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1) << row.label << ": " << Text(err);
        EXPECT_TRUE(Contains(Text(err), row.named + " " + row.received)) << row.label << ": " << Text(err);
    }
}

// DeploymentConfigs are asked for only where the server serves OpenShift's group: only an
// answer that lists the groups without it, or a 404, says it is not served. Any other failure
// of that look fails the discovery: taken for "not served", it would leave out the
// DeploymentConfigs, and a custom resource whose only workload is one.
TEST_F(Failures, TheGroupCheck) {
    const World& w = world();
    // The switch is on while the DeploymentConfigs are applied; each row then sets its own value.
    cluster().setSwitch("openshift", true);
    // A namespace of its own, so nothing is added to the namespaces the shared World describes.
    const std::string dc = cluster().newNamespace("dc");
    const std::string api = w.group + "/v1";
    // A DeploymentConfig whose selector is a plain label map rather than matchLabels.
    auto config = [](const std::string& name, const std::string& owners) {
        return "---\napiVersion: apps.openshift.io/v1\nkind: DeploymentConfig\nmetadata: {name: " + name +
               (owners.empty() ? "" : ", ownerReferences: [" + owners + "]") +
               "}\nspec:\n  replicas: 1\n  selector: {app: " + name + "}\n  template:\n    metadata: {labels: {app: " +
               name + "}}\n    spec: {containers: [{name: app, image: busybox, command: [sleep, '3600']}]}\n";
    };
    // legacy has no owner. The widget w5 is applied with it so that its uid can be read for
    // `owned`.
    Apply(dc, config("legacy", "") + "---\napiVersion: " + api + "\nkind: Widget\nmetadata: {name: w5}\n");
    const std::string uid =
        Cluster().api("GET", "/apis/" + api + "/namespaces/" + dc + "/widgets/w5").at("metadata").at("uid").as_string();
    // owned is w5's only workload, so w5 appears as `custom` only when DeploymentConfigs are
    // discovered.
    Apply(dc, config("owned", "{apiVersion: " + api + ", kind: Widget, name: w5, uid: " + uid + "}"));

    using V = std::vector<k8s_meta_t>;
    auto inNamespace = [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(dc, out); };
    auto serverWide = [](K8sCluster& c, V& out) { return c.ListAppsonServer(out); };
    // Names that namespace discovery reports; server-wide listing reports the DeploymentConfig as
    // `listed` instead.
    const std::string config1 = "DeploymentConfig/legacy/" + dc, custom = "crd-" + w.widgets + "/w5/" + dc;
    const std::string listed = "DeploymentConfigList/legacy/" + dc;
    const std::string unknown = "cannot tell whether the API group apps.openshift.io is served";
    struct Row {
        const char* label;
        bool openShift;
        int status;  // of GET /apis/, from its nth request on; 0: none
        // With nth 2 the first look at /apis/ succeeds and the second fails. That puts the failure
        // inside DiscoverCustomApps, as the 'custom resource's workloads' row expects.
        int nth;
        std::function<CYmError(K8sCluster&, V&)> call;
        std::vector<std::string> inText;   // empty: the call succeeds
        std::vector<std::string> present;  // when it succeeds
        std::vector<std::string> absent;
    };
    // Only the switch off or a 404 counts as not served. A 503, or a 200 with a sign-in page, must
    // fail the call with `unknown`.
    const std::vector<Row> rows = {
        {"served", true, 0, 1, inNamespace, {}, {config1, custom}, {}},
        {"served, server-wide", true, 0, 1, serverWide, {}, {listed}, {}},
        {"not served", false, 0, 1, inNamespace, {}, {}, {config1, custom}},
        {"not served, server-wide", false, 0, 1, serverWide, {}, {}, {listed}},
        {"the groups answer 404", true, 404, 1, inNamespace, {}, {}, {config1, custom}},
        {"the groups answer 503", true, 503, 1, inNamespace,
         {unknown + " (server: injected fault (503))", "K8sCluster::DiscoverAppsByNamespace("}, {}, {}},
        {"the groups answer 503, server-wide", true, 503, 1, serverWide,
         {unknown + " (server: injected fault (503))", "K8sCluster::ListAppsonServer("}, {}, {}},
        {"the groups answer 503 for the custom resource's workloads", true, 503, 2, inNamespace,
         {unknown, "K8sCluster::DiscoverCustomApps("}, {}, {}},
        {"the groups answer 503 for the workloads of one custom resource", true, 503, 1,
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByCustomApp(dc, "w5", w.widgets, out); },
         {unknown, "K8sCluster::DiscoverAppsByCustomApp("}, {}, {}},
        {"the groups answer a sign-in page", true, 200, 1, serverWide,
         {unknown + " (server: answered 200 with text/html"}, {}, {}},
    };
    for (const Row& row : rows) {
        cluster().setSwitch("openshift", row.openShift);
        // 200 stands for the sign-in page, any other non-zero status for a failing GET, and 0 for
        // no fault.
        if (row.status == 200) {
            cluster().addFault(nqtest::SignInPageFor("/apis/"));
        } else if (row.status) {
            nqtest::Fault fault = Failing("GET", "/apis/", row.status);
            fault.nth = row.nth;
            cluster().addFault(fault);
        }
        K8sCluster k8s("default");
        std::vector<k8s_meta_t> out;
        CYmError err = row.call(k8s, out);
        cluster().clearFaults();
        // Rows expecting a failure check only the error and skip the name checks.
        if (!row.inText.empty()) {
            EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1) << row.label << ": " << Text(err);
            for (const auto& part : row.inText)
                EXPECT_TRUE(Contains(Text(err), part)) << row.label << ": " << Text(err);
            continue;
        }
        // ASSERT ends the whole test at the first row that fails here.
        ASSERT_FALSE(err.IsError()) << row.label << ": " << Text(err);
        const auto names = Names(out);
        for (const auto& name : row.present)
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << row.label << ": " << name;
        for (const auto& name : row.absent)
            EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << row.label << ": " << name;
    }
}

}  // namespace
