// Panel and marker pose against OpenCV: the pose from the homography and
// its refinement against cv::solvePnP (iterative) on random planar poses,
// the residue against cv::projectPoints, the seed from the previous pose,
// the acceptance limit, and the alternate solution of a square against
// the second IPPE solution of cv::solvePnPGeneric.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "planar/metric_words.h"
#include "planar/pose.h"
#include "planar/records.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/calib_fit.h"
#include "toolkit/geometry/homography.h"

using namespace orbel;

namespace {

// Focal length 900 px, with the principal point at the middle of a 1280 x 720 image when pixel
// centres have whole coordinates: (1280 - 1) / 2 = 639.5.
const cv::Matx33d kK(900, 0, 639.5, 0, 900, 359.5, 0, 0, 1);

// A zeroed record with known intrinsics, plus the storage for its regions. The record only points
// into the vector, so the fixture must outlive every use of the record, and fields a test does not
// set, such as the clip planes and the extrapolated pose, read as zero.
struct Fixture {
    std::unique_ptr<PlanarRecord> rec{new PlanarRecord};
    std::vector<Morva_Region> regions;
    Fixture() {
        std::memset(rec.get(), 0, sizeof(PlanarRecord));
        for (int i = 0; i < 9; ++i) rec->pose.cal.K[i] = static_cast<float>(kK.val[i]);
    }
    // Regions at the image points with their metric positions (z = 0); the
    // homography fitted from them.
    void Set(const std::vector<cv::Point3f>& obj, const std::vector<cv::Point2f>& img,
             bool fit = true) {
        regions.assign(obj.size(), Morva_Region{});
        std::vector<float> src, dst;
        for (size_t i = 0; i < obj.size(); ++i) {
            regions[i].gcx = img[i].x;
            regions[i].gcy = img[i].y;
            // Every region gets the same area and box, so regions differ only in their image and
            // metric positions.
            regions[i].span_area = 100;
            regions[i].box_max = {10, 10};
            SetRegionMetric(&regions[i], obj[i].x, obj[i].y, obj[i].z);
            src.push_back(obj[i].x), src.push_back(obj[i].y);
            dst.push_back(img[i].x), dst.push_back(img[i].y);
        }
        // The pointer is taken after the vector has its final size; a later resize would have to
        // set it again.
        rec->regions.items = regions.data();
        rec->regions.count = static_cast<int32_t>(regions.size());
        // Callers pass false when the points cannot determine a homography, such as coincident
        // points or a single one; metric_to_image.H then stays as it was. ASSERT_EQ needs a
        // function returning void and leaves only Set when it fails.
        if (fit) {
            ASSERT_EQ(Morva_GetHomography(src.data(), dst.data(), rec->regions.count, 0,
                                      rec->metric_to_image.H),
                      MORVA_OK);
        }
    }
};

// Moves a pose by (dx, dy, dz), keeping P = K T.
void Shift(Morva_LinCal* pose, float dx, float dy, float dz) {
    // T is a row-major 4 x 4 matrix, so the translation sits at 3, 7 and 11.
    pose->T[3] += dx, pose->T[7] += dy, pose->T[11] += dz;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            // Each entry is a row of K times a column of the upper three rows of T. A dx of 8
            // alone raises P[3] by 900 * 8 = 7200. Leaving P stale would give a seed whose
            // projection contradicts its transform.
            float s = 0;
            for (int k = 0; k < 3; ++k) s += pose->cal.K[3 * r + k] * pose->T[4 * k + c];
            pose->P[4 * r + c] = s;
        }
}

cv::Matx33d RotationOf(const float* T) {
    return {T[0], T[1], T[2], T[4], T[5], T[6], T[8], T[9], T[10]};
}

// The angle, in radians from 0 to pi, of the rotation leading from a to b, using trace = 1 + 2
// cos(angle). Rounding can push the cosine of two nearly equal rotations just above 1, where acos
// gives NaN and every comparison with a limit fails, so it is clamped first.
double AngleBetween(const cv::Matx33d& a, const cv::Matx33d& b) {
    const cv::Matx33d d = a.t() * b;
    const double c = std::max(-1.0, std::min(1.0, (cv::trace(d) - 1) / 2));
    return std::acos(c);
}

// A panel-like layout: three fiducials on a line and dots below.
std::vector<cv::Point3f> PanelPoints() {
    std::vector<cv::Point3f> p = {{-60, 0, 0}, {0, 0, 0}, {60, 0, 0}};
    // i % 4 picks the column and i / 4 the row: x runs over -80, -26.7, 26.7 and 80, y over -30,
    // -65 and -100. With the fiducials that makes 15 coplanar points.
    for (int i = 0; i < 12; ++i)
        p.push_back({-80.0f + 160.0f * static_cast<float>(i % 4) / 3.0f,
                     -30.0f - 35.0f * static_cast<float>(i / 4), 0});
    return p;
}

}  // namespace

TEST(Pose, FromHomographyAgreesWithIterativeSolvePnP) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(-50, 50), roll(-180, 180), dist(300, 1500),
        lateral(-0.25, 0.25);
    std::normal_distribution<double> noise(0, 0.3);
    const std::vector<cv::Point3f> obj = PanelPoints();
    for (int trial = 0; trial < 50; ++trial) {
        cv::Vec3d rvec;
        cv::Rodrigues(cv::Matx33d(1, 0, 0, 0, std::cos(angle(rng) * CV_PI / 180), 0, 0, 0, 1) *
                          cv::Matx33d::eye(),
                      rvec);
        // Pitch, yaw and roll.
        const double a = angle(rng) * CV_PI / 180, b = angle(rng) * CV_PI / 180,
                     c = roll(rng) * CV_PI / 180;
        const cv::Matx33d Rx(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
        const cv::Matx33d Ry(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
        const cv::Matx33d Rz(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
        const cv::Matx33d R = Rz * Rx * Ry;
        cv::Rodrigues(R, rvec);
        const double z = dist(rng);
        // Scaling the sideways offset by the depth bounds the image offset at any distance: the
        // panel's origin projects at most 0.25 * 900 = 225 px from the principal point along each
        // axis.
        const cv::Vec3d tvec(lateral(rng) * z, lateral(rng) * z, z);
        std::vector<cv::Point2f> img;
        cv::projectPoints(obj, rvec, tvec, kK, cv::noArray(), img);
        for (auto& p : img) p += cv::Point2f(static_cast<float>(noise(rng)), static_cast<float>(noise(rng)));

        Fixture f;
        f.Set(obj, img);
        float residue = 0;
        ASSERT_EQ(GetTransformsFromHomography(f.rec.get(), 0, 1280, 720, &residue), 0);
        // A refused refinement still returns 0 and shows only in the sign of the residue, so the
        // return code alone does not prove success.
        ASSERT_GE(residue, 0) << "trial " << trial;

        cv::Mat rv, tv;
        // The reference is fitted to the same noisy points. The noise moves the best pose away
        // from the one that was drawn, so the result is compared with OpenCV's optimum and not
        // with the drawn rvec and tvec.
        ASSERT_TRUE(cv::solvePnP(obj, img, kK, cv::noArray(), rv, tv, false, cv::SOLVEPNP_ITERATIVE));
        cv::Matx33d Rcv;
        cv::Rodrigues(rv, Rcv);
        const cv::Vec3d tcv(tv.at<double>(0), tv.at<double>(1), tv.at<double>(2));
        const float* T = f.rec->pose.T;
        const cv::Vec3d t(T[3], T[7], T[11]);
        EXPECT_LT(AngleBetween(RotationOf(T), Rcv), 1e-3) << "trial " << trial;
        // The bound scales with distance: at a depth of 1500 it allows about 1.5 units, at 300
        // about 0.3.
        EXPECT_LT(cv::norm(t - tcv) / cv::norm(tcv), 1e-3) << "trial " << trial;

        std::vector<cv::Point2f> reproj;
        cv::projectPoints(obj, rv, tv, kK, cv::noArray(), reproj);
        double s = 0;
        for (size_t i = 0; i < img.size(); ++i) {
            const cv::Point2f d = reproj[i] - img[i];
            s += d.dot(d);
        }
        // The mean is over points, not over coordinates: each term is dx * dx + dy * dy. Dividing
        // by twice the point count would give a value smaller by a factor of sqrt(2), far outside
        // the 2 % tolerance below.
        const double rms = std::sqrt(s / static_cast<double>(img.size()));
        EXPECT_NEAR(residue, rms, 0.02 * rms + 1e-3) << "trial " << trial;
        EXPECT_NEAR(f.rec->pose.residue, residue, 1e-6);
        // The projection is K times the transform.
        const cv::Matx34d Pcv = kK * cv::Matx34d(T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7],
                                                 T[8], T[9], T[10], T[11]);
        // The entries of P range from below one in the last row's rotation part to hundreds of
        // thousands in the translation column, so the tolerance is relative, with the added 1
        // covering entries near zero.
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(f.rec->pose.P[k], Pcv.val[k], 1e-3 * (std::fabs(Pcv.val[k]) + 1));
    }
}

TEST(Pose, RefusedWhenResidueExceedsTheSpreadLimit) {
    // A consistent layout, then one point moved 40 px: the RMS residue is far
    // above 1.5 % of the spread, so the seed pose stays and the residue is
    // reported negative.
    const std::vector<cv::Point3f> obj = PanelPoints();
    const cv::Vec3d rvec(0.3, -0.2, 0.1), tvec(10, -20, 800);
    std::vector<cv::Point2f> img;
    cv::projectPoints(obj, rvec, tvec, kK, cv::noArray(), img);
    // Fitted before the point is moved, so this fixture holds the undisturbed homography.
    Fixture good;
    good.Set(obj, img);
    img[5].x += 40;
    Fixture f;
    f.Set(obj, img);
    // Set fitted f's homography with the moved point included. Replacing it by the clean one
    // starts from the right pose and leaves the 40 px error in the regions alone. One bad point in
    // 15 gives an RMS of about 40 / sqrt(15) = 10 px at that seed, while the panel spans roughly
    // 210 px in the image, for a limit near 3 px.
    std::memcpy(f.rec->metric_to_image.H, good.rec->metric_to_image.H, 9 * sizeof(float));
    float residue = 0;
    ASSERT_EQ(GetTransformsFromHomography(f.rec.get(), 0, 1280, 720, &residue), 0);
    EXPECT_LT(residue, 0);
    // The pose kept is the one built from the homography (its residue -1).
    EXPECT_EQ(f.rec->pose.residue, -1.0f);
}

TEST(Pose, DegenerateHomographyReportsInvalidArgument) {
    Fixture f;
    f.Set(PanelPoints(), std::vector<cv::Point2f>(15, {100, 100}), false);
    std::memset(f.rec->metric_to_image.H, 0, 9 * sizeof(float));
    // With only H[8] set, every metric point maps to (0, 0). The first two columns, from which the
    // rotation axes are derived, are zero and cannot be normalised.
    f.rec->metric_to_image.H[8] = 1;
    // Starts at a plausible value so that the -1 below proves the function writes the residue on
    // failure too.
    float residue = 5;
    EXPECT_EQ(GetTransformsFromHomography(f.rec.get(), 0, 1280, 720, &residue),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(residue, -1.0f);
}

TEST(Pose, FromPreviousSeedsFromItsExtrapolatedOrPlainPose) {
    const std::vector<cv::Point3f> obj = PanelPoints();
    const cv::Vec3d rvec(0.2, 0.4, -0.1), tvec(-30, 15, 700);
    std::vector<cv::Point2f> img;
    cv::projectPoints(obj, rvec, tvec, kK, cv::noArray(), img);
    // Built from noise-free projections, so its refined pose can stand for the true one when the
    // seeds below are derived from it.
    Fixture truth;
    truth.Set(obj, img);
    float residue = 0;
    ASSERT_EQ(GetTransformsFromHomography(truth.rec.get(), 0, 0, 0, &residue), 0);
    ASSERT_GE(residue, 0);

    for (int extrapolated = 0; extrapolated < 2; ++extrapolated) {
        // The previous frame's pose, a little off; the current record holds
        // only the regions and a zero pose.
        Fixture prev;
        prev.rec->pose = truth.rec->pose;
        // 8 units sideways and 20 in depth, about 21.5 units off in total.
        Shift(&prev.rec->pose, 8, 0, -20);
        // In the first pass extrapolated_pose keeps the zeros from the constructor, so the plain
        // pose is the only usable seed.
        if (extrapolated) {
            prev.rec->extrapolated_pose = truth.rec->pose;
            Shift(&prev.rec->extrapolated_pose, 2, 0, 0);
            // The plain pose is now useless: the seed must be the extrapolation.
            std::memset(prev.rec->pose.T, 0, sizeof prev.rec->pose.T);
            prev.rec->pose.T[15] = 1;
        }
        Fixture cur;
        cur.Set(obj, img);
        // This also clears the K set by the constructor, so the focal length checked below must
        // come from the previous record.
        std::memset(&cur.rec->pose, 0, sizeof cur.rec->pose);
        ASSERT_EQ(GetTransformsFromPrevious(cur.rec.get(), prev.rec.get(), 0, 0, 0, &residue), 0);
        ASSERT_GE(residue, 0) << extrapolated;
        const float* T = cur.rec->pose.T;
        const cv::Vec3d t(T[3], T[7], T[11]);
        // The limit is 1 % of about 701, or 7 units. The plain seed, 21.5 units off, would fail it
        // without refinement.
        EXPECT_LT(cv::norm(t - tvec), 1e-2 * cv::norm(tvec)) << extrapolated;
        // K came from the previous pose, and metric_to_image from P.
        EXPECT_FLOAT_EQ(cur.rec->pose.cal.K[0], 900.0f);
        float p[2];
        const float q[2] = {obj[7].x, obj[7].y};
        Morva_ApplyHomography(q, cur.rec->metric_to_image.H, p, 1, 0);
        EXPECT_NEAR(p[0], img[7].x, 0.05);
        EXPECT_NEAR(p[1], img[7].y, 0.05);
    }
    // previous == record: the record's own pose is the seed.
    Fixture self;
    self.Set(obj, img);
    self.rec->pose = truth.rec->pose;
    // The shift of 5 units is a hundred times the tolerance on T[7] below, so the check holds only
    // if refinement moves the pose back.
    Shift(&self.rec->pose, 0, 5, 0);
    ASSERT_EQ(GetTransformsFromPrevious(self.rec.get(), self.rec.get(), 0, 0, 0, &residue), 0);
    EXPECT_GE(residue, 0);
    EXPECT_NEAR(self.rec->pose.T[7], tvec[1], 0.05);
}

TEST(Pose, MaxResidueIsOnePointFivePercentOfTheSpread) {
    struct Case {
        std::vector<cv::Point2f> pts;
        float expected;
    };
    // The limit is 0.015 times the largest distance between regions, but at least 1 px: (0, 0) to
    // (300, 400) is 500 px and gives 7.5, while a spread under a pixel or a single region falls to
    // the floor.
    const Case cases[] = {
        {{{10, 10}, {10.5f, 10.2f}, {10.2f, 10.9f}}, 1.0f},  // all within a pixel
        {{{0, 0}, {300, 400}, {100, 0}}, 7.5f},                // 500 px apart
        {{{5, 5}}, 1.0f},                                      // one region
    };
    for (const Case& c : cases) {
        Fixture f;
        // All metric positions are the origin, so no homography is fitted; the limit depends on
        // image positions only.
        f.Set(std::vector<cv::Point3f>(c.pts.size()), c.pts, false);
        EXPECT_FLOAT_EQ(EstimateMaxResidue(f.rec.get(), 1, 0), c.expected);
        // The record's group now differs from the one asked for, so its regions do not count and
        // the floor is returned. The 500 px case shows this, dropping from 7.5 to 1.
        f.rec->group_id = 3;
        EXPECT_FLOAT_EQ(EstimateMaxResidue(f.rec.get(), 1, 2), 1.0f);  // another group
    }
}

TEST(Pose, OpenGLMatricesOnlyWithClipPlanes) {
    const std::vector<cv::Point3f> obj = PanelPoints();
    std::vector<cv::Point2f> img;
    cv::projectPoints(obj, cv::Vec3d(0.1, 0.1, 0), cv::Vec3d(0, 0, 600), kK, cv::noArray(), img);
    for (int planes = 0; planes < 2; ++planes) {
        Fixture f;
        f.Set(obj, img);
        f.rec->near = planes ? 1.0f : 0.0f;
        f.rec->far = planes ? 5000.0f : 0.0f;
        float residue = 0;
        ASSERT_EQ(GetTransformsFromHomography(f.rec.get(), 0, 1280, 720, &residue), 0);
        float zeros[16] = {};
        // The constructor zeroed the matrix, so any nonzero byte means it was written. The
        // comparison demands both halves: written with clip planes, untouched without.
        EXPECT_EQ(std::memcmp(f.rec->gl_modelview, zeros, sizeof zeros) != 0, planes == 1);
    }
}

TEST(Pose, AlternateOfATiltedSquareIsTheSecondIppeSolution) {
    // A square marker (corners in angular order, the first at the origin)
    // far away and tilted about its diagonal: the two planar solutions are
    // both plausible and IPPE returns both.
    const std::vector<cv::Point3f> obj = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}};
    const cv::Vec3d axis = cv::normalize(cv::Vec3d(1, 1, 0));
    for (double tilt : {45.0, 55.0}) {
        const cv::Vec3d rvec = axis * (tilt * CV_PI / 180);
        cv::Matx33d R;
        cv::Rodrigues(rvec, R);
        // The centre (50, 50, 0) lies on the rotation axis, so the tilt leaves it in place and
        // tvec becomes (-50, -50, 2500). The square is thus centred on the optical axis, where its
        // 100 unit side spans about 36 px and perspective is weak, which is what makes the two
        // solutions hard to tell apart.
        const cv::Vec3d centre = R * cv::Vec3d(50, 50, 0);
        const cv::Vec3d tvec = cv::Vec3d(0, 0, 2500) - centre;
        std::vector<cv::Point2f> img;
        cv::projectPoints(obj, rvec, tvec, kK, cv::noArray(), img);

        std::vector<cv::Mat> rvecs, tvecs;
        ASSERT_EQ(cv::solvePnPGeneric(obj, img, kK, cv::noArray(), rvecs, tvecs, false,
                                      cv::SOLVEPNP_IPPE),
                  2);
        Fixture f;
        f.Set(obj, img);
        float residue = 0;
        ASSERT_EQ(GetTransformsFromHomography(f.rec.get(), 0, 0, 0, &residue), 0);
        ASSERT_GE(residue, 0);
        // The alternate starts as a copy because the function changes it only when it finds a
        // second solution; the copy also carries K along.
        Morva_LinCal alternate = f.rec->pose;
        ASSERT_EQ(GetAlternatePose(f.rec.get(), &alternate), 1) << tilt;
        // Refined like the pose's own refinement does.
        std::vector<Morva_Point2f> ip;
        std::vector<Morva_Point3f> op;
        for (int i = 0; i < 4; ++i) {
            ip.push_back({img[i].x, img[i].y});
            op.push_back({obj[i].x, obj[i].y, 0});
        }
        // The copied residue belongs to the first pose, so it is set back to -1, the mark of a
        // pose not yet refined.
        alternate.residue = -1;
        ASSERT_GE(Morva_OptimizeLinCalLM(&alternate, ip.data(), op.data(), 4, 0.01f), 0);

        // Which IPPE solution is the first one we found.
        cv::Matx33d R0, R1;
        cv::Rodrigues(rvecs[0], R0);
        cv::Rodrigues(rvecs[1], R1);
        const cv::Matx33d ours = RotationOf(f.rec->pose.T), alt = RotationOf(alternate.T);
        // OpenCV orders its solutions by reprojection error, and with errors this close either may
        // come first. The nearer rotation is paired with our pose and the other is left for the
        // alternate.
        const bool first_is_0 = AngleBetween(ours, R0) < AngleBetween(ours, R1);
        const cv::Matx33d& Rfirst = first_is_0 ? R0 : R1;
        const cv::Matx33d& Rsecond = first_is_0 ? R1 : R0;
        EXPECT_LT(AngleBetween(ours, Rfirst), 1e-2) << tilt;
        EXPECT_LT(AngleBetween(alt, Rsecond), 2.0 * CV_PI / 180) << tilt;
        // The 10 degree separation rules out an alternate that refinement pulled back into the
        // first solution.
        EXPECT_GT(AngleBetween(alt, ours), 10.0 * CV_PI / 180) << tilt;
    }
}

TEST(Pose, NoAlternateForAFrontalOrConsistentSquare) {
    // Frontal: the diagonals are equal in the image.
    const std::vector<cv::Point3f> obj = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}};
    std::vector<cv::Point2f> img;
    // Without rotation and centred on the axis, the square projects with a side of 100 * 900 /
    // 2500 = 36 px and both diagonals of about 51 px.
    cv::projectPoints(obj, cv::Vec3d(0, 0, 0), cv::Vec3d(-50, -50, 2500), kK, cv::noArray(), img);
    Fixture f;
    f.Set(obj, img);
    float residue = 0;
    ASSERT_EQ(GetTransformsFromHomography(f.rec.get(), 0, 0, 0, &residue), 0);
    Morva_LinCal alternate = f.rec->pose;
    EXPECT_EQ(GetAlternatePose(f.rec.get(), &alternate), 0);
    // On a return of 0 the caller's pose must stay untouched, byte for byte.
    EXPECT_EQ(std::memcmp(&alternate, &f.rec->pose, sizeof alternate), 0);
}
