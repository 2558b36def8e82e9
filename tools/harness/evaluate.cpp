// Matching, counting and precision-recall curves.
#include "tools/harness/evaluate.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace orbel {
namespace harness {
namespace {

// Loads a scene folder into frames with ground truth and turns detections on them into counts and
// curves. ReadSceneSet parses the two files, using ParseTruthLine for each instance. MatchFrame is
// then called once per frame and adds to a shared Evaluation, with Overlap deciding which boxes
// belong together. PrecisionRecall reads the scores gathered there and AveragePrecision reduces
// its curve to one number. Build the curve after the last frame, because recall divides by the
// total of truths.
bool ParseTruthLine(const std::string& line, std::string* image, Truth* t) {
    std::stringstream ss(line);
    std::string field;
    std::vector<std::string> f;
    while (std::getline(ss, field, ',')) f.push_back(field);
    // Fields are image, x, y, width, height, pose and orientation; further ones are ignored.
    if (f.size() < 7 || f[0].empty()) return false;
    double v[6];
    for (int i = 0; i < 6; ++i) {
        char* end = nullptr;
        v[i] = std::strtod(f[i + 1].c_str(), &end);
        // Rejects an empty field, trailing text such as "12px", and the "nan" and "inf" that
        // strtod accepts.
        if (end == f[i + 1].c_str() || *end || !std::isfinite(v[i])) return false;
    }
    if (v[2] <= 0 || v[3] <= 0 || v[4] != std::floor(v[4]) || v[5] != std::floor(v[5]) ||
        v[5] < 0 || v[5] > 5)
        return false;
    *image = f[0];
    t->box = cv::Rect2f(static_cast<float>(v[0]), static_cast<float>(v[1]),
                        static_cast<float>(v[2]), static_cast<float>(v[3]));
    t->pose = static_cast<int>(v[4]);
    t->orientation = static_cast<int>(v[5]);
    return true;
}

}  // namespace

bool ReadSceneSet(const std::string& dir, std::vector<Frame>* frames, std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    if (!frames) {
        *error = "no output";
        return false;
    }
    std::ifstream list(dir + "/images.txt");
    if (!list) {
        *error = dir + "/images.txt cannot be read";
        return false;
    }
    std::vector<Frame> out;
    // Maps a name to its position in out; positions stay valid while the vector grows, where
    // pointers would not.
    std::unordered_map<std::string, size_t> index;
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // A repeated name keeps its first position, so no image is evaluated twice.
        if (index.count(line)) continue;
        index[line] = out.size();
        Frame f;
        f.image = line;
        out.push_back(f);
    }
    std::ifstream truth(dir + "/truth.csv");
    if (!truth) {
        *error = dir + "/truth.csv cannot be read";
        return false;
    }
    int n = 0;
    while (std::getline(truth, line)) {
        // Counts the header and blank lines too, so an error gives the line number an editor
        // shows.
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (n == 1 || line.empty()) continue;  // header
        std::string image;
        Truth t;
        if (!ParseTruthLine(line, &image, &t)) {
            *error = "truth.csv line " + std::to_string(n) + " is malformed";
            return false;
        }
        auto it = index.find(image);
        if (it == index.end()) {
            *error = "truth.csv line " + std::to_string(n) + " names an image not in images.txt";
            return false;
        }
        // Images without a truth line keep an empty list and stay in the set, where detections on
        // them count as false positives.
        out[it->second].truth.push_back(t);
    }
    *frames = std::move(out);
    return true;
}

double Overlap(const cv::Rect2f& a, const cv::Rect2f& b) {
    double ix = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    double iy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // Boxes that merely touch do not overlap. Two 10 x 10 boxes shifted by 5 along x share 50 of
    // 150 pixels, or 0.33, too little for a match.
    if (ix <= 0 || iy <= 0) return 0;
    double inter = ix * iy;
    double uni =
        static_cast<double>(a.width) * a.height + static_cast<double>(b.width) * b.height - inter;
    return uni > 0 ? inter / uni : 0;
}

void MatchFrame(const std::vector<Truth>& truth, const std::vector<Detection>& detections,
                const Scope& scope, Evaluation* eval) {
    if (!eval) return;
    Counts& c = eval->counts;
    ++c.frames;
    std::vector<int> in_scope, other_orientation, other_pose;
    for (int i = 0; i < static_cast<int>(truth.size()); ++i) {
        const Truth& t = truth[i];
        if (t.pose != scope.pose)
            other_pose.push_back(i);
        else if (t.orientation >= 0 && t.orientation < 6 &&
                 (scope.orientations >> t.orientation & 1))
            in_scope.push_back(i);
        else
            other_orientation.push_back(i);
    }
    c.truths += static_cast<int>(in_scope.size());

    std::vector<const Detection*> dets;
    for (const Detection& d : detections)
        if (d.pose == scope.pose) dets.push_back(&d);
    // Higher scores choose first; the stable sort keeps equal scores in the detector's order, so
    // results repeat.
    std::stable_sort(dets.begin(), dets.end(),
                     [](const Detection* a, const Detection* b) { return a->score > b->score; });

    std::vector<char> matched(in_scope.size(), 0);
    for (const Detection* d : dets) {
        int best = -1;
        double best_o = kMinOverlap;
        for (size_t k = 0; k < in_scope.size(); ++k) {
            // A truth can be claimed once. A second detection on it falls through and becomes a
            // false positive, unless it also lies on a don't-care instance.
            if (matched[k]) continue;
            double o = Overlap(d->box, truth[in_scope[k]].box);
            if (o >= best_o) {
                best_o = o;
                best = static_cast<int>(k);
            }
        }
        if (best >= 0) {
            matched[best] = 1;
            ++c.hits;
            eval->scored.push_back({d->score, true});
            continue;
        }
        // These truths are not used up, so several detections on one are all ignored. They stay
        // out of scored too, leaving the curve unaffected.
        bool dont_care = false;
        for (int i : other_orientation)
            if (Overlap(d->box, truth[i].box) >= kMinOverlap) dont_care = true;
        if (dont_care) {
            ++c.ignored;
            continue;
        }
        ++c.false_pos;
        eval->scored.push_back({d->score, false});
        // Names the pose the false positive overlaps most, if any reaches the minimum. It is
        // already in false_pos, so confusions are a subset of that count.
        int conf = -1;
        double conf_o = kMinOverlap;
        for (int i : other_pose) {
            double o = Overlap(d->box, truth[i].box);
            if (o >= conf_o) {
                conf_o = o;
                conf = truth[i].pose;
            }
        }
        if (conf >= 0) ++c.confused[conf];
    }
    for (char m : matched)
        if (!m) ++c.misses;
}

std::vector<CurvePoint> PrecisionRecall(const Evaluation& eval) {
    std::vector<Scored> s = eval.scored;
    std::stable_sort(s.begin(), s.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<CurvePoint> curve;
    const int truths = eval.counts.truths;
    int tp = 0, fp = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        (s[i].hit ? tp : fp)++;
        // Equal scores cannot be separated by a threshold, so a point is made only after the last
        // of them. With 4 truths, a hit at 0.9 and a hit and a false positive at 0.7 give recall
        // 0.25, precision 1, then recall 0.5, precision 0.67.
        if (i + 1 < s.size() && s[i + 1].score == s[i].score) continue;
        curve.push_back({s[i].score, truths ? static_cast<double>(tp) / truths : 0.0,
                         static_cast<double>(tp) / (tp + fp)});
    }
    return curve;
}

double AveragePrecision(const std::vector<CurvePoint>& curve) {
    // Expects the points in order of rising recall; an empty curve gives 0. Recalls 0.25, 0.25,
    // 0.5, 0.75 with precisions 1, 0.5, 0.67, 0.75 sum to 0.25 + 0 + 0.1875 + 0.1875 = 0.625, the
    // 0.67 being lifted to 0.75.
    double ap = 0, prev_recall = 0;
    for (size_t i = 0; i < curve.size(); ++i) {
        // Best precision at this recall or any higher one.
        double p = 0;
        for (size_t j = i; j < curve.size(); ++j) p = std::max(p, curve[j].precision);
        ap += (curve[i].recall - prev_recall) * p;
        prev_recall = curve[i].recall;
    }
    return ap;
}

}  // namespace harness
}  // namespace orbel
