// Factories of authenticated REST clients, one per way of connecting.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "client/Export.h"
#include "kubeclient/api/ApiClient.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

class KubeConfig;

class NQ_EXPORT Config {
public:
    Config() = delete;

    // Where the in-cluster service account lives and which environment names the
    // factories read. Tests point the service-account folder elsewhere.
    static std::string SERVICEACCOUNT_ROOT;
    static std::string SERVICEACCOUNT_CA_PATH;
    static std::string SERVICEACCOUNT_TOKEN_PATH;
    static const std::string ENV_KUBECONFIG;
    static const std::string ENV_SERVICE_HOST;
    static const std::string ENV_SERVICE_PORT;
    static const std::string DEFAULT_FALLBACK_HOST;
    // Points the three service-account paths at another folder.
    static void setServiceAccountRoot(const std::string& root);

    static std::shared_ptr<api::ApiClient> fromUrl(const std::string& url);
    static std::shared_ptr<api::ApiClient> fromUrl(const std::string& url, bool validate);
    static std::shared_ptr<api::ApiClient> fromToken(const std::string& url, const std::string& token);
    static std::shared_ptr<api::ApiClient> fromToken(const std::string& url, const std::string& token, bool validate);
    static std::shared_ptr<api::ApiClient> fromUserPassword(const std::string& url, const std::string& username,
                                                            const std::string& password);
    static std::shared_ptr<api::ApiClient> fromUserPassword(const std::string& url, const std::string& username,
                                                            const std::string& password, bool validate);
    // Null when the file cannot be opened; YAML errors reach the caller.
    static std::shared_ptr<api::ApiClient> fromConfig(const std::string& path);
    static std::shared_ptr<api::ApiClient> fromConfig(std::istream* stream);
    static std::shared_ptr<api::ApiClient> fromConfig(KubeConfig* config);
    static std::shared_ptr<api::ApiClient> fromCluster();
    static std::shared_ptr<api::ApiClient> defaultClient();
};

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
