// Shared bits of the creation tests: a fixture connected to the test cluster (every host
// pause recorded, never slept; the cluster's switches, faults and pacing put back after each
// test), manifests with placeholders, and the field-for-field comparison of a live object
// with the manifest it was restored from.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/k8s/support/Subset.h"

namespace createtest {

nqtest::TestCluster& Cluster();

using nqtest::Unique;

// `text` with every key of `values` (e.g. "$NS") replaced by its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& values);

// The manifest as JSON with YAML's own types: plain 3 a number, '3' a string, true a boolean.
web::json::value Typed(const std::string& yaml);

using nqtest::Subset;

// GET of an API path as the admin; empty (null) when the answer is not 200.
web::json::value Get(const std::string& path);
// POST of JSON text to a collection; fails the test unless it is created.
web::json::value Post(const std::string& path, const std::string& json);
// kubectl with the arguments; fails the test unless it succeeds. Returns its output.
std::string Kubectl(const std::string& args);

// kubectl create of the YAML in `ns`; the manifest's own namespace (its first
// "  namespace: shop" line) is dropped first.
void KubectlCreate(const std::string& yaml, const std::string& ns);

// Requests since `since` whose method is `method` and whose path contains `pathPart`.
size_t CountRequests(long since, const std::string& method, const std::string& pathPart);

std::string Lower(std::string text);

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test runs in a namespace of its own with every host pause recorded, not slept.
class CreateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void TearDown() override;
    nqtest::TestCluster& cluster() { return Cluster(); }
    std::string ns(const std::string& prefix = "create");
    // Serves the snapshot kinds in these versions for this test.
    void useSnapshotVersions(const std::vector<std::string>& versions);

    hoststub::RecordSleeps sleeps;

private:
    bool m_snapshotVersionsChanged = false;
};

}  // namespace createtest
