// Placeholder cascade fill shared by the built-in model sources.
#include "models/placeholder_model.h"

namespace orbel {
namespace {

// Grids {x, y, block width, block height}, ascending, fitting any window of
// at least 9 x 9 pixels (every model's window is larger).
const int kFeatures[][4] = {{0, 0, 1, 1}, {0, 0, 2, 2}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 0, 2, 3}};
constexpr int kFeatureCount = sizeof(kFeatures) / sizeof(kFeatures[0]);
constexpr int kStages = 2;
constexpr int kNodes = 7;
// Above the largest possible sum of one tree's leaves (|leaf| < 0.9).
constexpr float kUnreachableThreshold = 1.0f;

// Breadth-first depth-3 tree: children of node n, leaves as 0, -1, ..., -7.
const int kLeft[kNodes] = {1, 3, 5, 0, -2, -4, -6};
const int kRight[kNodes] = {2, 4, 6, -1, -3, -5, -7};

uint32_t Next(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state;
}

}  // namespace

void FillPlaceholderFeatures(LBPEvaluator& evaluator, cv::Size window) {
    evaluator.features->reserve(kFeatureCount);
    evaluator.windowSize = window;
    for (const auto& f : kFeatures) {
        evaluator.features->push_back(LBPEvaluator::Feature(f[0], f[1], f[2], f[3]));
    }
    evaluator.featuresPtr = &(*evaluator.features)[0];
}

void FillPlaceholderCascade(CascadeClassifier::Data& data, cv::Size window, uint32_t seed) {
    data.stageType = 0;
    data.featureType = FeatureEvaluator::LBP;
    data.origWinSize = window;
    data.isStumpBased = false;
    data.ncategories = 256;
    data.stages.reserve(kStages);
    data.classifiers.clear();
    data.nodes.clear();
    uint32_t state = seed;
    for (int s = 0; s < kStages; ++s) {
        data.stages.push_back({s, 1, kUnreachableThreshold});
        data.classifiers.push_back({kNodes});
        for (int n = 0; n < kNodes; ++n) {
            for (int w = 0; w < 8; ++w) data.subsets.push_back(static_cast<int>(Next(state)));
            const int feature = (s * kNodes + n) % kFeatureCount;
            data.nodes.push_back({feature, 0.0f, kLeft[n], kRight[n]});
        }
        for (int l = 0; l < kNodes + 1; ++l) {
            const float unit = static_cast<float>(Next(state) >> 8) / 16777216.0f;  // [0, 1)
            data.leaves.push_back(1.8f * unit - 0.9f);
        }
    }
}

}  // namespace orbel
