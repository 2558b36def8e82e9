// Calibration records on synthetic pinhole cameras: camera matrices from
// fields of view and pixel pitch, the lens model against cv::projectPoints,
// plane poses from homographies against the ground truth and
// cv::solvePnP (IPPE), the OpenGL matrices against the record's own
// projection, and the refusals that leave a record untouched.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "synthetic.h"
#include "toolkit/geometry/calibration.h"
#include "toolkit/geometry/homography.h"

using namespace orbel;
using geotest::Camera;
using geotest::Pose;

namespace {

// Each row goes through Morva_SetLinIntCal, which chooses between the fields of view and the pitch
// with focal length. The two matrix helpers are then called directly, because they treat a refusal
// differently: the setter hands back a zeroed K, while the helpers leave K as it was.
TEST(Calibration, CameraMatrixFromFieldOfViewOrPitch) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The angles {1.0, 0.7} give 320 / tan(0.5) = 585.76 and 240 / tan(0.35) = 657.48, too far
    // apart, so the second is taken. {1.0, 0.78} gives 585.76 and 583.86, close enough for their
    // mean, 584.81. The pitch rows expect 1000 * 2.8 / 1.4 = 2000 pixels.
    struct Case {
        const char* name;
        int32_t w, h;
        float pitch, focal;
        float fov[2];
        // False passes a null pointer instead of the array. Null, two zeros and a single angle of
        // 0.0005 must all end in the pitch branch, so one unusable angle discards the other as
        // well.
        bool has_fov;
        Morva_Error want;
        // Expected focal length in pixels. Rows that want an error hold 0 here, which is not
        // compared.
        float f;
    } cases[] = {
        {"fy wins outside the band", 640, 480, 0, 0, {1.0f, 0.7f}, true, 0, 657.48f},
        {"mean inside the band", 640, 480, 0, 0, {1.0f, 0.78f}, true, 0, 584.81f},
        {"zero fov takes pitch", 640, 480, 1.4f, 2.8f, {0, 0}, true, 0, 2000.0f},
        {"absent fov takes pitch", 640, 480, 1.4f, 2.8f, {0, 0}, false, 0, 2000.0f},
        {"pitch too small", 640, 480, 0.0005f, 2.8f, {0, 0}, false, MORVA_INVALID_ARGUMENT, 0},
        {"focal too small", 640, 480, 1.4f, 0.05f, {0, 0}, false, MORVA_INVALID_ARGUMENT, 0},
        {"NaN pitch", 640, 480, nan, 2.8f, {0, 0}, false, MORVA_INVALID_ARGUMENT, 0},
        {"NaN focal", 640, 480, 1.4f, nan, {0, 0}, false, MORVA_INVALID_ARGUMENT, 0},
        {"zero width", 0, 480, 1.4f, 2.8f, {0, 0}, false, MORVA_INVALID_ARGUMENT, 0},
        {"one small fov", 640, 480, 1.4f, 2.8f, {1.0f, 0.0005f}, true, 0, 2000.0f},
    };
    for (const Case& c : cases) {
        Morva_CalInt cal;
        // A non-zero fill makes any field that the setter forgets to write show up in the checks
        // below.
        std::memset(&cal, 0x5a, sizeof(cal));
        const Morva_Error err =
            Morva_SetLinIntCal(c.w, c.h, c.pitch, c.focal, c.has_fov ? c.fov : nullptr, &cal);
        EXPECT_EQ(err, c.want) << c.name;
        // The flags and both lens sets are checked before the branch on err, so a refused call has
        // to clear them too.
        EXPECT_EQ(cal.flags, 0) << c.name;
        for (float v : cal.lens1) EXPECT_EQ(v, 0.0f);
        for (float v : cal.lens2) EXPECT_EQ(v, 0.0f);
        if (err) {
            for (float v : cal.K) EXPECT_EQ(v, 0.0f) << c.name;  // zeroed, not written
            continue;
        }
        EXPECT_NEAR(cal.K[0], c.f, 0.01) << c.name;
        // Exact equality holds because a single focal length serves both axes, even in the first
        // row, where the two angles disagree.
        EXPECT_EQ(cal.K[4], cal.K[0]) << c.name;
        // The principal point is the middle of the image, (320, 240) for 640 x 480.
        EXPECT_EQ(cal.K[2], 0.5f * c.w);
        EXPECT_EQ(cal.K[5], 0.5f * c.h);
        EXPECT_EQ(cal.K[8], 1.0f);
        EXPECT_EQ(cal.K[1], 0.0f);
    }
    // K is untouched by a refused direct call.
    float K[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    // Null is an error for this helper, although the setter accepts it and falls back to the
    // pitch.
    EXPECT_EQ(SetKMatrixFromFOV(640, 480, nullptr, K), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(SetKMatrixFromPixFocal(640, 480, 0.0005f, 2.8f, K), MORVA_INVALID_ARGUMENT);
    for (float v : K) EXPECT_EQ(v, 9.0f);
}

// The correction functions return a displacement in pixels, so the test adds it to the undistorted
// projection and compares the sum with OpenCV's distorted one. The float and double versions run
// on the same points, the double one with a tighter tolerance.
TEST(Calibration, LensModelMatchesProjectPoints) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-1, 1);
    const double f = 600, cx = 320, cy = 240;
    for (int trial = 0; trial < 20; ++trial) {
        // With r^2 at most 0.5^2 + 0.4^2 = 0.41 for the points below, these ranges keep the radial
        // factor within about 9 per cent of 1, so the distortion stays mild.
        const double k1 = 0.2 * u(rng), k2 = 0.05 * u(rng), k3 = 0.01 * u(rng);
        const double p1 = 0.005 * u(rng), p2 = 0.005 * u(rng);
        Morva_CalInt cal = {};
        cal.flags = MORVA_CAL_LENS1;
        const float K[9] = {(float)f, 0, (float)cx, 0, (float)f, (float)cy, 0, 0, 1};
        std::memcpy(cal.K, K, sizeof(K));
        // Tangential terms of this model act in pixels.
        const float lens[8] = {(float)k1,       (float)k2,       (float)k3, 0,
                               (float)(f * p2), (float)(f * p1), 0,         0};
        // Slots 0 to 2 hold the radial terms. The tangential pair is in the opposite order to
        // OpenCV's: slot 4 carries p2 and slot 5 carries p1, each multiplied by f. Exchanging them
        // would bend x and y the wrong way.
        std::memcpy(cal.lens1, lens, sizeof(lens));
        Morva_CalIntd cald = {};
        cald.flags = cal.flags;
        // Copying from the float matrix loses nothing, as 600, 320 and 240 are exact in float. The
        // lens terms are not, so the double record gets its own array.
        for (int i = 0; i < 9; ++i) cald.K[i] = K[i];
        const double lensd[8] = {k1, k2, k3, 0, f * p2, f * p1, 0, 0};
        std::memcpy(cald.lens1, lensd, sizeof(lensd));

        std::vector<cv::Point3f> pts;
        // At depth 1 the coordinates are already the normalised ones. Offsets of 0.5 * 600 = 300
        // and 0.4 * 600 = 240 pixels about (320, 240) spread the points over nearly the whole 640
        // x 480 image.
        for (int i = 0; i < 50; ++i) pts.emplace_back(u(rng) * 0.5, u(rng) * 0.4, 1.0);
        std::vector<cv::Point2f> ideal, distorted;
        const cv::Matx33d Kc(f, 0, cx, 0, f, cy, 0, 0, 1);
        cv::projectPoints(pts, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), Kc, cv::noArray(), ideal);
        // OpenCV wants the coefficients as k1, k2, p1, p2, k3, with the third radial term last,
        // unlike the record's layout.
        cv::projectPoints(pts, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), Kc,
                          cv::Vec<double, 5>(k1, k2, p1, p2, k3), distorted);
        for (size_t i = 0; i < pts.size(); ++i) {
            float d[2];
            // The third argument selects the lens model. The input is the undistorted pixel, not a
            // normalised coordinate.
            Morva_NonLinearCorrectionf(&ideal[i].x, &cal, 1, d);
            EXPECT_NEAR(ideal[i].x + d[0], distorted[i].x, 2e-3);
            EXPECT_NEAR(ideal[i].y + d[1], distorted[i].y, 2e-3);
            const double p[2] = {ideal[i].x, ideal[i].y};
            double dd[2];
            Morva_NonLinearCorrectiond(p, &cald, 1, dd);
            EXPECT_NEAR(p[0] + dd[0], distorted[i].x, 1e-3);
            EXPECT_NEAR(p[1] + dd[1], distorted[i].y, 1e-3);
        }
    }
    // Model 2 reads its own coefficients; other model numbers write nothing.
    Morva_CalInt cal = {};
    const float K[9] = {500, 0, 100, 0, 500, 80, 0, 0, 1};
    std::memcpy(cal.K, K, sizeof(K));
    // The flags of this record stay 0, yet model 2 is evaluated below: the model argument decides
    // which coefficients are read, not the flags.
    cal.lens2[0] = 0.1f;
    const float px[2] = {350, 80};
    // The 7s show whether a call writes. Model 1 has all-zero coefficients here and must still
    // overwrite them with 0, whereas model 3 must leave them alone.
    float d[2] = {7, 7};
    Morva_NonLinearCorrectionf(px, &cal, 1, d);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[1], 0.0f);
    Morva_NonLinearCorrectionf(px, &cal, 2, d);
    // The pixel is 350 - 100 = 250 to the right of the principal point, so r^2 = 0.25 and the
    // shift is 0.1 * 0.25 * 250 = 6.25 pixels. It lies on the row of the principal point, hence no
    // shift in y.
    EXPECT_NEAR(d[0], 0.1 * 0.25 * 250, 1e-4);  // c0 r^2 dx, r = 250 / 500
    EXPECT_EQ(d[1], 0.0f);
    d[0] = d[1] = 7;
    Morva_NonLinearCorrectionf(px, &cal, 3, d);
    EXPECT_EQ(d[0], 7.0f);
}

// Each trial projects a planar grid, fits H to the pairs and turns H and K into a pose. That pose
// is compared with the true one and with OpenCV's, then checked through P, through -H and through
// the conversion back to a homography.
TEST(Calibration, PlanePosesFromHomographies) {
    std::mt19937 rng(22);
    Camera cam;
    cam.fy = cam.fx;
    float K[9];
    cam.KFloat(K);
    const std::vector<Morva_Point3f> grid = geotest::Grid(6, 5, 0.04f);
    std::vector<Morva_Point2f> plane;
    // Dropping z is valid for points on the plane z = 0, where the projection K [R | t] reduces to
    // K [r1 r2 t], a 3x3 homography from plane coordinates to pixels.
    for (const auto& p : grid) plane.push_back({p.x, p.y});
    double worst_r = 0, worst_t = 0, worst_ippe_r = 0;
    for (int trial = 0; trial < 100; ++trial) {
        const Pose pose = geotest::RandomPose(rng, 0.3, 1.5);
        const std::vector<Morva_Point2f> img = geotest::Project(cam, pose, grid);
        float H[9];
        ASSERT_EQ(Morva_GetHomography(&plane[0].x, &img[0].x, (int32_t)grid.size(), 0, H),
                  MORVA_OK);
        Morva_LinCal rec;
        Morva_ResetCalibration(&rec, nullptr);
        // These two marks are set after the reset and before the call, so that the checks below
        // can tell a preserved lens model from a cleared one.
        rec.cal.flags = 3;
        rec.cal.lens1[2] = 0.25f;
        ASSERT_EQ(Morva_Homography2LinCal(H, K, &rec), MORVA_OK);
        // A reset leaves the residue at 0, so -1 shows that the pose call wrote the field itself:
        // a homography alone carries no point pairs to measure an error on.
        EXPECT_EQ(rec.residue, -1.0f);
        EXPECT_EQ(rec.cal.flags, 3);  // lens models untouched
        EXPECT_EQ(rec.cal.lens1[2], 0.25f);
        cv::Matx33d R;
        // T is a row-major 4x4 matrix, so entry i of the 3x3 rotation sits at 4 * row + column; i
        // = 5, row 1 and column 2, is read from T[6]. The translation is the fourth column, at 3,
        // 7 and 11.
        for (int i = 0; i < 9; ++i) R.val[i] = rec.T[4 * (i / 3) + i % 3];
        const cv::Vec3d t(rec.T[3], rec.T[7], rec.T[11]);
        worst_r = std::max(worst_r, geotest::RotationError(R, pose.R()));
        // The translation error is relative to the camera distance, so near and far poses share
        // one bound. The worst values over the trials are tested after the loop.
        worst_t = std::max(worst_t, cv::norm(t - pose.t) / cv::norm(pose.t));

        cv::Vec3d rv, tv;
        // IPPE requires coplanar points, which the grid provides. It works from the point pairs
        // and not from H, so it is a reference independent of the homography fit.
        ASSERT_TRUE(cv::solvePnP(geotest::ToCv(grid), geotest::ToCv(img), cam.K(), cv::noArray(),
                                 rv, tv, false, cv::SOLVEPNP_IPPE));
        cv::Matx33d Ri;
        cv::Rodrigues(rv, Ri);
        worst_ippe_r = std::max(worst_ippe_r, geotest::RotationError(R, Ri));
        EXPECT_LT(cv::norm(t - tv) / cv::norm(tv), 5e-3);

        // P is K [R | t] with the fourth row (0 0 0 1).
        EXPECT_EQ(rec.P[15], 1.0f);
        std::vector<Morva_Point2f> back(grid.size());
        // With a dimension of 2 the points are read as pairs with z taken as 0, so the plane
        // coordinates can go straight through the 3x4 part of P.
        Morva_ApplyLinearCalibration(&plane[0].x, 2, rec.P, back.data(), (int32_t)grid.size());
        for (size_t i = 0; i < grid.size(); ++i) {
            EXPECT_NEAR(back[i].x, img[i].x, 0.3);
            EXPECT_NEAR(back[i].y, img[i].y, 0.3);
        }
        // -H gives the same pose.
        float Hn[9];
        // H and -H describe the same mapping, but dividing out K from -H would turn the
        // translation into -t and put the plane behind the camera. The pose call therefore has to
        // settle the sign itself.
        for (int i = 0; i < 9; ++i) Hn[i] = -H[i];
        Morva_LinCal neg = rec;
        ASSERT_EQ(Morva_Homography2LinCal(Hn, K, &neg), MORVA_OK);
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(neg.T[i], rec.T[i], 1e-5);
        // The record gives back H up to scale.
        float G[9];
        Morva_LinCal2Homography(&rec, G);
        // The fitted H has its last entry at 1, so G is divided by G[8] first. The tolerance grows
        // with the entry: for a value of 320 it is 2e-3 * 321, about 0.64.
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(G[i] / G[8], H[i], 2e-3 * (1 + std::fabs(H[i])));
    }
    EXPECT_LT(worst_r, 5e-3);
    EXPECT_LT(worst_t, 5e-3);
    EXPECT_LT(worst_ippe_r, 5e-3);
}

// Every row breaks one input and keeps the other usable, so the error code can be traced to that
// input. The OpenGL variant is then held to the same rule for its 32 floats.
TEST(Calibration, PoseRefusalsLeaveTheRecordUntouched) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float K[9] = {600, 0, 320, 0, 600, 240, 0, 0, 1};
    // H equals K, so K^-1 H is the identity: a plane facing the camera at distance 1. This is a
    // valid pose, which leaves K as the sole cause in the rows that use it with a bad K.
    const float H[9] = {600, 0, 320, 0, 600, 240, 0, 0, 1};
    // Entries 0, 3 and 6 form the first column. With length 0 it gives no direction for the first
    // rotation axis and no scale for the pose.
    const float zero_col[9] = {0, 1, 2, 0, 3, 4, 0, 5, 1};
    // The second row is twice the first and the third is zero, so the determinant is 0 while every
    // entry is finite. That separates MORVA_SINGULAR_MATRIX from the NaN rows.
    const float singular_K[9] = {600, 0, 320, 1200, 0, 640, 0, 0, 0};
    const float nan_K[9] = {nan, 0, 320, 0, 600, 240, 0, 0, 1};
    const float nan_H[9] = {nan, 0, 320, 0, 600, 240, 0, 0, 1};
    struct Case {
        const char* name;
        const float* H;
        const float* K;
        Morva_Error want;
    } cases[] = {
        {"zero first column", zero_col, K, MORVA_INVALID_ARGUMENT},
        {"singular K", H, singular_K, MORVA_SINGULAR_MATRIX},
        {"NaN K", H, nan_K, MORVA_INVALID_ARGUMENT},
        {"NaN H", nan_H, K, MORVA_INVALID_ARGUMENT},
        {"null H", nullptr, K, MORVA_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        Morva_LinCal rec;
        std::memset(&rec, 0x3c, sizeof(rec));
        Morva_LinCal before = rec;
        EXPECT_EQ(Morva_Homography2LinCal(c.H, c.K, &rec), c.want) << c.name;
        // A byte comparison covers every field at once, and it would also notice a partial write
        // made before the refusal.
        EXPECT_EQ(std::memcmp(&rec, &before, sizeof(rec)), 0) << c.name;
    }
    float gl[32];
    for (float& v : gl) v = 4.0f;
    // The pitch of 0.0005 is refused before any pose is computed; the next call has a usable pitch
    // and fails on the homography instead.
    EXPECT_EQ(Morva_Homography2OpenGL(H, 640, 480, 0.0005f, 2.8f, 0.1f, 10, gl),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_Homography2OpenGL(zero_col, 640, 480, 1.4f, 2.8f, 0.1f, 10, gl),
              MORVA_INVALID_ARGUMENT);
    for (float v : gl) EXPECT_EQ(v, 4.0f);
}

// Column-major 4x4 times a 4-vector.
cv::Vec4d ColMajor(const float* M, const cv::Vec4d& v) {
    cv::Vec4d o;
    for (int r = 0; r < 4; ++r) {
        o[r] = 0;
        // Entry (r, c) is at 4 * c + r, so a translation sits in M[12], M[13] and M[14]. The sum
        // runs in double, although the matrix is float.
        for (int c = 0; c < 4; ++c) o[r] += M[4 * c + r] * v[c];
    }
    return o;
}

// A point goes through the model-view matrix at gl + 16, then the projection matrix at gl, the
// division by w and the viewport mapping. The result must be the pixel that the record's own P
// gives.
TEST(Calibration, OpenGlMatricesAgreeWithTheProjection) {
    std::mt19937 rng(23);
    Camera cam;
    const int W = 640, Hh = 480;
    const float n = 0.05f, f = 20.0f;
    for (int trial = 0; trial < 50; ++trial) {
        const Pose pose = geotest::RandomPose(rng, 0.3, 1.5, 1.0);
        Morva_LinCal rec;
        // The reset must come first: the loop below writes the upper three rows of P and sets
        // P[15], and relies on P[12] to P[14] being 0 already.
        Morva_ResetCalibration(&rec, nullptr);
        cam.KFloat(rec.cal.K);
        pose.TFloat(rec.T);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                float s = 0;
                // P is built by hand as K times the upper three rows of T, so the reference does
                // not depend on a library call that composes them.
                for (int k = 0; k < 3; ++k) s += rec.cal.K[3 * r + k] * rec.T[4 * k + c];
                rec.P[4 * r + c] = s;
            }
        rec.P[15] = 1;
        float gl[32];
        Morva_LinCal2OpenGL(&rec, W, Hh, n, f, gl);
        const std::vector<Morva_Point3f> cloud = geotest::Cloud(rng, 30, 0.2f);
        std::vector<Morva_Point2f> px(cloud.size());
        Morva_ApplyLinearCalibration(&cloud[0].x, 3, rec.P, px.data(), (int32_t)cloud.size());
        for (size_t i = 0; i < cloud.size(); ++i) {
            const cv::Vec4d X(cloud[i].x, cloud[i].y, cloud[i].z, 1);
            const cv::Vec4d eye = ColMajor(gl + 16, X);
            EXPECT_LT(eye[2], 0);  // in front of an OpenGL camera
            const cv::Vec4d clip = ColMajor(gl, eye);
            const double xn = clip[0] / clip[3], yn = clip[1] / clip[3];
            // Normalised device coordinates run from -1 to 1, so xn = 0 lands on column 320. Image
            // rows count downwards, hence the reversed sign in y: yn = 1 is row 0 and yn = -1 is
            // row 480.
            EXPECT_NEAR((xn + 1) / 2 * W, px[i].x, 1e-2);
            EXPECT_NEAR((1 - yn) / 2 * Hh, px[i].y, 1e-2);
        }
    }
    // Near and far map to depths -1 and +1 at the centre of the view.
    Morva_LinCal rec;
    Morva_ResetCalibration(&rec, nullptr);
    const float K[9] = {500, 0, W / 2.0f, 0, 520, Hh / 2.0f, 0, 0, 1};
    std::memcpy(rec.cal.K, K, sizeof(K));
    // Indices 0, 5, 10 and 15 are the diagonal, which makes the pose the identity. P stays zero
    // from the reset, so correct matrices here must come from cal.K and T.
    for (int i = 0; i < 4; ++i) rec.T[5 * i] = 1;
    float gl[32];
    Morva_LinCal2OpenGL(&rec, W, Hh, n, f, gl);
    for (float z : {n, f}) {
        // The point lies on the optical axis and the principal point is the image centre, so x and
        // y have to come out as 0 and the depth is tested alone.
        const cv::Vec4d clip = ColMajor(gl, ColMajor(gl + 16, cv::Vec4d(0, 0, z, 1)));
        EXPECT_NEAR(clip[0] / clip[3], 0, 1e-6);
        EXPECT_NEAR(clip[1] / clip[3], 0, 1e-6);
        EXPECT_NEAR(clip[2] / clip[3], z == n ? -1 : 1, 1e-5);
    }
}

TEST(Calibration, HomographyToOpenGlMapsThePlaneLikeTheHomography) {
    std::mt19937 rng(25);
    Camera cam;
    // Morva_Homography2OpenGL takes no K; it works from the image size, pitch and focal length.
    // The camera must match what these give, 1000 * 2.8 / 1.4 = 2000 with the centre at (320,
    // 240), or the poses would not fit H.
    cam.fx = cam.fy = 2000;  // pitch 1.4, focal length 2.8
    cam.cx = 320, cam.cy = 240;
    const std::vector<Morva_Point3f> grid = geotest::Grid(5, 4, 0.05f);
    std::vector<Morva_Point2f> plane;
    for (const auto& p : grid) plane.push_back({p.x, p.y});
    for (int trial = 0; trial < 20; ++trial) {
        const Pose pose = geotest::RandomPose(rng, 1.0, 3.0);
        const std::vector<Morva_Point2f> img = geotest::Project(cam, pose, grid);
        float H[9];
        ASSERT_EQ(Morva_GetHomography(&plane[0].x, &img[0].x, (int32_t)grid.size(), 0, H),
                  MORVA_OK);
        float gl[32];
        ASSERT_EQ(Morva_Homography2OpenGL(H, 640, 480, 1.4f, 2.8f, 0.1f, 100.0f, gl), MORVA_OK);
        for (int k = 0; k < 10; ++k) {
            // Scaling x by 1.3 and y by 0.7 moves the samples off the pairs used for the fit while
            // keeping them on the plane.
            const float p[2] = {plane[k].x * 1.3f, plane[k].y * 0.7f};
            float q[2];
            Morva_ApplyHomography(p, H, q, 1, 0);
            const cv::Vec4d clip = ColMajor(gl, ColMajor(gl + 16, cv::Vec4d(p[0], p[1], 0, 1)));
            EXPECT_NEAR((clip[0] / clip[3] + 1) / 2 * 640, q[0], 0.05);
            EXPECT_NEAR((1 - clip[1] / clip[3]) / 2 * 480, q[1], 0.05);
            const double depth = clip[2] / clip[3];
            // Strict bounds mean that the plane point lies between the near distance 0.1 and the
            // far distance 100 and would not be clipped.
            EXPECT_GT(depth, -1.0);
            EXPECT_LT(depth, 1.0);
        }
    }
}

TEST(Calibration, ProjectionAndResiduesMatchProjectPoints) {
    std::mt19937 rng(24);
    Camera cam;
    const Pose pose = geotest::RandomPose(rng, 0.5, 1.0);
    Morva_LinCal rec;
    Morva_ResetCalibration(&rec, nullptr);
    cam.KFloat(rec.cal.K);
    pose.TFloat(rec.T);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 3; ++k) s += rec.cal.K[3 * r + k] * rec.T[4 * k + c];
            rec.P[4 * r + c] = s;
        }
    const std::vector<Morva_Point3f> cloud = geotest::Cloud(rng, 40, 0.2f);
    std::vector<cv::Point2f> ref;
    // The reference takes the pose's own rotation vector and translation, so it checks the
    // hand-built P as well as the library's projection.
    cv::projectPoints(geotest::ToCv(cloud), pose.r, pose.t, cam.K(), cv::noArray(), ref);
    std::vector<Morva_Point2f> px(cloud.size());
    Morva_ApplyLinearCalibration(&cloud[0].x, 3, rec.P, px.data(), (int32_t)cloud.size());
    for (size_t i = 0; i < cloud.size(); ++i) {
        EXPECT_NEAR(px[i].x, ref[i].x, 2e-3);
        EXPECT_NEAR(px[i].y, ref[i].y, 2e-3);
    }
    const int32_t n = (int32_t)cloud.size();
    EXPECT_LT(Morva_CalculateLinCalMeanSquaredResidue(&rec, cloud.data(), px.data(), n), 1e-8);
    // A shift of 3 pixels in one coordinate adds 9 to the sum of squares. Dividing by n shows that
    // the residue is a mean over points, not over coordinates.
    px[0].x += 3;
    EXPECT_NEAR(Morva_CalculateLinCalMeanSquaredResidue(&rec, cloud.data(), px.data(), n), 9.0 / n,
                1e-4);
    // The rigid map against OpenCV's transform of the same points.
    std::vector<Morva_Point3f> moved(cloud.size());
    Morva_Apply3Dto3DTransform(cloud.data(), &rec, moved.data(), n);
    const cv::Matx33d R = pose.R();
    for (size_t i = 0; i < cloud.size(); ++i) {
        const cv::Vec3d X = R * cv::Vec3d(cloud[i].x, cloud[i].y, cloud[i].z) + pose.t;
        EXPECT_NEAR(moved[i].x, X[0], 1e-5);
        EXPECT_NEAR(moved[i].z, X[2], 1e-5);
    }
    EXPECT_LT(Morva_CalculateMeanSquaredResidue3D(&rec, cloud.data(), moved.data(), n), 1e-10);
    // A count of 0 yields NaN rather than 0, so an empty set cannot pass for a perfect fit.
    EXPECT_TRUE(
        std::isnan(Morva_CalculateMeanSquaredResidue3D(&rec, cloud.data(), moved.data(), 0)));
}

TEST(Calibration, RecordConversions) {
    Morva_LinCal rec;
    // The bytes 0x7f make every 32-bit word a huge float, so a word that the reset misses fails
    // the scan below. The integer flags are scanned as a float too, which works because an integer
    // 0 has the same bits as 0.0f.
    std::memset(&rec, 0x7f, sizeof(rec));
    Morva_ResetCalibration(&rec, nullptr);
    const float* w = reinterpret_cast<const float*>(&rec);
    for (size_t i = 0; i < sizeof(rec) / sizeof(float); ++i) EXPECT_EQ(w[i], 0.0f);
    Morva_CalInt cal = {};
    cal.flags = 2;
    cal.K[0] = 123;
    cal.lens2[7] = -4;
    // Given a camera, the reset copies it whole, both lens sets included, and clears the rest of
    // the record.
    Morva_ResetCalibration(&rec, &cal);
    EXPECT_EQ(std::memcmp(&rec.cal, &cal, sizeof(cal)), 0);
    EXPECT_EQ(rec.residue, 0.0f);

    Morva_LinCald d;
    double* dv = reinterpret_cast<double*>(&d);
    // The 32 doubles fill P and then T, which relies on these being the first two members, one
    // after the other: P[i] becomes 0.5 * i and T[i] becomes 0.5 * (16 + i).
    for (int i = 0; i < 32; ++i) dv[i] = 0.5 * i;
    d.cal.flags = 3;
    for (int i = 0; i < 9; ++i) d.cal.K[i] = i + 0.25;
    // The values here are small integers, halves and quarters, exact in float as well, so the
    // narrowing can be tested with plain equality.
    for (int i = 0; i < 8; ++i) d.cal.lens1[i] = -i, d.cal.lens2[i] = 2 * i;
    d.residue = 1.5;
    Morva_CalibrationDtoF(&d, &rec);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(rec.P[i], 0.5f * i);
        EXPECT_EQ(rec.T[i], 0.5f * (16 + i));
    }
    EXPECT_EQ(rec.cal.flags, 3);
    EXPECT_EQ(rec.cal.K[8], 8.25f);
    EXPECT_EQ(rec.cal.lens1[3], -3.0f);
    EXPECT_EQ(rec.cal.lens2[7], 14.0f);
    EXPECT_EQ(rec.residue, 1.5f);

    // Flags of 1 or 2 alone do not count as non-linear; both low bits must be set. The row with 7
    // shows that a further bit does not disturb the answer.
    const struct { int32_t flags, want; } nonlinear[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {7, 1}};
    for (const auto& c : nonlinear) {
        cal.flags = c.flags;
        EXPECT_EQ(Morva_IsCalibrationNonLinear(&cal), c.want) << c.flags;
    }
}

}  // namespace
