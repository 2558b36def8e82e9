// The values of one LBP or Haar feature at one window, for the runtime's own
// optimised sources (the scan and the evaluators). The functions have
// internal linkage: every source that includes this header compiles its own
// copy with its own flags, so no unoptimised copy can be picked by the
// linker. The generated models must never include it.
#pragma once

#include "cascade/haar_evaluator.h"
#include "cascade/lbp_evaluator.h"

namespace orbel {

// The 8-bit code of an LBP feature; see lbp_evaluator.h for the bit order.
static inline int LbpCode(const LBPEvaluator::Feature& f, int o) {
    const int* const* p = f.p;
    // Block (r, c) is bounded by corners 4r+c, 4r+c+1, 4r+c+4, 4r+c+5.
#define ORBEL_LBP_BLOCK(k) (p[k][o] - p[(k) + 1][o] - p[(k) + 4][o] + p[(k) + 5][o])
    const int centre = ORBEL_LBP_BLOCK(5);
    return (ORBEL_LBP_BLOCK(0) >= centre ? 128 : 0) | (ORBEL_LBP_BLOCK(1) >= centre ? 64 : 0) |
           (ORBEL_LBP_BLOCK(2) >= centre ? 32 : 0) | (ORBEL_LBP_BLOCK(6) >= centre ? 16 : 0) |
           (ORBEL_LBP_BLOCK(10) >= centre ? 8 : 0) | (ORBEL_LBP_BLOCK(9) >= centre ? 4 : 0) |
           (ORBEL_LBP_BLOCK(8) >= centre ? 2 : 0) | (ORBEL_LBP_BLOCK(4) >= centre ? 1 : 0);
#undef ORBEL_LBP_BLOCK
}

// The weighted rectangle sum of a Haar feature, not normalised.
static inline double HaarSum(const HaarEvaluator::Feature& f, int o) {
    const int* const(*p)[4] = f.p;
    double ret = double(f.rect[0].weight) * (p[0][0][o] - p[0][1][o] - p[0][2][o] + p[0][3][o]) +
                 double(f.rect[1].weight) * (p[1][0][o] - p[1][1][o] - p[1][2][o] + p[1][3][o]);
    if (f.rect[2].weight != 0.0f)
        ret += double(f.rect[2].weight) * (p[2][0][o] - p[2][1][o] - p[2][2][o] + p[2][3][o]);
    return ret;
}

}  // namespace orbel
