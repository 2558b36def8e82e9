// The library's base on rendered panels: segmentation and labelling find the
// three reference fiducials as rings whose holes sit on the ground-truth
// centres, the shape test calls them squares and the dots round, whatever the
// pose.
#include <gtest/gtest.h>

#if ORBEL_HAVE_PANELRENDER

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "planar/detection.h"
#include "planar/labelling.h"
#include "planar/region_filters.h"
#include "planar/segmentation.h"
#include "planar_fixtures.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"
#include "tools/panelrender/render.h"

using namespace orbel;
using orbel::planar_test::PoolTest;
namespace pr = orbel::panelrender;

// Teardown order matters here: the buffers that segmentation, child regions and labelling keep
// between calls are released first, and the base fixture goes last, so no free runs after the pool
// has been taken down.
class RenderedPanels : public PoolTest {
  protected:
    void TearDown() override {
        FreeSegmentationAllocs();
        FreeChildAllocs();
        Morva_Reglabel_Free();
        PoolTest::TearDown();
    }
};

// Each case renders one panel, runs threshold, labelling and region list by hand, then uses the
// renderer's ground truth to look up the label under a known point. The checks start from the
// truth and not from the detections, so a missing fiducial or dot fails instead of going
// unnoticed.
TEST_F(RenderedPanels, FiducialsAreRingsOnTheirCentresAndDotsAreRound) {
    const struct {
        double pitch, yaw, roll, z;
        int w, h;
    } cases[] = {{0, 0, 0, 700, 1280, 720}, {30, -20, 15, 650, 1280, 720}, {-25, 35, 160, 600, 896, 504},
                 {10, 10, -70, 520, 640, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << " yaw " << c.yaw);
        pr::SceneOptions o;
        // The focal length scales with the image width, so the field of view is the same in each
        // case: 1280 columns give 1024 pixels, 640 give 512. The principal point is (w - 1) / 2,
        // for example 639.5, because pixel centres lie on whole numbers.
        o.camera = {c.w * 0.8, c.w * 0.8, (c.w - 1) / 2.0, (c.h - 1) / 2.0, c.w, c.h};
        o.background_texture = 30;
        o.gradient_x = 0.25f;
        o.blur_sigma = 0.6f;
        o.noise_sigma = 2;
        pr::PanelInstance inst;
        inst.spec.code = {1, 0x12, 0x34};
        inst.spec.layout = pr::StandardLayout(0x34A5);
        pr::HeaderCode hc;
        // The header is built here for its length hc.n, which places the panel rectangle and the
        // fiducials below. It takes the same code, check and layout word as the spec, or n would
        // not fit the rendered panel.
        ASSERT_EQ(pr::BuildHeader(inst.spec.code, inst.spec.check, true, 0x34A5, &hc), 0);
        const cv::Rect2f r = pr::PanelRect(inst.spec, hc.n);
        // The middle of the panel is the anchor, so turning it by pitch, yaw and roll keeps it
        // around the optical axis at distance z.
        inst.pose = pr::LookAtPose({r.x + r.width / 2, r.y + r.height / 2}, {0, 0, c.z}, c.pitch, c.yaw, c.roll);
        cv::Mat img;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(o, {inst}, &img, &truth), 0);

        const int w = c.w, h = c.h;
        std::vector<uint8_t> bin(w * h);
        std::vector<int32_t> labels(w * h);
        // Without this reset the second case would keep the integral image of the first:
        // UpdateIntegralImage does nothing while the flag is set and returns a code other than 0.
        valid_integral = 0;
        ASSERT_EQ(UpdateIntegralImage(img.data, w, h), 0);
        ASSERT_EQ(SegmJobs(img.data, w, h, bin.data(), kFiducialFactor, 1, 0, nullptr), 0);
        int32_t count = 0;
        ASSERT_EQ(Reglabel(bin.data(), labels.data(), w, h, 50, 100000, &count), 0);
        ASSERT_GT(count, 3);
        // The list borrows this storage, with one slot per label. Labels count from 1 and 0 means
        // background, so label L is found at items[L - 1] below.
        std::vector<Morva_Region> store(count);
        Morva_RegionList regions{0, store.data()};
        ASSERT_GE(Morva_GetRegionsParam(labels.data(), img.data, w, h, 0, nullptr, &regions, count, 0, count), 0);

        // The region under each ground-truth fiducial ring (its centre is the
        // hole, so look one module off-centre along the header).
        const cv::Matx33d& H = truth[0].header_to_image;
        // The homography gives homogeneous coordinates, so both parts are divided by the third;
        // under a tilted view that divisor changes from point to point.
        auto map = [&](double x, double y) {
            const cv::Vec3d p = H * cv::Vec3d(x, y, 1);
            return cv::Point2f(float(p[0] / p[2]), float(p[1] / p[2]));
        };
        // One buffer serves all outlines of the case, and each extraction overwrites the one
        // before. A quarter of the pixels is the capacity handed to the extraction, 76800 points
        // at 640 x 480.
        std::vector<Morva_Point> outline(w * h / 4);
        for (int f = 0; f < 3; ++f) {
            const float x0 = pr::FiducialX(hc.n, f);
            const cv::Point2f on_ring = map(x0 + 0.5, 2);
            // The pixel is indexed directly, so a pose added to the table must keep all three
            // fiducials inside the image.
            const int32_t label = labels[cvRound(on_ring.y) * w + cvRound(on_ring.x)];
            ASSERT_GT(label, 0) << "fiducial " << f;
            const Morva_Region& reg = regions.items[label - 1];
            Morva_RegionList children{0, nullptr};
            ASSERT_EQ(GetChildRegions(labels.data(), img.data, w, h, &reg, &children, 0, 3, 100000000), 0);
            // A clean ring has exactly one hole. A second child would mean a speckle inside it,
            // and none would mean that the ring is broken open or filled.
            ASSERT_EQ(children.count, 1) << "fiducial " << f;
            const cv::Point2f centre = truth[0].fiducials[f];
            EXPECT_LT(std::hypot(children.items[0].icx - centre.x, children.items[0].icy - centre.y), 0.5)
                << "fiducial " << f;
            FreeChildRegions(&children);
            // Only the magnitude of the result serves as the number of outline points, hence the
            // abs; the same count goes into the shape test and the ratio check.
            const int32_t n = std::abs(Morva_ContourExtraction32(labels.data(), w, h, &reg.box_min, &reg.box_max,
                                                                 reg.label, outline.data(),
                                                                 static_cast<int32_t>(outline.size())));
            int32_t shape = 0;
            ASSERT_EQ(ShapeTest(outline.data(), n, reg.label, &shape), 0);
            EXPECT_EQ(shape, SHAPE_SQUARE) << "fiducial " << f;
            EXPECT_TRUE(CheckPerimeterAreaRatioSquare(n, reg.span_area, 0.8f));
        }
        // Every dot: a round ring around its centre.
        for (size_t d = 0; d < truth[0].dots.size(); ++d) {
            const cv::Point2f centre = truth[0].dots[d];
            int32_t label = 0;
            // The scan runs row by row from the upper left of a 25 x 25 window, and both loop
            // conditions stop it at the first labelled pixel. That pixel could belong to a
            // neighbour, which the centre check further down would reveal.
            for (int dy = -12; dy <= 12 && !label; ++dy)  // the ring around the dark centre
                for (int dx = -12; dx <= 12 && !label; ++dx) {
                    const int x = cvRound(centre.x) + dx, y = cvRound(centre.y) + dy;
                    // Dots may lie close to the border, so window positions outside the image are
                    // skipped.
                    if (x >= 0 && y >= 0 && x < w && y < h) label = labels[y * w + x];
                }
            ASSERT_GT(label, 0) << "dot " << d;
            const Morva_Region& reg = regions.items[label - 1];
            EXPECT_LT(std::hypot(reg.cx - centre.x, reg.cy - centre.y), 1.0) << "dot " << d;
            const int32_t n = std::abs(Morva_ContourExtraction32(labels.data(), w, h, &reg.box_min, &reg.box_max,
                                                                 reg.label, outline.data(),
                                                                 static_cast<int32_t>(outline.size())));
            int32_t shape = 0;
            ASSERT_EQ(ShapeTest(outline.data(), n, reg.label, &shape), 0);
            // A tilted circle appears as an ellipse, so the near-circle class counts as round too.
            EXPECT_TRUE(shape == SHAPE_CIRCLE || shape == SHAPE_NEAR_CIRCLE) << "dot " << d << " shape " << shape;
        }
    }
}

namespace {

// A fiducial search reduced to what the base provides: segmentation,
// labelling and the region list of the work frame.
int32_t SegmentAndLabel(DetectionFrame* w, const DetectionFrame* prev, uint32_t flags, int32_t* predictive,
                        uint32_t, int32_t* candidates) {
    *predictive = 0;
    // Each step feeds the next: the binary image goes into labelling, and the labels go into the
    // region list. Negative codes are errors and end the stage at once.
    int32_t rc = FiducialSegmentation(w->image, w->width, w->height, w->fid_binary, prev, flags);
    if (rc < 0) return rc;
    int32_t count = 0;
    rc = Reglabel(w->fid_binary, w->fid_labels, w->width, w->height, 50, 17067, &count);
    if (rc < 0) return rc;
    // The frame's list has room for kMaxRegions entries, so the count is capped before it is used;
    // labels above the cap have no entry in the list.
    count = std::min(count, int32_t(kMaxRegions));
    rc = Morva_GetRegionsParam(w->fid_labels, w->image, w->width, w->height, 0, nullptr, &w->fid_regions, count,
                               0, kMaxRegions);
    *candidates = count;
    // Positive codes are turned into 0, so the caller sees either success or a failure.
    return rc < 0 ? rc : 0;
}
// This stage and the two after it do nothing and report success, which leaves SegmentAndLabel as
// the only stage that writes to the frame.
int32_t NoMarkers(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*) {
    return 0;
}
int32_t NoPanels(DetectionFrame*, const DetectionFrame*, uint32_t, int32_t*) {
    return 0;
}
int32_t NoFingers(PlanarRecord*, const PlanarRecord*, int32_t*, uint32_t, DetectionFrame*) {
    return 0;
}

}  // namespace

TEST(RenderedFrames, FindPlanarsSegmentsAndLabelsOnItsPool) {
    const PlanarStages stages = {NoMarkers, SegmentAndLabel, NoPanels, NoFingers};
    SetPlanarStagesForTesting(&stages);
    DetectionFrame *work = nullptr, *newest = nullptr;
    ASSERT_EQ(Brenn_InitDetection(640, 480, nullptr, 0, 0, 4, 0, &work, &newest), 0);
    int32_t uid = 1;
    for (int frame = 0; frame < 3; ++frame) {
        pr::SceneOptions o;
        o.background_texture = 30;
        o.noise_sigma = 2;
        o.blur_sigma = 0.5f;
        o.seed = frame + 1;
        pr::PanelInstance inst;
        inst.spec.layout = pr::StandardLayout(0x34A5);
        inst.pose = pr::LookAtPose({0, -60}, {20.0 * frame, 0, 560}, 10, -10 * frame, 5);
        cv::Mat img;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(o, {inst}, &img, &truth), 0);
        // The scene keeps the renderer's default camera, whose size must be the 640 x 480 given to
        // Brenn_InitDetection, as exactly that many bytes are copied.
        std::memcpy(work->image, img.data, 640 * 480);
        // The entry takes both frame pointers by address and exchanges their roles, so the filled
        // frame is remembered here to check that it comes back as the newest one.
        DetectionFrame* filled = work;
        ASSERT_EQ(Brenn_FindPlanars(&newest, &work, 1000 + frame, FIND_PANELS, &uid), 0);
        ASSERT_EQ(newest, filled);
        // Every fiducial's ring is a region of the newest frame.
        for (int f = 0; f < 3; ++f) {
            const cv::Vec3d p = truth[0].header_to_image * cv::Vec3d(pr::FiducialX(truth[0].header.n, f) + 0.5, 2, 1);
            const int32_t label = newest->fid_labels[cvRound(p[1] / p[2]) * 640 + cvRound(p[0] / p[2])];
            ASSERT_GT(label, 0);
            // A label above the cap in SegmentAndLabel would index past the list, so this must
            // hold before items is read.
            ASSERT_LE(label, newest->fid_regions.count);
            const Morva_Region& r = newest->fid_regions.items[label - 1];
            EXPECT_NEAR(r.cx, truth[0].fiducials[f].x, 1.0);
            EXPECT_NEAR(r.cy, truth[0].fiducials[f].y, 1.0);
        }
    }
    EXPECT_EQ(Brenn_CloseDetection(), 0);
    // The stage table is a local of this test, so the library must stop pointing at it before the
    // test returns.
    SetPlanarStagesForTesting(nullptr);
}

#endif  // ORBEL_HAVE_PANELRENDER
