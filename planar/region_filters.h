// Cheap geometric filters over region lists and the shape test of an
// outline. Every filter skips regions already rejected (bit 0x1 of their
// flags) and rejects by setting that bit; w and h are a region's inclusive
// bounding-box width and height, "row-span area" the sum over its rows of
// last column - first column + 1.
#pragma once

#include <cstdint>

#include "toolkit/base/types.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

// Shapes of ShapeTest.
enum : int32_t {
    SHAPE_NONE = 0,
    SHAPE_CIRCLE = 1024,   // q <= 0.05
    SHAPE_OTHER = 1025,    // 0.15 <= q <= 0.22
    SHAPE_SQUARE = 1026,   // q <= 0.145
    SHAPE_NEAR_CIRCLE = 1027,  // q <= 0.066
};

// Rejects boxes more than (1 + x) times longer than wide either way.
void RegionFilterAspect(Morva_RegionList* list, float x);
// Rejects regions whose grey-weighted centroid lies farther than x w (x h)
// from the box's centre column (row).
void RegionFilterBBAndCOG(Morva_RegionList* list, float x);
// Rejects boxes with w or h outside [min, max].
void RegionFilterBBSize(Morva_RegionList* list, int32_t min, int32_t max);
// Rejects regions with row-span area / (w h) < b or area / (w h) < a.
void RegionFilterMinBBFill(Morva_RegionList* list, float a, float b);
// Rejects regions with area / row-span area < x.
void RegionFilterMinCHFill(Morva_RegionList* list, float x);
// Reject row-span areas (aspects w / h) above m x or below m / x, m the
// median over the regions not yet rejected. 0; 1026 and nothing done when
// n > 0 and that count is 0 or at least 2n; a negative code when scratch
// memory runs out.
int32_t MedianAreaFilter(Morva_RegionList* list, int32_t n, float x);
int32_t MedianAspectFilter(Morva_RegionList* list, int32_t n, float x);
// With 5 to 12 regions left, keeps the four whose grey-weighted centroids
// span the largest quadrilateral.
void MaxQuadAreaFilter(Morva_RegionList* list);

// Whether n outline points suit a circle (square) of row-span area A, with
// tolerance x: P / (1 + x) <= 1.15 n <= P (1 + x), P the shape's perimeter.
bool CheckPerimeterAreaRatioCircle(int32_t n, int32_t A, float x);
bool CheckPerimeterAreaRatioSquare(int32_t n, int32_t A, float x);

// Fits an ellipse to the outline and classifies it by q, the mean distance
// of the points from the ellipse over the mean semi-axis. Returns the fit's
// result (non-zero: no ellipse, *shape 0).
int32_t ShapeTest(const Morva_Point* points, int32_t n, int32_t label, int32_t* shape);
// The classification of a measured q alone.
int32_t ShapeFromQuality(float q);

}  // namespace orbel
