#include "tools/demo/panel_frames.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "tools/panelrender/render.h"

namespace orbel {
namespace demo {

namespace {

namespace pr = panelrender;
constexpr int kW = 1280, kH = 720;
constexpr double kF = 1000;

pr::PanelSpec Spec() {
    pr::PanelSpec spec;
    spec.code = {1, 0x2A, 0x0B};
    spec.layout = pr::PatternLayout(4, 120, 80);
    return spec;
}

int32_t Detect(const cv::Mat& grey, uint64_t timestamp, EventList* events) {
    FrameInput f;
    std::memset(&f, 0, sizeof(f));
    f.timestamp = timestamp;
    f.width = static_cast<uint16_t>(grey.cols);
    f.height = static_cast<uint16_t>(grey.rows);
    f.fx = f.fy = kF;
    f.cx = (grey.cols - 1) / 2.0;
    f.cy = (grey.rows - 1) / 2.0;
    f.format = ORBEL_FORMAT_GREY;
    f.pixels = grey.data;
    return orbel_detect(&f, events);
}

}  // namespace

std::string PanelCodeText() {
    std::string s;
    char buf[3];
    for (uint8_t b : Spec().code) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

std::string PanelFormatText() {
    return pr::FormatHex(Spec().layout);
}

std::vector<cv::Mat> PanelFrames(int n) {
    const pr::PanelSpec spec = Spec();
    pr::HeaderCode hc;
    std::vector<cv::Mat> frames;
    if (pr::BuildHeader(spec.code, spec.check, false, 0, &hc) != 0) return frames;
    const cv::Rect2f r = pr::PanelRect(spec, hc.n);
    const cv::Point2f centre(r.x + r.width / 2, r.y + r.height / 2);
    for (int i = 0; i < n; ++i) {
        // A slow sweep: across and nearer, pitch and yaw swinging, a roll.
        const double s = n > 1 ? static_cast<double>(i) / (n - 1) : 0;
        pr::PanelInstance inst;
        inst.spec = spec;
        inst.pose = pr::LookAtPose(centre, {-60 + 120 * s, 15 - 30 * s, 450 - 80 * s},
                                   20 * std::sin(2 * M_PI * s), 25 * std::sin(M_PI * s), 15 * s);
        inst.finger.on = true;
        inst.finger.tip = {centre.x - 30 + 60 * static_cast<float>(s), centre.y + 5};
        inst.finger.angle_deg = -90 + 20 * static_cast<float>(std::sin(2 * M_PI * s));
        inst.finger.width = 16;
        pr::SceneOptions opt;
        opt.camera = {kF, kF, (kW - 1) / 2.0, (kH - 1) / 2.0, kW, kH};
        opt.background_texture = 20;
        opt.blur_sigma = 0.6f;
        opt.noise_sigma = 2.0f;
        opt.seed = 300 + static_cast<uint64_t>(i);
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        if (pr::RenderScene(opt, {inst}, &image, &truth) != 0) return {};
        // In the middle third a grey card covers the panel's lower right
        // corner (dots only; the header stays visible).
        if (3 * i >= n && 3 * i < 2 * n) {
            const cv::Vec3d c = truth[0].panel_to_image *
                                cv::Vec3d(r.x + 0.8 * r.width, r.y + 0.2 * r.height, 1);
            cv::rectangle(image, cv::Point(cvRound(c[0] / c[2]), cvRound(c[1] / c[2])),
                          cv::Point(kW, kH), cv::Scalar(150), cv::FILLED);
        }
        frames.push_back(image);
    }
    return frames;
}

int RunPanelFrames(int n, FramePrinter print) {
    const std::vector<cv::Mat> frames = PanelFrames(n);
    if (static_cast<int>(frames.size()) != n) {
        std::fprintf(stderr, "orbel_demo: the panel frames could not be rendered\n");
        return 1;
    }
    if (orbel_init() != 0) {
        std::fprintf(stderr, "orbel_demo: the library did not start\n");
        return 1;
    }
    const int set = orbel_add_panel_set(ORBEL_POSE_PANEL, PanelFormatText().c_str(),
                                        PanelCodeText().c_str(), 1);
    const int panel = orbel_register(ORBEL_POSE_PANEL, ORI_ALL, 1);
    const int tip = orbel_register_cond(ORBEL_POSE_FINGERTIP, ORBEL_POSE_PANEL, 0, 0, 1, 1, 1);
    std::fprintf(stderr, "orbel_demo: panel set %s %s, panels %s, fingertips on panels %s; %d frames\n",
                 PanelCodeText().c_str(), set ? "refused" : "added", panel ? "refused" : "registered",
                 tip ? "refused" : "registered", n);
    int status = set || panel || tip ? 1 : 0;
    EventList events;
    std::memset(&events, 0, sizeof(events));
    for (int i = 0; i < n; ++i) {
        const uint64_t t = 1000000 + static_cast<uint64_t>(i) * 33333;
        const int32_t rc = Detect(frames[static_cast<size_t>(i)], t, &events);
        print(i, t, rc, events);
        orbel_free_events(&events);
        if (rc < 0 && rc != -11) {
            std::fprintf(stderr, "orbel_demo: frame %d failed with %d\n", i, rc);
            status = 1;
        }
    }
    orbel_remove_panel_set(ORBEL_POSE_PANEL, PanelCodeText().c_str());
    orbel_unload();
    return status;
}

}  // namespace demo
}  // namespace orbel
