// Calibration and pose fits: direct linear solutions, lmdif1 refinements,
// the Nelder-Mead pose fit and the multi-view calibration.
#include "toolkit/geometry/calib_fit.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <cminpack.h>

#include "toolkit/algebra/linsolve.h"
#include "toolkit/algebra/matrix.h"
#include "toolkit/algebra/rotation.h"
#include "toolkit/algebra/simplex.h"
#include "toolkit/geometry/homography.h"

namespace orbel {
namespace {

// Fits camera matrices and poses to point pairs. The linear solvers build a least-squares system
// straight from the pairs, and need no starting pose. The iterative fits start from the pose in
// the caller's record, run lmdif1 or a simplex search on six pose numbers, then rebuild T and P
// from the result. The residual functions get their inputs through a data pointer and are called
// back by the minimiser, so that data must outlive the run. The multi-view fit works on one long
// vector holding K, an optional lens model and the view poses, and writes back only after a finite
// solution.
constexpr float kPi = 3.14159265358979f;

// lmdif1 hands us its iflag too; our residual functions do not need it.
struct LmAdapter {
    // Takes the same arguments as an lmdif1 callback less iflag. A negative return would stop
    // lmdif1, so the residual functions return 1.
    int (*fn)(void*, int, int, const double*, double*);
    void* data;
};

int LmCallback(void* p, int m, int n, const double* x, double* fvec, int /*iflag*/) {
    const LmAdapter* a = static_cast<const LmAdapter*>(p);
    return a->fn(a->data, m, n, x, fvec);
}

// Runs lmdif1 on x (p parameters, m residuals). Returns lmdif1's status, or
// a negative system error when the work arrays cannot be had.
int RunLmdif(int (*fn)(void*, int, int, const double*, double*), void* data, int m, int p,
             double* x, double tol) {
    // Improper input by lmdif1's own rules; answered here so that no work
    // array of a meaningless size is asked for.
    if (m < p || p < 1 || !(tol >= 0.0)) return 0;
    // lmdif1 needs at least m * p + 5 * p + m doubles of workspace. With m = 12 and p = 6 that is
    // 72 + 30 + 12 = 114; the block gets m more at its end, so the residual vector starts at index
    // 114 of 126.
    const size_t lwa = static_cast<size_t>(m) * p + 5 * static_cast<size_t>(p) + m;
    // lmdif1 takes the workspace length as an int, so a larger length is reported as improper
    // input instead of being cut short by the cast below.
    if (lwa > INT32_MAX) return 0;
    double* wa = static_cast<double*>(std::malloc((lwa + m) * sizeof(double)));
    int* iwa = static_cast<int*>(std::malloc(static_cast<size_t>(p) * sizeof(int)));
    if (!wa || !iwa) {
        // errno is read before the frees, which might change it. Either pointer may be null here,
        // and free accepts that.
        const int e = Morva_SystemError(errno);
        std::free(wa);
        std::free(iwa);
        return e;
    }
    LmAdapter adapter = {fn, data};
    const int info =
        lmdif1(LmCallback, &adapter, m, p, x, wa + lwa, tol, iwa, wa, static_cast<int>(lwa));
    std::free(wa);
    std::free(iwa);
    return info;
}

// P = K * T's first three rows, fourth row (0 0 0 1).
void ProjectionFromKT(const float* K, const float* T, float* P) {
    std::memset(P, 0, 16 * sizeof(float));
    MxMf(K, T, P, 3, 3, 3, 4);
    P[15] = 1.0f;
}

// Decides whether a refined residue may replace the old one. NaN and infinity are refused first; a
// negative old residue means not measured, so a finite r from 0 up then wins. An equal residue
// keeps the old record.
bool Accept(float r, float old) {
    return std::isfinite(r) && (r < old || (old < 0.0f && r >= 0.0f));
}

bool Finite(const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

bool CountOk(int32_t n) {
    return n >= 0 && n <= MORVA_GEOMETRY_MAX_POINTS;
}

// Input of both pose residual functions. The arrays belong to RefinePose and live until lmdif1
// returns. K is read only by the image fit; the 3D fit ignores it.
struct PoseFitData {
    const double* obj;  // x y z 1 per point
    const double* img;  // u v (or x y z for the 3D fit) per point
    double K[9];
    int32_t n;
};

}  // namespace

Morva_Error Morva_GetLinearCalibration(const Morva_Point3f* obj, const Morva_Point2f* img,
                                       int32_t n, Morva_LinCal* rec) {
    if (!obj || !img || !rec || !CountOk(n)) return MORVA_INVALID_ARGUMENT;
    if (n < 6) return MORVA_INVALID_ARGUMENT;
    // Two equations per pair plus one that fixes the scale. Six pairs give 13 rows for 12
    // unknowns.
    const int32_t rows = 2 * n + 1;
    // One block holds the rows x 12 matrix and, behind it, the right-hand side b. calloc matters:
    // the pair equations have 0 on the right, and the last row is zero but for one entry.
    double* A = static_cast<double*>(std::calloc(static_cast<size_t>(rows) * 13, sizeof(double)));
    if (!A) return Morva_SystemError(errno);
    double* b = A + static_cast<size_t>(rows) * 12;
    for (int32_t i = 0; i < n; ++i) {
        const double X = obj[i].x, Y = obj[i].y, Z = obj[i].z, u = img[i].x, v = img[i].y;
        double* r0 = A + static_cast<size_t>(2 * i) * 12;
        double* r1 = r0 + 12;
        // u = (P0 X + P1 Y + P2 Z + P3) / (P8 X + P9 Y + P10 Z + P11), multiplied out and moved to
        // one side, is linear in P. The second row does the same for v with P4 to P7.
        const double a0[12] = {-X, -Y, -Z, -1, 0, 0, 0, 0, u * X, u * Y, u * Z, u};
        const double a1[12] = {0, 0, 0, 0, -X, -Y, -Z, -1, v * X, v * Y, v * Z, v};
        std::memcpy(r0, a0, sizeof(a0));
        std::memcpy(r1, a1, sizeof(a1));
    }
    // The last row reads P10 = 1. Without it the zero vector would solve the whole system.
    A[static_cast<size_t>(rows - 1) * 12 + 10] = 1.0;
    b[rows - 1] = 1.0;
    double x[12];
    Morva_Error err = Morva_EigenLinSysd(A, x, b, rows, 12);
    std::free(A);
    if (err) return err;
    Morva_LinCal out;
    std::memset(&out, 0, sizeof(out));
    for (int32_t i = 0; i < 12; ++i) out.P[i] = static_cast<float>(x[i]);
    out.P[15] = 1.0f;
    // The residue is measured with the float P that the caller gets, not with the double solution.
    // It reads only P, so the zeroed T does not matter.
    out.residue = std::sqrt(Morva_CalculateLinCalMeanSquaredResidue(&out, obj, img, n));
    *rec = out;
    return MORVA_OK;
}

Morva_Error Morva_Get3Dto3DTransform(const Morva_Point3f* src, Morva_LinCal* rec,
                                     const Morva_Point3f* dst, int32_t n, float tolerance) {
    if (!src || !dst || !rec || !CountOk(n)) return MORVA_INVALID_ARGUMENT;
    if (n < 4) return MORVA_INVALID_ARGUMENT;
    // Each pair gives three independent equations, one per output coordinate, so four pairs make
    // 12 rows for the 12 entries of the map.
    const int32_t rows = 3 * n;
    double* A = static_cast<double*>(std::calloc(static_cast<size_t>(rows) * 13, sizeof(double)));
    if (!A) return Morva_SystemError(errno);
    double* b = A + static_cast<size_t>(rows) * 12;
    for (int32_t i = 0; i < n; ++i) {
        const double p[4] = {src[i].x, src[i].y, src[i].z, 1.0};
        const double q[3] = {dst[i].x, dst[i].y, dst[i].z};
        for (int32_t k = 0; k < 3; ++k) {
            // Row 3i + k touches only the four unknowns of output row k. For k = 1 the point lands
            // in columns 4 to 7, which become T4 to T7.
            std::memcpy(A + static_cast<size_t>(3 * i + k) * 12 + 4 * k, p, sizeof(p));
            b[3 * i + k] = q[k];
        }
    }
    double x[12];
    Morva_Error err = Morva_EigenLinSysd(A, x, b, rows, 12);
    std::free(A);
    if (err) return err;
    float T[16];
    for (int32_t i = 0; i < 12; ++i) T[i] = static_cast<float>(x[i]);
    T[12] = T[13] = T[14] = 0.0f;
    T[15] = 1.0f;
    // Zero, negative and NaN tolerances end here with the plain affine map, which may hold scale
    // and shear.
    if (!(tolerance > 0.0f)) {
        std::memcpy(rec->T, T, sizeof(T));
        return MORVA_OK;
    }
    // The refinement describes a pose by a rotation vector and a translation, so the 3x3 block has
    // to be a rotation before it can serve as a start.
    const float M[9] = {T[0], T[1], T[2], T[4], T[5], T[6], T[8], T[9], T[10]};
    float R[9], sigma;
    err = Morva_BestRotf(M, R, &sigma);
    if (err) return err;
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t c = 0; c < 3; ++c) T[4 * r + c] = R[3 * r + c];
        T[4 * r + 3] /= sigma;
    }
    std::memcpy(rec->T, T, sizeof(T));
    // A negative residue makes the refinement accept its first finite result. T is already stored,
    // so if the refinement fails the record keeps this starting pose.
    rec->residue = -1.0f;
    return Morva_Optimize3DCalLM(rec, src, dst, n, tolerance);
}

// Solves eight equations for eight coefficients, two per pair, with x and y coefficients
// interleaved as c0 c1 c4 c6 and c2 c3 c5 c7. For sources (0,0), (1,0), (0,1), (1,1) the solution
// has c4 = x0, c0 = x1 - x0, c1 = x2 - x0 and c6 = x3 - x1 - x2 + x0, where x0 to x3 are the
// target x values. Repeated source points make the system singular, and so does (1,0), (-1,0),
// (0,1), (0,-1), where x * y is 0 at each point.
Morva_Error Morva_GetPseudoAffineTransform(const Morva_Point2f* src, const Morva_Point2f* dst,
                                           float* c) {
    if (!src || !dst || !c) return MORVA_INVALID_ARGUMENT;
    float A[64] = {0};
    float b[8];
    for (int32_t i = 0; i < 4; ++i) {
        const float x = src[i].x, y = src[i].y;
        const float r0[8] = {x, y, 0, 0, 1, 0, x * y, 0};
        const float r1[8] = {0, 0, x, y, 0, 1, 0, x * y};
        std::memcpy(A + 16 * i, r0, sizeof(r0));
        std::memcpy(A + 16 * i + 8, r1, sizeof(r1));
        b[2 * i] = dst[i].x;
        b[2 * i + 1] = dst[i].y;
    }
    return Morva_LinearSystemSimplef(A, c, b, 8);
}

// Evaluates the bilinear map with the eight coefficients in the order
// Morva_GetPseudoAffineTransform solves for them. A count of zero or less writes nothing.
void Morva_ApplyPseudoAffineTransform(const Morva_Point2f* src, const float* c, Morva_Point2f* dst,
                                      int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float x = src[i].x, y = src[i].y;
        dst[i].x = c[0] * x + c[1] * y + c[4] + c[6] * x * y;
        dst[i].y = c[2] * x + c[3] * y + c[5] + c[7] * x * y;
    }
}

// Residuals of the image fit: x becomes a pose, K times the pose a 3x4 projection, and each point
// yields projected minus measured u and v. K stays fixed, so only the pose moves. The bound on m
// keeps writes inside fvec.
int CalOptModel(void* data, int m, int n, const double* x, double* fvec) {
    const PoseFitData* d = static_cast<const PoseFitData*>(data);
    double T[16];
    Morva_Param2TrMatrixRodriguesd(x, T);
    double P[12];
    MxMd(d->K, T, P, 3, 3, 3, 4);
    for (int32_t i = 0; i < d->n && 2 * i + 1 < m; ++i) {
        double p[3];
        MxVd(P, d->obj + 4 * i, p, 3, 4);
        fvec[2 * i] = p[0] / p[2] - d->img[2 * i];
        fvec[2 * i + 1] = p[1] / p[2] - d->img[2 * i + 1];
    }
    return 1;
}

// Residuals of the 3D fit: the transformed source point minus its target, three values per pair.
// No division takes place, so a point at any depth is allowed.
int Cal3DOptModel(void* data, int m, int n, const double* x, double* fvec) {
    const PoseFitData* d = static_cast<const PoseFitData*>(data);
    double T[16];
    Morva_Param2TrMatrixRodriguesd(x, T);
    for (int32_t i = 0; i < d->n && 3 * i + 2 < m; ++i) {
        double p[3];
        MxVd(T, d->obj + 4 * i, p, 3, 4);
        for (int32_t k = 0; k < 3; ++k) fvec[3 * i + k] = p[k] - d->img[3 * i + k];
    }
    return 1;
}

namespace {

// Shared body of the two Levenberg-Marquardt pose refinements.
Morva_Error RefinePose(Morva_LinCal* rec, const float* target, int32_t dim,
                       const Morva_Point3f* obj, int32_t n, float tolerance) {
    if (!rec || !target || !obj || !CountOk(n)) return MORVA_INVALID_ARGUMENT;
    // The residual count must reach the six pose parameters, so the image fit needs n >= 3 and the
    // 3D fit n >= 2. This also turns away n = 0 before any mean is divided by n.
    const int32_t m = dim * n;
    if (m < 6 || !(tolerance >= 0.0f)) return MORVA_NO_CONVERGENCE;
    PoseFitData d;
    // One block holds n homogeneous points (4 doubles each) followed by n targets (dim doubles
    // each). The homogeneous 1 lets a 3x4 matrix apply directly to each point.
    double* buf =
        static_cast<double*>(std::malloc(static_cast<size_t>(n) * (4 + dim) * sizeof(double)));
    if (!buf) return Morva_SystemError(errno);
    d.obj = buf;
    d.img = buf + 4 * static_cast<size_t>(n);
    d.n = n;
    double* img = buf + 4 * static_cast<size_t>(n);
    for (int32_t i = 0; i < n; ++i) {
        buf[4 * i] = obj[i].x;
        buf[4 * i + 1] = obj[i].y;
        buf[4 * i + 2] = obj[i].z;
        buf[4 * i + 3] = 1.0;
        for (int32_t k = 0; k < dim; ++k) img[dim * i + k] = target[dim * i + k];
    }
    // Work goes on in a copy, so a failed or worse fit leaves the caller's record as it was.
    Morva_LinCal copy = *rec;
    for (int32_t i = 0; i < 9; ++i) d.K[i] = copy.cal.K[i];
    double x[6];
    Morva_TrMatrix2ParamRodriguesfd(copy.T, x);
    const int info = RunLmdif(dim == 2 ? CalOptModel : Cal3DOptModel, &d, m, 6, x, tolerance);
    std::free(buf);
    // Negative values come from the failed work arrays in RunLmdif, and 0 means improper input.
    // Positive statuses go on, including a stop at lmdif1's evaluation limit; the residue
    // comparison then decides whether the result is of use.
    if (info < 0) return info;
    if (info == 0) return MORVA_NO_CONVERGENCE;
    Morva_Param2TrMatrixRodriguesdf(x, copy.T);
    // P must be rebuilt before the residue is taken, because the image residue reads P while the
    // 3D one reads T.
    ProjectionFromKT(copy.cal.K, copy.T, copy.P);
    const float ms = dim == 2 ? Morva_CalculateLinCalMeanSquaredResidue(
                                    &copy, obj, reinterpret_cast<const Morva_Point2f*>(target), n)
                              : Morva_CalculateMeanSquaredResidue3D(
                                    &copy, obj, reinterpret_cast<const Morva_Point3f*>(target), n);
    copy.residue = std::sqrt(ms);
    // MORVA_OK does not mean that the record changed: a fit that is no better is dropped silently.
    if (Accept(copy.residue, rec->residue)) *rec = copy;
    return MORVA_OK;
}

}  // namespace

Morva_Error Morva_OptimizeLinCalLM(Morva_LinCal* rec, const Morva_Point2f* img,
                                   const Morva_Point3f* obj, int32_t n, float tolerance) {
    // The points are passed on as a flat float array, two floats per point. The test avoids
    // forming a member address from a null pointer; RefinePose then refuses the null.
    return RefinePose(rec, img ? &img->x : nullptr, 2, obj, n, tolerance);
}

Morva_Error Morva_Optimize3DCalLM(Morva_LinCal* rec, const Morva_Point3f* src,
                                  const Morva_Point3f* dst, int32_t n, float tolerance) {
    return RefinePose(rec, dst ? &dst->x : nullptr, 3, src, n, tolerance);
}

// Builds the rotation row by row from the angles a, b, c in p[0] to p[2]. External2Param inverts
// it through three simple entries: M2 = -sin a, M1 = cos a sin c and M6 = cos a sin b. Zero angles
// give the identity.
void Param2External(const float* p, float* M) {
    const float ca = std::cos(p[0]), sa = std::sin(p[0]);
    const float cb = std::cos(p[1]), sb = std::sin(p[1]);
    const float cc = std::cos(p[2]), sc = std::sin(p[2]);
    const float m[16] = {ca * cc,
                         ca * sc,
                         -sa,
                         p[3],
                         sa * sb * cc - cb * sc,
                         sa * sb * sc + cb * cc,
                         ca * sb,
                         p[4],
                         sa * cb * cc + sb * sc,
                         sa * cb * sc - sb * cc,
                         ca * cb,
                         p[5],
                         0.0f,
                         0.0f,
                         0.0f,
                         1.0f};
    std::memcpy(M, m, sizeof(m));
}

// Scores a candidate by rebuilding its rotation and summing the nine absolute differences to M.
// The comparison is strict, so the first of two equal candidates stays. A NaN score never wins,
// and p then keeps what the caller put there.
void CheckRotScore(const float* candidate, float* p, float* best, const float* M) {
    const float q[6] = {candidate[0], candidate[1], candidate[2], 0.0f, 0.0f, 0.0f};
    float C[16];
    Param2External(q, C);
    float score = 0.0f;
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c) score += std::fabs(C[4 * r + c] - M[4 * r + c]);
    if (*best > score) {
        *best = score;
        p[0] = candidate[0];
        p[1] = candidate[1];
        p[2] = candidate[2];
    }
}

namespace {

// asin with its argument clamped into [-1, 1]; rounding can push a sine of a
// rotation element just past 1. NaN (0 / 0) reads as 0.
float ClampedAsin(float s) {
    // The negated test catches NaN together with values below -1, so one line handles both.
    if (!(s >= -1.0f)) s = std::isnan(s) ? 0.0f : -1.0f;
    if (s > 1.0f) s = 1.0f;
    return std::asin(s);
}

// Adds a full turn below pi and takes one off above pi. For 0.5 the steps give 6.78 and back to
// 0.5; for -3.5 they give 2.78; for 4.14 only the second step runs and gives -2.14. One turn is
// enough here, since the angles that arrive lie between -pi and 3 pi / 2.
float WrapAngle(float v) {
    if (v < kPi) v += 2.0f * kPi;
    if (v > kPi) v -= 2.0f * kPi;
    return v;
}

}  // namespace

float External2Param(const float* M, float* p) {
    const float a = ClampedAsin(-M[2]);
    // Starts far above the score of an ordinary rotation, so the first candidate with a usable
    // score is taken.
    float best = 100000.0f;
    if (std::fabs(M[2]) >= 1.0f) {
        // a = +-pi/2: only b - c (or b + c) is defined; take c = 0.
        const float sa = std::sin(a);
        // With c = 0 the matrix has M4 = sin a sin b and M5 = cos b. Multiplying M4 by sin a,
        // which is +1 or -1, leaves sin b whatever the sign of a.
        const float cand[3] = {a, std::atan2(sa * M[4], M[5]), 0.0f};
        CheckRotScore(cand, p, &best, M);
    } else {
        const float ca = std::cos(a);
        const float b1 = ClampedAsin(M[6] / ca);
        const float c1 = ClampedAsin(M[1] / ca);
        // asin finds an angle only up to its mirror pi - angle, so both choices are tried for b
        // and c. For a = b = 0 and c = 3 pi / 4, M1 is 0.707 and c1 is pi / 4; that candidate
        // misses M0 and M5 by 1.41 each and scores 2.83, while pi - c1 scores about 0. No mirror
        // is needed for a, because the other two angles cover it.
        const float cands[4][3] = {
            {a, b1, c1}, {a, kPi - b1, c1}, {a, b1, kPi - c1}, {a, kPi - b1, kPi - c1}};
        for (const auto& cand : cands) CheckRotScore(cand, p, &best, M);
    }
    for (int32_t i = 0; i < 3; ++i) p[i] = WrapAngle(p[i]);
    p[3] = M[3];
    p[4] = M[7];
    p[5] = M[11];
    return best;
}

// Cost function of the simplex search. Only K is read from the record, so the search does not
// depend on the record's T or P as it runs. Of tmp, only T and P are filled, and the residue reads
// just P.
float OptimizeLinCalEvalFunc(const float* p, void* data) {
    const Morva_SimplexCalData* d = static_cast<const Morva_SimplexCalData*>(data);
    Morva_LinCal tmp;
    Param2External(p, tmp.T);
    ProjectionFromKT(d->rec->cal.K, tmp.T, tmp.P);
    return Morva_CalculateLinCalMeanSquaredResidue(&tmp, d->obj, d->img, d->n);
}

Morva_Error Morva_OptimizeLinCalSimplex(Morva_LinCal* rec, const Morva_Point2f* img,
                                        const Morva_Point3f* obj, int32_t n, int32_t iterations,
                                        float tolerance) {
    if (!rec || !img || !obj || n < 1) return MORVA_INVALID_ARGUMENT;
    // Zeroed because External2Param leaves the angles alone when no candidate gets a valid score.
    float p[6] = {0};
    External2Param(rec->T, p);
    const float steps[6] = {0.31415927f, 0.31415927f, 0.31415927f, 100.0f, 100.0f, 100.0f};
    // Holds pointers only, so the caller's arrays and the record must stay unchanged until the
    // search ends.
    Morva_SimplexCalData d = {img, obj, n, rec};
    float cost = 0.0f;
    Morva_Simplexf(p, steps, iterations, tolerance, 6, &cost, &d, OptimizeLinCalEvalFunc);
    Param2External(p, rec->T);
    float P[12];
    MxMf(rec->cal.K, rec->T, P, 3, 3, 3, 4);
    // Writes the twelve entries of the first three rows. The residue below uses no others, but it
    // needs this P in place first.
    std::memcpy(rec->P, P, sizeof(P));
    rec->residue = std::sqrt(Morva_CalculateLinCalMeanSquaredResidue(rec, obj, img, n));
    return MORVA_OK;
}

// Residuals of the multi-view fit. The vector x holds fx, fy, cx, cy, then eight lens coefficients
// if a model is on, then six pose values per view. With a lens, view 0 starts at index 12 and view
// 1 at 18. NonLinearCalibration packs and unpacks the same layout, so a change here has to be made
// there too.
int NCalOptModel(void* data, int m, int n, const double* x, double* fvec) {
    const Morva_NCalData* d = static_cast<const Morva_NCalData*>(data);
    Morva_CalIntd cal;
    std::memset(&cal, 0, sizeof(cal));
    const double K[9] = {x[0], 0, x[2], 0, x[1], x[3], 0, 0, 1};
    std::memcpy(cal.K, K, sizeof(K));
    const bool lens = (d->flags & (MORVA_CAL_LENS1 | MORVA_CAL_LENS2)) != 0;
    int32_t model = 0;
    if (d->flags & MORVA_CAL_LENS1) {
        model = 1;
        std::memcpy(cal.lens1, x + 4, 8 * sizeof(double));
    } else if (d->flags & MORVA_CAL_LENS2) {
        model = 2;
        std::memcpy(cal.lens2, x + 4, 8 * sizeof(double));
    }
    const double* poses = x + 4 + (lens ? 8 : 0);
    // The projections are formed once per view and kept in work, so that the many observations of
    // one view share them.
    for (int32_t v = 0; v < d->views; ++v) {
        double T[16];
        Morva_Param2TrMatrixRodriguesd(poses + 6 * v, T);
        double* P = d->work + 16 * v;
        std::memset(P, 0, 16 * sizeof(double));
        MxMd(K, T, P, 3, 3, 3, 4);
        P[15] = 1.0;
    }
    for (int32_t i = 0; i < d->observations && 2 * i + 1 < m; ++i) {
        const double* P = d->work + 16 * d->view[i];
        const double* X = d->obj + 3 * i;
        const double w = P[8] * X[0] + P[9] * X[1] + P[10] * X[2] + P[11];
        double uv[2] = {(P[0] * X[0] + P[1] * X[1] + P[2] * X[2] + P[3]) / w,
                        (P[4] * X[0] + P[5] * X[1] + P[6] * X[2] + P[7]) / w};
        const double* q = d->img + 2 * i;
        double e[2] = {uv[0] - q[0], uv[1] - q[1]};
        // Model 1 evaluates the lens displacement at the projected point, model 2 at the measured
        // one. In both cases it is added to projected minus measured: 102 projected, 100 measured
        // and a displacement of 0.5 leave 2.5.
        if (model == 1) {
            double D[2];
            Morva_NonLinearCorrectiond(uv, &cal, 1, D);
            e[0] += D[0];
            e[1] += D[1];
        } else if (model == 2) {
            double D[2];
            Morva_NonLinearCorrectiond(q, &cal, 2, D);
            e[0] += D[0];
            e[1] += D[1];
        }
        fvec[2 * i] = e[0];
        fvec[2 * i + 1] = e[1];
    }
    return 1;
}

Morva_Error NonLinearCalibration(const double* obj, const double* img, const int32_t* view,
                                 int32_t observations, double* poses, int32_t views,
                                 Morva_CalIntd* cal, double* rms, double* max_residue) {
    if (!obj || !img || !view || !poses || !cal || observations < 1 || views < 1 ||
        observations > MORVA_GEOMETRY_MAX_POINTS || views > MORVA_GEOMETRY_MAX_POINTS)
        return MORVA_INVALID_ARGUMENT;
    // The view index later selects a projection in the work array, so it has to be in range before
    // the fit starts.
    for (int32_t i = 0; i < observations; ++i)
        if (view[i] < 0 || view[i] >= views) return MORVA_INVALID_ARGUMENT;
    if (!Finite(obj, 3 * static_cast<size_t>(observations)) ||
        !Finite(img, 2 * static_cast<size_t>(observations)) ||
        !Finite(poses, 6 * static_cast<size_t>(views)) || !Finite(cal->K, 9))
        return MORVA_INVALID_ARGUMENT;
    Morva_NCalData d;
    d.observations = observations;
    d.views = views;
    d.obj = obj;
    d.img = img;
    d.view = view;
    d.flags = cal->flags & (MORVA_CAL_LENS1 | MORVA_CAL_LENS2);
    if (d.flags == (MORVA_CAL_LENS1 | MORVA_CAL_LENS2)) d.flags = MORVA_CAL_LENS1;
    const int32_t lens = d.flags ? 8 : 0;
    // Unknowns are counted in 64 bits, since the product could pass the 32-bit range. Three views
    // with a lens model have 4 + 8 + 18 = 30 unknowns and so need at least 15 observations.
    const int64_t p64 = 4 + lens + 6 * static_cast<int64_t>(views);
    const int64_t m64 = 2 * static_cast<int64_t>(observations);
    if (m64 < p64) return MORVA_NO_CONVERGENCE;
    const int32_t p = static_cast<int32_t>(p64), m = static_cast<int32_t>(m64);
    // One zeroed block holds the parameters, then 16 doubles of projection per view, then the
    // residuals. The zeros make the lens coefficients start from no displacement, whatever the
    // caller's record holds.
    double* x =
        static_cast<double*>(std::calloc(static_cast<size_t>(p) + 16 * views + m, sizeof(double)));
    if (!x) return Morva_SystemError(errno);
    d.work = x + p;
    double* fvec = d.work + 16 * static_cast<size_t>(views);
    // Only the focal lengths and the principal point are taken from K. A skew entry is not fitted,
    // and the K written back has 0 there.
    x[0] = cal->K[0];
    x[1] = cal->K[4];
    x[2] = cal->K[2];
    x[3] = cal->K[5];
    std::memcpy(x + 4 + lens, poses, 6 * static_cast<size_t>(views) * sizeof(double));
    const int info = RunLmdif(NCalOptModel, &d, m, p, x, 1e-7);
    // A solution that left the finite range is no solution either.
    if (info <= 0 || !Finite(x, static_cast<size_t>(p))) {
        std::free(x);
        return info < 0 ? info : MORVA_NO_CONVERGENCE;
    }
    // Evaluated again at the solution, because RunLmdif has already freed its own residual vector.
    NCalOptModel(&d, m, p, x, fvec);
    double sum = 0.0, worst = 0.0;
    for (int32_t i = 0; i < observations; ++i) {
        // Squared distance of one observation, both coordinates together. The RMS therefore
        // divides by observations, not by the 2 * observations residuals.
        const double e2 = fvec[2 * i] * fvec[2 * i] + fvec[2 * i + 1] * fvec[2 * i + 1];
        sum += e2;
        if (e2 > worst) worst = e2;
    }
    if (rms) *rms = std::sqrt(sum / observations);
    if (max_residue) *max_residue = std::sqrt(worst);
    const double K[9] = {x[0], 0, x[2], 0, x[1], x[3], 0, 0, 1};
    std::memcpy(cal->K, K, sizeof(K));
    if (d.flags & MORVA_CAL_LENS1) {
        std::memcpy(cal->lens1, x + 4, 8 * sizeof(double));
        cal->flags |= MORVA_CAL_LENS1;
    } else if (d.flags & MORVA_CAL_LENS2) {
        std::memcpy(cal->lens2, x + 4, 8 * sizeof(double));
        cal->flags |= MORVA_CAL_LENS2;
    } else {
        std::memset(cal->lens1, 0, sizeof(cal->lens1));
        std::memset(cal->lens2, 0, sizeof(cal->lens2));
    }
    std::memcpy(poses, x + 4 + lens, 6 * static_cast<size_t>(views) * sizeof(double));
    std::free(x);
    return MORVA_OK;
}

// Runs NonLinearCalibration once per selected lens model. With no lens bit set a single fit is
// enough and nothing needs saving.
Morva_Error Morva_NonLinearCalibration(const double* obj, const double* img, const int32_t* view,
                                       int32_t observations, double* poses, int32_t views,
                                       Morva_CalIntd* cal, double* rms, double* max_residue) {
    if (!cal || !poses || views < 1 || views > MORVA_GEOMETRY_MAX_POINTS)
        return MORVA_INVALID_ARGUMENT;
    const int32_t flags = cal->flags;
    if (!(flags & (MORVA_CAL_LENS1 | MORVA_CAL_LENS2)))
        return NonLinearCalibration(obj, img, view, observations, poses, views, cal, rms,
                                    max_residue);
    const size_t pose_bytes = 6 * static_cast<size_t>(views) * sizeof(double);
    double* saved = static_cast<double*>(std::malloc(pose_bytes));
    if (!saved) return Morva_SystemError(errno);
    std::memcpy(saved, poses, pose_bytes);
    double K[9];
    std::memcpy(K, cal->K, sizeof(K));
    Morva_Error err = MORVA_OK;
    if (flags & MORVA_CAL_LENS1) {
        // The other lens bit is masked out so that the inner call sees exactly one model. This
        // narrowed value is temporary; the caller's flags are put back at the end.
        cal->flags = flags & ~MORVA_CAL_LENS2;
        err =
            NonLinearCalibration(obj, img, view, observations, poses, views, cal, rms, max_residue);
    }
    // Only negative system errors stop the sequence. A first fit that did not converge still lets
    // the second one run, and the status of the second is what the caller gets.
    if (err >= 0 && (flags & MORVA_CAL_LENS2)) {
        // The first fit may have replaced K and the poses with its solution, so both are restored
        // to give model 2 the same start.
        std::memcpy(cal->K, K, sizeof(K));
        std::memcpy(poses, saved, pose_bytes);
        cal->flags = flags & ~MORVA_CAL_LENS1;
        err =
            NonLinearCalibration(obj, img, view, observations, poses, views, cal, rms, max_residue);
    }
    cal->flags = flags;
    std::free(saved);
    return err;
}

}  // namespace orbel
