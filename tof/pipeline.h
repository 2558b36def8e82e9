// The stages of one depth frame in their order (FindTofFingers) and the
// steps that interpret the hand over time.
#pragma once

#include <cstdint>

#include "tof/tof.h"

namespace orbel {

// One frame into `frame` against `previous`: hand region, fingertip
// candidates and checks, hand centre, depth range, tracking, edge removal,
// click. 0, or a negative error of a stage.
Morva_Error FindTofFingers(TofFrame* frame, const TofFrame* previous, int32_t* uid_counter,
                           int32_t mode);

}  // namespace orbel
