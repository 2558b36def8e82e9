// Engine steps that the life cycle and the frame driver run in other
// modules: the worker pool, the job list and the frame driver
// (engine/worker_pool.cpp, engine/jobs.cpp, engine/driver.cpp), the
// calibration store (display_calibration.cpp), the 3D-fingertip and
// moving-object detectors (finger3d.cpp, motion_object.cpp), the panel and
// depth finger adapters (panel_adapter.cpp, tof_adapter.cpp) and swipe and
// transition detection (swipes.cpp, transitions.cpp).
#pragma once

#include <cstdint>

struct CvSeq;

namespace orbel {

struct Vob;
struct VobItemList;
struct PanelSource;
struct DepthFingerSource;

// Worker pool: stop and join every worker and free the worker records (the
// pool's locks stay).
void StopDetectionWorkers(Vob* vob);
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

// Detection modes of the frame driver (engine/driver.h has their contract).
// Depth finger adapter on a 16-bit frame: 0 new results, > 0 none, < 0 error.
int TofDetection(Vob* vob);
// 3D-fingertip detector: items into `list`; 0 or a negative error.
int Find3DFinger(Vob* vob, const uint8_t* pixels, int32_t width, int32_t height,
                 VobItemList* list);
// Panel adapter: 0 new results, > 0 none, < 0 error.
int PlanarDetection(Vob* vob);
// Moving-object detector: 0 or a negative error.
int GetMotionObject(Vob* vob);

// Swipe and transition detection over the item history: each creates its
// sequence of Event records in the per-frame storage when it has events and
// otherwise leaves *events null.
void SwipeDetect(Vob* vob, VobItemList* current, CvSeq** events);
void TransitionDetect(Vob* vob, VobItemList* current, CvSeq** events);

// Panel and depth finger adapters: record `index` of the newest frame for
// the event conversion (engine/events.h); 0 when filled, 1 past the last.
int GetPanelSource(const Vob* vob, int32_t index, PanelSource* out);
int GetDepthFingerSource(const Vob* vob, int32_t index, DepthFingerSource* out);

}  // namespace orbel
