// Queries of the detection pass about parents and children: whether a slot's
// pose carries a registered child in an orientation, whether such a parent
// was seen in the previous frame, the parent-priority condition, the
// previous-frame items of a pose, and the child search region of a parent.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

namespace orbel {

struct Vob;
struct VobItem;
struct VobItemList;

// The slot's pose has a non-zero count in orientation k and some
// registration naming it as parent has a non-zero count in k.
int32_t IsParent(const Vob* vob, int32_t slot, int32_t k);
// IsParent, and a previous-frame pose item of that pose lies in k.
int32_t IsActiveParent(const Vob* vob, int32_t slot, int32_t k);
// A registered child's parent pose shares an orientation with it and was
// detected (not only tracked) in the previous frame.
int32_t ParentPriority(const Vob* vob);

// Items among the list's first `count` of the pose sharing an orientation
// bit with the mask.
int32_t FindPoseWithOri(const Vob* vob, const VobItemList* list, int32_t pose, uint32_t mask);
// The uid of the highest-scoring such item (first of equal ones; score above
// 0), its index in *index_out; 0 when none.
uint32_t FindBestPoseWithOri(const Vob* vob, const VobItemList* list, int32_t pose,
                             uint32_t mask, int32_t* index_out);

// The child search region of slot's pose inside a parent item, in upright
// image coordinates (origin x, y; size width, height), before the parent's
// motion is applied. A parent seen in the mirrored upright orientation has
// its region measured in the mirrored frame and mapped back. Nothing for a
// slot without classifiers.
void GetParentRectCoord(const Vob* vob, const VobItem* parent, int32_t child_slot,
                        const IplImage* image, int32_t* origin_out, int32_t* size_out);

}  // namespace orbel
