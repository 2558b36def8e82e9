// The fiducial search: the candidate regions a panel is built from.
//
//   segment (local threshold) -> label (or, predictive, label the predicted
//   boxes) -> cheap filters (aspect, box fill, row-span fill, centroid in
//   the box) -> outline test and child test per region -> candidates
//
// The outline test traces a region's outer outline, checks its length
// against the region's area for a circle or a square and classifies the
// ellipse fit's residual: circular dot, near-circular blob or square. The
// child test looks for the region's holes and keeps a ring only when one
// hole is dark, centred and of the right size; the ring's grey-weighted
// centroid then becomes the hole's dark centre (the precise centre of a
// fiducial). Large regions take the outline test first, which rejects most
// non-fiducials; small ones the child test, which is cheap on a small box.
//
// Class bits land in each region's flags (REGION_* of planar/records.h);
// the frame's fid_regions keeps only the candidates.
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// Segments, labels, filters and classifies the work frame into
// work->fid_regions. `classes`: the class bits allowed (REGION_FIDUCIAL,
// REGION_DOT, REGION_BLOB). 0 or the outcome of the last region examined
// (MORVA_BAD_FIDUCIAL when it was rejected); negative on failure.
// *predictive: 1 when only predicted boxes were labelled; *candidates: the
// candidate count. Either output may be null.
int32_t FindFiducials(DetectionFrame* work, const DetectionFrame* previous, uint32_t flags,
                      int32_t* predictive, uint32_t classes, int32_t* candidates);

// The outline and child tests over every region not yet rejected or
// classified. 0, MORVA_BAD_FIDUCIAL (last region rejected) or negative.
int32_t FiducialFilter(const int32_t* labels, const uint8_t* image, int32_t width, int32_t height,
                       Morva_RegionList* regions, uint32_t classes);

// Classifies one region by its outline (`outline` room for width x height /
// 4 points plus two). 0 classified; MORVA_BAD_FIDUCIAL rejected; negative
// on failure.
int32_t FiducialOutlineFilter(const int32_t* labels, const uint8_t* image, int32_t width,
                              int32_t height, Morva_Region* region, Morva_Point* outline,
                              uint32_t classes);

// Keeps a ring with a good hole (its centres then the hole's). 0 kept;
// MORVA_BAD_FIDUCIAL rejected; negative on failure.
int32_t FiducialChildFilter(const int32_t* labels, const uint8_t* image, int32_t width,
                            int32_t height, Morva_Region* region);

// The child of highest quality, at least 0.5; null when there is none or a
// child lies outside the parent.
const Morva_Region* GetBestChild(const Morva_Region* parent, const Morva_RegionList* children,
                                 float size_ratio);

// Quality 0..1 of a child as the hole of its parent: dark, centred and of
// linear size sqrt(size_ratio) of the parent's. -1 when the child's box
// leaves the parent's or a large child's aspect differs from the parent's.
float ChildRegionQuality(const Morva_Region* parent, const Morva_Region* child, float size_ratio);

// Marks every region not rejected as a candidate and counts them; with
// keep_rejected 0 the rejected lose their mark.
int32_t SetRegionCandidates(Morva_RegionList* regions, int32_t keep_rejected);

// Area limits of both frames from b's size: at least 50 pixels, at most
// 1.5 x (4 d / 30)^2 (d the image diagonal).
void AdaptMinMaxFidArea(DetectionFrame* a, DetectionFrame* b);

// Releases the outline buffer and the labelling tables.
void FreeFiducialAllocs();

}  // namespace orbel
