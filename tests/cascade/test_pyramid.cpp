// Image pyramid: level sizes and tables against exact formulas, the four
// variants against OpenCV's flip and rotate, row steps, the pixel cap, the
// angle tolerance, requests and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "cascade/pyramid.h"

using namespace orbel;

namespace {

// Owns a pyramid record for one test.
struct Pyr {
    // This is the one owning pointer, and the destructor hands its address to vantiroPyramidFree.
    // Pass pyr.p around rather than copying a Pyr, because an implicit copy would free the same
    // record a second time.
    noctil_pyramid_t* p = vantiroPyramidCalloc();
    ~Pyr() { vantiroPyramidFree(&p); }
};

// A W x H frame of seeded noise whose rows lie `stride` bytes apart inside a
// buffer of exactly stride x H bytes (the last row also stride long, so
// reading past the buffer is caught by the address sanitizer only when the
// row step is misread).
struct Frame {
    // mat and ipl are only headers over buf, so a Frame has to stay where it was built and outlive
    // every call that reads ipl. A copied Frame would get its own buf while its headers still
    // point into the first one.
    std::vector<unsigned char> buf;
    cv::Mat mat;
    IplImage ipl;
    // buf starts as zeros and the fill goes through mat, so only the w columns of each row get
    // noise and the bytes between w and stride stay 0. The upper bound 256 is exclusive, giving
    // bytes 0 to 255. Equal seeds and sizes give equal pixels.
    Frame(int w, int h, int stride, unsigned seed = 7) : buf(static_cast<size_t>(stride) * h) {
        mat = cv::Mat(h, w, CV_8U, buf.data(), static_cast<size_t>(stride));
        cv::RNG rng(seed);
        rng.fill(mat, cv::RNG::UNIFORM, 0, 256);
        ipl = cvIplImage(mat);
    }
    // A frame holding a copy of `m` at the given row step.
    Frame(const cv::Mat& m, int stride) : buf(static_cast<size_t>(stride) * m.rows) {
        // The header already has the size and type of an 8-bit single-channel `m`, so copyTo
        // writes into buf. With another type copyTo would allocate new storage, and the chosen row
        // step would be lost.
        mat = cv::Mat(m.rows, m.cols, CV_8U, buf.data(), static_cast<size_t>(stride));
        m.copyTo(mat);
        ipl = cvIplImage(mat);
    }
};

// Wraps the image without copying, using its own row step. The result sees later refills and is
// valid only while the image data lives, so a test that needs the old pixels has to clone it.
cv::Mat SlotMat(const IplImage* img) {
    return cv::Mat(img->height, img->width, CV_8U, img->imageData,
                   static_cast<size_t>(img->widthStep));
}

// Round to nearest, ties to even, in long double.
long RoundEven(long double v) {
    long double f = std::floor(v);
    // d lies in [0, 1), so the exact half is the only case left after the two comparisons. 12.5
    // gives f = 12, which is even and is kept; 13.5 gives f = 13, which is odd and goes up to 14.
    long double d = v - f;
    if (d > 0.5L) return static_cast<long>(f) + 1;
    if (d < 0.5L) return static_cast<long>(f);
    long fi = static_cast<long>(f);
    return (fi % 2 == 0) ? fi : fi + 1;
}

// Source column/row of a level sample without rotation: trunc((j + 1) * sf)
// with sf the level scale in single precision, clamped to the frame.
int ExactSource(int j, double scale, int limit) {
    // The narrowing to float decides some samples. 1.2 becomes about 1.20000005, so j = 4 gives 5
    // * sf just above 6 and column 6, while the double lies just below 1.2 and would give 5 in
    // extended precision.
    const long double sf = static_cast<float>(scale);
    long v = static_cast<long>(std::floor((j + 1) * sf));
    // The j + 1 lets the last samples run past the frame, hence the clamp. At scale 2 with limit
    // 8, j = 3 gives 8 and is pulled back to 7.
    return static_cast<int>(v > limit - 1 ? limit - 1 : v);
}

void RequestAll(noctil_pyramid_t* p) {
    for (int k = 0; k < GetPyramidDepth(p); ++k) {
        // Bit 0 of code is the mirror flag and bit 1 the quarter turn, so codes 0 to 3 match slots
        // 0 to 3. After the loop each level has the request mask 0xF.
        for (int code = 0; code < 4; ++code) ReqBuildLevel(p, k, code & 1, code >> 1);
    }
}

// Builds the pyramid, requests every variant of every level and refills.
void BuildAndFill(noctil_pyramid_t* p, const IplImage* img, double step, float angle = 0.f) {
    // The order matters: requests are stored in the levels, which the build creates, and the
    // refill only writes requested slots. A failed ASSERT leaves just this helper, so the calling
    // test still runs on. The 3 is the detector count, which makes job_costs[0] to job_costs[2]
    // usable.
    ASSERT_EQ(vantiroBuildPyramid(img, step, 3, angle, p), 0);
    RequestAll(p);
    ASSERT_EQ(vantiroUpdatePyramidLevels(img, p), 0);
}

TEST(PyramidLevels, CountsAndSizesAgainstExactRounding) {
    struct Case {
        int w, h;
        double step;
    } cases[] = {{640, 480, 1.2}, {1280, 720, 1.2}, {854, 480, 1.1},
                 {100, 54, 2.0},  {100, 50, 2.0},   {13, 13, 1.2},
                 {14, 9, 1.2},    {11, 11, 1.2},    {1920, 1080, 1.05}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " step " << c.step);
        Frame f(c.w, c.h, (c.w + 3) & ~3);
        Pyr pyr;
        ASSERT_EQ(vantiroBuildPyramid(&f.ipl, c.step, 2, 0.f, pyr.p), 0);
        // The count is the difference of two floors, not the floor of the difference, and depends
        // on the width alone. For 640 at step 1.2 the logarithm ratios are about 35.4 and 13.6, so
        // 35 - 13 = 22 levels. Width 13 gives 14 - 13 = 1, and width 11 gives 13 - 13 = 0.
        const long double ls = std::log(static_cast<long double>(c.step));
        const long levels = std::max(0L, static_cast<long>(std::floor(std::log(c.w * 1.0L) / ls) -
                                                           std::floor(std::log(12.0L) / ls)));
        ASSERT_EQ(GetPyramidDepth(pyr.p), levels);
        for (int k = 0; k < levels; ++k) {
            const noctil_level_t& lv = pyr.p->levels[k];
            const long double s = std::pow(static_cast<long double>(c.step), k);
            EXPECT_NEAR(static_cast<double>(lv.scale), static_cast<double>(s), 1e-12 * s);
            // The expected sizes come from the stored scale rather than from s, so a last-digit
            // difference between the two powers cannot tip a size that lies near a half.
            const long w = RoundEven(c.w / static_cast<long double>(lv.scale));
            const long h = RoundEven(c.h / static_cast<long double>(lv.scale));
            EXPECT_EQ(lv.sizes[0].width, w);
            EXPECT_EQ(lv.sizes[0].height, h);
            EXPECT_EQ(lv.sizes[1].width, w);
            // Slots 2 and 3 hold the turned variants, so width and height change places: the width
            // of slot 2 is the upright height, and the height of slot 3 is the upright width.
            EXPECT_EQ(lv.sizes[2].width, h);
            EXPECT_EQ(lv.sizes[3].height, w);
            // Two detectors were asked for, so each level has two cost entries, and a new pyramid
            // starts them at 0.
            for (int d = 0; d < 2; ++d) EXPECT_EQ(lv.job_costs[d], 0.f);
        }
    }
}

TEST(PyramidLevels, NamedSizes) {
    Frame f(640, 480, 640);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.f, pyr.p), 0);
    ASSERT_EQ(GetPyramidDepth(pyr.p), 22);
    EXPECT_EQ(pyr.p->levels[1].sizes[0].width, 533);
    EXPECT_EQ(pyr.p->levels[1].sizes[0].height, 400);
    EXPECT_EQ(pyr.p->levels[1].sizes[2].width, 400);
    EXPECT_EQ(pyr.p->levels[1].sizes[2].height, 533);
    // The scale here is 1.2^21, about 46.005, so 640 / 46.005 = 13.91 rounds to 14 and 480 /
    // 46.005 = 10.43 rounds to 10.
    EXPECT_EQ(pyr.p->levels[21].sizes[0].width, 14);
    EXPECT_EQ(pyr.p->levels[21].sizes[0].height, 10);
    // Ties go to even: 50 / 4 = 12.5 -> 12 and 54 / 4 = 13.5 -> 14.
    for (auto [h, want] : {std::pair{50, 12}, std::pair{54, 14}}) {
        Frame g(100, h, 100);
        Pyr q;
        // Width 100 at step 2 gives 6 - 3 = 3 levels, so level 2 with scale 4 is the last one and
        // the lookup below stays in range.
        ASSERT_EQ(vantiroBuildPyramid(&g.ipl, 2.0, 1, 0.f, q.p), 0);
        EXPECT_EQ(q.p->levels[2].sizes[0].height, want);
    }
}

// The worked 8 x 6 example at level scale 2 (built by hand: the count rule
// gives such a frame no level).
TEST(PyramidTables, EightBySixAtScaleTwo) {
    cv::Mat b(6, 8, CV_8U);
    for (int y = 0; y < 6; ++y) {
        // Each value spells its own position, with the row in the tens and the column in the
        // units. The largest is 57, so all fit a byte and a wrong sample shows where it was read.
        for (int x = 0; x < 8; ++x) b.at<uchar>(y, x) = static_cast<uchar>(10 * y + x);
    }
    Frame f(b, 8);
    Pyr pyr;
    // These fields stand in for what the build would store. They have to be set before
    // AllocateAndBuildLevel, which is given only the record, a level index and a flag. calloc
    // starts the level with null images and tables and no requests.
    pyr.p->base_width = 8;
    pyr.p->base_height = 6;
    pyr.p->base_row_step = 8;
    pyr.p->step = 2.0;
    pyr.p->levels = static_cast<noctil_level_t*>(std::calloc(1, sizeof(noctil_level_t)));
    pyr.p->level_count = 1;
    pyr.p->levels[0].scale = 2.0;
    ASSERT_EQ(AllocateAndBuildLevel(pyr.p, 0, 1), 0);
    RequestAll(pyr.p);
    ASSERT_EQ(vantiroUpdatePyramidLevels(&f.ipl, pyr.p), 0);
    auto B = [&](int x, int y) { return 10 * y + x; };
    const noctil_level_t& lv = pyr.p->levels[0];
    cv::Mat v0 = SlotMat(lv.images[0]), v1 = SlotMat(lv.images[1]);
    cv::Mat v2 = SlotMat(lv.images[2]), v3 = SlotMat(lv.images[3]);
    ASSERT_EQ(v0.size(), cv::Size(4, 3));
    ASSERT_EQ(v2.size(), cv::Size(3, 4));
    // The sources are (j + 1) * 2 = 2, 4, 6, 8, with 8 clamped to column 7; row 0 reads frame row
    // 2. The mirrored row r1 takes 7 - x of the same columns: 5, 3, 1, 0.
    const int r0[] = {B(2, 2), B(4, 2), B(6, 2), B(7, 2)};
    const int r1[] = {B(5, 2), B(3, 2), B(1, 2), B(0, 2)};
    // A row of a turned slot walks up a frame column. Level rows 0 to 2 sample frame rows 2, 4 and
    // 5 (6 clamped), and 5 - y turns these into 3, 1 and 0. r3 does the same in the mirrored
    // column 7 - 2 = 5.
    const int r2[] = {B(2, 3), B(2, 1), B(2, 0)};
    const int r3[] = {B(5, 3), B(5, 1), B(5, 0)};
    for (int u = 0; u < 4; ++u) EXPECT_EQ(v0.at<uchar>(0, u), r0[u]);
    for (int u = 0; u < 4; ++u) EXPECT_EQ(v1.at<uchar>(0, u), r1[u]);
    for (int u = 0; u < 3; ++u) EXPECT_EQ(v2.at<uchar>(0, u), r2[u]);
    for (int u = 0; u < 3; ++u) EXPECT_EQ(v3.at<uchar>(0, u), r3[u]);
}

// Every table entry of every slot, against the source positions computed
// exactly; frames at odd widths and with row steps above the width.
TEST(PyramidTables, UnrotatedEntriesMatchExactFormula) {
    struct Case {
        int w, h, stride;
    } cases[] = {{854, 480, 854}, {643, 481, 700}, {640, 480, 640}, {97, 61, 101}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
        Frame f(c.w, c.h, c.stride);
        Pyr pyr;
        ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.f, pyr.p), 0);
        const int W = c.w, H = c.h, P = c.stride;
        for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) {
            const noctil_level_t& lv = pyr.p->levels[k];
            if (!lv.images[0]) continue;
            const int w = lv.sizes[0].width, h = lv.sizes[0].height;
            // Tables are laid out by the level image's row step, not its width, and that step is
            // the width rounded up to a multiple of 4: a width of 533 gives 536. Indexing by width
            // would drift further with each row.
            const int pw = lv.images[0]->widthStep, ph = lv.images[2]->widthStep;
            ASSERT_EQ(pw, (w + 3) & ~3);
            ASSERT_EQ(ph, (h + 3) & ~3);
            int bad = 0;
            for (int i = 0; i < h; ++i) {
                const int sy = ExactSource(i, lv.scale, H);
                for (int j = 0; j < w; ++j) {
                    const int sx = ExactSource(j, lv.scale, W);
                    // An entry is a byte offset into the frame, row * P + column, so it is bound
                    // to the frame's row step. With width 643 and step 700, using W in place of P
                    // would be wrong from the second frame row on.
                    bad += lv.tables[0][i * pw + j] != sy * P + sx;
                    bad += lv.tables[1][i * pw + j] != sy * P + (W - 1 - sx);
                    // Slots 2 and 3 swap the roles of i and j: level row j follows a source
                    // column, and position i within that row follows the source rows from the
                    // bottom up.
                    bad += lv.tables[2][j * ph + i] != (H - 1 - sy) * P + sx;
                    bad += lv.tables[3][j * ph + i] != (H - 1 - sy) * P + (W - 1 - sx);
                }
                // Padding entries are 0 and not -1, so a refill copies the frame's first byte
                // there.
                for (int j = w; j < pw; ++j) bad += lv.tables[0][i * pw + j] != 0;
            }
            EXPECT_EQ(bad, 0) << "level " << k;
        }
    }
}

// Rotated tables: the sample positions are the single-precision running sums
// of the level scale; the turn itself is computed in long double. Where the
// exact turned position lies within 1e-3 of an integer the float arithmetic
// that defines the table may land on either side, and both are accepted.
TEST(PyramidTables, RotatedEntriesMatchHighPrecisionTurn) {
    for (float angle : {30.f, -12.5f, 0.002f}) {
        SCOPED_TRACE(angle);
        const int W = 321, H = 240, P = 333;
        Frame f(W, H, P);
        Pyr pyr;
        ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.3, 1, angle, pyr.p), 0);
        // The angle is narrowed to float before the sine and cosine are taken. Keeping more digits
        // here would test against a slightly different turn than the one in the tables.
        const float theta = static_cast<float>((angle / 180.0) * 3.14159265358979323846);
        const long double c = std::cos(static_cast<long double>(theta));
        const long double s = std::sin(static_cast<long double>(theta));
        // Candidate source coordinates of an exact offset v from the centre.
        auto candidates = [](int centre, long double v) {
            // Truncation goes toward zero. With centre 160, an offset of 4.9995 allows both 164
            // and 165, while 4.5 allows only 164. Offsets just either side of 0 both give the
            // centre, so that point is not ambiguous.
            const long lo = centre + static_cast<long>(std::trunc(v - 1e-3L));
            const long hi = centre + static_cast<long>(std::trunc(v + 1e-3L));
            return std::pair<long, long>(lo, hi);
        };
        long bad = 0, outside = 0, inside = 0;
        for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) {
            const noctil_level_t& lv = pyr.p->levels[k];
            const int w = lv.sizes[0].width, h = lv.sizes[0].height;
            const int pw = lv.images[0]->widthStep, ph = lv.images[2]->widthStep;
            const float sf = static_cast<float>(lv.scale);
            std::vector<float> X(w), Y(h);
            float acc = 0.f;
            // The first sample is sf, not 0, and each later one adds to a rounded float sum. For
            // long rows this can differ from (j + 1) * sf, so the sum has to be repeated step by
            // step.
            for (int j = 0; j < w; ++j) X[j] = acc = acc + sf;
            acc = 0.f;
            for (int i = 0; i < h; ++i) Y[i] = acc = acc + sf;
            for (int i = 0; i < h; ++i) {
                for (int j = 0; j < w; ++j) {
                    // The offset is taken from the true middle, 160.5 for W = 321, but the result
                    // is added to the integer centre W / 2 = 160. Using one value for both would
                    // shift the expected columns.
                    const long double dx = X[j] - W / 2.0L, dy = Y[i] - H / 2.0L;
                    const auto cx = candidates(W / 2, dx * c - dy * s);
                    const auto cy = candidates(H / 2, dx * s + dy * c);
                    auto in = [&](long x, long y) { return x >= 0 && x < W && y >= 0 && y < H; };
                    const int32_t e0 = lv.tables[0][i * pw + j];
                    const int32_t e1 = lv.tables[1][i * pw + j];
                    const int32_t e2 = lv.tables[2][j * ph + i];
                    const int32_t e3 = lv.tables[3][j * ph + i];
                    if (e0 < 0) {
                        ++outside;
                        // A -1 is accepted when at least one pairing of the candidates falls
                        // outside the frame. It counts as bad only if all four pairings are
                        // inside, because then no rounding could have left the frame.
                        bad += !(!in(cx.first, cy.first) || !in(cx.second, cy.second) ||
                                 !in(cx.first, cy.second) || !in(cx.second, cy.first));
                        // The variants share one sample position, so a pixel without a source in
                        // slot 0 has none in the other three either.
                        bad += e1 != -1 || e2 != -1 || e3 != -1;
                        continue;
                    }
                    ++inside;
                    // sx is below W, which is below P, so division and remainder by P recover row
                    // and column exactly. The other slots are then checked against this pair
                    // rather than the candidates, so all four must have rounded the same way.
                    const long sy = e0 / P, sx = e0 % P;
                    bad +=
                        (sx != cx.first && sx != cx.second) || (sy != cy.first && sy != cy.second);
                    bad += e1 != sy * P + (W - 1 - sx);
                    bad += e2 != (H - 1 - sy) * P + sx;
                    bad += e3 != (H - 1 - sy) * P + (W - 1 - sx);
                }
            }
        }
        EXPECT_EQ(bad, 0);
        EXPECT_GT(outside, 0);  // some turned positions leave the base frame
        EXPECT_GT(inside, outside);
    }
}

// Without rotation the variants are slot 0 of the flipped and turned frames.
TEST(PyramidVariants, MatchOpenCvFlipAndRotate) {
    struct Case {
        int w, h, stride;
    } cases[] = {{643, 481, 643}, {643, 481, 700}, {320, 240, 324}, {101, 77, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
        Frame base(c.w, c.h, c.stride, 11);
        cv::Mat flipped, turned, turnedFlip;
        cv::flip(base.mat, flipped, 1);
        cv::rotate(base.mat, turned, cv::ROTATE_90_CLOCKWISE);
        cv::rotate(flipped, turnedFlip, cv::ROTATE_90_CLOCKWISE);
        // The turned frames are c.h wide and c.w high. The differing row steps make each pyramid
        // build its own offsets, so equal pixels cannot come from equal tables alone.
        Frame ff(flipped, c.w + 5), ft(turned, c.h), fft(turnedFlip, c.h + 3);
        Pyr pb, pf, pt, pft;
        BuildAndFill(pb.p, &base.ipl, 1.2);
        BuildAndFill(pf.p, &ff.ipl, 1.2);
        BuildAndFill(pt.p, &ft.ipl, 1.2);
        BuildAndFill(pft.p, &fft.ipl, 1.2);
        // The level count follows the width, and a turned frame is as wide as the base is high, so
        // the two pyramids differ in depth. The 101 x 77 case gives 12 and 10 levels, which just
        // meets the bound below.
        const int n = std::min(GetPyramidDepth(pb.p), GetPyramidDepth(pt.p));
        ASSERT_GE(n, 10);
        for (int k = 0; k < n; ++k) {
            SCOPED_TRACE(k);
            double s0, s1;
            const IplImage* v0 = GetPyramidLevel(pb.p, k, &s0, 0, 0);
            const IplImage* v1 = GetPyramidLevel(pb.p, k, &s1, 1, 0);
            const IplImage* v2 = GetPyramidLevel(pb.p, k, &s1, 0, 1);
            const IplImage* v3 = GetPyramidLevel(pb.p, k, &s1, 1, 1);
            ASSERT_TRUE(v0 && v1 && v2 && v3);
            EXPECT_EQ(
                cv::norm(SlotMat(v1), SlotMat(GetPyramidLevel(pf.p, k, &s1, 0, 0)), cv::NORM_INF),
                0);
            EXPECT_EQ(
                cv::norm(SlotMat(v2), SlotMat(GetPyramidLevel(pt.p, k, &s1, 0, 0)), cv::NORM_INF),
                0);
            EXPECT_EQ(
                cv::norm(SlotMat(v3), SlotMat(GetPyramidLevel(pft.p, k, &s1, 0, 0)), cv::NORM_INF),
                0);
        }
        // Level 0: the frame moved one pixel up and left, last row/column repeated.
        cv::Mat shifted;
        // At scale 1 the source of column j is j + 1, clamped at the edge. The rectangle touches
        // the frame's right and bottom borders, so the added column and row repeat the last ones.
        cv::copyMakeBorder(base.mat(cv::Rect(1, 1, c.w - 1, c.h - 1)), shifted, 0, 1, 0, 1,
                           cv::BORDER_REPLICATE);
        double s;
        EXPECT_EQ(cv::norm(SlotMat(GetPyramidLevel(pb.p, 0, &s, 0, 0)), shifted, cv::NORM_INF), 0);
        EXPECT_EQ(s, 1.0);
    }
}

// Packed frames (row step = width, not a multiple of 4) are read with their
// own step; a frame buffer of exactly step x height bytes is never overrun.
TEST(PyramidRowStep, PackedFramesAndStepChanges) {
    Frame packed(854, 480, 854, 3);
    Pyr pyr;
    BuildAndFill(pyr.p, &packed.ipl, 1.2);
    // Captures pyr by reference, so each call reads the tables and pixels as they are then. The
    // limits 480 and 854 are fixed, so it suits only frames of that size.
    auto expectLevel = [&](const Frame& f, int k) {
        double s;
        const IplImage* img = GetPyramidLevel(pyr.p, k, &s, 0, 0);
        ASSERT_NE(img, nullptr);
        cv::Mat v = SlotMat(img);
        int bad = 0;
        for (int i = 0; i < v.rows; ++i) {
            for (int j = 0; j < v.cols; ++j) {
                bad += v.at<uchar>(i, j) !=
                       f.mat.at<uchar>(ExactSource(i, s, 480), ExactSource(j, s, 854));
            }
        }
        EXPECT_EQ(bad, 0) << "level " << k;
    };
    for (int k = 0; k < GetPyramidDepth(pyr.p); k += 5) expectLevel(packed, k);

    // The same frame at another row step: tables follow it, costs stay.
    const noctil_level_t* levels = pyr.p->levels;
    // A marker value: a full rebuild would reset the cost to 0, so its survival, with the
    // unchanged levels pointer, shows that only the tables were redone.
    pyr.p->levels[3].job_costs[1] = 42.f;
    Frame wide(packed.mat, 900);
    BuildAndFill(pyr.p, &wide.ipl, 1.2);
    EXPECT_EQ(pyr.p->levels, levels);
    EXPECT_EQ(pyr.p->base_row_step, 900);
    EXPECT_EQ(pyr.p->levels[3].job_costs[1], 42.f);
    for (int k = 0; k < GetPyramidDepth(pyr.p); k += 5) expectLevel(wide, k);
    // A refill with a frame of yet another step rebuilds the tables itself.
    Frame back(packed.mat, 854);
    RequestAll(pyr.p);
    ASSERT_EQ(vantiroUpdatePyramidLevels(&back.ipl, pyr.p), 0);
    EXPECT_EQ(pyr.p->base_row_step, 854);
    for (int k = 0; k < GetPyramidDepth(pyr.p); k += 5) expectLevel(back, k);
}

TEST(PyramidBuild, RefusalsChangeNothing) {
    Frame good(160, 120, 160);
    cv::Mat rgb(120, 160, CV_8UC3, cv::Scalar::all(1)), deep(120, 160, CV_16U, cv::Scalar(1));
    IplImage iplRgb = cvIplImage(rgb), iplDeep = cvIplImage(deep);
    IplImage narrowStep = good.ipl;
    // The header copy shares good's pixels and differs only in the step, one byte short of the
    // 160-pixel width.
    narrowStep.widthStep = 159;
    IplImage empty = good.ipl;
    empty.height = 0;
    const double nan = std::nan(""), inf = HUGE_VAL;
    // badFrame marks the rows whose image itself is at fault. Only those are also tried on the
    // refill, which takes no step, detector count or angle.
    struct Case {
        const char* what;
        const IplImage* img;
        double step;
        int detectors;
        float angle;
        bool badFrame;
    } cases[] = {{"null image", nullptr, 1.2, 1, 0.f, true},
                 {"three channels", &iplRgb, 1.2, 1, 0.f, true},
                 {"16-bit", &iplDeep, 1.2, 1, 0.f, true},
                 {"row step below width", &narrowStep, 1.2, 1, 0.f, true},
                 {"no rows", &empty, 1.2, 1, 0.f, true},
                 {"step 1", &good.ipl, 1.0, 1, 0.f, false},
                 {"step below 1", &good.ipl, 0.8, 1, 0.f, false},
                 {"NaN step", &good.ipl, nan, 1, 0.f, false},
                 {"infinite step", &good.ipl, inf, 1, 0.f, false},
                 {"step next to 1", &good.ipl, std::nextafter(1.0, 2.0), 1, 0.f, false},
                 {"NaN angle", &good.ipl, 1.2, 1, static_cast<float>(nan), false},
                 {"negative detector count", &good.ipl, 1.2, -1, 0.f, false}};
    Pyr pyr;
    // The angle, step and detector count all differ from most of the refused calls, so a refusal
    // that had already stored one of its arguments would show up in the comparison.
    ASSERT_EQ(vantiroBuildPyramid(&good.ipl, 1.5, 2, 10.f, pyr.p), 0);
    // A shallow copy: the comparison covers the record's own fields, including the levels pointer,
    // but not what the levels hold.
    const noctil_pyramid_t before = *pyr.p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vantiroBuildPyramid(c.img, c.step, c.detectors, c.angle, pyr.p), 1);
        EXPECT_EQ(std::memcmp(&before, pyr.p, sizeof before), 0);
        if (c.img && c.badFrame) {
            EXPECT_EQ(vantiroUpdatePyramidLevels(c.img, pyr.p), 1);
        }
    }
    EXPECT_EQ(vantiroBuildPyramid(&good.ipl, 1.2, 1, 0.f, nullptr), 1);
    EXPECT_EQ(vantiroUpdatePyramidLevels(&good.ipl, nullptr), 1);
    EXPECT_EQ(vantiroUpdatePyramidLevels(nullptr, pyr.p), 1);
    // A refill with a frame of another size is refused too.
    Frame other(161, 120, 164);
    RequestAll(pyr.p);
    EXPECT_EQ(vantiroUpdatePyramidLevels(&other.ipl, pyr.p), 1);
    // A refused refill leaves the requests pending, so a later call with a fitting frame can still
    // serve them.
    EXPECT_EQ(pyr.p->levels[0].build_requests, 0xFu);
    EXPECT_EQ(SetPyramidAngle(nullptr, 1.f), 1);
    EXPECT_EQ(SetPyramidAngle(pyr.p, static_cast<float>(inf)), 1);
    EXPECT_EQ(pyr.p->angle, 10.f);
}

TEST(PyramidBuild, RebuildOnlyForNewSizeOrStep) {
    Frame f(320, 240, 320), g(300, 240, 300);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 2, 0.f, pyr.p), 0);
    // The cost serves as a witness throughout this test: it stays 5 while the levels are kept and
    // reads 0 once they have been built anew.
    pyr.p->levels[2].job_costs[0] = 5.f;
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 2, 0.f, pyr.p), 0);
    EXPECT_EQ(pyr.p->levels[2].job_costs[0], 5.f);  // kept
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.25, 2, 0.f, pyr.p), 0);
    EXPECT_EQ(pyr.p->step, 1.25);
    EXPECT_EQ(pyr.p->levels[2].job_costs[0], 0.f);  // rebuilt
    pyr.p->levels[2].job_costs[0] = 5.f;
    ASSERT_EQ(vantiroBuildPyramid(&g.ipl, 1.25, 2, 0.f, pyr.p), 0);
    EXPECT_EQ(pyr.p->base_width, 300);
    EXPECT_EQ(pyr.p->levels[2].job_costs[0], 0.f);
    // Too narrow for one level: an empty pyramid; a wider frame builds again.
    Frame tiny(12, 40, 12);
    ASSERT_EQ(vantiroBuildPyramid(&tiny.ipl, 1.2, 2, 0.f, pyr.p), 0);
    EXPECT_EQ(GetPyramidDepth(pyr.p), 0);
    EXPECT_EQ(pyr.p->levels, nullptr);
    EXPECT_EQ(ClrAllBuildLevelReq(pyr.p), 0);
    EXPECT_EQ(vantiroUpdatePyramidLevels(&tiny.ipl, pyr.p), 0);
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 2, 0.f, pyr.p), 0);
    EXPECT_EQ(GetPyramidDepth(pyr.p), 18);
}

TEST(PyramidAngle, ToleranceKeepsOrRebuildsTables) {
    Frame f(200, 150, 200);
    auto tablesOf = [](const noctil_pyramid_t* p, int k) {
        const noctil_level_t& lv = p->levels[k];
        // Copies the whole table, padding entries included, so the result can be compared after
        // the pyramid has been rebuilt.
        return std::vector<int32_t>(lv.tables[0],
                                    lv.tables[0] + lv.images[0]->widthStep * lv.images[0]->height);
    };
    Pyr ref0, ref2;
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.f, ref0.p), 0);
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.002f, ref2.p), 0);
    // Shows that 0.002 degrees really changes the table. Without that, the equalities below could
    // not tell a kept table from a rebuilt one.
    ASSERT_NE(tablesOf(ref0.p, 0), tablesOf(ref2.p, 0));

    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.f, pyr.p), 0);
    // 0.0005 degrees is within the tolerance, so neither the tables nor the stored angle move.
    // Keeping the stored angle at 0 stops many small changes from adding up unnoticed.
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.0005f, pyr.p), 0);
    EXPECT_EQ(GetPyramidAngle(pyr.p), 0.f);
    for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) {
        EXPECT_EQ(tablesOf(pyr.p, k), tablesOf(ref0.p, k));
    }
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.002f, pyr.p), 0);
    EXPECT_EQ(GetPyramidAngle(pyr.p), 0.002f);
    for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) {
        EXPECT_EQ(tablesOf(pyr.p, k), tablesOf(ref2.p, k));
    }
    // Back to 30 degrees and refilled: pixels without source are 0; every
    // other pixel, the first byte included, comes from the frame.
    cv::Mat bright(150, 200, CV_8U, cv::Scalar(200));
    Frame b(bright, 200);
    ASSERT_EQ(vantiroBuildPyramid(&b.ipl, 1.2, 1, 30.f, pyr.p), 0);
    RequestAll(pyr.p);
    ASSERT_EQ(vantiroUpdatePyramidLevels(&b.ipl, pyr.p), 0);
    const noctil_level_t& lv = pyr.p->levels[0];
    for (int slot = 0; slot < 4; ++slot) {
        cv::Mat v = SlotMat(lv.images[slot]);
        int zeros = 0, mismatched = 0;
        for (int i = 0; i < v.rows; ++i) {
            for (int j = 0; j < v.cols; ++j) {
                const int32_t e = lv.tables[slot][i * lv.images[slot]->widthStep + j];
                const int px = v.at<uchar>(i, j);
                zeros += e < 0;
                mismatched += (e < 0) ? px != 0 : px != 200;
            }
        }
        EXPECT_GT(zeros, 0);
        EXPECT_EQ(mismatched, 0);
    }
    // Stored angle changed without rebuilding the tables: the refill still
    // honours the -1 entries of the 30-degree tables.
    ASSERT_EQ(SetPyramidAngle(pyr.p, 0.f), 0);
    RequestAll(pyr.p);
    ASSERT_EQ(vantiroUpdatePyramidLevels(&b.ipl, pyr.p), 0);
    // At 30 degrees level pixel (0, 0) has offsets -99 and -74 from the centre; the turned row
    // offset is about -113.6, which gives row 75 - 113 = -38. The entry is therefore -1 and the
    // pixel 0, though the stored angle is now 0.
    EXPECT_EQ(SlotMat(lv.images[0]).at<uchar>(0, 0), lv.tables[0][0] < 0 ? 0 : 200);
}

TEST(PyramidCap, LargeLevelsWaitUntilRequested) {
    Frame f(1280, 720, 1280, 5);
    Pyr pyr;
    ASSERT_EQ(vantiroBuildPyramid(&f.ipl, 1.2, 1, 0.f, pyr.p), 0);
    double s = -1;
    // Level 0 would have 921600 pixels and level 1 640200; both wait, while level 2 with 444500 is
    // allocated at once. The lookup still writes the scale when the image is null.
    EXPECT_EQ(GetPyramidLevel(pyr.p, 0, &s, 0, 0), nullptr);
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(GetPyramidLevel(pyr.p, 1, &s, 1, 1), nullptr);
    EXPECT_NEAR(s, 1.2, 1e-15);
    EXPECT_EQ(pyr.p->levels[1].sizes[0].width, 1067);
    EXPECT_EQ(pyr.p->levels[1].sizes[0].height, 600);
    EXPECT_EQ(pyr.p->levels[0].tables[0], nullptr);
    IplImage* l2 = GetPyramidLevel(pyr.p, 2, &s, 0, 0);
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(l2->width, 889);
    EXPECT_EQ(l2->height, 500);

    // Requested: allocated and refilled with the cap off.
    ReqBuildLevel(pyr.p, 1, 0, 1);
    // The turn without the mirror is code 2, so its request is bit 2 of the mask, value 4.
    EXPECT_EQ(pyr.p->levels[1].build_requests, 4u);
    ASSERT_EQ(vantiroUpdatePyramidLevels(&f.ipl, pyr.p), 0);
    EXPECT_EQ(pyr.p->levels[1].build_requests, 0u);
    IplImage* turned = GetPyramidLevel(pyr.p, 1, &s, 0, 1);
    ASSERT_NE(turned, nullptr);
    cv::Mat rot, ref;
    cv::rotate(f.mat, rot, cv::ROTATE_90_CLOCKWISE);
    Frame fr(rot, 720);
    Pyr pr;
    // The reference is slot 0 of a frame that was itself turned. Its level 1 is just as large, but
    // this helper requests every slot before the refill, so it is allocated too.
    BuildAndFill(pr.p, &fr.ipl, 1.2);
    EXPECT_EQ(cv::norm(SlotMat(turned), SlotMat(GetPyramidLevel(pr.p, 1, &s, 0, 0)), cv::NORM_INF),
              0);
    EXPECT_EQ(GetPyramidLevel(pyr.p, 0, &s, 0, 0), nullptr);  // level 0 still waits
}

TEST(PyramidRequests, OnlyRequestedSlotsAreRefilled) {
    // Different seeds make stale pixels from a distinguishable from refilled ones from b.
    Frame a(160, 120, 160, 1), b(160, 120, 160, 2);
    Pyr pyr;
    BuildAndFill(pyr.p, &a.ipl, 1.2);
    // The clone is needed because a refill writes into the same image data; a plain header would
    // be compared with itself.
    cv::Mat before1 = SlotMat(pyr.p->levels[2].images[1]).clone();
    ReqBuildLevel(pyr.p, 2, 0, 0);
    ReqBuildLevel(pyr.p, 3, 1, 1);
    ReqBuildLevel(pyr.p, 4, 5, 0);  // any positive flag counts as set
    // The flag 5 is reduced to 1 before the slot is chosen, so this is bit 1, the mirrored upright
    // slot.
    EXPECT_EQ(pyr.p->levels[4].build_requests, 2u);
    ASSERT_EQ(vantiroUpdatePyramidLevels(&b.ipl, pyr.p), 0);
    Pyr ref;
    BuildAndFill(ref.p, &b.ipl, 1.2);
    double s;
    EXPECT_EQ(cv::norm(SlotMat(GetPyramidLevel(pyr.p, 2, &s, 0, 0)),
                       SlotMat(GetPyramidLevel(ref.p, 2, &s, 0, 0)), cv::NORM_INF),
              0);
    // Slot 1 was not requested, so it still shows frame a although slot 0 of the same level
    // already shows frame b.
    EXPECT_EQ(cv::norm(SlotMat(GetPyramidLevel(pyr.p, 2, &s, 1, 0)), before1, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(SlotMat(GetPyramidLevel(pyr.p, 3, &s, 1, 1)),
                       SlotMat(GetPyramidLevel(ref.p, 3, &s, 1, 1)), cv::NORM_INF),
              0);
    ReqBuildLevel(pyr.p, 0, 0, 0);
    ReqBuildLevel(pyr.p, 1, 0, 0);
    // The result is the number of levels walked, not the number of requests dropped; here just two
    // levels had any.
    EXPECT_EQ(ClrAllBuildLevelReq(pyr.p), GetPyramidDepth(pyr.p));
    for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) EXPECT_EQ(pyr.p->levels[k].build_requests, 0u);
    // Out-of-range look-ups answer null and leave the scale alone.
    s = -3;
    EXPECT_EQ(GetPyramidLevel(pyr.p, GetPyramidDepth(pyr.p), &s, 0, 0), nullptr);
    EXPECT_EQ(GetPyramidLevel(pyr.p, -1, &s, 0, 0), nullptr);
    EXPECT_EQ(s, -3);
    ReqBuildLevel(pyr.p, 99, 0, 0);
    // An empty record: every slot holds code 0.
    Pyr fresh;
    EXPECT_EQ(PyramidSlotForVariant(fresh.p, 0, 0), 0);
    // Code 1 is stored in no slot of an empty record, and -1 reports that.
    EXPECT_EQ(PyramidSlotForVariant(fresh.p, 1, 0), -1);
    noctil_pyramid_t* none = nullptr;
    vantiroPyramidFree(&none);
    vantiroPyramidFree(nullptr);
}

// Every pixel of every upright level variant, the row padding included, from
// the exact sample formula: variant 0 samples (trunc((j + 1) sf),
// trunc((i + 1) sf)); 1 mirrors the column, 2 turns (row j of the level is
// the frame column, column i the flipped frame row), 3 both. Padding bytes
// hold the frame's first pixel.
TEST(PyramidRefill, UprightPixelsMatchExactSamples) {
    struct Case {
        int w, h, stride;
        double step;
    } cases[] = {
        {643, 481, 700, 1.2}, {320, 240, 324, 1.1}, {101, 77, 101, 1.44}, {33, 250, 40, 1.3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
        Frame f(c.w, c.h, c.stride, 23);
        Pyr pyr;
        BuildAndFill(pyr.p, &f.ipl, c.step);
        // The 33-pixel case at step 1.3 gives 13 - 9 = 4 levels, the fewest that pass.
        ASSERT_GT(GetPyramidDepth(pyr.p), 3);
        long mismatches = 0;
        for (int k = 0; k < GetPyramidDepth(pyr.p); ++k) {
            for (int code = 0; code < 4; ++code) {
                double scale = 0;
                const IplImage* img = GetPyramidLevel(pyr.p, k, &scale, code & 1, code >> 1);
                ASSERT_NE(img, nullptr);
                const bool turned = code >> 1;
                for (int r = 0; r < img->height; ++r) {
                    const unsigned char* row =
                        reinterpret_cast<const unsigned char*>(img->imageData) +
                        static_cast<size_t>(r) * img->widthStep;
                    // Runs to the row step instead of the width so that the padding bytes are
                    // compared too; their table entries are 0, which makes the frame's first pixel
                    // the expected value.
                    for (int q = 0; q < img->widthStep; ++q) {
                        unsigned char want = f.mat.at<unsigned char>(0, 0);
                        if (q < img->width) {
                            // Level pixel (i, j) of the upright variant.
                            const int i = turned ? q : r, j = turned ? r : q;
                            int sx = ExactSource(j, scale, c.w), sy = ExactSource(i, scale, c.h);
                            // Mirror and turn apply after the clamp in ExactSource. For width 101
                            // a clamped column 100 becomes 0, whereas clamping after mirroring
                            // would let columns past the edge turn negative.
                            if (code & 1) sx = c.w - 1 - sx;
                            if (turned) sy = c.h - 1 - sy;
                            want = f.mat.at<unsigned char>(sy, sx);
                        }
                        mismatches += row[q] != want;
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
