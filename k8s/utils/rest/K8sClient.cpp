#include "k8s/utils/rest/K8sClient.h"

#include <cpprest/json.h>
#include <openssl/ssl.h>

#include <sstream>

#include "kubeclient/api/ApiException.h"

namespace {
// TLS is set up once at load, without OpenSSL's exit-time clean-up: the process-wide bundle
// is a static that still holds live TLS connections when the process exits, and OpenSSL's
// atexit handler would run first and leave them pointing into freed memory.
const bool kTlsReady = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) == 1;
}  // namespace

std::shared_ptr<k8sclient> k8sclient::apis;
SharedText k8sclient::snapshotversion;

namespace {
// The bundle of the RestCall issuing a request on this thread, if any.
thread_local const std::shared_ptr<k8sclient>* tCalling = nullptr;
}  // namespace

k8sclient_detail::Calling::Calling(const std::shared_ptr<k8sclient>& bundle) : m_previous(tCalling) {
    tCalling = &bundle;
}
k8sclient_detail::Calling::~Calling() { tCalling = m_previous; }

std::shared_ptr<k8sclient> k8sclient::Calling() { return tCalling ? *tCalling : Current(); }

namespace {
thread_local std::string tRefusal;
thread_local int tStatus = 0;
}  // namespace

void k8sclient_detail::NoteRefusal(const std::string& body) {
    tRefusal.clear();
    tStatus = 0;
    if (body.empty()) return;
    try {
        const web::json::value status = web::json::value::parse(body);
        if (status.is_object() && status.has_string_field("kind") && status.at("kind").as_string() == "Status" &&
            status.has_string_field("message"))
            tRefusal = status.at("message").as_string();
    } catch (const std::exception&) {
        // Not a Status: the server gave no reason of its own.
    }
}

void k8sclient_detail::NoteFailure(const char* function, int line) {
    try {
        throw;
    } catch (const io::kubernetes::client::api::ApiException& e) {
        std::string body;
        if (auto content = e.getContent()) {
            std::ostringstream text;
            text << content->rdbuf();
            body = text.str();
        }
        Log(function, line, "Exception: %s. resp: %s", e.what(), body.c_str());
        NoteRefusal(body);
        tStatus = e.getCode();
    } catch (const io::kubernetes::client::api::UnexpectedAnswer& e) {
        // Answered, but not with what was asked for: what came instead is the reason.
        Log(function, line, "Exception: %s", e.what());
        tRefusal = e.received();
    } catch (const std::exception& e) {
        Log(function, line, "Exception: %s", e.what());
    }
}

std::string LastRefusal() { return tRefusal; }

int LastStatus() { return tStatus; }

std::string RefusalSuffix(const std::vector<std::string>& hidden) {
    if (tRefusal.empty()) return std::string();
    std::string reason = tRefusal;
    for (const std::string& secret : hidden) {
        if (secret.empty()) continue;
        for (std::size_t at = reason.find(secret); at != std::string::npos; at = reason.find(secret, at + 3))
            reason.replace(at, secret.size(), "***");
    }
    return " (server: " + reason + ")";
}

bool k8sclient::Remembered(const std::string& key, const std::function<bool(bool& answer)>& ask) const {
    {
        std::lock_guard<std::mutex> hold(m_discoveredLock);
        auto known = m_discovered.find(key);
        if (known != m_discovered.end()) return known->second;
    }
    // Asked without the lock: discovery is a request, and two threads asking at once
    // only ask twice.
    bool answer = false;
    if (!ask(answer)) return false;
    std::lock_guard<std::mutex> hold(m_discoveredLock);
    return m_discovered.emplace(key, answer).first->second;
}

namespace {
// Static destruction at exit or unload runs after the HTTP library has torn down its own
// thread pool; closing the bundle's connections then would use freed state. The last
// bundle is therefore handed to the operating system instead of being destroyed.
struct ReleaseBundleAtExit {
    ~ReleaseBundleAtExit() {
        static auto* const kept = new std::shared_ptr<k8sclient>(std::atomic_exchange(&k8sclient::apis, {}));
        (void)kept;
    }
} releaseBundleAtExit;
}  // namespace

k8sclient::k8sclient(std::shared_ptr<io::kubernetes::client::api::ApiClient> client)
    : api_client(std::move(client)),
      apis_api(std::make_shared<io::kubernetes::client::api::ApisApi>(api_client)),
      core_v1_api(std::make_shared<io::kubernetes::client::api::CoreV1Api>(api_client)),
      apps_v1_api(std::make_shared<io::kubernetes::client::api::AppsV1Api>(api_client)),
      apps_openshift_io_v1_api(std::make_shared<io::kubernetes::client::api::AppsOpenshiftIoV1Api>(api_client)),
      storage_v1_api(std::make_shared<io::kubernetes::client::api::StorageV1Api>(api_client)),
      storage_v1alpha1_api(std::make_shared<io::kubernetes::client::api::StorageV1alpha1Api>(api_client)),
      storage_v1beta1_api(std::make_shared<io::kubernetes::client::api::StorageV1beta1Api>(api_client)),
      networking_v1_api(std::make_shared<io::kubernetes::client::api::NetworkingV1Api>(api_client)),
      networking_v1beta1_api(std::make_shared<io::kubernetes::client::api::NetworkingV1beta1Api>(api_client)),
      network_openshift_io_v1_api(
          std::make_shared<io::kubernetes::client::api::NetworkOpenshiftIoV1Api>(api_client)),
      route_openshift_io_v1_api(std::make_shared<io::kubernetes::client::api::RouteOpenshiftIoV1Api>(api_client)),
      apiextensions_v1_api(std::make_shared<io::kubernetes::client::api::ApiextensionsV1Api>(api_client)),
      batch_v1_api(std::make_shared<io::kubernetes::client::api::BatchV1Api>(api_client)),
      rbac_authorization_v1_api(std::make_shared<io::kubernetes::client::api::RbacAuthorizationV1Api>(api_client)),
      admissionregistration_v1_api(
          std::make_shared<io::kubernetes::client::api::AdmissionregistrationV1Api>(api_client)),
      admissionregistration_v1beta1_api(
          std::make_shared<io::kubernetes::client::api::AdmissionregistrationV1beta1Api>(api_client)) {}
