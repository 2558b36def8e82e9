// The depth and geometry tools against OpenCV and brute force.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "tof/depth_tools.h"
#include "toolkit/regions/contours.h"

using namespace orbel;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Planes {
    int w = 40, h = 30;
    cv::Mat depth, labels;  // CV_16U tenths, CV_32S
    Planes() {
        std::mt19937 rng(7);
        depth.create(h, w, CV_16UC1);
        labels.create(h, w, CV_32SC1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Holes without depth, and three labels in stripes.
                depth.at<uint16_t>(y, x) = (rng() % 7 == 0) ? 0 : uint16_t(2000 + rng() % 3000);
                labels.at<int32_t>(y, x) = (x + 2 * y) / 9 % 3;
            }
    }
    const uint16_t* d() const { return depth.ptr<uint16_t>(); }
    const int32_t* l() const { return labels.ptr<int32_t>(); }
};

}  // namespace

// Same-region and other-region means against cv::mean over the clipped
// window with a mask, at corners, edges and inside.
TEST(DepthTools, LocalDepthMatchesMaskedMean) {
    const Planes p;
    const Morva_Point points[] = {{0, 0}, {39, 29}, {0, 15}, {20, 0}, {20, 15}, {5, 27}};
    for (const Morva_Point pt : points) {
        for (int r : {1, 3, 5}) {
            const cv::Rect win =
                cv::Rect(pt.x - r, pt.y - r, 2 * r + 1, 2 * r + 1) & cv::Rect(0, 0, p.w, p.h);
            const cv::Mat d = p.depth(win), l = p.labels(win);
            const int32_t ref = p.labels.at<int32_t>(pt.y, pt.x);
            for (int other : {0, 1}) {
                cv::Mat mask = (other ? (l != ref) : (l == ref)) & (d > 0);
                const int count = cv::countNonZero(mask);
                double expect = count ? cv::mean(d, mask)[0] * 0.1 : 0;
                if (other && 4 * count < (2 * r + 1) * (2 * r + 1)) expect = 0;
                EXPECT_NEAR(GetLocalDepth(pt, p.d(), p.l(), p.w, p.h, r, other), expect, 1e-3)
                    << pt.x << "," << pt.y << " r " << r << " other " << other;
            }
        }
    }
    // r = 0: the pixel itself, labels unread.
    EXPECT_FLOAT_EQ(GetLocalDepth({3, 4}, p.d(), nullptr, p.w, p.h, 0, 0),
                    p.depth.at<uint16_t>(4, 3) * 0.1f);
    EXPECT_EQ(GetLocalDepth({-1, 4}, p.d(), p.l(), p.w, p.h, 2, 0), 0);
    EXPECT_EQ(GetLocalDepth({3, 30}, p.d(), p.l(), p.w, p.h, 2, 0), 0);
}

// The quarter-window rule of the other-region mean: 31 of 121 qualify, 30 do not.
TEST(DepthTools, OtherRegionNeedsAQuarterOfTheWindow) {
    for (int qualifying : {30, 31}) {
        std::vector<uint16_t> depth(11 * 11, 3000);
        std::vector<int32_t> labels(11 * 11, 1);
        for (int i = 0; i < qualifying; ++i) labels[size_t(i)] = 2;
        labels[60] = 1;  // the centre
        const float got = GetLocalDepth({5, 5}, depth.data(), labels.data(), 11, 11, 5, 1);
        EXPECT_FLOAT_EQ(got, qualifying == 31 ? 300.0f : 0.0f);
    }
}

TEST(DepthTools, RadiusInPixels) {
    const float K[9] = {180, 0, 224, 0, 180, 225, 0, 0, 1};
    std::vector<uint16_t> depth(4, 0);
    // No depth: one pixel per millimetre.
    EXPECT_EQ(GetLocalRad({0, 0}, depth.data(), 2, 2, 25, K), 25);
    depth[0] = 3600;                                                // 360 mm: 0.5 px per mm
    EXPECT_EQ(GetLocalRad({0, 0}, depth.data(), 2, 2, 25, K), 13);  // 12.5 away from zero
    EXPECT_EQ(GetLocalRad({0, 0}, depth.data(), 2, 2, 0.4f, K), 2);
    EXPECT_EQ(GetLocalRad({0, 0}, depth.data(), 2, 2, 2, K), 1);
    EXPECT_FLOAT_EQ(GetLocalPPMMSinglePoint({0, 0}, depth.data(), 2, 2, K), 0.5f);
}

// Camera points through K and back, without and with the lens models.
TEST(DepthTools, Depth2CameraRoundTripsThroughK) {
    TofFrame frame = {};
    const float K[9] = {180, 0, 224, 0, 181, 225, 0, 0, 1};
    std::copy(K, K + 9, frame.calibration.K);
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        const float px[2] = {float(rng() % 448), float(rng() % 450)};
        const float d = 190 + float(rng() % 460);
        float xyz[3];
        Depth2Camera(px, d, &frame, xyz);
        EXPECT_NEAR(std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2]), d, 1e-3 * d);
        EXPECT_NEAR(K[0] * xyz[0] / xyz[2] + K[2], px[0], 1e-3);
        EXPECT_NEAR(K[4] * xyz[1] / xyz[2] + K[5], px[1], 1e-3);
    }
    // With both lens models the pixel is first moved by model 2.
    frame.calibration.flags = MORVA_CAL_LENS1 | MORVA_CAL_LENS2;
    frame.calibration.lens2[0] = 0.05f;
    const float px[2] = {400, 100};
    float shift[2];
    Morva_NonLinearCorrectionf(px, &frame.calibration, 2, shift);
    ASSERT_GT(std::hypot(shift[0], shift[1]), 0.5f);
    float xyz[3];
    Depth2Camera(px, 300, &frame, xyz);
    EXPECT_NEAR(K[0] * xyz[0] / xyz[2] + K[2], px[0] - shift[0], 1e-3);
    EXPECT_NEAR(K[4] * xyz[1] / xyz[2] + K[5], px[1] - shift[1], 1e-3);
}

// Arc membership and angular distance against a sweep of the circle in
// whole degrees.
TEST(DepthTools, AngleIntervalsMatchASweep) {
    auto deg = [](int d) { return float(d * kPi / 180); };
    for (int a = -180; a <= 180; a += 23) {
        for (int b = -180; b <= 180; b += 31) {
            // The arc from a counter-clockwise to b in whole degrees.
            std::vector<bool> on(360, false);
            if (a != b)
                for (int t = a;; ++t) {
                    on[size_t(((t % 360) + 360) % 360)] = true;
                    if (((t - b) % 360 + 360) % 360 == 0) break;
                }
            for (int t = -180; t < 180; t += 7) {
                EXPECT_EQ(IsAngleInIntervalRadCCWf(deg(t), deg(a), deg(b)) != 0,
                          on[size_t((t + 360) % 360)])
                    << t << " in [" << a << ", " << b << "]";
                const int diff = std::abs(((t - a) % 360 + 540) % 360 - 180);
                EXPECT_NEAR(AngularDistanceRadf(deg(t), deg(a)), deg(diff), 1e-4);
            }
        }
    }
    EXPECT_NEAR(AngularDistanceRadf(3, -3), 2 * kPi - 6, 1e-5);
}

TEST(DepthTools, ThreePointAngles) {
    const Morva_Point a = {10, 0}, v = {0, 0}, b = {0, 5}, c = {-3, 0};
    EXPECT_NEAR(Hallik_ThreePointsAnglei(&a, &v, &b), kPi / 2, 1e-6);
    EXPECT_NEAR(Hallik_ThreePointsAnglei(&a, &v, &c), kPi, 1e-6);
    EXPECT_NEAR(Hallik_ThreePointsAnglei(&a, &v, &a), 0, 1e-3);
    EXPECT_TRUE(std::isnan(Hallik_ThreePointsAnglei(&a, &v, &v)));
}

// The samples of a line against an explicit list.
TEST(DepthTools, MaskLineSamples) {
    struct Row {
        Morva_Point p0, p1;
        std::vector<Morva_Point> samples;
    } rows[] = {
        {{0, 0}, {3, 1}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {{3, 1}, {0, 0}, {{3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {{1, 0}, {1, 3}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {{2, 4}, {0, 0}, {{2, 4}, {2, 3}, {1, 2}, {1, 1}, {0, 0}}},
    };
    for (const Row& r : rows) {
        for (size_t mark = 0; mark < r.samples.size(); ++mark) {
            // Only one sample on the label: the share is 1 / N.
            std::vector<int32_t> labels(5 * 5, 0);
            labels[size_t(r.samples[mark].y * 5 + r.samples[mark].x)] = 4;
            int32_t outside = -1;
            const float share = Hallik_CheckMaskLine(r.p0, r.p1, labels.data(), 5, 5, 4, &outside);
            EXPECT_FLOAT_EQ(share, 1.0f / r.samples.size());
            EXPECT_EQ(outside, int32_t(r.samples.size()) - 1);
        }
    }
    std::vector<int32_t> labels(25, 4);
    int32_t outside = -1;
    EXPECT_EQ(Hallik_CheckMaskLine({2, 2}, {2, 2}, labels.data(), 5, 5, 4, &outside), 0);
    EXPECT_EQ(outside, 0);
}

// With one length the depth-aware angle equals the toolkit's fixed-step
// angle; a radius longer than the outline wraps on both sides instead of
// reading before the array.
TEST(DepthTools, DepthAwareAnglesWrapLikeTheFixedStep) {
    std::vector<Morva_Point> outline;
    for (int i = 0; i < 24; ++i)
        outline.push_back({int(std::lround(20 + 10 * std::cos(-i * kPi / 12))),
                           int(std::lround(20 + 10 * std::sin(-i * kPi / 12)))});
    const int n = int(outline.size());
    const float K[9] = {180, 0, 20, 0, 180, 20, 0, 0, 1};
    std::vector<uint16_t> depth(40 * 40, 3600);    // 0.5 px per mm
    for (const float mm : {6.0f, 10.0f, 90.0f}) {  // 3, 5 and 45 points (> n)
        std::vector<float> got(static_cast<size_t>(n)), fixed(static_cast<size_t>(n));
        Contour2Angles_DepthAware_2Rad(outline.data(), n, depth.data(), 40, 40, mm, mm, K,
                                       got.data());
        const int k = int(std::lround(mm * 0.5f)) % n;
        Morva_Contour2Angles(outline.data(), n, k, fixed.data());
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(got[size_t(i)], fixed[size_t(i)], 1e-5) << mm << " " << i;
    }
}

TEST(DepthTools, AverageOutlineDepthCountsZeros) {
    std::vector<uint16_t> depth = {1000, 0, 3000, 5000};
    const Morva_Point pts[] = {{0, 0}, {1, 0}, {0, 1}};
    EXPECT_FLOAT_EQ(AvgOutlineDepth(pts, 3, depth.data(), 2, 2), (100 + 0 + 300) / 3.0f);
    EXPECT_EQ(AvgOutlineDepth(pts, 0, depth.data(), 2, 2), 0);
}
