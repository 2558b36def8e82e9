// Pose presets, random variation and pose boxes.
#include "tools/handrender/sample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orbel {
namespace handrender {
namespace {

constexpr float kDeg = 3.14159265f / 180.0f;

struct Preset {
    int code;
    float flex[kFingers][3];  // thumb: CMC, MCP, IP; fingers: MCP, PIP, DIP
    float spread[kFingers];   // thumb: abduction offset; fingers: toward the thumb
    float opposition, roll;   // thumb
    bool palm_facing;         // palm toward the camera, else the back
    float angle;              // nominal in-plane angle, degrees counter-clockwise
    float tilt_x;             // top of the hand toward the camera, degrees
    float tilt_y;             // right side of the image toward the camera, degrees
    bool ok_ring;             // close the thumb and index tips into a ring
    bool keep_whole;          // widen the box to the window instead of cutting the wrist side
    float box_scale;          // box enlargement that brings its mean width to the pose's width
};

#define FIST \
    { 85, 100, 62 }
#define STRAIGHT \
    { 4, 6, 4 }
const Preset kPresets[] = {
    // Open hand, spread, back toward the camera.
    {7,
     {{0, 4, 8}, STRAIGHT, STRAIGHT, STRAIGHT, STRAIGHT},
     {18, 8, 1, -6, -11},
     12,
     -40,
     false,
     0,
     0,
     0,
     false,
     false,
     1.0f},
    // Pointing right: index out, thumb resting on the curled middle finger.
    {8,
     {{14, 30, 22}, {3, 6, 4}, FIST, FIST, FIST},
     {-6, 0, 0, 0, 0},
     42,
     -82,
     false,
     -90,
     0,
     18,
     false,
     true,
     1.25f},
    // Fist, the knuckles toward the camera.
    {10,
     {{16, 34, 26}, FIST, FIST, FIST, FIST},
     {-10, -3, 0, 3, 6},
     48,
     -82,
     false,
     0,
     38,
     0,
     false,
     false,
     1.3f},
    // Flat hand, fingers together, palm toward the camera.
    {11,
     {{0, 6, 6}, {3, 3, 2}, {3, 3, 2}, {3, 3, 2}, {3, 3, 2}},
     {-8, -5, 0, 5, 9},
     6,
     -62,
     true,
     0,
     0,
     0,
     false,
     false,
     1.0f},
    // V sign, back toward the camera; thumb over the curled ring finger.
    {12,
     {{20, 42, 30}, {4, 6, 4}, {4, 6, 4}, FIST, FIST},
     {-8, 8, -9, 0, 0},
     55,
     -82,
     false,
     0,
     0,
     0,
     false,
     false,
     1.14f},
    // Thumb up: fist lying on its side, fingers to the right, thumb up.
    {13,
     {{-8, -5, 5}, FIST, FIST, FIST, FIST},
     {35, -3, 0, 3, 6},
     -5,
     -30,
     false,
     -90,
     0,
     30,
     false,
     false,
     1.0f},
    // L shape: thumb up, index to the right.
    {14,
     {{-4, -2, 2}, {2, 4, 3}, FIST, FIST, FIST},
     {22, 0, 0, 0, 0},
     0,
     -30,
     false,
     -90,
     0,
     0,
     false,
     false,
     1.0f},
    // Index finger up.
    {40,
     {{14, 30, 22}, {3, 6, 4}, FIST, FIST, FIST},
     {-6, 0, 0, 0, 0},
     42,
     -82,
     false,
     0,
     0,
     0,
     false,
     false,
     1.27f},
    // OK sign, palm toward the camera: thumb and index in a ring.
    {21,
     {{10, 20, 10}, {35, 55, 30}, {8, 10, 6}, {10, 12, 8}, {12, 14, 8}},
     {10, -2, 0, -5, -12},
     45,
     -70,
     true,
     0,
     0,
     45,
     true,
     false,
     1.2f},
    // Open hand, spread, palm toward the camera.
    {41,
     {{0, 4, 8}, STRAIGHT, STRAIGHT, STRAIGHT, STRAIGHT},
     {10, 5, 1, -4, -9},
     8,
     -40,
     true,
     0,
     0,
     0,
     false,
     false,
     1.0f},
    // Fingertip: a hand pointing up, of which only the tip is boxed.
    {33,
     {{14, 30, 22}, {3, 6, 4}, FIST, FIST, FIST},
     {-6, 0, 0, 0, 0},
     42,
     -82,
     false,
     0,
     0,
     0,
     false,
     false,
     1.0f},
};
#undef FIST
#undef STRAIGHT

const Preset& FindPreset(int code) {
    for (const Preset& p : kPresets)
        if (p.code == code) return p;
    return kPresets[0];
}

cv::Matx33f RotX(float deg) {
    float c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
    // Positive: the image's top (-y) turns toward the camera (-z).
    return cv::Matx33f(1, 0, 0, 0, c, -s, 0, s, c);
}
cv::Matx33f RotY(float deg) {
    float c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
    // Positive: the image's right (+x) turns toward the camera (-z).
    return cv::Matx33f(c, 0, s, 0, 1, 0, -s, 0, c);
}
cv::Matx33f RotZ(float deg) {
    float c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
    // Positive: counter-clockwise as displayed (y down).
    return cv::Matx33f(c, s, 0, -s, c, 0, 0, 0, 1);
}

// Image-plane transform of orientation k applied to the canonical view.
cv::Matx33f OrientationTransform(int k) {
    const cv::Matx33f mirror(-1, 0, 0, 0, 1, 0, 0, 0, 1);
    switch (k) {
        case 1:
            return mirror;
        case 2:
            return RotZ(90);
        case 3:
            return mirror * RotZ(90);
        case 4:
            return RotZ(45);
        case 5:
            return mirror * RotZ(45);
        default:
            return cv::Matx33f::eye();
    }
}

HandShape SampleShape(Rng& rng) {
    HandShape s = DefaultShape();
    s.scale = 1.0f + rng.Normal(0.065f, 0.16f);
    float finger_len = 1.0f + rng.Normal(0.04f, 0.1f);
    for (int f = 0; f < kFingers; ++f) {
        float lf = finger_len * (1.0f + rng.Normal(0.025f, 0.06f));
        for (int j = 0; j < 3; ++j) s.length[f][j] *= lf * (1.0f + rng.Normal(0.02f, 0.05f));
    }
    float thick = 1.0f + rng.Normal(0.06f, 0.15f);
    for (int f = 0; f < kFingers; ++f) s.radius[f] *= thick * (1.0f + rng.Normal(0.02f, 0.05f));
    s.palm_width = 1.0f + rng.Normal(0.04f, 0.1f);
    s.thickness = 1.0f + rng.Normal(0.06f, 0.15f);
    return s;
}

HandPose PoseFromPreset(const Preset& p, Rng& rng) {
    HandPose h;
    for (int f = 0; f < kFingers; ++f) {
        // Extended joints jitter less than curled ones.
        for (int j = 0; j < 3; ++j) {
            float base = p.flex[f][j];
            float sigma = std::fabs(base) > 30 ? 6.0f : 3.5f;
            h.flex[f][j] = base + rng.Normal(sigma, 2.5f * sigma);
        }
        h.spread[f] = p.spread[f] + rng.Normal(3.0f, 7.0f);
    }
    h.thumb_opposition = p.opposition + rng.Normal(4.0f, 9.0f);
    h.thumb_roll = p.roll + rng.Normal(5.0f, 10.0f);
    return h;
}

cv::Vec3f TipOf(const HandGeometry& g, int f) {
    return g.joints[f][3];
}

// Bends the thumb until its tip meets the index tip (hand space, right hand).
void CloseRing(const HandShape& shape, HandPose* pose) {
    const cv::Matx33f I = cv::Matx33f::eye();
    const cv::Vec3f down(0, 1, 0);
    auto cost = [&](const HandPose& p) {
        HandGeometry g = BuildHand(shape, p, I, cv::Vec3f(0, 0, 0), down);
        float want = (shape.radius[0] * 0.68f + shape.radius[1] * 0.69f) * shape.scale * 0.85f;
        float d = static_cast<float>(cv::norm(TipOf(g, 0) - TipOf(g, 1)));
        return std::fabs(d - want);
    };
    float* params[5] = {&pose->spread[0], &pose->thumb_opposition, &pose->flex[0][0],
                        &pose->flex[0][1], &pose->flex[0][2]};
    float best = cost(*pose);
    float step = 8.0f;
    for (int iter = 0; iter < 40 && best > 0.3f; ++iter) {
        bool improved = false;
        for (float* q : params) {
            for (float dir : {1.0f, -1.0f}) {
                float old = *q;
                *q = old + dir * step;
                float c = cost(*pose);
                if (c < best) {
                    best = c;
                    improved = true;
                } else {
                    *q = old;
                }
            }
        }
        if (!improved) step *= 0.5f;
        if (step < 0.25f) break;
    }
}

}  // namespace

cv::Rect2f ApproxHandBounds(const HandGeometry& g, const Camera& cam) {
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (const Primitive& p : g.prims) {
        if (!(p.part & kPartHand)) continue;
        float z = std::max(p.bound_c[2] - p.bound_r, 1.0f);
        cv::Point2f c = Project(cam, p.bound_c);
        float r = cam.f * (p.bound_r - (p.type == Primitive::kRoundCone ? 5.0f : 7.0f)) / z;
        x0 = std::min(x0, c.x - r);
        x1 = std::max(x1, c.x + r);
        y0 = std::min(y0, c.y - r);
        y1 = std::max(y1, c.y + r);
    }
    return cv::Rect2f(x0, y0, x1 - x0, y1 - y0);
}

void TurnInPlane(HandSample* s, float degrees) {
    const cv::Matx33f r = RotZ(degrees);
    s->rotation = r * s->rotation;
    s->forearm_dir = r * s->forearm_dir;
}

HandSample SampleHand(int pose_code, int orientation, Rng& rng) {
    const Preset& pr = FindPreset(pose_code);
    HandSample s;
    s.pose_code = pose_code;
    s.orientation = std::min(std::max(orientation, 0), kOrientations - 1);
    s.shape = SampleShape(rng);
    s.pose = PoseFromPreset(pr, rng);
    if (pr.ok_ring) CloseRing(s.shape, &s.pose);

    // Canonical view: hand to camera. Back toward the camera puts the thumb
    // on the image's left, the palm toward it on the right.
    cv::Matx33f base = pr.palm_facing ? cv::Matx33f(1, 0, 0, 0, -1, 0, 0, 0, -1)
                                      : cv::Matx33f(-1, 0, 0, 0, -1, 0, 0, 0, 1);
    const float jitter = rng.Normal(7.0f, 15.0f);
    float roll = pr.angle + jitter;
    float tx = pr.tilt_x + rng.Normal(11.0f, 25.0f);
    float ty = pr.tilt_y + rng.Normal(11.0f, 25.0f);
    cv::Matx33f view = RotZ(roll) * RotX(tx) * RotY(ty) * base;

    // The forearm runs from the wrist away from the fingers and back toward
    // the wearer, that is toward the camera.
    cv::Vec3f fingers = view * cv::Vec3f(0, 1, 0);
    cv::Vec3f fa = -fingers + cv::Vec3f(0, 0.25f, -0.75f) +
                   cv::Vec3f(rng.Normal(0.15f, 0.3f), rng.Normal(0.15f, 0.3f), 0);
    cv::Matx33f ori = OrientationTransform(s.orientation);
    bool improper = s.orientation == 1 || s.orientation == 3 || s.orientation == 5;
    const cv::Matx33f mirror(-1, 0, 0, 0, 1, 0, 0, 0, 1);
    // A mirrored image of a right hand is a left hand seen properly rotated.
    s.rotation = improper ? ori * view * mirror : ori * view;
    s.shape.left = improper;
    s.forearm_dir = ori * fa;
    s.roll_jitter = improper ? -jitter : jitter;  // a mirror turns the other way

    // Skin tone from light to dark; palms lighter and pinker, more so on
    // darker skin.
    float tone = static_cast<float>(rng.Uniform());
    const cv::Vec3f light_skin(0.78f, 0.55f, 0.45f), mid_skin(0.50f, 0.31f, 0.21f),
        dark_skin(0.16f, 0.085f, 0.055f);
    cv::Vec3f back = tone < 0.5f ? light_skin + (mid_skin - light_skin) * (tone * 2)
                                 : mid_skin + (dark_skin - mid_skin) * (tone * 2 - 1);
    back =
        cv::Vec3f(back[0] * (1 + rng.Normal(0.05f, 0.1f)), back[1] * (1 + rng.Normal(0.05f, 0.1f)),
                  back[2] * (1 + rng.Normal(0.06f, 0.12f)));
    const cv::Vec3f pink(0.72f, 0.46f, 0.40f);
    float palm_mix = 0.2f + 0.45f * tone;
    s.skin.back = back;
    s.skin.palm = back + (pink - back) * palm_mix;
    s.skin.nail = back + (cv::Vec3f(0.74f, 0.56f, 0.52f) - back) * 0.45f;
    s.skin.specular = rng.Uniform(0.04f, 0.22f);
    s.skin.gloss = rng.Uniform(10, 40);
    s.skin.wrap = rng.Uniform(0.2f, 0.5f);
    s.skin.mottle = rng.Uniform(0.05f, 0.16f);
    s.skin.noise_seed = static_cast<uint32_t>(rng.Next());
    // Half the wearers have a sleeve that starts somewhere up the forearm.
    if (rng.Chance(0.5)) {
        s.skin.sleeve_mm = rng.Uniform(35, 200);
        float lum = std::pow(static_cast<float>(rng.Uniform()), 1.6f) * 0.7f + 0.02f;
        cv::Vec3f hue(rng.Uniform(0.3f, 1.0f), rng.Uniform(0.3f, 1.0f), rng.Uniform(0.3f, 1.0f));
        s.skin.sleeve = hue * (lum / std::max(hue[0], std::max(hue[1], hue[2])));
    }

    // Light: mostly from above and the camera's side, sometimes grazing or
    // from behind; ambient tinted by the scene.
    float az = rng.Uniform(-180, 180) * kDeg;
    float el = rng.Uniform(-20, 75) * kDeg;
    cv::Vec3f dir(std::cos(el) * std::sin(az), -std::sin(el), -std::cos(el) * std::cos(az));
    if (dir[2] > 0.3f && rng.Chance(0.6)) dir[2] = -dir[2];
    s.light.key_dir = dir / static_cast<float>(cv::norm(dir));
    float warmth = rng.Uniform(-1, 1);
    float key = rng.Uniform(0.55f, 1.5f);
    s.light.key_color = cv::Vec3f(1.0f + 0.12f * warmth, 1.0f, 1.0f - 0.15f * warmth) * key;
    s.ambient_level = rng.Uniform(0.35f, 1.1f);
    TintAmbient(&s, cv::Vec3f(0.2f, 0.2f, 0.2f));
    s.light.shadow_hardness = rng.Uniform(2.5f, 9.0f);
    return s;
}

void TintAmbient(HandSample* s, const cv::Vec3f& mean_bgr) {
    cv::Vec3f rgb(mean_bgr[2], mean_bgr[1], mean_bgr[0]);
    // A third of the photograph's colour: most of a hand's light comes from
    // the room, not from what lies behind it, and a stronger tint made many
    // hands match their background's grey level. Equal to before on a mid
    // grey (0.2).
    cv::Vec3f amb = cv::Vec3f(0.27f, 0.27f, 0.27f) + rgb * 0.3f;
    s->light.sky_color = amb * s->ambient_level;
    s->light.bounce_color = amb * (s->ambient_level * 0.45f);
}

HandGeometry PlaceHand(const HandSample& s, const cv::Vec3f& centre_cam) {
    cv::Vec3f c = HandCentre(s.shape);
    cv::Vec3f local(s.shape.left ? -c[0] : c[0], c[1], c[2]);
    cv::Vec3f t = centre_cam - s.rotation * local;
    HandGeometry g = BuildHand(s.shape, s.pose, s.rotation, t, s.forearm_dir);
    const Preset& pr = FindPreset(s.pose_code);
    g.ring = pr.ok_ring;
    g.keep_whole = pr.keep_whole;
    g.box_scale = pr.box_scale;
    return g;
}

cv::Matx22f VariantMap(int orientation) {
    switch (orientation) {
        case 1:
        case 5:
            return cv::Matx22f(-1, 0, 0, 1);
        case 2:
            return cv::Matx22f(0, -1, 1, 0);
        case 3:
            return cv::Matx22f(0, -1, -1, 0);
        default:
            return cv::Matx22f(1, 0, 0, 1);
    }
}

cv::Point2f Project(const Camera& cam, const cv::Vec3f& p) {
    float z = std::max(p[2], 1e-3f);
    return cv::Point2f(cam.f * p[0] / z + cam.cx, cam.f * p[1] / z + cam.cy);
}

namespace {

// Box of the pixel squares (x..x+1, y..y+1) with the bits, in the variant
// frame of A; false when none.
bool VariantBounds(const RenderLayer& layer, uint8_t bits, const cv::Matx22f& A, float* u0,
                   float* v0, float* u1, float* v1) {
    bool any = false;
    *u0 = *v0 = 1e30f;
    *u1 = *v1 = -1e30f;
    for (int y = 0; y < layer.label.rows; ++y) {
        const uint8_t* row = layer.label.ptr<uint8_t>(y);
        for (int x = 0; x < layer.label.cols; ++x) {
            if (!(row[x] & bits)) continue;
            any = true;
            float px = static_cast<float>(layer.roi.x + x),
                  py = static_cast<float>(layer.roi.y + y);
            for (int cy = 0; cy < 2; ++cy)
                for (int cx = 0; cx < 2; ++cx) {
                    cv::Vec2f q = A * cv::Vec2f(px + cx, py + cy);
                    *u0 = std::min(*u0, q[0]);
                    *u1 = std::max(*u1, q[0]);
                    *v0 = std::min(*v0, q[1]);
                    *v1 = std::max(*v1, q[1]);
                }
        }
    }
    return any;
}

// Image-frame box of a variant-frame box (the maps are axis permutations).
cv::Rect2f BackToImage(const cv::Matx22f& A, float u0, float v0, float u1, float v1) {
    cv::Matx22f inv = A.inv();
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (float u : {u0, u1})
        for (float v : {v0, v1}) {
            cv::Vec2f p = inv * cv::Vec2f(u, v);
            x0 = std::min(x0, p[0]);
            x1 = std::max(x1, p[0]);
            y0 = std::min(y0, p[1]);
            y1 = std::max(y1, p[1]);
        }
    return cv::Rect2f(x0, y0, x1 - x0, y1 - y0);
}

bool IsRingPose(const HandGeometry& hand) {
    return hand.ring;
}

}  // namespace

cv::Rect2f PoseBox(const RenderLayer& layer, const HandGeometry& hand, const Camera& cam,
                   int orientation, int window_w, int window_h) {
    cv::Matx22f A = VariantMap(orientation);
    float u0, v0, u1, v1;
    if (!VariantBounds(layer, kPartHand, A, &u0, &v0, &u1, &v1) || window_w <= 0 || window_h <= 0)
        return cv::Rect2f();
    // Wrist direction in the variant frame, from the knuckles' middle.
    cv::Point2f w = Project(cam, hand.wrist);
    cv::Point2f k = Project(cam, (hand.joints[2][0] + hand.joints[3][0]) * 0.5f);
    cv::Vec2f wd = A * cv::Vec2f(w.x - k.x, w.y - k.y);
    bool wrist_vertical = std::fabs(wd[1]) >= std::fabs(wd[0]);
    // The OK sign keeps its ring: the wrist-side cut stops below it.
    bool ring = IsRingPose(hand);
    float ring_v = 0;
    if (ring) {
        const cv::Vec3f* pts[] = {&hand.joints[0][2], &hand.joints[0][3], &hand.joints[1][1],
                                  &hand.joints[1][2], &hand.joints[1][3]};
        float lo = 1e30f, hi = -1e30f;
        for (const cv::Vec3f* p : pts) {
            cv::Point2f q = Project(cam, *p);
            float v = (A * cv::Vec2f(q.x, q.y))[1];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        ring_v = wd[1] > 0 ? hi : lo;
    }
    float aspect = static_cast<float>(window_w) / static_cast<float>(window_h);
    float bw = u1 - u0, bh = v1 - v0;
    if (bw / bh < aspect) {
        // Too tall for the window.
        if (wrist_vertical && !hand.keep_whole) {
            // Keep the finger side: the box ends nh from the fingertips, or
            // just past the ring when that lies further (then the cut moves
            // up over the fingertips instead).
            float nh = bw / aspect;
            float pad = 0.12f * bw;
            if (wd[1] > 0) {
                float bottom = ring ? std::min(v1, std::max(v0 + nh, ring_v + pad)) : v0 + nh;
                v0 = bottom - nh;
                v1 = bottom;
            } else {
                float top = ring ? std::max(v0, std::min(v1 - nh, ring_v - pad)) : v1 - nh;
                v0 = top;
                v1 = top + nh;
            }
        } else {
            float nw = bh * aspect;
            float cu = (u0 + u1) * 0.5f;
            u0 = cu - nw * 0.5f;
            u1 = cu + nw * 0.5f;
        }
    } else {
        // Too wide for the window.
        if (!wrist_vertical && !hand.keep_whole) {
            float nw = bh * aspect;
            if (wd[0] > 0)
                u1 = u0 + nw;
            else
                u0 = u1 - nw;
        } else {
            float nh = bw / aspect;
            float cv_ = (v0 + v1) * 0.5f;
            v0 = cv_ - nh * 0.5f;
            v1 = cv_ + nh * 0.5f;
        }
    }
    // Poses whose boxes hold more than the hand's own outline.
    float grow = hand.box_scale > 0 ? hand.box_scale : 1.0f;
    float cu = (u0 + u1) * 0.5f, cv2 = (v0 + v1) * 0.5f;
    float hw = (u1 - u0) * 0.5f * grow, hh = (v1 - v0) * 0.5f * grow;
    return BackToImage(A, cu - hw, cv2 - hh, cu + hw, cv2 + hh);
}

float PoseBoxScale(int pose_code) {
    return FindPreset(pose_code).box_scale;
}

cv::Rect2f TipBox(const RenderLayer& layer, const HandGeometry& hand, const Camera& cam,
                  int orientation) {
    cv::Matx22f A = VariantMap(orientation);
    cv::Point2f tip = Project(cam, hand.joints[1][3]);
    cv::Point2f pip = Project(cam, hand.joints[1][1]);
    cv::Vec2f d = A * cv::Vec2f(tip.x - pip.x, tip.y - pip.y);
    float len = std::sqrt(d.dot(d));
    if (len < 1e-3f || d[1] > -0.82f * len) return cv::Rect2f();
    float u0, v0, u1, v1;
    if (!VariantBounds(layer, kPartTip, A, &u0, &v0, &u1, &v1)) return cv::Rect2f();
    // A little room above the tip; the square still holds both phalanges.
    float side = std::max(u1 - u0, v1 - v0) * 1.08f;
    float cu = (u0 + u1) * 0.5f;
    float top = v0 - 0.04f * side;
    return BackToImage(A, cu - side * 0.5f, top, cu + side * 0.5f, top + side);
}

}  // namespace handrender
}  // namespace orbel
