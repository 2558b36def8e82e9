// No-op stand-ins for the life-cycle steps of modules that are not built
// yet (see hooks.h). Each module removes its entries here when it lands.
#include "engine/hooks.h"

namespace orbel {

void ResetFrameRateEstimator() {}     // PENDING(frame driver)
void ClearTransforms() {}             // PENDING(camera-to-display calibration)
void FreeMotionEstimationImages() {}  // PENDING(moving-object detector)
void FreeDepthImages() {}             // PENDING(3D fingertip detector)
int ClosePanelLibrary() {
    return 0;
}  // PENDING(panel adapter)
int CloseDepthFingerLibrary() {
    return 0;
}  // PENDING(depth finger adapter)

}  // namespace orbel
