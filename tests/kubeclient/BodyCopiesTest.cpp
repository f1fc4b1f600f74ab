// A list answer read through the engine is held once: from the socket to the parsed
// document its body is read into one block and never copied into a second.
// This binary counts the heap blocks large enough to hold a body (its own operator new,
// which the library's code in it calls too), so the check needs no timing.
// gtest first: cpprestsdk defines a macro U that gtest's templates cannot take.
#include <gtest/gtest.h>

#include "kubeclient/api/Apis.h"
#include "tests/support/TestCluster.h"

#include <boost/asio/ssl.hpp>
#include <cpprest/http_client.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Far above any node of a parsed document or a buffer of the transport, far below a body.
constexpr std::size_t kLarge = 256 << 10;

// Bytes ever handed out in large blocks. Counted as they are made, not as they are
// freed: what an earlier call leaves for its tasks' threads to free later does not count.
std::atomic<long long> g_made{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    std::size_t usable = malloc_usable_size(p);
    if (usable >= kLarge) g_made += static_cast<long long>(usable);
    return p;
}

void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

namespace api = io::kubernetes::client::api;
namespace model = io::kubernetes::client::model;

std::shared_ptr<api::ApiClient> adminClient(const nqtest::TestCluster& cluster) {
    auto config = std::make_shared<api::ApiConfiguration>();
    config->setBaseUrl(cluster.url());
    config->setApiKey("authorization", "Bearer " + cluster.token());
    std::string pem = cluster.caPem();
    config->getHttpConfig().set_ssl_context_callback([pem](boost::asio::ssl::context& ctx) {
        ctx.add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()));
    });
    return std::make_shared<api::ApiClient>(config);
}

TEST(BodyCopies, AListIsHeldOnceFromTheSocketToTheDocument) {
    auto& cluster = nqtest::SharedCluster();
    const std::string ns = cluster.newNamespace("copies");
    const int count = 2000;
    const std::string data(2048, 'x');
    api::CoreV1Api core(adminClient(cluster));
    // Created a batch at a time over the client's kept-alive connections.
    for (int first = 0; first < count; first += 100) {
        std::vector<pplx::task<std::shared_ptr<model::ConfigMapV1>>> batch;
        for (int i = first; i < first + 100 && i < count; ++i) {
            auto cm = std::make_shared<model::ConfigMapV1>();
            cm->fromJson(web::json::value::parse(R"({"metadata":{"name":"cm)" + std::to_string(i) +
                                                 R"("},"data":{"payload":")" + data + R"("}})"));
            batch.push_back(core.createNamespacedConfigMap(ns, cm));
        }
        for (auto& task : batch) ASSERT_NO_THROW(task.get());
    }

    long long body = 0;
    {
        std::string raw;
        core.listNamespacedConfigMap(ns, boost::none, boost::optional<std::string&>(raw)).get();
        body = static_cast<long long>(raw.size());
    }
    ASSERT_GT(body, count * 2048LL);

    const long long before = g_made.load();
    auto list = core.listNamespacedConfigMap(ns).get();
    const long long made = g_made.load() - before;

    std::printf("body %lld bytes, large blocks made while it was read and parsed: %lld bytes\n", body, made);
    EXPECT_GE(made, body) << "the body is read into one block";
    EXPECT_LT(made, body + body / 2) << "and never copied into a second";
    // (Every namespace also holds its kube-root-ca.crt.)
    EXPECT_EQ(list->getItems().size(), static_cast<std::size_t>(count + 1));
}

}  // namespace
