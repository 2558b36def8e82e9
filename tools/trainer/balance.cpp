#include "tools/trainer/balance.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tools/handrender/compose.h"
#include "tools/handrender/generate.h"
#include "tools/handrender/poses.h"
#include "tools/trainer/boost.h"
#include "tools/trainer/train.h"

namespace orbel {
namespace trainer {
namespace {

double StageSum(const Model& m, size_t first, int ntrees, const uint8_t* row) {
    double sum = 0;
    for (int k = 0; k < ntrees; ++k) {
        const Tree& t = m.trees[first + k];
        sum += t.leaf[TreeLeaf(t, [&](int f) { return row[f]; })];
    }
    return sum;
}

double IoU(const cv::Rect2f& a, const cv::Rect2f& b) {
    const double i = (a & b).area();
    const double u = a.area() + b.area() - i;
    return u > 0 ? i / u : 0;
}

// The windows of every level of the runtime's grid that overlap the box by
// at least half, cut at the model's window size.
void WindowsOnBox(const cv::Mat& frame, const cv::Rect2f& box, cv::Size window,
                  std::vector<cv::Mat>* out) {
    for (double sc = 1.0;; sc *= 1.2) {
        const cv::Size ls(cvRound(frame.cols / sc), cvRound(frame.rows / sc));
        if (ls.width < window.width || ls.height < window.height) break;
        const double wf = window.width * sc, hf = window.height * sc;
        if (wf > 2 * box.width || hf > 2 * box.height) break;
        if (2 * wf < box.width && 2 * hf < box.height) continue;
        cv::Mat level;
        cv::resize(frame, level, ls, 0, 0, cv::INTER_NEAREST);
        const int step = sc > 2.0 ? 1 : 2;
        for (int y = 0; y + window.height <= level.rows; y += step)
            for (int x = 0; x + window.width <= level.cols; x += step) {
                const cv::Rect2f r(static_cast<float>(x * sc), static_cast<float>(y * sc),
                                   static_cast<float>(wf), static_cast<float>(hf));
                if (IoU(r, box) >= 0.5) out->push_back(level(cv::Rect(x, y, window.width,
                                                                        window.height)).clone());
            }
    }
}

}  // namespace

bool BalanceModel(const BalanceOptions& opt, Model* model, BalanceResult* result,
                  std::string* error) {
    const handrender::ModelInfo* info = handrender::FindModel(model->name.c_str());
    if (!info || model->stages.empty() || opt.hands <= 0 || !(opt.windows >= 0)) {
        *error = "no model or nothing to measure";
        return false;
    }
    const handrender::PhotoList list = handrender::ListPhotos(opt.photos);
    handrender::Backgrounds bg(list.train, 0.3f);
    // Hands three times the window, so that several pyramid levels see them
    // at the step the runtime uses for large hands.
    const uint64_t seed = opt.seed * 2654435761ull + 4243;
    std::vector<std::vector<cv::Mat>> windows(opt.hands);
    ParallelFor(opt.hands, opt.threads, [&](int i) {
        handrender::Crop c;
        if (handrender::MakeCrop(*info, seed, i, 3, &bg, &c, 0.65f) && !c.frame.empty())
            WindowsOnBox(c.frame, c.pose_box, model->window, &windows[i]);
    });
    // Per window: the hand it lies on, whether it passes every stage but the
    // last, and its last stage's sum.
    const size_t last_first = model->trees.size() - model->stages.back().ntrees;
    const int last = static_cast<int>(model->stages.size()) - 1;
    std::vector<double> sums;  // of windows passing every stage but the last
    std::vector<int> hand_of;
    int hands = 0;
    for (int i = 0; i < opt.hands; ++i) {
        if (windows[i].empty()) continue;
        ++hands;
        std::vector<std::vector<uint8_t>> rows;
        ComputeCodes(model->features, model->window, windows[i], opt.threads, &rows);
        for (const auto& row : rows) {
            size_t first = 0;
            bool pass = true;
            for (int s = 0; s < last && pass; ++s) {
                pass = StageSum(*model, first, model->stages[s].ntrees, row.data()) >=
                       model->stages[s].threshold;
                first += model->stages[s].ntrees;
            }
            if (!pass) continue;
            sums.push_back(StageSum(*model, last_first, model->stages.back().ntrees, row.data()));
            hand_of.push_back(i);
        }
    }
    if (hands == 0) {
        *error = "no hand rendered";
        return false;
    }
    const bool kept = model->name == kKeptModel;
    // The threshold in effect: the kept model's moved leaves count as a
    // moved threshold.
    auto count = [&](double t, double* found) {
        std::vector<char> seen(opt.hands, 0);
        long n = 0;
        for (size_t k = 0; k < sums.size(); ++k)
            if (sums[k] >= t) ++n, seen[hand_of[k]] = 1;
        *found = static_cast<double>(std::count(seen.begin(), seen.end(), 1)) / hands;
        return static_cast<double>(n) / hands;
    };
    const float thr = model->stages.back().threshold;
    result->hands = hands;
    result->threshold_before = result->threshold_after = thr;
    result->windows_before = count(thr, &result->found_before);
    result->windows_after = result->windows_before;
    result->found_after = result->found_before;
    result->reached = true;
    if (opt.windows <= 0) return true;
    // The highest threshold that keeps at least the wanted count.
    std::vector<double> sorted(sums);
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const long want = static_cast<long>(std::ceil(opt.windows * hands));
    double at;
    if (want > static_cast<long>(sorted.size())) {
        result->reached = false;
        at = sorted.empty() ? thr : sorted.back();
    } else {
        at = sorted[want - 1];
    }
    float t = static_cast<float>(at);
    while (static_cast<double>(t) > at) t = std::nextafter(t, -1e30f);
    if (kept) {
        // Keep the given threshold: the sums move by the difference.
        const float delta = thr - t;
        for (float& v : model->trees.back().leaf) v += delta;
    } else {
        model->stages.back().threshold = t;
    }
    result->threshold_after = t;
    result->windows_after = count(t, &result->found_after);
    return true;
}

}  // namespace trainer
}  // namespace orbel
