// The demo host's frame source and output, shared with the tests that hold
// the engine to "same frames, same events": the built-in sequence, the frame
// record made of an 8-bit BGR image, and one JSON line per frame.
//
// Only the public interface (engine/orbel.h) is used; the library itself is
// linked by whoever links this (the demo links the shared library, the
// engine tests the engine's archive).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/orbel.h"

namespace orbel {
namespace handrender {
class Backgrounds;
struct Instance;
}

namespace demo {

// The poses registered by default: every built-in hand pose that is found
// on its own (the fingertip is found only inside a parent pose).
std::vector<int> DefaultPoses();

// Frames of the built-in sequence unless --frames says otherwise.
constexpr int kBuiltInFrames = 20;

// The built-in sequence: rendered scenes of up to two hands over synthetic
// clutter, the same on every run.
class BuiltInSequence {
  public:
    BuiltInSequence();
    ~BuiltInSequence();
    // Frame `index` as 8-bit BGR 640 x 480; false when it cannot be rendered.
    bool Frame(int index, cv::Mat* bgr);
    // The same frame's hands as rendered (pose, orientation, box).
    bool Truth(int index, std::vector<handrender::Instance>* hands);

  private:
    std::unique_ptr<handrender::Backgrounds> backgrounds_;
};

// The frame record of an 8-bit BGR image (its pixels stay the caller's), at
// the host time of frame `index` at 30 frames per second from 1 s, for a
// camera of 60 degrees horizontal field of view. False when the image is
// larger than the record can describe.
bool MakeFrameInput(const cv::Mat& bgr, int index, FrameInput* frame);

// One frame's events as a JSON object on one line (no newline). `source`
// names the file or sequence the frame came from.
std::string FrameJson(const std::string& source, int index, uint64_t timestamp, int32_t result,
                      const EventList& list);

}  // namespace demo
}  // namespace orbel
