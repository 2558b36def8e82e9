// The library's start and close, the find-planars stage order and frame
// swap (with stand-in stages), timestamps, the uid counter, frame reset and
// record compaction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "planar/detection.h"
#include "planar/frames.h"
#include "planar/pool.h"
#include "toolkit/base/error.h"
#include "toolkit/base/timer.h"

using namespace orbel;

namespace {

// What the stand-in stages saw and should answer.
struct Script {
    // One letter per call in the order made: M, F and P for the first three stages, then one f for
    // each panel given to the finger stage. "FPff" therefore means two panels were searched for
    // fingers.
    std::string calls;
    int32_t markers = 0, fiducials = 0, panels = 0, fingers = 0;
    int32_t panels_found = 0;
    uint32_t flags_seen = 0;
    uint32_t classes_seen = 0;
    // Gets one entry per finger call, in panel order; the entry is null when the panel had no
    // match in the previous frame.
    std::vector<const PlanarRecord*> previous_seen;
};
// Global because the stages are plain function pointers with no context argument. It must be
// replaced by a fresh Script before each run that compares calls, or letters from the earlier run
// stay in the string.
Script script;

int32_t Markers(DetectionFrame*, const DetectionFrame*, uint32_t flags, int32_t*) {
    script.calls += "M";
    script.flags_seen = flags;
    return script.markers;
}
int32_t Fiducials(DetectionFrame*, const DetectionFrame*, uint32_t flags, int32_t* pred, uint32_t classes,
                  int32_t* cand) {
    script.calls += "F";
    script.flags_seen = flags;
    script.classes_seen = classes;
    *pred = 0;
    *cand = 0;
    return script.fiducials;
}
// Fills in the panels before returning the scripted result, so a negative result can come with
// records already written to the work frame. The "panels fail" case uses this: one panel is
// written, yet the newest frame must not change.
int32_t Panels(DetectionFrame* f, const DetectionFrame*, uint32_t, int32_t* uid) {
    script.calls += "P";
    f->panel_count = script.panels_found;
    for (int i = 0; i < script.panels_found; ++i) {
        // Draws from the caller's counter, so uids continue from one frame to the next within a
        // test.
        f->panels[i].uid = GetNewUID(uid);
        f->panels[i].flags = PLANAR_DETECTED;
    }
    return script.panels;
}
int32_t Fingers(PlanarRecord* p, const PlanarRecord* before, int32_t*, uint32_t, DetectionFrame*) {
    script.calls += "f";
    script.previous_seen.push_back(before);
    return script.fingers;
}
// Initialised by position, so the functions must stand in the order in which PlanarStages declares
// its members.
const PlanarStages kScripted = {Markers, Fiducials, Panels, Fingers};

class Detection : public ::testing::Test {
  protected:
    void SetUp() override {
        script = Script();
        SetPlanarStagesForTesting(&kScripted);
        std::memset(&cal, 0, sizeof cal);
        // K is a 3 by 3 matrix stored by rows: focal lengths at 0 and 4, the principal point at 2
        // and 5. The point (160, 120) is the centre of the 320 by 240 image started below.
        cal.K[0] = cal.K[4] = 500;
        cal.K[2] = 160, cal.K[5] = 120, cal.K[8] = 1;
        ASSERT_EQ(Brenn_InitDetection(320, 240, &cal, 0.5f, 50, 4, 0, &work, &newest), 0);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp fails, and closing a library that
        // was not started is an error. FrameA is non-null only between a successful start and its
        // close.
        if (FrameA) {
            EXPECT_EQ(Brenn_CloseDetection(), 0);
        }
        SetPlanarStagesForTesting(nullptr);
    }
    Morva_CalInt cal;
    DetectionFrame* work = nullptr;
    DetectionFrame* newest = nullptr;
    int32_t uid = 1;
};

}  // namespace

TEST_F(Detection, StartsWithTwoFramesAndRefusesASecondStart) {
    EXPECT_EQ(work, FrameA);
    EXPECT_EQ(newest, FrameB);
    EXPECT_EQ(brenn_n_threads, 4);
    for (DetectionFrame* f : {work, newest}) {
        EXPECT_EQ(f->width, 320);
        EXPECT_EQ(f->height, 240);
        EXPECT_EQ(f->calibration.K[0], 500);
        // Record 31 is checked as well as the first ones, so setup that stops early in the arrays
        // is noticed.
        EXPECT_EQ(f->panels[31].pose.cal.K[2], 160);
        EXPECT_EQ(f->markers[0].near, 0.5f);
        EXPECT_EQ(f->markers[31].far, 50);
        ASSERT_NE(f->panels[31].regions.items, nullptr);
        ASSERT_NE(f->mkr_regions.items, nullptr);
    }
    DetectionFrame *a = nullptr, *b = nullptr;
    // The refused start must leave the running one alone: the output pointers keep their null and
    // FrameA is still the frame of the first start.
    EXPECT_EQ(Brenn_InitDetection(320, 240, &cal, 0, 0, 4, 0, &a, &b), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(FrameA, work);
}

TEST_F(Detection, StageOrderAndSwap) {
    // A negative stage result stops the run and is returned without a swap; zero or a positive
    // result such as 1031 counts as success and still swaps. In "fingers fail" three panels are
    // found but only one f is logged, because the first failing panel ends the loop.
    const struct {
        const char* name;
        uint32_t flags;
        int32_t markers, fiducials, panels, fingers, panels_found;
        const char* calls;
        int32_t result;
        bool swapped;
    } cases[] = {
        {"no stage", 0, 0, 0, 0, 0, 0, "", 0, true},
        {"markers only", FIND_MARKERS, 1031, 0, 0, 0, 0, "M", 1031, true},
        {"panels, none found", FIND_PANELS | FIND_FINGERS, 0, 0, 1031, 0, 0, "FP", 1031, true},
        {"panels with fingers", FIND_PANELS | FIND_FINGERS, 0, 0, 0, 7, 2, "FPff", 7, true},
        {"panels without fingers", FIND_PANELS, 0, 0, 5, 0, 2, "FP", 5, true},
        {"everything", FIND_MARKERS | FIND_PANELS | FIND_FINGERS, 0, 0, 0, 0, 1, "MFPf", 0, true},
        {"markers fail", FIND_MARKERS | FIND_PANELS, -12, 0, 0, 0, 0, "M", -12, false},
        {"fiducials fail", FIND_PANELS, 0, -1027, 0, 0, 0, "F", -1027, false},
        {"panels fail", FIND_PANELS, 0, 0, -12, 0, 1, "FP", -12, false},
        {"fingers fail", FIND_PANELS | FIND_FINGERS, 0, 0, 0, -5, 3, "FPf", -5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script();
        script.markers = c.markers, script.fiducials = c.fiducials, script.panels = c.panels;
        script.fingers = c.fingers, script.panels_found = c.panels_found;
        // The frames are not reset between cases, and each successful case has exchanged them, so
        // the expected pointers are taken afresh here.
        DetectionFrame* const was_newest = newest;
        DetectionFrame* const was_work = work;
        // Plants a recognisable result in the newest frame. After a failing stage uid 4242 must
        // still be there, which shows that the stages wrote to the work frame only.
        was_newest->panel_count = 1;
        was_newest->panels[0].flags = PLANAR_DETECTED;
        was_newest->panels[0].uid = 4242;  // the previous frame's result
        EXPECT_EQ(Brenn_FindPlanars(&newest, &work, 0, c.flags, &uid), c.result);
        EXPECT_EQ(script.calls, c.calls);
        if (c.swapped) {
            EXPECT_EQ(newest, was_work);
            EXPECT_EQ(work, was_newest);
        } else {
            // The newest frame keeps the previous results.
            EXPECT_EQ(newest, was_newest);
            EXPECT_EQ(work, was_work);
            EXPECT_EQ(newest->panels[0].uid, 4242);
        }
        // Only the fiducial stage records the classes, so they are compared just where the
        // sequence begins with F.
        if (c.flags & FIND_PANELS && script.calls.size() > 0 && script.calls[0] == 'F') {
            EXPECT_EQ(script.classes_seen, kFiducialClasses);
        }
    }
}

// The counter starts at 1, so the first frame's panels get uids 1 and 2. In the second frame the
// first panel repeats uid 1 and the other draws 3, which matches nothing in the previous frame and
// so reaches the finger stage with a null record.
TEST_F(Detection, FingersGetTheirPanelOfThePreviousFrame) {
    script.panels_found = 2;
    ASSERT_EQ(Brenn_FindPlanars(&newest, &work, 0, FIND_PANELS, &uid), 0);
    const int32_t first = newest->panels[0].uid;
    // The next frame's first panel keeps the uid of the previous first one,
    // its second one is new.
    script.panels_found = 2;
    // Captures nothing, which lets it convert to the plain function pointer the stage table holds.
    auto keep_uid = [](DetectionFrame* f, const DetectionFrame* prev, uint32_t, int32_t* u) -> int32_t {
        script.calls += "P";
        f->panel_count = 2;
        f->panels[0].uid = prev->panels[0].uid;
        f->panels[1].uid = GetNewUID(u);
        return 0;
    };
    const PlanarStages s = {Markers, Fiducials, keep_uid, Fingers};
    SetPlanarStagesForTesting(&s);
    // Saved before the call because a successful run makes newest point to the other frame.
    const DetectionFrame* prev = newest;
    ASSERT_EQ(Brenn_FindPlanars(&newest, &work, 0, FIND_PANELS | FIND_FINGERS, &uid), 0);
    ASSERT_EQ(script.previous_seen.size(), 2u);
    // Compares addresses: the finger stage gets the record inside the previous frame itself. The
    // first run did not ask for fingers, so both entries come from the second.
    EXPECT_EQ(script.previous_seen[0], &prev->panels[0]);
    EXPECT_EQ(script.previous_seen[0]->uid, first);
    EXPECT_EQ(script.previous_seen[1], nullptr);
}

TEST_F(Detection, Timestamps) {
    // (given, previous frame's) -> taken as given, or the clock.
    const struct {
        uint64_t given, previous;
        // A given time is kept when it is non-zero and not earlier than the previous frame's: 2000
        // after 2000 is kept, 1000 after 2000 is replaced by the clock. Zero asks for the clock
        // even when the previous time is 0 too.
        bool kept;
    } cases[] = {{0, 0, false}, {0, 500, false}, {1000, 2000, false}, {2000, 2000, true},
                 {3000, 2000, true}, {~0ull, 0, true}};
    for (const auto& c : cases) {
        newest->timestamp = c.previous;
        // The two clock readings bracket the call; the bounds are inclusive because all three
        // readings may fall in the same microsecond.
        const uint64_t before = Morva_GetTimeInMicroSec();
        ASSERT_EQ(Brenn_FindPlanars(&newest, &work, c.given, 0, &uid), 0);
        const uint64_t after = Morva_GetTimeInMicroSec();
        if (c.kept) {
            EXPECT_EQ(newest->timestamp, c.given);
        } else {
            EXPECT_GE(newest->timestamp, before);
            EXPECT_LE(newest->timestamp, after);
        }
    }
}

TEST_F(Detection, ResetClearsTheAnalysisOnly) {
    DetectionFrame* f = work;
    PlanarRecord& p = f->panels[3];
    // Every field starts non-zero, so a later zero can only come from the reset and a surviving
    // value shows that the reset left it alone.
    p.uid = 9, p.flags = 0x311, p.regions.count = 12, p.finger_count = 5, p.code[0] = 7;
    p.metric_to_image.H[0] = 2, p.pose.T[3] = 4, p.gl_modelview[0] = 1;
    p.size_x = 120, p.code_length = 3, p.interaction_area[2] = 80;  // kept for their stages
    f->markers[1].finger_count = 6, f->markers[1].uid = 3;
    f->panel_count = 4, f->marker_count = 2, f->fid_regions.count = 100, f->mkr_regions.count = 7;
    Brenn_ResetFrame(f);
    EXPECT_EQ(p.uid, 0);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.regions.count, 0);
    EXPECT_EQ(p.finger_count, 0);
    EXPECT_EQ(p.code[0], 0);
    EXPECT_EQ(p.metric_to_image.H[0], 0);
    EXPECT_EQ(p.pose.T[3], 0);
    EXPECT_EQ(p.pose.cal.K[0], 500);  // the frame's calibration again
    EXPECT_EQ(p.extrapolated_pose.cal.K[4], 500);
    EXPECT_EQ(p.gl_modelview[0], 0);
    EXPECT_EQ(p.size_x, 120);
    EXPECT_EQ(p.code_length, 3);
    EXPECT_EQ(p.interaction_area[2], 80);
    EXPECT_EQ(f->markers[1].uid, 0);
    EXPECT_EQ(f->markers[1].finger_count, 6);  // markers keep theirs
    EXPECT_EQ(f->panel_count, 0);
    EXPECT_EQ(f->marker_count, 0);
    EXPECT_EQ(f->fid_regions.count, 0);
    EXPECT_EQ(f->mkr_regions.count, 0);
}

TEST_F(Detection, RefusesBadFrames) {
    EXPECT_EQ(Brenn_FindPlanars(nullptr, &work, 0, 0, &uid), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Brenn_FindPlanars(&newest, &work, 0, 0, nullptr), MORVA_INVALID_ARGUMENT);
    // The two frames must differ, since the stages read the previous frame while writing the work
    // frame.
    EXPECT_EQ(Brenn_FindPlanars(&newest, &newest, 0, 0, &uid), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(script.calls, "");
}

TEST(DetectionLifecycle, CloseWithoutStart) {
    EXPECT_EQ(Brenn_CloseDetection(), MORVA_INVALID_ARGUMENT);
}

TEST(DetectionLifecycle, FailedStartLeavesNothingBehind) {
    DetectionFrame *a = nullptr, *b = nullptr;
    // A worker count the pool refuses, then sizes no frame can hold.
    EXPECT_EQ(Brenn_InitDetection(64, 48, nullptr, 0, 0, 0, 0, &a, &b), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(FrameA, nullptr);
    EXPECT_EQ(FrameB, nullptr);
    EXPECT_EQ(brenn_workers_data, nullptr);
    EXPECT_EQ(Brenn_InitDetection(0, 48, nullptr, 0, 0, 4, 0, &a, &b), MORVA_INVALID_ARGUMENT);
    // This asks for 10,000,000,000 pixels, more than a 32-bit count can hold.
    EXPECT_EQ(Brenn_InitDetection(100000, 100000, nullptr, 0, 0, 4, 0, &a, &b), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(FrameA, nullptr);
    EXPECT_EQ(a, nullptr);
    // A retry succeeds.
    ASSERT_EQ(Brenn_InitDetection(64, 48, nullptr, 0, 0, 2, 0, &a, &b), 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(Brenn_CloseDetection(), 0);
    EXPECT_EQ(FrameA, nullptr);
    EXPECT_EQ(brenn_workers_data, nullptr);
}

TEST(DetectionLifecycle, ManyStartsAndCloses) {
    // Run under AddressSanitizer (LeakSanitizer) this finds anything a
    // start, a frame or a close leaves behind.
    int32_t uid = 1;
    for (int i = 0; i < 200; ++i) {
        DetectionFrame *a = nullptr, *b = nullptr;
        // Widths repeat every 3 rounds, heights every 5 and worker counts every 4, so 60 rounds
        // pass before a combination returns and successive starts differ in size.
        const int w = 64 + (i % 3) * 32, h = 48 + (i % 5) * 8;
        ASSERT_EQ(Brenn_InitDetection(w, h, nullptr, 0, 0, 1 + i % 4, 0, &a, &b), 0) << i;
        if (i % 10 == 0) {
            // Start hands out the work frame first and the newest second, while this call takes
            // the newest first, hence b before a. Positive results are not failures, so only
            // negative ones are refused.
            ASSERT_GE(Brenn_FindPlanars(&b, &a, 1000 + i, FIND_PANELS | FIND_FINGERS, &uid), 0);
        }
        ASSERT_EQ(Brenn_CloseDetection(), 0) << i;
    }
}

TEST(Uid, WrapsToOne) {
    // The counter's present value is returned as it is, even out of range, and only the stored
    // successor is corrected. 0xFFFFFE is followed by 0xFFFFFF, which is followed by 1; -3 is
    // handed out once and then also followed by 1.
    const struct {
        int32_t counter, returned, after;
    } cases[] = {{5, 5, 6}, {1, 1, 2}, {0xFFFFFE, 0xFFFFFE, 0xFFFFFF}, {0xFFFFFF, 0xFFFFFF, 1},
                 {0x1000000, 0x1000000, 1}, {-3, -3, 1}, {0, 0, 1}};
    for (const auto& c : cases) {
        int32_t counter = c.counter;
        EXPECT_EQ(GetNewUID(&counter), c.returned);
        EXPECT_EQ(counter, c.after);
    }
}

TEST(Records, CleanupKeepsDetectedInOrder) {
    std::vector<PlanarRecord> r(6);
    // Only the detected bit decides: 0x10 alone is dropped, and an added 0x8 does not matter.
    // Indices 1, 3 and 5 survive and move to the front as uids 11, 13 and 15.
    const uint32_t flags[] = {0, PLANAR_DETECTED, 0x10, PLANAR_DETECTED | 0x8, 0, PLANAR_DETECTED};
    for (int i = 0; i < 6; ++i) r[i].uid = 10 + i, r[i].flags = flags[i];
    EXPECT_EQ(Brenn_CleanupObjects(r.data(), 6), 3);
    EXPECT_EQ(r[0].uid, 11);
    EXPECT_EQ(r[1].uid, 13);
    EXPECT_EQ(r[2].uid, 15);
    EXPECT_EQ(Brenn_CleanupObjects(nullptr, 6), 0);
}

TEST(Records, FrameRefusesUnusableSizes) {
    // An address that is never dereferenced, used to show that a refused allocation does not write
    // to the output pointer.
    DetectionFrame* f = reinterpret_cast<DetectionFrame*>(0x1);
    EXPECT_EQ(Brenn_AllocFrame(-1, 10, &f), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(f, reinterpret_cast<DetectionFrame*>(0x1));
    EXPECT_EQ(Brenn_AllocFrame(10, 10, nullptr), MORVA_INVALID_ARGUMENT);
    f = nullptr;
    ASSERT_EQ(Brenn_AllocFrame(33, 7, &f), 0);
    f->panels[2].finger_image = static_cast<uint8_t*>(std::malloc(100));  // released with the frame
    f->panels[2].finger_image_capacity = 100;
    Brenn_FreeFrame(&f);
    EXPECT_EQ(f, nullptr);
    // The first call set the caller's pointer to null, so a repeated release finds nothing to
    // free; a null argument is accepted as well.
    Brenn_FreeFrame(&f);
    Brenn_FreeFrame(nullptr);
}

TEST(Records, ApproximateCalibration) {
    Morva_CalInt c{};
    const float fov[2] = {1.0f, 0.8f};
    ASSERT_EQ(Brenn_ApproximateCalibration(640, 480, fov, 0, 0, &c), 0);
    EXPECT_NEAR(c.K[2], 320, 1);
    EXPECT_NEAR(c.K[5], 240, 1);
    // With a full horizontal angle of 1 radian the focal length is 320 / tan(0.5), about 586
    // pixels. Taking the angle as a half angle would give about 205 and fail here.
    EXPECT_GT(c.K[0], 500);
}
