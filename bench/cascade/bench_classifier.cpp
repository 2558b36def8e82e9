// Single-scale scan of one 640 x 480 level with one LBP cascade, ours against
// OpenCV's classifier scanning the same level with the same model (OpenCV's
// frontal-face LBP cascade, as stumps and lifted to 7-node depth-3 trees, the
// shape of the built-in models), single thread, in the same run. Both sides
// build the level's integral image and report windows with reject levels.
#include <benchmark/benchmark.h>

#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "tests/cascade/support/opencv_cascade.h"

namespace {

using orbel::testing::XmlCascade;

struct Setup {
    cv::Mat level;
    XmlCascade model[2][2];  // [lifted][lowered thresholds]
    bool ok = false;

    Setup() {
        cv::ocl::setUseOpenCL(false);
        cv::setNumThreads(1);
        cv::Mat photo = cv::imread("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
                                   cv::IMREAD_GRAYSCALE);
        if (photo.empty()) return;
        cv::resize(photo, level, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
        XmlCascade base;
        if (!orbel::testing::readXmlCascade(
                orbel::testing::cascadePath("lbpcascade_frontalface.xml"), base))
            return;
        for (int lifted = 0; lifted < 2; ++lifted) {
            for (int lowered = 0; lowered < 2; ++lowered) {
                XmlCascade m = base;
                // Lowered: many windows run deep into the cascade.
                if (lowered) orbel::testing::lowerStageThresholds(m, 1.0);
                if (lifted) m = orbel::testing::liftStumps(m, 5);
                model[lifted][lowered] = m;
            }
        }
        ok = true;
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

void BM_Ours(benchmark::State& state) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("photo or cascade missing");
        return;
    }
    const XmlCascade& m = s.model[state.range(0)][state.range(1)];
    orbel::CascadeClassifier cc;
    orbel::testing::fillClassifier(m, cc);
    const cv::Size w = cc.getOriginalWindowSize();
    const cv::Size proc(s.level.cols - w.width + 1, s.level.rows - w.height + 1);
    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
    for (auto _ : state) {
        rects.clear();
        levels.clear();
        weights.clear();
        cc.detectSingleScale(s.level, 1, proc, proc.height, 2, 1.0, rects, levels, weights, true);
        benchmark::DoNotOptimize(rects.data());
    }
    state.counters["windows"] = double(rects.size());
}

void BM_OpenCv(benchmark::State& state) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("photo or cascade missing");
        return;
    }
    const XmlCascade& m = s.model[state.range(0)][state.range(1)];
    cv::CascadeClassifier cc;
    if (!orbel::testing::loadOpenCv(orbel::testing::writeXmlCascade(m), cc)) {
        state.SkipWithError("OpenCV refused the cascade");
        return;
    }
    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
    for (auto _ : state) {
        rects.clear();
        levels.clear();
        weights.clear();
        cc.detectMultiScale(s.level, rects, levels, weights, 1.1, 0, 0, m.window, m.window, true);
        benchmark::DoNotOptimize(rects.data());
    }
    state.counters["windows"] = double(rects.size());
}

// Arguments: lifted (0 stumps, 1 depth-3 trees), lowered thresholds (0, 1).
BENCHMARK(BM_Ours)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCv)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
