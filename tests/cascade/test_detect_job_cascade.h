// Seeded random LBP cascades for the detection-job tests: two or three
// stages of seven-node trees over a few features, with stage thresholds
// chosen so that a fair share of windows on a noise image passes.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"

namespace orbel_test {

class RandomCascade : public orbel::CascadeClassifier {
  public:
    // threshold: every stage's threshold (-10 accepts every window, 10 none).
    RandomCascade(cv::Size window, uint32_t seed, int stages, float threshold) {
        cv::RNG rng(seed);
        data.isStumpBased = false;
        data.stageType = 0;
        data.featureType = orbel::FeatureEvaluator::LBP;
        data.ncategories = 256;
        data.origWinSize = window;
        auto evaluator = cv::makePtr<orbel::LBPEvaluator>();
        evaluator->windowSize = window;
        const int bw = window.width / 3, bh = window.height / 3;
        for (int f = 0; f < 6; ++f) {
            const int w = 1 + f % bw, h = 1 + (f * 7) % bh;
            evaluator->features->push_back(
                orbel::LBPEvaluator::Feature(rng.uniform(0, window.width - 3 * w + 1),
                                             rng.uniform(0, window.height - 3 * h + 1), w, h));
        }
        evaluator->featuresPtr = &(*evaluator->features)[0];
        featureEvaluator = evaluator;
        static const int left[7] = {1, 3, 5, 0, -2, -4, -6};
        static const int right[7] = {2, 4, 6, -1, -3, -5, -7};
        for (int s = 0; s < stages; ++s) {
            data.stages.push_back({s * 2, 2, threshold});
            for (int t = 0; t < 2; ++t) {
                data.classifiers.push_back({7});
                for (int n = 0; n < 7; ++n) {
                    data.nodes.push_back({rng.uniform(0, 6), 0.f, left[n], right[n]});
                    for (int w = 0; w < 8; ++w)
                        data.subsets.push_back(static_cast<int>(rng.next()));
                }
                for (int l = 0; l < 8; ++l) data.leaves.push_back(rng.uniform(-0.9f, 0.9f));
            }
        }
    }
};

struct Hit {
    int x, y, w, h;
    float weight;
    int level;
    bool operator==(const Hit& o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h && weight == o.weight &&
               level == o.level;
    }
};

}  // namespace orbel_test
