// Credentials that a client presents to the API server.
#pragma once

#include "client/Export.h"
#include "kubeclient/api/ApiClient.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace credentials {

// Writes its credentials into a client's configuration: the "authorization" API key
// (which the REST client and the exec websocket send as the Authorization header) and,
// for client certificates, the TLS set-up.
class NQ_EXPORT Authentication {
public:
    virtual void provide(api::ApiClient* client) = 0;
    virtual ~Authentication() = default;
};

}  // namespace credentials
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
