// Grey and depth conversions and the lens rectification table.
#include "toolkit/geometry/pixel_convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orbel {

// Turns pixel buffers into grey, rescales depth planes, and builds and applies a lookup table for
// lens correction. The grey and depth converters are plain loops without state, and the two public
// grey functions differ just in the pixel size they select. Rectification takes two steps: the
// build stores one source index per output pixel in the caller's record, then the remaps copy
// samples through those indexes. The record's valid flag and capacity link the steps, so a
// zero-filled record comes first, then a build, then remaps, then the free.
int32_t _gen_RGB2gray(const uint8_t* src, uint8_t* dst, uint16_t width, uint16_t height,
                      uint16_t src_step, uint16_t dst_step, uint8_t alpha) {
    if (!src || !dst) return 0;
    // Strides in size_t: a wide RGBA row (4 x 65535 bytes) does not fit 16 bits.
    const size_t bpp = alpha ? 4 : 3;
    // A step shorter than the packed row would make rows overlap, so the packed size wins: RGB of
    // width 10 gives 30 bytes for step 0, while step 32 is kept.
    const size_t sstride = bpp * width > src_step ? bpp * width : src_step;
    const size_t dstride = width > dst_step ? width : dst_step;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * sstride;
        uint8_t* d = dst + y * dstride;
        // The sum is formed in int and peaks at 4 * 255, so the quotient fits a byte; samples 10,
        // 20, 31 give 81 / 4 = 20.
        for (size_t k = 0; k < width; ++k, s += bpp) d[k] = (s[0] + 2 * s[1] + s[2]) / 4;
    }
    return width;
}

int32_t Morva_RGB2gray(const uint8_t* src, uint8_t* dst, uint16_t width, uint16_t height,
                       uint16_t src_step, uint16_t dst_step) {
    return _gen_RGB2gray(src, dst, width, height, src_step, dst_step, 0);
}

int32_t Morva_RGBA2gray(const uint8_t* src, uint8_t* dst, uint16_t width, uint16_t height,
                        uint16_t src_step, uint16_t dst_step) {
    return _gen_RGB2gray(src, dst, width, height, src_step, dst_step, 1);
}

namespace {

// Non-positive sizes become 0, which turns the callers' loops into no-ops. Widening before the
// product avoids 32-bit overflow.
size_t PixelCount(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return 0;
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

}  // namespace

void Morva_Depth_16to8(const uint16_t* src, int32_t width, int32_t height, float near_mm,
                       float far_mm, int32_t invert, uint8_t* dst) {
    if (!src || !dst) return;
    const size_t count = PixelCount(width, height);
    for (size_t i = 0; i < count; ++i) {
        // Handled apart because with a positive near limit the clamp would place 0 at near, which
        // inverts to 255.
        if (src[i] == 0) {
            dst[i] = 0;
            continue;
        }
        // Tenths to millimetres: 5000 is 500 mm, and with near 400 and far 800 x is 0.25, giving
        // 63, or 191 inverted.
        const float d = static_cast<float>(src[i] * 0.1);
        float x = (d - near_mm) / (far_mm - near_mm);
        if (!(x >= 0.0f)) x = 0.0f;  // NaN (near == far) reads as near
        // With near == far a deeper reading divides to +infinity and ends here as 1.
        if (x > 1.0f) x = 1.0f;
        dst[i] = static_cast<uint8_t>(invert ? 255.0f * (1.0f - x) : 255.0f * x);
    }
}

void Morva_Depth_8to16(const uint8_t* src, int32_t width, int32_t height, float near_mm,
                       float far_mm, uint16_t* dst) {
    if (!src || !dst) return;
    const size_t count = PixelCount(width, height);
    for (size_t i = 0; i < count; ++i) {
        if (src[i] == 0) {
            dst[i] = 0;
            continue;
        }
        // Code 63 with near 400 and far 800 gives 498.82 mm, stored as 4988; one code spans about
        // 1.57 mm, so a round trip loses detail.
        const float d = static_cast<float>(near_mm + (src[i] / 255.0) * (far_mm - near_mm));
        float v = 10.0f * d;
        // The negated test also catches NaN; both clamps must precede the cast, which is undefined
        // for values outside 16 bits.
        if (!(v >= 0.0f)) v = 0.0f;
        if (v > 65535.0f) v = 65535.0f;
        dst[i] = static_cast<uint16_t>(std::round(v));
    }
}

void Morva_Depth_Hololens_16to16(const uint16_t* src, int32_t width, int32_t height, float near_mm,
                                 float far_mm, uint16_t* dst) {
    if (!src || !dst) return;
    const float lo = near_mm > 150.0f ? near_mm : 150.0f;
    // The cap at 4000 keeps 10 * t within 40000, so the cast below fits 16 bits. A NaN limit fails
    // its comparison and yields the built-in bound.
    const float hi = far_mm < 4000.0f ? far_mm : 4000.0f;
    const size_t count = PixelCount(width, height);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = src[i];
        if (v == 0) {
            dst[i] = 0;
            continue;
        }
        // lo lies in [150, 65535] or is NaN-free by construction above.
        const float t = std::trunc(v > lo ? static_cast<float>(v) : lo);
        // Too near is raised, too far is dropped: with limits 200 and 3000, 120 gives 2000, 1500
        // gives 15000 and 3500 gives 0.
        dst[i] = t <= hi ? static_cast<uint16_t>(10.0f * t) : 0;
    }
}

void Morva_FreeRectifyLut(Morva_RectifyLut* lut) {
    if (!lut) return;
    std::free(lut->table);
    // Clearing the pointer makes a second call harmless and leaves the record ready for another
    // build.
    std::memset(lut, 0, sizeof(*lut));
}

Morva_Error Morva_BuildRectifyLut(int32_t src_width, int32_t src_height, int32_t width,
                                  int32_t height, const Morva_CalInt* cal, Morva_RectifyLut* lut) {
    if (!lut || !cal || src_width <= 0 || src_height <= 0 || width <= 0 || height <= 0)
        return MORVA_INVALID_ARGUMENT;
    const size_t need = PixelCount(width, height);
    // Entries and capacity are int32_t, so both the table size and the largest source index must
    // fit.
    if (need > INT32_MAX || PixelCount(src_width, src_height) > INT32_MAX)
        return MORVA_INVALID_ARGUMENT;
    // Taken before the storage step can clear the record. The float arrays are compared as bytes,
    // so 0.0 and -0.0 count as different and cause a rebuild.
    const bool same = lut->valid && lut->src_width == src_width && lut->src_height == src_height &&
                      lut->width == width && lut->height == height &&
                      std::memcmp(lut->K, cal->K, sizeof(lut->K)) == 0 &&
                      std::memcmp(lut->lens1, cal->lens1, sizeof(lut->lens1)) == 0;
    // Storage grows but does not shrink: a 640 x 480 table is reused for 320 x 240.
    if (lut->capacity < static_cast<int32_t>(need)) Morva_FreeRectifyLut(lut);
    if (!lut->table) {
        int32_t* table = static_cast<int32_t*>(std::calloc(need, sizeof(int32_t)));
        if (!table) {
            Morva_FreeRectifyLut(lut);
            return Morva_SystemError(errno);
        }
        std::memset(lut, 0, sizeof(*lut));
        lut->table = table;
        lut->capacity = static_cast<int32_t>(need);
    }
    // Tested before the match, so a block without the lens flag invalidates even a table whose
    // numbers agree.
    if (!(cal->flags & MORVA_CAL_LENS1)) {
        lut->valid = 0;
        return MORVA_NOTHING_TO_DO;
    }
    if (same) return MORVA_NOTHING_TO_DO;
    lut->valid = 0;
    // The corrected image is centred on the source (half-pixel shift for an
    // odd size difference).
    const float ox = static_cast<float>(width - src_width) / 2.0f;
    const float oy = static_cast<float>(height - src_height) / 2.0f;
    for (int32_t i = 0; i < height; ++i) {
        for (int32_t j = 0; j < width; ++j) {
            // With width 644 over source width 640, ox is 2 and output column 2 starts from source
            // x 0.
            float p[2] = {static_cast<float>(j) - ox, static_cast<float>(i) - oy};
            float d[2];
            Morva_NonLinearCorrectionf(p, cal, 1, d);
            const float x = std::round(p[0] + d[0]);
            const float y = std::round(p[1] + d[1]);
            int32_t e = 0;
            // Testing the rounded floats before the cast rejects NaN and huge values, leaving e at
            // 0. For src_width 640, x 5 and y 2 give entry 1285.
            if (x >= 0.0f && x < static_cast<float>(src_width) && y >= 0.0f &&
                y < static_cast<float>(src_height))
                e = static_cast<int32_t>(x) + src_width * static_cast<int32_t>(y);
            lut->table[static_cast<size_t>(i) * width + j] = e;
        }
    }
    lut->src_width = src_width;
    lut->src_height = src_height;
    lut->width = width;
    lut->height = height;
    std::memcpy(lut->K, cal->K, sizeof(lut->K));
    std::memcpy(lut->lens1, cal->lens1, sizeof(lut->lens1));
    // Raised last, once the entries and the key they are matched by are both in place.
    lut->valid = 1;
    return MORVA_OK;
}

namespace {

template <typename T>
void Remap(const T* src, int32_t width, int32_t height, int32_t channels,
           const Morva_RectifyLut* lut, T* dst) {
    if (!src || !dst || channels <= 0) return;
    const size_t count = PixelCount(width, height);
    const size_t ch = static_cast<size_t>(channels);
    // Just the capacity is compared, so the caller must pass the output size the table was built
    // for, and a source of the recorded source size.
    if (!lut || !lut->table || !lut->valid || static_cast<size_t>(lut->capacity) < count) {
        std::memset(dst, 0, count * ch * sizeof(T));
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        // Entries count pixels, not samples: entry 1285 with 3 channels reads from sample 3855.
        const int32_t e = lut->table[k];
        for (size_t c = 0; c < ch; ++c)
            dst[k * ch + c] = e > 0 ? src[static_cast<size_t>(e) * ch + c] : T(0);
    }
}

}  // namespace

void Morva_RectifyImage8(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                         const Morva_RectifyLut* lut, uint8_t* dst) {
    Remap(src, width, height, channels, lut, dst);
}

void Morva_RectifyImage16(const uint16_t* src, int32_t width, int32_t height, int32_t channels,
                          const Morva_RectifyLut* lut, uint16_t* dst) {
    Remap(src, width, height, channels, lut, dst);
}

}  // namespace orbel
