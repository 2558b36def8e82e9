// One frame's cost across the shapes and settings the interface accepts:
// the narrow records (65535 x 60, 60 x 65535, 5000 x 100) next to square
// and camera frames of similar area (2000 x 2000, 2644 x 1488) and 640 x 480,
// at the default search size factor and at 0.05, and 640 x 480 with a
// denormal factor. Every built-in hand pose registered upright and
// mirrored, every processor; uniform noise frames (the cascades work on
// them, nothing merges). The work bound keeps the narrow frames within what
// their 16:9 peer of the same area costs.
//
// Arguments: width, height, search factor x 1e6 (0: denormal 1e-40).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/orbel.h"

namespace {

void FrameShape(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const float factor = state.range(2) == 0 ? 1e-40f : state.range(2) * 1e-6f;
    if (orbel_init() != 0) {
        state.SkipWithError("no engine");
        return;
    }
    for (int code = 7; code <= 44; ++code) orbel_register(code, ORI_0 | ORI_0_MIRRORED, 1);
    orbel_set_search_size_factor(factor);
    cv::Mat grey(h, w, CV_8UC1);
    cv::randu(grey, 0, 256);
    FrameInput frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.width = static_cast<uint16_t>(w);
    frame.height = static_cast<uint16_t>(h);
    frame.pixels = grey.data;
    EventList list;
    std::memset(&list, 0, sizeof(list));
    uint64_t t = 1000000;
    // The first frame builds the pyramid: not measured.
    frame.timestamp = t;
    orbel_detect(&frame, &list);
    orbel_free_events(&list);
    for (auto _ : state) {
        frame.timestamp = (t += 33333);
        benchmark::DoNotOptimize(orbel_detect(&frame, &list));
        orbel_free_events(&list);
    }
    state.counters["pixels"] = static_cast<double>(w) * h;
}

BENCHMARK(FrameShape)
    ->Args({640, 480, 333440})
    ->Args({2000, 2000, 333440})
    ->Args({2644, 1488, 333440})
    ->Args({65535, 60, 333440})
    ->Args({60, 65535, 333440})
    ->Args({5000, 100, 333440})
    ->Args({640, 480, 50000})
    ->Args({2644, 1488, 50000})
    ->Args({65535, 60, 50000})
    ->Args({5000, 100, 50000})
    ->Args({640, 480, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
