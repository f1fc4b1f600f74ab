// The cluster's default storage class is learnt once per process: the first class marked
// exactly "true", in list order, of the first cluster that has one.
#include <gtest/gtest.h>

#include <string>

#include "tests/k8s/connect/ConnectTestSupport.h"

namespace {

using namespace connecttest;

// Posts one storage class. A null isDefault sends no annotations object at all; any other string
// is sent unchanged as the default-class annotation, so "True" and "true" reach the server as
// written. ASSERT_EQ in this void helper ends only the helper, so the test goes on after a failed
// create.
void MakeClass(const nqtest::TestCluster& cluster, const std::string& name, const char* isDefault) {
    web::json::value body = web::json::value::object();
    body["metadata"] = web::json::value::object();
    body["metadata"]["name"] = web::json::value::string(name);
    if (isDefault) {
        body["metadata"]["annotations"] = web::json::value::object();
        body["metadata"]["annotations"]["storageclass.kubernetes.io/is-default-class"] = web::json::value::string(isDefault);
    }
    body["provisioner"] = web::json::value::string("example.com/none");
    int code = 0;
    auto out = cluster.api("POST", "/apis/storage.k8s.io/v1/storageclasses", body, &code);
    ASSERT_EQ(code, 201) << out.serialize();
}

TEST(DefaultClass, FirstExactlyTrueOnceForTheProcess) {
    hoststub::CaptureLog log;
    nqtest::ClusterOptions options;
    options.extraArgs = {"--bare"};
    nqtest::TestCluster bare(options);
    MakeClass(bare, "a-marked-capital", "True");
    MakeClass(bare, "b-plain", nullptr);
    MakeClass(bare, "c-first", "true");
    MakeClass(bare, "d-second", "true");
    // The default is static and process-wide, so these two checks hold only if nothing earlier in
    // the process has connected.
    EXPECT_FALSE(K8sVol::m_inited);
    EXPECT_EQ(K8sVol::m_storageDefault.name, "");

    K8sCluster handle("default");
    CYmError e = handle.Connect("", "Configfile", bare.kubeconfig(), nullptr);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(K8sVol::m_inited);
    // The classes are posted in name order, a to d. "c-first" winning shows that "True" is not
    // taken as true and that, of the two exact matches, the earlier one is taken.
    EXPECT_EQ(K8sVol::m_storageDefault.name, "c-first");
    EXPECT_EQ(K8sVol::m_storageDefault.provisioner, "example.com/none");
    // Every class of the bare cluster is cached, marked or not.
    EXPECT_EQ(StorageCache().size(), 4u);

    // Another cluster with a default of its own: its classes join the cache, the default stays.
    nqtest::TestCluster& shared = nqtest::SharedCluster();
    e = handle.Connect("", "Configfile", shared.kubeconfig(), nullptr);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const auto cache = StorageCache();
    ASSERT_EQ(cache.count("standard"), 1u);
    EXPECT_TRUE(cache.at("standard").csi);
    EXPECT_EQ(cache.at("standard").snapshot_class, "csi-snapclass");
    EXPECT_EQ(cache.count("c-first"), 1u) << "a class of the first cluster stays";
    EXPECT_EQ(K8sVol::m_storageDefault.name, "c-first");
}

}  // namespace
