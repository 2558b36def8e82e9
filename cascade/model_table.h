// The built-in model table: sixteen hand-pose models in load order. Each
// model's source (models/) defines its loader, which builds one new
// classifier instance with its own trained data and its own evaluator; the
// caller owns the instance and deletes it through vantiroUnload.
#pragma once

#include <cstdint>

namespace orbel {

class CascadeClassifier;

// X(model name) for every model, in table order.
#define ORBEL_MODEL_TABLE(X) \
    X(G001_bd9016)           \
    X(G001_fa4266_O)         \
    X(G002_2bafe5_P)         \
    X(G002_ac55fd)           \
    X(G008_15b53e)           \
    X(G016_86bc34)           \
    X(G032_86a3c4)           \
    X(G032_ade801_O)         \
    X(G101_cdf68c)           \
    X(G102_564c4d)           \
    X(G141_1a27b0)           \
    X(G141_d0691f_O)         \
    X(G201_e7c29b)           \
    X(G229_124f60)           \
    X(G229_6aa37b_O)         \
    X(G501_9c1739)

constexpr int kModelCount = 16;

typedef CascadeClassifier* (*ModelLoader)();

#define ORBEL_DECLARE_LOADER(name) CascadeClassifier* loadClass_##name();
ORBEL_MODEL_TABLE(ORBEL_DECLARE_LOADER)
#undef ORBEL_DECLARE_LOADER

// The loaders in load order.
extern const ModelLoader _walkArr[kModelCount];

// "loadClass_" + the model name for indices 0..15; null for any other index.
const char* _vant_getFName(int32_t index);

}  // namespace orbel
