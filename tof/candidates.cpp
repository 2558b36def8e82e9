/*
 * Turns a closed hand outline into measured fingertip records in the frame. FingersFromOutline
 * scales its working lengths by the hand's pixels per millimetre, fills the raw and low-passed
 * turning angles held in tof_state, and lets the minima search append records. Each minimum is
 * walked down to a base and then measured for depth, direction, length and shape, in that order
 * because later steps read fields set by earlier ones. Side samples follow, then the checks, which
 * flag records without moving them, so list indices stay valid throughout.
 */
#include "tof/candidates.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tof/checks.h"
#include "tof/depth_tools.h"
#include "tof/hand_region.h"
#include "tof/state.h"
#include "toolkit/regions/contours.h"

namespace orbel {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kRadToDeg = 180 / kPi;
constexpr float kOneDegree = 0.017453293005625408f;
constexpr float kMaxLengthMm = 110;

float Dist(const Morva_Point& a, const Morva_Point& b) {
    return std::hypot(float(a.x - b.x), float(a.y - b.y));
}

// Differences are held in 64 bits before squaring, so the products do not overflow, and callers
// can compare squares without taking a root.
int64_t Dist2(const Morva_Point& a, const Morva_Point& b) {
    const int64_t dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// Integer division drops half pixels: (3, 4) and (4, 6) give (3, 5).
Morva_Point Mid(const Morva_Point& a, const Morva_Point& b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

}  // namespace

// Moves two points away from the tip in equal outline steps, first about 10 mm at a time, then 3
// mm, then one point. A widening section sends the walk back to the last accepted one with the
// next finer stride. At 1 pixel per mm, with 50 accepted and 60 too wide, it resumes at 53; if 56
// is too wide it tries 54, and if that fails too it ends at 53.
float Hallik_GetFingerLength(const Morva_Point* outline, int32_t n, int32_t e, int32_t step,
                             float angle_limit, TofFinger* f, int32_t* walk) {
    (void)angle_limit;  // compared with radians it never ends the walk
    if (3 * int64_t(step) > n) return 0;
    const Morva_Point tip = outline[e];
    const float ppmm = f->px_per_mm;
    enum { COARSE, FINE, FINEST, FINAL } state = COARSE;
    int32_t m = int32_t(std::ceil(ppmm * 10));
    // Starts at 0.8 of a step, 40 points for a step of 50, so sections nearer the tip are not
    // tested for widening.
    int32_t l = int32_t(0.8f * step);
    int64_t prev_behind = -1, prev_ahead = -1;
    float prev_angle = 0;
    bool first = true;
    Morva_Point q = tip, a = tip;
    for (;;) {
        l = WrapIndex(l, n);
        q = outline[WrapIndex(int64_t(e) - l, n)];
        a = outline[WrapIndex(int64_t(e) + l, n)];
        const float theta = Hallik_ThreePointsAnglei(&q, &tip, &a);
        if (state == FINAL) break;
        if (first) prev_angle = theta;
        const int64_t db = Dist2(tip, q), da = Dist2(tip, a);
        const float mx = (q.x + a.x) * 0.5f - tip.x, my = (q.y + a.y) * 0.5f - tip.y;
        // A section counts as widening when the angle at the tip grows by more than a degree, when
        // either side comes back towards the tip, or when the base midpoint is closer to the tip
        // than about 1.41 base widths. A base 20 pixels wide needs a midpoint at least 28.3 pixels
        // away. The first section has nothing to be compared with, so it is accepted and supplies
        // the previous values.
        const bool widens = theta > prev_angle + kOneDegree ||
                            (prev_behind > 0 && prev_behind > db) ||
                            (prev_ahead > 0 && prev_ahead > da) ||
                            (!first && mx * mx + my * my < 2.0f * float(Dist2(q, a)));
        if (widens) {
            l -= m;
            if (state == COARSE) {
                state = FINE;
                m = int32_t(std::ceil(ppmm * 3));
            } else if (state == FINE) {
                state = FINEST;
                m = 1;
            } else {
                state = FINAL;
                // This second subtraction cancels the l += m below, so the final pass reads q and
                // a again at the last accepted position and leaves before testing it.
                l -= m;
            }
        } else {
            prev_angle = theta;
            prev_behind = db;
            prev_ahead = da;
        }
        first = false;
        l += m;
        // The walk stays within the outline: past n - 1 points it would
        // come round to the tip again.
        if (l >= n - 1) {
            l = n - 1;
            break;
        }
        if (l / ppmm >= kMaxLengthMm) break;
    }
    f->base[0] = q;
    f->base[1] = a;
    f->base_index[0] = WrapIndex(int64_t(e) - l, n);
    f->base_index[1] = WrapIndex(int64_t(e) + l, n);
    *walk = l;
    const float mx = (q.x + a.x) * 0.5f - tip.x, my = (q.y + a.y) * 0.5f - tip.y;
    return std::min(std::hypot(mx, my) / ppmm, kMaxLengthMm);
}

// Samples the walk at its half and full length for the finger's axis and at fifths for its cross
// widths, then at sixths of the way to the base for the recorded width. The caller must have set
// length, px_per_mm and base_index first. An early rejection leaves width and *ratio untouched.
float FingerShapeCheck(const Morva_Point* outline, int32_t n, TofFinger* f, int32_t L,
                       const int32_t* labels, int32_t width, int32_t height, int32_t label,
                       int32_t small_hand, float* ratio, int32_t mode) {
    const int32_t e = f->outline_index;
    const Morva_Point tip = outline[e];
    auto At = [&](int64_t i) { return outline[WrapIndex(i, n)]; };
    const Morva_Point m1 = Mid(At(int64_t(e) + L / 2), At(int64_t(n) + e - L / 2));
    const Morva_Point m2 = Mid(At(int64_t(e) + L), At(int64_t(n) + e - L));
    int32_t o1 = 0, o2 = 0;
    // S sums six mask lines, two along the axis and four across, which is why it is divided by six
    // below; O adds up their second results.
    float S = Hallik_CheckMaskLine(tip, m1, labels, width, height, label, &o1);
    S += Hallik_CheckMaskLine(m1, m2, labels, width, height, label, &o2);
    int64_t O = o1 + o2;
    const float d1 = Dist(tip, m1), d2 = Dist(m1, m2);
    float w[5] = {0, 0, 0, 0, 0};
    for (int32_t j = 1; j <= 4; ++j) {
        const Morva_Point p = At(int64_t(n) + e - j * L / 5), q = At(int64_t(e) + j * L / 5);
        int32_t o = 0;
        S += Hallik_CheckMaskLine(p, q, labels, width, height, label, &o);
        O += o;
        w[j] = Dist(p, q);
    }
    // w[2] lies nearer the tip than w[4], so this rejects a finger much wider towards its tip.
    // With w[4] at 10 pixels, a w[2] of 20 passes normally (limit 25) but fails for a small hand
    // (limit 15.8).
    if (w[2] > (small_hand ? 1.5811388f : 2.5f) * w[4]) return -1;
    if (S / 6 < 0.95f && O > 3) return -1;
    const float shape = std::min(S, 1.0f);
    if (std::min(w[2], w[4]) < 1e-5f) return -1;
    // Outline points from the base back to the tip, taken across the wrap: tip 5 and base 95 on
    // 100 points give 10.
    const int32_t B = WrapIndex(int64_t(e) - f->base_index[0], n);
    float W = 0;
    for (int32_t j = 1; j <= 4; ++j)
        W = std::max(W, Dist(At(int64_t(n) + e - j * B / 6), At(int64_t(e) + j * B / 6)));
    f->width = W / f->px_per_mm;
    *ratio = f->length / f->width;
    if (d1 < 1e-5f || d2 < 1e-5f) return -1;
    // The negated comparison also rejects a NaN ratio, and a zero width gives an infinite ratio
    // that fails the upper limit.
    if (!(*ratio >= 2) || *ratio > (RectangularSet(mode) ? 20 : 12)) return -1;
    // Compares the two halves of the axis: 30 and 12 pixels give 1.5, which is rejected normally
    // but halves to 0.75 and passes for a small hand.
    const float spread = std::max(d1, d2) / std::min(d1, d2) - 1;
    if ((small_hand ? spread / 2 : spread) > 1) return -1;
    return shape;
}

// Builds each record directly in the first free slot and raises finger_count as the last step. A
// candidate that fails any measurement therefore needs no undoing, as the next one clears and
// reuses its slot.
void Hallik_FindAngleMinimas(const Morva_Point* outline, const float* A, float* L, int32_t n,
                             TofFrame* frame, int32_t label, int32_t step, int32_t small_hand,
                             int32_t mode) {
    const int32_t w = frame->width, h = frame->height;
    const float* K = frame->calibration.K;
    auto Lw = [&](int64_t i) -> float& { return L[WrapIndex(i, n)]; };
    for (int32_t e = 0; e < n && frame->finger_count < kTofMaxFingers; ++e) {
        const float sharp = A[e] * kRadToDeg;
        if (!(sharp <= 67.5f)) continue;
        if (!(L[e] <= Lw(e + 1) && L[e] <= Lw(e - 1))) continue;
        // Settles flat minima. With 0.5, 0.5, 0.6 the first value drops to 0.4999, so the second
        // is no longer a minimum when its turn comes. On a longer flat run the last point but one
        // wins, since earlier points fail the test two places ahead.
        if (L[e] == Lw(e + 1)) {
            if (!(L[e] < Lw(e + 2))) continue;
            L[e] -= 0.0001f;
        }
        if (L[e] == Lw(e - 1)) {
            if (!(L[e] < Lw(e - 2))) continue;
            L[e] -= 0.001f;
        }
        TofFinger& f = frame->fingers[frame->finger_count];
        std::memset(&f, 0, sizeof(f));
        const Morva_Point tip = outline[e];
        f.tip_x = tip.x;
        f.tip_y = tip.y;
        f.tip_xf = float(tip.x);
        f.tip_yf = float(tip.y);
        f.outline_index = e;
        f.tip_depth = GetLocalDepth(tip, frame->depth, frame->labels, w, h, 1, 0);
        f.surround_depth = GetLocalDepth(tip, frame->depth, frame->labels, w, h, 5, 1);
        // Must be set before the walk, which uses this scale for its strides and its length limit.
        f.px_per_mm = GetLocalPPMM(tip, frame->depth, frame->labels, w, h, 1, K);
        int32_t walk = 0;
        const float len = Hallik_GetFingerLength(outline, n, e, step, 45, &f, &walk);
        if (len == 0) continue;
        const Morva_Point mid = Mid(f.base[0], f.base[1]);
        f.base_depth = GetLocalDepth(mid, frame->depth, frame->labels, w, h, 1, 0);
        // Zero means no depth was found at the midpoint, which may fall between the outline's
        // sides; the two base points then stand in for it.
        if (f.base_depth == 0)
            f.base_depth = (GetLocalDepth(f.base[0], frame->depth, frame->labels, w, h, 1, 0) +
                            GetLocalDepth(f.base[1], frame->depth, frame->labels, w, h, 1, 0)) /
                           2;
        const float bx = (f.base[0].x + f.base[1].x) * 0.5f,
                    by = (f.base[0].y + f.base[1].y) * 0.5f;
        // Direction from base to tip with image y growing downwards: base (100, 100) and tip (100,
        // 160) give 90 degrees. Tips within 30 degrees of straight down are dropped.
        f.angle = std::atan2(tip.y - by, tip.x - bx);
        const float deg = f.angle * kRadToDeg;
        if (deg > 60 && deg < 120) continue;
        const float dz = f.base_depth - f.tip_depth;
        // Adds the depth difference to the length seen in the image, so a finger tilted towards
        // the sensor is not judged too short: 40 mm in the image and 30 mm in depth give 50 mm.
        f.length = std::sqrt(dz * dz + len * len);
        if ((f.length < 50 && f.tip_depth > 400) || (f.length < 40 && f.tip_depth < 400)) continue;
        float ratio = 0;
        const float shape = FingerShapeCheck(outline, n, &f, walk, frame->labels, w, h, label,
                                             small_hand, &ratio, mode);
        if (shape < 0) continue;
        f.depth_history[0] = f.tip_depth;
        f.depth_history_count = 1;
        if (f.base_depth == 0 || f.tip_depth == 0) continue;
        // Maps the accepted ratios, 2 to 20 or 2 to 12, to distances of 0 to 1 from the middle of
        // their range.
        const float dev =
            RectangularSet(mode) ? std::fabs(ratio - 11) / 9 : std::fabs(ratio - 7) / 5;
        // The divisor 3.5 is the sum of the four weights. The sharpness term turns negative above
        // 45 degrees, down to -0.25 at the 67.5 degree limit.
        f.score = (0.5f * shape + 0.5f * dev + 0.5f * (1 - sharp / 45) + 2 * f.length / 110) / 3.5f;
        const float px[2] = {f.tip_xf, f.tip_yf};
        float xyz[3];
        Depth2Camera(px, f.tip_depth, frame, xyz);
        f.cam_x = xyz[0];
        f.cam_y = xyz[1];
        f.cam_z = xyz[2];
        ++frame->finger_count;
    }
}

// Fills side[] in outline order: 3 down to 0 going back from the tip, 4 for the tip itself, 5 to 8
// going forward. Entries k and 8 - k thus lie at matching distances on opposite sides, which
// Hallik_RemoveCrookedFingers relies on.
void Hallik_ExtractFingerChildren(const Morva_Point* outline, int32_t n, TofFrame* frame,
                                  int32_t first) {
    for (int32_t i = first; i < frame->finger_count; ++i) {
        TofFinger& f = frame->fingers[i];
        if (f.flags & TOF_FINGER_REJECTED) continue;
        const Morva_Point tip = outline[f.outline_index];
        const double s = 8.0 * f.px_per_mm, reach = double(f.length) * f.px_per_mm;
        const double reach2 = reach * reach;
        int32_t found = 0;
        for (int32_t j = 1; found < 4 && j < n; ++j) {
            const Morva_Point p = outline[WrapIndex(int64_t(f.outline_index) + j, n)];
            const double d2 = double(Dist2(tip, p));
            // Takes the first point at or beyond each multiple of 8 mm in a straight line from the
            // tip; at 1.5 pixels per mm these are 12, 24, 36 and 48 pixels. The sample is stored
            // before the reach test, so the point that ends the search can still count.
            if (d2 >= (s * (found + 1)) * (s * (found + 1))) f.side[5 + found++] = p;
            if (d2 >= reach2) break;
        }
        if (found < 4) {
            f.flags |= TOF_FINGER_REJECTED;
            continue;
        }
        found = 0;
        for (int32_t j = -1; found < 4 && j > -n; --j) {
            const Morva_Point p = outline[WrapIndex(int64_t(f.outline_index) + j, n)];
            const double d2 = double(Dist2(tip, p));
            if (d2 >= (s * (found + 1)) * (s * (found + 1))) f.side[3 - found++] = p;
            if (d2 >= reach2) break;
        }
        if (found < 4) {
            f.flags |= TOF_FINGER_REJECTED;
            continue;
        }
        f.side[4] = tip;
    }
}

Morva_Error FingersFromOutline(const Morva_Point* outline, int32_t n, TofFrame* frame,
                               int32_t label, float p, int32_t mode) {
    int32_t step = int32_t(std::lround(p * 50));
    const int32_t lp = int32_t(std::lround(p * 25));
    bool small_hand = false;
    // At 1 pixel per mm the step is 50 points. Outlines of 76 to 150 points are treated as a small
    // hand with a step of 25, and shorter ones yield no candidates. Halving also keeps three steps
    // within the outline, as Hallik_GetFingerLength requires.
    if (3 * int64_t(step) >= n) {
        if (1.5 * step + 1 > n) return MORVA_OK;
        small_hand = true;
        step /= 2;
    }
    const Morva_Error rc = EnsureAngleBuffers(frame->width, frame->height);
    if (rc < 0) return rc;
    if (n > tof_state.angles_capacity) return MORVA_OK;
    float* A = tof_state.angles_global;
    float* L = tof_state.lowpassed_global;
    const float scale = small_hand ? 0.5f : 1.0f;
    Contour2Angles_DepthAware_2Rad(outline, n, frame->depth, frame->width, frame->height,
                                   25 * scale, 37.5f * scale, frame->calibration.K, A);
    const int32_t half = lp / 2;
    if (half < n) {
        Morva_LowpassAngles(A, n, half, L);
    } else {
        std::memcpy(L, A, sizeof(float) * size_t(n));
    }
    // Marks where this outline's candidates begin, so that checks given this index leave earlier
    // records alone.
    const int32_t first = frame->finger_count;
    Hallik_FindAngleMinimas(outline, A, L, n, frame, label, step, small_hand, mode);
    // The order matters: neighbours are compared while the list runs in outline order, side
    // samples must exist before the two checks that read them, and the direction and group checks
    // come last so that they compare tips still standing.
    Hallik_RemoveCloseFingers(frame, first, n, step);
    Hallik_ExtractFingerChildren(outline, n, frame, first);
    VerifyLocalClosestCondition(frame, first);
    Hallik_RemoveCrookedFingers(frame, first, mode);
    if (mode & TOF_HOLO)
        RemoveHoloFishEdge(frame, frame->width, frame->height, frame->calibration.K);
    else if (RectangularSet(mode))
        RemoveRectEdge(frame, frame->width, frame->height);
    VerifyPointingDirections(frame, first);
    VerifyGroupDistances(frame, first);
    return MORVA_OK;
}

}  // namespace orbel
