// Detector backends of the harness. A backend turns one grey frame into
// detections of one pose in frame pixels.
//
// The cascade backend runs one built-in model through the cascade runtime
// directly: the pyramid of the frame, every level the runtime admits for the
// model in each searched orientation, single-scale detection there, and the
// hits of each orientation grouped with groupRectangles (the group's member
// count is the score).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/harness/evaluate.h"

namespace orbel {

class CascadeClassifier;

namespace harness {

class Detector {
  public:
    virtual ~Detector() = default;
    virtual std::string Name() const = 0;
    virtual int Pose() const = 0;
    virtual uint32_t Orientations() const = 0;  // bit k: orientation k searched
    // Detections for an 8-bit one-channel frame; false when the frame is
    // unsuitable or the runtime fails.
    virtual bool Detect(const cv::Mat& grey, std::vector<Detection>* out) = 0;
    // The same for a frame of a sequence taken at time_us (microseconds,
    // increasing), for detectors that track; others ignore the time.
    virtual bool DetectAt(const cv::Mat& grey, uint64_t time_us, std::vector<Detection>* out) {
        return Detect(grey, out);
    }
};

struct CascadeOptions {
    double step = 1.2;          // pyramid scale step
    int min_neighbors = 1;      // a group needs more members than this
    int min_size = 0;           // smallest window, pixels
    int max_size = 10000;       // largest window, pixels
    uint32_t orientations = 0;  // 0: upright (0) for plain models, oblique (4) for "_O"
};

// The pose code of a model name ("G" and three digits name the pose); 0 when
// it names none of the table's poses.
int PoseOfModel(const std::string& model);

// A backend for a built-in model by name; null (and *error set) when there
// is no such model or it cannot be loaded.
std::unique_ptr<Detector> MakeCascadeDetector(const std::string& model, const CascadeOptions& opt,
                                              std::string* error);

// A backend over a caller's classifier (not owned; it must outlive the
// backend), for a pose code.
std::unique_ptr<Detector> MakeCascadeDetector(CascadeClassifier* classifier, int pose,
                                              const std::string& name, const CascadeOptions& opt);

// A hit of a level variant (full-frame pixels in the variant's own axes, at
// the level's scale) as a box of the W x H frame, for orientation k.
cv::Rect2f VariantToFrame(const cv::Rect2f& hit, int orientation, int width, int height,
                          double scale);

}  // namespace harness
}  // namespace orbel
