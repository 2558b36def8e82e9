// Tracking figures on rendered sequences (see sequences.h).
#include "tools/harness/sequences.h"

#include <algorithm>
#include <set>

#include "tools/handrender/sequence.h"

namespace orbel {
namespace harness {

namespace {

// Microseconds: 1000000 / 30, rounded down.
constexpr uint64_t kFrameUs = 33333;      // 30 frames per second
constexpr uint64_t kBetweenUs = 2000000;  // long enough for every item to be dropped

}  // namespace

// Adds to the counts without clearing them, so one object can gather many sequences. If the
// lengths differ, only the frames present in both are counted.
void CountSequence(const std::vector<cv::Rect2f>& truth,
                   const std::vector<std::vector<Detection>>& detections, SequenceCounts* counts) {
    const size_t n = std::min(truth.size(), detections.size());
    std::set<int32_t> uids;
    bool have_last = false;
    int32_t last = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::vector<Detection>& dets = detections[i];
        int best = -1;
        // Starting at the threshold and comparing with >= accepts an overlap of exactly 0.5; on a
        // tie the later detection wins.
        double best_overlap = 0.5;
        for (size_t k = 0; k < dets.size(); ++k) {
            const double o = Overlap(dets[k].box, truth[i]);
            if (o >= best_overlap) best = static_cast<int>(k), best_overlap = o;
        }
        counts->false_pos += static_cast<int>(dets.size()) - (best >= 0 ? 1 : 0);
        // A frame without a match leaves the last uid in place, so a gap is no switch in itself:
        // 7, none, 7 counts 0 and 7, none, 9 counts 1.
        if (best < 0) continue;
        ++counts->matched;
        // Drops the sub-id byte: 0x0305 and 0x0306 both give uid 3.
        const int32_t uid = dets[best].id >> 8;
        if (have_last && uid != last) ++counts->id_switches;
        have_last = true, last = uid;
        uids.insert(uid);
    }
    counts->frames += static_cast<int>(n);
    counts->uids += static_cast<int>(uids.size());
    ++counts->sequences;
}

bool EvaluateSequences(Detector* det, int count, int length, uint64_t seed,
                       handrender::Backgrounds* bg, SequenceCounts* counts, std::string* error) {
    // The clock runs on across sequences and is never reset, so the detector sees only increasing
    // times.
    uint64_t clock = 1000000;
    for (int s = 0; s < count; ++s) {
        const std::vector<handrender::SequenceFrame> frames = handrender::RenderSequence(
            std::vector<int>(length, det->Pose()), seed + static_cast<uint64_t>(s), bg);
        if (frames.empty()) {
            if (error) *error = "cannot render a sequence of pose " + std::to_string(det->Pose());
            return false;
        }
        // With the step after the previous sequence's last frame, the gap comes to 2033333
        // microseconds.
        clock += kBetweenUs;
        std::vector<cv::Rect2f> truth;
        std::vector<std::vector<Detection>> found(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            truth.push_back(frames[i].truth);
            if (!det->DetectAt(frames[i].grey, clock, &found[i])) {
                if (error) *error = det->Name() + " failed on a sequence frame";
                return false;
            }
            clock += kFrameUs;
        }
        // Counts are added as each sequence ends, so those of earlier sequences remain if a later
        // one fails.
        CountSequence(truth, found, counts);
    }
    return true;
}

}  // namespace harness
}  // namespace orbel
