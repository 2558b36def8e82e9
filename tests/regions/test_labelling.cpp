// Labelling against cv::connectedComponents (partition) and a BFS reference
// (exact numbering), the worst-case label counts, the building blocks and
// refused arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "label_reference.h"
#include "toolkit/regions/labelling.h"

using namespace orbel;
using ref::Box;
using ref::Image;

namespace {

// Label images are filled with this before a call. CheckBinary then compares the labelled area
// with the references, while ExpectOutsideUntouched looks for this value in the remaining entries,
// and the refusal tests look for it in the whole image.
const int32_t kJunk = 0x5a5a5a5a;  // label-image padding that must survive

// The copy goes pixel by pixel because the two images may differ in row length. With the default
// pad of 1 the columns past m.cols look like foreground, so a labeller that reads beyond the width
// would join pixels that are not in the image and fail the comparison.
Image<uint8_t> FromMat(const cv::Mat& m, int stride, uint8_t pad = 1) {
    Image<uint8_t> im(m.cols, m.rows, stride, pad);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) im.at(x, y) = m.at<uint8_t>(y, x);
    return im;
}

// Box corners are inclusive, hence the + 1: x0 = 2 and x1 = 4 give 3 columns. Cutting the area out
// keeps OpenCV from joining regions through pixels outside the box.
cv::Mat ToMat(const Image<uint8_t>& im, Box b) {
    cv::Mat m(b.y1 - b.y0 + 1, b.x1 - b.x0 + 1, CV_8U);
    for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) m.at<uint8_t>(y - b.y0, x - b.x0) = im.at(x, y);
    return m;
}

// Pixels outside the area (padding and the rest of the image) are unchanged.
void ExpectOutsideUntouched(const Image<int32_t>& lab, Box b) {
    for (int y = 0; y < lab.h; ++y)
        for (int x = 0; x < lab.stride; ++x) {
            // x runs up to the stride, not the width, so padding columns are tested too: with x1
            // at most w - 1 they count as outside for any box.
            bool inside = x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1;
            if (!inside) {
                ASSERT_EQ(lab.px[size_t(y) * lab.stride + x], kJunk) << x << "," << y;
            }
        }
}

// Labels one binary image with Morva_RegionLabeling8 and checks it against
// the BFS reference exactly and against OpenCV as a partition.
void CheckBinary(const Image<uint8_t>& im, const Morva_Rect* roi, uint32_t min_size,
                 uint32_t max_size) {
    Box b = roi ? Box{roi->x0, roi->y0, roi->x1, roi->y1} : Box{0, 0, im.w - 1, im.h - 1};
    // The label image takes the stride of the input, because the call receives one stride for both
    // buffers.
    Image<int32_t> lab(im.w, im.h, im.stride, kJunk);
    // A start value no labelling can return, so a call that reports success without storing a
    // count fails the comparison below.
    int32_t count = -1;
    ASSERT_EQ(Morva_RegionLabeling8(im.px.data(), lab.px.data(), im.w, im.h, im.stride, roi,
                                    min_size, max_size, &count),
              MORVA_OK);
    int ref_count = 0;
    std::vector<int32_t> want = ref::BfsBinary(im, b, min_size, max_size, &ref_count);
    ASSERT_EQ(count, ref_count);
    // This compares the numbers themselves, including the zeros of background and of regions
    // dropped by the size limits. A failing ASSERT leaves just this helper, so the calling test
    // goes on with its next image.
    ASSERT_EQ(ref::Crop(lab, b), want);
    ExpectOutsideUntouched(lab, b);
    // OpenCV applies no size limits, so its result is comparable only when the limits let every
    // region through.
    if (min_size == 0 && max_size == UINT32_MAX) {
        cv::Mat cvlab;
        int n = cv::connectedComponents(ToMat(im, b), cvlab, 8, CV_32S);
        // OpenCV counts the background as label 0, so its total is one higher than the number of
        // regions. Its numbering order may differ from ours, which is why the pixels are compared
        // as a partition below.
        ASSERT_EQ(count, n - 1);
        std::vector<int32_t> cvv(cvlab.begin<int32_t>(), cvlab.end<int32_t>());
        ASSERT_TRUE(ref::SamePartition(ref::Crop(lab, b), cvv));
    }
}

TEST(Labelling8, RandomImagesMatchOpenCvAndBfs) {
    // The fixed seed gives the same sizes, strides and boxes on each run, so the image number in
    // the trace is enough to find a failing case again.
    std::mt19937 rng(12345);
    for (int i = 0; i < 200; ++i) {
        int w = 1 + int(rng() % 97), h = 1 + int(rng() % 83);
        double density = 0.3 + 0.3 * (rng() % 1000) / 1000.0;
        // Every third image passes sigma 0; the others lie between 0.8 and 2.78. The density above
        // stays within 0.3 and 0.6.
        double sigma = (i % 3 == 0) ? 0.0 : 0.8 + (rng() % 100) / 50.0;
        cv::Mat m = ref::RandomBlobs(w, h, density, 1000 + i, sigma);
        // Every fourth image gets 1 to 9 padding columns; the others have a stride equal to the
        // width.
        int stride = (i % 4 == 0) ? w + 1 + int(rng() % 9) : w;
        Image<uint8_t> im = FromMat(m, stride);
        SCOPED_TRACE(testing::Message() << "image " << i << " " << w << "x" << h);
        CheckBinary(im, nullptr, 0, UINT32_MAX);
        if (i % 5 == 0) {
            // The start corner lies inside the image, so w - r.x0 is at least 1 and the modulo
            // below is valid. With w = 10 and x0 = 7 the end column becomes 7, 8 or 9, so the box
            // is never empty and never leaves the image.
            Morva_Rect r{int32_t(rng() % w), int32_t(rng() % h), 0, 0};
            r.x1 = r.x0 + int32_t(rng() % (w - r.x0));
            r.y1 = r.y0 + int32_t(rng() % (h - r.y0));
            CheckBinary(im, &r, 0, UINT32_MAX);
        }
        if (i % 7 == 0) CheckBinary(im, nullptr, 3, 40);
    }
}

// Shapes whose parts join late in the scan.
cv::Mat Shape(const std::string& name, int w, int h) {
    // A name that matches no branch returns this empty image, as do some shapes at sizes too small
    // to draw them.
    cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
    if (name == "spiral") {
        // Each turn draws a frame two pixels inside the last one. The left side starts at y0 + 2,
        // which leaves (x0, y0 + 1) open, and the pixel at (x0 + 1, y0 + 2) leads from there to
        // the corner of the next frame. Without that pixel the frames would be separate regions.
        int x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
        while (x0 <= x1 && y0 <= y1) {
            for (int x = x0; x <= x1; ++x) m.at<uint8_t>(y0, x) = 1;
            for (int y = y0; y <= y1; ++y) m.at<uint8_t>(y, x1) = 1;
            if (y1 > y0)
                for (int x = x0; x <= x1; ++x) m.at<uint8_t>(y1, x) = 1;
            if (y0 + 2 <= y1)
                for (int y = y0 + 2; y <= y1; ++y) m.at<uint8_t>(y, x0) = 1;
            if (x0 + 2 <= x1 && y0 + 2 <= y1) m.at<uint8_t>(y0 + 2, x0 + 1) = 1;
            x0 += 2, y0 += 2, x1 -= 2, y1 -= 2;
            x0 += 0;
        }
    } else if (name == "rings") {
        // Radii 2, 5, 8 and so on, one pixel thick. A ring needs a smaller side of at least 6, so
        // {127, 3} and the tiny sizes test an image without foreground.
        for (int r = 2; r < std::min(w, h) / 2; r += 3)
            cv::circle(m, {w / 2, h / 2}, r, 1, 1, cv::LINE_8);
    } else if (name == "u") {
        // Arms stand at columns k and k + 3 and meet in the last row, so their labels have to be
        // merged at the very end of the scan. The next pair starts at k + 6, two empty columns
        // further.
        for (int k = 0; k + 4 < w; k += 6) {
            cv::line(m, {k, 0}, {k, h - 1}, 1);
            cv::line(m, {k + 3, 0}, {k + 3, h - 1}, 1);
            cv::line(m, {k, h - 1}, {k + 3, h - 1}, 1);
        }
    } else if (name == "diagonals") {
        // The lines start left of the image for negative k and end right of it for large k.
        // cv::line clips them, so no bounds check is needed here.
        for (int k = -h; k < w; k += 4) cv::line(m, {k, 0}, {k + h - 1, h - 1}, 1, 1, cv::LINE_8);
        for (int k = 0; k < w + h; k += 7)
            cv::line(m, {k, 0}, {k - h + 1, h - 1}, 1, 1, cv::LINE_8);
    } else if (name == "checker") {  // one region: every square touches diagonally
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = (x + y) % 2 == 0;
    } else if (name == "dots") {  // the most regions an unconditional pass can have
        // Any 2x2 block is fully connected and can hold pixels of one region at most, and here
        // every block starting at an even row and column has its own. A 5x5 image gives 3 * 3 = 9
        // regions.
        for (int y = 0; y < h; y += 2)
            for (int x = 0; x < w; x += 2) m.at<uint8_t>(y, x) = 1;
    } else if (name == "full") {
        m.setTo(1);
    }
    return m;
}

TEST(Labelling8, ShapesMatchOpenCvAndBfs) {
    const char* shapes[] = {"spiral", "rings", "u", "diagonals", "checker", "dots", "full"};
    // These include a single pixel, a single row and a single column, where neighbours to the left
    // or above are missing. The stride of width + 3 used below adds padding filled with ones,
    // which must not join a shape at the right border.
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 7}, {31, 17}, {64, 48}, {101, 99}, {127, 3}};
    for (const char* s : shapes)
        for (auto& sz : sizes) {
            SCOPED_TRACE(testing::Message() << s << " " << sz[0] << "x" << sz[1]);
            CheckBinary(FromMat(Shape(s, sz[0], sz[1]), sz[0] + 3), nullptr, 0, UINT32_MAX);
        }
}

TEST(Labelling8, UShapeIsOneRegionAndOrderIsByFirstPixel) {
    // Arms joined only at the bottom; a second region starts higher up to the
    // right than the U's bottom, a third lower down on the left.
    const char* rows[] = {
        "1.1....11",  //
        "1.1......",  //
        "111......",  //
        ".........",  //
        "..1.1....",  //
    };
    Image<uint8_t> im(9, 5, 9);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x) im.at(x, y) = rows[y][x] == '1';
    Image<int32_t> lab(9, 5, 9);
    int32_t n = 0;
    // The stride is passed as 0 and the buffers have rows of exactly 9 entries, so 0 has to be
    // taken as the width.
    ASSERT_EQ(Morva_RegionLabeling8(im.px.data(), lab.px.data(), 9, 5, 0, nullptr, 0, 100, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(lab.at(0, 0), 1);
    // The right arm starts as a run of its own and meets the left one in row 2. It must end up as
    // 1, and the next region must be 2, so the merge may not leave a gap in the numbering.
    EXPECT_EQ(lab.at(2, 0), 1);
    EXPECT_EQ(lab.at(7, 0), 2);
    // Row 3 is empty and cuts these pixels off from the U, and column 3 separates them from each
    // other. They therefore take 3 and 4 in scan order.
    EXPECT_EQ(lab.at(2, 4), 3);
    EXPECT_EQ(lab.at(4, 4), 4);
}

TEST(Labelling8, OnlyTheValueOneIsForeground) {
    // The fourth argument fills every pixel, so the whole image is 255: nonzero, yet not
    // foreground.
    Image<uint8_t> im(8, 8, 8, 255);
    Image<int32_t> lab(8, 8, 8, kJunk);
    int32_t n = -1;
    ASSERT_EQ(Morva_RegionLabeling8(im.px.data(), lab.px.data(), 8, 8, 8, nullptr, 0, 100, &n), 0);
    EXPECT_EQ(n, 0);
    // Zeros must have replaced the junk value, so background has to be written and not merely
    // skipped.
    for (int32_t v : lab.px) EXPECT_EQ(v, 0);
}

TEST(Labelling8, SizeLimitsAreInclusive) {
    // Regions of 1, 2, 3 and 4 pixels.
    const char* row = "1.11.111.1111";
    Image<uint8_t> im(13, 1, 13);
    for (int x = 0; x < 13; ++x) im.at(x, 0) = row[x] == '1';
    Image<int32_t> lab(13, 1, 13);
    // With limits 2..3 the regions of 1 and 4 pixels vanish and the other two are renumbered 1 and
    // 2. Limits 3..2 form an empty range, which is accepted as input and keeps nothing.
    struct Case {
        uint32_t lo, hi;
        int32_t n;
        const char* want;
    } cases[] = {{0, 100, 4, "1.22.333.4444"},
                 {2, 3, 2, "..11.222....."},
                 {4, 4, 1, ".........1111"},
                 {3, 2, 0, "............."}};
    // The label image is not reset between cases, so each call must overwrite the labels of the
    // one before it.
    for (auto& c : cases) {
        int32_t n = -1;
        ASSERT_EQ(
            Morva_RegionLabeling8(im.px.data(), lab.px.data(), 13, 1, 0, nullptr, c.lo, c.hi, &n),
            0);
        EXPECT_EQ(n, c.n);
        for (int x = 0; x < 13; ++x)
            EXPECT_EQ(lab.at(x, 0), c.want[x] == '.' ? 0 : c.want[x] - '0') << c.lo << " " << x;
    }
}

TEST(Labelling32, InPlaceEqualsSeparate) {
    cv::Mat m = ref::RandomBlobs(61, 47, 0.45, 77);
    Image<int32_t> src(61, 47, 64), lab(61, 47, 64, kJunk);
    for (int y = 0; y < 47; ++y)
        for (int x = 0; x < 61; ++x) src.at(x, y) = m.at<uint8_t>(y, x);
    int32_t n1 = 0, n2 = 0;
    ASSERT_EQ(
        Morva_RegionLabeling32(src.px.data(), lab.px.data(), 61, 47, 64, nullptr, 2, 1000, &n1), 0);
    // The in-place call destroys its input, so it runs on a copy; src is still needed for the BFS
    // reference below.
    Image<int32_t> inplace = src;
    ASSERT_EQ(Morva_RegionLabeling32(inplace.px.data(), inplace.px.data(), 61, 47, 64, nullptr, 2,
                                     1000, &n2),
              0);
    EXPECT_EQ(n1, n2);
    Box b{0, 0, 60, 46};
    EXPECT_EQ(ref::Crop(lab, b), ref::Crop(inplace, b));
    int rn = 0;
    EXPECT_EQ(ref::Crop(lab, b), ref::BfsBinary(src, b, 2, 1000, &rn));
    EXPECT_EQ(rn, n1);
}

// A 16-bit image of random plateaus with noise, so that thresholds matter.
Image<uint16_t> RandomDepth(int w, int h, int stride, uint32_t seed, int zero_percent) {
    std::mt19937 rng(seed);
    // Every entry starts as 7, so padding holds a nonzero value that could join a neighbouring
    // pixel if it were read.
    Image<uint16_t> im(w, h, stride, 7);
    cv::Mat noise(h, w, CV_32F);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0.0, 4000.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Both random numbers are drawn for every pixel, also when it becomes zero. With the
            // same seed, another zero_percent therefore changes which pixels are background but
            // not the values of the rest.
            bool zero = int(rng() % 100) < zero_percent;
            // The modulo limits the first part to 59999, so with 39 from the noise and the 1 added
            // below a value is at most 60039 and fits 16 bits. The added 1 also keeps 0 for the
            // background pixels.
            int v = int(noise.at<float>(y, x) * 8) % 60000 + int(rng() % 40);
            im.at(x, y) = zero ? 0 : uint16_t(1 + v);
        }
    return im;
}

TEST(LabellingCond, SixteenBitMatchesBfs) {
    for (int i = 0; i < 40; ++i) {
        // The modulo binds before the addition, so i = 10 gives w = 3 + 30 = 33 and h = 2 + 70 %
        // 53 = 19. Widths are at least 3 and heights at least 2.
        int w = 3 + i * 3 % 71, h = 2 + i * 7 % 53;
        Image<uint16_t> im = RandomDepth(w, h, w + (i % 3) * 5, 500 + i, 10 + i % 20);
        uint16_t t = uint16_t(10 + (i * 37) % 200);
        Image<int32_t> lab(w, h, im.stride, kJunk);
        // Built for every image but used when i % 4 is 1. For i = 1 the image is 6x9 and the box
        // runs from (1, 1) to (4, 8), leaving a border on three sides to check for stray writes.
        Morva_Rect roi{i % 3, i % 2, w - 1 - i % 2, h - 1};
        const Morva_Rect* r = (i % 4 == 1) ? &roi : nullptr;
        Box b = r ? Box{roi.x0, roi.y0, roi.x1, roi.y1} : Box{0, 0, w - 1, h - 1};
        uint32_t lo = i % 5 == 0 ? 3 : 0, hi = i % 5 == 0 ? 50 : UINT32_MAX;
        int32_t n = -1;
        ASSERT_EQ(Morva_RegionLabeling16Cond(im.px.data(), lab.px.data(), w, h, im.stride, r, lo,
                                             hi, t, &n),
                  0);
        int rn = 0;
        // The reference takes a threshold function of the pixel value; a constant one turns it
        // into the single-threshold rule.
        auto want = ref::BfsCond(
            im, b, [t](int) { return int(t); }, lo, hi, &rn);
        SCOPED_TRACE(i);
        EXPECT_EQ(n, rn);
        EXPECT_EQ(ref::Crop(lab, b), want);
        ExpectOutsideUntouched(lab, b);
    }
}

TEST(LabellingCond, EightBitMatchesBfs) {
    for (int i = 0; i < 40; ++i) {
        int w = 2 + i * 5 % 67, h = 1 + i * 3 % 41;
        std::mt19937 rng(900 + i);
        Image<uint8_t> im(w, h, w);
        // About one pixel in five is background and the rest lie in 1..40. Against thresholds of 1
        // to 12 this gives images that fall apart into equal values as well as images that mostly
        // join.
        for (auto& p : im.px) p = uint8_t(rng() % 5 == 0 ? 0 : 1 + rng() % 40);
        uint8_t t = uint8_t(1 + i % 12);
        Image<int32_t> lab(w, h, w);
        int32_t n = -1;
        ASSERT_EQ(Morva_RegionLabeling8Cond(im.px.data(), lab.px.data(), w, h, 0, nullptr, 0,
                                            UINT32_MAX, t, &n),
                  0);
        int rn = 0;
        auto want = ref::BfsCond(
            im, Box{0, 0, w - 1, h - 1}, [t](int) { return int(t); }, 0, UINT32_MAX, &rn);
        EXPECT_EQ(n, rn) << i;
        EXPECT_EQ(ref::Crop(lab, Box{0, 0, w - 1, h - 1}), want) << i;
    }
}

TEST(LabellingCond, ThresholdEdgeCases) {
    // Neighbours exactly the threshold apart do not join; a pixel that is
    // within the threshold of both upper corners joins them although they are
    // far apart from each other.
    Image<uint16_t> im(3, 2, 3);
    im.at(0, 0) = 100, im.at(1, 0) = 0, im.at(2, 0) = 140;
    im.at(0, 1) = 0, im.at(1, 1) = 120, im.at(2, 1) = 0;
    Image<int32_t> lab(3, 2, 3);
    int32_t n = 0;
    ASSERT_EQ(
        Morva_RegionLabeling16Cond(im.px.data(), lab.px.data(), 3, 2, 0, nullptr, 0, 99, 21, &n),
        0);
    // The centre differs from each upper corner by 20, which is less than 21, so all three pixels
    // form one region. The corners differ by 40 and are linked through the centre alone.
    EXPECT_EQ(n, 1);
    ASSERT_EQ(
        Morva_RegionLabeling16Cond(im.px.data(), lab.px.data(), 3, 2, 0, nullptr, 0, 99, 20, &n),
        0);
    // A difference of 20 is not less than 20, so nothing joins and the three nonzero pixels count
    // separately.
    EXPECT_EQ(n, 3);
    // Threshold 0: every pixel is a region of its own.
    Image<uint16_t> flat(5, 4, 5, 9);
    Image<int32_t> lab2(5, 4, 5);
    ASSERT_EQ(
        Morva_RegionLabeling16Cond(flat.px.data(), lab2.px.data(), 5, 4, 0, nullptr, 0, 99, 0, &n),
        0);
    // All pixels are equal, but a difference of 0 is not less than 0, which leaves 5 * 4 = 20
    // regions.
    EXPECT_EQ(n, 20);
}

TEST(LabellingCond, MultiLevelMatchesBfsAndSurvivesDegenerateLines) {
    // The extremes are equal levels (500, 500), where the slope would divide by zero, a line that
    // rises by 65535 over a single level, one that falls from 65535 to 0 between 100 and 200 and
    // goes out of range beyond, and a constant threshold at the 16-bit maximum.
    struct Case {
        uint16_t ll, hl, lt, ht;
    } cases[] = {{0, 60000, 10, 400}, {2000, 30000, 300, 5}, {500, 500, 40, 900},
                 {0, 1, 0, 65535},    {100, 200, 65535, 0},  {0, 65535, 65535, 65535}};
    for (auto& c : cases) {
        Image<uint16_t> im = RandomDepth(57, 39, 60, c.ll + c.ht, 15);
        Image<int32_t> lab(57, 39, 60, kJunk);
        int32_t n = -1;
        ASSERT_EQ(
            Morva_RegionLabeling16CondMultiLevel(im.px.data(), lab.px.data(), 57, 39, 60, nullptr,
                                                 0, UINT32_MAX, c.ll, c.hl, c.lt, c.ht, &n),
            0);
        // Reference threshold: the line in double precision, rounded and
        // clamped; equal levels keep the low threshold.
        auto thr = [&](int v) {
            // Going through double before subtracting allows a falling line. For {0, 60000, 10,
            // 400} the slope is 390 / 60000 = 0.0065, so the value 2000 gets the threshold 13 + 10
            // = 23.
            double slope = c.ll == c.hl ? 0.0 : (double(c.ht) - c.lt) / (double(c.hl) - c.ll);
            double f = slope * (v - c.ll) + c.lt;
            return f <= 0 ? 0 : f >= 65535 ? 65535 : int(std::floor(f + 0.5));
        };
        int rn = 0;
        Box b{0, 0, 56, 38};
        auto want = ref::BfsCond(im, b, thr, 0, UINT32_MAX, &rn);
        EXPECT_EQ(n, rn) << c.ll << " " << c.hl;
        EXPECT_EQ(ref::Crop(lab, b), want) << c.ll << " " << c.hl;
    }
}

// Worst cases for the label count: isolated pixels on odd sizes (more labels
// than a quarter of the pixels) and a conditional image where every pixel is
// a region. Run under AddressSanitizer these would catch a table overrun.
TEST(LabellingCapacity, WorstCasesFitTheTables) {
    for (int s : {101, 203, 257}) {
        Image<uint8_t> im = FromMat(Shape("dots", s, s), s);
        Image<int32_t> lab(s, s, s);
        int32_t n = 0;
        ASSERT_EQ(
            Morva_RegionLabeling8(im.px.data(), lab.px.data(), s, s, 0, nullptr, 0, UINT32_MAX, &n),
            0);
        // For s = 101 this is 51 * 51 = 2601, while a quarter of the pixels is 2550. Tables sized
        // by a plain quarter would be too small.
        EXPECT_EQ(n, (s + 1) / 2 * ((s + 1) / 2));
    }
    for (int s : {64, 99}) {
        Image<uint16_t> im(s, s, s);
        // Horizontal and vertical neighbours differ by 999 to 1001. Diagonal ones share the parity
        // of x + y and differ by 1 through the x % 2 term, which is not less than the threshold 1,
        // so no two pixels join.
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) im.at(x, y) = uint16_t(1 + 1000 * ((x + y) % 2) + x % 2);
        Image<int32_t> lab(s, s, s);
        int32_t n = 0;
        ASSERT_EQ(Morva_RegionLabeling16Cond(im.px.data(), lab.px.data(), s, s, 0, nullptr, 0,
                                             UINT32_MAX, 1, &n),
                  0);
        EXPECT_EQ(n, s * s);
        Image<uint8_t> im8(s, s, s);
        // The same pattern with a step of 100, because the largest value, 1 + 100 + 1 = 102, has
        // to fit 8 bits.
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) im8.at(x, y) = uint8_t(1 + 100 * ((x + y) % 2) + x % 2);
        ASSERT_EQ(Morva_RegionLabeling8Cond(im8.px.data(), lab.px.data(), s, s, 0, nullptr, 0,
                                            UINT32_MAX, 1, &n),
                  0);
        EXPECT_EQ(n, s * s);
    }
}

TEST(LabellingBlocks, PassesRefuseRangesBeyondTheCapacity) {
    const int s = 101;
    Image<uint8_t> im = FromMat(Shape("dots", s, s), s);
    Image<int32_t> lab(s, s, s, kJunk);
    uint32_t cap = 0;
    ASSERT_EQ(Morva_Reglabel_Init(s, s, &cap), 0);
    // For s = 101 this is 51 * 101 + 2 = 5153 entries, so valid labels end at 5152.
    EXPECT_EQ(cap, uint32_t((s + 1) / 2 * s + 2));
    // The whole image fits from label 2; a start that leaves too little room
    // is refused before anything is written.
    uint32_t need = uint32_t(Morva_Reglabel_MaxLabels(s, s));
    // From this start a full image could need the label cap itself, one past the last entry. The
    // pass must refuse by size alone, and the loop below confirms that no label was written.
    EXPECT_EQ(Morva_Reglabel_Base8(im.px.data(), lab.px.data(), s, s, 0, nullptr, cap - need + 1),
              MORVA_MAX_REACHED);
    for (int32_t v : lab.px) ASSERT_EQ(v, kJunk);
    // One label lower it just fits: the dots use up the whole range and the last label given out
    // is cap - 1.
    EXPECT_EQ(Morva_Reglabel_Base8(im.px.data(), lab.px.data(), s, s, 0, nullptr, cap - need),
              int32_t(cap - 1));
    // A conditional pass needs a label per pixel.
    Image<uint8_t> any(s, s, s, 3);
    // The image is uniform and would form one region, but the check goes by area: 101 * 101 =
    // 10201 possible labels do not fit 5153 entries.
    EXPECT_EQ(Morva_Reglabel_Base8Cond(any.px.data(), lab.px.data(), s, s, 0, nullptr, 2, 1),
              MORVA_MAX_REACHED);
}

// The building-block sequence over one band equals the single call, for
// rows that fit the first pass's row bitmask and for wider ones.
TEST(LabellingBlocks, OneBandEqualsTheSingleCall) {
    // Widths on both sides of 64 and of 4096, so that code working in blocks of either size meets
    // full, nearly full and just exceeded rows.
    for (int w : {63, 64, 65, 4096, 4097, 5000}) {
        const int h = 9;
        cv::Mat m = ref::RandomBlobs(w, h, 0.5, uint32_t(w));
        Image<uint8_t> im = FromMat(m, w + 1);
        Image<int32_t> one(w, h, im.stride, kJunk), blocks(w, h, im.stride, kJunk);
        int32_t n = 0;
        ASSERT_EQ(Morva_RegionLabeling8(im.px.data(), one.px.data(), w, h, im.stride, nullptr, 2,
                                        1000, &n),
                  0);
        uint32_t cap = 0;
        ASSERT_EQ(Morva_Reglabel_Init(w, h, &cap), 0);
        int32_t last =
            Morva_Reglabel_Base8(im.px.data(), blocks.px.data(), w, h, im.stride, nullptr, 2);
        // An image without foreground would return the start label minus one, here 1. Anything
        // lower is an error code and must not reach the look-ups.
        ASSERT_GE(last, 1);
        // The first look-up applies the size limits to the provisional labels 2..last. After
        // ApplyLut has written its result, the second look-up numbers what is left from 1, and it
        // needs a second ApplyLut to reach the image.
        Morva_Reglabel_BuildFirstLut(2, uint32_t(last), 2, 1000);
        Morva_Reglabel_ApplyLut(blocks.px.data(), w, h, im.stride, nullptr);
        EXPECT_EQ(Morva_Reglabel_BuildSecondLut(blocks.px.data(), w, h, im.stride, nullptr, 1,
                                                int32_t(cap)),
                  n);
        Morva_Reglabel_ApplyLut(blocks.px.data(), w, h, im.stride, nullptr);
        // The whole buffers are compared, padding included; both started with the same junk value
        // there.
        EXPECT_EQ(one.px, blocks.px) << w;
    }
}

TEST(LabellingBlocks, StartLabelsBelowTwoActAsTwo) {
    Image<uint8_t> im(4, 1, 4);
    im.at(0, 0) = 1, im.at(2, 0) = 1;
    Image<int32_t> lab(4, 1, 4);
    uint32_t cap = 0;
    for (uint32_t start : {0u, 1u, 2u}) {
        ASSERT_EQ(Morva_Reglabel_Init(4, 1, &cap), 0);
        // Two labels need a handful of entries, yet 1024 is expected: small images get a minimum
        // capacity.
        EXPECT_EQ(cap, 1024u);
        EXPECT_EQ(Morva_Reglabel_Base8(im.px.data(), lab.px.data(), 4, 1, 0, nullptr, start), 3);
        EXPECT_EQ(lab.at(0, 0), 2);
        EXPECT_EQ(lab.at(2, 0), 3);
    }
    // No foreground: start - 1; the second look-up then counts nothing.
    Image<uint8_t> empty(4, 1, 4);
    EXPECT_EQ(Morva_Reglabel_Base8(empty.px.data(), lab.px.data(), 4, 1, 0, nullptr, 9), 8);
    EXPECT_EQ(Morva_Reglabel_BuildSecondLut(lab.px.data(), 4, 1, 0, nullptr, 1, int32_t(cap)), 0);
}

// The full building-block sequence on two bands of one image, with a region
// that crosses the seam only at the first and at the last column.
TEST(LabellingBlocks, SeamJoinsEveryColumn) {
    // The upper band holds a left and a right region. The left one ends at column 1 and meets
    // column 0 below the seam, the right one ends at column 8 and meets column 9, so both joins
    // are diagonal and sit at the image border.
    const char* rows[] = {
        "1........1",  //
        "1........1",  //
        ".1......1.",  // seam below this row
        "1........1",  //
        "1111111111",  //
    };
    const int w = 10, h = 5, band = 3;
    Image<uint8_t> im(w, h, w + 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.at(x, y) = rows[y][x] == '1';
    Image<int32_t> lab(w, h, w + 2);
    uint32_t cap = 0;
    ASSERT_EQ(Morva_Reglabel_Init(w, h, &cap), 0);
    int32_t l0 = Morva_Reglabel_Base8(im.px.data(), lab.px.data(), w, band, im.stride, nullptr, 2);
    // Starting after the largest number of labels the upper band could use keeps the two ranges
    // apart, whatever its content.
    uint32_t s1 = 2 + uint32_t(Morva_Reglabel_MaxLabels(w, band));
    int32_t l1 =
        Morva_Reglabel_Base8(im.px.data() + band * im.stride, lab.px.data() + band * lab.stride, w,
                             h - band, im.stride, nullptr, s1);
    ASSERT_GT(l0, 1);
    ASSERT_GE(l1, int32_t(s1));
    // The call takes the whole image and the first row below the seam. It has to come after both
    // first passes, whose labels it links, and before the look-ups, which turn the links into
    // final labels.
    Morva_Reglabel_Zipper(lab.px.data(), w, h, im.stride, band);
    // The look-up is built per range, because the labels between l0 and s1 were not given out.
    Morva_Reglabel_BuildFirstLut(2, l0, 0, 100);
    Morva_Reglabel_BuildFirstLut(s1, l1, 0, 100);
    Morva_Reglabel_ApplyLut(lab.px.data(), w, h, im.stride, nullptr);
    EXPECT_EQ(Morva_Reglabel_BuildSecondLut(lab.px.data(), w, h, im.stride, nullptr, 1, cap), 1);
    Morva_Reglabel_ApplyLut(lab.px.data(), w, h, im.stride, nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_EQ(lab.at(x, y), int(im.at(x, y))) << x << "," << y;
}

TEST(LabellingBlocks, ConditionalSeamJoinsBothUpperCorners) {
    // Lower pixel 120 is within 21 of both 100 and 140, which are 40 apart.
    Image<uint16_t> im(3, 2, 3);
    im.at(0, 0) = 100, im.at(2, 0) = 140, im.at(1, 1) = 120;
    Image<int32_t> lab(3, 2, 3);
    uint32_t cap = 0;
    ASSERT_EQ(Morva_Reglabel_Init(3, 2, &cap), 0);
    // The upper row gives 100 and 140 the labels 2 and 3, since a zero lies between them. The
    // lower row starts at 10, which leaves 4 to 9 unused.
    int32_t l0 = Morva_Reglabel_Base16Cond(im.px.data(), lab.px.data(), 3, 1, 3, nullptr, 2, 21);
    int32_t l1 =
        Morva_Reglabel_Base16Cond(im.px.data() + 3, lab.px.data() + 3, 3, 1, 3, nullptr, 10, 21);
    ASSERT_EQ(l0, 3);
    ASSERT_EQ(l1, 10);
    // Label 10 must be linked with 2 and with 3. Stopping after the first match would leave two
    // regions instead of one.
    Morva_Reglabel_Zipper16Cond(im.px.data(), lab.px.data(), 3, 2, 3, 1, 21);
    Morva_Reglabel_BuildFirstLut(2, l0, 0, 100);
    Morva_Reglabel_BuildFirstLut(10, l1, 0, 100);
    Morva_Reglabel_ApplyLut(lab.px.data(), 3, 2, 3, nullptr);
    EXPECT_EQ(Morva_Reglabel_BuildSecondLut(lab.px.data(), 3, 2, 3, nullptr, 1, cap), 1);
}

TEST(LabellingBlocks, StrayLabelsAreBackgroundInTheLookUps) {
    uint32_t cap = 0;
    ASSERT_EQ(Morva_Reglabel_Init(8, 8, &cap), 0);
    // The stray values are one below zero, the largest integer and cap itself, the first index
    // past the tables. The same eight numbers serve as a 4x2 image for the seam and as one row of
    // 8 for the look-ups.
    std::vector<int32_t> lab = {-5, 0, 1, 2, INT32_MAX, int32_t(cap), 3, 2};
    Morva_Reglabel_BuildFirstLut(2, 3, 0, 100);
    Morva_Reglabel_Zipper(lab.data(), 4, 2, 4, 1);  // must not follow the stray labels
    EXPECT_EQ(Morva_Reglabel_BuildSecondLut(lab.data(), 8, 1, 8, nullptr, 1, cap), 2);
    Morva_Reglabel_ApplyLut(lab.data(), 8, 1, 8, nullptr);
    EXPECT_EQ(lab[0], 0);
    EXPECT_EQ(lab[4], 0);
    EXPECT_EQ(lab[5], 0);
}

TEST(LabellingArguments, RefusedCallsChangeNothing) {
    Image<uint8_t> im(8, 8, 8, 1);
    Image<int32_t> lab(8, 8, 8, kJunk);
    int32_t n = -7;
    // In order: a negative corner, x1 equal to the width (the last column is 7), x1 before x0, and
    // y1 before y0.
    const Morva_Rect bad[] = {{-1, 0, 3, 3}, {0, 0, 8, 3}, {4, 0, 3, 3}, {0, 5, 3, 4}};
    for (auto& r : bad)
        EXPECT_EQ(Morva_RegionLabeling8(im.px.data(), lab.px.data(), 8, 8, 8, &r, 0, 9, &n),
                  MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RegionLabeling8(nullptr, lab.px.data(), 8, 8, 8, nullptr, 0, 9, &n),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RegionLabeling8(im.px.data(), nullptr, 8, 8, 8, nullptr, 0, 9, &n),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RegionLabeling8(im.px.data(), lab.px.data(), 8, 8, 8, nullptr, 0, 9, nullptr),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RegionLabeling8(im.px.data(), lab.px.data(), 0, 8, 8, nullptr, 0, 9, &n),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RegionLabeling16Cond(nullptr, lab.px.data(), 8, 8, 8, nullptr, 0, 9, 3, &n),
              MORVA_INVALID_ARGUMENT);
    // 2^40 pixels do not fit a 32-bit count. The buffers hold 64 entries, so the refusal must come
    // before any pixel is touched.
    EXPECT_EQ(
        Morva_RegionLabeling8(im.px.data(), lab.px.data(), 1 << 20, 1 << 20, 0, nullptr, 0, 9, &n),
        MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(n, -7);
    for (int32_t v : lab.px) ASSERT_EQ(v, kJunk);
    uint32_t cap = 77;
    EXPECT_EQ(Morva_Reglabel_Init(-3, 8, &cap), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(cap, 77u);
    // The building block reports a null image with another code than the single call does above.
    EXPECT_EQ(Morva_Reglabel_Base8(nullptr, lab.px.data(), 8, 8, 8, nullptr, 2),
              MORVA_INCOMPLETE_DATA);
}

TEST(LabellingLifecycle, FreeThenUseAgain) {
    // Earlier tests may have left tables behind, so the test first brings the module to its empty
    // state.
    Morva_Reglabel_Free();
    EXPECT_EQ(RL, nullptr);
    Morva_Reglabel_Free();  // nothing to do
    Image<uint8_t> im(4, 4, 4, 1);
    Image<int32_t> lab(4, 4, 4);
    // A building block does not create the tables itself; without Morva_Reglabel_Init it must
    // refuse. The single call below needs no such preparation.
    EXPECT_EQ(Morva_Reglabel_Base8(im.px.data(), lab.px.data(), 4, 4, 4, nullptr, 2),
              MORVA_UNINITIALIZED);
    int32_t n = 0;
    EXPECT_EQ(Morva_RegionLabeling8(im.px.data(), lab.px.data(), 4, 4, 4, nullptr, 0, 99, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_NE(RL, nullptr);
    // A large image after a small one grows the tables.
    Image<uint8_t> big = FromMat(Shape("dots", 301, 201), 301);
    Image<int32_t> lab2(301, 201, 301);
    EXPECT_EQ(Morva_RegionLabeling8(big.px.data(), lab2.px.data(), 301, 201, 0, nullptr, 0, 99, &n),
              0);
    // Dots on every second column and row: 151 columns times 101 rows, 15251 regions.
    EXPECT_EQ(n, 151 * 101);
    Morva_Reglabel_Free();
}

}  // namespace
