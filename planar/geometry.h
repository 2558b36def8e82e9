// Small geometric and bookkeeping helpers shared by the panel, code,
// tracking, fingertip and marker stages: pose extrapolation, collinearity
// counts, angles, perimeters, the direction between two regions, homography
// errors and code comparisons. A region's "weighted centroid" is its
// grey-weighted centroid; its metric position is caller words 2 and 3.
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// The pose current will have one frame on if it repeats the last frame's
// motion: extrapolated T = (T_cur T_prev^-1) T_cur, P = K [rows 0-2 of T].
// Needs both records detected and T_prev invertible; otherwise the
// extrapolation is the previous pose and bit 0x4 is cleared.
void GetExtrapolatedTransform(PlanarRecord* current, const PlanarRecord* previous);

// Points (at most 32) lying within tolerance_deg of the straight line through
// their neighbours on the ring sorted by angle around the points' centroid.
// 0 or the sort's negative code.
int32_t CountColinearitiesMetric(const Morva_RegionList* regions, float tolerance_deg, int32_t* count);
int32_t CountColinearitiesImage(const Morva_RegionList* regions, float tolerance_deg, int32_t* count);

// Angle at vertex between the directions to a and to c, radians 0..pi.
float ThreePointsAngle(const Morva_Point2f* a, const Morva_Point2f* vertex, const Morva_Point2f* c);
float ThreePointsAnglei(const Morva_Point* a, const Morva_Point* vertex, const Morva_Point* c);
float ThreeRegAngle(const Morva_Region* r1, const Morva_Region* r2, const Morva_Region* r3);

// |p0 p1| + weight |p1 p2| + |p2 p3| + weight |p3 p0|.
float GetPerim(const Morva_Point* p0, const Morva_Point* p1, const Morva_Point* p2,
               const Morva_Point* p3, float weight);
float GetPerimf(const Morva_Point2f* p0, const Morva_Point2f* p1, const Morva_Point2f* p2,
                const Morva_Point2f* p3, float weight);

// (a - b) of the weighted centroids over its larger absolute component.
// Identical centroids give (0, 0).
void GetVd(const Morva_Region* a, const Morva_Region* b, float* out);

// Largest (root mean square) distance between H src[i] and dst[i]; 0 for
// n <= 0.
float HomographyMaxErrorPix(const Morva_Point2f* src, const Morva_Point2f* dst, int32_t n, const float* H);
float HomographyAvgErrorPix(const Morva_Point2f* src, const Morva_Point2f* dst, int32_t n, const float* H);

// 1 when the lengths agree and so do all bytes.
int32_t SameCode(const uint8_t* a, int32_t length_a, const uint8_t* b, int32_t length_b);
int32_t SameCodePlanar(const PlanarRecord* a, const PlanarRecord* b);

// The first detected panel with this uid of an array laid out as a frame's
// panel_count followed by its panels; null when none.
PlanarRecord* GetPanelByUID(int32_t* panel_count_then_panels, int32_t uid);

void FlipInt32(int32_t* a, int32_t* b);

}  // namespace orbel
