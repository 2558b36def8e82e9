// The moving-object detector: its grid, the global shift against
// cv::phaseCorrelate, and frames through orbel_detect: still scenes, pans
// and brightness changes give nothing, a square moving over a fifth of the
// frame gives one item of that area; the largest frames and a full list.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include "engine/motion_object.h"
#include "engine/orbel.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

// A smooth random texture (features of about `grain` pixels), 30..220.
cv::Mat Texture(int w, int h, int grain, uint32_t seed) {
    cv::RNG rng(seed);
    cv::Mat coarse(h / grain + 2, w / grain + 2, CV_8U);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(), grain, grain, cv::INTER_CUBIC);
    cv::Mat texture = fine(cv::Rect(0, 0, w, h)).clone();
    cv::normalize(texture, texture, 30, 220, cv::NORM_MINMAX);
    return texture;
}

// The w x h view of `world` whose top-left corner is (x, y), packed.
cv::Mat View(const cv::Mat& world, int x, int y, int w, int h) {
    return world(cv::Rect(x, y, w, h)).clone();
}

// A square of uniform noise, seeded.
cv::Mat NoiseSquare(int side, uint32_t seed) {
    cv::Mat square(side, side, CV_8U);
    cv::RNG rng(seed);
    rng.fill(square, cv::RNG::UNIFORM, 0, 256);
    return square;
}

void PasteSquare(cv::Mat* frame, const cv::Mat& square, int x, int y) {
    square.copyTo((*frame)(cv::Rect(x, y, square.cols, square.rows)));
}

TEST(MotionGrid, Sizes) {
    const struct {
        int w, h, step, gw, gh;
    } rows[] = {
        {640, 480, 1, 640, 480}, {1280, 720, 2, 640, 360}, {4208, 3120, 7, 601, 445},
        {601, 601, 2, 300, 300}, {600, 600, 1, 600, 600},  {1920, 1080, 3, 640, 360},
        {1, 1, 1, 1, 1},
    };
    for (const auto& r : rows) {
        const MotionGrid g = MakeMotionGrid(r.w, r.h);
        EXPECT_EQ(g.step, r.step) << r.w << "x" << r.h;
        EXPECT_EQ(g.gw, r.gw) << r.w << "x" << r.h;
        EXPECT_EQ(g.gh, r.gh) << r.w << "x" << r.h;
        EXPECT_EQ(g.cells, int64_t(r.gw) * r.gh);
    }
}

MotionContext ContextOf(const cv::Mat& prev, const cv::Mat& cur, const uint8_t* mask) {
    const MotionGrid grid = MakeMotionGrid(cur.cols, cur.rows);
    const int radius = std::max(cur.cols, cur.rows) / 20;
    return {prev.data, cur.data, static_cast<int32_t>(cur.step),
            cur.cols,  cur.rows, std::max(1, radius / 2),
            grid,      mask};
}

// The shift of a pan agrees with phase correlation within a pixel.
TEST(MotionShift, AgreesWithPhaseCorrelation) {
    const struct {
        int w, h, dx, dy;
    } rows[] = {
        {640, 480, 0, 0},  {640, 480, 3, -2},   {640, 480, -6, 4},   {640, 480, 8, 5},
        {640, 480, -1, 7}, {1280, 720, 10, -6}, {1280, 720, -12, 3}, {320, 240, 2, 2},
    };
    const int margin = 20;
    for (const auto& r : rows) {
        const cv::Mat world =
            Texture(r.w + 2 * margin, r.h + 2 * margin, 12, r.w + r.dx * 7 + r.dy);
        const cv::Mat prev = View(world, margin, margin, r.w, r.h);
        const cv::Mat cur = View(world, margin + r.dx, margin + r.dy, r.w, r.h);
        const MotionContext c = ContextOf(prev, cur, nullptr);
        int32_t shift[2] = {99, 99};
        const int32_t iterations = SimplexGlobalMotion(&c, shift);
        EXPECT_GE(iterations, 0);
        cv::Mat p64, c64, window;
        prev.convertTo(p64, CV_64F);
        cur.convertTo(c64, CV_64F);
        cv::createHanningWindow(window, prev.size(), CV_64F);
        const cv::Point2d pc = cv::phaseCorrelate(p64, c64, window);
        // cur(x, y) = prev(x + dx, y + dy): phase correlation reports -dx, -dy.
        EXPECT_LE(std::fabs(shift[0] + pc.x), 1.0) << r.w << " " << r.dx << "," << r.dy;
        EXPECT_LE(std::fabs(shift[1] + pc.y), 1.0) << r.w << " " << r.dx << "," << r.dy;
        EXPECT_EQ(shift[0], r.dx);
        EXPECT_EQ(shift[1], r.dy);
    }
}

// Samples whose cell lies past the grid (the rows and columns a grid step
// does not divide) are compared, never looked up in the mask.
TEST(MotionShift, SamplesPastTheGridCount) {
    const int W = 4208, H = 3120;  // step 7: 445 grid rows cover 3115 image rows
    const cv::Mat prev(H, W, CV_8U, cv::Scalar(100)), cur(H, W, CV_8U, cv::Scalar(130));
    const MotionGrid grid = MakeMotionGrid(W, H);
    std::vector<uint8_t> moved(static_cast<size_t>(grid.cells), 1);  // every cell moved
    const MotionContext all_moved = ContextOf(prev, cur, moved.data());
    // A shift whose samples reach image rows 3115..3117.
    const float reach[2] = {0.0f, -70.5f};
    EXPECT_FLOAT_EQ(SimplexGlobalMotionFunc(reach, const_cast<MotionContext*>(&all_moved)), 30.0f);
    // Without such samples nothing is left to compare.
    const float none[2] = {0.0f, 0.0f};
    EXPECT_FLOAT_EQ(SimplexGlobalMotionFunc(none, const_cast<MotionContext*>(&all_moved)), 255.0f);
    // Shifts the image cannot hold, or no number at all.
    const MotionContext open = ContextOf(prev, cur, nullptr);
    EXPECT_FLOAT_EQ(SimplexGlobalMotionFunc(none, const_cast<MotionContext*>(&open)), 30.0f);
    const float far_off[2] = {5000.0f, 0.0f}, nan[2] = {std::nanf(""), 1.0f};
    EXPECT_FLOAT_EQ(SimplexGlobalMotionFunc(far_off, const_cast<MotionContext*>(&open)), 255.0f);
    EXPECT_FLOAT_EQ(SimplexGlobalMotionFunc(nan, const_cast<MotionContext*>(&open)), 255.0f);
}

// Frames through the public interface with the moving object registered.
class MotionObject : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(orbel_init(), 0); }
    static void TearDownTestSuite() { orbel_unload(); }
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);  // a reset
        ASSERT_EQ(orbel_register(37, ORI_ALL, 1), 0);
        t_ = 1000000;
    }
    void TearDown() override { orbel_free_events(&events_); }

    // The frame's moving objects as the detector left them in the current
    // list (the event upload reports them only through swipes: best-in-class
    // reporting, the default, passes moving objects over).
    std::vector<VobItem> Frame(const cv::Mat& frame) {
        FrameInput f;
        std::memset(&f, 0, sizeof(f));
        f.timestamp = t_ += 40000;
        f.width = static_cast<uint16_t>(frame.cols);
        f.height = static_cast<uint16_t>(frame.rows);
        f.format = ORBEL_FORMAT_GREY;
        f.pixels = frame.data;
        orbel_free_events(&events_);
        EXPECT_GE(orbel_detect(&f, &events_), 0);
        std::vector<VobItem> out;
        const VobItemList& list = global_vob->current;
        for (uint32_t i = 0; i < list.count; ++i)
            if (list.items[i].pose == 37) out.push_back(list.items[i]);
        return out;
    }
    static double Area(const VobItem& it) {
        return (it.box_f[2] - it.box_f[0]) * (it.box_f[3] - it.box_f[1]);
    }
    static double CentreX(const VobItem& it) { return (it.box_f[0] + it.box_f[2]) / 2; }
    static double CentreY(const VobItem& it) { return (it.box_f[1] + it.box_f[3]) / 2; }
    EventList events_{};
    uint64_t t_ = 0;
};

TEST_F(MotionObject, StillScenesPansAndBrightnessChangesGiveNothing) {
    const int W = 640, H = 480, margin = 40;
    const cv::Mat world = Texture(W + 2 * margin, H + 2 * margin, 10, 77);
    // Still.
    const cv::Mat still = View(world, margin, margin, W, H);
    EXPECT_TRUE(Frame(still).empty());
    EXPECT_TRUE(Frame(still).empty());
    // A pan of a few pixels per frame, in turn along every direction.
    const int pans[][2] = {{3, 0}, {6, 2}, {9, 5}, {7, 9}, {3, 12}, {-1, 10}, {-4, 6}};
    for (const auto& p : pans)
        EXPECT_TRUE(Frame(View(world, margin + p[0], margin + p[1], W, H)).empty())
            << p[0] << "," << p[1];
    // The whole image brighter at once: more than half the grid differs.
    const cv::Mat base = View(world, margin, margin, W, H);
    EXPECT_TRUE(Frame(base).empty());
    cv::Mat brighter;
    base.convertTo(brighter, CV_8U, 1.0, 45);
    EXPECT_TRUE(Frame(brighter).empty());
    cv::Mat darker;
    base.convertTo(darker, CV_8U, 0.6, 0);
    EXPECT_TRUE(Frame(darker).empty());
}

struct Expected {
    double area;    // pixels above the threshold
    double cx, cy;  // difference-weighted centroid
};

// The moving region of two frames, by brute force: the pixels of cur that
// differ from prev at (x + dx, y + dy) by more than the threshold.
Expected MovingRegion(const cv::Mat& prev, const cv::Mat& cur, int dx = 0, int dy = 0) {
    const double thr = std::floor(cv::sum(cur)[0] / (cur.total() * 10.0)) + 5;
    double area = 0, s0 = 0, sx = 0, sy = 0;
    for (int y = std::max(0, -dy); y < std::min(cur.rows, cur.rows - dy); ++y)
        for (int x = std::max(0, -dx); x < std::min(cur.cols, cur.cols - dx); ++x) {
            const int d = std::abs(cur.at<uint8_t>(y, x) - prev.at<uint8_t>(y + dy, x + dx));
            if (d <= thr) continue;
            area += 1;
            s0 += d;
            sx += d * x;
            sy += d * y;
        }
    return {area, sx / s0, sy / s0};
}

// A square moving over a fifth of the frame with a still camera: one item
// whose box has the moving area, centred on the moving region.
TEST_F(MotionObject, MovingSquareGivesOneItemOfItsArea) {
    const int W = 640, H = 480;
    const cv::Mat background = Texture(W, H, 10, 5);
    const int side = 175;  // two places of the square: about 20 % of the frame
    const cv::Mat square = NoiseSquare(side, 101);
    const struct {
        int x0, y0, x1, y1;
    } moves[] = {{360, 200, 80, 100}, {40, 40, 420, 280}, {300, 20, 300, 290}};
    for (const auto& m : moves) {
        cv::Mat prev = background.clone(), cur = background.clone();
        PasteSquare(&prev, square, m.x0, m.y0);
        PasteSquare(&cur, square, m.x1, m.y1);
        const Expected e = MovingRegion(prev, cur);
        EXPECT_GT(e.area, 0.15 * W * H);
        EXPECT_TRUE(Frame(background).empty());
        EXPECT_TRUE(Frame(prev).empty());
        const std::vector<VobItem> items = Frame(cur);
        ASSERT_EQ(items.size(), 1u) << m.x0 << "," << m.y0;
        const VobItem& it = items[0];
        EXPECT_NEAR(Area(it), e.area, 0.05 * e.area) << m.x0 << "," << m.y0;
        EXPECT_NEAR(CentreX(it), e.cx, 2.0);
        EXPECT_NEAR(CentreY(it), e.cy, 2.0);
        EXPECT_EQ(it.flags & (ORI_ALL | ITEM_MOTION), ORI_ALL | ITEM_MOTION);
        EXPECT_NE(it.uid, 0u);
        // The square stops: nothing moves any more.
        EXPECT_TRUE(Frame(cur).empty());
    }
}

// The same square over a panning photograph-like scene: the pan is taken
// out, the square remains.
TEST_F(MotionObject, MovingSquareOverAPan) {
    const int W = 640, H = 480, margin = 60;
    const cv::Mat world = Texture(W + 2 * margin, H + 2 * margin, 10, 9);
    const cv::Mat square = NoiseSquare(175, 102);
    cv::Mat prev = View(world, margin, margin, W, H);
    PasteSquare(&prev, square, 400, 220);
    EXPECT_TRUE(Frame(prev).empty());
    for (int k = 1; k <= 4; ++k) {
        cv::Mat cur = View(world, margin + 4 * k, margin - 2 * k, W, H);
        PasteSquare(&cur, square, 400 - 80 * k, 220 - 40 * k);
        const Expected e = MovingRegion(prev, cur, 4, -2);
        const std::vector<VobItem> items = Frame(cur);
        ASSERT_EQ(items.size(), 1u) << k;
        EXPECT_NEAR(Area(items[0]), e.area, 0.05 * e.area) << k;
        EXPECT_NEAR(CentreX(items[0]), e.cx, 2.0) << k;
        EXPECT_NEAR(CentreY(items[0]), e.cy, 2.0) << k;
        // Cells the shifted overlap does not reach (the last 4 columns and 2
        // rows) compared nothing: still, whatever an earlier frame left.
        ASSERT_EQ(MotionCells(), int64_t(W) * H);
        int64_t unreached = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (x >= W - 4 || y >= H - 2) unreached += MotionMask()[y * W + x];
        EXPECT_EQ(unreached, 0) << k;
        prev = cur;
    }
}

// The largest frames (grid step 7, rows and columns past the grid) with a
// pan and a moving square.
TEST_F(MotionObject, LargestFrames) {
    const int W = 4208, H = 3120, margin = 80;
    const cv::Mat world = Texture(W + 2 * margin, H + 2 * margin, 40, 3);
    const cv::Mat square = NoiseSquare(1150, 103);
    cv::Mat prev = View(world, margin, margin, W, H);
    PasteSquare(&prev, square, 2800, 1800);
    EXPECT_TRUE(Frame(prev).empty());
    cv::Mat cur = View(world, margin - 12, margin - 20, W, H);
    PasteSquare(&cur, square, 400, 300);
    const std::vector<VobItem> items = Frame(cur);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NEAR(Area(items[0]), 2.0 * 1150 * 1150, 0.2 * 2 * 1150 * 1150);
    // And once more with the mask of that frame steering the search.
    cv::Mat next = View(world, margin - 24, margin - 40, W, H);
    PasteSquare(&next, square, 400, 1900);
    EXPECT_EQ(Frame(next).size(), 1u);
}

// Frames too small for the cost's sampling stride (a twentieth of the
// larger side) are still sampled, one pixel apart; the smallest have nothing
// to compare.
TEST_F(MotionObject, TinyFrames) {
    for (const cv::Size s : {cv::Size(30, 20), cv::Size(3, 3), cv::Size(1, 1), cv::Size(39, 2)}) {
        const cv::Mat a = Texture(s.width, s.height, 1, 3), b = Texture(s.width, s.height, 1, 4);
        Frame(a);
        const std::vector<VobItem> items = Frame(b);
        EXPECT_LE(items.size(), 1u) << s.width << "x" << s.height;
    }
}

TEST_F(MotionObject, MissingImagesAndAFullList) {
    Vob* vob = global_vob;
    int found = 7;
    EXPECT_EQ(GetMotionObject(vob, &found), 1026);  // no frame yet
    EXPECT_EQ(found, 0);
    const int W = 320, H = 240;
    const cv::Mat background = Texture(W, H, 8, 4);
    cv::Mat moved = background.clone();
    const cv::Mat square = NoiseSquare(90, 104);
    PasteSquare(&moved, square, 20, 20);
    PasteSquare(&moved, square, 200, 130);
    EXPECT_TRUE(Frame(background).empty());
    EXPECT_EQ(Frame(moved).size(), 1u);
    // The same two images again, now with a full list: nothing is appended.
    vob->current.count = kCurrentItemCapacity;
    found = 7;
    EXPECT_EQ(GetMotionObject(vob, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(vob->current.count, kCurrentItemCapacity);
    vob->current.count = 0;
    EXPECT_EQ(GetMotionObject(vob, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(vob->current.count, 1u);
    vob->current.count = 0;
    EXPECT_EQ(GetMotionObject(nullptr, &found), 1026);
}

}  // namespace
