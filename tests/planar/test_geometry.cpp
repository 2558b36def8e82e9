// Panel geometry helpers: pose extrapolation, collinearity counts, angles,
// directions, homography errors against cv::perspectiveTransform, codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "planar/geometry.h"

using namespace orbel;

namespace {

// T.val is row-major, so pose.T is too. The byte count comes from the record's field, which must
// not exceed the 16 floats of T. pose.P is not updated here.
void SetPose(PlanarRecord* r, const cv::Matx44f& T) {
    std::memcpy(r->pose.T, T.val, sizeof r->pose.T);
}

// The fixed 0.1 about z keeps the rotation from being the identity even when ax and ay are 0. The
// bottom row stays 0 0 0 1.
cv::Matx44f Pose(float ax, float ay, float tx, float ty, float tz) {
    cv::Matx33f R;
    cv::Rodrigues(cv::Vec3f(ax, ay, 0.1f), R);
    cv::Matx44f T = cv::Matx44f::eye();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) T(i, j) = R(i, j);
    T(0, 3) = tx, T(1, 3) = ty, T(2, 3) = tz;
    return T;
}

// Stores the point twice, as the centroid and as raw float bytes in user[2] and user[3], so the
// metric and image counts below can be run on the same regions. memcpy keeps the bit patterns
// instead of converting the values.
Morva_Region At(float x, float y) {
    Morva_Region r{};
    r.gcx = x, r.gcy = y;
    std::memcpy(&r.user[2], &x, 4);
    std::memcpy(&r.user[3], &y, 4);
    return r;
}

}  // namespace

TEST(PanelGeometry, ExtrapolationRepeatsTheLastMotion) {
    static PlanarRecord cur, prev;
    std::memset(&cur, 0, sizeof cur);
    std::memset(&prev, 0, sizeof prev);
    const cv::Matx44f T0 = Pose(0.2f, -0.1f, 10, 20, 500), step = Pose(0.03f, 0.02f, 5, -3, 12);
    // The motion multiplies from the left, so it equals T1 * T0^-1, and the expected next pose is
    // step * step * T0. Swapping the factors would describe a different motion.
    const cv::Matx44f T1 = step * T0;
    SetPose(&prev, T0);
    SetPose(&cur, T1);
    const float K[9] = {600, 0, 320, 0, 610, 240, 0, 0, 1};
    std::memcpy(cur.pose.cal.K, K, sizeof K);
    cur.flags = prev.flags = PLANAR_DETECTED;
    GetExtrapolatedTransform(&cur, &prev);
    EXPECT_TRUE(cur.flags & PLANAR_EXTRAPOLATED);
    const cv::Matx44f want = step * T1;
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(cur.extrapolated_pose.T[i], want.val[i], 2e-3) << i;
    // P = K [R | t] of the extrapolated transform.
    const cv::Matx34f Rt = want.get_minor<3, 4>(0, 0);
    const cv::Matx34f P = cv::Matx33f(K) * Rt;
    // The tolerance is wide because the entries are large: P[3] is near 1.9e5, where neighbouring
    // floats are already 1/64 apart.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(cur.extrapolated_pose.P[i], P.val[i], 0.5) << i;
    EXPECT_EQ(cur.extrapolated_pose.P[15], 1);

    // Not moved: the same pose.
    SetPose(&cur, T0);
    GetExtrapolatedTransform(&cur, &prev);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(cur.extrapolated_pose.T[i], T0.val[i], 1e-3);

    // The previous panel was not detected: its pose, bit cleared.
    prev.flags = 0;
    // The 7 is a marker: it can reach the result only if P is copied from the previous record, not
    // computed from K and T.
    std::memset(prev.pose.P, 0, sizeof prev.pose.P);
    prev.pose.P[0] = 7;
    GetExtrapolatedTransform(&cur, &prev);
    EXPECT_FALSE(cur.flags & PLANAR_EXTRAPOLATED);
    EXPECT_EQ(cur.extrapolated_pose.P[0], 7);
    EXPECT_EQ(std::memcmp(cur.extrapolated_pose.T, prev.pose.T, sizeof prev.pose.T), 0);
}

TEST(PanelGeometry, Colinearities) {
    // No three corners share a line; each corner is at least 10/sqrt(2), about 7.07, from a line
    // through two others.
    std::vector<Morva_Region> square = {At(0, 0), At(10, 0), At(10, 10), At(0, 10)};
    Morva_RegionList l{4, square.data()};
    int32_t count = -1;
    ASSERT_EQ(CountColinearitiesMetric(&l, 5, &count), 0);
    EXPECT_EQ(count, 0);
    // Each side now holds corner, midpoint, corner, which gives one collinear triple per side and
    // 4 in total. The centre is left out, since it would add triples across the middle.
    std::vector<Morva_Region> mid = {At(0, 0), At(5, 0), At(10, 0), At(10, 5), At(10, 10), At(5, 10), At(0, 10), At(0, 5)};
    l = {8, mid.data()};
    ASSERT_EQ(CountColinearitiesMetric(&l, 1, &count), 0);
    EXPECT_EQ(count, 4);
    ASSERT_EQ(CountColinearitiesImage(&l, 1, &count), 0);
    EXPECT_EQ(count, 4);
}

TEST(PanelGeometry, AnglesDirectionsPerimeters) {
    const Morva_Point2f a{1, 0}, v{0, 0}, c{0, 2}, d{-3, 0};
    EXPECT_NEAR(ThreePointsAngle(&a, &v, &c), M_PI / 2, 1e-6);
    EXPECT_NEAR(ThreePointsAngle(&a, &v, &d), M_PI, 1e-6);
    // The tolerance is looser here because an arccosine magnifies rounding near zero: a cosine
    // short of 1 by 6e-8 already gives about 3.5e-4 rad.
    EXPECT_NEAR(ThreePointsAngle(&a, &v, &a), 0, 1e-3);
    const Morva_Point ai{3, 3}, vi{0, 0}, ci{-3, 3};
    EXPECT_NEAR(ThreePointsAnglei(&ai, &vi, &ci), M_PI / 2, 1e-6);
    const Morva_Region r1 = At(10, 4), r2 = At(2, 0), r3 = At(2, 9);
    float vd[2];
    // The difference r1 - r2 is (8, 4); divided by its larger magnitude, 8, it becomes (1, 0.5).
    GetVd(&r1, &r2, vd);
    EXPECT_FLOAT_EQ(vd[0], 1);
    EXPECT_FLOAT_EQ(vd[1], 0.5f);
    GetVd(&r2, &r3, vd);
    EXPECT_FLOAT_EQ(vd[0], 0);
    EXPECT_FLOAT_EQ(vd[1], -1);
    // Coincident regions have no direction, and the result must be 0, not the NaN of 0/0.
    GetVd(&r2, &r2, vd);
    EXPECT_FLOAT_EQ(vd[0], 0);
    // The vertex is the middle argument: from r2 the arms are (8, 4) and (0, 9), about 1.107 rad
    // apart.
    EXPECT_NEAR(ThreeRegAngle(&r1, &r2, &r3), std::atan2(8.0, 4.0) + 0 * M_PI, 1e-5);
    const Morva_Point p0{0, 0}, p1{4, 0}, p2{4, 3}, p3{0, 3};
    // The last argument weights the second and fourth sides, here 3 long, so 2 gives 20 and the -1
    // below gives 2.
    EXPECT_FLOAT_EQ(GetPerim(&p0, &p1, &p2, &p3, 2), 4 + 6 + 4 + 6);
    const Morva_Point2f f0{0, 0}, f1{4, 0}, f2{4, 3}, f3{0, 3};
    EXPECT_FLOAT_EQ(GetPerimf(&f0, &f1, &f2, &f3, -1), 4 - 3 + 4 - 3);
}

TEST(PanelGeometry, HomographyErrorsAgainstOpenCV) {
    const float H[9] = {1.2f, 0.1f, 30, -0.05f, 0.9f, 12, 0.0004f, -0.0002f, 1};
    std::vector<Morva_Point2f> src, dst;
    std::vector<cv::Point2f> cs;
    cv::RNG rng(3);
    for (int i = 0; i < 25; ++i) {
        // Over this range the homography's denominator stays between 0.94 and 1.16, so no point is
        // mapped near infinity.
        src.push_back({rng.uniform(0.f, 400.f), rng.uniform(0.f, 300.f)});
        cs.push_back({src.back().x, src.back().y});
    }
    std::vector<cv::Point2f> cd;
    cv::perspectiveTransform(cs, cd, cv::Matx33d(H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]));
    double worst = 0, sq = 0;
    for (size_t i = 0; i < cd.size(); ++i) {
        // The offset is added after the mapping, so its length is exactly the error expected for
        // that point.
        const cv::Point2f off(rng.uniform(-2.f, 2.f), rng.uniform(-2.f, 2.f));
        dst.push_back({cd[i].x + off.x, cd[i].y + off.y});
        worst = std::max(worst, double(std::hypot(off.x, off.y)));
        sq += off.x * off.x + off.y * off.y;
    }
    EXPECT_NEAR(HomographyMaxErrorPix(src.data(), dst.data(), 25, H), worst, 2e-3);
    // The average is a root mean square, not the mean of the distances.
    EXPECT_NEAR(HomographyAvgErrorPix(src.data(), dst.data(), 25, H), std::sqrt(sq / 25), 2e-3);
    EXPECT_EQ(HomographyMaxErrorPix(src.data(), dst.data(), 0, H), 0);
    EXPECT_EQ(HomographyAvgErrorPix(src.data(), dst.data(), -1, H), 0);
}

TEST(PanelGeometry, CodesAndPanelsByUid) {
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    EXPECT_EQ(SameCode(a, 3, b, 3), 1);
    EXPECT_EQ(SameCode(a, 3, b, 4), 0);
    EXPECT_EQ(SameCode(a, 4, b, 4), 0);
    EXPECT_EQ(SameCode(a, 0, b, 0), 1);
    static DetectionFrame f;
    std::memset(&f, 0, sizeof f);
    f.panel_count = 3;
    f.panels[0].uid = 7;
    f.panels[1].uid = 9;
    f.panels[2].uid = 9;
    f.panels[2].flags = PLANAR_DETECTED;
    f.panels[0].flags = 0;
    // The function is given the address of the count but returns a panel, so the pointer must be
    // to the member inside a DetectionFrame, not to a copy. Of the two panels with uid 9 only the
    // detected one matches, although it comes second.
    EXPECT_EQ(GetPanelByUID(&f.panel_count, 9), &f.panels[2]);
    EXPECT_EQ(GetPanelByUID(&f.panel_count, 7), nullptr);
    f.panels[0].code_length = 2, f.panels[1].code_length = 2;
    f.panels[0].code[1] = 5, f.panels[1].code[1] = 5;
    EXPECT_EQ(SameCodePlanar(&f.panels[0], &f.panels[1]), 1);
    int32_t x = 1, y = 2;
    FlipInt32(&x, &y);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 1);
}
