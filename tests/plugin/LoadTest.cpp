// The library as the host loads it: dlopen of the shared library into a process that
// provides the host's services, every entry point found by name, and the stubs' answers.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/NQSO.h"
#include "host/YmSleep.h"
#include "host/standin/HostTestControl.h"
#include "tests/support/TestCluster.h"

namespace {

// Loads the built shared library once per suite and checks it the way a host would. Every exported
// entry point must resolve by name, host services such as the sleep must resolve to this process's
// definitions, the stub entry points must return fixed values without touching the record, and a
// malformed batch must fail. The last test drives the working phases in order against a test
// cluster, each step relying on the status the previous one left in the same record. The static
// handle is shared by all tests and never closed, so the library stays loaded for the whole
// process.
const std::vector<std::string> kEntryPoints = {
    "nqso_version",          "nqso_isSupported",       "nqso_prepareDevices",     "nqso_unprepareDevices",
    "nqso_snapDevices",      "nqso_mapSnaps",          "nqso_unmapSnaps",         "nqso_isMapped",
    "nqso_deleteSnaps",      "nqso_revertSnaps",       "nqso_reconcileSnaps",     "nqso_prepareRemoteSnaps",
    "nqso_createRemoteSnaps", "nqso_deleteRemoteSnaps"};

typedef void (*VersionFn)(int16_t*, int16_t*, int16_t*);
typedef int (*SupportedFn)(void*, int32_t, void*, void*, int16_t);
// The shape every batch entry point is called through: an array of record pointers, its length,
// and a util pointer that these tests always pass as null.
typedef NQSO::ResultCode (*BatchFn)(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*);

class Loaded : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW resolves every undefined symbol at load, so a host service the process lacks
        // fails here rather than at first call. RTLD_LOCAL keeps the library's symbols out of the
        // global scope, which is why lookups go through s_handle.
        s_handle = dlopen(NQ_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_handle, nullptr) << dlerror();
    }
    template <typename F>
    F entry(const char* name) {
        // Yields null for an absent name, so each caller asserts on the result before calling it.
        return reinterpret_cast<F>(dlsym(s_handle, name));
    }
    static void* s_handle;
};
void* Loaded::s_handle = nullptr;

TEST_F(Loaded, HostServicesComeFromTheProcess) {
    // The library leaves the host's symbols to the process; the sleep it calls is ours.
    void* sleep = dlsym(RTLD_DEFAULT, "_Z16YMSLEEP_InTeRnAljPKci");
    ASSERT_NE(sleep, nullptr) << dlerror();
    // Equal addresses show that the library's reference binds to this executable's definition
    // rather than to a private copy.
    EXPECT_EQ(sleep, reinterpret_cast<void*>(&YMSLEEP_InTeRnAl));
    Dl_info where{};
    ASSERT_NE(dladdr(sleep, &where), 0);
    // The object that defines the symbol must be the test host library, judged by its file name.
    EXPECT_NE(std::string(where.dli_fname).find("nqhost-standin"), std::string::npos) << where.dli_fname;
}

TEST_F(Loaded, EveryEntryPointIsFoundByName) {
    for (const auto& name : kEntryPoints) EXPECT_NE(dlsym(s_handle, name.c_str()), nullptr) << name << ": " << dlerror();
    // A negative control, showing that a failed lookup really does come back as null.
    EXPECT_EQ(dlsym(s_handle, "nqso_noSuchEntry"), nullptr);
}

TEST_F(Loaded, StubsGiveFixedAnswers) {
    auto version = entry<VersionFn>("nqso_version");
    ASSERT_NE(version, nullptr);
    int16_t major = -1, minor = -1, patch = -1;
    version(&major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 0);
    // Null out-pointers must be tolerated; with only minor null, major is still written.
    version(nullptr, nullptr, nullptr);
    version(&major, nullptr, &patch);
    EXPECT_EQ(major, 1);

    auto supported = entry<SupportedFn>("nqso_isSupported");
    ASSERT_NE(supported, nullptr);
    EXPECT_EQ(supported(nullptr, 0, nullptr, nullptr, 0), 1);

    hoststub::HostRecord record;
    NQSO::SnapInfo* batch[] = {&record};
    const struct {
        const char* name;
        int result;
    } stubs[] = {{"nqso_unprepareDevices", 0},   {"nqso_isMapped", 1},         {"nqso_prepareRemoteSnaps", 1},
                 {"nqso_createRemoteSnaps", 1}, {"nqso_deleteRemoteSnaps", 1}};
    for (const auto& stub : stubs) {
        auto fn = entry<BatchFn>(stub.name);
        ASSERT_NE(fn, nullptr) << stub.name;
        // The record passed in stays untouched, which the empty call log below confirms.
        EXPECT_EQ(fn(batch, 1, nullptr), stub.result) << stub.name;
    }
    EXPECT_TRUE(record.calls().empty());
}

TEST_F(Loaded, BadBatchFailsThroughTheLoadedCopy) {
    hoststub::CaptureDebug debug;
    hoststub::HostRecord record;
    // The null second slot makes the batch invalid as a whole, yet the valid first record is still
    // marked failed.
    NQSO::SnapInfo* batch[] = {&record, nullptr};
    auto snap = entry<BatchFn>("nqso_snapDevices");
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap(batch, 2, nullptr), 1);
    EXPECT_EQ(record.status, NQSO::SNAP_STATUS_SNAP_FAILED);
    // Only the status was set on the record; nothing else was called.
    EXPECT_TRUE(record.callsBesidesStatus().empty());
    auto lines = debug.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "K8sSnap::snap");
    EXPECT_NE(lines[0].text.find("invalid parameters"), std::string::npos) << lines[0].text;
}

// The working phases through the loaded copy, on fixtures kubectl made: what the mapped
// claim holds is what the claim held when the snapshot was cut.
TEST_F(Loaded, PhasesOnAClusterThroughTheLoadedCopy) {
    nqtest::TestCluster cluster;
    const std::string ns = cluster.newNamespace("load");
    const std::string manifest = cluster.stateDir() + "/fixture.yaml";
    // The pod mounts the claim, so the claim is in use and has a volume path the test can write
    // into.
    std::ofstream(manifest) << "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: data}\n"
                               "spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Gi}}}\n---\n"
                               "apiVersion: v1\nkind: Pod\nmetadata: {name: app}\nspec:\n  containers:\n"
                               "  - {name: main, image: busybox, command: [sleep, infinity],\n"
                               "     volumeMounts: [{name: v, mountPath: /data}]}\n"
                               "  volumes: [{name: v, persistentVolumeClaim: {claimName: data}}]\n";
    std::string out;
    ASSERT_EQ(cluster.kubectl("apply -n " + ns + " -f " + manifest, &out), 0) << out;
    cluster.settle();
    // The content written before the cut, which the mapped copy must hold later.
    std::ofstream(cluster.volumePath(ns, "data") + "/file.txt") << "at the cut";

    hoststub::RecordSleeps sleeps;
    // Whenever the library sleeps, the cluster is settled, so cluster state moves on during the
    // library's waits.
    sleeps.onPause([&cluster] { cluster.settle(); });
    hoststub::CaptureDebug debug;
    hoststub::CaptureLog log;
    hoststub::HostRecord record(hoststub::EngineDetails(cluster.url(), "Configfile", cluster.kubeconfig()),
                                ns + "`PersistentVolumeClaim`data");
    NQSO::SnapInfo* batch[] = {&record};
    auto lines = [&] {
        std::string all;
        for (const auto& l : debug.lines()) all += l.tag + ": " + l.text + "\n";
        return all;
    };
    const struct {
        const char* name;
        int result;
        NQSO::SnapStatus status;
    } steps[] = {{"nqso_prepareDevices", 0, NQSO::SNAP_STATUS_PREPARED},
                 {"nqso_snapDevices", 0, NQSO::SNAP_STATUS_SNAPPED},
                 {"nqso_mapSnaps", 0, NQSO::SNAP_STATUS_MAPPED},
                 {"nqso_unmapSnaps", 0, NQSO::SNAP_STATUS_UNMAPPED},
                 {"nqso_deleteSnaps", 0, NQSO::SNAP_STATUS_DELETED},
                 {"nqso_reconcileSnaps", 2, NQSO::SNAP_STATUS_MISSING}};
    for (const auto& step : steps) {
        auto fn = entry<BatchFn>(step.name);
        ASSERT_NE(fn, nullptr) << step.name;
        // ASSERT rather than EXPECT stops the loop, since later steps cannot work without the
        // earlier status. The debug lines are printed to help diagnose the failure.
        ASSERT_EQ(fn(batch, 1, nullptr), step.result) << step.name << "\n" << lines();
        EXPECT_EQ(record.status, step.status) << step.name;
        if (std::string(step.name) == "nqso_snapDevices")
            std::ofstream(cluster.volumePath(ns, "data") + "/file.txt") << "after the cut";
        if (std::string(step.name) == "nqso_mapSnaps") {
            // The mapped claim is named "data-" plus the snapshot UUID; for example, UUID abc
            // gives data-abc.
            const std::string mapped = "data-" + record.values[NQSO::SNAPINFO_KEY_SNAP_UUID];
            EXPECT_EQ(record.mappedName, mapped);
            cluster.settle();
            std::ifstream in(cluster.volumePath(ns, mapped) + "/file.txt");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "at the cut");
        }
    }
}

}  // namespace
