// The whole fingertip search of a panel on camera images: fingers drawn on
// a panel seen through a known homography, the interaction area, the finger
// image's size limits and the area setters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/detection.h"
#include "planar/finger_image.h"
#include "planar/fingertips.h"
#include "planar/interaction_area.h"
#include "planar/stages.h"
#include "tests/planar/finger_fixtures.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/homography.h"

namespace orbel {
namespace {

using finger_test::Finger;

constexpr int kCamW = 640, kCamH = 480;
// Drawn panel space; the fingers reach in across the interaction area's
// lower edge (y = 200), which is not widened.
constexpr int kPanelW = 300, kPanelH = 201;

// Panel units to camera pixels: rotation, scale, shift.
cv::Matx33f PanelToCamera(float scale, float deg, float tx, float ty) {
    const float a = deg * float(CV_PI) / 180.0f, c = std::cos(a) * scale, s = std::sin(a) * scale;
    return {c, -s, tx, s, c, ty, 0, 0, 1};
}

struct PanelView {
    std::vector<DetectionFrame> frame{1};
    cv::Mat camera;
    cv::Matx33f H;
    int32_t uid_counter = 1;

    PanelView(const std::vector<Finger>& fingers, const cv::Matx33f& h, int panel_uid = 9) : H(h) {
        std::memset(frame.data(), 0, sizeof(DetectionFrame));
        cv::Mat mask = finger_test::FingerMask(kPanelW, kPanelH, fingers);
        cv::Mat grey(kPanelH, kPanelW, CV_8U, cv::Scalar(60));
        grey.setTo(cv::Scalar(200), mask);
        cv::warpPerspective(grey, camera, cv::Mat(H), {kCamW, kCamH}, cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar(120));
        cv::GaussianBlur(camera, camera, {5, 5}, 0.8);
        DetectionFrame& f = frame[0];
        f.width = kCamW, f.height = kCamH, f.image = camera.data;
        f.panel_count = 1;
        PlanarRecord& p = f.panels[0];
        p.uid = panel_uid;
        p.flags = PLANAR_DETECTED;
        const cv::Matx33f inv = H.inv();
        for (int i = 0; i < 9; ++i) {
            p.metric_to_image.H[i] = H.val[i] / H.val[8];
            p.image_to_metric.H[i] = inv.val[i] / inv.val[8];
        }
        p.format.module_size = 5;
        p.size_x = 300, p.size_y = 220;
        const float area[4] = {30, 30, 270, 200};
        std::memcpy(p.interaction_area, area, sizeof area);
        p.pose.T[11] = 300;  // 300 units in front of the camera
    }
    ~PanelView() {
        for (auto& f : frame) {
            std::free(f.panels[0].finger_image);
            std::free(f.panels[0].finger_labels);
        }
        FreeFingerAllocs();
        FreeFingerSegmentationAllocs();
    }
    PlanarRecord& panel() { return frame[0].panels[0]; }
    cv::Point2f Camera(cv::Point2f p) const {
        const cv::Vec3f v = H * cv::Vec3f(p.x, p.y, 1);
        return {v[0] / v[2], v[1] / v[2]};
    }
};

const struct {
    const char* name;
    std::vector<Finger> fingers;
    float scale, deg;
} kViews[] = {
    {"one upright", {{150, 0, 16, 120}}, 1.25f, 8},
    {"one at +60", {{110, 60, 14, 120}}, 1.0f, -5},
    {"two", {{100, -30, 14, 120}, {200, 30, 18, 120}}, 1.25f, 0},
    {"three", {{120, -60, 12, 100}, {150, 0, 18, 130}, {180, 60, 14, 100}}, 1.1f, 4},
};

TEST(FingerSearch, OneFingertipPerFingerOnAPanel) {
    for (const auto& v : kViews) {
        SCOPED_TRACE(v.name);
        PanelView view(v.fingers, PanelToCamera(v.scale, v.deg, 150, 60));
        PlanarRecord& p = view.panel();
        ASSERT_EQ(FindFingers(&p, nullptr, &view.uid_counter, 0, &view.frame[0]), 0);
        ASSERT_EQ(p.finger_count, int(v.fingers.size()));
        for (const Finger& f : v.fingers) {
            const cv::Point2f truth = finger_test::TipOf(f, kPanelH);
            const cv::Point2f cam = view.Camera(truth);
            int near = 0;
            for (int i = 0; i < p.finger_count; ++i) {
                const PanelFinger& c = p.fingers[i];
                // Two finger-image pixels, about as many panel units.
                if (std::hypot(c.tip_xf - cam.x, c.tip_yf - cam.y) <= 2.0f * v.scale + 0.5f) {
                    ++near;
                    EXPECT_NEAR(c.panel_x, truth.x, 2.5f);
                    EXPECT_NEAR(c.panel_y, truth.y, 2.5f);
                    // Tip to base runs down the finger, against its direction.
                    const float a = f.angle_deg * float(CV_PI) / 180.0f;
                    EXPECT_NEAR(std::cos(c.panel_angle - std::atan2(std::cos(a), -std::sin(a))),
                                1.0f, 0.1f);
                }
            }
            EXPECT_EQ(near, 1) << "tip at " << cam.x << "," << cam.y;
        }
        // No previous record: no uids yet.
        for (int i = 0; i < p.finger_count; ++i) EXPECT_EQ(p.fingers[i].uid, 0);
        // Next frame, same view: uids and the panel's uid as parent.
        PlanarRecord before = p;
        ASSERT_EQ(FindFingers(&p, &before, &view.uid_counter, FIND_SMOOTH_FINGERS, &view.frame[0]),
                  0);
        ASSERT_EQ(p.finger_count, int(v.fingers.size()));
        for (int i = 0; i < p.finger_count; ++i) {
            EXPECT_NE(p.fingers[i].uid, 0);
            EXPECT_EQ(p.fingers[i].parent_uid, 9);
        }
    }
}

// Fingers 10 to 30 camera pixels wide at +-60 degrees, seen at 1.5 camera
// pixels per panel unit (7 to 20 finger-image pixels): one fingertip each,
// within two finger-image pixels. The panel is turned a little, so that the
// area's lower edge runs slanted through the finger image and the fingers
// end there in sharp corners well inside it; none of them is a fingertip.
TEST(FingerSearch, FingersTenToThirtyPixelsWide) {
    constexpr float kScale = 1.75f;
    struct Row {
        const char* name;
        std::vector<Finger> fingers;  // widths in camera pixels here
        float deg;
    };
    std::vector<Row> rows;
    for (float deg : {3.0f, -4.0f})
        for (float w : {10.0f, 16.0f, 22.0f, 30.0f}) {
            rows.push_back({"at -60", {{220, -60, w, 130}}, deg});
            rows.push_back({"at +60", {{80, 60, w, 130}}, deg});
        }
    rows.push_back({"three", {{150, -60, 10, 110}, {150, 0, 20, 150}, {150, 60, 30, 110}}, 3});
    for (Row r : rows) {
        SCOPED_TRACE(::testing::Message() << r.name << ", " << r.fingers[0].width
                                          << " px wide, panel turned by " << r.deg);
        for (Finger& f : r.fingers) f.width /= kScale;
        PanelView view(r.fingers, PanelToCamera(kScale, r.deg, 100, 60));
        PlanarRecord& p = view.panel();
        ASSERT_EQ(FindFingers(&p, nullptr, &view.uid_counter, 0, &view.frame[0]), 0);
        ASSERT_EQ(p.finger_count, int(r.fingers.size()));
        for (const Finger& f : r.fingers) {
            const cv::Point2f truth = finger_test::TipOf(f, kPanelH);
            const cv::Point2f cam = view.Camera(truth);
            int near = 0;
            for (int i = 0; i < p.finger_count; ++i) {
                const PanelFinger& c = p.fingers[i];
                if (std::hypot(c.panel_x - truth.x, c.panel_y - truth.y) <= 2.5f) {
                    ++near;
                    EXPECT_LE(std::hypot(c.tip_xf - cam.x, c.tip_yf - cam.y), 2.0f * kScale + 0.5f);
                }
            }
            EXPECT_EQ(near, 1) << "tip at " << truth.x << "," << truth.y;
        }
    }
}

TEST(FingerSearch, NothingWithoutFingersOrDetection) {
    PanelView view({}, PanelToCamera(1.25f, 8, 150, 60));
    PlanarRecord& p = view.panel();
    p.finger_count = 3;
    EXPECT_EQ(FindFingers(&p, nullptr, &view.uid_counter, 0, &view.frame[0]), 0);
    EXPECT_EQ(p.finger_count, 0);
    PanelView lost({{150, 0, 16, 120}}, PanelToCamera(1.25f, 8, 150, 60));
    lost.panel().flags = 0;
    EXPECT_EQ(FindFingers(&lost.panel(), nullptr, &lost.uid_counter, 0, &lost.frame[0]), 0);
    EXPECT_EQ(lost.panel().finger_count, 0);
    EXPECT_EQ(lost.panel().finger_image, nullptr);
}

TEST(FingerSearch, DegenerateHomographyIsRefused) {
    PanelView view({{150, 0, 16, 120}}, PanelToCamera(1.25f, 8, 150, 60));
    std::memset(view.panel().metric_to_image.H, 0, sizeof(view.panel().metric_to_image.H));
    EXPECT_EQ(FindFingers(&view.panel(), nullptr, &view.uid_counter, 0, &view.frame[0]),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(view.panel().finger_count, 0);
}

// A host format in fine units (0.05 pixels per unit) asks for a finger image
// far larger than the camera image: refused, nothing written, no fingertips.
TEST(FingerSearch, OversizedFingerImageIsRefused) {
    const struct {
        const char* name;
        float scale;
    } rows[] = {{"fine units", 0.05f}, {"finer units", 0.01f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PanelView view({{150, 0, 16, 120}}, PanelToCamera(1.25f, 0, 150, 60));
        PlanarRecord& p = view.panel();
        // The same view, the panel described in units r.scale times as large.
        for (int i = 0; i < 9; ++i) p.metric_to_image.H[i] = 0;
        const cv::Matx33f H = PanelToCamera(1.25f * 10.0f * r.scale, 0, -600, -400);
        for (int i = 0; i < 9; ++i) p.metric_to_image.H[i] = H.val[i];
        p.finger_count = 2;
        EXPECT_EQ(FindFingers(&p, nullptr, &view.uid_counter, 0, &view.frame[0]), 0);
        EXPECT_EQ(p.finger_count, 0);
        EXPECT_EQ(p.finger_image, nullptr);
    }
    // The size bound by itself.
    std::vector<PlanarRecord> rec(1);
    std::memset(rec.data(), 0, sizeof(PlanarRecord));
    const Morva_Rect rect{0, 0, 639, 479};
    const struct {
        float scale;
        int32_t result;
    } sizes[] = {{0.99f, 0}, {1e-9f, 0}, {NAN, 0}, {-1.0f, 0}, {1.0f, 1}};
    for (const auto& s : sizes) {
        EXPECT_EQ(SetFingerImageSizeAndAllocs(&rec[0], &rect, s.scale, 640 * 480), s.result)
            << s.scale;
    }
    EXPECT_EQ(rec[0].finger_image_width, 640);
    EXPECT_EQ(rec[0].finger_image_height, 480);
    std::free(rec[0].finger_image);
    std::free(rec[0].finger_labels);
}

TEST(FingerSearch, InteractionAreaRectangleAndScale) {
    PanelView view({}, PanelToCamera(2.0f, 0, -100, 20));
    PlanarRecord& p = view.panel();
    Morva_Rect rect;
    Morva_Point2f poly[4];
    const float scale = FindInteractionArea(&rect, poly, &p, &view.frame[0]);
    EXPECT_NEAR(scale, 2.0f, 1e-4f);
    // Widened by two modules (10 units) on x0, x1 and y0: (20, 20)-(280, 200).
    EXPECT_NEAR(poly[0].x, -100 + 40.0f, 1e-3f);
    EXPECT_NEAR(poly[0].y, 20 + 40.0f, 1e-3f);
    EXPECT_NEAR(poly[2].x, -100 + 560.0f, 1e-3f);
    EXPECT_NEAR(poly[2].y, 20 + 400.0f, 1e-3f);
    EXPECT_EQ(rect.x0, 0);  // clipped at the image's left edge
    EXPECT_EQ(rect.y0, 60);
    EXPECT_EQ(rect.x1, 461);
    EXPECT_EQ(rect.y1, 421);
    // Far and large: coarser. Far and small, or near and large: not.
    const struct {
        float sx, sy, z, factor;
    } rows[] = {{1000, 1000, 1500, 1500.0f / 500}, {300, 220, 1500, 1}, {1000, 1000, 400, 1}};
    for (const auto& r : rows) {
        p.size_x = r.sx, p.size_y = r.sy;
        p.pose.T[3] = r.sx / 2, p.pose.T[7] = r.sy / 2, p.pose.T[11] = r.z;
        EXPECT_NEAR(FindInteractionArea(&rect, poly, &p, &view.frame[0]), 2.0f * r.factor, 1e-3f);
    }
}

TEST(FingerSearch, AreaSetters) {
    std::vector<DetectionFrame> f(2);
    std::memset(f.data(), 0, 2 * sizeof(DetectionFrame));
    const uint8_t code[3] = {1, 0x2A, 0x0B};
    for (auto& fr : f) {
        fr.panel_count = 2;
        std::memcpy(fr.panels[0].code, code, 3);
        fr.panels[0].code_length = 3;
        fr.panels[0].uid = 4;
        fr.panels[1].code_length = 2;
        fr.panels[1].uid = 5;
    }
    const Morva_Point2f c1{10, 20}, c2{110, 90};
    EXPECT_EQ(Brenn_SetInteractionAreaByCode(&f[0], &f[1], code, 1, &c1, &c2), 0);
    EXPECT_EQ(Brenn_SetInteractionAreaByCode(&f[0], &f[1], code, 3 + 256, &c1, &c2), 1)
        << "the length is taken as a byte";
    for (auto& fr : f) {
        EXPECT_EQ(fr.panels[0].interaction_area[1], 20.0f);
        EXPECT_EQ(fr.panels[0].interaction_area[2], 110.0f);
        EXPECT_EQ(fr.panels[1].interaction_area[2], 0.0f);
    }
    EXPECT_EQ(Brenn_SetInteractionAreaByUID(&f[0], &f[1], 77, &c1, &c2), 0);
    EXPECT_EQ(Brenn_SetInteractionAreaByUID(&f[0], &f[1], 5, &c1, &c2), 1);
    EXPECT_EQ(f[0].panels[1].interaction_area[3], 90.0f);
}

}  // namespace
}  // namespace orbel
