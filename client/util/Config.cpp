/*
 * Offers one factory per way of connecting, each filling a ClientBuilder and returning what its
 * build gives. The ways are a bare URL, a bearer token, a user name and password, a kubeconfig
 * given as path, stream or parsed object, the in-cluster service account, or the standard lookup.
 * The service-account paths are plain statics that ClientBuilder reads at call time, so
 * setServiceAccountRoot affects later calls only.
 */
#include "client/util/Config.h"

#include <fstream>

#include "client/util/AccessTokenAuthentication.h"
#include "client/util/ClientBuilder.h"
#include "client/util/KubeConfig.h"
#include "client/util/UsernamePasswordAuthentication.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

// Definition order matters: the two derived paths are built from SERVICEACCOUNT_ROOT during static
// initialisation of this file, so it must be defined above them.
std::string Config::SERVICEACCOUNT_ROOT = "/var/run/secrets/kubernetes.io/serviceaccount";
std::string Config::SERVICEACCOUNT_CA_PATH = SERVICEACCOUNT_ROOT + "/ca.crt";
std::string Config::SERVICEACCOUNT_TOKEN_PATH = SERVICEACCOUNT_ROOT + "/token";
const std::string Config::ENV_KUBECONFIG = "KUBECONFIG";
const std::string Config::ENV_SERVICE_HOST = "KUBERNETES_SERVICE_HOST";
const std::string Config::ENV_SERVICE_PORT = "KUBERNETES_SERVICE_PORT";
const std::string Config::DEFAULT_FALLBACK_HOST = "http://localhost:8080";

// All three are reset together because the derived paths are copies made once, not views of the
// root. For example, root /tmp/sa gives /tmp/sa/ca.crt and /tmp/sa/token.
void Config::setServiceAccountRoot(const std::string& root) {
    SERVICEACCOUNT_ROOT = root;
    SERVICEACCOUNT_CA_PATH = root + "/ca.crt";
    SERVICEACCOUNT_TOKEN_PATH = root + "/token";
}

std::shared_ptr<api::ApiClient> Config::fromUrl(const std::string& url) { return fromUrl(url, true); }

std::shared_ptr<api::ApiClient> Config::fromUrl(const std::string& url, bool validate) {
    ClientBuilder builder;
    builder.setBasePath(url)->setVerifyingSsl(validate);
    return builder.build();
}

std::shared_ptr<api::ApiClient> Config::fromToken(const std::string& url, const std::string& token) {
    return fromToken(url, token, true);
}

std::shared_ptr<api::ApiClient> Config::fromToken(const std::string& url, const std::string& token, bool validate) {
    ClientBuilder builder;
    builder.setBasePath(url)
        ->setAuthentication(std::make_unique<credentials::AccessTokenAuthentication>(token))
        ->setVerifyingSsl(validate);
    return builder.build();
}

std::shared_ptr<api::ApiClient> Config::fromUserPassword(const std::string& url, const std::string& username,
                                                         const std::string& password) {
    return fromUserPassword(url, username, password, true);
}

std::shared_ptr<api::ApiClient> Config::fromUserPassword(const std::string& url, const std::string& username,
                                                         const std::string& password, bool validate) {
    ClientBuilder builder;
    builder.setBasePath(url)
        ->setAuthentication(std::make_unique<credentials::UsernamePasswordAuthentication>(username, password))
        ->setVerifyingSsl(validate);
    return builder.build();
}

std::shared_ptr<api::ApiClient> Config::fromConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    auto config = KubeConfig::loadKubeConfig(&in);
    // Recording the file lets relative certificate, key and token paths resolve against its
    // folder.
    config->setFile(path);
    return fromConfig(config.get());
}

// With no file recorded, relative paths in the document are returned as written, so they resolve
// against the process's working folder.
std::shared_ptr<api::ApiClient> Config::fromConfig(std::istream* stream) {
    auto config = KubeConfig::loadKubeConfig(stream);
    return fromConfig(config.get());
}

std::shared_ptr<api::ApiClient> Config::fromConfig(KubeConfig* config) {
    return ClientBuilder::kubeconfig(config)->build();
}

std::shared_ptr<api::ApiClient> Config::fromCluster() {
    auto builder = ClientBuilder::cluster();
    // Null when the service host or port variable is unset.
    return builder ? builder->build() : nullptr;
}

std::shared_ptr<api::ApiClient> Config::defaultClient() {
    auto builder = ClientBuilder::standard();
    return builder ? builder->build() : nullptr;
}

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
