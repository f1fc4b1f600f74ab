// The workloads, custom objects and claims of the whole cluster.
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace disctest;

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}
// True when any logged request line contains part as a substring.
bool AskedFor(const std::vector<std::string>& asked, const std::string& part) {
    return std::any_of(asked.begin(), asked.end(), [&](const std::string& r) { return Contains(r, part); });
}

class ServerWide : public DiscoveryTest {};

// The same server-wide listing is run with the openshift switch off and then on.
TEST_F(ServerWide, AppsKeepTheListKinds) {
    const World& w = world();
    struct Row {
        bool openShift;
    };
    for (const Row& row : {Row{false}, Row{true}}) {
        cluster().setSwitch("openshift", row.openShift);
        // The pre-existing record must stay first, so results are appended.
        std::vector<k8s_meta_t> out = {k8s_meta_t("kept", "Deployment", "elsewhere")};
        const long since = cluster().lastRequest();
        CYmError err = K8sCluster("default").ListAppsonServer(out);
        ASSERT_FALSE(err.IsError()) << Text(err);
        const auto names = Names(out);
        const auto asked = Requests(since);
        const std::string label = row.openShift ? "OpenShift" : "Kubernetes";
        EXPECT_EQ(names.front(), "Deployment/kept/elsewhere") << label;
        // Server-wide records carry the list kind, such as DeploymentList or WidgetList, and the
        // cluster-scoped gadget has an empty namespace.
        for (const std::string& listed :
             {"DeploymentList/web/" + w.shop, "DeploymentList/api/" + w.other, "StatefulSetList/db/" + w.shop,
              "PodList/solo/" + w.shop, "PodList/worker/" + w.shop, "PodList/lone/" + w.third,
              "DeploymentList/rel-a/" + w.shop, "WidgetList/w1/" + w.shop, "WidgetList/w3/" + w.shop,
              std::string("GadgetList/gadget1/"), "OldList/o1/" + w.shop})
            EXPECT_TRUE(Has(names, listed)) << label << ": " << listed;
        // Excluded here are the DaemonSet, deployment d1, widget w4 and the thing t1.
        for (const std::string& left :
             {"DaemonSetList/agent/" + w.shop, "DeploymentList/d1/" + w.shop, "WidgetList/w4/" + w.shop,
              "ThingList/t1/" + w.shop})
            EXPECT_FALSE(Has(names, left)) << label << ": " << left;
        // Owned pods are left out: only the bare ones of the three namespaces remain.
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("PodList/", 0) == 0; }),
                  3)
            << label;
        // deploymentconfigs are requested exactly when the openshift switch is on.
        EXPECT_EQ(AskedFor(asked, "/apis/apps.openshift.io/v1/deploymentconfigs"), row.openShift) << label;
        // The first version served, not the first written.
        EXPECT_TRUE(AskedFor(asked, "/apis/" + w.group + "/v1/olds")) << label;
        EXPECT_FALSE(AskedFor(asked, "/apis/" + w.group + "/v0/olds")) << label;
        // The things definition is skipped, so its plural is never requested.
        EXPECT_FALSE(AskedFor(asked, "/things")) << label;
    }
}

// The second definition kept (after gadgets: olds; things is skipped) fails to list.
TEST_F(ServerWide, AFailedDefinitionKeepsWhatCameBefore) {
    // Only the olds list answers 500; earlier lists still succeed.
    cluster().addFault(Failing("GET", "/apis/" + world().group + "/v1/olds", 500));
    std::vector<k8s_meta_t> out;
    CYmError err = K8sCluster("default").ListAppsonServer(out);
    // The call reports -1, yet out keeps the Deployments and gadgets gathered earlier while olds
    // and widgets are missing.
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1) << Text(err);
    const auto names = Names(out);
    EXPECT_TRUE(Has(names, "DeploymentList/web/" + world().shop));
    EXPECT_TRUE(Has(names, "GadgetList/gadget1/"));
    EXPECT_FALSE(Has(names, "OldList/o1/" + world().shop));
    EXPECT_FALSE(Has(names, "WidgetList/w1/" + world().shop));
}

// A definition may name its lists anything (listKind), and kube-apiserver answers its lists
// with that kind: discovery of the namespace and of the whole server takes them by their
// items and finds the resource.
TEST_F(ServerWide, AListKindOfItsOwn) {
    const std::string space = ns("collection");
    // A unique group per run keeps the definition name from clashing with other runs.
    const std::string group = nqtest::Unique("g") + ".collection.io", api = group + "/v1";
    const std::string definition = "widgets." + group;
    Apply("default", "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: " +
                         definition + "}\nspec:\n  group: " + group +
                         "\n  scope: Namespaced\n  names: {plural: widgets, singular: widget, kind: Widget, listKind: "
                         "WidgetCollection}\n  versions: [{name: v1, served: true, storage: true, schema: "
                         "{openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}]\n");
    Apply(space, "apiVersion: " + api + "\nkind: Widget\nmetadata: {name: c1}\n");
    const std::string path = "/apis/" + api + "/namespaces/" + space + "/widgets";
    // The widget's uid is read back because the owner reference below needs it.
    const std::string uid = cluster().api("GET", path + "/c1").at("metadata").at("uid").as_string();
    // A Deployment whose owner reference points at widget c1 by kind, name and uid.
    Apply(space, "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: run, ownerReferences: [{apiVersion: " + api +
                     ", kind: Widget, name: c1, uid: " + uid +
                     "}]}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: run}}\n  template:\n    metadata: "
                     "{labels: {app: run}}\n    spec: {containers: [{name: app, image: busybox, command: [sleep, "
                     "'3600']}]}\n");
    // Confirms that the server really answers with the custom list kind before discovery is
    // tested.
    EXPECT_EQ(cluster().api("GET", path).at("kind").as_string(), "WidgetCollection");

    // Namespace discovery names the widget by crd-<definition>, and server-wide listing names it
    // by the list kind.
    const struct {
        const char* what;
        std::function<CYmError(K8sCluster&, std::vector<k8s_meta_t>&)> call;
        std::string found;
    } rows[] = {
        {"the namespace",
         [&](K8sCluster& c, std::vector<k8s_meta_t>& out) { return c.DiscoverAppsByNamespace(space, out); },
         "crd-" + definition + "/c1/" + space},
        {"the server", [](K8sCluster& c, std::vector<k8s_meta_t>& out) { return c.ListAppsonServer(out); },
         "WidgetCollection/c1/" + space},
    };
    for (const auto& row : rows) {
        K8sCluster k8s("default");
        std::vector<k8s_meta_t> out;
        CYmError err = row.call(k8s, out);
        EXPECT_FALSE(err.IsError()) << row.what << ": " << Text(err);
        EXPECT_TRUE(Has(Names(out), row.found)) << row.what << ": " << row.found;
    }
    // An empty list of that kind may come with its items null: the namespace holds no widget.
    nqtest::Fault empty;
    empty.method = "GET";
    empty.path = path;
    empty.times = -1;
    empty.status = 200;
    // A successful answer of the custom list kind whose items are null, served for the namespace's
    // widget path.
    empty.body = R"({"kind":"WidgetCollection","apiVersion":")" + api + R"(","metadata":{},"items":null})";
    empty.contentType = "application/json";
    cluster().addFault(empty);
    {
        K8sCluster k8s("default");
        std::vector<k8s_meta_t> out;
        CYmError err = k8s.DiscoverAppsByNamespace(space, out);
        // Faults are cleared right after the call, so the DELETE below reaches the real server.
        cluster().clearFaults();
        EXPECT_FALSE(err.IsError()) << "items null: " << Text(err);
        EXPECT_FALSE(Has(Names(out), "crd-" + definition + "/c1/" + space)) << "items null";
    }
    int code = 0;
    // The definition is removed; code receives the HTTP status, and settle follows it.
    cluster().api("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" + definition,
                  web::json::value::null(), &code);
    EXPECT_EQ(code, 200);
    cluster().settle();
}

TEST_F(ServerWide, Claims) {
    const World& w = world();
    std::vector<k8s_meta_t> out;
    // Server-wide claims are not filtered the way namespace discovery filters them.
    ASSERT_FALSE(K8sCluster("default").ListVolsOnServer(out).IsError());
    const auto names = Names(out);
    // Every claim, ours and owned ones included, under its plain kind.
    for (const char* claim : {"c1", "c4", "c5", "c6", "rel-data"})
        EXPECT_TRUE(Has(names, std::string("PersistentVolumeClaim/") + claim + "/" + w.shop)) << claim;
    // Exactly seven claims: the five named in the shop namespace plus two more.
    EXPECT_EQ(names.size(), 7u);
}

}  // namespace
