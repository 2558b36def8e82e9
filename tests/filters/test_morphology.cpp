// Element, square-window and grey morphology against cv::erode / cv::dilate,
// majority and hole filling against brute-force counts, box variants against
// sentinel images.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/filters/morphology.h"

using namespace orbel;

namespace {

// Pixels are 0 or 1, not 0 or 255, because the majority checks add pixel values to count the set
// ones. Draws run from 0 to 99, so percent_set 85 sets about 85 of 100 pixels.
cv::Mat Binary(int w, int h, uint32_t seed, int percent_set) {
    std::mt19937 rng(seed);
    cv::Mat m(h, w, CV_8U);
    for (size_t i = 0; i < m.total(); ++i) m.data[i] = static_cast<int>(rng() % 100) < percent_set;
    return m;
}

// Builds the elements the kernel numbers select: 0 is the 3 x 3 cross with 5 cells, 1 the full 3 x
// 3 square with 9, and any other number the 5 x 5 square without its corners, with 21.
cv::Mat Element(int kernel) {
    if (kernel == 0) return cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    if (kernel == 1) return cv::Mat::ones(3, 3, CV_8U);
    cv::Mat disc = cv::Mat::ones(5, 5, CV_8U);
    disc.at<uint8_t>(0, 0) = disc.at<uint8_t>(0, 4) = disc.at<uint8_t>(4, 0) =
        disc.at<uint8_t>(4, 4) = 0;
    return disc;
}

// Expected element result: the peer (erosion, dilation) or a brute-force count
// (majority) in the interior, zero in the margin band.
cv::Mat Expected(const cv::Mat& src, int kernel, int op) {
    const cv::Mat e = Element(kernel);
    const int r = e.rows / 2, n = cv::countNonZero(e);
    // Starting from zero provides the cleared margin. An image with a side of 2 * r or less has no
    // interior, so the loops do not run and the expected result is all zero.
    cv::Mat want(src.size(), CV_8U, cv::Scalar(0));
    cv::Mat peer;
    // OpenCV also computes values in the margin by its own border rule. They never reach the
    // result, since the loop below copies interior pixels only.
    if (op == 0) cv::erode(src, peer, e);
    if (op == 1) cv::dilate(src, peer, e);
    for (int y = r; y < src.rows - r; ++y)
        for (int x = r; x < src.cols - r; ++x) {
            if (op < 2) {
                want.at<uint8_t>(y, x) = peer.at<uint8_t>(y, x);
                continue;
            }
            int s = 0;
            for (int j = -r; j <= r; ++j)
                for (int i = -r; i <= r; ++i)
                    if (e.at<uint8_t>(j + r, i + r)) s += src.at<uint8_t>(y + j, x + i);
            // All three elements have an odd cell count, so there is no tie. The cross has n = 5
            // and n / 2 = 2, so 3 set cells are needed; the square needs 5 and the disc 11.
            want.at<uint8_t>(y, x) = s > n / 2;
        }
    return want;
}

std::vector<uint8_t> Bytes(const cv::Mat& m) {
    return std::vector<uint8_t>(m.data, m.data + m.total());
}

struct Size2 {
    int w, h;
};
// The sizes include images without any interior (1 x 1, 2 x 2), ones with a single interior pixel
// (3 x 3 for the small elements, 5 x 5 for the disc), and 6 x 3, which has an interior for the
// small elements but none for the disc.
const Size2 kSizes[] = {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 5}, {6, 3}, {17, 9}, {64, 48}};

}  // namespace

TEST(ElementMorphology, MatchesOpenCvInsideAndClearsTheBorder) {
    // One buffer serves all runs. It starts as null with capacity 0, is allocated by the calls as
    // needed, and has to be released once at the end.
    Morva_MorphoBuffer buffer = {nullptr, 0};
    uint32_t seed = 1;
    for (const Size2& s : kSizes)
        for (int kernel = 0; kernel < 3; ++kernel)
            for (int op = 0; op < 3; ++op) {
                SCOPED_TRACE(testing::Message()
                             << s.w << "x" << s.h << " kernel " << kernel << " op " << op);
                // Dense images so that erosion keeps something.
                const cv::Mat src = Binary(s.w, s.h, seed++, op == 0 ? 85 : 40);
                const std::vector<uint8_t> want = Bytes(Expected(src, kernel, op));
                cv::Mat img8 = src.clone();
                ASSERT_EQ(Morva_MorphoMath8(img8.data, s.w, s.h, kernel, op, &buffer), MORVA_OK);
                EXPECT_EQ(Bytes(img8), want);
                std::vector<uint32_t> img32(src.data, src.data + src.total());
                ASSERT_EQ(Morva_MorphoMath32(img32.data(), s.w, s.h, kernel, op, &buffer),
                          MORVA_OK);
                EXPECT_EQ(std::vector<uint8_t>(img32.begin(), img32.end()), want);
            }
    Morva_FreeMorphoBuffer(&buffer);
    // Freeing also resets both fields, which puts the buffer back into the state a new one starts
    // from.
    EXPECT_EQ(buffer.sums, nullptr);
    EXPECT_EQ(buffer.capacity, 0);
}

TEST(ElementMorphology, BufferGrowsForLargerImagesAndIsReused) {
    // A buffer sized for a small image must not be overrun by a larger one.
    Morva_MorphoBuffer buffer = {nullptr, 0};
    cv::Mat small = Binary(8, 8, 3, 50);
    ASSERT_EQ(Morva_MorphoMath8(small.data, 8, 8, 1, 2, &buffer), MORVA_OK);
    // Capacity counts entries, one per pixel, and not bytes: 8 x 8 gives 64.
    EXPECT_EQ(buffer.capacity, 64);
    const cv::Mat src = Binary(120, 90, 4, 50);
    cv::Mat big = src.clone();
    ASSERT_EQ(Morva_MorphoMath8(big.data, 120, 90, 2, 2, &buffer), MORVA_OK);
    EXPECT_EQ(buffer.capacity, 120 * 90);
    EXPECT_EQ(Bytes(big), Bytes(Expected(src, 2, 2)));
    // The pointer is remembered to show that a smaller image neither reallocates nor shrinks the
    // buffer. By now small holds the result of the first call, which does not matter because only
    // the buffer is checked here.
    int32_t* kept = buffer.sums;
    ASSERT_EQ(Morva_MorphoMath8(small.data, 8, 8, 0, 1, &buffer), MORVA_OK);
    EXPECT_EQ(buffer.sums, kept);
    EXPECT_EQ(buffer.capacity, 120 * 90);
    Morva_FreeMorphoBuffer(&buffer);
    // Freeing a null pointer is accepted and does nothing.
    Morva_FreeMorphoBuffer(nullptr);
}

TEST(ElementMorphology, RefusedCallsChangeNothing) {
    const cv::Mat src = Binary(9, 7, 5, 50);
    struct Case {
        int w, h, kernel, op;
        bool null_buffer;
    };
    // Each case breaks one argument: the kernel above and below its range, the operation above and
    // below its range, a zero width, a negative height, and a missing buffer.
    const Case cases[] = {{9, 7, 3, 0, false},  {9, 7, -1, 0, false}, {9, 7, 0, 3, false},
                          {9, 7, 1, -2, false}, {0, 7, 0, 0, false},  {9, -7, 0, 0, false},
                          {9, 7, 0, 0, true}};
    for (const Case& c : cases) {
        // A fresh buffer per case lets the check on sums catch an allocation made before the
        // arguments were refused.
        Morva_MorphoBuffer buffer = {nullptr, 0};
        cv::Mat img = src.clone();
        std::vector<uint32_t> img32(src.data, src.data + src.total());
        Morva_MorphoBuffer* b = c.null_buffer ? nullptr : &buffer;
        EXPECT_EQ(Morva_MorphoMath8(img.data, c.w, c.h, c.kernel, c.op, b), MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(Morva_MorphoMathBB8(img.data, c.w, c.h, c.kernel, c.op, b, nullptr),
                  MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(Morva_MorphoMath32(img32.data(), c.w, c.h, c.kernel, c.op, b),
                  MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(Morva_MorphoMathBB32(img32.data(), c.w, c.h, c.kernel, c.op, b, nullptr),
                  MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(Bytes(img), Bytes(src));
        EXPECT_EQ(std::vector<uint8_t>(img32.begin(), img32.end()), Bytes(src));
        EXPECT_EQ(buffer.sums, nullptr);
    }
    Morva_MorphoBuffer buffer = {nullptr, 0};
    EXPECT_EQ(Morva_MorphoMath8(nullptr, 9, 7, 0, 0, &buffer), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(buffer.sums, nullptr);
}

TEST(ElementMorphology, EdgeCasesOfTheElements) {
    Morva_MorphoBuffer buffer = {nullptr, 0};
    // Cross dilation of a lone pixel gives a plus sign; cross erosion removes it.
    std::vector<uint8_t> img(49, 0);
    // Index 24 is the centre (3, 3) of the 7 x 7 image. The cross adds one pixel on each side, so
    // indexes 17 and 31 lie one row above and below it.
    img[24] = 1;
    ASSERT_EQ(Morva_MorphoMath8(img.data(), 7, 7, 0, 1, &buffer), MORVA_OK);
    std::vector<uint8_t> plus(49, 0);
    for (int i : {17, 23, 24, 25, 31}) plus[i] = 1;
    EXPECT_EQ(img, plus);
    // The erosion runs on the plus sign just produced. The centre is the one pixel whose five
    // cross cells are all set, so it alone survives.
    ASSERT_EQ(Morva_MorphoMath8(img.data(), 7, 7, 0, 0, &buffer), MORVA_OK);
    std::vector<uint8_t> centre(49, 0);
    centre[24] = 1;
    EXPECT_EQ(img, centre);
    // Majority on all ones keeps the whole interior, the second rows included.
    std::vector<uint8_t> ones(8 * 6, 1);
    ASSERT_EQ(Morva_MorphoMath8(ones.data(), 8, 6, 2, 2, &buffer), MORVA_OK);
    // The disc reaches 2 pixels, so the interior of the 8 x 6 image is columns 2 to 5 and rows 2
    // to 3. The margin becomes 0 although the source was all ones.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(ones[y * 8 + x], (x >= 2 && x < 6 && y >= 2 && y < 4) ? 1 : 0);
    Morva_FreeMorphoBuffer(&buffer);
}

TEST(BoxMorphology, TouchesOnlyTheWidenedBox) {
    Morva_MorphoBuffer buffer = {nullptr, 0};
    const int w = 40, h = 30;
    const cv::Mat src = Binary(w, h, 9, 50);
    struct Case {
        Morva_Rect box;
        bool whole;
    };
    // The first box lies well inside, the next two run into opposite corners so that the widened
    // box has to be clipped, and the last entry passes no box at all, which stands for the whole
    // interior.
    const Case cases[] = {{{10, 8, 20, 15}, false},
                          {{0, 0, 3, 2}, false},
                          {{36, 26, 39, 29}, false},
                          {{0, 0, 0, 0}, true}};
    for (int kernel = 0; kernel < 3; ++kernel)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "kernel " << kernel << " box " << c.box.x0 << "," << c.box.y0);
            const int r = kernel == 2 ? 2 : 1;
            // The box grows by 2 pixels on each side and is then clipped to the interior; both
            // corners are inclusive. Box 10,8 to 20,15 becomes 8,6 to 22,17. Box 36,26 to 39,29
            // starts at 34,24 and is cut at 38,28 for the 3 x 3 elements and at 37,27 for the
            // disc.
            const int x0 = c.whole ? r : std::max(c.box.x0 - 2, r);
            const int y0 = c.whole ? r : std::max(c.box.y0 - 2, r);
            const int x1 = c.whole ? w - 1 - r : std::min(c.box.x1 + 2, w - 1 - r);
            const int y1 = c.whole ? h - 1 - r : std::min(c.box.y1 + 2, h - 1 - r);
            const cv::Mat inside = Expected(src, kernel, 2);
            // Sentinels outside the processed rectangle must survive untouched.
            cv::Mat img = src.clone();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (x < x0 || x > x1 || y < y0 || y > y1) img.at<uint8_t>(y, x) = 0xA5;
            // The sentinels change the sums near the rectangle, so compare
            // inside against a clean run clipped to the same rectangle.
            cv::Mat clean = src.clone();
            ASSERT_EQ(Morva_MorphoMathBB8(clean.data, w, h, kernel, 2, &buffer,
                                          c.whole ? nullptr : &c.box),
                      MORVA_OK);
            ASSERT_EQ(
                Morva_MorphoMathBB8(img.data, w, h, kernel, 2, &buffer, c.whole ? nullptr : &c.box),
                MORVA_OK);
            std::vector<uint32_t> img32(src.data, src.data + src.total());
            ASSERT_EQ(Morva_MorphoMathBB32(img32.data(), w, h, kernel, 2, &buffer,
                                           c.whole ? nullptr : &c.box),
                      MORVA_OK);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
                    // Pixels outside the rectangle keep their source values here, the margin band
                    // included, even when no box is given. The whole-image functions differ in
                    // this: they clear the margin.
                    ASSERT_EQ(clean.at<uint8_t>(y, x),
                              in ? inside.at<uint8_t>(y, x) : src.at<uint8_t>(y, x))
                        << x << "," << y;
                    ASSERT_EQ(img32[y * w + x], clean.at<uint8_t>(y, x)) << x << "," << y;
                    // Inside the rectangle img is not compared, because sentinels within reach of
                    // the element count as 165 in the sums there.
                    if (!in) {
                        ASSERT_EQ(img.at<uint8_t>(y, x), 0xA5) << x << "," << y;
                    }
                }
        }
    // A box wholly outside the interior changes nothing.
    cv::Mat img = src.clone();
    // Widening moves the left edge to 98, while clipping pulls the right edge back to 38. The
    // rectangle is empty, which counts as success and not as a bad argument.
    const Morva_Rect far = {100, 100, 120, 120};
    EXPECT_EQ(Morva_MorphoMathBB8(img.data, w, h, 1, 1, &buffer, &far), MORVA_OK);
    EXPECT_EQ(Bytes(img), Bytes(src));
    Morva_FreeMorphoBuffer(&buffer);
}

TEST(SquareMorphology, MatchesOpenCvAndKeepsTheBand) {
    uint32_t seed = 20;
    for (const Size2& s : {Size2{3, 3}, Size2{7, 5}, Size2{31, 23}, Size2{64, 48}})
        for (int r = 1; r <= 3; ++r)
            for (int op = 0; op < 3; ++op) {
                // A radius that reaches the width or height is refused by the function, so 3 x 3
                // with r = 3 is left out. Radius 2 on 3 x 3 is still accepted, although no pixel
                // is interior.
                if (r >= s.w || r >= s.h) continue;
                SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " r " << r << " op " << op);
                // The largest window here has 49 cells. At 92 percent set about 1.7 percent of the
                // windows are full, enough for erosion to leave something in the larger images,
                // while 85 percent would leave about 0.03 percent.
                const cv::Mat src = Binary(s.w, s.h, seed++, op == 0 ? 92 : 40);
                const cv::Mat e = cv::Mat::ones(2 * r + 1, 2 * r + 1, CV_8U);
                cv::Mat peer;
                if (op == 0) cv::erode(src, peer, e);
                if (op == 1) cv::dilate(src, peer, e);
                std::vector<uint32_t> img(src.data, src.data + src.total());
                ASSERT_EQ(Morva_MorphoMathFast(img.data(), s.w, s.h, r, op), MORVA_OK);
                const int n = (2 * r + 1) * (2 * r + 1);
                for (int y = 0; y < s.h; ++y)
                    for (int x = 0; x < s.w; ++x) {
                        // The source value is the default, because the square functions keep the
                        // band of width r instead of clearing it.
                        int want = src.at<uint8_t>(y, x);
                        if (x >= r && y >= r && x < s.w - r && y < s.h - r) {
                            if (op < 2) {
                                want = peer.at<uint8_t>(y, x);
                            } else {
                                int sum = 0;
                                for (int j = -r; j <= r; ++j)
                                    for (int i = -r; i <= r; ++i)
                                        sum += src.at<uint8_t>(y + j, x + i);
                                // The window area is odd, so more than half is unambiguous: with r
                                // = 1, n / 2 is 4 and at least 5 of the 9 pixels must be set.
                                want = sum > n / 2;
                            }
                        }
                        ASSERT_EQ(img[y * s.w + x], static_cast<uint32_t>(want)) << x << "," << y;
                    }
            }
    // Radius 1 erosion equals the whole-image square erosion inside.
    const cv::Mat src = Binary(20, 12, 77, 85);
    std::vector<uint32_t> fast(src.data, src.data + src.total()), element = fast;
    Morva_MorphoBuffer buffer = {nullptr, 0};
    ASSERT_EQ(Morva_MorphoMathFast(fast.data(), 20, 12, 1, 0), MORVA_OK);
    ASSERT_EQ(Morva_MorphoMath32(element.data(), 20, 12, 1, 0, &buffer), MORVA_OK);
    // The comparison leaves out the outer ring, where the two functions differ by design: one
    // keeps the source pixels and the other writes zeros.
    for (int y = 1; y < 11; ++y)
        for (int x = 1; x < 19; ++x) ASSERT_EQ(fast[y * 20 + x], element[y * 20 + x]);
    Morva_FreeMorphoBuffer(&buffer);
}

TEST(SquareMorphology, RefusesBadRadiusAndOperation) {
    const cv::Mat src = Binary(6, 5, 8, 50);
    struct Case {
        int w, h, r, op;
    };
    // The radius must be at least 1 and smaller than both sides. On a 6 x 5 image, 5 is refused
    // because it equals the height even though it is below the width.
    for (const Case& c : {Case{6, 5, 0, 0}, Case{6, 5, -1, 1}, Case{6, 5, 5, 0}, Case{6, 5, 6, 0},
                          Case{6, 5, 1, 3}, Case{0, 5, 1, 0}}) {
        std::vector<uint32_t> img(src.data, src.data + src.total());
        EXPECT_EQ(Morva_MorphoMathFast(img.data(), c.w, c.h, c.r, c.op), MORVA_INVALID_ARGUMENT);
        EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.end()), Bytes(src));
    }
    EXPECT_EQ(Morva_MorphoMathFast(nullptr, 6, 5, 1, 0), MORVA_INVALID_ARGUMENT);
}

TEST(GreyMorphology, MatchesOpenCv16BitAndCopiesTheWholeBand) {
    std::mt19937 rng(31);
    for (const Size2& s : {Size2{1, 1}, Size2{4, 3}, Size2{9, 9}, Size2{40, 25}})
        for (int r = 0; r <= 3; ++r) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " r " << r);
            cv::Mat src(s.h, s.w, CV_16U);
            for (size_t i = 0; i < src.total(); ++i)
                src.ptr<uint16_t>()[i] = static_cast<uint16_t>(rng());
            const cv::Mat e = cv::Mat::ones(2 * r + 1, 2 * r + 1, CV_8U);
            cv::Mat peer_max, peer_min;
            cv::dilate(src, peer_max, e);
            cv::erode(src, peer_min, e);
            // The filler reveals a band pixel that is not copied, which a zeroed output could hide
            // less reliably.
            std::vector<uint16_t> dmax(src.total(), 0xBEEF), dmin(src.total(), 0xBEEF);
            const uint16_t* in = src.ptr<uint16_t>();
            Morva_GrayMorpho16Dilate(in, dmax.data(), s.w, s.h, r);
            Morva_GrayMorpho16Erode(in, dmin.data(), s.w, s.h, r);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    // If the window does not fit, no pixel is interior and the output is a copy of
                    // the input, as for 4 x 3 with r = 2.
                    const bool interior = x >= r && y >= r && x < s.w - r && y < s.h - r;
                    const size_t i = y * s.w + x;
                    ASSERT_EQ(dmax[i], interior ? peer_max.at<uint16_t>(y, x) : in[i]);
                    ASSERT_EQ(dmin[i], interior ? peer_min.at<uint16_t>(y, x) : in[i]);
                }
        }
    // A negative radius writes nothing.
    std::vector<uint16_t> src(12, 5), dst(12, 9);
    Morva_GrayMorpho16Dilate(src.data(), dst.data(), 4, 3, -1);
    Morva_Morpho16FillHoles(src.data(), dst.data(), 4, 3, -1, 0);
    EXPECT_EQ(dst, std::vector<uint16_t>(12, 9));
}

TEST(GreyMorphology, FillHolesMatchesBruteForce) {
    std::mt19937 rng(41);
    // The limit m decides how many non-zero neighbours a hole needs. With r = 1 and m = 6, at
    // least 7 of the 8 neighbours must be non-zero; with m = 0 one is enough.
    for (int r = 1; r <= 2; ++r)
        for (int m : {0, 2, 6}) {
            SCOPED_TRACE(testing::Message() << "r " << r << " m " << m);
            const int w = 23, h = 17;
            std::vector<uint16_t> src(w * h), dst(w * h, 0xBEEF);
            // About two thirds of the pixels are zero, so there are many holes to fill, and the
            // number of non-zero neighbours falls on both sides of the limits.
            for (uint16_t& v : src) v = rng() % 3 == 0 ? static_cast<uint16_t>(rng() % 4000) : 0;
            Morva_Morpho16FillHoles(src.data(), dst.data(), w, h, r, m);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const size_t i = y * w + x;
                    uint16_t want = src[i];
                    // Non-zero pixels and the band pass through unchanged; holes are looked for in
                    // the interior alone.
                    if (x >= r && y >= r && x < w - r && y < h - r && src[i] == 0) {
                        int count = 0;
                        uint16_t best = 0;
                        for (int j = -r; j <= r; ++j)
                            for (int k = -r; k <= r; ++k) {
                                // Neighbours are read from src and not from dst, so a hole that
                                // has just been filled does not help to fill the next one.
                                const uint16_t v = src[(y + j) * w + x + k];
                                count += v != 0;
                                best = std::max(best, v);
                            }
                        // The count must exceed m, not merely reach it. With m = 2, two non-zero
                        // neighbours leave the hole at 0, while three fill it with the largest
                        // value in the window.
                        want = count > m ? best : 0;
                    }
                    ASSERT_EQ(dst[i], want) << x << "," << y;
                }
        }
}

TEST(PseudoConvexHull, FillsRowSpansThenColumnSpans) {
    // An L-shaped outline: rows fill between their ends, then columns.
    const int w = 6, h = 5;
    std::vector<int32_t> img = {0, 1, 0, 0, 0, 0,  //
                                0, 1, 0, 0, 0, 0,  //
                                0, 1, 0, 0, 0, 0,  //
                                0, 1, 0, 0, 1, 0,  //
                                0, 0, 0, 0, 0, 0};
    // The call works in place, so it gets a copy; img is needed unchanged for the last check of
    // this test.
    std::vector<int32_t> hull = img;
    // Row 3 has ends at columns 1 and 4, so columns 2 and 3 are filled between them. Pixels that
    // were already set take the fill value too, turning the ones into sevens. In columns 2 to 4
    // that row is the only set one, so the column step adds nothing.
    Morva_PseudoConvexHull(hull.data(), w, h, 7);
    const std::vector<int32_t> want = {0, 7, 0, 0, 0, 0,  //
                                       0, 7, 0, 0, 0, 0,  //
                                       0, 7, 0, 0, 0, 0,  //
                                       0, 7, 7, 7, 7, 0,  //
                                       0, 0, 0, 0, 0, 0};
    EXPECT_EQ(hull, want);
    // A ring closes into a filled block.
    std::vector<int32_t> ring(w * h, 0);
    // The outline uses 2 and the fill value is 1, which shows that set pixels need not equal the
    // fill value and are overwritten by it.
    for (int x = 1; x <= 4; ++x) ring[1 * w + x] = ring[3 * w + x] = 2;
    ring[2 * w + 1] = ring[2 * w + 4] = 2;
    Morva_PseudoConvexHull(ring.data(), w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(ring[y * w + x], (x >= 1 && x <= 4 && y >= 1 && y <= 3) ? 1 : 0);
    // Fill value 0 clears every row's span.
    Morva_PseudoConvexHull(img.data(), w, h, 0);
    EXPECT_EQ(img, std::vector<int32_t>(w * h, 0));
}
