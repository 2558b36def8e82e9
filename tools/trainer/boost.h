// Gentle AdaBoost over categorical LBP features: the categories of window
// samples (computed by the runtime's own LBPEvaluator, so training and
// detection cannot disagree) and the fit of one depth-3 regression tree.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/trainer/model.h"

namespace orbel {
namespace trainer {

// Runs body(i) for i in [0, n) on `threads` threads (1: the caller's).
void ParallelFor(int n, int threads, const std::function<void(int)>& body);

// Categories of every feature for window-sized 8-bit images, one row of
// features.size() bytes per image. False for an image of another size.
bool ComputeCodes(const std::vector<cv::Rect>& features, cv::Size window,
                  const std::vector<cv::Mat>& images, int threads,
                  std::vector<std::vector<uint8_t>>* rows);

// The samples of one stage, feature-major: codes[f * count + i].
struct StageSamples {
    int count = 0;
    std::vector<uint8_t> codes;
    std::vector<float> label;  // +1 positive, -1 negative
    std::vector<double> weight;
    int Code(int feature, int i) const { return codes[static_cast<size_t>(feature) * count + i]; }
};

// Feature choice while the model's feature list is being filled.
struct FeatureBudget {
    int target = 0;          // feature count the finished model must have
    int nodes_left = 0;      // nodes still to be fitted in the whole model, this one included
    std::vector<char> used;  // per feature of the full list
    int used_count = 0;
    int pool_new = 600;   // unused features drawn per node
    int pool_used = 800;  // used features drawn per node (all when fewer)
};

// Regularisation of the fit.
struct FitParams {
    // Weight, in average samples, that pulls each code's mean label (which
    // orders the codes for the subset) toward the node's mean, and each leaf
    // toward 0: codes and leaves seen a few times only stay near neutral.
    double prior = 8.0;
    // Leaves are the shrunk means times this (boosting's learning rate).
    double shrink = 1.0;
    // Honest split choice: each feature is scored by the gain its subset,
    // found on one half of the node's samples, brings on the other half (both
    // ways). A free 256-code subset fits noise on the samples it was found
    // on; scoring it there favours the features with the most scattered
    // codes, which reject few fresh windows.
    bool honest = false;
    // Weight of the one-bit neighbours of a code in the statistics that order
    // the codes (0: none). Noise flips single comparisons of an LBP code, so a
    // code seen rarely is judged mostly by the codes one flip away.
    double neighbours = 0.0;
};

// Fits one tree to the weighted samples (least squares on the labels) and
// sets its leaves to the shrunk weighted mean label. Consumes nodes of the
// budget.
Tree FitTree(const StageSamples& s, FeatureBudget* budget, std::mt19937_64* rng, int threads,
             const FitParams& params = FitParams());

// The leaf each sample reaches in the tree.
void SampleLeaves(const Tree& t, const StageSamples& s, std::vector<int>* leaf_of_sample);

}  // namespace trainer
}  // namespace orbel
