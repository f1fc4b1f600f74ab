// An error answer of the API server: the HTTP status (getCode, error_code) and the
// answer's body (getContent), besides the what() text. And a successful answer that does
// not hold what the call asked for.
#pragma once

#include <cpprest/http_msg.h>

#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

class ApiException : public web::http::http_exception {
public:
    ApiException(int errorCode, const utility::string_t& message, std::string content = std::string(),
                 std::map<utility::string_t, utility::string_t> headers = {});

    int getCode() const { return m_code; }
    // The answer's body; an empty stream when the answer had none.
    std::shared_ptr<std::istream> getContent() const;
    const std::string& getContentText() const { return m_content; }
    std::map<utility::string_t, utility::string_t>& getHeaders() { return m_headers; }

private:
    int m_code;
    std::string m_content;
    std::map<utility::string_t, utility::string_t> m_headers;
};

// A 2xx answer whose body is not the document the call asked for: no body, a page that is no
// JSON or YAML (what an authentication proxy or a default backend answers in the server's
// place), or a document of another kind. Read as one, it would be an object or a list with
// nothing in it.
class UnexpectedAnswer : public std::runtime_error {
public:
    UnexpectedAnswer(const std::string& operation, int code, std::string received);

    int getCode() const { return m_code; }
    // What came instead, e.g. `answered 200 with text/html, no JSON or YAML document:
    // "<html><head>..."`: the content type, and the first bytes of a body that is no
    // document (a document is named by its kind only, so that no field of it is repeated).
    const std::string& received() const { return m_received; }

private:
    int m_code;
    std::string m_received;
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
