// The kubeconfig written for the helm tool: it must reach the very cluster the library is
// connected to, and it holds a bearer token, so it is private, unpredictable and short-lived.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cpprest/asyncrt_utils.h>
#include <cpprest/http_client.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/K8sUtils.h"

namespace {

namespace model = io::kubernetes::client::model;

// What the kubeconfig carries. It is filled either from the service account's secret or from the
// connection, and `server` is set afterwards in both cases.
struct Credentials {
    std::string server;
    std::string caData;  // base64 PEM; empty: the system's authorities
    bool insecure = false;
    std::string ns;
    std::string token;
    std::string username;
    std::string password;
    std::string account;  // goes into the file name
};

// Removes the file unless released: no path out of GetKubeConfig leaves a token behind.
class FileGuard {
public:
    explicit FileGuard(std::string path) : m_path(std::move(path)) {}
    ~FileGuard() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    // Hands the path to the caller. WriteFile calls this only after the file is fully written and
    // closed, so every earlier return unlinks it.
    std::string release() { return std::move(m_path); }

private:
    std::string m_path;
};

// Closes the descriptor on return. WriteFile sets it to -1 after closing it itself, so that
// close's result can be checked and the descriptor is not closed twice.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

std::string Sanitize(std::string text) {
    for (char& c : text)
        if (c == ':' || c == '/') c = '_';
    return text;
}

std::string DecodeBase64(const std::string& text) {
    const std::vector<unsigned char> bytes = utility::conversions::from_base64(text);
    return std::string(bytes.begin(), bytes.end());
}

// The account of a connection made with its token: "name|ServiceAccount".
bool ServiceAccountName(std::string& account) {
    // For example, "backup|ServiceAccount" yields "backup". "|ServiceAccount", a user without a
    // bar, or any other suffix yields false, and the connection's credentials are used instead.
    const std::string& user = k8s_config_t::auth_user;
    const size_t bar = user.find('|');
    if (bar == std::string::npos || bar == 0 || user.compare(bar + 1, std::string::npos, "ServiceAccount") != 0)
        return false;
    account = user.substr(0, bar);
    return true;
}

// The account's token secret, the way clusters before 1.24 made one for every account.
CYmError FromServiceAccount(const std::string& account, Credentials& creds) {
    // The field selector searches every namespace, and the first account listed with that name is
    // the one used.
    const std::string selector = "metadata.name=" + account;
    auto accounts = RestCall(K8S_CALL(core_v1_api, listServiceAccountForAllNamespaces), boost::none, boost::none,
                             boost::none, boost::none, boost::none, selector);
    if (!accounts || accounts->getItems().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "sa [%s] not found", account.c_str());
    const auto& first = accounts->getItems().front();
    const std::string ns = first->getMetadata() ? first->getMetadata()->getNamespace() : std::string();
    if (first->getSecrets().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "secret not found for sa [%s]", account.c_str());
    // Only the first secret the account references is read.
    const std::string secretName = first->getSecrets().front()->getName();
    auto secret = RestCall(K8S_CALL(core_v1_api, readNamespacedSecret), secretName, ns);
    if (!secret) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "secret not found for sa [%s]", account.c_str());
    const auto& data = secret->getData();
    auto token = data.find("token");
    auto ca = data.find("ca.crt");
    try {
        // Secret data is base64, so the token is decoded. A secret without a token leaves the
        // token empty and is not an error.
        creds.token = token == data.end() ? std::string() : DecodeBase64(token->second);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "token of sa [%s] is not base64: %s", account.c_str(), e.what());
    }
    // ca.crt is kept in base64, the form certificate-authority-data takes.
    creds.caData = ca == data.end() ? std::string() : ca->second;
    // The secret's own namespace is preferred and becomes the context's default namespace.
    creds.ns = secret->getMetadata() ? secret->getMetadata()->getNamespace() : ns;
    creds.account = account;
    return CYmError::Success();
}

// The authorities the connection trusts: its TLS set-up is a callback, so it is run on a
// scratch context and the certificates it installed are read back.
std::string TrustedAuthorities(const web::http::client::http_client_config& http) {
    // With no TLS callback the result is empty, which Credentials treats as the system's
    // authorities.
    const auto& callback = http.get_ssl_context_callback();
    if (!callback) return std::string();
    boost::asio::ssl::context context(boost::asio::ssl::context::sslv23_client);
    callback(context);
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    if (!store) return std::string();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) throw std::runtime_error("out of memory");
    // Each store object is visited; entries that hold no certificate give null and are skipped.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert && PEM_write_bio_X509(bio.get(), cert) != 1) throw std::runtime_error("cannot write a certificate");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // A store without certificates also gives an empty result.
    if (size <= 0) return std::string();
    const std::string pem(data, static_cast<size_t>(size));
    // All certificates are written as one PEM text, base64-encoded for certificate-authority-data.
    return utility::conversions::to_base64(std::vector<unsigned char>(pem.begin(), pem.end()));
}

// The server, authorities and credentials of the library's own connection.
CYmError FromConnection(const io::kubernetes::client::api::ApiConfiguration& config, Credentials& creds) {
    // The token or basic credentials are taken from the authorization header the library sends.
    const std::string authorization = config.getApiKey("authorization");
    try {
        if (authorization.rfind("Bearer ", 0) == 0) {
            // 7 is the length of "Bearer ".
            creds.token = authorization.substr(7);
        } else if (authorization.rfind("Basic ", 0) == 0) {
            const std::string pair = DecodeBase64(authorization.substr(6));
            // Splits at the first colon, so the password may contain colons: "user:pa:ss" gives
            // user "user" and password "pa:ss".
            const size_t colon = pair.find(':');
            if (colon == std::string::npos) throw std::runtime_error("no user name in the basic credentials");
            creds.username = pair.substr(0, colon);
            creds.password = pair.substr(colon + 1);
        } else if (!authorization.empty()) {
            // An empty header leaves no credentials at all, but any other scheme fails, since helm
            // could not use it.
            throw std::runtime_error("an authorization scheme helm cannot use");
        }
        // insecure mirrors certificate validation being off, and the authorities are read only
        // when it is on.
        creds.insecure = !config.getHttpConfig().validate_certificates();
        if (!creds.insecure) creds.caData = TrustedAuthorities(config.getHttpConfig());
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot pass the connection's credentials to helm: %s",
                                       e.what());
    }
    // Used only in the file name, to tell this source from a service account.
    creds.account = "connection";
    return CYmError::Success();
}

std::string KubeConfigText(const Credentials& c) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "apiVersion" << YAML::Value << "v1";
    out << YAML::Key << "kind" << YAML::Value << "Config";
    // current-context names the only context, which ties cluster "kubernetes" to user
    // "backupuser".
    out << YAML::Key << "current-context" << YAML::Value << "ctx";
    out << YAML::Key << "clusters" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    out << YAML::Key << "cluster" << YAML::Value << YAML::BeginMap;
    // Exactly one of skip-verify and the authority data is written, matching how the connection
    // itself checks the server.
    if (c.insecure)
        out << YAML::Key << "insecure-skip-tls-verify" << YAML::Value << true;
    else
        out << YAML::Key << "certificate-authority-data" << YAML::Value << c.caData;
    out << YAML::Key << "server" << YAML::Value << c.server;
    out << YAML::EndMap;
    out << YAML::Key << "name" << YAML::Value << "kubernetes";
    out << YAML::EndMap << YAML::EndSeq;
    out << YAML::Key << "contexts" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    out << YAML::Key << "context" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "cluster" << YAML::Value << "kubernetes";
    // The namespace is written only when known, which is only on the service account path.
    if (!c.ns.empty()) out << YAML::Key << "namespace" << YAML::Value << c.ns;
    out << YAML::Key << "user" << YAML::Value << "backupuser";
    out << YAML::EndMap;
    out << YAML::Key << "name" << YAML::Value << "ctx";
    out << YAML::EndMap << YAML::EndSeq;
    // Credentials are quoted: a token or password such as "yes" or "0123" must stay a string.
    out << YAML::Key << "users" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    out << YAML::Key << "user" << YAML::Value << YAML::BeginMap;
    // When a user name is set, basic credentials are written in place of the token.
    if (!c.username.empty()) {
        out << YAML::Key << "username" << YAML::Value << YAML::DoubleQuoted << c.username;
        out << YAML::Key << "password" << YAML::Value << YAML::DoubleQuoted << c.password;
    } else {
        out << YAML::Key << "token" << YAML::Value << YAML::DoubleQuoted << c.token;
    }
    out << YAML::EndMap;
    out << YAML::Key << "name" << YAML::Value << "backupuser";
    out << YAML::EndMap << YAML::EndSeq;
    out << YAML::EndMap;
    // Emitter errors are thrown, and GetKubeConfig turns them into an error.
    if (!out.good()) throw std::runtime_error(out.GetLastError());
    return std::string(out.c_str(), out.size());
}

// A new file of mode 0600 that no other process could have named or created beforehand:
// a random suffix, exclusive creation, and no symbolic link followed.
CYmError WriteFile(const std::string& prefix, const std::string& text, std::string& path) {
    // mkostemp replaces the six X's with random characters.
    std::string name = prefix + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // mkostemp creates the file exclusively. O_CLOEXEC keeps the descriptor from leaking into the
    // helm shell.
    FdGuard file{::mkostemp(buffer.data(), O_CLOEXEC)};
    if (file.fd < 0) {
        const int err = errno;
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot create kubeconfig for helm [%s]: %s", name.c_str(),
                                       std::strerror(err));
    }
    // From here every failing return unlinks the half-written file.
    FileGuard guard(buffer.data());
    const char* data = text.data();
    size_t left = text.size();
    int err = 0;
    // Sets 0600 explicitly, whatever the creation mode or umask gave.
    if (::fchmod(file.fd, 0600) != 0) err = errno;
    // Loops because write may take only part of the text.
    while (!err && left > 0) {
        const ssize_t n = ::write(file.fd, data, left);
        // A write interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes is reported as EIO, so the loop cannot spin.
            err = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    const int fd = file.fd;
    file.fd = -1;
    // A close error counts only when nothing failed before, since a failed close can mean the data
    // never reached the file.
    if (::close(fd) != 0 && !err) err = errno;
    if (err)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot write kubeconfig for helm [%s]: %s", buffer.data(),
                                       std::strerror(err));
    // Success: the caller now owns the file and must remove it, as RunHelm does.
    path = guard.release();
    return CYmError::Success();
}

}  // namespace

CYmError K8sUtils::GetKubeConfig(std::string& path) {
    const auto bundle = k8sclient::Current();
    if (!bundle || !bundle->api_client || !bundle->api_client->getConfiguration())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "not connected to a cluster: no kubeconfig for helm");
    const auto& config = *bundle->api_client->getConfiguration();
    // The server is always the library's own base URL, so helm reaches the cluster the library is
    // connected to.
    const std::string server = config.getBaseUrl();
    if (server.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "no server to write a kubeconfig for helm");

    // Without a file of our own helm would fall back to the user's default kubeconfig, which
    // may name another cluster: the account's secret where there is one (clusters since 1.24
    // make none), else the connection's own credentials, else no helm at all.
    Credentials creds;
    std::string account;
    // Errors from the service account path are dropped, and the connection's credentials are tried
    // instead.
    const bool fromAccount = ServiceAccountName(account) && !FromServiceAccount(account, creds).IsError();
    if (!fromAccount) {
        // Resets the credentials so nothing a failed service account attempt filled in reaches the
        // file.
        creds = Credentials();
        CYmError err = FromConnection(config, creds);
        if (err.IsError()) return err;
    }
    creds.server = server;

    std::string text;
    try {
        text = KubeConfigText(creds);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot make kubeconfig for helm: %s", e.what());
    }
    // The path is tmp_dir plus the sanitized server and account plus the random suffix, which
    // comes back in `path`.
    CYmError err = WriteFile(k8s_config_t::tmp_dir + Sanitize(server + "_" + creds.account), text, path);
    if (err.IsError()) err.Push(RJ_LOCATION);
    return err;
}
