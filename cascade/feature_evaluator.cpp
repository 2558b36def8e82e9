// Base versions of the feature evaluator's operations and the factory.
#include "cascade/feature_evaluator.h"

#include "cascade/haar_evaluator.h"
#include "cascade/lbp_evaluator.h"

namespace orbel {

FeatureEvaluator::~FeatureEvaluator() {}

// Gives a null reference because the base holds no features or image to share, so callers must
// test the result before using it.
cv::Ptr<FeatureEvaluator> FeatureEvaluator::clone() const {
    return cv::Ptr<FeatureEvaluator>();
}

int FeatureEvaluator::getFeatureType() const {
    return -1;
}

// Reports success although nothing is prepared.
bool FeatureEvaluator::setImage(const cv::Mat&, cv::Size) {
    return true;
}

bool FeatureEvaluator::setWindow(cv::Point) {
    return true;
}

double FeatureEvaluator::calcOrd(int) const {
    return 0.0;
}

int FeatureEvaluator::calcCat(int) const {
    return 0;
}

// The base's own type, -1, matches neither constant and so also yields an empty reference.
cv::Ptr<FeatureEvaluator> FeatureEvaluator::create(int featureType) {
    if (featureType == HAAR) return cv::makePtr<HaarEvaluator>();
    if (featureType == LBP) return cv::makePtr<LBPEvaluator>();
    return cv::Ptr<FeatureEvaluator>();
}

}  // namespace orbel
