// Cascade classifier: runAt against a naive walk of randomly shaped trees,
// the fixtures of the result codes and of the trained-data indexing, and the
// single-scale scan's positions, skips, rounding and outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "cascade/classifier.h"
#include "cascade/haar_evaluator.h"
#include "cascade/lbp_evaluator.h"

namespace orbel {
namespace {

typedef CascadeClassifier::Data Data;

// The upper bound of a uniform fill is exclusive, so pixels cover 0 to 255; equal seeds give equal
// images.
cv::Mat randomImage(int rows, int cols, uint32_t seed) {
    cv::Mat img(rows, cols, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

// A cascade held tree by tree, the way a person would write it down: every
// tree has its own node and leaf arrays (children > 0 are nodes, <= 0 leaf
// -child).
struct PlainNode {
    // Both kinds of test sit side by side: threshold serves ordered features, subset the
    // categorical ones. Which one counts is decided by the model's featureType.
    int feature;
    float threshold;
    int left, right;
    std::vector<int> subset;
};
struct PlainTree {
    std::vector<PlainNode> nodes;
    std::vector<float> leaves;
};
struct PlainStage {
    float threshold;
    std::vector<PlainTree> trees;
};

// A random binary tree of n internal nodes: grown by attaching each new node
// to a random open child slot, then node numbers (root 0) and leaf numbers
// shuffled.
PlainTree randomTree(std::mt19937& rng, int n, int nfeatures, int words) {
    // The shuffle starts at the second entry so that the root stays node 0. The walk begins there,
    // and a child value of 0 has to mean leaf 0, so no other node may carry that number.
    std::vector<int> nodeIds(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) nodeIds[size_t(i)] = i;
    std::shuffle(nodeIds.begin() + 1, nodeIds.end(), rng);
    std::vector<int> leafIds(static_cast<size_t>(n + 1));
    for (int i = 0; i <= n; ++i) leafIds[size_t(i)] = i;
    std::shuffle(leafIds.begin(), leafIds.end(), rng);

    PlainTree t;
    t.nodes.resize(size_t(n));
    t.leaves.resize(size_t(n + 1));
    for (float& l : t.leaves) l = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
    for (PlainNode& node : t.nodes) {
        node.feature = int(rng() % uint32_t(nfeatures));
        node.threshold = std::uniform_real_distribution<float>(-0.05f, 0.05f)(rng);
        for (int w = 0; w < words; ++w) node.subset.push_back(int(rng()));
    }
    // Holds pointers to child fields not yet filled. They stay valid because t.nodes already has
    // its final size and is not resized again.
    std::vector<int*> open = {&t.nodes[0].left, &t.nodes[0].right};
    for (int i = 1; i < n; ++i) {
        const size_t k = rng() % open.size();
        int* slot = open[k];
        // Each attached node uses up one slot and opens two, so n nodes end with n + 1 open slots,
        // exactly the number of leaves. For n = 3 the count goes 2, 3, 4.
        open.erase(open.begin() + long(k));
        const int id = nodeIds[size_t(i)];
        *slot = id;
        open.push_back(&t.nodes[size_t(id)].left);
        open.push_back(&t.nodes[size_t(id)].right);
    }
    // The slots left over become leaves. Leaf numbers were shuffled, so a walk that assumes leaves
    // in left-to-right order would pick wrong values.
    for (size_t k = 0; k < open.size(); ++k) *open[k] = -leafIds[k];
    if (n == 1) {
        // A stump's left leaf is its first: the stump walk reads no children.
        t.nodes[0].left = 0;
        t.nodes[0].right = -1;
    }
    return t;
}

// words is the number of subset words per node: 8 for the 256 categories of LBP, 0 for Haar, whose
// nodes then have empty subsets.
struct Model {
    int featureType;
    bool stumps;
    int words;
    std::vector<PlainStage> stages;
};

Model randomModel(std::mt19937& rng, int featureType, bool stumps, int nfeatures) {
    Model m;
    m.featureType = featureType;
    m.stumps = stumps;
    m.words = featureType == 1 ? 8 : 0;
    // 6 to 10 stages with 1 to 6 trees apiece; trees that are not stumps get 1 to 7 nodes, so
    // single-node trees also occur among the general ones.
    const int nstages = 6 + int(rng() % 5);
    for (int s = 0; s < nstages; ++s) {
        PlainStage st;
        const int ntrees = 1 + int(rng() % 6);
        for (int t = 0; t < ntrees; ++t)
            st.trees.push_back(
                randomTree(rng, stumps ? 1 : 1 + int(rng() % 7), nfeatures, m.words));
        // Around the mean sum, so that windows leave at many different stages.
        st.threshold = std::uniform_real_distribution<float>(-0.6f, 0.1f)(rng) * float(ntrees);
        m.stages.push_back(st);
    }
    return m;
}

// Our flat layout, stage after stage, tree after tree.
void fill(const Model& m, Data& d) {
    d.isStumpBased = m.stumps;
    d.stageType = 0;
    d.featureType = m.featureType;
    d.ncategories = m.featureType == 1 ? 256 : 0;
    d.stages.clear();
    d.classifiers.clear();
    d.nodes.clear();
    d.leaves.clear();
    d.subsets.clear();
    for (const PlainStage& st : m.stages) {
        // The first-tree index is the number of trees stored so far, so it has to be read before
        // this stage's trees are added.
        d.stages.push_back({int(d.classifiers.size()), int(st.trees.size()), st.threshold});
        for (const PlainTree& t : st.trees) {
            d.classifiers.push_back({int(t.nodes.size())});
            for (const PlainNode& n : t.nodes) {
                // Child numbers are copied unchanged and so remain relative to their own tree, not
                // to the flat array.
                d.nodes.push_back({n.feature, n.threshold, n.left, n.right});
                d.subsets.insert(d.subsets.end(), n.subset.begin(), n.subset.end());
            }
            d.leaves.insert(d.leaves.end(), t.leaves.begin(), t.leaves.end());
        }
    }
    if (m.stumps) {
        // The stump walk reads neither the tree records nor first-tree fields.
        d.classifiers.clear();
        for (Data::Stage& s : d.stages) s.first = -12345;
    }
}

// The naive walk: per-tree arrays, recursion-free loop, double sums.
int naiveRun(const Model& m, const std::function<double(int)>& value, double& weight) {
    // Returns 1 when every stage passes and -s when stage s rejects, which makes 0 a rejection by
    // the first stage. weight gets the sum of the last stage evaluated; without stages it is left
    // as it was.
    for (size_t s = 0; s < m.stages.size(); ++s) {
        double sum = 0;
        for (const PlainTree& t : m.stages[s].trees) {
            int idx = 0;
            for (;;) {
                const PlainNode& n = t.nodes[size_t(idx)];
                bool left;
                if (m.featureType == 1) {
                    const int c = int(value(n.feature));
                    // The category picks a word and a bit in it: 37 is word 1, bit 5. A set bit
                    // goes left. The cast to unsigned keeps the shift free of sign extension.
                    left = (uint32_t(n.subset[size_t(c / 32)]) >> (c % 32)) & 1u;
                } else {
                    // Strictly less goes left, so a value equal to the threshold goes right.
                    left = value(n.feature) < double(n.threshold);
                }
                const int next = left ? n.left : n.right;
                if (next <= 0) {
                    sum += t.leaves[size_t(-next)];
                    break;
                }
                idx = next;
            }
        }
        weight = sum;
        // Also strict: a sum equal to the stage threshold passes.
        if (sum < double(m.stages[s].threshold)) return -int(s);
    }
    return 1;
}

// Lists every position and cell size for which a block of 3 x 3 cells fits in the window. For 24 x
// 20, widths 1 to 8 give 92 horizontal placements and heights 1 to 6 give 63 vertical ones, 92 *
// 63 = 5796 features.
std::vector<cv::Rect> lbpGrid(cv::Size win) {
    std::vector<cv::Rect> grid;
    for (int bw = 1; 3 * bw <= win.width; ++bw)
        for (int bh = 1; 3 * bh <= win.height; ++bh)
            for (int x = 0; x + 3 * bw <= win.width; ++x)
                for (int y = 0; y + 3 * bh <= win.height; ++y) grid.push_back({x, y, bw, bh});
    return grid;
}

TEST(CascadeRunAt, MatchesNaiveWalkOnRandomCascades) {
    const cv::Size win(24, 20);
    const std::vector<cv::Rect> grid = lbpGrid(win);
    std::mt19937 rng(2024);
    // Slot 0 counts full passes and slot s + 1 rejections by stage s. With at most 10 stages, 40
    // slots are more than enough.
    std::vector<int> outcomes(40, 0);
    for (int type : {1, 0}) {
        for (bool stumps : {false, true}) {
            for (int trial = 0; trial < 4; ++trial) {
                CascadeClassifier cc;
                cc.data.origWinSize = win;
                cv::Ptr<FeatureEvaluator> ev;
                if (type == 1) {
                    cv::Ptr<LBPEvaluator> e = cv::makePtr<LBPEvaluator>();
                    e->windowSize = win;
                    for (const cv::Rect& r : grid)
                        e->features->push_back({r.x, r.y, r.width, r.height});
                    e->featuresPtr = e->features->data();
                    ev = e;
                } else {
                    cv::Ptr<HaarEvaluator> e = cv::makePtr<HaarEvaluator>();
                    for (int i = 0; i < 200; ++i) {
                        HaarEvaluator::Feature f;
                        // The width 2 * w is at most 22 and h at most 9, so both remainders below
                        // have positive divisors and each feature lies inside the 24 x 20 window.
                        const int w = 2 + int(rng() % 10), h = 2 + int(rng() % 8);
                        const int x = int(rng() % uint32_t(win.width - 2 * w + 1));
                        const int y = int(rng() % uint32_t(win.height - h + 1));
                        // The whole rectangle with weight -1 plus its right half with weight 2
                        // gives right half minus left half.
                        f.rect[0] = {{x, y, 2 * w, h}, -1.f};
                        f.rect[1] = {{x + w, y, w, h}, 2.f};
                        e->features->push_back(f);
                    }
                    e->featuresPtr = e->features->data();
                    ev = e;
                }
                const int nfeatures = type == 1 ? int(grid.size()) : 200;
                const Model m = randomModel(rng, type, stumps, nfeatures);
                fill(m, cc.data);
                cc.featureEvaluator = ev;

                const cv::Mat img = randomImage(44, 52, rng());
                ASSERT_TRUE(cc.setImage(img));
                // 9 rows of 15 positions, 135 windows per cascade and 2160 over the 16 cascades.
                for (int y = 0; y + win.height <= img.rows; y += 3) {
                    for (int x = 0; x + win.width <= img.cols; x += 2) {
                        // Both weights start from the same value, so a side that fails to write
                        // its result shows up as a difference.
                        double weight = 123.0, want = 123.0;
                        const int got = cc.runAt(ev, {x, y}, weight);
                        // Placed again for the naive walk, so the feature values it reads do not
                        // depend on where runAt left the shared evaluator.
                        ASSERT_TRUE(ev->setWindow({x, y}));
                        const int expect = naiveRun(
                            m,
                            [&](int f) {
                                return type == 1 ? double(ev->calcCat(f)) : ev->calcOrd(f);
                            },
                            want);
                        ASSERT_EQ(got, expect) << "type " << type << " stumps " << stumps << " at ("
                                               << x << ", " << y << ")";
                        // Compared exactly on purpose: the naive walk adds float leaves in double,
                        // tree by tree, so a sum kept in float would generally not match.
                        ASSERT_EQ(weight, want) << "type " << type << " stumps " << stumps;
                        outcomes[size_t(got == 1 ? 0 : -got + 1)]++;
                    }
                }
            }
        }
    }
    // The random cascades exercise full passes and rejection at several stages.
    EXPECT_GT(outcomes[0], 0);
    int stagesSeen = 0;
    for (size_t i = 1; i < outcomes.size(); ++i) stagesSeen += outcomes[i] > 0;
    EXPECT_GE(stagesSeen, 4);
}

// One LBP feature (0, 0, 1, 1) on a 3 x 3 window; every tree a stump on it.
struct TinyLbp {
    // The constructor takes, per stage, a threshold and the (left, right) leaf pair of each stump.
    // word0 and word7 set the ends of every subset and words 1 to 6 are all ones, so with the
    // defaults every category goes left.
    CascadeClassifier cc;
    cv::Ptr<FeatureEvaluator> ev;

    explicit TinyLbp(
        const std::vector<std::pair<float, std::vector<std::pair<float, float> > > >& stages,
        uint32_t word0 = 0xffffffffu, uint32_t word7 = 0xffffffffu) {
        cv::Ptr<LBPEvaluator> e = cv::makePtr<LBPEvaluator>();
        e->windowSize = {3, 3};
        e->features->push_back({0, 0, 1, 1});
        e->featuresPtr = e->features->data();
        ev = e;
        cc.featureEvaluator = e;
        Data& d = cc.data;
        d.featureType = 1;
        d.ncategories = 256;
        d.origWinSize = {3, 3};
        for (const auto& st : stages) {
            d.stages.push_back({int(d.classifiers.size()), int(st.second.size()), st.first});
            for (const auto& leaves : st.second) {
                d.classifiers.push_back({1});
                // Feature 0, no threshold, and children 0 and -1: the left branch is the first
                // leaf of the pair, the right branch the second.
                d.nodes.push_back({0, 0.f, 0, -1});
                d.leaves.push_back(leaves.first);
                d.leaves.push_back(leaves.second);
                d.subsets.push_back(int(word0));
                for (int w = 1; w < 7; ++w) d.subsets.push_back(-1);
                d.subsets.push_back(int(word7));
            }
        }
    }
};

TEST(CascadeRunAt, ResultCodeFixtures) {
    cv::Mat uniform(5, 5, CV_8UC1, cv::Scalar(9));  // code 255 everywhere: left leaves
    // Leaf values are sums of powers of two, so the expected weights are exact. In the first case
    // 0.25 + 0.125 = 0.375 stays below 0.5 and gives 0; the right leaves of 9 would show up in the
    // weight if a branch went the wrong way.
    struct Case {
        const char* name;
        std::vector<std::pair<float, std::vector<std::pair<float, float> > > > stages;
        int result;
        double weight;
    } cases[] = {
        {"first stage fails", {{0.5f, {{0.25f, 9.f}, {0.125f, 9.f}}}}, 0, 0.375},
        {"sum equal to threshold passes", {{0.75f, {{0.25f, 0.f}, {0.5f, 0.f}}}}, 1, 0.75},
        {"rejected by stage 1",
         {{0.f, {{0.5f, 0.f}}}, {1.f, {{0.25f, 0.f}}}, {0.f, {{1.f, 0.f}}}},
         -1,
         0.25},
        {"rejected by the last stage",
         {{0.f, {{0.5f, 0.f}}}, {0.f, {{0.5f, 0.f}}}, {0.f, {{-0.5f, 0.f}}}},
         -2,
         -0.5},
        {"all pass: last stage's sum",
         {{0.f, {{0.5f, 0.f}}}, {0.f, {{0.5f, 0.f}, {2.f, 0.f}}}},
         1,
         2.5},
    };
    for (Case& c : cases) {
        TinyLbp t(c.stages);
        ASSERT_TRUE(t.cc.setImage(uniform)) << c.name;
        // A value no case expects, so a weight that was never written is noticed.
        double weight = -99;
        EXPECT_EQ(t.cc.runAt(t.ev, {1, 1}, weight), c.result) << c.name;
        EXPECT_EQ(weight, c.weight) << c.name;
    }
}

TEST(CascadeRunAt, RefusalsAndEmptyCascade) {
    cv::Mat uniform(5, 5, CV_8UC1, cv::Scalar(9));
    // A single stage can reject only with 0. The codes -1 and -2 below, which in longer cascades
    // also stand for rejection by stages 1 and 2, can therefore only be refusals here, and the
    // unchanged weight confirms it.
    TinyLbp t({{0.f, {{1.f, 0.f}}}});
    ASSERT_TRUE(t.cc.setImage(uniform));
    double weight = 42;
    EXPECT_EQ(t.cc.runAt(t.ev, {3, 0}, weight), -1);  // window leaves the image
    EXPECT_EQ(weight, 42);
    cv::Ptr<FeatureEvaluator> none;
    EXPECT_EQ(t.cc.runAt(none, {0, 0}, weight), -1);
    // Given its own image first, so that the difference in feature type is what remains to refuse.
    cv::Ptr<FeatureEvaluator> haar = cv::makePtr<HaarEvaluator>();
    ASSERT_TRUE(haar->setImage(uniform, {3, 3}));
    EXPECT_EQ(t.cc.runAt(haar, {0, 0}, weight), -2);  // evaluator of another kind
    EXPECT_EQ(weight, 42);

    t.cc.data.featureType = 2;
    EXPECT_EQ(t.cc.runAt(t.ev, {0, 0}, weight), -2);
    // Both the position and the feature type are wrong here; the answer -1 shows which check wins.
    EXPECT_EQ(t.cc.runAt(t.ev, {3, 3}, weight), -1);  // the position is checked first
    EXPECT_EQ(weight, 42);

    TinyLbp empty({});
    EXPECT_TRUE(empty.cc.empty());
    EXPECT_FALSE(t.cc.empty());
    ASSERT_TRUE(empty.cc.setImage(uniform));
    // With no stage to fail, the window passes, and with no sum to report the weight stays 42.
    EXPECT_EQ(empty.cc.runAt(empty.ev, {0, 0}, weight), 1);
    EXPECT_EQ(weight, 42);
    // The two-argument setImage refuses for an empty cascade.
    EXPECT_FALSE(empty.cc.setImage(empty.ev, uniform));
    EXPECT_TRUE(t.cc.setImage(t.ev, uniform));
}

TEST(CascadeRunAt, SubsetBitAndLeafIndexing) {
    // Category 255 reads bit 31 of word 7; category 0 bit 0 of word 0.
    cv::Mat uniform(3, 3, CV_8UC1, cv::Scalar(9));
    cv::Mat peak(3, 3, CV_8UC1, cv::Scalar(1));
    peak.at<uchar>(1, 1) = 9;  // centre brighter: code 0
    // Cases come in pairs with opposite bits: one sets just the wanted bit of its word, the other
    // sets all bits except that one. Reading a neighbouring bit gives the wrong leaf in both.
    const struct {
        const char* name;
        cv::Mat img;
        uint32_t word0, word7;
        double weight;
    } cases[] = {
        {"255, bit 31 set", uniform, 0u, 0x80000000u, 1.0},
        {"255, all but bit 31", uniform, 0xffffffffu, 0x7fffffffu, -1.0},
        {"0, bit 0 set", peak, 1u, 0u, 1.0},
        {"0, all but bit 0", peak, 0xfffffffeu, 0xffffffffu, -1.0},
    };
    for (const auto& c : cases) {
        // The threshold of -5 lets either leaf pass, so the result is 1 in every case and the
        // weight tells which branch was taken.
        TinyLbp t({{-5.f, {{1.f, -1.f}}}}, c.word0, c.word7);
        ASSERT_TRUE(t.cc.setImage(c.img));
        double weight = 0;
        EXPECT_EQ(t.cc.runAt(t.ev, {0, 0}, weight), 1) << c.name;
        EXPECT_EQ(weight, c.weight) << c.name;
    }

    // Full 7-node trees: child 0 is the first leaf, -7 the eighth. All-ones
    // subsets walk 0 -> 1 -> 3 -> leaf 0; all-zero subsets 0 -> 2 -> 6 -> leaf 7.
    static const int kLeft[7] = {1, 3, 5, 0, -2, -4, -6};
    static const int kRight[7] = {2, 4, 6, -1, -3, -5, -7};
    for (int bits : {-1, 0}) {
        TinyLbp t({});
        Data& d = t.cc.data;
        // One stage of two trees, with a threshold so low that it always passes and leaves the sum
        // to be examined.
        d.stages.push_back({0, 2, -100.f});
        for (int tree = 0; tree < 2; ++tree) {
            d.classifiers.push_back({7});
            for (int k = 0; k < 7; ++k) {
                d.nodes.push_back({0, 0.f, kLeft[k], kRight[k]});
                for (int w = 0; w < 8; ++w) d.subsets.push_back(bits);
            }
            // Values tell tree and leaf apart. If the second tree read the first tree's leaves,
            // all-ones subsets would sum to 1 + 1 = 2 instead of 102.
            for (int l = 0; l < 8; ++l) d.leaves.push_back(float(tree * 100 + l + 1));
        }
        ASSERT_TRUE(t.cc.setImage(uniform));
        double weight = 0;
        EXPECT_EQ(t.cc.runAt(t.ev, {0, 0}, weight), 1);
        // Tree 0 owns leaves 0..7 (values 1..8), tree 1 leaves 8..15 (101..108).
        EXPECT_EQ(weight, bits ? 1.0 + 101.0 : 8.0 + 108.0);
    }
}

// Records every position the scan tries and answers from a script.
class ScriptedClassifier : public CascadeClassifier {
  public:
    // Gives the result code and may set the weight; when it is empty, every position is accepted.
    std::function<int(cv::Point, double&)> script;
    std::vector<cv::Point> tried;

    ScriptedClassifier(cv::Size win, int nstages) {
        cv::Ptr<LBPEvaluator> e = cv::makePtr<LBPEvaluator>();
        e->windowSize = win;
        featureEvaluator = e;
        data.featureType = 1;
        data.ncategories = 256;
        data.origWinSize = win;
        // The stages have no trees, because the overridden runAt never walks them. They keep the
        // cascade from being empty and set the stage count that accepted windows report as their
        // level.
        for (int s = 0; s < nstages; ++s) data.stages.push_back({s, 0, 0.f});
    }
    int runAt(cv::Ptr<FeatureEvaluator>& ev, cv::Point pt, double& weight) override {
        EXPECT_NE(ev.get(), featureEvaluator.get());  // windows go to a clone
        tried.push_back(pt);
        return script ? script(pt, weight) : 1;
    }
};

struct ScanResult {
    bool ok;
    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
};

// Runs a scan over every position at which the window fits and gathers the outputs in one struct.
ScanResult scan(CascadeClassifier& cc, const cv::Mat& img, int step, double factor, bool levels,
                int strips = 1) {
    ScanResult r;
    const cv::Size w = cc.getOriginalWindowSize();
    // The processing size counts window positions, not pixels: a 20 x 9 image and a 4 x 4 window
    // give 17 x 6.
    const cv::Size proc(img.cols - w.width + 1, img.rows - w.height + 1);
    // Rounded up so that the strips reach the last row: 26 rows in 4 strips give 7 rows a strip,
    // the last one holding 5.
    const int stripSize = (proc.height + strips - 1) / std::max(strips, 1);
    r.ok = cc.detectSingleScale(img, strips, proc, stripSize, step, factor, r.rects, r.levels,
                                r.weights, levels);
    return r;
}

TEST(DetectSingleScale, ExactWindowSizeTriesOnePosition) {
    ScriptedClassifier cc({10, 8}, 3);
    cv::Mat img(8, 10, CV_8UC1, cv::Scalar(0));
    // Image and window are the same size, so the processing area is 1 x 1 and the step of 2 never
    // comes into play.
    ScanResult r = scan(cc, img, 2, 1.0, true);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(cc.tried.size(), 1u);
    EXPECT_EQ(cc.tried[0], cv::Point(0, 0));
    ASSERT_EQ(r.rects.size(), 1u);
    EXPECT_EQ(r.rects[0], cv::Rect(0, 0, 10, 8));
    EXPECT_EQ(r.levels, std::vector<int>{3});
}

TEST(DetectSingleScale, RowOrderStepsAndFirstStageSkip) {
    ScriptedClassifier cc({4, 4}, 5);
    cc.script = [](cv::Point p, double& w) {
        w = p.x + 0.5;
        // Result 0, a rejection by the first stage, makes the scan skip the next position; -3, a
        // rejection further on, does not.
        return (p.x == 10 && p.y == 2) ? 0 : -3;
    };
    cv::Mat img(9, 20, CV_8UC1, cv::Scalar(0));
    ScanResult r = scan(cc, img, 2, 1.0, true);
    ASSERT_TRUE(r.ok);
    std::vector<cv::Point> want;
    for (int y = 0; y < 6; y += 2)
        for (int x = 0; x < 17; x += 2) {
            // Nine positions in each of three rows minus the one skipped leave 26 calls; the scan
            // goes on at x = 14.
            if (y == 2 && x == 12) continue;  // skipped after the rejection at x = 10
            want.push_back({x, y});
        }
    EXPECT_EQ(cc.tried, want);
    EXPECT_TRUE(r.rects.empty());  // rejected windows are never reported
}

TEST(DetectSingleScale, ReportsOnlyFullPassesWithLevelsAndWeights) {
    const int nstages = 4;
    ScriptedClassifier cc({6, 6}, nstages);
    cc.script = [](cv::Point p, double& w) {
        w = 0.25 * p.x - p.y;
        if (p.x == 3 && p.y == 5) return 1;
        if (p.x == 7 && p.y == 1) return 1;
        // The nearest miss there is: rejected by the last stage. It must not be reported even
        // though levels are asked for.
        if (p.x == 5 && p.y == 5) return -(nstages - 1);  // rejected by the last stage
        return -1;
    };
    cv::Mat img(14, 16, CV_8UC1, cv::Scalar(0));
    // The output vectors start with one entry each, to show that the scan appends and does not
    // clear them.
    std::vector<cv::Rect> rects(1, cv::Rect(1, 2, 3, 4));
    std::vector<int> levels(1, -7);
    std::vector<double> weights(1, -8.0);
    ASSERT_TRUE(cc.detectSingleScale(img, 1, {11, 9}, 9, 1, 1.5, rects, levels, weights, true));
    // Appended after the caller's entries; 4.5 rounds to 4, 7.5 to 8, 1.5 to 2.
    ASSERT_EQ(rects.size(), 3u);
    // The hit at (7, 1) comes before (3, 5) because rows are scanned from the top. 7 * 1.5 = 10.5
    // becomes 10: halves go to the even neighbour. The side is 6 * 1.5 = 9.
    EXPECT_EQ(rects[1], cv::Rect(10, 2, 9, 9));
    EXPECT_EQ(rects[2], cv::Rect(4, 8, 9, 9));
    EXPECT_EQ(levels, (std::vector<int>{-7, nstages, nstages}));
    EXPECT_EQ(weights, (std::vector<double>{-8.0, 0.25 * 7 - 1, 0.25 * 3 - 5}));

    // Without reject levels: every positive result, the arrays untouched.
    cc.script = [](cv::Point p, double&) { return p.x == 2 && p.y == 3 ? 1 : -2; };
    std::vector<cv::Rect> r2;
    ASSERT_TRUE(cc.detectSingleScale(img, 1, {11, 9}, 9, 1, 1.0, r2, levels, weights, false));
    EXPECT_EQ(r2, std::vector<cv::Rect>{cv::Rect(2, 3, 6, 6)});
    EXPECT_EQ(levels.size(), 3u);
    EXPECT_EQ(weights.size(), 3u);
}

TEST(DetectSingleScale, StripsCoverTheRowsOnce) {
    ScriptedClassifier one({5, 5}, 1), many({5, 5}, 1);
    cv::Mat img(30, 17, CV_8UC1, cv::Scalar(0));
    ScanResult a = scan(one, img, 1, 1.0, false, 1);
    ScanResult b = scan(many, img, 1, 1.0, false, 4);
    ASSERT_TRUE(a.ok && b.ok);
    // 17 - 5 + 1 = 13 columns and 30 - 5 + 1 = 26 rows, all accepted as no script is set.
    EXPECT_EQ(a.rects.size(), size_t(13 * 26));
    std::vector<cv::Rect> ra = a.rects, rb = b.rects;
    // Strips may add their hits in any order, so both lists are sorted by row and then column
    // before comparing. A row scanned twice or left out at a strip border would still make them
    // differ.
    auto less = [](const cv::Rect& p, const cv::Rect& q) {
        return std::make_pair(p.y, p.x) < std::make_pair(q.y, q.x);
    };
    std::sort(ra.begin(), ra.end(), less);
    std::sort(rb.begin(), rb.end(), less);
    EXPECT_EQ(ra, rb);
}

TEST(DetectSingleScale, PositionsOutsideTheImageAreNotTried) {
    ScriptedClassifier cc({5, 5}, 1);
    cv::Mat img(9, 8, CV_8UC1, cv::Scalar(0));
    std::vector<cv::Rect> r;
    std::vector<int> l;
    std::vector<double> w;
    // The processing size asked for is far larger than the image. A 5 x 5 window fits an 8 x 9
    // image at x 0 to 3 and y 0 to 4, which leaves 4 * 5 = 20 calls.
    ASSERT_TRUE(cc.detectSingleScale(img, 1, {100, 100}, 100, 1, 1.0, r, l, w, true));
    EXPECT_EQ(cc.tried.size(), size_t(4 * 5));
    for (const cv::Point& p : cc.tried) {
        EXPECT_LE(p.x, 3);
        EXPECT_LE(p.y, 4);
    }
    // A zero processing size scans nothing and succeeds.
    cc.tried.clear();
    ASSERT_TRUE(cc.detectSingleScale(img, 1, {0, 3}, 3, 1, 1.0, r, l, w, true));
    EXPECT_TRUE(cc.tried.empty());
}

class CheckerMask : public CascadeClassifier::MaskGenerator {
  public:
    // Set by the test, not derived from the image, so that a mask of the wrong size can be
    // produced.
    cv::Size size;
    int calls = 0;
    cv::Mat generateMask(const cv::Mat&) override {
        ++calls;
        cv::Mat m(size, CV_8UC1, cv::Scalar(0));
        for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) m.at<uchar>(y, x) = uchar((x + y) % 3 == 0 ? 1 : 0);
        return m;
    }
};

TEST(DetectSingleScale, MaskSkipsPositions) {
    ScriptedClassifier cc({4, 4}, 2);
    cv::Ptr<CheckerMask> mask = cv::makePtr<CheckerMask>();
    // Exactly the processing area of the scan below: 12 - 4 + 1 = 9 columns and 10 - 4 + 1 = 7
    // rows.
    mask->size = {9, 7};
    cc.setMaskGenerator(mask);
    EXPECT_EQ(cc.getMaskGenerator().get(), mask.get());
    cv::Mat img(10, 12, CV_8UC1, cv::Scalar(0));
    ScanResult r = scan(cc, img, 1, 1.0, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(mask->calls, 1);
    ASSERT_FALSE(cc.tried.empty());
    // Positions with a zero in the mask never reach runAt; the mask is nonzero just where x + y is
    // divisible by 3.
    for (const cv::Point& p : cc.tried) EXPECT_EQ((p.x + p.y) % 3, 0);
    EXPECT_EQ(r.rects.size(), cc.tried.size());

    // A mask smaller than the processing area is refused.
    mask->size = {8, 7};
    cc.tried.clear();
    r = scan(cc, img, 1, 1.0, true);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(cc.tried.empty());
    // After this call no generator is expected to be set.
    cc.setFaceDetectionMaskGenerator();
    EXPECT_FALSE(cc.getMaskGenerator());
}

TEST(DetectSingleScale, RefusedInputsAppendNothing) {
    cv::Mat img(20, 20, CV_8UC1, cv::Scalar(3));
    const struct {
        const char* name;
        cv::Mat img;
        int step;
        double factor;
        int featureType;
        bool haarEvaluator;
        bool noEvaluator;
    } cases[] = {
        {"image narrower than the window", img.colRange(0, 5), 1, 1.0, 1, false, false},
        {"empty image", cv::Mat(), 1, 1.0, 1, false, false},
        {"three channels", cv::Mat(20, 20, CV_8UC3, cv::Scalar(1, 2, 3)), 1, 1.0, 1, false, false},
        {"float image", cv::Mat(20, 20, CV_32FC1, cv::Scalar(1)), 1, 1.0, 1, false, false},
        {"step 0", img, 0, 1.0, 1, false, false},
        {"negative step", img, -2, 1.0, 1, false, false},
        {"factor 0", img, 1, 0.0, 1, false, false},
        {"factor NaN", img, 1, std::nan(""), 1, false, false},
        {"feature type 2", img, 1, 1.0, 2, false, false},
        {"Haar evaluator for LBP data", img, 1, 1.0, 1, true, false},
        {"no evaluator", img, 1, 1.0, 1, false, true},
    };
    for (const auto& c : cases) {
        // A new classifier for each case, so that a changed feature type or evaluator does not
        // carry over to the next one.
        ScriptedClassifier cc({6, 6}, 1);
        cc.data.featureType = c.featureType;
        if (c.haarEvaluator) cc.featureEvaluator = cv::makePtr<HaarEvaluator>();
        if (c.noEvaluator) cc.featureEvaluator.reset();
        // Three different lengths, so an entry appended to any of the vectors, or a mix-up between
        // them, changes a size checked below.
        std::vector<cv::Rect> r(2);
        std::vector<int> l(3);
        std::vector<double> w(4);
        // 15 x 15 is the correct processing size for the 20 x 20 images with a 6 x 6 window, so
        // the refusal comes from the one input the case spoils.
        EXPECT_FALSE(cc.detectSingleScale(c.img, 1, {15, 15}, 15, c.step, c.factor, r, l, w, true))
            << c.name;
        EXPECT_TRUE(cc.tried.empty()) << c.name;
        EXPECT_EQ(r.size(), 2u) << c.name;
        EXPECT_EQ(l.size(), 3u) << c.name;
        EXPECT_EQ(w.size(), 4u) << c.name;
    }
}

TEST(DetectSingleScale, RealWalkFindsTheOneMatchingWindow) {
    // A bright pixel at (4, 6) gives code 0 only for the window at (3, 5);
    // the cascade accepts code 0 alone.
    // The first stage always passes, so that rejections skip no position.
    TinyLbp t({{0.f, {{1.f, 1.f}}}, {0.f, {{1.f, -1.f}}}}, 1u, 0u);
    // The second stage's subset starts at word 8, after the 8 words of the first. Words 1 to 6
    // were filled with ones by the constructor and must be cleared here, leaving category 0 as the
    // only one that goes left.
    for (int w = 0; w < 8; ++w) t.cc.data.subsets[size_t(8 + w)] = w == 0 ? 1 : 0;
    cv::Mat img(12, 10, CV_8UC1, cv::Scalar(50));
    // Indexed as row, column. The centre of the 3 x 3 window at (3, 5) is (4, 6); in the other
    // windows no neighbour is darker than the centre, so their code is 255 and the second stage
    // rejects them.
    img.at<uchar>(6, 4) = 200;
    ScanResult r = scan(t.cc, img, 1, 1.5, true);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.rects.size(), 1u);
    EXPECT_EQ(r.rects[0], cv::Rect(4, 8, 4, 4));  // 4.5 -> 4, 7.5 -> 8, 3 * 1.5 = 4.5 -> 4
    EXPECT_EQ(r.levels, std::vector<int>{2});
    EXPECT_EQ(r.weights, std::vector<double>{1.0});
    // The scan leaves the classifier's own evaluator on the image, window unmoved.
    EXPECT_EQ(static_cast<LBPEvaluator&>(*t.cc.featureEvaluator).offset, 0);
    // An integral image has one extra row and column: the 10 x 12 image gives 11 x 13.
    EXPECT_EQ(static_cast<LBPEvaluator&>(*t.cc.featureEvaluator).sum.size(), cv::Size(11, 13));
}

TEST(CascadeClassifierObject, ConstructionAndAccessors) {
    CascadeClassifier cc;
    EXPECT_TRUE(cc.empty());
    EXPECT_EQ(cc.getOriginalWindowSize(), cv::Size(0, 0));
    EXPECT_FALSE(cc.data.isStumpBased);
    EXPECT_EQ(cc.data.stageType, 0);
    EXPECT_EQ(cc.data.featureType, 0);
    EXPECT_EQ(cc.data.ncategories, 0);
    EXPECT_FALSE(cc.featureEvaluator);
    EXPECT_FALSE(cc.oldCascade);
    EXPECT_FALSE(cc.maskGenerator);
    EXPECT_EQ(cc.getFeatureType(), -1);
    // Without an evaluator there is nothing to hold the image, so the call has to fail.
    EXPECT_FALSE(cc.setImage(cv::Mat(4, 4, CV_8UC1)));

    cc.featureEvaluator = FeatureEvaluator::create(FeatureEvaluator::LBP);
    EXPECT_EQ(cc.getFeatureType(), 1);
    // The evaluator dies with the last holder.
    std::weak_ptr<FeatureEvaluator> alive = cc.featureEvaluator;
    {
        // A second holder of the same evaluator. Deleting it must release its share alone, so the
        // weak pointer stays alive until cc drops the last one.
        CascadeClassifier* heap = new CascadeClassifier();
        heap->featureEvaluator = cc.featureEvaluator;
        delete heap;
    }
    EXPECT_FALSE(alive.expired());
    cc.featureEvaluator.reset();
    EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace orbel
