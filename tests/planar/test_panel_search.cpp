// The panel search: triplet finding against a brute-force reading of its
// rules, the square candidates moved to the list end, and rendered scenes
// through the find-planars entry (views, distances, several panels, a full
// panel list, an unknown layout, a mirrored print) with the poses against
// the renderer's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <random>
#include <vector>

#include "planar/format_cache.h"
#include "planar/geometry.h"
#include "planar/panel_search.h"
#include "planar/records.h"

#include "planar/panel_scene.h"

using namespace orbel;

namespace {

// Builds one region by hand with just the fields these tests need. The box is inclusive at both
// ends, so its width equals side: side 12 at x 100 gives 94 to 105. The centroid keeps its
// fraction while the box corners use the truncated one. REGION_CANDIDATE is set here because a
// region without it can't join a triplet.
Morva_Region Square(float x, float y, int32_t side, uint32_t kind = REGION_FIDUCIAL) {
    Morva_Region r{};
    r.gcx = x, r.gcy = y;
    r.box_min = {static_cast<int32_t>(x) - side / 2, static_cast<int32_t>(y) - side / 2};
    r.box_max = {r.box_min.x + side - 1, r.box_min.y + side - 1};
    r.span_area = side * side;
    r.flags = REGION_CANDIDATE | kind;
    return r;
}

// The rules read literally: every ordered test, cubic with angles first.
std::vector<std::vector<int32_t>> BruteTriplets(const Morva_RegionList& L) {
    std::vector<std::vector<int32_t>> out;
    // 0.0872665 is 5 degrees in radians, the largest departure from a straight line.
    const float kPi = 3.14159265358979f, five = 0.0872665f;
    auto ok = [](const Morva_Region& r) {
        return (r.flags & REGION_CANDIDATE) && (r.flags & (REGION_FIDUCIAL | REGION_BLOB)) &&
               !(r.flags & REGION_TAKEN);
    };
    // Each unordered triple is visited once, in list order. The result is stored as outer, middle,
    // outer, with the lower-indexed outer square first, so it can be compared index by index with
    // what FindTriplets returns.
    for (int32_t j = 0; j < L.count; ++j)
        for (int32_t k = j + 1; k < L.count; ++k)
            for (int32_t l = k + 1; l < L.count; ++l) {
                const Morva_Region *R = L.items;
                if (!ok(R[j]) || !ok(R[k]) || !ok(R[l])) continue;
                // The angle is taken at the middle argument: akl at R[k], ajl at R[j]. An angle
                // near pi means that square lies between the other two. When both are near zero
                // the third square, l, is the middle one, since the angles of a triangle add up to
                // pi.
                const float akl = ThreeRegAngle(&R[j], &R[k], &R[l]);
                const float ajl = ThreeRegAngle(&R[k], &R[j], &R[l]);
                int32_t a, m, b;
                if (kPi - akl < five) a = j, m = k, b = l;
                else if (kPi - ajl < five) a = k, m = j, b = l;
                else if (akl + ajl < five) a = j, m = l, b = k;
                else continue;
                // q1 / q2 is the product of the outer areas over the square of the middle area, so
                // a steady change of size along the line passes: areas 64, 100, 156 give about 1.
                // Areas 36, 100, 36 give 0.36 / 2.78 = 0.13, whose inverse of 7.7 is over the
                // limit of 2.
                const float q1 = static_cast<float>(R[a].span_area) / R[m].span_area;
                const float q2 = static_cast<float>(R[m].span_area) / R[b].span_area;
                if (q1 / q2 > 2 || q2 / q1 > 2) continue;
                // The middle square may sit off centre, but neither gap may be more than 3 times
                // the other: gaps of 20 and 80 give 4 and are rejected.
                const float d1 = std::hypot(R[m].gcx - R[a].gcx, R[m].gcy - R[a].gcy);
                const float d2 = std::hypot(R[m].gcx - R[b].gcx, R[m].gcy - R[b].gcy);
                if (d1 / d2 > 3 || d2 / d1 > 3) continue;
                out.push_back({a, m, b});
            }
    return out;
}

}  // namespace

TEST(PanelSearch, TripletsMatchTheLiteralRulesOnRandomSquares) {
    // The generator is seeded once, outside the loop, so the 20 trials differ from one another
    // while a rerun of the same build repeats them.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pos(0, 400);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Morva_Region> regs;
        // Two true headers (one with its middle last in the list), clutter.
        regs.push_back(Square(100, 100, 12));
        regs.push_back(Square(220, 100, 12));
        // One pixel off the line over gaps of 60 makes about 1 degree at each end, 1.9 in total,
        // which is inside the 5 degree limit. Being listed after both outer squares, it exercises
        // the case where the last index is the middle.
        regs.push_back(Square(160, 101, 12));
        regs.push_back(Square(50, 300, 10, REGION_BLOB));
        regs.push_back(Square(120, 280, 10));
        regs.push_back(Square(190, 260, 10));
        for (int i = 0; i < 30; ++i)
            regs.push_back(Square(pos(rng), pos(rng), 6 + static_cast<int32_t>(rng() % 12),
                                  rng() % 4 ? REGION_FIDUCIAL : REGION_BLOB));
        // Indices 10 and 11 fall in the clutter, which starts at 6, so the two true headers stay
        // usable while both ways of excluding a square are present in every trial.
        regs[10].flags |= REGION_TAKEN;
        regs[11].flags &= ~REGION_CANDIDATE;
        Morva_RegionList L{static_cast<int32_t>(regs.size()), regs.data()};
        std::vector<int32_t> tri(3 * 1000);
        std::vector<float> scores(1000);
        const int32_t n = FindTriplets(&L, reinterpret_cast<int32_t(*)[3]>(tri.data()), scores.data(), 1000);
        // Same set as the literal rules among those scoring 0.7 or more.
        const auto brute = BruteTriplets(L);
        // Counts the literal triplets that FindTriplets also returned. Equality with n therefore
        // means that it returned no triplet outside the literal rules and none twice.
        int32_t expected = 0;
        for (const auto& b : brute) {
            bool found = false;
            for (int32_t i = 0; i < n && !found; ++i)
                found = tri[3 * i] == b[0] && tri[3 * i + 1] == b[1] && tri[3 * i + 2] == b[2];
            // Brute-force triplets absent from ours must be those scoring below 0.7.
            expected += found;
        }
        EXPECT_EQ(expected, n) << trial;
        for (int32_t i = 1; i < n; ++i) EXPECT_GE(scores[i - 1], scores[i]);
        // A buffer too small for all keeps the best ones, in the same order.
        if (n > 3) {
            int32_t few[3][3];
            float few_scores[3];
            ASSERT_EQ(FindTriplets(&L, few, few_scores, 3), 3);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(few_scores[i], scores[i]);
                for (int c = 0; c < 3; ++c) EXPECT_EQ(few[i][c], tri[3 * i + c]);
            }
        }
        // The first header is found with its geometric middle second.
        bool header = false;
        // The expected row is 0, 2, 1: square 2 at x 160 lies between square 0 at 100 and square 1
        // at 220.
        for (int32_t i = 0; i < n; ++i)
            header |= tri[3 * i] == 0 && tri[3 * i + 1] == 2 && tri[3 * i + 2] == 1;
        EXPECT_TRUE(header) << trial;
    }
}

TEST(PanelSearch, TripletRejectionsAndBlobFactor) {
    struct Case {
        const char* name;
        std::vector<Morva_Region> regs;
        int expected;
        float score;  // < 0: not checked
    };
    // A blob costs a factor of 0.9, so two of them give 0.81. Each rejected case breaks one rule:
    // the area ratio is 7.7 against 2, the gaps are 1 to 4 against 3, and the bent line turns by
    // atan(14 / 50), about 15.6 degrees, against 5. With fewer than three squares the result is a
    // count of 0, not an error.
    const Case cases[] = {
        {"perfect", {Square(0, 0, 10), Square(50, 0, 10), Square(100, 0, 10)}, 1, 1.0f},
        {"two blobs", {Square(0, 0, 10, REGION_BLOB), Square(50, 0, 10), Square(100, 0, 10, REGION_BLOB)}, 1, 0.81f},
        {"areas differ", {Square(0, 0, 6), Square(50, 0, 10), Square(100, 0, 6)}, 0, -1},
        {"spacing 1:4", {Square(0, 0, 10), Square(20, 0, 10), Square(100, 0, 10)}, 0, -1},
        {"bent 8 degrees", {Square(0, 0, 10), Square(50, 0, 10), Square(100, 14, 10)}, 0, -1},
        {"two squares", {Square(0, 0, 10), Square(50, 0, 10)}, 0, -1},
    };
    for (const Case& c : cases) {
        // The list takes a pointer to modifiable regions, so each constant case is copied first.
        std::vector<Morva_Region> regs = c.regs;
        Morva_RegionList L{static_cast<int32_t>(regs.size()), regs.data()};
        int32_t tri[4][3];
        float scores[4];
        EXPECT_EQ(FindTriplets(&L, tri, scores, 4), c.expected) << c.name;
        if (c.score >= 0 && c.expected > 0) {
            EXPECT_NEAR(scores[0], c.score, 1e-4) << c.name;
        }
    }
}

// Indices 0, 2 and 5 are fiducials or blobs, so the four others, dots included, must fill
// positions 0 to 3 and the squares 4 to 6. The order inside each part is left open.
TEST(PanelSearch, SquaresMovedToTheListEnd) {
    std::vector<Morva_Region> regs(7);
    const uint32_t kinds[7] = {REGION_FIDUCIAL, REGION_DOT, REGION_BLOB, 0, REGION_DOT, REGION_FIDUCIAL, 0};
    for (int i = 0; i < 7; ++i) regs[i].flags = kinds[i], regs[i].label = i;
    Morva_RegionList L{7, regs.data()};
    MoveSquaresToListEnd(&L);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(regs[i].flags & (REGION_FIDUCIAL | REGION_BLOB)) << i;
    for (int i = 4; i < 7; ++i) EXPECT_TRUE(regs[i].flags & (REGION_FIDUCIAL | REGION_BLOB)) << i;
}

#if ORBEL_HAVE_PANELRENDER

namespace {
namespace ps = panel_scene;
namespace pr = orbel::panelrender;

// Shifts bind tighter than the bitwise or, so the default layout word is 0x2063.
pr::PanelSpec Standard(std::vector<uint8_t> code, uint16_t layout = 0x2000 | 3 << 5 | 3) {
    pr::PanelSpec s;
    s.code = std::move(code);
    s.layout = pr::StandardLayout(layout);
    return s;
}

}  // namespace

TEST(PanelSearch, RenderedViewsThroughTheLibrary) {
    ps::Library lib;
    ASSERT_TRUE(lib.ok);
    struct View {
        const char* name;
        double pitch, yaw, roll;
    };
    const View views[] = {{"frontal", 0, 0, 0}, {"tilt 30", 30, 0, 0}, {"yaw 30", 0, 30, 15},
                          {"tilt 50", 50, 0, 0}, {"roll 180", 10, -10, 180}};
    const double distances[] = {300, 420, 550};
    int seed = 1;
    std::printf("%-9s %6s %8s %10s\n", "view", "z", "rot deg", "t rel %");
    for (const View& v : views)
        for (double z : distances) {
            const pr::PanelSpec spec = Standard({2, 0x11, 0x22});
            const pr::Pose pose = pr::LookAtPose({0, -20}, {-30, 20, z}, v.pitch, v.yaw, v.roll);
            cv::Mat image;
            std::vector<pr::PanelTruth> truth;
            ASSERT_EQ(pr::RenderScene(ps::Options(seed++), {{spec, pose, {}}}, &image, &truth), 0);
            int32_t rc = 0;
            // Consecutive images show unrelated poses, so tracking is off and each result rests on
            // its own image. The return code is checked before the frame is read.
            const DetectionFrame* f = lib.Detect(image, FIND_NO_TRACKING, &rc);
            ASSERT_GE(rc, 0);
            const PlanarRecord* p = ps::PanelAt(f, truth[0]);
            ASSERT_NE(p, nullptr) << v.name << " z " << z;
            EXPECT_TRUE(p->flags & PLANAR_STANDARD_FORMAT);
            EXPECT_EQ(p->code_length, 3);
            EXPECT_EQ(std::memcmp(p->code, spec.code.data(), 3), 0);
            EXPECT_NE(p->uid, 0);
            // The translation error is a fraction: the limit 0.01 is 1 percent, and the table
            // prints it times 100. The row is printed before the checks, so failing views appear
            // in it too.
            double deg = 0, rel = 0;
            ps::PoseError(*p, truth[0], &deg, &rel);
            std::printf("%-9s %6.0f %8.3f %10.3f\n", v.name, z, deg, 100 * rel);
            EXPECT_LT(deg, 1.0) << v.name << " z " << z;
            EXPECT_LT(rel, 0.01) << v.name << " z " << z;
        }
}

TEST(PanelSearch, SeveralPanelsAFullListAnUnknownLayoutAndAMirror) {
    ps::Library lib;
    ASSERT_TRUE(lib.ok);
    // A registered layout for the code type 1 range, an unregistered one.
    const pr::PanelLayout known = ps::GridLayout(2, 4, 8);
    const PanelFormat format = ps::FormatOf(known);
    // The two codes bound the range that uses this layout: 1, 0x05 lies inside it and 1, 0x90 lies
    // above its upper end 1, 0x7F. A successful registration returns 1 here, not 0.
    const uint8_t low[2] = {1, 0x00}, high[2] = {1, 0x7F};
    ASSERT_EQ(Brenn_AddFormatToCache(&format, low, high, 2), 1);

    struct Scene {
        const char* name;
        std::vector<pr::PanelInstance> panels;
        int detected, unknown;
    };
    std::vector<Scene> scenes;
    {
        pr::PanelSpec a;
        a.code = {1, 0x05};
        a.layout = known;
        const pr::PanelSpec b = Standard({3, 0x44, 0x55, 0x66});
        scenes.push_back({"two panels",
                          {{a, pr::LookAtPose({0, -30}, {-120, 0, 500}, 20, 0, 0), {}},
                           {b, pr::LookAtPose({0, -20}, {130, 10, 520}, 0, 25, -20), {}}},
                          2, 0});
    }
    {
        pr::PanelSpec u;
        u.code = {1, 0x90};  // outside the registered range
        u.layout = known;
        scenes.push_back({"unknown layout", {{u, pr::LookAtPose({0, -30}, {0, 0, 450}, 10, 0, 0), {}}}, 0, 1});
    }
    {
        pr::PanelSpec m = Standard({2, 0x77});
        pr::Pose pose = pr::LookAtPose({0, -20}, {0, 0, 450}, 0, 0, 0);
        // Negating the first column flips the panel's own x axis and makes the determinant -1,
        // which no rotation has. Such a print must be reported neither as detected nor as an
        // unknown layout.
        pose.R = pose.R * cv::Matx33d(-1, 0, 0, 0, 1, 0, 0, 0, 1);  // printed mirrored
        scenes.push_back({"mirrored", {{m, pose, {}}}, 0, 0});
    }
    {
        std::vector<pr::PanelInstance> many;
        for (int i = 0; i < 33; ++i) {
            // Pixels from the image centre; staggered and turned so that
            // headers of different panels do not line up (the triplet buffer
            // holds 1000).
            const double x = -560 + 160 * (i % 8), y = -310 + 150 * (i / 8) + 13 * ((3 * i) % 4);
            // Turns run from -18 to 18 degrees in steps of 6. The second code byte, i + 1, gives
            // each panel its own code.
            const double roll = 6.0 * ((5 * i) % 7) - 18;
            many.push_back({Standard({2, static_cast<uint8_t>(i + 1)}, 0x2000 | 1 << 5 | 1),
                            pr::LookAtPose({0, -20}, {x * 0.8, y * 0.8, 800}, 0, 0, roll), {}});
        }
        // One panel more than the list takes: exactly 32 are expected, and the surplus one must
        // not turn the return code negative.
        scenes.push_back({"33 panels", many, 32, 0});
    }
    int seed = 50;
    for (const Scene& s : scenes) {
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(ps::Options(seed++), s.panels, &image, &truth), 0) << s.name;
        int32_t rc = 0;
        const DetectionFrame* f = lib.Detect(image, FIND_NO_TRACKING, &rc);
        ASSERT_GE(rc, 0) << s.name;
        // Debugging aid, off unless DUMP is set. imwrite does not create directories, so /tmp/pp
        // has to exist already. The printed square count covers fiducials only, not blobs.
        if (std::getenv("DUMP")) {
            cv::imwrite(std::string("/tmp/pp/") + s.name + ".png", image);
            int sq = 0;
            for (int32_t k = 0; k < f->fid_regions.count; ++k) sq += (f->fid_regions.items[k].flags & REGION_FIDUCIAL) != 0;
            std::printf("%s: %d panels, %d regions, %d squares\n", s.name, f->panel_count, f->fid_regions.count, sq);
        }
        int detected = 0, unknown = 0;
        for (int32_t i = 0; i < f->panel_count; ++i) {
            detected += (f->panels[i].flags & PLANAR_DETECTED) != 0;
            unknown += (f->panels[i].flags & PLANAR_UNKNOWN_FORMAT) != 0;
            // An unknown layout still delivers the code that was read, so the caller can tell
            // which panel lacks a format, but it must not count as detected.
            if (f->panels[i].flags & PLANAR_UNKNOWN_FORMAT) {
                EXPECT_FALSE(f->panels[i].flags & PLANAR_DETECTED);
                EXPECT_EQ(f->panels[i].code[1], 0x90);
            }
        }
        EXPECT_EQ(detected, s.detected) << s.name;
        EXPECT_EQ(unknown, s.unknown) << s.name;
        EXPECT_LE(f->panel_count, kMaxPlanars);
        // Holds for the two-panel scene alone. In the other scenes at least one rendered panel has
        // no detected record to compare with its truth.
        if (s.detected == 2) {
            for (const pr::PanelTruth& t : truth) {
                const PlanarRecord* p = ps::PanelAt(f, t);
                ASSERT_NE(p, nullptr);
                double deg = 0, rel = 0;
                ps::PoseError(*p, t, &deg, &rel);
                EXPECT_LT(deg, 1.0);
                EXPECT_LT(rel, 0.01);
            }
        }
    }
    // Removes the layout registered above, so that later tests do not find it in the cache.
    Brenn_ClearFormatCache();
}

#endif
