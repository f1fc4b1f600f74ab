// Custom resources that own workloads, found by discovery and opened as applications.
#include "tests/k8s/apps/AppsTestSupport.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace appstest;

std::string Definition(const std::string& plural, const std::string& kind, const std::string& group,
                       const std::string& scope, const std::string& versions) {
    return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: " + plural + "." +
           group + "}\nspec:\n  group: " + group + "\n  scope: " + scope + "\n  names: {plural: " + plural +
           ", singular: " + kind + "x, kind: " + kind + ", listKind: " + kind + "List}\n  versions: " + versions + "\n";
}

// One entry of a definition's versions list. The schema keeps unknown fields, so objects that
// carry only metadata, as these tests apply, pass validation. The API server accepts a definition
// only when exactly one of its versions has storage true.
std::string Version(const std::string& name, bool served, bool storage) {
    return "{name: " + name + ", served: " + (served ? "true" : "false") + ", storage: " + (storage ? "true" : "false") +
           ", schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}";
}

// Builds one ownerReferences entry. The uid must be the owner's live uid, so callers read it with
// Uid after the owner has been applied.
std::string Owner(const std::string& apiVersion, const std::string& kind, const std::string& name,
                  const std::string& uid) {
    return "{apiVersion: " + apiVersion + ", kind: " + kind + ", name: " + name + ", uid: " + uid + "}";
}

// The result starts with "---", so several results can be joined into one multi-document apply.
// owners is pasted between the brackets as it is, so it may hold several Owner results joined by
// ", ". The selector and the template label both use the workload's name, which apps/v1 requires
// to match.
std::string Workload(const std::string& kind, const std::string& name, const std::string& owners) {
    return "---\napiVersion: apps/v1\nkind: " + kind + "\nmetadata: {name: " + name + ", ownerReferences: [" + owners +
           "]}\nspec:\n  selector: {matchLabels: {app: " + name + "}}\n  template:\n    metadata: {labels: {app: " +
           name + "}}\n    spec: {containers: [{name: app, image: busybox, command: [sleep, '3600']}]}\n";
}

// Fixture for the custom-resource tests. Each definition made through Define is recorded here and
// deleted again in TearDown.
class CustomApps : public AppsTest {
protected:
    // Every definition, API version and expected kind string below is built on this group. For
    // example, the expected kind for widgets is "crd-widgets." + m_group.
    std::string m_group = nqtest::Unique("g") + ".demo.io";
    // Full definition names in the form plural.group, which is the form kubectl delete crd takes.
    std::vector<std::string> m_definitions;

    // name must be the plural given to Definition. Otherwise TearDown deletes a name that does not
    // exist and the definition stays.
    void Define(const std::string& yaml, const std::string& name) {
        Apply("default", yaml);
        m_definitions.push_back(name + "." + m_group);
    }
    // Reads metadata.uid of the object at an API path. The owner references built below carry this
    // value.
    std::string Uid(const std::string& path) {
        return cluster().api("GET", path).at("metadata").at("uid").as_string();
    }
    void TearDown() override {
        std::string out;
        // --wait=false returns without waiting for the deletion to finish. The output is ignored,
        // so a failed delete does not fail the test. The definitions are deleted before the base
        // TearDown runs.
        for (const auto& d : m_definitions) cluster().kubectl("delete crd " + d + " --wait=false", &out);
        AppsTest::TearDown();
    }
};

TEST_F(CustomApps, DiscoveryAndOpening) {
    const std::string ns = this->ns("custom");
    const std::string api = m_group + "/v1";
    // A namespaced and a cluster-scoped definition, each with one version, v1, that is both served
    // and stored.
    Define(Definition("widgets", "Widget", m_group, "Namespaced", "[" + Version("v1", true, true) + "]"), "widgets");
    Define(Definition("gadgets", "Gadget", m_group, "Cluster", "[" + Version("v1", true, true) + "]"), "gadgets");
    // holder is a ConfigMap used as an owner that is not a custom resource. w4 is owned by it, and
    // d2 names it first among its two owners.
    std::string objects = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: holder}\n";
    // w5 carries the Helm managed-by and instance labels, so discovery reports it as
    // HelmChart/rel5 instead of as a widget.
    for (const char* w : {"w1", "w2", "w3", "w5"})
        objects += "---\napiVersion: " + api + "\nkind: Widget\nmetadata: {name: " + std::string(w) +
                   (std::string(w) == "w5" ? ", labels: {app.kubernetes.io/managed-by: Helm, "
                                             "app.kubernetes.io/instance: rel5}"
                                           : "") +
                   "}\n";
    Apply(ns, objects);
    // The gadget's name includes the namespace, so the cluster-wide listing below can pick out
    // this test's object among those of other tests.
    Apply("default", "apiVersion: " + api + "\nkind: Gadget\nmetadata: {name: g1-" + ns + "}\n");
    const std::string base = "/apis/" + api + "/namespaces/" + ns + "/widgets/";
    const std::string holder = Owner("v1", "ConfigMap", "holder", Uid("/api/v1/namespaces/" + ns + "/configmaps/holder"));
    Apply(ns, "apiVersion: " + api + "\nkind: Widget\nmetadata: {name: w4, ownerReferences: [" + holder + "]}\n");
    // One workload per case: w1 alone owns d1, w2 shares d2 with the ConfigMap, w3 owns only a
    // DaemonSet, and w4, which has an owner itself, owns d4. By the expectation below, only w1 is
    // reported; w2, w3 and w4 are not.
    Apply(ns, Workload("Deployment", "d1", Owner(api, "Widget", "w1", Uid(base + "w1"))) +
                  Workload("Deployment", "d2", holder + ", " + Owner(api, "Widget", "w2", Uid(base + "w2"))) +
                  Workload("DaemonSet", "d3", Owner(api, "Widget", "w3", Uid(base + "w3"))) +
                  Workload("Deployment", "d4", Owner(api, "Widget", "w4", Uid(base + "w4"))));

    K8sCluster k8s("default");
    std::vector<k8s_meta_t> found;
    CYmError err = k8s.DiscoverCustomApps(ns, found);
    ASSERT_FALSE(err.IsError()) << Text(err);
    // Names read kind/name/namespace. A custom kind is written as "crd-" followed by the
    // definition name.
    EXPECT_EQ(Names(found), (std::vector<std::string>{"crd-widgets." + m_group + "/w1/" + ns, "HelmChart/rel5/" + ns}));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].uid, Uid(base + "w1"));

    std::vector<k8s_meta_t> children;
    // Takes the resource's name and its definition name (plural.group) and returns the workloads
    // that resource owns.
    ASSERT_FALSE(k8s.DiscoverAppsByCustomApp(ns, "w1", "widgets." + m_group, children).IsError());
    EXPECT_EQ(Names(children), (std::vector<std::string>{"Deployment/d1/" + ns}));
    children.clear();
    ASSERT_FALSE(k8s.DiscoverAppsByCustomApp(ns, "w3", "widgets." + m_group, children).IsError());
    EXPECT_TRUE(children.empty()) << "a DaemonSet is not looked for";
    // An unknown definition name fails at the API call. children is not read after the failure.
    err = k8s.DiscoverAppsByCustomApp(ns, "w1", "nopes." + m_group, children);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(Contains(Text(err), "api failed")) << Text(err);

    // Every definition's objects, wherever they are, as their own kind.
    std::vector<k8s_meta_t> all;
    // With "non-namespaced", every definition's objects in every namespace are listed under their
    // plain kind, Widget or Gadget. The cluster-scoped gadget has an empty namespace, so its name
    // ends in "/".
    ASSERT_FALSE(k8s.DiscoverCustomApps("non-namespaced", all).IsError());
    std::vector<std::string> ours;
    // Objects of other tests can appear in the same listing. Only names that end in this namespace
    // or carry the gadget's name are kept.
    for (const auto& name : Names(all))
        if (Contains(name, "/" + ns) || Contains(name, "g1-" + ns)) ours.push_back(name);
    // w2 and w3 appear here although discovery above skipped them. w4, which has an owner of its
    // own, does not appear. w5 still appears as its Helm release.
    EXPECT_EQ(ours, (std::vector<std::string>{"Gadget/g1-" + ns + "/", "Widget/w1/" + ns, "Widget/w2/" + ns,
                                              "Widget/w3/" + ns, "HelmChart/rel5/" + ns}));

    // Opened through the registry: the resource with the workloads it owns.
    const std::string key = K8sUtils::FullResourceName(ns, "crd-widgets." + m_group, "w1");
    err = k8s.OpenApp(key);
    ASSERT_FALSE(err.IsError()) << Text(err);
    K8sApp* app = k8s.GetApp(key);
    ASSERT_NE(app, nullptr);
    // The list holds the resource, its namespace, its definition (cluster-scoped, so with an empty
    // namespace), and then the one Deployment it owns.
    EXPECT_EQ(Names(app->GetInfo().resources),
              (std::vector<std::string>{"crd-widgets." + m_group + "/w1/" + ns, "Namespace/" + ns + "/" + ns,
                                        "CustomResourceDefinition/widgets." + m_group + "/", "Deployment/d1/" + ns}));
    // w3 owns no Deployment, so opening it fails with errno 22 and nothing is registered under its
    // key.
    err = k8s.OpenApp(K8sUtils::FullResourceName(ns, "crd-widgets." + m_group, "w3"));
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), 22);
    EXPECT_TRUE(Contains(Text(err), "no apps found for w3")) << Text(err);
    EXPECT_EQ(k8s.GetApp(K8sUtils::FullResourceName(ns, "crd-widgets." + m_group, "w3")), nullptr);
}

// A resource owning a StatefulSet scaled down from three to one opens with every claim the set
// keeps, as the set itself does.
TEST_F(CustomApps, ASetScaledDownOpensWithTheClaimsItKeeps) {
    const std::string ns = this->ns("customscaled");
    const std::string api = m_group + "/v1";
    Define(Definition("widgets", "Widget", m_group, "Namespaced", "[" + Version("v1", true, true) + "]"), "widgets");
    Apply(ns, "apiVersion: " + api + "\nkind: Widget\nmetadata: {name: w}\n");
    const std::string owner = Owner(api, "Widget", "w", Uid("/apis/" + api + "/namespaces/" + ns + "/widgets/w"));
    // Three replicas with the claim template data create the claims data-s-0, data-s-1 and
    // data-s-2.
    Apply(ns, "apiVersion: apps/v1\nkind: StatefulSet\nmetadata: {name: s, ownerReferences: [" + owner +
                  "]}\nspec:\n  replicas: 3\n  serviceName: s\n  selector: {matchLabels: {app: s}}\n  template:\n"
                  "    metadata: {labels: {app: s}}\n    spec: {containers: [{name: app, image: busybox, command: "
                  "[sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}]}\n  volumeClaimTemplates: "
                  "[{metadata: {name: data}, spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: "
                  "16Mi}}}}]\n");
    std::string out;
    // Scaling down to one replica leaves all three claims in place, because by default a
    // StatefulSet keeps its claims when it scales down.
    ASSERT_EQ(cluster().kubectl("scale statefulset s -n " + ns + " --replicas=1", &out), 0) << out;
    cluster().settle();

    K8sCluster k8s("default");
    const std::string key = K8sUtils::FullResourceName(ns, "crd-widgets." + m_group, "w");
    CYmError err = k8s.OpenApp(key);
    ASSERT_FALSE(err.IsError()) << Text(err);
    K8sApp* app = k8s.GetApp(key);
    ASSERT_NE(app, nullptr);
    std::vector<std::string> claims;
    // The claim names come from the volume records and are sorted, since their order is not part
    // of the expectation.
    for (const auto& volume : app->GetInfo().volumes) claims.push_back(volume.meta.name);
    std::sort(claims.begin(), claims.end());
    EXPECT_EQ(claims, (std::vector<std::string>{"data-s-0", "data-s-1", "data-s-2"}));
    // Each kept claim must also be reachable by its name through GetVol.
    for (const auto& claim : claims) EXPECT_NE(app->GetVol(claim), nullptr) << claim;
}

// One discovery reads the definitions, each definition's resources and each workload list
// of the namespace once, however many resources it tests against them.
TEST_F(CustomApps, DiscoveryReadsEachListOnce) {
    const std::string ns = this->ns("custom-many");
    const std::string api = m_group + "/v1";
    Define(Definition("widgets", "Widget", m_group, "Namespaced", "[" + Version("v1", true, true) + "]"), "widgets");
    std::string widgets;
    // Twelve widgets, w0 to w11. Only w0, w5 and w10 will own a Deployment.
    for (int i = 0; i < 12; ++i)
        widgets += "---\napiVersion: " + api + "\nkind: Widget\nmetadata: {name: w" + std::to_string(i) + "}\n";
    Apply(ns, widgets);
    const std::string base = "/apis/" + api + "/namespaces/" + ns + "/widgets/";
    std::string owned;
    for (const char* w : {"w0", "w5", "w10"})
        owned += Workload("Deployment", std::string("d-") + w, Owner(api, "Widget", w, Uid(base + w)));
    Apply(ns, owned);

    K8sCluster k8s("default");
    std::vector<k8s_meta_t> found;
    // Requests(since) returns the requests made after this mark, each as method and path, for
    // example "GET /apis/".
    const long since = cluster().lastRequest();
    CYmError err = k8s.DiscoverCustomApps(ns, found);
    ASSERT_FALSE(err.IsError()) << Text(err);
    const std::string kind = "crd-widgets." + m_group;
    // Names are sorted as strings, so w10 comes before w5.
    EXPECT_EQ(Names(found), (std::vector<std::string>{kind + "/w0/" + ns, kind + "/w10/" + ns, kind + "/w5/" + ns}));

    std::map<std::string, int> times;
    for (const auto& r : Requests(since)) {
        ++times[r];
        // A path containing "/customresourcedefinitions/" would be a read of one definition by
        // name. The listing of all definitions has no trailing slash, so it passes this check.
        EXPECT_EQ(r.find("/customresourcedefinitions/"), std::string::npos) << "a definition read: " << r;
    }
    // Every distinct request is counted here, so any read made twice fails.
    for (const auto& r : times) EXPECT_EQ(r.second, 1) << r.first;
    // The namespace's Deployment, StatefulSet and Pod lists and the "/apis/" discovery must each
    // be asked exactly once. operator[] inserts 0 for a path that was never asked, so a missing
    // read fails too.
    for (const std::string& list : {"/apis/apps/v1/namespaces/" + ns + "/deployments",
                                    "/apis/apps/v1/namespaces/" + ns + "/statefulsets",
                                    "/api/v1/namespaces/" + ns + "/pods", std::string("/apis/")})
        EXPECT_EQ(times["GET " + list], 1) << list;
}

// A version once stored and since retired from serving: the objects are listed through the
// version that is served now.
TEST_F(CustomApps, StoredVersionNoLongerServed) {
    const std::string ns = this->ns("custom-old");
    Define(Definition("olds", "Old", m_group, "Namespaced", "[" + Version("v1", true, true) + "]"), "olds");
    Apply(ns, "apiVersion: " + m_group + "/v1\nkind: Old\nmetadata: {name: o1}\n");
    // The redefinition makes v2 the only served and stored version. The API server still keeps v1
    // in storedVersions, because o1 was written in v1.
    Apply("default", Definition("olds", "Old", m_group, "Namespaced",
                                "[" + Version("v1", false, false) + ", " + Version("v2", true, true) + "]"));
    const auto crd = cluster().api("GET", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/olds." + m_group);
    ASSERT_EQ(crd.at("status").at("storedVersions").serialize(), "[\"v1\",\"v2\"]");
    // The uid is read through v2, since v1 is no longer served.
    const std::string uid = Uid("/apis/" + m_group + "/v2/namespaces/" + ns + "/olds/o1");
    Apply(ns, Workload("Deployment", "d1", Owner(m_group + "/v2", "Old", "o1", uid)));

    K8sCluster k8s("default");
    std::vector<k8s_meta_t> found;
    CYmError err = k8s.DiscoverCustomApps(ns, found);
    ASSERT_FALSE(err.IsError()) << Text(err);
    // o1 is still found, listed through the served version v2.
    EXPECT_EQ(Names(found), (std::vector<std::string>{"crd-olds." + m_group + "/o1/" + ns}));
}

}  // namespace
