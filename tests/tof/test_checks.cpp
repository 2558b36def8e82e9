// The fingertip checks on hand-made candidate lists, and the candidate
// rules on a generated finger.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/tof/tof_fixture.h"
#include "tof/candidates.h"
#include "tof/checks.h"
#include "tof/depth_tools.h"
#include "tof/hand_region.h"
#include "toolkit/regions/contours.h"

using namespace orbel;
using namespace tof_test;

namespace {

constexpr float kDeg = 3.14159265358979323846f / 180;

struct List {
    TofFrame frame;
    List() { std::memset(&frame, 0, sizeof(frame)); }
    TofFinger& Add(int x, int y, float depth = 300, float ppmm = 0.6f) {
        TofFinger& f = frame.fingers[frame.finger_count++];
        std::memset(&f, 0, sizeof(f));
        f.tip_x = x, f.tip_y = y, f.tip_depth = depth, f.base_depth = depth, f.px_per_mm = ppmm;
        return f;
    }
    bool Rejected(int i) const { return frame.fingers[i].flags & TOF_FINGER_REJECTED; }
};

}  // namespace

// Close tips by the forward outline gap (the list is in outline order).
TEST(TofChecks, CloseFingers) {
    struct Row {
        std::vector<int> indexes;
        std::vector<bool> rejected;
    } rows[] = {
        {{10, 990}, {true, true}},           // 20 apart across the wrap
        {{10, 20, 30}, {true, true, true}},  // two minima on one finger each
        {{10, 200, 400}, {false, false, false}},
        {{10, 30, 500}, {true, true, false}},  // forward 20, backward 980
        {{100}, {false}},
    };
    for (const Row& r : rows) {
        List l;
        for (int idx : r.indexes) l.Add(0, 0).outline_index = idx;
        Hallik_RemoveCloseFingers(&l.frame, 0, 1000, 25);
        for (size_t i = 0; i < r.indexes.size(); ++i)
            EXPECT_EQ(l.Rejected(int(i)), r.rejected[i]) << r.indexes[0] << " " << i;
    }
}

TEST(TofChecks, DepthRange) {
    struct Row {
        float tip, base;
        bool rejected;
    } rows[] = {{191, 191, true}, {192, 192, false}, {620, 620, false}, {621, 621, true},
                {300, 390, true}, {300, 380, false}, {300, 200, false}};
    for (const Row& r : rows) {
        List l;
        TofFinger& f = l.Add(10, 10, r.tip);
        f.base_depth = r.base;
        CheckDepthRange(&l.frame, 190, 650, kMode);
        EXPECT_EQ(l.Rejected(0), r.rejected) << r.tip << " " << r.base;
    }
    // The rectangular set allows 50 mm in front of the base.
    List l;
    l.Add(10, 10, 300).base_depth = 360;
    CheckDepthRange(&l.frame, 190, 650, TOF_RECT);
    EXPECT_TRUE(l.Rejected(0));
}

TEST(TofChecks, FisheyeEdge) {
    const float K[9] = {180, 0, 224, 0, 180, 225, 0, 0, 1};
    struct Row {
        int x, y;
        float depth;
        bool rejected;
    } rows[] = {{224, 330, 450, true},        {224, 330, 350, false},     {224, 390, 350, true},
                {10, 330, 350, true},         {224, 20, 300, false},      {224, 14, 300, true},
                {224 + 210, 225, 300, false}, {224 + 211, 225, 300, true}};
    for (const Row& r : rows) {
        List l;
        l.Add(r.x, r.y, r.depth);
        RemoveHoloFishEdge(&l.frame, 448, 450, K);
        EXPECT_EQ(l.Rejected(0), r.rejected) << r.x << "," << r.y << " " << r.depth;
    }
}

TEST(TofChecks, GroupDistances) {
    {  // two lone tips 300 mm apart: the deeper goes
        List l;
        l.Add(100, 100, 300);
        l.Add(100, 100, 600);
        VerifyGroupDistances(&l.frame, 0);
        EXPECT_FALSE(l.Rejected(0));
        EXPECT_TRUE(l.Rejected(1));
    }
    {  // three tips, one 300 mm from both others
        List l;
        l.Add(100, 100, 300);
        l.Add(110, 100, 310);
        l.Add(100, 100, 600);
        VerifyGroupDistances(&l.frame, 0);
        EXPECT_FALSE(l.Rejected(0));
        EXPECT_FALSE(l.Rejected(1));
        EXPECT_TRUE(l.Rejected(2));
    }
    {  // a lone tip stays
        List l;
        l.Add(100, 100, 300);
        VerifyGroupDistances(&l.frame, 0);
        EXPECT_FALSE(l.Rejected(0));
    }
}

TEST(TofChecks, PointingDirections) {
    // A downward tip (90 degrees) 100 mm or more from an upward tip below it.
    for (int dy : {59, 61}) {  // 0.6 px per mm: 98 and 102 mm
        List l;
        l.Add(100, 100).angle = 90 * kDeg;
        l.Add(100, 100 + dy).angle = -90 * kDeg;
        VerifyPointingDirections(&l.frame, 0);
        EXPECT_EQ(l.Rejected(0), dy == 61);
        EXPECT_FALSE(l.Rejected(1));
    }
    // The upward tip above it does not count.
    List l;
    l.Add(100, 100).angle = 90 * kDeg;
    l.Add(100, 20).angle = -90 * kDeg;
    VerifyPointingDirections(&l.frame, 0);
    EXPECT_FALSE(l.Rejected(0));
}

// Foreign nearer pixels beside the side samples: one stays, two reject; a
// tip off every region is rejected.
TEST(TofChecks, LocalClosest) {
    for (int foreign : {0, 1, 2}) {
        TofFrame* f = nullptr;
        ASSERT_EQ(Hallik_AllocFrame(128, 64, &f), 0);
        for (int i = 0; i < 128 * 64; ++i) f->labels[i] = 1, f->depth[i] = 3000;
        const int spots[2][2] = {{14, 30}, {86, 34}};  // beside side samples 0 and 8
        for (int k = 0; k < foreign; ++k) {
            const int at = spots[k][1] * 128 + spots[k][0];
            f->labels[at] = 2;
            f->depth[at] = 2900;  // 10 mm nearer
        }
        f->finger_count = 1;
        TofFinger& t = f->fingers[0];
        std::memset(&t, 0, sizeof(t));
        t.tip_x = 20, t.tip_y = 10, t.tip_depth = 300;
        for (int k = 0; k < 9; ++k) t.side[k] = {10 + 10 * k, 30};
        VerifyLocalClosestCondition(f, 0);
        EXPECT_EQ((t.flags & TOF_FINGER_REJECTED) != 0, foreign >= 2) << foreign;
        t.flags = 0;
        f->labels[10 * 128 + 20] = 0;
        VerifyLocalClosestCondition(f, 0);
        EXPECT_TRUE(t.flags & TOF_FINGER_REJECTED);
        Hallik_FreeFrames(&f);
    }
}

TEST(TofChecks, CleanupKeepsOrder) {
    List l;
    for (int i = 0; i < 6; ++i) l.Add(i, 0).uid = i + 1;
    for (int i : {0, 2, 3}) l.frame.fingers[i].flags |= TOF_FINGER_REJECTED;
    Hallik_CleanupFingers(&l.frame);
    ASSERT_EQ(l.frame.finger_count, 3);
    EXPECT_EQ(l.frame.fingers[0].uid, 2);
    EXPECT_EQ(l.frame.fingers[1].uid, 5);
    EXPECT_EQ(l.frame.fingers[2].uid, 6);
}

// Crooked fingers: a straight finger's samples pass; a bend at a side
// sample, a tip sharper than 50 degrees, or a taper over 2x refuses.
TEST(TofChecks, CrookedFingers) {
    auto Straight = [](TofFinger& f) {
        // Sides 12 px apart, the tip 10 px above the nearest samples.
        for (int k = 0; k < 4; ++k) f.side[k] = {100, 140 - 10 * k};
        f.side[4] = {106, 100};
        for (int k = 5; k < 9; ++k) f.side[k] = {112, 110 + 10 * (k - 5)};
        f.base[0] = {100, 150};
        f.base[1] = {112, 150};
    };
    struct Row {
        const char* what;
        void (*edit)(TofFinger&);
        bool rejected;
    } rows[] = {
        {"straight", [](TofFinger&) {}, false},
        {"bent at sample 1", [](TofFinger& f) { f.side[1].x = 106; }, true},
        {"sharp tip", [](TofFinger& f) { f.side[4].y = 80; }, true},
        {"tapering", [](TofFinger& f) { f.side[0].x = 80, f.side[8].x = 132; }, true},
        {"narrow base",
         [](TofFinger& f) {
             f.base[1] = {101, 150};
         },
         true},
    };
    for (const Row& r : rows) {
        List l;
        TofFinger& f = l.Add(106, 100);
        Straight(f);
        r.edit(f);
        Hallik_RemoveCrookedFingers(&l.frame, 0, kMode);
        EXPECT_EQ(l.Rejected(0), r.rejected) << r.what;
    }
}

// The turning-angle minima on a generated finger: the sharpness limit of
// 67.5 degrees, and flat minima of two and three samples.
class TofCandidates : public Library {
  protected:
    void Prepare() {
        depthgen::Scene s = depthgen::MakeSequence("extend", cam).scenes[20];
        LoadDepth(Render(s).depth, work);
        ASSERT_EQ(FindHandRegion(work, kMode, &region), 0);
        ASSERT_GE(region.chosen, 0);
        n = region.outline_count;
        outline = tof_state.outline_global;
        label = region.regions[region.chosen].label;
        step = int(std::lround(region.px_per_mm * 50));
        A.resize(size_t(n));
        L.resize(size_t(n));
        Contour2Angles_DepthAware_2Rad(outline, n, work->depth, work->width, work->height, 25,
                                       37.5f, work->calibration.K, A.data());
        Morva_LowpassAngles(A.data(), n, int(std::lround(region.px_per_mm * 25)) / 2, L.data());
    }
    int Candidates(std::vector<float> a, std::vector<float> l) {
        work->finger_count = 0;
        Hallik_FindAngleMinimas(outline, a.data(), l.data(), n, work, label, step, 0, kMode);
        return work->finger_count;
    }
    void TearDown() override {
        FreeHandRegion(&region);
        Library::TearDown();
    }
    HandRegion region = {};
    const Morva_Point* outline = nullptr;
    int n = 0, label = 0, step = 0;
    std::vector<float> A, L;
};

TEST_F(TofCandidates, SharpnessLimit) {
    Prepare();
    ASSERT_EQ(Candidates(A, L), 1);
    const int tip = work->fingers[0].outline_index;
    std::vector<float> a = A;
    a[size_t(tip)] = 67.5f * kDeg;
    EXPECT_EQ(Candidates(a, L), 1);
    a[size_t(tip)] = 70 * kDeg;
    EXPECT_EQ(Candidates(a, L), 0);
}

TEST_F(TofCandidates, FlatMinima) {
    Prepare();
    ASSERT_EQ(Candidates(A, L), 1);
    const int tip = work->fingers[0].outline_index;
    for (int len : {2, 3}) {
        // A flat run of `len` samples starting at the tip.
        std::vector<float> l = L;
        for (int k = 1; k < len; ++k) l[size_t((tip + k) % n)] = l[size_t(tip)];
        std::vector<float> a = A;
        for (int k = 0; k < len; ++k) a[size_t((tip + k) % n)] = A[size_t(tip)];
        ASSERT_EQ(Candidates(a, l), 1) << len;
        EXPECT_EQ(work->fingers[0].outline_index, len == 2 ? tip : (tip + len - 2) % n) << len;
    }
}

// The list holds at most 64 fingertips: with 63 already in it the tip is
// the 64th, with 64 the scan takes nothing and leaves the last record alone.
TEST_F(TofCandidates, ListCap) {
    Prepare();
    ASSERT_EQ(Candidates(A, L), 1);
    const int tip = work->fingers[0].outline_index;
    struct Row {
        int before, after;
    } rows[] = {{62, 63}, {63, 64}, {64, 64}};
    for (const Row& r : rows) {
        for (int i = 0; i < kTofMaxFingers; ++i) work->fingers[i].outline_index = -1;
        work->finger_count = r.before;
        Hallik_FindAngleMinimas(outline, A.data(), std::vector<float>(L).data(), n, work, label,
                                step, 0, kMode);
        EXPECT_EQ(work->finger_count, r.after) << r.before;
        EXPECT_EQ(work->fingers[kTofMaxFingers - 1].outline_index, r.before == 63 ? tip : -1)
            << r.before;
    }
}

// The length rule: 45 mm is too short at 500 mm, long enough at 350 mm.
TEST_F(TofCandidates, LengthRuleByDepth) {
    for (double depth : {350.0, 500.0}) {
        depthgen::Scene s = depthgen::MakeSequence("extend", cam).scenes[20];
        s.hand.depth = depth;
        s.hand.v = cam.cy + 0.5 * 100 * cam.fy / depth;
        s.hand.arm_tilt = 30;
        s.hand.length[depthgen::INDEX] = 48;  // measured 40 to 50 mm
        depthgen::Frame f = Render(s, 3);
        ASSERT_EQ(f.tips.size(), 1u);
        f.timestamp = newest->timestamp + 33333;
        ASSERT_EQ(Run(f, kModeNoTracking), 0);
        EXPECT_EQ(newest->finger_count, depth < 400 ? 1 : 0) << depth;
        if (newest->finger_count == 1) {
            EXPECT_GT(newest->fingers[0].length, 40);
            EXPECT_LT(newest->fingers[0].length, 50);
        }
    }
}

// A walk whose coarse step (10 mm at 10 px per mm: 100 points) passes the
// whole outline stops at n - 1 points with base indices inside the outline.
TEST(TofFingerWalk, StaysWithinTheOutline) {
    for (int n : {30, 31, 64}) {
        // A long thin loop: up one column and down the next.
        std::vector<Morva_Point> outline;
        for (int i = 0; i < n / 2; ++i) outline.push_back({10, 40 - i});
        for (int i = n / 2; i < n; ++i) outline.push_back({11, 40 - (n - 1 - i)});
        for (int tip : {0, n / 2 - 1, n - 1}) {
            TofFinger f = {};
            f.px_per_mm = 10;
            f.outline_index = tip;
            int32_t walk = -1;
            const float len = Hallik_GetFingerLength(outline.data(), n, tip, n / 3, 45, &f, &walk);
            EXPECT_GE(walk, 0);
            EXPECT_EQ(walk, n - 1);
            for (int k = 0; k < 2; ++k) {
                EXPECT_GE(f.base_index[k], 0) << n << " " << tip;
                EXPECT_LT(f.base_index[k], n) << n << " " << tip;
            }
            EXPECT_LE(len, 110);
        }
    }
}

// The taper rule on a hand-made finger (1 px per mm, region label 1 on the
// whole plane): 10 px wide from 10 points below the tip down, except the
// cross-section at 2/5 of the walk, which is set per row. That one may be
// at most 2.5 times the one at 4/5 (1.5811388 times for a small hand).
TEST(TofShapeCheck, TaperLimit) {
    constexpr int kWalk = 50, kN = 2 * kWalk + 10, kSide = 100;
    struct Row {
        int near_width, small_hand;
        bool kept;
    } rows[] = {
        {25, 0, true}, {26, 0, false}, {15, 1, true}, {16, 1, false}, {10, 0, true},
    };
    std::vector<int32_t> labels(size_t(kSide * kSide), 1);
    for (const Row& r : rows) {
        // Index k on one side and n - k on the other lie k rows below the tip.
        std::vector<Morva_Point> outline(size_t(kN), Morva_Point{50, 10 + kWalk + 5});
        for (int k = 0; k <= kWalk; ++k) {
            const int w = k == 2 * kWalk / 5 ? r.near_width : std::min(k, 10);
            const int left = 50 - w / 2;
            outline[size_t(k)] = {left + w, 10 + k};
            outline[size_t((kN - k) % kN)] = {left, 10 + k};
        }
        TofFinger f = {};
        f.px_per_mm = 1;
        f.length = 60;
        f.base_index[0] = kN - kWalk;
        f.base_index[1] = kWalk;
        float ratio = 0;
        const float shape = FingerShapeCheck(outline.data(), kN, &f, kWalk, labels.data(), kSide,
                                             kSide, 1, r.small_hand, &ratio, kMode);
        EXPECT_EQ(shape >= 0, r.kept) << r.near_width << " " << r.small_hand;
        if (r.kept) {
            EXPECT_LE(shape, 1) << r.near_width;
        }
    }
}
