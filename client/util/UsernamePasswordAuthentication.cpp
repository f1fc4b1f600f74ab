/*
 * Sets the client's authorization key to "Basic " and the base64 of "user:password".
 */
#include "client/util/UsernamePasswordAuthentication.h"

#include <vector>

#include <cpprest/asyncrt_utils.h>

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace credentials {

void UsernamePasswordAuthentication::provide(api::ApiClient* client) {
    std::string pair = username + ":" + password;
    std::vector<unsigned char> bytes(pair.begin(), pair.end());
    // For example, "user" and "pass" give "user:pass", which becomes "Basic dXNlcjpwYXNz".
    client->getConfiguration()->setApiKey("authorization", "Basic " + utility::conversions::to_base64(bytes));
}

}  // namespace credentials
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
