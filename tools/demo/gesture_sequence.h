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
    // Frames in the part.
    int size() const;
    // Frame `index` (0 .. size() - 1) as 8-bit BGR; false when it cannot be
    // rendered. The frames are rendered on first use.
    bool Frame(int index, cv::Mat* bgr);

  private:
    bool Render();
    bool rendered_ = false;
    bool ok_ = false;
    std::vector<cv::Mat> frames_;
};

// Registers the swipe path of the open hand and its transition to the V
// sign (with their poses), and sets the swipe distances the rendered hand's
// travel reaches. Returns how many of the calls were accepted (all: 3).
int RegisterGestures();

}  // namespace orbel_demo
