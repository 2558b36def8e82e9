// Local-threshold segmentation: a pixel is set when it is brighter than a
// threshold taken from the mean grey level of a square window around it.
//
// Once per frame the integral image of the grey image is built; the window
// size follows from the image height (so it scales with the apparent size of
// a printed panel). The threshold pass runs on the worker pool, over the
// whole image in row bands or, in the predictive search, only inside boxes.
//
// Threshold of pixel (x, y), with the window reaching `up`, `down`, `left`
// and `right` pixels (r each way, clipped at the borders):
//   S     = I(x - left, y - up) + I(x + right, y + down)
//           - I(x + right, y - up) - I(x - left, y + down)
//   level = floor(floor(e S / n) / 256),  n = (up + down + 1)(left + right + 1)
//   T     = level clamped to 20 .. 200;   set when image(x, y) > T
// with I the inclusive integral image and e = floor(256 x factor). The sum
// leaves out the window's first row and column while n counts them: the
// printed panels' thresholds were tuned with this window.
//
// Tables (built on the first frame after a start, kept until the close):
// the clamp table, the per-column reach vectors, and the box-filter index
// table of the low-pass filter. Integrals are uint32: window sums stay exact
// under wrap-around, and e S is formed in 64 bits.
#pragma once

#include <cstdint>

#include "planar/pool.h"
#include "planar/records.h"
#include "toolkit/base/types.h"

namespace orbel {

// Threshold factors: the fiducial search, and the two of the marker search.
constexpr float kFiducialFactor = 1.1764705f;
constexpr float kMarkerFactorDark = 1.0204081f;
constexpr float kMarkerFactorLight = 0.98f;

// 1 while the integral image belongs to the current frame.
extern int32_t valid_integral;

// Half window r for an image height: 22 at 480 rows, 23 at 504, 33 at 720,
// 49 at 1080, 44 at 1920.
int32_t SegmentationRadius(int32_t height);

// 0; 1032 when the integral image is already valid for this frame; a
// negative code when memory runs out; MORVA_INVALID_ARGUMENT for a null image
// or an unusable size.
int32_t UpdateIntegralImage(const uint8_t* image, int32_t width, int32_t height);
// Allocates what is missing and builds the tables (once per size).
int32_t InitLowpassSegm(int32_t width, int32_t height, int32_t size);
// The integral image on the calling thread; the rows done.
int32_t IntegralJobs(const uint8_t* image, int32_t width, int32_t height);

// One segmentation job per band (box_count 0) or per box, on the pool. Boxes
// are clipped to the image and empty ones skipped; a box that overlaps one
// already running waits for the batch so far. 0 or a negative code of the
// pool; MORVA_UNINITIALIZED without a valid integral image of this size.
int32_t SegmJobs(const uint8_t* image, int32_t width, int32_t height, uint8_t* bitmap, float factor,
                 int32_t polarity, int32_t box_count, const Morva_Rect* boxes);
// Job JOB_SEGMENTATION; always 0.
int32_t MT_LocalSegmentation(WorkerSlot* slot);
// Job JOB_INTEGRAL: row prefix sums of an image band, or with row sums the
// column pass over a range of columns. The row or column reached.
int32_t MT_Integral(WorkerSlot* slot);

// The segmentation of the fiducial search: around the previous frame's
// panels when the predictive search applies (flags 0x1 without 0x10, every
// previous panel predicted and one detected), else the whole image.
int32_t FiducialSegmentation(const uint8_t* image, int32_t width, int32_t height, uint8_t* bitmap,
                             const DetectionFrame* previous, uint32_t flags);
// The segmentation of the square-marker search (both polarities mark the
// brighter pixels).
int32_t MarkerSegmentation(const uint8_t* image, int32_t width, int32_t height, uint8_t* bitmap,
                           uint32_t flags);

// Box means of the current frame into the low-passed image (valid while the
// integral image is); 0, or MORVA_UNINITIALIZED without the tables.
int32_t MakeLowpassedImage(int32_t width, int32_t height);
const uint8_t* LowpassedImage();
// Subtracts the smallest non-zero level, when it is 5 or more, from every
// pixel (saturating at 0). The pixel count, or 0 when nothing was done.
int32_t CorrectBlackLevel(uint8_t* image, int32_t width, int32_t height);
void FreeLowPassSegm();
// Everything of the segmentation, the finger-image segmentation's buffers
// included.
void FreeSegmentationAllocs();

}  // namespace orbel
