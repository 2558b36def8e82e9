// Model loader: the model counter, loading, unloading and the rewind.
#include "cascade/loader.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cascade/classifier.h"
#include "cascade/model_table.h"
#include "toolkit/base/error.h"

namespace orbel {
namespace {

// Table index of the next model to hand out. A plain integer: loading calls
// never overlap.
int32_t g_next_model = 0;
// Instances handed out and not yet unloaded; guards the rewind.
std::atomic<int64_t> g_live_instances{0};

constexpr int32_t kRefused = -1;

}  // namespace

int32_t aimei2ld(CascadeClassifier** instances, char** name, int32_t count) {
    if (!instances && count == 0) return g_next_model;
    if (!name || count < 0 || (count > 0 && !instances)) {
        if (name) *name = nullptr;
        return kRefused;
    }
    if (g_next_model > kModelCount - 1) {
        *name = nullptr;
        return 0;
    }

    const char* entry = _vant_getFName(g_next_model);
    const size_t len = std::strlen(entry);
    char* copy = static_cast<char*>(std::calloc(len + 1, 1));
    if (!copy) {
        *name = nullptr;
        return Morva_SystemError(ENOMEM);
    }
    std::memcpy(copy, entry, len + 1);

    // Build every instance before touching the caller's array, so that a
    // failure leaves it as it was.
    std::vector<CascadeClassifier*> built;
    try {
        built.reserve(static_cast<size_t>(count));
        for (int32_t k = 0; k < count; ++k) {
            CascadeClassifier* c = _walkArr[g_next_model]();
            if (!c) throw std::bad_alloc();
            built.push_back(c);
        }
    } catch (...) {
        for (CascadeClassifier* c : built) delete c;
        std::free(copy);
        *name = nullptr;
        return Morva_SystemError(ENOMEM);
    }
    for (int32_t k = 0; k < count; ++k) instances[k] = built[static_cast<size_t>(k)];
    g_live_instances += count;
    *name = copy;
    const int32_t handed = g_next_model++;
    return kModelCount - 1 - handed;
}

int32_t vantiroLibLoadN(CascadeClassifier** instances, char** name, int32_t count) {
    return aimei2ld(instances, name, count);
}

int32_t vantiroLibLoad(CascadeClassifier** instances, char** name) {
    return aimei2ld(instances, name, 1);
}

int32_t vantiroUnload(CascadeClassifier** instance) {
    if (instance && *instance) {
        delete *instance;
        // Saturating: an instance that did not come from the loader must not
        // let the rewind run while loaded ones are still alive.
        int64_t live = g_live_instances.load();
        while (live > 0 && !g_live_instances.compare_exchange_weak(live, live - 1)) {
        }
    }
    return 0;
}

int32_t vantiroLibRewind() {
    if (g_live_instances.load() > 0) return 1;
    g_next_model = 0;
    return 0;
}

}  // namespace orbel
