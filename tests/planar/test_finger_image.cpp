// Finger image: the resampling of the interaction area against OpenCV's
// point-in-polygon test, and the local threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/finger_image.h"
#include "planar/stages.h"
#include "toolkit/base/error.h"

namespace orbel {
namespace {

// Samples an image area on a regular grid, and turns the samples into finger bits with a threshold
// taken from the local mean. In the resampled grid 0 means outside the area, so a black pixel
// inside is stored as 1, and the mean can leave out the outside by skipping zeros.
// Segmentation_for_fingers leaves its resampled grid readable through FingerResampledImage, which
// lets a test recompute the expected bits. The buffers behind it outlast the call, so each test
// frees them on teardown.
class FingerImage : public ::testing::Test {
  protected:
    void TearDown() override { FreeFingerSegmentationAllocs(); }
};

// The step is the distance in image pixels between neighbouring grid samples.
struct Quad {
    const char* name;
    Morva_Point2f c[4];
    float step;
};

// Quadrilaterals in outline order (either sense of turn), one with a
// horizontal edge, a coarse and a fine step.
const Quad kQuads[] = {
    {"rotated square", {{60, 10}, {110, 60}, {60, 110}, {10, 60}}, 1.0f},
    {"trapezoid", {{30.5f, 20.2f}, {100.3f, 15.7f}, {115.9f, 100.1f}, {12.4f, 90.8f}}, 1.0f},
    {"counter-clockwise",
     {{12.4f, 90.8f}, {115.9f, 100.1f}, {100.3f, 15.7f}, {30.5f, 20.2f}},
     1.0f},
    {"horizontal top", {{20, 20}, {100, 20}, {110, 90}, {10, 100}}, 1.0f},
    {"coarse step", {{30.5f, 20.2f}, {100.3f, 15.7f}, {115.9f, 100.1f}, {12.4f, 90.8f}}, 2.7f},
    {"fine step", {{40, 30}, {90, 35}, {85, 80}, {45, 70}}, 0.45f},
};

TEST_F(FingerImage, ResampleBoxMatchesPointPolygonTest) {
    cv::Mat img(120, 128, CV_8U);
    cv::RNG rng(7);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    img(cv::Rect(50, 50, 10, 10)) = 0;  // black pixels inside every area
    for (const Quad& q : kQuads) {
        SCOPED_TRACE(q.name);
        std::vector<cv::Point2f> poly;
        float xmin = 1e9f, ymin = 1e9f, ymax = -1e9f, xmax = -1e9f;
        for (const auto& p : q.c) {
            poly.emplace_back(p.x, p.y);
            xmin = std::min(xmin, p.x), ymin = std::min(ymin, p.y);
            xmax = std::max(xmax, p.x), ymax = std::max(ymax, p.y);
        }
        // The box is rounded outwards to whole pixels, which truncation does correctly because
        // these coordinates are positive. For the trapezoid x runs from 12 to 116 and y from 15 to
        // 101, giving a 105 x 87 grid at step 1 and 39 x 32 at step 2.7.
        const Morva_Rect box{int32_t(xmin), int32_t(ymin), int32_t(xmax + 1), int32_t(ymax + 1)};
        const int gw = int((box.x1 - box.x0) / q.step) + 1,
                  gh = int((box.y1 - box.y0) / q.step) + 1;
        // The fill value 77 marks untouched samples, so rows below the lowest corner can be
        // checked as left alone.
        std::vector<uint8_t> out(size_t(gw) * gh, 77);
        ResampleBox(img.data, img.cols, img.rows, &box, q.c, out.data(), gw, gh, q.step);
        int inside = 0;
        for (int j = 0; j < gh; ++j) {
            const float y = float(box.y0) + float(j) * q.step;
            if (y > ymax) {
                EXPECT_EQ(out[size_t(j) * gw], 77) << "row below the area written";
                continue;
            }
            for (int k = 0; k < gw; ++k) {
                const float x = float(box.x0) + float(k) * q.step;
                // With its last argument true, OpenCV returns the signed distance to the outline,
                // positive inside. Samples within 0.01 px of an edge are not judged, since
                // rounding may put them on either side.
                const double d = cv::pointPolygonTest(poly, cv::Point2f(x, y), true);
                const uint8_t v = out[size_t(j) * gw + k];
                if (d > 0.01) {
                    // Each sample takes the nearest source pixel, without interpolation.
                    const uint8_t src = img.at<uint8_t>(int(std::lround(y)), int(std::lround(x)));
                    ASSERT_EQ(v, src ? src : 1) << k << "," << j;
                    ++inside;
                } else if (d < -0.01) {
                    ASSERT_EQ(v, 0) << k << "," << j;
                }
            }
        }
        // Guards against a pass in which hardly any sample was compared.
        EXPECT_GT(inside, 100);
    }
}

// The area reaches 20 px beyond the image on all sides. Sample k lies at x = k - 20, so 20 to 59
// hit columns 0 to 39; the others must read 0 although they are inside the quadrilateral.
TEST_F(FingerImage, SamplesOutsideTheImageAreOutside) {
    cv::Mat img(40, 40, CV_8U, cv::Scalar(120));
    const Morva_Point2f c[4] = {{-20, -20}, {60, -20}, {60, 60}, {-20, 60}};
    const Morva_Rect box{-20, -20, 60, 60};
    std::vector<uint8_t> out(81 * 81, 9);
    ResampleBox(img.data, 40, 40, &box, c, out.data(), 81, 81, 1.0f);
    for (int j = 0; j < 81; ++j)
        for (int k = 0; k < 81; ++k) {
            const bool in = k >= 20 && k < 60 && j >= 20 && j < 60;
            ASSERT_EQ(out[j * 81 + k], in ? 120 : 0) << k << "," << j;
        }
}

// The results stay between 20 and 200. In between the threshold lies above the mean, by 10 at 50
// to 100, 16 at 150 and 19 at 180. At the upper limit it can fall below the mean, as for 250.
TEST_F(FingerImage, ThresholdTable) {
    const struct {
        int mean, threshold;
    } rows[] = {{0, 20},    {5, 20},    {50, 60},   {90, 100}, {100, 110},
                {150, 166}, {180, 199}, {190, 200}, {250, 200}};
    for (const auto& r : rows) EXPECT_EQ(FingerThreshold(r.mean), r.threshold) << r.mean;
}

// The grid is smaller than half the 250-sample window, so every window holds
// the whole area: the local mean is the mean of the inside samples.
TEST_F(FingerImage, SegmentationAgainstGlobalMeanOfInsideSamples) {
    const struct {
        const char* name;
        int background, finger;
    } rows[] = {{"uniform 100", 100, 100},
                {"uniform 250", 250, 250},
                {"finger", 90, 200},
                {"faint finger", 90, 97},
                {"dark", 10, 10}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        cv::Mat img(100, 120, CV_8U, cv::Scalar(r.background));
        cv::rectangle(img, cv::Rect(50, 0, 14, 70), cv::Scalar(r.finger), cv::FILLED);
        const Morva_Point2f c[4] = {{12, 8}, {108, 10}, {104, 92}, {15, 90}};
        const Morva_Rect box{12, 8, 109, 93};
        const int gw = 98, gh = 86;
        std::vector<uint8_t> bits(size_t(gw) * gh, 5);
        ASSERT_EQ(
            Segmentation_for_fingers(img.data, 120, 100, &box, c, bits.data(), gw, gh, 1.0f, 1.0f),
            0);
        const uint8_t* res = FingerResampledImage();
        int64_t sum = 0, n = 0;
        for (int i = 0; i < gw * gh; ++i)
            if (res[i]) sum += res[i], ++n;
        ASSERT_GT(n, 0);
        // In the "finger" row about 850 of some 7,600 inside samples are 200 and the rest 90, so
        // the mean is near 102. The threshold then falls between the two levels.
        const int t = FingerThreshold(int(sum / n));
        int ones = 0;
        for (int i = 0; i < gw * gh; ++i) {
            ASSERT_EQ(bits[i], res[i] > t ? 1 : 0) << i;
            ones += bits[i];
        }
        // The threshold stops at 200, so a uniformly bright area comes out as ones instead of
        // empty.
        if (r.background == 250) {
            EXPECT_GT(ones, gw * gh / 2);
        }
        if (r.background == r.finger && r.background <= 100) {
            EXPECT_EQ(ones, 0);
        }
        // The finger is 14 columns wide and ends at row 69, while the area's top edge crosses it
        // near row 9, leaving about 61 rows.
        if (r.finger == 200) {
            EXPECT_GT(ones, 14 * 60);
        }
    }
}

// A grid of 41 x 10 has 410 samples against the image's 400 pixels. The call must refuse it before
// writing, so the output keeps its 7s.
TEST_F(FingerImage, RefusesGridLargerThanTheImage) {
    cv::Mat img(20, 20, CV_8U, cv::Scalar(200));
    const Morva_Point2f c[4] = {{0, 0}, {19, 0}, {19, 19}, {0, 19}};
    const Morva_Rect box{0, 0, 19, 19};
    std::vector<uint8_t> bits(41 * 10, 7);
    EXPECT_EQ(Segmentation_for_fingers(img.data, 20, 20, &box, c, bits.data(), 41, 10, 0.5f, 1.0f),
              MORVA_INVALID_ARGUMENT);
    for (uint8_t b : bits) ASSERT_EQ(b, 7);
    // Each row spoils one argument. NaN needs its own row because it compares false with
    // everything, so a plain test for a step of zero or less would let it through.
    const struct {
        int gw, gh;
        float step, factor;
    } bad[] = {{0, 5, 1, 1}, {5, -1, 1, 1}, {5, 5, 0, 1}, {5, 5, NAN, 1}, {5, 5, 1, INFINITY}};
    for (const auto& b : bad)
        EXPECT_EQ(Segmentation_for_fingers(img.data, 20, 20, &box, c, bits.data(), b.gw, b.gh,
                                           b.step, b.factor),
                  MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Segmentation_for_fingers(nullptr, 20, 20, &box, c, bits.data(), 5, 5, 1, 1),
              MORVA_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace orbel
