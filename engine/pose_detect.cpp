// Hand-pose detection pass: orientation admission, job queueing, pool run.
#include "engine/pose_detect.h"

#include "engine/vob.h"

namespace orbel {

void UpdateAutoOrientationCounters(Vob*) {}

int32_t MultiVobDetect(Vob*) {
    return 0;
}

}  // namespace orbel
