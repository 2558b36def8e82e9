// Rendered panel scenes for the panel stages' tests: a 1280 x 720 camera
// (f = 1000), the panel renderer's truth, and helpers that feed a scene to
// a started detection frame and read one panel's header as the panel
// search does.
#pragma once

#if ORBEL_HAVE_PANELRENDER

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "planar/detection.h"
#include "planar/fiducials.h"
#include "planar/records.h"
#include "planar/ref_fiducials.h"
#include "planar/segmentation.h"
#include "toolkit/geometry/homography.h"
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

// Paints both code blocks of a header over (the fiducials stay).
inline void OccludeCode(cv::Mat* image, const pr::PanelTruth& t) {
    const float n = static_cast<float>(t.header.n);
    const float blocks[2][2] = {{4.6f, 2 * n + 6.4f}, {2 * n + 11.6f, 4 * n + 13.4f}};
    for (const auto& b : blocks) {
        std::vector<cv::Point> quad;
        for (const cv::Point2f q : {cv::Point2f(b[0], -0.3f), cv::Point2f(b[1], -0.3f),
                                    cv::Point2f(b[1], 4.3f), cv::Point2f(b[0], 4.3f)}) {
            const cv::Point2f p = Map(t.header_to_image, q);
            quad.push_back(cv::Point(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))));
        }
        cv::fillConvexPoly(*image, quad, cv::Scalar(35), cv::LINE_AA);
    }
}

// A started library with the camera's calibration; Detect runs one frame
// through the find-planars entry and returns the analysed frame.
struct Library {
    orbel::DetectionFrame* newest = nullptr;
    orbel::DetectionFrame* work = nullptr;
    int32_t uid_counter = 1;
    uint64_t time = 1000;
    bool ok = false;
    Library() {
        const orbel::Morva_CalInt cal = Calibration();
        ok = orbel::Brenn_InitDetection(kW, kH, &cal, 0, 0, 4, 0, &newest, &work) == 0;
    }
    ~Library() {
        if (ok) orbel::Brenn_CloseDetection();
    }
    orbel::DetectionFrame* Detect(const cv::Mat& image, uint32_t flags, int32_t* rc) {
        std::memcpy(work->image, image.data, static_cast<size_t>(kW) * kH);
        time += 33333;
        *rc = orbel::Brenn_FindPlanars(&newest, &work, time, orbel::FIND_PANELS | flags, &uid_counter);
        return newest;
    }
};

// The detected panel of the frame whose fiducial lies nearest the truth's
// middle fiducial (within 10 px); null when none.
inline const orbel::PlanarRecord* PanelAt(const orbel::DetectionFrame* f, const pr::PanelTruth& t) {
    const orbel::PlanarRecord* best = nullptr;
    float best_d = 10;
    for (int32_t i = 0; i < f->panel_count; ++i) {
        const orbel::PlanarRecord& p = f->panels[i];
        if (!(p.flags & orbel::PLANAR_DETECTED)) continue;
        float x[2] = {p.offset_x, p.offset_y}, q[2];
        orbel::Morva_ApplyHomography(x, p.metric_to_image.H, q, 1, 0);
        const float d = std::hypot(q[0] - t.fiducials[1].x, q[1] - t.fiducials[1].y);
        if (d < best_d) best_d = d, best = &p;
    }
    return best;
}

// Pose errors against the truth: rotation (degrees) and translation
// relative to the distance. The library's panel frame is the dot frame
// shifted by the offset.
inline void PoseError(const orbel::PlanarRecord& p, const pr::PanelTruth& t, double* deg, double* rel) {
    const float* T = p.pose.T;
    const cv::Matx33d R(T[0], T[1], T[2], T[4], T[5], T[6], T[8], T[9], T[10]);
    const cv::Matx33d d = R.t() * t.pose.R;
    const double c = std::max(-1.0, std::min(1.0, (cv::trace(d) - 1) / 2));
    *deg = std::acos(c) * 180 / CV_PI;
    const cv::Vec3d expected = t.pose.t - t.pose.R * cv::Vec3d(p.offset_x, p.offset_y, 0);
    *rel = cv::norm(cv::Vec3d(T[3], T[7], T[11]) - expected) / cv::norm(expected);
}

}  // namespace panel_scene

#endif
