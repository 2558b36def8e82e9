// The 3D fingertip detector of pixel-format-4 frames, whose 8-bit values
// are inverse depth: the frame is sampled down by four into a near-is-bright
// image, integrated, and scanned with a fixed arrangement of boxes (a bright
// finger strip whose top is the tip, a bright hand base reaching out to one
// side, dark surroundings) at two finger sizes in the two quarter-turn
// orientations; the best position becomes one item of pose 35.
//
// Box sums come from the integral image in four look-ups each. The work
// images are process-wide, made for the frame size and made again when the
// size changes; host thread only, inside the frame lock.
#pragma once

#include <cstdint>

#include "engine/vob.h"

namespace orbel {

// Depth mapping of the near-is-bright image, in the unit of 25.5 / value:
// a sample at the near limit becomes 255, one at the far limit 0.
constexpr float kFinger3DNear = 0.15f;
constexpr float kFinger3DFar = 0.815f;
constexpr int32_t kFinger3DSizes[2] = {12, 16};  // half box width, down-sampled pixels
constexpr float kFinger3DLengthFactor = 3.5f;    // strip length / size
constexpr int32_t kFinger3DContrast = 76;        // grey levels
constexpr float kFinger3DDepthMin = 0.0f;
constexpr float kFinger3DDepthMax = 10.0f;

// The frame's best fingertip into `out` (emptied first). 0; 1026 for a
// null pointer; a negative system error when the work images cannot be
// made, or the Kalman filter's negative result.
int Find3DFinger(Vob* vob, const uint8_t* pixels, int32_t width, int32_t height, VobItemList* out);

// Every fourth pixel of every fourth row into the (width/4) x (height/4)
// image dst; the last 11 columns of each row become 0; every non-zero value
// v, read as the depth 25.5 / v, becomes clamp(255 - 255 (d - near) / (far
// - near), 0, 255), truncated.
void Resample(const uint8_t* src, int32_t width, int32_t height, float near, float far,
              uint8_t* dst);

// Inclusive prefix sums ii(x, y) = sum of img over x' <= x, y' <= y,
// modulo 2^32 (box differences stay exact).
void BuildIntegralImage(const uint8_t* img, uint32_t* ii, int32_t width, int32_t height);

// Sum over columns x - l .. x + r and rows y - t .. y + b (negative extents
// move the edge past x or y); the box must lie inside the image.
int32_t IntegralBox(const uint32_t* ii, int32_t x, int32_t y, int32_t stride, int32_t l, int32_t r,
                    int32_t t, int32_t b);

// The near-weighted mean level S2 / S1 of the non-zero pixels of the box
// turned back into a depth: near + (far - near) (255 - S2 / S1) / 255. A
// box without depth reads as the far limit.
float EstimateDepth(const uint8_t* img, int32_t x, int32_t y, int32_t stride, int32_t l, int32_t r,
                    int32_t t, int32_t b, float near, float far);

// One finger size in one orientation (ORI_90, or ORI_90_MIRRORED with every
// box mirrored about the strip; others scan nothing): the best accepted
// position, if any, becomes the item at out->items[out->count] and the
// count grows by one. img and ii are width x height.
void FullIntegralMaskLookup(int32_t slot, const uint32_t* ii, const uint8_t* img, int32_t width,
                            int32_t height, int32_t s, float length_factor, VobItemList* out,
                            int32_t th, float near, float far, uint32_t orientation,
                            float depth_min, float depth_max);

// Keeps only the item of highest weight (the first of equals), at the front.
void Best3DFingerOnly(VobItemList* list);

void FreeDepthImages();

}  // namespace orbel
