// Fingertips on rendered panels through the find-planars entry: a bright
// finger laid over a panel seen from several views gives one fingertip at
// the finger's tip, with the panel's uid as parent from the second frame on.
#include <gtest/gtest.h>

#if ORBEL_HAVE_PANELRENDER

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "planar/detection.h"
#include "tests/planar/panel_scene.h"

namespace {

using namespace orbel;
using namespace panel_scene;

pr::PanelSpec Standard(std::vector<uint8_t> code) {
    pr::PanelSpec s;
    s.code = std::move(code);
    s.layout = pr::StandardLayout(0x2000 | 3 << 5 | 3);
    return s;
}

TEST(FingerRendered, OneFingertipAtTheFingersTip) {
    Library lib;
    ASSERT_TRUE(lib.ok);
    // A tilt foreshortens the area: a finger reaching only to the centre of
    // it has an outline of fewer than 106 points, whose short-mode balance
    // test a round tip 16 units wide just fails. The tilted view at -70 has
    // its tip 10 units deeper in.
    const struct {
        const char* name;
        double pitch, yaw, roll, z;
        float dx, dy, angle;  // tip offset from the panel's centre, finger direction
    } views[] = {{"frontal", 0, 0, 0, 350, 0, 0, -90},
                 {"tilted", 25, 0, 0, 380, 0, 0, -90},
                 {"off centre at -70", 0, 0, 0, 380, -20, 0, -70},
                 {"tilted, off centre at -70", 25, 0, 0, 380, -20, 10, -70},
                 {"at -60", 0, 0, 0, 350, 0, 0, -60},
                 {"turned", 0, 20, 10, 330, 25, 0, -110}};
    std::printf("%-26s %8s %10s %10s\n", "view", "px err", "units err", "px/unit");
    for (const auto& v : views) {
        SCOPED_TRACE(v.name);
        const pr::PanelSpec spec = Standard({2, 0x11, 0x22});
        const cv::Rect2f rect = pr::PanelRect(spec, 3);
        const cv::Point2f centre(rect.x + rect.width / 2, rect.y + rect.height / 2);
        pr::PanelInstance inst{
            spec, pr::LookAtPose({centre.x, centre.y}, {-20, 10, v.z}, v.pitch, v.yaw, v.roll), {}};
        inst.finger.on = true;
        inst.finger.tip = {centre.x + v.dx, centre.y + v.dy};
        inst.finger.angle_deg = v.angle;
        inst.finger.width = 16;
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(Options(7), {inst}, &image, &truth), 0);
        // The renderer's tip is the centre of the round end; the fingertip is
        // half a width further out.
        const float a = v.angle * float(CV_PI) / 180.0f;
        const cv::Point2f end = inst.finger.tip - cv::Point2f(std::cos(a), std::sin(a)) * 8.0f;
        const cv::Point2f tip = Map(truth[0].panel_to_image, end);
        // Camera pixels per panel unit at the tip: about one finger-image
        // pixel, the grid on which tips are found.
        const float px_per_unit =
            std::max(cv::norm(Map(truth[0].panel_to_image, end + cv::Point2f(1, 0)) - tip),
                     cv::norm(Map(truth[0].panel_to_image, end + cv::Point2f(0, 1)) - tip));
        int32_t panel_uid = 0;
        for (int frame = 0; frame < 2; ++frame) {
            int32_t rc = 0;
            const DetectionFrame* f = lib.Detect(image, FIND_FINGERS, &rc);
            ASSERT_GE(rc, 0);
            const PlanarRecord* p = PanelAt(f, truth[0]);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p->finger_count, 1) << "frame " << frame;
            const PanelFinger& c = p->fingers[0];
            const float err = std::hypot(c.tip_xf - tip.x, c.tip_yf - tip.y);
            const float units =
                std::hypot(c.panel_x - p->offset_x - end.x, c.panel_y - p->offset_y - end.y);
            if (frame == 0)
                std::printf("%-26s %8.2f %10.2f %10.2f\n", v.name, err, units, px_per_unit);
            // Two finger-image pixels, about two panel units.
            EXPECT_LT(units, 2.5f);
            EXPECT_LT(err, 2.0f * px_per_unit);
            if (frame == 1) {
                EXPECT_EQ(c.parent_uid, p->uid);
                EXPECT_NE(c.uid, 0);
                panel_uid = p->uid;
            }
        }
        EXPECT_NE(panel_uid, 0);
    }
}

// A finger sliding over a still panel for 20 frames keeps one uid.
TEST(FingerRendered, UidStableWhileTheFingerMoves) {
    Library lib;
    ASSERT_TRUE(lib.ok);
    const pr::PanelSpec spec = Standard({2, 0x11, 0x22});
    const cv::Rect2f rect = pr::PanelRect(spec, 3);
    const cv::Point2f centre(rect.x + rect.width / 2, rect.y + rect.height / 2);
    int32_t uid = 0, found = 0;
    for (int t = 0; t < 20; ++t) {
        pr::PanelInstance inst{
            spec, pr::LookAtPose({centre.x, centre.y}, {0, 0, 350}, 10, 0, 0), {}};
        inst.finger.on = true;
        inst.finger.tip = {centre.x - 20 + 2.0f * t, centre.y + 5 - 0.5f * t};
        inst.finger.angle_deg = -90 + t;
        inst.finger.width = 16;
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        ASSERT_EQ(pr::RenderScene(Options(100 + t), {inst}, &image, &truth), 0);
        int32_t rc = 0;
        const DetectionFrame* f = lib.Detect(image, FIND_FINGERS | FIND_SMOOTH_FINGERS, &rc);
        ASSERT_GE(rc, 0);
        const PlanarRecord* p = PanelAt(f, truth[0]);
        ASSERT_NE(p, nullptr) << "frame " << t;
        ASSERT_EQ(p->finger_count, 1) << "frame " << t;
        const PanelFinger& c = p->fingers[0];
        if (t == 0) continue;  // no previous panel record yet
        EXPECT_EQ(c.parent_uid, p->uid);
        if (uid == 0) uid = c.uid;
        EXPECT_EQ(c.uid, uid) << "frame " << t;
        ++found;
    }
    EXPECT_NE(uid, 0);
    EXPECT_EQ(found, 19);
}

}  // namespace

#else
TEST(FingerRendered, NeedsThePanelRenderer) {
    GTEST_SKIP() << "built without the panel renderer";
}
#endif
