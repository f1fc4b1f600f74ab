#pragma once

#include <string>

#include "client/util/Authentication.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace credentials {

// "Bearer <token>".
class NQ_EXPORT AccessTokenAuthentication : public Authentication {
public:
    explicit AccessTokenAuthentication(const std::string& token) : token(token) {}
    void provide(api::ApiClient* client) override;
    ~AccessTokenAuthentication() override = default;

private:
    std::string token;
};

}  // namespace credentials
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
