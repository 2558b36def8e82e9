// Region records filled from a label image and an 8-bit or 16-bit image in
// one raster scan, the compaction of lists after callers rejected regions,
// and the angular sort of a list around its centre.
//
// The fills keep their sums exactly, as 64-bit integers in the record's own
// words while they scan (so they allocate nothing), and round each finished
// value to float once. Labels outside 1..maximum label, and outside the
// selected records first+1..first+count, are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

// One labelled region: 23 consecutive 32-bit words. Coordinates are those
// of the whole image, also when a rectangle is scanned.
struct Morva_Region {
    int32_t label;        // the record at index i of a list carries label i + 1
    float cx, cy;         // centroid: mean column and row
    float gcx, gcy;       // grey-weighted centroid; the centroid when all values are 0
    float icx, icy;       // centroid weighted by M - g (M = 255 or 65535); the
                          // centroid when that weight sums to 0
    float mean;           // mean value
    float mean_inv;       // mean of M - g
    Morva_Point box_min;  // bounding box, top-left (inclusive)
    Morva_Point box_max;  // bounding box, bottom-right (inclusive)
    int32_t span_x0;      // scan scratch: leftmost column in the last scanned row (width when none)
    int32_t span_x1;      // scan scratch: rightmost column there (0 when none)
    int32_t area;         // pixel count
    int32_t span_area;    // sum over its rows of (rightmost - leftmost + 1): gaps filled
    uint32_t flags;       // 0 after a fill; bit 0 = rejected (set by callers' filters)
    uint32_t user[5];     // zeroed by a fill, otherwise the caller's
};

static_assert(sizeof(Morva_Region) == 23 * 4, "23 words");
static_assert(offsetof(Morva_Region, box_min) == 9 * 4, "box at words 9-12");
static_assert(offsetof(Morva_Region, area) == 15 * 4, "area at word 15");
static_assert(offsetof(Morva_Region, flags) == 17 * 4, "flags at word 17");

enum : uint32_t { MORVA_REGION_REJECTED = 1u };

// A counted array of records; the caller owns the array and its capacity.
struct Morva_RegionList {
    int32_t count;
    Morva_Region* items;
};

// Fills items[first] .. items[first + count - 1] (labels first + 1 ..
// first + count) from the pixels of the rectangle (or image) whose label
// lies in 1..max_label; the label image and the value image share the
// stride (below the width means the width). Sets list->count = first + count
// and returns it; MORVA_INCOMPLETE_DATA with nothing changed for a null
// pointer, a negative count or first, a bad rectangle, or an image wider or
// taller than 65535 or of more than 2^31 - 1 pixels.
int32_t Morva_GetRegionsParam(const int32_t* labels, const uint8_t* image, int32_t width,
                              int32_t height, int32_t stride, const Morva_Rect* box,
                              Morva_RegionList* list, int32_t count, int32_t first,
                              uint32_t max_label);
int32_t Morva_GetRegionsParam16(const int32_t* labels, const uint16_t* image, int32_t width,
                                int32_t height, int32_t stride, const Morva_Rect* box,
                                Morva_RegionList* list, int32_t count, int32_t first,
                                uint32_t max_label);

// Reduced fill: label, centroid, mean value, bounding box and area; every
// other word 0. Nothing for refused arguments.
void Morva_GetRegionsParam16Simple(const int32_t* labels, const uint16_t* image, int32_t width,
                                   int32_t height, int32_t stride, const Morva_Rect* box,
                                   Morva_RegionList* list, int32_t count, int32_t first,
                                   uint32_t max_label);

// Renumbers the records without the rejected bit 1, 2, 3 ... in list order,
// rewrites the label image over the rectangle (or image) accordingly
// (rejected regions and labels outside 1..count become 0), compacts the
// list and returns the number kept; MORVA_INCOMPLETE_DATA with nothing
// changed for refused arguments.
int32_t Morva_CleanupRegions(int32_t* labels, int32_t width, int32_t height, int32_t stride,
                             const Morva_Rect* box, Morva_RegionList* list);

// Compacts the list, keeping the order and the words of the records without
// the rejected bit; the label image is not touched.
void Morva_CleanupRegionsFast(Morva_RegionList* list);

// Sorts the records by ascending angle of their weighted centroids around
// the mean of those centroids (stable; in image coordinates clockwise on
// screen from the left). Returns 0, MORVA_INVALID_ARGUMENT for a null list
// or records, or the negated system error number when scratch memory runs
// out (the list is then unchanged).
int32_t Morva_AngularRegionSortGW(Morva_RegionList* list);

}  // namespace orbel
