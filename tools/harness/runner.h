// Running a detector backend over a scene set and over no-hand photographs.
#pragma once

#include <string>
#include <vector>

#include "tools/harness/detector.h"
#include "tools/harness/report.h"

namespace orbel {
namespace harness {

// Detects on every frame of the set (images read from dir) and fills the
// row's counts and curve. With min_box above 0, instances of the pose whose
// box has a shorter side below min_box times the frame's shorter side are
// "don't care" (outside the sizes a detector searches). False, with *error,
// when a frame cannot be read or the detector fails.
bool EvaluateScenes(Detector* det, const std::string& dir, const std::vector<Frame>& frames,
                    ReportRow* row, std::string* error, float min_box = 0);

// Counts every detection on the frames listed in dir/images.txt (photographs
// without hands) as a false positive.
bool EvaluateNegatives(Detector* det, const std::string& dir, ReportRow* row, std::string* error);

// The detections on every frame of the scene set, then on every photograph
// of dir/images.txt under `negatives` (when given), one list per frame in
// that order: what EvaluateScenes and EvaluateNegatives read.
bool RecordDetections(Detector* det, const std::string& scene_dir, const std::vector<Frame>& frames,
                      const std::string& negatives, std::vector<std::vector<Detection>>* out,
                      std::string* error);

}  // namespace harness
}  // namespace orbel
