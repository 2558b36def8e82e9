// Camera-to-display calibration against its peers: the bilinear fit against
// a direct 8 x 8 solve, the rigid fit against Eigen::umeyama, the affine fit
// against an Eigen least-squares solve and cv::estimateAffine3D, the fit of
// camera points with depth against umeyama, the panel-based fit on synthetic
// panel poses; statuses, refusals and the store after a reset.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

#include "engine/display_calibration.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/orbel.h"
#include "toolkit/algebra/rotation.h"

namespace {

using namespace orbel;

constexpr int32_t kUnwritten = 12345;

// Each test starts without a store and without a panel calibration.
class DisplayCalibrationTest : public ::testing::Test {
  protected:
    void SetUp() override { Forget(); }
    void TearDown() override {
        Forget();
        SetFirstPanelSourceForTesting(nullptr);
    }
    static void Forget() {
        ClearTransforms();
        std::free(pcd);
        pcd = nullptr;
    }
};

double MaxDiff(const float* a, const Eigen::Matrix4d& M) {
    double worst = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) worst = std::max(worst, std::fabs(a[4 * r + c] - M(r, c)));
    return worst;
}

std::vector<float> Flatten(const Eigen::Matrix3Xd& m) {
    std::vector<float> v;
    for (int i = 0; i < m.cols(); ++i)
        for (int k = 0; k < 3; ++k) v.push_back(static_cast<float>(m(k, i)));
    return v;
}

// A rigid display-from-camera transform: a turn of up to ~25 degrees and a
// shift of a few centimetres, as between a camera and a display of glasses.
Eigen::Matrix4d RigidTransform(std::mt19937* rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    const Eigen::Vector3d axis = Eigen::Vector3d(u(*rng), u(*rng), u(*rng)).normalized();
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.45 * u(*rng), axis).toRotationMatrix();
    M.block<3, 1>(0, 3) << 30 * u(*rng), 30 * u(*rng), 10 * u(*rng);
    return M;
}

// Camera-side points in front of the camera, millimetres.
Eigen::Matrix3Xd CameraPoints(int n, std::mt19937* rng) {
    std::uniform_real_distribution<double> xy(-250, 250), z(300, 900);
    Eigen::Matrix3Xd p(3, n);
    for (int i = 0; i < n; ++i) p.col(i) << xy(*rng), xy(*rng), z(*rng);
    return p;
}

Eigen::Matrix3Xd Apply(const Eigen::Matrix4d& M, const Eigen::Matrix3Xd& p) {
    return (M.block<3, 3>(0, 0) * p).colwise() + M.block<3, 1>(0, 3);
}

Eigen::Matrix3Xd WithNoise(Eigen::Matrix3Xd p, double sigma, std::mt19937* rng) {
    std::normal_distribution<double> g(0, sigma);
    for (int i = 0; i < p.cols(); ++i) p.col(i) += Eigen::Vector3d(g(*rng), g(*rng), g(*rng));
    return p;
}

Eigen::Matrix3Xd DropColumn(const Eigen::Matrix3Xd& p, int drop) {
    Eigen::Matrix3Xd q(3, p.cols() - 1);
    for (int i = 0, j = 0; i < p.cols(); ++i)
        if (i != drop) q.col(j++) = p.col(i);
    return q;
}

// The least-squares affine 3 x 4 map by Eigen's QR solve.
Eigen::Matrix4d AffineLeastSquares(const Eigen::Matrix3Xd& src, const Eigen::Matrix3Xd& dst) {
    Eigen::MatrixXd A(src.cols(), 4);
    A.leftCols(3) = src.transpose();
    A.col(3).setOnes();
    const Eigen::MatrixXd X = A.colPivHouseholderQr().solve(dst.transpose());  // 4 x 3
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.topRows(3) = X.transpose();
    return M;
}

// ---------------------------------------------------------------- kind 2

// The bilinear model's coefficients by a direct 8 x 8 solve in double.
Eigen::Matrix<double, 8, 1> BilinearBySolve(const float cam[8], const float disp[8]) {
    Eigen::Matrix<double, 8, 8> A = Eigen::Matrix<double, 8, 8>::Zero();
    Eigen::Matrix<double, 8, 1> b;
    for (int i = 0; i < 4; ++i) {
        const double x = cam[2 * i], y = cam[2 * i + 1];
        A.row(2 * i) << x, y, 0, 0, 1, 0, x * y, 0;
        A.row(2 * i + 1) << 0, 0, x, y, 0, 1, 0, x * y;
        b(2 * i) = disp[2 * i];
        b(2 * i + 1) = disp[2 * i + 1];
    }
    return A.fullPivLu().solve(b);
}

TEST_F(DisplayCalibrationTest, BilinearFitMatchesDirectSolve) {
    struct Case {
        float cam[8];
        float disp[8];
    } cases[] = {
        {{0, 0, 1, 0, 0, 1, 1, 1}, {10, 10, 20, 10, 10, 20, 20, 20}},
        // A display quadrilateral that is no parallelogram: the x y terms work.
        {{100, 80, 540, 90, 110, 400, 530, 390}, {12, 9, 610, 30, 40, 455, 590, 470}},
        {{-1, -1, 1, -1, -1, 1, 1, 1}, {0.2f, 0.1f, 0.9f, 0.15f, 0.1f, 0.8f, 1.0f, 0.95f}},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Forget();
        int32_t status = kUnwritten;
        ASSERT_EQ(orbel_calibrate(c.cam, c.disp, 4, 2, &status), 0);
        EXPECT_EQ(status, 1);
        const Eigen::Matrix<double, 8, 1> k = BilinearBySolve(c.cam, c.disp);
        // Points inside and around the camera quadrilateral.
        std::uniform_real_distribution<float> t(-0.2f, 1.2f);
        std::vector<float> pts, mapped(40);
        for (int i = 0; i < 20; ++i) {
            const float a = t(rng), b = t(rng);
            pts.push_back(c.cam[0] + a * (c.cam[2] - c.cam[0]) + b * (c.cam[4] - c.cam[0]));
            pts.push_back(c.cam[1] + a * (c.cam[3] - c.cam[1]) + b * (c.cam[5] - c.cam[1]));
        }
        orbel_true_ar(pts.data(), mapped.data(), 20, 2);
        for (int i = 0; i < 20; ++i) {
            const double x = pts[2 * i], y = pts[2 * i + 1];
            const double ex = k(0) * x + k(1) * y + k(4) + k(6) * x * y;
            const double ey = k(2) * x + k(3) * y + k(5) + k(7) * x * y;
            const double scale = 1e-4 * (1 + std::fabs(ex) + std::fabs(ey));
            EXPECT_NEAR(mapped[2 * i], ex, scale) << i;
            EXPECT_NEAR(mapped[2 * i + 1], ey, scale) << i;
        }
        // The four pairs themselves map exactly.
        float back[8];
        orbel_true_ar(c.cam, back, 4, 2);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(back[i], c.disp[i], 1e-3f * (1 + std::fabs(c.disp[i])));
    }
    // The example of the unit square: the centre maps to the centre.
    const float centre[2] = {0.5f, 0.5f};
    float out[2];
    Forget();
    int32_t status = 0;
    ASSERT_EQ(orbel_calibrate(cases[0].cam, cases[0].disp, 4, 2, &status), 0);
    orbel_true_ar(centre, out, 1, 2);
    EXPECT_FLOAT_EQ(out[0], 15);
    EXPECT_FLOAT_EQ(out[1], 15);
}

TEST_F(DisplayCalibrationTest, OffsetUpdateMovesOnePairExactly) {
    const float cam[8] = {0, 0, 10, 0, 0, 10, 10, 10};
    const float disp[8] = {1, 2, 21, 3, 2, 22, 23, 24};
    int32_t status = 0;
    ASSERT_EQ(orbel_calibrate(cam, disp, 4, 2, &status), 0);
    const float camera[2] = {4, 7}, display[2] = {100, -50};
    Update_Offset_Transform_2D(camera, display);
    float out[2];
    orbel_true_ar(camera, out, 1, 2);
    EXPECT_NEAR(out[0], 100, 1e-4);
    EXPECT_NEAR(out[1], -50, 1e-4);
}

// ---------------------------------------------------------------- kind 5

// Twenty pairs of a rigid transform with sensor noise and one gross outlier:
// the trimmed fit agrees with umeyama over the inliers, not with umeyama
// over all pairs.
TEST_F(DisplayCalibrationTest, RigidFitMatchesUmeyamaWithoutTheOutlier) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        Forget();
        std::mt19937 rng(seed);
        const Eigen::Matrix4d truth = RigidTransform(&rng);
        const Eigen::Matrix3Xd cam = CameraPoints(20, &rng);
        Eigen::Matrix3Xd disp = WithNoise(Apply(truth, cam), 0.5, &rng);
        const int outlier = static_cast<int>(seed % 20);
        disp.col(outlier) += Eigen::Vector3d(150, -120, 90);

        const std::vector<float> c = Flatten(cam), d = Flatten(disp);
        int32_t status = kUnwritten;
        ASSERT_EQ(orbel_calibrate(c.data(), d.data(), 20, 5, &status), 0);
        ASSERT_EQ(status, 1);
        float T[16];
        ASSERT_EQ(orbel_get_normal_transformation(T), 0);

        const Eigen::Matrix4d inliers =
            Eigen::umeyama(DropColumn(cam, outlier), DropColumn(disp, outlier), false);
        const Eigen::Matrix4d all = Eigen::umeyama(cam, disp, false);
        const double to_inliers = MaxDiff(T, inliers), to_all = MaxDiff(T, all);
        EXPECT_LT(to_inliers, 0.01) << seed;  // mm, and unitless for the rotation
        EXPECT_GT(to_all, 3 * to_inliers) << seed;
        // Rigid: an orthonormal block.
        Eigen::Matrix3d R;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) R(r, k) = T[4 * r + k];
        EXPECT_NEAR((R * R.transpose() - Eigen::Matrix3d::Identity()).norm(), 0, 1e-4) << seed;
        EXPECT_NEAR(R.determinant(), 1, 1e-4) << seed;
        EXPECT_FLOAT_EQ(T[12], 0);
        EXPECT_FLOAT_EQ(T[15], 1);
    }
}

// Without noise the refined rigid fit is umeyama's to rounding.
TEST_F(DisplayCalibrationTest, NoiseFreeRigidFitIsExact) {
    std::mt19937 rng(11);
    const Eigen::Matrix4d truth = RigidTransform(&rng);
    const Eigen::Matrix3Xd cam = CameraPoints(12, &rng);
    const Eigen::Matrix3Xd disp = Apply(truth, cam);
    const std::vector<float> c = Flatten(cam), d = Flatten(disp);
    ASSERT_EQ(Get_Camera_to_Display_Transform_3D(c.data(), d.data(), 12, 1, 6), 0);
    float T[16];
    ASSERT_EQ(CopyNormalCalibrationMatrix(T), 0);
    EXPECT_LT(MaxDiff(T, Eigen::umeyama(cam, disp, false)), 2e-3);
}

// ---------------------------------------------------------------- kind 6

TEST_F(DisplayCalibrationTest, AffineFitMatchesLeastSquaresAndOpenCV) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::Matrix4d truth = RigidTransform(&rng);
    // Shear and unequal scales: a map no rigid fit can take.
    Eigen::Matrix3d S;
    S << 1.1, 0.08, 0, -0.05, 0.93, 0.04, 0.02, 0, 1.05;
    truth.block<3, 3>(0, 0) = truth.block<3, 3>(0, 0) * S;
    const Eigen::Matrix3Xd cam = CameraPoints(20, &rng);

    // Noise-free: both peers recover the map exactly.
    {
        const Eigen::Matrix3Xd disp = Apply(truth, cam);
        const std::vector<float> c = Flatten(cam), d = Flatten(disp);
        int32_t status = kUnwritten;
        ASSERT_EQ(orbel_calibrate(c.data(), d.data(), 20, 6, &status), 0);
        ASSERT_EQ(status, 1);
        float T[16];
        ASSERT_EQ(orbel_get_normal_transformation(T), 0);
        EXPECT_LT(MaxDiff(T, AffineLeastSquares(cam, disp)), 2e-3);

        std::vector<cv::Point3f> from, to;
        for (int i = 0; i < 20; ++i) {
            from.emplace_back(c[3 * i], c[3 * i + 1], c[3 * i + 2]);
            to.emplace_back(d[3 * i], d[3 * i + 1], d[3 * i + 2]);
        }
        cv::Mat cvA;
        std::vector<uchar> inl;
        ASSERT_TRUE(cv::estimateAffine3D(from, to, cvA, inl, 1.0, 0.999) > 0);
        Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 4; ++k) M(r, k) = cvA.at<double>(r, k);
        EXPECT_LT(MaxDiff(T, M), 5e-3);
    }
    // Noise and one outlier: the trimmed fit is the least-squares map of the
    // inliers.
    {
        Forget();
        Eigen::Matrix3Xd disp = WithNoise(Apply(truth, cam), 0.5, &rng);
        disp.col(7) += Eigen::Vector3d(-90, 160, 120);
        const std::vector<float> c = Flatten(cam), d = Flatten(disp);
        int32_t status = kUnwritten;
        ASSERT_EQ(orbel_calibrate(c.data(), d.data(), 20, 6, &status), 0);
        ASSERT_EQ(status, 1);
        float T[16];
        ASSERT_EQ(orbel_get_normal_transformation(T), 0);
        const double to_inliers =
            MaxDiff(T, AffineLeastSquares(DropColumn(cam, 7), DropColumn(disp, 7)));
        const double to_all = MaxDiff(T, AffineLeastSquares(cam, disp));
        EXPECT_LT(to_inliers, 0.01);
        EXPECT_GT(to_all, 3 * to_inliers);
    }
}

// ---------------------------------------------------------------- kind 3

// Camera points as (x, y, depth) of the point (x z, y z, z): the fit is the
// rigid map of those points, and orbel_true_ar maps through it.
TEST_F(DisplayCalibrationTest, CameraWithDepthFitMatchesUmeyama) {
    std::mt19937 rng(9);
    const Eigen::Matrix4d truth = RigidTransform(&rng);
    const Eigen::Matrix3Xd P = CameraPoints(15, &rng);
    const Eigen::Matrix3Xd disp = WithNoise(Apply(truth, P), 0.2, &rng);
    std::vector<float> c;
    for (int i = 0; i < 15; ++i) {
        const double z = P(2, i);
        c.insert(c.end(), {static_cast<float>(P(0, i) / z), static_cast<float>(P(1, i) / z),
                           static_cast<float>(z)});
    }
    const std::vector<float> d = Flatten(disp);
    int32_t status = kUnwritten;
    ASSERT_EQ(orbel_calibrate(c.data(), d.data(), 15, 3, &status), 0);
    ASSERT_EQ(status, 1);
    // The normal fit is another one.
    float T[16];
    EXPECT_EQ(orbel_get_normal_transformation(T), 1);

    const Eigen::Matrix4d peer = Eigen::umeyama(P, disp, false);
    std::vector<float> mapped(c.size());
    orbel_true_ar(c.data(), mapped.data(), 15, 3);
    const Eigen::Matrix3Xd expect = Apply(peer, P);
    for (int i = 0; i < 15; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(mapped[3 * i + k], expect(k, i), 0.01) << i;
}

// ---------------------------------------------------------------- kind 4

// A panel pose as orbel_calibrate takes it: centre, width, height, {w, x, y, z}.
std::vector<float> Pose(const Eigen::Vector3d& centre, double w, double h,
                        const Eigen::Quaterniond& q) {
    return {static_cast<float>(centre.x()), static_cast<float>(centre.y()),
            static_cast<float>(centre.z()), static_cast<float>(w),
            static_cast<float>(h),          static_cast<float>(q.w()),
            static_cast<float>(q.x()),      static_cast<float>(q.y()),
            static_cast<float>(q.z())};
}

int panel_source_result = 0;
int FakeFirstPanel(PanelSource* out) {
    if (panel_source_result != 0) return panel_source_result;
    std::memset(out, 0, sizeof(*out));
    out->flags = PANEL_DETECTED;
    out->size_x = 180;
    out->size_y = 120;
    for (int i = 0; i < 4; ++i) out->pose.T[5 * i] = 1;
    out->pose.T[11] = 500;
    return 0;
}

// Two pose pairs related by one rigid transform: the first asks for
// another pose, the second completes the fit, which is that transform.
TEST_F(DisplayCalibrationTest, PanelPosePairsGiveTheirTransform) {
    SetFirstPanelSourceForTesting(FakeFirstPanel);
    panel_source_result = 0;
    std::mt19937 rng(21);
    const Eigen::Matrix4d G = RigidTransform(&rng);
    const Eigen::Quaterniond qG(Eigen::Matrix3d(G.block<3, 3>(0, 0)));
    const struct {
        Eigen::Vector3d centre;
        Eigen::Quaterniond q;
    } poses[2] = {
        {{-40, 20, 450}, Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()))},
        {{60, -30, 600},
         Eigen::Quaterniond(Eigen::AngleAxisd(-0.5, Eigen::Vector3d(1, 1, 0).normalized()))},
    };
    Eigen::Matrix3Xd all_cam(3, 8), all_disp(3, 8);
    for (int k = 0; k < 2; ++k) {
        const Eigen::Vector3d dc = (G * poses[k].centre.homogeneous()).head<3>();
        const std::vector<float> cam = Pose(poses[k].centre, 180, 120, poses[k].q);
        const std::vector<float> disp = Pose(dc, 180, 120, qG * poses[k].q);
        int32_t status = kUnwritten;
        ASSERT_EQ(orbel_calibrate(cam.data(), disp.data(), 1, 4, &status), 0);
        EXPECT_EQ(status, k == 0 ? 0 : 1) << k;
        float T[16];
        EXPECT_EQ(orbel_get_panel_transformation(T), k == 0 ? 1 : 0) << k;
        // The corners as the peer sees them.
        float cc[12], dd[12];
        const Morva_Point3f c0 = {cam[0], cam[1], cam[2]}, d0 = {disp[0], disp[1], disp[2]};
        const Morva_Quatf q0 = {cam[5], cam[6], cam[7], cam[8]},
                          q1 = {disp[5], disp[6], disp[7], disp[8]};
        Morva_center2ptsf(&c0, &cam[3], &q0, cc);
        Morva_center2ptsf(&d0, &disp[3], &q1, dd);
        for (int i = 0; i < 4; ++i) {
            all_cam.col(4 * k + i) << cc[3 * i], cc[3 * i + 1], cc[3 * i + 2];
            all_disp.col(4 * k + i) << dd[3 * i], dd[3 * i + 1], dd[3 * i + 2];
        }
    }
    float T[16];
    ASSERT_EQ(orbel_get_panel_transformation(T), 0);
    EXPECT_LT(MaxDiff(T, G), 1e-3);
    EXPECT_LT(MaxDiff(T, Eigen::umeyama(all_cam, all_disp, false)), 1e-3);
    EXPECT_EQ(pcd, nullptr);  // a completed fit drops the accumulator
    // The next pair starts a new calibration; the completed one stays.
    const std::vector<float> p = Pose({0, 0, 500}, 180, 120, Eigen::Quaterniond::Identity());
    int32_t status = kUnwritten;
    ASSERT_EQ(orbel_calibrate(p.data(), p.data(), 1, 4, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(orbel_get_panel_transformation(T), 0);
}

TEST_F(DisplayCalibrationTest, PanelCornersFollowThePose) {
    PanelSource panel;
    std::memset(&panel, 0, sizeof(panel));
    panel.size_x = 200;
    panel.size_y = 100;
    // A quarter turn about z and a shift: (x, y, 0) -> (-y + 10, x + 20, 300).
    const float T[16] = {0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 300, 0, 0, 0, 1};
    std::memcpy(panel.pose.T, T, sizeof(T));
    float corners[12], w = 0, h = 0;
    ASSERT_EQ(GetPanelCorners(&panel, corners, &w, &h), 0);
    const float expect[12] = {-90, 20, 300, -90, 220, 300, 10, 220, 300, 10, 20, 300};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(corners[i], expect[i]) << i;
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
    // A point at infinity.
    panel.pose.T[15] = 0;
    ASSERT_EQ(GetPanelCorners(&panel, corners, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(corners[9], 0);
    EXPECT_FLOAT_EQ(corners[11], 0);
    EXPECT_EQ(GetPanelCorners(nullptr, corners, &w, &h), -1);
    EXPECT_EQ(GetPanelCorners(&panel, nullptr, &w, &h), -1);
}

// The panel fit's statuses reach the host.
TEST_F(DisplayCalibrationTest, PanelStatuses) {
    SetFirstPanelSourceForTesting(FakeFirstPanel);
    const std::vector<float> p = Pose({0, 0, 500}, 180, 120, Eigen::Quaterniond::Identity());
    struct Row {
        int source;  // what the panel source reports
        int32_t status;
    } rows[] = {{kPanelNoFrame, kPanelNoFrame}, {kPanelNotDetected, kPanelNotDetected}, {0, 0}};
    for (const Row& r : rows) {
        Forget();
        panel_source_result = r.source;
        int32_t status = kUnwritten;
        EXPECT_EQ(orbel_calibrate(p.data(), p.data(), 1, 4, &status), 0);
        EXPECT_EQ(status, r.status) << r.source;
        EXPECT_EQ(pcd != nullptr, r.source == 0) << r.source;
    }
    // A full accumulator refuses the pose and keeps what it holds.
    panel_source_result = 0;
    ASSERT_NE(pcd, nullptr);
    pcd->count = kPanelCalibrationPoints - 2;
    int32_t status = kUnwritten;
    EXPECT_EQ(orbel_calibrate(p.data(), p.data(), 1, 4, &status), 0);
    EXPECT_EQ(status, kPanelAccumulatorFull);
    EXPECT_EQ(pcd->count, kPanelCalibrationPoints - 2);
    // The engine's own source without a panel frame.
    SetFirstPanelSourceForTesting(nullptr);
    Forget();
    EXPECT_EQ(orbel_calibrate(p.data(), p.data(), 1, 4, &status), 0);
    EXPECT_EQ(status, kPanelNoFrame);
}

// ------------------------------------------------------ refusals, statuses

TEST_F(DisplayCalibrationTest, RefusalsAndStatuses) {
    std::mt19937 rng(3);
    const Eigen::Matrix4d truth = RigidTransform(&rng);
    const Eigen::Matrix3Xd P = CameraPoints(8, &rng);
    const std::vector<float> cam = Flatten(P), disp = Flatten(Apply(truth, P));
    const float nan = std::nanf("");
    std::vector<float> cam_nan = cam;
    cam_nan[4] = nan;
    const float square[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    const float line[8] = {0, 0, 1, 1, 2, 2, 3, 3};  // collinear: no bilinear map
    const float pose[9] = {0, 0, 500, 100, 100, 1, 0, 0, 0};
    const float no_turn[9] = {0, 0, 500, 100, 100, 0, 0, 0, 0};  // a zero quaternion

    struct Row {
        const char* what;
        const float* camera;
        const float* display;
        int32_t count, kind;
        bool with_status;
        int32_t result, status;
    } rows[] = {
        {"no status", cam.data(), disp.data(), 8, 5, false, 1, kUnwritten},
        {"no status, kind 4", pose, pose, 1, 4, false, 1, kUnwritten},
        {"kind 2 no camera", nullptr, square, 4, 2, true, 0, -100},
        {"kind 3 no display", cam.data(), nullptr, 8, 3, true, 0, -100},
        {"kind 4 no pose", nullptr, pose, 1, 4, true, 0, -100},
        {"kind 5 no camera", nullptr, disp.data(), 8, 5, true, 0, -100},
        {"kind 6 no display", cam.data(), nullptr, 8, 6, true, 0, -100},
        {"kind 4 two poses", pose, pose, 2, 4, true, 0, -200},
        {"kind 4 no pose count", pose, pose, 0, 4, true, 0, -200},
        {"kind 4 zero quaternion", no_turn, pose, 1, 4, true, 0, 1026},
        {"kind 2 three pairs", square, square, 3, 2, true, 0, 1026},
        {"kind 2 collinear", line, square, 4, 2, true, 0, 1025},
        {"kind 3 five pairs", cam.data(), disp.data(), 5, 3, true, 0, 1026},
        {"kind 5 five pairs", cam.data(), disp.data(), 5, 5, true, 0, 1026},
        {"kind 6 negative count", cam.data(), disp.data(), -3, 6, true, 0, 1026},
        {"kind 5 huge count", cam.data(), disp.data(), INT32_MAX, 5, true, 0, 1026},
        {"kind 6 not a number", cam_nan.data(), disp.data(), 8, 6, true, 0, 1026},
        {"kind 3 not a number", cam_nan.data(), disp.data(), 8, 3, true, 0, 1026},
        {"kind 0", cam.data(), disp.data(), 8, 0, true, 0, kUnwritten},
        {"kind 1", cam.data(), disp.data(), 8, 1, true, 0, kUnwritten},
        {"kind 7", cam.data(), disp.data(), 8, 7, true, 0, kUnwritten},
        {"kind 7 no pointers", nullptr, nullptr, 8, 7, false, 0, kUnwritten},
    };
    for (const Row& r : rows) {
        Forget();
        int32_t status = kUnwritten;
        EXPECT_EQ(orbel_calibrate(r.camera, r.display, r.count, r.kind,
                                  r.with_status ? &status : nullptr),
                  r.result)
            << r.what;
        EXPECT_EQ(status, r.status) << r.what;
        // Nothing was calibrated: queries refuse and mappings copy.
        float T[16];
        EXPECT_EQ(orbel_get_normal_transformation(T), 1) << r.what;
        EXPECT_EQ(orbel_get_panel_transformation(T), 1) << r.what;
        const float in[3] = {3, 4, 5};
        float out[3] = {0, 0, 0};
        orbel_true_ar(in, out, 1, 2);
        EXPECT_TRUE(out[0] == 3 && out[1] == 4) << r.what;
        orbel_true_ar(in, out, 1, 3);
        EXPECT_TRUE(out[0] == 3 && out[1] == 4 && out[2] == 5) << r.what;
    }
    float T[16];
    EXPECT_EQ(orbel_get_normal_transformation(nullptr), 1);
    EXPECT_EQ(orbel_get_panel_transformation(nullptr), 1);
    // Mapping with missing arrays or no points writes nothing.
    float out[3] = {7, 7, 7};
    orbel_true_ar(nullptr, out, 1, 2);
    orbel_true_ar(cam.data(), out, 0, 3);
    orbel_true_ar(cam.data(), out, -1, 3);
    orbel_true_ar(cam.data(), nullptr, 1, 3);
    orbel_true_ar(cam.data(), out, 1, 5);
    EXPECT_TRUE(out[0] == 7 && out[1] == 7 && out[2] == 7);
    (void)T;
}

// A degenerate set after a good calibration leaves the good one in force.
TEST_F(DisplayCalibrationTest, FailedFitKeepsTheEarlierCalibration) {
    std::mt19937 rng(17);
    const Eigen::Matrix4d truth = RigidTransform(&rng);
    const Eigen::Matrix3Xd P = CameraPoints(10, &rng);
    const std::vector<float> cam = Flatten(P), disp = Flatten(Apply(truth, P));
    int32_t status = kUnwritten;
    ASSERT_EQ(orbel_calibrate(cam.data(), disp.data(), 10, 6, &status), 0);
    ASSERT_EQ(status, 1);
    float before[16];
    ASSERT_EQ(orbel_get_normal_transformation(before), 0);
    // Camera points on one line: the affine block is singular.
    std::vector<float> line(30, 0.0f);
    for (int i = 0; i < 10; ++i) line[3 * i] = 10.0f * i;
    status = kUnwritten;
    ASSERT_EQ(orbel_calibrate(line.data(), disp.data(), 10, 6, &status), 0);
    EXPECT_NE(status, 1);
    EXPECT_GT(status, 1);
    float after[16];
    ASSERT_EQ(orbel_get_normal_transformation(after), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(after[i], before[i]) << i;

    // The same for the 2D fit.
    const float square[8] = {0, 0, 1, 0, 0, 1, 1, 1}, target[8] = {0, 0, 2, 0, 0, 2, 2, 2};
    const float line2[8] = {0, 0, 1, 1, 2, 2, 3, 3};
    ASSERT_EQ(orbel_calibrate(square, target, 4, 2, &status), 0);
    ASSERT_EQ(status, 1);
    ASSERT_EQ(orbel_calibrate(line2, target, 4, 2, &status), 0);
    EXPECT_EQ(status, 1025);
    const float in[2] = {0.5f, 0.25f};
    float out[2];
    orbel_true_ar(in, out, 1, 2);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
}

// A transform that cannot be inverted is refused and changes nothing.
TEST_F(DisplayCalibrationTest, TrimmingRefusesASingularFit) {
    Morva_LinCal fit;
    Morva_ResetCalibration(&fit, nullptr);
    fit.T[0] = fit.T[5] = 1;  // the z row is missing
    fit.T[15] = 1;
    float a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    const std::vector<float> a0(a, a + 9), b0(b, b + 9);
    float spread = -7;
    int32_t kept = -7;
    EXPECT_EQ(TrimCalibrationPoints(a, &fit, b, 3, &spread, &kept), 1025);
    EXPECT_EQ(spread, -7);
    EXPECT_EQ(kept, -7);
    EXPECT_EQ(std::vector<float>(a, a + 9), a0);
    EXPECT_EQ(std::vector<float>(b, b + 9), b0);
    fit.T[3] = std::nanf("");
    fit.T[10] = 1;
    EXPECT_EQ(TrimCalibrationPoints(a, &fit, b, 3, &spread, &kept), 1026);
    EXPECT_EQ(TrimCalibrationPoints(a, &fit, b, 0, &spread, &kept), 1026);
}

// The trimming keeps the pairs within two spreads of the mean distance, in
// order, against the distances worked out by hand.
TEST_F(DisplayCalibrationTest, TrimmingKeepsPairsWithinTwoSpreads) {
    Morva_LinCal fit;
    Morva_ResetCalibration(&fit, nullptr);
    for (int i = 0; i < 4; ++i) fit.T[5 * i] = 1;
    fit.T[3] = 10;  // display = camera + (10, 0, 0)
    // Distances 0, 1, 0, 2, 0, 0, 0, 9: mean 1.5, spread 2 -> limit 5.5.
    const float err[8] = {0, 1, 0, 2, 0, 0, 0, 9};
    std::vector<float> a, b;
    for (int i = 0; i < 8; ++i) {
        a.insert(a.end(), {float(i), float(2 * i), 100.0f});
        b.insert(b.end(), {float(i) + 10, float(2 * i) + err[i], 100.0f});
    }
    float spread = 0;
    int32_t kept = 0;
    ASSERT_EQ(TrimCalibrationPoints(a.data(), &fit, b.data(), 8, &spread, &kept), 0);
    EXPECT_FLOAT_EQ(spread, 2.0f);
    EXPECT_EQ(kept, 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(a[3 * i], float(i)) << i;  // order kept, the last dropped
}

// The reset discards the store; an unfinished panel calibration survives.
TEST_F(DisplayCalibrationTest, ResetDiscardsTheStore) {
    ASSERT_EQ(orbel_init(), 0);
    SetFirstPanelSourceForTesting(FakeFirstPanel);
    panel_source_result = 0;
    std::mt19937 rng(8);
    const Eigen::Matrix4d truth = RigidTransform(&rng);
    const Eigen::Matrix3Xd P = CameraPoints(10, &rng);
    const std::vector<float> cam = Flatten(P), disp = Flatten(Apply(truth, P));
    const float square[8] = {0, 0, 1, 0, 0, 1, 1, 1}, target[8] = {5, 5, 7, 5, 5, 7, 7, 7};
    const std::vector<float> p1 = Pose({0, 0, 500}, 180, 120, Eigen::Quaterniond::Identity());
    const std::vector<float> p2 =
        Pose({30, 10, 600}, 180, 120,
             Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY())));
    int32_t status = 0;
    ASSERT_EQ(orbel_calibrate(cam.data(), disp.data(), 10, 5, &status), 0);
    ASSERT_EQ(orbel_calibrate(square, target, 4, 2, &status), 0);
    ASSERT_EQ(orbel_calibrate(cam.data(), disp.data(), 10, 3, &status), 0);
    ASSERT_EQ(orbel_calibrate(p1.data(), p1.data(), 1, 4, &status), 0);
    ASSERT_EQ(orbel_calibrate(p2.data(), p2.data(), 1, 4, &status), 0);
    ASSERT_EQ(status, 1);
    ASSERT_EQ(orbel_calibrate(p1.data(), p1.data(), 1, 4, &status), 0);  // one more started
    float T[16];
    ASSERT_EQ(orbel_get_normal_transformation(T), 0);
    ASSERT_EQ(orbel_get_panel_transformation(T), 0);

    ASSERT_EQ(orbel_init(), 0);  // a second call resets
    EXPECT_EQ(orbel_get_normal_transformation(T), 1);
    EXPECT_EQ(orbel_get_panel_transformation(T), 1);
    const float in[3] = {0.5f, 0.5f, 2.0f};
    float out[3];
    orbel_true_ar(in, out, 1, 2);
    EXPECT_TRUE(out[0] == 0.5f && out[1] == 0.5f);
    orbel_true_ar(in, out, 1, 3);
    EXPECT_TRUE(out[0] == 0.5f && out[1] == 0.5f && out[2] == 2.0f);
    ASSERT_NE(pcd, nullptr);
    EXPECT_EQ(pcd->count, 4);
    // The pose held over completes a calibration with the next one.
    ASSERT_EQ(orbel_calibrate(p2.data(), p2.data(), 1, 4, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(orbel_get_panel_transformation(T), 0);
    orbel_unload();
    EXPECT_EQ(orbel_get_panel_transformation(T), 1);
}

}  // namespace
