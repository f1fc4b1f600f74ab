// Connecting to the test cluster with every kind of credential and TLS setting, and the
// factories' choice of where the settings come from.
#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TestCluster.h"

#include "tests/client/ClientTestSupport.h"

#include <cpprest/http_client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>


#include "client/util/AccessTokenAuthentication.h"
#include "client/util/ClientBuilder.h"
#include "client/util/Config.h"
#include "client/util/UsernamePasswordAuthentication.h"
#include "tests/support/ScopedServiceAccountRoot.h"
#include "tests/support/TunnelProxy.h"

namespace fs = std::filesystem;
using namespace io::kubernetes::client;
using clienttest::ApiClientPtr;
using clienttest::readFile;
using clienttest::writeFile;

namespace {

using nqtest::ScopedEnv;

// Replaces every occurrence left to right; the next search starts just past the inserted text (at
// + to.size()), so text brought in by a replacement is never searched again. For example, "aXa"
// with X replaced by XX becomes "aXXa" in a single pass.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The cluster's kubeconfig with another current context and optional edits.
std::string kubeconfigWith(nqtest::TestCluster& cluster, const std::string& context,
                           const std::function<std::string(std::string)>& edit = nullptr) {
    // Only the exact JSON pair "current-context": "token" is rewritten, so this relies on the
    // cluster's kubeconfig being JSON with "token" as its current context. Text in any other form
    // comes back unchanged, and the optional edit then runs on it.
    std::string text = replaceAll(readFile(cluster.kubeconfig()), "\"current-context\": \"token\"",
                                  "\"current-context\": \"" + context + "\"");
    return edit ? edit(text) : text;
}

// Creates a throwaway self-signed P-256 certificate for CN other-ca, valid for one day, in tmp.
// Cases that trust it as their authority must fail the TLS handshake, because it did not sign the
// cluster's server certificate. A nonzero openssl exit throws runtime_error; openssl's output is
// discarded.
std::string foreignAuthorityPem(const clienttest::TempDir& tmp) {
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-subj /CN=other-ca -days 1 -keyout '" + tmp / "other.key" + "' -out '" + tmp / "other.crt" +
                          "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    return readFile(tmp / "other.crt");
}

std::string hostPort(const std::string& url) { return url.substr(url.find("://") + 3); }

// The cluster and the worker pod are shared by all tests; each test gets a new temporary folder.
class Connect : public testing::Test {
protected:
    nqtest::TestCluster& cluster = nqtest::SharedCluster();
    const clienttest::Worker& worker = clienttest::SharedWorker();
    clienttest::TempDir tmp;
};

// Each way of connecting, through the REST engine and through the exec websocket.
TEST_F(Connect, EveryCredentialAndTlsSetting) {
    // Made before the table so that every case's lambda can refer to it. Its files stay in tmp for
    // the test's whole run.
    const std::string otherCa = foreignAuthorityPem(tmp);
    // The copies in tmp let kubeconfigs written there name ca.crt, client.crt and client.key by
    // relative path.
    fs::copy_file(cluster.clientCertFile(), tmp / "client.crt");
    fs::copy_file(cluster.clientKeyFile(), tmp / "client.key");
    fs::copy_file(cluster.caFile(), tmp / "ca.crt");
    // The trailing line end is deliberate: the tokenFile case expects the loader to drop it before
    // building the header.
    writeFile(tmp / "token.txt", cluster.token() + "\n");

    // Writes the text into tmp and loads it from there, so the relative file names inside resolve
    // against tmp.
    auto fromKubeconfig = [&](const std::string& name, const std::string& text) {
        writeFile(tmp / name, text);
        return util::Config::fromConfig(tmp / name);
    };
    // Builds a client from its parts: base URL, PEM authority, whether to verify the peer, and a
    // credential whose ownership moves into the builder.
    auto builder = [&](const std::string& url, const std::string& ca, bool verify,
                       std::unique_ptr<util::credentials::Authentication> auth) {
        util::ClientBuilder b;
        b.setBasePath(url)->setCertificateAuthority(ca)->setVerifyingSsl(verify)->setAuthentication(std::move(auth));
        return b.build();
    };
    using Token = util::credentials::AccessTokenAuthentication;
    using Basic = util::credentials::UsernamePasswordAuthentication;
    const std::string ca = cluster.caPem();

    // status 0 means restStatus got no answer at all, as when the TLS handshake is refused. The
    // cluster's authority is not among the system's authorities, so fromToken with verification
    // also expects 0.
    const struct {
        const char* name;
        std::function<ApiClientPtr()> make;
        int status;  // of GET /api/v1/namespaces; 0: no answer (TLS refused)
    } cases[] = {
        {"token, the cluster's authority", [&] { return builder(cluster.url(), ca, true, std::make_unique<Token>(cluster.token())); }, 200},
        {"token, a foreign authority", [&] { return builder(cluster.url(), otherCa, true, std::make_unique<Token>(cluster.token())); }, 0},
        {"token, the system's authorities", [&] { return util::Config::fromToken(cluster.url(), cluster.token()); }, 0},
        {"token, no verification", [&] { return util::Config::fromToken(cluster.url(), cluster.token(), false); }, 200},
        {"wrong token", [&] { return builder(cluster.url(), ca, true, std::make_unique<Token>("nope")); }, 401},
        {"user and password", [&] { return builder(cluster.url(), ca, true, std::make_unique<Basic>(cluster.basicUser(), cluster.basicPassword())); }, 200},
        {"wrong password", [&] { return builder(cluster.url(), ca, true, std::make_unique<Basic>(cluster.basicUser(), "nope")); }, 401},
        {"user and password, no verification", [&] { return util::Config::fromUserPassword(cluster.url(), cluster.basicUser(), cluster.basicPassword(), false); }, 200},
        {"kubeconfig file, token context", [&] { return util::Config::fromConfig(cluster.kubeconfig()); }, 200},
        {"kubeconfig, basic context", [&] { return fromKubeconfig("basic", kubeconfigWith(cluster, "basic")); }, 200},
        {"kubeconfig, client certificate", [&] { return fromKubeconfig("cert", kubeconfigWith(cluster, "cert")); }, 200},
        {"kubeconfig, plain http", [&] { return fromKubeconfig("http", kubeconfigWith(cluster, "http")); }, 200},
        {"kubeconfig, files relative to it",
         [&] {
             std::string text = "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                                "clusters:\n- name: k\n  cluster:\n    server: " + cluster.url() +
                                "\n    certificate-authority: ca.crt\n"
                                "users:\n- name: u\n  user:\n    client-certificate: client.crt\n    client-key: client.key\n"
                                "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
             return fromKubeconfig("relative", text);
         },
         200},
        {"kubeconfig, token file ending in a line end",
         [&] {
             std::string text = "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: " + cluster.url() +
                                "\n    certificate-authority: ca.crt\n"
                                "users:\n- name: u\n  user:\n    tokenFile: token.txt\n"
                                "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
             return fromKubeconfig("tokenfile", text);
         },
         200},
        {"kubeconfig, server without a scheme",
         [&] {
             return fromKubeconfig("noscheme", replaceAll(readFile(cluster.kubeconfig()), cluster.url(), hostPort(cluster.url())));
         },
         200},
        {"kubeconfig, insecure-skip-tls-verify",
         [&] {
             std::string text = "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: " + cluster.url() +
                                "\n    insecure-skip-tls-verify: true\n"
                                "users:\n- name: u\n  user:\n    token: " + cluster.token() + "\n"
                                "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
             return fromKubeconfig("insecure", text);
         },
         200},
        {"kubeconfig, foreign authority",
         [&] {
             writeFile(tmp / "other-ca.crt", otherCa);
             std::string text = "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: " + cluster.url() +
                                "\n    certificate-authority: other-ca.crt\n"
                                "users:\n- name: u\n  user:\n    token: " + cluster.token() + "\n"
                                "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
             return fromKubeconfig("foreign", text);
         },
         0},
        {"plain http, anonymous", [&] { return util::Config::fromUrl(cluster.httpUrl()); }, 200},
    };
    // Each case is checked both ways. A 200 case must also run echo through the exec websocket and
    // read "ok\n"; every other case must make runInPod throw runtime_error.
    for (const auto& c : cases) {
        ApiClientPtr client;
        // Construction must not throw, since every case here is a usable client. An ASSERT inside
        // the loop ends the whole test at the first failing case.
        ASSERT_NO_THROW(client = c.make()) << c.name;
        ASSERT_TRUE(client) << c.name;
        EXPECT_EQ(clienttest::restStatus(client), c.status) << c.name;
        if (c.status == 200) {
            auto r = clienttest::runInPod(client, worker.ns, worker.pod, {"echo", "ok"});
            EXPECT_TRUE(r.succeeded) << c.name;
            EXPECT_EQ(r.out, "ok\n") << c.name;
        } else {
            EXPECT_THROW(clienttest::runInPod(client, worker.ns, worker.pod, {"echo", "ok"}), std::runtime_error)
                << c.name;
        }
    }
}

// The proxy of the client's HTTP settings carries the exec websocket too.
TEST_F(Connect, ThroughAProxy) {
    // The Proxy-Authorization value that the credentialed cases require; an empty requirement
    // makes the proxy open.
    const std::string expected = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
    const struct {
        const char* name;
        std::string required, user, password;
        bool works;
    } cases[] = {
        {"open proxy", "", "", "", true},
        {"proxy with credentials", expected, "user", "secret", true},
        {"wrong proxy credentials", expected, "user", "wrong", false},
    };
    for (const auto& c : cases) {
        // A new proxy for each case, so the tunnel and refusal counts belong to that case alone.
        nqtest::TunnelProxy proxy(c.required);
        auto client = clienttest::adminClient(cluster);
        web::web_proxy settings{web::uri(proxy.url())};
        if (!c.user.empty()) settings.set_credentials(web::credentials(c.user, c.password));
        // The proxy is set on the built client's HTTP configuration. The REST engine and the exec
        // websocket must both take it from there.
        client->getConfiguration()->getHttpConfig().set_proxy(settings);
        if (c.works) {
            EXPECT_EQ(clienttest::restStatus(client), 200) << c.name;
            auto r = clienttest::runInPod(client, worker.ns, worker.pod, {"echo", "proxied"});
            EXPECT_EQ(r.out, "proxied\n") << c.name;
            // At least two tunnels: one for the REST request and one for the exec websocket.
            EXPECT_GE(proxy.tunnels(), 2) << c.name;
        } else {
            EXPECT_THROW(clienttest::runInPod(client, worker.ns, worker.pod, {"true"}), std::runtime_error) << c.name;
            // With wrong credentials the proxy opens no tunnel and refuses at least once, and the
            // exec throws instead of connecting directly.
            EXPECT_EQ(proxy.tunnels(), 0) << c.name;
            EXPECT_GE(proxy.refused(), 1) << c.name;
        }
    }
}

// Certificate data that cannot be parsed is rejected with invalid_argument when the client is
// built, not at its first request. A kubeconfig file that does not exist gives nullptr rather than
// an exception.
TEST_F(Connect, UnusableCertificatesFailWhenTheClientIsBuilt) {
    util::ClientBuilder b;
    b.setBasePath(cluster.url())->setCertificateAuthority("not a certificate");
    EXPECT_THROW(b.build(), std::invalid_argument);
    std::string text = "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: " + cluster.url() +
                       "\nusers:\n- name: u\n  user:\n    client-certificate-data: bm90IGEgY2VydA==\n"
                       "    client-key-data: bm90IGEga2V5\n"
                       "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
    writeFile(tmp / "bad", text);
    EXPECT_THROW(util::Config::fromConfig(tmp / "bad"), std::invalid_argument);
    EXPECT_EQ(util::Config::fromConfig(tmp / "missing"), nullptr);
}

// Where the default client's settings come from.
TEST_F(Connect, FactoryChoices) {
    const std::string home = tmp / "home";
    fs::create_directories(home + "/.kube");
    // The home kubeconfig points elsewhere, so that the winner shows in the base URL.
    writeFile(home + "/.kube/config", replaceAll(readFile(cluster.kubeconfig()), cluster.url(), "https://home.invalid:1"));
    writeFile(tmp / "env-config", readFile(cluster.kubeconfig()));
    const std::string sa = tmp / "sa";
    fs::create_directories(sa);
    fs::copy_file(cluster.serviceAccountDir() + "/ca.crt", sa + "/ca.crt");
    // The service-account token gets a trailing line end, which must not reach the authorization
    // header.
    writeFile(sa + "/token", readFile(cluster.serviceAccountDir() + "/token") + "\n");
    const std::string empty = tmp / "nothing";
    fs::create_directories(empty);
    const std::string port = cluster.url().substr(cluster.url().rfind(':') + 1);

    // serviceAccount is the folder that ScopedServiceAccountRoot points at; the empty folder
    // stands for no account. A KUBECONFIG naming a folder or a missing file falls back to the home
    // config. Status 0 skips the REST check, since .invalid hosts and localhost:8080 give no
    // answer.
    const struct {
        const char* name;
        const char* kubeconfig;  // KUBECONFIG, null: unset
        const char* home;
        std::string serviceAccount;
        const char* serviceHost;
        const char* servicePort;
        std::string baseUrl;  // "": no client
        bool hasKey;
        int status;
    } cases[] = {
        {"KUBECONFIG wins over the home folder", "env", home.c_str(), sa, nullptr, nullptr, cluster.url(), true, 200},
        {"KUBECONFIG naming a folder", "folder", home.c_str(), sa, nullptr, nullptr, "https://home.invalid:1", true, 0},
        {"KUBECONFIG naming a missing file", "missing", home.c_str(), sa, nullptr, nullptr, "https://home.invalid:1", true, 0},
        {"in-cluster service account", nullptr, empty.c_str(), sa, "127.0.0.1", port.c_str(), cluster.url(), true, 200},
        {"service account without a port", nullptr, empty.c_str(), sa, "127.0.0.1", nullptr, "", false, 0},
        {"fallback endpoint", nullptr, empty.c_str(), empty, nullptr, nullptr, "http://localhost:8080", false, 0},
        {"HOME unset", nullptr, nullptr, empty, nullptr, nullptr, "http://localhost:8080", false, 0},
    };
    for (const auto& c : cases) {
        std::string kubeconfig;
        if (c.kubeconfig) {
            std::string which = c.kubeconfig;
            // Turns the case's keyword into a path: the env-config copy, the home folder itself,
            // or a file that is never created.
            kubeconfig = which == "env" ? tmp / "env-config" : which == "folder" ? home : tmp / "no-such-file";
        }
        // A null value leaves the variable unset. All five scoped settings last for one loop
        // iteration and are in place before defaultClient runs.
        ScopedEnv kc("KUBECONFIG", c.kubeconfig ? kubeconfig.c_str() : nullptr);
        ScopedEnv h("HOME", c.home);
        ScopedEnv sh("KUBERNETES_SERVICE_HOST", c.serviceHost);
        ScopedEnv sp("KUBERNETES_SERVICE_PORT", c.servicePort);
        nqtest::ScopedServiceAccountRoot root(c.serviceAccount);

        auto client = util::Config::defaultClient();
        // An empty baseUrl means no usable source at all, here a service host without a port. Both
        // defaultClient and fromCluster must then return nullptr.
        if (c.baseUrl.empty()) {
            EXPECT_EQ(client, nullptr) << c.name;
            EXPECT_EQ(util::Config::fromCluster(), nullptr) << c.name;
            continue;
        }
        ASSERT_TRUE(client) << c.name;
        auto configuration = client->getConfiguration();
        EXPECT_EQ(configuration->getBaseUrl(), c.baseUrl) << c.name;
        // hasKey: whether the chosen source put an "authorization" API key into the configuration.
        EXPECT_EQ(!configuration->getApiKey("authorization").empty(), c.hasKey) << c.name;
        if (c.status) {
            EXPECT_EQ(clienttest::restStatus(client), c.status) << c.name;
        }
    }
}

// Whether built bare, through the builder or from a URL, the HTTP timeout equals
// ApiConfiguration::kRequestTimeout, compared in whole seconds.
TEST(RestTimeout, IsTheLibrarysOwnChoice) {
    const struct {
        const char* name;
        std::function<ApiClientPtr()> make;
    } cases[] = {
        {"a bare configuration", [] { return std::make_shared<api::ApiClient>(); }},
        {"the builder", [] { return util::ClientBuilder().build(); }},
        {"a URL", [] { return util::Config::fromUrl("https://127.0.0.1:1"); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.make()->getConfiguration()->getHttpConfig().timeout<std::chrono::seconds>(),
                  api::ApiConfiguration::kRequestTimeout)
            << c.name;
}

// findHomeDir accepts HOME only when it names an existing folder, and gives "" for an empty value,
// a missing path or a regular file. findConfigInHomeDir returns .kube/config only once that file
// exists.
TEST(Finders, EnvironmentAndHome) {
    clienttest::TempDir tmp;
    fs::create_directories(tmp / ".kube");
    writeFile(tmp / "file", "x");
    {
        ScopedEnv h("HOME", tmp.path().c_str());
        EXPECT_EQ(util::ClientBuilder::findHomeDir(), tmp.path());
        EXPECT_EQ(util::ClientBuilder::findConfigInHomeDir(), "");
        writeFile(tmp / ".kube/config", "x");
        EXPECT_EQ(util::ClientBuilder::findConfigInHomeDir(), tmp / ".kube/config");
    }
    for (const char* home : {"", "/no/such/home"}) {
        ScopedEnv h("HOME", home);
        EXPECT_EQ(util::ClientBuilder::findHomeDir(), "") << home;
    }
    {
        ScopedEnv h("HOME", (tmp / "file").c_str());
        EXPECT_EQ(util::ClientBuilder::findHomeDir(), "");
    }
    {
        // findConfigFromEnv returns KUBECONFIG when it names a regular file and "" when it names a
        // folder.
        ScopedEnv k("KUBECONFIG", (tmp / "file").c_str());
        EXPECT_EQ(util::ClientBuilder::findConfigFromEnv(), tmp / "file");
    }
    {
        ScopedEnv k("KUBECONFIG", tmp.path().c_str());
        EXPECT_EQ(util::ClientBuilder::findConfigFromEnv(), "");
    }
}

TEST(InCluster, AddressForms) {
    clienttest::TempDir tmp;
    writeFile(tmp / "token", "abc\n");
    nqtest::ScopedServiceAccountRoot root(tmp.path());
    const struct {
        const char* host;
        const char* port;
        std::string url;
    } cases[] = {{"10.96.0.1", "443", "https://10.96.0.1:443"}, {"fd00::1", "6443", "https://[fd00::1]:6443"}};
    for (const auto& c : cases) {
        ScopedEnv h("KUBERNETES_SERVICE_HOST", c.host);
        ScopedEnv p("KUBERNETES_SERVICE_PORT", c.port);
        // Reads KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT as set by the two ScopedEnv
        // objects of this iteration.
        auto client = util::Config::fromCluster();
        ASSERT_TRUE(client) << c.host;
        EXPECT_EQ(client->getConfiguration()->getBaseUrl(), c.url);
        EXPECT_EQ(client->getConfiguration()->getApiKey("authorization"), "Bearer abc") << "no line end in a header";
    }
}

}  // namespace
