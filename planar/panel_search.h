// The panel search of one frame: triplets of alike square candidates on one
// line are scored and tried best first; each gets its fiducial corners and
// header code read, its format looked up, its metric frame and dots matched
// and its pose computed. Up to kMaxPlanars panels are stored; the frame then
// goes to matching and tracking (planar/tracking.h).
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// The stage (declared in planar/stages.h): the result of
// MatchAndTrackPlanars, or a negative code of any step.
int32_t FindPanels(DetectionFrame* frame, const DetectionFrame* previous, uint32_t flags,
                   int32_t* uid_counter);

// Moves the square candidates (REGION_FIDUCIAL or REGION_BLOB) to the end
// of the list, walking from its last entry.
void MoveSquaresToListEnd(Morva_RegionList* regions);

// Triplets (first end, middle, second end) of candidates on a line (within
// 5 degrees) with alike areas and spacings, scoring at least 0.7, best
// first (ties in the order found). When more qualify than capacity, the
// best-scoring ones are kept. Returns the number stored.
int32_t FindTriplets(const Morva_RegionList* regions, int32_t (*triplets)[3], float* scores,
                     int32_t capacity);

}  // namespace orbel
