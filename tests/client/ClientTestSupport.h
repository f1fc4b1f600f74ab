// What the client-layer tests share: clients of the test cluster and commands run in a pod;
// the worker pod and the file trees come from tests/support.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "kubeclient/api/ApiClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCluster.h"
#include "tests/support/Trees.h"
#include "tests/support/WorkerPod.h"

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

using nqtest::clearFolder;
using nqtest::describeTree;
using nqtest::drain;
using nqtest::Drained;
using nqtest::randomBytes;
using nqtest::readFile;
using nqtest::SharedWorker;
using nqtest::TempDir;
using nqtest::Worker;
using nqtest::writeFile;

}  // namespace clienttest
