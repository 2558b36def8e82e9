// Points and rectangles exchanged by every toolkit module and its callers.
#pragma once

#include <cstdint>

namespace orbel {

// Integer pixel position; a bounding box is passed as two of them (top-left
// and bottom-right, both inclusive).
struct Morva_Point {
    int32_t x;
    int32_t y;
};

// Plane point; arrays are dense, two floats a point.
struct Morva_Point2f {
    float x;
    float y;
};

// Space point; arrays are dense, three floats a point.
struct Morva_Point3f {
    float x;
    float y;
    float z;
};

// Rectangle of interest with inclusive bounds. A null rectangle means the
// whole image; callers guarantee 0 <= x0 <= x1 < width and 0 <= y0 <= y1 <
// height, and no operation clips it.
struct Morva_Rect {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};

static_assert(sizeof(Morva_Point) == 8, "two int32");
static_assert(sizeof(Morva_Point2f) == 8, "two floats");
static_assert(sizeof(Morva_Point3f) == 12, "three floats");
static_assert(sizeof(Morva_Rect) == 16, "four int32");

}  // namespace orbel
