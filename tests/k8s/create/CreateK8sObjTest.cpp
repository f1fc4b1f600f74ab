// Creation from a saved manifest: what is left alone, re-created or replaced in place, the
// owner reference of a restored custom resource, and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/create/CreateTestSupport.h"
#include "tests/k8s/create/Manifests.h"

namespace createtest {
namespace {

namespace m = manifests;
using web::json::value;

// An empty string stands for "absent", which is why callers assert non-empty before they compare
// uids.
std::string UidOf(const std::string& path) {
    const value live = Get(path);
    return live.is_null() ? std::string() : live.at("metadata").at("uid").as_string();
}

// Counts every write after the mark. GETs, such as the probe, are left out, so zero means the
// server was not changed.
size_t Writes(long since) {
    return CountRequests(since, "POST", "") + CountRequests(since, "PUT", "") + CountRequests(since, "DELETE", "");
}

// $NS is filled with the test's namespace before use.
const char* const kConfigMapPath = "/api/v1/namespaces/$NS/configmaps/web-config";

// ---- An object that exists ----

struct ExistingCase {
    const char* name;
    const char* kind;         // what the probe is asked for
    const char* existing;     // made first, as kind `kind`, under the name `objName`
    const char* manifest;     // then handed to CreateK8sObj
    const char* path;
    bool deleteFirst;
    bool update;
    int errNo;                // 0: success
    const char* message;      // part of the error, or ""
    bool recreated;           // a new object (another uid) afterwards
    bool sends;               // any POST, PUT or DELETE at all
    // "$NAME" rows take the unique name, which their manifests also carry once filled.
    const char* objName = "web-config";
    bool clusterScoped = false;
};
void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

const char* const kBroken = "metadata: [name\n";

// Rows read: label, kind, existing manifest, manifest, path, deleteFirst, update, errNo, message,
// recreated, sends, then objName and clusterScoped where they differ.
const std::vector<ExistingCase> kExisting = {
    // Neither flag: left as it is, the manifest unread and the kind not looked at.
    {"LeftAloneEvenWithABrokenManifest", "ConfigMap", m::kConfigMap, kBroken, kConfigMapPath, false, false, 0, "",
     false, false},
    {"LeftAloneEvenOfAKindNotCreated", "PersistentVolume", m::kPersistentVolume, m::kPersistentVolume,
     "/api/v1/persistentvolumes/$NAME", false, false, 0, "", false, false, "$NAME", true},
    {"DeleteFirstMakesItAnew", "ConfigMap", m::kConfigMap, m::kConfigMap, kConfigMapPath, true, false, 0, "", true,
     true},
    {"DeleteFirstWinsOverUpdate", "ConfigMap", m::kConfigMap, m::kConfigMap, kConfigMapPath, true, true, 0, "", true,
     true},
    {"UpdateReplacesInPlace", "ConfigMap", m::kConfigMap, m::kConfigMap, kConfigMapPath, false, true, 0, "", false,
     true},
    // Nothing deletes these kinds, so nothing is created either.
    {"DeleteFirstOfARole", "Role", m::kRole, m::kRole, "/apis/rbac.authorization.k8s.io/v1/namespaces/$NS/roles/web-reader",
     true, false, -1, "unsupported type [Role].", false, false, "web-reader"},
    // What cannot be imported or created costs nothing that exists.
    {"DeleteFirstWithABrokenManifest", "ConfigMap", m::kConfigMap, kBroken, kConfigMapPath, true, false, -1,
     "conversion failed", false, false},
    {"DeleteFirstOfAKindNotCreated", "PersistentVolume", m::kPersistentVolume, m::kPersistentVolume,
     "/api/v1/persistentvolumes/$NAME", true, false, 22, "invalid kind PersistentVolume to create", false, false,
     "$NAME", true},
    // Claims and snapshots are created only: an update imports and sends nothing.
    {"UpdateOfAClaimSendsNothing", "PersistentVolumeClaim", m::kPvc, m::kPvc,
     "/api/v1/namespaces/$NS/persistentvolumeclaims/data", false, true, 0, "", false, false, "data"},
    {"UpdateOfAClaimStillImports", "PersistentVolumeClaim", m::kPvc, kBroken,
     "/api/v1/namespaces/$NS/persistentvolumeclaims/data", false, true, -1, "conversion failed", false, false,
     "data"},
    {"UpdateOfADefinitionSendsNothing", "CustomResourceDefinition", m::kCrd, kBroken,
     "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/$NAME", false, true, 0, "", false, false, "$NAME",
     true},
};

class ExistingTest : public CreateTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingTest, FlagsDecide) {
    const ExistingCase& c = GetParam();
    const std::string target = ns("existing");
    const std::string group = Unique("g") + ".example.com";
    // A definition must be named plural.group, so CRD rows use "backups." with the row's group;
    // other kinds take a unique name.
    const std::string uniqueName = std::string(c.kind) == "CustomResourceDefinition" ? "backups." + group
                                                                                      : Unique("existing");
    const std::map<std::string, std::string> values = {{"$NAME", uniqueName}, {"$NS", target}, {"$GROUP", group}};
    const std::string name = Fill(c.objName, values);
    const std::string path = Fill(c.path, values);
    // Made through a path the kind table does not govern, so every kind of the table can exist.
    KubectlCreate(Fill(c.existing, values), target);
    const std::string before = UidOf(path);
    // Every row needs a live object to start from; otherwise the uid comparison below would mean
    // nothing.
    ASSERT_FALSE(before.empty());

    const long since = cluster().lastRequest();
    const CYmError err = K8sUtils::CreateK8sObj(k8s_meta_t(name, c.kind, target), k8s_meta_t(),
                                                Fill(c.manifest, values), false, c.deleteFirst, c.update);
    if (c.errNo == 0) {
        EXPECT_FALSE(err.IsError()) << err.AsString();
    } else {
        EXPECT_EQ(c.errNo, RJErrorUtil::GetErrNo(err)) << err.AsString();
        EXPECT_TRUE(Contains(err.AsString(), c.message)) << err.AsString();
    }
    // In every row the object still exists afterwards, even where deleteFirst failed before
    // deleting.
    const std::string after = UidOf(path);
    EXPECT_FALSE(after.empty());
    if (c.recreated) {
        EXPECT_NE(before, after);
    }
    else {
        EXPECT_EQ(before, after);
    }
    // Rows that fail before sending, or that update only by importing, must show no write at all.
    EXPECT_EQ(c.sends, Writes(since) != 0);
}

INSTANTIATE_TEST_SUITE_P(CreateK8sObj, ExistingTest, ::testing::ValuesIn(kExisting),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Kinds ----

struct KindCase {
    const char* kind;
    int errNo;
    const char* message;
};

// One Pod manifest is sent under each kind. The errno tells a kind the probe does not know (-1)
// from one it knows but refuses to create (22). The lowercase "pod" shows that kind names are
// matched exactly.
TEST_F(CreateTest, KindsOutsideTheTableAreRefused) {
    const std::vector<KindCase> cases = {
        {"ReplicaSet", -1, "unsupported type [ReplicaSet]."},                   // the probe knows it not
        {"PersistentVolume", 22, "invalid kind PersistentVolume to create"},   // the probe knows it
        {"pod", -1, "unsupported type [pod]."},                                 // kinds are exact
    };
    const std::string target = ns("kinds");
    for (const auto& c : cases) {
        const long since = cluster().lastRequest();
        const CYmError err =
            K8sUtils::CreateK8sObj(k8s_meta_t(Unique("x"), c.kind, target), k8s_meta_t(), m::kPod, false, false, false);
        EXPECT_EQ(c.errNo, RJErrorUtil::GetErrNo(err)) << c.kind << ": " << err.AsString();
        EXPECT_TRUE(Contains(err.AsString(), c.message)) << c.kind << ": " << err.AsString();
        EXPECT_EQ(0u, Writes(since)) << c.kind;
    }
}

// ---- Update in place ----

TEST_F(CreateTest, UpdateCarriesTheLiveVersionWhateverTheManifestSays) {
    const std::string target = ns("update");
    const k8s_meta_t meta("web-config", "ConfigMap", target);
    ASSERT_FALSE(K8sUtils::CreateK8sObj(meta, k8s_meta_t(), m::kConfigMap, false, false, false).IsError());
    const value before = Get(Fill(kConfigMapPath, {{"$NS", target}}));
    // A manifest saved long ago: an old resourceVersion and other data.
    std::string saved = m::kConfigMap;
    // Inserting with length 0 puts a stale resourceVersion line before the labels.
    saved.replace(saved.find("  labels:"), 0, "  resourceVersion: \"1\"\n");
    // 16 is the length of "mode: production".
    saved.replace(saved.find("mode: production"), 16, "mode: staging");
    const CYmError err = K8sUtils::CreateK8sObj(meta, k8s_meta_t(), saved, false, false, true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const value after = Get(Fill(kConfigMapPath, {{"$NS", target}}));
    // Same uid means replaced in place. A new resourceVersion together with the new data shows
    // that the stale "1" caused no conflict, because the live version was sent instead.
    EXPECT_EQ(before.at("metadata").at("uid"), after.at("metadata").at("uid"));
    EXPECT_NE(before.at("metadata").at("resourceVersion"), after.at("metadata").at("resourceVersion"));
    EXPECT_EQ("staging", after.at("data").at("mode").as_string());
}

TEST_F(CreateTest, UpdateOfAnObjectChangedSinceTheProbeFailsAndTheNextCallSucceeds) {
    const std::string target = ns("stale");
    const k8s_meta_t meta("web-config", "ConfigMap", target);
    const std::string path = Fill(kConfigMapPath, {{"$NS", target}});
    ASSERT_FALSE(K8sUtils::CreateK8sObj(meta, k8s_meta_t(), m::kConfigMap, false, false, false).IsError());
    // The replace is held at the server's door while someone else changes the object.
    nqtest::Fault hold;
    hold.method = "PUT";
    hold.path = path;
    // Holding the PUT for three seconds leaves time to change the object after the probe has read
    // its version.
    hold.delaySeconds = 3;
    cluster().addFault(hold);
    const long since = cluster().lastRequest();
    CYmError err;
    // err is written by the thread and read only after join.
    std::thread restore([&] { err = K8sUtils::CreateK8sObj(meta, k8s_meta_t(), m::kConfigMap, false, false, true); });
    while (CountRequests(since, "PUT", path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Changed through the API at once: a kubectl started here could take longer than the hold on a
    // loaded machine, and the replace would then pass before the change.
    value live = cluster().api("GET", path);
    live["metadata"]["labels"]["changed"] = value::string("yes");
    int code = 0;
    cluster().api("PUT", path, live, &code);
    EXPECT_EQ(200, code) << live.serialize();
    restore.join();
    // The error keeps the create message with the manifest's head and adds the server's conflict
    // reason after it.
    EXPECT_EQ(22, RJErrorUtil::GetErrNo(err)) << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), "create api failed for name: web-config namespace: " + target +
                                             " config : apiVersion: v1"))
        << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), " (server: Operation cannot be fulfilled on configmaps \"web-config\": the "
                                         "object has been modified"))
        << err.AsString();
    // The retry probes again, takes the fresh version and succeeds.
    cluster().clearFaults();
    err = K8sUtils::CreateK8sObj(meta, k8s_meta_t(), m::kConfigMap, false, false, true);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    // The replace carries the manifest: the label set meanwhile is gone.
    EXPECT_FALSE(Get(path).at("metadata").at("labels").has_field("changed"));
}

TEST_F(CreateTest, AbsentObjectIsCreatedEvenWhenUpdateIsAsked) {
    const std::string target = ns("absent");
    const long since = cluster().lastRequest();
    ASSERT_FALSE(K8sUtils::CreateK8sObj(k8s_meta_t("web-config", "ConfigMap", target), k8s_meta_t(), m::kConfigMap,
                                        false, false, true)
                     .IsError());
    // update=true does not stop creation: one POST to the collection and no PUT.
    EXPECT_EQ(1u, CountRequests(since, "POST", "/configmaps"));
    EXPECT_EQ(0u, CountRequests(since, "PUT", ""));
}

TEST_F(CreateTest, ReplacedServiceKeepsItsClusterIP) {
    const std::string target = ns("svc");
    const k8s_meta_t meta("web", "Service", target);
    ASSERT_FALSE(K8sUtils::CreateK8sObj(meta, k8s_meta_t(), m::kService, false, false, false).IsError());
    const std::string path = "/api/v1/namespaces/" + target + "/services/web";
    const std::string ip = Get(path).at("spec").at("clusterIP").as_string();
    std::string saved = m::kService;
    // Inserting with length 0 adds a saved clusterIP line before the type.
    saved.replace(saved.find("  type: ClusterIP"), 0, "  clusterIP: 10.96.250.250\n");
    // 9 is the length of "port: 80\n".
    saved.replace(saved.find("port: 80\n"), 9, "port: 8080\n");
    const CYmError err = K8sUtils::CreateK8sObj(meta, k8s_meta_t(), saved, false, false, true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const value live = Get(path);
    // The live clusterIP survives the replace while the port change is applied.
    EXPECT_EQ(ip, live.at("spec").at("clusterIP").as_string());
    EXPECT_EQ(8080, live.at("spec").at("ports").at(0).at("port").as_integer());
}

// The accounts of the namespace the binding was saved from (its own, shop) are the target's;
// one of a third namespace stays that namespace's, and a user stays of no namespace.
TEST_F(CreateTest, BindingSubjectsFollowOnReplaceToo) {
    const std::string target = ns("rb");
    const k8s_meta_t meta("web-reader", "RoleBinding", target);
    KubectlCreate(m::kRoleBinding, target);
    // The appended lines become a third subject only if the saved binding ends with its subjects
    // list.
    const std::string saved =
        std::string(m::kRoleBinding) + "- kind: ServiceAccount\n  name: agent\n  namespace: other\n";
    ASSERT_FALSE(K8sUtils::CreateK8sObj(meta, k8s_meta_t(), saved, false, false, true).IsError());
    const value live = Get("/apis/rbac.authorization.k8s.io/v1/namespaces/" + target + "/rolebindings/web-reader");
    std::map<std::string, std::string> namespaces;
    for (const auto& subject : live.at("subjects").as_array())
        namespaces[subject.at("name").as_string()] =
            subject.has_field("namespace") ? subject.at("namespace").as_string() : "<none>";
    const std::map<std::string, std::string> expected = {{"web-sa", target}, {"jane", "<none>"}, {"agent", "other"}};
    EXPECT_EQ(namespaces, expected) << live.serialize();
}

// ---- Owner references ----

struct OwnerCase {
    const char* name;
    bool update;
    bool ownerNamed;
    bool manifestOwned;
    bool expectRef;  // the object carries a reference to the owner afterwards
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

const std::vector<OwnerCase> kOwners = {
    {"CreateSendsNone", false, true, true, false},
    {"ReplacePointsTheFirstAtTheOwner", true, true, true, true},
    {"ReplaceAddsNoneTheManifestLacked", true, true, false, false},
    {"UnnamedOwnerChangesNothing", true, false, true, false},
};

class OwnerTest : public CreateTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerTest, OnlyTheReplaceCarriesTheRestoredOwner) {
    const OwnerCase& c = GetParam();
    const std::string target = ns("owner");
    // The restored application's owner (a custom resource in a real restore).
    const value owner = Post("/api/v1/namespaces/" + target + "/configmaps", R"({"metadata": {"name": "app"}})");
    k8s_meta_t ownerMeta("app", "ConfigMap", target);
    ownerMeta.uid = owner.at("metadata").at("uid").as_string();
    // The uid stays set while the name is cleared, so this case shows that a name is what the
    // replace needs.
    if (!c.ownerNamed) ownerMeta.name.clear();
    std::string manifest = m::kServiceAccount;
    if (c.manifestOwned)
        manifest.replace(manifest.find("  annotations:"), 0,
                         "  ownerReferences:\n  - apiVersion: v1\n    kind: ConfigMap\n    name: app-of-old\n"
                         "    uid: 00000000-0000-0000-0000-000000000000\n"
                         "  - apiVersion: v1\n    kind: ConfigMap\n    name: app\n    uid: " +
                             ownerMeta.uid + "\n");
    const k8s_meta_t meta("web-sa", "ServiceAccount", target);
    // The first pass creates what is missing, the second replaces everything.
    ASSERT_FALSE(K8sUtils::CreateK8sObj(meta, ownerMeta, manifest, false, false, false).IsError());
    if (c.update) {
        const CYmError err = K8sUtils::CreateK8sObj(meta, ownerMeta, manifest, false, false, true);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }
    const value live = Get("/api/v1/namespaces/" + target + "/serviceaccounts/web-sa");
    const value& metadata = live.at("metadata");
    // Without a re-pointed reference there are two outcomes. A replace sends the manifest's
    // references as they are, so the first still names "app-of-old". Otherwise the object carries
    // none at all.
    if (!c.expectRef) {
        if (c.update && c.manifestOwned)  // sent as the manifest had them, never re-pointed
            EXPECT_EQ("app-of-old", metadata.at("ownerReferences").at(0).at("name").as_string());
        else {
            EXPECT_FALSE(metadata.has_field("ownerReferences")) << live.serialize();
        }
        return;
    }
    // Both references are kept, and the first now names the live owner in every field.
    const value& refs = metadata.at("ownerReferences");
    ASSERT_EQ(2u, refs.size());
    EXPECT_EQ("app", refs.at(0).at("name").as_string());
    EXPECT_EQ("ConfigMap", refs.at(0).at("kind").as_string());
    EXPECT_EQ(ownerMeta.uid, refs.at(0).at("uid").as_string());
    EXPECT_EQ("v1", refs.at(0).at("apiVersion").as_string());
}

INSTANTIATE_TEST_SUITE_P(CreateK8sObj, OwnerTest, ::testing::ValuesIn(kOwners),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures ----

struct FailedSendCase {
    const char* kind;
    const char* manifest;
    const char* collection;
    bool manifestInMessage;
};

TEST_F(CreateTest, FailedSendNamesTheObjectAndLeavesSecretsOut) {
    const std::vector<FailedSendCase> cases = {
        {"ConfigMap", m::kConfigMap, "/configmaps", true},
        {"Secret", m::kSecret, "/secrets", false},
    };
    for (const auto& c : cases) {
        const std::string target = ns("failed");
        nqtest::Fault fault;
        fault.method = "POST";
        // ".*" lets the fault match the collection in whichever namespace the loop makes.
        fault.path = ".*" + std::string(c.collection);
        fault.status = 403;
        // A webhook that quotes what it refused: the server's reason, Secret values blotted out.
        fault.message = "admission webhook \"vault.example.com\" denied the request: YWRtaW4= (admin) is weak";
        cluster().addFault(fault);
        const CYmError err =
            K8sUtils::CreateK8sObj(k8s_meta_t("obj", c.kind, target), k8s_meta_t(), c.manifest, false, false, false);
        cluster().clearFaults();
        const std::string text = err.AsString();
        EXPECT_EQ(22, RJErrorUtil::GetErrNo(err)) << text;
        // For a ConfigMap the manifest follows "config : ". For a Secret nothing does, so the
        // server part comes straight after.
        const std::string head = "create api failed for name: obj namespace: " + target + " config : ";
        EXPECT_TRUE(Contains(text, head + (c.manifestInMessage ? "apiVersion: v1" : " (server: "))) << text;
        // For a Secret the quoted words in the server's reason come back as "***", and the loop
        // below asserts that none of the data values, the "data:" key or the quoted words appear.
        const std::string reason = c.manifestInMessage ? fault.message
                                                       : "admission webhook \"vault.example.com\" denied the "
                                                         "request: *** (***) is weak";
        EXPECT_TRUE(Contains(text, " (server: " + reason + ")")) << text;
        if (!c.manifestInMessage) {
            for (const char* secret : {"YWRtaW4=", "czPovpF6APOctKUy", "data:", "admin"}) {
                EXPECT_FALSE(Contains(text, secret)) << text;
            }
        }
    }
}

// A create the server refuses fails with the server's own reason after the message, whichever
// path sent it.
TEST_F(CreateTest, RefusedCreateSaysWhy) {
    const std::string target = ns("refused");
    const std::string invalid = "is invalid: spec.replicas: Invalid value: -1: must be greater than or equal to 0";
    std::string negative = m::kDeployment;
    // 11 is the length of "replicas: 2". A negative count is what the server refuses as invalid.
    negative.replace(negative.find("replicas: 2"), 11, "replicas: -1");
    CYmError err = K8sUtils::CreateK8sObj(k8s_meta_t("bad", "Deployment", target), k8s_meta_t(), negative, false,
                                          false, false);
    EXPECT_TRUE(Contains(err.AsString(), "create api failed for name: bad namespace: " + target))
        << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), " (server: Deployment.apps \"bad\" " + invalid + ")")) << err.AsString();

    auto typed = std::make_shared<io::kubernetes::client::model::DeploymentV1>();
    // The typed path imports first and then creates through CreateDeployment. Its message head
    // differs from CreateK8sObj's, but the server's reason is appended the same way.
    ASSERT_FALSE(K8sUtils::ImportNamespaced(k8s_meta_t("typed", "Deployment", target), negative, typed).IsError());
    std::shared_ptr<io::kubernetes::client::model::DeploymentV1> out;
    err = K8sUtils::CreateDeployment(k8s_meta_t("typed", "Deployment", target), typed, out, false);
    EXPECT_TRUE(Contains(err.AsString(), "Create Api failed for namespace " + target + " config {")) << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), " (server: Deployment.apps \"typed\" " + invalid + ")")) << err.AsString();

    // Values Go cannot decode: the reason says so, and never shows the data.
    std::string secret = m::kSecret;
    // 16 is the length of the encoded value. Putting "!" into it makes data the server cannot
    // decode as base64.
    secret.replace(secret.find("czPovpF6APOctKUy"), 16, "czNjcjN0!ZhbHVl");
    err = K8sUtils::CreateK8sObj(k8s_meta_t("creds", "Secret", target), k8s_meta_t(), secret, false, false, false);
    EXPECT_TRUE(Contains(err.AsString(), " (server: Secret in version \"v1\" cannot be handled as a Secret: illegal "
                                         "base64 data at input byte 8)"))
        << err.AsString();
    // No encoded value of the Secret may appear in the error, the broken one included.
    for (const char* value : {"YWRtaW4=", "czNjcjN0!ZhbHVl", "NTQzMg=="}) EXPECT_FALSE(Contains(err.AsString(), value));
}

TEST_F(CreateTest, ManifestWithoutMetadataIsRefusedBeforeAnyChange) {
    const std::string target = ns("nometa");
    const long since = cluster().lastRequest();
    const CYmError err = K8sUtils::CreateK8sObj(k8s_meta_t("x", "ConfigMap", target), k8s_meta_t(),
                                                "apiVersion: v1\nkind: ConfigMap\ndata:\n  a: b\n", false, false, false);
    EXPECT_EQ(22, RJErrorUtil::GetErrNo(err)) << err.AsString();
    EXPECT_EQ(0u, Writes(since));
}

}  // namespace
}  // namespace createtest
