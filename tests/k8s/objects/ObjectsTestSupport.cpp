/*
 * Provides helpers for the object tests on one shared test cluster. They fill placeholders, create
 * and patch objects under gtest expectations, and query the cluster's request log from a mark
 * taken with lastRequest. ObjectsTest sets the cluster switches once per suite. After each test it
 * clears faults, releases held steps and reconnects, so every test starts from the same state.
 */
#include "tests/k8s/objects/ObjectsTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>

#include <cpprest/base_uri.h>

namespace objtest {

nqtest::TestCluster& Cluster() { return nqtest::SharedCluster(); }

namespace {
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not scanned again and cannot loop.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}
}  // namespace

// $NAME is replaced before $NS, so a name that contains "$NS" would also be filled.
std::string Fill(std::string text, const std::string& name, const std::string& ns) {
    ReplaceAll(text, "$NAME", name);
    ReplaceAll(text, "$NS", ns);
    return text;
}

web::json::value Create(const std::string& path, const std::string& body) {
    int code = 0;
    // An invalid body makes parse throw before any request is sent.
    web::json::value answer = Cluster().api("POST", path, web::json::value::parse(body), &code);
    EXPECT_EQ(code, 201) << "POST " << path << ": " << answer.serialize() << "\n" << body;
    return answer;
}

std::string Kubectl(const std::string& args) {
    std::string out;
    const int rc = Cluster().kubectl(args, &out);
    EXPECT_EQ(rc, 0) << "kubectl " << args << ": " << out;
    return out;
}

void PatchStatus(const std::string& kindAndName, const std::string& ns, const std::string& patchJson) {
    Kubectl("patch " + kindAndName + " -n " + K8sUtils::ShellQuote(ns) + " --subresource=status --type=merge -p " +
            K8sUtils::ShellQuote(patchJson));
}

void Patch(const std::string& kindAndName, const std::string& ns, const std::string& patchJson) {
    // An empty namespace drops the -n flag so that cluster-scoped objects can be patched;
    // PatchStatus always passes -n.
    Kubectl("patch " + kindAndName + (ns.empty() ? "" : " -n " + K8sUtils::ShellQuote(ns)) + " --type=merge -p " +
            K8sUtils::ShellQuote(patchJson));
}

bool Exists(const std::string& path) {
    int code = 0;
    Cluster().api("GET", path, web::json::value::null(), &code);
    // Only 200 counts, so 404, 500 or a failed call all read as absent.
    return code == 200;
}

size_t CountRequests(long since, const std::string& method, const std::string& pathPart) {
    size_t n = 0;
    for (const auto& r : Cluster().requests(since))
        if (r.method == method && r.path.find(pathPart) != std::string::npos) ++n;
    return n;
}

std::string DecodedQuery(const nqtest::RequestRecord& r) { return web::uri::decode(r.query); }

std::vector<nqtest::RequestRecord> RequestsTo(long since, const std::string& method, const std::string& path) {
    std::vector<nqtest::RequestRecord> out;
    for (auto& r : Cluster().requests(since))
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

std::string RequestsText(long since) {
    std::string text;
    for (const auto& r : Cluster().requests(since))
        text += r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " -> " + std::to_string(r.code) + "\n";
    return text;
}

void ObjectsTest::SetUpTestSuite() {
    nqtest::ConnectLibrary("v1");
    Cluster().setSwitch("openshift", true);
    Cluster().setSwitch("ingress_v1beta1", true);
    // Every snapshot version served at once; objects are kept in v1 whatever version asks.
    Cluster().setSnapshotVersions({"v1", "v1beta1", "v1alpha1"});
}

void ObjectsTest::TearDown() {
    Cluster().clearFaults();
    // Faults go first, so released or advanced steps cannot hit an injected failure.
    Cluster().releaseLingering();
    // Steps held back by manual pacing are released, so that a later advance() counts only
    // the steps of its own test.
    Cluster().advance();
    // Every pacing category returns to immediate, undoing any manual pacing a test set.
    for (const char* category : {"pods", "terminate", "volumes", "snapshots", "deletion", "workloads"})
        Cluster().paceImmediate(category);
    // A fresh connection: the next test may meet other served versions.
    nqtest::ConnectLibrary("v1");
}

std::string ObjectsTest::ns(const std::string& prefix) { return cluster().newNamespace(prefix); }

}  // namespace objtest
