// Direct least-squares ellipse fit and its checks.
//
// With D1 = (x^2, xy, y^2) and D2 = (x, y, 1) per point, the scatter
// matrices S1 = D1'D1, S2 = D1'D2, S3 = D2'D2 reduce the constrained problem
// to the 3 x 3 eigenproblem of C1^-1 (S1 + S2 T), T = -S3^-1 S2'; the one
// eigenvector with 4 p r - q^2 > 0 is the ellipse. The scatters are summed
// in one pass over the points, so nothing is allocated.
#include "toolkit/regions/ellipse.h"

#include <cfloat>
#include <cmath>

#include "toolkit/algebra/linsolve.h"
#include "toolkit/algebra/matrix.h"

namespace orbel {

// A singular S3 does not stop the fit. Its code is kept in inverse_rc, the remaining steps run on
// whatever inverse came back, and the code is returned at the end even though conic is then
// filled.
int32_t Morva_FitEllipseToPixels(const Morva_Point* points, int32_t n, float conic[6]) {
    if (!points || !conic || n < 1) return MORVA_INVALID_ARGUMENT;
    double S1[9] = {0}, S2[9] = {0}, S3[9] = {0};
    for (int32_t i = 0; i < n; ++i) {
        // The products are formed in 64-bit integers, so large coordinates do not overflow 32 bits
        // before the conversion to double.
        int64_t x = points[i].x, y = points[i].y;
        double d1[3] = {double(x * x), double(x * y), double(y * y)};
        double d2[3] = {double(x), double(y), 1.0};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                S1[3 * r + c] += d1[r] * d1[c];
                S2[3 * r + c] += d1[r] * d2[c];
                S3[3 * r + c] += d2[r] * d2[c];
            }
    }
    double S3inv[9];
    int32_t inverse_rc = MId(S3, S3inv, 3);
    if (inverse_rc != MORVA_OK && inverse_rc != MORVA_SINGULAR_MATRIX) return inverse_rc;
    double T[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            // S2 is indexed [j][k] rather than [k][j], which multiplies by its transpose without
            // building it.
            for (int k = 0; k < 3; ++k) s += S3inv[3 * i + k] * S2[3 * j + k];
            T[3 * i + j] = -s;
        }
    double S2T[9], M[9];
    MxMd(S2, T, S2T, 3, 3, 3, 3);
    for (int i = 0; i < 9; ++i) M[i] = S1[i] + S2T[i];
    // C1^-1 M with C1 = [[0, 0, 2], [0, -1, 0], [2, 0, 0]].
    double Mr[9];
    bool finite = true;
    for (int i = 0; i < 3; ++i) {
        // C1^-1 swaps the outer rows of M and halves them, and negates the middle one. The code
        // reads columns of M instead of rows, which is equivalent because S1 - S2 S3^-1 S2' is
        // symmetric up to rounding.
        Mr[0 + i] = M[3 * i + 2] / 2;
        Mr[3 + i] = -M[3 * i + 1];
        Mr[6 + i] = M[3 * i + 0] / 2;
    }
    for (double v : Mr) finite = finite && std::isfinite(v);
    // A singular scatter leaves nothing to decompose.
    if (!finite) return inverse_rc != MORVA_OK ? inverse_rc : MORVA_SINGULAR_MATRIX;
    double re[3], im[3], V[9];
    int32_t rc = Morva_EigenVd(Mr, 3, re, im, V);
    if (rc != MORVA_OK) return inverse_rc != MORVA_OK ? inverse_rc : rc;
    int found = -1, qualifying = 0;
    for (int k = 0; k < 3; ++k) {
        // Eigenvectors are the columns of V, so vector k is spread over entries k, 3 + k and 6 +
        // k.
        double p = V[k], q = V[3 + k], r = V[6 + k];
        // NaN components fail this comparison and so never qualify. A circle has p = r = 0.707 and
        // q = 0, which gives 2.
        if (4 * p * r - q * q > 0) {
            found = k;
            ++qualifying;
        }
    }
    if (qualifying != 1) return MORVA_MULTIPLE_SOLUTIONS;
    for (int j = 0; j < 3; ++j) conic[j] = float(V[3 * j + found]);
    for (int i = 0; i < 3; ++i) {
        float s = 0;
        // The linear part is T times the quadratic part, taken from the coefficients already
        // rounded to float, so it belongs to the values the caller receives.
        for (int j = 0; j < 3; ++j) s += float(double(conic[j]) * T[3 * i + j]);
        conic[3 + i] = s;
    }
    return inverse_rc;
}

void Morva_EllipsePoly2Params(const float conic[6], float centre[2], float axes[2], float* angle) {
    if (!conic || !centre || !axes || !angle) return;
    // Halving the mixed and linear terms gives the form a x^2 + 2b xy + c y^2 + 2d x + 2f y + g,
    // which the formulas below expect.
    const double a = conic[0], b = conic[1] / 2.0f, c = conic[2], d = conic[3] / 2.0f,
                 f = conic[4] / 2.0f, g = conic[5];
    const double den = float(b * b - a * c);
    centre[0] = float((c * d - b * f) / den);
    centre[1] = float((a * f - b * d) / den);
    const double num = float(2 * (a * f * f + c * d * d + g * b * b - 2 * b * d * f - a * c * g));
    const double R = std::sqrt(float((a - c) * (a - c) + 4 * b * b));
    // For x^2 + 4y^2 - 4 = 0, den is -4, num 32 and R 3, so the semi-axes are sqrt(32 / 8) = 2 and
    // sqrt(32 / 32) = 1. Negating the conic swaps the two and turns the angle by a quarter turn,
    // so axes[0] need not be the longer one.
    axes[0] = std::sqrt(float(num / (den * (R - (a + c)))));
    axes[1] = std::sqrt(float(num / (den * (-R - (a + c)))));
    const double half_pi = 1.5707963267948966;
    double theta;
    if (b == 0) {
        theta = a < c ? 0.0 : half_pi;
    } else {
        theta = std::atan(2 * b / (a - c)) / 2;
        if (a >= c) theta += half_pi;
    }
    if (theta < -half_pi) theta += 2 * half_pi;
    // An axis direction repeats every half turn: a = c with b > 0 gives 3pi/4 above, which becomes
    // -pi/4.
    if (theta > half_pi) theta -= 2 * half_pi;
    *angle = float(theta);
}

void Morva_EllipseFitCheck(const Morva_Point* points, int32_t n, const float conic[6],
                           float* minimum, float* maximum, float* mean) {
    if (!points || !conic || !minimum || !maximum || !mean || n < 1) return;
    float lo = FLT_MAX, hi = 0, sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        float x = float(points[i].x), y = float(points[i].y);
        // This residual grows with the scale of the conic and is not a distance in pixels, so
        // values compare only between conics scaled alike.
        float r = std::fabs(conic[0] * x * x + conic[1] * x * y + conic[2] * y * y + conic[3] * x +
                            conic[4] * y + conic[5]);
        lo = r < lo ? r : lo;
        hi = r > hi ? r : hi;
        sum += r;
    }
    *minimum = lo, *maximum = hi, *mean = sum / float(n);
}

void Morva_EllipseFitCheckParam(const Morva_Point* points, int32_t n, const float centre[2],
                                const float axes[2], float angle, float* minimum, float* maximum,
                                float* mean) {
    if (!points || !centre || !axes || !minimum || !maximum || !mean || n < 1) return;
    const float a = axes[0], b = axes[1];
    const float ca = std::cos(angle), sa = std::sin(angle), sna = std::sin(-angle);
    const float half_pi = 1.57079632679f;
    float lo = FLT_MAX, hi = 0, sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        float dx = float(points[i].x) - centre[0], dy = float(points[i].y) - centre[1];
        // Rotating into the ellipse's own axes and taking absolute values folds every point into
        // the first quadrant, which symmetry allows.
        float u = std::fabs(dx * ca + dy * sa), v = std::fabs(dx * sna + dy * ca);
        // A point exactly at the centre also takes this branch, so its distance comes out as b.
        float phi = u == 0 ? half_pi : std::atan2(v, u);
        // The polar angle phi becomes the ellipse parameter psi. With a = 2, b = 1 and phi = 45
        // degrees, tan(psi) = 2 gives the point (0.894, 0.894), still on the 45 degree ray.
        float psi = std::atan(std::tan(phi) * a / b);
        // The float half_pi lies slightly above pi/2, so its tangent is negative and psi lands
        // near -pi/2; the absolute values bring the point back to the first quadrant.
        float eu = std::fabs(a * std::cos(psi)) - u, ev = std::fabs(b * std::sin(psi)) - v;
        float dist = std::sqrt(eu * eu + ev * ev);
        lo = dist < lo ? dist : lo;
        hi = dist > hi ? dist : hi;
        sum += dist;
    }
    *minimum = lo, *maximum = hi, *mean = sum / float(n);
}

}  // namespace orbel
