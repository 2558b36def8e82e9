// Reference fiducial corners and the header homography on rendered headers
// (every length from 3 to 31 bytes, any rotation, 3 to 8 pixels a module,
// a perspective tilt, the triplet given from either end): the byte count and
// the code are read, the homography lies close to the true one and agrees
// with cv::findHomography on the same points; gross outliers are removed;
// the length estimate's formula cases and its degenerate inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "planar/header_code.h"
#include "planar/records.h"
#include "planar/ref_fiducials.h"
#include "tests/planar/header_fixture.h"
#include "toolkit/base/error.h"
#include "toolkit/regions/labelling.h"
#include "toolkit/regions/region_params.h"

using namespace orbel;
using namespace orbel_test;

namespace {

struct Labelled {
    std::vector<int32_t> labels;
    std::vector<Morva_Region> items;
    Morva_RegionList list{0, nullptr};
};

Labelled Label(const Frame& f) {
    Labelled l;
    l.labels.assign(f.binary.size(), 0);
    int32_t count = 0;
    EXPECT_EQ(Morva_RegionLabeling8(f.binary.data(), l.labels.data(), f.width, f.height, 0, nullptr,
                                    1, 1u << 30, &count),
              MORVA_OK);
    l.items.resize(std::max(count, 1));
    l.list = {0, l.items.data()};
    Morva_GetRegionsParam(l.labels.data(), f.grey.data(), f.width, f.height, 0, nullptr, &l.list,
                          count, 0, static_cast<uint32_t>(count));
    return l;
}

Morva_Point2f Map(const float* H, Morva_Point2f p) {
    Morva_Point2f q;
    Morva_ApplyHomography(&p.x, H, &q.x, 1, 0);
    return q;
}

// The region nearest to the image of header point p.
int32_t Nearest(const Labelled& l, const float* H, Morva_Point2f p) {
    const Morva_Point2f q = Map(H, p);
    int32_t best = -1;
    float bd = 1e30f;
    for (int32_t i = 0; i < l.list.count; ++i) {
        const float dx = l.items[i].gcx - q.x, dy = l.items[i].gcy - q.y;
        if (dx * dx + dy * dy < bd) {
            bd = dx * dx + dy * dy;
            best = i;
        }
    }
    return best;
}

std::unique_ptr<PlanarRecord> NewRecord() {
    std::unique_ptr<PlanarRecord> r(new PlanarRecord);
    std::memset(r.get(), 0, sizeof(PlanarRecord));
    return r;
}

struct Outcome {
    int32_t rc = -99, bytes = -1, swapped = -1;
    std::vector<uint8_t> code;
    float centre_error = 1e9f;  // pixels, largest over the three fiducial centres
    float module_error = 1e9f;  // pixels, largest over the code modules' centres
    float H[9] = {};
};

// Renders a header, finds the three fiducial regions, and runs the corner
// search and the code reading through them.
Outcome RenderAndRead(const HeaderSpec& spec, const std::vector<uint8_t>& bytes, float px,
                      float angle, float tilt, bool reversed) {
    const int n = spec.n;
    const float L = 4.0f * n + 18;
    const float ca = std::fabs(std::cos(angle)), sa = std::fabs(std::sin(angle));
    // The tilt enlarges the near end by up to 1 / (1 - tilt / 2).
    const float grow = 1.0f / (1.0f - tilt / 2);
    const int width = static_cast<int>((L * ca + 4 * sa) * px * grow) + 30;
    const int height = static_cast<int>((L * sa + 4 * ca) * px * grow) + 30;
    float H[9];
    Perspective(n, px, angle, width / 2.0f, height / 2.0f, tilt, H);
    const Frame f = RenderHeader(bytes, n, H, width, height);
    const Labelled l = Label(f);
    int32_t triplet[3];
    for (int fid = 0; fid < 3; ++fid) {
        triplet[reversed ? 2 - fid : fid] =
            Nearest(l, H, {static_cast<float>(fid * (2 * n + 7)) + 2.0f, 2.0f});
    }
    Outcome o;
    RefFidBar bars[3] = {};
    int32_t rc = GetRefFid(triplet, l.labels.data(), width, height, &l.list, bars);
    if (rc != MORVA_OK && rc != MORVA_MULTIPLE_SOLUTIONS) {
        FreeBars(bars);
        o.rc = rc;
        return o;
    }
    auto rec = NewRecord();
    o.rc = TryReadCode(bars, triplet, f.grey.data(), f.binary.data(), width, height, &o.swapped,
                       rec.get(), &o.bytes);
    FreeBars(bars);
    if (o.bytes > 0) {
        o.code.assign(rec->code, rec->code + rec->code_length);
        std::memcpy(o.H, rec->metric_to_image.H, sizeof o.H);
        // A triplet given from the far end reads upside down and is turned
        // back: the fit's frame is the printed one either way.
        const auto error = [&](Morva_Point2f p) {
            const Morva_Point2f a = Map(rec->metric_to_image.H, p), b = Map(H, p);
            return std::hypot(a.x - b.x, a.y - b.y);
        };
        o.centre_error = 0;
        for (int fid = 0; fid < 3; ++fid) {
            o.centre_error =
                std::max(o.centre_error, error({static_cast<float>(fid * (2 * n + 7)) + 2, 2}));
        }
        o.module_error = 0;
        for (int k = 0; k < n; ++k)
            for (float y : {0.5f, 1.5f, 2.5f, 3.5f}) {
                o.module_error = std::max(o.module_error, error({6.0f + 2 * k, y}));
                o.module_error = std::max(o.module_error, error({4.0f * n + 11 - 2 * k, y}));
            }
    }
    return o;
}

}  // namespace

TEST(Corners, FiveHundredRenderedHeaders) {
    std::mt19937 rng(4242);
    int right = 0, centres_within = 0, modules_within = 0;
    float worst_centre = 0, worst_module = 0, worst_module_units = 0;
    double module_sum = 0;
    for (int i = 0; i < 500; ++i) {
        HeaderSpec spec;
        spec.n = 3 + static_cast<int>(rng() % 29);
        spec.fletcher = rng() % 2;
        spec.standard = rng() % 3 == 0 && spec.n >= 5;
        spec.type = static_cast<int>(rng() % 4);
        spec.standard_code = static_cast<uint16_t>(rng());
        const std::vector<uint8_t> bytes = HeaderBytes(spec, rng);
        const float px = 3.0f + 5.0f * static_cast<float>(rng() % 1001) / 1000.0f;
        const float angle = 6.2831853f * static_cast<float>(rng() % 3600) / 3600.0f;
        const float tilt = 0.15f * static_cast<float>(rng() % 1001) / 1000.0f;
        const bool reversed = rng() % 2;
        const Outcome o = RenderAndRead(spec, bytes, px, angle, tilt, reversed);
        if (o.rc != MORVA_OK || o.bytes != spec.n || o.code != ExpectedCode(spec, bytes)) {
            ADD_FAILURE() << "header " << i << " n " << spec.n << " px " << px << " angle " << angle
                          << " tilt " << tilt << " reversed " << reversed << ": rc " << o.rc
                          << " bytes " << o.bytes;
            continue;
        }
        right++;
        centres_within += o.centre_error <= 0.5f;
        modules_within += o.module_error <= 0.5f;
        worst_centre = std::max(worst_centre, o.centre_error);
        worst_module = std::max(worst_module, o.module_error);
        worst_module_units = std::max(worst_module_units, o.module_error / px);
        module_sum += o.module_error;
    }
    std::printf(
        "read %d of 500; fiducial centres within 0.5 px on %d (worst %.2f px); module centres "
        "within 0.5 px on %d (mean of the worst per header %.2f px, worst %.2f px = %.2f "
        "module)\n",
        right, centres_within, worst_centre, modules_within, module_sum / std::max(right, 1),
        worst_module, worst_module_units);
    EXPECT_GE(right, 495);
    EXPECT_GE(centres_within, right * 99 / 100);
    // The outline points are the centres of the fiducials' edge pixels, half
    // a pixel inside the printed edge: the fit is that much short across the
    // header, well inside a module.
    EXPECT_LT(worst_module, 1.5f);
    EXPECT_LT(worst_module_units, 0.3f);
}

// The fit on the 21 kept points against cv::findHomography (least squares,
// method 0) on the same points.
TEST(Corners, HomographyAgreesWithOpenCV) {
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        const int n = 3 + static_cast<int>(rng() % 29);
        float H[9];
        Perspective(n, 3.0f + (rng() % 50) / 10.0f, (rng() % 628) / 100.0f, 400, 300,
                    (rng() % 15) / 100.0f, H);
        std::vector<Morva_Point2f> header(HEADER_POINTS), image(HEADER_POINTS);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        for (int f = 0; f < 3; ++f) {
            const float x0 = static_cast<float>(f * (2 * n + 7));
            const Morva_Point2f pts[7] = {{x0, 0},     {x0, 2},     {x0, 4},    {x0 + 4, 4},
                                          {x0 + 4, 2}, {x0 + 4, 0}, {x0 + 2, 2}};
            for (int k = 0; k < 7; ++k) {
                header[7 * f + k] = pts[k];
                const Morva_Point2f q = Map(H, pts[k]);
                image[7 * f + k] = {q.x + noise(rng), q.y + noise(rng)};
            }
        }
        auto rec = NewRecord();
        int32_t kept = 0;
        ASSERT_EQ(EstimateHomographyWithOutliers(n, header.data(), image.data(), HEADER_POINTS,
                                                 rec.get(), &kept),
                  MORVA_OK);
        ASSERT_GT(kept, 0);
        std::vector<cv::Point2f> src, dst;
        for (int k = 0; k < kept; ++k) {
            src.emplace_back(header[k].x, header[k].y);
            dst.emplace_back(image[k].x, image[k].y);
        }
        const cv::Mat cvH = cv::findHomography(src, dst, 0);
        ASSERT_FALSE(cvH.empty());
        double worst = 0;
        for (int k = 0; k < kept; ++k) {
            const Morva_Point2f a = Map(rec->metric_to_image.H, header[k]);
            std::vector<cv::Point2f> b;
            cv::perspectiveTransform(std::vector<cv::Point2f>{src[k]}, b, cvH);
            worst = std::max(worst, static_cast<double>(std::hypot(a.x - b[0].x, a.y - b[0].y)));
        }
        // OpenCV refines its least-squares fit on the reprojection error.
        EXPECT_LT(worst, 0.1) << i;
        // The code area spans the header of the estimate.
        const Morva_Point2f far = Map(rec->metric_to_image.H, {4.0f * n + 18, 4});
        EXPECT_NEAR(rec->code_area_image[2].x, far.x, 1e-3);
        EXPECT_EQ(rec->code_area_metric[2].x, 4.0f * n + 18);
    }
}

namespace {

struct OutlierTrial {
    bool all_removed = false;  // none of the displaced points kept
    int kept = 0;
    float end_error = 0;  // pixels, at the header's four corners
};

// 21 header points of a random view with 0.2 px noise, `bad` of them moved
// by `shift` modules in random directions, through the fit and its tests.
OutlierTrial OutlierRun(std::mt19937& rng, int bad, float shift) {
    const int n = 3 + static_cast<int>(rng() % 29);
    const float px = 3.0f + (rng() % 50) / 10.0f;
    float H[9];
    Perspective(n, px, (rng() % 628) / 100.0f, 600, 400, (rng() % 15) / 100.0f, H);
    std::vector<Morva_Point2f> header(HEADER_POINTS), image(HEADER_POINTS);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (int f = 0; f < 3; ++f) {
        const float x0 = static_cast<float>(f * (2 * n + 7));
        const Morva_Point2f pts[7] = {{x0, 0},     {x0, 2},     {x0, 4},    {x0 + 4, 4},
                                      {x0 + 4, 2}, {x0 + 4, 0}, {x0 + 2, 2}};
        for (int k = 0; k < 7; ++k) {
            header[7 * f + k] = pts[k];
            const Morva_Point2f q = Map(H, pts[k]);
            image[7 * f + k] = {q.x + noise(rng), q.y + noise(rng)};
        }
    }
    std::vector<int> order(HEADER_POINTS);
    for (int k = 0; k < HEADER_POINTS; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Morva_Point2f> moved;
    for (int j = 0; j < bad; ++j) {
        Morva_Point2f& p = image[order[j]];
        const float a = static_cast<float>(rng() % 628) / 100.0f;
        p.x += shift * px * std::cos(a);
        p.y += shift * px * std::sin(a);
        moved.push_back(header[order[j]]);
    }
    auto rec = NewRecord();
    OutlierTrial t;
    EXPECT_EQ(EstimateHomographyWithOutliers(n, header.data(), image.data(), HEADER_POINTS,
                                             rec.get(), &t.kept),
              MORVA_OK);
    t.all_removed = true;
    for (int k = 0; k < t.kept; ++k)
        for (const Morva_Point2f& m : moved)
            if (header[k].x == m.x && header[k].y == m.y) t.all_removed = false;
    for (float x : {0.0f, 4.0f * n + 18})
        for (float y : {0.0f, 4.0f}) {
            const Morva_Point2f a = Map(rec->metric_to_image.H, {x, y}), b = Map(H, {x, y});
            t.end_error = std::max(t.end_error, std::hypot(a.x - b.x, a.y - b.y));
        }
    return t;
}

}  // namespace

// An image point of the header comes from its fiducial's outline, so a
// wrong one lies within a few modules of its place. Up to two modules off,
// one to three such points of 21 are removed and the fit of the rest is as
// good as without them; farther off, the first least-squares fit is pulled
// so far that the median test no longer separates them (measured, printed,
// not required).
TEST(Corners, ThreeGrossOutliersOfTwentyOneRemoved) {
    std::mt19937 rng(99);
    float clean = 0;
    for (int trial = 0; trial < 200; ++trial) {
        clean = std::max(clean, OutlierRun(rng, 0, 0).end_error);
    }
    std::printf("no outlier: worst header-corner error %.2f px\n", clean);
    EXPECT_LT(clean, 1.0f);
    for (int bad : {1, 2, 3}) {
        for (float shift : {1.0f, 2.0f, 4.0f, 8.0f}) {
            int removed = 0, good_fit = 0;
            for (int trial = 0; trial < 200; ++trial) {
                const OutlierTrial t = OutlierRun(rng, bad, shift);
                removed += t.all_removed;
                good_fit += t.all_removed && t.end_error < 1.0f;
                if (shift <= 2.0f) {
                    EXPECT_LE(t.kept, HEADER_POINTS - bad);
                }
            }
            std::printf(
                "%d of 21 moved by %.0f modules: all removed in %d of 200, the fit of "
                "the rest within 1 px in %d\n",
                bad, shift, removed, good_fit);
            if (shift <= 2.0f) {
                EXPECT_GE(removed, 195) << bad << " " << shift;
                EXPECT_GE(good_fit, 180) << bad << " " << shift;
            }
        }
    }
}

TEST(Corners, OutlierTestKeepsEverythingWhenFewPass) {
    // Four of 21 within the threshold: fewer than a fifth, nothing removed.
    auto rec = NewRecord();
    const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(rec->metric_to_image.H, I, sizeof I);
    std::vector<Morva_Point2f> header(HEADER_POINTS), image(HEADER_POINTS);
    for (int k = 0; k < HEADER_POINTS; ++k) {
        header[k] = {static_cast<float>(k), 0};
        image[k] = {static_cast<float>(k), k < 4 ? 0.0f : 100.0f + k};
    }
    EXPECT_EQ(RemoveOutliers(header.data(), image.data(), HEADER_POINTS, rec.get(), 1),
              HEADER_POINTS);
    // Five of 21 pass the median test's threshold of 3 m: 0.25 here? No: m is
    // the median error; everything above 3 m goes.
    for (int k = 0; k < HEADER_POINTS; ++k)
        image[k] = {static_cast<float>(k), k < 18 ? 0.1f : 9.0f};
    EXPECT_EQ(RemoveOutliers(header.data(), image.data(), HEADER_POINTS, rec.get(), 1), 18);
    EXPECT_NEAR(rec->fit_error, 0.01f, 1e-6);
    for (int k = 0; k < 18; ++k) EXPECT_EQ(header[k].x, static_cast<float>(k));
    // All pass: nothing removed.
    EXPECT_EQ(RemoveOutliers(header.data(), image.data(), 18, rec.get(), 0), 18);
}

namespace {

RefFidBar BarWith(Morva_Point2f near_point, Morva_Point2f far_point) {
    RefFidBar b = {};
    b.near_point = near_point;
    b.far_point = far_point;
    return b;
}

}  // namespace

TEST(Corners, ByteEstimate) {
    // A header of n = 10 along x, 5 px a module: fiducials 20 px wide
    // (crossings 19 px apart, one end pixel added), gaps of 2n + 3 modules.
    const auto header = [](float module, int n, float stretch_last) {
        const float f = 4 * module - 1;
        const float gap = (2.0f * n + 3) * module + 1;
        RefFidBar bars[3];
        float x = 0;
        bars[0] = BarWith({x, 0}, {x + f, 0});
        x += f + gap;
        bars[1] = BarWith({x, 0}, {x + f, 0});
        x += f + gap;
        bars[2] = BarWith({x, 0}, {x + f * stretch_last, 0});
        std::vector<RefFidBar> v(bars, bars + 3);
        return v;
    };
    for (int n : {3, 10, 31, 64}) {
        const auto bars = header(5.0f, n, 1.0f);
        EXPECT_EQ(EstimateByteNumber(bars.data()), n) << n;
    }
    // Mirrored crossings (a header running right to left) give the same.
    auto bars = header(5.0f, 10, 1.0f);
    for (auto& b : bars) {
        b.near_point.x = -b.near_point.x;
        b.far_point.x = -b.far_point.x;
    }
    EXPECT_EQ(EstimateByteNumber(bars.data()), 10);
    // Degenerate crossings give no estimate, not an undefined conversion.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    bars = header(5.0f, 10, 1.0f);
    bars[1].far_point = {nan, 0};
    EXPECT_EQ(EstimateByteNumber(bars.data()), 0);
    bars = header(5.0f, 10, 1.0f);
    bars[2].far_point = {1e30f, 1e30f};
    bars[2].near_point = {-1e30f, -1e30f};
    EXPECT_EQ(EstimateByteNumber(bars.data()), 0);
}

// Estimates u = 10, v = 10, w = 12 combine to 10: the outer estimates weigh
// by how far the other lies from the middle one.
TEST(Corners, ByteEstimateWeighting) {
    // Extents chosen so that the three estimates are 10, 10 and 12 for one
    // header length: (4 L / x - 18) / 4 = e  =>  x = 4 L / (4 e + 18).
    const double L = 580.0;
    const double x10 = 4 * L / 58.0, x12 = 4 * L / 66.0;
    const double gaps = L - 2 * x10 - x12;
    RefFidBar bars[3];
    // Each length counts one pixel at either end: subtract it on the line.
    float x = 0;
    bars[0] = BarWith({x, 0}, {x + static_cast<float>(x10 - 1), 0});
    x += static_cast<float>(x10 - 1) + static_cast<float>(gaps / 2 - 1);
    bars[1] = BarWith({x, 0}, {x + static_cast<float>(x10 - 1), 0});
    x += static_cast<float>(x10 - 1) + static_cast<float>(gaps / 2 - 1);
    bars[2] = BarWith({x, 0}, {x + static_cast<float>(x12 - 1), 0});
    EXPECT_EQ(EstimateByteNumber(bars), 10);
}

// A square outline and a horizontal line through its centre.
TEST(Corners, OutlineFeatures) {
    std::vector<Morva_Point> square;
    for (int x = 0; x <= 10; ++x) square.push_back({x, 0});
    for (int y = 1; y <= 10; ++y) square.push_back({10, y});
    for (int x = 9; x >= 0; --x) square.push_back({x, 10});
    for (int y = 9; y >= 1; --y) square.push_back({0, y});
    int32_t a = -1, b = -1;
    Morva_Point2f near_point{}, far_point{};
    ASSERT_EQ(OutlineVdExtremities({5, 5}, square.data(), static_cast<int32_t>(square.size()),
                                   {1, 0}, {-20, 5}, &a, &b, &near_point, &far_point),
              4);
    EXPECT_EQ(near_point.x, 0.0f);
    EXPECT_EQ(near_point.y, 5.0f);
    EXPECT_EQ(far_point.x, 10.0f);
    EXPECT_EQ(far_point.y, 5.0f);
    // The side features lie straight across from the centre.
    EXPECT_EQ(square[a].y == 0 || square[a].y == 10, true);
    EXPECT_NE(square[a].y, square[b].y);
    // A line that misses the outline finds only the side features.
    EXPECT_EQ(OutlineVdExtremities({5, 5}, square.data(), static_cast<int32_t>(square.size()),
                                   {1, 0}, {-20, 30.5f}, &a, &b, &near_point, &far_point),
              1);
    // No direction: nothing.
    EXPECT_EQ(OutlineVdExtremities({5, 5}, square.data(), static_cast<int32_t>(square.size()),
                                   {0, 0}, {-20, 5}, &a, &b, &near_point, &far_point),
              0);
}

// A one-pixel region has one crossing at most: the triplet fails with
// MORVA_NOT_FOUND and nothing stays allocated.
TEST(Corners, RegionWithoutTwoCrossingsFails) {
    const int w = 60, h = 20;
    Frame f;
    f.width = w;
    f.height = h;
    f.grey.assign(w * h, 40);
    f.binary.assign(w * h, 0);
    const auto fill = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                f.binary[y * w + x] = 1;
                f.grey[y * w + x] = 200;
            }
    };
    fill(2, 5, 11, 14);
    fill(25, 10, 25, 10);  // one pixel
    fill(40, 5, 49, 14);
    const Labelled l = Label(f);
    ASSERT_EQ(l.list.count, 3);
    // Raster order: the two squares (first row 5), then the pixel.
    const int32_t triplet[3] = {0, 2, 1};
    RefFidBar bars[3] = {};
    EXPECT_EQ(GetRefFid(triplet, l.labels.data(), w, h, &l.list, bars), MORVA_NOT_FOUND);
    EXPECT_EQ(bars[1].outline, nullptr);
    EXPECT_EQ(bars[1].region_index, -1);
    FreeBars(bars);
    const int32_t bad[3] = {0, 1, 7};
    EXPECT_EQ(GetRefFid(bad, l.labels.data(), w, h, &l.list, bars), MORVA_INVALID_ARGUMENT);
    FreeBars(bars);
}

// A header seen upside down reads on the first candidate with the halves
// exchanged; the triplet is reversed and the homography refitted so that x
// grows from the fiducial where the data block starts.
TEST(Corners, UpsideDownReversesTheTriplet) {
    std::mt19937 rng(3);
    HeaderSpec spec;
    spec.n = 9;
    const std::vector<uint8_t> bytes = HeaderBytes(spec, rng);
    for (float angle : {0.0f, 3.14159265f, 1.0f, 4.0f}) {
        const Outcome o = RenderAndRead(spec, bytes, 5.0f, angle, 0.05f, true);
        ASSERT_EQ(o.bytes, 9);
        EXPECT_EQ(o.swapped, 1);
        EXPECT_EQ(o.code, ExpectedCode(spec, bytes));
        EXPECT_LT(o.centre_error, 0.5f);
        EXPECT_LT(o.module_error, 1.0f);
    }
}
