// The hand region of a depth frame: the depth plane is split into regions
// of smoothly varying depth, and the nearest region that passes the gates
// on its size, depth, where and how wide it crosses the border of the valid
// area (the arm entering), the length and roughness of its outline and its
// metric area is the hand. Its outline is left in the library's outline
// buffer for the fingertip stage.
#pragma once

#include <cstdint>

#include "tof/tof.h"
#include "toolkit/base/types.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

// The two gate parameter sets.
struct RegionGates {
    float direction_allowance;  // radians added to 90 degrees
    float palm_area_cm2;
    float palm_tolerance_cm2;
    float entry_width_centre;     // radians
    float entry_width_tolerance;  // radians
};
// The rectangular-sensor set with TOF_PMD or TOF_RECT, else the fisheye set.
const RegionGates& GatesFor(int32_t mode);
bool RectangularSet(int32_t mode);

// An arc of angles from start counter-clockwise to end.
struct AngleArc {
    float start, end;
};

// Where an outline leaves the valid area.
struct ArmEntry {
    float angle;        // deviation of the arm from straight down in the image
    float width;        // angular width of the crossing; -1 without one
    Morva_Point point;  // on the valid circle at the crossing's middle
};

// The outcome of the hand-region stage.
struct HandRegion {
    int32_t chosen;         // index into regions, -1 for none
    Morva_Region* regions;  // the frame's region records (FreeHandRegion)
    int32_t region_count;
    Morva_Point entry_point;
    float px_per_mm;        // of the chosen region
    int32_t outline_count;  // points of the chosen outline in outline_global
};

// Labels the work frame's depth plane into its label plane, describes the
// regions and chooses the hand. 0, or the negated system error number when
// memory runs out (nothing is left allocated then).
Morva_Error FindHandRegion(TofFrame* frame, int32_t mode, HandRegion* out);
void FreeHandRegion(HandRegion* region);

// The gates over a described region list; see FindHandRegion. 0 or the
// error of the noise measure.
Morva_Error GetBestRegion(const TofFrame* frame, Morva_RegionList* list, int32_t largest,
                          int32_t smallest, int32_t mode, HandRegion* out);

// Where the outline crosses the border of the open box x_min < x < x_max,
// y_min < y < y_max and (with a diameter above 0) of the circle around the
// centre: the principal point when centre is null, the image centre when
// it is (0, 0).
void EdgeIntersection(const Morva_Point* outline, int32_t n, const TofFrame* frame, int32_t x_min,
                      int32_t x_max, int32_t y_min, int32_t y_max, const float* centre,
                      float diameter, ArmEntry* entry);
// Folds arc 1 into arc 0.
void MergeBlocks(AngleArc* arc0, const AngleArc* arc1);
// Mean change of the outline's turning angle per point, in units of pi/4;
// 0 or the negated system error number when the angle buffer cannot be had.
Morva_Error OutlineNoiseLevel(const Morva_Point* outline, int32_t n, int32_t width, int32_t height,
                              float* noise);
// 1 when foreign regions crowd the region (rectangular sensors).
int32_t CheckSurroundings(const TofFrame* frame, const Morva_Region* region);

}  // namespace orbel
