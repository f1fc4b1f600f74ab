#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

#include "client/Export.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

// Writes a configuration back as a kubeconfig document.
class NQ_EXPORT ConfigPersister {
public:
    virtual void save(YAML::Node& contexts, YAML::Node& clusters, YAML::Node& users, YAML::Node& preferences,
                      const std::string& currentContext) = 0;
    virtual ~ConfigPersister() = default;
};

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
