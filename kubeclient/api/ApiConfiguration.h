// Connection settings shared by every API object over one client: server URL, API keys
// (the "authorization" key becomes the Authorization header) and the HTTP client
// settings (proxy, certificate validation, TLS context callback, time-outs).
#pragma once

#include <cpprest/http_client.h>

#include <map>
#include <string>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

class ApiConfiguration {
public:
    ApiConfiguration() = default;
    virtual ~ApiConfiguration() = default;

    web::http::client::http_client_config& getHttpConfig() { return m_httpConfig; }
    const web::http::client::http_client_config& getHttpConfig() const { return m_httpConfig; }
    void setHttpConfig(const web::http::client::http_client_config& value) { m_httpConfig = value; }

    utility::string_t getBaseUrl() const { return m_baseUrl; }
    void setBaseUrl(const utility::string_t& value) { m_baseUrl = value; }

    utility::string_t getUserAgent() const { return m_userAgent; }
    void setUserAgent(const utility::string_t& value) { m_userAgent = value; }

    std::map<utility::string_t, utility::string_t>& getDefaultHeaders() { return m_defaultHeaders; }
    const std::map<utility::string_t, utility::string_t>& getDefaultHeaders() const { return m_defaultHeaders; }

    // Empty when no key of that name was set.
    utility::string_t getApiKey(const utility::string_t& prefix) const {
        auto it = m_apiKeys.find(prefix);
        return it == m_apiKeys.end() ? utility::string_t() : it->second;
    }
    void setApiKey(const utility::string_t& prefix, const utility::string_t& apiKey) { m_apiKeys[prefix] = apiKey; }

private:
    utility::string_t m_baseUrl;
    utility::string_t m_userAgent = "nqk8s/1.0";
    std::map<utility::string_t, utility::string_t> m_defaultHeaders;
    std::map<utility::string_t, utility::string_t> m_apiKeys;
    web::http::client::http_client_config m_httpConfig;
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
