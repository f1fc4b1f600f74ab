/*
 * Builds the two error types. ApiException hands code and message to cpprest's http_exception and
 * moves in the body and headers. UnexpectedAnswer's what() reads "error calling <operation>:
 * <received>". Each getContent call returns a new stream over a copy of the body, so readers never
 * share a position.
 */
#include "kubeclient/api/ApiException.h"

#include <sstream>

namespace io {
namespace kubernetes {
namespace client {
namespace api {

ApiException::ApiException(int errorCode, const utility::string_t& message, std::string content,
                           std::map<utility::string_t, utility::string_t> headers)
    : web::http::http_exception(errorCode, message),
      m_code(errorCode),
      m_content(std::move(content)),
      m_headers(std::move(headers)) {}

std::shared_ptr<std::istream> ApiException::getContent() const {
    return std::make_shared<std::istringstream>(m_content);
}

UnexpectedAnswer::UnexpectedAnswer(const std::string& operation, int code, std::string received)
    : std::runtime_error("error calling " + operation + ": " + received),
      m_code(code),
      m_received(std::move(received)) {}

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
