// Tracking figures: a detector runs over rendered sequences of one hand of
// its pose moving and turning at 30 frames per second, and each frame's
// detections are matched to the hand's box (intersection over union of at
// least 0.5, the best one). An identity switch is a matched detection whose
// uid (the item id without its sub-id byte) differs from the previous
// matched one of the same sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/handrender/compose.h"
#include "tools/harness/detector.h"

namespace orbel {
namespace harness {

struct SequenceCounts {
    int sequences = 0;
    int frames = 0;
    int matched = 0;      // frames whose hand a detection boxes
    int false_pos = 0;    // every other detection
    int id_switches = 0;  // summed over the sequences
    int uids = 0;         // distinct uids of the matched detections, summed over the sequences
    double MatchedRate() const { return frames ? static_cast<double>(matched) / frames : 0.0; }
    double FalsePosPerFrame() const {
        return frames ? static_cast<double>(false_pos) / frames : 0.0;
    }
    double SwitchesPerSequence() const {
        return sequences ? static_cast<double>(id_switches) / sequences : 0.0;
    }
    double UidsPerSequence() const {
        return sequences ? static_cast<double>(uids) / sequences : 0.0;
    }
};

// The counts of one sequence's frames and their detections.
void CountSequence(const std::vector<cv::Rect2f>& truth,
                   const std::vector<std::vector<Detection>>& detections, SequenceCounts* counts);

// Renders `count` sequences of `length` frames of the detector's pose
// (seeds from `seed`, backgrounds from bg or synthetic when null), runs the
// detector over them two seconds apart and adds up their counts. False,
// with *error, when a sequence cannot be rendered or the detector fails.
bool EvaluateSequences(Detector* det, int count, int length, uint64_t seed,
                       handrender::Backgrounds* bg, SequenceCounts* counts, std::string* error);

}  // namespace harness
}  // namespace orbel
