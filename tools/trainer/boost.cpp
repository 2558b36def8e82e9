// Categories of samples and the regression-tree fit of Gentle AdaBoost.
#include "tools/trainer/boost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "cascade/lbp_evaluator.h"

namespace orbel {
namespace trainer {

void ParallelFor(int n, int threads, const std::function<void(int)>& body) {
    if (threads <= 1 || n <= 1) {
        for (int i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    const int k = std::min(threads, n);
    for (int t = 0; t < k; ++t)
        pool.emplace_back([&] {
            for (int i = next++; i < n; i = next++) body(i);
        });
    for (auto& th : pool) th.join();
}

bool ComputeCodes(const std::vector<cv::Rect>& features, cv::Size window,
                  const std::vector<cv::Mat>& images, int threads,
                  std::vector<std::vector<uint8_t>>* rows) {
    for (const cv::Mat& m : images)
        if (m.size() != window || m.type() != CV_8UC1) return false;
    rows->assign(images.size(), {});
    const int chunks = std::max(1, threads) * 4;
    const int n = static_cast<int>(images.size());
    ParallelFor(chunks, threads, [&](int c) {
        LBPEvaluator ev;
        ev.windowSize = window;
        for (const cv::Rect& r : features)
            ev.features->push_back(LBPEvaluator::Feature(r.x, r.y, r.width, r.height));
        ev.featuresPtr = &(*ev.features)[0];
        const int nf = static_cast<int>(features.size());
        for (int i = c * n / chunks; i < (c + 1) * n / chunks; ++i) {
            std::vector<uint8_t>& row = (*rows)[i];
            row.resize(features.size());
            if (!ev.setImage(images[i], window) || !ev.setWindow(cv::Point(0, 0))) continue;
            for (int f = 0; f < nf; ++f) row[f] = static_cast<uint8_t>(ev.calcCat(f));
        }
    });
    return true;
}

namespace {

struct Split {
    double gain = -1;
    int feature = -1;
    uint32_t subset[kSubsetWords] = {};
};

// Codes sorted by their weighted mean label, each mean pulled toward the
// node's mean by `prior` of weight: a code seen a few times only stays near
// the middle instead of deciding the subset (the exact order overfits rare
// codes badly on crops the trees have not seen).
void OrderCodes(const double* w, const double* wy, double prior, int* order) {
    double W = 0, WY = 0;
    for (int c = 0; c < 256; ++c) {
        W += w[c];
        WY += wy[c];
    }
    const double centre = W > 0 ? WY / W : 0.0;
    double mean[256];
    for (int c = 0; c < 256; ++c) {
        order[c] = c;
        mean[c] = (wy[c] + prior * centre) / (w[c] + prior + 1e-300);
    }
    std::stable_sort(order, order + 256, [&](int a, int b) { return mean[a] < mean[b]; });
}

// The per-code sums with the one-bit neighbours added at weight a.
void PoolNeighbours(const double* v, double a, double* out) {
    for (int c = 0; c < 256; ++c) {
        double n = 0;
        for (int b = 0; b < 8; ++b) n += v[c ^ (1 << b)];
        out[c] = v[c] + a * n;
    }
}

// Codes ordered by their (pooled, shrunk) mean label.
void OrderPooled(const double* w, const double* wy, double prior, double a, int* order) {
    if (a <= 0) {
        OrderCodes(w, wy, prior, order);
        return;
    }
    double pw[256], pwy[256];
    PoolNeighbours(w, a, pw);
    PoolNeighbours(wy, a, pwy);
    OrderCodes(pw, pwy, prior * (1.0 + 8.0 * a), order);
}

// Least-squares gain of the first `cut` codes of `order` against the rest.
double CutGain(const double* w, const double* wy, const int* order, int cut) {
    double W = 0, WY = 0, wl = 0, wyl = 0;
    for (int c = 0; c < 256; ++c) {
        W += w[c];
        WY += wy[c];
    }
    for (int k = 0; k < cut; ++k) {
        wl += w[order[k]];
        wyl += wy[order[k]];
    }
    const double wr = W - wl, wyr = WY - wyl;
    if (W <= 0) return 0;
    double g = -WY * WY / W;
    if (wl > 0) g += wyl * wyl / wl;
    if (wr > 0) g += wyr * wyr / wr;
    return g;
}

// The best prefix of `order` for least squares: the cut (codes before it go
// left) and its gain; cut 256 and gain 0 when no cut helps.
int BestCut(const double* w, const double* wy, const int* order, double* gain) {
    double W = 0, WY = 0;
    for (int c = 0; c < 256; ++c) {
        W += w[c];
        WY += wy[c];
    }
    const double base = W > 0 ? WY * WY / W : 0;
    double wl = 0, wyl = 0, best = -1;
    int cut = 256;
    for (int k = 0; k < 255; ++k) {
        wl += w[order[k]];
        wyl += wy[order[k]];
        const double wr = W - wl, wyr = WY - wyl;
        if (wl <= 0 || wr <= 0) continue;
        const double g = wyl * wyl / wl + wyr * wyr / wr - base;
        if (g > best) {
            best = g;
            cut = k + 1;
        }
    }
    if (best < 0) {
        *gain = 0;
        return 256;  // all one way
    }
    *gain = best;
    return cut;
}

// Best subset of one feature for the samples in idx (see FitParams).
Split BestSplit(const StageSamples& s, int f, const std::vector<int>& idx, const FitParams& p) {
    double w[256] = {}, wy[256] = {};
    double wh[2][256] = {}, wyh[2][256] = {};
    const uint8_t* col = &s.codes[static_cast<size_t>(f) * s.count];
    for (int i : idx) {
        const int c = col[i];
        const double sw = s.weight[i], swy = s.weight[i] * s.label[i];
        w[c] += sw;
        wy[c] += swy;
        if (p.honest) {
            wh[i & 1][c] += sw;
            wyh[i & 1][c] += swy;
        }
    }
    double W = 0;
    for (int c = 0; c < 256; ++c) W += w[c];
    const double per_sample = idx.empty() ? 0.0 : W / static_cast<double>(idx.size());
    int order[256];
    OrderPooled(w, wy, p.prior * per_sample, p.neighbours, order);
    Split best;
    best.feature = f;
    const int cut = BestCut(w, wy, order, &best.gain);
    for (int k = 0; k < cut; ++k) best.subset[order[k] >> 5] |= 1u << (order[k] & 31);
    if (p.honest) {
        // Each half's subset scored on the other half; the half has about
        // half the samples, so its prior is half as heavy in weight.
        double honest = 0;
        for (int h = 0; h < 2; ++h) {
            int oh[256];
            OrderPooled(wh[h], wyh[h], 0.5 * p.prior * per_sample, p.neighbours, oh);
            double g;
            const int ch = BestCut(wh[h], wyh[h], oh, &g);
            honest += CutGain(wh[h ^ 1], wyh[h ^ 1], oh, ch);
        }
        best.gain = honest;
    }
    return best;
}

}  // namespace

Tree FitTree(const StageSamples& s, FeatureBudget* b, std::mt19937_64* rng, int threads,
             const FitParams& params) {
    Tree t;
    std::vector<std::vector<int>> at(kTreeNodes);
    at[0].resize(s.count);
    for (int i = 0; i < s.count; ++i) at[0][i] = i;
    const int nf = static_cast<int>(b->used.size());
    std::vector<int> used_list, unused_list;
    for (int f = 0; f < nf; ++f) (b->used[f] ? used_list : unused_list).push_back(f);
    std::vector<std::vector<int>> leaf_samples(kTreeLeaves);

    for (int n = 0; n < kTreeNodes; ++n) {
        const int need = b->target - b->used_count;
        const int left_nodes = std::max(1, b->nodes_left);
        // Forced: every remaining node must bring a new feature. Closed: the
        // list is full. Otherwise both kinds compete, new ones favoured by
        // how short the list still is.
        const bool allow_new = need > 0 && !unused_list.empty();
        const bool allow_used = need < left_nodes && !used_list.empty();
        std::vector<int> pool_new, pool_used;
        auto draw = [&](std::vector<int>& from, int k, std::vector<int>* to) {
            if (static_cast<int>(from.size()) <= k) {
                *to = from;
                return;
            }
            for (int i = 0; i < k; ++i) {
                std::uniform_int_distribution<size_t> u(i, from.size() - 1);
                std::swap(from[i], from[u(*rng)]);
            }
            to->assign(from.begin(), from.begin() + k);
        };
        if (allow_new) draw(unused_list, b->pool_new, &pool_new);
        if (allow_used) draw(used_list, b->pool_used, &pool_used);
        std::vector<int> cand = pool_new;
        cand.insert(cand.end(), pool_used.begin(), pool_used.end());
        std::vector<Split> res(cand.size());
        if (!at[n].empty() && !cand.empty()) {
            const int m = static_cast<int>(cand.size());
            const int chunks = std::max(1, threads) * 4;
            ParallelFor(chunks, threads, [&](int c) {
                for (int i = c * m / chunks; i < (c + 1) * m / chunks; ++i)
                    res[i] = BestSplit(s, cand[i], at[n], params);
            });
        }
        // New features win ties and near-ties while the list is short.
        const double favour =
            allow_used ? std::min(0.5, static_cast<double>(need) / left_nodes) : 0.0;
        int best_new = -1, best_used = -1;
        for (size_t i = 0; i < cand.size(); ++i) {
            int& slot = i < pool_new.size() ? best_new : best_used;
            if (slot < 0 || res[i].gain > res[slot].gain) slot = static_cast<int>(i);
        }
        int pick;
        if (at[n].empty() || cand.empty()) {
            // No samples reach the node: any feature the budget allows, all left.
            const int f = allow_new ? unused_list[0] : used_list[0];
            res.assign(1, Split());
            res[0].feature = f;
            for (uint32_t& w : res[0].subset) w = 0xFFFFFFFFu;
            pick = 0;
        } else if (best_used < 0) {
            pick = best_new;
        } else if (best_new < 0) {
            pick = best_used;
        } else {
            const double g_used = res[best_used].gain;
            pick = res[best_new].gain >= g_used - favour * std::fabs(g_used) ? best_new : best_used;
        }
        const Split& sp = res[pick];
        t.feature[n] = sp.feature;
        std::copy(sp.subset, sp.subset + kSubsetWords, t.subset[n]);
        if (!b->used[sp.feature]) {
            b->used[sp.feature] = 1;
            ++b->used_count;
            used_list.push_back(sp.feature);
            unused_list.erase(std::find(unused_list.begin(), unused_list.end(), sp.feature));
        }
        --b->nodes_left;
        // Route the node's samples.
        const uint8_t* col = &s.codes[static_cast<size_t>(sp.feature) * s.count];
        for (int i : at[n]) {
            const int c = col[i];
            const bool left = (sp.subset[c >> 5] >> (c & 31)) & 1u;
            const int next = left ? kTreeLeft[n] : kTreeRight[n];
            if (next > 0)
                at[next].push_back(i);
            else
                leaf_samples[-next].push_back(i);
        }
    }
    // Leaves: weighted mean label, shrunk toward 0 like the code order; an
    // empty leaf takes its sibling's mean.
    double total = 0;
    for (double w : s.weight) total += w;
    const double prior = params.prior * total / std::max(1, s.count);
    for (int l = 0; l < kTreeLeaves; ++l) {
        double w = 0, wy = 0;
        for (int i : leaf_samples[l]) {
            w += s.weight[i];
            wy += s.weight[i] * s.label[i];
        }
        if (w <= 0) {
            for (int i : leaf_samples[l ^ 1]) {
                w += s.weight[i];
                wy += s.weight[i] * s.label[i];
            }
        }
        t.leaf[l] = w > 0 ? static_cast<float>(params.shrink * wy / (w + prior)) : 0.0f;
    }
    return t;
}

void SampleLeaves(const Tree& t, const StageSamples& s, std::vector<int>* leaf_of_sample) {
    leaf_of_sample->resize(s.count);
    for (int i = 0; i < s.count; ++i)
        (*leaf_of_sample)[i] = TreeLeaf(t, [&](int f) { return s.Code(f, i); });
}

}  // namespace trainer
}  // namespace orbel
