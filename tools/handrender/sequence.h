// Rendered sequences: one hand moving right and turning in the image plane
// over a fixed background, a frame per entry of a pose list (a hand may
// change its pose mid-sequence; shape, skin, light and view stay the same).
// For tracking figures: the identity of the hand is known in every frame.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/handrender/compose.h"

namespace orbel {
namespace handrender {

struct SequenceFrame {
    cv::Mat grey;      // the engine's grey frame, 8-bit
    cv::Rect2f truth;  // the hand's pose box, pixels
    int pose = 0;
};

struct SequenceOptions {
    cv::Size size{320, 240};
    float focal = 250;  // pixels
    // The first frame's pose box is this share of the frame's height (the
    // hand is placed at the distance that gives it). The default lies well
    // within the engine's default search, which looks for objects of at
    // least a third of the frame's shorter side: a model's windows on a hand
    // are often a pyramid step smaller than its box, and at 0.42 those of
    // the raised-finger poses fell out of the search.
    float box_height = 0.5f;
};

// A frame per pose code in `poses`; the background is a patch of one of
// bg's photographs, or synthetic clutter when bg is null or empty. Empty
// when a pose is unknown or a frame cannot be rendered.
std::vector<SequenceFrame> RenderSequence(const std::vector<int>& poses, uint64_t seed,
                                          Backgrounds* bg,
                                          const SequenceOptions& opt = SequenceOptions());

}  // namespace handrender
}  // namespace orbel
