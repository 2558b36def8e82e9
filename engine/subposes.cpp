// Parents and sub-poses in the post-processing chain (see subposes.h).
#include "engine/subposes.h"

#include <cstdlib>

#include "engine/object_bma.h"
#include "engine/pose_tables.h"
#include "engine/tracking.h"

namespace orbel {

namespace {

// Relates child items to their parents within an item list, where a child's parent_uid equals its
// parent's uid, so uids must be assigned before these steps run. The steps pick one child per
// parent, reject children without a parent or outside its region, and use the previous frame to
// restart ages and refine parent boxes. A rejecting step only sets ITEM_MARK while it loops and
// calls CleanupItems at the end, which keeps indices and item pointers valid meanwhile. The
// helpers treat a marked item as no longer a pose item.
bool IsPoseItem(const VobItem* item) {
    return (item->flags & (ITEM_DETECTED | ITEM_MARK)) == ITEM_DETECTED;
}
bool IsChild(const VobItem* item) {
    return (item->flags & ITEM_CHILD) != 0;
}
// best_slot must already point at a valid entry of scores; it is not checked here.
float ItemScore(const VobItem* item) {
    return item->scores[item->best_slot];
}

const PoseRegistration* RegistrationOf(const Vob* vob, int32_t pose) {
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return nullptr;
    return &vob->registrations[pose - kFirstPoseCode];
}

bool IsParentPose(const Vob* vob, int32_t pose) {
    // A parent of 0 means no parent, so without this test pose 0 would match every plain
    // registration.
    if (pose == 0) return false;
    for (int r = 0; r < kPoseCodeCount; ++r) {
        if (vob->registrations[r].parent == pose) return true;
    }
    return false;
}

// Is `item` the parent candidate P and `c` one of its children?
bool ChildOf(const VobItem* c, const VobItem* p, int32_t all, const VobItem* first) {
    // With all set, the first item stands for the parent and every other item for its child,
    // whatever their uids say.
    if (all) return p == first && c != p;
    return IsChild(c) && c->parent_uid == p->uid;
}

}  // namespace

// A sub-pose counts as present when a slot detects it, its registration names a parent and at
// least one orientation is counted.
int32_t SubposePresent(const Vob* vob) {
    for (int32_t s = 0; s < vob->slot_count; ++s) {
        const PoseRegistration* reg = RegistrationOf(vob, vob->slots[s].pose);
        if (!reg || reg->parent == 0) continue;
        for (int k = 0; k < 6; ++k) {
            if (reg->counts[k] != 0) return 1;
        }
    }
    return 0;
}

void BestPhalanx(Vob* vob, VobItemList* list, int32_t all) {
    (void)vob;
    const VobItem* first = list->count ? &list->items[0] : nullptr;
    for (uint32_t p = 0; p < list->count; ++p) {
        const VobItem* parent = &list->items[p];
        if (all ? p != 0 : IsChild(parent)) continue;
        for (uint32_t a = 0; a < list->count; ++a) {
            const VobItem* A = &list->items[a];
            if (!IsPoseItem(A) || !ChildOf(A, parent, all, first)) continue;
            // Both orders of a pair are visited, so either sibling can be found to lie below the
            // other.
            for (uint32_t b = 0; b < list->count; ++b) {
                VobItem* B = &list->items[b];
                if (b == a || !IsPoseItem(B) || !ChildOf(B, parent, all, first)) continue;
                // B is moved up by its own height and then compared with A. A box from 100 to 140
                // is tested at 60 to 100; if it now covers A by more than 0.4, B lay directly
                // beneath A. The integer and float boxes move together so that they stay
                // consistent.
                const int32_t hi = B->box[3] - B->box[1];
                const float hf = B->box_f[3] - B->box_f[1];
                B->box[1] -= hi, B->box[3] -= hi;
                B->box_f[1] -= hf, B->box_f[3] -= hf;
                if (Overlap(A, B, 0) > 0.4f) B->flags |= ITEM_BELOW_SIBLING;
                // The shift is undone before the next pair, as B is a live list item.
                B->box[1] += hi, B->box[3] += hi;
                B->box_f[1] += hf, B->box_f[3] += hf;
            }
        }
    }
}

void Pellan_BestSubpose(Vob* vob, VobItemList* list, int32_t all) {
    // Must run first, since the choice below reads the ITEM_BELOW_SIBLING flags it sets.
    BestPhalanx(vob, list, all);
    const VobItem* first = list->count ? &list->items[0] : nullptr;
    for (uint32_t p = 0; p < list->count; ++p) {
        const VobItem* parent = &list->items[p];
        if (all ? p != 0 : (IsChild(parent) || !IsPoseItem(parent))) continue;
        // Starting at 0 with a strict comparison means a score of 0 cannot win and the earlier
        // item wins a tie.
        float best = 0.0f;
        uint32_t best_index = UINT32_MAX;
        for (uint32_t c = 0; c < list->count; ++c) {
            const VobItem* C = &list->items[c];
            if (!IsPoseItem(C) || !ChildOf(C, parent, all, first)) continue;
            float value = ItemScore(C);
            // A lower sibling wins only with a clear lead: 0.9 becomes 0.18 and loses to 0.3.
            if (C->flags & ITEM_BELOW_SIBLING) value *= 0.2f;
            if (value > best) best = value, best_index = c;
        }
        // Without a winner this parent's children are left as they are.
        if (best_index == UINT32_MAX) continue;
        for (uint32_t c = 0; c < list->count; ++c) {
            VobItem* C = &list->items[c];
            if (c == best_index) continue;
            const bool child = all ? (c != 0) : (IsChild(C) && C->parent_uid == parent->uid);
            if (child) C->flags |= ITEM_MARK;
        }
    }
    CleanupItems(list);
}

void KillOrphans(VobItemList* list) {
    for (uint32_t c = 0; c < list->count; ++c) {
        VobItem* C = &list->items[c];
        if (!IsPoseItem(C) || !IsChild(C)) continue;
        bool found = false;
        for (uint32_t p = 0; p < list->count && !found; ++p) {
            const VobItem* P = &list->items[p];
            // The uid test keeps a child with parent_uid 0 from matching an item that has no uid
            // yet.
            found =
                p != c && IsPoseItem(P) && !IsChild(P) && P->uid != 0 && P->uid == C->parent_uid;
        }
        if (!found) C->flags |= ITEM_MARK;
    }
    CleanupItems(list);
}

void ExtendRegionsWithSubposes(VobItemList* list) {
    for (uint32_t c = 0; c < list->count; ++c) {
        const uint32_t parent_uid = list->items[c].parent_uid;
        if (parent_uid == 0) continue;
        for (uint32_t p = 0; p < list->count; ++p) {
            // A child still in the list restarts its parent's coast_time.
            if (p != c && list->items[p].uid == parent_uid) list->items[p].coast_time = 0;
        }
    }
}

void ForceSubposeIntoParent(Vob* vob, VobItemList* list) {
    for (uint32_t c = 0; c < list->count; ++c) {
        VobItem* Q = &list->items[c];
        if (!IsPoseItem(Q) || !IsChild(Q) || Q->parent_uid == 0) continue;
        const VobItem* P = nullptr;
        for (uint32_t p = 0; p < list->count && !P; ++p) {
            const VobItem* cand = &list->items[p];
            if (p != c && IsPoseItem(cand) && !IsChild(cand) && cand->uid == Q->parent_uid)
                P = cand;
        }
        // A child whose parent is not in the list is left alone here; KillOrphans deals with
        // those.
        if (!P) continue;
        const PoseRegistration* reg = RegistrationOf(vob, Q->pose);
        const float cx = static_cast<float>((Q->box[0] + Q->box[2] + 1) / 2);
        const float cy = static_cast<float>((Q->box[1] + Q->box[3] + 1) / 2);
        const float* pb = P->box_f;
        // The child's centre must lie in the parent's box, edges included, even when no region is
        // registered.
        bool out = cx < pb[0] || cy < pb[1] || cx > pb[2] || cy > pb[3];
        if (!out && reg && reg->region[2] != 0.0f && reg->region[3] != 0.0f) {
            // Box edges are inclusive, so 100 to 199 is 100 wide.
            const float pw = pb[2] - pb[0] + 1.0f, ph = pb[3] - pb[1] + 1.0f;
            // A mirrored parent carries its child region mirrored about the
            // box's vertical centre line: measure x from the right edge.
            const float fx =
                (P->flags & ORI_0_MIRRORED) ? (pb[2] + 1.0f - cx) / pw : (cx - pb[0]) / pw;
            // For a mirrored parent from 100 to 199 and a centre at 180, fx is 0.2; with a region
            // at 0.1 of width 0.5 u is 0.2, inside. Unmirrored, fx is 0.8 and u 1.4, outside.
            const float u = (fx - reg->region[0]) / reg->region[2];
            const float v = ((cy - pb[1]) / ph - reg->region[1]) / reg->region[3];
            // Negating the whole test makes a NaN count as outside.
            out = !(u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f);
        }
        if (out) Q->flags |= ITEM_MARK;
    }
    CleanupItems(list);
}

void ResetAgeOnPoseChange(Vob* vob) {
    const VobItemList* history = &vob->history;
    VobItemList* current = &vob->current;
    for (uint32_t i = 0; i < current->count; ++i) {
        VobItem* Q = &current->items[i];
        if (!IsPoseItem(Q) || Q->uid == 0) continue;
        for (uint32_t j = 0; j < history->count; ++j) {
            const VobItem* H = &history->items[j];
            // The same uid with another pose means the tracked object changed its pose. sub_id
            // then tells the two stretches apart and wraps from 255 to 0.
            if (IsPoseItem(H) && H->uid == Q->uid && H->pose != Q->pose) {
                Q->sub_id = static_cast<uint8_t>(Q->sub_id + 1);
                Q->age = 0;
            }
        }
    }
}

int32_t StabilizeParents(Vob* vob) {
    VobItemList* history = &vob->history;
    VobItemList* current = &vob->current;
    const IplImage *pi = vob->prev_image, *ci = vob->image;
    // Block matching needs both frames at one size; otherwise there is nothing to do and this is
    // no error.
    if (!pi || !ci || pi->width != ci->width || pi->height != ci->height) return 0;
    uint8_t *prev_copy = nullptr, *cur_copy = nullptr;
    const uint8_t* prev_pixels = PackedPixels(pi, &prev_copy);
    const uint8_t* cur_pixels = PackedPixels(ci, &cur_copy);
    int32_t result = 0;
    for (uint32_t i = 0; i < current->count && prev_pixels && cur_pixels; ++i) {
        VobItem* Q = &current->items[i];
        // Only parents with an age above 2 are matched against the previous frame.
        if (!IsPoseItem(Q) || Q->age <= 2 || !IsParentPose(vob, Q->pose)) continue;
        const VobItem* H = nullptr;
        for (uint32_t j = 0; j < history->count && !H; ++j) {
            if (history->items[j].uid == Q->uid) H = &history->items[j];
        }
        if (!H || !IsPoseItem(H)) continue;
        // Boxes of two different poses are not comparable, so the age restarts and the item is
        // skipped.
        if (H->pose != Q->pose) {
            Q->age = 0;
            continue;
        }
        // The first child the parent had in the previous frame goes along to the matcher; it may
        // be null.
        const VobItem* K = nullptr;
        for (uint32_t j = 0; j < history->count && !K; ++j) {
            if (history->items[j].parent_uid == H->uid) K = &history->items[j];
        }
        // The matcher works on a copy, so a failed or poor match leaves the item untouched.
        VobItem T;
        CopyVobItem(&T, Q);
        float err = 0.0f;
        const int r =
            ObjectBMA(vob, H, &T, prev_pixels, cur_pixels, pi->width, pi->height, K, &err);
        if (r < 0) {
            result = r;
            // Leaves the loop instead of returning, so the pixel copies below are still freed.
            break;
        }
        // The new position is taken only for an error from 0 up to, but not including, 0.1.
        if (err >= 0.0f && err < 0.1f) CopyVobItem(Q, &T);
    }
    std::free(prev_copy);
    std::free(cur_copy);
    return result;
}

}  // namespace orbel
