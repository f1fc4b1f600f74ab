// Manifest import into models: the text, the record overloads and the owner overload.
// The import never calls the cluster.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/K8sUtils.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/create/CreateTestSupport.h"
#include "tests/k8s/create/Manifests.h"

namespace createtest {
namespace {

namespace m = manifests;
namespace model = io::kubernetes::client::model;

// Counts newline characters plus one for any non-empty text, so "a\nb" gives 2 and "a\nb\n" gives
// 3.
size_t Lines(const std::string& text) { return text.empty() ? 0 : 1 + std::count(text.begin(), text.end(), '\n'); }

// ---- Text import ----

struct TextCase {
    const char* name;
    const char* manifest;
    int errNo;             // 0: success
    const char* message;   // part of the error
    const char* imported;  // metadata.name afterwards
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Empty and WrongType fail inside Import itself, while NotYaml fails earlier, in the conversion,
// which the different message text shows. FirstDocumentOnly shows that later documents in the text
// are ignored.
const std::vector<TextCase> kTexts = {
    {"Manifest", m::kConfigMap, 0, "", "web-config"},
    {"FirstDocumentOnly", "metadata:\n  name: first\n---\nmetadata:\n  name: second\n", 0, "", "first"},
    {"Empty", "", -1, "Import failed with unhandled exception: ", ""},
    // A pod template as the server writes it, with a null creation time.
    {"NullValue", "metadata:\n  name: x\n  creationTimestamp: null\n", 0, "", "x"},
    {"NotYaml", "metadata: [name\n", -1, "conversion failed with unhandled exception: ", ""},
    // A value of the wrong type for the field is reported, not thrown.
    {"WrongType", "metadata:\n  name: x\nimmutable: perhaps\n", -1, "Import failed with unhandled exception: ", ""},
};

// No cluster fixture is used: these tests call only the import functions.
class TextImportTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextImportTest, FillsTheModelOrSaysWhy) {
    const TextCase& c = GetParam();
    auto cm = std::make_shared<model::ConfigMapV1>();
    const CYmError err = K8sUtils::Import(c.manifest, cm);
    // A successful case checks only the imported name and returns before the error checks.
    if (c.errNo == 0) {
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(c.imported, cm->getMetadata()->getName());
        return;
    }
    EXPECT_EQ(c.errNo, RJErrorUtil::GetErrNo(err)) << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), c.message)) << err.AsString();
    EXPECT_TRUE(Contains(err.AsString(), "K8sUtils::Import")) << err.AsString();
}

INSTANTIATE_TEST_SUITE_P(Import, TextImportTest, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportTest, TypesComeFromTheSchemaNotFromTheQuotes) {
    auto deploy = std::make_shared<model::DeploymentV1>();
    ASSERT_FALSE(K8sUtils::Import(m::kDeployment, deploy).IsError());
    const web::json::value json = deploy->toJson();
    EXPECT_TRUE(json.at("spec").at("replicas").is_integer());
    EXPECT_TRUE(json.at("metadata").at("labels").at("canary").is_string());
    // maxUnavailable, maxSurge and the probe ports can be either numbers or strings, so the import
    // keeps each value's own form: 1 and 8080 stay integers, while "25%" and "http" stay strings.
    EXPECT_EQ(1, json.at("spec").at("strategy").at("rollingUpdate").at("maxUnavailable").as_integer());
    EXPECT_EQ("25%", json.at("spec").at("strategy").at("rollingUpdate").at("maxSurge").as_string());
    const auto& container = json.at("spec").at("template").at("spec").at("containers").at(0);
    EXPECT_EQ("8080", container.at("env").at(0).at("value").as_string());
    EXPECT_TRUE(container.at("securityContext").at("readOnlyRootFilesystem").is_boolean());
    EXPECT_EQ("http", container.at("livenessProbe").at("httpGet").at("port").as_string());
    EXPECT_EQ(8080, container.at("readinessProbe").at("tcpSocket").at("port").as_integer());
}

TEST(ImportTest, FieldsTheSchemaDoesNotTypeKeepTheirYamlTypes) {
    // As kubectl reads them: an unquoted scalar is what YAML makes of it, a quoted one a string.
    auto pod = std::make_shared<model::PodV1>();
    const char* manifest =
        "metadata:\n  name: p\n  labels: {tier: 5}\nspec:\n  priority: '7'\n"
        "  future: {count: 5, text: \"5\", flag: true, ratio: 0.5, none: ~}\n";
    ASSERT_FALSE(K8sUtils::Import(manifest, pod).IsError());
    const web::json::value json = pod->toJson();
    const web::json::value& future = json.at("spec").at("future");
    EXPECT_EQ(5, future.at("count").as_integer()) << json.serialize();
    EXPECT_EQ("5", future.at("text").as_string()) << json.serialize();
    EXPECT_TRUE(future.at("flag").as_bool()) << json.serialize();
    EXPECT_DOUBLE_EQ(0.5, future.at("ratio").as_double()) << json.serialize();
    EXPECT_TRUE(future.at("none").is_null()) << json.serialize();
    // Where the schema types a field, the schema decides, quoted or not.
    EXPECT_EQ("5", json.at("metadata").at("labels").at("tier").as_string()) << json.serialize();
    // The quoted '7' becomes the integer 7 because the schema types priority as an integer.
    EXPECT_EQ(7, json.at("spec").at("priority").as_integer()) << json.serialize();
}

// ---- Record overloads ----

struct RecordCase {
    const char* name;
    const char* kind;     // the record's
    bool namespaced;      // ImportNamespaced rather than Import
    const char* target;   // the record's name
    const char* ns;       // the record's namespace
    const char* expectName;
    const char* expectNs;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Import writes the record's namespace only for the exact kind "PersistentVolumeClaim"; every
// other kind, including the lower-case spelling, keeps the manifest's "shop". ImportNamespaced
// writes both the name and the namespace whatever the kind. The name is written in every case,
// even an empty one.
const std::vector<RecordCase> kRecords = {
    {"ClaimTakesNameAndNamespace", "PersistentVolumeClaim", false, "data2", "prod", "data2", "prod"},
    {"NamespaceTakesTheNameOnly", "Namespace", false, "data2", "prod", "data2", "shop"},
    {"SnapshotContentTakesTheNameOnly", "VolumeSnapshotContent", false, "data2", "prod", "data2", "shop"},
    {"KindsAreExact", "persistentvolumeclaim", false, "data2", "prod", "data2", "shop"},
    {"NamespacedTakesBoth", "ConfigMap", true, "data2", "prod", "data2", "prod"},
    {"NamespacedEvenForClusterKinds", "ClusterRole", true, "data2", "prod", "data2", "prod"},
    {"EmptyNameIsWrittenToo", "PersistentVolumeClaim", true, "", "prod", "", "prod"},
};

class RecordImportTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordImportTest, WritesTheRecordsNameAndNamespace) {
    const RecordCase& c = GetParam();
    auto pvc = std::make_shared<model::PersistentVolumeClaimV1>();
    k8s_meta_t meta(c.target, c.kind, c.ns);
    const CYmError err =
        c.namespaced ? K8sUtils::ImportNamespaced(meta, m::kPvc, pvc) : K8sUtils::Import(meta, m::kPvc, pvc);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(c.expectName, pvc->getMetadata()->getName());
    EXPECT_EQ(c.expectNs, pvc->getMetadata()->getNamespace());
    // The storage class from kPvc shows the rest of the manifest was imported along with the name.
    EXPECT_EQ("standard", pvc->getSpec()->getStorageClassName());
}

INSTANTIATE_TEST_SUITE_P(Import, RecordImportTest, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportTest, ManifestWithoutMetadataIsInvalid) {
    for (bool namespaced : {false, true}) {
        auto cm = std::make_shared<model::ConfigMapV1>();
        const k8s_meta_t meta("x", "ConfigMap", "ns");
        const std::string manifest = "apiVersion: v1\nkind: ConfigMap\ndata:\n  a: b\n";
        const CYmError err =
            namespaced ? K8sUtils::ImportNamespaced(meta, manifest, cm) : K8sUtils::Import(meta, manifest, cm);
        // Both overloads must report error number 22 for a manifest without metadata.
        EXPECT_EQ(22, RJErrorUtil::GetErrNo(err)) << err.AsString();
    }
}

TEST(ImportTest, FailureCarriesEveryOverloadsLocationInOrder) {
    auto cm = std::make_shared<model::ConfigMapV1>();
    const CYmError err = K8sUtils::ImportNamespaced(k8s_meta_t("x", "ConfigMap", "ns"), k8s_meta_t("o", "Owner", "ns"),
                                                    "metadata: [x\n", cm);
    const std::string text = err.AsString();
    ASSERT_EQ(-1, RJErrorUtil::GetErrNo(err));
    // The conversion's own entry, then the text import, the record overload, the owner overload.
    ASSERT_EQ(4u, Lines(text)) << text;
    const size_t text_import = text.find("K8sUtils::Import(const std::string&");
    const size_t record = text.find("K8sUtils::ImportNamespaced(const k8s_meta_t&, const std::string&");
    const size_t owner = text.find("K8sUtils::ImportNamespaced(const k8s_meta_t&, const k8s_meta_t&");
    EXPECT_TRUE(text.find("conversion failed") < text_import && text_import < record && record < owner) << text;
}

// ---- Owner overload ----

struct OwnerImportCase {
    const char* name;
    const char* refs;   // the manifest's ownerReferences block, "" for none
    k8s_meta_t owner;
    size_t count;       // references afterwards
    const char* firstName;
    const char* firstKind;
    const char* firstUid;
};
void PrintTo(const OwnerImportCase& c, std::ostream* os) { *os << c.name; }

// Builds an owner record in namespace "ns", with the uid set after construction.
k8s_meta_t Owner(const char* name, const char* kind, const char* uid) {
    k8s_meta_t o(name, kind, "ns");
    o.uid = uid;
    return o;
}

// Two saved references: the first is a controller reference to an App, and the second points to a
// ConfigMap.
const char* const kTwoRefs =
    "  ownerReferences:\n"
    "  - {apiVersion: example.com/v1, kind: App, name: old, uid: u-old, controller: true, blockOwnerDeletion: true}\n"
    "  - {apiVersion: v1, kind: ConfigMap, name: other, uid: u-other}\n";

// Only the first reference is repointed, taking the owner's name, kind and uid. An owner with an
// empty name changes nothing, and an empty uid is copied as it is.
const std::vector<OwnerImportCase> kOwnerImports = {
    {"NoneStaysNone", "", Owner("app", "App", "u-new"), 0, "", "", ""},
    {"FirstOfTwoRepointed", kTwoRefs, Owner("app", "App", "u-new"), 2, "app", "App", "u-new"},
    {"UnnamedOwnerChangesNothing", kTwoRefs, Owner("", "App", "u-new"), 2, "old", "App", "u-old"},
    {"EmptyUidIsCopied", kTwoRefs, Owner("app", "Backup", ""), 2, "app", "Backup", ""},
};

class OwnerImportTest : public ::testing::TestWithParam<OwnerImportCase> {};

TEST_P(OwnerImportTest, RepointsOnlyAReferenceTheManifestHad) {
    const OwnerImportCase& c = GetParam();
    std::string manifest = m::kServiceAccount;
    // Replacing zero characters inserts the block just before the annotations line, inside
    // metadata.
    manifest.replace(manifest.find("  annotations:"), 0, c.refs);
    auto sa = std::make_shared<model::ServiceAccountV1>();
    const CYmError err = K8sUtils::ImportNamespaced(k8s_meta_t("sa2", "ServiceAccount", "prod"), c.owner, manifest, sa);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ("sa2", sa->getMetadata()->getName());
    EXPECT_EQ("prod", sa->getMetadata()->getNamespace());
    auto& refs = sa->getMetadata()->getOwnerReferences();
    ASSERT_EQ(c.count, refs.size());
    // With no saved references, none are added, and the remaining checks do not apply.
    if (!c.count) return;
    EXPECT_EQ(c.firstName, refs[0]->getName());
    EXPECT_EQ(c.firstKind, refs[0]->getKind());
    EXPECT_EQ(c.firstUid, refs[0]->getUid());
    // The rest of the reference, and every further one, stay as saved.
    EXPECT_EQ("example.com/v1", refs[0]->getApiVersion());
    // apiVersion and controller come from the saved reference and are not taken from the owner.
    EXPECT_TRUE(refs[0]->getController());
    EXPECT_EQ("other", refs[1]->getName());
    EXPECT_EQ("u-other", refs[1]->getUid());
}

// Instance names come from the case names, as in the other suites of this file.
INSTANTIATE_TEST_SUITE_P(Import, OwnerImportTest, ::testing::ValuesIn(kOwnerImports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace createtest
