#pragma once

#include <string>

#include "client/util/Authentication.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

class KubeConfig;

namespace credentials {

// The user of a kubeconfig's current context: a bearer token wins over a user name and
// password; a client certificate and key are presented in the TLS handshake.
class NQ_EXPORT KubeconfigAuthentication : public Authentication {
public:
    // Copies everything out of the configuration at once.
    explicit KubeconfigAuthentication(KubeConfig* config);
    void provide(api::ApiClient* client) override;
    ~KubeconfigAuthentication() override = default;

private:
    std::string username;
    std::string password;
    std::string token;
    std::string clientCertificate;
    std::string clientKey;
};

}  // namespace credentials
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
