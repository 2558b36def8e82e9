// Scoring a detector on a scene set: detections are matched to the ground
// truth by box overlap (intersection over union of at least 0.5), greedily
// from the highest score down, and counted as hits, false positives, misses
// and confusions between poses; a precision-recall curve sweeps the score.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orbel {
namespace harness {

struct Truth {
    cv::Rect2f box;       // pixels
    int pose = 0;         // pose code
    int orientation = 0;  // 0..5
};

struct Detection {
    cv::Rect2f box;
    float score = 0;  // larger is more confident
    int pose = 0;
    int orientation = 0;
    int32_t id = 0;  // a tracking detector's item id (uid << 8 | sub-id); 0 otherwise
};

struct Frame {
    std::string image;  // file name inside the set's folder
    std::vector<Truth> truth;
};

// Reads a set written by the renderer: images.txt (every frame) and
// truth.csv (one line per instance). False when either file is missing or
// a line is malformed; *error then says which.
bool ReadSceneSet(const std::string& dir, std::vector<Frame>* frames, std::string* error);

double Overlap(const cv::Rect2f& a, const cv::Rect2f& b);  // intersection over union

// Which truths a detector of one pose answers for: instances of that pose in
// the orientations it searched. Instances of the pose in other orientations
// are "don't care": a detection on them counts neither way.
struct Scope {
    int pose = 0;
    uint32_t orientations = 0x3F;  // bit k: orientation k searched
};

struct Counts {
    int frames = 0;
    int truths = 0;  // instances in scope
    int hits = 0;    // true positives
    int false_pos = 0;
    int misses = 0;               // instances in scope without a hit
    int ignored = 0;              // detections on out-of-scope instances of the pose
    std::map<int, int> confused;  // truth pose -> false positives lying on it (IoU >= 0.5)
    double Recall() const { return truths ? static_cast<double>(hits) / truths : 0.0; }
    double Precision() const {
        return hits + false_pos ? static_cast<double>(hits) / (hits + false_pos) : 0.0;
    }
    double FalsePosPerFrame() const {
        return frames ? static_cast<double>(false_pos) / frames : 0.0;
    }
};

// One scored detection after matching, for the curve.
struct Scored {
    float score;
    bool hit;
};

struct Evaluation {
    Counts counts;
    std::vector<Scored> scored;  // every counted detection (hits and false positives)
};

constexpr double kMinOverlap = 0.5;

// Matches one frame's detections (only those of scope.pose are considered)
// and adds to the evaluation.
void MatchFrame(const std::vector<Truth>& truth, const std::vector<Detection>& detections,
                const Scope& scope, Evaluation* eval);

struct CurvePoint {
    float score;  // threshold: detections with at least this score
    double recall;
    double precision;
};

// Precision and recall at every distinct score, highest first.
std::vector<CurvePoint> PrecisionRecall(const Evaluation& eval);
// Area under the curve with precision made monotone (all-points average precision).
double AveragePrecision(const std::vector<CurvePoint>& curve);

}  // namespace harness
}  // namespace orbel
