// The panel search of a rendered 1280 x 720 frame, full and predictive,
// side by side with OpenCV's ArUco detector on the same frames. Each frame
// holds one panel and, beside it, an ArUco marker of the panel's area at
// the same distance and tilt; the cluttered frame adds 200 distractor
// squares (light squares with a dark hole like fiducials, and dark squares
// with a light rim like marker borders). Both run with 4 threads and with 1.
//
// Counters: "panels" (panels read in the last frame), "markers" (ArUco
// markers found), "regions" (regions our fiducial search kept: far fewer
// in the predictive search, which labels only the predicted boxes).
#include <benchmark/benchmark.h>

#if ORBEL_HAVE_PANELRENDER && ORBEL_HAVE_ARUCO

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/detection.h"
#include "planar/records.h"
#include "tools/panelrender/render.h"

using namespace orbel;

namespace {

namespace pr = orbel::panelrender;
constexpr int kW = 1280, kH = 720;
constexpr double kF = 1000;

// The panel's distance and tilt; the marker gets the same.
constexpr double kDistance = 650, kPitch = 20, kYaw = -15, kRoll = 8;

cv::Ptr<cv::aruco::Dictionary> Dictionary() {
    static cv::Ptr<cv::aruco::Dictionary> d = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
    return d;
}

// Light squares with a dark hole and dark squares with a light rim, 8 to
// 40 px a side, turned at random, away from the panel and the marker.
void DrawDistractors(cv::Mat* image, const std::vector<cv::Rect>& keep_out) {
    cv::RNG rng(77);
    int drawn = 0;
    while (drawn < 200) {
        const float side = rng.uniform(8.0f, 40.0f);
        const cv::Point2f c(rng.uniform(30.0f, kW - 30.0f), rng.uniform(30.0f, kH - 30.0f));
        const cv::Rect box(cvRound(c.x - side), cvRound(c.y - side), cvRound(2 * side), cvRound(2 * side));
        bool clear = true;
        for (const cv::Rect& k : keep_out) clear = clear && (box & k).area() == 0;
        if (!clear) continue;
        const float angle = rng.uniform(0.0f, 90.0f);
        const bool light = drawn % 2 == 0;
        auto square = [&](float s, uint8_t grey) {
            cv::Point2f q[4];
            cv::RotatedRect(c, cv::Size2f(s, s), angle).points(q);
            std::vector<cv::Point> poly;
            for (const cv::Point2f& p : q) poly.push_back(cv::Point(cvRound(p.x), cvRound(p.y)));
            cv::fillConvexPoly(*image, poly, cv::Scalar(grey), cv::LINE_AA);
        };
        square(side * 1.3f, light ? 35 : 230);
        square(side, light ? 220 : 30);
        square(side * 0.45f, light ? 35 : 230);
        ++drawn;
    }
}

// The frame: the panel left of centre, the marker right of it (both
// facing the camera alike), then the distractors when asked.
cv::Mat MakeFrame(bool distractors) {
    pr::PanelSpec spec;
    spec.code = {1, 0x2A, 0x0B};
    spec.layout = pr::StandardLayout(0x34A5);
    pr::HeaderCode hc;
    if (pr::BuildHeader(spec.code, spec.check, spec.layout.standard, spec.layout.standard_code, &hc) != 0) return {};
    const cv::Rect2f r = pr::PanelRect(spec, hc.n);
    const pr::PanelInstance inst{
        spec, pr::LookAtPose({r.x + r.width / 2, r.y + r.height / 2}, {-170, 0, kDistance}, kPitch, kYaw, kRoll),
        {}};
    pr::SceneOptions o;
    o.camera = {kF, kF, (kW - 1) / 2.0, (kH - 1) / 2.0, kW, kH};
    o.background = 150;
    o.background_texture = 30;
    o.gradient_x = 0.2f;
    o.blur_sigma = 0.7f;
    o.noise_sigma = 2.5f;
    o.seed = 9;
    cv::Mat image;
    std::vector<pr::PanelTruth> truth;
    if (pr::RenderScene(o, {inst}, &image, &truth) != 0) return {};

    // The marker (with a white quiet zone of one cell) of the panel's area,
    // its centre at the mirrored place, turned the same way.
    const double side = std::sqrt(static_cast<double>(r.width) * r.height);
    cv::Mat marker;
    cv::aruco::drawMarker(Dictionary(), 7, 240, marker, 1);
    cv::Mat flat(240 + 80, 240 + 80, CV_8U, cv::Scalar(235));
    marker.copyTo(flat(cv::Rect(40, 40, 240, 240)));
    const pr::Pose pose = pr::LookAtPose({0, 0}, {170, 0, kDistance}, kPitch, kYaw, kRoll);
    const double unit = side / 240;  // panel units per flat pixel
    const cv::Matx33d flat_to_plane(unit, 0, -160 * unit, 0, -unit, 160 * unit, 0, 0, 1);
    const cv::Matx33d Rt(pose.R(0, 0), pose.R(0, 1), pose.t[0], pose.R(1, 0), pose.R(1, 1), pose.t[1],
                         pose.R(2, 0), pose.R(2, 1), pose.t[2]);
    const cv::Matx33d H = o.camera.K() * Rt * flat_to_plane;
    cv::Mat warped, mask;
    cv::warpPerspective(flat, warped, cv::Mat(H), image.size(), cv::INTER_AREA);
    cv::warpPerspective(cv::Mat(flat.size(), CV_8U, cv::Scalar(255)), mask, cv::Mat(H), image.size(),
                        cv::INTER_NEAREST);
    cv::GaussianBlur(warped, warped, cv::Size(0, 0), 0.7);
    warped.copyTo(image, mask);

    if (distractors) {
        std::vector<cv::Rect> keep_out;
        const cv::Matx33d maps[2] = {truth[0].panel_to_image, H};
        const cv::Rect2f areas[2] = {r, cv::Rect2f(0, 0, 320, 320)};
        for (int k = 0; k < 2; ++k) {
            const cv::Rect2f& a = areas[k];
            std::vector<cv::Point2f> in = {a.tl(), {a.x + a.width, a.y}, a.br(), {a.x, a.y + a.height}},
                                     out;
            cv::perspectiveTransform(in, out, cv::Mat(maps[k]));
            keep_out.push_back(cv::boundingRect(out) + cv::Size(20, 20) - cv::Point(10, 10));
        }
        DrawDistractors(&image, keep_out);
    }
    return image;
}

const cv::Mat& Frame(bool distractors) {
    static const cv::Mat plain = MakeFrame(false), cluttered = MakeFrame(true);
    return distractors ? cluttered : plain;
}

int32_t DetectedPanels(const DetectionFrame* f) {
    int32_t n = 0;
    for (int32_t i = 0; i < f->panel_count && i < kMaxPlanars; ++i)
        n += (f->panels[i].flags & PLANAR_DETECTED) != 0;
    return n;
}

// range(0): threads; range(1): 1 for the distractors; range(2): 1 for the
// predictive search (a full search every frame otherwise).
void BM_PanelSearch(benchmark::State& state) {
    const cv::Mat& image = Frame(state.range(1) != 0);
    if (image.empty()) {
        state.SkipWithError("render");
        return;
    }
    Morva_CalInt cal{};
    const float K[9] = {float(kF), 0, (kW - 1) / 2.0f, 0, float(kF), (kH - 1) / 2.0f, 0, 0, 1};
    std::memcpy(cal.K, K, sizeof K);
    DetectionFrame *newest = nullptr, *work = nullptr;
    if (Brenn_InitDetection(kW, kH, &cal, 0, 0, static_cast<int32_t>(state.range(0)), 0, &newest,
                            &work) != 0) {
        state.SkipWithError("start");
        return;
    }
    const uint32_t flags = FIND_PANELS | (state.range(2) ? uint32_t(FIND_PREDICTIVE) : 0u);
    int32_t uid = 1;
    uint64_t t = 1000000;
    auto run = [&]() {
        std::memcpy(work->image, image.data, static_cast<size_t>(kW) * kH);
        t += 33333;
        return Brenn_FindPlanars(&newest, &work, t, flags, &uid);
    };
    // Two frames first, so that the predictive search has a moving panel
    // (a pose and its extrapolation) to predict from.
    for (int i = 0; i < 2; ++i)
        if (run() < 0) state.SkipWithError("search");
    for (auto _ : state) {
        const int32_t rc = run();
        if (rc < 0) {
            state.SkipWithError("search");
            break;
        }
        benchmark::DoNotOptimize(newest->panels);
    }
    state.counters["panels"] = DetectedPanels(newest);
    state.counters["regions"] = newest->fid_regions.count;
    Brenn_CloseDetection();
}
BENCHMARK(BM_PanelSearch)
    ->ArgNames({"threads", "clutter", "predictive"})
    ->ArgsProduct({{4, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): threads; range(1): 1 for the distractors.
void BM_ArucoDetectMarkers(benchmark::State& state) {
    const cv::Mat& image = Frame(state.range(1) != 0);
    if (image.empty()) {
        state.SkipWithError("render");
        return;
    }
    const int threads = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(0)));
    const cv::Ptr<cv::aruco::DetectorParameters> params = cv::aruco::DetectorParameters::create();
    std::vector<std::vector<cv::Point2f>> corners, rejected;
    std::vector<int> ids;
    for (auto _ : state) {
        cv::aruco::detectMarkers(image, Dictionary(), corners, ids, params, rejected);
        benchmark::DoNotOptimize(corners.data());
    }
    state.counters["markers"] = static_cast<double>(ids.size());
    state.counters["rejected"] = static_cast<double>(rejected.size());
    cv::setNumThreads(threads);
}
BENCHMARK(BM_ArucoDetectMarkers)
    ->ArgNames({"threads", "clutter"})
    ->ArgsProduct({{4, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

#endif  // ORBEL_HAVE_PANELRENDER && ORBEL_HAVE_ARUCO
