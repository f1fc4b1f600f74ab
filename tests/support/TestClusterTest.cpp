// The launcher itself: a cluster comes up on ephemeral ports, answers kubectl and the control
// API, runs side by side with another, and leaves nothing behind when it goes.
// gtest first: cpprest's headers define a macro U that gtest's templates use as a name.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/TestCluster.h"

#include <filesystem>

namespace {

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(TestCluster, ListsNamespacesThroughKubectlAndApi) {
    auto& cluster = nqtest::SharedCluster();
    std::string out;
    ASSERT_EQ(cluster.kubectl("get namespaces -o name", &out), 0) << out;
    EXPECT_NE(out.find("namespace/default"), std::string::npos) << out;
    auto ns = cluster.newNamespace("Support Test");
    int code = 0;
    auto list = cluster.api("GET", "/api/v1/namespaces?fieldSelector=metadata.name%3D" + ns, {}, &code);
    ASSERT_EQ(code, 200);
    ASSERT_EQ(list.at("items").size(), 1u);
    EXPECT_EQ(list.at("kind").as_string(), "NamespaceList");
}

TEST(TestCluster, ControlApiSeesRequestsAndFaults) {
    auto& cluster = nqtest::SharedCluster();
    long mark = cluster.lastRequest();
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/api/v1/namespaces/default";
    fault.status = 503;
    cluster.addFault(fault);
    int code = 0;
    cluster.api("GET", "/api/v1/namespaces/default", {}, &code);
    EXPECT_EQ(code, 503);
    cluster.api("GET", "/api/v1/namespaces/default", {}, &code);
    EXPECT_EQ(code, 200);
    cluster.clearFaults();
    auto seen = cluster.requests(mark);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, 503);
    EXPECT_EQ(seen[1].path, "/api/v1/namespaces/default");
    EXPECT_EQ(seen[1].user, "admin");
}

TEST(TestCluster, SideBySideAndGoneAfterwards) {
    pid_t pid = -1;
    std::string state;
    {
        nqtest::ClusterOptions options;
        options.openshift = true;
        nqtest::TestCluster other(options);
        pid = other.pid();
        state = other.stateDir();
        EXPECT_NE(other.url(), nqtest::SharedCluster().url());
        EXPECT_TRUE(other.httpUrl().empty());
        std::string out;
        ASSERT_EQ(other.kubectl("api-resources --api-group=apps.openshift.io -o name", &out), 0) << out;
        EXPECT_NE(out.find("deploymentconfigs"), std::string::npos) << out;
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
