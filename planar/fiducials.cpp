// The fiducial search: segmentation, labelling, the region filters and the
// outline and child tests.
#include "planar/fiducials.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "planar/labelling.h"
#include "planar/region_filters.h"
#include "planar/segmentation.h"
#include "planar/stages.h"
#include "toolkit/base/error.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"
#include "toolkit/regions/region_params.h"

namespace orbel {

namespace {

// Thresholds of the search.
constexpr float kMaxAspect = 5.0f;        // boxes at most 6 times longer than wide
constexpr float kMinBoxFill = 0.35f;      // area / box
constexpr float kMinSpanFill = 0.39875f;  // area / row-span area
constexpr float kMaxCentroidOffset = 0.1f;
constexpr int32_t kOutlineFirstBox = 500;  // box pixels from which the outline test goes first
constexpr float kPerimeterTolerance = 0.8f;
constexpr float kHoleSizeRatio = 0.2025f;  // hole area / ring area (linear 0.45)
constexpr int32_t kCentredHoleArea = 30;   // a hole larger than this gives the centre
constexpr float kMinChildQuality = 0.5f;
constexpr int32_t kMinFidArea = 50;

// The outline buffer: room for width x height / 4 points and the two the
// tracer may touch beyond its capacity.
Morva_Point* contour = nullptr;
int64_t contour_capacity = 0;

// Box corners are inclusive, hence the + 1: min 3 and max 7 make a width of 5.
int32_t BoxWidth(const Morva_Region& r) {
    return r.box_max.x - r.box_min.x + 1;
}
int32_t BoxHeight(const Morva_Region& r) {
    return r.box_max.y - r.box_min.y + 1;
}

// Chooses the predictive search only if flag 0x1 is set, 0x10 is clear, every previous panel is
// extrapolated and at least one is also detected. One panel without PLANAR_EXTRAPOLATED is enough
// to force the full search.
bool Predictive(const DetectionFrame* previous, uint32_t flags) {
    if (!(flags & 0x1) || (flags & 0x10) || !previous || previous->panel_count <= 0) return false;
    bool any = false;
    for (int32_t i = 0; i < previous->panel_count; ++i) {
        if (!(previous->panels[i].flags & PLANAR_EXTRAPOLATED)) return false;
        any = any || (previous->panels[i].flags & PLANAR_DETECTED);
    }
    return any;
}

// FiducialFilter stops at negative codes and runs a region's second test only after MORVA_OK, so
// this code has to be positive for the loop to move on to the next region.
int32_t Reject(Morva_Region* region) {
    region->flags |= REGION_REJECTED;
    return MORVA_BAD_FIDUCIAL;
}

}  // namespace

// Scores how well a child fits as the ring's hole, from 0 to 1, or -1 when it cannot be one.
// Darkness and centring give up to 1 each and size up to 0.3, which is why the sum is divided by
// 2.3.
float ChildRegionQuality(const Morva_Region* parent, const Morva_Region* child, float size_ratio) {
    const Morva_Region& P = *parent;
    const Morva_Region& C = *child;
    if (C.box_min.x < P.box_min.x || C.box_min.y < P.box_min.y || C.box_max.x > P.box_max.x ||
        C.box_max.y > P.box_max.y) {
        return -1.0f;
    }
    const float pw = static_cast<float>(BoxWidth(P)), ph = static_cast<float>(BoxHeight(P));
    // On a tiny box one pixel shifts the ratio a lot, so only larger children are checked. A 30 x
    // 20 parent (1.5) accepts ratios from 0.75 to 2.25.
    if (C.area > 80) {
        const float aspect = static_cast<float>(BoxWidth(C)) / static_cast<float>(BoxHeight(C));
        if (aspect < 0.5f * pw / ph || aspect > 1.5f * pw / ph) return -1.0f;
    }
    // Dark: the hole against the ring.
    const float t = P.mean, c = C.mean;
    // Full score from 25 percent darker: t = 200 with c = 150 gives 1, and c = 180 gives 0.4. The
    // t > c test also keeps the division away from zero.
    const float u = t > c ? std::fmin(1.0f, 4.0f * (t - c) / t) : 0.0f;
    // Centred: the hole's dark centre near the ring's centre.
    const float e = (ph + pw) / 2.0f * 0.15f;
    // The allowed offset is 15 percent of the mean side. A 20 x 20 ring gives e = 3 and E = 9, so
    // an offset of (1, 1) scores 7/9.
    const float E = e * e;
    const float dx = C.icx - P.gcx, dy = C.icy - P.gcy;
    const float F = dx * dx + dy * dy;
    const float v = F < E ? (E - F) / E : 0.0f;
    // Sized: linear size sqrt(size_ratio) of the ring's.
    const float k = std::sqrt(std::fmax(size_ratio, 0.001f));
    const float D =
        P.span_area > 0
            ? std::sqrt(static_cast<float>(C.span_area) / static_cast<float>(P.span_area))
            : 0.0f;
    // Too large and too small cost the same: with k = 0.45, both D = 0.9 and D = 0.225 give 0.15.
    // The lower bound on k keeps D / k finite.
    const float w = D > k ? 0.3f * k / D : 0.3f * D / k;
    return (u + v + w) / 2.3f;
}

// One child with a negative score disqualifies the whole parent, however good the others are. On a
// tie the first child wins. The result points into the children list, so it is valid only until
// that list is freed.
const Morva_Region* GetBestChild(const Morva_Region* parent, const Morva_RegionList* children,
                                 float size_ratio) {
    const Morva_Region* best = nullptr;
    float best_q = -1.0f;
    for (int32_t i = 0; i < children->count; ++i) {
        const float q = ChildRegionQuality(parent, &children->items[i], size_ratio);
        if (q < 0.0f) return nullptr;
        if (q > best_q) {
            best_q = q;
            best = &children->items[i];
        }
    }
    // 0.5 needs a sum of 1.15, so darkness alone (at most 1) does not pass. An empty list leaves
    // best_q at -1 and gives null.
    return best_q >= kMinChildQuality ? best : nullptr;
}

int32_t FiducialChildFilter(const int32_t* labels, const uint8_t* image, int32_t width,
                            int32_t height, Morva_Region* region) {
    Morva_RegionList children = {0, nullptr};
    // About 3 pixels at 720 rows: holes scale with the image.
    const int32_t min_child = static_cast<int32_t>(static_cast<int64_t>(height) * height / 147456);
    const int32_t rc =
        GetChildRegions(labels, image, width, height, region, &children, 0, min_child, 100000000);
    if (rc < 0) {
        FreeChildRegions(&children);
        return rc;
    }
    const Morva_Region* best = GetBestChild(region, &children, kHoleSizeRatio);
    if (!best) {
        FreeChildRegions(&children);  // on this exit too
        return Reject(region);
    }
    // best lies inside children, so its centres must be copied before the list is released. With a
    // smaller hole the ring keeps its own centres.
    if (best->area > kCentredHoleArea) {
        // Crosswise: the ring's bright-weighted centre becomes the hole's
        // dark-weighted one, and the other way round.
        const float gx = best->gcx, gy = best->gcy;
        region->gcx = best->icx;
        region->gcy = best->icy;
        region->icx = gx;
        region->icy = gy;
    }
    FreeChildRegions(&children);
    return MORVA_OK;
}

// Sets the region's class bit when the traced outline passes both the perimeter check and the
// shape test. The outline buffer needs room for two points more than the capacity passed to the
// tracer.
int32_t FiducialOutlineFilter(const int32_t* labels, const uint8_t* image, int32_t width,
                              int32_t height, Morva_Region* region, Morva_Point* outline,
                              uint32_t classes) {
    const int32_t capacity = static_cast<int32_t>(static_cast<int64_t>(width) * height / 4);
    const int32_t traced =
        Morva_ContourExtraction32(labels, width, height, &region->box_min, &region->box_max,
                                  region->label, outline, capacity);
    // The sign of the tracer's result is dropped; only the number of points counts here.
    const int32_t n = std::abs(traced);
    const int32_t A = region->span_area;
    // These ratio checks need only the two numbers, so they run before the shape test walks the
    // outline. Both may hold at once; the shape found then decides which one counts.
    const bool circle = CheckPerimeterAreaRatioCircle(n, A, kPerimeterTolerance);
    const bool square = CheckPerimeterAreaRatioSquare(n, A, kPerimeterTolerance);
    if (!circle && !square) return Reject(region);

    int32_t shape = SHAPE_NONE;
    const int32_t rc = ShapeTest(outline, n, region->label, &shape);
    if (rc < 0) return rc;
    uint32_t bit = 0;
    bool fits = false;
    if (shape == SHAPE_CIRCLE) {
        bit = REGION_DOT;
        fits = circle;
    } else if (shape == SHAPE_NEAR_CIRCLE) {
        bit = REGION_BLOB;
        fits = circle;
    } else if (shape == SHAPE_SQUARE) {
        bit = REGION_FIDUCIAL;
        fits = square;
    }
    // Rejects an unrecognised shape, a class the caller did not ask for, or a shape whose own
    // ratio check failed, such as a square outline that passed only as a circle.
    if (!bit || !(classes & bit) || !fits) return Reject(region);
    region->flags |= bit;
    return rc;
}

int32_t FiducialFilter(const int32_t* labels, const uint8_t* image, int32_t width, int32_t height,
                       Morva_RegionList* regions, uint32_t classes) {
    // For 640 x 480 this is 76800 + 2 = 76802 points. The buffer only grows, and its old contents
    // are not needed, so it is freed before the new one is allocated.
    const int64_t need = static_cast<int64_t>(width) * height / 4 + 2;
    if (need > contour_capacity) {
        std::free(contour);
        contour =
            static_cast<Morva_Point*>(std::malloc(static_cast<size_t>(need) * sizeof(Morva_Point)));
        // A failed allocation records 0, so the next call tries again instead of using a null
        // buffer.
        contour_capacity = contour ? need : 0;
        if (!contour) return Morva_SystemError(errno);
    }
    int32_t result = MORVA_OK;
    for (int32_t i = 0; i < regions->count; ++i) {
        Morva_Region* r = &regions->items[i];
        if (r->flags & (REGION_REJECTED | REGION_DOT | REGION_FIDUCIAL)) continue;
        const int64_t box = static_cast<int64_t>(BoxWidth(*r)) * BoxHeight(*r);
        // A 25 x 20 box (500) is traced first, a 24 x 20 box (480) has its children checked first.
        // Either way the second test runs only if the first returned MORVA_OK.
        if (box >= kOutlineFirstBox) {
            result = FiducialOutlineFilter(labels, image, width, height, r, contour, classes);
            if (result == MORVA_OK) result = FiducialChildFilter(labels, image, width, height, r);
        } else {
            result = FiducialChildFilter(labels, image, width, height, r);
            if (result == MORVA_OK) {
                result = FiducialOutlineFilter(labels, image, width, height, r, contour, classes);
            }
        }
        if (result < 0) return result;
    }
    // This is the outcome of the last region tested, so a positive code does not mean that no
    // region passed. Callers should test only for negative values.
    return result;
}

// Returns the number of regions marked as candidates. With keep_rejected 0, rejected regions lose
// their mark but are neither marked as candidates nor counted.
int32_t SetRegionCandidates(Morva_RegionList* regions, int32_t keep_rejected) {
    int32_t count = 0;
    for (int32_t i = 0; i < regions->count; ++i) {
        Morva_Region& r = regions->items[i];
        if (!(r.flags & REGION_REJECTED)) {
            r.flags |= REGION_CANDIDATE;
            count++;
        } else if (!keep_rejected) {
            r.flags &= ~REGION_REJECTED;
        }
    }
    return count;
}

int32_t FindFiducials(DetectionFrame* work, const DetectionFrame* previous, uint32_t flags,
                      int32_t* predictive, uint32_t classes, int32_t* candidates) {
    // Cleared before the argument check, so the outputs are defined on every error exit.
    if (predictive) *predictive = 0;
    if (candidates) *candidates = 0;
    if (!work || !work->image || !work->fid_binary || !work->fid_labels ||
        !work->fid_regions.items) {
        return MORVA_INVALID_ARGUMENT;
    }
    const int32_t width = work->width, height = work->height;
    int32_t rc =
        FiducialSegmentation(work->image, width, height, work->fid_binary, previous, flags);
    if (rc < 0) return rc;

    int32_t count = 0;
    if (Predictive(previous, flags)) {
        if (predictive) *predictive = 1;
        rc = FiducialPredictiveReglabel(work, previous, &count);
        if (rc < 0) return rc;
    } else {
        rc = Reglabel(work->fid_binary, work->fid_labels, width, height, work->fid_min_area,
                      work->fid_max_area, &count);
        if (rc < 0) return rc;
        // Capped before the parameter pass, which is also given kMaxRegions as its limit.
        if (count > kMaxRegions) count = kMaxRegions;
        Morva_GetRegionsParam(work->fid_labels, work->image, width, height, 0, nullptr,
                              &work->fid_regions, count, 0, kMaxRegions);
    }

    Morva_RegionList* regions = &work->fid_regions;
    // These filters work from region parameters alone and come first, because FiducialFilter skips
    // rejected regions and so traces fewer outlines.
    RegionFilterAspect(regions, kMaxAspect);
    RegionFilterMinBBFill(regions, kMinBoxFill, 0.0f);
    RegionFilterMinCHFill(regions, kMinSpanFill);
    RegionFilterBBAndCOG(regions, kMaxCentroidOffset);
    rc = FiducialFilter(work->fid_labels, work->image, width, height, regions, classes);
    if (rc < 0) return rc;

    // Passing 1 leaves the rejection marks in place for the cleanup below.
    const int32_t n = SetRegionCandidates(regions, 1);
    if (candidates) *candidates = n;
    Morva_CleanupRegionsFast(regions);
    return rc;
}

// Both frames get limits computed from b's size; a null b changes nothing and a null a is skipped.
// For 640 x 480, d = 800 and side = 106.67, so the maximum is 17067. The minimum stays at 50 for
// any size.
void AdaptMinMaxFidArea(DetectionFrame* a, DetectionFrame* b) {
    if (!b) return;
    const float d = std::sqrt(static_cast<float>(b->width) * b->width +
                              static_cast<float>(b->height) * b->height);
    const float side = d / 30.0f * 4.0f;
    const int32_t max_area = static_cast<int32_t>(std::ceil(side * side * 1.5f));
    for (DetectionFrame* f : {a, b}) {
        if (!f) continue;
        f->fid_min_area = kMinFidArea;
        f->fid_max_area = max_area;
    }
}

void FreeFiducialAllocs() {
    // The capacity must return to 0 together with the pointer, or the next FiducialFilter would
    // skip its allocation and trace into null.
    std::free(contour);
    contour = nullptr;
    contour_capacity = 0;
    Morva_Reglabel_Free();
}

}  // namespace orbel
