// LBP evaluator: integral image upkeep, corner pointers, windows and clones.
#include "cascade/lbp_evaluator.h"

#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace orbel {

LBPEvaluator::Feature::Feature() : rect(), p() {}

LBPEvaluator::Feature::Feature(int x, int y, int blockWidth, int blockHeight)
    : rect(x, y, blockWidth, blockHeight), p() {}

void LBPEvaluator::Feature::updatePtrs(const cv::Mat& sumImage) {
    const int* base = sumImage.ptr<int>(0);
    const size_t stride = sumImage.step / sizeof(int);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const size_t col = size_t(rect.x + c * rect.width);
            const size_t row = size_t(rect.y + r * rect.height);
            p[4 * r + c] = base + col + row * stride;
        }
    }
}

LBPEvaluator::LBPEvaluator()
    : windowSize(0, 0),
      features(cv::makePtr<std::vector<Feature> >()),
      featuresPtr(nullptr),
      normRect(0, 0, 0, 0),
      offset(0) {}

LBPEvaluator::~LBPEvaluator() {}

bool LBPEvaluator::setImage(const cv::Mat& image, cv::Size window) {
    windowSize = window;
    if (image.empty() || image.type() != CV_8UC1 || image.dims != 2) return false;
    if (image.rows < window.height || image.cols < window.width) return false;

    const int rows = image.rows + 1;
    const int cols = image.cols + 1;
    try {
        if (sumBuffer.rows < rows || sumBuffer.cols < cols) {
            // Allocated aside first: a failure must not leave `sum` over freed memory.
            cv::Mat fresh(rows, cols, CV_32S);
            sumBuffer = fresh;
        }
    } catch (const cv::Exception&) {
        return false;
    }
    // A continuous header over the start of the (possibly larger) buffer, so
    // that a pyramid of shrinking levels reuses one allocation.
    sum = cv::Mat(rows, cols, CV_32S, sumBuffer.data);
    cv::integral(image, sum, CV_32S);
    CV_DbgAssert(sum.data == sumBuffer.data);

    if (features) {
        for (Feature& f : *features) f.updatePtrs(sum);
    }
    return true;
}

bool LBPEvaluator::setWindow(cv::Point pt) {
    if (pt.x < 0 || pt.y < 0) return false;
    if (int64_t(pt.x) + windowSize.width >= sum.cols) return false;
    if (int64_t(pt.y) + windowSize.height >= sum.rows) return false;
    offset = pt.y * int(sum.step / sizeof(int)) + pt.x;
    return true;
}

cv::Ptr<FeatureEvaluator> LBPEvaluator::clone() const {
    cv::Ptr<LBPEvaluator> ret = cv::makePtr<LBPEvaluator>();
    ret->windowSize = windowSize;
    ret->features = features;
    ret->featuresPtr = (features && !features->empty()) ? &(*features)[0] : nullptr;
    ret->sumBuffer = sumBuffer;
    ret->sum = sum;
    ret->normRect = normRect;
    ret->offset = offset;
    return ret;
}

}  // namespace orbel
