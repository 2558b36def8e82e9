// Pixel conversions: grey conversion with padded strides and guard bytes
// against the 1:2:1 formula, the depth conversions' value tables, and the
// rectification table against cv::remap (nearest neighbour) on maps built
// from OpenCV's own lens model, with the table's life cycle.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "toolkit/geometry/pixel_convert.h"

using namespace orbel;

namespace {

// Each case converts a random image into a buffer with 32 guard bytes on either side, then walks
// the whole buffer. Pixel positions must hold the formula's value, and guard bytes and row padding
// must still hold 0xA5.
TEST(PixelConvert, GreyWithPaddedStridesKeepsGuardBytes) {
    std::mt19937 rng(31);
    struct Case {
        int bpp;
        uint16_t w, h, sstep, dstep;
    } cases[] = {{3, 37, 5, 3 * 37 + 7, 41},
                 {4, 37, 5, 4 * 37 + 3, 0},
                 {3, 16, 3, 0, 0},
                 {4, 3, 2, 0, 0},
                 {3, 5, 4, 2, 3},       // steps below the row
                 {4, 20000, 2, 0, 0}};  // 80000-byte rows do not fit 16 bits
    for (const Case& c : cases) {
        // A step of 0, or one shorter than the packed row, falls back to the packed row. The case
        // {3, 5, 4, 2, 3} therefore expects 15-byte source rows and 5-byte grey rows, while a step
        // of 41 for width 37 leaves 4 padding bytes per row.
        const size_t srow = std::max<size_t>((size_t)c.bpp * c.w, c.sstep);
        const size_t drow = std::max<size_t>(c.w, c.dstep);
        std::vector<uint8_t> src(srow * c.h + 16);
        for (auto& b : src) b = (uint8_t)rng();
        const size_t guard = 32;
        std::vector<uint8_t> dst(guard + drow * c.h + guard, 0xA5);
        const int32_t r =
            c.bpp == 3
                ? Morva_RGB2gray(src.data(), dst.data() + guard, c.w, c.h, c.sstep, c.dstep)
                : Morva_RGBA2gray(src.data(), dst.data() + guard, c.w, c.h, c.sstep, c.dstep);
        // On success the return value is the image width; the null source further down returns 0
        // instead.
        EXPECT_EQ(r, c.w);
        for (size_t i = 0; i < dst.size(); ++i) {
            // The lower bound has to be tested first: i - guard is unsigned and would wrap for the
            // leading guard bytes.
            const bool inside = i >= guard && i < guard + drow * c.h && (i - guard) % drow < c.w;
            if (!inside) {
                ASSERT_EQ(dst[i], 0xA5) << "guard byte " << i << " width " << c.w;
                continue;
            }
            const size_t y = (i - guard) / drow, x = (i - guard) % drow;
            const uint8_t* p = &src[y * srow + x * c.bpp];
            ASSERT_EQ(dst[i], (p[0] + 2 * p[1] + p[2]) / 4) << x << "," << y;
        }
    }
    // 10 + 2 * 20 + 31 = 81, and 81 / 4 drops its remainder to give 20.
    const uint8_t px[3] = {10, 20, 31};
    uint8_t g = 0;
    Morva_RGB2gray(px, &g, 1, 1, 0, 0);
    EXPECT_EQ(g, 20);
    // Same weights as OpenCV would give for 1:2:1 (blue and red swap freely).
    const uint8_t bgr[3] = {31, 20, 10};
    Morva_RGB2gray(bgr, &g, 1, 1, 0, 0);
    EXPECT_EQ(g, 20);
    EXPECT_EQ(Morva_RGB2gray(nullptr, &g, 1, 1, 0, 0), 0);
}

TEST(PixelConvert, DepthValueTables) {
    // Zero stays zero, depths beyond the far limit become zero, and the rest are raised to the
    // near limit and multiplied by 10. The far limit itself is kept: 650 gives 6500 but 651 gives
    // 0. Depth 120 with near 100 is expected as 1500, not 1200, so a floor of 150 applies even
    // when the requested near limit is lower.
    const struct {
        uint16_t in;
        float near_mm, far_mm;
        uint16_t want;
    } holo[] = {{0, 190, 650, 0},         {100, 190, 650, 1900}, {190, 190, 650, 1900},
                {650, 190, 650, 6500},    {651, 190, 650, 0},    {120, 100, 650, 1500},
                {4000, 190, 5000, 40000}, {4001, 190, 5000, 0},  {65535, 190, 5000, 0}};
    for (const auto& c : holo) {
        // Preset to a value that no row expects, so an output that was never written fails.
        uint16_t out = 1234;
        Morva_Depth_Hololens_16to16(&c.in, 1, 1, c.near_mm, c.far_mm, &out);
        EXPECT_EQ(out, c.want) << c.in << " near " << c.near_mm << " far " << c.far_mm;
    }
    // Limits of 200 and 700 correspond to inputs 2000 and 7000, ten units per millimetre. The
    // midpoint 4500 scales to 127.5 and is cut to 127 in both directions. Values outside the
    // limits saturate, but input 0 stays 0 even when inverted, where the near limit gives 255.
    const struct {
        uint16_t in;
        int32_t invert;
        uint8_t want;
    } to8[] = {{4500, 0, 127}, {4500, 1, 127}, {0, 0, 0},      {0, 1, 0},   {2000, 0, 0},
               {2000, 1, 255}, {7000, 0, 255}, {9000, 0, 255}, {100, 0, 0}, {9000, 1, 0}};
    for (const auto& c : to8) {
        uint8_t out = 77;
        Morva_Depth_16to8(&c.in, 1, 1, 200, 700, c.invert, &out);
        EXPECT_EQ(out, c.want) << c.in << " invert " << c.invert;
    }
    // The way back rounds to nearest: 1 gives 2000 + 5000 / 255 = 2019.6, hence 2020, and 128
    // gives 4509.8, hence 4510. Zero remains zero instead of becoming the near limit.
    const struct {
        uint8_t in;
        uint16_t want;
    } to16[] = {{255, 7000}, {0, 0}, {1, 2020}, {128, 4510}};
    for (const auto& c : to16) {
        uint16_t out = 77;
        Morva_Depth_8to16(&c.in, 1, 1, 200, 700, &out);
        EXPECT_EQ(out, c.want) << (int)c.in;
    }
    // Degenerate limits give defined values, not undefined conversions.
    const uint16_t d16[3] = {1, 2000, 65535};
    uint8_t d8[3];
    // Equal limits leave a range of zero to divide by. Inputs on either side must still saturate
    // to 0 and 255; the middle sample lies exactly on the limit and is not checked.
    Morva_Depth_16to8(d16, 3, 1, 200, 200, 0, d8);
    EXPECT_EQ(d8[0], 0);
    EXPECT_EQ(d8[2], 255);
    const uint8_t big[1] = {255};
    uint16_t clamp;
    // The far limit times ten is far beyond 16 bits, so the result has to saturate at 65535. The
    // NaN limit below must give 0.
    Morva_Depth_8to16(big, 1, 1, 0, 1e9f, &clamp);
    EXPECT_EQ(clamp, 65535);
    Morva_Depth_8to16(big, 1, 1, std::numeric_limits<float>::quiet_NaN(), 700, &clamp);
    EXPECT_EQ(clamp, 0);
    // A whole plane goes through element by element.
    std::vector<uint16_t> plane(64 * 48), out(plane.size());
    // Values cycle through 0 to 799, so the plane holds zeros, depths below near, depths in range
    // and depths beyond far.
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = (uint16_t)(i % 800);
    Morva_Depth_Hololens_16to16(plane.data(), 64, 48, 190, 650, out.data());
    for (size_t i = 0; i < plane.size(); ++i) {
        const uint16_t v = plane[i];
        EXPECT_EQ(out[i], v == 0 ? 0 : v > 650 ? 0 : 10 * std::max<uint16_t>(v, 190));
    }
}

// Lens parameters in OpenCV's terms, kept in double. Cal() packs them into the calibration record
// and CvMaps feeds them to OpenCV, so both sides of the comparison start from the same numbers.
struct Lens {
    double f, cx, cy, k1, k2, k3, p1, p2;
    Morva_CalInt Cal() const {
        Morva_CalInt c = {};
        c.flags = MORVA_CAL_LENS1;
        const float K[9] = {(float)f, 0, (float)cx, 0, (float)f, (float)cy, 0, 0, 1};
        std::memcpy(c.K, K, sizeof(K));
        // The tangential terms are stored in swapped order and scaled by the focal length. With f
        // = 500, p1 = 0.002 and p2 = -0.001, entry 4 is -0.5 and entry 5 is 1.
        const float l[8] = {(float)k1,       (float)k2,       (float)k3, 0,
                            (float)(f * p2), (float)(f * p1), 0,         0};
        std::memcpy(c.lens1, l, sizeof(l));
        return c;
    }
};

// Maps of corrected pixels into the source from OpenCV's distortion model.
void CvMaps(const Lens& L, int sw, int sh, int w, int h, cv::Mat* mx, cv::Mat* my) {
    std::vector<cv::Point3f> rays;
    // The corrected image is centred on the source. For a 360x270 output of a 320x240 source the
    // offsets are 20 and 15, so without distortion output pixel (20, 15) looks at source pixel (0,
    // 0).
    const float ox = (w - sw) / 2.0f, oy = (h - sh) / 2.0f;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            rays.emplace_back((float)((j - ox - L.cx) / L.f), (float)((i - oy - L.cy) / L.f), 1.0f);
    std::vector<cv::Point2f> px;
    const cv::Matx33d K(L.f, 0, L.cx, 0, L.f, L.cy, 0, 0, 1);
    // Zero rotation and translation leave the rays in the camera frame, so only distortion and K
    // act on them. OpenCV takes the coefficients as k1, k2, p1, p2, k3, with the tangential pair
    // before k3.
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K,
                      cv::Vec<double, 5>(L.k1, L.k2, L.p1, L.p2, L.k3), px);
    mx->create(h, w, CV_32F);
    my->create(h, w, CV_32F);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            mx->at<float>(i, j) = px[i * w + j].x;
            my->at<float>(i, j) = px[i * w + j].y;
        }
}

TEST(PixelConvert, RemapMatchesCvRemapNearest) {
    std::mt19937 rng(32);
    const Lens lenses[] = {{500, 160, 120, -0.25, 0.08, 0, 0.002, -0.001},
                           {420, 150, 125, 0.15, -0.02, 0.005, 0, 0},
                           {600, 170, 110, -0.1, 0, 0, -0.003, 0.004}};
    // Output of the same size, larger, and smaller by an odd amount, which makes the centring
    // offset a half pixel.
    const int sizes[][4] = {{320, 240, 320, 240}, {320, 240, 360, 270}, {320, 240, 301, 233}};
    for (const Lens& L : lenses) {
        for (const auto& s : sizes) {
            const int sw = s[0], sh = s[1], w = s[2], h = s[3];
            const Morva_CalInt cal = L.Cal();
            Morva_RectifyLut lut = {};
            ASSERT_EQ(Morva_BuildRectifyLut(sw, sh, w, h, &cal, &lut), MORVA_OK);
            ASSERT_EQ(lut.valid, 1);
            cv::Mat mx, my;
            CvMaps(L, sw, sh, w, h, &mx, &my);

            cv::Mat src8(sh, sw, CV_8UC3), src16(sh, sw, CV_16UC1);
            // Random values start at 1, so apart from the cleared pixel (0, 0), a zero in an
            // output can only mean that the pixel had no source.
            cv::randu(src8, 1, 255);
            cv::randu(src16, 1, 65535);
            // Source pixel (0, 0) reads as no source in the table.
            src8.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
            src16.at<uint16_t>(0, 0) = 0;
            cv::Mat ref8, ref16;
            cv::remap(src8, ref8, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
            cv::remap(src16, ref16, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
            cv::Mat out8(h, w, CV_8UC3, cv::Scalar::all(9)), out16(h, w, CV_16UC1, 9);
            Morva_RectifyImage8(src8.data, w, h, 3, &lut, out8.data);
            Morva_RectifyImage16(src16.ptr<uint16_t>(), w, h, 1, &lut, out16.ptr<uint16_t>());
            // The two models round in different precisions; only pixels whose
            // source lands within a hair of a half may go either way.
            int diff8 = 0, diff16 = 0;
            for (int i = 0; i < h; ++i)
                for (int j = 0; j < w; ++j) {
                    diff8 += out8.at<cv::Vec3b>(i, j) != ref8.at<cv::Vec3b>(i, j);
                    diff16 += out16.at<uint16_t>(i, j) != ref16.at<uint16_t>(i, j);
                }
            // Integer division gives the allowance: 76800 / 2000 = 38 pixels for a 320x240 output.
            EXPECT_LE(diff8, w * h / 2000) << w << "x" << h;
            EXPECT_LE(diff16, w * h / 2000) << w << "x" << h;
            Morva_FreeRectifyLut(&lut);
        }
    }
}

// One record goes through build, reuse, rebuild, growth, invalidation and release in turn, so each
// step depends on the state left by the one before.
TEST(PixelConvert, RectifyTableLifeCycle) {
    const Lens L = {500, 160, 120, -0.25, 0.08, 0, 0, 0};
    Morva_CalInt cal = L.Cal();
    Morva_RectifyLut lut = {};
    ASSERT_EQ(Morva_BuildRectifyLut(320, 240, 320, 240, &cal, &lut), MORVA_OK);
    EXPECT_EQ(lut.capacity, 320 * 240);
    // A copy is needed because later builds overwrite the record's own table.
    const std::vector<int32_t> first(lut.table, lut.table + 320 * 240);
    // The same request again: nothing to do, entries untouched.
    lut.table[5] = 12345;
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 320, 240, &cal, &lut), MORVA_NOTHING_TO_DO);
    EXPECT_EQ(lut.table[5], 12345);
    lut.table[5] = first[5];
    // Another lens model or other sizes: rebuilt.
    Morva_CalInt other = cal;
    other.lens1[0] = 0.1f;
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 320, 240, &other, &lut), MORVA_OK);
    EXPECT_NE(std::memcmp(first.data(), lut.table, first.size() * sizeof(int32_t)), 0);
    // Returning to the first lens must reproduce the first table byte for byte, with no trace of
    // the model in between.
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 320, 240, &cal, &lut), MORVA_OK);
    EXPECT_EQ(std::memcmp(first.data(), lut.table, first.size() * sizeof(int32_t)), 0);
    EXPECT_EQ(Morva_BuildRectifyLut(300, 200, 320, 240, &cal, &lut), MORVA_OK);
    EXPECT_EQ(lut.src_width, 300);
    // Entries are linear source indices, so after the source shrinks to 300x200 each must stay
    // below 60000.
    for (int32_t k = 0; k < 320 * 240; ++k) ASSERT_LT(lut.table[k], 300 * 200);
    // Capacity counts output entries; 307200 are now needed where 76800 were held, so the table
    // has to grow.
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 640, 480, &cal, &lut), MORVA_OK);
    EXPECT_EQ(lut.capacity, 640 * 480);

    // Without lens model 1: nothing to do, and the table no longer counts
    // as valid, so a remap gives an all-zero image rather than stale data.
    Morva_CalInt plain = cal;
    plain.flags = MORVA_CAL_LENS2;
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 640, 480, &plain, &lut), MORVA_NOTHING_TO_DO);
    EXPECT_EQ(lut.valid, 0);
    std::vector<uint8_t> src(320 * 240, 200), dst(640 * 480, 9);
    Morva_RectifyImage8(src.data(), 640, 480, 1, &lut, dst.data());
    for (uint8_t v : dst) ASSERT_EQ(v, 0);
    Morva_FreeRectifyLut(&lut);
    EXPECT_EQ(lut.table, nullptr);
    EXPECT_EQ(lut.capacity, 0);
    EXPECT_EQ(lut.valid, 0);
    Morva_FreeRectifyLut(nullptr);

    // A fresh table for a block without lens model 1 is allocated zeroed.
    EXPECT_EQ(Morva_BuildRectifyLut(32, 24, 32, 24, &plain, &lut), MORVA_NOTHING_TO_DO);
    ASSERT_NE(lut.table, nullptr);
    for (int32_t k = 0; k < 32 * 24; ++k) ASSERT_EQ(lut.table[k], 0);
    // A remap through no record, or a table too small for the image, gives zeros.
    std::vector<uint16_t> s16(64 * 48, 500), d16(64 * 48, 9);
    Morva_RectifyImage16(s16.data(), 64, 48, 1, nullptr, d16.data());
    for (uint16_t v : d16) ASSERT_EQ(v, 0);
    Morva_FreeRectifyLut(&lut);

    // Refusals leave the record as it was.
    Morva_RectifyLut keep = {};
    EXPECT_EQ(Morva_BuildRectifyLut(0, 240, 320, 240, &cal, &keep), MORVA_INVALID_ARGUMENT);
    // 70000 * 70000 is 4.9 billion entries, more than a 32-bit count can hold.
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 70000, 70000, &cal, &keep), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 320, 240, nullptr, &keep), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(keep.table, nullptr);
    EXPECT_EQ(Morva_BuildRectifyLut(320, 240, 320, 240, &cal, nullptr), MORVA_INVALID_ARGUMENT);

    // A corrected pixel whose source is pixel (0, 0) remaps to 0.
    Morva_CalInt id = {};
    id.flags = MORVA_CAL_LENS1;
    // With no distortion and equal sizes each pixel maps to itself, since the focal length and
    // centre cancel out.
    id.K[0] = id.K[4] = 100, id.K[2] = 4, id.K[5] = 4, id.K[8] = 1;
    ASSERT_EQ(Morva_BuildRectifyLut(8, 8, 8, 8, &id, &keep), MORVA_OK);
    std::vector<uint8_t> s8(64), d8(64);
    for (int i = 0; i < 64; ++i) s8[i] = (uint8_t)(i + 1);
    Morva_RectifyImage8(s8.data(), 8, 8, 1, &keep, d8.data());
    // Source pixel 0 holds 1, yet 0 is expected: table entry 0 also stands for "no source". The
    // remaining pixels keep their values 2 to 64.
    EXPECT_EQ(d8[0], 0);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(d8[i], i + 1);
    Morva_FreeRectifyLut(&keep);
}

}  // namespace
