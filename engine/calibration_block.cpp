// Intrinsic calibration blocks of the item lists: the toolkit's record.
#include "engine/calibration_block.h"

#include <cstdlib>

#include "toolkit/geometry/calibration.h"

namespace orbel {

Morva_CalInt* NewCalibrationBlock() {
    return static_cast<Morva_CalInt*>(std::calloc(1, sizeof(Morva_CalInt)));
}

void FreeCalibrationBlock(Morva_CalInt* block) {
    std::free(block);
}

const float* CalibrationK(const Morva_CalInt* block) {
    return block->K;
}

}  // namespace orbel
