#pragma once

#include "client/util/Authenticator.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace authenticators {

// The "gcp" provider: the token is the config's "access-token"; it never expires here and
// cannot be refreshed.
class NQ_EXPORT GCPAuthenticator : public Authenticator {
public:
    std::string getName() override;
    std::string getToken(YAML::Node& config) override;
    bool isExpired(YAML::Node& config) override;
    YAML::Node refresh(YAML::Node& config) override;

    // Registers "gcp" with KubeConfig when the library is loaded.
    class StaticConstructor {
    public:
        StaticConstructor();
    };
    static StaticConstructor staticConstructor;
};

}  // namespace authenticators
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
