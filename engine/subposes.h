// The post-processing steps that keep parents and sub-poses (children)
// consistent: best child per parent, orphans, parents kept alive by their
// children, children outside their region, parent stabilisation by block
// matching and sub-id increments on pose changes.
#pragma once

#include <cstdint>

#include "engine/vob.h"

namespace orbel {

// 1 when some slot's pose is registered as a child with a non-zero count.
int32_t SubposePresent(const Vob* vob);

// Marks children lying one own height below a sibling (ITEM_BELOW_SIBLING).
void BestPhalanx(Vob* vob, VobItemList* list, int32_t all);
// Keeps the best child of each parent (a child below a sibling counts 0.2 of its score).
void Pellan_BestSubpose(Vob* vob, VobItemList* list, int32_t all);
// Drops children whose parent is not in the list.
void KillOrphans(VobItemList* list);
// A parent with a child in the list restarts its coast time.
void ExtendRegionsWithSubposes(VobItemList* list);
// Drops children whose centre lies outside their parent's registered region.
void ForceSubposeIntoParent(Vob* vob, VobItemList* list);
// A tracked item whose pose changed: sub-id + 1, age 0.
void ResetAgeOnPoseChange(Vob* vob);
// Block-matches parents from their previous box; 0 or the matcher's negative result.
int32_t StabilizeParents(Vob* vob);

}  // namespace orbel
