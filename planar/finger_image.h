// The finger image of a panel: the panel's interaction area (a quadrilateral
// in the camera image) resampled onto a regular grid, and its samples that
// are brighter than a local threshold. A finger held over a printed panel
// shows as a region of such samples reaching into the area.
//
// Grid sample (k, j) is read at camera pixel (x0 + k step, y0 + j step) of
// the box origin, both rounded to the nearest integer. Samples inside the
// quadrilateral carry their grey value (a black pixel becomes 1, so that it
// still counts as inside); samples outside it, or outside the image, are 0.
// The corners may turn either way round.
#pragma once

#include <cstdint>

#include "toolkit/base/types.h"

namespace orbel {

// Line through p and q as x = slope y + intercept, and as y = slope x +
// intercept. A pair with no such form (equal y, resp. equal x) gives slope 0
// and the intercept p.x (resp. p.y).
void TwoPointLine2DInvf(const Morva_Point2f* p, const Morva_Point2f* q, float* slope,
                        float* intercept);
void TwoPointLine2Df(const Morva_Point2f* p, const Morva_Point2f* q, float* slope,
                     float* intercept);

// Resamples the quadrilateral `corners` (in outline order) of the image
// (rows row_length bytes, `height` rows) onto grid_width x grid_height
// samples from the box's x0, y0 at `step` pixels. Rows of the grid below the
// quadrilateral's lowest corner are not written. Nothing for a null pointer,
// a non-positive size or a step that is not finite and positive.
void ResampleBox(const uint8_t* image, int32_t row_length, int32_t height, const Morva_Rect* box,
                 const Morva_Point2f* corners, uint8_t* out, int32_t grid_width,
                 int32_t grid_height, float step);

// Threshold of a finger-image sample from the local mean m of the area:
// about 1.11 m, at least m + 10, clamped to 20..200.
int32_t FingerThreshold(int32_t mean);

// Resamples the area and writes 0/1 into `bitmap` (grid_width x grid_height):
// 1 where the sample is brighter than the threshold of its local mean over
// the inside samples, in a window of window_factor x 250 samples. 0;
// MORVA_INVALID_ARGUMENT for a null pointer, a non-positive size, a bad step
// or a grid with more samples than the image has pixels; the negated system
// error number when the buffers cannot be had (bitmap then untouched).
int32_t Segmentation_for_fingers(const uint8_t* image, int32_t width, int32_t height,
                                 const Morva_Rect* box, const Morva_Point2f* corners,
                                 uint8_t* bitmap, int32_t grid_width, int32_t grid_height,
                                 float step, float window_factor);

// The resampled area of the last segmentation (grid_width x grid_height), for
// tests; null before the first one.
const uint8_t* FingerResampledImage();

}  // namespace orbel
