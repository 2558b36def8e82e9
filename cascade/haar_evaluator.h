// Haar feature evaluator: ordered features made of two or three weighted
// rectangles (upright, or tilted by 45 degrees), each value normalised by the
// window's standard-deviation term 1 / sqrt(area * sum(p^2) - sum(p)^2) over
// the window shrunk by one pixel on every side. Sums come from 32-bit
// integral images, squared sums from a 64-bit float one.
//
// Whoever fills the feature list sets windowSize, features, hasTiltedFeatures
// and then featuresPtr. An evaluator serves one thread at a time; clones
// share the feature list and the integral images read-only. Like every
// header the generated models include, this one defines no function (see
// lbp_evaluator.h).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "cascade/feature_evaluator.h"

namespace orbel {

class HaarEvaluator : public FeatureEvaluator {
  public:
    struct Feature {
        Feature();

        // Weighted rectangle sum at element offset windowOffset (no
        // normalisation).
        double calc(int windowOffset) const;

        // Points the corners at the sum (upright) or tilted sum (tilted).
        // Rectangles with weight 0 beyond the first two are not pointed.
        void updatePtrs(const cv::Mat& sum);

        bool tilted;
        struct {
            cv::Rect r;
            float weight;  // 0 for an unused third rectangle
        } rect[3];
        const int* p[3][4];  // per rectangle: corners combined as p0 - p1 - p2 + p3
    };

    HaarEvaluator();
    ~HaarEvaluator() override;

    cv::Ptr<FeatureEvaluator> clone() const override;
    int getFeatureType() const override;  // HAAR
    // Stores the window and the normalisation rectangle first; false for an
    // image smaller than the window, an empty or non-8-bit image, leaving the
    // integral images as they were.
    bool setImage(const cv::Mat& image, cv::Size windowSize) override;
    // Places the window and computes its normalisation factor (1 for a
    // window without variance).
    bool setWindow(cv::Point position) override;
    double calcOrd(int featureIdx) const override;

    cv::Size windowSize;
    cv::Ptr<std::vector<Feature> > features;       // shared with every clone
    Feature* featuresPtr;                          // &(*features)[0]
    bool hasTiltedFeatures;                        // build the tilted integral image as well
    cv::Mat sumBuffer, sqSumBuffer, tiltedBuffer;  // CV_32S, CV_64F, CV_32S storage
    cv::Mat sum, sqSum, tilted;  // exactly (rows+1) x (cols+1), continuous, over the buffers
    cv::Rect normRect;           // (1, 1, width - 2, height - 2)
    const int* sumCorners[4];    // normRect corners: top-left, top-right, bottom-left, bottom-right
    const double* sqSumCorners[4];
    int offset;         // y * (sum.step / 4) + x of the current window
    double normFactor;  // of the current window
};

}  // namespace orbel
