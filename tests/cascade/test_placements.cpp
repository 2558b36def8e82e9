// The scan reads LBP features through their placements on the integral
// image; the corner pointers of the features give the same walk. Every
// built-in model, at every position of images of several widths (strides),
// with its clone: the same result code and the same stage sum either way.
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/imgproc.hpp>

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"
#include "cascade/model_table.h"

namespace orbel {
namespace {

// A textured image: smooth gradients with noise, so that windows reach
// every stage depth rather than stopping at the first.
cv::Mat texturedImage(cv::Size size, uint32_t seed) {
    cv::Mat noise(size, CV_8UC1), img;
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, img, cv::Size(0, 0), 2.5);
    cv::normalize(img, img, 0, 255, cv::NORM_MINMAX);
    return img;
}

TEST(LbpPlacements, EveryModelWalksAlikeThroughPlacementsAndPointers) {
    const cv::Size sizes[] = {{73, 61}, {128, 96}, {41, 90}};
    for (int m = 0; m < kModelCount; ++m) {
        std::unique_ptr<CascadeClassifier> cc(_walkArr[m]());
        ASSERT_TRUE(cc) << m;
        SCOPED_TRACE(_vant_getFName(m));
        const cv::Size win = cc->getOriginalWindowSize();
        int deep = 0;
        uint32_t seed = 7 + m;
        for (const cv::Size& size : sizes) {
            const cv::Mat img = texturedImage(size, seed++);
            ASSERT_TRUE(cc->setImage(img));
            cv::Ptr<FeatureEvaluator> placed = cc->featureEvaluator->clone();
            // A second evaluator over the same image whose placements are
            // dropped: runAt then reads the features' corner pointers.
            cv::Ptr<FeatureEvaluator> pointers = cc->featureEvaluator->clone();
            auto* p = static_cast<LBPEvaluator*>(pointers.get());
            ASSERT_EQ(p->placements->size(), p->features->size());
            p->placements = cv::makePtr<std::vector<LBPEvaluator::Placement> >();
            for (int y = 0; y + win.height <= img.rows; ++y) {
                for (int x = 0; x + win.width <= img.cols; ++x) {
                    double a = -7.0, b = -7.0;
                    const int ra = cc->runAt(placed, {x, y}, a);
                    const int rb = cc->runAt(pointers, {x, y}, b);
                    ASSERT_EQ(ra, rb) << "at (" << x << ", " << y << ")";
                    ASSERT_EQ(a, b) << "at (" << x << ", " << y << ")";
                    deep += ra == 1 || ra < -2;
                }
            }
        }
        EXPECT_GT(deep, 0);  // some windows got past the second stage
    }
}

}  // namespace
}  // namespace orbel
