// Local-binary-pattern feature evaluator. A feature is a 3 x 3 grid of equal
// blocks; its value is an 8-bit code that compares the eight outer block sums
// with the centre block sum, read from a 32-bit integral image:
//
//     128  64  32        bit set when the block's sum >= the centre's sum,
//       1   C  16        clockwise from the top-left block, most significant
//       2   4   8        bit first
//
// The generated models derive their evaluator class from LBPEvaluator and
// fill windowSize, features and featuresPtr; everything else is managed here.
// This header defines no function: the models are compiled without
// optimisation, and an inline body here would give the linker their
// unoptimised copy to keep. The scan's own copy of the code computation is
// in feature_calc.h.
// An evaluator serves one thread at a time; its clones share the feature list
// and the integral image read-only and keep their own window offsets.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

#include "cascade/feature_evaluator.h"

namespace orbel {

class LBPEvaluator : public FeatureEvaluator {
  public:
    struct Feature {
        Feature();
        // Grid at (x, y) in window pixels, blocks of blockWidth x blockHeight.
        Feature(int x, int y, int blockWidth, int blockHeight);

        // The code (0..255) of the feature for the window whose top-left
        // corner is at element offset windowOffset of the integral image.
        int calc(int windowOffset) const;

        // Points the 16 corners at an integral image (32-bit signed,
        // continuous or not): pointer 4r + c is the element at column
        // x + c * blockWidth, row y + r * blockHeight.
        void updatePtrs(const cv::Mat& sum);

        cv::Rect rect;     // x, y, block width, block height
        const int* p[16];  // corner pointers, row by row over the 4 x 4 grid
    };

    // A feature placed on the current integral image, in element offsets
    // from the window's top-left element: corner 4r + c of the grid is
    // origin + r * down + c * across (down = block height times the row
    // stride). The scan reads these instead of the corner pointers.
    struct Placement {
        int origin;
        int across;
        int down;
    };

    LBPEvaluator();
    ~LBPEvaluator() override;

    cv::Ptr<FeatureEvaluator> clone() const override;
    int getFeatureType() const override;  // LBP
    // Builds the integral image of an 8-bit single-channel image and points
    // every feature at it. Stores windowSize first, also when it then fails;
    // false for an image smaller than the window, an empty or non-8-bit
    // image, leaving the integral image as it was (also when out of memory
    // throws).
    bool setImage(const cv::Mat& image, cv::Size windowSize) override;
    // Accepts every position that keeps the window inside the image,
    // including a window ending on the last row or column.
    bool setWindow(cv::Point position) override;
    int calcCat(int featureIdx) const override;

    cv::Size windowSize;                      // the model's window, pixels
    cv::Ptr<std::vector<Feature> > features;  // shared with every clone
    // One per feature, rebuilt by setImage; shared with every clone. Empty
    // when an offset would leave int range (the scan then reads the
    // features' pointers).
    cv::Ptr<std::vector<Placement> > placements;
    Feature* featuresPtr;                     // &(*features)[0], set by whoever fills the list
    cv::Mat sumBuffer;                        // CV_32S, >= (rows+1) x (cols+1) elements, shared
    cv::Mat sum;        // exactly (rows+1) x (cols+1), continuous, over sumBuffer
    cv::Rect normRect;  // always 0; copied by clone, not read
    int offset;         // y * (sum.step / 4) + x of the current window

  private:
    void placeFeatures();  // placements from the features and `sum`
};

static_assert(sizeof(LBPEvaluator::Feature) == sizeof(cv::Rect) + 16 * sizeof(const int*),
              "rectangle followed by 16 corner pointers");
static_assert(std::is_standard_layout<LBPEvaluator::Feature>::value, "plain record");
static_assert(offsetof(LBPEvaluator::Feature, p) == 16, "pointers follow the rectangle");

}  // namespace orbel
