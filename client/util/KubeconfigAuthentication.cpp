/*
 * Turns the user of a kubeconfig into credentials for an ApiClient. The constructor copies the
 * user name, password, token, client certificate and key out of the configuration once. provide
 * then applies each one that is set; with both set, the token is applied after the user name and
 * password.
 */
#include "client/util/KubeconfigAuthentication.h"

#include "client/util/AccessTokenAuthentication.h"
#include "client/util/KubeConfig.h"
#include "client/util/TlsSettings.h"
#include "client/util/UsernamePasswordAuthentication.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace credentials {

// The certificate and key are each taken from inline data or a file, as KubeConfig::getDataOrFile
// picks.
KubeconfigAuthentication::KubeconfigAuthentication(KubeConfig* config)
    : username(config->getUsername()),
      password(config->getPassword()),
      token(config->getAccessToken()),
      clientCertificate(KubeConfig::getDataOrFile(config->getClientCertificateData(), config->getClientCertificateFile())),
      clientKey(KubeConfig::getDataOrFile(config->getClientKeyData(), config->getClientKeyFile())) {}

void KubeconfigAuthentication::provide(api::ApiClient* client) {
    if (!username.empty() && !password.empty()) UsernamePasswordAuthentication(username, password).provide(client);
    if (!token.empty()) AccessTokenAuthentication(token).provide(client);
    // Throws std::invalid_argument when only one of the two is set, or either is unusable.
    if (!clientCertificate.empty() || !clientKey.empty())
        tls::presentClientCertificate(client->getConfiguration()->getHttpConfig(), clientCertificate, clientKey);
}

}  // namespace credentials
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
