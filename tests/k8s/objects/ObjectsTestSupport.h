// Shared bits of the objects binary: a fixture connected to the test cluster that puts the
// cluster's switches, faults, pacing and linger rules back after each test, objects made
// through the API from JSON text, and views of the recorded pauses and requests.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedValue.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/support/K8sTestConnection.h"

namespace objtest {

nqtest::TestCluster& Cluster();

using nqtest::Unique;

// `text` with every "$NAME" and "$NS" replaced.
std::string Fill(std::string text, const std::string& name, const std::string& ns);

// POSTs the JSON `body` to the collection `path`; fails the test unless it is created.
web::json::value Create(const std::string& path, const std::string& body);
// kubectl with the arguments; fails the test unless it succeeds. Returns its output.
std::string Kubectl(const std::string& args);
// kubectl patch --type=merge of the object's status subresource.
void PatchStatus(const std::string& kindAndName, const std::string& ns, const std::string& patchJson);
// kubectl patch --type=merge of the object.
void Patch(const std::string& kindAndName, const std::string& ns, const std::string& patchJson);
// Whether GET of the object's path answers 200.
bool Exists(const std::string& path);

// A value put into `target` for the scope.
template <typename T>
using Scoped = nqtest::ScopedValue<T>;

using nqtest::ScopedEnv;

using hoststub::PauseSummary;
using hoststub::Pauses;

// Requests since `since` whose method is `method` and whose path contains `pathPart`.
size_t CountRequests(long since, const std::string& method, const std::string& pathPart);
// A request's query, percent-decoded.
std::string DecodedQuery(const nqtest::RequestRecord& r);
// Requests since `since` with exactly that method and path.
std::vector<nqtest::RequestRecord> RequestsTo(long since, const std::string& method, const std::string& path);
// Every request since `since`, one "METHOD path?query" per line, for failure messages.
std::string RequestsText(long since);

// The error's text, or "Success".
inline std::string Text(const CYmError& e) { return e.AsString(); }
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Connects the library once per suite; after each test the cluster's faults, linger rules,
// pacing and snapshot version are put back.
class ObjectsTest : public ::testing::Test {
protected:
    // The failed calls the tests provoke are logged; kept out of the test output.
    hoststub::CaptureLog m_log;

    static void SetUpTestSuite();
    void TearDown() override;
    nqtest::TestCluster& cluster() { return Cluster(); }
    // A namespace of this test's own.
    std::string ns(const std::string& prefix = "obj");
};

}  // namespace objtest
