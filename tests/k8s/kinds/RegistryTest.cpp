// A kind added to the registry of a test build (ExtraKinds.h: ReplicaSet, unknown to the
// library) is probed, created from a manifest, exported, waited for and deleted, with no
// other change to the library.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/standin/HostTestControl.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/kinds/ExtraKinds.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace model = io::kubernetes::client::model;

namespace {

const char kReplicaSet[] = R"(apiVersion: apps/v1
kind: ReplicaSet
metadata:
  name: saved-name
  labels: {app: extra}
spec:
  replicas: 2
  selector:
    matchLabels: {app: extra}
  template:
    metadata:
      labels: {app: extra}
    spec:
      containers:
      - name: main
        image: debian:stretch-slim
        command: ["sleep", "3600"]
)";

TEST(RegistryTest, AKindAddedToTheRegistryTakesEveryPath) {
    nqtest::TestCluster& cluster = nqtest::ConnectLibrary();
    hoststub::CaptureLog log;
    hoststub::RecordSleeps sleeps;
    const std::string ns = cluster.newNamespace("extrakind");
    const k8s_meta_t meta("web", "ReplicaSet", ns);

    bool exists = true;
    ASSERT_FALSE(K8sUtils::DoesExist(meta, exists, nullptr).IsError());
    EXPECT_FALSE(exists);

    // Created from a saved manifest, under meta's name and namespace.
    CYmError err = K8sUtils::CreateK8sObj(meta, k8s_meta_t(), kReplicaSet, true, false, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::shared_ptr<model::ModelBase> found;
    ASSERT_FALSE(K8sUtils::DoesExist(meta, exists, &found).IsError());
    EXPECT_TRUE(exists);
    auto replicaSet = std::dynamic_pointer_cast<model::TestReplicaSetV1>(found);
    ASSERT_TRUE(replicaSet);
    EXPECT_EQ(replicaSet->getSpec()->getReplicas(), 2);

    // Ready once both replicas are: seen at the first look, without a pause.
    cluster.settle();
    const long before = cluster.lastRequest();
    err = K8sUtils::WaitForReady(meta);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_TRUE(sleeps.pauses().empty());
    size_t looks = 0;
    for (const auto& r : cluster.requests(before))
        looks += r.method == "GET" && r.path == "/apis/apps/v1/namespaces/" + ns + "/replicasets";
    EXPECT_EQ(looks, 1u);

    k8s_manifests_t manifests;
    err = K8sUtils::Export({meta}, manifests);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests[0].first, ns + "`ReplicaSet`web");
    EXPECT_NE(manifests[0].second.find("kind: ReplicaSet"), std::string::npos) << manifests[0].second;
    EXPECT_EQ(manifests[0].second.find("uid:"), std::string::npos) << manifests[0].second;

    err = K8sUtils::Delete(meta);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    ASSERT_FALSE(K8sUtils::DoesExist(meta, exists, nullptr).IsError());
    EXPECT_FALSE(exists);
}

}  // namespace
