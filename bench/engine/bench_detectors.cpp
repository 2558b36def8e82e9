// The engine's own detectors: the moving-object detector's global shift
// against cv::phaseCorrelate on the same frame pairs (a pan of a textured
// scene), and the 3D fingertip detector's scan of a rendered pointing hand
// (down-sampling, integral image and the four box-mask scans) next to
// cv::integral of the full frame. 640 x 480 and 1280 x 720; OpenCV on one
// thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/finger3d.h"
#include "engine/motion_object.h"
#include "tools/depthframes/finger_scene.h"

namespace {

using namespace orbel;

// Measures two detectors' core work beside OpenCV calls on equal input, with the benchmark
// argument, 0 or 1, indexing this table throughout. Frame pairs and rendered hand frames are made
// on first use and kept in static storage, so benchmarks of one size share the same pixels and the
// making stays outside the timed loops. The shift benchmarks read a pair from GetPair; the finger
// scan and the full-frame integral read one frame from GetFingerFrame.
const cv::Size kSizes[2] = {{640, 480}, {1280, 720}};

struct Pair {
    cv::Mat prev, cur;
};

// The first call builds both pairs and sets OpenCV to one thread for the whole process; later
// calls only index, so index must be 0 or 1.
const Pair& GetPair(int64_t index) {
    static Pair pairs[2];
    static bool ready = false;
    if (!ready) {
        cv::setNumThreads(1);
        for (int i = 0; i < 2; ++i) {
            const cv::Size s = kSizes[i];
            // Four spare cells leave 40 pixels of margin after the tenfold enlargement: 640 x 480
            // gives 68 x 52 cells and a 680 x 520 world, which holds both crops.
            cv::Mat coarse(s.height / 10 + 4, s.width / 10 + 4, CV_8U), world;
            cv::RNG(5).fill(coarse, cv::RNG::UNIFORM, 0, 256);
            cv::resize(coarse, world, cv::Size(), 10, 10, cv::INTER_CUBIC);
            pairs[i].prev = world(cv::Rect(20, 20, s.width, s.height)).clone();
            // Moving the crop from (20, 20) to (25, 17) shifts the content by -5 in x and +3 in y.
            // Cloning packs the rows, so both images have the same step and BM_GlobalShiftSimplex
            // can pass that of cur for the two.
            pairs[i].cur = world(cv::Rect(25, 17, s.width, s.height)).clone();
        }
        ready = true;
    }
    return pairs[index];
}

void Label(benchmark::State& state, cv::Size s) {
    state.SetLabel(std::to_string(s.width) + "x" + std::to_string(s.height));
}

void BM_GlobalShiftSimplex(benchmark::State& state) {
    const Pair& p = GetPair(state.range(0));
    const MotionGrid grid = MakeMotionGrid(p.cur.cols, p.cur.rows);
    // A longer side of 640 gives 32, of which half, 16, is passed on; 1280 gives 64 and 32. The
    // max keeps the passed value at 1 or more for tiny frames.
    const int radius = std::max(p.cur.cols, p.cur.rows) / 20;
    const MotionContext c = {p.prev.data, p.cur.data, static_cast<int32_t>(p.cur.step),
                             p.cur.cols,  p.cur.rows, std::max(1, radius / 2),
                             grid,        nullptr};
    int32_t shift[2];
    for (auto _ : state) {
        SimplexGlobalMotion(&c, shift);
        benchmark::DoNotOptimize(shift);
    }
    Label(state, p.cur.size());
}

void BM_GlobalShiftPhaseCorrelate(benchmark::State& state) {
    const Pair& p = GetPair(state.range(0));
    cv::Mat a, b;
    for (auto _ : state) {
        // cv::phaseCorrelate needs floating-point input, so the conversion from bytes is part of
        // its measured cost. a and b are allocated once and reused.
        p.prev.convertTo(a, CV_32F);
        p.cur.convertTo(b, CV_32F);
        benchmark::DoNotOptimize(cv::phaseCorrelate(a, b));
    }
    Label(state, p.cur.size());
}

const std::vector<uint8_t>& GetFingerFrame(int64_t index) {
    static std::vector<uint8_t> frames[2];
    // An empty vector means this size has not been rendered yet. The returned reference stays
    // valid because the array is static.
    if (frames[index].empty()) {
        depthframes::FingerScene s;
        s.width = kSizes[index].width;
        s.height = kSizes[index].height;
        s.tip_x = 0.5f * s.width;
        s.tip_y = 0.2f * s.height;
        s.finger_width = index == 0 ? 52.0f : 68.0f;
        frames[index] = depthframes::RenderFingerScene(s);
    }
    return frames[index];
}

void BM_Finger3DScan(benchmark::State& state) {
    const cv::Size s = kSizes[state.range(0)];
    const std::vector<uint8_t>& frame = GetFingerFrame(state.range(0));
    const int w = s.width / 4, h = s.height / 4;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    // One sum per reduced pixel, 160 x 120 for the smaller frame; cv::integral adds a row and a
    // column, giving 641 x 481 for the full one.
    std::vector<uint32_t> ii(img.size());
    VobItem items[8];
    for (auto _ : state) {
        // The order matters: the integral is built from the reduced image, and the mask scans read
        // both.
        Resample(frame.data(), s.width, s.height, kFinger3DNear, kFinger3DFar, img.data());
        BuildIntegralImage(img.data(), ii.data(), w, h);
        // A new list each pass keeps hits of earlier passes from piling up in the eight items; all
        // scans of one pass share it.
        VobItemList list = {0, 0, items, 0, nullptr};
        for (uint32_t ori : {ORI_90, ORI_90_MIRRORED})
            for (int32_t size : kFinger3DSizes)
                FullIntegralMaskLookup(0, ii.data(), img.data(), w, h, size, kFinger3DLengthFactor,
                                       &list, kFinger3DContrast, kFinger3DNear, kFinger3DFar, ori,
                                       kFinger3DDepthMin, kFinger3DDepthMax);
        benchmark::DoNotOptimize(list.count);
    }
    Label(state, s);
}

void BM_FullFrameIntegralOpenCV(benchmark::State& state) {
    const cv::Size s = kSizes[state.range(0)];
    // The Mat constructor wants a non-const pointer, hence the cast; cv::integral only reads the
    // frame.
    const cv::Mat frame(s, CV_8U, const_cast<uint8_t*>(GetFingerFrame(state.range(0)).data()));
    cv::Mat sum;
    for (auto _ : state) {
        // 32-bit sums suffice: 255 x 1280 x 720 is 235,008,000, far below the signed limit of
        // about 2.1 billion.
        cv::integral(frame, sum, CV_32S);
        benchmark::DoNotOptimize(sum.data);
    }
    Label(state, s);
}

BENCHMARK(BM_GlobalShiftSimplex)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlobalShiftPhaseCorrelate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Finger3DScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullFrameIntegralOpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
