// Stand-ins for the detection stages whose modules are not built yet (see
// planar/stages.h): each finds nothing. A module that lands removes its lines.
#include "planar/stages.h"

namespace orbel {

int32_t FiducialPredictiveReglabel(DetectionFrame*, const DetectionFrame*, int32_t* count) {
    if (count) *count = 0;
    return 0;
}  // PENDING(predictive search): labels nothing

int32_t PredictFiducialsAndCodeBoundingBoxes(const PlanarRecord*, const DetectionFrame*, Morva_Rect*,
                                             Morva_Point2f*, uint32_t*) {
    return -1;
}  // PENDING(predictive search): no boxes

int32_t FindMarkers(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*) {
    return 0;
}  // PENDING(square markers)
void AdaptMinMaxMkrArea(DetectionFrame*, DetectionFrame*) {}  // PENDING(square markers)

void FreeGroupAllocs() {}  // PENDING(planar groups)

}  // namespace orbel
