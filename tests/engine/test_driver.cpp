// The per-frame driver with an injected clock and test detection modes:
// frame times, the frame-rate clamp and estimate, standby, the item
// history, which detection mode runs for which frame and registrations, the
// frame lock released by a failing mode, and the frame's intrinsic block.
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include "engine/driver.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "toolkit/base/platform.h"
#include "toolkit/geometry/calibration.h"

namespace {

using namespace orbel;

// Engine time in microseconds as the tests see it. It moves only when a test assigns it, so two
// frames in a row can read exactly the same time.
int64_t clock_us = 0;
// Splits the microseconds into the two fields of a reading: 5100000 gives 5 seconds and 100000 *
// 1000 = 100000000 nanoseconds. The remainder stays below a million, so the product stays below
// 1e9 and fits the 32-bit field.
int TestClock(platform::ClockReading* out) {
    out->seconds = clock_us / 1000000;
    out->nanoseconds = static_cast<int32_t>(clock_us % 1000000) * 1000;
    return 0;
}

// Test modes: each counts its runs and returns its configured result; the
// hand-pose pass can leave one pose item.
struct Modes {
    // Run counts since the last m = Modes(). Tests that send several frames compare the count
    // before and after a frame instead of resetting it.
    int tof = 0, finger3d = 0, planar = 0, counters = 0, multi = 0, motion = 0;
    // With these defaults a frame succeeds and returns slot_count. FailingModeReleasesTheFrameLock
    // swaps in a negative result, one mode at a time.
    int tof_rc = 1, finger3d_rc = 0, planar_rc = 1, multi_rc = 0, motion_rc = 0;
    bool pose_item = false;
    // Names the modes that ran at least once, in a fixed order that says nothing about the order
    // of the calls. Every name ends in a space, so expected strings need the trailing space too.
    std::string Ran() const {
        std::string s;
        if (tof) s += "tof ";
        if (finger3d) s += "finger3d ";
        if (planar) s += "planar ";
        if (counters) s += "counters ";
        if (multi) s += "multi ";
        if (motion) s += "motion ";
        return s;
    }
} m;

int Tof(Vob*) {
    ++m.tof;
    return m.tof_rc;
}
int Finger3D(Vob*, const uint8_t* pixels, int32_t w, int32_t h, VobItemList*) {
    EXPECT_NE(pixels, nullptr);
    EXPECT_GT(w * h, 0);
    ++m.finger3d;
    return m.finger3d_rc;
}
int Planar(Vob*) {
    ++m.planar;
    return m.planar_rc;
}
void Counters(Vob*) {
    ++m.counters;
}
// Appends the item before returning multi_rc, so a failing run can still leave an item in the
// current list.
int32_t Multi(Vob* vob) {
    ++m.multi;
    if (m.pose_item) {
        VobItem* it = &vob->current.items[vob->current.count++];
        // Clears the whole slot first, so the fields not set below do not depend on what the slot
        // held before.
        std::memset(it, 0, sizeof(*it));
        it->uid = 1;
        it->pose = 11;
        it->flags = ORI_0 | ITEM_DETECTED;
        it->box_f[2] = it->box_f[3] = 20;
        it->scores[0] = 4;
    }
    return m.multi_rc;
}
int Motion(Vob*) {
    ++m.motion;
    return m.motion_rc;
}
// Filled by position, so the order must follow the fields of DetectionModes. Tof, Planar and
// Motion have the same signature, and swapping them would still compile.
const DetectionModes kModes = {Tof, Finger3D, Planar, Counters, Multi, Motion};

// Fixture that starts every test from a fresh engine with the fake clock and modes in place.
// Frame() pushes one synthetic 64 x 48 image through orbel_detect and leaves the events in list;
// tests then look at the result, the list, the mode counters in m and the engine state behind
// vob().
class Driver : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        m = Modes();
        clock_us = 1000;
        platform::SetClockForTesting(TestClock);
        SetDetectionModesForTesting(&kModes);
        grey.assign(64 * 48, 50);
        depth.assign(64 * 48, 400);
    }
    // Runs even when SetUp stopped at its assertion. The events are released while the engine is
    // still loaded, and the test clock and modes are withdrawn so that they do not carry over into
    // later tests.
    void TearDown() override {
        orbel_free_events(&list);
        SetDetectionModesForTesting(nullptr);
        platform::SetClockForTesting(nullptr);
        orbel_unload();
    }
    // A timestamp of 0 asks for the engine clock. The events of the previous frame are released
    // first because list is reused, so what a test reads there belongs to the latest frame only.
    int32_t Frame(uint64_t timestamp, uint8_t format = ORBEL_FORMAT_GREY) {
        FrameInput f;
        std::memset(&f, 0, sizeof(f));
        f.timestamp = timestamp;
        f.width = 64;
        f.height = 48;
        f.format = format;
        f.pixels = format == ORBEL_FORMAT_DEPTH16 ? static_cast<const void*>(depth.data())
                                                  : static_cast<const void*>(grey.data());
        orbel_free_events(&list);
        return orbel_detect(&f, &list);
    }
    // Reads the global at each call, so a test that runs orbel_init again does not go on using a
    // pointer from before the reset.
    static Vob* vob() { return global_vob; }
    std::vector<uint8_t> grey;
    std::vector<uint16_t> depth;
    EventList list{};
};

// Host times are used as given, the engine clock only for 0; a time that is
// not later than the previous frame's becomes previous + 1.
TEST_F(Driver, FrameTimes) {
    // The rows form one sequence without a reset, so each expected time depends on the row before.
    // The last host time would be -2 if read as signed and would then count as earlier than
    // 7000000; it must pass unchanged.
    struct Row {
        uint64_t host;
        int64_t clock;
        uint64_t expect;
    } rows[] = {
        {0, 5000000, 5000000}, {0, 5000000, 5000001},  // the clock stood still
        {0, 5100000, 5100000}, {6000000, 0, 6000000},
        {6000000, 0, 6000001}, {5000000, 0, 6000002},  // an earlier host time
        {0, 100, 6000003},                             // the engine clock behind
        {7000000, 0, 7000000}, {UINT64_MAX - 1, 0, UINT64_MAX - 1},
    };
    for (const Row& r : rows) {
        clock_us = r.clock;
        ASSERT_EQ(Frame(r.host), vob()->slot_count);
        EXPECT_EQ(vob()->current.timestamp, r.expect) << r.host << " " << r.clock;
    }
}

TEST_F(Driver, FrameRateClamp) {
    // At 30 fps the period is 33333 us. A gap below about 0.98 periods is stretched to a full
    // period, and a longer one is kept. At 100 fps, 9700 is 0.97 of 10000 and moves, while 9900
    // stays. A rate of 0 turns the clamp off.
    struct Row {
        float fps;
        uint64_t gap;
        uint64_t expect_gap;
    } rows[] = {
        {30, 20000, 33333}, {30, 32600, 33333},  // 0.978 periods: moved
        {30, 32700, 32700},                      // 0.981 periods: kept
        {30, 33000, 33000}, {30, 50000, 50000}, {0, 1000, 1000},
        {100, 9700, 10000}, {100, 9900, 9900},
    };
    for (const Row& r : rows) {
        // Without the reset, the first frame at 1000000 would not be later than the last frame of
        // the row before and would be given another time.
        ASSERT_EQ(orbel_init(), 0);
        vob()->max_camera_fps = r.fps;
        ASSERT_EQ(Frame(1000000), vob()->slot_count);
        ASSERT_EQ(Frame(1000000 + r.gap), vob()->slot_count);
        EXPECT_EQ(vob()->current.timestamp, 1000000 + r.expect_gap) << r.fps << " " << r.gap;
    }
}

TEST_F(Driver, FrameRateEstimate) {
    EXPECT_EQ(Pellan_GetFPS(), 0);
    ASSERT_EQ(Frame(1000000), vob()->slot_count);
    EXPECT_EQ(Pellan_GetFPS(), 0);  // one frame: no estimate
    for (int k = 1; k <= 5; ++k) {
        ASSERT_EQ(Frame(1000000 + 50000 * k), vob()->slot_count);
        // A gap of 50000 us is 20 fps. The first gap already gives the full 20, so it is taken as
        // it is and not blended with the initial 0.
        EXPECT_FLOAT_EQ(Pellan_GetFPS(), 20) << k;
    }
    ASSERT_EQ(Frame(1250000 + 25000), vob()->slot_count);
    // The gap of 25000 us is 40 fps and enters with a weight of one twentieth: (40 + 380) / 20 =
    // 21.
    EXPECT_FLOAT_EQ(Pellan_GetFPS(), (40 + 19 * 20) / 20.0f);
    ASSERT_EQ(orbel_init(), 0);  // a reset drops the estimate
    EXPECT_EQ(Pellan_GetFPS(), 0);
}

TEST_F(Driver, Standby) {
    ASSERT_EQ(orbel_register(11, ORI_0, 1), 0);
    vob()->standby_interval = 1000000;
    vob()->standby_idle_time = 5000000;
    // One sequence again. The item at 1.0 starts the idle time; at 6.0 exactly 5 s have passed and
    // the frame still runs. From 6.1 on, a frame runs only 1 s or more after the last one that
    // ran, so 6.9 is skipped and 7.0 runs. Skipped frames do not restart that second. The item at
    // 8.0 brings back full processing, so 8.1 and 8.2 run.
    struct Row {
        double t;  // seconds
        bool item;
        bool skipped;
    } rows[] = {
        {1.0, true, false},  {3.0, false, false}, {6.0, false, false},  // idle 5 s: not yet
        {6.1, false, true},  {6.9, true, true},                         // skipped: nothing runs
        {7.0, false, false}, {7.5, false, true},  {8.0, true, false},   // an item ends standby
        {8.1, false, false}, {8.2, false, false},
    };
    for (const Row& r : rows) {
        m.pose_item = r.item;
        const int multi_before = m.multi;
        // The cast truncates, but the rows that sit exactly on a limit are whole seconds and
        // convert exactly.
        const int32_t rc = Frame(static_cast<uint64_t>(r.t * 1e6));
        EXPECT_EQ(rc, r.skipped ? -11 : vob()->slot_count) << r.t;
        EXPECT_EQ(m.multi - multi_before, r.skipped ? 0 : 1) << r.t;
        EXPECT_EQ(list.count, r.skipped || !r.item ? 0u : 1u) << r.t;
    }
    // Only the moving object registered: no standby.
    ASSERT_EQ(orbel_register(11, ORI_0, -1), 0);
    ASSERT_EQ(orbel_register(37, ORI_ALL, 1), 0);
    m.pose_item = false;
    EXPECT_EQ(Frame(20000000), vob()->slot_count);
    // This is the frame that tells: it comes 0.1 s after the previous one and 12.1 s after the
    // last item, so standby would skip it. The frame at 20 s would run either way, since more than
    // the interval has passed since 8.2.
    EXPECT_EQ(Frame(20100000), vob()->slot_count);
}

// History moves: (held, current count) -> count, total and which items.
TEST_F(Driver, HistoryTable) {
    // New items go in front, held ones move back, and what passes 128 falls off the end. With 127
    // held and 3 new, the 3 are followed by the held items 1000 to 1124, and the last two are
    // lost. With 200 new, only the first 128 survive and no held item does.
    struct Row {
        uint32_t held, n;
        uint32_t expect_count, expect_total;
    } rows[] = {{0, 0, 0, 0},     {10, 0, 0, 10},      {10, 3, 3, 13},      {127, 3, 3, 128},
                {128, 1, 1, 128}, {50, 128, 128, 128}, {50, 200, 128, 128}, {0, 5, 5, 5}};
    for (const Row& r : rows) {
        Vob* v = vob();
        // Held uids start at 1000 and current ones at 1, with at most 200 of them, so a uid shows
        // which list an item came from.
        for (uint32_t i = 0; i < r.held; ++i) v->history.items[i].uid = 1000 + i;
        v->history.total = r.held;
        // A stale value that no row expects, so a count left untouched would be noticed.
        v->history.count = 7;
        for (uint32_t i = 0; i < r.n; ++i) v->current.items[i].uid = 1 + i;
        v->current.count = r.n;
        v->current.timestamp = 4242;
        // Both pointers are saved beforehand because the update swaps the two images rather than
        // copying pixels.
        IplImage* image = v->image;
        IplImage* prev = v->prev_image;
        UpdateHistory(v);
        EXPECT_EQ(v->history.count, r.expect_count) << r.held << " " << r.n;
        EXPECT_EQ(v->history.total, r.expect_total) << r.held << " " << r.n;
        EXPECT_EQ(v->current.count, 0u);
        EXPECT_EQ(v->history.timestamp, 4242u);
        EXPECT_EQ(v->image, prev);
        EXPECT_EQ(v->prev_image, image);
        const uint32_t fresh = std::min<uint32_t>(r.n, 128);
        for (uint32_t i = 0; i < r.expect_total; ++i) {
            const uint32_t want = i < fresh ? 1 + i : 1000 + (i - fresh);
            ASSERT_EQ(v->history.items[i].uid, want) << r.held << " " << r.n << " at " << i;
        }
    }
}

TEST_F(Driver, ModeChoice) {
    // The numbers in registered are mostly poses to register, but 44 stands for the conditional
    // registration made below. Mode 35 takes over the frame only in format 4; the same
    // registration in format 2 leaves the usual modes running.
    struct Row {
        uint8_t format;
        std::vector<int32_t> registered;
        const char* expect;
    } rows[] = {
        {0, {}, "counters multi "},
        {0, {11}, "counters multi "},
        {0, {38}, "planar counters multi "},
        {0, {42}, "planar counters multi "},
        {0, {44}, "counters multi "},  // depth fingertips only for depth frames
        {5, {44}, "tof "},
        {5, {}, ""},  // a depth frame is no image for the cascades
        {5, {11, 38, 37}, ""},
        {4, {35}, "finger3d "},
        {4, {}, "counters multi "},
        {2, {35}, "counters multi "},
        {0, {37}, "counters multi motion "},
    };
    for (const Row& r : rows) {
        // Clears the registrations of the row before. Otherwise 38 and 42 would keep the planar
        // mode running in the rows after them.
        ASSERT_EQ(orbel_init(), 0);
        m = Modes();
        for (int32_t p : r.registered) {
            const int rc = p == 44   ? orbel_register_cond(33, 0, 0, 0, 0, 0, 1)
                           : p == 35 ? orbel_register(35, ORI_90, 1)
                                     : orbel_register(p, ORI_0, 1);
            ASSERT_EQ(rc, 0) << p;
        }
        // Frame() always sends 64 pixels a row, which as RGB would need 192 bytes where the buffer
        // has 64. Here 21 * 3 = 63 bytes fit the stride, and 48 rows use exactly the buffer.
        if (r.format == 2) {
            // 64 x 48 grey bytes read as 21 RGB pixels a row (stride 64).
            FrameInput f;
            std::memset(&f, 0, sizeof(f));
            f.width = 21;
            f.height = 48;
            f.stride = 64;
            f.format = 2;
            f.pixels = grey.data();
            ASSERT_EQ(orbel_detect(&f, &list), vob()->slot_count);
        } else {
            ASSERT_EQ(Frame(1000000, r.format), vob()->slot_count) << int(r.format);
        }
        EXPECT_EQ(m.Ran(), r.expect) << "format " << int(r.format);
    }
}

TEST_F(Driver, MovingObjectOnlyAfterHalfASecondWithoutPose) {
    ASSERT_EQ(orbel_register(37, ORI_ALL, 1), 0);
    ASSERT_EQ(orbel_register(11, ORI_0, 1), 0);
    // The limit is strict: 500000 us after the pose at 1000000 the motion mode still rests, and
    // one microsecond later it runs. At 1600000 a pose appears in the same frame and motion runs
    // all the same, because only poses of earlier frames hold it back. From then on the half
    // second counts from 1600000.
    struct Row {
        uint64_t t;
        bool pose;
        bool motion;
    } rows[] = {{1000000, true, true},  // nothing seen before
                {1300000, false, false}, {1500000, false, false}, {1500001, false, true},
                {1600000, true, true},   {2000000, false, false}, {2100001, false, true}};
    for (const Row& r : rows) {
        m.pose_item = r.pose;
        const int before = m.motion;
        ASSERT_EQ(Frame(r.t), vob()->slot_count);
        EXPECT_EQ(m.motion - before, r.motion ? 1 : 0) << r.t;
    }
}

// A failing mode ends the frame with its result, an empty list and the
// frame lock released (the reset that follows would wait for it forever).
TEST_F(Driver, FailingModeReleasesTheFrameLock) {
    struct Row {
        const char* mode;
        uint8_t format;
        int32_t registered;
    } rows[] = {{"tof", 5, 44},
                {"finger3d", 4, 35},
                {"planar", 0, 38},
                {"multi", 0, 11},
                {"motion", 0, 37}};
    for (const Row& r : rows) {
        ASSERT_EQ(orbel_init(), 0);
        m = Modes();
        const std::string mode = r.mode;
        if (mode == "tof") m.tof_rc = -7;
        if (mode == "finger3d") m.finger3d_rc = -7;
        if (mode == "planar") m.planar_rc = -7;
        if (mode == "multi") m.multi_rc = -7;
        if (mode == "motion") m.motion_rc = -7;
        const int rc = r.registered == 44   ? orbel_register_cond(33, 0, 0, 0, 0, 0, 1)
                       : r.registered == 35 ? orbel_register(35, ORI_90, 1)
                                            : orbel_register(r.registered, ORI_0, 1);
        ASSERT_EQ(rc, 0);
        // Lets the multi pass leave an item, so in the multi and motion rows the list must come
        // back empty although something was found.
        m.pose_item = true;
        EXPECT_EQ(Frame(1000000, r.format), -7) << r.mode;
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.events, nullptr);
        // A try instead of a blocking lock turns a lock that is still held into a failed
        // assertion, where waiting would hang the test run.
        ASSERT_EQ(pthread_mutex_trylock(&proc_mutex), 0) << r.mode << " left the frame lock held";
        pthread_mutex_unlock(&proc_mutex);
        EXPECT_EQ(orbel_init(), 0);
    }
}

TEST_F(Driver, CalibrationBlock) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Focal lengths given directly are kept apart, as 500 and 510 show. From fields of view, each
    // is half the image size over the tangent of half the angle: 32 / tan(0.5) = 58.58 and 24 /
    // tan(0.4) = 56.77. Tiny values and NaN count as not given.
    struct Row {
        float fx, fy, hfov, vfov;
        float expect_fx, expect_fy;  // 0: K stays zero
    } rows[] = {
        {500, 510, 0, 0, 500, 510},
        {500, 0, 0, 0, 0, 0},  // one focal length is not enough...
        {500, 0, 1.0f, 0.8f, static_cast<float>(32 / std::tan(0.5)),
         static_cast<float>(24 / std::tan(0.4))},  // ...the fields of view are used
        {0.0001f, 500, 0, 0, 0, 0},
        {nan, 500, 0, 0, 0, 0},
        {0, 0, 0.0005f, 0.8f, 0, 0},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        Vob* v = vob();
        // Gives the engine an image, whose size the fields of view need. The values set afterwards
        // take effect through the direct call to SetupCalibrationParameters, without another
        // frame.
        ASSERT_EQ(Frame(0), v->slot_count);  // the engine image: 64 x 48
        v->fx = r.fx;
        v->fy = r.fy;
        v->cx = 31;
        v->cy = 23;
        v->hfov = r.hfov;
        v->vfov = r.vfov;
        EXPECT_GE(SetupCalibrationParameters(v), 0);
        const Morva_CalInt* cal = v->current.calibration;
        if (r.expect_fx == 0) {
            // Every entry must be zero, including the principal point and the final 1, so a
            // half-filled matrix would fail.
            for (float k : cal->K) EXPECT_EQ(k, 0) << r.fx << " " << r.fy << " " << r.hfov;
            continue;
        }
        // With one usable pair the mean is taken when the two are close.
        const float fx = r.expect_fx, fy = r.expect_fy;
        const bool fov = r.hfov > 0;
        const float mean = (fx + fy) / 2;
        const bool close = fy / fx >= 0.95f && fy / fx <= 1.05f;
        // The ratio 56.77 / 58.58 is 0.969, within 5 percent, so both entries become the mean
        // 57.67. Pairs further apart would use fy for both.
        EXPECT_NEAR(cal->K[0], fov ? (close ? mean : fy) : fx, 1e-3) << r.fx;
        EXPECT_NEAR(cal->K[4], fov ? (close ? mean : fy) : fy, 1e-3) << r.fx;
        EXPECT_EQ(cal->K[8], 1);
    }
    // Lens models: 0..7 undistortion (lens model 2), 8..15 distortion.
    Vob* v = vob();
    // Usable focal lengths again, since the last row left them at 0; from here on only the lens
    // coefficients change.
    v->fx = v->fy = 400;
    std::memset(v->lens, 0, sizeof(v->lens));
    v->lens[3] = 0.01f;
    EXPECT_EQ(SetupCalibrationParameters(v), 0);
    EXPECT_EQ(v->current.calibration->flags, MORVA_CAL_LENS2);
    EXPECT_EQ(v->current.calibration->lens2[3], 0.01f);
    // Index 9 is the second coefficient of the other half, so it arrives as lens1[1]. lens[3] is
    // still set, hence both flags.
    v->lens[9] = -0.02f;
    EXPECT_EQ(SetupCalibrationParameters(v), 0);
    EXPECT_EQ(v->current.calibration->flags, MORVA_CAL_LENS1 | MORVA_CAL_LENS2);
    EXPECT_EQ(v->current.calibration->lens1[1], -0.02f);
    // Coefficients this small count as zero, and flags set by the calls before must be cleared
    // again.
    v->lens[3] = v->lens[9] = 1e-11f;
    EXPECT_EQ(SetupCalibrationParameters(v), 0);
    EXPECT_EQ(v->current.calibration->flags, 0);
}

// Without usable intrinsics no metric position is computed.
TEST_F(Driver, NoMetricWorkWithoutIntrinsics) {
    ASSERT_EQ(Frame(0), vob()->slot_count);
    VobItemList* cur = &vob()->current;
    cur->count = 1;
    std::memset(&cur->items[0], 0, sizeof(VobItem));
    // The item is marked as detected and has a box, which leaves the missing focal lengths and
    // fields of view as the reason for the failure.
    cur->items[0].pose = 11;
    cur->items[0].flags = ORI_0 | ITEM_DETECTED;
    cur->items[0].box_f[2] = cur->items[0].box_f[3] = 30;
    EXPECT_NE(GetCamera3DPositions(cur), MORVA_OK);
    for (float p : cur->items[0].pos3d) EXPECT_EQ(p, 0);
}

TEST_F(Driver, MissingImageDoesNothing) {
    EXPECT_EQ(Pellan_Detect(nullptr, vob(), 5), 0);
    // A zeroed header has no size and no pixel data, and is treated like a null image: no mode
    // runs and the current frame gets no time.
    IplImage header;
    std::memset(&header, 0, sizeof(header));
    EXPECT_EQ(Pellan_Detect(&header, vob(), 5), 0);
    EXPECT_EQ(vob()->current.timestamp, 0u);
    EXPECT_EQ(m.Ran(), "");
}

}  // namespace
