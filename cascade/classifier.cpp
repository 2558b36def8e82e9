// The cascade classifier: the trained-data walks of runAt and the
// single-scale scan with its strip body.
#include "cascade/classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cascade/feature_calc.h"
#include "cascade/lbp_batch.h"

namespace orbel {

namespace {

typedef CascadeClassifier::Data Data;

// The node tests run once per node of every window: inlined into the walk
// whatever the compiler's size heuristics say.
#define ORBEL_HOT inline __attribute__((always_inline))

// Node tests, read straight from the concrete evaluator's features with no
// virtual call. `n` is the node's index in the cascade's node array.

// Categorical (LBP): the feature's category picks a bit of the node's subset
// block; a set bit goes left.
struct CategoricalTest {
    const LBPEvaluator::Feature* features;
    int offset;
    const int* subsets;
    int words;  // subset words per node
    ORBEL_HOT bool operator()(const Data::DTreeNode& node, int n) const {
        const int c = LbpCode(features[node.featureIdx], offset);
        const int* subset = subsets + ptrdiff_t(n) * words;
        return ((uint32_t(subset[c >> 5]) >> (c & 31)) & 1u) != 0;
    }
};

// Ordered (Haar): the normalised value goes left below the node's threshold;
// NaN goes right.
struct OrderedTest {
    const HaarEvaluator::Feature* features;
    int offset;
    double normFactor;
    ORBEL_HOT bool operator()(const Data::DTreeNode& node, int) const {
        return HaarSum(features[node.featureIdx], offset) * normFactor < node.threshold;
    }
};

// Walks every stage until one rejects. General trees are walked from their
// root until a leaf; nodes and leaves are addressed through offsets that run
// on across trees and stages. A stump is one node whose left leaf is leaf
// 2n and right leaf 2n + 1; its children and the tree records are not read.
// Each stage's sum is kept in a local and stored into `weight` once the
// stage is done, so the caller sees the sum of the last stage evaluated.
// The walk may start at a later stage `first` whose first node and leaf are
// at nodeOfs0 and leafOfs0 (after the eight-window batch).
template <bool Stumps, class GoesLeft>
int walkStages(const Data& d, const GoesLeft& goesLeft, double& weight, int first = 0,
               int nodeOfs0 = 0, int leafOfs0 = 0) {
    const Data::Stage* stages = d.stages.data();
    const Data::DTree* trees = d.classifiers.data();
    const Data::DTreeNode* nodes = d.nodes.data();
    const float* leaves = d.leaves.data();
    const int nstages = int(d.stages.size());
    int nodeOfs = nodeOfs0, leafOfs = leafOfs0;
    for (int s = first; s < nstages; ++s) {
        const Data::Stage& stage = stages[s];
        double sum = 0.0;
        for (int t = 0; t < stage.ntrees; ++t) {
            if (Stumps) {
                sum += leaves[2 * nodeOfs + (goesLeft(nodes[nodeOfs], nodeOfs) ? 0 : 1)];
                ++nodeOfs;
            } else {
                int idx = 0;
                do {
                    const Data::DTreeNode& node = nodes[nodeOfs + idx];
                    idx = goesLeft(node, nodeOfs + idx) ? node.left : node.right;
                } while (idx > 0);
                sum += leaves[leafOfs - idx];
                const int count = trees[stage.first + t].nodeCount;
                nodeOfs += count;
                leafOfs += count + 1;
            }
        }
        weight = sum;
        if (sum < stage.threshold) return -s;
    }
    return 1;
}

template <class GoesLeft>
int walk(const Data& d, const GoesLeft& goesLeft, double& weight) {
    return d.isStumpBased ? walkStages<true>(d, goesLeft, weight)
                          : walkStages<false>(d, goesLeft, weight);
}

// The categorical test over the evaluator's placements (the compact form of
// its features on the current integral image, see lbp_evaluator.h), at the
// window whose top-left element is `window`: the codes of
// LBPEvaluator::Feature::calc, from 12-byte records instead of the features'
// 144-byte ones.
struct PlacedCategoricalTest {
    const LBPEvaluator::Placement* placements;
    const int* window;
    const int* subsets;
    int words;
    ORBEL_HOT bool operator()(const Data::DTreeNode& node, int n) const {
        const LBPEvaluator::Placement& f = placements[node.featureIdx];
        const int* r0 = window + f.origin;
        const int* r1 = r0 + f.down;
        const int* r2 = r1 + f.down;
        const int* r3 = r2 + f.down;
        const int a = f.across, b = 2 * f.across, c = 3 * f.across;
        // Block (r, k) from rows r and r + 1, columns k and k + 1.
#define ORBEL_BLOCK(top, bottom, k0, k1) ((top)[k0] - (top)[k1] - (bottom)[k0] + (bottom)[k1])
        const int centre = ORBEL_BLOCK(r1, r2, a, b);
        const int code = (ORBEL_BLOCK(r0, r1, 0, a) >= centre ? 128 : 0) |
                         (ORBEL_BLOCK(r0, r1, a, b) >= centre ? 64 : 0) |
                         (ORBEL_BLOCK(r0, r1, b, c) >= centre ? 32 : 0) |
                         (ORBEL_BLOCK(r1, r2, b, c) >= centre ? 16 : 0) |
                         (ORBEL_BLOCK(r2, r3, b, c) >= centre ? 8 : 0) |
                         (ORBEL_BLOCK(r2, r3, a, b) >= centre ? 4 : 0) |
                         (ORBEL_BLOCK(r2, r3, 0, a) >= centre ? 2 : 0) |
                         (ORBEL_BLOCK(r1, r2, 0, a) >= centre ? 1 : 0);
#undef ORBEL_BLOCK
        const int* subset = subsets + ptrdiff_t(n) * words;
        return ((uint32_t(subset[code >> 5]) >> (code & 31)) & 1u) != 0;
    }
};


// Stages evaluated over eight windows at once before the scalar walk (the
// shipped models' windows mostly leave within them; measured in
// bench/engine), and the windows left in a batch below which it ends: one
// window alone walks faster than a batch of eight.
constexpr int kBatchStages = 12;
constexpr int kFewLeft = 1;

// The rest of the walk, from stage `first`, for a window that left the
// batch unrejected.
int walkAfterBatch(const Data& d, const LbpBatchPlan& plan, int first,
                   const LBPEvaluator::Placement* placements, const int* window, double& weight) {
    const PlacedCategoricalTest test = {placements, window, d.subsets.data(),
                                        (d.ncategories + 31) / 32};
    return walkStages<false>(d, test, weight, first, plan.nodeOfs[first], plan.leafOfs[first]);
}

}  // namespace

CascadeClassifier::MaskGenerator::~MaskGenerator() {}

CascadeClassifier::CascadeClassifier() : data() {
    data.isStumpBased = false;
    data.stageType = 0;
    data.featureType = 0;
    data.ncategories = 0;
    data.origWinSize = cv::Size(0, 0);
}

CascadeClassifier::~CascadeClassifier() {
    // Released in this order; the trained arrays go with the members.
    maskGenerator.reset();
    oldCascade.reset();
    featureEvaluator.reset();
}

bool CascadeClassifier::empty() const {
    if (oldCascade) return false;
    return data.stages.empty();
}

cv::Size CascadeClassifier::getOriginalWindowSize() const {
    return data.origWinSize;
}

int CascadeClassifier::getFeatureType() const {
    return featureEvaluator ? featureEvaluator->getFeatureType() : -1;
}

bool CascadeClassifier::setImage(const cv::Mat& image) {
    if (!featureEvaluator) return false;
    return featureEvaluator->setImage(image, data.origWinSize);
}

bool CascadeClassifier::setImage(cv::Ptr<FeatureEvaluator>& evaluator, const cv::Mat& image) {
    if (empty() || !evaluator) return false;
    return evaluator->setImage(image, data.origWinSize);
}

cv::Ptr<CascadeClassifier::MaskGenerator> CascadeClassifier::getMaskGenerator() {
    return maskGenerator;
}

void CascadeClassifier::setMaskGenerator(const cv::Ptr<MaskGenerator>& generator) {
    cv::Ptr<MaskGenerator> keep = generator;  // taken before the old one goes
    maskGenerator = keep;
}

void CascadeClassifier::setFaceDetectionMaskGenerator() {
    maskGenerator.reset();
}

int CascadeClassifier::runAt(cv::Ptr<FeatureEvaluator>& evaluator, cv::Point pt, double& weight) {
    if (!evaluator || !evaluator->setWindow(pt)) return -1;
    const int type = data.featureType;
    if (type != FeatureEvaluator::HAAR && type != FeatureEvaluator::LBP) return -2;
    // The walks read the concrete evaluator's fields directly; an evaluator
    // of another kind would be misread.
    if (evaluator->getFeatureType() != type) return -2;

    if (type == FeatureEvaluator::LBP) {
        const LBPEvaluator& e = static_cast<const LBPEvaluator&>(*evaluator);
        const int words = (data.ncategories + 31) / 32;
        if (e.placements && e.features && e.placements->size() == e.features->size() &&
            !e.placements->empty()) {
            const PlacedCategoricalTest test = {e.placements->data(), e.sum.ptr<int>(0) + e.offset,
                                                data.subsets.data(), words};
            return walk(data, test, weight);
        }
        const CategoricalTest test = {e.featuresPtr, e.offset, data.subsets.data(), words};
        return walk(data, test, weight);
    }
    const HaarEvaluator& e = static_cast<const HaarEvaluator&>(*evaluator);
    const OrderedTest test = {e.featuresPtr, e.offset, e.normFactor};
    return walk(data, test, weight);
}

bool CascadeClassifier::detectSingleScale(const cv::Mat& image, int stripCount,
                                          cv::Size processingRectSize, int stripSize, int yStep,
                                          double factor, std::vector<cv::Rect>& candidates,
                                          std::vector<int>& rejectLevels,
                                          std::vector<double>& levelWeights,
                                          bool outputRejectLevels) {
    return scan(image, cv::Point(0, 0), stripCount, processingRectSize, stripSize, yStep, factor,
                candidates, rejectLevels, levelWeights, outputRejectLevels);
}

bool CascadeClassifier::detectCut(const cv::Mat& image, cv::Point origin,
                                  cv::Size processingRectSize, int yStep, double factor,
                                  std::vector<cv::Rect>& candidates,
                                  std::vector<int>& rejectLevels,
                                  std::vector<double>& levelWeights, bool outputRejectLevels) {
    return scan(image, origin, 1, processingRectSize, processingRectSize.height, yStep, factor,
                candidates, rejectLevels, levelWeights, outputRejectLevels);
}

bool CascadeClassifier::scan(const cv::Mat& image, cv::Point origin, int stripCount,
                             cv::Size processingRectSize, int stripSize, int yStep,
                             double factor, std::vector<cv::Rect>& candidates,
                             std::vector<int>& rejectLevels, std::vector<double>& levelWeights,
                             bool outputRejectLevels) {
    if (!featureEvaluator || yStep < 1 || !(factor > 0.0) || !std::isfinite(factor)) return false;
    // runAt's codes for a refused position (-1) and a wrong evaluator (-2)
    // read as rejection by stage 1 or 2, which a one- or two-stage cascade
    // would report as passing: such windows are never tried.
    const int type = data.featureType;
    if ((type != FeatureEvaluator::HAAR && type != FeatureEvaluator::LBP) ||
        featureEvaluator->getFeatureType() != type)
        return false;
    if (!featureEvaluator->setImage(image, data.origWinSize)) return false;
    processingRectSize.width =
        std::min(processingRectSize.width, image.cols - data.origWinSize.width + 1);
    processingRectSize.height =
        std::min(processingRectSize.height, image.rows - data.origWinSize.height + 1);

    cv::Mat mask;
    if (maskGenerator) {
        mask = maskGenerator->generateMask(image);
        // The body reads the mask at every scanned position.
        if (!mask.empty() &&
            (mask.type() != CV_8UC1 || mask.dims != 2 ||
             (processingRectSize.width > 0 && processingRectSize.height > 0 &&
              (mask.cols < processingRectSize.width || mask.rows < processingRectSize.height))))
            return false;
    }

    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
    cv::Mutex mutex;
    CascadeClassifierInvoker body(*this, processingRectSize, stripSize, yStep, factor, rects,
                                  outputRejectLevels ? &levels : nullptr,
                                  outputRejectLevels ? &weights : nullptr, mask, &mutex);
    body.origin = origin;
    if (stripCount == 1) {
        body(cv::Range(0, 1));  // the single strip runs here, on the calling thread
    } else if (stripCount > 1) {
        cv::parallel_for_(cv::Range(0, stripCount), body);
    }

    if (outputRejectLevels) {
        rejectLevels.insert(rejectLevels.end(), levels.begin(), levels.end());
        levelWeights.insert(levelWeights.end(), weights.begin(), weights.end());
    }
    candidates.insert(candidates.end(), rects.begin(), rects.end());
    return true;
}

CascadeClassifierInvoker::CascadeClassifierInvoker(CascadeClassifier& owner, cv::Size size,
                                                   int strip, int step, double scale,
                                                   std::vector<cv::Rect>& outRects,
                                                   std::vector<int>* outLevels,
                                                   std::vector<double>* outWeights,
                                                   const cv::Mat& scanMask, cv::Mutex* lock)
    : classifier(&owner),
      rectangles(&outRects),
      processingRectSize(size),
      stripSize(strip),
      yStep(step),
      scalingFactor(scale),
      rejectLevels(outLevels),
      levelWeights(outWeights),
      mask(scanMask),
      mutex(lock),
      origin(0, 0) {}

CascadeClassifierInvoker::~CascadeClassifierInvoker() {}

void CascadeClassifierInvoker::operator()(const cv::Range& strips) const {
    cv::Ptr<FeatureEvaluator> evaluator = classifier->featureEvaluator->clone();
    if (!evaluator) return;

    const cv::Size win = classifier->data.origWinSize;
    const int outWidth = cvRound(win.width * scalingFactor);
    const int outHeight = cvRound(win.height * scalingFactor);
    const int nstages = int(classifier->data.stages.size());
    const int64_t yBegin = int64_t(strips.start) * stripSize;
    const int64_t yEnd =
        std::min<int64_t>(int64_t(strips.end) * stripSize, processingRectSize.height);
    const int xEnd = processingRectSize.width;
    const bool masked = !mask.empty();

    // Unmasked LBP scans over placements take their first stages eight
    // windows at a time; the tail of a row and everything else window by
    // window through runAt.
    LbpBatchPlan plan = {};
    const LBPEvaluator::Placement* placements = nullptr;
    const int* sumData = nullptr;
    size_t sumStride = 0;
    if (!masked && (yStep == 1 || yStep == 2) &&
        classifier->data.featureType == FeatureEvaluator::LBP &&
        evaluator->getFeatureType() == FeatureEvaluator::LBP) {
        const LBPEvaluator& e = static_cast<const LBPEvaluator&>(*evaluator);
        if (e.placements && e.features && e.placements->size() == e.features->size() &&
            !e.placements->empty() && !e.sum.empty()) {
            plan = PlanLbpBatch(classifier->data, kBatchStages);
            placements = e.placements->data();
            sumData = e.sum.ptr<int>(0);
            sumStride = e.sum.step / sizeof(int);
        }
    }
    // A batch covers windows x .. x + 7 * yStep and, for yStep 2, reads one
    // element past the last: it needs x + 8 * yStep <= xEnd.
    const int batchSpan = kLbpBatchWindows * yStep;

    for (int64_t yy = std::max<int64_t>(yBegin, 0); yy < yEnd; yy += yStep) {
        const int y = int(yy);
        const uchar* maskRow = masked ? mask.ptr<uchar>(y) : nullptr;
        const int* rowWindows = sumData ? sumData + size_t(y) * sumStride : nullptr;
        int batchX = 0, batchStage[kLbpBatchWindows];
        double batchSum[kLbpBatchWindows];
        unsigned batchVisited = 0, batchRejected = 0;
        bool batched = false;
        for (int x = 0; x < xEnd; x += yStep) {
            if (masked && maskRow[x] == 0) continue;
            double weight = 0.0;
            int result;
            if (plan.stages > 0 && (!batched || x >= batchX + batchSpan) &&
                int64_t(x) + batchSpan <= xEnd) {
                RunLbpBatch(classifier->data, plan, placements, rowWindows + x, yStep, kFewLeft,
                            batchStage, batchSum, &batchVisited, &batchRejected);
                batchX = x;
                batched = true;
            }
            const int lane = (x - batchX) / yStep;
            if (batched && lane < kLbpBatchWindows && (batchVisited >> lane & 1u)) {
                weight = batchSum[lane];
                const int s = batchStage[lane];
                if (batchRejected >> lane & 1u)
                    result = -s;
                else if (s == nstages)
                    result = 1;
                else
                    result = walkAfterBatch(classifier->data, plan, s, placements,
                                            rowWindows + x, weight);
            } else {
                result = classifier->runAt(evaluator, cv::Point(x, y), weight);
            }
            if (rejectLevels) {
                if (result == 1) result = -nstages;
                if (nstages + result == 0) {
                    cv::AutoLock guard(*mutex);
                    rectangles->push_back(cv::Rect(cvRound((x + origin.x) * scalingFactor),
                                                   cvRound((y + origin.y) * scalingFactor),
                                                   outWidth, outHeight));
                    rejectLevels->push_back(-result);
                    levelWeights->push_back(weight);
                }
            } else if (result > 0) {
                cv::AutoLock guard(*mutex);
                rectangles->push_back(cv::Rect(cvRound((x + origin.x) * scalingFactor),
                                               cvRound((y + origin.y) * scalingFactor), outWidth,
                                               outHeight));
            }
            if (result == 0) x += yStep;
        }
    }
}

}  // namespace orbel
