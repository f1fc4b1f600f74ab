// The applications a cluster handle has opened, by resource name, and their worker pods
// opened as applications. The lock guards single map operations only: opening and
// closing talk to the cluster and must not hold up other threads' look-ups.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sCustomKind.h"
#include "k8s/utils/K8sUtils.h"

K8sApp* K8sCluster::GetApp(const std::string& appKey) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_apps.find(appKey);
        if (found != m_apps.end()) return found->second.get();
    }
    if (OpenApp(appKey).IsError()) return nullptr;
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_apps.find(appKey);
    return found == m_apps.end() ? nullptr : found->second.get();
}

CYmError K8sCluster::OpenApp(const std::string& appKey) {
    if (appKey.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1);
    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(appKey, ns, kind, name, extra);
    const k8s_meta_t meta(name, kind, ns);

    auto app = std::make_shared<K8sApp>();
    CYmError err = app->Open(meta);
    if (err.IsError()) return err.Push(RJ_LOCATION);

    if (k8s_custom::IsCustomKind(kind)) {
        std::vector<k8s_meta_t> workloads;
        err = DiscoverAppsByCustomApp(meta.ns, meta.name, k8s_custom::DefinitionOf(kind), workloads);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (workloads.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "no apps found for %s", meta.name.c_str());
        err = app->OpenSubApps(meta, workloads);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }

    // Another thread may have registered the same application meanwhile: the first stays.
    std::lock_guard<std::mutex> hold(m_lock);
    m_apps.emplace(appKey, app);
    return CYmError::Success();
}

CYmError K8sCluster::CloseApp(const std::string& appKey, bool skipClose) {
    if (appKey.empty()) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1);
    if (!skipClose) {
        // Held here, so that another thread closing the same key cannot free it under us.
        std::shared_ptr<K8sApp> app;
        if (GetApp(appKey)) {
            std::lock_guard<std::mutex> hold(m_lock);
            auto found = m_apps.find(appKey);
            if (found != m_apps.end()) app = found->second;
        }
        if (!app) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "App [%s] does not exist", appKey.c_str());
        CYmError err = app->Close();
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_apps.erase(appKey);
    return CYmError::Success();
}

K8sApp* K8sCluster::GetWorker(const std::string& appKey, const std::string& workerName) {
    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(appKey, ns, kind, name, extra);
    const k8s_meta_t worker(workerName, "Pod", ns);
    const std::string workerKey = K8sUtils::FullResourceName(ns, "Pod", name + "-" + workerName);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_apps.find(workerKey);
        if (found != m_apps.end()) return found->second.get();
    }
    std::shared_ptr<K8sApp> source;
    if (GetApp(appKey)) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_apps.find(appKey);
        if (found != m_apps.end()) source = found->second;
    }
    if (!source) return nullptr;
    auto app = std::make_shared<K8sApp>();
    if (app->OpenWorker(worker, source.get()).IsError()) return nullptr;

    std::lock_guard<std::mutex> hold(m_lock);
    auto registered = m_apps.emplace(workerKey, app).first;
    m_workers[appKey].push_back(workerKey);
    return registered->second.get();
}
