/*
 * Builds the objects, file trees and checks that the volume tests share, and the fixture that
 * binds each test to one shared test cluster. Builders return JSON values; Create and MakeClaim
 * POST them, and Get reads objects back, turning any answer other than 200 into null so a test can
 * check that something is absent. Data helpers write, copy and compare files on the volumes' host
 * paths, comparing sparse files one data region at a time. The fixture settles the cluster at each
 * pause the sleep stub reports. TearDown releases held steps and faults and restores the snapshot
 * wait and version, so each test starts from the same cluster state.
 */
#include "tests/k8s/volume/VolumeTestSupport.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/rest/K8sClient.h"

namespace fs = std::filesystem;

namespace voltest {

// All tests share this one cluster object and keep apart only by the namespaces that ns() makes.
nqtest::TestCluster& Cluster() { return nqtest::SharedCluster(); }

// ---- Objects ----

namespace {
// Keys come out in std::map order, so the same entries always give the same JSON.
value StringMap(const std::map<std::string, std::string>& entries) {
    value out = value::object();
    for (const auto& e : entries) out[e.first] = value::string(e.second);
    return out;
}
}  // namespace

// The storage request is always written from spec.size. Mode, class, volume name, labels,
// annotations and data source are added only when set, so the cluster's defaults apply to anything
// left out.
value ClaimJson(const std::string& name, const ClaimSpec& spec) {
    value claim = value::object();
    claim["apiVersion"] = value::string("v1");
    claim["kind"] = value::string("PersistentVolumeClaim");
    claim["metadata"] = value::object();
    claim["metadata"]["name"] = value::string(name);
    if (!spec.labels.empty()) claim["metadata"]["labels"] = StringMap(spec.labels);
    if (!spec.annotations.empty()) claim["metadata"]["annotations"] = StringMap(spec.annotations);
    value s = value::object();
    s["accessModes"] = value::array({value::string("ReadWriteOnce")});
    s["resources"] = value::object();
    s["resources"]["requests"] = StringMap({{"storage", spec.size}});
    if (!spec.mode.empty()) s["volumeMode"] = value::string(spec.mode);
    if (!spec.storageClass.empty()) s["storageClassName"] = value::string(spec.storageClass);
    if (!spec.volumeName.empty()) s["volumeName"] = value::string(spec.volumeName);
    if (!spec.dataSource.is_null()) s["dataSource"] = spec.dataSource;
    claim["spec"] = s;
    return claim;
}

// Removes apiVersion and kind so the claim can be embedded as a claim template.
value ClaimTemplateJson(const std::string& name, const ClaimSpec& spec) {
    value claim = ClaimJson(name, spec);
    claim.erase("apiVersion");
    claim.erase("kind");
    return claim;
}

// The container sleeps forever, so its pod keeps running for ExecInPod. Mounts and devices are
// keyed by volume name and listed in map order: mountPath entries for filesystem claims,
// devicePath entries for block claims.
value Container(const std::string& name, const std::map<std::string, std::string>& mounts,
                const std::map<std::string, std::string>& devices) {
    value c = value::object();
    c["name"] = value::string(name);
    c["image"] = value::string("debian:bookworm-slim");
    c["command"] = value::array({value::string("sleep"), value::string("infinity")});
    if (!mounts.empty()) {
        value list = value::array();
        size_t i = 0;
        for (const auto& m : mounts) {
            value entry = value::object();
            entry["name"] = value::string(m.first);
            entry["mountPath"] = value::string(m.second);
            list[i++] = entry;
        }
        c["volumeMounts"] = list;
    }
    if (!devices.empty()) {
        value list = value::array();
        size_t i = 0;
        for (const auto& d : devices) {
            value entry = value::object();
            entry["name"] = value::string(d.first);
            entry["devicePath"] = value::string(d.second);
            list[i++] = entry;
        }
        c["volumeDevices"] = list;
    }
    return c;
}

// volumes maps each pod volume name to a claim name. A grace period of zero lets pod deletes
// finish without a wait.
value PodJson(const std::string& name, const std::vector<value>& containers,
              const std::map<std::string, std::string>& volumes) {
    value pod = value::object();
    pod["apiVersion"] = value::string("v1");
    pod["kind"] = value::string("Pod");
    pod["metadata"] = value::object();
    pod["metadata"]["name"] = value::string(name);
    value spec = value::object();
    value list = value::array();
    for (size_t i = 0; i < containers.size(); ++i) list[i] = containers[i];
    spec["containers"] = list;
    value vols = value::array();
    size_t i = 0;
    for (const auto& v : volumes) {
        value entry = value::object();
        entry["name"] = value::string(v.first);
        entry["persistentVolumeClaim"] = value::object();
        entry["persistentVolumeClaim"]["claimName"] = value::string(v.second);
        vols[i++] = entry;
    }
    spec["volumes"] = vols;
    spec["terminationGracePeriodSeconds"] = value::number(0);
    pod["spec"] = spec;
    return pod;
}

// The same app=name label goes on both the selector and the pod template, so the selector matches
// the pods it makes. Only the pod's spec is kept, and serviceName is set only for a StatefulSet.
value WorkloadJson(const std::string& kind, const std::string& name, int replicas, const value& pod) {
    value labels = value::object();
    labels["app"] = value::string(name);
    value spec = value::object();
    spec["replicas"] = value::number(replicas);
    spec["selector"]["matchLabels"] = labels;
    spec["template"]["metadata"]["labels"] = labels;
    spec["template"]["spec"] = pod.at("spec");
    if (kind == "StatefulSet") spec["serviceName"] = value::string(name);
    value workload = value::object();
    workload["apiVersion"] = value::string("apps/v1");
    workload["kind"] = value::string(kind);
    workload["metadata"]["name"] = value::string(name);
    workload["spec"] = spec;
    return workload;
}

value SnapshotSource(const std::string& snapshot) {
    value source = value::object();
    source["apiGroup"] = value::string("snapshot.storage.k8s.io");
    source["kind"] = value::string("VolumeSnapshot");
    source["name"] = value::string(snapshot);
    return source;
}

// With ours set, the nq-backup-admin label is added, which the tests use to mark objects the
// library made. The apiVersion is always v1, whatever version the cluster is serving.
value SnapshotJson(const std::string& name, const std::string& claim, bool ours) {
    value s = value::object();
    s["apiVersion"] = value::string("snapshot.storage.k8s.io/v1");
    s["kind"] = value::string("VolumeSnapshot");
    s["metadata"]["name"] = value::string(name);
    if (ours) s["metadata"]["labels"]["nq-backup-admin"] = value::string("");
    s["spec"]["source"]["persistentVolumeClaimName"] = value::string(claim);
    return s;
}

// A null object gives an empty uid, so a before-and-after comparison also works when the object
// did not exist yet.
std::string Uid(const value& object) {
    return object.is_null() ? std::string() : object.at("metadata").at("uid").as_string();
}

// Anything other than 201 is recorded as a test failure, but the answer is still returned and the
// test keeps running.
value Create(const std::string& path, const value& body) {
    int code = 0;
    value answer = Cluster().api("POST", path, body, &code);
    EXPECT_EQ(code, 201) << "POST " << path << ": " << answer.serialize() << "\n" << body.serialize();
    return answer;
}

value MakeClaim(const std::string& ns, const value& claim) {
    return Create("/api/v1/namespaces/" + ns + "/persistentvolumeclaims", claim);
}

value MakePod(const std::string& ns, const value& pod) { return Create("/api/v1/namespaces/" + ns + "/pods", pod); }

// Every failed GET becomes null, whether it was a 404 or an injected 503.
value Get(const std::string& path) {
    int code = 0;
    value answer = Cluster().api("GET", path, value::null(), &code);
    return code == 200 ? answer : value::null();
}

std::string ClaimPath(const std::string& ns, const std::string& name) {
    return "/api/v1/namespaces/" + ns + "/persistentvolumeclaims/" + name;
}

std::string SnapshotPath(const std::string& version, const std::string& ns, const std::string& name) {
    return "/apis/snapshot.storage.k8s.io/" + version + "/namespaces/" + ns + "/volumesnapshots/" + name;
}

std::shared_ptr<model::PersistentVolumeClaimV1> ReadClaim(const std::string& ns, const std::string& name) {
    return RestCall(K8S_CALL(core_v1_api, readNamespacedPersistentVolumeClaim), name, ns);
}

std::shared_ptr<model::PodV1> ReadPod(const std::string& ns, const std::string& name) {
    return RestCall(K8S_CALL(core_v1_api, readNamespacedPod), name, ns);
}

// Settles first, so the phase reflects any steps that had come due. It returns an empty string if
// the claim is missing or has no phase yet.
std::string Phase(const std::string& ns, const std::string& claim) {
    Cluster().settle();
    value c = Get(ClaimPath(ns, claim));
    if (c.is_null() || !c.has_field("status") || !c.at("status").has_field("phase")) return "";
    return c.at("status").at("phase").as_string();
}

// ---- Data ----

void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    // The file must already exist because there is no O_CREAT, and it is not truncated, so bytes
    // outside the written range stay as they were.
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    // A short or failed write throws, after the descriptor has been closed.
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write into " + path);
}

// Covers an empty file, a 1 MiB file, a file with mode 0600 and a relative symlink. Each file gets
// its own seed, so no two files match. create_symlink throws if root already holds a link.
void WriteTree(const std::string& root, uint64_t seed) {
    fs::create_directories(root + "/dir/sub");
    nqtest::writeFile(root + "/a.txt", nqtest::randomBytes(1000, seed));
    nqtest::writeFile(root + "/empty", "");
    nqtest::writeFile(root + "/dir/sub/deep.bin", nqtest::randomBytes(1 << 20, seed + 1));
    nqtest::writeFile(root + "/private", nqtest::randomBytes(300, seed + 2));
    fs::permissions(root + "/private", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("dir/sub/deep.bin", root + "/link");
}

// Makes one of each kind of change: a file rewritten with a new seed, one removed and one added.
void ChangeTree(const std::string& root, uint64_t seed) {
    nqtest::writeFile(root + "/a.txt", nqtest::randomBytes(1000, seed + 100));
    fs::remove(root + "/empty");
    nqtest::writeFile(root + "/dir/new.txt", "added after the cut");
}

// Reads all of the command's stdout. A nonzero exit is recorded as a failure, but the output is
// still returned.
std::string Shell(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command << ": " << out;
    return out;
}

// Copying "from/." puts the directory's contents, hidden entries included, into to. A single file
// is copied with its holes kept.
void CopyData(const std::string& from, const std::string& to) {
    if (fs::is_directory(from)) {
        fs::create_directories(to);
        Shell("cp -a " + K8sUtils::ShellQuote(from) + "/. " + K8sUtils::ShellQuote(to));
    } else {
        Shell("cp --sparse=always " + K8sUtils::ShellQuote(from) + " " + K8sUtils::ShellQuote(to));
    }
}

// Lowercase hex, two characters per byte, so a SHA-256 digest gives 64 characters.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::ostringstream hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex << pair;
    }
    return hex.str();
}

std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Sha256(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

namespace {

// Holds -1 when the open fails and closes the descriptor on scope exit.
struct Fd {
    explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// [start, end) of each region of a file that holds data.
std::vector<std::pair<off_t, off_t>> DataRegions(int fd, off_t size) {
    std::vector<std::pair<off_t, off_t>> regions;
    // SEEK_DATA finds the next data at or after at, and SEEK_HOLE finds where that data ends. For
    // example, a 3 MiB file with data only in its first and last MiB gives [0,1M) and [2M,3M).
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;  // nothing but a hole to the end
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // If the hole lookup fails, the rest of the file is treated as data.
        if (hole < 0) hole = size;
        regions.emplace_back(data, hole);
        at = hole;
    }
    return regions;
}

// Reads both files in 1 MiB chunks. differsAt is the start of the first chunk that differs, not
// the exact byte. A short read from either file counts as a difference.
bool SameRange(int a, int b, off_t from, off_t to, off_t& differsAt) {
    std::vector<char> x(1 << 20), y(1 << 20);
    for (off_t at = from; at < to;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(x.size())));
        const ssize_t n = ::pread(a, x.data(), want, at);
        const ssize_t m = ::pread(b, y.data(), want, at);
        if (n != static_cast<ssize_t>(want) || m != n || !std::equal(x.begin(), x.begin() + n, y.begin())) {
            differsAt = at;
            return false;
        }
        at += n;
    }
    return true;
}

}  // namespace

::testing::AssertionResult SameBytes(const std::string& a, const std::string& b) {
    Fd fa(a), fb(b);
    if (fa.fd < 0 || fb.fd < 0) return ::testing::AssertionFailure() << "cannot open " << a << " or " << b;
    struct stat sa, sb;
    ::fstat(fa.fd, &sa);
    ::fstat(fb.fd, &sb);
    // Equal sizes let a's size bound the regions of both files.
    if (sa.st_size != sb.st_size)
        return ::testing::AssertionFailure() << "sizes " << sa.st_size << " and " << sb.st_size;
    // What is data in either file is compared; where both have holes both read zeros.
    for (const auto& side : {fa.fd, fb.fd}) {
        // The data regions of both files are walked, so data in b where a has a hole is checked
        // too.
        for (const auto& region : DataRegions(side, sa.st_size)) {
            off_t at = 0;
            if (!SameRange(fa.fd, fb.fd, region.first, region.second, at))
                return ::testing::AssertionFailure() << "the bytes differ in the megabyte at " << at;
        }
    }
    return ::testing::AssertionSuccess();
}

// st_blocks is counted in 512-byte units, so this is the space allocated: a sparse file counts for
// less than its size. It returns 0 if stat fails.
uint64_t DiskUsage(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::string ExecInPod(const std::string& ns, const std::string& pod, const std::string& command) {
    std::string out, errors;
    // Namespace, pod and command are each shell-quoted, and the command runs under sh inside the
    // pod.
    const int rc = Cluster().kubectl("exec -n " + K8sUtils::ShellQuote(ns) + " " + K8sUtils::ShellQuote(pod) +
                                         " -- sh -c " + K8sUtils::ShellQuote(command),
                                     &out, &errors);
    EXPECT_EQ(rc, 0) << command << ": " << out << errors;
    return out;
}

std::string TreeDigestCommand(const std::string& root) {
    // Lists each entry's type, mode, size, path and link target, then each regular file's hash,
    // both sorted in the C locale. Two trees therefore give the same text only when all of these
    // match, whatever order the directories list them in.
    return "cd " + K8sUtils::ShellQuote(root) +
           " && LC_ALL=C find . -mindepth 1 -printf '%y %m %s %p %l\\n' | LC_ALL=C sort"
           " && LC_ALL=C find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum";
}

std::string LogText(const hoststub::CaptureLog& log) {
    std::string text;
    for (const auto& line : log.lines()) text += line.function + ":" + std::to_string(line.line) + " " + line.text + "\n";
    return text;
}

// ---- The fixture ----

void VolumeTest::SetUpTestSuite() {
    // v1 is served alongside v1beta1. The connection uses the cluster's kubeconfig, and the log is
    // captured so the setup prints nothing.
    Cluster().setSnapshotVersions({"v1", "v1beta1"});
    hoststub::CaptureLog quiet;
    K8sCluster handle("default");
    CYmError e = handle.Connect("", "Configfile", Cluster().kubeconfig(), nullptr);
    ASSERT_FALSE(e.IsError()) << Text(e);
}

void VolumeTest::SetUp() {
    // Each pause settles the cluster first, so code that is waiting sees any steps that came due
    // during the pause. m_atPause receives the running count.
    m_sleeps.onPause([this] {
        Cluster().settle();
        ++m_pauseCount;
        if (m_atPause) m_atPause(m_pauseCount);
    });
}

void VolumeTest::TearDown() {
    // The callback is removed first so it does not outlive the test.
    m_sleeps.onPause(nullptr);
    Cluster().clearFaults();
    // Steps held back are let go, so that the next test's advance() counts only its own.
    Cluster().advance();
    for (const char* category : {"pods", "terminate", "volumes", "cuts", "snapshots", "deletion", "workloads"})
        Cluster().paceImmediate(category);
    // Restores the snapshot wait, which tests change through k8s_config_t::snap_wait_time.
    k8s_config_t::snap_wait_time = m_snapWait;
    if (k8sclient::snapshotversion.get() != "v1") UseSnapshotVersion("v1");
}

std::string VolumeTest::ns(const std::string& prefix) { return Cluster().newNamespace(prefix); }

void VolumeTest::UseSnapshotVersion(const std::string& version) {
    // "v1" is served together with v1beta1, and any other version is served alone. Init then
    // rescans, and the version it picks must be the one asked for, so with both served it must
    // still pick v1.
    if (version == "v1")
        Cluster().setSnapshotVersions({"v1", "v1beta1"});
    else
        Cluster().setSnapshotVersions({version});
    CYmError e = K8sVol::Init();
    ASSERT_FALSE(e.IsError()) << Text(e);
    ASSERT_EQ(k8sclient::snapshotversion.get(), version);
}

CYmError VolumeTest::OpenClaim(K8sVol& vol, const std::string& ns, const std::string& claim) {
    // If the claim cannot be read, the expectation fails and Open receives a null model.
    auto model = ReadClaim(ns, claim);
    EXPECT_TRUE(model) << ns << "/" << claim;
    return vol.Open(model.get(), nullptr, nullptr, "");
}

}  // namespace voltest
