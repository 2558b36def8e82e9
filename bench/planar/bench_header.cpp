// The header homography and the header reading, single-threaded: the fit of
// the 21 header points with its two outlier tests beside cv::findHomography
// (least squares, method 0) and cv::findHomography with RANSAC on the same
// points; and the reading of a rendered 16-byte header (sampling, correction,
// check).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "planar/header_code.h"
#include "planar/records.h"
#include "planar/ref_fiducials.h"
#include "tests/planar/header_fixture.h"

namespace {

using namespace orbel;
using namespace orbel_test;

// Times the fit of a homography to header points and the reading of a rendered header, both for
// this header size. The two fit benchmarks share one static point set from HeaderPoints, which
// also sets OpenCV to one thread. The reading benchmark renders its own frame ahead of the loop.
// Fixed seeds make the input repeatable.
constexpr int kN = 16;

struct Points {
    std::vector<Morva_Point2f> header, image;
};

// The 21 points of a tilted header with 0.2 px noise and one corner off.
const Points& HeaderPoints() {
    static Points p;
    if (p.header.empty()) {
        cv::setNumThreads(1);
        float H[9];
        Perspective(kN, 5.0f, 0.4f, 400, 300, 0.1f, H);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        for (int f = 0; f < 3; ++f) {
            // The three groups start at x = 0, 39 and 78, since 2 * 16 + 7 = 39. Each gives seven
            // points: the ends and middles of two opposite sides of a 4 x 4 square, and its
            // centre.
            const float x0 = static_cast<float>(f * (2 * kN + 7));
            const Morva_Point2f pts[7] = {{x0, 0},     {x0, 2},     {x0, 4},    {x0 + 4, 4},
                                          {x0 + 4, 2}, {x0 + 4, 0}, {x0 + 2, 2}};
            for (const Morva_Point2f& q : pts) {
                float m[2];
                Morva_ApplyHomography(&q.x, H, m, 1, 0);
                p.header.push_back(q);
                p.image.push_back({m[0] + noise(rng), m[1] + noise(rng)});
            }
        }
        // Index 9 is the third point of the second group, (39, 4). A shift of 8 px is 40 times the
        // noise deviation, a clear outlier.
        p.image[9].x += 8.0f;
    }
    return p;
}

void BM_HeaderHomography_Orbel(benchmark::State& state) {
    const Points& p = HeaderPoints();
    std::unique_ptr<PlanarRecord> rec(new PlanarRecord);
    std::memset(rec.get(), 0, sizeof(PlanarRecord));
    for (auto _ : state) {
        // The fit works on a fresh copy, so nothing it does to the arrays reaches the next
        // iteration. The copying is part of the measured time.
        Points q = p;
        int32_t kept = 0;
        EstimateHomographyWithOutliers(kN, q.header.data(), q.image.data(), HEADER_POINTS,
                                       rec.get(), &kept);
        benchmark::DoNotOptimize(rec->metric_to_image.H[0]);
    }
}
BENCHMARK(BM_HeaderHomography_Orbel);

void BM_HeaderHomography_OpenCV(benchmark::State& state) {
    const Points& p = HeaderPoints();
    std::vector<cv::Point2f> src, dst;
    for (int i = 0; i < HEADER_POINTS; ++i) {
        src.emplace_back(p.header[i].x, p.header[i].y);
        dst.emplace_back(p.image[i].x, p.image[i].y);
    }
    const int method = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The 1.0 px threshold matters to RANSAC only. Method 0 uses all points, so the shifted
        // corner pulls its result.
        cv::Mat H = cv::findHomography(src, dst, method, 1.0);
        benchmark::DoNotOptimize(H.data);
    }
}
BENCHMARK(BM_HeaderHomography_OpenCV)->Arg(0)->Arg(cv::RANSAC);

void BM_ReadHeader16(benchmark::State& state) {
    std::mt19937 rng(2);
    HeaderSpec spec;
    spec.n = kN;
    spec.fletcher = true;
    const std::vector<uint8_t> bytes = HeaderBytes(spec, rng);
    float H[9];
    Similarity(kN, 5.0f, 0.3f, 200, 100, H);
    // Static, so the frame is rendered once even when the library calls this function repeatedly
    // to settle the iteration count.
    static const Frame f = RenderHeader(bytes, kN, H, 420, 200);
    CodeBuffers buffers;
    PanelHeaderCode code;
    int32_t errors, residual, swapped;
    for (auto _ : state) {
        const int32_t rc = ReadHeaderCode(&buffers, {6.0f, 3.5f}, {4.0f * kN + 12, 0.5f}, kN, H,
                                          f.Images(), &code, &errors, &residual, &swapped);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_ReadHeader16);

}  // namespace
