/*
 * Checks the timer functions against a scripted clock, then the real clock and the processor count
 * by range and order. The fixture installs ScriptedClock through a process-wide hook and removes
 * it in TearDown, so later tests see the system clock again. A test fills g_script first and then
 * calls the timer; readings are consumed in call order, so the slots must match the order of the
 * calls. SetUp rewinds the index but keeps old slot values, so a test has to fill the slots it
 * reads.
 */
#include <gtest/gtest.h>

#include "toolkit/base/platform.h"
#include "toolkit/base/timer.h"

using namespace orbel;

namespace {

// A scripted clock: each reading returns the next value of `g_script`.
platform::ClockReading g_script[8];
int g_next = 0;
bool g_broken = false;

int ScriptedClock(platform::ClockReading* out) {
    if (g_broken) return -1;
    *out = g_script[g_next++ % 8];
    // The index wraps after eight readings, so a longer run starts again at slot 0.
    return 0;
}

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override {
        g_next = 0;
        g_broken = false;
        platform::SetClockForTesting(&ScriptedClock);
    }
    void TearDown() override { platform::SetClockForTesting(nullptr); }
};

}  // namespace

TEST_F(FakeClock, LapseAcrossASecondWithNegativeNanoseconds) {
    // 5.9999998 s to 7.9999993 s: the nanosecond difference is -500.
    g_script[0] = {5, 999999800};
    g_script[1] = {7, 999999300};
    g_script[2] = {7, 999999300};
    Morva_Timer t;
    ASSERT_EQ(Morva_ResetTimer(&t), 0);
    // 2 s minus 500 ns is 1999999.5 us, and the fraction is dropped, giving 1999999. The seconds
    // form keeps it.
    EXPECT_EQ(Morva_GetTimeLapseUSec(&t, 0), 1999999u);
    EXPECT_DOUBLE_EQ(Morva_GetTimeLapseSec(&t, 0), 1.9999995);
}

TEST_F(FakeClock, RestartMovesTheStartOnlyWhenAsked) {
    g_script[0] = {10, 0};
    g_script[1] = {11, 0};
    g_script[2] = {12, 500000000};
    g_script[3] = {13, 0};
    g_script[4] = {14, 0};
    Morva_Timer t;
    ASSERT_EQ(Morva_ResetTimer(&t), 0);
    EXPECT_DOUBLE_EQ(Morva_GetTimeLapseSec(&t, 0), 1.0);
    EXPECT_DOUBLE_EQ(Morva_GetTimeLapseSec(&t, 0), 2.5);  // still from 10 s
    // The lapse is still measured from the old start, 13 - 10 = 3, and the start moves afterwards;
    // the reading at 14 s then gives 1 s.
    EXPECT_DOUBLE_EQ(Morva_GetTimeLapseSec(&t, 1), 3.0);  // now 13 s is the start
    EXPECT_EQ(Morva_GetTimeLapseUSec(&t, 0), 1000000u);
    EXPECT_EQ(t.start_sec, 13);
    EXPECT_EQ(t.now_sec, 14);
}

TEST_F(FakeClock, ReadingsInMicroseconds) {
    g_script[0] = {4000, 123456789};
    g_script[1] = {4000, 123456789};
    EXPECT_EQ(Morva_GetTimeInMicroSec(), 4000123456u);
    EXPECT_EQ(Morva_GetuSec(), 123456);
}

TEST_F(FakeClock, BrokenClockLeavesTheTimerAlone) {
    Morva_Timer t = {1, 2, 3, 4};
    g_broken = true;
    EXPECT_EQ(Morva_ResetTimer(&t), -1);
    EXPECT_EQ(t.start_sec, 3);
    EXPECT_EQ(t.start_nsec, 4);
    EXPECT_EQ(Morva_ResetTimer(nullptr), -1);
}

TEST(SystemClock, MonotonicAndGrowing) {
    Morva_Timer t;
    ASSERT_EQ(Morva_ResetTimer(&t), 0);
    const double a = Morva_GetTimeLapseSec(&t, 0);
    const double b = Morva_GetTimeLapseSec(&t, 0);
    EXPECT_GE(a, 0.0);
    EXPECT_GE(b, a);
    const uint64_t u0 = Morva_GetTimeInMicroSec();
    const uint64_t u1 = Morva_GetTimeInMicroSec();
    EXPECT_GT(u0, 0u);
    EXPECT_GE(u1, u0);
    const int32_t us = Morva_GetuSec();
    EXPECT_GE(us, 0);
    EXPECT_LE(us, 999999);
}

TEST(ProcessorCount, WithinOneAnd255) {
    const int n = platform::ProcessorCount();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 255);
}
