/*
 * Owns the panel library's two frames, its undistortion state and the table of stage functions,
 * and takes each camera image through those stages. Brenn_InitDetection builds the frames, then
 * the formats and the workers, and unwinds all of it when a step fails; Brenn_CloseDetection
 * releases the same set. In between, Brenn_FindPlanars writes to the work frame and reads the
 * previous one. It exchanges just the caller's handles, so FrameA and FrameB keep their frames
 * whichever role each plays. This state is module-wide and not locked here, so start, frame calls
 * and close must follow one another.
 */
#include "planar/detection.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "planar/frames.h"
#include "planar/labelling.h"
#include "planar/pool.h"
#include "planar/segmentation.h"
#include "planar/stages.h"
#include "toolkit/base/error.h"
#include "toolkit/base/timer.h"
#include "toolkit/geometry/pixel_convert.h"
#include "toolkit/regions/labelling.h"

namespace orbel {

DetectionFrame* FrameA = nullptr;
DetectionFrame* FrameB = nullptr;

namespace {

const PlanarStages kModuleStages = {FindMarkers, FindFiducials, FindPanels, FindFingers};
const PlanarStages* stages = &kModuleStages;

Morva_RectifyLut* rectify_lut = nullptr;
uint8_t* rectify_buffer = nullptr;

// The table's contents go before the struct that holds them. Both pointers return to null because
// Rectify allocates only when it finds null, and the next start may use another image size.
void FreeRectification() {
    if (rectify_lut) {
        Morva_FreeRectifyLut(rectify_lut);
        std::free(rectify_lut);
        rectify_lut = nullptr;
    }
    std::free(rectify_buffer);
    rectify_buffer = nullptr;
}

// Every stage's buffers, the format cache, the rectification and the
// labelling tables (the next labelling of any library re-creates them).
void FreeStageBuffers() {
    // Both callers destroy the worker pool before they come here, so no worker is left running
    // when the buffers go.
    FreeFiducialAllocs();
    FreeChildAllocs();
    Morva_Reglabel_Free();
    FreeFingerAllocs();
    FreeMarkerAllocs();
    FreeSegmentationAllocs();
    FreeGroupAllocs();
    Brenn_ClearFormatCache();
    FreeRectification();
}

// Fills every slot, used or not, so a panel or marker found later already has its planes.
void SetClipPlanes(DetectionFrame* f, float near, float far) {
    for (int32_t i = 0; i < kMaxPlanars; ++i) {
        f->panels[i].near = near, f->panels[i].far = far;
        f->markers[i].near = near, f->markers[i].far = far;
    }
}

// Undistorts the work image through the frame's lens model 1.
int32_t Rectify(DetectionFrame* work) {
    if (!rectify_lut) {
        // Zeroed, so the builder meets an empty table on the first call.
        rectify_lut = static_cast<Morva_RectifyLut*>(std::calloc(1, sizeof(Morva_RectifyLut)));
        if (!rectify_lut) return Morva_SystemError(errno);
    }
    const size_t n = static_cast<size_t>(work->width) * work->height;
    // Allocated once, at one byte per pixel. This holds because both frames have the same size
    // until close frees the buffer.
    if (!rectify_buffer) {
        rectify_buffer = static_cast<uint8_t*>(std::calloc(n, 1));
        if (!rectify_buffer) return Morva_SystemError(errno);
    }
    const int32_t rc = Morva_BuildRectifyLut(work->width, work->height, work->width, work->height,
                                             &work->calibration, rectify_lut);
    if (rc < 0) return rc;
    if (!rectify_lut->valid) return rc;  // no lens model: the image stays as it is
    Morva_RectifyImage8(work->image, work->width, work->height, 1, rectify_lut, rectify_buffer);
    // The swap also exchanges ownership: the frame keeps the rectified buffer, and its old image
    // becomes the next call's target. Either may end in std::free, so frame images must come from
    // the malloc family.
    std::swap(work->image, rectify_buffer);
    return rc;
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use.
void SetPlanarStagesForTesting(const PlanarStages* s) {
    stages = s ? s : &kModuleStages;
}

int32_t Brenn_InitDetection(int32_t width, int32_t height, const Morva_CalInt* calibration,
                            float near, float far, int32_t threads, int32_t populate,
                            DetectionFrame** frame_a, DetectionFrame** frame_b) {
    if (FrameA || FrameB) return MORVA_INVALID_ARGUMENT;
    if (!frame_a || !frame_b || frame_a == frame_b) return MORVA_INVALID_ARGUMENT;
    int32_t rc = Brenn_AllocFrame(width, height, &FrameA);
    if (rc == 0) rc = Brenn_AllocFrame(width, height, &FrameB);
    if (rc == 0) {
        if (populate == 1) PopulateInitialFormatCache();
        CreateMarkerFormats();
        rc = Brenn_SetupThreads(threads);
    }
    if (rc != 0) {
        // Leave nothing behind, so that a later start can succeed.
        Brenn_FreeFrame(&FrameA);
        Brenn_FreeFrame(&FrameB);
        // The pool exists only if the failure came late enough, hence the test.
        if (brenn_workers_data) Brenn_DestroyThreads();
        FreeStageBuffers();
        return rc;
    }
    UpdateCalibration(calibration, FrameA);
    UpdateCalibration(calibration, FrameB);
    SetClipPlanes(FrameA, near, far);
    SetClipPlanes(FrameB, near, far);
    *frame_a = FrameA;
    *frame_b = FrameB;
    AdaptMinMaxFidArea(FrameA, FrameB);
    AdaptMinMaxMkrArea(FrameA, FrameB);
    valid_integral = 0;
    return rc;
}

int32_t Brenn_CloseDetection() {
    // The caller's own handles still hold the old addresses after this call and must not be used
    // again.
    if (!FrameA || !FrameB) return MORVA_INVALID_ARGUMENT;
    Brenn_FreeFrame(&FrameA);
    Brenn_FreeFrame(&FrameB);
    // A pool failure is kept for the return value, so the buffers below are released in either
    // case.
    const int32_t rc = brenn_workers_data ? Brenn_DestroyThreads() : 0;
    FreeStageBuffers();
    return rc < 0 ? rc : 0;
}

int32_t Brenn_FindPlanars(DetectionFrame** newest, DetectionFrame** work, uint64_t timestamp,
                          uint32_t flags, int32_t* uid_counter) {
    if (!newest || !work || !*newest || !*work || *newest == *work || !uid_counter)
        return MORVA_INVALID_ARGUMENT;
    DetectionFrame* w = *work;
    DetectionFrame* prev = *newest;
    if (w->width != prev->width || w->height != prev->height) return MORVA_INVALID_ARGUMENT;
    Brenn_ResetFrame(w);
    int32_t result = 0;
    if (flags & FIND_UNDISTORT) {
        result = Rectify(w);
        if (result < 0) return result;
    }
    valid_integral = 0;

    // Equal timestamps are accepted; 0 or an earlier one takes the clock.
    w->timestamp = (timestamp != 0 && timestamp >= prev->timestamp) ? timestamp : Morva_GetTimeInMicroSec();

    if (flags & FIND_MARKERS) {
        result = stages->find_markers(w, prev, flags, uid_counter);
        if (result < 0) return result;
    }
    if (flags & FIND_PANELS) {
        int32_t predictive = 0, candidates = 0;
        result = stages->find_fiducials(w, prev, flags, &predictive, kFiducialClasses, &candidates);
        if (result < 0) return result;
        result = stages->find_panels(w, prev, flags, uid_counter);
        if (result < 0) return result;
        if (flags & FIND_FINGERS) {
            // The count is capped because the record arrays are walked only up to kMaxPlanars.
            const int32_t n = w->panel_count < kMaxPlanars ? w->panel_count : kMaxPlanars;
            for (int32_t i = 0; i < n; ++i) {
                const PlanarRecord* before = nullptr;
                const int32_t m = prev->panel_count < kMaxPlanars ? prev->panel_count : kMaxPlanars;
                // Stops at the first panel with the same uid. A panel that is new in this frame
                // leaves before null.
                for (int32_t j = 0; j < m && !before; ++j)
                    if (prev->panels[j].uid == w->panels[i].uid) before = &prev->panels[j];
                result = stages->find_fingers(&w->panels[i], before, uid_counter, flags, w);
                if (result < 0) return result;
            }
        }
    }
    *work = prev;
    *newest = w;
    return result;
}

int32_t Brenn_InitThreads(int32_t count) {
    return Brenn_SetupThreads(count);
}

int32_t Brenn_StopThreads() {
    return Brenn_DestroyThreads();
}

}  // namespace orbel
