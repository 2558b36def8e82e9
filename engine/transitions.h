// Transition detection: a change of hand pose on one track. Each live hand
// item is followed back through the item history in three time windows;
// the recent window votes for the pose it shows now, the old window for the
// pose it showed before, and when the winners differ and a transition
// registration matches them with their orientations, one transition event
// is reported. The copies that produced it are marked (transition bit), so
// that it is reported once.
#pragma once

#include <cstdint>

struct CvSeq;

namespace orbel {

struct Vob;
struct VobItem;
struct VobItemList;

// Window ends in microseconds of age at a timing factor of 1.
constexpr uint64_t kRecentWindowUs = 200000;
constexpr uint64_t kMiddleWindowUs = 400000;
constexpr uint64_t kOldWindowUs = 900000;

// The three window ends (us of age) at a frame rate (0 = no estimate).
struct TransitionWindows {
    float recent, middle, old;
};

// 1 above 5 frames per second; otherwise min(3, 2.5 / (fps + 0.001)).
float TimingFactor();
float TimingFactorAt(float fps);
// The windows scaled by the timing factor, each long enough to hold one
// more frame than the window before it: the recent window at least 1.1
// frame periods, the old window ending at least one period after the
// middle one (at low rates the scaled windows alone hold no frame).
TransitionWindows TransitionWindowsAt(float fps);

// Appends the transitions of the current items to *out, which is cleared,
// or created in the per-frame storage when null. Without current items it
// returns at once. With a null `out` the transitions are written to the
// standard error stream instead; the marking happens either way.
void TransitionDetect(Vob* vob, VobItemList* current, CvSeq** out);

// 0 for a moving object or a 3D fingertip; otherwise 1 when a transition
// registration ends in the item's pose with a non-zero count in one of the
// item's orientations.
int CheckTransReg(const Vob* vob, const VobItem* item);
// Index of the first registration from the pose of from_slot (in the
// orientation of from_bits) to the pose of to_slot (in that of to_bits);
// -1 when none.
int FindTransCandidate(const Vob* vob, int from_slot, int to_slot, uint32_t from_bits,
                       uint32_t to_bits);
// Marks the history copies of the item's track that showed from_slot
// (transition bit), and those of either slot (the three swipe bits).
void DisableTransInRange(Vob* vob, const VobItem* item, int from_slot);

}  // namespace orbel
