#include "client/util/AccessTokenAuthentication.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace credentials {

void AccessTokenAuthentication::provide(api::ApiClient* client) {
    client->getConfiguration()->setApiKey("authorization", "Bearer " + token);
}

}  // namespace credentials
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
