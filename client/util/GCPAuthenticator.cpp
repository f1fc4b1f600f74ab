/*
 * Supplies the "gcp" auth provider, whose token is read from the provider config's access-token. A
 * static object registers one instance with KubeConfig during static initialisation. A missing or
 * non-scalar access-token gives "", which lets KubeConfig fall back to the user's own token
 * entries.
 */
#include "client/util/GCPAuthenticator.h"

#include <memory>

#include "client/util/KubeConfig.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace authenticators {

std::string GCPAuthenticator::getName() { return "gcp"; }

std::string GCPAuthenticator::getToken(YAML::Node& config) {
    const YAML::Node token = config["access-token"];
    return token.IsDefined() && token.IsScalar() ? token.as<std::string>() : std::string();
}

bool GCPAuthenticator::isExpired(YAML::Node&) { return false; }

YAML::Node GCPAuthenticator::refresh(YAML::Node&) { throw IllegalStateException("Unimplemented"); }

GCPAuthenticator::StaticConstructor::StaticConstructor() {
    KubeConfig::registerAuthenticator(std::make_shared<GCPAuthenticator>());
}

GCPAuthenticator::StaticConstructor GCPAuthenticator::staticConstructor;

}  // namespace authenticators
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
