// The boosted cascade classifier: a sequence of stages, each a sum of
// decision trees over the features of one feature evaluator, that accepts or
// rejects one detection window at a time, and the single-scale scan that
// slides its window over one image.
//
// Instances are built by the generated model classes, which derive from
// CascadeClassifier, fill `data` from literal values and attach an LBP
// evaluator; nothing here reads model files. The virtual operations are
// declared in a fixed order (destructor, empty, getOriginalWindowSize,
// detectSingleScale, runAt) that the runtime and the model classes rely on.
//
// An instance serves one thread at a time; the scan evaluates its windows on
// clones of the instance's evaluator.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "cascade/feature_evaluator.h"

namespace orbel {

// Stand-in for the old in-memory Haar cascade format, which this runtime
// cannot build: the reference to it is always empty.
struct HaarClassifierCascade;

class CascadeClassifier {
  public:
    // The trained cascade in flat arrays. Stage s owns trees first ..
    // first + ntrees - 1; nodes, leaves and category subsets are addressed
    // through running offsets (a tree of n nodes owns n consecutive nodes,
    // n + 1 consecutive leaves and n blocks of subset words), so all arrays
    // are stored stage after stage, tree after tree. In the stump form every
    // tree is one node with two leaves and the tree records are not read.
    struct Data {
        struct DTreeNode {
            int featureIdx;   // index into the evaluator's feature list
            float threshold;  // ordered features: value < threshold goes left
            int left;         // > 0: node of the same tree; <= 0: leaf -left
            int right;
        };
        struct DTree {
            int nodeCount;
        };
        struct Stage {
            int first;  // index of the stage's first tree
            int ntrees;
            float threshold;  // a stage sum below it rejects the window
        };

        bool isStumpBased;     // every tree is a single node with two leaves
        int stageType;         // 0: boosted, the only kind
        int featureType;       // FeatureEvaluator::HAAR or FeatureEvaluator::LBP
        int ncategories;       // categories of a categorical feature (256 for LBP)
        cv::Size origWinSize;  // trained window, pixels

        std::vector<Stage> stages;
        std::vector<DTree> classifiers;  // every tree of every stage
        std::vector<DTreeNode> nodes;
        std::vector<float> leaves;
        // (ncategories + 31) / 32 words per node; category c goes left when
        // bit c % 32 of word c / 32 of the node's block is 1.
        std::vector<int> subsets;
    };

    // Produces a scan mask for an image: 8-bit, one channel, at least as
    // large as the scan's processing area; a zero byte skips that position.
    class MaskGenerator {
      public:
        virtual ~MaskGenerator();
        virtual cv::Mat generateMask(const cv::Mat& src) = 0;
    };

    CascadeClassifier();
    virtual ~CascadeClassifier();

    // True when there are no stages (and no old-format cascade).
    virtual bool empty() const;
    virtual cv::Size getOriginalWindowSize() const;

    // Scans `image` at one scale: positions x in [0, processingRectSize.width)
    // and y in [0, processingRectSize.height) every `yStep` pixels, in
    // `stripCount` strips of `stripSize` rows of positions. Accepted windows
    // are appended to `candidates` in frame coordinates (position and trained
    // window times `factor`, rounded halves to even); with
    // `outputRejectLevels`, only windows passing every stage are reported and
    // their stage count and final stage sum are appended to `rejectLevels`
    // and `levelWeights` (untouched otherwise). False, with nothing appended,
    // when the evaluator refuses the image (smaller than the window, empty or
    // not 8-bit single-channel), when yStep < 1 or factor is not positive,
    // when there is no evaluator, when the evaluator is not of the cascade's
    // feature type, or when the mask is smaller than the processing area.
    // Positions whose window would leave the image are not tried.
    virtual bool detectSingleScale(const cv::Mat& image, int stripCount,
                                   cv::Size processingRectSize, int stripSize, int yStep,
                                   double factor, std::vector<cv::Rect>& candidates,
                                   std::vector<int>& rejectLevels,
                                   std::vector<double>& levelWeights, bool outputRejectLevels);

    // detectSingleScale on one calling thread over `image`, a cut of a larger
    // image whose top-left pixel is at `origin` of it: accepted windows are
    // reported at (position + origin) times `factor`, as the scan of the
    // whole image reports them, so that cuts scanned apart and joined in
    // order give its hits exactly (with origins on the step's grid). A mask
    // generator is given the cut. Throws when memory runs out.
    bool detectCut(const cv::Mat& image, cv::Point origin, cv::Size processingRectSize,
                   int yStep, double factor, std::vector<cv::Rect>& candidates,
                   std::vector<int>& rejectLevels, std::vector<double>& levelWeights,
                   bool outputRejectLevels);

    // Evaluates the cascade at one window position of the evaluator's
    // current image. The evaluator must be of the kind the feature type
    // names. Results: 1 every stage passed (the weight then holds the last
    // stage's sum), 0 rejected by the first stage, -s rejected by stage s
    // (the weight holds that stage's sum), -1 position refused (also a null
    // evaluator), -2 unknown feature type or an evaluator of another kind
    // (weight untouched for -1 and -2).
    virtual int runAt(cv::Ptr<FeatureEvaluator>& featureEvaluator, cv::Point pt, double& weight);

    int getFeatureType() const;
    // The classifier's own evaluator's setImage with the trained window.
    bool setImage(const cv::Mat& image);
    // False when empty; otherwise the given evaluator's setImage.
    bool setImage(cv::Ptr<FeatureEvaluator>& featureEvaluator, const cv::Mat& image);

    cv::Ptr<MaskGenerator> getMaskGenerator();
    void setMaskGenerator(const cv::Ptr<MaskGenerator>& maskGenerator);
    // Removes the mask generator.
    void setFaceDetectionMaskGenerator();

    Data data;
    cv::Ptr<FeatureEvaluator> featureEvaluator;  // shared with the model that filled it
    cv::Ptr<HaarClassifierCascade> oldCascade;   // always empty
    cv::Ptr<MaskGenerator> maskGenerator;        // optional

  private:
    // Both scans: positions offset by `origin` in the reported windows.
    bool scan(const cv::Mat& image, cv::Point origin, int stripCount, cv::Size processingRectSize,
              int stripSize, int yStep, double factor, std::vector<cv::Rect>& candidates,
              std::vector<int>& rejectLevels, std::vector<double>& levelWeights,
              bool outputRejectLevels);
};

static_assert(sizeof(CascadeClassifier::Data::DTreeNode) == 16, "four 32-bit fields");
static_assert(sizeof(CascadeClassifier::Data::DTree) == 4, "one int32");
static_assert(sizeof(CascadeClassifier::Data::Stage) == 12, "two int32 and a float");
static_assert(std::is_standard_layout<CascadeClassifier::Data>::value, "plain record");
static_assert(offsetof(CascadeClassifier::Data, stageType) == 4, "bool, then padding");
static_assert(offsetof(CascadeClassifier::Data, origWinSize) == 16, "after the three int32");
static_assert(offsetof(CascadeClassifier::Data, stages) == 24, "arrays follow the window");

// The strip body of the single-scale scan. Each run works on its own clone of
// the classifier's evaluator and appends accepted windows under the mutex, all
// three entries of one window in one lock.
class CascadeClassifierInvoker : public cv::ParallelLoopBody {
  public:
    CascadeClassifierInvoker(CascadeClassifier& classifier, cv::Size processingRectSize,
                             int stripSize, int yStep, double scalingFactor,
                             std::vector<cv::Rect>& rectangles, std::vector<int>* rejectLevels,
                             std::vector<double>* levelWeights, const cv::Mat& mask,
                             cv::Mutex* mutex);
    ~CascadeClassifierInvoker() override;

    void operator()(const cv::Range& strips) const override;

    CascadeClassifier* classifier;
    std::vector<cv::Rect>* rectangles;
    cv::Size processingRectSize;
    int stripSize;
    int yStep;
    double scalingFactor;
    std::vector<int>* rejectLevels;     // null without reject levels
    std::vector<double>* levelWeights;  // null without reject levels
    cv::Mat mask;                       // shares the scan mask's data; may be empty
    cv::Mutex* mutex;
    cv::Point origin;                   // added to positions before scaling; (0, 0) by default
};

}  // namespace orbel
