// Segmentation plus labelling of a rendered 1280 x 720 panel scene on the
// panel library's pool, side by side with cv::adaptiveThreshold (mean of
// the same window) plus cv::connectedComponentsWithStats on the same image.
// Both run with 4 threads and with 1.
#include <benchmark/benchmark.h>

#if ORBEL_HAVE_PANELRENDER

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/labelling.h"
#include "planar/pool.h"
#include "planar/segmentation.h"
#include "toolkit/regions/labelling.h"
#include "tools/panelrender/render.h"

using namespace orbel;

namespace {

// Builds a three-panel scene once, in a static initialiser, and times two ways of turning it into
// labelled regions. The library path refreshes the integral image, thresholds against it into bin
// and labels bin, in that order, on a pool that must be set up before the loop and torn down after
// it. The OpenCV path thresholds and labels in two calls, then puts back the thread count it
// found.
const cv::Mat& Scene() {
    static cv::Mat img = [] {
        using namespace orbel::panelrender;
        SceneOptions o;
        o.camera = {1000, 1000, 639.5, 359.5, 1280, 720};
        o.background_texture = 40;
        o.gradient_x = 0.3f;
        o.blur_sigma = 0.7f;
        o.noise_sigma = 3;
        std::vector<PanelInstance> panels(3);
        const uint16_t formats[3] = {0x34A5, 0x2C85, 0x3065};
        for (int i = 0; i < 3; ++i) {
            panels[i].spec.code = {1, static_cast<uint8_t>(0x10 + i), 0x42};
            panels[i].spec.layout = StandardLayout(formats[i]);
            // Spreads the panels from left to right with growing turns: i = 0 sits at x = -350, y
            // = 0 with angles 0, -15, 0, and i = 2 at x = 350, y = 40 with angles 20, 9, 10.
            panels[i].pose = LookAtPose({0, -90}, {-350.0 + 350 * i, 20.0 * i, 900}, 10 * i, -15 + 12 * i, 5 * i);
        }
        panels[1].finger.on = true;
        cv::Mat out;
        RenderScene(o, panels, &out, nullptr);
        return out;
    }();
    return img;
}

void BM_PanelSegmentAndLabel(benchmark::State& state) {
    const cv::Mat& img = Scene();
    const int w = img.cols, h = img.rows;
    if (Brenn_SetupThreads(static_cast<int32_t>(state.range(0))) != 0) {
        state.SkipWithError("pool");
        return;
    }
    std::vector<uint8_t> bin(w * h);
    std::vector<int32_t> labels(w * h);
    int32_t count = 0;
    for (auto _ : state) {
        // Cleared on each pass because the same image comes round again; the flag left by the
        // previous pass must not carry over into this one.
        valid_integral = 0;
        UpdateIntegralImage(img.data, w, h);
        SegmJobs(img.data, w, h, bin.data(), kFiducialFactor, 1, 0, nullptr);
        Reglabel(bin.data(), labels.data(), w, h, 50, 57515, &count);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["regions"] = count;
    Brenn_DestroyThreads();
    FreeSegmentationAllocs();
    Morva_Reglabel_Free();
}
BENCHMARK(BM_PanelSegmentAndLabel)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCVAdaptiveAndComponents(benchmark::State& state) {
    const cv::Mat& img = Scene();
    const int threads = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(0)));
    // The form 2r + 1 keeps the window odd, as adaptiveThreshold requires: a radius of 10 gives
    // 21.
    const int window = 2 * SegmentationRadius(img.rows) + 1;
    cv::Mat bin, labels, stats, centroids;
    int count = 0;
    for (auto _ : state) {
        // The constant is subtracted from the mean, so -20 marks a pixel 1 only when it is more
        // than 20 grey levels above its window's mean.
        cv::adaptiveThreshold(img, bin, 1, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, window, -20);
        count = cv::connectedComponentsWithStats(bin, labels, stats, centroids, 8, CV_32S);
        benchmark::DoNotOptimize(labels.data);
    }
    // OpenCV counts the background as label 0, so it is taken off.
    state.counters["regions"] = count - 1;
    cv::setNumThreads(threads);
}
BENCHMARK(BM_OpenCVAdaptiveAndComponents)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif  // ORBEL_HAVE_PANELRENDER
