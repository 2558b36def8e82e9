// Haar evaluator: normalised feature values against direct pixel sums
// (upright and tilted rectangles), the normalisation factor, buffers, clones.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cascade/haar_evaluator.h"

namespace orbel {
namespace {

// Checks HaarEvaluator against results recomputed pixel by pixel from images with fixed seeds. A
// test fills the shared feature list, points featuresPtr at its storage, then calls setImage and
// setWindow before calcOrd, because a value depends on the integral images, the window offset and
// normFactor. The brute-force helpers give the expected sums and factor. Other tests cover refused
// input, buffer reuse and what clones share.
cv::Mat randomImage(int rows, int cols, uint32_t seed) {
    cv::Mat img(rows, cols, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

// Pixels of a rectangle tilted by 45 degrees, from the definition of the
// tilted sum T(X, Y) = sum of pixels (x, y) with y < Y and
// |x - X + 1| <= Y - 1 - y, combined as T0 - T1 - T2 + T3 at the corners
// (x, y), (x - h, y + h), (x + w, y + w), (x + w - h, y + w + h).
int inTiltedTriangle(int px, int py, int X, int Y) {
    return (py < Y && std::abs(px - X + 1) <= Y - 1 - py) ? 1 : 0;
}

double bruteRect(const cv::Mat& img, cv::Point win, const cv::Rect& r, bool tilted) {
    double acc = 0;
    if (!tilted) {
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x)
                acc += img.at<uchar>(win.y + r.y + y, win.x + r.x + x);
        return acc;
    }
    // Corners in window coordinates, in the order T0 to T3. For r = (8, 2, 4, 3) they are (8, 2),
    // (5, 5), (12, 6) and (9, 9).
    const int X[4] = {r.x, r.x - r.height, r.x + r.width, r.x + r.width - r.height};
    const int Y[4] = {r.y, r.y + r.height, r.y + r.width, r.y + r.width + r.height};
    // The triangles widen upwards without limit, so the whole image is scanned, not just the
    // window. A pixel inside the rectangle lies in T3 alone and gets m = 1; one inside all four
    // triangles gets 1 - 1 - 1 + 1 = 0.
    for (int py = 0; py < img.rows; ++py) {
        for (int px = 0; px < img.cols; ++px) {
            const int lx = px - win.x, ly = py - win.y;
            const int m =
                inTiltedTriangle(lx, ly, X[0], Y[0]) - inTiltedTriangle(lx, ly, X[1], Y[1]) -
                inTiltedTriangle(lx, ly, X[2], Y[2]) + inTiltedTriangle(lx, ly, X[3], Y[3]);
            if (m) acc += m * double(img.at<uchar>(py, px));
        }
    }
    return acc;
}

// 1 / (area * standard deviation) over the window shrunk by one pixel.
double bruteNormFactor(const cv::Mat& img, cv::Point win, cv::Size size) {
    double s = 0, q = 0;
    const int n = (size.width - 2) * (size.height - 2);
    for (int y = 1; y < size.height - 1; ++y)
        for (int x = 1; x < size.width - 1; ++x) {
            const double v = img.at<uchar>(win.y + y, win.x + x);
            s += v;
            q += v * v;
        }
    // n * q - s * s is n squared times the variance, so its root is n times the standard
    // deviation. A 24 x 24 window has n = 22 * 22 = 484. A flat window gives d = 0, and the factor
    // 1 avoids dividing by zero.
    const double d = n * q - s * s;
    return d > 0 ? 1.0 / std::sqrt(d) : 1.0;
}

// Fills the rect slots from index 0 in list order. Later slots keep the values of a new Feature,
// and the list must not be longer than the rect array.
HaarEvaluator::Feature makeFeature(bool tilted,
                                   std::initializer_list<std::pair<cv::Rect, float> > rects) {
    HaarEvaluator::Feature f;
    f.tilted = tilted;
    int k = 0;
    for (const auto& r : rects) {
        f.rect[k].r = r.first;
        f.rect[k].weight = r.second;
        ++k;
    }
    return f;
}

TEST(HaarEvaluator, FeatureValuesMatchDirectSums) {
    const cv::Size win(24, 24);
    std::mt19937 rng(5);
    std::vector<HaarEvaluator::Feature> feats;
    for (int i = 0; i < 300; ++i) {
        const bool tilted = i % 3 == 0;
        const int nrects = 2 + int(rng() % 2);
        HaarEvaluator::Feature f;
        f.tilted = tilted;
        for (int k = 0; k < nrects; ++k) {
            cv::Rect r;
            if (!tilted) {
                r.width = 1 + int(rng() % 12);
                r.height = 1 + int(rng() % 12);
                r.x = int(rng() % uint32_t(win.width - r.width + 1));
                r.y = int(rng() % uint32_t(win.height - r.height + 1));
            } else {
                // Inside the window: x - h >= 0, x + w <= width, y + w + h <= height.
                r.width = 1 + int(rng() % 8);
                r.height = 1 + int(rng() % 8);
                // x starts at r.height because the tilted rectangle reaches that far left of its
                // top corner. With width and height 8, x runs from 8 to 16 and y from 0 to 8, so
                // the lowest corner stays within 24.
                r.x = r.height + int(rng() % uint32_t(win.width - r.width - r.height + 1));
                r.y = int(rng() % uint32_t(win.height - r.width - r.height + 1));
            }
            f.rect[k].r = r;
            // Later weights are -1.5, -0.5, 0.5, 1.5 or 2.5. The added half keeps them off zero,
            // which the comparison loop below treats as an unused slot.
            f.rect[k].weight = k == 0 ? -1.0f : float(int(rng() % 5) - 2) + 0.5f;
        }
        feats.push_back(f);
    }
    HaarEvaluator e;
    e.windowSize = win;
    e.hasTiltedFeatures = true;
    *e.features = feats;
    // Taken after the assignment, which may move the vector's storage and leave an earlier pointer
    // dangling.
    e.featuresPtr = e.features->data();

    cv::Mat img = randomImage(41, 37, 8);
    ASSERT_TRUE(e.setImage(img, win));
    EXPECT_EQ(e.normRect, cv::Rect(1, 1, 22, 22));
    // (13, 17) is the last position in this image: 13 + 24 = 37 columns and 17 + 24 = 41 rows.
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(13, 17), cv::Point(5, 9)}) {
        ASSERT_TRUE(e.setWindow(p));
        const double nf = bruteNormFactor(img, p, win);
        ASSERT_NEAR(e.normFactor, nf, 1e-12 * nf);
        for (size_t i = 0; i < feats.size(); ++i) {
            const HaarEvaluator::Feature& f = feats[i];
            double want = 0;
            for (int k = 0; k < 3; ++k)
                if (f.rect[k].weight != 0.0f)
                    want += double(f.rect[k].weight) * bruteRect(img, p, f.rect[k].r, f.tilted);
            want *= nf;
            // The absolute term covers expected values near zero, where a purely relative
            // tolerance would shrink to nothing.
            ASSERT_NEAR(e.calcOrd(int(i)), want, 1e-12 + 1e-9 * std::abs(want))
                << "feature " << i << (f.tilted ? " tilted" : " upright") << " at " << p;
        }
    }
}

// The dark corner pixel lies in both rectangles but outside the normalisation area, so the
// variance stays 0 while each sum loses one pixel. The value is -1155 + 1078 = -77, exact in
// double, hence the plain equality.
TEST(HaarEvaluator, FlatWindowGetsNormalisationFactorOne) {
    cv::Mat img(30, 30, CV_8UC1, cv::Scalar(77));
    img.at<uchar>(0, 0) = 0;  // outside the normalisation rectangle of window (0, 0)
    HaarEvaluator e;
    e.features->push_back(makeFeature(false, {{{0, 0, 4, 4}, -1.f}, {{0, 0, 2, 4}, 2.f}}));
    e.featuresPtr = e.features->data();
    ASSERT_TRUE(e.setImage(img, {20, 20}));
    ASSERT_TRUE(e.setWindow({0, 0}));
    EXPECT_EQ(e.normFactor, 1.0);
    // -sum(4x4) + 2 sum(2x4), raw: -(15 * 77) + 2 * (7 * 77)
    EXPECT_EQ(e.calcOrd(0), -15.0 * 77 + 2.0 * 7 * 77);
}

TEST(HaarEvaluator, BoundsAndRefusals) {
    HaarEvaluator e;
    cv::Mat exact = randomImage(20, 24, 1);
    ASSERT_TRUE(e.setImage(exact, {24, 20}));
    EXPECT_TRUE(e.setWindow({0, 0}));
    EXPECT_FALSE(e.setWindow({1, 0}));
    EXPECT_FALSE(e.setWindow({0, 1}));
    EXPECT_FALSE(e.setWindow({-1, 0}));
    // Noted before the refused images, to show that they replace neither the sum data nor the
    // factor.
    const uchar* data = e.sum.data;
    const double norm = e.normFactor;

    EXPECT_FALSE(e.setImage(randomImage(20, 23, 2), {24, 20}));
    EXPECT_EQ(e.windowSize, cv::Size(24, 20));
    // Ten rows fit, but 30 columns do not fit in 24. The window is stored all the same, and
    // normRect follows from it: 30 - 2 = 28 by 10 - 2 = 8.
    EXPECT_FALSE(e.setImage(exact, {30, 10}));
    EXPECT_EQ(e.windowSize, cv::Size(30, 10));
    EXPECT_EQ(e.normRect, cv::Rect(1, 1, 28, 8));  // stored before the size check
    EXPECT_FALSE(e.setImage(cv::Mat(), {24, 20}));
    EXPECT_FALSE(e.setImage(cv::Mat(30, 30, CV_32FC1, cv::Scalar(0)), {24, 20}));
    EXPECT_FALSE(e.setImage(exact, {1, 1}));  // no normalisation rectangle
    EXPECT_EQ(e.sum.data, data);
    EXPECT_EQ(e.normFactor, norm);
    EXPECT_EQ(e.sum.rows, 21);

    HaarEvaluator fresh;
    EXPECT_FALSE(fresh.setWindow({0, 0}));
    EXPECT_EQ(fresh.getFeatureType(), FeatureEvaluator::HAAR);
    EXPECT_EQ(fresh.calcCat(0), 0);
}

TEST(HaarEvaluator, TiltedBufferIsSizedOnItsOwn) {
    // Upright features first: no tilted sum is built.
    HaarEvaluator e;
    e.features->push_back(makeFeature(false, {{{2, 2, 4, 4}, -1.f}, {{2, 2, 2, 4}, 2.f}}));
    e.featuresPtr = e.features->data();
    cv::Mat img = randomImage(50, 60, 3);
    ASSERT_TRUE(e.setImage(img, {24, 24}));
    EXPECT_TRUE(e.tiltedBuffer.empty());

    // A tilted feature added later on an image of the same size: the sum
    // buffers are large enough, the tilted one is made on its own.
    e.features->push_back(makeFeature(true, {{{8, 2, 4, 3}, -1.f}, {{8, 2, 2, 3}, 2.f}}));
    // push_back may have reallocated the list, so the pointer is taken again before features are
    // read through it.
    e.featuresPtr = e.features->data();
    e.hasTiltedFeatures = true;
    ASSERT_TRUE(e.setImage(img, {24, 24}));
    ASSERT_FALSE(e.tiltedBuffer.empty());
    EXPECT_EQ(e.tilted.data, e.tiltedBuffer.data);
    EXPECT_EQ(e.tilted.size(), cv::Size(61, 51));
    ASSERT_TRUE(e.setWindow({20, 11}));
    const double want = (-bruteRect(img, {20, 11}, {8, 2, 4, 3}, true) +
                         2 * bruteRect(img, {20, 11}, {8, 2, 2, 3}, true)) *
                        bruteNormFactor(img, {20, 11}, {24, 24});
    EXPECT_NEAR(e.calcOrd(1), want, 1e-12);
}

TEST(HaarEvaluator, SmallerImageReusesBuffers) {
    HaarEvaluator e;
    e.hasTiltedFeatures = true;
    ASSERT_TRUE(e.setImage(randomImage(100, 90, 4), {24, 24}));
    const uchar* s = e.sumBuffer.data;
    const uchar* q = e.sqSumBuffer.data;
    const uchar* t = e.tiltedBuffer.data;
    ASSERT_TRUE(e.setImage(randomImage(40, 30, 5), {24, 24}));
    EXPECT_EQ(e.sumBuffer.data, s);
    EXPECT_EQ(e.sqSumBuffer.data, q);
    EXPECT_EQ(e.tiltedBuffer.data, t);
    EXPECT_EQ(e.sum.size(), cv::Size(31, 41));
    EXPECT_EQ(e.sqSum.size(), cv::Size(31, 41));
    // Continuity shows that rows are packed at the small image's 31 columns, not spaced by the 91
    // columns of the larger one.
    EXPECT_TRUE(e.sqSum.isContinuous());
    EXPECT_EQ(e.sqSum.type(), CV_64FC1);
}

TEST(HaarEvaluator, CloneSharesDataAndKeepsItsOwnWindow) {
    cv::Mat img = randomImage(60, 60, 6);
    cv::Ptr<HaarEvaluator> e = cv::makePtr<HaarEvaluator>();
    e->features->push_back(makeFeature(false, {{{1, 1, 6, 6}, -1.f}, {{1, 1, 3, 6}, 2.f}}));
    e->featuresPtr = e->features->data();
    ASSERT_TRUE(e->setImage(img, {24, 24}));
    ASSERT_TRUE(e->setWindow({3, 4}));
    cv::Ptr<FeatureEvaluator> c = e->clone();
    ASSERT_TRUE(c);
    HaarEvaluator& hc = static_cast<HaarEvaluator&>(*c);
    EXPECT_EQ(hc.features.get(), e->features.get());
    EXPECT_EQ(hc.sum.data, e->sum.data);
    EXPECT_EQ(hc.sqSum.data, e->sqSum.data);
    EXPECT_EQ(hc.normFactor, e->normFactor);
    EXPECT_EQ(hc.offset, e->offset);
    EXPECT_EQ(c->calcOrd(0), e->calcOrd(0));
    ASSERT_TRUE(c->setWindow({30, 31}));
    // Sums of a 60-pixel-wide image have 61 columns, so window (3, 4) starts at element 247.
    // Moving the clone must leave the original there.
    EXPECT_EQ(e->offset, 4 * 61 + 3);
    EXPECT_NE(c->calcOrd(0), e->calcOrd(0));
    const double want = (-bruteRect(img, {30, 31}, {1, 1, 6, 6}, false) +
                         2 * bruteRect(img, {30, 31}, {1, 1, 3, 6}, false)) *
                        bruteNormFactor(img, {30, 31}, {24, 24});
    // Releasing the original first shows that the clone keeps the features and sums alive by
    // itself.
    e.reset();
    EXPECT_NEAR(c->calcOrd(0), want, 1e-12);
}

}  // namespace
}  // namespace orbel
