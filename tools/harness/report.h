// The harness's outputs: a table of figures per detector (CSV and
// Markdown), the confusion between poses, and precision-recall plots.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/harness/evaluate.h"
#include "tools/harness/sequences.h"

namespace orbel {
namespace harness {

struct ReportRow {
    std::string detector;
    int pose = 0;
    uint32_t orientations = 0;
    Counts counts;  // on the scene set
    std::vector<CurvePoint> curve;
    double average_precision = 0;
    int negative_frames = 0;  // held-out photographs without hands
    int negative_false_pos = 0;
    double negative_megapixels = 0;
    // Mean score of the hits, of the scenes' false positives and of the
    // photographs' ones: with the cascade backend the windows per grouped
    // box, with the engine the merged score, so how models of different
    // poses weigh against each other.
    double hit_score = 0, false_pos_score = 0, negative_score = 0;
};

bool WriteTableCsv(const std::string& path, const std::vector<ReportRow>& rows);
bool WriteTableMarkdown(const std::string& path, const std::vector<ReportRow>& rows);
// Rows: detector; columns: the truth pose a false positive lay on.
bool WriteConfusionCsv(const std::string& path, const std::vector<ReportRow>& rows);
// Tracking figures: one row per detector over its rendered sequences.
struct SequenceRow {
    std::string detector;
    int pose = 0;
    SequenceCounts counts;
};
bool WriteSequenceTableCsv(const std::string& path, const std::vector<SequenceRow>& rows);
bool WriteSequenceTableMarkdown(const std::string& path, const std::vector<SequenceRow>& rows);

// One curve per row, recall on x, precision on y; 8-bit BGR.
cv::Mat PlotPrecisionRecall(const std::vector<ReportRow>& rows, cv::Size size);

}  // namespace harness
}  // namespace orbel
