// Engine steps that the life cycle runs but whose modules (worker pool,
// frame driver, calibration store, the 3D-fingertip and moving-object
// detectors, the panel and depth finger adapters) are built separately.
// Until a module lands, its step is a no-op in engine/pending.cpp, each
// marked "PENDING(<module>)"; the module then takes over the definition.
#pragma once

#include <cstdint>

namespace orbel {

struct Vob;

// Worker pool: stop and join every worker, destroy the detection locks and
// free the worker records.
void StopDetectionWorkers(Vob* vob);
// Worker pool: re-create the detection locks (no worker exists).
void InitDetectionMutex();
// Worker pool: free the job list.
void FreeJobList();
// Frame driver: previous timestamp 0, frame-rate estimate 0.
void ResetFrameRateEstimator();
// Calibration store: discard the camera-to-display calibration.
void ClearTransforms();
// Moving-object detector: free its work images.
void FreeMotionEstimationImages();
// 3D-fingertip detector: free its work images.
void FreeDepthImages();
// Panel adapter: close the panel library (and its format cache); negative
// on failure.
int ClosePanelLibrary();
// Depth finger adapter: close the depth finger library; a library that is
// not open is no failure.
int CloseDepthFingerLibrary();

}  // namespace orbel
