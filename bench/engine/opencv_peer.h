// The peer of the engine's benchmarks: OpenCV's CascadeClassifier running
// the same built-in models (exported to its cascade XML) over the same
// levels of the same frames as one detection pass of the engine.
#pragma once

#include <algorithm>
#include <map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"
#include "engine/jobs.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "tests/cascade/support/opencv_cascade.h"

namespace orbel {
namespace bench {

// Our trained layout back into the XML model (LBP cascades): the inverse of
// the test support's fillClassifier, stage thresholds raised by the 1e-5
// that OpenCV takes off when it loads a file.
inline bool ToXmlCascade(const CascadeClassifier& cc, testing::XmlCascade* out) {
    const CascadeClassifier::Data& d = cc.data;
    const auto* lbp = dynamic_cast<const LBPEvaluator*>(cc.featureEvaluator.get());
    if (d.featureType != 1 || !lbp) return false;
    out->featureType = 1;
    out->window = d.origWinSize;
    out->maxCatCount = d.ncategories;
    out->stages.clear();
    out->lbpFeatures.clear();
    for (const LBPEvaluator::Feature& f : *lbp->features) out->lbpFeatures.push_back(f.rect);
    const size_t words = size_t(d.ncategories + 31) / 32;
    size_t node = 0, leaf = 0;
    for (const CascadeClassifier::Data::Stage& st : d.stages) {
        testing::XmlCascade::Stage xs;
        xs.threshold = double(st.threshold) + 1e-5;
        for (int t = st.first; t < st.first + st.ntrees; ++t) {
            testing::XmlCascade::Tree tree;
            const int n = d.classifiers[size_t(t)].nodeCount;
            for (int k = 0; k < n; ++k, ++node) {
                testing::XmlCascade::Node xn;
                xn.featureIdx = d.nodes[node].featureIdx;
                xn.threshold = d.nodes[node].threshold;
                xn.left = d.nodes[node].left;
                xn.right = d.nodes[node].right;
                for (size_t w = 0; w < words; ++w) xn.subset.push_back(d.subsets[node * words + w]);
                tree.nodes.push_back(xn);
            }
            for (int k = 0; k <= n; ++k) tree.leaves.push_back(d.leaves[leaf++]);
            xs.trees.push_back(tree);
        }
        out->stages.push_back(xs);
    }
    return true;
}

// The pass's jobs grouped as OpenCV calls: one detectMultiScale per slot and
// level variant over the oriented full-resolution frame, limited by its
// window sizes to the levels the pass scanned for that slot. OpenCV's levels
// are the same powers of the step and it uses the same scan-step rule, so
// both sides try the same windows. The oblique variants are scanned upright.
struct OpenCvCall {
    int32_t slot;
    int mirrored, transposed;
    double min_scale, max_scale;
};

inline cv::Mat OrientedFrame(const cv::Mat& frame, int mirrored, int transposed) {
    cv::Mat m = frame.clone();
    if (mirrored) cv::flip(m, m, 1);
    if (transposed) cv::rotate(m, m, cv::ROTATE_90_CLOCKWISE);
    return m;
}

// Windows one pass of the queued jobs tries: every pixel on levels above
// scale 2, every second pixel below (OpenCV's rule too).
inline double WindowsOfJobs(const Vob* vob) {
    double n = 0;
    for (int32_t i = 0; joblist && i < joblist->count; ++i) {
        const Job& j = joblist->items[i];
        const cv::Size win = vob->slots[j.slot].classifiers[0]->getOriginalWindowSize();
        const int step = j.scale > 2.0 ? 1 : 2;
        const int nx = j.image.width - win.width + 1, ny = j.image.height - win.height + 1;
        if (nx > 0 && ny > 0) n += double((nx + step - 1) / step) * double((ny + step - 1) / step);
    }
    return n;
}

// OpenCV's side of the engine's last pass (the job list still holds it).
class OpenCvPeer {
public:
    // False when a model cannot be handed to OpenCV.
    bool Build(const Vob* vob, const cv::Mat& frame) {
        calls_.clear();
        models_.clear();
        const int32_t job_count = joblist ? joblist->count : 0;
        for (int32_t i = 0; i < job_count; ++i) {
            const Job& j = joblist->items[i];
            const int m = (j.orientation == ORI_0_MIRRORED || j.orientation == ORI_90_MIRRORED ||
                           j.orientation == ORI_45_MIRRORED);
            const int t = (j.orientation == ORI_90 || j.orientation == ORI_90_MIRRORED);
            bool merged = false;
            for (OpenCvCall& c : calls_) {
                if (c.slot == j.slot && c.mirrored == m && c.transposed == t) {
                    c.min_scale = std::min(c.min_scale, j.scale);
                    c.max_scale = std::max(c.max_scale, j.scale);
                    merged = true;
                }
            }
            if (!merged) calls_.push_back({j.slot, m, t, j.scale, j.scale});
        }
        step_ = vob->scale_step;
        for (const OpenCvCall& c : calls_) {
            if (models_.count(c.slot)) continue;
            testing::XmlCascade xml;
            if (!ToXmlCascade(*vob->slots[c.slot].classifiers[0], &xml) ||
                !testing::loadOpenCv(testing::writeXmlCascade(xml), models_[c.slot]))
                return false;
            windows_[c.slot] = xml.window;
        }
        for (int m = 0; m < 2; ++m)
            for (int t = 0; t < 2; ++t) oriented_[m][t] = OrientedFrame(frame, m, t);
        return true;
    }

    // One pass; returns the windows found.
    int64_t Run() {
        int64_t found = 0;
        for (const OpenCvCall& c : calls_) {
            rects_.clear();
            cv::CascadeClassifier& cc = models_[c.slot];
            const cv::Size win = windows_[c.slot];
            // Window sizes just inside the first and last level of the call.
            const cv::Size lo(int(win.width * c.min_scale * 0.99), int(win.height * c.min_scale * 0.99));
            const cv::Size hi(int(win.width * c.max_scale * 1.01) + 1,
                              int(win.height * c.max_scale * 1.01) + 1);
            cc.detectMultiScale(oriented_[c.mirrored][c.transposed], rects_, step_, 0, 0, lo, hi);
            found += int64_t(rects_.size());
        }
        return found;
    }

    size_t Calls() const { return calls_.size(); }

private:
    std::vector<OpenCvCall> calls_;
    std::map<int32_t, cv::CascadeClassifier> models_;
    std::map<int32_t, cv::Size> windows_;
    cv::Mat oriented_[2][2];
    std::vector<cv::Rect> rects_;
    double step_ = 1.2;
};

}  // namespace bench
}  // namespace orbel
