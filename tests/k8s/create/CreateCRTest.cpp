// Custom resources restored from their YAML, through DeployApp's "crd-" kinds and CreateCR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/create/CreateTestSupport.h"
#include "tests/k8s/create/Manifests.h"

namespace createtest {
namespace {

namespace m = manifests;
using web::json::value;

// A namespace with the Backup definition of a group of its own.
class CustomResourceTest : public CreateTest {
protected:
    // Each test gets an API group of its own, so its Backup definition cannot clash with another
    // test's. The "crd-" prefix plus the definition name is the kind that DeployApp and CreateCR
    // take.
    void SetUp() override {
        group = Unique("g") + ".example.com";
        target = ns("cr");
        const std::string crd = "backups." + group;
        ASSERT_FALSE(K8sUtils::CreateK8sObj(k8s_meta_t(crd, "CustomResourceDefinition", ""), k8s_meta_t(),
                                            Fill(m::kCrd, {{"$GROUP", group}}), false, false, false)
                         .IsError());
        kind = "crd-" + crd;
        manifest = Fill(m::kCustomResource, {{"$GROUP", group}});
    }
    // Builds the live URL of one Backup. The version defaults to v1, the version every check here
    // expects the resource at.
    std::string path(const std::string& name, const std::string& version = "v1") const {
        return "/apis/" + group + "/" + version + "/namespaces/" + target + "/backups/" + name;
    }

    std::string group, target, kind, manifest;
};

TEST_F(CustomResourceTest, QuotedScalarsComeBackAsStrings) {
    const CYmError err = K8sUtils::DeployApp(k8s_meta_t("nightly2", kind, target), manifest, nullptr, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const value live = Get(path("nightly2"));
    ASSERT_FALSE(live.is_null());
    // The live object must contain the manifest's values, with name and namespace replaced. The
    // checks below pin the types: quoted scalars stay strings, while unquoted ones come back as
    // integer and boolean.
    value expected = Typed(manifest);
    expected["metadata"]["name"] = value::string("nightly2");
    expected["metadata"]["namespace"] = value::string(target);
    EXPECT_TRUE(Subset(expected, live)) << live.serialize();
    EXPECT_TRUE(live.at("spec").at("retention").is_string());
    EXPECT_TRUE(live.at("spec").at("label").is_string());
    EXPECT_TRUE(live.at("metadata").at("labels").at("tier").is_string());
    EXPECT_TRUE(live.at("spec").at("copies").is_integer());
    EXPECT_TRUE(live.at("spec").at("enabled").is_boolean());
}

TEST_F(CustomResourceTest, SentAsYamlUnderTheTargetNameAndNamespace) {
    // Neither the manifest's name nor its namespace count; a manifest without metadata gets both.
    for (const std::string& text : {manifest, std::string("apiVersion: x/v9\nkind: Backup\nspec:\n  copies: 1\n")}) {
        const std::string name = Unique("bk");
        const long since = cluster().lastRequest();
        const CYmError err = K8sUtils::CreateCR(k8s_meta_t(name, kind, target), text, true);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_FALSE(Get(path(name)).is_null());
        // Exactly one POST, to the collection of the target namespace, and sent as YAML rather
        // than JSON.
        size_t posts = 0;
        for (const auto& r : cluster().requests(since))
            if (r.method == "POST") {
                ++posts;
                EXPECT_EQ("/apis/" + group + "/v1/namespaces/" + target + "/backups", r.path);
                EXPECT_TRUE(Contains(r.contentType, "application/yaml")) << r.contentType;
            }
        EXPECT_EQ(1u, posts);
    }
}

struct ExistingCrCase {
    const char* name;
    bool replace;
    bool garbage;    // the second manifest does not even parse
    bool recreated;
};

// Without replace, even a manifest that does not parse gives success, the same uid and no POST, so
// the existing resource is found before the manifest is read. With replace, the resource gets a
// new uid through exactly one POST.
TEST_F(CustomResourceTest, ExistingResourceIsLeftOrReplaced) {
    const std::vector<ExistingCrCase> cases = {
        {"LeftWithoutReadingTheManifest", false, true, false},
        {"Replaced", true, false, true},
    };
    for (const auto& c : cases) {
        const std::string name = Unique("bk");
        const k8s_meta_t meta(name, kind, target);
        ASSERT_FALSE(K8sUtils::CreateCR(meta, manifest, false).IsError()) << c.name;
        const value before = Get(path(name));
        const long since = cluster().lastRequest();
        const CYmError err = K8sUtils::CreateCR(meta, c.garbage ? "spec: [" : manifest, c.replace);
        EXPECT_FALSE(err.IsError()) << c.name << ": " << err.AsString();
        const value after = Get(path(name));
        ASSERT_FALSE(after.is_null()) << c.name;
        EXPECT_EQ(c.recreated, before.at("metadata").at("uid") != after.at("metadata").at("uid")) << c.name;
        // An empty path makes CountRequests count every POST after the mark.
        EXPECT_EQ(c.recreated ? 1u : 0u, CountRequests(since, "POST", "")) << c.name;
    }
}

TEST_F(CreateTest, FirstStoredVersionIsUsedWhateverTheManifestSays) {
    const std::string group = Unique("g") + ".example.com";
    const std::string target = ns("stored");
    const std::string name = "items." + group;
    // Stored first as v1, then as v1beta1: the definition lists both, v1 first, while the
    // manifest was saved as v1beta1.
    const std::string crd = Fill(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: items.$GROUP
spec:
  group: $GROUP
  scope: Namespaced
  names: {plural: items, singular: item, kind: Item}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
  - name: v1beta1
    served: true
    storage: false
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)",
                                 {{"$GROUP", group}});
    ASSERT_FALSE(K8sUtils::CreateK8sObj(k8s_meta_t(name, "CustomResourceDefinition", ""), k8s_meta_t(), crd, false,
                                        false, false)
                     .IsError());
    // The patch moves the storage flag to v1beta1. The checks below confirm that storedVersions
    // still lists v1 first, so v1 is the first stored version while v1beta1 is the one now stored.
    Kubectl("patch crd " + name + " --type=json -p '[{\"op\": \"replace\", \"path\": \"/spec/versions/0/storage\", "
            "\"value\": false}, {\"op\": \"replace\", \"path\": \"/spec/versions/1/storage\", \"value\": true}]'");
    const value stored =
        Get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" + name).at("status").at("storedVersions");
    ASSERT_EQ(2u, stored.size()) << stored.serialize();
    // Without this order the test could not tell "first stored" from "currently stored".
    ASSERT_EQ("v1", stored.at(0).as_string());
    const long since = cluster().lastRequest();
    const CYmError err = K8sUtils::CreateCR(k8s_meta_t("one", "crd-" + name, target),
                                            "apiVersion: " + group + "/v1beta1\nkind: Item\nspec:\n  size: '3'\n", false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The POST goes to v1 even though the manifest says v1beta1 and v1beta1 is now the storage
    // version.
    EXPECT_EQ(1u, CountRequests(since, "POST", "/apis/" + group + "/v1/namespaces/" + target + "/items"));
    // The quoted '3' stays a string after the round trip.
    EXPECT_EQ("3", Get("/apis/" + group + "/v1/namespaces/" + target + "/items/one").at("spec").at("size").as_string());
}

struct CrFailureCase {
    const char* name;
    const char* kind;       // "" for the test's own
    const char* manifest;   // nullptr for the test's own
    const char* faultPath;  // a GET that fails, or nullptr
    int errNo;  // 0: any
    const char* message;
};
void PrintTo(const CrFailureCase& c, std::ostream* os) { *os << c.name; }

class CrFailureTest : public CustomResourceTest, public ::testing::WithParamInterface<CrFailureCase> {};

TEST_P(CrFailureTest, FailsBeforeCreating) {
    const CrFailureCase& c = GetParam();
    if (c.faultPath) {
        nqtest::Fault fault;
        fault.method = "GET";
        // $GROUP is filled in so that the fault hits only this test's Backup list, in any
        // namespace.
        fault.path = Fill(c.faultPath, {{"$GROUP", group}});
        fault.times = -1;
        fault.status = 500;
        cluster().addFault(fault);
    }
    const long since = cluster().lastRequest();
    // An empty kind means the fixture's own "crd-" kind, and a null manifest means its own
    // manifest.
    const CYmError err =
        K8sUtils::DeployApp(k8s_meta_t("bk", *c.kind ? c.kind : kind.c_str(), target), c.manifest ? c.manifest : manifest,
                            nullptr, false);
    ASSERT_TRUE(err.IsError());
    if (c.errNo) {
        EXPECT_EQ(c.errNo, RJErrorUtil::GetErrNo(err)) << err.AsString();
    }
    EXPECT_TRUE(Contains(err.AsString(), c.message)) << err.AsString();
    // The custom resource's own result comes back without DeployApp's location.
    EXPECT_FALSE(Contains(err.AsString(), "K8sUtils::DeployApp")) << err.AsString();
    // No case may have created anything before failing.
    EXPECT_EQ(0u, CountRequests(since, "POST", ""));
}

// The failure table. "crd-" with no definition name must fail with any errno, and its empty
// message matches any text. The YAML cases share errno 22 and differ only in message: not a
// mapping, not parseable, or metadata that is a sequence.
const std::vector<CrFailureCase> kCrFailures = {
    {"UnknownDefinition", "crd-nothings.example.com", nullptr, nullptr, -1, "crd nothings.example.com not found"},
    {"NoDefinitionName", "crd-", nullptr, nullptr, 0, ""},
    {"ListFails", "", nullptr, "/apis/$GROUP/v1/namespaces/.*/backups", -1, "Api failed for cr bk"},
    {"NotAMapping", "", "- one\n- two\n", nullptr, 22, "is not a YAML mapping"},
    {"NotYaml", "", "spec: [unclosed\n", nullptr, 22, "is not valid YAML"},
    {"MetadataNotAMapping", "", "kind: Backup\nmetadata: [a]\n", nullptr, 22, "malformed metadata"},
};

INSTANTIATE_TEST_SUITE_P(CreateCR, CrFailureTest, ::testing::ValuesIn(kCrFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace createtest
