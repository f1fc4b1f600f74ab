// Collects the server, the authorities, the verification flag and the credentials of a
// connection, and makes the REST client from them.
#pragma once

#include <memory>
#include <string>

#include "client/Export.h"
#include "client/util/Authentication.h"
#include "kubeclient/api/ApiClient.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

class KubeConfig;

class NQ_EXPORT ClientBuilder {
public:
    ClientBuilder();
    virtual ~ClientBuilder();

    virtual std::string getBasePath();
    virtual ClientBuilder* setBasePath(const std::string& basePath);
    virtual credentials::Authentication* getAuthentication();
    // Takes ownership.
    virtual ClientBuilder* setAuthentication(std::unique_ptr<credentials::Authentication> authentication);
    // PEM text of the only authorities to trust; empty: the system's.
    virtual ClientBuilder* setCertificateAuthority(const std::string& caCert);
    virtual std::string getcaCert();
    virtual bool isVerifyingSsl();
    virtual ClientBuilder* setVerifyingSsl(bool verifyingSsl);
    virtual std::string overridePatchFormat();
    virtual ClientBuilder* setOverridePatchFormat(const std::string& patchFormat);
    // A new client; throws std::invalid_argument for an unusable authority or client certificate.
    virtual std::shared_ptr<api::ApiClient> build();

    static std::shared_ptr<api::ApiClient> defaultClient();
    static std::unique_ptr<ClientBuilder> standard();
    // From the kubeconfig named by KUBECONFIG, else the one in the home folder, else the
    // in-cluster service account when its folder exists, else the fallback endpoint.
    static std::unique_ptr<ClientBuilder> standard(bool persist);
    // The in-cluster service account; null without KUBERNETES_SERVICE_HOST and _PORT.
    static std::unique_ptr<ClientBuilder> cluster();
    static std::unique_ptr<ClientBuilder> kubeconfig(KubeConfig* config);
    static std::string findConfigFromEnv();
    static std::string findHomeDir();
    static std::string findConfigInHomeDir();

private:
    std::string basePath;
    std::string caCert;
    bool verifyingSsl = true;
    std::string patchFormatOverride;
    std::unique_ptr<credentials::Authentication> authentication;
};

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
