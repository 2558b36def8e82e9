// Item tracking (see tracking.h).
#include "engine/tracking.h"

#include <cstdlib>
#include <cstring>

#include "engine/object_bma.h"

namespace orbel {

namespace {

// Tracking hands identities from the history to the current items in two passes. VobTracking goes
// first and takes each history item forward: a strong overlap is confirmed, while a weak or absent
// one needs block matching to support it or to let the item coast. VobBackTracking then starts
// from the current items whose uid is still 0 and looks back into the history, so it depends on
// the uids the first pass has set. Both search with BestOverlap, pass identity on through
// TakeIdentity and finish with DropWeakPoseItems.
constexpr uint32_t kPoseMask = ITEM_DETECTED | ITEM_MARK;

bool IsPoseItem(const VobItem* item) {
    // Comparing under the mask checks two things at once: detected is set and the mark is clear.
    return (item->flags & kPoseMask) == ITEM_DETECTED;
}

float ItemScore(const VobItem* item) {
    return item->scores[item->best_slot];
}

// The score entry that must keep the minimum after halving.
int KeptEntry(const VobItem* item) {
    return (item->flags & ITEM_FINGER3D) ? 0 : item->best_slot;
}

void RaiseToMinimum(const Vob* vob, VobItem* item) {
    const float floor = GetBalancedMinRect(vob, item) + 0.01f;
    float& entry = item->scores[KeptEntry(item)];
    if (entry < floor) entry = floor;
}

void TakeIdentity(VobItem* q, const VobItem* h) {
    q->uid = h->uid;
    q->sub_id = h->sub_id;
    q->first_seen = h->first_seen;
    // VobTracking divides by last_seen - prev_seen to scale the motion, so this has to be the time
    // of the history item that dx and dy are measured from.
    q->prev_seen = h->last_seen;
}

void Confirm(VobItem* q, const VobItem* h) {
    // A fresh item of age 0 matched to one of age 4 becomes 5, while an item already at 7 becomes
    // 8, so a match never lowers the age.
    q->age = (q->age > h->age + 1) ? q->age + 1 : h->age + 1;
    q->coast_time = 0;
    TakeIdentity(q, h);
    q->flags &= ~(ITEM_TRACKED | ITEM_NEW);
    q->dx = static_cast<float>((q->box[0] + q->box[2]) - (h->box[0] + h->box[2])) * 0.5f;
    q->dy = static_cast<float>((q->box[1] + q->box[3]) - (h->box[1] + h->box[3])) * 0.5f;
}

// Weak items are only marked in the loop, and CleanupItems runs once after it. Callers run this
// last, when their scores are final and they hold no more indexes into the list.
void DropWeakPoseItems(Vob* vob, VobItemList* current) {
    for (uint32_t i = 0; i < current->count; ++i) {
        VobItem* q = &current->items[i];
        if (IsPoseItem(q) && !MinRectCondition(vob, q)) q->flags |= ITEM_MARK;
    }
    CleanupItems(current);
}

// The unmarked item of the list of the given pose that holds the uid, if any.
VobItem* UidHolder(VobItemList* list, uint32_t uid, int32_t pose) {
    for (uint32_t i = 0; i < list->count; ++i) {
        VobItem* it = &list->items[i];
        if (it->uid == uid && it->pose == pose && !(it->flags & ITEM_MARK)) return it;
    }
    return nullptr;
}

bool HasChildIn(const VobItemList* history, const VobItem* h) {
    for (uint32_t j = 0; j < history->count; ++j) {
        const VobItem* k = &history->items[j];
        if (k != h && (k->flags & ITEM_CHILD) && k->parent_uid == h->uid) return true;
    }
    return false;
}

}  // namespace

// Without row padding the result points into the image and *scratch stays null; otherwise it is a
// copy that the caller must free through *scratch. A wrong format or a failed allocation gives
// null.
const uint8_t* PackedPixels(const IplImage* image, uint8_t** scratch) {
    *scratch = nullptr;
    if (!image || !image->imageData || image->nChannels != 1 || image->depth != IPL_DEPTH_8U ||
        image->width <= 0 || image->height <= 0)
        return nullptr;
    if (image->widthStep == image->width) return reinterpret_cast<const uint8_t*>(image->imageData);
    const size_t w = static_cast<size_t>(image->width);
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(w * image->height));
    if (!copy) return nullptr;
    for (int r = 0; r < image->height; ++r)
        std::memcpy(copy + r * w, image->imageData + static_cast<size_t>(r) * image->widthStep, w);
    *scratch = copy;
    return copy;
}

float BestOverlap(const VobItem* ref, const VobItemList* list, int32_t mode, int32_t child,
                  float* score_out, uint32_t* index_out) {
    if (ref->flags & ITEM_MOTION) {
        *score_out = 0.0f;
        return 0.0f;
    }
    float best = 0.0f;
    const uint32_t want_child = child ? ITEM_CHILD : 0u;
    for (uint32_t i = 0; i < list->count; ++i) {
        const VobItem* item = &list->items[i];
        if (item->flags & ITEM_MOTION) continue;
        if ((item->flags & ITEM_CHILD) != want_child) continue;
        if (((ref->flags ^ item->flags) & ITEM_FINGER3D) != 0) continue;
        const float ov = Overlap(ref, item, mode | 2);
        // When nothing exceeds 0.4 the outputs keep their old values, so a second search in
        // another mode can fail without erasing what the first one found. The 0.01 added to the
        // score keeps a match with score 0 distinct from no match, which callers test as below
        // 0.0001.
        if (ov > 0.4f && ov > best) {
            best = ov;
            *score_out = ItemScore(item) + 0.01f;
            *index_out = i;
        }
    }
    return best;
}

int32_t VobTracking(VobItemList* history, VobItemList* current, Vob* vob) {
    const uint64_t now = current->timestamp;
    // Block matching needs both images at one size; otherwise nothing matches.
    uint8_t *prev_copy = nullptr, *cur_copy = nullptr;
    const uint8_t* prev_pixels = nullptr;
    const uint8_t* cur_pixels = nullptr;
    int W = 0, H = 0;
    bool images_ready = false;
    const uint32_t history_count = history->count;
    for (uint32_t n = 0; n < history_count; ++n) {
        VobItem* h = &history->items[n];
        if (!IsPoseItem(h)) continue;
        const int32_t child = (h->flags & ITEM_CHILD) ? 1 : 0;
        float score = 0.0f;
        uint32_t index = UINT32_MAX;
        const float ov = BestOverlap(h, current, 0, child, &score, &index);
        if (ov < 0.5f) BestOverlap(h, current, 1, child, &score, &index);
        const float m = GetBalancedMinRect(vob, h);

        // The index stays UINT32_MAX until a search succeeds, so the range test guards the access.
        if (score >= m && index < current->count) {
            Confirm(&current->items[index], h);
            continue;
        }
        // Young and weak items are not worth block matching: with m = 1, a score of 2.5 is given
        // up at age 2 but carried on at age 3.
        if (h->age <= 2 && ItemScore(h) < 3.0f * m) continue;

        VobItem t;
        CopyVobItem(&t, h);
        if (h->last_seen > h->prev_seen) {
            // The last displacement is scaled to the time now elapsed: 10 pixels over 40 ms,
            // looked at 80 ms later, gives r = 2 and a predicted 20 pixels.
            const float r = static_cast<float>(now - h->last_seen) /
                            static_cast<float>(h->last_seen - h->prev_seen);
            t.dx = h->dx * r;
            t.dy = h->dy * r;
        } else {
            h->last_seen = h->prev_seen;
        }

        if (!images_ready) {
            // Set before the attempt, so the images are prepared at most once per call, on first
            // need, and a failure is not retried for every item.
            images_ready = true;
            const IplImage *pi = vob->prev_image, *ci = vob->image;
            if (pi && ci && pi->width == ci->width && pi->height == ci->height) {
                prev_pixels = PackedPixels(pi, &prev_copy);
                cur_pixels = PackedPixels(ci, &cur_copy);
                W = pi->width, H = pi->height;
            }
        }
        // Without usable pixels the error stays huge and fails each threshold, so only strong
        // overlaps carry an identity on. A negative result is treated the same way.
        float err = 1e10f;
        if (prev_pixels && cur_pixels) {
            const int r = ObjectBMA(vob, h, &t, prev_pixels, cur_pixels, W, H, nullptr, &err);
            // On an error the current list keeps the changes made so far, and the final weak-item
            // pass is skipped.
            if (r < 0) {
                std::free(prev_copy);
                std::free(cur_copy);
                return r;
            }
            if (err < 0.0f) err = 1e10f;
        }

        float threshold = 0.1f;
        // The child test comes first, so an item that is both child and parent gets the strict
        // 0.05.
        if (h->flags & ITEM_CHILD)
            threshold = 0.05f;
        else if (HasChildIn(history, h))
            threshold = 0.2f;

        if (score < 0.0001f) {  // nothing there: coast
            // The limit is checked against the time already coasted, before this frame's gap is
            // added.
            if (h->coast_time > kMaxCoastTime || !(err < threshold)) continue;
            t.age += 1;
            t.flags &= ~ITEM_NEW;
            t.prev_seen = h->last_seen;
            t.coast_time = h->coast_time + (now - h->last_seen);
            for (int s = 0; s < kMaxDetectorSlots; ++s) t.scores[s] *= 0.5f;
            RaiseToMinimum(vob, &t);
            // When the current list is full the coasting item is lost without an error. Once
            // appended, it is also a candidate for the history items still to come.
            if (current->count < kCurrentItemCapacity) {
                t.flags |= ITEM_TRACKED;
                CopyVobItem(&current->items[current->count++], &t);
            }
        } else if (err < threshold && index < current->count) {  // weak match
            VobItem* q = &current->items[index];
            // Unlike Confirm, a weak match adds to the coast time instead of clearing it, so a
            // later spell of coasting ends sooner.
            q->coast_time = h->coast_time + (now - h->last_seen);
            q->age = h->age + 1;
            TakeIdentity(q, h);
            q->flags = (q->flags & ~ITEM_NEW) | ITEM_TRACKED;
            q->dx = t.dx;
            q->dy = t.dy;
            // Half of the old score supports the weak detection: 0.8 now and 3.0 before give 2.3.
            for (int s = 0; s < kMaxDetectorSlots; ++s) q->scores[s] += 0.5f * h->scores[s];
            RaiseToMinimum(vob, q);
        }
    }
    std::free(prev_copy);
    std::free(cur_copy);
    DropWeakPoseItems(vob, current);
    return 0;
}

void VobBackTracking(VobItemList* history, VobItemList* current, Vob* vob) {
    for (uint32_t i = 0; i < current->count; ++i) {
        VobItem* q = &current->items[i];
        if (!IsPoseItem(q) || q->uid != 0) continue;
        const int32_t child = (q->flags & ITEM_CHILD) ? 1 : 0;
        float score = 0.0f;
        uint32_t index = UINT32_MAX;
        float ov = BestOverlap(q, history, 0, child, &score, &index);
        if (ov < 0.5f) ov = BestOverlap(q, history, 1, child, &score, &index);
        if (!(ov > 0.001f && index < history->count)) continue;
        // A current item of the same pose that the forward pass gave this
        // identity is the same object, split: it absorbs this one (taking
        // the uid as well would report one id twice). Of another pose the
        // item takes the identity: the inter-pose merge then keeps one of
        // the two, which is how a tracked hand changes its pose.
        VobItem* holder = UidHolder(current, history->items[index].uid, q->pose);
        if (holder) {
            AddScores(holder, q);
            q->flags |= ITEM_MARK;
            continue;
        }
        Confirm(q, &history->items[index]);
    }
    DropWeakPoseItems(vob, current);
}

}  // namespace orbel
