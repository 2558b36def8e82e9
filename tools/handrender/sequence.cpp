// Rendered sequences of a moving, turning hand (see sequence.h).
#include "tools/handrender/sequence.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tools/handrender/poses.h"
#include "tools/handrender/render.h"
#include "tools/handrender/sample.h"

namespace orbel {
namespace handrender {

namespace {

cv::Matx33f TurnZ(float degrees) {
    const float a = degrees * static_cast<float>(CV_PI) / 180.0f, c = std::cos(a), s = std::sin(a);
    return cv::Matx33f(c, -s, 0, s, c, 0, 0, 0, 1);
}

// Where the hand's centre goes: from (u0, v0) at t = 0 to (u1, v1) at
// t = 1, image pixels.
struct Path {
    float u0, v0, u1, v1;
};

// The hand at time t in [0, 1] of the sequence: along the path, turning from
// -10 to +10 degrees about its pose's nominal angle (the sampled roll jitter
// is taken out first), `distance` millimetres away.
// With `probe`, only the pose box is wanted: just the hand's region of the
// frame is rendered, and f->grey stays empty.
bool RenderAt(HandSample s, int pose, float t, float distance, const Path& path, const Camera& cam,
              const cv::Mat& background, SequenceFrame* f, bool probe = false) {
    const PoseInfo* info = FindPose(pose);
    if (!info) return false;
    s.rotation = TurnZ(-10.0f + 20.0f * t) * s.rotation;
    const float u = path.u0 + (path.u1 - path.u0) * t;
    const float v = path.v0 + (path.v1 - path.v0) * t;
    const cv::Vec3f centre((u - cam.cx) / cam.f * distance, (v - cam.cy) / cam.f * distance,
                           distance);
    const HandGeometry hand = PlaceHand(s, centre);
    RenderLayer layer;
    const cv::Rect frame(0, 0, cam.width, cam.height);
    cv::Rect region = frame;
    if (probe) {
        const cv::Rect2f b = ApproxHandBounds(hand, cam);
        const float grow = 0.25f * std::max(b.width, b.height);
        region =
            cv::Rect(cv::Rect2f(b.x - grow, b.y - grow, b.width + 2 * grow, b.height + 2 * grow)) &
            frame;
    }
    if (!RenderHand(hand, cam, s.light, s.skin, region, &layer)) return false;
    f->truth = PoseBox(layer, hand, cam, 0, info->window_w, info->window_h);
    f->pose = pose;
    if (probe) return true;
    cv::Mat image = background.clone();
    Composite(&image, layer, 0);
    f->grey = EngineGrey(ApplyCamera(image, CameraEffects{}));
    return true;
}

// The pose box the hand would have at time t, in the frame's pixels, from a
// render on a canvas three times the frame's size, so that no part of the
// hand is cut off by the frame's edge.
bool ProbeBox(const HandSample& s, int pose, float t, float distance, const Path& path,
              const Camera& cam, cv::Rect2f* box) {
    Camera wide = cam;
    wide.width = 3 * cam.width, wide.height = 3 * cam.height;
    wide.cx = cam.cx + cam.width, wide.cy = cam.cy + cam.height;
    const Path shifted{path.u0 + cam.width, path.v0 + cam.height, path.u1 + cam.width,
                       path.v1 + cam.height};
    SequenceFrame f;
    if (!RenderAt(s, pose, t, distance, shifted, wide, cv::Mat(), &f, true) ||
        !(f.truth.height > 1))
        return false;
    *box = f.truth - cv::Point2f(static_cast<float>(cam.width), static_cast<float>(cam.height));
    return true;
}

}  // namespace

std::vector<SequenceFrame> RenderSequence(const std::vector<int>& poses, uint64_t seed,
                                          Backgrounds* bg, const SequenceOptions& opt) {
    if (poses.empty() || opt.size.width < 16 || opt.size.height < 16 || !(opt.focal > 0) ||
        !(opt.box_height > 0.05f && opt.box_height < 1.0f))
        return {};
    for (int pose : poses)
        if (!FindPose(pose)) return {};
    Camera cam;
    cam.f = opt.focal;
    cam.cx = 0.5f * opt.size.width, cam.cy = 0.5f * opt.size.height;
    cam.width = opt.size.width, cam.height = opt.size.height;
    Rng rng(seed);
    const cv::Mat background =
        bg && bg->size() ? bg->Patch(opt.size, rng) : Backgrounds::Synthetic(opt.size, rng);

    // The first pose's hand sets the view and look; later poses take them over.
    std::map<int, HandSample> samples;
    HandSample first;
    for (int pose : poses) {
        if (samples.count(pose)) continue;
        Rng pose_rng(seed * 131 + static_cast<uint64_t>(pose));
        HandSample s = SampleHand(pose, 0, pose_rng);
        // The turn spans the sequence; on top of the sampled jitter it would
        // leave the range of rolls the models are trained on.
        TurnInPlane(&s, -s.roll_jitter);
        if (samples.empty()) {
            first = s;
        } else {
            s.rotation = first.rotation, s.shape = first.shape;
            s.skin = first.skin, s.light = first.light;
        }
        samples[pose] = s;
    }

    // The distance that gives the first frame's box the wanted height (box
    // sizes go nearly as one over the distance), and a path that centres the
    // boxes vertically and keeps them off the left and right edges by 4 % of
    // the width: a hand cut by the frame has a truth box no detector can
    // match. A hand too wide to travel stays in the middle. Moving the path
    // changes the box a little, so both are found twice.
    const float W = static_cast<float>(cam.width), H = static_cast<float>(cam.height);
    Path path{0.390625f * W, 0.5f * H, 0.609375f * W, 0.5416667f * H};
    const HandSample &s0 = samples[poses[0]], &s1 = samples[poses.back()];
    const float want = opt.box_height * H, m = 0.04f * W;
    float distance = 480;
    // Two probes at the path's start bring the first box to the wanted height.
    auto fit_distance = [&]() {
        for (int k = 0; k < 2; ++k) {
            cv::Rect2f b;
            if (!ProbeBox(s0, poses[0], 0, distance, path, cam, &b)) return false;
            distance *= b.height / want;
        }
        return true;
    };
    for (int round = 0; round < 2; ++round) {
        cv::Rect2f b0, b1;
        if (!fit_distance() || !ProbeBox(s0, poses[0], 0, distance, path, cam, &b0) ||
            !ProbeBox(s1, poses.back(), 1, distance, path, cam, &b1))
            return {};
        const float dv = 0.5f * H - 0.25f * (2 * b0.y + b0.height + 2 * b1.y + b1.height);
        path.v0 += dv, path.v1 += dv;
        path.u0 += std::max(0.0f, m - b0.x);
        path.u1 -= std::max(0.0f, b1.x + b1.width - (W - m));
        if (path.u1 < path.u0) path.u0 = path.u1 = 0.5f * (path.u0 + path.u1);
    }
    // Last, the size once more where the path now starts.
    if (!fit_distance()) return {};

    const int n = static_cast<int>(poses.size());
    std::vector<SequenceFrame> frames(n);
    for (int i = 0; i < n; ++i) {
        const float t = n > 1 ? static_cast<float>(i) / (n - 1) : 0.0f;
        if (!RenderAt(samples[poses[i]], poses[i], t, distance, path, cam, background, &frames[i]))
            return {};
    }
    return frames;
}

}  // namespace handrender
}  // namespace orbel
