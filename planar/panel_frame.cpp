/*
 * Sets up a panel's metric frame and improves its homography with the printed dots. The panel's
 * size and offset come from its format; three fiducials and the code area then give a first
 * homography in metric units, and RefineWithDots uses it to predict the dots, match them to
 * regions and refit as pairs are added. Size and offset must be set before the other steps, which
 * add the offset to format positions. The final function works on finished poses and damps small
 * movements between frames.
 */
#include "planar/panel_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "planar/geometry.h"
#include "planar/metric_words.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/homography.h"
#include "toolkit/regions/contours.h"

namespace orbel {

namespace {

constexpr float kPi = 3.14159265358979f;

// Distance between neighbouring fiducials: with n = 3 and a module size of 2 it is 2 * 13 = 26.
// EstimateMetricHomography and BuildMetricList share it so that their positions agree.
float FiducialSpacing(const PlanarRecord* record, int32_t n) {
    return record->format.module_size * static_cast<float>(2 * n + 7);
}

float Aspect(const Morva_Region& r) {
    return static_cast<float>(r.box_max.x - r.box_min.x + 1) /
           static_cast<float>(r.box_max.y - r.box_min.y + 1);
}

// Tests both quotients, so the order of a and b does not matter: 100 and 150 are within a factor
// of 1.5, 100 and 160 are not.
bool WithinFactor(float a, float b, float f) { return a / b <= f && b / a <= f; }

// The pairs of the matching and the dots holding one.
struct Pairs {
    // Add makes no bounds check. RefineWithDots enters seven pairs and then at most kMaxFormatDots
    // dots, and kMaxDotPairs has to cover both.
    Morva_Point2f image[kMaxDotPairs];
    Morva_Point2f metric[kMaxDotPairs];
    int32_t count = 0;
    void Add(float ix, float iy, float mx, float my) {
        image[count] = {ix, iy};
        metric[count] = {mx, my};
        ++count;
    }
};

// Fits metric -> image over the pairs: 0 with *error set, a positive code
// for a solver failure, or a negative one.
int32_t Refit(const Pairs& pairs, float* H, float* error) {
    // On a nonzero result *error is left unset, so callers look at the code first.
    const int32_t rc = Morva_GetHomography(&pairs.metric[0].x, &pairs.image[0].x, pairs.count, 0, H);
    if (rc != MORVA_OK) return rc;
    *error = HomographyMaxErrorPix(pairs.metric, pairs.image, pairs.count, H);
    return 0;
}

}  // namespace

void SetPanelSizeAndOffset(PlanarRecord* record) {
    const PanelFormat& f = record->format;
    if (f.dot_count <= 1) {
        record->size_x = record->size_y = record->offset_x = record->offset_y = -1;
        return;
    }
    // The extents start at 0, so the box includes the format's origin. Dots from x = -20 to 100
    // give size 120 and offset 20, which moves the leftmost dot to 0; dots from 10 to 100 give
    // size 100 and offset 0.
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    const int32_t count = std::min<int32_t>(f.dot_count, kMaxFormatDots);
    for (int32_t i = 0; i < count; ++i) {
        x0 = std::min(x0, f.dots[i].x), x1 = std::max(x1, f.dots[i].x);
        y0 = std::min(y0, f.dots[i].y), y1 = std::max(y1, f.dots[i].y);
    }
    record->size_x = x1 - x0;
    record->size_y = y1 - y0;
    record->offset_x = -x0;
    record->offset_y = -y0;
}

void SetDefaultInteractionArea(PlanarRecord* record) {
    // Leaves a margin of three modules: with modules of 2 and a size of 120 the area runs from 6
    // to 114. The size must have been set before.
    const float m = record->format.module_size;
    record->interaction_area[0] = 3 * m;
    record->interaction_area[1] = 3 * m;
    record->interaction_area[2] = record->size_x - 3 * m;
    record->interaction_area[3] = record->size_y - 3 * m;
}

void EstimateMetricHomography(int32_t n, const int32_t* triplet, Morva_RegionList* regions,
                              PlanarRecord* record) {
    const float m = record->format.module_size;
    // Metric position of the module grid's origin. With n = 3, modules of 2 and offset (20, 20) it
    // is (20 - 2 * 30 / 2, 20 - 4) = (-10, 16).
    const float origin[2] = {record->offset_x - m * (4.0f * static_cast<float>(n) + 18.0f) / 2.0f,
                             record->offset_y - 2.0f * m};
    for (Morva_Point2f& p : record->code_area_metric) {
        // Converts from modules to metric units in place, so a second call without refilling the
        // code area would scale it twice.
        p.x = origin[0] + m * p.x;
        p.y = origin[1] + m * p.y;
    }
    const float spacing = FiducialSpacing(record, n);
    record->regions.count = 0;
    for (int32_t i = 0; i < 3; ++i) {
        Morva_Region* r = &regions->items[triplet[i]];
        // The triplet's order matters: its middle fiducial lands on the offset, the others one
        // spacing to either side. The words are set before the copy, so list and record both hold
        // them.
        SetRegionMetric(r, record->offset_x + spacing * static_cast<float>(i - 1), record->offset_y, 0);
        record->regions.items[record->regions.count++] = *r;
    }
    const float scale[2] = {m, m};
    Morva_UpdateHomography(record->metric_to_image.H, scale, origin);
}

float EstimateMaxDotError(Morva_Point2f dot, const PlanarRecord* record, const DetectionFrame* frame) {
    const float d = std::sqrt(dot.x * dot.x + dot.y * dot.y);
    // The search radius grows with the dot's distance from the format's origin and with the fit
    // error. For d = 600, error 0.5 and modules of 2 it is 300 / 5.66 = 53 pixels. The cap is
    // applied last and wins over the floor of 30 in images with a side below 200.
    float r = d * record->fit_error / (2.0f * std::sqrt(2.0f) * record->format.module_size);
    if (!(r >= 30.0f)) r = 30.0f;  // also a NaN
    const float cap = 0.15f * static_cast<float>(std::min(frame->width, frame->height));
    return std::min(r, cap);
}

// Greedy matching: each dot is projected with the current homography and takes the nearest
// suitable region, and accepted pairs sharpen the prediction for later dots. It needs exactly
// three fiducials in the record. *correspondences stays 0 unless both final homographies are in
// place.
int32_t RefineWithDots(Morva_RegionList* regions, PlanarRecord* record, const DetectionFrame* frame,
                       int32_t* correspondences) {
    if (correspondences) *correspondences = 0;
    if (!regions || !record || !frame) return MORVA_INVALID_ARGUMENT;
    if (record->regions.count != 3) return 0;

    Pairs pairs;
    for (int32_t i = 0; i < 4; ++i)
        pairs.Add(record->code_area_image[i].x, record->code_area_image[i].y,
                  record->code_area_metric[i].x, record->code_area_metric[i].y);
    for (int32_t i = 0; i < 3; ++i) {
        const Morva_Region& r = record->regions.items[i];
        const Morva_Point3f q = RegionMetric(r);
        pairs.Add(r.gcx, r.gcy, q.x, q.y);
    }

    const PanelFormat& f = record->format;
    const int32_t dots = std::min<int32_t>(f.dot_count, kMaxFormatDots);
    // Which region each dot holds, so that the second pass does not give a
    // dot a second region.
    int32_t held[kMaxFormatDots];
    std::fill(held, held + kMaxFormatDots, -1);
    float best_error = -1;  // no refit accepted yet
    float distance_sum = 0;
    int32_t matched = 0;
    bool restarted = false;
    bool last_refitted = true;

    for (int32_t j = 0; j < dots && matched < kMaxFormatDots; ++j) {
        if (held[j] >= 0) continue;
        const Morva_Point2f q = {f.dots[j].x + record->offset_x, f.dots[j].y + record->offset_y};
        const float radius = EstimateMaxDotError(f.dots[j], record, frame);
        Morva_Point2f p;
        Morva_ApplyHomography(&q.x, record->metric_to_image.H, &p.x, 1, 0);

        const float ds = f.dot_size;
        const Morva_Point2f corners[4] = {
            {q.x - ds, q.y - ds}, {q.x - ds, q.y + ds}, {q.x + ds, q.y + ds}, {q.x + ds, q.y - ds}};
        Morva_Point2f mapped[4];
        Morva_ApplyHomography(&corners[0].x, record->metric_to_image.H, &mapped[0].x, 4, 0);
        const float area = Morva_QuadrilateralArea(mapped, nullptr);
        const float side = std::sqrt(area);
        // The mapped square has sides of twice dot_size, and a circle inscribed in it covers pi /
        // 4 of its area. A quadrilateral of 400 pixels predicts a dot of 314, so regions of about
        // 210 to 471 pass.
        const float expected = area * kPi / 4.0f;
        float bx0 = mapped[0].x, bx1 = mapped[0].x, by0 = mapped[0].y, by1 = mapped[0].y;
        for (const Morva_Point2f& c : mapped) {
            bx0 = std::min(bx0, c.x), bx1 = std::max(bx1, c.x);
            by0 = std::min(by0, c.y), by1 = std::max(by1, c.y);
        }
        const float aspect = (bx1 - bx0 + 1) / (by1 - by0 + 1);

        int32_t chosen = -1;
        float best = radius;
        for (int32_t k = 0; k < regions->count; ++k) {
            const Morva_Region& r = regions->items[k];
            if (r.flags & (REGION_REJECTED | REGION_FIDUCIAL | REGION_TAKEN)) continue;
            const float R = static_cast<float>(r.span_area);
            if (!WithinFactor(R, expected, 1.5f) || !WithinFactor(aspect, Aspect(r), 2.0f)) continue;
            const float dist = std::hypot(r.gcx - p.x, r.gcy - p.y);
            if (!(dist < best)) continue;
            // Once there are matches, a candidate must be closer than five times their mean
            // distance or 2.5 dot sides. With a mean of 2 and a side of 20 the second limit, 50
            // pixels, decides. The test for zero matches comes first and avoids dividing by zero.
            if (matched == 0 || dist < 5.0f * distance_sum / static_cast<float>(matched) ||
                dist < 2.5f * side) {
                best = dist;
                chosen = k;
            }
        }
        if (chosen < 0) continue;

        Morva_Region* r = &regions->items[chosen];
        r->flags |= REGION_TAKEN;
        pairs.Add(r->gcx, r->gcy, q.x, q.y);
        SetRegionMetric(r, q.x, q.y, 0);
        record->regions.items[record->regions.count++] = *r;

        // A dot found close to its prediction hardly changes the fit, so solving is skipped: for
        // an area of 400 the limit is 5 pixels. The first two matches are refitted regardless.
        const bool refit = best * best > static_cast<float>(r->span_area) / 16.0f || matched < 2;
        bool keep = true;
        if (refit) {
            float H[9], error = 0;
            const int32_t rc = Refit(pairs, H, &error);
            if (rc < 0) return rc;
            // A later fit may be up to 1.3 times worse than the last accepted one, or have an
            // error of up to 2.8 pixels. best_error is that last value, not the minimum: after 2.0
            // a fit of 2.6 is kept and becomes the new reference.
            keep = rc == 0 && (best_error < 0 || error <= 1.3f * best_error || error <= 2.8f);
            if (keep) {
                best_error = error;
                std::memcpy(record->metric_to_image.H, H, sizeof H);
            }
        }
        // Undoes everything the tentative match changed, so the region is available to other dots.
        if (!keep) {
            SetRegionMetric(r, 0, 0, 0);
            r->flags &= ~REGION_TAKEN;
            --pairs.count;
            --record->regions.count;
            continue;
        }
        held[j] = chosen;
        distance_sum += best;
        ++matched;
        last_refitted = refit;
        if (j == dots - 1 && !restarted && matched < dots) {
            restarted = true;
            j = -1;  // once more with the refined homography
        }
    }

    // The last accepted dots may have been added without solving; this fit brings them in.
    if (!last_refitted && matched > 0) {
        float H[9];
        const int32_t rc =
            Morva_GetHomography(&pairs.metric[0].x, &pairs.image[0].x, pairs.count, 0, H);
        if (rc < 0) return rc;
        if (rc != MORVA_OK) return 0;
        std::memcpy(record->metric_to_image.H, H, sizeof H);
    }
    float inverse[9];
    const int32_t rc =
        Morva_GetHomography(&pairs.image[0].x, &pairs.metric[0].x, pairs.count, 0, inverse);
    if (rc < 0) return rc;
    if (rc != MORVA_OK) return 0;
    std::memcpy(record->image_to_metric.H, inverse, sizeof inverse);
    if (correspondences) *correspondences = pairs.count;
    return 0;
}

int32_t BuildMetricList(const PlanarRecord* record, Morva_Point2f* points, int32_t n,
                        int32_t capacity) {
    if (!record || !points) return 0;
    const PanelFormat& f = record->format;
    const int32_t dots = std::min<int32_t>(std::max<int32_t>(f.dot_count, 0), kMaxFormatDots);
    // Three fiducials and the dots must fit as a whole; otherwise nothing is written and 0 is
    // returned.
    if (dots + 2 >= capacity) return 0;
    const float spacing = FiducialSpacing(record, n);
    for (int32_t i = 0; i < 3; ++i)
        points[i] = {record->offset_x + spacing * static_cast<float>(i - 1), record->offset_y};
    for (int32_t i = 0; i < dots; ++i)
        points[3 + i] = {f.dots[i].x + record->offset_x, f.dots[i].y + record->offset_y};
    return dots + 3;
}

void FilterPanelMotion(PlanarRecord* current, const PlanarRecord* previous) {
    if (!current || !previous) return;
    if (!(current->flags & PLANAR_DETECTED) || !(previous->flags & PLANAR_DETECTED)) return;
    float* t = current->pose.T;
    const float* u = previous->pose.T;
    const float dx = t[3] - u[3], dy = t[7] - u[7], dz = t[11] - u[11];
    // Sideways shifts up to 0.1 are cancelled, and from there to 20 a shrinking share is removed:
    // at 10.05, r is 0.5 and 1 / 11 of the shift goes. Larger shifts pass unchanged.
    float r = (std::sqrt(dx * dx + dy * dy) - 0.1f) / 19.9f;
    if (r <= 1) {
        const float g = std::min(1.0f, std::max(0.0f, r));
        t[3] -= dx / (1 + 20 * g);
        t[7] -= dy / (1 + 20 * g);
    }
    // Depth is filtered separately with wider limits: changes up to 1 are cancelled, and one of
    // 25.5 loses 1 / 51. Only the translation in T is altered.
    r = (std::fabs(dz) - 1) / 49.0f;
    if (r <= 1) {
        const float g = std::min(1.0f, std::max(0.0f, r));
        t[11] -= dz / (1 + 100 * g);
    }
}

}  // namespace orbel
