// Calibration fitting on synthetic cameras with known K, R, t: pose
// refinement against cv::solvePnP (iterative, same start), the rigid 3D fit
// against Eigen::umeyama, the direct linear projection against
// cv::decomposeProjectionMatrix, the multi-view calibration against
// cv::calibrateCamera, the Euler-angle parameters, the bilinear map, and the
// refusals that leave records unchanged.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "synthetic.h"
#include "toolkit/algebra/rotation.h"
#include "toolkit/geometry/calib_fit.h"
#include "toolkit/geometry/homography.h"

using namespace orbel;
using geotest::Camera;
using geotest::Pose;

namespace {

// Fits poses and camera parameters to synthetic data with known answers, and compares the results
// with the truth and with OpenCV or Eigen. Most tests draw a pose from a fixed seed, project or
// transform points with it, start the fit from a disturbed pose or a rough K, and check the
// transform and residue left in the record. The helpers here unpack the rotation from a row-major
// 4x4 transform, disturb poses, and build starting records and multi-view data. Refusal tests copy
// the record first and compare bytes afterwards, since a refused call must leave its outputs as
// they were.
cv::Matx33d RotOf(const float* T) {
    cv::Matx33d R;
    for (int i = 0; i < 9; ++i) R.val[i] = T[4 * (i / 3) + i % 3];
    return R;
}

// A pose moved away from `p` by about `angle` radians and `shift` metres.
Pose Perturb(const Pose& p, std::mt19937& rng, double angle, double shift) {
    std::uniform_real_distribution<double> u(-1, 1);
    cv::Vec3d axis(u(rng), u(rng), u(rng));
    cv::Matx33d D;
    // A Rodrigues vector points along the axis and its length is the angle, so dividing by the
    // norm first makes the turn exactly `angle`.
    cv::Rodrigues(axis * (angle / cv::norm(axis)), D);
    Pose q;
    // D multiplies from the left, so the extra turn is applied after the original pose, about the
    // camera's axes. The translation is not turned with it.
    cv::Rodrigues(D * p.R(), q.r);
    // The shift bounds each component, not the distance: 0.02 can move the origin by up to 0.02 *
    // sqrt(3), about 0.035.
    q.t = p.t + cv::Vec3d(u(rng), u(rng), u(rng)) * shift;
    return q;
}

Morva_LinCal RecordFor(const Camera& cam, const Pose& pose, float residue) {
    Morva_LinCal rec;
    // Reset comes before K, T and the residue are filled in, because it would overwrite them. P is
    // not computed here; a test that needs it must form K T itself.
    Morva_ResetCalibration(&rec, nullptr);
    cam.KFloat(rec.cal.K);
    pose.TFloat(rec.T);
    // A negative residue marks the pose as not measured, so the first finite result replaces it.
    // Zero or more is a value the fit has to beat.
    rec.residue = residue;
    return rec;
}

TEST(CalibFit, PoseRefinementMatchesSolvePnPIterative) {
    std::mt19937 rng(41);
    Camera cam;
    const std::vector<Morva_Point3f> grid = geotest::Grid(7, 5, 0.03f);
    for (int trial = 0; trial < 40; ++trial) {
        // Even trials use the 35-point planar grid and odd ones a cloud of 30 points with depth,
        // so both target shapes are covered by the same bounds.
        const bool planar = trial % 2 == 0;
        const std::vector<Morva_Point3f> obj = planar ? grid : geotest::Cloud(rng, 30, 0.1f);
        const Pose truth = geotest::RandomPose(rng, 0.3, 1.5);
        const std::vector<Morva_Point2f> img = geotest::Project(cam, truth, obj);
        const Pose start = Perturb(truth, rng, 0.05, 0.02);

        Morva_LinCal rec = RecordFor(cam, start, -1);
        ASSERT_EQ(Morva_OptimizeLinCalLM(&rec, img.data(), obj.data(), (int32_t)obj.size(), 1e-8f),
                  MORVA_OK);
        // Copied because solvePnP reads its guess from these vectors and overwrites them. The
        // `true` argument makes it use that guess, so both solvers begin at the same pose.
        cv::Vec3d rv = start.r, tv = start.t;
        ASSERT_TRUE(cv::solvePnP(geotest::ToCv(obj), geotest::ToCv(img), cam.K(), cv::noArray(), rv,
                                 tv, true, cv::SOLVEPNP_ITERATIVE));
        cv::Matx33d Rcv;
        cv::Rodrigues(rv, Rcv);
        const cv::Matx33d R = RotOf(rec.T);
        EXPECT_LT(geotest::RotationError(R, Rcv), 1e-4) << trial;
        EXPECT_LT(geotest::RotationError(R, truth.R()), 1e-4) << trial;
        // The translation is the fourth column of the row-major transform, hence the stride of
        // four.
        const cv::Vec3d t(rec.T[3], rec.T[7], rec.T[11]);
        // The bound scales with distance: at a depth of 1.5 m it allows about 0.15 mm.
        EXPECT_LT(cv::norm(t - tv), 1e-4 * cv::norm(tv)) << trial;
        EXPECT_GE(rec.residue, 0.0f);
        EXPECT_LT(rec.residue, 0.01f);
        // P is K T with the fourth row (0 0 0 1).
        EXPECT_EQ(rec.P[15], 1.0f);
        // Row 0 of K times the last column of T. The skew term is left out because the camera's
        // K[1] is zero.
        EXPECT_NEAR(rec.P[3], rec.cal.K[0] * rec.T[3] + rec.cal.K[2] * rec.T[11], 1e-3);
    }
}

TEST(CalibFit, PoseRefinementAgainst3DPoints) {
    std::mt19937 rng(42);
    Camera cam;
    for (int trial = 0; trial < 20; ++trial) {
        // Tilts up to 2 radians are fine here, as the points are matched in space and need not
        // face a camera.
        const Pose truth = geotest::RandomPose(rng, 0.3, 1.5, 2.0);
        const std::vector<Morva_Point3f> src = geotest::Cloud(rng, 20, 0.3f);
        std::vector<Morva_Point3f> dst;
        const cv::Matx33d R = truth.R();
        for (const auto& p : src) {
            const cv::Vec3d q = R * cv::Vec3d(p.x, p.y, p.z) + truth.t;
            dst.push_back({(float)q[0], (float)q[1], (float)q[2]});
        }
        Morva_LinCal rec = RecordFor(cam, Perturb(truth, rng, 0.1, 0.05), -1);
        // Both sides are 3D points, so the residue is a distance in their units, not pixels, and
        // can be held to 1e-5.
        ASSERT_EQ(Morva_Optimize3DCalLM(&rec, src.data(), dst.data(), 20, 1e-8f), MORVA_OK);
        EXPECT_LT(geotest::RotationError(RotOf(rec.T), R), 1e-5);
        EXPECT_LT(rec.residue, 1e-5f);
    }
}

TEST(CalibFit, RefinementReplacesOnlyOnABetterFiniteResidue) {
    std::mt19937 rng(43);
    Camera cam;
    const std::vector<Morva_Point3f> obj = geotest::Cloud(rng, 12, 0.1f);
    const Pose truth = geotest::RandomPose(rng, 0.5, 1.0);
    const std::vector<Morva_Point2f> img = geotest::Project(cam, truth, obj);
    const Pose start = Perturb(truth, rng, 0.05, 0.02);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // `want` and `replaced` are separate because MORVA_OK doesn't imply a changed record: a fit
    // that runs but doesn't beat the stored residue succeeds and leaves the record alone. A stored
    // 0 can't be beaten, and a comparison with a stored NaN is false.
    struct Case {
        const char* name;
        float residue;
        int32_t n;
        float tol;
        Morva_Error want;
        bool replaced;
    } cases[] = {
        {"not measured", -1, 12, 1e-6f, MORVA_OK, true},
        {"worse before", 50, 12, 1e-6f, MORVA_OK, true},
        {"already better", 0, 12, 1e-6f, MORVA_OK, false},
        {"NaN before", nan, 12, 1e-6f, MORVA_OK, false},
        {"two pairs", -1, 2, 1e-6f, MORVA_NO_CONVERGENCE, false},
        {"three pairs", -1, 3, 1e-6f, MORVA_OK, true},
        {"negative tolerance", -1, 12, -1, MORVA_NO_CONVERGENCE, false},
        {"NaN tolerance", -1, 12, nan, MORVA_NO_CONVERGENCE, false},
        {"negative count", -1, -5, 1e-6f, MORVA_INVALID_ARGUMENT, false},
    };
    for (const Case& c : cases) {
        // Every case gets a fresh record at the same start, so an earlier success can't affect a
        // later one.
        Morva_LinCal rec = RecordFor(cam, start, c.residue);
        const Morva_LinCal before = rec;
        EXPECT_EQ(Morva_OptimizeLinCalLM(&rec, img.data(), obj.data(), c.n, c.tol), c.want)
            << c.name;
        // Comparing bytes also works for the NaN case, where comparing the residue with itself by
        // value would fail.
        EXPECT_EQ(std::memcmp(&rec, &before, sizeof(rec)) != 0, c.replaced) << c.name;
    }
    // Points on the camera centre's plane give a non-finite residue: kept.
    std::vector<Morva_Point3f> flat(12, {0, 0, 0});
    // With zero rotation and translation, each origin point has camera depth 0, and its projection
    // divides 0 by 0. The stored -1 would accept any finite residue, so an unchanged record shows
    // that finiteness is checked as well.
    Morva_LinCal rec = RecordFor(cam, Pose{cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0)}, -1);
    const Morva_LinCal before = rec;
    EXPECT_EQ(Morva_OptimizeLinCalLM(&rec, img.data(), flat.data(), 12, 1e-6f), MORVA_OK);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof(rec)), 0);
    EXPECT_EQ(Morva_OptimizeLinCalLM(nullptr, img.data(), obj.data(), 12, 1e-6f),
              MORVA_INVALID_ARGUMENT);
}

TEST(CalibFit, Rigid3DFitMatchesUmeyama) {
    std::mt19937 rng(44);
    std::normal_distribution<double> noise(0, 0.002);
    for (int trial = 0; trial < 30; ++trial) {
        const Pose truth = geotest::RandomPose(rng, 0.2, 2.0, 3.0);
        // Runs from 6 to 35 pairs, so small sets are tested along with larger ones.
        const int n = 6 + trial;
        const std::vector<Morva_Point3f> src = geotest::Cloud(rng, n, 0.5f);
        std::vector<Morva_Point3f> dst;
        Eigen::Matrix3Xd S(3, n), D(3, n);
        const cv::Matx33d R = truth.R();
        for (int i = 0; i < n; ++i) {
            const cv::Vec3d q = R * cv::Vec3d(src[i].x, src[i].y, src[i].z) + truth.t;
            dst.push_back({(float)(q[0] + noise(rng)), (float)(q[1] + noise(rng)),
                           (float)(q[2] + noise(rng))});
            // Both matrices are filled from the rounded floats and not from the double values, so
            // the two solvers see identical input.
            S.col(i) << src[i].x, src[i].y, src[i].z;
            D.col(i) << dst[i].x, dst[i].y, dst[i].z;
        }
        // `false` turns scale estimation off. With it on, umeyama could absorb noise in a scale
        // factor that a rigid fit doesn't have.
        const Eigen::Matrix4d U = Eigen::umeyama(S, D, false);
        Morva_LinCal rec;
        Morva_ResetCalibration(&rec, nullptr);
        ASSERT_EQ(Morva_Get3Dto3DTransform(src.data(), &rec, dst.data(), n, 1e-4f), MORVA_OK);
        cv::Matx33d Ru;
        for (int i = 0; i < 9; ++i) Ru.val[i] = U(i / 3, i % 3);
        EXPECT_LT(geotest::RotationError(RotOf(rec.T), Ru), 2e-4) << trial;
        // The translation bound is looser than the rotation bound because the target points carry
        // noise with a deviation of 0.002 per coordinate.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(rec.T[4 * k + 3], U(k, 3), 5e-4) << trial;
        EXPECT_GT(rec.residue, 0.0f);
        EXPECT_LT(rec.residue, 0.01f);
    }
    // Exact rigid data: the same transform, residue near 0; a negative
    // tolerance gives the plain least-squares map and keeps the residue.
    const Pose truth = geotest::RandomPose(rng, 0.5, 1.0, 1.0);
    const std::vector<Morva_Point3f> src = geotest::Cloud(rng, 10, 0.5f);
    std::vector<Morva_Point3f> dst;
    for (const auto& p : src) {
        const cv::Vec3d q = truth.R() * cv::Vec3d(p.x, p.y, p.z) + truth.t;
        dst.push_back({(float)q[0], (float)q[1], (float)q[2]});
    }
    Morva_LinCal rec;
    Morva_ResetCalibration(&rec, nullptr);
    // Marker values: the call with a negative tolerance must write T but leave the residue and P
    // as they are, so 7 and 3 have to survive it.
    rec.residue = 7;
    rec.P[0] = 3;
    ASSERT_EQ(Morva_Get3Dto3DTransform(src.data(), &rec, dst.data(), 10, -1e-4f), MORVA_OK);
    EXPECT_EQ(rec.residue, 7.0f);
    EXPECT_EQ(rec.P[0], 3.0f);
    EXPECT_LT(geotest::RotationError(RotOf(rec.T), truth.R()), 1e-4);
    // The same data with a positive tolerance does measure the residue, which replaces the 7.
    ASSERT_EQ(Morva_Get3Dto3DTransform(src.data(), &rec, dst.data(), 10, 1e-4f), MORVA_OK);
    EXPECT_LT(rec.residue, 1e-5f);
    // Too few pairs or bad arguments: record unchanged.
    const Morva_LinCal before = rec;
    // Three pairs are refused here although the iterative pose refinement accepts three.
    EXPECT_EQ(Morva_Get3Dto3DTransform(src.data(), &rec, dst.data(), 3, 1e-4f),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_Get3Dto3DTransform(src.data(), &rec, nullptr, 10, 1e-4f),
              MORVA_INVALID_ARGUMENT);
    std::vector<Morva_Point3f> bad = src;
    // A single NaN coordinate among ten pairs is enough to refuse the whole call.
    bad[2].y = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(Morva_Get3Dto3DTransform(bad.data(), &rec, dst.data(), 10, 1e-4f),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof(rec)), 0);
}

TEST(CalibFit, LinearCalibrationMatchesDecomposeProjectionMatrix) {
    std::mt19937 rng(45);
    Camera cam;
    for (int trial = 0; trial < 30; ++trial) {
        const Pose truth = geotest::RandomPose(rng, 0.5, 1.5, 1.0);
        // Runs from 6 to 93 points. Each point gives two equations and P has 11 unknowns once its
        // scale is fixed, so six points, with 12 equations, are the minimum.
        const int n = 6 + 3 * trial;
        const std::vector<Morva_Point3f> obj = geotest::Cloud(rng, n, 0.2f);
        const std::vector<Morva_Point2f> img = geotest::Project(cam, truth, obj);
        Morva_LinCal rec;
        // Filled with a non-zero pattern so that the zero checks on T and the flags show that the
        // call writes those fields and doesn't just inherit them.
        std::memset(&rec, 0x11, sizeof(rec));
        ASSERT_EQ(Morva_GetLinearCalibration(obj.data(), img.data(), n, &rec), MORVA_OK);
        EXPECT_NEAR(rec.P[10], 1.0f, 1e-5);  // the scale row, solved with the others
        EXPECT_EQ(rec.P[15], 1.0f);
        EXPECT_EQ(rec.T[0], 0.0f);
        EXPECT_EQ(rec.cal.flags, 0);
        EXPECT_LT(rec.residue, 0.05f);
        cv::Matx34d P;
        // The first 12 entries are the top three rows of the 4x4 P, in the same row-major order as
        // a 3x4 matrix.
        for (int i = 0; i < 12; ++i) P.val[i] = rec.P[i];
        cv::Mat K, R, C;
        cv::decomposeProjectionMatrix(P, K, R, C);
        // The decomposition leaves K with an arbitrary scale, so it is divided by its corner
        // element before focal lengths and centre are compared.
        K /= K.at<double>(2, 2);
        EXPECT_NEAR(K.at<double>(0, 0), cam.fx, 0.01 * cam.fx) << trial;
        EXPECT_NEAR(K.at<double>(1, 1), cam.fy, 0.01 * cam.fy) << trial;
        EXPECT_NEAR(K.at<double>(0, 2), cam.cx, 5.0) << trial;
        EXPECT_NEAR(K.at<double>(1, 2), cam.cy, 5.0) << trial;
        // P10 = 1 may flip the overall sign: compare up to that.
        cv::Matx33d Rd(R);
        // A rotation has determinant +1. Negating a 3x3 matrix flips the sign of its determinant,
        // so this undoes an overall sign change in P.
        if (cv::determinant(Rd) < 0) Rd = -Rd;
        double err = geotest::RotationError(Rd, truth.R());
        err = std::min(err, geotest::RotationError(-1.0 * Rd, truth.R()));
        EXPECT_LT(err, 0.01) << trial;
        // C is a homogeneous 4-vector; dividing by its last element gives the point, and also
        // removes any sign or scale.
        const cv::Vec3d centre(C.at<double>(0) / C.at<double>(3), C.at<double>(1) / C.at<double>(3),
                               C.at<double>(2) / C.at<double>(3));
        // The camera centre is the point that maps to the origin: R X + t = 0 gives X = -R^T t.
        const cv::Vec3d want = -(truth.R().t() * truth.t);
        EXPECT_LT(cv::norm(centre - want), 0.01 * cv::norm(want)) << trial;
    }
    // Five points give only 10 equations for the 11 unknowns, so the count alone rules the call
    // out.
    std::vector<Morva_Point3f> obj(5, {1, 2, 3});
    std::vector<Morva_Point2f> img(5, {1, 2});
    Morva_LinCal rec;
    std::memset(&rec, 0x11, sizeof(rec));
    const Morva_LinCal before = rec;
    EXPECT_EQ(Morva_GetLinearCalibration(obj.data(), img.data(), 5, &rec), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_GetLinearCalibration(obj.data(), nullptr, 5, &rec), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof(rec)), 0);
}

// Views of a planar target for the multi-view calibration.
struct Views {
    // Flat arrays with three numbers per observation in obj and two in img. Observation i belongs
    // to view[i], so the three vectors must grow together.
    std::vector<double> obj, img;
    std::vector<int32_t> view;
    std::vector<double> poses;  // starting poses, 6 per view
    // The same points again, nested by view, because cv::calibrateCamera takes one list per view.
    std::vector<std::vector<cv::Point3f>> cv_obj;
    std::vector<std::vector<cv::Point2f>> cv_img;
};

// `lens` may be null for a plain pinhole camera. The noise must be above zero, as
// std::normal_distribution requires a positive deviation.
Views MakeViews(std::mt19937& rng, const Camera& cam, int nviews, double noise,
                const Morva_CalInt* lens) {
    Views v;
    // 9 x 6 points make 54 observations per view, a number the refusal cases rely on for their
    // full counts.
    const std::vector<Morva_Point3f> grid = geotest::Grid(9, 6, 0.03f);
    std::vector<Morva_Point2f> plane;
    for (const auto& p : grid) plane.push_back({p.x, p.y});
    for (int k = 0; k < nviews; ++k) {
        const Pose pose = geotest::RandomPose(rng, 0.4, 0.9, 0.7);
        std::vector<Morva_Point2f> img = geotest::Project(cam, pose, grid);
        std::normal_distribution<double> nd(0, noise);
        for (auto& p : img) {
            // Distortion comes before the noise, since the noise belongs to the measured pixel.
            // Swapping them would pass the noise through the lens model as well.
            if (lens) {
                float d[2];
                Morva_NonLinearCorrectionf(&p.x, lens, 1, d);
                // The correction returns an offset in d, not a new position, so it is added to the
                // ideal pixel.
                p.x += d[0], p.y += d[1];
            }
            p.x += (float)nd(rng), p.y += (float)nd(rng);
        }
        for (size_t i = 0; i < grid.size(); ++i) {
            v.obj.insert(v.obj.end(), {grid[i].x, grid[i].y, grid[i].z});
            v.img.insert(v.img.end(), {img[i].x, img[i].y});
            v.view.push_back(k);
        }
        v.cv_obj.push_back(geotest::ToCv(grid));
        v.cv_img.push_back(geotest::ToCv(img));
        // Start from the plane pose of each view's homography under a rough K.
        float H[9];
        // Uses the pixels after distortion and noise, so the starting pose comes from what a
        // calibration would really observe.
        Morva_GetHomography(&plane[0].x, &img[0].x, (int32_t)grid.size(), 0, H);
        // Matches the K in StartBlock, so the poses and intrinsics handed to the fit start out
        // consistent with each other, though well off the true 800 and 780.
        const float K0[9] = {700, 0, 320, 0, 700, 240, 0, 0, 1};
        Morva_LinCal rec;
        Morva_ResetCalibration(&rec, nullptr);
        Morva_Homography2LinCal(H, K0, &rec);
        double p[6];
        Morva_TrMatrix2ParamRodriguesfd(rec.T, p);
        // Six numbers per view, rotation vector first, so view k starts at index 6 * k.
        v.poses.insert(v.poses.end(), p, p + 6);
    }
    return v;
}

Morva_CalIntd StartBlock(int32_t flags) {
    // Value initialisation zeroes the lens coefficients, so a lens fit starts from no distortion.
    Morva_CalIntd c = {};
    c.flags = flags;
    const double K[9] = {700, 0, 320, 0, 700, 240, 0, 0, 1};
    std::memcpy(c.K, K, sizeof(K));
    return c;
}

TEST(CalibFit, MultiViewCalibrationMatchesCalibrateCamera) {
    std::mt19937 rng(46);
    Camera cam;
    Views v = MakeViews(rng, cam, 10, 0.2, nullptr);
    Morva_CalIntd cal = StartBlock(0);
    cal.lens1[3] = 5;  // zeroed by a fit without lens model
    double rms = -1, worst = -1;
    ASSERT_EQ(
        Morva_NonLinearCalibration(v.obj.data(), v.img.data(), v.view.data(),
                                   (int32_t)v.view.size(), v.poses.data(), 10, &cal, &rms, &worst),
        MORVA_OK);
    cv::Mat K = cv::Mat::eye(3, 3, CV_64F), dist;
    std::vector<cv::Mat> rv, tv;
    // Holds every distortion term at zero, so OpenCV fits the same plain pinhole model and the two
    // minima can be compared.
    const int flags =
        cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    // OpenCV finds its own starting values, so agreement means both reached the same minimum, not
    // that they shared a start.
    const double cv_rms =
        cv::calibrateCamera(v.cv_obj, v.cv_img, cv::Size(640, 480), K, dist, rv, tv, flags);
    EXPECT_NEAR(cal.K[0], K.at<double>(0, 0), 0.005 * K.at<double>(0, 0));
    EXPECT_NEAR(cal.K[4], K.at<double>(1, 1), 0.005 * K.at<double>(1, 1));
    EXPECT_NEAR(cal.K[2], K.at<double>(0, 2), 0.005 * K.at<double>(0, 2));
    EXPECT_NEAR(cal.K[5], K.at<double>(1, 2), 0.005 * K.at<double>(1, 2));
    // Exact comparisons: skew and the corner element are not fitted and must come out as
    // constants.
    EXPECT_EQ(cal.K[1], 0.0);
    EXPECT_EQ(cal.K[8], 1.0);
    EXPECT_NEAR(rms, cv_rms, 0.005 * cv_rms);
    EXPECT_GE(worst, rms);
    EXPECT_EQ(cal.lens1[3], 0.0);
    for (int k = 0; k < 10; ++k) {
        // The poses are refined in place, so these are the fitted rotation vectors and no longer
        // the homography starts.
        cv::Vec3d r(v.poses[6 * k], v.poses[6 * k + 1], v.poses[6 * k + 2]);
        EXPECT_LT(cv::norm(r - cv::Vec3d(rv[k])), 2e-3) << k;
    }
}

TEST(CalibFit, MultiViewCalibrationFitsALensModel) {
    std::mt19937 rng(47);
    Camera cam;
    cam.fy = cam.fx;
    Morva_CalInt lens = {};
    cam.KFloat(lens.K);
    lens.flags = MORVA_CAL_LENS1;
    lens.lens1[0] = -0.2f;
    Views v = MakeViews(rng, cam, 10, 0.1, &lens);
    const int32_t n = (int32_t)v.view.size();
    // Without a lens model the fit leaves pixels of residue.
    {
        // A copy for each fit, because the call overwrites the poses. Without it, later fits would
        // start from an already refined solution.
        Views w = v;
        Morva_CalIntd cal = StartBlock(0);
        double rms = 0;
        // The last output pointer may be null when the worst error isn't wanted.
        ASSERT_EQ(Morva_NonLinearCalibration(w.obj.data(), w.img.data(), w.view.data(), n,
                                             w.poses.data(), 10, &cal, &rms, nullptr),
                  MORVA_OK);
        // Three times the added noise of 0.1, so the misfit must come from the ignored distortion.
        EXPECT_GT(rms, 0.3);
    }
    // Model 1 (distorting the projection), model 2 (undistorting the
    // observation) and both in turn all bring it down to the noise.
    for (int32_t flags : {1, 2, 3}) {
        Views w = v;
        Morva_CalIntd cal = StartBlock(flags);
        double rms = 0, worst = 0;
        ASSERT_EQ(Morva_NonLinearCalibration(w.obj.data(), w.img.data(), w.view.data(), n,
                                             w.poses.data(), 10, &cal, &rms, &worst),
                  MORVA_OK)
            << flags;
        // Noise of 0.1 on each coordinate is 0.1 * sqrt(2), about 0.141, per point, which still
        // fits under this bound.
        EXPECT_LT(rms, 0.15) << flags;
        EXPECT_EQ(cal.flags, flags);
        EXPECT_NEAR(cal.K[0], cam.fx, 0.01 * cam.fx) << flags;
        EXPECT_NEAR(cal.K[2], cam.cx, 3) << flags;
        if (flags & 1) {
            EXPECT_NEAR(cal.lens1[0], -0.2, 0.03) << flags;
        }
        if (flags & 2) {
            EXPECT_NEAR(cal.lens2[0], -0.2, 0.05) << flags;  // the inverse's lead term
        }
    }
}

TEST(CalibFit, MultiViewCalibrationRefusalsWriteNothing) {
    std::mt19937 rng(48);
    Camera cam;
    Views v = MakeViews(rng, cam, 3, 0.1, nullptr);
    const Morva_CalIntd start = StartBlock(0);
    struct Case {
        const char* name;
        // Each observation gives two residuals. 10 of them give 20, below the 22 parameters; 14
        // give 28, enough for the plain model but not for the 30 of a lens model.
        int32_t observations;
        int32_t views;
        int32_t bad_view;   // index to corrupt, or -1
        int32_t bad_point;  // observation to make NaN, or -1
        int32_t flags;
        Morva_Error want;
    } cases[] = {
        // 4 + 6 * 3 = 22 parameters, 30 with a lens model.
        {"fewer residuals than parameters", 10, 3, -1, -1, 0, MORVA_NO_CONVERGENCE},
        {"too few for a lens model", 14, 3, -1, -1, 1, MORVA_NO_CONVERGENCE},
        {"view index out of range", 54 * 3, 3, 7, -1, 0, MORVA_INVALID_ARGUMENT},
        {"NaN observation", 54 * 3, 3, -1, 20, 0, MORVA_INVALID_ARGUMENT},
        {"NaN observation, two models", 54 * 3, 3, -1, 20, 3, MORVA_INVALID_ARGUMENT},
        {"zero observations", 0, 3, -1, -1, 0, MORVA_INVALID_ARGUMENT},
        {"zero views", 54 * 3, 0, -1, -1, 0, MORVA_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        // Corrupting a copy keeps the cases independent and leaves v.poses as the reference for
        // the check below.
        Views w = v;
        // With three views the valid indices are 0 to 2, so 3 is the first one out of range.
        if (c.bad_view >= 0) w.view[c.bad_view] = 3;
        // Hits the y value: observation 20 becomes index 41 in the interleaved pixel array.
        if (c.bad_point >= 0) w.img[2 * c.bad_point + 1] = std::numeric_limits<double>::quiet_NaN();
        Morva_CalIntd cal = start;
        cal.flags = c.flags;
        const Morva_CalIntd before = cal;
        // Unlikely values that would reveal a write to either output on a refused call.
        double rms = 42, worst = 43;
        EXPECT_EQ(
            Morva_NonLinearCalibration(w.obj.data(), w.img.data(), w.view.data(), c.observations,
                                       w.poses.data(), c.views, &cal, &rms, &worst),
            c.want)
            << c.name;
        EXPECT_EQ(std::memcmp(&cal, &before, sizeof(cal)), 0) << c.name;
        // The poses are both input and output, so a refusal must not leave them partly refined.
        EXPECT_EQ(w.poses, v.poses) << c.name;
        EXPECT_EQ(rms, 42.0) << c.name;
        EXPECT_EQ(worst, 43.0) << c.name;
    }
}

TEST(CalibFit, ExternalParametersRoundTrip) {
    const float pi = 3.14159265f;
    // Includes quarter turns in the first and second angle, where an Euler decomposition can lose
    // a degree of freedom, as well as angles close to pi and the zero pose.
    const float cases[][3] = {
        {0.1f, 0.2f, 0.3f},     {-0.5f, 1.2f, -2.9f}, {1.0f, -3.0f, 3.0f},   {0.3f, pi / 2, 0.2f},
        {-0.7f, -pi / 2, 1.0f}, {pi / 2, 0.4f, 0.0f}, {-pi / 2, 0.3f, 0.0f}, {0, 0, 0}};
    for (const auto& a : cases) {
        const float p[6] = {a[0], a[1], a[2], 1, 2, 3};
        float M[16], q[6], N[16];
        Param2External(p, M);
        const float score = External2Param(M, q);
        for (float v : q) ASSERT_TRUE(std::isfinite(v)) << a[0] << " " << a[1] << " " << a[2];
        EXPECT_LT(score, 1e-3f) << a[0] << " " << a[1] << " " << a[2];
        // The matrices are compared, not the angles, because different angle triples can describe
        // the same rotation.
        Param2External(q, N);
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(N[i], M[i], 1e-3) << i;
        for (int i = 0; i < 3; ++i) {
            // Recovered angles must lie in (-pi, pi]; the 1e-6 only absorbs float rounding.
            EXPECT_GT(q[i], -pi - 1e-6f);
            EXPECT_LE(q[i], pi + 1e-6f);
        }
        // Translation passes through both conversions without arithmetic, so exact equality is
        // expected.
        EXPECT_EQ(q[3], 1.0f);
        EXPECT_EQ(q[5], 3.0f);
    }
    const float p[6] = {0.1f, 0.2f, 0.3f, 1, 2, 3};
    float M[16], q[6];
    Param2External(p, M);
    External2Param(M, q);
    // Small angles lie away from the ambiguous poses, so here the parameters themselves must come
    // back.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(q[i], p[i], 1e-5);
    // The rotation part matches the Euler pose of the algebra module (yaw c,
    // pitch a, roll b) read through the transpose.
    float E[16];
    // The same three angles as in p, reordered: a = 0.1, b = 0.2, c = 0.3 become c, a, b.
    const float e[6] = {0.3f, 0.1f, 0.2f, 0, 0, 0};
    Morva_Param2TrMatrixf(e, E);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(M[4 * r + c], E[4 * c + r], 1e-6);
}

TEST(CalibFit, SimplexRefinementLowersTheResidue) {
    std::mt19937 rng(49);
    Camera cam;
    const std::vector<Morva_Point3f> obj = geotest::Cloud(rng, 20, 100.0f);  // millimetres
    Pose truth = geotest::RandomPose(rng, 300, 900);
    const std::vector<Morva_Point2f> img = geotest::Project(cam, truth, obj);
    // Lengths are in millimetres in this test, so the shift of 10 is 1 cm.
    Morva_LinCal rec = RecordFor(cam, Perturb(truth, rng, 0.03, 10), -1);
    // RecordFor leaves P unset, so K T is multiplied out here before the starting residue is
    // measured from the record.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 3; ++k) s += rec.cal.K[3 * r + k] * rec.T[4 * k + c];
            rec.P[4 * r + c] = s;
        }
    rec.P[15] = 1;
    // The root turns the mean square into the same measure as rec.residue, which the final check
    // compares it with.
    const float before =
        std::sqrt(Morva_CalculateLinCalMeanSquaredResidue(&rec, obj.data(), img.data(), 20));
    float p[6];
    External2Param(rec.T, p);
    // Holds pointers to the record and point arrays, so all of them must stay alive while the
    // evaluation function runs.
    Morva_SimplexCalData d = {img.data(), obj.data(), 20, &rec};
    // The simplex minimises the mean square, not its root. At the starting parameters it must
    // therefore reproduce before * before, which also ties the angle conversion to the matrix in
    // P.
    EXPECT_NEAR(OptimizeLinCalEvalFunc(p, &d), before * before, 1e-2 * before * before);
    ASSERT_EQ(Morva_OptimizeLinCalSimplex(&rec, img.data(), obj.data(), 20, 2000, 1e-12f),
              MORVA_OK);
    // At least halves the starting residue; the simplex is not held to the tight bounds of the
    // least-squares refinement.
    EXPECT_LT(rec.residue, 0.5f * before);
    EXPECT_EQ(Morva_OptimizeLinCalSimplex(&rec, img.data(), obj.data(), 0, 100, 1e-6f),
              MORVA_INVALID_ARGUMENT);
}

TEST(CalibFit, PseudoAffineMap) {
    const Morva_Point2f sq[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    float c[8];
    ASSERT_EQ(Morva_GetPseudoAffineTransform(sq, sq, c), MORVA_OK);
    // Mapping the unit square onto itself must give the identity: ones in entries 0 and 3, zeros
    // elsewhere.
    const float id[8] = {1, 0, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(c[i], id[i], 1e-6);
    // A known bilinear map comes back, and applies in place.
    const float g[8] = {1.2f, 0.1f, -0.2f, 0.9f, 30, 40, 0.001f, -0.002f};
    Morva_Point2f src[4] = {{10, 20}, {300, 15}, {280, 250}, {20, 230}}, dst[4];
    Morva_ApplyPseudoAffineTransform(src, g, dst, 4);
    ASSERT_EQ(Morva_GetPseudoAffineTransform(src, dst, c), MORVA_OK);
    // The tolerance mixes absolute and relative parts: about 0.041 for the entry 40, and about
    // 0.001 for the smallest ones. Applying the map below checks the combined effect of the
    // coefficients.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(c[i], g[i], 1e-3 * (1 + std::fabs(g[i])));
    // Source and destination are the same array, so each point's x and y must both be read before
    // either is overwritten.
    Morva_ApplyPseudoAffineTransform(src, c, src, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(src[i].x, dst[i].x, 1e-2);
        EXPECT_NEAR(src[i].y, dst[i].y, 1e-2);
    }
    // Four equal points give the same equations four times, so the system for the coefficients has
    // no unique solution.
    const Morva_Point2f same[4] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
    // Marker values that must survive, since a singular system may not write partial coefficients.
    float keep[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    EXPECT_EQ(Morva_GetPseudoAffineTransform(same, sq, keep), MORVA_SINGULAR_MATRIX);
    for (float v : keep) EXPECT_EQ(v, 5.0f);
}

}  // namespace
