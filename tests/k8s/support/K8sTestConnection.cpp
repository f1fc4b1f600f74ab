/*
 * Builds API clients for the shared test cluster that authenticate with its bearer token and check
 * its certificate against its CA. One of them is installed as the library's process-wide client,
 * together with a snapshot version, and names are made unique per run.
 */
#include "tests/k8s/support/K8sTestConnection.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <cpprest/http_client.h>
#include <random>
#include <sstream>

namespace nqtest {

std::shared_ptr<io::kubernetes::client::api::ApiClient> MakeApiClient(const TestCluster& cluster) {
    auto config = std::make_shared<io::kubernetes::client::api::ApiConfiguration>();
    config->setBaseUrl(cluster.url());
    config->setApiKey("authorization", "Bearer " + cluster.token());
    // The CA is copied so the callback captures its own string, which stays valid when TLS setup
    // runs after this function has returned.
    const std::string ca = cluster.caPem();
    config->getHttpConfig().set_validate_certificates(true);
    config->getHttpConfig().set_ssl_context_callback([ca](boost::asio::ssl::context& ctx) {
        ctx.add_certificate_authority(boost::asio::buffer(ca.data(), ca.size()));
    });
    return std::make_shared<io::kubernetes::client::api::ApiClient>(config);
}

TestCluster& ConnectLibrary(const std::string& snapshotVersion) {
    TestCluster& cluster = SharedCluster();
    k8sclient::Install(std::make_shared<k8sclient>(MakeApiClient(cluster)));
    k8sclient::snapshotversion = snapshotVersion;
    return cluster;
}

std::string Unique(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The tag is fixed once per process: the pid, then the low 16 random bits, in hex. So pid
    // 0x1a2b and bits 0x3c4d give "1a2b3c4d", and names like "ns-1a2b3c4d-1".
    static const std::string run = [] {
        std::random_device random;
        std::ostringstream text;
        text << std::hex << getpid() << (random() & 0xffff);
        return text.str();
    }();
    return prefix + "-" + run + "-" + std::to_string(++counter);
}

}  // namespace nqtest
