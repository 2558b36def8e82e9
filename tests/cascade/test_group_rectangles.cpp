// Rectangle grouping: the plain and weighted forms against OpenCV's
// groupRectangles on random clusters, the form with reject levels against a
// brute-force reading of its rules, and the worked fixtures.
#include <gtest/gtest.h>

#include <cfloat>
#include <random>

#include <opencv2/objdetect.hpp>

#include "cascade/group_rectangles.h"

namespace orbel {
namespace {

// Clusters of jittered copies (some nested inside larger clusters), lone
// rectangles, and exact duplicates.
std::vector<cv::Rect> randomRects(std::mt19937& rng) {
    std::vector<cv::Rect> out;
    std::uniform_int_distribution<int> pos(0, 600), size(12, 120), count(1, 7), jitter(-3, 3);
    const int clusters = 1 + int(rng() % 8);
    for (int c = 0; c < clusters; ++c) {
        cv::Rect base(pos(rng), pos(rng), size(rng), size(rng));
        const int n = count(rng);
        for (int i = 0; i < n; ++i)
            out.push_back(cv::Rect(base.x + jitter(rng), base.y + jitter(rng),
                                   base.width + jitter(rng), base.height + jitter(rng)));
        if (rng() % 3 == 0) {
            // A smaller cluster inside this one.
            cv::Rect inner(base.x + base.width / 4, base.y + base.height / 4, base.width / 2,
                           base.height / 2);
            const int m = 1 + int(rng() % 4);
            for (int i = 0; i < m; ++i) out.push_back(inner + cv::Point(jitter(rng), jitter(rng)));
        }
    }
    if (rng() % 2) out.push_back(out[rng() % out.size()]);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

TEST(GroupRectangles, PlainAndWeightedFormsMatchOpenCv) {
    std::mt19937 rng(77);
    int nonEmpty = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::vector<cv::Rect> input = randomRects(rng);
        const int threshold = int(trial % 5);
        const double eps = 0.1 + 0.1 * (trial % 4);

        std::vector<cv::Rect> ours = input, theirs = input;
        orbel::groupRectangles(ours, threshold, eps);
        cv::groupRectangles(theirs, threshold, eps);
        ASSERT_EQ(ours, theirs) << "trial " << trial;

        std::vector<cv::Rect> wo = input, wt = input;
        std::vector<int> weightsOurs, weightsTheirs;
        orbel::groupRectangles(wo, weightsOurs, threshold, eps);
        cv::groupRectangles(wt, weightsTheirs, threshold, eps);
        ASSERT_EQ(wo, wt) << "trial " << trial;
        ASSERT_EQ(weightsOurs, weightsTheirs) << "trial " << trial;
        nonEmpty += !ours.empty() && threshold > 0;
    }
    EXPECT_GT(nonEmpty, 100);
}

// The form with reject levels, read literally: classes connected by the
// similarity test (here by brute-force union-find), numbered by their first
// member; level = highest member level (at least 0), weight = highest stage
// sum at that level (at least DBL_MIN); the class mean in single precision;
// a class survives when its level exceeds the threshold and no class with
// more than threshold members encloses it within the margin.
void referenceWithLevels(std::vector<cv::Rect>& rects, std::vector<int>& levels,
                         std::vector<double>& weights, int threshold, double eps) {
    const size_t n = rects.size();
    if (threshold <= 0 || n == 0) return;
    std::vector<size_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = i;
    auto find = [&](size_t i) {
        while (parent[i] != i) i = parent[i];
        return i;
    };
    auto similar = [&](const cv::Rect& a, const cv::Rect& b) {
        const double d = eps * (std::min(a.width, b.width) + std::min(a.height, b.height)) * 0.5;
        return std::abs(a.x - b.x) <= d && std::abs(a.y - b.y) <= d &&
               std::abs(a.br().x - b.br().x) <= d && std::abs(a.br().y - b.br().y) <= d;
    };
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j)
            if (similar(rects[i], rects[j])) parent[find(i)] = find(j);
    std::vector<int> label(n, -1), rootLabel(n, -1);
    int classes = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t r = find(i);
        if (rootLabel[r] < 0) rootLabel[r] = classes++;
        label[i] = rootLabel[r];
    }
    struct Cls {
        long sx = 0, sy = 0, sw = 0, sh = 0;
        int count = 0, level = 0;
        double weight = DBL_MIN;
        cv::Rect mean;
    };
    std::vector<Cls> cls(static_cast<size_t>(classes));
    for (size_t i = 0; i < n; ++i) {
        Cls& c = cls[size_t(label[i])];
        c.sx += rects[i].x;
        c.sy += rects[i].y;
        c.sw += rects[i].width;
        c.sh += rects[i].height;
        c.count++;
    }
    if (!levels.empty() && !weights.empty()) {
        for (size_t i = 0; i < n; ++i) {
            Cls& c = cls[size_t(label[i])];
            if (levels[i] > c.level) {
                c.level = levels[i];
                c.weight = weights[i];
            } else if (levels[i] == c.level) {
                c.weight = std::max(c.weight, weights[i]);
            }
        }
    }
    for (Cls& c : cls) {
        const float s = 1.f / float(c.count);
        c.mean = cv::Rect(cvRound(float(c.sx) * s), cvRound(float(c.sy) * s),
                          cvRound(float(c.sw) * s), cvRound(float(c.sh) * s));
    }
    rects.clear();
    levels.clear();
    weights.clear();
    for (const Cls& a : cls) {
        if (a.level <= threshold) continue;
        bool inside = false;
        for (const Cls& b : cls) {
            if (&a == &b || b.count <= threshold) continue;
            const int dx = cvRound(b.mean.width * eps), dy = cvRound(b.mean.height * eps);
            if (a.mean.x >= b.mean.x - dx && a.mean.y >= b.mean.y - dy &&
                a.mean.br().x <= b.mean.br().x + dx && a.mean.br().y <= b.mean.br().y + dy &&
                (b.count > std::max(3, a.level) || a.level < 3))
                inside = true;
        }
        if (inside) continue;
        rects.push_back(a.mean);
        levels.push_back(a.level);
        weights.push_back(a.weight);
    }
}

TEST(GroupRectangles, LevelsFormFollowsItsRules) {
    std::mt19937 rng(91);
    int survivors = 0;
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<cv::Rect> rects = randomRects(rng);
        std::vector<int> levels;
        std::vector<double> weights;
        for (size_t i = 0; i < rects.size(); ++i) {
            levels.push_back(int(rng() % 8) - 1);
            weights.push_back(std::uniform_real_distribution<double>(-2, 2)(rng));
        }
        const int threshold = 1 + int(trial % 5);
        const double eps = 0.1 + 0.1 * (trial % 4);
        std::vector<cv::Rect> rr = rects;
        std::vector<int> rl = levels;
        std::vector<double> rw = weights;
        referenceWithLevels(rr, rl, rw, threshold, eps);
        orbel::groupRectangles(rects, levels, weights, threshold, eps);
        ASSERT_EQ(rects, rr) << "trial " << trial;
        ASSERT_EQ(levels, rl) << "trial " << trial;
        ASSERT_EQ(weights, rw) << "trial " << trial;
        survivors += int(rects.size());
    }
    EXPECT_GT(survivors, 100);
}

TEST(GroupRectangles, Fixtures) {
    // Threshold 0 with weights: every rectangle unchanged, weight 1.
    std::vector<cv::Rect> r = {{0, 0, 10, 10}, {1, 1, 10, 10}, {50, 50, 5, 5}};
    std::vector<int> w = {7, 8};
    orbel::groupRectangles(r, w, 0, 0.2);
    EXPECT_EQ(r, (std::vector<cv::Rect>{{0, 0, 10, 10}, {1, 1, 10, 10}, {50, 50, 5, 5}}));
    EXPECT_EQ(w, (std::vector<int>{1, 1, 1}));

    // Two identical rectangles merge with weight 2; a lone one is dropped.
    r = {{5, 5, 20, 20}, {200, 5, 20, 20}, {5, 5, 20, 20}};
    orbel::groupRectangles(r, w, 1, 0.2);
    EXPECT_EQ(r, std::vector<cv::Rect>{cv::Rect(5, 5, 20, 20)});
    EXPECT_EQ(w, std::vector<int>{2});

    // delta = 2: the first two are similar; their mean 0.5 rounds to 0.
    r = {{0, 0, 10, 10}, {1, 1, 10, 10}, {100, 100, 10, 10}};
    orbel::groupRectangles(r, w, 1, 0.2);
    EXPECT_EQ(r, std::vector<cv::Rect>{cv::Rect(0, 0, 10, 10)});
    EXPECT_EQ(w, std::vector<int>{2});

    // A class of 2 inside a class of 3 (more than the threshold) is dropped;
    // a class of 4 inside a class of 4 survives (4 > max(3, 4) fails) and is
    // dropped once the outer class has 5.
    const cv::Rect big(100, 100, 100, 100), small(130, 130, 40, 40);
    auto group = [](std::vector<cv::Rect> in, int thr) {
        std::vector<int> weights;
        orbel::groupRectangles(in, weights, thr, 0.2);
        return std::make_pair(in, weights);
    };
    std::vector<cv::Rect> in;
    for (int i = 0; i < 3; ++i) in.push_back(big);
    for (int i = 0; i < 2; ++i) in.push_back(small);
    EXPECT_EQ(group(in, 1).first, std::vector<cv::Rect>{big});
    in.clear();
    for (int i = 0; i < 4; ++i) in.push_back(big);
    for (int i = 0; i < 4; ++i) in.push_back(small);
    EXPECT_EQ(group(in, 1).first, (std::vector<cv::Rect>{big, small}));
    in.push_back(big);
    EXPECT_EQ(group(in, 1).first, std::vector<cv::Rect>{big});

    // Levels form: empty level arrays give every class level 0, so nothing
    // survives a positive threshold.
    r = {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}};
    std::vector<int> levels;
    std::vector<double> weights;
    orbel::groupRectangles(r, levels, weights, 1, 0.2);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(levels.empty());
    EXPECT_TRUE(weights.empty());

    // Levels form: the class keeps its highest level and the best stage sum
    // at that level; n is the level, not the member count.
    r = {{0, 0, 10, 10}, {0, 0, 10, 10}, {40, 0, 10, 10}};
    levels = {5, 5, 9};
    weights = {0.25, 0.75, 0.5};
    orbel::groupRectangles(r, levels, weights, 4, 0.2);
    EXPECT_EQ(r, (std::vector<cv::Rect>{{0, 0, 10, 10}, {40, 0, 10, 10}}));
    EXPECT_EQ(levels, (std::vector<int>{5, 9}));
    EXPECT_EQ(weights, (std::vector<double>{0.75, 0.5}));
}

TEST(GroupRectangles, RefusedInputsChangeNothing) {
    const std::vector<cv::Rect> input = {{0, 0, 10, 10}, {0, 0, 10, 10}, {40, 0, 10, 10}};
    struct Case {
        const char* name;
        std::vector<int> levels;
        std::vector<double> weights;
        int threshold;
    } cases[] = {
        {"threshold 0 keeps the reject levels", {5, 6, 7}, {0.1, 0.2, 0.3}, 0},
        {"negative threshold", {5, 6, 7}, {0.1, 0.2, 0.3}, -3},
        {"levels shorter than the rectangles", {5, 6}, {0.1, 0.2, 0.3}, 1},
        {"weights longer than the rectangles", {5, 6, 7}, {0.1, 0.2, 0.3, 0.4}, 1},
    };
    for (const Case& c : cases) {
        std::vector<cv::Rect> r = input;
        std::vector<int> l = c.levels;
        std::vector<double> w = c.weights;
        orbel::groupRectangles(r, l, w, c.threshold, 0.2);
        EXPECT_EQ(r, input) << c.name;
        EXPECT_EQ(l, c.levels) << c.name;
        EXPECT_EQ(w, c.weights) << c.name;
    }
    std::vector<cv::Rect> none;
    std::vector<int> w;
    orbel::groupRectangles(none, w, 2, 0.2);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(w.empty());
}

}  // namespace
}  // namespace orbel
