#include "client/util/TlsSettings.h"

#include <functional>
#include <stdexcept>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace tls {

namespace {

using Step = std::function<void(boost::asio::ssl::context&, boost::system::error_code&)>;

// Checks the step once on a scratch context, so that bad PEM text fails here, where the
// caller can be told, rather than inside a connection's TLS set-up. Then chains it after
// whatever the settings already do.
void install(web::http::client::http_client_config& config, const Step& step, const std::string& what) {
    boost::asio::ssl::context scratch(boost::asio::ssl::context::tls_client);
    boost::system::error_code ec;
    step(scratch, ec);
    if (ec) throw std::invalid_argument(what + ": " + ec.message());
    auto previous = config.get_ssl_context_callback();
    config.set_ssl_context_callback([previous, step](boost::asio::ssl::context& context) {
        if (previous) previous(context);
        boost::system::error_code ignored;
        step(context, ignored);
    });
}

}  // namespace

void trustOnly(web::http::client::http_client_config& config, const std::string& authorityPem) {
    install(
        config,
        [authorityPem](boost::asio::ssl::context& context, boost::system::error_code& ec) {
            SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
            context.add_certificate_authority(boost::asio::buffer(authorityPem), ec);
        },
        "the certificate authority is not usable");
}

void presentClientCertificate(web::http::client::http_client_config& config, const std::string& certificatePem,
                              const std::string& keyPem) {
    if (certificatePem.empty() || keyPem.empty())
        throw std::invalid_argument("a client certificate needs both the certificate and its key");
    install(
        config,
        [certificatePem, keyPem](boost::asio::ssl::context& context, boost::system::error_code& ec) {
            context.use_certificate_chain(boost::asio::buffer(certificatePem), ec);
            if (ec) return;
            context.use_private_key(boost::asio::buffer(keyPem), boost::asio::ssl::context::pem, ec);
        },
        "the client certificate or key is not usable");
}

}  // namespace tls
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
