// Homography fits against OpenCV (getPerspectiveTransform, findHomography,
// getAffineTransform, perspectiveTransform, invert) on seeded random
// mappings, the destination-domain test against the explicit division, the
// point-and-line fit on a known H, and the refusals that must leave the
// output untouched.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "toolkit/geometry/homography.h"

using namespace orbel;

namespace {

// A random homography of a 640 x 480 image region: four corners moved by up
// to 120 pixels.
cv::Matx33d RandomH(std::mt19937& rng) {
    // Even at the full 120 pixels a corner stays on its side of the line through its two
    // neighbours: 120/640 + 120/480 = 0.44 against at least 1 - 0.44 = 0.56. The quadrilateral
    // thus stays convex, and the divisor of the mapping keeps one sign over the region.
    std::uniform_real_distribution<float> u(-120, 120);
    std::vector<cv::Point2f> a = {{0, 0}, {640, 0}, {640, 480}, {0, 480}}, b;
    // The offset of 100 keeps most of the target in positive coordinates: x runs from -20 to 860
    // and y from -20 to 700.
    for (const auto& p : a) b.emplace_back(p.x + u(rng) + 100, p.y + u(rng) + 100);
    cv::Mat H = cv::getPerspectiveTransform(a, b);
    return cv::Matx33d(H);
}

std::vector<cv::Point2f> MapCv(const cv::Matx33d& H, const std::vector<cv::Point2f>& p) {
    std::vector<cv::Point2f> out;
    // The mapping is computed with a double matrix but stored as float points, so even pairs
    // without added noise carry float rounding.
    cv::perspectiveTransform(p, out, cv::Mat(H));
    return out;
}

std::vector<cv::Point2f> RandomPoints(std::mt19937& rng, int n) {
    std::uniform_real_distribution<float> x(0, 640), y(0, 480);
    std::vector<cv::Point2f> p(n);
    // The braces fix the order of the draws, x before y, which keeps the points repeatable for a
    // given seed.
    for (auto& q : p) q = {x(rng), y(rng)};
    return p;
}

// Largest distance between the images of a 640 x 480 grid under two maps.
double MaxTransferGap(const float* H, const cv::Matx33d& G) {
    // Comparing mapped points instead of matrix entries makes the result independent of the scale
    // of G and gives it in pixels. The grid has 17 x 13 = 221 nodes and includes the borders,
    // where two maps tend to differ most.
    double worst = 0;
    for (float y = 0; y <= 480; y += 40) {
        for (float x = 0; x <= 640; x += 40) {
            const float p[2] = {x, y};
            float q[2];
            Morva_ApplyHomography(p, H, q, 1, 0);
            const cv::Vec3d g = G * cv::Vec3d(x, y, 1);
            // The library has already divided q, whereas G is applied by hand in double and needs
            // its own division by g[2].
            worst = std::max(worst, std::hypot(q[0] - g[0] / g[2], q[1] - g[1] / g[2]));
        }
    }
    return worst;
}

// The squared distance of a point sums both coordinates, and the mean is taken over points. An
// empty list would give 0 / 0, so callers must pass at least one pair.
double Rms(const float* H, const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        float q[2];
        Morva_ApplyHomography(&a[i].x, H, q, 1, 0);
        s += std::pow(q[0] - b[i].x, 2) + std::pow(q[1] - b[i].y, 2);
    }
    return std::sqrt(s / a.size());
}

// The same measure for an OpenCV matrix, mapped by OpenCV itself, so that each fit is judged with
// its own library's arithmetic.
double Rms(const cv::Mat& G, const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
    std::vector<cv::Point2f> m = MapCv(cv::Matx33d(G), a);
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += std::pow(cv::norm(m[i] - b[i]), 2);
    return std::sqrt(s / a.size());
}

// Four pairs give eight equations for the eight free values of H, so both libraries solve the same
// exact system and their maps must agree without any noise allowance.
TEST(Homography, FourPointsMatchGetPerspectiveTransform) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const cv::Matx33d G = RandomH(rng);
        std::vector<cv::Point2f> a = RandomPoints(rng, 4);
        // Spread the four points over the quadrants so they are in general position.
        a[0] *= 0.5f, a[1].x = 320 + a[1].x / 2, a[1].y /= 2;
        a[2] = {320 + a[2].x / 2, 240 + a[2].y / 2}, a[3] = {a[3].x / 2, 240 + a[3].y / 2};
        const std::vector<cv::Point2f> b = MapCv(G, a);
        float H[9];
        ASSERT_EQ(Morva_GetHomography(&a[0].x, &b[0].x, 4, 0, H), MORVA_OK);
        // The fit returns H scaled so that its last entry is exactly 1.
        EXPECT_EQ(H[8], 1.0f);
        const cv::Matx33d C(cv::getPerspectiveTransform(a, b));
        EXPECT_LT(MaxTransferGap(H, C), 0.05) << trial;
    }
}

// With more than four pairs there is no exact solution, so the fit is judged twice: by its error
// on the pairs against OpenCV's, and by how far it strays from the true map over the whole region.
TEST(Homography, NoisyFitsMatchFindHomography) {
    std::mt19937 rng(12);
    std::normal_distribution<float> noise(0, 0.7f);
    // Five pairs are the smallest over-determined case, with ten equations for eight unknowns. Few
    // spare equations let the two error measures drift apart, hence the looser ratio for 5 and 8.
    for (int n : {5, 8, 20, 200}) {
        for (int trial = 0; trial < 30; ++trial) {
            const cv::Matx33d G = RandomH(rng);
            const std::vector<cv::Point2f> a = RandomPoints(rng, n);
            std::vector<cv::Point2f> b = MapCv(G, a);
            // The noise is added to the destination alone; the sources stay exact, in line with an
            // error measured in destination pixels.
            for (auto& p : b) p += cv::Point2f(noise(rng), noise(rng));
            float H[9];
            ASSERT_EQ(Morva_GetHomography(&a[0].x, &b[0].x, n, 0, H), MORVA_OK);
            // Method 0 uses all the pairs in a least-squares fit, without outlier rejection, so
            // both fits see the same data.
            const cv::Mat C = cv::findHomography(a, b, 0);
            ASSERT_FALSE(C.empty());
            // OpenCV refines the geometric error; the normalised linear fit
            // comes within a few per cent of it (more with few spare pairs).
            const double ours = Rms(H, a, b), theirs = Rms(C, a, b);
            EXPECT_LE(ours, theirs * (n < 20 ? 1.15 : 1.05) + 1e-3)
                << "n " << n << " trial " << trial;
            // Away from the pairs both extrapolate alike.
            float Cf[9];
            // MaxTransferGap takes nine floats in row order, so the double matrix is scaled to a
            // last entry of 1 and narrowed; i = 5 reads row 1, column 2.
            for (int i = 0; i < 9; ++i)
                Cf[i] = (float)(C.at<double>(i / 3, i % 3) / C.at<double>(2, 2));
            // Both gaps are measured against the true G, not against each other, since two good
            // fits to noisy pairs may differ. Ours may be at most twice as far off as OpenCV's,
            // plus one pixel.
            EXPECT_LT(MaxTransferGap(H, G), 2 * MaxTransferGap(Cf, G) + 1.0);
        }
    }
}

TEST(Homography, AffineMatchesGetAffineTransform) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 200; ++trial) {
        // The diagonal stays in 0.7 to 1.3 and the other two terms within 0.3, so the determinant
        // is at least 0.49 - 0.09 = 0.40 and the map cannot collapse.
        const cv::Matx33d A(1 + 0.3 * u(rng), 0.3 * u(rng), 50 * u(rng), 0.3 * u(rng),
                            1 + 0.3 * u(rng), 50 * u(rng), 0, 0, 1);
        const std::vector<cv::Point2f> a = {{10, 20}, {600, 40}, {300, 450}};
        const std::vector<cv::Point2f> b = MapCv(A, a);
        float H[9];
        // Three pairs give six equations for the six affine values, so this is the smallest count
        // the flag allows and the solution is exact.
        ASSERT_EQ(Morva_GetHomography(&a[0].x, &b[0].x, 3, MORVA_HOMOGRAPHY_AFFINE, H), MORVA_OK);
        cv::Mat C = cv::getAffineTransform(a, b);
        // OpenCV returns the two upper rows; the row 0 0 1 is added so that the matrix can go
        // through the projective comparison.
        cv::Matx33d C3(C.at<double>(0, 0), C.at<double>(0, 1), C.at<double>(0, 2),
                       C.at<double>(1, 0), C.at<double>(1, 1), C.at<double>(1, 2), 0, 0, 1);
        EXPECT_LT(MaxTransferGap(H, C3), 0.02);
        // The affine flag fixes the last row, so these are exact zeros and not just small fitted
        // values.
        EXPECT_EQ(H[6], 0.0f);
        EXPECT_EQ(H[7], 0.0f);
        // Many noisy pairs: the least-squares affine map stays close.
        std::vector<cv::Point2f> pa = RandomPoints(rng, 50), pb = MapCv(A, pa);
        ASSERT_EQ(Morva_GetHomography(&pa[0].x, &pb[0].x, 50, MORVA_HOMOGRAPHY_AFFINE, H),
                  MORVA_OK);
        // The reference is the generating map A itself, so this bounds the error of the fit
        // directly rather than the difference from another solver.
        EXPECT_LT(MaxTransferGap(H, A), 0.05);
    }
}

// Flags 2 and 4 together tell the library that both point lists have three floats per point. The
// same pairs are fitted packed and with a third value, once projective and once affine.
TEST(Homography, ThreeFloatStridesGiveTheSameFit) {
    std::mt19937 rng(14);
    const cv::Matx33d G = RandomH(rng);
    const std::vector<cv::Point2f> a = RandomPoints(rng, 12), b = MapCv(G, a);
    std::vector<Morva_Point3f> a3, b3;
    for (size_t i = 0; i < a.size(); ++i) {
        // The third value is large and different for each point, so a stride misread as two would
        // pull it into the fit and spoil the result.
        a3.push_back({a[i].x, a[i].y, 1e6f * (float)i});
        b3.push_back({b[i].x, b[i].y, -7.0f});
    }
    for (uint32_t aff : {0u, 1u}) {
        float H2[9], H3[9];
        ASSERT_EQ(Morva_GetHomography(&a[0].x, &b[0].x, 12, aff, H2), MORVA_OK);
        ASSERT_EQ(Morva_GetHomography(&a3[0].x, &b3[0].x, 12, aff | 2 | 4, H3), MORVA_OK);
        // Exact equality is right here: the same x and y values pass through the same arithmetic,
        // and only the step between them differs.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(H2[i], H3[i]);
    }
    // Application with strides of three keeps z.
    float H[9];
    ASSERT_EQ(Morva_GetHomography(&a[0].x, &b[0].x, 12, 0, H), MORVA_OK);
    // The 42 stands in the z slots of the output, where the call may write x and y but must skip
    // the third float.
    std::vector<Morva_Point3f> out(12, {0, 0, 42.0f});
    Morva_ApplyHomography(&a3[0].x, H, &out[0].x, 12, 2 | 4);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_NEAR(out[i].x, b[i].x, 0.05);
        EXPECT_NEAR(out[i].y, b[i].y, 0.05);
        EXPECT_EQ(out[i].z, 42.0f);
    }
}

TEST(Homography, ApplyAndInvertMatchOpenCv) {
    std::mt19937 rng(15);
    for (int trial = 0; trial < 100; ++trial) {
        const cv::Matx33d G = RandomH(rng);
        float H[9];
        // H is scaled to a last entry of 1 before it is narrowed, while the OpenCV side keeps the
        // double matrix, so the bound below covers the loss from float storage.
        for (int i = 0; i < 9; ++i) H[i] = (float)(G.val[i] / G.val[8]);
        const std::vector<cv::Point2f> a = RandomPoints(rng, 64);
        std::vector<cv::Point2f> ours(64);
        Morva_ApplyHomography(&a[0].x, H, &ours[0].x, 64, 0);
        const std::vector<cv::Point2f> theirs = MapCv(G, a);
        for (int i = 0; i < 64; ++i) EXPECT_LT(cv::norm(ours[i] - theirs[i]), 1e-2);

        float Hi[9];
        Morva_InvertHomography(H, Hi);
        cv::Mat Ci;
        cv::invert(cv::Mat(G), Ci);
        // An inverse is defined up to scale as a mapping. The library divides by the last entry,
        // so OpenCV's result gets the same treatment before the entries are compared.
        Ci /= Ci.at<double>(2, 2);
        EXPECT_EQ(Hi[8], 1.0f);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(Hi[i], Ci.at<double>(i / 3, i % 3),
                        1e-4 * (1 + std::fabs(Ci.at<double>(i / 3, i % 3))));
    }
    const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float Ii[9];
    Morva_InvertHomography(I, Ii);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Ii[i], I[i]);
    // A zero o8 cofactor leaves the adjugate unscaled.
    const float S[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
    float Si[9];
    // The upper 2x2 block has determinant 1 * 4 - 2 * 2 = 0, which is the last cofactor, so there
    // is nothing to divide by. The first cofactor, 4 * 1 - 0 * 0 = 4, must come back unscaled.
    Morva_InvertHomography(S, Si);
    EXPECT_EQ(Si[8], 0.0f);
    EXPECT_EQ(Si[0], 4.0f);
}

TEST(Homography, UpdateReexpressesForScaledShiftedSources) {
    std::mt19937 rng(16);
    const cv::Matx33d G = RandomH(rng);
    float H[9], U[9];
    for (int i = 0; i < 9; ++i) H[i] = U[i] = (float)(G.val[i] / G.val[8]);
    const float scale[2] = {0.5f, 2.0f}, offset[2] = {30.0f, -12.0f};
    // U is changed in place, while H keeps the original for comparison.
    Morva_UpdateHomography(U, scale, offset);
    EXPECT_EQ(U[8], 1.0f);
    for (const cv::Point2f& p : RandomPoints(rng, 50)) {
        // The updated matrix takes p = src * scale + offset and must give what H gives for src.
        // For p = (31, -10) the source point is ((31 - 30) / 0.5, (-10 + 12) / 2) = (2, 1).
        const float src[2] = {(p.x - offset[0]) / scale[0], (p.y - offset[1]) / scale[1]};
        float a[2], b[2];
        Morva_ApplyHomography(&p.x, U, a, 1, 0);
        Morva_ApplyHomography(src, H, b, 1, 0);
        EXPECT_NEAR(a[0], b[0], 1e-2);
        EXPECT_NEAR(a[1], b[1], 1e-2);
    }
    float V[9] = {2, 0, 4, 0, 2, 6, 0, 0, 2};
    const float one[2] = {1, 1}, zero[2] = {0, 0};
    // With unit scale and no offset, what remains is the division by the last entry: 4 / 2 = 2 and
    // 6 / 2 = 3.
    Morva_UpdateHomography(V, one, zero);
    const float want[9] = {1, 0, 2, 0, 1, 3, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(V[i], want[i]);
}

// The check answers whether a source point lands inside a destination of the given size. Random
// points are compared with the divided coordinates, then hand-made matrices cover the borders and
// a zero divisor.
TEST(Homography, DestDomCheckEqualsExplicitDivision) {
    std::mt19937 rng(17);
    // The ranges reach well beyond the 640 x 480 region, so that both answers occur.
    std::uniform_real_distribution<float> x(-300, 900), y(-300, 800);
    const float size[2] = {640, 480};
    int tested = 0;
    for (int h = 0; h < 10; ++h) {
        const cv::Matx33d G = RandomH(rng);
        Morva_DestDomCheck check;
        // H has to be in place before the setup call, which prepares the rest of the structure
        // from it and the size.
        for (int i = 0; i < 9; ++i) check.H[i] = (float)(G.val[i] / G.val[8]);
        Morva_SetupDestDomCheck(size, &check);
        for (int k = 0; k < 10000; ++k) {
            const float p[2] = {x(rng), y(rng)};
            const float* H = check.H;
            const float d = H[6] * p[0] + H[7] * p[1] + H[8];
            // Comparing numerators with multiples of d equals comparing the quotients while d is
            // positive; for a negative d the inequalities would turn round, so those points are
            // left out.
            if (!(d > 0)) continue;
            const float u = (H[0] * p[0] + H[1] * p[1] + H[2]) / d;
            const float v = (H[3] * p[0] + H[4] * p[1] + H[5]) / d;
            // Rounding decides points within a hair of a border either way.
            const float margin = 1e-3f;
            if (std::fabs(u) < margin || std::fabs(u - 640) < margin || std::fabs(v) < margin ||
                std::fabs(v - 480) < margin)
                continue;
            const int want = u >= 0 && u <= 640 && v >= 0 && v <= 480;
            ASSERT_EQ(Morva_HomographyDestDomCheck(p, &check), want) << p[0] << " " << p[1];
            ++tested;
        }
    }
    // Of the 100000 points drawn, fewer than a tenth may be skipped. Without this bound the loop
    // could skip nearly everything and still pass.
    EXPECT_GT(tested, 90000);

    // Borders: an exact scaling puts source points exactly on them.
    Morva_DestDomCheck s = {{2, 0, 0, 0, 2, 0, 0, 0, 1}, {}};
    // The matrix doubles both coordinates, so the box of 100 x 60 corresponds to 50 x 30 in the
    // source. (50, 30) lands exactly on the corner and counts as inside, while 50.01 gives 100.02
    // and is outside.
    const float box[2] = {100, 60};
    Morva_SetupDestDomCheck(box, &s);
    struct Case {
        float x, y;
        int in;
    } cases[] = {{0, 0, 1},       {50, 30, 1},     {50, 0, 1},      {0, 30, 1},     {25, 15, 1},
                 {50.01f, 10, 0}, {-0.01f, 10, 0}, {10, 30.01f, 0}, {10, -0.01f, 0}};
    for (const Case& c : cases) {
        const float p[2] = {c.x, c.y};
        EXPECT_EQ(Morva_HomographyDestDomCheck(p, &s), c.in) << c.x << " " << c.y;
    }
    // On the line sent to infinity (d = 0) a point passes only with both
    // numerators 0.
    Morva_DestDomCheck q = {{1, 0, 0, 0, 1, 0, 1, 0, -5}, {}};
    // The divisor of this matrix is x - 5, so every point with x = 5 has d = 0.
    Morva_SetupDestDomCheck(box, &q);
    const float origin_line[2] = {5, 0}, off_line[2] = {5, 3};
    EXPECT_EQ(Morva_HomographyDestDomCheck(origin_line, &q), 0);  // u numerator 5 > W * 0
    // The first row is now x - 5 as well, so at (5, 0) both numerators vanish and the tests become
    // 0 <= 0. At (5, 3) the second numerator is 3, which exceeds 60 * 0.
    Morva_DestDomCheck z = {{1, 0, -5, 0, 1, 0, 1, 0, -5}, {}};
    Morva_SetupDestDomCheck(box, &z);
    const float zero_num[2] = {5, 0};
    EXPECT_EQ(Morva_HomographyDestDomCheck(zero_num, &z), 1);
    EXPECT_EQ(Morva_HomographyDestDomCheck(off_line, &z), 0);
}

TEST(Homography, PointsAndLinesRecoverAKnownHomography) {
    std::mt19937 rng(18);
    for (int trial = 0; trial < 50; ++trial) {
        const cv::Matx33d G = RandomH(rng);
        // Lines through pairs of random points, mapped by their images.
        auto line_through = [](cv::Point2f p, cv::Point2f q, float* l) {
            // The cross product of two homogeneous points is the line through them, a x + b y + c
            // = 0. For (0, 0) and (10, 0) it is (0, 10, 0), scaled to (0, 1, 0), the line y = 0.
            // The two points must differ, or the normal has length 0.
            const cv::Vec3d c = cv::Vec3d(p.x, p.y, 1).cross(cv::Vec3d(q.x, q.y, 1));
            const double s = 1.0 / std::hypot(c[0], c[1]);
            l[0] = (float)(c[0] * s), l[1] = (float)(c[1] * s), l[2] = (float)(c[2] * s);
        };
        // Square systems (3 + 1, 1 + 3; solved in float on raw coordinates, as
        // fewer than four points are not normalised) and an over-determined one
        // (3 + 3); two
        // points with two lines is a degenerate configuration and is left out.
        const int configs[3][2] = {{3, 1}, {1, 3}, {3, 3}};
        for (const auto& cfg : configs) {
            const int np = cfg[0], nl = cfg[1];
            std::vector<cv::Point2f> a = RandomPoints(rng, np), b = MapCv(G, a);
            // A homography maps straight lines to straight lines, so the image of a line is found
            // by mapping its two defining points and joining them.
            std::vector<cv::Point2f> la = RandomPoints(rng, 2 * nl), lb = MapCv(G, la);
            std::vector<float> sl(3 * nl), dl(3 * nl);
            for (int k = 0; k < nl; ++k) {
                line_through(la[2 * k], la[2 * k + 1], &sl[3 * k]);
                line_through(lb[2 * k], lb[2 * k + 1], &dl[3 * k]);
            }
            float H[9];
            // Each point or line pair contributes two equations, so 3 + 1 and 1 + 3 give exactly
            // the eight that H needs.
            ASSERT_EQ(Morva_GetPointLineHomography(&a[0].x, &b[0].x, np, sl.data(), dl.data(), nl,
                                                   2, 2, H),
                      MORVA_OK);
            // The bound is a full pixel because the fit works from rounded points and lines, some
            // of them drawn close together, and the gap is taken over the whole region.
            EXPECT_LT(MaxTransferGap(H, G), 1.0) << "trial " << trial << " points " << np;
        }
    }
    // Lines alone (four of them) fix it too.
    const cv::Matx33d G = RandomH(rng);
    std::vector<cv::Point2f> la = RandomPoints(rng, 8), lb = MapCv(G, la);
    std::vector<float> sl(12), dl(12);
    for (int k = 0; k < 4; ++k) {
        // The coefficients are formed in double and narrowed after the division by the length of
        // the normal, as in the lambda above.
        const cv::Vec3d c = cv::Vec3d(la[2 * k].x, la[2 * k].y, 1)
                                .cross(cv::Vec3d(la[2 * k + 1].x, la[2 * k + 1].y, 1));
        const cv::Vec3d d = cv::Vec3d(lb[2 * k].x, lb[2 * k].y, 1)
                                .cross(cv::Vec3d(lb[2 * k + 1].x, lb[2 * k + 1].y, 1));
        for (int i = 0; i < 3; ++i) {
            sl[3 * k + i] = (float)(c[i] / std::hypot(c[0], c[1]));
            dl[3 * k + i] = (float)(d[i] / std::hypot(d[0], d[1]));
        }
    }
    float H[9];
    // Null point arrays are accepted when their count is 0, and four line pairs supply the eight
    // equations.
    ASSERT_EQ(Morva_GetPointLineHomography(nullptr, nullptr, 0, sl.data(), dl.data(), 4, 2, 2, H),
              MORVA_OK);
    EXPECT_LT(MaxTransferGap(H, G), 1.0);
}

TEST(Homography, OneDimensionalFit) {
    const float x[3] = {0, 1, 5};
    float y[3];
    const float g[4] = {2, 1, 1, 3};
    Morva_ApplyHomography1D(x, g, y, 3);
    float h[4];
    ASSERT_EQ(Morva_GetHomography1D(x, y, 3, h), MORVA_OK);
    // The result is defined up to scale. These values are g / 2, the scale at which the first
    // entry is 1.
    const float want[4] = {1, 0.5f, 0.5f, 1.5f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(h[i], want[i], 1e-5);
    // Over-determined.
    const float xs[6] = {-2, -1, 0, 1, 2, 7};
    float ys[6];
    Morva_ApplyHomography1D(xs, g, ys, 6);
    ASSERT_EQ(Morva_GetHomography1D(xs, ys, 6, h), MORVA_OK);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(h[i], want[i], 1e-4);
}

TEST(Homography, MeanSquaredResidue) {
    std::mt19937 rng(19);
    const cv::Matx33d G = RandomH(rng);
    float H[9];
    for (int i = 0; i < 9; ++i) H[i] = (float)(G.val[i] / G.val[8]);
    std::vector<Morva_Point2f> a(20), b(20);
    for (int i = 0; i < 20; ++i) {
        a[i] = {(float)(i * 30), (float)(i * 17 % 480)};
        Morva_ApplyHomography(&a[i].x, H, &b[i].x, 1, 0);
    }
    // Exactly 0 is expected because b was produced with the same H and the same library mapping
    // that the residue is measured against.
    EXPECT_EQ(Morva_CalculateHomoMeanSquaredResidue(H, a.data(), b.data(), 20), 0.0f);
    b[3].x += 2;  // one point off by 2 pixels: 4 / 20
    EXPECT_NEAR(Morva_CalculateHomoMeanSquaredResidue(H, a.data(), b.data(), 20), 0.2f, 1e-4);
    EXPECT_TRUE(std::isnan(Morva_CalculateHomoMeanSquaredResidue(H, a.data(), b.data(), 0)));
}

// Every refusal leaves the output exactly as it was.
TEST(Homography, RefusalsLeaveTheOutputUntouched) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The corners of a unit square and one inner point, a sound set for up to five pairs. It takes
    // the place of whichever list a row does not break.
    const float sq[10] = {0, 0, 1, 0, 1, 1, 0, 1, 0.5f, 0.3f};
    const float same[10] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    const float line4[8] = {0, 0, 1, 1, 2, 2, 3, 3};  // collinear
    const float sq_nan[10] = {0, 0, 1, 0, 1, nan, 0, 1, 0.5f, 0.3f};
    struct Case {
        const char* name;
        const float* src;
        const float* dst;
        // For the negative and the huge count the arrays hold just five points, so the count has
        // to be refused before any point is read.
        int32_t n;
        uint32_t flags;
        Morva_Error want;
    } cases[] = {
        {"three pairs projective", sq, sq, 3, 0, MORVA_INVALID_ARGUMENT},
        {"two pairs affine", sq, sq, 2, 1, MORVA_INVALID_ARGUMENT},
        {"negative count", sq, sq, -4, 0, MORVA_INVALID_ARGUMENT},
        {"huge count", sq, sq, 1 << 30, 0, MORVA_INVALID_ARGUMENT},
        {"null source", nullptr, sq, 4, 0, MORVA_INVALID_ARGUMENT},
        {"coincident destination", sq, same, 5, 0, MORVA_SINGULAR_MATRIX},
        {"coincident source", same, sq, 4, 0, MORVA_SINGULAR_MATRIX},
        {"coincident affine", same, sq, 5, 1, MORVA_SINGULAR_MATRIX},
        {"NaN point", sq_nan, sq, 5, 0, MORVA_INVALID_ARGUMENT},
        {"collinear four", line4, sq, 4, 0, MORVA_SINGULAR_MATRIX},
        {"collinear three affine", line4, sq, 3, 1, MORVA_SINGULAR_MATRIX},
    };
    for (const Case& c : cases) {
        float H[9];
        // Different values in each slot reveal a write, and also a swap or a shift within the
        // matrix, which equal values would hide.
        for (int i = 0; i < 9; ++i) H[i] = 100.0f + i;
        EXPECT_EQ(Morva_GetHomography(c.src, c.dst, c.n, c.flags, H), c.want) << c.name;
        for (int i = 0; i < 9; ++i) EXPECT_EQ(H[i], 100.0f + i) << c.name;
    }
    float h[4] = {7, 7, 7, 7};
    // Three pairs are the minimum in one dimension, since four values up to scale leave three
    // unknowns.
    EXPECT_EQ(Morva_GetHomography1D(sq, sq, 2, h), MORVA_INVALID_ARGUMENT);
    // Three pairs are enough by count, but they coincide and so amount to a single equation, which
    // is reported as singular and not as a bad argument.
    const float ones[3] = {1, 1, 1};
    EXPECT_EQ(Morva_GetHomography1D(ones, ones, 3, h), MORVA_SINGULAR_MATRIX);
    for (float v : h) EXPECT_EQ(v, 7.0f);
    float H[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
    // One point and two lines make three pairs, or six equations, one pair short of what eight
    // unknowns need.
    EXPECT_EQ(Morva_GetPointLineHomography(sq, sq, 1, sq, sq, 2, 2, 2, H), MORVA_INVALID_ARGUMENT);
    for (float v : H) EXPECT_EQ(v, 5.0f);
}

}  // namespace
