// Vector and matrix arithmetic against Eigen on seeded random data, plus the
// inverse's pivoting, the median's ordering and the RQ decomposition.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "toolkit/algebra/matrix.h"

using namespace orbel;

namespace {

// Checks products, sums, transposes, small vector operations, inverses, medians and RQ
// factorization on row-major arrays. Random inputs come from seeded generators and are compared
// with Eigen or OpenCV, with tolerances chosen for float or double. Operations that only move or
// copy values are compared exactly. Further tests pin the results of degenerate input and the
// effect of writing an output over an input. Refused or mismatched calls are detected by marker
// values stored in the outputs beforehand.
template <typename T>
using RowMat = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// T has to be named by the caller, because default arguments take no part in deduction. The
// generator is passed by reference, so successive calls continue one sequence.
template <typename T>
std::vector<T> Random(std::mt19937& rng, int n, T lo = -1, T hi = 1) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(u(rng));
    return v;
}

// A result of exactly 0 means that all compared elements are equal, which the transpose and
// aliasing checks rely on.
template <typename T, typename U>
double MaxAbsDiff(const T* a, const U* b, int n) {
    double m = 0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
    return m;
}

// The left factor is ra x ca and the right one ca x cb. Sharing ca makes each listed product
// valid; mismatched sizes have their own test.
struct Shape {
    int ra, ca, cb;
};

}  // namespace

// Products, sums and transposes against Eigen over a table of shapes.
TEST(MatrixArithmetic, MatchesEigen) {
    const Shape shapes[] = {{1, 1, 1}, {3, 3, 3}, {4, 4, 4}, {3, 4, 4}, {2, 5, 3}, {9, 1, 7}};
    std::mt19937 rng(11);
    for (const Shape& s : shapes) {
        auto a = Random<double>(rng, s.ra * s.ca);
        auto b = Random<double>(rng, s.ca * s.cb);
        auto v = Random<double>(rng, s.ca);
        // The maps view the vectors without copying, so Eigen reads the same row-major data as the
        // functions under test.
        Eigen::Map<RowMat<double>> ea(a.data(), s.ra, s.ca), eb(b.data(), s.ca, s.cb);
        Eigen::Map<Eigen::VectorXd> ev(v.data(), s.ca);

        std::vector<double> out(s.ra * s.cb);
        // The sizes are passed as rows and columns of each factor, which is why ca appears twice.
        MxMd(a.data(), b.data(), out.data(), s.ra, s.ca, s.ca, s.cb);
        RowMat<double> ref = ea * eb;
        EXPECT_LT(MaxAbsDiff(out.data(), ref.data(), s.ra * s.cb), 1e-14);

        std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end()), of(s.ra * s.cb);
        MxMf(af.data(), bf.data(), of.data(), s.ra, s.ca, s.ca, s.cb);
        EXPECT_LT(MaxAbsDiff(of.data(), ref.data(), s.ra * s.cb), 1e-5);

        std::vector<double> mv(s.ra);
        MxVd(a.data(), v.data(), mv.data(), s.ra, s.ca);
        Eigen::VectorXd rv = ea * ev;
        EXPECT_LT(MaxAbsDiff(mv.data(), rv.data(), s.ra), 1e-14);

        std::vector<double> t(s.ca * s.ra);
        MTd(a.data(), t.data(), s.ra, s.ca);
        RowMat<double> rt = ea.transpose();
        // A transpose only moves elements, so no rounding is allowed for.
        EXPECT_EQ(MaxAbsDiff(t.data(), rt.data(), s.ra * s.ca), 0);

        // Element-wise operations, written into their own input.
        std::vector<double> sum = a;
        std::vector<double> a2 = Random<double>(rng, s.ra * s.ca);
        MaMd(sum.data(), a2.data(), sum.data(), s.ra, s.ca);
        std::vector<double> diff(s.ra * s.ca);
        MmMd(sum.data(), a2.data(), diff.data(), s.ra, s.ca);
        // Adding and then subtracting a2 must return a up to rounding. The sums stay below 2 in
        // magnitude, so the error is of the order of 1e-16.
        EXPECT_LT(MaxAbsDiff(diff.data(), a.data(), s.ra * s.ca), 1e-15);
        std::vector<double> sc(s.ra * s.ca);
        MxSd(a.data(), -2.5, sc.data(), s.ra, s.ca);
        // One multiplication in double rounds the same way on both sides, so equality can be
        // exact.
        for (int i = 0; i < s.ra * s.ca; ++i) EXPECT_EQ(sc[i], -2.5 * a[i]);

        // The dot product takes the matrices as flat vectors of ra * ca elements.
        EXPECT_NEAR(VxVd(a.data(), a2.data(), s.ra * s.ca),
                    Eigen::Map<Eigen::VectorXd>(a.data(), s.ra * s.ca)
                        .dot(Eigen::Map<Eigen::VectorXd>(a2.data(), s.ra * s.ca)),
                    1e-13);
    }
}

TEST(MatrixArithmetic, ProductWithMismatchedSizesLeavesOutput) {
    float a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {1, 2, 3, 4, 5, 6};
    float out[9];
    for (float& o : out) o = 42;
    // A 2 x 3 matrix cannot multiply another 2 x 3 one, as the inner sizes are 3 and 2. The call
    // returns no status here, so the unchanged 42s are the visible sign of the refusal.
    MxMf(a, b, out, 2, 3, 2, 3);
    for (float o : out) EXPECT_EQ(o, 42);
    double ad[6] = {1, 2, 3, 4, 5, 6}, outd[4] = {7, 7, 7, 7};
    MxMd(ad, ad, outd, 3, 2, 3, 2);
    for (double o : outd) EXPECT_EQ(o, 7);
}

TEST(VectorArithmetic, SmallCases) {
    float a[3] = {1, 0, 0}, b[3] = {0, 1, 0}, c[3];
    Morva_VcrossV3f(a, b, c);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[1], 0);
    EXPECT_EQ(c[2], 1);

    double u[3] = {3, -1, 2}, w[3] = {-4, 5, 0.5}, x[3];
    Morva_VcrossV3d(u, w, x);
    // Worked out by hand the cross product is (-10.5, -9.5, 11), for example 3 * 5 - (-1) * (-4) =
    // 11 for the last component.
    Eigen::Vector3d ref = Eigen::Vector3d(3, -1, 2).cross(Eigen::Vector3d(-4, 5, 0.5));
    EXPECT_LT(MaxAbsDiff(x, ref.data(), 3), 1e-15);

    float v[3] = {3, 0, 4};
    // The vector is normalized in place and its former length is returned: sqrt(9 + 16) = 5,
    // leaving 0.6 and 0.8.
    EXPECT_FLOAT_EQ(VN3f(v), 5);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[2], 0.8f);
    float z[3] = {0, 0, 0};
    // A zero vector returns length 0 and its elements become NaN, so a caller must look at the
    // returned length before using the vector.
    EXPECT_EQ(VN3f(z), 0);
    for (float e : z) EXPECT_TRUE(std::isnan(e));

    float s[3], d[3];
    VaVf(a, b, s, 3);
    // The returned 3 equals the element count passed in. The differences are exact because the
    // values are small integers.
    EXPECT_EQ(VmVf(s, b, d, 3), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i], a[i]);
    VxSf(s, 2, s, 3);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[1], 2);
    EXPECT_EQ(VxVf(a, b, 3), 0);

    double eye[16];
    for (double& e : eye) e = 9;
    Morva_EyeMd(eye, 4);
    // In a 4 x 4 row-major array the diagonal lies at 0, 5, 10 and 15, the multiples of 5. The 9s
    // stored before show that the zeros are written too.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(eye[i], i % 5 == 0 ? 1 : 0);
}

// Inverses of seeded random matrices against Eigen and OpenCV, in both twins.
TEST(Inverse, RandomMatchesPeers) {
    std::mt19937 rng(3);
    for (int n : {1, 2, 3, 4, 6, 9, 16}) {
        for (int trial = 0; trial < 50; ++trial) {
            auto a = Random<double>(rng, n * n);
            Eigen::Map<RowMat<double>> ea(a.data(), n, n);
            // Nearly singular draws are left out, since the reference inverse would itself be
            // inaccurate.
            if (std::fabs(ea.determinant()) < 1e-3) continue;
            RowMat<double> ref = ea.inverse();
            double cond = ea.norm() * ref.norm();

            std::vector<double> inv(n * n);
            ASSERT_EQ(MId(a.data(), inv.data(), n), MORVA_OK) << n;
            // The error of an inverse grows with the condition number and with the size of the
            // inverse, hence both factors: cond = 10 and a norm of 3 allow 3e-12.
            EXPECT_LT(MaxAbsDiff(inv.data(), ref.data(), n * n), 1e-13 * cond * ref.norm()) << n;

            std::vector<float> af(a.begin(), a.end()), invf(n * n);
            ASSERT_EQ(MIf(af.data(), invf.data(), n), MORVA_OK) << n;
            cv::Mat cva(n, n, CV_32F, af.data()), cvi;
            // OpenCV inverts the same float matrix, so the rounding of a to float does not count
            // as an error of the function.
            cv::invert(cva, cvi, cv::DECOMP_LU);
            EXPECT_LT(MaxAbsDiff(invf.data(), cvi.ptr<float>(), n * n), 1e-5 * cond * ref.norm())
                << n;
        }
    }
}

// Regular matrices whose pivots only become small during elimination: a
// single pivoting pass before elimination called these singular.
TEST(Inverse, PivotsDuringElimination) {
    // In the first matrix, subtracting row 1 from row 2 leaves (0, 0, 1), so the second pivot is 0
    // until rows 2 and 3 are exchanged. The other two reach a zero pivot the same way.
    const double cases[][9] = {
        {1, 1, 0, 1, 1, 1, 0, 1, 0},  // determinant -1
        {2, 2, 1, 2, 2, 3, 1, 0, 1},
        {1, 2, 0, 2, 4, 1, 1, 0, 1},
    };
    for (const auto& c : cases) {
        Eigen::Map<const RowMat<double>> ea(c, 3, 3);
        // Guards the table itself: the determinants are -1, 4 and 2, so a singular result would be
        // wrong for these matrices.
        ASSERT_GT(std::fabs(ea.determinant()), 0.5);
        RowMat<double> ref = ea.inverse();
        double inv[9];
        EXPECT_EQ(MId(c, inv, 3), MORVA_OK);
        EXPECT_LT(MaxAbsDiff(inv, ref.data(), 9), 1e-14);
        float cf[9], invf[9];
        for (int i = 0; i < 9; ++i) cf[i] = static_cast<float>(c[i]);
        EXPECT_EQ(MIf(cf, invf, 3), MORVA_OK);
        EXPECT_LT(MaxAbsDiff(invf, ref.data(), 9), 1e-6);
        // Finiteness is asserted on its own because std::max(m, NaN) returns m, so MaxAbsDiff
        // passes over a NaN element.
        for (float v : invf) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(Inverse, EdgeCases) {
    float one = 4, inv1 = 0;
    EXPECT_EQ(MIf(&one, &inv1, 1), MORVA_OK);
    EXPECT_EQ(inv1, 0.25f);
    float tiny = 1e-8f;
    // The singular status does not imply an untouched output: the reciprocal 1e8 is stored
    // although the pivot is judged too small.
    EXPECT_EQ(MIf(&tiny, &inv1, 1), MORVA_SINGULAR_MATRIX);
    EXPECT_FLOAT_EQ(inv1, 1e8f);  // still written

    float swap[4] = {0, 1, 1, 0}, out[4];
    // A row exchange is its own inverse and needs no rounding, so the result is compared exactly.
    EXPECT_EQ(MIf(swap, out, 2), MORVA_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], swap[i]);

    double zero[9] = {0};
    double outz[9];
    EXPECT_EQ(MId(zero, outz, 3), MORVA_SINGULAR_MATRIX);

    // In place.
    double a[4] = {4, 7, 2, 6};
    // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6, -7, -2, 4} / 10. All of the
    // input must be used before it is overwritten.
    EXPECT_EQ(MId(a, a, 2), MORVA_OK);
    EXPECT_NEAR(a[0], 0.6, 1e-15);
    EXPECT_NEAR(a[1], -0.7, 1e-15);
    EXPECT_NEAR(a[2], -0.2, 1e-15);
    EXPECT_NEAR(a[3], 0.4, 1e-15);
}

TEST(Inverse, RefusesBadArguments) {
    double a[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double out[9];
    for (double& o : out) o = 5;
    // One row and column above the limit, fully allocated so that the size alone is the reason for
    // refusal.
    std::vector<double> big((MORVA_INVERSE_MAX_N + 1) * (MORVA_INVERSE_MAX_N + 1), 1.0);
    EXPECT_EQ(MId(a, out, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(MId(a, out, -3), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(MId(nullptr, out, 3), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(MId(a, nullptr, 3), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(MId(big.data(), big.data(), MORVA_INVERSE_MAX_N + 1), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(big[0], 1.0);
    // Set only after the size and null checks, so that those were refused for their own reason and
    // not for a NaN.
    a[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(MId(a, out, 3), MORVA_INVALID_ARGUMENT);
    float af[4] = {1, 0, 0, std::numeric_limits<float>::infinity()}, of[4] = {5, 5, 5, 5};
    EXPECT_EQ(MIf(af, of, 2), MORVA_INVALID_ARGUMENT);
    for (double o : out) EXPECT_EQ(o, 5);
    for (float o : of) EXPECT_EQ(o, 5);
}

TEST(Median, OrderAndPermutation) {
    struct Case {
        std::vector<float> in;
        float median;
        std::vector<int32_t> perm;
    };
    // For {4, 1, 3, 2} the sorted values 1, 2, 3, 4 come from positions 1, 3, 2, 0. With an even
    // count the median is the mean of the middle two, (2 + 3) / 2 = 2.5.
    const Case cases[] = {
        {{7}, 7, {0}},
        {{3, 1, 2}, 2, {1, 2, 0}},
        {{4, 1, 3, 2}, 2.5f, {1, 3, 2, 0}},
        {{2, 1, 2}, 2, {1, 0, 2}},  // equal values keep their order
        {{5, 5, 5, 5}, 5, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<float> in = c.in, sorted(in.size());
        std::vector<int32_t> perm(in.size(), -1);
        EXPECT_EQ(
            Morva_Medianf(in.data(), static_cast<int32_t>(in.size()), sorted.data(), perm.data()),
            c.median);
        EXPECT_EQ(in, c.in);  // the input keeps its order
        EXPECT_EQ(perm, c.perm);
        // perm[k] is the input position of the k-th smallest value, not the rank of input element
        // k.
        for (size_t k = 0; k < in.size(); ++k) EXPECT_EQ(sorted[k], c.in[perm[k]]);
    }
    // Without a sorted array the input itself is sorted.
    double v[5] = {9, -1, 4, 4, 0};
    EXPECT_EQ(Morva_Mediand(v, 5, nullptr, nullptr), 4);
    // The next call depends on this order: the first four values are now -1, 0, 4, 4, whose median
    // is (0 + 4) / 2 = 2.
    const double expect[5] = {-1, 0, 4, 4, 9};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], expect[i]);
    // Sorted output equal to the input.
    EXPECT_EQ(Morva_Mediand(v, 4, v, nullptr), 2);

    float keep[2] = {3, 1};
    int32_t pk[2] = {7, 7};
    // An empty or null input gives NaN, and neither the values nor the permutation are written.
    EXPECT_TRUE(std::isnan(Morva_Medianf(keep, 0, nullptr, pk)));
    EXPECT_TRUE(std::isnan(Morva_Medianf(nullptr, 2, nullptr, pk)));
    EXPECT_EQ(keep[0], 3);
    EXPECT_EQ(pk[0], 7);
}

namespace {

// The overloads let CheckRQ select the float or double entry by element type.
Morva_Error RunRQ(const float* a, int n, float* r, float* q, int p) {
    return Morva_RQf(a, n, r, q, p);
}
Morva_Error RunRQ(const double* a, int n, double* r, double* q, int p) {
    return Morva_RQd(a, n, r, q, p);
}

template <typename T>
void CheckRQ(const std::vector<T>& a, int n, int positive, double tol) {
    std::vector<T> R(n * n), Q(n * n);
    ASSERT_EQ(RunRQ(a.data(), n, R.data(), Q.data(), positive), MORVA_OK);
    using M = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    M r(n, n), q(n, n), ea(n, n);
    for (int i = 0; i < n * n; ++i) {
        r.data()[i] = R[i];
        q.data()[i] = Q[i];
        ea.data()[i] = a[i];
        EXPECT_TRUE(std::isfinite(double(R[i])) && std::isfinite(double(Q[i])));
    }
    // The part below the diagonal must hold exact zeros, not small rounding leftovers, so no
    // tolerance is applied.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) EXPECT_EQ(R[i * n + j], 0) << i << "," << j;
    EXPECT_LT((r * q - ea).cwiseAbs().maxCoeff(), tol);
    // Together with the product check this makes the result a valid factorization; the signs of
    // the rows of Q are left open.
    EXPECT_LT((q * q.transpose() - M::Identity(n, n)).cwiseAbs().maxCoeff(), tol);
    if (positive > 0) {
        // Zero is allowed, because a singular matrix can leave zeros on the diagonal of R.
        for (int k = 0; k < n; ++k) EXPECT_GE(R[k * n + k], 0);
    }
}

}  // namespace

TEST(RQ, RandomMatricesReconstruct) {
    std::mt19937 rng(5);
    for (int n : {1, 2, 3, 4, 6}) {
        for (int positive : {0, 1}) {
            for (int trial = 0; trial < 10; ++trial) {
                CheckRQ(Random<double>(rng, n * n), n, positive, 1e-13);
                CheckRQ(Random<float>(rng, n * n), n, positive, 2e-5);
            }
        }
    }
}

// Positive-diagonal RQ of a 3 x 4 camera matrix's left block gives the
// intrinsic matrix and rotation used to build it (OpenCV's RQ as peer).
TEST(RQ, RecoversCameraFactorsLikeOpenCV) {
    // K is upper triangular with a positive diagonal and R is a rotation, so K * R has exactly one
    // RQ factorization with a positive diagonal, and the factors can be compared directly.
    cv::Matx33d K(800, 2, 320, 0, 780, 240, 0, 0, 1);
    cv::Matx33d R;
    cv::Vec3d rv(0.3, -0.2, 0.1);
    cv::Rodrigues(rv, R);
    cv::Matx33d M = K * R;
    double r[9], q[9];
    // The last argument asks for a non-negative diagonal. Without it the factors could come back
    // with flipped signs and match neither K nor R.
    ASSERT_EQ(Morva_RQd(M.val, 3, r, q, 1), MORVA_OK);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(r[i], K.val[i], 1e-9);
        EXPECT_NEAR(q[i], R.val[i], 1e-12);
    }
}

// Rows whose leading part is already zero: the reflection is skipped
// instead of dividing by a zero length.
TEST(RQ, ZeroPrefixesStayFinite) {
    const std::vector<std::vector<double>> cases = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 2, 3, 0, 4, 5, 0, 0, 0},  // bottom row zero
        {0, 0, 0, 0, 0, 0, 0, 0, 5},  // prefix of the bottom row zero after step 1
        {1, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // Both sign modes run on the same input, since making the diagonal non-negative must also
        // cope with zero entries.
        CheckRQ(c, 3, 0, 1e-14);
        CheckRQ(c, 3, 1, 1e-14);
        std::vector<float> cf(c.begin(), c.end());
        CheckRQ(cf, 3, 1, 1e-6);
    }
}

TEST(RQ, IdentityAndAliasing) {
    float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, R[9], Q[9];
    ASSERT_EQ(Morva_RQf(I, 3, R, Q, 0), MORVA_OK);
    for (int i = 0; i < 9; ++i) {
        // Without the sign request the identity yields -I for both factors, which is still valid
        // because (-I)(-I) = I. Callers that need a positive diagonal have to ask for it.
        EXPECT_EQ(R[i], -I[i]);
        EXPECT_EQ(Q[i], -I[i]);
    }
    ASSERT_EQ(Morva_RQf(I, 3, R, Q, 1), MORVA_OK);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(R[i], I[i]);
        EXPECT_EQ(Q[i], I[i]);
    }
    // R as the input array, then Q as the input array.
    double a[9] = {2, -1, 0.5, 1, 3, -2, 0.25, 4, 1}, a2[9], q[9], r[9];
    std::memcpy(a2, a, sizeof a);
    double rr[9], qq[9];
    // Factors computed into separate arrays serve as the reference for the two aliased calls
    // below.
    ASSERT_EQ(Morva_RQd(a, 3, rr, qq, 1), MORVA_OK);
    ASSERT_EQ(Morva_RQd(a2, 3, a2, q, 1), MORVA_OK);
    EXPECT_EQ(MaxAbsDiff(a2, rr, 9), 0);
    // The previous call replaced a2 with R, so the input must be restored before Q is aliased.
    std::memcpy(a2, a, sizeof a);
    ASSERT_EQ(Morva_RQd(a2, 3, r, a2, 1), MORVA_OK);
    EXPECT_EQ(MaxAbsDiff(a2, qq, 9), 0);
    // R and Q cannot share one array, since both are full n x n outputs; only the input may
    // coincide with one of them.
    EXPECT_EQ(Morva_RQd(a, 3, r, r, 1), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RQd(a, 0, r, q, 1), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RQd(nullptr, 3, r, q, 1), MORVA_INVALID_ARGUMENT);
}
