/*
 * Finds header triplets among a frame's square candidates and turns each readable one into a
 * measured panel record. Squares are moved to the list's end before the triplets are formed,
 * because triplets are stored as list indices. They are tried from the best score down, and a
 * header that was read marks its three regions taken, which rules out later triplets sharing them.
 * The record being filled sits just past the frame's panel count and is counted once accepted, so
 * a dropped attempt is overwritten by the next. The frame then goes to matching with the previous
 * one, unless a negative code ends the search first.
 */
#include "planar/panel_search.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "planar/format_cache.h"
#include "planar/geometry.h"
#include "planar/panel_frame.h"
#include "planar/pose.h"
#include "planar/ref_fiducials.h"
#include "planar/stages.h"
#include "planar/tracking.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/homography.h"

namespace orbel {

namespace {

// Score spells the same limit as 5 degrees in its straightness term, so the two have to change
// together.
constexpr float kMaxDeviation = 0.0872665f;  // 5 degrees
constexpr float kPi = 3.14159265358979f;
constexpr float kMinScore = 0.7f;

bool IsSquare(const Morva_Region& r) { return (r.flags & (REGION_FIDUCIAL | REGION_BLOB)) != 0; }

bool IsTripletCandidate(const Morva_Region& r) {
    return (r.flags & REGION_CANDIDATE) && IsSquare(r) && !(r.flags & REGION_TAKEN);
}

// Both box corners are inclusive, hence the + 1: x from 10 to 19 is 10 wide, and a one-pixel box
// gives 1 instead of 0 / 0.
float Aspect(const Morva_Region& r) {
    return static_cast<float>(r.box_max.x - r.box_min.x + 1) /
           static_cast<float>(r.box_max.y - r.box_min.y + 1);
}

float Dist2(const Morva_Region& a, const Morva_Region& b) {
    const float dx = a.gcx - b.gcx, dy = a.gcy - b.gcy;
    return dx * dx + dy * dy;
}

// Scores the ordered triplet (a, middle m, b) with its deviation from a
// straight line; negative when it is refused.
float Score(const Morva_Region& a, const Morva_Region& m, const Morva_Region& b, float deviation) {
    // Ratios between neighbours let the areas grow steadily along the line, as perspective makes
    // them: 100, 120, 144 gives 0.83 twice and no loss in s2.
    const float q1 = static_cast<float>(a.span_area) / static_cast<float>(m.span_area);
    const float q2 = static_cast<float>(m.span_area) / static_cast<float>(b.span_area);
    // Written as negated tests so that a zero area, whose ratios end in infinity or NaN, is
    // refused too.
    if (!(q1 / q2 <= 2) || !(q2 / q1 <= 2)) return -1;
    const float d1 = std::sqrt(Dist2(m, a)), d2 = std::sqrt(Dist2(m, b));
    if (d1 / d2 > 3 || d2 / d1 > 3) return -1;
    const float ka = Aspect(a), km = Aspect(m), kb = Aspect(b);
    // Each term is 1 for a perfect match. A bend of 2.5 degrees makes s1 0.5, so with the other
    // three perfect the score is 0.875.
    const float s1 = 1 - deviation * 180.0f / kPi / 5.0f;
    const float s2 = 1 - std::fabs(q1 - q2) / (q1 + q2);
    const float s3 = 1 - std::fabs(d1 - d2) / (d1 + d2);
    const float s4 = 1 - (std::fabs(km - kb) / (km + kb) + std::fabs(km - ka) / (km + ka) +
                          std::fabs(kb - ka) / (ka + kb)) /
                             3;
    float score = 0.25f * (s1 + s2 + s3 + s4);
    // Three blobs multiply the score by 0.729, so such a triplet needs about 0.96 before this step
    // to reach kMinScore.
    for (const Morva_Region* r : {&a, &m, &b})
        if (r->flags & REGION_BLOB) score *= 0.9f;
    return score;
}

}  // namespace

// The squares keep their relative order, but the other regions may not: S1 a S2 b becomes b a S1
// S2. Indices into the list held from before the call are no longer valid.
void MoveSquaresToListEnd(Morva_RegionList* regions) {
    if (!regions || !regions->items || regions->count <= 0) return;
    int32_t tail = regions->count - 1;
    for (int32_t i = regions->count - 1; i >= 0; --i) {
        if (!IsSquare(regions->items[i])) continue;
        if (i != tail) std::swap(regions->items[i], regions->items[tail]);
        --tail;
    }
}

int32_t FindTriplets(const Morva_RegionList* regions, int32_t (*triplets)[3], float* scores,
                     int32_t capacity) {
    if (!regions || !regions->items || !triplets || !scores || capacity <= 0) return 0;
    // The candidates, in list order, tested once.
    std::vector<int32_t> cand;
    for (int32_t i = 0; i < regions->count; ++i)
        if (IsTripletCandidate(regions->items[i])) cand.push_back(i);
    const Morva_Region* R = regions->items;
    // A full buffer keeps the best-scoring triplets: in a frame with many
    // squares, chance alignments of squares of different panels would
    // otherwise fill it before the true headers later in the list are seen.
    struct Found {
        float score;
        // Order of discovery. It settles equal scores, since neither the heap nor std::sort is
        // stable.
        int32_t seq;
        int32_t t[3];
    };
    // Heap top: the triplet to drop first (lowest score, latest found).
    auto worse = [](const Found& u, const Found& v) {
        return u.score > v.score || (u.score == v.score && u.seq < v.seq);
    };
    std::vector<Found> kept;
    // Only a starting size; a larger capacity can still be filled, by growth.
    kept.reserve(static_cast<size_t>(std::min<int32_t>(capacity, 4096)));
    int32_t seq = 0;
    const size_t n = cand.size();
    for (size_t x = 0; x < n; ++x)
        for (size_t y = x + 1; y < n; ++y) {
            // x < y < z, so each set of three candidates is examined once, whatever the roles its
            // members get below.
            const int32_t j = cand[x], k = cand[y];
            const float djk = Dist2(R[j], R[k]);
            for (size_t z = y + 1; z < n; ++z) {
                const int32_t l = cand[z];
                // Only the vertex facing the longest side can hold an angle
                // near 180 degrees, so it is the only possible middle: the
                // cheap area and spacing tests of that order run before any
                // angle.
                const float djl = Dist2(R[j], R[l]), dkl = Dist2(R[k], R[l]);
                int32_t a, m, b;
                if (djl >= djk && djl >= dkl)
                    a = j, m = k, b = l;
                else if (dkl >= djk && dkl >= djl)
                    a = k, m = j, b = l;
                else
                    a = j, m = l, b = k;
                const float q1 = static_cast<float>(R[a].span_area) / static_cast<float>(R[m].span_area);
                const float q2 = static_cast<float>(R[m].span_area) / static_cast<float>(R[b].span_area);
                if (!(q1 / q2 <= 2) || !(q2 / q1 <= 2)) continue;
                const float d1 = Dist2(R[m], R[a]), d2 = Dist2(R[m], R[b]);
                // These are squared distances, so 9 stands for the spacing limit of 3 in Score:
                // ends 10 and 31 away from the middle give 961 > 900 and are skipped.
                if (d1 > 9 * d2 || d2 > 9 * d1) continue;
                float deviation;
                if (m == k) {
                    deviation = kPi - ThreeRegAngle(&R[j], &R[k], &R[l]);
                } else if (m == j) {
                    deviation = kPi - ThreeRegAngle(&R[k], &R[j], &R[l]);
                } else {
                    // The angles of a triangle add up to 180 degrees, so the two end angles
                    // together equal the bend at l: 2 and 1 degrees at the ends mean 177 at the
                    // middle, a deviation of 3.
                    deviation = ThreeRegAngle(&R[j], &R[k], &R[l]) + ThreeRegAngle(&R[k], &R[j], &R[l]);
                }
                // Negated so that a NaN angle is dropped as well.
                if (!(deviation < kMaxDeviation)) continue;
                const float s = Score(R[a], R[m], R[b], deviation);
                if (!(s >= kMinScore)) continue;
                const Found f = {s, seq++, {a, m, b}};
                if (static_cast<int32_t>(kept.size()) < capacity) {
                    kept.push_back(f);
                    std::push_heap(kept.begin(), kept.end(), worse);
                } else if (f.score > kept.front().score) {
                    // pop_heap moves the weakest kept triplet to the back, where the new one
                    // overwrites it. An equal score does not get here, so among ties the earlier
                    // finds stay.
                    std::pop_heap(kept.begin(), kept.end(), worse);
                    kept.back() = f;
                    std::push_heap(kept.begin(), kept.end(), worse);
                }
            }
        }
    // Best first; equal scores keep the order found.
    std::sort(kept.begin(), kept.end(), worse);
    for (size_t i = 0; i < kept.size(); ++i) {
        for (int c = 0; c < 3; ++c) triplets[i][c] = kept[i].t[c];
        scores[i] = kept[i].score;
    }
    return static_cast<int32_t>(kept.size());
}

namespace {

// Everything after the header was read: format, metric frame, dots, pose.
// 0 (the record's flags tell what became of it) or a negative code.
int32_t MeasurePanel(DetectionFrame* frame, PlanarRecord* rec, int32_t bytes, const int32_t* triplet) {
    // A record flagged with a standard format skips the lookup; otherwise only a result of exactly
    // 1 counts as found.
    const bool known = (rec->flags & PLANAR_STANDARD_FORMAT) ||
                       FindFormat(rec->code, rec->code_length, &rec->format) == 1;
    if (!known) {
        // FindPanels still counts a record with this flag, so the panel keeps its slot, without a
        // metric frame or pose.
        rec->flags = (rec->flags & ~PLANAR_DETECTED) | PLANAR_UNKNOWN_FORMAT;
        rec->regions.count = 0;  // nothing of a dropped triplet stays with it
        return 0;
    }
    // The order matters: the interaction area and the panel frame need the size and offset, and
    // the dot matching starts from the homography of the header.
    SetPanelSizeAndOffset(rec);
    SetDefaultInteractionArea(rec);
    EstimateMetricHomography(bytes, triplet, &frame->fid_regions, rec);
    int32_t pairs = 0;
    int32_t rc = RefineWithDots(&frame->fid_regions, rec, frame, &pairs);
    if (rc < 0) return rc;
    int32_t collinear = 0;
    rc = CountColinearitiesMetric(&rec->regions, 5.0f, &collinear);
    if (rc < 0) return rc;
    // At least four regions must remain after the collinear ones are discounted, as a homography
    // needs four points in general position. The header's three fiducials alone fall short, so a
    // panel without a matched dot is dropped here.
    if (rec->regions.count - collinear <= 3) {
        rec->flags &= ~PLANAR_DETECTED;
        return 0;
    }
    // Stays negative if the pose step does not set it, which the test below treats as no pose.
    float residue = -1;
    rc = GetTransformsFromHomography(rec, 0, frame->width, frame->height, &residue);
    if (rc < 0) return rc;
    if (rc != 0 || residue < 0) {
        rec->flags &= ~PLANAR_DETECTED;
        return 0;
    }
    // Each transform is given the size of the space it maps into: the image for metric_to_image,
    // the panel for image_to_metric.
    const float image_size[2] = {static_cast<float>(frame->width), static_cast<float>(frame->height)};
    const float panel_size[2] = {rec->size_x, rec->size_y};
    Morva_SetupDestDomCheck(image_size, &rec->metric_to_image);
    Morva_SetupDestDomCheck(panel_size, &rec->image_to_metric);
    return 0;
}

}  // namespace

// New panels are appended after those already in the frame. With no free slot or no region the
// search is skipped, but matching and tracking still run.
int32_t FindPanels(DetectionFrame* frame, const DetectionFrame* previous, uint32_t flags,
                   int32_t* uid_counter) {
    if (!frame || !previous || !uid_counter) return MORVA_INVALID_ARGUMENT;
    if (frame->panel_count < 0 || frame->panel_count > kMaxPlanars || frame->fid_regions.count < 0 ||
        frame->fid_regions.count > kMaxRegions)
        return MORVA_INCOMPLETE_DATA;
    if (frame->panel_count < kMaxPlanars && frame->fid_regions.count > 0) {
        PlanarRecord* rec = &frame->panels[frame->panel_count];
        rec->flags = 0;
        rec->uid = 0;
        const int64_t n = frame->fid_regions.count;
        // The product is taken in 64 bits before the cap: 9 regions give room for 81 triplets, 32
        // or more give 1000. Nine squares can already form 84 triplets, so FindTriplets may have
        // to choose.
        const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(n * n, 1000));
        auto* triplets = static_cast<int32_t(*)[3]>(std::malloc(sizeof(int32_t[3]) * capacity));
        auto* scores = static_cast<float*>(std::malloc(sizeof(float) * capacity));
        if (!triplets || !scores) {
            // Read errno before the calls to free, which may change it.
            const int32_t err = Morva_SystemError(errno);
            std::free(triplets);
            std::free(scores);
            return err;
        }
        MoveSquaresToListEnd(&frame->fid_regions);
        const int32_t found = FindTriplets(&frame->fid_regions, triplets, scores, capacity);
        int32_t rc = 0;
        Morva_Region* R = frame->fid_regions.items;
        for (int32_t t = 0; t < found && frame->panel_count < kMaxPlanars; ++t) {
            int32_t* tri = triplets[t];
            // All triplets were scored before any header was read, so a better one may have taken
            // a square since, as a fiducial or as a matched dot.
            if ((R[tri[0]].flags | R[tri[1]].flags | R[tri[2]].flags) & REGION_TAKEN) continue;
            rec->flags = 0;
            RefFidBar bars[3] = {};
            rc = GetRefFid(tri, frame->fid_labels, frame->width, frame->height, &frame->fid_regions, bars);
            if (rc < 0) break;
            if (rc == MORVA_NOT_FOUND) {
                FreeBars(bars);
                rc = 0;
                continue;
            }
            int32_t swapped = 0, bytes = 0;
            rc = TryReadCode(bars, tri, frame->image, frame->fid_binary, frame->width, frame->height,
                             &swapped, rec, &bytes);
            FreeBars(bars);
            if (rc < 0) break;
            rc = 0;
            if (bytes <= 0 || !(rec->flags & PLANAR_DETECTED)) continue;
            // Marked before measuring, so the squares stay taken even if the panel is dropped
            // below, and no weaker triplet tries them again.
            for (int c = 0; c < 3; ++c) R[tri[c]].flags |= REGION_TAKEN;
            rc = MeasurePanel(frame, rec, bytes, tri);
            if (rc < 0) break;
            // Neither flag left means the panel was dropped: the count stays as it is and the next
            // triplet reuses this record.
            if (!(rec->flags & (PLANAR_DETECTED | PLANAR_UNKNOWN_FORMAT))) continue;
            // Leaves before rec could move on to index kMaxPlanars.
            if (++frame->panel_count >= kMaxPlanars) break;
            rec = &frame->panels[frame->panel_count];
            rec->flags = 0;
            rec->uid = 0;
        }
        std::free(triplets);
        std::free(scores);
        if (rc < 0) return rc;
    }
    return MatchAndTrackPlanars(frame, previous, flags, uid_counter);
}

}  // namespace orbel
