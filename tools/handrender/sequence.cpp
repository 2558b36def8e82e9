// Rendered sequences of a moving, turning hand (see sequence.h).
#include "tools/handrender/sequence.h"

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

// The hand at time t in [0, 1] of the sequence: from left of centre to right
// of it, turning from -10 to +10 degrees about its pose's nominal angle (the
// sampled roll jitter is taken out first), `distance` millimetres away.
bool RenderAt(HandSample s, int pose, float t, float distance, const Camera& cam,
              const cv::Mat& background, SequenceFrame* f) {
    const PoseInfo* info = FindPose(pose);
    if (!info) return false;
    s.rotation = TurnZ(-10.0f + 20.0f * t) * s.rotation;
    const float u = cam.width * (0.390625f + 0.21875f * t);
    const float v = cam.height * (0.5f + 0.0416667f * t);
    const cv::Vec3f centre((u - cam.cx) / cam.f * distance, (v - cam.cy) / cam.f * distance,
                           distance);
    const HandGeometry hand = PlaceHand(s, centre);
    RenderLayer layer;
    cv::Mat image = background.clone();
    if (!RenderHand(hand, cam, s.light, s.skin, cv::Rect(0, 0, cam.width, cam.height), &layer))
        return false;
    Composite(&image, layer, 0);
    f->grey = EngineGrey(ApplyCamera(image, CameraEffects{}));
    f->truth = PoseBox(layer, hand, cam, 0, info->window_w, info->window_h);
    f->pose = pose;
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

    // The distance that gives the first frame's box the wanted height: box
    // sizes go nearly as one over the distance, and a second probe at the
    // first estimate takes out most of the rest.
    const float want = opt.box_height * cam.height;
    float distance = 480;
    for (int probe_round = 0; probe_round < 2; ++probe_round) {
        SequenceFrame probe;
        if (!RenderAt(samples[poses[0]], poses[0], 0, distance, cam, background, &probe) ||
            !(probe.truth.height > 1))
            return {};
        distance *= probe.truth.height / want;
    }

    const int n = static_cast<int>(poses.size());
    std::vector<SequenceFrame> frames(n);
    for (int i = 0; i < n; ++i) {
        const float t = n > 1 ? static_cast<float>(i) / (n - 1) : 0.0f;
        if (!RenderAt(samples[poses[i]], poses[i], t, distance, cam, background, &frames[i]))
            return {};
    }
    return frames;
}

}  // namespace handrender
}  // namespace orbel
