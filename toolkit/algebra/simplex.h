// Nelder-Mead downhill simplex minimiser over 1 to 6 parameters (reflection
// 1, expansion 2, contraction 0.5, shrink 0.5), in float and double.
//
// The whole simplex (n + 1 vertices of MORVA_SIMPLEX_MAX_N elements, their
// costs and four working points) lives in automatic storage; nothing is
// allocated and nothing survives a call. The cost function is called on the
// caller's thread only, with a pointer to n values inside the minimiser's
// storage (valid during that call only) and the caller's user pointer.
//
// Cost evaluations: n + 1 for the first simplex, then per iteration 1 (the
// reflection is taken), 2 (an expansion or contraction is tried) or 2 + n (a
// shrink). The loop ends after max_iterations iterations or once the spread
// of the costs, the mean over the n + 1 vertices of ((cost - mean) / mean)^2
// (no square root), is not above the tolerance; a spread that is not a
// number (mean cost exactly 0) ends it too.
#pragma once

#include <cstdint>

namespace orbel {

enum : int32_t { MORVA_SIMPLEX_MAX_N = 6 };

typedef float (*Morva_SimplexCostf)(const float* point, void* user);
typedef double (*Morva_SimplexCostd)(const double* point, void* user);

// point:  n values, the start on entry, the best vertex on return
// steps:  n values; vertex i (1..n) is the start with steps[i-1] added to
//         coordinate i-1
// Result: the number of iterations done (0 .. max_iterations), with point
// and *best_cost written; or -1 when n < 1, n > 6, or point, steps,
// best_cost or cost is null: then nothing is evaluated or written.
int32_t Morva_Simplexf(float* point, const float* steps, int32_t max_iterations, float tolerance,
                       int32_t n, float* best_cost, void* user, Morva_SimplexCostf cost);
int32_t Morva_Simplexd(double* point, const double* steps, int32_t max_iterations, double tolerance,
                       int32_t n, double* best_cost, void* user, Morva_SimplexCostd cost);

// Internal sort of the simplex, exposed for tests: a bubble sort of the
// n + 1 costs ascending that exchanges the first n coordinates of the vertex
// rows with them, only on a strictly greater cost (equal costs keep their
// order).
void Sortf(float (*vertices)[MORVA_SIMPLEX_MAX_N], float* costs, int32_t n);
void Sortd(double (*vertices)[MORVA_SIMPLEX_MAX_N], double* costs, int32_t n);

}  // namespace orbel
