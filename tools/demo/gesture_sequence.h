// The gesture part of the demo's built-in sequence: an open hand travelling
// right (a swipe), then, mirrored, travelling back while it becomes a V sign
// (a pose transition), rendered by the hand renderer at 320 x 240; and the
// registrations that make the library report them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace orbel_demo {

class GestureSequence {
  public:
    // At most `max_frames` frames (all when negative): a shorter run renders
    // shorter parts instead of frames it will not show.
    explicit GestureSequence(int max_frames = -1);
    // Frames in the part.
    int size() const;
    // Frame `index` (0 .. size() - 1) as 8-bit BGR; false when it cannot be
    // rendered. Each of the two parts is rendered on first use.
    bool Frame(int index, cv::Mat* bgr);

  private:
    bool Render(int part);
    int lengths_[2];
    bool tried_[2] = {false, false};
    std::vector<cv::Mat> parts_[2];
};

// Registers the open hand, its swipe path and its transition to the V sign
// (with both poses), and sets the swipe distances the rendered hand's
// travel reaches. Returns how many of the calls were accepted (all: 4).
int RegisterGestures();

}  // namespace orbel_demo
