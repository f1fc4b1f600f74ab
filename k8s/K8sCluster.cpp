// The process-wide connection to one cluster, and the construction of a cluster handle.

#include "k8s/K8sCluster.h"

#include <cpprest/http_client.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "client/Hex.h"
#include "client/util/Config.h"
#include "host/RJError.h"
#include "k8s/K8sVolume.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"

namespace util = io::kubernetes::client::util;

std::mutex K8sCluster::m_connectLock;
bool K8sCluster::m_initalized = false;
std::string K8sCluster::m_url;
std::string K8sCluster::m_identity;

namespace {

// Each part with its length in front, so that no two different sets of parts run together
// into the same text.
void Append(std::string& text, const std::string& part) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
}

// A digest rather than the secrets themselves: the comparison needs no more, and the
// process keeps no second copy of a password or token.
std::string Identity(const std::string& user, const std::string& password, const web::web_proxy* proxy) {
    std::string text;
    Append(text, user);
    Append(text, password);
    if (!proxy) {
        Append(text, "no proxy");
    } else {
        Append(text, proxy->is_disabled() ? "disabled" : proxy->is_auto_discovery() ? "auto" : proxy->is_specified() ? "given" : "default");
        Append(text, proxy->address().to_string());
        const web::credentials& credentials = proxy->credentials();
        Append(text, credentials.username());
        Append(text, credentials.is_set() ? *credentials._internal_decrypt() : std::string());
    }
    std::string hex = io::kubernetes::client::sha256Hex(text);
    std::fill(text.begin(), text.end(), '\0');
    return hex;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The client of the form the user text names; empty when that form makes none.
std::shared_ptr<io::kubernetes::client::api::ApiClient> MakeClient(const std::string& url, const std::string& user,
                                                                   const std::string& password) {
    if (url.empty() && user.empty() && password.empty()) return util::Config::defaultClient();
    if (Has(user, "In-Cluster")) return util::Config::fromCluster();
    if (Has(user, "ServiceAccount")) {
        k8s_config_t::auth_user = user;
        return util::Config::fromToken(url, password);
    }
    if (Has(user, "Configfile")) return util::Config::fromConfig(password);
    if (!user.empty()) return util::Config::fromUserPassword(url, user, password);
    return nullptr;
}

// `why`: what the server answered, when it did.
CYmError ConnectionFailed(const RJCodeLocation& location, const std::string& url, const std::string& why = "") {
    return RJErrorUtil::ErrorErrNo(location, -1, "connection failed. %s%s",
                                   url.empty() ? "check KUBECONFIG" : url.c_str(), why.c_str());
}

}  // namespace

K8sCluster::K8sCluster(const std::string& ns) { m_meta.ns = ns; }

K8sCluster::~K8sCluster() {}

std::string K8sCluster::Identity(const std::string& user, const std::string& password, const web::web_proxy* proxy) {
    return ::Identity(user, password, proxy);
}

CYmError K8sCluster::Connect(const std::string& url, const std::string& user, const std::string& password,
                             web::web_proxy* proxy) {
    std::lock_guard<std::mutex> hold(m_connectLock);
    const std::string identity = Identity(user, password, proxy);
    if (m_initalized && url == m_url && identity == m_identity) return CYmError::Success();

    // The new client is proven, and the cluster's storage learnt over it, before it takes
    // the place of the connection in use: a connect that fails (a wrong token, a cluster
    // that does not answer) leaves the work under way on the connection it has.
    CYmError result = [&]() -> CYmError {
        auto client = MakeClient(url, user, password);
        if (client && proxy) client->getConfiguration()->getHttpConfig().set_proxy(*proxy);
        if (!client) return ConnectionFailed(RJ_LOCATION, url);
        auto bundle = std::make_shared<k8sclient>(client);

        // The proof: one list that any account allowed to work here may read. Only a list
        // proves it: a sign-in page that a proxy answers in the server's place does not.
        auto services = RestCallOn(bundle, Listing(K8S_CALL(core_v1_api, listNamespacedService)),
                                   ListOptions::ByName("kubernetes"), std::string("default"));
        if (!services) return ConnectionFailed(RJ_LOCATION, url, RefusalSuffix());

        CYmError err = K8sVol::Init(bundle);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        k8sclient::Install(bundle);
        return CYmError::Success();
    }();
    if (result.IsError()) {
        m_initalized = false;
        return result;
    }
    m_initalized = true;
    m_url = url;
    m_identity = identity;
    return CYmError::Success();
}
