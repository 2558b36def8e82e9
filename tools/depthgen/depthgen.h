// Synthetic time-of-flight frames of a hand for the depth finger library:
// a hand of rounded parts (a palm, five fingers that are each extended or
// curled, a forearm entering the image) ray-cast through a pinhole camera
// into 16-bit depths in millimetres (the Euclidean distance along each
// pixel's ray), with about 1 mm of noise, inside the circle of valid depth
// that a short-throw sensor has. Every extended fingertip comes with its
// ground truth. Sequences and refusal cases for tests, benchmarks and demos.
//
// Camera frame: x right, y down, z forward, millimetres.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orbel {
namespace depthgen {

struct Camera {
    int width = 448;
    int height = 450;
    double fx = 180, fy = 180;
    double cx = 224, cy = 225;
    // Depth exists only inside this circle around the principal point; 0
    // gives the whole rectangle.
    double valid_radius = 214;
    double noise_mm = 1.0;  // standard deviation
};

// Finger order in Hand::extended and in the ground truth.
enum Finger { THUMB = 0, INDEX, MIDDLE, RING, LITTLE };

struct Hand {
    // Palm centre: image position (pixels) and distance along that pixel's
    // ray (millimetres).
    double u = 224, v = 200, depth = 300;
    // In-plane turn in degrees: 0 = fingers up in the image, positive turns
    // them towards +x (clockwise on screen). 180: the arm comes from the top.
    double roll = 0;
    std::array<bool, 5> extended{{false, true, true, true, true}};
    // Extended length of each finger beyond its knuckle, millimetres.
    std::array<double, 5> length{{55, 72, 80, 74, 60}};
    // Extra depth of each finger's tip (mm, positive = away from the camera),
    // the finger tilting about its knuckle.
    std::array<double, 5> tip_push{{0, 0, 0, 0, 0}};
    double scale = 1.0;  // a smaller or larger hand
    // The forearm's turn towards the camera in degrees (0: in the palm's
    // plane). A far hand needs it for its arm to stay within the sensor's
    // range down to the image border.
    double arm_tilt = 0;
    // A camera-space move of the whole hand, millimetres.
    cv::Point3d shift{0, 0, 0};
};

// A rounded extra object (a capsule between two camera-space points).
struct Capsule {
    cv::Point3d a, b;
    double radius = 0;
};

struct Scene {
    bool has_hand = true;
    Hand hand;
    // A plane behind everything: z = wall_z + wall_slope_y * y (0: none).
    double wall_z = 0;
    double wall_slope_y = 0;
    std::vector<Capsule> objects;
};

// Ground truth of one extended fingertip.
struct TipTruth {
    int finger = 0;        // Finger
    cv::Point2d pixel;     // the outline's extreme point along the finger
    double depth = 0;      // mm, distance of the tip's surface
    double angle = 0;      // image direction base -> tip, radians (atan2 in image axes)
    double length = 0;     // mm, visible length beyond the palm's edge
    cv::Point3d camera;    // the tip point in camera space, mm
    bool in_view = false;  // inside the valid circle and the image
};

struct Frame {
    cv::Mat depth;               // CV_16UC1, millimetres, 0 = no depth
    uint64_t timestamp = 0;      // microseconds
    std::vector<TipTruth> tips;  // extended fingers whose tip is in view
    cv::Point2d palm;            // palm centre, pixels
    double palm_depth = 0;
};

// Renders one frame; the seed fixes the noise.
Frame Render(const Scene& scene, const Camera& camera, uint64_t seed);

// The camera-space point of a pixel at a distance along its ray.
cv::Point3d RayPoint(const Camera& camera, double u, double v, double distance);
// The pixel of a camera-space point.
cv::Point2d Project(const Camera& camera, const cv::Point3d& p);

// A named sequence: frames at 30 frames per second from timestamp 1 s.
struct Sequence {
    std::string name;
    std::vector<Scene> scenes;
    std::vector<uint64_t> timestamps;
};

// Names of the built-in sequences:
//   translation  30 frames, four fingers, moving +6 px per frame in x
//   extend       30 frames, the index finger alone from frame 10, the hand
//                held still (fist before)
//   click        the index finger alone pushed away and back: depth profile
//                z0 + {0, 10, 25, 40, 40, 25, 10, 0} mm after 12 still frames
//   swipe        the open hand moving 170 px to the left in 9 frames at
//                480 mm, still frames before and after
//   arm_top      the arm entering from the top, fingers down
//   wall         a wall and no hand
//   short        one finger extended only 30 mm
//   beside       a finger with a nearer object right beside it
//   far          a hand at 660 mm
std::vector<std::string> SequenceNames();
// Empty sequence for an unknown name.
Sequence MakeSequence(const std::string& name, const Camera& camera);
std::vector<Frame> RenderSequence(const Sequence& sequence, const Camera& camera, uint64_t seed);

// A click-like push of the index finger: the hand moves along the ray of
// the index fingertip, so that the tip's distance follows the offsets (mm,
// time order) exactly, after `still` frames at 1/fps second spacing.
Sequence MakePush(const Camera& camera, const std::vector<double>& profile, int still, double fps,
                  double depth);
// The open hand (extended fingers as given) moving by (dx, dy) pixels over
// `frames` frames after `still` still frames, then `still` still frames.
Sequence MakeMove(const Camera& camera, double depth, const std::array<bool, 5>& extended,
                  double dx, double dy, int frames, int still);

}  // namespace depthgen
}  // namespace orbel
