/*
 * Keeps the HTTP settings behind a unique_ptr that both constructors allocate, so getHttpConfig
 * always has an object to return. The default constructor sets the request time-out to
 * kRequestTimeout. A copy gets HTTP settings of its own. Assignment and setHttpConfig copy into
 * the existing object instead of replacing the pointer, so references from getHttpConfig stay
 * valid.
 */
#include "kubeclient/api/ApiConfiguration.h"

#include <cpprest/http_client.h>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

ApiConfiguration::ApiConfiguration() : m_httpConfig(std::make_unique<web::http::client::http_client_config>()) {
    m_httpConfig->set_timeout(kRequestTimeout);
}

ApiConfiguration::ApiConfiguration(const ApiConfiguration& other)
    : m_baseUrl(other.m_baseUrl),
      m_userAgent(other.m_userAgent),
      m_defaultHeaders(other.m_defaultHeaders),
      m_apiKeys(other.m_apiKeys),
      m_httpConfig(std::make_unique<web::http::client::http_client_config>(*other.m_httpConfig)) {}

ApiConfiguration& ApiConfiguration::operator=(const ApiConfiguration& other) {
    if (this != &other) {
        m_baseUrl = other.m_baseUrl;
        m_userAgent = other.m_userAgent;
        m_defaultHeaders = other.m_defaultHeaders;
        m_apiKeys = other.m_apiKeys;
        *m_httpConfig = *other.m_httpConfig;
    }
    return *this;
}

ApiConfiguration::~ApiConfiguration() = default;

void ApiConfiguration::setHttpConfig(const web::http::client::http_client_config& value) { *m_httpConfig = value; }

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
