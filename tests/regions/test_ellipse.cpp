// Ellipse fitting on rasterised rotated ellipses (traced, fitted, converted)
// against the drawn ground truth and cv::fitEllipseDirect; conic conversions
// with known answers; the two checks; degenerate point sets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "toolkit/regions/contours.h"
#include "toolkit/regions/ellipse.h"
#include "toolkit/regions/labelling.h"

using namespace orbel;

namespace {

const double kPi = 3.14159265358979323846;

// Angle difference of two axis directions, modulo 180 degrees.
double AxisGapDeg(double a_deg, double b_deg) {
    double d = std::fmod(std::fabs(a_deg - b_deg), 180.0);
    return std::min(d, 180.0 - d);
}

TEST(EllipseFit, RasterisedEllipsesMatchTruthAndOpenCv) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> u(0, 1);
    int fitted = 0;
    for (int t = 0; t < 120; ++t) {
        double A = 5 + 95 * u(rng), B = 5 + 95 * u(rng), ang = 180 * u(rng);
        int size = int(2 * std::max(A, B)) + 16;
        // Centre with a sub-pixel offset (cv::ellipse takes 8 fractional bits).
        double cx = size / 2.0 + u(rng) - 0.5, cy = size / 2.0 + u(rng) - 0.5;
        cv::Mat m = cv::Mat::zeros(size, size, CV_8U);
        const int shift = 8, s = 1 << shift;
        cv::ellipse(m, cv::Point(int(std::lround(cx * s)), int(std::lround(cy * s))),
                    cv::Size(int(std::lround(A * s)), int(std::lround(B * s))), ang, 0, 360, 1,
                    cv::FILLED, cv::LINE_8, shift);
        std::vector<int32_t> lab(size_t(size) * size);
        int32_t n = 0;
        ASSERT_EQ(
            Morva_RegionLabeling8(m.data, lab.data(), size, size, 0, nullptr, 0, UINT32_MAX, &n),
            0);
        ASSERT_EQ(n, 1);
        std::vector<Morva_Point> pts(size_t(size) * size / 2);
        int32_t np = Morva_ContourExtraction32(lab.data(), size, size, nullptr, nullptr, 1,
                                               pts.data(), int32_t(pts.size()));
        ASSERT_GT(np, 5);
        pts.resize(np);
        float conic[6];
        ASSERT_EQ(Morva_FitEllipseToPixels(pts.data(), np, conic), 0) << t;
        float c[2], ax[2], th;
        Morva_EllipsePoly2Params(conic, c, ax, &th);
        SCOPED_TRACE(testing::Message() << "A " << A << " B " << B << " angle " << ang);
        EXPECT_NEAR(c[0], cx, 0.5);
        EXPECT_NEAR(c[1], cy, 0.5);
        // The outline runs through the centres of the outermost pixels, half
        // a pixel inside the drawn edge on average.
        double major = std::max(ax[0], ax[1]), minor = std::min(ax[0], ax[1]);
        EXPECT_NEAR(major, std::max(A, B), 1.0);
        EXPECT_NEAR(minor, std::min(A, B), 1.0);
        double dir = (ax[0] >= ax[1] ? th : th + kPi / 2) * 180 / kPi;
        double want_dir = A >= B ? ang : ang + 90;
        if (major > 1.3 * minor) {
            EXPECT_LT(AxisGapDeg(dir, want_dir), 2.0);
        }
        // The same points through OpenCV's direct fit, which normalises the
        // points first: agreement to a fraction of a pixel.
        std::vector<cv::Point> cvp;
        for (auto& p : pts) cvp.push_back({p.x, p.y});
        cv::RotatedRect r = cv::fitEllipseDirect(cvp);
        EXPECT_NEAR(c[0], r.center.x, 0.1);
        EXPECT_NEAR(c[1], r.center.y, 0.1);
        EXPECT_NEAR(major, std::max(r.size.width, r.size.height) / 2, 0.5);
        EXPECT_NEAR(minor, std::min(r.size.width, r.size.height) / 2, 0.5);
        double cv_dir = r.size.width >= r.size.height ? r.angle : r.angle + 90;
        if (major > 1.3 * minor) {
            EXPECT_LT(AxisGapDeg(dir, cv_dir), 0.5);
        }
        // The fitted outline lies within a pixel of its ellipse on average
        // (thin ellipses have the largest pixel steps along their rays).
        float lo, hi, mean;
        Morva_EllipseFitCheckParam(pts.data(), np, c, ax, th, &lo, &hi, &mean);
        EXPECT_LT(mean, 1.0f);
        EXPECT_LE(lo, mean);
        EXPECT_GE(hi, mean);
        ++fitted;
    }
    EXPECT_EQ(fitted, 120);
}

TEST(EllipseFit, CirclePoints) {
    std::vector<Morva_Point> pts;
    for (int i = 0; i < 72; ++i) {
        double a = 2 * kPi * i / 72;
        pts.push_back({int32_t(std::lround(50 + 10 * std::cos(a))),
                       int32_t(std::lround(40 + 10 * std::sin(a)))});
    }
    float conic[6];
    ASSERT_EQ(Morva_FitEllipseToPixels(pts.data(), int32_t(pts.size()), conic), 0);
    float c[2], ax[2], th;
    Morva_EllipsePoly2Params(conic, c, ax, &th);
    EXPECT_NEAR(c[0], 50, 0.05);
    EXPECT_NEAR(c[1], 40, 0.05);
    EXPECT_NEAR(ax[0], 10, 0.2);
    EXPECT_NEAR(ax[1], 10, 0.2);
    float lo, hi, mean;
    Morva_EllipseFitCheckParam(pts.data(), int32_t(pts.size()), c, ax, th, &lo, &hi, &mean);
    EXPECT_LT(hi, 0.6f);
    // The conic's scale is that of a unit (c0, c1, c2); residuals are small
    // against its terms.
    Morva_EllipseFitCheck(pts.data(), int32_t(pts.size()), conic, &lo, &hi, &mean);
    EXPECT_LT(mean, std::fabs(conic[5]) * 0.05f);
}

TEST(EllipseFit, DegeneratePointSetsFail) {
    const std::vector<std::vector<Morva_Point>> cases = {
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}},     // one line
        {{3, 7}, {3, 8}, {3, 9}, {3, 10}, {3, 11}, {3, 12}},  // vertical line
        {{4, 4}, {4, 4}, {4, 4}, {4, 4}},                     // one point
        {{0, 0}, {10, 0}, {0, 0}, {10, 0}},                   // two points
    };
    for (auto& pts : cases) {
        float conic[6] = {9, 9, 9, 9, 9, 9};
        int32_t rc = Morva_FitEllipseToPixels(pts.data(), int32_t(pts.size()), conic);
        EXPECT_NE(rc, 0);
        if (rc == MORVA_MULTIPLE_SOLUTIONS || rc == MORVA_INVALID_ARGUMENT) {
            for (float v : conic) EXPECT_EQ(v, 9.0f);
        }
    }
    float conic[6];
    Morva_Point p{1, 2};
    EXPECT_EQ(Morva_FitEllipseToPixels(nullptr, 5, conic), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_FitEllipseToPixels(&p, 0, conic), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_FitEllipseToPixels(&p, 1, nullptr), MORVA_INVALID_ARGUMENT);
}

TEST(EllipseParams, KnownConics) {
    struct Case {
        float conic[6];
        float cx, cy, a0, a1, angle;
    } cases[] = {
        {{1.f / 16, 0, 1.f / 4, 0, 0, -1}, 0, 0, 4, 2, 0},
        {{1.f / 4, 0, 1.f / 16, 0, 0, -1}, 0, 0, 4, 2, float(kPi / 2)},
        {{1, 0, 1, 0, 0, -9}, 0, 0, 3, 3, float(kPi / 2)},
        // (x - 5)^2 / 16 + (y + 2)^2 / 4 = 1, scaled by -16.
        {{-1, 0, -4, 10, -16, -25}, 5, -2, 2, 4, float(kPi / 2)},
    };
    for (auto& c : cases) {
        float ctr[2], ax[2], th;
        Morva_EllipsePoly2Params(c.conic, ctr, ax, &th);
        EXPECT_NEAR(ctr[0], c.cx, 1e-5);
        EXPECT_NEAR(ctr[1], c.cy, 1e-5);
        EXPECT_NEAR(ax[0], c.a0, 1e-5);
        EXPECT_NEAR(ax[1], c.a1, 1e-5);
        EXPECT_NEAR(th, c.angle, 1e-6);
    }
    // A rotated ellipse: x'^2/25 + y'^2/4 = 1 turned by 30 degrees.
    double t = kPi / 6, ct = std::cos(t), st = std::sin(t);
    float rot[6] = {float(ct * ct / 25 + st * st / 4),
                    float(2 * ct * st * (1.0 / 25 - 1.0 / 4)),
                    float(st * st / 25 + ct * ct / 4),
                    0,
                    0,
                    -1};
    float ctr[2], ax[2], th;
    Morva_EllipsePoly2Params(rot, ctr, ax, &th);
    double dir = ax[0] >= ax[1] ? th : th + kPi / 2;
    EXPECT_NEAR(std::max(ax[0], ax[1]), 5, 1e-4);
    EXPECT_NEAR(std::min(ax[0], ax[1]), 2, 1e-4);
    EXPECT_LT(AxisGapDeg(dir * 180 / kPi, 30), 1e-3);
    EXPECT_LE(std::fabs(th), kPi / 2);
}

TEST(EllipseChecks, ExactPointsAndTheCentre) {
    // Points on x^2/25 + y^2/9 = 1 (integer: (5,0), (0,3), (-5,0), (0,-3)).
    std::vector<Morva_Point> on = {{5, 0}, {0, 3}, {-5, 0}, {0, -3}};
    const float conic[6] = {1.f / 25, 0, 1.f / 9, 0, 0, -1};
    float lo = -1, hi = -1, mean = -1;
    Morva_EllipseFitCheck(on.data(), 4, conic, &lo, &hi, &mean);
    EXPECT_NEAR(lo, 0, 1e-6);
    EXPECT_NEAR(hi, 0, 1e-6);
    EXPECT_NEAR(mean, 0, 1e-6);
    const float ctr[2] = {0, 0}, ax[2] = {5, 3};
    Morva_EllipseFitCheckParam(on.data(), 4, ctr, ax, 0, &lo, &hi, &mean);
    EXPECT_NEAR(hi, 0, 1e-5);
    Morva_Point centre{0, 0};
    Morva_EllipseFitCheckParam(&centre, 1, ctr, ax, 0, &lo, &hi, &mean);
    EXPECT_NEAR(mean, 3, 1e-5);
    // A point 2 px outside the end of the major axis.
    const float ctr2[2] = {10, 20};
    std::vector<Morva_Point> far = {{10 + 7, 20}};
    Morva_EllipseFitCheckParam(far.data(), 1, ctr2, ax, 0, &lo, &hi, &mean);
    EXPECT_NEAR(mean, 2, 1e-5);
}

}  // namespace
