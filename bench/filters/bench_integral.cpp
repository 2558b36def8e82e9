// 8-bit integral images and clipped box means against cv::integral and
// cv::boxFilter in the same run, at 1280 x 720 and 1920 x 1080, with the box
// sizes the panel segmentation uses at those heights (67 and 99). OpenCV runs
// on one thread, as the toolkit does.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "toolkit/filters/integral.h"

namespace {

// Times integral images and box means on two fixed grey images: each step alone, then both
// together, beside OpenCV counterparts. A benchmark's argument, 0 or 1, picks the image and its
// box size through GetFrame, which builds both images on its first call and switches OpenCV to one
// thread, so it has to run before the timed OpenCV calls. Buffers and index tables are made ahead
// of the timed loops, and Label follows the loop because it reads the iteration count.
struct Frame {
    int w, h, size;
    cv::Mat image;
};

// One generator with a fixed seed fills both images, so each run times the same pixels. The index
// is not range-checked: 0 and 1 are the valid values.
const Frame& GetFrame(int64_t index) {
    static const Frame frames[2] = {{1280, 720, 67, {}}, {1920, 1080, 99, {}}};
    static bool ready = false;
    if (!ready) {
        cv::setNumThreads(1);
        std::mt19937 rng(11);
        for (const Frame& f : frames) {
            cv::Mat m(f.h, f.w, CV_8U);
            for (size_t i = 0; i < m.total(); ++i) m.data[i] = static_cast<uint8_t>(rng());
            // Smooth a little so the image looks like a camera frame.
            cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
            const_cast<Frame&>(f).image = m;
        }
        ready = true;
    }
    return frames[index];
}

// Items are pixels, so rates compare across the two sizes: index 0 counts 1280 * 720 = 921600 per
// iteration.
void Label(benchmark::State& state, const Frame& f) {
    state.SetLabel(std::to_string(f.w) + "x" + std::to_string(f.h));
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

void BM_IntegralImage8(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    std::vector<uint32_t> integral(f.image.total());
    for (auto _ : state) {
        orbel::Morva_IntegralImage8(f.image.data, f.w, f.h, integral.data());
        benchmark::DoNotOptimize(integral.data());
    }
    Label(state, f);
}

void BM_IntegralImage8Fast(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    std::vector<uint32_t> integral(f.image.total()), column(f.w);
    for (auto _ : state) {
        orbel::Morva_IntegralImage8Fast(f.image.data, f.w, f.h, column.data(), integral.data());
        benchmark::DoNotOptimize(integral.data());
    }
    Label(state, f);
}

void BM_CvIntegral(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    // cv::integral adds a leading zero row and column, hence 1281 x 721 entries for the smaller
    // image. The largest possible sum, 255 * 1920 * 1080 = 528768000, fits a signed 32-bit entry.
    cv::Mat sum(f.h + 1, f.w + 1, CV_32S);
    for (auto _ : state) {
        cv::integral(f.image, sum, CV_32S);
        benchmark::DoNotOptimize(sum.data);
    }
    Label(state, f);
}

// Integral and clipped mean in one call, in place.
void BM_LowPassImageFlatEdge(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    // The clone keeps the shared frame intact for the other benchmarks. From the second iteration
    // on, the input is the previous output.
    cv::Mat img = f.image.clone();
    for (auto _ : state) {
        orbel::Morva_LowPassImageFlatEdge(img.data, f.w, f.h, f.size);
        benchmark::DoNotOptimize(img.data);
    }
    Label(state, f);
}

// The segmentation's route: four-pixel integral, then the precomputed table.
void BM_IntegralFastPlusTableMean(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    std::vector<uint32_t> integral(f.image.total()), column(f.w);
    // Five indexes per pixel, viewed below as rows of five: 5 * 921600 = 4608000 entries for the
    // smaller image. They depend on the image and box sizes alone, not on pixels, so one build
    // serves all iterations.
    std::vector<int32_t> table(5 * f.image.total());
    auto* t = reinterpret_cast<int32_t(*)[5]>(table.data());
    orbel::Morva_LowPassImageFlatEdgeFast_BuildIndexes(f.w, f.h, f.size, t);
    cv::Mat out(f.h, f.w, CV_8U);
    for (auto _ : state) {
        orbel::Morva_IntegralImage8Fast(f.image.data, f.w, f.h, column.data(), integral.data());
        orbel::Morva_LowPassImageFlatEdgeFast(integral.data(), out.data, f.w, f.h, t);
        benchmark::DoNotOptimize(out.data);
    }
    Label(state, f);
}

void BM_TableMeanOnly(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    std::vector<uint32_t> integral(f.image.total()), column(f.w);
    std::vector<int32_t> table(5 * f.image.total());
    auto* t = reinterpret_cast<int32_t(*)[5]>(table.data());
    orbel::Morva_LowPassImageFlatEdgeFast_BuildIndexes(f.w, f.h, f.size, t);
    // The integral is computed once, ahead of the loop, so that only the table lookup is timed.
    orbel::Morva_IntegralImage8Fast(f.image.data, f.w, f.h, column.data(), integral.data());
    cv::Mat out(f.h, f.w, CV_8U);
    for (auto _ : state) {
        orbel::Morva_LowPassImageFlatEdgeFast(integral.data(), out.data, f.w, f.h, t);
        benchmark::DoNotOptimize(out.data);
    }
    Label(state, f);
}

void BM_CvBoxFilter(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    cv::Mat out(f.h, f.w, CV_8U);
    for (auto _ : state) {
        // Depth -1 keeps 8-bit output. OpenCV's default border reflects pixels, so values near the
        // edges differ from clipped means.
        cv::boxFilter(f.image, out, -1, cv::Size(f.size, f.size));
        benchmark::DoNotOptimize(out.data);
    }
    Label(state, f);
}

void BM_CvIntegralPlusBoxFilter(benchmark::State& state) {
    const Frame& f = GetFrame(state.range(0));
    cv::Mat sum(f.h + 1, f.w + 1, CV_32S), out(f.h, f.w, CV_8U);
    for (auto _ : state) {
        cv::integral(f.image, sum, CV_32S);
        // The box filter works from the image, not from sum; the pair matches the two results that
        // BM_IntegralFastPlusTableMean produces.
        cv::boxFilter(f.image, out, -1, cv::Size(f.size, f.size));
        benchmark::DoNotOptimize(out.data);
    }
    Label(state, f);
}

}  // namespace

BENCHMARK(BM_IntegralImage8)->Arg(0)->Arg(1);
BENCHMARK(BM_IntegralImage8Fast)->Arg(0)->Arg(1);
BENCHMARK(BM_CvIntegral)->Arg(0)->Arg(1);
BENCHMARK(BM_LowPassImageFlatEdge)->Arg(0)->Arg(1);
BENCHMARK(BM_TableMeanOnly)->Arg(0)->Arg(1);
BENCHMARK(BM_CvBoxFilter)->Arg(0)->Arg(1);
BENCHMARK(BM_IntegralFastPlusTableMean)->Arg(0)->Arg(1);
BENCHMARK(BM_CvIntegralPlusBoxFilter)->Arg(0)->Arg(1);
