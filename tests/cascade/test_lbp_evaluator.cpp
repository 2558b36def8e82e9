// LBP evaluator: codes against direct block sums, the fixtures of the code
// layout, image and window bounds, integral buffer reuse, clones.
#include <gtest/gtest.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "cascade/lbp_evaluator.h"

namespace orbel {
namespace {

// Checks LBPEvaluator codes against block sums taken pixel by pixel, over a full grid of features
// and several image shapes. makeEvaluator fills the feature list; setImage then builds the
// integral image, setWindow turns a position into an offset and calcCat reads the code there, so
// the tests call them in that order. Separate tests fix the bit order, window bounds, refusals,
// buffer reuse and sharing between clones. The last one covers the factory and the base class
// defaults.
cv::Mat randomImage(int rows, int cols, uint32_t seed) {
    cv::Mat img(rows, cols, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

// Block sums straight from the pixels; code bits clockwise from top-left.
int bruteCode(const cv::Mat& img, cv::Point win, const cv::Rect& f) {
    // One sum per block of a 3 x 3 grid. The feature rectangle gives the size of a single block,
    // so the whole feature spans three times its width and height.
    int s[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            int acc = 0;
            for (int y = 0; y < f.height; ++y)
                for (int x = 0; x < f.width; ++x)
                    acc += img.at<uchar>(win.y + f.y + r * f.height + y,
                                         win.x + f.x + c * f.width + x);
            s[r][c] = acc;
        }
    }
    const int v = s[1][1];
    // Row and column of each neighbour, starting with the one that ends in the highest bit. After
    // eight shifts top-left is worth 128, top 64 and left, the last, 1.
    const int order[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}, {1, 0}};
    int code = 0;
    for (int k = 0; k < 8; ++k) code = (code << 1) | (s[order[k][0]][order[k][1]] >= v ? 1 : 0);
    return code;
}

// The feature list is held by a shared pointer, so featuresPtr still refers to its storage after
// the return by value. It is set after the last push_back because growth may move the elements;
// appending later means setting it again.
LBPEvaluator makeEvaluator(cv::Size win, const std::vector<cv::Rect>& rects) {
    LBPEvaluator e;
    e.windowSize = win;
    for (const cv::Rect& r : rects) e.features->push_back({r.x, r.y, r.width, r.height});
    e.featuresPtr = e.features->data();
    return e;
}

TEST(LbpEvaluator, EveryGridFeatureOfA24x20WindowMatchesDirectBlockSums) {
    const cv::Size win(24, 20);
    std::vector<cv::Rect> grid;
    // Collects each block size and position that fits: 92 choices of width and x times 63 of
    // height and y, 5796 features.
    for (int bw = 1; 3 * bw <= win.width; ++bw)
        for (int bh = 1; 3 * bh <= win.height; ++bh)
            for (int x = 0; x + 3 * bw <= win.width; ++x)
                for (int y = 0; y + 3 * bh <= win.height; ++y) grid.push_back({x, y, bw, bh});
    LBPEvaluator e = makeEvaluator(win, grid);

    const cv::Size sizes[] = {{24, 20}, {61, 47}, {100, 33}};
    uint32_t seed = 11;
    for (const cv::Size& sz : sizes) {
        // Few grey levels make equal block sums (the >= edge) frequent.
        cv::Mat img = randomImage(sz.height, sz.width, seed++);
        // seed has already advanced here, so the first and third images are reduced. Dividing by
        // 64 leaves values 0 to 4, as OpenCV rounds to the nearest integer.
        if (seed % 2 == 0) img = img / 64;
        ASSERT_TRUE(e.setImage(img, win));
        const cv::Point positions[] = {{0, 0},
                                       {sz.width - win.width, sz.height - win.height},
                                       {(sz.width - win.width) / 2, (sz.height - win.height) / 3}};
        for (const cv::Point& p : positions) {
            ASSERT_TRUE(e.setWindow(p));
            for (size_t i = 0; i < grid.size(); ++i) {
                const int want = bruteCode(img, p, grid[i]);
                ASSERT_EQ(e.featuresPtr[i].calc(e.offset), want)
                    << "feature " << grid[i] << " at " << p << " image " << sz;
                ASSERT_EQ(e.calcCat(int(i)), want);
            }
        }
    }
}

TEST(LbpEvaluator, CodeLayoutFixtures) {
    // 3 x 3 window, feature (0, 0, 1, 1): each block is one pixel.
    struct Case {
        const char* name;
        uchar px[9];
        int code;
    } cases[] = {
        {"worked example", {10, 20, 30, 40, 50, 60, 70, 80, 90}, 30},
        {"uniform", {7, 7, 7, 7, 7, 7, 7, 7, 7}, 255},
        {"bright centre", {5, 5, 5, 5, 9, 5, 5, 5, 5}, 0},
        {"bright top-left", {9, 5, 5, 5, 7, 5, 5, 5, 5}, 128},
        {"bright left", {5, 5, 5, 9, 7, 5, 5, 5, 5}, 1},
        {"bright top", {5, 9, 5, 5, 7, 5, 5, 5, 5}, 64},
        {"bright bottom-right", {5, 5, 5, 5, 7, 5, 5, 5, 9}, 8},
    };
    // In the worked example the centre is 50. Clockwise from top-left the neighbours are 10, 20,
    // 30, 60, 90, 80, 70 and 40, giving bits 00011110, which is 30. For the bright left pixel just
    // the last comparison succeeds, giving 1.
    for (const Case& c : cases) {
        cv::Mat img(3, 3, CV_8UC1, const_cast<uchar*>(c.px));
        LBPEvaluator e = makeEvaluator({3, 3}, {{0, 0, 1, 1}});
        ASSERT_TRUE(e.setImage(img, {3, 3})) << c.name;
        ASSERT_TRUE(e.setWindow({0, 0}));
        EXPECT_EQ(e.calcCat(0), c.code) << c.name;
    }
}

// Equal pixels make each block sum equal to the centre sum, and >= then sets all eight bits. (26,
// 20) is the last window position in a 50 x 40 image, and the last feature ends at the window's
// corner, so reads reach the final row and column of the integral image.
TEST(LbpEvaluator, UniformImageGivesCode255ForEveryFeature) {
    cv::Mat img(40, 50, CV_8UC1, cv::Scalar(200));
    LBPEvaluator e =
        makeEvaluator({24, 20}, {{0, 0, 1, 1}, {3, 2, 7, 6}, {0, 0, 8, 6}, {21, 17, 1, 1}});
    ASSERT_TRUE(e.setImage(img, {24, 20}));
    ASSERT_TRUE(e.setWindow({26, 20}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(e.calcCat(i), 255);
}

TEST(LbpEvaluator, WindowBounds) {
    LBPEvaluator e = makeEvaluator({24, 20}, {{0, 0, 8, 6}});
    cv::Mat exact = randomImage(20, 24, 3);
    ASSERT_TRUE(e.setImage(exact, {24, 20}));
    EXPECT_EQ(e.sum.rows, 21);
    EXPECT_EQ(e.sum.cols, 25);
    EXPECT_TRUE(e.setWindow({0, 0}));
    EXPECT_FALSE(e.setWindow({1, 0}));
    EXPECT_FALSE(e.setWindow({0, 1}));
    EXPECT_FALSE(e.setWindow({-1, 0}));
    EXPECT_FALSE(e.setWindow({0, -1}));
    // INT32_MAX + 24 does not fit in an int, so the bounds check must not form x + width in that
    // type.
    EXPECT_FALSE(e.setWindow({INT32_MAX, 0}));

    cv::Mat wider = randomImage(25, 30, 4);
    ASSERT_TRUE(e.setImage(wider, {24, 20}));
    EXPECT_TRUE(e.setWindow({6, 5}));  // ends on the last column and row
    EXPECT_EQ(e.offset, 5 * 31 + 6);
    EXPECT_FALSE(e.setWindow({7, 5}));
    EXPECT_FALSE(e.setWindow({6, 6}));
}

TEST(LbpEvaluator, RefusedImagesStoreTheWindowAndKeepTheIntegral) {
    LBPEvaluator e = makeEvaluator({24, 20}, {{0, 0, 8, 6}});
    cv::Mat first = randomImage(30, 30, 5);
    ASSERT_TRUE(e.setImage(first, {24, 20}));
    // A deep copy, because a plain Mat copy would share the data and change along with e.sum.
    const cv::Mat before = e.sum.clone();
    const uchar* data = e.sum.data;

    cv::Mat narrow = randomImage(30, 23, 6);
    cv::Mat colour(30, 30, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat wide16(30, 30, CV_16UC1, cv::Scalar(1));
    const struct {
        const char* name;
        cv::Mat img;
        cv::Size win;
    } bad[] = {{"one column narrower", narrow, {24, 20}},
               {"one row lower", first.rowRange(0, 19), {24, 20}},
               {"empty", cv::Mat(), {24, 20}},
               {"three channels", colour, {24, 20}},
               {"16-bit", wide16, {24, 20}},
               {"window larger than image", first, {31, 20}}};
    for (const auto& b : bad) {
        EXPECT_FALSE(e.setImage(b.img, b.win)) << b.name;
        EXPECT_EQ(e.windowSize, b.win) << b.name;  // stored although refused
        EXPECT_EQ(e.sum.data, data) << b.name;
        // The address could stay the same while the contents were overwritten, so both are
        // compared.
        EXPECT_EQ(cv::norm(e.sum, before, cv::NORM_INF), 0.0) << b.name;
    }
}

TEST(LbpEvaluator, SmallerImageReusesTheBufferWithAnExactHeader) {
    LBPEvaluator e = makeEvaluator({24, 20}, {{1, 1, 2, 2}});
    ASSERT_TRUE(e.setImage(randomImage(120, 160, 7), {24, 20}));
    const uchar* buffer = e.sumBuffer.data;
    cv::Mat small = randomImage(50, 70, 8);
    ASSERT_TRUE(e.setImage(small, {24, 20}));
    EXPECT_EQ(e.sumBuffer.data, buffer);
    EXPECT_EQ(e.sumBuffer.rows, 121);
    EXPECT_EQ(e.sum.rows, 51);
    EXPECT_EQ(e.sum.cols, 71);
    EXPECT_TRUE(e.sum.isContinuous());
    // Rows are packed at 71 ints, 284 bytes. Window offsets count in rows of the sum's own width,
    // so a step left at the first image's 161 columns would make them land on wrong elements.
    EXPECT_EQ(e.sum.step, size_t(71 * 4));
    cv::Mat want;
    cv::integral(small, want, CV_32S);
    EXPECT_EQ(cv::norm(e.sum, want, cv::NORM_INF), 0.0);
    ASSERT_TRUE(e.setWindow({46, 30}));
    EXPECT_EQ(e.calcCat(0), bruteCode(small, {46, 30}, {1, 1, 2, 2}));

    // Wider but lower, within the buffer's element count (the other
    // orientation of a level): the same buffer, an exact header over it.
    cv::Mat wide = randomImage(40, 200, 9);
    // A row of 201 is longer than the buffer's 161, but 41 * 201 = 8241 elements fit in its 121 *
    // 161 = 19481. The element count decides, not the shape.
    ASSERT_TRUE(e.setImage(wide, {24, 20}));
    EXPECT_EQ(e.sumBuffer.data, buffer);
    EXPECT_EQ(e.sum.cols, 201);
    EXPECT_TRUE(e.sum.isContinuous());
    cv::integral(wide, want, CV_32S);
    EXPECT_EQ(cv::norm(e.sum, want, cv::NORM_INF), 0.0);
    // More elements than the buffer holds: a larger one.
    ASSERT_TRUE(e.setImage(randomImage(130, 170, 11), {24, 20}));
    EXPECT_GE(e.sumBuffer.total(), size_t(131 * 171));
    EXPECT_EQ(e.sum.rows, 131);
}

TEST(LbpEvaluator, ClonesShareFeaturesAndIntegralButNotTheWindow) {
    cv::Mat img = randomImage(60, 80, 10);
    cv::Ptr<LBPEvaluator> e = cv::makePtr<LBPEvaluator>();
    e->windowSize = {24, 20};
    e->features->push_back({2, 2, 3, 3});
    e->featuresPtr = e->features->data();
    ASSERT_TRUE(e->setImage(img, {24, 20}));
    ASSERT_TRUE(e->setWindow({5, 7}));

    cv::Ptr<FeatureEvaluator> c = e->clone();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getFeatureType(), FeatureEvaluator::LBP);
    LBPEvaluator& lc = static_cast<LBPEvaluator&>(*c);
    EXPECT_EQ(lc.features.get(), e->features.get());
    EXPECT_EQ(lc.featuresPtr, e->featuresPtr);
    EXPECT_EQ(lc.sum.data, e->sum.data);
    EXPECT_EQ(lc.offset, e->offset);
    EXPECT_EQ(lc.windowSize, e->windowSize);

    ASSERT_TRUE(c->setWindow({30, 20}));
    // Sum rows are 80 + 1 = 81 wide, so the original stays at element 572 after the clone has
    // moved.
    EXPECT_EQ(e->offset, 7 * 81 + 5);
    EXPECT_EQ(c->calcCat(0), bruteCode(img, {30, 20}, {2, 2, 3, 3}));
    EXPECT_EQ(e->calcCat(0), bruteCode(img, {5, 7}, {2, 2, 3, 3}));

    // The list and the integral image live as long as any holder.
    std::weak_ptr<std::vector<LBPEvaluator::Feature> > list = e->features;
    e.reset();
    EXPECT_FALSE(list.expired());
    EXPECT_EQ(c->calcCat(0), bruteCode(img, {30, 20}, {2, 2, 3, 3}));
    c.reset();
    EXPECT_TRUE(list.expired());
}

TEST(FeatureEvaluatorFactory, MakesEvaluatorsByType) {
    // Fixes the numeric types, 0 for HAAR and 1 for LBP. The values 2 and -1 give an empty
    // pointer, so a caller with an unchecked type has to test the result.
    EXPECT_EQ(FeatureEvaluator::create(FeatureEvaluator::HAAR)->getFeatureType(), 0);
    EXPECT_EQ(FeatureEvaluator::create(FeatureEvaluator::LBP)->getFeatureType(), 1);
    EXPECT_FALSE(FeatureEvaluator::create(2));
    EXPECT_FALSE(FeatureEvaluator::create(-1));

    // The base operations do nothing.
    FeatureEvaluator base;
    EXPECT_FALSE(base.clone());
    EXPECT_EQ(base.getFeatureType(), -1);
    // The base accepts even an empty image and a negative position, so true from it says nothing
    // about the arguments.
    EXPECT_TRUE(base.setImage(cv::Mat(), {1, 1}));
    EXPECT_TRUE(base.setWindow({-5, -5}));
    EXPECT_EQ(base.calcOrd(3), 0.0);
    EXPECT_EQ(base.calcCat(3), 0);
    LBPEvaluator lbp;
    EXPECT_EQ(lbp.calcOrd(0), 0.0);  // the base's ordered value
    EXPECT_EQ(lbp.windowSize, cv::Size(0, 0));
    EXPECT_TRUE(lbp.features && lbp.features->empty());
    EXPECT_EQ(lbp.normRect, cv::Rect(0, 0, 0, 0));
    EXPECT_FALSE(lbp.setWindow({0, 0}));  // no image yet
}

}  // namespace
}  // namespace orbel
