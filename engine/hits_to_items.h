// A worker's job run: single-scale detection on the job's level variant and
// the conversion of its hits into raw items of the job's own buffer, with the
// pyramid rotation and the orientation's mirroring/transposition undone.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

namespace orbel {

struct Vob;
struct VobItem;
struct WorkerData;

// Runs self->job into the job's own items (Job::hits); the number of hits
// (0 when none or when the job cannot run). The job's region is released on
// every path; a buffer that cannot be had sets the job's hit error.
int32_t SingleResVobDetect(WorkerData* self);

// Writes one item per hit (a CvSeq of noctil_hit_t) whose clipped box is
// not empty into out[0 .. capacity - 1]; the number written. `origin` is the
// job's region origin in the full-resolution oriented image.
uint32_t HitsToItems(const Vob* vob, CvSeq* hits, const int32_t* origin, uint32_t orientation,
                     const VobItem* parent, int32_t score_slot, int32_t slot, int32_t level,
                     float angle, VobItem* out, uint32_t capacity);

// HitsToItems appended to the current list while it holds fewer than 1024
// items.
Vob* SetDetectedItems(Vob* vob, CvSeq* hits, const int32_t* origin, uint32_t orientation,
                      VobItem* parent, int32_t score_slot, int32_t slot, int32_t level,
                      float angle);

// Test hook: the next `n` job buffers cannot be had (0 restores).
void FailJobHitBuffersForTesting(int n);

// First slot whose pose equals the slot's pose (all slots of a pose score
// into its entry).
int32_t ScoreSlotOf(const Vob* vob, int32_t slot);

}  // namespace orbel
