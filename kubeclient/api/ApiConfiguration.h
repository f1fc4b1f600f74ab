// Connection settings shared by every API object over one client: server URL, API keys
// (the "authorization" key becomes the Authorization header) and the HTTP client
// settings (proxy, certificate validation, TLS context callback, time-outs).
//
// The request time-out is the library's own choice, kRequestTimeout, set here rather than
// left to the HTTP library's default (30 s). The HTTP library's asio client restarts it at
// every step of a request (connecting, the TLS handshake, sending, the status line, the
// headers, each piece of the body): it bounds the silence within a request, not the
// request's length, so a large list that keeps arriving never runs into it. Two minutes is
// twice the API server's own limit on a request (--request-timeout, one minute): a slow
// answer ends with the server's time-out Status, one that never comes ends here.
//
// The HTTP settings are cpprest's own type, kept out of this header (whose every reader
// would otherwise compile cpprest's HTTP client and Boost.Asio's TLS): a unit that reads
// or changes them includes <cpprest/http_client.h>.
#pragma once

#include <cpprest/details/basic_types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace web {
namespace http {
namespace client {
class http_client_config;
}  // namespace client
}  // namespace http
}  // namespace web

namespace io {
namespace kubernetes {
namespace client {
namespace api {

class ApiConfiguration {
public:
    static constexpr std::chrono::seconds kRequestTimeout{120};

    ApiConfiguration();
    // Copies are deep: the copy's HTTP settings are its own.
    ApiConfiguration(const ApiConfiguration& other);
    ApiConfiguration& operator=(const ApiConfiguration& other);
    virtual ~ApiConfiguration();

    web::http::client::http_client_config& getHttpConfig() { return *m_httpConfig; }
    const web::http::client::http_client_config& getHttpConfig() const { return *m_httpConfig; }
    void setHttpConfig(const web::http::client::http_client_config& value);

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
    std::unique_ptr<web::http::client::http_client_config> m_httpConfig;
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
