// Sphere-traced shading of a placed hand (hand.h) through a pinhole camera.
//
// Each pixel's ray is tested against the primitives' bounding spheres first,
// so only the few primitives near the ray are evaluated while marching; this
// keeps a 100 x 100 pixel hand at a few milliseconds. Output is a layer over
// the camera's pixel grid: linear-light colour premultiplied by coverage, the
// coverage itself (anti-aliased from the ray's closest approach), the part
// labels of the covered pixels and their depth.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "tools/handrender/hand.h"

namespace orbel {
namespace handrender {

// Pinhole camera in pixels; principal point at pixel centres' coordinates.
struct Camera {
    float f = 500;  // focal length, pixels
    float cx = 320, cy = 240;
    int width = 640, height = 480;
};

// Light in linear RGB. Directions are camera-space unit vectors from the
// surface toward the light.
struct Lighting {
    cv::Vec3f key_dir{0.3f, -0.6f, -0.74f};
    cv::Vec3f key_color{1.0f, 0.96f, 0.9f};
    cv::Vec3f sky_color{0.25f, 0.27f, 0.3f};     // ambient from above
    cv::Vec3f bounce_color{0.12f, 0.1f, 0.08f};  // ambient from below
    float shadow_hardness = 10;                  // larger: sharper shadow edges
};

// Skin appearance, linear RGB albedos.
struct Skin {
    cv::Vec3f back{0.55f, 0.36f, 0.27f};  // back of the hand and fingers
    cv::Vec3f palm{0.62f, 0.40f, 0.33f};  // palm side
    cv::Vec3f nail{0.72f, 0.55f, 0.52f};
    float specular = 0.12f;  // strength of the soft highlight
    float gloss = 24;        // highlight exponent
    float wrap = 0.35f;      // diffuse wrap, a cheap stand-in for scattering
    float mottle = 0.12f;    // low-frequency albedo variation
    uint32_t noise_seed = 1;
    float sleeve_mm = 0;                  // sleeve from this far up the forearm; 0: none
    cv::Vec3f sleeve{0.1f, 0.1f, 0.12f};  // sleeve albedo
};

struct RenderLayer {
    cv::Rect roi;   // camera pixels covered by the images below
    cv::Mat color;  // CV_32FC3, linear, premultiplied by alpha
    cv::Mat alpha;  // CV_32F coverage 0..1
    cv::Mat label;  // CV_8U part bits (PartBits) of pixels with alpha >= 0.5
    cv::Mat depth;  // CV_32F camera z in mm, 0 where nothing
};

// Renders the hand inside limit (camera pixels; clipped to the image). The
// layer's roi is the part of limit the hand's bounds project to, possibly
// empty. Returns false for an empty or degenerate camera.
bool RenderHand(const HandGeometry& hand, const Camera& camera, const Lighting& light,
                const Skin& skin, const cv::Rect& limit, RenderLayer* out);

// The tight box of the pixels whose label has any of the bits, in camera
// pixels; empty when none has.
cv::Rect LabelBox(const RenderLayer& layer, uint8_t bits);

}  // namespace handrender
}  // namespace orbel
