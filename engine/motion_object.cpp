/*
 * Estimates how far the whole picture moved since the previous one, takes that shift out and turns
 * what still differs into at most one item per call. GetMotionObject drives the work: it sizes the
 * grid, makes the two arrays in work fit it, runs the shift search and then rewrites both arrays.
 * The search reads the mask of the preceding call, so it has to finish before the thresholding
 * loop overwrites that mask. The arrays are shared process state without a lock of their own, and
 * pointers handed out by the accessors go stale once the arrays are freed or resized.
 */
#include "engine/motion_object.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "toolkit/algebra/simplex.h"

namespace orbel {

namespace {

constexpr int32_t kMotionPose = ORBEL_POSE_MOTION;
constexpr int32_t kShiftIterations = 100;
constexpr float kShiftTolerance = 0.0002f;
// Cost of a trial shift that leaves no sample to compare.
constexpr float kNoSampleCost = 255.0f;
constexpr float kItemScore = 6.0f;

// The grid arrays of the current grid.
struct MotionImages {
    uint8_t* imdiff = nullptr;
    uint8_t* mask = nullptr;
    int64_t cells = 0;
} work;

// Both arrays are kept while the cell count stays the same, which is how the mask survives from
// one frame to the next. A different count frees them and starts from zeroed memory, so the first
// search afterwards excludes no cell.
int EnsureMotionImages(int64_t cells) {
    if (work.imdiff && work.cells == cells) return 0;
    FreeMotionEstimationImages();
    work.imdiff = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(cells), 1));
    work.mask = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(cells), 1));
    if (!work.imdiff || !work.mask) {
        // errno is read before the clean-up, whose calls could change it. The clean-up also resets
        // the cell count, so the next call tries the allocation again.
        const int rc = Morva_SystemError(errno);
        FreeMotionEstimationImages();
        return rc;
    }
    work.cells = cells;
    return 0;
}

}  // namespace

// The step divides both sides, so it is the square root of the pixel excess, rounded up: 1920 x
// 1080 has 2073600 pixels, 5.74 times the limit, giving step 3 and a grid of 640 x 360 = 230400
// cells. At 640 x 480 the step stays 1. An empty image, or one narrower than its step, yields zero
// cells, which must be ruled out before dividing by the count.
MotionGrid MakeMotionGrid(int32_t width, int32_t height) {
    MotionGrid g = {1, 0, 0, 0};
    if (width < 1 || height < 1) return g;
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels > kMotionGridCells)
        g.step = static_cast<int32_t>(std::ceil(
            std::sqrt(static_cast<double>(pixels) / static_cast<double>(kMotionGridCells))));
    g.gw = width / g.step;
    g.gh = height / g.step;
    g.cells = static_cast<int64_t>(g.gw) * g.gh;
    return g;
}

void FreeMotionEstimationImages() {
    std::free(work.imdiff);
    std::free(work.mask);
    work = MotionImages();
}

const uint8_t* MotionDifferences() {
    return work.imdiff;
}
const uint8_t* MotionMask() {
    return work.mask;
}
int64_t MotionCells() {
    return work.cells;
}

float SimplexGlobalMotionFunc(const float* p, void* context) {
    const MotionContext* c = static_cast<const MotionContext*>(context);
    const int32_t W = c->width, H = c->height;
    const float px = p[0], py = p[1];
    // A shift of the image's size or more leaves nothing to compare (and
    // keeps the conversions below in range).
    if (!(std::fabs(px) < W) || !(std::fabs(py) < H)) return kNoSampleCost;
    // floor, unlike a plain cast, keeps the fractions from 0 up to 1 for negative shifts too: px =
    // -2.25 gives ix = -3 and fx = 0.75, so column x - 3 weighs 0.25 and column x - 2 weighs 0.75.
    const int32_t ix = static_cast<int32_t>(std::floor(px));
    const int32_t iy = static_cast<int32_t>(std::floor(py));
    const float fx = px - ix, fy = py - iy;
    const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
    // These bounds keep all four neighbours inside the previous image. With ix = -3 the first x is
    // 3 and reads column 0; at the other end x < W - 1 - ix holds xs + 1 at W - 1 or less. The
    // rows need the same margin because p1 lies one row below p0.
    const int32_t x_begin = ix < -1 ? -ix : 1, x_end = std::min(W - 2, W - 1 - ix);
    const int32_t y_begin = iy < -1 ? -iy : 1, y_end = std::min(H - 2, H - 1 - iy);
    const int32_t step = c->grid.step, gw = c->grid.gw, gh = c->grid.gh;
    const int32_t stride = c->stride;
    double sum = 0;
    int64_t counted = 0;
    for (int32_t y = y_begin; y < y_end; y += c->sample_stride) {
        const uint8_t* cur = c->cur + static_cast<size_t>(y) * stride;
        const uint8_t* p0 = c->prev + static_cast<size_t>(y + iy) * stride;
        const uint8_t* p1 = p0 + stride;
        const int32_t k = y / step;
        const uint8_t* mask_row =
            c->mask && k < gh ? c->mask + static_cast<size_t>(k) * gw : nullptr;
        for (int32_t x = x_begin; x < x_end; x += c->sample_stride) {
            const int32_t l = x / step;
            if (mask_row && l < gw && mask_row[l]) continue;
            const int32_t xs = x + ix;
            const float b = w00 * p0[xs] + w01 * p0[xs + 1] + w10 * p1[xs] + w11 * p1[xs + 1];
            sum += std::fabs(cur[x] - b);
            ++counted;
        }
    }
    return counted ? static_cast<float>(sum / counted) : kNoSampleCost;
}

int32_t SimplexGlobalMotion(const MotionContext* context, int32_t shift[2]) {
    // The search starts with steps of a hundredth of width plus height, in whole pixels: 640 x 480
    // gives 1120 / 100 = 11 along each axis.
    const float offset = static_cast<float>((context->width + context->height) / 100);
    float point[2] = {0.0f, 0.0f};
    const float steps[2] = {offset, offset};
    float cost = 0.0f;
    const int32_t iterations =
        Morva_Simplexf(point, steps, kShiftIterations, kShiftTolerance, 2, &cost,
                       const_cast<MotionContext*>(context), SimplexGlobalMotionFunc);
    // The cost keeps the search inside the image; the clamp keeps the
    // rounding in range whatever the minimiser returns.
    const float limits[2] = {static_cast<float>(context->width - 1),
                             static_cast<float>(context->height - 1)};
    for (int i = 0; i < 2; ++i) {
        // A NaN or infinite coordinate is replaced by no shift first, since neither the clamp nor
        // lround gives a usable result for NaN.
        const float v = std::isfinite(point[i]) ? point[i] : 0.0f;
        shift[i] = static_cast<int32_t>(std::lround(std::min(limits[i], std::max(-limits[i], v))));
    }
    return iterations;
}

int GetMotionObject(Vob* vob, int* found) {
    int ignored = 0;
    if (!found) found = &ignored;
    *found = 0;
    if (!vob || !vob->image || !vob->prev_image || !vob->image->imageData ||
        !vob->prev_image->imageData)
        return MORVA_INVALID_ARGUMENT;
    const IplImage* cur_image = vob->image;
    const IplImage* prev_image = vob->prev_image;
    // A pair that cannot be compared is no error. These returns come before the arrays are
    // touched, so the mask of the last compared pair stays in place. The row strides must agree
    // because one stride serves both images from here on.
    if (cur_image->width != prev_image->width || cur_image->height != prev_image->height) return 0;
    if (cur_image->depth != IPL_DEPTH_8U || cur_image->nChannels != 1 ||
        prev_image->depth != IPL_DEPTH_8U || prev_image->nChannels != 1 ||
        cur_image->widthStep != prev_image->widthStep)
        return 0;
    const int32_t W = cur_image->width, H = cur_image->height, stride = cur_image->widthStep;
    const MotionGrid grid = MakeMotionGrid(W, H);
    if (grid.cells == 0) return 0;
    const int rc = EnsureMotionImages(grid.cells);
    if (rc != 0) return rc;
    const uint8_t* cur = reinterpret_cast<const uint8_t*>(cur_image->imageData);
    const uint8_t* prev = reinterpret_cast<const uint8_t*>(prev_image->imageData);
    const int32_t step = grid.step, gw = grid.gw, gh = grid.gh;

    // Threshold: a tenth of the mean level, plus 5.
    int64_t level = 0;
    for (int32_t k = 0; k < gh; ++k) {
        const uint8_t* row = cur + static_cast<size_t>(k) * step * stride;
        for (int32_t l = 0; l < gw; ++l) level += row[static_cast<size_t>(l) * step];
    }
    // One integer division takes the mean and its tenth together: a mean level of 120 gives 12 + 5
    // = 17, so a cell must differ by at least 18 to count as moving.
    const int64_t thr = level / (grid.cells * 10) + 5;

    // For 640 x 480 the radius is 32 and the cost samples every 16th pixel. The lower limit of 1
    // matters when the longer side is under 40 pixels, where a stride of 0 would keep the sampling
    // loops from advancing.
    const int32_t radius = std::max(W, H) / 20;
    const MotionContext context = {prev, cur,      stride, W, H, std::max(1, radius / 2),
                                   grid, work.mask};
    int32_t shift[2];
    SimplexGlobalMotion(&context, shift);
    const int32_t dx = shift[0], dy = shift[1];

    // Differences of the shifted overlap from the first cell on; cells the
    // overlap does not reach compare nothing and count as still.
    const int32_t x0 = std::max(0, -dx), y0 = std::max(0, -dy);
    // With dx = 3, columns 0 to W - 4 are compared with 3 to W - 1 of the previous image; with dx
    // = -3 the comparison starts at column 3 against column 0.
    const int32_t x_end = std::min(W, W - dx), y_end = std::min(H, H - dy);
    uint8_t* imdiff = work.imdiff;
    uint8_t* mask = work.mask;
    std::memset(imdiff, 0, static_cast<size_t>(grid.cells));
    int32_t k = 0;
    for (int32_t y = y0; y < y_end && k < gh; y += step, ++k) {
        const uint8_t* c = cur + static_cast<size_t>(y) * stride;
        const uint8_t* p = prev + static_cast<size_t>(y + dy) * stride;
        uint8_t* d = imdiff + static_cast<size_t>(k) * gw;
        int32_t l = 0;
        for (int32_t x = x0; x < x_end && l < gw; x += step, ++l)
            d[l] = static_cast<uint8_t>(std::abs(c[x] - p[x + dx]));
    }

    int64_t s0 = 0, sx = 0, sy = 0, count = 0;
    // Still cells are zeroed, so the sums weight each moving cell's position by its difference.
    // The mask is complete after this loop even if no item follows, and the next call's search
    // relies on it.
    for (int32_t kk = 0; kk < gh; ++kk) {
        uint8_t* d = imdiff + static_cast<size_t>(kk) * gw;
        uint8_t* m = mask + static_cast<size_t>(kk) * gw;
        for (int32_t l = 0; l < gw; ++l) {
            m[l] = d[l] > thr ? 1 : 0;
            if (!m[l]) {
                d[l] = 0;
                continue;
            }
            s0 += d[l];
            sx += static_cast<int64_t>(l) * d[l];
            sy += static_cast<int64_t>(kk) * d[l];
            ++count;
        }
    }
    // Both limits are exclusive: of 307200 cells, between 30721 and 153599 must have moved.
    if (!(count > grid.cells / 10 && count < grid.cells / 2 && s0 > 0)) return 0;
    const int32_t slot = FindFirstDetectorIndex(vob, kMotionPose, DET_MOTION);
    if (slot < 0) return 0;
    VobItemList* list = &vob->current;
    if (list->count >= kCurrentItemCapacity) return 0;

    // The square holds as many cells as moved, scaled to pixels: 40000 cells at step 1 give a side
    // of 200. Cell 0 lies at (x0, y0), so the centroid needs that offset: mean column 100 at step
    // 3 with x0 = 6 is x = 306.
    const float side = std::sqrt(static_cast<float>(count)) * step;
    const float cx = x0 + step * static_cast<float>(static_cast<double>(sx) / s0);
    const float cy = y0 + step * static_cast<float>(static_cast<double>(sy) / s0);
    VobItem* item = &list->items[list->count];
    std::memset(item, 0, sizeof(*item));
    item->box_f[0] = std::max(0.0f, cx - side / 2);
    item->box_f[1] = std::max(0.0f, cy - side / 2);
    item->box_f[2] = std::min(static_cast<float>(W - 1), cx + side / 2);
    item->box_f[3] = std::min(static_cast<float>(H - 1), cy + side / 2);
    for (int i = 0; i < 4; ++i) item->box[i] = static_cast<int32_t>(item->box_f[i]);
    // Counted in grid cells, not pixels: at step 3 each unit stands for a 3 x 3 patch.
    item->area = static_cast<float>(count);
    item->pose = kMotionPose;
    item->best_slot = slot;
    item->weight = 1.0f;
    item->stages = 1.0f;
    for (int32_t i = 0; i < vob->slot_count && i < kMaxDetectorSlots; ++i)
        item->scores[i] = kItemScore;
    item->flags = ITEM_MOTION | ORI_ALL;
    // The item is counted only once its fields are filled, and before SetupNewItems receives the
    // list, so that the list it gets includes the new entry.
    ++list->count;
    SetupNewItems(vob, list, ITEM_MOTION);
    *found = 1;
    return 0;
}

int GetMotionObject(Vob* vob) {
    return GetMotionObject(vob, nullptr);
}

}  // namespace orbel
