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

}  // namespace

std::vector<SequenceFrame> RenderSequence(const std::vector<int>& poses, uint64_t seed,
                                          Backgrounds* bg, const SequenceOptions& opt) {
    if (poses.empty() || opt.size.width < 16 || opt.size.height < 16 || !(opt.focal > 0) ||
        !(opt.distance > 0))
        return {};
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
    std::vector<SequenceFrame> frames;
    const int n = static_cast<int>(poses.size());
    for (int i = 0; i < n; ++i) {
        const int pose = poses[i];
        const PoseInfo* info = FindPose(pose);
        if (!info) return {};
        if (!samples.count(pose)) {
            Rng pose_rng(seed * 131 + static_cast<uint64_t>(pose));
            HandSample s = SampleHand(pose, 0, pose_rng);
            if (samples.empty()) {
                first = s;
            } else {
                s.rotation = first.rotation, s.shape = first.shape;
                s.skin = first.skin, s.light = first.light;
            }
            samples[pose] = s;
        }
        // From left of centre to right of it, turning from -10 to +10 degrees.
        HandSample s = samples[pose];
        const float t = n > 1 ? static_cast<float>(i) / (n - 1) : 0.0f;
        s.rotation = TurnZ(-10.0f + 20.0f * t) * s.rotation;
        const float u = cam.width * (0.390625f + 0.21875f * t);
        const float v = cam.height * (0.5f + 0.0416667f * t);
        const cv::Vec3f centre((u - cam.cx) / cam.f * opt.distance,
                               (v - cam.cy) / cam.f * opt.distance, opt.distance);
        const HandGeometry hand = PlaceHand(s, centre);
        RenderLayer layer;
        cv::Mat image = background.clone();
        if (!RenderHand(hand, cam, s.light, s.skin, cv::Rect(0, 0, cam.width, cam.height), &layer))
            return {};
        Composite(&image, layer, 0);
        SequenceFrame f;
        f.grey = EngineGrey(ApplyCamera(image, CameraEffects{}));
        f.truth = PoseBox(layer, hand, cam, 0, info->window_w, info->window_h);
        f.pose = pose;
        frames.push_back(f);
    }
    return frames;
}

}  // namespace handrender
}  // namespace orbel
