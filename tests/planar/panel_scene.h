// Rendered panel scenes for the panel stages' tests: a 1280 x 720 camera
// (f = 1000), the panel renderer's truth, and helpers that feed a scene to
// a started detection frame and read one panel's header as the panel
// search does.
#pragma once

#if ORBEL_HAVE_PANELRENDER

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "planar/detection.h"
#include "planar/fiducials.h"
#include "planar/records.h"
#include "planar/ref_fiducials.h"
#include "planar/segmentation.h"
#include "tools/panelrender/render.h"

namespace panel_scene {

namespace pr = orbel::panelrender;
constexpr int kW = 1280, kH = 720;

inline pr::SceneOptions Options(uint64_t seed) {
    pr::SceneOptions opt;
    opt.camera.width = kW;
    opt.camera.height = kH;
    opt.camera.fx = opt.camera.fy = 1000;
    opt.camera.cx = (kW - 1) / 2.0;
    opt.camera.cy = (kH - 1) / 2.0;
    opt.blur_sigma = 0.6f;
    opt.noise_sigma = 2.0f;
    opt.seed = seed;
    return opt;
}

// The camera's intrinsic block.
inline orbel::Morva_CalInt Calibration() {
    orbel::Morva_CalInt cal{};
    const float K[9] = {1000, 0, (kW - 1) / 2.0f, 0, 1000, (kH - 1) / 2.0f, 0, 0, 1};
    std::memcpy(cal.K, K, sizeof K);
    return cal;
}

// A layout on a grid of dots below the header: rows x cols, pitch apart,
// the first `count` of them; module 2.5, dot radius 5.
inline pr::PanelLayout GridLayout(int rows, int cols, int count, float pitch = 22) {
    pr::PanelLayout layout;
    layout.module_size = 2.5f;
    layout.dot_size = 5;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (static_cast<int>(layout.dots.size()) < count)
                layout.dots.push_back({pitch * (static_cast<float>(c) - (cols - 1) / 2.0f),
                                       -24.0f - pitch * static_cast<float>(r)});
    return layout;
}

inline orbel::PanelFormat FormatOf(const pr::PanelLayout& layout) {
    orbel::PanelFormat f{};
    f.module_size = layout.module_size;
    f.dot_size = layout.dot_size;
    f.dot_count = static_cast<int32_t>(layout.dots.size());
    for (size_t i = 0; i < layout.dots.size(); ++i) f.dots[i] = {layout.dots[i].x, layout.dots[i].y};
    return f;
}

inline cv::Point2f Map(const cv::Matx33d& H, cv::Point2f p) {
    const cv::Vec3d v = H * cv::Vec3d(p.x, p.y, 1);
    return {static_cast<float>(v[0] / v[2]), static_cast<float>(v[1] / v[2])};
}

// Paints a dot over with the panel's dark grey (an occlusion).
inline void Occlude(cv::Mat* image, cv::Point2f centre, float radius_px) {
    cv::circle(*image, centre, static_cast<int>(std::ceil(radius_px * 1.3f)), cv::Scalar(35),
               cv::FILLED, cv::LINE_AA);
}

// A light ring with a dark hole, like a dot.
inline void Ring(cv::Mat* image, cv::Point2f centre, float radius_px) {
    cv::circle(*image, centre, static_cast<int>(std::lround(radius_px)), cv::Scalar(220), cv::FILLED,
               cv::LINE_AA);
    cv::circle(*image, centre, static_cast<int>(std::lround(0.45f * radius_px)), cv::Scalar(35),
               cv::FILLED, cv::LINE_AA);
}

// Copies the image into the work frame and runs the fiducial search.
inline int32_t Search(orbel::DetectionFrame* work, orbel::DetectionFrame* previous,
                      const cv::Mat& image) {
    std::memcpy(work->image, image.data, static_cast<size_t>(kW) * kH);
    orbel::valid_integral = 0;
    int32_t predictive = 0, candidates = 0;
    return orbel::FindFiducials(work, previous, 0x04000000, &predictive,
                                orbel::REGION_FIDUCIAL | orbel::REGION_DOT | orbel::REGION_BLOB,
                                &candidates);
}

// Index of the region (with any of `bits`) nearest p within max_px; -1.
inline int32_t Nearest(const orbel::Morva_RegionList& list, cv::Point2f p, float max_px,
                       uint32_t bits) {
    int32_t best = -1;
    for (int32_t k = 0; k < list.count; ++k) {
        const orbel::Morva_Region& r = list.items[k];
        const float d = std::hypot(r.gcx - p.x, r.gcy - p.y);
        if ((r.flags & bits) && d < max_px) max_px = d, best = k;
    }
    return best;
}

}  // namespace panel_scene

#endif
