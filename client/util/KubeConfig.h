// The in-memory model of one kubeconfig file and the registry of auth-provider plug-ins.
#pragma once

#include <istream>
#include <memory>
#include <mutex>
#include <string>

#include <yaml-cpp/yaml.h>

#include "client/Export.h"
#include "client/util/Authenticator.h"
#include "client/util/ConfigPersister.h"

namespace io {
namespace kubernetes {
namespace client {
namespace util {

// Answers what the client builder asks of the current context: server, authorities,
// verification, user credentials. File paths in the document are resolved against the
// folder of the file it was read from (setFile), as kubectl does.
class NQ_EXPORT KubeConfig {
public:
    KubeConfig(YAML::Node& contexts, YAML::Node& clusters, YAML::Node& users);
    virtual ~KubeConfig();

    virtual std::string getCurrentContext();
    // Selects a context with its cluster and user; false when any of them is missing.
    virtual bool setContext(const std::string& name);
    virtual YAML::Node getContexts();
    virtual YAML::Node getClusters();
    virtual YAML::Node getUsers();
    // The namespace of the current context ("" when it names none).
    virtual std::string getNamespace();
    virtual YAML::Node getPreferences();
    virtual std::string getServer();
    virtual std::string getCertificateAuthorityData();
    virtual std::string getCertificateAuthorityFile();
    virtual std::string getClientCertificateFile();
    virtual std::string getClientCertificateData();
    virtual std::string getClientKeyFile();
    virtual std::string getClientKeyData();
    virtual std::string getUsername();
    virtual std::string getPassword();
    // The current user's bearer token: from its auth provider, else "token", else the
    // content of "tokenFile" without its trailing line end.
    virtual std::string getAccessToken();
    // False only when the current cluster sets "insecure-skip-tls-verify" to true.
    virtual bool verifySSL();
    virtual void setPersistConfig(ConfigPersister* persister);
    virtual void setFile(const std::string& file);
    virtual void setPreferences(YAML::Node preferences);

    // Parses a kubeconfig document; YAML errors reach the caller as the YAML library's exceptions.
    static std::unique_ptr<KubeConfig> loadKubeConfig(std::istream* stream);
    static YAML::Node findObject(YAML::Node& list, const std::string& name);
    static std::string getData(YAML::Node& map, const std::string& key);
    // The Base64-decoded data when there is any, else the whole content of the file.
    static std::string getDataOrFile(const std::string& data, const std::string& file);
    // Keeps the first authenticator registered under a name.
    static void registerAuthenticator(std::shared_ptr<authenticators::Authenticator> authenticator);
    static std::shared_ptr<authenticators::Authenticator> findAuthenticator(const std::string& name);
    static void StaticInitAuthenticatorMap();
    std::string tokenViaExecCredential(YAML::Node& exec);

    static const std::string ENV_HOME;
    static const std::string KUBEDIR;
    static const std::string KUBECONFIG;

private:
    std::string resolvePath(const std::string& path) const;

    YAML::Node clusters;
    YAML::Node contexts;
    YAML::Node users;
    std::string currentContextName;
    YAML::Node currentContext;
    YAML::Node currentCluster;
    YAML::Node currentUser;
    std::string namespaceName;
    YAML::Node preferences;
    ConfigPersister* persister = nullptr;
    std::string file;
};

}  // namespace util
}  // namespace client
}  // namespace kubernetes
}  // namespace io
