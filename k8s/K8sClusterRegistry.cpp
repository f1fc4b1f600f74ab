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
#include "k8s/K8sOwnership.h"
#include "k8s/utils/K8sUtils.h"

namespace {

// A worker is there only when each claim of its source has its pod.
CYmError WorkerAbsent(const k8s_meta_t& worker, const std::vector<k8s_pvc_t>& claims, bool& absent) {
    absent = false;
    for (const auto& claim : claims) {
        bool present = true;
        CYmError err = k8s_ownership::Look(k8s_meta_t(claim.meta.name + "-" + worker.name, "Pod", worker.ns), present);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (!present) {
            absent = true;
            return CYmError::Success();
        }
    }
    return CYmError::Success();
}

}  // namespace

// Another thread closing the key may take the application away between its opening and the
// look-up that follows: it is then opened again, a few times at most.
constexpr int kOpenAttempts = 3;

K8sApp* K8sCluster::GetApp(const std::string& appKey) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            auto found = m_apps.find(appKey);
            if (found != m_apps.end()) return found->second.get();
        }
        if (OpenApp(appKey).IsError()) return nullptr;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_apps.find(appKey);
    return found == m_apps.end() ? nullptr : found->second.get();
}

CYmError K8sCluster::GetApp(const std::string& appKey, K8sApp*& app) {
    app = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_apps.find(appKey);
        if (found != m_apps.end()) {
            app = found->second.get();
            return CYmError::Success();
        }
    }
    CYmError err = OpenApp(appKey);
    if (!err.IsError()) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_apps.find(appKey);
        if (found != m_apps.end()) app = found->second.get();
        return CYmError::Success();
    }
    // Opening fails alike for an application that is not there and for one whose lists
    // failed: only its own object, listed without it, says that it is not there. A
    // consistency group is made by its claims' labels and has no object of its own: it is
    // never absent, and a failure to open it is its error.
    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(appKey, ns, kind, name, extra);
    if (kind == "ConsistentVolumeGroup") return err.Push(RJ_LOCATION);
    bool present = true;
    CYmError look;
    // A custom resource whose definition is not there is not there either.
    if (k8s_custom::IsCustomKind(kind))
        look = k8s_ownership::Look(k8s_meta_t(k8s_custom::DefinitionOf(kind), "CustomResourceDefinition", ""), present);
    if (!look.IsError() && present) look = k8s_ownership::Look(k8s_meta_t(name, kind, ns), present);
    if (look.IsError()) return look.Push(RJ_LOCATION);
    if (present) return err.Push(RJ_LOCATION);
    return CYmError::Success();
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
        for (int attempt = 0; !app && attempt < kOpenAttempts && GetApp(appKey); ++attempt) {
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
    K8sApp* worker = nullptr;
    GetWorker(appKey, workerName, worker);
    return worker;
}

CYmError K8sCluster::GetWorker(const std::string& appKey, const std::string& workerName, K8sApp*& registeredWorker) {
    registeredWorker = nullptr;
    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(appKey, ns, kind, name, extra);
    const k8s_meta_t worker(workerName, "Pod", ns);
    const std::string workerKey = K8sUtils::FullResourceName(ns, "Pod", name + "-" + workerName);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_apps.find(workerKey);
        if (found != m_apps.end()) {
            registeredWorker = found->second.get();
            return CYmError::Success();
        }
    }
    K8sApp* registered = nullptr;
    CYmError err = GetApp(appKey, registered);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    std::shared_ptr<K8sApp> source;
    if (registered) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_apps.find(appKey);
        if (found != m_apps.end()) source = found->second;
    }
    if (!source) return CYmError::Success();
    // Mostly there is no worker: one look tells, before the worker is opened pod by pod.
    bool absent = false;
    err = WorkerAbsent(worker, source->GetInfo().volumes, absent);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (absent) return CYmError::Success();
    auto app = std::make_shared<K8sApp>();
    err = app->OpenWorker(worker, source.get());
    if (err.IsError()) {
        // A pod may have gone since the look.
        CYmError look = WorkerAbsent(worker, source->GetInfo().volumes, absent);
        if (look.IsError()) return look.Push(RJ_LOCATION);
        if (!absent) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }

    std::lock_guard<std::mutex> hold(m_lock);
    auto entry = m_apps.emplace(workerKey, app).first;
    m_workers[appKey].push_back(workerKey);
    registeredWorker = entry->second.get();
    return CYmError::Success();
}
