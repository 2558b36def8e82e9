// Detections into raw items: the single-scale run of one job on a worker
// and the geometry from the oriented, rotated level back to the upright
// frame.
#include "engine/hits_to_items.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "cascade/detect_job.h"
#include "engine/jobs.h"
#include "engine/pose_tables.h"
#include "engine/vob.h"
#include "engine/worker_pool.h"

namespace orbel {

namespace {

constexpr int32_t kHitsOutOfMemory = -12;
// Atomic because jobs running on several worker threads may take from it at the same time.
std::atomic<int> hit_buffer_failures{0};  // test hook

// Takes one pending failure, if there is one. A failed exchange reloads left, so the loop tries
// again with the current value and two pending failures hit exactly two callers, however many ask
// at once.
bool TakeHitBufferFailure() {
    int left = hit_buffer_failures.load();
    while (left > 0 && !hit_buffer_failures.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}
constexpr float kPi = 3.14159265358979f;

// Only quarter turns swap width and height; the 45 degree orientations keep the upright frame's
// size.
bool IsTransposed(uint32_t o) {
    return o == ORI_90 || o == ORI_90_MIRRORED;
}

// In-plane angle (radians) and direction of an orientation.
void OrientationAngle(uint32_t o, float* angle, float* direction) {
    // A mirrored orientation reflects the angle and reverses the direction: ORI_45_MIRRORED gives
    // 3/4 pi and -1, ORI_0_MIRRORED gives pi and -1.
    float a = 0.0f;
    if (o == ORI_90 || o == ORI_90_MIRRORED) a = kPi / 2;
    if (o == ORI_45 || o == ORI_45_MIRRORED) a = kPi / 4;
    const bool mirrored = o == ORI_0_MIRRORED || o == ORI_90_MIRRORED || o == ORI_45_MIRRORED;
    *angle = mirrored ? kPi - a : a;
    *direction = mirrored ? -1.0f : 1.0f;
}

}  // namespace

void FailJobHitBuffersForTesting(int n) {
    hit_buffer_failures = n > 0 ? n : 0;
}

// Detectors of the same pose share the score entry of the first slot holding that pose. With poses
// 7, 9, 7 in slots 0 to 2, slot 2 scores into entry 0 and slot 1 into its own. The slot must be a
// valid index.
int32_t ScoreSlotOf(const Vob* vob, int32_t slot) {
    for (int32_t i = 0; i < slot; ++i)
        if (vob->slots[i].pose == vob->slots[slot].pose) return i;
    return slot;
}

// Runs one job on the calling worker and leaves the items in the job. The return value is the
// number of raw hits, which can exceed job->hit_count because hits may be capped or dropped on
// conversion.
int32_t SingleResVobDetect(WorkerData* self) {
    if (!self || !self->job) return 0;
    Job* job = self->job;
    Vob* vob = job->vob;
    int32_t count = 0;
    CvSeq* hits = nullptr;
    // Cleared at the start and not at the end, since the hits live in this storage until they have
    // been converted below.
    if (self->storage) cvClearMemStorage(self->storage);
    if (vob && job->slot >= 0 && job->slot < vob->slot_count && self->storage) {
        const Detector& det = vob->slots[job->slot];
        // Each worker uses the classifier instance at its own index, so parallel scans do not
        // share one. Without a matching instance the job simply has no hits; that is not an error.
        CascadeClassifier* instance = (det.flags & DET_CASCADE) && det.classifiers &&
                                              self->index >= 0 && self->index < vob->cpu_count
                                          ? det.classifiers[self->index]
                                          : nullptr;
        if (instance) {
            int32_t status = 0;
            // A row_end of 0 or less means no lower limit, so the scan gets the largest integer as
            // its end.
            hits = vantiroSingleDetectRows(instance, &job->image, self->storage, job->scale,
                                           job->row_begin,
                                           job->row_end > 0 ? job->row_end : INT32_MAX, &status);
            // A scan that ran out of memory lost hits: the frame must fail,
            // not report what was found before.
            if (!hits && status < 0) job->hit_error = status;
        }
    }
    // The region is the job's own, released whatever the scan gave.
    ReleaseJobRegion(job);
    ReleaseJobHits(job);
    if (hits && hits->total > 0) {
        // Into the job's own buffer: the host thread joins the buffers in
        // queue order, so no item's place depends on which worker was first.
        const uint32_t room = std::min<uint32_t>(static_cast<uint32_t>(hits->total),
                                                 kCurrentItemCapacity);
        // Plain malloc is enough: HitsToItems zeroes each item before filling it, and only the
        // first hit_count entries count as written.
        job->hits = TakeHitBufferFailure()
                        ? nullptr
                        : static_cast<VobItem*>(std::malloc(room * sizeof(VobItem)));
        if (!job->hits) {
            job->hit_error = kHitsOutOfMemory;
        } else {
            const int32_t origin[2] = {job->roi_x, job->roi_y};
            job->hit_count = HitsToItems(vob, hits, origin, job->orientation, job->parent,
                                         ScoreSlotOf(vob, job->slot), job->slot, job->level,
                                         job->angle, job->hits, room);
        }
        count = hits->total;
    }
    return count;
}

Vob* SetDetectedItems(Vob* vob, CvSeq* hits, const int32_t* origin, uint32_t orientation,
                      VobItem* parent, int32_t score_slot, int32_t slot, int32_t level,
                      float angle) {
    if (!vob || !vob->current.items || vob->current.count >= kCurrentItemCapacity) return vob;
    // Appends behind the items already there and passes the remaining room as the capacity, so the
    // list cannot run past its end.
    vob->current.count += HitsToItems(vob, hits, origin, orientation, parent, score_slot, slot,
                                      level, angle, vob->current.items + vob->current.count,
                                      kCurrentItemCapacity - vob->current.count);
    return vob;
}

// Works in three steps per hit: clip the box to the oriented image, turn it if the level was
// rotated, and map it back to the upright frame. Returns the number of items written, which lie
// without gaps from out[0].
uint32_t HitsToItems(const Vob* vob, CvSeq* hits, const int32_t* origin, uint32_t orientation,
                     const VobItem* parent, int32_t score_slot, int32_t slot, int32_t level,
                     float angle, VobItem* out, uint32_t capacity) {
    if (!vob || !hits || !origin || !vob->image || !out) return 0;
    if (slot < 0 || slot >= vob->slot_count || score_slot < 0 || score_slot >= kMaxDetectorSlots)
        return 0;
    uint32_t count = 0;
    const int32_t W = vob->image->width, H = vob->image->height;
    // The hits are in oriented coordinates, so for a 640 x 480 frame in a quarter turn the limits
    // are 480 x 640.
    const int32_t ow = IsTransposed(orientation) ? H : W;
    const int32_t oh = IsTransposed(orientation) ? W : H;
    const int32_t pose = vob->slots[slot].pose;
    float item_angle, direction;
    OrientationAngle(orientation, &item_angle, &direction);

    CvSeqReader reader;
    cvStartReadSeq(hits, &reader, 0);
    for (int i = 0; i < hits->total; ++i) {
        noctil_hit_t hit;
        std::memcpy(&hit, reader.ptr, sizeof(hit));
        // The reader moves on before any test can skip the hit; otherwise a dropped hit would be
        // read again.
        CV_NEXT_SEQ_ELEM(hits->elem_size, reader);
        if (count >= capacity) break;

        // Added in 64 bits so that a large hit position plus the origin cannot overflow.
        int64_t x = static_cast<int64_t>(hit.x) + origin[0];
        int64_t y = static_cast<int64_t>(hit.y) + origin[1];
        x = std::min<int64_t>(std::max<int64_t>(x, 0), ow - 1);
        y = std::min<int64_t>(std::max<int64_t>(y, 0), oh - 1);
        // The size is cut to what remains right of the clamped corner. With ow = 640, a hit at x =
        // 600 with width 80 keeps 39 and covers columns 600 .. 638; one starting at column 639
        // keeps 0 and is dropped.
        const int64_t w = std::min<int64_t>(std::max<int64_t>(hit.width, 0), ow - 1 - x);
        const int64_t h = std::min<int64_t>(std::max<int64_t>(hit.height, 0), oh - 1 - y);
        if (w == 0 || h == 0) continue;

        VobItem* item = &out[count];
        std::memset(item, 0, sizeof(*item));
        item->box[0] = static_cast<int32_t>(x);
        item->box[1] = static_cast<int32_t>(y);
        item->box[2] = static_cast<int32_t>(std::min<int64_t>(x + w - 1, ow - 1));
        item->box[3] = static_cast<int32_t>(std::min<int64_t>(y + h - 1, oh - 1));
        // Taken before the turn below, so an edge clipped there does not change the area. The
        // multiplication is done in float to stay clear of integer overflow.
        item->area = static_cast<float>(item->box[2] - item->box[0] + 1) *
                     static_cast<float>(item->box[3] - item->box[1] + 1);
        item->stages = static_cast<float>(hit.level);
        item->level = static_cast<float>(level);
        item->level_min = item->level_max = level;
        // A weight that is not finite becomes 0, so it cannot upset later comparisons; the others
        // are held to 0 .. 5.
        item->weight = std::isfinite(hit.weight) ? std::min(std::max(hit.weight, 0.0f), 5.0f) : 0.0f;
        item->best_slot = score_slot;
        item->pose = pose;
        // Only the shared entry of the pose is set, and the memset left the others at 0. The slot
        // itself serves only to find the pose.
        item->scores[score_slot] = GetBalancingFactor(pose);
        if (parent) {
            item->flags |= ITEM_CHILD;
            // The parent is recorded by its identifiers and not by address, so the item does not
            // depend on where the parent is stored.
            item->parent_uid = parent->uid;
            item->parent_sub_id = parent->sub_id;
        }
        item->flags |= orientation | ITEM_DETECTED;
        item->angle = item_angle;
        item->direction = direction;
        for (int k = 0; k < 4; ++k) item->box_f[k] = static_cast<float>(item->box[k]);

        // Angles are in degrees. Nearly zero ones skip the turn, which keeps the integer box free
        // of rounding.
        if (std::fabs(angle) > 0.001f) {
            // Turn the centre about the oriented image centre; the size stays.
            const float a = angle * kPi / 180.0f;
            const float cx0 = ow / 2.0f, cy0 = oh / 2.0f;
            const float dx = (item->box_f[0] + item->box_f[2]) / 2 - cx0;
            const float dy = (item->box_f[1] + item->box_f[3]) / 2 - cy0;
            const float hw = (item->box_f[2] - item->box_f[0]) / 2;
            const float hh = (item->box_f[3] - item->box_f[1]) / 2;
            // In a 640 x 480 image, a centre at (420, 240) turned by 90 degrees has dx = 100, dy =
            // 0 and lands at (320, 340).
            const float X = cx0 + dx * std::cos(a) - dy * std::sin(a);
            const float Y = cy0 + dx * std::sin(a) + dy * std::cos(a);
            const float xmax = static_cast<float>(ow - 1), ymax = static_cast<float>(oh - 1);
            // Each edge is clamped by itself, so a box turned partly out of the image shrinks at
            // the border instead of shifting.
            item->box_f[0] = std::min(std::max(X - hw, 0.0f), xmax);
            item->box_f[1] = std::min(std::max(Y - hh, 0.0f), ymax);
            item->box_f[2] = std::min(std::max(X + hw, 0.0f), xmax);
            item->box_f[3] = std::min(std::max(Y + hh, 0.0f), ymax);
            // The integer box must be refreshed here, because the mapping below works on it and
            // not on box_f. The values are not negative, so the cast rounds down.
            for (int k = 0; k < 4; ++k) item->box[k] = static_cast<int32_t>(item->box_f[k]);
        }
        TransformBB_Ori2Global(&item->box[0], &item->box[2], orientation, W, H);
        // Copied back after the mapping so that both forms of the box describe the same upright
        // pixels; any fraction left from the turn is gone.
        for (int k = 0; k < 4; ++k) item->box_f[k] = static_cast<float>(item->box[k]);
        ++count;
    }
    return count;
}

}  // namespace orbel
