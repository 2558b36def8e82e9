// 8-connected labelling of 1280x720 binary images, side by side with
// cv::connectedComponents on one thread: random blobs and a segmented photo.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "toolkit/regions/labelling.h"

namespace {

const int kW = 1280, kH = 720;
// A real photograph shipped by a Debian package (python-matplotlib-data).
const char* kPhoto = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// Blurred noise thresholded at the median: blobs of every size, half the
// pixels foreground.
cv::Mat Blobs() {
    cv::Mat noise(kH, kW, CV_32F);
    cv::RNG(2024).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    cv::Mat bin = noise > 0.5;
    return bin / 255;
}

// The photo scaled to 1280x720 and segmented by a local threshold, as a
// panel search would see it; empty when the file is missing.
cv::Mat Photo() {
    cv::Mat grey = cv::imread(kPhoto, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) return grey;
    cv::resize(grey, grey, cv::Size(kW, kH), 0, 0, cv::INTER_LINEAR);
    cv::Mat bin;
    cv::adaptiveThreshold(grey, bin, 1, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 15, 5);
    return bin;
}

const cv::Mat& Image(int which) {
    static cv::Mat blobs = Blobs(), photo = Photo();
    return which == 0 ? blobs : photo;
}

void Orbel(benchmark::State& state) {
    const cv::Mat& bin = Image(int(state.range(0)));
    if (bin.empty()) {
        state.SkipWithError("photo not found");
        return;
    }
    std::vector<int32_t> labels(size_t(kW) * kH);
    int32_t n = 0;
    for (auto _ : state) {
        orbel::Morva_RegionLabeling8(bin.ptr<uint8_t>(), labels.data(), kW, kH, kW, nullptr, 0,
                                     UINT32_MAX, &n);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["regions"] = n;
}

// The building-block sequence on one thread, as the panel search runs it
// with a single band: first pass into the label image, look-ups, relabel.
void OrbelBlocks(benchmark::State& state) {
    const cv::Mat& bin = Image(int(state.range(0)));
    if (bin.empty()) {
        state.SkipWithError("photo not found");
        return;
    }
    std::vector<int32_t> labels(size_t(kW) * kH);
    int32_t n = 0;
    for (auto _ : state) {
        uint32_t cap = 0;
        orbel::Morva_Reglabel_Init(kW, kH, &cap);
        int32_t last =
            orbel::Morva_Reglabel_Base8(bin.ptr<uint8_t>(), labels.data(), kW, kH, kW, nullptr, 2);
        orbel::Morva_Reglabel_BuildFirstLut(2, uint32_t(last), 0, UINT32_MAX);
        orbel::Morva_Reglabel_ApplyLut(labels.data(), kW, kH, kW, nullptr);
        n = orbel::Morva_Reglabel_BuildSecondLut(labels.data(), kW, kH, kW, nullptr, 1,
                                                 int32_t(cap));
        orbel::Morva_Reglabel_ApplyLut(labels.data(), kW, kH, kW, nullptr);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["regions"] = n;
}

void OpenCv(benchmark::State& state) {
    const cv::Mat& bin = Image(int(state.range(0)));
    if (bin.empty()) {
        state.SkipWithError("photo not found");
        return;
    }
    cv::setNumThreads(1);
    cv::Mat labels(kH, kW, CV_32S);
    int n = 0;
    for (auto _ : state) {
        n = cv::connectedComponents(bin, labels, 8, CV_32S);
        benchmark::DoNotOptimize(labels.data);
    }
    state.counters["regions"] = n - 1;
}

}  // namespace

// Argument 0: random blobs; 1: segmented photo.
BENCHMARK(Orbel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(OrbelBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenCv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
