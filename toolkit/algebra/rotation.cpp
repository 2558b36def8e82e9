// Rotations, quaternions and 3D constructions; see rotation.h. The twins
// share templates: In is the element type read, Out the type written and C
// the type computed in.
#include "toolkit/algebra/rotation.h"

#include <cmath>

#include "toolkit/algebra/matrix.h"

namespace orbel {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A not-a-number fails both comparisons and is returned as it came, so the clamp removes rounding
// excess only.
template <typename C>
C Clamp1(C v) {
    return v < C(-1) ? C(-1) : (v > C(1) ? C(1) : v);
}

// out must not overlap a or b, because elements are written while later ones still read the
// inputs; a and b may be the same array, as in the K * K call.
template <typename C>
void MatMul3(const C* a, const C* b, C* out) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
}

// Transforms are 4 x 4 row-major: rotation in the upper-left 3 x 3 (R,
// row-major), translation t in the last column, bottom row 0 0 0 1.
template <typename C, typename T, typename Out>
void SetTransform(const C* R, const T* t, Out* m) {
    // R has a stride of 3 and m a stride of 4, so element (1, 2) goes from R[5] to m[6]. Casting
    // here keeps the whole computation in C and rounds once, on storage.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i * 4 + j] = static_cast<Out>(R[i * 3 + j]);
        m[i * 4 + 3] = static_cast<Out>(t[i]);
    }
    m[12] = 0;
    m[13] = 0;
    m[14] = 0;
    m[15] = 1;
}

// The inverse of the copy in SetTransform: drops the last column and bottom row, and widens to C
// before any arithmetic is done.
template <typename In, typename C>
void GetRotation(const In* m, C* R) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R[i * 3 + j] = static_cast<C>(m[i * 4 + j]);
}

template <typename In, typename Out>
void GetTranslation(const In* m, Out* t) {
    for (int i = 0; i < 3; ++i) t[i] = static_cast<Out>(m[i * 4 + 3]);
}

// K is built from the unnormalised r, so it carries a factor theta and K2 a factor theta^2; the
// divisions in a and b cancel them. For r = (0, 0, pi/2), a K gives R01 = -1 and R10 = 1, and b K2
// takes 1 off R00 and R11, which leaves a quarter turn about z.
template <typename C, typename In, typename Out>
void RodriguesToTransform(const In* p, Out* m) {
    const C r0 = p[0], r1 = p[1], r2 = p[2];
    C R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // At r = 0 both coefficients would be 0 / 0, so R keeps the identity it was initialised with.
    if (!(r0 == 0 && r1 == 0 && r2 == 0)) {
        const C theta = std::sqrt(r0 * r0 + r1 * r1 + r2 * r2);
        const C a = std::sin(theta) / theta;
        const C b = (C(1) - std::cos(theta)) / (theta * theta);
        const C K[9] = {0, -r2, r1, r2, 0, -r0, -r1, r0, 0};
        C K2[9];
        MatMul3(K, K, K2);
        for (int i = 0; i < 9; ++i) R[i] += a * K[i] + b * K2[i];
    }
    SetTransform(R, p + 3, m);
}

// Rotation part of a transform to a Rodrigues vector. Three regimes:
//  - trace exactly -1 and R symmetric (an exact half turn): the longest
//    column of R + I, scaled to length pi;
//  - cosine well above -1: angle from the clamped acos, vector along the
//    antisymmetric part (at angle 0 with a non-zero antisymmetric part, as a
//    float near-identity rounds to, the limit 1/2 of angle / (2 sin angle));
//  - close to a half turn the antisymmetric part vanishes, so the axis comes
//    from the symmetric part (R + R^T)/2 - cos I = (1 - cos) a a^T, its sign
//    from the antisymmetric part and the angle from atan2, which stays
//    accurate there where acos does not. A float matrix close to a half turn
//    often has a trace of exactly -1 while its antisymmetric part still
//    tells the sense of the rotation, so such a matrix comes here too.
template <typename C, typename In, typename Out>
void TransformToRodrigues(const In* m, Out* p) {
    // This writes p[3] to p[5] before the rotation is read from m, so p and m must not overlap.
    GetTranslation(m, p + 3);
    C R[9];
    GetRotation(m, R);
    const C tr = R[0] + R[4] + R[8];
    // For a rotation this is 2 sin(angle) times the unit axis. It therefore vanishes both at angle
    // 0 and at a half turn, which is why the trace is needed to tell the two apart.
    const C skew[3] = {R[7] - R[5], R[2] - R[6], R[3] - R[1]};
    const bool symmetric = skew[0] == 0 && skew[1] == 0 && skew[2] == 0;
    C out[3];
    // For a half turn about the unit axis a, R + I = 2 a a^T, so each column is a multiple of a.
    // With R = diag(1, -1, -1), column 0 is (2, 0, 0), s is pi / 2 and the result is (pi, 0, 0).
    if (tr == C(-1) && symmetric) {
        C best = 0;
        int col = 0;
        for (int j = 0; j < 3; ++j) {
            const C x = R[j] + (j == 0), y = R[3 + j] + (j == 1), z = R[6 + j] + (j == 2);
            const C len = std::sqrt(x * x + y * y + z * z);
            // The strict comparison keeps the first column on ties. The longest column is the one
            // least affected by rounding.
            if (len > best) {
                best = len;
                col = j;
            }
        }
        const C s = C(kPi) / best;
        out[0] = (R[col] + (col == 0)) * s;
        out[1] = (R[3 + col] + (col == 1)) * s;
        out[2] = (R[6 + col] + (col == 2)) * s;
    } else {
        const C cosv = Clamp1((tr - C(1)) / C(2));
        // acos(-0.7) is about 2.35 rad. Below that angle sin(theta) is far enough from zero,
        // except at theta = 0, which the next lines handle.
        if (cosv > C(-0.7)) {
            const C theta = std::acos(cosv);
            // For a quarter turn about z, the trace is 1, cosv is 0 and theta is pi/2, so f =
            // pi/4; skew is (0, 0, 2) and the vector comes out as (0, 0, pi/2).
            const C f = theta == 0 ? C(0.5) : theta / (C(2) * std::sin(theta));
            for (int i = 0; i < 3; ++i) out[i] = f * skew[i];
        } else {
            // cosv is at most -0.7 for finite input here, so omc is at least 1.7 and can be
            // divided by.
            const C omc = C(1) - cosv;
            C B[9];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    B[i * 3 + j] = (R[i * 3 + j] + R[j * 3 + i]) / C(2) - (i == j ? cosv : C(0));
            // The diagonal of B is omc times the squared axis components. Taking the largest keeps
            // ak at about 0.577 or more for a true rotation, so the division by ak below stays
            // well conditioned.
            int k = 0;
            if (B[4] > B[k * 4]) k = 1;
            if (B[8] > B[k * 4]) k = 2;
            C axis[3];
            // The root fixes component k as non-negative; the others follow from B[i][k] = omc *
            // axis[i] * axis[k], so their signs relative to k are right and only the overall sense
            // is still open.
            const C ak = std::sqrt(B[k * 4] > 0 ? B[k * 4] / omc : C(0));
            for (int i = 0; i < 3; ++i) axis[i] = (i == k) ? ak : B[i * 3 + k] / (omc * ak);
            // Rounding in R leaves the axis slightly off unit length. It is rescaled so that the
            // length of the result is the angle alone.
            const C len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
            C proj = 0;
            for (int i = 0; i < 3; ++i) {
                axis[i] /= len;
                proj += axis[i] * skew[i];
            }
            // For 3 rad about -z, the root gives the axis (0, 0, 1) and proj is about -0.282, so
            // the axis is flipped; atan2(0.141, -0.990) is then 3 and the result (0, 0, -3). When
            // proj is exactly 0 both senses describe the same half turn and the axis is kept.
            if (proj < 0)
                for (int i = 0; i < 3; ++i) axis[i] = -axis[i];
            // |skew| / 2 = sin(angle) >= 0 along the chosen axis.
            const C theta = std::atan2(std::fabs(proj) / C(2), cosv);
            for (int i = 0; i < 3; ++i) out[i] = theta * axis[i];
        }
    }
    for (int i = 0; i < 3; ++i) p[i] = static_cast<Out>(out[i]);
}

// R is the product Rz Ry Rx written out. Its first column and last row hold the simple terms that
// TransformToEuler reads back.
template <typename C, typename In, typename Out>
void EulerToTransform(const In* p, Out* m) {
    const C psi = p[0], theta = p[1], phi = p[2];
    const C cps = std::cos(psi), sps = std::sin(psi);
    const C cth = std::cos(theta), sth = std::sin(theta);
    const C cph = std::cos(phi), sph = std::sin(phi);
    const C R[9] = {cth * cps,
                    sph * sth * cps - cph * sps,
                    cph * sth * cps + sph * sps,
                    cth * sps,
                    sph * sth * sps + cph * cps,
                    cph * sth * sps - sph * cps,
                    -sth,
                    sph * cth,
                    cph * cth};
    SetTransform(R, p + 3, m);
}

template <typename C, typename In, typename Out>
void TransformToEuler(const In* m, Out* p) {
    const C r00 = m[0], r10 = m[4], r20 = m[8], r21 = m[9], r22 = m[10];
    p[0] = static_cast<Out>(std::atan2(r10, r00));
    // The root is |cos(pitch)|, so the pitch returned lies in [-pi/2, pi/2]. A pose built with a
    // pitch outside that range comes back as another triple for the same rotation: yaw 0, pitch 2,
    // roll 0 returns pitch pi - 2, with yaw and roll of magnitude pi.
    p[1] = static_cast<Out>(std::atan2(-r20, std::sqrt(r21 * r21 + r22 * r22)));
    p[2] = static_cast<Out>(std::atan2(r21, r22));
    GetTranslation(m, p + 3);
}

// T is deduced from R and must suit the component type of Q. Each term is a product of two
// components, so q and -q give the same matrix. For q = (1, 0, 0, 1), n is sqrt(2), w and z become
// 0.7071, and R[1] = -1, R[3] = 1: a quarter turn about z.
template <typename T, typename Q>
void QuatToRotm(const Q* q, T* R) {
    const T n = std::sqrt(q->w * q->w + q->x * q->x + q->y * q->y + q->z * q->z);
    const T w = q->w / n, x = q->x / n, y = q->y / n, z = q->z / n;
    R[0] = 1 - 2 * (y * y + z * z);
    R[1] = 2 * (x * y - w * z);
    R[2] = 2 * (x * z + w * y);
    R[3] = 2 * (x * y + w * z);
    R[4] = 1 - 2 * (x * x + z * z);
    R[5] = 2 * (y * z - w * x);
    R[6] = 2 * (x * z - w * y);
    R[7] = 2 * (y * z + w * x);
    R[8] = 1 - 2 * (x * x + y * y);
}

// Each branch makes S four times the component it takes from the root, then gets the other three
// from sums or differences of mirrored elements divided by S. The result is not normalised, so it
// is a unit quaternion only as far as R is a rotation.
template <typename T, typename Q>
void RotmToQuat(const T* R, Q* q) {
    const T tr = R[0] + R[4] + R[8];
    // 1 + tr equals 4 w^2, so S is above 2 in this branch and the divisions are well conditioned.
    if (tr > 0) {
        const T S = 2 * std::sqrt(tr + 1);
        q->w = S / 4;
        q->x = (R[7] - R[5]) / S;
        q->y = (R[2] - R[6]) / S;
        q->z = (R[3] - R[1]) / S;
    } else if (R[0] > R[4] && R[0] > R[8]) {
        // With tr <= 0, w^2 is at most 1/4, so the largest of x, y and z has a square of at least
        // 1/4 and S is at least 2 for a rotation. For diag(1, -1, -1), S is 4 and q is (0, 1, 0,
        // 0).
        const T S = 2 * std::sqrt(1 + R[0] - R[4] - R[8]);
        q->w = (R[7] - R[5]) / S;
        q->x = S / 4;
        q->y = (R[1] + R[3]) / S;
        q->z = (R[2] + R[6]) / S;
    } else if (R[4] > R[8]) {
        const T S = 2 * std::sqrt(1 + R[4] - R[0] - R[8]);
        q->w = (R[2] - R[6]) / S;
        q->x = (R[1] + R[3]) / S;
        q->y = S / 4;
        q->z = (R[5] + R[7]) / S;
    } else {
        const T S = 2 * std::sqrt(1 + R[8] - R[0] - R[4]);
        q->w = (R[3] - R[1]) / S;
        q->x = (R[2] + R[6]) / S;
        q->y = (R[5] + R[7]) / S;
        q->z = S / 4;
    }
}

// The rectangle lies in the local plane z = 0, so the third column of R drops out. Corners are
// written in the order of local.
template <typename T>
void Center2Pts(const T* centre, const T* size, const T* R, const T (*local)[2], T* corners) {
    for (int k = 0; k < 4; ++k) {
        const T x = local[k][0], y = local[k][1];
        for (int i = 0; i < 3; ++i)
            corners[k * 3 + i] = R[i * 3] * x + R[i * 3 + 1] * y + centre[i];
    }
}

// The order of the points sets the sign: swapping p1 and p2 flips the normal. The edges are copied
// before n is written, so n may overlap an input point.
template <typename T>
void Normal3(const T* p0, const T* p1, const T* p2, T* n) {
    const T a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const T b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    n[0] = a[1] * b[2] - a[2] * b[1];
    n[1] = a[2] * b[0] - a[0] * b[2];
    n[2] = a[0] * b[1] - a[1] * b[0];
    const T len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; ++i) n[i] /= len;
}

// R is a rotation only when the two edges are perpendicular. Edges (2, 0, 0) and (3, 3, 0) give
// columns (1, 0, 0), (0.7071, 0.7071, 0) and (0, 0, 1) with determinant 0.7071, so the transpose
// is then not the inverse.
template <typename T>
void Frame3(const T* p0, const T* p1, const T* p2, T* R) {
    T u[3], v[3], n[3];
    for (int i = 0; i < 3; ++i) {
        u[i] = p1[i] - p0[i];
        v[i] = p2[i] - p0[i];
    }
    const T lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    const T lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    Normal3(p0, p1, p2, n);
    for (int i = 0; i < 3; ++i) {
        R[i * 3 + 0] = u[i] / lu;
        R[i * 3 + 1] = v[i] / lv;
        R[i * 3 + 2] = n[i];
    }
}

// distance is measured along the ray, not along z. With fx = 100, cx = 50 and j = cy, pixel i =
// 125 gives v = (0.75, 0, 1) of length 1.25; distance 5 makes s = 4 and the point (3, 0, 4). K[1]
// is not read, so skew is ignored.
template <typename T>
void PixelRay(T i, T j, T distance, const T* K, T* xyz) {
    const T v[3] = {(i - K[2]) / K[0], (j - K[5]) / K[4], T(1)};
    const T s = distance / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) xyz[k] = v[k] * s;
}

// n counts coordinates, not points. The sum runs in T, so the float twin also accumulates in
// float.
template <typename T>
T PointDistance(const T* a, const T* b, int32_t n) {
    T s = 0;
    for (int32_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s);
}

}  // namespace

// The explicit template argument is the type computed in; the types read and written are deduced
// from the pointers.
void Morva_Param2TrMatrixRodriguesd(const double* params, double* m) {
    RodriguesToTransform<double>(params, m);
}
void Morva_Param2TrMatrixRodriguesdf(const double* params, float* m) {
    RodriguesToTransform<double>(params, m);
}
void Morva_Param2TrMatrixRodriguesf(const float* params, float* m) {
    RodriguesToTransform<float>(params, m);
}

void Morva_TrMatrix2ParamRodriguesd(const double* m, double* params) {
    TransformToRodrigues<double>(m, params);
}
void Morva_TrMatrix2ParamRodriguesf(const float* m, float* params) {
    TransformToRodrigues<float>(m, params);
}
// The elements are widened before the trace is summed, so a sum that rounds to exactly -1 in float
// may differ from -1 here, and the two float readers can take different branches for the same
// matrix.
void Morva_TrMatrix2ParamRodriguesfd(const float* m, double* params) {
    TransformToRodrigues<double>(m, params);
}

void Morva_Param2TrMatrixd(const double* params, double* m) {
    EulerToTransform<double>(params, m);
}
void Morva_Param2TrMatrixdf(const double* params, float* m) {
    EulerToTransform<double>(params, m);
}
void Morva_Param2TrMatrixf(const float* params, float* m) {
    EulerToTransform<float>(params, m);
}

void Morva_TrMatrix2Paramd(const double* m, double* params) {
    TransformToEuler<double>(m, params);
}
void Morva_TrMatrix2Paramf(const float* m, float* params) {
    TransformToEuler<float>(m, params);
}
void Morva_TrMatrix2Paramfd(const float* m, double* params) {
    TransformToEuler<double>(m, params);
}

// The closed form c I + (1 - c) a a^T + s K, with K the skew matrix of the unit axis a. Negating
// both the axis and the angle gives the same matrix.
void Morva_EulerAxis2TrMatrix(const float* axis, float angle, float* m) {
    float a[3] = {axis[0], axis[1], axis[2]};
    VN3f(a);
    const float x = a[0], y = a[1], z = a[2];
    const float c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    const float R[9] = {c + x * x * k,     x * y * k - z * s, x * z * k + y * s,
                        x * y * k + z * s, c + y * y * k,     y * z * k - x * s,
                        x * z * k - y * s, y * z * k + x * s, c + z * z * k};
    const float t[3] = {0, 0, 0};
    SetTransform(R, t, m);
}

void Morva_rotm2axis(const double* R, double* out) {
    const double r00 = R[0], r01 = R[1], r02 = R[2], r10 = R[3], r11 = R[4], r12 = R[5];
    const double r20 = R[6], r21 = R[7], r22 = R[8];
    // The differences are 2 sin(angle) times the axis components, so they are small near angle 0
    // and near a half turn alike. A turn of 0.004 rad about x gives 0.008 and is reported as angle
    // 0.
    if (std::fabs(r01 - r10) < 0.01 && std::fabs(r02 - r20) < 0.01 && std::fabs(r12 - r21) < 0.01) {
        // A trace near 3 with small off-diagonal sums means the identity; the other nearly
        // symmetric matrices are treated as half turns.
        if (std::fabs(r01 + r10) < 0.1 && std::fabs(r02 + r20) < 0.1 &&
            std::fabs(r12 + r21) < 0.1 && std::fabs(r00 + r11 + r22 - 3) < 0.1) {
            out[0] = 0;
            out[1] = 1;
            out[2] = 0;
            out[3] = 0;
            return;
        }
        // The float constant widened to double is slightly larger than kPi, so compare this angle
        // with a tolerance.
        out[0] = static_cast<double>(3.1415927f);
        // For a half turn R = 2 a a^T - I, so these are the squares and the pairwise products of
        // the axis components.
        const double xx = (r00 + 1) / 2, yy = (r11 + 1) / 2, zz = (r22 + 1) / 2;
        const double xy = (r01 + r10) / 4, xz = (r02 + r20) / 4, yz = (r12 + r21) / 4;
        double x, y, z;
        // Both comparisons are strict, so ties move on to a later branch. For R = (0 1 0; 1 0 0; 0
        // 0 -1), xx = yy = 0.5 takes the y branch: y = 0.7071, then x = 0.5 / y = 0.7071 and z =
        // 0.
        if (xx > yy && xx > zz) {
            // The largest squared component of a unit axis is at least 1/3, so only a matrix that
            // is not a rotation gets here; the fixed axis avoids a root or division of a tiny or
            // negative value.
            if (xx < 0.01) {
                x = 0;
                y = 0.7071;
                z = 0.7071;
            } else {
                // Taking the positive root fixes the sign of the axis. Either sign describes the
                // same half turn.
                x = std::sqrt(xx);
                y = xy / x;
                z = xz / x;
            }
        } else if (yy > zz) {
            if (yy < 0.01) {
                x = 0.7071;
                y = 0;
                z = 0.7071;
            } else {
                y = std::sqrt(yy);
                x = xy / y;
                z = yz / y;
            }
        } else {
            if (zz < 0.01) {
                x = 0.7071;
                y = 0.7071;
                z = 0;
            } else {
                z = std::sqrt(zz);
                x = xz / z;
                y = yz / z;
            }
        }
        out[1] = x;
        out[2] = y;
        out[3] = z;
        return;
    }
    // s is 2 sin(angle), the length of the antisymmetric part, and dividing by it leaves the unit
    // axis. A quarter turn about z has r10 - r01 = 2 and s = 2, giving angle pi/2 and axis (0, 0,
    // 1).
    double s = std::sqrt((r21 - r12) * (r21 - r12) + (r02 - r20) * (r02 - r20) +
                         (r10 - r01) * (r10 - r01));
    if (std::fabs(s) < 0.001) s = 1;
    out[0] = std::acos(Clamp1((r00 + r11 + r22 - 1) * 0.5));
    out[1] = (r21 - r12) / s;
    out[2] = (r02 - r20) / s;
    out[3] = (r10 - r01) / s;
}

void Morva_quat2rotmd(const Morva_Quat* q, double* R) {
    QuatToRotm(q, R);
}
void Morva_quat2rotmf(const Morva_Quatf* q, float* R) {
    QuatToRotm(q, R);
}

void Morva_rotm2quatd(const double* R, Morva_Quat* q) {
    RotmToQuat(R, q);
}
void Morva_rotm2quatf(const float* R, Morva_Quatf* q) {
    RotmToQuat(R, q);
}

void Morva_eul2quat(const double* eul, Morva_Quat* q) {
    // a, b and c are half the pitch, roll and yaw. The product of three unit quaternions is itself
    // a unit one, so no normalising follows. A yaw of pi/2 alone gives (0.7071, 0, 0, 0.7071).
    const double a = eul[0] / 2, b = eul[1] / 2, c = eul[2] / 2;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);
    q->w = cb * ca * cc + sb * sa * sc;
    q->x = sb * ca * cc - cb * sa * sc;
    q->y = cb * sa * cc + sb * ca * sc;
    q->z = cb * ca * sc - sb * sa * cc;
}

void Morva_quat2eul(const Morva_Quat* q, double* eul) {
    const double n = std::sqrt(q->w * q->w + q->x * q->x + q->y * q->y + q->z * q->z);
    const double w = q->w / n, x = q->x / n, y = q->y / n, z = q->z / n;
    // This is -R20 of the matching matrix. Rounding can push it just past 1, where asin would give
    // not-a-number. asin confines the pitch to [-pi/2, pi/2], so a larger pitch returns as an
    // equivalent triple.
    eul[0] = std::asin(Clamp1(2 * (w * y - x * z)));
    eul[1] = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
    eul[2] = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
}

Morva_Error Morva_RotationDistance(const float* A, const float* B, float* distance) {
    if (!A || !B || !distance) return MORVA_INVALID_ARGUMENT;
    float ra[9], rb[9], rbi[9], p[9];
    GetRotation(A, ra);
    GetRotation(B, rb);
    // Only A is tested here; an invalid B is reported through the code that MIf returns.
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(ra[i])) return MORVA_INVALID_ARGUMENT;
    const Morva_Error e = MIf(rb, rbi, 3);
    // Any other code, including the singular one, still lets the distance be computed and is
    // returned at the end, so callers must check the result even when distance has changed.
    if (e == MORVA_INVALID_ARGUMENT) return e;
    MxMf(ra, rbi, p, 3, 3, 3, 3);
    // For two rotations the sum is 8 sin^2(angle / 2), so the result is about 1.155 sin(angle / 2)
    // and not an angle. A quarter turn between them gives a sum of 4 and a distance of 0.816; a
    // half turn gives the maximum, 1.155.
    float sum = 0;
    for (int i = 0; i < 9; ++i) {
        const float d = p[i] - ((i % 4 == 0) ? 1.0f : 0.0f);
        sum += d * d;
    }
    *distance = std::sqrt(sum / 3 * 0.5f);
    return e;
}

void Morva_center2ptsf(const Morva_Point3f* centre, const float* size, const Morva_Quatf* q,
                       float* corners) {
    float R[9];
    QuatToRotm(q, R);
    const float w = size[0] / 2, h = size[1] / 2;
    // Runs the opposite way round from the double twin: corners 0, 1, 2, 3 here are its corners 3,
    // 2, 1, 0. Code moved between the twins must remap the indices.
    const float local[4][2] = {{-w, h}, {w, h}, {w, -h}, {-w, -h}};
    const float c[3] = {centre->x, centre->y, centre->z};
    Center2Pts(c, size, R, local, corners);
}

void Morva_center2ptsd(const double* centre, const double* size, const Morva_Quat* q,
                       double* corners) {
    double R[9];
    QuatToRotm(q, R);
    const double w = size[0] / 2, h = size[1] / 2;
    const double local[4][2] = {{-w, -h}, {w, -h}, {w, h}, {-w, h}};
    Center2Pts(centre, size, R, local, corners);
}

void Morva_rotm3ptsf(const float* p0, const float* p1, const float* p2, float* R) {
    Frame3(p0, p1, p2, R);
}
void Morva_rotm3ptsd(const double* p0, const double* p1, const double* p2, double* R) {
    Frame3(p0, p1, p2, R);
}

void Morva_Normal2Planef(const float* p0, const float* p1, const float* p2, float* normal) {
    Normal3(p0, p1, p2, normal);
}
void Morva_Normal2Planed(const double* p0, const double* p1, const double* p2, double* normal) {
    Normal3(p0, p1, p2, normal);
}

void Morva_OrthoPlaneProjection(const float* plane, const float* point, float* out) {
    const float n[3] = {plane[0], plane[1], plane[2]};
    // lambda is complete before out is written, which is what lets out be point. For the plane (0,
    // 0, 2, -4) and the point (1, 1, 5), lambda is -6 / 4 = -1.5 and out is (1, 1, 2).
    const float lambda = -(n[0] * point[0] + n[1] * point[1] + n[2] * point[2] + plane[3]) /
                         (n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; ++i) out[i] = point[i] + lambda * n[i];
}

// Minimises |p1 + s d1 - p2 - t d2|^2: the 2 x 2 normal equations
//   [ a  -b ] [s]   [ d ]        a = d1.d1, b = d1.d2, c = d2.d2,
//   [ b  -c ] [t] = [ e ]        d = d1.w,  e = d2.w,  w = p2 - p1,
// with determinant a c - b^2 = |d1 x d2|^2, zero only for parallel lines.
Morva_Error Morva_NearestPointsOfTwoLines(const float* d1, const float* p1, const float* d2,
                                          const float* p2, float* q1, float* q2) {
    if (!d1 || !p1 || !d2 || !p2 || !q1 || !q2) return MORVA_INVALID_ARGUMENT;
    double a = 0, b = 0, c = 0, d = 0, e = 0;
    for (int i = 0; i < 3; ++i) {
        // Widening before the subtraction avoids float cancellation when the two points are close
        // together but far from the origin.
        const double w = static_cast<double>(p2[i]) - p1[i];
        a += static_cast<double>(d1[i]) * d1[i];
        b += static_cast<double>(d1[i]) * d2[i];
        c += static_cast<double>(d2[i]) * d2[i];
        d += static_cast<double>(d1[i]) * w;
        e += static_cast<double>(d2[i]) * w;
    }
    const double det = a * c - b * b;
    // det / (a c) is the squared sine of the angle between the lines, so the limit is about 1e-6
    // rad whatever the direction lengths. The negated comparison also rejects a not-a-number, and
    // a zero direction fails because 0 is not above 0.
    if (!(det > 1e-12 * a * c) || !std::isfinite(det) || !std::isfinite(d) || !std::isfinite(e))
        return MORVA_SINGULAR_MATRIX;
    // Cramer's rule. For d1 = (1, 0, 0) through the origin and d2 = (0, 1, 0) through (3, -2, 5),
    // d = 3, e = -2 and det = 1, so s = 3 and t = 2, giving q1 = (3, 0, 0) and q2 = (3, 0, 5).
    const double s = (c * d - b * e) / det;
    const double t = (b * d - a * e) / det;
    for (int i = 0; i < 3; ++i) {
        q1[i] = static_cast<float>(p1[i] + s * d1[i]);
        q2[i] = static_cast<float>(p2[i] + t * d2[i]);
    }
    return MORVA_OK;
}

void Morva_IJD2XYZf(float i, float j, float distance, const float* K, float* xyz) {
    PixelRay(i, j, distance, K, xyz);
}
void Morva_IJD2XYZd(double i, double j, double distance, const double* K, double* xyz) {
    PixelRay(i, j, distance, K, xyz);
}

// By similar triangles, distance acts as a depth along the optical axis here, unlike in PixelRay.
// Only K[0] is used, so the value fits the vertical pixel size only when fy equals fx. Distance 2
// with fx = 1000 gives 0.002.
float Morva_PixelSizeAtDistancef(float distance, const float* K) {
    return distance / K[0];
}
double Morva_PixelSizeAtDistanced(double distance, const double* K) {
    return distance / K[0];
}

float Morva_P2Pdistf(const float* a, const float* b, int32_t n) {
    return PointDistance(a, b, n);
}
double Morva_P2Pdistd(const double* a, const double* b, int32_t n) {
    return PointDistance(a, b, n);
}

void Morva_printangle(double) {}
void Morva_printangledeg(double) {}
void Morva_printeul(const double*) {}
void Morva_printeuldeg(const double*) {}
void Morva_printquat(const Morva_Quat*) {}
void Morva_printrotm(const double*) {}

}  // namespace orbel
