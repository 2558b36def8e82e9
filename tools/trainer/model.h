// A trained LBP cascade as the trainer holds it, and its three outward forms:
// a runtime classifier (for mining and checks), the generated C++ source of
// a built-in model, and OpenCV's cascade XML. Also a plain text form, so a
// trained model can be regenerated without training it again.
//
// Every tree has the fixed breadth-first depth-3 shape of the built-in
// models: 7 nodes, 8 leaves, 8 subset words per node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orbel {

class CascadeClassifier;

namespace trainer {

constexpr int kTreeNodes = 7;
constexpr int kTreeLeaves = 8;
constexpr int kSubsetWords = 8;  // 256 categories, one bit each

// Children of the breadth-first tree: > 0 a node, <= 0 leaf -value.
extern const int kTreeLeft[kTreeNodes];
extern const int kTreeRight[kTreeNodes];
// The leaf reached from node n (3..6) going left (right: + 1).
inline int LeafOfNode(int n) {
    return 2 * (n - 3);
}

struct Tree {
    int feature[kTreeNodes] = {};                    // index into Model::features
    uint32_t subset[kTreeNodes][kSubsetWords] = {};  // bit c: category c goes left
    float leaf[kTreeLeaves] = {};
};

struct Stage {
    int ntrees = 0;
    float threshold = 0;  // a stage sum below it rejects the window
};

struct Model {
    std::string name;
    cv::Size window;
    std::vector<cv::Rect> features;  // (x, y, block width, block height)
    std::vector<Stage> stages;
    std::vector<Tree> trees;  // stage after stage
};

// Ascending order of (x, y, block width, block height).
bool FeatureLess(const cv::Rect& a, const cv::Rect& b);

// Every 3 x 3 grid that fits the window, ascending.
std::vector<cv::Rect> AllFeatures(cv::Size window);

// Category of a tree's walk: the leaf a window with the given categories
// per node reaches. cat(n) gives the category of node n's feature.
template <typename CatFn>
int TreeLeaf(const Tree& t, CatFn cat) {
    int idx = 0;
    for (;;) {
        const int c = cat(t.feature[idx]);
        const bool left = (t.subset[idx][c >> 5] >> (c & 31)) & 1u;
        const int next = left ? kTreeLeft[idx] : kTreeRight[idx];
        if (next <= 0) return -next;
        idx = next;
    }
}

// A stage's sum over the trees first .. first + ntrees - 1 for a window
// whose feature categories are row[f], as the runtime forms it: float leaves
// added in double.
inline double StageSum(const Model& m, size_t first, int ntrees, const uint8_t* row) {
    double sum = 0;
    for (int k = 0; k < ntrees; ++k) {
        const Tree& t = m.trees[first + k];
        sum += t.leaf[TreeLeaf(t, [&](int f) { return row[f]; })];
    }
    return sum;
}

// Drops features no node uses and renumbers the nodes; the list stays
// ascending.
void Compact(Model* model);

// Fills a constructed classifier with the model: trained data and a new
// plain LBPEvaluator holding the model's features. False for an
// inconsistent model (counts, indices).
bool BuildClassifier(const Model& model, CascadeClassifier* out);

// Reads the trained data of any LBP classifier with 7-node trees back into a
// model. False when the classifier is of another form.
bool ModelFromClassifier(const CascadeClassifier& cc, const std::string& name, Model* out);

// The generated source of a built-in model: the evaluator and classifier
// classes with their encapsulate fills, the destructors and the loader.
std::string ModelSource(const Model& model);

// OpenCV's cascade XML. OpenCV lowers every stage threshold by 1e-5 in
// float when it loads a cascade; the written thresholds are chosen so that
// the loaded ones equal the model's exactly (for thresholds of magnitude
// above about 1e-4, where the float grid allows it; the nearest below).
std::string OpenCvXml(const Model& model);
// The written value for one of our thresholds (see above).
double OpenCvStageThreshold(float ours);

// Text form: exact (floats as hexadecimal bit patterns).
bool SaveModel(const Model& model, const std::string& path);
bool LoadModel(const std::string& path, Model* out);

bool WriteFile(const std::string& path, const std::string& text);

}  // namespace trainer
}  // namespace orbel
