// The demo's built-in gestures (see gesture_sequence.h).
#include "tools/demo/gesture_sequence.h"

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

int GestureSequence::size() const {
    return 2 * kPartFrames;
}

bool GestureSequence::Render() {
    rendered_ = true;
    // The renderer's default camera (320 x 240), on which the models box
    // the open hand and the V sign reliably.
    const orbel::handrender::SequenceOptions options;
    std::vector<int> change(kPartFrames / 2, kOpenHand);
    change.resize(kPartFrames, kVSign);
    const std::vector<std::vector<int>> parts = {std::vector<int>(kPartFrames, kOpenHand), change};
    const uint64_t seeds[2] = {kSwipeSeed, kTransitionSeed};
    for (size_t p = 0; p < parts.size(); ++p) {
        const auto frames = orbel::handrender::RenderSequence(parts[p], seeds[p], nullptr, options);
        if (frames.size() != parts[p].size()) return false;
        for (const auto& f : frames) {
            cv::Mat grey = f.grey, bgr;
            // The pose change mirrored, so that it starts where the swipe
            // ended and the hand does not jump back.
            if (p == 1) cv::flip(f.grey, grey, 1);
            cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
            frames_.push_back(bgr);
        }
    }
    ok_ = true;
    return true;
}

bool GestureSequence::Frame(int index, cv::Mat* bgr) {
    if (!rendered_) Render();
    if (!ok_ || index < 0 || index >= static_cast<int>(frames_.size())) return false;
    *bgr = frames_[static_cast<size_t>(index)];
    return true;
}

int RegisterGestures() {
    int accepted = 0;
    // The rendered hand travels about a fifth of the frame's width in its
    // second: a swipe of a tenth; vertical swipes only over nearly the
    // whole height.
    accepted += orbel_set_swipe_sensitivity(0.1f, 0.9f) == 0;
    accepted += orbel_register_path(kOpenHand, kUpright, SWIPE_KIND_HORIZONTAL, 1) == 0;
    accepted += orbel_register_transition(kOpenHand, kUpright, kVSign, kUpright, 1) == 0;
    std::fprintf(stderr, "orbel_demo: gestures: swipes of %s, transition %s -> %s (%d of 3)\n",
                 orbel_pose_code2str(kOpenHand), orbel_pose_code2str(kOpenHand),
                 orbel_pose_code2str(kVSign), accepted);
    return accepted;
}

}  // namespace orbel_demo
