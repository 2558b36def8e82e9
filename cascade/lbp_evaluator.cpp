// LBP evaluator: integral image upkeep, corner pointers, windows and clones.
#include "cascade/lbp_evaluator.h"

#include <climits>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "cascade/feature_calc.h"

namespace orbel {

LBPEvaluator::Feature::Feature() : rect(), p() {}

LBPEvaluator::Feature::Feature(int x, int y, int blockWidth, int blockHeight)
    : rect(x, y, blockWidth, blockHeight), p() {}

int LBPEvaluator::Feature::calc(int windowOffset) const {
    return LbpCode(*this, windowOffset);
}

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
      placements(cv::makePtr<std::vector<Placement> >()),
      featuresPtr(nullptr),
      normRect(0, 0, 0, 0),
      offset(0) {}

LBPEvaluator::~LBPEvaluator() {}

int LBPEvaluator::getFeatureType() const {
    return LBP;
}

int LBPEvaluator::calcCat(int featureIdx) const {
    return LbpCode(featuresPtr[featureIdx], offset);
}

bool LBPEvaluator::setImage(const cv::Mat& image, cv::Size window) {
    windowSize = window;
    if (image.empty() || image.type() != CV_8UC1 || image.dims != 2) return false;
    if (image.rows < window.height || image.cols < window.width) return false;

    const int rows = image.rows + 1;
    const int cols = image.cols + 1;
    try {
        // Only the element count matters (`sum` is a continuous header over
        // the buffer's start): levels of either orientation and the strips of
        // a split scan reuse one allocation.
        if (sumBuffer.empty() || sumBuffer.total() < size_t(rows) * size_t(cols)) {
            // Allocated aside first: a failure must not leave `sum` over freed memory.
            cv::Mat fresh(rows, cols, CV_32S);
            sumBuffer = fresh;
        }
    } catch (const cv::Exception& e) {
        // Out of memory is the caller's to report, not a refused image.
        if (e.code == cv::Error::StsNoMem) throw;
        return false;
    }
    // A continuous header over the start of the (possibly larger) buffer, so
    // that a pyramid of shrinking levels reuses one allocation.
    sum = cv::Mat(rows, cols, CV_32S, sumBuffer.data);
    cv::integral(image, sum, CV_32S);
    CV_DbgAssert(sum.data == sumBuffer.data);

    if (features) {
        for (Feature& f : *features) f.updatePtrs(sum);
        placeFeatures();
    }
    return true;
}

void LBPEvaluator::placeFeatures() {
    if (!placements) placements = cv::makePtr<std::vector<Placement> >();
    std::vector<Placement>& out = *placements;
    out.clear();
    const int64_t stride = int64_t(sum.step / sizeof(int));
    for (const Feature& f : *features) {
        const cv::Rect& r = f.rect;
        const int64_t origin = int64_t(r.y) * stride + r.x;
        const int64_t across = r.width;
        const int64_t down = int64_t(r.height) * stride;
        const int64_t far = origin + 3 * (down + across);
        if (origin < INT32_MIN || origin > INT32_MAX || far < INT32_MIN || far > INT32_MAX ||
            down < INT32_MIN || down > INT32_MAX || across < INT32_MIN || across > INT32_MAX) {
            out.clear();
            return;
        }
        out.push_back({int(origin), int(across), int(down)});
    }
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
    ret->placements = placements;
    ret->featuresPtr = (features && !features->empty()) ? &(*features)[0] : nullptr;
    ret->sumBuffer = sumBuffer;
    ret->sum = sum;
    ret->normRect = normRect;
    ret->offset = offset;
    return ret;
}

}  // namespace orbel
