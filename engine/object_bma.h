// Block matching of an item's earlier box between the previous and the
// current image (shift and size change), with per-pose corner masks for
// upright and mirrored-upright hand poses and an optional child mask.
#pragma once

#include <cstdint>

#include "engine/vob.h"

namespace orbel {

// Moves `item`'s box and motion to where `earlier`'s block of prev_pixels
// best matches cur_pixels (both width x height, rows packed). *cost gets the
// match cost: -2 for a size change outside 1/1.15 .. 1.15 (item unchanged),
// -1 when the block cannot be matched (box outside the image; unchanged).
// Moving objects and 3D fingertips are left alone (cost 0). Result: 0, or
// -errno (-12) when the mask cannot be allocated.
int ObjectBMA(Vob* vob, const VobItem* earlier, VobItem* item, const uint8_t* prev_pixels,
              const uint8_t* cur_pixels, int width, int height, const VobItem* child, float* cost);

// Sets to 255 the pose's corner areas in a w x h mask; mirrored-upright
// flags give the left-right flip of the upright mask.
void MaskRect(uint8_t* mask, int w, int h, int pose, uint32_t flags);

// Sets to 255 a child's region (widening by one column per row below it) in
// the parent's w x h mask; nothing when a pointer is null.
void MaskChild(uint8_t* mask, int w, int h, const VobItem* parent, const VobItem* child);

}  // namespace orbel
