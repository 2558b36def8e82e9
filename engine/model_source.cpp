// The model source of start-up and shut-down: the cascade runtime's
// built-in model table.
#include "cascade/loader.h"
#include "engine/vob.h"

namespace orbel {
namespace {

int LoadNext(CascadeClassifier** instances, char** name, int32_t count) {
    return vantiroLibLoadN(instances, name, count);
}
int Unload(CascadeClassifier** instance) {
    return vantiroUnload(instance);
}
// Called once every instance is back; the runtime refuses (and keeps its
// counter) while any is alive.
void Rewind() {
    vantiroLibRewind();
}

const ModelSource kCascadeRuntime = {LoadNext, Unload, Rewind};

}  // namespace

const ModelSource* DefaultModelSource() {
    return &kCascadeRuntime;
}

}  // namespace orbel
