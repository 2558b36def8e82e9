// Haar evaluator: integral images (sum, squared sum, tilted sum), corner
// pointers, per-window variance normalisation and clones.
#include "cascade/haar_evaluator.h"

#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "cascade/feature_calc.h"

namespace orbel {

namespace {

// A buffer of at least rows x cols of `type`: `buffer` itself when it is
// large enough, otherwise a new one (which may throw on allocation failure).
cv::Mat grownBuffer(const cv::Mat& buffer, int rows, int cols, int type) {
    if (buffer.rows >= rows && buffer.cols >= cols && buffer.type() == type) return buffer;
    return cv::Mat(rows, cols, type);
}

}  // namespace

HaarEvaluator::Feature::Feature() : tilted(false), rect(), p() {}

double HaarEvaluator::Feature::calc(int windowOffset) const {
    return HaarSum(*this, windowOffset);
}

void HaarEvaluator::Feature::updatePtrs(const cv::Mat& image) {
    const int* base = image.ptr<int>(0);
    const ptrdiff_t s = ptrdiff_t(image.step / sizeof(int));
    for (int k = 0; k < 3; ++k) {
        if (k == 2 && rect[k].weight == 0.0f) break;
        const cv::Rect& r = rect[k].r;
        if (!tilted) {
            p[k][0] = base + r.x + r.y * s;
            p[k][1] = base + (r.x + r.width) + r.y * s;
            p[k][2] = base + r.x + (r.y + r.height) * s;
            p[k][3] = base + (r.x + r.width) + (r.y + r.height) * s;
        } else {
            p[k][0] = base + r.x + r.y * s;
            p[k][1] = base + (r.x - r.height) + (r.y + r.height) * s;
            p[k][2] = base + (r.x + r.width) + (r.y + r.width) * s;
            p[k][3] = base + (r.x + r.width - r.height) + (r.y + r.width + r.height) * s;
        }
    }
}

HaarEvaluator::HaarEvaluator()
    : windowSize(0, 0),
      features(cv::makePtr<std::vector<Feature> >()),
      featuresPtr(nullptr),
      hasTiltedFeatures(false),
      normRect(0, 0, 0, 0),
      sumCorners(),
      sqSumCorners(),
      offset(0),
      normFactor(1.0) {}

HaarEvaluator::~HaarEvaluator() {}

int HaarEvaluator::getFeatureType() const {
    return HAAR;
}

double HaarEvaluator::calcOrd(int featureIdx) const {
    return HaarSum(featuresPtr[featureIdx], offset) * normFactor;
}

bool HaarEvaluator::setImage(const cv::Mat& image, cv::Size window) {
    windowSize = window;
    normRect = cv::Rect(1, 1, window.width - 2, window.height - 2);
    // The normalisation rectangle needs a window of at least 2 x 2.
    if (window.width < 2 || window.height < 2) return false;
    if (image.empty() || image.type() != CV_8UC1 || image.dims != 2) return false;
    if (image.rows < window.height || image.cols < window.width) return false;

    const int rows = image.rows + 1;
    const int cols = image.cols + 1;
    // Each buffer is checked on its own: the tilted one may be needed only
    // after the others were made.
    // All are allocated before any is replaced, so that a failure leaves the
    // headers over intact buffers.
    cv::Mat newSum, newSqSum, newTilted = tiltedBuffer;
    try {
        newSum = grownBuffer(sumBuffer, rows, cols, CV_32S);
        newSqSum = grownBuffer(sqSumBuffer, rows, cols, CV_64F);
        if (hasTiltedFeatures) newTilted = grownBuffer(tiltedBuffer, rows, cols, CV_32S);
    } catch (const cv::Exception& e) {
        // Out of memory is the caller's to report, not a refused image.
        if (e.code == cv::Error::StsNoMem) throw;
        return false;
    }
    sumBuffer = newSum;
    sqSumBuffer = newSqSum;
    tiltedBuffer = newTilted;

    sum = cv::Mat(rows, cols, CV_32S, sumBuffer.data);
    sqSum = cv::Mat(rows, cols, CV_64F, sqSumBuffer.data);
    if (hasTiltedFeatures) {
        tilted = cv::Mat(rows, cols, CV_32S, tiltedBuffer.data);
        cv::integral(image, sum, sqSum, tilted, CV_32S, CV_64F);
    } else {
        tilted.release();
        cv::integral(image, sum, sqSum, CV_32S, CV_64F);
    }

    const int* s = sum.ptr<int>(0);
    const double* q = sqSum.ptr<double>(0);
    const ptrdiff_t ss = ptrdiff_t(sum.step / sizeof(int));
    const ptrdiff_t qs = ptrdiff_t(sqSum.step / sizeof(double));
    const int x0 = normRect.x, y0 = normRect.y;
    const int x1 = normRect.x + normRect.width, y1 = normRect.y + normRect.height;
    sumCorners[0] = s + x0 + y0 * ss;
    sumCorners[1] = s + x1 + y0 * ss;
    sumCorners[2] = s + x0 + y1 * ss;
    sumCorners[3] = s + x1 + y1 * ss;
    sqSumCorners[0] = q + x0 + y0 * qs;
    sqSumCorners[1] = q + x1 + y0 * qs;
    sqSumCorners[2] = q + x0 + y1 * qs;
    sqSumCorners[3] = q + x1 + y1 * qs;

    if (features) {
        for (Feature& f : *features) f.updatePtrs(f.tilted ? tilted : sum);
    }
    return true;
}

bool HaarEvaluator::setWindow(cv::Point pt) {
    if (pt.x < 0 || pt.y < 0) return false;
    if (int64_t(pt.x) + windowSize.width >= sum.cols) return false;
    if (int64_t(pt.y) + windowSize.height >= sum.rows) return false;
    // sum and sqSum have the same width, so one element offset serves both.
    const int o = pt.y * int(sum.step / sizeof(int)) + pt.x;
    const double s =
        double(sumCorners[0][o] - sumCorners[1][o] - sumCorners[2][o] + sumCorners[3][o]);
    const double q =
        sqSumCorners[0][o] - sqSumCorners[1][o] - sqSumCorners[2][o] + sqSumCorners[3][o];
    const double n = double(normRect.area()) * q - s * s;
    normFactor = n > 0.0 ? 1.0 / std::sqrt(n) : 1.0;
    offset = o;
    return true;
}

cv::Ptr<FeatureEvaluator> HaarEvaluator::clone() const {
    cv::Ptr<HaarEvaluator> ret = cv::makePtr<HaarEvaluator>();
    ret->windowSize = windowSize;
    ret->features = features;
    ret->featuresPtr = (features && !features->empty()) ? &(*features)[0] : nullptr;
    ret->hasTiltedFeatures = hasTiltedFeatures;
    ret->sumBuffer = sumBuffer;
    ret->sqSumBuffer = sqSumBuffer;
    ret->tiltedBuffer = tiltedBuffer;
    ret->sum = sum;
    ret->sqSum = sqSum;
    ret->tilted = tilted;
    ret->normRect = normRect;
    for (int k = 0; k < 4; ++k) {
        ret->sumCorners[k] = sumCorners[k];
        ret->sqSumCorners[k] = sqSumCorners[k];
    }
    ret->offset = offset;
    ret->normFactor = normFactor;
    return ret;
}

}  // namespace orbel
