// Parent and child queries of the detection pass over the registrations and
// the previous frame's items.
#include "engine/parent_queries.h"

#include <cmath>

#include "engine/pose_tables.h"
#include "engine/vob.h"

namespace orbel {

namespace {

// Maps a pose code to its entry by subtracting kFirstPoseCode. Codes outside the range give null,
// so callers must test the result before using it. `vob` itself is not checked here.
const PoseRegistration* RegistrationOf(const Vob* vob, int32_t pose) {
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return nullptr;
    return &vob->registrations[pose - kFirstPoseCode];
}

// Compares both bits at once: ITEM_DETECTED must be set and ITEM_MARK clear.
bool IsPoseItem(const VobItem& item) {
    return (item.flags & (ITEM_DETECTED | ITEM_MARK)) == ITEM_DETECTED;
}

// Tests the pose's own count first, then scans all registrations for a child that shares
// orientation k. An unknown pose or a k outside 0 to 5 is a plain false.
bool PoseIsParentIn(const Vob* vob, int32_t pose, int32_t k) {
    const PoseRegistration* r = RegistrationOf(vob, pose);
    if (!r || k < 0 || k > 5 || r->counts[k] == 0) return false;
    for (int32_t i = 0; i < kPoseCodeCount; ++i)
        if (vob->registrations[i].parent == pose && vob->registrations[i].counts[k] != 0)
            return true;
    return false;
}

}  // namespace

int32_t IsParent(const Vob* vob, int32_t slot, int32_t k) {
    if (!vob || slot < 0 || slot >= vob->slot_count) return 0;
    return PoseIsParentIn(vob, vob->slots[slot].pose, k) ? 1 : 0;
}

int32_t IsActiveParent(const Vob* vob, int32_t slot, int32_t k) {
    // IsParent also checks `vob`, the slot and k, so the slot access below relies on this call
    // coming first.
    if (!IsParent(vob, slot, k)) return 0;
    const int32_t pose = vob->slots[slot].pose;
    const uint32_t o = Index2Ori(k);
    const VobItemList& h = vob->history;
    if (!h.items) return 0;
    // The walk is bounded by the history's capacity as well as its count.
    for (uint32_t i = 0; i < h.count && i < kHistoryItemCapacity; ++i)
        if (IsPoseItem(h.items[i]) && h.items[i].pose == pose && (h.items[i].flags & o)) return 1;
    return 0;
}

int32_t ParentPriority(const Vob* vob) {
    if (!vob) return 0;
    const VobItemList& h = vob->history;
    for (int32_t i = 0; i < kPoseCodeCount; ++i) {
        const PoseRegistration& r = vob->registrations[i];
        const PoseRegistration* q = RegistrationOf(vob, r.parent);
        if (!q) continue;
        int64_t sum = 0, shared = 0;
        for (int k = 0; k < 6; ++k) {
            sum += r.counts[k];
            // The sum of products is above zero when child and parent have counts in a common
            // orientation: child {1,0,0,0,0,0} with parent {2,0,0,0,0,0} gives 2, with parent
            // {0,3,0,0,0,0} it gives 0. The cast widens before multiplying, so the product cannot
            // overflow 32 bits.
            shared += static_cast<int64_t>(r.counts[k]) * q->counts[k];
        }
        if (sum <= 0 || shared <= 0 || !h.items) continue;
        for (uint32_t j = 0; j < h.count && j < kHistoryItemCapacity; ++j) {
            const VobItem& item = h.items[j];
            if (IsPoseItem(item) && item.pose == r.parent && !(item.flags & ITEM_TRACKED))
                return 1;
        }
    }
    return 0;
}

int32_t FindPoseWithOri(const Vob*, const VobItemList* list, int32_t pose, uint32_t mask) {
    if (!list || !list->items) return 0;
    int32_t n = 0;
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->items[i].pose == pose && (list->items[i].flags & mask & kOrientationMask)) ++n;
    return n;
}

uint32_t FindBestPoseWithOri(const Vob*, const VobItemList* list, int32_t pose, uint32_t mask,
                             int32_t* index_out) {
    if (!list || !list->items) return 0;
    float best = 0.0f;
    int32_t best_index = -1;
    for (uint32_t i = 0; i < list->count; ++i) {
        const VobItem& item = list->items[i];
        if (item.pose != pose || !(item.flags & mask & kOrientationMask)) continue;
        // The slot index is checked before it is used to read `scores`; an item without a valid
        // best slot is passed over.
        if (item.best_slot < 0 || item.best_slot >= kMaxDetectorSlots) continue;
        const float score = item.scores[item.best_slot];
        if (score > best) {
            best = score;
            best_index = static_cast<int32_t>(i);
        }
    }
    if (best_index < 0) return 0;
    // The index is written only on success, so a caller that reads it must preset it, as
    // EarlySubDetect does with -1.
    if (index_out) *index_out = best_index;
    return list->items[best_index].uid;
}

void GetParentRectCoord(const Vob* vob, const VobItem* parent, int32_t child_slot,
                        const IplImage* image, int32_t* origin_out, int32_t* size_out) {
    if (!vob || !parent || !image || !origin_out || !size_out) return;
    if (child_slot < 0 || child_slot >= vob->slot_count) return;
    if (!(vob->slots[child_slot].flags & DET_CASCADE)) return;
    const PoseRegistration* r = RegistrationOf(vob, vob->slots[child_slot].pose);
    if (!r) return;
    const int32_t W = image->width, H = image->height;
    const bool mirrored = (parent->flags & ORI_0_MIRRORED) != 0;
    int32_t x0 = parent->box[0], x1 = parent->box[2];
    const int32_t y0 = parent->box[1], y1 = parent->box[3];
    if (mirrored) {  // measure in the frame the parent was found in
        x0 = W - 1 - parent->box[2];
        x1 = W - 1 - parent->box[0];
    }
    // Box corners are inclusive, hence the + 1. With a box of 100,50 to 199,149 and a region of
    // 0.25, 0.5, 0.5, 0.25, w and h are 100 and m is 10. The region starts as 125,100 with size 50
    // x 25, and the margin makes it 115,90 with size 70 x 45.
    const int32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    const int32_t m = static_cast<int32_t>(std::roundf(0.1f * h));
    int32_t x = static_cast<int32_t>(std::roundf(w * r->region[0])) + x0;
    int32_t y = static_cast<int32_t>(std::roundf(h * r->region[1])) + y0;
    int32_t width = static_cast<int32_t>(std::ceil(w * r->region[2]));
    int32_t height = static_cast<int32_t>(std::ceil(h * r->region[3]));
    x -= m;
    y -= m;
    width += 2 * m;
    height += 2 * m;
    if (x + width >= W) width = W - x - 1;
    if (y + height >= H) height = H - y - 1;
    // A negative origin is cut off the size, so the far edge stays put: x -6 with width 50 becomes
    // x 0 with width 44.
    if (x < 0) {
        width += x;
        x = 0;
    }
    if (y < 0) {
        height += y;
        y = 0;
    }
    // Sizes are trimmed down to multiples of 4, 70 x 45 to 68 x 44. This comes before the mapping
    // back, which needs the final width.
    width -= width % 4;
    height -= height % 4;
    if (mirrored) x = W - x - width;  // back to upright coordinates
    origin_out[0] = x;
    origin_out[1] = y;
    size_out[0] = width;
    size_out[1] = height;
}

}  // namespace orbel
