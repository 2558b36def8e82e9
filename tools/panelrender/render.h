// Printed panels seen through a pinhole camera, and flat panels for printing.
//
// A panel is drawn as printed: light elements (the three reference
// fiducials, each a 4 x 4-module square with a dark centred hole of 0.45 of
// its side; the set code modules; the format's dots as rings whose hole is
// 0.45 of their radius) on a dark rectangle that holds the header and every
// dot with a margin. Panel points are in the dot frame (panel units); a pose
// maps them to camera space, X_cam = R (x, y, 0) + t, and the camera's K
// projects them. Pixel centres lie on integer coordinates.
//
// Handedness: seen from the printed side, the header frame's x runs to the
// right and its y up (the dot frame's y, negative into the panel, points
// down the panel), so header-frame and dot-frame points map to the image
// with reversed orientation (y down in pixels). LookAtPose and RenderFlat
// both show the printed side.
//
// The scene image is computed analytically per sub-sample (supersample x
// supersample per pixel, box filtered), then the lighting gradient, a
// Gaussian blur and Gaussian noise are applied in that order.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/panelrender/header.h"
#include "tools/panelrender/layout.h"

namespace orbel {
namespace panelrender {

struct Camera {
    double fx = 600, fy = 600, cx = 319.5, cy = 239.5;
    int width = 640, height = 480;
    cv::Matx33d K() const { return {fx, 0, cx, 0, fy, cy, 0, 0, 1}; }
};

// Panel (dot frame) to camera.
struct Pose {
    cv::Matx33d R = cv::Matx33d::eye();
    cv::Vec3d t{0, 0, 500};
};

// A pose that puts the panel point `centre` (dot frame) at camera point
// (x, y, z), the panel facing the camera (header at the top, dots below)
// and then turned by pitch (about the panel's x axis), yaw (about its y
// axis) and roll (about the viewing axis), in degrees.
Pose LookAtPose(cv::Point2f centre, cv::Vec3d at, double pitch_deg, double yaw_deg,
                double roll_deg);

struct PanelSpec {
    std::vector<uint8_t> code{1, 0x2A};  // type field, then the payload
    Check check = Check::kFletcher;
    PanelLayout layout;
    float margin = -1;  // panel units around header and dots; < 0: 3 modules
    uint8_t dark = 35, light = 220;
};

// A bright finger lying over the panel: a capsule from the tip toward the
// hand, in panel units; angle_deg is that direction in the dot frame,
// counted from +x (-90: toward negative y, the far side of the panel).
struct Finger {
    bool on = false;
    cv::Point2f tip{0, -40};
    float angle_deg = -90;  // toward the bottom of the panel
    float width = 16;
    float length = 400;
    uint8_t grey = 245;
};

struct PanelInstance {
    PanelSpec spec;
    Pose pose;
    Finger finger;
};

struct SceneOptions {
    Camera camera;
    uint8_t background = 120;
    float background_texture = 0;  // amplitude (grey levels) of smooth clutter
    int supersample = 4;
    float gradient_x = 0, gradient_y = 0;  // relative brightness change across the image
    float blur_sigma = 0;                  // pixels; 0: none
    float noise_sigma = 0;                 // grey levels; 0: none
    uint64_t seed = 1;
};

// Ground truth of one rendered panel, in image pixels.
struct PanelTruth {
    std::vector<uint8_t> code;  // as given: type field, payload
    HeaderCode header;          // n, data and parity bytes
    Pose pose;
    cv::Matx33d panel_to_image;   // dot frame -> image
    cv::Matx33d header_to_image;  // header frame (module units) -> image
    cv::Point2f fiducials[3];     // fiducial centres, header order
    std::vector<Module> modules;  // module centres in the image, with their bits
    std::vector<cv::Point2f> dots;
    cv::Rect2f panel_rect;  // the dark rectangle, dot frame
};

// The dark rectangle of a panel in the dot frame.
cv::Rect2f PanelRect(const PanelSpec& spec, int n);

// Renders a grey scene (CV_8U, the camera's size). 0, or -1 when a panel's
// header cannot be built or the options are unusable; truth gets one entry
// per panel in order.
int RenderScene(const SceneOptions& options, const std::vector<PanelInstance>& panels,
                cv::Mat* image, std::vector<PanelTruth>* truth);

// Renders the panel flat (its dark rectangle only) at the given resolution
// in pixels per panel unit; panel_to_flat maps dot-frame points to its
// pixels. 0, or -1 as above.
int RenderFlat(const PanelSpec& spec, double pixels_per_unit, int supersample, cv::Mat* image,
               cv::Matx33d* panel_to_flat);

}  // namespace panelrender
}  // namespace orbel
