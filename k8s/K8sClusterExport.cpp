// Export and import of whole applications by their key.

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
#include "k8s/utils/rest/K8sClient.h"

namespace {

// Whether none of `parts` is there any more; a look that cannot tell counts as something left.
bool NothingLeft(const std::vector<k8s_meta_t>& parts) {
    for (const auto& part : parts) {
        bool present = true;
        if (k8s_ownership::Look(part, present).IsError() || present) return false;
    }
    return true;
}

// A custom resource's deploy cut before the resource left its workloads, owning nothing, on
// the claims the import replaces: they go first, or the claims' deletes would wait on their
// pods.
CYmError DeleteLeftByCutDeploy(const k8s_meta_t& app, const k8s_manifests_t& manifests, bool keepNames) {
    std::vector<k8s_meta_t> held;
    CYmError err = K8sApp::LeftByCutDeploy(app, manifests, keepNames, held);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    for (const auto& workload : held) {
        err = K8sUtils::Delete(workload);
        if (err.IsError() && LastStatus() != 404) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

}  // namespace

CYmError K8sCluster::ExportApp(const std::string& appKey, k8s_manifests_t& manifests) {
    K8sApp* app = GetApp(appKey);
    if (!app) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "App [%s] does not exist", appKey.c_str());
    std::vector<k8s_meta_t> resources;
    CYmError err = app->ExportedResources(resources);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = K8sUtils::Export(resources, manifests);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sCluster::ImportApp(const std::string& appKey, k8s_manifests_t& manifests, const std::string& storageClass,
                               bool keepNames, bool overwrite, bool asBlock, bool startWorker) {
    // Only an application known not to be there is restored as new: one that could not be
    // looked up may be live, and its configuration would be replaced without overwrite.
    K8sApp* existing = nullptr;
    CYmError found = GetApp(appKey, existing);
    std::string ns, kind, name, extra;
    K8sUtils::SplitResourceName(appKey, ns, kind, name, extra);
    const k8s_meta_t meta(name, kind, ns);
    // A custom resource there that cannot be opened (its deploy cut before it owned its
    // workloads) may be this import's to finish; anything else that cannot be opened fails.
    if (found.IsError() && !k8s_custom::IsCustomKind(kind)) return found.Push(RJ_LOCATION);
    // A release whose records alone an earlier attempt of this import wrote is this restore,
    // cut before its deploy made anything: it is finished as a first restore. One whose deploy
    // was cut after it made something is finished by its deploy alone, with or without
    // overwrite: its workloads may have used its claims since.
    bool unfinished = false, deployBegun = false;
    if (existing || found.IsError()) {
        CYmError err = K8sApp::UnfinishedImport(meta, manifests, keepNames, unfinished, deployBegun);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    if (found.IsError() && !deployBegun) return found.Push(RJ_LOCATION);
    if (deployBegun) {
        CYmError err = K8sApp::CheckImport(meta, manifests, keepNames, !startWorker, storageClass, startWorker);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (existing) CloseApp(appKey, true);
        auto app = std::make_shared<K8sApp>();
        err = app->ImportToFinish(meta, manifests, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        std::lock_guard<std::mutex> hold(m_lock);
        m_apps.erase(appKey);
        m_apps.emplace(appKey, app);
        return CYmError::Success();
    }
    if (overwrite) unfinished = false;
    if (existing && !overwrite && !unfinished) {
        // There, the application was deployed: if by this import, with a deploy cut before it
        // took its mark off the claims, it is taken off now.
        CYmError err = K8sApp::DeployedImport(meta, manifests, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "App [%s] already exists", appKey.c_str());
    }
    if (overwrite) {
        // Everything the import can tell of the set is told before anything goes: deleted
        // first, the application and its claims, their data with them, would be gone with
        // nothing in their place. What goes is what the set names and the cluster holds,
        // whether or not this host could open the application (its workload may be gone with
        // an earlier attempt, or it may run no pod to find its claims through).
        std::vector<k8s_meta_t> replaced;
        CYmError err = K8sApp::ReplacedByImport(meta, manifests, keepNames, replaced);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        // Where nothing is replaced the set is told all the same: an overwrite makes nothing
        // that a restore without it would refuse.
        err = K8sApp::CheckImport(meta, manifests, keepNames, !startWorker, storageClass, startWorker);
        if (!err.IsError()) err = DeleteLeftByCutDeploy(meta, manifests, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        for (const auto& part : replaced) {
            // A release goes with what it holds in its namespace; what lies outside it (a
            // definition other namespaces' objects use) stays, and the restore leaves it so.
            err = part.kind == "HelmChart" ? K8sUtils::RemoveHelmChart(part) : K8sUtils::Delete(part);
            // One already gone (a claim half-deleted, released with its workload's pods) is deleted.
            if (!err.IsError() || LastStatus() == 404) continue;
            // The registry holds what the cluster holds: the application stays while anything
            // it replaces is there, and is closed once nothing of it is.
            if (existing && NothingLeft(replaced)) CloseApp(appKey, false);
            return err.Push(RJ_LOCATION);
        }
        if (existing) CloseApp(appKey, true);
    } else {
        // Refused, a restore changes nothing: what the import would refuse (a claim of its name
        // that is its user's above all) is told before any configuration object, record or
        // snapshot is written over what is there.
        CYmError err = K8sApp::CheckImport(meta, manifests, keepNames, !startWorker, storageClass, startWorker);
        if (!err.IsError()) err = K8sApp::CheckRoom(meta, manifests, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        err = DeleteLeftByCutDeploy(meta, manifests, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        // The registry takes the import in place of what was opened of its cut restore.
        if (existing) CloseApp(appKey, true);
    }
    auto app = std::make_shared<K8sApp>();
    CYmError err = app->ImportConfig(meta, manifests, keepNames);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = app->Import(meta, manifests, storageClass, keepNames, asBlock, startWorker, !startWorker);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    std::lock_guard<std::mutex> hold(m_lock);
    m_apps.emplace(appKey, app);
    return CYmError::Success();
}

CYmError K8sCluster::DeployApp(const std::string&) { return CYmError::Success(); }
