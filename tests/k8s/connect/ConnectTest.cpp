// Connecting the library to the test cluster in each form a host uses, what a failed
// connect leaves behind, and when a repeated connect is answered without a request.
#include <gtest/gtest.h>

#include <atomic>
#include <cpprest/http_client.h>
#include <cpprest/uri.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/k8s/connect/ConnectTestSupport.h"
#include "tests/support/ScopedServiceAccountRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TunnelProxy.h"

namespace {

using namespace connecttest;

const char kSaUser[] = "connect-sa";
const char kSaToken[] = "connect-sa-token-5b1d0e";

class ConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nqtest::SharedCluster().addUser(kSaUser, kSaToken); }
    void TearDown() override { cluster.clearFaults(); }

    // Leaves the process not connected: a connect that fails before it makes a client.
    void Forget() {
        EXPECT_TRUE(handle.Connect("", "", "forget", nullptr).IsError());
        EXPECT_FALSE(K8sCluster::m_initalized);
    }
    std::string Port() const { return cluster.url().substr(cluster.url().rfind(':') + 1); }
    // The same server under another name, which its certificate also carries.
    std::string OtherUrl() const { return "https://localhost:" + Port(); }
    CYmError ConnectBasic(const std::string& url, web::web_proxy* proxy = nullptr) {
        return handle.Connect(url, cluster.basicUser(), cluster.basicPassword(), proxy);
    }

    nqtest::TestCluster& cluster = nqtest::SharedCluster();
    hoststub::CaptureLog m_log;  // the failures provoked here are logged
    K8sCluster handle{"default"};
    // The token and user forms trust the system's authorities.
    ScopedEnv m_authorities{"SSL_CERT_FILE", cluster.caFile()};
};

struct Form {
    const char* what;
    std::string url, user, password;
    std::string seenAs;  // the user the cluster saw
    bool setsAuthUser;
};

// Each form, directly and through a proxy: the client it makes reaches the cluster as the
// user it names, for the storage scan and for the proof call alike.
TEST_F(ConnectTest, EachFormDirectAndThroughAProxy) {
    ScopedEnv kubeconfig("KUBECONFIG", cluster.kubeconfig());
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", Port());
    nqtest::ScopedServiceAccountRoot account(cluster.serviceAccountDir());
    const std::string inCluster = "system:serviceaccount:default:default";
    const Form forms[] = {
        {"default client (KUBECONFIG)", "", "", "", "admin", false},
        {"Configfile, url ignored", "https://unused.invalid:1", "Configfile", cluster.kubeconfig(), "admin", false},
        {"In-Cluster", "", "In-Cluster", "", inCluster, false},
        {"ServiceAccount", cluster.url(), "ServiceAccount", kSaToken, kSaUser, true},
        {"ServiceAccount in a longer text", cluster.url(), "my-ServiceAccount-1", kSaToken, kSaUser, true},
        {"user and password", cluster.url(), cluster.basicUser(), cluster.basicPassword(), cluster.basicUser(), false},
        {"In-Cluster before ServiceAccount", cluster.url(), "In-Cluster ServiceAccount", kSaToken, inCluster, false},
    };
    const std::string before = k8s_config_t::auth_user;
    for (const auto& f : forms) {
        for (bool proxied : {false, true}) {
            const std::string what = std::string(f.what) + (proxied ? ", proxied" : "");
            Forget();
            k8s_config_t::auth_user = "unchanged";
            nqtest::TunnelProxy proxy;
            web::web_proxy settings{web::uri(proxy.url())};
            const auto old = k8sclient::Current();
            const long since = cluster.lastRequest();
            CYmError e = handle.Connect(f.url, f.user, f.password, proxied ? &settings : nullptr);
            EXPECT_FALSE(e.IsError()) << what << ": " << Text(e);
            EXPECT_TRUE(K8sCluster::m_initalized) << what;
            EXPECT_EQ(K8sCluster::m_url, f.url) << what;
            EXPECT_NE(k8sclient::Current(), old) << what << ": a new bundle";
            EXPECT_EQ(k8s_config_t::auth_user, f.setsAuthUser ? f.user : "unchanged") << what;
            const auto classes = RequestsTo(cluster, since, "GET", kClassList);
            const auto proofs = RequestsTo(cluster, since, "GET", kProof);
            ASSERT_EQ(classes.size(), 1u) << what << "\n" << RequestsText(cluster, since);
            ASSERT_EQ(proofs.size(), 1u) << what << "\n" << RequestsText(cluster, since);
            EXPECT_EQ(classes[0].user, f.seenAs) << what;
            EXPECT_EQ(proofs[0].user, f.seenAs) << what;
            EXPECT_EQ(web::uri::decode(proofs[0].query), "fieldSelector=metadata.name=kubernetes") << what;
            EXPECT_EQ(proxy.tunnels() > 0, proxied) << what;
        }
    }
    k8s_config_t::auth_user = before;
}

struct Failure {
    const char* what;
    std::function<void(nqtest::TestCluster&)> arrange;
    std::string url, user, password;
    bool proxied;
    std::string message;  // what the error says
    bool asks;            // a client was made and asked before the failure
};

// A failed connect leaves the process not connected (the url of the last success stays)
// while the connection in use stays in place: the client it made never replaces it. The
// next connect with good arguments runs every step again.
TEST_F(ConnectTest, FailuresThenAFullConnect) {
    auto fault = [](const char* path) {
        return [path](nqtest::TestCluster& c) {
            nqtest::Fault f;
            f.method = "GET";
            f.path = path;
            f.status = 503;
            c.addFault(f);
        };
    };
    auto nothing = [](nqtest::TestCluster&) {};
    const std::string url = cluster.url();
    const Failure failures[] = {
        {"empty user with a url", nothing, url, "", "", false, "connection failed. " + url, false},
        {"empty user with a url, proxied", nothing, url, "", "", true, "connection failed. " + url, false},
        {"empty user with only a password", nothing, "", "", "secret", false, "connection failed. check KUBECONFIG", false},
        {"empty user with only a password, proxied", nothing, "", "", "secret", true,
         "connection failed. check KUBECONFIG", false},
        {"a wrong token", nothing, url, "ServiceAccount", "wrong-token", false, "connection failed. " + url, true},
        {"the proof call fails", fault(kProof), url, cluster.basicUser(), cluster.basicPassword(), false,
         "connection failed. " + url, true},
        {"the class list fails", fault(kClassList), url, cluster.basicUser(), cluster.basicPassword(), false,
         "Api failed", true},
        // An authentication proxy in the server's place: its page is no list, so nothing is proven.
        {"every GET answers a sign-in page", [](nqtest::TestCluster& c) { c.addFault(nqtest::SignInPageFor(".*")); },
         url, cluster.basicUser(), cluster.basicPassword(), false,
         "connection failed. " + url + " (server: answered 200 with text/html; charset=utf-8, no JSON or YAML document",
         true},
    };
    const std::string before = k8s_config_t::auth_user;
    for (const auto& f : failures) {
        const std::string good = OtherUrl();
        ASSERT_FALSE(ConnectBasic(good).IsError()) << f.what;
        f.arrange(cluster);
        nqtest::TunnelProxy proxy;
        web::web_proxy settings{web::uri(proxy.url())};
        k8s_config_t::auth_user = "unchanged";
        const auto old = k8sclient::Current();
        const long since = cluster.lastRequest();
        CYmError e = handle.Connect(f.url, f.user, f.password, f.proxied ? &settings : nullptr);
        EXPECT_TRUE(e.IsError()) << f.what;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << f.what;
        EXPECT_TRUE(Contains(Text(e), f.message)) << f.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "K8sCluster.cpp")) << f.what << ": " << Text(e);
        EXPECT_FALSE(K8sCluster::m_initalized) << f.what;
        EXPECT_EQ(K8sCluster::m_url, good) << f.what;
        EXPECT_TRUE(k8sclient::Current() == old) << f.what << ": the connection in use stays";
        EXPECT_EQ(cluster.requests(since).empty(), !f.asks) << f.what << "\n" << RequestsText(cluster, since);
        EXPECT_EQ(k8s_config_t::auth_user, f.user.find("ServiceAccount") != std::string::npos ? f.user : "unchanged")
            << f.what << ": the service account is recorded before its client is made";
        cluster.clearFaults();

        const long again = cluster.lastRequest();
        e = ConnectBasic(good);
        EXPECT_FALSE(e.IsError()) << f.what << ": " << Text(e);
        EXPECT_EQ(RequestsTo(cluster, again, "GET", kClassList).size(), 1u) << f.what;
        EXPECT_EQ(RequestsTo(cluster, again, "GET", kProof).size(), 1u) << f.what;
        EXPECT_TRUE(K8sCluster::m_initalized) << f.what;
    }
    k8s_config_t::auth_user = before;
}

// A kubeconfig the parser refuses raises its exception through Connect: the connection in
// place stays as it was and the lock is free again.
TEST_F(ConnectTest, UnreadableKubeconfig) {
    nqtest::TempDir tmp;
    const std::string broken = tmp / "broken";
    std::ofstream(broken) << "apiVersion: v1\nclusters: [ {name: k, cluster: {server: \n";
    const std::string url = cluster.url();
    ASSERT_FALSE(ConnectBasic(url).IsError());
    const auto bundle = k8sclient::Current();
    const long since = cluster.lastRequest();
    EXPECT_ANY_THROW(handle.Connect("", "Configfile", broken, nullptr));
    EXPECT_TRUE(K8sCluster::m_initalized);
    EXPECT_EQ(K8sCluster::m_url, url);
    EXPECT_EQ(k8sclient::Current(), bundle);
    EXPECT_TRUE(cluster.requests(since).empty()) << RequestsText(cluster, since);
    // Answered from the connection in place, so the lock was let go.
    EXPECT_FALSE(ConnectBasic(url).IsError());
    EXPECT_EQ(k8sclient::Current(), bundle);
    EXPECT_TRUE(cluster.requests(since).empty()) << RequestsText(cluster, since);

    CYmError e = handle.Connect("", "Configfile", cluster.kubeconfig(), nullptr);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_NE(k8sclient::Current(), bundle);
    EXPECT_EQ(RequestsTo(cluster, since, "GET", kClassList).size(), 1u);
}

struct Identity {
    const char* what;
    std::string user, password;
    int proxy;              // 0: none, 1 or 2: one of two proxies
    const char* proxyUser;  // credentials given to the proxy, or null
    bool succeeds;
};

// A connect naming what is connected costs no request; one that names another user,
// password or proxy connects anew, and so does the one that goes back.
TEST_F(ConnectTest, RepeatedConnects) {
    nqtest::TunnelProxy first, second;
    auto proxyOf = [&](int which, const char* user) {
        web::web_proxy p{web::uri(which == 1 ? first.url() : second.url())};
        if (user) p.set_credentials(web::credentials(user, "secret"));
        return p;
    };
    const std::string url = cluster.url();
    const Identity base{"base", cluster.basicUser(), cluster.basicPassword(), 1, "proxy-user", true};
    const Identity others[] = {
        {"another user", "ServiceAccount", kSaToken, 1, "proxy-user", true},
        {"another password", cluster.basicUser(), "wrong", 1, "proxy-user", false},
        {"no proxy", cluster.basicUser(), cluster.basicPassword(), 0, nullptr, true},
        {"another proxy", cluster.basicUser(), cluster.basicPassword(), 2, "proxy-user", true},
        {"other proxy credentials", cluster.basicUser(), cluster.basicPassword(), 1, "someone-else", true},
        {"proxy without credentials", cluster.basicUser(), cluster.basicPassword(), 1, nullptr, true},
    };
    auto connect = [&](const Identity& i) {
        web::web_proxy p = i.proxy ? proxyOf(i.proxy, i.proxyUser) : web::web_proxy();
        return handle.Connect(url, i.user, i.password, i.proxy ? &p : nullptr);
    };
    Forget();
    ASSERT_FALSE(connect(base).IsError());
    for (const auto& other : others) {
        // The same four again, with a proxy object of its own: nothing is asked.
        const auto bundle = k8sclient::Current();
        long since = cluster.lastRequest();
        EXPECT_FALSE(connect(base).IsError()) << other.what;
        EXPECT_EQ(k8sclient::Current(), bundle) << other.what;
        EXPECT_TRUE(cluster.requests(since).empty()) << other.what << "\n" << RequestsText(cluster, since);

        since = cluster.lastRequest();
        CYmError e = connect(other);
        EXPECT_EQ(e.IsError(), !other.succeeds) << other.what << ": " << Text(e);
        EXPECT_EQ(k8sclient::Current() != bundle, other.succeeds) << other.what << ": only a proven client takes its place";
        EXPECT_EQ(RequestsTo(cluster, since, "GET", kProof).size(), 1u) << other.what;
        EXPECT_EQ(RequestsTo(cluster, since, "GET", kClassList).size(), other.succeeds ? 1u : 0u) << other.what;

        since = cluster.lastRequest();
        EXPECT_FALSE(connect(base).IsError()) << other.what;
        EXPECT_EQ(RequestsTo(cluster, since, "GET", kClassList).size(), 1u) << other.what << ": back again";
    }
    EXPECT_GT(first.tunnels(), 0);
    EXPECT_GT(second.tunnels(), 0);
}

// Threads connecting at once to a url not yet connected: the first builds the connection,
// the others find it made.
TEST_F(ConnectTest, EightThreadsOnANewUrl) {
    ASSERT_FALSE(ConnectBasic(cluster.url()).IsError());
    const std::string url = OtherUrl();
    const long since = cluster.lastRequest();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            K8sCluster own("default");
            if (own.Connect(url, cluster.basicUser(), cluster.basicPassword(), nullptr).IsError()) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(K8sCluster::m_url, url);
    EXPECT_EQ(RequestsTo(cluster, since, "GET", kClassList).size(), 1u) << RequestsText(cluster, since);
    EXPECT_EQ(RequestsTo(cluster, since, "GET", kProof).size(), 1u) << RequestsText(cluster, since);
}

// An empty namespace "default" still proves the connection: the list came back.
TEST_F(ConnectTest, ProofWithoutTheKubernetesService) {
    int code = 0;
    const web::json::value svc = cluster.api("GET", std::string(kProof) + "/kubernetes", web::json::value::null(), &code);
    ASSERT_EQ(code, 200);
    cluster.api("DELETE", std::string(kProof) + "/kubernetes", web::json::value::null(), &code);
    ASSERT_EQ(code, 200);
    Forget();
    CYmError e = ConnectBasic(cluster.url());
    web::json::value back = web::json::value::object();
    back["metadata"] = web::json::value::object();
    back["metadata"]["name"] = web::json::value::string("kubernetes");
    back["spec"] = svc.at("spec");
    cluster.api("POST", kProof, back, &code);
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(K8sCluster::m_initalized);
}

}  // namespace
