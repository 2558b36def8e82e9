// Reference fiducial corners, the header length estimate and the header
// homography with its outlier tests.
#include "planar/ref_fiducials.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "planar/geometry.h"
#include "planar/header_code.h"
#include "toolkit/algebra/matrix.h"
#include "toolkit/base/error.h"
#include "toolkit/geometry/homography.h"
#include "toolkit/regions/contours.h"

namespace orbel {

namespace {

// Half the length of a diagonal pixel step. When two diagonal neighbours straddle the line, at
// least one of them is this close, so the crossing is not missed.
constexpr float kOnLine = 0.707107f;  // an outline point this close lies on the line
constexpr int32_t kMaxClimbRounds = 50;
constexpr int32_t kLargeOutlines = 1202;  // three outlines longer than this climb coarser

float Dist(Morva_Point a, Morva_Point b) {
    const float dx = static_cast<float>(a.x - b.x), dy = static_cast<float>(a.y - b.y);
    return std::sqrt(dx * dx + dy * dy);
}

// Length of a pixel difference counting both end pixels.
double PixelLength(Morva_Point2f a, Morva_Point2f b) {
    // One is added on each axis, so two equal points measure sqrt(2) and an extent used as a
    // divisor cannot be zero.
    const double dx = std::fabs(static_cast<double>(a.x) - b.x) + 1.0;
    const double dy = std::fabs(static_cast<double>(a.y) - b.y) + 1.0;
    return std::sqrt(dx * dx + dy * dy);
}

// A C++ remainder takes the sign of the dividend, so -2 in an outline of 10 points becomes 8. n
// must be positive.
int32_t Wrap(int32_t i, int32_t n) {
    const int32_t r = i % n;
    return r < 0 ? r + n : r;
}

}  // namespace

// Finds all four features in one pass over the outline. Every point competes for its side's
// extremity, and points close to the line also compete for the near and far crossing. Outputs
// whose feature is missing are left untouched, so callers must check the returned count.
int32_t OutlineVdExtremities(Morva_Point2f c, const Morva_Point* outline, int32_t count,
                             Morva_Point2f d, Morva_Point2f P, int32_t* side_a, int32_t* side_b,
                             Morva_Point2f* near_point, Morva_Point2f* far_point) {
    if (!outline || count <= 0 || !std::isfinite(d.x) || !std::isfinite(d.y) ||
        (d.x == 0.0f && d.y == 0.0f)) {
        return 0;
    }
    // A normal to d, scaled by the larger component so that nothing is divided by zero: d = (4, 2)
    // gives (0.5, -1). Opposite directions give the same normal, but its sign can flip where the
    // two branches meet, so sides A and B need not match between two lines. SortRefFidClockwise
    // pairs them up afterwards.
    Morva_Point2f n;
    if (std::fabs(d.x) > std::fabs(d.y)) {
        n = {d.y / d.x, -1.0f};
    } else {
        n = {-1.0f, d.x / d.y};
    }
    const float norm = std::sqrt(n.x * n.x + n.y * n.y);
    const float o = n.x * P.x + n.y * P.y;
    float best_a = -1e8f, best_b = -1e8f, near_d = 0.0f, far_d = -1.0f;
    int32_t a = -1, b = -1, near_i = -1, far_i = -1;
    for (int32_t i = 0; i < count; ++i) {
        const float qx = static_cast<float>(outline[i].x), qy = static_cast<float>(outline[i].y);
        const float s = n.x * qx + n.y * qy - o;
        const float dl = std::fabs(s) / norm;
        const float dc = std::sqrt((qx - c.x) * (qx - c.x) + (qy - c.y) * (qy - c.y));
        if (s < 0.0f) {
            // Distance from the line minus distance from the centroid. With the centroid on the
            // line this is at most 0, and it reaches 0 for a point straight across from it. A
            // point 10 away from the line and 2 along it scores 10 - 10.2 = -0.2, so it loses to
            // one directly opposite.
            if (dl - dc > best_a) {
                best_a = dl - dc;
                a = i;
            }
        } else if (dl - dc > best_b) {
            best_b = dl - dc;
            b = i;
        }
        // Near and far are ranked by distance from P, so P has to lie outside the outline for them
        // to be the entry and the exit.
        if (dl <= kOnLine) {
            const float D = std::sqrt((P.x - qx) * (P.x - qx) + (P.y - qy) * (P.y - qy));
            if (near_i < 0 || D < near_d) {
                near_i = i;
                near_d = D;
            }
            if (D > far_d) {
                far_i = i;
                far_d = D;
            }
        }
    }
    // A single point cannot be both crossings. Dropping one brings the count below four, which
    // ProbeRefFid treats as a missing feature.
    if (near_i >= 0 && near_i == far_i) near_i = -1;
    const float dd = d.x * d.x + d.y * d.y;
    const auto project = [&](int32_t i) {
        const float qx = static_cast<float>(outline[i].x) - P.x;
        const float qy = static_cast<float>(outline[i].y) - P.y;
        // The foot of the perpendicular on the line, which removes the pixel rounding across it
        // and makes the crossings subpixel values.
        const float t = (d.x * qx + d.y * qy) / dd;
        return Morva_Point2f{P.x + d.x * t, P.y + d.y * t};
    };
    int32_t found = 0;
    if (a >= 0) {
        if (side_a) *side_a = a;
        found++;
    }
    if (b >= 0) {
        if (side_b) *side_b = b;
        found++;
    }
    if (near_i >= 0) {
        if (near_point) *near_point = project(near_i);
        found++;
    }
    if (far_i >= 0) {
        if (far_point) *far_point = project(far_i);
        found++;
    }
    return found;
}

void FreeBars(RefFidBar* bars) {
    if (!bars) return;
    for (int32_t i = 0; i < 3; ++i) {
        std::free(bars[i].outline);
        bars[i].outline = nullptr;
        bars[i].outline_count = 0;
    }
}

// Stops at the first fiducial that fails. Outlines traced before it stay in bars and remain owned
// there, so the caller must call FreeBars on failure too.
int32_t ProbeRefFid(const int32_t* labels, int32_t width, int32_t height,
                    const Morva_RegionList* regions, const int32_t* triplet, RefFidBar* bars) {
    if (!labels || !regions || !regions->items || !triplet || !bars) return MORVA_INVALID_ARGUMENT;
    for (int32_t i = 0; i < 3; ++i) {
        if (triplet[i] < 0 || triplet[i] >= regions->count) return MORVA_INVALID_ARGUMENT;
    }
    Morva_Point2f d = {0, 0}, P = {0, 0};
    for (int32_t i = 0; i < 3; ++i) {
        RefFidBar& bar = bars[i];
        // Bars may be reused for another triplet, so the previous outline is released first. An
        // uninitialised pointer here would be freed.
        std::free(bar.outline);
        bar.outline = nullptr;
        bar.outline_count = 0;
        const Morva_Region& r = regions->items[triplet[i]];
        if (i < 2) {
            // The line through this centroid and the next; its reference
            // point lies beyond this fiducial, away from the next.
            const Morva_Region& next = regions->items[triplet[i + 1]];
            float v[2];
            GetVd(&r, &next, v);
            d = {v[0], v[1]};
            // Mirrors the next centroid in this one: centroids at x = 100 and 140 put P at x = 60,
            // so near is the side facing the header's start. The third fiducial has no next one
            // and keeps the second's d and P, which gives it the same near and far sense.
            P = {2.0f * r.gcx - next.gcx, 2.0f * r.gcy - next.gcy};
        }
        const int64_t bw = static_cast<int64_t>(r.box_max.x) - r.box_min.x + 1;
        const int64_t bh = static_cast<int64_t>(r.box_max.y) - r.box_min.y + 1;
        // Half the bounding box plus a margin: a 20 x 20 box allows 204 points. The limit below
        // keeps the count within int32_t for the tracer.
        const int64_t capacity = bw * bh / 2 + 4;
        if (bw <= 0 || bh <= 0 || capacity > (int64_t{1} << 28)) return MORVA_INVALID_ARGUMENT;
        // Two points beyond the capacity, which the tracer may touch.
        bar.outline = static_cast<Morva_Point*>(
            std::malloc(static_cast<size_t>(capacity + 2) * sizeof(Morva_Point)));
        if (!bar.outline) return Morva_SystemError(errno);
        const int32_t traced =
            Morva_ContourExtraction32(labels, width, height, &r.box_min, &r.box_max, r.label,
                                      bar.outline, static_cast<int32_t>(capacity));
        bar.outline_count = std::abs(traced);
        int32_t side_a = -1, side_b = -1;
        Morva_Point2f near_point = {0, 0}, far_point = {0, 0};
        const Morva_Point2f centroid = {r.gcx, r.gcy};
        if (OutlineVdExtremities(centroid, bar.outline, bar.outline_count, d, P, &side_a, &side_b,
                                 &near_point, &far_point) != 4) {
            std::free(bar.outline);
            bar.outline = nullptr;
            bar.outline_count = 0;
            bar.label = 0;
            bar.region_index = -1;
            return MORVA_NOT_FOUND;
        }
        bar.label = r.label;
        bar.region_index = triplet[i];
        bar.corners[0] = side_a;
        bar.corners[1] = side_b;
        // Both pairs start at the same two side points. The climb then moves 0, 1 and 2, 3 apart
        // to opposite ends of the fiducial.
        bar.corners[2] = side_a;
        bar.corners[3] = side_b;
        bar.near_point = near_point;
        bar.far_point = far_point;
        bar.centroid = centroid;
    }
    return MORVA_OK;
}

// Only the cyclic order matters, so any rotation of a.0, a.1, b.1, b.0 is accepted. Swapping
// exchanges 2, 3 together with 0, 1 to keep 0 and 2 on the same side of the centre line.
int32_t SortRefFidClockwise(RefFidBar* a, RefFidBar* b) {
    Morva_Point q[4] = {a->outline[a->corners[0]], a->outline[a->corners[1]],
                        b->outline[b->corners[1]], b->outline[b->corners[0]]};
    int32_t perm[4];
    const int32_t rc = Morva_AngularSorti(q, 4, nullptr, perm);
    if (rc < 0) return rc;
    if (rc != MORVA_OK) return MORVA_MULTIPLE_SOLUTIONS;
    if (perm[0] == 0 && perm[1] == 1 && perm[2] == 2 && perm[3] == 3) return MORVA_OK;
    int32_t pos[4];
    // Inverts the permutation to give each point's place in the angular order. For perm = {1, 0,
    // 2, 3}, point 0 is at place 1 and point 1 at place 0, so 1 is followed by 0 and a's pairs are
    // swapped.
    for (int32_t i = 0; i < 4; ++i) pos[perm[i]] = i;
    const auto follows = [&](int32_t x, int32_t y) { return pos[y] == (pos[x] + 1) % 4; };
    const auto swap_pairs = [](RefFidBar* bar) {
        std::swap(bar->corners[0], bar->corners[1]);
        std::swap(bar->corners[2], bar->corners[3]);
    };
    if (!follows(0, 1)) {
        if (!follows(1, 0)) return MORVA_MULTIPLE_SOLUTIONS;
        swap_pairs(a);
    }
    // If 0 and 1 are neighbours in a cycle of four, so are 2 and 3. An unorderable pair is
    // therefore caught by the test on a, before anything has been swapped.
    if (!follows(2, 3)) {
        if (!follows(3, 2)) return MORVA_MULTIPLE_SOLUTIONS;
        swap_pairs(b);
    }
    return MORVA_OK;
}

// Coordinate ascent: one corner at a time moves along its own outline while the other three stay
// put. The corners are read in the order p1 to p4 around the quadrilateral, so SortRefFidClockwise
// must have run first, or the sides measured would cross.
void MaximizeHeaderPerimInt(RefFidBar* a, RefFidBar* b, int32_t step, int32_t side) {
    // p1, p2 on a's outline, p3, p4 on b's.
    int32_t idx[4];
    if (side == 0) {
        idx[0] = a->corners[0], idx[1] = a->corners[1], idx[2] = b->corners[1],
        idx[3] = b->corners[0];
    } else {
        idx[0] = a->corners[2], idx[1] = a->corners[3], idx[2] = b->corners[3],
        idx[3] = b->corners[2];
    }
    const Morva_Point* outline[4] = {a->outline, a->outline, b->outline, b->outline};
    const int32_t count[4] = {a->outline_count, a->outline_count, b->outline_count,
                              b->outline_count};
    if (count[0] <= 0 || count[2] <= 0) return;
    // For side 1 the two gaps count negatively, which pulls the corners towards the neighbour
    // while the edges p1-p2 and p3-p4 still stretch apart.
    const float sign = side == 0 ? 1.0f : -1.0f;
    const auto measure = [&](const int32_t* k) {
        const Morva_Point p1 = outline[0][k[0]], p2 = outline[1][k[1]];
        const Morva_Point p3 = outline[2][k[2]], p4 = outline[3][k[3]];
        return Dist(p1, p2) + sign * Dist(p2, p3) + Dist(p3, p4) + sign * Dist(p4, p1);
    };
    float best = measure(idx);
    bool improved = true;
    for (int32_t round = 0; round < kMaxClimbRounds && improved; ++round) {
        improved = false;
        for (int32_t j = 0; j < 4; ++j) {
            int32_t plus[4], minus[4];
            std::memcpy(plus, idx, sizeof idx);
            std::memcpy(minus, idx, sizeof idx);
            plus[j] = Wrap(idx[j] + step, count[j]);
            minus[j] = Wrap(idx[j] - step, count[j]);
            const float mp = measure(plus), mm = measure(minus);
            const bool take_plus = mp > mm;
            const float m = take_plus ? mp : mm;
            // Strictly greater, so equal scores cannot make a corner wander back and forth. A gain
            // is used at once by the corners that follow in the same round.
            if (m > best) {
                best = m;
                idx[j] = take_plus ? plus[j] : minus[j];
                improved = true;
            }
        }
    }
    if (side == 0) {
        a->corners[0] = idx[0], a->corners[1] = idx[1], b->corners[1] = idx[2],
        b->corners[0] = idx[3];
    } else {
        a->corners[2] = idx[0], a->corners[3] = idx[1], b->corners[3] = idx[2],
        b->corners[2] = idx[3];
    }
}

// Handles the fiducials as two neighbouring pairs, sorting each before climbing it. The climb goes
// from large steps to small ones, and the closing step of 3 can leap a small bump at which single
// steps stop.
int32_t GetRefFid(const int32_t* triplet, const int32_t* labels, int32_t width, int32_t height,
                  const Morva_RegionList* regions, RefFidBar* bars) {
    int32_t rc = ProbeRefFid(labels, width, height, regions, triplet, bars);
    if (rc != MORVA_OK) return rc;
    const int32_t total = bars[0].outline_count + bars[1].outline_count + bars[2].outline_count;
    static const int32_t kFine[4] = {5, 2, 1, 3}, kCoarse[4] = {10, 3, 1, 3};
    const int32_t* steps = total > kLargeOutlines ? kCoarse : kFine;

    rc = SortRefFidClockwise(&bars[0], &bars[1]);
    if (rc < 0) return rc;
    for (int32_t s = 0; s < 4; ++s) {
        MaximizeHeaderPerimInt(&bars[0], &bars[1], steps[s], 0);
        MaximizeHeaderPerimInt(&bars[0], &bars[1], steps[s], 1);
    }
    // The middle fiducial is climbed again with its neighbour on the other side. Its outer
    // corners, which faced the header's end in the first pair, now move to the start, giving the
    // corner order that BuildHomographyPointSet expects.
    rc = SortRefFidClockwise(&bars[1], &bars[2]);
    if (rc < 0) return rc;
    for (int32_t s = 0; s < 4; ++s) {
        MaximizeHeaderPerimInt(&bars[1], &bars[2], steps[s], 0);
        MaximizeHeaderPerimInt(&bars[1], &bars[2], steps[s], 1);
    }
    // The last fiducial's outer corners face the header's end.
    std::swap(bars[2].corners[0], bars[2].corners[2]);
    std::swap(bars[2].corners[1], bars[2].corners[3]);
    return rc;
}

int32_t EstimateByteNumber(const RefFidBar* bars) {
    double extent[3];
    for (int32_t i = 0; i < 3; ++i) extent[i] = PixelLength(bars[i].near_point, bars[i].far_point);
    const double length = extent[0] + extent[1] + extent[2] +
                          PixelLength(bars[1].near_point, bars[0].far_point) +
                          PixelLength(bars[1].far_point, bars[2].near_point);
    // A header is 4n + 18 modules long and a fiducial 4 modules wide.
    double est[3];
    // Each fiducial gives its own estimate, as perspective makes their sizes differ. With a length
    // of 200 pixels and an extent of 16, the header is 4 * 200 / 16 = 50 modules long and n = (50
    // - 18) / 4 = 8.
    for (int32_t i = 0; i < 3; ++i) est[i] = (4.0 * length / extent[i] - 18.0) / 4.0;
    const double u = est[0], v = est[1], w = est[2];
    double value;
    // Equal estimates would make k zero and the weighted mean 0 / 0.
    if (u == v && v == w) {
        value = u;
    } else {
        // A weighted mean in which each end is weighted by the other end's squared disagreement
        // with the middle, so the end nearer to the middle counts more. Estimates of 8, 8 and 11
        // give k = 9 and (0 + 72 + 36) / 13.5 = 8, ignoring the stray third.
        const double k = (u - v) * (u - v) + (w - v) * (w - v);
        value = (w * (u - v) * (u - v) + u * (w - v) * (w - v) + 0.5 * v * k) / (1.5 * k);
    }
    // Tested before the conversion: a degenerate crossing gives no estimate.
    if (!(value > -1000.0 && value < 1000.0)) return 0;
    return static_cast<int32_t>(std::lround(value));
}

int32_t BuildHomographyPointSet(Morva_Point2f* image, Morva_Point2f* header, int32_t n,
                                const RefFidBar* bars, int32_t flipped) {
    const auto corner = [&](const RefFidBar& b, int32_t c) {
        const Morva_Point p = b.outline[b.corners[c]];
        return Morva_Point2f{static_cast<float>(p.x), static_cast<float>(p.y)};
    };
    for (int32_t f = 0; f < 3; ++f) {
        // Fiducials start 2n + 7 modules apart. For n = 8 they start at 0, 23 and 46, and the last
        // ends at 50 = 4n + 18.
        const float x0 = static_cast<float>(f * (2 * n + 7));
        Morva_Point2f* h = header + HEADER_POINTS_PER_FIDUCIAL * f;
        Morva_Point2f* m = image + HEADER_POINTS_PER_FIDUCIAL * f;
        h[0] = {x0, 0};
        h[1] = {x0, 2};
        h[2] = {x0, 4};
        h[3] = {x0 + 4, 4};
        h[4] = {x0 + 4, 2};
        h[5] = {x0 + 4, 0};
        h[6] = {x0 + 2, 2};
        if (!flipped) {
            const RefFidBar& b = bars[f];
            m[0] = corner(b, 0);
            m[1] = b.near_point;
            m[2] = corner(b, 1);
            m[3] = corner(b, 3);
            m[4] = b.far_point;
            m[5] = corner(b, 2);
            m[6] = b.centroid;
        } else {
            const RefFidBar& b = bars[2 - f];
            // A half turn reverses the order of the fiducials, exchanges near with far and maps
            // each corner to the diagonally opposite one, 0 with 3 and 1 with 2.
            m[0] = corner(b, 3);
            m[1] = b.far_point;
            m[2] = corner(b, 2);
            m[3] = corner(b, 0);
            m[4] = b.near_point;
            m[5] = corner(b, 1);
            m[6] = b.centroid;
        }
    }
    return HEADER_POINTS;
}

int32_t RemoveOutliers(Morva_Point2f* header, Morva_Point2f* image, int32_t count,
                       PlanarRecord* record, int32_t median) {
    // The error arrays hold HEADER_POINTS entries, so other counts are passed back unchanged.
    if (count <= 0 || count > HEADER_POINTS) return count;
    float e[HEADER_POINTS], scratch[HEADER_POINTS];
    for (int32_t i = 0; i < count; ++i) {
        float q[2];
        Morva_ApplyHomography(&header[i].x, record->metric_to_image.H, q, 1, 0);
        const float dx = q[0] - image[i].x, dy = q[1] - image[i].y;
        e[i] = dx * dx + dy * dy;
    }
    float m;
    float threshold;
    if (median) {
        m = Morva_Medianf(e, count, scratch, nullptr);
        // The floor of 0.25 squared pixels, half a pixel, keeps a very good fit from discarding
        // points for tiny errors.
        threshold = std::fmax(0.25f, 3.0f * m);
    } else {
        double sum = 0;
        for (int32_t i = 0; i < count; ++i) sum += e[i];
        m = static_cast<float>(sum / count);
        threshold = std::fmax(0.25f, 8.0f * m);
    }
    // Measured before any point is dropped, and not updated by a later refit. After both tests the
    // record holds the median.
    record->fit_error = m;
    int32_t inliers = 0;
    for (int32_t i = 0; i < count; ++i) inliers += e[i] <= threshold;
    // Of 21 points at least 5 must pass; with 4, 4 * 5 < 21 and all are kept.
    if (inliers * 5 < count || inliers == count) return count;
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (e[i] <= threshold) {
            // kept never runs ahead of i, so compacting in place is possible. Both arrays move
            // together to keep the correspondences paired.
            header[kept] = header[i];
            image[kept] = image[i];
            kept++;
        }
    }
    return kept;
}

int32_t EstimateHomographyWithOutliers(int32_t e, Morva_Point2f* header, Morva_Point2f* image,
                                       int32_t count, PlanarRecord* record, int32_t* kept) {
    *kept = 0;
    float* H = record->metric_to_image.H;
    const auto fit = [&](int32_t n) {
        return Morva_GetHomography(&header[0].x, &image[0].x, n, 0, H);
    };
    int32_t rc = fit(count);
    if (rc < 0) return rc;
    // A positive result means no homography rather than an error. *kept stays 0, which is how
    // TryReadCode learns of it.
    if (rc != MORVA_OK) return MORVA_OK;
    // The mean test runs first to remove gross errors, then the median test judges the remaining
    // points against the refitted homography.
    for (int32_t median = 0; median < 2; ++median) {
        const int32_t left = RemoveOutliers(header, image, count, record, median);
        if (left < count) {
            count = left;
            rc = fit(count);
            if (rc < 0) return rc;
            if (rc != MORVA_OK) return MORVA_OK;
        }
    }
    const float L = 4.0f * static_cast<float>(e) + 18.0f;
    const Morva_Point2f area[4] = {{0, 0}, {0, 4}, {L, 4}, {L, 0}};
    for (int32_t i = 0; i < 4; ++i) {
        record->code_area_metric[i] = area[i];
        Morva_ApplyHomography(&area[i].x, H, &record->code_area_image[i].x, 1, 0);
    }
    *kept = count;
    return MORVA_OK;
}

int32_t TryReadCode(RefFidBar* bars, int32_t* triplet, const uint8_t* grey, const uint8_t* binary,
                    int32_t width, int32_t height, int32_t* swapped, PlanarRecord* record,
                    int32_t* bytes) {
    *bytes = 0;
    *swapped = 0;
    const int32_t e = EstimateByteNumber(bars);
    if (e < 1 || e > HEADER_MAX_BLOCK_BYTES) return MORVA_OK;
    // The search widens with the estimate: e = 8 gives 7 attempts, 8, 7, 9, 6, 10, 5 and 11.
    const int32_t attempts = 2 * (e / 4) + 3;
    int32_t last = MORVA_READ_FAILURE;
    CodeBuffers buffers;
    for (int32_t a = 0; a < attempts; ++a) {
        // e, e - 1, e + 1, e - 2, e + 2, ...
        const int32_t n = e + ((a + 1) / 2) * (a % 2 ? -1 : 1);
        if (n < 3 || n > HEADER_MAX_BLOCK_BYTES) continue;
        Morva_Point2f image[HEADER_POINTS], header[HEADER_POINTS];
        const int32_t count = BuildHomographyPointSet(image, header, n, bars, 0);
        int32_t kept = 0;
        int32_t rc = EstimateHomographyWithOutliers(e, header, image, count, record, &kept);
        if (rc < 0) return rc;
        if (kept == 0) return MORVA_OK;  // no homography: nothing more to try
        int32_t errors = 0, residual = 0;
        // The two points lie 6 modules in from the header's ends and half a module in from its
        // long edges. For n = 8 they are (6, 3.5) and (44, 0.5).
        rc = ReadPanelCode(&buffers, {6.0f, 3.5f}, {4.0f * n + 12, 0.5f}, n, grey, binary, width,
                           height, &errors, &residual, swapped, record);
        if (rc < 0) return rc;
        last = rc;
        // Success also needs PLANAR_DETECTED; otherwise the next candidate is tried.
        if (rc == MORVA_OK && (record->flags & PLANAR_DETECTED)) {
            if (*swapped) {
                // Only the triplet is reversed; bars keep their order and the flipped point set
                // compensates. The points are rebuilt in full because the first fit may have
                // compacted the arrays.
                std::swap(triplet[0], triplet[2]);
                BuildHomographyPointSet(image, header, n, bars, 1);
                rc = EstimateHomographyWithOutliers(e, header, image, count, record, &kept);
                if (rc < 0) return rc;
            }
            *bytes = n;
            return MORVA_OK;
        }
    }
    return last;
}

}  // namespace orbel
