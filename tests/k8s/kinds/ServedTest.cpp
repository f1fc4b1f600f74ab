// The served versions are chosen once per connection, calls keep the bundle they started
// with, and the snapshot version may be read while a connection sets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/standin/HostTestControl.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sClient.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace {

// Each test connects the library to the test cluster first. Afterwards the faults it added are
// cleared and the library is connected anew, so the next test starts on a fresh bundle.
class ServedTest : public ::testing::Test {
protected:
    void SetUp() override { m_cluster = &nqtest::ConnectLibrary(); }
    void TearDown() override {
        // Faults are cleared before reconnecting, so that the new connection's discovery reaches
        // an unfaulted cluster.
        m_cluster->clearFaults();
        nqtest::ConnectLibrary();
    }
    // Counts GET requests for the networking.k8s.io/v1 discovery document made after the request
    // mark since, with or without a trailing slash. This is how many times Ingress's served
    // version was asked.
    size_t discoveries(long since) const {
        size_t n = 0;
        for (const auto& r : m_cluster->requests(since))
            if (r.method == "GET" && (r.path == "/apis/networking.k8s.io/v1" || r.path == "/apis/networking.k8s.io/v1/"))
                ++n;
        return n;
    }
    nqtest::TestCluster* m_cluster = nullptr;
    hoststub::CaptureLog m_log;
};

// Three probes on one connection cause one discovery request. After a reconnect, two
// IngressV1Served calls again cause exactly one.
TEST_F(ServedTest, IngressVersionIsAskedOncePerConnection) {
    const std::string ns = m_cluster->newNamespace("served");
    const k8s_meta_t meta("web", "Ingress", ns);
    long since = m_cluster->lastRequest();
    for (int i = 0; i < 3; ++i) {
        bool exists = true;
        ASSERT_FALSE(K8sUtils::DoesExist(meta, exists, nullptr).IsError());
        EXPECT_FALSE(exists);
    }
    EXPECT_EQ(discoveries(since), 1u);
    // A new connection may reach another cluster: it asks again.
    nqtest::ConnectLibrary();
    since = m_cluster->lastRequest();
    EXPECT_TRUE(k8s_kinds::IngressV1Served());
    EXPECT_TRUE(k8s_kinds::IngressV1Served());
    EXPECT_EQ(discoveries(since), 1u);
}

// The fault's path is a regular expression with an optional trailing slash, and it answers 503
// once. The first call therefore reports not served. Because that failure is not cached, the
// second call asks again and succeeds, and the third uses the cached answer: two requests in all.
TEST_F(ServedTest, AFailedDiscoveryIsNotRemembered) {
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/apis/networking\\.k8s\\.io/v1/?";
    fault.status = 503;
    fault.times = 1;
    m_cluster->addFault(fault);
    const long since = m_cluster->lastRequest();
    EXPECT_FALSE(k8s_kinds::IngressV1Served());
    EXPECT_TRUE(k8s_kinds::IngressV1Served());
    EXPECT_TRUE(k8s_kinds::IngressV1Served());
    EXPECT_EQ(discoveries(since), 2u);
}

// Install(nullptr) runs inside the call. The list still succeeds through the bundle RestCall
// already holds, while Current() is empty afterwards.
TEST_F(ServedTest, ACallKeepsTheBundleItStartedWith) {
    // The bundle is uninstalled between RestCall's check and the request: the call still
    // goes through the bundle RestCall holds.
    auto listed = RestCall([](auto&&... args) {
        k8sclient::Install(nullptr);
        return K8S_CALL(core_v1_api, listNamespace)(std::forward<decltype(args)>(args)...);
    });
    EXPECT_TRUE(listed);
    EXPECT_FALSE(k8sclient::Current());
}

// Four threads keep probing the default Namespace. Meanwhile the main thread switches 40 times, 5
// ms apart, between a fresh bundle (even i) and none (odd i). At least one probe must have found
// the namespace.
TEST_F(ServedTest, CallsRacingAReconnectionThatUninstallsTheBundle) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            while (!stop) {
                bool exists = false;
                // Without a bundle the probe cannot tell; it never crashes.
                K8sUtils::DoesExist(k8s_meta_t("default", "Namespace", ""), exists, nullptr);
                if (exists) ++answered;
            }
        });
    for (int i = 0; i < 40; ++i) {
        // Each even step builds a new k8sclient over a new api client for the same cluster, so
        // probes see a bundle change as well as its removal.
        k8sclient::Install(i % 2 ? nullptr : std::make_shared<k8sclient>(nqtest::MakeApiClient(*m_cluster)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_GT(answered.load(), 0);
}

// One writer flips snapshotversion between two values until stopped, while three readers each call
// SnapshotVersion 20000 times and count any error as torn. The writer stops only after every
// reader has joined.
TEST_F(ServedTest, SnapshotVersionIsReadWhileAConnectionSetsIt) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) k8sclient::snapshotversion = i % 2 ? "v1beta1" : "v1alpha1";
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::string version;
                if (k8s_kinds::SnapshotVersion(version).IsError()) ++torn;
            }
        });
    for (auto& t : readers) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(torn.load(), 0);
    // Restores the process-wide value that the writer left behind.
    k8sclient::snapshotversion = "v1";
}

}  // namespace
