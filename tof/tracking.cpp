/*
 * Carries fingertip identities from the previous frame into the current one. Hallik_TrackFingers
 * scores each previous and current pair by predicted distance, lets the assignment choose pairs,
 * and copies uid, motion and depth history across. Previous tips left over go to Hallik_FingerBMA,
 * which searches the match planes and appends a moved copy if BMAPostCheck finds the match
 * distinct enough. New uids are handed out last, when it is known which current tips inherited
 * one. The work buffers live in tof_state and are reused between frames.
 */
#include "tof/tracking.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tof/state.h"
#include "toolkit/algebra/rotation.h"
#include "toolkit/filters/assignment.h"

namespace orbel {

namespace {

// Sized for the most fingertips a frame can hold, so the buffers never need to grow.
constexpr int32_t kMatrixSide = kTofMaxFingers;  // 64 x 64
constexpr float kSearchScore = 0.4f;             // lost tips sought above it
// The factor compounds and so limits how long a lost tip survives. A score of 1.0 falls through
// 0.8, 0.64, 0.512 and 0.41 to 0.33, which is below kSearchScore, so the search stops after five
// restorations in a row.
constexpr float kRestoredScore = 0.8f;           // factor on a restored tip's score

template <typename T>
Morva_Error Ensure(T** buffer, size_t n) {
    if (!*buffer) *buffer = static_cast<T*>(std::calloc(n, sizeof(T)));
    return *buffer ? MORVA_OK : Morva_SystemError(errno);
}

}  // namespace

// Averages the absolute differences at nine positions, the found shift and its neighbours 10
// pixels away. A uniform area costs about the same everywhere and gives a spread near 0, while
// means from 12 to 70 give 58. The block must lie inside the reference plane, as only target
// coordinates are tested here.
float BMAPostCheck(const Morva_BmaSetup* job, const float shift[2]) {
    // The shift is relative to the prior and the sum is cut to whole pixels: 1.6 on a prior of 4
    // gives 5.
    const int32_t sx = int32_t(shift[0] + job->prior_x), sy = int32_t(shift[1] + job->prior_y);
    float lo = std::numeric_limits<float>::max(), hi = -1;
    for (int32_t oy = -10; oy <= 10; oy += 10) {
        for (int32_t ox = -10; ox <= 10; ox += 10) {
            uint64_t sum = 0, count = 0;
            for (int32_t y = job->block.y0; y <= job->block.y1; ++y) {
                const int32_t ty = y + sy + oy;
                if (ty <= 0 || ty >= job->height) continue;
                for (int32_t x = job->block.x0; x <= job->block.x1; ++x) {
                    const int32_t tx = x + sx + ox;
                    if (tx <= 0 || tx >= job->width) continue;
                    const int32_t r = job->reference[size_t(y) * size_t(job->width) + size_t(x)];
                    const int32_t t = job->target[size_t(ty) * size_t(job->width) + size_t(tx)];
                    sum += uint64_t(std::abs(r - t));
                    ++count;
                }
            }
            // A position without pixels says nothing about the landscape.
            if (count == 0) continue;
            const float mean = float(double(sum) / double(count));
            lo = std::min(lo, mean);
            hi = std::max(hi, mean);
        }
    }
    // Means cannot be negative, so hi is still -1 only if no position had a pixel.
    return hi < 0 ? 0 : hi - lo;
}

void Hallik_FingerBMA(const TofFinger* f, const TofFrame* previous, TofFrame* current) {
    const int32_t w = previous->width, h = previous->height;
    // The tip is expected to repeat its last motion; if that takes it out of the image, it is
    // given up.
    const int32_t px = f->tip_x + f->motion_x, py = f->tip_y + f->motion_y;
    if (px < 0 || py < 0 || px >= w || py >= h) return;
    if (current->width != w || current->height != h) return;
    // The block is the bounding box of the outline samples, which include the tip, so it covers
    // the finger's shape and not just its end.
    Morva_Rect block = {f->side[0].x, f->side[0].y, f->side[0].x, f->side[0].y};
    for (const Morva_Point& s : f->side) {
        block.x0 = std::min(block.x0, s.x);
        block.y0 = std::min(block.y0, s.y);
        block.x1 = std::max(block.x1, s.x);
        block.y1 = std::max(block.y1, s.y);
    }
    const float ppmm =
        f->tip_depth > 0 ? 1.0f / Morva_PixelSizeAtDistancef(f->tip_depth, previous->calibration.K)
                         : 1.0f;
    // Five millimetres around the finger, at least one pixel. At 2.5 mm per pixel that is 2
    // pixels.
    const int32_t margin = std::max(int32_t(std::lround(5 * ppmm)), 1);
    // Keeps the block inside the reference plane, which BMAPostCheck reads without a test.
    block.x0 = std::clamp(block.x0 - margin, 0, w - 1);
    block.y0 = std::clamp(block.y0 - margin, 0, h - 1);
    block.x1 = std::clamp(block.x1 + margin, 0, w - 1);
    block.y1 = std::clamp(block.y1 + margin, 0, h - 1);
    Morva_BmaSetup job = {};
    job.block = block;
    job.left = float(block.x0);
    job.top = float(block.y0);
    job.right = float(block.x1);
    job.bottom = float(block.y1);
    job.prior_x = float(f->motion_x);
    job.prior_y = float(f->motion_y);
    job.step = 1;
    job.aspect = 1;
    job.width = w;
    job.height = h;
    job.reference = previous->match_image;
    job.target = current->match_image;
    // The search starts at zero because the prior already carries the last motion; the result is a
    // correction to it.
    float params[3] = {0, 0, 0};
    const int32_t bw = block.x1 - block.x0 + 1, bh = block.y1 - block.y0 + 1;
    // A tenth of motion plus block size, at least 2 pixels: motion 4 with a 30 pixel block gives
    // 3.4.
    const float steps[3] = {std::max(0.1f * float(f->motion_x + bw), 2.0f),
                            std::max(0.1f * float(f->motion_y + bh), 2.0f), 0};
    float cost = 0;
    if (Morva_SimplexBMA_Light(params, steps, 2, &cost, &job) < 0) return;
    // The match needs a distinct cost landscape, a free slot and a cost strictly between 0 and 20.
    // The negated form also turns away a NaN cost.
    if (BMAPostCheck(&job, params) < 50 || current->finger_count >= kTofMaxFingers ||
        !(cost > 0 && cost < 20))
        return;
    // The copy keeps uid and depth history. It is written past the counted fingertips and becomes
    // part of the frame only when finger_count is raised, so the return below leaves no result
    // behind.
    TofFinger& r = current->fingers[current->finger_count];
    r = *f;
    const float sx = f->motion_x + params[0], sy = f->motion_y + params[1];
    r.tip_xf += sx;
    r.tip_yf += sy;
    if (!(r.tip_xf >= 0 && r.tip_yf >= 0 && r.tip_xf <= w - 1 && r.tip_yf <= h - 1)) return;
    r.tip_x = int32_t(std::lround(r.tip_xf));
    r.tip_y = int32_t(std::lround(r.tip_yf));
    // Taken from the rounded positions, so that tip plus motion predicts whole pixels in the next
    // frame.
    r.motion_x = r.tip_x - f->tip_x;
    r.motion_y = r.tip_y - f->tip_y;
    for (Morva_Point& b : r.base) {
        b.x = int32_t(b.x + sx);
        b.y = int32_t(b.y + sy);
    }
    for (Morva_Point& s : r.side) {
        s.x += r.motion_x;
        s.y += r.motion_y;
    }
    r.score *= kRestoredScore;
    ++current->finger_count;
}

Morva_Error Hallik_TrackFingers(TofFrame* current, const TofFrame* previous, int32_t* uid_counter) {
    // nc is fixed before restored tips are appended, so the uid loop at the end covers detected
    // tips only; restored ones keep the uid they were copied with.
    const int32_t np = previous->finger_count, nc = current->finger_count;
    bool paired[kTofMaxFingers] = {};
    if (np >= 1 && nc >= 1) {
        Morva_Error rc =
            Ensure(&tof_state.affinity_matrix_global, size_t(kMatrixSide) * kMatrixSide);
        if (rc == MORVA_OK) rc = Ensure(&tof_state.affinities_global, size_t(kMatrixSide));
        if (rc == MORVA_OK) rc = Ensure(&tof_state.indexes_global, size_t(kMatrixSide));
        if (rc != MORVA_OK) return rc;
        float* m = tof_state.affinity_matrix_global;
        std::memset(m, 0, sizeof(float) * size_t(kMatrixSide) * kMatrixSide);
        // The squared gate is a tenth of the image width: 32 pixels, or 1024 squared, at width
        // 320.
        const double gate = double(current->width) / 10 * (double(current->width) / 10);
        // Row p, column c at p * nc + c: the layout the assignment reads.
        for (int32_t p = 0; p < np; ++p) {
            const TofFinger& a = previous->fingers[p];
            for (int32_t c = 0; c < nc; ++c) {
                const TofFinger& b = current->fingers[c];
                const int64_t dx = int64_t(a.tip_x) + a.motion_x - b.tip_x;
                const int64_t dy = int64_t(a.tip_y) + a.motion_y - b.tip_y;
                // The floor of 1 avoids dividing by zero on an exact prediction and caps the
                // affinity at 1. A tip 10 pixels off scores 0.01.
                const int64_t d2 = std::max<int64_t>(dx * dx + dy * dy, 1);
                m[p * nc + c] = double(d2) < gate ? float(1.0 / double(d2)) : 0.0f;
            }
        }
        int32_t pairs = 0;
        rc = Morva_VogelMatch(m, nc, np, tof_state.indexes_global, tof_state.affinities_global,
                              &pairs);
        if (rc < 0) return rc;
        // A positive result counts as no pairs, so previous tips are treated as lost and current
        // ones get new uids.
        if (rc != MORVA_OK) pairs = 0;
        for (int32_t k = 0; k < pairs; ++k) {
            // Zero marks a pair outside the gate that the assignment still listed. Skipping it
            // leaves the current tip without a uid and the previous one open to the search.
            if (tof_state.affinities_global[k] == 0) continue;
            const int32_t c = tof_state.indexes_global[k].col, p = tof_state.indexes_global[k].row;
            TofFinger& cur = current->fingers[c];
            const TofFinger& prev = previous->fingers[p];
            cur.motion_x = cur.tip_x - prev.tip_x;
            cur.motion_y = cur.tip_y - prev.tip_y;
            cur.uid = prev.uid;
            // The current depths stay in front and the older ones follow, up to the array size.
            // With 1 own entry and 100 previous ones, 99 are copied and the oldest is lost.
            const int32_t own = std::clamp(cur.depth_history_count, 0, kTofDepthHistory);
            const int32_t copy = std::min(std::clamp(prev.depth_history_count, 0, kTofDepthHistory),
                                          kTofDepthHistory - own);
            std::memcpy(cur.depth_history + own, prev.depth_history, sizeof(float) * size_t(copy));
            cur.depth_history_count = own + copy;
            paired[p] = tof_state.affinities_global[k] > 0;
        }
    }
    for (int32_t p = 0; p < np; ++p)
        if (!paired[p] && previous->fingers[p].score > kSearchScore)
            Hallik_FingerBMA(&previous->fingers[p], previous, current);
    for (int32_t c = 0; c < nc; ++c) {
        TofFinger& f = current->fingers[c];
        // Also covers a tip paired with a previous one that had no uid itself, since it inherited
        // 0.
        if (!(f.flags & TOF_FINGER_REJECTED) && f.uid == 0) f.uid = TakeUid(uid_counter);
    }
    return MORVA_OK;
}

}  // namespace orbel
