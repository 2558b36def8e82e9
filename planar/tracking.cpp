/*
 * Carries panel identities over from the previous frame and rebuilds panels the current search
 * missed. MatchAndTrackPlanars runs the steps in a fixed order: MatchPlanars hands old uids to
 * panels just found, detected panels still at uid 0 get new ones, and TrackPlanars rebuilds old
 * panels whose uid is absent from loose candidate regions. Both passes score region pairs by the
 * inverse squared distance to a predicted place and leave the pairing to Morva_VogelMatch.
 * REGION_TAKEN on the candidates keeps one region from serving two carried panels.
 */
#include "planar/tracking.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "planar/frames.h"
#include "planar/geometry.h"
#include "planar/metric_words.h"
#include "planar/panel_frame.h"
#include "planar/pose.h"
#include "toolkit/base/error.h"
#include "toolkit/filters/assignment.h"
#include "toolkit/geometry/calibration.h"
#include "toolkit/geometry/homography.h"

namespace orbel {

// MatchAndTrackPlanars holds it throughout, as both passes copy interaction_area. MatchPlanars and
// TrackPlanars do not lock it themselves, so a direct caller has to.
std::mutex interact_area_mutex;

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kTiny = 0.000001f;

// Search radius in pixels, proportional to the image height: 50 at 384 rows, 62.5 at 480, about
// 140.6 at 1080.
float Gate(const DetectionFrame* frame) {
    return static_cast<float>(frame->height) / 384.0f * 50.0f;
}

// Clamped because callers fill local arrays of kMaxPanelRegions entries with this many regions.
int32_t RegionCount(const PlanarRecord& p) {
    if (!p.regions.items) return 0;
    return std::min<int32_t>(std::max<int32_t>(p.regions.count, 0), kMaxPanelRegions);
}

float Aspect(const Morva_Region& r) {
    return static_cast<float>(r.box_max.x - r.box_min.x + 1) /
           static_cast<float>(r.box_max.y - r.box_min.y + 1);
}

// Where the previous panel's regions should be now: projected through the
// extrapolated pose when there is one, else where they were.
void PredictedPoints(const PlanarRecord& p, Morva_Point2f* out) {
    const int32_t n = RegionCount(p);
    if (p.flags & PLANAR_EXTRAPOLATED) {
        Morva_Point3f metric[kMaxPanelRegions];
        for (int32_t i = 0; i < n; ++i) metric[i] = RegionMetric(p.regions.items[i]);
        Morva_ApplyLinearCalibration(&metric[0].x, 3, p.extrapolated_pose.P, out, n);
    } else {
        for (int32_t i = 0; i < n; ++i) out[i] = {p.regions.items[i].gcx, p.regions.items[i].gcy};
    }
}

// A zeroed score matrix of rows x cols; null (with *rc set) on failure.
float* Scores(int64_t rows, int64_t cols, int32_t* rc) {
    // Asks for at least one element, because calloc may return null for size 0 and that would pass
    // for a failure.
    const size_t count = static_cast<size_t>(std::max<int64_t>(rows * cols, 1));
    float* s = static_cast<float*>(std::calloc(count, sizeof(float)));
    if (!s) *rc = Morva_SystemError(errno);
    return s;
}

// A relative comparison; the small constant prevents 0 / 0 when both values are zero. 30 and
// 30.005 agree (about 0.000083), 30 and 30.01 do not (about 0.00017).
bool SameMetric(const Morva_Point3f& m, float qx, float qy) {
    return std::fabs(m.x - qx) / (std::fabs(qx) + std::fabs(m.x) + 0.00001f) < 0.0001f &&
           std::fabs(m.y - qy) / (std::fabs(qy) + std::fabs(m.y) + 0.00001f) < 0.0001f;
}

int32_t FitHomography(const Morva_Point2f* src, const Morva_Point2f* dst, int32_t n, float* H) {
    return Morva_GetHomography(&src[0].x, &dst[0].x, n, 0, H);
}

// Copies p's identity and layout into the free slot r (its region storage
// kept).
void CarryLayout(PlanarRecord* r, const PlanarRecord& p) {
    r->uid = p.uid;
    // The format bit alone is inherited; the detected and tracked bits are set at the end of
    // CarryPanel, once a pose exists.
    r->flags = p.flags & PLANAR_STANDARD_FORMAT;
    r->code_length = p.code_length;
    r->code_block_bytes = p.code_block_bytes;
    r->size_x = p.size_x, r->size_y = p.size_y;
    r->offset_x = p.offset_x, r->offset_y = p.offset_y;
    const int32_t len = std::min<int32_t>(p.code_length, kMaxPanelCode);
    std::memset(r->code, 0, sizeof r->code);
    std::memcpy(r->code, p.code, static_cast<size_t>(len));
    r->format = p.format;
    r->fit_error = p.fit_error;
}

// Carries one previous panel into the slot at current->panel_count. 0 when
// carried or given up quietly, a positive code when a step gave it up,
// negative on failure.
int32_t CarryPanel(DetectionFrame* current, const PlanarRecord& p, float gate2, float* scores,
                   Morva_MatchPair* pairs, float* pair_scores) {
    Morva_RegionList* cand = &current->fid_regions;
    const int32_t cols = RegionCount(p);
    const int32_t rows = cand->count;
    Morva_Point2f predicted[kMaxPanelRegions];
    PredictedPoints(p, predicted);
    // The matrix is reused from panel to panel, and the rows of taken candidates are skipped
    // below, so they depend on these zeros.
    std::memset(scores, 0, sizeof(float) * static_cast<size_t>(std::max(rows * cols, 1)));
    for (int32_t t = 0; t < rows; ++t) {
        const Morva_Region& c = cand->items[t];
        if (c.flags & REGION_TAKEN) continue;
        for (int32_t k = 0; k < cols; ++k) {
            const Morva_Region& e = p.regions.items[k];
            const float dx = c.gcx - predicted[k].x, dy = c.gcy - predicted[k].y;
            // kTiny keeps the inverse finite for an exact hit. A mismatch of area or of aspect
            // counts as ten times the distance: with a gate of 140.6 pixels such a candidate must
            // lie within about 14 pixels, and with both mismatches within about 1.4.
            float d2 = dx * dx + dy * dy + kTiny;
            if ((e.span_area > 0 && c.span_area / e.span_area > 2) ||
                (c.span_area > 0 && e.span_area / c.span_area > 2))
                d2 *= 100;
            const float ak = Aspect(e), at = Aspect(c);
            if (ak / at > 2 || at / ak > 2) d2 *= 100;
            scores[t * cols + k] = d2 > gate2 ? 0 : 1 / d2;
        }
    }
    int32_t n = 0;
    // A pair's row indexes the candidates and its col the old panel's regions. A positive result
    // is treated as no pairs at all.
    const int32_t vm = Morva_VogelMatch(scores, cols, rows, pairs, pair_scores, &n);
    if (vm < 0) return vm;
    if (vm != 0) n = 0;
    if (current->panel_count >= kMaxPlanars) return 0;

    // The slot is claimed by the ++panel_count at the end; a return before that leaves it free for
    // the next panel to overwrite.
    PlanarRecord* r = &current->panels[current->panel_count];
    CarryLayout(r, p);
    Morva_Point2f image[kMaxPanelRegions], metric[kMaxPanelRegions];
    r->regions.count = 0;
    for (int32_t l = 0; l < n && l < kMaxPanelRegions; ++l) {
        Morva_Region* c = &cand->items[pairs[l].row];
        const Morva_Point3f m = RegionMetric(p.regions.items[pairs[l].col]);
        // Copied before REGION_TAKEN is set, so the mark goes to the candidate list and not into
        // the panel. The metric position comes from the old region, which ties the new image point
        // to a known place on the panel.
        Morva_Region copy = *c;
        SetRegionMetric(&copy, m.x, m.y, m.z);
        r->regions.items[r->regions.count++] = copy;
        c->flags |= REGION_TAKEN;
        image[l] = {c->gcx, c->gcy};
        metric[l] = {m.x, m.y};
    }
    n = r->regions.count;
    int32_t collinear = 0;
    int32_t rc = CountColinearitiesMetric(&r->regions, 5.0f, &collinear);
    if (rc < 0) return rc;
    // A homography needs four points in general position. Of 6 points with 2 counted as collinear
    // 4 remain and a fit is made; with 3 remaining the previous panel's pose has to help, and with
    // fewer the panel is dropped.
    const int32_t free_points = n - collinear;
    float residue = -1;
    if (free_points >= 4) {
        rc = FitHomography(metric, image, n, r->metric_to_image.H);
        if (rc != 0) return rc;
        // ReviveDots projects through metric_to_image, so a first fit must precede it. It appends
        // its finds from index n on, and the fit is then repeated with these extra points.
        const int32_t g = ReviveDots(p.code_block_bytes, cand, r, current);
        if (g > 0) {
            int32_t total = n;
            for (int32_t i = n; i < n + g && total < kMaxPanelRegions; ++i, ++total) {
                const Morva_Region& e = r->regions.items[i];
                const Morva_Point3f m = RegionMetric(e);
                image[total] = {e.gcx, e.gcy};
                metric[total] = {m.x, m.y};
            }
            n = total;
            rc = FitHomography(metric, image, n, r->metric_to_image.H);
            if (rc != 0) return rc;
        }
        rc = FitHomography(image, metric, n, r->image_to_metric.H);
        if (rc != 0) return rc;
        rc = GetTransformsFromHomography(r, 0, current->width, current->height, &residue);
        if (rc != 0) return rc;
        if (residue < 0) return 0;
    } else if (free_points == 3) {
        rc = GetTransformsFromPrevious(r, &p, 0, current->width, current->height, &residue);
        if (rc < 0) return rc;
        // Revived regions are now part of r->regions, so the pose is computed a second time with
        // them.
        if (ReviveDots(p.code_block_bytes, cand, r, current) > 0) {
            rc = GetTransformsFromPrevious(r, nullptr, 0, current->width, current->height, &residue);
            if (rc < 0) return rc;
        }
        Morva_InvertHomography(r->metric_to_image.H, r->image_to_metric.H);
    } else {
        r->flags &= ~PLANAR_DETECTED;
        return 0;
    }
    r->flags |= PLANAR_DETECTED | PLANAR_TRACKED;
    GetExtrapolatedTransform(r, &p);
    std::memcpy(r->interaction_area, p.interaction_area, sizeof r->interaction_area);
    ++current->panel_count;
    return 0;
}

// Both counts bound loops over fixed-size storage, so each pass checks them before it starts.
bool ValidFrame(const DetectionFrame* f) {
    return f && f->panel_count >= 0 && f->panel_count <= kMaxPlanars && f->fid_regions.count >= 0 &&
           f->fid_regions.count <= kMaxRegions && (f->fid_regions.count == 0 || f->fid_regions.items);
}

}  // namespace

int32_t ReviveDots(int32_t block_bytes, Morva_RegionList* candidates, PlanarRecord* record,
                   const DetectionFrame* frame) {
    if (!candidates || !record || !frame || !candidates->items || candidates->count <= 0 ||
        !record->regions.items || record->regions.count <= 0)
        return 0;
    const PanelFormat& f = record->format;
    const float m = f.module_size;
    const Morva_Region& first = record->regions.items[0];
    // Image area per unit of metric area, taken from the first region, which covers 16 m^2 as a
    // fiducial and 4 pi m^2 otherwise. With m = 2 and a fiducial of 640 pixels unit is 10; a
    // dot_size of 1.5 then makes expected about 70.7, and areas from about 47.1 to 106 pass below.
    const float unit = static_cast<float>(first.span_area) /
                       ((first.flags & REGION_FIDUCIAL) ? 16.0f * m * m : 4.0f * kPi * m * m);
    const float expected = kPi * f.dot_size * f.dot_size * unit;
    const float first_aspect = Aspect(first);
    const int32_t dots = std::min<int32_t>(std::max<int32_t>(f.dot_count, 0), kMaxFormatDots);
    int32_t added = 0;
    for (int32_t i = 0; i < dots + 3; ++i) {
        const bool fiducial = i >= dots;
        float qx, qy;
        if (!fiducial) {
            qx = record->offset_x + f.dots[i].x;
            qy = record->offset_y + f.dots[i].y;
        } else {
            const int32_t j = i - dots;
            // j - 1 takes the values -1, 0 and 1: with block_bytes = 8 and m = 2 the fiducials lie
            // at -46, 0 and 46 from the offset.
            qx = record->offset_x + m * static_cast<float>(2 * block_bytes + 7) * static_cast<float>(j - 1);
            qy = record->offset_y;
        }
        bool held = false;
        // Regions added earlier in this loop are searched too, so one place is not filled twice.
        for (int32_t k = 0; k < record->regions.count && !held; ++k)
            held = SameMetric(RegionMetric(record->regions.items[k]), qx, qy);
        if (held) continue;
        const float q[2] = {qx, qy};
        float p[2];
        Morva_ApplyHomography(q, record->metric_to_image.H, p, 1, 0);
        const float radius =
            EstimateMaxDotError({qx - record->offset_x, qy - record->offset_y}, record, frame);
        // Regions marked as fiducials cannot stand in for a dot, nor blobs and dots for a
        // fiducial.
        const uint32_t excluded = fiducial ? (REGION_REJECTED | REGION_BLOB | REGION_DOT | REGION_TAKEN)
                                           : (REGION_REJECTED | REGION_FIDUCIAL | REGION_TAKEN);
        int32_t chosen = -1;
        // Starting from the allowed error means that the nearest candidate counts just when it is
        // closer than radius.
        float best = radius;
        for (int32_t k = 0; k < candidates->count; ++k) {
            const Morva_Region& c = candidates->items[k];
            if (c.flags & excluded) continue;
            const float A = static_cast<float>(c.span_area);
            // Negated so that NaN and infinity fail: a zero area on either side rejects the
            // candidate.
            if (!(A / expected <= 1.5f && expected / A <= 1.5f)) continue;
            const float a = Aspect(c);
            if (!(a / first_aspect <= 2 && first_aspect / a <= 2)) continue;
            const float d = std::hypot(c.gcx - p[0], c.gcy - p[1]);
            if (d < best) best = d, chosen = k;
        }
        if (chosen < 0) continue;
        Morva_Region* c = &candidates->items[chosen];
        SetRegionMetric(c, qx, qy, 0);
        c->flags |= REGION_TAKEN;
        // added counts stored regions alone, since CarryPanel reads that many entries from the end
        // of the list.
        if (record->regions.count < kMaxPanelRegions) {
            record->regions.items[record->regions.count++] = *c;
            ++added;
        }
    }
    return added;
}

int32_t MatchPlanars(DetectionFrame* current, const DetectionFrame* previous, uint32_t flags) {
    if (!ValidFrame(current) || !ValidFrame(previous)) return MORVA_INCOMPLETE_DATA;
    const float gate = Gate(current);
    const float gate2 = gate * gate;
    float scores[kMaxPanelRegions * kMaxPanelRegions];
    Morva_MatchPair pairs[kMaxPanelRegions];
    float pair_scores[kMaxPanelRegions];
    for (int32_t pi = 0; pi < previous->panel_count; ++pi) {
        const PlanarRecord& p = previous->panels[pi];
        if (!(p.flags & PLANAR_DETECTED)) continue;
        const int32_t cols = RegionCount(p);
        Morva_Point2f predicted[kMaxPanelRegions];
        PredictedPoints(p, predicted);
        PlanarRecord* best = nullptr;
        int32_t best_count = 0;
        float best_rms = 3.402823466e+38f;
        for (int32_t ci = 0; ci < current->panel_count; ++ci) {
            PlanarRecord* c = &current->panels[ci];
            // uid 0 marks a panel nobody has claimed; the assignment of p.uid below removes it
            // from the contest for later previous panels.
            if (c->uid != 0) continue;
            const int32_t rows = RegionCount(*c);
            for (int32_t r = 0; r < rows; ++r) {
                const Morva_Region& reg = c->regions.items[r];
                for (int32_t k = 0; k < cols; ++k) {
                    float s = 0;
                    if (!(reg.flags & REGION_REJECTED)) {
                        const float dx = reg.gcx - predicted[k].x, dy = reg.gcy - predicted[k].y;
                        const float d2 = dx * dx + dy * dy + kTiny;
                        s = d2 > gate2 ? 0 : 1 / d2;
                    }
                    scores[r * cols + k] = s;
                }
            }
            int32_t n = 0;
            const int32_t rc = Morva_VogelMatch(scores, cols, rows, pairs, pair_scores, &n);
            if (rc < 0) return rc;
            if (rc != 0 || n <= 0 || n < best_count) continue;
            float s = 0;
            // The inverse of a score is its squared distance: scores 0.25 and 0.0625 give 4 and
            // 16, an rms of about 3.16 pixels.
            for (int32_t l = 0; l < n; ++l) s += 1 / pair_scores[l];
            const float rms = std::sqrt(s / static_cast<float>(n));
            // To take the lead a panel must pair at least as many regions as the best so far and
            // also have a smaller rms: 6 pairs at 3 pixels hold against 8 pairs at 4.
            if (rms < best_rms) {
                best = c;
                best_count = n;
                best_rms = rms;
            }
        }
        // Nearness alone does not pass on an identity: at least three pairs and agreement from
        // SameCodePlanar are required.
        if (best && best_count > 2 && SameCodePlanar(&p, best)) {
            best->uid = p.uid;
            std::memcpy(best->interaction_area, p.interaction_area, sizeof best->interaction_area);
            GetExtrapolatedTransform(best, &p);
            if (flags & FIND_DAMP_PANELS) FilterPanelMotion(best, &p);
        }
    }
    return 0;
}

int32_t TrackPlanars(DetectionFrame* current, const DetectionFrame* previous) {
    if (!ValidFrame(current) || !ValidFrame(previous)) return MORVA_INCOMPLETE_DATA;
    const float gate = Gate(current);
    const int32_t rows = current->fid_regions.count;
    int32_t result = 0;
    // Sized once for the largest panel so that each CarryPanel call can reuse it.
    float* scores = Scores(std::max(rows, 1), kMaxPanelRegions, &result);
    if (!scores) return result;
    Morva_MatchPair pairs[kMaxPanelRegions];
    float pair_scores[kMaxPanelRegions];
    for (int32_t pi = 0; pi < previous->panel_count; ++pi) {
        const PlanarRecord& p = previous->panels[pi];
        if (!(p.flags & PLANAR_DETECTED)) continue;
        bool found = false;
        // Panels carried earlier in this loop are included, as panel_count grows with them.
        for (int32_t ci = 0; ci < current->panel_count && !found; ++ci)
            found = (current->panels[ci].flags & PLANAR_DETECTED) && current->panels[ci].uid == p.uid;
        if (found) continue;
        const int32_t rc = CarryPanel(current, p, gate * gate, scores, pairs, pair_scores);
        if (rc < 0) {
            std::free(scores);
            return rc;
        }
        // A positive code gives up one panel and is remembered, the latest replacing earlier ones;
        // a negative code ends the pass.
        if (rc > 0) result = rc;
    }
    std::free(scores);
    return result;
}

int32_t MatchAndTrackPlanars(DetectionFrame* current, const DetectionFrame* previous, uint32_t flags,
                             int32_t* uid_counter) {
    if (!current || !previous || !uid_counter) return MORVA_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(interact_area_mutex);
    int32_t result = 0;
    if (!(flags & FIND_NO_TRACKING)) {
        result = MatchPlanars(current, previous, flags);
        if (result < 0) return result;
    }
    if (!ValidFrame(current)) return MORVA_INCOMPLETE_DATA;
    for (int32_t i = 0; i < current->panel_count; ++i) {
        PlanarRecord* c = &current->panels[i];
        // Has to follow matching, which recognises unclaimed panels by uid 0. With
        // FIND_NO_TRACKING set, each detected panel without a uid gets a new one.
        if ((c->flags & PLANAR_DETECTED) && c->uid == 0) c->uid = GetNewUID(uid_counter);
    }
    if (!(flags & FIND_NO_TRACKING)) result = TrackPlanars(current, previous);
    return result;
}

}  // namespace orbel
