// The applications of a namespace, of a namespace selector and of a label selector.
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace disctest;

class Applications : public DiscoveryTest {};

// Each row runs one discovery call on a vector seeded with `before`. It then compares the names of
// the whole vector, in order, so the row fixes both what is appended and where.
TEST_F(Applications, Table) {
    const World& w = world();
    const std::string ns = w.shop;
    // Expected for the shop namespace with release backup on. The release's three Deployments
    // collapse into one HelmChart/rel entry, and d1 to d4 and the worker pod do not appear. Of the
    // custom resources only w1 appears, as crd-<widgets definition>/w1.
    const std::vector<std::string> shopApps = {
        "Deployment/nginx/" + ns,  "HelmChart/rel/" + ns, "Deployment/web/" + ns, "StatefulSet/db/" + ns,
        "DaemonSet/agent/" + ns,   "Pod/solo/" + ns,      "crd-" + w.widgets + "/w1/" + ns};
    const k8s_meta_t mine("web", "Deployment", ns);
    struct Row {
        const char* label;
        bool helm;
        std::vector<k8s_meta_t> before;
        // Takes the cluster and the vector to fill and returns the call's error; every row expects
        // no error.
        std::function<CYmError(K8sCluster&, std::vector<k8s_meta_t>&)> call;
        std::vector<std::string> after;  // the whole vector afterwards
    };
    using V = std::vector<k8s_meta_t>;
    // In both release rows the part=rel selector yields three identical HelmChart/rel entries.
    // 'never the worker' expects the worker pod to be left out, even though it is labelled
    // app=web.
    const std::vector<Row> rows = {
        {"namespace", true, {}, [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(ns, out); }, shopApps},
        {"namespace, releases off", false, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(ns, out); },
         {"Deployment/nginx/" + ns, "Deployment/rel-a/" + ns, "Deployment/rel-b/" + ns, "Deployment/rel-c/" + ns,
          "Deployment/web/" + ns, "StatefulSet/db/" + ns, "DaemonSet/agent/" + ns, "Pod/solo/" + ns,
          "crd-" + w.widgets + "/w1/" + ns}},
        {"entries already there win, in place", true,
         {k8s_meta_t("x", "Pod", "elsewhere"), mine, k8s_meta_t("x", "Pod", "elsewhere")},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespace(ns, out); },
         [&] {
             // Expected: the two equal Pod/x/elsewhere entries become one and `mine` stays second.
             // The shop apps follow, without a second web Deployment.
             std::vector<std::string> all = {"Pod/x/elsewhere", "Deployment/web/" + ns};
             for (const auto& a : shopApps)
                 if (a != "Deployment/web/" + ns) all.push_back(a);
             return all;
         }()},
        {"release by selector, one namespace", true, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsBySelector(ns, "part=rel", out); },
         {"HelmChart/rel/" + ns, "HelmChart/rel/" + ns, "HelmChart/rel/" + ns}},
        {"release by selector, all namespaces", true, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsBySelector("", "part=rel", out); },
         {"HelmChart/rel/" + ns, "HelmChart/rel/" + ns, "HelmChart/rel/" + ns}},
        {"never the worker", true, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsBySelector(ns, "app=web", out); }, {"Deployment/web/" + ns}},
        {"a selector matching nothing", true, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsBySelector(ns, "app=none", out); }, {}},
        {"a namespace selector matching nothing leaves duplicates", true, {mine, mine},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespaceSelector("team=none", out); },
         {"Deployment/web/" + ns, "Deployment/web/" + ns}},
        {"namespace selector", true, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverAppsByNamespaceSelector("team=" + w.team, out); },
         [&] {
             // The namespace selector row expects other's Deployment first, then the shop apps,
             // then third's lone Pod.
             std::vector<std::string> all = {"Deployment/api/" + w.other};
             all.insert(all.end(), shopApps.begin(), shopApps.end());
             all.push_back("Pod/lone/" + w.third);
             return all;
         }()},
        {"owned claims by selector", true, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverVolsBySelector(ns, "tier=owned", out); },
         {"PersistentVolumeClaim/c6/" + ns}},
        {"claims by selector, all namespaces", true, {},
         [&](K8sCluster& c, V& out) { return c.DiscoverVolsBySelector("", "part=rel", out); }, {"HelmChart/rel/" + ns}},
    };
    for (const Row& row : rows) {
        // Sets k8s_config_t::helm_chart_backup to the row's `helm`. False is what makes the
        // release's Deployments appear one by one as rel-a, rel-b and rel-c.
        objtest::Scoped<bool> helm(k8s_config_t::helm_chart_backup, row.helm);
        // A new K8sCluster for each row, on the cluster named default.
        K8sCluster k8s("default");
        std::vector<k8s_meta_t> out = row.before;
        CYmError err = row.call(k8s, out);
        ASSERT_FALSE(err.IsError()) << row.label << ": " << Text(err);
        EXPECT_EQ(Names(out), row.after) << row.label;
    }
}

// The first occurrence keeps its own fields: uid and running are not compared.
TEST_F(Applications, FirstOccurrenceKeepsItsFields) {
    k8s_meta_t mine("web", "Deployment", world().shop);
    // A uid no server object has, to tell whether the existing entry is kept or replaced.
    mine.uid = "mine";
    std::vector<k8s_meta_t> out = {mine};
    ASSERT_FALSE(K8sCluster("default").DiscoverAppsByNamespace(world().shop, out).IsError());
    EXPECT_EQ(out.front().uid, "mine");
    // The discovered web Deployment was merged into `mine` instead of being added a second time.
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const k8s_meta_t& m) { return m.name == "web"; }), 1);
}

// The pseudo-namespace: no workloads, the custom objects of every definition with their kinds.
TEST_F(Applications, NonNamespaced) {
    const World& w = world();
    std::vector<k8s_meta_t> out;
    // Expects the namespaced widgets w1 and w3 with their namespace, the cluster-scoped gadget1
    // with an empty namespace, and o1, whose definition lists an unserved version first. w4, owned
    // by the ConfigMap holder, is left out.
    CYmError err = K8sCluster("default").DiscoverAppsByNamespace("non-namespaced", out);
    ASSERT_FALSE(err.IsError()) << Text(err);
    const auto names = Names(out);
    for (const std::string& found : {"Widget/w1/" + w.shop, "Widget/w3/" + w.shop, std::string("Gadget/gadget1/"), "Old/o1/" + w.shop})
        EXPECT_TRUE(std::find(names.begin(), names.end(), found) != names.end()) << found;
    EXPECT_TRUE(std::find(names.begin(), names.end(), "Widget/w4/" + w.shop) == names.end()) << "owned";
}

}  // namespace
