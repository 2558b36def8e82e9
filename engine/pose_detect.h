// One hand-pose detection pass per frame: which slots run in which of the
// six orientations, the job queueing (whole-image and child jobs), the run
// on the worker pool and the hand-over to the rectangle post-processing; and
// the detection settings with their setters.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

namespace orbel {

struct Vob;

// Advances every pose's round-robin orientation to its next registered one
// (once per frame, before MultiVobDetect).
void UpdateAutoOrientationCounters(Vob* vob);

// One detection pass over vob->image: the post-processing result (>= 0), or
// the negative code of a failed queueing step.
int32_t MultiVobDetect(Vob* vob);

}  // namespace orbel
