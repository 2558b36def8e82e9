// Pixel conversions: RGB and RGBA to 8-bit grey, 16-bit depth planes (tenths
// of a millimetre, 0 = no depth) to and from 8-bit renderings, the
// millimetre depth of the time-of-flight camera into tenths, and the
// rectification table that undoes lens model 1 with its 8- and 16-bit
// remaps.
//
// Images are row-major buffers owned by the caller, channels interleaved;
// sizes are passed alongside and trusted. A remap writes into a buffer apart
// from its source.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/geometry/calibration.h"

namespace orbel {

// Rectification table, owned by the caller and zero-filled before first use.
// Entry k (corrected pixel k, rows back to back) holds x + src_width * y of
// its source pixel, or 0 for none (so source pixel (0, 0) reads as none).
// The last fields record what a valid table was built for, so that a build
// for other sizes or another lens model recomputes it.
struct Morva_RectifyLut {
    int32_t* table;     // zero-filled at allocation; freed by Morva_FreeRectifyLut
    int32_t capacity;   // entries the table has room for; 0 without a table
    int32_t valid;      // 1 once the entries match the fields below
    int32_t src_width;  // sizes and lens model of the valid build
    int32_t src_height;
    int32_t width;
    int32_t height;
    float K[9];
    float lens1[8];
};

// grey = (b0 + 2 b1 + b2) / 4 per pixel. Row strides are the larger of the
// packed row and the given step (0 = packed). Returns the width (0 and
// nothing done for a null buffer).
int32_t Morva_RGB2gray(const uint8_t* src, uint8_t* dst, uint16_t width, uint16_t height,
                       uint16_t src_step, uint16_t dst_step);
int32_t Morva_RGBA2gray(const uint8_t* src, uint8_t* dst, uint16_t width, uint16_t height,
                        uint16_t src_step, uint16_t dst_step);
int32_t _gen_RGB2gray(const uint8_t* src, uint8_t* dst, uint16_t width, uint16_t height,
                      uint16_t src_step, uint16_t dst_step, uint8_t alpha);

// 0 stays 0; else trunc(255 x), x = (v / 10 - near) / (far - near) clamped
// to [0, 1] (a NaN x counts as 0), or trunc(255 (1 - x)) when inverted.
void Morva_Depth_16to8(const uint16_t* src, int32_t width, int32_t height, float near_mm,
                       float far_mm, int32_t invert, uint8_t* dst);
// 0 stays 0; else round(10 (near + c / 255 (far - near))) clamped to 16 bits.
void Morva_Depth_8to16(const uint8_t* src, int32_t width, int32_t height, float near_mm,
                       float far_mm, uint16_t* dst);
// Millimetres into tenths: 0 stays 0; t = max(v, near) (near at least 150);
// 10 t when t <= far (far at most 4000), else 0.
void Morva_Depth_Hololens_16to16(const uint16_t* src, int32_t width, int32_t height, float near_mm,
                                 float far_mm, uint16_t* dst);

// Builds the table for a corrected image of width x height centred on a
// source of src_width x src_height, sampling through lens model 1.
// Result: 0 built; 1032 when the table is already valid for these sizes and
// this lens model, or when the block has no lens model 1 (the table is then
// left not valid); 1026 for a null record or block, a non-positive size or
// a table beyond INT32_MAX entries (record unchanged); a negative system
// error when the table cannot be allocated (record left without a table).
Morva_Error Morva_BuildRectifyLut(int32_t src_width, int32_t src_height, int32_t width,
                                  int32_t height, const Morva_CalInt* cal, Morva_RectifyLut* lut);
// Frees the table and zeroes the record; nothing for null.
void Morva_FreeRectifyLut(Morva_RectifyLut* lut);

// dst sample k * channels + c = src sample e * channels + c for entry e > 0,
// else 0. A null record, a table that is not valid or smaller than
// width x height counts as a table without sources: the destination becomes
// all 0. Nothing is done for null buffers or non-positive sizes.
void Morva_RectifyImage8(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                         const Morva_RectifyLut* lut, uint8_t* dst);
void Morva_RectifyImage16(const uint16_t* src, int32_t width, int32_t height, int32_t channels,
                          const Morva_RectifyLut* lut, uint16_t* dst);

}  // namespace orbel
