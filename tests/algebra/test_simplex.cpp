// Nelder-Mead: evaluation counts per iteration, an exact one-iteration
// trace, convergence on Rosenbrock (with OpenCV's downhill solver as peer)
// and on bowls of 1 to 6 parameters, and the refused calls.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/optim.hpp>

#include "toolkit/algebra/simplex.h"

using namespace orbel;

namespace {

// Records every evaluated point; the cost is a bowl or one of the test
// functions below.
struct Recorder {
    int n = 0;
    int kind = 0;  // 0 bowl, 1 Rosenbrock, 2 zero, 3 |x| spike, 4 indicator
    std::vector<std::vector<double>> points;
    double centre[6] = {0.5, -1.25, 2.0, 0.75, -0.3, 1.6};
    double weight[6] = {1, 2, 0.5, 3, 1.5, 0.8};
};

double Eval(Recorder* r, const double* p) {
    r->points.emplace_back(p, p + r->n);
    switch (r->kind) {
        case 0: {
            double s = 1;
            for (int i = 0; i < r->n; ++i)
                s += r->weight[i] * (p[i] - r->centre[i]) * (p[i] - r->centre[i]);
            return s;
        }
        case 1:
            return 1 + 100 * (p[1] - p[0] * p[0]) * (p[1] - p[0] * p[0]) + (1 - p[0]) * (1 - p[0]);
        case 2:
            return 0;
        case 3:
            return std::fabs(p[0]);
        default:
            return p[0] == 0 ? 0 : 1;
    }
}

double CostD(const double* p, void* user) {
    return Eval(static_cast<Recorder*>(user), p);
}

float CostF(const float* p, void* user) {
    auto* r = static_cast<Recorder*>(user);
    double d[6];
    for (int i = 0; i < r->n; ++i) d[i] = p[i];
    return static_cast<float>(Eval(r, d));
}

int CountEvals(int kind, int n, int max_iterations, std::vector<double> start,
               std::vector<double> steps, int* result) {
    Recorder rec;
    rec.n = n;
    rec.kind = kind;
    double best;
    *result =
        Morva_Simplexd(start.data(), steps.data(), max_iterations, -1.0, n, &best, &rec, CostD);
    return static_cast<int>(rec.points.size());
}

}  // namespace

// With a tolerance that never stops the loop, the runs of k and k - 1
// iterations differ by exactly the evaluations of iteration k: 1, 2 or 2 + n.
TEST(Simplex, EvaluationsPerIteration) {
    for (int kind : {0, 1}) {
        for (int n = 1; n <= (kind == 1 ? 2 : 6); ++n) {
            std::vector<double> start(n, 0.0), steps(n, 0.7);
            int result = -2;
            int prev = CountEvals(kind, n, 0, start, steps, &result);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(prev, n + 1);
            int seen[3] = {0, 0, 0};
            for (int k = 1; k <= 60; ++k) {
                int evals = CountEvals(kind, n, k, start, steps, &result);
                EXPECT_EQ(result, k);
                int d = evals - prev;
                EXPECT_TRUE(d == 1 || d == 2 || d == 2 + n) << "n " << n << " iter " << k;
                seen[d == 1 ? 0 : d == 2 ? 1 : 2]++;
                prev = evals;
            }
            if (n >= 2) {
                EXPECT_GT(seen[0], 0) << n;  // reflections taken
            }
            EXPECT_GT(seen[1], 0) << n;
        }
    }
    // A spike at 0 makes every trial point as bad as the worst vertex:
    // reflection and inside contraction fail, so the simplex shrinks.
    int result;
    EXPECT_EQ(CountEvals(4, 1, 1, {0}, {1}, &result), 2 + 2 + 1);
    EXPECT_EQ(CountEvals(4, 1, 2, {0}, {1}, &result), 2 + 2 * 3);
    // |x| from 0 with step 1: the inside contraction to 0.5 is taken.
    EXPECT_EQ(CountEvals(3, 1, 1, {0}, {1}, &result), 2 + 2);
}

// The exact points of one iteration on (x - 3)^2 + (y - 1)^2 from (0, 0):
// vertices (0,0) 10, (1,0) 5, (0,1) 9; centroid (0.5, 0.5); reflection
// (1,1) 4 beats the best; expansion (1.5,1.5) 2.5 beats the reflection.
TEST(Simplex, OneIterationTrace) {
    struct Rec {
        std::vector<std::pair<float, float>> pts;
    } rec;
    auto cost = [](const float* p, void* u) {
        static_cast<Rec*>(u)->pts.emplace_back(p[0], p[1]);
        return (p[0] - 3) * (p[0] - 3) + (p[1] - 1) * (p[1] - 1);
    };
    float x[2] = {0, 0}, steps[2] = {1, 1}, best = -1;
    EXPECT_EQ(Morva_Simplexf(x, steps, 1, 0.0f, 2, &best, &rec, cost), 1);
    const std::vector<std::pair<float, float>> expect = {
        {0, 0}, {1, 0}, {0, 1}, {1, 1}, {1.5f, 1.5f}};
    EXPECT_EQ(rec.pts, expect);
    EXPECT_EQ(x[0], 1.5f);
    EXPECT_EQ(x[1], 1.5f);
    EXPECT_EQ(best, 2.5f);
}

TEST(Simplex, SmallDocumentedCases) {
    // x^2 from 1, step 1, one iteration: the reflection to 0 is kept since
    // the expansion to -1 is not better.
    auto sq = [](const double* p, void*) { return p[0] * p[0]; };
    double x = 1, step = 1, best = -1;
    EXPECT_EQ(Morva_Simplexd(&x, &step, 1, 0.0, 1, &best, nullptr, sq), 1);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(best, 0);

    // No iterations: the best initial vertex.
    double p[2] = {0, 0}, st[2] = {2, 0.5};
    auto bowl = [](const double* q, void*) { return (q[0] - 2) * (q[0] - 2) + q[1] * q[1] + 1; };
    EXPECT_EQ(Morva_Simplexd(p, st, 0, 1e-9, 2, &best, nullptr, bowl), 0);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(best, 1);

    // A cost that is 0 everywhere: the spread is not a number after the
    // first iteration.
    Recorder rec;
    rec.n = 3;
    rec.kind = 2;
    float pf[3] = {1, 2, 3}, sf[3] = {1, 1, 1}, bf = -1;
    EXPECT_EQ(Morva_Simplexf(pf, sf, 100, 1e-4f, 3, &bf, &rec, CostF), 1);
    EXPECT_EQ(bf, 0);
}

TEST(Simplex, RefusedCalls) {
    Recorder rec;
    rec.n = 6;
    float x[7] = {1, 2, 3, 4, 5, 6, 7}, steps[7] = {1, 1, 1, 1, 1, 1, 1}, best = 42;
    for (int n : {7, 0, -1, 1000}) {
        EXPECT_EQ(Morva_Simplexf(x, steps, 10, 1e-4f, n, &best, &rec, CostF), -1) << n;
    }
    EXPECT_EQ(Morva_Simplexf(nullptr, steps, 10, 1e-4f, 2, &best, &rec, CostF), -1);
    EXPECT_EQ(Morva_Simplexf(x, nullptr, 10, 1e-4f, 2, &best, &rec, CostF), -1);
    EXPECT_EQ(Morva_Simplexf(x, steps, 10, 1e-4f, 2, nullptr, &rec, CostF), -1);
    EXPECT_EQ(Morva_Simplexf(x, steps, 10, 1e-4f, 2, &best, &rec, nullptr), -1);
    double xd[7] = {0}, sd[7] = {1}, bd = 42;
    EXPECT_EQ(Morva_Simplexd(xd, sd, 10, 1e-4, 7, &bd, &rec, CostD), -1);
    EXPECT_TRUE(rec.points.empty());
    EXPECT_EQ(best, 42);
    EXPECT_EQ(bd, 42);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(x[i], i + 1);
}

// Quadratic bowls with minimum 1 (so the relative spread can shrink) in
// 1..6 parameters: both twins stop on the tolerance near the centre.
TEST(Simplex, ConvergesOnBowls) {
    for (int n = 1; n <= 6; ++n) {
        Recorder rec;
        rec.n = n;
        std::vector<double> x(n, 0.0), steps(n, 1.0);
        double best;
        int it = Morva_Simplexd(x.data(), steps.data(), 5000, 1e-24, n, &best, &rec, CostD);
        EXPECT_GT(it, 0);
        EXPECT_LT(it, 5000) << n;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], rec.centre[i], 1e-4) << n;
        EXPECT_NEAR(best, 1, 1e-9);

        std::vector<float> xf(n, 0.0f), sf(n, 1.0f);
        float bf;
        it = Morva_Simplexf(xf.data(), sf.data(), 5000, 1e-12f, n, &bf, &rec, CostF);
        EXPECT_LT(it, 5000) << n;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(xf[i], rec.centre[i], 5e-3) << n;
        EXPECT_NEAR(bf, 1, 1e-4);
    }
}

namespace {

class RosenbrockPeer : public cv::MinProblemSolver::Function {
  public:
    int getDims() const override { return 2; }
    double calc(const double* x) const override {
        return 1 + 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
    }
};

}  // namespace

TEST(Simplex, RosenbrockLikeOpenCv) {
    Recorder rec;
    rec.n = 2;
    rec.kind = 1;
    double x[2] = {-1.2, 1}, steps[2] = {0.5, 0.5}, best;
    int it = Morva_Simplexd(x, steps, 5000, 1e-26, 2, &best, &rec, CostD);
    EXPECT_GT(it, 50);

    cv::Ptr<cv::DownhillSolver> solver = cv::DownhillSolver::create(
        cv::makePtr<RosenbrockPeer>(), cv::Mat(cv::Matx12d(0.5, 0.5)),
        cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 5000, 1e-14));
    cv::Mat peer = (cv::Mat_<double>(1, 2) << -1.2, 1);
    double peer_best = solver->minimize(peer);

    EXPECT_NEAR(x[0], 1, 1e-5);
    EXPECT_NEAR(x[1], 1, 1e-5);
    EXPECT_NEAR(x[0], peer.at<double>(0), 1e-4);
    EXPECT_NEAR(x[1], peer.at<double>(1), 1e-4);
    EXPECT_NEAR(best, peer_best, 1e-8);

    // The engine's configuration: 2 parameters from (0, 0), 100 iterations,
    // tolerance 0.0002, its own data behind the user pointer.
    struct Shift {
        float dx, dy;
        int calls;
    } shift{1.5f, -0.75f, 0};
    auto cost = [](const float* p, void* u) {
        auto* s = static_cast<Shift*>(u);
        ++s->calls;
        return 1 + (p[0] - s->dx) * (p[0] - s->dx) + (p[1] - s->dy) * (p[1] - s->dy);
    };
    float g[2] = {0, 0}, gs[2] = {1, 1}, gb;
    int gi = Morva_Simplexf(g, gs, 100, 0.0002f, 2, &gb, &shift, cost);
    EXPECT_GT(gi, 0);
    EXPECT_LE(gi, 100);
    EXPECT_GE(shift.calls, 3 + gi);
    EXPECT_NEAR(g[0], 1.5f, 0.1f);
    EXPECT_NEAR(g[1], -0.75f, 0.1f);
}

TEST(Simplex, SortKeepsEqualCostsInOrder) {
    float v[4][MORVA_SIMPLEX_MAX_N] = {{3, 3}, {1, 1}, {2, 2}, {1.5f, 1.5f}};
    float c[4] = {2, 1, 2, 1};
    Sortf(v, c, 3);
    const float expect_c[4] = {1, 1, 2, 2};
    const float expect_v[4] = {1, 1.5f, 3, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c[i], expect_c[i]);
        EXPECT_EQ(v[i][0], expect_v[i]);
        EXPECT_EQ(v[i][1], expect_v[i]);
    }
    double vd[2][MORVA_SIMPLEX_MAX_N] = {{5}, {6}};
    double cd[2] = {0.5, 0.5};
    Sortd(vd, cd, 1);
    EXPECT_EQ(vd[0][0], 5);
    EXPECT_EQ(vd[1][0], 6);
}
