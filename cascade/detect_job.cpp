// Detection jobs: admission of a detector at a pyramid level, the learned
// job costs and the single-scale run of one classifier instance.
#include "cascade/detect_job.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "cascade/classifier.h"
#include "toolkit/base/error.h"

namespace orbel {
namespace {

// Largest distance of ln(scale) / ln(step) from an integer that admits a level.
constexpr double kStepTolerance = 0.001;
constexpr int32_t kOutOfMemory = -12;

float* CostEntry(const noctil_pyramid_t* p, int32_t level, int32_t slot) {
    if (!p || !p->levels || level < 0 || level >= p->level_count) return nullptr;
    if (slot < 0 || slot >= p->detector_count) return nullptr;
    float* costs = p->levels[level].job_costs;
    return costs ? costs + slot : nullptr;
}

bool RoiInside(const IplImage* image) {
    const IplROI* r = image->roi;
    if (!r) return true;
    if (r->coi != 0 || r->xOffset < 0 || r->yOffset < 0 || r->width < 0 || r->height < 0) {
        return false;
    }
    return r->xOffset <= image->width - r->width && r->yOffset <= image->height - r->height;
}

}  // namespace

int32_t vantiroProcessAtThisLevel(CascadeClassifier* classifier, noctil_pyramid_t* p,
                                  int32_t level, int32_t min_size, int32_t max_size, double step,
                                  int32_t mirrored, int32_t transposed) {
    if (!classifier || !p || !p->levels || level < 0 || level >= p->level_count) return 0;
    const cv::Size win = classifier->getOriginalWindowSize();
    const double s = p->levels[level].scale;
    // Compared in double: a scaled window may exceed the int range.
    const double sw = std::nearbyint(win.width * s), sh = std::nearbyint(win.height * s);
    if (sw < min_size || sh < min_size || sw > max_size || sh > max_size) return 0;

    const int slot = PyramidSlotForVariant(p, mirrored, transposed);
    if (slot < 0) return 0;
    const noctil_size_t vs = p->levels[level].sizes[slot];
    if (win.width > vs.width || win.height > vs.height) return 0;

    const double r = std::log(s) / std::log(step);
    if (!std::isfinite(r) || std::fabs(r - std::round(r)) > kStepTolerance) return 0;

    if (p->levels[level].images[slot]) return 1;
    if (AllocateAndBuildLevel(p, level, 0) != 0) return 0;
    return p->levels[level].images[slot] ? 1 : 0;
}

float vantiroGetJobCost(const noctil_pyramid_t* p, int32_t level, int32_t slot) {
    const float* e = CostEntry(p, level, slot);
    return e ? *e : -1.0f;
}

int32_t vantiroSetJobCost(noctil_pyramid_t* p, int32_t level, int32_t slot, float cost) {
    float* e = CostEntry(p, level, slot);
    if (!e) return 1;
    *e = cost;
    return 0;
}

int32_t SingleDetectRowStep(double scale) {
    return scale > 2.0 ? 1 : 2;
}

CvSeq* vantiroSingleDetect(CascadeClassifier* classifier, const IplImage* image,
                           CvMemStorage* storage, double scale, int32_t* status) {
    return vantiroSingleDetectRows(classifier, image, storage, scale, 0, INT32_MAX, status);
}

CvSeq* vantiroSingleDetectRows(CascadeClassifier* classifier, const IplImage* image,
                               CvMemStorage* storage, double scale, int32_t row_begin,
                               int32_t row_end, int32_t* status) {
    int32_t ignored = 0;
    int32_t& rc = status ? *status : ignored;
    rc = MORVA_INVALID_ARGUMENT;
    if (!classifier || !image || !storage) return nullptr;
    if (image->nChannels != 1 || image->depth != IPL_DEPTH_8U || !image->imageData) return nullptr;
    if (!std::isfinite(scale) || !(scale > 0.0) || !RoiInside(image)) return nullptr;
    if (row_begin < 0 || row_end < row_begin) return nullptr;
    try {
        const cv::Mat level = cv::cvarrToMat(image);  // header only; honours the ROI
        const cv::Size win = classifier->getOriginalWindowSize();
        const int step = SingleDetectRowStep(scale);
        // The first row of the whole scan's grid at or after row_begin.
        const int64_t first = (int64_t(row_begin) + step - 1) / step * step;
        const int64_t last = std::min<int64_t>(row_end, int64_t(level.rows) - win.height + 1);
        std::vector<cv::Rect> rects;
        std::vector<int> levels;
        std::vector<double> weights;
        if (level.cols - win.width + 1 > 0 && first < last) {
            // The rows the windows of [first, last) read, and no more: the
            // integral image is built over this cut alone.
            const int top = int(first), bottom = int(last - 1 + win.height);
            const cv::Mat cut = level.rowRange(top, bottom);
            const cv::Size positions(level.cols - win.width + 1, int(last - first));
            classifier->detectCut(cut, cv::Point(0, top), positions, step, scale, rects, levels,
                                  weights, true);
        }
        CvSeq* hits = cvCreateSeq(0, sizeof(CvSeq), sizeof(noctil_hit_t), storage);
        if (!hits) {
            rc = kOutOfMemory;
            return nullptr;
        }
        const size_t n = std::min(rects.size(), std::min(levels.size(), weights.size()));
        for (size_t i = 0; i < n; ++i) {
            const noctil_hit_t hit = {rects[i].x,
                                      rects[i].y,
                                      rects[i].width,
                                      rects[i].height,
                                      static_cast<float>(weights[i]),
                                      levels[i]};
            cvSeqPush(hits, &hit);
        }
        rc = 0;
        return hits;
    } catch (const cv::Exception& e) {
        // Out of memory in the scan or the storage: the hits are incomplete.
        // Anything else thrown here is a fault of the scan's own: refused.
        rc = e.code == cv::Error::StsNoMem ? kOutOfMemory : MORVA_INVALID_ARGUMENT;
        return nullptr;
    } catch (const std::bad_alloc&) {
        rc = kOutOfMemory;
        return nullptr;
    } catch (...) {
        rc = MORVA_INVALID_ARGUMENT;
        return nullptr;
    }
}

}  // namespace orbel
