// The kubeconfig model, the credentials it yields and the persister, without a cluster.
#include <gtest/gtest.h>

#include "tests/client/ClientTestSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "client/util/AccessTokenAuthentication.h"
#include "client/util/ClientBuilder.h"
#include "client/util/Config.h"
#include "client/util/FilePersister.h"
#include "client/util/GCPAuthenticator.h"
#include "client/util/KubeConfig.h"
#include "client/util/KubeconfigAuthentication.h"
#include "client/util/UsernamePasswordAuthentication.h"

namespace fs = std::filesystem;
using namespace io::kubernetes::client;
using util::KubeConfig;
using clienttest::readFile;
using clienttest::writeFile;

namespace {

// Parses the text through an in-memory stream; a non-empty file sets the path that relative
// tokenFile, certificate-authority and client-key entries are resolved against, as the Entries
// cases under tmp/config show.
std::unique_ptr<KubeConfig> load(const std::string& text, const std::string& file = "") {
    std::istringstream in(text);
    auto config = KubeConfig::loadKubeConfig(&in);
    if (!file.empty()) config->setFile(file);
    return config;
}

// A document with one context c of cluster k and user u, with the given entries.
std::string doc(const std::string& cluster, const std::string& user, const std::string& extra = "") {
    // The cluster and user entries must already be indented four spaces, to sit under "cluster:"
    // and "user:". Extra is pasted inside the context's flow map, so it has to begin with ", "
    // (for example ", namespace: team").
    return "current-context: c\nclusters:\n- name: k\n  cluster:\n" + cluster + "users:\n- name: u\n  user:\n" + user +
           "contexts:\n- name: c\n  context: {cluster: k, user: u" + extra + "}\n";
}

// Reads the header value the built client will send. The checks below expect an empty string when
// the configuration yields no credentials.
std::string authorization(const std::shared_ptr<api::ApiClient>& client) {
    return client->getConfiguration()->getApiKey("authorization");
}

// Only a name that matches a listed context is accepted: both the empty name and an unlisted one
// make setContext return false. With no insecure-skip-tls-verify entry, verification stays on.
TEST(KubeConfig, SelectsTheCurrentContext) {
    auto config = load(doc("    server: https://h:1\n", "    token: t\n", ", namespace: team"));
    EXPECT_EQ(config->getCurrentContext(), "c");
    EXPECT_EQ(config->getServer(), "https://h:1");
    EXPECT_EQ(config->getNamespace(), "team");
    EXPECT_EQ(config->getAccessToken(), "t");
    EXPECT_TRUE(config->verifySSL());
    EXPECT_TRUE(config->setContext("c"));
    EXPECT_FALSE(config->setContext(""));
    EXPECT_FALSE(config->setContext("other"));
}

// A current-context that names no listed context still loads. Every accessor then answers with an
// empty string instead of raising, and verification stays on.
TEST(KubeConfig, ContextNamingNothing) {
    auto config = load("current-context: nowhere\ncontexts: []\nclusters: []\nusers: []\n");
    EXPECT_EQ(config->getServer(), "");
    EXPECT_EQ(config->getUsername(), "");
    EXPECT_EQ(config->getAccessToken(), "");
    EXPECT_TRUE(config->verifySSL());
}

TEST(KubeConfig, Entries) {
    clienttest::TempDir tmp;
    writeFile(tmp / "token-file", "from-file\n");
    writeFile(tmp / "ca.pem", "CA FROM FILE");
    // Each case picks its own accessor through get, so a single loop can check tokens, paths,
    // servers and provider results side by side.
    const struct {
        const char* name;
        std::string text;
        std::function<std::string(KubeConfig&)> get;
        std::string expected;
    } cases[] = {
        {"token wins over tokenFile", doc("    server: s\n", "    token: inline\n    tokenFile: token-file\n"),
         [](KubeConfig& c) { return c.getAccessToken(); }, "inline"},
        {"tokenFile without its line end", doc("    server: s\n", "    tokenFile: token-file\n"),
         [](KubeConfig& c) { return c.getAccessToken(); }, "from-file"},
        {"tokenFile missing", doc("    server: s\n", "    tokenFile: nope\n"),
         [](KubeConfig& c) { return c.getAccessToken(); }, ""},
        {"empty user name selects no user",
         "current-context: c\nclusters:\n- name: k\n  cluster: {server: s}\nusers:\n- name: u\n  user: {token: t}\n"
         "contexts:\n- name: c\n  context: {cluster: k, user: \"\"}\n",
         [](KubeConfig& c) { return c.getServer() + "|" + c.getAccessToken(); }, "s|"},
        {"authority data wins over its file",
         doc("    server: s\n    certificate-authority-data: REFUQQ==\n    certificate-authority: ca.pem\n", "    {}\n"),
         [](KubeConfig& c) { return KubeConfig::getDataOrFile(c.getCertificateAuthorityData(), c.getCertificateAuthorityFile()); },
         "DATA"},
        {"authority file relative to the kubeconfig", doc("    server: s\n    certificate-authority: ca.pem\n", "    {}\n"),
         [](KubeConfig& c) { return KubeConfig::getDataOrFile(c.getCertificateAuthorityData(), c.getCertificateAuthorityFile()); },
         "CA FROM FILE"},
        {"absolute paths stay", doc("    server: s\n", "    client-certificate: /abs/cert\n    client-key: rel/key\n"),
         [](KubeConfig& c) { return c.getClientCertificateFile() + " " + c.getClientKeyFile(); },
         "/abs/cert " + tmp / "rel/key"},
        {"gcp provider token", doc("    server: s\n", "    auth-provider:\n      name: gcp\n      config: {access-token: g}\n    token: t\n"),
         [](KubeConfig& c) { return c.getAccessToken(); }, "g"},
        {"gcp provider without a token", doc("    server: s\n", "    auth-provider:\n      name: gcp\n      config: {x: y}\n    token: t\n"),
         [](KubeConfig& c) { return c.getAccessToken(); }, "t"},
        {"unknown provider", doc("    server: s\n", "    auth-provider:\n      name: oidc\n      config: {id-token: o}\n    token: t\n"),
         [](KubeConfig& c) { return c.getAccessToken(); }, "t"},
        {"user name and password", doc("    server: s\n", "    username: me\n    password: pw\n"),
         [](KubeConfig& c) { return c.getUsername() + ":" + c.getPassword(); }, "me:pw"},
    };
    // Every case is loaded with its file set to tmp/config, so relative names resolve inside tmp.
    // That is how token-file and ca.pem are found, and why rel/key becomes tmp/rel/key while
    // /abs/cert is kept as written. The tokenFile case shows that its trailing newline is dropped.
    // The gcp cases show that a provider access-token wins over token, while a provider without
    // one, or an unknown provider, falls back to token.
    for (const auto& c : cases) {
        auto config = load(c.text, tmp / "config");
        EXPECT_EQ(c.get(*config), c.expected) << c.name;
    }
}

// A missing entry and an explicit false both keep verification on; only true turns it off.
TEST(KubeConfig, VerificationFlag) {
    const struct {
        const char* entry;
        bool verify;
    } cases[] = {{"", true}, {"    insecure-skip-tls-verify: true\n", false}, {"    insecure-skip-tls-verify: false\n", true}};
    for (const auto& c : cases) EXPECT_EQ(load(doc("    server: s\n" + std::string(c.entry), "    {}\n"))->verifySSL(), c.verify) << c.entry;
    // A value that is not a boolean raises YAML::Exception instead of being read as either
    // setting.
    EXPECT_THROW(load(doc("    server: s\n    insecure-skip-tls-verify: maybe\n", "    {}\n"))->verifySSL(), YAML::Exception);
}

TEST(KubeConfig, BrokenDocumentsRaise) {
    // Covers input that does not parse, a document without current-context, a current-context that
    // is a sequence, and a context without a name. Each must raise YAML::Exception.
    for (const char* text : {"[unclosed", "clusters: []\n", "current-context: [a]\n",
                             "current-context: c\ncontexts:\n- context: {cluster: k, user: u}\n"})
        EXPECT_THROW(load(text), YAML::Exception) << text;
}

TEST(KubeConfig, ServerSchemeAndCredentials) {
    const struct {
        const char* name;
        std::string text;
        std::string baseUrl;
        std::string authorization;
    } cases[] = {
        {"address and 443 without a scheme", doc("    server: 10.0.0.1:443\n", "    {}\n"), "https://10.0.0.1:443", ""},
        {"address and 6443 without a scheme", doc("    server: 10.0.0.1:6443\n", "    {}\n"), "https://10.0.0.1:6443", ""},
        {"a scheme stays", doc("    server: http://10.0.0.1:8080\n", "    {}\n"), "http://10.0.0.1:8080", ""},
        {"token wins over user and password", doc("    server: https://s\n", "    username: u\n    password: p\n    token: t\n"),
         "https://s", "Bearer t"},
        {"user and password", doc("    server: https://s\n", "    username: u\n    password: p\n"), "https://s", "Basic dTpw"},
        {"user without a password", doc("    server: https://s\n", "    username: u\n"), "https://s", ""},
    };
    for (const auto& c : cases) {
        auto config = load(c.text);
        auto client = util::ClientBuilder::kubeconfig(config.get())->build();
        EXPECT_EQ(client->getConfiguration()->getBaseUrl(), c.baseUrl) << c.name;
        EXPECT_EQ(authorization(client), c.authorization) << c.name;
    }
}

TEST(Credentials, HeaderValues) {
    // An empty token still yields the "Bearer " prefix followed by nothing. A URL alone sets no
    // header.
    EXPECT_EQ(authorization(util::Config::fromToken("https://s", "")), "Bearer ");
    EXPECT_EQ(authorization(util::Config::fromUserPassword("https://s", "user", "")), "Basic dXNlcjo=");
    EXPECT_EQ(authorization(util::Config::fromUserPassword("https://s", "Aladdin", "open sesame")),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(authorization(util::Config::fromUrl("https://s")), "");
    util::ClientBuilder builder;
    // A builder that was never configured points at DEFAULT_FALLBACK_HOST and verifies SSL.
    EXPECT_EQ(builder.getBasePath(), util::Config::DEFAULT_FALLBACK_HOST);
    EXPECT_TRUE(builder.isVerifyingSsl());
    // setOverridePatchFormat returns the builder itself, which lets the setter and getter be
    // chained.
    EXPECT_EQ(builder.setOverridePatchFormat("x")->overridePatchFormat(), "x");
}

// The gcp authenticator is present before the test registers anything. Registering a second
// authenticator under the same name leaves findAuthenticator returning the original pointer.
TEST(Authenticators, GcpIsRegisteredOnceAtLoad) {
    auto gcp = KubeConfig::findAuthenticator("gcp");
    ASSERT_TRUE(gcp);
    class Impostor : public util::authenticators::Authenticator {
    public:
        std::string getName() override { return "gcp"; }
        std::string getToken(YAML::Node&) override { return "impostor"; }
        bool isExpired(YAML::Node&) override { return false; }
        YAML::Node refresh(YAML::Node&) override { return {}; }
    };
    KubeConfig::registerAuthenticator(std::make_shared<Impostor>());
    EXPECT_EQ(KubeConfig::findAuthenticator("gcp"), gcp);
    YAML::Node config = YAML::Load("{access-token: abc}");
    // The token is taken from the access-token entry. A config with no expiry information counts
    // as not expired, refresh raises IllegalStateException, and an unregistered name gives
    // nullptr.
    EXPECT_EQ(gcp->getToken(config), "abc");
    EXPECT_FALSE(gcp->isExpired(config));
    EXPECT_THROW(gcp->refresh(config), IllegalStateException);
    EXPECT_EQ(KubeConfig::findAuthenticator("nope"), nullptr);
}

// The file is pre-filled so that its inode can be compared afterwards.
TEST(FilePersister, WritesAWholeNewFile) {
    clienttest::TempDir tmp;
    const std::string path = tmp / "config";
    writeFile(path, "old content that is longer than nothing\n");
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    auto config = load(doc("    server: https://h:1\n", "    token: t\n"));
    YAML::Node contexts = config->getContexts(), clusters = config->getClusters(), users = config->getUsers(),
               preferences = config->getPreferences();
    util::FilePersister persister(path);
    // write returns true on success here and false further down when the folder does not exist.
    ASSERT_TRUE(persister.write(contexts, clusters, users, preferences, "c"));

    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The new file carries mode 0600 whatever the old one had. A changed inode shows the content
    // went into a new file that then took the old path.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed into place, not rewritten";
    const std::string text = readFile(path);
    // rfind at position 0 is a starts-with test: apiVersion, kind and current-context must come
    // first, in that order.
    EXPECT_EQ(text.rfind("apiVersion: v1\nkind: Config\ncurrent-context: c\n", 0), 0u) << text;
    // The sections appear in the order clusters, contexts, users.
    EXPECT_LT(text.find("clusters:"), text.find("contexts:"));
    EXPECT_LT(text.find("contexts:"), text.find("users:"));
    // Loading the written text again gives back the same server and token.
    auto reread = load(text);
    EXPECT_EQ(reread->getServer(), "https://h:1");
    EXPECT_EQ(reread->getAccessToken(), "t");
    size_t files = 0;
    // Counts every entry in tmp. Only the config file may remain, so no temporary file may be left
    // behind.
    for (const auto& e : fs::directory_iterator(tmp.path())) files += e.path().filename() != "" ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no temporary file left";

    util::FilePersister nowhere(tmp / "no/such/folder/config");
    EXPECT_FALSE(nowhere.write(contexts, clusters, users, preferences, "c"));
}

}  // namespace
