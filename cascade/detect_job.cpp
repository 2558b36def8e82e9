// Detection jobs: admission of a detector at a pyramid level, the learned
// job costs and the single-scale run of one classifier instance.
#include "cascade/detect_job.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "cascade/classifier.h"

namespace orbel {
namespace {

// Largest distance of ln(scale) / ln(step) from an integer that admits a level.
constexpr double kStepTolerance = 0.001;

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

CvSeq* vantiroSingleDetect(CascadeClassifier* classifier, const IplImage* image,
                           CvMemStorage* storage, double scale) {
    if (!classifier || !image || !storage) return nullptr;
    if (image->nChannels != 1 || image->depth != IPL_DEPTH_8U || !image->imageData) return nullptr;
    if (!std::isfinite(scale) || !(scale > 0.0) || !RoiInside(image)) return nullptr;
    try {
        const cv::Mat level = cv::cvarrToMat(image);  // header only; honours the ROI
        const cv::Size win = classifier->getOriginalWindowSize();
        const cv::Size positions(level.cols - win.width + 1, level.rows - win.height + 1);
        std::vector<cv::Rect> rects;
        std::vector<int> levels;
        std::vector<double> weights;
        if (positions.width > 0 && positions.height > 0) {
            const int windowStep = scale > 2.0 ? 1 : 2;
            classifier->detectSingleScale(level, 1, positions, positions.height, windowStep, scale,
                                          rects, levels, weights, true);
        }
        CvSeq* hits = cvCreateSeq(0, sizeof(CvSeq), sizeof(noctil_hit_t), storage);
        if (!hits) return nullptr;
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
        return hits;
    } catch (...) {
        // Out of memory in the scan or the storage: no result.
        return nullptr;
    }
}

}  // namespace orbel
