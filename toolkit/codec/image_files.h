// Debug image files: dumps of intermediate images that ordinary viewers open,
// and readers that feed them back as test input.
//
// Formats (an ASCII header, then raw pixel bytes, rows from the top):
//   P5  8-bit grey (maxval 255) or 16-bit grey (maxval 256 .. 65535, samples
//       low byte first, unlike the published PGM order)
//   P6  8-bit R, G, B
//   PF  one-channel 32-bit floats in little-endian order, no scale line
//       (a format of our own, not the portable float map)
//   NV21 camera frames under a P5 header (read only): width x height luma
//       bytes, then height / 2 rows of width bytes of interleaved V, U pairs,
//       one pair per 2 x 2 block; converted to R, G, B on reading.
//
// Files are read as untrusted input: header lines are at most 255 characters
// (the rest of a longer line is dropped), width and height must be positive
// with a product of at most MORVA_IMAGE_MAX_PIXELS, and a reader never writes
// past the buffer it was given. A file shorter than its header announces
// fills only the bytes present; buffers the readers allocate are zero-filled
// first, so the missing bytes read 0.
//
// Results: 0; MORVA_INVALID_ARGUMENT for a null pointer or a refused size;
// MORVA_BAD_FILE_FORMAT (-1024) for a malformed header or a caller buffer
// too small for the file; otherwise the negated system error number of the
// failed open (-2 when errno reads 0), write or close (-5 when errno reads 0)
// or allocation (-12 when errno reads 0). A refused null argument writes
// nothing; on any later failure the readers report width, height and flags 0
// and hand out no buffer.
//
// Buffers handed out by the readers are allocated with malloc and belong to
// the caller, who releases them with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/types.h"

namespace orbel {

// Flags reported by Morva_OpenImage.
enum : int32_t {
    MORVA_IMAGE_COLOR = 1,  // a P6 file: 3 bytes per pixel
    MORVA_IMAGE_16BIT = 2,  // maxval 256 or more: 2 bytes per sample
};

// Largest width x height a reader accepts (16 Mpx, e.g. 4096 x 4096).
enum : int64_t { MORVA_IMAGE_MAX_PIXELS = int64_t(1) << 24 };

// Reads a P5 or P6 file. When *data is null a buffer of the pixel byte count
// (width x height x channels x bytes per sample) is allocated and handed out;
// otherwise the file is read into *data, which holds `capacity` bytes, and a
// file that needs more gives MORVA_BAD_FILE_FORMAT with the buffer untouched.
int32_t Morva_OpenImage(const char* path, int32_t* width, int32_t* height, int32_t* flags,
                        uint8_t** data, size_t capacity);

// Reads a PF file into a newly allocated buffer of width x height floats.
// *data is set to null first.
int32_t Morva_OpenFloatImage(const char* path, int32_t* width, int32_t* height, float** data);

// Reads an NV21 frame stored under a P5 header (its maxval is not examined)
// and hands out a newly allocated buffer of width x height x 3 bytes (R, G, B).
int32_t Morva_OpenImage_NV21(const char* path, int32_t* width, int32_t* height, uint8_t** rgb);

// Writers: each returns 0 once the file is written and closed. Width and
// height must be positive; the image holds width x height pixels.
int32_t Morva_OutputRawImage(const char* path, const uint8_t* image, int32_t width, int32_t height);
int32_t Morva_OutputRaw16Image(const char* path, const uint16_t* image, int32_t width,
                               int32_t height);
int32_t Morva_OutputRawRGBImage(const char* path, const uint8_t* image, int32_t width,
                                int32_t height);
int32_t Morva_OutputFloatImage(const char* path, const float* image, int32_t width, int32_t height);

// 8-bit grey file of a float image: below low 0, above high 255, otherwise
// (v - low) * 255 / (high - low) + 0.5 truncated; NaN pixels give 0. low and
// high must be finite with high > low.
int32_t Morva_OutputFloatImageTo8bit(const char* path, const float* image, int32_t width,
                                     int32_t height, float low, float high);

// 8-bit grey file of an unsigned 32-bit image: below low 0, above high 255,
// otherwise (v - low) * 255 / (high - low) truncated (in 64-bit arithmetic).
// high must be greater than low.
int32_t Morva_OutputRaw32Image(const char* path, const uint32_t* image, int32_t width,
                               int32_t height, uint32_t low, uint32_t high);

// 8-bit grey file of the inclusive rectangle top_left .. bottom_right of an
// image; both corners must lie inside the image, top_left not right of or
// below bottom_right.
int32_t Morva_OutputRawCrop(const char* path, const uint8_t* image, int32_t width, int32_t height,
                            Morva_Point top_left, Morva_Point bottom_right);

}  // namespace orbel
