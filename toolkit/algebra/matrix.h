// Small dense vector and matrix arithmetic: element-wise operations,
// products, identity, transposition, 3-vector helpers, the inverse, a median
// with its permutation and an RQ decomposition.
//
// Layout: a matrix of r rows and c columns is r*c consecutive elements in
// row-major order, element (i, j) at index i*c + j. Sizes are signed 32-bit
// counts passed after the arrays, rows before columns. The caller owns every
// array; nothing is kept after a call returns. Float twins end in f, double
// twins in d; they behave the same apart from the element type and the
// singularity threshold of the inverse.
//
// Overlap: the element-wise operations (MxS, MaM, MmM, VaV, VmV, VxS) may
// write into one of their inputs and VN3 works in place. MxM, MxV, MT and the
// cross product need an output that overlaps none of their inputs. The
// inverse and RQ read their input before writing, so Ainv, R or Q may be the
// input array (R and Q must differ from each other).
//
// Sizes of 0 or below make the operations without a result code do nothing.
// Only the RQ decomposition allocates (two work vectors); everything is
// stateless and may run on any number of threads with distinct outputs.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"

namespace orbel {

// Largest n accepted by MIf / MId: their n x 2n work array is automatic
// storage of that fixed capacity.
enum : int32_t { MORVA_INVERSE_MAX_N = 16 };

// Pivot magnitudes below these make the inverse report 1025: 2^-22 and 2^-51
// (twice the machine epsilon of each precision).
constexpr float MORVA_INVERSE_THRESHOLD_F = 2.384185791015625e-07f;
constexpr double MORVA_INVERSE_THRESHOLD_D = 4.440892098500626e-16;

// out (ra x cb) = A (ra x ca) * B (rb x cb). When ca != rb (or any size is
// below 1) out is left exactly as it was. Each element starts at 0 and the
// terms are added in ascending order of the summed index.
void MxMf(const float* A, const float* B, float* out, int32_t ra, int32_t ca, int32_t rb,
          int32_t cb);
void MxMd(const double* A, const double* B, double* out, int32_t ra, int32_t ca, int32_t rb,
          int32_t cb);

// out[i] = sum over j of A(i, j) * v[j], i < rows; accumulated from 0.
void MxVf(const float* A, const float* v, float* out, int32_t rows, int32_t cols);
void MxVd(const double* A, const double* v, double* out, int32_t rows, int32_t cols);

// out = s * A.
void MxSf(const float* A, float s, float* out, int32_t rows, int32_t cols);
void MxSd(const double* A, double s, double* out, int32_t rows, int32_t cols);

// out = A + B and out = A - B.
void MaMf(const float* A, const float* B, float* out, int32_t rows, int32_t cols);
void MaMd(const double* A, const double* B, double* out, int32_t rows, int32_t cols);
void MmMf(const float* A, const float* B, float* out, int32_t rows, int32_t cols);
void MmMd(const double* A, const double* B, double* out, int32_t rows, int32_t cols);

// B (cols x rows) = transpose of A (rows x cols).
void MTf(const float* A, float* B, int32_t rows, int32_t cols);
void MTd(const double* A, double* B, int32_t rows, int32_t cols);

// M = the n x n identity (all n*n elements written).
void Morva_EyeMf(float* M, int32_t n);
void Morva_EyeMd(double* M, int32_t n);

// c = a + b.
void VaVf(const float* a, const float* b, float* c, int32_t n);
void VaVd(const double* a, const double* b, double* c, int32_t n);

// c = a - b; returns n.
int32_t VmVf(const float* a, const float* b, float* c, int32_t n);
int32_t VmVd(const double* a, const double* b, double* c, int32_t n);

// out = s * v.
void VxSf(const float* v, float s, float* out, int32_t n);
void VxSd(const double* v, double s, double* out, int32_t n);

// Dot product in the element type, summed in ascending index order; 0 for
// n <= 0.
float VxVf(const float* a, const float* b, int32_t n);
double VxVd(const double* a, const double* b, int32_t n);

// Normalises the 3-vector v in place (multiplied by 1/|v|) and returns |v|
// before normalisation. The zero vector comes back as not-a-number.
float VN3f(float* v);
double VN3d(double* v);

// c = a x b for 3-vectors; c must not be a or b.
void Morva_VcrossV3f(const float* a, const float* b, float* c);
void Morva_VcrossV3d(const double* a, const double* b, double* c);

// Ainv = inverse of the n x n matrix A, by Gauss-Jordan elimination with
// partial pivoting at every column (largest magnitude at or below the
// diagonal, the upper row on ties). Ainv may be A.
// Result:
//   MORVA_OK               inverse written
//   MORVA_SINGULAR_MATRIX  some pivot's magnitude fell below the threshold;
//                          elimination still ran and Ainv is written (it
//                          then holds very large or non-finite values)
//   MORVA_INVALID_ARGUMENT null array, n < 1, n > MORVA_INVERSE_MAX_N, or a
//                          non-finite element in A; Ainv unchanged
Morva_Error MIf(const float* A, float* Ainv, int32_t n);
Morva_Error MId(const double* A, double* Ainv, int32_t n);

// Median of n values: the middle one for odd n, the mean of the two middle
// ones for even n. The values are bubble-sorted ascending (equal values keep
// their order): in `sorted` when it is given (a copy of the input is made
// there unless it is the input itself), otherwise in `values` itself. When
// `permutation` is given, permutation[k] receives the input index of the
// k-th smallest value. n < 1 or a null `values` returns not-a-number and
// writes nothing.
float Morva_Medianf(float* values, int32_t n, float* sorted, int32_t* permutation);
double Morva_Mediand(double* values, int32_t n, double* sorted, int32_t* permutation);

// RQ decomposition of the n x n matrix A = R * Q, R upper triangular with
// exact zeros below the diagonal, Q orthogonal; by Householder reflections
// applied from the right, bottom row first. Without the flag the diagonal of
// R takes the signs the reflections give (the identity gives R = Q = -I);
// with positive_diagonal > 0 columns of R and rows of Q are negated so that
// every diagonal element of R is >= 0. A row prefix that is already zero is
// left alone (its reflection is skipped). R or Q may be A; R and Q differ.
// Result: MORVA_OK; MORVA_INVALID_ARGUMENT for a null array, R == Q or
// n < 1; a negative system error when the work vectors cannot be allocated.
// R and Q are unchanged on every failure.
Morva_Error Morva_RQf(const float* A, int32_t n, float* R, float* Q, int32_t positive_diagonal);
Morva_Error Morva_RQd(const double* A, int32_t n, double* R, double* Q, int32_t positive_diagonal);

// Debug printing hooks; they print nothing and return at once.
void Morva_PrintMf(const char* label, const float* A, int32_t rows, int32_t cols);
void Morva_PrintVf(const char* label, const float* v, int32_t n);
void Morva_PrintMd(const char* label, const double* A, int32_t rows, int32_t cols);
void Morva_PrintVd(const char* label, const double* v, int32_t n);

}  // namespace orbel
