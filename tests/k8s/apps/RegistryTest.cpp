// The registry of a cluster handle: applications opened once and kept by resource name,
// worker applications by worker key, closing, and many threads at once.
#include "tests/k8s/apps/AppsTestSupport.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "k8s/utils/K8sUtils.h"

namespace {

using namespace appstest;

const char kApp[] = R"(
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Mi}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers: [{name: app, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: d, mountPath: /d}]}]
      volumes: [{name: d, persistentVolumeClaim: {claimName: data}}]
---
apiVersion: v1
kind: Pod
metadata: {name: data-w1}
spec:
  containers: [{name: nqcontainer, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: v, mountPath: /mnt/data}]}]
  volumes: [{name: v, persistentVolumeClaim: {claimName: data}}]
)";

TEST_F(AppsTest, RegistryOpensOnceAndCloses) {
    const std::string ns = this->ns("registry");
    Apply(ns, kApp);
    K8sCluster k8s("default");
    const std::string key = K8sUtils::FullResourceName(ns, "Deployment", "web");

    K8sApp* app = k8s.GetApp(key);
    ASSERT_NE(app, nullptr);
    EXPECT_NE(app->GetVol("data"), nullptr);
    long since = cluster().lastRequest();
    EXPECT_EQ(k8s.GetApp(key), app);
    EXPECT_TRUE(Requests(since).empty()) << "registered: no request";

    // An application of no loadable kind is never registered.
    EXPECT_EQ(k8s.GetApp(K8sUtils::FullResourceName(ns, "ReplicaSet", "web")), nullptr);
    EXPECT_EQ(k8s.GetApp(K8sUtils::FullResourceName(ns, "Deployment", "gone")), nullptr);
    since = cluster().lastRequest();
    EXPECT_EQ(k8s.GetApp(K8sUtils::FullResourceName(ns, "Deployment", "gone")), nullptr);
    EXPECT_FALSE(Requests(since).empty()) << "a failed open registers nothing: it is tried again";
    CYmError err = k8s.OpenApp("");
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);

    // Worker applications by worker key, the same object each time.
    K8sApp* worker = k8s.GetWorker(key, "w1");
    ASSERT_NE(worker, nullptr);
    EXPECT_NE(worker->GetVol("data"), nullptr);
    since = cluster().lastRequest();
    EXPECT_EQ(k8s.GetWorker(key, "w1"), worker);
    EXPECT_EQ(k8s.GetApp(K8sUtils::FullResourceName(ns, "Pod", "web-w1")), worker);
    EXPECT_TRUE(Requests(since).empty());
    EXPECT_EQ(k8s.GetWorker(key, "w2"), nullptr) << "no pod data-w2";
    EXPECT_EQ(k8s.GetApp(key), app) << "the source stays registered";

    // Closing forgets (and releases: `app` is not to be touched again); the next look-up
    // opens it anew.
    ASSERT_FALSE(k8s.CloseApp(key, false).IsError());
    since = cluster().lastRequest();
    K8sApp* again = k8s.GetApp(key);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(Requests(since).empty());
    ASSERT_FALSE(k8s.CloseApp(K8sUtils::FullResourceName(ns, "Pod", "web-w1"), false).IsError());
    EXPECT_NE(k8s.GetWorker(key, "w1"), nullptr) << "reopened";

    // Closing a key never opened opens it first; one that cannot be opened does not exist.
    const std::string claimKey = K8sUtils::FullResourceName(ns, "PersistentVolumeClaim", "data");
    ASSERT_FALSE(k8s.CloseApp(claimKey, false).IsError());
    const std::string missing = K8sUtils::FullResourceName(ns, "Deployment", "gone");
    err = k8s.CloseApp(missing, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), 22);
    EXPECT_TRUE(Contains(Text(err), "App [" + missing + "] does not exist")) << Text(err);
    since = cluster().lastRequest();
    EXPECT_FALSE(k8s.CloseApp(missing, true).IsError());
    EXPECT_TRUE(Requests(since).empty());
    err = k8s.CloseApp("", true);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
}

// Eight threads opening, asking for workers and closing the same keys: every thread that
// asks while a key is registered gets the one registered object.
TEST_F(AppsTest, RegistryUnderThreads) {
    const std::string ns = this->ns("registry-threads");
    Apply(ns, kApp);
    K8sCluster k8s("default");
    const std::vector<std::string> keys = {K8sUtils::FullResourceName(ns, "Deployment", "web"),
                                           K8sUtils::FullResourceName(ns, "PersistentVolumeClaim", "data")};
    constexpr int kThreads = 8;

    std::vector<K8sApp*> apps(kThreads * keys.size()), workers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < keys.size(); ++k) apps[t * keys.size() + k] = k8s.GetApp(keys[k]);
            workers[t] = k8s.GetWorker(keys[0], "w1");
        });
    for (auto& thread : threads) thread.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        for (size_t k = 0; k < keys.size(); ++k) {
            ASSERT_NE(apps[t * keys.size() + k], nullptr);
            EXPECT_EQ(apps[t * keys.size() + k], k8s.GetApp(keys[k])) << "registered once";
        }
        EXPECT_EQ(workers[t], k8s.GetWorker(keys[0], "w1"));
    }

    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const std::string& key = keys[(t + round) % keys.size()];
                if (!k8s.GetApp(key)) ++failures;
                k8s.GetWorker(keys[0], "w1");
                // One thread closes for real: an application itself is not for several threads at once.
                if (k8s.CloseApp(key, t != 0).IsError()) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_NE(k8s.GetApp(keys[0]), nullptr);
}

}  // namespace
