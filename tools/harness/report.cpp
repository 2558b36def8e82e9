// Tables and plots.
#include "tools/harness/report.h"

#include <cstdio>
#include <fstream>
#include <set>

#include <opencv2/imgproc.hpp>

namespace orbel {
namespace harness {
namespace {

// Bit k of the mask stands for orientation k, and only bits 0 to 5 are looked at: 37 (binary
// 100101) gives "0 2 5", and 0 gives an empty string. The separator is a space so the list stays
// inside one CSV cell.
std::string OrientationList(uint32_t bits) {
    std::string s;
    for (int k = 0; k < 6; ++k)
        if (bits >> k & 1) s += (s.empty() ? "" : " ") + std::to_string(k);
    return s;
}

// Formats with a fixed number of decimals, so 0.12345 with 3 digits gives "0.123". snprintf bounds
// the text to the buffer, at most 31 characters.
std::string Fixed(double v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
    return buf;
}

// An empty string means that no photographs were run, which keeps that case apart from a measured
// "0.000". The cast prevents integer division: 3 false positives on 40 frames give "0.075".
std::string NegativeFpPerFrame(const ReportRow& r) {
    return r.negative_frames
               ? Fixed(static_cast<double>(r.negative_false_pos) / r.negative_frames, 3)
               : "";
}

std::string NegativeFpPerMpix(const ReportRow& r) {
    return r.negative_megapixels > 0 ? Fixed(r.negative_false_pos / r.negative_megapixels, 3) : "";
}

}  // namespace

// The file is replaced if it exists. Stream errors stick, so the single test at the end also
// covers an insertion that failed in an earlier row.
bool WriteTableCsv(const std::string& path, const std::vector<ReportRow>& rows) {
    std::ofstream f(path);
    if (!f) return false;
    // These 19 names must stay in the same order as the 19 values written per row below; a column
    // added to one needs its counterpart in the other.
    f << "detector,pose,orientations,frames,instances,hits,false_positives,misses,ignored,"
         "recall,precision,fp_per_frame,average_precision,negative_frames,negative_fp_per_frame,"
         "negative_fp_per_megapixel,hit_score,false_pos_score,negative_score\n";
    for (const ReportRow& r : rows) {
        const Counts& c = r.counts;
        f << r.detector << "," << r.pose << "," << OrientationList(r.orientations) << ","
          << c.frames << "," << c.truths << "," << c.hits << "," << c.false_pos << "," << c.misses
          << "," << c.ignored << "," << Fixed(c.Recall(), 4) << "," << Fixed(c.Precision(), 4)
          << "," << Fixed(c.FalsePosPerFrame(), 4) << "," << Fixed(r.average_precision, 4) << ","
          << r.negative_frames << "," << NegativeFpPerFrame(r) << "," << NegativeFpPerMpix(r)
          << "," << Fixed(r.hit_score, 2) << "," << Fixed(r.false_pos_score, 2) << ","
          << Fixed(r.negative_score, 2) << "\n";
    }
    return static_cast<bool>(f);
}

bool WriteTableMarkdown(const std::string& path, const std::vector<ReportRow>& rows) {
    std::ofstream f(path);
    if (!f) return false;
    f << "| detector | pose | orientations | instances | hits | false positives | recall | "
         "precision | FP per frame | AP | FP per frame, no-hand photographs | score per hit | "
         "score per FP (scenes, photographs) |\n";
    // One group of dashes per column, 13 in all; Markdown renderers drop the table layout when
    // this count differs from the heading's.
    f << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const ReportRow& r : rows) {
        const Counts& c = r.counts;
        // Rounds more coarsely than the CSV and leaves out frames, misses and ignored. A row
        // without photographs shows "-" for their rate, while the last cell holds two scores,
        // scenes first and photographs second.
        f << "| " << r.detector << " | " << r.pose << " | " << OrientationList(r.orientations)
          << " | " << c.truths << " | " << c.hits << " | " << c.false_pos << " | "
          << Fixed(c.Recall(), 3) << " | " << Fixed(c.Precision(), 3) << " | "
          << Fixed(c.FalsePosPerFrame(), 3) << " | " << Fixed(r.average_precision, 3) << " | "
          << (r.negative_frames ? NegativeFpPerFrame(r) : "-") << " | " << Fixed(r.hit_score, 1)
          << " | " << Fixed(r.false_pos_score, 1) << ", " << Fixed(r.negative_score, 1) << " |\n";
    }
    return static_cast<bool>(f);
}

bool WriteSequenceTableCsv(const std::string& path, const std::vector<SequenceRow>& rows) {
    std::ofstream f(path);
    if (!f) return false;
    f << "detector,pose,sequences,frames,matched,false_positives,id_switches,uids,matched_rate,"
         "fp_per_frame,switches_per_sequence\n";
    for (const SequenceRow& r : rows) {
        const SequenceCounts& c = r.counts;
        // Raw counts come before the rates derived from them, so a reader can add up rows and
        // recompute the rates.
        f << r.detector << "," << r.pose << "," << c.sequences << "," << c.frames << ","
          << c.matched << "," << c.false_pos << "," << c.id_switches << "," << c.uids << ","
          << Fixed(c.MatchedRate(), 4) << "," << Fixed(c.FalsePosPerFrame(), 4) << ","
          << Fixed(c.SwitchesPerSequence(), 4) << "\n";
    }
    return static_cast<bool>(f);
}

bool WriteSequenceTableMarkdown(const std::string& path, const std::vector<SequenceRow>& rows) {
    std::ofstream f(path);
    if (!f) return false;
    f << "| detector | pose | sequences | frames | boxed | FP per frame | id switches per sequence "
         "| uids per sequence |\n";
    f << "|---|---|---|---|---|---|---|---|\n";
    for (const SequenceRow& r : rows) {
        const SequenceCounts& c = r.counts;
        f << "| " << r.detector << " | " << r.pose << " | " << c.sequences << " | " << c.frames
          << " | " << Fixed(c.MatchedRate(), 3) << " | " << Fixed(c.FalsePosPerFrame(), 3) << " | "
          << Fixed(c.SwitchesPerSequence(), 2) << " | " << Fixed(c.UidsPerSequence(), 2) << " |\n";
    }
    return static_cast<bool>(f);
}

// Needs two passes: the columns are the union of the poses confused in all rows, so they must be
// known before the heading is written. The set also sorts them and removes duplicates.
bool WriteConfusionCsv(const std::string& path, const std::vector<ReportRow>& rows) {
    std::set<int> poses;
    for (const ReportRow& r : rows)
        for (const auto& kv : r.counts.confused) poses.insert(kv.first);
    std::ofstream f(path);
    if (!f) return false;
    f << "detector,pose,background";
    for (int p : poses) f << ",on_" << p;
    f << "\n";
    for (const ReportRow& r : rows) {
        // The background column is what remains of the false positives once those lying on a pose
        // are taken off: with 10 in all, 3 on pose 2 and 1 on pose 5, it is 6.
        int on_poses = 0;
        for (const auto& kv : r.counts.confused) on_poses += kv.second;
        f << r.detector << "," << r.pose << "," << (r.counts.false_pos - on_poses);
        for (int p : poses) {
            // A pose may be a column because of another row only, so a missing entry is written as
            // 0 to keep the columns aligned. The row is const, which is why find is used and not
            // operator[].
            auto it = r.counts.confused.find(p);
            f << "," << (it == r.counts.confused.end() ? 0 : it->second);
        }
        f << "\n";
    }
    return static_cast<bool>(f);
}

cv::Mat PlotPrecisionRecall(const std::vector<ReportRow>& rows, cv::Size size) {
    cv::Mat img(size, CV_8UC3, cv::Scalar(255, 255, 255));
    const int left = 50, right = 180, top = 20, bottom = 40;
    // The floor of 10 keeps the plot area positive for tiny sizes. A 640 x 480 image leaves 410 x
    // 420 pixels between the margins; the wide right one holds the legend.
    const int pw = std::max(10, size.width - left - right),
              ph = std::max(10, size.height - top - bottom);
    // X and Y map the range 0 to 1 to pixels, rounding to the nearest. Image rows grow downwards,
    // so Y flips: at 640 x 480, X(0.5) is 255, Y(1) is 20 and Y(0) is 440.
    auto X = [&](double r) { return left + static_cast<int>(r * pw + 0.5); };
    auto Y = [&](double p) { return top + static_cast<int>((1 - p) * ph + 0.5); };
    for (int i = 0; i <= 10; ++i) {
        cv::Scalar grid(225, 225, 225);
        cv::line(img, {X(i / 10.0), Y(0)}, {X(i / 10.0), Y(1)}, grid);
        cv::line(img, {X(0), Y(i / 10.0)}, {X(1), Y(i / 10.0)}, grid);
        char t[8];
        std::snprintf(t, sizeof(t), "%.1f", i / 10.0);
        cv::putText(img, t, {X(i / 10.0) - 9, Y(0) + 14}, cv::FONT_HERSHEY_PLAIN, 0.8,
                    cv::Scalar(0, 0, 0));
        cv::putText(img, t, {X(0) - 28, Y(i / 10.0) + 4}, cv::FONT_HERSHEY_PLAIN, 0.8,
                    cv::Scalar(0, 0, 0));
    }
    // Drawn after the grid so that the black frame covers the pale lines at 0 and 1.
    cv::rectangle(img, {X(0), Y(1)}, {X(1), Y(0)}, cv::Scalar(0, 0, 0));
    cv::putText(img, "recall", {X(0.45), size.height - 8}, cv::FONT_HERSHEY_PLAIN, 1.0,
                cv::Scalar(0, 0, 0));
    cv::putText(img, "precision", {4, top - 6}, cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(0, 0, 0));
    for (size_t i = 0; i < rows.size(); ++i) {
        // Hues spread over the rows.
        cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(static_cast<double>((i * 37) % 180), 220, 200)), bgr;
        // A one-pixel image converts a single colour. OpenCV stores 8-bit hue as 0 to 179, hence
        // the modulo; 37 shares no factor with 180, so hues repeat only after 180 rows. Row 1 gets
        // 37 and row 5 gets 5.
        cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
        cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
        cv::Scalar col(c[0], c[1], c[2]);
        const std::vector<CurvePoint>& cv_ = rows[i].curve;
        // Starts on the left axis at the first point's precision, so the curve opens with a level
        // stretch up to its first recall. An empty curve draws no line but still gets a legend
        // entry.
        cv::Point prev(X(0), Y(cv_.empty() ? 0 : cv_[0].precision));
        for (const CurvePoint& p : cv_) {
            cv::Point q(X(p.recall), Y(p.precision));
            cv::line(img, prev, q, col, 2, cv::LINE_AA);
            prev = q;
        }
        int ly = top + 14 + static_cast<int>(i) * 16;
        // Entries that would run off the bottom are left out, though their curves are drawn: a
        // height of 480 has room for 28 names.
        if (ly < size.height - 4) {
            cv::line(img, {X(1) + 10, ly - 4}, {X(1) + 28, ly - 4}, col, 2);
            cv::putText(img, rows[i].detector, {X(1) + 32, ly}, cv::FONT_HERSHEY_PLAIN, 0.9,
                        cv::Scalar(0, 0, 0));
        }
    }
    return img;
}

}  // namespace harness
}  // namespace orbel
