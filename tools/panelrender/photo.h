// Photograph-like frames of printed panels: each panel's print (as the
// print command renders it, on a white paper sheet) is warped into a
// background photograph by a pinhole camera, then lit unevenly (a gradient
// across the frame, a soft shadow, a dimmer rim) and taken through the
// camera effects of the hand renderer (defocus, sensor noise, gamma); the
// caller writes the frames as JPEG files. A sequence moves the panels
// slowly over one background, as a hand-held camera sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/panelrender/render.h"

namespace orbel {
namespace panelrender {

struct PhotoOptions {
    Camera camera{1000, 1000, 639.5, 359.5, 1280, 720};
    int frames = 12;
    // Background photographs (one is picked per sequence); empty: synthetic
    // clutter.
    std::vector<std::string> backgrounds;
    double print_dpi = 150;  // resolution of the print, one panel unit = 1 mm
    float paper_mm = 12;     // white paper around the dark card
    uint64_t seed = 1;
};

// One panel in one frame: its code, its pose (dot frame to camera) and the
// camera-space centre of its dark card.
struct PhotoPanel {
    std::vector<uint8_t> code;
    Pose pose;
    cv::Vec3d centre;
    cv::Matx33d panel_to_image;
};

// The sequence: `options.frames` 8-bit BGR frames of the camera's size, and
// per frame the truth of every panel in the order given. Panel i moves
// around starts[i] (camera-space centre) by up to 6 % of its distance,
// its pitch and yaw swinging by up to 12 degrees about start_tilt[i].
// 0, or -1 when a panel cannot be built or the options are unusable.
int RenderPhotoSequence(const PhotoOptions& options, const std::vector<PanelSpec>& panels,
                        const std::vector<cv::Vec3d>& starts, const std::vector<cv::Vec3d>& start_tilt,
                        std::vector<cv::Mat>* frames, std::vector<std::vector<PhotoPanel>>* truth);

}  // namespace panelrender
}  // namespace orbel
