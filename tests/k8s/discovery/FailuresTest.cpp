// A failed request per row: the error, its message and locations, and what stays appended.
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace disctest;

class Failures : public DiscoveryTest {};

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
    const std::vector<Row> rows = {
        {"namespaces", "/api/v1/namespaces", false, [](K8sCluster& c, V& out) { return c.DiscoverNamespaces(out); },
         -1, {"api failed"}, {}},
        {"labels: the pod list", "/api/v1/namespaces/" + ns + "/pods", false,
         [&](K8sCluster& c, V& out) { return c.DiscoverLabels(ns, out); }, -1, {"api failed"},
         {"Label/app=d1/" + ns, "Label/app=d2/" + ns, "Label/app=d4/" + ns, "Label/app=my-nginx/" + ns, "Label/app.kubernetes.io/instance=rel/" + ns,
          "Label/app.kubernetes.io/managed-by=Helm/" + ns, "Label/part=rel/" + ns, "Label/app=web/" + ns,
          "Label/tier=front/" + ns, "Label/app=db/" + ns}},
        {"labels: the group probe counts as no OpenShift", "/apis", true,
         [&](K8sCluster& c, V& out) { return c.DiscoverLabels(w.third, out); }, 0, {}, {"Label/app=lone/" + w.third}},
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
        cluster().setSwitch("openshift", row.openShift);
        cluster().addFault(Failing("GET", row.path, 500));
        K8sCluster k8s("default");
        std::vector<k8s_meta_t> out = {k8s_meta_t("kept", "Deployment", "elsewhere")};
        CYmError err = row.call(k8s, out);
        cluster().clearFaults();
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), row.errNo) << row.label << ": " << Text(err);
        for (const auto& part : row.inText) EXPECT_TRUE(Contains(Text(err), part)) << row.label << ": " << Text(err);
        std::vector<std::string> expected = {"Deployment/kept/elsewhere"};
        expected.insert(expected.end(), row.kept.begin(), row.kept.end());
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
    const std::string page = "(server: answered 200 with text/html; charset=utf-8, no JSON or YAML document: "
                             "\"<!DOCTYPE html>\\n<html>";
    struct Row {
        const char* label;
        std::string path;  // answered with the sign-in page, or with `body`
        std::function<CYmError(K8sCluster&, V&)> call;
        std::string named;     // how the failure names the list
        std::string received;  // and what came
        std::string body = nqtest::kSignInPage;
        std::string contentType = "";
    };
    auto inNamespace = [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(ns, out); };
    auto serverWide = [](K8sCluster& c, V& out) { return c.ListAppsonServer(out); };
    const std::string apps = "/apis/apps/v1/namespaces/" + ns + "/";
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
        nqtest::Fault fault = nqtest::SignInPageFor(row.path);
        fault.body = row.body;
        fault.contentType = row.contentType;
        cluster().addFault(fault);
        K8sCluster k8s("default");
        std::vector<k8s_meta_t> out;
        CYmError err = row.call(k8s, out);
        cluster().clearFaults();
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1) << row.label << ": " << Text(err);
        EXPECT_TRUE(Contains(Text(err), row.named + " " + row.received)) << row.label << ": " << Text(err);
    }
}

}  // namespace
