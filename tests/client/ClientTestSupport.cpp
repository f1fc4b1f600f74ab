// gtest and the cluster launcher first: the REST library's headers define a macro U.
#include "tests/support/TestCluster.h"

#include "tests/client/ClientTestSupport.h"

#include <condition_variable>
#include <mutex>

#include "client/KubeExec.h"
#include "client/util/AccessTokenAuthentication.h"
#include "client/util/ClientBuilder.h"

using namespace io::kubernetes::client;

namespace clienttest {

// Trusts only the test cluster's CA certificate and authenticates every request with the cluster's
// access token.
ApiClientPtr adminClient(nqtest::TestCluster& cluster) {
    util::ClientBuilder builder;
    builder.setBasePath(cluster.url())
        ->setCertificateAuthority(cluster.caPem())
        ->setAuthentication(std::make_unique<util::credentials::AccessTokenAuthentication>(cluster.token()));
    return builder.build();
}

int restStatus(const ApiClientPtr& client, const std::string& path) {
    api::detail::HttpRequest request;
    request.target = path;
    // Returns the HTTP status of a request sent to `path` with otherwise default request fields,
    // or 0 when sending or waiting throws.
    try {
        return client->send(request).get().status;
    } catch (const std::exception&) {
        return 0;
    }
}

namespace {

// Keeps all of both outputs.
class Collector : public K8sWSListener {
public:
    // Binary frames are treated as standard output and appended to `out`.
    void bytesMessage(const char* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_lock);
        out.append(data, size);
    }
    // Text frames are treated as error output and appended to `err`.
    void textMessage(const char* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_lock);
        err.append(data, size);
    }
    std::string out, err;

private:
    // Serializes appends from the listener callbacks.
    std::mutex m_lock;
};

}  // namespace

RunResult runInPod(const ApiClientPtr& client, const std::string& ns, const std::string& pod,
                   const std::vector<std::string>& command, const std::string& container) {
    // Shared, so the exec object and this function both hold the listener.
    auto listener = std::make_shared<Collector>();
    {
        // The inner scope destroys `exec` before the collected output and status are read.
        K8sExec exec(client, listener);
        exec.exec(ns, pod, command, container, false, false);
    }
    RunResult result;
    result.code = listener->err_code();
    result.succeeded = listener->succeeded();
    result.out = listener->out;
    result.err = listener->err;
    return result;
}

}  // namespace clienttest
