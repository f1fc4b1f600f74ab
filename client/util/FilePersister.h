#pragma once

#include <mutex>
#include <string>

#include "client/util/ConfigPersister.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

// Saves into a file: the document goes into a new file beside it (mode 0600, it holds
// credentials), is flushed to disk and renamed over the old one, so that a crash leaves
// either the old or the new file whole, never a truncated one.
class NQ_EXPORT FilePersister : public ConfigPersister {
public:
    explicit FilePersister(const std::string& path) : path(path) {}
    // false when the file could not be written (the old one is then untouched).
    bool write(YAML::Node& contexts, YAML::Node& clusters, YAML::Node& users, YAML::Node& preferences,
               const std::string& currentContext);
    void save(YAML::Node& contexts, YAML::Node& clusters, YAML::Node& users, YAML::Node& preferences,
              const std::string& currentContext) override;
    ~FilePersister() override = default;

private:
    std::string path;
    std::mutex lock;
};

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
