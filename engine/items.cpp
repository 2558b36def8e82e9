// Engine items: the uid counter, cleanup, overlap, inhibit bits,
// orientation transforms, metric 3D positions and the minimum-score test.
#include "engine/items.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/calibration_block.h"
#include "engine/pose_tables.h"
#include "engine/vob.h"
#include "toolkit/algebra/linsolve.h"

namespace orbel {

// Keeps item lists consistent and converts box geometry; most functions edit a list or box in
// place. Removal takes two steps: code sets ITEM_MARK on an item and CleanupItems later compacts
// the list, so item indices and pointers held across a cleanup may refer to a different item.
// SetupNewItems ties the parts together: it runs the minimum-score test, draws identities from
// next_uid, then compacts. The orientation helpers and the camera-position code work on boxes
// alone and need no identity.
int32_t next_uid = 1;

// Zero is never handed out, because a uid of 0 means "not set up yet" in SetupNewItems. With the
// counter at 0xFFFFFF the caller gets 0xFFFFFF and 1 is stored; with it at 0 the caller gets 1 and
// 2 is stored.
uint32_t TakeNextUid(int32_t* counter) {
    int32_t uid = *counter;
    if (uid < 1 || uid > kMaxUid) uid = 1;  // a counter outside its range restarts
    *counter = (uid >= kMaxUid) ? 1 : uid + 1;
    return static_cast<uint32_t>(uid);
}

// The time comes from vob->current even when `list` is another list. Items that already have a uid
// only get last_seen refreshed, so a repeated call does not renumber them.
void SetupNewItems(Vob* vob, VobItemList* list, uint32_t mask) {
    const uint64_t now = vob->current.timestamp;
    for (uint32_t i = 0; i < list->count; ++i) {
        VobItem* item = &list->items[i];
        if (!(item->flags & mask) || (item->flags & ITEM_MARK)) continue;
        item->last_seen = now;
        if (item->uid != 0) continue;
        // Tested before a uid is drawn, so rejected items use up no identities.
        if (!MinRectCondition(vob, item)) {
            item->flags |= ITEM_MARK;
            continue;
        }
        item->uid = TakeNextUid(&next_uid);
        item->sub_id = 0;
        item->dx = item->dy = 0;
        item->flags = (item->flags & ~ITEM_TRACKED) | ITEM_NEW;
        item->first_seen = item->last_seen = now;
        // Zero tells MotionScale that no interval is known yet.
        item->prev_seen = 0;
    }
    // Compacting only after the loop keeps index i valid; it also drops items that were marked
    // before the call, whatever their mask bits.
    CleanupItems(list);
}

// `kept` never runs ahead of i, so each survivor moves forward over a slot already dealt with. For
// A, B (marked), C, the item C is copied to index 1 and the count becomes 2. `total` is left
// alone.
uint32_t CleanupItems(VobItemList* list) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->items[i].flags & ITEM_MARK) continue;
        if (kept != i) list->items[kept] = list->items[i];
        ++kept;
    }
    list->count = kept;
    return kept;
}

void ClearAllItems(VobItemList* list) {
    list->count = 0;
    list->total = 0;
}

void CopyVobItem(VobItem* destination, const VobItem* source) {
    if (destination != source) std::memcpy(destination, source, sizeof(VobItem));
}

// Only the score vector changes; best_slot is not chosen again from the sums.
void AddScores(VobItem* into, const VobItem* from) {
    for (int s = 0; s < kMaxDetectorSlots; ++s) into->scores[s] += from->scores[s];
}

namespace {

// Signed microseconds from `from` to `to`, as a float.
float TimeDifference(uint64_t to, uint64_t from) {
    // The unsigned difference is made signed before the conversion: to = 100 and from = 150 give
    // -50, not a huge positive value.
    return static_cast<float>(static_cast<int64_t>(to - from));
}

// The motion scale f for predicting a box over the time from a's frame to
// b's, given the interval of the item whose motion is applied. An unknown
// or empty interval counts as one step.
float MotionScale(const VobItem* a, const VobItem* b, const VobItem* mover) {
    // With a seen at 100000, b at 166000 and a mover interval of 33000, f is 2: the last
    // displacement is applied twice.
    if (a->prev_seen == 0 || b->prev_seen == 0) return 1.0f;
    const float interval = TimeDifference(mover->last_seen, mover->prev_seen);
    if (interval == 0.0f) return 1.0f;
    return TimeDifference(b->last_seen, a->last_seen) / interval;
}

// round(v) as a pixel shift; non-finite or absurd values shift nothing.
int32_t PixelShift(float v) {
    if (!std::isfinite(v) || std::fabs(v) > 1.0e6f) return 0;
    return static_cast<int32_t>(std::lround(v));
}

}  // namespace

// Only a local copy of a's box is shifted, so neither item changes. A 5 x 5 box inside a 10 x 10
// one gives 25 / 100 = 0.25 by default and 25 / 25 = 1 with mode bit 1.
float Overlap(const VobItem* a, const VobItem* b, int mode) {
    if ((a->flags & ITEM_MOTION) || (b->flags & ITEM_MOTION)) return 0.0f;
    if ((a->flags & ITEM_CHILD) != (b->flags & ITEM_CHILD)) return 0.0f;
    int32_t box[4] = {a->box[0], a->box[1], a->box[2], a->box[3]};
    if (mode & 2) {
        const float f = MotionScale(a, b, a);
        const int32_t sx = PixelShift(f * a->dx), sy = PixelShift(f * a->dy);
        box[0] += sx, box[2] += sx, box[1] += sy, box[3] += sy;
    }
    if (mode & 4) {
        const float f = MotionScale(a, b, b);
        const int32_t sx = PixelShift(f * b->dx), sy = PixelShift(f * b->dy);
        box[0] += sx, box[2] += sx, box[1] += sy, box[3] += sy;
    }
    // Edges are inclusive, so boxes sharing a single pixel column still overlap, with w = 1.
    if (b->box[0] > box[2] || b->box[2] < box[0] || b->box[1] > box[3] || b->box[3] < box[1])
        return 0.0f;
    const float w =
        static_cast<float>(std::min(box[2], b->box[2]) - std::max(box[0], b->box[0]) + 1);
    const float h =
        static_cast<float>(std::min(box[3], b->box[3]) - std::max(box[1], b->box[1]) + 1);
    // The stored areas are used, not recomputed ones; they must match the boxes for the ratio to
    // stay within 0..1.
    const float divisor = (mode & 1) ? std::min(a->area, b->area) : std::max(a->area, b->area);
    return w * h / divisor;
}

// Sub-kinds 1..16 use bits 0..15, directly below the transition's bit 16; other values change
// nothing. IsInhibitSet must keep the same layout.
void SetInhibit(VobItem* item, int kind, int sub) {
    if (kind == 1 && sub >= 1 && sub <= 16) item->inhibit |= 1u << (sub - 1);
    if (kind == 2) item->inhibit |= 1u << 16;
}

int IsInhibitSet(const VobItem* item, int kind, int sub) {
    if (kind == 1 && sub >= 1 && sub <= 16) return (item->inhibit >> (sub - 1)) & 1u;
    if (kind == 2) return (item->inhibit >> 16) & 1u;
    return 0;
}

int SubClassMatch(uint32_t flags_a, uint32_t flags_b) {
    return ((flags_a ^ flags_b) & ITEM_CHILD) == 0 ? 1 : 0;
}

namespace {
// The position in this table is the index that Index2Ori and Ori2Index exchange, so reordering it
// changes both.
constexpr uint32_t kOrientationOfIndex[6] = {ORI_0,           ORI_0_MIRRORED, ORI_90,
                                             ORI_90_MIRRORED, ORI_45,         ORI_45_MIRRORED};
}  // namespace

uint32_t Index2Ori(int index) {
    return index >= 0 && index < 6 ? kOrientationOfIndex[index] : 0;
}

// Needs an exact match, so a word with two orientation bits set gives 1000 as well.
int Ori2Index(uint32_t bits) {
    const uint32_t ori = bits & kOrientationMask;
    for (int k = 0; k < 6; ++k) {
        if (ori == kOrientationOfIndex[k]) return k;
    }
    return 1000;
}

void TransformBB_Ori2Global(int32_t* x0y0, int32_t* x1y1, uint32_t orientation, int32_t W,
                            int32_t H) {
    // Copied first because the outputs overwrite the inputs. A flip also swaps the two corners to
    // keep x0 <= x1: with W = 640, mirrored x 10..19 becomes 620..629.
    const int32_t x0 = x0y0[0], y0 = x0y0[1], x1 = x1y1[0], y1 = x1y1[1];
    switch (orientation & kOrientationMask) {
        case ORI_0_MIRRORED:
        case ORI_45_MIRRORED:
            x0y0[0] = W - 1 - x1;
            x1y1[0] = W - 1 - x0;
            break;
        case ORI_90:
            x0y0[0] = y0, x0y0[1] = H - 1 - x1;
            x1y1[0] = y1, x1y1[1] = H - 1 - x0;
            break;
        case ORI_90_MIRRORED:
            x0y0[0] = W - 1 - y1, x0y0[1] = H - 1 - x1;
            x1y1[0] = W - 1 - y0, x1y1[1] = H - 1 - x0;
            break;
        default:  // ORI_0, ORI_45: unchanged
            break;
    }
}

void TransformROI_Global2Ori(CvRect* region, uint32_t orientation, int32_t W, int32_t H) {
    const int32_t x = region->x, y = region->y, w = region->width, h = region->height;
    int32_t ow = W, oh = H;  // size of the oriented image
    switch (orientation & kOrientationMask) {
        case ORI_0_MIRRORED:
        case ORI_45_MIRRORED:
            *region = cvRect(W - 1 - x - w, y, w, h);
            break;
        case ORI_90:
            *region = cvRect(H - 1 - y - h, x, h, w);
            ow = H, oh = W;
            break;
        case ORI_90_MIRRORED:
            *region = cvRect(H - 1 - y - h, W - 1 - x - w, h, w);
            ow = H, oh = W;
            break;
        default:
            break;
    }
    // The flipped placement sits one pixel towards the origin, so a region
    // at the far border would start at -1: keep it inside the image.
    const int32_t rx0 = std::max(region->x, 0), ry0 = std::max(region->y, 0);
    // The far edges must be taken before region->x and y are overwritten below. A mirrored
    // full-width region at W = 640 arrives as x = -1, width 640 and leaves as x = 0, width 639.
    const int32_t rx1 = std::min(region->x + region->width, ow);
    const int32_t ry1 = std::min(region->y + region->height, oh);
    region->x = std::min(rx0, ow);
    region->y = std::min(ry0, oh);
    region->width = std::max(rx1 - region->x, 0);
    region->height = std::max(ry1 - region->y, 0);
}

// Half the box width in normalised coordinates, d, corresponds to half the metric width at depth
// Z. With focal length 500, centre (320, 240), a box from x = 370 to 470 centred on y = 240 and a
// width of 80 mm, d = 0.3 - 0.2 = 0.1, Z = 40 / 0.1 = 400 and pos = (80, 0, 400).
Morva_Error BoxCameraPosition(const float K[9], const float box_f[4], float metric_width,
                              float pos[3]) {
    const float mx = 0.5f * (box_f[0] + box_f[2]);
    const float my = 0.5f * (box_f[1] + box_f[3]);
    const float rx = box_f[2], ry = my;
    // Normalised image coordinates of the centre m and of the right edge's
    // midpoint r, solved together: K (u, v, 1) = (px, py, 1) for both.
    const float A[25] = {K[0], K[1], 0,    0,    K[2] - mx,  //
                         K[3], K[4], 0,    0,    K[5] - my,  //
                         0,    0,    K[0], K[1], K[2] - rx,  //
                         0,    0,    K[3], K[4], K[5] - ry,  //
                         0,    0,    0,    0,    1};
    // The last equation fixes the fifth unknown at 1, which lets the constant terms sit in A's
    // last column.
    const float b[5] = {0, 0, 0, 0, 1};
    float s[5];
    const Morva_Error rc = Morva_LinearSystemSimplef(A, s, b, 5);
    if (rc != MORVA_OK) return rc;
    const float d = std::sqrt((s[0] - s[2]) * (s[0] - s[2]) + (s[1] - s[3]) * (s[1] - s[3]));
    // A box without width has no depth: keep the previous position.
    if (!(d > 0.0f) || !std::isfinite(d)) return MORVA_SINGULAR_MATRIX;
    const float Z = 0.5f * metric_width / d;
    pos[0] = s[0] * Z;
    pos[1] = s[1] * Z;
    pos[2] = Z;
    return MORVA_OK;
}

// Stops at the first failure: items before it have new positions, those after it keep their old
// ones.
Morva_Error GetCamera3DPositionsK(VobItemList* list, const float K[9]) {
    Morva_Error result = MORVA_OK;
    for (uint32_t i = 0; i < list->count; ++i) {
        VobItem* item = &list->items[i];
        // One comparison demands ITEM_DETECTED set and ITEM_MARK clear.
        if ((item->flags & (ITEM_DETECTED | ITEM_MARK)) != ITEM_DETECTED) continue;
        result = BoxCameraPosition(K, item->box_f, GetPoseMetricWidth(item->pose), item->pos3d);
        if (result < 0) return result;
    }
    return result;
}

Morva_Error GetCamera3DPositions(VobItemList* list) {
    if (!list->calibration) return MORVA_INVALID_ARGUMENT;
    return GetCamera3DPositionsK(list, CalibrationK(list->calibration));
}

// For pose items, best_slot must be a valid index into vob->slots. A min_score of 4 with a
// balancing factor of 0.5 gives a threshold of 2.
float GetBalancedMinRect(const Vob* vob, const VobItem* item) {
    if (item->flags & (ITEM_MOTION | ITEM_FINGER3D)) return 5.0f;
    return GetBalancingFactor(item->pose) *
           static_cast<float>(vob->slots[item->best_slot].min_score);
}

int MinRectCondition(const Vob* vob, const VobItem* item) {
    if (item->flags & (ITEM_MOTION | ITEM_FINGER3D)) return 1;
    // The 0.01 absorbs rounding in summed scores: 1.995 still passes a threshold of 2.
    return item->scores[item->best_slot] + 0.01f >= GetBalancedMinRect(vob, item) ? 1 : 0;
}

// Only ITEM_MOTION is excluded, so 3D fingertips and items marked but not yet cleaned up count
// too.
int IsAnyPoseDetected(const Vob* vob) {
    for (uint32_t i = 0; i < vob->current.count; ++i) {
        if (!(vob->current.items[i].flags & ITEM_MOTION)) return 1;
    }
    return 0;
}

}  // namespace orbel
