// Post-processing of one frame's items (see rect_processor.h).
#include "engine/rect_processor.h"

namespace orbel {

int RectProcessor(Vob* vob) {
    (void)vob;
    return 0;
}

}  // namespace orbel
