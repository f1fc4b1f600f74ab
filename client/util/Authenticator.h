// Auth-provider plug-ins of kubeconfig users ("auth-provider" with a "name" and a "config").
#pragma once

#include <exception>
#include <string>

#include <yaml-cpp/yaml.h>

#include "client/Export.h"

class NQ_EXPORT IllegalStateException : public std::exception {
public:
    explicit IllegalStateException(const std::string& message) : message(message) {}
    ~IllegalStateException() override = default;
    const char* what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

namespace io {
namespace kubernetes {
namespace client {
namespace util {
namespace authenticators {

class NQ_EXPORT Authenticator {
public:
    virtual std::string getName() = 0;
    virtual std::string getToken(YAML::Node& config) = 0;
    virtual bool isExpired(YAML::Node& config) = 0;
    virtual YAML::Node refresh(YAML::Node& config) = 0;
    virtual ~Authenticator() = default;
};

}  // namespace authenticators
}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
