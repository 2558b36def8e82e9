// Scene and negative runs.
#include "tools/harness/runner.h"

#include <algorithm>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

namespace orbel {
namespace harness {

// Matches accumulate over all frames in one Evaluation, and the row is written only after the last
// frame, so a failure leaves it as it was. The negative_ fields are not touched, which lets
// EvaluateNegatives fill the same row before or after.
bool EvaluateScenes(Detector* det, const std::string& dir, const std::vector<Frame>& frames,
                    ReportRow* row, std::string* error, float min_box) {
    std::string dummy;
    // Gives later code a string to write to, so the error paths need no null check.
    if (!error) error = &dummy;
    if (!det || !row) {
        *error = "no detector or row";
        return false;
    }
    Scope scope;
    scope.pose = det->Pose();
    scope.orientations = det->Orientations();
    Evaluation eval;
    std::vector<Detection> dets;
    for (const Frame& f : frames) {
        cv::Mat grey = cv::imread(dir + "/" + f.image, cv::IMREAD_GRAYSCALE);
        // imread reports an unreadable file by returning an empty image, not by throwing.
        if (grey.empty()) {
            *error = dir + "/" + f.image + " cannot be read";
            return false;
        }
        if (!det->Detect(grey, &dets)) {
            *error = det->Name() + " failed on " + f.image;
            return false;
        }
        if (min_box > 0) {
            // The frames are const, so the marks go on a copy. With min_box 0.1 on a 640 x 480
            // frame, least is 48: a 60 x 40 box of this pose is marked, a 60 x 50 one is not.
            // Truths of other poses stay unchanged.
            std::vector<Truth> truth = f.truth;
            const float least = min_box * std::min(grey.cols, grey.rows);
            for (Truth& t : truth)
                if (t.pose == scope.pose && std::min(t.box.width, t.box.height) < least)
                    t.orientation = -1;  // no orientation is searched: don't care
            MatchFrame(truth, dets, scope, &eval);
        } else {
            MatchFrame(f.truth, dets, scope, &eval);
        }
    }
    row->detector = det->Name();
    row->pose = det->Pose();
    row->orientations = det->Orientations();
    row->counts = eval.counts;
    double hit_sum = 0, fp_sum = 0;
    // The conditional picks the sum that receives the score; everything scored that is not a hit
    // goes to the false positives.
    for (const Scored& d : eval.scored) (d.hit ? hit_sum : fp_sum) += d.score;
    // Both means fall back to 0 when there is nothing to divide by, so a score of 0 may just mean
    // no such detections.
    row->hit_score = eval.counts.hits ? hit_sum / eval.counts.hits : 0;
    row->false_pos_score = eval.counts.false_pos ? fp_sum / eval.counts.false_pos : 0;
    row->curve = PrecisionRecall(eval);
    row->average_precision = AveragePrecision(row->curve);
    return true;
}

// There is no truth to match here, so the number of detections is itself the false positive count.
bool EvaluateNegatives(Detector* det, const std::string& dir, ReportRow* row, std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    if (!det || !row) {
        *error = "no detector or row";
        return false;
    }
    std::ifstream list(dir + "/images.txt");
    if (!list) {
        *error = dir + "/images.txt cannot be read";
        return false;
    }
    std::string name;
    std::vector<Detection> dets;
    // Reset so that a second run on the same row does not add to the first. After a failure part
    // way, these fields hold the totals up to that image and negative_score keeps its earlier
    // value.
    row->negative_frames = 0;
    row->negative_false_pos = 0;
    row->negative_megapixels = 0;
    double score_sum = 0;
    while (std::getline(list, name)) {
        // Blank lines are skipped; otherwise the directory itself would be read as an image and
        // fail the run.
        if (name.empty()) continue;
        cv::Mat grey = cv::imread(dir + "/" + name, cv::IMREAD_GRAYSCALE);
        if (grey.empty()) {
            *error = dir + "/" + name + " cannot be read";
            return false;
        }
        if (!det->Detect(grey, &dets)) {
            *error = det->Name() + " failed on " + name;
            return false;
        }
        ++row->negative_frames;
        row->negative_false_pos += static_cast<int>(dets.size());
        for (const Detection& d : dets) score_sum += d.score;
        // Total pixels in millions: a 4000 x 3000 photograph adds 12.
        row->negative_megapixels += grey.total() / 1e6;
    }
    row->negative_score = row->negative_false_pos ? score_sum / row->negative_false_pos : 0;
    return true;
}

bool RecordDetections(Detector* det, const std::string& scene_dir, const std::vector<Frame>& frames,
                      const std::string& negatives, std::vector<std::vector<Detection>>* out,
                      std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    if (!det || !out) {
        *error = "no detector or output";
        return false;
    }
    // All paths are collected before the output is cleared, so a missing list leaves the caller's
    // lists intact.
    std::vector<std::string> paths;
    for (const Frame& f : frames) paths.push_back(scene_dir + "/" + f.image);
    if (!negatives.empty()) {
        std::ifstream list(negatives + "/images.txt");
        if (!list) {
            *error = negatives + "/images.txt cannot be read";
            return false;
        }
        for (std::string name; std::getline(list, name);)
            if (!name.empty()) paths.push_back(negatives + "/" + name);
    }
    out->clear();
    std::vector<Detection> dets;
    for (const std::string& p : paths) {
        cv::Mat grey = cv::imread(p, cv::IMREAD_GRAYSCALE);
        if (grey.empty()) {
            *error = p + " cannot be read";
            return false;
        }
        if (!det->Detect(grey, &dets)) {
            *error = det->Name() + " failed on " + p;
            return false;
        }
        // One entry per path keeps the indices aligned: photograph j, blank lines not counted, is
        // at frames.size() + j.
        out->push_back(dets);
    }
    return true;
}

}  // namespace harness
}  // namespace orbel
