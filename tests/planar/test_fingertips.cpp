// Fingertip finding on finger images: synthetic bright fingers with known
// tips, the mask line against cv::LineIterator, the edge measure against
// cv::filter2D, and the individual checks on small hand-made batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/finger_checks.h"
#include "planar/fingertips.h"
#include "tests/planar/finger_fixtures.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"

namespace orbel {
namespace {

using finger_test::Finger;
using finger_test::Scene;

// Widths up to 20 finger-image pixels (a finger image has about one pixel
// per panel unit): wider round tips are not elongated enough at a step of
// 35 outline points.
struct FingerCase {
    const char* name;
    std::vector<Finger> fingers;
};

// A positive angle leans the finger to the right. In the rows with several fingers the outer ones
// lean outwards, so the tips end up well apart.
const FingerCase kFingerCases[] = {
    {"one upright", {{160, 0, 20, 120}}},
    {"one narrow at +60", {{120, 60, 10, 130}}},
    {"one wide at -60", {{260, -60, 20, 140}}},
    {"two", {{110, -30, 14, 120}, {230, 30, 18, 120}}},
    {"three", {{130, -60, 12, 100}, {160, 0, 20, 150}, {190, 60, 16, 100}}},
};

TEST(Fingertips, OneTipPerSyntheticFingerWithinTwoPixels) {
    const int W = 320, H = 240;
    for (const auto& fc : kFingerCases) {
        SCOPED_TRACE(fc.name);
        Scene s(finger_test::FingerMask(W, H, fc.fingers));
        s.Find();
        const PlanarRecord& p = s.panel[0];
        // The count is checked first: together with exactly one tip near each finger it leaves no
        // room for an extra fingertip elsewhere.
        ASSERT_EQ(p.finger_count, int(fc.fingers.size()));
        for (const Finger& f : fc.fingers) {
            const cv::Point2f tip = finger_test::TipOf(f, H);
            int near = 0;
            for (int i = 0; i < p.finger_count; ++i) {
                const float d =
                    std::hypot(p.fingers[i].tip_xf - tip.x, p.fingers[i].tip_yf - tip.y);
                if (d <= 2.0f) ++near;
            }
            EXPECT_EQ(near, 1) << "finger at " << tip.x << "," << tip.y;
        }
        for (int i = 0; i < p.finger_count; ++i) {
            const PanelFinger& c = p.fingers[i];
            EXPECT_GT(c.score, 0.0f);
            EXPECT_GT(c.length, 0.0f);
            // 110 is the cap at which GetFingerLength stops its walk, as FingerLengthBounds shows
            // for a long straight finger.
            EXPECT_LE(c.length, 110.0f);
            // Candidates with an edge strength below 1.5 are rejected in the edge validation, so
            // the fingertips left in the list have to lie above it.
            EXPECT_GT(c.edge_strength, 1.5f);
            // Tip to base points down the finger, into the lower edge.
            EXPECT_GT(std::sin(c.image_angle), 0.3f);
        }
    }
}

TEST(Fingertips, NoneOnStraightEdgesNorOnSmallBlobs) {
    const int W = 320, H = 240;
    const struct {
        const char* name;
        cv::Mat mask;
    } rows[] = {
        {"lower half",
         [&] {
             // The region runs from side to side, so its upper boundary is one straight line and
             // the only corners lie on the image border.
             cv::Mat m(H, W, CV_8U, cv::Scalar(0));
             m(cv::Rect(0, H / 2, W, H / 2)) = 1;
             return m;
         }()},
        {"slanted half",
         [&] {
             cv::Mat m(H, W, CV_8U, cv::Scalar(0));
             std::vector<cv::Point> poly{{0, 200}, {W - 1, 80}, {W - 1, H - 1}, {0, H - 1}};
             cv::fillConvexPoly(m, poly, cv::Scalar(1));
             return m;
         }()},
        {"small finger", finger_test::FingerMask(W, H, {{160, 0, 10, 40}})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Scene s(r.mask);
        s.Find();
        EXPECT_EQ(s.panel[0].finger_count, 0);
    }
}

// Fingers cut off by a slanted edge of the area (the image below the edge
// is outside it): the cut ends each finger in a sharp corner, which is no
// fingertip when the area's outline is known; the tips stay.
TEST(Fingertips, NoneWhereTheAreaCutsAFinger) {
    const int W = 320, H = 240;
    // Both ways round.
    const Morva_Point2f polygons[2][4] = {{{0, 0}, {0, 215}, {W - 1.0f, 185}, {W - 1.0f, 0}},
                                          {{W - 1.0f, 0}, {W - 1.0f, 185}, {0, 215}, {0, 0}}};
    const struct {
        const char* name;
        std::vector<Finger> fingers;
    } rows[] = {
        {"at -60", {{230, -60, 20, 150}}},
        {"at +60", {{90, 60, 20, 150}}},
        {"two", {{100, 50, 18, 140}, {230, -50, 16, 140}}},
    };
    for (const auto& r : rows)
        for (const auto& polygon : polygons) {
            SCOPED_TRACE(r.name);
            cv::Mat mask = finger_test::FingerMask(W, H, r.fingers);
            // The mask is cleared from one row below the polygon's lower edge (216 to 186 against
            // 215 to 185), so the fingers are cut along the very edge that the search is told
            // about.
            std::vector<cv::Point> below{{0, 216}, {W - 1, 186}, {W - 1, H - 1}, {0, H - 1}};
            cv::fillConvexPoly(mask, below, cv::Scalar(0));
            Scene s(mask);
            // The polygon is what tells a cut corner from a tip; both orders of its corners must
            // give the same result.
            s.Find(polygon);
            const PlanarRecord& p = s.panel[0];
            ASSERT_EQ(p.finger_count, int(r.fingers.size()));
            for (const Finger& f : r.fingers) {
                // The tip is still computed from the full image height H: the cut shortens a
                // finger at its lower end and leaves the tip where it was drawn.
                const cv::Point2f tip = finger_test::TipOf(f, H);
                int near = 0;
                for (int i = 0; i < p.finger_count; ++i)
                    if (std::hypot(p.fingers[i].tip_xf - tip.x, p.fingers[i].tip_yf - tip.y) <=
                        2.0f)
                        ++near;
                EXPECT_EQ(near, 1) << "finger at " << tip.x << "," << tip.y;
            }
        }
}

TEST(Fingertips, CheckMaskLineAgainstLineIterator) {
    // Both shapes are drawn with the value 1, so the same pixels serve as label 1 for
    // CheckMaskLine and, summed along the iterator, as the number of hits.
    cv::Mat m(100, 120, CV_8U, cv::Scalar(0));
    cv::circle(m, {60, 50}, 30, cv::Scalar(1), cv::FILLED);
    cv::rectangle(m, cv::Rect(5, 5, 20, 60), cv::Scalar(1), cv::FILLED);
    std::vector<int32_t> labels(m.begin<uint8_t>(), m.end<uint8_t>());
    // The fixed seed makes the 300 lines the same in every run.
    cv::RNG rng(3);
    for (int t = 0; t < 300; ++t) {
        const Morva_Point a{rng.uniform(0, 120), rng.uniform(0, 100)};
        const Morva_Point b{rng.uniform(0, 120), rng.uniform(0, 100)};
        // Coinciding end points are left out because the two sides differ there: CheckMaskLine
        // returns 0, as checked below, while the iterator would visit one pixel.
        if (a.x == b.x && a.y == b.y) continue;
        cv::LineIterator it(m, {a.x, a.y}, {b.x, b.y}, 8);
        int hits = 0;
        for (int k = 0; k < it.count; ++k, ++it) hits += **it;
        // The result is the share of the line's points that carry the label, so it is multiplied
        // by the point count before it is compared with the hits.
        const float ours = CheckMaskLine(&a, &b, labels.data(), 120, 100, 1);
        // Same number of points; rounding of ties may move a point or two
        // across the edge of the region.
        EXPECT_NEAR(ours * it.count, hits, 2.01) << a.x << "," << a.y << " " << b.x << "," << b.y;
    }
    const Morva_Point p{60, 50};
    EXPECT_EQ(CheckMaskLine(&p, &p, labels.data(), 120, 100, 1), 0.0f);
    // Both ends lie outside the image. The line has 251 points; on row 50 the rectangle covers x =
    // 5 to 24 (20 points) and the circle x = 30 to 90 (61 points), 81 in all. Points outside count
    // in the length but never as hits.
    const Morva_Point out1{-50, 50}, out2{200, 50};
    EXPECT_NEAR(CheckMaskLine(&out1, &out2, labels.data(), 120, 100, 1), 81.0f / 251.0f, 1e-6);
}

// Straight finger: the walk reaches the cap; short outline: nothing.
TEST(Fingertips, FingerLengthBounds) {
    // A narrow finger with sides at x = 0 and x = 2: 301 points up to y = 0, the tip (1, 0) at
    // index 301, and 301 points back down, 603 in all. Either side is much longer than the cap of
    // 110.
    std::vector<Morva_Point> line;
    for (int y = 300; y >= 0; --y) line.push_back({0, y});
    line.push_back({1, 0});
    for (int y = 0; y <= 300; ++y) line.push_back({2, y});
    const int32_t n = int32_t(line.size()), tip = 301;
    EXPECT_EQ(GetFingerLength(line.data(), n, tip, 0.1f, 35), 110.0f);
    // With a step of 35, three steps need 105 points, so an outline of 104 gives length 0. The
    // modulo keeps the tip index inside the shortened outline.
    EXPECT_EQ(GetFingerLength(line.data(), 104, tip % 104, 0.1f, 35), 0.0f);
    // An outline just over three steps: the walk stops before wrapping.
    std::vector<Morva_Point> ring;
    for (int k = 0; k < 110; ++k) {
        const double a = 2 * CV_PI * k / 110;
        ring.push_back({int(std::lround(40 * std::cos(a))), int(std::lround(40 * std::sin(a)))});
    }
    const float len = GetFingerLength(ring.data(), 110, 0, 3.0f, 35);
    // The walk gets at least one step's worth of length but ends below the cap, since the outline
    // is used up first.
    EXPECT_GE(len, 35.0f);
    EXPECT_LT(len, 110.0f);
}

TEST(Fingertips, StepFromOutlineLength) {
    // The rows sit on both sides of each change: below 54 points there is no step at all, from 54
    // to 105 it is 17, and from 106 on it is 35.
    const struct {
        int n, step;
    } rows[] = {{0, 0}, {53, 0}, {54, 17}, {105, 17}, {106, 35}, {5000, 35}};
    for (const auto& r : rows) EXPECT_EQ(FingerStep(r.n), r.step) << r.n;
}

// Only the place on the outline is set. Flags, scores, votes and samples start at 0, so whatever a
// check writes can be seen afterwards.
PanelFinger At(int32_t index) {
    PanelFinger f;
    std::memset(&f, 0, sizeof(f));
    f.contour_index = index;
    return f;
}

// Forward gaps along an outline of 200 points with step 35.
TEST(FingerChecks, RemoveCloseFingersTable) {
    // A candidate goes when its gap to a neighbour on either side is under the step, and both
    // partners go, not just one. For {5, 190} the gap across the wrap is 5 + 200 - 190 = 15, so
    // both are rejected. In {10, 30, 50, 150} the gaps are 20, 20, 100 and 60, so only the last
    // stays.
    const struct {
        const char* name;
        std::vector<int32_t> indexes;
        std::vector<int> rejected;
    } rows[] = {
        {"single", {10}, {0}},
        {"far apart", {10, 100}, {0, 0}},
        {"close", {10, 30}, {1, 1}},
        {"close across the wrap", {5, 190}, {1, 1}},
        {"run of three", {10, 30, 50, 150}, {1, 1, 1, 0}},
        {"run of three at the end", {20, 120, 140, 160}, {0, 1, 1, 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<PanelFinger> f;
        // Index 999 lies outside the outline of 200 points; the pass starts at position 1 and must
        // neither measure a gap to this entry nor flag it.
        f.push_back(At(999));  // an earlier batch, untouched
        for (int32_t i : r.indexes) f.push_back(At(i));
        // The return value is the size of the batch, rejected candidates included; the entries are
        // only flagged here and are taken out later by CleanupFingers.
        EXPECT_EQ(RemoveCloseFingers(f.data(), 1, int32_t(f.size()), 200, 35),
                  int32_t(r.indexes.size()));
        EXPECT_EQ(f[0].flags, 0u);
        for (size_t i = 0; i < r.rejected.size(); ++i)
            EXPECT_EQ(int(f[i + 1].flags & FINGER_REJECTED), r.rejected[i]) << i;
    }
}

TEST(FingerChecks, RemoveSmallMidFingersTable) {
    const float area[4] = {0, 0, 400, 300};
    // The outline limit is inclusive: 150 points are rejected, 151 are not. A tip 70 units from
    // the left, right or y0 edge is spared, whereas one only 10 units from the y1 edge is not:
    // that side gives no exemption.
    const struct {
        const char* name;
        float x, y;
        int n;
        int rejected;
    } rows[] = {
        {"inside, small", 200, 150, 150, 1},     {"inside, large outline", 200, 150, 151, 0},
        {"near the left edge", 70, 150, 100, 0}, {"near the right edge", 330, 150, 100, 0},
        {"near the y0 edge", 200, 70, 100, 0},   {"near the y1 edge", 200, 290, 100, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<PanelFinger> f{At(0), At(50)};
        f[0].panel_x = r.x, f[0].panel_y = r.y;
        // The second tip sits close to a corner of the area, yet it shares the first one's result
        // in each row: the candidates of one outline are kept or rejected together.
        f[1].panel_x = 5, f[1].panel_y = 5;
        RemoveSmallMidFingers(f.data(), 0, 2, r.n, area);
        EXPECT_EQ(int(f[0].flags & 1), r.rejected);
        EXPECT_EQ(int(f[1].flags & 1), r.rejected);
    }
}

// Samples of an upright finger of width w with its tip at (x, y).
PanelFinger Upright(int x, int y, int w) {
    // The nine samples run along the outline: 0 to 3 up the left side, 4 at the tip, 5 to 8 down
    // the right side, so samples k and 8 - k face each other.
    PanelFinger f = At(0);
    f.tip_x = x, f.tip_y = y;
    f.samples[4] = {x, y};
    // Heights below the tip and half widths, from the base towards the tip. A width of 16 gives
    // half widths 8, 8, 7 and 4, a finger that narrows steadily to its tip.
    const int dy[4] = {20, 14, 8, 3};
    const int hw[4] = {w / 2, w / 2, w / 2 - 1, w / 4};
    for (int k = 0; k < 4; ++k) {
        f.samples[k] = {x - hw[k], y + dy[k]};
        f.samples[8 - k] = {x + hw[k], y + dy[k]};
    }
    return f;
}

TEST(FingerChecks, RemoveCrookedFingersTable) {
    struct Row {
        const char* name;
        PanelFinger f;
        int rejected;
    };
    std::vector<Row> rows;
    rows.push_back({"straight finger", Upright(50, 50, 16), 0});
    PanelFinger bent = Upright(50, 50, 16);
    // Sample 1 moves from x = 42 to 34 while its neighbours stay at 42 and 43, so the left side
    // bends out and back.
    bent.samples[1] = {bent.samples[1].x - 8, bent.samples[1].y};  // kink in the side
    rows.push_back({"kinked side", bent, 1});
    PanelFinger widening = Upright(50, 50, 16);
    // The samples 3 below the tip are now 20 apart, more than the 16 at the base, where a finger
    // should be narrowing.
    widening.samples[3] = {40, 53}, widening.samples[5] = {60, 53};  // wider near the tip
    rows.push_back({"widening to the tip", widening, 1});
    PanelFinger collapsed = Upright(50, 50, 16);
    // The two base samples coincide, so the width there is 0; such a candidate has to be rejected
    // as well.
    collapsed.samples[0] = collapsed.samples[8] = {50, 70};
    rows.push_back({"collapsed width", collapsed, 1});
    // Taken by reference because the check writes its flag into the candidate that is inspected
    // afterwards.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        RemoveCrookedFingers(&r.f, 0, 1);
        EXPECT_EQ(int(r.f.flags & 1), r.rejected);
    }
}

// The edge measure beside cv::filter2D with the two gradient kernels and the
// ring of eight neighbours at distance 3.
TEST(FingerChecks, EdgeValidationAgainstFilter2D) {
    Scene s(finger_test::FingerMask(200, 160, {{100, 0, 20, 100}}));
    // clone() gives each kernel its own pixels; a plain copy of a cv::Mat would share them, and
    // filling one kernel would change the others.
    cv::Mat gx = cv::Mat::zeros(7, 7, CV_32F), gy = gx.clone(), ring = gx.clone();
    // The nonzero entries of the 7 x 7 kernels lie at 0, 3 and 6, that is at -3, 0 and +3 around
    // the centre: a 3 x 3 operator spread to a distance of 3.
    const int o[3] = {0, 3, 6};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            if (i != 1 || j != 1) ring.at<float>(o[j], o[i]) = 1;
    const float kx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            // The same weights go into gy with row and column swapped, which makes it the
            // transpose of gx, the gradient in y.
            gx.at<float>(o[j], o[i]) = kx[j][i];
            gy.at<float>(o[i], o[j]) = kx[j][i];
        }
    cv::Mat g, fx, fy, fr;
    s.grey.convertTo(g, CV_32F);
    cv::filter2D(g, fx, CV_32F, gx, {-1, -1}, 0, cv::BORDER_CONSTANT);
    cv::filter2D(g, fy, CV_32F, gy, {-1, -1}, 0, cv::BORDER_CONSTANT);
    cv::filter2D(g, fr, CV_32F, ring, {-1, -1}, 0, cv::BORDER_CONSTANT);
    // The rows cover samples on the finger's edge, samples wholly on the bright finger and samples
    // on the plain card, so strong and flat surroundings are both compared.
    const struct {
        const char* name;
        int x, y, w;
    } rows[] = {{"on the finger's outline", 100, 161 - 100, 20},
                {"inside the finger", 100, 90, 6},
                {"on the card", 40, 60, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PanelFinger f = Upright(r.x, r.y, r.w);
        double grad = 0, neigh = 0, level = 0;
        // The reference sums over all nine samples: the absolute gradients in x and y, the grey
        // values of the eight neighbours, and the grey value of the sample itself.
        for (const auto& p : f.samples) {
            grad += std::fabs(fx.at<float>(p.y, p.x)) + std::fabs(fy.at<float>(p.y, p.x));
            neigh += fr.at<float>(p.y, p.x);
            level += s.grey.at<uint8_t>(p.y, p.x);
        }
        // Dividing by the neighbours' brightness makes the strength independent of the lighting.
        // The floor of 1440 takes over when the 9 * 8 = 72 neighbours average less than grey 20,
        // so that a dark place cannot blow up the ratio.
        const double strength = 8 * grad / std::max(neigh, 1440.0);
        FingerEdgeValidation(&f, 0, 1, &s.frame);
        EXPECT_NEAR(f.edge_strength, strength, 1e-4 * strength + 1e-6);
        EXPECT_NEAR(f.edge_level, level / 9, 1e-3);
        // Rejection is strictly below 1.5. At the limit the score is 0, and it grows towards 0.5
        // with the strength: a strength of 3 gives 0.5 * (1 - 0.5) = 0.25.
        EXPECT_EQ(int(f.flags & 1), strength < 1.5 ? 1 : 0);
        if (strength >= 1.5) {
            EXPECT_NEAR(f.score, 0.5 * std::min(1.0, 1 - 1.5 / strength), 1e-5);
        }
        // The vote is given to a rejected candidate too, so it shows that the candidate was
        // measured, not that it passed.
        EXPECT_EQ(f.votes, 0.5f);
    }
}

TEST(FingerChecks, EdgeValidationEndsAtTheBorderAndOnDarkTips) {
    Scene s(finger_test::FingerMask(200, 160, {{100, 0, 20, 100}}));
    // First candidate with a sample 2 pixels from the border: the pass ends.
    std::vector<PanelFinger> f{Upright(100, 61, 20), Upright(100, 61, 20)};
    // At x = 2 the neighbour at distance 3 would be read at x = -1, outside the image.
    f[0].samples[0] = {2, 100};
    FingerEdgeValidation(f.data(), 0, 2, &s.frame);
    EXPECT_EQ(f[0].edge_strength, 0.0f);
    EXPECT_EQ(f[0].flags, 0u);
    // The second candidate is well inside the image but gets no vote either: the border ends the
    // whole pass and does not just skip one candidate.
    EXPECT_EQ(f[1].votes, 0.0f);
    // Dark card: measured, but neither scored nor rejected.
    cv::Mat dark(160, 200, CV_8U, cv::Scalar(10));
    // A copy of the frame with only the image pointer exchanged; dark has the same size as the
    // scene's image and must outlive the calls that read it.
    DetectionFrame d = s.frame;
    d.image = dark.data;
    std::vector<PanelFinger> g{Upright(100, 61, 20), Upright(100, 61, 20)};
    FingerEdgeValidation(g.data(), 0, 2, &d);
    // The level is written although the tip is too dark to be judged; the flags and votes stay at
    // 0.
    EXPECT_EQ(g[0].edge_level, 10.0f);
    EXPECT_EQ(g[0].flags, 0u);
    EXPECT_EQ(g[0].votes, 0.0f);
    EXPECT_EQ(g[1].votes, 0.0f);
}

// A bar with round ends in the interior: its two tips are opposite ends of
// one blob; the sharper end survives. Ends farther than 280 pixels apart
// both stay.
TEST(FingerChecks, OppositeEndsOfOneBlob) {
    // The drawn shape runs from x = 20 to about length + 49, so its ends are about 179 pixels
    // apart for the short bar and 329 for the long one, on either side of the limit of 280.
    const struct {
        const char* name;
        int length, survivors;
    } rows[] = {{"short bar", 150, 1}, {"long bar", 300, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int W = r.length + 80, H = 100;
        cv::Mat m(H, W, CV_8U, cv::Scalar(0));
        // A round right end and a long sharp wedge at the left.
        cv::line(m, {60, 50}, {60 + r.length - 20, 50}, cv::Scalar(1), 18);
        cv::fillConvexPoly(m, std::vector<cv::Point>{{60, 41}, {70, 41}, {70, 59}, {60, 59}},
                           cv::Scalar(1));
        // The thick line has a round cap on the left too. Clearing a disc there removes it, the
        // rectangle restores the bar from x = 60 on, and the triangle then narrows to a point at x
        // = 20.
        cv::circle(m, {60, 50}, 9, cv::Scalar(0), cv::FILLED);
        cv::fillConvexPoly(m, std::vector<cv::Point>{{60, 41}, {70, 41}, {70, 59}, {60, 59}},
                           cv::Scalar(1));
        cv::fillConvexPoly(m, std::vector<cv::Point>{{60, 41}, {60, 59}, {20, 50}}, cv::Scalar(1));
        Scene s(m);
        // The outline is extracted for label 1 only, so bar and wedge must have stayed a single
        // blob for both ends to be on it.
        ASSERT_EQ(s.label_count, 1);
        std::vector<Morva_Point> outline(size_t(W) * H / 4 + 2);
        const int32_t n = std::abs(Morva_ContourExtraction32(
            s.labels.data(), W, H, nullptr, nullptr, 1, outline.data(), int32_t(outline.size())));
        // Candidates at the two extreme points of the outline.
        int left = 0, right = 0;
        // One pass finds both ends; with the strict comparison the first of several equally
        // extreme points is taken.
        for (int32_t i = 0; i < n; ++i) {
            if (outline[i].x < outline[left].x) left = i;
            if (outline[i].x > outline[right].x) right = i;
        }
        // The candidates are entered in the order of the outline, whichever of the two ends comes
        // first on it.
        std::vector<PanelFinger> f{At(std::min(left, right)), At(std::max(left, right))};
        for (auto& c : f) {
            c.tip_x = outline[c.contour_index].x, c.tip_y = outline[c.contour_index].y;
            // Both ends get the same depth, so it cannot tip the choice between them.
            c.tip_depth = 10;
        }
        // Index, tip and depth are all that has been set by hand, so the outline is sampled around
        // both tips before the two ends are compared.
        ExtractFingerChildren(outline.data(), n, f.data(), 0, 2);
        RemoveOppositeEnds(f.data(), 0, 2, outline.data(), n, 35, s.labels.data(), W, H, 1);
        const int kept = int(!(f[0].flags & 1)) + int(!(f[1].flags & 1));
        EXPECT_EQ(kept, r.survivors);
        if (r.survivors == 1) {
            const PanelFinger& survivor = (f[0].flags & 1) ? f[1] : f[0];
            // The left tip is at x = 20 and the middle of the image at 115, so this tells the
            // wedge from the round end beyond doubt.
            EXPECT_LT(survivor.tip_x, W / 2) << "the sharp left end survives";
        }
    }
}

// Finger image to camera and panel: scale 2, area corner (100, 50), panel
// units = camera pixels + (5, -3). A tip exactly on the area's edge stays.
TEST(Fingertips, ConversionAndTheAreaEdge) {
    // Sixty distinct points in rows of seven, enough for the step of 17 that is passed below;
    // index 0, the candidate's place on the outline, is the tip (10, 10).
    std::vector<Morva_Point> outline;
    for (int k = 0; k < 60; ++k) outline.push_back({10 + k % 7, 10 + k / 7});
    outline[0] = {10, 10};
    std::vector<PlanarRecord> p(1);
    std::memset(p.data(), 0, sizeof(PlanarRecord));
    // Row by row, a pure shift: x + 5 and y - 3.
    const float H[9] = {1, 0, 5, 0, 1, -3, 0, 0, 1};
    std::memcpy(p[0].image_to_metric.H, H, sizeof H);
    const Morva_Rect rect{100, 50, 300, 250};
    const struct {
        const char* name;
        float x0;
        int rejected;
    } rows[] = {{"inside", 100, 0}, {"on the edge", 125, 0}, {"just outside", 125.01f, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PanelFinger f = At(0);
        f.tip_x = 10, f.tip_y = 10, f.tip_xf = 10, f.tip_yf = 10;
        f.samples[4] = {10, 10};
        f.samples[6] = {12, 13};  // others not found: (0, 0)
        // Only the left edge moves between the rows. The tip's panel x is 125, so x0 = 125 puts it
        // exactly on the edge, and 125.01 is the smallest step out.
        const float area[4] = {r.x0, 0, 400, 400};
        ConvertToNormalImageCoord(outline.data(), 60, &rect, 17, &f, &p[0], area, 2.0f, 0, 1);
        // 100 + 2 * 10 = 120 and 50 + 2 * 10 = 70, then 125 and 67 in panel units. These are
        // expected for the rejected row as well: the tip is converted before it is tested against
        // the area.
        EXPECT_EQ(f.tip_x, 120);
        EXPECT_EQ(f.tip_y, 70);
        EXPECT_FLOAT_EQ(f.panel_x, 125.0f);
        EXPECT_FLOAT_EQ(f.panel_y, 67.0f);
        EXPECT_EQ(int(f.flags & 1), r.rejected);
        if (!r.rejected) {
            // The sample (12, 13) becomes 100 + 24 = 124 and 50 + 26 = 76, and its panel x is 129.
            EXPECT_EQ(f.samples[6].x, 124);
            EXPECT_EQ(f.samples[6].y, 76);
            // A sample that was not found is converted like the others, so its (0, 0) turns into
            // the corner of the area and is no longer zero afterwards.
            EXPECT_EQ(f.samples[0].x, 100);
            EXPECT_EQ(f.samples[0].y, 50);
            EXPECT_FLOAT_EQ(f.panel_samples[6].x, 129.0f);
        } else {
            EXPECT_EQ(f.samples[6].x, 12) << "a rejected tip keeps finger-image samples";
        }
    }
}

// A finger whose tip is one pixel from the finger image's top border gives
// no candidate; two pixels in, it does.
TEST(Fingertips, TipNearTheBorder) {
    const struct {
        float length;
        int expected;
    } rows[] = {{238.0f, 0}, {237.0f, 1}};
    for (const auto& r : rows) {
        Scene s(finger_test::FingerMask(320, 240, {{160, 0, 16, r.length}}));
        s.Find();
        // Used only in the failure message; it stays at 1000 when no fingertip was found.
        int top = 1000;
        for (int i = 0; i < s.panel[0].finger_count; ++i)
            top = std::min(top, s.panel[0].fingers[i].tip_y);
        EXPECT_EQ(s.panel[0].finger_count, r.expected) << r.length << " top " << top;
    }
}

TEST(Fingertips, CleanupKeepsOrder) {
    std::vector<PlanarRecord> p(1);
    std::memset(p.data(), 0, sizeof(PlanarRecord));
    p[0].finger_count = 5;
    for (int i = 0; i < 5; ++i) {
        // The index serves as a name tag, so the test can tell which entries survived and in what
        // order.
        p[0].fingers[i].contour_index = i;
        // The odd entries are rejected, so 0, 2 and 4 must move up to the places 0, 1 and 2.
        p[0].fingers[i].flags = (i % 2) ? uint32_t(FINGER_REJECTED) : 0u;
    }
    CleanupFingers(&p[0]);
    ASSERT_EQ(p[0].finger_count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p[0].fingers[i].contour_index, 2 * i);
}

}  // namespace
}  // namespace orbel
