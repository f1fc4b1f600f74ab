// Custom resources: found and deleted through their definition's group, first stored version
// and plural, read anew at every call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kubeclient/model/Models.h"
#include "tests/k8s/objects/ObjectsTestSupport.h"

namespace {

using namespace objtest;

// Each test gets a definition with a fresh group and its own namespace, so definitions and widgets
// from other tests never meet; m_sleeps lets the delete tests see the waits without real pauses.
class CustomResource : public ObjectsTest {
protected:
    // The definition must exist and the cluster be settled before any widget is posted to its v2
    // collection; m_group and m_crd are set first because Definition reads both.
    void SetUp() override {
        m_group = Unique("nq") + ".example.com";
        // The API server requires a definition's name to be its plural, a dot, then its group, so
        // m_crd is also the name the library must read back from the "crd-" kind.
        m_crd = "widgets." + m_group;
        Create("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", Definition("v2"));
        cluster().settle();
        m_ns = ns("cr");
    }

    // Served in v1 and v2, stored in `storage`.
    std::string Definition(const std::string& storage) const {
        // Unknown fields are kept, so a widget's spec.size survives without a declared schema.
        const std::string schema = R"("schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}})";
        // Only a storage of "v1" or "v2" marks a version as stored; for example, Definition("v2")
        // sets v1 to false and v2 to true, while any other value marks neither.
        return R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
                   "metadata":{"name":")" + m_crd + R"("},
                   "spec":{"group":")" + m_group + R"(","scope":"Namespaced",
                           "names":{"plural":"widgets","singular":"widget","kind":"Widget","listKind":"WidgetList"},
                           "versions":[{"name":"v1","served":true,"storage":)" + (storage == "v1" ? "true" : "false") +
               "," + schema + R"(},{"name":"v2","served":true,"storage":)" + (storage == "v2" ? "true" : "false") +
               "," + schema + "}]}}";
    }

    // For example, Collection("v2") gives /apis/<group>/v2/namespaces/<ns>/widgets, the path the
    // tests expect lists and deletes to use.
    std::string Collection(const std::string& version) const {
        return "/apis/" + m_group + "/" + version + "/namespaces/" + m_ns + "/widgets";
    }

    // Widgets are always created through v2, the version stored at SetUp, under a unique name.
    std::string MakeWidget() {
        const std::string name = Unique("widget");
        Create(Collection("v2"), R"({"apiVersion":")" + m_group + R"(/v2","kind":"Widget","metadata":{"name":")" +
                                     name + R"("},"spec":{"size":3}})");
        return name;
    }

    // The "crd-" prefix on the kind routes the call to the custom-resource code, and the rest
    // names the definition to read.
    k8s_meta_t Meta(const std::string& name) const { return k8s_meta_t(name, "crd-" + m_crd, m_ns); }

    std::string m_group, m_crd, m_ns;
    hoststub::RecordSleeps m_sleeps;
};

TEST_F(CustomResource, PresentAndAbsent) {
    const std::string widget = MakeWidget();
    for (const std::string& name : {widget, std::string("nq-no-widget")}) {
        const long since = Cluster().lastRequest();
        // The flag starts as the opposite of the expected answer, so a call that leaves it
        // untouched fails the check.
        bool exists = name != widget;
        CYmError e = K8sUtils::DoesExistCR(Meta(name), exists);
        EXPECT_FALSE(e.IsError()) << Text(e);
        EXPECT_EQ(exists, name == widget) << name;
        const auto requests = Cluster().requests(since);
        // Exactly two calls per probe: the definition is read anew each time and nothing is cached
        // between the two iterations.
        ASSERT_EQ(requests.size(), 2u) << RequestsText(since);
        EXPECT_EQ(requests[0].path, "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" + m_crd);
        EXPECT_EQ(requests[1].path, Collection("v2")) << "the first stored version";
        EXPECT_EQ(DecodedQuery(requests[1]), "fieldSelector=metadata.name=" + name);
    }
}

// The probe for every kind hands "crd-" kinds over, results unchanged and without a model.
TEST_F(CustomResource, ThroughTheProbeOfEveryKind) {
    const std::string widget = MakeWidget();
    bool exists = false;
    std::shared_ptr<io::kubernetes::client::model::ModelBase> obj;
    CYmError e = K8sUtils::DoesExist(Meta(widget), exists, &obj);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(exists);
    EXPECT_FALSE(obj) << "no model for custom resources";

    exists = true;
    // No such definition exists, so the error comes from the definition lookup and the flag keeps
    // its value.
    e = K8sUtils::DoesExist(k8s_meta_t(widget, "crd-nothings.example.com", m_ns), exists, &obj);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
    EXPECT_TRUE(Contains(Text(e), "crd nothings.example.com not found")) << Text(e);
    EXPECT_FALSE(Contains(Text(e), "DoesExist(")) << "returned without a location of the probe: " << Text(e);
    EXPECT_TRUE(exists) << "the flag keeps the caller's value";
}

TEST_F(CustomResource, MissingDefinition) {
    bool exists = true;
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::DoesExistCR(k8s_meta_t("w", "crd-gadgets." + m_group, m_ns), exists);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
    EXPECT_TRUE(Contains(Text(e), "crd gadgets." + m_group + " not found")) << Text(e);
    EXPECT_TRUE(exists);
    // The single request is the definition read; the lookup failure stops the probe before any
    // list.
    EXPECT_EQ(Cluster().requests(since).size(), 1u) << "no custom-object call";

    e = K8sUtils::DeleteCR(k8s_meta_t("w", "crd-gadgets." + m_group, m_ns));
    EXPECT_TRUE(Contains(Text(e), "crd gadgets." + m_group + " not found")) << Text(e);
}

// Unlike the other kinds, a failed list of custom resources is an error.
TEST_F(CustomResource, FailedListIsAnError) {
    const std::string widget = MakeWidget();
    // Every GET of the widget collection answers 500, so the existence list itself fails.
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = Collection("v2");
    fault.status = 500;
    Cluster().addFault(fault);
    bool exists = true;
    CYmError e = K8sUtils::DoesExistCR(Meta(widget), exists);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
    EXPECT_TRUE(Contains(Text(e), "Api failed for cr " + widget)) << Text(e);
    // A failed list clears the flag, whereas a missing definition leaves it as the caller set it.
    EXPECT_FALSE(exists);
}

// The version is the first of status.storedVersions, whatever version is served or stored now.
TEST_F(CustomResource, FirstStoredVersion) {
    const std::string widget = MakeWidget();
    // Storage moves to v1: v2 stays among the stored versions, after v1.
    auto crd = Cluster().api("GET", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" + m_crd);
    // The storage flags swap while both versions stay served; the PUT sends back the whole object
    // as it was read.
    auto versions = crd.at("spec").at("versions");
    versions[0]["storage"] = web::json::value::boolean(true);
    versions[1]["storage"] = web::json::value::boolean(false);
    crd["spec"]["versions"] = versions;
    int code = 0;
    Cluster().api("PUT", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" + m_crd, crd, &code);
    ASSERT_EQ(code, 200);
    cluster().settle();
    crd = Cluster().api("GET", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" + m_crd);
    // The widget was stored under v2 before the swap, so both versions stay recorded, with v1 now
    // first.
    ASSERT_EQ(crd.at("status").at("storedVersions").serialize(), "[\"v1\",\"v2\"]");

    const long since = Cluster().lastRequest();
    bool exists = false;
    CYmError e = K8sUtils::DoesExistCR(Meta(widget), exists);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(exists);
    // Lookups follow the first stored version, so the list goes to v1 even though the widget was
    // created through v2.
    EXPECT_EQ(RequestsTo(since, "GET", Collection("v1")).size(), 1u) << RequestsText(since);

    e = K8sUtils::DeleteCR(Meta(widget));
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(RequestsTo(since, "DELETE", Collection("v1") + "/" + widget).size(), 1u) << RequestsText(since);
}

// Deleted and waited for, so that a create that follows does not meet the resource.
TEST_F(CustomResource, DeleteWaitsUntilGone) {
    const std::string widget = MakeWidget();
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::DeleteCR(Meta(widget));
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(Exists(Collection("v2") + "/" + widget));
    // The list made after the delete already misses the widget, so the wait needs no pause.
    EXPECT_EQ(m_sleeps.pauses().size(), 0u) << "gone at the first look";
    EXPECT_EQ(RequestsTo(since, "DELETE", Collection("v2") + "/" + widget).size(), 1u) << RequestsText(since);
    const auto lists = RequestsTo(since, "GET", Collection("v2"));
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(DecodedQuery(lists[0]), "fieldSelector=metadata.name=" + widget);
}

TEST_F(CustomResource, DeleteSlow) {
    const std::string widget = MakeWidget();
    // Each look answered late, the resource gone after half a second: some looks see it.
    cluster().linger("Widget", m_ns, widget, 0.5);
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = Collection("v2");
    fault.delaySeconds = 0.1;
    // Combined with the 0.1 s delay on every list, a few looks still see the widget before it
    // goes.
    fault.times = -1;
    Cluster().addFault(fault);
    // This goes through the general dispatcher rather than DeleteCR, so "crd-" kinds must reach
    // the same wait from there.
    CYmError e = K8sUtils::Delete(Meta(widget));
    EXPECT_FALSE(e.IsError()) << Text(e);
    // The pauses must grow toward the 2000 ms cap, with between 1 and 10 of them before the widget
    // is gone.
    const auto pauses = hoststub::Growth(m_sleeps, 2000);
    EXPECT_GE(pauses.count, 1u);
    EXPECT_LE(pauses.count, 10u);
    EXPECT_TRUE(pauses.grows);
    EXPECT_EQ(pauses.waits, 1u);
}

TEST_F(CustomResource, DeleteNeverGone) {
    const std::string widget = MakeWidget();
    // A linger of -1 keeps the widget listed for good, so the wait runs out.
    cluster().linger("Widget", m_ns, widget, -1);
    CYmError e = K8sUtils::Delete(Meta(widget));
    const std::string text = Text(e);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
    EXPECT_TRUE(Contains(text, "Wait for deletion timedout for resource [" + widget + "].")) << text;
    EXPECT_TRUE(Contains(text, "K8sUtils::Delete(const k8s_meta_t&)")) << "the dispatcher's location: " << text;
    EXPECT_FALSE(Contains(text, "current state")) << text;
    // Custom resources use the full namespaced budget: 180 s of pauses growing up to 2000 ms.
    EXPECT_EQ(hoststub::PauseLengths(m_sleeps), hoststub::GrowingPauses(2000, 180000));
}

TEST_F(CustomResource, DeleteMissing) {
    // The server refuses the delete of a widget that does not exist, so no wait starts and no
    // pause is recorded.
    CYmError e = K8sUtils::DeleteCR(Meta("nq-no-widget"));
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
    EXPECT_TRUE(Contains(Text(e), "Delete Api failed for cr nq-no-widget")) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
}

}  // namespace
