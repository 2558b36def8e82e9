// Square markers: candidate regions, their corner fiducials, the code, the
// tracking from the previous frame and the pose.
#include "planar/markers.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "planar/detection.h"
#include "planar/frames.h"
#include "planar/geometry.h"
#include "planar/groups.h"
#include "planar/header_code.h"
#include "planar/labelling.h"
#include "planar/metric_words.h"
#include "planar/pose.h"
#include "planar/region_filters.h"
#include "planar/segmentation.h"
#include "toolkit/base/error.h"
#include "toolkit/filters/assignment.h"
#include "toolkit/geometry/calibration.h"
#include "toolkit/geometry/homography.h"
#include "toolkit/regions/contours.h"

namespace orbel {

namespace {

// A homography has eight degrees of freedom and a point pair gives two equations, so four corners
// are the fewest that fix it. The score table of TrackMarkers and the marker's region list are
// sized by this number.
constexpr int32_t kCorners = 4;
constexpr int32_t kMaxMarkerRegions = 32;  // the pose's correspondence buffers
// Marker regions.
constexpr int32_t kMinBox = 20;
// A share of the shorter image side: at 640 x 480 the limit handed to the box filter is ceil(0.7 *
// 480) = 336 pixels.
constexpr float kMaxBoxOfImage = 0.7f;
constexpr float kMaxAspect = 3.0f;
constexpr float kMinFill = 0.18f;      // area / box
constexpr float kMinSpanFill = 0.35f;  // row-span area / box
constexpr float kSquareTolerance = 0.9f;
// Corner fiducials, as parts of the marker region.
constexpr float kMinHoleArea = 0.01f;
// With kMinHoleArea this brackets the holes asked for by the marker's row-span area: a marker of
// 10000 pixels gets holes of about 100 to 750 pixels.
constexpr float kMaxHoleArea = 0.075f;
constexpr float kMinHoleSide = 0.06f;
// The side limits are taken per axis: in a marker box 200 wide and 100 high a hole may be 12 to 80
// wide and 6 to 40 high, so a foreshortened marker moves the limits with it.
constexpr float kMaxHoleSide = 0.4f;
// The hole's aspect divided by the marker's must lie between this and its reciprocal, about 1.43.
constexpr float kHoleAspect = 0.7f;
// A hole with a row-span area of 100 and 96 pixels of its own has gaps of 0.04 and passes; with 94
// pixels it has 0.06 and fails.
constexpr float kMaxHoleGaps = 0.05f;  // (row-span area - area) / row-span area
constexpr float kMinHoleFill = 0.25f;  // area / box
constexpr float kCircleTolerance = 0.8f;
constexpr int32_t kSmallHole = 150;  // row-span area up to which no shape test is made
// Tracking.
constexpr float kMaxRevivalCost = 0.3f;

// The outline buffer of the shape tests: width x height / 4 points and the
// two the tracer may touch beyond its capacity. Kept between frames.
Morva_Point* outline = nullptr;
// Counted in points, the two spare ones included; it is 0 whenever outline is null.
int64_t outline_capacity = 0;

// The code reader's work bytes (one marker is read at a time).
CodeBuffers code_buffers;

// Grows the shared outline buffer to suit an image of this size; it does not shrink, so a smaller
// frame reuses it. The old points are dropped, not copied, since a trace is used up before the
// next one. A 640 x 480 image needs 76800 + 2 points. Returns 0, or the system error's code with
// the buffer left empty.
int32_t EnsureOutline(int32_t width, int32_t height) {
    const int64_t need = static_cast<int64_t>(width) * height / 4 + 2;
    if (need <= outline_capacity) return 0;
    std::free(outline);
    // Cleared so that a failed allocation does not report an error left over from an earlier call.
    errno = 0;
    outline = static_cast<Morva_Point*>(std::malloc(static_cast<size_t>(need) * sizeof(Morva_Point)));
    outline_capacity = outline ? need : 0;
    return outline ? 0 : Morva_SystemError(errno);
}

// The point count told to the tracer, which leaves out the two spare points. It makes sense only
// after EnsureOutline has succeeded: with no buffer it would be -2.
int32_t Capacity() {
    return static_cast<int32_t>(std::min<int64_t>(outline_capacity - 2, INT32_MAX));
}

// Box corners are inclusive, hence the + 1: columns 10 to 19 are 10 wide, and a one-pixel region
// has width 1 rather than a zero that would break the divisions by it.
int32_t BoxWidth(const Morva_Region& r) {
    return r.box_max.x - r.box_min.x + 1;
}
int32_t BoxHeight(const Morva_Region& r) {
    return r.box_max.y - r.box_min.y + 1;
}

// Reads a missing list as empty and clamps a count outside 0 to kMaxRegions, so loops over a
// record's regions stay within its storage.
int32_t RegionCount(const PlanarRecord& p) {
    return p.regions.items ? std::min<int32_t>(std::max<int32_t>(p.regions.count, 0), kMaxRegions) : 0;
}

// From here on a fiducial is placed by its dark-weighted centroid.
void UseDarkCentroid(Morva_Region* r) {
    // A swap, not an assignment: the plain centroid stays available in icx and icy, but a second
    // call on the same region would undo the first. Callers therefore apply it once, to a fresh
    // copy of a hole.
    std::swap(r->gcx, r->icx);
    std::swap(r->gcy, r->icy);
}

// Where q's regions should be now: projected through its extrapolated pose
// when it has one, else where they were.
void PredictedCentroids(const PlanarRecord& q, Morva_Point2f* out) {
    // Writes at most four points and leaves the rest of out untouched; TrackMarkers calls this
    // only for markers with exactly four regions, so its whole array gets filled.
    const int32_t n = std::min(RegionCount(q), kCorners);
    if (q.flags & PLANAR_EXTRAPOLATED) {
        Morva_Point3f metric[kCorners];
        for (int32_t i = 0; i < n; ++i) metric[i] = RegionMetric(q.regions.items[i]);
        Morva_ApplyLinearCalibration(&metric[0].x, 3, q.extrapolated_pose.P, out, n);
    } else {
        for (int32_t i = 0; i < n; ++i) out[i] = {q.regions.items[i].gcx, q.regions.items[i].gcy};
    }
}

// Where q's region g should be now, through q's extrapolated pose (its pose
// when it has none).
Morva_Point2f PredictedPixel(const PlanarRecord& q, const Morva_Region& g) {
    const Morva_Point3f m = RegionMetric(g);
    const float* P = (q.flags & PLANAR_EXTRAPOLATED) ? q.extrapolated_pose.P : q.pose.P;
    // Starts as NaN so that a projection which writes nothing is caught by the finiteness test in
    // ReviveFiducial.
    Morva_Point2f p = {NAN, NAN};
    Morva_ApplyLinearCalibration(&m.x, 3, P, &p, 1);
    return p;
}

// Copies q into r but for r's own buffers.
void CopyKeepingStorage(PlanarRecord* r, const PlanarRecord& q) {
    // The record assignment below copies pointers, so without this saving and restoring two
    // records would share one region list and one set of finger buffers. The count is kept with
    // the items because ResuscitateMarkerFiducials has already filled r's list with the holes it
    // found.
    Morva_Region* items = r->regions.items;
    const int32_t count = r->regions.count;
    uint8_t* finger_image = r->finger_image;
    int32_t* finger_labels = r->finger_labels;
    const int32_t image_capacity = r->finger_image_capacity;
    const int32_t labels_capacity = r->finger_labels_capacity;
    *r = q;
    r->regions.items = items;
    r->regions.count = count;
    r->finger_image = finger_image;
    r->finger_labels = finger_labels;
    r->finger_image_capacity = image_capacity;
    r->finger_labels_capacity = labels_capacity;
}

// The hole of the current frame most like q's region g near where g should
// be now, when one costs less than kMaxRevivalCost (*ok; *found gets it,
// placed by its dark-weighted centroid). 0, or a negative code.
int32_t ReviveFiducial(const DetectionFrame* current, const PlanarRecord& q, const Morva_Region& g,
                       Morva_Region* found, bool* ok) {
    *ok = false;
    const Morva_Point2f p = PredictedPixel(q, g);
    // The bound of 1e7 also keeps the conversions to int32_t and the window sums below within
    // range; a projection near the horizon can give huge coordinates.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > 1e7f || std::fabs(p.y) > 1e7f)
        return 0;
    // The search works with the whole-pixel shift from g's old centroid to its predicted one, so
    // that g's old box can be moved along with it.
    const int32_t sx = static_cast<int32_t>(std::lround(p.x - g.gcx));
    const int32_t sy = static_cast<int32_t>(std::lround(p.y - g.gcy));
    const int32_t w = BoxWidth(g), h = BoxHeight(g);
    // Search margin on each side, a quarter of width plus height, rounded up: a 10 x 10 fiducial
    // gets 5 pixels and so a 20 x 20 window.
    const int32_t l = static_cast<int32_t>(std::ceil(static_cast<float>(w + h) / 4.0f));
    Morva_Region window{};
    window.label = -1;  // no region of its own: the holes are background
    window.box_min = {g.box_min.x + sx - l, g.box_min.y + sy - l};
    window.box_max = {g.box_max.x + sx + l, g.box_max.y + sy + l};
    // The window is not clipped: a fiducial whose search area crosses the image border counts as
    // not found, which makes the whole revival fail without an error.
    if (window.box_min.x < 0 || window.box_min.y < 0 || window.box_max.x > current->width - 1 ||
        window.box_max.y > current->height - 1)
        return 0;
    // Holes from half to twice the old row-span area are considered, so a fiducial of 80 pixels
    // may come back with 40 to 160.
    const int32_t A = g.span_area;
    Morva_RegionList children = {0, nullptr};
    const int32_t rc = GetChildRegions(current->mkr_labels, current->image, current->width,
                                       current->height, &window, &children, 1, A / 2, 2 * A);
    if (rc < 0) {
        FreeChildRegions(&children);
        return rc;
    }
    // Starting from the limit instead of infinity makes one comparison do both jobs: it picks the
    // cheapest hole and refuses a poor one.
    float best = kMaxRevivalCost;
    for (int32_t i = 0; i < children.count; ++i) {
        Morva_Region k = children.items[i];
        if (k.span_area < A / 2 || k.span_area > 2 * A) continue;
        // g already holds its dark-weighted centroid, so the candidate must be switched to the
        // same kind before the two are compared.
        UseDarkCentroid(&k);
        const float dx = g.gcx + static_cast<float>(sx) - k.gcx;
        const float dy = g.gcy + static_cast<float>(sy) - k.gcy;
        // Mean of three relative differences: distance over twice the margin, box size and
        // row-span area. For a 10 x 10 fiducial of area 80, a hole 5 pixels off, 11 x 10 in size
        // and of area 88 costs (0.5 + 0.05 + 0.1) / 3 = 0.22 and is accepted. The same hole 10
        // pixels off would cost 0.38 and be refused.
        const float cost = (std::hypot(dx, dy) / (2.0f * static_cast<float>(l)) +
                            0.5f * (std::fabs(static_cast<float>(BoxWidth(k) - w)) / static_cast<float>(w) +
                                    std::fabs(static_cast<float>(BoxHeight(k) - h)) / static_cast<float>(h)) +
                            std::fabs(static_cast<float>(k.span_area - A)) / static_cast<float>(std::max(A, 1))) /
                           3.0f;
        if (cost < best) {
            best = cost;
            *found = k;
            *ok = true;
        }
    }
    FreeChildRegions(&children);
    return 0;
}

}  // namespace

// Scales the area limits with the shorter side of b and gives them to both frames, so that current
// and previous frame filter alike. The largest marker area is that of a square with half that
// side, the smallest is 150 pixels at a side of 384 and not less below it. At 640 x 480 this gives
// 187 to 57600. Without a usable b nothing changes; a may be null.
void AdaptMinMaxMkrArea(DetectionFrame* a, DetectionFrame* b) {
    if (!b || b->width <= 0 || b->height <= 0) return;
    const int64_t s = std::min(b->width, b->height);
    const int32_t max_area = static_cast<int32_t>(std::min<int64_t>(s * s / 4, INT32_MAX));
    const int32_t min_area = static_cast<int32_t>(std::max<int64_t>(150, s * 150 / 384));
    for (DetectionFrame* f : {a, b}) {
        if (!f) continue;
        f->mkr_min_area = min_area;
        f->mkr_max_area = max_area;
    }
}

int32_t SquareShapeTest(const int32_t* labels, int32_t width, int32_t height,
                        Morva_RegionList* regions) {
    if (!labels || !regions || width <= 0 || height <= 0 || (regions->count > 0 && !regions->items))
        return MORVA_INVALID_ARGUMENT;
    // Done before the loop because the traces below write to outline and Capacity depends on its
    // size.
    int32_t rc = EnsureOutline(width, height);
    if (rc < 0) return rc;
    for (int32_t i = 0; i < regions->count; ++i) {
        Morva_Region* r = &regions->items[i];
        if (r->flags & REGION_REJECTED) continue;
        // The magnitude of the tracer's result serves as the outline's length, so its sign does
        // not count here.
        const int32_t n = std::abs(Morva_ContourExtraction32(labels, width, height, &r->box_min,
                                                             &r->box_max, r->label, outline,
                                                             Capacity()));
        // The comparison of outline length with area is cheap and comes first, which spares
        // ShapeTest the regions that cannot be squares by their perimeter.
        if (!CheckPerimeterAreaRatioSquare(n, r->span_area, kSquareTolerance)) {
            r->flags |= REGION_REJECTED;
            continue;
        }
        int32_t shape = SHAPE_NONE;
        rc = ShapeTest(outline, n, r->label, &shape);
        if (rc < 0) return rc;
        if (shape != SHAPE_SQUARE) r->flags |= REGION_REJECTED;
    }
    return 0;
}

int32_t MarkerFilter(DetectionFrame* frame) {
    if (!frame || !frame->mkr_labels) return MORVA_INVALID_ARGUMENT;
    Morva_RegionList* regions = &frame->mkr_regions;
    const int32_t side = std::min(frame->width, frame->height);
    // The filters only mark regions as rejected or leave them, and the costly outline tests skip
    // the marked ones, hence box tests first.
    RegionFilterBBSize(regions, kMinBox,
                       static_cast<int32_t>(std::ceil(kMaxBoxOfImage * static_cast<float>(side))));
    RegionFilterAspect(regions, kMaxAspect);
    RegionFilterMinBBFill(regions, kMinFill, kMinSpanFill);
    return SquareShapeTest(frame->mkr_labels, frame->width, frame->height, regions);
}

// Runs the cheap box and area tests first and traces the outline only for holes that pass them. It
// uses the shared outline buffer without sizing it, so EnsureOutline must have succeeded before,
// as FindMarkerFiducials sees to.
int32_t CheckMarkerFiducial(const Morva_Region* m, const Morva_Region* c, const int32_t* child_labels,
                            int32_t label_width, int32_t label_height, int32_t image_height) {
    if (!m || !c || !child_labels || label_width <= 0 || label_height <= 0)
        return MORVA_INVALID_ARGUMENT;
    if (c->box_min.x < m->box_min.x || c->box_min.y < m->box_min.y || c->box_max.x > m->box_max.x ||
        c->box_max.y > m->box_max.y)
        return MORVA_BAD_FIDUCIAL;
    const float mw = static_cast<float>(BoxWidth(*m)), mh = static_cast<float>(BoxHeight(*m));
    const float cw = static_cast<float>(BoxWidth(*c)), ch = static_cast<float>(BoxHeight(*c));
    if (cw < kMinHoleSide * mw || cw > kMaxHoleSide * mw || ch < kMinHoleSide * mh ||
        ch > kMaxHoleSide * mh)
        return MORVA_BAD_REGION;
    // The hole's aspect is judged relative to the marker's, since both are foreshortened alike: in
    // a marker twice as wide as high, a hole of 20 x 10 has ratio 1. Small holes are exempt
    // because one pixel shifts their aspect too much.
    if (c->area > 80) {
        const float ratio = (cw / ch) / (mw / mh);
        if (ratio < kHoleAspect || ratio > 1.0f / kHoleAspect) return MORVA_BAD_REGION;
    }
    // 147456 is 384 squared and the division is an integer one: a height of 480 gives 2, a height
    // of 768 gives 8, and below 384 it is 0.
    const int64_t min_span = 2 * (static_cast<int64_t>(image_height) * image_height / 147456);
    const float span = static_cast<float>(c->span_area);
    // The first comparison must stay first: it turns away a zero row-span area before the next
    // term divides by it.
    if (c->span_area <= min_span || (span - static_cast<float>(c->area)) / span > kMaxHoleGaps ||
        static_cast<float>(c->area) / (cw * ch) < kMinHoleFill)
        return MORVA_BAD_REGION;

    // The child labels cover just the marker's box, so the hole's box is shifted to that origin
    // before tracing. A marker at x = 100 with a hole at 130 to 139 looks at columns 30 to 39.
    const Morva_Point lo = {c->box_min.x - m->box_min.x, c->box_min.y - m->box_min.y};
    const Morva_Point hi = {c->box_max.x - m->box_min.x, c->box_max.y - m->box_min.y};
    if (hi.x >= label_width || hi.y >= label_height) return MORVA_BAD_REGION;
    const int32_t n = std::abs(Morva_ContourExtraction32(child_labels, label_width, label_height, &lo,
                                                         &hi, c->label, outline, Capacity()));
    if (!CheckPerimeterAreaRatioCircle(n, c->span_area, kCircleTolerance)) return MORVA_BAD_REGION;
    // A small outline has too few points for a reliable shape verdict, so up to 150 pixels the
    // perimeter test decides alone.
    if (c->span_area <= kSmallHole) return 0;
    int32_t shape = SHAPE_NONE;
    const int32_t rc = ShapeTest(outline, n, c->label, &shape);
    if (rc < 0) return rc;
    return shape == SHAPE_CIRCLE ? 0 : MORVA_BAD_REGION;
}

// For each region that is still accepted, its holes are fetched, tested and thinned out to four,
// sorted by angle, stored in the next free marker slot and handed to the code reader. A region
// that does not end with exactly four is rejected. The child list belongs to one pass of the loop
// and has to be freed on every way out of it.
int32_t FindMarkerFiducials(DetectionFrame* frame) {
    if (!frame || !frame->image || !frame->mkr_binary || !frame->mkr_labels ||
        (frame->mkr_regions.count > 0 && !frame->mkr_regions.items))
        return MORVA_INVALID_ARGUMENT;
    int32_t rc = EnsureOutline(frame->width, frame->height);
    if (rc < 0) return rc;
    frame->marker_count = 0;
    int32_t result = 0;
    Morva_RegionList* regions = &frame->mkr_regions;
    for (int32_t i = 0; i < regions->count && frame->marker_count < kMaxPlanars; ++i) {
        Morva_Region* R = &regions->items[i];
        if (R->flags & REGION_REJECTED) continue;
        const float A = static_cast<float>(R->span_area);
        Morva_RegionList children = {0, nullptr};
        rc = GetChildRegions(frame->mkr_labels, frame->image, frame->width, frame->height, R,
                             &children, 0, static_cast<int32_t>(std::ceil(kMinHoleArea * A)),
                             static_cast<int32_t>(std::ceil(kMaxHoleArea * A)));
        bool rejected = false;
        // With fewer than four holes the tests are skipped; the count check further down then
        // rejects the region.
        if (rc >= 0 && children.count > 3) {
            int32_t passed = 0;
            for (int32_t k = 0; k < children.count; ++k) {
                rc = CheckMarkerFiducial(R, &children.items[k], ChildMask(), BoxWidth(*R),
                                         BoxHeight(*R), frame->height);
                // Leaves only the loop over the holes; the error is returned further down, after
                // the child list has been freed.
                if (rc < 0) break;
                result = rc;
                // A hole outside the marker's box condemns the whole region, whereas a hole that
                // merely fails a test is dropped on its own.
                if (rc == MORVA_BAD_FIDUCIAL) {
                    rejected = true;
                    break;
                }
                if (rc == 0) {
                    ++passed;
                } else {
                    children.items[k].flags |= REGION_REJECTED;
                }
            }
            if (rc >= 0 && !rejected && passed > kCorners) {
                // More holes than corners: the four alike that span the
                // largest quadrilateral.
                rc = MedianAspectFilter(&children, kCorners, 1.5f);
                if (rc >= 0) rc = MedianAreaFilter(&children, kCorners, 2.0f);
                if (rc >= 0) {
                    // MaxQuadAreaFilter gets a list from which the rejected holes are already
                    // gone.
                    Morva_CleanupRegionsFast(&children);
                    MaxQuadAreaFilter(&children);
                }
            }
            // Takes out the rejected holes, so that children.count below is the number of
            // survivors.
            if (rc >= 0) Morva_CleanupRegionsFast(&children);
        }
        if (rc < 0) {
            FreeChildRegions(&children);
            return rc;
        }
        if (!rejected && children.count == kCorners) {
            // Must come before the copy: the order of the list becomes the order of the marker's
            // regions, which the code reader receives. The sort still sees the centroids as they
            // were before UseDarkCentroid.
            rc = Morva_AngularRegionSortGW(&children);
            if (rc < 0) {
                FreeChildRegions(&children);
                return rc;
            }
            PlanarRecord* marker = &frame->markers[frame->marker_count];
            for (int32_t k = 0; k < kCorners; ++k) {
                // A copy by value, so the stored corner outlives the child list freed below.
                Morva_Region corner = children.items[k];
                corner.flags = 0;
                UseDarkCentroid(&corner);
                marker->regions.items[k] = corner;
            }
            marker->regions.count = kCorners;
            result = ReadMarkerCode(&code_buffers, marker, frame->image, frame->mkr_binary,
                                    frame->width, frame->height);
            FreeChildRegions(&children);
            if (result < 0) return result;
            // The slot counts as filled only now; a failed code reading leaves it outside the
            // list.
            ++frame->marker_count;
        } else {
            R->flags |= REGION_REJECTED;
            FreeChildRegions(&children);
        }
    }
    return result;
}

int32_t CalculateMarkerTransforms(const DetectionFrame* frame, PlanarRecord* marker,
                                  const PlanarRecord* previous) {
    if (!frame || !marker || !marker->regions.items || marker->regions.count < kCorners ||
        marker->regions.count > kMaxMarkerRegions)
        return MORVA_INVALID_ARGUMENT;
    const int32_t n = marker->regions.count;
    // Fixed buffers on the stack, which is why the region count is checked against
    // kMaxMarkerRegions above.
    Morva_Point2f image[kMaxMarkerRegions], metric[kMaxMarkerRegions];
    for (int32_t i = 0; i < n; ++i) {
        const Morva_Region& g = marker->regions.items[i];
        const Morva_Point3f m = RegionMetric(g);
        image[i] = {g.gcx, g.gcy};
        // The z word is dropped, as a homography relates two planes.
        metric[i] = {m.x, m.y};
    }
    int32_t rc = Morva_GetHomography(&metric[0].x, &image[0].x, n, 0, marker->metric_to_image.H);
    // The opposite direction is fitted from the same pairs instead of inverting the first matrix.
    // Both must succeed before the pose is computed, since GetTransformsFromHomography works on
    // the marker.
    if (rc == MORVA_OK)
        rc = Morva_GetHomography(&image[0].x, &metric[0].x, n, 0, marker->image_to_metric.H);
    float residue = -1;
    if (rc == MORVA_OK)
        rc = GetTransformsFromHomography(marker, 1, frame->width, frame->height, &residue);
    // The negated comparison also catches a NaN and the starting value of -1, so a residue that
    // was not set is refused too. Success does not set PLANAR_DETECTED; that is left to the
    // callers.
    if (rc < 0) return rc;
    // A refused pose is a failure too: callers keep the marker only on 0.
    if (rc == MORVA_OK && !(residue >= 0)) rc = MORVA_NO_CONVERGENCE;
    if (rc != MORVA_OK) {
        marker->flags &= ~PLANAR_DETECTED;
        return rc;
    }
    if (previous) GetExtrapolatedTransform(marker, previous);
    return 0;
}

// Uses the slot just past the current markers as its workspace and raises marker_count at the very
// end, so a failed attempt leaves the visible list as it was. A full list, a q with too few
// regions or a slot without storage is no error: the result is 0 and *count stays -1.
int32_t ResuscitateMarkerFiducials(DetectionFrame* current, const PlanarRecord* q, int32_t* count) {
    if (!current || !q || !count || !current->mkr_labels || !current->image) return MORVA_INVALID_ARGUMENT;
    *count = -1;
    if (current->marker_count < 0 || current->marker_count >= kMaxPlanars) return 0;
    const int32_t n = RegionCount(*q);
    if (n < kCorners || n > kMaxMarkerRegions) return 0;
    PlanarRecord* fresh = &current->markers[current->marker_count];
    if (!fresh->regions.items) return 0;
    fresh->regions.count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const Morva_Region& g = q->regions.items[i];
        Morva_Region found;
        bool ok = false;
        const int32_t rc = ReviveFiducial(current, *q, g, &found, &ok);
        if (rc < 0) return rc;
        if (!ok) continue;
        // The hole takes over the metric position of the fiducial it replaces, which gives the
        // pose its correspondence.
        const Morva_Point3f m = RegionMetric(g);
        found.flags = 0;
        SetRegionMetric(&found, m.x, m.y, m.z);
        fresh->regions.items[fresh->regions.count++] = found;
    }
    // All fiducials or nothing: with three of four found, the slot is emptied again and the marker
    // is not revived.
    if (fresh->regions.count != n) {
        fresh->regions.count = 0;
        return 0;
    }
    // Brings over q's code, uid, flags and last pose, while the regions just found stay in place.
    // The pose must be computed after this, or q's old one would overwrite it.
    CopyKeepingStorage(fresh, *q);
    // The group bits belong to the previous frame's joint pose.
    fresh->flags &= ~(PLANAR_GROUP_A | PLANAR_GROUP_B);
    const int32_t rc = CalculateMarkerTransforms(current, fresh, q);
    // A refused pose is undone by hand, since the slot holds q's identity by now and will be used
    // again.
    if (rc != 0) {
        fresh->regions.count = 0;
        fresh->flags = 0;
        fresh->uid = 0;
        fresh->code_length = 0;
        return rc;
    }
    fresh->flags |= PLANAR_DETECTED | PLANAR_TRACKED;
    ++current->marker_count;
    *count = n;
    return 0;
}

int32_t TrackMarkers(DetectionFrame* current, const PlanarRecord* previous, int32_t previous_count,
                     uint32_t flags, int32_t* uid_counter) {
    if (!current || !uid_counter || previous_count < 0 || previous_count > kMaxPlanars ||
        (previous_count > 0 && !previous) || current->marker_count < 0 ||
        current->marker_count > kMaxPlanars)
        return MORVA_INVALID_ARGUMENT;
    if (!(flags & FIND_NO_TRACKING)) {
        // Search radius in pixels, proportional to the image height: 50 at a height of 384, 100 at
        // 768.
        const float gate = static_cast<float>(current->height) / 384.0f * 50.0f;
        const float gate2 = gate * gate;
        for (int32_t pi = 0; pi < previous_count; ++pi) {
            const PlanarRecord& q = previous[pi];
            // Only previous markers that were detected and have exactly four fiducials can pass on
            // an identity.
            if (!(q.flags & PLANAR_DETECTED) || RegionCount(q) != kCorners) continue;
            Morva_Point2f predicted[kCorners];
            PredictedCentroids(q, predicted);
            PlanarRecord* best = nullptr;
            int32_t best_count = 0;
            float best_rms = FLT_MAX;
            Morva_MatchPair best_pairs[kCorners];
            for (int32_t ci = 0; ci < current->marker_count; ++ci) {
                PlanarRecord* r = &current->markers[ci];
                const int32_t rows = RegionCount(*r);
                // A uid other than 0 means that an earlier previous marker has claimed this one;
                // it is not offered twice.
                if (rows > kCorners || rows == 0 || r->uid != 0) continue;
                float scores[kCorners * kCorners];
                for (int32_t row = 0; row < rows; ++row) {
                    const Morva_Region& g = r->regions.items[row];
                    for (int32_t k = 0; k < kCorners; ++k) {
                        float s = 0;
                        if (!(g.flags & REGION_REJECTED)) {
                            const float dx = g.gcx - predicted[k].x, dy = g.gcy - predicted[k].y;
                            const float d2 = dx * dx + dy * dy;
                            // A nearer fiducial scores higher: 5 pixels give 1 / 25 = 0.04. Beyond
                            // the gate the score is 0, and the negated comparison sends a NaN
                            // distance there too.
                            s = (d2 == 0 || !(d2 <= gate2)) ? 0 : 1 / d2;
                        }
                        scores[row * kCorners + k] = s;
                    }
                }
                Morva_MatchPair pairs[kCorners];
                float pair_scores[kCorners];
                int32_t n = 0;
                const int32_t rc = Morva_VogelMatch(scores, kCorners, rows, pairs, pair_scores, &n);
                if (rc < 0) return rc;
                if (rc != 0 || n <= 0 || n < best_count) continue;
                float sum = 0;
                // The scores are reciprocal squared distances, so their reciprocals sum to squared
                // pixels and rms is a distance: pairs 3 and 4 pixels apart give sqrt((9 + 16) / 2)
                // = 3.5.
                for (int32_t l = 0; l < n; ++l) sum += 1 / pair_scores[l];
                const float rms = std::sqrt(sum / static_cast<float>(n));
                if (rms < best_rms) {
                    best = r;
                    best_count = n;
                    best_rms = rms;
                    std::memcpy(best_pairs, pairs, sizeof(Morva_MatchPair) * static_cast<size_t>(n));
                }
            }
            bool revived = false;
            // No current marker matched with all four corners, so q is rebuilt from the holes in
            // the image. A positive result, such as a refused pose, leaves added at -1 and the
            // loop goes on to the next previous marker.
            if (best_count <= 3) {
                int32_t added = -1;
                const int32_t rc = ResuscitateMarkerFiducials(current, &q, &added);
                if (rc < 0) return rc;
                if (added == kCorners) {
                    // The revived marker is the last one in the list, as
                    // ResuscitateMarkerFiducials has just appended it.
                    best = &current->markers[current->marker_count - 1];
                    best_count = kCorners;
                    revived = true;
                }
            }
            if (!best || best_count != kCorners) continue;
            if (!revived && best->code_length == 0) {
                // An unread marker where q should be: q's code, identity and
                // corner positions, kept only when the pose holds.
                best->uid = q.uid;
                best->code_length = q.code_length;
                std::memcpy(best->code, q.code, sizeof best->code);
                for (int32_t l = 0; l < kCorners; ++l) {
                    // In a pair, col is the index of q's region and row that of the current
                    // marker, following the layout of scores. The metric positions thus land on
                    // the right corners even if the angular order starts elsewhere in this frame.
                    const Morva_Point3f m = RegionMetric(q.regions.items[best_pairs[l].col]);
                    SetRegionMetric(&best->regions.items[best_pairs[l].row], m.x, m.y, m.z);
                }
                // No previous marker is passed, because the extrapolation follows below once the
                // codes are known to agree.
                const int32_t rc = CalculateMarkerTransforms(current, best, nullptr);
                if (rc < 0) return rc;
                // Takes the borrowed identity back, so the marker is free again for the remaining
                // previous markers.
                if (rc != 0) {
                    best->uid = 0;
                    best->code_length = 0;
                    best->flags &= ~PLANAR_DETECTED;
                    continue;
                }
                best->flags |= PLANAR_DETECTED;
            }
            // Position alone does not pass on an identity: a marker read with a different code at
            // the same place keeps uid 0 and gets a new one below.
            if (SameCodePlanar(&q, best)) {
                best->uid = q.uid;
                GetExtrapolatedTransform(best, &q);
            }
        }
    }
    // Also runs when tracking is switched off, in which case the detected markers that have no uid
    // get new ones here. Undetected markers stay at 0.
    for (int32_t i = 0; i < current->marker_count; ++i) {
        PlanarRecord* m = &current->markers[i];
        if ((m->flags & PLANAR_DETECTED) && m->uid == 0) m->uid = GetNewUID(uid_counter);
    }
    return 0;
}

// Runs the stages in the order their data needs: binary image, labels, region parameters, filters,
// fiducials and codes, tracking, joint poses. The previous frame is read for tracking only.
// Positive results of the fiducial stage are refusals of single candidates and do not stop the
// frame.
int32_t FindMarkers(DetectionFrame* frame, const DetectionFrame* previous, uint32_t flags,
                    int32_t* uid_counter) {
    if (!frame || !uid_counter || !frame->image || !frame->mkr_binary || !frame->mkr_labels ||
        !frame->mkr_regions.items || frame->width <= 0 || frame->height <= 0)
        return MORVA_INVALID_ARGUMENT;
    const int32_t width = frame->width, height = frame->height;
    int32_t rc = MarkerSegmentation(frame->image, width, height, frame->mkr_binary, flags);
    if (rc != 0) return rc;
    int32_t count = 0;
    rc = Reglabel(frame->mkr_binary, frame->mkr_labels, width, height, frame->mkr_min_area,
                  frame->mkr_max_area, &count);
    if (rc != 0) return rc;
    // Limits the label count to the number of regions the list is asked to hold.
    count = std::min(std::max(count, 0), static_cast<int32_t>(kMaxRegions));
    rc = Morva_GetRegionsParam(frame->mkr_labels, frame->image, width, height, 0, nullptr,
                               &frame->mkr_regions, count, 0, kMaxRegions);
    if (rc < 0) return rc;

    rc = MarkerFilter(frame);
    if (rc < 0) return rc;
    rc = FindMarkerFiducials(frame);
    if (rc < 0) return rc;
    // Both lists are tidied before tracking, which holds pointers into frame->markers and relies
    // on the slot at marker_count being free.
    Brenn_CleanupObjects(frame->markers, frame->marker_count);
    Morva_CleanupRegionsFast(&frame->mkr_regions);

    // Tracking compares pixel positions, so a previous frame of another size is ignored and the
    // markers get new uids. The test against frame itself prevents matching the list with itself.
    const bool tracked = previous && previous != frame && previous->width == width &&
                         previous->height == height && previous->marker_count >= 0 &&
                         previous->marker_count <= kMaxPlanars;
    rc = TrackMarkers(frame, tracked ? previous->markers : nullptr, tracked ? previous->marker_count : 0,
                      flags, uid_counter);
    if (rc < 0) return rc;
    // Comes after tracking so that markers revived or completed there take part in the group
    // poses.
    SetGroupTransforms(frame->markers, frame->marker_count);
    return MarkerWorldEnhancement(frame, frame->markers, frame->marker_count);
}

void FreeMarkerAllocs() {
    // The next EnsureOutline allocates anew because the capacity is reset along with the pointer.
    std::free(outline);
    outline = nullptr;
    outline_capacity = 0;
}

}  // namespace orbel
