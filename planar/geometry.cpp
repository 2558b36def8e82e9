/*
 * Works out angles, distances, pose extrapolation and code matches purely from the arguments, with
 * no state kept between calls. The angle functions and both collinearity counts end in one clamped
 * arc cosine. The two counts differ only in the coordinates they copy out of the regions before a
 * common routine sorts and tests them. Matrices are row-major, and the lookup by uid returns a
 * pointer into the caller's frame.
 */
#include "planar/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "toolkit/algebra/matrix.h"
#include "toolkit/geometry/homography.h"
#include "toolkit/regions/contours.h"

namespace orbel {

namespace {

constexpr float kPi = 3.14159265358979f;

// out must not overlap a or b, since its elements are written while both inputs are still being
// read.
void Mul4(const float* a, const float* b, float* out) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[4 * i + k] * b[4 * k + j];
            out[4 * i + j] = s;
        }
}

float Angle(float ux, float uy, float vx, float vy) {
    const float d = std::sqrt(ux * ux + uy * uy) * std::sqrt(vx * vx + vy * vy);
    // A zero-length side gives cosine 1, hence angle 0, so a point that coincides with a neighbour
    // is not taken for a straight one.
    float c = d > 0 ? (ux * vx + uy * vy) / d : 1.0f;
    // Rounding can push the quotient slightly past 1 or -1, where acos would return NaN.
    c = std::min(1.0f, std::max(-1.0f, c));
    return std::acos(c);
}

// Needs n <= 32 for the local arrays, which the callers ensure, and reorders pts, so they pass a
// copy. For (0,0), (1,0), (2,0), (2,2), (0,2) with a tolerance of 5 degrees, only (1,0) counts: it
// sees its neighbours 180 degrees apart, above the limit of 175. Fewer than three points give 0.
int32_t CountColinearities(Morva_Point2f* pts, int32_t n, float tolerance_deg, int32_t* count) {
    *count = 0;
    if (n < 3) return 0;
    float angles[32];
    int32_t perm[32];
    const int32_t rc = Morva_AngularSortf(pts, n, angles, perm);
    if (rc < 0) return rc;
    const float tol = tolerance_deg / 180.0f * kPi;
    for (int32_t i = 0; i < n; ++i) {
        // Adding n before the remainder keeps the index from going negative at i = 0, so the first
        // and last points are neighbours.
        const Morva_Point2f& p = pts[(i + n - 1) % n];
        const Morva_Point2f& q = pts[(i + 1) % n];
        const float t = Angle(p.x - pts[i].x, p.y - pts[i].y, q.x - pts[i].x, q.y - pts[i].y);
        if (kPi - t < tol) ++*count;
    }
    return 0;
}

// Takes the bits of the caller word as a float; an ordinary conversion would change the value.
float Metric(const Morva_Region& r, int word) {
    float v;
    std::memcpy(&v, &r.user[word], sizeof v);
    return v;
}

}  // namespace

void GetExtrapolatedTransform(PlanarRecord* cur, const PlanarRecord* prev) {
    if (!cur || !prev) return;
    float inv[16];
    // The inverse is tried only when both records are detected, and a nonzero result of MIf leads
    // to the fallback below.
    if ((cur->flags & PLANAR_DETECTED) && (prev->flags & PLANAR_DETECTED) &&
        MIf(prev->pose.T, inv, 4) == 0) {
        float motion[16], T[16];
        // For pure shifts, a previous x of 10 and a current x of 13 give a motion of +3 and an
        // extrapolated x of 16. The product goes through motion and T because Mul4 cannot work in
        // place.
        Mul4(cur->pose.T, inv, motion);
        Mul4(motion, cur->pose.T, T);
        std::memcpy(cur->extrapolated_pose.T, T, sizeof T);
        const float* K = cur->pose.cal.K;
        float* P = cur->extrapolated_pose.P;
        // Row i of the 3x3 K times the upper three rows of T; the last row is then set to 0 0 0 1
        // to make P a full 4x4 matrix.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                P[4 * i + j] = K[3 * i] * T[j] + K[3 * i + 1] * T[4 + j] + K[3 * i + 2] * T[8 + j];
        P[12] = P[13] = P[14] = 0;
        P[15] = 1;
        cur->flags |= PLANAR_EXTRAPOLATED;
        return;
    }
    // The previous pose is copied even if that record was not detected; the cleared flag tells
    // readers that no motion was applied.
    std::memcpy(cur->extrapolated_pose.P, prev->pose.P, sizeof prev->pose.P);
    std::memcpy(cur->extrapolated_pose.T, prev->pose.T, sizeof prev->pose.T);
    cur->flags &= ~PLANAR_EXTRAPOLATED;
}

int32_t CountColinearitiesMetric(const Morva_RegionList* regions, float tolerance_deg, int32_t* count) {
    if (!regions || !count || (regions->count > 0 && !regions->items)) return MORVA_INVALID_ARGUMENT;
    Morva_Point2f pts[32];
    // Regions beyond the 32nd are ignored, and a count of zero or less ends in a result of 0.
    const int32_t n = std::min(regions->count, 32);
    for (int32_t i = 0; i < n; ++i) pts[i] = {Metric(regions->items[i], 2), Metric(regions->items[i], 3)};
    return CountColinearities(pts, n, tolerance_deg, count);
}

int32_t CountColinearitiesImage(const Morva_RegionList* regions, float tolerance_deg, int32_t* count) {
    if (!regions || !count || (regions->count > 0 && !regions->items)) return MORVA_INVALID_ARGUMENT;
    Morva_Point2f pts[32];
    const int32_t n = std::min(regions->count, 32);
    for (int32_t i = 0; i < n; ++i) pts[i] = {regions->items[i].gcx, regions->items[i].gcy};
    return CountColinearities(pts, n, tolerance_deg, count);
}

float ThreePointsAngle(const Morva_Point2f* a, const Morva_Point2f* v, const Morva_Point2f* c) {
    return Angle(a->x - v->x, a->y - v->y, c->x - v->x, c->y - v->y);
}

float ThreePointsAnglei(const Morva_Point* a, const Morva_Point* v, const Morva_Point* c) {
    return Angle(static_cast<float>(a->x - v->x), static_cast<float>(a->y - v->y),
                 static_cast<float>(c->x - v->x), static_cast<float>(c->y - v->y));
}

// The vertex is the middle region, r2.
float ThreeRegAngle(const Morva_Region* r1, const Morva_Region* r2, const Morva_Region* r3) {
    const Morva_Point2f a{r1->gcx, r1->gcy}, v{r2->gcx, r2->gcy}, c{r3->gcx, r3->gcy};
    return ThreePointsAngle(&a, &v, &c);
}

// The weight applies to the sides p1-p2 and p3-p0, so the corners must come in ring order. A 4 x 2
// rectangle whose first side is 4 long gives 4 + 2x2 + 4 + 2x2 = 16 with weight 2.
float GetPerim(const Morva_Point* p0, const Morva_Point* p1, const Morva_Point* p2,
               const Morva_Point* p3, float weight) {
    auto d = [](const Morva_Point* a, const Morva_Point* b) {
        return std::hypot(static_cast<float>(a->x - b->x), static_cast<float>(a->y - b->y));
    };
    return d(p0, p1) + weight * d(p1, p2) + d(p2, p3) + weight * d(p3, p0);
}

float GetPerimf(const Morva_Point2f* p0, const Morva_Point2f* p1, const Morva_Point2f* p2,
                const Morva_Point2f* p3, float weight) {
    auto d = [](const Morva_Point2f* a, const Morva_Point2f* b) { return std::hypot(a->x - b->x, a->y - b->y); };
    return d(p0, p1) + weight * d(p1, p2) + d(p2, p3) + weight * d(p3, p0);
}

// The result points from b to a and is scaled by its larger component, not to unit length: a
// difference of (6, -3) gives (1, -0.5).
void GetVd(const Morva_Region* a, const Morva_Region* b, float* out) {
    const float dx = a->gcx - b->gcx, dy = a->gcy - b->gcy;
    const float m = std::max(std::fabs(dx), std::fabs(dy));
    out[0] = m > 0 ? dx / m : 0;
    out[1] = m > 0 ? dy / m : 0;
}

float HomographyMaxErrorPix(const Morva_Point2f* src, const Morva_Point2f* dst, int32_t n, const float* H) {
    float worst = 0;
    for (int32_t i = 0; i < n; ++i) {
        float p[2];
        Morva_ApplyHomography(&src[i].x, H, p, 1, 0);
        worst = std::max(worst, std::hypot(p[0] - dst[i].x, p[1] - dst[i].y));
    }
    return worst;
}

// Squares weigh large misses more than a plain mean would: distances 3 and 4 give sqrt(25 / 2),
// about 3.54, where the maximum is 4.
float HomographyAvgErrorPix(const Morva_Point2f* src, const Morva_Point2f* dst, int32_t n, const float* H) {
    if (n <= 0) return 0;
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        float p[2];
        Morva_ApplyHomography(&src[i].x, H, p, 1, 0);
        const double dx = p[0] - dst[i].x, dy = p[1] - dst[i].y;
        sum += dx * dx + dy * dy;
    }
    return static_cast<float>(std::sqrt(sum / n));
}

// Lengths are compared first, so memcmp never runs past the shorter code. Negative lengths never
// match, but two codes of length 0 do.
int32_t SameCode(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
    if (la != lb || la < 0 || (la > 0 && (!a || !b))) return 0;
    return std::memcmp(a, b, static_cast<size_t>(la)) == 0 ? 1 : 0;
}

int32_t SameCodePlanar(const PlanarRecord* a, const PlanarRecord* b) {
    return SameCode(a->code, a->code_length, b->code, b->code_length);
}

// The argument must be the address of panel_count inside a real DetectionFrame, because the code
// steps back from it to the start of the frame. The result points at the record itself, so a later
// Brenn_CleanupObjects may swap another panel into that place.
PlanarRecord* GetPanelByUID(int32_t* panel_count_then_panels, int32_t uid) {
    if (!panel_count_then_panels) return nullptr;
    // The panels follow the count as in a DetectionFrame.
    auto* frame = reinterpret_cast<DetectionFrame*>(reinterpret_cast<char*>(panel_count_then_panels) -
                                                    offsetof(DetectionFrame, panel_count));
    // The clamp keeps the search inside the array whatever the count holds.
    const int32_t n = std::min(std::max(frame->panel_count, 0), int32_t(kMaxPlanars));
    for (int32_t i = 0; i < n; ++i)
        if ((frame->panels[i].flags & PLANAR_DETECTED) && frame->panels[i].uid == uid) return &frame->panels[i];
    return nullptr;
}

void FlipInt32(int32_t* a, int32_t* b) {
    std::swap(*a, *b);
}

}  // namespace orbel
