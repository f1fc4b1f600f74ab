// Applications from manifest sets: configuration objects in their order and names, the
// application's claims under the names its workloads will ask for, its saved snapshots,
// deployment and deletion, and the operations by application key.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "tests/k8s/snapshots/AppTestSupport.h"

namespace {

using namespace apptest;
using voltest::Get;
using voltest::MakeClaim;
using voltest::ClaimJson;
using voltest::ClaimPath;

std::string Key(const std::string& ns, const std::string& kind, const std::string& name) {
    return K8sUtils::FullResourceName(ns, kind, name);
}

value Obj(const std::string& apiVersion, const std::string& kind, const std::string& name) {
    value o = value::object();
    o["apiVersion"] = value::string(apiVersion);
    o["kind"] = value::string(kind);
    o["metadata"] = value::object();
    o["metadata"]["name"] = value::string(name);
    return o;
}

value ConfigMap(const std::string& name, const std::string& v) {
    value o = Obj("v1", "ConfigMap", name);
    o["data"] = value::object();
    o["data"]["k"] = value::string(v);
    return o;
}

value Binding(const std::string& kind, const std::string& name, const std::string& subjectNs) {
    value o = Obj("rbac.authorization.k8s.io/v1", kind, name);
    o["roleRef"] = value::object();
    o["roleRef"]["apiGroup"] = value::string("rbac.authorization.k8s.io");
    o["roleRef"]["kind"] = value::string(kind == "RoleBinding" ? "Role" : "ClusterRole");
    o["roleRef"]["name"] = value::string("reader");
    value sa = value::object();
    sa["kind"] = value::string("ServiceAccount");
    sa["name"] = value::string("runner");
    sa["namespace"] = value::string(subjectNs);
    value user = value::object();
    user["kind"] = value::string("User");
    user["name"] = value::string("jane");
    user["apiGroup"] = value::string("rbac.authorization.k8s.io");
    user["namespace"] = value::string(subjectNs);
    o["subjects"] = value::array({sa, user});
    return o;
}

value Service(const std::string& name) {
    value o = Obj("v1", "Service", name);
    value port = value::object();
    port["port"] = value::number(80);
    o["spec"] = value::object();
    o["spec"]["ports"] = value::array({port});
    return o;
}

value Webhooks(const std::string& name) {
    value o = Obj("admissionregistration.k8s.io/v1", "MutatingWebhookConfiguration", name);
    std::vector<value> hooks;
    int i = 0;
    for (const char* effect : {"Unknown", "Some", "None"}) {
        value h = value::object();
        h["name"] = value::string("h" + std::to_string(i++) + ".example.com");
        h["sideEffects"] = value::string(effect);
        h["admissionReviewVersions"] = value::array({value::string("v1")});
        h["clientConfig"] = value::object();
        h["clientConfig"]["url"] = value::string("https://hook.example.com/");
        hooks.push_back(h);
    }
    o["webhooks"] = value::array(hooks);
    return o;
}

value Deployment(const std::string& name, const std::vector<std::pair<std::string, std::string>>& claims) {
    value d = Obj("apps/v1", "Deployment", name);
    value labels = value::object();
    labels["app"] = value::string(name);
    d["spec"] = value::object();
    d["spec"]["replicas"] = value::number(1);
    d["spec"]["selector"] = value::object();
    d["spec"]["selector"]["matchLabels"] = labels;
    value c = value::object();
    c["name"] = value::string("c");
    c["image"] = value::string("busybox");
    c["command"] = value::array({value::string("sleep"), value::string("3600")});
    std::vector<value> mounts, volumes;
    for (const auto& v : claims) {
        value m = value::object();
        m["name"] = value::string(v.first);
        m["mountPath"] = value::string("/" + v.first);
        mounts.push_back(m);
        value vol = value::object();
        vol["name"] = value::string(v.first);
        vol["persistentVolumeClaim"] = value::object();
        vol["persistentVolumeClaim"]["claimName"] = value::string(v.second);
        volumes.push_back(vol);
    }
    c["volumeMounts"] = value::array(mounts);
    d["spec"]["template"] = value::object();
    d["spec"]["template"]["metadata"] = value::object();
    d["spec"]["template"]["metadata"]["labels"] = labels;
    d["spec"]["template"]["spec"] = value::object();
    d["spec"]["template"]["spec"]["containers"] = value::array({c});
    d["spec"]["template"]["spec"]["volumes"] = value::array(volumes);
    return d;
}

std::string Claim(const std::string& name) {
    voltest::ClaimSpec spec;
    spec.size = "16Mi";
    return ClaimJson(name, spec).serialize();
}

class AppRestore : public AppTest {
protected:
    // The POSTs since `since`, as "<resource>/<name in the body>" is not logged: their paths.
    std::vector<std::string> Posts(long since) {
        std::vector<std::string> out;
        for (const auto& r : Cluster().requests(since))
            if (r.method == "POST") out.push_back(r.path);
        return out;
    }
};

size_t IndexOf(const std::vector<std::string>& paths, const std::string& part) {
    for (size_t i = 0; i < paths.size(); ++i)
        if (Contains(paths[i], part)) return i;
    return paths.size();
}

// The passes in their order, whatever the set's; names and namespaces for the target.
TEST_F(AppRestore, ImportConfigOrderAndNames) {
    const std::string space = ns("cfg");
    const std::string crb = nqtest::Unique("crb");
    const std::string hooks = nqtest::Unique("hooks");
    value role = Obj("rbac.authorization.k8s.io/v1", "Role", "reader");
    role["rules"] = value::array();
    // An owned object whose owner is not there is made owning nothing.
    value owned = ConfigMap("owned", "x");
    value ref = value::object();
    ref["apiVersion"] = value::string("apps/v1");
    ref["kind"] = value::string("Deployment");
    ref["name"] = value::string("web");
    ref["uid"] = value::string("1234");
    owned["metadata"]["ownerReferences"] = value::array({ref});
    k8s_manifests_t set = {
        {Key("a", "Service", "svc"), Service("svc").serialize()},
        {Key("a", "ServiceAccount", "runner"), Obj("v1", "ServiceAccount", "runner").serialize()},
        {Key("a", "Secret", "s"), Obj("v1", "Secret", "s").serialize()},
        {Key("a", "RoleBinding", "rb"), Binding("RoleBinding", "rb", "a").serialize()},
        {Key("", "ClusterRoleBinding", crb), Binding("ClusterRoleBinding", crb, "a").serialize()},
        {Key("a", "Role", "reader"), role.serialize()},
        {Key("a", "ConfigMap", "cm"), ConfigMap("cm", "saved").serialize()},
        {Key("a", "ConfigMap", "owned"), owned.serialize()},
        {Key("", "MutatingWebhookConfiguration", hooks), Webhooks(hooks).serialize()},
        {Key("a", "Namespace", "a"), Obj("v1", "Namespace", "a").serialize()},
        {Key("c", "Namespace", "c"), Obj("v1", "Namespace", "c").serialize()},
    };
    // A ConfigMap already there is replaced, a Service already there left alone.
    ASSERT_EQ(Cluster().kubectl("create configmap cm --from-literal=k=live -n " + space), 0);
    ASSERT_EQ(Cluster().kubectl("create service clusterip svc --tcp=81:81 -n " + space), 0);
    const std::string svcUid = Get("/api/v1/namespaces/" + space + "/services/svc").at("metadata").at("uid").as_string();

    K8sApp app;
    const long since = Cluster().lastRequest();
    CYmError e = app.ImportConfig(k8s_meta_t("web", "Deployment", space), set, true);
    ASSERT_FALSE(e.IsError()) << Text(e);

    const auto posts = Posts(since);
    const char* order[] = {"/configmaps", "/secrets", "/serviceaccounts", "/roles", "/rolebindings",
                           "/clusterrolebindings", "/mutatingwebhookconfigurations"};
    for (size_t i = 1; i < sizeof order / sizeof *order; ++i)
        EXPECT_LT(IndexOf(posts, order[i - 1]), IndexOf(posts, order[i])) << order[i - 1] << " before " << order[i];
    EXPECT_EQ(IndexOf(posts, "/services"), posts.size()) << "the Service was there";
    // The ConfigMap already there is replaced in place, the owned one made.
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [](const std::string& p) { return Contains(p, "/configmaps"); }),
              1);
    size_t replaced = 0;
    for (const auto& r : Cluster().requests(since))
        replaced += r.method == "PUT" && r.path == "/api/v1/namespaces/" + space + "/configmaps/cm";
    EXPECT_EQ(replaced, 1u);

    const value cm = Get("/api/v1/namespaces/" + space + "/configmaps/cm");
    EXPECT_EQ(cm.at("data").at("k").as_string(), "saved");
    const value madeOwned = Get("/api/v1/namespaces/" + space + "/configmaps/owned");
    ASSERT_FALSE(madeOwned.is_null());
    EXPECT_FALSE(madeOwned.at("metadata").has_field("ownerReferences")) << madeOwned.serialize();
    EXPECT_EQ(Get("/api/v1/namespaces/" + space + "/services/svc").at("metadata").at("uid").as_string(), svcUid);
    EXPECT_TRUE(Get("/api/v1/namespaces/a").is_null());
    EXPECT_TRUE(Get("/api/v1/namespaces/c").is_null());
    const value rb = Get("/apis/rbac.authorization.k8s.io/v1/namespaces/" + space + "/rolebindings/rb");
    ASSERT_FALSE(rb.is_null());
    for (const auto& s : rb.at("subjects").as_array()) EXPECT_EQ(s.at("namespace").as_string(), space);
    // With or without keepNames a ClusterRoleBinding takes the application's name.
    const value binding = Get("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/web-" + crb);
    ASSERT_FALSE(binding.is_null());
    for (const auto& s : binding.at("subjects").as_array()) EXPECT_EQ(s.at("namespace").as_string(), space);
    const value hook = Get("/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations/" + hooks);
    ASSERT_FALSE(hook.is_null());
    std::vector<std::string> effects;
    for (const auto& h : hook.at("webhooks").as_array()) effects.push_back(h.at("sideEffects").as_string());
    EXPECT_EQ(effects, (std::vector<std::string>{"None", "Some", "None"}));
}

// A ConfigMap and a Secret the application reads, made by an owner (a Deployment, a custom
// resource): restored in place, where the owner is, they stay its own, as they are; restored
// into another namespace, or where the owner has since gone, they are made with the saved
// values and no owner, so the restored application has its configuration.
TEST_F(AppRestore, OwnedConfigurationInPlaceAndElsewhere) {
    const std::string space = ns("ownedcfg");
    const std::string group = nqtest::Unique("nq") + ".example.com";
    voltest::Create("/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                    value::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
                       "metadata":{"name":"gadgets.)" + group + R"("},
                       "spec":{"group":")" + group + R"(","scope":"Namespaced",
                               "names":{"plural":"gadgets","singular":"gadget","kind":"Gadget","listKind":"GadgetList"},
                               "versions":[{"name":"v1","served":true,"storage":true,
                                            "schema":{"openAPIV3Schema":{"type":"object",
                                                      "x-kubernetes-preserve-unknown-fields":true}}}]}})"));
    Cluster().settle();
    value deployment = Deployment("op", {});
    deployment["spec"]["replicas"] = value::number(0);
    const struct {
        const char* what;
        std::string collection;
        value object;
    } owners[] = {
        {"a Deployment", "/apis/apps/v1/namespaces/" + space + "/deployments", deployment},
        {"a custom resource", "/apis/" + group + "/v1/namespaces/" + space + "/gadgets",
         Obj(group + "/v1", "Gadget", "op")},
    };

    // Per owner a ConfigMap and a Secret, live with live values, saved with others.
    k8s_manifests_t set;
    std::vector<std::string> paths;
    int n = 0;
    for (const auto& o : owners) {
        const value made = voltest::Create(o.collection, o.object);
        value ref = value::object();
        ref["apiVersion"] = o.object.at("apiVersion");
        ref["kind"] = o.object.at("kind");
        ref["name"] = value::string("op");
        ref["uid"] = made.at("metadata").at("uid");
        ref["controller"] = value::boolean(true);
        const std::string suffix = std::to_string(++n);
        value cm = ConfigMap("settings-" + suffix, "live");
        value secret = Obj("v1", "Secret", "creds-" + suffix);
        secret["data"]["k"] = value::string("bGl2ZQ==");  // "live"
        for (value* object : {&cm, &secret}) {
            (*object)["metadata"]["ownerReferences"] = value::array({ref});
            const bool isMap = object == &cm;
            const std::string collection = "/api/v1/namespaces/" + space + (isMap ? "/configmaps" : "/secrets");
            voltest::Create(collection, *object);
            paths.push_back((isMap ? "/configmaps/" : "/secrets/") + object->at("metadata").at("name").as_string());
            value saved = *object;
            if (isMap)
                saved["data"]["k"] = value::string("saved");
            else
                saved["data"]["k"] = value::string("c2F2ZWQ=");  // "saved"
            set.push_back({Key(space, isMap ? "ConfigMap" : "Secret", object->at("metadata").at("name").as_string()),
                           saved.serialize()});
        }
    }
    auto path = [](const std::string& ns, const std::string& object) { return "/api/v1/namespaces/" + ns + object; };
    auto valueOf = [](const value& object) {
        const std::string k = object.at("data").at("k").as_string();
        return k == "bGl2ZQ==" ? std::string("live") : k == "c2F2ZWQ=" ? std::string("saved") : k;
    };
    std::vector<std::string> uids;
    for (const auto& p : paths) uids.push_back(Uid(Get(path(space, p))));

    // In place: their owners are there.
    K8sApp app;
    long since = Cluster().lastRequest();
    CYmError e = app.ImportConfig(k8s_meta_t("web", "Deployment", space), set, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (size_t i = 0; i < paths.size(); ++i) {
        const value live = Get(path(space, paths[i]));
        ASSERT_FALSE(live.is_null()) << paths[i] << ": deleted and not made again";
        EXPECT_EQ(Uid(live), uids[i]) << paths[i];
        EXPECT_EQ(valueOf(live), "live") << paths[i];
    }
    for (const auto& r : Cluster().requests(since)) EXPECT_NE(r.method, "DELETE") << r.path;

    // Into another namespace: no owner there.
    const std::string other = ns("ownedcfg");
    K8sApp elsewhere;
    e = elsewhere.ImportConfig(k8s_meta_t("web", "Deployment", other), set, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (const auto& p : paths) {
        const value made = Get(path(other, p));
        ASSERT_FALSE(made.is_null()) << p << ": not made";
        EXPECT_EQ(valueOf(made), "saved") << p;
        EXPECT_FALSE(made.at("metadata").has_field("ownerReferences")) << p;
    }

    // In place once the owners are gone, and with them (collected) what they owned.
    int code = 0;
    Cluster().api("DELETE", "/apis/apps/v1/namespaces/" + space + "/deployments/op", value::null(), &code);
    Cluster().api("DELETE", "/apis/" + group + "/v1/namespaces/" + space + "/gadgets/op", value::null(), &code);
    Cluster().settle();
    for (const auto& p : paths) ASSERT_TRUE(Get(path(space, p)).is_null()) << p << ": not collected";
    K8sApp again;
    e = again.ImportConfig(k8s_meta_t("web", "Deployment", space), set, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    for (const auto& p : paths) {
        const value made = Get(path(space, p));
        ASSERT_FALSE(made.is_null()) << p << ": not made";
        EXPECT_EQ(valueOf(made), "saved") << p;
        EXPECT_FALSE(made.at("metadata").has_field("ownerReferences")) << p;
    }
}

// A Secret that does not import stops the restore; what came before stays.
TEST_F(AppRestore, ImportConfigStopsAtABadManifest) {
    const std::string space = ns("cfgbad");
    k8s_manifests_t set = {
        {Key("a", "Secret", "bad"), "data: [unclosed"},
        {Key("a", "ConfigMap", "cm"), ConfigMap("cm", "v").serialize()},
        {Key("a", "Namespace", "a"), Obj("v1", "Namespace", "a").serialize()},
    };
    K8sApp app;
    CYmError e = app.ImportConfig(k8s_meta_t("web", "Deployment", space), set, false);
    EXPECT_TRUE(e.IsError());
    EXPECT_FALSE(Get("/api/v1/namespaces/" + space + "/configmaps/cm").is_null());
}

struct ReplaceCase {
    const char* what;
    int failures;  // of the replace, -1: every one
    size_t attempts;
    bool ok;
};

// Up to five attempts per object, back to back.
TEST_F(AppRestore, ReplaceConfigsRetries) {
    const ReplaceCase cases[] = {{"fails twice", 2, 3, true}, {"always fails", -1, 5, false}};
    for (const auto& c : cases) {
        const std::string space = ns("repl");
        ASSERT_EQ(Cluster().kubectl("create configmap cm --from-literal=k=live -n " + space), 0);
        k8s_manifests_t set = {{Key("a", "ConfigMap", "cm"), ConfigMap("cm", "saved").serialize()},
                               {Key("a", "Namespace", "a"), Obj("v1", "Namespace", "a").serialize()}};
        nqtest::Fault fault;
        fault.method = "PUT";
        fault.path = "/api/v1/namespaces/" + space + "/configmaps/cm";
        fault.times = c.failures;
        fault.status = 500;
        Cluster().addFault(fault);
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        K8sApp app;
        CYmError e = app.ReplaceConfigs(k8s_meta_t("web", "Deployment", space), k8s_meta_t(), set, true);
        Cluster().clearFaults();
        EXPECT_EQ(e.IsError(), !c.ok) << c.what << ": " << Text(e);
        size_t puts = 0;
        for (const auto& r : Cluster().requests(since)) puts += r.method == "PUT";
        EXPECT_EQ(puts, c.attempts) << c.what;
        EXPECT_TRUE(m_sleeps.pauses().empty()) << c.what;
    }
}

struct NamingCase {
    const char* what;
    k8s_meta_t app;
    bool keepNames;
    k8s_manifests_t set;
    std::vector<std::string> claims;  // restored, in the namespace
    std::vector<std::string> keys;    // of the volume map
};

// The names restored claims get, and the keys they are found by.
TEST_F(AppRestore, ImportNamesClaims) {
    const std::string space = ns("names");
    const std::string saved = "old";
    const auto web = Deployment("web", {{"data", "db-pvc"}});
    const auto two = Deployment("two", {{"a", "ca"}, {"b", "cb"}});
    const NamingCase cases[] = {
        {"a Deployment renamed", k8s_meta_t("web2", "Deployment", space), false,
         {{Key(saved, "Deployment", "web"), web.serialize()},
          {Key(saved, "PersistentVolumeClaim", "db-pvc"), Claim("db-pvc")},
          {Key(saved, "PersistentVolumeClaim", "unused"), Claim("unused")}},
         {"web2-db-pvc"}, {"db-pvc"}},
        {"a Deployment keeping names", k8s_meta_t("web", "Deployment", space), true,
         {{Key(saved, "Deployment", "web"), web.serialize()},
          {Key(saved, "PersistentVolumeClaim", "db-pvc"), Claim("db-pvc")}},
         {"db-pvc"}, {"db-pvc"}},
        {"two claim volumes", k8s_meta_t("two2", "Deployment", space), false,
         {{Key(saved, "Deployment", "two"), two.serialize()},
          {Key(saved, "PersistentVolumeClaim", "ca"), Claim("ca")},
          {Key(saved, "PersistentVolumeClaim", "cb"), Claim("cb")}},
         {"two2-ca", "two2-cb"}, {"ca", "cb"}},
        {"a claim", k8s_meta_t("claim2", "PersistentVolumeClaim", space), false,
         {{Key(saved, "PersistentVolumeClaim", "claim"), Claim("claim")}}, {"claim2"}, {"claim"}},
        {"a group", k8s_meta_t("grp", "ConsistentVolumeGroup", space), false,
         {{Key(saved, "ConsistentVolumeGroup", "grp"), "{}"},
          {Key(saved, "PersistentVolumeClaim", "g1"), Claim("g1")},
          {Key(saved, "PersistentVolumeClaim", "g2"), Claim("g2")}},
         {"grp-g1", "grp-g2"}, {"g1", "g2"}},
        {"a release keeps its claims' names", k8s_meta_t("rel", "HelmChart", space), false,
         {{Key(saved, "PersistentVolumeClaim", "data-rel-db-0"), Claim("data-rel-db-0")}}, {"data-rel-db-0"},
         {"data-rel-db-0"}},
    };
    for (const auto& c : cases) {
        K8sApp app;
        k8s_manifests_t set = c.set;
        CYmError e = app.Import(c.app, set, "", c.keepNames, false, false, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        for (const auto& claim : c.claims) EXPECT_FALSE(Get(ClaimPath(space, claim)).is_null()) << c.what << " " << claim;
        for (const auto& key : c.keys) EXPECT_NE(app.GetVol(key), nullptr) << c.what << " " << key;
        const k8s_app_t info = app.GetInfo();
        EXPECT_EQ(info.volumes.size(), c.claims.size()) << c.what;
    }
}

// StatefulSet claims named as the renamed set's pods will ask for them.
TEST_F(AppRestore, ImportNamesStatefulSetClaims) {
    const std::string space = ns("sts");
    value set = Obj("apps/v1", "StatefulSet", "web");
    k8s_manifests_t manifests = {{Key("o", "StatefulSet", "web"), set.serialize()},
                                 {Key("o", "PersistentVolumeClaim", "data-web-0"), Claim("data-web-0")},
                                 {Key("o", "PersistentVolumeClaim", "data"), Claim("data")}};
    K8sApp app;
    CYmError e = app.Import(k8s_meta_t("db", "StatefulSet", space), manifests, "", false, false, false, false);
    // A StatefulSet without a pod template is a manifest this system never wrote.
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    set["spec"] = Deployment("x", {})["spec"];
    manifests[0].second = set.serialize();
    K8sApp again;
    e = again.Import(k8s_meta_t("db", "StatefulSet", space), manifests, "", false, false, false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(Get(ClaimPath(space, "data-web-db-0")).is_null());
    EXPECT_FALSE(Get(ClaimPath(space, "data-db-data")).is_null());
}

// The renamed claim is what the kept pod template names, and the worker is named after
// the saved claim.
TEST_F(AppRestore, ImportWithWorkers) {
    const std::string space = ns("work");
    k8s_manifests_t set = {{Key("o", "Deployment", "web"), Deployment("web", {{"data", "db-pvc"}}).serialize()},
                           {Key("o", "PersistentVolumeClaim", "db-pvc"), Claim("db-pvc")}};
    K8sApp app;
    CYmError e = app.Import(k8s_meta_t("web2", "Deployment", space), set, "", false, false, true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(Get("/api/v1/namespaces/" + space + "/pods/db-pvc-web2").is_null());
    // Deployed: the worker goes, the Deployment comes with the renamed claim.
    e = app.DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    EXPECT_TRUE(Get("/api/v1/namespaces/" + space + "/pods/db-pvc-web2").is_null());
    const value d = Get("/apis/apps/v1/namespaces/" + space + "/deployments/web2");
    ASSERT_FALSE(d.is_null());
    EXPECT_EQ(d.at("spec").at("template").at("spec").at("volumes").at(0).at("persistentVolumeClaim").at("claimName")
                  .as_string(),
              "web2-db-pvc");
}

// Snapshot entries under no known version fail rather than pass for restored; a bad own
// manifest restores no claim.
TEST_F(AppRestore, ImportFailures) {
    const std::string space = ns("fail");
    const std::string version = k8sclient::snapshotversion;
    k8s_manifests_t set = {{Key("o", "PersistentVolumeClaim", "c"), Claim("c")},
                           {Key("o", "VolumeSnapshot", "s"), "{}"}};
    k8sclient::snapshotversion = "";
    K8sApp app;
    CYmError e = app.Import(k8s_meta_t("c", "PersistentVolumeClaim", space), set, "", false, false, false, true);
    k8sclient::snapshotversion = version;
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "invalid snapshot version")) << Text(e);

    k8s_manifests_t bad = {{Key("o", "Deployment", "web"), "spec: [unclosed"},
                           {Key("o", "PersistentVolumeClaim", "db"), Claim("db")}};
    K8sApp other;
    e = other.Import(k8s_meta_t("web", "Deployment", space), bad, "", false, false, false, false);
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Get(ClaimPath(space, "web-db")).is_null());
    // Never opened: nothing to delete or deploy.
    EXPECT_TRUE(Contains(Text(other.Delete()), "App not opened"));
    K8sApp never;
    EXPECT_TRUE(Contains(Text(never.DeployApp(false, false)), "App not opened"));
}

// Deleting an application whose claims went with it counts them as deleted.
TEST_F(AppRestore, DeleteCountsClaimsAlreadyGone) {
    const std::string space = ns("del");
    k8s_manifests_t set = {{Key("o", "ConsistentVolumeGroup", "g"), "{}"},
                           {Key("o", "PersistentVolumeClaim", "a"), Claim("a")},
                           {Key("o", "PersistentVolumeClaim", "b"), Claim("b")}};
    K8sApp app;
    ASSERT_FALSE(app.Import(k8s_meta_t("g", "ConsistentVolumeGroup", space), set, "", false, false, false, false)
                     .IsError());
    ASSERT_EQ(Cluster().kubectl("delete pvc g-a --wait=true -n " + space), 0);
    CYmError e = app.Delete();
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(Get(ClaimPath(space, "g-b")).is_null());
}

// A running Deployment web of `space` on its claim db, and the set that restores both in place.
struct LiveWeb {
    value live;            // the Deployment as made
    std::string claimUid;  // of db
    std::string key;
    k8s_manifests_t set;
};
LiveWeb MakeLiveWeb(const std::string& space) {
    LiveWeb web;
    MakeClaim(space, ClaimJson("db"));
    web.live = voltest::Create("/apis/apps/v1/namespaces/" + space + "/deployments", Deployment("web", {{"data", "db"}}));
    Cluster().settle();
    web.claimUid = Uid(Get(ClaimPath(space, "db")));
    web.key = Key(space, "Deployment", "web");
    web.set = {{Key(space, "PersistentVolumeClaim", "db"), Claim("db")},
               {web.key, Deployment("web", {{"data", "db"}}).serialize()}};
    return web;
}

// A delete of a live application cut short once its workload is gone converges when asked
// again: what it removed counts as deleted. The registry holds what the cluster holds: an
// overwrite whose claim is still there removes it when asked again; one of which nothing is
// left is no application there any more, so an import without overwrite restores it.
struct DeleteCut {
    const char* name;
    const char* method;  // of the refused request, on the claim
    int nth;             // the first refused one of its kind
    bool overwrite;      // through ImportApp with overwrite, else K8sApp::Delete
    bool overwriteAgain; // asked again with overwrite, else without
};
void PrintTo(const DeleteCut& c, std::ostream* os) { *os << c.name; }
class DeleteCutShort : public AppRestore, public ::testing::WithParamInterface<DeleteCut> {};
TEST_P(DeleteCutShort, ConvergesWhenAskedAgain) {
    const DeleteCut& c = GetParam();
    const std::string space = ns("delcut");
    const LiveWeb web = MakeLiveWeb(space);
    const value& live = web.live;
    const std::string& claimUid = web.claimUid;
    const std::string& key = web.key;
    k8s_manifests_t set = web.set;
    K8sCluster handle("default");
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr) << c.name;

    nqtest::Fault fault;
    fault.method = c.method;
    fault.path = "/api/v1/namespaces/" + space + "/persistentvolumeclaims" + (c.nth == 1 ? "/db" : "");
    fault.nth = c.nth;
    fault.status = 503;
    Cluster().addFault(fault);
    CYmError e = c.overwrite ? handle.ImportApp(key, set, "", true, true, false, false) : app->Delete();
    Cluster().clearFaults();
    EXPECT_TRUE(e.IsError()) << c.name;
    Cluster().settle();
    EXPECT_TRUE(Get("/apis/apps/v1/namespaces/" + space + "/deployments/web").is_null()) << c.name;

    e = !c.overwrite ? app->Delete() : handle.ImportApp(key, set, "", true, c.overwriteAgain, false, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    if (c.overwrite) {
        K8sApp* restored = handle.GetApp(key);
        ASSERT_NE(restored, nullptr) << c.name;
        e = restored->DeployApp(true, false);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    }
    Cluster().settle();
    const value deployment = Get("/apis/apps/v1/namespaces/" + space + "/deployments/web");
    const value claim = Get(ClaimPath(space, "db"));
    if (!c.overwrite) {
        EXPECT_TRUE(deployment.is_null()) << c.name;
        EXPECT_TRUE(claim.is_null()) << c.name;
        return;
    }
    EXPECT_FALSE(deployment.is_null()) << c.name;
    EXPECT_NE(Uid(deployment), Uid(live)) << c.name;
    ASSERT_FALSE(claim.is_null()) << c.name;
    EXPECT_NE(Uid(claim), claimUid) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Cuts, DeleteCutShort,
    ::testing::Values(DeleteCut{"delete_with_the_claims_delete_refused", "DELETE", 1, false, false},
                      DeleteCut{"overwrite_with_the_claims_delete_refused", "DELETE", 1, true, true},
                      // The claim's look, then the wait for it to go, refused: it goes all the same.
                      DeleteCut{"overwrite_with_the_wait_for_the_claim_refused", "GET", 2, true, false}),
    [](const ::testing::TestParamInfo<DeleteCut>& info) { return std::string(info.param.name); });

// A workload scaled to zero has no pod to find its claims through: its export holds the
// claims its pod template names (a StatefulSet's, those its claim templates made), and the
// set restores it with them and deploys it, ready at once; with none of them there the
// export fails naming it.
struct ZeroCase {
    const char* name;
    const char* kind;
    bool claimThere;       // else the pod template names a claim that is not there
    std::string saved;     // the claim's name in the set
    std::string restored;  // its name once restored as "web2"
};
void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }
class ExportAtZero : public AppRestore, public ::testing::WithParamInterface<ZeroCase> {
protected:
    void TearDown() override {
        Cluster().setSwitch("openshift", false);
        AppRestore::TearDown();
    }
};
TEST_P(ExportAtZero, HoldsTheClaims) {
    const ZeroCase& c = GetParam();
    const std::string kind = c.kind;
    Cluster().setSwitch("openshift", kind == "DeploymentConfig");
    const std::string space = ns("zeroexp");
    value workload = Deployment("web", {{"data", c.claimThere ? "db" : "nothere"}});
    workload["kind"] = value::string(kind);
    std::string collection = "/apis/apps/v1/namespaces/" + space + "/deployments";
    if (kind == "DeploymentConfig") {
        workload["apiVersion"] = value::string("apps.openshift.io/v1");
        workload["spec"]["selector"] = workload["spec"]["selector"]["matchLabels"];
        collection = "/apis/apps.openshift.io/v1/namespaces/" + space + "/deploymentconfigs";
    }
    if (kind == "StatefulSet") {
        // The claim comes from its template, made by the set's first pod before it is scaled down.
        voltest::ClaimSpec small;
        small.size = "16Mi";
        value claim = voltest::ClaimTemplateJson("data", small);
        workload["spec"]["volumeClaimTemplates"] = value::array({claim});
        workload["spec"]["template"]["spec"]["volumes"] = value::array();
        workload["spec"]["serviceName"] = value::string("web");
        collection = "/apis/apps/v1/namespaces/" + space + "/statefulsets";
        // Another application's claim of the template's shape, without the set's selector.
        MakeClaim(space, ClaimJson("data-web-7"));
    } else {
        workload["spec"]["replicas"] = value::number(0);
        if (c.claimThere) MakeClaim(space, ClaimJson("db"));
    }
    voltest::Create(collection, workload);
    Cluster().settle();
    if (kind == "StatefulSet") {
        ASSERT_FALSE(Get(ClaimPath(space, c.saved)).is_null()) << c.name;
        ASSERT_EQ(Cluster().kubectl("scale statefulset web --replicas=0 -n " + space), 0) << c.name;
        Cluster().settle();
    }

    K8sCluster handle("default");
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(Key(space, kind, "web"), set);
    if (!c.claimThere) {
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << c.name << ": " << Text(e);
        const std::string named = kind + " [web] in namespace [" + space + "] has claims but none of them was found";
        EXPECT_TRUE(Contains(Text(e), named)) << c.name << ": " << Text(e);
        return;
    }
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    const std::string claimKey = Key(space, "PersistentVolumeClaim", c.saved);
    EXPECT_TRUE(std::any_of(set.begin(), set.end(), [&](const auto& entry) { return entry.first == claimKey; }))
        << c.name << ": the set lacks " << claimKey;
    const std::string othersKey = Key(space, "PersistentVolumeClaim", "data-web-7");
    EXPECT_TRUE(std::none_of(set.begin(), set.end(), [&](const auto& entry) { return entry.first == othersKey; }))
        << c.name << ": the set holds another application's claim";

    const std::string target = ns("zeroimp");
    const std::string key = Key(target, kind, "web2");
    e = handle.ImportApp(key, set, "", false, false, false, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    EXPECT_FALSE(Get(ClaimPath(target, c.restored)).is_null()) << c.name << ": " << c.restored;

    // Deployed as it was saved, wanting no replica: ready as soon as its controller has seen it.
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr) << c.name;
    m_sleeps.clear();
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    size_t waits = 0;
    for (const auto& pause : m_sleeps.pauses()) waits += Contains(pause.file, "K8sWait");
    EXPECT_LE(waits, 2u) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Workloads, ExportAtZero,
    ::testing::Values(ZeroCase{"a_Deployment", "Deployment", true, "db", "web2-db"},
                      ZeroCase{"a_DeploymentConfig", "DeploymentConfig", true, "db", "web2-db"},
                      ZeroCase{"a_StatefulSet", "StatefulSet", true, "data-web-0", "data-web-web2-0"},
                      ZeroCase{"a_Deployment_whose_claim_is_gone", "Deployment", false, "", ""}),
    [](const ::testing::TestParamInfo<ZeroCase>& info) { return std::string(info.param.name); });

// A StatefulSet at zero replicas whose claim templates made no claim that is there (created
// at zero, or scaled down under whenScaled Delete) has no data to lose: its export holds the
// set alone, which restores and deploys elsewhere.
struct TemplatesOnlyCase {
    const char* name;
    bool scaledDown;  // else created at zero
};
void PrintTo(const TemplatesOnlyCase& c, std::ostream* os) { *os << c.name; }
class StatefulSetAtZero : public AppRestore, public ::testing::WithParamInterface<TemplatesOnlyCase> {};
TEST_P(StatefulSetAtZero, IsExportedAlone) {
    const TemplatesOnlyCase& c = GetParam();
    const std::string space = ns("stszero");
    value set = Deployment("web", {});
    set["kind"] = value::string("StatefulSet");
    set["spec"]["serviceName"] = value::string("web");
    set["spec"]["replicas"] = value::number(c.scaledDown ? 1 : 0);
    voltest::ClaimSpec small;
    small.size = "16Mi";
    set["spec"]["volumeClaimTemplates"] = value::array({voltest::ClaimTemplateJson("data", small)});
    if (c.scaledDown) {
        set["spec"]["persistentVolumeClaimRetentionPolicy"] = value::object();
        set["spec"]["persistentVolumeClaimRetentionPolicy"]["whenScaled"] = value::string("Delete");
        set["spec"]["persistentVolumeClaimRetentionPolicy"]["whenDeleted"] = value::string("Retain");
    }
    voltest::Create("/apis/apps/v1/namespaces/" + space + "/statefulsets", set);
    Cluster().settle();
    if (c.scaledDown) {
        ASSERT_FALSE(Get(ClaimPath(space, "data-web-0")).is_null()) << c.name;
        ASSERT_EQ(Cluster().kubectl("scale statefulset web --replicas=0 -n " + space), 0) << c.name;
        Cluster().settle();
        ASSERT_TRUE(Get(ClaimPath(space, "data-web-0")).is_null()) << c.name << ": the claim went with its pod";
    }

    const std::string key = Key(space, "StatefulSet", "web");
    K8sCluster handle("default");
    k8s_manifests_t manifests;
    CYmError e = handle.ExportApp(key, manifests);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    EXPECT_TRUE(std::any_of(manifests.begin(), manifests.end(), [&](const auto& entry) { return entry.first == key; }))
        << c.name;
    EXPECT_TRUE(std::none_of(manifests.begin(), manifests.end(), [](const auto& entry) {
        return Contains(entry.first, "PersistentVolumeClaim");
    })) << c.name;

    const std::string target = ns("stszeroimp");
    const std::string restoredKey = Key(target, "StatefulSet", "web");
    e = handle.ImportApp(restoredKey, manifests, "", true, false, false, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    K8sApp* app = handle.GetApp(restoredKey);
    ASSERT_NE(app, nullptr) << c.name;
    e = app->DeployApp(true, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    EXPECT_FALSE(Get("/apis/apps/v1/namespaces/" + target + "/statefulsets/web").is_null()) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Sets, StatefulSetAtZero,
                         ::testing::Values(TemplatesOnlyCase{"created_at_zero", false},
                                           TemplatesOnlyCase{"scaled_down_under_whenScaled_Delete", true}),
                         [](const ::testing::TestParamInfo<TemplatesOnlyCase>& info) {
                             return std::string(info.param.name);
                         });

// By key: an existing application is not overwritten unless asked, and nothing is written.
TEST_F(AppRestore, ByKey) {
    const std::string space = ns("key");
    ASSERT_EQ(Cluster().kubectl("create configmap cfg --from-literal=k=v -n " + space), 0);
    MakeClaim(space, ClaimJson("live"));
    Cluster().settle();
    K8sCluster handle("default");
    k8s_manifests_t set;
    CYmError e = handle.ExportApp(Key(space, "PersistentVolumeClaim", "nothing-here"), set);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(set.empty());

    const std::string key = Key(space, "PersistentVolumeClaim", "live");
    e = handle.ExportApp(key, set);
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_FALSE(set.empty());
    const long since = Cluster().lastRequest();
    e = handle.ImportApp(key, set, "", true, false, false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    for (const auto& r : Cluster().requests(since))
        EXPECT_TRUE(r.method == "GET") << r.method << " " << r.path;
    EXPECT_FALSE(handle.DeployApp("").IsError());

    // Overwritten in place: deleted and made anew from the set.
    const std::string uid = Get(ClaimPath(space, "live")).at("metadata").at("uid").as_string();
    e = handle.ImportApp(key, set, "", true, true, false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value again = Get(ClaimPath(space, "live"));
    ASSERT_FALSE(again.is_null());
    EXPECT_NE(again.at("metadata").at("uid").as_string(), uid);
    ASSERT_NE(handle.GetApp(key), nullptr);

    // A set whose claim does not read is refused before anything is made, and the application
    // is not registered.
    const std::string partKey = Key(space, "PersistentVolumeClaim", "part");
    k8s_manifests_t part = {{Key("o", "ConfigMap", "made"), ConfigMap("made", "v").serialize()},
                            {Key("o", "PersistentVolumeClaim", "part"), "spec: [unclosed"}};
    e = handle.ImportApp(partKey, part, "", true, false, false, false);
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Get("/api/v1/namespaces/" + space + "/configmaps/made").is_null());
    EXPECT_EQ(handle.GetApp(partKey), nullptr);
}

// Overwriting reads the set before the live application goes: a set the import cannot read
// (no manifest of the application, or one of its own, of a claim, of a configuration object
// or of a snapshot that does not read) fails with the live workload, its claim, the claim's
// data and the live configuration as they were.
struct UnreadableSetCase {
    const char* name;
    const char* own;    // the Deployment's manifest in the set, nullptr for none
    const char* claim;  // the claim's manifest in the set, nullptr for the good one
    const char* error;
    const char* otherKind = nullptr;  // one more entry of the set, of this kind, named "settings"
    const char* other = nullptr;
};
void PrintTo(const UnreadableSetCase& c, std::ostream* os) { *os << c.name; }
class OverwriteChecksTheSet : public AppRestore, public ::testing::WithParamInterface<UnreadableSetCase> {};
TEST_P(OverwriteChecksTheSet, LeavesTheLiveApplication) {
    const UnreadableSetCase& c = GetParam();
    const std::string space = ns("overwrite");
    MakeClaim(space, ClaimJson("db"));
    const value live = voltest::Create("/apis/apps/v1/namespaces/" + space + "/deployments",
                                       Deployment("web", {{"data", "db"}}));
    Cluster().settle();
    nqtest::writeFile(Cluster().volumePath(space, "db") + "/file.txt", "live data");
    const std::string claimUid = Uid(Get(ClaimPath(space, "db")));
    const std::string key = Key(space, "Deployment", "web");
    k8s_manifests_t set = {{Key(space, "PersistentVolumeClaim", "db"), c.claim ? c.claim : Claim("db")}};
    if (c.own) set.emplace_back(key, std::string(c.own) == "good" ? Deployment("web", {{"data", "db"}}).serialize()
                                                                  : std::string(c.own));
    // The configuration the application reads, with an entry for it in the set.
    const value settings =
        voltest::Create("/api/v1/namespaces/" + space + "/configmaps", ConfigMap("settings", "live"));
    set.emplace_back(Key(space, "ConfigMap", "settings"), ConfigMap("settings", "saved").serialize());
    if (c.otherKind) set.emplace_back(Key(space, c.otherKind, "settings"), c.other);

    const long since = Cluster().lastRequest();
    K8sCluster handle("default");
    CYmError e = handle.ImportApp(key, set, "", true, true, false, false);
    EXPECT_TRUE(e.IsError()) << c.name;
    EXPECT_TRUE(Contains(Text(e), c.error)) << c.name << ": " << Text(e);
    for (const auto& r : Cluster().requests(since))
        EXPECT_EQ(r.method, "GET") << c.name << ": " << r.method << " " << r.path;
    Cluster().settle();
    EXPECT_EQ(Uid(Get("/apis/apps/v1/namespaces/" + space + "/deployments/web")), Uid(live)) << c.name;
    EXPECT_EQ(Uid(Get(ClaimPath(space, "db"))), claimUid) << c.name;
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(space, "db") + "/file.txt"), "live data") << c.name;
    const value configuration = Get("/api/v1/namespaces/" + space + "/configmaps/settings");
    EXPECT_EQ(Uid(configuration), Uid(settings)) << c.name;
    EXPECT_EQ(configuration.at("data"), settings.at("data")) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Sets, OverwriteChecksTheSet,
    ::testing::Values(UnreadableSetCase{"without_the_applications_manifest", nullptr, nullptr, "manifest not found"},
                      UnreadableSetCase{"its_manifest_unreadable", "spec: [unclosed", nullptr, "conversion failed"},
                      UnreadableSetCase{"its_manifest_without_a_pod_template",
                                        R"({"metadata": {"name": "web"}, "spec": {}})", nullptr,
                                        "has no spec.template.spec"},
                      UnreadableSetCase{"a_claim_unreadable", "good", "spec: [unclosed", "conversion failed"},
                      UnreadableSetCase{"a_claim_empty", "good", "", "No manifests to import as app for [db]"},
                      UnreadableSetCase{"a_configmap_unreadable", "good", nullptr,
                                        "ConfigMap [settings] of the set does not read", "ConfigMap",
                                        "data: [unclosed"},
                      UnreadableSetCase{"a_service_unreadable", "good", nullptr,
                                        "Service [settings] of the set does not read", "Service", "spec: [unclosed"},
                      UnreadableSetCase{"a_snapshot_without_its_content", "good", nullptr,
                                        "has no spec.source.volumeSnapshotContentName", "VolumeSnapshot",
                                        R"({"metadata": {"name": "settings"}, "spec": {}})"}),
    [](const ::testing::TestParamInfo<UnreadableSetCase>& info) { return std::string(info.param.name); });

// An application that cannot be looked up is not taken for one that is not there: restored
// as new, it would have its live configuration replaced without overwrite. The import fails
// before it changes anything.
struct ImportFault {
    const char* name;
    const char* plural;  // whose lists fail
    int times;           // -1: all of them
};
class ImportLookUp : public AppRestore, public ::testing::WithParamInterface<ImportFault> {};
TEST_P(ImportLookUp, FailsBeforeChangingAnything) {
    const ImportFault& c = GetParam();
    const std::string space = ns("importlookup");
    ASSERT_EQ(Cluster().kubectl("create configmap cfg --from-literal=k=live -n " + space), 0);
    voltest::Create("/apis/apps/v1/namespaces/" + space + "/deployments", Deployment("web", {}));
    Cluster().settle();
    const std::string key = Key(space, "Deployment", "web");
    k8s_manifests_t set = {{Key(space, "ConfigMap", "cfg"), ConfigMap("cfg", "restored").serialize()},
                           {key, Deployment("web", {}).serialize()}};

    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = ".*/namespaces/" + space + "/" + c.plural;
    fault.times = c.times;
    fault.status = 503;
    Cluster().addFault(fault);
    const long since = Cluster().lastRequest();
    K8sCluster handle("default");
    CYmError e = handle.ImportApp(key, set, "", true, false, false, false);
    Cluster().clearFaults();
    EXPECT_TRUE(e.IsError()) << c.name;
    EXPECT_NE(RJErrorUtil::GetErrNo(e), 22) << c.name << ": not an application found there: " << Text(e);
    for (const auto& r : Cluster().requests(since))
        EXPECT_EQ(r.method, "GET") << c.name << ": " << r.method << " " << r.path;
    EXPECT_EQ(Get("/api/v1/namespaces/" + space + "/configmaps/cfg").at("data").at("k").as_string(), "live") << c.name;

    // Once the lists answer, the application is found there.
    e = handle.ImportApp(key, set, "", true, false, false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.name << ": " << Text(e);
    EXPECT_TRUE(Contains(Text(e), "already exists")) << c.name << ": " << Text(e);
}
INSTANTIATE_TEST_SUITE_P(Lists, ImportLookUp,
                         ::testing::Values(ImportFault{"every_workload_list", "deployments", -1},
                                           ImportFault{"the_first_workload_list", "deployments", 1},
                                           ImportFault{"the_pod_lists", "pods", -1}),
                         [](const ::testing::TestParamInfo<ImportFault>& info) { return std::string(info.param.name); });

// Overwrites the Deployment web of `space` in place with names kept, from a new handle, and
// deploys it: the Deployment and its claim db are made anew, the claim bound.
void ReplacedInPlace(const std::string& space, k8s_manifests_t& set, const value& live, const std::string& claimUid) {
    const std::string key = Key(space, "Deployment", "web");
    K8sCluster handle("default");
    CYmError e = handle.ImportApp(key, set, "", true, true, false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    e = app->DeployApp(true, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    Cluster().settle();
    const value deployment = Get("/apis/apps/v1/namespaces/" + space + "/deployments/web");
    ASSERT_FALSE(deployment.is_null());
    EXPECT_NE(Uid(deployment), Uid(live));
    const value claim = Get(ClaimPath(space, "db"));
    ASSERT_FALSE(claim.is_null());
    EXPECT_NE(Uid(claim), claimUid);
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound");
}

// An overwrite replaces what its set names, found from the set and the cluster: a Deployment
// at zero replicas (no pod to load its claim through) overwritten in place with names kept,
// from a host that never opened it, has its Deployment and its claim replaced and deploys.
TEST_F(AppRestore, AnOverwriteAtZeroReplacesTheClaimsItsSetNames) {
    const std::string space = ns("overzero");
    MakeClaim(space, ClaimJson("db"));
    value workload = Deployment("web", {{"data", "db"}});
    workload["spec"]["replicas"] = value::number(0);
    const value live = voltest::Create("/apis/apps/v1/namespaces/" + space + "/deployments", workload);
    Cluster().settle();
    const std::string claimUid = Uid(Get(ClaimPath(space, "db")));
    const std::string key = Key(space, "Deployment", "web");
    k8s_manifests_t set;
    {
        K8sCluster exporter("default");
        CYmError e = exporter.ExportApp(key, set);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    ASSERT_TRUE(std::any_of(set.begin(), set.end(), [&](const auto& entry) {
        return entry.first == Key(space, "PersistentVolumeClaim", "db");
    }));

    ReplacedInPlace(space, set, live, claimUid);
}

// An overwrite never deletes what another workload uses: the claim that Deployment a shares
// with another workload, a gone, is not deleted to restore a; the call fails naming the claim
// and the other's pod before it deletes anything. The other is a Deployment b, or a ReplicaSet
// of its own whose name reads like one of a's: which pods are a's is what its controller
// recorded on them, not the shape of an owner's name.
TEST_F(AppRestore, AnOverwriteLeavesAClaimAnotherWorkloadMounts) {
    const struct {
        const char* kind;
        const char* resource;
        const char* name;
    } others[] = {{"Deployment", "deployments", "b"}, {"ReplicaSet", "replicasets", "a-standalone"}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.kind);
        const std::string space = ns("overshared");
        value shared = ClaimJson("shared");
        shared["spec"]["accessModes"] = value::array({value::string("ReadWriteMany")});
        MakeClaim(space, shared);
        voltest::Create("/apis/apps/v1/namespaces/" + space + "/deployments", Deployment("a", {{"data", "shared"}}));
        value theirs = Deployment(other.name, {{"data", "shared"}});
        theirs["kind"] = value::string(other.kind);
        voltest::Create("/apis/apps/v1/namespaces/" + space + "/" + other.resource, theirs);
        Cluster().settle();
        nqtest::writeFile(Cluster().volumePath(space, "shared") + "/file.txt", "their data");
        const std::string claimUid = Uid(Get(ClaimPath(space, "shared")));
        const std::string key = Key(space, "Deployment", "a");
        k8s_manifests_t set;
        {
            K8sCluster exporter("default");
            CYmError e = exporter.ExportApp(key, set);
            ASSERT_FALSE(e.IsError()) << Text(e);
        }
        ASSERT_EQ(Cluster().kubectl("delete deployment a --wait=true -n " + space), 0);
        Cluster().settle();
        const value pods = Get("/api/v1/namespaces/" + space + "/pods?labelSelector=app%3D" + other.name);
        ASSERT_EQ(pods.at("items").size(), 1u);
        const std::string theirPod = pods.at("items").at(0).at("metadata").at("name").as_string();

        const long since = Cluster().lastRequest();
        K8sCluster handle("default");
        CYmError e = handle.ImportApp(key, set, "", true, true, false, false);
        EXPECT_TRUE(e.IsError());
        EXPECT_TRUE(Contains(Text(e), "[shared]") && Contains(Text(e), "[" + theirPod + "]")) << Text(e);
        for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
        Cluster().settle();
        const value claim = Get(ClaimPath(space, "shared"));
        EXPECT_EQ(Uid(claim), claimUid);
        EXPECT_FALSE(claim.at("metadata").has_field("deletionTimestamp"));
        EXPECT_EQ(nqtest::readFile(Cluster().volumePath(space, "shared") + "/file.txt"), "their data");
    }
}

// A restarted host finishes an overwrite that was cut: one request of it refused (the claim's
// delete, the Deployment already gone; the Deployment's delete; the claim's create, both
// already gone), the overwrite asked again from a new handle (which may not open the
// application) replaces what its set names that is there, and the application deploys with
// its claim bound.
struct OverwriteCut {
    const char* name;
    const char* method;
    const char* path;  // below the namespace
};
void PrintTo(const OverwriteCut& c, std::ostream* os) { *os << c.name; }
class OverwriteCutShort : public AppRestore, public ::testing::WithParamInterface<OverwriteCut> {};
TEST_P(OverwriteCutShort, IsFinishedFromANewHandle) {
    const OverwriteCut& c = GetParam();
    const std::string space = ns("overcut");
    const LiveWeb web = MakeLiveWeb(space);
    const value& live = web.live;
    const std::string& claimUid = web.claimUid;
    const std::string& key = web.key;
    k8s_manifests_t set = web.set;
    {
        nqtest::Fault fault;
        fault.method = c.method;
        fault.path = std::string(c.path).replace(std::string(c.path).find("$NS"), 3, space);
        fault.status = 503;
        Cluster().addFault(fault);
        K8sCluster first("default");
        CYmError e = first.ImportApp(key, set, "", true, true, false, false);
        Cluster().clearFaults();
        ASSERT_TRUE(e.IsError()) << c.name;
    }
    Cluster().settle();
    ReplacedInPlace(space, set, live, claimUid);
}
INSTANTIATE_TEST_SUITE_P(
    Cuts, OverwriteCutShort,
    ::testing::Values(OverwriteCut{"the_claims_delete", "DELETE", "/api/v1/namespaces/$NS/persistentvolumeclaims/db"},
                      OverwriteCut{"the_deployments_delete", "DELETE", "/apis/apps/v1/namespaces/$NS/deployments/web"},
                      OverwriteCut{"the_claims_create", "POST", "/api/v1/namespaces/$NS/persistentvolumeclaims"}),
    [](const ::testing::TestParamInfo<OverwriteCut>& info) { return std::string(info.param.name); });

// A claim half-deleted (Terminating while the application's pod still holds it) is replaced
// all the same: its delete is waited for once the workload is gone.
TEST_F(AppRestore, AnOverwriteReplacesAClaimHalfDeleted) {
    const std::string space = ns("overhalf");
    const LiveWeb web = MakeLiveWeb(space);
    ASSERT_EQ(Cluster().kubectl("delete pvc db --wait=false -n " + space), 0);
    Cluster().settle();
    const value claim = Get(ClaimPath(space, "db"));
    ASSERT_FALSE(claim.is_null());
    ASSERT_TRUE(claim.at("metadata").has_field("deletionTimestamp"));
    k8s_manifests_t set = web.set;
    ReplacedInPlace(space, set, web.live, web.claimUid);
}

// An import cut after it made some of its objects is finished by its retry from a new handle:
// the claim its first attempt made is its own. A user's claim of a name the import makes is
// still refused, untouched.
TEST_F(AppRestore, AnImportCutAtItsWorkerIsFinishedByItsRetry) {
    const std::string target = ns("cutworker");
    const std::string key = Key(target, "Deployment", "web2");
    k8s_manifests_t set = {{Key("o", "Deployment", "web"), Deployment("web", {{"data", "db"}}).serialize()},
                           {Key("o", "PersistentVolumeClaim", "db"), Claim("db")}};
    {
        nqtest::Fault fault;
        fault.method = "POST";
        fault.path = "/api/v1/namespaces/" + target + "/pods";
        fault.status = 503;
        Cluster().addFault(fault);
        K8sCluster first("default");
        CYmError e = first.ImportApp(key, set, "", false, false, false, true);
        Cluster().clearFaults();
        ASSERT_TRUE(e.IsError());
    }
    ASSERT_FALSE(Get(ClaimPath(target, "web2-db")).is_null());

    K8sCluster second("default");
    CYmError e = second.ImportApp(key, set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(Get("/api/v1/namespaces/" + target + "/pods/db-web2").is_null());
    EXPECT_FALSE(Get(ClaimPath(target, "web2-db")).is_null());
    K8sApp* app = second.GetApp(key);
    ASSERT_NE(app, nullptr);
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);

    const std::string users = ns("usersclaim");
    MakeClaim(users, ClaimJson("web2-db"));
    const std::string userUid = Uid(Get(ClaimPath(users, "web2-db")));
    e = second.ImportApp(Key(users, "Deployment", "web2"), set, "", false, false, false, true);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "was not made by a backup")) << Text(e);
    EXPECT_EQ(Uid(Get(ClaimPath(users, "web2-db"))), userUid);
}

// A restore, once its workload is made, leaves claims that are the application's: its user
// deletes the workload (its claims stay, as they do for a Deployment and by default for a
// StatefulSet's) and the same import is asked again without overwrite from a new handle: it is
// refused on the claim, which keeps its uid and what the application wrote. So also when the
// deploy failed after it made the workload: its pod ready only once the deploy's wait ran out,
// or the removal of the import's mark refused. A removal refused once is tried again within
// the deploy; refused throughout, the deploy fails with the mark kept, and takes it off when
// asked again; not asked again, the same import asked from a new handle, refused as its
// workload is there, takes it off (refused there throughout, it fails and keeps it; asked
// again, it does).
struct RerunCase {
    const char* name;
    const char* kind;
    const char* resource;
    const char* claim;     // the workload's claim, its name kept
    int unmarkRefusals;    // the deploy's patches of the claim refused: 1, or -1 throughout the call
    bool podLate;          // the workload's pod ready only after the deploy's wait ran out
    bool lookRefused;      // from that wait's first pause on, every read of the workload refused
                           // in the deploy: whether the workload was made cannot be told
    bool deployAgain;      // the deploy asked again on its handle
    bool newHandle;        // the import asked again from a new handle, as the workload is there
    bool lookRefusedOnce = false;  // the deploy's first look at the workload after the wait ran
                                   // out refused once: asked again, it tells
    bool importLookRefusedOnce = false;  // the same of the import asked again from a new handle
};
void PrintTo(const RerunCase& c, std::ostream* os) { *os << c.name; }
class DeployedRestore : public AppRestore, public ::testing::WithParamInterface<RerunCase> {};
TEST_P(DeployedRestore, IsNotReplacedByItsRerun) {
    const RerunCase& c = GetParam();
    const std::string source = ns("rerunsrc");
    const std::string name = std::string(c.kind) == "StatefulSet" ? "db" : "web";
    if (std::string(c.kind) == "StatefulSet") {
        value set = Deployment(name, {{"data", "data"}});
        set["kind"] = value::string("StatefulSet");
        set["spec"]["serviceName"] = value::string(name);
        set["spec"]["template"]["spec"]["volumes"] = value::array();
        voltest::ClaimSpec small;
        small.size = "16Mi";
        set["spec"]["volumeClaimTemplates"] = value::array({voltest::ClaimTemplateJson("data", small)});
        voltest::Create("/apis/apps/v1/namespaces/" + source + "/statefulsets", set);
    } else {
        MakeClaim(source, ClaimJson(c.claim));
        voltest::Create("/apis/apps/v1/namespaces/" + source + "/deployments", Deployment(name, {{"data", c.claim}}));
    }
    Cluster().settle();
    k8s_manifests_t set;
    {
        K8sCluster exporter("default");
        CYmError e = exporter.ExportApp(Key(source, c.kind, name), set);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    }

    const std::string target = ns("reruntgt");
    const std::string key = Key(target, c.kind, name);
    nqtest::Fault refuseUnmark;
    refuseUnmark.method = "PATCH";
    refuseUnmark.path = "/api/v1/namespaces/" + target + "/persistentvolumeclaims/" + c.claim;
    refuseUnmark.status = 503;
    {
        K8sCluster first("default");
        CYmError e = first.ImportApp(key, set, "", true, false, false, false);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        K8sApp* app = first.GetApp(key);
        ASSERT_NE(app, nullptr) << c.name;
        if (c.unmarkRefusals != 0) {
            nqtest::Fault fault = refuseUnmark;
            fault.times = c.unmarkRefusals;
            Cluster().addFault(fault);
        }
        const int waited = k8s_config_t::pod_wait_time;
        if (c.podLate) {
            k8s_config_t::pod_wait_time = 1;
            Cluster().paceManually("pods");
        }
        if (c.lookRefused)
            m_atPause = [&](size_t pause) {
                if (pause != 1) return;
                nqtest::Fault fault;
                fault.method = "GET";
                fault.path = "/apis/apps/v1/namespaces/" + target + "/" + c.resource + "(/.*)?";
                fault.status = 503;
                fault.times = -1;
                Cluster().addFault(fault);
            };
        if (c.lookRefusedOnce) {
            // The wait's pauses sum up to its budget at its last one; its last look follows,
            // then the deploy's own.
            const uint64_t budget = uint64_t(k8s_config_t::pod_wait_time) * 60000;
            m_atPause = [&, budget, refused = false](size_t) mutable {
                if (refused) return;
                uint64_t waited = 0;
                for (const auto& pause : m_sleeps.pauses())
                    if (Contains(pause.file, "K8sWait.cpp")) waited += pause.milliseconds;
                if (waited != budget) return;
                nqtest::Fault fault;
                fault.method = "GET";
                fault.path = "/apis/apps/v1/namespaces/" + target + "/" + c.resource;
                fault.status = 503;
                fault.nth = 2;
                Cluster().addFault(fault);
                refused = true;
            };
        }
        m_sleeps.clear();
        m_pauseCount = 0;
        e = app->DeployApp(true, false);
        m_atPause = nullptr;
        Cluster().clearFaults();
        k8s_config_t::pod_wait_time = waited;
        if (c.podLate) {
            if (!c.lookRefused) {
                EXPECT_TRUE(Contains(Text(e), "Wait timedout for [" + name)) << c.name << ": " << Text(e);
            }
            Cluster().paceImmediate("pods");
        }
        const bool kept = c.unmarkRefusals < 0 || c.lookRefused;
        EXPECT_EQ(e.IsError(), kept || c.podLate) << c.name << ": " << Text(e);
        EXPECT_EQ(ImportMarkOn(Get(ClaimPath(target, c.claim))).empty(), !kept) << c.name;
        if (c.deployAgain) {
            e = app->DeployApp(true, false);
            ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        }
    }
    if (c.newHandle) {
        // The workload is there: the import asked again finds the restore deployed. Its patch
        // of the claim refused throughout, it fails and the mark stays; asked again, it goes.
        Cluster().settle();
        nqtest::Fault fault = refuseUnmark;
        fault.times = -1;
        Cluster().addFault(fault);
        const long before = Cluster().lastRequest();
        {
            K8sCluster refused("default");
            CYmError e = refused.ImportApp(key, set, "", true, false, false, false);
            Cluster().clearFaults();
            EXPECT_TRUE(e.IsError()) << c.name;
            EXPECT_FALSE(ImportMarkOn(Get(ClaimPath(target, c.claim))).empty()) << c.name;
        }
        // The import's look at the workload is the last list of its kind before it patches the claim.
        const std::string workloads = "/apis/apps/v1/namespaces/" + target + "/" + c.resource;
        int looks = 0;
        for (const auto& r : Cluster().requests(before)) {
            if (r.method == "PATCH") break;
            if (r.method == "GET" && r.path == workloads) ++looks;
        }
        if (c.importLookRefusedOnce) {
            ASSERT_GT(looks, 0) << c.name;
            nqtest::Fault look;
            look.method = "GET";
            look.path = workloads;
            look.nth = looks;
            look.status = 503;
            Cluster().addFault(look);
        }
        K8sCluster again("default");
        CYmError e = again.ImportApp(key, set, "", true, false, false, false);
        Cluster().clearFaults();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.name << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "already exists")) << c.name << ": " << Text(e);
    }
    Cluster().settle();
    const value claim = Get(ClaimPath(target, c.claim));
    ASSERT_FALSE(claim.is_null()) << c.name;
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound") << c.name;
    EXPECT_EQ(ImportMarkOn(claim), "") << c.name;
    const std::string claimUid = Uid(claim);
    nqtest::writeFile(Cluster().volumePath(target, c.claim) + "/file.txt", "written since");
    ASSERT_EQ(Cluster().kubectl(std::string("delete ") + c.resource + " " + name + " --wait=true -n " + target), 0)
        << c.name;
    Cluster().settle();

    K8sCluster second("default");
    CYmError e = second.ImportApp(key, set, "", true, false, false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << c.name << ": " << Text(e);
    EXPECT_TRUE(Contains(Text(e), "was not made by a backup")) << c.name << ": " << Text(e);
    Cluster().settle();
    const value after = Get(ClaimPath(target, c.claim));
    ASSERT_FALSE(after.is_null()) << c.name;
    EXPECT_EQ(Uid(after), claimUid) << c.name;
    EXPECT_FALSE(after.at("metadata").has_field("deletionTimestamp")) << c.name;
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, c.claim) + "/file.txt"), "written since") << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Reruns, DeployedRestore,
    ::testing::Values(
        RerunCase{"a_deployment", "Deployment", "deployments", "data", 0, false, false, false, false},
        RerunCase{"a_statefulset", "StatefulSet", "statefulsets", "data-db-0", 0, false, false, false, false},
        RerunCase{"a_deployment_whose_unmarking_was_refused_once", "Deployment", "deployments", "data", 1, false, false,
                  false, false},
        RerunCase{"a_deployment_whose_pod_was_ready_after_the_wait", "Deployment", "deployments", "data", 0, true, false,
                  false, false},
        RerunCase{"a_statefulset_whose_pod_was_ready_after_the_wait", "StatefulSet", "statefulsets", "data-db-0", 0,
                  true, false, false, false},
        RerunCase{"a_deployment_whose_unmarking_was_refused_throughout_and_deployed_again", "Deployment",
                  "deployments", "data", -1, false, false, true, false},
        RerunCase{"a_deployment_whose_unmarking_was_refused_and_its_import_asked_again_elsewhere", "Deployment",
                  "deployments", "data", -1, false, false, false, true},
        RerunCase{"a_statefulset_whose_unmarking_was_refused_and_its_import_asked_again_elsewhere", "StatefulSet",
                  "statefulsets", "data-db-0", -1, false, false, false, true},
        RerunCase{"a_deployment_whose_pod_was_late_and_whose_look_after_the_wait_was_refused", "Deployment",
                  "deployments", "data", 0, true, true, false, true},
        RerunCase{"a_deployment_whose_pod_was_late_and_whose_look_after_the_wait_was_refused_once", "Deployment",
                  "deployments", "data", 0, true, false, false, false, true},
        RerunCase{"a_statefulset_whose_pod_was_late_and_whose_look_after_the_wait_was_refused_once", "StatefulSet",
                  "statefulsets", "data-db-0", 0, true, false, false, false, true},
        RerunCase{"a_deployment_whose_unmarking_was_refused_and_its_import_asked_again_had_its_look_refused_once",
                  "Deployment", "deployments", "data", -1, false, false, false, true, false, true}),
    [](const ::testing::TestParamInfo<RerunCase>& info) { return std::string(info.param.name); });

// A restore refused changes nothing. The everyday cycle, twice, each step from a handle of
// its own: restored into another namespace and deployed (the first time as new, the second
// with overwrite, over what the user left); its user changes the ConfigMap, rotates the Secret
// and deletes the Deployment, keeping the claim; the same import asked again without overwrite
// is refused on the claim with nothing sent but reads: the ConfigMap, the Secret and the claim
// stay as the user left them.
TEST_F(AppRestore, ARefusedRerunChangesNothing) {
    const std::string source = ns("refusedsrc");
    ASSERT_EQ(Cluster().kubectl("create configmap cfg --from-literal=k=saved -n " + source), 0);
    ASSERT_EQ(Cluster().kubectl("create secret generic sec --from-literal=password=saved -n " + source), 0);
    MakeClaim(source, ClaimJson("data"));
    value web = Deployment("web", {{"data", "data"}});
    value from = value::object();
    from["configMapRef"]["name"] = value::string("cfg");
    value secretFrom = value::object();
    secretFrom["secretRef"]["name"] = value::string("sec");
    web["spec"]["template"]["spec"]["containers"][0]["envFrom"] = value::array({from, secretFrom});
    voltest::Create("/apis/apps/v1/namespaces/" + source + "/deployments", web);
    Cluster().settle();
    k8s_manifests_t set;
    {
        K8sCluster exporter("default");
        CYmError e = exporter.ExportApp(Key(source, "Deployment", "web"), set);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    const std::string target = ns("refusedtgt");
    const std::string key = Key(target, "Deployment", "web");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            K8sCluster restore("default");
            CYmError e = restore.ImportApp(key, set, "", true, round == 2, false, false);
            ASSERT_FALSE(e.IsError()) << Text(e);
            e = restore.GetApp(key)->DeployApp(true, false);
            ASSERT_FALSE(e.IsError()) << Text(e);
        }
        Cluster().settle();
        EXPECT_EQ(Get("/api/v1/namespaces/" + target + "/configmaps/cfg").at("data").at("k").as_string(), "saved");
        const std::string written = "written in round " + std::to_string(round);
        nqtest::writeFile(Cluster().volumePath(target, "data") + "/file.txt", written);
        ASSERT_EQ(Cluster().kubectl("patch configmap cfg -n " + target +
                                    " --type=merge -p '{\"data\":{\"k\":\"users\"}}'"),
                  0);
        // "rotated", as the user's new password
        ASSERT_EQ(Cluster().kubectl("patch secret sec -n " + target +
                                    " --type=merge -p '{\"data\":{\"password\":\"cm90YXRlZA==\"}}'"),
                  0);
        ASSERT_EQ(Cluster().kubectl("delete deployment web --wait=true -n " + target), 0);
        Cluster().settle();
        const value cfg = Get("/api/v1/namespaces/" + target + "/configmaps/cfg");
        const value sec = Get("/api/v1/namespaces/" + target + "/secrets/sec");
        const value claim = Get(ClaimPath(target, "data"));
        ASSERT_EQ(cfg.at("data").at("k").as_string(), "users");

        const long since = Cluster().lastRequest();
        K8sCluster again("default");
        CYmError e = again.ImportApp(key, set, "", true, false, false, false);
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
        EXPECT_TRUE(Contains(Text(e), "was not made by a backup")) << Text(e);
        for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
        EXPECT_EQ(Get("/api/v1/namespaces/" + target + "/configmaps/cfg"), cfg);
        EXPECT_EQ(Get("/api/v1/namespaces/" + target + "/secrets/sec"), sec);
        EXPECT_EQ(Get(ClaimPath(target, "data")), claim);
        EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, "data") + "/file.txt"), written);
        EXPECT_TRUE(Get("/apis/apps/v1/namespaces/" + target + "/deployments/web").is_null());
        EXPECT_EQ(again.GetApp(key), nullptr);
    }
}

// A restore cut before its deploy has done its part (at its claim, its worker, its workload, or
// with the host gone after the import) is finished by the same import asked again without
// overwrite from a new handle, and deployed; also when, before its deploy, the import was asked
// again from its own handle, which holds it and refuses.
struct RestoreCut {
    const char* name;
    const char* method;  // of the refused request; null: none, the host gone before the deploy
    const char* path;    // below the namespace
    bool atDeploy;       // refused at the deploy, else at the import
    bool askedTwice;     // the import asked again from its handle before the deploy
};
void PrintTo(const RestoreCut& c, std::ostream* os) { *os << c.name; }
class RestoreCutShort : public AppRestore, public ::testing::WithParamInterface<RestoreCut> {};
TEST_P(RestoreCutShort, IsFinishedWithoutOverwrite) {
    const RestoreCut& c = GetParam();
    const std::string target = ns("restorecut");
    const std::string key = Key(target, "Deployment", "web2");
    k8s_manifests_t set = {{Key("o", "Deployment", "web"), Deployment("web", {{"data", "db"}}).serialize()},
                           {Key("o", "PersistentVolumeClaim", "db"), Claim("db")}};
    {
        nqtest::Fault fault;
        if (c.method) {
            fault.method = c.method;
            fault.path = "/api/v1/namespaces/" + target + c.path;
            if (c.atDeploy) fault.path = "/apis/apps/v1/namespaces/" + target + c.path;
            fault.status = 503;
        }
        K8sCluster first("default");
        if (c.method && !c.atDeploy) Cluster().addFault(fault);
        CYmError e = first.ImportApp(key, set, "", false, false, false, true);
        if (c.method && !c.atDeploy) {
            Cluster().clearFaults();
            ASSERT_TRUE(e.IsError()) << c.name;
        } else {
            ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        }
        if (c.askedTwice) {
            e = first.ImportApp(key, set, "", false, false, false, true);
            EXPECT_TRUE(Contains(Text(e), "already exists")) << c.name << ": " << Text(e);
        }
        if (c.method && c.atDeploy) {
            Cluster().addFault(fault);
            e = first.GetApp(key)->DeployApp(false, false);
            Cluster().clearFaults();
            ASSERT_TRUE(e.IsError()) << c.name;
        }
    }
    Cluster().settle();
    ASSERT_TRUE(Get("/apis/apps/v1/namespaces/" + target + "/deployments/web2").is_null()) << c.name;

    K8sCluster second("default");
    CYmError e = second.ImportApp(key, set, "", false, false, false, true);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    K8sApp* app = second.GetApp(key);
    ASSERT_NE(app, nullptr) << c.name;
    e = app->DeployApp(false, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    Cluster().settle();
    EXPECT_FALSE(Get("/apis/apps/v1/namespaces/" + target + "/deployments/web2").is_null()) << c.name;
    EXPECT_TRUE(Get("/api/v1/namespaces/" + target + "/pods/db-web2").is_null()) << c.name;
    const value claim = Get(ClaimPath(target, "web2-db"));
    ASSERT_FALSE(claim.is_null()) << c.name;
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound") << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Cuts, RestoreCutShort,
    ::testing::Values(RestoreCut{"at_its_claims_create", "POST", "/persistentvolumeclaims", false, false},
                      RestoreCut{"at_its_workers_create", "POST", "/pods", false, false},
                      RestoreCut{"at_its_look_at_the_claim", "GET", "/persistentvolumeclaims", false, false},
                      RestoreCut{"with_the_host_gone_before_the_deploy", nullptr, "", false, false},
                      RestoreCut{"at_its_workloads_create", "POST", "/deployments", true, false},
                      RestoreCut{"at_its_workloads_create_asked_twice_in_its_handle", "POST", "/deployments", true,
                                 true}),
    [](const ::testing::TestParamInfo<RestoreCut>& info) { return std::string(info.param.name); });

// An overwrite cut after its worker started on the new claim (the host gone before it wrote the
// data and deployed; or deployed, the worker's delete refused there and the worker left) is
// finished by the overwrite asked again from a new handle: the workers of the import's earlier
// attempts go before their claim does, and the application deploys with its claim bound. The
// retry whose removal of the worker is refused once deletes no claim, and finishes when asked
// again.
struct WorkerLeft {
    const char* name;
    bool deployed;      // deployed with the worker's delete refused
    bool retryRefused;  // the retry's delete of the worker refused once
};
void PrintTo(const WorkerLeft& c, std::ostream* os) { *os << c.name; }
class OverwriteCutAfterItsWorker : public AppRestore, public ::testing::WithParamInterface<WorkerLeft> {};
TEST_P(OverwriteCutAfterItsWorker, IsFinishedByItsRetry) {
    const WorkerLeft& c = GetParam();
    const std::string space = ns("overworker");
    const LiveWeb web = MakeLiveWeb(space);
    k8s_manifests_t set = web.set;
    const std::string workerPath = "/api/v1/namespaces/" + space + "/pods/db-web";
    nqtest::Fault refuseWorkerDelete;
    refuseWorkerDelete.method = "DELETE";
    refuseWorkerDelete.path = workerPath;
    refuseWorkerDelete.status = 503;
    std::string workerUid;
    {
        K8sCluster first("default");
        CYmError e = first.ImportApp(web.key, set, "", true, true, false, true);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        Cluster().settle();
        const value worker = Get(workerPath);
        ASSERT_FALSE(worker.is_null()) << c.name;
        workerUid = Uid(worker);
        if (c.deployed) {
            Cluster().addFault(refuseWorkerDelete);
            e = first.GetApp(web.key)->DeployApp(true, false);
            Cluster().clearFaults();
            ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
            Cluster().settle();
            ASSERT_EQ(Uid(Get(workerPath)), workerUid) << c.name;
        }
    }
    const std::string claimUid = Uid(Get(ClaimPath(space, "db")));
    if (c.retryRefused) {
        Cluster().addFault(refuseWorkerDelete);
        K8sCluster second("default");
        CYmError e = second.ImportApp(web.key, set, "", true, true, false, true);
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError()) << c.name;
        Cluster().settle();
        const value claim = Get(ClaimPath(space, "db"));
        EXPECT_EQ(Uid(claim), claimUid) << c.name;
        EXPECT_FALSE(claim.at("metadata").has_field("deletionTimestamp")) << c.name;
    }

    K8sCluster retry("default");
    CYmError e = retry.ImportApp(web.key, set, "", true, true, false, true);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    Cluster().settle();
    const value worker = Get(workerPath);
    ASSERT_FALSE(worker.is_null()) << c.name;
    EXPECT_NE(Uid(worker), workerUid) << c.name;
    K8sApp* app = retry.GetApp(web.key);
    ASSERT_NE(app, nullptr) << c.name;
    e = app->DeployApp(true, false);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    Cluster().settle();
    EXPECT_FALSE(Get("/apis/apps/v1/namespaces/" + space + "/deployments/web").is_null()) << c.name;
    EXPECT_TRUE(Get(workerPath).is_null()) << c.name;
    const value claim = Get(ClaimPath(space, "db"));
    ASSERT_FALSE(claim.is_null()) << c.name;
    EXPECT_NE(Uid(claim), claimUid) << c.name;
    EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound") << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Cuts, OverwriteCutAfterItsWorker,
    ::testing::Values(WorkerLeft{"the_host_gone_before_the_deploy", false, false},
                      WorkerLeft{"its_worker_left_by_the_deploy", true, false},
                      WorkerLeft{"the_retrys_removal_of_the_worker_refused_once", false, true}),
    [](const ::testing::TestParamInfo<WorkerLeft>& info) { return std::string(info.param.name); });

// A pod that has ended holds no claim: beside the running Deployment web, a bare pod that
// mounted its claim db and has finished (Succeeded or Failed), as a Job leaves behind, does not
// stop the overwrite of web, which replaces the claim and deploys.
TEST_F(AppRestore, AnOverwriteBesideAPodThatEndedReplacesTheClaim) {
    for (const char* phase : {"Succeeded", "Failed"}) {
        SCOPED_TRACE(phase);
        const std::string space = ns("overended");
        const LiveWeb web = MakeLiveWeb(space);
        value pod = voltest::PodJson("job-run", {voltest::Container("c", {{"data", "/data"}})}, {{"data", "db"}});
        pod["spec"]["restartPolicy"] = value::string("Never");
        voltest::MakePod(space, pod);
        Cluster().settle();
        ASSERT_EQ(Cluster().kubectl("patch pod job-run -n " + space +
                                    " --subresource=status --type=merge -p '{\"status\":{\"phase\":\"" + phase +
                                    "\"}}'"),
                  0);
        Cluster().settle();
        k8s_manifests_t set = web.set;
        ReplacedInPlace(space, set, web.live, web.claimUid);
    }
}

// Every name the import will make is checked with the rest of the set before the overwrite
// deletes anything: a claim of 250 characters restored under the application's name would
// have a name the API server refuses.
TEST_F(AppRestore, AnOverwriteWhoseNamesWouldBeRefusedDeletesNothing) {
    const std::string space = ns("overlong");
    const std::string longName(250, 'd');
    MakeClaim(space, ClaimJson(longName));
    const value live = voltest::Create("/apis/apps/v1/namespaces/" + space + "/deployments",
                                       Deployment("web", {{"data", longName}}));
    Cluster().settle();
    const std::string claimUid = Uid(Get(ClaimPath(space, longName)));
    const std::string key = Key(space, "Deployment", "web");
    k8s_manifests_t set = {{Key(space, "PersistentVolumeClaim", longName), Claim(longName)},
                           {key, Deployment("web", {{"data", longName}}).serialize()}};
    const long since = Cluster().lastRequest();
    K8sCluster handle("default");
    CYmError e = handle.ImportApp(key, set, "", false, true, false, false);
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Contains(Text(e), "web-" + longName)) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
    EXPECT_EQ(Uid(Get("/apis/apps/v1/namespaces/" + space + "/deployments/web")), Uid(live));
    EXPECT_EQ(Uid(Get(ClaimPath(space, longName))), claimUid);
}

}  // namespace
