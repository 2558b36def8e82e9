// The rectangle of an image that a region pass reads and writes, resolved
// from the callers' width, height, stride and optional box. Internal to the
// region module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/base/types.h"

namespace orbel {

// Inclusive pixel bounds and the row pitch in pixels.
struct Area {
    int32_t x0, y0, x1, y1;
    std::ptrdiff_t stride;
};

// Resolves the stride (one below the width means the width) and the box (null
// means the whole image); false when they do not describe a non-empty area
// inside the image.
inline bool GetArea(int32_t width, int32_t height, int32_t stride, const Morva_Rect* box, Area* a) {
    if (width <= 0 || height <= 0) return false;
    a->stride = stride < width ? width : stride;
    if (box) {
        if (box->x0 < 0 || box->y0 < 0 || box->x0 > box->x1 || box->y0 > box->y1 ||
            box->x1 >= width || box->y1 >= height)
            return false;
        a->x0 = box->x0, a->y0 = box->y0, a->x1 = box->x1, a->y1 = box->y1;
    } else {
        a->x0 = 0, a->y0 = 0, a->x1 = width - 1, a->y1 = height - 1;
    }
    return true;
}

}  // namespace orbel
