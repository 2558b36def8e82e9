// Linear systems and the Eigen wrappers; see linsolve.h for the contracts.
// Eigen is reached from this file only. Its allocation failures (bad_alloc)
// are turned into -ENOMEM here so that they never cross the C boundary.
#include "toolkit/algebra/linsolve.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "toolkit/algebra/matrix.h"

namespace orbel {

namespace {

// Solves, factors and normalises dense row-major matrices handed over as plain arrays. The
// templates check their arguments, work in their own buffers or in Eigen's, and write computed
// results only after the last step that can fail. Square systems are eliminated by hand here,
// while least squares, the SVD and the eigenvalues run in Eigen inside a try block. The rotation,
// orthogonalisation and spectral norm functions build on the SVD, and no state is kept between
// calls.
template <typename T>
using RowMat = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Column-major is Eigen's default order. Assigning a mapped RowMat to this type reorders the
// elements, so indexing by (i, j) stays the same.
template <typename T>
using ColMat = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
template <typename T>
using Vec = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// NaN fails this test as well as the infinities. The count is 64-bit so that it takes the result
// of Count directly.
template <typename T>
bool AllFinite(const T* a, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

// Sizes the toolkit accepts for a rows x cols matrix: both at least 1 and the
// element count (with room for one extra column) within int32 indexing.
bool SizeOk(int32_t rows, int32_t cols) {
    if (rows < 1 || cols < 1) return false;
    // Widening before the addition keeps cols + 1 from overflowing at INT32_MAX. For a square
    // matrix the limit is n = 46340: 46340 * 46341 is 2147441940 and fits, while 46341 * 46342
    // does not.
    return static_cast<int64_t>(rows) * (static_cast<int64_t>(cols) + 1) <= INT32_MAX;
}

// Also serves as a row offset: Count(i, cols) is the index of the first element of row i.
inline int64_t Count(int32_t rows, int32_t cols) {
    return static_cast<int64_t>(rows) * cols;
}

// Reduces [A | b] until the left part is the identity, so that the last column is the solution and
// no back substitution follows. For A = [[0,2],[4,0]] and b = [6,8], the rows are exchanged,
// [4,0|8] becomes [1,0|2] and [0,2|6] becomes [0,1|3], giving x = [2,3].
template <typename T>
Morva_Error SolveSquare(const T* A, T* x, const T* b, int32_t n, T threshold) {
    if (!A || !x || !b || !SizeOk(n, n)) return MORVA_INVALID_ARGUMENT;
    if (!AllFinite(A, Count(n, n)) || !AllFinite(b, n)) return MORVA_INVALID_ARGUMENT;

    // One column more than A, for the right-hand side; this is the extra column SizeOk makes room
    // for.
    const size_t w = static_cast<size_t>(n) + 1;
    T* block = static_cast<T*>(std::calloc(static_cast<size_t>(n) * w, sizeof(T)));
    T** rows = static_cast<T**>(std::malloc(static_cast<size_t>(n) * sizeof(T*)));
    if (!block || !rows) {
        // errno is saved before the calls to free, which may change it. Freeing the pointer that
        // is null does nothing.
        int err = errno;
        std::free(block);
        std::free(rows);
        return Morva_SystemError(err);
    }
    for (int32_t i = 0; i < n; ++i) {
        // Rows are reached through pointers, so a pivot exchange swaps two pointers and moves no
        // elements. The block itself keeps its address for the final free.
        rows[i] = block + static_cast<size_t>(i) * w;
        std::memcpy(rows[i], A + static_cast<size_t>(i) * n, static_cast<size_t>(n) * sizeof(T));
        rows[i][n] = b[i];
    }

    Morva_Error result = MORVA_OK;
    for (int32_t j = 0; j < n && result == MORVA_OK; ++j) {
        // The search starts at the diagonal because the rows above it already hold the pivots of
        // earlier columns.
        int32_t best = j;
        T best_mag = std::fabs(rows[j][j]);
        for (int32_t r = j + 1; r < n; ++r) {
            T mag = std::fabs(rows[r][j]);
            if (mag > best_mag) {
                best = r;
                best_mag = mag;
            }
        }
        if (best != j) {
            T* t = rows[best];
            rows[best] = rows[j];
            rows[j] = t;
        }
        T* pj = rows[j];
        T p = pj[j];
        // Tested before the division below, so a zero or tiny pivot never becomes a divisor.
        if (std::fabs(p) < threshold) {
            result = MORVA_SINGULAR_MATRIX;
            break;
        }
        // The divisor is the copy p, since pj[j] itself turns into 1 during this loop. The
        // right-hand side in column n is scaled along with the row.
        for (size_t k = 0; k < w; ++k) pj[k] /= p;
        for (int32_t r = 0; r < n; ++r) {
            if (r == j) continue;
            T* pr = rows[r];
            // The factor is read before the loop because pr[j] is overwritten when k reaches j.
            // With pj[j] equal to 1, that element becomes f - f = 0.
            T f = pr[j];
            for (size_t k = 0; k < w; ++k) pr[k] -= f * pj[k];
        }
    }
    if (result == MORVA_OK)
        for (int32_t i = 0; i < n; ++i) x[i] = rows[i][n];
    std::free(block);
    std::free(rows);
    return result;
}

// Everything that allocates inside Eigen has to stay within the try block. The maps only wrap the
// caller's arrays; the copy, the decomposition and the solution own their memory.
template <typename T>
Morva_Error LeastSquares(const T* A, T* x, const T* b, int32_t rows, int32_t cols) {
    if (!A || !x || !b || !SizeOk(rows, cols)) return MORVA_INVALID_ARGUMENT;
    if (!AllFinite(A, Count(rows, cols)) || !AllFinite(b, rows)) return MORVA_INVALID_ARGUMENT;
    try {
        Eigen::Map<const RowMat<T>> a(A, rows, cols);
        Eigen::Map<const Vec<T>> bb(b, rows);
        RowMat<T> copy = a;
        Eigen::BDCSVD<RowMat<T>> svd(copy, Eigen::ComputeThinU | Eigen::ComputeThinV);
        Vec<T> sol = svd.solve(bb);
        // The solution is checked in its own vector first, so a non-finite result leaves x as it
        // was.
        if (!AllFinite(sol.data(), cols)) return MORVA_NO_CONVERGENCE;
        for (int32_t i = 0; i < cols; ++i) x[i] = sol[i];
    } catch (const std::bad_alloc&) {
        return Morva_SystemError(ENOMEM);
    }
    return MORVA_OK;
}

template <typename T>
Morva_Error Svd(const T* A, T* U, T* S, T* V, int32_t rows, int32_t cols) {
    // V needs its own size check because cols x cols can be far larger than A: a 1 x 100000 matrix
    // passes the first check, but its V would have 10^10 elements.
    if (!A || !U || !S || !V || !SizeOk(rows, cols) || !SizeOk(cols, cols))
        return MORVA_INVALID_ARGUMENT;
    if (!AllFinite(A, Count(rows, cols))) return MORVA_INVALID_ARGUMENT;
    try {
        ColMat<T> a = Eigen::Map<const RowMat<T>>(A, rows, cols);
        // For rows >= cols the full V is the thin one; for rows < cols it
        // completes V to cols x cols.
        Eigen::JacobiSVD<ColMat<T>> svd(a, Eigen::ComputeThinU | Eigen::ComputeFullV);
        // u, v and s refer to the decomposition, so svd must outlive the copying below.
        const auto& u = svd.matrixU();  // rows x min
        const auto& v = svd.matrixV();  // cols x cols
        const auto& s = svd.singularValues();
        // m is min(rows, cols). For a 2 x 3 matrix it is 2, so the third column of U and S[2] are
        // filled with zeros while V is still a full 3 x 3.
        const int32_t m = static_cast<int32_t>(s.size());
        // Copy out only once everything is computed, so a throw writes nothing.
        for (int32_t i = 0; i < rows; ++i)
            for (int32_t j = 0; j < cols; ++j) U[Count(i, cols) + j] = j < m ? u(i, j) : T(0);
        for (int32_t j = 0; j < cols; ++j) S[j] = j < m ? s[j] : T(0);
        for (int32_t i = 0; i < cols; ++i)
            for (int32_t j = 0; j < cols; ++j) V[Count(i, cols) + j] = v(i, j);
    } catch (const std::bad_alloc&) {
        return Morva_SystemError(ENOMEM);
    }
    return MORVA_OK;
}

template <typename T>
Morva_Error EigenDecompose(const T* A, int32_t n, T* re, T* im, T* vectors) {
    if (!A || !re || !im || !vectors || !SizeOk(n, n)) return MORVA_INVALID_ARGUMENT;
    if (!AllFinite(A, Count(n, n))) return MORVA_INVALID_ARGUMENT;
    try {
        ColMat<T> a = Eigen::Map<const RowMat<T>>(A, n, n);
        Eigen::EigenSolver<ColMat<T>> es(a, true);
        // The status has to be checked before the results are read, as they are only valid after
        // success.
        if (es.info() != Eigen::Success) return MORVA_NO_CONVERGENCE;
        const auto& ev = es.eigenvalues();
        // The complex eigenvector matrix is built here, which can allocate. Doing so before the
        // first write to re keeps the outputs untouched if it throws.
        const auto& vec = es.eigenvectors();
        for (int32_t k = 0; k < n; ++k) {
            re[k] = ev[k].real();
            im[k] = ev[k].imag();
        }
        // Only real parts are stored. The two vectors of a conjugate pair differ only in the sign
        // of their imaginary parts, so their columns come out equal.
        for (int32_t i = 0; i < n; ++i)
            for (int32_t k = 0; k < n; ++k) vectors[Count(i, n) + k] = vec(i, k).real();
    } catch (const std::bad_alloc&) {
        return Morva_SystemError(ENOMEM);
    }
    return MORVA_OK;
}

template <typename T>
Morva_Error SpectralNormalize(T* A, int32_t rows, int32_t cols, T* norm) {
    // Svd would refuse the same arguments, but the check must come first here because *norm is
    // written before Svd is called.
    if (!A || !norm || !SizeOk(rows, cols) || !SizeOk(cols, cols)) return MORVA_INVALID_ARGUMENT;
    if (!AllFinite(A, Count(rows, cols))) return MORVA_INVALID_ARGUMENT;
    *norm = 0;
    // S has one value per column and V is cols x cols, whatever the shape.
    T* s = static_cast<T*>(std::malloc(static_cast<size_t>(cols) * sizeof(T)));
    T* u = static_cast<T*>(std::malloc(static_cast<size_t>(Count(rows, cols)) * sizeof(T)));
    T* v = static_cast<T*>(std::malloc(static_cast<size_t>(Count(cols, cols)) * sizeof(T)));
    Morva_Error result = MORVA_OK;
    // errno is read before any of the buffers is freed.
    if (!s || !u || !v)
        result = Morva_SystemError(errno);
    else
        result = Svd(A, u, s, v, rows, cols);
    if (result == MORVA_OK) {
        // Singular values come in decreasing order, so the first is the spectral norm.
        // [[3,0],[0,4]] has 4 and 3, and becomes [[0.75,0],[0,1]].
        T largest = s[0];
        // Written as a negation so that a NaN is caught together with zero.
        if (!(largest > 0)) {
            result = MORVA_SINGULAR_MATRIX;
        } else {
            *norm = largest;
            for (int64_t i = 0; i < Count(rows, cols); ++i) A[i] /= largest;
        }
    }
    std::free(s);
    std::free(u);
    std::free(v);
    return result;
}

}  // namespace

Morva_Error Morva_LinearSystemSimplef(const float* A, float* x, const float* b, int32_t n) {
    return SolveSquare(A, x, b, n, MORVA_LINSYS_THRESHOLD_F);
}
Morva_Error Morva_LinearSystemSimpled(const double* A, double* x, const double* b, int32_t n) {
    return SolveSquare(A, x, b, n, MORVA_LINSYS_THRESHOLD_D);
}

// A singular square system therefore returns MORVA_SINGULAR_MATRIX and does not fall back to least
// squares. Callers who want the minimum-norm answer for such a matrix call Morva_EigenLinSysf
// directly.
Morva_Error Morva_LinearSystemf(const float* A, float* x, const float* b, int32_t rows,
                                int32_t cols) {
    if (rows == cols) return Morva_LinearSystemSimplef(A, x, b, rows);
    return Morva_EigenLinSysf(A, x, b, rows, cols);
}
Morva_Error Morva_LinearSystemd(const double* A, double* x, const double* b, int32_t rows,
                                int32_t cols) {
    if (rows == cols) return Morva_LinearSystemSimpled(A, x, b, rows);
    return Morva_EigenLinSysd(A, x, b, rows, cols);
}

Morva_Error Morva_EigenLinSysf(const float* A, float* x, const float* b, int32_t rows,
                               int32_t cols) {
    return LeastSquares(A, x, b, rows, cols);
}
Morva_Error Morva_EigenLinSysd(const double* A, double* x, const double* b, int32_t rows,
                               int32_t cols) {
    return LeastSquares(A, x, b, rows, cols);
}

Morva_Error Morva_EigenSvdf(const float* A, float* U, float* S, float* V, int32_t rows,
                            int32_t cols) {
    return Svd(A, U, S, V, rows, cols);
}
Morva_Error Morva_EigenSvdd(const double* A, double* U, double* S, double* V, int32_t rows,
                            int32_t cols) {
    return Svd(A, U, S, V, rows, cols);
}

Morva_Error Morva_EigenVf(const float* A, int32_t n, float* re, float* im, float* vectors) {
    return EigenDecompose(A, n, re, im, vectors);
}
Morva_Error Morva_EigenVd(const double* A, int32_t n, double* re, double* im, double* vectors) {
    return EigenDecompose(A, n, re, im, vectors);
}

Morva_Error Morva_BestRotd(const double* M, double* R, double* scale) {
    if (!M || !R || !scale) return MORVA_INVALID_ARGUMENT;
    // Singular values are never negative, so the sign of det M is the sign of det U * det V and
    // tells whether U * V^T would be a reflection. For M = diag(3, 2, -1) the determinant is -6, U
    // * V^T is diag(1, 1, -1), and negating the last column of U gives the identity with scale 3.
    const double det = M[0] * M[4] * M[8] + M[1] * M[5] * M[6] + M[2] * M[3] * M[7] -
                       M[2] * M[4] * M[6] - M[1] * M[3] * M[8] - M[0] * M[5] * M[7];
    double u[9], s[3], v[9];
    Morva_Error e = Morva_EigenSvdd(M, u, s, v, 3, 3);
    if (e != MORVA_OK) return e;
    // The column of the smallest singular value absorbs a negative determinant.
    if (det < 0)
        for (int i = 0; i < 3; ++i) u[i * 3 + 2] = -u[i * 3 + 2];
    double vt[9];
    // MTd cannot work in place, hence the separate vt.
    MTd(v, vt, 3, 3);
    double out[9];
    MxMd(u, vt, out, 3, 3, 3, 3);
    for (int i = 0; i < 9; ++i) R[i] = out[i];
    *scale = s[0];
    return MORVA_OK;
}

Morva_Error Morva_BestRotf(const float* M, float* R, float* scale) {
    if (!M || !R || !scale) return MORVA_INVALID_ARGUMENT;
    double m[9], r[9], sc = 0;
    for (int i = 0; i < 9; ++i) m[i] = M[i];
    Morva_Error e = Morva_BestRotd(m, r, &sc);
    if (e != MORVA_OK) return e;
    // Converted back only after success, so a refused matrix leaves R and scale unchanged.
    for (int i = 0; i < 9; ++i) R[i] = static_cast<float>(r[i]);
    *scale = static_cast<float>(sc);
    return MORVA_OK;
}

Morva_Error Morva_Orthogonalizef(const float* A, float* out, int32_t n) {
    // The sizes must be checked before the buffer sizes are computed from n. Non-finite elements
    // are left to Morva_EigenSvdf, whose error is passed on.
    if (!A || !out || !SizeOk(n, n)) return MORVA_INVALID_ARGUMENT;
    const size_t nn = static_cast<size_t>(Count(n, n));
    float* s = static_cast<float*>(std::malloc(static_cast<size_t>(n) * sizeof(float)));
    // One allocation holds four n x n matrices in a row: u, v, vt and prod.
    float* block = static_cast<float*>(std::malloc(4 * nn * sizeof(float)));
    if (!s || !block) {
        int err = errno;
        std::free(s);
        std::free(block);
        return Morva_SystemError(err);
    }
    float* u = block;
    float* v = block + nn;
    float* vt = block + 2 * nn;
    float* prod = block + 3 * nn;
    Morva_Error e = Morva_EigenSvdf(A, u, s, v, n, n);
    if (e == MORVA_OK) {
        MTf(v, vt, n, n);
        MxMf(u, vt, prod, n, n, n, n);
        // A has been fully read by now and the product lies in its own buffer, which is why out
        // may be A.
        std::memcpy(out, prod, nn * sizeof(float));
    }
    std::free(s);
    std::free(block);
    return e;
}

Morva_Error MNf(float* A, int32_t rows, int32_t cols, float* norm) {
    return SpectralNormalize(A, rows, cols, norm);
}
Morva_Error MNd(double* A, int32_t rows, int32_t cols, double* norm) {
    return SpectralNormalize(A, rows, cols, norm);
}

}  // namespace orbel
