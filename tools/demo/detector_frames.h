// Built-in frames of the demo host for the engine's own two detectors: a
// textured square moving over a picture that the camera pans across (the
// moving-object detector), and a pointing hand in inverse depth moving
// across the frame (the 3D fingertip detector, pixel format 4).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/orbel.h"

namespace orbel {
namespace demo {

// The picture the camera pans over, 8-bit grey of the given size: the
// photograph at `photo` scaled to cover it when one loads, otherwise a
// synthetic scene of the hand renderer's clutter.
cv::Mat PanoramaPicture(const std::string& photo, cv::Size size, uint64_t seed);

// n grey frames of `frame` size: a view panning a few pixels a frame over
// the picture (which must be larger than the frame by 4 n pixels or more
// each way), with a noise-textured square of a fifth of the frame's height
// crossing it.
std::vector<cv::Mat> MovingSquareFrames(const cv::Mat& picture, cv::Size frame, int n);

// n inverse-depth frames (8-bit, one channel) of a pointing hand.
std::vector<cv::Mat> FingerFrames(cv::Size frame, int n);

// Runs the library on both sequences, n frames each (the moving square
// first: the fingertip counts as a pose, after which moving objects are not
// sought for a while), printing every frame's events through `print`. 0, or
// 1 when the library does not start or a frame fails.
typedef void (*FramePrinter)(int index, uint64_t timestamp, int32_t result,
                             const EventList& events);
int RunDetectorFrames(const std::string& photo, int n, FramePrinter print);

}  // namespace demo
}  // namespace orbel
