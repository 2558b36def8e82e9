// The hand region: the labelling against cv::floodFill, the outline against
// cv::findContours, the arm entry on generated hands, the gates and their
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/tof/tof_fixture.h"
#include "tof/depth_tools.h"
#include "tof/hand_region.h"

using namespace orbel;
using namespace tof_test;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kDeg = float(kPi / 180);

class HandRegionTest : public Library {
  protected:
    // The region stage alone on a generated frame.
    HandRegion Find(const depthgen::Scene& s, int32_t mode = kMode, uint64_t seed = 1) {
        LoadDepth(Render(s, seed).depth, work);
        HandRegion r;
        EXPECT_EQ(FindHandRegion(work, mode, &r), 0);
        return r;
    }
    void TearDown() override {
        FreeHandRegion(&region);
        Library::TearDown();
    }
    HandRegion region = {};
};

std::set<std::pair<int, int>> PointSet(const Morva_Point* p, int n) {
    std::set<std::pair<int, int>> s;
    for (int i = 0; i < n; ++i) s.insert({p[i].x, p[i].y});
    return s;
}

}  // namespace

// Every kept region is exactly the 8-connected flood fill with a floating
// range of 99 tenths from its first pixel, and every flood-filled component
// within the size limits is kept.
TEST_F(HandRegionTest, LabellingMatchesFloodFill) {
    depthgen::Scene s;
    s.hand.roll = 15;
    s.wall_z = 520;  // a second large region behind the hand
    s.wall_slope_y = -0.3;
    region = Find(s);
    const int w = work->width, h = work->height;
    const cv::Mat depth(h, w, CV_16UC1, work->depth);
    const cv::Mat labels(h, w, CV_32SC1, work->labels);
    cv::Mat f;
    depth.convertTo(f, CV_32F);
    // Pixels without depth never join: they are walls of the fill mask.
    cv::Mat mask = cv::Mat::zeros(h + 2, w + 2, CV_8UC1);
    mask(cv::Rect(1, 1, w, h)).setTo(1, depth == 0);
    const int64_t n = int64_t(w) * h;
    const int smallest = int(std::ceil(0.02 * n)) / 2, largest = 110835;
    int kept = 0, found = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (mask.at<uint8_t>(y + 1, x + 1)) continue;
            cv::Rect box;
            const int area = cv::floodFill(f, mask, {x, y}, 0, &box, 99, 99,
                                           8 | cv::FLOODFILL_MASK_ONLY | (2 << 8));
            // The component: mask value 2 just written.
            cv::Mat comp = mask(cv::Rect(1, 1, w, h)) == 2;
            const int32_t label = labels.at<int32_t>(y, x);
            if (area >= smallest && area <= largest) {
                ++kept;
                ASSERT_GT(label, 0) << x << "," << y;
                EXPECT_EQ(cv::countNonZero(comp != (labels == label)), 0) << "label " << label;
            } else {
                EXPECT_EQ(cv::countNonZero(comp & (labels != 0)), 0);
            }
            mask(cv::Rect(1, 1, w, h)).setTo(3, comp);
            ++found;
        }
    }
    EXPECT_GE(kept, 2);  // the hand and the wall
    EXPECT_EQ(kept, region.region_count);
    EXPECT_GT(found, kept);  // the fragments at the hand's steep edges
}

// The chosen outline holds the same pixels as OpenCV's outer contour of the
// chosen region.
TEST_F(HandRegionTest, OutlineMatchesFindContours) {
    for (double roll : {0.0, 25.0, -40.0}) {
        depthgen::Scene s;
        s.hand.roll = roll;
        s.hand.extended = {{true, true, false, true, true}};
        FreeHandRegion(&region);
        region = Find(s);
        ASSERT_GE(region.chosen, 0) << roll;
        const int32_t label = region.regions[region.chosen].label;
        const cv::Mat labels(work->height, work->width, CV_32SC1, work->labels);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(cv::Mat(labels == label), contours, cv::RETR_EXTERNAL,
                         cv::CHAIN_APPROX_NONE);
        ASSERT_EQ(contours.size(), 1u);
        std::set<std::pair<int, int>> peer;
        for (const cv::Point& p : contours[0]) peer.insert({p.x, p.y});
        EXPECT_EQ(PointSet(tof_state.outline_global, region.outline_count), peer) << roll;
        EXPECT_GE(region.outline_count, int(contours[0].size()) - 2);
    }
}

// The generated arm is chosen with its entry angle within 2 degrees of where
// its axis crosses the 210-pixel circle, and the entry point lies on the arm.
TEST_F(HandRegionTest, ArmEntryOnGeneratedHands) {
    struct Row {
        double roll;  // fingers' turn; the arm leaves opposite
    } rows[] = {{0}, {-60}, {60}, {-45}, {40}};
    for (const Row& r : rows) {
        depthgen::Scene s;
        s.hand.u = cam.cx;
        s.hand.v = cam.cy;
        s.hand.roll = r.roll;
        LoadDepth(Render(s).depth, work);
        FreeHandRegion(&region);
        ASSERT_EQ(FindHandRegion(work, kMode, &region), 0);
        ASSERT_GE(region.chosen, 0) << r.roll;
        // The arm runs from the palm centre (the circle's centre) away from
        // the fingers: image direction (-sin roll, cos roll).
        const double phi = std::atan2(std::cos(r.roll * kPi / 180), -std::sin(r.roll * kPi / 180));
        const double expect = kPi / 2 - phi;
        ArmEntry entry;
        EdgeIntersection(tof_state.outline_global, region.outline_count, work, 0, work->width, 0,
                         355, nullptr, 420, &entry);
        EXPECT_NEAR(entry.angle, expect, 2 * kDeg) << r.roll;
        EXPECT_EQ(entry.point.x, region.entry_point.x);
        EXPECT_EQ(entry.point.y, region.entry_point.y);
        // On the arm: the chosen label within a pixel of the point.
        bool on_arm = false;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = entry.point.x + dx, y = entry.point.y + dy;
                if (x >= 0 && y >= 0 && x < work->width && y < work->height &&
                    work->labels[y * work->width + x] == region.regions[region.chosen].label)
                    on_arm = true;
            }
        EXPECT_TRUE(on_arm) << r.roll << ": " << entry.point.x << "," << entry.point.y;
    }
}

TEST_F(HandRegionTest, RefusedScenes) {
    struct Row {
        const char* name;
        depthgen::Scene scene;
    };
    std::vector<Row> rows;
    depthgen::Scene none;
    none.has_hand = false;
    rows.push_back({"no depth at all", none});
    for (const char* name : {"arm_top", "wall", "far"})
        rows.push_back({name, depthgen::MakeSequence(name, cam).scenes[0]});
    depthgen::Scene low;  // starts below row 320
    low.hand.v = 400;
    low.hand.extended = {{false, false, false, false, false}};
    rows.push_back({"starts below row 320", low});
    depthgen::Scene floating;  // no arm: inside the circle, no edge point
    floating.has_hand = false;
    floating.objects.push_back({{0, -20, 300}, {0, 40, 300}, 30});
    rows.push_back({"no crossing", floating});
    for (const Row& r : rows) {
        FreeHandRegion(&region);
        region = Find(r.scene);
        EXPECT_EQ(region.chosen, -1) << r.name;
    }
}

// Of two hands that pass every gate the nearer is chosen, whatever the
// label order.
TEST_F(HandRegionTest, NearestHandWins) {
    for (int near_left : {0, 1}) {
        depthgen::Scene a, b;
        a.hand.u = 130, a.hand.depth = near_left ? 280 : 360;
        b.hand.u = 318, b.hand.depth = near_left ? 360 : 280;
        depthgen::Frame fa = Render(a), fb = Render(b);
        cv::Mat both = cv::max(fa.depth, fb.depth);  // disjoint hands
        LoadDepth(both, work);
        FreeHandRegion(&region);
        ASSERT_EQ(FindHandRegion(work, kMode, &region), 0);
        ASSERT_GE(region.chosen, 0);
        const Morva_Region& r = region.regions[region.chosen];
        EXPECT_EQ(r.cx < work->width / 2, near_left == 1);
    }
}

// The entry-width gate of the fisheye set passes widths strictly between 2
// and 110 degrees; arcs less than 15 degrees apart end as one.
TEST_F(HandRegionTest, EntryArcs) {
    TofFrame* f = work;
    auto OnCircle = [&](std::vector<double> degrees) {
        std::vector<Morva_Point> pts;
        for (double d : degrees)
            pts.push_back({int(std::lround(224 + 212 * std::cos(d * kDeg))),
                           int(std::lround(225 + 212 * std::sin(d * kDeg)))});
        return pts;
    };
    ArmEntry e;
    // One crossing from 70 to 110 degrees (below the centre): straight down.
    std::vector<double> arc;
    for (double d = 70; d <= 110; d += 2) arc.push_back(d);
    std::vector<Morva_Point> pts = OnCircle(arc);
    EdgeIntersection(pts.data(), int(pts.size()), f, -1000, 1000, -1000, 1000, nullptr, 420, &e);
    EXPECT_NEAR(e.angle, 0, 0.01);
    EXPECT_NEAR(e.width, 40 * kDeg, 0.01);
    EXPECT_NEAR(e.point.x, 224, 1);
    EXPECT_NEAR(e.point.y, 225 + 210, 1);
    // Centred at 45 degrees below the horizontal, right of the centre: +45.
    arc.clear();
    for (double d = 35; d <= 55; d += 2) arc.push_back(d);
    pts = OnCircle(arc);
    EdgeIntersection(pts.data(), int(pts.size()), f, -1000, 1000, -1000, 1000, nullptr, 420, &e);
    EXPECT_NEAR(e.angle, 45 * kDeg, 0.02);
    EXPECT_NEAR(e.point.x, 224 + 210 * std::cos(45 * kDeg), 1.5);
    EXPECT_NEAR(e.point.y, 225 + 210 * std::sin(45 * kDeg), 1.5);
    // Two crossings 10 degrees apart are one arc.
    pts = OnCircle({80, 82, 84, 94, 96, 98, 100});
    EdgeIntersection(pts.data(), int(pts.size()), f, -1000, 1000, -1000, 1000, nullptr, 420, &e);
    EXPECT_NEAR(e.width, 20 * kDeg, 0.02);
    // No point outside: no crossing.
    pts = {{224, 225}, {225, 225}};
    EdgeIntersection(pts.data(), 2, f, -1000, 1000, -1000, 1000, nullptr, 420, &e);
    EXPECT_EQ(e.width, -1);
    EXPECT_EQ(e.angle, 0);

    const RegionGates& g = GatesFor(kMode);
    auto Passes = [&](float w) {
        return 1 - std::fabs(w - g.entry_width_centre) / (g.entry_width_tolerance / 2) > 0;
    };
    EXPECT_FALSE(Passes(1.99f * kDeg));
    EXPECT_TRUE(Passes(2.01f * kDeg));
    EXPECT_TRUE(Passes(109.99f * kDeg));
    EXPECT_FALSE(Passes(110.01f * kDeg));
}

TEST(HandRegionArcs, MergeBlocks) {
    struct Row {
        AngleArc a0, a1, expect;
    } rows[] = {
        {{0.1f, 1.0f}, {0.2f, 0.5f}, {0.1f, 1.0f}},  // inside arc 0
        {{0.2f, 0.5f}, {0.1f, 1.0f}, {0.1f, 1.0f}},  // arc 0 inside arc 1
        {{0.1f, 0.5f}, {0.4f, 1.0f}, {0.1f, 1.0f}},  // overlapping
    };
    for (const Row& r : rows) {
        AngleArc a = r.a0;
        MergeBlocks(&a, &r.a1);
        EXPECT_NEAR(a.start, r.expect.start, 1e-5);
        EXPECT_NEAR(std::remainder(a.end - r.expect.end, 6.2831853f), 0, 1e-5);
    }
}

TEST(HandRegionNoise, StraightAndJaggedOutlines) {
    std::vector<Morva_Point> square, jagged;
    for (int i = 0; i < 40; ++i) square.push_back({i, 0});
    for (int i = 0; i < 40; ++i) square.push_back({39, i});
    for (int i = 39; i >= 0; --i) square.push_back({i, 39});
    for (int i = 39; i >= 0; --i) square.push_back({0, i});
    for (int i = 0; i < 160; ++i) jagged.push_back({i / 2, (i * 7919 % 5) * 2});
    float quiet = -1, rough = -1;
    ASSERT_EQ(OutlineNoiseLevel(square.data(), int(square.size()), 64, 64, &quiet), 0);
    ASSERT_EQ(OutlineNoiseLevel(jagged.data(), int(jagged.size()), 64, 64, &rough), 0);
    Hallik_FreeFingerAllocs();
    EXPECT_LT(quiet, 0.2f);
    EXPECT_GT(rough, 2.0f);  // refused by the roughness gate
}
