/*
 * Turns a binary image into numbered regions with the help of the worker pool, and finds the holes
 * of a single region on the calling thread. Reglabel prepares the shared tables, has
 * RegionLabelingJobs run the first pass in bands, joins the bands, and then relabels the image
 * twice through the look-up table: first to merge and filter, then to number. Those steps depend
 * on each other and must keep their order. GetChildRegions works separately in two file-wide
 * buffers that successive calls reuse, so calls must not overlap.
 */
#include "planar/labelling.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolkit/base/error.h"
#include "toolkit/regions/labelling.h"

namespace orbel {

namespace {

// Buffers of the child search, for images of child_pixels pixels.
int32_t* child_mask = nullptr;
uint8_t* child_im = nullptr;
// Set only once both buffers exist, so a nonzero value means both are usable at that size.
size_t child_pixels = 0;

// The product is formed in 64 bits; within this limit pixel counts and indices fit int32.
bool BadImage(int32_t width, int32_t height) {
    return width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > INT32_MAX;
}

// Relabels the image through the look-up table, one band per job (the
// table is only read).
int32_t ApplyLutJobs(int32_t* labels, int32_t width, int32_t height, int32_t jobs) {
    // The last limit keeps n within the boxes array; the limit by height keeps each band at least
    // one row high.
    const int32_t n = std::min(std::min(jobs, height), int32_t(2 * kMaxPanelWorkers));
    const int32_t band = height / n;
    Morva_Rect boxes[2 * kMaxPanelWorkers];
    for (int32_t i = 0; i < n; ++i) {
        // The last band takes the remainder: 10 rows in 4 bands give 0-1, 2-3, 4-5 and 6-9.
        boxes[i] = {0, i * band, width - 1, i == n - 1 ? height - 1 : (i + 1) * band - 1};
        WorkerSlot* s = nullptr;
        const int32_t rc = Brenn_WaitJob(&s);
        if (rc != 0) {
            // Launched jobs still point into the local boxes array, so they must finish before
            // this function returns, on failure too.
            Brenn_WaitThreads();
            return rc;
        }
        s->labels = labels;
        s->width = width;
        s->height = height;
        s->box = &boxes[i];
        s->job = JOB_APPLY_LUT;
        Brenn_LaunchJob(s);
    }
    return Brenn_WaitThreads();
}

}  // namespace

void MT_RegionLabeling(WorkerSlot* s) {
    int32_t* pair = s->label_range;
    pair[0] = s->first_label;
    const int32_t last = Morva_Reglabel_Base8(s->image, s->labels, s->width, s->height, 0, s->box,
                                              static_cast<uint32_t>(s->first_label));
    pair[1] = last;
    s->next_label = last + 1;
    // A box is complete in itself, so its labels can be resolved and filtered here. A band has to
    // wait until its seams are joined, since a region may continue in the next band. The second
    // test skips both an empty pass, whose last label lies below the first, and a negative error
    // code.
    if (s->box && last >= s->first_label) {
        Morva_Reglabel_BuildFirstLut(static_cast<uint32_t>(s->first_label), static_cast<uint32_t>(last),
                                     static_cast<uint32_t>(s->min_area),
                                     static_cast<uint32_t>(s->max_area));
        Morva_Reglabel_ApplyLut(s->labels, s->width, s->height, 0, s->box);
    }
}

// The tables must already be initialised for this image, as Reglabel does through
// Morva_Reglabel_Init. The area limits take effect in box mode only, because band jobs leave
// filtering to the caller.
int32_t RegionLabelingJobs(const uint8_t* bitmap, int32_t* labels, int32_t width, int32_t height,
                           int32_t jobs, const Morva_Rect* boxes, int32_t (*pairs)[2],
                           int32_t min_area, int32_t max_area, int32_t* band_rows,
                           int32_t* job_count) {
    if (!bitmap || !labels || !pairs || jobs < 1 || BadImage(width, height) || !RL)
        return MORVA_INVALID_ARGUMENT;
    const int64_t capacity = RL->capacity;
    int32_t launched = 0, processed = 0;
    // Kept in 64 bits so that adding a range cannot overflow before it is compared with the
    // capacity.
    int64_t next = 2;
    int32_t rc = 0;

    auto post = [&](const uint8_t* image, int32_t* out, int32_t rows, const Morva_Rect* box,
                    int64_t first, int32_t i) -> int32_t {
        WorkerSlot* s = nullptr;
        const int32_t r = Brenn_WaitJob(&s);
        if (r != 0) return r;
        s->image = image;
        s->labels = out;
        s->width = width;
        s->height = rows;
        s->box = box;
        s->first_label = static_cast<int32_t>(first);
        s->min_area = min_area;
        s->max_area = max_area;
        s->label_range = pairs[i];
        s->job = JOB_LABELLING;
        Brenn_LaunchJob(s);
        return 0;
    };

    if (!boxes) {
        // Every band holds at least one row, so the seams advance.
        const int32_t n = std::min(jobs, height);
        const int32_t band = height / n;
        if (band_rows) *band_rows = band;
        for (int32_t i = 0; i < n && rc == 0; ++i) {
            const int32_t y0 = i * band, rows = (i == n - 1 ? height : y0 + band) - y0;
            // For 640 x 480 and 8 jobs each band has 60 rows and a range of 320 x 30 = 9600
            // labels, so the bands start at 2, 9602, 19202 and so on.
            const int64_t range = Morva_Reglabel_MaxLabels(width, rows);
            if (next + range > capacity) {
                rc = MORVA_MAX_REACHED;
                break;
            }
            const size_t offset = static_cast<size_t>(y0) * width;
            // A band job receives pointers moved to its first row and sees the band as a whole
            // image, while a box job gets the full image and a rectangle.
            rc = post(bitmap + offset, labels + offset, rows, nullptr, next, i);
            if (rc == 0) ++launched, ++processed;
            next += range;
        }
    } else {
        if (band_rows) *band_rows = height;
        int32_t batch_start = 0;
        for (int32_t i = 0; i < jobs && rc == 0; ++i) {
            const Morva_Rect& b = boxes[i];
            // A box that is inverted or leaves the image gets an empty pair, such as {50, 49} when
            // next is 50. It uses no labels, and pairs[i] still belongs to boxes[i].
            if (b.x0 < 0 || b.y0 < 0 || b.x0 > b.x1 || b.y0 > b.y1 || b.x1 >= width || b.y1 >= height) {
                pairs[i][0] = static_cast<int32_t>(next);
                pairs[i][1] = static_cast<int32_t>(next - 1);
                ++processed;
                continue;
            }
            const int64_t range = Morva_Reglabel_MaxLabels(b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
            if (next + range > capacity) {
                rc = MORVA_MAX_REACHED;
                break;
            }
            // A box inside or across one still being labelled waits for it.
            for (int32_t j = batch_start; j < i; ++j) {
                // Two jobs on overlapping boxes would write the same label pixels. The wait drains
                // the whole pool, so later boxes need comparing only with those from i onwards.
                const Morva_Rect& o = boxes[j];
                if (o.x0 <= b.x1 && b.x0 <= o.x1 && o.y0 <= b.y1 && b.y0 <= o.y1) {
                    rc = Brenn_WaitThreads();
                    batch_start = i;
                    break;
                }
            }
            if (rc == 0) rc = post(bitmap, labels, height, &b, next, i);
            if (rc == 0) ++launched, ++processed;
            next += range;
        }
    }
    // Reached after a failure as well: jobs already launched still write to labels and pairs,
    // which the caller may free on return.
    const int32_t wait = Brenn_WaitThreads();
    if (job_count) *job_count = launched;
    if (rc != 0) return rc;
    if (wait != 0) return wait;
    // A failed first pass is visible only as a negative last label. The pairs of skipped boxes
    // cannot be mistaken for one, as next - 1 is at least 1.
    for (int32_t i = 0; i < processed; ++i)
        if (pairs[i][1] < 0) return pairs[i][1];
    return 0;
}

int32_t Reglabel(const uint8_t* bitmap, int32_t* labels, int32_t width, int32_t height,
                 int32_t min_area, int32_t max_area, int32_t* region_count) {
    if (!bitmap || !labels || !region_count || BadImage(width, height)) return MORVA_INVALID_ARGUMENT;
    if (brenn_n_threads < 1) return MORVA_UNINITIALIZED;
    const int32_t jobs = 2 * brenn_n_threads;
    auto* pairs = static_cast<int32_t(*)[2]>(std::malloc(sizeof(int32_t[2]) * jobs));
    if (!pairs) return Morva_SystemError(errno);
    uint32_t capacity = 0;
    int32_t rc = Morva_Reglabel_Init(width, height, &capacity);
    int32_t band = 0, launched = 0;
    if (rc == 0)
        rc = RegionLabelingJobs(bitmap, labels, width, height, jobs, nullptr, pairs, 0, 10000000,
                                &band, &launched);
    if (rc != 0) {
        std::free(pairs);
        return rc < 0 ? rc : MORVA_INVALID_ARGUMENT;
    }
    // Row i * band is the first row of band i, where a region cut by the banding carries a
    // different label on each side. The joins run one after another once all bands are done, and
    // before the look-up table is built from them.
    for (int32_t i = 1; i < launched; ++i) Morva_Reglabel_Zipper(labels, width, height, 0, i * band);
    // Only the provisional labels handed out need clearing in the table.
    int32_t entries = 2;
    for (int32_t i = 0; i < launched; ++i) entries = std::max(entries, pairs[i][1] + 1);
    // A negative limit would turn into a huge unsigned number, so it becomes 0.
    const uint32_t lo = static_cast<uint32_t>(std::max(min_area, 0));
    const uint32_t hi = static_cast<uint32_t>(std::max(max_area, 0));
    for (int32_t i = 0; i < launched; ++i)
        if (pairs[i][1] >= pairs[i][0])
            Morva_Reglabel_BuildFirstLut(static_cast<uint32_t>(pairs[i][0]),
                                         static_cast<uint32_t>(pairs[i][1]), lo, hi);
    std::free(pairs);
    // After this pass the pieces of a region share one label and rejected regions are gone, but
    // the labels still have gaps. The second table closes them, and the image must go through it
    // once more.
    rc = ApplyLutJobs(labels, width, height, jobs);
    if (rc != 0) return rc;
    // Numbering in raster order needs one pass over the whole image.
    const int32_t count = Morva_Reglabel_BuildSecondLut(labels, width, height, 0, nullptr, 1, entries);
    if (count < 0) return count;
    rc = ApplyLutJobs(labels, width, height, jobs);
    if (rc != 0) return rc;
    *region_count = count;
    return 0;
}

int32_t GetChildRegions(const int32_t* labels, const uint8_t* image, int32_t width, int32_t height,
                        const Morva_Region* region, Morva_RegionList* children, int32_t mode,
                        int32_t min_area, int32_t max_area) {
    if (!labels || !image || !region || !children || BadImage(width, height))
        return MORVA_INVALID_ARGUMENT;
    const size_t pixels = static_cast<size_t>(width) * height;
    if (child_pixels < pixels) {
        FreeChildAllocs();
        child_mask = static_cast<int32_t*>(std::calloc(pixels, sizeof(int32_t)));
        child_im = static_cast<uint8_t*>(std::calloc(pixels, 1));
        if (!child_mask || !child_im) {
            FreeChildAllocs();
            return Morva_SystemError(errno);
        }
        child_pixels = pixels;
    }
    // Emptying the list here means that the later returns without a child hand back an empty list.
    // On entry items must be null or heap memory that may be freed.
    FreeChildRegions(children);

    // The margin lets the surroundings of the region reach the window's border, where they can be
    // told from enclosed holes. A box from x = 10 to 20 gives a window from 7 to 23, 17 pixels
    // wide.
    const int32_t wx0 = std::max(region->box_min.x - 3, 0), wy0 = std::max(region->box_min.y - 3, 0);
    const int32_t wx1 = std::min(region->box_max.x + 3, width - 1);
    const int32_t wy1 = std::min(region->box_max.y + 3, height - 1);
    if (wx0 > wx1 || wy0 > wy1) return 0;
    const int32_t ww = wx1 - wx0 + 1, wh = wy1 - wy0 + 1;
    for (int32_t y = 0; y < wh; ++y) {
        const int32_t* lrow = labels + static_cast<size_t>(wy0 + y) * width + wx0;
        const uint8_t* grow = image + static_cast<size_t>(wy0 + y) * width + wx0;
        int32_t* m = child_mask + static_cast<size_t>(y) * ww;
        // Mode 0 takes every pixel with another label, so an island inside a hole counts as part
        // of the hole. Mode 1 takes background only and leaves islands out.
        for (int32_t x = 0; x < ww; ++x)
            m[x] = (mode == 1 ? lrow[x] == 0 : lrow[x] != region->label) ? 1 : 0;
        std::memcpy(child_im + static_cast<size_t>(y) * ww, grow, ww);
    }
    int32_t n = 0;
    // Labels are written over the mask they are computed from, so from here on child_mask holds
    // child labels packed at the window's width.
    int32_t rc = Morva_RegionLabeling32(child_mask, child_mask, ww, wh, 0, nullptr,
                                        static_cast<uint32_t>(std::max(min_area, 0)),
                                        static_cast<uint32_t>(std::max(max_area, 0)), &n);
    if (rc < 0) return rc;
    if (rc != 0 || n == 0) return 0;

    // Children touching the window's border are outside the region.
    int32_t* renumber = static_cast<int32_t*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    if (!renumber) return Morva_SystemError(errno);
    for (int32_t y = 0; y < wh; ++y) {
        const int32_t* m = child_mask + static_cast<size_t>(y) * ww;
        if (y == 0 || y == wh - 1) {
            for (int32_t x = 0; x < ww; ++x) renumber[m[x]] = -1;
        } else {
            renumber[m[0]] = -1;
            renumber[m[ww - 1]] = -1;
        }
    }
    int32_t kept = 0;
    // Closes the gaps left by the rejected children: with n = 4 and labels 1 and 3 on the border,
    // 2 becomes 1, 4 becomes 2, and kept is 2.
    for (int32_t i = 1; i <= n; ++i) renumber[i] = renumber[i] < 0 ? 0 : ++kept;
    // Background pixels on the border have set this entry to -1; it must be 0 again before the
    // mask is mapped.
    renumber[0] = 0;
    for (size_t i = 0, k = static_cast<size_t>(ww) * wh; i < k; ++i) child_mask[i] = renumber[child_mask[i]];
    std::free(renumber);
    if (kept == 0) return 0;

    children->items = static_cast<Morva_Region*>(std::calloc(kept, sizeof(Morva_Region)));
    if (!children->items) return Morva_SystemError(errno);
    rc = Morva_GetRegionsParam(child_mask, child_im, ww, wh, 0, nullptr, children, kept, 0,
                               static_cast<uint32_t>(kept));
    if (rc < 0) {
        FreeChildRegions(children);
        return rc;
    }
    for (int32_t i = 0; i < children->count; ++i) {
        Morva_Region& c = children->items[i];
        // The parameters were measured in window coordinates; adding the window's origin moves
        // them into the image. With wx0 = 7, a child starting at x = 5 starts at 12.
        c.box_min.x += wx0, c.box_max.x += wx0, c.box_min.y += wy0, c.box_max.y += wy0;
        c.cx += wx0, c.cy += wy0, c.gcx += wx0, c.gcy += wy0, c.icx += wx0, c.icy += wy0;
    }
    // The region's own box, packed densely, for the square-marker search.
    const int32_t bx0 = region->box_min.x - wx0, by0 = region->box_min.y - wy0;
    const int32_t bw = region->box_max.x - region->box_min.x + 1;
    const int32_t bh = region->box_max.y - region->box_min.y + 1;
    // Packing destroys the window layout, so it follows the measuring. Rows go top down and each
    // target lies at or before its source, so no row is overwritten before it is moved. For an
    // 11-wide box at (3, 3) in a 17-wide window, row 0 moves from index 54 to 0 and row 1 from 71
    // to 11. When no child is kept, the function has returned earlier and the mask keeps the
    // window's width.
    if (bx0 >= 0 && by0 >= 0 && bx0 + bw <= ww && by0 + bh <= wh)
        for (int32_t y = 0; y < bh; ++y)
            std::memmove(child_mask + static_cast<size_t>(y) * bw,
                         child_mask + static_cast<size_t>(by0 + y) * ww + bx0, sizeof(int32_t) * bw);
    return 0;
}

// Frees the items but not the list structure itself, and leaves it empty so that it can be filled
// or released again.
void FreeChildRegions(Morva_RegionList* children) {
    if (!children) return;
    std::free(children->items);
    children->items = nullptr;
    children->count = 0;
}

// The contents last until the next GetChildRegions call, which may also replace the buffer. It is
// null before the first allocation and after FreeChildAllocs.
const int32_t* ChildMask() {
    return child_mask;
}

// Also cleans up when only one of the two allocations succeeded, as free accepts null. Clearing
// child_pixels makes the next search allocate again.
void FreeChildAllocs() {
    std::free(child_mask);
    std::free(child_im);
    child_mask = nullptr;
    child_im = nullptr;
    child_pixels = 0;
}

}  // namespace orbel
