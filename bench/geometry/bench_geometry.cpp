// Geometry against OpenCV in the same run, single-threaded: homography fits
// (4 pairs; 50 noisy pairs), pose refinement of a panel-sized point set from
// a nearby start, nearest-neighbour rectification of a 1280 x 720 frame, and
// RGB to grey conversion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "toolkit/geometry/calib_fit.h"
#include "toolkit/geometry/homography.h"
#include "toolkit/geometry/pixel_convert.h"

namespace {

using namespace orbel;

// Times four geometry operations, each as a pair of benchmarks, the toolkit's and OpenCV's, on
// identical input. A getter per operation builds its data on the first call and keeps it in a
// static, so both sides of a pair share it and no setup falls inside a timed loop. The inputs are
// synthetic: points sent through a known homography or pose, and random images from OpenCV's
// generator. Results go to DoNotOptimize so that the compiler cannot drop the work; they are not
// compared with each other.
struct Pairs {
    std::vector<cv::Point2f> a, b;
};

// Caches two sets: one for n == 4 and one for any other n. The second keeps the size of its first
// request, so a further size would need its own static.
const Pairs& GetPairs(int n) {
    static Pairs p4, p50;
    Pairs& p = n == 4 ? p4 : p50;
    if (p.a.empty()) {
        cv::setNumThreads(1);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> x(0, 640), y(0, 480), e(-0.5f, 0.5f);
        // The third row keeps the divisor between 0.904 and 1.064 over 640 x 480, so no point
        // comes near infinity. For example (10, 12) has divisor 0.9986 and lands at about (41.66,
        // 23.13).
        const cv::Matx33d H(1.1, 0.05, 30, -0.03, 0.95, 12, 1e-4, -2e-4, 1);
        if (n == 4) {
            p.a = {{10, 12}, {620, 30}, {600, 470}, {25, 440}};
        } else {
            for (int i = 0; i < n; ++i) p.a.emplace_back(x(rng), y(rng));
        }
        cv::perspectiveTransform(p.a, p.b, cv::Mat(H));
        // Four pairs stay free of noise because they determine a homography exactly; noise of up
        // to half a pixel gives the larger fit a residual to minimise.
        if (n > 4)
            for (auto& q : p.b) q += cv::Point2f(e(rng), e(rng));
    }
    return p;
}

void BM_Homography4_Ours(benchmark::State& state) {
    const Pairs& p = GetPairs(4);
    float H[9];
    for (auto _ : state) {
        // The vector of points is passed as a flat float array x0, y0, x1, y1 and so on, which
        // relies on cv::Point2f being two adjacent floats.
        benchmark::DoNotOptimize(Morva_GetHomography(&p.a[0].x, &p.b[0].x, 4, 0, H));
    }
}
void BM_Homography4_OpenCV(benchmark::State& state) {
    const Pairs& p = GetPairs(4);
    for (auto _ : state) benchmark::DoNotOptimize(cv::getPerspectiveTransform(p.a, p.b));
}
void BM_Homography50_Ours(benchmark::State& state) {
    const Pairs& p = GetPairs(50);
    float H[9];
    for (auto _ : state) {
        benchmark::DoNotOptimize(Morva_GetHomography(&p.a[0].x, &p.b[0].x, 50, 0, H));
    }
}
void BM_Homography50_OpenCV(benchmark::State& state) {
    const Pairs& p = GetPairs(50);
    // Method 0 fits all fifty pairs with no outlier rejection.
    for (auto _ : state) benchmark::DoNotOptimize(cv::findHomography(p.a, p.b, 0));
}
BENCHMARK(BM_Homography4_Ours);
BENCHMARK(BM_Homography4_OpenCV);
BENCHMARK(BM_Homography50_Ours);
BENCHMARK(BM_Homography50_OpenCV);

// Twelve points of a 0.2 m panel at 0.6 m, start 0.02 rad and 1 cm away.
struct PoseCase {
    std::vector<Morva_Point3f> obj;
    std::vector<Morva_Point2f> img;
    cv::Matx33d K{800, 0, 320, 0, 800, 240, 0, 0, 1};
    cv::Vec3d r0{0.32, -0.21, 0.05}, t0{0.03, -0.02, 0.61};
    Morva_LinCal start;
};

// Projects a flat 4 x 3 grid with the true pose, without lens distortion or pixel noise, so an
// almost exact solution exists. The start record then gets the same K and the displaced pose r0,
// t0.
const PoseCase& GetPose() {
    static PoseCase c;
    if (c.obj.empty()) {
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i)
                c.obj.push_back({-0.1f + i * 0.2f / 3, -0.1f + j * 0.1f, 0});
        const cv::Vec3d r(0.3, -0.2, 0.05), t(0.02, -0.01, 0.6);
        std::vector<cv::Point3f> o;
        for (const auto& p : c.obj) o.emplace_back(p.x, p.y, p.z);
        std::vector<cv::Point2f> px;
        cv::projectPoints(o, r, t, c.K, cv::noArray(), px);
        for (const auto& q : px) c.img.push_back({q.x, q.y});
        Morva_ResetCalibration(&c.start, nullptr);
        for (int i = 0; i < 9; ++i) c.start.cal.K[i] = (float)c.K.val[i];
        cv::Matx33d R;
        cv::Rodrigues(c.r0, R);
        for (int i = 0; i < 3; ++i) {
            // T is a 4 x 4 matrix stored by rows: the rotation fills columns 0 to 2, and the
            // translation goes to entries 3, 7 and 11.
            for (int j = 0; j < 3; ++j) c.start.T[4 * i + j] = (float)R(i, j);
            c.start.T[4 * i + 3] = (float)c.t0[i];
        }
        c.start.T[15] = 1;
        c.start.residue = -1;
    }
    return c;
}

void BM_PoseRefine_Ours(benchmark::State& state) {
    const PoseCase& c = GetPose();
    for (auto _ : state) {
        // A fresh copy per iteration; otherwise later iterations would start from an already
        // refined pose.
        Morva_LinCal rec = c.start;
        benchmark::DoNotOptimize(
            Morva_OptimizeLinCalLM(&rec, c.img.data(), c.obj.data(), 12, 0.01f));
    }
}
void BM_PoseRefine_OpenCV(benchmark::State& state) {
    const PoseCase& c = GetPose();
    std::vector<cv::Point3f> o;
    for (const auto& p : c.obj) o.emplace_back(p.x, p.y, p.z);
    std::vector<cv::Point2f> i;
    for (const auto& p : c.img) i.emplace_back(p.x, p.y);
    for (auto _ : state) {
        // solvePnP reads r and t as its start, as the flag true asks, and overwrites them, so both
        // are reset in each iteration.
        cv::Vec3d r = c.r0, t = c.t0;
        benchmark::DoNotOptimize(
            cv::solvePnP(o, i, c.K, cv::noArray(), r, t, true, cv::SOLVEPNP_ITERATIVE));
    }
}
BENCHMARK(BM_PoseRefine_Ours);
BENCHMARK(BM_PoseRefine_OpenCV);

struct RemapCase {
    cv::Mat src, mx, my;
    Morva_RectifyLut lut{};
};

RemapCase& GetRemap() {
    static RemapCase c;
    if (c.src.empty()) {
        cv::setNumThreads(1);
        const int w = 1280, h = 720;
        c.src.create(h, w, CV_8U);
        cv::randu(c.src, 0, 255);
        Morva_CalInt cal = {};
        cal.flags = MORVA_CAL_LENS1;
        const float K[9] = {900, 0, 640, 0, 900, 360, 0, 0, 1};
        std::memcpy(cal.K, K, sizeof(K));
        cal.lens1[0] = -0.2f;
        cal.lens1[1] = 0.05f;
        // The toolkit's table and OpenCV's maps come from the same calibration, and both are built
        // here, outside the timing.
        Morva_BuildRectifyLut(w, h, w, h, &cal, &c.lut);
        c.mx.create(h, w, CV_32F);
        c.my.create(h, w, CV_32F);
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const float p[2] = {(float)j, (float)i};
                float d[2];
                Morva_NonLinearCorrectionf(p, &cal, 1, d);
                // The correction is an offset, while cv::remap wants absolute source positions, so
                // the pixel's own coordinates are added.
                c.mx.at<float>(i, j) = p[0] + d[0];
                c.my.at<float>(i, j) = p[1] + d[1];
            }
        // OpenCV's fast path: fixed-point maps.
        cv::convertMaps(c.mx.clone(), c.my.clone(), c.mx, c.my, CV_16SC2, true);
    }
    return c;
}

void BM_Rectify8_Ours(benchmark::State& state) {
    RemapCase& c = GetRemap();
    cv::Mat out(c.src.size(), CV_8U);
    for (auto _ : state) {
        Morva_RectifyImage8(c.src.data, c.src.cols, c.src.rows, 1, &c.lut, out.data);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * c.src.total());
}
void BM_Rectify8_OpenCV(benchmark::State& state) {
    RemapCase& c = GetRemap();
    cv::Mat out;
    for (auto _ : state) {
        // The output is allocated in the first iteration and reused afterwards, since its size and
        // type stay the same. Positions outside the source become 0.
        cv::remap(c.src, out, c.mx, c.my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * c.src.total());
}
BENCHMARK(BM_Rectify8_Ours);
BENCHMARK(BM_Rectify8_OpenCV);

const cv::Mat& GetRgb() {
    static cv::Mat m;
    if (m.empty()) {
        cv::setNumThreads(1);
        m.create(720, 1280, CV_8UC3);
        cv::randu(m, 0, 255);
    }
    return m;
}

void BM_RGB2gray_Ours(benchmark::State& state) {
    const cv::Mat& m = GetRgb();
    cv::Mat out(m.size(), CV_8U);
    for (auto _ : state) {
        // The size arguments are 16 bits wide; 1280 and 720 fit, but a side above 65535 would be
        // cut off.
        Morva_RGB2gray(m.data, out.data, (uint16_t)m.cols, (uint16_t)m.rows, 0, 0);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * m.total());
}
void BM_RGB2gray_OpenCV(benchmark::State& state) {
    const cv::Mat& m = GetRgb();
    cv::Mat out;
    for (auto _ : state) {
        cv::cvtColor(m, out, cv::COLOR_RGB2GRAY);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * m.total());
}
BENCHMARK(BM_RGB2gray_Ours);
BENCHMARK(BM_RGB2gray_OpenCV);

}  // namespace
