#pragma once

#include <string>

#include "client/util/Authentication.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace credentials {

// "Basic <base64 of user:password>".
class NQ_EXPORT UsernamePasswordAuthentication : public Authentication {
public:
    UsernamePasswordAuthentication(const std::string& username, const std::string& password)
        : username(username), password(password) {}
    void provide(api::ApiClient* client) override;
    ~UsernamePasswordAuthentication() override = default;

private:
    std::string username;
    std::string password;
};

}  // namespace credentials
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
