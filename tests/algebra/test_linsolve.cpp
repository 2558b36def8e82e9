// Solvers and decompositions side by side with OpenCV (cv::solve, cv::SVD,
// cv::eigenNonSymmetric) and Eigen on seeded random systems of the shapes the
// callers use, plus the documented small cases and the refusals.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "toolkit/algebra/linsolve.h"

using namespace orbel;

namespace {

using MatD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Runs float and double linear solvers, decompositions and norm scaling on row-major arrays and
// checks the results against OpenCV, Eigen or hand-computed values. Inputs come from generators
// with fixed seeds, so a test repeats its sequence of systems. Results are then compared element
// by element through MaxAbsDiff, or widened to double with ToEigen and tested by identities such
// as U S V^T = A. Where several factorizations are valid, the tests compare quantities that do not
// depend on the choice, such as sorted eigenvalues or residuals. Refused calls are checked by
// filling the outputs with a marker value first and looking for it afterwards.
template <typename T>
std::vector<T> Random(std::mt19937& rng, int n) {
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(u(rng));
    return v;
}

// Both sides are widened to double before the subtraction, so a float result can be measured
// against a double reference without rounding the reference first. For n = 0 the result is 0.
template <typename T, typename U>
double MaxAbsDiff(const T* a, const U* b, int n) {
    double m = 0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
    return m;
}

// The flat copy is right only because MatD is row-major: element 1 of a 2 x 3 array lands at row
// 0, column 1. With Eigen's default column-major order the values would land in the wrong places.
template <typename T>
MatD ToEigen(const T* a, int rows, int cols) {
    MatD m(rows, cols);
    for (int i = 0; i < rows * cols; ++i) m.data()[i] = a[i];
    return m;
}

// Prefills the outputs in CheckSvd. A singular value that is never written stays NaN and fails its
// EXPECT_NEAR, whatever the tolerance.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Square systems against cv::solve with LU, both twins.
TEST(SquareSolver, MatchesOpenCvLU) {
    std::mt19937 rng(21);
    for (int n : {1, 2, 3, 4, 5, 6, 8, 9, 12}) {
        for (int trial = 0; trial < 20; ++trial) {
            // Both draws happen before the conditioning test below, so a skipped system does not
            // shift the random sequence of the later ones.
            auto a = Random<double>(rng, n * n);
            auto b = Random<double>(rng, n);
            // These headers wrap the vectors without copying; OpenCV's row-major layout matches
            // the flat arrays, so both solvers read the same memory.
            cv::Mat ca(n, n, CV_64F, a.data()), cb(n, 1, CV_64F, b.data()), cx;
            ASSERT_TRUE(cv::solve(ca, cb, cx, cv::DECOMP_LU));
            // Condition number in the Frobenius norm, which is never below the spectral one. The 3
            // x 3 identity gives sqrt(3) * sqrt(3) = 3, not 1.
            double cond = cv::norm(ca) * cv::norm(ca.inv());
            // Ill-conditioned draws would make the scaled tolerances meaningless: at the limit of
            // 1e4 the float check already allows 1e-5 * 1e4 = 0.1.
            if (cond > 1e4) continue;

            std::vector<double> x(n);
            ASSERT_EQ(Morva_LinearSystemSimpled(a.data(), x.data(), b.data(), n), MORVA_OK);
            // The allowed difference grows with the condition number, as rounding errors do: cond
            // = 100 permits 1e-10 here and 1e-3 in the float check.
            EXPECT_LT(MaxAbsDiff(x.data(), cx.ptr<double>(), n), 1e-12 * cond) << n;

            std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end()), xf(n);
            cv::Mat caf(n, n, CV_32F, af.data()), cbf(n, 1, CV_32F, bf.data()), cxf;
            ASSERT_TRUE(cv::solve(caf, cbf, cxf, cv::DECOMP_LU));
            ASSERT_EQ(Morva_LinearSystemSimplef(af.data(), xf.data(), bf.data(), n), MORVA_OK);
            EXPECT_LT(MaxAbsDiff(xf.data(), cxf.ptr<float>(), n), 1e-5 * cond) << n;
            // The general solver sends square systems to the same solver.
            std::vector<float> xg(n);
            ASSERT_EQ(Morva_LinearSystemf(af.data(), xg.data(), bf.data(), n, n), MORVA_OK);
            // Exact equality is intended. It holds only while both entries run the same arithmetic
            // on the same floats, and while the first call leaves af and bf unchanged.
            EXPECT_EQ(xg, xf);
        }
    }
}

TEST(SquareSolver, SmallCases) {
    // The first pivot is 0, so elimination needs a row exchange. The rows read x1 = 2 and x0 = 3,
    // which swaps the right-hand side.
    float a[4] = {0, 1, 1, 0}, b[2] = {2, 3}, x[2];
    EXPECT_EQ(Morva_LinearSystemSimplef(a, x, b, 2), MORVA_OK);
    EXPECT_EQ(x[0], 3);
    EXPECT_EQ(x[1], 2);
    // x may be b.
    EXPECT_EQ(Morva_LinearSystemSimplef(a, b, b, 2), MORVA_OK);
    // Aliasing matters here: the 3 written to b[0] replaces the 2 that b[1] must receive, so the
    // solver cannot store results before it has finished reading b.
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 2);

    double zero[9] = {0}, bz[3] = {1, 2, 3}, xz[3] = {7, 7, 7};
    // A singular system must be reported without storing anything; the 7s in xz show whether the
    // output was touched.
    EXPECT_EQ(Morva_LinearSystemSimpled(zero, xz, bz, 3), MORVA_SINGULAR_MATRIX);
    for (double v : xz) EXPECT_EQ(v, 7);
    // Rank-deficient but not zero: 1025 too, x untouched.
    double rank2[9] = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    // Row 2 is twice row 1, and bz = {1, 2, 3} agrees with that, so solutions do exist. The square
    // path still reports a singular matrix instead of choosing one of them.
    EXPECT_EQ(Morva_LinearSystemd(rank2, xz, bz, 3, 3), MORVA_SINGULAR_MATRIX);
    for (double v : xz) EXPECT_EQ(v, 7);
}

// Rectangular systems: over-determined against cv::solve with SVD, under-
// determined against Eigen's minimum-norm solution, for the callers' unknown
// counts.
TEST(LeastSquares, MatchesPeers) {
    std::mt19937 rng(8);
    for (int cols : {4, 5, 6, 9, 12}) {
        // The first three row counts are over-determined and the last two under-determined: cols =
        // 5 gives 6, 10, 15, 4 and 2 rows.
        for (int rows : {cols + 1, 2 * cols, 3 * cols, cols - 1, cols / 2}) {
            auto a = Random<double>(rng, rows * cols);
            auto b = Random<double>(rng, rows);
            MatD ea = ToEigen(a.data(), rows, cols);
            Eigen::VectorXd eb = Eigen::Map<Eigen::VectorXd>(b.data(), rows);
            // The complete orthogonal decomposition yields the least-squares solution for tall
            // systems and the minimum-norm one for wide systems, so a single reference serves all
            // row counts.
            Eigen::VectorXd ref = ea.completeOrthogonalDecomposition().solve(eb);

            std::vector<double> x(cols);
            ASSERT_EQ(Morva_LinearSystemd(a.data(), x.data(), b.data(), rows, cols), MORVA_OK);
            EXPECT_LT(MaxAbsDiff(x.data(), ref.data(), cols), 1e-10) << rows << "x" << cols;
            // cv::solve does not take under-determined systems, so this second peer joins only for
            // the tall ones.
            if (rows > cols) {
                cv::Mat ca(rows, cols, CV_64F, a.data()), cb(rows, 1, CV_64F, b.data()), cx;
                cv::solve(ca, cb, cx, cv::DECOMP_SVD);
                EXPECT_LT(MaxAbsDiff(x.data(), cx.ptr<double>(), cols), 1e-10);
            }

            std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end()), xf(cols);
            // The float run calls the least-squares entry directly, while the double run goes
            // through the general solver. Its tolerance is wider because the reference was solved
            // from the unrounded double data.
            ASSERT_EQ(Morva_EigenLinSysf(af.data(), xf.data(), bf.data(), rows, cols), MORVA_OK);
            EXPECT_LT(MaxAbsDiff(xf.data(), ref.data(), cols), 1e-3) << rows << "x" << cols;
        }
    }
}

TEST(LeastSquares, SmallCasesAndRankDeficiency) {
    // x = 1, y = 1, x + y = 3.
    float a[6] = {1, 0, 0, 1, 1, 1}, b[3] = {1, 1, 3}, x[2];
    // The normal equations are 2x + y = 4 and x + 2y = 4, so both unknowns are 4/3 and each of the
    // three equations is missed by 1/3.
    EXPECT_EQ(Morva_LinearSystemf(a, x, b, 3, 2), MORVA_OK);
    EXPECT_NEAR(x[0], 4.0 / 3, 1e-6);
    EXPECT_NEAR(x[1], 4.0 / 3, 1e-6);

    // Two identical columns: the minimum-norm solution splits evenly.
    double r[8] = {1, 1, 2, 2, 3, 3, 4, 4}, rb[4] = {2, 4, 6, 8}, rx[2];
    // Every row only demands x0 + x1 = 2, and {1, 1} is the shortest such vector. Rank deficiency
    // counts as success here, unlike in the square solver.
    EXPECT_EQ(Morva_EigenLinSysd(r, rx, rb, 4, 2), MORVA_OK);
    EXPECT_NEAR(rx[0], 1, 1e-12);
    EXPECT_NEAR(rx[1], 1, 1e-12);
}

namespace {

// The two overloads let the CheckSvd template reach the float or double entry from its element
// type alone.
Morva_Error RunSvd(const float* a, float* u, float* s, float* v, int r, int c) {
    return Morva_EigenSvdf(a, u, s, v, r, c);
}
Morva_Error RunSvd(const double* a, double* u, double* s, double* v, int r, int c) {
    return Morva_EigenSvdd(a, u, s, v, r, c);
}

// Checks a thin SVD of a (rows x cols) against cv::SVD::compute: the
// singular values agree, U diag(S) V^T gives A, V is orthogonal and the
// columns of U belonging to non-zero singular values are orthonormal.
template <typename T>
void CheckSvd(const std::vector<T>& a, int rows, int cols, double tol) {
    // The sizes follow cols even for wide input: a 2 x 3 matrix needs U of 2 x 3, three singular
    // values and V of 3 x 3.
    std::vector<T> U(rows * cols, T(kNaN)), S(cols, T(kNaN)), V(cols * cols, T(kNaN));
    Morva_Error e = RunSvd(a.data(), U.data(), S.data(), V.data(), rows, cols);
    ASSERT_EQ(e, MORVA_OK);
    MatD ea = ToEigen(a.data(), rows, cols), u = ToEigen(U.data(), rows, cols),
         v = ToEigen(V.data(), cols, cols);
    Eigen::VectorXd s(cols);
    for (int i = 0; i < cols; ++i) s[i] = S[i];
    // Comparing the product avoids comparing U and V directly, whose columns may differ in sign
    // between two correct decompositions.
    EXPECT_LT((u * s.asDiagonal() * v.transpose() - ea).cwiseAbs().maxCoeff(), tol);
    EXPECT_LT((v.transpose() * v - MatD::Identity(cols, cols)).cwiseAbs().maxCoeff(), tol);

    // OpenCV decomposes the widened matrix in double, so the float entry is also measured against
    // a double-precision reference.
    cv::Mat ca = cv::Mat(rows, cols, CV_64F, ea.data()).clone(), w;
    cv::SVD::compute(ca, w, cv::SVD::NO_UV);
    const int m = std::min(rows, cols);
    for (int i = 0; i < cols; ++i) {
        // OpenCV returns only min(rows, cols) values, and the remaining ones must be zero: for 2 x
        // 3, S[2] is compared with 0 and w is not read beyond its end.
        EXPECT_NEAR(S[i], i < m ? w.at<double>(i) : 0.0, tol) << i;
        if (i > 0) {
            EXPECT_LE(S[i], S[i - 1]);
        }
    }
    // Counting a leading run relies on the descending order checked above. It gives the numerical
    // rank, for example 2 for the 3 x 3 matrix with two equal rows.
    int nonzero = 0;
    while (nonzero < m && S[nonzero] > tol) ++nonzero;
    // The other columns of U cannot be held to orthonormality: a 2 x 3 U has three columns of
    // length 2, and at most two of those can be orthogonal unit vectors.
    MatD uu = u.leftCols(nonzero);
    EXPECT_LT((uu.transpose() * uu - MatD::Identity(nonzero, nonzero)).cwiseAbs().maxCoeff(), tol);
}

}  // namespace

TEST(Svd, MatchesOpenCv) {
    struct Shape {
        int rows, cols;
    };
    // Square, the homography and calibration systems (2n x 9, 2n x 12), and
    // fewer rows than columns (U padded, V complete).
    const Shape shapes[] = {{1, 1},  {3, 3},   {4, 4}, {6, 6}, {8, 9}, {9, 9},
                            {12, 9}, {24, 12}, {5, 3}, {2, 3}, {3, 5}, {1, 4}};
    std::mt19937 rng(2);
    for (const Shape& s : shapes) {
        for (int trial = 0; trial < 5; ++trial) {
            CheckSvd(Random<double>(rng, s.rows * s.cols), s.rows, s.cols, 1e-12);
            CheckSvd(Random<float>(rng, s.rows * s.cols), s.rows, s.cols, 2e-5);
        }
    }
    // Rank-deficient: two equal rows.
    std::vector<double> r = {1, 2, 3, 1, 2, 3, 0, 1, 1};
    CheckSvd(r, 3, 3, 1e-12);
}

TEST(Svd, DiagonalCase) {
    // The diagonal is deliberately out of order, so the 1, 3, 2 must be rearranged into descending
    // singular values.
    float d[9] = {1, 0, 0, 0, 3, 0, 0, 0, 2}, U[9], S[3], V[9];
    ASSERT_EQ(Morva_EigenSvdf(d, U, S, V, 3, 3), MORVA_OK);
    EXPECT_FLOAT_EQ(S[0], 3);
    EXPECT_FLOAT_EQ(S[1], 2);
    EXPECT_FLOAT_EQ(S[2], 1);
}

// Eigenvalues of random matrices with real spectra against
// cv::eigenNonSymmetric; every delivered pair satisfies A v = lambda v.
TEST(EigenDecomposition, MatchesOpenCv) {
    std::mt19937 rng(4);
    for (int n : {2, 3, 4, 6}) {
        for (int trial = 0; trial < 10; ++trial) {
            auto p = Random<double>(rng, n * n);
            MatD P = ToEigen(p.data(), n, n);
            // A nearly singular P would give a large inverse and blur the spectrum that A is built
            // to have.
            if (std::fabs(P.determinant()) < 0.05) continue;
            Eigen::VectorXd d(n);
            // The eigenvalues are real and 0.5 apart, so A has a full set of eigenvectors. For n =
            // 3 and trial 0 they are -1.1, -0.6 and -0.1.
            for (int i = 0; i < n; ++i) d[i] = 0.5 * i - 1.1 + 0.01 * trial;
            MatD A = P * d.asDiagonal() * P.inverse();

            std::vector<double> re(n), im(n), vec(n * n);
            ASSERT_EQ(Morva_EigenVd(A.data(), n, re.data(), im.data(), vec.data()), MORVA_OK);
            cv::Mat ca(n, n, CV_64F, A.data()), cvals, cvecs;
            cv::eigenNonSymmetric(ca, cvals, cvecs);
            // The two libraries may order eigenvalues differently, so sorted copies are compared.
            // re itself stays unsorted, because re[k] belongs to column k of the eigenvector
            // matrix.
            std::vector<double> ours = re, theirs(cvals.begin<double>(), cvals.end<double>());
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
            EXPECT_LT(MaxAbsDiff(ours.data(), theirs.data(), n), 1e-9);
            MatD V = ToEigen(vec.data(), n, n);
            for (int k = 0; k < n; ++k) {
                EXPECT_NEAR(im[k], 0, 1e-12);
                EXPECT_NEAR(V.col(k).norm(), 1, 1e-12);
                // The residual accepts an eigenvector of either sign. The unit-length check before
                // it is needed because a zero vector would also give a zero residual.
                EXPECT_LT((A * V.col(k) - re[k] * V.col(k)).norm(), 1e-9);
            }

            std::vector<float> af(A.data(), A.data() + n * n), ref(n), imf(n), vf(n * n);
            ASSERT_EQ(Morva_EigenVf(af.data(), n, ref.data(), imf.data(), vf.data()), MORVA_OK);
            std::vector<float> oursf = ref;
            std::sort(oursf.begin(), oursf.end());
            EXPECT_LT(MaxAbsDiff(oursf.data(), theirs.data(), n), 2e-3);
        }
    }
}

TEST(EigenDecomposition, ComplexPair) {
    // A quarter turn has the characteristic equation lambda^2 + 1 = 0, hence the pair +i and -i.
    // The checks also fix the order, with the positive imaginary part first.
    double a[4] = {0, -1, 1, 0}, re[2], im[2], v[4];
    ASSERT_EQ(Morva_EigenVd(a, 2, re, im, v), MORVA_OK);
    EXPECT_NEAR(re[0], 0, 1e-15);
    EXPECT_NEAR(re[1], 0, 1e-15);
    EXPECT_NEAR(im[0], 1, 1e-15);
    EXPECT_NEAR(im[1], -1, 1e-15);
}

TEST(NearestRotation, Cases) {
    struct Case {
        double m[9], r[9], scale;
    };
    // In the second case the plain polar factor is diag(1, 1, -1), a reflection. Flipping the axis
    // with the smallest singular value, 1, gives the rotation diag(1, -1, -1), while the scale
    // stays the largest singular value, 3.
    const Case cases[] = {
        {{2, 0, 0, 0, 2, 0, 0, 0, 2}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 2},
        {{2, 0, 0, 0, 1, 0, 0, 0, -3}, {1, 0, 0, 0, -1, 0, 0, 0, -1}, 3},
        {{0, -1.5, 0, 1.5, 0, 0, 0, 0, 1.5}, {0, -1, 0, 1, 0, 0, 0, 0, 1}, 1.5},
    };
    for (const Case& c : cases) {
        double r[9], s = 0;
        ASSERT_EQ(Morva_BestRotd(c.m, r, &s), MORVA_OK);
        EXPECT_LT(MaxAbsDiff(r, c.r, 9), 1e-14);
        EXPECT_NEAR(s, c.scale, 1e-14);
        float mf[9], rf[9], sf = 0;
        for (int i = 0; i < 9; ++i) mf[i] = static_cast<float>(c.m[i]);
        ASSERT_EQ(Morva_BestRotf(mf, mf, &sf), MORVA_OK);  // R may be M
        EXPECT_LT(MaxAbsDiff(mf, c.r, 9), 1e-6);
        EXPECT_NEAR(sf, c.scale, 1e-6);
        (void)rf;
    }
}

// A noisy scaled rotation comes back as a proper rotation close to the clean
// one, equal to the polar factor U V^T that cv::SVD gives.
TEST(NearestRotation, NoisyScaledRotations) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 50; ++trial) {
        // The temporary vector lives until the end of this statement, and Vector4d copies its four
        // values before that. Normalizing afterwards is required, since toRotationMatrix assumes a
        // unit quaternion.
        Eigen::Quaterniond q(Eigen::Vector4d(Random<double>(rng, 4).data()));
        q.normalize();
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor> R = q.toRotationMatrix();
        auto noise = Random<double>(rng, 9);
        // With noise of at most 0.01 per element the singular values stay near 2.5 and the
        // determinant stays positive. The polar factor is then already a rotation and can serve as
        // the reference.
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor> M = 2.5 * R;
        for (int i = 0; i < 9; ++i) M.data()[i] += 0.01 * noise[i];
        double out[9], s;
        ASSERT_EQ(Morva_BestRotd(M.data(), out, &s), MORVA_OK);
        Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> ro(out);
        EXPECT_NEAR(ro.determinant(), 1, 1e-12);
        cv::Mat cm(3, 3, CV_64F, M.data()), w, u, vt;
        cv::SVD::compute(cm, w, u, vt);
        // OpenCV returns V already transposed, so the factors are multiplied as they are.
        cv::Mat polar = u * vt;
        EXPECT_LT(MaxAbsDiff(out, polar.ptr<double>(), 9), 1e-12);
        EXPECT_NEAR(s, w.at<double>(0), 1e-12);
        // Nine errors of at most 0.01 have a Frobenius norm of at most 0.03. Divided by the scale
        // 2.5 this moves the rotation by about 0.012, within the limit.
        EXPECT_LT((ro - R).cwiseAbs().maxCoeff(), 0.02);
    }
}

TEST(Orthogonalize, MatchesPolarFactor) {
    std::mt19937 rng(6);
    for (int n : {2, 3, 4, 6}) {
        auto a = Random<float>(rng, n * n);
        std::vector<float> out(n * n);
        // No determinant is corrected here, unlike in the nearest-rotation tests: the reference is
        // U V^T as it comes, which may be a reflection.
        ASSERT_EQ(Morva_Orthogonalizef(a.data(), out.data(), n), MORVA_OK);
        cv::Mat ca(n, n, CV_32F, a.data()), w, u, vt;
        cv::SVD::compute(ca, w, u, vt);
        cv::Mat polar = u * vt;
        EXPECT_LT(MaxAbsDiff(out.data(), polar.ptr<float>(), n * n), 1e-5);
        // In place.
        ASSERT_EQ(Morva_Orthogonalizef(a.data(), a.data(), n), MORVA_OK);
        EXPECT_EQ(a, out);
    }
}

TEST(SpectralNorm, Cases) {
    float d[4] = {3, 0, 0, 4}, norm = -1;
    // The matrix is divided in place by its largest singular value, 4, so 3 becomes 0.75 and 4
    // becomes 1.
    ASSERT_EQ(MNf(d, 2, 2, &norm), MORVA_OK);
    EXPECT_FLOAT_EQ(norm, 4);
    EXPECT_FLOAT_EQ(d[0], 0.75f);
    EXPECT_FLOAT_EQ(d[3], 1);

    // Fewer rows than columns: the work arrays are sized for cols x cols V.
    std::mt19937 rng(1);
    // The first element names its type so that the type of the braced list can be deduced; the
    // later pairs convert to it.
    for (auto shape : {std::pair<int, int>{2, 5}, {1, 3}, {3, 12}, {7, 4}}) {
        const int rows = shape.first, cols = shape.second;
        auto a = Random<double>(rng, rows * cols);
        // The call scales a in place, so the reference SVD and the back-multiplication need this
        // copy.
        std::vector<double> orig = a;
        double n = 0;
        ASSERT_EQ(MNd(a.data(), rows, cols, &n), MORVA_OK);
        cv::Mat ca(rows, cols, CV_64F, orig.data()), w;
        cv::SVD::compute(ca, w, cv::SVD::NO_UV);
        EXPECT_NEAR(n, w.at<double>(0), 1e-12);
        for (int i = 0; i < rows * cols; ++i) EXPECT_NEAR(a[i] * n, orig[i], 1e-12);
    }

    // The zero matrix has no norm to divide by.
    double z[6] = {0}, zn = 5;
    // The norm is still reported as 0 while the elements stay 0; dividing 0 by 0 would have turned
    // them into NaN.
    EXPECT_EQ(MNd(z, 2, 3, &zn), MORVA_SINGULAR_MATRIX);
    EXPECT_EQ(zn, 0);
    for (double v : z) EXPECT_EQ(v, 0);
}

// Every entry refuses null arrays, sizes below 1 and non-finite elements,
// and writes nothing then.
TEST(LinSolveArguments, RefusedAndUntouched) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    float good[4] = {1, 2, 3, 4};
    // The bad value sits at index 1 so that it is read both as a 2 x 2 matrix and as the 2 x 1
    // system of the "lsq rect" entry.
    float bad_a[4] = {1, nan, 3, 4};
    float bad_b[4] = {1, inf, 3, 4};
    float out[16], out2[16], out3[16];
    auto fill = [&] {
        for (int i = 0; i < 16; ++i) out[i] = out2[i] = out3[i] = 9;
    };
    auto untouched = [&] {
        for (int i = 0; i < 16; ++i)
            if (out[i] != 9 || out2[i] != 9 || out3[i] != 9) return false;
        return true;
    };
    // One signature covers all entries: solvers use only the first output, the SVD and eigenvalue
    // calls use three. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    struct Call {
        const char* what;
        bool reads_b;
        Morva_Error (*run)(const float* a, const float* b, float* o1, float* o2, float* o3);
    };
    const Call calls[] = {
        {"simple", true,
         [](const float* a, const float* b, float* o, float*, float*) {
             return Morva_LinearSystemSimplef(a, o, b, 2);
         }},
        {"general", true,
         [](const float* a, const float* b, float* o, float*, float*) {
             return Morva_LinearSystemf(a, o, b, 2, 2);
         }},
        {"lsq", true,
         [](const float* a, const float* b, float* o, float*, float*) {
             return Morva_EigenLinSysf(a, o, b, 2, 2);
         }},
        {"lsq rect", true,
         [](const float* a, const float* b, float* o, float*, float*) {
             return Morva_LinearSystemf(a, o, b, 2, 1);
         }},
        {"svd", false,
         [](const float* a, const float*, float* o1, float* o2, float* o3) {
             return Morva_EigenSvdf(a, o1, o2, o3, 2, 2);
         }},
        {"eig", false,
         [](const float* a, const float*, float* o1, float* o2, float* o3) {
             return Morva_EigenVf(a, 2, o1, o2, o3);
         }},
        {"orth", false,
         [](const float* a, const float*, float* o, float*, float*) {
             return Morva_Orthogonalizef(a, o, 2);
         }},
    };
    for (const Call& c : calls) {
        fill();
        EXPECT_EQ(c.run(bad_a, good, out, out2, out3), MORVA_INVALID_ARGUMENT) << c.what;
        EXPECT_TRUE(untouched()) << c.what;
        // The decompositions ignore b, so with a good matrix they would succeed and write their
        // outputs.
        if (!c.reads_b) continue;
        EXPECT_EQ(c.run(good, bad_b, out, out2, out3), MORVA_INVALID_ARGUMENT) << c.what;
        EXPECT_TRUE(untouched()) << c.what;
    }

    fill();
    EXPECT_EQ(Morva_LinearSystemSimplef(good, out, good, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_LinearSystemSimplef(nullptr, out, good, 2), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_EigenLinSysf(good, out, good, -1, 2), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_EigenSvdf(good, out, nullptr, out3, 2, 2), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_EigenSvdf(good, out, out2, out3, 0, 2), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_EigenVf(good, 0, out, out2, out3), MORVA_INVALID_ARGUMENT);
    // n * n would be 2^60, whose low 32 bits are all zero. The size must be refused before any
    // element is read, since the arrays hold only four.
    EXPECT_EQ(Morva_LinearSystemSimplef(good, out, good, 1 << 30), MORVA_INVALID_ARGUMENT);
    EXPECT_TRUE(untouched());

    float m[9] = {1, 0, 0, 0, nan, 0, 0, 0, 1}, r[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9}, s = 9;
    EXPECT_EQ(Morva_BestRotf(m, r, &s), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(r[0], 9);
    EXPECT_EQ(s, 9);
    float n = 9;
    // This entry works in place, so the matrix counts as an output too: m[0] must still be 1 after
    // the refusal.
    EXPECT_EQ(MNf(m, 3, 3, &n), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(m[0], 1);
}
