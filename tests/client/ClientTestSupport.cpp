// gtest and the cluster launcher first: the REST library's headers define a macro U.
#include "tests/support/TestCluster.h"

#include "tests/client/ClientTestSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "client/KubeExec.h"
#include "client/util/AccessTokenAuthentication.h"
#include "client/util/ClientBuilder.h"

namespace fs = std::filesystem;
using namespace io::kubernetes::client;

namespace clienttest {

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
    void bytesMessage(const char* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_lock);
        out.append(data, size);
    }
    void textMessage(const char* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_lock);
        err.append(data, size);
    }
    std::string out, err;

private:
    std::mutex m_lock;
};

}  // namespace

RunResult runInPod(const ApiClientPtr& client, const std::string& ns, const std::string& pod,
                   const std::vector<std::string>& command, const std::string& container) {
    auto listener = std::make_shared<Collector>();
    {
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

namespace {

web::json::value claim(const std::string& name, bool block) {
    auto c = web::json::value::object();
    c["metadata"]["name"] = web::json::value::string(name);
    c["spec"]["accessModes"][0] = web::json::value::string("ReadWriteOnce");
    c["spec"]["resources"]["requests"]["storage"] = web::json::value::string(block ? "64Mi" : "1Gi");
    c["spec"]["volumeMode"] = web::json::value::string(block ? "Block" : "Filesystem");
    c["spec"]["storageClassName"] = web::json::value::string("standard");
    return c;
}

web::json::value entry(const std::string& name, const std::string& key, const std::string& path) {
    auto e = web::json::value::object();
    e["name"] = web::json::value::string(name);
    e[key] = web::json::value::string(path);
    return e;
}

Worker makeWorker() {
    auto& cluster = nqtest::SharedCluster();
    Worker w;
    w.ns = cluster.newNamespace("client");
    w.pod = "worker";
    const struct {
        const char* name;
        bool block;
        const char* path;
    } claims[] = {{"src", false, "/mnt/src"}, {"dst", false, "/mnt/dst"}, {"blk", true, "/dev/xvda"},
                  {"blk2", true, "/dev/xvdb"}};
    auto pod = web::json::value::object();
    pod["metadata"]["name"] = web::json::value::string(w.pod);
    auto& container = pod["spec"]["containers"][0];
    container["name"] = web::json::value::string("main");
    container["image"] = web::json::value::string("debian:stable-slim");
    container["command"][0] = web::json::value::string("sleep");
    container["command"][1] = web::json::value::string("infinity");
    size_t mounts = 0, devices = 0, volumes = 0;
    for (const auto& c : claims) {
        int code = 0;
        cluster.api("POST", "/api/v1/namespaces/" + w.ns + "/persistentvolumeclaims", claim(c.name, c.block), &code);
        if (code != 201) throw std::runtime_error(std::string("cannot create claim ") + c.name);
        if (c.block)
            container["volumeDevices"][devices++] = entry(c.name, "devicePath", c.path);
        else
            container["volumeMounts"][mounts++] = entry(c.name, "mountPath", c.path);
        auto volume = web::json::value::object();
        volume["name"] = web::json::value::string(c.name);
        volume["persistentVolumeClaim"]["claimName"] = web::json::value::string(c.name);
        pod["spec"]["volumes"][volumes++] = volume;
    }
    int code = 0;
    cluster.api("POST", "/api/v1/namespaces/" + w.ns + "/pods", pod, &code);
    if (code != 201) throw std::runtime_error("cannot create the worker pod");
    cluster.settle();
    auto status = cluster.api("GET", "/api/v1/namespaces/" + w.ns + "/pods/" + w.pod);
    if (status.at("status").at("phase").as_string() != "Running") throw std::runtime_error("the worker is not running");
    w.src = cluster.volumePath(w.ns, "src");
    w.dst = cluster.volumePath(w.ns, "dst");
    w.blk = cluster.volumePath(w.ns, "blk");
    w.blk2 = cluster.volumePath(w.ns, "blk2");
    return w;
}

}  // namespace

const Worker& SharedWorker() {
    static const Worker worker = makeWorker();
    return worker;
}

std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::string bytes(size, '\0');
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v = engine();
        std::copy(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 8, &bytes[i]);
    }
    for (uint64_t v = engine(); i < size; ++i, v >>= 8) bytes[i] = static_cast<char>(v & 0xFF);
    return bytes;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void clearFolder(const std::string& path) {
    for (const auto& e : fs::directory_iterator(path)) fs::remove_all(e.path());
}

std::vector<std::string> describeTree(const std::string& root) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
        std::ostringstream line;
        line << fs::relative(p, root).string() << " | " << std::oct << (st.st_mode & 07777) << std::dec;
        if (S_ISLNK(st.st_mode)) {
            line << " | link -> " << fs::read_symlink(p).string();
        } else if (S_ISDIR(st.st_mode)) {
            line << " | dir | " << st.st_mtime;
        } else {
            std::string content = readFile(p.string());
            line << " | file " << content.size() << " bytes, digest " << std::hash<std::string>()(content) << " | "
                 << st.st_mtime;
        }
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

Drained drain(std::istream& in) {
    Drained result;
    std::vector<char> piece(1 << 20);
    try {
        in.exceptions(std::ios::badbit);
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
            result.data.append(piece.data(), static_cast<size_t>(in.gcount()));
        result.ok = !in.bad();
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
    }
    return result;
}

}  // namespace clienttest
