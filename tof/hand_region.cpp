/*
 * Picks the region of a depth frame that looks like a hand on an arm reaching in from the border.
 * FindHandRegion labels the depth plane, has each region described and passes the list to
 * GetBestRegion, which runs every region through a series of gates and keeps the nearest one that
 * passes. EdgeIntersection supplies the place, direction and width of the arm's entry for those
 * gates. Outlines and angles live in shared buffers of tof_state, so two searches must not run at
 * once, and the chosen outline is left in outline_global. The region array belongs to the
 * HandRegion until FreeHandRegion is called.
 */
#include "tof/hand_region.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tof/depth_tools.h"
#include "tof/state.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"

namespace orbel {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.283185307179586f;
constexpr float kDeg = kPi / 180;

const RegionGates kFisheyeGates = {-3 * kDeg, 1400, 2700, 0.9773843884468079f, 1.884955644607544f};
const RegionGates kRectGates = {5 * kDeg, 152.5f, 295, 0.8290314078330994f, 1.4835299253463745f};

// Fisheye limits in pixels of the short-throw sensor's frame.
constexpr int32_t kHoloMaxRegion = 110835;
constexpr int32_t kHoloTopRow = 320;    // regions must start at or above it
constexpr int32_t kHoloEdgeRow = 355;   // the valid box ends here
constexpr float kHoloCircle = 420;      // diameter of the valid circle
constexpr float kMergeGap = 15 * kDeg;  // arcs closer than this are one

// Up to two stretches of border touched by an outline, each running from start to end with
// increasing angle. The gap has a meaning once both arcs exist.
struct Arcs {
    AngleArc arc[2];
    int32_t count;  // arcs started
    float gap;
};

void UpdateGap(Arcs* a) {
    a->gap = std::min(AngularDistanceRadf(a->arc[0].end, a->arc[1].start),
                      AngularDistanceRadf(a->arc[1].end, a->arc[0].start));
}

bool OnArc(float theta, const AngleArc& arc) {
    return IsAngleInIntervalRadCCWf(theta, arc.start, arc.end) != 0;
}

// Moves the nearest end of an arc to theta.
void Extend(AngleArc* arc, int32_t k, bool start_nearest, float theta) {
    if (!start_nearest) {
        arc->end = theta;
        return;
    }
    const float alpha = arc->start;
    // A one-point arc is equally far at both ends, and the caller's search keeps the first of
    // equal distances, so it names the start even for a point past the end. The side is therefore
    // chosen here: from 1.0, theta 1.1 becomes the end and 0.9 the start.
    if (arc->start == arc->end) {
        if (theta < alpha)
            arc->start = theta;
        else if (k == 0 && theta > alpha + kPi)
            arc->start = theta;
        else
            arc->end = theta;
        return;
    }
    if (k == 0 || theta <= arc->start + kPi)
        arc->start = theta;
    else
        arc->end = theta;
}

// Reads errno, so it has to be called right after the failed allocation.
Morva_Error NoMemory() {
    return Morva_SystemError(errno);
}

}  // namespace

const RegionGates& GatesFor(int32_t mode) {
    return RectangularSet(mode) ? kRectGates : kFisheyeGates;
}

bool RectangularSet(int32_t mode) {
    return (mode & (TOF_PMD | TOF_RECT)) != 0;
}

void MergeBlocks(AngleArc* a0, const AngleArc* a1) {
    if (OnArc(a1->start, *a0) && OnArc(a1->end, *a0)) return;
    if (OnArc(a0->start, *a1) && OnArc(a0->end, *a1)) {
        *a0 = *a1;
        return;
    }
    // The arcs overlap in part or not at all. An arc across the pi seam has its end raised by a
    // turn so that min and max work: {2.9, -3.0} with {2.5, 3.0} becomes {2.5, 3.283}. The end may
    // stay above pi, which the angle helpers cope with.
    AngleArc b = *a1;
    if (a0->start > a0->end) a0->end += kTwoPi;
    if (b.start > b.end) b.end += kTwoPi;
    a0->start = std::min(a0->start, b.start);
    a0->end = std::max(a0->end, b.end);
    if (a0->start > kPi) a0->start -= kTwoPi;
    if (a0->end < -kPi) a0->end += kTwoPi;
}

void EdgeIntersection(const Morva_Point* outline, int32_t n, const TofFrame* frame, int32_t x_min,
                      int32_t x_max, int32_t y_min, int32_t y_max, const float* centre,
                      float diameter, ArmEntry* entry) {
    // A diameter of 0 switches the circle test off, as d2 then stays 0 below; the box limits alone
    // decide.
    const double r2 = diameter > 0 ? double(diameter / 2) * double(diameter / 2) : 1e12;
    float cx = frame->calibration.K[2], cy = frame->calibration.K[5];
    if (centre) {
        cx = centre[0], cy = centre[1];
        if (cx == 0 && cy == 0) cx = float(frame->width / 2), cy = float(frame->height / 2);
    }
    Arcs arcs = {};
    for (int32_t i = 0; i < n; ++i) {
        const Morva_Point& p = outline[i];
        const double dx = p.x - cx, dy = p.y - cy;
        const double d2 = diameter > 0.0001f ? dx * dx + dy * dy : 0;
        if (d2 < r2 && p.x > x_min && p.x < x_max && p.y > y_min && p.y < y_max) continue;
        const float theta = std::atan2(float(dy), float(dx));
        // The first two border points open one arc each, even when they are neighbours; the gap
        // logic joins them later if they belong together.
        if (arcs.count < 2) {
            arcs.arc[arcs.count++] = {theta, theta};
            if (arcs.count == 2) UpdateGap(&arcs);
            continue;
        }
        if (OnArc(theta, arcs.arc[0]) || OnArc(theta, arcs.arc[1])) continue;
        const float d[4] = {AngularDistanceRadf(theta, arcs.arc[0].start),
                            AngularDistanceRadf(theta, arcs.arc[0].end),
                            AngularDistanceRadf(theta, arcs.arc[1].start),
                            AngularDistanceRadf(theta, arcs.arc[1].end)};
        int32_t nearest = 0;
        for (int32_t k = 1; k < 4; ++k)
            if (d[k] < d[nearest]) nearest = k;
        // A point farther from all four ends than the arcs are from each other starts a third
        // stretch. As there is room for two, the existing ones are joined and the second is
        // reused.
        if (d[nearest] > arcs.gap) {
            MergeBlocks(&arcs.arc[0], &arcs.arc[1]);
            arcs.arc[1] = {theta, theta};
        } else {
            Extend(&arcs.arc[nearest / 2], nearest / 2, nearest % 2 == 0, theta);
        }
        UpdateGap(&arcs);
    }
    if (arcs.count == 0) {
        entry->width = -1;
        entry->angle = 0;
        return;
    }
    if (arcs.count == 2 && arcs.gap < kMergeGap) {
        MergeBlocks(&arcs.arc[0], &arcs.arc[1]);
        arcs.count = 1;
    }
    float w[2], a[2];
    for (int32_t k = 0; k < arcs.count; ++k) {
        w[k] = AngularDistanceRadf(arcs.arc[k].start, arcs.arc[k].end);
        // Angles are measured from pi/2, the direction of growing rows, so 0 means an arm entering
        // from the bottom of the image. An arc from 1.2 to 1.8 has its middle at 1.5, which gives
        // an angle of 0.07 and a width of 0.6.
        const float m = arcs.arc[k].start + w[k] / 2 - kPi / 2;
        a[k] = m > kPi ? kTwoPi - m : -m;
    }
    // Of two arcs, the one closer to the bottom direction is taken as the arm.
    const int32_t k = (arcs.count == 1 || std::fabs(a[1]) > std::fabs(a[0])) ? 0 : 1;
    float angle = a[k];
    if (angle > kPi) angle -= kTwoPi;
    if (angle < -kPi) angle += kTwoPi;
    entry->angle = angle;
    entry->width = w[k] > kTwoPi ? w[k] - kTwoPi : w[k];
    // On the circle at the crossing's middle: the image angle of the arc's
    // midpoint is pi/2 - angle, so the point lies where the arm enters.
    const double r = std::sqrt(r2);
    const double phi = kPi / 2 - angle;
    // With the circle switched off r is 1e6, so the point lies far outside the image and mainly
    // carries the direction of entry.
    entry->point.x = int32_t(cx + r * std::cos(phi));
    entry->point.y = int32_t(cy + r * std::sin(phi));
}

Morva_Error OutlineNoiseLevel(const Morva_Point* outline, int32_t n, int32_t width, int32_t height,
                              float* noise) {
    const Morva_Error rc = EnsureAngleBuffers(width, height);
    if (rc < 0) return rc;
    *noise = 0;
    // An outline that is empty or longer than the buffer reports zero noise, which passes the
    // caller's noise gate.
    if (n <= 0 || n > tof_state.angles_capacity) return MORVA_OK;
    float* a = tof_state.angles_global;
    Morva_Contour2Angles(outline, n, 2, a);
    // Averages the jump between neighbouring turning angles, closing the ring from last to first,
    // in units of pi/4. A mean jump of pi/2 gives 2, the level at which GetBestRegion refuses.
    double sum = 0;
    for (int32_t i = 0; i + 1 < n; ++i) sum += std::fabs(a[i] - a[i + 1]);
    sum += std::fabs(a[n - 1] - a[0]);
    *noise = float(sum / n / (kPi / 4));
    return MORVA_OK;
}

int32_t CheckSurroundings(const TofFrame* frame, const Morva_Region* region) {
    const size_t n = size_t(frame->width) * size_t(frame->height);
    uint64_t foreign = 0, sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t l = frame->labels[i];
        if (l == 0 || l == region->label) continue;
        ++foreign;
        sum += frame->depth[i];
    }
    if (foreign == 0) return 0;
    const double share = double(foreign) / double(n);
    // Positive when the other regions lie behind this one. Half the image at 200 mm behind counts
    // as crowded; at 300 mm behind it takes more than three quarters.
    const double difference = double(sum) / double(foreign) * 0.1 - region->mean * 0.1;
    return (share > 0.45 && difference < 250) || (share > 0.75 && difference < 400);
}

Morva_Error GetBestRegion(const TofFrame* frame, Morva_RegionList* list, int32_t largest,
                          int32_t smallest, int32_t mode, HandRegion* out) {
    const RegionGates& g = GatesFor(mode);
    const bool holo = (mode & TOF_HOLO) != 0, rect = RectangularSet(mode);
    // Most gates have the form 1 - |x - middle| / half <= 0, which refuses the limits themselves.
    // With sizes 100 to 500, the middle is 300 and the half 200, so an area of 100 fails and 101
    // passes.
    const float size_mid = (largest + smallest) / 2.0f, size_half = (largest - smallest) / 2.0f;
    const float depth_span = frame->far_mm - frame->near_mm;
    const int32_t w = frame->width, h = frame->height;
    const float fx = frame->calibration.K[0];
    out->chosen = -1;
    float best = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        Morva_Region& r = list->items[i];
        if (r.flags & MORVA_REGION_REJECTED) continue;
        if (holo && r.box_min.y > kHoloTopRow) {
            r.flags |= MORVA_REGION_REJECTED;
            continue;
        }
        if (size_half <= 0 || 1 - std::fabs(r.area - size_mid) / size_half <= 0) continue;
        // 1 at the near limit and 0 at the far one: with limits of 200 and 1200 mm, a mean of 450
        // mm scores 0.75. The negated test also drops a NaN.
        const float depth_score = 1 - (r.mean * 0.1f - frame->near_mm) / depth_span;
        if (!(depth_score > 0)) continue;

        // Fetched anew for each region, because the swap below exchanges the buffers. Writing to
        // outline_global here would destroy the outline of the best region so far.
        Morva_Point* outline = tof_state.outline_global_tmp;
        const int32_t count = Morva_ContourExtraction32(
            frame->labels, w, h, nullptr, nullptr, r.label, outline, tof_state.outline_capacity);
        if (count <= 0) continue;  // none, or it did not fit

        ArmEntry entry = {0, -1, {0, 0}};
        if (holo && (mode & TOF_HOLO_EDGE)) {
            EdgeIntersection(outline, count, frame, 0, w, 0, kHoloEdgeRow, nullptr, kHoloCircle,
                             &entry);
        } else if (rect) {
            const float centre[2] = {float(w / 2), float(h / 2)};
            EdgeIntersection(outline, count, frame, 5, w - 6, 5, h - 23, centre, 0, &entry);
        }
        // Other modes find no entry, which the width gate refuses.
        if (1 - std::fabs(entry.width - g.entry_width_centre) / (g.entry_width_tolerance / 2) <= 0)
            continue;
        if (!(std::fabs(entry.angle) < kPi / 2 + g.direction_allowance)) continue;
        // The outer end of the entry may pass the horizontal by less than 30 degrees: angle 60 and
        // width 90 overshoot by 15 and pass, angle 80 overshoots by 35 and fails.
        if (1 - std::max(std::fabs(entry.angle) + entry.width / 2 - kPi / 2, 0.0f) / (kPi / 6) <= 0)
            continue;
        if (holo && r.cy > kHoloTopRow + 0.4f * (385 - r.box_min.y) && entry.width > kPi / 6 &&
            std::fabs(entry.angle) < 0.17453293005625406f) {
            r.flags |= MORVA_REGION_REJECTED;
            continue;
        }
        // Outline length over the root of the area does not depend on distance. It must lie
        // between 3 and 15; a filled square gives about 4.
        if (1 - std::fabs(count / std::sqrt(float(r.area)) - 9) / 6 <= 0) continue;
        const float d = AvgOutlineDepth(outline, count, frame->depth, w, h);
        if (d <= 0) continue;
        // Pixels per mm at the outline's mean depth. With fx = 400 and d = 500 that is 0.8, so
        // 6400 pixels are 10000 mm2 or 100 cm2.
        const float p = fx / d;
        const float area_cm2 = r.area / (p * p) / 100;
        if (1 - std::fabs(area_cm2 - g.palm_area_cm2) / (g.palm_tolerance_cm2 / 2) <= 0) continue;
        float noise = 0;
        const Morva_Error rc = OutlineNoiseLevel(outline, count, w, h, &noise);
        if (rc < 0) return rc;
        if (1 - 0.5f * noise <= 0) continue;
        if (rect) {
            int64_t crowd = 0;
            for (int32_t j = 0; j < list->count; ++j)
                if (j != i && std::fabs(list->items[j].mean - r.mean) * 0.1f < 200)
                    crowd += list->items[j].area;
            // Ends the whole search, not just this candidate; a region chosen earlier in the loop
            // stands.
            if (crowd > 0.42 * double(w) * double(h)) return MORVA_OK;
        }
        if (depth_score > best) {
            best = depth_score;
            out->chosen = i;
            out->entry_point = entry.point;
            out->px_per_mm = p;
            out->outline_count = count;
            std::swap(tof_state.outline_global, tof_state.outline_global_tmp);
        }
    }
    return MORVA_OK;
}

Morva_Error FindHandRegion(TofFrame* frame, int32_t mode, HandRegion* out) {
    // Overwrites the old pointer without freeing it, so an earlier result must be released first.
    std::memset(out, 0, sizeof(*out));
    out->chosen = -1;
    const int32_t w = frame->width, h = frame->height;
    const int64_t n = int64_t(w) * h;
    const bool rect = RectangularSet(mode);
    // For 320 x 240 this gives 768 pixels, or 38 in the rectangular modes (77 halved as an
    // integer).
    const int32_t smallest = int32_t(std::ceil((rect ? 0.001 : 0.02) * double(n))) / 2;
    const int32_t largest =
        ((mode & TOF_HOLO) && !rect) ? kHoloMaxRegion : int32_t(std::floor(0.8 * double(n)));
    const uint16_t threshold = ((mode & TOF_RECT) && !(mode & (TOF_HOLO | TOF_PMD))) ? 110 : 100;

    int32_t count = 0;
    Morva_Error rc =
        Morva_RegionLabeling16Cond(frame->depth, frame->labels, w, h, 0, nullptr,
                                   uint32_t(smallest), uint32_t(largest), threshold, &count);
    if (rc < 0) return rc;
    if (rc != MORVA_OK) count = 0;  // a refused frame has no regions
    if (count > 0) {
        // The array must start zeroed, since records that are not filled in are told apart by
        // their zero area.
        out->regions = static_cast<Morva_Region*>(std::calloc(size_t(count), sizeof(Morva_Region)));
        if (!out->regions) return NoMemory();
        Morva_RegionList list = {0, out->regions};
        // Labels above 1000 are not described; their zero records fail the
        // size gate.
        Morva_GetRegionsParam16Simple(frame->labels, frame->depth, w, h, 0, nullptr, &list,
                                      std::min(count, 1000), 0, 1000);
        out->region_count = count;
    }
    rc = EnsureOutlineBuffers(w, h);
    if (rc < 0) {
        FreeHandRegion(out);
        return rc;
    }
    // From here on HandPresent answers no for this frame until a later step fills the box.
    std::memset(&frame->hand, 0, sizeof(frame->hand));
    // Shares the array with out, so rejection flags set during the search remain visible to the
    // caller. Finding no hand is not an error: the result is MORVA_OK with chosen = -1.
    Morva_RegionList list = {out->region_count, out->regions};
    rc = GetBestRegion(frame, &list, largest, smallest, mode, out);
    if (rc < 0) {
        FreeHandRegion(out);
        return rc;
    }
    return MORVA_OK;
}

// May be called twice, as the pointer is cleared. The outline in tof_state is not touched.
void FreeHandRegion(HandRegion* region) {
    std::free(region->regions);
    region->regions = nullptr;
    region->region_count = 0;
    region->chosen = -1;
}

}  // namespace orbel
