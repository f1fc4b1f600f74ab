// The existence probe against the test cluster: every kind present, absent and with its list
// call failing, the Helm and snapshot rows, and the kinds it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kubeclient/model/Models.h"
#include "tests/k8s/objects/Kinds.h"
#include "tests/k8s/objects/ObjectsTestSupport.h"

namespace {

using namespace objtest;
namespace model = io::kubernetes::client::model;
using ModelPtr = std::shared_ptr<model::ModelBase>;

std::string NameOf(const ModelPtr& m) {
    const auto json = m->toJson();
    return json.at("metadata").at("name").as_string();
}

class Exist : public ObjectsTest, public ::testing::WithParamInterface<KindCase> {};

// Present, absent, and a list that fails: one list request by name each time.
void ProbeThreeWays(ObjectsTest& test, const KindCase& k, const std::string& ns) {
    const std::string name = Make(k, ns);
    const k8s_meta_t present(name, k.kind, k.namespaced ? ns : "ignored");

    long since = Cluster().lastRequest();
    bool exists = false;
    ModelPtr obj;
    CYmError e = K8sUtils::DoesExist(present, exists, &obj);
    EXPECT_FALSE(e.IsError()) << k.kind << ": " << Text(e);
    EXPECT_TRUE(exists) << k.kind;
    if (k.handsBack) {
        ASSERT_TRUE(obj) << k.kind << ": the object found is handed back";
        EXPECT_EQ(NameOf(obj), name) << k.kind;
    } else {
        EXPECT_FALSE(obj) << k.kind << ": no object handed back";
    }
    const std::string collection = CollectionPath(k, ns);
    const auto lists = RequestsTo(since, "GET", collection);
    ASSERT_EQ(lists.size(), 1u) << k.kind << "\n" << RequestsText(since);
    EXPECT_EQ(DecodedQuery(lists[0]), "fieldSelector=metadata.name=" + name) << k.kind;
    // Nothing else but, for Ingress, the discovery of the version that serves it.
    for (const auto& r : Cluster().requests(since))
        EXPECT_TRUE(r.path == collection || (k.kind == "Ingress" && r.path == "/apis/networking.k8s.io/v1/"))
            << k.kind << ": " << r.method << " " << r.path;

    // A name that matches nothing: false, and the caller's model stays as it was.
    auto sentinel = std::make_shared<model::ConfigMapV1>();
    ModelPtr kept = sentinel;
    exists = true;
    e = K8sUtils::DoesExist(k8s_meta_t(name + "-nope", k.kind, present.ns), exists, &kept);
    EXPECT_FALSE(e.IsError()) << k.kind << ": " << Text(e);
    EXPECT_FALSE(exists) << k.kind;
    EXPECT_EQ(kept, sentinel) << k.kind;

    // A failed list reads as an absent object, and the probe still succeeds.
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = collection;
    fault.status = 500;
    fault.times = -1;
    Cluster().addFault(fault);
    exists = true;
    kept = sentinel;
    e = K8sUtils::DoesExist(present, exists, &kept);
    EXPECT_FALSE(e.IsError()) << k.kind << ": " << Text(e);
    EXPECT_FALSE(exists) << k.kind << ": a failed list reads as absent";
    EXPECT_EQ(kept, sentinel) << k.kind;
    Cluster().clearFaults();

    // Without a model pointer the flag is still set.
    exists = false;
    e = K8sUtils::DoesExist(present, exists, nullptr);
    EXPECT_FALSE(e.IsError()) << k.kind;
    EXPECT_TRUE(exists) << k.kind;
    (void)test;
}

TEST_P(Exist, PresentAbsentAndFailedList) {
    const KindCase& k = GetParam();
    ProbeThreeWays(*this, k, ns("exist"));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Exist, ::testing::ValuesIn(ProbeKinds()),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.kind; });

// The snapshot kinds through the API version the library was told the cluster uses.
class ExistSnapshot : public ObjectsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExistSnapshot, EachKindInTheVersion) {
    const std::string version = GetParam();
    k8sclient::snapshotversion = version;
    const std::string space = ns("existsnap");
    for (const auto& k : SnapshotKinds(version)) ProbeThreeWays(*this, k, space);
}

INSTANTIATE_TEST_SUITE_P(Versions, ExistSnapshot, ::testing::Values("v1", "v1beta1", "v1alpha1"));

// Without a snapshot version the snapshot kinds cannot be probed: an error, no request.
TEST_F(Exist, SnapshotKindsWithoutVersion) {
    for (const char* version : {"", "v2", "V1"}) {
        for (const char* kind : {"VolumeSnapshot", "VolumeSnapshotContent"}) {
            k8sclient::snapshotversion = version;
            const long since = Cluster().lastRequest();
            bool exists = true;
            ModelPtr obj;
            CYmError e = K8sUtils::DoesExist(k8s_meta_t("x", kind, "default"), exists, &obj);
            EXPECT_TRUE(e.IsError()) << kind << " " << version;
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << kind << " " << version;
            EXPECT_TRUE(Contains(Text(e), std::string("invalid snapshot version ") + version)) << Text(e);
            EXPECT_TRUE(exists) << "the flag keeps the caller's value";
            EXPECT_FALSE(obj);
            EXPECT_EQ(Cluster().requests(since).size(), 0u) << RequestsText(since);
        }
    }
}

// Kinds the probe does not know: errno -1, flag and model untouched, no request.
TEST_F(Exist, UnsupportedKinds) {
    for (const char* kind : {"pod", "", "Pods", "ReplicaSet", "Helmchart", "CRD-things", "crd", "Label"}) {
        const long since = Cluster().lastRequest();
        bool exists = true;
        ModelPtr obj;
        CYmError e = K8sUtils::DoesExist(k8s_meta_t("x", kind, "default"), exists, &obj);
        EXPECT_TRUE(e.IsError()) << kind;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << kind;
        EXPECT_TRUE(Contains(Text(e), std::string("unsupported type [") + kind + "].")) << Text(e);
        EXPECT_TRUE(exists) << kind;
        EXPECT_FALSE(obj) << kind;
        EXPECT_EQ(Cluster().requests(since).size(), 0u) << kind;
    }
}

// A Helm release is found by the Secrets Helm keeps of it; every kind beginning with
// "HelmChart" is one. The first Secret in the server's order is handed back.
TEST_F(Exist, HelmReleaseBySecretLabels) {
    const std::string space = ns("existhelm");
    for (const char* revision : {"sh.helm.release.v1.web.v1", "sh.helm.release.v1.web.v2"})
        Create("/api/v1/namespaces/" + space + "/secrets",
               Fill(R"({"apiVersion":"v1","kind":"Secret","type":"helm.sh/release.v1",
                        "metadata":{"name":"$NAME","labels":{"owner":"helm","name":"web"}}})",
                    revision, space));
    for (const char* kind : {"HelmChart", "HelmChartRelease"}) {
        const long since = Cluster().lastRequest();
        bool exists = false;
        ModelPtr obj;
        CYmError e = K8sUtils::DoesExist(k8s_meta_t("web", kind, space), exists, &obj);
        EXPECT_FALSE(e.IsError()) << kind << ": " << Text(e);
        EXPECT_TRUE(exists) << kind;
        ASSERT_TRUE(obj) << kind;
        EXPECT_EQ(NameOf(obj), "sh.helm.release.v1.web.v1") << kind;
        EXPECT_TRUE(std::dynamic_pointer_cast<model::SecretV1>(obj)) << kind;
        const auto requests = Cluster().requests(since);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/api/v1/namespaces/" + space + "/secrets");
        EXPECT_EQ(DecodedQuery(requests[0]), "labelSelector=owner=helm,name=web");

        exists = true;
        e = K8sUtils::DoesExist(k8s_meta_t("other", kind, space), exists, nullptr);
        EXPECT_FALSE(e.IsError());
        EXPECT_FALSE(exists) << kind << ": another release";
    }
}

// Ingress is asked through networking.k8s.io/v1 where the cluster serves it, through
// v1beta1 where it does not (here: where v1's discovery fails).
TEST_F(Exist, IngressFallsBackToV1beta1) {
    const std::string space = ns("existing");
    const std::string name = Make(KindNamed("Ingress"), space);
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/apis/networking.k8s.io/v1/?";
    fault.status = 404;
    fault.times = -1;
    Cluster().addFault(fault);
    // A connection learns what is served once: connect anew to meet the older cluster.
    nqtest::ConnectLibrary("v1");
    const long since = Cluster().lastRequest();
    bool exists = false;
    ModelPtr obj;
    CYmError e = K8sUtils::DoesExist(k8s_meta_t(name, "Ingress", space), exists, &obj);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(exists);
    ASSERT_TRUE(obj);
    EXPECT_TRUE(std::dynamic_pointer_cast<model::IngressV1beta1Networking>(obj));
    EXPECT_EQ(CountRequests(since, "GET", "/apis/networking.k8s.io/v1beta1/namespaces/" + space + "/ingresses"), 1u)
        << RequestsText(since);
    EXPECT_EQ(CountRequests(since, "GET", "/apis/networking.k8s.io/v1/namespaces/"), 0u) << RequestsText(since);
}

TEST_F(Exist, IngressThroughV1WhereServed) {
    const std::string space = ns("existing");
    const std::string name = Make(KindNamed("Ingress"), space);
    bool exists = false;
    ModelPtr obj;
    CYmError e = K8sUtils::DoesExist(k8s_meta_t(name, "Ingress", space), exists, &obj);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(exists);
    EXPECT_TRUE(std::dynamic_pointer_cast<model::IngressV1>(obj));
}

// A namespaced kind with an empty namespace reaches the call with it: no default is added.
TEST_F(Exist, EmptyNamespacePassedOn) {
    const long since = Cluster().lastRequest();
    bool exists = true;
    CYmError e = K8sUtils::DoesExist(k8s_meta_t("x", "ConfigMap", ""), exists, nullptr);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(exists);
    const auto requests = Cluster().requests(since);
    ASSERT_EQ(requests.size(), 1u) << RequestsText(since);
    EXPECT_FALSE(Contains(requests[0].path, "/namespaces/default/")) << requests[0].path;
}

}  // namespace
