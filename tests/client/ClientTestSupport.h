// What the client-layer tests share: clients of the test cluster, a worker pod with
// volumes whose data the tests can reach on the host, commands run in that pod, and file
// trees described so that two of them compare byte for byte.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "kubeclient/api/ApiClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCluster.h"

namespace clienttest {

using ApiClientPtr = std::shared_ptr<io::kubernetes::client::api::ApiClient>;

// The admin user of the cluster over https, trusting the cluster's authority.
ApiClientPtr adminClient(nqtest::TestCluster& cluster);

// Status of GET path through the client's own request engine (so through the URL, the
// credentials and the TLS settings the factories put into it); 0 when no answer came.
int restStatus(const ApiClientPtr& client, const std::string& path = "/api/v1/namespaces");

struct RunResult {
    int code = -1;        // the listener's exit code
    bool succeeded = false;
    std::string out, err;
};
// Runs a command in a pod to its end through the exec websocket.
RunResult runInPod(const ApiClientPtr& client, const std::string& ns, const std::string& pod,
                   const std::vector<std::string>& command, const std::string& container = "");

// A pod whose volumes are claims of the cluster: "src" and "dst" (file systems at
// /mnt/src and /mnt/dst) and "blk" and "blk2" (64 MiB block devices at /dev/xvda and
// /dev/xvdb). One per test binary.
struct Worker {
    std::string ns, pod;
    std::string src, dst, blk, blk2;  // host paths of the claims' data
};
const Worker& SharedWorker();

// Deterministic pseudo-random bytes.
std::string randomBytes(size_t size, uint64_t seed);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Empties a folder (keeps the folder itself).
void clearFolder(const std::string& path);

// One line per entry under root (not root itself), sorted: relative path, type, mode,
// size, content digest, link target and modification time in seconds.
std::vector<std::string> describeTree(const std::string& root);

// Reads a stream to its end. ok is false when the stream reported an error (badbit).
struct Drained {
    std::string data;
    bool ok = false;
    std::string error;
};
Drained drain(std::istream& in);

using nqtest::TempDir;

}  // namespace clienttest
