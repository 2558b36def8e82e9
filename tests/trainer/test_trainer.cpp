// The trainer's parts: categories against block sums computed directly, the
// exact subset split, the honest split choice and the pooling of
// neighbouring codes, the steering of the feature count, stage schedules,
// the misplaced own-pose windows, the model forms (text, runtime
// classifier, compaction) evaluated window for window, checkpoints of a
// stopped and resumed training, and the balancing of window counts.
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cascade/classifier.h"
#include "cascade/model_table.h"
#include "tools/trainer/balance.h"
#include "tools/trainer/boost.h"
#include "tools/trainer/model.h"
#include "tools/trainer/train.h"

namespace orbel {
namespace trainer {
namespace {

int BlockSum(const cv::Mat& img, int x, int y, int w, int h) {
    int s = 0;
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c) s += img.at<uint8_t>(r, c);
    return s;
}

// The code straight from the nine block sums, clockwise from the top-left,
// most significant bit first.
int DirectCode(const cv::Mat& img, const cv::Rect& f) {
    int b[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            b[r][c] = BlockSum(img, f.x + c * f.width, f.y + r * f.height, f.width, f.height);
    const int v = b[1][1];
    const int order[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}, {1, 0}};
    int code = 0;
    for (int k = 0; k < 8; ++k) code |= (b[order[k][0]][order[k][1]] >= v) << (7 - k);
    return code;
}

TEST(Codes, EqualTheBlockSumComparison) {
    const cv::Size win(17, 19);
    const std::vector<cv::Rect> all = AllFeatures(win);
    // Every grid that fits, once, ascending.
    size_t expected = 0;
    for (int w = 1; 3 * w <= win.width; ++w)
        for (int h = 1; 3 * h <= win.height; ++h)
            expected += static_cast<size_t>(win.width - 3 * w + 1) * (win.height - 3 * h + 1);
    ASSERT_EQ(all.size(), expected);
    EXPECT_EQ(all.size(), 2565u);
    for (size_t i = 1; i < all.size(); ++i) ASSERT_TRUE(FeatureLess(all[i - 1], all[i]));

    std::vector<cv::Mat> imgs;
    cv::RNG rng(5);
    for (int i = 0; i < 3; ++i) {
        cv::Mat m(win, CV_8UC1);
        rng.fill(m, cv::RNG::UNIFORM, 0, i == 2 ? 4 : 256);  // the last with many ties
        imgs.push_back(m);
    }
    imgs.push_back(cv::Mat(win, CV_8UC1, cv::Scalar(9)));  // uniform: every code 255
    std::vector<std::vector<uint8_t>> rows;
    ASSERT_TRUE(ComputeCodes(all, win, imgs, 2, &rows));
    for (size_t i = 0; i < imgs.size(); ++i)
        for (size_t f = 0; f < all.size(); ++f)
            ASSERT_EQ(rows[i][f], DirectCode(imgs[i], all[f])) << "image " << i << " feature " << f;
    for (uint8_t c : rows[3]) ASSERT_EQ(c, 255);
    // A sample of another size is refused.
    imgs.push_back(cv::Mat(18, 17, CV_8UC1, cv::Scalar(0)));
    EXPECT_FALSE(ComputeCodes(all, win, imgs, 1, &rows));
}

// Samples whose label is decided by a random subset of one feature's codes.
StageSamples SubsetProblem(int features, int key, uint32_t subset[8], int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int w = 0; w < 8; ++w) subset[w] = static_cast<uint32_t>(rng());
    StageSamples s;
    s.count = n;
    s.codes.resize(static_cast<size_t>(features) * n);
    for (auto& c : s.codes) c = static_cast<uint8_t>(rng());
    s.label.resize(n);
    s.weight.assign(n, 1.0 / n);
    for (int i = 0; i < n; ++i) {
        const int c = s.Code(key, i);
        s.label[i] = (subset[c >> 5] >> (c & 31)) & 1u ? 1.0f : -1.0f;
    }
    return s;
}

TEST(FitTree, FindsTheSeparatingSubsetExactly) {
    uint32_t subset[8];
    const int nf = 12, key = 7;
    StageSamples s = SubsetProblem(nf, key, subset, 6000, 3);
    FeatureBudget b;
    b.target = nf;
    b.nodes_left = 7;
    b.used.assign(nf, 0);
    std::mt19937_64 rng(1);
    const Tree t = FitTree(s, &b, &rng, 2);
    EXPECT_EQ(t.feature[0], key);
    // Every sample lands in a pure leaf of its own label's sign. With equal
    // weights a leaf of n samples holds the mean label shrunk by the prior of
    // 8 average samples: +-n / (n + 8).
    int count[8] = {}, sign[8] = {};
    for (int i = 0; i < s.count; ++i) {
        const int leaf = TreeLeaf(t, [&](int f) { return s.Code(f, i); });
        const int y = s.label[i] > 0 ? 1 : -1;
        ASSERT_TRUE(sign[leaf] == 0 || sign[leaf] == y) << "sample " << i;
        sign[leaf] = y;
        ++count[leaf];
    }
    for (int l = 0; l < 8; ++l) {
        if (count[l] == 0) continue;
        EXPECT_NEAR(t.leaf[l], sign[l] * count[l] / (count[l] + 8.0), 1e-5) << l;
    }
    // The root's subset is the label's subset or its complement on every
    // code that occurred.
    bool same = true, complement = true;
    for (int c = 0; c < 256; ++c) {
        const bool a = (subset[c >> 5] >> (c & 31)) & 1u,
                   r = (t.subset[0][c >> 5] >> (c & 31)) & 1u;
        same = same && a == r;
        complement = complement && a != r;
    }
    EXPECT_TRUE(same || complement);
}

// A feature with a weak real signal on two codes against features of pure
// noise spread over all 256 codes: a free subset fits the noise on the
// samples it is found on, so only the honest score picks the real feature.
TEST(FitTree, HonestChoiceSkipsFeaturesThatOnlyFitNoise) {
    const int nf = 40, n = 800;
    std::mt19937_64 rng(21);
    StageSamples s;
    s.count = n;
    s.codes.resize(static_cast<size_t>(nf) * n);
    s.label.resize(n);
    s.weight.assign(n, 1.0 / n);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < n; ++i) {
        const int c = static_cast<int>(rng() & 1);
        s.codes[i] = static_cast<uint8_t>(c);  // feature 0
        s.label[i] = (u(rng) < 0.7) == (c == 0) ? 1.0f : -1.0f;
        for (int f = 1; f < nf; ++f)
            s.codes[static_cast<size_t>(f) * n + i] = static_cast<uint8_t>(rng());
    }
    for (bool honest : {false, true}) {
        FeatureBudget b;
        b.target = nf;
        b.nodes_left = 7;
        b.used.assign(nf, 0);
        b.pool_new = nf;
        FitParams p;
        p.prior = 0;
        p.honest = honest;
        std::mt19937_64 r(1);
        const Tree t = FitTree(s, &b, &r, 2, p);
        if (honest)
            EXPECT_EQ(t.feature[0], 0);
        else
            EXPECT_NE(t.feature[0], 0);  // the failure the honest score avoids
    }
}

// Positives take the one-bit neighbours of one code, negatives those of its
// complement; neither code itself occurs. Pooled with their neighbours the
// two unseen codes go with the side they are one flip away from.
TEST(FitTree, NeighbourPoolingSendsUnseenCodesWithTheirNeighbours) {
    const int n = 320;
    StageSamples s;
    s.count = n;
    s.codes.resize(n);
    s.label.resize(n);
    s.weight.assign(n, 1.0 / n);
    const int centre[2] = {0xAA, 0x55};  // positive side, negative side
    for (int i = 0; i < n; ++i) {
        const int side = i & 1;
        s.codes[i] = static_cast<uint8_t>(centre[side] ^ (1 << ((i >> 1) % 8)));
        s.label[i] = side == 0 ? 1.0f : -1.0f;
    }
    FeatureBudget b;
    b.target = 1;
    b.nodes_left = 7;
    b.used.assign(1, 0);
    FitParams p;
    p.neighbours = 1.0;
    std::mt19937_64 r(1);
    const Tree t = FitTree(s, &b, &r, 1, p);
    auto left = [&](int c) { return ((t.subset[0][c >> 5] >> (c & 31)) & 1u) != 0; };
    const bool pos_left = left(0xAA ^ 1);
    for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(left(0xAA ^ (1 << k)), pos_left);
        ASSERT_NE(left(0x55 ^ (1 << k)), pos_left);
    }
    EXPECT_EQ(left(0xAA), pos_left);
    EXPECT_NE(left(0x55), pos_left);
}

TEST(FitTree, MeetsTheFeatureCountExactly) {
    struct Case {
        int trees, target;
    };
    // Few features (the list closes early), most (new ones forced at the
    // end), every node new, one in between.
    const Case cases[] = {{12, 9}, {12, 80}, {10, 70}, {12, 33}};
    for (const Case& c : cases) {
        uint32_t subset[8];
        StageSamples s = SubsetProblem(120, 3, subset, 400, 11 + c.target);
        FeatureBudget b;
        b.target = c.target;
        b.nodes_left = 7 * c.trees;
        b.used.assign(120, 0);
        b.pool_new = 20;
        b.pool_used = 20;
        std::mt19937_64 rng(c.target);
        std::vector<char> seen(120, 0);
        for (int k = 0; k < c.trees; ++k) {
            const Tree t = FitTree(s, &b, &rng, 1);
            for (int f : t.feature) seen[f] = 1;
        }
        EXPECT_EQ(b.nodes_left, 0);
        EXPECT_EQ(b.used_count, c.target) << c.trees << " trees";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c.target) << c.trees << " trees";
    }
}

TEST(Schedule, GrowsAndSumsToTheTable) {
    for (int i = 0; i < ModelSpecCount(); ++i) {
        const ModelSpec& sp = ModelSpecAt(i);
        const std::vector<int> s = StageSchedule(sp.stages, sp.trees);
        ASSERT_EQ(static_cast<int>(s.size()), sp.stages) << sp.name;
        int sum = 0;
        for (size_t k = 0; k < s.size(); ++k) {
            EXPECT_GE(s[k], 2) << sp.name << " stage " << k;
            if (k > 0) {
                EXPECT_GE(s[k], s[k - 1]) << sp.name << " stage " << k;
            }
            sum += s[k];
        }
        EXPECT_EQ(sum, sp.trees) << sp.name;
    }
    const std::vector<int> kept = StageSchedule(28, 293);
    for (int k = 0; k < 28; ++k) EXPECT_EQ(kept[k], kKeptStages[k].ntrees) << "stage " << k;
}

// Window-by-window results of a classifier on a random image.
std::vector<int> Results(CascadeClassifier& cc, const cv::Mat& img) {
    std::vector<int> out;
    const cv::Size w = cc.getOriginalWindowSize();
    EXPECT_TRUE(cc.featureEvaluator->setImage(img, w));
    for (int y = 0; y + w.height <= img.rows; y += 3)
        for (int x = 0; x + w.width <= img.cols; x += 3) {
            double weight = 0;
            out.push_back(cc.runAt(cc.featureEvaluator, cv::Point(x, y), weight));
            out.push_back(static_cast<int>(weight * 1e6));
        }
    return out;
}

// Every misplaced window overlaps its box by less than about 0.45 and stays a
// real window; the larger ones hold the box and keep inside the frame, or
// are empty when the frame has no room for 1.5 times the box.
TEST(Misplaced, WindowsMissTheBoxAsTheirKindSays) {
    std::mt19937_64 r(5);
    std::uniform_real_distribution<float> u(0, 1);
    int empty = 0;
    for (int i = 0; i < 3000; ++i) {
        const int kind = i % 3;
        // Most frames leave room for a window twice the box; some do not.
        const bool tight = i % 10 == 0;
        const cv::Rect2f b(tight ? 2 : 20 + 60 * u(r), tight ? 2 : 20 + 60 * u(r),
                           12 + 90 * u(r), 12 + 90 * u(r));
        const float room = tight ? 1.3f : 2.6f;
        const cv::Size frame(static_cast<int>(b.x + b.width * room) + 2,
                             static_cast<int>(b.y + b.height * room) + 2);
        const cv::Rect w = MisplacedWindow(b, kind, frame, r);
        SCOPED_TRACE(testing::Message() << "kind " << kind << " case " << i);
        if (kind == 1 && (frame.width < 1.5f * b.width || frame.height < 1.5f * b.height)) {
            EXPECT_TRUE(w.empty());
            ++empty;
            continue;
        }
        ASSERT_GE(w.width, 4);
        ASSERT_GE(w.height, 4);
        const float inter = (cv::Rect2f(w) & b).area();
        EXPECT_LT(inter / (w.area() + b.area() - inter), 0.47f);  // about 0.45, and rounding
        if (kind == 0) {
            // Inside the box, up to a pixel of rounding.
            const cv::Rect2f inner(w.x + 1, w.y + 1, w.width - 2, w.height - 2);
            EXPECT_EQ(inner & b, inner);
        } else if (kind == 1) {
            EXPECT_TRUE((cv::Rect(0, 0, frame.width, frame.height) & w) == w);
            EXPECT_GT(inter / b.area(), 0.95f);  // the box inside it, up to rounding
        }
    }
    EXPECT_GT(empty, 0);
}

TEST(ModelForms, TextClassifierAndCompactionAgreeWithTheBuiltin) {
    std::unique_ptr<CascadeClassifier> builtin(_walkArr[4]());
    Model m;
    ASSERT_TRUE(ModelFromClassifier(*builtin, "G008_15b53e", &m));
    cv::Mat img(60, 80, CV_8UC1);
    cv::RNG rng(9);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    const std::vector<int> expected = Results(*builtin, img);

    // Text form: exact.
    const std::string path =
        ::testing::TempDir() + "/model_" + std::to_string(::getpid()) + ".cascade";
    ASSERT_TRUE(SaveModel(m, path));
    Model back;
    ASSERT_TRUE(LoadModel(path, &back));
    std::remove(path.c_str());
    CascadeClassifier a;
    ASSERT_TRUE(BuildClassifier(back, &a));
    EXPECT_EQ(Results(a, img), expected);

    // The full feature list with the nodes renumbered into it, then
    // compacted again: the same features in the same order.
    Model wide = m;
    wide.features = AllFeatures(m.window);
    for (Tree& t : wide.trees)
        for (int& f : t.feature)
            f = static_cast<int>(std::lower_bound(wide.features.begin(), wide.features.end(),
                                                  m.features[f], FeatureLess) -
                                 wide.features.begin());
    CascadeClassifier b;
    ASSERT_TRUE(BuildClassifier(wide, &b));
    EXPECT_EQ(Results(b, img), expected);
    Compact(&wide);
    EXPECT_EQ(wide.features, m.features);
    for (size_t t = 0; t < m.trees.size(); ++t)
        for (int n = 0; n < kTreeNodes; ++n)
            ASSERT_EQ(wide.trees[t].feature[n], m.trees[t].feature[n]);

    // An inconsistent model is refused.
    Model bad = m;
    bad.trees[3].feature[2] = static_cast<int>(bad.features.size());
    CascadeClassifier c;
    EXPECT_FALSE(BuildClassifier(bad, &c));
    bad = m;
    bad.stages[0].ntrees += 1;
    EXPECT_FALSE(BuildClassifier(bad, &c));
    EXPECT_FALSE(LoadModel("/nonexistent/model.cascade", &bad));
}

std::string ReadBytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::string();
    std::string out;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// A training that is stopped and resumed reaches the state of a straight
// run: the checkpoints after the same stage are equal byte for byte (they
// hold the cascade, the feature budget, the RNG, the hard crops and the
// mining caches), whatever the thread counts of the parts. A reduced run on
// synthetic backgrounds, with mined frames and hard crops in play.
TEST(Checkpoint, StoppedAndResumedRunEqualsAStraightOne) {
    char dir_template[] = "/tmp/orbel_trainer_ckpt_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    TrainOptions o;
    o.model = "G101_cdf68c";
    o.positives = 80;
    o.negatives = 80;
    o.other_pose = 40;
    o.hard_renders = 60;
    o.frames = 1;
    o.max_frames = 3;
    o.pool_new = 8;
    o.pool_used = 8;
    o.holdout_positives = 0;
    o.holdout_frames = 0;
    Model m;
    std::string error;

    o.checkpoint_path = dir + "/straight";
    o.threads = 2;
    o.stop_after = 5;
    EXPECT_FALSE(TrainModel(o, &m, &error));
    EXPECT_NE(error.find("stopped after stage 4"), std::string::npos) << error;
    const std::string straight = ReadBytes(o.checkpoint_path);
    ASSERT_FALSE(straight.empty());

    o.checkpoint_path = dir + "/split";
    o.threads = 1;
    o.stop_after = 2;
    EXPECT_FALSE(TrainModel(o, &m, &error));
    const std::string first_part = ReadBytes(o.checkpoint_path);
    EXPECT_NE(first_part, straight);
    o.resume = true;
    o.threads = 3;
    o.stop_after = 3;
    EXPECT_FALSE(TrainModel(o, &m, &error));
    EXPECT_NE(error.find("stopped after stage 4"), std::string::npos) << error;
    EXPECT_TRUE(ReadBytes(o.checkpoint_path) == straight);

    // Other options: refused, and the checkpoint stays as it was.
    o.seed = 2;
    error.clear();
    EXPECT_FALSE(TrainModel(o, &m, &error));
    EXPECT_NE(error.find("other options"), std::string::npos) << error;
    EXPECT_TRUE(ReadBytes(o.checkpoint_path) == straight);

    for (const char* f : {"/straight", "/split"}) std::remove((dir + f).c_str());
    rmdir(dir.c_str());
}

Model BuiltInModel(const std::string& name) {
    Model m;
    for (int i = 0; i < kModelCount; ++i) {
        if (std::string(_vant_getFName(i)) != "loadClass_" + name) continue;
        std::unique_ptr<CascadeClassifier> cc(_walkArr[i]());
        EXPECT_TRUE(ModelFromClassifier(*cc, name, &m));
    }
    return m;
}

// The balanced model, measured again from scratch, gives the window count
// the balancing reported, at least the one asked for; one step of the moved
// thresholds further gives fewer than asked; asked for more than it gives,
// it keeps its thresholds. For the model whose stage
// thresholds are fixed, the moved leaves act as the moved threshold.
TEST(Balance, AMeasureOfTheBalancedModelGivesTheWantedWindows) {
    for (const char* name : {"G101_cdf68c", kKeptModel}) {
        SCOPED_TRACE(name);
        Model m = BuiltInModel(name);
        ASSERT_FALSE(m.stages.empty());
        const std::vector<Stage> stages = m.stages;
        BalanceOptions o;
        o.hands = 10;
        o.threads = 2;
        BalanceResult before, balanced, again;
        std::string error;
        ASSERT_TRUE(BalanceModel(o, &m, &before, &error)) << error;
        EXPECT_GT(before.windows_before, 4);
        o.windows = 0.6 * before.windows_before;
        ASSERT_TRUE(BalanceModel(o, &m, &balanced, &error)) << error;
        EXPECT_TRUE(balanced.reached);
        EXPECT_GE(balanced.windows_after, o.windows);
        EXPECT_LT(balanced.windows_after, before.windows_before);
        if (std::string(name) == kKeptModel) {
            for (size_t s = 0; s < stages.size(); ++s)
                EXPECT_EQ(m.stages[s].threshold, stages[s].threshold);
        }
        // More than it gives: by default nothing moves.
        {
            Model same = m;
            BalanceOptions more = o;
            more.windows = 2 * before.windows_before;
            BalanceResult r;
            ASSERT_TRUE(BalanceModel(more, &same, &r, &error)) << error;
            EXPECT_FALSE(r.reached);
            EXPECT_DOUBLE_EQ(r.windows_after, balanced.windows_after);
            for (size_t s = 0; s < stages.size(); ++s)
                EXPECT_EQ(same.stages[s].threshold, m.stages[s].threshold);
            EXPECT_EQ(0, std::memcmp(same.trees.back().leaf, m.trees.back().leaf,
                                     sizeof(m.trees.back().leaf)));
        }
        BalanceOptions measure = o;
        measure.windows = 0;
        ASSERT_TRUE(BalanceModel(measure, &m, &again, &error)) << error;
        EXPECT_DOUBLE_EQ(again.windows_before, balanced.windows_after);
        if (std::string(name) != kKeptModel) {
            for (size_t s = stages.size() - o.stages; s < stages.size(); ++s)
                m.stages[s].threshold = std::nextafter(m.stages[s].threshold, 1e30f);
            ASSERT_TRUE(BalanceModel(measure, &m, &again, &error)) << error;
            EXPECT_LT(again.windows_before, o.windows);
        }
    }
}

}  // namespace
}  // namespace trainer
}  // namespace orbel
