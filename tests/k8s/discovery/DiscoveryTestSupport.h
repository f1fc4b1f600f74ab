// The one fixture of the discovery binary: namespaces, workloads, claims, a Helm release
// and custom resources made once with kubectl and helm, and the views the tests compare.
#pragma once

#include <string>
#include <vector>

#include "tests/k8s/apps/AppsTestSupport.h"

namespace disctest {

using namespace appstest;

struct World {
    std::string shop;   // every kind of workload, claims, the release "rel", custom resources
    std::string other;  // a Deployment "api" labelled app=web
    std::string third;  // a bare Pod "lone"
    std::string team;   // the label value team=<team> the three namespaces share
    std::string group;  // the custom resources' API group
    std::string widgets, gadgets, olds, k8sio;  // definitions: namespaced, cluster-scoped,
                                                // unserved version first, named with k8s.io
};

// Made on first use, for the whole binary.
const World& TheWorld();

// "Kind/name/namespace" of the entries after the first `skip`.
std::vector<std::string> NamesAfter(const std::vector<k8s_meta_t>& metas, size_t skip);

class DiscoveryTest : public AppsTest {
protected:
    static void SetUpTestSuite();
    const World& world() { return TheWorld(); }
};

}  // namespace disctest
