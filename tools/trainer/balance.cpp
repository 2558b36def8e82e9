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
    // The last stages move together, by one offset added to their
    // thresholds: the count then changes where the stages agree instead of
    // through the single last stage's margin. Per window of the stages
    // before them: the hand it lies on and the largest offset it passes.
    const int nst = static_cast<int>(model->stages.size());
    const int moved = std::min(std::max(1, opt.stages), nst);
    std::vector<size_t> firsts(nst);
    for (int s = 0, first = 0; s < nst; first += model->stages[s].ntrees, ++s) firsts[s] = first;
    std::vector<double> crit;  // of windows passing every stage before the moved ones
    std::vector<std::vector<double>> sums;
    std::vector<int> hand_of;
    int hands = 0;
    for (int i = 0; i < opt.hands; ++i) {
        if (windows[i].empty()) continue;
        ++hands;
        std::vector<std::vector<uint8_t>> rows;
        ComputeCodes(model->features, model->window, windows[i], opt.threads, &rows);
        for (const auto& row : rows) {
            bool pass = true;
            for (int s = 0; s < nst - moved && pass; ++s)
                pass = StageSum(*model, firsts[s], model->stages[s].ntrees, row.data()) >=
                       model->stages[s].threshold;
            if (!pass) continue;
            std::vector<double> v(moved);
            double c = 1e300;
            for (int j = 0; j < moved; ++j) {
                const int s = nst - moved + j;
                v[j] = StageSum(*model, firsts[s], model->stages[s].ntrees, row.data());
                c = std::min(c, v[j] - model->stages[s].threshold);
            }
            sums.push_back(v);
            crit.push_back(c);
            hand_of.push_back(i);
        }
    }
    if (hands == 0) {
        *error = "no hand rendered";
        return false;
    }
    // Accepted windows per hand and the share of hands with one, for the
    // moved stages' thresholds t.
    auto count = [&](const std::vector<float>& t, double* found) {
        std::vector<char> seen(opt.hands, 0);
        long n = 0;
        for (size_t k = 0; k < sums.size(); ++k) {
            bool pass = true;
            for (int j = 0; j < moved && pass; ++j) pass = sums[k][j] >= t[j];
            if (pass) ++n, seen[hand_of[k]] = 1;
        }
        *found = static_cast<double>(std::count(seen.begin(), seen.end(), 1)) / hands;
        return static_cast<double>(n) / hands;
    };
    std::vector<float> thr(moved);
    for (int j = 0; j < moved; ++j) thr[j] = model->stages[nst - moved + j].threshold;
    result->hands = hands;
    result->threshold_before = result->threshold_after = thr.back();
    result->windows_before = count(thr, &result->found_before);
    result->windows_after = result->windows_before;
    result->found_after = result->found_before;
    result->reached = true;
    if (opt.windows <= 0) return true;
    // The largest offset that keeps at least the wanted count.
    std::vector<double> sorted(crit);
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const long want = static_cast<long>(std::ceil(opt.windows * hands));
    if (sorted.empty()) {
        result->reached = false;
        return true;
    }
    if (want > static_cast<long>(sorted.size())) result->reached = false;
    const double offset = sorted[std::min<size_t>(want, sorted.size()) - 1];
    if (offset < 0 && !opt.lower) {
        result->reached = false;
        return true;
    }
    std::vector<float> t(moved);
    for (int j = 0; j < moved; ++j) {
        const double at = thr[j] + offset;
        t[j] = static_cast<float>(at);
        while (static_cast<double>(t[j]) > at) t[j] = std::nextafter(t[j], -1e30f);
        const int s = nst - moved + j;
        if (model->name == kKeptModel) {
            // Keep the given threshold: the stage's sums move instead.
            const float delta = thr[j] - t[j];
            for (float& v : model->trees[firsts[s] + model->stages[s].ntrees - 1].leaf) v += delta;
        } else {
            model->stages[s].threshold = t[j];
        }
    }
    result->threshold_after = t.back();
    result->windows_after = count(t, &result->found_after);
    return true;
}

}  // namespace trainer
}  // namespace orbel
