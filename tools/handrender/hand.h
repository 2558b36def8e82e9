// The articulated hand: a skeleton of palm, five three-segment fingers (the
// thumb with its own base joint), wrist and forearm, turned into blended
// signed-distance primitives placed in camera space.
//
// Hand coordinates are millimetres in a right-handed frame of the right hand:
// x toward the thumb side (radial), y from the wrist toward the fingers, z out
// of the palm. A left hand is the mirror image (x negated). Camera space is
// the camera's: x right, y down, z forward, millimetres.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace orbel {
namespace handrender {

// Finger index: 0 thumb, 1 index, 2 middle, 3 ring, 4 little.
constexpr int kFingers = 5;

// Per-sample body proportions.
struct HandShape {
    float scale = 1.0f;              // overall size; 1 is an average adult hand
    float length[kFingers][3] = {};  // segment lengths, mm (thumb: metacarpal, proximal, distal)
    float radius[kFingers] = {};     // radius at the finger's base, mm
    float palm_width = 1.0f;         // factor on the knuckle spacing
    float thickness = 1.0f;          // factor on palm and forearm thickness
    bool left = false;               // mirror image of the right hand
};

// Joint angles in degrees. Positive flexion curls toward the palm.
struct HandPose {
    float flex[kFingers][3] = {};  // fingers: MCP, PIP, DIP; thumb: CMC, MCP, IP
    float spread[kFingers] = {};   // fingers: toward the thumb side; thumb: CMC abduction
    float thumb_opposition = 20;   // thumb metacarpal turned out of the palm plane
    float thumb_roll = -60;        // thumb turned about its own axis
};

// Part labels carried by primitives and rendered label images (bits).
enum PartBits : uint8_t {
    kPartHand = 1,     // palm and fingers (what a pose box covers)
    kPartForearm = 2,  // wrist and forearm
    kPartTip = 4,      // middle and distal phalanges of the index finger
};

// One blended primitive, camera space.
struct Primitive {
    enum Type { kRoundCone, kEllipsoid } type = kRoundCone;
    // Round cone from a (radius ra) to b (radius rb).
    cv::Vec3f a, b;
    float ra = 0, rb = 0;
    // Ellipsoid: centre, semi-axes, and rows of the camera-to-local rotation.
    cv::Vec3f c, radii;
    cv::Matx33f to_local = cv::Matx33f::eye();
    int group = 0;     // 0 palm, 1 + finger index, 6 forearm
    int finger = -1;   // finger index or -1
    int segment = -1;  // 0 base ... 2 distal, -1 for palm and forearm
    uint8_t part = kPartHand;
    cv::Vec3f dorsal;  // unit vector out of the back of the segment
    cv::Vec3f axis;    // unit vector along the segment (a to b)
    // Derived by Finish(): round-cone constants and the bounding sphere.
    cv::Vec3f ba;
    float l2 = 0, rr = 0, a2 = 0, il2 = 0;
    cv::Vec3f bound_c;
    float bound_r = 0;
    void Finish(float blend);
    float Distance(const cv::Vec3f& p) const;
};

// The placed hand: primitives plus key points for boxes and ground truth.
struct HandGeometry {
    std::vector<Primitive> prims;
    cv::Vec3f joints[kFingers][4];  // camera-space joint centres, base to tip (tip is the end)
    cv::Vec3f wrist;                // camera space
    float blend_palm = 8.0f;        // smooth-union radius inside the palm, mm
    float blend_finger = 5.5f;      // between a finger and the palm, mm
    float blend_thumb = 11.0f;      // between the thumb and the palm, mm
    bool ring = false;              // thumb and index tips closed into a ring
    bool keep_whole = false;        // the pose box is never cut on the wrist side
    float box_scale = 1.0f;         // the pose box's enlargement about its centre
};

// Average proportions.
HandShape DefaultShape();

// Builds the hand in camera space: p_cam = rotation * p_hand + translation
// (rotation a proper rotation; the left-hand mirror is applied inside).
// forearm_dir is the camera-space direction from the wrist toward the elbow.
HandGeometry BuildHand(const HandShape& shape, const HandPose& pose, const cv::Matx33f& rotation,
                       const cv::Vec3f& translation, const cv::Vec3f& forearm_dir);

// Hand-space point (mm) of the hand's visual centre, used to place it.
cv::Vec3f HandCentre(const HandShape& shape);

}  // namespace handrender
}  // namespace orbel
