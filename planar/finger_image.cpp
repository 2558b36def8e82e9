/*
 * Turns a quadrilateral of the camera image into a 0/1 map of its locally bright samples.
 * Segmentation_for_fingers grows the shared buffers, lets ResampleBox copy the quadrilateral onto
 * the grid, low-passes that grid and compares each sample with FingerThreshold of its local mean.
 * The buffers are file-wide and outlive the call, so a pointer from FingerResampledImage holds
 * until they next grow or are released, and two segmentations must not run at once.
 */
#include "planar/finger_image.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "planar/stages.h"
#include "toolkit/base/error.h"
#include "toolkit/filters/integral.h"

namespace orbel {

namespace {

// Buffers of the segmentation, sized for the camera image; they grow when a
// larger image comes (the close releases them).
struct FingerSegBuffers {
    uint8_t* resampled = nullptr;
    uint8_t* lowpassed = nullptr;
    uint32_t* integral = nullptr;
    uint32_t* counts = nullptr;
    size_t capacity = 0;
};
FingerSegBuffers bufs;

int32_t RoundToInt(float v) {
    return static_cast<int32_t>(std::lround(v));
}

// A side of the quadrilateral as x over y: the resampling goes row by row and asks where each side
// crosses the row.
struct Edge {
    float slope = 0, intercept = 0;
    float At(float y) const { return slope * y + intercept; }
};

// A horizontal edge has no x = f(y) form: it is only met on the row of its
// two corners, where the wider end keeps the sample inside.
Edge MakeEdge(const Morva_Point2f& p, const Morva_Point2f& q, bool left) {
    Edge e;
    if (p.y == q.y) {
        e.intercept = left ? std::fmin(p.x, q.x) : std::fmax(p.x, q.x);
        return e;
    }
    TwoPointLine2DInvf(&p, &q, &e.slope, &e.intercept);
    return e;
}

// Makes room for n samples in all four buffers. The new blocks are obtained before the old ones
// are freed, so a failure leaves the previous buffers and their capacity as they were. Old
// contents are not carried over.
bool Grow(size_t n) {
    if (bufs.capacity >= n) return true;
    auto* r = static_cast<uint8_t*>(std::calloc(n, 1));
    auto* l = static_cast<uint8_t*>(std::calloc(n, 1));
    auto* i = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    auto* c = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    if (!r || !l || !i || !c) {
        // free may change errno, and the caller builds its return code from it.
        const int err = errno;
        std::free(r);
        std::free(l);
        std::free(i);
        std::free(c);
        errno = err;
        return false;
    }
    // This also resets the capacity to 0, so the new pointers and size have to be stored after it.
    FreeFingerSegmentationAllocs();
    bufs.resampled = r;
    bufs.lowpassed = l;
    bufs.integral = i;
    bufs.counts = c;
    bufs.capacity = n;
    return true;
}

}  // namespace

void TwoPointLine2DInvf(const Morva_Point2f* p, const Morva_Point2f* q, float* slope,
                        float* intercept) {
    // Points (10, 0) and (30, 40) give slope 20 / 40 = 0.5 and intercept 10, so the line is at x =
    // 20 on row 20.
    const float dy = q->y - p->y;
    *slope = dy != 0.0f ? (q->x - p->x) / dy : 0.0f;
    *intercept = p->x - *slope * p->y;
}

void TwoPointLine2Df(const Morva_Point2f* p, const Morva_Point2f* q, float* slope,
                     float* intercept) {
    const float dx = q->x - p->x;
    *slope = dx != 0.0f ? (q->y - p->y) / dx : 0.0f;
    *intercept = p->y - *slope * p->x;
}

void ResampleBox(const uint8_t* image, int32_t row_length, int32_t height, const Morva_Rect* box,
                 const Morva_Point2f* corners, uint8_t* out, int32_t grid_width,
                 int32_t grid_height, float step) {
    if (!image || !box || !corners || !out || row_length < 1 || height < 1 || grid_width < 1 ||
        grid_height < 1 || !std::isfinite(step) || step <= 0.0f)
        return;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(corners[i].x) || !std::isfinite(corners[i].y)) return;
    // t and b become the topmost and bottommost corners; on equal heights the first in the list
    // wins.
    int t = 0, b = 0;
    for (int i = 1; i < 4; ++i) {
        if (corners[i].y < corners[t].y) t = i;
        if (corners[i].y > corners[b].y) b = i;
    }
    // l and r are the corners where the current left and right sides begin. Both chains start at
    // the top corner and run down in opposite index order: from top corner 0 the left one goes 0,
    // 3, 2 and the right one 0, 1, 2.
    int l = t, r = t;
    Edge left = MakeEdge(corners[t], corners[(t + 3) % 4], true);
    Edge right = MakeEdge(corners[t], corners[(t + 1) % 4], false);
    const float bottom = corners[b].y;
    // Positions from the origin, not summed up step by step: no drift.
    const float x0 = static_cast<float>(box->x0), y0 = static_cast<float>(box->y0);
    for (int32_t j = 0; j < grid_height; ++j) {
        const float y = y0 + static_cast<float>(j) * step;
        if (y > bottom) break;
        // A coarse step may pass more than one corner between two rows.
        for (int m = 0; m < 3 && y > corners[(l + 3) % 4].y; ++m) {
            // The row has passed the lower end of this side, so the chain moves on to the side
            // that starts there.
            left = MakeEdge(corners[(l + 3) % 4], corners[(l + 2) % 4], true);
            l = (l + 3) % 4;
        }
        for (int m = 0; m < 3 && y > corners[(r + 1) % 4].y; ++m) {
            right = MakeEdge(corners[(r + 1) % 4], corners[(r + 2) % 4], false);
            r = (r + 1) % 4;
        }
        // Corners in the other sense of turn exchange the two chains.
        float xl = left.At(y), xr = right.At(y);
        if (xl > xr) std::swap(xl, xr);
        // The sides are met at the exact y, while the pixel is taken from the nearest row; the
        // rounded row can fall outside the image even when y is just inside.
        const int32_t sy = RoundToInt(y);
        uint8_t* row = out + static_cast<size_t>(j) * grid_width;
        // Rows above the top corner meet the two edges' extensions only.
        const bool row_in = sy >= 0 && sy < height && y >= corners[t].y;
        for (int32_t k = 0; k < grid_width; ++k) {
            const float x = x0 + static_cast<float>(k) * step;
            const int32_t sx = RoundToInt(x);
            uint8_t v = 0;
            if (row_in && sx >= 0 && sx < row_length && xl <= x && x <= xr) {
                v = image[static_cast<size_t>(sy) * row_length + sx];
                if (v == 0) v = 1;
            }
            row[k] = v;
        }
    }
}

int32_t FingerThreshold(int32_t m) {
    // Integer form of m x 1.11. A mean of 100 gives 110 and stays; 50 gives 55, too close, and is
    // raised to 60; 5 ends at the floor of 20 and 200 at the ceiling of 200.
    int32_t t = (m * 284) >> 8;
    if (t - m <= 9) t = m + 10;
    return t < 20 ? 20 : (t > 200 ? 200 : t);
}

int32_t Segmentation_for_fingers(const uint8_t* image, int32_t width, int32_t height,
                                 const Morva_Rect* box, const Morva_Point2f* corners,
                                 uint8_t* bitmap, int32_t grid_width, int32_t grid_height,
                                 float step, float window_factor) {
    if (!image || !box || !corners || !bitmap || width < 1 || height < 1 || grid_width < 1 ||
        grid_height < 1 || !std::isfinite(step) || step <= 0.0f || !std::isfinite(window_factor) ||
        window_factor <= 0.0f || window_factor > 1000.0f)
        return MORVA_INVALID_ARGUMENT;
    // Both products are formed in 64 bits, since two 32-bit sizes can overflow before they are
    // compared.
    const int64_t pixels = static_cast<int64_t>(width) * height;
    const int64_t samples = static_cast<int64_t>(grid_width) * grid_height;
    if (samples > pixels || pixels > INT32_MAX) return MORVA_INVALID_ARGUMENT;
    // A factor of 1 gives a window of 250 samples; the limit of 1000 checked above keeps the
    // result at 250000 or less, well inside 32 bits.
    const int32_t window = static_cast<int32_t>(std::lround(window_factor * 250.0f));
    // Sized by the camera image, not the grid: the check above ensures the grid fits, and panels
    // with different grids in frames of one size cause no new allocation.
    if (!Grow(static_cast<size_t>(pixels))) return Morva_SystemError(errno);
    ResampleBox(image, width, height, box, corners, bufs.resampled, grid_width, grid_height, step);
    const int32_t rc =
        Morva_LowPassImageFlatEdgeNoZero(bufs.resampled, grid_width, grid_height, window,
                                         bufs.lowpassed, bufs.integral, bufs.counts);
    if (rc < 0) return rc;
    // The threshold is at least 20, so samples outside the quadrilateral, being 0, come out as 0
    // whatever their local mean.
    for (int64_t i = 0; i < samples; ++i)
        bitmap[i] = bufs.resampled[i] > FingerThreshold(bufs.lowpassed[i]) ? 1 : 0;
    return rc;
}

const uint8_t* FingerResampledImage() {
    return bufs.resampled;
}

void FreeFingerSegmentationAllocs() {
    std::free(bufs.resampled);
    std::free(bufs.lowpassed);
    std::free(bufs.integral);
    std::free(bufs.counts);
    // Clearing the pointers and the capacity makes a second release harmless and forces the next
    // segmentation to allocate afresh.
    bufs = FingerSegBuffers();
}

}  // namespace orbel
