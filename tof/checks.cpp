/*
 * Judges fingertip records by their surroundings, shape, position, direction and distance from
 * each other. Each check sets the rejected flag and leaves the record where it is, so checks can
 * run one after another on stable indices until Hallik_CleanupFingers closes the gaps. Most skip
 * records already flagged, so an earlier rejection also changes which tips the later comparisons
 * see. Checks taking a first index cover the list from there on, while the others go through the
 * whole list.
 */
#include "tof/checks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tof/depth_tools.h"
#include "tof/hand_region.h"

namespace orbel {

namespace {

constexpr float kRadToDeg = 57.29577951308232f;

bool Rejected(const TofFinger& f) {
    return (f.flags & TOF_FINGER_REJECTED) != 0;
}
void Reject(TofFinger& f) {
    f.flags |= TOF_FINGER_REJECTED;
}
float Deg(const TofFinger& f) {
    return f.angle * kRadToDeg;
}
float Length(const Morva_Point& a, const Morva_Point& b) {
    return std::hypot(float(a.x - b.x), float(a.y - b.y));
}

}  // namespace

// Brings pixels to millimetres so they can be added to depth: at scales 1 and 3 the mean is 2, so
// 60 pixels count as 30 mm, and with 40 mm of depth the result is 2500. Callers compare with
// squared limits, such as 10000 for 100 mm.
float FingerDistanceSquared(const TofFinger& a, const TofFinger& b) {
    const float s = (a.px_per_mm + b.px_per_mm) / 2;
    const float dx = (a.tip_x - b.tip_x) / s, dy = (a.tip_y - b.tip_y) / s;
    const float dz = a.tip_depth - b.tip_depth;
    return dx * dx + dy * dy + dz * dz;
}

// Works on outline gaps and ignores earlier flags, so a chain falls together: with a step of 50,
// tips at 0, 40 and 80 are all rejected. The last candidate is paired with the first across the
// wrap; on 400 points, 380 to 10 is a gap of 30.
void Hallik_RemoveCloseFingers(TofFrame* frame, int32_t first, int32_t n, int32_t step) {
    const int32_t c = frame->finger_count - first;
    // A lone candidate would be paired with itself at gap 0 and rejected.
    if (c <= 1 || n <= 0) return;
    for (int32_t i = 0; i < c; ++i) {
        TofFinger& a = frame->fingers[first + i];
        TofFinger& b = frame->fingers[first + (i + 1) % c];
        // The gap from this candidate forward to the next one along the
        // outline (the list runs in outline order).
        if (WrapIndex(int64_t(n) + b.outline_index - a.outline_index, n) < step) {
            Reject(a);
            Reject(b);
        }
    }
}

// Looks for another labelled region in front of the finger, probing a 3 by 3 grid with 4 pixel
// spacing around each of the nine side samples. The tip is bounds-checked first because its
// position indexes the label map.
void VerifyLocalClosestCondition(TofFrame* frame, int32_t first) {
    const int32_t w = frame->width, h = frame->height;
    for (int32_t i = first; i < frame->finger_count; ++i) {
        TofFinger& f = frame->fingers[i];
        if (f.tip_x < 0 || f.tip_y < 0 || f.tip_x >= w || f.tip_y >= h) {
            Reject(f);
            continue;
        }
        const int32_t label = frame->labels[size_t(f.tip_y) * size_t(w) + size_t(f.tip_x)];
        if (label == 0) {
            Reject(f);
            continue;
        }
        int32_t nearer = 0;
        for (const Morva_Point& s : f.side) {
            for (int32_t oy = -4; oy <= 4; oy += 4) {
                for (int32_t ox = -4; ox <= 4; ox += 4) {
                    const int32_t x = s.x + ox, y = s.y + oy;
                    if (x < 0 || y < 0 || x >= w || y >= h) continue;
                    const size_t at = size_t(y) * size_t(w) + size_t(x);
                    const int32_t l = frame->labels[at];
                    const uint16_t d = frame->depth[at];
                    // Raw depth is in tenths of a millimetre, the tip's in millimetres. For a tip
                    // at 400 mm, a raw 3940 (394 mm) counts as nearer and 3960 does not.
                    // Background and pixels without depth are ignored.
                    if (l != 0 && l != label && d != 0 && d * 0.1f < f.tip_depth - 5) ++nearer;
                }
            }
        }
        if (nearer >= 2) Reject(f);
    }
}

// Needs the side samples and base points in place. It tests bends along both sides, then how the
// width changes from 32 mm towards the tip, then the base against the width at 32 mm; the first
// failure ends the tests.
void Hallik_RemoveCrookedFingers(TofFrame* frame, int32_t first, int32_t mode) {
    const bool rect = RectangularSet(mode);
    for (int32_t i = first; i < frame->finger_count; ++i) {
        TofFinger& f = frame->fingers[i];
        if (Rejected(f)) continue;
        bool bad = false;
        for (int32_t k = 1; k <= 7 && !bad; ++k) {
            // The samples next to the tip are skipped, since their angle would include the turn at
            // the tip itself.
            if (k == 3 || k == 5) continue;
            const float a =
                Hallik_ThreePointsAnglei(&f.side[k - 1], &f.side[k], &f.side[k + 1]) * kRadToDeg;
            // At the tip, rectangular modes reject an angle that is nearly flat and other modes
            // one that is too sharp. Elsewhere a turn below 89 degrees counts as a bend.
            if (k == 4)
                bad = rect ? a + 0.001f > 160 : a + 0.001f < 50;
            else
                bad = a < 89;
        }
        // Taper: from the widest cross width towards the tip.
        const float w0 = Length(f.side[0], f.side[8]);
        // From an outer width of 20 pixels, an inner width of 9 narrows too fast and 26 bulges too
        // much, though the bulge is allowed in rectangular modes. Pairs of 3 pixels or less are
        // passed over, as their ratios would be mostly rounding.
        float outer = w0;
        for (int32_t k = 1; k <= 3 && !bad; ++k) {
            const float inner = Length(f.side[k], f.side[8 - k]);
            if (outer <= 3 || inner <= 3) continue;
            if (outer / inner > 2 || (!rect && inner / outer > 1.25f))
                bad = true;
            else
                outer = inner;
        }
        if (!bad) {
            const float B = Length(f.base[0], f.base[1]);
            if (B < 2)
                bad = true;
            else if (w0 > 3 && B > 3)
                bad = B / w0 < 0.4f || B / w0 > 5;
        }
        if (bad) Reject(f);
    }
}

// Below row 320 a tip survives only if it is within 400 mm and no lower than row 385. The circle
// is centred on the principal point held in K[2] and K[5], and 44100 is 210 squared.
void RemoveHoloFishEdge(TofFrame* frame, int32_t width, int32_t height, const float* K) {
    (void)width;
    (void)height;
    for (int32_t i = 0; i < frame->finger_count; ++i) {
        TofFinger& f = frame->fingers[i];
        if (Rejected(f)) continue;
        if (f.tip_y > 320 && (f.tip_depth > 400 || f.tip_y > 385)) {
            Reject(f);
            continue;
        }
        const float dx = f.tip_x - K[2], dy = f.tip_y - K[5];
        if (dx * dx + dy * dy > 44100) Reject(f);
    }
}

// The bottom margin is wider than the others: on a 640 by 480 frame, tips in columns 8 to 631 and
// rows 8 to 454 are kept.
void RemoveRectEdge(TofFrame* frame, int32_t width, int32_t height) {
    for (int32_t i = 0; i < frame->finger_count; ++i) {
        TofFinger& f = frame->fingers[i];
        if (Rejected(f)) continue;
        if (f.tip_x < 8 || f.tip_y < 8 || f.tip_x >= width - 8 || f.tip_y >= height - 25) Reject(f);
    }
}

// Takes each tip pointing downwards, between 20 and 160 degrees, and looks for one pointing
// sideways or upwards at the same row or lower. The downward tip is the one rejected.
void VerifyPointingDirections(TofFrame* frame, int32_t first) {
    for (int32_t i = first; i < frame->finger_count; ++i) {
        TofFinger& a = frame->fingers[i];
        if (Rejected(a) || Deg(a) < 20 || Deg(a) > 160) continue;
        for (int32_t j = first; j < frame->finger_count; ++j) {
            const TofFinger& b = frame->fingers[j];
            if (j == i || Rejected(b) || (Deg(b) > 20 && Deg(b) < 160) || b.tip_y < a.tip_y)
                continue;
            if (FingerDistanceSquared(a, b) >= 10000) {
                Reject(a);
                break;
            }
        }
    }
}

// Rejections take effect at once, so the order counts. With three tips all over 250 mm apart, the
// first is rejected as far from both others; the remaining two then form a pair, which loses its
// deeper tip.
void VerifyGroupDistances(TofFrame* frame, int32_t first) {
    if (frame->finger_count <= 1) return;
    for (int32_t i = first; i < frame->finger_count; ++i) {
        TofFinger& a = frame->fingers[i];
        if (Rejected(a)) continue;
        int32_t others = 0, far = 0, last_far = -1;
        for (int32_t j = first; j < frame->finger_count; ++j) {
            if (j == i || Rejected(frame->fingers[j])) continue;
            ++others;
            if (FingerDistanceSquared(a, frame->fingers[j]) > 62500) ++far, last_far = j;
        }
        // In a pair each tip is equally far from the other, so depth decides: the one farther from
        // the sensor goes, and on a tie the later one.
        if (others == 1 && far == 1) {
            TofFinger& b = frame->fingers[last_far];
            Reject(a.tip_depth > b.tip_depth ? a : b);
        } else if (others > 0 && far == others) {
            Reject(a);
        }
    }
}

// One tip within 10 pixels of the box's top or upper sides keeps the whole list. In a box with
// left 50, top 100 and bottom 300, a tip at (55, 150) is 5 pixels from the left side and is
// enough; at (55, 250) the sides no longer count and the top is 150 away.
void CheckNearRegionBB(TofFrame* frame, const Morva_Region* region) {
    const int32_t left = region->box_min.x, top = region->box_min.y;
    const int32_t right = region->box_max.x, bottom = region->box_max.y;
    int64_t b = std::numeric_limits<int64_t>::max();
    for (int32_t i = 0; i < frame->finger_count; ++i) {
        const TofFinger& f = frame->fingers[i];
        if (Rejected(f)) continue;
        b = std::min<int64_t>(b, f.tip_y - top);
        if (f.tip_y < top + (bottom - top) / 2) {
            b = std::min<int64_t>(b, f.tip_x - left);
            b = std::min<int64_t>(b, right - f.tip_x);
        }
    }
    if (b > 10)
        for (int32_t i = 0; i < frame->finger_count; ++i) Reject(frame->fingers[i]);
}

// With limits of 200 and 600 mm, tip depths from 202 to 570 are kept. The base test works one way:
// a tip more than 50 or 80 mm nearer than its base is rejected, one lying behind its base is not.
void CheckDepthRange(TofFrame* frame, float near_mm, float far_mm, int32_t mode) {
    const float ahead = RectangularSet(mode) ? 50 : 80;
    for (int32_t i = 0; i < frame->finger_count; ++i) {
        TofFinger& f = frame->fingers[i];
        if (Rejected(f)) continue;
        if (f.tip_depth < near_mm + 2 || f.tip_depth > far_mm - 30 ||
            f.base_depth - f.tip_depth > ahead)
            Reject(f);
    }
}

// Compacts in place: kept never passes i, so no unread record is overwritten. If the middle of
// three is rejected, the third moves to slot 1 and the count becomes 2. Indices taken before this
// call may then point at other records, and slots past the new count keep old contents.
void Hallik_CleanupFingers(TofFrame* frame) {
    int32_t kept = 0;
    for (int32_t i = 0; i < frame->finger_count; ++i) {
        if (Rejected(frame->fingers[i])) continue;
        if (kept != i) frame->fingers[kept] = frame->fingers[i];
        ++kept;
    }
    frame->finger_count = kept;
}

}  // namespace orbel
