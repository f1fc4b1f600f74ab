// The library as the host loads it: dlopen of the shared library into a process that
// provides the host's services, every entry point found by name, and the stubs' answers.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/NQSO.h"
#include "host/YmSleep.h"
#include "host/standin/HostTestControl.h"

namespace {

const std::vector<std::string> kEntryPoints = {
    "nqso_version",          "nqso_isSupported",       "nqso_prepareDevices",     "nqso_unprepareDevices",
    "nqso_snapDevices",      "nqso_mapSnaps",          "nqso_unmapSnaps",         "nqso_isMapped",
    "nqso_deleteSnaps",      "nqso_revertSnaps",       "nqso_reconcileSnaps",     "nqso_prepareRemoteSnaps",
    "nqso_createRemoteSnaps", "nqso_deleteRemoteSnaps"};

typedef void (*VersionFn)(int16_t*, int16_t*, int16_t*);
typedef int (*SupportedFn)(void*, int32_t, void*, void*, int16_t);
typedef NQSO::ResultCode (*BatchFn)(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*);

class Loaded : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_handle = dlopen(NQ_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_handle, nullptr) << dlerror();
    }
    template <typename F>
    F entry(const char* name) {
        return reinterpret_cast<F>(dlsym(s_handle, name));
    }
    static void* s_handle;
};
void* Loaded::s_handle = nullptr;

TEST_F(Loaded, HostServicesComeFromTheProcess) {
    // The library leaves the host's symbols to the process; the sleep it calls is ours.
    void* sleep = dlsym(RTLD_DEFAULT, "_Z16YMSLEEP_InTeRnAljPKci");
    ASSERT_NE(sleep, nullptr) << dlerror();
    EXPECT_EQ(sleep, reinterpret_cast<void*>(&YMSLEEP_InTeRnAl));
    Dl_info where{};
    ASSERT_NE(dladdr(sleep, &where), 0);
    EXPECT_NE(std::string(where.dli_fname).find("nqhost-standin"), std::string::npos) << where.dli_fname;
}

TEST_F(Loaded, EveryEntryPointIsFoundByName) {
    for (const auto& name : kEntryPoints) EXPECT_NE(dlsym(s_handle, name.c_str()), nullptr) << name << ": " << dlerror();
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
        EXPECT_EQ(fn(batch, 1, nullptr), stub.result) << stub.name;
    }
    EXPECT_TRUE(record.calls().empty());
}

TEST_F(Loaded, BadBatchFailsThroughTheLoadedCopy) {
    hoststub::CaptureDebug debug;
    hoststub::HostRecord record;
    NQSO::SnapInfo* batch[] = {&record, nullptr};
    auto snap = entry<BatchFn>("nqso_snapDevices");
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap(batch, 2, nullptr), 1);
    EXPECT_EQ(record.status, NQSO::SNAP_STATUS_SNAP_FAILED);
    EXPECT_TRUE(record.callsBesidesStatus().empty());
    auto lines = debug.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "K8sSnap::snap");
    EXPECT_NE(lines[0].text.find("invalid parameters"), std::string::npos) << lines[0].text;
}

}  // namespace
