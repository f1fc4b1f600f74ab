// The bundle of API objects over one client, and RestCall, the synchronous frame every
// REST call of the library runs through.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "host/LogWriter.h"
#include "k8s/utils/Export.h"
#include "kubeclient/api/AdmissionregistrationV1Api.h"
#include "kubeclient/api/AdmissionregistrationV1beta1Api.h"
#include "kubeclient/api/ApiClient.h"
#include "kubeclient/api/ApiException.h"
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

    // "v1", "v1beta1" or "v1alpha1" once the storage scan has run; empty before.
    static std::string snapshotversion;
};

namespace k8sclient_detail {
// One line through the host's log writer, or nothing when the host has none.
template <typename... Args>
void Log(const char* function, int line, const char* format, Args... args) {
    if (auto writer = g_ptrLogWriter) writer->LogMessage(-1, function, line, 0, 0, format, args...);
}
}  // namespace k8sclient_detail

// Issues one call of the generated client, waits for it and returns its result; a
// failure of the request is logged once and gives an empty result. An exception raised
// while the request is issued, or one not derived from std::exception, reaches the caller.
// The bundle current at the start is kept alive until the call has returned, so a
// reconnection on another thread cannot free the client under it.
template <typename Function, typename... Args>
auto RestCall(Function func, Args&&... args) -> decltype(func(std::forward<Args>(args)...).get()) {
    const auto bundle = k8sclient::Current();
    if (!bundle) {
        k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__, "Exception: %s", "not connected to a cluster");
        return {};
    }
    auto task = func(std::forward<Args>(args)...);
    try {
        return task.get();
    } catch (const io::kubernetes::client::api::ApiException& e) {
        std::string body;
        if (auto content = e.getContent()) {
            std::ostringstream text;
            text << content->rdbuf();
            body = text.str();
        }
        k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__, "Exception: %s. resp: %s", e.what(), body.c_str());
    } catch (const std::exception& e) {
        k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__, "Exception: %s", e.what());
    }
    return {};
}

// The lambda a call site hands to RestCall: one method of one API object of the current
// bundle, with the call's arguments forwarded unchanged, e.g.
//   RestCall(K8S_CALL(core_v1_api, readNamespacedPod), name, ns, contentType, raw);
#define K8S_CALL(member, method)                                                   \
    [&](auto&&... callArgs) {                                                      \
        return k8sclient::Current()->member->method(std::forward<decltype(callArgs)>(callArgs)...); \
    }
