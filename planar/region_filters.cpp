/*
 * Narrows a region list to plausible markers or dots by size, proportions, fill and agreement with
 * the other regions, and classifies single outlines by how well an ellipse fits. The list filters
 * only set the rejected bit and skip regions that already carry it, so indexes stay valid and
 * filters can be chained. Order matters for the median and quadrilateral filters, since they judge
 * each region against those still live. The perimeter and shape tests work on plain values and
 * leave the regions alone.
 */
#include "planar/region_filters.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/ellipse.h"

namespace orbel {

namespace {

constexpr float kPi = 3.14159265358979f;

bool Rejected(const Morva_Region& r) {
    return (r.flags & MORVA_REGION_REJECTED) != 0;
}
void Reject(Morva_Region& r) {
    r.flags |= MORVA_REGION_REJECTED;
}
float BoxW(const Morva_Region& r) {
    return static_cast<float>(r.box_max.x - r.box_min.x + 1);
}
float BoxH(const Morva_Region& r) {
    return static_cast<float>(r.box_max.y - r.box_min.y + 1);
}

template <typename F>
void Each(Morva_RegionList* list, F f) {
    if (!list || !list->items) return;
    for (int32_t i = 0; i < list->count; ++i)
        if (!Rejected(list->items[i])) f(list->items[i]);
}

// Median of the values of the live regions: mean of the two middle values
// for an even count (integer mean when `integer`).
template <typename V>
int32_t MedianFilter(Morva_RegionList* list, int32_t n, float x, V value, bool integer) {
    if (!list || !list->items) return MORVA_INVALID_ARGUMENT;
    int32_t live = 0;
    Each(list, [&](Morva_Region&) { ++live; });
    // With n = 5, up to 9 live regions are accepted; at 10, or at none, the call fails and rejects
    // nothing. n of 0 or less turns this check off.
    if (n > 0 && (live == 0 || live >= 2 * n)) return MORVA_INVALID_ARGUMENT;
    if (live == 0) return 0;
    std::vector<double> v;
    try {
        v.reserve(live);
    } catch (...) {
        return Morva_SystemError(ENOMEM);
    }
    Each(list, [&](Morva_Region& r) { v.push_back(value(r)); });
    std::sort(v.begin(), v.end());
    double m = v[live / 2];
    if (live % 2 == 0) {
        // The integer mean drops the half: 101 and 104 give 102, not 102.5.
        m = integer ? static_cast<double>((static_cast<int64_t>(v[live / 2 - 1]) + static_cast<int64_t>(v[live / 2])) / 2)
                    : (v[live / 2 - 1] + v[live / 2]) / 2;
    }
    Each(list, [&](Morva_Region& r) {
        const double a = value(r);
        // x is a factor of at least 1: a median of 100 with x = 2 keeps 50 to 200 inclusive. Below
        // 1 the two bounds would cross and reject every positive value.
        if (a > m * x || a < m / x) Reject(r);
    });
    return 0;
}

}  // namespace

void RegionFilterAspect(Morva_RegionList* list, float x) {
    Each(list, [&](Morva_Region& r) {
        const float w = BoxW(r), h = BoxH(r);
        // The same slack applies to wide and tall boxes: with x = 0.5 and a height of 20, a width
        // of 30 passes and 31 does not.
        if (h / (1 + x) > w || w > (1 + x) * h) Reject(r);
    });
}

void RegionFilterBBAndCOG(Morva_RegionList* list, float x) {
    Each(list, [&](Morva_Region& r) {
        const float cx = (r.box_min.x + r.box_max.x) / 2.0f, cy = (r.box_min.y + r.box_max.y) / 2.0f;
        // The allowed offset scales with the box, so a 20 pixel wide box with x = 0.1 tolerates 2
        // pixels.
        if (std::fabs(r.gcx - cx) > x * BoxW(r) || std::fabs(r.gcy - cy) > x * BoxH(r)) Reject(r);
    });
}

void RegionFilterBBSize(Morva_RegionList* list, int32_t min, int32_t max) {
    Each(list, [&](Morva_Region& r) {
        const float w = BoxW(r), h = BoxH(r);
        if (w < min || w > max || h < min || h > max) Reject(r);
    });
}

void RegionFilterMinBBFill(Morva_RegionList* list, float a, float b) {
    Each(list, [&](Morva_Region& r) {
        const float box = BoxW(r) * BoxH(r);
        if (r.span_area / box < b || r.area / box < a) Reject(r);
    });
}

void RegionFilterMinCHFill(Morva_RegionList* list, float x) {
    Each(list, [&](Morva_Region& r) {
        if (r.span_area <= 0 || static_cast<float>(r.area) / r.span_area < x) Reject(r);
    });
}

int32_t MedianAreaFilter(Morva_RegionList* list, int32_t n, float x) {
    return MedianFilter(list, n, x, [](const Morva_Region& r) { return double(r.span_area); }, true);
}

int32_t MedianAspectFilter(Morva_RegionList* list, int32_t n, float x) {
    return MedianFilter(list, n, x, [](const Morva_Region& r) { return double(BoxW(r) / BoxH(r)); },
                        false);
}

void MaxQuadAreaFilter(Morva_RegionList* list) {
    if (!list || !list->items) return;
    Morva_Point2f pts[12];
    int32_t owner[12], idx[12];
    int32_t n = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (Rejected(list->items[i])) continue;
        // Rejection happens only at the very end, so leaving here changes no region.
        if (n == 12) return;  // more than 12: nothing done
        pts[n] = {list->items[i].gcx, list->items[i].gcy};
        owner[n] = i;
        ++n;
    }
    if (n <= 4) return;
    for (int32_t i = 0; i < n; ++i) idx[i] = i;
    if (Morva_BestQuadrilateral(pts, n, idx) < 0) return;
    // The first four entries of idx are the chosen corners. The rest index pts, and owner maps
    // them back to the list, since rejected regions were skipped.
    for (int32_t k = 4; k < n; ++k) Reject(list->items[owner[idx[k]]]);
}

bool CheckPerimeterAreaRatioCircle(int32_t n, int32_t A, float x) {
    const float P = 2 * kPi * std::sqrt(static_cast<float>(A) / kPi);
    const float m = 1.15f * static_cast<float>(n);
    return P / (1 + x) <= m && m <= P * (1 + x);
}

bool CheckPerimeterAreaRatioSquare(int32_t n, int32_t A, float x) {
    // The side is sqrt(A): an area of 400 gives P = 80. With x = 0.25, m must lie in 64 to 100,
    // which n from 56 to 86 satisfies.
    const float P = 4 * std::sqrt(static_cast<float>(A));
    const float m = 1.15f * static_cast<float>(n);
    return P / (1 + x) <= m && m <= P * (1 + x);
}

int32_t ShapeFromQuality(float q) {
    // Written as a negation so that NaN is caught as well as negative values.
    if (!(q >= 0)) return SHAPE_NONE;
    if (q >= 0 && q <= 0.05f) return SHAPE_CIRCLE;
    if (q <= 0.066f) return SHAPE_NEAR_CIRCLE;
    if (q <= 0.145f) return SHAPE_SQUARE;
    // Values between 0.145 and 0.15, and above 0.22, belong to no class.
    if (q >= 0.15f && q <= 0.22f) return SHAPE_OTHER;
    return SHAPE_NONE;
}

int32_t ShapeTest(const Morva_Point* points, int32_t n, int32_t label, int32_t* shape) {
    if (!shape) return MORVA_INVALID_ARGUMENT;
    *shape = SHAPE_NONE;
    float conic[6];
    const int32_t rc = Morva_FitEllipseToPixels(points, n, conic);
    if (rc != 0) return rc;
    float centre[2], axes[2], angle = 0;
    Morva_EllipsePoly2Params(conic, centre, axes, &angle);
    float lo = 0, hi = 0, mean = NAN;
    Morva_EllipseFitCheckParam(points, n, centre, axes, angle, &lo, &hi, &mean);
    // Dividing by the mean axis makes the measure independent of size: a mean deviation of 0.4
    // with both axes 10 gives 0.04, a circle. A NaN or infinite ratio leaves SHAPE_NONE and still
    // returns 0.
    const float q = mean / ((axes[0] + axes[1]) / 2);
    if (std::isfinite(q)) *shape = ShapeFromQuality(q);
    return 0;
}

}  // namespace orbel
