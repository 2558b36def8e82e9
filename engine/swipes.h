// Swipe detection over the item history: a registered pose (or a moving
// object) that has travelled far enough sideways, up or down, or towards or
// away from the camera within a short time gives one swipe event. Every
// swipe marks the items that produced it (inhibit bits), and a moving
// object's swipe starts a hold time, so that one movement is reported once.
#pragma once

#include <cstdint>

struct CvSeq;

namespace orbel {

struct Vob;
struct VobItem;
struct VobItemList;

// Distance fractions of the image width (h) and height (v), process-wide,
// 0.3 at load; an engine reset leaves them alone.
extern float swipe_distance_h, swipe_distance_v;
extern float simple_swipe_distance_h, simple_swipe_distance_v;  // moving objects

constexpr float kMinSwipeFraction = 0.1f;
constexpr float kMaxSwipeFraction = 0.9f;
constexpr uint64_t kPoseSwipeWindowUs = 2000000;
constexpr uint64_t kMotionSwipeWindowUs = 500000;
constexpr uint64_t kMotionSwipeHoldUs = 500000;
// Below this rate the windows double, and tracking no longer decides which
// copies belong to one movement (one rule for both).
constexpr float kSwipeTrackingFps = 6.0f;

// 1026 when either fraction lies outside [0.1, 0.9] (NaN included): nothing
// changes. Otherwise both horizontal distances become h, both vertical v; 0.
int SetSwipeSensitivity(float h, float v);

// Looks for swipes of the current items against the history and appends
// them to *out, which is cleared, or created in the per-frame storage when
// null. Without current items it returns at once and leaves *out alone.
// With a null `out` it marks items and hold times only, writing markers to
// the standard error stream.
void SwipeDetect(Vob* vob, VobItemList* current, CvSeq** out);

// 1 when a swipe registration has the item's pose and a non-zero count in
// one of the item's orientations.
int CheckSwipeReg(const Vob* vob, const VobItem* item);
// Whether the pair may form a swipe of `kind` (1..3).
int HitCondition(Vob* vob, const VobItem* older, VobItem* item, int inhibit_set, int kind,
                 float fps);
// Marks the item and the copies of the same movement in the history as
// having reported a swipe of `kind`; a moving object raises the hold time.
void DisableSwipeInRange(Vob* vob, VobItem* item, int kind, float fps);

}  // namespace orbel
