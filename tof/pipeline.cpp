/*
 * Runs one depth frame through its stages, with the results gathering in the frame itself. The
 * hand region comes first and leaves its outline in tof_state.outline_global, which the candidate
 * and hand centre steps then read, so nothing may overwrite that buffer in between. Tracking
 * follows the checks, and edge removal and click detection follow tracking because they work on
 * its result. Once FindHandRegion has succeeded, each exit has to release the region records.
 */
#include "tof/pipeline.h"

#include <cstring>

#include "tof/candidates.h"
#include "tof/checks.h"
#include "tof/gestures.h"
#include "tof/hand_region.h"
#include "tof/state.h"
#include "tof/tracking.h"

namespace orbel {

namespace {

// A lone fingertip pointing down (strictly between 30 and 150 degrees) is
// dropped.
constexpr double kDownLow = 0.5235987755982988, kDownHigh = 2.6179938779914944;

}  // namespace

Morva_Error FindTofFingers(TofFrame* frame, const TofFrame* previous, int32_t* uid_counter,
                           int32_t mode) {
    frame->finger_count = 0;
    Morva_Error rc = RunStageHook(TOF_STAGE_REGION);
    if (rc < 0) return rc;
    HandRegion region;
    rc = FindHandRegion(frame, mode, &region);
    if (rc < 0) return rc;

    if (region.chosen >= 0) {
        const Morva_Region& chosen = region.regions[region.chosen];
        // A crowded region ends the frame as a success without fingertips. The handles still swap,
        // so the next frame has no previous fingertips to pair with.
        if (RectangularSet(mode) && CheckSurroundings(frame, &chosen)) {
            FreeHandRegion(&region);
            return MORVA_OK;
        }
        rc = RunStageHook(TOF_STAGE_CANDIDATES);
        if (rc == MORVA_OK)
            rc = FingersFromOutline(tof_state.outline_global, region.outline_count, frame,
                                    chosen.label, region.px_per_mm, mode);
        if (rc < 0) {
            FreeHandRegion(&region);
            return rc;
        }
        if (RectangularSet(mode)) CheckNearRegionBB(frame, &chosen);
        // A copy is stored because the region records are freed before returning.
        frame->hand = chosen;
        UpdateHandCOG(tof_state.outline_global, region.outline_count, frame, region.entry_point);
    }

    CheckDepthRange(frame, frame->near_mm, frame->far_mm, mode);
    Hallik_CleanupFingers(frame);

    // This also runs when no region was chosen, so lost fingertips can still be restored by block
    // matching.
    if (!(mode & TOF_NO_TRACKING)) {
        rc = RunStageHook(TOF_STAGE_TRACKING);
        if (rc == MORVA_OK) rc = Hallik_TrackFingers(frame, previous, uid_counter);
        if (rc < 0) {
            FreeHandRegion(&region);
            return rc;
        }
        // Rejected here, fingertips keep their place (and their new uid).
        if (mode & TOF_HOLO)
            RemoveHoloFishEdge(frame, frame->width, frame->height, frame->calibration.K);
        else if (RectangularSet(mode))
            RemoveRectEdge(frame, frame->width, frame->height);
        if (frame->finger_count == 1) ClickDetect(previous, frame);
    }
    // Done after tracking, so restored fingertips count too: a lone tip at 90 degrees goes, while
    // two tips both stay. A dropped tip is missing from the next frame's comparison and its
    // identity ends here.
    if (frame->finger_count == 1) {
        const double a = frame->fingers[0].angle;
        if (a > kDownLow && a < kDownHigh) frame->finger_count = 0;
    }
    FreeHandRegion(&region);
    return MORVA_OK;
}

}  // namespace orbel
