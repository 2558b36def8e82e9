/*
 * Finds the fiducials and dots of known panels again by labelling small boxes around their
 * predicted places. FiducialPredictiveReglabel drives it: for a panel detected in the previous
 * frame, the metric layout is projected through extrapolated_pose into boxes, which are labelled
 * in rounds. The regions of a box are appended to work->fid_regions and SelectBestLocalFiducial
 * looks for the match among them before the next box is handled. Label numbers and region slots
 * run on across boxes and panels, so this second step is sequential. work->fid_binary is input and
 * must be filled beforehand.
 */
#include "planar/predictive.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "planar/labelling.h"
#include "planar/metric_words.h"
#include "planar/panel_frame.h"
#include "planar/stages.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/calibration.h"
#include "toolkit/regions/labelling.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

namespace {

constexpr int32_t kMaxPoints = 3 + kMaxFormatDots;

int32_t Clamp(int32_t v, int32_t size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

void Project(const PlanarRecord* panel, const Morva_Point2f* points, Morva_Point2f* out, int32_t n) {
    Morva_ApplyLinearCalibration(&points[0].x, 2, panel->extrapolated_pose.P, out, n);
}

float Aspect(const Morva_Region& r) {
    return static_cast<float>(r.box_max.x - r.box_min.x + 1) /
           static_cast<float>(r.box_max.y - r.box_min.y + 1);
}

float HoleFraction(const Morva_Region& r) {
    return static_cast<float>(r.span_area - r.area) / static_cast<float>(r.span_area);
}

// For two positive values the result is below 1 and does not depend on scale: 120 against 100
// gives 20 / 220 = 0.09.
float Relative(float a, float b) { return std::fabs(a - b) / (a + b); }

}  // namespace

bool BoxesOverlap(const Morva_Rect& a, const Morva_Rect& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

void GuessBBSize(const PlanarRecord* panel, const Morva_Point2f* p, uint32_t kind, float* size) {
    // A fiducial is sampled as a 3 x 3 grid over a square of 4 x 4 modules, a dot as 12 points 30
    // degrees apart on a circle of radius 2 modules. The result is the full projected extent, and
    // the caller adds it on both sides of the centre, so an extent of 40 px makes a box about 80
    // px wide.
    const float s = 2.0f * panel->format.module_size;
    Morva_Point2f pts[12], img[12];
    int32_t n = 0;
    if (kind & REGION_FIDUCIAL) {
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                pts[n++] = {p->x + static_cast<float>(j) * s, p->y + static_cast<float>(i) * s};
    } else {
        for (int k = 0; k < 12; ++k) {
            const float a = 0.5235988f * static_cast<float>(k);
            pts[n++] = {p->x + s * std::cos(a), p->y + s * std::sin(a)};
        }
    }
    Project(panel, pts, img, n);
    float x0 = img[0].x, x1 = img[0].x, y0 = img[0].y, y1 = img[0].y;
    for (int32_t k = 1; k < n; ++k) {
        x0 = std::min(x0, img[k].x), x1 = std::max(x1, img[k].x);
        y0 = std::min(y0, img[k].y), y1 = std::max(y1, img[k].y);
    }
    size[0] = x1 - x0;
    size[1] = y1 - y0;
}

void CorrectOverlap(Morva_Rect* a, Morva_Rect* b, int32_t width, int32_t height) {
    if (!BoxesOverlap(*a, *b)) return;
    const bool a_in_b = a->x0 >= b->x0 && a->x1 <= b->x1 && a->y0 >= b->y0 && a->y1 <= b->y1;
    const bool b_in_a = b->x0 >= a->x0 && b->x1 <= a->x1 && b->y0 >= a->y0 && b->y1 <= a->y1;
    if (a_in_b || b_in_a) return;
    int32_t best = -1, extent = 1000000;
    // Each entry is the depth of the overlap if the boxes are staggered that way (a above b, b
    // above a, a left of b, b left of a), else -1. Crossing boxes get -1 in all four. On a tie the
    // earlier entry wins.
    const int64_t cuts[4] = {
        (a->y0 <= b->y0 && a->y1 <= b->y1) ? a->y1 - b->y0 : -1,
        (b->y0 <= a->y0 && b->y1 <= a->y1) ? b->y1 - a->y0 : -1,
        (a->x0 <= b->x0 && a->x1 <= b->x1) ? std::abs(a->x1 - b->x0) : -1,
        (b->x0 <= a->x0 && b->x1 <= a->x1) ? b->x1 - a->x0 : -1,
    };
    for (int32_t c = 0; c < 4; ++c)
        if (cuts[c] >= 0 && cuts[c] < extent) extent = static_cast<int32_t>(cuts[c]), best = c;
    if (best < 0) return;
    const int32_t size = best < 2 ? height : width;
    int32_t m = 0;
    // m is the middle of the overlap. Rows 10 to 30 and 26 to 50 overlap by 4, so m is 28 and the
    // boxes become 10 to 28 and 29 to 50.
    switch (best) {
        case 0: m = (a->y1 + b->y0) >> 1; break;
        case 1: m = (b->y1 + a->y0) >> 1; break;
        case 2: m = (a->x1 + b->x0) >> 1; break;
        default: m = (b->x1 + a->x0) >> 1; break;
    }
    // Keeps m + 1 inside the image: with a height of 480, an m of 479 becomes 478.
    if (m >= size - 1) m = size - 2;
    if (m <= 0) m = 0;
    switch (best) {
        case 0: a->y1 = m, b->y0 = m + 1; break;
        case 1: b->y1 = m, a->y0 = m + 1; break;
        case 2: a->x1 = m, b->x0 = m + 1; break;
        default: b->x1 = m, a->x0 = m + 1; break;
    }
}

int32_t PredictFiducialsAndCodeBoundingBoxes(const PlanarRecord* panel, const DetectionFrame* frame,
                                             Morva_Rect* boxes, Morva_Point2f* centres,
                                             uint32_t* kinds) {
    // boxes needs room for n + 2 entries: the n elements, then the two code blocks. centres and
    // kinds get n entries and may be null. Some entries may already be written when -1 comes back.
    if (!panel || !frame || !boxes || frame->width <= 0 || frame->height <= 0) return -1;
    const int32_t W = frame->width, Hh = frame->height;
    // The header's layout follows its stored bytes per block.
    const int32_t n_bytes = panel->code_block_bytes;
    // At 640 x 480 the formula gives 17, so the minimum of 20 applies; at 1920 x 1080 it gives 45.
    const int32_t margin = std::max<int32_t>(
        20, static_cast<int32_t>(std::ceil(static_cast<float>(W + Hh) * 0.03f * 0.5f)));
    Morva_Point2f points[kMaxPoints], image[kMaxPoints];
    const int32_t dots = std::min<int32_t>(std::max<int32_t>(panel->format.dot_count, 0), kMaxFormatDots);
    const int32_t n = BuildMetricList(panel, points, n_bytes, dots + 3);
    if (n <= 0) return -1;
    Project(panel, points, image, n);
    for (int32_t i = 0; i < n; ++i) {
        // Relies on BuildMetricList putting the three fiducials ahead of the dots.
        const uint32_t kind = i < 3 ? REGION_FIDUCIAL : REGION_DOT;
        float s[2];
        GuessBBSize(panel, &points[i], kind, s);
        const float px = image[i].x, py = image[i].y;
        if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(s[0]) || !std::isfinite(s[1]))
            return -1;
        // Clamped in float first: a prediction far outside the image must
        // not overflow the integer bounds.
        auto bound = [](float v, int32_t size) {
            // With a width of 640, 1e12 becomes 640 and then 639, and -50 becomes -1 and then 0. A
            // box wholly outside shrinks to a strip on the border.
            v = std::max(-1.0f, std::min(v, static_cast<float>(size)));
            return Clamp(static_cast<int32_t>(v), size);
        };
        Morva_Rect& b = boxes[i];
        b.x0 = bound(std::floor(px) - s[0], W);
        b.y0 = bound(std::floor(py) - s[1], Hh);
        b.x1 = bound(std::ceil(px) + s[0], W);
        b.y1 = bound(std::ceil(py) + s[1], Hh);
        // Separates the new box from the earlier ones and may trim both. A cut moves edges inward
        // only, so pairs already apart stay apart.
        for (int32_t j = 0; j < i; ++j) CorrectOverlap(&boxes[i], &boxes[j], W, Hh);
        if (centres) centres[i] = points[i];
        if (kinds) kinds[i] = kind;
    }
    // The code blocks: module columns 5.5 .. 2n + 5.5 and 2n + 12.5 ..
    // 4n + 12.5 of the header frame, rows 0 .. 4.
    const float m = panel->format.module_size;
    const float half = static_cast<float>(2 * n_bytes) + 9.0f;  // header centre, modules
    // With 4 bytes half is 17, and the blocks span -11.5 to -3.5 and 3.5 to 11.5 modules,
    // symmetric about the header centre.
    const float blocks[2][2] = {{5.5f - half, static_cast<float>(2 * n_bytes) + 5.5f - half},
                                {static_cast<float>(2 * n_bytes) + 12.5f - half,
                                 static_cast<float>(4 * n_bytes) + 12.5f - half}};
    for (int32_t k = 0; k < 2; ++k) {
        const float x0 = panel->offset_x + m * blocks[k][0], x1 = panel->offset_x + m * blocks[k][1];
        const float y0 = panel->offset_y - 2 * m, y1 = panel->offset_y + 2 * m;
        const Morva_Point2f c[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        Morva_Point2f q[4];
        Project(panel, c, q, 4);
        float minx = q[0].x, maxx = q[0].x, miny = q[0].y, maxy = q[0].y;
        for (const Morva_Point2f& p : q) {
            minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
            miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
        }
        // One NaN or infinity among the four makes the sum non-finite, so a single test covers
        // them.
        if (!std::isfinite(minx + maxx + miny + maxy)) return -1;
        auto bound = [](float v, int32_t size) {
            v = std::max(-1.0f, std::min(v, static_cast<float>(size)));
            return Clamp(static_cast<int32_t>(v), size);
        };
        Morva_Rect& b = boxes[n + k];
        b.x0 = bound(std::floor(minx) - static_cast<float>(margin), W);
        b.y0 = bound(std::floor(miny) - static_cast<float>(margin), Hh);
        b.x1 = bound(std::ceil(maxx) + static_cast<float>(margin), W);
        b.y1 = bound(std::ceil(maxy) + static_cast<float>(margin), Hh);
    }
    return n;
}

void SelectBestLocalFiducial(const PlanarRecord* panel, const Morva_Point2f* centre, uint32_t kind,
                             Morva_RegionList* regions, int32_t count, int32_t first) {
    if (!panel || !centre || !regions || count <= 0 || !panel->regions.items) return;
    const Morva_Region* old = nullptr;
    // The element is recognised by its metric position, within 0.0001, together with its kind
    // flag. If the panel had no such region, the new regions stay unmarked.
    for (int32_t k = 0; k < panel->regions.count && !old; ++k) {
        const Morva_Region& r = panel->regions.items[k];
        const Morva_Point3f m = RegionMetric(r);
        if (std::fabs(m.x - centre->x) < 0.0001f && std::fabs(m.y - centre->y) < 0.0001f &&
            (r.flags & kind))
            old = &r;
    }
    if (!old) return;
    int32_t best = -1;
    float best_score = 0;
    for (int32_t j = first; j < first + count; ++j) {
        const Morva_Region& r = regions->items[j];
        // Areas 120 and 100, hole fractions 0.25 and 0.20, and aspects 1.0 and 1.1 differ by about
        // 0.09, 0.11 and 0.05, so the score is about 0.08. Lower is more alike.
        const float score = (Relative(static_cast<float>(old->span_area), static_cast<float>(r.span_area)) +
                             Relative(HoleFraction(*old), HoleFraction(r)) +
                             Relative(Aspect(*old), Aspect(r))) /
                            3;
        if (best < 0 || score < best_score) best = j, best_score = score;
    }
    // When even the best score reaches 0.3, no flag is changed, so the other regions are not
    // rejected either.
    if (best < 0 || !(best_score < 0.3f)) return;
    for (int32_t j = first; j < first + count; ++j) {
        Morva_Region& r = regions->items[j];
        if (j == best) {
            r.flags |= kind;
            SetRegionMetric(&r, centre->x, centre->y, 0);
        } else {
            r.flags |= REGION_REJECTED;
        }
    }
}

int32_t FiducialPredictiveReglabel(DetectionFrame* work, const DetectionFrame* previous,
                                   int32_t* region_count) {
    if (region_count) *region_count = 0;
    if (!work || !previous || !work->fid_labels || !work->fid_regions.items || !work->image)
        return MORVA_INVALID_ARGUMENT;
    const int32_t W = work->width, H = work->height;
    // next stays equal to total + 1, since both grow by the same d.
    int32_t next = 1, total = 0;
    for (int32_t pi = 0; pi < previous->panel_count && pi < kMaxPlanars; ++pi) {
        const PlanarRecord* panel = &previous->panels[pi];
        if (!(panel->flags & PLANAR_DETECTED)) continue;
        Morva_Rect boxes[kMaxPoints + 2];
        Morva_Point2f centres[kMaxPoints];
        uint32_t kinds[kMaxPoints];
        const int32_t n = PredictFiducialsAndCodeBoundingBoxes(panel, previous, boxes, centres, kinds);
        if (n <= 0) continue;
        uint32_t capacity = 0;
        int32_t rc = Morva_Reglabel_Init(W, H, &capacity);
        if (rc < 0) return rc;
        // Rounds of mutually disjoint boxes, each labelled by parallel jobs
        // and finished before the next round relabels any shared pixels.
        bool done[kMaxPoints] = {};
        // An empty round accepts the first unfinished box, so each round takes at least one and
        // the loop ends. If box 1 overlaps boxes 0 and 2, which are apart, the first round takes 0
        // and 2 and the second takes 1.
        for (int32_t left = n; left > 0;) {
            int32_t round[kMaxPoints], count = 0;
            Morva_Rect round_boxes[kMaxPoints];
            for (int32_t i = 0; i < n; ++i) {
                if (done[i]) continue;
                bool free = true;
                for (int32_t k = 0; k < count && free; ++k) free = !BoxesOverlap(boxes[i], boxes[round[k]]);
                if (!free) continue;
                round_boxes[count] = boxes[i];
                round[count++] = i;
                done[i] = true;
            }
            left -= count;
            int32_t pairs[kMaxPoints][2];
            int32_t rows = 0, jobs = 0;
            rc = RegionLabelingJobs(work->fid_binary, work->fid_labels, W, H, count, round_boxes, pairs,
                                    work->fid_min_area, work->fid_max_area, &rows, &jobs);
            if (rc < 0) return rc;
            for (int32_t k = 0; k < count; ++k) {
                const int32_t i = round[k];
                // Continues the numbering from next. The table must be built before
                // Morva_Reglabel_ApplyLut uses it, and the labels must be final before
                // Morva_GetRegionsParam measures them.
                int32_t d = Morva_Reglabel_BuildSecondLut(work->fid_labels, W, H, 0, &boxes[i], next,
                                                          static_cast<int32_t>(capacity));
                if (d < 0) return d;
                // With room for 2 more regions and 5 found, only 2 are stored; once the list is
                // full, d is 0 and measuring and selection are skipped.
                if (total + d > kMaxRegions) d = kMaxRegions - total;
                Morva_Reglabel_ApplyLut(work->fid_labels, W, H, 0, &boxes[i]);
                if (d > 0) {
                    rc = Morva_GetRegionsParam(work->fid_labels, work->image, W, H, 0, &boxes[i],
                                               &work->fid_regions, d, total, kMaxRegions);
                    if (rc < 0) return rc;
                    // total is still the index of this box's first region here, so it may be
                    // raised only after the selection.
                    SelectBestLocalFiducial(panel, &centres[i], kinds[i], &work->fid_regions, d, total);
                }
                next += d;
                total += d;
            }
        }
    }
    // The count includes rejected regions. The error exits above leave *region_count at 0.
    work->fid_regions.count = total;
    if (region_count) *region_count = total;
    return 0;
}

}  // namespace orbel
