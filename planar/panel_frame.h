// A read panel's metric frame: its size and offset, the default interaction
// area, the metric homography from the header, and its refinement with
// every format dot that can be matched to a region of the frame.
//
// Panel frame: the format's dot frame (origin at the middle fiducial's
// centre, x along the header, y negative into the panel) shifted by
// (offset_x, offset_y) so that the dots and the dot-frame origin span
// (0, 0)..(size_x, size_y). A header-frame point (x, y) (module units, n
// bytes per block, module m) lies at (offset_x + m (x - (4n + 18) / 2),
// offset_y + m (y - 2)) in the panel frame.
//
// The matched fiducials and dots become the record's own regions, each with
// its panel-frame position in caller words 2..4 (planar/metric_words.h);
// the frame's copies are marked taken (REGION_TAKEN).
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// Correspondences of the dot matching: 4 code-area corners, 3 fiducials and
// at most kMaxFormatDots dots.
enum : int32_t { kMaxDotPairs = 7 + kMaxFormatDots };

// size and offset from the format's dots (all -1 with at most one dot).
void SetPanelSizeAndOffset(PlanarRecord* record);

// (3m, 3m, size_x - 3m, size_y - 3m), m the module size.
void SetDefaultInteractionArea(PlanarRecord* record);

// Panel-frame code area, metric positions of the triplet's fiducials (in the
// frame's list, and copied in triplet order as the record's regions), and
// metric_to_image re-expressed for panel-frame input. n: bytes per block.
void EstimateMetricHomography(int32_t n, const int32_t* triplet, Morva_RegionList* regions,
                              PlanarRecord* record);

// Greedy dot matching with refits (see panel_frame.cpp); the pair count into
// *correspondences. 0, or a negative code; a homography that cannot be
// computed at the end leaves the previous one and reports 0.
int32_t RefineWithDots(Morva_RegionList* regions, PlanarRecord* record, const DetectionFrame* frame,
                       int32_t* correspondences);

// Search radius in pixels for a dot (dot frame): |dot| fit_error / (2 sqrt 2 m),
// at least 30, capped at 0.15 x the smaller image side.
float EstimateMaxDotError(Morva_Point2f dot, const PlanarRecord* record, const DetectionFrame* frame);

// The three fiducial centres, then every dot, in the panel frame (n: bytes
// per block). Returns dot count + 3; 0 (nothing written) when dot count + 2
// >= capacity.
int32_t BuildMetricList(const PlanarRecord* record, Morva_Point2f* points, int32_t n,
                        int32_t capacity);

// Damps small translations of a re-found panel (both records detected):
// lateral moves up to 0.1 and depth moves up to 1 are cancelled, larger ones
// fade out by 20 and 50 units.
void FilterPanelMotion(PlanarRecord* current, const PlanarRecord* previous);

}  // namespace orbel
