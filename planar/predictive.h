// The predictive fiducial search: the previous frame's panels, each with its
// pose extrapolated to this frame, say where their fiducials, dots and code
// blocks must appear. Only boxes around those places are segmented and
// labelled, and in each element's box the new region most like the
// element's previous region is tied to the element (its class and metric
// position set, the other regions of the box rejected).
//
// Boxes have inclusive integer bounds. The element boxes of one panel are
// made disjoint; boxes that still overlap (one inside another, or two
// crossing) are labelled in separate rounds so that no two labelling jobs
// write the same pixels.
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// (x, y) extent in pixels of the element (kind REGION_FIDUCIAL or REGION_DOT)
// around the metric point, as the extrapolated pose projects it.
void GuessBBSize(const PlanarRecord* panel, const Morva_Point2f* metric_point, uint32_t kind,
                 float* size);

// Shrinks two overlapping boxes along the smaller overlap so that they no
// longer overlap; nothing when they do not overlap, when one contains the
// other, or when they cross (no cut applies).
void CorrectOverlap(Morva_Rect* a, Morva_Rect* b, int32_t width, int32_t height);

// 1 when the two inclusive boxes share a pixel.
bool BoxesOverlap(const Morva_Rect& a, const Morva_Rect& b);

// Picks, among the regions [first, first + count), the one most like the
// panel's previous region of the element at centre (area, hole fraction,
// aspect) and ties it to the element; the others are rejected.
void SelectBestLocalFiducial(const PlanarRecord* panel, const Morva_Point2f* centre, uint32_t kind,
                             Morva_RegionList* regions, int32_t count, int32_t first);

}  // namespace orbel
