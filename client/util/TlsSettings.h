// TLS set-up of a client, installed through the TLS-context callback of its HTTP settings
// so that the REST client and the exec websocket (which copies the callback) agree.
#pragma once

#include <string>

#include <cpprest/http_client.h>

#include "client/Export.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace tls {

// Trusts exactly the authorities in the PEM text (as kubectl does with a kubeconfig's
// authority), not the system's. Throws std::invalid_argument when the text holds none.
NQ_EXPORT void trustOnly(web::http::client::http_client_config& config, const std::string& authorityPem);

// Presents the client certificate (PEM, with its chain) and its private key (PEM) in the
// handshake. Throws std::invalid_argument when either is unusable or missing.
NQ_EXPORT void presentClientCertificate(web::http::client::http_client_config& config,
                                        const std::string& certificatePem, const std::string& keyPem);

}  // namespace tls
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
