// The per-frame driver. Frame times of one engine never go backwards: the
// host's timestamp is used as given (the engine's own monotonic clock only
// when the host gives 0), and a time that is not later than the previous
// frame's becomes the previous time plus 1 us, so the host's and the
// engine's time bases never mix within one run and differences never wrap.
// At the end of the clock's range the time stays at its largest value
// instead of wrapping to 0.
#include "engine/driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "cascade/pyramid.h"
#include "engine/export_guard.h"
#include "engine/hooks.h"
#include "engine/pose_detect.h"
#include "engine/registrations.h"
#include "toolkit/base/timer.h"
#include "toolkit/geometry/calibration.h"

namespace orbel {

// Frames per second; 0 = no estimate.
float global_fps = 0;

namespace {

// Frame-rate estimator: the last frame time (us, 0 none).
uint64_t ptime = 0;

// Which library produced results in the latest frame call.
int panel_fresh = 0;
int depth_fresh = 0;

const DetectionModes kEngineModes = {TofDetection,    Find3DFinger,
                                     PlanarDetection, UpdateAutoOrientationCounters,
                                     MultiVobDetect,  GetMotionObject};
const DetectionModes* modes = &kEngineModes;

bool SameLayout(const IplImage* a, const IplImage* b) {
    return a->width == b->width && a->height == b->height && a->depth == b->depth &&
           a->nChannels == b->nChannels;
}

// A packed-row copy of the frame (the engine reads rows width x bytes apart).
IplImage* CloneFrame(const IplImage* frame) {
    try {
        return cvCloneImage(frame);
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

void DropHistory(Vob* vob) {
    ClearAllItems(&vob->history);
    FreeMotionEstimationImages();
}

int64_t Elapsed(uint64_t later, uint64_t earlier) {
    return static_cast<int64_t>(later - earlier);
}

uint64_t SaturatingAdd(uint64_t t, uint64_t d) {
    return t > UINT64_MAX - d ? UINT64_MAX : t + d;
}

}  // namespace

void SetDetectionModesForTesting(const DetectionModes* replacement) {
    modes = replacement ? replacement : &kEngineModes;
}

int PanelResultsAreFresh() {
    return panel_fresh;
}

int DepthResultsAreFresh() {
    return depth_fresh;
}

void ResetFrameRateEstimator() {
    ptime = 0;
    global_fps = 0;
    panel_fresh = depth_fresh = 0;
}

void ClearFpsEstimate() {
    global_fps = 0;
}

float Pellan_GetFPS() {
    return global_fps;
}

void VerifyTimestamp(const Vob* vob, uint64_t previous, uint64_t* t) {
    if (!vob || !t || vob->max_camera_fps == 0) return;
    const float period = 1000000.0f / vob->max_camera_fps;
    if (!(period > 0) || !std::isfinite(period)) return;
    if (0.98f * period > static_cast<float>(Elapsed(*t, previous)))
        *t = SaturatingAdd(previous, static_cast<uint64_t>(period));
}

void EstimateFPS(uint64_t t) {
    if (ptime != 0 && t > ptime) {
        const float fps = static_cast<float>(1.0 / (static_cast<double>(t - ptime) * 0.000001));
        global_fps = global_fps == 0 ? fps : (fps + 19 * global_fps) / 20;
    }
    ptime = t;
}

void UpdateHistory(Vob* vob) {
    VobItemList* h = &vob->history;
    const uint32_t n = vob->current.count;
    if (n == 0) {
        h->count = 0;
    } else if (n <= kHistoryItemCapacity) {
        const uint32_t kept = std::min(h->total, kHistoryItemCapacity - n);
        std::memmove(h->items + n, h->items, kept * sizeof(VobItem));
        std::memcpy(h->items, vob->current.items, n * sizeof(VobItem));
        h->count = n;
        h->total = std::min(h->total + n, kHistoryItemCapacity);
    } else {
        std::memcpy(h->items, vob->current.items, kHistoryItemCapacity * sizeof(VobItem));
        h->count = h->total = kHistoryItemCapacity;
    }
    std::swap(vob->image, vob->prev_image);
    vob->current.count = 0;
    h->timestamp = vob->current.timestamp;
}

int UpdateImageStack(IplImage* image, Vob* vob, uint64_t t) {
    if (!image || !image->imageData) return 0;
    // The clone is re-made whenever the frame's size, depth or channel count
    // changes, so frames of different kinds never copy into each other.
    if (vob->image && !SameLayout(vob->image, image)) {
        cvReleaseImage(&vob->image);
        DropHistory(vob);
    }
    if (!vob->image) {
        vob->image = CloneFrame(image);
        if (!vob->image) return kOutOfMemory;
    } else {
        cvCopy(image, vob->image);
    }
    if (vob->prev_image && !SameLayout(vob->prev_image, image)) {
        cvReleaseImage(&vob->prev_image);
        DropHistory(vob);
    }
    vob->current.timestamp = t;
    // The pyramid serves the hand-pose cascades, which read 8-bit frames only.
    if (!AtLeastOneHandPoseDetectorRegistered(vob) || image->depth != IPL_DEPTH_8U ||
        image->nChannels != 1) {
        vob->current.count = 0;
        return 0;
    }
    if (!vob->pyramid) vob->pyramid = vantiroPyramidCalloc();
    if (!vob->pyramid) return kOutOfMemory;
    const int rc = vantiroBuildPyramid(vob->image, std::min(vob->scale_step, vob->child_scale_step),
                                       vob->slot_count, vob->base_angle, vob->pyramid);
    if (rc != 0) return rc;
    vob->current.count = 0;
    return 0;
}

Morva_Error SetupCalibrationParameters(Vob* vob) {
    Morva_CalInt* block = vob->current.calibration;
    if (!block) return MORVA_UNINITIALIZED;
    Morva_Error rc = MORVA_OK;
    if (vob->fx > 0.0001f && vob->fy > 0.0001f) {
        block->flags = 0;
        std::memset(block->K, 0, sizeof(block->K));
        block->K[0] = vob->fx;
        block->K[2] = vob->cx;
        block->K[4] = vob->fy;
        block->K[5] = vob->cy;
        block->K[8] = 1;
    } else {
        // From the fields of view; with none usable the block stays zeroed
        // (the toolkit's refusal is positive, not an error of the frame).
        const float fov[2] = {vob->hfov, vob->vfov};
        const int32_t w = vob->image ? vob->image->width : 0;
        const int32_t h = vob->image ? vob->image->height : 0;
        rc = Morva_SetLinIntCal(w, h, vob->pixel_size, vob->focal_length, fov, block);
        if (rc != MORVA_OK) std::memset(block, 0, sizeof(*block));
        if (rc < 0) return rc;
        if (rc != MORVA_OK) return rc;  // no camera matrix: no lens model either
    }
    bool undistortion = false, distortion = false;
    for (int k = 0; k < 8; ++k) {
        if (std::fabs(vob->lens[k]) > 1e-10f) undistortion = true;
        if (std::fabs(vob->lens[8 + k]) > 1e-10f) distortion = true;
    }
    if (undistortion) {
        std::memcpy(block->lens2, vob->lens, sizeof(block->lens2));
        block->flags |= MORVA_CAL_LENS2;
    }
    if (distortion) {
        std::memcpy(block->lens1, vob->lens + 8, sizeof(block->lens1));
        block->flags |= MORVA_CAL_LENS1;
    }
    return rc;
}

void NoMotionIfPoseDetected(Vob* vob) {
    if (!IsAnyPoseDetected(vob)) return;
    for (uint32_t i = 0; i < vob->current.count; ++i) {
        if (vob->current.items[i].flags & ITEM_MOTION) vob->current.items[i].flags |= ITEM_MARK;
    }
    CleanupItems(&vob->current);
}

int32_t Pellan_Detect(IplImage* image, Vob* vob, uint64_t timestamp) {
    if (!image || !image->imageData || !vob) return 0;
    ScopedLock frame(&proc_mutex);
    panel_fresh = depth_fresh = 0;

    const uint64_t previous = vob->current.timestamp;
    uint64_t t = timestamp != 0 ? timestamp : Morva_GetTimeInMicroSec();
    if (previous != 0 && t <= previous) t = SaturatingAdd(previous, 1);

    UpdateHistory(vob);
    // The clamp needs a previous frame.
    if (vob->max_camera_fps != 0 && previous != 0) VerifyTimestamp(vob, vob->history.timestamp, &t);
    EstimateFPS(t);

    if (UpdateImageStack(image, vob, t) != 0) {
        return kOutOfMemory;
    }
    const Morva_Error cal = SetupCalibrationParameters(vob);
    if (cal < 0) {
        return cal;
    }

    const uint64_t now = vob->current.timestamp;
    if (vob->standby_interval != 0 && AtLeastOneValidGestureRegistered(vob) &&
        Elapsed(now, vob->last_processed_time) < static_cast<int64_t>(vob->standby_interval) &&
        Elapsed(now, vob->last_item_time) > static_cast<int64_t>(vob->standby_idle_time)) {
        vob->current.count = 0;
        return kStandbySkipped;
    }
    vob->current.count = 0;
    vob->last_processed_time = now;

    int rc = 0;
    if ((vob->flags & VOB_FLAG_TOF) && IsDetectorRegistered(vob, ORBEL_POSE_DEPTH_FINGER)) {
        rc = modes->tof(vob);
        depth_fresh = rc == 0;
    } else if ((vob->flags & VOB_FLAG_DEPTH_FINGER) &&
               IsDetectorRegistered(vob, ORBEL_POSE_FINGER3D)) {
        rc = modes->finger3d(vob, reinterpret_cast<const uint8_t*>(image->imageData), image->width,
                             image->height, &vob->current);
    } else if (image->depth == IPL_DEPTH_8U) {
        // Hand poses, panels and moving objects are found in 8-bit images
        // only; a depth frame without the depth fingertip runs nothing.
        if (IsDetectorRegistered(vob, ORBEL_POSE_PANEL) ||
            IsDetectorRegistered(vob, ORBEL_POSE_UNKNOWN_PANEL)) {
            rc = modes->planar(vob);
            panel_fresh = rc == 0;
        }
        if (rc >= 0) {
            modes->orientation_counters(vob);
            rc = modes->multi_detect(vob);
        }
        if (rc >= 0 && IsDetectorRegistered(vob, ORBEL_POSE_MOTION) &&
            Elapsed(t, vob->last_pose_time) > static_cast<int64_t>(kMotionAfterPoseUs))
            rc = modes->motion(vob);
    }
    if (rc < 0) {
        return rc;
    }

    if (vob->flags & VOB_FLAG_NO_MOTION_IF_POSE) NoMotionIfPoseDetected(vob);
    if (vob->current.count > 0) vob->last_item_time = now;
    if (IsAnyPoseDetected(vob)) vob->last_pose_time = now;
    return static_cast<int32_t>(vob->current.count);
}

}  // namespace orbel
