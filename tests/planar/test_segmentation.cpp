// Local-threshold segmentation against a reference built on cv::integral,
// the window table, the threshold's clamps, and box mode against band mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "planar/segmentation.h"
#include "planar_fixtures.h"

using namespace orbel;
using orbel::planar_test::PoolTest;
using orbel::planar_test::TestScene;

namespace {

// The threshold rule written from its definition over OpenCV's integral
// image (which has a zero first row and column: I(x, y) here is
// sum(x + 1, y + 1) there).
cv::Mat Reference(const cv::Mat& img, float factor) {
    cv::Mat sum;
    // Doubles hold whole numbers exactly up to 2^53, far above any sum here, so the casts to int64
    // lose nothing.
    cv::integral(img, sum, CV_64F);
    const int w = img.cols, h = img.rows, r = SegmentationRadius(h);
    // The factor becomes a fixed-point number with 8 fraction bits, cut off and not rounded: 1.5
    // would give 384. The shift by 8 below takes the scale out again.
    const int64_t e = static_cast<int64_t>(static_cast<double>(factor) * 256.0);
    auto I = [&](int x, int y) { return static_cast<int64_t>(sum.at<double>(y + 1, x + 1)); };
    cv::Mat out(h, w, CV_8U);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The window is cut at the image border instead of being padded: with r = 22, row 5
            // has 5 rows above it and 22 below.
            const int up = y - r < 0 ? y : r, down = y + r < h ? r : h - 1 - y;
            const int left = std::min(r, x), right = std::min(r, w - 1 - x);
            // The corners are taken without the usual step back by one, so the window's first row
            // and column are left out of S, while n still counts them. An inner window with r = 22
            // sums 44 x 44 values and divides by 45 x 45. The library must follow the same rule to
            // match bit for bit.
            const int64_t S = I(x - left, y - up) + I(x + right, y + down) - I(x + right, y - up) -
                              I(x - left, y + down);
            const int64_t n = int64_t(up + down + 1) * (left + right + 1);
            // The division comes before the shift, and both cut off; swapping them would change
            // some thresholds by one.
            const int64_t level = (e * S / n) >> 8;
            const int T = static_cast<int>(std::min<int64_t>(std::max<int64_t>(level, 20), 200));
            // The comparison is strict, so a pixel equal to its threshold becomes 0.
            out.at<uint8_t>(y, x) = img.at<uint8_t>(y, x) > T ? 1 : 0;
        }
    return out;
}

cv::Mat Segment(const cv::Mat& img, float factor) {
    valid_integral = 0;
    EXPECT_EQ(UpdateIntegralImage(img.data, img.cols, img.rows), 0);
    // 77 is neither 0 nor 1, so a pixel the pass failed to write shows up in the comparison.
    cv::Mat out(img.size(), CV_8U, cv::Scalar(77));
    EXPECT_EQ(SegmJobs(img.data, img.cols, img.rows, out.data, factor, 1, 0, nullptr), 0);
    return out;
}

}  // namespace

class Segmentation : public PoolTest {
  protected:
    void TearDown() override {
        FreeSegmentationAllocs();
        PoolTest::TearDown();
    }
};

TEST_F(Segmentation, BitExactAgainstIntegralReference) {
    const cv::Size sizes[] = {{640, 480}, {896, 504}, {1280, 720}, {1920, 1080}, {333, 101},
                              {17, 9},    {1, 1},     {5, 300},    {301, 3},   {40, 5200},
                              {64, 1901}};  // 40 x 5200 with the fiducial factor needs 64-bit products
    const float factors[] = {kFiducialFactor, kMarkerFactorDark, kMarkerFactorLight};
    int k = 0;
    for (const cv::Size& s : sizes) {
        const cv::Mat img = TestScene(s.width, s.height, 11 + k);
        // The factors take turns with the sizes, so the order of the table decides the pairs: 40 x
        // 5200 is entry 9, and 9 % 3 = 0 gives it the fiducial factor.
        const float f = factors[k++ % 3];
        SCOPED_TRACE(testing::Message() << s << " factor " << f);
        const cv::Mat got = Segment(img, f), want = Reference(img, f);
        EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
        // Guards against an empty comparison, where two all-zero images would agree. The 1 x 1
        // image has an empty sum, so its threshold is the floor of 20 and its pixel must lie above
        // that.
        EXPECT_GT(cv::countNonZero(want), 0);
        FreeSegmentationAllocs();  // the next size starts afresh, like a restart
    }
}

TEST_F(Segmentation, WindowFollowsTheImageHeight) {
    const struct {
        int height, r;
    } cases[] = {{480, 22}, {504, 23}, {720, 33}, {1080, 49}, {1920, 44}, {1, 1}, {10, 1}};
    for (const auto& c : cases) EXPECT_EQ(SegmentationRadius(c.height), c.r) << c.height;
    // 1900 rows use the finer divisor (ceil(173.2) = 174), 1901 the coarser.
    EXPECT_EQ(SegmentationRadius(1900), 87);
    // The radius does not grow steadily with the height: one row more halves it, from 174 / 2 = 87
    // to 43. Very small images still get a radius of 1.
    EXPECT_EQ(SegmentationRadius(1901), 43);
}

TEST_F(Segmentation, ThresholdClamps) {
    const struct {
        // Grey 100 gets a threshold near 113 and becomes 0. 220 would get about 249, is held at
        // 200 and becomes 1. 15 would get about 17, is raised to 20 and becomes 0. 201 and 200 lie
        // on either side of the upper clamp.
        uint8_t grey, expect;
    } cases[] = {{100, 0}, {220, 1}, {15, 0}, {201, 1}, {200, 0}};
    // At 480 rows (r = 22) the threshold of a uniform image is about 1.13
    // times its level.
    for (const auto& c : cases) {
        const cv::Mat img(480, 200, CV_8U, cv::Scalar(c.grey));
        const cv::Mat got = Segment(img, kFiducialFactor);
        EXPECT_EQ(cv::countNonZero(got == c.expect), 480 * 200) << int(c.grey);
    }
}

TEST_F(Segmentation, BrightTallImagesDoNotOverflow) {
    // At 1900 rows the window is 175 x 175: e S of a bright window passes
    // 2^31. A darker pixel in a bright surround must still be 0.
    for (int h : {1900, 3000, 5200}) {
        cv::Mat img(h, 48, CV_8U, cv::Scalar(250));
        // The surround pushes the threshold to its upper clamp of 200, so this pixel of 150 must
        // be 0 and its neighbour of 250 must be 1.
        img.at<uint8_t>(h / 2, 24) = 150;
        const cv::Mat got = Segment(img, kFiducialFactor);
        EXPECT_EQ(got.at<uint8_t>(h / 2, 24), 0) << h;
        EXPECT_EQ(got.at<uint8_t>(h / 2, 23), 1) << h;
        EXPECT_EQ(cv::norm(got, Reference(img, kFiducialFactor), cv::NORM_INF), 0) << h;
        FreeSegmentationAllocs();
    }
}

TEST_F(Segmentation, CornerWindowLeavesOutItsFirstRowAndColumn) {
    // The window of (0, 0) sums rows and columns 1..r only, so its own level
    // never counts; both pixels of 30 sit over the threshold floor of 20.
    cv::Mat img(48, 48, CV_8U, cv::Scalar(0));
    img.at<uint8_t>(0, 0) = 30;
    // The window of (1, 1) leaves out row 0 and column 0, so its sum is just its own 30, spread
    // over at least 9 places. The level is far below 20, and the floor decides.
    img.at<uint8_t>(1, 1) = 30;
    const cv::Mat got = Segment(img, kFiducialFactor);
    EXPECT_EQ(got.at<uint8_t>(0, 0), 1);
    EXPECT_EQ(got.at<uint8_t>(1, 1), 1);
    EXPECT_EQ(cv::norm(got, Reference(img, kFiducialFactor), cv::NORM_INF), 0);
}

TEST_F(Segmentation, IntegralOncePerFrame) {
    const cv::Mat a = TestScene(160, 120, 1), b = TestScene(160, 120, 2);
    valid_integral = 0;
    ASSERT_EQ(UpdateIntegralImage(a.data, 160, 120), 0);
    // The flag alone decides, not the pixels: the second image is ignored, and the comparison with
    // the reference of the first one proves that its sums are still in use.
    EXPECT_EQ(UpdateIntegralImage(b.data, 160, 120), MORVA_NOTHING_TO_DO);
    cv::Mat out(a.size(), CV_8U);
    ASSERT_EQ(SegmJobs(a.data, 160, 120, out.data, kFiducialFactor, 1, 0, nullptr), 0);
    EXPECT_EQ(cv::norm(out, Reference(a, kFiducialFactor), cv::NORM_INF), 0);
    // Without a valid integral image the pass refuses.
    valid_integral = 0;
    EXPECT_EQ(SegmJobs(a.data, 160, 120, out.data, kFiducialFactor, 1, 0, nullptr), MORVA_UNINITIALIZED);
}

TEST_F(Segmentation, BoxesMatchBandsInsideAndKeepTheRest) {
    const cv::Mat img = TestScene(640, 480, 5);
    const cv::Mat bands = Segment(img, kFiducialFactor);
    // Both corners belong to a box, so 200, 200, 200, 200 is a single pixel.
    const Morva_Rect boxes[] = {
        {10, 10, 100, 60},    {600, 400, 639, 479},  // one in the corner
        {50, 30, 70, 200},                           // overlaps the first
        {200, 200, 200, 200}, {-20, 300, 30, 900},   // a pixel; one clipped
        {300, 100, 250, 120},                        // empty
        {20, 20, 40, 40},                            // inside the first
    };
    const int n = sizeof boxes / sizeof boxes[0];
    // 0xCD can't come from the threshold, which writes 0 or 1, so any touched pixel outside the
    // boxes is noticed.
    cv::Mat out(img.size(), CV_8U, cv::Scalar(0xCD));
    ASSERT_EQ(SegmJobs(img.data, 640, 480, out.data, kFiducialFactor, 1, n, boxes), 0);
    cv::Mat inside(img.size(), CV_8U, cv::Scalar(0));
    for (const Morva_Rect& b : boxes) {
        const cv::Rect r = cv::Rect(cv::Point(b.x0, b.y0), cv::Point(b.x1 + 1, b.y1 + 1)) & cv::Rect(0, 0, 640, 480);
        // cv::Rect puts swapped corners in order, so the empty box from 300 to 250 would turn into
        // a real rectangle without the test on the raw coordinates.
        if (b.x0 <= b.x1 && b.y0 <= b.y1 && r.area() > 0) inside(r).setTo(1);
    }
    EXPECT_EQ(cv::countNonZero((out != bands) & (inside == 1)), 0);
    EXPECT_EQ(cv::countNonZero((out != 0xCD) & (inside == 0)), 0);
    // The clipped union covers 16362 pixels; the limit makes sure that the mask was filled and the
    // two checks above had something to compare.
    EXPECT_GT(cv::countNonZero(inside), 9000);
}

TEST_F(Segmentation, RefusesBadArguments) {
    const cv::Mat img = TestScene(32, 32, 3);
    // The fill of 9 shows at the end that no refused call wrote to the output.
    cv::Mat out(img.size(), CV_8U, cv::Scalar(9));
    EXPECT_EQ(UpdateIntegralImage(nullptr, 32, 32), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(UpdateIntegralImage(img.data, 0, 32), MORVA_INVALID_ARGUMENT);
    valid_integral = 0;
    ASSERT_EQ(UpdateIntegralImage(img.data, 32, 32), 0);
    EXPECT_EQ(SegmJobs(img.data, 32, 32, nullptr, kFiducialFactor, 1, 0, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(SegmJobs(img.data, 32, 32, out.data, NAN, 1, 0, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(SegmJobs(img.data, 32, 32, out.data, kFiducialFactor, 1, 2, nullptr), MORVA_INVALID_ARGUMENT);
    // The integral image was built for 32 columns, so a width of 33 counts as having none.
    EXPECT_EQ(SegmJobs(img.data, 33, 32, out.data, kFiducialFactor, 1, 0, nullptr), MORVA_UNINITIALIZED);
    EXPECT_EQ(cv::countNonZero(out != 9), 0);
}

TEST_F(Segmentation, LowpassedImageIsTheBoxMean) {
    const cv::Mat img = TestScene(120, 90, 8);
    valid_integral = 0;
    ASSERT_EQ(UpdateIntegralImage(img.data, 120, 90), 0);
    ASSERT_EQ(MakeLowpassedImage(120, 90), 0);
    const int r = SegmentationRadius(90);
    cv::Mat sum;
    cv::integral(img, sum, CV_64F);
    const uint8_t* lp = LowpassedImage();
    int bad = 0;
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x) {
            const int x0 = std::max(0, x - r), x1 = std::min(119, x + r);
            const int y0 = std::max(0, y - r), y1 = std::min(89, y + r);
            // Unlike the threshold's window, this box includes its first row and column: the zero
            // border of cv::integral makes these four corners cover x0 to x1 and y0 to y1 in full.
            const double s = sum.at<double>(y1 + 1, x1 + 1) - sum.at<double>(y0, x1 + 1) -
                             sum.at<double>(y1 + 1, x0) + sum.at<double>(y0, x0);
            const int mean = static_cast<int>(s / ((x1 - x0 + 1) * (y1 - y0 + 1)));
            // Mismatches are counted, so a fault gives one failure instead of up to 10800.
            bad += lp[y * 120 + x] != mean;
        }
    EXPECT_EQ(bad, 0);
}

TEST(SegmentationTables, BlackLevel) {
    uint8_t a[6] = {0, 9, 12, 7, 255, 0};
    EXPECT_EQ(CorrectBlackLevel(a, 3, 2), 6);
    // The smallest non-zero level, 7, is taken from each non-zero pixel: 9 becomes 2, 12 becomes 5
    // and 255 becomes 248.
    const uint8_t want[6] = {0, 2, 5, 0, 248, 0};  // zeros do not wrap round
    EXPECT_EQ(std::memcmp(a, want, 6), 0);
    // Here the smallest non-zero level is 4; the call returns 0 and leaves the pixels as they
    // were.
    uint8_t b[3] = {0, 4, 100};
    EXPECT_EQ(CorrectBlackLevel(b, 3, 1), 0);
    EXPECT_EQ(b[1], 4);
}
