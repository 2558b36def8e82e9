// Block matching: where a rectangular block of a reference grey image lies in
// a target image of the same size, as a horizontal shift, a vertical shift
// and a change of size, found by minimising a sampled mean absolute
// difference with the Nelder-Mead minimiser. The target is sampled
// bilinearly; the full form also compensates a change of brightness with a
// luminance factor estimated from the centre of the block.
//
// Trial parameters p = (dx, dy, ds), with fw = right - left + 1 and
// fh = bottom - top + 1: Sx = (fw + ds) / fw, Sy = (fh + ds * aspect) / fh,
// and block pixel (x, y) is compared with the target at
//   X = left + Sx (x - left) + dx + prior_x - ds / 2
//   Y = top + Sy (y - top) + dy + prior_y - ds * aspect / 2,
// so the block grows by ds in width and ds * aspect in height, evenly on both
// sides, and moves by the shift. Samples with X or Y outside [0, size - 1)
// are left out; a trial with no sample costs 200.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/types.h"

namespace orbel {

// The job, filled by the caller; a job belongs to one call at a time.
struct Morva_BmaSetup {
    Morva_Rect block;           // the block in the reference, inclusive, inside the image
    float left, top;            // block rectangle for the geometry (pixels)
    float right, bottom;        //   width right - left + 1, height bottom - top + 1
    float prior_x, prior_y;     // expected displacement added to every trial (pixels)
    int32_t step;               // sampling step in both directions, at least 1
    float aspect;               // height change per unit of width change
    int32_t width, height;      // size and row length of both images
    const uint8_t* reference;   // reference image, not owned
    const uint8_t* target;      // target image, not owned
    const uint8_t* mask;        // or null: a byte per block pixel, non-zero leaves it out
    float luminance_tolerance;  // dead band of the luminance factor around 1
    int32_t subdivision;        // estimate window is 1/subdivision of the block; 0: no
                                //   compensation (the full matcher sets it to 1)
    float luminance_factor;     // written by the matcher: factor on target samples
    float normaliser;           // written when the estimate succeeds: mean reference
                                //   level of the window; the full cost is divided by it
};
static_assert(offsetof(Morva_BmaSetup, left) == 16, "block first");
static_assert(offsetof(Morva_BmaSetup, step) == 40, "natural layout");
static_assert(offsetof(Morva_BmaSetup, reference) == 56, "pointers 8-aligned");
static_assert(offsetof(Morva_BmaSetup, luminance_tolerance) == 80, "natural layout");
static_assert(sizeof(Morva_BmaSetup) == 96, "natural 64-bit layout");

// Full matcher: estimates the luminance factor (GetLuminanceFactor), then
// minimises SimplexBMAFunc over (dx, dy, ds) from params with the initial
// steps (100 iterations, tolerance 1e-4). params receives the best point and
// *best_cost its cost. Result: the iterations done (0..100), or
// MORVA_INVALID_ARGUMENT for a null pointer, a non-finite parameter or step,
// or a job that does not hold (images null or empty, block outside the
// image, step below 1, a non-positive or non-finite block rectangle, a
// non-finite prior shift, aspect or tolerance, a negative subdivision); then
// nothing is written, the job included.
int32_t Morva_SimplexBMA(float* params, const float* steps, float* best_cost, Morva_BmaSetup* job);

// Light matcher without luminance compensation: count 2 minimises over
// (dx, dy) with ds held at 0 (params[2] is neither read nor written), count 3
// over (dx, dy, ds). Result: the iterations done; -1 for another count;
// MORVA_INVALID_ARGUMENT as above. Nothing is written on either refusal.
int32_t Morva_SimplexBMA_Light(float* params, const float* steps, int32_t count, float* best_cost,
                               Morva_BmaSetup* job);

// Writes the job's luminance factor (reference mean over target mean in the
// central window, outliers left out; 1 within the tolerance) and, when the
// estimate succeeds, its normaliser. An estimate that fails (empty window,
// zero sums) sets the factor to 1 and keeps the normaliser. Does nothing for
// a job that does not hold.
void GetLuminanceFactor(Morva_BmaSetup* job);

// Cost of one trial (three floats) for the minimiser; the user pointer is the
// job. Full form: the mean of |factor * target - reference| divided by the
// normaliser when it is positive. Light form: the plain mean of
// |target - reference|. 200 (divided likewise) when no sample is taken, and
// for a null or invalid job.
float SimplexBMAFunc(const float* params, void* job);
float SimplexBMAFuncLight(const float* params, void* job);

}  // namespace orbel
