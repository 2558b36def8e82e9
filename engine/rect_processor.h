// Post-processing of the items one frame's detections left in the current
// list: merges within and across poses and with the previous frame, cleanup,
// the depth cue, tracking, sub-poses and the best item of each class.
#pragma once

#include "engine/vob.h"

namespace orbel {

// Runs every enabled post-processing step over vob->current: the result of
// GetCamera3DPositions (>= 0), or the first negative result of a step.
int RectProcessor(Vob* vob);

// Merges the overlapping windows of each pose into their score-weighted
// mean. 0, or -ENOMEM (-12) when a round's buffers cannot be allocated.
int IntraPoseMerge(Vob* vob, VobItemList* current);
// Moves the scores of every slot into its pose's first slot.
void SamePoseMerge(Vob* vob, VobItemList* current);
// Folds items lying inside another of the same pose (the inner one wins ties).
void MergeInnerRects(Vob* vob, VobItemList* current);
// Lets one pose absorb another where they cover the same object.
void InterPoseMerge(Vob* vob, VobItemList* history, VobItemList* current);
// Reinforces current items by the previous frame's items they continue.
void InterFrameMerge(VobItemList* history, VobItemList* current, Vob* vob);
// Drops pose items below their minimum score.
void SmallRectCleanup(VobItemList* current, Vob* vob);
// Depth cue 1 / (size factor x box height) for poses with a size factor.
void AssignDepthTo2DItems(Vob* vob);
// Marks the best item per pose, orientation and child bit (the upload
// reports the marked ones).
void MarkBestInClass(Vob* vob);
// into.scores += from.scores; best_slot and pose follow the largest entry.
void MergeGVectors(Vob* vob, VobItem* into, const VobItem* from);
// Folds items of different poses overlapping above 0.8 (not in the chain).
void MergeOverlapRects(Vob* vob, VobItemList* current);

}  // namespace orbel
