// Discovery texts: which discovery each text asks for, seen in the requests it makes and in
// the records it appends.
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <string>
#include <vector>

namespace {

using namespace disctest;

// Separator between the namespace, kind and name of a resource-name text; Resource and the
// one-separator and fourth-part rows all build on it.
const char kDelim = '`';

// One discovery text and what DiscoverApps must do with it: errNo is the expected error number,
// with 0 for success, and records lists the entries appended after the pre-existing one, in order,
// as Kind/name/namespace with placeholders.
struct ParseRow {
    const char* label;
    std::string text;  // $NS: the shop namespace, $OTHER: the other one, $G: the custom group
    int errNo;
    std::string first;  // the first request made, "" for none
    std::vector<std::string> records;
};

// Replaces every placeholder with the world's names, key by key. For example, "Deployment/web/$NS"
// with a shop namespace named s1 becomes "Deployment/web/s1".
std::string Fill(std::string text) {
    const World& w = TheWorld();
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"$NS", w.shop}, {"$OTHER", w.other}, {"$G", w.group}}) {
        // The next search starts past the inserted value, so a value that itself contains its key
        // is not replaced again and the loop always ends.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// Joins the three parts with kDelim. For example, Resource("default", "Namespace", "s1") gives
// default`Namespace`s1, and an empty ns gives a text that starts with the separator.
std::string Resource(const std::string& ns, const std::string& kind, const std::string& name) {
    return ns + kDelim + kind + kDelim + name;
}

// Common start of every namespaced Deployment list request; rows append the namespace, the plural
// and any labelSelector query.
const std::string kDeployments = "GET /apis/apps/v1/namespaces/";
// The expected discovery of the shop namespace, in this order, including a Helm release and a
// custom object under its crd-widgets.$G kind; RoundTrip reuses it.
const std::vector<std::string> kShopApps = {
    "Deployment/nginx/$NS", "HelmChart/rel/$NS",  "Deployment/web/$NS",         "StatefulSet/db/$NS",
    "DaemonSet/agent/$NS",  "Pod/solo/$NS",       "crd-widgets.$G/w1/$NS"};

// The prefix form is trimmed around -n but keeps the blank before --all-namespaces; options right
// after the colon become the selector and fail with -1 after the request. Namespace and Volumes
// names discover their third part, ignoring the first. Selector succeeds without any request, and
// every 22 row makes none.
const std::vector<ParseRow> kRows = {
    {"selector, default namespace", "Application: app=web", 0,
     kDeployments + "default/deployments?labelSelector=app=web", {}},
    {"selector and namespace", "Application: app=web -n $NS", 0,
     kDeployments + "$NS/deployments?labelSelector=app=web", {"Deployment/web/$NS"}},
    {"blanks trimmed", "Application:   app=web   -n   $NS  ", 0,
     kDeployments + "$NS/deployments?labelSelector=app=web", {"Deployment/web/$NS"}},
    {"all namespaces keeps the leading blank", "Volumes: tier=db --all-namespaces", 0,
     "GET /api/v1/persistentvolumeclaims?labelSelector= tier=db",
     {"PersistentVolumeClaim/c1/$NS", "PersistentVolumeClaim/c2/$NS"}},
    {"all namespaces without blank", "Volumes:tier=db --all-namespaces", 0,
     "GET /api/v1/persistentvolumeclaims?labelSelector=tier=db",
     {"PersistentVolumeClaim/c1/$NS", "PersistentVolumeClaim/c2/$NS"}},
    {"namespace selector ignores the namespace", "Namespaces:tier=other -n $NS", 0,
     "GET /api/v1/namespaces?labelSelector=tier=other", {"Deployment/api/$OTHER"}},
    {"option letters inside a label value", "Application:app=my-nginx", 0,
     kDeployments + "default/deployments?labelSelector=app=my-nginx", {}},
    {"option letters inside a label value, then -n", "Application: app=my-nginx -n $NS", 0,
     kDeployments + "$NS/deployments?labelSelector=app=my-nginx", {"Deployment/nginx/$NS"}},
    {"-n right after the colon", "Application:-n $NS", -1,
     kDeployments + "$NS/deployments?labelSelector=-n $NS", {}},
    {"--all-namespaces right after the colon", "Application:--all-namespaces", -1,
     "GET /apis/apps/v1/deployments?labelSelector=--all-namespaces", {}},
    {"prefix alone: empty selector sent", "Application:", 0,
     kDeployments + "default/deployments?labelSelector=", {}},
    {"resource name: Namespace", Resource("default", "Namespace", "$NS"), 0, kDeployments + "$NS/deployments",
     kShopApps},
    {"resource name: Label", Resource("$NS", "Label", "app=web"), 0,
     kDeployments + "$NS/deployments?labelSelector=app=web", {"Deployment/web/$NS"}},
    {"resource name: Label in all namespaces", Resource("", "Label", "app=web"), 0,
     "GET /apis/apps/v1/deployments?labelSelector=app=web", {"Deployment/api/$OTHER", "Deployment/web/$NS"}},
    {"resource name: Label, a fourth part", Resource("$NS", "Label", "app=web") + kDelim + "extra", 0,
     kDeployments + "$NS/deployments?labelSelector=app=web", {"Deployment/web/$NS"}},
    {"resource name: Volumes", Resource("elsewhere", "Volumes", "$NS"), 0,
     "GET /api/v1/namespaces/$NS/persistentvolumeclaims",
     {"PersistentVolumeClaim/c1/$NS", "PersistentVolumeClaim/c2/$NS", "PersistentVolumeClaim/c3/$NS",
      "PersistentVolumeClaim/c4/$NS", "PersistentVolumeClaim/c6/$NS", "HelmChart/rel/$NS"}},
    {"resource name: Selector", Resource("$NS", "Selector", "app=web"), 0, "", {}},
    {"empty namespace to discover", Resource("default", "Namespace", ""), 22, "", {}},
    {"no prefix, no separator", "app=web", 22, "", {}},
    {"prefix in lower case", "application: app=web", 22, "", {}},
    {"prefix after a blank", " Application: app=web", 22, "", {}},
    {"one separator", std::string("default") + kDelim + "Namespace", 22, "", {}},
    {"unknown kind", Resource("default", "Pod", "web"), 22, "", {}},
};

class Parser : public DiscoveryTest, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(Parser, RequestsAndRecords) {
    const ParseRow& row = GetParam();
    const std::string text = Fill(row.text);
    // A record already in the vector checks that DiscoverApps appends and leaves earlier entries
    // in place.
    std::vector<k8s_meta_t> out = {k8s_meta_t("kept", "Deployment", "elsewhere")};
    // Marks the request log so only requests made by this call are compared.
    const long since = cluster().lastRequest();
    // "default" is the namespace that selector texts without -n fall back to, as the first rows
    // show.
    CYmError err = K8sCluster("default").DiscoverApps(text, out);
    const std::vector<std::string> asked = Requests(since);

    EXPECT_EQ(RJErrorUtil::GetErrNo(err), row.errNo) << row.label << ": " << Text(err);
    if (row.errNo == 22) {
        EXPECT_TRUE(Contains(Text(err), "discover")) << row.label << ": " << Text(err);
    }
    // An empty expectation means no request at all; Fill leaves "" unchanged.
    EXPECT_EQ(asked.empty() ? "" : asked.front(), Fill(row.first)) << row.label;
    ASSERT_FALSE(out.empty()) << row.label;
    EXPECT_EQ(Names({out.front()}).front(), "Deployment/kept/elsewhere") << row.label;
    std::vector<std::string> expected;
    for (const auto& r : row.records) expected.push_back(Fill(r));
    // Skips the one pre-existing record; the appended ones must match in number and order.
    EXPECT_EQ(NamesAfter(out, 1), expected) << row.label;
}

INSTANTIATE_TEST_SUITE_P(Texts, Parser, ::testing::ValuesIn(kRows));

class RoundTrip : public DiscoveryTest {};

// What the resource discovery hands out comes back through DiscoverApps as the same
// discovery: a namespace entry asks for that namespace's applications, a label entry for
// the workloads carrying it.
TEST_F(RoundTrip, ResourceNames) {
    K8sCluster k8s("default");
    std::vector<k8s_meta_t> namespaces, labels;
    // Both listings feed the round trip, so either failing stops the test.
    ASSERT_FALSE(k8s.DiscoverNamespaces(namespaces).IsError());
    ASSERT_FALSE(k8s.DiscoverLabels(world().shop, labels).IsError());
    const k8s_meta_t* shop = nullptr;
    for (const auto& m : namespaces)
        if (m.name == world().shop) shop = &m;
    const k8s_meta_t* web = nullptr;
    for (const auto& m : labels)
        if (m.name == "app=web") web = &m;
    // The shop namespace is found by name and the label by its text app=web; both must be present.
    ASSERT_TRUE(shop && web);

    struct Trip {
        const k8s_meta_t* entry;
        std::vector<std::string> records;
    };
    for (const Trip& trip : {Trip{shop, kShopApps}, Trip{web, {"Deployment/web/$NS"}}}) {
        // The text is built from the entry's own parts, so the check holds whatever separator
        // FullResourceName uses.
        const std::string name = K8sUtils::FullResourceName(trip.entry->ns, trip.entry->kind, trip.entry->name);
        std::vector<k8s_meta_t> out;
        CYmError err = k8s.DiscoverApps(name, out);
        ASSERT_FALSE(err.IsError()) << name << ": " << Text(err);
        std::vector<std::string> expected;
        for (const auto& r : trip.records) expected.push_back(Fill(r));
        EXPECT_EQ(Names(out), expected) << name;
    }
}

}  // namespace
