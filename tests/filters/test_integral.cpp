// Integral images against cv::integral, box means against brute-force
// clipped means and OpenCV's unnormalised box sums, the binomial smoothing
// against cv::filter2D.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/filters/integral.h"

using namespace orbel;

namespace {

// Two draws are spent per pixel, the value first and then the zero decision, so the same seed and
// size give the same pixels at any zero_percent, apart from those forced to 0. A drawn value can
// itself be 0, so zeros also occur at zero_percent 0. Filling through data[i] relies on a freshly
// allocated Mat having no gaps between rows.
cv::Mat RandomImage(int w, int h, uint32_t seed, int zero_percent = 0) {
    std::mt19937 rng(seed);
    cv::Mat m(h, w, CV_8U);
    for (int i = 0; i < w * h; ++i) {
        const int v = static_cast<int>(rng() % 256);
        m.data[i] = static_cast<int>(rng() % 100) < zero_percent ? 0 : static_cast<uint8_t>(v);
    }
    return m;
}

// cv::integral without its zero row and column, as uint32.
std::vector<uint32_t> PeerIntegral(const cv::Mat& src) {
    cv::Mat sum;
    // The peer has one extra row and column of zeros, so its entry (y + 1, x + 1) is the sum over
    // rows 0 to y and columns 0 to x, which is what the tested functions store at (y, x).
    cv::integral(src, sum, CV_32S);
    std::vector<uint32_t> out(static_cast<size_t>(src.cols) * src.rows);
    for (int y = 0; y < src.rows; ++y)
        for (int x = 0; x < src.cols; ++x)
            out[y * src.cols + x] = static_cast<uint32_t>(sum.at<int32_t>(y + 1, x + 1));
    return out;
}

// An even size counts as the next smaller odd one, so that the window has a centre pixel: 4
// becomes 3 and gives 1 pixel on either side, 99 gives 49.
int HalfBox(int size) {
    return ((size % 2 == 0 ? size - 1 : size) - 1) / 2;
}

// Truncated mean of the clipped window of every pixel; with interior_only the
// band keeps the source values.
std::vector<uint8_t> BruteMeans(const cv::Mat& src, int size, bool interior_only,
                                bool non_zero = false) {
    const int b = HalfBox(size), w = src.cols, h = src.rows;
    // Starting from a copy is what lets the skipped band below keep its source values.
    std::vector<uint8_t> out(src.data, src.data + w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // When the image is not larger than 2 * b in one direction, every pixel lands in the
            // band. A 16 x 8 image with size 9 has b = 4, and no y is both >= 4 and < 4, so the
            // whole image stays as it was.
            if (interior_only && (x < b || y < b || x >= w - b || y >= h - b)) continue;
            // A zero pixel stays zero whatever surrounds it. This also guarantees that the count
            // below is at least 1 in this mode, since a pixel that gets further counts itself.
            if (non_zero && src.at<uint8_t>(y, x) == 0) {
                out[y * w + x] = 0;
                continue;
            }
            uint64_t s = 0, n = 0;
            // The window is cut at the image edges and the mean is taken over what remains. With b
            // = 1 a corner pixel of a larger image averages 4 pixels and not 9.
            for (int j = std::max(0, y - b); j <= std::min(h - 1, y + b); ++j)
                for (int i = std::max(0, x - b); i <= std::min(w - 1, x + b); ++i) {
                    const uint8_t v = src.at<uint8_t>(j, i);
                    // Zeros are left out of the count as well as the sum, otherwise they would
                    // pull the mean down.
                    if (non_zero && v == 0) continue;
                    s += v;
                    ++n;
                }
            out[y * w + x] = static_cast<uint8_t>(s / n);
        }
    return out;
}

// Copies total() bytes in one run, so the Mat must be continuous and hold one byte per pixel.
std::vector<uint8_t> Bytes(const cv::Mat& m) {
    return std::vector<uint8_t>(m.data, m.data + m.total());
}

}  // namespace

TEST(IntegralImage, EveryFormMatchesOpenCvOnSmallAndHdSizes) {
    std::vector<cv::Size> sizes;
    for (int w = 1; w <= 17; ++w)
        for (int h = 1; h <= 9; ++h) sizes.emplace_back(w, h);
    sizes.emplace_back(1280, 720);
    sizes.emplace_back(33, 2);  // two full SIMD steps and a tail
    uint32_t seed = 1;
    for (const cv::Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        // A fifth of the pixels are forced to zero so that the non-zero counts checked below
        // differ from plain pixel counts. The seed moves on with the size, which keeps a failing
        // size repeatable.
        const cv::Mat src = RandomImage(s.width, s.height, seed++, 20);
        const std::vector<uint32_t> want = PeerIntegral(src);
        const size_t n = want.size();

        // The outputs start from a filler value, so an entry that is never written shows up as a
        // mismatch.
        std::vector<uint32_t> plain(n, 0xdeadbeef), fast(n, 0xdeadbeef);
        std::vector<uint32_t> column(s.width, 0xdeadbeef);
        Morva_IntegralImage8(src.data, s.width, s.height, plain.data());
        EXPECT_EQ(plain, want);
        // The return value is the number of rows processed: the full height here, 0 for refused
        // input. The scratch row is handed over filled with junk, so the function has to
        // initialise it by itself.
        EXPECT_EQ(Morva_IntegralImage8Fast(src.data, s.width, s.height, column.data(), fast.data()),
                  s.height);
        EXPECT_EQ(fast, want);
        // The scratch row ends as the sum of every column.
        for (int x = 0; x < s.width; ++x) {
            uint32_t col = 0;
            for (int y = 0; y < s.height; ++y) col += src.at<uint8_t>(y, x);
            ASSERT_EQ(column[x], col);
        }

        std::vector<uint32_t> zi(n), zc(n);
        Morva_IntegralImage8ZeroAware(src.data, s.width, s.height, zi.data(), zc.data());
        EXPECT_EQ(zi, want);
        // An OpenCV comparison yields 255 for true. Dividing by 255 turns the mask into ones, so
        // its integral counts non-zero pixels and not 255 times that number.
        cv::Mat nonzero = src != 0;
        nonzero /= 255;
        EXPECT_EQ(zc, PeerIntegral(nonzero));

        // The 32-bit forms integrate the same values.
        std::vector<int32_t> s32(src.data, src.data + n);
        std::vector<uint32_t> u32(src.data, src.data + n), i32(n), iu32(n);
        Morva_IntegralImage32(s32.data(), s.width, s.height, i32.data());
        Morva_IntegralImageU32(u32.data(), s.width, s.height, iu32.data());
        EXPECT_EQ(i32, want);
        EXPECT_EQ(iu32, want);
    }
}

TEST(IntegralImage, WideSourcesWrapButWindowsStayExact) {
    // Values near the int32 limits: entries wrap modulo 2^32, yet every window
    // difference read back as int32 is the window's true sum.
    const int w = 7, h = 5;
    std::mt19937 rng(7);
    std::vector<int32_t> src(w * h);
    for (int32_t& v : src) v = static_cast<int32_t>(rng()) / 4;  // |v| < 2^29
    std::vector<uint32_t> integral(w * h);
    Morva_IntegralImage32(src.data(), w, h, integral.data());
    // The image has no zero row or column of its own, so corners left of or above it must be
    // supplied as 0.
    auto at = [&](int x, int y) -> uint32_t { return (x < 0 || y < 0) ? 0u : integral[y * w + x]; };
    // Windows are limited to 2 x 2 because the result must fit an int32. Four values of at least
    // -2^29 sum to no less than -2^31, while a larger window could leave the range and would no
    // longer read back exactly.
    for (int ya = 0; ya < h; ++ya)
        for (int xa = 0; xa < w; ++xa)
            for (int yb = ya; yb < std::min(h, ya + 2); ++yb)
                for (int xb = xa; xb < std::min(w, xa + 2); ++xb) {
                    int64_t want = 0;
                    for (int y = ya; y <= yb; ++y)
                        for (int x = xa; x <= xb; ++x) want += src[y * w + x];
                    // The subtraction is done in unsigned arithmetic, where the wraps cancel. A
                    // true corner of 2^32 + 10 is stored as 10, and 10 - (2^32 - 20) modulo 2^32
                    // is 30, the same as the difference of the true values.
                    const uint32_t got =
                        at(xb, yb) - at(xa - 1, yb) - at(xb, ya - 1) + at(xa - 1, ya - 1);
                    ASSERT_EQ(static_cast<int32_t>(got), want);
                }
}

TEST(IntegralImage, FrameBeyondTheSignedRangeIsExact) {
    // A white 4208 x 3120 frame sums to 3,347,884,800, beyond int32.
    const int w = 4208, h = 3120;
    std::vector<uint8_t> src(static_cast<size_t>(w) * h, 255);
    std::vector<uint32_t> integral(src.size()), column(w);
    ASSERT_EQ(Morva_IntegralImage8Fast(src.data(), w, h, column.data(), integral.data()), h);
    // The total lies between 2^31 and 2^32, so it fits the unsigned entries without wrapping but
    // would turn negative if any step went through int32.
    EXPECT_EQ(integral.back(), 3347884800u);
    Morva_IntegralImage8(src.data(), w, h, integral.data());
    EXPECT_EQ(integral.back(), 3347884800u);
    // A window in the lower right corner.
    const uint32_t s = integral[(h - 1) * w + w - 1] - integral[(h - 1) * w + 99] -
                       integral[99 * w + w - 1] + integral[99 * w + 99];
    EXPECT_EQ(s, 255u * (w - 100) * (h - 100));
}

TEST(IntegralImage, EmptyOrNullWritesNothing) {
    std::vector<uint32_t> out(8, 7), column(8, 7);
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Morva_IntegralImage8Fast(src, 0, 1, column.data(), out.data()), 0);
    EXPECT_EQ(Morva_IntegralImage8Fast(src, 3, 0, column.data(), out.data()), 0);
    EXPECT_EQ(Morva_IntegralImage8Fast(src, 3, -2, column.data(), out.data()), 0);
    // A missing scratch row refuses the call even though the image and the output are valid.
    EXPECT_EQ(Morva_IntegralImage8Fast(src, 8, 1, nullptr, out.data()), 0);
    Morva_IntegralImage8(src, 0, 5, out.data());
    Morva_IntegralImage8(nullptr, 2, 2, out.data());
    // With one of the two outputs missing nothing is written to the other either, which the
    // comparison of out with its original sevens confirms.
    Morva_IntegralImage8ZeroAware(src, 2, 2, out.data(), nullptr);
    EXPECT_EQ(out, std::vector<uint32_t>(8, 7));
    EXPECT_EQ(column, std::vector<uint32_t>(8, 7));
}

TEST(BoxMean, ClippedMeansMatchBruteForce) {
    struct Case {
        int w, h, size;
    };
    // The list mixes single rows and columns, even sizes (4 acts as 3, 6 as 5), and windows larger
    // than the image. For 6 x 7 with size 99 every window covers the whole image, so all pixels
    // get the same mean.
    const Case cases[] = {{1, 1, 3},  {1, 9, 3},    {9, 1, 5},   {3, 3, 3},  {3, 3, 4},
                          {5, 4, 7},  {17, 9, 3},   {17, 9, 5},  {16, 8, 9}, {6, 7, 99},
                          {40, 3, 6}, {33, 21, 11}, {64, 48, 15}};
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " size " << c.size);
        const cv::Mat src = RandomImage(c.w, c.h, seed++);
        const std::vector<uint8_t> edge = BruteMeans(src, c.size, false);

        // The filters work in place, so each run gets its own clone and src stays available as the
        // reference.
        cv::Mat img = src.clone();
        ASSERT_EQ(Morva_LowPassImageFlatEdge(img.data, c.w, c.h, c.size), MORVA_OK);
        EXPECT_EQ(Bytes(img), edge);

        img = src.clone();
        ASSERT_EQ(Morva_LowPassImageFlat(img.data, c.w, c.h, c.size), MORVA_OK);
        EXPECT_EQ(Bytes(img), BruteMeans(src, c.size, true));

        // The table route, on both integral builders.
        std::vector<int32_t> table(5 * c.w * c.h);
        // The table holds five int32 values per pixel. The flat vector is viewed as rows of five
        // to match the parameter type.
        auto* t = reinterpret_cast<int32_t(*)[5]>(table.data());
        // The indexes depend on the image size and window size alone, not on pixel values, so one
        // table serves both integral images below.
        ASSERT_EQ(Morva_LowPassImageFlatEdgeFast_BuildIndexes(c.w, c.h, c.size, t), MORVA_OK);
        std::vector<uint32_t> integral(c.w * c.h), column(c.w);
        std::vector<uint8_t> out(c.w * c.h, 0xAA);
        Morva_IntegralImage8Fast(src.data, c.w, c.h, column.data(), integral.data());
        Morva_LowPassImageFlatEdgeFast(integral.data(), out.data(), c.w, c.h, t);
        EXPECT_EQ(out, edge);
        Morva_IntegralImage8(src.data, c.w, c.h, integral.data());
        // Refilling the output keeps the second run from passing on results left over from the
        // first.
        std::fill(out.begin(), out.end(), 0xAA);
        Morva_LowPassImageFlatEdgeFast(integral.data(), out.data(), c.w, c.h, t);
        EXPECT_EQ(out, edge);
        // No corner index ever points outside the integral image.
        for (int32_t v : table) ASSERT_GE(v, 0);
        // The first four values of a row are corner indexes and must stay below the pixel count.
        // The fifth is not held to that limit.
        for (size_t i = 0; i < table.size(); i += 5)
            for (int k = 0; k < 4; ++k) ASSERT_LT(table[i + k], c.w * c.h);
    }
}

TEST(BoxMean, HdFrameMatchesOpenCvBoxSums) {
    // OpenCV's unnormalised box sums with a zero border are the clipped window
    // sums; a box of ones gives the clipped counts.
    struct Case {
        int w, h, size;
    };
    // The last two reach windows whose sums leave the float range (257 x 257
    // and more) and whose counts pass 2^20.
    for (const Case& c : {Case{1280, 720, 45}, Case{1280, 720, 67}, Case{641, 359, 4},
                          Case{900, 500, 301}, Case{2200, 1100, 2101}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " size " << c.size);
        const cv::Mat src = RandomImage(c.w, c.h, 5);
        const int k = 2 * HalfBox(c.size) + 1;
        cv::Mat sums, counts;
        cv::boxFilter(src, sums, CV_32S, cv::Size(k, k), cv::Point(-1, -1), false,
                      cv::BORDER_CONSTANT);
        // Pixels outside the image add nothing to the sum of ones, so this gives the divisor for
        // each clipped window. With k = 45 a corner pixel has 23 x 23 = 529.
        cv::boxFilter(cv::Mat::ones(src.size(), CV_8U), counts, CV_32S, cv::Size(k, k),
                      cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
        std::vector<uint8_t> want(src.total());
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = static_cast<uint8_t>(sums.ptr<int32_t>()[i] / counts.ptr<int32_t>()[i]);

        cv::Mat img = src.clone();
        ASSERT_EQ(Morva_LowPassImageFlatEdge(img.data, c.w, c.h, c.size), MORVA_OK);
        EXPECT_EQ(Bytes(img), want);

        std::vector<int32_t> table(5 * src.total());
        auto* t = reinterpret_cast<int32_t(*)[5]>(table.data());
        ASSERT_EQ(Morva_LowPassImageFlatEdgeFast_BuildIndexes(c.w, c.h, c.size, t), MORVA_OK);
        std::vector<uint32_t> integral(src.total()), column(c.w);
        std::vector<uint8_t> out(src.total());
        Morva_IntegralImage8Fast(src.data, c.w, c.h, column.data(), integral.data());
        Morva_LowPassImageFlatEdgeFast(integral.data(), out.data(), c.w, c.h, t);
        EXPECT_EQ(out, want);
    }
}

TEST(BoxMean, ConstantImageStaysConstant) {
    cv::Mat img(37, 23, CV_8U, cv::Scalar(201));
    const std::vector<uint8_t> want = Bytes(img);
    // The passes are chained on one image. A sum of 201 * n divided by n is exactly 201, so even
    // repeated filtering must not drift, and no pixel is zero, so the non-zero mean has to agree.
    for (int size : {3, 4, 9, 50}) {
        ASSERT_EQ(Morva_LowPassImageFlatEdge(img.data, 23, 37, size), MORVA_OK);
        EXPECT_EQ(Bytes(img), want);
        ASSERT_EQ(
            Morva_LowPassImageFlatEdgeNoZero(img.data, 23, 37, size, nullptr, nullptr, nullptr),
            MORVA_OK);
        EXPECT_EQ(Bytes(img), want);
    }
}

TEST(BoxMean, RefusedCallsChangeNothing) {
    cv::Mat img = RandomImage(8, 6, 9);
    const std::vector<uint8_t> before = Bytes(img);
    std::vector<int32_t> table(5 * 48, -7);
    auto* t = reinterpret_cast<int32_t(*)[5]>(table.data());
    struct Case {
        int w, h, size;
    };
    // Size 2 is refused because it would round down to a window of 1 pixel. The last case has 2^40
    // pixels, more than an int32 can index, while img holds 48 bytes, so the refusal must come
    // before any pixel is touched.
    for (const Case& c : {Case{8, 6, 2}, Case{8, 6, 1}, Case{8, 6, -5}, Case{0, 6, 3},
                          Case{8, -1, 3}, Case{1 << 20, 1 << 20, 3}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " size " << c.size);
        EXPECT_EQ(Morva_LowPassImageFlatEdge(img.data, c.w, c.h, c.size), MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(Morva_LowPassImageFlat(img.data, c.w, c.h, c.size), MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(
            Morva_LowPassImageFlatEdgeNoZero(img.data, c.w, c.h, c.size, nullptr, nullptr, nullptr),
            MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(Morva_LowPassImageFlatEdgeFast_BuildIndexes(c.w, c.h, c.size, t),
                  MORVA_INVALID_ARGUMENT);
    }
    EXPECT_EQ(Morva_LowPassImageFlatEdge(nullptr, 8, 6, 3), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_LowPassImageFlatEdgeFast_BuildIndexes(8, 6, 3, nullptr),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_LowPassImageGauss(nullptr, 8, 6), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_LowPassImageGauss(img.data, 8, 0), MORVA_INVALID_ARGUMENT);
    // All calls above share img and table, so one comparison at the end covers them together.
    EXPECT_EQ(Bytes(img), before);
    EXPECT_EQ(table, std::vector<int32_t>(5 * 48, -7));
}

TEST(BoxMean, NonZeroMeanMatchesBruteForce) {
    struct Case {
        int w, h, size;
    };
    uint32_t seed = 300;
    for (const Case& c :
         {Case{1, 1, 3}, Case{5, 5, 3}, Case{17, 9, 5}, Case{31, 29, 8}, Case{4, 40, 21}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " size " << c.size);
        const cv::Mat src = RandomImage(c.w, c.h, seed++, 60);
        const std::vector<uint8_t> want = BruteMeans(src, c.size, false, true);

        // Out of place with the caller's buffers, which keep the integrals.
        cv::Mat in = src.clone();
        std::vector<uint8_t> out(src.total(), 0xAA);
        std::vector<uint32_t> integral(src.total()), counts(src.total());
        ASSERT_EQ(Morva_LowPassImageFlatEdgeNoZero(in.data, c.w, c.h, c.size, out.data(),
                                                   integral.data(), counts.data()),
                  MORVA_OK);
        EXPECT_EQ(out, want);
        EXPECT_EQ(Bytes(in), Bytes(src));
        EXPECT_EQ(integral, PeerIntegral(src));
        cv::Mat nonzero = (src != 0) / 255;
        EXPECT_EQ(counts, PeerIntegral(nonzero));

        // In place with buffers of its own.
        ASSERT_EQ(
            Morva_LowPassImageFlatEdgeNoZero(in.data, c.w, c.h, c.size, nullptr, nullptr, nullptr),
            MORVA_OK);
        EXPECT_EQ(Bytes(in), want);
    }
    // A lone pixel among zeros keeps its value.
    std::vector<uint8_t> lone(49, 0);
    // Index 24 is the centre (3, 3) of the 7 x 7 image. Counting the zeros would give 77 / 25 = 3,
    // and the neighbours must stay 0 although their windows contain the 77.
    lone[24] = 77;
    ASSERT_EQ(Morva_LowPassImageFlatEdgeNoZero(lone.data(), 7, 7, 5, nullptr, nullptr, nullptr),
              MORVA_OK);
    std::vector<uint8_t> want(49, 0);
    want[24] = 77;
    EXPECT_EQ(lone, want);
}

TEST(Binomial, MatchesFilter2DInsideAndKeepsTheOuterRing) {
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 1, 2, 1, 2, 4, 2, 1, 2, 1);
    struct Case {
        int w, h;
    };
    uint32_t seed = 400;
    for (const Case& c : {Case{3, 3}, Case{4, 7}, Case{17, 9}, Case{320, 240}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const cv::Mat src = RandomImage(c.w, c.h, seed++);
        cv::Mat sums;
        // The weights sum to 16, so a sum is at most 4080, which a float holds exactly. OpenCV's
        // border handling affects the outer ring alone, where the expectation comes from the
        // source instead.
        cv::filter2D(src, sums, CV_32F, kernel);
        cv::Mat img = src.clone();
        ASSERT_EQ(Morva_LowPassImageGauss(img.data, c.w, c.h), MORVA_OK);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool ring = x == 0 || y == 0 || x == c.w - 1 || y == c.h - 1;
                const int want =
                    ring ? src.at<uint8_t>(y, x) : static_cast<int>(sums.at<float>(y, x)) >> 4;
                ASSERT_EQ(img.at<uint8_t>(y, x), want) << x << "," << y;
            }
    }
    // Narrow images are left alone; a lone 16 spreads as 4, 2 and 1.
    cv::Mat narrow = RandomImage(2, 9, 1);
    const std::vector<uint8_t> before = Bytes(narrow);
    EXPECT_EQ(Morva_LowPassImageGauss(narrow.data, 2, 9), MORVA_OK);
    EXPECT_EQ(Bytes(narrow), before);
    std::vector<uint8_t> dot(25, 0);
    // The filter runs in place, yet each result must come from unfiltered neighbours. If the 1, 2,
    // 1 written to row 1 were read back for row 2, the pattern would no longer be symmetric.
    dot[12] = 16;
    ASSERT_EQ(Morva_LowPassImageGauss(dot.data(), 5, 5), MORVA_OK);
    const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0, 2, 4,
                                       2, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dot, want);
}
