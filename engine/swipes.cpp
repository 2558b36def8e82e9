// Swipe detection: each current item that has a swipe registration is
// compared with the older copies in the item history, newest first, within
// a time window; a far enough move of the same object is one swipe.
#include "engine/swipes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "engine/driver.h"
#include "engine/events.h"
#include "engine/items.h"
#include "engine/vob.h"
#include "toolkit/base/error.h"

namespace orbel {

// SwipeDetect drives the work: it filters the current items with CheckSwipeReg, walks the history
// for each one and asks HitCondition whether a pair belongs to one movement before the distance is
// looked at. An accepted pair goes to AppendSwipe, which reports it and then has
// DisableSwipeInRange mark both ends and their related copies. These inhibit marks and
// vob->swipe_hold_until are the state that HitCondition reads for later pairs, so marking has to
// finish before the search goes on. FollowsTrack selects the rule for pairing as well as for
// marking, and the two must stay in step.
float swipe_distance_h = 0.3f, swipe_distance_v = 0.3f;
float simple_swipe_distance_h = 0.3f, simple_swipe_distance_v = 0.3f;

namespace {

// An item with neither bit is handled as a plain pose. XOR of two flag words under this mask is
// zero exactly when both items are of the same class.
constexpr uint32_t kClassBits = ITEM_MOTION | ITEM_FINGER3D;

bool IsMotion(const VobItem* item) {
    return (item->flags & ITEM_MOTION) != 0;
}
bool IsFinger3D(const VobItem* item) {
    return (item->flags & ITEM_FINGER3D) != 0;
}

// Tracking ties the copies of one movement together (same uid or a large
// overlap); without it, or at low rates, the item's class does.
bool FollowsTrack(const Vob* vob, const VobItem* item, float fps) {
    return fps >= kSwipeTrackingFps && (vob->flags & VOB_FLAG_TRACKING) && !IsMotion(item) &&
           !IsFinger3D(item);
}

bool SameTrack(const VobItem* a, const VobItem* b) {
    return a->uid == b->uid || Overlap(a, b, 5) > 0.4f;
}

// Entry of swipe_hold_until for a kind: 1 horizontal, 0 vertical and depth.
int HoldEntry(int kind) {
    return kind == SWIPE_KIND_HORIZONTAL ? 1 : 0;
}

float CentreX(const int32_t* box) {
    return static_cast<float>(box[0] + box[2]) * 0.5f;
}
float CentreY(const int32_t* box) {
    return static_cast<float>(box[1] + box[3]) * 0.5f;
}

// The difference is read as signed, so a copy newer than the item gets a negative age and stays
// inside the time window.
int64_t Age(const VobItem* item, const VobItem* older) {
    return static_cast<int64_t>(item->last_seen - older->last_seen);
}

void Push(CvSeq* seq, const Event& event) {
    try {
        cvSeqPush(seq, &event);
    } catch (const cv::Exception&) {
        // Out of memory: the event is lost, the marks below still keep the
        // movement from being reported twice.
    }
}

// Builds and pushes the event (or, without a sequence, writes the marker),
// then marks both items.
void AppendSwipe(VobItem* item, VobItem* older, Vob* vob, int kind, float fps, CvSeq** out,
                 const char* marker) {
    // The two nulls differ: a null out selects marker text on stderr, while a null *out drops the
    // event without a marker. The marks at the end are set either way.
    if (out) {
        if (*out) {
            Event event;
            std::memset(&event, 0, sizeof(event));
            CopyVob2Event(vob, &event, item, older);
            event.type = EVENT_SWIPE;
            // HitCondition can pair tracked copies or 3D fingers whose poses differ, so both ends
            // of the event are given the current item's pose.
            event.item.pose = event.from_item.pose = item->pose;
            const float W = static_cast<float>(vob->image->width);
            const float H = static_cast<float>(vob->image->height);
            const float* a = item->box_f;
            const float* b = older->box_f;
            event.swipe_kind = kind;
            // Displacement runs from the older centre to the current one as a signed fraction of
            // the image. Centres at x = 100 and then 420 in an image 640 wide give 320 / 640 =
            // 0.5; moves to the left or upwards are negative.
            event.dx = ((a[0] + a[2]) * 0.5f - (b[0] + b[2]) * 0.5f) / W;
            event.dy = ((a[1] + a[3]) * 0.5f - (b[1] + b[3]) * 0.5f) / H;
            const float older_size = (b[2] - b[0]) + (b[3] - b[1]);
            // Size is width plus height: 40 + 60 before and 80 + 70 now give 150 / 100 = 1.5. An
            // older box of zero size gives 0 instead of a division by zero.
            event.size_ratio = older_size != 0 ? ((a[2] - a[0]) + (a[3] - a[1])) / older_size : 0;
            Push(*out, event);
        }
    } else {
        std::fputs(marker, stderr);
        if (kind != SWIPE_KIND_DEPTH && IsMotion(item)) std::fputs("S", stderr);
    }
    DisableSwipeInRange(vob, item, kind, fps);
    DisableSwipeInRange(vob, older, kind, fps);
}

}  // namespace

int SetSwipeSensitivity(float h, float v) {
    // Both comparisons are false for NaN, which is why the test asks for "inside the range" and
    // not for "outside" it.
    const auto valid = [](float f) { return f >= kMinSwipeFraction && f <= kMaxSwipeFraction; };
    if (!valid(h) || !valid(v)) return MORVA_INVALID_ARGUMENT;
    swipe_distance_h = simple_swipe_distance_h = h;
    swipe_distance_v = simple_swipe_distance_v = v;
    return 0;
}

int CheckSwipeReg(const Vob* vob, const VobItem* item) {
    for (int32_t i = 0; i < vob->swipe_count && i < kSwipeRegistrations; ++i) {
        const SwipeRegistration& r = vob->swipes[i];
        if (r.pose != item->pose) continue;
        // Orientation k is flag bit 16 + k, so k = 2 tests 0x40000. One orientation that is both
        // set in the item and counted in the registration is enough.
        for (int k = 0; k < 6; ++k)
            if (r.counts[k] != 0 && (item->flags & (0x10000u << k))) return 1;
    }
    return 0;
}

int HitCondition(Vob* vob, const VobItem* older, VobItem* item, int inhibit_set, int kind,
                 float fps) {
    if (older->last_seen == item->last_seen) return 0;
    if (IsInhibitSet(older, inhibit_set, kind) || IsInhibitSet(item, inhibit_set, kind)) return 0;
    if (kind == SWIPE_KIND_DEPTH && IsMotion(item)) return 0;
    if (kind != SWIPE_KIND_DEPTH && IsFinger3D(item)) return 0;

    // With tracking the answer is final here, so the two copies may differ in pose and
    // orientation.
    if (FollowsTrack(vob, item, fps)) return SameTrack(older, item) ? 1 : 0;

    if (((older->flags ^ item->flags) & kClassBits) != 0) return 0;
    if (IsMotion(item)) {
        // Both copies must be later than the hold time. Otherwise the pair is refused and the item
        // is marked, so this call can change the item even when it returns 0.
        const uint64_t hold = vob->swipe_hold_until[HoldEntry(kind)];
        if (hold < older->last_seen && hold < item->last_seen) return 1;
        SetInhibit(item, inhibit_set, kind == SWIPE_KIND_HORIZONTAL ? 1 : 2);
        return 0;
    }
    // Pose is compared for plain poses only; orientation must agree for 3D fingers too.
    if (!IsFinger3D(older) && !IsFinger3D(item) && older->pose != item->pose) return 0;
    return (older->flags & kOrientationMask) == (item->flags & kOrientationMask) ? 1 : 0;
}

void DisableSwipeInRange(Vob* vob, VobItem* item, int kind, float fps) {
    VobItemList& h = vob->history;
    const uint32_t total = h.items ? std::min(h.total, kHistoryItemCapacity) : 0;
    if (FollowsTrack(vob, item, fps)) {
        // The chain of copies of the track, each matching the one before;
        // and every copy that pairs with the item itself. A chain may drift
        // off the item (a copy that overlaps it leads on to copies that do
        // not), and what it leaves unmarked would pair with the item's
        // track again in the next frames, reporting the movement twice.
        VobItem* reference = item;
        // If the item overlaps copy A, and A overlaps B but the item does not, B is still marked,
        // because A became the reference. A copy that matches only the item is marked without
        // moving the reference.
        for (uint32_t i = 0; i < total; ++i) {
            VobItem* copy = &h.items[i];
            const bool chained = SameTrack(copy, reference);
            if (!chained && !SameTrack(copy, item)) continue;
            SetInhibit(copy, 1, kind);
            if (chained) reference = copy;
        }
        SetInhibit(reference, 1, kind);
        SetInhibit(item, 1, kind);
        return;
    }
    for (uint32_t i = 0; i < total; ++i) {
        VobItem* copy = &h.items[i];
        bool same_class;
        // This must cover at least what HitCondition would pair without tracking, or an unmarked
        // copy could report the same movement again.
        if (IsMotion(item))
            same_class = IsMotion(copy);
        else if (IsFinger3D(item))
            same_class = IsFinger3D(copy);
        else
            same_class = (copy->flags & kClassBits) == 0 && copy->pose == item->pose &&
                         (copy->flags & kOrientationMask) == (item->flags & kOrientationMask);
        if (same_class) SetInhibit(copy, 1, kind);
    }
    if (IsMotion(item)) {
        uint64_t& hold = vob->swipe_hold_until[HoldEntry(kind)];
        // AppendSwipe passes the newer item first. With hold 0, an item seen at 1000000 sets it to
        // 1500000; the older copy at 800000 then fails the test and cannot pull the hold back.
        if (item->last_seen > hold) hold = item->last_seen + kMotionSwipeHoldUs;
    }
    SetInhibit(item, 1, kind);
}

void SwipeDetect(Vob* vob, VobItemList* current, CvSeq** out) {
    if (!vob || !current || !current->items || current->count == 0) return;
    if (!vob->image || vob->image->width <= 0 || vob->image->height <= 0) return;
    if (out) PrepareEventSequence(out);

    const float fps = global_fps;
    const float W = static_cast<float>(vob->image->width);
    const float H = static_cast<float>(vob->image->height);
    VobItemList& history = vob->history;
    const uint32_t total = history.items ? std::min(history.total, kHistoryItemCapacity) : 0;
    const uint32_t count = std::min(current->count, kCurrentItemCapacity);

    for (uint32_t c = 0; c < count; ++c) {
        VobItem* item = &current->items[c];
        if (!CheckSwipeReg(vob, item)) continue;
        const bool motion = IsMotion(item);
        // At the default 0.3, an image 640 wide needs a horizontal move of more than 192 pixels.
        const float dh = W * (motion ? simple_swipe_distance_h : swipe_distance_h);
        const float dv = H * (motion ? simple_swipe_distance_v : swipe_distance_v);
        int64_t window = static_cast<int64_t>(motion ? kMotionSwipeWindowUs : kPoseSwipeWindowUs);
        // Fewer copies arrive at low rates, so a pose may take 4 s instead of 2 s and a moving
        // object 1 s instead of 0.5 s.
        if (fps < kSwipeTrackingFps) window *= 2;

        const int32_t* b = item->box;
        const float cx = CentreX(b), cy = CentreY(b);
        const float s = static_cast<float>(b[2] - b[0] + b[3] - b[1] + 2) * 0.5f;

        for (uint32_t i = 0; i < total; ++i) {
            VobItem* older = &history.items[i];
            if (((older->flags ^ item->flags) & kClassBits) != 0) continue;
            // Stopping here relies on the history being ordered newest first; in another order,
            // copies still inside the window would be missed.
            if (Age(item, older) > window) break;
            bool found = false;

            const float ox = CentreX(older->box), oy = CentreY(older->box);
            // HitCondition comes before the distance test, so a moving object still in its hold
            // time is marked even if it has barely moved.
            if (HitCondition(vob, older, item, 1, SWIPE_KIND_HORIZONTAL, fps) &&
                std::fabs(ox - cx) > dh) {
                AppendSwipe(item, older, vob, SWIPE_KIND_HORIZONTAL, fps, out,
                            ox > cx ? "<--- " : "---> ");
                found = true;
            }
            if (HitCondition(vob, older, item, 1, SWIPE_KIND_VERTICAL, fps) &&
                std::fabs(oy - cy) > dv) {
                AppendSwipe(item, older, vob, SWIPE_KIND_VERTICAL, fps, out,
                            oy > cy ? "^^^^ " : "vvvv ");
                found = true;
            }
            if (HitCondition(vob, older, item, 1, SWIPE_KIND_DEPTH, fps)) {
                const char* marker = nullptr;
                if (IsFinger3D(item) && IsFinger3D(older)) {
                    // A 3D finger pair is judged by measured depth alone and never falls through
                    // to the box sizes below.
                    if (item->depth - older->depth > 0.2f)
                        marker = "D.... ";
                    else if (older->depth - item->depth > 0.2f)
                        marker = "Doooo ";
                } else if (item->best_slot == older->best_slot) {
                    const int32_t* o = older->box;
                    const float so = static_cast<float>(o[2] - o[0] + o[3] - o[1]) * 0.5f;
                    // With so = 100, a current size below 75 counts as moving away and one above
                    // about 133 as coming closer; sizes between them give no swipe. Sizes are
                    // compared only when both items have the same best_slot.
                    if (0.75f * so > s)
                        marker = ".... ";
                    else if (0.75f * s > so)
                        marker = "oooo ";
                }
                if (marker) {
                    AppendSwipe(item, older, vob, SWIPE_KIND_DEPTH, fps, out, marker);
                    found = true;
                }
            }
            if (found && !out) std::fprintf(stderr, "Found @ %u   \n", i + 1);
        }
    }
}

}  // namespace orbel
