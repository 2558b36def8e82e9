// Clicks, the hand centre and swipes: the rules on hand-made histories and
// on the generator's push and swipe sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/tof/tof_fixture.h"
#include "tof/gestures.h"

using namespace orbel;
using namespace tof_test;

namespace {

struct Pair {
    TofFrame prev, cur;
    Pair() {
        std::memset(&prev, 0, sizeof(prev));
        std::memset(&cur, 0, sizeof(cur));
    }
    TofFinger& Tip(const std::vector<float>& history, uint64_t interval_us) {
        prev.timestamp = 1000000;
        cur.timestamp = prev.timestamp + interval_us;
        prev.finger_count = cur.finger_count = 1;
        prev.fingers[0].uid = cur.fingers[0].uid = 3;
        TofFinger& f = cur.fingers[0];
        for (size_t i = 0; i < history.size(); ++i) f.depth_history[i] = history[i];
        f.depth_history_count = int32_t(history.size());
        return f;
    }
};

}  // namespace

TEST(Click, Rules) {
    struct Row {
        std::vector<float> history;  // newest first
        uint64_t interval_us;
        bool click;
    } rows[] = {
        {{400, 410, 432, 436, 420, 402}, 33333, true},    // push at 2, return at 5
        {{400, 430}, 33333, false},                       // two samples
        {{400, 410, 420, 431, 420, 400}, 500000, false},  // push at 3: 1.5 s
        {{400, 420, 425, 420, 400}, 33333, false},        // 25 mm
        {{400, 430, 430, 401}, 33333, false},             // back only 29 mm
        {{400, 430, 430, 400}, 33333, true},
    };
    for (const Row& r : rows) {
        Pair p;
        TofFinger& f = p.Tip(r.history, r.interval_us);
        ClickDetect(&p.prev, &p.cur);
        EXPECT_EQ((f.flags & TOF_FINGER_CLICK) != 0, r.click) << r.history[1];
        if (r.click) {
            EXPECT_EQ(f.click_time, p.cur.timestamp);
            EXPECT_EQ(f.depth_history_count, 0);
        }
    }
}

// The mark stays on the uid for frames less than 0.2 s after the click.
TEST(Click, HeldForAFifthOfASecond) {
    for (uint64_t after : {199999u, 200000u}) {
        Pair p;
        TofFinger& f = p.Tip({400}, 33333);
        p.prev.fingers[0].flags = TOF_FINGER_CLICK;
        p.prev.fingers[0].click_time = p.cur.timestamp - after;
        ClickDetect(&p.prev, &p.cur);
        EXPECT_EQ((f.flags & TOF_FINGER_CLICK) != 0, after < 200000u) << after;
    }
}

TEST(Touch, NearTheSurfaceBehind) {
    struct Row {
        float tip, surround, prev_tip;
        bool touch;
    } rows[] = {{300, 320, 295, true},
                {300, 326, 295, false},
                {300, 320, 305, false},
                {300, 0, 295, false}};
    for (const Row& r : rows) {
        Pair p;
        TofFinger& f = p.Tip({r.tip}, 33333);
        f.tip_depth = r.tip;
        f.surround_depth = r.surround;
        p.prev.fingers[0].tip_depth = r.prev_tip;
        TouchDetect(&p.prev, &p.cur);
        EXPECT_EQ((f.flags & TOF_FINGER_TOUCH) != 0, r.touch) << r.surround << " " << r.prev_tip;
    }
}

class Gestures : public Library {
  protected:
    // Runs the sequence on a fresh library (its times start again); the
    // frames whose lone fingertip carries the click.
    std::vector<int> ClickFrames(const depthgen::Sequence& q, int32_t mode = kMode,
                                 const depthgen::Camera& c = depthgen::Camera()) {
        Hallik_CloseDetection();
        Start(c);
        std::vector<int> clicks;
        const std::vector<depthgen::Frame> frames = depthgen::RenderSequence(q, c, 21);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(Run(frames[i], mode), 0);
            EXPECT_EQ(newest->finger_count, 1) << i;
            if (newest->finger_count == 1 && (newest->fingers[0].flags & TOF_FINGER_CLICK))
                clicks.push_back(int(i));
        }
        return clicks;
    }
};

// The push z0 + {0, 10, 25, 40, 40, 25, 10, 0} clicks when the tip is back
// within 30 mm of its deepest point (the second 10), and the mark stays for
// the frames less than 0.2 s later.
TEST_F(Gestures, ClickOnAPush) {
    // Without noise: at the second 10 the push is exactly 30 mm, which
    // noise would decide either way.
    depthgen::Camera quiet = cam;
    quiet.noise_mm = 0;
    const std::vector<int> clicks =
        ClickFrames(depthgen::MakeSequence("click", quiet), kMode, quiet);
    EXPECT_EQ(clicks, (std::vector<int>{18, 19, 20, 21, 22, 23}));
    // With noise one frame later at the latest.
    const std::vector<int> noisy = ClickFrames(depthgen::MakeSequence("click", cam));
    ASSERT_FALSE(noisy.empty());
    EXPECT_GE(noisy.front(), 18);
    EXPECT_LE(noisy.front(), 19);
    EXPECT_EQ(noisy.size(), 6u);
}

TEST_F(Gestures, NoClick) {
    EXPECT_TRUE(
        ClickFrames(depthgen::MakePush(cam, {0, 5, 12, 20, 20, 12, 5, 0}, 4, 30, 300)).empty());
    // The same push stretched over 1.5 s.
    std::vector<double> slow;
    for (int i = 0; i < 45; ++i) slow.push_back(40 * std::sin(3.14159265 * i / 44));
    EXPECT_TRUE(ClickFrames(depthgen::MakePush(cam, slow, 2, 30, 300)).empty());
    // Without tracking.
    EXPECT_TRUE(ClickFrames(depthgen::MakePush(cam, {0, 10, 25, 40, 40, 25, 10, 0}, 4, 30, 300),
                            kModeNoTracking)
                    .empty());
    // The same push with tracking clicks.
    EXPECT_FALSE(
        ClickFrames(depthgen::MakePush(cam, {0, 10, 25, 40, 40, 25, 10, 0}, 4, 30, 300)).empty());
}

// The open hand moving 170 px to the left in 9 frames at 480 mm swipes left
// once; at 600 mm it does not.
TEST_F(Gestures, Swipe) {
    for (double depth : {480.0, 600.0}) {
        Hallik_CloseDetection();
        Start(cam);
        depthgen::Sequence q =
            depthgen::MakeMove(cam, depth, {{true, true, true, true, true}}, -170, 0, 9, 10);
        for (depthgen::Scene& s : q.scenes) s.hand.arm_tilt = 30;
        const std::vector<depthgen::Frame> frames = depthgen::RenderSequence(q, cam, 22);
        int marks = 0;
        uint32_t bits = 0;
        for (const depthgen::Frame& f : frames) {
            ASSERT_EQ(Run(f), 0);
            ASSERT_GT(newest->hand.area, 0);
            const uint32_t b =
                newest->hand.flags & (SWIPE_X_NEG | SWIPE_X_POS | SWIPE_Y_NEG | SWIPE_Y_POS);
            marks += b != 0;
            bits |= b;
        }
        EXPECT_EQ(marks, depth < 500 ? 1 : 0) << depth;
        EXPECT_EQ(bits, depth < 500 ? SWIPE_X_NEG : 0u) << depth;
    }
}

// The hand centre near the far end: within 120 mm of the outline point
// farthest from the arm's entry, on the generated palm and fingers.
TEST_F(Gestures, HandCentre) {
    depthgen::Scene s;
    s.hand.extended = {{false, false, false, false, false}};
    const depthgen::Frame f = Render(s);
    ASSERT_EQ(Run(f), 0);
    EXPECT_NEAR(newest->hand_depth, f.palm_depth, 15);
    EXPECT_NEAR(newest->mm_per_pixel, newest->hand_depth / 180, 1e-4);
    // A fist's centre: on the palm (its half height is 48 mm, 29 px).
    EXPECT_NEAR(newest->hand.cx, f.palm.x, 4);
    EXPECT_NEAR(newest->hand.cy, f.palm.y, 29);
    EXPECT_LE(newest->hand.box_min.y, f.palm.y - 25);
    EXPECT_GE(newest->hand.box_max.y, f.palm.y + 25);
}

TEST(SwipeHistoryRules, AgesAreasAndCapacity) {
    SwipeHistory* h = new SwipeHistory();
    TofFrame* f = new TofFrame();
    f->hand.box_min = {10, 10};
    f->hand.box_max = {60, 60};
    f->hand.area = 1000;
    f->hand_depth = 400;
    f->mm_per_pixel = 400.0f / 180;  // 400 mm = 180 px
    auto Entry = [&](float x, uint64_t t, int32_t area) {
        f->hand.cx = x;
        f->hand.area = area;
        Hallik_UpdateHistory(h, f, t);
    };
    struct Row {
        const char* what;
        uint64_t age_us;
        int32_t area;
        bool swipe;
    } rows[] = {{"300 ms", 300000, 1000, true},
                {"50 ms: skipped", 50000, 1000, false},
                {"600 ms: the scan ends", 600000, 1000, false},
                {"area doubled", 300000, 2000, false}};
    for (const Row& r : rows) {
        *h = SwipeHistory();
        Entry(400, 10000000 - r.age_us, r.area);
        f->hand.cx = 200;  // 200 px to the left
        f->hand.area = 1000;
        f->hand.flags = 0;
        DetectSwipes(h, f, 10000000);
        EXPECT_EQ(f->hand.flags == SWIPE_X_NEG, r.swipe) << r.what;
        if (r.swipe) {
            // Not again from the same entry.
            f->hand.flags = 0;
            DetectSwipes(h, f, 10000000);
            EXPECT_EQ(f->hand.flags, 0u);
        }
    }
    // 257 pushes keep 256, the newest first; a frame without a hand pushes nothing.
    *h = SwipeHistory();
    for (int i = 0; i < 257; ++i) Entry(float(i), uint64_t(i + 1), 1000);
    EXPECT_EQ(h->count, 256);
    EXPECT_EQ(h->times[0], 257u);
    EXPECT_EQ(h->times[255], 2u);
    TofFrame* none = new TofFrame();
    EXPECT_EQ(Hallik_UpdateHistory(h, none, 999), 0);
    EXPECT_EQ(h->times[0], 257u);
    delete none;
    delete f;
    delete h;
}
