// Pyramid of a 1280 x 720 frame at step 1.2 (26 levels, none held back):
// building (tables and first fill) and refilling, against cv::resize with
// INTER_NEAREST producing the same level sizes, and cv::flip / cv::rotate
// for the mirrored and turned variants.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cascade/pyramid.h"

using namespace orbel;

namespace {

// Times making a pyramid from nothing and refilling one that exists, on the same noise frame. Both
// follow one order: allocate, build for the frame, request level variants, then update to fill
// them. Refill does this once before timing and then repeats only the request and the update. The
// OpenCV side reads its level sizes from a pyramid built with the same step, so both sides produce
// images of equal size.
constexpr double kStep = 1.2;

cv::Mat Frame() {
    cv::Mat m(720, 1280, CV_8U);
    // The fixed seed gives every benchmark the same pixels. The upper bound is exclusive, so
    // values run from 0 to 255.
    cv::RNG(1).fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

void RequestAll(noctil_pyramid_t* p, int variants) {
    for (int k = 0; k < GetPyramidDepth(p); ++k) {
        // Bit 0 of code mirrors and bit 1 turns: 0 is upright, 1 mirrored, 2 turned, 3 both.
        // PeerLevels::v uses the same numbering. With variants at 1 only the upright image is
        // requested.
        for (int code = 0; code < variants; ++code) ReqBuildLevel(p, k, code & 1, code >> 1);
    }
}

void BM_PyramidBuildAndFill(benchmark::State& state) {
    cv::Mat frame = Frame();
    // The IplImage is only a header over the pixels of frame, so frame must live as long as ipl is
    // used.
    IplImage ipl = cvIplImage(frame);
    for (auto _ : state) {
        noctil_pyramid_t* p = vantiroPyramidCalloc();
        vantiroBuildPyramid(&ipl, kStep, 16, 0.f, p);
        RequestAll(p, 4);
        vantiroUpdatePyramidLevels(&ipl, p);
        benchmark::DoNotOptimize(p->levels);
        // Freeing sits inside the loop, so its cost counts too; without it each iteration would
        // leak a pyramid.
        vantiroPyramidFree(&p);
    }
}

void Refill(benchmark::State& state, int variants) {
    cv::Mat frame = Frame();
    IplImage ipl = cvIplImage(frame);
    noctil_pyramid_t* p = vantiroPyramidCalloc();
    vantiroBuildPyramid(&ipl, kStep, 16, 0.f, p);
    RequestAll(p, 4);
    // This first fill covers all four variants even when the loop refills one, and keeps
    // first-time work out of the measurement.
    vantiroUpdatePyramidLevels(&ipl, p);
    for (auto _ : state) {
        RequestAll(p, variants);
        vantiroUpdatePyramidLevels(&ipl, p);
        benchmark::ClobberMemory();
    }
    vantiroPyramidFree(&p);
}
void BM_PyramidRefillFourVariants(benchmark::State& state) {
    Refill(state, 4);
}
void BM_PyramidRefillUpright(benchmark::State& state) {
    Refill(state, 1);
}

// The peer: the same level sizes with cv::resize, variants by flip and rotate
// into preallocated images.
struct PeerLevels {
    std::vector<cv::Size> sizes;
    std::vector<cv::Mat> v[4];
    PeerLevels() {
        noctil_pyramid_t* p = vantiroPyramidCalloc();
        cv::Mat frame = Frame();
        IplImage ipl = cvIplImage(frame);
        vantiroBuildPyramid(&ipl, kStep, 1, 0.f, p);
        for (int k = 0; k < GetPyramidDepth(p); ++k) {
            // Building alone settles the sizes, so nothing is requested or filled here.
            const noctil_size_t z = p->levels[k].sizes[0];
            sizes.emplace_back(z.width, z.height);
            for (int c = 0; c < 4; ++c) {
                // Turned variants swap the sides: 1280 x 720 becomes 720 x 1280. With size and
                // type already right, the OpenCV calls write into these images without allocating
                // in the timed loop.
                v[c].emplace_back(c < 2 ? cv::Size(z.width, z.height) : cv::Size(z.height, z.width),
                                  CV_8U);
            }
        }
        vantiroPyramidFree(&p);
    }
};

void Resize(benchmark::State& state, bool variants) {
    cv::Mat frame = Frame();
    PeerLevels peer;
    for (auto _ : state) {
        for (size_t k = 0; k < peer.sizes.size(); ++k) {
            // Every level is sampled from the full frame, not from the level before it.
            cv::resize(frame, peer.v[0][k], peer.sizes[k], 0, 0, cv::INTER_NEAREST);
            if (!variants) continue;
            // The flip must come before the second rotate, which reads v[1] to make the mirrored
            // and turned image.
            cv::flip(peer.v[0][k], peer.v[1][k], 1);
            cv::rotate(peer.v[0][k], peer.v[2][k], cv::ROTATE_90_CLOCKWISE);
            cv::rotate(peer.v[1][k], peer.v[3][k], cv::ROTATE_90_CLOCKWISE);
        }
        benchmark::ClobberMemory();
    }
}
void BM_CvResizeFlipRotate(benchmark::State& state) {
    Resize(state, true);
}
void BM_CvResizeUpright(benchmark::State& state) {
    Resize(state, false);
}

BENCHMARK(BM_PyramidBuildAndFill)->Unit(benchmark::kMillisecond);
// Benchmarks run in registration order, so each refill result is followed directly by its OpenCV
// peer.
BENCHMARK(BM_PyramidRefillFourVariants)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvResizeFlipRotate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PyramidRefillUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvResizeUpright)->Unit(benchmark::kMillisecond);

}  // namespace
