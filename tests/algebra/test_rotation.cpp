// Rotations against cv::Rodrigues and Eigen's Quaternion / AngleAxis on 10k
// seeded random rotations, the branch cases of each conversion (half turns,
// quaternion branches, near-identity and near-half-turn in float), and the
// 3D constructions against brute-force references.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "toolkit/algebra/rotation.h"

using namespace orbel;

namespace {

using Mat3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
constexpr double kPi = 3.14159265358979323846;

// Writes a row-major 4x4 with R in the first three columns and the translation at indices 3, 7 and
// 11. T is deduced from m, so one double rotation serves both the double and float twins. The
// default translation 0.5, -2, 7 is exact in either type, which lets the tests compare it with
// EXPECT_EQ.
template <typename T>
void ToTransform(const Mat3& R, T* m, double tx = 0.5, double ty = -2, double tz = 7) {
    const double t[3] = {tx, ty, tz};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i * 4 + j] = static_cast<T>(R(i, j));
        m[i * 4 + 3] = static_cast<T>(t[i]);
    }
    // Callers pass uninitialised arrays, so the bottom row has to be filled in as well.
    m[12] = m[13] = m[14] = 0;
    m[15] = 1;
}

// Widens the upper-left 3x3 block to double, so that float results can be measured against a
// double reference. Translation and bottom row are ignored.
template <typename T>
Mat3 RotationOf(const T* m) {
    Mat3 R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R(i, j) = m[i * 4 + j];
    return R;
}

// Angle between two rotations, robust near identity.
double RotationGap(const Mat3& a, const Mat3& b) {
    // a * b^T is the identity when the two agree; otherwise its angle is the turn that separates
    // them. Turns of 0.5 and 0.2 about the same axis give 0.3.
    return Eigen::AngleAxisd(Mat3(a * b.transpose())).angle();
}

// Three independent normal draws have no preferred direction, so the normalised vector is uniform
// on the sphere. Uniform draws from a cube would crowd towards its corners.
Eigen::Vector3d RandomAxis(std::mt19937& rng) {
    std::normal_distribution<double> g;
    Eigen::Vector3d v(g(rng), g(rng), g(rng));
    return v.normalized();
}

// Four normal draws, normalised, are uniform over the unit quaternions and so over all rotations.
// Large angles and negative traces come up often, which the quaternion branch counts below depend
// on.
Mat3 RandomRotation(std::mt19937& rng) {
    std::normal_distribution<double> g;
    Eigen::Quaterniond q(g(rng), g(rng), g(rng), g(rng));
    return q.normalized().toRotationMatrix();
}

}  // namespace

// Rodrigues in every twin against cv::Rodrigues, and back.
TEST(Rodrigues, RandomRotationsMatchOpenCv) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 10000; ++trial) {
        const Mat3 R = RandomRotation(rng);
        double m[16];
        ToTransform(R, m);
        double p[6];
        Morva_TrMatrix2ParamRodriguesd(m, p);
        // Matx33d reads nine values row by row, which matches because Mat3 is declared RowMajor.
        // Eigen's default column order would hand over the transpose and flip the sign of the
        // vector.
        cv::Matx33d cr(R.data());
        cv::Vec3d cvr;
        cv::Rodrigues(cr, cvr);
        // Looser than the 1e-13 used on the way back: recovering a vector magnifies rounding as
        // the angle nears pi, while building a matrix from a vector does not.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], cvr[i], 1e-9) << trial;
        // The translation must pass through unchanged, hence exact equality.
        EXPECT_EQ(p[3], 0.5);
        EXPECT_EQ(p[4], -2);
        EXPECT_EQ(p[5], 7);

        double back[16];
        Morva_Param2TrMatrixRodriguesd(p, back);
        cv::Matx33d cback;
        cv::Rodrigues(cv::Vec3d(p[0], p[1], p[2]), cback);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(back[i * 4 + j], cback(i, j), 1e-13);
        // Closes the loop against the input rotation, independently of OpenCV's answer.
        EXPECT_LT(RotationGap(RotationOf(back), R), 1e-12);
        EXPECT_EQ(back[3], 0.5);
        EXPECT_EQ(back[15], 1);

        // Float forms: read floats, write doubles or floats.
        float mf[16];
        ToTransform(R, mf);
        double pfd[6];
        float pf[6];
        Morva_TrMatrix2ParamRodriguesfd(mf, pfd);
        Morva_TrMatrix2ParamRodriguesf(mf, pf);
        float backf[16];
        Morva_Param2TrMatrixRodriguesdf(pfd, backf);
        // pfd carries the rounding of the float matrix but is itself stored in double; pf is
        // rounded to float once more, so its bounds here and below are wider.
        EXPECT_LT(RotationGap(RotationOf(backf), R), 2e-6) << trial;
        Morva_Param2TrMatrixRodriguesf(pf, backf);
        EXPECT_LT(RotationGap(RotationOf(backf), R), 5e-6) << trial;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(pfd[i], cvr[i], 2e-6) << trial;
            EXPECT_NEAR(pf[i], cvr[i], 5e-6) << trial;
        }
    }
}

TEST(Rodrigues, BranchCases) {
    const double h = std::sqrt(0.5);
    struct Case {
        double R[9];
        double r[3];
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}},
        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, kPi}},           // trace exactly -1
        {{0, 1, 0, 1, 0, 0, 0, 0, -1}, {kPi * h, kPi * h, 0}},  // half turn, column 0
        {{0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 0, kPi / 2}},        // trace exactly 1, not zero
        {{1, 0, 0, 0, 0, -1, 0, 1, 0}, {kPi / 2, 0, 0}},
    };
    for (const Case& c : cases) {
        Mat3 R(c.R);
        double m[16], p[6];
        ToTransform(R, m);
        Morva_TrMatrix2ParamRodriguesd(m, p);
        // Doubles near pi are about 4.4e-16 apart, so this allows an error of two steps at most.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.r[i], 1e-15) << i;
        float mf[16], pf[6];
        ToTransform(R, mf);
        Morva_TrMatrix2ParamRodriguesf(mf, pf);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(pf[i], c.r[i], 1e-6) << i;
    }

    // The zero vector gives the identity with the translation in place; a
    // not-a-number component takes the general formula.
    double zero[6] = {0, 0, 0, 1, 2, 3}, m[16];
    // The axis is r / |r|, which is 0 / 0 for this input, so it cannot go through the general
    // formula.
    Morva_Param2TrMatrixRodriguesd(zero, m);
    const double expect[16] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], expect[i]);
    double nan[6] = {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0};
    Morva_Param2TrMatrixRodriguesd(nan, m);
    // Every ordered comparison with not-a-number is false, so a zero-length check can easily take
    // such a vector for zero. The bad value has to show in the matrix instead of turning into an
    // identity.
    EXPECT_TRUE(std::isnan(m[0]));
}

// Small angles in float: the trace rounds to 3 or slightly above it, where an
// unclamped acos gives not-a-number; the vector still follows the rotation.
TEST(Rodrigues, NearIdentityInFloat) {
    std::mt19937 rng(12);
    // Floats just below 1 are about 6e-8 apart. At 1e-3, 1 - cos is 5e-7 and still leaves a trace;
    // at 1e-4 it is 5e-9 and the diagonal rounds to exactly 1. From there on the angle survives
    // only in the off-diagonal entries, which are close to angle * axis.
    for (double angle : {1e-2, 1e-3, 3e-4, 1e-4, 1e-5, 1e-6, 1e-7}) {
        for (int trial = 0; trial < 200; ++trial) {
            const Eigen::Vector3d axis = RandomAxis(rng);
            const Mat3 R = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
            float mf[16], pf[6];
            double pd[6];
            ToTransform(R, mf);
            Morva_TrMatrix2ParamRodriguesf(mf, pf);
            Morva_TrMatrix2ParamRodriguesfd(mf, pd);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(std::isfinite(pf[i])) << angle;
                EXPECT_NEAR(pf[i], angle * axis[i], 1.5e-7) << angle;
                EXPECT_NEAR(pd[i], angle * axis[i], 1.5e-7) << angle;
            }
        }
    }
}

// Relative rotations composed in float (Rs R times (R)^T) often have a trace
// just above 3; the vector must come out finite and close to Rs's.
TEST(Rodrigues, ComposedFloatNearIdentity) {
    std::mt19937 rng(14);
    std::normal_distribution<float> g;
    // Counts the products whose trace really exceeds 3, so the final check can prove that the
    // condition was reached.
    int above = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        // Odd trials use a zero vector, so m differs from the identity by rounding alone. Even
        // trials add a turn of 1e-5, too small to lower a float trace.
        const float angle = (trial % 2) ? 0.0f : 1e-5f;
        const Eigen::Vector3d axis = RandomAxis(rng);
        const float rv[6] = {g(rng), g(rng), g(rng), 0, 0, 0};
        const float sv[6] = {
            float(angle * axis[0]), float(angle * axis[1]), float(angle * axis[2]), 0, 0, 0};
        float r[16], rs[16];
        Morva_Param2TrMatrixRodriguesf(rv, r);
        Morva_Param2TrMatrixRodriguesf(sv, rs);
        // m = rs * r * r^T, all in float.
        float a[9], m[16] = {0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // The accumulator has to stay float: summing in double would remove much of the
                // rounding that pushes the trace past 3.
                float s = 0;
                for (int k = 0; k < 3; ++k) s += rs[i * 4 + k] * r[k * 4 + j];
                a[i * 3 + j] = s;
            }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                float s = 0;
                // Indexing r by row j instead of column j multiplies by its transpose.
                for (int k = 0; k < 3; ++k) s += a[i * 3 + k] * r[j * 4 + k];
                m[i * 4 + j] = s;
            }
        m[15] = 1;
        if (m[0] + m[5] + m[10] > 3) ++above;
        float p[6];
        Morva_TrMatrix2ParamRodriguesf(m, p);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(std::isfinite(p[i])) << trial;
            // r * r^T cancels up to rounding, so the vector that built rs is the expected answer.
            EXPECT_NEAR(p[i], sv[i], 1e-6) << trial;
        }
    }
    // Without this the test could pass without having met a trace above 3.
    EXPECT_GT(above, 50);
}

// Close to a half turn the antisymmetric part carries almost no signal; the
// vector must still have the right axis, sign and angle.
TEST(Rodrigues, NearHalfTurn) {
    std::mt19937 rng(13);
    // The antisymmetric part of R is sin(angle) * axis, and near pi the sine is about equal to the
    // gap. At 1e-11 a double entry keeps only some five digits of it, and a float entry
    // practically none. The symmetric part still fixes the axis, but leaves its sign open.
    for (double gap : {1e-3, 1e-5, 1e-7, 1e-9, 1e-11}) {
        for (int trial = 0; trial < 200; ++trial) {
            const Eigen::Vector3d axis = RandomAxis(rng);
            const double angle = kPi - gap;
            const Mat3 R = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
            double m[16], p[6];
            ToTransform(R, m);
            Morva_TrMatrix2ParamRodriguesd(m, p);
            // The rotation by pi - gap about a equals pi + gap about -a; both
            // vectors are valid only at gap 0, so compare the rotations, and
            // the vector with the true one when the gap is resolvable.
            double back[16];
            Morva_Param2TrMatrixRodriguesd(p, back);
            // This also checks the sign. The same length about the opposite axis is off by twice
            // the gap, and even at 1e-11 that is 2e-11, well above the bound.
            EXPECT_LT(RotationGap(RotationOf(back), R), 1e-12) << gap;
            const double len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            // The vector has to be the short way round: any rotation can be written with a length
            // of at most pi. The 1e-15 allows for rounding in the square root.
            EXPECT_LE(len, kPi + 1e-15);
            if (gap >= 1e-7) {
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], angle * axis[i], 1e-8) << gap;
            }

            float mf[16], pf[6];
            ToTransform(R, mf);
            Morva_TrMatrix2ParamRodriguesf(mf, pf);
            float backf[16];
            Morva_Param2TrMatrixRodriguesf(pf, backf);
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(std::isfinite(pf[i])) << gap;
            // Only the rotations are compared in float. Floats near pi are about 2.4e-7 apart, so
            // for the smaller gaps either axis sign describes the matrix equally well.
            EXPECT_LT(RotationGap(RotationOf(backf), R), 5e-6) << gap;
        }
    }
}

// Quaternions against Eigen in both directions, every branch exercised.
TEST(Quaternion, RandomRotationsMatchEigen) {
    std::mt19937 rng(31);
    int branch_hits[4] = {0, 0, 0, 0};
    for (int trial = 0; trial < 10000; ++trial) {
        const Mat3 R = RandomRotation(rng);
        Morva_Quat q;
        Morva_rotm2quatd(R.data(), &q);
        const double tr = R.trace();
        // Repeats the case selection here to count coverage; nothing is read back from the
        // converter, so a change to its rule must be made here too. For a unit quaternion the
        // trace is 4w^2 - 1, so a positive trace means |w| > 1/2. Otherwise the largest diagonal
        // entry marks the largest of x, y and z.
        int branch = tr > 0                                     ? 0
                     : (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) ? 1
                     : R(1, 1) > R(2, 2)                        ? 2
                                                                : 3;
        branch_hits[branch]++;
        Eigen::Quaterniond e(R);
        // q and -q are the same rotation. A negative dot product means Eigen chose the other sign,
        // so its components are flipped before comparing.
        const double sign = (q.w * e.w() + q.x * e.x() + q.y * e.y() + q.z * e.z()) < 0 ? -1 : 1;
        EXPECT_NEAR(q.w, sign * e.w(), 1e-12);
        EXPECT_NEAR(q.x, sign * e.x(), 1e-12);
        EXPECT_NEAR(q.y, sign * e.y(), 1e-12);
        EXPECT_NEAR(q.z, sign * e.z(), 1e-12);
        if (branch == 0) {
            // The sign alignment above would hide a negative w, so the positive-trace case checks
            // it separately.
            EXPECT_GT(q.w, 0);
        }

        // A non-unit quaternion gives the same matrix.
        Morva_Quat big{3 * q.w, 3 * q.x, 3 * q.y, 3 * q.z};
        Mat3 back;
        // The length is 3 here, so products of components are 9 times too large unless the
        // conversion divides by the squared norm.
        Morva_quat2rotmd(&big, back.data());
        EXPECT_LT((back - R).cwiseAbs().maxCoeff(), 1e-14);

        float rf[9];
        for (int i = 0; i < 9; ++i) rf[i] = static_cast<float>(R.data()[i]);
        Morva_Quatf qf;
        Morva_rotm2quatf(rf, &qf);
        float backf[9];
        Morva_quat2rotmf(&qf, backf);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(backf[i], R.data()[i], 2e-6);
    }
    // Shows that the random rotations reached each of the four cases; a generator limited to small
    // angles would only exercise the first.
    for (int b = 0; b < 4; ++b) EXPECT_GT(branch_hits[b], 100) << b;
}

TEST(Quaternion, BranchCases) {
    struct Case {
        double R[9];
        Morva_Quat q;
    };
    const double h = std::sqrt(0.5);
    // Apart from the identity these are half turns with w = 0, so the other components cannot be
    // found by dividing by w. In the last one 1 + R11 - R00 - R22 = 2, giving y = sqrt(2) / 2 = h,
    // and x = (R01 + R10) / (4y) = h.
    const Case cases[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},  // R00 largest
        {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},  // R11 largest
        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},  // R22 largest
        // R00 == R11 > R22 with trace <= 0: R00 > R11 fails, so the y branch.
        {{0, 1, 0, 1, 0, 0, 0, 0, -1}, {0, h, h, 0}},
    };
    for (const Case& c : cases) {
        Morva_Quat q;
        Morva_rotm2quatd(c.R, &q);
        // No sign alignment here: the nonzero components are expected to be positive, which pins
        // down which of q and -q is returned.
        EXPECT_NEAR(q.w, c.q.w, 1e-15);
        EXPECT_NEAR(q.x, c.q.x, 1e-15);
        EXPECT_NEAR(q.y, c.q.y, 1e-15);
        EXPECT_NEAR(q.z, c.q.z, 1e-15);
    }
    // The zero quaternion has no rotation.
    Morva_Quat zero{0, 0, 0, 0};
    double R[9];
    Morva_quat2rotmd(&zero, R);
    // Normalising divides zero by zero. The result is not finite and there is no fallback to the
    // identity, so callers have to rule out a zero quaternion themselves.
    EXPECT_FALSE(std::isfinite(R[0]));
}

// Euler triples (pitch, roll, yaw) against Eigen's AngleAxis product
// Rz(yaw) Ry(pitch) Rx(roll), and back.
TEST(EulerTriple, RoundTripAndPeer) {
    std::mt19937 rng(41);
    // Pitch stays 1e-3 inside +-pi/2. At the poles roll and yaw turn about the same line, and the
    // separate angles could not be recovered.
    std::uniform_real_distribution<double> u(-kPi, kPi), half(-kPi / 2 + 1e-3, kPi / 2 - 1e-3);
    for (int trial = 0; trial < 10000; ++trial) {
        // The triple is stored as pitch, roll, yaw, which is why the reference product below picks
        // indices 2, 0, 1.
        const double eul[3] = {half(rng), u(rng), u(rng)};
        Morva_Quat q;
        Morva_eul2quat(eul, &q);
        Eigen::Quaterniond e = Eigen::AngleAxisd(eul[2], Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(eul[0], Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(eul[1], Eigen::Vector3d::UnitX());
        // Compared without sign alignment, since both sides are expected to come from the same
        // half-angle products and so share the sign.
        EXPECT_NEAR(q.w, e.w(), 1e-14);
        EXPECT_NEAR(q.x, e.x(), 1e-14);
        EXPECT_NEAR(q.y, e.y(), 1e-14);
        EXPECT_NEAR(q.z, e.z(), 1e-14);
        double back[3];
        // Length 2 and opposite sign, yet the same rotation: the way back must neither assume unit
        // length nor depend on the sign.
        Morva_Quat scaled{-2 * q.w, -2 * q.x, -2 * q.y, -2 * q.z};
        Morva_quat2eul(&scaled, back);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], eul[i], 1e-8) << trial;
    }
    const double e3[3] = {0.3, 0.2, 0.1};
    Morva_Quat q;
    Morva_eul2quat(e3, &q);
    double back[3];
    Morva_quat2eul(&q, back);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], e3[i], 1e-15);
}

// At pitch +-pi/2 the sine of the pitch rounds above 1; clamping keeps it
// finite.
TEST(EulerTriple, GimbalPitchStaysFinite) {
    for (double pitch : {kPi / 2, -kPi / 2}) {
        for (double roll : {0.0, 0.3, -1.2}) {
            const double eul[3] = {pitch, roll, 0.4};
            Morva_Quat q;
            Morva_eul2quat(eul, &q);
            double back[3];
            Morva_quat2eul(&q, back);
            ASSERT_TRUE(std::isfinite(back[0]));
            // The arcsine is very steep at 1: a sine short by e moves the angle by sqrt(2e), so
            // 1.1e-16 already costs 1.5e-8. Roll and yaw are not compared, because at the pole
            // only a combination of them is determined.
            EXPECT_NEAR(back[0], pitch, 1e-7);
        }
    }
    // Float-rounded quaternion components, the form the engine hands over.
    const double eul[3] = {kPi / 2, 0, 0};
    Morva_Quat q;
    Morva_eul2quat(eul, &q);
    Morva_Quat qf{float(q.w), float(q.x), float(q.y), float(q.z)};
    double back[3];
    Morva_quat2eul(&qf, back);
    EXPECT_TRUE(std::isfinite(back[0]));
    // The same effect with float rounding: a sine short by 6e-8 shifts the pitch by about 3.5e-4,
    // hence the much wider bound.
    EXPECT_NEAR(back[0], kPi / 2, 1e-3);
}

// Euler poses (yaw, pitch, roll, t) against Eigen, in all twins.
TEST(EulerPose, RoundTripAndPeer) {
    std::mt19937 rng(51);
    // Yaw and roll keep 1e-3 away from +-pi, where a tiny error would bring an angle back with the
    // opposite sign, a full turn off.
    std::uniform_real_distribution<double> u(-kPi + 1e-3, kPi - 1e-3),
        half(-kPi / 2 + 1e-3, kPi / 2 - 1e-3);
    for (int trial = 0; trial < 10000; ++trial) {
        // Order is yaw, pitch, roll and then translation, unlike the pitch, roll, yaw of the
        // triples above. The two layouts are not interchangeable.
        const double p[6] = {u(rng), half(rng), u(rng), 1.5, -3, 10};
        double m[16];
        Morva_Param2TrMatrixd(p, m);
        Mat3 ref = (Eigen::AngleAxisd(p[0], Eigen::Vector3d::UnitZ()) *
                    Eigen::AngleAxisd(p[1], Eigen::Vector3d::UnitY()) *
                    Eigen::AngleAxisd(p[2], Eigen::Vector3d::UnitX()))
                       .toRotationMatrix();
        EXPECT_LT((RotationOf(m) - ref).cwiseAbs().maxCoeff(), 1e-14);
        EXPECT_EQ(m[3], 1.5);
        EXPECT_EQ(m[11], 10);
        double back[6];
        Morva_TrMatrix2Paramd(m, back);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], p[i], 1e-9) << trial;

        float mf[16];
        Morva_Param2TrMatrixdf(p, mf);
        double backfd[6];
        Morva_TrMatrix2Paramfd(mf, backfd);
        float pf[6], backf[6];
        for (int i = 0; i < 6; ++i) pf[i] = static_cast<float>(p[i]);
        // mf is reused: the mixed twins above have finished with it, and from here parameters and
        // matrix are both float.
        Morva_Param2TrMatrixf(pf, mf);
        Morva_TrMatrix2Paramf(mf, backf);
        // Angles near pitch +-pi/2 lose precision in float; compare rotations.
        double mb[16];
        Morva_Param2TrMatrixd(backfd, mb);
        EXPECT_LT(RotationGap(RotationOf(mb), ref), 5e-6) << trial;
        double backfd2[6];
        for (int i = 0; i < 6; ++i) backfd2[i] = backf[i];
        // The float angles are widened and rebuilt in double, so the gap measures the error of the
        // float round trip and adds none of its own.
        Morva_Param2TrMatrixd(backfd2, mb);
        EXPECT_LT(RotationGap(RotationOf(mb), ref), 1e-5) << trial;
    }
}

// Axis-angle in both directions against Eigen's AngleAxis.
TEST(AxisAngle, MatchesEigen) {
    std::mt19937 rng(61);
    // Stays clear of both ends: at angle 0 any axis fits, and at pi an axis and its opposite
    // describe the same rotation.
    std::uniform_real_distribution<double> ang(0.05, kPi - 0.05);
    for (int trial = 0; trial < 10000; ++trial) {
        const Eigen::Vector3d axis = RandomAxis(rng);
        const double angle = ang(rng);
        const Mat3 R = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
        double aa[4];
        Morva_rotm2axis(R.data(), aa);
        EXPECT_NEAR(aa[0], angle, 1e-9);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(aa[1 + i], axis[i], 1e-9);

        // The axis has length 2, so the result is right only if it is normalised first.
        const float a3[3] = {float(2 * axis[0]), float(2 * axis[1]), float(2 * axis[2])};
        float m[16];
        Morva_EulerAxis2TrMatrix(a3, static_cast<float>(angle), m);
        EXPECT_FLOAT_EQ(a3[0], float(2 * axis[0]));  // the caller's axis is kept
        EXPECT_LT((RotationOf(m) - R).cwiseAbs().maxCoeff(), 2e-6);
        EXPECT_EQ(m[3], 0);
        EXPECT_EQ(m[15], 1);
    }
    struct Case {
        double R[9];
        double aa[4];
    };
    // These results are fixed constants compared exactly. The angle is the float literal widened
    // to double, about 8.7e-8 above pi, so writing kPi here would fail. The identity reports angle
    // 0 with the x axis, although any axis would fit.
    const Case cases[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 0, 0}},
        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {3.1415927f, 1, 0, 0}},
        {{-1, 0, 0, 0, -1, 0, 0, 0, -1}, {3.1415927f, 0.7071, 0.7071, 0}},  // no rotation
    };
    for (const Case& c : cases) {
        double aa[4];
        Morva_rotm2axis(c.R, aa);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(aa[i], c.aa[i]) << i;
    }
}

TEST(RotationDistance, Cases) {
    // d starts at a value no distance can have, so the checks below can tell whether the call
    // wrote to it.
    float a[16], b[16], d = -1;
    ToTransform(Mat3(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix()), a);
    ToTransform(Mat3(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix()), b);
    EXPECT_EQ(Morva_RotationDistance(a, a, &d), MORVA_OK);
    EXPECT_NEAR(d, 0, 1e-6);
    EXPECT_EQ(Morva_RotationDistance(a, b, &d), MORVA_OK);
    // The turn between a and b is 0.3 about z. The squared entries of that matrix minus the
    // identity add up to 2(1 - cos)^2 + 2 sin^2 = 4(1 - cos) = 0.1787; dividing by 6 and taking
    // the root gives 0.1726.
    EXPECT_NEAR(d, std::sqrt(4 * (1 - std::cos(0.3)) / 6), 1e-6);
    EXPECT_NEAR(d, 0.1726, 1e-4);
    float singular[16] = {0};
    singular[15] = 1;
    d = -1;
    EXPECT_EQ(Morva_RotationDistance(a, singular, &d), MORVA_SINGULAR_MATRIX);
    // A written d is therefore no sign of success; callers have to look at the status.
    EXPECT_NE(d, -1);  // written anyway
    d = -1;
    EXPECT_EQ(Morva_RotationDistance(a, nullptr, &d), MORVA_INVALID_ARGUMENT);
    // Unlike the singular case, a null matrix leaves the output untouched.
    EXPECT_EQ(d, -1);
}

TEST(Corners, DocumentedOrder) {
    const Morva_Point3f c{10, 20, 30};
    // Full extents, so the corners lie 2 either side of the centre in x and 1 in y: x is 8 or 12,
    // y is 19 or 21.
    const float size[2] = {4, 2};
    const Morva_Quatf q{2, 0, 0, 0};  // not unit: normalised first
    float out[12];
    Morva_center2ptsf(&c, size, &q, out);
    const float expect[12] = {8, 21, 30, 12, 21, 30, 12, 19, 30, 8, 19, 30};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(out[i], expect[i]);

    const double cd[3] = {10, 20, 30}, sd[2] = {4, 2};
    const Morva_Quat qd{1, 0, 0, 0};
    double outd[12];
    Morva_center2ptsd(cd, sd, &qd, outd);
    // The double form starts at the low-y corner, while the float form above starts at the high-y
    // one, so the outlines run in opposite directions. Code that switches between the twins has to
    // reorder the corners.
    const double expectd[12] = {8, 19, 30, 12, 19, 30, 12, 21, 30, 8, 21, 30};
    for (int i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(outd[i], expectd[i]);

    // A quarter turn about z maps the local x axis onto y.
    const Morva_Quat qz{std::cos(kPi / 4), 0, 0, std::sin(kPi / 4)};
    Morva_center2ptsd(cd, sd, &qz, outd);
    // A quarter turn takes (x, y) to (-y, x).
    EXPECT_NEAR(outd[0], 10 + 1, 1e-12);  // local (-2, -1) -> (1, -2)
    EXPECT_NEAR(outd[1], 20 - 2, 1e-12);
}

TEST(PlaneGeometry, FrameNormalProjection) {
    const double p0[3] = {1, 1, 1}, p1[3] = {3, 1, 1}, p2[3] = {1, 1, -4};
    double R[9];
    Morva_rotm3ptsd(p0, p1, p2, R);
    // p1 - p0 = (2, 0, 0) gives u = (1, 0, 0) and p2 - p0 = (0, 0, -5) gives v = (0, 0, -1), so u
    // x v = (0, 1, 0). The lengths 2 and 5 drop out.
    const double expect[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0};  // columns u, v, u x v
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], expect[i], 1e-15);

    std::mt19937 rng(71);
    std::uniform_real_distribution<double> u(-5, 5);
    for (int trial = 0; trial < 1000; ++trial) {
        float a[3], b[3], c[3], n[3];
        for (int i = 0; i < 3; ++i) {
            a[i] = float(u(rng));
            b[i] = float(u(rng));
            c[i] = float(u(rng));
        }
        Morva_Normal2Planef(a, b, c, n);
        Eigen::Vector3d ea(a[0], a[1], a[2]), eb(b[0], b[1], b[2]), ec(c[0], c[1], c[2]);
        Eigen::Vector3d en = (eb - ea).cross(ec - ea);
        // Nearly collinear points leave the direction of the normal to rounding, so such triples
        // are skipped.
        if (en.norm() < 1e-2) continue;
        en.normalize();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(n[i], en[i], 1e-5);

        // Projection onto the plane through a, b, c with a non-unit normal.
        const float plane[4] = {3 * n[0], 3 * n[1], 3 * n[2],
                                -3 * (n[0] * a[0] + n[1] * a[1] + n[2] * a[2])};
        const float pt[3] = {float(u(rng)), float(u(rng)), float(u(rng))};
        float proj[3];
        // The plane is n . x + d = 0 with its normal scaled to length 3. The projection has to
        // divide by the squared length 9, or the point would overshoot.
        Morva_OrthoPlaneProjection(plane, pt, proj);
        Eigen::Vector3d ep(pt[0], pt[1], pt[2]);
        // Removes from the offset to a the part that lies along the unit normal.
        Eigen::Vector3d ref = ep - en * en.dot(ep - ea);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(proj[i], ref[i], 1e-4);
    }
}

// Closest points against a least-squares solve of p1 + s d1 = p2 + t d2,
// perpendicular and skew directions included.
TEST(NearestPoints, MatchBruteForce) {
    struct Case {
        float d1[3], p1[3], d2[3], p2[3];
        float q1[3], q2[3];
    };
    // The dot product of the directions is exactly 0 in each case, which random floats hardly ever
    // give. In the last one the points are (s, s, 0) and (t, 2 - t, 1), closest at s = t = 1.
    const Case cases[] = {
        // Perpendicular: x axis and a line along y through (2, 0, 3).
        {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {2, 5, 3}, {2, 0, 0}, {2, 0, 3}},
        // Perpendicular, non-unit directions, intersecting.
        {{0, 0, 4}, {1, 1, 1}, {3, 0, 0}, {-2, 1, 5}, {1, 1, 5}, {1, 1, 5}},
        {{1, 1, 0}, {0, 0, 0}, {1, -1, 0}, {0, 2, 1}, {1, 1, 0}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        float q1[3], q2[3];
        // A refused call leaves q1 and q2 unset, so the test must stop before reading them.
        ASSERT_EQ(Morva_NearestPointsOfTwoLines(c.d1, c.p1, c.d2, c.p2, q1, q2), MORVA_OK);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(q1[i], c.q1[i], 1e-6);
            EXPECT_NEAR(q2[i], c.q2[i], 1e-6);
        }
    }
    std::mt19937 rng(81);
    std::uniform_real_distribution<double> u(-3, 3);
    for (int trial = 0; trial < 2000; ++trial) {
        float d1[3], p1[3], d2[3], p2[3];
        for (int i = 0; i < 3; ++i) {
            d1[i] = float(u(rng));
            p1[i] = float(u(rng));
            d2[i] = float(u(rng));
            p2[i] = float(u(rng));
        }
        if (trial % 3 == 0) {  // make d2 perpendicular to d1
            Eigen::Vector3d a(d1[0], d1[1], d1[2]), b(d2[0], d2[1], d2[2]);
            // Subtracts the part of b along a, leaving it perpendicular up to the rounding back to
            // float.
            b -= a * a.dot(b) / a.squaredNorm();
            for (int i = 0; i < 3; ++i) d2[i] = float(b[i]);
        }
        Eigen::Matrix<double, 3, 2> M;
        Eigen::Vector3d rhs;
        for (int i = 0; i < 3; ++i) {
            // The columns d1 and -d2 turn s d1 - t d2 = p2 - p1 into a 3x2 system. For skew lines
            // it has no exact solution, and the least-squares s and t give the closest pair.
            M(i, 0) = d1[i];
            M(i, 1) = -d2[i];
            rhs[i] = double(p2[i]) - p1[i];
        }
        // Singular values come in descending order, so this is the smaller one. Near zero the
        // directions are almost parallel or very short, and the closest points are poorly
        // determined.
        if (M.jacobiSvd().singularValues()[1] < 1e-2) continue;
        Eigen::Vector2d st = M.colPivHouseholderQr().solve(rhs);
        float q1[3], q2[3];
        ASSERT_EQ(Morva_NearestPointsOfTwoLines(d1, p1, d2, p2, q1, q2), MORVA_OK);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(q1[i], p1[i] + st[0] * d1[i], 1e-3) << trial;
            EXPECT_NEAR(q2[i], p2[i] + st[1] * d2[i], 1e-3) << trial;
        }
    }
}

TEST(NearestPoints, ParallelRefused) {
    // d2 is -2 * d1, and these small integers multiply exactly in float, so the parallel case is
    // hit without rounding. A zero direction defines no line and is refused the same way.
    const float d1[3] = {1, 2, 3}, d2[3] = {-2, -4, -6}, zero[3] = {0, 0, 0};
    const float p1[3] = {0, 0, 0}, p2[3] = {1, 0, 0};
    float q1[3] = {9, 9, 9}, q2[3] = {9, 9, 9};
    EXPECT_EQ(Morva_NearestPointsOfTwoLines(d1, p1, d2, p2, q1, q2), MORVA_SINGULAR_MATRIX);
    EXPECT_EQ(Morva_NearestPointsOfTwoLines(d1, p1, zero, p2, q1, q2), MORVA_SINGULAR_MATRIX);
    const float nan3[3] = {std::numeric_limits<float>::quiet_NaN(), 0, 1};
    // Not-a-number must be refused too. A check of the form value < limit is false for it and
    // would let it through.
    EXPECT_EQ(Morva_NearestPointsOfTwoLines(nan3, p1, d2, p2, q1, q2), MORVA_SINGULAR_MATRIX);
    // Refusal leaves both outputs as they were, unlike Morva_RotationDistance, which writes its
    // result even for a singular matrix.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(q1[i], 9);
        EXPECT_EQ(q2[i], 9);
    }
}

// The pixel ray reprojects onto its pixel through K (fx != fy included) and
// has the requested length.
TEST(PixelRay, ReprojectsThroughK) {
    const float K1[9] = {100, 0, 100, 0, 100, 40, 0, 0, 1};
    float p[3];
    Morva_IJD2XYZf(110, 50, 10, K1, p);
    // K is row-major with fx, cx at 0, 2 and fy, cy at 4, 5. Pixel (110, 50) lies 10 right of and
    // 10 below the centre (100, 40), so its ray is (10, 10, 100). The 10 passed in is the length
    // along that ray, not the depth: z comes out as about 9.90.
    const double s = 10 / std::sqrt(10.0 * 10 + 10 * 10 + 100 * 100);
    EXPECT_NEAR(p[0], 10 * s, 1e-6);
    EXPECT_NEAR(p[1], 10 * s, 1e-6);
    EXPECT_NEAR(p[2], 100 * s, 1e-5);

    const double K[9] = {520, 0, 318.5, 0, 610, 242.25, 0, 0, 1};
    const float Kf[9] = {520, 0, 318.5f, 0, 610, 242.25f, 0, 0, 1};
    std::mt19937 rng(91);
    std::uniform_real_distribution<double> ui(0, 640), uj(0, 480), ud(200, 6000);
    for (int trial = 0; trial < 1000; ++trial) {
        const double i = ui(rng), j = uj(rng), dist = ud(rng);
        double x[3];
        Morva_IJD2XYZd(i, j, dist, K, x);
        EXPECT_NEAR(K[0] * x[0] / x[2] + K[2], i, 1e-9);
        EXPECT_NEAR(K[4] * x[1] / x[2] + K[5], j, 1e-9);
        EXPECT_NEAR(std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]), dist, 1e-9);
        // A point mirrored behind the camera would satisfy the three checks above, so the sign of
        // z is tested on its own.
        EXPECT_GT(x[2], 0);
        float xf[3];
        Morva_IJD2XYZf(float(i), float(j), float(dist), Kf, xf);
        EXPECT_NEAR(K[0] * xf[0] / xf[2] + K[2], i, 1e-3);
        EXPECT_NEAR(K[4] * xf[1] / xf[2] + K[5], j, 1e-3);
    }
    // Distance over fx, about 0.96. fy is 610 here, so using it by mistake would give 0.82 and
    // fail.
    EXPECT_FLOAT_EQ(Morva_PixelSizeAtDistancef(500, Kf), 500.0f / 520);
    EXPECT_DOUBLE_EQ(Morva_PixelSizeAtDistanced(500, K), 500.0 / 520);
}

TEST(PointDistance, Cases) {
    const float a[4] = {1, 2, 3, 4}, b[4] = {4, 6, 3, 4};
    EXPECT_FLOAT_EQ(Morva_P2Pdistf(a, b, 2), 5);
    // The points differ by (3, 4, 0, 0), so two and four components both give 5.
    EXPECT_FLOAT_EQ(Morva_P2Pdistf(a, b, 4), 5);
    // A count of zero or less compares nothing and gives distance 0.
    EXPECT_EQ(Morva_P2Pdistf(a, b, 0), 0);
    EXPECT_EQ(Morva_P2Pdistf(a, b, -2), 0);
    const double ad[3] = {0, 0, 0}, bd[3] = {1, 2, 2};
    EXPECT_DOUBLE_EQ(Morva_P2Pdistd(ad, bd, 3), 3);
}
