// Post-processing of the items one frame's detections left in the current
// list: merges within and across poses and with the previous frame, cleanup,
// the depth cue, tracking, sub-poses and the best item of each class.
#pragma once

#include "engine/vob.h"

namespace orbel {

// Runs every enabled post-processing step over vob->current. 0 on success.
int RectProcessor(Vob* vob);

}  // namespace orbel
