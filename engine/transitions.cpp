// Transition detection: votes of the item's track in the recent and old
// windows of the item history, matched against the transition
// registrations.
#include "engine/transitions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "engine/driver.h"
#include "engine/events.h"
#include "engine/items.h"
#include "engine/vob.h"

namespace orbel {

namespace {

// Turns the slot history of each current hand item into pose-change events. TransitionDetect is
// the entry point: it filters items with CheckTransReg, walks the history once through three
// consecutive windows, takes majority votes, and looks the winners up with FindTransCandidate.
// Voting is by detector slot, and SlotPose maps the winners to the pose codes that registrations
// use. The walk relies on the history being ordered newest first, since the first copy past a
// limit ends a window. DisableTransInRange then marks the same history copies that later walks
// test, so it has to run after the votes are counted.
constexpr int kOrientations = 6;

// A transition is between hand poses: moving objects and 3D fingertips
// neither vote nor end a window.
bool Skipped(const VobItem* copy) {
    return (copy->flags & (ITEM_MOTION | ITEM_FINGER3D)) != 0;
}

// Has no initialisers, so the counters must be zeroed before the first Add. Slot and orientation
// are tallied separately, so the two winners may come from different copies.
struct Votes {
    int slots[kMaxDetectorSlots];
    int orientations[kOrientations];

    // A copy without a valid slot or exactly one orientation bit casts no
    // vote at all; 1 when it voted.
    bool Add(const VobItem* copy) {
        const int k = Ori2Index(copy->flags);
        if (k < 0 || k >= kOrientations) return false;
        // Both checks precede both increments, which keeps the two totals equal: a slot winner
        // exists exactly when an orientation winner does.
        if (copy->best_slot < 0 || copy->best_slot >= kMaxDetectorSlots) return false;
        ++slots[copy->best_slot];
        ++orientations[k];
        return true;
    }
};

// Index of the largest count (lowest index on ties); -1 when all are 0.
int Winner(const int* counts, int n) {
    int best = -1;
    for (int i = 0; i < n; ++i)
        if (counts[i] > 0 && (best < 0 || counts[i] > counts[best])) best = i;
    return best;
}

// The signed difference gives a copy seen later than the item a negative age, which falls inside
// the recent window instead of looking enormous.
float AgeOf(const VobItem* item, const VobItem* copy) {
    return static_cast<float>(static_cast<int64_t>(item->last_seen - copy->last_seen));
}

// Either test suffices, so a track can be followed across a change of uid as long as the boxes
// overlap by more than half.
bool OnTrack(const VobItem* copy, const VobItem* reference, int mode) {
    return copy->uid == reference->uid || Overlap(copy, reference, mode) > 0.5f;
}

// Votes are bounded by the slot capacity, not by slot_count, so a slot that is not in use yields
// -1 here.
int SlotPose(const Vob* vob, int slot) {
    return slot >= 0 && slot < vob->slot_count ? vob->slots[slot].pose : -1;
}

}  // namespace

float TimingFactorAt(float fps) {
    if (fps > 5.0f) return 1.0f;
    // The result can fall below 1: at 5 fps it is about 0.5. The cap of 3 applies below roughly
    // 0.83 fps, including 0.
    return std::min(3.0f, 2.5f / (fps + 0.001f));
}

float TimingFactor() {
    return TimingFactorAt(global_fps);
}

TransitionWindows TransitionWindowsAt(float fps) {
    const float F = TimingFactorAt(fps);
    const float period = fps > 0.0f ? 1.0e6f / fps : 0.0f;
    TransitionWindows w;
    // At 5 fps the period is 200000 and the factor about 0.5, so recent is raised from about 99980
    // to 220000, middle is raised to the same 220000 and holds nothing, and old stays near 449910
    // because 420000 is smaller.
    w.recent = std::max(kRecentWindowUs * F, 1.1f * period);
    w.middle = std::max(kMiddleWindowUs * F, w.recent);
    w.old = std::max(kOldWindowUs * F, w.middle + period);
    return w;
}

int CheckTransReg(const Vob* vob, const VobItem* item) {
    if (Skipped(item)) return 0;
    for (int32_t i = 0; i < vob->transition_count && i < kTransitionRegistrations; ++i) {
        const TransitionRegistration& r = vob->transitions[i];
        if (r.to_pose != item->pose) continue;
        // Orientation index k corresponds to flag bit 16 + k, so k = 2 tests 0x40000. One matching
        // orientation is enough.
        for (int k = 0; k < kOrientations; ++k)
            if (r.to_counts[k] != 0 && (item->flags & (0x10000u << k))) return 1;
    }
    return 0;
}

int FindTransCandidate(const Vob* vob, int from_slot, int to_slot, uint32_t from_bits,
                       uint32_t to_bits) {
    const int from = Ori2Index(from_bits), to = Ori2Index(to_bits);
    if (from >= kOrientations || to >= kOrientations) return -1;
    const int from_pose = SlotPose(vob, from_slot), to_pose = SlotPose(vob, to_slot);
    for (int32_t i = 0; i < vob->transition_count && i < kTransitionRegistrations; ++i) {
        const TransitionRegistration& r = vob->transitions[i];
        if (r.from_pose == from_pose && r.to_pose == to_pose && r.from_counts[from] != 0 &&
            r.to_counts[to] != 0)
            return i;
    }
    return -1;
}

void DisableTransInRange(Vob* vob, const VobItem* item, int from_slot) {
    VobItemList& h = vob->history;
    const uint32_t total = h.items ? std::min(h.total, kHistoryItemCapacity) : 0;
    const auto same_track = [&](const VobItem* copy) {
        return copy->uid == item->uid || Overlap(copy, item, 5) > 0.4f;
    };
    // Only from_slot copies get the transition mark. Copies of the new pose stay usable, so after
    // A to B they can still vote as the old pose of B to C.
    for (uint32_t i = 0; i < total; ++i) {
        VobItem* copy = &h.items[i];
        if (copy->best_slot == from_slot && same_track(copy)) SetInhibit(copy, 2, 0);
    }
    for (uint32_t i = 0; i < total; ++i) {
        VobItem* copy = &h.items[i];
        if ((copy->best_slot == from_slot || copy->best_slot == item->best_slot) &&
            same_track(copy))
            for (int kind = 1; kind <= 3; ++kind) SetInhibit(copy, 1, kind);
    }
}

void TransitionDetect(Vob* vob, VobItemList* current, CvSeq** out) {
    if (!vob || !current || !current->items || current->count == 0) return;
    // Comes after the early return, so without current items *out stays as the caller left it.
    if (out) PrepareEventSequence(out);

    const TransitionWindows windows = TransitionWindowsAt(global_fps);
    const VobItemList& history = vob->history;
    const uint32_t total = history.items ? std::min(history.total, kHistoryItemCapacity) : 0;
    const uint32_t count = std::min(current->count, kCurrentItemCapacity);

    for (uint32_t c = 0; c < count; ++c) {
        const VobItem* item = &current->items[c];
        if (!CheckTransReg(vob, item)) continue;
        // Requires ITEM_DETECTED set and ITEM_MARK clear.
        if ((item->flags & (ITEM_DETECTED | ITEM_MARK)) != ITEM_DETECTED) continue;

        Votes recent, old;
        std::memset(&recent, 0, sizeof(recent));
        std::memset(&old, 0, sizeof(old));
        const VobItem* reference = item;
        // Shared by the three loops: a copy that ends one window is not consumed but becomes the
        // first one examined by the next.
        uint32_t i = 0;
        // Recent window: the pose the track shows now.
        for (; i < total; ++i) {
            const VobItem* copy = &history.items[i];
            // Tested before the age, so a skipped copy cannot end the window however old it is.
            if (Skipped(copy)) continue;
            if (AgeOf(item, copy) > windows.recent) break;
            if (IsInhibitSet(copy, 2, 0)) continue;
            // Compared with the live item, not the moving reference. Add runs only for copies on
            // the track, and reference ends at the oldest copy that voted.
            if (OnTrack(copy, item, 2) && recent.Add(copy)) reference = copy;
        }
        // Middle window: only follows the track.
        for (; i < total; ++i) {
            const VobItem* copy = &history.items[i];
            if (Skipped(copy)) continue;
            if (AgeOf(item, copy) > windows.middle) break;
            // The reference moves step by step without voting, so a hand that travels is matched
            // against its latest known position rather than its present one.
            if (!IsInhibitSet(copy, 2, 0) && OnTrack(copy, reference, 3)) reference = copy;
        }
        // Old window: the pose the track showed before.
        for (; i < total; ++i) {
            const VobItem* copy = &history.items[i];
            if (Skipped(copy)) continue;
            if (AgeOf(item, copy) > windows.old) break;
            // Here reference advances only on a vote, so it ends at the oldest voting copy, which
            // is handed to the event as the earlier item.
            if (!IsInhibitSet(copy, 2, 0) && OnTrack(copy, reference, 3) && old.Add(copy))
                reference = copy;
        }

        const int to_slot = Winner(recent.slots, kMaxDetectorSlots);
        const int from_slot = Winner(old.slots, kMaxDetectorSlots);
        const int to_ori = Winner(recent.orientations, kOrientations);
        const int from_ori = Winner(old.orientations, kOrientations);
        if (to_slot < 0 || from_slot < 0 || to_ori < 0 || from_ori < 0) continue;
        // Compares slots, not poses: two slots sharing a pose still go on to the registration
        // lookup.
        if (to_slot == from_slot) continue;
        const uint32_t from_bits = 0x10000u << from_ori, to_bits = 0x10000u << to_ori;
        if (FindTransCandidate(vob, from_slot, to_slot, from_bits, to_bits) < 0) continue;

        if (out) {
            if (*out) {
                Event event;
                std::memset(&event, 0, sizeof(event));
                CopyVob2Event(vob, &event, item, reference);
                event.type = EVENT_TRANSITION;
                // The poses are overwritten with the vote winners because the item and the
                // reference copy may each have been detected in a different slot from the
                // majority.
                event.item.pose = SlotPose(vob, to_slot);
                event.from_item.pose = SlotPose(vob, from_slot);
                event.from_item.orientation_bits = from_bits;
                try {
                    cvSeqPush(*out, &event);
                } catch (const cv::Exception&) {
                    // Out of memory: the event is lost; the marks still keep
                    // the change from being reported later.
                }
            }
        } else {
            std::fprintf(stderr, "%d -> %d\n", from_slot, to_slot);
        }
        // Takes effect within this loop: a later current item on the same track finds these copies
        // inhibited and gets no votes from them.
        DisableTransInRange(vob, item, from_slot);
    }
}

}  // namespace orbel
