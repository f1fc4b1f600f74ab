#include <gtest/gtest.h>

#include "host/LogWriter.h"
#include "host/RJError.h"
#include "host/YmSleep.h"
#include "host/standin/HostTestControl.h"

TEST(HostError, AnyNumberIsAnErrorAndReadsBack) {
    for (int32_t n : {-1, 22, 19, 92, 95, 256, 0, -22, 2147483647, -2147483647 - 1}) {
        CYmError e = RJErrorUtil::ErrorErrNo(RJ_LOCATION, n, "failed %s", "x");
        EXPECT_TRUE(e.IsError()) << n;
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), n) << n;
        EXPECT_EQ(RJErrorUtil::GetErrNo(RJErrorUtil::ErrorErrNo(RJ_LOCATION, n)), n) << n;
    }
}

TEST(HostError, SuccessCarriesNothingAndPushKeepsState) {
    CYmError ok = CYmError::Success();
    EXPECT_FALSE(ok.IsError());
    ok.Push(RJ_LOCATION);
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.AsString(), "Success");

    CYmError e = RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid %s", "kind");
    CYmError copy = e;
    e.Push(RJ_LOCATION);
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
    EXPECT_NE(g_ptrLogWriter, nullptr);
}

TEST(HostSleep, RecordedPausesReturnAtOnce) {
    hoststub::RecordSleeps sleeps;
    for (int i = 0; i < 150; ++i) YMSLEEP_InTeRnAl(2000, "x.cpp", 7);  // five minutes of polling
    auto pauses = sleeps.pauses();
    ASSERT_EQ(pauses.size(), 150u);
    EXPECT_EQ(pauses[0].milliseconds, 2000u);
    EXPECT_EQ(pauses[0].file, "x.cpp");
    EXPECT_EQ(pauses[0].line, 7);
    EXPECT_EQ(sleeps.totalMilliseconds(), 300000u);
}
