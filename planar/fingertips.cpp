/*
 * Finds the fingertips over one detected panel. FindFingers resamples and segments the interaction
 * area, labels its bright blobs and passes each outline to FindFingerCandidates, which takes sharp
 * minima of the outline angle as tips and runs the finger checks on them. Candidates are appended
 * to panel->fingers in finger-image pixels and converted in place to camera and panel coordinates
 * halfway through, so the order of the steps decides which units they see. After the last blob the
 * rejected ones are removed and the rest linked with the previous frame.
 */
#include "planar/fingertips.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "planar/detection.h"
#include "planar/finger_checks.h"
#include "planar/finger_image.h"
#include "planar/finger_tracking.h"
#include "planar/geometry.h"
#include "planar/interaction_area.h"
#include "planar/stages.h"
#include "toolkit/base/error.h"
#include "toolkit/filters/morphology.h"
#include "toolkit/geometry/homography.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"

namespace orbel {

namespace {

constexpr float kPi = 3.14159265358979f;

// Takes a 64-bit index so that the sum of an outline index and an offset cannot overflow before it
// is reduced.
inline int32_t Wrap(int64_t i, int32_t n) {
    const int64_t m = i % n;
    return static_cast<int32_t>(m < 0 ? m + n : m);
}

inline float Dist(const Morva_Point& a, const Morva_Point& b) {
    const float dx = static_cast<float>(a.x - b.x), dy = static_cast<float>(a.y - b.y);
    return std::sqrt(dx * dx + dy * dy);
}

// Exact in integers and free of the root, which is enough where distances are merely compared.
inline int64_t Dist2(const Morva_Point& a, const Morva_Point& b) {
    const int64_t dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

inline Morva_Point Mid(const Morva_Point& a, const Morva_Point& b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

inline int32_t RoundHalfAway(float v) {
    return static_cast<int32_t>(std::round(v));
}

void ToPanel(const float* H, float x, float y, float* px, float* py) {
    const float src[2] = {x, y};
    float dst[2];
    Morva_ApplyHomography(src, H, dst, 1, 0);
    *px = dst[0];
    *py = dst[1];
}

// Whether t lies at least `margin` inside the convex quadrilateral.
bool InsideAreaPolygon(const Morva_Point2f* polygon, const Morva_Point& t, float margin) {
    // The corners run either way round: the sign of the area says which.
    float twice_area = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const Morva_Point2f& a = polygon[k];
        const Morva_Point2f& b = polygon[(k + 1) % 4];
        twice_area += a.x * b.y - b.x * a.y;
    }
    // Multiplying by the sign makes inside positive for both senses of turn.
    const float sign = twice_area < 0.0f ? -1.0f : 1.0f;
    for (int k = 0; k < 4; ++k) {
        const Morva_Point2f& a = polygon[k];
        const Morva_Point2f& b = polygon[(k + 1) % 4];
        const float ex = b.x - a.x, ey = b.y - a.y;
        const float len = std::sqrt(ex * ex + ey * ey);
        if (len == 0.0f) continue;  // a degenerate edge says nothing
        // The cross product over the edge length is the distance from the edge's line. For the
        // edge (0, 0) to (10, 0) of a square reaching to y = 10, the point (4, 3) gives 10 x 3 /
        // 10 = 3.
        const float inside =
            sign * (ex * (static_cast<float>(t.y) - a.y) - ey * (static_cast<float>(t.x) - a.x)) /
            len;
        // Written as a negation so that a NaN corner refuses the tip.
        if (!(inside >= margin)) return false;
    }
    return true;
}

}  // namespace

// The step is the distance along the outline at which a tip's flanks are looked at; 0 tells the
// caller that the outline is too short to hold a finger.
int32_t FingerStep(int32_t n) {
    if (n < kFingerMinOutline) return 0;
    return n > kFingerShortOutline ? kFingerStep : kFingerShortStep;
}

// Returns the share of pixels on the line from a to b that carry the label. Pixels outside the
// image count as misses, and two equal points give 0, so a degenerate line never supports a
// candidate.
float CheckMaskLine(const Morva_Point* a, const Morva_Point* b, const int32_t* labels,
                    int32_t width, int32_t height, int32_t label) {
    const int32_t dx = b->x - a->x, dy = b->y - a->y;
    if (dx == 0 && dy == 0) return 0.0f;
    // Walking along the longer axis visits one pixel per step and leaves no gaps. From (0, 0) to
    // (4, 2) there are 5 steps with y offsets 0, 1, 1, 2, 2; four labelled pixels give 0.8.
    const bool along_x = std::abs(dx) > std::abs(dy);
    const int32_t major = along_x ? dx : dy, minor = along_x ? dy : dx;
    const int32_t steps = std::abs(major) + 1;
    const int32_t dir = major > 0 ? 1 : -1;
    // Divided by the absolute length because k counts upwards in both directions; dir alone
    // carries the sense of the walk.
    const float slope = static_cast<float>(minor) / static_cast<float>(std::abs(major));
    int32_t hits = 0;
    for (int32_t k = 0; k < steps; ++k) {
        const int32_t off = RoundHalfAway(slope * static_cast<float>(k));
        const int32_t x = along_x ? a->x + dir * k : a->x + off;
        const int32_t y = along_x ? a->y + off : a->y + dir * k;
        if (x >= 0 && y >= 0 && x < width && y < height &&
            labels[static_cast<size_t>(y) * width + x] == label)
            ++hits;
    }
    return static_cast<float>(hits) / static_cast<float>(steps);
}

// Measures how far a finger extends from its tip, in outline points. Two points move away from the
// tip, b points to either side, for as long as the angle they span at the tip does not open and
// both keep moving away. The result is capped at kFingerMaxLength.
float GetFingerLength(const Morva_Point* outline, int32_t n, int32_t i, float tip_angle,
                      int32_t step) {
    if (3 * static_cast<int64_t>(step) > n || step < 1) return 0.0f;
    const Morva_Point& t = outline[Wrap(i, n)];
    int32_t b = step, e = 10;
    float last = tip_angle;
    // -1 means that no pair has been accepted yet, so the first one is judged by its angle alone.
    int64_t dq = -1, dr = -1;
    // b only grows by 10 or 3 between refusals, and one refusal switches to
    // 3: the cap is a guard, not a limit.
    for (int32_t guard = 0; b < n && b < kFingerMaxLength && guard < 4 * kFingerMaxLength;
         ++guard) {
        // Stepping past the outline's end would wrap b below the bound.
        if (b + e >= n) break;
        b += e;
        const Morva_Point& q = outline[Wrap(int64_t(i) - b, n)];
        const Morva_Point& p = outline[Wrap(int64_t(i) + b, n)];
        const float h = ThreePointsAnglei(&q, &t, &p);
        const int64_t nq = Dist2(t, q), nr = Dist2(t, p);
        // The angle may grow by one degree (0.0174533 rad) per step. A point coming closer to the
        // tip than before has turned round the finger's base or another bend.
        const bool refused = h - last > 0.0174533f || (dq > 0 && dq > nq) || (dr > 0 && dr > nr);
        if (!refused) {
            last = h;
            dq = nq;
            dr = nr;
            continue;
        }
        if (e == 3) break;
        // The first refusal goes back to the last accepted pair and advances by 3 from there:
        // refused at 60, b returns to 50 and tries 53, 56 and so on. last, dq and dr still
        // describe the accepted pair.
        b -= 10;
        e = 3;
    }
    return static_cast<float>(b < kFingerMaxLength ? b : kFingerMaxLength);
}

// Appends a candidate for each local minimum of the angle that looks like a fingertip. raw decides
// whether the corner is sharp enough, the smoothed s where the minimum lies. s is altered on the
// way to break ties, so it is not to be used as a plain angle curve afterwards.
void FindAngleMinimas(const Morva_Point* outline, const float* raw, float* s, int32_t n,
                      const int32_t* labels, int32_t width, int32_t height, int32_t label,
                      float max_tip_deg, int32_t step, PanelFinger* fingers, int32_t* count,
                      int32_t short_mode, const Morva_Point2f* area_polygon) {
    const int32_t half = step / 2;
    for (int32_t i = 0; i < n; ++i) {
        const float deg = raw[i] * 180.0f / kPi;
        if (deg > max_tip_deg) continue;
        const int32_t ip = Wrap(i + 1, n), im = Wrap(i - 1, n);
        if (s[i] > s[ip] || s[i] > s[im]) continue;
        // Two equal neighbours must yield one tip, not two or none. For 1.2, 1.0, 1.0, 1.3 the
        // first 1.0 is below 1.3 and drops to 0.9999; the second then exceeds its predecessor and
        // is skipped.
        if (s[i] == s[ip]) {
            if (!(s[i] < s[Wrap(i + 2, n)])) continue;
            s[i] -= 0.0001f;
        }
        // The same tie on the other side, reached when the predecessor was passed over earlier or
        // when i = 0 and the predecessor is the outline's last point.
        if (s[i] == s[im]) {
            if (!(s[i] < s[Wrap(i - 2, n)])) continue;
            s[i] -= 0.001f;
        }
        const Morva_Point t = outline[i];
        if (t.x <= 1 || t.y <= 1 || t.x >= width - 2 || t.y >= height - 2) continue;
        // The same two pixels from the area's outline, where a blob that
        // runs out of the area ends in corners of its own.
        if (area_polygon && !InsideAreaPolygon(area_polygon, t, 2.0f)) continue;
        // l and r lie half a step from the tip, l2 and r2 a full step. Their midpoints mid1 and
        // mid2 mark the finger's axis, so the four lines below form a ladder: two rungs across the
        // finger and two pieces along it.
        const Morva_Point l = outline[Wrap(i - half, n)], r = outline[Wrap(i + half, n)];
        const Morva_Point l2 = outline[Wrap(i - step, n)], r2 = outline[Wrap(i + step, n)];
        const Morva_Point mid1 = Mid(l, r), mid2 = Mid(l2, r2);
        const float m1 = CheckMaskLine(&l, &r, labels, width, height, label);
        const float w = Dist(l, r);
        const float m2 = CheckMaskLine(&t, &mid1, labels, width, height, label);
        const float f = Dist(t, mid1);
        const float m3 = CheckMaskLine(&l2, &r2, labels, width, height, label);
        const float full = Dist(l2, r2);
        // A finger is about as wide further back as near the tip; a head much wider than what
        // follows is some other shape.
        if (w > (short_mode ? 1.4142135f : 2.0f) * full) continue;
        const float m4 = CheckMaskLine(&mid1, &mid2, labels, width, height, label);
        const float u = Dist(mid1, mid2);
        const float mask = (m1 + m2 + m3 + m4) / 4.0f;
        // On average nine tenths of the four lines must lie in the blob. At an inward corner of
        // the outline they run through the background and fail.
        if (mask < 0.9f) continue;
        const float cm = mask > 1.0f ? 1.0f : mask;
        const float nw = w < full ? w : full;
        // All three are divisors below.
        if (std::fabs(nw) < 0.00001f || std::fabs(f) < 0.00001f || std::fabs(u) < 0.00001f)
            continue;
        // Length along the axis over width: f = 10, u = 10 and a width of 8 give 2.5, within the
        // accepted 1.5 to 6. Short outlines use a shorter step, hence the factor of 2.
        const float x = (f + u) / nw * (short_mode ? 2.0f : 1.0f);
        if (x < 1.5f || x > 6.0f) continue;
        // Compares the two pieces of the axis: 10 and 15 give 0.5. Beyond a ratio of 2, or 3 in
        // short mode, the points do not follow a straight finger.
        const float v = ((f > u ? f : u) / (f < u ? f : u) - 1.0f) * (short_mode ? 0.5f : 1.0f);
        if (v > 1.0f) continue;
        const float len = GetFingerLength(outline, n, i, raw[i], step);
        // The list is shared by all blobs of the panel, so it can already be full when this
        // outline is scanned.
        if (*count >= kMaxPanelFingers) continue;
        PanelFinger& c = fingers[(*count)++];
        // The entry may hold a finger of an earlier frame. The cleared uid makes TrackFingers
        // treat the tip as new, and the cleared flags remove an old rejection.
        std::memset(&c, 0, sizeof(c));
        c.tip_x = t.x;
        c.tip_y = t.y;
        c.tip_xf = static_cast<float>(t.x);
        c.tip_yf = static_cast<float>(t.y);
        // Keeps pointing into the finger-image outline even after the coordinates are converted;
        // later steps find the tip's neighbourhood through it.
        c.contour_index = i;
        c.tip_depth = f;
        c.width = w;
        c.length = len;
        // The length term weighs most: a finger of kFingerMaxLength adds 2, while a full mask and
        // a very sharp angle add at most 0.5 each.
        c.score = 0.5f * cm + 0.5f * std::fabs(x - 3.75f) / 2.25f + 0.5f * (1.0f - deg / 90.0f) +
                  2.0f * len / static_cast<float>(kFingerMaxLength);
        c.votes = 3.5f;
    }
}

// Picks nine outline samples per candidate: the tip at index 4, and on each side the first points
// at least 5, 10, 15 and 20 pixels from it, forwards in 5..8 and backwards in 3..0. Straight
// distance is used rather than outline steps, so a ragged edge does not draw the samples closer.
void ExtractFingerChildren(const Morva_Point* outline, int32_t n, PanelFinger* fingers,
                           int32_t first, int32_t count) {
    for (int32_t f = first; f < count; ++f) {
        PanelFinger& c = fingers[f];
        if (c.flags & FINGER_REJECTED) continue;
        const Morva_Point t{c.tip_x, c.tip_y};
        // Samples not found stay at (0, 0). If both of a pair are missing, the width between them
        // is 0, which RemoveCrookedFingers rejects.
        for (auto& p : c.samples) p = Morva_Point{0, 0};
        c.samples[4] = t;
        for (int dir = 1; dir >= -1; dir -= 2) {
            int32_t k = 0;  // samples found on this side
            for (int32_t j = 1; j < n && k < 4; ++j) {
                const Morva_Point& p = outline[Wrap(int64_t(c.contour_index) + dir * j, n)];
                const int64_t d2 = Dist2(p, t);
                // A loop, because one point can pass several radii: a first point at distance 12
                // fills both the 5 and the 10 pixel sample.
                while (k < 4 && d2 >= int64_t(5 * (k + 1)) * (5 * (k + 1))) {
                    c.samples[dir > 0 ? 5 + k : 3 - k] = p;
                    ++k;
                }
            }
        }
    }
}

void ConvertToNormalImageCoord(const Morva_Point* outline, int32_t n, const Morva_Rect* area,
                               int32_t step, PanelFinger* fingers, const PlanarRecord* panel,
                               const float* ia, float scale, int32_t first, int32_t count) {
    const float* H = panel->image_to_metric.H;
    const int32_t ox = area->x0, oy = area->y0, half = step / 2;
    for (int32_t f = first; f < count; ++f) {
        PanelFinger& c = fingers[f];
        // Undoes the resampling: with scale 1.5 and the area's origin at (100, 50), the grid point
        // (40, 30) becomes camera pixel (160, 95). It works in place, so it may run just once per
        // candidate.
        c.tip_x = RoundHalfAway(scale * static_cast<float>(c.tip_x)) + ox;
        c.tip_y = RoundHalfAway(scale * static_cast<float>(c.tip_y)) + oy;
        // The outline itself stays in finger-image pixels, so the midpoint is taken there and
        // converted afterwards.
        const Morva_Point base = Mid(outline[Wrap(int64_t(c.contour_index) - half, n)],
                                     outline[Wrap(int64_t(c.contour_index) + half, n)]);
        c.base_x = RoundHalfAway(scale * static_cast<float>(base.x)) + ox;
        c.base_y = RoundHalfAway(scale * static_cast<float>(base.y)) + oy;
        // The float tip is scaled without rounding, which gives the panel position more precision
        // than the integer pixel would.
        c.tip_xf = scale * c.tip_xf + static_cast<float>(ox);
        c.tip_yf = scale * c.tip_yf + static_cast<float>(oy);
        ToPanel(H, c.tip_xf, c.tip_yf, &c.panel_x, &c.panel_y);
        // Written as negations so that a NaN position is outside too.
        if (!(c.panel_x >= ia[0] && c.panel_x <= ia[2] && c.panel_y >= ia[1] &&
              c.panel_y <= ia[3])) {
            c.flags |= FINGER_REJECTED;
            // The samples of this candidate remain unconverted; the later checks that read samples
            // skip rejected entries.
            continue;
        }
        for (int32_t k = 0; k < kFingerSamples; ++k) {
            Morva_Point& p = c.samples[k];
            p.x = RoundHalfAway(scale * static_cast<float>(p.x)) + ox;
            p.y = RoundHalfAway(scale * static_cast<float>(p.y)) + oy;
            ToPanel(H, static_cast<float>(p.x), static_cast<float>(p.y), &c.panel_samples[k].x,
                    &c.panel_samples[k].y);
        }
    }
}

// Stores the direction from the tip to the base in the panel and in the camera image. The base is
// mapped on its own because a homography does not preserve angles, so neither can be derived from
// the other. Tips and bases must be converted first.
void FingerAngles(PanelFinger* fingers, int32_t first, int32_t count, const float* H) {
    for (int32_t f = first; f < count; ++f) {
        PanelFinger& c = fingers[f];
        float bx, by;
        ToPanel(H, static_cast<float>(c.base_x), static_cast<float>(c.base_y), &bx, &by);
        c.panel_angle = std::atan2(by - c.panel_y, bx - c.panel_x);
        c.image_angle = std::atan2(static_cast<float>(c.base_y) - c.tip_yf,
                                   static_cast<float>(c.base_x) - c.tip_xf);
    }
}

// Closes the gaps in place and keeps the order. kept never overtakes i, so no entry is overwritten
// before it has been read.
void CleanupFingers(PlanarRecord* panel) {
    int32_t kept = 0;
    for (int32_t i = 0; i < panel->finger_count; ++i) {
        if (panel->fingers[i].flags & FINGER_REJECTED) continue;
        if (kept != i) panel->fingers[kept] = panel->fingers[i];
        ++kept;
    }
    panel->finger_count = kept;
}

int32_t FindFingerCandidates(const Morva_Point* outline, int32_t n, const int32_t* labels,
                             int32_t width, int32_t height, int32_t label, PlanarRecord* panel,
                             float scale, const Morva_Rect* area, const float* interaction_area,
                             const DetectionFrame* frame, const Morva_Point2f* area_polygon) {
    const int32_t step = FingerStep(n);
    if (step == 0) return 0;
    // Short outlines are examined with the shorter step and with adjusted shape limits.
    const int32_t short_mode = step == kFingerShortStep;
    float* raw = static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float)));
    float* smooth = static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float)));
    if (!raw || !smooth) {
        const int err = errno;
        std::free(raw);
        std::free(smooth);
        return Morva_SystemError(err);
    }
    Morva_Contour2Angles(outline, n, 22, raw);
    Morva_LowpassAngles(raw, n, 11, smooth);
    PanelFinger* list = panel->fingers;
    // Entries before first belong to earlier blobs; the checks work on this blob's batch alone,
    // since contour indices of different outlines cannot be compared.
    const int32_t first = panel->finger_count;
    FindAngleMinimas(outline, raw, smooth, n, labels, width, height, label, 90.0f, step, list,
                     &panel->finger_count, short_mode, area_polygon);
    const int32_t count = panel->finger_count;
    if (count > first) {
        // Relies on the candidates being in outline order, which the scan in FindAngleMinimas
        // provides.
        RemoveCloseFingers(list, first, count, n, step);
        ExtractFingerChildren(outline, n, list, first, count);
        ConvertToNormalImageCoord(outline, n, area, step, list, panel, interaction_area, scale,
                                  first, count);
        // From here on the checks need panel or camera coordinates, so they cannot move above the
        // conversion.
        RemoveSmallMidFingers(list, first, count, n, interaction_area);
        FingerAngles(list, first, count, panel->image_to_metric.H);
        RemoveCrookedFingers(list, first, count);
        FingerEdgeValidation(list, first, count, frame);
        RemoveOppositeEnds(list, first, count, outline, n, step, labels, width, height, label);
    }
    std::free(raw);
    std::free(smooth);
    return 0;
}

int32_t FindFingers(PlanarRecord* panel, const PlanarRecord* previous, int32_t* uid_counter,
                    uint32_t flags, DetectionFrame* frame) {
    if (!panel || !frame || !uid_counter) return MORVA_INVALID_ARGUMENT;
    // Cleared before the first early return that leaves the panel intact, so an undetected panel
    // does not keep the fingers of an earlier call.
    panel->finger_count = 0;
    if (!(panel->flags & PLANAR_DETECTED)) return 0;
    if (!frame->image || frame->width < 1 || frame->height < 1) return MORVA_INVALID_ARGUMENT;
    Morva_Rect rect;
    Morva_Point2f polygon[4];
    const float scale = FindInteractionArea(&rect, polygon, panel, frame);
    // The negated comparison also refuses NaN; infinity needs the second test. scale is a divisor
    // further down.
    if (!(scale >= 0.00001f) || !std::isfinite(scale)) return MORVA_INVALID_ARGUMENT;
    const int64_t pixels = int64_t(frame->width) * frame->height;
    int32_t rc = SetFingerImageSizeAndAllocs(panel, &rect, scale, pixels);
    // 0 ends the search without fingers and without an error; a negative value is a failure.
    if (rc <= 0) return rc;
    const int32_t w = panel->finger_image_width, h = panel->finger_image_height;
    rc = Segmentation_for_fingers(frame->image, frame->width, frame->height, &rect, polygon,
                                  panel->finger_image, w, h, scale, 1.0f);
    // A refusal (a positive code) leaves the images unwritten: stop there too.
    if (rc != 0) return rc;
    rc = Morva_MorphoMath8(panel->finger_image, w, h, MORVA_KERNEL_SQUARE, MORVA_MORPHO_MAJORITY,
                           FingerMorphoBuffer());
    if (rc != 0) return rc;
    int32_t labels = 0;
    rc = Morva_RegionLabeling8(panel->finger_image, panel->finger_labels, w, h, w, nullptr,
                               kFingerMinBlob, 100000000, &labels);
    if (rc != 0) return rc;
    // The area's outline in finger-image pixels.
    Morva_Point2f outline_polygon[4];
    for (int k = 0; k < 4; ++k) {
        // The inverse of the grid mapping, since the tips are tested before their conversion: with
        // x0 = 100 and scale 1.5, a corner at 160 lies at 40.
        outline_polygon[k].x = (polygon[k].x - static_cast<float>(rect.x0)) / scale;
        outline_polygon[k].y = (polygon[k].y - static_cast<float>(rect.y0)) / scale;
    }
    int32_t capacity = 0;
    Morva_Point* outline = FingerOutlineBuffer(frame->width, frame->height, &capacity);
    if (!outline) return Morva_SystemError(errno);
    for (int32_t l = 1; l <= labels; ++l) {
        // Just the magnitude is used as the number of points. The buffer is reused for the next
        // label, so everything that needs this outline has to finish within the iteration.
        const int32_t n = std::abs(Morva_ContourExtraction32(panel->finger_labels, w, h, nullptr,
                                                             nullptr, l, outline, capacity));
        rc = FindFingerCandidates(outline, n, panel->finger_labels, w, h, l, panel, scale, &rect,
                                  panel->interaction_area, frame, outline_polygon);
        if (rc < 0) return rc;
    }
    // Has to come before tracking, or a rejected candidate could take the partner and the uid of a
    // real finger.
    CleanupFingers(panel);
    rc = TrackFingers(panel, previous, uid_counter);
    if (rc < 0) return rc;
    // Smoothing uses the motions TrackFingers has just stored; without a previous record they are
    // 0 and the tips stay where they are.
    if ((flags & FIND_SMOOTH_FINGERS) && panel->finger_count > 0)
        FilterFingerMotion(panel->fingers, panel->finger_count);
    return 0;
}

}  // namespace orbel
