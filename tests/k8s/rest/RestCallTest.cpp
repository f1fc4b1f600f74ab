/*
 * Tests RestCall, which runs a generated client call against the installed k8sclient bundle. On an
 * error answer, an unreadable answer, a refused connection or no bundle, it returns null and logs
 * exactly one line; exceptions thrown outside that handling reach the caller. Also checked: the
 * per-thread refusal reason kept for failure messages, and that replacing the bundle while calls
 * run on other threads makes no call fail.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cpprest/http_listener.h>
#include <thread>

#include "host/standin/HostTestControl.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace model = io::kubernetes::client::model;
namespace api = io::kubernetes::client::api;

namespace {

// A loopback port nothing listens on (bound, then closed).
int FreePort() {
    // With sin_port zero from addr{}, bind lets the kernel choose a free port, read back by
    // getsockname. After close nothing listens there, though another process could take the port
    // meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Replaces the process-wide bundle that every later RestCall uses with one whose base URL is url.
void InstallClientFor(const std::string& url) {
    auto config = std::make_shared<api::ApiConfiguration>();
    config->setBaseUrl(url);
    k8sclient::Install(std::make_shared<k8sclient>(std::make_shared<api::ApiClient>(config)));
}

// Name, then namespace, then two unset optional parameters.
std::shared_ptr<model::PodV1> ReadPod(const std::string& name, const std::string& ns) {
    return RestCall(K8S_CALL(core_v1_api, readNamespacedPod), name, ns, boost::none, boost::none);
}

class RestCallTest : public ::testing::Test {
protected:
    void SetUp() override { cluster = &nqtest::ConnectLibrary(); }
    nqtest::TestCluster* cluster = nullptr;
};

}  // namespace

TEST_F(RestCallTest, BuildingABundleMakesNoRequest) {
    // lastRequest marks the cluster's request log, so requests(before) yields only what follows.
    const long before = cluster->lastRequest();
    auto bundle = std::make_shared<k8sclient>(nqtest::MakeApiClient(*cluster));
    // Every API object exists and shares the one ApiClient, yet constructing the bundle sent
    // nothing to the server.
    EXPECT_TRUE(bundle->network_openshift_io_v1_api && bundle->batch_v1_api &&
                bundle->admissionregistration_v1beta1_api);
    EXPECT_EQ(bundle->core_v1_api->getApiClient(), bundle->api_client);
    EXPECT_TRUE(cluster->requests(before).empty());
}

TEST_F(RestCallTest, ErrorAnswerIsLoggedOnceWithTheBody) {
    hoststub::CaptureLog log;
    const long before = cluster->lastRequest();
    // The NotFound answer is logged at level -1 from RestCall. The line starts with Exception: and
    // carries the answer's JSON body after ". resp: ".
    EXPECT_EQ(ReadPod("missing", "default"), nullptr);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_NE(lines[0].function.find("RestCall"), std::string::npos);
    EXPECT_EQ(lines[0].text.rfind("Exception: ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(". resp: {"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("\"reason\":\"NotFound\""), std::string::npos) << lines[0].text;
    EXPECT_EQ(cluster->requests(before).size(), 1u);  // never repeated
}

// The server's reason for the last refusal on this thread, for failure messages; a later call
// replaces it, and another thread has its own.
TEST_F(RestCallTest, RefusalReasonIsKeptForTheThread) {
    // After the failure LastRefusal holds the server's message, and RefusalSuffix wraps it for
    // appending to messages; words passed in a list are masked as ***.
    EXPECT_EQ(ReadPod("missing", "default"), nullptr);
    EXPECT_EQ(LastRefusal(), "pods \"missing\" not found");
    EXPECT_EQ(RefusalSuffix(), " (server: pods \"missing\" not found)");
    EXPECT_EQ(RefusalSuffix({"missing", ""}), " (server: pods \"***\" not found)");
    // A new thread sees an empty reason, since the reason is kept per thread.
    std::thread other([] { EXPECT_EQ(LastRefusal(), ""); });
    other.join();
    // A successful call clears the reason.
    auto ns = RestCall(K8S_CALL(core_v1_api, readNamespace), std::string("default"), boost::none, boost::none);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(LastRefusal(), "");
    EXPECT_EQ(RefusalSuffix(), "");
    // With no server on the port no answer comes, and the reason stays empty rather than holding
    // the connection error.
    InstallClientFor("http://127.0.0.1:" + std::to_string(FreePort()));
    EXPECT_EQ(ReadPod("missing", "default"), nullptr);
    EXPECT_EQ(LastRefusal(), "") << "no answer, no reason of the server's";
}

// A page answered with 200 in the server's place is a failed call: logged once with what
// came, which failure messages carry as the reason; the server refused nothing.
TEST_F(RestCallTest, AnAnswerThatIsNotTheObjectFailsWithWhatCame) {
    // The fault answers this pod's path with an HTML page and status 200, which does not parse as
    // the object.
    cluster->addFault(nqtest::SignInPageFor("/api/v1/namespaces/default/pods/web"));
    hoststub::CaptureLog log;
    EXPECT_EQ(ReadPod("web", "default"), nullptr);
    cluster->clearFaults();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].text.rfind("Exception: error calling readNamespacedPod: answered 200 with text/html", 0), 0u)
        << lines[0].text;
    // The reason names the status, the content type and the start of the body; LastStatus stays 0
    // because no refusal status came.
    EXPECT_EQ(LastRefusal().rfind("answered 200 with text/html; charset=utf-8, no JSON or YAML document: \"<!DOCTYPE", 0),
              0u)
        << LastRefusal();
    EXPECT_EQ(RefusalSuffix(), " (server: " + LastRefusal() + ")");
    EXPECT_EQ(LastStatus(), 0);
}

TEST_F(RestCallTest, ErrorAnswerWithoutBody) {
    const int port = FreePort();
    // Answers any request with 403 and no body, so the logged line ends with ". resp: " and
    // nothing after it.
    web::http::experimental::listener::http_listener listener("http://127.0.0.1:" + std::to_string(port));
    listener.support([](web::http::http_request request) { request.reply(web::http::status_codes::Forbidden); });
    listener.open().wait();
    InstallClientFor("http://127.0.0.1:" + std::to_string(port));
    hoststub::CaptureLog log;
    EXPECT_EQ(ReadPod("web", "default"), nullptr);
    // Closed right after the call, before any check can stop the test.
    listener.close().wait();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& text = lines[0].text;
    ASSERT_GE(text.size(), 8u);
    EXPECT_EQ(text.substr(text.size() - 8), ". resp: ") << text;
}

TEST_F(RestCallTest, RefusedConnectionIsLoggedWithoutResponse) {
    // The connection is refused: the line still starts with Exception: but has no resp: part, as
    // no answer came.
    InstallClientFor("http://127.0.0.1:" + std::to_string(FreePort()));
    hoststub::CaptureLog log;
    EXPECT_EQ(ReadPod("web", "default"), nullptr);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind("Exception: ", 0), 0u);
    EXPECT_EQ(lines[0].text.find("resp:"), std::string::npos) << lines[0].text;
}

TEST_F(RestCallTest, ExceptionsOutsideTheHandlerReachTheCaller) {
    hoststub::CaptureLog log;
    // Thrown while the request is issued.
    EXPECT_THROW(RestCall([]() -> pplx::task<std::shared_ptr<model::PodV1>> { throw std::runtime_error("issue"); }),
                 std::runtime_error);
    // A task failing with a type not derived from std::exception.
    EXPECT_THROW(RestCall([]() { return pplx::task_from_exception<std::shared_ptr<model::PodV1>>(42); }), int);
    // Neither case logs, as RestCall logs only the failures it handles itself.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RestCallTest, CallBeforeAnyConnectionGivesEmptyResultAndOneLine) {
    // With no bundle installed, the call returns null and logs one line instead of dereferencing a
    // null bundle.
    k8sclient::Install(nullptr);
    hoststub::CaptureLog log;
    EXPECT_EQ(ReadPod("web", "default"), nullptr);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RestCallTest, ReconnectionWhileCallsRun) {
    // Calls on several threads while the bundle is replaced again and again: every call
    // keeps the bundle it started with (checked for races under ThreadSanitizer).
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    // Four threads list namespaces in a loop while the main thread installs a new bundle 40 times
    // at 5 ms intervals; any null result counts as a failure, and the count must stay 0.
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            while (!stop) {
                auto list = RestCall(K8S_CALL(core_v1_api, listNamespace), boost::none, boost::none);
                if (!list) ++failures;
            }
        });
    for (int i = 0; i < 40; ++i) {
        k8sclient::Install(std::make_shared<k8sclient>(nqtest::MakeApiClient(*cluster)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
}
