// The engine's frame call (Pellan_Detect) and its steps: frame time, item
// history, frame-rate clamp and estimate, the image clone and pyramid, the
// frame's intrinsic calibration block, standby and the choice of one
// detection mode. Runs under the frame lock.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

#include "engine/vob.h"

namespace orbel {

// Result of a frame skipped in standby.
constexpr int32_t kStandbySkipped = -11;
// Out of memory (frames and events).
constexpr int32_t kOutOfMemory = -12;
// A frame record the engine refuses: no frame, pixels or list, a width or
// height of 0, or more pixels than an image can address.
constexpr int32_t kBadFrame = -5;
// A moving object is sought only after this long without a hand pose.
constexpr uint64_t kMotionAfterPoseUs = 500000;

// The number of items in vob->current after the frame; 0 (nothing done) for
// a missing image; kStandbySkipped; kOutOfMemory when the clone or pyramid
// cannot be built; a negative result of the calibration set-up or of the
// detection mode. Releases the frame lock on every exit.
int32_t Pellan_Detect(IplImage* image, Vob* vob, uint64_t timestamp);

// Moves *t to one frame period after `previous` when it comes earlier than
// 0.98 periods of vob->max_camera_fps after it.
void VerifyTimestamp(const Vob* vob, uint64_t previous, uint64_t* t);
// The frame-rate estimate (frames per second, 0 = none); process-wide,
// written by the frame driver only.
extern float global_fps;

// Updates the frame-rate estimate with a frame at t (us).
void EstimateFPS(uint64_t t);
float Pellan_GetFPS();
// Drops the estimate only (the previous frame time stays): registrations'
// clear-all calls.
void ClearFpsEstimate();

void UpdateHistory(Vob* vob);
// 0, or the pyramid builder's non-zero failure (kOutOfMemory when a clone or
// the pyramid record cannot be allocated).
int UpdateImageStack(IplImage* image, Vob* vob, uint64_t t);
// Fills the current list's intrinsic block from the frame's camera data.
// With neither usable focal lengths (both above 0.0001) nor usable fields
// of view the block stays all zero (a singular K), so no metric positions
// are computed for the frame. A negative result only on failure.
Morva_Error SetupCalibrationParameters(Vob* vob);
void NoMotionIfPoseDetected(Vob* vob);

// Whether the panel library or the depth finger library produced new
// results in the latest frame call (their events are reported only then).
int PanelResultsAreFresh();
int DepthResultsAreFresh();

// The detection modes the driver chooses from; tests swap in their own.
struct DetectionModes {
    // 0: new results in the newest depth frame; > 0 no new results; < 0 error.
    int (*tof)(Vob* vob);
    int (*finger3d)(Vob* vob, const uint8_t* pixels, int32_t width, int32_t height,
                    VobItemList* list);
    // 0: new results in the newest panel frame; > 0 no new results; < 0 error.
    int (*planar)(Vob* vob);
    void (*orientation_counters)(Vob* vob);
    int32_t (*multi_detect)(Vob* vob);
    int (*motion)(Vob* vob);
};
// nullptr restores the engine's own modes.
void SetDetectionModesForTesting(const DetectionModes* modes);

}  // namespace orbel
