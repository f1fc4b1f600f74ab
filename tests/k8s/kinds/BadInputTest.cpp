// Input no caller should send, but some may: every call answers with an error (or skips
// what it cannot read) and never crashes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/standin/HostTestControl.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace model = io::kubernetes::client::model;

namespace {

// One bad call, with a name for the report and a closure that makes the call and returns its
// error.
struct BadCall {
    const char* name;
    std::function<CYmError()> call;
};

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const BadCall& c, std::ostream* out) { *out << c.name; }

class BadKindTest : public ::testing::TestWithParam<BadCall> {
protected:
    // Connects once for the whole suite before any case runs.
    static void SetUpTestSuite() { nqtest::ConnectLibrary(); }
    // A member, so each case gets its own instance for the length of that test.
    hoststub::CaptureLog m_log;
};

TEST_P(BadKindTest, FailsWithAnError) {
    // Only IsError is checked; the test passes on any error and fails only if the call returns
    // success.
    const CYmError err = GetParam().call();
    EXPECT_TRUE(err.IsError()) << GetParam().name;
}

// Every call gets the same name and namespace and differs only in its kind string.
k8s_meta_t Meta(const char* kind) { return k8s_meta_t("x", kind, "default"); }

// Cases are named by index because gtest names may hold only letters, digits and underscores, and
// the case names contain spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    ShortCustomResourceKinds, BadKindTest,
    ::testing::Values(
        BadCall{"ExportCR crd-", [] { rest_str_t raw; return K8sUtils::ExportCR(Meta("crd-"), raw); }},
        BadCall{"ExportCR empty", [] { rest_str_t raw; return K8sUtils::ExportCR(Meta(""), raw); }},
        BadCall{"ExportCR cr", [] { rest_str_t raw; return K8sUtils::ExportCR(Meta("cr"), raw); }},
        BadCall{"Export crd-", [] { k8s_manifests_t m; return K8sUtils::Export({Meta("crd-")}, m); }},
        BadCall{"DoesExistCR crd", [] { bool e = false; return K8sUtils::DoesExistCR(Meta("crd"), e); }},
        BadCall{"DoesExist crd-", [] { bool e = false; return K8sUtils::DoesExist(Meta("crd-"), e, nullptr); }},
        BadCall{"Delete crd-", [] { return K8sUtils::Delete(Meta("crd-")); }},
        BadCall{"DeleteCR crd", [] { return K8sUtils::DeleteCR(Meta("crd")); }},
        BadCall{"DeployApp crd-", [] { return K8sUtils::DeployApp(Meta("crd-"), "a: 1", nullptr, false); }},
        BadCall{"CreateCR crd", [] { return K8sUtils::CreateCR(Meta("crd"), "a: 1", true); }}),
    [](const ::testing::TestParamInfo<BadCall>& info) { return "Case" + std::to_string(info.index); });

// A list whose items lack what the helpers read: nothing to name them by, so they are
// passed over.
std::shared_ptr<model::PodListV1> PodsWithHoles() {
    auto list = std::make_shared<model::PodListV1>();
    list->setKind("PodList");
    auto named = std::make_shared<model::PodV1>();
    named->setMetadata(std::make_shared<model::ObjectMetaV1>());
    named->getMetadata()->setName("web");
    named->getMetadata()->setNamespace("default");
    named->getMetadata()->setLabels({{"app", "web"}});
    // A null owner reference, so the children lookup must pass it over.
    named->getMetadata()->setOwnerReferences({nullptr});
    // A null item, an item with no metadata, and one named item at index 2, which is the only item
    // a helper can read.
    list->setItems({nullptr, std::make_shared<model::PodV1>(), named});
    return list;
}

TEST(BadListTest, ItemsWithoutMetadataArePassedOver) {
    auto list = PodsWithHoles();
    std::vector<k8s_meta_t> refs;
    // Only "web" is collected; the null item and the item without metadata are skipped.
    GetK8sItemsMeta(list, refs, false);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].name, "web");

    std::vector<k8s_meta_t> labels;
    GetK8sItemsLabels(list, labels);
    ASSERT_EQ(labels.size(), 1u);
    // Labels come back as key=value in the name field.
    EXPECT_EQ(labels[0].name, "app=web");

    std::vector<k8s_meta_t> children;
    GetK8sChildrenMeta("owner", "ReplicaSet", list, children);
    // The only owner reference is null, so no item counts as a child of "owner".
    EXPECT_TRUE(children.empty());

    std::vector<k8s_meta_t> added;
    // The list form adds only the readable item.
    AddK8sItem(list, added, "Pod", added);
    EXPECT_EQ(added.size(), 1u);
    // An item without metadata and a null item both add nothing, so the count stays 1.
    AddK8sItem(std::make_shared<model::PodV1>(), "Pod", added);
    AddK8sItem(std::shared_ptr<model::PodV1>(), "Pod", added);
    EXPECT_EQ(added.size(), 1u);

    // Returns a raw pointer into the list's own item, not a copy.
    EXPECT_EQ(FindK8sItem(list, "web"), list->getItems()[2].get());
    // An empty name matches nothing, even though one item has no name at all.
    EXPECT_EQ(FindK8sItem(list, ""), nullptr);

    const std::shared_ptr<model::PodListV1> none;
    GetK8sItemsMeta(none, refs, false);
    GetK8sChildrenMeta("owner", "ReplicaSet", none, children);
    EXPECT_EQ(FindK8sItem(none, "web"), nullptr);
    // A null list adds nothing to refs and does not clear it, so the earlier single entry is still
    // there.
    EXPECT_EQ(refs.size(), 1u);
}

}  // namespace
