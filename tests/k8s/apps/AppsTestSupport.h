// Shared bits of the applications binary: a fixture connected through K8sCluster::Connect,
// workloads applied with kubectl, and views of an application's volumes and resources.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "tests/k8s/objects/ObjectsTestSupport.h"

namespace appstest {

nqtest::TestCluster& Cluster();

// A storage class made before the connection whose provisioner has no VolumeSnapshotClass.
const std::string& PlainClass();

// kubectl apply of `yaml` (every "$NS" replaced by `ns`) into `ns`; then the controllers settle.
void Apply(const std::string& ns, const std::string& yaml);

// "Kind/name/namespace" of each entry, in order.
std::vector<std::string> Names(const std::vector<k8s_meta_t>& metas);

// Each opened volume as "key|mount path|node|service account|volume mode", by key.
std::vector<std::string> Volumes(K8sApp& app);
// The recorded claims as "name|node|service account", in order.
std::vector<std::string> Claims(const k8s_app_t& info);

// The name of the first pod of `ns` whose name starts with `prefix`.
std::string PodNamed(const std::string& ns, const std::string& prefix);

// Each request since `since` as "METHOD path[?query]".
std::vector<std::string> Requests(long since);

// Connects once per binary; puts the cluster's faults and switches back after each test.
class AppsTest : public ::testing::Test {
protected:
    hoststub::CaptureLog m_log;

    static void SetUpTestSuite();
    void TearDown() override;
    nqtest::TestCluster& cluster() { return Cluster(); }
    std::string ns(const std::string& prefix) { return Cluster().newNamespace(prefix); }
};

// A fault answering every matching request with `status`.
inline nqtest::Fault Failing(const std::string& method, const std::string& path, int status) {
    nqtest::Fault fault;
    fault.method = method;
    fault.path = path;
    fault.times = -1;
    fault.status = status;
    return fault;
}

inline std::string Text(const CYmError& e) { return e.AsString(); }
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace appstest
