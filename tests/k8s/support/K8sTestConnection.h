// Connects the library's process-wide API bundle to the shared test cluster, the way a
// connection does: a client with the cluster's URL, bearer token and CA.
#pragma once

#include <memory>
#include <string>

#include "k8s/utils/rest/K8sClient.h"
#include "tests/support/TestCluster.h"

namespace nqtest {

// A client of `cluster` authenticated with its admin token, validating its CA.
std::shared_ptr<io::kubernetes::client::api::ApiClient> MakeApiClient(const TestCluster& cluster);

// Installs a bundle over MakeApiClient(SharedCluster()) as k8sclient::apis, sets the
// snapshot version (default "v1") and returns the cluster.
TestCluster& ConnectLibrary(const std::string& snapshotVersion = "v1");

// A name unique to this run (process and a random tag), for cluster-scoped objects, so that
// test binaries running side by side never meet.
std::string Unique(const std::string& prefix);

}  // namespace nqtest
