// The first stages of an LBP cascade over eight windows of one scan row at
// once (AVX2, chosen at run time). A window that fails a stage leaves the
// batch; the others go on with the cascade's scalar walk from the first
// stage after the batch. Every window's stage sums are the scalar walk's:
// the same integer codes, and the leaves added in double in the same order.
#pragma once

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"

namespace orbel {

constexpr int kLbpBatchWindows = 8;

constexpr int kLbpBatchMaxStages = 16;

// The stages the batch may evaluate and the node and leaf offsets at which
// every stage up to the first after them begins.
struct LbpBatchPlan {
    int stages;  // 0: no batch for this cascade (or this processor)
    int nodeOfs[kLbpBatchMaxStages + 1];
    int leafOfs[kLbpBatchMaxStages + 1];
};

// The plan for evaluating up to `wanted` (at most kLbpBatchMaxStages) first
// stages in the batch; stages 0 when the processor lacks AVX2, the cascade is stump-based, has no
// stages or another category count than 256, or when batches are turned off.
LbpBatchPlan PlanLbpBatch(const CascadeClassifier::Data& d, int wanted);

// Evaluates the plan's stages for the windows at window + k * step (k = 0
// .. 7, element offsets in the integral image; step 1 or 2; the caller
// guarantees the windows at k = 0 .. 7 and the element after the last of
// them for step 2 lie inside the scan). Window 0 is taken as visited; window
// k + 1 is visited unless window k was visited and rejected by stage 0 (the
// scan's skip). The batch ends early once only `few_left` windows are still
// in it. For each visited window: bit k of *rejected set, stage[k] = the
// stage that rejected it and sum[k] its sum; or clear, stage[k] = the first
// stage not yet evaluated (plan.stages, or less when the batch ended early)
// and sum[k] the sum of the stage before it. visited is a bit mask.
void RunLbpBatch(const CascadeClassifier::Data& d, const LbpBatchPlan& plan,
                 const LBPEvaluator::Placement* placements, const int* window, int step,
                 int few_left, int* stage, double* sum, unsigned* visited, unsigned* rejected);

// Test and benchmark hook: false makes every plan empty (the scalar walk
// alone); true restores the run-time choice.
void SetLbpBatchEnabled(bool enabled);

}  // namespace orbel
