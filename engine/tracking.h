// Item tracking between the previous frame's items (history) and the
// current frame's: forward identity transfer, coasting of unconfirmed items
// by block matching, weak matches, and the backward pass for current items
// left without identity.
#pragma once

#include <cstdint>

#include "engine/vob.h"

namespace orbel {

// Accumulated coast time (us) up to which an unconfirmed item is carried.
constexpr uint64_t kMaxCoastTime = 666665;

// The best overlap (above 0.4) of ref's predicted box with the first `count`
// items of `list` whose child bit is `child`; mode 0 divides by the larger
// area, 1 by the smaller. Writes the item's score + 0.01 and index for the
// best one; 0 (outputs untouched) when none exceeds 0.4.
float BestOverlap(const VobItem* ref, const VobItemList* list, int32_t mode, int32_t child,
                  float* score_out, uint32_t* index_out);

// Forward pass. 0, or the negative result of the block matcher.
int32_t VobTracking(VobItemList* history, VobItemList* current, Vob* vob);

// Backward pass for current pose items without uid.
void VobBackTracking(VobItemList* history, VobItemList* current, Vob* vob);

// Packed rows (row length = width) of a grey image: the image's own data
// when it has no row padding, else a copy in *scratch (freed by the caller
// with std::free). Null when the image is null, not 8-bit single-channel, or
// the copy cannot be allocated.
const uint8_t* PackedPixels(const IplImage* image, uint8_t** scratch);

}  // namespace orbel
