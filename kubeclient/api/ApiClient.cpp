#include "kubeclient/api/ApiClient.h"

#include <cpprest/containerstream.h>

#include "kubeclient/api/TcpKeepAlive.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// An HTTP client with the settings it was made from: they tell when it must be
// made anew.
struct ApiClient::Connection {
    std::shared_ptr<ApiConfiguration> configuration;
    utility::string_t baseUrl;
    bool validate = true;
    utility::string_t proxy;
    std::chrono::microseconds timeout{0};
    std::shared_ptr<web::http::client::http_client> client;

    bool matches(const std::shared_ptr<ApiConfiguration>& config) const {
        const auto& http = config->getHttpConfig();
        return configuration == config && baseUrl == config->getBaseUrl() && validate == http.validate_certificates() &&
               proxy == http.proxy().address().to_string() && timeout == http.timeout<std::chrono::microseconds>();
    }
};

ApiClient::ApiClient(std::shared_ptr<ApiConfiguration> configuration)
    : m_configuration(configuration ? std::move(configuration) : std::make_shared<ApiConfiguration>()) {}

ApiClient::~ApiClient() = default;

std::shared_ptr<ApiConfiguration> ApiClient::getConfiguration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configuration;
}

void ApiClient::setConfiguration(std::shared_ptr<ApiConfiguration> configuration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configuration = configuration ? std::move(configuration) : std::make_shared<ApiConfiguration>();
    m_connection.reset();
}

std::shared_ptr<ApiClient::Connection> ApiClient::connection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connection || !m_connection->matches(m_configuration)) {
        auto made = std::make_shared<Connection>();
        const auto& http = m_configuration->getHttpConfig();
        made->configuration = m_configuration;
        made->baseUrl = m_configuration->getBaseUrl();
        made->validate = http.validate_certificates();
        made->proxy = http.proxy().address().to_string();
        made->timeout = http.timeout<std::chrono::microseconds>();
        made->client =
            std::make_shared<web::http::client::http_client>(web::uri(made->baseUrl), withTcpKeepAlive(http, made->baseUrl));
        m_connection = std::move(made);
    }
    return m_connection;
}

pplx::task<detail::HttpResponse> ApiClient::send(detail::HttpRequest request) const {
    try {
        std::shared_ptr<Connection> conn = connection();
        const ApiConfiguration& config = *conn->configuration;

        web::http::http_request message(request.method);
        message.set_request_uri(web::uri(request.target));
        auto& headers = message.headers();
        for (const auto& header : config.getDefaultHeaders()) headers.add(header.first, header.second);
        if (!config.getUserAgent().empty()) headers.add(web::http::header_names::user_agent, config.getUserAgent());
        utility::string_t authorization = config.getApiKey("authorization");
        if (!authorization.empty()) headers.add(web::http::header_names::authorization, authorization);
        headers.add(web::http::header_names::accept, request.accept);
        if (!request.contentType.empty()) message.set_body(std::move(request.body), request.contentType);

        // The body goes straight into one string: no second copy of a large list.
        concurrency::streams::container_buffer<std::vector<unsigned char>> buffer;
        message.set_response_stream(buffer.create_ostream());
        auto client = conn->client;
        return client->request(message)
            .then([](const web::http::http_response& response) { return response.content_ready(); })
            .then([buffer, client](const web::http::http_response& response) mutable {
                detail::HttpResponse out;
                out.status = response.status_code();
                out.reason = response.reason_phrase();
                out.contentType = response.headers().content_type();
                out.body = std::move(buffer.collection());
                if (out.status < 200 || out.status >= 300)
                    for (const auto& header : response.headers()) out.headers[header.first] = header.second;
                return out;
            });
    } catch (...) {
        // A base URL that does not parse fails the call like an unreachable server.
        return pplx::task_from_exception<detail::HttpResponse>(std::current_exception());
    }
}

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
