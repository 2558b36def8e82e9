// Start, stop and the per-frame entry: the life cycle, the swap of the two
// frames on success only, the timestamp rule, the PMD edge clearing.
#include <gtest/gtest.h>

#include <vector>

#include "tests/tof/tof_fixture.h"
#include "toolkit/base/timer.h"

using namespace orbel;
using namespace tof_test;

TEST(TofLifecycle, StartAndStopTable) {
    const Morva_CalInt cal = CalibrationOf(depthgen::Camera());
    TofFrame *work = nullptr, *newest = nullptr;
    struct Step {
        const char* what;
        int expect;
    } steps[] = {{"close", MORVA_UNINITIALIZED},
                 {"init", 0},
                 {"init", MORVA_INVALID_ARGUMENT},
                 {"close", 0},
                 {"close", MORVA_UNINITIALIZED},
                 {"init", 0},
                 {"close", 0}};
    for (const Step& s : steps) {
        if (std::string(s.what) == "init") {
            EXPECT_EQ(Hallik_InitDetection(64, 48, &cal, 190, 650, &work, &newest), s.expect);
            if (s.expect == 0) {
                ASSERT_NE(work, nullptr);
                ASSERT_NE(newest, nullptr);
                EXPECT_NE(work, newest);
                EXPECT_EQ(work->width, 64);
                EXPECT_EQ(newest->height, 48);
                EXPECT_EQ(newest->near_mm, 190);
                EXPECT_EQ(work->far_mm, 650);
                EXPECT_EQ(newest->calibration.K[0], cal.K[0]);
                EXPECT_NE(Hallik_GetSwipeHistory(), nullptr);
            }
        } else {
            EXPECT_EQ(Hallik_CloseDetection(), s.expect);
        }
    }
    EXPECT_EQ(Hallik_GetSwipeHistory(), nullptr);
    // Refused starts leave the library stopped.
    EXPECT_EQ(Hallik_InitDetection(0, 48, &cal, 190, 650, &work, &newest), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Hallik_InitDetection(64, 48, nullptr, 190, 650, &work, &newest),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Hallik_CloseDetection(), MORVA_UNINITIALIZED);
    int32_t uid = 1;
    EXPECT_EQ(Hallik_FindFingers(&newest, &work, 1, kMode, &uid), MORVA_UNINITIALIZED);
}

class TofFrames : public Library {};

namespace {
TofStage failing_stage;
int32_t FailAt(TofStage stage) {
    return stage == failing_stage ? -12 : 0;
}
}  // namespace

// A successful frame swaps the handles; a failing stage leaves both as
// they were, and the previous results readable.
TEST_F(TofFrames, SwapOnSuccessOnly) {
    const depthgen::Frame f = Render(depthgen::Scene());
    TofFrame *w0 = work, *n0 = newest;
    ASSERT_EQ(Run(f), 0);
    EXPECT_EQ(newest, w0);
    EXPECT_EQ(work, n0);
    EXPECT_TRUE(newest->hand.area > 0);
    const uint64_t t = newest->timestamp;
    for (TofStage stage : {TOF_STAGE_REGION, TOF_STAGE_CANDIDATES, TOF_STAGE_TRACKING}) {
        failing_stage = stage;
        Hallik_SetStageHookForTesting(FailAt);
        TofFrame *w1 = work, *n1 = newest;
        depthgen::Frame later = f;
        later.timestamp = t + 33333;
        EXPECT_EQ(Run(later), -12) << stage;
        EXPECT_EQ(work, w1);
        EXPECT_EQ(newest, n1);
        EXPECT_EQ(newest->timestamp, t);
        EXPECT_TRUE(newest->hand.area > 0);
    }
    // Without tracking the tracking stage never runs.
    failing_stage = TOF_STAGE_TRACKING;
    depthgen::Frame later = f;
    later.timestamp = t + 66666;
    EXPECT_EQ(Run(later, kModeNoTracking), 0);
}

// A non-zero timestamp not before the previous one is kept; 0 or an
// earlier one takes the monotonic clock.
TEST_F(TofFrames, TimestampRule) {
    depthgen::Scene none;
    none.has_hand = false;
    depthgen::Frame f = Render(none);
    struct Row {
        uint64_t given;
        bool kept;
    } rows[] = {{5000000, true}, {5000000, true}, {6000000, true}, {5999999, false}, {0, false}};
    for (const Row& r : rows) {
        const uint64_t previous = newest->timestamp;
        f.timestamp = r.given;
        const uint64_t before = Morva_GetTimeInMicroSec();
        ASSERT_EQ(Run(f), 0);
        const uint64_t after = Morva_GetTimeInMicroSec();
        if (r.kept) {
            EXPECT_EQ(newest->timestamp, r.given);
        } else {
            EXPECT_GE(newest->timestamp, before);
            EXPECT_LE(newest->timestamp, after);
        }
        EXPECT_GE(newest->timestamp, r.kept ? previous : 0);
    }
}

// The swipe history ages entries by the frame's own (resolved) time: a
// frame whose timestamp fell back to the clock is pushed with that time.
TEST_F(TofFrames, HistoryKeepsResolvedTime) {
    depthgen::Frame f = Render(depthgen::Scene());
    f.timestamp = 0;
    ASSERT_EQ(Run(f), 0);
    const SwipeHistory* h = Hallik_GetSwipeHistory();
    ASSERT_EQ(h->count, 1);
    EXPECT_EQ(h->times[0], newest->timestamp);
    EXPECT_NE(h->times[0], 0u);
    // A frame without a hand pushes nothing.
    depthgen::Scene none;
    none.has_hand = false;
    f = Render(none);
    f.timestamp = newest->timestamp + 1000;
    ASSERT_EQ(Run(f), 0);
    EXPECT_EQ(h->count, 1);
}

TEST(TofPmd, EdgeCleanup) {
    std::vector<uint16_t> d(4 * 4, 7);
    Hallik_PMDEdgeCleanup(d.data(), 4, 4);
    for (uint16_t v : d) EXPECT_EQ(v, 0);
    std::vector<uint16_t> e(6 * 5, 7);
    Hallik_PMDEdgeCleanup(e.data(), 6, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(e[size_t(y * 6 + x)], (y == 2 && (x == 2 || x == 3)) ? 7 : 0)
                << x << "," << y;
}

TEST(TofFrameRecords, AllocAndFree) {
    TofFrame* f = nullptr;
    EXPECT_EQ(Hallik_AllocFrame(0, 4, &f), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Hallik_AllocFrame(1 << 16, 1 << 16, &f), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(Hallik_AllocFrame(8, 4, &f), 0);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(f->depth[i] + f->match_image[i] + f->labels[i], 0);
    f->finger_count = 3;
    Hallik_ResetFrame(f);
    EXPECT_EQ(f->finger_count, 0);
    Hallik_FreeFrames(&f);
    EXPECT_EQ(f, nullptr);
}
