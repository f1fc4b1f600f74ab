// K8sCluster: the caller's handle on the connected cluster — the process-wide connection,
// a registry of the applications this object opened, discovery of what can be protected,
// and the operations on whole applications. Members live one family per source:
//   K8sCluster.cpp           the connection, construction and destruction
//   K8sClusterRegistry.cpp   the application registry
//   K8sClusterDiscovery.cpp  discovery and server-wide listing
//   K8sClusterCustom.cpp     custom-resource applications
//   K8sClusterSnapshots.cpp  snapshot operations by application
//   K8sClusterExport.cpp     export and import by application
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/records/K8sRecords.h"

namespace web {
class web_proxy;
}

class NQ_EXPORT K8sCluster {
public:
    explicit K8sCluster(const std::string& ns);
    ~K8sCluster();
    K8sCluster(const K8sCluster&) = delete;
    K8sCluster& operator=(const K8sCluster&) = delete;

    // ---- Connection (K8sCluster.cpp) ----

    // Connects the process to the cluster at `url`. The user text chooses the form:
    // empty (with url and password empty) the default client, "In-Cluster", "ServiceAccount"
    // (password: the token), "Configfile" (password: the kubeconfig's path), else a user
    // name and password. A connect naming what is already connected costs no request.
    // A connect that fails leaves the connection in use as it was. The connection belongs
    // to the process: callers connect to another cluster only while no other call of the
    // library runs, or that call's remaining requests go to the other cluster.
    CYmError Connect(const std::string& url, const std::string& user, const std::string& password,
                     web::web_proxy* proxy);
    // What a connect is known by besides its url: a digest of the user, the password (token,
    // kubeconfig path) and the proxy with its credentials. A connect is answered from the
    // connection in place only when url and identity both match.
    static std::string Identity(const std::string& user, const std::string& password, const web::web_proxy* proxy);

    // ---- Registry (K8sClusterRegistry.cpp) ----

    // The application (opened when it is not registered yet); null when it cannot be had.
    K8sApp* GetApp(const std::string& appKey);
    // The same, telling an application that is not there (success, null) from one that
    // cannot be looked up or opened (the error).
    CYmError GetApp(const std::string& appKey, K8sApp*& app);
    CYmError OpenApp(const std::string& appKey);
    CYmError CloseApp(const std::string& appKey, bool skipClose);
    // The worker pods of `workerName` opened as an application; null when they cannot be had.
    K8sApp* GetWorker(const std::string& appKey, const std::string& workerName);
    // The same, telling no worker (success, null: the application or a worker pod of one of
    // its claims is not there) from a look-up that failed (the error).
    CYmError GetWorker(const std::string& appKey, const std::string& workerName, K8sApp*& worker);

    // ---- Discovery (K8sClusterDiscovery.cpp, K8sClusterCustom.cpp) ----

    CYmError DiscoverApps(const std::string& spec, std::vector<k8s_meta_t>& out);
    CYmError ListAppsonServer(std::vector<k8s_meta_t>& out);
    CYmError ListVolsOnServer(std::vector<k8s_meta_t>& out);
    CYmError DiscoverNamespaces(std::vector<k8s_meta_t>& out);
    CYmError DiscoverLabels(const std::string& ns, std::vector<k8s_meta_t>& out);
    CYmError DiscoverStorageClass(std::vector<k8s_meta_t>& out);
    CYmError DiscoverVolumes(const std::string& ns, std::vector<k8s_meta_t>& out);
    CYmError DiscoverConsistencyGroups(const std::string& ns, std::vector<k8s_meta_t>& out);
    CYmError DiscoverAppsByNamespace(const std::string& ns, std::vector<k8s_meta_t>& out);
    CYmError DiscoverAppsByNamespaceSelector(const std::string& selector, std::vector<k8s_meta_t>& out);
    CYmError DiscoverAppsBySelector(const std::string& ns, const std::string& selector, std::vector<k8s_meta_t>& out);
    CYmError DiscoverVolsBySelector(const std::string& ns, const std::string& selector, std::vector<k8s_meta_t>& out);
    CYmError DiscoverCustomApps(const std::string& ns, std::vector<k8s_meta_t>& out);
    CYmError DiscoverAppsByCustomApp(const std::string& ns, const std::string& name, const std::string& definition,
                                     std::vector<k8s_meta_t>& out);

    // ---- Snapshot operations by application (K8sClusterSnapshots.cpp) ----

    CYmError SnapshotApp(const std::string& appKey, const std::string& snapName, const std::string& prescript,
                         const std::string& postscript, bool freeze, bool strict);
    // The same, leaving the readiness of the snapshots to the caller (K8sApp::AwaitSnapshots),
    // so that several applications' snapshots are awaited together.
    CYmError SnapshotApp(const std::string& appKey, const std::string& snapName, const std::string& prescript,
                         const std::string& postscript, bool freeze, bool strict, k8s_snap_pending_t& pending);
    CYmError CreateAppFromSnapshot(const std::string& appKey, const std::string& snapName, bool createVols,
                                   bool deleteSnap);
    CYmError DeleteSnapshotApp(const std::string& appKey, const std::string& snapName, bool deleteSnap,
                               bool deleteClones, bool unused);

    // ---- Export and import by application (K8sClusterExport.cpp) ----

    CYmError ExportApp(const std::string& appKey, k8s_manifests_t& manifests);
    CYmError ImportApp(const std::string& appKey, k8s_manifests_t& manifests, const std::string& storageClass,
                       bool keepNames, bool overwrite, bool asBlock, bool startWorker);
    CYmError DeployApp(const std::string& appKey);

    // The process-wide connection: serialises connects; whether and to what it is connected.
    static std::mutex m_connectLock;
    static bool m_initalized;
    static std::string m_url;

private:
    // The Identity of the connection in place.
    static std::string m_identity;

    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<K8sApp>> m_apps;
    std::map<std::string, std::vector<std::string>> m_workers;
    k8s_meta_t m_meta;
};
