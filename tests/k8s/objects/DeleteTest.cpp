// Deletion with its wait against the test cluster: objects that go at once, slowly or never
// (the linger switch), the state handed back on a time-out, refused kinds and addresses, and
// snapshots that take their retained content with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k8s/utils/objects/K8sDeleteTemplates.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/objects/Kinds.h"
#include "tests/k8s/objects/ObjectsTestSupport.h"

namespace {

using namespace objtest;

class Delete : public ObjectsTest {
protected:
    hoststub::RecordSleeps m_sleeps;
};

using hoststub::Growth;
using hoststub::GrowingPauses;
using hoststub::PauseLengths;

// The pauses of the three templates' waits that run out: 180 s or 90 s of pauses that grow
// from 250 ms to 2 s.
const std::vector<uint32_t> kNamespacedWait = GrowingPauses(2000, 180000);
const std::vector<uint32_t> kClusterWait = GrowingPauses(2000, 90000);

// The kinds the deletion knows, beside the snapshot kinds and the pseudo-kinds.
const std::vector<std::string> kDeletable = {"PersistentVolumeClaim", "Pod", "Deployment", "StatefulSet", "DaemonSet",
                                  "DeploymentConfig", "PersistentVolume", "StorageClass", "Namespace",
                                  "ConfigMap", "Secret", "ServiceAccount", "NetworkPolicy",
                                  "MutatingWebhookConfiguration", "Service", "Ingress", "Route"};

bool OpenShift(const std::string& kind) { return kind == "DeploymentConfig" || kind == "Route"; }

class DeleteKind : public Delete, public ::testing::WithParamInterface<std::string> {};

// Gone at the first look: success without a pause, one delete and one list by name.
TEST_P(DeleteKind, GoneAtOnce) {
    const KindCase& k = KindNamed(GetParam());
    const std::string space = ns("delnow");
    const std::string name = Make(k, space);
    cluster().settle();
    const long since = Cluster().lastRequest();
    // A cluster-scoped kind ignores the namespace it is given.
    CYmError e = K8sUtils::Delete(k8s_meta_t(name, k.kind, space));
    EXPECT_FALSE(e.IsError()) << k.kind << ": " << Text(e);
    EXPECT_FALSE(Exists(ObjectPath(k, name, space))) << k.kind;
    // A pod ends its grace period first.
    const auto pauses = Growth(m_sleeps, 2000);
    EXPECT_TRUE(pauses.grows) << k.kind;
    EXPECT_LE(pauses.waits, 1u) << k.kind;
    if (k.kind != "Pod") {
        EXPECT_EQ(pauses.count, 0u) << k.kind;
    }

    const auto deletes = RequestsTo(since, "DELETE", ObjectPath(k, name, space));
    ASSERT_EQ(deletes.size(), 1u) << k.kind << "\n" << RequestsText(since);
    // The OpenShift deletes carry their required options body; the others send none.
    EXPECT_EQ(deletes[0].contentType.empty(), !OpenShift(k.kind)) << k.kind << ": " << deletes[0].contentType;
    EXPECT_EQ(deletes[0].query, "") << k.kind;
    const auto lists = RequestsTo(since, "GET", CollectionPath(k, space));
    EXPECT_EQ(lists.size(), pauses.count + 1) << k.kind << "\n" << RequestsText(since);
    for (const auto& l : lists) EXPECT_EQ(DecodedQuery(l), "fieldSelector=metadata.name=" + name) << k.kind;
}

// Never gone (the linger switch): the time-out after the template's budget, with the
// object's state where it reports one.
TEST_P(DeleteKind, NeverGone) {
    const KindCase& k = KindNamed(GetParam());
    const std::string space = ns("delnever");
    const std::string name = Make(k, space);
    cluster().settle();
    cluster().linger(k.kind, k.namespaced ? space : "", name, -1);
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::Delete(k8s_meta_t(name, k.kind, space));
    const std::string text = Text(e);
    EXPECT_TRUE(e.IsError()) << k.kind;
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << k.kind;
    EXPECT_TRUE(Contains(text, "Wait for deletion timedout for resource [" + name + "].")) << text;
    const bool long_ = k.namespaced && !OpenShift(k.kind);
    const auto& wait = long_ || k.kind == "MutatingWebhookConfiguration" ? kNamespacedWait : kClusterWait;
    EXPECT_EQ(PauseLengths(m_sleeps), wait) << k.kind;
    EXPECT_EQ(RequestsTo(since, "GET", CollectionPath(k, space)).size(), wait.size() + 1) << k.kind;

    // What the object still listed says of itself.
    const bool conditions = k.kind == "Pod" || k.kind == "Deployment" || k.kind == "StatefulSet" ||
                            k.kind == "DaemonSet" || k.kind == "DeploymentConfig" ||
                            k.kind == "PersistentVolumeClaim";
    if (k.kind == "Namespace") {
        EXPECT_TRUE(Contains(text, "current state [Terminating].")) << text;
    } else if (k.kind == "PersistentVolume") {
        EXPECT_TRUE(Contains(text, "current state [Available].") || Contains(text, "current state [Bound].") ||
                    Contains(text, "current state [Released]."))
            << text;
    } else if (conditions) {
        // Where the status holds conditions, the last one as JSON.
        const web::json::value live = Cluster().api("GET", ObjectPath(k, name, space));
        const bool has = live.has_field("status") && live.at("status").has_field("conditions") &&
                         live.at("status").at("conditions").size() > 0;
        EXPECT_EQ(Contains(text, "current state [{"), has) << text;
        if (has) {
            const auto& list = live.at("status").at("conditions").as_array();
            const std::string type = list.at(list.size() - 1).at("type").as_string();
            EXPECT_TRUE(Contains(text, "\"type\":\"" + type + "\"")) << text;
        }
    } else {
        EXPECT_FALSE(Contains(text, "current state")) << text;
    }
    cluster().releaseLingering();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteKind, ::testing::ValuesIn(kDeletable),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A pod without conditions that never goes: the time-out without a state line.
TEST_F(Delete, PodWithoutConditions) {
    const std::string space = ns("delnocond");
    cluster().paceManually("pods");
    const std::string pod = Make(KindNamed("Pod"), space);
    cluster().settle();
    PatchStatus("pod/" + pod, space, R"({"status":{"conditions":null}})");
    cluster().linger("Pod", space, pod, -1);
    CYmError e = K8sUtils::Delete(k8s_meta_t(pod, "Pod", space));
    EXPECT_TRUE(Contains(Text(e), "Wait for deletion timedout for resource [" + pod + "].")) << Text(e);
    EXPECT_FALSE(Contains(Text(e), "current state")) << Text(e);
}

struct SlowCase {
    const char* kind;
    const char* category;  // controller pacing that holds the deletion back
};

// Gone after some looks: a pod ending its grace period, a namespace emptied.
TEST_F(Delete, GoneAfterSomePolls) {
    for (const auto& c : {SlowCase{"Pod", "terminate"}, SlowCase{"Namespace", "deletion"}}) {
        const KindCase& k = KindNamed(c.kind);
        const std::string space = ns("delslow");
        const std::string name = k.kind == "Namespace" ? space : Make(k, space);
        if (k.kind == "Namespace") Make(KindNamed("ConfigMap"), space);
        cluster().settle();
        cluster().paceByRequests(c.category, 5);
        m_sleeps.clear();
        CYmError e = K8sUtils::Delete(k8s_meta_t(name, k.kind, space));
        EXPECT_FALSE(e.IsError()) << c.kind << ": " << Text(e);
        const auto pauses = Growth(m_sleeps, 2000);
        EXPECT_GE(pauses.count, 1u) << c.kind << ": still listed at the first look";
        EXPECT_LE(pauses.count, 8u) << c.kind;
        EXPECT_TRUE(pauses.grows) << c.kind;
        EXPECT_EQ(pauses.waits, 1u) << c.kind;
        EXPECT_FALSE(Exists(ObjectPath(k, name, space))) << c.kind;
        cluster().paceImmediate(c.category);
    }
}

// A missing object is an error: the server refuses the delete; no pause, no list.
TEST_F(Delete, MissingObject) {
    const std::string space = ns("delmissing");
    for (const std::string& kind : kDeletable) {
        const KindCase& k = KindNamed(kind);
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::Delete(k8s_meta_t("nq-missing-object", kind, space));
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << kind;
        EXPECT_TRUE(Contains(Text(e), "Delete Api failed for [nq-missing-object].")) << kind << ": " << Text(e);
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << kind;
        EXPECT_EQ(RequestsTo(since, "GET", CollectionPath(k, space)).size(), 0u) << kind;
        EXPECT_EQ(RequestsTo(since, "DELETE", ObjectPath(k, "nq-missing-object", space)).size(), 1u)
            << kind << "\n"
            << RequestsText(since);
    }
}

// A list that fails at the second look ends the wait with an error at once, without state.
TEST_F(Delete, ListFailsDuringTheWait) {
    const std::string space = ns("dellistfail");
    const KindCase& k = KindNamed("Pod");
    const std::string pod = Make(k, space);
    cluster().settle();
    cluster().linger("Pod", space, pod, -1);
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = CollectionPath(k, space);
    fault.nth = 2;
    fault.status = 500;
    Cluster().addFault(fault);
    CYmError e = K8sUtils::Delete(k8s_meta_t(pod, "Pod", space));
    EXPECT_TRUE(Contains(Text(e), "Delete Api failed for [" + pod + "]. (server: injected fault (500))")) << Text(e);
    EXPECT_FALSE(Contains(Text(e), "current state")) << Text(e);
    EXPECT_EQ(PauseLengths(m_sleeps), std::vector<uint32_t>{250});
}

TEST_F(Delete, DeleteCallFails) {
    const std::string space = ns("delfail");
    const KindCase& k = KindNamed("ConfigMap");
    const std::string name = Make(k, space);
    nqtest::Fault fault;
    fault.method = "DELETE";
    fault.path = ObjectPath(k, name, space);
    fault.status = 503;
    fault.message = "the server is currently unable to handle the request";
    Cluster().addFault(fault);
    CYmError e = K8sUtils::Delete(k8s_meta_t(name, "ConfigMap", space));
    EXPECT_TRUE(Contains(Text(e), "Delete Api failed for [" + name + "]. (server: " + fault.message + ")")) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
    EXPECT_TRUE(Exists(ObjectPath(k, name, space)));
}

// Kinds the deletion refuses before any call, some of them known to the probe.
TEST_F(Delete, UnsupportedKinds) {
    for (const char* kind : {"Role", "RoleBinding", "ClusterRole", "ClusterRoleBinding", "CustomResourceDefinition",
                             "VolumeSnapshotContent", "VolumeSnapshotClass", "pod", "HelmChartRelease", "Helmchart",
                             "", "Label", "crd"}) {
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::Delete(k8s_meta_t("x", kind, "default"));
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << kind;
        EXPECT_TRUE(Contains(Text(e), std::string("unsupported type [") + kind + "].")) << Text(e);
        EXPECT_EQ(Cluster().requests(since).size(), 0u) << kind;
        EXPECT_EQ(m_sleeps.pauses().size(), 0u) << kind;
    }
}

struct AddressCase {
    const char* kind;
    const char* name;
    const char* ns;
};

// A delete without a name, or without the namespace of a namespaced kind, would address the
// whole collection: refused with errno 22 before any call.
TEST_F(Delete, WithoutAddress) {
    const AddressCase cases[] = {
        {"Pod", "", "default"},         {"Pod", "p", ""},
        {"ConfigMap", "", ""},          {"Namespace", "", ""},
        {"PersistentVolume", "", "x"},  {"StorageClass", "", ""},
        {"MutatingWebhookConfiguration", "", ""},
        {"Route", "r", ""},             {"DeploymentConfig", "", "default"},
        {"VolumeSnapshot", "", "default"}, {"VolumeSnapshot", "s", ""},
        {"Ingress", "i", ""},           {"HelmChart", "", "default"},
        {"HelmChart", "release", ""},   {"crd-things.example.com", "", "default"},
        {"crd-things.example.com", "t", ""},
    };
    for (const auto& c : cases) {
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::Delete(k8s_meta_t(c.name, c.kind, c.ns));
        const std::string what = std::string(c.kind) + " [" + c.name + "] in [" + c.ns + "]";
        EXPECT_TRUE(e.IsError()) << what;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << what << ": " << Text(e);
        EXPECT_EQ(Cluster().requests(since).size(), 0u) << what << "\n" << RequestsText(since);
    }
}

// The webhook configuration is cluster-scoped: the namespace it is given reaches no call.
TEST_F(Delete, WebhookConfigurationIgnoresNamespace) {
    const KindCase& k = KindNamed("MutatingWebhookConfiguration");
    const std::string name = Make(k, "");
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::Delete(k8s_meta_t(name, k.kind, "some-namespace"));
    EXPECT_FALSE(e.IsError()) << Text(e);
    for (const auto& r : Cluster().requests(since))
        EXPECT_FALSE(Contains(r.path, "some-namespace")) << r.method << " " << r.path;
}

TEST_F(Delete, IngressThroughV1beta1WhereV1IsNotServed) {
    const std::string space = ns("deling");
    const KindCase& k = KindNamed("Ingress");
    const std::string name = Make(k, space);
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/apis/networking.k8s.io/v1/?";
    fault.status = 404;
    fault.times = -1;
    Cluster().addFault(fault);
    // A connection learns what is served once: connect anew to meet the older cluster.
    nqtest::ConnectLibrary("v1");
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::Delete(k8s_meta_t(name, "Ingress", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    const std::string beta = "/apis/networking.k8s.io/v1beta1/namespaces/" + space + "/ingresses";
    EXPECT_EQ(RequestsTo(since, "DELETE", beta + "/" + name).size(), 1u) << RequestsText(since);
    EXPECT_EQ(RequestsTo(since, "GET", beta).size(), 1u) << RequestsText(since);
    EXPECT_FALSE(Exists(ObjectPath(k, name, space)));
}

// ---- the templates themselves ----

namespace model = io::kubernetes::client::model;

// The object handed back: set to the first object still listed on a time-out only.
TEST_F(Delete, TemplatesHandBackTheObjectStillListed) {
    const std::string space = ns("deltpl");
    const KindCase& cm = KindNamed("ConfigMap");
    const auto del = K8S_CALL(core_v1_api, deleteNamespacedConfigMap);
    const auto list = Listing(K8S_CALL(core_v1_api, listNamespacedConfigMap));

    // Gone: nothing handed back.
    std::shared_ptr<model::ConfigMapV1> out;
    CYmError e = K8sUtils::DeleteNamespaced(k8s_meta_t(Make(cm, space), "ConfigMap", space), del, list, out);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(out);

    // Never gone: the object as the last list gave it.
    const std::string stuck = Make(cm, space);
    cluster().linger("ConfigMap", space, stuck, -1);
    m_sleeps.clear();
    e = K8sUtils::DeleteNamespaced(k8s_meta_t(stuck, "ConfigMap", space), del, list, out);
    EXPECT_TRUE(Contains(Text(e), "Wait for deletion timedout for resource [" + stuck + "].")) << Text(e);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getMetadata()->getName(), stuck);
    EXPECT_FALSE(out->getMetadata()->getDeletionTimestamp().empty()) << "seen as it lingers";
    EXPECT_EQ(PauseLengths(m_sleeps), kNamespacedWait);

    // A list that fails: untouched.
    cluster().releaseLingering();
    const std::string other = Make(cm, space);
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = CollectionPath(cm, space);
    fault.status = 500;
    Cluster().addFault(fault);
    std::shared_ptr<model::ConfigMapV1> untouched;
    e = K8sUtils::DeleteNamespaced(k8s_meta_t(other, "ConfigMap", space), del, list, untouched);
    EXPECT_TRUE(Contains(Text(e), "Delete Api failed for [" + other + "].")) << Text(e);
    EXPECT_FALSE(untouched);
}

TEST_F(Delete, ClusterTemplateHandsBackTheNamespace) {
    const std::string space = ns("deltplns");
    Make(KindNamed("ConfigMap"), space);
    cluster().linger("Namespace", "", space, -1);
    std::shared_ptr<model::NamespaceV1> out;
    CYmError e = K8sUtils::Delete(k8s_meta_t(space, "Namespace", "ignored"), K8S_CALL(core_v1_api, deleteNamespace),
                                  Listing(K8S_CALL(core_v1_api, listNamespace)), out);
    EXPECT_TRUE(Contains(Text(e), "Wait for deletion timedout for resource [" + space + "].")) << Text(e);
    EXPECT_FALSE(Contains(Text(e), "current state")) << "the templates add no state: " << Text(e);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->getStatus());
    EXPECT_EQ(out->getStatus()->getPhase(), "Terminating");
    EXPECT_EQ(PauseLengths(m_sleeps), kClusterWait);
}

// ---- snapshots ----

std::string MakeClaim(const std::string& space) {
    const std::string claim = Make(KindNamed("PersistentVolumeClaim"), space);
    Cluster().settle();
    return claim;
}

std::string MakeSnapshot(const std::string& space, const std::string& claim) {
    const std::string name = Unique("vs");
    Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots",
           R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":")" + name +
               R"("},"spec":{"source":{"persistentVolumeClaimName":")" + claim + R"("}}})");
    Cluster().settle();
    return name;
}

std::string BoundContent(const std::string& space, const std::string& snapshot) {
    const auto vs = Cluster().api("GET", "/apis/snapshot.storage.k8s.io/v1/namespaces/" + space +
                                             "/volumesnapshots/" + snapshot);
    return vs.at("status").at("boundVolumeSnapshotContentName").as_string();
}

std::string ContentPath(const std::string& version, const std::string& content) {
    return "/apis/snapshot.storage.k8s.io/" + version + "/volumesnapshotcontents/" + content;
}

class DeleteSnapshot : public Delete, public ::testing::WithParamInterface<std::string> {
protected:
    std::string version() const { return GetParam(); }
    std::string snapshotPath(const std::string& space, const std::string& name) const {
        return "/apis/snapshot.storage.k8s.io/" + version() + "/namespaces/" + space + "/volumesnapshots/" + name;
    }
};

// A content retained by its policy goes with its snapshot, after it.
TEST_P(DeleteSnapshot, TakesItsRetainedContent) {
    k8sclient::snapshotversion = version();
    const std::string space = ns("delsnap");
    const std::string snap = MakeSnapshot(space, MakeClaim(space));
    const std::string content = BoundContent(space, snap);
    Patch("volumesnapshotcontent.v1.snapshot.storage.k8s.io/" + content, "", R"({"spec":{"deletionPolicy":"Retain"}})");
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::Delete(k8s_meta_t(snap, "VolumeSnapshot", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_FALSE(Exists(snapshotPath(space, snap)));
    EXPECT_FALSE(Exists(ContentPath("v1", content))) << "the retained content is deleted too";
    const auto requests = Cluster().requests(since);
    std::vector<std::string> deletes;
    for (const auto& r : requests)
        if (r.method == "DELETE") deletes.push_back(r.path);
    ASSERT_EQ(deletes.size(), 2u) << RequestsText(since);
    EXPECT_EQ(deletes[0], snapshotPath(space, snap));
    EXPECT_EQ(deletes[1], ContentPath(version(), content));
    EXPECT_TRUE(Growth(m_sleeps, 2000).grows);
}

// A content deleted by its policy is left to the cluster; a snapshot without content has none.
TEST_P(DeleteSnapshot, LeavesOtherContents) {
    k8sclient::snapshotversion = version();
    const std::string space = ns("delsnap");
    const std::string withContent = MakeSnapshot(space, MakeClaim(space));
    const std::string withoutContent = MakeSnapshot(space, "no-such-claim");
    for (const std::string& snap : {withContent, withoutContent}) {
        const long since = Cluster().lastRequest();
        m_sleeps.clear();
        CYmError e = K8sUtils::Delete(k8s_meta_t(snap, "VolumeSnapshot", space));
        EXPECT_FALSE(e.IsError()) << snap << ": " << Text(e);
        EXPECT_EQ(CountRequests(since, "DELETE", "/volumesnapshotcontents/"), 0u) << RequestsText(since);
        EXPECT_EQ(RequestsTo(since, "DELETE", snapshotPath(space, snap)).size(), 1u) << RequestsText(since);
        EXPECT_FALSE(Exists(snapshotPath(space, snap)));
    }
}

// A snapshot that never goes: its content is not touched, its error is the state.
TEST_P(DeleteSnapshot, SnapshotNeverGone) {
    k8sclient::snapshotversion = version();
    const std::string space = ns("delsnap");
    const std::string failed = MakeSnapshot(space, "no-such-claim");
    cluster().linger("VolumeSnapshot", space, failed, -1);
    const long since = Cluster().lastRequest();
    CYmError e = K8sUtils::Delete(k8s_meta_t(failed, "VolumeSnapshot", space));
    EXPECT_TRUE(Contains(Text(e), "Wait for deletion timedout for resource [" + failed + "].")) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "current state [failed to get input parameters")) << Text(e);
    EXPECT_EQ(PauseLengths(m_sleeps), kNamespacedWait);
    EXPECT_EQ(CountRequests(since, "DELETE", "/volumesnapshotcontents/"), 0u);
}

// A retained content that never goes: the snapshot is gone, the content's wait times out.
TEST_P(DeleteSnapshot, RetainedContentNeverGone) {
    k8sclient::snapshotversion = version();
    const std::string space = ns("delsnap");
    const std::string snap = MakeSnapshot(space, MakeClaim(space));
    const std::string content = BoundContent(space, snap);
    Patch("volumesnapshotcontent.v1.snapshot.storage.k8s.io/" + content, "", R"({"spec":{"deletionPolicy":"Retain"}})");
    cluster().linger("VolumeSnapshotContent", "", content, -1);
    CYmError e = K8sUtils::Delete(k8s_meta_t(snap, "VolumeSnapshot", space));
    EXPECT_TRUE(Contains(Text(e), "Wait for deletion timedout for resource [" + content + "].")) << Text(e);
    EXPECT_FALSE(Exists(snapshotPath(space, snap)));
    // The snapshot's own wait (a few pauses at most), then the content's whole budget.
    const std::vector<uint32_t> pauses = PauseLengths(m_sleeps);
    ASSERT_GE(pauses.size(), kClusterWait.size());
    EXPECT_LE(pauses.size(), kClusterWait.size() + 3);
    EXPECT_EQ(std::vector<uint32_t>(pauses.end() - kClusterWait.size(), pauses.end()), kClusterWait);
}

INSTANTIATE_TEST_SUITE_P(Versions, DeleteSnapshot, ::testing::Values("v1", "v1beta1", "v1alpha1"));

// Without a snapshot version nothing is deleted, and that is an error.
TEST_F(Delete, SnapshotWithoutVersion) {
    const std::string space = ns("delsnapver");
    const std::string snap = MakeSnapshot(space, "no-such-claim");
    for (const char* version : {"", "v9"}) {
        k8sclient::snapshotversion = version;
        const long since = Cluster().lastRequest();
        CYmError e = K8sUtils::Delete(k8s_meta_t(snap, "VolumeSnapshot", space));
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
        EXPECT_TRUE(Contains(Text(e), std::string("invalid snapshot version ") + version)) << Text(e);
        EXPECT_EQ(Cluster().requests(since).size(), 0u);
    }
    EXPECT_TRUE(Exists("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots/" + snap));
}

}  // namespace
