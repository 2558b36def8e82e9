// Header code reading: the printed code of a panel (and of a square marker)
// sampled module by module through a homography from the code's plane to the
// camera image, corrected by the toolkit's Reed-Solomon code and checked by
// an XOR byte or a Fletcher-16 sum.
//
// Panel header, in module units (n = bytes per block):
//
//   x: 0    4  5.5       2n+5.5  2n+7  2n+11  2n+12.5     4n+12.5  4n+14  4n+18
//      [fid0]    [ block A, data ]     [fid1]      [ block B, parity ]     [fid2]
//   y: 0 .. 4 (block rows at 0.5, 1.5, 2.5, 3.5)
//
// A byte fills two columns of four modules. Block A runs from (6, 3.5) along
// +x, bit 0 (the most significant) at the top row going down (-y), then the
// second column; block B runs from (4n + 12, 0.5) along -x, mirrored, so a
// header turned by half a turn reads the two blocks exchanged. A module is
// set when it is bright (the segmentation marks it).
//
// Data bytes (block A): header byte (bit 7 standard format, bits 5-4 the
// code's type field, bit 0 the check: 0 one XOR byte, 1 two Fletcher-16
// bytes), for a standard panel the 16-bit standard-format code (high byte
// first), the payload, and the check byte(s), never all zero, that make the
// XOR or the Fletcher-16 of the n data bytes 0. Block B holds the n
// Reed-Solomon parity bytes of the data (one block of 2n bytes).
//
// The code a panel is known by: byte 0 the type field, then the payload;
// 1..64 bytes.
//
// Threads: a reader keeps its work bytes in a CodeBuffers record of the
// caller's, so distinct records may be used on distinct threads.
#pragma once

#include <cstdint>

#include "planar/formats.h"
#include "planar/records.h"
#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

enum : int32_t { CODE_BUFFER_BYTES = 160, HEADER_MAX_BLOCK_BYTES = 64 };

// Check kinds of CheckChecksum (and of the header byte's bit 0, plus one).
enum : int32_t { CODE_CHECK_XOR = 1, CODE_CHECK_FLETCHER = 2 };

// The work bytes of one read; every reader clears them first.
struct CodeBuffers {
    uint8_t code_buffer[CODE_BUFFER_BYTES];  // bytes as sampled
    uint8_t verified[CODE_BUFFER_BYTES];     // bytes after correction
    uint8_t erasure_pos[CODE_BUFFER_BYTES];  // bytes to treat as erasures (none so far)
};

// Sampling window of a code whose modules are `step` code units wide around
// point p: 1, 3 or 9 pixels (a half-width of 1 on each image axis along
// which a module spans 3.5 pixels or more) and half its area as threshold.
struct CodeSampling {
    int32_t rx;
    int32_t ry;
    float threshold;
};

void CalculateCodeSamplingParameters(Morva_Point2f p, const float* H, float step, int32_t* rx,
                                     int32_t* ry, float* threshold);

// The image planes a code is read from: grey levels and the 0/1
// segmentation (non-zero = set), both width x height bytes, rows packed.
struct CodeImages {
    const uint8_t* grey;
    const uint8_t* binary;
    int32_t width;
    int32_t height;
};

// Samples one bit: the window around the image of p, each pixel
// interpolated bilinearly in both planes; sets bit (7 - bit) of
// code_buffer[byte] when the interpolated segmentation sum exceeds the
// threshold. 0 sampled (*grey_sum = the grey sum of the window); -1 when the
// window or its interpolation neighbours leave the image, or p maps to no
// finite point.
int32_t ReadPixel(CodeBuffers* buffers, Morva_Point2f p, const float* H, int32_t rx, int32_t ry,
                  const CodeImages& images, float threshold, int32_t byte, int32_t bit,
                  float* grey_sum);

// Reads code_buffer[byte] from reference point p in direction d (0..3) with
// modules of `module` code units. A window brighter than 240 on average
// makes the byte read once more with a raised threshold. 0 read; 1 a sample
// left the image.
int32_t ReadByte(CodeBuffers* buffers, int32_t byte, Morva_Point2f p, int32_t d, float module,
                 const float* H, const CodeSampling& sampling, const CodeImages& images,
                 int32_t* retried, int32_t* erased);

// Reads `count` bytes into code_buffer from index `first`, `per_row` bytes a
// row, from p0 in direction d. A last part of at most half a row is read
// turned (markers). 0; MORVA_READ_FAILURE when a byte leaves the image;
// MORVA_INVALID_ARGUMENT when the bytes would leave the buffer.
int32_t ReadBlock(CodeBuffers* buffers, int32_t first, int32_t count, int32_t per_row,
                  Morva_Point2f p0, int32_t d, float module, const float* H,
                  const CodeImages& images, int32_t* erasure_count);

// The residual of a check over count bytes: 0 when valid; the XOR (kind 1)
// or the Fletcher-16 (kind 2, -1 for all-zero bytes); -1 for another kind
// or bad arguments. *kind is read only.
int32_t CheckChecksum(const uint8_t* bytes, int32_t count, const int32_t* kind);

// Corrects the `total` bytes of code_buffer (the last `parity` of them
// Reed-Solomon parity) into verified and checks the data bytes. *kind -1
// takes the kind from the first decoded byte (1 + bit 0) and returns it.
// 0 structure sound (the code is valid when also *residual is 0 and *errors
// >= 0); MORVA_BAD_CODE_DATA for all-zero bytes, zero check bytes or a shape
// the buffers or the codec cannot hold; MORVA_TOO_MANY_CODE_ERRORS /
// MORVA_TOO_MANY_CODE_ERASURES from the decoder; negative on failure.
int32_t ValidateCode(CodeBuffers* buffers, int32_t total, int32_t erasure_count, int32_t parity,
                     int32_t* kind, int32_t* errors, int32_t* residual);

// A decoded panel header.
enum : uint32_t {
    HEADER_CODE_READ = 0x1,        // the code was read
    HEADER_CODE_CORRECTED = 0x8,   // it needed correction
    HEADER_CODE_STANDARD = 0x100,  // the layout came from a standard-format code
};
struct PanelHeaderCode {
    uint8_t code[HEADER_MAX_BLOCK_BYTES];  // type field, then the payload
    uint8_t code_length;                   // 1..64
    uint8_t block_bytes;                   // n
    uint32_t flags;                        // HEADER_CODE_*
    PanelFormat format;                    // standard panels only
    float size_x;                          // standard panels only: width, height
    float size_y;
};

// Steps after sampling: the 2n bytes of code_buffer (block A, then block B)
// validated, and again with the halves exchanged when that fails (the
// header seen upside down, *swapped = 1); the header byte decoded into *out.
// 0 read; MORVA_READ_FAILURE not valid either way; MORVA_BAD_CODE_DATA
// when the code length n - check bytes - 2 x standard is outside 1..64;
// MORVA_INVALID_ARGUMENT for n outside 1..64; negative on failure.
int32_t DecodePanelHeader(CodeBuffers* buffers, int32_t n, PanelHeaderCode* out, int32_t* errors,
                          int32_t* residual, int32_t* swapped);

// Samples blocks A (from start_a, direction 0) and B (from start_b,
// direction 2) of a header of n bytes per block through H (header frame in
// module units to image pixels), then DecodePanelHeader. 0 read and
// stored; MORVA_READ_FAILURE not readable; as DecodePanelHeader otherwise.
int32_t ReadHeaderCode(CodeBuffers* buffers, Morva_Point2f start_a, Morva_Point2f start_b,
                       int32_t n, const float* H, const CodeImages& images, PanelHeaderCode* out,
                       int32_t* errors, int32_t* residual, int32_t* swapped);

// ReadHeaderCode through the record's metric_to_image (header frame in
// module units), the result stored in the record: code, code_length,
// code_block_bytes, flags PLANAR_DETECTED (and PLANAR_CORRECTED,
// PLANAR_STANDARD_FORMAT), and for a standard panel its format, size_x and
// size_y. A refusal clears those three flags and stores nothing else.
int32_t ReadPanelCode(CodeBuffers* buffers, Morva_Point2f start_a, Morva_Point2f start_b, int32_t n,
                      const uint8_t* grey, const uint8_t* binary, int32_t width, int32_t height,
                      int32_t* errors, int32_t* residual, int32_t* swapped, PlanarRecord* record);

// The record's code length; with_check 1: code_length + 1 + (code[0] & 1),
// which counts the check bytes by bit 0 of the type field (the header's n for
// a non-standard panel whose type bit 0 and check kind agree).
int32_t GetPanelCodeLength(const PlanarRecord* record, int32_t with_check);

// One block of `count` bytes in one row, direction 0: as ValidateCode, or
// MORVA_BAD_CODE_DATA for a count over the buffers or a kind other than 1
// and 2, or MORVA_READ_FAILURE.
int32_t ReadCode(CodeBuffers* buffers, const CodeImages& images, Morva_Point2f start, float module,
                 const float* H, int32_t count, int32_t* kind, int32_t parity, int32_t* errors,
                 int32_t* residual);

// Reads a square marker's code through its four corner regions (in
// angular order, their weighted centroids in the image): every enabled
// marker format in list order, each in the four rotations, samples the
// format's blocks through the homography from the marker plane (marker
// units) and keeps the first rotation whose bytes validate. Then the size
// exponent (high nibble of code byte 1) scales the marker, each corner
// region gets its metric position, both homographies are refitted and the
// pose is estimated with the alternate-pose search. 0 read (flags
// PLANAR_DETECTED, PLANAR_CORRECTED when bytes were corrected; code,
// code_length, size_x and size_y set); MORVA_READ_FAILURE when no rotation
// validates, a sample leaves the image or the pose is refused (flags
// cleared, and code_length and uid 0 unless a code was read);
// MORVA_INVALID_ARGUMENT for a null pointer or a record without exactly
// four regions; negative on failure.
int32_t ReadMarkerCode(CodeBuffers* buffers, PlanarRecord* record, const uint8_t* grey,
                       const uint8_t* binary, int32_t width, int32_t height);

// Bytes of a marker format's code: the data bytes, plus the check and parity
// bytes when asked; 0 for an index outside the list.
int32_t GetMarkerCodeLength(int32_t format, int32_t with_check);

}  // namespace orbel
