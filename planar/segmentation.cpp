/*
 * Marks the locally bright pixels of a grey image in a bitmap, using buffers and tables held in
 * one process-wide state. UpdateIntegralImage has to come first for a frame: it allocates, builds
 * the tables and fills the integral that the threshold pass and MakeLowpassedImage read.
 * FiducialSegmentation and MarkerSegmentation call it themselves, then give bands or boxes to
 * SegmJobs, which posts them to the worker pool; the workers return through MT_LocalSegmentation
 * and write the bitmap. A change of image size or a free drops the state, so no job may be running
 * then.
 */
#include "planar/segmentation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "planar/stages.h"
#include "toolkit/base/error.h"
#include "toolkit/filters/integral.h"

namespace orbel {

// Set once the integral is filled. It has to go back to 0 before a new frame of the same size, or
// UpdateIntegralImage returns early and the previous frame's integral stays in use.
int32_t valid_integral = 0;

namespace {

// Process-wide state, for seg_w x seg_h images.
struct SegState {
    int32_t width = 0, height = 0, r = 0;
    uint32_t* integral = nullptr;
    uint32_t* integral_row = nullptr;
    uint8_t levels[512] = {};
    int32_t* rxn = nullptr;
    int32_t* rxp = nullptr;
    int32_t (*indexes)[5] = nullptr;
    uint8_t* lowpassed = nullptr;
    bool tables = false;  // levels, reach vectors and indexes built
};
SegState seg;

// Largest image the pass accepts: its pixel count fits int32.
bool UsableSize(int32_t w, int32_t h) {
    return w > 0 && h > 0 && static_cast<int64_t>(w) * h <= INT32_MAX;
}

template <typename T>
bool Alloc(T** p, size_t count) {
    if (*p) return true;
    *p = static_cast<T*>(std::calloc(count, sizeof(T)));
    return *p != nullptr;
}

void BuildSegmLevels() {
    for (int i = 0; i < 512; ++i) seg.levels[i] = static_cast<uint8_t>(std::min(std::max(i, 20), 200));
}

int32_t BuildRxXVectors(int32_t width, int32_t height) {
    const int32_t r = SegmentationRadius(height);
    // The reach is cut at the image's sides: with width 640 and r = 22, x = 5 reaches 5 left and
    // 22 right, x = 630 reaches 22 left and 9 right.
    for (int32_t x = 0; x < width; ++x) {
        seg.rxn[x] = std::min(r, x);
        seg.rxp[x] = std::min(r, width - 1 - x);
    }
    return r;
}

// One pixel: p > clamp(floor(e S / (256 n)), 20, 200) without a division
// (for 20 < p <= 200 the level must lie under p: e S < 256 n p). T is wide
// enough for e S and 256 n p.
template <typename T>
inline uint8_t Above(uint32_t p, uint32_t S, T n256, T e) {
    // With e = 301, n = 2025 and S = 202500 the left side is 60952500, so p = 117 (60652800) stays
    // clear and p = 118 (61171200) is set, as level 117 demands. In 32 bits 256 n p may wrap for p
    // above 200, but there the first term has already decided.
    return static_cast<uint8_t>((p > 200) | ((p > 20) & (T(e) * S < n256 * p)));
}

// Segments rows y0..y1 and columns x0..x1 (inclusive).
template <typename T>
void SegmentRows(const uint8_t* image, uint8_t* bitmap, int32_t width, int32_t height, int32_t x0,
                 int32_t x1, int32_t y0, int32_t y1, T e) {
    const int32_t r = seg.r;
    const uint32_t* I = seg.integral;
    // Columns whose window reaches r both ways.
    const int32_t in0 = std::max(x0, r), in1 = std::min(x1, width - 1 - r);
    for (int32_t y = y0; y <= y1; ++y) {
        const int32_t up = y - r < 0 ? y : r;
        const int32_t down = y + r < height ? r : height - 1 - y;
        const uint32_t* top = I + static_cast<size_t>(y - up) * width;
        const uint32_t* bottom = I + static_cast<size_t>(y + down) * width;
        const uint8_t* src = image + static_cast<size_t>(y) * width;
        uint8_t* dst = bitmap + static_cast<size_t>(y) * width;
        const T rows = static_cast<T>(up + down + 1);
        auto edge = [&](int32_t x) {
            const int32_t left = seg.rxn[x], right = seg.rxp[x];
            const uint32_t S = top[x - left] + bottom[x + right] - top[x + right] - bottom[x - left];
            dst[x] = Above<T>(src[x], S, T(256) * rows * T(left + right + 1), e);
        };
        int32_t x = x0;
        // In an image narrower than the window in1 lies left of in0: width 30 and r = 22 give 7
        // and 22. The middle loop then does nothing and the two edge loops cover the columns
        // between them.
        for (; x <= x1 && x < in0; ++x) edge(x);
        const T n256 = T(256) * rows * T(2 * r + 1);
        for (; x <= in1; ++x) {
            const uint32_t S = top[x - r] + bottom[x + r] - top[x + r] - bottom[x - r];
            dst[x] = Above<T>(src[x], S, n256, e);
        }
        for (; x <= x1; ++x) edge(x);
    }
}

// Chooses the arithmetic from the full window, so clipped windows fit too. At the largest factor
// SegmJobs accepts, 8 (e = 2048), 32 bits serve windows up to 89 pixels wide; larger ones take the
// 64-bit version with the same result.
void Segment(const uint8_t* image, uint8_t* bitmap, int32_t width, int32_t height, int32_t x0,
             int32_t x1, int32_t y0, int32_t y1, uint32_t e) {
    // e S <= e 255 (2r + 1)^2 and 256 n p <= 51200 (2r + 1)^2: 32 bits hold
    // both for windows up to 235 pixels (images of about 5000 rows).
    const uint64_t box = uint64_t(2 * seg.r + 1) * (2 * seg.r + 1);
    if (uint64_t(e) * 255 * box <= UINT32_MAX && 51200 * box <= UINT32_MAX)
        SegmentRows<uint32_t>(image, bitmap, width, height, x0, x1, y0, y1, e);
    else
        SegmentRows<uint64_t>(image, bitmap, width, height, x0, x1, y0, y1, e);
}

// Corners are inclusive, so columns 10..20 and 20..30 overlap when the rows meet as well.
bool Overlap(const Morva_Rect& a, const Morva_Rect& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// The box clipped to the image; false when nothing is left.
bool ClipBox(const Morva_Rect& in, int32_t width, int32_t height, Morva_Rect* out) {
    out->x0 = std::max(in.x0, 0);
    out->y0 = std::max(in.y0, 0);
    out->x1 = std::min(in.x1, width - 1);
    out->y1 = std::min(in.y1, height - 1);
    return out->x0 <= out->x1 && out->y0 <= out->y1;
}

}  // namespace

// s is at least 3, so r is at least 1. The larger divisor nearly halves the window above 1900
// rows: 1900 rows give s = 174 and r = 87, 1901 rows give s = 87 and r = 43.
int32_t SegmentationRadius(int32_t height) {
    const float d = height <= 1900 ? 384.0f : 768.0f;
    const int32_t s = std::max(3, static_cast<int32_t>(std::ceil(static_cast<float>(35 * height) / d)));
    return s / 2;
}

int32_t InitLowpassSegm(int32_t width, int32_t height, int32_t size) {
    // The index table holds five int32 per pixel; this limit keeps their number within int32.
    if (!UsableSize(width, height) || static_cast<int64_t>(width) * height > INT32_MAX / 5)
        return MORVA_INVALID_ARGUMENT;
    // Alloc keeps a buffer that exists without checking its size, so a new image size must free
    // them all first. After a failed first allocation the stored size is still 0, and the next
    // call starts afresh here too.
    if (seg.width != width || seg.height != height) FreeLowPassSegm();
    const size_t n = static_cast<size_t>(width) * height;
    if (!Alloc(&seg.integral, n) || !Alloc(&seg.integral_row, width) || !Alloc(&seg.rxn, width) ||
        !Alloc(&seg.rxp, width) || !Alloc(&seg.indexes, n) || !Alloc(&seg.lowpassed, n))
        return Morva_SystemError(errno);
    seg.width = width;
    seg.height = height;
    // Runs once per image size; later calls ignore the size argument. The flag is set last, so a
    // failed index build is tried again on the next call.
    if (!seg.tables) {
        BuildSegmLevels();
        seg.r = BuildRxXVectors(width, height);
        const int32_t rc = Morva_LowPassImageFlatEdgeFast_BuildIndexes(width, height, size, seg.indexes);
        if (rc < 0) return rc;
        seg.tables = true;
    }
    return 0;
}

int32_t IntegralJobs(const uint8_t* image, int32_t width, int32_t height) {
    return Morva_IntegralImage8Fast(image, width, height, seg.integral_row, seg.integral);
}

int32_t UpdateIntegralImage(const uint8_t* image, int32_t width, int32_t height) {
    if (!image || !UsableSize(width, height)) return MORVA_INVALID_ARGUMENT;
    if (valid_integral && seg.width == width && seg.height == height) return MORVA_NOTHING_TO_DO;
    const int32_t rc = InitLowpassSegm(width, height, 2 * SegmentationRadius(height) + 1);
    if (rc < 0 || rc == MORVA_INVALID_ARGUMENT) return rc;
    IntegralJobs(image, width, height);
    valid_integral = 1;
    return rc;
}

int32_t MT_LocalSegmentation(WorkerSlot* s) {
    // Fixed point with 8 fractional bits, rounded down: 1.1764705 gives 301, 1.0204081 gives 261
    // and 0.98 gives 250.
    const uint32_t e = static_cast<uint32_t>(static_cast<double>(s->factor) * 256.0);
    // A box holds inclusive corners, while end_row of a band is exclusive, hence the - 1 below.
    if (s->box)
        Segment(s->image, s->bitmap, s->width, s->height, s->box->x0, s->box->x1, s->box->y0,
                s->box->y1, e);
    else
        Segment(s->image, s->bitmap, s->width, s->height, 0, s->width - 1, s->first_row,
                s->end_row - 1, e);
    return 0;
}

int32_t SegmJobs(const uint8_t* image, int32_t width, int32_t height, uint8_t* bitmap, float factor,
                 int32_t polarity, int32_t box_count, const Morva_Rect* boxes) {
    if (!image || !bitmap || !(factor > 0) || factor > 8) return MORVA_INVALID_ARGUMENT;
    if (!valid_integral || seg.width != width || seg.height != height || !seg.tables)
        return MORVA_UNINITIALIZED;
    if (box_count > 0 && !boxes) return MORVA_INVALID_ARGUMENT;
    if (brenn_n_threads < 1) return MORVA_UNINITIALIZED;

    auto post = [&](int32_t first_row, int32_t end_row, const Morva_Rect* box) -> int32_t {
        WorkerSlot* s = nullptr;
        // The slot is filled in completely before the launch, since the worker may read it from
        // then on. box is written even when null because the worker picks its mode by it.
        const int32_t rc = Brenn_WaitJob(&s);
        if (rc != 0) return rc;
        s->image = image;
        s->bitmap = bitmap;
        s->integral = seg.integral;
        s->width = width;
        s->height = height;
        s->first_row = first_row;
        s->end_row = end_row;
        s->box = box;
        s->factor = factor;
        s->polarity = polarity;
        s->job = JOB_SEGMENTATION;
        Brenn_LaunchJob(s);
        return 0;
    };

    if (box_count <= 0) {
        // jobs is capped at height so that band is at least 1, and the last job takes the
        // remainder: 1080 rows on 8 threads make 16 jobs of 67 rows, the last one of 75.
        const int32_t jobs = std::min(2 * brenn_n_threads, height);
        const int32_t band = height / jobs;
        for (int32_t i = 0; i < jobs; ++i) {
            const int32_t rc = post(i * band, i == jobs - 1 ? height : (i + 1) * band, nullptr);
            if (rc != 0) return rc;
        }
        return Brenn_WaitThreads();
    }

    // The jobs read their boxes while they run: keep the clipped copies here.
    Morva_Rect* clipped = static_cast<Morva_Rect*>(std::malloc(sizeof(Morva_Rect) * box_count));
    if (!clipped) return Morva_SystemError(errno);
    int32_t batch_start = 0, posted = 0, rc = 0;
    for (int32_t i = 0; i < box_count && rc == 0; ++i) {
        if (!ClipBox(boxes[i], width, height, &clipped[posted])) continue;
        // Boxes before batch_start have already been waited for, so just the later ones can still
        // be running. Without the wait two workers would write the same bitmap bytes at once.
        for (int32_t j = batch_start; j < posted; ++j) {
            if (!Overlap(clipped[j], clipped[posted])) continue;
            rc = Brenn_WaitThreads();  // overlapping boxes run one after the other
            batch_start = posted;
            break;
        }
        if (rc == 0) rc = post(0, 0, &clipped[posted]);
        ++posted;
    }
    // Needed after an error as well: launched jobs still point into clipped, which is freed next.
    const int32_t wait = Brenn_WaitThreads();
    std::free(clipped);
    return rc != 0 ? rc : wait;
}

// Builds an integral in two passes that split among workers, since rows are independent in the
// first and columns in the second. A row 3, 5, 2 becomes 3, 8, 10, then each column is summed
// downwards. All row bands must be finished before a column job starts. The pass follows from
// which of image and row_sums is set; both or neither gives 0.
int32_t MT_Integral(WorkerSlot* s) {
    uint32_t* I = s->integral;
    const int32_t w = s->width;
    if (s->image && !s->row_sums) {
        int32_t y = s->first_row;
        for (; y < s->end_row; ++y) {
            const uint8_t* src = s->image + static_cast<size_t>(y) * w;
            uint32_t* row = I + static_cast<size_t>(y) * w;
            uint32_t acc = 0;
            for (int32_t x = 0; x < w; ++x) row[x] = acc += src[x];
        }
        return y;
    }
    if (s->row_sums && !s->image) {
        int32_t c = s->first_row;
        for (; c < s->end_row; ++c) {
            I[c] = s->row_sums[c];
            for (int32_t y = 1; y < s->height; ++y) {
                const size_t k = static_cast<size_t>(y) * w + c;
                I[k] = s->row_sums[k] + I[k - w];
            }
        }
        return c;
    }
    return 0;
}

int32_t FiducialSegmentation(const uint8_t* image, int32_t width, int32_t height, uint8_t* bitmap,
                             const DetectionFrame* previous, uint32_t flags) {
    const int32_t rc = UpdateIntegralImage(image, width, height);
    // MORVA_NOTHING_TO_DO gets past this test: the integral is already there and the segmentation
    // goes on.
    if (rc < 0 || rc == MORVA_INVALID_ARGUMENT) return rc;
    bool predictive = (flags & 0x1) && !(flags & 0x10) && previous && previous->panel_count > 0;
    bool any_detected = false;
    for (int32_t i = 0; predictive && i < previous->panel_count && i < kMaxPlanars; ++i) {
        const uint32_t f = previous->panels[i].flags;
        if (!(f & PLANAR_EXTRAPOLATED)) predictive = false;
        if (f & PLANAR_DETECTED) any_detected = true;
    }
    if (predictive && any_detected) {
        int32_t last = 0;
        for (int32_t i = 0; i < previous->panel_count && i < kMaxPlanars; ++i) {
            const PlanarRecord* p = &previous->panels[i];
            if (!(p->flags & PLANAR_DETECTED)) continue;
            // Fiducials, dots and the two code blocks.
            Morva_Rect boxes[3 + kMaxFormatDots + 2];
            const int32_t n = PredictFiducialsAndCodeBoundingBoxes(p, previous, boxes, nullptr, nullptr);
            if (n < 0) continue;
            // n leaves out the two code blocks behind it in the array, hence the + 2. SegmJobs
            // waits for its jobs before it returns here, so boxes of different panels may overlap.
            // Bitmap pixels outside the boxes are not written and keep what they held.
            last = SegmJobs(image, width, height, bitmap, kFiducialFactor, 1,
                            std::min<int32_t>(n + 2, 3 + kMaxFormatDots + 2), boxes);
            if (last < 0) return last;
        }
        return last;
    }
    return SegmJobs(image, width, height, bitmap, kFiducialFactor, 1, 0, nullptr);
}

int32_t MarkerSegmentation(const uint8_t* image, int32_t width, int32_t height, uint8_t* bitmap,
                           uint32_t flags) {
    const int32_t rc = UpdateIntegralImage(image, width, height);
    if (rc < 0 || rc == MORVA_INVALID_ARGUMENT) return rc;
    // For S / n = 100 the dark factor sets pixels above 101, the light one pixels above 97.
    if (flags & 0x8) return SegmJobs(image, width, height, bitmap, kMarkerFactorDark, 1, 0, nullptr);
    return SegmJobs(image, width, height, bitmap, kMarkerFactorLight, 0, 0, nullptr);
}

int32_t MakeLowpassedImage(int32_t width, int32_t height) {
    if (!seg.tables || !valid_integral || seg.width != width || seg.height != height)
        return MORVA_UNINITIALIZED;
    Morva_LowPassImageFlatEdgeFast(seg.integral, seg.lowpassed, width, height, seg.indexes);
    return 0;
}

const uint8_t* LowpassedImage() {
    return seg.lowpassed;
}

// Works in place and leaves valid_integral alone, so it belongs before the frame's integral is
// built. Levels 0, 12 and 40 give m = 12 and become 0, 0 and 28.
int32_t CorrectBlackLevel(uint8_t* image, int32_t width, int32_t height) {
    if (!image || !UsableSize(width, height)) return 0;
    const size_t n = static_cast<size_t>(width) * height;
    uint8_t m = 255;
    for (size_t i = 0; i < n; ++i)
        if (image[i] && image[i] < m) m = image[i];
    if (m < 5) return 0;
    // Saturating: black stays black instead of wrapping round to white.
    for (size_t i = 0; i < n; ++i) image[i] = image[i] > m ? static_cast<uint8_t>(image[i] - m) : 0;
    return static_cast<int32_t>(n);
}

void FreeLowPassSegm() {
    std::free(seg.integral);
    std::free(seg.integral_row);
    std::free(seg.rxn);
    std::free(seg.rxp);
    std::free(seg.indexes);
    std::free(seg.lowpassed);
    // Nulls the pointers and clears the tables flag, so the next InitLowpassSegm allocates and
    // builds everything again.
    seg = SegState();
    valid_integral = 0;
}

void FreeSegmentationAllocs() {
    FreeLowPassSegm();
    FreeFingerSegmentationAllocs();
    valid_integral = 0;
}

}  // namespace orbel
