// Boundary tracing against cv::findContours, contour measures against
// naive references, quadrilateral areas against cv::contourArea, sorts
// against std::stable_sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "label_reference.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"

using namespace orbel;

namespace {

// Checks contour tracing, contour measures, quadrilateral search and the in-place sorts, either
// against OpenCV and standard library results or against answers worked out by hand. The tracing
// tests build a label image, walk one label through Trace32, and compare the points with the walks
// that only count, take a bounding box or read 8-bit labels. The randomised tests seed their
// generators with constants, so a failing round can be repeated. Several routines rearrange their
// input, so these tests keep an untouched copy or rebuild the data before comparing.
const double kPi = 3.14159265358979323846;

// Traces one label into a generously sized buffer and trims it to the returned count. A negative
// count, which the extraction gives when the buffer is too small, is recorded as a failure and
// clamped to 0, so the caller gets an empty contour instead of a huge resize.
std::vector<Morva_Point> Trace32(const std::vector<int32_t>& lab, int w, int h, int label,
                                 const Morva_Point* bmin = nullptr,
                                 const Morva_Point* bmax = nullptr) {
    std::vector<Morva_Point> pts(size_t(w) * h * 2 + 4);
    int32_t n = Morva_ContourExtraction32(lab.data(), w, h, bmin, bmax, label, pts.data(),
                                          int32_t(pts.size()));
    EXPECT_GE(n, 0);
    pts.resize(size_t(std::max(n, 0)));
    return pts;
}

// Every region of random blob images: the traced pixels are exactly the
// outer boundary OpenCV finds, and the length-only walk agrees.
TEST(ContourTrace, MatchesFindContoursOnRandomBlobs) {
    for (int t = 0; t < 12; ++t) {
        int w = 40 + t * 7, h = 30 + t * 5;
        // Density rises from 0.3 to 0.575 and blur from 1.0 to 3.2 over the twelve images, so the
        // regions range from scattered specks to large merged blobs.
        cv::Mat bin = ref::RandomBlobs(w, h, 0.3 + 0.025 * t, 300 + t, 1.0 + 0.2 * t);
        std::vector<int32_t> lab(size_t(w) * h);
        int32_t n = 0;
        // The limits 0 and UINT32_MAX drop no region, so each label from 1 to n has at least one
        // pixel and the loop below never meets an empty mask.
        ASSERT_EQ(Morva_RegionLabeling8(bin.data, lab.data(), w, h, 0, nullptr, 0, UINT32_MAX, &n),
                  0);
        // Narrowing keeps only the low byte of a label, which is why the 8-bit calls below are
        // limited to labels under 256.
        std::vector<uint8_t> lab8(lab.begin(), lab.end());
        for (int l = 1; l <= n; ++l) {
            cv::Mat mask(h, w, CV_8U);
            // The flat index is valid because a freshly allocated Mat has no gaps between its
            // rows.
            for (int i = 0; i < w * h; ++i) mask.data[i] = lab[i] == l;
            std::vector<std::vector<cv::Point>> cs;
            // RETR_EXTERNAL leaves out the borders of holes and CHAIN_APPROX_NONE keeps each
            // border pixel, so the result can be compared pixel by pixel. One 8-connected region
            // has exactly one such contour.
            cv::findContours(mask, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
            ASSERT_EQ(cs.size(), 1u);
            // Sets ignore the starting pixel and the direction of the walk, which may differ
            // between the two tracers. They also hide repeated pixels, so the sizes are compared
            // separately below.
            std::set<std::pair<int, int>> want, got;
            for (auto& p : cs[0]) want.insert({p.x, p.y});
            auto pts = Trace32(lab, w, h, l);
            for (auto& p : pts) got.insert({p.x, p.y});
            ASSERT_EQ(got, want) << "image " << t << " label " << l;
            ASSERT_EQ(int(pts.size()), int(cs[0].size())) << "image " << t << " label " << l;
            ASSERT_EQ(Morva_ContourLength32(lab.data(), w, h, nullptr, nullptr, l),
                      int32_t(pts.size()));
            // With the region's bounding box: same walk.
            cv::Rect r = cv::boundingRect(cs[0]);
            // Both box corners are inclusive, hence the -1: a rectangle at x = 3 with width 4
            // covers columns 3 to 6.
            Morva_Point bmin{r.x, r.y}, bmax{r.x + r.width - 1, r.y + r.height - 1};
            auto boxed = Trace32(lab, w, h, l, &bmin, &bmax);
            ASSERT_EQ(boxed.size(), pts.size());
            // Order matters here, unlike in the comparison with OpenCV: the box may only narrow
            // the search, not change the start or the direction.
            for (size_t i = 0; i < pts.size(); ++i)
                ASSERT_TRUE(boxed[i].x == pts[i].x && boxed[i].y == pts[i].y);
            if (l < 256) {
                // Two entries beyond the contour length are needed, since a buffer with only one
                // spare entry is reported as too small.
                std::vector<Morva_Point> p8(pts.size() + 2);
                ASSERT_EQ(Morva_ContourExtraction8(lab8.data(), w, h, nullptr, nullptr, l,
                                                   p8.data(), int32_t(p8.size())),
                          int32_t(pts.size()));
                ASSERT_EQ(Morva_ContourLength8(lab8.data(), w, h, nullptr, nullptr, l),
                          int32_t(pts.size()));
            }
        }
    }
}

// A small picture drawn as text, where '1' marks the region, with its expected walk. The rows must
// be at least as long as the first one, which sets the width.
struct Fixture {
    const char* name;
    std::vector<const char*> rows;
    std::vector<std::pair<int, int>> want;  // the contour, in order
};

// The walk starts at the first region pixel in raster order and runs clockwise on screen, y
// pointing down. The return to the start is not listed, but a pixel passed twice is: the line of
// three goes out to (2,0) and comes back through (1,0), giving four points from three pixels.
TEST(ContourTrace, SmallShapes) {
    const Fixture cases[] = {
        {"lone pixel", {"...", ".1.", "..."}, {{1, 1}}},
        {"2x1", {"11"}, {{0, 0}, {1, 0}}},
        {"line of three", {"111"}, {{0, 0}, {1, 0}, {2, 0}, {1, 0}}},
        {"2x2", {"11", "11"}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {"diagonal", {"1.", ".1"}, {{0, 0}, {1, 1}}},
    };
    for (auto& c : cases) {
        int h = int(c.rows.size()), w = int(strlen(c.rows[0]));
        std::vector<int32_t> lab(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) lab[y * w + x] = c.rows[y][x] == '1' ? 7 : 0;
        auto pts = Trace32(lab, w, h, 7);
        ASSERT_EQ(pts.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < pts.size(); ++i) {
            EXPECT_EQ(pts[i].x, c.want[i].first) << c.name << " " << i;
            EXPECT_EQ(pts[i].y, c.want[i].second) << c.name << " " << i;
        }
    }
}

TEST(ContourTrace, MissingLabelsAndRefusedArguments) {
    // As a 3 x 3 image this puts label 3 at (1,0) and (2,0), and label 5 at (0,2).
    std::vector<int32_t> lab = {0, 3, 3, 0, 0, 0, 5, 0, 0};
    Morva_Point pts[8];
    EXPECT_EQ(Morva_ContourExtraction32(lab.data(), 3, 3, nullptr, nullptr, 4, pts, 8), 0);
    // Label 0 is present in the image but counts as background, so it yields no contour.
    EXPECT_EQ(Morva_ContourExtraction32(lab.data(), 3, 3, nullptr, nullptr, 0, pts, 8), 0);
    // The box covers only the bottom row, so label 3 in the top row is not found.
    Morva_Point bmin{0, 2}, bmax{2, 2};
    EXPECT_EQ(Morva_ContourExtraction32(lab.data(), 3, 3, &bmin, &bmax, 3, pts, 8), 0);
    // Column 3 lies outside an image of width 3. The call returns 0 even though label 5 lies
    // within the box, so a box reaching past the image is refused rather than clipped.
    Morva_Point outside{3, 2};
    EXPECT_EQ(Morva_ContourExtraction32(lab.data(), 3, 3, &bmin, &outside, 5, pts, 8), 0);
    // Refused arguments return 0, the same value as a missing label, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(Morva_ContourExtraction32(nullptr, 3, 3, nullptr, nullptr, 3, pts, 8), 0);
    EXPECT_EQ(Morva_ContourExtraction32(lab.data(), 3, 3, nullptr, nullptr, 3, pts, 0), 0);
    EXPECT_EQ(Morva_ContourLength32(lab.data(), 0, 3, nullptr, nullptr, 3), 0);
    // 8-bit labels: a label whose low byte is 0 finds nothing, not background.
    std::vector<uint8_t> lab8 = {0, 0, 1, 1};
    // 256 and 512 both have a zero low byte. Label 257 has low byte 1 and matches the two pixels
    // in the bottom row.
    EXPECT_EQ(Morva_ContourExtraction8(lab8.data(), 2, 2, nullptr, nullptr, 256, pts, 8), 0);
    EXPECT_EQ(Morva_ContourLength8(lab8.data(), 2, 2, nullptr, nullptr, 512), 0);
    EXPECT_EQ(Morva_ContourExtraction8(lab8.data(), 2, 2, nullptr, nullptr, 257, pts, 8), 2);
}

TEST(ContourTrace, CapacityBoundary) {
    cv::Mat m = cv::Mat::zeros(20, 20, CV_8U);
    cv::circle(m, {10, 10}, 6, 1, cv::FILLED);
    std::vector<int32_t> lab(m.begin<uint8_t>(), m.end<uint8_t>());
    int32_t n = Morva_ContourLength32(lab.data(), 20, 20, nullptr, nullptr, 1);
    ASSERT_GT(n, 8);
    // No pixel has negative coordinates, so -9 marks entries that were never written.
    std::vector<Morva_Point> pts(size_t(n) + 2, Morva_Point{-9, -9});
    EXPECT_EQ(Morva_ContourExtraction32(lab.data(), 20, 20, nullptr, nullptr, 1, pts.data(), n + 2),
              n);
    // One entry less than the call above. The walk has to stop and return the negated number of
    // points the buffer holds.
    std::vector<Morva_Point> small(size_t(n) + 2, Morva_Point{-9, -9});
    EXPECT_EQ(
        Morva_ContourExtraction32(lab.data(), 20, 20, nullptr, nullptr, 1, small.data(), n + 1),
        -(n + 1));
    // The buffer holds the first points of the walk and nothing past it.
    for (int i = 0; i < n + 1; ++i) EXPECT_TRUE(small[i].x == pts[i].x && small[i].y == pts[i].y);
    // This entry lies just past the capacity passed in, so it must still hold the marker.
    EXPECT_EQ(small[n + 1].x, -9);
}

TEST(ContourAngles, SquareAndNotch) {
    std::vector<int32_t> lab(49, 0);
    for (int y = 1; y <= 5; ++y)
        for (int x = 1; x <= 5; ++x) lab[y * 7 + x] = 1;
    // The border of a 5 x 5 square has 4 * 5 - 4 = 16 pixels.
    auto pts = Trace32(lab, 7, 7, 1);
    ASSERT_EQ(pts.size(), 16u);
    std::vector<float> a(pts.size());
    // The angle at each point is taken between the points two steps before and two steps after it.
    Morva_Contour2Angles(pts.data(), 16, 2, a.data());
    for (size_t i = 0; i < pts.size(); ++i) {
        bool cx = pts[i].x == 1 || pts[i].x == 5, cy = pts[i].y == 1 || pts[i].y == 5;
        bool mid = pts[i].x == 3 || pts[i].y == 3;
        // At (2,1) the two neighbours are (1,2) and (4,1), giving directions (-1,1) and (2,0),
        // which are 135 degrees apart. At a side's middle both neighbours lie on the same side, so
        // the angle is straight.
        double want = cx && cy ? kPi / 2 : mid ? kPi : 3 * kPi / 4;
        EXPECT_NEAR(a[i], want, 1e-6) << pts[i].x << "," << pts[i].y;
    }
    // A notch one pixel wide and two deep in the top side.
    lab[1 * 7 + 3] = 0;
    lab[2 * 7 + 3] = 0;
    pts = Trace32(lab, 7, 7, 1);
    a.resize(pts.size());
    Morva_Contour2Angles(pts.data(), int32_t(pts.size()), 1, a.data());
    bool seen = false;
    for (size_t i = 0; i < pts.size(); ++i)
        if (pts[i].x == 3 && pts[i].y == 3) {
            // With a step of 1 the neighbours of the notch's bottom pixel are (2,2) and (4,2), 90
            // degrees apart across the gap. The angle is measured through the region, so it is 360
            // - 90 = 270 degrees.
            EXPECT_NEAR(a[i], 3 * kPi / 2, 1e-6);
            seen = true;
        }
    // Without this the test would pass even if the walk never reached the bottom of the notch.
    EXPECT_TRUE(seen);
}

TEST(ContourMeasures, DistancesAndSmoothingAgainstNaive) {
    std::mt19937 rng(4);
    for (int t = 0; t < 20; ++t) {
        int n = 1 + int(rng() % 50);
        std::vector<Morva_Point> pts(n);
        for (auto& p : pts) p = {int32_t(rng() % 100), int32_t(rng() % 100)};
        // The fractional centre never coincides with an integer point: the squared distance is at
        // least 0.25 + 0.0625, so the division by the largest one is defined even for n = 1.
        const float c[2] = {40.5f, 61.25f};
        std::vector<float> d(n), dn(n), di(n);
        // The first flag divides by the largest distance and the second turns the result into 1
        // minus it. The second has no effect alone: with 0 and 1 the plain squared distances are
        // expected.
        Morva_Contour2DistanceSquared(pts.data(), n, c, 0, 1, d.data());
        Morva_Contour2DistanceSquared(pts.data(), n, c, 1, 0, dn.data());
        Morva_Contour2DistanceSquared(pts.data(), n, c, 1, 1, di.data());
        double largest = 0;
        for (int i = 0; i < n; ++i) {
            double want = std::pow(pts[i].x - c[0], 2) + std::pow(pts[i].y - c[1], 2);
            EXPECT_NEAR(d[i], want, 1e-3);
            largest = std::max(largest, want);
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(dn[i], d[i] / largest, 1e-6);
            EXPECT_NEAR(di[i], 1 - d[i] / largest, 1e-6);
        }
        std::vector<float> in(n), out(n);
        for (auto& v : in) v = float(rng() % 6283) / 1000.0f;
        // A half width of n - 1 makes a window of 2n - 1 samples, so values are counted more than
        // once as the window wraps around the contour.
        for (int h : {0, 1, n / 2, n - 1}) {
            Morva_LowpassAngles(in.data(), n, h, out.data());
            for (int i = 0; i < n; ++i) {
                double s = 0;
                // The remainder of a negative number is negative in C++, so n is added before the
                // second one: for n = 5 and i + j = -1 this gives -1, then 4. Samples are averaged
                // as plain numbers, with no wrap at a full turn.
                for (int j = -h; j <= h; ++j) s += in[((i + j) % n + n) % n];
                EXPECT_NEAR(out[i], s / (2 * h + 1), 1e-4) << n << " " << h << " " << i;
            }
        }
    }
}

TEST(Quadrilateral, AreasAgainstContourArea) {
    // A null index array means the four corners are used in the order stored.
    const Morva_Point2f unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    EXPECT_NEAR(Morva_QuadrilateralArea(unit, nullptr), 1.0f, 1e-6);
    const Morva_Point2f trap[4] = {{0, 0}, {4, 0}, {3, 2}, {1, 2}};
    EXPECT_NEAR(Morva_QuadrilateralArea(trap, nullptr), 6.0f, 1e-5);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (int t = 0; t < 200; ++t) {
        // Convex: four angles in order around a centre, random radii.
        double a[4];
        for (double& x : a) x = u(rng) * 2 * kPi;
        // Sorting the angles puts the corners in order around the centre, so the edges do not
        // cross.
        std::sort(a, a + 4);
        double pts[8];
        Morva_Point2f pf[4];
        std::vector<cv::Point2f> poly;
        for (int j = 0; j < 4; ++j) {
            double r = 5 + 50 * u(rng);
            pts[2 * j] = 100 + r * std::cos(a[j]), pts[2 * j + 1] = 80 + r * std::sin(a[j]);
            pf[j] = {float(pts[2 * j]), float(pts[2 * j + 1])};
            poly.push_back({pf[j].x, pf[j].y});
        }
        double want = cv::contourArea(poly);
        // Near-degenerate quadrilaterals are skipped.
        if (want < 1) continue;
        // The peer works on the float corners; the double member on the
        // exact ones, the float member in float arithmetic.
        double pts_f[8];
        // Widening the float corners gives the double routine the same coordinates contourArea
        // received, which is what permits a relative tolerance of 1e-9.
        for (int j = 0; j < 4; ++j) pts_f[2 * j] = pf[j].x, pts_f[2 * j + 1] = pf[j].y;
        EXPECT_NEAR(Morva_QuadrilateralAread(pts_f, nullptr), want, 1e-9 * want + 1e-9);
        EXPECT_NEAR(Morva_QuadrilateralArea(pf, nullptr), want, 1e-3 * want + 1e-2);
        // Starting at another corner keeps the same cycle of edges, so the area must not change.
        const int32_t rot[4] = {1, 2, 3, 0};
        EXPECT_NEAR(Morva_QuadrilateralAread(pts_f, rot), want, 1e-9 * want + 1e-9);
    }
}

TEST(Quadrilateral, BestIsALocalMaximum) {
    std::mt19937 rng(6);
    for (int t = 0; t < 30; ++t) {
        int n = 4 + int(rng() % 30);
        std::vector<Morva_Point2f> pts(n);
        // Points of an ellipse-like outline, in contour order.
        for (int i = 0; i < n; ++i) {
            double a = 2 * kPi * i / n;
            pts[i] = {float(50 + 30 * std::cos(a) + int(rng() % 5)),
                      float(40 + 18 * std::sin(a) + int(rng() % 5))};
        }
        std::vector<int32_t> idx(n);
        std::iota(idx.begin(), idx.end(), 0);
        // Index 0 stays in front while the others are shuffled, so the search starts from varying
        // corners.
        std::shuffle(idx.begin() + 1, idx.end(), rng);
        std::vector<int32_t> start = idx;
        // The index array is rearranged in place: the first four entries become the chosen corners
        // and the remaining ones are the unused candidates.
        float best = Morva_BestQuadrilateral(pts.data(), n, idx.data());
        std::vector<int32_t> sorted = idx;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, [&] {
            std::vector<int32_t> v(n);
            std::iota(v.begin(), v.end(), 0);
            return v;
        }()) << "still a permutation";
        EXPECT_TRUE(std::is_sorted(idx.begin(), idx.begin() + 4));
        // The corners now run in contour order, so the area is the same up to
        // the rounding of another starting corner.
        EXPECT_NEAR(best, Morva_QuadrilateralArea(pts.data(), idx.data()), 1e-5 * best);
        // No single exchange of a corner with a candidate enlarges the area.
        for (int p = 0; p < 4; ++p)
            for (int i = 4; i < n; ++i) {
                // A fresh copy for each trial ensures that exactly one corner differs from the
                // result. With n = 4 there are no candidates and the loop does not run.
                std::vector<int32_t> q(idx.begin(), idx.begin() + 4);
                q[p] = idx[i];
                EXPECT_LE(Morva_QuadrilateralArea(pts.data(), q.data()), best * (1 + 1e-6f) + 1e-3f)
                    << t;
            }
    }
    const Morva_Point2f four[4] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    // With four points there is nothing to choose, but the corners are still put into contour
    // order.
    int32_t idx4[4] = {3, 0, 1, 2};
    EXPECT_NEAR(Morva_BestQuadrilateral(four, 4, idx4), 4.0f, 1e-5);
    EXPECT_EQ(std::vector<int32_t>(idx4, idx4 + 4), (std::vector<int32_t>{0, 1, 2, 3}));
    // Fewer than four points, or an index outside the point array as in the next case, returns -1;
    // the entries checked afterwards are unchanged.
    int32_t idx3[3] = {2, 1, 0};
    EXPECT_EQ(Morva_BestQuadrilateral(four, 3, idx3), -1.0f);
    EXPECT_EQ(idx3[0], 2);
    int32_t bad[4] = {0, 1, 2, 9};
    EXPECT_EQ(Morva_BestQuadrilateral(four, 4, bad), -1.0f);
    EXPECT_EQ(bad[3], 9);
}

TEST(AngularSort, CompassPoints) {
    Morva_Point2f p[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    int32_t perm[4];
    float ang[4];
    ASSERT_EQ(Morva_AngularSortf(p, 4, ang, perm), 0);
    // The centroid is the origin, so the angles in input order are 0, 90, 180 and -90 degrees.
    // Each entry of perm is the original index of the point now in that place, hence 3 comes
    // first.
    EXPECT_EQ(std::vector<int32_t>(perm, perm + 4), (std::vector<int32_t>{3, 0, 1, 2}));
    EXPECT_FLOAT_EQ(p[0].y, -1);
    EXPECT_NEAR(ang[0], -kPi / 2, 1e-6);
    EXPECT_NEAR(ang[3], kPi, 1e-6);
}

// All three members against std::stable_sort of atan2 around the centroid,
// with coarse coordinates so that equal angles occur.
TEST(AngularSort, MatchesStableSort) {
    std::mt19937 rng(7);
    for (int t = 0; t < 60; ++t) {
        int n = 1 + int(rng() % 40);
        std::vector<Morva_Point> pi(n);
        for (auto& p : pi) p = {int32_t(rng() % 9) - 4, int32_t(rng() % 9) - 4};
        std::vector<Morva_Point2f> pf(n);
        std::vector<double> pd(2 * n);
        for (int i = 0; i < n; ++i) {
            pf[i] = {float(pi[i].x), float(pi[i].y)};
            pd[2 * i] = pi[i].x, pd[2 * i + 1] = pi[i].y;
        }
        double sx = 0, sy = 0;
        for (auto& p : pi) sx += p.x, sy += p.y;
        // Single and double precision each get their own centroid and reference order, because
        // rounding can turn a tie in one into a difference in the other.
        float cxf = float(sx / n), cyf = float(sy / n);
        double cxd = sx / n, cyd = sy / n;
        std::vector<int> of(n), od(n);
        std::iota(of.begin(), of.end(), 0);
        std::iota(od.begin(), od.end(), 0);
        auto af = [&](int i) { return std::atan2(float(pi[i].y) - cyf, float(pi[i].x) - cxf); };
        auto ad = [&](int i) { return std::atan2(pi[i].y - cyd, pi[i].x - cxd); };
        // Points with equal angles keep their input order, so the permutation is fully determined
        // and can be compared entry by entry.
        std::stable_sort(of.begin(), of.end(), [&](int a, int b) { return af(a) < af(b); });
        std::stable_sort(od.begin(), od.end(), [&](int a, int b) { return ad(a) < ad(b); });
        std::vector<int32_t> perm_f(n), perm_d(n), perm_i(n);
        std::vector<float> ang(n);
        ASSERT_EQ(Morva_AngularSortf(pf.data(), n, ang.data(), perm_f.data()), 0);
        ASSERT_EQ(Morva_AngularSortd(pd.data(), n, nullptr, perm_d.data()), 0);
        // The sort moves the points themselves, and pi must stay in input order for the
        // comparisons below.
        std::vector<Morva_Point> sorted_i = pi;
        ASSERT_EQ(Morva_AngularSorti(sorted_i.data(), n, nullptr, perm_i.data()), 0);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(perm_f[i], of[i]) << t;
            // The integer version is held to the single-precision order, not the double one.
            ASSERT_EQ(perm_i[i], of[i]) << t;
            ASSERT_EQ(perm_d[i], od[i]) << t;
            ASSERT_EQ(pf[i].x, float(pi[of[i]].x));
            ASSERT_EQ(sorted_i[i].y, pi[of[i]].y);
            ASSERT_EQ(pd[2 * i + 1], double(pi[od[i]].y));
            // Exact equality requires the routine to compute its angles in the same float
            // arithmetic as af.
            ASSERT_EQ(ang[i], af(of[i]));
        }
        // Without any caller arrays the points are sorted the same way.
        std::vector<Morva_Point2f> pf2(n);
        // Rebuilt from pi because pf has already been sorted.
        for (int i = 0; i < n; ++i) pf2[i] = {float(pi[i].x), float(pi[i].y)};
        ASSERT_EQ(Morva_AngularSortf(pf2.data(), n, nullptr, nullptr), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(pf2[i].x, pf[i].x);
    }
    // A null pointer is accepted when there are no points, but not with a positive count; a
    // negative count is refused as well.
    EXPECT_EQ(Morva_AngularSortf(nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Morva_AngularSortf(nullptr, 3, nullptr, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_AngularSorti(nullptr, -1, nullptr, nullptr), MORVA_INVALID_ARGUMENT);
}

TEST(AscendingSort, MatchesStdSort) {
    std::mt19937 rng(9);
    for (int n : {0, 1, 2, 17, 100}) {
        std::vector<int32_t> vi(n);
        // Only 21 different values can occur, so the run with 100 elements must contain
        // duplicates.
        for (auto& v : vi) v = int32_t(rng() % 21) - 10;
        // Small integers convert exactly to float and double, so one sorted integer list serves as
        // the reference for all three types. The copies are made before vi is sorted in place.
        std::vector<float> vf(vi.begin(), vi.end());
        std::vector<double> vd(vi.begin(), vi.end());
        std::vector<int32_t> want = vi;
        std::sort(want.begin(), want.end());
        Morva_SortAsci(vi.data(), n);
        Morva_SortAscf(vf.data(), n);
        Morva_SortAscd(vd.data(), n);
        EXPECT_EQ(vi, want);
        EXPECT_EQ(vf, std::vector<float>(want.begin(), want.end()));
        EXPECT_EQ(vd, std::vector<double>(want.begin(), want.end()));
    }
}

}  // namespace
