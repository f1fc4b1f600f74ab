#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <stdexcept>

#include "host/NQPIPlatform.h"
#include "host/NqJson.h"
#include "host/TqDebug.h"

#include "host/LogWriter.h"
#include "host/RJError.h"
#include "host/YmSleep.h"
#include "host/standin/HostTestControl.h"

TEST(HostError, AnyNumberIsAnErrorAndReadsBack) {
    // The list includes zero, negatives and both int32 extremes. Every value, even 0, must count
    // as an error and read back unchanged, whether or not a message is given.
    for (int32_t n : {-1, 22, 19, 92, 95, 256, 0, -22, 2147483647, -2147483647 - 1}) {
        CYmError e = RJErrorUtil::ErrorErrNo(RJ_LOCATION, n, "failed %s", "x");
        EXPECT_TRUE(e.IsError()) << n;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), n) << n;
        EXPECT_EQ(RJErrorUtil::GetErrNo(RJErrorUtil::ErrorErrNo(RJ_LOCATION, n)), n) << n;
    }
}

// Pushing a location onto Success keeps it a success, and its text stays "Success".
TEST(HostError, SuccessCarriesNothingAndPushKeepsState) {
    CYmError ok = CYmError::Success();
    EXPECT_FALSE(ok.IsError());
    ok.Push(RJ_LOCATION);
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.AsString(), "Success");

    CYmError e = RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid %s", "kind");
    CYmError copy = e;
    e.Push(RJ_LOCATION);
    // PushErrNo with -1 keeps the first errno (22) while appending its message. The text then
    // holds both messages and the source file named by RJ_LOCATION.
    e = RJErrorUtil::PushErrNo(e, RJ_LOCATION, -1, "current state [%s].", "Pending");
    EXPECT_TRUE(e.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22);
    EXPECT_NE(e.AsString().find("invalid kind"), std::string::npos);
    EXPECT_NE(e.AsString().find("current state [Pending]."), std::string::npos);
    EXPECT_NE(e.AsString().find("HostStandinTest.cpp"), std::string::npos);
    // The copy taken before the pushes is unchanged.
    EXPECT_EQ(copy.AsString().find("current state"), std::string::npos);
}

TEST(HostLog, CaptureRecordsEachLine) {
    {
        hoststub::CaptureLog log;
        g_ptrLogWriter->LogMessage(-1, "int f()", 42, 0, 0, "Exception: %s. resp: %s", "boom", "");
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, -1);
        EXPECT_EQ(lines[0].function, "int f()");
        EXPECT_EQ(lines[0].line, 42);
        EXPECT_EQ(lines[0].text, "Exception: boom. resp: ");
    }
    // The global writer is still set once the capture has gone out of scope.
    EXPECT_NE(g_ptrLogWriter, nullptr);
}

TEST(HostSleep, RecordedPausesReturnAtOnce) {
    hoststub::RecordSleeps sleeps;
    // 150 pauses of 2000 ms add up to 300000 ms, which totalMilliseconds must report while no real
    // time passes.
    for (int i = 0; i < 150; ++i) YMSLEEP_InTeRnAl(2000, "x.cpp", 7);  // five minutes of polling
    auto pauses = sleeps.pauses();
    ASSERT_EQ(pauses.size(), 150u);
    EXPECT_EQ(pauses[0].milliseconds, 2000u);
    EXPECT_EQ(pauses[0].file, "x.cpp");
    EXPECT_EQ(pauses[0].line, 7);
    EXPECT_EQ(sleeps.totalMilliseconds(), 300000u);
}

TEST(HostRecord, TextsFillTheBufferAsFarAsItHolds) {
    const struct {
        std::string text;
        int16_t size;
        bool terminated;
    } cases[] = {{"abc", 8, true}, {"abcdefgh", 8, false}, {std::string(1024, 'v'), 1024, false}, {"", 4, true}};
    for (const auto& c : cases) {
        hoststub::HostRecord record("", c.text);
        // The buffer is pre-filled with 'x', so any terminator found must have been written by the
        // record.
        std::vector<char> buffer(static_cast<size_t>(c.size), 'x');
        int16_t length = c.size;
        ASSERT_EQ(record.GetVolumeName(buffer.data(), &length), 0) << c.text;
        const bool terminated = std::memchr(buffer.data(), '\0', buffer.size()) != nullptr;
        EXPECT_EQ(terminated, c.terminated) << c.text;
        // The text is built from the buffer only when a terminator was found.
        if (terminated) EXPECT_EQ(std::string(buffer.data()), c.text);
    }
    hoststub::HostRecord failing;
    // act sets how each named method fails: Fail makes it return non-zero, ThrowStd throws
    // std::runtime_error and ThrowInt throws an int. calls() lists every call in order, the
    // failing ones included.
    failing.act("GetEngineDetails", hoststub::HostRecord::Act::Fail);
    char buffer[16];
    int16_t length = sizeof buffer;
    EXPECT_NE(failing.GetEngineDetails(buffer, &length), 0);
    failing.act("GetStatus", hoststub::HostRecord::Act::ThrowStd);
    EXPECT_THROW(failing.GetStatus(), std::runtime_error);
    failing.act("SetStatus", hoststub::HostRecord::Act::ThrowInt);
    EXPECT_THROW(failing.SetStatus(NQSO::SNAP_STATUS_PREPARED), int);
    EXPECT_EQ(failing.calls(), (std::vector<std::string>{"GetEngineDetails", "GetStatus", "SetStatus"}));
}

TEST(HostRecord, NewIdsFollowTheFlags) {
    hoststub::HostRecord record;
    std::bitset<SNAPUUID_BITSET_SIZE> flags;
    std::string upper, lower;
    // With no flags set, the id is 36 upper-case characters. The lower-case flag gives lower-case
    // digits, and the separator replaces every hyphen (four here). uuidSeparator holds the
    // separator of the last call.
    record.GenerateSnapUUID("-", flags, upper);
    flags.set(SNAPUUID_BITSET_FLAG_LOWER_CASE);
    record.GenerateSnapUUID("_", flags, lower);
    EXPECT_EQ(upper.size(), 36u);
    EXPECT_EQ(upper.find_first_of("abcdef"), std::string::npos) << upper;
    EXPECT_EQ(lower.find_first_of("ABCDEF-"), std::string::npos) << lower;
    EXPECT_EQ(std::count(lower.begin(), lower.end(), '_'), 4) << lower;
    EXPECT_EQ(record.uuidSeparator, "_");
}

TEST(HostDebug, CaptureKeepsTaggedLines) {
    hoststub::CaptureDebug debug;
    TqDebug log(nullptr);
    log.DebugLvl("K8sSnap::snap", -1, "phase failed with error %s", "boom");
    auto lines = debug.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "K8sSnap::snap");
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].text, "phase failed with error boom");
}

TEST(HostJson, StringMembersOnly) {
    web::json::value v;
    // Backticks in a string member are kept as they are.
    EXPECT_TRUE(NqJson::Unserialize("{\"volname\":\"a`b`c\",\"n\":1}", v));
    std::string out;
    EXPECT_TRUE(NqJson::GetStringValue(v, "volname", out));
    EXPECT_EQ(out, "a`b`c");
    // A member that is not a string answers false and clears out. After a failed parse, v is null
    // and no member can be found in it.
    EXPECT_FALSE(NqJson::GetStringValue(v, "n", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(NqJson::Unserialize("{not json", v));
    EXPECT_TRUE(v.is_null());
    EXPECT_FALSE(NqJson::GetStringValue(v, "volname", out));
}

TEST(HostPlatform, HomeAndSleepHook) {
    hoststub::SetHomeDirectory("/srv/host");
    EXPECT_STREQ(NQPI_PlatformBase().getBaseHomeDirectory(), "/srv/host");
    hoststub::SetHomeDirectory("");
    std::vector<uint32_t> seen;
    // The hook sees each pause recorded while RecordSleeps is alive. Once it is cleared with
    // nullptr, the later zero-length sleep does not reach it, so seen holds only 10000 and 2000.
    hoststub::SetSleepHook([&seen](uint32_t ms) { seen.push_back(ms); });
    {
        hoststub::RecordSleeps sleeps;
        YMSLEEP_InTeRnAl(10000, "x.cpp", 1);
        YMSLEEP_InTeRnAl(2000, "x.cpp", 2);
    }
    hoststub::SetSleepHook(nullptr);
    YMSLEEP_InTeRnAl(0, "x.cpp", 3);
    EXPECT_EQ(seen, (std::vector<uint32_t>{10000, 2000}));
}
