// Inverse-depth frames (pixel format 4) of a hand pointing one finger up,
// with their ground truth, for the 3D fingertip detector's tests and the
// demo host. A frame value v stands for the depth 25.5 / v (metres: 255 is
// 0.1 m, 31 about 0.82 m); 0 means no depth.
//
// The hand is drawn from simple shapes scaled by the finger's width: the
// extended finger (a strip with a round tip), the curled fingers beside its
// base, the palm below reaching out to one side and the forearm down to the
// frame's edge. The scene adds a depth slope across the hand, sensor noise,
// missing samples and an optional far wall or near clutter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace orbel {
namespace depthframes {

struct FingerScene {
    int width = 640, height = 480;
    float tip_x = 320, tip_y = 100;  // top centre of the extended finger, pixels
    float finger_width = 52;         // pixels; the rest of the hand scales with it
    float tip_roundness = 0.25f;     // corner radius of the finger's end / its width
    float hand_depth = 0.40f;        // metres, palm centre
    float finger_nearer = 0.01f;     // the finger's depth below the palm's
    float slope = 0.0f;              // depth change per pixel of x, metres
    bool reach_right = false;        // palm and thumb side to the right of the finger
    float noise = 0.003f;            // depth noise, metres (standard deviation)
    float dropout = 0.01f;           // share of samples without depth
    float wall_depth = 0.0f;         // a far wall behind the hand (0: none)
    bool clutter = false;            // a near object in a corner, away from the hand
    uint32_t seed = 1;
};

namespace detail {

inline bool InRoundedBox(float x, float y, float x0, float y0, float x1, float y1, float r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const float cx = std::min(std::max(x, x0 + r), x1 - r);
    const float cy = std::min(std::max(y, y0 + r), y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

inline uint8_t Level(float depth) {
    if (!(depth > 0)) return 0;
    const float v = std::round(25.5f / depth);
    return static_cast<uint8_t>(std::min(255.0f, std::max(1.0f, v)));
}

}  // namespace detail

// Depth of the hand at (x, y), metres, or 0 off the hand; in the scene's
// own frame where the palm reaches to the left (mirrored for reach_right).
inline float HandDepth(const FingerScene& s, float x, float y) {
    const float fw = s.finger_width;
    const float u = s.reach_right ? 2 * s.tip_x - x : x;  // mirror about the finger
    const float fx0 = s.tip_x - fw / 2, fx1 = s.tip_x + fw / 2;
    const float length = 3.3f * fw;
    const float base_y = s.tip_y + length;
    const float palm_x0 = fx1 - 3.7f * fw, palm_x1 = fx1 + 0.6f * fw;
    const float palm_y1 = base_y + 2.3f * fw;
    const float arm_x0 = palm_x0 + 0.7f * fw, arm_x1 = palm_x1 - 0.5f * fw;
    float depth = 0;
    if (detail::InRoundedBox(u, y, fx0, s.tip_y, fx1, base_y + fw, s.tip_roundness * fw)) {
        depth = s.hand_depth - s.finger_nearer;
    } else if (detail::InRoundedBox(u, y, fx0 - 3.0f * fw, base_y - 0.9f * fw, fx0 + 0.1f * fw,
                                    base_y + fw, 0.45f * fw)) {
        depth = s.hand_depth - 0.5f * s.finger_nearer;  // the curled fingers
    } else if (detail::InRoundedBox(u, y, palm_x0, base_y, palm_x1, palm_y1, 0.6f * fw) ||
               (u >= arm_x0 && u <= arm_x1 && y >= palm_y1 - fw)) {
        depth = s.hand_depth;
    }
    if (depth > 0) depth += s.slope * (x - s.tip_x);
    return depth;
}

// The frame: width x height values, rows packed.
inline std::vector<uint8_t> RenderFingerScene(const FingerScene& s) {
    std::vector<uint8_t> frame(static_cast<size_t>(s.width) * s.height, 0);
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> noise(0.0f, s.noise > 0 ? s.noise : 1e-9f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float clutter_x0 = 0.04f * s.width, clutter_x1 = 0.2f * s.width;
    const float clutter_y0 = 0.65f * s.height, clutter_y1 = 0.95f * s.height;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            float d = HandDepth(s, px, py);
            if (d == 0 && s.clutter && px >= clutter_x0 && px <= clutter_x1 && py >= clutter_y0 &&
                py <= clutter_y1)
                d = 0.55f;
            if (d == 0) d = s.wall_depth;
            if (d > 0 && s.noise > 0) d += noise(rng);
            if (s.dropout > 0 && unit(rng) < s.dropout) d = 0;
            frame[static_cast<size_t>(y) * s.width + x] = detail::Level(d);
        }
    }
    return frame;
}

// A pointing hand moving along a smooth path across the frame, closer and
// farther, one scene per frame.
inline std::vector<FingerScene> FingerSequence(int width, int height, int frames, uint32_t seed) {
    std::vector<FingerScene> scenes;
    const float fw = 0.085f * height;
    for (int k = 0; k < frames; ++k) {
        const float t = frames > 1 ? static_cast<float>(k) / (frames - 1) : 0.0f;
        FingerScene s;
        s.width = width;
        s.height = height;
        s.finger_width = fw * (1.0f + 0.15f * std::sin(3.0f * t));
        s.tip_x = width * (0.42f + 0.3f * t);
        s.tip_y = height * (0.18f + 0.06f * std::sin(6.28318f * t));
        s.hand_depth = 0.38f + 0.06f * t;
        s.wall_depth = 1.2f;
        s.seed = seed + static_cast<uint32_t>(k);
        scenes.push_back(s);
    }
    return scenes;
}

}  // namespace depthframes
}  // namespace orbel
