// Fingertip candidates from the hand outline: every sharp turn of the
// outline that is a local minimum of its low-passed turning angle becomes a
// TofFinger with its tip, depths, base points, length, width, pointing
// angle, side samples and score; the checks then mark implausible ones.
#pragma once

#include <cstdint>

#include "tof/tof.h"
#include "toolkit/base/types.h"

namespace orbel {

// Candidates of the chosen outline (n points of region `label`, the hand's
// pixels per millimetre) appended to the frame's list, then checked. 0, or
// the negated system error number when the angle buffers cannot be had.
Morva_Error FingersFromOutline(const Morva_Point* outline, int32_t n, TofFrame* frame,
                               int32_t label, float px_per_mm, int32_t mode);

// The local minima of the low-passed angles (raw angles at most 67.5
// degrees) that pass the measurements, appended to the frame's list (at
// most 64). Flat minima: lowered in `lowpassed` so that one index wins.
void Hallik_FindAngleMinimas(const Morva_Point* outline, const float* angles, float* lowpassed,
                             int32_t n, TofFrame* frame, int32_t label, int32_t step,
                             int32_t small_hand, int32_t mode);

// Walks from the tip down both sides until the finger widens; sets the
// record's base points and indices and *walk (outline points each side).
// The tip-to-base length in millimetres (at most 110), 0 when the outline
// is shorter than three steps. The walk never passes n - 1 points.
float Hallik_GetFingerLength(const Morva_Point* outline, int32_t n, int32_t tip, int32_t step,
                             float angle_limit, TofFinger* finger, int32_t* walk);

// Shape score in [0, 1] from lines along and across the finger, or -1 to
// reject; sets the record's width and *ratio (length over width).
float FingerShapeCheck(const Morva_Point* outline, int32_t n, TofFinger* finger, int32_t walk,
                       const int32_t* labels, int32_t width, int32_t height, int32_t label,
                       int32_t small_hand, float* ratio, int32_t mode);

// Side samples 8, 16, 24, 32 mm from the tip on both sides, or rejected.
void Hallik_ExtractFingerChildren(const Morva_Point* outline, int32_t n, TofFrame* frame,
                                  int32_t first);

}  // namespace orbel
