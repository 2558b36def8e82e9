// Vector and matrix arithmetic; see matrix.h for layouts and contracts. The
// float and double twins share one template each.
#include "toolkit/algebra/matrix.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orbel {

namespace {

// Implements the vector and matrix arithmetic on plain row-major arrays. The public float and
// double functions only pass their arguments to a shared template, adding an element count or a
// threshold where one is needed. Simple operations write straight into the output, whereas the
// inverse eliminates in a local array and copies out at the end. The RQ decomposition works
// directly in R and Q with two allocated vectors, and starts from the identity and the dot product
// defined here.
template <typename T>
void MatMul(const T* A, const T* B, T* out, int32_t ra, int32_t ca, int32_t rb, int32_t cb) {
    // rb needs no test of its own, since it equals ca once the first condition has passed.
    if (ca != rb || ra < 1 || ca < 1 || cb < 1) return;
    for (int32_t i = 0; i < ra; ++i) {
        for (int32_t j = 0; j < cb; ++j) {
            // The sum is built up in the output element itself. If out overlapped A or B, the zero
            // written next would destroy an input that later elements still need.
            T* o = &out[i * cb + j];
            *o = 0;
            for (int32_t k = 0; k < ca; ++k) *o += A[i * ca + k] * B[k * cb + j];
        }
    }
}

// Row i of A is combined with v to give out[i]: [[1,2],[3,4]] times [5,6] gives 5 + 12 = 17 and 15
// + 24 = 39. As out[i] is cleared first, v must not share its memory.
template <typename T>
void MatVec(const T* A, const T* v, T* out, int32_t rows, int32_t cols) {
    for (int32_t i = 0; i < rows; ++i) {
        out[i] = 0;
        for (int32_t j = 0; j < cols; ++j) out[i] += A[i * cols + j] * v[j];
    }
}

// Element count of a rows x cols matrix, 0 when either size is below 1.
inline int64_t Count(int32_t rows, int32_t cols) {
    // Without the test, two negative sizes such as -2 and -3 would multiply to a count of 6 and
    // the element loops would run.
    return (rows < 1 || cols < 1) ? 0 : static_cast<int64_t>(rows) * cols;
}

// Each step reads and writes the same index, so out may be a itself. The same holds for Add and
// Sub.
template <typename T>
void Scale(const T* a, T s, T* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = s * a[i];
}

template <typename T>
void Add(const T* a, const T* b, T* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

template <typename T>
void Sub(const T* a, const T* b, T* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

// In a 2 x 3 matrix, element (0, 1) moves from index 1 to index 1 * 2 + 0 = 2. Done in place, this
// would overwrite element (0, 2) before it was read.
template <typename T>
void Transpose(const T* A, T* B, int32_t rows, int32_t cols) {
    if (rows < 1 || cols < 1) return;
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j) B[j * rows + i] = A[i * cols + j];
}

template <typename T>
void Eye(T* M, int32_t n) {
    if (n < 1) return;
    // Everything is cleared first, so the array may hold anything on entry; the ones are then set
    // on the diagonal.
    for (int64_t i = 0; i < static_cast<int64_t>(n) * n; ++i) M[i] = 0;
    for (int32_t i = 0; i < n; ++i) M[i * n + i] = 1;
}

template <typename T>
T Dot(const T* a, const T* b, int32_t n) {
    T s = 0;
    for (int32_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8). For the zero vector the inverse is infinite
// and 0 times infinity is NaN, while the returned length is still 0.
template <typename T>
T Normalize3(T* v) {
    T len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    T inv = T(1) / len;
    v[0] *= inv;
    v[1] *= inv;
    v[2] *= inv;
    return len;
}

// c[0] is stored before a[0] and b[0] are read for the other two components, so c must be a
// separate array.
template <typename T>
void Cross3(const T* a, const T* b, T* c) {
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

// Gauss-Jordan on [A | I]. A first pass moves, column by column, the row of
// largest magnitude up; elimination then pivots again at every column, since
// elimination changes the magnitudes the first pass saw (a single pass
// reports e.g. [[1,1,0],[1,1,1],[0,1,0]] singular). Where the first pass
// already put the largest pivots in place no further exchange happens.
template <typename T>
Morva_Error Inverse(const T* A, T* Ainv, int32_t n, T threshold) {
    // The upper bound on n protects both the product n * n below and the fixed size of work.
    if (!A || !Ainv || n < 1 || n > MORVA_INVERSE_MAX_N) return MORVA_INVALID_ARGUMENT;
    for (int32_t i = 0; i < n * n; ++i)
        if (!std::isfinite(A[i])) return MORVA_INVALID_ARGUMENT;

    const int32_t w = 2 * n;
    // The rows are packed with stride w = 2n, not with the full capacity: for n = 2 only the first
    // 8 of the 512 elements are used.
    T work[MORVA_INVERSE_MAX_N * 2 * MORVA_INVERSE_MAX_N];
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            work[i * w + j] = A[i * n + j];
            // The right half starts as the identity and goes through every row operation applied
            // to the left half, so it ends up as the inverse.
            work[i * w + n + j] = (i == j) ? T(1) : T(0);
        }
    }

    // Exchanges the full width, both halves, so that the right half keeps track of the row order.
    auto swap_rows = [&](int32_t a, int32_t b) {
        for (int32_t k = 0; k < w; ++k) {
            T t = work[a * w + k];
            work[a * w + k] = work[b * w + k];
            work[b * w + k] = t;
        }
    };
    // During elimination the rows above col have already served as pivots, so the search leaves
    // them out.
    auto pivot_row = [&](int32_t col) {
        int32_t best = col;
        T best_mag = std::fabs(work[col * w + col]);
        for (int32_t r = col + 1; r < n; ++r) {
            T mag = std::fabs(work[r * w + col]);
            if (mag > best_mag) {
                best = r;
                best_mag = mag;
            }
        }
        return best;
    };

    // Ends one column early because the last column has no row below it to exchange with.
    for (int32_t b = 0; b + 1 < n; ++b) {
        int32_t p = pivot_row(b);
        if (p != b) swap_rows(p, b);
    }

    Morva_Error result = MORVA_OK;
    for (int32_t j = 0; j < n; ++j) {
        // In the example above, the first pass finds only ties and moves nothing. Clearing column
        // 0 then turns the second row into [0,0,1], so its pivot is 0, and this search brings up
        // [0,1,0] in its place.
        int32_t p = pivot_row(j);
        if (p != j) swap_rows(p, j);
        T pivot = work[j * w + j];
        // The loop goes on after a small pivot, and since nothing sets result back, one such
        // column is enough for the singular code.
        if (std::fabs(pivot) < threshold) result = MORVA_SINGULAR_MATRIX;
        // pivot is a copy, because the element it came from is itself divided in this loop.
        for (int32_t k = 0; k < w; ++k) work[j * w + k] /= pivot;
        for (int32_t r = 0; r < n; ++r) {
            if (r == j) continue;
            T f = work[r * w + j];
            for (int32_t k = 0; k < w; ++k) work[r * w + k] -= f * work[j * w + k];
        }
    }

    // A was last read when work was filled, so Ainv may be the same array. The copy is made for a
    // singular matrix too.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) Ainv[i * n + j] = work[i * w + n + j];
    return result;
}

template <typename T>
T Median(T* values, int32_t n, T* sorted, int32_t* perm) {
    if (!values || n < 1) return std::numeric_limits<T>::quiet_NaN();
    T* s = values;
    // When sorted is the input array itself, there is nothing to copy and the sort runs in place.
    if (sorted && sorted != values) {
        for (int32_t i = 0; i < n; ++i) sorted[i] = values[i];
        s = sorted;
    }
    // The permutation is filled before the early return for n = 1, so a single value gives
    // permutation[0] = 0.
    if (perm)
        for (int32_t i = 0; i < n; ++i) perm[i] = i;
    if (n == 1) return s[0];

    // Passes repeat until one makes no exchange. [3,1,2] becomes [1,3,2] and then [1,2,3] in the
    // first pass, with perm going from [0,1,2] to [1,0,2] to [1,2,0]; the second pass changes
    // nothing and ends the loop.
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (int32_t i = 0; i + 1 < n; ++i) {
            if (s[i] > s[i + 1]) {
                T t = s[i];
                s[i] = s[i + 1];
                s[i + 1] = t;
                if (perm) {
                    int32_t q = perm[i];
                    perm[i] = perm[i + 1];
                    perm[i + 1] = q;
                }
                exchanged = true;
            }
        }
    }
    // For n = 5 the middle is index 2; for n = 4 the mean is taken of indices 1 and 2.
    if (n % 2) return s[(n - 1) / 2];
    return (s[n / 2 - 1] + s[n / 2]) * T(0.5);
}

// Householder RQ from the right, bottom row first; see matrix.h.
template <typename T>
Morva_Error RQ(const T* A, int32_t n, T* R, T* Q, int32_t positive_diagonal) {
    // R and Q must differ because setting Q to the identity would wipe out the copy of A held in
    // R.
    if (!A || !R || !Q || R == Q || n < 1) return MORVA_INVALID_ARGUMENT;
    const size_t nn = static_cast<size_t>(n);
    T* v = static_cast<T*>(std::malloc(nn * sizeof(T)));
    T* r = static_cast<T*>(std::malloc(nn * sizeof(T)));
    if (!v || !r) {
        // Saved before free, which may change errno.
        int err = errno;
        std::free(v);
        std::free(r);
        return Morva_SystemError(err);
    }

    // R first: Q may be the input array.
    if (R != A)
        for (size_t i = 0; i < nn * nn; ++i) R[i] = A[i];
    Eye(Q, n);

    // Step c clears the first c - 1 elements of row c - 1. Going from the bottom up keeps the
    // zeros of the lower rows, as later reflections touch only columns to the left of their
    // diagonals.
    for (int32_t c = n; c >= 1; --c) {
        const int32_t row = c - 1;
        T alpha2 = 0;
        for (int32_t k = 0; k < c; ++k) {
            r[k] = R[row * n + k];
            alpha2 += r[k] * r[k];
        }
        T alpha = std::sqrt(alpha2);
        for (int32_t k = 0; k < c; ++k) v[k] = r[k];
        // alpha is added with the sign of the last element so that the two do not cancel. For the
        // prefix (3, 4), alpha is 5, v is (3, 9), and the reflection turns the row into (0, -5).
        if (r[c - 1] > 0)
            v[c - 1] += alpha;
        else
            v[c - 1] -= alpha;
        T vlen = std::sqrt(Dot(v, v, c));
        // A zero prefix needs no reflection (and v has no direction).
        if (!(vlen > 0)) continue;
        // With v at unit length, reflecting a row x is x - 2 (x . v) v, which the two loops below
        // apply to R and to Q.
        for (int32_t k = 0; k < c; ++k) v[k] /= vlen;

        // Rows from c on are already zero in the first c columns, so the reflection would not
        // change them.
        for (int32_t i = 0; i < c; ++i) {
            T wsum = 0;
            for (int32_t k = 0; k < c; ++k) wsum += R[i * n + k] * v[k];
            for (int32_t k = 0; k < c; ++k) R[i * n + k] -= 2 * wsum * v[k];
        }
        // Replaces the rounding residue of the reflection with exact zeros.
        for (int32_t k = 0; k < c - 1; ++k) R[row * n + k] = 0;
        // Q collects the product of the reflections, so all of its rows take part, unlike those of
        // R.
        for (int32_t i = 0; i < n; ++i) {
            T wsum = 0;
            for (int32_t k = 0; k < c; ++k) wsum += Q[i * n + k] * v[k];
            for (int32_t k = 0; k < c; ++k) Q[i * n + k] -= 2 * wsum * v[k];
        }
    }

    // So far R = A * H, with H the collected product. As H is orthogonal, A = R * H^T, so Q has to
    // be transposed in place.
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = i + 1; j < n; ++j) {
            T t = Q[i * n + j];
            Q[i * n + j] = Q[j * n + i];
            Q[j * n + i] = t;
        }
    }

    if (positive_diagonal > 0) {
        for (int32_t k = 0; k < n; ++k) {
            if (R[k * n + k] < 0) {
                // Negating column k of R and row k of Q cancels out in the product, so A = R * Q
                // still holds. Zeros in R are skipped so that they do not turn into negative
                // zeros.
                for (int32_t i = 0; i < n; ++i)
                    if (R[i * n + k] != 0) R[i * n + k] = -R[i * n + k];
                for (int32_t j = 0; j < n; ++j) Q[k * n + j] = -Q[k * n + j];
            }
        }
    }

    std::free(v);
    std::free(r);
    return MORVA_OK;
}

}  // namespace

void MxMf(const float* A, const float* B, float* out, int32_t ra, int32_t ca, int32_t rb,
          int32_t cb) {
    MatMul(A, B, out, ra, ca, rb, cb);
}
void MxMd(const double* A, const double* B, double* out, int32_t ra, int32_t ca, int32_t rb,
          int32_t cb) {
    MatMul(A, B, out, ra, ca, rb, cb);
}

void MxVf(const float* A, const float* v, float* out, int32_t rows, int32_t cols) {
    MatVec(A, v, out, rows, cols);
}
void MxVd(const double* A, const double* v, double* out, int32_t rows, int32_t cols) {
    MatVec(A, v, out, rows, cols);
}

void MxSf(const float* A, float s, float* out, int32_t rows, int32_t cols) {
    Scale(A, s, out, Count(rows, cols));
}
void MxSd(const double* A, double s, double* out, int32_t rows, int32_t cols) {
    Scale(A, s, out, Count(rows, cols));
}

void MaMf(const float* A, const float* B, float* out, int32_t rows, int32_t cols) {
    Add(A, B, out, Count(rows, cols));
}
void MaMd(const double* A, const double* B, double* out, int32_t rows, int32_t cols) {
    Add(A, B, out, Count(rows, cols));
}
void MmMf(const float* A, const float* B, float* out, int32_t rows, int32_t cols) {
    Sub(A, B, out, Count(rows, cols));
}
void MmMd(const double* A, const double* B, double* out, int32_t rows, int32_t cols) {
    Sub(A, B, out, Count(rows, cols));
}

void MTf(const float* A, float* B, int32_t rows, int32_t cols) {
    Transpose(A, B, rows, cols);
}
void MTd(const double* A, double* B, int32_t rows, int32_t cols) {
    Transpose(A, B, rows, cols);
}

void Morva_EyeMf(float* M, int32_t n) {
    Eye(M, n);
}
void Morva_EyeMd(double* M, int32_t n) {
    Eye(M, n);
}

// A vector is passed as an n x 1 matrix, so Count also turns a negative n into 0.
void VaVf(const float* a, const float* b, float* c, int32_t n) {
    Add(a, b, c, Count(n, 1));
}
void VaVd(const double* a, const double* b, double* c, int32_t n) {
    Add(a, b, c, Count(n, 1));
}

// n is returned just as it was given, even when it is below 1 and nothing was subtracted.
int32_t VmVf(const float* a, const float* b, float* c, int32_t n) {
    Sub(a, b, c, Count(n, 1));
    return n;
}
int32_t VmVd(const double* a, const double* b, double* c, int32_t n) {
    Sub(a, b, c, Count(n, 1));
    return n;
}

void VxSf(const float* v, float s, float* out, int32_t n) {
    Scale(v, s, out, Count(n, 1));
}
void VxSd(const double* v, double s, double* out, int32_t n) {
    Scale(v, s, out, Count(n, 1));
}

float VxVf(const float* a, const float* b, int32_t n) {
    return Dot(a, b, n);
}
double VxVd(const double* a, const double* b, int32_t n) {
    return Dot(a, b, n);
}

float VN3f(float* v) {
    return Normalize3(v);
}
double VN3d(double* v) {
    return Normalize3(v);
}

void Morva_VcrossV3f(const float* a, const float* b, float* c) {
    Cross3(a, b, c);
}
void Morva_VcrossV3d(const double* a, const double* b, double* c) {
    Cross3(a, b, c);
}

// The threshold is compared with pivot magnitudes as they stand, without regard to the scale of A.
// A matrix with very small elements can therefore be reported singular although it has an inverse.
Morva_Error MIf(const float* A, float* Ainv, int32_t n) {
    return Inverse(A, Ainv, n, MORVA_INVERSE_THRESHOLD_F);
}
Morva_Error MId(const double* A, double* Ainv, int32_t n) {
    return Inverse(A, Ainv, n, MORVA_INVERSE_THRESHOLD_D);
}

float Morva_Medianf(float* values, int32_t n, float* sorted, int32_t* permutation) {
    return Median(values, n, sorted, permutation);
}
double Morva_Mediand(double* values, int32_t n, double* sorted, int32_t* permutation) {
    return Median(values, n, sorted, permutation);
}

Morva_Error Morva_RQf(const float* A, int32_t n, float* R, float* Q, int32_t positive_diagonal) {
    return RQ(A, n, R, Q, positive_diagonal);
}
Morva_Error Morva_RQd(const double* A, int32_t n, double* R, double* Q, int32_t positive_diagonal) {
    return RQ(A, n, R, Q, positive_diagonal);
}

// The bodies are empty and the parameters unnamed, so no argument is read, be it null or not.
void Morva_PrintMf(const char*, const float*, int32_t, int32_t) {}
void Morva_PrintVf(const char*, const float*, int32_t) {}
void Morva_PrintMd(const char*, const double*, int32_t, int32_t) {}
void Morva_PrintVd(const char*, const double*, int32_t) {}

}  // namespace orbel
