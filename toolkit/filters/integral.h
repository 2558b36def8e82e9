// Integral images (summed-area tables) of 8-bit and 32-bit images, and the
// low-pass filters built on them: a box mean clipped at the image border, the
// same mean through a per-pixel table built once per image size, a mean over
// the non-zero pixels only, a box mean of the interior only and a 3 x 3
// binomial smoothing.
//
// Images are row-major, width x height pixels, rows exactly width pixels
// long. Integral entry (x, y) is the sum of the source pixels of rows 0..y and
// columns 0..x. Entries are unsigned 32-bit and wrap modulo 2^32, so every
// window difference is exact as long as the window's true sum fits 32 bits:
// an 8-bit window of up to 16,843,009 pixels (larger than a 4208 x 3120
// frame), or a signed 32-bit window whose sum fits int32 once the difference
// is read back as int32.
//
// Box size s: an even s is reduced by one and the half-size is b = (s - 1) / 2
// (3 and 4 give 1, 5 gives 2); sizes below 3 are refused. The clipped window
// of pixel (x, y) spans up = min(y, b) rows above, down = min(b, height-1-y)
// below, left = min(x, b), right = min(b, width-1-x), itself included.
//
// Nothing keeps state between calls; images of different callers may be
// filtered on different threads at once.
#pragma once

#include <cstdint>

namespace orbel {

// Largest image the 8-bit box filters accept: every window sum of 8-bit
// pixels over at most this many pixels fits 32 bits.
constexpr int64_t kMorvaMaxBoxPixels = 16843009;

// One entry of a precomputed box table: the integral element indexes of the
// window's corners bottom-right, top-left, top-right, bottom-left, then the
// window's pixel count. A corner in row -1 or column -1 contributes zero; its
// index is 0 and the count word carries the flag below instead.
enum : int32_t {
    kMorvaBoxTopOutside = 1 << 29,   // corners 2 and 3 lie in row -1
    kMorvaBoxLeftOutside = 1 << 30,  // corners 2 and 4 lie in column -1
    kMorvaBoxCountMask = (1 << 29) - 1,
};

// Integral images. A null pointer or a width or height below 1 writes nothing.
void Morva_IntegralImage8(const uint8_t* src, int32_t width, int32_t height, uint32_t* integral);
void Morva_IntegralImage32(const int32_t* src, int32_t width, int32_t height, uint32_t* integral);
void Morva_IntegralImageU32(const uint32_t* src, int32_t width, int32_t height, uint32_t* integral);

// The same entries as Morva_IntegralImage8, for the per-frame integral of the
// panel segmentation; column_sums (width entries of caller scratch) is left
// holding the sum of every column. Returns the rows done: the height, or 0
// (nothing written) for an empty image or a null pointer.
int32_t Morva_IntegralImage8Fast(const uint8_t* src, int32_t width, int32_t height,
                                 uint32_t* column_sums, uint32_t* integral);

// The integral of the source and, by the same recurrence, the integral of its
// non-zero indicator (counts). Writes nothing on a null pointer or empty size.
void Morva_IntegralImage8ZeroAware(const uint8_t* src, int32_t width, int32_t height,
                                   uint32_t* integral, uint32_t* counts);

// In-place box means. FlatEdge writes every pixel with the truncated mean of
// its clipped window; Flat writes only pixels with b <= x < width - b and
// b <= y < height - b (full window) and keeps the band of b pixels. Result:
// 0; MORVA_INVALID_ARGUMENT for a size below 3, a null image, a width or height
// below 1 or more than kMorvaMaxBoxPixels pixels; -errno (-12) when the
// integral buffer cannot be had. A refused call leaves the image unchanged.
int32_t Morva_LowPassImageFlat(uint8_t* image, int32_t width, int32_t height, int32_t size);
int32_t Morva_LowPassImageFlatEdge(uint8_t* image, int32_t width, int32_t height, int32_t size);

// Fills one table entry per pixel (width x height entries of five words, the
// caller's) for box size `size`. 0, or MORVA_INVALID_ARGUMENT (table untouched)
// as for the box means above.
int32_t Morva_LowPassImageFlatEdgeFast_BuildIndexes(int32_t width, int32_t height, int32_t size,
                                                    int32_t (*table)[5]);

// Box mean of every pixel through a table of the same size: the window sum of
// the integral image divided by the entry's count, truncated, into `out`.
// The integral must be of the image to be filtered (Morva_IntegralImage8Fast
// or Morva_IntegralImage8). Writes nothing on a null pointer or empty size.
void Morva_LowPassImageFlatEdgeFast(const uint32_t* integral, uint8_t* out, int32_t width,
                                    int32_t height, const int32_t (*table)[5]);

// Mean of the non-zero pixels of each clipped window; a zero pixel stays 0.
// Output to `out`, or in place when out is null. `integral` and `counts`, when
// given, hold width x height entries and are left holding the two integral
// images; a null one is allocated for the call. Results as for the box means;
// on a failed allocation nothing is written.
int32_t Morva_LowPassImageFlatEdgeNoZero(uint8_t* src, int32_t width, int32_t height, int32_t size,
                                         uint8_t* out, uint32_t* integral, uint32_t* counts);

// In-place 3 x 3 binomial smoothing (1-2-1 by 1-2-1, shifted right by 4) of
// every pixel off the outermost rows and columns, which keep their values.
// 0; MORVA_INVALID_ARGUMENT for a null image, a width or height below 1 or a
// pixel count beyond int32; -errno (-12) when the work copy cannot be had.
// Images narrower or lower than 3 pixels are left as they are.
int32_t Morva_LowPassImageGauss(uint8_t* image, int32_t width, int32_t height);

}  // namespace orbel
