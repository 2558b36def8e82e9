// The predictive fiducial search: box overlap correction, the predicted
// element and code boxes against the renderer's module centres for every
// header kind, and a sequence searched predictively against the same
// sequence searched in full.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "planar/format_cache.h"
#include "planar/predictive.h"
#include "planar/records.h"
#include "planar/stages.h"

#include "planar/panel_scene.h"

using namespace orbel;

TEST(Predictive, CorrectOverlapCuts) {
    // Boxes a and b go in, ea and eb are expected out, and w and h are the image size. Edges are
    // inclusive, so two boxes are apart when one ends at 27 and the other starts at 28.
    struct Case {
        Morva_Rect a, b, ea, eb;
        int32_t w, h;
    };
    // The cut is the middle of the shared range. In the first case rows 25 to 30 are shared, so a
    // ends at (25 + 30) / 2 = 27 and b starts at 28. In the fifth the only shared row is 100, past
    // the last row 99, so the cut becomes 98. In the sixth columns 20 to 24 are shared, so b ends
    // at 22 and a starts at 23.
    const Case cases[] = {
        // The lower box starts one row below the cut.
        {{10, 10, 30, 30}, {12, 25, 28, 50}, {10, 10, 30, 27}, {12, 28, 28, 50}, 100, 100},
        // Equal extents: the vertical cut comes first.
        {{10, 10, 30, 30}, {20, 20, 40, 40}, {10, 10, 30, 25}, {20, 26, 40, 40}, 100, 100},
        // Contained: unchanged.
        {{10, 10, 60, 60}, {20, 20, 30, 30}, {10, 10, 60, 60}, {20, 20, 30, 30}, 100, 100},
        // Apart: unchanged.
        {{0, 0, 5, 5}, {7, 7, 9, 9}, {0, 0, 5, 5}, {7, 7, 9, 9}, 100, 100},
        // A cut at or beyond the last row becomes height - 2.
        {{0, 96, 10, 100}, {0, 100, 10, 104}, {0, 96, 10, 98}, {0, 99, 10, 104}, 100, 100},
        // b left of a.
        {{20, 0, 40, 10}, {5, 2, 24, 8}, {23, 0, 40, 10}, {5, 2, 22, 8}, 100, 100},
    };
    for (const Case& c : cases) {
        Morva_Rect a = c.a, b = c.b;
        CorrectOverlap(&a, &b, c.w, c.h);
        EXPECT_EQ(std::memcmp(&a, &c.ea, sizeof a), 0)
            << a.x0 << "," << a.y0 << "," << a.x1 << "," << a.y1;
        EXPECT_EQ(std::memcmp(&b, &c.eb, sizeof b), 0)
            << b.x0 << "," << b.y0 << "," << b.x1 << "," << b.y1;
    }
    // Two crossing boxes have no cut: they are left overlapping (and are
    // labelled in separate rounds).
    Morva_Rect a{0, 40, 100, 60}, b{40, 0, 60, 100};
    // On x the range of a contains that of b, and on y the range of b contains that of a. A cut
    // needs ranges that overlap only partly, so neither axis offers one.
    CorrectOverlap(&a, &b, 200, 200);
    EXPECT_TRUE(BoxesOverlap(a, b));
}

#if ORBEL_HAVE_PANELRENDER

namespace {
namespace ps = panel_scene;
namespace pr = orbel::panelrender;

// All four edges count as inside, matching the inclusive box coordinates.
bool Inside(const Morva_Rect& b, cv::Point2f p) {
    return p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1;
}

}  // namespace

TEST(Predictive, BoxesHoldEveryElementAndModuleForEveryHeaderKind) {
    ps::Library lib;
    ASSERT_TRUE(lib.ok);
    struct Kind {
        std::vector<uint8_t> code;
        pr::Check check;
        uint16_t standard;  // 0: a registered layout
    };
    // The first code byte is the header kind. Kinds 0 and 1 use the standard layout word 0x2000 |
    // 0x40 | 2 = 0x2042; shifts bind tighter than the bitwise or.
    const Kind kinds[] = {
        {{0, 0x12}, pr::Check::kXor, 0x2000 | 2 << 5 | 2},
        {{1, 0x12, 0x34}, pr::Check::kFletcher, 0x2000 | 2 << 5 | 2},
        {{2, 0x12, 0x34, 0x56, 0x78}, pr::Check::kXor, 0},
        {{3, 1, 2, 3, 4, 5, 6, 7, 8}, pr::Check::kFletcher, 0},
    };
    const pr::PanelLayout grid = ps::GridLayout(2, 5, 10);
    const PanelFormat format = ps::FormatOf(grid);
    // Registers the grid for every code of types 2 and 3: low is the type followed by zeros, high
    // the type followed by 0xFF bytes, so any payload falls between them. The lengths 5 and 9
    // include the type byte and match the codes above. This has to happen before detection, which
    // needs the layout of such panels.
    for (uint8_t type : {2, 3}) {
        uint8_t low[64] = {type}, high[64] = {type};
        std::memset(high + 1, 0xFF, 63);
        ASSERT_EQ(Brenn_AddFormatToCache(&format, low, high, type == 2 ? 5 : 9), 1);
    }
    int seed = 1;
    for (const Kind& k : kinds) {
        pr::PanelSpec spec;
        spec.code = k.code;
        spec.check = k.check;
        spec.layout = k.standard ? pr::StandardLayout(k.standard) : grid;
        const pr::Pose pose = pr::LookAtPose({0, -25}, {0, 0, 480}, 25, -15, 20);
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(ps::Options(seed++), {{spec, pose, {}}}, &image, &truth), 0);
        int32_t rc = 0;
        const DetectionFrame* f = lib.Detect(image, FIND_NO_TRACKING, &rc);
        const PlanarRecord* p = ps::PanelAt(f, truth[0]);
        ASSERT_NE(p, nullptr) << int(k.code[0]);
        // The prediction for a panel that stays where it is.
        PlanarRecord copy = *p;
        // The extrapolated pose is set equal to the current one, meaning no motion, so the
        // predicted boxes can be checked against the truth of this same image. The change is made
        // on a copy because the frame hands out a const record.
        copy.extrapolated_pose = copy.pose;
        // Three fiducials, the dots and two more entries for the code boxes, which have no centre
        // or class.
        Morva_Rect boxes[3 + kMaxFormatDots + 2];
        Morva_Point2f centres[3 + kMaxFormatDots];
        uint32_t classes[3 + kMaxFormatDots];
        const int32_t n = PredictFiducialsAndCodeBoundingBoxes(&copy, f, boxes, centres, classes);
        // The count covers fiducials and dots only; the two code boxes follow at boxes[n] and
        // boxes[n + 1].
        ASSERT_EQ(n, 3 + static_cast<int32_t>(spec.layout.dots.size()));
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Inside(boxes[i], truth[0].fiducials[i])) << "fiducial " << i;
            EXPECT_EQ(classes[i], REGION_FIDUCIAL);
        }
        for (size_t i = 0; i < truth[0].dots.size(); ++i) {
            EXPECT_TRUE(Inside(boxes[3 + i], truth[0].dots[i])) << "dot " << i;
            EXPECT_EQ(classes[3 + i], REGION_DOT);
        }
        int outside = 0;
        // The code area is covered by two boxes together, so a module is outside only when neither
        // holds its centre.
        for (const pr::Module& m : truth[0].modules)
            outside += !Inside(boxes[n], m.centre) && !Inside(boxes[n + 1], m.centre);
        EXPECT_EQ(outside, 0) << "code type " << int(k.code[0]) << ", " << truth[0].modules.size()
                              << " modules";
    }
    // The format cache is global and would otherwise carry these layouts into later tests.
    Brenn_ClearFormatCache();
}

TEST(Predictive, SequenceMatchesTheFullSearch) {
    pr::PanelSpec spec;
    spec.code = {2, 0x31, 0x41};
    spec.layout = pr::StandardLayout(0x2000 | 3 << 5 | 3);
    const cv::Point2f far_ring(80, 650);  // dot-like, far from the panel
    // Everything depends on i alone, so both searches see the same images. The position moves by
    // (6, 5, -4) units a frame, from (-60, 0, 500) to (6, 55, 456) at frame 11.
    auto frame = [&](int i, cv::Mat* image, std::vector<pr::PanelTruth>* truth) {
        const pr::Pose pose = pr::LookAtPose({0, -20}, {-60 + 6.0 * i, 5.0 * i, 500 - 4.0 * i},
                                             10 + i, -5 + 0.5 * i, 3.0 * i);
        ASSERT_EQ(pr::RenderScene(ps::Options(500 + i), {{spec, pose, {}}}, image, truth), 0);
        ps::Ring(image, far_ring, 8);
    };
    // Values are copied out because the records belong to the full-search library, which is
    // destroyed before the predictive one starts.
    struct Seen {
        int32_t uid;
        uint8_t code[8];
        float T[16];
    };
    const int kFrames = 12;
    std::vector<Seen> full_seen;
    {
        ps::Library full;
        ASSERT_TRUE(full.ok);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat image;
            std::vector<pr::PanelTruth> truth;
            frame(i, &image, &truth);
            int32_t rc = 0;
            const DetectionFrame* a = full.Detect(image, 0, &rc);
            ASSERT_GE(rc, 0);
            const PlanarRecord* p = ps::PanelAt(a, truth[0]);
            ASSERT_NE(p, nullptr) << "frame " << i;
            // The full search must find the ring; otherwise its absence in the predictive run
            // would prove nothing.
            EXPECT_GE(ps::Nearest(a->fid_regions, far_ring, 4, ~0u), 0);
            Seen s;
            s.uid = p->uid;
            std::memcpy(s.code, p->code, sizeof s.code);
            std::memcpy(s.T, p->pose.T, sizeof s.T);
            full_seen.push_back(s);
        }
    }
    ps::Library predictive;
    ASSERT_TRUE(predictive.ok);
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        frame(i, &image, &truth);
        int32_t rc = 0;
        const DetectionFrame* b = predictive.Detect(image, FIND_PREDICTIVE, &rc);
        ASSERT_GE(rc, 0);
        const PlanarRecord* p = ps::PanelAt(b, truth[0]);
        ASSERT_NE(p, nullptr) << "frame " << i;
        // One uid through the whole sequence means the panel was followed and never taken for a
        // new one.
        EXPECT_EQ(p->uid, full_seen[0].uid) << "frame " << i;  // both libraries start at uid 1
        EXPECT_EQ(full_seen[i].uid, full_seen[0].uid);
        EXPECT_EQ(std::memcmp(p->code, full_seen[i].code, sizeof full_seen[i].code), 0);
        double deg = 0, rel = 0;
        ps::PoseError(*p, truth[0], &deg, &rel);
        EXPECT_LT(deg, 1.0) << "frame " << i;
        EXPECT_LT(rel, 0.01) << "frame " << i;
        // Box-clipped segmentation moves centroids by hundredths of a pixel:
        // the two poses agree within 0.6 degrees and 0.3 % of the distance.
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(p->pose.T[k], full_seen[i].T[k], k % 4 == 3 ? 1.5 : 1e-2) << "frame " << i;
        // Frame 0 has no earlier frame to predict from. From frame 2 on, two earlier poses are
        // there to extrapolate the motion, and the search must stay near the panel.
        if (i >= 2) {
            // Searched predictively: the far ring was never labelled.
            EXPECT_LT(ps::Nearest(b->fid_regions, far_ring, 4, ~0u), 0) << "frame " << i;
        }
    }
}

#endif
