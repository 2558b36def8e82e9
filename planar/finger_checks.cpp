/*
 * Thins one blob's batch of tip candidates, fingers[first .. count - 1], by spacing, shape and
 * grey-level tests. Entries are flagged with FINGER_REJECTED rather than moved, so indices hold
 * through the whole sequence and CleanupFingers compacts the list later. The order of calls
 * matters: the spacing test needs just the contour indices, the others need tips or samples
 * already converted to camera and panel coordinates, and RemoveOppositeEnds compares the edge
 * strengths that FingerEdgeValidation stores.
 */
#include "planar/finger_checks.h"

#include <cmath>

#include "planar/fingertips.h"
#include "planar/geometry.h"

namespace orbel {

namespace {

constexpr float kPi = 3.14159265358979f;

inline float Dist(const Morva_Point& a, const Morva_Point& b) {
    const float dx = static_cast<float>(a.x - b.x), dy = static_cast<float>(a.y - b.y);
    return std::sqrt(dx * dx + dy * dy);
}

// The % operator keeps the sign of the dividend, so a step back past the start needs n added: -3
// on an outline of 100 points becomes 97.
inline int32_t Wrap(int64_t i, int32_t n) {
    const int64_t m = i % n;
    return static_cast<int32_t>(m < 0 ? m + n : m);
}

inline Morva_Point Mid(const Morva_Point& a, const Morva_Point& b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

// Opening angle at the tip between the outermost samples, mapped so that an
// eighth of a turn gives 0 and a half turn 1: larger is blunter.
float Opening(const PanelFinger& c) {
    const Morva_Point& t = c.samples[4];
    float phi = std::atan2(static_cast<float>(c.samples[0].y - t.y),
                           static_cast<float>(c.samples[0].x - t.x)) -
                std::atan2(static_cast<float>(c.samples[8].y - t.y),
                           static_cast<float>(c.samples[8].x - t.x));
    // The difference of two atan2 values is at most one full turn either way, so a single
    // correction brings it back to -pi..pi.
    if (phi < -kPi) phi += 2 * kPi;
    if (phi > kPi) phi -= 2 * kPi;
    return (phi - kPi / 4) / (3 * kPi / 4);
}

}  // namespace

int32_t RemoveCloseFingers(PanelFinger* fingers, int32_t first, int32_t count, int32_t n,
                           int32_t step) {
    const int32_t k = count - first;
    // A lone candidate would be its own successor with a gap of 0 and reject itself; n below 1
    // would divide by zero in the gap.
    if (k <= 1 || n < 1) return k;
    for (int32_t a = first; a < count; ++a) {
        const int32_t b = a + 1 < count ? a + 1 : first;
        // Candidates come in increasing outline order: the gap to the next
        // one is measured forwards, so that runs of three or more close tips
        // are caught too.
        const int64_t gap = (int64_t(n) + fingers[b].contour_index - fingers[a].contour_index) % n;
        // With n = 200, tips at 190 and 5 give (200 + 5 - 190) % 200 = 15, although their indices
        // differ by 185. For a pair both directions are measured, here 15 and 185, and one short
        // gap rejects both.
        if (gap < step) {
            fingers[a].flags |= FINGER_REJECTED;
            fingers[b].flags |= FINGER_REJECTED;
        }
    }
    return k;
}

void RemoveSmallMidFingers(PanelFinger* fingers, int32_t first, int32_t count, int32_t n,
                           const float* ia) {
    if (n > 150) return;
    int32_t mid = 0;
    for (int32_t f = first; f < count; ++f) {
        const PanelFinger& c = fingers[f];
        // ia holds x0, y0, x1, y1 in panel units, so the candidates must have been through
        // ConvertToNormalImageCoord. The y1 edge has no margin: a finger may reach in from that
        // side.
        if (c.panel_x > ia[0] + 75 && c.panel_x < ia[2] - 75 && c.panel_y > ia[1] + 75) ++mid;
    }
    if (mid == 0) return;
    for (int32_t f = first; f < count; ++f) fingers[f].flags |= FINGER_REJECTED;
}

void RemoveCrookedFingers(PanelFinger* fingers, int32_t first, int32_t count) {
    for (int32_t f = first; f < count; ++f) {
        PanelFinger& c = fingers[f];
        if (c.flags & FINGER_REJECTED) continue;
        // Sample 4 is the tip and the one vertex expected to be sharp; along the flanks three
        // successive samples should lie nearly on a line, close to 180 degrees.
        for (int32_t i = 1; i <= 7; ++i) {
            const float deg =
                ThreePointsAnglei(&c.samples[i - 1], &c.samples[i], &c.samples[i + 1]) * 180.0f /
                kPi;
            if (deg < (i == 4 ? 45.0f : 95.0f)) {
                c.flags |= FINGER_REJECTED;
                break;
            }
        }
        float w[4];  // outermost first
        // Pairs samples at equal rank on both sides of the tip: w[0] spans samples 0 and 8, w[3]
        // samples 3 and 5.
        for (int32_t i = 0; i < 4; ++i) w[i] = Dist(c.samples[i], c.samples[8 - i]);
        for (int32_t i = 0; i < 3; ++i) {
            // Widths 20, 16, 12, 8 give ratios 1.25, 1.33 and 1.5 and pass. A drop from 20 to 9
            // (2.2) is too abrupt, and a width growing by more than a fifth towards the tip is no
            // finger either.
            const float outer = w[i], inner = w[i + 1];
            // A collapsed width has no ratio: the finger is not there.
            if (!(outer > 0.0f && inner > 0.0f) || outer / inner > 2.0f || inner / outer > 1.2f) {
                c.flags |= FINGER_REJECTED;
                break;
            }
        }
    }
}

void FingerEdgeValidation(PanelFinger* fingers, int32_t first, int32_t count,
                          const DetectionFrame* frame) {
    const int32_t W = frame->width, H = frame->height;
    const uint8_t* I = frame->image;
    auto at = [&](int32_t x, int32_t y) { return static_cast<int32_t>(I[size_t(y) * W + x]); };
    for (int32_t f = first; f < count; ++f) {
        PanelFinger& c = fingers[f];
        if (c.flags & FINGER_REJECTED) continue;
        float level = 0;
        int64_t neighbours = 0, gradient = 0;
        for (const Morva_Point& p : c.samples) {
            const int32_t x = p.x, y = p.y;
            // The stencil reads 3 pixels out in each direction, so this test must come before the
            // reads below.
            if (x <= 2 || y <= 2 || x + 3 >= W || y + 3 >= H) {
                c.edge_strength = 0;
                c.edge_level = level;
                return;
            }
            const int32_t ul = at(x - 3, y - 3), u = at(x, y - 3), ur = at(x + 3, y - 3);
            const int32_t l = at(x - 3, y), r = at(x + 3, y);
            const int32_t dl = at(x - 3, y + 3), d = at(x, y + 3), dr = at(x + 3, y + 3);
            level += static_cast<float>(at(x, y));
            neighbours += ul + u + ur + l + r + dl + d + dr;
            // Sobel weights, 2 for the straight neighbours and 1 for the diagonals, with the
            // neighbours 3 pixels away instead of 1.
            const int32_t gx = 2 * (r - l) + (ur - ul) + (dr - dl);
            const int32_t gy = 2 * (d - u) + (dl - ul) + (dr - ur);
            gradient += std::abs(gx) + std::abs(gy);
        }
        c.edge_level = level / 9.0f;
        // Dividing by the neighbours' sum makes the strength independent of the lighting. The
        // floor of 1440 is a mean of 20 over 9 x 8 neighbours, which keeps noise in dark areas
        // from looking strong. A vertical edge from 100 to 200 with 150 between gives 8 x 400 /
        // 1200 = 2.67 per sample.
        c.edge_strength = 8.0f * static_cast<float>(gradient) /
                          static_cast<float>(neighbours > 1440 ? neighbours : 1440);
        // Midway between the outermost samples lies the finger's own surface. Both ends passed the
        // border test, so their midpoint does too and the reads below stay in the image.
        const Morva_Point m = Mid(c.samples[0], c.samples[8]);
        int32_t sum = 0;
        for (int32_t dy = -3; dy <= 3; dy += 3)
            for (int32_t dx = -3; dx <= 3; dx += 3) sum += at(m.x + dx, m.y + dy);
        if (sum / 9 <= 24) return;
        if (c.edge_strength < 1.5f) c.flags |= FINGER_REJECTED;
        // Strength 2.67 gives a gain of 0.44 and adds 0.22 to the score. A strength of 0 divides
        // to infinity, which the clamp turns into a gain of 0.
        float gain = 1.0f - 1.5f / c.edge_strength;
        gain = gain < 0.0f ? 0.0f : (gain > 1.0f ? 1.0f : gain);
        c.score += 0.5f * gain;
        c.votes += 0.5f;
    }
}

void RemoveOppositeEnds(PanelFinger* fingers, int32_t first, int32_t count,
                        const Morva_Point* outline, int32_t n, int32_t step, const int32_t* labels,
                        int32_t width, int32_t height, int32_t label) {
    if (count - first <= 1) return;
    const int32_t half = step / 2;
    for (int32_t ia = first; ia < count; ++ia) {
        if (fingers[ia].flags & FINGER_REJECTED) continue;
        for (int32_t ib = ia + 1; ib < count; ++ib) {
            PanelFinger& a = fingers[ia];
            PanelFinger& b = fingers[ib];
            if (b.flags & FINGER_REJECTED) continue;
            const float dx = static_cast<float>(a.tip_x - b.tip_x);
            const float dy = static_cast<float>(a.tip_y - b.tip_y);
            // tip_x and tip_y are camera pixels by now, while the outline and labels used below
            // are still in finger-image pixels; the two must not be mixed.
            if (dx * dx + dy * dy > 280.0f * 280.0f) continue;
            auto pt = [&](int32_t idx, int32_t off) {
                return outline[Wrap(int64_t(idx) + off, n)];
            };
            const Morva_Point ta = pt(a.contour_index, 0), tb = pt(b.contour_index, 0);
            // The second and third lines join points set back from the tips, inside the blob, so
            // that a ragged tip alone does not decide.
            const Morva_Point fa = Mid(pt(a.contour_index, -step), pt(a.contour_index, step));
            const Morva_Point fb = Mid(pt(b.contour_index, -step), pt(b.contour_index, step));
            const Morva_Point ha = Mid(pt(a.contour_index, -half), pt(a.contour_index, half));
            const Morva_Point hb = Mid(pt(b.contour_index, -half), pt(b.contour_index, half));
            const float mask = (CheckMaskLine(&ta, &tb, labels, width, height, label) +
                                CheckMaskLine(&fa, &fb, labels, width, height, label) +
                                CheckMaskLine(&ha, &hb, labels, width, height, label)) /
                               3.0f;
            // The mean counts, not each line: shares of 1, 1 and 0.8 give 0.93 and go on to the
            // comparison, 1, 1 and 0.6 give 0.87 and leave both tips alone.
            if (mask < 0.9f) continue;
            // Positive when a is the better tip. With step 20, openings 0.2 and 0.5, depths 12 and
            // 10 and strengths 4 and 3 the sum is 0.3 + 0.2 + 0.1 = 0.6, and b goes; a tie also
            // drops b.
            const float s = (Opening(b) - Opening(a)) +
                            (a.tip_depth - b.tip_depth) / (static_cast<float>(step) / 2.0f) +
                            (a.edge_strength - b.edge_strength) / 10.0f;
            if (s >= 0.0f)
                b.flags |= FINGER_REJECTED;
            else
                a.flags |= FINGER_REJECTED;
        }
    }
}

}  // namespace orbel
