// Brute-force references and fixtures for the labelling tests: a BFS
// labeller over an explicit join rule, partition comparison, image makers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace ref {

// An image of w x h pixels in rows `stride` apart; the padding holds junk
// that the labellers must neither read as foreground nor overwrite.
template <typename T>
struct Image {
    int w = 0, h = 0, stride = 0;
    std::vector<T> px;
    Image() = default;
    Image(int w_, int h_, int stride_, T pad = T(0))
        : w(w_), h(h_), stride(stride_ < w_ ? w_ : stride_), px(size_t(stride) * h_, pad) {}
    T& at(int x, int y) { return px[size_t(y) * stride + x]; }
    T at(int x, int y) const { return px[size_t(y) * stride + x]; }
};

struct Box {
    int x0, y0, x1, y1;
};

// BFS labelling of the area. `fg(x, y)` says whether a pixel is foreground;
// `join(p, q)` whether the later pixel p joins its earlier 8-neighbour q
// (the labellers look back to W, NW, N and NE, so every edge is tested once
// from its later end). Regions outside [min, max] become 0; the rest are
// numbered in raster order of their first pixel.
template <typename Fg, typename Join>
std::vector<int32_t> Bfs(int w, int h, Box b, Fg fg, Join join, uint32_t min_size,
                         uint32_t max_size, int* count) {
    int aw = b.x1 - b.x0 + 1, ah = b.y1 - b.y0 + 1;
    std::vector<int32_t> comp(size_t(aw) * ah, -1), out(size_t(aw) * ah, 0);
    auto in = [&](int x, int y) { return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1; };
    auto idx = [&](int x, int y) { return size_t(y - b.y0) * aw + (x - b.x0); };
    auto later = [](int x1, int y1, int x2, int y2) { return y1 > y2 || (y1 == y2 && x1 > x2); };
    int n = 0;
    std::vector<std::vector<size_t>> members;
    for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) {
            if (!fg(x, y) || comp[idx(x, y)] >= 0) continue;
            std::deque<std::pair<int, int>> q{{x, y}};
            comp[idx(x, y)] = n;
            members.emplace_back();
            while (!q.empty()) {
                auto [cx, cy] = q.front();
                q.pop_front();
                members[n].push_back(idx(cx, cy));
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        int nx = cx + dx, ny = cy + dy;
                        if ((dx == 0 && dy == 0) || !in(nx, ny) || !fg(nx, ny)) continue;
                        bool j =
                            later(cx, cy, nx, ny) ? join(cx, cy, nx, ny) : join(nx, ny, cx, cy);
                        if (!j || comp[idx(nx, ny)] >= 0) continue;
                        comp[idx(nx, ny)] = n;
                        q.push_back({nx, ny});
                    }
            }
            ++n;
        }
    int next = 1;
    for (auto& m : members) {
        if (m.size() < min_size || m.size() > max_size) continue;
        for (size_t i : m) out[i] = next;
        ++next;
    }
    *count = next - 1;
    return out;
}

// Binary reference: foreground is exactly 1.
template <typename T>
std::vector<int32_t> BfsBinary(const Image<T>& im, Box b, uint32_t min_size, uint32_t max_size,
                               int* count) {
    return Bfs(
        im.w, im.h, b, [&](int x, int y) { return im.at(x, y) == 1; },
        [](int, int, int, int) { return true; }, min_size, max_size, count);
}

// Conditional reference: foreground non-zero, p joins q when |q - p| < thr(p).
template <typename T, typename Thr>
std::vector<int32_t> BfsCond(const Image<T>& im, Box b, Thr thr, uint32_t min_size,
                             uint32_t max_size, int* count) {
    return Bfs(
        im.w, im.h, b, [&](int x, int y) { return im.at(x, y) != 0; },
        [&](int px, int py, int qx, int qy) {
            int v = im.at(px, py), u = im.at(qx, qy);
            return std::abs(u - v) < thr(v);
        },
        min_size, max_size, count);
}

// The area of a label image as a dense vector.
inline std::vector<int32_t> Crop(const Image<int32_t>& lab, Box b) {
    std::vector<int32_t> v;
    for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) v.push_back(lab.at(x, y));
    return v;
}

// True when two labellings describe the same partition (0 = background in
// both, and the non-zero labels correspond one to one).
inline bool SamePartition(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    if (a.size() != b.size()) return false;
    std::map<int32_t, int32_t> ab, ba;
    for (size_t i = 0; i < a.size(); ++i) {
        if ((a[i] == 0) != (b[i] == 0)) return false;
        if (a[i] == 0) continue;
        auto ia = ab.emplace(a[i], b[i]).first;
        auto ib = ba.emplace(b[i], a[i]).first;
        if (ia->second != b[i] || ib->second != a[i]) return false;
    }
    return true;
}

// Random 0/1 image with roughly the given density of ones, as blobs: white
// noise blurred and thresholded, so regions are of all sizes.
inline cv::Mat RandomBlobs(int w, int h, double density, uint32_t seed, double sigma = 1.2) {
    cv::RNG rng(seed);
    cv::Mat noise(h, w, CV_32F);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    if (sigma > 0) cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
    cv::Mat sorted = noise.reshape(1, 1).clone();
    cv::sort(sorted, sorted, cv::SORT_ASCENDING);
    float t = sorted.at<float>(0, int((1.0 - density) * (sorted.cols - 1)));
    cv::Mat bin = noise > t;
    bin /= 255;
    return bin;
}

}  // namespace ref
