// nqk8s-host: a stand-in for the backup host that runs one snapshot's whole life against a
// cluster. It loads the library the way the host does (the entry points by name from the
// loaded library file), drives the snapshot engine's phases on one claim, and checks that
// the data a mapped snapshot gives back is, byte for byte, the data written before it.
//
//   nqk8s-host [--kubeconfig FILE] [--namespace NS] [--storage-class SC] [--image IMG]
//              [--size N[Ki|Mi|Gi]] [--no-hooks] [--keep]
//
// Without --kubeconfig it starts the project's embedded test cluster. Exit 0: every step
// passed; 1: a step failed (cleaned up); 2: usage.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/NQSO.h"
#include "host/RJError.h"
#include "client/util/KubeConfig.h"
#include "host/standin/HostTestControl.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sVolume.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/support/TestCluster.h"

namespace fs = std::filesystem;

namespace {

typedef NQSO::ResultCode (*BatchFn)(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*);

struct Options {
    std::string kubeconfig, ns, storageClass, image = "debian:stretch-slim";
    uint64_t size = 32ull << 20;
    bool hooks = true, keep = false;
};

int Usage(const std::string& why) {
    std::cerr << "nqk8s-host: " << why << "\n"
              << "usage: nqk8s-host [--kubeconfig FILE] [--namespace NS] [--storage-class SC] [--image IMG]\n"
              << "                  [--size N[Ki|Mi|Gi]] [--no-hooks] [--keep]\n";
    return 2;
}

bool ParseSize(const std::string& text, uint64_t& size) {
    size_t used = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(text, &used);
    } catch (...) {
        return false;
    }
    const std::string unit = text.substr(used);
    const std::map<std::string, int> shifts = {{"", 0}, {"Ki", 10}, {"Mi", 20}, {"Gi", 30}};
    auto found = shifts.find(unit);
    if (found == shifts.end() || n == 0) return false;
    size = n << found->second;
    return true;
}

const char* Meaning(int status) {
    static const std::map<int, const char*> meanings = {
        {0, "not found"},     {1, "prepared"},     {2, "prepare failed"}, {5, "snapshot taken"},
        {6, "snap failed"},   {11, "map failed"},  {12, "mapped"},        {14, "unmapped"},
        {15, "unmap failed"}, {20, "deleted"},     {21, "delete failed"}, {22, "reverted"},
        {23, "revert failed"}, {24, "missing in the cluster"}};
    auto found = meanings.find(status);
    return found == meanings.end() ? "?" : found->second;
}

// A step failed: what the caller prints before cleaning up.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The host's pauses within the step under way: one line that a terminal shows updating in
// place while the library waits (elsewhere nothing until the step ends), and a count and a
// sum for the step's closing line. Pauses may come from the library's threads.
class Pauses {
public:
    void Pause(uint32_t ms) {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_count;
        m_ms += ms;
        m_total += ms;
        ++m_totalCount;
        if (!m_terminal) return;
        std::printf("\r    ... waiting: pause %zu of %u ms, %.2f s paused in this step\033[K", m_count, ms, m_ms / 1e3);
        std::fflush(stdout);
        m_shown = true;
    }
    // Takes the progress line away, so that a line of the job's own takes its place; the
    // next pause shows it again.
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        ClearLine();
    }
    // Ends the progress line and answers the step's pauses as text ("no pauses" when none).
    std::string Close() {
        std::lock_guard<std::mutex> hold(m_lock);
        ClearLine();
        const std::string text = Text(m_count, m_ms);
        m_count = 0;
        m_ms = 0;
        return text;
    }
    std::string Total() {
        std::lock_guard<std::mutex> hold(m_lock);
        return Text(m_totalCount, m_total);
    }

private:
    void ClearLine() {
        if (m_shown) std::printf("\r\033[K");
        std::fflush(stdout);
        m_shown = false;
    }
    static std::string Text(size_t count, uint64_t ms) {
        if (count == 0) return "no pauses";
        char text[64];
        std::snprintf(text, sizeof text, "%zu pause%s, %.2f s", count, count == 1 ? "" : "s", ms / 1e3);
        return text;
    }

    std::mutex m_lock;
    const bool m_terminal = isatty(STDOUT_FILENO) == 1;
    bool m_shown = false;
    size_t m_count = 0, m_totalCount = 0;
    uint64_t m_ms = 0, m_total = 0;
};
Pauses g_pauses;

// Standard output for a line of the job's own, in place of a wait's progress line.
std::ostream& Say() {
    g_pauses.Clear();
    return std::cout;
}

void Step(const std::string& name, const std::function<void()>& work) {
    std::cout << "==> " << name << std::endl;
    const auto start = std::chrono::steady_clock::now();
    const auto finish = [&](const char* how) {
        std::printf("<== %s: %s %.2f s (%s)\n", name.c_str(), how, Seconds(start), g_pauses.Close().c_str());
        std::fflush(stdout);
    };
    try {
        work();
    } catch (const StepFailed& e) {
        finish("failed after");
        throw StepFailed(name + ": " + e.what());
    } catch (...) {
        finish("failed after");
        throw;
    }
    finish("done in");
}

void Check(const CYmError& e, const std::string& what) {
    if (e.IsError()) throw StepFailed(what + " failed: " + e.AsString());
}

std::string Quote(const std::string& s) { return K8sUtils::ShellQuote(s); }

// The server of the kubeconfig's current context.
std::string ServerOf(const std::string& kubeconfig) {
    std::ifstream file(kubeconfig);
    if (!file) throw std::runtime_error("cannot open the file");
    return io::kubernetes::client::util::KubeConfig::loadKubeConfig(&file)->getServer();
}

// The deterministic sample tree: nested folders, an empty file and folder, hidden, spaced
// and quoted names, a symlink, and the rest of `size` in files of pseudo-random bytes.
void WriteTree(const fs::path& root, uint64_t size) {
    fs::create_directories(root / "nested/deeper/deepest");
    fs::create_directories(root / "empty dir");
    std::ofstream(root / "empty");
    std::ofstream(root / ".hidden") << "hidden\n";
    std::ofstream(root / "with space.txt") << "spaced name\n";
    std::ofstream(root / "it's \"quoted\".txt") << "quoted name\n";
    std::ofstream(root / "nested/deeper/deepest/leaf.txt") << "leaf\n";
    fs::create_symlink("nested/deeper/deepest/leaf.txt", root / "link-to-leaf");
    std::mt19937_64 random(42);
    const uint64_t piece = 4ull << 20;
    for (int i = 0; size > 0; ++i) {
        const uint64_t n = std::min(size, piece);
        std::vector<uint64_t> words((n + 7) / 8);
        for (auto& w : words) w = random();
        std::ofstream out(root / "nested" / ("blob-" + std::to_string(i) + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

void PrintRate(const char* verb, uint64_t bytes, double seconds) {
    const double mb = bytes / 1e6;
    g_pauses.Clear();
    if (mb >= 1)
        std::printf("    %s %.1f MB at %.1f MB/s\n", verb, mb, mb / std::max(seconds, 1e-6));
    else
        std::printf("    %s %.1f kB\n", verb, bytes / 1e3);
}

// Runs the local tar `command` against the volume's open stream, `move` carrying the bytes
// between them and answering how many; then closes both.
void RunTar(K8sVol& vol, const std::string& command, const char* mode, const char* verb,
            const std::function<uint64_t(FILE*)>& move) {
    FILE* tar = popen(command.c_str(), mode);
    if (!tar) throw StepFailed("cannot run tar");
    const auto start = std::chrono::steady_clock::now();
    const uint64_t total = move(tar);
    const int tarStatus = pclose(tar);
    Check(vol.closeStream(), "closeStream");
    if (tarStatus != 0) throw StepFailed("local tar failed");
    PrintRate(verb, total, Seconds(start));
}

// Streams the local tar of `root` into the volume of `app`, whose command unpacks it.
void WriteInto(K8sApp& app, const std::string& volume, const fs::path& root) {
    Check(app.WriteStream(volume), "WriteStream");
    K8sVol* vol = app.GetVol(volume);
    auto* out = vol ? dynamic_cast<std::ostream*>(vol->getStream()) : nullptr;
    if (!out) throw StepFailed("no write stream");
    RunTar(*vol, "tar -C " + Quote(root.string()) + " -cf - .", "r", "wrote", [out](FILE* tar) {
        std::vector<char> buffer(1 << 20);
        uint64_t total = 0;
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), tar)) > 0) {
            out->write(buffer.data(), static_cast<std::streamsize>(n));
            total += n;
        }
        return total;
    });
}

// Unpacks the volume's tar stream into `into` with the local tar.
void ReadFrom(K8sApp& app, const std::string& volume, const fs::path& into) {
    fs::create_directories(into);
    Check(app.ReadStream(volume, ""), "ReadStream");
    K8sVol* vol = app.GetVol(volume);
    auto* in = vol ? dynamic_cast<std::istream*>(vol->getStream()) : nullptr;
    if (!in) throw StepFailed("no read stream");
    RunTar(*vol, "tar -C " + Quote(into.string()) + " -xf -", "w", "read", [in](FILE* tar) {
        std::vector<char> buffer(1 << 20);
        uint64_t total = 0;
        while (in->read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in->gcount() > 0) {
            fwrite(buffer.data(), 1, static_cast<size_t>(in->gcount()), tar);
            total += static_cast<uint64_t>(in->gcount());
        }
        return total;
    });
}

std::string RandomTag() {
    std::mt19937 random(std::random_device{}());
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    for (int i = 0; i < 6; ++i) tag += digits[random() % 36];
    return tag;
}

class Host {
public:
    explicit Host(const Options& o) : m_options(o) {}
    int Run();

private:
    void Load();
    void Cluster();
    std::string StorageClass();
    void Sample();
    void Data();
    void Phase(const char* name, int expectResult, int expectStatus);
    void CheckMapped();
    void Unmap();
    void Cleanup();
    void Report(const std::string& failure);

    Options m_options;
    std::unique_ptr<nqtest::TestCluster> m_embedded;
    std::string m_url, m_kubeconfig, m_key, m_id;
    bool m_madeNamespace = false;
    void* m_library = nullptr;
    std::map<std::string, BatchFn> m_entries;
    hoststub::HostRecord m_record;
    std::unique_ptr<K8sCluster> m_tool;
    fs::path m_work, m_home;
    int m_lastResult = -1;
    std::string m_lastPhase;
};

void Host::Load() {
    // The loaded copy: the library file this process already holds for the class interface.
    Dl_info where{};
    if (!dladdr(reinterpret_cast<void*>(&K8sUtils::ShellQuote), &where) || !where.dli_fname)
        throw StepFailed("cannot find the library file");
    m_library = dlopen(where.dli_fname, RTLD_NOW);
    if (!m_library) throw StepFailed(std::string("dlopen: ") + dlerror());
    for (const char* name : {"nqso_prepareDevices", "nqso_snapDevices", "nqso_mapSnaps", "nqso_unmapSnaps",
                             "nqso_deleteSnaps", "nqso_reconcileSnaps"}) {
        void* fn = dlsym(m_library, name);
        if (!fn) throw StepFailed(std::string("entry point ") + name + " missing in " + where.dli_fname);
        m_entries[name] = reinterpret_cast<BatchFn>(fn);
    }
    Say() << "    library " << where.dli_fname << std::endl;
}

void Host::Cluster() {
    if (m_options.kubeconfig.empty()) {
        m_embedded = std::make_unique<nqtest::TestCluster>();
        m_url = m_embedded->url();
        m_kubeconfig = m_embedded->kubeconfig();
    } else {
        m_kubeconfig = m_options.kubeconfig;
        try {
            m_url = ServerOf(m_kubeconfig);
        } catch (const std::exception& e) {
            throw StepFailed("cannot read " + m_kubeconfig + ": " + e.what());
        }
        if (m_url.empty()) throw StepFailed("no server in " + m_kubeconfig);
    }
    Say() << "    server " << m_url << std::endl;
    m_tool = std::make_unique<K8sCluster>("default");
    Check(m_tool->Connect(m_url, "Configfile", m_kubeconfig, nullptr), "Connect");
}

// What the cluster's storage classes are, for a message: each with its driver and the
// snapshot class the library found for that driver.
std::string ClassesText(const std::vector<k8s_meta_t>& classes) {
    if (classes.empty()) return "the cluster has no storage class";
    std::map<std::string, k8s_storage_prov_t> known;
    std::string byDefault;
    {
        std::lock_guard<std::mutex> hold(K8sVol::m_storageMapLock);
        known = K8sVol::m_storage;
        byDefault = K8sVol::m_storageDefault.name;
    }
    std::string text = "the cluster's storage classes: ";
    for (size_t i = 0; i < classes.size(); ++i) {
        const std::string& name = classes[i].name;
        const k8s_storage_prov_t& record = known[name];
        text += (i ? ", " : "") + name + " (" + (name == byDefault ? "default, " : "") + "driver " +
                (record.provisioner.empty() ? "?" : record.provisioner) +
                (record.snapshot_class.empty() ? ", no snapshot class" : ", snapshot class " + record.snapshot_class) +
                ")";
    }
    return text;
}

// The class of the job's claim, checked before anything is made: a claim of a class the
// cluster does not have never binds (the job would wait for its pod until the time runs out),
// and the snap refuses a claim whose driver has no snapshot class.
std::string Host::StorageClass() {
    std::vector<k8s_meta_t> classes;
    Check(m_tool->DiscoverStorageClass(classes), "storage classes");
    std::string name = m_options.storageClass;
    if (name.empty()) name = K8sVol::m_storageDefault.name;
    if (name.empty())
        throw StepFailed("the cluster has no default storage class; name one with --storage-class (" +
                         ClassesText(classes) + ")");
    const bool exists =
        std::any_of(classes.begin(), classes.end(), [&name](const k8s_meta_t& c) { return c.name == name; });
    if (!exists) throw StepFailed("storage class " + name + " does not exist; " + ClassesText(classes));
    k8s_storage_prov_t record;
    {
        std::lock_guard<std::mutex> hold(K8sVol::m_storageMapLock);
        auto known = K8sVol::m_storage.find(name);
        if (known != K8sVol::m_storage.end()) record = known->second;
    }
    if (record.snapshot_class.empty())
        throw StepFailed("storage class " + name + " cannot be snapshotted: its driver " +
                         (record.provisioner.empty() ? "?" : record.provisioner) +
                         (record.csi ? " has no snapshot class" : " is no CSI driver") + "; " + ClassesText(classes));
    Say() << "    storage class " << name << ", snapshot class " << record.snapshot_class << std::endl;
    return name;
}

void Host::Sample() {
    const std::string storageClass = StorageClass();
    const std::string ns = m_options.ns.empty() ? "nqk8s-job-" + RandomTag() : m_options.ns;
    bool exists = false;
    Check(K8sUtils::DoesExist(k8s_meta_t(ns, "Namespace", ""), exists, nullptr), "namespace check");
    if (exists) throw StepFailed("namespace " + ns + " exists already; the job makes its own");
    Check(K8sUtils::CreateK8sObj(k8s_meta_t(ns, "Namespace", ""), k8s_meta_t(),
                                 "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + ns + "\n", true, false, false),
          "namespace");
    m_madeNamespace = true;
    m_options.ns = ns;
    Say() << "    namespace " << ns << std::endl;

    const uint64_t claimSize = std::max<uint64_t>(1ull << 30, m_options.size * 3);
    Check(K8sUtils::CreateK8sObj(k8s_meta_t("data", "PersistentVolumeClaim", ns), k8s_meta_t(),
                                 "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata:\n  name: data\nspec:\n"
                                 "  storageClassName: " + storageClass + "\n  accessModes: [ReadWriteOnce]\n"
                                 "  resources:\n    requests:\n      storage: " + K8sUtils::BytesToK8sSize(claimSize) + "\n",
                                 true, false, false),
          "claim");
    Check(K8sUtils::CreateK8sObj(
              k8s_meta_t("sample", "Deployment", ns), k8s_meta_t(),
              "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: sample\nspec:\n  replicas: 1\n"
              "  selector:\n    matchLabels: {app: sample}\n  template:\n    metadata:\n      labels: {app: sample}\n"
              "    spec:\n      containers:\n      - name: main\n        image: \"" + m_options.image + "\"\n"
              "        command: [sleep, infinity]\n        volumeMounts:\n        - {name: data, mountPath: /mnt/data}\n"
              "      volumes:\n      - name: data\n        persistentVolumeClaim: {claimName: data}\n",
              true, false, false),
          "deployment");
    Check(K8sUtils::WaitForReady(k8s_meta_t("sample", "Deployment", ns)), "deployment ready");
    m_key = K8sUtils::FullResourceName(ns, "PersistentVolumeClaim", "data");
    m_record.engineDetails = hoststub::EngineDetails(m_url, "Configfile", m_kubeconfig);
    m_record.volumeName = m_key;
}

void Host::Data() {
    WriteTree(m_work / "data", m_options.size);
    const std::string key = K8sUtils::FullResourceName(m_options.ns, "Deployment", "sample");
    K8sApp* app = m_tool->GetApp(key);
    if (!app) throw StepFailed("cannot open the sample application");
    WriteInto(*app, "data", m_work / "data");
    if (m_options.hooks) {
        fs::create_directories(m_home / "kscripts");
        std::ofstream(m_home / "kscripts" / (m_options.ns + ".data.prescript")) << "sh\nsync\n";
        std::ofstream(m_home / "kscripts" / (m_options.ns + ".data.postscript")) << "sync\n";
    }
}

void Host::Phase(const char* name, int expectResult, int expectStatus) {
    const int before = m_record.status;
    NQSO::SnapInfo* batch[] = {&m_record};
    m_lastPhase = name;
    m_lastResult = m_entries.at(name)(batch, 1, nullptr);
    g_pauses.Clear();
    std::printf("    %s: result %d, status %d (%s)\n", name, m_lastResult, m_record.status, Meaning(m_record.status));
    if (m_lastResult != expectResult)
        throw StepFailed(std::string(name) + " answered " + std::to_string(m_lastResult) + ", expected " +
                         std::to_string(expectResult));
    const int want = expectStatus < 0 ? before : expectStatus;
    if (m_record.status != want)
        throw StepFailed(std::string(name) + " left status " + std::to_string(m_record.status) + " (" +
                         Meaning(m_record.status) + "), expected " + std::to_string(want) + " (" + Meaning(want) + ")");
}

void Host::CheckMapped() {
    // The claim the map made is the host's: it is read where it is, through a worker pod that
    // mounts it, and no restore of the application's snapshot is made over it.
    const std::string mapped = K8sUtils::FullResourceName(m_options.ns, "PersistentVolumeClaim", m_record.mappedName);
    const std::string reader = "read";
    Check(m_tool->CreateAppFromSnapshot(mapped, reader, false, false), "CreateAppFromSnapshot");
    K8sApp* worker = m_tool->GetWorker(mapped, reader);
    if (!worker || worker->GetInfo().volumes.empty()) throw StepFailed("no worker pod for " + m_record.mappedName);
    ReadFrom(*worker, worker->GetInfo().volumes.front().meta.name, m_work / "restored");
    Check(m_tool->DeleteSnapshotApp(mapped, reader, false, false, false), "DeleteSnapshotApp");
    FILE* diff = popen(("diff -r --no-dereference " + Quote((m_work / "data").string()) + " " +
                        Quote((m_work / "restored").string()) + " 2>&1").c_str(), "r");
    std::string differences;
    char line[4096];
    while (diff && fgets(line, sizeof line, diff)) differences += line;
    const int status = diff ? pclose(diff) : -1;
    if (status != 0) throw StepFailed("the mapped snapshot differs from the data written:\n" + differences);
    Say() << "    the mapped snapshot holds the data written, byte for byte" << std::endl;
}

void Host::Unmap() {
    m_tool.reset();
    Phase("nqso_unmapSnaps", 0, NQSO::SNAP_STATUS_UNMAPPED);
    if (!m_record.mappedName.empty()) throw StepFailed("mapped name left: " + m_record.mappedName);
    const std::string s = "data-" + m_id;
    for (const char* kind : {"Pod", "PersistentVolumeClaim"}) {
        bool exists = true;
        Check(K8sUtils::DoesExist(k8s_meta_t(s, kind, m_options.ns), exists, nullptr), "existence check");
        if (exists) throw StepFailed(std::string(kind) + " " + s + " still there");
    }
}

void Host::Cleanup() {
    if (m_madeNamespace && !m_options.keep) {
        CYmError e = K8sUtils::Delete(k8s_meta_t(m_options.ns, "Namespace", ""));
        if (e.IsError()) {
            g_pauses.Clear();
            std::cerr << "    namespace " << m_options.ns << " not removed: " << e.AsString() << "\n";
        }
    } else if (m_madeNamespace) {
        Say() << "    kept namespace " << m_options.ns << std::endl;
    }
    std::error_code ignored;
    fs::remove_all(m_work, ignored);
    m_embedded.reset();
}

int Host::Run() {
    char folder[] = "/tmp/nqk8s-host-XXXXXX";
    if (!mkdtemp(folder)) return Usage("cannot make a work folder");
    m_work = folder;
    m_home = m_work / "home";
    fs::create_directories(m_home);
    hoststub::SetHomeDirectory(m_home.string());
    hoststub::SetSleepHook([](uint32_t ms) { g_pauses.Pause(ms); });
    const auto start = std::chrono::steady_clock::now();
    hoststub::CaptureLog log;
    hoststub::CaptureDebug debug;
    std::string failure;
    try {
        Step("0. load the library", [&] { Load(); });
        Step("1. cluster", [&] { Cluster(); });
        Step("2. sample application", [&] { Sample(); });
        Step("3. data", [&] { Data(); });
        Step("4. prepare", [&] {
            Phase("nqso_prepareDevices", 0, NQSO::SNAP_STATUS_PREPARED);
            m_id = m_record.values[NQSO::SNAPINFO_KEY_SNAP_UUID];
            if (m_id.empty()) throw StepFailed("no snapshot id under key 6");
            Say() << "    snapshot id " << m_id << std::endl;
        });
        Step("5. snap, change the live data, reconcile", [&] {
            Phase("nqso_snapDevices", 0, NQSO::SNAP_STATUS_SNAPPED);
            fs::create_directories(m_work / "change");
            std::ofstream(m_work / "change" / "with space.txt") << "rewritten after the snapshot\n";
            std::ofstream(m_work / "change" / "added.txt") << "added after the snapshot\n";
            K8sApp* app = m_tool->GetApp(K8sUtils::FullResourceName(m_options.ns, "Deployment", "sample"));
            if (!app) throw StepFailed("cannot open the sample application");
            WriteInto(*app, "data", m_work / "change");
            Phase("nqso_reconcileSnaps", 0, -1);
        });
        Step("6. map", [&] {
            Phase("nqso_mapSnaps", 0, NQSO::SNAP_STATUS_MAPPED);
            if (m_record.mappedName != "data-" + m_id) throw StepFailed("mapped name " + m_record.mappedName);
        });
        Step("7. read the mapped snapshot", [&] { CheckMapped(); });
        Step("8. unmap", [&] { Unmap(); });
        Step("9. delete, reconcile", [&] {
            Phase("nqso_deleteSnaps", 0, NQSO::SNAP_STATUS_DELETED);
            Phase("nqso_reconcileSnaps", 2, NQSO::SNAP_STATUS_MISSING);
        });
    } catch (const StepFailed& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        failure = std::string("unexpected: ") + e.what();
    }
    if (!failure.empty()) {
        std::cerr << "FAILED at " << failure << "\n";
        if (m_lastResult >= 0)
            std::cerr << "  last phase " << m_lastPhase << ": result " << m_lastResult << ", status " << m_record.status
                      << " (" << Meaning(m_record.status) << ")\n";
        for (const auto& l : debug.lines()) std::cerr << "  log [" << l.level << "] " << l.tag << ": " << l.text << "\n";
        for (const auto& l : log.lines()) std::cerr << "  log [" << l.level << "] " << l.function << ": " << l.text << "\n";
        bool unsupported = failure.find("snap not supported") != std::string::npos;
        for (const auto& l : debug.lines()) unsupported = unsupported || l.text.find("snap not supported") != std::string::npos;
        if (unsupported) std::cerr << "  hint: the storage class has no snapshot class; choose one with --storage-class\n";
    }
    m_tool.reset();
    try {
        Step("10. clean up", [&] { Cleanup(); });
    } catch (const std::exception& e) {
        std::cerr << "clean-up: " << e.what() << "\n";
    }
    hoststub::SetSleepHook(nullptr);
    if (!failure.empty()) return 1;
    std::printf("job passed in %.2f s (%s)\n", Seconds(start), g_pauses.Total().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string size;
        if (arg == "--kubeconfig") {
            if (!value(o.kubeconfig)) return Usage("--kubeconfig needs a file");
        } else if (arg == "--namespace") {
            if (!value(o.ns) || o.ns.empty()) return Usage("--namespace needs a name");
        } else if (arg == "--storage-class") {
            if (!value(o.storageClass)) return Usage("--storage-class needs a name");
        } else if (arg == "--image") {
            if (!value(o.image)) return Usage("--image needs an image");
        } else if (arg == "--size") {
            if (!value(size) || !ParseSize(size, o.size)) return Usage("--size needs a size such as 32Mi");
        } else if (arg == "--no-hooks") {
            o.hooks = false;
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage("runs a snapshot's whole life through the library's entry points");
            return 0;
        } else {
            return Usage("unknown option " + arg);
        }
    }
    return Host(o).Run();
}
