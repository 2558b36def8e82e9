// Region records against cv::connectedComponentsWithStats and cv::moments,
// fixtures with known values, clean-ups and the angular sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "label_reference.h"
#include "toolkit/regions/labelling.h"
#include "toolkit/regions/region_params.h"

using namespace orbel;

namespace {

// Relative float tolerance of one rounding of an exact value.
void ExpectClose(double got, double want, const char* what) {
    // The tolerance is relative above 1 and absolute below: 0.0002 for 200, but 0.000001 for 0.5.
    // One rounding to float is off by about 6e-8 of the value and fits easily.
    EXPECT_NEAR(got, want, 1e-6 * std::max(1.0, std::fabs(want))) << what;
}

// Labels a blob image with OpenCV, fills the records with our fill over the
// grey image, and compares each record with OpenCV's statistics and with the
// moments of the grey image masked to the region.
template <typename T>
void CompareWithOpenCv(int w, int h, uint32_t seed, bool with_box) {
    cv::Mat bin = ref::RandomBlobs(w, h, 0.45, seed);
    cv::Mat cvlab, stats, centroids;
    int n = cv::connectedComponentsWithStats(bin, cvlab, stats, centroids, 8, CV_32S) - 1;
    ASSERT_GT(n, 3);
    cv::Mat grey(h, w, sizeof(T) == 1 ? CV_8U : CV_16U);
    // The upper bound is exclusive, so the values span the full range of T, 0 to 255 or 0 to
    // 65535.
    cv::RNG(seed).fill(grey, cv::RNG::UNIFORM, 0, sizeof(T) == 1 ? 256 : 65536);
    const int stride = w + 5;
    std::vector<int32_t> lab(size_t(stride) * h, 0);
    std::vector<T> val(size_t(stride) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            lab[size_t(y) * stride + x] = cvlab.at<int32_t>(y, x);
            val[size_t(y) * stride + x] = grey.at<T>(y, x);
        }
    // Four spare records follow the n that are asked for, and all are filled with 0xab. A field
    // the fill leaves out, or a record it writes beyond n, shows up in the checks.
    std::vector<Morva_Region> items(n + 4);
    for (auto& r : items) std::memset(&r, 0xab, sizeof r);
    Morva_RegionList list{0, items.data()};
    Morva_Rect roi{0, 0, w - 1, h - 1};
    int32_t got;
    // This is an ordinary if, so both branches are compiled for both types. The casts make the
    // branch that is not taken compile as well.
    if (sizeof(T) == 1)
        got = Morva_GetRegionsParam(lab.data(), reinterpret_cast<const uint8_t*>(val.data()), w, h,
                                    stride, with_box ? &roi : nullptr, &list, n, 0, uint32_t(n));
    else
        got =
            Morva_GetRegionsParam16(lab.data(), reinterpret_cast<const uint16_t*>(val.data()), w, h,
                                    stride, with_box ? &roi : nullptr, &list, n, 0, uint32_t(n));
    ASSERT_EQ(got, n);
    ASSERT_EQ(list.count, n);
    // The inverted centroid and mean weigh a pixel by M minus its value, so M must be the maximum
    // of the type.
    const double M = sizeof(T) == 1 ? 255.0 : 65535.0;
    for (int i = 1; i <= n; ++i) {
        const Morva_Region& r = items[i - 1];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.label, i);
        EXPECT_EQ(r.area, stats.at<int>(i, cv::CC_STAT_AREA));
        EXPECT_EQ(r.box_min.x, stats.at<int>(i, cv::CC_STAT_LEFT));
        EXPECT_EQ(r.box_min.y, stats.at<int>(i, cv::CC_STAT_TOP));
        // OpenCV gives a width, while the record holds the last column inside the region: left 4
        // and width 3 give 6.
        EXPECT_EQ(r.box_max.x, r.box_min.x + stats.at<int>(i, cv::CC_STAT_WIDTH) - 1);
        EXPECT_EQ(r.box_max.y, r.box_min.y + stats.at<int>(i, cv::CC_STAT_HEIGHT) - 1);
        ExpectClose(r.cx, centroids.at<double>(i, 0), "cx");
        ExpectClose(r.cy, centroids.at<double>(i, 1), "cy");
        cv::Mat mask = cvlab == i;
        cv::Mat g64, inv64;
        grey.convertTo(g64, CV_64F);
        inv64 = M - g64;
        // Zeroing all pixels outside the region leaves its own sums in the moments: m00 is the sum
        // of the values, and m10 / m00 and m01 / m00 are the weighted centre.
        g64.setTo(0, ~mask);
        inv64.setTo(0, ~mask);
        cv::Moments mg = cv::moments(g64), mi = cv::moments(inv64);
        // With a sum of zero the quotient is undefined. What the record holds in that case is
        // tested in ZeroAndFullValuesFallBackToTheCentroid.
        if (mg.m00 > 0) {
            ExpectClose(r.gcx, mg.m10 / mg.m00, "gcx");
            ExpectClose(r.gcy, mg.m01 / mg.m00, "gcy");
        }
        if (mi.m00 > 0) {
            ExpectClose(r.icx, mi.m10 / mi.m00, "icx");
            ExpectClose(r.icy, mi.m01 / mi.m00, "icy");
        }
        ExpectClose(r.mean, mg.m00 / r.area, "mean");
        ExpectClose(r.mean_inv, mi.m00 / r.area, "mean_inv");
        // Row-span area by brute force.
        int span = 0;
        // For each row the distance from the first to the last pixel of the region counts, gaps
        // included: pixels at 3, 4 and 9 add 9 - 3 + 1 = 7.
        for (int y = 0; y < h; ++y) {
            int lo = -1, hi = -1;
            for (int x = 0; x < w; ++x)
                if (cvlab.at<int32_t>(y, x) == i) hi = x, lo = lo < 0 ? x : lo;
            if (lo >= 0) span += hi - lo + 1;
        }
        EXPECT_EQ(r.span_area, span);
        EXPECT_EQ(r.flags, 0u);
        for (uint32_t u : r.user) EXPECT_EQ(u, 0u);
    }
    // Records past the selection are untouched.
    Morva_Region junk;
    std::memset(&junk, 0xab, sizeof junk);
    EXPECT_EQ(std::memcmp(&items[n], &junk, sizeof junk), 0);
}

TEST(RegionParams, EightBitMatchesOpenCv) {
    // The first call passes no box and the second a box covering the whole image; both must give
    // the statistics of the full image.
    CompareWithOpenCv<uint8_t>(160, 120, 11, false);
    CompareWithOpenCv<uint8_t>(97, 61, 12, true);
}

TEST(RegionParams, SixteenBitMatchesOpenCv) {
    // Large values over large regions: float sums would drift, exact ones
    // round once.
    CompareWithOpenCv<uint16_t>(320, 240, 21, false);
    CompareWithOpenCv<uint16_t>(640, 480, 22, false);
}

TEST(RegionParams, OnePixelRegion) {
    const int w = 10, h = 9;
    std::vector<int32_t> lab(w * h, 0);
    std::vector<uint8_t> val(w * h, 0);
    lab[7 * w + 5] = 1;
    val[7 * w + 5] = 200;
    Morva_Region r[2];
    Morva_RegionList list{0, r};
    // The one pixel at (5, 7) is the centre under any weighting. Its inverted mean is 255 - 200 =
    // 55.
    ASSERT_EQ(Morva_GetRegionsParam(lab.data(), val.data(), w, h, 0, nullptr, &list, 2, 0, 2), 2);
    EXPECT_EQ(r[0].label, 1);
    EXPECT_FLOAT_EQ(r[0].cx, 5);
    EXPECT_FLOAT_EQ(r[0].cy, 7);
    EXPECT_FLOAT_EQ(r[0].gcx, 5);
    EXPECT_FLOAT_EQ(r[0].gcy, 7);
    EXPECT_FLOAT_EQ(r[0].icx, 5);
    EXPECT_FLOAT_EQ(r[0].icy, 7);
    EXPECT_FLOAT_EQ(r[0].mean, 200);
    EXPECT_FLOAT_EQ(r[0].mean_inv, 55);
    EXPECT_EQ(r[0].box_min.x, 5);
    EXPECT_EQ(r[0].box_min.y, 7);
    EXPECT_EQ(r[0].box_max.x, 5);
    EXPECT_EQ(r[0].box_max.y, 7);
    EXPECT_EQ(r[0].area, 1);
    EXPECT_EQ(r[0].span_area, 1);
    // Label 2 has no pixel: initial box and zeros.
    EXPECT_EQ(r[1].label, 2);
    EXPECT_EQ(r[1].area, 0);
    // The initial box is inverted, with the minimum at the image size and the maximum at 0, so the
    // first pixel found would replace it. Check the area before using the box of a record.
    EXPECT_EQ(r[1].box_min.x, w);
    EXPECT_EQ(r[1].box_min.y, h);
    EXPECT_EQ(r[1].box_max.x, 0);
    EXPECT_EQ(r[1].box_max.y, 0);
    EXPECT_EQ(r[1].cx, 0.0f);
}

TEST(RegionParams, ZeroAndFullValuesFallBackToTheCentroid) {
    const int w = 6, h = 4;
    std::vector<int32_t> lab(w * h, 0);
    std::vector<uint16_t> val(w * h, 0);
    // Region 1 covers columns 1 to 3 of row 1 with value 0, region 2 covers columns 2 to 4 of row
    // 2 with 65535. The grey weights of the first and the inverted weights of the second sum to
    // zero, so the plain centroid has to stand in.
    for (int x = 1; x < 4; ++x)
        lab[1 * w + x] = 1, lab[2 * w + x + 1] = 2, val[2 * w + x + 1] = 65535;
    Morva_Region r[2];
    Morva_RegionList list{0, r};
    ASSERT_EQ(Morva_GetRegionsParam16(lab.data(), val.data(), w, h, 0, nullptr, &list, 2, 0, 2), 2);
    EXPECT_FLOAT_EQ(r[0].gcx, r[0].cx);
    EXPECT_FLOAT_EQ(r[0].gcy, r[0].cy);
    EXPECT_FLOAT_EQ(r[0].mean, 0);
    EXPECT_FLOAT_EQ(r[1].icx, r[1].cx);
    EXPECT_FLOAT_EQ(r[1].icy, r[1].cy);
    EXPECT_FLOAT_EQ(r[1].mean_inv, 0);
}

TEST(RegionParams, RingSpanCountsTheHole) {
    // The drawing values 1 and 2 are used directly as labels. The ring encloses a hole, the 5x4
    // rectangle has none, so its area and span area are both 20.
    cv::Mat m = cv::Mat::zeros(30, 30, CV_8U);
    cv::circle(m, {15, 15}, 10, 1, 3);
    cv::rectangle(m, cv::Rect(2, 2, 5, 4), 2, cv::FILLED);
    std::vector<int32_t> lab(m.begin<uint8_t>(), m.end<uint8_t>());
    std::vector<uint8_t> val(900, 9);
    Morva_Region r[2];
    Morva_RegionList list{0, r};
    ASSERT_EQ(Morva_GetRegionsParam(lab.data(), val.data(), 30, 30, 30, nullptr, &list, 2, 0, 2),
              2);
    EXPECT_GT(r[0].span_area, r[0].area);
    EXPECT_EQ(r[1].area, 20);
    EXPECT_EQ(r[1].span_area, 20);
}

TEST(RegionParams, StrayLabelsAreIgnored) {
    const int w = 5, h = 1;
    // Labels -3, 0, 1, 4 (above the maximum 3), 3 (outside the selection 1..2)
    std::vector<int32_t> lab = {-3, 0, 1, 4, 3};
    std::vector<uint8_t> val(5, 1);
    Morva_Region r[3];
    std::memset(r, 0, sizeof r);
    r[2].area = 77;
    Morva_RegionList list{0, r};
    // Two records from offset 0 select labels 1 and 2, and 3 is the largest valid label. Label 3
    // is valid but not selected, so the 77 in the third record must survive.
    ASSERT_EQ(Morva_GetRegionsParam(lab.data(), val.data(), w, h, 0, nullptr, &list, 2, 0, 3), 2);
    EXPECT_EQ(r[0].area, 1);
    EXPECT_EQ(r[1].area, 0);
    EXPECT_EQ(r[2].area, 77);
    // An offset selection: records 1..2 get labels 2..3.
    ASSERT_EQ(Morva_GetRegionsParam(lab.data(), val.data(), w, h, 0, nullptr, &list, 2, 1, 3), 3);
    EXPECT_EQ(r[1].label, 2);
    EXPECT_EQ(r[2].label, 3);
    EXPECT_EQ(r[2].area, 1);
    EXPECT_EQ(r[2].box_min.x, 4);
}

TEST(RegionParams, SimpleFillMatchesTheFullOne) {
    cv::Mat bin = ref::RandomBlobs(120, 90, 0.5, 5);
    std::vector<int32_t> lab(120 * 90);
    int32_t n = 0;
    ASSERT_EQ(Morva_RegionLabeling8(bin.data, lab.data(), 120, 90, 0, nullptr, 0, UINT32_MAX, &n),
              0);
    std::vector<uint16_t> depth(120 * 90);
    std::mt19937 rng(3);
    for (auto& d : depth) d = uint16_t(rng());
    std::vector<Morva_Region> full(n), simple(n);
    Morva_RegionList lf{0, full.data()}, ls{0, simple.data()};
    ASSERT_EQ(Morva_GetRegionsParam16(lab.data(), depth.data(), 120, 90, 0, nullptr, &lf, n, 0, n),
              n);
    Morva_GetRegionsParam16Simple(lab.data(), depth.data(), 120, 90, 0, nullptr, &ls, n, 0, n);
    ASSERT_EQ(ls.count, n);
    for (int i = 0; i < n; ++i) {
        // Comparing whole records as bytes also demands that the fields the simple fill does not
        // compute, such as the weighted centres and the span area, are zero.
        Morva_Region want;
        std::memset(&want, 0, sizeof want);
        want.label = full[i].label;
        want.cx = full[i].cx, want.cy = full[i].cy, want.mean = full[i].mean;
        want.box_min = full[i].box_min, want.box_max = full[i].box_max;
        want.area = full[i].area;
        EXPECT_EQ(std::memcmp(&simple[i], &want, sizeof want), 0) << i;
    }
}

// Four regions, records 0 and 2 rejected.
struct CleanupFixture : testing::Test {
    std::vector<int32_t> lab = {1, 1, 0, 2, 3, 3, 0, 4, 9, -2};
    // items must be declared before list, because members are initialised in that order and list
    // takes the address of its data.
    std::vector<Morva_Region> items = std::vector<Morva_Region>(4);
    Morva_RegionList list{4, items.data()};
    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            std::memset(&items[i], 0, sizeof items[i]);
            items[i].label = i + 1;
            items[i].area = 10 * (i + 1);
            items[i].user[0] = 100u + i;
        }
        items[0].flags = items[2].flags = MORVA_REGION_REJECTED;
    }
};

TEST_F(CleanupFixture, FastKeepsWordsAndOrder) {
    // The kept records move to the front with their old labels 2 and 4. The label image is not
    // passed in, so it still matches them.
    Morva_CleanupRegionsFast(&list);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(items[0].label, 2);
    EXPECT_EQ(items[0].area, 20);
    EXPECT_EQ(items[1].label, 4);
    EXPECT_EQ(items[1].user[0], 103u);
}

TEST_F(CleanupFixture, RelabelsTheImage) {
    // Here the records are renumbered and the image follows: 2 becomes 1, 4 becomes 2, and the
    // pixels of the rejected labels 1 and 3 become background.
    EXPECT_EQ(Morva_CleanupRegions(lab.data(), 10, 1, 0, nullptr, &list), 2);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(items[0].label, 1);
    EXPECT_EQ(items[0].area, 20);
    EXPECT_EQ(items[1].label, 2);
    // Labels 9 and -2 lie outside the list: background.
    EXPECT_EQ(lab, (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 0, 2, 0, 0}));
}

TEST_F(CleanupFixture, RefusedArgumentsChangeNothing) {
    std::vector<int32_t> before = lab;
    // Corners are inclusive, so x1 = 10 is one column past the end of a width of 10.
    Morva_Rect bad{0, 0, 10, 0};
    EXPECT_EQ(Morva_CleanupRegions(lab.data(), 10, 1, 0, &bad, &list), MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(Morva_CleanupRegions(nullptr, 10, 1, 0, nullptr, &list), MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(Morva_CleanupRegions(lab.data(), 10, 1, 0, nullptr, nullptr), MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(lab, before);
    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(items[1].label, 2);
    std::vector<uint8_t> val(10);
    EXPECT_EQ(Morva_GetRegionsParam(lab.data(), val.data(), 10, 1, 0, nullptr, &list, -1, 0, 4),
              MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(Morva_GetRegionsParam(lab.data(), nullptr, 10, 1, 0, nullptr, &list, 2, 0, 4),
              MORVA_INCOMPLETE_DATA);
    // The buffers hold 10 entries, so a width of 70000 has to be refused before any pixel is read.
    EXPECT_EQ(Morva_GetRegionsParam(lab.data(), val.data(), 70000, 1, 0, nullptr, &list, 2, 0, 4),
              MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(items[1].area, 20);
}

TEST(RegionSort, CompassPoints) {
    // Right, below, left, above the common centre (image coordinates).
    const float pos[4][2] = {{20, 10}, {10, 20}, {0, 10}, {10, 0}};
    Morva_Region r[4];
    for (int i = 0; i < 4; ++i) {
        std::memset(&r[i], 0, sizeof r[i]);
        r[i].label = i + 1;
        r[i].gcx = pos[i][0], r[i].gcy = pos[i][1];
    }
    Morva_RegionList list{4, r};
    ASSERT_EQ(Morva_AngularRegionSortGW(&list), 0);
    EXPECT_EQ(r[0].label, 4);  // above, -pi/2
    EXPECT_EQ(r[1].label, 1);  // right, 0
    EXPECT_EQ(r[2].label, 2);  // below, pi/2
    EXPECT_EQ(r[3].label, 3);  // left, pi
}

TEST(RegionSort, MatchesStableSortOnAtan2) {
    std::mt19937 rng(8);
    for (int t = 0; t < 50; ++t) {
        int n = 1 + int(rng() % 60);
        std::vector<Morva_Region> r(n);
        for (int i = 0; i < n; ++i) {
            std::memset(&r[i], 0, sizeof r[i]);
            r[i].label = i;
            // Coarse grid: many equal angles, whose order must be kept.
            r[i].gcx = float(int(rng() % 7)), r[i].gcy = float(int(rng() % 7));
        }
        // The sum is kept in long double and rounded to float once. The centre has to agree with
        // the one the sort uses, since a small shift could change the order of nearly equal
        // angles.
        long double sx = 0, sy = 0;
        for (auto& x : r) sx += x.gcx, sy += x.gcy;
        float cx = float(sx / n), cy = float(sy / n);
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        // The expected order is worked out on indices before the sort moves the records. As label
        // holds the original index, it can be compared with order directly afterwards.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return std::atan2(r[a].gcy - cy, r[a].gcx - cx) <
                   std::atan2(r[b].gcy - cy, r[b].gcx - cx);
        });
        Morva_RegionList list{n, r.data()};
        ASSERT_EQ(Morva_AngularRegionSortGW(&list), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(r[i].label, order[i]) << t << " " << i;
    }
    EXPECT_EQ(Morva_AngularRegionSortGW(nullptr), MORVA_INVALID_ARGUMENT);
}

}  // namespace
