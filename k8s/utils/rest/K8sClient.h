// The bundle of API objects over one client, and RestCall, the synchronous frame every
// REST call of the library runs through.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/LogWriter.h"
#include "k8s/utils/Export.h"
#include "kubeclient/api/AdmissionregistrationV1Api.h"
#include "kubeclient/api/AdmissionregistrationV1beta1Api.h"
#include "kubeclient/api/ApiClient.h"
#include "kubeclient/api/ApiextensionsV1Api.h"
#include "kubeclient/api/ApisApi.h"
#include "kubeclient/api/AppsOpenshiftIoV1Api.h"
#include "kubeclient/api/AppsV1Api.h"
#include "kubeclient/api/BatchV1Api.h"
#include "kubeclient/api/CoreV1Api.h"
#include "kubeclient/api/NetworkOpenshiftIoV1Api.h"
#include "kubeclient/api/NetworkingV1Api.h"
#include "kubeclient/api/NetworkingV1beta1Api.h"
#include "kubeclient/api/RbacAuthorizationV1Api.h"
#include "kubeclient/api/RouteOpenshiftIoV1Api.h"
#include "kubeclient/api/StorageV1Api.h"
#include "kubeclient/api/StorageV1alpha1Api.h"
#include "kubeclient/api/StorageV1beta1Api.h"

// A text that one thread may replace while others read it.
class NQ_EXPORT SharedText {
public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;
    SharedText& operator=(std::string value) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_value = std::move(value);
        return *this;
    }
    std::string get() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_value;
    }
    operator std::string() const { return get(); }

private:
    mutable std::mutex m_lock;
    std::string m_value;
};

class NQ_EXPORT k8sclient {
public:
    explicit k8sclient(std::shared_ptr<io::kubernetes::client::api::ApiClient> client);

    std::shared_ptr<io::kubernetes::client::api::ApiClient> api_client;
    std::shared_ptr<io::kubernetes::client::api::ApisApi> apis_api;
    std::shared_ptr<io::kubernetes::client::api::CoreV1Api> core_v1_api;
    std::shared_ptr<io::kubernetes::client::api::AppsV1Api> apps_v1_api;
    std::shared_ptr<io::kubernetes::client::api::AppsOpenshiftIoV1Api> apps_openshift_io_v1_api;
    std::shared_ptr<io::kubernetes::client::api::StorageV1Api> storage_v1_api;
    std::shared_ptr<io::kubernetes::client::api::StorageV1alpha1Api> storage_v1alpha1_api;
    std::shared_ptr<io::kubernetes::client::api::StorageV1beta1Api> storage_v1beta1_api;
    std::shared_ptr<io::kubernetes::client::api::NetworkingV1Api> networking_v1_api;
    std::shared_ptr<io::kubernetes::client::api::NetworkingV1beta1Api> networking_v1beta1_api;
    std::shared_ptr<io::kubernetes::client::api::NetworkOpenshiftIoV1Api> network_openshift_io_v1_api;
    std::shared_ptr<io::kubernetes::client::api::RouteOpenshiftIoV1Api> route_openshift_io_v1_api;
    std::shared_ptr<io::kubernetes::client::api::ApiextensionsV1Api> apiextensions_v1_api;
    std::shared_ptr<io::kubernetes::client::api::BatchV1Api> batch_v1_api;
    std::shared_ptr<io::kubernetes::client::api::RbacAuthorizationV1Api> rbac_authorization_v1_api;
    std::shared_ptr<io::kubernetes::client::api::AdmissionregistrationV1Api> admissionregistration_v1_api;
    std::shared_ptr<io::kubernetes::client::api::AdmissionregistrationV1beta1Api> admissionregistration_v1beta1_api;

    // The process-wide bundle. It is replaced by a connection while other threads may
    // be calling through it, so it is read and written atomically: Current() hands out
    // a copy that keeps the bundle alive for the whole call.
    static std::shared_ptr<k8sclient> apis;
    static std::shared_ptr<k8sclient> Current() { return std::atomic_load(&apis); }
    static void Install(std::shared_ptr<k8sclient> bundle) { std::atomic_store(&apis, std::move(bundle)); }
    // The bundle the RestCall running on this thread issues its request through; outside a
    // RestCall, the current one. K8S_CALL reaches the API objects through this, so a call
    // never meets another bundle than the one RestCall checked and holds.
    static std::shared_ptr<k8sclient> Calling();

    // "v1", "v1beta1" or "v1alpha1" once the storage scan has run; empty before. Read by
    // any thread while a connection may set it.
    static SharedText snapshotversion;

    // What discovery said of `key` on this connection, asked once: `ask` returns true and
    // sets the answer when discovery answered, false when it failed (then nothing is
    // remembered and the answer is false, so a later call asks again).
    bool Remembered(const std::string& key, const std::function<bool(bool& answer)>& ask) const;

private:
    mutable std::mutex m_discoveredLock;
    mutable std::map<std::string, bool> m_discovered;
};

namespace k8sclient_detail {
// One line through the host's log writer, or nothing when the host has none.
template <typename... Args>
void Log(const char* function, int line, const char* format, Args... args) {
    if (auto writer = g_ptrLogWriter) writer->LogMessage(-1, function, line, 0, 0, format, args...);
}
}  // namespace k8sclient_detail

// Why the server refused the last call RestCall issued on this thread: the message of the
// Status it answered with, e.g. `Deployment.apps "d" is invalid: spec.replicas: Invalid
// value: -1: must be greater than or equal to 0`, or what a successful answer held instead
// of what was asked for, e.g. `answered 200 with text/html, no JSON or YAML document:
// "<html>..."`. Empty when that call succeeded, got no answer at all, or was refused without
// a Status message. A failure message takes it right after the call, before another call on
// the thread replaces it.
NQ_EXPORT std::string LastRefusal();
// The HTTP status the server refused the last call RestCall issued on this thread with
// (404 for a group version or resource it does not serve, 503 ...); 0 when that call
// succeeded or got no answer at all. Read right after the call, as LastRefusal.
NQ_EXPORT int LastStatus();
// " (server: <LastRefusal()>)", for the end of a failure message; nothing when there is
// none. Each non-empty string of `hidden` (a Secret's values) is blotted out of it.
NQ_EXPORT std::string RefusalSuffix(const std::vector<std::string>& hidden = {});

namespace k8sclient_detail {
// Keeps the reason in an error answer's body for LastRefusal (empty body: none), and
// forgets the last status.
NQ_EXPORT void NoteRefusal(const std::string& body);

// Called in a handler of the standard exception a request failed with: logs it as the line
// of `function` (with the server's answer when the server refused the call) and keeps the
// server's reason for LastRefusal.
NQ_EXPORT void NoteFailure(const char* function, int line);

// Makes `bundle` the one K8S_CALL reaches on this thread while a request is issued.
class Calling {
public:
    explicit Calling(const std::shared_ptr<k8sclient>& bundle);
    ~Calling();
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;

private:
    const std::shared_ptr<k8sclient>* m_previous;
};
}  // namespace k8sclient_detail

// Issues one call of the generated client through `bundle`, waits for it and returns its
// result; a failure of the request is logged once and gives an empty result, and the
// server's reason for refusing it is kept for LastRefusal. An exception raised while the
// request is issued, or one not derived from std::exception, reaches the caller.
template <typename Function, typename... Args>
auto RestCallOn(const std::shared_ptr<k8sclient>& bundle, Function func, Args&&... args)
    -> decltype(func(std::forward<Args>(args)...).get()) {
    k8sclient_detail::NoteRefusal(std::string());
    if (!bundle) {
        k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__, "Exception: %s", "not connected to a cluster");
        return {};
    }
    auto task = [&] {
        k8sclient_detail::Calling calling(bundle);
        return func(std::forward<Args>(args)...);
    }();
    try {
        return task.get();
    } catch (const std::exception&) {
        k8sclient_detail::NoteFailure(__PRETTY_FUNCTION__, __LINE__);
    }
    return {};
}

// RestCallOn through the bundle current at the start, which is kept alive until the call
// has returned, so a reconnection on another thread cannot free the client under it.
template <typename Function, typename... Args>
auto RestCall(Function func, Args&&... args) -> decltype(func(std::forward<Args>(args)...).get()) {
    return RestCallOn(k8sclient::Current(), std::move(func), std::forward<Args>(args)...);
}

// The callable a call site hands to RestCall: one method of one API object of the bundle
// RestCall holds, with the call's arguments forwarded unchanged, e.g.
//   RestCall(K8S_CALL(core_v1_api, readNamespacedPod), name, ns, contentType, raw);
// It captures nothing, so tables may hold it as a constant.
#define K8S_CALL(member, method)                                                            \
    [](auto&&... callArgs) {                                                                \
        return k8sclient::Calling()->member->method(std::forward<decltype(callArgs)>(callArgs)...); \
    }
