// Nelder-Mead minimiser; see simplex.h. One template serves both twins so
// that they take the same steps in the same order.
#include "toolkit/algebra/simplex.h"

namespace orbel {

namespace {

constexpr int32_t kMax = MORVA_SIMPLEX_MAX_N;

// Costs and rows are exchanged together, so costs[i] stays the cost of vertices[i]. The index
// stops at n - 1 because each step also reads entry i + 1, the last being n. A comparison with a
// not-a-number cost is false, so such a cost is never exchanged and cannot keep the loop running.
template <typename T>
void SortSimplex(T (*vertices)[kMax], T* costs, int32_t n) {
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (int32_t i = 0; i < n; ++i) {
            if (costs[i] > costs[i + 1]) {
                T c = costs[i];
                costs[i] = costs[i + 1];
                costs[i + 1] = c;
                for (int32_t k = 0; k < n; ++k) {
                    T t = vertices[i][k];
                    vertices[i][k] = vertices[i + 1][k];
                    vertices[i + 1][k] = t;
                }
                exchanged = true;
            }
        }
    }
}

// Works on a local simplex and writes point and *best_cost only at the end. With max_iterations of
// 0 or less it still evaluates the first simplex, returns its best vertex and reports 0
// iterations.
template <typename T, typename Cost>
int32_t Minimize(T* point, const T* steps, int32_t max_iterations, T tolerance, int32_t n,
                 T* best_cost, void* user, Cost cost) {
    if (n < 1 || n > kMax || !point || !steps || !best_cost || !cost) return -1;

    T v[kMax + 1][kMax] = {};
    T f[kMax + 1];
    T c[kMax] = {}, r[kMax] = {}, e[kMax] = {}, k[kMax] = {};

    for (int32_t i = 0; i <= n; ++i) {
        for (int32_t d = 0; d < n; ++d) v[i][d] = point[d];
        if (i > 0) v[i][i - 1] += steps[i - 1];
    }
    for (int32_t i = 0; i <= n; ++i) f[i] = cost(v[i], user);

    const T inv_n = T(1) / static_cast<T>(n);
    const T inv_n1 = T(1) / static_cast<T>(n + 1);
    // Starts above an ordinary tolerance so that the first iteration runs before any spread has
    // been measured.
    T spread = T(1) + tolerance;
    int32_t j = 0;
    // A not-a-number spread fails the comparison and ends the loop.
    while (j < max_iterations && spread > tolerance) {
        // The steps below rely on this order: row 0 is the best vertex, row n - 1 the second worst
        // and row n the worst. Writing through w therefore replaces the worst vertex.
        SortSimplex(v, f, n);
        const T f0 = f[0], fs = f[n - 1], fw = f[n];
        T* w = v[n];

        // The centroid leaves out row n, so the worst vertex is mirrored through the middle of the
        // others.
        for (int32_t d = 0; d < n; ++d) {
            T s = 0;
            for (int32_t i = 0; i < n; ++i) s += v[i][d];
            c[d] = s * inv_n;
        }
        // For one coordinate with c = 3 and w = 1, the reflection is 5, the expansion 2 * 5 - 3 =
        // 7, the outer contraction 4 and the inner contraction 4.5 - 2.5 = 2.
        for (int32_t d = 0; d < n; ++d) r[d] = T(2) * c[d] - w[d];
        const T fr = cost(r, user);

        bool shrink = false;
        // With n = 1, f0 and fs are the same cost, so this case cannot hold and one of the later
        // ones decides. A not-a-number fr fails all three tests and ends in the inner contraction.
        if (f0 <= fr && fr < fs) {
            for (int32_t d = 0; d < n; ++d) w[d] = r[d];
            f[n] = fr;
        } else if (fr < f0) {
            for (int32_t d = 0; d < n; ++d) e[d] = T(2) * r[d] - c[d];
            const T fe = cost(e, user);
            const T* take = fe < fr ? e : r;
            for (int32_t d = 0; d < n; ++d) w[d] = take[d];
            f[n] = fe < fr ? fe : fr;
        } else if (fr < fw) {
            for (int32_t d = 0; d < n; ++d) k[d] = T(0.5) * r[d] + T(0.5) * c[d];
            const T fk = cost(k, user);
            if (fk <= fr) {
                for (int32_t d = 0; d < n; ++d) w[d] = k[d];
                f[n] = fk;
            } else {
                shrink = true;
            }
        } else {
            for (int32_t d = 0; d < n; ++d) k[d] = T(1.5) * c[d] - T(0.5) * r[d];
            const T fk = cost(k, user);
            if (fk < fw) {
                for (int32_t d = 0; d < n; ++d) w[d] = k[d];
                f[n] = fk;
            } else {
                shrink = true;
            }
        }
        if (shrink) {
            // Row 0 does not move and keeps its cost, so only rows 1 to n are evaluated again.
            for (int32_t i = 1; i <= n; ++i)
                for (int32_t d = 0; d < n; ++d) v[i][d] = v[0][d] + T(0.5) * (v[i][d] - v[0][d]);
            for (int32_t i = 1; i <= n; ++i) f[i] = cost(v[i], user);
        }

        T mean = 0;
        for (int32_t i = 0; i <= n; ++i) mean += f[i];
        mean *= inv_n1;
        spread = 0;
        // Dividing by the mean makes the spread independent of the scale of the costs: costs 1 and
        // 3 have mean 2, deviations -0.5 and 0.5, and spread 0.25.
        for (int32_t i = 0; i <= n; ++i) {
            T dev = (f[i] - mean) / mean;
            spread += dev * dev;
        }
        spread *= inv_n1;
        ++j;
    }

    // The last iteration may have put a new best vertex in any row, and with no iterations nothing
    // has been sorted yet.
    SortSimplex(v, f, n);
    for (int32_t d = 0; d < n; ++d) point[d] = v[0][d];
    *best_cost = f[0];
    return j;
}

}  // namespace

int32_t Morva_Simplexf(float* point, const float* steps, int32_t max_iterations, float tolerance,
                       int32_t n, float* best_cost, void* user, Morva_SimplexCostf cost) {
    return Minimize(point, steps, max_iterations, tolerance, n, best_cost, user, cost);
}

int32_t Morva_Simplexd(double* point, const double* steps, int32_t max_iterations, double tolerance,
                       int32_t n, double* best_cost, void* user, Morva_SimplexCostd cost) {
    return Minimize(point, steps, max_iterations, tolerance, n, best_cost, user, cost);
}

void Sortf(float (*vertices)[MORVA_SIMPLEX_MAX_N], float* costs, int32_t n) {
    if (!vertices || !costs || n < 1 || n > kMax) return;
    SortSimplex(vertices, costs, n);
}
void Sortd(double (*vertices)[MORVA_SIMPLEX_MAX_N], double* costs, int32_t n) {
    if (!vertices || !costs || n < 1 || n > kMax) return;
    SortSimplex(vertices, costs, n);
}

}  // namespace orbel
