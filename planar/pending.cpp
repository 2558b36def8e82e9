// Stand-ins for the detection stages whose modules are not built yet (see
// planar/stages.h): each finds nothing. A module that lands removes its lines.
#include "planar/stages.h"

namespace orbel {

int32_t FindMarkers(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*) {
    return 0;
}  // PENDING(square markers)
void AdaptMinMaxMkrArea(DetectionFrame*, DetectionFrame*) {}  // PENDING(square markers)

}  // namespace orbel
