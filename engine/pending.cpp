// No-op stand-ins for the life-cycle steps of modules that are not built
// yet (see hooks.h). Each module removes its entries here when it lands.
#include "engine/hooks.h"

namespace orbel {

int CloseDepthFingerLibrary() {
    return 0;
}  // PENDING(depth finger adapter)
int TofDetection(Vob*) {
    return 1;
}  // PENDING(depth finger adapter): no new results
int GetDepthFingerSource(const Vob*, int32_t, DepthFingerSource*) {
    return 1;
}  // PENDING(depth finger adapter)

}  // namespace orbel
