/*
 * Tests the list helpers against a live test cluster. Objects are posted through the cluster's
 * REST API, listed back through RestCall, and turned into k8s_meta_t records by the helpers under
 * test. The fixture connects the library and creates a namespace in SetUp, and builds pods and
 * Deployments from JSON strings. Assertions cover which objects are reported, under which kind and
 * namespace, how duplicates are skipped, and how the running flag is derived per kind.
 */
#include <gtest/gtest.h>

#include "host/standin/HostTestControl.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace model = io::kubernetes::client::model;

namespace {

// Objects are made through the cluster's API as a user would, then listed through the library.
class ListHelpersTest : public ::testing::Test {
protected:
    // Every helper below creates its objects in ns, the namespace made here from the prefix lists.
    void SetUp() override {
        cluster = &nqtest::ConnectLibrary();
        ns = cluster->newNamespace("lists");
    }
    // GetK8sItemsMeta's Helm grouping reads the static helm_chart_backup, which the first test
    // turns off; resetting it here keeps later tests in the process on the default.
    void TearDown() override { k8s_config_t::helm_chart_backup = true; }

    // Expects 201 Created. A failure is recorded with the path and the server's answer, but the
    // body is still returned so the test can go on.
    web::json::value Create(const std::string& path, const std::string& json) {
        int code = 0;
        auto out = cluster->api("POST", path, web::json::value::parse(json), &code);
        EXPECT_EQ(code, 201) << path << " " << out.serialize();
        return out;
    }
    // Wraps comma-separated "key":"value" pairs in braces; an empty string gives {}, so the
    // metadata stays valid JSON.
    std::string Labels(const std::string& labels) { return labels.empty() ? "{}" : "{" + labels + "}"; }
    // extraMeta is spliced inside metadata and volumes inside spec, so each must begin with a
    // comma when not empty, as the tests pass them.
    web::json::value Pod(const std::string& name, const std::string& labels, const std::string& extraMeta = "",
                         const std::string& volumes = "") {
        return Create("/api/v1/namespaces/" + ns + "/pods",
                      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name + R"(","labels":)" +
                          Labels(labels) + extraMeta + R"(},"spec":{"containers":[{"name":"c","image":"busybox"}])" +
                          volumes + "}}");
    }
    // The selector and template label is app=name; the labels argument lands only on the
    // Deployment's own metadata.
    web::json::value Deployment(const std::string& space, const std::string& name, const std::string& labels) {
        return Create("/apis/apps/v1/namespaces/" + space + "/deployments",
                      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":")" + name +
                          R"(","labels":)" + Labels(labels) +
                          R"(},"spec":{"replicas":1,"selector":{"matchLabels":{"app":")" + name +
                          R"("}},"template":{"metadata":{"labels":{"app":")" + name +
                          R"("}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})");
    }
    // The two boost::none values are the list call's optional parameters, left unset; RestCall
    // gives null on failure, hence the ASSERT_TRUE in callers.
    std::shared_ptr<model::PodListV1> Pods(const std::string& space) {
        return RestCall(K8S_CALL(core_v1_api, listNamespacedPod), space, boost::none, boost::none);
    }
    std::shared_ptr<model::DeploymentListV1> Deployments(const std::string& space) {
        return RestCall(K8S_CALL(apps_v1_api, listNamespacedDeployment), space, boost::none, boost::none);
    }
    // Matches kind and name only, ignoring the namespace, and returns a pointer into v that is
    // valid only while v is not modified.
    static const k8s_meta_t* Find(const std::vector<k8s_meta_t>& v, const std::string& kind, const std::string& name) {
        for (const auto& m : v)
            if (m.kind == kind && m.name == name) return &m;
        return nullptr;
    }

    nqtest::TestCluster* cluster = nullptr;
    std::string ns;
};

}  // namespace

TEST_F(ListHelpersTest, ItemsMetaHelmAdminAndRunning) {
    // Only this Deployment has managed-by exactly Helm and an instance label, so it alone is
    // reported as a HelmChart named after the instance, shop. Lowercase helm or no instance keeps
    // the Deployment kind.
    Deployment(ns, "chart-web",
               R"("app.kubernetes.io/managed-by":"Helm","app.kubernetes.io/instance":"shop")");
    Deployment(ns, "lower-helm", R"("app.kubernetes.io/managed-by":"helm","app.kubernetes.io/instance":"x")");
    Deployment(ns, "no-instance", R"("app.kubernetes.io/managed-by":"Helm")");
    // The admin label marks this pod as the library's own, and the listing leaves it out.
    Pod("worker", R"("nq-backup-admin":"")");
    // The claim nope is never created, so this pod cannot start and must report running 0.
    Pod("pending", "", "", R"(,"volumes":[{"name":"d","persistentVolumeClaim":{"claimName":"nope"}}])");
    Pod("plain", "");
    cluster->settle();

    auto deployments = Deployments(ns);
    ASSERT_TRUE(deployments);
    EXPECT_EQ(deployments->getKind(), "DeploymentList");
    std::vector<k8s_meta_t> out{k8s_meta_t("kept", "Keep", "x")};
    // The third argument is skipOwned. Expected count 4 = the kept record plus three Deployments,
    // with chart-web reported as the HelmChart shop.
    GetK8sItemsMeta(deployments, out, true);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].kind, "Keep");  // only appended to
    const k8s_meta_t* chart = Find(out, "HelmChart", "shop");
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->ns, ns);
    EXPECT_FALSE(chart->uid.empty());
    // One replica of the Deployment is running after settle, so running is 1.
    EXPECT_EQ(chart->running, 1);
    EXPECT_TRUE(Find(out, "Deployment", "lower-helm"));
    EXPECT_TRUE(Find(out, "Deployment", "no-instance"));

    // With the Helm setting off, the same list reports chart-web under its own kind and no
    // HelmChart.
    k8s_config_t::helm_chart_backup = false;
    out.clear();
    GetK8sItemsMeta(deployments, out, true);
    EXPECT_TRUE(Find(out, "Deployment", "chart-web"));
    EXPECT_FALSE(Find(out, "HelmChart", "shop"));

    // Pods: the worker is never reported; pods made by ReplicaSets only without skipOwned.
    auto pods = Pods(ns);
    ASSERT_TRUE(pods);
    out.clear();
    GetK8sItemsMeta(pods, out, true);
    // Count 2 = pending and plain: worker is dropped for its admin label, and the three ReplicaSet
    // pods are skipped as owned.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_FALSE(Find(out, "Pod", "worker"));
    ASSERT_TRUE(Find(out, "Pod", "pending"));
    EXPECT_EQ(Find(out, "Pod", "pending")->running, 0);
    EXPECT_EQ(Find(out, "Pod", "plain")->running, 1);
    out.clear();
    GetK8sItemsMeta(pods, out, false);
    EXPECT_EQ(out.size(), 5u);  // plus the three pods of the Deployments' ReplicaSets
}

TEST_F(ListHelpersTest, RunningByKind) {
    Create("/apis/apps/v1/namespaces/" + ns + "/statefulsets",
           R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"db"},"spec":{"replicas":1,
               "serviceName":"db","selector":{"matchLabels":{"app":"db"}},"template":{"metadata":{"labels":{"app":"db"}},
               "spec":{"containers":[{"name":"c","image":"busybox"}]}}}})");
    Create("/apis/apps/v1/namespaces/" + ns + "/daemonsets",
           R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"agent"},"spec":{
               "selector":{"matchLabels":{"app":"agent"}},"template":{"metadata":{"labels":{"app":"agent"}},
               "spec":{"containers":[{"name":"c","image":"busybox"}]}}}})");
    cluster->settle();
    std::vector<k8s_meta_t> out;
    GetK8sItemsMeta(RestCall(K8S_CALL(apps_v1_api, listNamespacedStatefulSet), ns, boost::none, boost::none), out,
                    true);
    GetK8sItemsMeta(RestCall(K8S_CALL(apps_v1_api, listNamespacedDaemonSet), ns, boost::none, boost::none), out,
                    true);
    // A field selector limits the Namespace list to this test's namespace, so exactly one
    // Namespace record is added.
    GetK8sItemsMeta(RestCall(K8S_CALL(core_v1_api, listNamespace), boost::none, boost::none,
                             boost::none, boost::none, boost::none, std::string("metadata.name=" + ns)),
                    out, true);
    // Count 3 = one StatefulSet, one DaemonSet and one Namespace.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(Find(out, "StatefulSet", "db")->running, 1);
    EXPECT_EQ(Find(out, "DaemonSet", "agent")->running, 0);   // never running
    EXPECT_EQ(Find(out, "Namespace", ns)->running, 0);        // Active is not running
    // A Namespace is cluster-scoped, so its record's namespace is empty.
    EXPECT_EQ(Find(out, "Namespace", ns)->ns, "");
}

TEST_F(ListHelpersTest, LabelsAreDistinctAcrossNamespaces) {
    const std::string other = cluster->newNamespace("lists-other");
    Deployment(ns, "a", R"("tier":"web")");
    Deployment(other, "b", R"("tier":"web","zone":"1")");
    std::vector<k8s_meta_t> out;
    // Each label becomes a record of kind Label named key=value, carrying the object's namespace.
    // tier=web from the second namespace is not added again, so a name already in out is skipped
    // whatever its namespace.
    GetK8sItemsLabels(Deployments(ns), out);
    GetK8sItemsLabels(Deployments(other), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, "Label");
    EXPECT_EQ(out[0].name, "tier=web");
    EXPECT_EQ(out[0].ns, ns);
    EXPECT_EQ(out[1].name, "zone=1");
    EXPECT_EQ(out[1].ns, other);
}

// Only a pod whose first owner reference matches the name and kind counts as a child. second lists
// owner after other and is left out; orphan has no owner.
TEST_F(ListHelpersTest, ChildrenFollowOnlyTheFirstOwner) {
    auto owner = Create("/api/v1/namespaces/" + ns + "/configmaps",
                        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"owner"}})");
    auto other = Create("/api/v1/namespaces/" + ns + "/configmaps",
                        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"other"}})");
    // Builds an owner reference from a created ConfigMap's returned name and uid.
    auto ref = [](const web::json::value& o) {
        return R"({"apiVersion":"v1","kind":"ConfigMap","name":")" + o.at("metadata").at("name").as_string() +
               R"(","uid":")" + o.at("metadata").at("uid").as_string() + R"("})";
    };
    Pod("child", "", R"(,"ownerReferences":[)" + ref(owner) + "]");
    Pod("second", "", R"(,"ownerReferences":[)" + ref(other) + "," + ref(owner) + "]");
    Pod("orphan", "");
    cluster->settle();
    std::vector<k8s_meta_t> out;
    std::string name = "owner", kind = "ConfigMap";
    GetK8sChildrenMeta(name, kind, Pods(ns), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "child");
    EXPECT_EQ(out[0].kind, "Pod");
    EXPECT_EQ(out[0].ns, ns);
    // Child records carry no uid, unlike those from GetK8sItemsMeta.
    EXPECT_TRUE(out[0].uid.empty());
    EXPECT_EQ(out[0].running, 1);
}

TEST_F(ListHelpersTest, CollectAndFind) {
    Deployment(ns, "web", "");
    cluster->settle();
    auto pods = Pods(ns);
    ASSERT_TRUE(pods);
    // Exactly one pod exists: the one the Deployment web started.
    ASSERT_EQ(pods->getItems().size(), 1u);

    // Record form: identity is kind, name and namespace; the first copy keeps its uid.
    std::vector<k8s_meta_t> v;
    k8s_meta_t a("web", "Deployment", ns);
    a.uid = "first";
    // A second record with the same kind, name and namespace is ignored, so uid stays first. A
    // different kind or namespace adds a record, giving 3.
    AddK8sItem(a, v);
    k8s_meta_t same = a;
    same.uid = "second";
    AddK8sItem(same, v);
    AddK8sItem(k8s_meta_t("web", "Service", ns), v);
    AddK8sItem(k8s_meta_t("web", "Deployment", "elsewhere"), v);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].uid, "first");

    // Model form: the kind is the caller's; a cluster-scoped object has an empty namespace.
    auto nsModel = RestCall(K8S_CALL(core_v1_api, readNamespace), ns, boost::none, boost::none);
    ASSERT_TRUE(nsModel);
    // The same Namespace added through the shared_ptr overload and the raw-pointer overload counts
    // once, giving 4.
    AddK8sItem(nsModel, "Namespace", v);
    AddK8sItem(nsModel.get(), "Namespace", v);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[3].ns, "");
    EXPECT_EQ(v[3].name, ns);

    // List form: one vector searched and filled adds each object once; two vectors search only the first.
    auto doubled = std::make_shared<model::PodListV1>();
    // A list that holds the same pod twice.
    doubled->setItems({pods->getItems()[0], pods->getItems()[0]});
    std::vector<k8s_meta_t> same_vec;
    // When the searched and filled vectors are the same, the second copy finds the first and is
    // skipped. With separate vectors, searched stays empty, so both copies land in target. An
    // empty list adds nothing.
    AddK8sItem(doubled, same_vec, "Pod", same_vec);
    EXPECT_EQ(same_vec.size(), 1u);
    std::vector<k8s_meta_t> searched, target;
    AddK8sItem(doubled, searched, "Pod", target);
    EXPECT_EQ(target.size(), 2u);
    AddK8sItem(std::make_shared<model::PodListV1>(), same_vec, "Pod", same_vec);
    EXPECT_EQ(same_vec.size(), 1u);

    const std::string podName = pods->getItems()[0]->getMetadata()->getName();
    // Matches by pod name and returns the raw pointer of the first match, or null when none
    // matches.
    EXPECT_EQ(FindK8sItem(doubled, podName), doubled->getItems()[0].get());
    EXPECT_EQ(FindK8sItem(doubled.get(), "nothing"), nullptr);
}

TEST_F(ListHelpersTest, DiscoveryProbes) {
    auto groups = [] { return k8sclient::Current()->apis_api->getAPIVersions(boost::none, boost::none); };
    // The whole group name must match: apps is present, while apps.openshift and apps.openshift.io
    // are absent on this cluster.
    EXPECT_TRUE(IsK8sGroupExist("apps", groups));
    EXPECT_FALSE(IsK8sGroupExist("apps.openshift", groups));
    EXPECT_FALSE(IsK8sGroupExist("apps.openshift.io", groups));
    auto resources = [] { return k8sclient::Current()->networking_v1_api->getAPIResources(boost::none, boost::none); };
    // Looks the kind up in the networking group's discovery answer.
    EXPECT_TRUE(IsK8sTypeExist("Ingress", resources));
    EXPECT_FALSE(IsK8sTypeExist("ingresses", resources));  // the kind, not the plural

    // A failed discovery answers false, logged by RestCall only.
    nqtest::Fault fault;
    // A 503 on the discovery path makes the groups call fail; exactly one log line is expected,
    // the one RestCall writes.
    fault.method = "GET";
    fault.path = "/apis/?";
    fault.status = 503;
    cluster->addFault(fault);
    hoststub::CaptureLog log;
    EXPECT_FALSE(IsK8sGroupExist("apps", groups));
    EXPECT_EQ(log.lines().size(), 1u);
    // Clearing the faults lets later tests use a working cluster.
    cluster->clearFaults();
}
