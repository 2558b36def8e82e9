// The loader table and its name table, both in load order.
#include "cascade/model_table.h"

namespace orbel {

#define ORBEL_LOADER_ENTRY(name) &loadClass_##name,
const ModelLoader _walkArr[kModelCount] = {ORBEL_MODEL_TABLE(ORBEL_LOADER_ENTRY)};
#undef ORBEL_LOADER_ENTRY

const char* _vant_getFName(int32_t index) {
#define ORBEL_LOADER_NAME(name) "loadClass_" #name,
    static const char* const str[kModelCount] = {ORBEL_MODEL_TABLE(ORBEL_LOADER_NAME)};
#undef ORBEL_LOADER_NAME
    return index >= 0 && index < kModelCount ? str[index] : nullptr;
}

}  // namespace orbel
