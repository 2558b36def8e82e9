/*
 * Renders named depth sequences and feeds them frame by frame to the library in one session,
 * writing a JSON line per frame to stdout and messages to stderr. The frame number and the clock
 * run on from one sequence to the next, so the library sees a single stream. One event list serves
 * the whole run: it is printed, optionally drawn on the depth image, and freed before the next
 * call fills it.
 */
#include "tools/demo/depth_demo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/orbel.h"
#include "tools/demo/demo_core.h"
#include "tools/depthgen/depthgen.h"

namespace {

// Empty items are dropped, so "a,,b" gives two names. An empty string gives none, and then no
// frame is run.
std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

// The depth image (near bright) with each tip and its id.
void Annotate(const std::string& dir, const std::string& name, int index, const cv::Mat& mm,
              const EventList& list) {
    cv::Mat grey(mm.size(), CV_8UC1);
    for (int y = 0; y < mm.rows; ++y)
        for (int x = 0; x < mm.cols; ++x) {
            const int d = mm.at<uint16_t>(y, x);
            // Depths from 150 to 750 map to 255 down to 55, and values outside are clamped: 450
            // gives 255 - 300 * 200 / 600 = 155. Only depth 0 is black, so it stands apart from
            // the farthest surfaces.
            grey.at<uint8_t>(y, x) =
                d == 0 ? 0 : uint8_t(255 - std::min(std::max(d - 150, 0), 600) * 200 / 600);
        }
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    for (uint32_t i = 0; i < list.count; ++i) {
        const EventItem& e = list.events[i].item;
        if (list.events[i].type != EVENT_OBJECT || e.pose != ORBEL_POSE_FINGERTIP) continue;
        // The event position is a fraction of the image size: x = 0.5 in an image 640 pixels wide
        // lands on column 320.
        const cv::Point p(int(e.x * mm.cols), int(e.y * mm.rows));
        cv::circle(bgr, p, 5, cv::Scalar(0, 0, 255), 2);
        // The label leaves out the low 8 bits of the id, so id 513 is drawn as 2.
        cv::putText(bgr, std::to_string(e.id / 256), p + cv::Point(6, -6), cv::FONT_HERSHEY_SIMPLEX,
                    0.45, cv::Scalar(0, 255, 255), 1);
    }
    char file[256];
    std::snprintf(file, sizeof(file), "/%s_%05d.png", name.c_str(), index);
    if (!cv::imwrite(dir + file, bgr))
        std::fprintf(stderr, "orbel_demo: cannot write %s%s\n", dir.c_str(), file);
}

}  // namespace

int RunDepthDemo(const std::string& names, const std::string& annotate, int max_frames) {
    namespace dg = orbel::depthgen;
    const dg::Camera cam;
    std::vector<std::string> list_names =
        names == "all" ? std::vector<std::string>{"translation", "extend", "click", "swipe"}
                       : Split(names);
    if (orbel_init() != 0) {
        std::fprintf(stderr, "orbel_demo: the library did not start\n");
        return 1;
    }
    // A fingertip without a parent: the depth-fingertip detector.
    if (orbel_register_cond(33, 0, 0, 0, 0, 0, 1) != 0) {
        std::fprintf(stderr, "orbel_demo: the depth fingertip detector is not available\n");
        orbel_unload();
        return 1;
    }
    int status = 0, index = 0;
    uint64_t offset = 0;
    EventList list;
    std::memset(&list, 0, sizeof(list));
    for (const std::string& name : list_names) {
        const dg::Sequence q = dg::MakeSequence(name, cam);
        if (q.scenes.empty()) {
            std::fprintf(stderr, "orbel_demo: no depth sequence %s\n", name.c_str());
            // An unknown name makes the final status 1, but the remaining sequences still run.
            status = 1;
            continue;
        }
        const std::vector<dg::Frame> frames = dg::RenderSequence(q, cam, 1);
        // The limit counts within a sequence, not over the run: 10 with four sequences gives up to
        // 40 frames. A negative limit means all.
        for (size_t i = 0; i < frames.size() && (max_frames < 0 || int(i) < max_frames); ++i) {
            FrameInput f;
            std::memset(&f, 0, sizeof(f));
            f.timestamp = offset + frames[i].timestamp;
            f.width = uint16_t(cam.width);
            f.height = uint16_t(cam.height);
            f.fx = cam.fx, f.fy = cam.fy, f.cx = cam.cx, f.cy = cam.cy;
            f.format = ORBEL_FORMAT_DEPTH16;
            f.pixels = frames[i].depth.ptr<uint16_t>();
            const int32_t rc = orbel_detect(&f, &list);
            std::printf("%s\n",
                        orbel::demo::FrameJson("built-in:depth:" + name + ":" + std::to_string(i),
                                               index, f.timestamp, rc, list)
                            .c_str());
            std::fflush(stdout);
            if (!annotate.empty()) Annotate(annotate, name, int(i), frames[i].depth, list);
            orbel_free_events(&list);
            if (rc < 0) {
                std::fprintf(stderr, "orbel_demo: frame %d failed with %d\n", index, rc);
                status = 1;
            }
            ++index;
        }
        // The next sequence continues the clock.
        offset += frames.empty() ? 0 : frames.back().timestamp;
    }
    orbel_unload();
    std::fprintf(stderr, "orbel_demo: %d depth frames\n", index);
    return status;
}
