// The model source of start-up and shut-down: the cascade runtime's
// built-in model table.
//
// PENDING(cascade model table): the runtime's loader is not built yet, so
// the default source hands out no model and start-up loads nothing. When it
// lands, bind load_next to vantiroLibLoadN, unload to vantiroUnload and
// rewind to the runtime's counter rewind.
#include "engine/vob.h"

namespace orbel {
namespace {

int NoModel(CascadeClassifier**, char** name, int32_t) {
    *name = nullptr;
    return 0;
}
int NoUnload(CascadeClassifier**) { return 0; }
void NoRewind() {}

const ModelSource kCascadeRuntime = {NoModel, NoUnload, NoRewind};

}  // namespace

const ModelSource* DefaultModelSource() { return &kCascadeRuntime; }

}  // namespace orbel
