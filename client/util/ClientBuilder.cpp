/*
 * Assembles REST clients for a cluster. The setters and the static finders fill a builder's server
 * address, trusted authority, verification flag and credentials, and build turns them into a
 * configured ApiClient. standard tries its sources in turn: first a kubeconfig file found through
 * KUBECONFIG or the home folder, which KubeConfig parses before kubeconfig takes it. Next comes
 * the in-cluster service account read by cluster, and last a bare builder aimed at the fallback
 * host. The builder owns its Authentication and keeps it after build.
 */
#include "client/util/ClientBuilder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "client/util/AccessTokenAuthentication.h"
#include "client/util/Config.h"
#include "client/util/FilePersister.h"
#include "client/util/KubeConfig.h"
#include "client/util/KubeconfigAuthentication.h"
#include "client/util/TlsSettings.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

namespace {

// An unset variable and one set to an empty value both give "", so callers treat them alike.
std::string environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

// On success, type (when given) receives only the file-type bits of st_mode, so callers can
// compare it with S_IFREG or S_IFDIR directly.
bool exists(const std::string& path, mode_t* type = nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (type) *type = st.st_mode & S_IFMT;
    return true;
}

// A file that cannot be opened gives "", the same as an empty file.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ClientBuilder::ClientBuilder() : basePath(Config::DEFAULT_FALLBACK_HOST) {}
ClientBuilder::~ClientBuilder() = default;

std::string ClientBuilder::getBasePath() { return basePath; }
ClientBuilder* ClientBuilder::setBasePath(const std::string& value) {
    basePath = value;
    return this;
}
credentials::Authentication* ClientBuilder::getAuthentication() { return authentication.get(); }
ClientBuilder* ClientBuilder::setAuthentication(std::unique_ptr<credentials::Authentication> value) {
    authentication = std::move(value);
    return this;
}
ClientBuilder* ClientBuilder::setCertificateAuthority(const std::string& value) {
    caCert = value;
    return this;
}
std::string ClientBuilder::getcaCert() { return caCert; }
bool ClientBuilder::isVerifyingSsl() { return verifyingSsl; }
ClientBuilder* ClientBuilder::setVerifyingSsl(bool value) {
    verifyingSsl = value;
    return this;
}
std::string ClientBuilder::overridePatchFormat() { return patchFormatOverride; }
ClientBuilder* ClientBuilder::setOverridePatchFormat(const std::string& value) {
    patchFormatOverride = value;
    return this;
}

// Each call makes a fresh configuration and client, so one builder can make several clients. An
// authority limits trust only while verification is on; with verification off it is ignored. An
// empty basePath leaves the configuration's own base URL.
std::shared_ptr<api::ApiClient> ClientBuilder::build() {
    auto configuration = std::make_shared<api::ApiConfiguration>();
    if (!basePath.empty()) configuration->setBaseUrl(basePath);
    auto& http = configuration->getHttpConfig();
    http.set_validate_certificates(verifyingSsl);
    if (verifyingSsl && !caCert.empty()) tls::trustOnly(http, caCert);
    auto client = std::make_shared<api::ApiClient>(configuration);
    // Runs after the client exists, because provide receives that client; ownership of the
    // authentication stays with the builder.
    if (authentication) authentication->provide(client.get());
    return client;
}

std::shared_ptr<api::ApiClient> ClientBuilder::defaultClient() { return Config::defaultClient(); }

std::unique_ptr<ClientBuilder> ClientBuilder::standard() { return standard(true); }

std::unique_ptr<ClientBuilder> ClientBuilder::standard(bool persist) {
    std::string path = findConfigFromEnv();
    if (path.empty()) path = findConfigInHomeDir();
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        // The persister is only needed while the configuration lives, which is this call.
        std::unique_ptr<FilePersister> persister;
        auto config = KubeConfig::loadKubeConfig(&in);
        if (persist) {
            persister = std::make_unique<FilePersister>(path);
            config->setPersistConfig(persister.get());
        }
        config->setFile(path);
        return kubeconfig(config.get());
    }
    // Only the authority file is checked here. cluster still returns null when the service host or
    // port variable is unset, so standard can return null too.
    if (exists(Config::SERVICEACCOUNT_CA_PATH)) return cluster();
    return std::make_unique<ClientBuilder>();
}

std::unique_ptr<ClientBuilder> ClientBuilder::cluster() {
    const char* host = std::getenv(Config::ENV_SERVICE_HOST.c_str());
    const char* port = std::getenv(Config::ENV_SERVICE_PORT.c_str());
    if (!host || !port) return nullptr;
    std::string address = host;
    // An IPv6 service address needs brackets in a URL.
    if (address.find(':') != std::string::npos && address.front() != '[') address = "[" + address + "]";
    auto builder = std::make_unique<ClientBuilder>();
    builder->setBasePath("https://" + address + ":" + port);
    // The kubelet writes the token without a line end; one added by hand must not reach
    // the Authorization header.
    std::string token = readWholeFile(Config::SERVICEACCOUNT_TOKEN_PATH);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    builder->setAuthentication(std::make_unique<credentials::AccessTokenAuthentication>(token));
    // A missing authority file reads as "", which leaves the system's authorities in force.
    builder->setCertificateAuthority(readWholeFile(Config::SERVICEACCOUNT_CA_PATH));
    return builder;
}

std::unique_ptr<ClientBuilder> ClientBuilder::kubeconfig(KubeConfig* config) {
    auto builder = std::make_unique<ClientBuilder>();
    std::string server = config->getServer();
    // kubectl reads a server without a scheme as https: credentials never go out in clear.
    if (server.find("://") == std::string::npos) server = "https://" + server;
    // Inline certificate-authority-data wins over a certificate-authority file. When neither is
    // set, the builder keeps its empty authority.
    std::string ca = KubeConfig::getDataOrFile(config->getCertificateAuthorityData(),
                                               config->getCertificateAuthorityFile());
    if (!ca.empty()) builder->setCertificateAuthority(ca);
    builder->setVerifyingSsl(config->verifySSL());
    builder->setBasePath(server);
    builder->setAuthentication(std::make_unique<credentials::KubeconfigAuthentication>(config));
    return builder;
}

std::string ClientBuilder::findConfigFromEnv() {
    std::string path = environment(Config::ENV_KUBECONFIG);
    mode_t type = 0;
    // Only a regular file counts. A KUBECONFIG that names a folder, or that holds several paths
    // joined by colons, is passed over unless that exact string names an existing file.
    if (!path.empty() && exists(path, &type) && type == S_IFREG) return path;
    return "";
}

std::string ClientBuilder::findHomeDir() {
    std::string home = environment("HOME");
    mode_t type = 0;
    if (!home.empty() && exists(home, &type) && type == S_IFDIR) return home;
    return "";
}

std::string ClientBuilder::findConfigInHomeDir() {
    std::string home = findHomeDir();
    if (home.empty()) return "";
    std::string path = home + "/.kube/config";
    // Here any existing entry is accepted, without the regular-file test that findConfigFromEnv
    // applies.
    return exists(path) ? path : "";
}

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
