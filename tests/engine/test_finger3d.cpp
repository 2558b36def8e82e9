// The 3D fingertip detector: its integral image against cv::integral, box
// sums against brute force, the depth mapping's round trip, and rendered
// inverse-depth frames of a pointing hand with known fingertips, through
// the detector and through orbel_detect; frame size changes.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "engine/finger3d.h"
#include "engine/orbel.h"
#include "engine/registrations.h"
#include "engine/vob.h"
#include "tools/depthframes/finger_scene.h"

namespace {

using namespace orbel;
using depthframes::FingerScene;
using depthframes::RenderFingerScene;

TEST(Finger3DIntegral, MatchesOpenCV) {
    std::mt19937 rng(3);
    const struct { int w, h; } sizes[] = {{1, 1}, {7, 3}, {3, 9}, {160, 120}, {301, 77}};
    for (const auto& sz : sizes) {
        cv::Mat img(sz.h, sz.w, CV_8U);
        cv::randu(img, 0, 256);
        std::vector<uint32_t> ii(static_cast<size_t>(sz.w) * sz.h, 0xdeadbeef);
        BuildIntegralImage(img.data, ii.data(), sz.w, sz.h);
        cv::Mat ref;
        cv::integral(img, ref, CV_32S);  // (w + 1) x (h + 1), a zero first row and column
        for (int y = 0; y < sz.h; ++y)
            for (int x = 0; x < sz.w; ++x)
                ASSERT_EQ(ii[static_cast<size_t>(y) * sz.w + x],
                          static_cast<uint32_t>(ref.at<int32_t>(y + 1, x + 1)))
                    << sz.w << "x" << sz.h << " at " << x << "," << y;
    }
}

TEST(Finger3DIntegral, BoxSumsMatchBruteForce) {
    std::mt19937 rng(5);
    const int W = 97, H = 61;
    std::vector<uint8_t> img(W * H);
    for (auto& v : img) v = static_cast<uint8_t>(rng() & 0xff);
    std::vector<uint32_t> ii(W * H);
    BuildIntegralImage(img.data(), ii.data(), W, H);
    std::uniform_int_distribution<int> px(0, W - 1), py(0, H - 1);
    for (int n = 0; n < 2000; ++n) {
        // Boxes of every kind, those touching the left and top edges too.
        int x0 = px(rng), x1 = px(rng), y0 = py(rng), y1 = py(rng);
        if (n % 5 == 0) x0 = 0;
        if (n % 7 == 0) y0 = 0;
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        // The box as extents around an anchor anywhere, inside or not.
        const int x = px(rng), y = py(rng);
        int64_t brute = 0;
        for (int r = y0; r <= y1; ++r)
            for (int c = x0; c <= x1; ++c) brute += img[r * W + c];
        ASSERT_EQ(IntegralBox(ii.data(), x, y, W, x - x0, x1 - x, y - y0, y1 - y), brute)
            << x0 << "," << y0 << " .. " << x1 << "," << y1;
    }
}

// Depths through the frame's inverse-depth values, the down-sampling and
// the estimate come back within the quantisation of one grey level.
TEST(Finger3DDepth, RoundTrip) {
    const int W = 64, H = 32;
    for (float depth : {0.16f, 0.25f, 0.40f, 0.60f, 0.80f}) {
        std::vector<uint8_t> frame(W * H, depthframes::detail::Level(depth));
        std::vector<uint8_t> small((W / 4) * (H / 4), 77);
        Resample(frame.data(), W, H, kFinger3DNear, kFinger3DFar, small.data());
        const float back =
            EstimateDepth(small.data(), 2, 3, W / 4, 2, 2, 3, 3, kFinger3DNear, kFinger3DFar);
        // One frame level near the depth: 25.5 / v spacing; one grey level: 0.665 / 255.
        const float v = std::round(25.5f / depth);
        const float tolerance = 25.5f / (v - 0.5f) - 25.5f / (v + 0.5f) + 0.003f;
        EXPECT_NEAR(back, depth, tolerance) << depth;
        // The last 11 columns hold no depth.
        for (int i = 0; i < H / 4; ++i)
            for (int j = W / 4 - 11; j < W / 4; ++j) EXPECT_EQ(small[i * (W / 4) + j], 0);
    }
    // Nothing nearer than near or farther than far leaves the range.
    std::vector<uint8_t> frame(W * H, 255), small((W / 4) * (H / 4));
    Resample(frame.data(), W, H, kFinger3DNear, kFinger3DFar, small.data());
    EXPECT_EQ(small[0], 255);
    std::fill(frame.begin(), frame.end(), 20);  // 1.275 m
    Resample(frame.data(), W, H, kFinger3DNear, kFinger3DFar, small.data());
    EXPECT_EQ(small[0], 0);
    // A box without any depth reads as the far limit, never as a division by 0.
    std::vector<uint8_t> empty(100, 0);
    EXPECT_FLOAT_EQ(EstimateDepth(empty.data(), 5, 5, 10, 2, 2, 2, 2, 0.15f, 0.815f), 0.815f);
}

TEST(Finger3DBest, KeepsTheFirstOfTheHighest) {
    VobItem items[4];
    std::memset(items, 0, sizeof(items));
    const float weights[4] = {3, 7, 7, 1};
    for (int i = 0; i < 4; ++i) {
        items[i].weight = weights[i];
        items[i].box[0] = i;
    }
    VobItemList list = {4, 0, items, 0, nullptr};
    Best3DFingerOnly(&list);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(items[0].box[0], 1);
    list.count = 0;
    Best3DFingerOnly(&list);
    EXPECT_EQ(list.count, 0u);
}

// The engine, started once; every test registers what it needs.
class Finger3D : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(orbel_init(), 0); }
    static void TearDownTestSuite() { orbel_unload(); }
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);  // a reset
        ASSERT_NE(global_vob, nullptr);
    }
    void TearDown() override { orbel_free_events(&events); }

    // The detector on a frame; the item list afterwards.
    const VobItemList& Detect(const std::vector<uint8_t>& frame, int w, int h) {
        Vob* vob = global_vob;
        vob->current.count = 0;
        EXPECT_EQ(Find3DFinger(vob, frame.data(), w, h, &vob->current), 0);
        return vob->current;
    }
    EventList events{};
};

struct Tip {
    float x, y;
};
Tip ItemTip(const VobItem& it) {
    return {(it.box_f[0] + it.box_f[2]) / 2, (it.box_f[1] + it.box_f[3]) / 2};
}

// Rendered pointing hands: the fingertip is found within 4 pixels along
// each axis, one step of the scan's grid.
TEST_F(Finger3D, RenderedFingertipsWithinFourPixels) {
    struct Row {
        const char* what;
        int w, h;
        float tip_x, tip_y, finger_width, depth;
        bool right;
        float slope, wall;
        bool clutter;
    } rows[] = {
        {"centre", 640, 480, 320, 100, 52, 0.40f, false, 0, 0, false},
        {"left, near", 640, 480, 260, 70, 48, 0.25f, false, 0, 0, false},
        {"right, farther", 640, 480, 470, 120, 56, 0.50f, false, 0, 1.2f, false},
        {"sloped", 640, 480, 350, 90, 52, 0.35f, false, 0.0004f, 1.2f, true},
        {"reaching right", 640, 480, 250, 100, 52, 0.40f, true, 0, 0, false},
        {"large", 1280, 720, 700, 150, 68, 0.45f, false, 0, 1.5f, true},
        {"large, reaching right", 1280, 720, 500, 180, 64, 0.30f, true, -0.0002f, 0, false},
        {"wide frame", 960, 540, 610, 95, 60, 0.42f, false, 0, 0, true},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(orbel_register(35, r.right ? ORI_90_MIRRORED : ORI_90, 1), 0);
        FingerScene s;
        s.width = r.w;
        s.height = r.h;
        s.tip_x = r.tip_x;
        s.tip_y = r.tip_y;
        s.finger_width = r.finger_width;
        s.hand_depth = r.depth;
        s.reach_right = r.right;
        s.slope = r.slope;
        s.wall_depth = r.wall;
        s.clutter = r.clutter;
        const VobItemList& list = Detect(RenderFingerScene(s), r.w, r.h);
        ASSERT_EQ(list.count, 1u) << r.what;
        const VobItem& it = list.items[0];
        const Tip tip = ItemTip(it);
        EXPECT_LE(std::fabs(tip.x - r.tip_x), 4.0f) << r.what << ": " << tip.x << "," << tip.y;
        EXPECT_LE(std::fabs(tip.y - r.tip_y), 4.0f) << r.what << ": " << tip.x << "," << tip.y;
        EXPECT_EQ(it.pose, 35) << r.what;
        EXPECT_EQ(it.flags & ORI_ALL, r.right ? ORI_90_MIRRORED : ORI_90) << r.what;
        EXPECT_NE(it.uid, 0u) << r.what;
        // The base's depth is the palm's, the tip's the finger's.
        EXPECT_NEAR(it.depth, r.depth, 0.03f) << r.what;
        EXPECT_NEAR(it.tip_depth, r.depth - s.finger_nearer, 0.03f) << r.what;
        ASSERT_EQ(orbel_register(35, ORI_90 | ORI_90_MIRRORED, 0), 0);
    }
}

// Over many placements and finger widths the tip stays within one
// down-sampled pixel along each axis (the scan's grid is 4 pixels).
TEST_F(Finger3D, TipErrorOverPlacements) {
    ASSERT_EQ(orbel_register(35, ORI_90, 1), 0);
    double sum = 0;
    for (int k = 0; k < 40; ++k) {
        FingerScene s;
        s.tip_x = 300 + k * 1.37f;
        s.tip_y = 90 + k * 0.77f;
        s.finger_width = 48.0f + (k % 5) * 2;
        s.seed = k;
        const VobItemList& list = Detect(RenderFingerScene(s), s.width, s.height);
        ASSERT_EQ(list.count, 1u) << k;
        const Tip t = ItemTip(list.items[0]);
        EXPECT_LE(std::fabs(t.x - s.tip_x), 4.0f) << k;
        EXPECT_LE(std::fabs(t.y - s.tip_y), 4.0f) << k;
        sum += std::hypot(t.x - s.tip_x, t.y - s.tip_y);
    }
    EXPECT_LT(sum / 40, 3.0);
}

// Only the quarter-turn orientations are scanned; an empty scene and a
// frame too small for the boxes give nothing.
TEST_F(Finger3D, NothingWithoutAFingerOrItsOrientation) {
    FingerScene s;
    const std::vector<uint8_t> frame = RenderFingerScene(s);
    // The registrations refuse those orientations; counts set by hand.
    EXPECT_EQ(orbel_register(35, ORI_0, 1), 1);
    PoseRegistration* reg = PoseRegistrationOf(global_vob, 35);
    for (int k : {0, 1, 4, 5}) reg->counts[k] = 1;
    EXPECT_EQ(Detect(frame, s.width, s.height).count, 0u);
    std::memset(reg->counts, 0, sizeof(reg->counts));
    ASSERT_EQ(orbel_register(35, ORI_90, 1), 0);
    EXPECT_EQ(Detect(frame, s.width, s.height).count, 1u);
    // The hand turned away: a wall and clutter only.
    FingerScene empty = s;
    empty.hand_depth = 5.0f;
    empty.wall_depth = 0.7f;
    empty.clutter = true;
    EXPECT_EQ(Detect(RenderFingerScene(empty), s.width, s.height).count, 0u);
    // Too small for the smaller box arrangement (67 x 79 down-sampled pixels).
    FingerScene small = s;
    small.width = 264;
    small.height = 312;
    small.tip_x = 150;
    small.tip_y = 50;
    small.finger_width = 52;
    EXPECT_EQ(Detect(RenderFingerScene(small), small.width, small.height).count, 0u);
    // Not registered at all.
    ASSERT_EQ(orbel_register(35, ORI_90 | ORI_90_MIRRORED, 0), 0);
    EXPECT_EQ(Detect(frame, s.width, s.height).count, 0u);
}

// Two hands: the one that stands out more is the one reported.
TEST_F(Finger3D, OnlyTheBestOfSeveral) {
    ASSERT_EQ(orbel_register(35, ORI_90, 1), 0);
    FingerScene a;
    a.width = 1280;
    a.height = 480;
    a.tip_x = 350;
    a.tip_y = 100;
    a.noise = 0;
    a.dropout = 0;
    FingerScene b = a;
    b.tip_x = 1000;
    b.hand_depth = 0.65f;  // farther: darker in the near-is-bright image
    std::vector<uint8_t> frame = RenderFingerScene(a);
    const std::vector<uint8_t> other = RenderFingerScene(b);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = std::max(frame[i], other[i]);
    const VobItemList& list = Detect(frame, a.width, a.height);
    ASSERT_EQ(list.count, 1u);
    EXPECT_LE(std::fabs(ItemTip(list.items[0]).x - a.tip_x), 4.0f);
}

// A base depth outside the accepted range rejects the position.
TEST_F(Finger3D, DepthRangeRejects) {
    FingerScene s;
    s.hand_depth = 0.40f;
    const std::vector<uint8_t> frame = RenderFingerScene(s);
    const int w = s.width / 4, h = s.height / 4;
    std::vector<uint8_t> img(w * h);
    std::vector<uint32_t> ii(w * h);
    Resample(frame.data(), s.width, s.height, kFinger3DNear, kFinger3DFar, img.data());
    BuildIntegralImage(img.data(), ii.data(), w, h);
    struct Row {
        float lo, hi;
        uint32_t count;
    } rows[] = {{0, 10, 1}, {0.35f, 0.45f, 1}, {0, 0.3f, 0}, {0.5f, 10, 0}};
    for (const Row& r : rows) {
        VobItem items[2];
        VobItemList list = {0, 0, items, 0, nullptr};
        FullIntegralMaskLookup(0, ii.data(), img.data(), w, h, 12, kFinger3DLengthFactor, &list,
                               kFinger3DContrast, kFinger3DNear, kFinger3DFar, ORI_90, r.lo, r.hi);
        EXPECT_EQ(list.count, r.count) << r.lo << " " << r.hi;
        // Another orientation is not scanned.
        FullIntegralMaskLookup(0, ii.data(), img.data(), w, h, 12, kFinger3DLengthFactor, &list,
                               kFinger3DContrast, kFinger3DNear, kFinger3DFar, ORI_0, r.lo, r.hi);
        EXPECT_EQ(list.count, r.count);
    }
}

// Through the public interface: a format-4 frame gives one fingertip event
// at the tip; frames of other sizes follow, each found again (the work
// images are made again for every size).
TEST_F(Finger3D, FramesOfChangingSizeThroughTheInterface) {
    ASSERT_EQ(orbel_register(35, ORI_90, 1), 0);
    const struct {
        int w, h;
        float fw;
    } sizes[] = {{640, 480, 52}, {1280, 960, 68}, {400, 340, 52}, {1280, 720, 64}, {640, 480, 52}};
    uint64_t t = 1000000;
    for (const auto& sz : sizes) {
        FingerScene s;
        s.width = sz.w;
        s.height = sz.h;
        s.finger_width = sz.fw;
        s.tip_x = 0.55f * sz.w;
        s.tip_y = 0.05f * sz.h + 50;
        const std::vector<uint8_t> frame = RenderFingerScene(s);
        FrameInput f;
        std::memset(&f, 0, sizeof(f));
        f.timestamp = t += 33000;
        f.width = static_cast<uint16_t>(sz.w);
        f.height = static_cast<uint16_t>(sz.h);
        f.format = ORBEL_FORMAT_FINGER3D;
        f.pixels = frame.data();
        orbel_free_events(&events);
        ASSERT_GE(orbel_detect(&f, &events), 0) << sz.w;
        int found = 0;
        for (uint32_t i = 0; i < events.count; ++i) {
            const EventItem& e = events.events[i].item;
            if (e.pose != 35) continue;
            ++found;
            EXPECT_LE(std::fabs(e.x * sz.w - s.tip_x), 4.0f) << sz.w << "x" << sz.h;
            EXPECT_LE(std::fabs(e.y * sz.h - s.tip_y), 4.0f) << sz.w << "x" << sz.h;
        }
        EXPECT_EQ(found, 1) << sz.w << "x" << sz.h;
    }
}

}  // namespace
