// Placeholder built-in models. Until the trained cascades are generated,
// every model of the table is a small cascade with the model's name and
// window: LBP features, 256 categories, two stages of one seven-node tree,
// laid out as the trained models are (breadth-first trees, subsets per
// node, features in ascending order, all used, all inside the window). The
// stage thresholds lie above any reachable stage sum, so a placeholder
// rejects every window and reports no pose.
//
// ORBEL_PLACEHOLDER_MODEL(name, width, height, seed) defines the model's evaluator
// class <name>_LBPE, its classifier class <name>_CC (each with its
// encapsulate fill) and its loader loadClass_<name>.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"
#include "cascade/model_table.h"

namespace orbel {

// Fills a fresh evaluator's window and feature list and points featuresPtr
// at the list.
void FillPlaceholderFeatures(LBPEvaluator& evaluator, cv::Size window);
// Fills the trained data; `seed` varies the subsets and leaves per model.
void FillPlaceholderCascade(CascadeClassifier::Data& data, cv::Size window, uint32_t seed);

}  // namespace orbel

#define ORBEL_PLACEHOLDER_MODEL(name, width, height, seed)                              \
    namespace orbel {                                                                   \
    class name##_LBPE : public LBPEvaluator {                                           \
      public:                                                                           \
        ~name##_LBPE() override {}                                                      \
        void encapsulate() { FillPlaceholderFeatures(*this, cv::Size(width, height)); } \
    };                                                                                  \
    class name##_CC : public CascadeClassifier {                                        \
      public:                                                                           \
        ~name##_CC() override {}                                                        \
        void encapsulate() {                                                            \
            FillPlaceholderCascade(data, cv::Size(width, height), seed);                \
            cv::Ptr<name##_LBPE> evaluator = cv::makePtr<name##_LBPE>();                \
            evaluator->encapsulate();                                                   \
            featureEvaluator = evaluator;                                               \
        }                                                                               \
    };                                                                                  \
    CascadeClassifier* loadClass_##name() {                                             \
        name##_CC* classifier = new name##_CC();                                        \
        classifier->encapsulate();                                                      \
        return classifier;                                                              \
    }                                                                                   \
    }
