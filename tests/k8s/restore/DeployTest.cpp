// Deployment of imported applications by kind: a Helm release's workloads in the order of
// the kind table (a Pod with an owner left to it), and a custom resource re-created with
// the objects it owned pointed at the new one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "tests/k8s/snapshots/AppTestSupport.h"

namespace {

using namespace apptest;
using voltest::Get;

std::string Key(const std::string& ns, const std::string& kind, const std::string& name) {
    return K8sUtils::FullResourceName(ns, kind, name);
}

std::string PodSpec() {
    return "{containers: [{name: c, image: busybox, command: [sleep, '3600']}]}";
}

std::string Workload(const std::string& kind, const std::string& name, const std::string& extraMeta = "") {
    if (kind == "Pod")
        return "apiVersion: v1\nkind: Pod\nmetadata: {name: " + name + extraMeta + "}\nspec: " + PodSpec() + "\n";
    return "apiVersion: apps/v1\nkind: " + kind + "\nmetadata: {name: " + name + extraMeta +
           "}\nspec:\n  selector: {matchLabels: {app: " + name + "}}\n" +
           (kind == "StatefulSet" ? "  serviceName: " + name + "\n" : std::string()) +
           "  template:\n    metadata: {labels: {app: " + name + "}}\n    spec: " + PodSpec() + "\n";
}

class Deploy : public AppTest {};

// StatefulSets, then Deployments in set order, DaemonSets, Pods; a Service is not touched,
// a Pod with an owner is its owner's to make.
TEST_F(Deploy, ChartOrder) {
    const std::string space = ns("chart");
    const std::string owner = ", ownerReferences: [{apiVersion: apps/v1, kind: ReplicaSet, name: rs, uid: '1'}]";
    k8s_manifests_t set = {
        {Key("o", "Deployment", "d1"), Workload("Deployment", "d1")},
        {Key("o", "Pod", "p"), Workload("Pod", "p")},
        {Key("o", "Pod", "owned"), Workload("Pod", "owned", owner)},
        {Key("o", "DaemonSet", "ds"), Workload("DaemonSet", "ds")},
        {Key("o", "Service", "svc"), "apiVersion: v1\nkind: Service\nmetadata: {name: svc}\nspec: {ports: [{port: 80}]}\n"},
        {Key("o", "StatefulSet", "s"), Workload("StatefulSet", "s")},
        {Key("o", "Deployment", "d2"), Workload("Deployment", "d2")},
    };
    K8sApp app;
    ASSERT_FALSE(app.Import(k8s_meta_t("rel", "HelmChart", space), set, "", false, false, false, false).IsError());
    const long since = Cluster().lastRequest();
    CYmError e = app.DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    std::vector<std::string> created;
    for (const auto& r : Cluster().requests(since))
        if (r.method == "POST" && Contains(r.path, "/namespaces/" + space + "/"))
            created.push_back(r.path.substr(r.path.rfind('/') + 1));
    EXPECT_EQ(created, (std::vector<std::string>{"statefulsets", "deployments", "deployments", "daemonsets", "pods"}));
    EXPECT_TRUE(Get("/api/v1/namespaces/" + space + "/pods/owned").is_null());
    EXPECT_TRUE(Get("/api/v1/namespaces/" + space + "/services/svc").is_null());

    // A workload that cannot be made fails the deployment.
    set.push_back({Key("o", "Deployment", "broken"), "spec: [unclosed"});
    K8sApp broken;
    ASSERT_FALSE(broken.Import(k8s_meta_t("rel", "HelmChart", space), set, "", false, false, false, false).IsError());
    EXPECT_TRUE(broken.DeployApp(false, true).IsError());
}

// A custom resource whose definition is missing, then present with the resource, then not
// served: the objects it owned name the new resource, a quoted scalar stays a string; the
// cluster's CA bundle its set holds is left to the namespace's own.
TEST_F(Deploy, CustomResource) {
    const std::string space = ns("cr");
    const std::string group = nqtest::Unique("deploy") + ".demo.io";
    const std::string definition = "widgets." + group;
    const std::string kind = "crd-" + definition;
    const std::string crd = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: " +
                            definition + "}\nspec:\n  group: " + group +
                            "\n  scope: Namespaced\n  names: {plural: widgets, singular: widget, kind: Widget, "
                            "listKind: WidgetList}\n  versions: [{name: v1, served: true, storage: true, schema: "
                            "{openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}]\n";
    const std::string owned = ", ownerReferences: [{apiVersion: " + group + "/v1, kind: Widget, name: w, uid: old}]";
    k8s_manifests_t set = {
        {Key("o", kind, "w"), "apiVersion: " + group + "/v1\nkind: Widget\nmetadata: {name: w}\nspec: {count: '3'}\n"},
        {Key("", "CustomResourceDefinition", definition), crd},
        {Key("o", "ConfigMap", "cfg"), "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cfg" + owned + "}\ndata: {k: v}\n"},
        {Key("o", "Deployment", "runner"), Workload("Deployment", "runner", owned)},
        // As a set written while the cluster's CA bundle was still gathered holds it.
        {Key("o", "ConfigMap", "kube-root-ca.crt"),
         "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: kube-root-ca.crt" + owned +
             "}\ndata: {ca.crt: another cluster's bundle}\n"},
    };
    const std::string widgets = "/apis/" + group + "/v1/namespaces/" + space + "/widgets/";
    Cluster().settle();
    const std::string bundle = "/api/v1/namespaces/" + space + "/configmaps/kube-root-ca.crt";
    const value ownBundle = Get(bundle);
    ASSERT_FALSE(ownBundle.is_null());
    std::string firstUid;
    for (int round = 0; round < 2; ++round) {
        K8sApp app;
        ASSERT_FALSE(app.Import(k8s_meta_t("w2", kind, space), set, "", false, false, false, false).IsError());
        CYmError e = app.DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << round << ": " << Text(e);
        Cluster().settle();
        const value cr = Get(widgets + "w2");
        ASSERT_FALSE(cr.is_null()) << round;
        EXPECT_TRUE(cr.at("spec").at("count").is_string()) << cr.serialize();
        const std::string uid = cr.at("metadata").at("uid").as_string();
        EXPECT_NE(uid, firstUid) << "made anew over the one still present";
        firstUid = uid;
        EXPECT_EQ(app.GetInfo().owner.uid, uid);
        for (const std::string& path : {"/apis/apps/v1/namespaces/" + space + "/deployments/runner",
                                       "/api/v1/namespaces/" + space + "/configmaps/cfg"}) {
            const value object = Get(path);
            ASSERT_FALSE(object.is_null()) << path;
            EXPECT_EQ(object.at("metadata").at("ownerReferences").at(0).at("uid").as_string(), uid) << path;
        }
        const value bundleNow = Get(bundle);
        ASSERT_FALSE(bundleNow.is_null()) << round;
        EXPECT_EQ(bundleNow.at("metadata").at("resourceVersion").serialize(),
                  ownBundle.at("metadata").at("resourceVersion").serialize())
            << round << ": the namespace's own CA bundle was written over: " << bundleNow.serialize();
    }

    // Without its definition, on a cluster that does not serve it either.
    const std::string other = "crd-gadgets." + group;
    k8s_manifests_t alone = {{Key("o", other, "g"), "apiVersion: " + group + "/v1\nkind: Gadget\nmetadata: {name: g}\n"}};
    K8sApp app;
    ASSERT_FALSE(app.Import(k8s_meta_t("g", other, space), alone, "", false, false, false, false).IsError());
    CYmError e = app.DeployApp(false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "not found")) << Text(e);
}

}  // namespace
