// Intrinsic calibration blocks of the item lists.
//
// PENDING(toolkit calibration records): the toolkit's Morva_CalInt is not
// built yet, so the block is laid out here as the toolkit defines it (flags,
// camera matrix, two lens models of eight coefficients). When the toolkit's
// record lands, include its header and allocate that type instead.
#include "engine/calibration_block.h"

#include <cstdint>
#include <cstdlib>

namespace orbel {
namespace {

struct CalIntLayout {
    int32_t flags;   // bit 0: lens model 1 present; bit 1: lens model 2
    float K[9];      // row-major camera matrix
    float lens1[8];  // distortion
    float lens2[8];  // undistortion
};
static_assert(sizeof(CalIntLayout) == 26 * 4, "26 words");

}  // namespace

Morva_CalInt* NewCalibrationBlock() {
    return reinterpret_cast<Morva_CalInt*>(std::calloc(1, sizeof(CalIntLayout)));
}

void FreeCalibrationBlock(Morva_CalInt* block) {
    std::free(block);
}

const float* CalibrationK(const Morva_CalInt* block) {
    return reinterpret_cast<const CalIntLayout*>(block)->K;
}

}  // namespace orbel
