// The intrinsic calibration blocks (Morva_CalInt) that the two item lists
// carry: allocation and the camera matrix, the only layout the life cycle
// and the item positions need.
#pragma once

namespace orbel {

struct Morva_CalInt;

// A zero-filled block; null when memory runs out (errno tells why).
Morva_CalInt* NewCalibrationBlock();
void FreeCalibrationBlock(Morva_CalInt* block);

// The block's row-major 3 x 3 camera matrix.
const float* CalibrationK(const Morva_CalInt* block);

}  // namespace orbel
