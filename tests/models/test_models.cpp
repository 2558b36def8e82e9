// Invariants of the sixteen built-in models, read through the runtime's own
// loader table: the counts of the model table, the fixed tree shape, the
// feature lists, the kept values of G008_15b53e, and instances that share
// nothing.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"
#include "cascade/model_table.h"

namespace orbel {
namespace {

// Expected sizes of one model; width and height are its detection window in pixels. A row's
// position is also its index in the loader table, so the two must keep the same order.
struct Spec {
    const char* name;
    int width, height, stages, trees, features;
};

// The model table, in load order.
const Spec kSpecs[kModelCount] = {
    {"G001_bd9016", 24, 20, 29, 310, 1230},   {"G001_fa4266_O", 24, 20, 29, 308, 1170},
    {"G002_2bafe5_P", 30, 18, 27, 534, 1792}, {"G002_ac55fd", 30, 18, 28, 314, 1233},
    {"G008_15b53e", 17, 19, 28, 293, 896},    {"G016_86bc34", 17, 25, 32, 798, 1979},
    {"G032_86a3c4", 18, 20, 29, 400, 1170},   {"G032_ade801_O", 18, 20, 28, 356, 1043},
    {"G101_cdf68c", 19, 18, 28, 336, 979},    {"G102_564c4d", 26, 17, 28, 456, 1443},
    {"G141_1a27b0", 18, 20, 29, 605, 1468},   {"G141_d0691f_O", 18, 20, 29, 544, 1319},
    {"G201_e7c29b", 21, 17, 30, 424, 1221},   {"G229_124f60", 24, 20, 28, 482, 1670},
    {"G229_6aa37b_O", 24, 20, 28, 443, 1491}, {"G501_9c1739", 19, 19, 27, 551, 1322},
};

// Children of a tree's seven nodes, by position in the tree. A positive value is a node of the
// same tree; zero or a negative value is a negated leaf index. Node 1 leads to nodes 3 and 4, and
// node 3 ends in leaves 0 and 1, which makes a full tree of three levels and eight leaves.
const int kLeft[7] = {1, 3, 5, 0, -2, -4, -6};
const int kRight[7] = {2, 4, 6, -1, -3, -5, -7};

// Calls the table's factory function and takes ownership of the object it returns.
std::unique_ptr<CascadeClassifier> Load(int index) {
    return std::unique_ptr<CascadeClassifier>(_walkArr[index]());
}

// Null when the evaluator is not an LBP one. The pointer is borrowed from cc and must not outlive
// it.
const LBPEvaluator* Evaluator(const CascadeClassifier& cc) {
    return dynamic_cast<const LBPEvaluator*>(cc.featureEvaluator.get());
}

// The parameter is an index into both kSpecs and the loader table.
class EveryModel : public ::testing::TestWithParam<int> {};

TEST_P(EveryModel, CountsShapeAndFeatures) {
    const Spec& sp = kSpecs[GetParam()];
    SCOPED_TRACE(sp.name);
    // Comparing names first ties the index to its row, so a table in another order stops here and
    // not in a string of wrong counts.
    ASSERT_STREQ(_vant_getFName(GetParam()), (std::string("loadClass_") + sp.name).c_str());
    std::unique_ptr<CascadeClassifier> cc = Load(GetParam());
    ASSERT_TRUE(cc);
    const CascadeClassifier::Data& d = cc->data;
    const cv::Size win(sp.width, sp.height);
    EXPECT_FALSE(cc->empty());
    EXPECT_EQ(cc->getOriginalWindowSize(), win);
    EXPECT_EQ(d.origWinSize, win);
    EXPECT_FALSE(d.isStumpBased);
    EXPECT_EQ(d.stageType, 0);
    EXPECT_EQ(d.featureType, FeatureEvaluator::LBP);
    EXPECT_EQ(d.ncategories, 256);
    // The generated classes are the model's own, not the plain runtime ones.
    EXPECT_NE(std::string(typeid(*cc).name()).find(std::string(sp.name) + "_CC"),
              std::string::npos);

    // These sizes are asserted because the loops below index by them. With 256 categories a node
    // needs 256 / 32 = 8 subset words, so a tree has 7 * 8 = 56; the 293 trees of G008_15b53e give
    // 2051 nodes, 2344 leaves and 16408 words.
    ASSERT_EQ(d.stages.size(), static_cast<size_t>(sp.stages));
    ASSERT_EQ(d.classifiers.size(), static_cast<size_t>(sp.trees));
    ASSERT_EQ(d.nodes.size(), static_cast<size_t>(7 * sp.trees));
    ASSERT_EQ(d.leaves.size(), static_cast<size_t>(8 * sp.trees));
    ASSERT_EQ(d.subsets.size(), static_cast<size_t>(56 * sp.trees));
    // Running tree count: a stage must start where the one before it ended, so the stages cover
    // the tree list without gap or overlap.
    int first = 0;
    for (const auto& s : d.stages) {
        EXPECT_EQ(s.first, first);
        EXPECT_GE(s.ntrees, 1);
        EXPECT_TRUE(std::isfinite(s.threshold));
        first += s.ntrees;
    }
    EXPECT_EQ(first, sp.trees);
    for (const auto& t : d.classifiers) ASSERT_EQ(t.nodeCount, 7);
    std::vector<char> used(sp.features, 0);
    // Nodes are stored tree by tree, so i % 7 is the position within a tree.
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const auto& n = d.nodes[i];
        ASSERT_EQ(n.left, kLeft[i % 7]) << "node " << i;
        ASSERT_EQ(n.right, kRight[i % 7]) << "node " << i;
        ASSERT_EQ(n.threshold, 0.0f) << "node " << i;
        ASSERT_GE(n.featureIdx, 0) << "node " << i;
        ASSERT_LT(n.featureIdx, sp.features) << "node " << i;
        // The two range assertions above must come first, as they keep this write inside the
        // vector.
        used[n.featureIdx] = 1;
    }
    for (float v : d.leaves) ASSERT_TRUE(std::isfinite(v));

    const LBPEvaluator* ev = Evaluator(*cc);
    ASSERT_NE(ev, nullptr);
    EXPECT_NE(std::string(typeid(*ev).name()).find(std::string(sp.name) + "_LBPE"),
              std::string::npos);
    EXPECT_EQ(ev->windowSize, win);
    ASSERT_EQ(ev->features->size(), static_cast<size_t>(sp.features));
    // featuresPtr is a raw pointer to the first element, so a reallocation of the vector would
    // leave it dangling; the list is expected at its exact size, with no spare capacity.
    EXPECT_EQ(ev->features->capacity(), static_cast<size_t>(sp.features));
    EXPECT_EQ(ev->featuresPtr, &(*ev->features)[0]);
    const std::vector<LBPEvaluator::Feature>& f = *ev->features;
    for (int i = 0; i < sp.features; ++i) {
        const cv::Rect& r = f[i].rect;
        ASSERT_GE(r.x, 0) << i;
        ASSERT_GE(r.y, 0) << i;
        ASSERT_GE(r.width, 1) << i;
        ASSERT_GE(r.height, 1) << i;
        // The rectangle is one cell of a 3 x 3 grid, so the feature spans three times its size. A
        // 5 x 6 cell at (0, 1) reaches x = 15 and y = 19, which just fits a 17 x 19 window.
        ASSERT_LE(r.x + 3 * r.width, sp.width) << i;
        ASSERT_LE(r.y + 3 * r.height, sp.height) << i;
        // Strictly ascending order by x, y, width and height also rules out duplicate features.
        if (i > 0) {
            const cv::Rect& p = f[i - 1].rect;
            ASSERT_LT(std::tie(p.x, p.y, p.width, p.height), std::tie(r.x, r.y, r.width, r.height))
                << "features " << i - 1 << " and " << i;
        }
        ASSERT_TRUE(used[i]) << "feature " << i << " unused";
    }
}

TEST_P(EveryModel, InstancesShareNothing) {
    const Spec& sp = kSpecs[GetParam()];
    SCOPED_TRACE(sp.name);
    // Both instances must be alive together: memory freed by one could be reused by the other, and
    // equal addresses would then prove nothing.
    std::unique_ptr<CascadeClassifier> a = Load(GetParam()), b = Load(GetParam());
    ASSERT_TRUE(a && b);
    ASSERT_NE(a.get(), b.get());
    EXPECT_NE(a->data.stages.data(), b->data.stages.data());
    EXPECT_NE(a->data.classifiers.data(), b->data.classifiers.data());
    EXPECT_NE(a->data.nodes.data(), b->data.nodes.data());
    EXPECT_NE(a->data.leaves.data(), b->data.leaves.data());
    EXPECT_NE(a->data.subsets.data(), b->data.subsets.data());
    EXPECT_NE(a->featureEvaluator.get(), b->featureEvaluator.get());
    EXPECT_NE(Evaluator(*a)->features.get(), Evaluator(*b)->features.get());
    EXPECT_NE(Evaluator(*a)->featuresPtr, Evaluator(*b)->featuresPtr);
    // Same trained data all the same.
    EXPECT_EQ(0, std::memcmp(a->data.subsets.data(), b->data.subsets.data(),
                             a->data.subsets.size() * sizeof(int)));
    EXPECT_EQ(a->data.leaves, b->data.leaves);

    // Scans of one instance give the same windows before and after the other
    // is deleted.
    cv::Mat img(96, 128, CV_8UC1);
    // Seeding from the index gives a model the same noise image on each run.
    cv::RNG rng(GetParam() + 1);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    const cv::Size w = a->getOriginalWindowSize();
    // Number of window positions per axis at scale 1: a 17 x 19 window in the 128 x 96 image has
    // 112 x 78.
    const cv::Size proc(img.cols - w.width + 1, img.rows - w.height + 1);
    // Scans the image as a single stripe with a step of one pixel and flattens the result for
    // comparison. EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a lambda that returns a
    // value.
    auto scan = [&](CascadeClassifier& cc) {
        std::vector<cv::Rect> r;
        std::vector<int> l;
        std::vector<double> wt;
        EXPECT_TRUE(cc.detectSingleScale(img, 1, proc, proc.height, 1, 1.0, r, l, wt, true));
        std::vector<double> out(wt);
        // y stays below 96, so x * 1000 + y is unique per position: (12, 7) becomes 12007.
        for (const cv::Rect& x : r) out.push_back(x.x * 1000 + x.y);
        return out;
    };
    const std::vector<double> before = scan(*b);
    EXPECT_EQ(scan(*a), before);
    // Deleting one instance before the last scan would expose storage that the other had borrowed
    // from it.
    a.reset();
    EXPECT_EQ(scan(*b), before);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryModel, ::testing::Range(0, kModelCount),
                         [](const ::testing::TestParamInfo<int>& i) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, which the model names satisfy.
                             return std::string(kSpecs[i.param].name);
                         });

// G008_15b53e keeps its given stage table and first tree.
TEST(KeptModel, StageTableAndFirstTree) {
    // A row's first is the sum of the ntrees before it: 0, 2, 5, 9 and so on.
    struct StageRow {
        int first, ntrees;
        float threshold;
    };
    const StageRow stages[28] = {
        {0, 2, -0.5415612f},     {2, 3, -0.8642626f},     {5, 4, -0.9406653f},
        {9, 4, -0.91879267f},    {13, 4, -0.9081084f},    {17, 5, -0.89240944f},
        {22, 6, -0.9445847f},    {28, 7, -1.0104212f},    {35, 7, -1.006923f},
        {42, 7, -0.9760472f},    {49, 8, -1.0165128f},    {57, 8, -0.9813903f},
        {65, 9, -0.9676018f},    {74, 10, -0.9929964f},   {84, 11, -0.9928274f},
        {95, 11, -0.9801907f},   {106, 12, -1.0296799f},  {118, 12, -0.9905201f},
        {130, 13, -0.99447304f}, {143, 13, -1.0040361f},  {156, 15, -1.009712f},
        {171, 16, -0.98225194f}, {187, 16, -0.9822513f},  {203, 16, -0.9711017f},
        {219, 17, -0.97705215f}, {236, 18, -0.97010463f}, {254, 19, -0.9873506f},
        {273, 20, -0.9925952f},
    };
    // Feature cell and category subset of one node. Word w covers categories 32 * w to 32 * w +
    // 31, so category 70 is bit 6 of word 2.
    struct NodeRow {
        int x, y, bw, bh;
        uint32_t words[8];
    };
    const NodeRow nodes[7] = {
        {2,
         3,
         4,
         4,
         {0x51C7F3F7, 0x73CFF7FF, 0x515171F3, 0x755FF1FF, 0x4004F7FF, 0x0000C28A, 0x0001F3EF,
          0x0001E04A}},
        {5,
         5,
         3,
         3,
         {0xF7EFFFCE, 0xFFFDFBDA, 0xD7DFC5CE, 0xFFFFFBEA, 0xD7BF97EF, 0x57F3F7EE, 0xD1DFD5EF,
          0x57FFF7EF}},
        {0,
         3,
         3,
         4,
         {0xFFA8E780, 0xFD8EF280, 0x55F54400, 0x55CD0000, 0xFCA3F780, 0xFF00B700, 0x75A75100,
          0x55C70000}},
        {0,
         1,
         5,
         6,
         {0xFFCDF7DD, 0xFFDDFFDF, 0xFD64F5FD, 0xFFDDFBFF, 0xFB49BBFF, 0x3BB420AB, 0xFF01FBFB,
          0x33DF12DB}},
        {0,
         3,
         4,
         4,
         {0xF5FFF7A0, 0xD5FDF7FA, 0x7575F7E8, 0x555D8094, 0xB7BFF3BA, 0x00EFB4F8, 0x77FFFFB8,
          0x5553F000}},
        {1,
         6,
         4,
         3,
         {0xF79FFBAA, 0xF37EFBFF, 0x02057120, 0xF7DDF5FF, 0x7688F7AE, 0x1080A0E0, 0x0492408A,
          0x51DFD3DF}},
        {4,
         6,
         3,
         3,
         {0xE4A6ECAA, 0x800AA8AA, 0xAAEEAAAA, 0x80AAEAA8, 0x008280EA, 0x0002A2A2, 0x05E0D4FF,
          0x0023EA2B}},
    };
    // In leaf index order: nodes 3 to 6 own two leaves each, node 3 the first pair.
    const float leaves[8] = {-0.93555444f, -0.09236363f, -0.6364423f, 0.6937473f,
                             -0.7532309f,  0.43848f,     0.12540323f, 0.93045187f};

    int index = -1;
    for (int i = 0; i < kModelCount; ++i)
        if (std::string(kSpecs[i].name) == "G008_15b53e") index = i;
    // Also stops the test before Load would index the table with -1 if the name were not found.
    ASSERT_EQ(index, 4);
    std::unique_ptr<CascadeClassifier> cc = Load(index);
    const CascadeClassifier::Data& d = cc->data;
    ASSERT_EQ(d.stages.size(), 28u);
    for (int s = 0; s < 28; ++s) {
        EXPECT_EQ(d.stages[s].first, stages[s].first) << "stage " << s;
        EXPECT_EQ(d.stages[s].ntrees, stages[s].ntrees) << "stage " << s;
        // Bit for bit: the given threshold, not a neighbour of it.
        EXPECT_EQ(0, std::memcmp(&d.stages[s].threshold, &stages[s].threshold, sizeof(float)))
            << "stage " << s << ": " << d.stages[s].threshold;
    }
    const LBPEvaluator* ev = Evaluator(*cc);
    ASSERT_NE(ev, nullptr);
    for (int n = 0; n < 7; ++n) {
        // The feature is looked up through the node, so the rectangle is compared and not its
        // index in the list.
        const cv::Rect r = (*ev->features)[d.nodes[n].featureIdx].rect;
        EXPECT_EQ(r, cv::Rect(nodes[n].x, nodes[n].y, nodes[n].bw, nodes[n].bh)) << "node " << n;
        // Subsets are stored as int, so words with the top bit set are negative until cast. Node
        // 2, word 3 is subsets[19].
        for (int w = 0; w < 8; ++w)
            EXPECT_EQ(static_cast<uint32_t>(d.subsets[n * 8 + w]), nodes[n].words[w])
                << "node " << n << " word " << w;
    }
    for (int l = 0; l < 8; ++l) EXPECT_EQ(d.leaves[l], leaves[l]) << "leaf " << l;

    // Category 0 of the root's feature reads bit 0 of 0x51C7F3F7 (set): left.
    EXPECT_EQ(d.subsets[0] & 1, 1);
}

}  // namespace
}  // namespace orbel
