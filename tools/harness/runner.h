// Running a detector backend over a scene set and over no-hand photographs.
#pragma once

#include <string>
#include <vector>

#include "tools/harness/detector.h"
#include "tools/harness/report.h"

namespace orbel {
namespace harness {

// Detects on every frame of the set (images read from dir) and fills the
// row's counts and curve. False, with *error, when a frame cannot be read or
// the detector fails.
bool EvaluateScenes(Detector* det, const std::string& dir, const std::vector<Frame>& frames,
                    ReportRow* row, std::string* error);

// Counts every detection on the frames listed in dir/images.txt (photographs
// without hands) as a false positive.
bool EvaluateNegatives(Detector* det, const std::string& dir, ReportRow* row, std::string* error);

}  // namespace harness
}  // namespace orbel
