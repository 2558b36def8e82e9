// The depth finger library on a generated 448x450 frame of an open hand at
// 300 mm: the whole frame, and the labelling and outline stages beside
// cv::floodFill and cv::findContours on the same frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tof/hand_region.h"
#include "tof/state.h"
#include "tof/tof.h"
#include "toolkit/geometry/pixel_convert.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"
#include "tools/depthgen/depthgen.h"

using namespace orbel;

namespace {

// Renders the hand once and keeps its converted depth plane, label plane and hand label in one
// constant fixture that the benchmarks share through Frame(). The whole-frame, labelling and
// flood-fill runs start from the depth plane, while the outline runs start from the label plane,
// so earlier stages stay out of their timing. The runs that write labels, masks or contours use
// buffers of their own and leave the fixture unchanged.
struct Fixture {
    depthgen::Camera cam;
    cv::Mat tenths;  // the library's depth plane
    cv::Mat labels;
    int32_t hand_label = 0;
    Fixture() {
        depthgen::Scene s;
        s.hand.extended = {{true, true, true, true, true}};
        const depthgen::Frame f = depthgen::Render(s, cam, 1);
        tenths.create(f.depth.size(), CV_16UC1);
        Morva_Depth_Hololens_16to16(f.depth.ptr<uint16_t>(), f.depth.cols, f.depth.rows, 190, 650,
                                    tenths.ptr<uint16_t>());
        labels.create(f.depth.size(), CV_32SC1);
        int32_t count = 0;
        Morva_RegionLabeling16Cond(tenths.ptr<uint16_t>(), labels.ptr<int32_t>(), tenths.cols,
                                   tenths.rows, 0, nullptr, 2016, 110835, 100, &count);
        // The hand is taken to be region 1; with no region found the label stays 0.
        hand_label = count > 0 ? 1 : 0;
    }
    Morva_CalInt Calibration() const {
        // K is a row-major 3 x 3 matrix: focal lengths at 0 and 4, the principal point at 2 and 5,
        // and 1 at 8. The other entries stay zero from the initialiser.
        Morva_CalInt cal = {};
        cal.K[0] = float(cam.fx), cal.K[2] = float(cam.cx), cal.K[4] = float(cam.fy);
        cal.K[5] = float(cam.cy), cal.K[8] = 1;
        return cal;
    }
};

const Fixture& Frame() {
    static const Fixture f;
    return f;
}

void BM_FindFingers(benchmark::State& state) {
    const Fixture& fx = Frame();
    const Morva_CalInt cal = fx.Calibration();
    TofFrame *work = nullptr, *newest = nullptr;
    // The depth limits 190 and 650 repeat those of the fixture's conversion. The start call takes
    // work before newest, the search call newest before work; both have the same type, so the
    // compiler would not catch a swap.
    if (Hallik_InitDetection(fx.tenths.cols, fx.tenths.rows, &cal, 190, 650, &work, &newest) != 0) {
        state.SkipWithError("start");
        return;
    }
    int32_t uid = 1;
    uint64_t t = 1000000;
    int fingers = 0;
    for (auto _ : state) {
        // Refilled on every pass, since the search receives the address of work and may change the
        // pointer.
        std::memcpy(work->depth, fx.tenths.data, fx.tenths.total() * sizeof(uint16_t));
        Hallik_FindFingers(&newest, &work, t += 33333, TOF_HOLO | TOF_HOLO_EDGE, &uid);
        fingers = newest->finger_count;
    }
    state.counters["fingers"] = fingers;
    Hallik_CloseDetection();
}
BENCHMARK(BM_FindFingers)->Unit(benchmark::kMicrosecond);

void BM_Labelling(benchmark::State& state) {
    const Fixture& fx = Frame();
    cv::Mat labels(fx.tenths.size(), CV_32SC1);
    int32_t count = 0;
    for (auto _ : state) {
        Morva_RegionLabeling16Cond(fx.tenths.ptr<uint16_t>(), labels.ptr<int32_t>(), fx.tenths.cols,
                                   fx.tenths.rows, 0, nullptr, 2016, 110835, 100, &count);
        benchmark::DoNotOptimize(labels.data);
    }
    state.counters["regions"] = count;
    Morva_Reglabel_Free();
}
BENCHMARK(BM_Labelling)->Unit(benchmark::kMicrosecond);

// The peer: every component by flood fill with a floating range of 99
// tenths, 8-connected, on a float copy, pixels without depth walled off.
void BM_FloodFillPeer(benchmark::State& state) {
    const Fixture& fx = Frame();
    cv::Mat f;
    // floodFill takes 8-bit or float images, not 16-bit ones, hence the copy.
    fx.tenths.convertTo(f, CV_32F);
    const int w = f.cols, h = f.rows;
    // floodFill needs a mask one pixel larger on every side, so image pixel (x, y) lies at mask (x
    // + 1, y + 1).
    cv::Mat mask(h + 2, w + 2, CV_8UC1);
    int components = 0;
    for (auto _ : state) {
        mask.setTo(0);
        mask(cv::Rect(1, 1, w, h)).setTo(1, fx.tenths == 0);
        components = 0;
        for (int y = 0; y < h; ++y) {
            // Skips the border column, so that m[x] belongs to image pixel (x, y) of this row.
            const uint8_t* m = mask.ptr<uint8_t>(y + 1) + 1;
            for (int x = 0; x < w; ++x) {
                if (m[x]) continue;
                // FLOODFILL_MASK_ONLY leaves f unchanged for the next pass. The 2 << 8 writes 2
                // into the mask for filled pixels, distinct from the 1 of the walls; either value
                // makes the scan above skip the pixel, so each component is seeded and counted
                // once, even one of a single pixel.
                cv::floodFill(f, mask, {x, y}, 0, nullptr, 99, 99,
                              8 | cv::FLOODFILL_MASK_ONLY | (2 << 8));
                ++components;
            }
        }
        benchmark::DoNotOptimize(mask.data);
    }
    state.counters["components"] = components;
}
BENCHMARK(BM_FloodFillPeer)->Unit(benchmark::kMicrosecond);

void BM_Outline(benchmark::State& state) {
    const Fixture& fx = Frame();
    // Room for an eighth of the plane's pixels plus two entries: 448 x 450 gives 25200 + 2. The
    // tracer is told a limit two below the real size, here 25200.
    std::vector<Morva_Point> pts(size_t(fx.labels.total() / 8 + 2));
    int32_t n = 0;
    for (auto _ : state) {
        n = Morva_ContourExtraction32(fx.labels.ptr<int32_t>(), fx.labels.cols, fx.labels.rows,
                                      nullptr, nullptr, fx.hand_label, pts.data(),
                                      int32_t(pts.size()) - 2);
        benchmark::DoNotOptimize(pts.data());
    }
    state.counters["points"] = n;
}
BENCHMARK(BM_Outline)->Unit(benchmark::kMicrosecond);

// The peer on the region's mask, made outside the timing.
void BM_FindContoursPeer(benchmark::State& state) {
    const Fixture& fx = Frame();
    const cv::Mat mask = fx.labels == fx.hand_label;
    std::vector<std::vector<cv::Point>> contours;
    for (auto _ : state) {
        contours.clear();
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        benchmark::DoNotOptimize(contours.data());
    }
    // Counts the points of the first outer contour only, or 0 when nothing carries the hand label.
    state.counters["points"] = contours.empty() ? 0 : double(contours[0].size());
}
BENCHMARK(BM_FindContoursPeer)->Unit(benchmark::kMicrosecond);

// The same with the mask made from the label plane in the timing, as the
// tracer reads the label plane directly.
void BM_FindContoursPeerWithMask(benchmark::State& state) {
    const Fixture& fx = Frame();
    std::vector<std::vector<cv::Point>> contours;
    cv::Mat mask;
    for (auto _ : state) {
        // After the first pass the comparison writes into the mask's existing buffer, so the loop
        // times the comparison and not a fresh allocation.
        mask = fx.labels == fx.hand_label;
        contours.clear();
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        benchmark::DoNotOptimize(contours.data());
    }
}
BENCHMARK(BM_FindContoursPeerWithMask)->Unit(benchmark::kMicrosecond);

}  // namespace
