// Fingertip tracking: each previous fingertip, moved by its last motion, is
// paired with a current one by an assignment on inverse squared distances;
// pairs inherit uid and depth history, unpaired current fingertips take new
// uids, and a lost previous fingertip with a good score is sought by block
// matching of the frames' match planes.
#pragma once

#include <cstdint>

#include "tof/tof.h"
#include "toolkit/filters/block_matching.h"

namespace orbel {

// 0, or the negated system error number when the buffers cannot be had.
Morva_Error Hallik_TrackFingers(TofFrame* current, const TofFrame* previous, int32_t* uid_counter);
// Appends the previous fingertip, moved by block matching, to the current
// frame when the match holds; otherwise nothing.
void Hallik_FingerBMA(const TofFinger* finger, const TofFrame* previous, TofFrame* current);
// Spread (largest minus smallest) of the mean matching cost at the shift
// moved by 10 pixels in each direction; 0 when no position has a pixel.
float BMAPostCheck(const Morva_BmaSetup* job, const float shift[2]);

}  // namespace orbel
