// Fingertip tracking: generated sequences keep their uids and motion, new
// fingers take the next uid; the assignment against a brute-force optimum;
// prediction, the gate, the history cap; restoration by block matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "tests/tof/tof_fixture.h"
#include "tof/tracking.h"

using namespace orbel;
using namespace tof_test;

namespace {

class Tracking : public Library {};

struct Lists {
    TofFrame* prev = nullptr;
    TofFrame* cur = nullptr;
    Lists(int w = 448, int h = 450) {
        EXPECT_EQ(Hallik_AllocFrame(w, h, &prev), 0);
        EXPECT_EQ(Hallik_AllocFrame(w, h, &cur), 0);
        prev->calibration.K[0] = cur->calibration.K[0] = 180;
    }
    ~Lists() {
        Hallik_FreeFrames(&prev);
        Hallik_FreeFrames(&cur);
        Hallik_free_tracking();
    }
    static TofFinger& Add(TofFrame* f, int x, int y, int uid = 0) {
        TofFinger& t = f->fingers[f->finger_count++];
        std::memset(&t, 0, sizeof(t));
        t.tip_x = x, t.tip_y = y, t.tip_xf = float(x), t.tip_yf = float(y), t.uid = uid;
        t.tip_depth = 300, t.depth_history[0] = 300, t.depth_history_count = 1;
        return t;
    }
};

}  // namespace

// Over the 30-frame translation every finger keeps its uid and moves
// 6 +- 1 px per frame.
TEST_F(Tracking, TranslationKeepsUids) {
    const depthgen::Sequence q = depthgen::MakeSequence("translation", cam);
    const std::vector<depthgen::Frame> frames = depthgen::RenderSequence(q, cam, 11);
    std::vector<int> uids;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(Run(frames[i]), 0);
        ASSERT_EQ(newest->finger_count, 4) << i;
        std::vector<int> now;
        for (int k = 0; k < 4; ++k) {
            const TofFinger& f = newest->fingers[k];
            EXPECT_FALSE(f.flags & TOF_FINGER_REJECTED);
            now.push_back(f.uid);
            if (i > 0) {
                EXPECT_NEAR(f.motion_x, 6, 1) << i;
                EXPECT_NEAR(f.motion_y, 0, 1) << i;
            }
        }
        std::sort(now.begin(), now.end());
        if (i == 0) {
            EXPECT_EQ(now, (std::vector<int>{1, 2, 3, 4}));
            uids = now;
        }
        EXPECT_EQ(now, uids) << i;
    }
    EXPECT_EQ(uid, 5);
    // The history runs newest first and holds one depth per frame.
    EXPECT_EQ(newest->fingers[0].depth_history_count, 30);
}

// A finger extended at frame 10 takes the counter's next value.
TEST_F(Tracking, ExtendedFingerTakesTheNextUid) {
    uid = 41;
    const depthgen::Sequence q = depthgen::MakeSequence("extend", cam);
    const std::vector<depthgen::Frame> frames = depthgen::RenderSequence(q, cam, 12);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(Run(frames[i]), 0);
        if (i < 10) {
            EXPECT_EQ(newest->finger_count, 0) << i;
            EXPECT_EQ(uid, 41);
        } else {
            ASSERT_EQ(newest->finger_count, 1) << i;
            EXPECT_EQ(newest->fingers[0].uid, 41) << i;
            EXPECT_EQ(uid, 42);
        }
    }
}

// Without tracking no fingertip ever has a uid.
TEST_F(Tracking, NoTrackingNoUids) {
    const std::vector<depthgen::Frame> frames =
        depthgen::RenderSequence(depthgen::MakeSequence("translation", cam), cam, 13);
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(Run(frames[i], kModeNoTracking), 0);
        ASSERT_EQ(newest->finger_count, 4);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(newest->fingers[k].uid, 0);
    }
    EXPECT_EQ(uid, 1);
}

// On tracking-like scenes (current tips near the predicted ones) the
// assignment is the brute-force optimum of the summed affinities.
TEST(TrackingAssignment, MatchesBruteForce) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        const int np = 1 + int(rng() % 5), nc = 1 + int(rng() % 5);
        Lists l;
        std::vector<cv::Point> prev;
        for (int p = 0; p < np; ++p) {
            const int x = 40 + 60 * p + int(rng() % 20), y = 100 + int(rng() % 40);
            TofFinger& f = Lists::Add(l.prev, x, y, 100 + p);
            f.motion_x = int(rng() % 7) - 3;
            prev.push_back({x + f.motion_x, y});
        }
        for (int c = 0; c < nc; ++c) {
            const int x = 40 + 60 * c + int(rng() % 30), y = 100 + int(rng() % 40);
            Lists::Add(l.cur, x, y);
        }
        // Affinities as the tracker forms them.
        std::vector<double> a(size_t(np * nc));
        for (int p = 0; p < np; ++p)
            for (int c = 0; c < nc; ++c) {
                const double dx = prev[size_t(p)].x - l.cur->fingers[c].tip_x;
                const double dy = prev[size_t(p)].y - l.cur->fingers[c].tip_y;
                const double d2 = std::max(dx * dx + dy * dy, 1.0);
                a[size_t(p * nc + c)] = d2 < 44.8 * 44.8 ? 1 / d2 : 0;
            }
        // Brute force over the assignments of current tips to previous ones.
        std::vector<int> perm(size_t(std::max(np, nc)));
        std::iota(perm.begin(), perm.end(), 0);
        double best = -1;
        do {
            double sum = 0;
            for (int c = 0; c < nc; ++c)
                if (perm[size_t(c)] < np) sum += a[size_t(perm[size_t(c)] * nc + c)];
            best = std::max(best, sum);
        } while (std::next_permutation(perm.begin(), perm.end()));
        int32_t counter = 1;
        ASSERT_EQ(Hallik_TrackFingers(l.cur, l.prev, &counter), 0);
        double got = 0;
        for (int c = 0; c < nc; ++c) {
            const int uid = l.cur->fingers[c].uid;
            if (uid >= 100) got += a[size_t((uid - 100) * nc + c)];
        }
        EXPECT_NEAR(got, best, 1e-9 + 1e-6 * best) << "trial " << trial;
    }
}

// A tip moving 4 px per frame is paired with the tip at its predicted place,
// not with one at its old place.
TEST(TrackingAssignment, PredictionBeatsProximity) {
    Lists l;
    TofFinger& p = Lists::Add(l.prev, 100, 100, 7);
    p.motion_x = 4;
    Lists::Add(l.prev, 300, 300, 8).motion_x = 4;
    Lists::Add(l.cur, 101, 100);  // nearer the old tip
    Lists::Add(l.cur, 104, 100);  // where it was predicted
    int32_t counter = 20;
    ASSERT_EQ(Hallik_TrackFingers(l.cur, l.prev, &counter), 0);
    EXPECT_EQ(l.cur->fingers[1].uid, 7);
    EXPECT_EQ(l.cur->fingers[1].motion_x, 4);
    EXPECT_EQ(l.cur->fingers[0].uid, 20);  // new
    EXPECT_EQ(counter, 21);
}

// The gate of a 448-pixel-wide frame is 44.8 px.
TEST(TrackingAssignment, Gate) {
    for (int d : {44, 45}) {
        Lists l;
        Lists::Add(l.prev, 100, 100, 7);
        Lists::Add(l.cur, 100 + d, 100);
        int32_t counter = 9;
        ASSERT_EQ(Hallik_TrackFingers(l.cur, l.prev, &counter), 0);
        EXPECT_EQ(l.cur->fingers[0].uid, d == 44 ? 7 : 9) << d;
    }
}

// The history is inherited newest first and capped at 100; the uid counter
// wraps from 0xFFFFFF to 1; rejected tips get no uid.
TEST(TrackingAssignment, HistoryAndUids) {
    Lists l;
    TofFinger& p = Lists::Add(l.prev, 100, 100, 7);
    for (int i = 0; i < 100; ++i) p.depth_history[i] = float(1000 + i);
    p.depth_history_count = 100;
    TofFinger& c = Lists::Add(l.cur, 102, 100);
    c.depth_history[0] = 555;
    Lists::Add(l.cur, 300, 300);
    Lists::Add(l.cur, 350, 300).flags = TOF_FINGER_REJECTED;
    int32_t counter = 0xFFFFFF;
    ASSERT_EQ(Hallik_TrackFingers(l.cur, l.prev, &counter), 0);
    EXPECT_EQ(c.uid, 7);
    ASSERT_EQ(c.depth_history_count, 100);
    EXPECT_EQ(c.depth_history[0], 555);
    EXPECT_EQ(c.depth_history[1], 1000);
    EXPECT_EQ(c.depth_history[99], 1098);  // the oldest entry is gone
    EXPECT_EQ(l.cur->fingers[1].uid, 0xFFFFFF);
    EXPECT_EQ(l.cur->fingers[2].uid, 0);
    EXPECT_EQ(counter, 1);
}

// With the frames' match planes all zero (as the library leaves them) no
// lost tip is restored; with textured planes a lost tip with a good score
// is carried over with its score x 0.8, one at 0.39 is not sought.
TEST(TrackingRestoration, BlockMatching) {
    for (bool textured : {false, true}) {
        for (float score : {0.39f, 0.41f}) {
            Lists l;
            if (textured) {
                // The same smooth texture, moved by (5, 3) in the current
                // frame with a little noise (a perfect match costs 0, which
                // the matcher does not trust).
                std::mt19937 rng(9);
                const double w = 2 * 3.14159265358979 / 20;
                for (int y = 0; y < 450; ++y)
                    for (int x = 0; x < 448; ++x) {
                        const double v = 128 + 120 * std::sin(w * x) * std::sin(w * y);
                        l.prev->match_image[y * 448 + x] = uint8_t(v);
                        if (x + 5 < 448 && y + 3 < 450)
                            l.cur->match_image[(y + 3) * 448 + x + 5] =
                                uint8_t(std::clamp(v + int(rng() % 7) - 3, 0.0, 255.0));
                    }
            }
            TofFinger& p = Lists::Add(l.prev, 200, 200, 7);
            p.score = score;
            p.motion_x = 4;
            p.motion_y = 2;
            for (int k = 0; k < 9; ++k) p.side[k] = {190 + 2 * k, 200 + std::abs(4 - k) * 3};
            p.base[0] = {190, 215};
            p.base[1] = {206, 215};
            int32_t counter = 30;
            ASSERT_EQ(Hallik_TrackFingers(l.cur, l.prev, &counter), 0);
            const bool restored = textured && score > 0.4f;
            ASSERT_EQ(l.cur->finger_count, restored ? 1 : 0) << textured << " " << score;
            if (!restored) continue;
            const TofFinger& r = l.cur->fingers[0];
            EXPECT_EQ(r.uid, 7);
            EXPECT_FLOAT_EQ(r.score, score * 0.8f);
            EXPECT_NEAR(r.tip_xf, 205, 0.5);
            EXPECT_NEAR(r.tip_yf, 203, 0.5);
            EXPECT_EQ(r.motion_x, 5);
            EXPECT_EQ(r.motion_y, 3);
            EXPECT_EQ(r.side[4].x, 203);
            EXPECT_EQ(counter, 30);  // a restored tip keeps its identity
        }
    }
}
