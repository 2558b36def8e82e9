// Printed panels through the public interface: a rendered panel moving
// slightly over ten frames, its explicit format added as a panel set, gives
// one panel event a frame with the printed code, one id throughout and a
// centre and distance near the rendered truth; a bright finger laid over it
// gives a fingertip event near its tip whose parent is the panel.
#include <gtest/gtest.h>

#if ORBEL_HAVE_PANELRENDER

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/orbel.h"
#include "tools/panelrender/render.h"

namespace {

namespace pr = orbel::panelrender;
constexpr int kW = 1280, kH = 720;
constexpr double kF = 1000;

pr::SceneOptions Options(uint64_t seed) {
    pr::SceneOptions opt;
    opt.camera = {kF, kF, (kW - 1) / 2.0, (kH - 1) / 2.0, kW, kH};
    opt.background_texture = 20;
    opt.blur_sigma = 0.6f;
    opt.noise_sigma = 2.0f;
    opt.seed = seed;
    return opt;
}

// The code and format texts as the renderer's print command shows them.
std::string CodeHex(const std::vector<uint8_t>& code) {
    std::string s;
    char buf[3];
    for (uint8_t b : code) std::snprintf(buf, sizeof buf, "%02X", b), s += buf;
    return s;
}

cv::Point2f Map(const cv::Matx33d& H, cv::Point2f p) {
    const cv::Vec3d v = H * cv::Vec3d(p.x, p.y, 1);
    return {float(v[0] / v[2]), float(v[1] / v[2])};
}

class PanelsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        spec.code = {1, 0x2A, 0x0B};
        spec.layout = pr::PatternLayout(4, 120, 80);
        ASSERT_FALSE(spec.layout.standard);
        ASSERT_EQ(orbel_add_panel_set(38, pr::FormatHex(spec.layout).c_str(),
                                      CodeHex(spec.code).c_str(), 1),
                  0);
        ASSERT_EQ(orbel_register(ORBEL_POSE_PANEL, ORI_ALL, 1), 0);
    }
    void TearDown() override {
        orbel_free_events(&list);
        orbel_remove_panel_set(38, CodeHex(spec.code).c_str());
        orbel_unload();
    }
    // Where frame t puts the panel's centre (camera space, panel units).
    static cv::Vec3d At(int t) { return {-30.0 + 4 * t, 10.0 - t, 420.0 - 3 * t}; }
    // Renders frame t (the panel drifting right and nearer, turning a little)
    // and runs it through orbel_detect.
    int32_t Frame(int t, bool finger, pr::PanelTruth* truth, cv::Point2f* tip_px) {
        pr::HeaderCode hc;
        if (pr::BuildHeader(spec.code, spec.check, false, 0, &hc) != 0) return -100;
        const cv::Rect2f r = pr::PanelRect(spec, hc.n);
        centre = {r.x + r.width / 2, r.y + r.height / 2};
        pr::PanelInstance inst{spec,
                               pr::LookAtPose(centre, At(t), 10, 5 + t, 2.0 * t),
                               {}};
        if (finger) {
            inst.finger.on = true;
            inst.finger.tip = {centre.x - 10 + 2.0f * t, centre.y};
            inst.finger.angle_deg = -90;
            inst.finger.width = 16;
        }
        std::vector<pr::PanelTruth> truths;
        if (pr::RenderScene(Options(50 + uint64_t(t)), {inst}, &image, &truths) != 0) return -100;
        *truth = truths[0];
        if (tip_px) *tip_px = Map(truth->panel_to_image, inst.finger.tip + cv::Point2f(0, 8));
        FrameInput f;
        std::memset(&f, 0, sizeof f);
        f.timestamp = 1000000 + uint64_t(t) * 33333;
        f.width = kW, f.height = kH;
        f.fx = f.fy = kF;
        f.cx = (kW - 1) / 2.0, f.cy = (kH - 1) / 2.0;
        f.format = ORBEL_FORMAT_GREY;
        f.pixels = image.data;
        orbel_free_events(&list);
        return orbel_detect(&f, &list);
    }
    const Event* OfPose(int32_t pose, int* n) const {
        const Event* found = nullptr;
        *n = 0;
        for (uint32_t i = 0; i < list.count; ++i)
            if (list.events[i].type == EVENT_OBJECT && list.events[i].item.pose == pose)
                found = &list.events[i], ++*n;
        return found;
    }
    pr::PanelSpec spec;
    cv::Point2f centre;
    cv::Mat image;
    EventList list{};
};

}  // namespace

TEST_F(PanelsEndToEnd, OnePanelEventAFrameWithItsCodeAndOneId) {
    int32_t id = 0;
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        pr::PanelTruth truth;
        ASSERT_GE(Frame(t, false, &truth, nullptr), 0);
        int n = 0;
        const Event* e = OfPose(ORBEL_POSE_PANEL, &n);
        ASSERT_EQ(n, 1);
        ASSERT_NE(e->item.code, nullptr);
        EXPECT_STREQ(e->item.code, "012A0B");
        if (t == 0) id = e->item.id;
        EXPECT_NE(e->item.id, 0);
        EXPECT_EQ(e->item.id, id);
        const cv::Point2f c = Map(truth.panel_to_image, centre);
        // The panel's centre within 1 % of the image; its camera-space
        // position (the rendered centre, panel units) within 2 % of the
        // distance.
        EXPECT_NEAR(e->item.x, c.x / kW, 0.01);
        EXPECT_NEAR(e->item.y, c.y / kH, 0.01);
        const cv::Vec3d at = At(t);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(e->item.position[k], at[k], 0.02 * at[2]) << k;
    }
}

TEST_F(PanelsEndToEnd, FingertipEventWithThePanelAsParent) {
    ASSERT_EQ(orbel_register_cond(ORBEL_POSE_FINGERTIP, ORBEL_POSE_PANEL, 0, 0, 1, 1, 1), 0);
    int tips = 0;
    for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        pr::PanelTruth truth;
        cv::Point2f tip;
        ASSERT_GE(Frame(t, true, &truth, &tip), 0);
        int n = 0, m = 0;
        const Event* panel = OfPose(ORBEL_POSE_PANEL, &n);
        ASSERT_EQ(n, 1);
        // Fingertips on panels are reported under the fingertip's code.
        const Event* finger = OfPose(ORBEL_POSE_FINGERTIP, &m);
        if (t == 0) continue;  // the fingertip's parent needs the previous panel
        ASSERT_EQ(m, 1);
        EXPECT_EQ(finger->item.parent_id, panel->item.id);
        EXPECT_NE(finger->item.id, 0);
        EXPECT_NE(finger->item.id, panel->item.id);
        // Near the rendered tip: the finger is about 40 px wide here.
        EXPECT_NEAR(finger->item.x, tip.x / kW, 20.0 / kW);
        EXPECT_NEAR(finger->item.y, tip.y / kH, 20.0 / kH);
        ++tips;
    }
    EXPECT_EQ(tips, 5);
}

// With tracking on, frames between full searches are searched only around
// the panels already seen, and a full search runs on the first frame more
// than a second (of frame timestamps) after the previous one. A panel that
// appears far from the tracked one is therefore not reported by the
// predictive frames, and is found by the next full search, within a second;
// so is a third panel appearing in the second after that.
TEST_F(PanelsEndToEnd, FullSearchOnceASecondFindsPanelsAppearingFarAway) {
    ASSERT_EQ(orbel_set_tracking(1), 0);
    pr::HeaderCode hc;
    ASSERT_EQ(pr::BuildHeader(spec.code, spec.check, false, 0, &hc), 0);
    const cv::Rect2f r = pr::PanelRect(spec, hc.n);
    const cv::Point2f mid(r.x + r.width / 2, r.y + r.height / 2);
    std::vector<pr::PanelInstance> panels = {{spec, pr::LookAtPose(mid, {-40, 0, 480}, 10, 5, 0), {}}};
    // Standard panels (no set needed) at the far right and the far left.
    struct Newcomer {
        std::vector<uint8_t> code;
        cv::Vec3d at;
        int frame;  // first frame it is in
    } const newcomers[] = {{{2, 0x05, 0x17}, {300, 20, 800}, 10}, {{3, 0x44}, {-340, -40, 800}, 40}};
    std::vector<cv::Mat> images(1);
    ASSERT_EQ(pr::RenderScene(Options(81), panels, &images[0], nullptr), 0);
    for (const Newcomer& n : newcomers) {
        pr::PanelSpec s;
        s.code = n.code;
        s.layout = pr::StandardLayout(0x34A5);
        pr::HeaderCode h;
        ASSERT_EQ(pr::BuildHeader(s.code, s.check, true, 0x34A5, &h), 0);
        const cv::Rect2f q = pr::PanelRect(s, h.n);
        panels.push_back({s, pr::LookAtPose({q.x + q.width / 2, q.y + q.height / 2}, n.at, -10, 10, 5), {}});
        images.emplace_back();
        ASSERT_EQ(pr::RenderScene(Options(81 + images.size()), panels, &images.back(), nullptr), 0);
    }
    // Timestamps far beyond those of the other tests in this process: the
    // first frame runs a full search whatever ran before.
    const uint64_t t0 = 100000000;
    const int kFrames = 72;
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        const cv::Mat& img = images[i < newcomers[0].frame ? 0 : i < newcomers[1].frame ? 1 : 2];
        FrameInput f;
        std::memset(&f, 0, sizeof f);
        f.timestamp = t0 + uint64_t(i) * 33333;
        f.width = kW, f.height = kH;
        f.fx = f.fy = kF;
        f.cx = (kW - 1) / 2.0, f.cy = (kH - 1) / 2.0;
        f.format = ORBEL_FORMAT_GREY;
        f.pixels = img.data;
        orbel_free_events(&list);
        ASSERT_GE(orbel_detect(&f, &list), 0);
        std::vector<std::string> codes;
        for (uint32_t k = 0; k < list.count; ++k)
            if (list.events[k].type == EVENT_OBJECT && list.events[k].item.code)
                codes.push_back(list.events[k].item.code);
        auto has = [&](const char* c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); };
        EXPECT_TRUE(has("012A0B")) << ::testing::PrintToString(codes);
        // Full searches at frames 0, 31 and 62 (the first frames more than
        // 1 s after the previous full search): each newcomer is missed by the
        // predictive frames after it appears and found by the next full
        // search, less than a second after it appeared.
        const char* names[2] = {"020517", "0344"};
        const int found_at[2] = {31, 62};
        for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(has(names[n]), i >= found_at[n]) << names[n];
            EXPECT_LT((found_at[n] - newcomers[n].frame) * 33333, 1000000);
        }
    }
}

#else
TEST(PanelsEndToEnd, NeedsThePanelRenderer) {
    GTEST_SKIP() << "built without the panel renderer";
}
#endif
