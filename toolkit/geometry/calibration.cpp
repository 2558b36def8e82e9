// Calibration records: camera matrices, lens displacement, plane poses from
// homographies, OpenGL matrices, projections and residues.
#include "toolkit/geometry/calibration.h"

#include <cmath>
#include <cstring>

#include "toolkit/algebra/linsolve.h"
#include "toolkit/algebra/matrix.h"

namespace orbel {

// Builds camera records and applies them. K comes from a focal length or a field of view; a
// homography together with K then gives a pose T and a projection P = K T, which can be turned
// into OpenGL matrices or used to project points and measure residues. Matrices are row-major, and
// P and T are 4x4 with the last row 0 0 0 1 when a pose is built here. The projection and residue
// functions read P or T as stored, so both must be rebuilt after K or the pose changes; they do
// not apply the lens models.
Morva_Error SetKMatrixFromPixFocal(int32_t width, int32_t height, float pitch, float focal,
                                   float* K) {
    // Written as negated comparisons so that NaN is refused too.
    if (!K || width <= 0 || height <= 0 || !(pitch >= 0.001f) || !(focal >= 0.1f))
        return MORVA_INVALID_ARGUMENT;
    // The factor 1000 brings focal and pitch to one unit, giving a focal length in pixels: focal 8
    // and pitch 5 give 1600. A quotient too large for float is refused below.
    const float f = static_cast<float>(static_cast<double>(focal) * 1000.0 / pitch);
    if (!std::isfinite(f)) return MORVA_INVALID_ARGUMENT;
    const float k[9] = {f, 0.0f, 0.5f * width, 0.0f, f, 0.5f * height, 0.0f, 0.0f, 1.0f};
    std::memcpy(K, k, sizeof(k));
    return MORVA_OK;
}

Morva_Error SetKMatrixFromFOV(int32_t width, int32_t height, const float* fov, float* K) {
    if (!K || !fov || width <= 0 || height <= 0 || !(fov[0] >= 0.001f) || !(fov[1] >= 0.001f))
        return MORVA_INVALID_ARGUMENT;
    // Half the image size over the tangent of half the angle, with angles in radians. For 640x480
    // and angles 1.0 and 0.8 this gives fx = 585.8 and fy = 567.7.
    const float fx = static_cast<float>(0.5 * width / std::tan(0.5 * fov[0]));
    const float fy = static_cast<float>(0.5 * height / std::tan(0.5 * fov[1]));
    const float ratio = fy / fx;
    // Focal lengths within 5 percent of each other are averaged, else the vertical one is used for
    // both axes. In the example above the ratio is 0.969, so f = 576.7.
    const float f = (ratio >= 0.95f && ratio <= 1.05f) ? (fx + fy) / 2.0f : fy;
    // With a pitch of 1000 the conversion factor cancels and f passes through as pixels. The call
    // also sets the principal point and refuses an f below 0.1, negative values included.
    return SetKMatrixFromPixFocal(width, height, 1000.0f, f, K);
}

// The field of view takes precedence when both angles are usable. A null pointer, or an angle that
// is zero, negative or NaN, falls back to pitch and focal.
Morva_Error Morva_SetKMatrix(int32_t width, int32_t height, float pitch, float focal,
                             const float* fov, float* K) {
    if (fov && fov[0] >= 0.001f && fov[1] >= 0.001f)
        return SetKMatrixFromFOV(width, height, fov, K);
    return SetKMatrixFromPixFocal(width, height, pitch, focal, K);
}

Morva_Error Morva_SetLinIntCal(int32_t width, int32_t height, float pitch, float focal,
                               const float* fov, Morva_CalInt* cal) {
    if (!cal) return MORVA_INVALID_ARGUMENT;
    // Cleared before the arguments are checked, so a refused call leaves a zero K, no lens flags
    // and zero lens coefficients.
    std::memset(cal, 0, sizeof(*cal));
    return Morva_SetKMatrix(width, height, pitch, focal, fov, cal->K);
}

// Zeroes the record, then copies in the intrinsic block if one is given. The block must not be the
// record's own, which is already cleared by then. The residue becomes 0, which a refinement takes
// as measured and cannot beat; a negative value would mark it as unmeasured.
void Morva_ResetCalibration(Morva_LinCal* rec, const Morva_CalInt* cal) {
    if (!rec) return;
    std::memset(rec, 0, sizeof(*rec));
    if (cal) rec->cal = *cal;
}

void Morva_CalibrationDtoF(const Morva_LinCald* in, Morva_LinCal* out) {
    if (!in || !out) return;
    for (int32_t i = 0; i < 16; ++i) {
        out->P[i] = static_cast<float>(in->P[i]);
        out->T[i] = static_cast<float>(in->T[i]);
    }
    out->cal.flags = in->cal.flags;
    for (int32_t i = 0; i < 9; ++i) out->cal.K[i] = static_cast<float>(in->cal.K[i]);
    for (int32_t i = 0; i < 8; ++i) {
        out->cal.lens1[i] = static_cast<float>(in->cal.lens1[i]);
        out->cal.lens2[i] = static_cast<float>(in->cal.lens2[i]);
    }
    out->residue = static_cast<float>(in->residue);
}

// Gives 1 only when both lens bits are set; one bit alone, or a null pointer, gives 0.
int32_t Morva_IsCalibrationNonLinear(const Morva_CalInt* cal) {
    const int32_t both = MORVA_CAL_LENS1 | MORVA_CAL_LENS2;
    return cal && (cal->flags & both) == both ? 1 : 0;
}

namespace {

// Lens displacement in pixels at p: a radial part from c[0] to c[3] and a tangential part from
// c[4] to c[7]. Squared distances from the principal point are scaled by 1 / K0^2 on both axes.
// With K0 = 1000, dx = 100, dy = 0 and only c[0] = 0.1 set, r2 is 0.01, R is 0.001 and the result
// is (0.1, 0). At the principal point it is 0.
template <typename T>
void Displacement(const T* p, const T* K, const T* c, T* out, bool round_radial) {
    const T dx = p[0] - K[2], dy = p[1] - K[5];
    const T k = T(1) / (K[0] * K[0]);
    const T r2 = (dx * dx + dy * dy) * k;
    T R = c[0] * r2 + c[1] * r2 * r2 + c[2] * r2 * r2 * r2 + c[3] * r2 * r2 * r2 * r2;
    // The cast drops any precision beyond float. The double version passes false, as rounding
    // there would make the residuals step-like for lmdif1's finite differences.
    if (round_radial) R = static_cast<T>(static_cast<float>(R));
    const T P = c[4] + c[6] * r2, Q = c[5] + c[7] * r2;
    out[0] = R * dx + P * (r2 + 2 * dx * dx * k) + 2 * Q * dx * dy * k;
    out[1] = R * dy + Q * (r2 + 2 * dy * dy * k) + 2 * P * dx * dy * k;
}

}  // namespace

// The model argument selects the coefficients; the record's flags are not consulted. Any value
// other than 1 or 2 leaves out untouched.
void Morva_NonLinearCorrectionf(const float* pixel, const Morva_CalInt* cal, int32_t model,
                                float* out) {
    if (model == 1) Displacement(pixel, cal->K, cal->lens1, out, true);
    if (model == 2) Displacement(pixel, cal->K, cal->lens2, out, true);
}

void Morva_NonLinearCorrectiond(const double* pixel, const Morva_CalIntd* cal, int32_t model,
                                double* out) {
    if (model == 1) Displacement(pixel, cal->K, cal->lens1, out, false);
    if (model == 2) Displacement(pixel, cal->K, cal->lens2, out, false);
}

void Morva_PrintCalInt(const Morva_CalInt*) {}
void Morva_PrintCalIntd(const Morva_CalIntd*) {}

// Recovers a plane's pose from its homography. Inverting K leaves the first two rotation columns
// and the translation, up to a common scale. With K the identity and H = diag(-2, -2, -4), both
// column lengths are 2, the scaled matrix is diag(-1, -1, -2), and the sign change gives the
// identity rotation with translation (0, 0, 2). The record is written only once the steps that can
// fail are done.
Morva_Error Morva_Homography2LinCal(const float* H, const float* K, Morva_LinCal* rec) {
    if (!H || !rec) return MORVA_INVALID_ARGUMENT;
    float k[9];
    // Copied first, so K may point into the record that is overwritten later.
    std::memcpy(k, K ? K : rec->cal.K, sizeof(k));
    float Ki[9];
    Morva_Error err = MIf(k, Ki, 3);
    if (err) return err;  // 1025 (singular) or 1026 (not finite): no pose
    float M[9];
    MxMf(Ki, H, M, 3, 3, 3, 3);
    const float l1 = std::sqrt(M[0] * M[0] + M[3] * M[3] + M[6] * M[6]);
    const float l2 = std::sqrt(M[1] * M[1] + M[4] * M[4] + M[7] * M[7]);
    if (!(l1 != 0.0f) || !(l2 != 0.0f) || !std::isfinite(l1) || !std::isfinite(l2))
        return MORVA_INVALID_ARGUMENT;
    // Both columns should have the same length. Noise makes them differ, so the translation is
    // scaled by their mean.
    const float l = (l1 + l2) * 0.5f;
    for (int32_t r = 0; r < 3; ++r) {
        M[3 * r] /= l1;
        M[3 * r + 1] /= l2;
        M[3 * r + 2] /= l;
    }
    // A homography has no fixed sign. The one that puts the plane's origin at non-negative depth
    // is chosen.
    if (M[8] < 0.0f) {
        for (float& m : M) m = -m;
    }
    // The translation is saved before its column is overwritten with the cross product of the
    // first two, which completes the rotation.
    const float t[3] = {M[2], M[5], M[8]};
    float c[3] = {M[3] * M[7] - M[6] * M[4], M[6] * M[1] - M[0] * M[7], M[0] * M[4] - M[3] * M[1]};
    const float cl = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    M[2] = c[0] / cl;
    M[5] = c[1] / cl;
    M[8] = c[2] / cl;
    float R[9], scale;
    // The first two columns have unit length but need not be perpendicular, so the nearest
    // rotation replaces the matrix. The returned scale is not used.
    err = Morva_BestRotf(M, R, &scale);
    if (err) return err;
    float T[16] = {R[0], R[1], R[2], t[0], R[3], R[4], R[5], t[1],
                   R[6], R[7], R[8], t[2], 0.0f, 0.0f, 0.0f, 1.0f};
    float P[16] = {0};
    MxMf(k, T, P, 3, 3, 3, 4);
    P[15] = 1.0f;
    std::memcpy(rec->cal.K, k, sizeof(k));
    std::memcpy(rec->T, T, sizeof(T));
    std::memcpy(rec->P, P, sizeof(P));
    // Marks the residue as not measured, so a later Levenberg-Marquardt refinement accepts its
    // first finite result.
    rec->residue = -1.0f;
    return MORVA_OK;
}

// Drops the third column of P, which is multiplied by z and so has no effect on the plane z = 0.
void Morva_LinCal2Homography(const Morva_LinCal* rec, float* H) {
    const float* P = rec->P;
    const float h[9] = {P[0], P[1], P[3], P[4], P[5], P[7], P[8], P[9], P[11]};
    std::memcpy(H, h, sizeof(h));
}

// Fills out with 32 floats: the projection, then the model-view matrix, both transposed into
// OpenGL's column order. The depth and size divisions need far_z different from near_z and a
// non-zero width and height.
void Morva_LinCal2OpenGL(const Morva_LinCal* rec, int32_t width, int32_t height, float near_z,
                         float far_z, float* out) {
    const float* K = rec->cal.K;
    float Kp[9];
    std::memcpy(Kp, K, sizeof(Kp));
    // Negating columns 1 and 2 of K here and rows 1 and 2 of T below cancels in the product, so
    // the image stays the same while the camera's y and z axes turn to OpenGL's directions.
    for (int32_t r = 0; r < 3; ++r) {
        Kp[3 * r + 1] = -Kp[3 * r + 1];
        Kp[3 * r + 2] = -Kp[3 * r + 2];
    }
    float V[16];
    std::memcpy(V, rec->T, sizeof(V));
    for (int32_t c = 0; c < 4; ++c) {
        V[4 + c] = -V[4 + c];
        V[8 + c] = -V[8 + c];
    }
    const float* T = rec->T;
    const float det = T[0] * (T[5] * T[10] - T[6] * T[9]) - T[1] * (T[4] * T[10] - T[6] * T[8]) +
                      T[2] * (T[4] * T[9] - T[5] * T[8]);
    // A negative determinant means that the rotation part mirrors. Negating the three rows flips
    // its sign back, and a common sign drops out of the perspective division.
    if (det < 0.0f) {
        for (int32_t i = 0; i < 12; ++i) V[i] = -V[i];
    }
    const float n = near_z, f = far_z;
    // Row 2 prepares depth and row 3 makes w = -z when K8 is 1. For near 1 and far 3, z = -1 gives
    // depth 4 * -1 + 3 = -1 with w = 1, and z = -3 gives -9 with w = 3. The matrix O maps these to
    // -1 and 3, which after division by w are -1 and 1.
    const float G[16] = {Kp[0], Kp[1], Kp[2], 0.0f,  Kp[3], Kp[4], Kp[5], 0.0f,
                         0.0f,  0.0f,  n + f, n * f, 0.0f,  0.0f,  Kp[8], 0.0f};
    const float W = static_cast<float>(width), Hh = static_cast<float>(height);
    float O[16] = {0};
    // Maps pixel x from 0..W to -1..1 and pixel y from 0..H to 1..-1, since image rows run
    // downwards and OpenGL's y runs up.
    O[0] = 2.0f / W;
    O[3] = -1.0f;
    O[5] = 2.0f / (0.0f - Hh);
    O[7] = 1.0f;
    O[10] = -2.0f / (f - n);
    O[11] = -(f + n) / (f - n);
    O[15] = 1.0f;
    float OG[16];
    MxMf(O, G, OG, 4, 4, 4, 4);
    MTf(OG, out, 4, 4);
    MTf(V, out + 16, 4, 4);
}

Morva_Error Morva_Homography2OpenGL(const float* H, int32_t width, int32_t height, float pitch,
                                    float focal, float near_z, float far_z, float* out) {
    if (!H || !out) return MORVA_INVALID_ARGUMENT;
    Morva_LinCal rec;
    Morva_ResetCalibration(&rec, nullptr);
    Morva_Error err = SetKMatrixFromPixFocal(width, height, pitch, focal, rec.cal.K);
    if (err) return err;
    // The null K makes the pose step use the K just stored in the record. An error in either step
    // returns before out is touched.
    err = Morva_Homography2LinCal(H, nullptr, &rec);
    if (err) return err;
    Morva_LinCal2OpenGL(&rec, width, height, near_z, far_z, out);
    return MORVA_OK;
}

// Projects points with the first three rows of P. For dim 2 the points are packed pairs on the
// plane z = 0; any other dim is read as packed triples. The divisor w is not tested, so a point
// with w = 0 comes out infinite or NaN.
void Morva_ApplyLinearCalibration(const float* points, int32_t dim, const float* P,
                                  Morva_Point2f* out, int32_t n) {
    const size_t stride = dim == 2 ? 2 : 3;
    for (int32_t i = 0; i < n; ++i) {
        const float* p = points + i * stride;
        const float x = p[0], y = p[1], z = dim == 2 ? 0.0f : p[2];
        const float w = P[8] * x + P[9] * y + P[10] * z + P[11];
        out[i].x = (P[0] * x + P[1] * y + P[2] * z + P[3]) / w;
        out[i].y = (P[4] * x + P[5] * y + P[6] * z + P[7]) / w;
    }
}

// Applies the upper three rows of T without a division. The coordinates are read before the result
// is stored, so out may be the input array.
void Morva_Apply3Dto3DTransform(const Morva_Point3f* points, const Morva_LinCal* rec,
                                Morva_Point3f* out, int32_t n) {
    const float* T = rec->T;
    for (int32_t i = 0; i < n; ++i) {
        const float x = points[i].x, y = points[i].y, z = points[i].z;
        out[i].x = T[0] * x + T[1] * y + T[2] * z + T[3];
        out[i].y = T[4] * x + T[5] * y + T[6] * z + T[7];
        out[i].z = T[8] * x + T[9] * y + T[10] * z + T[11];
    }
}

// Mean of the squared pixel distances, not their root. Errors of (3, 4) and (0, 0) give 25 / 2 =
// 12.5, and the fits take the square root themselves. n must be positive, because n = 0 yields 0 /
// 0.
float Morva_CalculateLinCalMeanSquaredResidue(const Morva_LinCal* rec, const Morva_Point3f* obj,
                                              const Morva_Point2f* img, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        Morva_Point2f q;
        Morva_ApplyLinearCalibration(&obj[i].x, 3, rec->P, &q, 1);
        const float dx = q.x - img[i].x, dy = q.y - img[i].y;
        sum += dx * dx + dy * dy;
    }
    return sum / static_cast<float>(n);
}

// The 3D counterpart reads T and ignores P and K. It has the same need for a positive n, and one
// NaN coordinate makes the whole mean NaN, which the refinements then refuse.
float Morva_CalculateMeanSquaredResidue3D(const Morva_LinCal* rec, const Morva_Point3f* src,
                                          const Morva_Point3f* dst, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        Morva_Point3f q;
        Morva_Apply3Dto3DTransform(&src[i], rec, &q, 1);
        const float dx = q.x - dst[i].x, dy = q.y - dst[i].y, dz = q.z - dst[i].z;
        sum += dx * dx + dy * dy + dz * dz;
    }
    return sum / static_cast<float>(n);
}

}  // namespace orbel
