// Scene and negative runs.
#include "tools/harness/runner.h"

#include <fstream>

#include <opencv2/imgcodecs.hpp>

namespace orbel {
namespace harness {

bool EvaluateScenes(Detector* det, const std::string& dir, const std::vector<Frame>& frames,
                    ReportRow* row, std::string* error) {
    std::string dummy;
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
        if (grey.empty()) {
            *error = dir + "/" + f.image + " cannot be read";
            return false;
        }
        if (!det->Detect(grey, &dets)) {
            *error = det->Name() + " failed on " + f.image;
            return false;
        }
        MatchFrame(f.truth, dets, scope, &eval);
    }
    row->detector = det->Name();
    row->pose = det->Pose();
    row->orientations = det->Orientations();
    row->counts = eval.counts;
    row->curve = PrecisionRecall(eval);
    row->average_precision = AveragePrecision(row->curve);
    return true;
}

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
    row->negative_frames = 0;
    row->negative_false_pos = 0;
    row->negative_megapixels = 0;
    while (std::getline(list, name)) {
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
        row->negative_megapixels += grey.total() / 1e6;
    }
    return true;
}

}  // namespace harness
}  // namespace orbel
