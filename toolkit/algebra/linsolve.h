// Linear systems and decompositions: a Gauss-Jordan square solver with
// partial pivoting, a general solver that sends rectangular systems to least
// squares, and thin wrappers around Eigen (least squares by divide-and-conquer
// SVD, thin SVD by two-sided Jacobi, eigen-decomposition of a general real
// matrix). These wrappers are the toolkit's only door to Eigen. On top of the
// SVD: the rotation nearest to a 3 x 3 matrix, orthogonalisation, and the
// normalisation of a matrix by its spectral norm.
//
// Matrices are row-major (see matrix.h); the caller owns every array. Every
// operation refuses a null array, a size below 1 or a non-finite input
// element with MORVA_INVALID_ARGUMENT and then writes nothing. Memory that
// cannot be had (our own or Eigen's) gives a negative system error (-12 for
// out of memory) and writes nothing. No state; any number of threads.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"

namespace orbel {

// Pivot magnitudes below these make the square solver report 1025: ten times
// the smallest normalised value of each precision.
constexpr float MORVA_LINSYS_THRESHOLD_F = 1.1754944e-37f;
constexpr double MORVA_LINSYS_THRESHOLD_D = 2.2250738585072014e-307;

// Solves A x = b for the n x n matrix A by Gauss-Jordan elimination with
// partial pivoting on a heap copy of [A | b] (A and b are not changed; x may
// be b).
// Result: MORVA_OK with x written; MORVA_SINGULAR_MATRIX when a pivot's
// magnitude is below the threshold (x unwritten); MORVA_INVALID_ARGUMENT; a
// negative system error (x unwritten).
Morva_Error Morva_LinearSystemSimplef(const float* A, float* x, const float* b, int32_t n);
Morva_Error Morva_LinearSystemSimpled(const double* A, double* x, const double* b, int32_t n);

// A (rows x cols) x = b (rows): rows == cols goes to the square solver and
// returns its result; otherwise the minimum-norm least-squares solution of
// Morva_EigenLinSys and its result (MORVA_OK for any finite system). x has
// cols elements.
Morva_Error Morva_LinearSystemf(const float* A, float* x, const float* b, int32_t rows,
                                int32_t cols);
Morva_Error Morva_LinearSystemd(const double* A, double* x, const double* b, int32_t rows,
                                int32_t cols);

// Minimum-norm least-squares solution x (cols) of A (rows x cols) x = b
// (rows), over- or under-determined, by Eigen's BDCSVD with thin U and V;
// singular values under the library's default threshold are left out.
// Result: MORVA_OK; MORVA_INVALID_ARGUMENT; MORVA_NO_CONVERGENCE should the
// library's solution not be finite (x unwritten); a negative system error.
Morva_Error Morva_EigenLinSysf(const float* A, float* x, const float* b, int32_t rows,
                               int32_t cols);
Morva_Error Morva_EigenLinSysd(const double* A, double* x, const double* b, int32_t rows,
                               int32_t cols);

// Thin SVD A = U * diag(S) * V^T of A (rows x cols), by Eigen's JacobiSVD
// with its default column-pivoting QR preconditioner. Output shapes, always:
//   U  rows x cols, row-major
//   S  cols values, non-negative, decreasing
//   V  cols x cols, row-major, orthogonal
// For rows < cols (no caller passes it) only min(rows, cols) singular values
// exist: S is padded with zeros, the extra columns of U are zero and V is the
// full orthogonal factor, so the product still gives A.
// Result: MORVA_OK, MORVA_INVALID_ARGUMENT or a negative system error.
Morva_Error Morva_EigenSvdf(const float* A, float* U, float* S, float* V, int32_t rows,
                            int32_t cols);
Morva_Error Morva_EigenSvdd(const double* A, double* U, double* S, double* V, int32_t rows,
                            int32_t cols);

// Eigen-decomposition of the general real n x n matrix A by Eigen's
// EigenSolver. re[k], im[k]: eigenvalue k in the solver's order (unsorted; a
// complex-conjugate pair takes two consecutive entries, positive imaginary
// part first). vectors (n x n row-major): column k is the real part of the
// unit eigenvector k.
// Result: MORVA_OK; MORVA_NO_CONVERGENCE when the solver does not converge
// (nothing written); MORVA_INVALID_ARGUMENT; a negative system error.
Morva_Error Morva_EigenVf(const float* A, int32_t n, float* re, float* im, float* vectors);
Morva_Error Morva_EigenVd(const double* A, int32_t n, double* re, double* im, double* vectors);

// Nearest rotation R (3 x 3) to M (3 x 3) and its scale (the largest
// singular value): R = U * D * V^T with D = diag(1, 1, -1) when det M < 0, so
// that det R = +1 whenever det M != 0 (for det M == 0, R = U V^T). R may be
// M. The float twin computes in double.
// Result: MORVA_OK, or MORVA_INVALID_ARGUMENT (R and scale unchanged).
Morva_Error Morva_BestRotf(const float* M, float* R, float* scale);
Morva_Error Morva_BestRotd(const double* M, double* R, double* scale);

// out = U * V^T from the SVD of the n x n matrix A: the orthogonal matrix
// nearest to A, with no determinant correction (it may be a reflection).
// out may be A.
// Result: MORVA_OK, MORVA_INVALID_ARGUMENT or a negative system error.
Morva_Error Morva_Orthogonalizef(const float* A, float* out, int32_t n);

// Divides A (rows x cols, in place) by its spectral norm (largest singular
// value), which goes to *norm. *norm is set to 0 first whenever the
// arguments are accepted.
// Result: MORVA_OK; MORVA_SINGULAR_MATRIX for the zero matrix (A unchanged,
// norm 0); MORVA_INVALID_ARGUMENT (nothing written); a negative system error
// (A unchanged, norm 0).
Morva_Error MNf(float* A, int32_t rows, int32_t cols, float* norm);
Morva_Error MNd(double* A, int32_t rows, int32_t cols, double* norm);

}  // namespace orbel
