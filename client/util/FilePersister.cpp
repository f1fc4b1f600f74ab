/*
 * Serialises the four kubeconfig sections and the current context into one YAML document, then
 * swaps it into place through a temporary file beside the target. write does the work and reports
 * success; save is the ConfigPersister entry point and drops that result. The mutex makes writers
 * that share one persister take turns.
 */
#include "client/util/FilePersister.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace io {
namespace kubernetes {
namespace client {
namespace util {

namespace {

// An entry the loaded document did not have is written empty rather than as a null.
YAML::Node orEmpty(const YAML::Node& node, YAML::NodeType::value kind) {
    if (node.IsDefined() && !node.IsNull()) return node;
    YAML::Node empty(kind);
    return empty;
}

// Loops over partial writes, for example 10000 bytes accepted as 4096 and then 5904. It retries
// calls cut short by a signal, and any other error stops it.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// /home/u/.kube/config gives /home/u/.kube, /config gives /, and a bare config gives the current
// folder.
std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool FilePersister::write(YAML::Node& contexts, YAML::Node& clusters, YAML::Node& users, YAML::Node& preferences,
                          const std::string& currentContext) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "apiVersion" << YAML::Value << "v1";
    out << YAML::Key << "kind" << YAML::Value << "Config";
    out << YAML::Key << "current-context" << YAML::Value << currentContext;
    out << YAML::Key << "preferences" << YAML::Value << orEmpty(preferences, YAML::NodeType::Map);
    out << YAML::Key << "clusters" << YAML::Value << orEmpty(clusters, YAML::NodeType::Sequence);
    out << YAML::Key << "contexts" << YAML::Value << orEmpty(contexts, YAML::NodeType::Sequence);
    out << YAML::Key << "users" << YAML::Value << orEmpty(users, YAML::NodeType::Sequence);
    out << YAML::EndMap;
    std::string text = std::string(out.c_str()) + "\n";

    std::lock_guard<std::mutex> guard(lock);
    // The temporary file sits in the same folder so that rename stays within one file system and
    // replaces the target in one step.
    std::string pattern = path + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());  // created with mode 0600
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // close is evaluated first, so the descriptor is released even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(name.data(), path.c_str()) != 0) {
        ::unlink(name.data());
        return false;
    }
    // The rename itself is made durable through the folder.
    int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void FilePersister::save(YAML::Node& contexts, YAML::Node& clusters, YAML::Node& users, YAML::Node& preferences,
                         const std::string& currentContext) {
    write(contexts, clusters, users, preferences, currentContext);
}

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
