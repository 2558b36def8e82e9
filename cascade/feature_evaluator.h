// The abstract feature evaluator: turns one image into the feature values a
// boosted cascade reads at one window position. The LBP evaluator
// (lbp_evaluator.h) gives categorical values, the Haar evaluator
// (haar_evaluator.h) ordered ones.
//
// The virtual operations are declared in a fixed order (destructor, clone,
// getFeatureType, setImage, setWindow, calcOrd, calcCat); derived evaluators,
// the generated model evaluators included, rely on that table layout.
#pragma once

#include <opencv2/core.hpp>

namespace orbel {

class FeatureEvaluator {
  public:
    // Feature types, as stored in CascadeClassifier::Data::featureType.
    enum { HAAR = 0, LBP = 1 };

    virtual ~FeatureEvaluator();

    // A new evaluator sharing this one's features and image data, with its
    // own window; the base gives an empty reference.
    virtual cv::Ptr<FeatureEvaluator> clone() const;
    // HAAR, LBP, or -1 for the base.
    virtual int getFeatureType() const;
    // Prepares the sums of an 8-bit single-channel image for windows of the
    // given size; false when the image cannot be used (out of memory throws,
    // leaving the sums as they were). The base does nothing.
    virtual bool setImage(const cv::Mat& image, cv::Size windowSize);
    // Places the window's top-left corner; false when the window would leave
    // the image. The base does nothing.
    virtual bool setWindow(cv::Point position);
    // Ordered value of feature featureIdx at the current window (base: 0).
    virtual double calcOrd(int featureIdx) const;
    // Category of feature featureIdx at the current window (base: 0).
    virtual int calcCat(int featureIdx) const;

    // A new evaluator for a feature type: HAAR or LBP; an empty reference for
    // any other value.
    static cv::Ptr<FeatureEvaluator> create(int featureType);
};

}  // namespace orbel
