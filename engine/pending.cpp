// No-op stand-ins for the life-cycle steps of modules that are not built
// yet (see hooks.h). Each module removes its entries here when it lands.
#include "engine/hooks.h"

namespace orbel {

void ClearTransforms() {}             // PENDING(camera-to-display calibration)
void FreeMotionEstimationImages() {}  // PENDING(moving-object detector)
void FreeDepthImages() {}             // PENDING(3D fingertip detector)
int ClosePanelLibrary() {
    return 0;
}  // PENDING(panel adapter)
int Find3DFinger(Vob*, const uint8_t*, int32_t, int32_t, VobItemList*) {
    return 0;
}  // PENDING(3D fingertip detector)
int PlanarDetection(Vob*) {
    return 1;
}  // PENDING(panel adapter): no new results
int GetMotionObject(Vob*) {
    return 0;
}  // PENDING(moving-object detector)
void SwipeDetect(Vob*, VobItemList*, CvSeq**) {}       // PENDING(swipe detection)
void TransitionDetect(Vob*, VobItemList*, CvSeq**) {}  // PENDING(transition detection)
int GetPanelSource(const Vob*, int32_t, PanelSource*) {
    return 1;
}  // PENDING(panel adapter)

}  // namespace orbel
