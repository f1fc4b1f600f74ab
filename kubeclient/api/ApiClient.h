// The connection every API object of one cluster shares: the configuration (base URL,
// API keys, HTTP settings) and the HTTP client built from it.
//
// The HTTP client is made on first use from the configuration as it stands then, and
// made anew when the configuration is replaced or its base URL, certificate check,
// proxy or time-out changed. Requests may be sent from any thread at once.
#pragma once

#include "kubeclient/api/ApiConfiguration.h"

#include <pplx/pplxtasks.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

namespace detail {

struct HttpRequest {
    utility::string_t method = "GET";
    std::string target;       // path and query, percent-encoded, relative to the base URL
    std::string accept = "application/json";
    std::string contentType;  // empty: the request has no body
    std::string body;
};

// The body is shared, not copied, as the answer passes from task to task: a list can be
// hundreds of megabytes. Its capacity holds one byte more than its size, so that a
// parser can terminate it in place.
struct HttpResponse {
    unsigned short status = 0;
    std::string reason;
    std::string contentType;
    std::shared_ptr<std::vector<unsigned char>> body = std::make_shared<std::vector<unsigned char>>();
    std::map<utility::string_t, utility::string_t> headers;
};

}  // namespace detail

class ApiClient {
public:
    explicit ApiClient(std::shared_ptr<ApiConfiguration> configuration = nullptr);
    virtual ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    std::shared_ptr<ApiConfiguration> getConfiguration() const;
    void setConfiguration(std::shared_ptr<ApiConfiguration> configuration);

    // Sends one request. The task fails with the transport's exception (a
    // web::http::http_exception, a std::exception) when no answer comes; any HTTP
    // status is an answer.
    pplx::task<detail::HttpResponse> send(detail::HttpRequest request) const;

private:
    struct Connection;
    std::shared_ptr<Connection> connection() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<ApiConfiguration> m_configuration;
    mutable std::shared_ptr<Connection> m_connection;
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
