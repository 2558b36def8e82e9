// Kalman filter on item boxes (see kalman.h). All matrices are fixed-size
// floats on the stack; a step allocates nothing.
#include "engine/kalman.h"

#include <cmath>
#include <cstring>

#include "engine/driver.h"
#include "engine/export_guard.h"
#include "engine/orbel.h"
#include "engine/pose_tables.h"
#include "toolkit/algebra/matrix.h"

namespace orbel {

// Smooths the boxes of tracked items by running each one against its earlier self, found by uid in
// the history list. KalmanFilter picks the pairs and decides which items restart from their
// measured box; Kalman does the arithmetic for one pair. The state passes from frame to frame
// inside the items: a step reads the partner's stored state and covariance and leaves new ones in
// the current item, where they can serve as input later. An item's first sighting must therefore
// seed that state before a step can build on it. The strength below is shared by the whole process
// and enters through GetRMatrix.
float k_filter_factor = 1.0f;

namespace {

constexpr int N = 10;

constexpr float Diag10(int i, int j) {
    return i == j ? 1.0f : 0.0f;
}

// Transition entries scaled by dt, and those scaled by dt^2 / 2.
const int kRateEntries[6][2] = {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {6, 8}, {7, 9}};
// Cells of the template holding the 1 that links a centre coordinate to its acceleration; row
// first, then column.
const int kAccelEntries[2][2] = {{0, 4}, {1, 5}};

// dst = a (n x m) * b (m x p).
void Mul(const float* a, const float* b, float* dst, int n, int m, int p) {
    // dst must not overlap a or b, because both are still being read while dst is filled.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < p; ++j) {
            float s = 0.0f;
            for (int k = 0; k < m; ++k) s += a[i * m + k] * b[k * p + j];
            dst[i * p + j] = s;
        }
    }
}

bool AllFinite(const float* v, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

// Chooses the mode passed to Kalman. The child flag wins over a registration, and a registration
// with parent 0 is passed over, so it cannot match an item of pose 0.
int ParentMode(const Vob* vob, const VobItem* item) {
    if (item->flags & ITEM_CHILD) return -1;
    for (int r = 0; r < kPoseCodeCount; ++r) {
        if (vob->registrations[r].parent != 0 && vob->registrations[r].parent == item->pose)
            return 1;
    }
    return 0;
}

// One axis of a box whose low edge (c - half) lies before pixel 0: the centre
// moves half the overshoot back, and what is left of it comes off the size
// and, halved, off the rate. `half` is (size - 1) / 2 and follows the size.
void PullInLow(float& c, float& v, float& size, float& half) {
    // With c = 3 and size = 11 the low edge is at -2. The centre moves to 4, e is -1, v gains 0.5,
    // size becomes 10 and half 4.5. The edge ends at -0.5: a quarter of the overshoot remains.
    c -= (c - half) * 0.5f;
    const float e = c - half;
    v -= e * 0.5f;
    size += e;
    half = (size - 1.0f) * 0.5f;
}

// The same for a high edge (c + half) past the last pixel `last`.
void PullInHigh(float& c, float& v, float& size, float& half, float last) {
    // Here e is positive, so it is subtracted from the size, and the rate is pushed towards lower
    // coordinates.
    c -= (c + half - last) * 0.5f;
    const float e = c + half - last;
    v -= e * 0.5f;
    size -= e;
    half = (size - 1.0f) * 0.5f;
}

}  // namespace

// State order: centre x, y; their velocities; their accelerations; width, height; their rates.
// Each 1 off the diagonal is a placeholder that KalmanTransition multiplies by its time factor.
const float kKalmanAbase[100] = {
    1, 0, 1, 0, 1, 0, 0, 0, 0, 0,  //
    0, 1, 0, 1, 0, 1, 0, 0, 0, 0,  //
    0, 0, 1, 0, 1, 0, 0, 0, 0, 0,  //
    0, 0, 0, 1, 0, 1, 0, 0, 0, 0,  //
    0, 0, 0, 0, 1, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 1, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 1, 0, 1, 0,  //
    0, 0, 0, 0, 0, 0, 0, 1, 0, 1,  //
    0, 0, 0, 0, 0, 0, 0, 0, 1, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
};

// Ten zeros between neighbouring values put them 11 cells apart, which is the diagonal of a
// row-major 10 x 10 matrix.
#define D10(a, b, c, d, e, f, g, h, i, j)                                                         \
    a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c, 0, 0, 0, 0, 0, 0, 0, 0,  \
        0, 0, d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, f, 0, 0, 0, 0, 0, \
        0, 0, 0, 0, 0, g, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, i, 0, 0, \
        0, 0, 0, 0, 0, 0, 0, 0, j
const float kKalmanQ[100] = {
    D10(0.01f, 0.01f, 0.02f, 0.02f, 0.05f, 0.05f, 0.01f, 0.01f, 0.02f, 0.02f)};
#undef D10

const int kKalmanMeasured[4] = {0, 1, 6, 7};

void SetKalmanFilterStrength(float s) {
    k_filter_factor = (s > 0.0f) ? s : 1.0f;
}

// For dt = 0.04 the rate cells become 0.04 and the acceleration cells 0.0008.
void KalmanTransition(float dt, float A[100]) {
    std::memcpy(A, kKalmanAbase, sizeof(kKalmanAbase));
    for (const auto& e : kRateEntries) A[e[0] * N + e[1]] *= dt;
    for (const auto& e : kAccelEntries) A[e[0] * N + e[1]] *= dt * dt * 0.5f;
}

// Box edges are inclusive pixels, hence the + 1: edges 10 and 19 give centre 14.5 and size 10.
void ResetKalmanState(VobItem* item) {
    const float* b = item->box_f;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) item->kalman_cov[i * N + j] = Diag10(i, j);
    }
    const float state[N] = {(b[0] + b[2]) * 0.5f, (b[1] + b[3]) * 0.5f, 0, 0, 0, 0,
                            b[2] - b[0] + 1.0f,   b[3] - b[1] + 1.0f,   0, 0};
    std::memcpy(item->kalman_state, state, sizeof(state));
}

// The table's noise is relative to the box size, so each entry is scaled by the two sizes it
// belongs to. The factor applies to a covariance and is squared: strength 2 gives 4 times the
// noise, and mode 1 gives 225 times, which makes the filter follow a parent's measurement less
// closely.
void GetRMatrix(float R[16], int pose, float w, float h, int mode) {
    const float* noise = GetMeasurementNoiseCovariance(pose);
    const float s[4] = {w, h, w, h};
    float k = k_filter_factor;
    if (mode == 1) k *= 15.0f;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) R[i * 4 + j] = k * k * noise[i * 4 + j] * s[i] * s[j];
    }
}

float DFactorAt(float f, int mode) {
    float d;
    if (f <= 2.0f)
        d = 5.0f;
    else if (f >= 15.0f)
        d = 18.0f;
    else
        d = -0.054786f * f * f + 1.91654f * f + 1.516219f;
    if (f > d) return 0.0f;
    float r = 0.1f * (1.0f - f / d);
    if (mode == 1) r /= 5.0f;
    return r;
}

// The pieces meet at their limits: 0.1 at 2, 0.03 at 10 and 0.01 at 30. The smallest result is
// 0.01, which matters because Kalman divides by it.
float MotionMaxAt(float f, int mode) {
    float m;
    if (f <= 2.0f)
        m = 0.1f;
    else if (f >= 30.0f)
        m = 0.01f;
    else if (f < 10.0f)
        m = -0.00875f * f + 0.1175f;
    else
        m = -0.001f * f + 0.04f;
    if (mode == 1) m *= 5.0f;
    return m;
}

float GetDFactorFromFPS(int mode) {
    return DFactorAt(Pellan_GetFPS(), mode);
}
float GetMotionMaxFromFPS(int mode) {
    return MotionMaxAt(Pellan_GetFPS(), mode);
}

// item is both input and output: its box_f is the measurement until the write-back at the end
// replaces it. When either item is a motion item, nothing is changed.
int Kalman(Vob* vob, const VobItem* prev, VobItem* item, int mode) {
    if ((item->flags & ITEM_MOTION) || (prev->flags & ITEM_MOTION)) return 0;
    const IplImage* cur_image = vob->image;
    const IplImage* size_image = vob->prev_image ? vob->prev_image : vob->image;
    if (!cur_image || !size_image) {
        ResetKalmanState(item);
        return MORVA_INVALID_ARGUMENT;
    }

    // Predict.
    const float dt = static_cast<float>(item->last_seen - item->prev_seen) * 1e-6f;
    float A[100], At[100], AP[100], P[100], x[N];
    // The time stamps are in microseconds, so 40000 between sightings gives dt = 0.04.
    KalmanTransition(dt, A);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) At[j * N + i] = A[i * N + j];
    }
    Mul(A, prev->kalman_state, x, N, N, 1);
    Mul(A, prev->kalman_cov, AP, N, N, N);
    Mul(AP, At, P, N, N, N);
    for (int i = 0; i < 100; ++i) P[i] += kKalmanQ[i];
    std::memcpy(item->kalman_cov, P, sizeof(P));

    // Innovation S = H P H' + R and its inverse.
    float R[16], S[16], Sinv[16];
    // The noise uses the predicted size, since x has not been corrected yet.
    GetRMatrix(R, item->pose, x[6], x[7], mode);
    // H only selects entries, so H P H' is read straight out of P instead of being multiplied out.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            S[i * 4 + j] = P[kKalmanMeasured[i] * N + kKalmanMeasured[j]] + R[i * 4 + j];
    }
    const Morva_Error inv = MIf(S, Sinv, 4);
    if (inv != MORVA_OK || !AllFinite(Sinv, 16)) {
        // Singular (or non-finite) innovation: restart the track from the
        // measured box rather than let a bad inverse reach the box.
        ResetKalmanState(item);
        return inv != MORVA_OK ? inv : MORVA_SINGULAR_MATRIX;
    }

    // Gain K = P H' S^-1 (10 x 4).
    float PHt[40], K[40];
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < 4; ++j) PHt[i * 4 + j] = P[i * N + kKalmanMeasured[j]];
    }
    Mul(PHt, Sinv, K, N, 4, 4);

    // Correct.
    const float* b = item->box_f;
    const float z[4] = {(b[0] + b[2]) * 0.5f, (b[1] + b[3]) * 0.5f, b[2] - b[0] + 1.0f,
                        b[3] - b[1] + 1.0f};
    float innovation[4];
    // All four differences are taken before the next loop, which overwrites the entries of x they
    // are read from.
    for (int j = 0; j < 4; ++j) innovation[j] = z[j] - x[kKalmanMeasured[j]];
    for (int i = 0; i < N; ++i) {
        float s = 0.0f;
        for (int j = 0; j < 4; ++j) s += K[i * 4 + j] * innovation[j];
        x[i] += s;
    }
    float IKH[100], Pc[100];
    // K H has non-zero values in the four measured columns only, so only those are subtracted from
    // the identity.
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) IKH[i * N + j] = Diag10(i, j);
        for (int j = 0; j < 4; ++j) IKH[i * N + kKalmanMeasured[j]] -= K[i * 4 + j];
    }
    Mul(IKH, P, Pc, N, N, N);
    if (!AllFinite(x, N) || !AllFinite(Pc, 100)) {
        ResetKalmanState(item);
        return MORVA_SINGULAR_MATRIX;
    }
    std::memcpy(item->kalman_cov, Pc, sizeof(Pc));

    const float* ps = prev->kalman_state;
    // A corrected size of zero or less is no box: the partner's centre and size are taken with
    // zero rates, and the blend below still applies.
    if (x[6] <= 0.0f || x[7] <= 0.0f) {
        const float fallback[N] = {ps[0], ps[1], 0, 0, 0, 0, ps[6], ps[7], 0, 0};
        std::memcpy(x, fallback, sizeof(x));
    }

    // Blend towards the measurement in proportion to the motion.
    const float D = GetDFactorFromFPS(mode);
    const float dw = x[6] - z[2], dh = x[7] - z[3];
    const float mx = x[0] - ps[0], my = x[1] - ps[1];
    // Speed is the shift from the partner's centre, plus the weighted size disagreement, as a
    // fraction of the mean image side.
    const float v = std::sqrt(D * (dw * dw + dh * dh) + mx * mx + my * my) /
                    (static_cast<float>(size_image->width + size_image->height) * 0.5f);
    const float M = GetMotionMaxFromFPS(mode);
    // With M = 0.02, a v of 0.005 gives alpha 0.25: three quarters filter, one quarter
    // measurement. Above M the measurement stands alone.
    const float alpha = (v > M) ? 1.0f : v / M;
    // All ten entries shrink but only the measured four are refilled, so fast motion also fades
    // the rates and accelerations, down to zero at alpha 1.
    for (int i = 0; i < N; ++i) x[i] *= (1.0f - alpha);
    for (int j = 0; j < 4; ++j) x[kKalmanMeasured[j]] += alpha * z[j];

    // Write back, keeping the integer box inside the image.
    const int32_t W = cur_image->width, H = cur_image->height;
    // These are references into x, so the border corrections below also change the state that is
    // stored.
    float &cx = x[0], &cy = x[1], &vx = x[2], &vy = x[3], &w = x[6], &h = x[7];
    float hw = (w - 1.0f) * 0.5f, hh = (h - 1.0f) * 0.5f;
    // All four edges are rounded before any correction; pulling in one side does not move the
    // opposite integer edge.
    int32_t X0 = static_cast<int32_t>(std::lround(cx - hw));
    int32_t Y0 = static_cast<int32_t>(std::lround(cy - hh));
    int32_t X1 = static_cast<int32_t>(std::lround(cx + hw));
    int32_t Y1 = static_cast<int32_t>(std::lround(cy + hh));
    if (X0 < 0) {
        X0 = 0;
        PullInLow(cx, vx, w, hw);
    }
    if (Y0 < 0) {
        Y0 = 0;
        PullInLow(cy, vy, h, hh);
    }
    if (X1 >= W) {
        X1 = W - 1;
        PullInHigh(cx, vx, w, hw, static_cast<float>(W - 1));
    }
    if (Y1 >= H) {
        Y1 = H - 1;
        PullInHigh(cy, vy, h, hh, static_cast<float>(H - 1));
    }
    // X0 > X1 catches a box wholly past a border, such as X1 = -3 with X0 already clamped to 0.
    // The negated test also rejects a NaN size.
    if (!(w >= 1.0f && h >= 1.0f && X0 <= X1 && Y0 <= Y1)) {
        // A small box predicted well past the border (a fast item at a low
        // frame rate) has no size left inside the image: keep the measured
        // box and restart the track from it.
        ResetKalmanState(item);
        return 0;
    }
    std::memcpy(item->kalman_state, x, sizeof(x));
    item->box[0] = X0, item->box[1] = Y0, item->box[2] = X1, item->box[3] = Y1;
    // The float box comes from the corrected centre and size, not from the integer edges, so it
    // may still reach slightly past the border.
    item->box_f[0] = cx - hw, item->box_f[1] = cy - hh;
    item->box_f[2] = cx + hw, item->box_f[3] = cy + hh;
    item->area = (2.0f * hw + 1.0f) * (2.0f * hh + 1.0f);
    item->dx = cx - ps[0];
    item->dy = cy - ps[1];
    return 0;
}

int KalmanFilter(Vob* vob, VobItemList* history, VobItemList* current, uint32_t item_mask) {
    const uint32_t skip = ITEM_MARK | ITEM_MOTION;
    for (uint32_t i = 0; i < current->count; ++i) {
        VobItem* item = &current->items[i];
        if (!(item->flags & item_mask) || (item->flags & skip)) continue;
        // A first sighting has no past to filter against, so it only seeds the state for later
        // frames.
        if (item->first_seen == item->last_seen) {
            ResetKalmanState(item);
            continue;
        }
        const VobItem* partner = nullptr;
        // The first match in list order is used.
        for (uint32_t j = 0; j < history->count; ++j) {
            const VobItem* h = &history->items[j];
            if (SubClassMatch(h->flags, item->flags & ITEM_CHILD) && (h->flags & item_mask) &&
                !(h->flags & skip) && h->uid == item->uid) {
                partner = h;
                break;
            }
        }
        // Without a partner the item keeps its measured box, and its filter state is not touched
        // here.
        if (!partner) continue;
        const int mode = ParentMode(vob, item);
        int r = 0;
        if (item->flags & ITEM_FINGER3D) {
            // A tracked fingertip keeps its box and restarts its state, but its depths are still
            // smoothed below.
            if (item->flags & ITEM_TRACKED)
                ResetKalmanState(item);
            else
                r = Kalman(vob, partner, item, -1);
            if (r < 0) return r;
            // The partner weighs five to one: depths 60 and 66 give 61.
            item->depth = (5.0f * partner->depth + item->depth) / 6.0f;
            item->tip_depth = (5.0f * partner->tip_depth + item->tip_depth) / 6.0f;
            continue;
        }
        // The old state is not carried across a change of pose; these items keep the measured box
        // and start again from it.
        if (item->pose != partner->pose ||
            (mode == 1 && (vob->flags & VOB_FLAG_PARENT_STABILIZATION)) ||
            (item->flags & ITEM_TRACKED)) {
            ResetKalmanState(item);
            continue;
        }
        r = Kalman(vob, partner, item, mode);
        if (r < 0) return r;
    }
    return 0;
}

}  // namespace orbel

extern "C" {

// Process-wide; needs no engine.
int32_t orbel_set_filtering_factor(float strength) {
    // Read by the tracking of the frame in progress: changed between frames.
    if (!std::isfinite(strength)) return 1;
    // A finite strength of 0 or below is accepted: the call returns 0 and the stored value becomes
    // 1.0.
    return orbel::GuardedCall(1, [&] {
        orbel::ExportGuard guard;
        orbel::SetKalmanFilterStrength(strength);
        return 0;
    });
}

}  // extern "C"
