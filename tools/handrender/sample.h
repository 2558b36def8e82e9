// Random hands of a pose: joint angles with jitter, body proportions, skin,
// light and the view a head-worn camera has of its wearer's hand, plus the
// pose boxes measured on the rendered labels.
//
// Orientations follow the engine's six, index k with bit 0x10000 << k. An
// instance in orientation k is the pose's canonical appearance (a right hand
// at the nominal angle) transformed so that the engine's level variant for k
// shows it canonical again:
//   0 upright; 1 mirrored (a left hand); 2 turned a quarter counter-clockwise
//   (the variant turns the frame clockwise); 3 the mirror of 2;
//   4 turned 45 degrees counter-clockwise (what the "_O" models see upright);
//   5 the mirror of 4.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "tools/handrender/hand.h"
#include "tools/handrender/render.h"
#include "tools/handrender/rng.h"

namespace orbel {
namespace handrender {

constexpr int kOrientations = 6;
inline uint32_t OrientationBit(int k) {
    return 0x10000u << k;
}

struct HandSample {
    int pose_code = 0;
    int orientation = 0;
    HandShape shape;
    HandPose pose;
    Skin skin;
    Lighting light;
    cv::Matx33f rotation = cv::Matx33f::eye();  // hand to camera, orientation applied
    cv::Vec3f forearm_dir;                      // camera space, wrist toward elbow
    float ambient_level = 0.7f;                 // ambient strength before tinting
    // The drawn in-plane jitter about the pose's nominal angle, in
    // TurnInPlane's sense: TurnInPlane(s, -roll_jitter) takes it out.
    float roll_jitter = 0;
};

// Draws everything about one hand except where it is. Poses outside the
// table give the open hand.
HandSample SampleHand(int pose_code, int orientation, Rng& rng);

// Screen bounds of the hand's own primitives (forearm left out), a little
// inside their outline.
cv::Rect2f ApproxHandBounds(const HandGeometry& g, const Camera& cam);

// Turns the hand and its forearm in the image plane, counter-clockwise as
// displayed.
void TurnInPlane(HandSample* s, float degrees);

// Tints the ambient light with the linear BGR mean of the photograph behind
// the hand.
void TintAmbient(HandSample* s, const cv::Vec3f& background_mean_bgr);

// The hand placed with its visual centre at centre_cam (camera space, mm).
HandGeometry PlaceHand(const HandSample& s, const cv::Vec3f& centre_cam);

// Linear map from image (x, y) offsets to the engine's level-variant frame
// of orientation k (where the instance looks canonical).
cv::Matx22f VariantMap(int orientation);

// Projection of a camera-space point, pixels.
cv::Point2f Project(const Camera& cam, const cv::Vec3f& p);

// Box of a pose instance in image pixels: the tight box of the hand's
// labelled pixels in the variant frame, brought to the window's aspect by
// cutting the wrist side when the hand is too long along the wrist axis and
// by widening symmetrically otherwise. Empty when no pixel is labelled.
cv::Rect2f PoseBox(const RenderLayer& layer, const HandGeometry& hand, const Camera& cam,
                   int orientation, int window_w, int window_h);

// The enlargement PoseBox applies to the pose's fitted box (1 for most).
float PoseBoxScale(int pose_code);

// The fingertip box (square, the tip at the top centre) of an index finger
// that points up in the variant frame of the orientation (within about 35
// degrees); empty otherwise or when the tip is not visible.
cv::Rect2f TipBox(const RenderLayer& layer, const HandGeometry& hand, const Camera& cam,
                  int orientation);

}  // namespace handrender
}  // namespace orbel
