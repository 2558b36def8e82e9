// The demo's built-in gestures (see gesture_sequence.h).
#include "tools/demo/gesture_sequence.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "engine/orbel.h"
#include "tools/handrender/sequence.h"

namespace orbel_demo {

namespace {

constexpr int kPartFrames = 30;  // one second each at the demo's 30 fps
constexpr int kOpenHand = 7, kVSign = 12;
constexpr uint32_t kUpright = ORI_0 | ORI_0_MIRRORED;
// Fixed seeds: the same frames on every run.
constexpr uint64_t kSwipeSeed = 1007, kTransitionSeed = 77;

}  // namespace

GestureSequence::GestureSequence(int max_frames) {
    const int n = max_frames < 0 ? 2 * kPartFrames : std::min(max_frames, 2 * kPartFrames);
    lengths_[0] = std::min(n, kPartFrames);
    lengths_[1] = n - lengths_[0];
}

int GestureSequence::size() const {
    return lengths_[0] + lengths_[1];
}

bool GestureSequence::Render(int part) {
    // The renderer's default camera (320 x 240), on which the models box
    // the open hand and the V sign reliably.
    const orbel::handrender::SequenceOptions options;
    const int n = lengths_[part];
    if (n <= 0) return false;
    std::vector<int> poses(static_cast<size_t>(n), kOpenHand);
    if (part == 1) std::fill(poses.begin() + n / 2, poses.end(), kVSign);
    const uint64_t seed = part == 0 ? kSwipeSeed : kTransitionSeed;
    const auto frames = orbel::handrender::RenderSequence(poses, seed, nullptr, options);
    if (frames.size() != poses.size()) return false;
    std::vector<cv::Mat>& out = parts_[part];
    for (const auto& f : frames) {
        cv::Mat grey = f.grey, bgr;
        // The pose change mirrored, so that it starts where the swipe ended
        // and the hand does not jump back.
        if (part == 1) cv::flip(f.grey, grey, 1);
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        out.push_back(bgr);
    }
    return true;
}

bool GestureSequence::Frame(int index, cv::Mat* bgr) {
    if (index < 0 || index >= size()) return false;
    const int part = index < lengths_[0] ? 0 : 1;
    if (!tried_[part]) {
        tried_[part] = true;
        if (!Render(part)) parts_[part].clear();
    }
    const std::vector<cv::Mat>& frames = parts_[part];
    const size_t at = static_cast<size_t>(part == 0 ? index : index - lengths_[0]);
    if (at >= frames.size()) return false;
    *bgr = frames[at];
    return true;
}

int RegisterGestures() {
    int accepted = 0;
    // The rendered hand travels about a fifth of the frame's width in its
    // second: a swipe of a tenth; vertical swipes only over nearly the
    // whole height.
    accepted += orbel_set_swipe_sensitivity(0.1f, 0.9f) == 0;
    accepted += orbel_register(kOpenHand, kUpright, 1) == 0;
    accepted += orbel_register_path(kOpenHand, kUpright, SWIPE_KIND_HORIZONTAL, 1) == 0;
    accepted += orbel_register_transition(kOpenHand, kUpright, kVSign, kUpright, 1) == 0;
    std::fprintf(stderr, "orbel_demo: gestures: swipes of %s, transition %s -> %s (%d of 4)\n",
                 orbel_pose_code2str(kOpenHand), orbel_pose_code2str(kOpenHand),
                 orbel_pose_code2str(kVSign), accepted);
    return accepted;
}

}  // namespace orbel_demo
