// Plane-to-plane mappings: 3x3 homographies and affine maps fitted to point
// correspondences by a normalised direct linear solution, a one-dimensional
// homography, a fit from points and lines together, application, inversion,
// re-expression for scaled and shifted sources, a division-free test that a
// source point maps into a destination rectangle, and the mean squared
// transfer error of a fit.
//
// A homography is nine floats h0..h8, row-major; it maps (x, y) to
// ((h0 x + h1 y + h2) / d, (h3 x + h4 y + h5) / d), d = h6 x + h7 y + h8.
// Every estimator returns it scaled so that h8 = 1. Point arrays are read
// two floats apart (Morva_Point2f) or, where a stride of 3 is asked for,
// three floats apart (Morva_Point3f, z ignored on reading and kept on
// writing). The caller owns every array; nothing is kept between calls.
//
// Fit results: MORVA_OK; MORVA_INVALID_ARGUMENT for too few pairs, a null
// array, a non-finite coordinate or a count above MORVA_GEOMETRY_MAX_POINTS;
// MORVA_SINGULAR_MATRIX when the square system is singular, a point set of
// four or more collapses to one point (mean distance 0 or not finite), or
// the solution is not finite; a negative system error when work memory cannot be had. On each of
// these the output is left as it was. The one exception kept for callers: a destination
// normalisation found singular by the inverse reports 1025 with the homography written.
#pragma once

#include <cstdint>

#include "toolkit/base/error.h"
#include "toolkit/base/types.h"

namespace orbel {

// Largest point count a fit accepts; keeps every row count in 32 bits.
enum : int32_t { MORVA_GEOMETRY_MAX_POINTS = 1 << 24 };

// Flags of Morva_GetHomography / Morva_ApplyHomography.
enum : uint32_t {
    MORVA_HOMOGRAPHY_AFFINE = 1,  // affine fit (fit only)
    MORVA_HOMOGRAPHY_SRC3 = 2,    // source points three floats apart
    MORVA_HOMOGRAPHY_DST3 = 4,    // destination points three floats apart
};

// A homography and the twelve coefficients of four half-plane tests that say,
// without a division, whether a source point maps into [0, W] x [0, H].
struct Morva_DestDomCheck {
    float H[9];
    float coef[12];
};
static_assert(sizeof(Morva_DestDomCheck) == 21 * sizeof(float), "21 floats");

// Fit of a homography (or, with flag 1, an affine map) from n pairs.
Morva_Error Morva_GetHomography(const float* src, const float* dst, int32_t n, uint32_t flags,
                                float* H);
// Affine fit, at least 3 pairs; strides in floats (2 or 3).
Morva_Error GetAffineHomography(const float* src, const float* dst, int32_t n, int32_t src_stride,
                                int32_t dst_stride, float* H);
// Projective fit, at least 4 pairs.
Morva_Error GetNormalHomography(const float* src, const float* dst, int32_t n, int32_t src_stride,
                                int32_t dst_stride, float* H);

// Moves n points (read `stride` floats apart) to their centroid and scales
// them to a mean distance of sqrt(2); writes the pairs and T = [s 0 -s mx;
// 0 s -s my; 0 0 1]. With n <= 3 the points are copied and T is the
// identity. Result: MORVA_OK, or MORVA_SINGULAR_MATRIX when the mean
// distance is 0 or not finite (T is then the identity and the pairs hold the
// centred points).
Morva_Error NormalizeHomographyData(const float* points, Morva_Point2f* out, int32_t n,
                                    int32_t stride, float* T);
// Lines (a, b, c) of a x + b y + c = 0 carried into the frame of T, scaled
// by s^2: (s a, s b, s^2 c - s tx a - s ty b).
void NormalizeHomographyDataLines(const float* lines, const float* T, float* out, int32_t n);

// Projective fit from n point pairs and m line pairs (n + m >= 4). Each
// line pair adds the two independent rows of Hn^T l' x l = 0 (the source
// line carried by Hn coincides with the destination line).
Morva_Error Morva_GetPointLineHomography(const float* src, const float* dst, int32_t n,
                                         const float* src_lines, const float* dst_lines, int32_t m,
                                         int32_t src_stride, int32_t dst_stride, float* H);

// One-dimensional homography x -> (h0 x + h1) / (h2 x + h3) with h0 = 1,
// from n >= 3 value pairs. Output unchanged on every failure.
Morva_Error Morva_GetHomography1D(const float* src, const float* dst, int32_t n, float* h);

// Maps n points; flags bits 1 and 2 select strides of three floats. No test
// for a zero denominator.
void Morva_ApplyHomography(const float* src, const float* H, float* dst, int32_t n, uint32_t flags);
void Morva_ApplyHomography1D(const float* src, const float* h, float* dst, int32_t n);

// Inverse by the adjugate, divided by its last element unless that is 0.
void Morva_InvertHomography(const float* H, float* out);

// H := H * [1/sx 0 -ox/sx; 0 1/sy -oy/sy; 0 0 1], then scaled to h8 = 1.
void Morva_UpdateHomography(float* H, const float* scale, const float* offset);

// size = {W, H}; fills check->coef from check->H.
void Morva_SetupDestDomCheck(const float* size, Morva_DestDomCheck* check);
// 1 when the point maps into [0, W] x [0, H] (borders included) for a
// positive denominator, else 0. A NaN comparison does not fail.
int32_t Morva_HomographyDestDomCheck(const float* point, const Morva_DestDomCheck* check);

// Mean squared transfer error over n pairs (NaN for n = 0).
float Morva_CalculateHomoMeanSquaredResidue(const float* H, const Morva_Point2f* src,
                                            const Morva_Point2f* dst, int32_t n);

}  // namespace orbel
