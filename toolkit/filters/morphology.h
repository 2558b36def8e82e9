// Morphology: erosion, dilation and majority voting of 0/1 images with three
// small structuring elements (over the whole image or a box around a region),
// the same with a square window of any radius on an integral image, grey
// dilation and erosion of 16-bit images, a hole filler for depth images and
// a row-then-column span filler (pseudo convex hull).
//
// Images are row-major, width x height pixels, rows exactly width pixels
// long. Two-level images hold 0 or 1.
//
//   kernel 0  cross: the pixel and its four edge neighbours (5 pixels, margin 1)
//   kernel 1  3 x 3 square (9 pixels, margin 1)
//   kernel 2  disc: the 5 x 5 square without its corners (21 pixels, margin 2)
//
//   operation 0  erosion: 1 when every pixel under the element is set
//   operation 1  dilation: 1 when any pixel under the element is set
//   operation 2  majority: 1 when more than half (integer division) are set
//
// The interior of an element is where it lies wholly inside the image:
// margin <= x < width - margin and margin <= y < height - margin.
#pragma once

#include <cstdint>

#include "toolkit/base/types.h"

namespace orbel {

enum : int32_t {
    MORVA_KERNEL_CROSS = 0,
    MORVA_KERNEL_SQUARE = 1,
    MORVA_KERNEL_DISC = 2,
};

enum : int32_t {
    MORVA_MORPHO_ERODE = 0,
    MORVA_MORPHO_DILATE = 1,
    MORVA_MORPHO_MAJORITY = 2,
};

// The element sums between the two passes, kept by the caller across calls so
// that frames of the same size allocate nothing. Zero-fill before first use.
// The morphology grows it (zero-filled) whenever it holds fewer than
// width x height entries; release it with Morva_FreeMorphoBuffer.
struct Morva_MorphoBuffer {
    int32_t* sums;     // owned by the record (malloc family)
    int32_t capacity;  // entries; 0 when there is no buffer
};

// Releases the sums and empties the record; nothing for a null record.
void Morva_FreeMorphoBuffer(Morva_MorphoBuffer* buffer);

// Element morphology over the whole image, in place; the margin rows and
// columns on every side (clamped to the image) are then set to 0. 0;
// MORVA_INVALID_ARGUMENT for an unknown kernel or operation, a null image or
// buffer record, a width or height below 1 or more than INT32_MAX pixels;
// -errno (-12) when the buffer cannot grow. A refused call changes neither the
// image nor the buffer record.
int32_t Morva_MorphoMath8(uint8_t* image, int32_t width, int32_t height, int32_t kernel,
                          int32_t operation, Morva_MorphoBuffer* buffer);
int32_t Morva_MorphoMath32(uint32_t* image, int32_t width, int32_t height, int32_t kernel,
                           int32_t operation, Morva_MorphoBuffer* buffer);

// The same restricted to the box widened by 2 pixels on every side and
// clipped to the element's interior; pixels outside it keep their values and
// no border is cleared. A null box means the whole interior. An empty
// rectangle changes nothing and returns 0.
int32_t Morva_MorphoMathBB8(uint8_t* image, int32_t width, int32_t height, int32_t kernel,
                            int32_t operation, Morva_MorphoBuffer* buffer, const Morva_Rect* box);
int32_t Morva_MorphoMathBB32(uint32_t* image, int32_t width, int32_t height, int32_t kernel,
                             int32_t operation, Morva_MorphoBuffer* buffer, const Morva_Rect* box);

// Square window (2r + 1) x (2r + 1) on the integral image of the input, in
// place, for the pixels with r <= x < width - r and r <= y < height - r; the
// band of r pixels keeps its values. 0; MORVA_INVALID_ARGUMENT for r < 1,
// r >= height, r >= width, an unknown operation, a null image or more than
// INT32_MAX pixels; -errno (-12) when the integral cannot be had.
int32_t Morva_MorphoMathFast(uint32_t* image, int32_t width, int32_t height, int32_t radius,
                             int32_t operation);

// Grey dilation (largest value) and erosion (smallest value) of the
// (2r + 1) x (2r + 1) square around each pixel with r <= x < width - r and
// r <= y < height - r; every other destination pixel is copied from the
// source. src and dst are separate images. Nothing is written for a null
// pointer, a width or height below 1 or a negative radius.
void Morva_GrayMorpho16Dilate(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height,
                              int32_t radius);
void Morva_GrayMorpho16Erode(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height,
                             int32_t radius);

// Hole filling of a depth image: in the interior, a non-zero pixel is copied;
// a zero pixel whose (2r + 1) x (2r + 1) square holds more than min_count
// non-zero pixels takes the square's largest value, otherwise 0. Pixels
// outside the interior are copied. Writes nothing on the bad inputs above.
void Morva_Morpho16FillHoles(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height,
                             int32_t radius, int32_t min_count);

// In place: in every row, the pixels from the first to the last non-zero one
// are set to `value`; then the same in every column of the result. Nothing
// for a null image or an empty size.
void Morva_PseudoConvexHull(int32_t* image, int32_t width, int32_t height, int32_t value);

}  // namespace orbel
