/*
 * Holds the clusters, contexts and users sections of a parsed kubeconfig and resolves one context
 * into its cluster and user maps, which the getters then read. loadKubeConfig parses the text,
 * builds the object, selects the document's current-context and attaches preferences. After that,
 * each getter reads the bound current nodes and returns "" when they are absent. Auth-provider
 * plug-ins live in a process-wide registry keyed by name, filled by registerAuthenticator and
 * consulted by getAccessToken.
 */
#include "client/util/KubeConfig.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include <cpprest/asyncrt_utils.h>

#include "client/util/GCPAuthenticator.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

const std::string KubeConfig::ENV_HOME = "HOME";
const std::string KubeConfig::KUBEDIR = ".kube";
const std::string KubeConfig::KUBECONFIG = "config";

namespace {

// The registry is built on first use, so that registrations made while the library's
// statics are constructed find it ready, whatever the order of construction.
struct Registry {
    // Guards the map in both registerAuthenticator and findAuthenticator.
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<authenticators::Authenticator>> authenticators;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Absent keys and explicit nulls are both treated as missing.
bool present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

// Binds a member node to another node (or to a null node for an absent entry). Plain
// assignment of yaml-cpp nodes would write through into the node bound before, which is
// part of the document.
void bind(YAML::Node& member, const YAML::Node& value) {
    if (value.IsDefined())
        member.reset(value);
    else
        member.reset(YAML::Node());
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strips spaces and tabs as well as line ends, so a token ending in a space and a newline loses
// both.
std::string withoutTrailingLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

}  // namespace

// Members are bound with reset rather than assigned, for the reason given at bind.
KubeConfig::KubeConfig(YAML::Node& contexts, YAML::Node& clusters, YAML::Node& users) {
    bind(this->clusters, clusters);
    bind(this->contexts, contexts);
    bind(this->users, users);
}

KubeConfig::~KubeConfig() = default;

std::string KubeConfig::getCurrentContext() { return currentContextName; }

// The name is stored before the lookup, so getCurrentContext reports it even when this returns
// false. On a false return, selections made in earlier steps stay bound: a missing user leaves the
// new cluster in place. An empty cluster or user name skips that lookup and keeps whatever was
// bound before.
bool KubeConfig::setContext(const std::string& name) {
    if (name.empty()) return false;
    currentContextName = name;
    YAML::Node context = findObject(contexts, name);
    if (!present(context) || context.size() == 0) return false;
    const YAML::Node& found = context;
    bind(currentContext, found["context"]);
    if (!present(currentContext) || currentContext.size() == 0) return false;
    const YAML::Node& ctx = currentContext;
    std::string clusterName = ctx["cluster"].as<std::string>();
    std::string userName = ctx["user"].as<std::string>();
    namespaceName = present(ctx["namespace"]) ? ctx["namespace"].as<std::string>() : std::string();
    if (!clusterName.empty()) {
        YAML::Node cluster = findObject(clusters, clusterName);
        if (!present(cluster) || cluster.size() == 0) return false;
        const YAML::Node& c = cluster;
        bind(currentCluster, c["cluster"]);
    }
    if (!userName.empty()) {
        YAML::Node user = findObject(users, userName);
        if (!present(user) || user.size() == 0) return false;
        const YAML::Node& u = user;
        bind(currentUser, u["user"]);
    }
    return true;
}

// The getters return deep copies, so edits by the caller never reach this object.
YAML::Node KubeConfig::getContexts() { return YAML::Clone(contexts); }
YAML::Node KubeConfig::getClusters() { return YAML::Clone(clusters); }
YAML::Node KubeConfig::getUsers() { return YAML::Clone(users); }
std::string KubeConfig::getNamespace() { return namespaceName; }
YAML::Node KubeConfig::getPreferences() { return YAML::Clone(preferences); }

std::string KubeConfig::getServer() { return getData(currentCluster, "server"); }
std::string KubeConfig::getCertificateAuthorityData() { return getData(currentCluster, "certificate-authority-data"); }
std::string KubeConfig::getCertificateAuthorityFile() {
    return resolvePath(getData(currentCluster, "certificate-authority"));
}
std::string KubeConfig::getClientCertificateFile() { return resolvePath(getData(currentUser, "client-certificate")); }
std::string KubeConfig::getClientCertificateData() { return getData(currentUser, "client-certificate-data"); }
std::string KubeConfig::getClientKeyFile() { return resolvePath(getData(currentUser, "client-key")); }
std::string KubeConfig::getClientKeyData() { return getData(currentUser, "client-key-data"); }
std::string KubeConfig::getUsername() { return getData(currentUser, "username"); }
std::string KubeConfig::getPassword() { return getData(currentUser, "password"); }

// A provider token wins only when it is non-empty, and an expired one is refreshed first.
std::string KubeConfig::getAccessToken() {
    if (!present(currentUser)) return "";
    const YAML::Node& user = currentUser;
    const YAML::Node provider = user["auth-provider"];
    if (present(provider)) {
        YAML::Node config = provider["config"];
        if (present(config)) {
            std::string name = present(provider["name"]) ? provider["name"].as<std::string>() : std::string();
            // An unknown provider gives no token; the user's own entries still may.
            if (auto authenticator = findAuthenticator(name)) {
                if (authenticator->isExpired(config)) {
                    try {
                        // Rebinds only the local node to the refreshed config, so the document
                        // keeps the old one. A refresh that throws a std::exception is ignored,
                        // and the old config is used.
                        bind(config, authenticator->refresh(config));
                    } catch (const std::exception&) {
                    }
                }
                std::string token = authenticator->getToken(config);
                if (!token.empty()) return token;
            }
        }
    }
    // An explicit token takes priority over tokenFile when both are present.
    if (user["token"].IsDefined()) return user["token"].as<std::string>();
    if (user["tokenFile"].IsDefined()) {
        // A token file written by a tool or an editor ends in a line end, which must not
        // become part of the Authorization header.
        return withoutTrailingLineEnd(readWholeFile(resolvePath(user["tokenFile"].as<std::string>())));
    }
    return "";
}

bool KubeConfig::verifySSL() {
    if (!present(currentCluster)) return true;
    const YAML::Node& cluster = currentCluster;
    const YAML::Node skip = cluster["insecure-skip-tls-verify"];
    // An absent key means certificates are verified.
    if (!skip.IsDefined()) return true;
    return !skip.as<bool>();
}

void KubeConfig::setPersistConfig(ConfigPersister* value) { persister = value; }
void KubeConfig::setFile(const std::string& value) { file = value; }
void KubeConfig::setPreferences(YAML::Node value) { bind(preferences, value); }

// With file /home/u/.kube/config, ca.crt becomes /home/u/.kube/ca.crt. Absolute paths, empty
// paths, any path when no file is known, and any path when the file name has no folder part are
// all returned unchanged.
std::string KubeConfig::resolvePath(const std::string& path) const {
    if (path.empty() || path.front() == '/' || file.empty()) return path;
    size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return path;
    return file.substr(0, slash + 1) + path;
}

std::unique_ptr<KubeConfig> KubeConfig::loadKubeConfig(std::istream* stream) {
    std::string text;
    // A null stream gives empty text.
    if (stream) text.assign(std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>());
    const YAML::Node root = YAML::Load(text);
    std::string current = root["current-context"].as<std::string>();
    YAML::Node contexts = root["contexts"];
    YAML::Node clusters = root["clusters"];
    YAML::Node users = root["users"];
    YAML::Node preferences = root["preferences"];
    auto config = std::make_unique<KubeConfig>(contexts, clusters, users);
    // The result is not checked: an unresolved context leaves the current nodes unbound, and the
    // getters return "" or their defaults.
    config->setContext(current);
    config->setPreferences(preferences);
    return config;
}

// Returns a copy of the first entry whose name matches, so later entries with the same name are
// never reached. A missing list, or one that is not a sequence, gives a null node.
YAML::Node KubeConfig::findObject(YAML::Node& list, const std::string& name) {
    const YAML::Node& items = list;
    if (items.IsDefined() && items.IsSequence()) {
        for (const auto& item : items) {
            if (item["name"].as<std::string>() == name) return YAML::Clone(item);
        }
    }
    return YAML::Node(YAML::NodeType::Null);
}

std::string KubeConfig::getData(YAML::Node& map, const std::string& key) {
    if (!present(map)) return "";
    const YAML::Node& m = map;
    const YAML::Node value = m[key];
    if (!value.IsDefined()) return "";
    return value.as<std::string>();
}

// Inline data takes priority and is decoded from Base64 through cpprest's conversions.
std::string KubeConfig::getDataOrFile(const std::string& data, const std::string& path) {
    if (!data.empty()) {
        std::vector<unsigned char> bytes = utility::conversions::from_base64(utility::conversions::to_string_t(data));
        return std::string(bytes.begin(), bytes.end());
    }
    if (!path.empty()) return readWholeFile(path);
    return "";
}

void KubeConfig::registerAuthenticator(std::shared_ptr<authenticators::Authenticator> authenticator) {
    if (!authenticator) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    // emplace leaves an existing entry untouched, so a second registration under the same name is
    // ignored. For example, StaticInitAuthenticatorMap called after the gcp static has run adds
    // nothing.
    r.authenticators.emplace(authenticator->getName(), std::move(authenticator));
}

std::shared_ptr<authenticators::Authenticator> KubeConfig::findAuthenticator(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.authenticators.find(name);
    // Returns null for an unknown or empty name.
    return it == r.authenticators.end() ? nullptr : it->second;
}

void KubeConfig::StaticInitAuthenticatorMap() {
    registerAuthenticator(std::make_shared<authenticators::GCPAuthenticator>());
}

std::string KubeConfig::tokenViaExecCredential(YAML::Node& exec) {
    return exec.size() > 0 ? "Not implemented" : "";
}

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
