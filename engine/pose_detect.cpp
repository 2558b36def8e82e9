// Hand-pose detection pass: orientation admission, whole-image and child
// job queueing, the run on the worker pool and the detection setters.
#include "engine/pose_detect.h"

#include <algorithm>
#include <cmath>

#include "cascade/pyramid.h"
#include "engine/export_guard.h"
#include "engine/jobs.h"
#include "engine/orbel.h"
#include "engine/parent_queries.h"
#include "engine/pose_tables.h"
#include "engine/rect_processor.h"
#include "engine/vob.h"
#include "engine/worker_pool.h"

namespace orbel {

namespace {

// Gives a writable entry, or null for a code outside the pose range. The functions below treat
// null as a slot that takes no part in the pass.
PoseRegistration* RegistrationOf(Vob* vob, int32_t pose) {
    if (pose < kFirstPoseCode || pose > kLastPoseCode) return nullptr;
    return &vob->registrations[pose - kFirstPoseCode];
}

// Some slot of the pose holds the "_P" variant.
bool ParentVariantExists(const Vob* vob, int32_t pose) {
    for (int32_t i = 0; i < vob->slot_count; ++i)
        if (vob->slots[i].pose == pose && (vob->slots[i].flags & DET_PARENT)) return true;
    return false;
}

// Some registration names the pose as parent with a non-zero count.
bool ChildRegistered(const Vob* vob, int32_t pose) {
    for (int32_t i = 0; i < kPoseCodeCount; ++i) {
        const PoseRegistration& r = vob->registrations[i];
        if (r.parent != pose) continue;
        for (int k = 0; k < 6; ++k)
            if (r.counts[k] != 0) return true;
    }
    return false;
}

// Compares for equality, so `o` must be a single orientation bit and not a mask of several.
bool IsObliqueBit(uint32_t o) {
    return o == ORI_45 || o == ORI_45_MIRRORED;
}

// Whether slot j is searched in orientation k this frame.
bool SlotAdmitted(Vob* vob, int32_t j, int32_t k, int32_t priority) {
    const Detector& det = vob->slots[j];
    const uint32_t o = Index2Ori(k);
    if (!(det.flags & DET_CASCADE)) return false;
    PoseRegistration* r = RegistrationOf(vob, det.pose);
    if (!r) return false;
    if (r->parent != 0) return false;  // children run only inside their parents
    if (r->counts[k] == 0) return false;
    // When a pose has both variants, just one kind runs: DET_PARENT slots while a child is
    // registered, the other slots while none is. Without this both would search the same
    // orientation. A pose that has no DET_PARENT slot skips the test.
    if (ParentVariantExists(vob, det.pose)) {
        const bool child = ChildRegistered(vob, det.pose);
        if (child != ((det.flags & DET_PARENT) != 0)) return false;
    }
    // Oblique slots run only in the two 45 degree orientations, and the other slots only in the
    // remaining ones.
    if (IsObliqueBit(o) != ((det.flags & DET_OBLIQUE) != 0)) return false;

    // An orientation is chosen when it is forced, is the pose's only one, or held the pose in the
    // history. Failing these, it is chosen when the history has the pose in no other orientation
    // and it is the round-robin turn of k. So a pose last seen only in ORI_0 is searched there and
    // in its forced orientations, and the rotation resumes once it is lost.
    bool chosen = false;
    if (r->forced & o)
        chosen = true;
    else if (SingleOriRegistered(vob, det.pose))
        chosen = true;
    else if (FindPoseWithOri(vob, &vob->history, det.pose, o) > 0)
        chosen = true;
    else if (FindPoseWithOri(vob, &vob->history, det.pose, kOrientationMask & ~o) == 0 &&
             k == r->next_orientation)
        chosen = true;
    if (!chosen) return false;
    // With parent priority on, only slots whose pose is a parent seen in this orientation in the
    // previous frame are searched, which holds back the rest.
    if (priority == 1 && !IsActiveParent(vob, j, k)) return false;
    return true;
}

}  // namespace

// A null context or an unknown pose also gives 0, the same answer as for several orientations or
// none.
int32_t SingleOriRegistered(const Vob* vob, int32_t pose) {
    if (!vob || pose < kFirstPoseCode || pose > kLastPoseCode) return 0;
    int n = 0;
    for (int k = 0; k < 6; ++k)
        if (vob->registrations[pose - kFirstPoseCode].counts[k] != 0) ++n;
    return n == 1 ? 1 : 0;
}

double Pellan_ScaleStepFromCode(const Vob* vob, int32_t pose) {
    if (!vob) return kDefaultScaleStep;
    return (pose == ORBEL_POSE_FINGERTIP || pose == ORBEL_POSE_CHILD2) ? vob->child_scale_step : vob->scale_step;
}

void UpdateAutoOrientationCounters(Vob* vob) {
    if (!vob) return;
    for (int32_t i = 0; i < kPoseCodeCount; ++i) {
        PoseRegistration& r = vob->registrations[i];
        int32_t next = r.next_orientation;
        // An out-of-range value is reset first, since a negative one could stay negative through
        // the remainder and index before `counts`.
        if (next < 0 || next > 5) next = 0;
        // The search begins one past the current orientation. With counts in 0 and 4, next goes 0,
        // 4, 0. A single registered orientation is found again at the sixth step, and the step
        // limit ends the loop for a pose that has none.
        for (int step = 0; step < 7; ++step) {
            next = (next + 1) % 6;
            if (r.counts[next] != 0) break;
        }
        r.next_orientation = next;
    }
}

// Pairs each fresh item of the parent pose with each child slot and queues one job per pair. On a
// failed queueing step the jobs already queued stay in the list; MultiVobDetect discards them.
int32_t EarlySubDetect(Vob* vob, const IplImage* image, int32_t parent_pose, uint32_t o) {
    if (!vob || !image) return 0;
    if (o != ORI_0 && o != ORI_0_MIRRORED) return 0;
    const VobItemList& prev = vob->history;
    if (!prev.items) return 0;
    const int32_t W = image->width, H = image->height;
    const bool restricted = (vob->flags & VOB_FLAG_RESTRICTED_TRACKING) != 0;
    for (uint32_t p = 0; p < prev.count && p < kHistoryItemCapacity; ++p) {
        VobItem* P = &prev.items[p];
        // The parent must be detected, with neither ITEM_MARK nor ITEM_CHILD set, so an item found
        // inside another parent does not open regions of its own.
        if ((P->flags & (ITEM_DETECTED | ITEM_MARK | ITEM_CHILD)) != ITEM_DETECTED) continue;
        if (P->pose != parent_pose || !(P->flags & o)) continue;
        for (int32_t j = 0; j < vob->slot_count; ++j) {
            Detector& det = vob->slots[j];
            if (!(det.flags & DET_CASCADE)) continue;
            // Oblique models never run in the upright orientations.
            if (det.flags & DET_OBLIQUE) continue;
            const PoseRegistration* r = RegistrationOf(vob, det.pose);
            if (!r || r->parent != parent_pose) continue;

            int32_t x = 0, y = 0, width = 0, height = 0, min_level = 0, max_level = 0;
            int32_t best = -1;
            // With restricted tracking, a child seen in the previous frame is searched around its
            // own last box. Otherwise the region comes from the parent.
            if (restricted && FindBestPoseWithOri(vob, &prev, det.pose, o, &best) != 0 &&
                best >= 0) {
                const VobItem& B = prev.items[best];
                // The window is twice the box size, centred on the box moved by dx and dy. A box
                // from x 100 to 139 with dx 5 has w 40, so x is 80 + 5 = 85 and the width 80,
                // covering 85 to 164 around the moved box at 105 to 144.
                const int32_t w = B.box[2] - B.box[0] + 1, h = B.box[3] - B.box[1] + 1;
                x = static_cast<int32_t>(std::trunc(B.box[0] - w / 2.0f) + B.dx);
                y = static_cast<int32_t>(std::trunc(B.box[1] - h / 2.0f) + B.dy);
                width = 2 * w;
                height = 2 * h;
                // The level range is widened by one on both sides, so a child that grew or shrank
                // a little since the last frame can still be found.
                min_level = B.level_min - 1;
                max_level = B.level_max + 1;
            } else {
                int32_t origin[2] = {0, 0}, size[2] = {0, 0};
                GetParentRectCoord(vob, P, j, image, origin, size);
                // GetParentRectCoord works from the parent's old position, so the parent's motion
                // is added here.
                x = origin[0] + static_cast<int32_t>(std::roundf(P->dx));
                y = origin[1] + static_cast<int32_t>(std::roundf(P->dy));
                width = size[0];
                height = size[1];
            }
            // Position and size are limited first, then the region is shifted back inside. With W
            // 640, x 600 and width 80 move x to 559. The size must be capped before the shift, or
            // x could become negative.
            x = std::min(std::max(x, 0), W - 1);
            y = std::min(std::max(y, 0), H - 1);
            width = std::min(std::max(width, 0), W - 1);
            height = std::min(std::max(height, 0), H - 1);
            if (x + width >= W) x = W - 1 - width;
            if (y + height >= H) y = H - 1 - height;
            const CvRect region = cvRect(x, y, width, height);
            const int32_t err = QueueJob(vob, P, j, o, &region, min_level, max_level);
            if (err < 0) return err;
            // -1 stands for no explicit minimum size; UpdateMinSizes leaves such slots alone.
            det.min_size = -1;
        }
    }
    return 0;
}

// Workers are readied first, then jobs are queued per orientation, run, joined and handed to
// RectProcessor. Each failure after queueing has begun empties the job list before returning, so
// no job of a failed pass is left behind.
int32_t MultiVobDetect(Vob* vob) {
    if (!vob) return MORVA_INVALID_ARGUMENT;
    int32_t err = AllocateWorkers(vob);
    if (err) return err;
    const uint32_t n = SetupThreads(vob);
    ResetJobList();

    // Only 8-bit one-channel frames with a pyramid are scanned; otherwise the
    // pass queues nothing and post-processes the empty list.
    const IplImage* image = vob->image;
    const bool scannable = image && vob->pyramid && image->depth == IPL_DEPTH_8U &&
                           image->nChannels == 1;
    for (int32_t k = 0; scannable && k < 6; ++k) {
        const uint32_t o = Index2Ori(k);
        // An orientation in which no slot's pose has a count is skipped before the costlier
        // admission tests.
        bool any = false;
        for (int32_t j = 0; j < vob->slot_count && !any; ++j) {
            const PoseRegistration* r = RegistrationOf(vob, vob->slots[j].pose);
            any = r && r->counts[k] != 0;
        }
        if (!any) continue;
        const int32_t priority =
            (vob->flags & VOB_FLAG_PARENT_PRIORITY) ? ParentPriority(vob) : 0;
        for (int32_t j = 0; j < vob->slot_count; ++j) {
            if (!SlotAdmitted(vob, j, k, priority)) continue;
            err = QueueJob(vob, nullptr, j, o, nullptr, 0, 0);
            if (err < 0) {
                ResetJobList();  // discard what was queued, regions included
                return err;
            }
            // Child jobs need both a parent slot that was itself admitted and the tracking flag.
            // EarlySubDetect returns 0 at once for orientations that are not upright.
            if (IsParent(vob, j, k) && (vob->flags & VOB_FLAG_TRACKING)) {
                err = EarlySubDetect(vob, vob->image, vob->slots[j].pose, o);
                if (err < 0) {
                    ResetJobList();
                    return err;
                }
            }
        }
    }
    // The pyramid is refreshed only when there is something to scan, and before ProcessJobs, so
    // that the jobs run on the levels of the current frame.
    if (JobListNotEmpty()) {
        vantiroUpdatePyramidLevels(vob->image, vob->pyramid);
        err = SplitLargeJobs(static_cast<int32_t>(n));
        if (err < 0) {
            ResetJobList();
            return err;
        }
        err = ProcessJobs();
        if (err < 0) {
            ResetJobList();
            return err;
        }
        // The workers must have finished before their hits are joined, and the join must precede
        // RectProcessor.
        WaitThreads(n);
        err = JoinJobHits(vob);
        if (err < 0) {
            ResetJobList();
            return err;
        }
    }
    return RectProcessor(vob);
}

// Setters.

int32_t Pellan_SetScaleStep(Vob* vob, double step, int32_t power) {
    if (!vob) return 1;
    // Step 0 with power 0 restores the default for both steps; it is tested first because the
    // range check below would refuse it.
    if (step == 0.0 && power == 0) {
        vob->scale_step = vob->child_scale_step = kDefaultScaleStep;
        return 0;
    }
    // The range test is written as a negation so that a NaN step is refused too.
    if (!(step >= 1.1 && step <= 2.1) || power < 1 || power > 3) return 1;
    vob->scale_step = step;
    // Child poses get the step raised to `power`: 1.2 with power 2 gives 1.44, with power 3 it
    // gives 1.728.
    vob->child_scale_step = power == 1 ? step : std::pow(step, power);
    return 0;
}

int32_t Pellan_SetBaseAngle(Vob* vob, float degrees) {
    if (!vob || !std::isfinite(degrees)) return 1;
    // Into (-180, 180]: whole turns off, then the remaining half turn, so the
    // pyramid turns to the same direction as asked.
    float folded = std::fmod(degrees, 360.0f);
    // fmod keeps the sign of its input, so the value lies between -360 and 360 and one correction
    // is enough: 270 becomes -90, and -180 becomes 180.
    if (folded > 180.0f) folded -= 360.0f;
    if (folded <= -180.0f) folded += 360.0f;
    vob->base_angle = folded;
    return 0;
}

int32_t Pellan_ForceOrientations(Vob* vob, int32_t pose, int32_t set, uint32_t mask) {
    if (!vob) return 1;
    for (int32_t code = kFirstPoseCode; code <= kLastPoseCode; ++code) {
        // Pose 0 addresses all poses. A code outside the range matches none, changes nothing and
        // still returns 0, so the exported function checks the code beforehand.
        if (pose != 0 && code != pose) continue;
        PoseRegistration& r = vob->registrations[code - kFirstPoseCode];
        r.forced = set ? (r.forced | mask) : (r.forced & ~mask);
    }
    return 0;
}

// Returns the context it was given, not a status. A non-finite factor leaves the old value in
// place, while zero or a negative one restores the default.
Vob* SetMinSizeFactor(Vob* vob, float factor) {
    if (!vob || !std::isfinite(factor)) return vob;
    vob->search_size_factor = factor > 0.0f ? factor : kDefaultSearchSizeFactor;
    return vob;
}

void UpdateMinSizes(Vob* vob, const IplImage* old_image, const IplImage* new_image) {
    if (!vob || !old_image || !new_image) return;
    // The shorter side of the old image decides, and the same side is then read from both images.
    // Going from 640 x 480 to 320 x 240, a minimum size of 48 becomes 48 / 480 * 240 = 24.
    const bool by_height = old_image->height < old_image->width;
    const float d_old = static_cast<float>(by_height ? old_image->height : old_image->width);
    const float d_new = static_cast<float>(by_height ? new_image->height : new_image->width);
    if (d_old <= 0.0f) return;
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        Detector& det = vob->slots[i];
        // -1 must not be scaled: at a quarter of the size it would round to 0 and lose its
        // meaning.
        if (!(det.flags & DET_CASCADE) || det.min_size == -1) continue;
        det.min_size = static_cast<int32_t>(std::roundf(det.min_size / d_old * d_new));
    }
}

}  // namespace orbel

// Exported settings of the detection pass. Each runs under the export guard
// (registration lock, then frame lock), so a setting made on another thread
// waits for the frame in progress and takes effect from the next frame.
using orbel::ExportGuard;
using orbel::GuardedCall;
using orbel::global_vob;

extern "C" {

// global_vob is read inside the guard, and the setter turns a null context into 1.
int32_t orbel_set_scale_step(double step, int32_t power) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        return orbel::Pellan_SetScaleStep(global_vob, step, power);
    });
}

int32_t orbel_set_sensitivity(uint32_t value) {
    if (value > 9) return 1;
    return GuardedCall(1, [&] {
        ExportGuard guard;
        if (!global_vob) return 1;
        // Maps 0 to 9 onto 0 to 14 with integer division: 1 gives 1, 5 gives 70 / 9 = 7, and 9
        // gives 14.
        orbel::Pellan_SetGlobalSensitivity(global_vob, static_cast<int32_t>(14 * value / 9));
        return 0;
    });
}

int32_t orbel_set_base_angle(float degrees) {
    return GuardedCall(1, [&] {
        ExportGuard guard;
        return orbel::Pellan_SetBaseAngle(global_vob, degrees);
    });
}

int32_t orbel_set_forced_orientations_mask(int32_t pose, uint32_t mask, int32_t set) {
    // Refused here because the setter would report success for an unknown code. Pose 0 passes and
    // means all poses.
    if (pose != 0 && (pose < orbel::kFirstPoseCode || pose > orbel::kLastPoseCode)) return 1;
    return GuardedCall(1, [&] {
        ExportGuard guard;
        return orbel::Pellan_ForceOrientations(global_vob, pose, set, mask);
    });
}

int32_t orbel_set_search_size_factor(float factor) {
    // An infinite or NaN factor has no window size; zero and negative
    // factors restore the default, and every finite one is kept within the
    // model's window and the frame when a job derives its minimum size.
    if (!std::isfinite(factor)) return 1;
    return GuardedCall(1, [&] {
        ExportGuard guard;
        // SetMinSizeFactor returns the context and no status, so the null case has to be answered
        // here.
        if (!global_vob) return 1;
        orbel::SetMinSizeFactor(global_vob, factor);
        return 0;
    });
}

}  // extern "C"
