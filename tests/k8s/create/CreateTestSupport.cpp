/*
 * Implements the creation tests' shared helpers: placeholder filling, YAML-to-JSON conversion that
 * keeps YAML's own scalar types, admin GET and POST, kubectl calls, request counting, and the
 * CreateTest fixture. Every helper reaches the cluster through Cluster(), so all tests in the
 * process share one cluster and one request log. TearDown puts back faults, pacing, switches and
 * wait times, and reconnects the library, so no test inherits another's settings.
 * useSnapshotVersions sets a flag that tells TearDown the snapshot versions must be restored as
 * well.
 */
#include "tests/k8s/create/CreateTestSupport.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "k8s/utils/rest/K8sClient.h"

namespace createtest {

using web::json::value;

nqtest::TestCluster& Cluster() { return nqtest::SharedCluster(); }

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
    // Longer keys first, so "$NAME2" is not taken for "$NAME" followed by "2".
    std::vector<std::pair<std::string, std::string>> ordered(values.begin(), values.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& kv : ordered) {
        // Each match is replaced and the search resumes just past the inserted value, so a value
        // that contains its own key is not expanded again. Example: with {"$NS": "a$NS"}, "x$NS"
        // becomes "xa$NS", the next search starts at 1 + 4 = 5, finds nothing, and the loop ends.
        for (size_t at = text.find(kv.first); at != std::string::npos; at = text.find(kv.first, at + kv.second.size()))
            text.replace(at, kv.first.size(), kv.second);
    }
    return text;
}

std::string Lower(std::string text) {
    // std::tolower is given an unsigned char because passing it a negative char value is
    // undefined.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

namespace {

// Maps an untagged scalar to JSON by testing patterns in order: null, true, false, integer, real,
// and otherwise string. The first match wins, so "1" becomes an integer, not a real, and the empty
// string becomes null. Examples: "+5" gives 5, "1e3" fails the integer pattern and gives 1000.0,
// ".5" gives 0.5, and "0x1F" stays a string.
value Plain(const std::string& s) {
    static const std::regex null("^(null|Null|NULL|~|)$");
    static const std::regex boolTrue("^(true|True|TRUE)$");
    static const std::regex boolFalse("^(false|False|FALSE)$");
    static const std::regex integer("^[-+]?[0-9]+$");
    static const std::regex real("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
    if (std::regex_match(s, null)) return value::null();
    if (std::regex_match(s, boolTrue)) return value::boolean(true);
    if (std::regex_match(s, boolFalse)) return value::boolean(false);
    if (std::regex_match(s, integer)) return value::number(static_cast<int64_t>(std::stoll(s)));
    if (std::regex_match(s, real)) return value::number(std::stod(s));
    return value::string(s);
}

// Null and undefined nodes, and any other node type, become JSON null. Sequences are filled index
// by index, so item order is kept.
value ToJson(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            value object = value::object();
            for (const auto& pair : node) object[pair.first.Scalar()] = ToJson(pair.second);
            return object;
        }
        case YAML::NodeType::Sequence: {
            value array = value::array();
            size_t i = 0;
            for (const auto& item : node) array[i++] = ToJson(item);
            return array;
        }
        case YAML::NodeType::Scalar:
            // yaml-cpp gives a quoted scalar the tag "!", so '3' stays the string "3", while a
            // plain 3 goes through Plain.
            return node.Tag() == "!" ? value::string(node.Scalar()) : Plain(node.Scalar());
        default:
            return value::null();
    }
}

}  // namespace

// YAML::Load reads only the first document of a multi-document text.
value Typed(const std::string& yaml) { return ToJson(YAML::Load(yaml)); }

value Get(const std::string& path) {
    int code = 0;
    value body = Cluster().api("GET", path, value::null(), &code);
    // Any status other than 200, 404 included, gives null, which is what tests check with
    // is_null().
    return code == 200 ? body : value::null();
}

value Post(const std::string& path, const std::string& json) {
    int code = 0;
    value body = Cluster().api("POST", path, value::parse(json), &code);
    // EXPECT rather than ASSERT: a failed POST is recorded, but the test continues and still gets
    // the response body.
    EXPECT_EQ(201, code) << "POST " << path << ": " << body.serialize();
    return body;
}

std::string Kubectl(const std::string& args) {
    std::string out;
    int rc = Cluster().kubectl(args, &out);
    EXPECT_EQ(0, rc) << "kubectl " << args << ": " << out;
    return out;
}

void KubectlCreate(const std::string& yaml, const std::string& ns) {
    std::string text = yaml;
    // Only the first such line is removed. Its 18 characters are exactly "  namespace: shop\n", so
    // "-n ns" decides the namespace; kubectl refuses a manifest whose own namespace differs from
    // -n.
    const size_t at = text.find("  namespace: shop\n");
    if (at != std::string::npos) text.erase(at, 18);
    char path[] = "/tmp/nqcreate-XXXXXX";
    // mkstemp overwrites the XXXXXX in place, so `path` then names the real file for kubectl and
    // unlink.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    Kubectl("create -n " + ns + " -f " + path);
    unlink(path);
}

// An empty pathPart matches every path, so CountRequests(since, "POST", "") counts every POST
// since the mark.
size_t CountRequests(long since, const std::string& method, const std::string& pathPart) {
    size_t n = 0;
    for (const auto& r : Cluster().requests(since))
        if (r.method == method && r.path.find(pathPart) != std::string::npos) ++n;
    return n;
}

void CreateTest::SetUpTestSuite() { nqtest::ConnectLibrary("v1"); }

void CreateTest::TearDown() {
    auto& c = cluster();
    c.clearFaults();
    value pacing = value::object();
    for (const char* category : {"pods", "terminate", "volumes", "snapshots", "deletion", "workloads"})
        pacing[category] = value::object();
    // An empty object is sent for each pacing category, along with openshift and ingress_v1beta1
    // set to false below.
    c.control("PATCH", "pacing", pacing);
    value switches = value::object();
    switches["openshift"] = value::boolean(false);
    switches["ingress_v1beta1"] = value::boolean(false);
    // The snapshot versions are sent only when the test changed them; Typed turns "[v1, v1beta1]"
    // into a JSON array of two strings.
    if (m_snapshotVersionsChanged) switches["snapshotVersions"] = Typed("[v1, v1beta1]");
    c.control("PATCH", "switches", switches);
    // A fresh connection: the next test may meet other served versions.
    nqtest::ConnectLibrary("v1");
    // Both wait times go back to 5, so a test that shortens or lengthens them affects no later
    // test.
    k8s_config_t::pod_wait_time = 5;
    k8s_config_t::snap_wait_time = 5;
}

void CreateTest::useSnapshotVersions(const std::vector<std::string>& versions) {
    cluster().setSnapshotVersions(versions);
    // Only records the change; TearDown reads this flag to restore the versions.
    m_snapshotVersionsChanged = true;
}

std::string CreateTest::ns(const std::string& prefix) { return cluster().newNamespace(prefix); }

}  // namespace createtest
