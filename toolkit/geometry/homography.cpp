// Homography and affine fits by a normalised direct linear solution, their
// application, inversion and re-expression, and the division-free
// destination-domain test.
#include "toolkit/geometry/homography.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "toolkit/algebra/linsolve.h"
#include "toolkit/algebra/matrix.h"

namespace orbel {
namespace {

// With a count of 0 the loop never reads v, so a null array passes. The point and line fit relies
// on this when it is given no lines, or lines and no points.
bool AllFinite(const float* v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

// H = Td^-1 * Hn * Ts scaled to h8 = 1, written to `out` only when finite.
// Returns the code of inverting Td (0 or 1025, the homography written either
// way) or 1025 without writing when the result is not finite.
Morva_Error Denormalise(const float* Hn, const float* Ts, const float* Td, float* out) {
    // Everything is computed in locals, so a failure leaves the caller's matrix as it was. The
    // product reads right to left: Ts normalises a source point, Hn maps it, and the inverse of Td
    // brings it back to destination units.
    float Tdi[9];
    float tmp[9];
    float H[9];
    Morva_Error inv = MIf(Td, Tdi, 3);
    if (inv < 0) return inv;
    // The callers keep the invalid argument code for bad input, so one coming from the inversion
    // is reported as a singular matrix.
    if (inv == MORVA_INVALID_ARGUMENT) return MORVA_SINGULAR_MATRIX;
    MxMf(Tdi, Hn, tmp, 3, 3, 3, 3);
    MxMf(tmp, Ts, H, 3, 3, 3, 3);
    const float h8 = H[8];
    // An h8 of 0 is not tested beforehand: the division then gives infinities or NaN, which the
    // finite check below turns into a failure before anything is copied out.
    for (float& h : H) h /= h8;
    if (!AllFinite(H, 9)) return MORVA_SINGULAR_MATRIX;
    std::memcpy(out, H, sizeof(H));
    return inv;
}

// Solves rows x cols (rows >= cols): square in float by Gauss-Jordan, larger
// in double least squares. x is written only on success.
Morva_Error SolveRows(const float* A, const float* b, int32_t rows, int32_t cols, float* x) {
    // Square is the minimal case: 4 pairs give 2 * 4 + 1 = 9 rows for 9 unknowns, 3 affine pairs
    // give 6 for 6, and 3 one-dimensional pairs give 4 for 4. One more pair takes the least
    // squares path.
    if (rows == cols) return Morva_LinearSystemSimplef(A, x, b, rows);
    const size_t count = static_cast<size_t>(rows) * cols;
    // One allocation holds matrix, right-hand side and solution back to back, so the single free
    // at the end releases all three on success and failure alike.
    double* Ad = static_cast<double*>(std::malloc((count + rows + cols) * sizeof(double)));
    if (!Ad) return Morva_SystemError(errno);
    double* bd = Ad + count;
    double* xd = bd + rows;
    for (size_t i = 0; i < count; ++i) Ad[i] = A[i];
    for (int32_t i = 0; i < rows; ++i) bd[i] = b[i];
    Morva_Error err = Morva_LinearSystemd(Ad, xd, bd, rows, cols);
    if (err == MORVA_OK) {
        for (int32_t i = 0; i < cols; ++i) x[i] = static_cast<float>(xd[i]);
    }
    std::free(Ad);
    return err;
}

// Work storage of a fit: the two normalised point sets, the matrix and its
// right-hand side, in one block.
struct FitWork {
    Morva_Point2f* src;
    Morva_Point2f* dst;
    float* A;
    float* b;
    // Start of the allocation and the only pointer to free; the other four point into it.
    void* block;
};

// Room for n points on each side, then rows x cols matrix floats and rows right-hand side floats.
// On success the caller must free w->block; on failure there is nothing to free.
Morva_Error AllocWork(int32_t n, int32_t rows, int32_t cols, FitWork* w) {
    const size_t bytes = 2 * static_cast<size_t>(n) * sizeof(Morva_Point2f) +
                         (static_cast<size_t>(rows) * cols + rows) * sizeof(float);
    // Zeroed memory is part of the contract: the fits write only the non-zero coefficients, the
    // line rows are accumulated with += and -=, and an untouched b entry stands for an equation
    // equal to 0. The minimum of one byte keeps a null result meaning failure.
    w->block = std::calloc(1, bytes ? bytes : 1);
    if (!w->block) return Morva_SystemError(errno);
    w->src = static_cast<Morva_Point2f*>(w->block);
    w->dst = w->src + n;
    w->A = reinterpret_cast<float*>(w->dst + n);
    w->b = w->A + static_cast<size_t>(rows) * cols;
    return MORVA_OK;
}

bool BadStride(int32_t s) {
    return s != 2 && s != 3;
}

// x and y of n points read `stride` floats apart are all finite.
bool PointsFinite(const float* p, int32_t n, int32_t stride) {
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(p[static_cast<size_t>(i) * stride]) ||
            !std::isfinite(p[static_cast<size_t>(i) * stride + 1]))
            return false;
    }
    return true;
}

}  // namespace

// Works in two passes, first the centroid, then the mean distance from it. For the corners (0,0),
// (4,0), (0,4), (4,4) the centroid is (2,2), the mean distance about 2.83 and s about 0.5, so T
// maps (4,4) to 0.5 * 4 - 1 = 1 on both axes.
Morva_Error NormalizeHomographyData(const float* points, Morva_Point2f* out, int32_t n,
                                    int32_t stride, float* T) {
    // Set first so that T is valid on every return, including the early ones and the failures.
    Morva_EyeMf(T, 3);
    if (n <= 0) return MORVA_OK;
    if (n <= 3) {
        for (int32_t i = 0; i < n; ++i) {
            out[i].x = points[static_cast<size_t>(i) * stride];
            out[i].y = points[static_cast<size_t>(i) * stride + 1];
        }
        return MORVA_OK;
    }
    float mx = 0.0f, my = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        mx += points[static_cast<size_t>(i) * stride];
        my += points[static_cast<size_t>(i) * stride + 1];
    }
    mx /= static_cast<float>(n);
    my /= static_cast<float>(n);
    float dist = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        out[i].x = points[static_cast<size_t>(i) * stride] - mx;
        out[i].y = points[static_cast<size_t>(i) * stride + 1] - my;
        dist += std::sqrt(out[i].x * out[i].x + out[i].y * out[i].y);
    }
    dist /= static_cast<float>(n);
    // All points in one place (or a non-finite one): no scale exists.
    if (!(dist > 0.0f) || !std::isfinite(dist)) return MORVA_SINGULAR_MATRIX;
    const float s = 1.4142135f / dist;
    // A tiny but positive distance can still overflow the quotient: 1.4142135 / 1e-40 is beyond
    // the float range.
    if (!std::isfinite(s)) return MORVA_SINGULAR_MATRIX;
    for (int32_t i = 0; i < n; ++i) {
        out[i].x *= s;
        out[i].y *= s;
    }
    T[0] = s;
    // T scales before it shifts, so the centroid has to be scaled as well: s * x - s * mx equals s
    // * (x - mx).
    T[2] = -s * mx;
    T[4] = s;
    T[5] = -s * my;
    return MORVA_OK;
}

// Lines transform by the inverse transpose of T; multiplying by s^2 removes the divisions and
// leaves the line itself unchanged, since a line's scale is free. T must have the form
// NormalizeHomographyData writes, as only T[0], T[2] and T[5] are read.
void NormalizeHomographyDataLines(const float* lines, const float* T, float* out, int32_t n) {
    const float s = T[0], tx = T[2], ty = T[5];
    for (int32_t i = 0; i < n; ++i) {
        const float a = lines[3 * i], b = lines[3 * i + 1], c = lines[3 * i + 2];
        out[3 * i] = s * a;
        out[3 * i + 1] = s * b;
        out[3 * i + 2] = s * s * c - s * tx * a - s * ty * b;
    }
}

// The projective fit is the mixed fit with no lines; all argument checks happen there.
Morva_Error GetNormalHomography(const float* src, const float* dst, int32_t n, int32_t src_stride,
                                int32_t dst_stride, float* H) {
    return Morva_GetPointLineHomography(src, dst, n, nullptr, nullptr, 0, src_stride, dst_stride,
                                        H);
}

Morva_Error Morva_GetPointLineHomography(const float* src, const float* dst, int32_t n,
                                         const float* src_lines, const float* dst_lines, int32_t m,
                                         int32_t src_stride, int32_t dst_stride, float* H) {
    // The count limits come before any arithmetic on n and m, so 2 * (n + m) + 1 and 3 * m below
    // stay within 32 bits.
    if (!H || n < 0 || m < 0 || n > MORVA_GEOMETRY_MAX_POINTS || m > MORVA_GEOMETRY_MAX_POINTS)
        return MORVA_INVALID_ARGUMENT;
    // Each pair, point or line, gives two equations and the scale row one more; nine unknowns
    // therefore need n + m >= 4 in any mix.
    if (2 * (n + m) + 1 < 9) return MORVA_INVALID_ARGUMENT;
    if ((n > 0 && (!src || !dst)) || (m > 0 && (!src_lines || !dst_lines)))
        return MORVA_INVALID_ARGUMENT;
    if (BadStride(src_stride) || BadStride(dst_stride)) return MORVA_INVALID_ARGUMENT;
    if (!PointsFinite(src, n, src_stride) || !PointsFinite(dst, n, dst_stride) ||
        !AllFinite(src_lines, 3 * m) || !AllFinite(dst_lines, 3 * m))
        return MORVA_INVALID_ARGUMENT;

    const int32_t rows = 2 * (n + m) + 1;
    FitWork w = {};
    // 3 m spare source points hold the 6 m floats of the normalised lines.
    Morva_Error err = AllocWork(n + 3 * m, rows, 9, &w);
    if (err) return err;
    float Ts[9], Td[9];
    // Without points both transforms stay the identity and the lines are fitted in their own
    // coordinates. With points, the lines must use the same Ts and Td, or the two kinds of rows
    // would describe different homographies.
    Morva_EyeMf(Ts, 3);
    Morva_EyeMf(Td, 3);
    if (n > 0) {
        err = NormalizeHomographyData(src, w.src, n, src_stride, Ts);
        if (!err) err = NormalizeHomographyData(dst, w.dst, n, dst_stride, Td);
    }
    float* A = w.A;
    for (int32_t i = 0; !err && i < n; ++i) {
        const float x = w.src[i].x, y = w.src[i].y, u = w.dst[i].x, v = w.dst[i].y;
        float* r0 = A + static_cast<size_t>(2 * i) * 9;
        float* r1 = r0 + 9;
        // u = (h0 x + h1 y + h2) / (h6 x + h7 y + h8) multiplied out is linear in h and equal to
        // 0. For x = 1, y = 0, u = 2 the first row is 1 0 1 0 0 0 -2 0 -2.
        r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -u * x, r0[7] = -u * y, r0[8] = -u;
        r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -v * x, r1[7] = -v * y, r1[8] = -v;
    }
    if (!err && m > 0) {
        // The line rows live after the point rows; normalised lines go into
        // the spare point storage.
        float* ls = reinterpret_cast<float*>(w.src + n);
        float* ld = ls + 3 * m;
        NormalizeHomographyDataLines(src_lines, Ts, ls, m);
        NormalizeHomographyDataLines(dst_lines, Td, ld, m);
        for (int32_t k = 0; k < m; ++k) {
            const float* l = ls + 3 * k;   // source line
            const float* lp = ld + 3 * k;  // destination line
            // q = Hn^T l', q_j = sum_i h[3i + j] l'_i; q x l = 0 has three rows
            // of which two are independent: keep the two that hold the
            // largest component of l.
            int32_t big = 0;
            for (int32_t j = 1; j < 3; ++j)
                if (std::fabs(l[j]) > std::fabs(l[big])) big = j;
            float* row = A + static_cast<size_t>(2 * n + 2 * k) * 9;
            for (int32_t e = 0; e < 3; ++e) {
                // Row e does not contain l[e], so dropping row `big` keeps the two that do contain
                // the largest component. For l = (0, 0, 1), rows 0 and 1 give q1 = 0 and -q0 = 0,
                // while row 2 would be all zeros.
                if (e == big) continue;
                // Row e of q x l: q_{e+1} l_{e+2} - q_{e+2} l_{e+1}.
                const int32_t j1 = (e + 1) % 3, j2 = (e + 2) % 3;
                for (int32_t i = 0; i < 3; ++i) {
                    row[3 * i + j1] += l[j2] * lp[i];
                    row[3 * i + j2] -= l[j1] * lp[i];
                }
                row += 9;
            }
        }
    }
    if (!err) {
        float* last = A + static_cast<size_t>(rows - 1) * 9;
        // All other equations equal 0 and would accept h = 0. This one asks for h6 + h7 + h8 = 1
        // in the normalised frame, which excludes that solution and settles the free scale;
        // Denormalise later rescales to h8 = 1.
        last[6] = last[7] = last[8] = 1.0f;
        w.b[rows - 1] = 1.0f;
        float Hn[9];
        err = SolveRows(A, w.b, rows, 9, Hn);
        if (!err) err = Denormalise(Hn, Ts, Td, H);
    }
    std::free(w.block);
    return err;
}

// Fits only the six upper entries, so the destination coordinates stand on the right-hand side and
// no scale row is needed.
Morva_Error GetAffineHomography(const float* src, const float* dst, int32_t n, int32_t src_stride,
                                int32_t dst_stride, float* H) {
    if (!src || !dst || !H || n > MORVA_GEOMETRY_MAX_POINTS) return MORVA_INVALID_ARGUMENT;
    // Six unknowns at two equations a pair: n = 2 gives 4 and is refused, n = 3 gives 6 and is
    // accepted.
    if (2 * n <= 5) return MORVA_INVALID_ARGUMENT;
    if (BadStride(src_stride) || BadStride(dst_stride)) return MORVA_INVALID_ARGUMENT;
    if (!PointsFinite(src, n, src_stride) || !PointsFinite(dst, n, dst_stride))
        return MORVA_INVALID_ARGUMENT;
    const int32_t rows = 2 * n;
    FitWork w = {};
    Morva_Error err = AllocWork(n, rows, 6, &w);
    if (err) return err;
    float Ts[9], Td[9];
    err = NormalizeHomographyData(src, w.src, n, src_stride, Ts);
    if (!err) err = NormalizeHomographyData(dst, w.dst, n, dst_stride, Td);
    if (!err) {
        for (int32_t i = 0; i < n; ++i) {
            float* r0 = w.A + static_cast<size_t>(2 * i) * 6;
            float* r1 = r0 + 6;
            r0[0] = w.src[i].x, r0[1] = w.src[i].y, r0[2] = 1;
            r1[3] = w.src[i].x, r1[4] = w.src[i].y, r1[5] = 1;
            w.b[2 * i] = w.dst[i].x;
            w.b[2 * i + 1] = w.dst[i].y;
        }
        float a[6];
        err = SolveRows(w.A, w.b, rows, 6, a);
        if (!err) {
            // The fixed last row 0 0 1 survives Denormalise, because both normalising transforms
            // have the same last row; the result stays affine.
            const float Hn[9] = {a[0], a[1], a[2], a[3], a[4], a[5], 0.0f, 0.0f, 1.0f};
            err = Denormalise(Hn, Ts, Td, H);
        }
    }
    std::free(w.block);
    return err;
}

// Turns the flag bits into strides and picks the fit; other bits are ignored.
Morva_Error Morva_GetHomography(const float* src, const float* dst, int32_t n, uint32_t flags,
                                float* H) {
    const int32_t ss = (flags & MORVA_HOMOGRAPHY_SRC3) ? 3 : 2;
    const int32_t ds = (flags & MORVA_HOMOGRAPHY_DST3) ? 3 : 2;
    if (flags & MORVA_HOMOGRAPHY_AFFINE) return GetAffineHomography(src, dst, n, ss, ds, H);
    return GetNormalHomography(src, dst, n, ss, ds, H);
}

Morva_Error Morva_GetHomography1D(const float* src, const float* dst, int32_t n, float* h) {
    if (!src || !dst || !h || n > MORVA_GEOMETRY_MAX_POINTS) return MORVA_INVALID_ARGUMENT;
    // Four unknowns and one scale row leave at least three pairs. The size limit is tested first,
    // so n + 1 cannot overflow.
    if (n + 1 <= 3) return MORVA_INVALID_ARGUMENT;
    if (!AllFinite(src, n) || !AllFinite(dst, n)) return MORVA_INVALID_ARGUMENT;
    const int32_t rows = n + 1;
    FitWork w = {};
    // Zero points: this fit works on the values as given, without normalisation, and needs only
    // the matrix and right-hand side.
    Morva_Error err = AllocWork(0, rows, 4, &w);
    if (err) return err;
    for (int32_t i = 0; i < n; ++i) {
        float* r = w.A + static_cast<size_t>(i) * 4;
        // d = (h0 s + h1) / (h2 s + h3) multiplied out and set to 0. The pair 2 -> 5 gives the row
        // -2 -1 10 5.
        r[0] = -src[i];
        r[1] = -1.0f;
        r[2] = src[i] * dst[i];
        r[3] = dst[i];
    }
    // The scale row, h0 = 1, which keeps the all-zero solution out.
    w.A[static_cast<size_t>(n) * 4] = 1.0f;
    w.b[n] = 1.0f;
    float x[4];
    err = SolveRows(w.A, w.b, rows, 4, x);
    if (!err && !AllFinite(x, 4)) err = MORVA_SINGULAR_MATRIX;
    if (!err) std::memcpy(h, x, sizeof(x));
    std::free(w.block);
    return err;
}

void Morva_ApplyHomography(const float* src, const float* H, float* dst, int32_t n,
                           uint32_t flags) {
    const size_t ss = (flags & MORVA_HOMOGRAPHY_SRC3) ? 3 : 2;
    const size_t ds = (flags & MORVA_HOMOGRAPHY_DST3) ? 3 : 2;
    for (int32_t i = 0; i < n; ++i) {
        // Both coordinates are read before either is written, so dst may be src when the two
        // strides are equal.
        const float x = src[i * ss], y = src[i * ss + 1];
        const float d = H[6] * x + H[7] * y + H[8];
        dst[i * ds] = (H[0] * x + H[1] * y + H[2]) / d;
        dst[i * ds + 1] = (H[3] * x + H[4] * y + H[5]) / d;
    }
}

void Morva_ApplyHomography1D(const float* src, const float* h, float* dst, int32_t n) {
    for (int32_t i = 0; i < n; ++i) dst[i] = (h[0] * src[i] + h[1]) / (h[2] * src[i] + h[3]);
}

// Each entry is a cofactor; the determinant is never divided out, since the scale of a homography
// does not matter. For [2 0 4; 0 2 6; 0 0 1], a[8] is 4 and the result is [0.5 0 -2; 0 0.5 -3; 0 0
// 1]. The local copy lets o be h.
void Morva_InvertHomography(const float* h, float* o) {
    float a[9];
    a[0] = h[4] * h[8] - h[7] * h[5];
    a[1] = h[7] * h[2] - h[1] * h[8];
    a[2] = h[5] * h[1] - h[2] * h[4];
    a[3] = h[5] * h[6] - h[3] * h[8];
    a[4] = h[8] * h[0] - h[6] * h[2];
    a[5] = h[2] * h[3] - h[5] * h[0];
    a[6] = h[7] * h[3] - h[6] * h[4];
    a[7] = h[6] * h[1] - h[7] * h[0];
    a[8] = h[4] * h[0] - h[3] * h[1];
    // A zero here means the inverse sends (0, 0) to infinity, so it cannot be scaled to h8 = 1;
    // the unscaled adjugate is returned and still maps other points.
    if (a[8] != 0.0f) {
        for (int32_t i = 0; i < 8; ++i) a[i] /= a[8];
        a[8] = 1.0f;
    }
    std::memcpy(o, a, sizeof(a));
}

// Adapts h to source points that became scale * p + offset. With the identity, sx = 2 and ox = 10,
// h0 becomes 0.5 and h2 becomes -5, so the new x = 16 still maps to the old 3. Scales must be
// non-zero.
void Morva_UpdateHomography(float* h, const float* scale, const float* offset) {
    const float sx = scale[0], sy = scale[1], ox = offset[0], oy = offset[1];
    h[0] /= sx, h[3] /= sx, h[6] /= sx;
    h[1] /= sy, h[4] /= sy, h[7] /= sy;
    // Uses the columns already divided by the scale above; shifting first would leave the offset
    // unscaled.
    h[2] -= h[0] * ox + h[1] * oy;
    h[5] -= h[3] * ox + h[4] * oy;
    h[8] -= h[6] * ox + h[7] * oy;
    const float h8 = h[8];
    for (int32_t i = 0; i < 9; ++i) h[i] /= h8;
}

// check->H must be filled beforehand, and this call repeated whenever H or the size changes,
// because the test reads only the coefficients.
void Morva_SetupDestDomCheck(const float* size, Morva_DestDomCheck* check) {
    const float W = size[0], Hs = size[1];
    const float* h = check->H;
    float* c = check->coef;
    c[0] = h[0], c[1] = h[1], c[2] = -h[2];
    c[3] = h[3], c[4] = h[4], c[5] = -h[5];
    // X <= W times the denominator gives (h0 - W h6) x + (h1 - W h7) y <= W h8 - h2. For the
    // identity and W = 640 this is x <= 640.
    c[6] = h[0] - W * h[6], c[7] = h[1] - W * h[7], c[8] = W * h[8] - h[2];
    c[9] = h[3] - Hs * h[6], c[10] = h[4] - Hs * h[7], c[11] = Hs * h[8] - h[5];
}

int32_t Morva_HomographyDestDomCheck(const float* p, const Morva_DestDomCheck* check) {
    const float x = p[0], y = p[1];
    const float* c = check->coef;
    // The four tests are X >= 0, Y >= 0, X <= W and Y <= H, each multiplied by the denominator.
    // With a positive size a negative denominator cannot pass, as the numerator would have to be
    // at least 0 and at most a negative number.
    if (c[2] > c[0] * x + c[1] * y) return 0;
    if (c[5] > c[3] * x + c[4] * y) return 0;
    if (c[6] * x + c[7] * y > c[8]) return 0;
    if (c[9] * x + c[10] * y > c[11]) return 0;
    return 1;
}

float Morva_CalculateHomoMeanSquaredResidue(const float* H, const Morva_Point2f* src,
                                            const Morva_Point2f* dst, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        float q[2];
        Morva_ApplyHomography(&src[i].x, H, q, 1, 0);
        const float dx = q[0] - dst[i].x, dy = q[1] - dst[i].y;
        // Squared distance, with no root taken here or at the end: one pair off by (3, 4) and one
        // exact pair give 25 / 2 = 12.5.
        sum += dx * dx + dy * dy;
    }
    return sum / static_cast<float>(n);
}

}  // namespace orbel
