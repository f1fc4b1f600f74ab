/*
 * Sends HTTP requests through a cached cpprest client and collects each answer's body into one
 * shared vector. send asks connection() for the current Connection. Under the mutex, connection()
 * rebuilds the client whenever the configuration object, or one of the transport settings the
 * client was built from, has changed. send then builds the message from the request and the
 * configuration's headers and keys. The body streams into a BodySink: the headers' continuation
 * reserves room from Content-Length, and the last continuation takes the vector out into the
 * HttpResponse. A Connection and a client in use stay alive through the shared pointers each call
 * holds.
 */
#include "kubeclient/api/ApiClient.h"

#include <cpprest/astreambuf.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "kubeclient/api/TcpKeepAlive.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

namespace {

// Where cpprest writes an answer's body: one vector, kept a byte larger than what it
// holds so that the parser's terminator never moves the whole body. Told the length
// once the headers are in, it takes the body in one allocation; a chunked answer
// grows it by doubling. The headers' task and the reads run on different threads.
class BodySink : public concurrency::streams::details::streambuf_state_manager<std::uint8_t> {
public:
    // A stated length beyond this is not trusted for one allocation up front.
    static constexpr std::size_t kMaxReserve = std::size_t(1) << 30;

    // Opened for output only. The body starts as an empty vector and becomes null once take hands
    // it over.
    BodySink()
        : streambuf_state_manager<std::uint8_t>(std::ios_base::out),
          m_body(std::make_shared<std::vector<unsigned char>>()) {}

    // Reserves the stated length plus the spare byte: 1000 gives a capacity of 1001, so appending
    // those 1000 bytes never reallocates. A length of 0 or above kMaxReserve reserves nothing, and
    // the body grows as it arrives. After take it does nothing.
    void expect(std::uint64_t length) {
        if (length == 0 || length > kMaxReserve) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_body && m_body->capacity() < length + 1) m_body->reserve(static_cast<std::size_t>(length) + 1);
    }

    // Hands the body over and leaves null behind, so append drops any bytes written afterwards. A
    // second call gets a fresh empty vector.
    std::shared_ptr<std::vector<unsigned char>> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto body = std::move(m_body);
        if (!body) body = std::make_shared<std::vector<unsigned char>>();
        // append keeps capacity above size, and expect reserves length + 1 on an empty vector. So
        // a body that lacks the spare byte has received nothing: capacity 0 and size 0 become
        // capacity 1.
        if (body->capacity() == body->size()) body->reserve(body->size() + 1);  // an empty answer
        return body;
    }

    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    size_t in_avail() const override { return 0; }
    // Gives the count of bytes written so far for the output direction; any other direction has no
    // position.
    pos_type getpos(std::ios_base::openmode direction) const override {
        if (direction != std::ios_base::out) return static_cast<pos_type>(traits::eof());
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<pos_type>(m_body ? m_body->size() : 0);
    }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        return static_cast<pos_type>(traits::eof());
    }
    bool acquire(std::uint8_t*& ptr, size_t& count) override {
        ptr = nullptr;
        count = 0;
        return false;
    }
    void release(std::uint8_t*, size_t) override {}

protected:
    using streambuf_state_manager<std::uint8_t>::_putn;
    pplx::task<int_type> _putc(std::uint8_t ch) override {
        append(&ch, 1);
        return pplx::task_from_result<int_type>(ch);
    }
    // Every write, one byte or many, goes through append under the lock and is reported as fully
    // written.
    pplx::task<size_t> _putn(const std::uint8_t* ptr, size_t count) override {
        append(ptr, count);
        return pplx::task_from_result<size_t>(count);
    }
    // No blocks handed out: writers fall back to _putn.
    std::uint8_t* _alloc(size_t) override { return nullptr; }
    // Nothing to commit, since _alloc never hands out a block.
    void _commit(size_t) override {}
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }

    // Write only.
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _getn(std::uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    size_t _scopy(std::uint8_t*, size_t) override { return 0; }

private:
    // Grows to at least size + count + 1 and at least double the current capacity, so a chunked
    // body reallocates a logarithmic number of times. For example, capacity 1001 holding 1000
    // bytes, plus 500 more, becomes max(1501, 2002) = 2002.
    void append(const std::uint8_t* ptr, size_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_body) return;  // taken: the answer is complete
        std::size_t need = m_body->size() + count + 1;
        if (need > m_body->capacity()) m_body->reserve(std::max(need, 2 * m_body->capacity()));
        m_body->insert(m_body->end(), ptr, ptr + count);
    }

    // Mutable so the const getpos can lock it. It orders the appends of the reading thread against
    // expect and take in the continuations.
    mutable std::mutex m_mutex;
    std::shared_ptr<std::vector<unsigned char>> m_body;
};

}  // namespace

// An HTTP client with the settings it was made from: they tell when it must be
// made anew.
struct ApiClient::Connection {
    // Compared by pointer in matches, so a different configuration object forces a new client even
    // when its values are equal.
    std::shared_ptr<ApiConfiguration> configuration;
    utility::string_t baseUrl;
    bool validate = true;
    utility::string_t proxy;
    std::chrono::microseconds timeout{0};
    std::shared_ptr<web::http::client::http_client> client;

    // True only when the same configuration object still has the base URL, certificate check,
    // proxy address and time-out the client was built with. Headers, user agent and API keys are
    // read afresh by each send and need no rebuild.
    bool matches(const std::shared_ptr<ApiConfiguration>& config) const {
        const auto& http = config->getHttpConfig();
        return configuration == config && baseUrl == config->getBaseUrl() && validate == http.validate_certificates() &&
               proxy == http.proxy().address().to_string() && timeout == http.timeout<std::chrono::microseconds>();
    }
};

// A null configuration is replaced by a default one, here and in setConfiguration, so
// m_configuration is never null.
ApiClient::ApiClient(std::shared_ptr<ApiConfiguration> configuration)
    : m_configuration(configuration ? std::move(configuration) : std::make_shared<ApiConfiguration>()) {}

ApiClient::~ApiClient() = default;

// Returns the shared object itself. Changing it in place reaches this client, and connection()
// picks up transport changes on the next send.
std::shared_ptr<ApiConfiguration> ApiClient::getConfiguration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configuration;
}

void ApiClient::setConfiguration(std::shared_ptr<ApiConfiguration> configuration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configuration = configuration ? std::move(configuration) : std::make_shared<ApiConfiguration>();
    // Drops the cached client so that the next send builds one from the new object. Requests
    // already sent keep their own through the shared pointers they hold.
    m_connection.reset();
}

// Compares and rebuilds under m_mutex, so concurrent senders get one Connection. A rebuilt one
// replaces the cache, while earlier holders keep the old one.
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
        // The client takes the base URL and the HTTP settings as returned by withTcpKeepAlive.
        made->client =
            std::make_shared<web::http::client::http_client>(web::uri(made->baseUrl), withTcpKeepAlive(http, made->baseUrl));
        m_connection = std::move(made);
    }
    return m_connection;
}

pplx::task<detail::HttpResponse> ApiClient::send(detail::HttpRequest request) const {
    try {
        std::shared_ptr<Connection> conn = connection();
        // Read through the Connection rather than m_configuration, so the headers go with the
        // client's settings even if the configuration is replaced meanwhile. conn keeps the object
        // alive.
        const ApiConfiguration& config = *conn->configuration;

        web::http::http_request message(request.method);
        message.set_request_uri(web::uri(request.target));
        auto& headers = message.headers();
        // Default headers go first, then the User-Agent, then the Authorization taken from the
        // "authorization" API key when it is set, then Accept.
        for (const auto& header : config.getDefaultHeaders()) headers.add(header.first, header.second);
        if (!config.getUserAgent().empty()) headers.add(web::http::header_names::user_agent, config.getUserAgent());
        utility::string_t authorization = config.getApiKey("authorization");
        if (!authorization.empty()) headers.add(web::http::header_names::authorization, authorization);
        headers.add(web::http::header_names::accept, request.accept);
        // An empty contentType sends no body at all, whatever request.body holds.
        if (!request.contentType.empty()) message.set_body(std::move(request.body), request.contentType);

        // The body goes straight into one vector: no second copy of a large list.
        auto sink = std::make_shared<BodySink>();
        // cpprest writes the answer's body into the sink rather than its own buffer. Both
        // continuations share the sink.
        message.set_response_stream(concurrency::streams::streambuf<std::uint8_t>(sink).create_ostream());
        auto client = conn->client;
        // client is captured by the last continuation, so it outlives a rebuilt Connection until
        // this answer is read.
        return client->request(message)
            .then([sink](const web::http::http_response& response) {
                // Runs once the headers are in, before the body: it reserves room for the stated
                // length, then waits until the whole body has been written.
                sink->expect(response.headers().content_length());
                return response.content_ready();
            })
            .then([sink, client](const web::http::http_response& response) {
                detail::HttpResponse out;
                out.status = response.status_code();
                out.reason = response.reason_phrase();
                out.contentType = response.headers().content_type();
                out.body = sink->take();
                // Headers are copied only for a status outside 200 to 299.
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
