// An error answer of the API server: the HTTP status (getCode, error_code) and the
// answer's body (getContent), besides the what() text.
#pragma once

#include <cpprest/http_msg.h>

#include <istream>
#include <map>
#include <memory>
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

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
