// The square-marker step on a rendered 640 x 480 frame with one tilted
// marker: segmentation, labelling, the square and fiducial tests, the code
// and the pose (library started with one worker), beside the usual OpenCV
// square-marker front end on the same frame: adaptive threshold, contours,
// four-vertex convex outlines, the homography and the IPPE pose of each.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "planar/detection.h"
#include "planar/records.h"
#include "tests/planar/marker_scene.h"

namespace {

using namespace orbel;
namespace ms = marker_scene;

// Renders the frame on first use into a static image that both benchmarks share, so the rendering
// stays out of the timed loops. One benchmark copies it into the library's work frame, runs the
// search and reads the newest frame, between a start and a close call. The other goes from
// threshold to contours to one pose per accepted outline. Each reports the count of its last pass
// as a counter.
const cv::Mat& Frame() {
    static cv::Mat image;
    if (image.empty()) {
        ms::Marker m;
        m.format = 0;
        m.code = {0x13, 0x31, 0x5A, 0xC3, 0x0F, 0x96};
        m.pose = ms::LookAt({33.75f, 33.75f}, {-20, 10, 340}, -15, 30, 25);
        image = ms::Render({m}, nullptr);
    }
    return image;
}

void BM_FindMarkers_Orbel(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat& image = Frame();
    const Morva_CalInt cal = ms::Calibration();
    DetectionFrame *newest = nullptr, *work = nullptr;
    if (Brenn_InitDetection(ms::kW, ms::kH, &cal, 0, 0, 1, 0, &newest, &work) != 0) {
        state.SkipWithError("start failed");
        return;
    }
    int32_t uid = 1;
    uint64_t t = 0;
    int found = 0;
    for (auto _ : state) {
        // The search takes the address of the work pointer and may change it, so the image is
        // copied through the current pointer on each pass; the copy is part of the measured time.
        std::memcpy(work->image, image.data, static_cast<size_t>(ms::kW) * ms::kH);
        Brenn_FindPlanars(&newest, &work, ++t, FIND_MARKERS | FIND_NO_TRACKING, &uid);
        found = newest->marker_count;
        benchmark::DoNotOptimize(newest->markers[0].pose.T[3]);
    }
    Brenn_CloseDetection();
    state.counters["markers"] = found;
}
BENCHMARK(BM_FindMarkers_Orbel)->Unit(benchmark::kMillisecond);

void BM_SquareMarkers_OpenCV(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat& image = Frame();
    const cv::Mat K(ms::K());
    const float s = 67.5f;
    // Corners pair by index with plane below and with the outline's vertices; all have z = 0
    // because the IPPE solver needs coplanar points.
    const std::vector<cv::Point3f> obj = {{0, 0, 0}, {0, s, 0}, {s, s, 0}, {s, 0, 0}};
    const std::vector<cv::Point2f> plane = {{0, 0}, {0, s}, {s, s}, {s, 0}};
    cv::Mat binary, rvec, tvec;
    int found = 0;
    for (auto _ : state) {
        cv::adaptiveThreshold(image, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 45, 0);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        found = 0;
        for (const auto& c : contours) {
            // With CHAIN_APPROX_NONE the contour keeps every border pixel, so its size stands in
            // for the perimeter: 80 points is a square of about 20 px a side.
            if (c.size() < 80) continue;
            std::vector<cv::Point> quad;
            // The tolerance grows with the outline: 200 border points allow a deviation of 10 px.
            cv::approxPolyDP(c, quad, 0.05 * static_cast<double>(c.size()), true);
            if (quad.size() != 4 || !cv::isContourConvex(quad)) continue;
            std::vector<cv::Point2f> img(quad.begin(), quad.end());
            benchmark::DoNotOptimize(cv::findHomography(plane, img));
            cv::solvePnP(obj, img, K, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_IPPE);
            ++found;
        }
    }
    state.counters["quads"] = found;
}
BENCHMARK(BM_SquareMarkers_OpenCV)->Unit(benchmark::kMillisecond);

}  // namespace
