// The panel metric frame and the dot matching: size and offset, the search
// radius, the metric list, the motion filter, and on rendered panels (6, 9,
// 20 and 29 dots, some occluded, lookalike rings nearby) the matched dots'
// metric positions and the metric homography against the renderer's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "planar/frames.h"
#include "planar/metric_words.h"
#include "planar/panel_frame.h"
#include "planar/records.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/homography.h"

#include "planar/panel_scene.h"

using namespace orbel;

namespace {

// Most tests fill a zeroed PlanarRecord by hand, so fields a test leaves unset count as zero, and
// call one panel frame function against worked numbers. The rendered test, built when
// ORBEL_HAVE_PANELRENDER is set, runs the chain instead: search the image, pick the three
// fiducials, read the code, set the format, derive size and offset, estimate the metric
// homography, then refine it with the dots. Each stage reads what earlier ones left in the shared
// work frame and its first panel record, so the order matters.
std::unique_ptr<PlanarRecord> Blank() {
    std::unique_ptr<PlanarRecord> r(new PlanarRecord);
    std::memset(r.get(), 0, sizeof(PlanarRecord));
    return r;
}

}  // namespace

// The offset moves the smallest dot coordinates to zero: x runs from -40 to 30, giving size 70 and
// offset 40, and y from -60 to 5, giving 65 and 60. The interaction area is then inset by 6 on
// each side, so 70 x 65 becomes 6..64 by 6..59.
TEST(PanelFrame, SizeOffsetAndInteractionArea) {
    auto rec = Blank();
    rec->format.module_size = 2;
    rec->format.dot_count = 3;
    rec->format.dots[0] = {-40, -10};
    rec->format.dots[1] = {30, -60};
    rec->format.dots[2] = {10, 5};  // above the header centre
    SetPanelSizeAndOffset(rec.get());
    EXPECT_FLOAT_EQ(rec->size_x, 70);
    EXPECT_FLOAT_EQ(rec->size_y, 65);
    EXPECT_FLOAT_EQ(rec->offset_x, 40);
    EXPECT_FLOAT_EQ(rec->offset_y, 60);
    SetDefaultInteractionArea(rec.get());
    const float area[4] = {6, 6, 64, 59};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(rec->interaction_area[i], area[i]);

    rec->format.dot_count = 1;  // the origin stays inside: one dot is no panel frame
    SetPanelSizeAndOffset(rec.get());
    EXPECT_EQ(rec->size_x, -1);
    EXPECT_EQ(rec->offset_y, -1);
}

// The radius grows with the fit error and the dot's distance from the origin, and shrinks with the
// module size. It is raised to the floor first and capped last: in the 160 x 120 row the raw value
// is about 0.9 px, the floor makes it 30, and 15 % of 120 brings it down to 18.
TEST(PanelFrame, SearchRadiusLimits) {
    auto rec = Blank();
    rec->format.module_size = 2;
    DetectionFrame frame{};
    struct Case {
        int w, h;
        float fit_error, dot_x, expected;
    };
    const Case cases[] = {
        {1280, 720, 0.1f, 50, 30},                                 // small error: 30 px floor
        {1280, 720, 4, 100, 100 * 4 / (2 * std::sqrt(2.0f) * 2)},  // 70.7 px
        {1280, 720, 40, 100, 108},                                 // 15 % of 720
        {160, 120, 0.1f, 50, 18},                                  // the floor is capped too
    };
    for (const Case& c : cases) {
        frame.width = c.w, frame.height = c.h;
        rec->fit_error = c.fit_error;
        EXPECT_NEAR(EstimateMaxDotError({c.dot_x, 0}, rec.get(), &frame), c.expected, 1e-3);
    }
}

// The list holds the three fiducial centres first and then the dots in format order, all shifted
// by the offset. With n = 4 the spacing is 2.5 x 15 = 37.5, so the centres lie at x = 12.5, 50 and
// 87.5. Two dots need five places: capacity 4 gives an empty list, and 5 fits exactly.
TEST(PanelFrame, MetricListAndCapacity) {
    auto rec = Blank();
    rec->format.module_size = 2.5f;
    rec->format.dot_count = 2;
    rec->format.dots[0] = {-10, -20};
    rec->format.dots[1] = {10, -20};
    rec->offset_x = 50, rec->offset_y = 20;
    Morva_Point2f pts[5];
    EXPECT_EQ(BuildMetricList(rec.get(), pts, 4, 4), 0);  // dot count + 2 >= capacity
    ASSERT_EQ(BuildMetricList(rec.get(), pts, 4, 5), 5);
    const float spacing = 2.5f * 15;  // 2n + 7 modules between fiducial centres
    EXPECT_FLOAT_EQ(pts[0].x, 50 - spacing);
    EXPECT_FLOAT_EQ(pts[1].x, 50);
    EXPECT_FLOAT_EQ(pts[2].x, 50 + spacing);
    EXPECT_FLOAT_EQ(pts[2].y, 20);
    EXPECT_FLOAT_EQ(pts[3].x, 40);
    EXPECT_FLOAT_EQ(pts[4].y, 0);
}

// T[3] and T[11] are the x and depth translations of the row-major 3 x 4 pose. A sideways move of
// 20 keeps 19.05 and a depth move of 50 keeps 49.50. Depth has the looser tolerance because floats
// just above 512 are about 6e-5 apart.
TEST(PanelFrame, MotionFilterDampsSmallMoves) {
    struct Case {
        float dx, dz;
        float expected_dx, expected_dz;  // the move that remains
    };
    const Case cases[] = {
        {0.05f, 0.5f, 0, 0},                // both cancelled
        {20, 0, 20 - 20.0f / 21, 0},        // loses 1/21
        {30, 60, 30, 60},                   // larger moves untouched
        {0, 50, 0, 50 - 50.0f / 101},       // depth 50 loses 1/101
    };
    for (const Case& c : cases) {
        auto cur = Blank(), prev = Blank();
        cur->flags = prev->flags = PLANAR_DETECTED;
        prev->pose.T[3] = 100, prev->pose.T[11] = 500;
        cur->pose.T[3] = 100 + c.dx, cur->pose.T[11] = 500 + c.dz;
        FilterPanelMotion(cur.get(), prev.get());
        EXPECT_NEAR(cur->pose.T[3] - 100, c.expected_dx, 1e-4) << c.dx;
        EXPECT_NEAR(cur->pose.T[11] - 500, c.expected_dz, 1e-3) << c.dz;
    }
    auto cur = Blank(), prev = Blank();
    cur->flags = PLANAR_DETECTED;  // previous not detected: nothing moves
    // The same 0.05 is cancelled in the table above, so its survival here shows that the filter
    // was skipped for want of a detected previous panel.
    cur->pose.T[3] = 0.05f;
    FilterPanelMotion(cur.get(), prev.get());
    EXPECT_FLOAT_EQ(cur->pose.T[3], 0.05f);
}

#if ORBEL_HAVE_PANELRENDER

namespace {

namespace ps = panel_scene;
namespace pr = orbel::panelrender;

struct DotCase {
    const char* name;
    pr::PanelLayout layout;
    std::vector<int> occluded;  // dot indexes painted over
    std::vector<int> lookalike;  // a ring beside these dots
    double pitch, yaw, roll;
};

}  // namespace

TEST(PanelFrame, RenderedDotsGetTheirMetricPositions) {
    const DotCase cases[] = {
        {"6 dots", ps::GridLayout(2, 3, 6, 26), {4}, {1}, 20, 0, 0},
        {"9 dots", ps::GridLayout(3, 3, 9, 26), {3, 8}, {0, 5}, 0, 25, 10},
        {"20 dots", ps::GridLayout(4, 5, 20), {6, 12}, {2, 13, 18}, -25, 15, 180},
        {"29 dots", ps::GridLayout(5, 6, 29), {0, 14, 27}, {7, 21}, 15, -20, -30},
    };
    DetectionFrame *work = nullptr, *previous = nullptr;
    const Morva_CalInt cal = ps::Calibration();
    ASSERT_EQ(Brenn_InitDetection(ps::kW, ps::kH, &cal, 0, 0, 4, 0, &work, &previous), 0);
    int seed = 1;
    for (const DotCase& c : cases) {
        SCOPED_TRACE(c.name);
        pr::PanelSpec spec;
        spec.code = {1, 0x2A, 0x33};
        spec.layout = c.layout;
        const pr::Pose pose = pr::LookAtPose({0, -40}, {20, -10, 520}, c.pitch, c.yaw, c.roll);
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(ps::Options(seed++), {{spec, pose, {}}}, &image, &truth), 0);
        const pr::PanelTruth& t = truth[0];
        // A dot's radius in pixels, roughly.
        const float r_px = static_cast<float>(cv::norm(
            ps::Map(t.panel_to_image, c.layout.dots[0] + cv::Point2f(c.layout.dot_size, 0)) - t.dots[0]));
        for (int i : c.occluded) ps::Occlude(&image, t.dots[i], r_px);
        std::vector<cv::Point2f> fakes;
        for (int i : c.lookalike) {
            // Diagonally between grid points, on the dark card.
            const cv::Point2f q = c.layout.dots[i] + cv::Point2f(11, -11);
            fakes.push_back(ps::Map(t.panel_to_image, q));
            ps::Ring(&image, fakes.back(), r_px);
        }
        ASSERT_GE(ps::Search(work, previous, image), 0);

        int32_t triplet[3];
        for (int f = 0; f < 3; ++f) {
            // The fiducials are picked by their true positions, in the renderer's order, so a
            // failure further on points at the code reading or the dot matching and not at the
            // choice of triplet.
            triplet[f] = ps::Nearest(work->fid_regions, t.fiducials[f], 4, REGION_FIDUCIAL);
            ASSERT_GE(triplet[f], 0);
        }
        RefFidBar bars[3] = {};
        ASSERT_GE(GetRefFid(triplet, work->fid_labels, ps::kW, ps::kH, &work->fid_regions, bars), 0);
        PlanarRecord* rec = &work->panels[0];
        int32_t swapped = 0, bytes = 0;
        ASSERT_GE(TryReadCode(bars, triplet, work->image, work->fid_binary, ps::kW, ps::kH, &swapped,
                              rec, &bytes),
                  0);
        // The bars are inputs to TryReadCode, so they can be released only after it returns.
        FreeBars(bars);
        ASSERT_EQ(bytes, t.header.n);
        // The format must be in place before the size and offset are derived from it, and the
        // offset before the homography, whose metric frame is the layout shifted by that offset.
        rec->format = ps::FormatOf(c.layout);
        SetPanelSizeAndOffset(rec);
        SetDefaultInteractionArea(rec);
        EstimateMetricHomography(bytes, triplet, &work->fid_regions, rec);
        int32_t pairs = 0;
        ASSERT_EQ(RefineWithDots(&work->fid_regions, rec, work, &pairs), 0);

        const int visible = static_cast<int>(c.layout.dots.size() - c.occluded.size());
        // Exact counts catch both a missed dot and a hidden dot paired with something else. For
        // the 20-dot panel with two occluded, 18 stay visible, so 25 pairs and 21 regions are
        // expected.
        EXPECT_EQ(pairs, 7 + visible);
        EXPECT_EQ(rec->regions.count, 3 + visible);
        for (size_t i = 0; i < c.layout.dots.size(); ++i) {
            const bool hidden =
                std::find(c.occluded.begin(), c.occluded.end(), static_cast<int>(i)) != c.occluded.end();
            if (hidden) continue;
            const int32_t k = ps::Nearest(work->fid_regions, t.dots[i], 3, ~0u);
            ASSERT_GE(k, 0) << "dot " << i << " not segmented";
            const Morva_Region& r = work->fid_regions.items[k];
            EXPECT_TRUE(r.flags & REGION_TAKEN) << "dot " << i;
            const Morva_Point3f m = RegionMetric(r);
            // The tolerance is far below what an image measurement could reach: a matched region
            // must carry its dot's listed position, so a swap between neighbouring dots fails
            // here.
            EXPECT_NEAR(m.x, c.layout.dots[i].x + rec->offset_x, 1e-4) << "dot " << i;
            EXPECT_NEAR(m.y, c.layout.dots[i].y + rec->offset_y, 1e-4) << "dot " << i;
        }
        for (const cv::Point2f& f : fakes) {
            const int32_t k = ps::Nearest(work->fid_regions, f, 3, ~0u);
            // A ring that was not segmented at all passes too; what matters is that no dot claimed
            // it.
            if (k >= 0) {
                EXPECT_FALSE(work->fid_regions.items[k].flags & REGION_TAKEN) << "lookalike taken";
            }
        }
        // The metric homography against the truth over the whole card.
        double worst = 0;
        // The probes include the occluded dots, where no match supports the homography, and the
        // three fiducial centres, spaced 2n + 7 modules of 2.5 apart.
        std::vector<cv::Point2f> probes(c.layout.dots.begin(), c.layout.dots.end());
        for (int f = -1; f <= 1; ++f)
            probes.push_back({2.5f * static_cast<float>(f * (2 * bytes + 7)), 0});
        for (const cv::Point2f& q : probes) {
            // The renderer's map takes layout coordinates centred on the header, while the
            // record's homography takes the shifted metric frame, so the offset is added on one
            // side only.
            const float x[2] = {q.x + rec->offset_x, q.y + rec->offset_y};
            float p[2];
            Morva_ApplyHomography(x, rec->metric_to_image.H, p, 1, 0);
            worst = std::max(worst, cv::norm(cv::Point2f(p[0], p[1]) - ps::Map(t.panel_to_image, q)));
        }
        EXPECT_LT(worst, 0.3) << "pixels";
        std::printf("%s: metric homography within %.3f px of the truth\n", c.name, worst);
        // And the inverse.
        float back[2];
        // The error here is in metric units, not pixels, and starts from the true image position
        // of dot 1.
        const float img[2] = {t.dots[1].x, t.dots[1].y};
        Morva_ApplyHomography(img, rec->image_to_metric.H, back, 1, 0);
        EXPECT_NEAR(back[0], c.layout.dots[1].x + rec->offset_x, 0.2);
        EXPECT_NEAR(back[1], c.layout.dots[1].y + rec->offset_y, 0.2);
        // All four cases share the same work and previous frames, so the work frame is reset
        // before the next scene is searched.
        Brenn_ResetFrame(work);
    }
    EXPECT_EQ(Brenn_CloseDetection(), 0);
}

#endif
